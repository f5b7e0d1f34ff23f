/*
 * Builds the relative paths of a profile's per-device files below "Quellmark\Setting\Profile\",
 * fills the agent's default profile table, reads the current profile's name and writes the plug
 * state. Every path helper goes through ModelFolder, so a name that IsUsableProfileName rejects
 * gives no path at all. The paths are relative to the settings root; SettingsRoot and CSettingIni
 * turn them into files. Current() picks the table entry that ReloadCurrentProfileName renames.
 */
#include "agents/core/profile_store.h"

#include <string>

namespace qm {
namespace {

constexpr std::u16string_view kProfileFolder = u"Quellmark\\Setting\\Profile\\";

// "Quellmark\Setting\Profile\<profile>\<model>" + tail; nothing for an unusable profile name.
std::optional<std::u16string> ModelFolder(std::u16string_view profile, std::u16string_view model,
                                          std::u16string_view tail) {
  // This keeps a profile name such as "..\x" or "C:x" from leading the path out of the Profile
  // folder.
  if (!IsUsableProfileName(profile)) return std::nullopt;
  std::u16string path(kProfileFolder);
  path.append(profile).append(u"\\").append(model).append(tail);
  return path;
}

// to_string yields only ASCII digits and '-', so widening each char to char16_t keeps the text
// exact.
std::u16string Decimal(int value) {
  std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

}  // namespace

PROFILE_INFO& PROFILE_TABLE::Current() {
  // A negative or too-large index falls back to entry 0: with three entries, CurrentProfile 3
  // gives Profiles[0].
  return CurrentProfile >= 0 && static_cast<size_t>(CurrentProfile) < Profiles.size() ? Profiles[CurrentProfile]
                                                                                      : Profiles[0];
}

// The const form shares the index check by calling the non-const one; it only picks the entry.
const PROFILE_INFO& PROFILE_TABLE::Current() const { return const_cast<PROFILE_TABLE*>(this)->Current(); }

int InitDefaultProfiles(PROFILE_TABLE& table, std::u16string_view programFolder) {
  // The whole table is reset first, so no value from an earlier state survives.
  table = PROFILE_TABLE{};
  table.DefaultProfileName = u"Profile1";
  table.Language = u"English";
  table.SecondLanguage = u"English";
  table.ModelCode = u"PB8";
  table.CurrentProfile = 0;

  const std::u16string icon = std::u16string(programFolder) + u"Region\\" + u"Default icon.bmp";
  const std::u16string background = std::u16string(programFolder) + u"Region\\" + u"Default back.jpg";
  for (size_t k = 0; k < table.Profiles.size(); ++k) {
    PROFILE_INFO& entry = table.Profiles[k];
    // k counts from 0, so the entries are named "Profile1", "Profile2" and "Profile3".
    entry.Name = u"Profile" + Decimal(static_cast<int>(k) + 1);
    entry.Value = 5;
    entry.IconPath = icon;
    entry.BackgroundPath = background;
  }
  return 0;
}

std::u16string ReadCurrentProfileName(const SettingsRoot& root) {
  const FixedText<kMaxPath> name(CSettingIni(root, kProfileIni).GetString(u"Profile", u"CurrentProfileName", u""));
  return name.str();
}

void ReloadCurrentProfileName(const SettingsRoot& root, PROFILE_TABLE& table) {
  table.Current().Name = ReadCurrentProfileName(root);
}

bool WritePlugState(const SettingsRoot& root, std::u16string_view modelCode, int plugged) {
  CSettingIni ini(root, kPlugStateIni);
  // WriteString gives 0 when either the write or its flush fails, so false covers both.
  return ini.WriteString(u"Setting", std::u16string(modelCode) + u"_Plug", Decimal(plugged)) != 0;
}

bool IsUsableProfileName(std::u16string_view name) {
  // No ':' (drives, streams), no absolute form, no ".." component.
  if (name.empty() || !IsContainedRelativePath(name)) return false;
  // Every component names a folder: none empty, none of dots and blanks only (Windows drops
  // trailing dots and blanks, so "." and ". " name the folder above).
  size_t start = 0;
  // Each component between separators of either kind is checked: "a\\b" has an empty component,
  // "a\" an empty last one, and "Work\.. " one of dots and blanks only, and each of them is
  // refused.
  for (;;) {
    const size_t end = name.find_first_of(u"\\/", start);
    // When no separator follows, end is npos and the substring runs to the end of the name.
    const std::u16string_view component = name.substr(start, end == std::u16string_view::npos ? end : end - start);
    if (component.find_first_not_of(u". ") == std::u16string_view::npos) return false;
    if (end == std::u16string_view::npos) return true;
    start = end + 1;
  }
}

std::optional<std::u16string> CustomizeFolder(std::u16string_view profile, std::u16string_view model) {
  return ModelFolder(profile, model, u"\\Customize\\");
}

std::optional<std::u16string> LightingFolder(std::u16string_view profile, std::u16string_view model) {
  return ModelFolder(profile, model, u"\\Lighting Profiles\\");
}

std::optional<std::u16string> PerformanceFile(std::u16string_view profile, std::u16string_view model) {
  return ModelFolder(profile, model, u"\\Performance.ini");
}

std::optional<std::u16string> DeviceFolder(std::u16string_view profile, std::u16string_view model) {
  return ModelFolder(profile, model, u"\\");
}

std::optional<std::u16string> EqProfileFolder(std::u16string_view profile, std::u16string_view model) {
  return ModelFolder(profile, model, u"\\EQ Profiles\\");
}

std::optional<std::u16string> MicrophoneFile(std::u16string_view profile, std::u16string_view model) {
  return ModelFolder(profile, model, u"\\Microphone.ini");
}

// The folder must end with a separator; the ".ini" that ListIniFiles strips from listed names is
// added back here.
std::u16string FileInFolder(std::u16string_view folder, std::u16string_view fileName) {
  std::u16string path(folder);
  path.append(fileName).append(u".ini");
  return path;
}

}  // namespace qm
