// The node model's classes: CTopoNode (id, kind, sources), the node families with their plain
// in-memory behaviour, and the kind bases (constructors that fix a family's kind). The device-backed
// classes (device_nodes.h) and the processing nodes (process_nodes.h) derive from them.
//
// Every node is a pool object built with `new (NonPagedPool, tag) Class(outer, id)` and answers
// IUnknown with its ITopoNode. Passive level, except what the stream path reaches.
#pragma once

#include "driver/mutex_lock.h"
#include "driver/pointer_list.h"
#include "driver/topo_interfaces.h"

inline constexpr ULONG TOPO_SOURCES_TAG = PoolTag("Topo");
inline constexpr ULONG SWITCH_VALUES_TAG = PoolTag("MTag");
inline constexpr ULONG LEVEL_VALUES_TAG = PoolTag("VTag");
inline constexpr ULONG TERMINAL_TAG = PoolTag("TerT");
inline constexpr ULONG SELECTOR_TAG = PoolTag("SelT");
inline constexpr ULONG CLOCK_TAG = PoolTag("cloc");

inline constexpr ULONG TERMINAL_MAX_TYPES = 5;
inline constexpr ULONG CLOCK_MAX_RATES = 30;
inline constexpr LONG LEVEL_MINUS_INFINITY = static_cast<LONG>(0x80000000);

// The channel count a switch or level node reports in a channel mode: the stored count in the
// modes "Stream", "SPK", "HDMI" and "Line", else at most 2.
ULONG ChannelCountInMode(ULONG channelCount, ULONG mode);

// The lock that serialises a node's value changes between the property path and the device's own
// change reports (the status thread). A kernel mutex: the thread that holds it may take it again.
inline constexpr GUID IID_ITopoNodeLock = {0x5B0E2C71, 0x4A8D, 0x4F36, {0x9E, 0x12, 0x7C, 0x3D, 0x61, 0xA8, 0x0B, 0x54}};
class ITopoNodeLock : public IUnknown {
 public:
  virtual CMutexLock* GetNodeLock() = 0;
};

// Holds a node's lock for a scope; nothing for a node without one (or no node).
class NodeLockScope {
 public:
  explicit NodeLockScope(IUnknown* node);
  ~NodeLockScope();
  NodeLockScope(const NodeLockScope&) = delete;
  NodeLockScope& operator=(const NodeLockScope&) = delete;

 private:
  CMutexLock* lock_ = nullptr;
};

class CTopoNode : public ITopoNode, public ITopoNodeLock, public CUnknown {
 public:
  CTopoNode(PUNKNOWN outerUnknown, ULONG id, ULONG kind) : CUnknown(outerUnknown), m_ulId(id), m_ulKind(kind) {}
  // Frees the sources.
  ~CTopoNode() override;
  DECLARE_STD_UNKNOWN()

  ULONG GetId() override { return m_ulId; }
  ULONG GetKind() override { return m_ulKind; }
  ULONG GetSourceCount() override { return m_ulSourceCount; }
  NTSTATUS GetSources(PULONG count, PULONG ids) override;
  NTSTATUS RestoreSettings() override { return STATUS_SUCCESS; }
  NTSTATUS SaveSettings() override { return STATUS_SUCCESS; }
  NTSTATUS Start() override { return STATUS_SUCCESS; }
  NTSTATUS Stop() override { return STATUS_SUCCESS; }
  // A failed allocation leaves the node without sources.
  NTSTATUS SetSources(ULONG count, const ULONG* ids) override;
  CMutexLock* GetNodeLock() override { return &m_NodeLock; }

 protected:
  // The one source the family initialisers set.
  NTSTATUS SetOneSource(ULONG sourceId) { return SetSources(1, &sourceId); }

  ULONG m_ulId;
  ULONG m_ulKind;
  ULONG m_ulSourceCount = 0;
  PULONG m_pSources = nullptr;  // paged, "Topo"
  CMutexLock m_NodeLock;
};

// One-byte values per channel. The device-backed part (device object, entity, control selector)
// is set by InitFromFeatureUnit; plain nodes leave it empty.
class CSwitchNode : public ITopoSwitchControl, public ITopoChannelMode, public CTopoNode {
 public:
  CSwitchNode(PUNKNOWN outerUnknown, ULONG id, ULONG kind) : CTopoNode(outerUnknown, id, kind) {}
  ~CSwitchNode() override;
  DECLARE_STD_UNKNOWN()

  NTSTATUS GetChannelValue(ULONG channel, BYTE* value) override;
  NTSTATUS SetChannelValue(ULONG channel, BYTE value) override;
  NTSTATUS GetChannelCount(PULONG count) override;
  NTSTATUS Init(ULONG sourceId, ULONG channelCount) override;
  NTSTATUS SetChannelMode(ULONG mode, PCALLBACK_OBJECT callbackObject) override;

  // Reads the channel count and each channel's value from the feature unit's switch control, each
  // value then replaced by the stored one for channel mode 0 where there is one.
  NTSTATUS InitFromFeatureUnit(PTOPONODE entity, ULONG controlSelector, PDEVICE_OBJECT deviceObject);

 protected:
  ULONG m_ulChannelCount = 0;
  BYTE* m_pValues = nullptr;  // channel count + 1 entries, non-paged "MTag"
  ULONG m_ulChannelMode = 0;
  PDEVICE_OBJECT m_pDeviceObject = nullptr;  // key to "Settings"
  PTOPONODE m_pEntity = nullptr;             // not counted: the entity keeps this node
  ULONG m_ulControlSelector = 0;
};

// Levels per channel in 1/65536 dB with their range; device-backed part as for switches.
class CLevelNode : public ITopoLevelControl, public ITopoChannelMode, public CTopoNode {
 public:
  CLevelNode(PUNKNOWN outerUnknown, ULONG id, ULONG kind) : CTopoNode(outerUnknown, id, kind) {}
  ~CLevelNode() override;
  DECLARE_STD_UNKNOWN()

  // Channels 0 to the channel count (the extra entry included).
  NTSTATUS GetChannelLevel(ULONG channel, PLONG level) override;
  NTSTATUS SetChannelLevel(ULONG channel, LONG level) override;
  NTSTATUS GetRange(PLONG maximum, PLONG minimum, PLONG step) override;
  NTSTATUS GetChannelCount(PULONG count) override;
  NTSTATUS Init(ULONG sourceId, ULONG channelCount, LONG maximum, LONG minimum, LONG step) override;
  NTSTATUS SetChannelMode(ULONG mode, PCALLBACK_OBJECT callbackObject) override;

  // As CSwitchNode::InitFromFeatureUnit with the level control and its range.
  NTSTATUS InitFromFeatureUnit(PTOPONODE entity, ULONG controlSelector, PDEVICE_OBJECT deviceObject);

 protected:
  ULONG m_ulChannelCount = 0;
  PLONG m_pLevels = nullptr;  // channel count + 1 entries, paged "VTag"
  LONG m_lMaximum = 0;
  LONG m_lMinimum = 0;
  LONG m_lStep = 0;
  ULONG m_ulChannelMode = 0;
  PDEVICE_OBJECT m_pDeviceObject = nullptr;
  PTOPONODE m_pEntity = nullptr;
  ULONG m_ulControlSelector = 0;
};

// Terminals: 1 to 5 types (one current), jacks and the endpoint identity.
class CTerminalNode : public ITopoTerminal, public CTopoNode {
 public:
  CTerminalNode(PUNKNOWN outerUnknown, ULONG id, ULONG kind) : CTopoNode(outerUnknown, id, kind) {}
  ~CTerminalNode() override;
  DECLARE_STD_UNKNOWN()

  NTSTATUS GetTerminalType(PULONG type) override;
  NTSTATUS GetTerminalTypeCount(PULONG count) override;
  NTSTATUS GetTerminalTypes(PULONG types) override;
  NTSTATUS SelectTerminalType(ULONG type) override;
  NTSTATUS GetJackCount(PULONG count, ULONG typeOffset) override;
  NTSTATUS GetJacks(ULONG size, JackRecord* jacks, ULONG typeOffset) override;
  NTSTATUS GetIdentity(EndpointInfo* identity) override;

  // An input terminal from a terminal entity: its types, jacks and current type; no sources.
  NTSTATUS InitFromEntity(PTOPONODE entity, const EndpointInfo* identity);

 protected:
  // Copies 1 to 5 types (the first current) and the jacks; STATUS_INVALID_PARAMETER or
  // STATUS_INSUFFICIENT_RESOURCES (nothing kept) otherwise.
  NTSTATUS InitTerminal(ULONG typeCount, const ULONG* types, ULONG jackCount, const JackRecord* jacks);
  // Refills the jacks from the entity's jacks of the type offset, resizing the array when the count
  // changed (paged "Term"); STATUS_INSUFFICIENT_RESOURCES when the count cannot be read or kept.
  NTSTATUS RefreshJacks(PTOPOTERMINAL terminal, ULONG typeOffset);
  void FreeTypesAndJacks();

  ULONG m_ulTypeCount = 0;
  PULONG m_pTypes = nullptr;  // paged
  ULONG m_ulCurrentType = 0;
  ULONG m_ulJackCount = 0;
  EndpointInfo m_Identity{};
  JackRecord* m_pJacks = nullptr;  // paged
  PTOPONODE m_pEntity = nullptr;   // not counted (device-backed terminals)
};

// A summing mixer; in pass-through mode it stands for an input terminal "StereoMix".
class CMixerNodeBase : public ITopoMixer, public CTerminalNode {
 public:
  CMixerNodeBase(PUNKNOWN outerUnknown, ULONG id);
  DECLARE_STD_UNKNOWN()

  // Makes the node a one-type terminal ("StereoMix" with one jack), then sets the sources. When
  // either allocation fails the mixer is left without types, jacks or sources and the result is
  // STATUS_INSUFFICIENT_RESOURCES.
  NTSTATUS SetSources(ULONG count, const ULONG* ids) override;
  NTSTATUS SetPassThrough(BOOLEAN on) override;

 protected:
  BOOLEAN m_bPassThrough = FALSE;
  ULONG m_ulSavedSourceCount = 0;
};

// A multiplexer over its sources; listeners are told of every selection.
class CSelectorNodeBase : public ITopoSelector, public CTopoNode {
 public:
  CSelectorNodeBase(PUNKNOWN outerUnknown, ULONG id);
  // Releases the listeners.
  ~CSelectorNodeBase() override;
  DECLARE_STD_UNKNOWN()

  NTSTATUS GetSelected(PULONG input) override;
  // 0 to the input count (the base accepts 0); listeners hear SelectionChanging, then SetSelectedInput.
  NTSTATUS Select(ULONG input) override;
  NTSTATUS GetInputCount(PULONG count) override;
  NTSTATUS AddListener(ITopoSelectorListener* listener) override;
  // Creates the listener list first; without it STATUS_UNSUCCESSFUL.
  NTSTATUS SetSources(ULONG count, const ULONG* ids) override;

 protected:
  ULONG m_ulSelected = 1;
  CPointerList* m_pListeners = nullptr;  // counted ITopoSelectorListener, non-paged "SelT"
};

class CClockNodeBase : public ITopoClock, public CTopoNode {
 public:
  CClockNodeBase(PUNKNOWN outerUnknown, ULONG id) : CTopoNode(outerUnknown, id, NodeKindClock) {}
  ~CClockNodeBase() override;
  DECLARE_STD_UNKNOWN()

  NTSTATUS GetSampleRates(PULONG count, PULONG rates) override;
  NTSTATUS GetSampleRateCount(PULONG count) override;
  NTSTATUS SetCurrentRate(ULONG rate) override;
  NTSTATUS GetCurrentRate(PULONG rate) override;
  NTSTATUS IsValid(BOOLEAN* valid) override;
  // At most CLOCK_MAX_RATES; null rates or more: STATUS_INSUFFICIENT_RESOURCES. Clears the sources.
  NTSTATUS SetSampleRates(ULONG count, const ULONG* rates) override;

  // The clock as the streams on it share it, under the node's lock: the first stream to hold it sets
  // the rate (SetCurrentRate), the others run at that rate and never set it again. Another rate
  // than the one held: STATUS_DEVICE_BUSY, *heldRate the rate it runs at.
  NTSTATUS HoldForStream(ULONG rate, PULONG heldRate);
  // One stream less on the clock.
  void ReleaseForStream();
  // The clock's id as the device knows it (the node's id when no entity stands behind it).
  virtual ULONG ClockSourceId() { return m_ulId; }

 protected:
  ULONG m_ulRateCount = 0;
  PULONG m_pRates = nullptr;  // non-paged "cloc"
  ULONG m_ulCurrentRate = 0;
  ULONG m_ulStreamHolders = 0;  // streams holding the clock, all at m_ulHeldRate
  ULONG m_ulHeldRate = 0;
};

class CTypeSelectNodeBase : public ITopoTypeSelect, public CTopoNode {
 public:
  CTypeSelectNodeBase(PUNKNOWN outerUnknown, ULONG id) : CTopoNode(outerUnknown, id, NodeKindTypeSelect) {}
  // Releases the mode listeners.
  ~CTypeSelectNodeBase() override;
  DECLARE_STD_UNKNOWN()

  NTSTATUS GetTerminalType(PULONG type) override;
  NTSTATUS GetTerminalTypeCount(PULONG count) override;
  NTSTATUS GetTerminalTypes(PULONG types) override;
  // A type of the list; a new one sets the changed flag and is told to every mode listener.
  NTSTATUS SelectTerminalType(ULONG type) override;
  ULONG IsChanged() override { return __atomic_load_n(&m_ulChanged, __ATOMIC_SEQ_CST); }
  NTSTATUS ClearChanged() override;
  NTSTATUS AddModeListener(PTOPOCHANNELMODE listener) override;
  NTSTATUS Init(ULONG sourceId, ULONG typeCount, const ULONG* types) override;

 protected:
  bool HasType(ULONG type) const;
  // SetChannelMode(mode, callbackObject) on every listener in order; the first failure ends the walk.
  NTSTATUS TellModeListeners(ULONG mode, PCALLBACK_OBJECT callbackObject);

  ULONG m_ulTypeCount = 0;
  PULONG m_pTypes = nullptr;  // paged "TerT"
  ULONG m_ulCurrentType = 0;
  ULONG m_ulChanged = 0;
  CPointerList* m_pListeners = nullptr;  // counted ITopoChannelMode, non-paged "TerT"
};

// An effect switch; SetValue stores the value and fails in the base.
class CEffectNode : public ITopoEffect, public CTopoNode {
 public:
  CEffectNode(PUNKNOWN outerUnknown, ULONG id, const GUID& identity = GUID{})
      : CTopoNode(outerUnknown, id, NodeKindEffect), m_Identity(identity) {}
  DECLARE_STD_UNKNOWN()

  NTSTATUS GetIdentity(GUID* identity) override;
  NTSTATUS SetValue(BYTE value) override;
  NTSTATUS GetValue(BYTE* value) override;
  NTSTATUS GetValueCount(PULONG count) override;
  NTSTATUS GetValues(ULONG index, ULONG count, PULONG values) override;
  NTSTATUS SetValues(ULONG index, ULONG count, const ULONG* values) override;
  // STATUS_INVALID_PARAMETER: no value has a description.
  NTSTATUS GetItemDescription(ULONG, PULONG, PULONG, PULONG) override { return STATUS_INVALID_PARAMETER; }
  NTSTATUS Init(ULONG sourceId) override { return SetOneSource(sourceId); }

 protected:
  GUID m_Identity;
  ULONG m_ulValueCount = 0;
  BYTE m_bValue = 0;
  CMutexLock m_Lock;  // for the derived effect nodes
};

// The kind bases.
#define QM_KIND_BASE(Name, Family, Kind)                                            \
  class Name : public Family {                                                      \
   public:                                                                          \
    Name(PUNKNOWN outerUnknown, ULONG id) : Family(outerUnknown, id, Kind) {}      \
  }
QM_KIND_BASE(CMuteNodeBase, CSwitchNode, NodeKindMute);
QM_KIND_BASE(CAgcNodeBase, CSwitchNode, NodeKindAgc);
QM_KIND_BASE(CLoudnessNodeBase, CSwitchNode, NodeKindLoudness);
QM_KIND_BASE(CVendorSwitchNodeBase, CSwitchNode, NodeKindVendorSwitch);
QM_KIND_BASE(CChipSwitchNodeBase, CSwitchNode, NodeKindChipSwitch);
QM_KIND_BASE(CVolumeNodeBase, CLevelNode, NodeKindVolume);
QM_KIND_BASE(CInputGainPadNodeBase, CLevelNode, NodeKindInputGainPad);
QM_KIND_BASE(CBassNodeBase, CLevelNode, NodeKindBass);
QM_KIND_BASE(CMidNodeBase, CLevelNode, NodeKindMid);
QM_KIND_BASE(CTrebleNodeBase, CLevelNode, NodeKindTreble);
#undef QM_KIND_BASE

class CInputTerminalNodeBase : public CTerminalNode {
 public:
  CInputTerminalNodeBase(PUNKNOWN outerUnknown, ULONG id) : CTerminalNode(outerUnknown, id, NodeKindInputTerminal) {}
  // 1 to 5 types and the jacks; no sources.
  NTSTATUS Init(ULONG typeCount, const ULONG* types, ULONG jackCount, const JackRecord* jacks) {
    return InitTerminal(typeCount, types, jackCount, jacks);
  }
};

class COutputTerminalNodeBase : public CTerminalNode {
 public:
  COutputTerminalNodeBase(PUNKNOWN outerUnknown, ULONG id) : CTerminalNode(outerUnknown, id, NodeKindOutputTerminal) {}
  // 1 to 5 types, the jacks and the one source.
  NTSTATUS Init(ULONG sourceId, ULONG typeCount, const ULONG* types, ULONG jackCount, const JackRecord* jacks);
};
