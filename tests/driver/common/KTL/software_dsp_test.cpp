/*
 * Tests the software DSP chain, a CDspInterleaveSrc made by CreateSoftwareDsp and released by
 * DeleteSoftwareDsp. Its SetFormat checks the input and output formats and fills a sequence: the
 * split stage first, then at most two rate-converter stages. The fixture creates the chain before
 * each test. After deleting it, the fixture checks that no split or converter buffers are still
 * live in the pool. Other tests check the converter filter tables against passband and stopband
 * limits, check that any failed allocation during creation leaves nothing behind, and check that a
 * converter stage keeps a tone's level and its sample-count ratio.
 */
#include "driver/common/KTL/SoftwareDsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/common/KTL/KtlTables.h"
#include "platform/win/debug_log.h"

namespace {

namespace L = qm::ktl::layout;
using qm::ktl::WaveFormatExtensible;

// Builds a plain PCM format with bytes per frame and per second derived from the other fields. For
// example, 2 channels × 16 bits / 8 gives 4 bytes, and 48000 Hz × 4 gives 192000 bytes per second.
WaveFormatExtensible Pcm(uint32_t rate, uint16_t channels = 2, uint16_t bits = 16) {
  WaveFormatExtensible f;
  f.wFormatTag = qm::ktl::WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = static_cast<uint16_t>(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

struct ChainTest : testing::Test {
  // A failed create stops the test here. TearDown still runs, and so the pool checks also cover a
  // partly built chain.
  void SetUp() override { ASSERT_TRUE(CreateSoftwareDsp(&chain)); }
  void TearDown() override {
    DeleteSoftwareDsp(&chain);
    EXPECT_EQ(qm::kernel::PoolLiveCount(qm::ktl::kTagSplit), 0u);
    EXPECT_EQ(qm::kernel::PoolLiveCount(qm::ktl::kTagSrcBuffer), 0u);
  }
  CDspInterleaveSrc chain;
};

// Each case starts from a valid stereo 16-bit pair, 48 kHz in and 44.1 kHz out, and breaks one
// field. SetFormat must refuse the result and write exactly the given debug text, or nothing at
// all for the output-bits case.
TEST_F(ChainTest, EachCheckFailsWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void(WaveFormatExtensible&, WaveFormatExtensible&)> change;
    const char* message;  // null: refused without a message
  };
  const Case cases[] = {
      {"input tag", [](auto& in, auto&) { in.wFormatTag = 2; }, "CDspInterleaveSrc::SetFormat Tag not PCM\n"},
      {"input extensible subformat",
       [](auto& in, auto&) {
         in.wFormatTag = qm::ktl::WAVE_FORMAT_EXTENSIBLE;
         // An extensible tag whose subformat is not PCM is refused with the same text as a plain
         // non-PCM tag.
         in.SubFormat = qm::ktl::SubFormatFromTag(0x92);
       },
       "CDspInterleaveSrc::SetFormat Tag not PCM\n"},
      {"nine channels", [](auto& in, auto&) { in.nChannels = 9; },
       "CDspInterleaveSrc::SetFormat InFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n"},
      {"input rate", [](auto& in, auto&) { in.nSamplesPerSec = 32000; },
       "CDspInterleaveSrc::SetFormat InFormat.Format.nSamplesPerSec not in List\n"},
      {"40-bit input", [](auto& in, auto&) { in.wBitsPerSample = 40; },
       "CDspInterleaveSrc::SetFormat InFormat.Format.wBitsPerSample not in List\n"},
      {"output tag", [](auto&, auto& out) { out.wFormatTag = 0x55; }, "CDspInterleaveSrc::SetFormat Output Tag not PCM\n"},
      {"output channels differ", [](auto&, auto& out) { out.nChannels = 4; },
       "CDspInterleaveSrc::SetFormat Output OutFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n"},
      {"output rate", [](auto&, auto& out) { out.nSamplesPerSec = 22050; },
       "CDspInterleaveSrc::SetFormat OutFormat.Format.nSamplesPerSec not in List\n"},
      {"output bits", [](auto&, auto& out) { out.wBitsPerSample = 8; }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaveFormatExtensible in = Pcm(48000), out = Pcm(44100);
    c.change(in, out);
    // A fresh capture for each case, so the compared text is only what this case's SetFormat
    // wrote.
    qm::win::DebugCapture capture;
    EXPECT_FALSE(chain.SetFormat(in, out));
    EXPECT_EQ(capture.Text(), c.message ? c.message : "");
  }
  qm::win::DebugCapture capture;
  // Eight channels of 32-bit float in extensible form, going to 24-bit at 96 kHz, are accepted
  // silently. The split stage's float output then has 8 × 4 = 32 bytes per frame and 96000 × 32
  // bytes per second.
  WaveFormatExtensible floatIn = Pcm(48000, 8, 32);
  floatIn.wFormatTag = qm::ktl::WAVE_FORMAT_EXTENSIBLE;
  floatIn.SubFormat = qm::ktl::SubFormatFromTag(qm::ktl::WAVE_FORMAT_IEEE_FLOAT);
  EXPECT_TRUE(chain.SetFormat(floatIn, Pcm(96000, 8, 24)));
  EXPECT_EQ(capture.Text(), "");
  // The split stage's float versions.
  EXPECT_EQ(chain.m_pSplit->inFloat.wFormatTag, qm::ktl::WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(chain.m_pSplit->outFloat.wFormatTag, qm::ktl::WAVE_FORMAT_IEEE_FLOAT);
  EXPECT_EQ(chain.m_pSplit->outFloat.nBlockAlign, 32);
  EXPECT_EQ(chain.m_pSplit->outFloat.nAvgBytesPerSec, 96000u * 32);
  EXPECT_EQ(chain.m_pSplit->outFloat.wValidBitsPerSample, 32);
  EXPECT_TRUE(chain.m_pSplit->conversion->initialised);
}

// Runs over all 36 ordered pairs of the six rates. Walking the stages must land exactly on the
// output rate. The 160:147 stage's lower side must equal the lowest rate reached, so the
// fractional step always runs at the lowest rate. Equal rates must use no converter stage.
TEST_F(ChainTest, StageTableCoversEveryRatePair) {
  const uint32_t rates[] = {44100, 48000, 88200, 96000, 176400, 192000};
  int pairs = 0;
  for (uint32_t in : rates) {
    for (uint32_t out : rates) {
      SCOPED_TRACE(testing::Message() << in << " -> " << out);
      ASSERT_TRUE(chain.SetFormat(Pcm(in), Pcm(out)));
      ++pairs;
      EXPECT_EQ(chain.sequence[0], chain.m_pSplit);
      // Walk the sequence: it must arrive at the output rate, the 160:147 stage at the lowest rate.
      double rate = in, lowest = std::min(in, out), ratedAt = 0;
      int stages = 0;
      // Index 0 is the split stage. At most two converter stages follow, and the walk stops at the
      // first empty slot.
      for (int k = 1; k < 3 && chain.sequence[k]; ++k, ++stages) {
        auto* stage = static_cast<CSrcStage*>(chain.sequence[k]);
        if (stage == chain.m_pSrc441) {
          rate = stage->direction ? rate * 160 / 147 : rate * 147 / 160;
          // Going up, the lower side is the rate before the stage; going down, it is the rate
          // after. For 96000 → 44100, the factor-2 stage gives 48000, then 147/160 gives 44100, so
          // ratedAt 44100 equals lowest.
          ratedAt = stage->direction ? rate * 147 / 160 : rate;  // its lower side
        } else {
          const double f = stage == chain.m_pSrc2 ? 2 : 4;
          rate = stage->direction ? rate * f : rate / f;
        }
        lowest = std::min(lowest, rate);
      }
      if (ratedAt != 0) {
        EXPECT_NEAR(ratedAt, lowest, 1e-6);
      }
      EXPECT_EQ(rate, static_cast<double>(out));
      if (in == out) {
        EXPECT_EQ(stages, 0);
      }
      SrcStep steps[2];
      // The standalone step selector must count the same number of converter stages as the chain
      // built.
      EXPECT_EQ(SelectSrcSteps(in, out, steps), stages);
    }
  }
  EXPECT_EQ(pairs, 36);
  ASSERT_TRUE(chain.SetFormat(Pcm(96000), Pcm(44100)));
  EXPECT_EQ(chain.sequence[1], chain.m_pSrc2);
  EXPECT_EQ(chain.m_pSrc2->direction, 0u);
  EXPECT_EQ(chain.sequence[2], chain.m_pSrc441);
  EXPECT_EQ(chain.m_pSrc441->direction, 0u);
}

// A second create on a live chain is refused. The test then counts the pool allocations of one
// successful create and fails each in turn. Every failing create must leave created false, with no
// split or converter buffers live.
TEST(SoftwareDsp, CreateTwiceOrOutOfMemoryFailsCleanly) {
  CDspInterleaveSrc chain;
  ASSERT_TRUE(CreateSoftwareDsp(&chain));
  EXPECT_FALSE(CreateSoftwareDsp(&chain));
  DeleteSoftwareDsp(&chain);
  const uint64_t before = qm::kernel::PoolAllocationAttempts();
  ASSERT_TRUE(CreateSoftwareDsp(&chain));
  const uint64_t attempts = qm::kernel::PoolAllocationAttempts() - before;
  DeleteSoftwareDsp(&chain);
  for (uint64_t n = 1; n <= attempts; ++n) {
    SCOPED_TRACE(n);
    qm::kernel::PoolFailNthAllocation(n);
    EXPECT_FALSE(CreateSoftwareDsp(&chain));
    qm::kernel::PoolClearFaults();
    EXPECT_FALSE(chain.created);
    EXPECT_EQ(qm::kernel::PoolLiveCount(qm::ktl::kTagSplit), 0u);
    EXPECT_EQ(qm::kernel::PoolLiveCount(qm::ktl::kTagSrcBuffer), 0u);
  }
}

// |H| in dB of a filter at a frequency in cycles per sample, normalised to its DC gain.
double ResponseDb(const std::vector<double>& h, double f) {
  // Sums h[n]·e^(−2πifn) and the plain tap sum, so the result is relative to DC: at f = 0 it is
  // exactly 0 dB.
  std::complex<double> acc, dc;
  for (size_t n = 0; n < h.size(); ++n) {
    acc += h[n] * std::polar(1.0, -2 * M_PI * f * static_cast<double>(n));
    dc += h[n];
  }
  return 20 * std::log10(std::abs(acc) / std::abs(dc));
}

struct Band {
  double passEnd, stopStart;  // cycles per sample of the filter's own rate
  double ripple, attenuation;
};

void ExpectBands(const std::vector<double>& h, const Band& b) {
  // lo and hi start at 0 because the DC sample is 0 dB by construction. stop starts far below any
  // real value, so the first stopband sample sets it.
  double lo = 0, hi = 0, stop = -1000;
  // About 200 steps across the passband measure ripple as the spread between the highest and
  // lowest dB. About 400 steps from stopStart to half the rate find the loudest stopband point,
  // which must lie below −attenuation.
  for (double f = 0; f <= b.passEnd; f += b.passEnd / 200) {
    const double db = ResponseDb(h, f);
    lo = std::min(lo, db);
    hi = std::max(hi, db);
  }
  for (double f = b.stopStart; f <= 0.5; f += (0.5 - b.stopStart) / 400) stop = std::max(stop, ResponseDb(h, f));
  EXPECT_LT(hi - lo, b.ripple);
  EXPECT_LT(stop, -b.attenuation);
}

TEST(SoftwareDspFilters, AnchorsPassbandAndStopband) {
  const float* h2 = qm::ktl::tables::Src2Taps();
  // The two centre taps of the 66-tap filter are equal. The loop checks h[n] = h[65 − n] for every
  // n, so the filter is symmetric and linear phase.
  EXPECT_EQ(h2[32], 0.45693579f);
  EXPECT_EQ(h2[33], 0.45693579f);
  for (size_t n = 0; n < 33; ++n) EXPECT_EQ(h2[n], h2[65 - n]);
  ExpectBands(std::vector<double>(h2, h2 + 66), {0.20, 0.30, 0.05, 70});
  const float* h4 = qm::ktl::tables::Src4Taps();
  ExpectBands(std::vector<double>(h4, h4 + 132), {0.10, 0.155, 0.05, 70});

  // Banks: phase p, tap k is prototype sample phases × k + p.
  const float* up = qm::ktl::tables::SrcUpBank();
  // Phase 0 of the up bank is a single 1 at tap 10, so one output phase reproduces the input
  // samples exactly, 10 taps late.
  for (size_t k = 0; k < 20; ++k) EXPECT_EQ(up[k], k == 10 ? 1.0f : 0.0f);
  // Interleaves the bank rows back into one prototype: phase p, tap k goes to index 160k + p. For
  // example, p = 3 and k = 2 give 323.
  std::vector<double> upProto(160 * 20);
  for (size_t p = 0; p < 160; ++p)
    for (size_t k = 0; k < 20; ++k) upProto[160 * k + p] = up[p * 20 + k];
  // At 160 × 44.1 kHz: pass to 18 kHz, images from 26.1 kHz removed.
  ExpectBands(upProto, {18000.0 / (160 * 44100), 26100.0 / (160 * 44100), 0.5, 40});

  const float* down = qm::ktl::tables::SrcDownBank();
  size_t peak = 0;
  for (size_t k = 0; k < 24; ++k)
    if (std::fabs(down[k]) > std::fabs(down[peak])) peak = k;
  // The down bank's phase 0 has its largest tap at index 11, with a fixed anchor value.
  EXPECT_EQ(peak, 11u);
  EXPECT_EQ(down[11], 0.92728269f);
  std::vector<double> downProto(147 * 24);
  for (size_t p = 0; p < 147; ++p)
    for (size_t k = 0; k < 24; ++k) downProto[147 * k + p] = down[p * 24 + k];
  // At 147 × 48 kHz: pass to 18 kHz, everything that would alias below 18 kHz (from 26.1 kHz) removed.
  ExpectBands(downProto, {18000.0 / (147 * 48000), 26100.0 / (147 * 48000), 0.5, 40});
}

// For each pair, a full-scale 1 kHz sine goes through the first converter stage in four
// 1024-sample blocks. The peak over the last two blocks, after start-up, must be within 0.3 dB of
// full scale. Total output over 4096 must match the stage ratio: 44100 → 48000 expects 160/147 ≈
// 1.088, about 4458 samples.
TEST_F(ChainTest, ConverterStagesKeepTheLevelOfATone) {
  struct Case { uint32_t in, out; };
  for (Case c : {Case{44100, 48000}, Case{48000, 44100}, Case{44100, 88200}, Case{192000, 48000}}) {
    SCOPED_TRACE(testing::Message() << c.in << " -> " << c.out);
    ASSERT_TRUE(chain.SetFormat(Pcm(c.in, 1), Pcm(c.out, 1)));
    auto* stage = static_cast<CSrcStage*>(chain.sequence[1]);
    ASSERT_NE(stage, nullptr);
    std::vector<float> x(4096);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(2 * M_PI * 1000.0 / c.in * static_cast<double>(i)));
    double peak = 0;
    size_t total = 0;
    for (size_t pos = 0; pos < x.size(); pos += 1024) {
      const float* ch[1] = {x.data() + pos};
      ASSERT_TRUE(stage->Process(ch, 1, 1024));
      total += stage->OutputCount();
      // The first two blocks are left out, so the filter's start-up does not enter the peak.
      if (pos >= 2048)
        for (size_t i = 0; i < stage->OutputCount(); ++i) peak = std::max(peak, std::fabs(double{stage->Output(0)[i]}));
    }
    EXPECT_NEAR(20 * std::log10(peak), 0.0, 0.3);
    double ratio = static_cast<double>(total) / 4096.0;
    double expected = chain.sequence[1] == chain.m_pSrc441 ? (stage->direction ? 160.0 / 147 : 147.0 / 160)
                      : chain.sequence[1] == chain.m_pSrc2 ? (stage->direction ? 2.0 : 0.5)
                                                           : (stage->direction ? 4.0 : 0.25);
    EXPECT_NEAR(ratio, expected, 0.002);
  }
}

}  // namespace
