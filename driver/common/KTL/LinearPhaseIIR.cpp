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

namespace {

using v4 = float __attribute__((vector_size(16)));

v4 Splat(float v) { return v4{v, v, v, v}; }

}  // namespace

bool CLinearPhaseIIR::ProcessGroup(CLinearPhaseIIR* const* filters, float* const* out, const float* const* in,
                                   uint32_t count, uint32_t len) {
  bool usable = count >= 1 && count <= 4 && len <= kMaxLen;
  for (uint32_t c = 0; usable && c < count; ++c) {
    usable = filters[c] && filters[c]->ready_ && filters[c]->forward_.order() == 3 &&
             std::memcmp(filters[c]->forward_.b(), filters[0]->forward_.b(), 4 * sizeof(float)) == 0 &&
             std::memcmp(filters[c]->forward_.a(), filters[0]->forward_.a(), 4 * sizeof(float)) == 0;
  }
  if (!usable) {
    for (uint32_t c = 0; c < count && c < 4; ++c)
      if (out[c] != in[c]) std::memmove(out[c], in[c], len * sizeof(float));
    return false;
  }
  const float* bf = filters[0]->forward_.b();
  const float* af = filters[0]->forward_.a();
  const v4 b0 = Splat(bf[0]), b1 = Splat(bf[1]), b2 = Splat(bf[2]), b3 = Splat(bf[3]);
  const v4 a1 = Splat(af[1]), a2 = Splat(af[2]), a3 = Splat(af[3]);
  float* f[4];
  const float* x[4];
  float* y[4];
  v4 z0, z1, z2;
  for (uint32_t l = 0; l < 4; ++l) {
    // Idle lanes repeat lane 0 exactly, so their writes are the same values to the same places.
    const uint32_t src = l < count ? l : 0;
    f[l] = filters[src]->forwardOut_.data();
    x[l] = in[src];
    y[l] = out[src];
    const float* z = filters[src]->forward_.state();
    z0[l] = z[0];
    z1[l] = z[1];
    z2[l] = z[2];
  }
  // Forward pass, appended after the 64 kept samples.
  for (uint32_t i = 0; i < len; ++i) {
    const v4 v = {x[0][i], x[1][i], x[2][i], x[3][i]};
    const v4 r = b0 * v + z0;
    z0 = b1 * v - a1 * r + z1;
    z1 = b2 * v - a2 * r + z2;
    z2 = b3 * v - a3 * r;
    for (int l = 0; l < 4; ++l) f[l][kHistory + i] = r[l];
  }
  for (uint32_t l = 0; l < count; ++l) {
    float* z = filters[l]->forward_.state();
    z[0] = z0[l];
    z[1] = z1[l];
    z[2] = z2[l];
  }
  // Backward pass from the newest sample with a fresh state; the first 64 only warm it up.
  z0 = z1 = z2 = Splat(0.0f);
  for (uint32_t j = len + kHistory; j-- > 0;) {
    const v4 v = {f[0][j], f[1][j], f[2][j], f[3][j]};
    const v4 r = b0 * v + z0;
    z0 = b1 * v - a1 * r + z1;
    z1 = b2 * v - a2 * r + z2;
    z2 = b3 * v - a3 * r;
    if (j < len)
      for (int l = 0; l < 4; ++l) y[l][j] = r[l];
  }
  for (uint32_t l = 0; l < count; ++l) qm::dsp::Copy(f[l] + len, f[l], kHistory);
  return true;
}
