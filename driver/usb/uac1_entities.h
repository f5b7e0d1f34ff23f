// The audio class 1.0 entities: the feature unit (its controls per channel, levels in 1/65536 dB,
// the chip's vendor control block), the input and output terminals (the chip's jack information and
// output-type switching), the mixer unit and the selector unit; and the mappings from USB terminal
// types to the driver's stream types. Passive level; every device access is one synchronous request.
#pragma once

#include "driver/feature_unit.h"
#include "driver/mutex_lock.h"
#include "driver/usb/uac_entity.h"

inline constexpr ULONG UAC10_TAG = PoolTag("UA10");

// USB terminal types the entities tell apart.
inline constexpr USHORT UAC_TERMINAL_USB_STREAMING = 0x0101;
inline constexpr USHORT UAC_TERMINAL_SPEAKER = 0x0301;
inline constexpr USHORT UAC_TERMINAL_HEADPHONES = 0x0302;

// The chip's vendor requests to the AudioControl interface.
inline constexpr UCHAR UAC1_VENDOR_GET = 0x81;
inline constexpr UCHAR UAC1_VENDOR_SET = 0x81;
inline constexpr UCHAR UAC1_VENDOR_TYPE_LIST = 0x86;
inline constexpr USHORT UAC1_JACK_INFO = 0x02FF;
inline constexpr USHORT UAC1_JACK_PRESENCE = 0x0200;
inline constexpr USHORT UAC1_OUTPUT_TYPE = 0x0800;

// Device-supplied counts are capped: the most jacks one terminal type reports, the most output types.
inline constexpr ULONG UAC1_MAX_JACKS = 32;
inline constexpr ULONG UAC1_MAX_OUTPUT_TYPES = TERMINAL_MAX_TYPES;
// The largest vendor control block read from a feature unit.
inline constexpr ULONG UAC1_MAX_VENDOR_BLOCK = 1024;

// --- Terminal-type mappings (USB terminal type to stream type) ---
ULONG CaptureTypeIndexFromTerminal(USHORT terminalType);
ULONG RenderTypeIndexFromTerminal(USHORT terminalType);
// The output terminal entity's and the input terminal entity's own mappings.
ULONG OutputTerminalTypeIndex(USHORT terminalType);
ULONG InputTerminalTypeIndex(USHORT terminalType);

// One jack's record from its channel mapping and its configuration word (zero-filled first).
JackRecord JackFromConfiguration(ULONG channelMapping, ULONG configuration);
// The jack records of a jack-configuration reply: as many as the count, the reply's own count and its
// bytes allow (at most capacity); the number decoded.
ULONG DecodeJacks(const UCHAR* reply, ULONG received, ULONG count, JackRecord* jacks, ULONG capacity);

// --- Level conversions (1/65536 dB) ---
// A control's value read from the device: 2 bytes (1/256 dB) or 1 byte (1/4 dB), sign-extended.
LONG LevelFromDevice(const UCHAR* data, ULONG size);
// What goes to the device for a level: 2 bytes (minus infinity as 0x8000) or 1 byte, clamped to the
// field.
void LevelToDevice(LONG level, UCHAR* data, ULONG size);
// The data size of a feature-unit control: 1 byte for switches, bass, mid and treble, else 2.
ULONG FeatureControlSize(ULONG controlSelector, bool level);
// The channel number on the wire for a logical channel (5 and 6 swap with 7 and 8).
ULONG WireChannel(ULONG logicalChannel);

// The device-backed node of a feature-unit control (mute, automatic gain, loudness, volume, bass,
// mid, treble) with the id, initialised from the entity into *init; null when it cannot be allocated
// or the control has no such node.
PTOPONODE NewFeatureControlNode(ULONG controlSelector, ULONG tag, ULONG id, PTOPONODE entity,
                                PDEVICE_OBJECT deviceObject, NTSTATUS* init);

class CUac1FeatureUnit : public IFeatureUnitSwitch, public IFeatureUnitLevel, public CUacEntity {
 public:
  CUac1FeatureUnit(PUNKNOWN outerUnknown, ULONG id) : CUacEntity(outerUnknown, id) {}
  // Frees the vendor block.
  ~CUac1FeatureUnit() override;
  DECLARE_STD_UNKNOWN()

  // --- IFeatureUnitSwitch ---
  NTSTATUS GetSwitch(ULONG controlSelector, ULONG channel, BYTE* value) override;
  NTSTATUS SetSwitch(ULONG controlSelector, ULONG channel, BYTE value) override;
  // The channels that have the control (the master alone counts as 1); none: 0 and STATUS_UNSUCCESSFUL.
  NTSTATUS GetControlChannelCount(ULONG controlSelector, PULONG count) override;
  // Mute, volume, bass, mid, treble, AGC, loudness and the two effect controls, those the unit has;
  // a unit without mute builds nothing (STATUS_INSUFFICIENT_RESOURCES).
  NTSTATUS BuildNodes(PADAPTERCOMMON adapter) override;
  // --- IFeatureUnitLevel ---
  NTSTATUS GetLevel(ULONG controlSelector, ULONG channel, PLONG level) override;
  NTSTATUS SetLevel(ULONG controlSelector, ULONG channel, LONG level) override;
  // A resolution of zero or below reads as the control's smallest unit.
  NTSTATUS GetRange(ULONG controlSelector, PLONG maximum, PLONG minimum, PLONG step) override;

  // Success without an id: the nodes follow the device on their own.
  NTSTATUS GetNodeId(ULONG, ULONG, PULONG) override { return STATUS_SUCCESS; }
  // Reads the vendor control block (GET_MEM: its length at 0x10, then the block).
  void ReadDeviceData() override;

  // Any channel, master to the last, has the control.
  bool FeatureUnitHasControl(ULONG controlSelector);
  ULONG LogicalChannelCount();
  ULONG VendorBlockLength() const { return m_ulVendorLength; }

 protected:
  // The pool tag of the nodes BuildNodes makes.
  virtual ULONG NodeTag() const { return UAC10_TAG; }
  // The node of a control the unit has, with the given id, initialised (its status in *init) and
  // holding one reference; null when it cannot be made or the control gets no node (a unit without
  // its mute node builds nothing). The device-backed node of the control, effect controls through
  // NewEffectNode.
  virtual PTOPONODE NewControlNode(ULONG controlSelector, ULONG id, PDEVICE_OBJECT deviceObject, NTSTATUS* init);
  // The node of an effect control (0x8B or 0x8C) as NewControlNode makes it. A plain effect node here.
  virtual PTOPONODE NewEffectNode(ULONG controlSelector, ULONG id, PDEVICE_OBJECT deviceObject, NTSTATUS* init);
  // The channel on the wire for a channel counted over those that have the control; nextChannel:
  // a single channel without the control may fall to the next logical channel that has it.
  NTSTATUS ResolveChannel(ULONG controlSelector, ULONG channel, PULONG wire, bool nextChannel = true);
  // One request on the control; a reply that does not arrive whole fails.
  NTSTATUS Transfer(ULONG controlSelector, bool in, UCHAR request, ULONG wire, PUCHAR data, ULONG size);
  bool IsFeatureUnit();
  // GetLevel and SetLevel: the wire channel of a level (ResolveChannel here), and a level's value in
  // the control's bytes (1 or 2, the class's encoding here) and back.
  virtual NTSTATUS LevelWire(ULONG controlSelector, ULONG channel, PULONG wire) {
    return ResolveChannel(controlSelector, channel, wire);
  }
  virtual LONG LevelFromBytes(const UCHAR* data, ULONG size) { return LevelFromDevice(data, size); }
  virtual void LevelToBytes(LONG level, UCHAR* data, ULONG size) { LevelToDevice(level, data, size); }

 private:
  // Whether the logical channel (0 the master) has the control; vendor controls need the block.
  bool ChannelHasControl(ULONG controlSelector, ULONG logical);
  // The words of the vendor block with control size 2 (0 without a block or with another size).
  ULONG VendorWordCount();

  PUCHAR m_pVendorBlock = nullptr;  // non-paged "UA10"; null when the device gave none
  ULONG m_ulVendorLength = 0;       // the bytes that arrived
};

// The stored stream type of an output terminal entity ("UACUnit" and the id, 4 bytes).
NTSTATUS AccessOutputTypeSetting(PDEVICE_OBJECT deviceObject, ULONG operation, ULONG entityId, PULONG type);
// A 4-byte switch under "Settings"; 0 when absent.
ULONG ReadSettingsSwitch(PDEVICE_OBJECT deviceObject, PCWSTR name);

// The jack-reading part both terminals share.
class CUac1TerminalBase : public ITopoTerminal, public CUacEntity {
 public:
  CUac1TerminalBase(PUNKNOWN outerUnknown, ULONG id) : CUacEntity(outerUnknown, id) {}
  DECLARE_STD_UNKNOWN()
  NTSTATUS GetIdentity(EndpointInfo*) override { return STATUS_NOT_IMPLEMENTED; }
  USHORT TerminalType() { return Descriptor() ? UacWord(Descriptor() + 4) : 0; }

 protected:
  // The pool tag of the nodes BuildNodes makes.
  virtual ULONG NodeTag() const { return UAC10_TAG; }
  // The jacks of the terminal's current type on the device: count, then configuration. A failed or
  // empty count: no jacks (success). The records: non-paged "UA10", zero-filled, *jacks null for none.
  NTSTATUS ReadJacks(PULONG count, JackRecord** jacks);
  // The presence mask, IsConnected set in the records and the copy; the status as a jack read gives it.
  NTSTATUS CopyJacksWithPresence(JackRecord* records, ULONG count, ULONG size, JackRecord* out);
};

class CUac1InputTerminal : public CUac1TerminalBase {
 public:
  CUac1InputTerminal(PUNKNOWN outerUnknown, ULONG id) : CUac1TerminalBase(outerUnknown, id) {}
  ~CUac1InputTerminal() override;

  NTSTATUS GetTerminalType(PULONG type) override;
  NTSTATUS GetTerminalTypeCount(PULONG count) override;
  NTSTATUS GetTerminalTypes(PULONG types) override;
  NTSTATUS SelectTerminalType(ULONG type) override;
  NTSTATUS GetJackCount(PULONG count, ULONG typeOffset) override;
  NTSTATUS GetJacks(ULONG size, JackRecord* jacks, ULONG typeOffset) override;
  NTSTATUS BuildNodes(PADAPTERCOMMON adapter) override;
  // The first input-terminal node's id, after it refreshed its type and jacks.
  NTSTATUS GetNodeId(ULONG, ULONG, PULONG id) override;

 protected:
  // Whether BuildNodes asks the device for the terminal's jacks (not for a USB streaming terminal).
  virtual bool ReadsJacks() { return TerminalType() != UAC_TERMINAL_USB_STREAMING; }

 private:
  ULONG m_ulJackCount = 0;
  JackRecord* m_pJacks = nullptr;  // non-paged "UA10"
};

class CUac1OutputTerminal : public CUac1TerminalBase {
 public:
  CUac1OutputTerminal(PUNKNOWN outerUnknown, ULONG id) : CUac1TerminalBase(outerUnknown, id) {}
  ~CUac1OutputTerminal() override;

  NTSTATUS GetTerminalType(PULONG type) override;
  NTSTATUS GetTerminalTypeCount(PULONG count) override;
  NTSTATUS GetTerminalTypes(PULONG types) override;
  // Switches the device to the type (its answer is not used), stores it, refreshes the terminal nodes.
  NTSTATUS SelectTerminalType(ULONG type) override;
  NTSTATUS GetJackCount(PULONG count, ULONG typeOffset) override;
  NTSTATUS GetJacks(ULONG size, JackRecord* jacks, ULONG typeOffset) override;
  NTSTATUS BuildNodes(PADAPTERCOMMON adapter) override;
  // Follows the type the device reports (no node id).
  NTSTATUS GetNodeId(ULONG, ULONG, PULONG) override;

  ULONG CurrentType() const { return __atomic_load_n(&m_ulCurrentType, __ATOMIC_SEQ_CST); }

 protected:
  // The terminal has exactly this type, current and without jacks.
  NTSTATUS SetOnlyType(ULONG typeIndex, USHORT usbType);
  // The terminal's types (stream-type indexes, 1 to UAC1_MAX_OUTPUT_TYPES), the first current, without
  // jacks; another count: STATUS_INVALID_PARAMETER.
  NTSTATUS SetTypeList(ULONG count, const ULONG* typeIndexes);
  ULONG TypeCount() const { return m_ulTypeCount; }
  // The stream-type index at the offset (0 past the types).
  ULONG TypeAt(ULONG offset) const { return offset < m_ulTypeCount ? m_pTypeIndexes[offset] : 0; }
  bool HasType(ULONG typeIndex) const;
  void SetCurrentType(ULONG typeIndex) { __atomic_store_n(&m_ulCurrentType, typeIndex, __ATOMIC_SEQ_CST); }
  // The current type under the entity's "UACUnit" value.
  NTSTATUS StoreCurrentType(PDEVICE_OBJECT deviceObject);
  // BuildNodes' start: the id and kind, and the one source, from the descriptor.
  NTSTATUS TakeIdAndSource();
  // BuildNodes' end: one output-terminal node per type (ids from the adapter's node count on, tagged
  // with the tag), then the type selector node when there are several types.
  NTSTATUS BuildTypeNodes(PADAPTERCOMMON adapter, ULONG tag);

 private:
  NTSTATUS AllocateTypes(ULONG count);
  void FreeTypes();
  // The type list and the jacks of every type.
  NTSTATUS ReadTypesAndJacks();
  NTSTATUS SelectOnDevice(USHORT usbType);
  // SaveSettings of the entity's nodes of the kind (the first only, or all).
  void SaveNodes(ULONG kind, bool firstOnly);
  PDEVICE_OBJECT RegistryDevice();

  ULONG m_ulTypeCount = 0;
  ULONG m_ulCurrentType = 0;
  PULONG m_pTypeIndexes = nullptr;      // non-paged "UA10"
  USHORT* m_pUsbTypes = nullptr;        // non-paged "UA10"
  PULONG m_pJackCounts = nullptr;       // non-paged "UA10"
  JackRecord** m_ppJacks = nullptr;     // non-paged "UA10", each array too
  // Serialises type changes and jack updates of the property path with the device's change reports.
  CMutexLock m_Lock;
};

class CUac1MixerUnit : public CUacEntity {
 public:
  CUac1MixerUnit(PUNKNOWN outerUnknown, ULONG id) : CUacEntity(outerUnknown, id) {}
  NTSTATUS BuildNodes(PADAPTERCOMMON adapter) override;
};

class CUac1SelectorUnit : public ITopoSelector, public CUacEntity {
 public:
  CUac1SelectorUnit(PUNKNOWN outerUnknown, ULONG id) : CUacEntity(outerUnknown, id) {}
  DECLARE_STD_UNKNOWN()
  NTSTATUS GetSelected(PULONG input) override;
  NTSTATUS Select(ULONG input) override;
  NTSTATUS GetInputCount(PULONG count) override;
  NTSTATUS AddListener(ITopoSelectorListener*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS BuildNodes(PADAPTERCOMMON adapter) override;

 private:
  bool IsSelector();
};

// The units' sources from a descriptor with bNrInPins at byte 4 and baSourceID from byte 5.
NTSTATUS SetUnitSources(CUacEntity* entity, const UCHAR* descriptor);
