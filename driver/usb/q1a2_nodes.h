// The Q1A2 chip's nodes. Its mutes and its master volume also act on the stream in software where
// the chip has no control of its own: on the S/PDIF output (channel mode 3), or while the recording
// selector takes the input the node feeds. The mute of the analogue-mix units is the chip's own
// (read from the device, never written), and the LED switch drives the chip's LED bits through a
// chip register. Every node is non-paged "Q1A2"; Process runs at dispatch level under the engine's
// spin lock and reads the conditions and gains without a lock.
#pragma once

#include "driver/process_nodes.h"

class CQ1A2Device;

inline constexpr ULONG Q1A2_NODE_TAG = PoolTag("Q1A2");
// The channel mode (the output type below the node) in which the soft nodes act: S/PDIF.
inline constexpr ULONG Q1A2_SOFT_MODE = 3;

// The processing part of the Q1A2 mutes: the block is silenced while the mute (channel 0's value)
// is on and the node's condition holds.
template <class MuteBase>
class CQ1A2MuteProcess : public IProcessNode, public MuteBase {
 public:
  CQ1A2MuteProcess(PUNKNOWN outerUnknown, ULONG id) : MuteBase(outerUnknown, id) {}
  NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override {
    if (IsEqualGUIDAligned(iid, IID_IProcessNode)) return this->AnswerInterface(object, static_cast<IProcessNode*>(this));
    return MuteBase::NonDelegatingQueryInterface(iid, object);
  }
  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override { return this->OuterQueryInterface(iid, object); }
  ULONG AddRef() override { return this->OuterAddRef(); }
  ULONG Release() override { return this->OuterRelease(); }

  NTSTATUS SetFormat(const WAVEFORMATEXTENSIBLE*) override { return STATUS_SUCCESS; }
  NTSTATUS Reset() override { return STATUS_SUCCESS; }
  NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, PVOID buffer, ULONG frames) override {
    if (this->m_pValues && __atomic_load_n(&this->m_pValues[0], __ATOMIC_RELAXED) && Silences())
      SilenceBlock(format, buffer, frames);
    return STATUS_SUCCESS;
  }
  NTSTATUS ResetState() override { return STATUS_SUCCESS; }

 protected:
  // Whether a muted node silences the stream now.
  virtual bool Silences() const { return true; }
};

// The mute of the analogue-mix units: the device's mute is read (at start and on a device report),
// a change is only cached and stored; the stream is silenced while it is on.
class CQ1A2MuteNode : public CQ1A2MuteProcess<CMuteNode> {
 public:
  using CQ1A2MuteProcess::CQ1A2MuteProcess;
  NTSTATUS SetChannelValue(ULONG channel, BYTE value) override;
};

// The master unit's mute: the device's own, and in software while the output is S/PDIF.
class CQ1A2SoftMuteNode : public CQ1A2MuteProcess<CMuteNode> {
 public:
  using CQ1A2MuteProcess::CQ1A2MuteProcess;
  NTSTATUS SetChannelMode(ULONG mode, PCALLBACK_OBJECT callbackObject) override;
  ULONG ProcessMode() const { return __atomic_load_n(&m_ulProcessMode, __ATOMIC_RELAXED); }

 protected:
  bool Silences() const override { return ProcessMode() == Q1A2_SOFT_MODE; }
  ULONG m_ulProcessMode = 0;  // the channel mode as Process reads it
};

// The S/PDIF-in unit's mute: the device's own, and in software while the recording selector takes
// the input this node feeds (with no selector downstream, whenever it is on).
class CQ1A2SoftMuteNodeEx : public CQ1A2MuteProcess<CMuteNodeEx> {
 public:
  using CQ1A2MuteProcess::CQ1A2MuteProcess;

 protected:
  bool Silences() const override { return SelectedInput() == InputNumber(); }
};

// The master unit's volume: the device's own, and in software by each channel's gain while the
// output is S/PDIF. It keeps one gain per channel of the control, however many it has.
class CQ1A2SoftVolumeNode : public CProcessVolumeNode {
 public:
  using CProcessVolumeNode::CProcessVolumeNode;
  // The volume's setter (its refusal returned), then the channel's gain from the level it keeps.
  NTSTATUS SetChannelLevel(ULONG channel, LONG level) override;
  // The volume's mode switch, then every gain again.
  NTSTATUS SetChannelMode(ULONG mode, PCALLBACK_OBJECT callbackObject) override;
  // The volume's read-back, then every gain again.
  NTSTATUS SaveSettings() override;
  // PCM only, while the output is S/PDIF: channel i × gain i.
  NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, PVOID buffer, ULONG frames) override;
  ULONG ProcessMode() const { return __atomic_load_n(&m_ulProcessMode, __ATOMIC_RELAXED); }

 protected:
  void KeepGains();
  ULONG m_ulProcessMode = 0;
};

// A switch of the chip that lights its LED bits through vendor control 1 (0x10 for on, 0x30 for
// off, mask 0x30); one channel, cached and stored as the chip switches are.
class CQ1A2SwitchNode : public CChipSwitchNode {
 public:
  using CChipSwitchNode::CChipSwitchNode;
  NTSTATUS GetChannelValue(ULONG channel, BYTE* value) override;
  // Channel 0 with a chip only (else STATUS_INVALID_PARAMETER); a refused register write is returned
  // and leaves the value as it was.
  NTSTATUS SetChannelValue(ULONG channel, BYTE value) override;
  CQ1A2Device* Chip() const { return m_pChip; }

 protected:
  friend NTSTATUS InitQ1A2SwitchNode(CQ1A2SwitchNode*, PTOPONODE, PDEVICE_OBJECT, CQ1A2Device*);
  CQ1A2Device* m_pChip = nullptr;  // not counted: the device holds the node
};

// The switch node of an entity: one channel from source 0, the stored value of channel 0 (else 0),
// and the chip. deviceObject keys the store.
NTSTATUS InitQ1A2SwitchNode(CQ1A2SwitchNode* node, PTOPONODE entity, PDEVICE_OBJECT deviceObject, CQ1A2Device* chip);
