/*
 * Tests CHeadphoneEffect, which renders eight input channels into two output channels. Signal
 * keeps eight input buffers and two output buffers and feeds them to Process piece by piece.
 * kRates gives, for each sample rate, the expected rate code, memory length and first tap.
 * ReferenceEffect recomputes the same equations sample by sample from plain histories so its bits
 * can be compared with the chunked form. The last tests check Quantize16's clamping and
 * round-half-up behaviour against double arithmetic. SetFormat's second argument is one less than
 * the channel count, as the trace message shows.
 */
#include "driver/common/KTL/HeadphoneEffect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

// Every buffer holds n samples and starts zeroed, so channels a test does not fill stay silent.
struct Signal {
  explicit Signal(size_t n) : in(8, std::vector<float>(n, 0.0f)), out(2, std::vector<float>(n, 0.0f)) {}
  // Cuts the stream into pieces of `piece` samples, with a shorter last one; for example, n = 1000
  // with piece 480 gives 480, 480 and 40. Every channel's pointer is offset by pos, so the effect
  // carries its state across calls.
  void Run(CHeadphoneEffect& effect, size_t piece = 480) {
    const size_t n = in[0].size();
    for (size_t pos = 0; pos < n; pos += piece) {
      const ULONG count = static_cast<ULONG>(std::min(piece, n - pos));
      const float* ins[8];
      for (int c = 0; c < 8; ++c) ins[c] = in[c].data() + pos;
      float* outs[2] = {out[0].data() + pos, out[1].data() + pos};
      effect.Process(ins, outs, count);
    }
  }
  std::vector<std::vector<float>> in, out;
};

struct RateCase {
  ULONG rate;
  ULONG code;
  ULONG memory;
  uint32_t firstTap;
};
const RateCase kRates[] = {{48000, 0, 3588, 599}, {44100, 1, 3307, 550}, {32000, 2, 2408, 399},
                           {96000, 16, 7155, 1199}, {88200, 17, 6595, 1102}};

// For every rate, the code, the memory length and the first tap must match. lineLength[0] must
// equal that tap plus tapGains, the first f coefficient and left output gain are the same at every
// rate, and the first fifteen left and right output gains are equal. 22050 Hz also maps to code 1,
// and code 3 has no parameters.
TEST(HeadphoneEffect, RateCodesAndRecords) {
  for (const auto& r : kRates) {
    SCOPED_TRACE(r.rate);
    EXPECT_EQ(CHeadphoneEffect::RateCode(r.rate), r.code);
    EXPECT_EQ(CHeadphoneEffect::MemoryLength(r.code), r.memory);
    CHeadphoneEffect::Params p;
    ASSERT_TRUE(CHeadphoneEffect::LoadParams(r.code, &p));
    EXPECT_EQ(p.taps[0], r.firstTap);
    EXPECT_EQ(p.lineLength[0], r.firstTap + p.tapGains);
    EXPECT_FLOAT_EQ(p.f[0], -0.55170316f);
    EXPECT_FLOAT_EQ(p.outLeft[0], 0.5f);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(p.outLeft[i], p.outRight[i]);
  }
  EXPECT_EQ(CHeadphoneEffect::RateCode(22050), 1u);
  CHeadphoneEffect::Params p;
  EXPECT_FALSE(CHeadphoneEffect::LoadParams(3, &p));
  ASSERT_TRUE(CHeadphoneEffect::LoadParams(1, &p));
  const float given[] = {0.11526489f, -0.07574463f, 0.0054016113f, -0.014831543f};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(p.section[0][k], given[k]);
  EXPECT_EQ(p.sectionTaps[3], 19u);
}

// A centre impulse of 0.5 at sample 0, run in pieces of 333 so the window crosses piece
// boundaries. Both ears stay identical, with some energy, up to firstTap; at firstTap + 1 they
// differ.
TEST(HeadphoneEffect, CentreImpulseIsCentredUntilTheFirstReflection) {
  for (const auto& r : kRates) {
    SCOPED_TRACE(r.rate);
    auto effect = std::make_unique<CHeadphoneEffect>();
    effect->SetFormat(r.rate, 5);
    Signal s(4 * r.firstTap);
    s.in[2][0] = 0.5f;
    s.Run(*effect, 333);
    double energy = 0;
    for (size_t n = 0; n <= r.firstTap; ++n) {
      ASSERT_EQ(s.out[0][n], s.out[1][n]) << n;
      energy += s.out[0][n] * s.out[0][n];
    }
    EXPECT_GT(energy, 0.0);
    EXPECT_NE(s.out[0][r.firstTap + 1], s.out[1][r.firstTap + 1]);  // line 1 returns, right ear only
  }
}

// One effect is run for sixty one-second blocks of noise on all eight inputs, so its state carries
// across blocks. Every output must be finite and a whole number of 1/32768 steps within [−32768,
// 32767]; a peak above 0.1 shows the output is not silence.
TEST(HeadphoneEffect, OutputsStayOnTheSixteenBitGridAndFiniteUnderSixtySecondsOfFullScaleNoise) {
  auto effect = std::make_unique<CHeadphoneEffect>();
  effect->SetFormat(48000, 7);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> full(-1.0f, 1.0f);
  Signal s(48000);
  float peak = 0;
  for (int second = 0; second < 60; ++second) {
    for (auto& ch : s.in)
      for (auto& v : ch) v = full(rng);
    s.Run(*effect, 512);
    for (const auto& ch : s.out) {
      for (float v : ch) {
        ASSERT_TRUE(std::isfinite(v));
        const float scaled = v * 32768.0f;
        ASSERT_EQ(scaled, std::round(scaled));
        ASSERT_LE(scaled, 32767.0f);
        ASSERT_GE(scaled, -32768.0f);
        peak = std::max(peak, std::fabs(v));
      }
    }
  }
  EXPECT_GT(peak, 0.1f);
}

// The delay network carries its state across buffers and 128-sample chunks and wraps its memory;
// none of that may show in the output, whichever way the stream is cut.
TEST(HeadphoneEffect, OutputDoesNotDependOnHowTheStreamIsCut) {
  for (const auto& r : kRates) {
    SCOPED_TRACE(r.rate);
    // At 48000 Hz, for example, 3 × 3588 + 77 = 10841 samples. Pieces of 127 and 129 fall on
    // either side of the 128-sample chunk, and 1 and 1000 are the extremes, all compared with the
    // 480-sample run.
    const size_t n = 3 * r.memory + 77;  // several wraps of the memory
    std::mt19937 rng(r.rate);
    std::uniform_real_distribution<float> d(-0.8f, 0.8f);
    Signal whole(n);
    for (auto& ch : whole.in)
      for (auto& v : ch) v = d(rng);
    auto effect = std::make_unique<CHeadphoneEffect>();
    effect->SetFormat(r.rate, 7);
    whole.Run(*effect, 480);
    for (size_t piece : {1u, 127u, 129u, 1000u}) {
      SCOPED_TRACE(piece);
      Signal cut(n);
      cut.in = whole.in;
      auto other = std::make_unique<CHeadphoneEffect>();
      other->SetFormat(r.rate, 7);
      cut.Run(*other, piece);
      ASSERT_EQ(cut.out, whole.out);
    }
  }
}

// The effect's equations sample by sample, each history a plain array over time: the optimised
// form (chunks, one circular memory, many samples at a time) must give the same bits.
class ReferenceEffect {
 public:
  // eight_ is set for the seven-argument set-up; only then are inputs 6 and 7 used, and otherwise
  // they count as 0.
  ReferenceEffect(ULONG rateCode, bool eight) : eight_(eight) {
    EXPECT_TRUE(CHeadphoneEffect::LoadParams(rateCode, &p_));
  }

  // For each sample: early taps are read from the line histories, four mixes are high-passed,
  // seven sections are filtered into the ear sums, each side gets a three-term sum over five stage
  // signals and is quantised, and finally the feedback is appended to the lines. The feedback
  // comes last, so this sample's early taps only see earlier line values.
  void Run(const std::vector<std::vector<float>>& in, std::vector<std::vector<float>>& out) {
    const auto& F = p_.f;
    for (size_t t = 0; t < in[0].size(); ++t) {
      // Early taps.
      float e[4];
      for (int k = 0; k < 4; ++k) {
        e[k] = 0.0f;
        for (uint32_t j = 0; j < p_.tapGains; ++j) e[k] += p_.tapGain[k][j] * Past(line_[k], p_.taps[k] + j);  // heard T + j + 1 samples on
      }
      const float lfe = in[3][t];
      // The LFE input is added to both front inputs, and that sum is what every later use of Lx
      // and Rx sees.
      const float Lx = in[0][t] + lfe, Rx = in[1][t] + lfe, C = in[2][t], BL = in[4][t], BR = in[5][t];
      const float SL = eight_ ? in[6][t] : 0.0f, SR = eight_ ? in[7][t] : 0.0f;
      // Input mixes through the high-passes.
      const float a[4] = {Rx, Lx, SL, SR}, b[4] = {BR, BL, C, C};
      float d[4];
      for (int k = 0; k < 4; ++k) {
        const float m = F[2 * k] * a[k] + F[2 * k + 1] * b[k];
        auto& h = highPass_[k];
        // y = 2 · (F8·m + F9·previous input + F10·input two back + F11·previous output +
        // F12·output two back). The history is shifted only after y is computed, so each term sees
        // the right sample.
        const float y = 2.0f * (F[8] * m + F[9] * h[0] + F[10] * h[1] + F[11] * h[2] + F[12] * h[3]);
        h[1] = h[0];
        h[0] = m;
        h[3] = h[2];
        h[2] = y;
        d[k] = y + e[k];
      }
      const float U = F[13] * C, V = F[14] * Lx + F[15] * e[3], W = F[16] * Rx + F[17] * e[0];
      const float P = F[18] * SL, Q = F[19] * SR, X = F[20] * BL + F[21] * e[1], Y = F[22] * BR + F[23] * e[2];
      const float section[7] = {U,          F[24] * V + F[25] * W, F[26] * V + F[27] * W, F[28] * P + F[29] * Q,
                                F[30] * P + F[31] * Q, F[32] * X + F[33] * Y, F[34] * X + F[35] * Y};
      // Pushed before the section taps run, but those read at ages 2, 4, …, so the current sample
      // never enters its own section sum.
      for (int i = 0; i < 7; ++i) section_[i].push_back(section[i]);
      // Sections on the even delays, into the ear signals.
      float earL = 0.0f, earR = 0.0f;
      for (int i = 0; i < 7; ++i) {
        float z = 0.0f;
        // Section i uses sectionTaps[i] coefficients at the even ages 2k; with 19 taps, as section
        // 3 has at 44100 Hz, that covers ages 2 to 38.
        for (uint32_t k = 1; k <= p_.sectionTaps[i]; ++k) z += p_.section[i][k - 1] * Past(section_[i], 2 * k);
        earL += p_.earLeft[i] * z;
        earR += p_.earRight[i] * z;
      }
      const float left[5] = {earL, U, V, P, X}, right[5] = {earR, U, W, Q, Y};
      // Pushed before the output sums, so Past(x, 0) is this sample and ages 1 and 2 are the two
      // before it.
      for (int q = 0; q < 5; ++q) {
        stage_[0][q].push_back(left[q]);
        stage_[1][q].push_back(right[q]);
      }
      for (int side = 0; side < 2; ++side) {
        const float* o = side == 0 ? p_.outLeft : p_.outRight;
        float acc = 0.0f;
        for (int q = 0; q < 5; ++q) {
          const auto& x = stage_[side][q];
          acc += o[3 * q] * Past(x, 0) + o[3 * q + 1] * Past(x, 1) + o[3 * q + 2] * Past(x, 2);
        }
        // Quantize16 returns a whole number of steps, and the factor 2^−15 turns it back into the
        // float on the 16-bit grid that the noise test checks.
        out[side][t] = CHeadphoneEffect::Quantize16(acc) * 0x1p-15f;
      }
      // Feedback into the lines.
      for (int k = 0; k < 4; ++k)
        line_[k].push_back(p_.feedback[k][0] * d[0] + p_.feedback[k][1] * d[1] + p_.feedback[k][2] * d[2] +
                           p_.feedback[k][3] * d[3]);
    }
  }

 private:
  // The value `age` samples back in a history whose newest value is at its end (0 before the start).
  static float Past(const std::vector<float>& h, size_t age) { return age < h.size() ? h[h.size() - 1 - age] : 0.0f; }

  CHeadphoneEffect::Params p_{};
  bool eight_;
  // Unbounded histories, one per delay line, per section and per side and stage, in place of the
  // effect's single circular memory.
  std::vector<float> line_[4], section_[7], stage_[2][5];
  float highPass_[4][4] = {};  // last two inputs, last two outputs
};

// Also with bursts near the largest float, which overflow the high-passes (and everything after
// them) to infinities and NaNs: the same bits as the equations even there.
TEST(HeadphoneEffect, GivesTheBitsOfItsEquationsTakenSampleBySample) {
  // Every rate with both channel set-ups and both burst sizes; n = 2 × memory + 333 takes the run
  // past one wrap of the memory.
  for (const auto& r : kRates) {
    for (const ULONG channels : {5u, 7u}) {
      for (const float burst : {1.0f, 3e38f}) {
        SCOPED_TRACE(testing::Message() << r.rate << " Hz, " << channels + 1 << " channels, bursts " << burst);
        const size_t n = 2 * r.memory + 333;  // past a wrap of the memory
        std::mt19937 rng(r.rate + channels);
        std::uniform_real_distribution<float> d(-0.9f, 0.9f);
        Signal s(n);
        for (auto& ch : s.in)
          for (size_t t = 0; t < n; ++t) ch[t] = d(rng) * (t % 1500 >= 700 && t % 1500 < 760 ? burst : 1.0f);
        auto effect = std::make_unique<CHeadphoneEffect>();
        effect->SetFormat(r.rate, channels);
        s.Run(*effect, 331);
        std::vector<std::vector<float>> expected(2, std::vector<float>(n));
        // Both outputs go through Quantize16, which maps NaN to 0 and infinities to the limits, so
        // exact equality still holds after the internal values overflow.
        ReferenceEffect(r.code, channels == 7).Run(s.in, expected);
        for (int side = 0; side < 2; ++side)
          for (size_t t = 0; t < n; ++t) ASSERT_EQ(s.out[side][t], expected[side][t]) << side << " " << t;
      }
    }
  }
}

TEST(HeadphoneEffect, LeavesTheInputChannelsAsTheyWere) {
  auto effect = std::make_unique<CHeadphoneEffect>();
  effect->SetFormat(44100, 7);
  Signal s(1000);
  for (int c = 0; c < 8; ++c)
    for (size_t n = 0; n < 1000; ++n) s.in[c][n] = 0.001f * static_cast<float>((n * (c + 3)) % 200) - 0.1f;
  auto before = s.in;
  s.Run(*effect);
  EXPECT_EQ(s.in, before);
}

TEST(HeadphoneEffect, RateChangeClearsTheMemoryAtTheNextBuffer) {
  auto effect = std::make_unique<CHeadphoneEffect>();
  effect->SetFormat(48000, 5);
  Signal loud(4800);
  for (auto& ch : loud.in)
    for (size_t n = 0; n < ch.size(); ++n) ch[n] = (n % 50 < 25) ? 0.5f : -0.5f;
  // A loud square wave at 48000 Hz fills the memory. The next buffer, at 44100 Hz with silent
  // inputs, must come out exactly 0, so none of the old memory may leak into it.
  loud.Run(*effect);
  EXPECT_EQ(effect->activeRateCode(), 0u);
  effect->SetFormat(44100, 5);
  Signal quiet(4800);
  quiet.Run(*effect);
  // After that buffer the effect reports the new code, and the memory length listed for 44100 Hz
  // in kRates.
  EXPECT_EQ(effect->activeRateCode(), 1u);
  EXPECT_EQ(effect->memoryLength(), 3307u);
  for (const auto& ch : quiet.out)
    for (float v : ch) ASSERT_EQ(v, 0.0f);
}

TEST(HeadphoneEffect, ChannelCountsItCannotRenderGiveSilence) {
  auto effect = std::make_unique<CHeadphoneEffect>();
  effect->SetFormat(48000, 1);  // stereo: no inputs are taken
  Signal s(2000);
  for (auto& ch : s.in) std::fill(ch.begin(), ch.end(), 0.3f);
  s.Run(*effect);
  for (const auto& ch : s.out)
    for (float v : ch) ASSERT_EQ(v, 0.0f);
  // Nine channels are refused and the previous set-up stays.
  effect->SetFormat(96000, 8);
  EXPECT_FALSE(effect->IsValid());
  s.Run(*effect);
  EXPECT_EQ(effect->activeRateCode(), 0u);
  EXPECT_EQ(effect->activeChannelValue(), 1u);
}

TEST(HeadphoneEffect, QuantisationNeverWrapsAtFullScale) {
  struct Case { float v; float expected; };
  // Results are counted in steps of 1/32768. Large values clamp to 32767, small ones to −32768,
  // and NaN gives 0. Halves round up, so +0.5 step gives 1, −0.5 gives 0 and −1.5 gives −1.
  const Case cases[] = {
      {0.0f, 0.0f},
      {0.99998474f, 32767.0f},
      {std::nextafter(0.99998474f, 0.0f), 32767.0f},  // just under the limit: rounds up to 32767, not to -32768
      {0.9999695f, 32767.0f},
      {2.0f, 32767.0f},
      {-1.0f, -32768.0f},
      {-3.0f, -32768.0f},
      {0.5f / 32768.0f, 1.0f},    // halves round up
      {-0.5f / 32768.0f, 0.0f},
      {-1.5f / 32768.0f, -1.0f},
      {std::numeric_limits<float>::infinity(), 32767.0f},
      {-std::numeric_limits<float>::infinity(), -32768.0f},
      {std::numeric_limits<float>::quiet_NaN(), 0.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(CHeadphoneEffect::Quantize16(c.v), c.expected) << c.v;
}

// The rounding, done without a wider type, against the same rounding in double: every step's
// halves and their neighbours, and values spread over the whole range.
TEST(HeadphoneEffect, QuantisationRoundsHalvesUpLikeWiderArithmetic) {
  const auto wide = [](float v) {
    // Applies the same limits as the effect before rounding, then rounds half up with floor(x +
    // 0.5) in double, where the sum does not lose the half.
    const float limited = v >= 0.99998474f ? 0.9999695f : v < -0.99998474f ? -1.0f : v;
    return static_cast<float>(std::floor(32768.0 * static_cast<double>(limited) + 0.5));
  };
  std::vector<float> values;
  // Each step from −32769 to 32768 yields the half-way point (step + 0.5)/32768 and its float
  // neighbours on both sides, 196 614 values in all. Then 100 000 random values in [−1.2, 1.2)
  // reach past both clamps.
  for (int step = -32769; step <= 32768; ++step) {
    const float half = (static_cast<float>(step) + 0.5f) / 32768.0f;
    values.insert(values.end(), {half, std::nextafter(half, -2.0f), std::nextafter(half, 2.0f)});
  }
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> spread(-1.2f, 1.2f);
  for (int i = 0; i < 100000; ++i) values.push_back(spread(rng));
  for (float v : values) ASSERT_EQ(CHeadphoneEffect::Quantize16(v), wide(v)) << v;
}

}  // namespace
