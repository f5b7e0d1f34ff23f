// The keyboard's lighting as pure page builders: a lighting record (the current lighting-file
// format) and the profile's keyboard settings in, the reports of one upload out. Entries 0..10 of
// the record are the eleven lighting zones; the synchronised form takes entry 11's parameters for
// every zone (a lighting effect shared by all devices).
//
// Pages (report bytes 8..263):
//   7, 0x06, p, 0   the light bar's 22 LEDs (zone 1) and the 17-LED strip (zone 3), as three planes
//   7, 0x07, p, n   colour plane n (red, green, blue) for every key (zone 10)
//   7, 0x08, p, n   block n of 256 bytes of the per-key area (zone 11): colour planes and effect
//                   of each of the 160 LED positions, the palette, the speed codes
//   7, 0x02, p, 0   zone page Z[1..256] (report byte b carries Z[b - 7]): zone parameters, colour
//                   blocks and the keyboard settings
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "agents/core/profile_records.h"
#include "agents/pl3/pl3_protocol.h"

namespace qm::pl3 {

// The keyboard settings of a profile ("PL3\Performance.ini", section "SETTING").
struct KEYBOARD_PERFORMANCE_DATA {
  int32_t Polling_Rate = 0;  // read, not sent
  int32_t N_KEY = 0;         // Z[1]
  int32_t RepeatDelay = 0;   // the system keyboard speed
  int32_t RepeatRate = 0;    // Z[2]
  int32_t iGameMode = 0;     // bits 0..3 in Z[228..231]
};

inline constexpr size_t kKeyboardZones = 11;
inline constexpr size_t kStripLeds = 17;
inline constexpr size_t kColourPlanes = 3;
inline constexpr size_t kPerKeyPages = 5;
inline constexpr size_t kPerKeyBytes = kPerKeyPages * 256;
inline constexpr size_t kZoneBlockColours = 9;  // colour slots of a zone's colour block
inline constexpr size_t kLightBarColours = 20;  // at most this many colour nodes on the light bar

// Offsets of the per-key area K and the strip page S (into their data bytes).
inline constexpr size_t kPerKeyEffects = 768;     // K[768 + c]: LED c's effect
inline constexpr size_t kPerKeyPalette = 1024;    // K[1024..1077]: the palette's planes, twice
inline constexpr size_t kPerKeyFixed = 1078;      // K[1078..1081]: 20, 9, 20, 9
inline constexpr size_t kPerKeySpeeds = 1082;     // K[1082 + c]: LED c's speed code
inline constexpr size_t kStripLedsAt = 66;        // S[66..116]: the strip's planes of 17

// The zone page's byte positions (Z indexes).
inline constexpr size_t kZoneNKey = 1;
inline constexpr size_t kZoneRepeatRate = 2;
inline constexpr size_t kZoneMode = 3;
inline constexpr size_t kZoneLayout = 4;          // the byte ReadLayout returns, written back
inline constexpr size_t kZoneGameMode = 228;      // four bytes, one bit each

enum class LightingSource : uint8_t {
  kOwn,           // the keyboard's own lighting files: each zone its own entry
  kSynchronised,  // the shared effect: every zone entry 11, the Mode and speeds by SynEffect
};

struct LightingPages {
  Page strip{};                                  // page 6
  std::array<Page, kColourPlanes> planes{};      // page 7, n = 0..2
  std::array<Page, kPerKeyPages> perKey{};       // page 8, n = 0..4
  Page zones{};                                  // page 2, its layout byte still 0
};

// The Mode of a synchronised upload: 7, 8 or 10 for SynEffect 1, 2 or 3, else 1.
uint8_t SynchronisedMode(int32_t synEffect);

// The pages of one upload to profile number `profileNumber`. The colours a zone reads by its count
// are bounded: a colour block takes at most 9 colours, the strip 17, the light bar 20 (a count of 0
// or below lights nothing); the count byte carries the count's low byte as read. A Direction above
// 3 or a Speed above 8 has no code (its byte stays 0).
LightingPages BuildLightingPages(uint8_t profileNumber, const LIGHTING_EFFECT_DATA& record,
                                 const KEYBOARD_PERFORMANCE_DATA& settings, LightingSource source);

// Z[4] := the byte read back from the keyboard's page 2.
void SetZonesLayoutByte(Page& zones, uint8_t layoutByte);

}  // namespace qm::pl3
