#include "driver/common/KTL/LinearPhaseIIR.h"

#include <cmath>
#include <cstring>

#include "platform/dsp/vector.h"

bool CLinearPhaseIIR::Init(const float* b, const float* a) {
  ready_ = false;
  if (!b || !a || a[0] == 0.0f || !std::isfinite(a[0])) return false;
  for (int k = 0; k < 4; ++k) {
    b_[k] = b[k] / a[0];
    a_[k] = a[k] / a[0];
  }
  ready_ = forwardOut_.Allocate(kMaxLen + kHistory);
  Reset();
  return ready_;
}

void CLinearPhaseIIR::Reset() {
  std::memset(x_, 0, sizeof x_);
  std::memset(y_, 0, sizeof y_);
  if (!forwardOut_.empty()) qm::dsp::Zero(forwardOut_.data(), forwardOut_.size());
}

bool CLinearPhaseIIR::Process(float* out, const float* in, uint32_t len) {
  CLinearPhaseIIR* self = this;
  return ProcessGroup(&self, &out, &in, 1, len);
}

namespace {

using v4 = float __attribute__((vector_size(16)));

v4 Splat(float v) { return v4{v, v, v, v}; }

// Third-order direct form on two vectors of four lanes (their recursions overlap in the processor).
// With a1 = a3 = 0 (the quarter-rate low-pass) the output depends on the one two samples back only,
// which halves the length of the dependency chain; the odd terms are then left out, not multiplied by 0.
template <bool kEvenOnly>
struct Direct3 {
  v4 b0, b1, b2, b3, a1, a2, a3;
  v4 x1[2], x2[2], x3[2], y1[2], y2[2], y3[2];

  [[gnu::always_inline]] v4 Step(int g, v4 v) {
    const v4 feed = b0 * v + b1 * x1[g] + b2 * x2[g] + b3 * x3[g];
    v4 r;
    if constexpr (kEvenOnly) {
      r = feed - a2 * y2[g];
    } else {
      r = feed - a1 * y1[g] - a2 * y2[g] - a3 * y3[g];
    }
    x3[g] = x2[g];
    x2[g] = x1[g];
    x1[g] = v;
    y3[g] = y2[g];
    y2[g] = y1[g];
    y1[g] = r;
    return r;
  }
  void Clear() {
    for (int g = 0; g < 2; ++g) x1[g] = x2[g] = x3[g] = y1[g] = y2[g] = y3[g] = Splat(0.0f);
  }
};

using m4 = int __attribute__((vector_size(16)));

v4 Load(const float* p) {
  v4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void Store(float* p, v4 v) { std::memcpy(p, &v, sizeof v); }

// Four lanes' four consecutive samples ↔ four samples' four lanes (its own inverse).
void Transpose(v4& a, v4& b, v4& c, v4& d) {
  const v4 t0 = __builtin_shuffle(a, b, m4{0, 4, 1, 5});
  const v4 t1 = __builtin_shuffle(a, b, m4{2, 6, 3, 7});
  const v4 t2 = __builtin_shuffle(c, d, m4{0, 4, 1, 5});
  const v4 t3 = __builtin_shuffle(c, d, m4{2, 6, 3, 7});
  a = __builtin_shuffle(t0, t2, m4{0, 1, 4, 5});
  b = __builtin_shuffle(t0, t2, m4{2, 3, 6, 7});
  c = __builtin_shuffle(t1, t3, m4{0, 1, 4, 5});
  d = __builtin_shuffle(t1, t3, m4{2, 3, 6, 7});
}

template <bool kEvenOnly>
void RunGroup(const float* b, const float* a, float* const* f, const float* const* x, float* const* y, float* const* xs,
              float* const* ys, uint32_t count, uint32_t len, uint32_t history) {
  Direct3<kEvenOnly> d;
  d.b0 = Splat(b[0]);
  d.b1 = Splat(b[1]);
  d.b2 = Splat(b[2]);
  d.b3 = Splat(b[3]);
  d.a1 = Splat(a[1]);
  d.a2 = Splat(a[2]);
  d.a3 = Splat(a[3]);
  for (uint32_t l = 0; l < 8; ++l) {
    const int g = static_cast<int>(l / 4), k = static_cast<int>(l % 4);
    d.x1[g][k] = xs[l][0];
    d.x2[g][k] = xs[l][1];
    d.x3[g][k] = xs[l][2];
    d.y1[g][k] = ys[l][0];
    d.y2[g][k] = ys[l][1];
    d.y3[g][k] = ys[l][2];
  }
  const int vectors = count > 4 ? 2 : 1;
  // Four samples at a time: load each lane's four samples, transpose, step, transpose back.
  // Inlined, so the lane states stay in registers.
  auto steps4 = [&](int g, const float* const* src, uint32_t at, float* const* dst, uint32_t to, bool store,
                    bool down) [[gnu::always_inline]] {
    const uint32_t l = 4 * static_cast<uint32_t>(g);
    v4 s0 = Load(src[l] + at), s1 = Load(src[l + 1] + at), s2 = Load(src[l + 2] + at), s3 = Load(src[l + 3] + at);
    Transpose(s0, s1, s2, s3);
    if (down) {
      s3 = d.Step(g, s3);
      s2 = d.Step(g, s2);
      s1 = d.Step(g, s1);
      s0 = d.Step(g, s0);
    } else {
      s0 = d.Step(g, s0);
      s1 = d.Step(g, s1);
      s2 = d.Step(g, s2);
      s3 = d.Step(g, s3);
    }
    if (!store) return;
    Transpose(s0, s1, s2, s3);
    Store(dst[l] + to, s0);
    Store(dst[l + 1] + to, s1);
    Store(dst[l + 2] + to, s2);
    Store(dst[l + 3] + to, s3);
  };
  auto step1 = [&](int g, const float* const* src, uint32_t at, float* const* dst, uint32_t to,
                   bool store) [[gnu::always_inline]] {
    const uint32_t l = 4 * static_cast<uint32_t>(g);
    const v4 r = d.Step(g, v4{src[l][at], src[l + 1][at], src[l + 2][at], src[l + 3][at]});
    if (store)
      for (uint32_t k = 0; k < 4; ++k) dst[l + k][to] = r[k];
  };
  // Forward pass, appended after the kept samples.
  uint32_t i = 0;
  for (; i + 4 <= len; i += 4)
    for (int g = 0; g < vectors; ++g) steps4(g, x, i, f, history + i, true, false);
  for (; i < len; ++i)
    for (int g = 0; g < vectors; ++g) step1(g, x, i, f, history + i, true);
  for (uint32_t l = 0; l < count; ++l) {
    const int g = static_cast<int>(l / 4), k = static_cast<int>(l % 4);
    xs[l][0] = d.x1[g][k];
    xs[l][1] = d.x2[g][k];
    xs[l][2] = d.x3[g][k];
    ys[l][0] = d.y1[g][k];
    ys[l][1] = d.y2[g][k];
    ys[l][2] = d.y3[g][k];
  }
  // Backward pass from the newest sample with a fresh state; the newest `history` only warm it up.
  d.Clear();
  uint32_t j = len + history;
  for (; j % 4 != 0; --j)
    for (int g = 0; g < vectors; ++g) step1(g, f, j - 1, y, j - 1, j - 1 < len);
  for (; j >= 4; j -= 4) {
    // The warm-up ends on a multiple of four from the top, so a group is all stored or none.
    const bool store = j - 4 < len;
    for (int g = 0; g < vectors; ++g) {
      if (store && j > len) {
        for (uint32_t t = 0; t < 4; ++t) step1(g, f, j - 1 - t, y, j - 1 - t, j - 1 - t < len);
      } else {
        steps4(g, f, j - 4, y, j - 4, store, true);
      }
    }
  }
}

}  // namespace

bool CLinearPhaseIIR::ProcessGroup(CLinearPhaseIIR* const* filters, float* const* out, const float* const* in,
                                   uint32_t count, uint32_t len) {
  bool usable = count >= 1 && count <= kMaxGroup && len <= kMaxLen;
  for (uint32_t c = 0; usable && c < count; ++c) {
    usable = filters[c] && filters[c]->ready_ && std::memcmp(filters[c]->b_, filters[0]->b_, sizeof b_) == 0 &&
             std::memcmp(filters[c]->a_, filters[0]->a_, sizeof a_) == 0;
  }
  if (!usable) {
    for (uint32_t c = 0; c < count && c < kMaxGroup; ++c)
      if (out[c] != in[c]) std::memmove(out[c], in[c], len * sizeof(float));
    return false;
  }
  float* f[kMaxGroup];
  const float* x[kMaxGroup];
  float* y[kMaxGroup];
  float* xs[kMaxGroup];
  float* ys[kMaxGroup];
  for (uint32_t l = 0; l < kMaxGroup; ++l) {
    // Idle lanes repeat lane 0 exactly, so their writes are the same values to the same places;
    // only the used lanes' states are written back (idle ones write lane 0's, identical).
    CLinearPhaseIIR* src = filters[l < count ? l : 0];
    f[l] = src->forwardOut_.data();
    x[l] = in[l < count ? l : 0];
    y[l] = out[l < count ? l : 0];
    xs[l] = src->x_;
    ys[l] = src->y_;
  }
  const CLinearPhaseIIR& first = *filters[0];
  if (first.a_[1] == 0.0f && first.a_[3] == 0.0f)
    RunGroup<true>(first.b_, first.a_, f, x, y, xs, ys, count, len, kHistory);
  else
    RunGroup<false>(first.b_, first.a_, f, x, y, xs, ys, count, len, kHistory);
  for (uint32_t l = 0; l < count; ++l) qm::dsp::Copy(f[l] + len, f[l], kHistory);
  return true;
}
