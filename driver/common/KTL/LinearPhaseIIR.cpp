#include "driver/common/KTL/LinearPhaseIIR.h"

#include <cstring>

#include "platform/dsp/vector.h"

bool CLinearPhaseIIR::Init(const float* b, const float* a) {
  ready_ = forward_.Init(b, a, 3) && backward_.Init(b, a, 3) && forwardOut_.Allocate(kMaxLen + kHistory) &&
           reversed_.Allocate(kMaxLen + kHistory);
  return ready_;
}

void CLinearPhaseIIR::Reset() {
  forward_.Reset();
  backward_.Reset();
  qm::dsp::Zero(forwardOut_.data(), forwardOut_.size());
}

bool CLinearPhaseIIR::Process(float* out, const float* in, uint32_t len) {
  if (!ready_ || len > kMaxLen) {
    if (out != in) std::memmove(out, in, len * sizeof(float));
    return false;
  }
  float* f = forwardOut_.data();
  float* r = reversed_.data();
  const uint32_t total = len + kHistory;
  forward_.Process(in, f + kHistory, len);
  // Backward pass from the newest sample with a fresh state; the newest 64 samples only warm it up.
  qm::dsp::Flip(f, r, total);
  backward_.Reset();
  backward_.Process(r, r, total);
  for (uint32_t j = 0; j < len; ++j) out[j] = r[total - 1 - j];
  qm::dsp::Copy(f + len, f, kHistory);
  return true;
}
