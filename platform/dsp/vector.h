// Vector operations of the signal-processing kit on 32-bit float samples. Lengths are sample counts;
// source and destination may be the same buffer unless a function says otherwise.
#pragma once

#include <cstddef>

namespace qm::dsp {

void Copy(const float* src, float* dst, size_t n);  // overlapping buffers allowed
void Zero(float* dst, size_t n);
void Set(float value, float* dst, size_t n);
// dst = a + b, dst = a - b, dst = a × b (element-wise).
void Add(const float* a, const float* b, float* dst, size_t n);
void Sub(const float* a, const float* b, float* dst, size_t n);
void Mul(const float* a, const float* b, float* dst, size_t n);
// dst = src × c, dst = src + c.
void MulC(const float* src, float c, float* dst, size_t n);
void AddC(const float* src, float c, float* dst, size_t n);
// dst += src × c.
void AddProductC(const float* src, float c, float* dst, size_t n);
// Smallest and largest sample; both 0 for n = 0. NaN samples are skipped.
void MinMax(const float* src, size_t n, float* min, float* max);
// max(|min|, |max|) of the samples.
float PeakAbs(const float* src, size_t n);
// dst[i] = src[n - 1 - i]; in place allowed.
void Flip(const float* src, float* dst, size_t n);

// Inserts factor − 1 zeros around every sample: dst[i × factor + phase] = src[i]. dst holds
// n × factor samples. *phase (0 ≤ phase < factor) is kept for the next call. Returns the samples
// written, 0 for a bad factor or phase.
size_t SampleUp(const float* src, size_t n, float* dst, int factor, int* phase);
// Keeps every factor-th sample starting at *phase; *phase is updated so that consecutive calls
// continue the pattern. Returns the samples written (at most (n + factor − 1) / factor).
size_t SampleDown(const float* src, size_t n, float* dst, int factor, int* phase);

// Interleaves `channels` planar buffers of `frames` samples into dst (frames × channels).
void Interleave(const float* const* src, size_t channels, size_t frames, float* dst);
// Splits interleaved src (frames × channels) into planar buffers.
void Deinterleave(const float* src, size_t channels, size_t frames, float* const* dst);

}  // namespace qm::dsp
