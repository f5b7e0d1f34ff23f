// The keyboard agent's own files: the profile's key-function files ("PL3\Customize\"), keyboard
// settings ("PL3\Performance.ini"), the profile's mode file ("<profile>.qlx") and the layout language
// published in "profile.ini".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/core/fixed_text.h"
#include "agents/core/settings.h"
#include "agents/pl3/pl3_lighting.h"
#include "agents/pl3/pl3_protocol.h"

namespace qm::pl3 {

// The keyboard's folder in a profile.
inline constexpr std::u16string_view kModel = u"PL3";

// The key-function files of the current profile's "PL3\Customize\" folder, in listing order, as the
// key uploads take them.
std::vector<KeyFile> ReadKeyFiles(const SettingsRoot& root);

// ReadKeyboardPerformanceIni: clears the record, then reads section "SETTING" of settings root +
// relativePath: Polling_Rate (2), N_KEY (0), RepeatDelay (15), RepeatRate (0), iGameMode (0).
void ReadKeyboardPerformanceIni(const SettingsRoot& root, KEYBOARD_PERFORMANCE_DATA& record,
                                std::u16string_view relativePath);

inline constexpr size_t kModeSyncPaths = 10;
inline constexpr size_t kModeCustomColorBytes = 36;

// A profile's mode record (section "Setting" of its mode file). The agent keeps it; nothing uses it.
struct MODE_DATA {
  int32_t iShortcut = 0;
  FixedText<kMaxPath> ModeIconPath;
  FixedText<kMaxPath> ModeBgPath;
  std::array<uint8_t, kModeCustomColorBytes> CustomColor{};
  std::array<FixedText<kMaxPath>, kModeSyncPaths> SyncPath;
};

// "Quellmark\Setting\Profile\<profile>.qlx"; nothing for an unusable profile name.
std::optional<std::u16string> ModeFile(std::u16string_view profile);
// Reads the mode file settings root + relativePath into the record: iShortcut (default 0),
// ModeIconPath and ModeBgPath (cleared, default empty), CustomColor (a 36-byte struct value; left
// as it was when missing or of another size), SyncPath_0..9 (cleared, default empty).
void ReadModeFile(const SettingsRoot& root, std::u16string_view relativePath, MODE_DATA& record);

// The record of a lighting upload when no lighting file is enabled: the lighting defaults, every
// brightness 0.
LIGHTING_EFFECT_DATA DarkLightingDefaults();

// The layout language of the keyboard's settings byte: 1 Spanish, everything else English (0).
int32_t LayoutValue(uint8_t settingsByte);
// The language names of the layout values.
inline constexpr std::array<std::u16string_view, 2> g_languages = {u"English", u"Spanish"};
// WriteProfileLayout: "ProfileLayout" of section "Profile" in "profile.ini" := g_languages[value]
// ("English" for a value without a name).
void WriteProfileLayout(const SettingsRoot& root, int32_t value);

}  // namespace qm::pl3
