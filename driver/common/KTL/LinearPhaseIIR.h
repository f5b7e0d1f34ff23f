// Zero-phase IIR low-pass in blocks: a forward pass, then a backward pass over the block and 64
// samples of look-back, so the magnitude is |H|² with a linear phase of 64 samples' delay.
#pragma once

#include <cstdint>

#include "platform/dsp/memory.h"

class CLinearPhaseIIR {
 public:
  static constexpr uint32_t kHistory = 64;
  static constexpr uint32_t kMaxLen = 1024;  // EachChannelSampleCntMax
  static constexpr uint32_t kMaxGroup = 8;   // filters run in lockstep by ProcessGroup

  // Third-order coefficients b0-b3, a0-a3 (a0 ≠ 0) for both passes; false when out of memory.
  bool Init(const float* b, const float* a);
  // Filters len samples (out may alias in); the output follows the input by 64 samples. A block
  // longer than 1024 passes through unchanged and returns false.
  bool Process(float* out, const float* in, uint32_t len);
  void Reset();
  // Runs up to eight filters with the same coefficients in lockstep (one vector lane each), with
  // the same results as Process on each, at about the cost of one. False (data passed through)
  // when a filter is not ready, the coefficients differ or len > 1024.
  static bool ProcessGroup(CLinearPhaseIIR* const* filters, float* const* out, const float* const* in, uint32_t count,
                           uint32_t len);

 private:
  float b_[4] = {};
  float a_[4] = {};
  float x_[3] = {};  // forward pass: the last three inputs, newest first
  float y_[3] = {};  // and the last three outputs
  qm::dsp::FloatBuffer forwardOut_;  // 64 kept forward samples + the block
  bool ready_ = false;
};
