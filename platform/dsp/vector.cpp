#include "platform/dsp/vector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qm::dsp {

void Copy(const float* src, float* dst, size_t n) {
  if (n && src != dst) std::memmove(dst, src, n * sizeof(float));
}

void Zero(float* dst, size_t n) {
  if (n) std::memset(dst, 0, n * sizeof(float));
}

void Set(float value, float* dst, size_t n) { std::fill(dst, dst + n, value); }

void Add(const float* a, const float* b, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = a[i] + b[i];
}

void Sub(const float* a, const float* b, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = a[i] - b[i];
}

void Mul(const float* a, const float* b, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = a[i] * b[i];
}

void MulC(const float* src, float c, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = src[i] * c;
}

void AddC(const float* src, float c, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = src[i] + c;
}

void AddProductC(const float* src, float c, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] += src[i] * c;
}

void MinMax(const float* src, size_t n, float* min, float* max) {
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
  if (src == dst) {
    std::reverse(dst, dst + n);
  } else {
    for (size_t i = 0; i < n; ++i) dst[i] = src[n - 1 - i];
  }
}

size_t SampleUp(const float* src, size_t n, float* dst, int factor, int* phase) {
  if (factor < 1 || !phase || *phase < 0 || *phase >= factor) return 0;
  size_t f = static_cast<size_t>(factor);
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
