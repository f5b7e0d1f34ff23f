// Software-processing nodes: a mute that silences the stream, a volume that scales it, the base of
// the effect nodes, and two small processing objects of the chip variants. The stream engine calls
// Process on them for every block (dispatch level, under its spin lock); they allocate nothing there.
#pragma once

#include "driver/device_nodes.h"
#include "driver/stream_engine.h"

inline constexpr ULONG PROCESS_NODE_TAG = PoolTag("DSPs");

// The linear gain of a level in 1/65536 dB; minus infinity is silence.
float LevelGain(LONG level);
// Silences a block as Process receives it: PCM's channel buffers, any other type's interleaved block.
void SilenceBlock(const WAVEFORMATEXTENSIBLE* format, PVOID buffer, ULONG frames);

// A one-channel software mute: value 0 mutes every channel of the stream. Nothing reaches the
// device or the store.
class CProcessMuteNode : public IProcessNode, public CMuteNodeBase {
 public:
  using CMuteNodeBase::CMuteNodeBase;
  DECLARE_STD_UNKNOWN()

  // One channel only (else STATUS_INSUFFICIENT_RESOURCES).
  NTSTATUS Init(ULONG sourceId, ULONG channelCount) override;

  NTSTATUS SetFormat(const WAVEFORMATEXTENSIBLE*) override { return STATUS_SUCCESS; }
  NTSTATUS Reset() override { return STATUS_SUCCESS; }
  // While muted: PCM zero-fills the channel buffers, other types the block.
  NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, PVOID buffer, ULONG frames) override;
  NTSTATUS ResetState() override { return STATUS_SUCCESS; }
};

// A device-backed volume that also scales the stream by the linear gain of each channel's level,
// while the selector input it feeds (if any) is selected.
class CProcessVolumeNode : public IProcessNode, public CVolumeNode, public CSelectorListenerPart {
 public:
  using CVolumeNode::CVolumeNode;
  ~CProcessVolumeNode() override;
  DECLARE_STD_UNKNOWN()

  // The volume's initialiser, then the gains of the channels' levels.
  NTSTATUS InitFromFeatureUnit(PTOPONODE entity, ULONG controlSelector, PDEVICE_OBJECT deviceObject);
  // The volume's setter, then the channel's gain from the requested level within the range,
  // whatever the device answered.
  NTSTATUS SetChannelLevel(ULONG channel, LONG level) override;
  // The volume's mode switch, then every stored channel of the new mode once more, and a second
  // notification.
  NTSTATUS SetChannelMode(ULONG mode, PCALLBACK_OBJECT callbackObject) override;
  // Every channel's level from the device through SetChannelLevel.
  NTSTATUS SaveSettings() override;

  NTSTATUS SetFormat(const WAVEFORMATEXTENSIBLE*) override { return STATUS_SUCCESS; }
  NTSTATUS Reset() override { return STATUS_SUCCESS; }
  // PCM only: channel i × gain i, over the format's, the node's and the engine's channels.
  NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, PVOID buffer, ULONG frames) override;
  NTSTATUS ResetState() override { return STATUS_SUCCESS; }

  // The linear gain of a channel (0 past the channels).
  float Gain(ULONG channel) const;

 protected:
  // The channel's gain from a level (nothing past the channels or without gains).
  void KeepGain(ULONG channel, LONG level);

  float* m_pGains = nullptr;  // channel count + 1, non-paged "VTag"; shared with Process
};

// The base of the effect nodes: an effect switch of the feature unit (one value, stored under the
// node's name), change flags the processing takes, and the stream format.
class CProcessEffectNode : public CEffectNode, public IProcessNode {
 public:
  CProcessEffectNode(PUNKNOWN outerUnknown, ULONG id, const GUID& identity = GUID{})
      : CEffectNode(outerUnknown, id, identity) {}
  DECLARE_STD_UNKNOWN()

  // The value from the device's channel 0, replaced by the stored one; the one source 0.
  NTSTATUS InitSwitchFromFeatureUnit(PTOPONODE entity, ULONG controlSelector, PDEVICE_OBJECT deviceObject);
  // Sends the value; both change flags are set whenever the control was reached; caches and stores
  // only what the device accepted.
  NTSTATUS SetValue(BYTE value) override;
  NTSTATUS GetValue(BYTE* value) override;
  NTSTATUS RestoreSettings() override;
  NTSTATUS SaveSettings() override;

  NTSTATUS SetFormat(const WAVEFORMATEXTENSIBLE* format) override;
  NTSTATUS Reset() override { return STATUS_SUCCESS; }
  NTSTATUS Process(const WAVEFORMATEXTENSIBLE*, PVOID, ULONG) override { return STATUS_SUCCESS; }
  NTSTATUS ResetState() override { return STATUS_SUCCESS; }

  // Takes change flag 0 or 1: true when it was set (it is clear afterwards).
  bool TakeChange(ULONG flag);

 protected:
  void SetChangeFlags();
  // Caches and stores the value.
  void KeepValue(BYTE value);

  PDEVICE_OBJECT m_pDeviceObject = nullptr;
  PTOPONODE m_pEntity = nullptr;  // not counted
  ULONG m_ulControlSelector = 0;
  LONG m_lChanged[2] = {0, 0};
  KSPIN_LOCK m_ProcessLock = 0;  // for the effect nodes' processing
  ULONG m_ulState = 0;
  WAVEFORMATEXTENSIBLE m_Format{};
};

// Scales (mode 1: × 0.25) or silences (mode 2) the PCM stream; other modes pass it.
class CQ1A2StreamHelper : public IProcessNode, public CUnknown {
 public:
  explicit CQ1A2StreamHelper(PUNKNOWN outerUnknown) : CUnknown(outerUnknown) {}
  DECLARE_STD_UNKNOWN()

  void SetMode(ULONG mode) { __atomic_store_n(&m_ulMode, mode, __ATOMIC_RELAXED); }
  NTSTATUS SetFormat(const WAVEFORMATEXTENSIBLE*) override { return STATUS_SUCCESS; }
  NTSTATUS Reset() override { return STATUS_SUCCESS; }
  NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, PVOID buffer, ULONG frames) override;
  NTSTATUS ResetState() override { return STATUS_SUCCESS; }

 protected:
  ULONG m_ulMode = 0;
};

// Exchanges the two surround pairs (channels 4 and 6, 5 and 7) of an eight-channel PCM stream.
class CSurroundSwapProcess : public IProcessNode, public CUnknown {
 public:
  explicit CSurroundSwapProcess(PUNKNOWN outerUnknown) : CUnknown(outerUnknown) {}
  DECLARE_STD_UNKNOWN()

  NTSTATUS SetFormat(const WAVEFORMATEXTENSIBLE*) override { return STATUS_SUCCESS; }
  NTSTATUS Reset() override { return STATUS_SUCCESS; }
  NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, PVOID buffer, ULONG frames) override;
  NTSTATUS ResetState() override { return STATUS_SUCCESS; }
};
