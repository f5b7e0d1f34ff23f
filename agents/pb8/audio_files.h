// The headset's audio files of a profile: one file per equaliser profile in "PB8\EQ Profiles\" and
// "PB8\Microphone.ini". Written from outside (the device pages); the agent reads them and writes
// only a missing microphone file, with its defaults. Paths are relative to the settings root.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "agents/core/fixed_text.h"
#include "agents/core/settings.h"

namespace qm::pb8 {

inline constexpr size_t kEqSliders = 10;
inline constexpr int32_t kEqFlat = 20;          // a slider's flat position
inline constexpr int32_t kEqOwnValues = 7;       // EQFunction: the file's own ten values
inline constexpr int32_t kEqPresetRows = 7;      // EQFunction 0..6: a preset row

// One equaliser profile (section "SETTING" of its file).
struct EQ_PROFILE_DATA {
  FixedText<50> Name;  // a longer name is cut to 49 characters
  int32_t EQFunction = 0;
  std::array<int32_t, kEqSliders> EQValue{};  // EQValue1 .. EQValue10
  int32_t IsEQEnble = 0;
  friend bool operator==(const EQ_PROFILE_DATA&, const EQ_PROFILE_DATA&) = default;
};

// The microphone settings ("Microphone.ini", section "SETTING").
struct MICROPHONE_DATA {
  int32_t MicValue = 0;     // level in percent
  int32_t MicSampling = 0;  // sample-rate index
  int32_t MicEcho = 0;      // echo level
  int32_t MicSpecial = 0;   // voice-effect index
  friend bool operator==(const MICROPHONE_DATA&, const MICROPHONE_DATA&) = default;
};
inline constexpr MICROPHONE_DATA kMicrophoneDefaults = {5, 0, 5, 5};

// Name "NewEQ", EQFunction 7, ten values of 20, IsEQEnble 0 (a new profile's own values; a file
// without EQFunction reads 0).
void InitEqProfileDefaults(EQ_PROFILE_DATA& record);
// Clears the record, then reads Name ("NewEQ"), EQFunction (0), IsEQEnble (0) and EQValue1..10 (20).
void ReadEqProfileIni(const SettingsRoot& root, EQ_PROFILE_DATA& record, std::u16string_view relativePath);

// Clears the record, then reads the four keys with the defaults 5, 0, 5, 5.
void ReadMicrophoneIni(const SettingsRoot& root, MICROPHONE_DATA& record, std::u16string_view relativePath);
// Writes MicValue, MicSampling, MicEcho and MicSpecial as decimal text, in that order.
void WriteMicrophoneIni(const SettingsRoot& root, const MICROPHONE_DATA& record, std::u16string_view relativePath);

// The active equaliser profile of a profile: the first file of its "PB8\EQ Profiles\" folder in
// listing order whose IsEQEnble is not 0; nothing without one (or for an unusable profile name).
std::optional<EQ_PROFILE_DATA> FindActiveEqProfile(const SettingsRoot& root, std::u16string_view profile);

// The profile's microphone settings; a missing file is first created (with its folder) with the
// defaults. An unusable profile name gives the defaults and creates nothing.
MICROPHONE_DATA LoadMicrophoneSettings(const SettingsRoot& root, std::u16string_view profile);

}  // namespace qm::pb8
