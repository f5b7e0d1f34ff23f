// Device-backed nodes: each mirrors one control of a USB Audio Class entity. Reads come from the
// node's cache; a change goes to the device through the entity, is cached, and is stored under
// "Settings" so that it survives a restart and is written to the device again after a power cycle.
// Switch and level values are stored per channel mode (the output type they feed):
// "Unit05_ 1_0" is node 5, mode 1, channel 0. Passive level.
#pragma once

#include "driver/feature_unit.h"
#include "driver/topo_node.h"

inline constexpr ULONG DEVICE_TERMINAL_TAG = PoolTag("Term");
inline constexpr ULONG MIXER_TEMP_TAG = PoolTag("TMix");
// Characters of a stored-value prefix, terminator included.
inline constexpr ULONG NODE_VALUE_PREFIX_CHARS = 19;
// The input gain pad's channel for "every channel".
inline constexpr ULONG ALL_CHANNELS = 0xFFFFFFFF;

// --- Stored values. A name that does not fit its buffer addresses nothing: reads then find no
// value and writes store nothing. ---

// Per channel: "Unit%02d_%2d_" of the node id and channel mode, the channel appended.
NTSTATUS ReadChannelSetting(PDEVICE_OBJECT deviceObject, ULONG nodeId, ULONG mode, ULONG channel, PVOID data,
                            ULONG size);
NTSTATUS WriteChannelSetting(PDEVICE_OBJECT deviceObject, ULONG nodeId, ULONG mode, ULONG channel, PVOID data,
                             ULONG size);
// One value per node: "Unit%02d_" of the node id.
NTSTATUS ReadNodeSetting(PDEVICE_OBJECT deviceObject, ULONG nodeId, PVOID data, ULONG size);
NTSTATUS WriteNodeSetting(PDEVICE_OBJECT deviceObject, ULONG nodeId, PVOID data, ULONG size);
// The per-node name, for values with an index of their own (the effect nodes).
bool NodeSettingName(ULONG nodeId, PWCHAR name, ULONG nameChars);

// A node that feeds one input of a selector and follows its selection.
class CSelectorListenerPart : public ITopoSelectorListener {
 public:
  NTSTATUS SelectionChanging(ULONG, ULONG) override { return STATUS_SUCCESS; }
  NTSTATUS SetSelectedInput(ULONG input) override;
  NTSTATUS SetInputNumber(ULONG number) override;
  // The selector input this node feeds (0 until linked) and the selector's current input.
  ULONG InputNumber() const { return __atomic_load_n(&m_ulInputNumber, __ATOMIC_RELAXED); }
  ULONG SelectedInput() const { return __atomic_load_n(&m_ulSelectedInput, __ATOMIC_RELAXED); }

 protected:
  ULONG m_ulInputNumber = 0;
  ULONG m_ulSelectedInput = 0;
};

// --- Switches ---

// The device-backed switch behaviour on a switch kind base. SetChannelValue sends the value (the
// device's answer is not used), caches and stores it.
template <class KindBase>
class CDeviceSwitchNode : public KindBase {
 public:
  CDeviceSwitchNode(PUNKNOWN outerUnknown, ULONG id) : KindBase(outerUnknown, id) {}

  NTSTATUS SetChannelValue(ULONG channel, BYTE value) override;
  // Loads, applies and stores the values of the new mode (channels under its rule), then announces
  // the node on the callback object when one is given.
  NTSTATUS SetChannelMode(ULONG mode, PCALLBACK_OBJECT callbackObject) override;
  // Writes every cached channel again through SetChannelValue.
  NTSTATUS RestoreSettings() override;
  // Reads every channel from the device into the cache and the store.
  NTSTATUS SaveSettings() override;

 protected:
  void Keep(ULONG channel, BYTE value);
};

class CMuteNode : public CDeviceSwitchNode<CMuteNodeBase> {
 public:
  using CDeviceSwitchNode::CDeviceSwitchNode;
};
class CAgcNode : public CDeviceSwitchNode<CAgcNodeBase> {
 public:
  using CDeviceSwitchNode::CDeviceSwitchNode;
};
class CLoudnessNode : public CDeviceSwitchNode<CLoudnessNodeBase> {
 public:
  using CDeviceSwitchNode::CDeviceSwitchNode;
};

// Caches and stores only what the device accepted; success either way.
class CVendorSwitchNode : public CDeviceSwitchNode<CVendorSwitchNodeBase> {
 public:
  using CDeviceSwitchNode::CDeviceSwitchNode;
  NTSTATUS SetChannelValue(ULONG channel, BYTE value) override;
};

// A mute that feeds a selector input.
class CMuteNodeEx : public CMuteNode, public CSelectorListenerPart {
 public:
  using CMuteNode::CMuteNode;
  DECLARE_STD_UNKNOWN()
};

// A switch of the chip itself: its values are cached and stored, never sent to the device.
class CChipSwitchNode : public CDeviceSwitchNode<CChipSwitchNodeBase> {
 public:
  using CDeviceSwitchNode::CDeviceSwitchNode;
  // The channels (zero, then the stored values of mode 0) and the device object that keys the store.
  NTSTATUS InitStored(ULONG sourceId, ULONG channelCount, PDEVICE_OBJECT deviceObject);
  NTSTATUS SetChannelValue(ULONG channel, BYTE value) override;
  NTSTATUS SaveSettings() override { return STATUS_SUCCESS; }
};

// --- Levels ---

// How a level node treats minus infinity, "every channel" and a value read back.
enum class LevelRule {
  Volume,   // minus infinity goes to the device; SaveSettings fails for an unchanged value
  Tone,     // minus infinity sends the minimum and caches minus infinity
  GainPad,  // minus infinity is the minimum; ALL_CHANNELS sets every channel
};

template <class KindBase, LevelRule Rule>
class CDeviceLevelNode : public KindBase {
 public:
  CDeviceLevelNode(PUNKNOWN outerUnknown, ULONG id) : KindBase(outerUnknown, id) {}

  // Channels 0 to count − 1 (the gain pad reads ALL_CHANNELS as channel 0).
  NTSTATUS GetChannelLevel(ULONG channel, PLONG level) override;
  // Clamps to the range and sends the value truncated to the step; caches and stores only what the
  // device accepted; success either way.
  NTSTATUS SetChannelLevel(ULONG channel, LONG level) override;
  NTSTATUS SetChannelMode(ULONG mode, PCALLBACK_OBJECT callbackObject) override;
  NTSTATUS RestoreSettings() override;
  NTSTATUS SaveSettings() override;

 protected:
  // What the device gets for a cached level: truncated to the step (no step: as it is).
  LONG DeviceLevel(LONG level) const;
  // The level within the range; a range with minimum above maximum clamps nothing.
  LONG Clamped(LONG level) const;
  void Keep(ULONG channel, LONG level);
  // One channel through the entity; caches and stores on success.
  NTSTATUS SetOne(ULONG channel, LONG level);
};

class CVolumeNode : public CDeviceLevelNode<CVolumeNodeBase, LevelRule::Volume> {
 public:
  using CDeviceLevelNode::CDeviceLevelNode;
};
class CBassNode : public CDeviceLevelNode<CBassNodeBase, LevelRule::Tone> {
 public:
  using CDeviceLevelNode::CDeviceLevelNode;
};
class CMidNode : public CDeviceLevelNode<CMidNodeBase, LevelRule::Tone> {
 public:
  using CDeviceLevelNode::CDeviceLevelNode;
};
class CTrebleNode : public CDeviceLevelNode<CTrebleNodeBase, LevelRule::Tone> {
 public:
  using CDeviceLevelNode::CDeviceLevelNode;
};
class CInputGainPadNode : public CDeviceLevelNode<CInputGainPadNodeBase, LevelRule::GainPad> {
 public:
  using CDeviceLevelNode::CDeviceLevelNode;
};

// --- Terminals, mixer, selector, clock, type selector ---

class CInputTerminalNode : public CInputTerminalNodeBase {
 public:
  using CInputTerminalNodeBase::CInputTerminalNodeBase;
  // The entity's current type and its jacks, again.
  NTSTATUS SaveSettings() override;
};

// Stands for one of its entity's terminal types (typeOffset).
class COutputTerminalNode : public COutputTerminalNodeBase {
 public:
  COutputTerminalNode(PUNKNOWN outerUnknown, ULONG id, ULONG typeOffset = 0)
      : COutputTerminalNodeBase(outerUnknown, id), m_ulTypeOffset(typeOffset) {}
  // One type (the entity's type at the offset) with that type's jacks, the one source 0.
  NTSTATUS InitFromEntity(PTOPONODE entity, const EndpointInfo* identity);
  // The jacks of its type, again.
  NTSTATUS SaveSettings() override;

 protected:
  ULONG m_ulTypeOffset;
};

class CMixerNode : public CMixerNodeBase {
 public:
  using CMixerNodeBase::CMixerNodeBase;
  // As many sources as the entity has, all 0 until the entity writes the real ids.
  NTSTATUS InitFromEntity(PTOPONODE entity);

 protected:
  PTOPONODE m_pEntity = nullptr;  // not counted
};

class CSelectorNode : public CSelectorNodeBase {
 public:
  using CSelectorNodeBase::CSelectorNodeBase;
  // The entity's inputs; the selection from the device, replaced by the stored one, within 1 … n.
  NTSTATUS InitFromEntity(PTOPONODE entity, PDEVICE_OBJECT deviceObject);
  // 1 … n, through the entity; listeners are told and the input is stored.
  NTSTATUS Select(ULONG input) override;
  NTSTATUS RestoreSettings() override { return Select(m_ulSelected); }
  // The device's selection into the cache (not stored).
  NTSTATUS SaveSettings() override;

 protected:
  PDEVICE_OBJECT m_pDeviceObject = nullptr;
  PTOPONODE m_pEntity = nullptr;  // not counted
};

class CClockNode : public CClockNodeBase {
 public:
  using CClockNodeBase::CClockNodeBase;
  // The entity's rates (a clock without rates: STATUS_UNSUCCESSFUL).
  NTSTATUS InitFromEntity(PTOPONODE entity);
  // Asks the entity first; caches the rate only when it succeeded.
  NTSTATUS SetCurrentRate(ULONG rate) override;
  NTSTATUS IsValid(BOOLEAN* valid) override;
  // The clock source entity's id.
  ULONG ClockSourceId() override { return m_pEntity ? m_pEntity->GetId() : m_ulId; }

 protected:
  PTOPONODE m_pEntity = nullptr;  // not counted
};

// The switch of an output terminal's type: a change re-registers the stream engines under the new
// type's name and has every switch and level node upstream load its values for the new type.
class CTypeSelectNode : public CTypeSelectNodeBase {
 public:
  using CTypeSelectNodeBase::CTypeSelectNodeBase;
  // The entity's types and current type; a stored type replaces it when it is one of the types.
  // adapter: the device class that built the node (not counted: the adapter holds the node).
  NTSTATUS InitFromEntity(PTOPONODE entity, PDEVICE_OBJECT deviceObject, PADAPTERCOMMON adapter);
  // The entity's current type (also cached).
  NTSTATUS GetTerminalType(PULONG type) override;
  // On any failure after the device switched, the old type is current and sent again.
  NTSTATUS SelectTerminalType(ULONG type) override;
  // Sends the current type to the entity.
  NTSTATUS RestoreSettings() override;
  // Follows a type the device reports.
  NTSTATUS SaveSettings() override;

 protected:
  PDEVICE_OBJECT m_pDeviceObject = nullptr;
  PADAPTERCOMMON m_pAdapter = nullptr;  // not counted
  PTOPONODE m_pEntity = nullptr;        // not counted
};
