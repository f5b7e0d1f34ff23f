// The audio class 2.0 entities: one object per class-specific descriptor of the AudioControl
// interface (clock source, mixer and extension units, selector, feature unit, input and output
// terminals). Each keeps its descriptor, builds the topology nodes that stand for it, and carries out
// the class requests those nodes, the stream builder and the status thread need. Passive level;
// every request waits for the device.
#pragma once

#include "driver/feature_unit.h"
#include "driver/usb/uac2_requests.h"
#include "driver/usb/uac_entity.h"

inline constexpr GUID IID_IUac2TerminalClock = {0xE2FABFB5, 0xCA88, 0x4F28, {0xAF, 0xF8, 0x48, 0x50, 0x5F, 0xDC, 0x23, 0x4B}};

// The clock source a terminal runs on.
class IUac2TerminalClock : public IUnknown {
 public:
  // bCSourceID of the terminal's descriptor; null out: STATUS_INVALID_PARAMETER.
  virtual NTSTATUS GetClockSourceId(PULONG id) = 0;
};

// The entity kinds of the classes that have no node kind of their own.
inline constexpr ULONG UAC2_KIND_CLOCK = 10;
inline constexpr ULONG UAC2_KIND_EXTENSION = 9;

// What every audio class 2.0 entity shares: its class requests and the handling of its nodes.
class CUac2Entity : public CUacEntity {
 public:
  using CUacEntity::CUacEntity;

 protected:
  // A class request of the entity's: wValue = control selector << 8 | channel.
  NTSTATUS Uac2Request(bool in, UCHAR request, UCHAR controlSelector, UCHAR channel, PVOID data, ULONG bytes,
                       PULONG received = nullptr);
  // ListNode, then the builder's reference given back.
  NTSTATUS ListBuilt(PADAPTERCOMMON adapter, PTOPONODE node);
  // The entity's first node of the kind (no reference added), or null.
  PTOPONODE FirstNodeOfKind(ULONG kind);
  // SaveSettings of every node of the kind (firstOnly: of the first one).
  void SaveNodesOfKind(ULONG kind, bool firstOnly);
  // SaveSettings under the node's lock (the property path changes the node under it too).
  static void SaveNode(PTOPONODE node);
};

class CUac2ClockSource : public ITopoClock, public CUac2Entity {
 public:
  using CUac2Entity::CUac2Entity;
  DECLARE_STD_UNKNOWN()

  // *count in: room in rates; out: the rates. The rates of every subrange (a continuous one offers
  // the standard rates inside it); a clock whose frequency the host may only read offers the one it
  // runs at (when it says). Less room than rates: STATUS_INVALID_PARAMETER.
  NTSTATUS GetSampleRates(PULONG count, PULONG rates) override;
  NTSTATUS GetSampleRateCount(PULONG count) override;
  NTSTATUS SetCurrentRate(ULONG rate) override;
  NTSTATUS GetCurrentRate(PULONG rate) override;
  NTSTATUS IsValid(BOOLEAN* valid) override;
  NTSTATUS SetSampleRates(ULONG, const ULONG*) override { return STATUS_NOT_IMPLEMENTED; }
  // One clock node with this entity's rates.
  NTSTATUS BuildNodes(PADAPTERCOMMON adapter) override;

 private:
  // The clock's rates (at most capacity); the RANGE reply read whole, up to the subrange cap.
  NTSTATUS ReadRates(PULONG rates, ULONG capacity, PULONG count);
};

// A mixer or extension unit: one mixer node over its inputs.
class CUac2Unit : public CUac2Entity {
 public:
  using CUac2Entity::CUac2Entity;
  NTSTATUS BuildNodes(PADAPTERCOMMON adapter) override;
};

class CUac2SelectorUnit : public ITopoSelector, public CUac2Entity {
 public:
  using CUac2Entity::CUac2Entity;
  DECLARE_STD_UNKNOWN()

  NTSTATUS GetSelected(PULONG input) override;
  // 1 … bNrInPins.
  NTSTATUS Select(ULONG input) override;
  NTSTATUS GetInputCount(PULONG count) override;
  NTSTATUS AddListener(ITopoSelectorListener*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS BuildNodes(PADAPTERCOMMON adapter) override;
};

class CUac2FeatureUnit : public IFeatureUnitSwitch, public IFeatureUnitLevel, public CUac2Entity {
 public:
  using CUac2Entity::CUac2Entity;
  // Frees the extended control block.
  ~CUac2FeatureUnit() override;
  DECLARE_STD_UNKNOWN()

  NTSTATUS GetSwitch(ULONG controlSelector, ULONG channel, BYTE* value) override;
  NTSTATUS SetSwitch(ULONG controlSelector, ULONG channel, BYTE value) override;
  NTSTATUS GetControlChannelCount(ULONG controlSelector, PULONG count) override;
  // One node per control the unit has; a unit without mute: STATUS_INSUFFICIENT_RESOURCES.
  NTSTATUS BuildNodes(PADAPTERCOMMON adapter) override;
  NTSTATUS GetLevel(ULONG controlSelector, ULONG channel, PLONG level) override;
  NTSTATUS SetLevel(ULONG controlSelector, ULONG channel, LONG level) override;
  NTSTATUS GetRange(ULONG controlSelector, PLONG maximum, PLONG minimum, PLONG step) override;
  // The entity's first node of the control's kind (its values read again and stored).
  NTSTATUS GetNodeId(ULONG controlSelector, ULONG channel, PULONG id) override;

  // True when the master or any channel carries either bit of the control.
  bool HasControl(ULONG controlSelector) const;
  // Reads the extended control block (vendor controls) with memory requests; a failure leaves none.
  void ReadDeviceData() override;

 private:
  // Logical channels of the descriptor (the master not counted).
  ULONG ChannelCount() const;
  // The two bits (readable, programmable) of the control on the channel; 0 where there is none.
  ULONG ControlBits(ULONG controlSelector, ULONG channel) const;
  // The last channel a control can sit on (the descriptor's, or the block's for vendor controls).
  ULONG LastChannel(ULONG controlSelector) const;
  // The channel number on the wire for a channel index; write: the programmable bit is needed.
  NTSTATUS ResolveChannel(ULONG controlSelector, ULONG channel, bool write, PUCHAR number);

  PUCHAR m_pExtendedBlock = nullptr;  // non-paged "UA20", may be null
  ULONG m_ulExtendedBytes = 0;
};

// What both terminal classes share: the descriptor's clock link and the connector control.
class CUac2Terminal : public ITopoTerminal, public IUac2TerminalClock, public CUac2Entity {
 public:
  using CUac2Entity::CUac2Entity;
  DECLARE_STD_UNKNOWN()

  NTSTATUS GetClockSourceId(PULONG id) override;
  NTSTATUS GetIdentity(EndpointInfo*) override { return STATUS_NOT_IMPLEMENTED; }

 protected:
  USHORT TerminalType() const;
  // The connector control is readable and the terminal is not USB streaming.
  bool HasJacks() const;
  // The jack information (connector control, channel 0xFF) into a new non-paged array; a device
  // that reports none, or more than fit, gets what fits (at most UAC2_MAX_JACKS).
  NTSTATUS ReadJacks(ULONG* count, JackRecord** jacks);
  // The channel mask of the jacks plugged now (a failed read: none).
  ULONG ConnectedMask();
};

class CUac2InputTerminal : public CUac2Terminal {
 public:
  using CUac2Terminal::CUac2Terminal;
  ~CUac2InputTerminal() override;

  NTSTATUS GetTerminalType(PULONG type) override;
  NTSTATUS GetTerminalTypeCount(PULONG count) override;
  NTSTATUS GetTerminalTypes(PULONG types) override;
  NTSTATUS SelectTerminalType(ULONG type) override;
  NTSTATUS GetJackCount(PULONG count, ULONG typeOffset) override;
  NTSTATUS GetJacks(ULONG size, JackRecord* jacks, ULONG typeOffset) override;
  NTSTATUS GetNodeId(ULONG controlSelector, ULONG channel, PULONG id) override;
  NTSTATUS BuildNodes(PADAPTERCOMMON adapter) override;

 private:
  ULONG m_ulJackCount = 0;
  JackRecord* m_pJacks = nullptr;  // non-paged "UA20"
};

class CUac2OutputTerminal : public CUac2Terminal {
 public:
  using CUac2Terminal::CUac2Terminal;
  ~CUac2OutputTerminal() override;

  NTSTATUS GetTerminalType(PULONG type) override;
  NTSTATUS GetTerminalTypeCount(PULONG count) override;
  NTSTATUS GetTerminalTypes(PULONG types) override;
  // Switches the device to the type, stores it as the terminal's "UACUnit" value and saves the
  // output terminal nodes.
  NTSTATUS SelectTerminalType(ULONG type) override;
  NTSTATUS GetJackCount(PULONG count, ULONG typeOffset) override;
  NTSTATUS GetJacks(ULONG size, JackRecord* jacks, ULONG typeOffset) override;
  // Connector (2) and type (8) changes: the type the device runs now, the nodes saved.
  NTSTATUS GetNodeId(ULONG controlSelector, ULONG channel, PULONG id) override;
  NTSTATUS BuildNodes(PADAPTERCOMMON adapter) override;

 private:
  struct TypeEntry {
    ULONG index;          // stream type
    USHORT terminalType;  // USB terminal type
    ULONG jackCount;
    JackRecord* jacks;    // non-paged "UA20"
  };
  // The types the device can switch between, each with its jacks (the device switched through them).
  NTSTATUS ReadTerminalTypes();
  // One type: the descriptor's, no jacks.
  NTSTATUS SetSingleType(ULONG index);
  void FreeTypes();
  // Sends the USB terminal type (the result is not used).
  void SendType(USHORT terminalType);
  void StoreType();
  PDEVICE_OBJECT DeviceObject();

  ULONG m_ulTypeCount = 0;
  TypeEntry* m_pTypes = nullptr;  // non-paged "UA20"
  ULONG m_ulCurrentType = 0;
  PADAPTERCOMMON m_pAdapter = nullptr;  // not counted: the device holds this entity
};

// The init routines the topology builder calls (InitUacEntity for the class's subtype): bytes from
// the descriptor to the end of what was received.
inline constexpr auto InitUac2ClockSourceEntity =
    &InitUacEntityOf<UacVersion::Uac2, UAC2_AC_CLOCK_SOURCE, CUac2ClockSource>;
inline constexpr auto InitUac2MixerUnitEntity = &InitUacEntityOf<UacVersion::Uac2, UAC_AC_MIXER_UNIT, CUac2Unit>;
inline constexpr auto InitUac2ExtensionUnitEntity =
    &InitUacEntityOf<UacVersion::Uac2, UAC2_AC_EXTENSION_UNIT, CUac2Unit>;
inline constexpr auto InitUac2SelectorUnitEntity =
    &InitUacEntityOf<UacVersion::Uac2, UAC_AC_SELECTOR_UNIT, CUac2SelectorUnit>;
inline constexpr auto InitUac2FeatureUnitEntity =
    &InitUacEntityOf<UacVersion::Uac2, UAC_AC_FEATURE_UNIT, CUac2FeatureUnit>;
inline constexpr auto InitUac2InputTerminalEntity =
    &InitUacEntityOf<UacVersion::Uac2, UAC_AC_INPUT_TERMINAL, CUac2InputTerminal>;
inline constexpr auto InitUac2OutputTerminalEntity =
    &InitUacEntityOf<UacVersion::Uac2, UAC_AC_OUTPUT_TERMINAL, CUac2OutputTerminal>;
