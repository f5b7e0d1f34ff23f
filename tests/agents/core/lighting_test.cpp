/*
 * Tests how lighting and performance settings are read from and written to ini files under the
 * fixture's settings root, with `WriteSetting` placing raw file text there and `CSettingIni`
 * writing keys and encoded struct values. They cover defaults for missing keys and files, struct
 * fields encoded as checksummed little-endian bytes, the older lighting reader that only overlays
 * the record, and the per-kind device defaults. The rest cover copying one shared effect row into
 * a device record, scanning a profile's lighting folder for its enabled file, mapping modes 1 to 7
 * onto array rows, and picking the linked effect.
 */
#include "agents/core/lighting.h"

#include <algorithm>

#include "agents/core/record_io.h"
#include "tests/agents/core/settings_fixture.h"

namespace qm {
namespace {

using test::SettingsTest;

TEST_F(SettingsTest, PerformanceDefaultsAndPartialFiles) {
  MOUSE_PERFORMANCE_DATA record;
  // Set away from its default so the read of a missing file can be seen replacing it with 5.
  record.mScrollSpeed = 99;
  ReadPerformanceIni(root_, record, u"missing\\Performance.ini");
  EXPECT_EQ(record.DPI_X, (std::array<uint8_t, 3>{8, 16, 64}));
  EXPECT_EQ(record.DPI_Y, (std::array<uint8_t, 3>{8, 16, 64}));
  EXPECT_EQ(record.mLiftHeight, 3);
  EXPECT_EQ(record.mPointerSpeed, 5);
  EXPECT_EQ(record.mScrollSpeed, 5);
  EXPECT_EQ(record.mDoubleClickSpeed, 5);
  EXPECT_EQ(record.mPollingRate, 2);
  EXPECT_EQ(record.bAngleSnapping, 0);

  // DPI_1_X lands in entry 1 of three, so the numbers count from 0; 0x1FF shows hex values are
  // parsed and then cut to 0xFF. Keys absent here come back as their defaults, not as what the
  // first read left.
  WriteSetting("Performance.ini", "[SETTING]\r\nDPI_1_X=32\r\nDPI_2_Y=0x1FF\r\nmPollingRate=3\r\nbAngleSnapping=1\r\n");
  ReadPerformanceIni(root_, record, u"Performance.ini");
  EXPECT_EQ(record.DPI_X, (std::array<uint8_t, 3>{8, 32, 64}));
  EXPECT_EQ(record.DPI_Y, (std::array<uint8_t, 3>{8, 16, 0xFF}));  // low 8 bits kept
  EXPECT_EQ(record.mPollingRate, 3);
  EXPECT_EQ(record.bAngleSnapping, 1);
}

// Each array goes out through `WriteStructField` and must come back equal through
// `ReadLightingEffectIni`, for both the SETTING section and a per-zone section.
TEST_F(SettingsTest, CurrentLightingFileRoundTripsItsStructs) {
  LIGHTING_EFFECT_DATA written{};
  InitLightingEffectDefaults(written);
  written.ColorAdded[11][19] = 0x00ABCDEF;
  written.ControlData[3][239] = 7;
  written.ColorCount[11] = 3;
  written.Speed[11] = 9;
  written.zones[9].NAME = u"Zone ten";
  written.zones[9].button[113] = 1;

  CSettingIni ini(root_, u"effect.ini");
  ini.WriteString(u"SETTING", u"Name", u"Wave");
  ini.WriteInt(u"SETTING", u"Synchronize", 1);
  WriteStructField(ini, u"SETTING", u"ColorAdded", written.ColorAdded);
  WriteStructField(ini, u"SETTING", u"ControlData", written.ControlData);
  WriteStructField(ini, u"SETTING", u"ColorCount", written.ColorCount);
  WriteStructField(ini, u"SETTING", u"Speed", written.Speed);
  WriteStructField(ini, u"Zones_Data_9", u"NAME", written.zones[9].NAME);
  WriteStructField(ini, u"Zones_Data_9", u"button", written.zones[9].button);
  // A value with a bad checksum is ignored.
  ini.WriteString(u"SETTING", u"Brightness", u"0101010101010101010101010D");
  // The key flags are stored as 32-bit little-endian words: bytes 4..7 are the second light-bar LED's.
  std::array<uint8_t, 136> barBytes{};
  // Byte 4 is the low byte of the second 32-bit word, so only Bar_button[1] reads 1; 136 bytes
  // make 34 words, leaving 33 zeros.
  barBytes[4] = 1;
  ini.WriteStruct(u"Zones_Data_2", u"Bar_button", barBytes);

  LIGHTING_EFFECT_DATA read{};
  InitLightingEffectDefaults(read);
  ReadLightingEffectIni(root_, read, u"effect.ini");
  EXPECT_EQ(read.Name, u"Wave");
  EXPECT_EQ(read.Synchronize, 1);
  EXPECT_EQ(read.ColorAdded, written.ColorAdded);
  EXPECT_EQ(read.ControlData, written.ControlData);
  EXPECT_EQ(read.ColorCount, written.ColorCount);
  EXPECT_EQ(read.Speed, written.Speed);
  EXPECT_EQ(read.zones[9].NAME, u"Zone ten");
  EXPECT_EQ(read.zones[9].button, written.zones[9].button);
  EXPECT_EQ(read.zones[2].Bar_button[1], 1);
  // 34 words minus the one set word gives 33.
  EXPECT_EQ(std::count(read.zones[2].Bar_button.begin(), read.zones[2].Bar_button.end(), 0), 33);
  EXPECT_EQ(read.Brightness, written.Brightness);  // untouched defaults
  // The zone's Color key was never written, so its own default of 0 is expected rather than
  // anything from InitLightingEffectDefaults.
  EXPECT_EQ(read.zones[0].Color, 0);              // integers read with their own default

  // The stored ColorAdded value is little-endian, colour by colour.
  std::vector<uint8_t> bytes = EncodeField(written.ColorAdded);
  // 960 bytes is 12 rows of 20 colours at 4 bytes each, since the largest index written is
  // ColorAdded[11][19].
  EXPECT_EQ(bytes.size(), 960u);
  // The first default colour, 0xFF, comes out low byte first as FF 00 00 00.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{0xFF, 0, 0, 0}));
}

// The older reader writes only the keys it finds over the record. Speed[0] keeps the 77 set before
// the read, while Name falls back to "NewEffect" because it is read with a default.
TEST_F(SettingsTest, OlderLightingFileReadsOverTheRecord) {
  DEVICE_LIGHTING_DATA written{};
  InitDeviceLightingDefaults(written, 3);
  written.Effects[6] = -1;
  written.ColorAdded[6][8] = 0x123456;
  CSettingIni ini(root_, u"v1.ini");
  ini.WriteInt(u"SETTING", u"Mode", 3);
  ini.WriteInt(u"SETTING", u"SubMode", 2);
  WriteStructField(ini, u"SETTING", u"Effects", written.Effects);
  WriteStructField(ini, u"SETTING", u"ColorAdded", written.ColorAdded);

  DEVICE_LIGHTING_DATA read{};
  read.Speed[0] = 77;
  ReadLightingEffectIniV1(root_, read, u"v1.ini");
  EXPECT_EQ(read.Name, u"NewEffect");
  EXPECT_EQ(read.Mode, 3);
  EXPECT_EQ(read.SubMode, 2);
  EXPECT_EQ(read.Effects, written.Effects);
  EXPECT_EQ(read.ColorAdded, written.ColorAdded);
  EXPECT_EQ(read.Speed[0], 77);  // not cleared first
}

// The kind number picks how many mode rows get defaults: kind 3 fills four, kind 2 seven and kind
// 0 six, with the rows past that left zero.
TEST(LightingDefaults, DeviceRecordsPerKind) {
  DEVICE_LIGHTING_DATA mouse{};
  InitDeviceLightingDefaults(mouse, 3);
  EXPECT_EQ(mouse.Mode, 1);
  EXPECT_EQ(mouse.SubMode, 1);
  EXPECT_EQ(mouse.Speed, (std::array<uint8_t, 7>{2, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(mouse.ColorAdded[3][0], 0xFFFF00u);
  EXPECT_EQ(mouse.ColorAdded[0], (std::array<uint32_t, 9>{255, 0xFFFF, 0xFF00, 0xFFFF00, 0xFF0000, 0xFF00FF, 0, 0, 0}));
  EXPECT_EQ(mouse.ColorCount[4], 0);  // beyond the kind's four modes
  EXPECT_EQ(mouse.ControlData[0][4], 255);
  EXPECT_EQ(mouse.ControlData[0][20], 100);

  DEVICE_LIGHTING_DATA second{};
  InitDeviceLightingDefaults(second, 2);
  EXPECT_EQ(second.Speed, (std::array<uint8_t, 7>{4, 4, 2, 2, 2, 0, 0}));  // seven modes
  EXPECT_EQ(second.ColorCount[6], 6);
  EXPECT_EQ(second.ColorAdded[6][0], 0xFFFF00u);
  EXPECT_EQ(second.ColorAdded[5][0], 255u);
  EXPECT_EQ(second.ControlData[6][18], 255);

  DEVICE_LIGHTING_DATA headset{};
  InitDeviceLightingDefaults(headset, 0);
  EXPECT_EQ(headset.Speed, (std::array<uint8_t, 7>{1, 1, 1, 1, 1, 1, 0}));  // six modes
  EXPECT_EQ(headset.ColorCount[5], 6);
  EXPECT_EQ(headset.ColorCount[6], 0);
  EXPECT_EQ(headset.ColorAdded[5][0], 0xFFFF00u);

  LIGHTING_EFFECT_DATA effect{};
  InitLightingEffectDefaults(effect);
  EXPECT_EQ(effect.Speed, (std::array<uint8_t, 12>{4, 4, 4, 4, 3, 2, 2, 2, 0, 0, 0, 2}));
  EXPECT_EQ(effect.Direction[4], 3);
  EXPECT_EQ(effect.ColorAddType[8], 0);
  EXPECT_EQ(effect.ColorAddType[9], 2);
  EXPECT_EQ(effect.ColorAdded[9][0], 0xFFFF00u);
  EXPECT_EQ(effect.zones[5].Speed, 2);
}

// Row 11 of the effect is copied into the given device row. ColorCount is copied as is, but the
// number of colours copied is clamped to 0..9. With a count of 20, nine colours are copied, so
// [6][8] is 0xA8. With -5, none are copied and row 6 keeps its default 0xFFFF00.
TEST(TakeSharedEffectEntry, KeepsTheCountAndCopiesAtMostTheRowsNineColours) {
  LIGHTING_EFFECT_DATA effect{};
  for (size_t i = 0; i < kEffectColours; ++i) effect.ColorAdded[11][i] = 0xA0 + static_cast<uint32_t>(i);
  effect.Brightness[11] = 3;
  for (int32_t count : {0, 2, 10, 20, -5}) {
    DEVICE_LIGHTING_DATA device{};
    InitDeviceLightingDefaults(device, 2);
    effect.ColorCount[11] = count;
    TakeSharedEffectEntry(effect, device, 6);
    const int32_t copied = std::clamp(count, 0, 9);
    EXPECT_EQ(device.ColorCount[6], count);
    EXPECT_EQ(device.Brightness[6], 3);
    EXPECT_EQ(device.ColorAdded[6][0], copied > 0 ? 0xA0u : 0xFFFF00u) << count;
    EXPECT_EQ(device.ColorAdded[6][8], copied == 9 ? 0xA8u : 0u) << count;
    EXPECT_EQ(device.ColorAdded[5][0], 255u);  // the row before is untouched
  }
  DEVICE_LIGHTING_DATA device{};
  // Device rows run 0..6, so row 7 is out of range and the record stays all zero.
  TakeSharedEffectEntry(effect, device, 7);  // no such row: nothing
  EXPECT_EQ(device.ColorCount, (std::array<int32_t, 7>{}));
}

// Files a, b and c are read in order, each over the same record, and the scan stops at b, the
// first with IsEnble=1. SubMode is 1 because reading b restored the default over the 4 that a set.
TEST_F(SettingsTest, DeviceLightingScanStopsAtTheFirstEnabledFile) {
  const std::string folder = "Quellmark\\Setting\\Profile\\P1\\PW6\\Lighting Profiles\\";
  DEVICE_LIGHTING_DATA record{};
  DeviceLightingScan scan = ReadDeviceLightingFiles(root_, u"P1", u"PW6", record);
  EXPECT_FALSE(scan.found);
  EXPECT_EQ(scan.files, 0u);

  WriteSetting(folder + "a.ini", "[SETTING]\r\nMode=3\r\nSubMode=4\r\n");
  WriteSetting(folder + "b.ini", "[SETTING]\r\nMode=5\r\nIsEnble=1\r\n");
  WriteSetting(folder + "c.ini", "[SETTING]\r\nMode=6\r\nIsEnble=1\r\n");
  scan = ReadDeviceLightingFiles(root_, u"P1", u"PW6", record);
  EXPECT_TRUE(scan.found);
  EXPECT_EQ(scan.files, 3u);
  EXPECT_EQ(record.Mode, 5);
  EXPECT_EQ(record.SubMode, 1);  // each file reads over the record: b's default

  // With no file enabled, all three are still counted, found stays false and the record holds c,
  // the last one read.
  WriteSetting(folder + "b.ini", "[SETTING]\r\nMode=5\r\n");
  WriteSetting(folder + "c.ini", "[SETTING]\r\nMode=6\r\n");
  record = DEVICE_LIGHTING_DATA{};
  scan = ReadDeviceLightingFiles(root_, u"P1", u"PW6", record);
  EXPECT_FALSE(scan.found);
  EXPECT_EQ(scan.files, 3u);
  EXPECT_EQ(record.Mode, 6);  // the last file read
  // A profile name of ".." yields no files at all.
  EXPECT_EQ(ReadDeviceLightingFiles(root_, u"..", u"PW6", record).files, 0u);
}

// Modes 1..7 map to rows 0..6. Any other value, including 0 and 8, gives no row.
TEST(ModeIndex, OnlyModesOneToSeven) {
  DEVICE_LIGHTING_DATA record{};
  for (int mode : {0, 8, 255}) {
    record.Mode = static_cast<uint8_t>(mode);
    EXPECT_FALSE(ModeIndex(record).has_value()) << mode;
  }
  record.Mode = 1;
  EXPECT_EQ(ModeIndex(record), 0u);
  record.Mode = 7;
  EXPECT_EQ(ModeIndex(record), 6u);
}

// The effect is taken from the Link lighting folder of profile entry 0. "A first" is skipped
// because it is not synchronized. "b second" wins over "C third", which shows the files are taken
// in case-insensitive name order. The effect's defaults sit under whatever the file holds, so
// ColorCount[0] is still the default 6.
TEST_F(SettingsTest, LinkedEffectIsTheFirstSynchronizedAndEnabledFile) {
  PROFILE_TABLE table;
  InitDefaultProfiles(table, u"");
  table.Profiles[0].Name = u"P1";
  const std::string folder = "Quellmark\\Setting\\Profile\\P1\\Link\\Lighting Profiles\\";
  EXPECT_EQ(LoadCurrentLightingEffect(root_, table).Synchronize, 0);  // no folder

  WriteSetting(folder + "A first.ini", "[SETTING]\r\nName=first\r\nIsEnble=1\r\nSynchronize=0\r\n");
  WriteSetting(folder + "b second.ini", "[SETTING]\r\nName=second\r\nIsEnble=1\r\nSynchronize=1\r\nSynEffect=3\r\n");
  WriteSetting(folder + "C third.ini", "[SETTING]\r\nName=third\r\nIsEnble=1\r\nSynchronize=1\r\n");
  LIGHTING_EFFECT_DATA effect = LoadCurrentLightingEffect(root_, table);
  EXPECT_EQ(effect.Name, u"second");
  EXPECT_EQ(effect.SynEffect, 3);
  EXPECT_EQ(effect.ColorCount[0], 6);  // defaults under what the file holds

  // The name of entry 0 decides, whatever entry is current.
  table.CurrentProfile = 1;
  table.Profiles[1].Name = u"Other";
  EXPECT_EQ(LoadCurrentLightingEffect(root_, table).Name, u"second");
}

}  // namespace
}  // namespace qm
