// The fixed macros and media entries both mice carry in their firmware tables: the table of fixed
// key codes (Menu 3), the preset shortcuts (Menu 5) and the media and volume entries (Menu 4).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qm {

// Menu 3 by SubMenu 0..8: one usage pressed and released (SubMenu 8 goes out with stream byte 1 = 2).
inline constexpr std::array<uint8_t, 9> kFixedKeyCodes = {0xB7, 0xB8, 0xB9, 0xC2, 0xBA, 0xBB, 0xC0, 0xC1, 0xB7};
inline constexpr size_t kFixedKeyCodeDouble = 8;

// Menu 5 by SubMenu 0..8: usages pressed in order, then released in the same order.
struct PresetShortcut {
  std::array<uint8_t, 3> usages;
  size_t count;
};
inline constexpr std::array<PresetShortcut, 9> kPresetShortcuts = {{
    {{0xE0, 0xE1, 0x29}, 3},  // Ctrl+Shift+Escape
    {{0xE3}, 1},              // GUI
    {{0xE3, 0x07}, 2},        // GUI+D
    {{0xE0, 0xE2, 0x2B}, 3},  // Ctrl+Alt+Tab
    {{0xE0, 0xE3, 0x2B}, 3},  // Ctrl+GUI+Tab
    {{0xE2, 0x3D}, 2},        // Alt+F4
    {{0xE0, 0x06}, 2},        // Ctrl+C
    {{0xE0, 0x19}, 2},        // Ctrl+V
    {{0xE0, 0x1B}, 2},        // Ctrl+X
}};

// Menu 4 by SubMenu 0..9: a consumer-control usage (04 00 00 u), or 05 00 00 23 for the functions
// the device hands to the agent (3..6: the key-function runner).
using DeviceEntry = std::array<uint8_t, 4>;
inline constexpr DeviceEntry kEntryReportToAgent = {0x05, 0x00, 0x00, 0x23};
inline constexpr std::array<DeviceEntry, 10> kMediaEntries = {{
    {0x04, 0, 0, 0xE9},  // volume up
    {0x04, 0, 0, 0xEA},  // volume down
    {0x04, 0, 0, 0xE2},  // mute
    kEntryReportToAgent, kEntryReportToAgent, kEntryReportToAgent, kEntryReportToAgent,
    {0x04, 0, 0, 0xCD},  // play / pause
    {0x04, 0, 0, 0xB5},  // next track
    {0x04, 0, 0, 0xB6},  // previous track
}};

}  // namespace qm
