// A plain sample delay line.
#pragma once

#include <cstdint>

#include "platform/dsp/memory.h"

class CSimpleSampleDelay {
 public:
  // A line that holds bufSize samples and delays by `delay` (delay + block ≤ bufSize); false when
  // the sizes do not fit or memory is short.
  bool Init(uint32_t bufSize, uint32_t delay);
  // Appends the input to the line; out (may alias in) gets the input `delay` samples earlier. A
  // block larger than the line passes through unchanged and returns false.
  bool Process(const float* in, float* out, uint32_t size);
  void Reset();
  uint32_t delay() const { return delay_; }

 private:
  qm::dsp::FloatBuffer line_;
  uint32_t size_ = 0;
  uint32_t delay_ = 0;
};
