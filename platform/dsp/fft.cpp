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

using simd::v4;
using simd::v8;

// acc += a × b over the complex values of vector type V (two or four per vector); the same
// operations per value whatever V.
template <typename V>
[[gnu::always_inline]] inline void MulPackAddOf(const float* __restrict a, const float* __restrict b,
                                                float* __restrict acc, size_t n) {
  constexpr size_t kWidth = sizeof(V) / sizeof(float);
  acc[0] += a[0] * b[0];
  acc[n - 1] += a[n - 1] * b[n - 1];
  // Pairs of floats are complex values: re = ar·br − ai·bi, im = ar·bi + ai·br.
  V sign;
  if constexpr (kWidth == 8)
    sign = v8{-1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f};
  else
    sign = v4{-1.0f, 1.0f, -1.0f, 1.0f};
  size_t k = 1;
  for (; k + kWidth < n; k += kWidth) {
    V x, y, z;
    std::memcpy(&x, a + k, sizeof x);
    std::memcpy(&y, b + k, sizeof y);
    std::memcpy(&z, acc + k, sizeof z);
    V re, im, swapped;
    if constexpr (kWidth == 8) {
      re = __builtin_shufflevector(x, x, 0, 0, 2, 2, 4, 4, 6, 6);
      im = __builtin_shufflevector(x, x, 1, 1, 3, 3, 5, 5, 7, 7);
      swapped = __builtin_shufflevector(y, y, 1, 0, 3, 2, 5, 4, 7, 6);
    } else {
      re = __builtin_shufflevector(x, x, 0, 0, 2, 2);
      im = __builtin_shufflevector(x, x, 1, 1, 3, 3);
      swapped = __builtin_shufflevector(y, y, 1, 0, 3, 2);
    }
    z += re * y + im * swapped * sign;
    std::memcpy(acc + k, &z, sizeof z);
  }
  for (; k + 1 < n; k += 2) {
    const float ar = a[k], ai = a[k + 1], br = b[k], bi = b[k + 1];
    acc[k] += ar * br - ai * bi;
    acc[k + 1] += ar * bi + ai * br;
  }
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

}  // namespace qm::dsp
