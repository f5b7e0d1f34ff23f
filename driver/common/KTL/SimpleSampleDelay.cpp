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
  // The line's first `delay` cells hold the last samples heard, oldest first; the cells after them
  // take the input's newest samples while the rest of the input moves on.
  float* line = line_.data();
  const uint32_t d = delay_;
  if (size >= d) {
    // Room: d + size <= bufSize and d <= size, so the line holds 2d.
    std::memcpy(line + d, in + size - d, d * sizeof(float));
    std::memmove(out + d, in, (size - d) * sizeof(float));
    std::memcpy(out, line, d * sizeof(float));
    std::memcpy(line, line + d, d * sizeof(float));
  } else {
    std::memcpy(line + d, in, size * sizeof(float));
    std::memcpy(out, line, size * sizeof(float));
    std::memmove(line, line + size, d * sizeof(float));
  }
  return true;
}
