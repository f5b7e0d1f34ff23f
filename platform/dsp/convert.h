// Conversions between float samples and 16-bit, packed 24-bit and 32-bit integer samples, with the
// scaling, rounding and saturation of the driver's stream engine. Integers are little-endian in
// memory; packed 24-bit samples are three bytes each. Out-of-range floats saturate; NaN becomes 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm::dsp {

// dst = src × 2^-15.
void ConvertS16ToFloat(const int16_t* src, float* dst, size_t n);
// dst = src × 2^-23 (three bytes per sample, low byte first, sign in bit 23).
void ConvertS24PackedToFloat(const uint8_t* src, float* dst, size_t n);
// dst = src × 2^-31.
void ConvertS32ToFloat(const int32_t* src, float* dst, size_t n);

// dst = src × 2^15, rounded toward zero, saturated to −32768 … 32767.
void ConvertFloatToS16(const float* src, int16_t* dst, size_t n);
// dst = src × 2^23, rounded to nearest with halves away from zero, saturated to 24 bits.
void ConvertFloatToS24Packed(const float* src, uint8_t* dst, size_t n);
// dst = src × 2^31, rounded toward zero, saturated to the 32-bit range.
void ConvertFloatToS32(const float* src, int32_t* dst, size_t n);

// One value: v × scale rounded toward zero (or to nearest, halves away) and clamped to [lo, hi];
// NaN gives 0. Defined for every input.
int32_t SaturateTrunc(double v, int32_t lo, int32_t hi);
int32_t SaturateRound(double v, int32_t lo, int32_t hi);

}  // namespace qm::dsp
