// The headset's report protocol: 16-byte vendor output reports that begin with 0xFF and a command
// byte. The builders are pure: a lighting record in, the reports to send out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "agents/core/profile_records.h"

namespace qm::pb8 {

inline constexpr size_t kReportBytes = 16;
using Report = std::array<uint8_t, kReportBytes>;

inline constexpr uint8_t kReportPrefix = 0xFF;
inline constexpr uint8_t kCmdLightingOff = 0x05;  // also the command of a one-report lighting send
inline constexpr uint8_t kCmdReset = 0xD5;
inline constexpr uint8_t kLightingMarker = 0xFF;  // byte 3 of every lighting report
inline constexpr uint8_t kReverseBit = 0x80;      // Direction 1
inline constexpr uint8_t kMaxMode = 7;
inline constexpr int32_t kMaxColourCount = 9;
inline constexpr size_t kColoursPerReport = 3;
// Byte 4 of the first report for Speed 0, 1 and 2.
inline constexpr std::array<uint8_t, 3> kSpeedBytes = {0, 125, 255};

// 8 x colour count, + 128 for direction 1, + the mode's addend (the mode for 1 to 6, 8 for 7).
// The count is taken as 1..9 and the mode as 0..7.
uint8_t ComputeLightingByte(uint8_t direction, int32_t colourCount, uint8_t mode);

// The reports that set the record's Mode: [FF 05] for Mode 0; else one to three reports of three
// colours each (commands 5; 9, 10; 13, 14, 15). A record the headset cannot show (Mode above 7)
// gives none; a ColorCount outside 1..9 counts as the nearest of them, a Speed above 2 as 2.
std::vector<Report> BuildLightingReports(const DEVICE_LIGHTING_DATA& record);

// The fixed command of a reset request: [FF D5].
Report BuildCommandD5();

}  // namespace qm::pb8
