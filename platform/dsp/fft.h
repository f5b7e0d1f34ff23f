// Real FFT of the signal-processing kit, backed by FFTW (single precision). Spectra use the packed
// layout: R0, R1, I1, R2, I2, …, R(N/2−1), I(N/2−1), R(N/2) — N floats for N real samples.
#pragma once

#include <cstddef>

#include "platform/dsp/memory.h"

struct fftwf_plan_s;

namespace qm::dsp {

class RealFft {
 public:
  RealFft() = default;
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  // How the transforms are planned: measured (the fastest, found by timing; for engines that run for
  // hours) or estimated (at once; for a few transforms of a one-off analysis).
  enum class Planning { kMeasured, kEstimated };
  // Plans the transforms of 2^order points (order 1 … 16); false when out of memory or out of range.
  // All planning happens here, never in Forward or Inverse.
  bool Init(int order, Planning planning = Planning::kMeasured);
  bool ready() const { return forward_ != nullptr; }
  size_t size() const { return n_; }

  // Forward transform of N real samples into the packed spectrum (unscaled). src and pack may alias.
  void Forward(const float* src, float* pack);
  // Inverse transform of a packed spectrum into N real samples, scaled by 1/N. pack and dst may alias.
  void Inverse(const float* pack, float* dst);

  // The same transforms on interleaved spectra, for engines that keep their spectra in that layout:
  // no copy or repacking on either side. An interleaved spectrum is N/2 + 1 complex values (real,
  // imaginary), N + 2 floats; the imaginary parts of values 0 and N/2 are zero. Both arrays are kit
  // buffers (64-byte aligned, as the plans were made on) and distinct.
  // Forward transform of N real samples (left untouched), unscaled; the same values as Forward.
  void ForwardInterleaved(const float* src, float* spectrum);
  // Inverse transform, unscaled (N times the signal: the caller scales the samples it keeps); the
  // spectrum is overwritten.
  void InverseInterleaved(float* spectrum, float* dst);

 private:
  void Release();

  size_t n_ = 0;
  FloatBuffer time_;
  FloatBuffer freq_;  // N/2 + 1 complex values, as FFTW orders them
  fftwf_plan_s* forward_ = nullptr;
  fftwf_plan_s* inverse_ = nullptr;
};

// dst = a × b, complex products of two packed spectra of n floats (n even).
void MulPack(const float* a, const float* b, float* dst, size_t n);
// acc += a × b, the multiply-accumulate of partitioned convolution.
void MulPackAdd(const float* a, const float* b, float* acc, size_t n);

// One term of a partitioned convolution with two outputs: an input spectrum and the two filter
// spectra it is heard through.
struct SpectrumTerm {
  const float* x;
  const float* left;
  const float* right;
};
// left = Σ x × left, right = Σ x × right over the terms on interleaved spectra of n floats (n
// even). Each value is summed from zero in the terms' order, so it has the bits of a MulPackAdd
// per term into cleared accumulators; the sums stay in registers over all terms.
void MulAddTerms(const SpectrumTerm* terms, size_t count, float* left, float* right, size_t n);

}  // namespace qm::dsp
