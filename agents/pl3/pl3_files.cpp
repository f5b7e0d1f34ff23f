/*
 * Reads the keyboard agent's own files through the settings root and writes its layout language
 * back. Key-function records of the current profile become KeyFile values for the key uploads. The
 * settings and mode readers take INI values, falling back to defaults. The layout byte read from
 * the keyboard passes through LayoutValue before WriteProfileLayout stores its name.
 */
#include "agents/pl3/pl3_files.h"

#include <string>

#include "agents/core/key_function.h"
#include "agents/core/lighting.h"
#include "agents/core/profile_store.h"
#include "agents/core/record_io.h"

namespace qm::pl3 {
namespace {

constexpr std::u16string_view kSetting = u"Setting";
constexpr std::u16string_view kModeFolder = u"Quellmark\\Setting\\Profile\\";

// The keyboard's settings byte, mapped to a layout value; other bytes read as English.
constexpr std::array<int32_t, 5> kLayoutOfSettingsByte = {0, 1, 0, 0, 0};

}  // namespace

std::vector<KeyFile> ReadKeyFiles(const SettingsRoot& root) {
  std::vector<KeyFile> out;
  // When the current profile name gives no folder, the result stays empty. Records keep the
  // folder's listing order, and the uploads let a later file on a key replace an earlier one.
  const std::optional<std::u16string> folder = CustomizeFolder(ReadCurrentProfileName(root), kModel);
  if (!folder) return out;
  for (const KEY_FUNCTION_DATA& record : ReadKeyFunctionFolder(root, *folder)) out.push_back(KeyFile::Of(record));
  return out;
}

void ReadKeyboardPerformanceIni(const SettingsRoot& root, KEYBOARD_PERFORMANCE_DATA& record,
                                std::u16string_view relativePath) {
  const CSettingIni ini(root, relativePath);
  constexpr std::u16string_view kSection = u"SETTING";
  record = KEYBOARD_PERFORMANCE_DATA{};
  record.Polling_Rate = ini.GetInt(kSection, u"Polling_Rate", 2);
  record.N_KEY = ini.GetInt(kSection, u"N_KEY", 0);
  record.RepeatDelay = ini.GetInt(kSection, u"RepeatDelay", 15);
  record.RepeatRate = ini.GetInt(kSection, u"RepeatRate", 0);
  record.iGameMode = ini.GetInt(kSection, u"iGameMode", 0);
}

std::optional<std::u16string> ModeFile(std::u16string_view profile) {
  if (!IsUsableProfileName(profile)) return std::nullopt;
  return std::u16string(kModeFolder) + std::u16string(profile) + u".qlx";
}

void ReadModeFile(const SettingsRoot& root, std::u16string_view relativePath, MODE_DATA& record) {
  const CSettingIni ini(root, relativePath);
  record.iShortcut = ini.GetInt(kSetting, u"iShortcut", 0);
  // Each text goes into its bounded field: a longer value is cut there.
  record.ModeIconPath = ini.GetString(kSetting, u"ModeIconPath", u"");
  record.ModeBgPath = ini.GetString(kSetting, u"ModeBgPath", u"");
  ReadStructField(ini, kSetting, u"CustomColor", record.CustomColor);
  for (size_t n = 0; n < kModeSyncPaths; ++n) {
    // The key is built narrow and widened one char at a time, which holds because it is plain
    // ASCII: SyncPath_0 to SyncPath_9.
    const std::string key = "SyncPath_" + std::to_string(n);
    record.SyncPath[n] = ini.GetString(kSetting, std::u16string(key.begin(), key.end()), u"");
  }
}

LIGHTING_EFFECT_DATA DarkLightingDefaults() {
  LIGHTING_EFFECT_DATA record{};
  InitLightingEffectDefaults(record);
  // Only brightness is cleared, so every other default stays as InitLightingEffectDefaults set it,
  // only dark.
  record.Brightness.fill(0);
  return record;
}

int32_t LayoutValue(uint8_t settingsByte) {
  // Byte 1 gives 1 (Spanish); bytes 0 and 2 to 4 give 0 from the table, and byte 200 gives 0 by
  // the bound.
  return settingsByte < kLayoutOfSettingsByte.size() ? kLayoutOfSettingsByte[settingsByte] : 0;
}

void WriteProfileLayout(const SettingsRoot& root, int32_t value) {
  // Negative values and values of 2 or more fall back to entry 0, so -1 and 5 both write English.
  const std::u16string_view language =
      value >= 0 && static_cast<size_t>(value) < g_languages.size() ? g_languages[static_cast<size_t>(value)] : g_languages[0];
  CSettingIni(root, kPlugStateIni).WriteString(u"Profile", u"ProfileLayout", language);
}

}  // namespace qm::pl3
