#include "driver/common/KTL/LinearPhaseIIR.h"

#include <cmath>
#include <cstring>

#include "platform/dsp/cpu.h"
#include "platform/dsp/simd.h"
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

using qm::dsp::simd::v4;
using qm::dsp::simd::v8;

// Third-order direct form with one lane per filter: four lanes, or eight (an AVX register). With
// a1 = a3 = 0 (the quarter-rate low-pass) the output depends on the one two samples back only,
// which halves the length of the dependency chain; the odd terms are then left out, not multiplied
// by 0. Vectors go by reference: no eight-lane vector crosses a call.
template <typename V, bool kEvenOnly>
struct Direct3 {
  V b0, b1, b2, b3, a1, a2, a3;
  V x1, x2, x3, y1, y2, y3;

  // Each lane's input sample becomes its output.
  [[gnu::always_inline]] void Step(V& v) {
    const V feed = b0 * v + b1 * x1 + b2 * x2 + b3 * x3;
    V r;
    if constexpr (kEvenOnly) {
      r = feed - a2 * y2;
    } else {
      // The newest output enters last: from one output to the next is one multiply and one subtraction.
      r = feed - a3 * y3 - a2 * y2 - a1 * y1;
    }
    x3 = x2;
    x2 = x1;
    x1 = v;
    y3 = y2;
    y2 = y1;
    y1 = r;
    v = r;
  }
  void Clear() { x1 = x2 = x3 = y1 = y2 = y3 = V{}; }
};

v4 Load(const float* p) {
  v4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void Store(float* p, v4 v) { std::memcpy(p, &v, sizeof v); }

// Four lanes' four consecutive samples ↔ four samples' four lanes (its own inverse).
[[gnu::always_inline]] inline void Transpose(v4& a, v4& b, v4& c, v4& d) {
  const v4 t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  const v4 t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const v4 t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  const v4 t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  b = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  c = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  d = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// Lanes 0-3 of `whole` from `lo`, 4-7 from `hi` (eight lanes), or `lo` alone (four), and back.
template <typename V>
[[gnu::always_inline]] inline void Join(V& whole, v4 lo, v4 hi) {
  if constexpr (sizeof(V) == sizeof(v8)) {
    whole = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
  } else {
    whole = lo;
    (void)hi;
  }
}
template <typename V>
[[gnu::always_inline]] inline void Split(const V& whole, v4& lo, v4& hi) {
  if constexpr (sizeof(V) == sizeof(v8)) {
    lo = __builtin_shufflevector(whole, whole, 0, 1, 2, 3);
    hi = __builtin_shufflevector(whole, whole, 4, 5, 6, 7);
  } else {
    lo = whole;
  }
}

// kVectors vectors of type V, one lane per filter; separate vectors' recursions overlap in the processor.
template <typename V, uint32_t kVectors, bool kEvenOnly>
[[gnu::always_inline]] inline void RunGroup(const float* b, const float* a, float* const* f, const float* const* x,
                                            float* const* y, float* const* xs, float* const* ys, uint32_t count,
                                            uint32_t len, uint32_t history) {
  constexpr uint32_t kWidth = sizeof(V) / sizeof(float);
  constexpr uint32_t kQuads = kWidth / 4;  // per vector
  Direct3<V, kEvenOnly> d[kVectors];
  for (uint32_t g = 0; g < kVectors; ++g) {
    d[g].b0 = V{} + b[0];
    d[g].b1 = V{} + b[1];
    d[g].b2 = V{} + b[2];
    d[g].b3 = V{} + b[3];
    d[g].a1 = V{} + a[1];
    d[g].a2 = V{} + a[2];
    d[g].a3 = V{} + a[3];
    for (uint32_t k = 0; k < kWidth; ++k) {
      const uint32_t l = g * kWidth + k;
      d[g].x1[k] = xs[l][0];
      d[g].x2[k] = xs[l][1];
      d[g].x3[k] = xs[l][2];
      d[g].y1[k] = ys[l][0];
      d[g].y2[k] = ys[l][1];
      d[g].y3[k] = ys[l][2];
    }
  }
  // Four samples at a time: load each lane's four samples, transpose, step, transpose back.
  auto steps4 = [&](uint32_t g, const float* const* src, uint32_t at, float* const* dst, uint32_t to, bool store,
                    bool down) QM_INLINE_LAMBDA {
    const uint32_t first = g * kWidth;
    v4 q[2][4];
    for (uint32_t h = 0; h < kQuads; ++h) {
      for (uint32_t k = 0; k < 4; ++k) q[h][k] = Load(src[first + 4 * h + k] + at);
      Transpose(q[h][0], q[h][1], q[h][2], q[h][3]);
    }
    V s[4];
    for (uint32_t k = 0; k < 4; ++k) Join(s[k], q[0][k], q[kQuads - 1][k]);
    if (down) {
      d[g].Step(s[3]);
      d[g].Step(s[2]);
      d[g].Step(s[1]);
      d[g].Step(s[0]);
    } else {
      d[g].Step(s[0]);
      d[g].Step(s[1]);
      d[g].Step(s[2]);
      d[g].Step(s[3]);
    }
    if (!store) return;
    for (uint32_t k = 0; k < 4; ++k) Split(s[k], q[0][k], q[1][k]);
    for (uint32_t h = 0; h < kQuads; ++h) {
      Transpose(q[h][0], q[h][1], q[h][2], q[h][3]);
      for (uint32_t k = 0; k < 4; ++k) Store(dst[first + 4 * h + k] + to, q[h][k]);
    }
  };
  auto step1 = [&](uint32_t g, const float* const* src, uint32_t at, float* const* dst, uint32_t to,
                   bool store) QM_INLINE_LAMBDA {
    const uint32_t first = g * kWidth;
    V v;
    for (uint32_t k = 0; k < kWidth; ++k) v[k] = src[first + k][at];
    d[g].Step(v);
    if (store)
      for (uint32_t k = 0; k < kWidth; ++k) dst[first + k][to] = v[k];
  };
  // Forward pass, appended after the kept samples.
  uint32_t i = 0;
  for (; i + 4 <= len; i += 4)
    for (uint32_t g = 0; g < kVectors; ++g) steps4(g, x, i, f, history + i, true, false);
  for (; i < len; ++i)
    for (uint32_t g = 0; g < kVectors; ++g) step1(g, x, i, f, history + i, true);
  for (uint32_t l = 0; l < count; ++l) {
    const Direct3<V, kEvenOnly>& s = d[l / kWidth];
    const uint32_t k = l % kWidth;
    xs[l][0] = s.x1[k];
    xs[l][1] = s.x2[k];
    xs[l][2] = s.x3[k];
    ys[l][0] = s.y1[k];
    ys[l][1] = s.y2[k];
    ys[l][2] = s.y3[k];
  }
  // Backward pass from the newest sample with a fresh state; the newest `history` only warm it up.
  for (auto& s : d) s.Clear();
  uint32_t j = len + history;
  for (; j % 4 != 0; --j)
    for (uint32_t g = 0; g < kVectors; ++g) step1(g, f, j - 1, y, j - 1, j - 1 < len);
  for (; j >= 4; j -= 4) {
    // The warm-up ends on a multiple of four from the top, so a group is all stored or none.
    const bool store = j - 4 < len;
    for (uint32_t g = 0; g < kVectors; ++g) {
      if (store && j > len) {
        for (uint32_t t = 0; t < 4; ++t) step1(g, f, j - 1 - t, y, j - 1 - t, j - 1 - t < len);
      } else {
        steps4(g, f, j - 4, y, j - 4, store, true);
      }
    }
  }
}

// Up to four filters in four lanes; more in two vectors of four, whose recursions overlap in the
// processor. With AVX, eight filters of the quarter-rate low-pass (its short chain) go in one
// vector of eight lanes instead, the fewest instructions.
template <bool kAvx>
[[gnu::always_inline]] inline void RunLanesOf(bool evenOnly, const float* b, const float* a, float* const* f,
                                              const float* const* x, float* const* y, float* const* xs,
                                              float* const* ys, uint32_t count, uint32_t len, uint32_t history) {
  if (count <= 4) {
    if (evenOnly)
      RunGroup<v4, 1, true>(b, a, f, x, y, xs, ys, count, len, history);
    else
      RunGroup<v4, 1, false>(b, a, f, x, y, xs, ys, count, len, history);
  } else if (!evenOnly) {
    RunGroup<v4, 2, false>(b, a, f, x, y, xs, ys, count, len, history);
  } else if constexpr (kAvx) {
    RunGroup<v8, 1, true>(b, a, f, x, y, xs, ys, count, len, history);
  } else {
    RunGroup<v4, 2, true>(b, a, f, x, y, xs, ys, count, len, history);
  }
}

[[gnu::target("avx")]] void RunLanesAvx(bool evenOnly, const float* b, const float* a, float* const* f,
                                        const float* const* x, float* const* y, float* const* xs, float* const* ys,
                                        uint32_t count, uint32_t len, uint32_t history) {
  RunLanesOf<true>(evenOnly, b, a, f, x, y, xs, ys, count, len, history);
}

void RunLanes(bool evenOnly, const float* b, const float* a, float* const* f, const float* const* x, float* const* y,
              float* const* xs, float* const* ys, uint32_t count, uint32_t len, uint32_t history) {
  if (qm::dsp::HasAvx())
    RunLanesAvx(evenOnly, b, a, f, x, y, xs, ys, count, len, history);
  else
    RunLanesOf<false>(evenOnly, b, a, f, x, y, xs, ys, count, len, history);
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
  const bool evenOnly = first.a_[1] == 0.0f && first.a_[3] == 0.0f;
  RunLanes(evenOnly, first.b_, first.a_, f, x, y, xs, ys, count, len, kHistory);
  for (uint32_t l = 0; l < count; ++l) qm::dsp::Copy(f[l] + len, f[l], kHistory);
  return true;
}
