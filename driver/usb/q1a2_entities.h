// The Q1A2 chip's entity rules as pure steps: the master unit's conversion table between register
// values and measured attenuations, the other units' register scales, the mute LED's register value,
// the output type's routing registers, the output terminal's fixed jacks and the selector's chip
// codes. The entity classes call these; tests hold them to their tables.
#pragma once

#include "driver/topo_interfaces.h"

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
