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

}  // namespace qm::dsp
