// Integer-factor sample-rate converter of the surround engine. Factor 2: the linear-phase IIR
// low-pass (corner at a quarter of the higher rate) around the rate change. Factor 1: no rate
// change and no filter; the signal is only delayed by the filter's 64 samples, so the engine's
// timing is the same at every rate.
#pragma once

#include <cstdint>

#include "driver/common/KTL/LinearPhaseIIR.h"
#include "driver/common/KTL/SimpleSampleDelay.h"

class CSrc {
 public:
  static constexpr uint32_t kMaxOut = 4 * CLinearPhaseIIR::kMaxLen;  // EachChannelSampleCntMax × 4

  // Factor 1 or 2; false for any other factor or out of memory.
  bool Init(uint32_t factor);
  // Low-pass, then every factor-th sample (phase 0): len / factor outputs; factor 1: the input 64
  // samples later. Input it cannot take (len not a multiple of the factor, or more than 1024
  // samples) is copied through and false returned.
  bool Downsample(float* out, const float* in, uint32_t len);
  // factor − 1 zeros after every sample, low-pass, times the factor: len × factor outputs; factor 1:
  // the input 64 samples later. More than 1024 outputs: copied through, false.
  bool Upsample(float* out, const float* in, uint32_t len);
  void Reset();
  uint32_t factor() const { return factor_; }
  // Downsample / Upsample of up to eight converters with the same factor in lockstep (each its own
  // input and output); the results equal the single calls. False (copied through) as those.
  static bool DownsampleGroup(CSrc* const* srcs, float* const* out, const float* const* in, uint32_t count, uint32_t len);
  static bool UpsampleGroup(CSrc* const* srcs, float* const* out, const float* const* in, uint32_t count, uint32_t len);

 private:
  uint32_t factor_ = 0;
  CLinearPhaseIIR down_;
  CLinearPhaseIIR up_;
  CSimpleSampleDelay downDelay_;  // factor 1
  CSimpleSampleDelay upDelay_;
  qm::dsp::FloatBuffer work_;  // 16384 bytes
};
