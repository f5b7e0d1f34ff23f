#include "platform/dsp/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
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

// Reference DFT bin k in double precision.
std::complex<double> Dft(const std::vector<float>& x, size_t k) {
  std::complex<double> acc;
  const double w = -2.0 * M_PI * static_cast<double>(k) / static_cast<double>(x.size());
  for (size_t n = 0; n < x.size(); ++n) acc += static_cast<double>(x[n]) * std::polar(1.0, w * static_cast<double>(n));
  return acc;
}

TEST(DspFft, ForwardMatchesTheDftInPackedLayout) {
  // Measured and estimated plans differ in speed only.
  for (auto planning : {RealFft::Planning::kMeasured, RealFft::Planning::kEstimated}) {
    RealFft fft;
    ASSERT_TRUE(fft.Init(10, planning));
    const size_t n = fft.size();
    ASSERT_EQ(n, 1024u);
    auto x = Noise(n, 1);
    std::vector<float> pack(n);
    fft.Forward(x.data(), pack.data());
    for (size_t k : {size_t{0}, size_t{1}, size_t{17}, size_t{511}, size_t{512}}) {
      auto ref = Dft(x, k);
      float re = k == 0 ? pack[0] : k == n / 2 ? pack[n - 1] : pack[2 * k - 1];
      float im = (k == 0 || k == n / 2) ? 0.0f : pack[2 * k];
      EXPECT_NEAR(re, ref.real(), 1e-3) << k;
      EXPECT_NEAR(im, ref.imag(), 1e-3) << k;
    }
  }
}

TEST(DspFft, InverseIsScaledByOneOverN) {
  RealFft fft;
  ASSERT_TRUE(fft.Init(10));
  auto x = Noise(1024, 2);
  std::vector<float> buffer(1024);
  fft.Forward(x.data(), buffer.data());
  fft.Inverse(buffer.data(), buffer.data());  // in place
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(buffer[i], x[i], 1e-6) << i;
}

TEST(DspFft, RejectsOrdersOutOfRange) {
  RealFft fft;
  EXPECT_FALSE(fft.Init(0));
  EXPECT_FALSE(fft.Init(17));
  EXPECT_FALSE(fft.ready());
}

TEST(DspFft, PackedMultiplyIsCircularConvolution) {
  RealFft fft;
  ASSERT_TRUE(fft.Init(4));
  auto a = Noise(16, 3), b = Noise(16, 4);
  std::vector<float> fa(16), fb(16), prod(16), acc(16, 0.0f), y(16);
  fft.Forward(a.data(), fa.data());
  fft.Forward(b.data(), fb.data());
  MulPack(fa.data(), fb.data(), prod.data(), 16);
  MulPackAdd(fa.data(), fb.data(), acc.data(), 16);
  MulPackAdd(fa.data(), fb.data(), acc.data(), 16);
  fft.Inverse(prod.data(), y.data());
  for (size_t n = 0; n < 16; ++n) {
    double ref = 0;
    for (size_t k = 0; k < 16; ++k) ref += double{a[k]} * double{b[(n + 16 - k) % 16]};
    EXPECT_NEAR(y[n], ref, 1e-5) << n;
    EXPECT_FLOAT_EQ(acc[n], 2 * prod[n]);
  }
}

}  // namespace
}  // namespace qm::dsp
