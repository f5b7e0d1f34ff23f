// Look-ahead peak limiter with gain for up to eight channels of float audio, and FastPow.
#pragma once

#include <cstdint>

#include "driver/common/KTL/ktl_common.h"

class CDspLimiter {
 public:
  static constexpr ULONG kMaxChannels = 8;
  static constexpr ULONG kBlock = 128;           // samples per block step
  static constexpr ULONG kHistory = 200;         // peak-history entries per channel
  static constexpr ULONG kHoldBlocks = 20;       // blocks a peak holds the gain down
  static constexpr ULONG kLatency = 2 * kBlock;  // samples the audio is delayed
  static constexpr ULONG kLanes = 16;            // lanes of the running block extremes

  // No buffers; gains 1.0; every channel marked changed; threshold 1.0.
  CDspLimiter();
  // Frees what Allocate made (the owners also call Free themselves).
  ~CDspLimiter();
  CDspLimiter(const CDspLimiter&) = delete;
  CDspLimiter& operator=(const CDspLimiter&) = delete;

  // Allocates the block buffers once (tag "DSPs") and resets; 1 on success, 0 when out of memory.
  int Allocate();
  // Frees every block buffer; the limiter must be allocated again before use.
  void Free();
  // Stores the mode word (all owners pass 0) and marks every channel changed.
  void SetMode(ULONG mode);
  // Linear gain of all channels, taken at once as their current gain.
  void SetGain(float gain);
  // Output ceiling as a linear level (1.0 = full scale).
  void SetThreshold(float threshold);
  // Reset, then keeps the format (its nChannels, at most 8, is the channel count used).
  void SetFormat(const qm::ktl::WaveFormatExtensible& format);
  // Clears the buffers, peak history and positions; current gains stay.
  void Reset();
  void ResetState();
  // Limits `count` samples of each channel in place; the output lags the input by 256 samples.
  void Process(float* const* channels, ULONG count);
  // max(|maximum|, |minimum|) of the samples; non-finite samples count as silence.
  static float PeakOf(const float* buffer, ULONG count);

  ULONG channels() const;
  float currentGain(ULONG channel) const { return current_[channel]; }
  float targetGain(ULONG channel) const { return target_[channel]; }
  bool allocated() const { return allocated_; }

 private:
  void ProcessBlock();
  void TrackPeaks();

  qm::ktl::WaveFormatExtensible format_{};
  float* in_[kMaxChannels] = {};   // two halves of kBlock
  float* out_[kMaxChannels] = {};  // two halves of kBlock
  ULONG half_ = 0;                 // output half being read; input goes to the other
  ULONG fill_ = 0;
  ULONG read_ = 0;
  float gain_[kMaxChannels];
  float current_[kMaxChannels];
  float target_[kMaxChannels];
  float peak_[kMaxChannels] = {};
  float held_[kMaxChannels] = {};
  bool changed_[kMaxChannels];
  float history_[kHistory][kMaxChannels] = {};  // per block, every channel's peak
  // Running extremes of the block being filled, per channel, found while it is copied in.
  float low_[kMaxChannels][kLanes] = {};
  float high_[kMaxChannels][kLanes] = {};
  ULONG historyIndex_ = 0;
  ULONG mode_ = 0;
  float threshold_ = 1.0f;
  bool allocated_ = false;
};

// base^exponent from tables, for base 2 (exponent rounded to a whole number, clamped to 0 … 15) or
// base 10 (steps of 1/200, exponent clamped to ±38); 0 for any other base; NaN exponents count as 0.
float FastPow(float base, float exponent);
