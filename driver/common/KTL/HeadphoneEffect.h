// Headphone effect: renders 6 or 8 channels to two headphone channels with virtual speaker
// placement (short FIR sections on speaker-pair sums and differences) and a four-line feedback
// delay network for the room, all histories in one circular delay memory.
#pragma once

#include <cstdint>

#include "driver/common/KTL/ktl_common.h"

class CHeadphoneEffect {
 public:
  static constexpr ULONG kMaxMemory = 7155;  // floats: the 96 kHz set-up's memory length
  static constexpr ULONG kInputs = 8;
  static constexpr ULONG kMaxSectionTaps = 42;

  // The parameter record of one rate, unpacked from the driver's table.
  struct Params {
    uint32_t taps[4];          // T1-T4
    uint32_t tapGains;         // G
    float tapGain[4][4];       // g_kj
    float f[36];               // F0-F35
    uint32_t sectionTaps[7];   // c1-c7
    float section[7][kMaxSectionTaps];
    float earLeft[7], earRight[7];
    float outLeft[15], outRight[15];
    float feedback[4][4];      // M, row k writes line k
    uint32_t lineLength[4];    // L1-L4
  };

  // Cleared (rate code 0, channel value 0).
  CHeadphoneEffect();

  // Header values zero (rate code 0), memory length 3588, cursor at the start, memory cleared.
  void Clear();
  // Stores the requested rate (Hz) and channel value (channel count − 1); applied by the next Process.
  void SetFormat(ULONG sampleRate, ULONG channelValue);
  // True when the requested rate code has a record and the requested channel value is below 8.
  bool IsValid() const;
  // Applies the requested values and clears the memory; an invalid request falls back to the active one.
  void Prepare();
  // Makes the requested rate code active and clears the memory over that rate's length.
  void Reset();
  // inputs: 8 channel buffers (FL, FR, FC, LFE, BL, BR, SL, SR), read only; outputs: left and
  // right buffers of n samples on the 16-bit grid (they may be inputs 0 and 1).
  void Process(const float* const* inputs, float* const* outputs, ULONG n);

  // Rate code of a sample rate: 48000 → 0, 44100 → 1, 32000 → 2, 96000 → 16, 88200 → 17, other → 1.
  static ULONG RateCode(ULONG sampleRate);
  // Memory length in floats of a rate code (0 for a code without a record).
  static ULONG MemoryLength(ULONG rateCode);
  // Unpacks and checks the record of a rate code; false when there is none or it is malformed.
  static bool LoadParams(ULONG rateCode, Params* params);
  // The ear value v limited and rounded to a 16-bit step: a whole number in −32768 … 32767.
  static float Quantize16(float v);

  ULONG activeRateCode() const { return activeRate_; }
  ULONG activeChannelValue() const { return activeChannels_; }
  ULONG memoryLength() const { return memoryLength_; }

 private:
  void ClearMemory(ULONG length);
  void Activate(ULONG rateCode);

  ULONG activeRate_ = 0;
  ULONG activeChannels_ = 0;
  ULONG requestedRate_ = 0;
  ULONG requestedChannels_ = 0;
  ULONG memoryLength_ = 0;
  ULONG cursor_ = 0;
  bool paramsReady_ = false;
  Params params_{};
  // Region starts (distance behind the cursor) of every history in the memory.
  ULONG lineBase_[4] = {};
  ULONG highPassBase_[4] = {};
  ULONG sectionBase_[7] = {};
  ULONG outputBase_[2] = {};
  void ProcessChunk(const float* const* inputs, float* out0, float* out1, ULONG offset, ULONG n);
  // ProcessChunk in vectors of type V (M: the integer vector of its width), and its AVX and
  // AVX-512 forms.
  template <typename V, typename M>
  void ProcessChunkOf(const float* const* inputs, float* out0, float* out1, ULONG offset, ULONG n);
  [[gnu::target("avx")]] void ProcessChunkAvx(const float* const* inputs, float* out0, float* out1, ULONG offset,
                                              ULONG n);
  [[gnu::target("avx512f")]] void ProcessChunkAvx512(const float* const* inputs, float* out0, float* out1,
                                                     ULONG offset, ULONG n);

  // Everything but the high-passes' recursions runs over whole chunks (vectorised over time); the
  // sections and output stages on linear copies of their histories.
 public:
  static constexpr ULONG kChunk = 128;

 private:
  static constexpr ULONG kSectionHistory = 2 * kMaxSectionTaps;
  // The delay network's signals over a chunk: the left and right speakers with the LFE, then per
  // line the early taps, the high-pass's input (after its two older ones), its terms and output,
  // and the line's new input.
  float speaker_[2][kChunk] = {};
  float taps_[4][kChunk] = {};
  float mix_[4][2 + kChunk] = {};
  float hpTerm_[4][kChunk] = {};
  float lineIn_[4][kChunk] = {};
  ULONG reach_ = kChunk;  // the longest piece whose taps all read older memory
  float sectionIn_[7][kSectionHistory + kChunk] = {};
  float stageIn_[2][5][2 + kChunk] = {};  // per ear: E, U, V or W, P or Q, X or Y
  // The circular memory, stored twice in a row so every history window is contiguous.
  float memory_[2 * kMaxMemory] = {};
};
