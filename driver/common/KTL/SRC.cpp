#include "driver/common/KTL/SRC.h"

#include <cstring>

#include "platform/dsp/vector.h"

namespace {

// Third-order low-passes per factor: a quarter of the stream rate for factor 1, a sixth for 2.
const float kB1[4] = {1.0f / 6, 0.5f, 0.5f, 1.0f / 6};
const float kA1[4] = {1.0f, 0.0f, 1.0f / 3, 0.0f};
const float kB2[4] = {0.06385592f, 0.19156778f, 0.19156778f, 0.06385592f};
const float kA2[4] = {1.0f, -0.96577972f, 0.58264416f, -0.10601705f};

}  // namespace

bool CSrc::Init(uint32_t factor) {
  factor_ = 0;
  if (factor != 1 && factor != 2) return false;
  const float* b = factor == 1 ? kB1 : kB2;
  const float* a = factor == 1 ? kA1 : kA2;
  if (!down_.Init(b, a) || !up_.Init(b, a) || !work_.Allocate(kMaxOut)) return false;
  factor_ = factor;
  return true;
}

void CSrc::Reset() {
  down_.Reset();
  up_.Reset();
}

bool CSrc::Downsample(float* out, const float* in, uint32_t len) {
  if (factor_ == 0 || len % factor_ != 0 || len > CLinearPhaseIIR::kMaxLen) {
    if (out != in) std::memmove(out, in, (factor_ ? len / factor_ : len) * sizeof(float));
    return false;
  }
  float* w = work_.data();
  down_.Process(w, in, len);
  for (uint32_t i = 0, j = 0; i < len; i += factor_, ++j) out[j] = w[i];
  return true;
}

bool CSrc::Upsample(float* out, const float* in, uint32_t len) {
  const uint32_t outLen = len * factor_;
  if (factor_ == 0 || outLen > CLinearPhaseIIR::kMaxLen) {
    if (out != in) std::memmove(out, in, len * sizeof(float));
    return false;
  }
  float* w = work_.data();
  qm::dsp::Zero(w, outLen);
  for (uint32_t i = 0; i < len; ++i) w[i * factor_] = in[i];
  up_.Process(out, w, outLen);
  if (factor_ != 1) qm::dsp::MulC(out, static_cast<float>(factor_), out, outLen);
  return true;
}
