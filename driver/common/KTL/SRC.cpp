/*
 * Changes a channel's rate by 2, or at factor 1 only delays it, either one channel at a time or as
 * groups of up to eight channels that share a factor. Init chooses the mode and allocates; until
 * it succeeds factor_ is 0 and every call copies its input through. Downsample filters into the
 * work buffer and keeps every factor-th sample. Upsample zero-stuffs into the work buffer, filters
 * into out and scales by the factor. The group forms give the same filters to
 * CLinearPhaseIIR::ProcessGroup and fall back to the single calls when the factors differ or the
 * input does not fit.
 */
#include "driver/common/KTL/SRC.h"

#include <cstring>

#include "platform/dsp/vector.h"

namespace {

// Third-order low-pass with its corner at a quarter of the higher rate, the anti-alias and
// anti-image filter of a rate change by 2 (run forward and backward, so its response is squared).
const float kB[4] = {1.0f / 6, 0.5f, 0.5f, 1.0f / 6};
// a1 and a3 are zero, so ProcessGroup runs these coefficients on its shorter even-only recursion.
const float kA[4] = {1.0f, 0.0f, 1.0f / 3, 0.0f};

}  // namespace

bool CSrc::Init(uint32_t factor) {
  // Cleared first, so a failed Init leaves the converter copying its input through.
  factor_ = 0;
  if (factor == 1) {
    // No rate change, nothing to filter: the filter's delay alone keeps the engine's timing.
    constexpr uint32_t kDelay = CLinearPhaseIIR::kHistory, kLine = CLinearPhaseIIR::kMaxLen + kDelay;
    // 1024 + 64 cells: the largest block plus the delay, as CSimpleSampleDelay requires.
    if (!downDelay_.Init(kLine, kDelay) || !upDelay_.Init(kLine, kDelay)) return false;
  } else if (factor == 2) {
    if (!down_.Init(kB, kA) || !up_.Init(kB, kA) || !work_.Allocate(kMaxOut)) return false;
  } else {
    return false;
  }
  factor_ = factor;
  Reset();
  return true;
}

void CSrc::Reset() {
  down_.Reset();
  up_.Reset();
  downDelay_.Reset();
  upDelay_.Reset();
}

bool CSrc::Downsample(float* out, const float* in, uint32_t len) {
  // The fallback copies len / factor samples, the normal output size. For example, factor 2 with
  // len 7 copies 3 samples.
  if (factor_ == 0 || len % factor_ != 0 || len > CLinearPhaseIIR::kMaxLen) {
    if (out != in) std::memmove(out, in, (factor_ ? len / factor_ : len) * sizeof(float));
    return false;
  }
  if (factor_ == 1) return downDelay_.Process(in, out, len);
  float* w = work_.data();
  // The filtered full-rate block goes to the work buffer, because out only has room for len /
  // factor samples.
  down_.Process(w, in, len);
  // For example, factor 2 and len 8 keep w[0], w[2], w[4] and w[6] as out[0..3].
  for (uint32_t i = 0, j = 0; i < len; i += factor_, ++j) out[j] = w[i];
  return true;
}

bool CSrc::Upsample(float* out, const float* in, uint32_t len) {
  const uint32_t outLen = len * factor_;
  // For example, factor 2 takes len 512 (1024 outputs) but refuses len 513 (1026).
  if (factor_ == 0 || outLen > CLinearPhaseIIR::kMaxLen) {
    if (out != in) std::memmove(out, in, len * sizeof(float));
    return false;
  }
  if (factor_ == 1) return upDelay_.Process(in, out, len);
  float* w = work_.data();
  qm::dsp::Zero(w, outLen);
  for (uint32_t i = 0; i < len; ++i) w[i * factor_] = in[i];
  up_.Process(out, w, outLen);
  // The coefficients have a DC gain of 1, and zero-stuffing halves the average level at factor 2;
  // multiplying by 2 restores it.
  qm::dsp::MulC(out, static_cast<float>(factor_), out, outLen);
  return true;
}

bool CSrc::DownsampleGroup(CSrc* const* srcs, float* const* out, const float* const* in, uint32_t count, uint32_t len) {
  if (count < 1 || count > CLinearPhaseIIR::kMaxGroup) return false;
  const uint32_t factor = srcs[0]->factor_;
  bool usable = factor != 0 && len % factor == 0 && len <= CLinearPhaseIIR::kMaxLen;
  for (uint32_t c = 0; c < count; ++c) usable = usable && srcs[c]->factor_ == factor;
  // Each single call still runs after a failure, because `&& ok` comes after the call; ok reports
  // whether every channel succeeded.
  if (!usable || factor == 1) {
    bool ok = true;
    for (uint32_t c = 0; c < count; ++c) ok = srcs[c]->Downsample(out[c], in[c], len) && ok;
    return ok;
  }
  CLinearPhaseIIR* filters[CLinearPhaseIIR::kMaxGroup];
  float* work[CLinearPhaseIIR::kMaxGroup];
  for (uint32_t c = 0; c < count; ++c) {
    filters[c] = &srcs[c]->down_;
    work[c] = srcs[c]->work_.data();
  }
  // Each channel is filtered into its own work buffer; ProcessGroup also rejects filters that are
  // not ready.
  if (!CLinearPhaseIIR::ProcessGroup(filters, work, in, count, len)) return false;
  for (uint32_t c = 0; c < count; ++c)
    for (uint32_t i = 0, j = 0; i < len; i += factor, ++j) out[c][j] = work[c][i];
  return true;
}

bool CSrc::UpsampleGroup(CSrc* const* srcs, float* const* out, const float* const* in, uint32_t count, uint32_t len) {
  if (count < 1 || count > CLinearPhaseIIR::kMaxGroup) return false;
  const uint32_t factor = srcs[0]->factor_;
  bool usable = factor != 0 && len * factor <= CLinearPhaseIIR::kMaxLen;
  for (uint32_t c = 0; c < count; ++c) usable = usable && srcs[c]->factor_ == factor;
  if (!usable || factor == 1) {
    bool ok = true;
    for (uint32_t c = 0; c < count; ++c) ok = srcs[c]->Upsample(out[c], in[c], len) && ok;
    return ok;
  }
  const uint32_t outLen = len * factor;
  CLinearPhaseIIR* filters[CLinearPhaseIIR::kMaxGroup];
  const float* stuffed[CLinearPhaseIIR::kMaxGroup];
  for (uint32_t c = 0; c < count; ++c) {
    filters[c] = &srcs[c]->up_;
    float* w = srcs[c]->work_.data();
    qm::dsp::Zero(w, outLen);
    // The stuffed signal is built in each converter's own work buffer, so ProcessGroup reads from
    // there and writes straight to out.
    for (uint32_t i = 0; i < len; ++i) w[i * factor] = in[c][i];
    stuffed[c] = w;
  }
  if (!CLinearPhaseIIR::ProcessGroup(filters, out, stuffed, count, outLen)) return false;
  for (uint32_t c = 0; c < count; ++c) qm::dsp::MulC(out[c], static_cast<float>(factor), out[c], outLen);
  return true;
}
