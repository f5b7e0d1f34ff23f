// Integer-factor sample-rate converter with the linear-phase IIR low-pass.
#pragma once

#include <cstdint>

#include "driver/common/KTL/LinearPhaseIIR.h"

class CSrc {
 public:
  static constexpr uint32_t kMaxOut = 4 * CLinearPhaseIIR::kMaxLen;  // EachChannelSampleCntMax × 4

  // Factor 1 or 2 (the low-passes exist for those only); false for any other factor or out of memory.
  bool Init(uint32_t factor);
  // Low-pass, then every factor-th sample (phase 0): len / factor outputs. Input it cannot take
  // (len not a multiple of the factor, or more than 4096 outputs) is copied through and false returned.
  bool Downsample(float* out, const float* in, uint32_t len);
  // factor − 1 zeros after every sample, low-pass, times the factor: len × factor outputs; more than
  // 4096 outputs: copied through, false.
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
  qm::dsp::FloatBuffer work_;  // 16384 bytes
};
