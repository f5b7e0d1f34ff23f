// The profile store: the agent's table of default profiles, the current profile's name, the paths
// of a profile's files and the plug state the agent publishes for the main frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/core/fixed_text.h"
#include "agents/core/settings.h"

namespace qm {

// Model folder names indexed by device kind (0 PB8, 1 PL3, 2 PW6, 3 PX4), and 4, the folder of the
// lighting effect that all devices share.
inline constexpr std::array<std::u16string_view, 5> g_modelCodes = {u"PB8", u"PL3", u"PW6", u"PX4", u"Link"};
inline constexpr size_t kLinkModel = 4;

inline constexpr std::u16string_view kProfileIni = u"Quellmark\\Setting\\Profile.ini";
inline constexpr std::u16string_view kPlugStateIni = u"Quellmark\\Setting\\profile.ini";  // the same file

struct PROFILE_INFO {
  FixedText<kMaxPath> Name;            // "Profile%d"
  FixedText<kMaxPath> IconPath;        // program folder + "Region\Default icon.bmp"
  FixedText<kMaxPath> BackgroundPath;  // program folder + "Region\Default back.jpg"
  int32_t Value = 0;                   // 5 in every entry; the pages read it, the core does not
};

inline constexpr size_t kProfileEntries = 3;

struct PROFILE_TABLE {
  int32_t CurrentProfile = 0;  // index into Profiles; the core never changes it
  FixedText<kMaxPath> DefaultProfileName;
  FixedText<kMaxPath> Language;
  FixedText<kMaxPath> SecondLanguage;
  std::array<PROFILE_INFO, kProfileEntries> Profiles{};
  FixedText<kMaxPath> ModelCode;  // "PB8" in every agent; the agents' own code names their keys

  // The entry at CurrentProfile, or entry 0 when the index is out of range.
  PROFILE_INFO& Current();
  const PROFILE_INFO& Current() const;
};

// InitDefaultProfiles: fills the table's defaults; programFolder ends with a separator. Returns 0.
int InitDefaultProfiles(PROFILE_TABLE& table, std::u16string_view programFolder);

// "CurrentProfileName" of section "Profile" of "Profile.ini" (default empty), as a table entry holds
// it (at most 259 characters).
std::u16string ReadCurrentProfileName(const SettingsRoot& root);
// Reads the current profile's name into the name of the current entry. Every apply sequence does
// this first.
void ReloadCurrentProfileName(const SettingsRoot& root, PROFILE_TABLE& table);

// WritePlugState: section "Setting", key "<model>_Plug" of "profile.ini" := plugged in decimal.
// False when the file could not be written.
bool WritePlugState(const SettingsRoot& root, std::u16string_view modelCode, int plugged);

// True when a profile name names a folder below "Profile\" (a name with separators is a profile in
// a subfolder): not empty, no ':' (drive or stream), not absolute, and no component that is empty or
// only dots and blanks ("..", "."). Other names are treated as no profile.
bool IsUsableProfileName(std::u16string_view name);

// Paths of a profile's files relative to the settings root; nothing for an unusable profile name.
// "Quellmark\Setting\Profile\<name>\<model>\Customize\"
std::optional<std::u16string> CustomizeFolder(std::u16string_view profile, std::u16string_view model);
// "Quellmark\Setting\Profile\<name>\<model>\Lighting Profiles\" (model "Link" for the shared effect)
std::optional<std::u16string> LightingFolder(std::u16string_view profile, std::u16string_view model);
// "Quellmark\Setting\Profile\<name>\<model>\Performance.ini"
std::optional<std::u16string> PerformanceFile(std::u16string_view profile, std::u16string_view model);
// "Quellmark\Setting\Profile\<name>\<model>\" (the profile's folder of one device)
std::optional<std::u16string> DeviceFolder(std::u16string_view profile, std::u16string_view model);
// "Quellmark\Setting\Profile\<name>\<model>\EQ Profiles\" (the headset's equaliser profiles)
std::optional<std::u16string> EqProfileFolder(std::u16string_view profile, std::u16string_view model);
// "Quellmark\Setting\Profile\<name>\<model>\Microphone.ini" (the headset's microphone settings)
std::optional<std::u16string> MicrophoneFile(std::u16string_view profile, std::u16string_view model);
// folder + file name + ".ini" (one file of a listed folder)
std::u16string FileInFolder(std::u16string_view folder, std::u16string_view fileName);

}  // namespace qm
