#include "driver/common/KTL/DspLimiter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "platform/dsp/cpu.h"
#include "platform/dsp/simd.h"

using qm::ktl::kTagLimiterBuffers;

CDspLimiter::CDspLimiter() {
  for (ULONG c = 0; c < kMaxChannels; ++c) {
    gain_[c] = current_[c] = target_[c] = 1.0f;
    changed_[c] = true;
  }
}

CDspLimiter::~CDspLimiter() { Free(); }

ULONG CDspLimiter::channels() const { return std::min<ULONG>(format_.nChannels, kMaxChannels); }

int CDspLimiter::Allocate() {
  if (allocated_) return 1;
  for (ULONG c = 0; c < kMaxChannels; ++c) {
    if (!in_[c]) in_[c] = qm::ktl::PoolFloats(2 * kBlock, kTagLimiterBuffers);
    if (!out_[c]) out_[c] = qm::ktl::PoolFloats(2 * kBlock, kTagLimiterBuffers);
    if (!in_[c] || !out_[c]) return 0;  // what was made stays for Free
  }
  allocated_ = true;
  Reset();
  return 1;
}

void CDspLimiter::Free() {
  for (ULONG c = 0; c < kMaxChannels; ++c) {
    if (in_[c]) ExFreePoolWithTag(in_[c], kTagLimiterBuffers);
    if (out_[c]) ExFreePoolWithTag(out_[c], kTagLimiterBuffers);
    in_[c] = out_[c] = nullptr;
  }
  allocated_ = false;
}

void CDspLimiter::SetMode(ULONG mode) {
  mode_ = mode;
  std::fill(std::begin(changed_), std::end(changed_), true);
}

void CDspLimiter::SetGain(float gain) {
  for (ULONG c = 0; c < kMaxChannels; ++c) gain_[c] = current_[c] = gain;
  if (mode_ == 0) std::fill(std::begin(changed_), std::end(changed_), true);
}

void CDspLimiter::SetThreshold(float threshold) {
  threshold_ = threshold;
  std::fill(std::begin(changed_), std::end(changed_), true);
}

void CDspLimiter::SetFormat(const qm::ktl::WaveFormatExtensible& format) {
  Reset();
  format_ = format;
}

void CDspLimiter::Reset() { ResetState(); }

void CDspLimiter::ResetState() {
  if (!allocated_) return;
  for (ULONG c = 0; c < kMaxChannels; ++c) {
    std::memset(in_[c], 0, 2 * kBlock * sizeof(float));
    std::memset(out_[c], 0, 2 * kBlock * sizeof(float));
    std::fill(std::begin(low_[c]), std::end(low_[c]), 0.0f);
    std::fill(std::begin(high_[c]), std::end(high_[c]), 0.0f);
    changed_[c] = true;
  }
  std::memset(history_, 0, sizeof history_);
  historyIndex_ = 0;
  fill_ = read_ = 0;
  half_ = 0;
}

// The vector helpers below are inlined into the functions of their width (sixteen-lane ones into
// the AVX-512 function only), so no vector crosses a call whose ABI the warning is about.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// Running extremes in the lanes of vector type V (the first of the 16 kept lanes), which do not
// depend on the order of the samples; a non-finite sample is skipped (taken as 0, which the
// extremes start from). With dst, the samples are also copied there, non-finite ones as 0.
template <typename V>
[[gnu::always_inline]] inline void ExtremesOf(const float* src, float* dst, ULONG count, float* low, float* high) {
  constexpr ULONG kWidth = sizeof(V) / sizeof(float);
  V lo, hi;
  std::memcpy(&lo, low, sizeof lo);
  std::memcpy(&hi, high, sizeof hi);
  ULONG i = 0;
  for (; i + kWidth <= count; i += kWidth) {
    V v;
    std::memcpy(&v, src + i, sizeof v);
    v = v - v == 0 ? v : V{};  // x − x is 0 exactly for the finite ones
    if (dst) std::memcpy(dst + i, &v, sizeof v);
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  for (; i < count; ++i) {
    const float v = std::isfinite(src[i]) ? src[i] : 0.0f;
    if (dst) dst[i] = v;
    lo[0] = std::min(lo[0], v);
    hi[0] = std::max(hi[0], v);
  }
  std::memcpy(low, &lo, sizeof lo);
  std::memcpy(high, &hi, sizeof hi);
}

[[gnu::target("avx512f")]] void ExtremesAvx512(const float* src, float* dst, ULONG count, float* low, float* high) {
  ExtremesOf<qm::dsp::simd::v16>(src, dst, count, low, high);
}

// Sixteen lanes where the processor runs AVX-512, four elsewhere.
void Extremes(const float* src, float* dst, ULONG count, float* low, float* high) {
  if (qm::dsp::HasAvx512())
    ExtremesAvx512(src, dst, count, low, high);
  else
    ExtremesOf<qm::dsp::simd::v4>(src, dst, count, low, high);
}

float PeakOfLanes(const float* lo, const float* hi) {
  const float l = *std::min_element(lo, lo + CDspLimiter::kLanes), h = *std::max_element(hi, hi + CDspLimiter::kLanes);
  return std::max(std::fabs(l), std::fabs(h));
}

}  // namespace

float CDspLimiter::PeakOf(const float* buffer, ULONG count) {
  float lo[kLanes] = {}, hi[kLanes] = {};
  Extremes(buffer, nullptr, count, lo, hi);
  return PeakOfLanes(lo, hi);
}

void CDspLimiter::Process(float* const* channels, ULONG count) {
  const ULONG c = this->channels();
  if (!allocated_ || !channels || c == 0) return;
  float* ch[kMaxChannels];
  for (ULONG k = 0; k < c; ++k) {
    ch[k] = channels[k];
    if (!ch[k]) return;
  }
  ULONG done = 0;
  while (done < count) {
    const ULONG piece = std::min(count - done, kBlock - fill_);
    const ULONG inHalf = (1 - half_) * kBlock;
    // A non-finite sample is taken as silence, so it can neither stick the gain nor reach the
    // output; the block's peaks are found on the way in.
    for (ULONG k = 0; k < c; ++k) Extremes(ch[k] + done, in_[k] + inHalf + fill_, piece, low_[k], high_[k]);
    fill_ += piece;
    if (fill_ == kBlock) {
      ProcessBlock();
      fill_ = 0;
    }
    const ULONG outHalf = half_ * kBlock;
    for (ULONG k = 0; k < c; ++k) std::memcpy(ch[k] + done, out_[k] + outHalf + read_, piece * sizeof(float));
    read_ += piece;
    if (read_ == kBlock) {
      read_ = 0;
      half_ ^= 1;
    }
    done += piece;
  }
}

void CDspLimiter::TrackPeaks() {
  const ULONG c = channels();
  const ULONG w = historyIndex_;
  // The peaks of the block just filled (in_'s newest half), found while it was copied in.
  float peak[kMaxChannels] = {};
  for (ULONG k = 0; k < c; ++k) {
    peak[k] = PeakOfLanes(low_[k], high_[k]);
    std::fill(std::begin(low_[k]), std::end(low_[k]), 0.0f);
    std::fill(std::begin(high_[k]), std::end(high_[k]), 0.0f);
  }
  // The hold covers this block and the 19 before it, all channels of an entry at once; entry w is
  // 200 blocks old and is left out.
  float held[kMaxChannels];
  for (ULONG k = 0; k < kMaxChannels; ++k) held[k] = peak[k];
  for (ULONG j = 1; j < kHoldBlocks; ++j) {
    const float* entry = history_[w >= j ? w - j : w + kHistory - j];
    for (ULONG k = 0; k < kMaxChannels; ++k) held[k] = std::max(held[k], entry[k]);
  }
  for (ULONG k = 0; k < c; ++k) {
    history_[w][k] = peak[k];
    peak_[k] = peak[k];
    held_[k] = held[k];
    float target;
    if (threshold_ >= gain_[k] * held[k]) {
      target = gain_[k];
    } else {
      // One step down keeps target × held at or below the threshold despite rounding.
      target = std::nextafter(threshold_ / held[k], 0.0f);
    }
    target_[k] = std::max(target, 0.0f);
  }
  historyIndex_ = (w + 1) % kHistory;
}

void CDspLimiter::ProcessBlock() {
  const ULONG c = channels();
  TrackPeaks();
  float t = target_[0];
  for (ULONG k = 1; k < c; ++k) t = std::min(t, target_[k]);
  const ULONG older = half_ * kBlock;
  const ULONG next = (1 - half_) * kBlock;
  for (ULONG k = 0; k < c; ++k) {
    float g = current_[k];
    const float* in = in_[k] + older;
    float* out = out_[k] + next;
    const float s0 = g * 0x1p-23f;
    if (t > g) {
      const float step = std::max(s0, (t - g) / (changed_[k] ? 128.0f : 10240.0f));
      for (ULONG i = 0; i < kBlock; ++i) {
        out[i] = g * in[i];
        g = std::min(t, g + step);
      }
    } else if (t < g) {
      const float step = std::max(s0, (g - t) / 128.0f);
      for (ULONG i = 0; i < kBlock; ++i) {
        out[i] = g * in[i];
        g = std::max(t, g - step);
      }
      g = t;  // the fall completes within the block whatever the rounding of the steps
    } else {
      for (ULONG i = 0; i < kBlock; ++i) out[i] = g * in[i];
    }
    current_[k] = g;
    changed_[k] = false;
  }
}

namespace {

struct PowTables {
  std::array<double, 16> two;
  std::array<double, 201> ten;
  PowTables() {
    for (int k = 0; k < 16; ++k) two[k] = std::ldexp(1.0, k);
    for (int k = 0; k <= 200; ++k) ten[k] = std::pow(10.0, k / 200.0);
  }
};

const PowTables& Tables() {
  static const PowTables tables;
  return tables;
}

}  // namespace

float FastPow(float base, float exponent) {
  const PowTables& t = Tables();
  double x = std::isnan(exponent) ? 0.0 : static_cast<double>(exponent);
  if (base == 2.0f) {
    x = std::clamp(x, 0.0, 15.0);
    return static_cast<float>(t.two[static_cast<size_t>(std::round(x))]);
  }
  if (base != 10.0f) return 0.0f;
  x = std::clamp(x, -38.0, 38.0);
  const double e = std::trunc(x);
  double r;
  if (x >= 0) {
    r = t.ten[static_cast<size_t>(std::round((x - e) * 200.0))];
    for (int i = 0; i < static_cast<int>(e); ++i) r *= 10.0;
  } else {
    r = t.ten[static_cast<size_t>(std::round((x - e + 1.0) * 200.0))];
    for (int i = 0; i < static_cast<int>(1.0 - e); ++i) r /= 10.0;
  }
  return static_cast<float>(r);
}
