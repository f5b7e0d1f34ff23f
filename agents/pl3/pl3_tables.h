// The keyboard's fixed tables: which virtual key sits at each key position, which report slot
// carries each key (with its default code in both layers), which key lights each LED position, and
// the code tables of the key assignments and the lighting zones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qm::pl3 {

inline constexpr size_t kKeyPositions = 114;  // KeyID = position + 1
inline constexpr size_t kSlots = 128;         // report slots of the key-assignment page
inline constexpr size_t kLedPositions = 160;  // per-key LEDs
inline constexpr size_t kLightBarIds = 34;
inline constexpr size_t kHotKeyIds = 4;
inline constexpr size_t kPaletteColours = 9;

// Virtual-key codes from here on are the keyboard's own key ids.
inline constexpr uint32_t kFirstOwnKeyId = 2063;

// The virtual-key code of each key position.
extern const std::array<uint32_t, kKeyPositions> g_keyPositionVk;

// A report slot: its key (virtual-key code or own id; 0 none) and its default code (a HID usage or
// one of the keyboard's own codes). 0/0 is an empty slot.
struct KeySlotCode {
  uint32_t vk = 0;
  uint32_t code = 0;
};
extern const std::array<KeySlotCode, kSlots> g_keySlotCodes;
// The Fn layer's default code of each slot.
extern const std::array<uint8_t, kSlots> g_fnSlotCodes;

// The key each LED position lights (virtual-key code, light-bar id or own id; 0 none).
extern const std::array<uint32_t, kLedPositions> g_ledPositionVk;
// The light-bar ids and hot-key ids a per-key zone record's Bar_button and Hot_button flags select.
extern const std::array<uint32_t, kLightBarIds> g_lightBarIds;
extern const std::array<uint32_t, kHotKeyIds> g_hotKeyIds;

// The nine colours of the per-key pages' palette (0x00BBGGRR).
inline constexpr std::array<uint32_t, kPaletteColours> g_paletteColours = {
    0x4FFF, 0x93FF, 0xB5FF, 0xFFE3, 0xFF7D, 0xFF17, 0x22FF00, 0x88FF00, 0xC1FF00};
// A per-key zone record's speed code by its Speed 0..8.
inline constexpr std::array<uint8_t, 9> g_keyEffectSpeedCodes = {60, 40, 20, 10, 5, 5, 5, 5, 5};
// Direction codes of zones 1..5 by Direction 0..3.
inline constexpr std::array<std::array<uint8_t, 4>, 5> g_zoneDirectionCodes = {{
    {1, 0, 2, 3},
    {1, 0, 2, 3},
    {1, 0, 0, 0},
    {1, 0, 0, 0},
    {2, 3, 1, 0},
}};
// Speed codes of zones 1..8 by Speed 0..8.
inline constexpr std::array<std::array<uint8_t, 9>, 8> g_zoneSpeedCodes = {{
    {240, 150, 90, 60, 30, 20, 10, 5, 2},
    {240, 150, 90, 60, 30, 20, 10, 5, 2},
    {240, 150, 90, 60, 30, 20, 10, 5, 2},
    {240, 150, 90, 60, 30, 20, 10, 5, 2},
    {50, 40, 30, 20, 10, 5, 2, 2, 2},
    {90, 60, 30, 20, 10, 10, 10, 10, 10},
    {30, 15, 8, 5, 2, 2, 2, 2, 2},
    {60, 40, 20, 10, 5, 5, 5, 5, 5},
}};

// Codes of the key assignments.
inline constexpr uint8_t kCodePlayMacro = 0xF6;       // the key plays its macro
inline constexpr uint8_t kCodeReportToAgent = 0xB8;   // the keyboard reports the key; the agent acts
inline constexpr uint8_t kCodeShortcutBase = 0xC0;    // + preset shortcut 0..8
inline constexpr uint8_t kCodeOff = 0x00;
// Menu 3 (fixed key codes) by SubMenu 0..7.
inline constexpr std::array<uint8_t, 8> g_fixedKeyCodes = {0xCE, 0xCF, 0xD0, 0xD3, 0xD4, 0xD5, 0xD2, 0xD1};
// Menu 4 (multimedia) by SubMenu 0..9: 3..6 are carried out by the agent.
inline constexpr std::array<uint8_t, 10> g_multimediaCodes = {0xAB, 0xAA, 0xA9, kCodeReportToAgent, kCodeReportToAgent,
                                                              kCodeReportToAgent, kCodeReportToAgent, 0xA7, 0xA8, 0xA6};
inline constexpr size_t kPresetShortcuts = 9;

// The report slot of a key position: the first slot with the position's key; nothing for a
// position out of range or one whose key no slot has.
std::optional<uint8_t> KeySlot(size_t position);
// The key position of the key a slot carries: the first position with it; nothing for a slot out
// of range or one whose key has no position.
std::optional<size_t> SlotKeyPosition(size_t slot);

}  // namespace qm::pl3
