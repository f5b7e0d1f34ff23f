/*
 * Converts between float and integer samples, with every float-to-integer path going through
 * SaturateTrunc or SaturateRound.
 */
#include "platform/dsp/convert.h"

#include <cmath>

namespace qm::dsp {

int32_t SaturateTrunc(double v, int32_t lo, int32_t hi) {
  if (std::isnan(v)) return 0;
  // The comparisons are made in double, which holds every int32 bound exactly, so the cast below
  // never sees an out-of-range value.
  if (v <= static_cast<double>(lo)) return lo;
  if (v >= static_cast<double>(hi)) return hi;
  return static_cast<int32_t>(v);  // in range: truncation toward zero is defined
}

int32_t SaturateRound(double v, int32_t lo, int32_t hi) {
  if (std::isnan(v)) return 0;
  // std::round sends halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
  return SaturateTrunc(std::round(v), lo, hi);
}

void ConvertS16ToFloat(const int16_t* src, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]) * (1.0f / 32768.0f);
}

void ConvertS24PackedToFloat(const uint8_t* src, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = src + 3 * i;
    uint32_t u = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
    // For example, bytes FF FF FF give u = 0xFFFFFF, and shifting it up and back gives -1.
    int32_t v = static_cast<int32_t>(u << 8) >> 8;  // sign-extend bit 23
    dst[i] = static_cast<float>(v) / 8388608.0f;
  }
}

void ConvertS32ToFloat(const int32_t* src, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]) * (1.0f / 2147483648.0f);
}

void ConvertFloatToS16(const float* src, int16_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // A value of 1.0f gives 32768, which saturates to 32767.
    dst[i] = static_cast<int16_t>(SaturateTrunc(static_cast<double>(src[i]) * 32768.0, INT16_MIN, INT16_MAX));
  }
}

void ConvertFloatToS24Packed(const float* src, uint8_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // A value of -1.0 gives -8388608 exactly, and +1.0 saturates to 8388607.
    int32_t v = SaturateRound(static_cast<double>(src[i]) * 8388608.0, -8388608, 8388607);
    uint32_t u = static_cast<uint32_t>(v);
    dst[3 * i] = static_cast<uint8_t>(u);
    dst[3 * i + 1] = static_cast<uint8_t>(u >> 8);
    dst[3 * i + 2] = static_cast<uint8_t>(u >> 16);
  }
}

void ConvertFloatToS32(const float* src, int32_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // A value of 1.0 gives 2147483648, which saturates to INT32_MAX.
    dst[i] = SaturateTrunc(static_cast<double>(src[i]) * 2147483648.0, INT32_MIN, INT32_MAX);
  }
}

}  // namespace qm::dsp
