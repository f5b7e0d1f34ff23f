// The headset's equaliser and microphone files: defaults, the active profile's choice, the
// microphone file created when missing, and names that are not profiles.
#include "agents/pb8/audio_files.h"

#include <gtest/gtest.h>

#include <string>

#include "agents/core/profile_store.h"
#include "platform/win/ini.h"
#include "tests/agents/core/settings_fixture.h"
#include "tests/support/test_support.h"

namespace qm::pb8::test {
namespace {

// Keeps an equaliser and a microphone file as a seed of fuzz/pb8_fuzz.cpp.
void SaveFilesSeed(const std::string& eq, const std::string& microphone) {
  // The equaliser file goes first and the microphone file second; the side a helper does not write
  // is passed as an empty string.
  const std::string files[] = {eq, microphone};
  qm::test::SaveFuzzSeedFiles("pb8_fuzz", files);
}

class Pb8AudioFilesTest : public qm::test::SettingsTest {
 protected:
  void WriteEq(const std::string& name, const std::string& body) {
    // Equaliser files always go under profile P1, and the [SETTING] header is put before the body,
    // so tests give only the key lines.
    WriteSetting("Quellmark\\Setting\\Profile\\P1\\PB8\\EQ Profiles\\" + name + ".ini", "[SETTING]\r\n" + body);
    SaveFilesSeed("[SETTING]\r\n" + body, "");
  }
  void WriteMicrophone(const std::string& profile, const std::string& body) {
    // The microphone body is written as given, with no header added, so each test writes its own
    // [SETTING] line.
    WriteSetting("Quellmark\\Setting\\Profile\\" + profile + "\\PB8\\Microphone.ini", body);
    SaveFilesSeed("", body);
  }
};

TEST_F(Pb8AudioFilesTest, RecordDefaultsDifferFromAFileWithoutKeys) {
  EQ_PROFILE_DATA fresh;
  InitEqProfileDefaults(fresh);
  EXPECT_EQ(fresh.Name, u"NewEQ");
  EXPECT_EQ(fresh.EQFunction, 7);
  EXPECT_EQ(fresh.EQValue, (std::array<int32_t, 10>{20, 20, 20, 20, 20, 20, 20, 20, 20, 20}));

  WriteEq("Empty", "IsEQEnble=1\r\n");
  // Starting from a copy of the defaults shows which fields the reader leaves alone when their key
  // is missing: Name and the ten bands keep their values, while EQFunction drops from 7 to 0.
  EQ_PROFILE_DATA read = fresh;
  ReadEqProfileIni(root_, read, u"Quellmark\\Setting\\Profile\\P1\\PB8\\EQ Profiles\\Empty.ini");
  EXPECT_EQ(read.Name, u"NewEQ");
  EXPECT_EQ(read.EQFunction, 0);
  EXPECT_EQ(read.IsEQEnble, 1);
  EXPECT_EQ(read.EQValue, fresh.EQValue);
}

TEST_F(Pb8AudioFilesTest, ReadsEveryKeyAndCutsALongName) {
  WriteEq("Rock", "Name=" + std::string(80, 'n') + "\r\nEQFunction=3\r\nIsEQEnble=1\r\nEQValue1=0\r\nEQValue10=40\r\n");
  EQ_PROFILE_DATA read;
  ReadEqProfileIni(root_, read, u"Quellmark\\Setting\\Profile\\P1\\PB8\\EQ Profiles\\Rock.ini");
  // The 80-character name comes back as its first 49 characters.
  EXPECT_EQ(read.Name.view(), std::u16string(49, u'n'));
  EXPECT_EQ(read.EQFunction, 3);
  EXPECT_EQ(read.EQValue[0], 0);
  // Band 5 has no key in the file and comes back as 20.
  EXPECT_EQ(read.EQValue[4], 20);
  EXPECT_EQ(read.EQValue[9], 40);
}

TEST_F(Pb8AudioFilesTest, ActiveProfileIsTheFirstEnabledInListingOrder) {
  EXPECT_FALSE(FindActiveEqProfile(root_, u"P1"));  // no folder
  WriteEq("a Off", "Name=Off\r\nIsEQEnble=0\r\n");
  EXPECT_FALSE(FindActiveEqProfile(root_, u"P1"));  // none enabled
  WriteEq("C Second", "Name=Second\r\nIsEQEnble=1\r\n");
  // In the listing "b First" comes before "C Second", which plain byte order would not give, and
  // an IsEQEnble of 2 counts as enabled.
  WriteEq("b First", "Name=First\r\nIsEQEnble=2\r\n");
  const std::optional<EQ_PROFILE_DATA> active = FindActiveEqProfile(root_, u"P1");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->Name, u"First");
  // A profile name that climbs out with .. finds nothing.
  EXPECT_FALSE(FindActiveEqProfile(root_, u"..\\P1"));
}

TEST_F(Pb8AudioFilesTest, MissingMicrophoneFileIsCreatedWithItsDefaults) {
  EXPECT_EQ(LoadMicrophoneSettings(root_, u"P1"), (MICROPHONE_DATA{5, 0, 5, 5}));
  // The created file holds all four keys with their default values, in this order.
  EXPECT_EQ(ReadSetting("Quellmark\\Setting\\Profile\\P1\\PB8\\Microphone.ini"),
            "[SETTING]\r\nMicValue=5\r\nMicSampling=0\r\nMicEcho=5\r\nMicSpecial=5\r\n");

  WriteMicrophone("P2", "[SETTING]\r\nMicValue=80\r\nMicSpecial=2\r\n");
  EXPECT_EQ(LoadMicrophoneSettings(root_, u"P2"), (MICROPHONE_DATA{80, 0, 5, 2}));
  // Keys missing from an existing file read as the defaults, and the file is left as it was rather
  // than completed.
  EXPECT_EQ(ReadSetting("Quellmark\\Setting\\Profile\\P2\\PB8\\Microphone.ini"),
            "[SETTING]\r\nMicValue=80\r\nMicSpecial=2\r\n");
}

TEST_F(Pb8AudioFilesTest, NameThatIsNoProfileCreatesNothing) {
  for (std::u16string_view name : {u"", u"..", u"..\\..\\x", u"C:\\x"}) {
    EXPECT_EQ(LoadMicrophoneSettings(root_, name), kMicrophoneDefaults);
  }
  // None of the names made a profile folder under the settings root or a file beside the test
  // folder.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "Brontell" / "Quellmark" / "Setting" / "Profile"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "x"));
}

}  // namespace
}  // namespace qm::pb8::test
