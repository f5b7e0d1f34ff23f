/*
 * Runs the kit's three filter kinds on float blocks, keeping state across calls so a stream can be
 * fed in pieces. Fir and FirMr store their taps reversed and write each input twice into a delay
 * line, so the current window is always one contiguous run that a plain dot product can walk. Iir
 * keeps coefficients divided by a0 plus a transposed direct-form II state, and every parameter
 * change clears state through Reset.
 */
#include "platform/dsp/filters.h"

#include <cmath>

#include "platform/dsp/vector.h"

namespace qm::dsp {

bool Fir::Init(const float* taps, size_t count) {
  // Cleared first, so a failed Init leaves Process a no-op that writes nothing to dst.
  count_ = 0;
  if (!taps || count == 0) return false;
  if (!taps_.Allocate(count) || !history_.Allocate(2 * count)) return false;
  capacity_ = count;
  return SetTaps(taps, count);
}

bool Fir::SetTaps(const float* taps, size_t count) {
  if (!taps || count == 0 || count > capacity_) return false;
  // With taps {t0, t1, t2}, taps_ becomes {t2, t1, t0}, so t0 meets the newest sample at the
  // window's end.
  for (size_t k = 0; k < count; ++k) taps_[k] = taps[count - 1 - k];
  count_ = count;
  Reset();
  return true;
}

void Fir::Reset() {
  Zero(history_.data(), 2 * count_);
  pos_ = 0;
}

void Fir::Process(const float* src, float* dst, size_t n) {
  const size_t t = count_;
  if (t == 0) return;
  float* h = history_.data();
  const float* r = taps_.data();
  for (size_t i = 0; i < n; ++i) {
    float x = src[i];
    // history[pos..pos+t) is the window x[n−t+1] … x[n]: newest sample at its end.
    h[pos_] = x;
    // The twin write keeps h[pos..pos+t) contiguous once pos advances: with t = 3 and pos 0, x
    // lands in h[0] and h[3], pos becomes 1, and h[1..3] runs from oldest to newest.
    h[pos_ + t] = x;
    pos_ = (pos_ + 1 == t) ? 0 : pos_ + 1;
    const float* w = h + pos_;
    float acc = 0.0f;
    for (size_t k = 0; k < t; ++k) acc += r[k] * w[k];
    dst[i] = acc;
  }
}

bool FirMr::Init(const float* taps, size_t count, int upFactor, int upPhase, int downFactor, int downPhase) {
  count_ = 0;
  if (!taps || count == 0 || upFactor < 1 || upFactor > 256 || downFactor < 1 || downFactor > 256 ||
      upPhase < 0 || upPhase >= upFactor || downPhase < 0 || downPhase >= downFactor) {
    return false;
  }
  if (!taps_.Allocate(count) || !history_.Allocate(2 * count)) return false;
  for (size_t k = 0; k < count; ++k) taps_[k] = taps[count - 1 - k];
  count_ = count;
  return SetFactors(upFactor, upPhase, downFactor, downPhase);
}

bool FirMr::SetFactors(int upFactor, int upPhase, int downFactor, int downPhase) {
  if (count_ == 0 || upFactor < 1 || upFactor > 256 || downFactor < 1 || downFactor > 256 || upPhase < 0 ||
      upPhase >= upFactor || downPhase < 0 || downPhase >= downFactor) {
    return false;
  }
  up_ = upFactor;
  upPhase_ = upPhase;
  down_ = downFactor;
  downPhase_ = downPhase;
  Reset();
  return true;
}

void FirMr::Reset() {
  Zero(history_.data(), history_.size());
  pos_ = 0;
  downCounter_ = 0;
}

size_t FirMr::MaxOutput(size_t n) const {
  // The ceiling of n × up / down, because at most one output is kept per down up-sampled samples.
  return (n * static_cast<size_t>(up_) + static_cast<size_t>(down_) - 1) / static_cast<size_t>(down_);
}

size_t FirMr::Process(const float* src, size_t n, float* dst) {
  const size_t t = count_;
  if (t == 0) return 0;
  float* h = history_.data();
  const float* r = taps_.data();
  size_t written = 0;
  for (size_t i = 0; i < n; ++i) {
    for (int u = 0; u < up_; ++u) {
      // Each input becomes up_ samples that are zero except at upPhase, and downCounter_ carries
      // across calls. With up 2, down 3 and both phases 0, inputs a, b, c give a, 0, b, 0, c, 0;
      // positions 0 and 3 are kept, so there are 2 outputs, as MaxOutput(3) gives.
      float x = (u == upPhase_) ? src[i] : 0.0f;
      h[pos_] = x;
      h[pos_ + t] = x;
      pos_ = (pos_ + 1 == t) ? 0 : pos_ + 1;
      // Keep the sample whose index within the down-sampling period equals the down phase.
      bool keep = downCounter_ == downPhase_;
      downCounter_ = (downCounter_ + 1 == down_) ? 0 : downCounter_ + 1;
      if (!keep) continue;
      const float* w = h + pos_;
      float acc = 0.0f;
      for (size_t k = 0; k < t; ++k) acc += r[k] * w[k];
      dst[written++] = acc;
    }
  }
  return written;
}

bool Iir::Init(const float* b, const float* a, int order) {
  order_ = 0;
  // Only a0 is checked; dividing by it makes a_[0] 1, which Process never reads.
  if (!b || !a || order < 1 || order > kMaxOrder || a[0] == 0.0f || !std::isfinite(a[0])) return false;
  for (int k = 0; k <= order; ++k) {
    b_[k] = b[k] / a[0];
    a_[k] = a[k] / a[0];
  }
  order_ = order;
  Reset();
  return true;
}

void Iir::Reset() {
  for (float& z : z_) z = 0.0f;
}

void Iir::Process(const float* src, float* dst, size_t n) {
  const int m = order_;
  if (m == 0) return;
  for (size_t i = 0; i < n; ++i) {
    float x = src[i];
    float y = b_[0] * x + z_[0];
    // For order 1 this loop is skipped: y = b0·x + z0, then z0 = b1·x − a1·y.
    for (int k = 1; k < m; ++k) z_[k - 1] = b_[k] * x - a_[k] * y + z_[k];
    z_[m - 1] = b_[m] * x - a_[m] * y;
    dst[i] = y;
  }
}

}  // namespace qm::dsp
