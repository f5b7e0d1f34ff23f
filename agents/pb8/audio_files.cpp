/*
 * Reads and writes a profile's headset audio files through CSettingIni, all in section SETTING.
 * Each record is read key by key over a cleared record, so a missing key takes its default.
 * FindActiveEqProfile scans a profile's EQ folder for the first enabled profile.
 * LoadMicrophoneSettings creates a missing microphone file with kMicrophoneDefaults before reading
 * it.
 */
#include "agents/pb8/audio_files.h"

#include <string>
#include <vector>

#include "agents/core/profile_store.h"
#include "platform/win/files.h"

namespace qm::pb8 {
namespace {

constexpr std::u16string_view kSetting = u"SETTING";
constexpr std::u16string_view kModelCode = u"PB8";

// Builds the numbered key name: n = 3 gives "EQValue3". The digits are ASCII, so widening each
// char to char16_t keeps them unchanged.
std::u16string EqValueKey(size_t n) {
  const std::string digits = std::to_string(n);
  return u"EQValue" + std::u16string(digits.begin(), digits.end());
}

}  // namespace

void InitEqProfileDefaults(EQ_PROFILE_DATA& record) {
  record.Name = u"NewEQ";
  record.EQFunction = kEqOwnValues;
  record.EQValue.fill(kEqFlat);
  record.IsEQEnble = 0;
}

void ReadEqProfileIni(const SettingsRoot& root, EQ_PROFILE_DATA& record, std::u16string_view relativePath) {
  const CSettingIni ini(root, relativePath);
  // Cleared first so that no field from an earlier read survives; each field is then set from the
  // file or from its default.
  record = EQ_PROFILE_DATA{};
  record.Name = ini.GetString(kSetting, u"Name", u"NewEQ");
  record.EQFunction = ini.GetInt(kSetting, u"EQFunction", 0);
  record.IsEQEnble = ini.GetInt(kSetting, u"IsEQEnble", 0);
  // Keys count from 1 while the array counts from 0: EQValue1 fills EQValue[0] and EQValue10 fills
  // EQValue[9].
  for (size_t n = 1; n <= kEqSliders; ++n) record.EQValue[n - 1] = ini.GetInt(kSetting, EqValueKey(n), kEqFlat);
}

void ReadMicrophoneIni(const SettingsRoot& root, MICROPHONE_DATA& record, std::u16string_view relativePath) {
  const CSettingIni ini(root, relativePath);
  record = MICROPHONE_DATA{};
  record.MicValue = ini.GetInt(kSetting, u"MicValue", kMicrophoneDefaults.MicValue);
  record.MicSampling = ini.GetInt(kSetting, u"MicSampling", kMicrophoneDefaults.MicSampling);
  record.MicEcho = ini.GetInt(kSetting, u"MicEcho", kMicrophoneDefaults.MicEcho);
  record.MicSpecial = ini.GetInt(kSetting, u"MicSpecial", kMicrophoneDefaults.MicSpecial);
}

void WriteMicrophoneIni(const SettingsRoot& root, const MICROPHONE_DATA& record, std::u16string_view relativePath) {
  const CSettingIni ini(root, relativePath);
  ini.WriteInt(kSetting, u"MicValue", record.MicValue);
  ini.WriteInt(kSetting, u"MicSampling", record.MicSampling);
  ini.WriteInt(kSetting, u"MicEcho", record.MicEcho);
  ini.WriteInt(kSetting, u"MicSpecial", record.MicSpecial);
}

std::optional<EQ_PROFILE_DATA> FindActiveEqProfile(const SettingsRoot& root, std::u16string_view profile) {
  const std::optional<std::u16string> folder = EqProfileFolder(profile, kModelCode);
  if (!folder) return std::nullopt;
  std::vector<std::u16string> files;
  ListIniFiles(root, files, *folder, u".ini", 0);
  for (const std::u16string& file : files) {
    EQ_PROFILE_DATA record;
    ReadEqProfileIni(root, record, FileInFolder(*folder, file));
    // Files are read in the order ListIniFiles gives them; the first with IsEQEnble set is
    // returned, and the files after it are not read.
    if (record.IsEQEnble != 0) return record;
  }
  return std::nullopt;
}

MICROPHONE_DATA LoadMicrophoneSettings(const SettingsRoot& root, std::u16string_view profile) {
  const std::optional<std::u16string> file = MicrophoneFile(profile, kModelCode);
  const std::optional<std::u16string> folder = DeviceFolder(profile, kModelCode);
  if (!file || !folder) return kMicrophoneDefaults;
  const std::optional<std::u16string> full = root.Resolve(*file);
  // When Resolve gives no full path the file is not created, but it is still read below, so each
  // key takes its default.
  if (full && !win::PathFileExists(*full)) {
    CreateFolderIfMissing(root, *folder);
    WriteMicrophoneIni(root, kMicrophoneDefaults, *file);
  }
  MICROPHONE_DATA record;
  ReadMicrophoneIni(root, record, *file);
  return record;
}

}  // namespace qm::pb8
