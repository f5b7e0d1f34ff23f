// The Q1A2 chip's entity rules as pure steps: the master unit's conversion table between register
// values and measured attenuations, the other units' register scales, the mute LED's register value,
// the output type's routing registers, the output terminal's fixed jacks and the selector's chip
// codes. The entity classes call these; tests hold them to their tables.
#pragma once

#include "driver/topo_interfaces.h"
#include <array>

#include "driver/usb/q1a2_device.h"
#include "driver/usb/uac1_entities.h"

inline constexpr ULONG Q1A2_MASTER_ROWS = 39;
// Row i of the master unit's table: the measured attenuation x and the register value y, 1/256 dB.
struct Q1A2MasterRow {
  SHORT x, y;
};
extern const Q1A2MasterRow Q1A2MasterTable[Q1A2_MASTER_ROWS];

// The master unit's 2-byte level control: the register value read as a level (1/65536 dB; 0x8000 is
// minus infinity), and the register value sent for a level.
LONG Q1A2MasterLevelFromRegister(SHORT registerValue);
SHORT Q1A2MasterRegisterFromLevel(LONG level);
// The master unit's range from the device's register limits (the step is 0x4000).
void Q1A2MasterRange(SHORT rawMaximum, SHORT rawMinimum, PLONG maximum, PLONG minimum, PLONG step);

// The other units' register scales: 8/3 (units 2, 8, 15) and 2/3 (units 9 and 11), in 64-bit
// arithmetic truncating toward zero and bounded to the level's range; minus infinity passes.
enum class Q1A2Scale : UCHAR { EightThirds, TwoThirds };
LONG Q1A2LevelFromDevice(Q1A2Scale scale, LONG deviceLevel);
LONG Q1A2LevelToDevice(Q1A2Scale scale, LONG level);
// A range maximum's register value with its low bits cleared (8 bits for 8/3, 4 for 2/3), then scaled.
LONG Q1A2RangeMaximum(Q1A2Scale scale, SHORT rawMaximum);
LONG Q1A2RangeMinimum(Q1A2Scale scale, SHORT rawMinimum);

// Vendor control 1 (mask 0x30) for a mute value: 0x30 lights the LED, 0x10 does not.
inline constexpr ULONG Q1A2_LED_CONTROL = 1;
inline constexpr USHORT Q1A2_LED_MASK = 0x30;
inline constexpr USHORT Q1A2_LED_ON = 0x30;
inline constexpr USHORT Q1A2_LED_OFF = 0x10;
USHORT Q1A2MuteLedValue(BYTE muteValue, bool reverseMuteLed);

// The routing of an output type (1 speakers, 2 headphones, 3 S/PDIF) into vendor controls 2, 1, 0
// (masks 0xFFFF, 2, 0x8000); false for a type that is not routed.
struct Q1A2Routing {
  USHORT control2, control1, control0;
};
inline constexpr USHORT Q1A2_ROUTING_MASK2 = 0xFFFF, Q1A2_ROUTING_MASK1 = 0x0002, Q1A2_ROUTING_MASK0 = 0x8000;
bool Q1A2TypeRouting(ULONG type, Q1A2Routing* routing);

// The output terminal's fixed jacks of a type: 3 for speakers (4 with eight channels), 1 for
// headphones and S/PDIF, else 0. Q1A2Jacks writes them (IsConnected when the type is the current
// one, or always with forceConnected); a buffer smaller than the records gives
// STATUS_BUFFER_TOO_SMALL and is left untouched.
ULONG Q1A2JackCount(ULONG type, bool eightChannels);
NTSTATUS Q1A2Jacks(ULONG type, bool eightChannels, ULONG currentType, bool forceConnected, ULONG size,
                   JackRecord* jacks);

// The selector's chip code of a source unit: 2 → 4, 8 → 1, 15 → 2, 16 → 3, any other → 0.
UCHAR Q1A2SelectorChipCode(ULONG sourceId);

// The chip device behind a device class's adapter interface; null for any other device class.
CQ1A2Device* Q1A2ChipOf(PADAPTERCOMMON adapter);

// The part every Q1A2 feature unit shares: the chip device (not counted: it holds the entity) and
// the chip's pool tag for the nodes.
class CQ1A2Unit : public CUac1FeatureUnit {
 public:
  using CUac1FeatureUnit::CUac1FeatureUnit;
  void SetChip(CQ1A2Device* chip) { m_pChip = chip; }
  CQ1A2Device* Chip() const { return m_pChip; }

 protected:
  ULONG NodeTag() const override { return Q1A2_DEVICE_TAG; }
  CQ1A2Device* m_pChip = nullptr;
};

// The units whose registers run on 8/3 (B: units 2, 8 and 15) or 2/3 (E: units 9 and 11) of the
// class's scale: the audio class 1.0 unit with its levels and ranges scaled.
class CQ1A2ScaledUnit : public CQ1A2Unit {
 public:
  CQ1A2ScaledUnit(PUNKNOWN outerUnknown, ULONG id, Q1A2Scale scale) : CQ1A2Unit(outerUnknown, id), m_Scale(scale) {}
  NTSTATUS GetLevel(ULONG controlSelector, ULONG channel, PLONG level) override;
  NTSTATUS SetLevel(ULONG controlSelector, ULONG channel, LONG level) override;
  // MAX, MIN and RES on the first logical channel with the control (else 0), 2 bytes (the 8/3 units'
  // bass, mid and treble: 1 byte × 16384); the step is 1.5 dB.
  NTSTATUS GetRange(ULONG controlSelector, PLONG maximum, PLONG minimum, PLONG step) override;

 private:
  Q1A2Scale m_Scale;
};

class CQ1A2VendorUnitB : public CQ1A2ScaledUnit {
 public:
  CQ1A2VendorUnitB(PUNKNOWN outerUnknown, ULONG id) : CQ1A2ScaledUnit(outerUnknown, id, Q1A2Scale::EightThirds) {}
};

class CQ1A2VendorUnitE : public CQ1A2ScaledUnit {
 public:
  CQ1A2VendorUnitE(PUNKNOWN outerUnknown, ULONG id) : CQ1A2ScaledUnit(outerUnknown, id, Q1A2Scale::TwoThirds) {}
};

// Unit 11 of the polling product: its switch on channel 0 carries extra bits the poll thread sets.
class CQ1A2VendorUnitD : public IQ1A2SwitchValue, public CQ1A2VendorUnitE {
 public:
  CQ1A2VendorUnitD(PUNKNOWN outerUnknown, ULONG id) : CQ1A2VendorUnitE(outerUnknown, id) {}
  DECLARE_STD_UNKNOWN()
  // Channel 0 only; the byte read is remembered as the last switch value.
  NTSTATUS GetSwitch(ULONG controlSelector, ULONG channel, BYTE* value) override;
  // Channel 0 only; the value is remembered and sent ORed with the extra bits.
  NTSTATUS SetSwitch(ULONG controlSelector, ULONG channel, BYTE value) override;
  // Stores the extra bits and sends the last switch value again.
  NTSTATUS SetQ1A2SwitchValue(BYTE extraBits) override;
  BYTE ExtraBits() const { return m_bExtraBits; }

 private:
  BYTE m_bExtraBits = 0;
  BYTE m_bLastSwitch = 0;
};

// The analogue-mix units of one product (units 2, 8 and 15): levels as unit B; the mute is the
// chip's own (read, never written) and silences the stream; the volume is the device's.
class CQ1A2VendorUnitA : public CQ1A2VendorUnitB {
 public:
  using CQ1A2VendorUnitB::CQ1A2VendorUnitB;
  void ReadDeviceData() override {}

 protected:
  PTOPONODE NewControlNode(ULONG controlSelector, ULONG id, PDEVICE_OBJECT deviceObject, NTSTATUS* init) override;
};

// The analogue-mix units of another product: unit B's nodes and the chip's LED switch after them.
class CQ1A2VendorUnitC : public CQ1A2VendorUnitB {
 public:
  using CQ1A2VendorUnitB::CQ1A2VendorUnitB;
  void ReadDeviceData() override {}
  NTSTATUS BuildNodes(PADAPTERCOMMON adapter) override;
};

// The S/PDIF-in unit (16): the class's levels; only its mute gets a node, which also silences the
// recording while the selector takes the S/PDIF input.
class CQ1A2VendorUnitF : public CQ1A2Unit {
 public:
  using CQ1A2Unit::CQ1A2Unit;
  void ReadDeviceData() override {}

 protected:
  PTOPONODE NewControlNode(ULONG controlSelector, ULONG id, PDEVICE_OBJECT deviceObject, NTSTATUS* init) override;
};

// The master unit (13): its volume register is non-linear and goes through the 39-row table; the
// mute may drive the chip's mute LED ("NeedMuteLED", "ReverseMuteLED"); mute and volume also act in
// software while the output is S/PDIF. No vendor controls, no channel fallback.
class CQ1A2FeatureUnit : public CQ1A2Unit {
 public:
  using CQ1A2Unit::CQ1A2Unit;
  // The class's switch; when it succeeded and the LED is wanted, vendor control 1 (mask 0x30) too
  // (a refused LED write is not reported).
  NTSTATUS SetSwitch(ULONG controlSelector, ULONG channel, BYTE value) override;
  // MAX, MIN and RES of 2 bytes on channel 1, the limits through the table; the step is 0x4000.
  NTSTATUS GetRange(ULONG controlSelector, PLONG maximum, PLONG minimum, PLONG step) override;
  // The LED switches (in place of the vendor control block, which is not read).
  void ReadDeviceData() override;
  BYTE NeedMuteLed() const { return m_bNeedMuteLed; }
  BYTE ReverseMuteLed() const { return m_bReverseMuteLed; }

 protected:
  PTOPONODE NewControlNode(ULONG controlSelector, ULONG id, PDEVICE_OBJECT deviceObject, NTSTATUS* init) override;
  // Levels: the logical channel must have the control. 2-byte values through the table (0x8000 is
  // minus infinity); bass, mid and treble 1 byte × 16384.
  NTSTATUS LevelWire(ULONG controlSelector, ULONG channel, PULONG wire) override;
  LONG LevelFromBytes(const UCHAR* data, ULONG size) override;
  void LevelToBytes(LONG level, UCHAR* data, ULONG size) override;

 private:
  BYTE m_bNeedMuteLed = 0;
  BYTE m_bReverseMuteLed = 0;
};

// The Q1A2 input terminals have no jacks: the device is not asked for them.
class CQ1A2InputTerminal : public CUac1InputTerminal {
 public:
  using CUac1InputTerminal::CUac1InputTerminal;

 protected:
  bool ReadsJacks() override { return false; }
  ULONG NodeTag() const override { return Q1A2_DEVICE_TAG; }
};

// The playback output terminal (3): speakers, then headphones and S/PDIF as the device offers them.
// Its jacks are fixed tables, and the type it selects is routed with three chip registers; no
// vendor request of the class's terminals is sent.
class CQ1A2OutputTerminal : public CUac1OutputTerminal {
 public:
  using CUac1OutputTerminal::CUac1OutputTerminal;

  // A type of the list becomes current, is routed and stored; another: STATUS_UNSUCCESSFUL.
  NTSTATUS SelectTerminalType(ULONG type) override;
  // By the type at the offset (past the types: STATUS_INVALID_PARAMETER).
  NTSTATUS GetJackCount(PULONG count, ULONG typeOffset) override;
  // The fixed records of the type at the offset; IsConnected for the current type, or for every type
  // with "SetJackConnect". A buffer smaller than the records: STATUS_BUFFER_TOO_SMALL, untouched.
  NTSTATUS GetJacks(ULONG size, JackRecord* jacks, ULONG typeOffset) override;
  // One output terminal node per type, then the type selector when there are several.
  NTSTATUS BuildNodes(PADAPTERCOMMON adapter) override;
  // Every output terminal node refreshes its jacks; the last one's id.
  NTSTATUS GetNodeId(ULONG, ULONG, PULONG id) override;

  // The types (speakers first) and the flags InitQ1A2Terminal gives.
  NTSTATUS SetTypes(bool spdif, bool headphones, bool eightChannels, CQ1A2Device* chip);
  // The current type through the three routing registers (control 2, 1, 0; the first refusal ends
  // it); a type without routing sends nothing.
  NTSTATUS Route();
  bool EightChannels() const { return m_bEightChannels; }

 protected:
  ULONG NodeTag() const override { return Q1A2_DEVICE_TAG; }

 private:
  CQ1A2Device* m_pChip = nullptr;  // not counted
  bool m_bEightChannels = false;
};

// The recording selector: its inputs are numbered on the device by the chip codes of their source
// units. It keeps a code for every input the descriptor can declare.
class CQ1A2SelectorUnit : public CUac1SelectorUnit {
 public:
  using CUac1SelectorUnit::CUac1SelectorUnit;
  // The codes of the inputs, the class's selector build, then input 1 selected on the device.
  NTSTATUS BuildNodes(PADAPTERCOMMON adapter) override;
  // Input 1 to bNrInPins: its chip code.
  NTSTATUS Select(ULONG input) override;
  // The first input whose code the device answers; none: 1, and the device is set to input 1's code
  // (sent only when that lies between 1 and bNrInPins).
  NTSTATUS GetSelected(PULONG input) override;
  UCHAR ChipCode(ULONG input) const { return input < m_Codes.size() ? m_Codes[input] : 0; }

 private:
  std::array<UCHAR, 256> m_Codes{};  // by the 1-based input; bNrInPins is one byte
};

// The Q1A2 feature units that read no vendor control block (A, C, F and the master unit): the
// chip device behind the adapter remembered, then InitFeatureUnitEntity's checks, descriptor and
// nodes (the master's LED switches read before its nodes, unit C's LED switch built after them).
NTSTATUS InitQ1A2FeatureUnit(CQ1A2Unit* entity, const UCHAR* descriptor, ULONG bytes, PUNKNOWN deviceObject,
                             PADAPTERCOMMON adapter);
// The playback output terminal: the types (speakers; headphones and S/PDIF when enabled), the
// eight-channel flag and the chip remembered, InitOutputTerminalEntity, then the current type
// routed. A null descriptor, device object or adapter: STATUS_INVALID_PARAMETER.
NTSTATUS InitQ1A2Terminal(CQ1A2OutputTerminal* entity, const UCHAR* descriptor, ULONG bytes, PUNKNOWN deviceObject,
                          PADAPTERCOMMON adapter, bool spdifOut, bool headphonesOut, bool eightChannels);
