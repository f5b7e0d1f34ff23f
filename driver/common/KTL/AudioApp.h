// The virtual-surround engine: stream-side blocks, integer rate conversion to the 44.1 kHz
// processing rate and back, and the headphone convolution.
#pragma once

#include <cstdint>

#include "driver/common/KTL/SRC.h"
#include "driver/common/KTL/headphonefir.h"
#include "platform/dsp/memory.h"

class CAudioAppBase {
 public:
  virtual ~CAudioAppBase() = default;
  // The block's processing (the convolution).
  virtual void ProcessCore() = 0;
  // Clears every delay line and buffer.
  virtual void Reset() = 0;
};

class CAudioApp : public CAudioAppBase {
 public:
  static constexpr uint32_t kMaxInputs = 8;
  static constexpr uint32_t kOutputs = 2;
  static constexpr uint32_t kEngineBlock = CHeadphoneFir::HEADPHONEFIR_N;  // processing side
  static constexpr uint32_t kMaxStreamBlock = 1024;                        // EachChannelSampleCntMax
  static constexpr uint32_t kProcessingRate = 44100;

  // Sets up the convolution (Init); false when out of memory or the tables are missing.
  bool Init();
  // Stream rate, input channel count (≤ 8), output channel count, block hint. Rates that need a
  // factor other than 1 or 2 are refused (false): Process then leaves the data alone.
  bool SetFormat(uint32_t rate, uint32_t inputs, uint32_t outputs, uint32_t block);
  // Appends `count` samples of nIn inputs (2, 6 or 8) and returns as many from the output blocks
  // into the mOut (2) outputs, which may be inputs 0 and 1; the output lags by one stream-side
  // block. False (data untouched) when the engine cannot process this shape.
  bool Process(const float* const* inputs, uint32_t nIn, float* const* outputs, uint32_t mOut, uint32_t count);
  void ProcessCore() override;
  void Reset() override;

  CHeadphoneFir& fir() { return fir_; }
  int rateMode() const { return mode_; }             // 1 down, −1 up, 0 none
  uint32_t factor() const { return factor_; }
  uint32_t streamBlock() const { return streamBlock_; }
  bool configured() const { return configured_; }

 private:
  void ProcessBlock();
  void ConvertInput();
  void ConvertOutput();

  CHeadphoneFir fir_;
  CSrc src_[kMaxInputs];
  CSrc outSrc_[kOutputs];
  qm::dsp::FloatBuffer streamIn_[kMaxInputs];   // stream-side input blocks
  qm::dsp::FloatBuffer streamOut_[kOutputs];    // stream-side output blocks
  qm::dsp::FloatBuffer procIn_[kMaxInputs];     // processing-side inputs
  qm::dsp::FloatBuffer procOut_[kOutputs];      // processing-side outputs
  uint32_t rate_ = 0;
  int mode_ = 0;
  uint32_t factor_ = 1;
  uint32_t streamBlock_ = kEngineBlock;
  uint32_t inputs_ = kMaxInputs;
  uint32_t activeInputs_ = 0;  // channels seen by the last Process
  float gain_ = 1.0f;
  uint32_t fill_ = 0;
  bool ready_ = false;
  bool configured_ = false;
};
