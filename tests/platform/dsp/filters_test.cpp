/*
 * Checks the Fir, FirMr and Iir filters against double-precision references computed here, with
 * each input split over two Process calls so the state carried between calls is tested, plus
 * Reset, refused set-ups and the reuse of storage by SetTaps and SetFactors.
 */
#include "platform/dsp/filters.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace qm::dsp {
namespace {

std::vector<float> Noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Causal convolution cut to the input's length; the k <= n bound treats samples before the start
// as zero, as a filter with cleared state does.
std::vector<double> Convolve(const std::vector<float>& x, const std::vector<float>& h) {
  std::vector<double> y(x.size());
  for (size_t n = 0; n < x.size(); ++n)
    for (size_t k = 0; k < h.size() && k <= n; ++k) y[n] += double{h[k]} * double{x[n - k]};
  return y;
}

TEST(DspFir, MatchesDirectConvolutionAcrossCallBoundaries) {
  auto h = Noise(37, 1), x = Noise(500, 2);
  Fir fir;
  ASSERT_TRUE(fir.Init(h.data(), h.size()));
  std::vector<float> y(x.size());
  fir.Process(x.data(), y.data(), 123);
  // The split at 123 makes the 37-tap history span the call boundary.
  fir.Process(x.data() + 123, y.data() + 123, x.size() - 123);
  auto ref = Convolve(x, h);
  for (size_t n = 0; n < x.size(); ++n) ASSERT_NEAR(y[n], ref[n], 1e-5) << n;
  // After Reset the first outputs must match a fresh start, so no history from the earlier calls
  // remains.
  fir.Reset();
  std::vector<float> again(5);
  fir.Process(x.data(), again.data(), 5);
  for (size_t n = 0; n < 5; ++n) EXPECT_NEAR(again[n], ref[n], 1e-6);
  EXPECT_FALSE(fir.Init(h.data(), 0));
}

TEST(DspFirMr, UpAndDownSamplingFollowTheirPhases) {
  auto h = Noise(11, 3), x = Noise(64, 4);
  struct Case { int up, upPhase, down, downPhase; };
  for (Case c : {Case{2, 0, 1, 0}, Case{1, 0, 2, 1}, Case{4, 1, 1, 0}, Case{3, 2, 2, 1}}) {
    SCOPED_TRACE(testing::Message() << c.up << "/" << c.upPhase << " " << c.down << "/" << c.downPhase);
    FirMr f;
    ASSERT_TRUE(f.Init(h.data(), h.size(), c.up, c.upPhase, c.down, c.downPhase));
    std::vector<float> y(f.MaxOutput(x.size()) + 4);
    size_t m = f.Process(x.data(), 20, y.data());
    m += f.Process(x.data() + 20, x.size() - 20, y.data() + m);
    // Reference: explicit up-sampling, full convolution, explicit down-sampling.
    std::vector<float> up(x.size() * c.up, 0.0f);
    // Each input goes to i * up + upPhase with zeros between; for up 4 and phase 1, x[1] lands at
    // index 5.
    for (size_t i = 0; i < x.size(); ++i) up[i * c.up + c.upPhase] = x[i];
    auto full = Convolve(up, h);
    std::vector<double> ref;
    // Keeps every down-th sample from downPhase on; for up 3 and down 2 from phase 1 that is
    // indices 1, 3, … 191 of the 192, so 96 outputs.
    for (size_t i = c.downPhase; i < full.size(); i += c.down) ref.push_back(full[i]);
    ASSERT_EQ(m, ref.size());
    for (size_t i = 0; i < m; ++i) ASSERT_NEAR(y[i], ref[i], 1e-5) << i;
  }
  FirMr bad;
  // A phase equal to its factor, and a factor of 0, are refused.
  EXPECT_FALSE(bad.Init(h.data(), h.size(), 2, 2, 1, 0));
  EXPECT_FALSE(bad.Init(h.data(), h.size(), 0, 0, 1, 0));
}

TEST(DspIir, ThirdOrderMatchesTheDifferenceEquation) {
  const float b[] = {0.06385592f, 0.19156778f, 0.19156778f, 0.06385592f};
  const float a[] = {1.0f, -0.96577972f, 0.58264416f, -0.10601705f};
  auto x = Noise(400, 5);
  Iir iir;
  ASSERT_TRUE(iir.Init(b, a, 3));
  std::vector<float> y(x.size());
  iir.Process(x.data(), y.data(), 150);
  iir.Process(x.data() + 150, y.data() + 150, 250);
  std::vector<double> ref(x.size());
  for (size_t n = 0; n < x.size(); ++n) {
    double acc = 0;
    // ref holds the earlier outputs, so the a terms feed back; the reference does not divide by
    // a[0], which is 1 here.
    for (size_t k = 0; k <= 3 && k <= n; ++k) acc += double{b[k]} * x[n - k];
    for (size_t k = 1; k <= 3 && k <= n; ++k) acc -= double{a[k]} * ref[n - k];
    ref[n] = acc;
  }
  for (size_t n = 0; n < x.size(); ++n) ASSERT_NEAR(y[n], ref[n], 1e-5) << n;
  const float zero[] = {0, 1, 0, 0};
  // A leading a coefficient of 0 and an order of 9 are both refused.
  EXPECT_FALSE(iir.Init(b, zero, 3));
  EXPECT_FALSE(iir.Init(b, a, 9));
}

}  // namespace
}  // namespace qm::dsp

namespace qm::dsp {
namespace {

TEST(DspFir, NewTapsAndFactorsReuseTheStorage) {
  const float a[4] = {1, 2, 3, 4}, b[2] = {0.5f, -1};
  Fir fir;
  ASSERT_TRUE(fir.Init(a, 4));
  EXPECT_FALSE(fir.SetTaps(a, 5));  // larger than the first set-up
  ASSERT_TRUE(fir.SetTaps(b, 2));
  const float x[3] = {1, 0, 2};
  float y[3];
  // With taps {0.5, -1}: y[1] = 0.5·0 + (-1)·1 = -1 and y[2] = 0.5·2 + (-1)·0 = 1.
  fir.Process(x, y, 3);
  EXPECT_EQ(y[0], 0.5f);
  EXPECT_EQ(y[1], -1.0f);
  EXPECT_EQ(y[2], 1.0f);

  FirMr mr;
  ASSERT_TRUE(mr.Init(a, 4, 2, 0, 1, 0));
  ASSERT_TRUE(mr.SetFactors(1, 0, 2, 1));
  EXPECT_FALSE(mr.SetFactors(1, 0, 2, 2));
  float out[4];
  const float ramp[4] = {1, 1, 1, 1};
  // Four samples, down by 2 from phase 1, keep outputs 1 and 3 of the convolution with the first
  // four taps.
  EXPECT_EQ(mr.Process(ramp, 4, out), 2u);
  EXPECT_EQ(out[0], 1 + 2.0f);          // y[1] = a0 x1 + a1 x0
  EXPECT_EQ(out[1], 4 + 3 + 2 + 1.0f);  // y[3]
}

}  // namespace
}  // namespace qm::dsp
