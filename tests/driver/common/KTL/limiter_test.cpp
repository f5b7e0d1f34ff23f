#include "driver/common/KTL/DspLimiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using qm::ktl::WaveFormatExtensible;

WaveFormatExtensible Format(uint16_t channels) { return qm::ktl::FloatFormat(48000, channels); }

// Runs the limiter over whole signals in uneven pieces, as a stream's buffers would come.
std::vector<std::vector<float>> RunLimiter(CDspLimiter& limiter, std::vector<std::vector<float>> signal, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<ULONG> piece(1, 700);
  const size_t n = signal[0].size();
  size_t pos = 0;
  while (pos < n) {
    ULONG count = std::min<ULONG>(piece(rng), static_cast<ULONG>(n - pos));
    float* ptrs[8];
    for (size_t c = 0; c < signal.size(); ++c) ptrs[c] = signal[c].data() + pos;
    limiter.Process(ptrs, count);
    pos += count;
  }
  return signal;
}

struct LimiterTest : testing::Test {
  void Make(uint16_t channels, float gain, float threshold = 1.0f) {
    ASSERT_EQ(limiter.Allocate(), 1);
    limiter.SetMode(0);
    limiter.SetGain(gain);
    limiter.SetThreshold(threshold);
    limiter.SetFormat(Format(channels));
  }
  CDspLimiter limiter;
};

TEST_F(LimiterTest, DelaysByExactly256SamplesAndStartsSilent) {
  Make(1, 1.0f);
  std::vector<float> x(1024, 0.0f);
  x[0] = 0.25f;
  x[300] = -0.5f;
  auto y = RunLimiter(limiter, {x})[0];
  for (size_t n = 0; n < y.size(); ++n) {
    float expected = n >= 256 ? x[n - 256] : 0.0f;
    ASSERT_EQ(y[n], expected) << n;
  }
}

TEST_F(LimiterTest, NoSampleExceedsTheThreshold) {
  for (float gain : {1.0f, 2.0f, 2.8183f, 4.0f}) {
    for (float threshold : {1.0f, 0.5f}) {
      SCOPED_TRACE(testing::Message() << "gain " << gain << " threshold " << threshold);
      CDspLimiter l;
      ASSERT_EQ(l.Allocate(), 1);
      l.SetGain(gain);
      l.SetThreshold(threshold);
      l.SetFormat(Format(2));
      std::mt19937 rng(static_cast<unsigned>(gain * 100 + threshold * 10));
      std::normal_distribution<float> noise(0.0f, 0.3f);
      std::uniform_int_distribution<int> clickAt(0, 199);
      std::vector<std::vector<float>> x(2, std::vector<float>(48000));
      for (auto& ch : x)
        for (size_t n = 0; n < ch.size(); ++n) ch[n] = noise(rng) * (n % 9000 < 4500 ? 1.0f : 0.05f) + (clickAt(rng) == 0 ? 1.0f : 0.0f);
      auto y = RunLimiter(l, x);
      for (const auto& ch : y) {
        float peak = 0;
        for (float v : ch) peak = std::max(peak, std::fabs(v));
        EXPECT_LE(peak, threshold);
        EXPECT_GT(peak, threshold * 0.5f);  // it limits, it does not silence
      }
    }
  }
}

// Reference model of the gain trajectory: per 128-sample block, the target from the peaks of this
// block and the 19 before it, a fall within one block and a slow linear rise.
std::vector<float> ReferenceGains(const std::vector<float>& x, float gain, float threshold) {
  const size_t blocks = x.size() / 128;
  std::vector<float> peaks(blocks + 1, 0.0f), gains(x.size() + 256, 0.0f);
  float g = gain;
  bool changed = true;
  for (size_t b = 0; b < blocks; ++b) {
    float p = 0;
    for (size_t i = 0; i < 128; ++i) p = std::max(p, std::fabs(x[b * 128 + i]));
    peaks[b] = p;
    float held = 0;
    for (size_t j = 0; j < 20 && j <= b; ++j) held = std::max(held, peaks[b - j]);
    float t = threshold >= gain * held ? gain : std::nextafter(threshold / held, 0.0f);
    float step = t > g ? std::max(g * 0x1p-23f, (t - g) / (changed ? 128.0f : 10240.0f)) : std::max(g * 0x1p-23f, (g - t) / 128.0f);
    for (size_t i = 0; i < 128; ++i) {
      gains[(b + 1) * 128 + i] = g;  // applied to block b − 1, heard in block b + 1
      g = t > g ? std::min(t, g + step) : std::max(t, g - step);
    }
    changed = false;
  }
  return gains;
}

TEST_F(LimiterTest, FullScaleClickFollowsTheReferenceTrajectory) {
  const float gain = 2.8183f;
  Make(1, gain);
  std::vector<float> x(40 * 128 + 12000, 0.01f);
  const size_t click = 5 * 128 + 77;
  x[click] = 1.0f;
  auto y = RunLimiter(limiter, {x})[0];
  auto gains = ReferenceGains(x, gain, 1.0f);
  for (size_t n = 256; n < x.size(); ++n) ASSERT_NEAR(y[n], gains[n] * x[n - 256], 2e-7f) << n;
  // The gain is down to 1/peak before the click and stays there through the 20-block hold.
  EXPECT_LE(y[click + 256], 1.0f);
  EXPECT_NEAR(y[click + 256], 1.0f, 1e-6f);
  EXPECT_NEAR(y[click + 256 - 1] / 0.01f, 1.0f, 1e-3f);
  // The peak's block and the 19 after it keep the gain down; then it recovers towards the full
  // gain, covering 1/10240 of the remaining distance per sample, block by block.
  const size_t holdEnd = (5 + 20) * 128 + 128;
  EXPECT_NEAR(y[holdEnd - 1] / 0.01f, 1.0f, 1e-3f);
  EXPECT_GT(y[holdEnd + 200] / 0.01f, 1.01f);
  const double remaining = std::pow(1.0 - 1.0 / 10240, 10240);
  EXPECT_NEAR(y[holdEnd + 10240] / 0.01f, gain - (gain - 1.0) * remaining, 0.01);
}

TEST_F(LimiterTest, APeakDoesNotDuckTheGainAgain200BlocksLater) {
  Make(1, 2.0f);
  std::vector<float> x(260 * 128, 0.1f);
  x[3 * 128] = 1.0f;
  auto y = RunLimiter(limiter, {x})[0];
  // Once released, the gain only rises: the history entry of the peak, 200 blocks on, is not held.
  for (size_t n = 26 * 128; n + 1 < y.size(); ++n) ASSERT_GE(y[n + 1], y[n]) << "sample " << n;
  EXPECT_GT(y.back() / 0.1f, 1.9f);
}

TEST_F(LimiterTest, StereoChannelsAreLinked) {
  Make(2, 2.0f);
  std::vector<std::vector<float>> x(2, std::vector<float>(4096, 0.1f));
  x[0][1000] = 1.0f;
  auto y = RunLimiter(limiter, x);
  EXPECT_NEAR(y[1][1000 + 256], 0.1f, 1e-6f);  // right channel ducked by the left channel's peak
  EXPECT_NEAR(y[1][100 + 256], 0.2f, 1e-6f);
  EXPECT_FLOAT_EQ(limiter.currentGain(0), limiter.currentGain(1));
}

TEST_F(LimiterTest, NonFiniteInputCountsAsSilence) {
  Make(1, 1.0f);
  std::vector<float> x(8192, 0.5f);
  x[1000] = std::numeric_limits<float>::quiet_NaN();
  x[2000] = std::numeric_limits<float>::infinity();
  auto y = RunLimiter(limiter, {x})[0];
  EXPECT_EQ(y[1256], 0.0f);
  EXPECT_EQ(y[2256], 0.0f);
  EXPECT_FLOAT_EQ(y[8000], 0.5f);  // gain not stuck
  EXPECT_FLOAT_EQ(limiter.currentGain(0), 1.0f);
}

// Peaks are taken four samples at a time with a scalar tail: every position of the extreme and of
// a non-finite sample, in both parts, gives the same answer.
TEST(LimiterPeak, ExtremesAndNonFiniteSamplesAnywhere) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case { float extreme, spoiler, peak; };
  for (Case c : {Case{0.75f, nan, 0.75f}, Case{-0.9f, inf, 0.9f}, Case{0.6f, -inf, 0.6f}, Case{-0.3f, nan, 0.3f}}) {
    for (size_t at = 0; at < 7; ++at) {
      for (size_t bad = 0; bad < 7; ++bad) {
        if (bad == at) continue;
        std::vector<float> x = {0.1f, -0.2f, 0.05f, 0.2f, -0.1f, 0.0f, 0.15f};
        x[at] = c.extreme;
        x[bad] = c.spoiler;
        EXPECT_EQ(CDspLimiter::PeakOf(x.data(), 7), c.peak) << c.extreme << " at " << at << ", " << c.spoiler << " at " << bad;
      }
    }
  }
  const float silent[5] = {nan, inf, -inf, nan, -0.0f};
  EXPECT_EQ(CDspLimiter::PeakOf(silent, 5), 0.0f);
}

TEST_F(LimiterTest, ResetClearsTheDelayButKeepsTheGain) {
  Make(1, 3.0f);
  std::vector<float> x(1024, 0.5f);
  RunLimiter(limiter, {x});
  float g = limiter.currentGain(0);
  EXPECT_LT(g, 3.0f);
  limiter.Reset();
  EXPECT_EQ(limiter.currentGain(0), g);
  std::vector<float> silence(256, 0.3f);
  auto y = RunLimiter(limiter, {silence})[0];
  for (float v : y) EXPECT_EQ(v, 0.0f);
}

TEST(LimiterAllocate, FailureLeavesItUnconfiguredAndFreeable) {
  CDspLimiter limiter;
  qm::kernel::PoolFailTag(qm::ktl::kTagLimiterBuffers);
  EXPECT_EQ(limiter.Allocate(), 0);
  qm::kernel::PoolClearFaults();
  float buffer[4] = {1, 2, 3, 4};
  float* ptr = buffer;
  limiter.Process(&ptr, 4);  // not allocated: nothing happens
  EXPECT_EQ(buffer[3], 4.0f);
  EXPECT_EQ(limiter.Allocate(), 1);
  EXPECT_EQ(limiter.Allocate(), 1);
  limiter.Free();
  EXPECT_EQ(qm::kernel::PoolLiveCount(qm::ktl::kTagLimiterBuffers), 0u);
}

TEST(FastPow, TablesAndLimits) {
  struct Case { float base, exponent; double expected; double tolerance; };
  const Case cases[] = {
      {10, -0.5f, std::pow(10.0, -0.5), 1e-7}, {10, 1.0f, 10.0, 0}, {10, -1.0f, 0.1, 1e-8},
      {10, 0.0f, 1.0, 0}, {10, 2.5f, std::pow(10.0, 2.5), 1e-4}, {3, 2.0f, 0.0, 0},
      {2, 3.0f, 8.0, 0}, {2, 2.5f, 8.0, 0}, {2, 15.0f, 32768.0, 0},
      {2, 40.0f, 32768.0, 0}, {2, -3.0f, 1.0, 0},                       // clamped to the table
      {10, 1e9f, std::pow(10.0, 38.0), 1e31}, {10, -1e9f, 1e-38, 1e-44}, {10, NAN, 1.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.base << "^" << c.exponent);
    EXPECT_NEAR(FastPow(c.base, c.exponent), c.expected, c.tolerance);
  }
  // Accuracy over the volume range: within the 1/200-decade step of the table.
  for (float db = -96.0f; db <= 12.0f; db += 0.37f) {
    double exact = std::pow(10.0, db / 20.0);
    EXPECT_NEAR(FastPow(10, db / 20.0f) / exact, 1.0, 0.006) << db;
  }
}

}  // namespace
