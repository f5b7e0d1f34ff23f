// The software DSP chain of a wave stream: format checks and the selection of sample-rate
// converter stages between 44.1, 48, 88.2, 96, 176.4 and 192 kHz.
#pragma once

#include <cstdint>

#include "driver/common/KTL/ktl_common.h"
#include "platform/dsp/filters.h"

inline constexpr ULONG MAX_SOFTWARE_DSP_PROCESS_CHANNELS = 8;

// Checks and keeps the float formats of the channel stage.
class CChannelConversion {
 public:
  // Both IEEE float (tag 3, or extensible with the float subformat) with at most 8 channels.
  bool SetFormat(const qm::ktl::WaveFormatExtensible& in, const qm::ktl::WaveFormatExtensible& out);
  bool initialised = false;
  qm::ktl::WaveFormatExtensible inFormat{};
  qm::ktl::WaveFormatExtensible outFormat{};
};

// One stage of the chain; the virtual table is the stages' shared table of operations.
class CDspStage {
 public:
  virtual ~CDspStage() = default;
  // Bytes of the per-channel work buffer.
  virtual ULONG WorkBufferSize() const = 0;
  // Bytes of the per-channel filter state.
  virtual ULONG StateSize() const = 0;
  // Consumes `frames` samples of each channel into the stage's output buffers; false when the stage
  // does not process or the output would not fit.
  virtual bool Process(const float* const* in, ULONG channels, ULONG frames) = 0;
  virtual void Reset() = 0;
};

// The split stage: both formats, their float versions and the channel conversion.
class CDspSplit final : public CDspStage {
 public:
  ULONG WorkBufferSize() const override { return 4; }
  ULONG StateSize() const override { return 4; }
  bool Process(const float* const*, ULONG, ULONG) override { return false; }
  void Reset() override {}
  // Stores the formats, derives the float versions and hands them to the channel conversion.
  bool SetFormat(const qm::ktl::WaveFormatExtensible& in, const qm::ktl::WaveFormatExtensible& out);
  // IEEE float, 32 bits, nBlockAlign 4 × channels; extensible formats keep their tag with the float subformat.
  static qm::ktl::WaveFormatExtensible FloatVersion(const qm::ktl::WaveFormatExtensible& format);

  CChannelConversion* conversion = nullptr;  // tag "DSPS"
  qm::ktl::WaveFormatExtensible inFormat{}, outFormat{}, inFloat{}, outFloat{};
};

// A converter stage: direction and per-channel buffers (tag "SRCX").
class CSrcStage : public CDspStage {
 public:
  static constexpr ULONG kCapacity = 7680;  // output floats per channel
  ~CSrcStage() override;
  // Per-channel filter states, work and output buffers; false when out of memory.
  virtual bool Allocate() = 0;
  void Free();
  // 1 up, 0 down.
  void SetDirection(ULONG up) { direction = up ? 1 : 0; }
  const float* Output(ULONG channel) const { return channel < MAX_SOFTWARE_DSP_PROCESS_CHANNELS ? output_[channel] : nullptr; }
  ULONG OutputCount() const { return position_; }

  ULONG direction = 1;

 protected:
  bool AllocateBuffers();
  float* work_[MAX_SOFTWARE_DSP_PROCESS_CHANNELS] = {};
  float* output_[MAX_SOFTWARE_DSP_PROCESS_CHANNELS] = {};
  ULONG position_ = 0;
};

// Up or down by 2 (66 taps) or 4 (132 taps), a multi-rate FIR per channel.
class CSrcFactorStage final : public CSrcStage {
 public:
  explicit CSrcFactorStage(ULONG factor) : factor_(factor) {}
  bool Allocate() override;
  ULONG WorkBufferSize() const override { return TapCount() * 4; }
  ULONG StateSize() const override { return TapCount() * 12; }
  bool Process(const float* const* in, ULONG channels, ULONG frames) override;
  // Re-initialises the filters for the direction: up factor / down 1, or up 1 / down factor.
  void Reset() override;
  ULONG factor() const { return factor_; }
  ULONG TapCount() const { return factor_ == 2 ? 66 : 132; }

 private:
  ULONG factor_;
  qm::dsp::FirMr filter_[MAX_SOFTWARE_DSP_PROCESS_CHANNELS];
};

// 44.1 ↔ 48 kHz, polyphase: 160 phases of 20 taps up, 147 phases of 24 taps down.
class CSrc160147Stage final : public CSrcStage {
 public:
  bool Allocate() override;
  ULONG WorkBufferSize() const override { return 2 * 24 * 4; }
  ULONG StateSize() const override { return 24 * 4; }
  bool Process(const float* const* in, ULONG channels, ULONG frames) override;
  // Loads the first phase, clears the delay lines and the phase counters.
  void Reset() override;
  ULONG Taps() const { return direction ? 20 : 24; }

 private:
  const float* phaseTaps_[MAX_SOFTWARE_DSP_PROCESS_CHANNELS] = {};  // the channel's current phase
  ULONG phase_[MAX_SOFTWARE_DSP_PROCESS_CHANNELS] = {};
  bool skip_[MAX_SOFTWARE_DSP_PROCESS_CHANNELS] = {};  // down: the next input is the extra one of a wrap
};

class CDspInterleaveSrc {
 public:
  CDspInterleaveSrc() = default;
  ~CDspInterleaveSrc();
  CDspInterleaveSrc(const CDspInterleaveSrc&) = delete;
  CDspInterleaveSrc& operator=(const CDspInterleaveSrc&) = delete;

  // Resets the factor-2, factor-4, 44.1/48 kHz and split stages; positions cleared.
  void Reset();
  // Checks both formats (first failure: DbgPrint and false), sets up the split stage and selects
  // the converter sequence for the rates.
  bool SetFormat(const qm::ktl::WaveFormatExtensible& in, const qm::ktl::WaveFormatExtensible& out);

  bool created = false;
  qm::ktl::WaveFormatExtensible inFormat{}, outFormat{};
  CDspSplit* m_pSplit = nullptr;        // tag "DSPS"
  CSrcFactorStage* m_pSrc2 = nullptr;   // tag "DSPS"
  CSrcFactorStage* m_pSrc4 = nullptr;   // tag "DSPS"
  CSrc160147Stage* m_pSrc441 = nullptr; // tag "DSPS"
  CDspStage* sequence[3] = {};          // split first, then up to two converters
  void* workBuffer = nullptr;           // 0x1E000 bytes, tag "DSPS"
};

inline constexpr ULONG kSoftwareDspWorkBytes = 0x1E000;

// Allocates the stages and the work buffer of a constructed chain; false when one allocation fails
// (what was made is freed again) or the chain already exists.
bool CreateSoftwareDsp(CDspInterleaveSrc* chain);
// Frees the work buffer and every stage with its buffers.
void DeleteSoftwareDsp(CDspInterleaveSrc* chain);

// The converter stages for a rate pair: up to two {factor (2, 4, or 160 for 160:147), up} entries.
struct SrcStep {
  ULONG factor;
  bool up;
};
// Number of steps (0-2) for the pair, -1 when a rate is not in the list.
int SelectSrcSteps(ULONG inRate, ULONG outRate, SrcStep steps[2]);
