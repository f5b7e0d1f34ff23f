/*
 * Implements the kit's element-wise float operations as plain loops, where n = 0 does nothing.
 * Add, AddC and MulC check HasAvx512 on each call and then run either a copy of the loop built for
 * AVX-512 or the default build, with the same operation per element. The rest covers range
 * queries, reversal, zero-stuffing, decimation with a phase carried between calls, and
 * planar–interleaved conversion.
 */
#include "platform/dsp/vector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/dsp/cpu.h"

namespace qm::dsp {
namespace {

// The loops of the busiest element-wise operations, vectorised by the compiler for the processor's
// widest vectors where it runs AVX-512 (each element's operation is the same either way).
[[gnu::always_inline]] inline void AddOf(const float* a, const float* b, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = a[i] + b[i];
}
[[gnu::always_inline]] inline void AddCOf(const float* src, float c, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = src[i] + c;
}
[[gnu::always_inline]] inline void MulCOf(const float* src, float c, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = src[i] * c;
}
// The target attribute lets the inlined loop use AVX-512 instructions inside this function only,
// so it is reached only once HasAvx512 is true.
[[gnu::target("avx512f")]] void AddAvx512(const float* a, const float* b, float* dst, size_t n) { AddOf(a, b, dst, n); }
[[gnu::target("avx512f")]] void AddCAvx512(const float* src, float c, float* dst, size_t n) {
  AddCOf(src, c, dst, n);
}
[[gnu::target("avx512f")]] void MulCAvx512(const float* src, float c, float* dst, size_t n) {
  MulCOf(src, c, dst, n);
}

}  // namespace

void Copy(const float* src, float* dst, size_t n) {
  // memmove copes with overlap; the guard also skips the call when n is 0 or both pointers are the
  // same.
  if (n && src != dst) std::memmove(dst, src, n * sizeof(float));
}

void Zero(float* dst, size_t n) {
  if (n) std::memset(dst, 0, n * sizeof(float));
}

void Set(float value, float* dst, size_t n) { std::fill(dst, dst + n, value); }

void Add(const float* a, const float* b, float* dst, size_t n) {
  if (HasAvx512())
    AddAvx512(a, b, dst, n);
  else
    AddOf(a, b, dst, n);
}

void Sub(const float* a, const float* b, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = a[i] - b[i];
}

void Mul(const float* a, const float* b, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = a[i] * b[i];
}

void MulC(const float* src, float c, float* dst, size_t n) {
  if (HasAvx512())
    MulCAvx512(src, c, dst, n);
  else
    MulCOf(src, c, dst, n);
}

void AddC(const float* src, float c, float* dst, size_t n) {
  if (HasAvx512())
    AddCAvx512(src, c, dst, n);
  else
    AddCOf(src, c, dst, n);
}

void AddProductC(const float* src, float c, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] += src[i] * c;
}

void MinMax(const float* src, size_t n, float* min, float* max) {
  // Starting at 0 makes n = 0 or all-NaN input report both values as 0; the first non-NaN sample
  // then seeds both. For {NaN, 3, −5} this gives −5 and 3, and PeakAbs gives 5.
  float lo = 0.0f, hi = 0.0f;
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    float v = src[i];
    if (std::isnan(v)) continue;
    if (!any) {
      lo = hi = v;
      any = true;
    } else {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  if (min) *min = lo;
  if (max) *max = hi;
}

float PeakAbs(const float* src, size_t n) {
  float lo, hi;
  MinMax(src, n, &lo, &hi);
  return std::max(std::fabs(lo), std::fabs(hi));
}

void Flip(const float* src, float* dst, size_t n) {
  // In place needs swaps, because the copying loop would overwrite the upper half before reading
  // it.
  if (src == dst) {
    std::reverse(dst, dst + n);
  } else {
    for (size_t i = 0; i < n; ++i) dst[i] = src[n - 1 - i];
  }
}

size_t SampleUp(const float* src, size_t n, float* dst, int factor, int* phase) {
  if (factor < 1 || !phase || *phase < 0 || *phase >= factor) return 0;
  size_t f = static_cast<size_t>(factor);
  // The whole output is cleared before the samples are placed; with factor 3 and phase 1, {a, b}
  // gives {0, a, 0, 0, b, 0}.
  Zero(dst, n * f);
  for (size_t i = 0; i < n; ++i) dst[i * f + static_cast<size_t>(*phase)] = src[i];
  return n * f;
}

size_t SampleDown(const float* src, size_t n, float* dst, int factor, int* phase) {
  if (factor < 1 || !phase || *phase < 0 || *phase >= factor) return 0;
  size_t f = static_cast<size_t>(factor);
  size_t i = static_cast<size_t>(*phase);
  size_t written = 0;
  for (; i < n; i += f) dst[written++] = src[i];
  *phase = static_cast<int>(i - n);
  return written;
}

void Interleave(const float* const* src, size_t channels, size_t frames, float* dst) {
  for (size_t c = 0; c < channels; ++c) {
    const float* s = src[c];
    // Channel c of frame i goes to i × channels + c, so two channels give L0 R0 L1 R1.
    for (size_t i = 0; i < frames; ++i) dst[i * channels + c] = s[i];
  }
}

void Deinterleave(const float* src, size_t channels, size_t frames, float* const* dst) {
  for (size_t c = 0; c < channels; ++c) {
    float* d = dst[c];
    for (size_t i = 0; i < frames; ++i) d[i] = src[i * channels + c];
  }
}

}  // namespace qm::dsp
