// FIR, multi-rate FIR and IIR filters of the signal-processing kit. Each filter owns its taps and
// delay line (allocated through the kit's memory hooks at Init; nothing is allocated while filtering).
#pragma once

#include <cstddef>

#include "platform/dsp/memory.h"

namespace qm::dsp {

// Direct-form FIR: y[n] = Σ taps[k] · x[n − k].
class Fir {
 public:
  // Copies the taps (at least one) and clears the delay line; false when out of memory.
  bool Init(const float* taps, size_t count);
  // Replaces the taps without allocating when count fits the first Init's; clears the delay line.
  bool SetTaps(const float* taps, size_t count);
  // Filters n samples; src and dst may alias.
  void Process(const float* src, float* dst, size_t n);
  // Clears the delay line.
  void Reset();
  size_t taps() const { return count_; }

 private:
  FloatBuffer taps_;     // reversed, so the inner loop walks both arrays forward
  FloatBuffer history_;  // the last count − 1 inputs, twice, so every window is contiguous
  size_t capacity_ = 0;
  size_t count_ = 0;
  size_t pos_ = 0;
};

// Multi-rate FIR: the input is sampled up by upFactor (at upPhase), filtered with the taps and
// sampled down by downFactor (at downPhase). n inputs give n × upFactor / downFactor outputs.
class FirMr {
 public:
  // Factors 1 … 256, phases below their factor; false for bad values or out of memory.
  bool Init(const float* taps, size_t count, int upFactor, int upPhase, int downFactor, int downPhase);
  // New factors and phases with the same taps, without allocating; clears the delay line.
  bool SetFactors(int upFactor, int upPhase, int downFactor, int downPhase);
  // Filters n inputs into dst; returns the outputs written (at most the bound below).
  size_t Process(const float* src, size_t n, float* dst);
  // Largest output count for n inputs.
  size_t MaxOutput(size_t n) const;
  // Clears the delay line and restarts both phases.
  void Reset();
  int upFactor() const { return up_; }
  int downFactor() const { return down_; }

 private:
  FloatBuffer taps_;
  FloatBuffer history_;  // the up-sampled stream, twice
  size_t count_ = 0;
  size_t pos_ = 0;
  int up_ = 1, upPhase_ = 0, down_ = 1, downPhase_ = 0;
  int downCounter_ = 0;
};

// IIR of order 1 … 8 in transposed direct form II; coefficients b0 … bN, a0 … aN (divided by a0).
class Iir {
 public:
  static constexpr int kMaxOrder = 8;
  // False for a bad order or a0 = 0.
  bool Init(const float* b, const float* a, int order);
  void Process(const float* src, float* dst, size_t n);
  void Reset();
  int order() const { return order_; }
  // Normalised coefficients and the delay state, for filters that run several channels in lockstep.
  const float* b() const { return b_; }
  const float* a() const { return a_; }
  float* state() { return z_; }

 private:
  int order_ = 0;
  float b_[kMaxOrder + 1] = {};
  float a_[kMaxOrder + 1] = {};
  float z_[kMaxOrder + 1] = {};
};

}  // namespace qm::dsp
