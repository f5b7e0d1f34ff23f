// Partitioned FFT convolution of five virtual speakers with head filters and a shared room tail,
// followed by crosstalk cancellation.
#pragma once

#include <cstdint>

#include "driver/common/KTL/SimpleSampleDelay.h"
#include "platform/dsp/fft.h"
#include "platform/dsp/filters.h"
#include "platform/dsp/memory.h"

class CHeadphoneFir {
 public:
  static constexpr uint32_t HEADPHONEFIR_N = 512;    // block length
  static constexpr uint32_t kFft = 2 * HEADPHONEFIR_N;
  static constexpr uint32_t kSpectrum = kFft + 2;         // floats of an interleaved spectrum
  static constexpr uint32_t kSlot = kFft + 16;            // a spectrum's stride: 64-byte aligned
  static constexpr uint32_t kSources = 5;
  static constexpr uint32_t kMaxHeadParts = 2;       // 1024-tap heads
  static constexpr uint32_t kMaxTailParts = 14;      // 7168-tap tails
  static constexpr uint32_t kCrosstalkTaps = 256;
  static constexpr int ROOMSIZE_UNDEFINED = -1;
  static constexpr int SPEAKERANGLE_UNDEFINED = -1;
  static constexpr int CTCANGLE_UNDEFINED = -1;

  // FFT set-up and buffers; codes undefined, then room code 1, angle code 29, crosstalk off.
  // False when out of memory or the tables are missing.
  bool Init();
  // Room 0 → code 3, 1 → 2, 2 → 1, other → 2; unknown angle codes become 24; loads the filters.
  void SetRoomAndAngle(int room, int angleCode);
  // Cuts the filters into 512-tap partitions and stores their spectra. nhead 10 (or 5, the
  // symmetric pairs as sum and difference), headlen and taillen multiples of 512, ntail 2;
  // anything else leaves the current filters and returns false.
  bool LoadHeadTail(const float* head, uint32_t nhead, uint32_t headlen, const float* tail, uint32_t ntail,
                    uint32_t taillen);
  // 5, 10, 15, 20 or 30 degrees: cancellation filters of that angle; anything else: off (the
  // pass-through is delayed by 255 samples like the filters). The histories are cleared on a change.
  void SetCrosstalkAngle(int degrees);
  // Clears delay lines, overlaps and histories.
  void Reset();
  // Renders one 512-sample block of 2, 6 or 8 inputs to 2 outputs; other shapes return false
  // with the outputs untouched.
  bool Process(float* const* outputs, uint32_t nOutCh, const float* const* inputs, uint32_t nInCh, uint32_t len);

  int roomCode() const { return roomCode_; }
  int angleCode() const { return angleCode_; }
  int crosstalkAngle() const { return crosstalkAngle_; }

 private:
  void ProcessBlock(float* left, float* right);
  // Lays a ring of spectrum slots out again for a new partition count, current slot first, and
  // clears the slots it grows into.
  static void ResizeRing(float* slots, uint32_t oldParts, uint32_t newParts, uint32_t index);
  float* HeadSpectrum(uint32_t filter, uint32_t part) { return head_.data() + (filter * kMaxHeadParts + part) * kSlot; }
  float* TailSpectrum(uint32_t ear, uint32_t part) { return tail_.data() + (ear * kMaxTailParts + part) * kSlot; }
  float* SourceSlot(uint32_t source, uint32_t slot) { return inputFdl_.data() + (source * kMaxHeadParts + slot) * kSlot; }
  float* TailSlot(uint32_t slot) { return tailFdl_.data() + slot * kSlot; }

  qm::dsp::RealFft fft_;
  int roomCode_ = ROOMSIZE_UNDEFINED;
  int angleCode_ = SPEAKERANGLE_UNDEFINED;
  int crosstalkAngle_ = CTCANGLE_UNDEFINED;
  uint32_t nhead_ = 10;
  uint32_t headParts_ = 0;
  uint32_t tailParts_ = 0;
  uint32_t headIndex_ = 0;
  uint32_t tailIndex_ = 0;
  // Spectra are interleaved (the kit's layout without repacking), one per kSlot floats.
  qm::dsp::FloatBuffer head_;      // 10 filters × 2 partitions
  qm::dsp::FloatBuffer tail_;      // 2 ears × 14 partitions
  qm::dsp::FloatBuffer inputFdl_;  // 5 sources × 2 slots
  qm::dsp::FloatBuffer tailFdl_;   // 14 slots
  qm::dsp::FloatBuffer sourceFrames_;  // 5 sources × 1024: the previous block, then the current one
  qm::dsp::FloatBuffer frame_;     // 1024: a filter partition, zero-padded; the inverse's output
  qm::dsp::FloatBuffer accLeft_, accRight_;  // one spectrum each
  qm::dsp::FloatBuffer mid_, side_;  // 512 each
  qm::dsp::Fir crosstalkSum_, crosstalkDiff_;
  CSimpleSampleDelay bypassLeft_, bypassRight_;
  bool crosstalkOn_ = false;
  bool ready_ = false;
};
