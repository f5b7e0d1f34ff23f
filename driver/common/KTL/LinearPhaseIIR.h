// Zero-phase IIR low-pass in blocks: a forward pass, then a backward pass over the block and 64
// samples of look-back, so the magnitude is |H|² with a linear phase of 64 samples' delay.
#pragma once

#include <cstdint>

#include "platform/dsp/filters.h"
#include "platform/dsp/memory.h"

class CLinearPhaseIIR {
 public:
  static constexpr uint32_t kHistory = 64;
  static constexpr uint32_t kMaxLen = 1024;  // EachChannelSampleCntMax

  // Third-order coefficients b0-b3, a0-a3 for both passes; false when out of memory.
  bool Init(const float* b, const float* a);
  // Filters len samples (out may alias in); the output follows the input by 64 samples. A block
  // longer than 1024 passes through unchanged and returns false.
  bool Process(float* out, const float* in, uint32_t len);
  void Reset();

 private:
  qm::dsp::Iir forward_;
  qm::dsp::Iir backward_;
  qm::dsp::FloatBuffer forwardOut_;  // 64 kept forward samples + the block
  qm::dsp::FloatBuffer reversed_;
  bool ready_ = false;
};
