#include "platform/dsp/fft.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The interleaved transforms hold the packed spectrum's values without repacking, and the inverse
// gives N times the signal.
TEST(DspFft, InterleavedTransformsHoldThePackedValues) {
  RealFft fft;
  ASSERT_TRUE(fft.Init(10));
  const size_t n = fft.size();
  auto x = Noise(n, 5);
  FloatBuffer src(n), spectrum(n + 2), time(n);
  std::copy(x.begin(), x.end(), src.data());
  std::vector<float> pack(n);
  fft.Forward(x.data(), pack.data());
  fft.ForwardInterleaved(src.data(), spectrum.data());
  EXPECT_EQ(spectrum[0], pack[0]);
  EXPECT_EQ(spectrum[1], 0.0f);
  for (size_t i = 1; i + 1 < n; ++i) EXPECT_EQ(spectrum[i + 1], pack[i]) << i;
  EXPECT_EQ(spectrum[n], pack[n - 1]);
  EXPECT_EQ(spectrum[n + 1], 0.0f);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(src[i], x[i]) << "the input is left as it was";
  fft.InverseInterleaved(spectrum.data(), time.data());
  for (size_t i = 0; i < n; ++i) EXPECT_NEAR(time[i] / static_cast<float>(n), x[i], 1e-6) << i;
}

// Both outputs of every term summed in registers have the bits of one MulPackAdd per term and
// output into cleared accumulators, at lengths with and without a rest after the whole blocks.
TEST(DspFft, TermsSumWithTheBitsOfOneMultiplyAccumulatePerTerm) {
  for (size_t values : {size_t{9}, size_t{16}, size_t{513}}) {
    const size_t n = 2 * values;
    const size_t count = 7;
    std::vector<std::vector<float>> x, l, r;
    std::vector<SpectrumTerm> terms;
    for (size_t t = 0; t < count; ++t) {
      x.push_back(Noise(n, static_cast<unsigned>(10 + t)));
      l.push_back(Noise(n, static_cast<unsigned>(30 + t)));
      r.push_back(Noise(n, static_cast<unsigned>(50 + t)));
    }
    for (size_t t = 0; t < count; ++t) terms.push_back({x[t].data(), l[t].data(), r[t].data()});
    std::vector<float> left(n, 9.0f), right(n, 9.0f);
    MulAddTerms(terms.data(), terms.size(), left.data(), right.data(), n);
    // The reference: values 1 … values − 1 sit one float earlier in the packed layout, with the
    // zero imaginary parts of values 0 and N/2 dropped; here every value is a general one, so
    // the packed form is used on the pairs alone (an outer pair of zeros around them).
    for (size_t k = 0; k < n; k += 2) {
      float packL[4] = {}, packR[4] = {};
      for (size_t t = 0; t < count; ++t) {
        const float a[4] = {0.0f, x[t][k], x[t][k + 1], 0.0f};
        const float bl[4] = {0.0f, l[t][k], l[t][k + 1], 0.0f};
        const float br[4] = {0.0f, r[t][k], r[t][k + 1], 0.0f};
        MulPackAdd(a, bl, packL, 4);
        MulPackAdd(a, br, packR, 4);
      }
      ASSERT_EQ(left[k], packL[1]) << values << " " << k;
      ASSERT_EQ(left[k + 1], packL[2]) << values << " " << k;
      ASSERT_EQ(right[k], packR[1]) << values << " " << k;
      ASSERT_EQ(right[k + 1], packR[2]) << values << " " << k;
    }
  }
}

}  // namespace
}  // namespace qm::dsp
