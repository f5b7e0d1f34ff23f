/*
 * Reads the mouse performance record and the two lighting record formats from INI files, and fills
 * their defaults. Every field sits in section SETTING, except the zones of an effect record, which
 * take one section each. Both lighting readers share ReadEntryArrays for the per-entry arrays.
 * Scalars fall back to fixed defaults, while arrays missing from a file keep whatever the record
 * held. Callers therefore start a record from the Init functions when prior contents must not leak
 * in. The folder scans stop at the first record that satisfies their test. TakeSharedEffectEntry
 * carries the shared entry of an effect record over into one mode of a device record.
 */
#include "agents/core/lighting.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "agents/core/record_io.h"

namespace qm {
namespace {

constexpr std::u16string_view kSetting = u"SETTING";

// Example: Indexed(u"DPI_%d_X", 2) gives "DPI_2_X". The digits are ASCII, so widening each char to
// char16_t keeps them exact.
std::u16string Indexed(std::u16string_view pattern, int index) {
  // pattern holds one "%d"
  size_t at = pattern.find(u"%d");
  std::string digits = std::to_string(index);
  std::u16string out(pattern.substr(0, at));
  out.append(digits.begin(), digits.end());
  out.append(pattern.substr(at + 2));
  return out;
}

// Control data of a fresh mode entry: the pages' default two-node gradient.
template <size_t N>
void DefaultControlData(std::array<uint8_t, N>& data) {
  // Only the seven bytes set below are nonzero afterwards. N must exceed 20 for index 20 to lie
  // within the array.
  data.fill(0);
  data[4] = 255;
  data[7] = 100;
  data[9] = 1;
  data[18] = 255;
  data[19] = 100;
  data[20] = 100;
}

// The per-entry arrays both lighting formats store, in their order in the file; a missing or
// malformed value leaves its array as it was.
template <typename Record>
void ReadEntryArrays(const CSettingIni& ini, Record& record) {
  ReadStructField(ini, kSetting, u"ColorAdded", record.ColorAdded);
  ReadStructField(ini, kSetting, u"ControlData", record.ControlData);
  ReadStructField(ini, kSetting, u"ColorCount", record.ColorCount);
  ReadStructField(ini, kSetting, u"Brightness", record.Brightness);
  ReadStructField(ini, kSetting, u"Speed", record.Speed);
  ReadStructField(ini, kSetting, u"Direction", record.Direction);
  ReadStructField(ini, kSetting, u"Interval", record.Interval);
  ReadStructField(ini, kSetting, u"NodsCount", record.NodsCount);
  ReadStructField(ini, kSetting, u"BasicAdvanceSwitch", record.BasicAdvanceSwitch);
}

// The six default colours go into the first six slots of an entry, matching the ColorCount of 6
// set alongside them.
constexpr std::array<uint32_t, 6> kDefaultColours = {255, 0xFFFF, 0xFF00, 0xFFFF00, 0xFF0000, 0xFF00FF};

}  // namespace

void ReadPerformanceIni(const SettingsRoot& root, MOUSE_PERFORMANCE_DATA& record, std::u16string_view relativePath) {
  CSettingIni ini(root, relativePath);
  // The reset comes first, so every field left unread below holds its value-initialized state
  // rather than a previous file's value.
  record = MOUSE_PERFORMANCE_DATA{};
  constexpr std::array<int32_t, 3> kDpiDefaults = {8, 16, 64};
  for (int i = 0; i < 3; ++i) {
    // The three DPI stages read keys DPI_0_X to DPI_2_Y, with the defaults 8, 16 and 64 used for
    // both axes. The cast keeps the low byte, so a stored 300 becomes 44.
    record.DPI_X[i] = static_cast<uint8_t>(ini.GetInt(kSetting, Indexed(u"DPI_%d_X", i), kDpiDefaults[i]));
    record.DPI_Y[i] = static_cast<uint8_t>(ini.GetInt(kSetting, Indexed(u"DPI_%d_Y", i), kDpiDefaults[i]));
  }
  record.mLiftHeight = static_cast<uint8_t>(ini.GetInt(kSetting, u"mLiftHeight", 3));
  record.mPointerSpeed = static_cast<uint8_t>(ini.GetInt(kSetting, u"mPointerSpeed", 5));
  record.mScrollSpeed = ini.GetInt(kSetting, u"mScrollSpeed", 5);
  record.mDoubleClickSpeed = static_cast<uint8_t>(ini.GetInt(kSetting, u"mDoubleClickSpeed", 5));
  record.mPollingRate = static_cast<uint8_t>(ini.GetInt(kSetting, u"mPollingRate", 2));
  record.bAngleSnapping = ini.GetInt(kSetting, u"bAngleSnapping", 0);
  record.bEnableXYSentisivity = ini.GetInt(kSetting, u"bEnableXYSentisivity", 0);
  record.bEnableMouseAccelection = ini.GetInt(kSetting, u"bEnableMouseAccelection", 0);
  record.bEnableOneScreenAtATime = ini.GetInt(kSetting, u"bEnableOneScreenAtATime", 0);
}

void ReadLightingEffectIni(const SettingsRoot& root, LIGHTING_EFFECT_DATA& record, std::u16string_view relativePath) {
  // Unlike the performance reader, this reader does not reset the record, so arrays and zone
  // fields missing from the file keep their prior contents.
  CSettingIni ini(root, relativePath);
  record.Name = ini.GetString(kSetting, u"Name", u"NewEffect");
  record.Mode = static_cast<uint8_t>(ini.GetInt(kSetting, u"Mode", 1));
  record.IsEnble = ini.GetInt(kSetting, u"IsEnble", 0);
  record.Synchronize = ini.GetInt(kSetting, u"Synchronize", 0);
  record.SynEffect = ini.GetInt(kSetting, u"SynEffect", 0);
  ReadEntryArrays(ini, record);
  ReadStructField(ini, kSetting, u"ColorAddType", record.ColorAddType);
  // Zone z reads section Zones_Data_<z>; the record's zone count sets how many sections are read.
  for (size_t z = 0; z < record.zones.size(); ++z) {
    LIGHTING_ZONE_DATA& zone = record.zones[z];
    const std::u16string section = Indexed(u"Zones_Data_%d", static_cast<int>(z));
    ReadStructField(ini, section, u"NAME", zone.NAME);
    zone.Effect = ini.GetInt(section, u"Effect", 0);
    zone.Color = ini.GetInt(section, u"Color", 0);
    ReadStructField(ini, section, u"button", zone.button);
    ReadStructField(ini, section, u"Bar_button", zone.Bar_button);
    ReadStructField(ini, section, u"Hot_button", zone.Hot_button);
    zone.Speed = static_cast<uint8_t>(ini.GetInt(section, u"Speed", 0));
  }
}

// This older device format has SubMode and Effects in place of zones and ColorAddType.
void ReadLightingEffectIniV1(const SettingsRoot& root, DEVICE_LIGHTING_DATA& record, std::u16string_view relativePath) {
  CSettingIni ini(root, relativePath);
  record.Name = ini.GetString(kSetting, u"Name", u"NewEffect");
  record.Mode = static_cast<uint8_t>(ini.GetInt(kSetting, u"Mode", 1));
  record.SubMode = static_cast<uint8_t>(ini.GetInt(kSetting, u"SubMode", 1));
  record.IsEnble = ini.GetInt(kSetting, u"IsEnble", 0);
  ReadEntryArrays(ini, record);
  ReadStructField(ini, kSetting, u"Effects", record.Effects);
}

void InitLightingEffectDefaults(LIGHTING_EFFECT_DATA& record) {
  record.Name = u"NewEffect";
  record.Mode = 1;
  record.IsEnble = 0;
  record.Synchronize = 0;
  record.SynEffect = 0;
  // The list has twelve initializers; any entries beyond them get speed 0.
  constexpr std::array<uint8_t, kEffectEntries> kSpeeds = {4, 4, 4, 4, 3, 2, 2, 2, 0, 0, 0, 2};
  for (size_t e = 0; e < kEffectEntries; ++e) {
    record.ColorAdded[e].fill(0);
    std::copy(kDefaultColours.begin(), kDefaultColours.end(), record.ColorAdded[e].begin());
    record.ColorCount[e] = 6;
    record.BasicAdvanceSwitch[e] = 0;
    // Entries 0 to 8 get ColorAddType 0 and later entries get 2. Only entry 4 gets Direction 3.
    record.ColorAddType[e] = e < 9 ? 0 : 2;
    record.Brightness[e] = 4;
    record.Speed[e] = kSpeeds[e];
    record.Direction[e] = e == 4 ? 3 : 0;
    record.Interval[e] = 0;
    record.NodsCount[e] = 2;
    DefaultControlData(record.ControlData[e]);
  }
  // Entry 9 then gets its first colour overridden, and each zone gets a colour and speed; the
  // other zone fields are left unchanged.
  record.ColorAdded[9][0] = 0xFFFF00;
  for (LIGHTING_ZONE_DATA& zone : record.zones) {
    zone.Color = 0xFFFF00;
    zone.Speed = 2;
  }
}

void InitDeviceLightingDefaults(DEVICE_LIGHTING_DATA& record, int kind) {
  // Kind 0 sets up 6 modes, kind 2 sets up 7 and kind 3 sets up 4. Any other kind sets up none: it
  // only sets the name and flags and clears the colours, leaving the other arrays unchanged.
  size_t modes = 0;
  std::array<uint8_t, kDeviceModes> speeds{};
  if (kind == 0) {
    modes = 6;
    speeds = {1, 1, 1, 1, 1, 1, 1};
  } else if (kind == 2) {
    modes = 7;
    speeds = {4, 4, 2, 2, 2, 0, 0};
  } else if (kind == 3) {
    modes = 4;
    speeds = {2, 1, 0, 0, 0, 0, 0};
  }
  record.Name = u"NewEffect";
  record.Mode = 1;
  record.SubMode = 1;
  record.IsEnble = 0;
  for (auto& colours : record.ColorAdded) colours.fill(0);
  for (size_t k = 0; k < modes; ++k) {
    std::copy(kDefaultColours.begin(), kDefaultColours.end(), record.ColorAdded[k].begin());
    record.ColorCount[k] = 6;
    record.BasicAdvanceSwitch[k] = 0;
    record.Brightness[k] = 4;
    record.Speed[k] = speeds[k];
    record.Direction[k] = 0;
    record.Interval[k] = 0;
    record.NodsCount[k] = 2;
    record.Effects[k] = 0;
    DefaultControlData(record.ControlData[k]);
  }
  // The override falls on the last mode that was set up for each kind: index 5 of 6, 6 of 7, and 3
  // of 4.
  if (kind == 0) record.ColorAdded[5][0] = 0xFFFF00;
  if (kind == 2) record.ColorAdded[6][0] = 0xFFFF00;
  if (kind == 3) record.ColorAdded[3][0] = 0xFFFF00;
}

void TakeSharedEffectEntry(const LIGHTING_EFFECT_DATA& effect, DEVICE_LIGHTING_DATA& record, size_t m) {
  // Mode indexes outside the device record are ignored.
  if (m >= kDeviceModes) return;
  const size_t shared = kSharedEffectEntry;
  // The count goes over as read: a device may know counts beyond the row's colours (the second
  // mouse's 10 lights every LED in colour 0), and each encoder bounds what it reads by it. Only
  // the copy stops at the row's nine colours.
  const int32_t count = effect.ColorCount[shared];
  record.ColorCount[m] = count;
  record.Interval[m] = effect.Interval[shared];
  record.Brightness[m] = effect.Brightness[shared];
  record.Direction[m] = effect.Direction[shared];
  // Example: a count of 10 is stored as 10, but at most kDeviceColours colours are copied, and a
  // negative count copies none. Slots past the copy, along with Speed and Effects, keep their
  // prior values.
  const size_t copied = static_cast<size_t>(std::clamp<int32_t>(count, 0, static_cast<int32_t>(kDeviceColours)));
  std::copy_n(effect.ColorAdded[shared].begin(), copied, record.ColorAdded[m].begin());
}

DeviceLightingScan ReadDeviceLightingFiles(const SettingsRoot& root, std::u16string_view profile,
                                           std::u16string_view model, DEVICE_LIGHTING_DATA& record) {
  DeviceLightingScan scan;
  const std::optional<std::u16string> folder = LightingFolder(profile, model);
  if (!folder) return scan;
  std::vector<std::u16string> files;
  ListIniFiles(root, files, *folder, u".ini", 0);
  // The count covers every listed file, even when the scan stops early.
  scan.files = files.size();
  for (const std::u16string& file : files) {
    ReadLightingEffectIniV1(root, record, FileInFolder(*folder, file));
    // The same record is refilled by each file. With no enabled file it ends holding the last file
    // read, with arrays carried over from earlier files wherever a file lacked them.
    if (record.IsEnble != 0) {
      scan.found = true;
      break;
    }
  }
  return scan;
}

std::optional<LIGHTING_EFFECT_DATA> FindLightingEffect(const SettingsRoot& root, std::u16string_view folder,
                                                       const std::function<bool(const LIGHTING_EFFECT_DATA&)>& wanted) {
  std::vector<std::u16string> files;
  ListIniFiles(root, files, folder, u".ini", 0);
  for (const std::u16string& file : files) {
    LIGHTING_EFFECT_DATA record{};
    // Each candidate starts from the defaults, so arrays missing from its file hold default values
    // instead of those of the file read before.
    InitLightingEffectDefaults(record);
    record.Name.clear();
    ReadLightingEffectIni(root, record, FileInFolder(folder, file));
    if (wanted(record)) return record;
  }
  return std::nullopt;
}

LIGHTING_EFFECT_DATA LoadCurrentLightingEffect(const SettingsRoot& root, const PROFILE_TABLE& table) {
  // This uses the first profile entry and the link model's folder. A missing folder or no file
  // both synchronized and enabled gives a value-initialized record, not the Init defaults.
  const std::optional<std::u16string> folder = LightingFolder(table.Profiles[0].Name.view(), g_modelCodes[kLinkModel]);
  if (!folder) return LIGHTING_EFFECT_DATA{};
  return FindLightingEffect(root, *folder, [](const LIGHTING_EFFECT_DATA& record) {
           return record.Synchronize != 0 && record.IsEnble != 0;
         }).value_or(LIGHTING_EFFECT_DATA{});
}

std::optional<size_t> ModeIndex(const DEVICE_LIGHTING_DATA& record) {
  // Mode is 1-based: Mode 3 gives index 2, while 0 or anything above kDeviceModes gives no index.
  if (record.Mode < 1 || record.Mode > kDeviceModes) return std::nullopt;
  return static_cast<size_t>(record.Mode - 1);
}

}  // namespace qm
