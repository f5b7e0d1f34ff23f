/*
 * Tests the headphone surround engine and its parts against plain double-precision models. These
 * cover CHeadphoneFir's head, tail and crosstalk filtering, the CLinearPhaseIIR block filter, CSrc
 * converters alone and in groups, CSimpleSampleDelay, CAudioApp's rate modes, and
 * CVirtualSurround's settings and fallback mix. Noise gives repeatable signals per seed, and Db
 * turns power ratios into decibels. Most accuracy checks require the residual energy to be at
 * least 100 dB below the signal energy. The memory tests install the kit memory hooks first,
 * inject pool failures by tag, and reset the hooks at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <vector>

#include "driver/common/KTL/KtlTables.h"
#include "driver/common/KTL/SimpleSampleDelay.h"
#include "driver/common/KTL/VirtualSurround.h"

namespace {

namespace L = qm::ktl::layout;

// Uniform values in [−0.5, 0.5). The same seed always gives the same vector, so a unit and its
// reference see identical input.
std::vector<float> Noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Power ratio to decibels: a ratio of 1e-10 gives −100 dB.
double Db(double ratio) { return 10 * std::log10(ratio); }

TEST(HeadphoneFir, MatchesADoublePrecisionDirectConvolution) {
  auto fir = std::make_unique<CHeadphoneFir>();
  ASSERT_TRUE(fir->Init());
  fir->SetRoomAndAngle(0, 30);  // room code 3, tail of 7168 taps: every partition in use
  ASSERT_EQ(fir->roomCode(), 3);
  // Twenty 512-sample blocks of independent noise on six channels, one seed per channel.
  const size_t blocks = 20, n = blocks * 512;
  std::vector<std::vector<float>> in(6);
  for (size_t c = 0; c < 6; ++c) in[c] = Noise(n, static_cast<unsigned>(c + 1));
  std::vector<float> left(n), right(n);
  for (size_t b = 0; b < blocks; ++b) {
    const float* ins[6];
    for (size_t c = 0; c < 6; ++c) ins[c] = in[c].data() + b * 512;
    float* outs[2] = {left.data() + b * 512, right.data() + b * 512};
    ASSERT_TRUE(fir->Process(outs, 2, ins, 6, 512));
  }
  // Reference: sources FL+LFE, FR+LFE, C, BL, BR through their head filters; their sum one head
  // length later through the tail; output doubled, at the level of six inputs, and delayed by the
  // 255-sample crosstalk bypass.
  const size_t set = 0 * L::kAngles + 5;  // room index 0, angle code 30
  const float* head = qm::ktl::tables::HeadSet(set);
  const size_t tailSet = 0 * L::kTailColumns + 1;
  const float* tail = qm::ktl::tables::TailSet(tailSet);
  const size_t taillen = qm::ktl::tables::TailLength(tailSet);
  std::vector<std::vector<double>> src(5, std::vector<double>(n));
  std::vector<double> mono(n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    src[0][i] = double{in[0][i]} + in[3][i];
    src[1][i] = double{in[1][i]} + in[3][i];
    src[2][i] = in[2][i];
    src[3][i] = in[4][i];
    src[4][i] = in[5][i];
    for (size_t s = 0; s < 5; ++s) mono[i] += src[s][i];
  }
  double signal = 0, error = 0;
  for (size_t ear = 0; ear < 2; ++ear) {
    const auto& out = ear == 0 ? left : right;
    // Only every seventh sample from 255 + 4096 = 4351 onward is compared, which keeps the
    // double-precision loops short.
    for (size_t i = 255 + 4096; i < n; i += 7) {
      const size_t t = i - 255;
      double acc = 0;
      for (size_t s = 0; s < 5; ++s) {
        const float* h = head + (2 * s + ear) * L::kHeadTaps;
        for (size_t k = 0; k < L::kHeadTaps && k <= t; ++k) acc += h[k] * src[s][t - k];
      }
      const float* h = tail + ear * taillen;
      // The tail reads the mono sum 1024 samples back. The k + 1024 <= t bound keeps the index
      // from going below zero in the early samples.
      for (size_t k = 0; k < taillen && k + 1024 <= t; ++k) acc += h[k] * mono[t - 1024 - k];
      acc *= 2.0 * qm::ktl::tables::SurroundLevel(6);
      signal += acc * acc;
      error += (out[i] - acc) * (out[i] - acc);
    }
  }
  EXPECT_GT(signal, 0.0);
  // Residual power must be under 1e-10 of the signal power.
  EXPECT_LT(Db(error / signal), -100.0);
}

TEST(HeadphoneFir, RoomAngleAndCrosstalkSelection) {
  auto fir = std::make_unique<CHeadphoneFir>();
  ASSERT_TRUE(fir->Init());
  // After Init: room code 1, angle code 29, and crosstalk off.
  EXPECT_EQ(fir->roomCode(), 1);
  EXPECT_EQ(fir->angleCode(), 29);
  EXPECT_EQ(fir->crosstalkAngle(), 0);
  struct Case { int room, angle, code, angleCode; };
  // Room indices 0, 1 and 2 map to codes 3, 2 and 1, and room 7 also gives code 2. An angle of −1
  // or 26 falls back to code 24.
  for (Case c : {Case{0, 40, 3, 40}, Case{1, 31, 2, 31}, Case{2, 24, 1, 24}, Case{7, 35, 2, 35}, Case{1, -1, 2, 24},
                 Case{1, 26, 2, 24}}) {
    fir->SetRoomAndAngle(c.room, c.angle);
    EXPECT_EQ(fir->roomCode(), c.code) << c.room;
    EXPECT_EQ(fir->angleCode(), c.angleCode) << c.angle;
  }
  // Shapes it cannot render are refused, outputs untouched.
  std::vector<float> a(512, 1.0f), b(512, 1.0f);
  const float* ins[3] = {a.data(), a.data(), a.data()};
  float* outs[2] = {a.data(), b.data()};
  // Three inputs, a 256-sample block, 7 head sets, a 1000-tap head or an 8192-tap tail are each
  // refused. b staying at 1 shows that no output was written.
  EXPECT_FALSE(fir->Process(outs, 2, ins, 3, 512));
  EXPECT_FALSE(fir->Process(outs, 2, ins, 2, 256));
  EXPECT_FALSE(fir->LoadHeadTail(qm::ktl::tables::HeadSet(0), 7, 1024, qm::ktl::tables::TailSet(0), 2, 7168));
  EXPECT_FALSE(fir->LoadHeadTail(qm::ktl::tables::HeadSet(0), 10, 1000, qm::ktl::tables::TailSet(0), 2, 7168));
  EXPECT_FALSE(fir->LoadHeadTail(qm::ktl::tables::HeadSet(0), 10, 1024, qm::ktl::tables::TailSet(0), 2, 8192));
  EXPECT_EQ(b[0], 1.0f);
}

TEST(HeadphoneFir, CrosstalkStageFiltersSumAndDifference) {
  const size_t blocks = 6, n = blocks * 512;
  // Runs stereo noise through a fresh filter with only the crosstalk angle set, six 512-sample
  // blocks, and returns both ears.
  auto run = [&](int angle) {
    auto fir = std::make_unique<CHeadphoneFir>();
    EXPECT_TRUE(fir->Init());
    fir->SetCrosstalkAngle(angle);
    std::vector<float> l = Noise(n, 9), r = Noise(n, 10), outL(n), outR(n);
    for (size_t b = 0; b < blocks; ++b) {
      const float* ins[2] = {l.data() + b * 512, r.data() + b * 512};
      float* outs[2] = {outL.data() + b * 512, outR.data() + b * 512};
      EXPECT_TRUE(fir->Process(outs, 2, ins, 2, 512));
    }
    return std::make_pair(outL, outR);
  };
  auto off = run(0), on = run(30), undefined = run(-1);
  EXPECT_EQ(off, undefined);  // an undefined angle leaves the stage off
  // Off: the ears pass through 255 samples late. On: M' = hs ∗ (L + R), S' = hd ∗ (L − R),
  // left = (M' + S') / 2, right = (M' − S') / 2, with hs = h0 + h1 and hd = h0 − h1 of 30 degrees.
  const float* table = qm::ktl::tables::Crosstalk(4);
  const size_t taps = L::kCrosstalkTaps;
  // Reading the off output 255 samples later undoes its bypass delay and recovers input sample t.
  // Past the end it gives 0.
  auto ear = [&](const std::vector<float>& v, size_t t) { return t + 255 < n ? double{v[t + 255]} : 0.0; };
  double signal = 0, error = 0;
  // Starting at 1024 and comparing every third sample keeps the reference convolution short.
  for (size_t t = 1024; t + 255 < n; t += 3) {
    double m = 0, sd = 0;
    for (size_t k = 0; k < taps && k <= t; ++k) {
      const double l = ear(off.first, t - k), r = ear(off.second, t - k);
      // The table holds h0 in its first taps and h1 in the next taps, so the sum and difference
      // filters are built tap by tap.
      m += (double{table[k]} + table[taps + k]) * (l + r);
      sd += (double{table[k]} - table[taps + k]) * (l - r);
    }
    const double left = 0.5 * (m + sd), right = 0.5 * (m - sd);
    signal += left * left + right * right;
    error += (on.first[t] - left) * (on.first[t] - left) + (on.second[t] - right) * (on.second[t] - right);
  }
  EXPECT_GT(signal, 0.0);
  EXPECT_LT(Db(error / signal), -100.0);
}

// Room changes resize the tail's ring of partitions; the partitions it grows back into held the
// audio of the last time it was that long, which must not be heard again.
TEST(HeadphoneFir, RingsThatGrowBackReplayNoOldAudio) {
  auto fir = std::make_unique<CHeadphoneFir>();
  ASSERT_TRUE(fir->Init());
  std::vector<std::vector<float>> loud(6);
  for (size_t c = 0; c < 6; ++c) loud[c] = Noise(512, static_cast<unsigned>(c + 20));
  const std::vector<float> silence(512, 0.0f);
  std::vector<float> left(512), right(512);
  auto run = [&](bool isLoud, size_t blocks) {
    float peak = 0;
    for (size_t b = 0; b < blocks; ++b) {
      const float* ins[6];
      for (size_t c = 0; c < 6; ++c) ins[c] = isLoud ? loud[c].data() : silence.data();
      float* outs[2] = {left.data(), right.data()};
      EXPECT_TRUE(fir->Process(outs, 2, ins, 6, 512));
      for (size_t i = 0; i < 512; ++i) peak = std::max({peak, std::fabs(left[i]), std::fabs(right[i])});
    }
    return peak;
  };
  // 7168 / 512 = 14 partitions.
  fir->SetRoomAndAngle(0, 30);  // 7168-tap tail: 14 partitions
  EXPECT_GT(run(true, 20), 0.01f);
  fir->SetRoomAndAngle(2, 29);  // 3072 taps: 6 partitions
  run(false, 10);                // long enough for the short tail and the heads to empty
  fir->SetRoomAndAngle(0, 30);
  // Growing back from 6 to 14 partitions must bring back none of the loud audio from the first
  // run. Every output sample must be exactly 0.
  EXPECT_EQ(run(false, 20), 0.0f);
  fir->SetRoomAndAngle(2, 29);  // shrinking keeps what the shorter ring holds: nothing here
  EXPECT_EQ(run(false, 2), 0.0f);
}

// Steady-state amplitude and phase of a sine through the filter.
std::complex<double> Measure(CLinearPhaseIIR& f, double w, uint32_t block) {
  // Drives cos(wn) for 16384 samples in the given block size, then correlates the second half with
  // e^(−iwn). Scaling by 2 / 8192 gives the complex gain, magnitude and phase, relative to the
  // input.
  const size_t n = 16 * 1024;
  std::vector<float> x(n), y(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(std::cos(w * static_cast<double>(i)));
  for (size_t pos = 0; pos < n; pos += block) f.Process(y.data() + pos, x.data() + pos, block);
  std::complex<double> acc;
  for (size_t i = n / 2; i < n; ++i) acc += static_cast<double>(y[i]) * std::polar(1.0, -w * static_cast<double>(i));
  return acc * (2.0 / static_cast<double>(n / 2));
}

// Running forward and then backward squares the magnitude, so the response must match |B/A|² at
// each frequency. Where the magnitude exceeds 0.05, the phase after taking out a 64-sample delay
// must be near zero.
TEST(LinearPhaseIIR, MagnitudeIsTheSquareWithSixtyFourSamplesOfDelay) {
  const float b[4] = {0.06385592f, 0.19156778f, 0.19156778f, 0.06385592f};
  const float a[4] = {1.0f, -0.96577972f, 0.58264416f, -0.10601705f};
  for (double w : {0.05, 0.3, 0.6, 1.0}) {
    SCOPED_TRACE(w);
    CLinearPhaseIIR f;
    ASSERT_TRUE(f.Init(b, a));
    auto response = Measure(f, w, 512);
    std::complex<double> num, den;
    for (int k = 0; k < 4; ++k) {
      num += double{b[k]} * std::polar(1.0, -w * k);
      den += double{a[k]} * std::polar(1.0, -w * k);
    }
    const double expected = std::norm(num / den);
    EXPECT_NEAR(std::abs(response), expected, 1e-3 + 1e-2 * expected);
    if (expected > 0.05) {
      double phase = std::arg(response * std::polar(1.0, w * 64.0));
      EXPECT_NEAR(phase, 0.0, 0.02);
    }
  }
  CLinearPhaseIIR f;
  ASSERT_TRUE(f.Init(b, a));
  std::vector<float> big(2048, 1.0f), out(2048, 0.0f);
  // A 2048-sample block is too long: Process returns false and the output is an exact copy of the
  // input.
  EXPECT_FALSE(f.Process(out.data(), big.data(), 2048));  // too long: passed through
  EXPECT_EQ(out, big);
}

// The block algorithm written plainly in double precision: forward pass with a kept state,
// then a fresh backward pass over the 64 kept forward samples and the block.
struct ReferenceLinearPhase {
  double b[4], a[4];
  double x[3] = {}, y[3] = {};
  std::vector<double> kept = std::vector<double>(64, 0.0);
  std::vector<double> Run(const std::vector<float>& in) {
    // f is the 64 kept forward samples followed by this block's forward outputs. The forward state
    // x, y carries across calls.
    std::vector<double> f(kept);
    for (float v : in) {
      const double r = b[0] * v + b[1] * x[0] + b[2] * x[1] + b[3] * x[2] - a[1] * y[0] - a[2] * y[1] - a[3] * y[2];
      x[2] = x[1], x[1] = x[0], x[0] = v;
      y[2] = y[1], y[1] = y[0], y[0] = r;
      f.push_back(r);
    }
    std::vector<double> out(in.size());
    double bx[3] = {}, by[3] = {};
    // The backward pass starts at rest from the newest sample and runs down through the kept ones.
    // out[j] takes position j of f, so the output lags by 64 samples. For a 333-sample block, f
    // has 397 entries and out covers f[0..332].
    for (size_t j = f.size(); j-- > 0;) {
      const double v = f[j];
      const double r = b[0] * v + b[1] * bx[0] + b[2] * bx[1] + b[3] * bx[2] - a[1] * by[0] - a[2] * by[1] - a[3] * by[2];
      bx[2] = bx[1], bx[1] = bx[0], bx[0] = v;
      by[2] = by[1], by[1] = by[0], by[0] = r;
      if (j < in.size()) out[j] = r;
    }
    // The last 64 forward samples are carried over, so the next call's backward pass can reach
    // back over them.
    kept.assign(f.end() - 64, f.end());
    return out;
  }
};

TEST(LinearPhaseIIR, MatchesThePlainBlockAlgorithm) {
  const float b1[4] = {1.0f / 6, 0.5f, 0.5f, 1.0f / 6}, a1[4] = {1.0f, 0.0f, 1.0f / 3, 0.0f};
  const float b2[4] = {0.06385592f, 0.19156778f, 0.19156778f, 0.06385592f};
  const float a2[4] = {1.0f, -0.96577972f, 0.58264416f, -0.10601705f};
  // Two coefficient sets, each with block lengths including 7 and 1024. The state carries across
  // all five calls, and every sample must agree within 2e-6.
  for (auto [b, a] : {std::pair{b1, a1}, std::pair{b2, a2}}) {
    CLinearPhaseIIR f;
    ASSERT_TRUE(f.Init(b, a));
    ReferenceLinearPhase ref;
    for (int k = 0; k < 4; ++k) {
      ref.b[k] = b[k];
      ref.a[k] = a[k];
    }
    for (uint32_t len : {333u, 512u, 1000u, 7u, 1024u}) {
      SCOPED_TRACE(len);
      auto x = Noise(len, len);
      std::vector<float> y(len);
      ASSERT_TRUE(f.Process(y.data(), x.data(), len));
      auto expected = ref.Run(x);
      for (uint32_t i = 0; i < len; ++i) ASSERT_NEAR(y[i], expected[i], 2e-6) << i;
    }
  }
}

// Round trip stream → processing → stream of a steady sine, as the engine converts: its level in dB.
double RoundTripDb(uint32_t factor, double rate, double freq) {
  CSrc down, up;
  EXPECT_TRUE(down.Init(factor));
  EXPECT_TRUE(up.Init(factor));
  // Each stream block of 512 × factor samples becomes 512 processing samples and goes back up
  // again.
  const uint32_t block = 512 * factor;
  const size_t n = 16 * block;
  std::vector<float> x(n), y(n), mid(512);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(std::sin(2 * M_PI * freq / rate * static_cast<double>(i)));
  for (size_t pos = 0; pos < n; pos += block) {
    EXPECT_TRUE(down.Downsample(mid.data(), x.data() + pos, block));
    EXPECT_TRUE(up.Upsample(y.data() + pos, mid.data(), 512));
  }
  std::complex<double> acc;  // the sine's amplitude over the second half
  for (size_t i = n / 2; i < n; ++i) acc += double{y[i]} * std::polar(1.0, -2 * M_PI * freq / rate * static_cast<double>(i));
  // Correlating with the sine over the second half gives its amplitude free of start-up; ×2/N
  // scales it to peak level.
  return 20 * std::log10(std::abs(acc) * 2 / static_cast<double>(n / 2));
}

TEST(Src, FactorTwoKeepsTheTopOctaveAndRejectsAliases) {
  // 96 kHz: the quarter-rate low-pass around the rate change, forward and backward, both ways.
  EXPECT_NEAR(RoundTripDb(2, 96000, 1000), 0.0, 0.05);
  EXPECT_GT(RoundTripDb(2, 96000, 16000), -1.0);
  EXPECT_GT(RoundTripDb(2, 96000, 20000), -4.0);
  // What would fold back below 22 kHz at the processing rate is gone.
  CSrc src;
  ASSERT_TRUE(src.Init(2));
  const size_t n = 8 * 1024;
  std::vector<float> x(n), y(n / 2);
  // A 40 kHz tone at 88.2 kHz would fold to 44100 − 40000 = 4100 Hz after halving the rate. It
  // must come out below −60 dB.
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(std::sin(2 * M_PI * 40000.0 / 88200 * static_cast<double>(i)));
  for (size_t pos = 0; pos < n; pos += 1024) EXPECT_TRUE(src.Downsample(y.data() + pos / 2, x.data() + pos, 1024));
  double peak = 0;
  for (size_t i = y.size() / 2; i < y.size(); ++i) peak = std::max(peak, std::fabs(double{y[i]}));
  EXPECT_LT(20 * std::log10(peak), -60.0);

  CSrc bad;
  // Factor 3 is refused. Later, a 7-sample block is refused at factor 2 because 7 is not a
  // multiple of 2.
  EXPECT_FALSE(bad.Init(3));
  std::vector<float> in(7, 1.0f), out(7, 0.0f);
  EXPECT_FALSE(src.Downsample(out.data(), in.data(), 7));  // not a multiple of the factor
}

// Blocks shorter and longer than the delay, in place and not, give the stream `delay` samples late;
// a block the line cannot take passes through unchanged.
TEST(SimpleSampleDelay, DelaysTheStreamWhateverTheBlocks) {
  CSimpleSampleDelay delay;
  // Set up with 300 and 100; the test shows 100 samples of delay. Blocks of 1 to 200 samples are
  // taken, and a 201-sample block is refused.
  ASSERT_TRUE(delay.Init(300, 100));
  const auto in = Noise(2000, 9);
  std::vector<float> out;
  size_t at = 0;
  for (uint32_t size : {1u, 99u, 100u, 101u, 200u, 7u, 0u, 150u, 64u, 3u}) {
    std::vector<float> block(in.begin() + at, in.begin() + at + size), result(size);
    // Odd sizes run in place and even sizes into a separate buffer. A zero-length block must also
    // succeed.
    const bool inPlace = size % 2 == 1;
    ASSERT_TRUE(delay.Process(block.data(), inPlace ? block.data() : result.data(), size));
    const auto& got = inPlace ? block : result;
    out.insert(out.end(), got.begin(), got.end());
    at += size;
  }
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i < 100 ? 0.0f : in[i - 100]) << i;
  std::vector<float> big(in.begin(), in.begin() + 201), copy(201);
  EXPECT_FALSE(delay.Process(big.data(), copy.data(), 201));
  EXPECT_EQ(copy, big);
}

TEST(Src, FactorOneOnlyDelaysBySixtyFourSamples) {
  // No rate change: nothing is filtered, whichever way and however the blocks are cut.
  CSrc down, up;
  ASSERT_TRUE(down.Init(1));
  ASSERT_TRUE(up.Init(1));
  const std::vector<float> x = Noise(3000, 4);
  std::vector<float> a(3000), b(3000);
  // Block lengths follow len·3 mod 1000 + 1: 7, 22, 67, 202, 607, 822, and so on, cut at the end
  // of the signal.
  for (size_t pos = 0, len = 7; pos < x.size(); pos += len, len = len * 3 % 1000 + 1) {
    len = std::min(len, x.size() - pos);
    const auto l = static_cast<uint32_t>(len);
    ASSERT_TRUE(down.Downsample(a.data() + pos, x.data() + pos, l));
    b.assign(x.begin() + static_cast<ptrdiff_t>(pos), x.begin() + static_cast<ptrdiff_t>(pos + len));
    ASSERT_TRUE(up.Upsample(b.data(), b.data(), l));  // in place
    for (size_t i = 0; i < len; ++i) {
      const float expected = pos + i >= 64 ? x[pos + i - 64] : 0.0f;
      ASSERT_EQ(a[pos + i], expected) << pos + i;
      ASSERT_EQ(b[i], expected) << pos + i;
    }
  }
}

TEST(AudioApp, RateModesAndBlocks) {
  auto app = std::make_unique<CAudioApp>();
  ASSERT_TRUE(app->Init());
  struct Case { uint32_t rate; bool ok; int mode; uint32_t factor, block; };
  // Mode 0 is for 44100 and mode 1 for the 48 kHz, 88.2 kHz and 96 kHz rates. The 88.2 kHz and 96
  // kHz rates use factor 2 with 1024-sample stream blocks. 32000 and 22050 get mode −1, and 22050
  // also has factor 2 with 256-sample blocks. 192000, 176400 and 11025 are refused.
  const Case cases[] = {{44100, true, 0, 1, 512},  {48000, true, 1, 1, 512},   {96000, true, 1, 2, 1024},
                        {88200, true, 1, 2, 1024}, {32000, true, -1, 1, 512},  {22050, true, -1, 2, 256},
                        {192000, false, 0, 0, 0},  {176400, false, 0, 0, 0},   {11025, false, 0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(app->SetFormat(c.rate, 8, 2, 256), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(app->rateMode(), c.mode);
    EXPECT_EQ(app->factor(), c.factor);
    EXPECT_EQ(app->streamBlock(), c.block);
  }
}

TEST(VirtualSurround, AngleCodes) {
  struct Case { int flag, angle, code; };
  // Indices 0 to 3, or an existing code, pick a pair of codes, and the flag picks between them:
  // 24/25, 29/30, 34/35, 39/40. Code 31 stays 31 either way, and index 7 gives −1.
  for (Case c : {Case{0, 0, 24}, Case{1, 0, 25}, Case{0, 25, 24}, Case{0, 1, 29}, Case{1, 30, 30}, Case{0, 2, 34},
                 Case{1, 35, 35}, Case{1, 3, 40}, Case{0, 40, 39}, Case{0, 31, 31}, Case{1, 31, 31}, Case{0, 7, -1}}) {
    EXPECT_EQ(SpeakerAngleCode(c.flag, c.angle), c.code) << c.flag << "," << c.angle;
  }
}

using qm::ktl::FloatFormat;

TEST(VirtualSurround, DisabledDownMixesEightChannels) {
  CVirtualSurround vs;
  vs.SetFormat(FloatFormat(48000, 8));
  std::vector<std::vector<float>> ch(8, std::vector<float>(4));
  for (int c = 0; c < 8; ++c) std::fill(ch[c].begin(), ch[c].end(), static_cast<float>(c + 1) * 0.01f);
  float* ptrs[8];
  for (int c = 0; c < 8; ++c) ptrs[c] = ch[c].data();
  vs.Process(ptrs, 4);
  // With the effect disabled, each output is 0.5 × (its front + 0.707 × centre + LFE + its two
  // rear channels), using channel values 0.01·(c + 1).
  EXPECT_FLOAT_EQ(ch[0][0], 0.5f * (0.01f + 0.707f * 0.03f + 0.04f + 0.05f + 0.07f));
  EXPECT_FLOAT_EQ(ch[1][3], 0.5f * (0.02f + 0.707f * 0.03f + 0.04f + 0.06f + 0.08f));
}

TEST(VirtualSurround, EnabledAt44100LagsByOneBlock) {
  CVirtualSurround vs;
  ASSERT_NE(vs.engine(), nullptr);
  vs.SetFormat(FloatFormat(44100, 6));
  vs.SetEnable(1);
  EXPECT_EQ(vs.engine()->rateMode(), 0);
  std::vector<std::vector<float>> ch(6, std::vector<float>(2048, 0.0f));
  // The impulse arrives in calls of 300 and 1748 samples, which do not line up with the 512-sample
  // blocks.
  ch[2][0] = 1.0f;  // centre impulse
  float* ptrs[6];
  for (int c = 0; c < 6; ++c) ptrs[c] = ch[c].data();
  vs.Process(ptrs, 300);
  for (int c = 0; c < 6; ++c) ptrs[c] = ch[c].data() + 300;
  vs.Process(ptrs, 2048 - 300);
  for (size_t i = 0; i < 512 + 255; ++i) ASSERT_EQ(ch[0][i], 0.0f) << i;  // one block plus the bypass delay
  double energy = 0;
  for (size_t i = 512 + 255; i < 2048; ++i) energy += ch[0][i] * ch[0][i] + ch[1][i] * ch[1][i];
  EXPECT_GT(energy, 0.01);
}

TEST(VirtualSurround, SpeakerModeAndCrosstalkAngle) {
  CVirtualSurround vs;
  ASSERT_NE(vs.engine(), nullptr);
  // Index 4 stores 30 degrees, but the filter gets it only in speaker mode.
  vs.SetCrosstalkAngle(4);
  EXPECT_EQ(vs.crosstalkAngle(), 30);
  EXPECT_EQ(vs.engine()->fir().crosstalkAngle(), 0);  // headphone mode: stage off
  vs.SetSpeakerMode(1);
  EXPECT_EQ(vs.engine()->fir().crosstalkAngle(), 30);
  vs.SetSpeakerRoom(0);
  vs.SetSpeakerAngle(1);
  vs.SetSpeakerFlag(1);
  EXPECT_EQ(vs.engine()->fir().roomCode(), 3);
  EXPECT_EQ(vs.engine()->fir().angleCode(), 30);
  vs.SetHeadphoneRoom(2);  // stored only while in speaker mode
  EXPECT_EQ(vs.engine()->fir().roomCode(), 3);
  vs.SetSpeakerMode(0);
  // Leaving speaker mode puts back headphone room code 1 and turns crosstalk off.
  EXPECT_EQ(vs.engine()->fir().roomCode(), 1);
  EXPECT_EQ(vs.engine()->fir().crosstalkAngle(), 0);
  vs.SetCrosstalkAngle(9);
  EXPECT_EQ(vs.crosstalkAngle(), 9);
}

TEST(VirtualSurround, InputItCannotRenderPassesThrough) {
  for (auto [rate, channels] : {std::pair<uint32_t, uint16_t>{192000, 8}, {48000, 1}, {48000, 4}}) {
    SCOPED_TRACE(rate);
    CVirtualSurround vs;
    vs.SetFormat(FloatFormat(rate, channels));
    vs.SetEnable(1);
    std::vector<std::vector<float>> ch(channels, std::vector<float>(64));
    for (uint16_t c = 0; c < channels; ++c) std::fill(ch[c].begin(), ch[c].end(), 0.1f * (c + 1));
    auto before = ch;
    std::vector<float*> ptrs;
    for (auto& c : ch) ptrs.push_back(c.data());
    vs.Process(ptrs.data(), 64);
    // The 8-channel 192 kHz stream gets the down-mix; mono and four channels are left exactly as
    // they were.
    if (channels == 8) {
      EXPECT_FLOAT_EQ(ch[0][0], 0.5f * (0.1f + 0.707f * 0.3f + 0.4f + 0.5f + 0.7f));  // the pass-through mix
    } else {
      EXPECT_EQ(ch, before);
    }
  }
}

}  // namespace

namespace {

// Grouped converters must match single ones bit for bit, over three blocks of 512, 510 and 508
// samples. The same input feeds both the down and the up calls, with state carried across blocks.
TEST(Src, GroupsGiveTheSameResultsAsSingleConverters) {
  // Part of a vector of lanes, one and a part, all eight.
  for (int count : {3, 6, 8}) {
    for (uint32_t factor : {1u, 2u}) {
      SCOPED_TRACE(testing::Message() << count << " converters, factor " << factor);
      CSrc single[8], grouped[8];
      CSrc* group[8];
      for (int c = 0; c < count; ++c) {
        ASSERT_TRUE(single[c].Init(factor));
        ASSERT_TRUE(grouped[c].Init(factor));
        group[c] = &grouped[c];
      }
      for (int block = 0; block < 3; ++block) {
        const uint32_t len = block == 1 ? 510 : 512 - 2 * block;  // also lengths that are not whole vectors
        std::vector<std::vector<float>> in(count), a(count, std::vector<float>(1024)), b(count, std::vector<float>(1024));
        const float* ins[8];
        float* outs[8];
        for (int c = 0; c < count; ++c) {
          in[c] = Noise(len, static_cast<unsigned>(10 * block + c));
          ins[c] = in[c].data();
          outs[c] = b[c].data();
        }
        const auto n = static_cast<uint32_t>(count);
        ASSERT_TRUE(CSrc::DownsampleGroup(group, outs, ins, n, len));
        for (int c = 0; c < count; ++c) single[c].Downsample(a[c].data(), in[c].data(), len);
        EXPECT_EQ(a, b);
        ASSERT_TRUE(CSrc::UpsampleGroup(group, outs, ins, n, len));
        for (int c = 0; c < count; ++c) single[c].Upsample(a[c].data(), in[c].data(), len);
        EXPECT_EQ(a, b);
      }
    }
  }
}

}  // namespace

namespace {

TEST(KtlMemory, KitStateLivesInThePoolAndIsFreed) {
  qm::ktl::InstallKitMemoryHooks();
  {
    CVirtualSurround vs;
    ASSERT_NE(vs.engine(), nullptr);
    // Constructing the surround allocates exactly one engine block and at least one IPP block.
    // Destruction must return all of them.
    EXPECT_GT(qm::kernel::PoolLiveCount(qm::ktl::kTagIpp), 0u);
    EXPECT_EQ(qm::kernel::PoolLiveCount(qm::ktl::kTagEngine), 1u);
  }
  EXPECT_EQ(qm::kernel::PoolLiveCount(qm::ktl::kTagIpp), 0u);
  EXPECT_EQ(qm::kernel::PoolLiveCount(qm::ktl::kTagEngine), 0u);
  qm::dsp::ResetMemoryHooks();
}

// Angle changes reach the crosstalk filters at dispatch level: their taps go into the filters made
// at set-up, so an exhausted pool cannot turn cancellation into an undelayed pass-through.
TEST(KtlMemory, CrosstalkAngleChangesAllocateNothing) {
  qm::ktl::InstallKitMemoryHooks();
  const size_t blocks = 4, n = blocks * 512;
  const std::vector<float> l = Noise(n, 31), r = Noise(n, 32);
  auto run = [&](bool exhausted) {
    auto fir = std::make_unique<CHeadphoneFir>();
    EXPECT_TRUE(fir->Init());
    if (exhausted) qm::kernel::PoolFailTag(qm::ktl::kTagIpp);
    fir->SetCrosstalkAngle(15);
    qm::kernel::PoolClearFaults();
    EXPECT_EQ(fir->crosstalkAngle(), 15);
    std::vector<float> outL(n), outR(n);
    for (size_t b = 0; b < blocks; ++b) {
      const float* ins[2] = {l.data() + b * 512, r.data() + b * 512};
      float* outs[2] = {outL.data() + b * 512, outR.data() + b * 512};
      EXPECT_TRUE(fir->Process(outs, 2, ins, 2, 512));
    }
    return std::make_pair(outL, outR);
  };
  EXPECT_TRUE(run(true) == run(false)) << "cancellation changed by the exhausted pool";
  qm::dsp::ResetMemoryHooks();
}

// Failing either tag at construction leaves no engine. The settings calls must still be accepted,
// and Process gives the pass-through mix. With six channels at 0.25, left is 0.5 × (FL + 0.707·C +
// LFE + BL).
TEST(KtlMemory, WithoutAnEngineTheSurroundFallsBackToThePassThroughMix) {
  qm::ktl::InstallKitMemoryHooks();
  for (ULONG tag : {qm::ktl::kTagEngine, qm::ktl::kTagIpp}) {
    qm::kernel::PoolFailTag(tag);
    CVirtualSurround vs;
    qm::kernel::PoolClearFaults();
    EXPECT_EQ(vs.engine(), nullptr);
    vs.SetFormat(FloatFormat(48000, 6));
    vs.SetEnable(1);
    vs.SetSpeakerMode(1);
    vs.SetHeadphoneRoom(0);
    std::vector<std::vector<float>> ch(6, std::vector<float>(8, 0.25f));
    float* ptrs[6];
    for (int c = 0; c < 6; ++c) ptrs[c] = ch[c].data();
    vs.Process(ptrs, 8);
    EXPECT_FLOAT_EQ(ch[0][7], 0.5f * (0.25f + 0.707f * 0.25f + 0.25f + 0.25f));
  }
  EXPECT_EQ(qm::kernel::PoolLiveCount(qm::ktl::kTagIpp), 0u);
  qm::dsp::ResetMemoryHooks();
}

}  // namespace
