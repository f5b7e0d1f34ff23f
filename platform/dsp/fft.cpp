#include "platform/dsp/fft.h"

#include <fftw3.h>

#include <cstring>
#include <mutex>

#include "platform/dsp/cpu.h"
#include "platform/dsp/simd.h"

namespace qm::dsp {
namespace {

// FFTW's planner is not thread-safe; executing a finished plan is.
std::mutex& PlannerLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

RealFft::~RealFft() { Release(); }

void RealFft::Release() {
  std::lock_guard<std::mutex> guard(PlannerLock());
  if (forward_) fftwf_destroy_plan(forward_);
  if (inverse_) fftwf_destroy_plan(inverse_);
  forward_ = inverse_ = nullptr;
}

bool RealFft::Init(int order, Planning planning) {
  Release();
  n_ = 0;
  if (order < 1 || order > 16) return false;
  size_t n = size_t{1} << order;
  if (!time_.Allocate(n) || !freq_.Allocate(n + 2)) return false;
  auto* time = time_.data();
  auto* freq = reinterpret_cast<fftwf_complex*>(freq_.data());
  {
    std::lock_guard<std::mutex> guard(PlannerLock());
    // Measured plans pay off: an engine runs thousands of transforms per second for hours.
    const unsigned flags = planning == Planning::kMeasured ? FFTW_MEASURE : FFTW_ESTIMATE;
    forward_ = fftwf_plan_dft_r2c_1d(static_cast<int>(n), time, freq, flags);
    inverse_ = fftwf_plan_dft_c2r_1d(static_cast<int>(n), freq, time, flags);
  }
  if (!forward_ || !inverse_) {
    Release();
    return false;
  }
  n_ = n;
  return true;
}

void RealFft::Forward(const float* src, float* pack) {
  float* t = time_.data();
  const float* f = freq_.data();
  std::memcpy(t, src, n_ * sizeof(float));
  fftwf_execute(forward_);
  // FFTW gives R0, 0, R1, I1, …, R(N/2), 0; the packed layout drops the two zero imaginary parts.
  pack[0] = f[0];
  std::memmove(pack + 1, f + 2, (n_ - 2) * sizeof(float));
  pack[n_ - 1] = f[n_];
}

void RealFft::Inverse(const float* pack, float* dst) {
  float* f = freq_.data();
  const float* t = time_.data();
  f[0] = pack[0];
  f[1] = 0.0f;
  std::memcpy(f + 2, pack + 1, (n_ - 2) * sizeof(float));
  f[n_] = pack[n_ - 1];
  f[n_ + 1] = 0.0f;
  fftwf_execute(inverse_);
  const float scale = 1.0f / static_cast<float>(n_);
  for (size_t i = 0; i < n_; ++i) dst[i] = t[i] * scale;
}

void RealFft::ForwardInterleaved(const float* src, float* spectrum) {
  // A real-to-complex plan leaves its input as it was.
  fftwf_execute_dft_r2c(forward_, const_cast<float*>(src), reinterpret_cast<fftwf_complex*>(spectrum));
  spectrum[1] = 0.0f;
  spectrum[n_ + 1] = 0.0f;
}

void RealFft::InverseInterleaved(float* spectrum, float* dst) {
  fftwf_execute_dft_c2r(inverse_, reinterpret_cast<fftwf_complex*>(spectrum), dst);
}

void MulPack(const float* a, const float* b, float* dst, size_t n) {
  if (n == 0) return;
  float dc = a[0] * b[0];
  float ny = a[n - 1] * b[n - 1];
  for (size_t k = 1; k + 1 < n; k += 2) {
    float ar = a[k], ai = a[k + 1], br = b[k], bi = b[k + 1];
    dst[k] = ar * br - ai * bi;
    dst[k + 1] = ar * bi + ai * br;
  }
  dst[0] = dc;
  dst[n - 1] = ny;
}

namespace {

using simd::v16;
using simd::v4;
using simd::v8;

// x × h on the complex values of vector type V (two, four or eight per vector): re = xr·hr − xi·hi,
// im = xr·hi + xi·hr, the same operations per value whatever V. Split takes x apart once for every
// h it meets: its real parts in both lanes of each value, and its imaginary parts, negated in the
// real lanes where the form multiplies rather than alternating the add (a negation is exact, so
// the products are the same). (References: eight- and sixteen-lane vectors pass through no
// function boundary outside the AVX and AVX-512 functions.)
template <typename V>
[[gnu::always_inline]] inline void Split(const V& x, V& re, V& im) {
  constexpr size_t kWidth = sizeof(V) / sizeof(float);
  if constexpr (kWidth == 16) {
    re = __builtin_shufflevector(x, x, 0, 0, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 12, 12, 14, 14);
    im = __builtin_shufflevector(x, x, 1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11, 11, 13, 13, 15, 15) *
         V{-1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f};
  } else if constexpr (kWidth == 8) {
    re = __builtin_shufflevector(x, x, 0, 0, 2, 2, 4, 4, 6, 6);
    im = __builtin_shufflevector(x, x, 1, 1, 3, 3, 5, 5, 7, 7);
  } else {
    re = __builtin_shufflevector(x, x, 0, 0, 2, 2);
    im = __builtin_shufflevector(x, x, 1, 1, 3, 3) * V{-1.0f, 1.0f, -1.0f, 1.0f};
  }
}

// acc += x × h with x split.
template <typename V>
[[gnu::always_inline]] inline void AddProduct(V& acc, const V& re, const V& im, const float* hp) {
  V h;
  std::memcpy(&h, hp, sizeof h);
  constexpr size_t kWidth = sizeof(V) / sizeof(float);
  if constexpr (kWidth == 16) {
    acc += re * h + im * __builtin_shufflevector(h, h, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  } else if constexpr (kWidth == 8) {
    const V a = re * h;
    const V b = im * __builtin_shufflevector(h, h, 1, 0, 3, 2, 5, 4, 7, 6);
    // a − b in the real lanes, a + b in the imaginary ones: one alternating add (AVX's addsub).
    acc += __builtin_shufflevector(a - b, a + b, 0, 9, 2, 11, 4, 13, 6, 15);
  } else {
    acc += re * h + im * __builtin_shufflevector(h, h, 1, 0, 3, 2);
  }
}

// acc += a × b over the complex values of vector type V.
template <typename V>
[[gnu::always_inline]] inline void MulPackAddOf(const float* __restrict a, const float* __restrict b,
                                                float* __restrict acc, size_t n) {
  constexpr size_t kWidth = sizeof(V) / sizeof(float);
  acc[0] += a[0] * b[0];
  acc[n - 1] += a[n - 1] * b[n - 1];
  size_t k = 1;
  for (; k + kWidth < n; k += kWidth) {
    V x, z, re, im;
    std::memcpy(&x, a + k, sizeof x);
    std::memcpy(&z, acc + k, sizeof z);
    Split(x, re, im);
    AddProduct(z, re, im, b + k);
    std::memcpy(acc + k, &z, sizeof z);
  }
  for (; k + 1 < n; k += 2) {
    const float ar = a[k], ai = a[k + 1], br = b[k], bi = b[k + 1];
    acc[k] += ar * br - ai * bi;
    acc[k + 1] += ar * bi + ai * br;
  }
}

// MulAddTerms over blocks of kBlock vectors of type V per output, each block's sums in registers
// while every term passes; the values after the last whole block one at a time.
template <typename V, size_t kBlock>
[[gnu::always_inline]] inline void MulAddTermsOf(const SpectrumTerm* terms, size_t count, float* __restrict left,
                                                 float* __restrict right, size_t n) {
  constexpr size_t kWidth = sizeof(V) / sizeof(float);
  constexpr size_t kStep = kBlock * kWidth;
  size_t k = 0;
  for (; k + kStep <= n; k += kStep) {
    V l[kBlock] = {}, r[kBlock] = {};
    for (size_t t = 0; t < count; ++t) {
      const float* x = terms[t].x + k;
      const float* hl = terms[t].left + k;
      const float* hr = terms[t].right + k;
      for (size_t q = 0; q < kBlock; ++q) {
        V xv, re, im;
        std::memcpy(&xv, x + q * kWidth, sizeof xv);
        Split(xv, re, im);
        AddProduct(l[q], re, im, hl + q * kWidth);
        AddProduct(r[q], re, im, hr + q * kWidth);
      }
    }
    for (size_t q = 0; q < kBlock; ++q) {
      std::memcpy(left + k + q * kWidth, &l[q], sizeof l[q]);
      std::memcpy(right + k + q * kWidth, &r[q], sizeof r[q]);
    }
  }
  for (; k + 1 < n; k += 2) {
    float lr = 0.0f, li = 0.0f, rr = 0.0f, ri = 0.0f;
    for (size_t t = 0; t < count; ++t) {
      const float xr = terms[t].x[k], xi = terms[t].x[k + 1];
      const float* hl = terms[t].left + k;
      const float* hr = terms[t].right + k;
      lr += xr * hl[0] - xi * hl[1];
      li += xr * hl[1] + xi * hl[0];
      rr += xr * hr[0] - xi * hr[1];
      ri += xr * hr[1] + xi * hr[0];
    }
    left[k] = lr;
    left[k + 1] = li;
    right[k] = rr;
    right[k + 1] = ri;
  }
}

[[gnu::target("avx")]] void MulAddTermsAvx(const SpectrumTerm* terms, size_t count, float* left, float* right,
                                           size_t n) {
  MulAddTermsOf<v8, 4>(terms, count, left, right, n);
}

[[gnu::target("avx512f")]] void MulAddTermsAvx512(const SpectrumTerm* terms, size_t count, float* left,
                                                  float* right, size_t n) {
  MulAddTermsOf<v16, 4>(terms, count, left, right, n);
}

[[gnu::target("avx")]] void MulPackAddAvx(const float* __restrict a, const float* __restrict b, float* __restrict acc,
                                          size_t n) {
  MulPackAddOf<v8>(a, b, acc, n);
}

}  // namespace

void MulPackAdd(const float* __restrict a, const float* __restrict b, float* __restrict acc, size_t n) {
  if (n == 0) return;
  if (HasAvx())
    MulPackAddAvx(a, b, acc, n);
  else
    MulPackAddOf<v4>(a, b, acc, n);
}

void MulAddTerms(const SpectrumTerm* terms, size_t count, float* left, float* right, size_t n) {
  if (HasAvx512())
    MulAddTermsAvx512(terms, count, left, right, n);
  else if (HasAvx())
    MulAddTermsAvx(terms, count, left, right, n);
  else
    MulAddTermsOf<v4, 4>(terms, count, left, right, n);
}

}  // namespace qm::dsp
