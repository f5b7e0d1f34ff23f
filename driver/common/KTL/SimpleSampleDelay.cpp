#include "driver/common/KTL/SimpleSampleDelay.h"

#include <cstring>

bool CSimpleSampleDelay::Init(uint32_t bufSize, uint32_t delay) {
  size_ = 0;
  if (delay >= bufSize || !line_.Allocate(bufSize)) return false;
  size_ = bufSize;
  delay_ = delay;
  return true;
}

void CSimpleSampleDelay::Reset() {
  if (!line_.empty()) std::memset(line_.data(), 0, line_.size() * sizeof(float));
}

bool CSimpleSampleDelay::Process(const float* in, float* out, uint32_t size) {
  if (size == 0) return true;
  if (size_ == 0 || size + delay_ > size_) {
    if (out != in) std::memmove(out, in, size * sizeof(float));
    return false;
  }
  float* line = line_.data();
  // The line keeps the newest samples at its end; shift, append, then read `delay` back.
  std::memmove(line, line + size, (size_ - size) * sizeof(float));
  std::memcpy(line + size_ - size, in, size * sizeof(float));
  std::memcpy(out, line + size_ - size - delay_, size * sizeof(float));
  return true;
}
