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
  bool usable = count >= 1 && count <= kMaxGroup && len <= kMaxLen;
  for (uint32_t c = 0; usable && c < count; ++c) {
    usable = filters[c] && filters[c]->ready_ && filters[c]->forward_.order() == 3 &&
             std::memcmp(filters[c]->forward_.b(), filters[0]->forward_.b(), 4 * sizeof(float)) == 0 &&
             std::memcmp(filters[c]->forward_.a(), filters[0]->forward_.a(), 4 * sizeof(float)) == 0;
  }
  if (!usable) {
    for (uint32_t c = 0; c < count && c < kMaxGroup; ++c)
      if (out[c] != in[c]) std::memmove(out[c], in[c], len * sizeof(float));
    return false;
  }
  const float* bf = filters[0]->forward_.b();
  const float* af = filters[0]->forward_.a();
  const v4 b0 = Splat(bf[0]), b1 = Splat(bf[1]), b2 = Splat(bf[2]), b3 = Splat(bf[3]);
  const v4 a1 = Splat(af[1]), a2 = Splat(af[2]), a3 = Splat(af[3]);
  // Two vectors of four lanes: their recursions are independent, so the processor overlaps them.
  constexpr uint32_t kLanes = kMaxGroup;
  float* f[kLanes];
  const float* x[kLanes];
  float* y[kLanes];
  v4 z0[2], z1[2], z2[2];
  for (uint32_t l = 0; l < kLanes; ++l) {
    // Idle lanes repeat lane 0 exactly, so their writes are the same values to the same places.
    const uint32_t src = l < count ? l : 0;
    f[l] = filters[src]->forwardOut_.data();
    x[l] = in[src];
    y[l] = out[src];
    const float* z = filters[src]->forward_.state();
    z0[l / 4][l % 4] = z[0];
    z1[l / 4][l % 4] = z[1];
    z2[l / 4][l % 4] = z[2];
  }
  const int vectors = count > 4 ? 2 : 1;
  auto step = [&](int g, v4 v) {
    const v4 r = b0 * v + z0[g];
    z0[g] = b1 * v - a1 * r + z1[g];
    z1[g] = b2 * v - a2 * r + z2[g];
    z2[g] = b3 * v - a3 * r;
    return r;
  };
  // Forward pass, appended after the 64 kept samples.
  for (uint32_t i = 0; i < len; ++i) {
    for (int g = 0; g < vectors; ++g) {
      const uint32_t l = 4 * static_cast<uint32_t>(g);
      const v4 r = step(g, v4{x[l][i], x[l + 1][i], x[l + 2][i], x[l + 3][i]});
      for (int k = 0; k < 4; ++k) f[l + static_cast<uint32_t>(k)][kHistory + i] = r[k];
    }
  }
  for (uint32_t l = 0; l < count; ++l) {
    float* z = filters[l]->forward_.state();
    z[0] = z0[l / 4][l % 4];
    z[1] = z1[l / 4][l % 4];
    z[2] = z2[l / 4][l % 4];
  }
  // Backward pass from the newest sample with a fresh state; the first 64 only warm it up.
  for (int g = 0; g < 2; ++g) z0[g] = z1[g] = z2[g] = Splat(0.0f);
  for (uint32_t j = len + kHistory; j-- > 0;) {
    for (int g = 0; g < vectors; ++g) {
      const uint32_t l = 4 * static_cast<uint32_t>(g);
      const v4 r = step(g, v4{f[l][j], f[l + 1][j], f[l + 2][j], f[l + 3][j]});
      if (j < len)
        for (int k = 0; k < 4; ++k) y[l + static_cast<uint32_t>(k)][j] = r[k];
    }
  }
  for (uint32_t l = 0; l < count; ++l) qm::dsp::Copy(f[l] + len, f[l], kHistory);
  return true;
}
