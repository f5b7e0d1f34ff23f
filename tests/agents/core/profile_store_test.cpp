/*
 * Checks the profile table's defaults, the reload of the current profile's name from Profile.ini,
 * the plug-state keys written into that same file, and the builders that turn a profile name and a
 * device name into folders and files relative to the settings root. The table tests need no files.
 * The SettingsTest cases lay out each ini with WriteSetting in the fixture's temporary root before
 * the function under test reads it. The path cases pin which profile names are refused, so that no
 * builder yields a path leading out of the profile tree.
 */
#include "agents/core/profile_store.h"

#include <filesystem>

#include "agents/core/lighting.h"
#include "tests/agents/core/settings_fixture.h"

namespace qm {
namespace {

using test::SettingsTest;

TEST(ProfileTable, DefaultsNameThreeProfiles) {
  PROFILE_TABLE table;
  // A stale name is placed first so the test shows that InitDefaultProfiles overwrites each entry
  // instead of keeping what was there.
  table.Profiles[1].Name = u"stale";
  EXPECT_EQ(InitDefaultProfiles(table, u"/opt/quellmark/"), 0);
  EXPECT_EQ(table.CurrentProfile, 0);
  EXPECT_EQ(table.DefaultProfileName, u"Profile1");
  EXPECT_EQ(table.Language, u"English");
  EXPECT_EQ(table.SecondLanguage, u"English");
  EXPECT_EQ(table.ModelCode, u"PB8");
  for (int k = 0; k < 3; ++k) {
    const PROFILE_INFO& entry = table.Profiles[k];
    // Names run Profile1 to Profile3: for k = 2 the character is u'1' + 2, which is u'3'.
    EXPECT_EQ(entry.Name.str(), u"Profile" + std::u16string(1, char16_t(u'1' + k)));
    EXPECT_EQ(entry.Value, 5);
    EXPECT_EQ(entry.IconPath, u"/opt/quellmark/Region\\Default icon.bmp");
    EXPECT_EQ(entry.BackgroundPath, u"/opt/quellmark/Region\\Default back.jpg");
  }
  // A program folder longer than the field is cut, not written past it.
  InitDefaultProfiles(table, std::u16string(300, u'p'));
  // Three hundred characters of folder plus the icon suffix do not fit, so the stored path is cut
  // to kMaxPath - 1 characters.
  EXPECT_EQ(table.Profiles[0].IconPath.view().size(), kMaxPath - 1);
}

TEST_F(SettingsTest, CurrentProfileNameIsReloadedFromProfileIni) {
  PROFILE_TABLE table;
  InitDefaultProfiles(table, u"");
  // The value has spaces around '=' and is quoted; the expectation shows both are stripped and the
  // name lands in entry 0, the current one.
  WriteSetting("Quellmark\\Setting\\Profile.ini", "[Profile]\r\nCurrentProfileName = \"Game Night\"\r\n");
  ReloadCurrentProfileName(root_, table);
  EXPECT_EQ(table.Profiles[0].Name, u"Game Night");

  WriteSetting("Quellmark\\Setting\\Profile.ini", "[Other]\r\n");
  ReloadCurrentProfileName(root_, table);
  // Without a [Profile] section the name is cleared, not left at the previous value.
  EXPECT_TRUE(table.Profiles[0].Name.empty());

  // An index outside the table never reaches past it.
  table.CurrentProfile = 7;
  WriteSetting("Quellmark\\Setting\\Profile.ini", "[Profile]\r\nCurrentProfileName=P2\r\n");
  ReloadCurrentProfileName(root_, table);
  // With CurrentProfile at 7, past the three entries, the reloaded name still goes to entry 0.
  EXPECT_EQ(table.Profiles[0].Name, u"P2");
}

TEST_F(SettingsTest, PlugStateSharesTheProfileFile) {
  WriteSetting("Quellmark\\Setting\\Profile.ini", "[Profile]\r\nCurrentProfileName=P1\r\n");
  // Both keys are added to a [Setting] section after the existing [Profile] one, in call order,
  // each named as the model followed by _Plug.
  WritePlugState(root_, u"PX4", 0);
  WritePlugState(root_, u"PW6", 1);
  EXPECT_EQ(ReadSetting("Quellmark\\Setting\\Profile.ini"),
            "[Profile]\r\nCurrentProfileName=P1\r\n[Setting]\r\nPX4_Plug=0\r\nPW6_Plug=1\r\n");
  // The lower-case profile.ini must not appear as a second file beside Profile.ini.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "Brontell/Quellmark/Setting/profile.ini"));
}

TEST(ProfilePaths, FollowTheSchemeAndRefuseNamesThatLeaveTheRoot) {
  EXPECT_EQ(*CustomizeFolder(u"P1", u"PX4"), u"Quellmark\\Setting\\Profile\\P1\\PX4\\Customize\\");
  EXPECT_EQ(*LightingFolder(u"P1", u"Link"), u"Quellmark\\Setting\\Profile\\P1\\Link\\Lighting Profiles\\");
  EXPECT_EQ(*PerformanceFile(u"P1", u"PX4"), u"Quellmark\\Setting\\Profile\\P1\\PX4\\Performance.ini");
  EXPECT_EQ(*DeviceFolder(u"P1", u"PB8"), u"Quellmark\\Setting\\Profile\\P1\\PB8\\");
  EXPECT_EQ(*EqProfileFolder(u"P1", u"PB8"), u"Quellmark\\Setting\\Profile\\P1\\PB8\\EQ Profiles\\");
  EXPECT_EQ(*MicrophoneFile(u"P1", u"PB8"), u"Quellmark\\Setting\\Profile\\P1\\PB8\\Microphone.ini");
  // The || is false only if all three builders refuse '..' on their own.
  EXPECT_FALSE(EqProfileFolder(u"..", u"PB8") || MicrophoneFile(u"..", u"PB8") || DeviceFolder(u"..", u"PB8"));
  EXPECT_EQ(FileInFolder(u"F\\", u"Game"), u"F\\Game.ini");

  // Refused: empty names, names made only of dots or of dots and a trailing space, any '..'
  // climbing above the start, absolute paths with either separator, empty segments from doubled or
  // trailing backslashes, '.' segments, drive letters and any colon.
  for (std::u16string_view bad : {u"", u".", u"..", u"...", u".. ", u"..\\..\\x", u"a\\..\\..\\x", u"a/../..",
                                   u"\\abs", u"/abs", u"a\\", u"a\\\\b", u"a\\.\\b", u"C:", u"C:x", u"C:\\x", u"a\\b:c"})
    EXPECT_FALSE(CustomizeFolder(bad, u"PX4").has_value()) << test::U8(bad);
  // Accepted: dots inside a name, non-ASCII letters, and nested folders written with either
  // separator.
  for (std::u16string_view good : {u"Profile1", u"my.profile", u"Äquator", u"a..b", u"a\\b", u"a/b", u"Games\\FPS\\Fast"})
    EXPECT_TRUE(CustomizeFolder(good, u"PX4").has_value()) << test::U8(good);
  // A profile in a subfolder: its files lie below that subfolder, as the settings files allow.
  EXPECT_EQ(*CustomizeFolder(u"Games\\FPS", u"PX4"), u"Quellmark\\Setting\\Profile\\Games\\FPS\\PX4\\Customize\\");
}

TEST_F(SettingsTest, AnEscapingProfileNameReadsNothingOutsideTheRoot) {
  // A qualifying effect file placed where "..\..\" would lead.
  dir_.Write("Link/Lighting Profiles/evil.ini", "[SETTING]\r\nSynchronize=1\r\nIsEnble=1\r\n");
  PROFILE_TABLE table;
  InitDefaultProfiles(table, u"");
  // A name that climbs out of the profile folders must not reach evil.ini; the effect coming back
  // with Synchronize 0 shows that the file was not read.
  table.Profiles[0].Name = u"..\\..\\..";
  LIGHTING_EFFECT_DATA effect = LoadCurrentLightingEffect(root_, table);
  EXPECT_EQ(effect.Synchronize, 0);
}

}  // namespace
}  // namespace qm
