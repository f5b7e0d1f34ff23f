// The Q1A2 chip's entity rules as pure steps: the master unit's conversion table between register
// values and measured attenuations, the other units' register scales, the mute LED's register value,
// the output type's routing registers, the output terminal's fixed jacks and the selector's chip
// codes. The entity classes call these; tests hold them to their tables.
#pragma once

#include "driver/topo_interfaces.h"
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
inline constexpr USHORT Q1A2_LED_MASK = 0x30;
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

// The units whose registers run on 8/3 (B: units 2, 8 and 15) or 2/3 (E: units 9 and 11) of the
// class's scale: the audio class 1.0 unit with its levels and ranges scaled.
class CQ1A2ScaledUnit : public CUac1FeatureUnit {
 public:
  CQ1A2ScaledUnit(PUNKNOWN outerUnknown, ULONG id, Q1A2Scale scale) : CUac1FeatureUnit(outerUnknown, id), m_Scale(scale) {}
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
