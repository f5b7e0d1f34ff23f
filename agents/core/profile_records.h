// The records of a profile's files: key functions, mouse performance and lighting. Field names and
// widths are the files' own; binary parts are read and written field by field, little-endian.
#pragma once

#include <array>
#include <cstdint>

#include "agents/core/fixed_text.h"

namespace qm {

inline constexpr int32_t kNoKey = 200;  // KeyID / RestoreID: bound to nothing
inline constexpr size_t kMacroDataBytes = 2040;
inline constexpr size_t kMacroEntries = 102;
inline constexpr size_t kMacroWordsPerEntry = 5;
static_assert(kMacroEntries * kMacroWordsPerEntry * 4 == kMacroDataBytes);

// Kinds of key function (Menu).
enum KeyFunctionKind : uint8_t {
  kKeyFunctionMacro = 0,
  kKeyFunctionText = 1,
  kKeyFunctionKey = 2,
  kKeyFunctionKeyCode = 3,
  kKeyFunctionMedia = 4,
  kKeyFunctionShortcut = 5,
  kKeyFunctionLaunch = 6,
  kKeyFunctionOff = 7,
};

// One button or key function of a profile: one INI file in the profile's "Customize\" folder.
struct KEY_FUNCTION_DATA {
  uint8_t Menu = 0;
  uint8_t SubMenu = 0;
  FixedText<50> FuncName;
  FixedText<260> ProgramPath;
  FixedText<260> FolderPath;
  FixedText<260> WebPath;
  int32_t FileId = 0;
  uint8_t RepeatType = 0;
  int32_t RepeatTime = 0;
  int32_t Website = 0;
  int32_t TextDelay = 0;
  FixedText<8192> TextStr;
  std::array<uint8_t, kMacroDataBytes> MacroData{};  // 102 entries × 5 little-endian event words
  int32_t Disable = 0;
  int32_t KeyID = 0;      // device key, counted from 1
  int32_t Fn = 0;
  int32_t Enable = 0;
  int32_t RestoreID = 0;  // button and macro slot, counted from 1
};

// One macro event word: bits 0-7 type (1 = release), 8-15 key code (HID usage), 16-31 delay in ms.
struct MacroEvent {
  uint8_t type = 0;
  uint8_t key = 0;
  uint16_t delay = 0;

  static MacroEvent FromWord(uint32_t word) {
    return {static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>((word >> 8) & 0xFF),
            static_cast<uint16_t>(word >> 16)};
  }
  uint32_t ToWord() const { return type | (uint32_t{key} << 8) | (uint32_t{delay} << 16); }
};

// The macro event word at (entry, word) of MacroData; 0 outside the 102 × 5 grid.
inline uint32_t MacroWord(const KEY_FUNCTION_DATA& record, size_t entry, size_t word) {
  if (entry >= kMacroEntries || word >= kMacroWordsPerEntry) return 0;
  const size_t at = entry * kMacroWordsPerEntry * 4 + word * 4;
  return record.MacroData[at] | (uint32_t{record.MacroData[at + 1]} << 8) |
         (uint32_t{record.MacroData[at + 2]} << 16) | (uint32_t{record.MacroData[at + 3]} << 24);
}
inline void SetMacroWord(KEY_FUNCTION_DATA& record, size_t entry, size_t word, uint32_t value) {
  if (entry >= kMacroEntries || word >= kMacroWordsPerEntry) return;
  const size_t at = entry * kMacroWordsPerEntry * 4 + word * 4;
  for (size_t i = 0; i < 4; ++i) record.MacroData[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The first mouse's performance settings ("Performance.ini", section "SETTING").
struct MOUSE_PERFORMANCE_DATA {
  std::array<uint8_t, 3> DPI_X{};
  std::array<uint8_t, 3> DPI_Y{};
  uint8_t mLiftHeight = 0;
  uint8_t mPointerSpeed = 0;
  int32_t mScrollSpeed = 0;
  uint8_t mDoubleClickSpeed = 0;
  uint8_t mPollingRate = 0;
  int32_t bAngleSnapping = 0;
  int32_t bEnableXYSentisivity = 0;
  int32_t bEnableMouseAccelection = 0;
  int32_t bEnableOneScreenAtATime = 0;
};

inline constexpr size_t kEffectEntries = 12;   // per-entry arrays of a lighting file
inline constexpr size_t kEffectColours = 20;
inline constexpr size_t kEffectControlBytes = 240;
inline constexpr size_t kSharedEffectEntry = 11;  // the entry the mice take over
inline constexpr size_t kLightingZones = 10;
inline constexpr size_t kZoneKeys = 114;     // key positions (KeyID - 1)
inline constexpr size_t kZoneBarKeys = 34;   // light-bar LEDs
inline constexpr size_t kZoneHotKeys = 4;

// One zone of a lighting file (section "Zones_Data_%d"): a colour, effect and speed for the keys
// whose flag word is 1.
struct LIGHTING_ZONE_DATA {
  FixedText<260> NAME;  // stored as a 520-byte struct value
  int32_t Effect = 0;
  int32_t Color = 0;
  std::array<int32_t, kZoneKeys> button{};        // by key position; stored as 456 bytes
  std::array<int32_t, kZoneBarKeys> Bar_button{};  // 136 bytes
  std::array<int32_t, kZoneHotKeys> Hot_button{};  // 16 bytes
  uint8_t Speed = 0;
};

// A lighting file of the current format. Colours are 0x00BBGGRR.
struct LIGHTING_EFFECT_DATA {
  FixedText<50> Name;
  uint8_t Mode = 0;
  int32_t IsEnble = 0;
  std::array<std::array<uint32_t, kEffectColours>, kEffectEntries> ColorAdded{};
  std::array<int32_t, kEffectEntries> ColorCount{};
  std::array<int32_t, kEffectEntries> BasicAdvanceSwitch{};
  std::array<int32_t, kEffectEntries> ColorAddType{};
  std::array<std::array<uint8_t, kEffectControlBytes>, kEffectEntries> ControlData{};
  std::array<int32_t, kEffectEntries> NodsCount{};
  std::array<uint8_t, kEffectEntries> Brightness{};
  std::array<uint8_t, kEffectEntries> Speed{};
  std::array<uint8_t, kEffectEntries> Direction{};
  std::array<uint8_t, kEffectEntries> Interval{};
  int32_t Synchronize = 0;
  int32_t SynEffect = 0;
  std::array<LIGHTING_ZONE_DATA, kLightingZones> zones{};
};

inline constexpr size_t kDeviceModes = 7;  // per-mode arrays: entry m belongs to mode m + 1
inline constexpr size_t kDeviceColours = 9;
inline constexpr size_t kDeviceControlBytes = 108;

// The per-mode lighting record the device encoders send; the older lighting file format.
struct DEVICE_LIGHTING_DATA {
  FixedText<50> Name;
  std::array<std::array<uint32_t, kDeviceColours>, kDeviceModes> ColorAdded{};
  std::array<int32_t, kDeviceModes> ColorCount{};
  std::array<int32_t, kDeviceModes> BasicAdvanceSwitch{};
  std::array<std::array<uint8_t, kDeviceControlBytes>, kDeviceModes> ControlData{};
  std::array<int32_t, kDeviceModes> NodsCount{};
  uint8_t Mode = 0;
  uint8_t SubMode = 0;
  std::array<uint8_t, kDeviceModes> Brightness{};
  std::array<uint8_t, kDeviceModes> Speed{};
  std::array<uint8_t, kDeviceModes> Direction{};
  std::array<uint8_t, kDeviceModes> Interval{};
  int32_t IsEnble = 0;
  std::array<int32_t, kDeviceModes> Effects{};
};

}  // namespace qm
