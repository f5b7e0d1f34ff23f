// PL3HID's requests: whole-sequence traces of every report and pause on the virtual clock, the
// keyboard model's state afterwards, the layout timer, refused profile indexes, failed reads, and
// the keyboard's own key-function runner with its web-address rule.
#include <gtest/gtest.h>

#include "agents/core/lighting.h"
#include "agents/core/record_io.h"
#include "tests/agents/pl3/pl3_agent_fixture.h"

namespace qm::pl3::test {
namespace {

using hid::Pl3Model;
using qm::test::Heard;

// The class has no members of its own; the tests use Pl3AgentTest's plug, clock, input and file
// helpers.
class Pl3Test : public Pl3AgentTest {};

TEST_F(Pl3Test, ArrivalPublishesThePlugAndReadsTheLayoutEvery500msUntilTheConfigurationWindowExists) {
  Plug();
  // Every collection open; the even counts (2, 4) make the keyboard ready and announce it: no
  // command goes out, each notice waits its 3 s.
  EXPECT_EQ(Trace(), (Lines{"S3000", "S3000"}));
  // The plug is written to Profile.ini at arrival, before any layout read, so ProfileLayout is
  // still absent.
  EXPECT_NE(ProfileIni().find("PL3_Plug=1"), std::string::npos);
  EXPECT_EQ(ProfileIni().find("ProfileLayout"), std::string::npos);

  // Each tick: the timer's 500 ms, then the read of the settings page.
  const Lines read = {"S500", "C 07 81 00 00", "S50", "R", "S50"};
  ClearTrace();
  Elapse(500);
  EXPECT_EQ(Trace(), read);
  // The model's language byte has not been set yet, and the layout it gives is written as English.
  EXPECT_NE(ProfileIni().find("ProfileLayout=English"), std::string::npos);
  ClearTrace();
  Elapse(500);
  EXPECT_EQ(Trace(), read);  // no configuration window yet: read again

  model_.SetLanguageByte(1);
  // The listener window with the creation title stands for the configuration window whose
  // existence stops the timer.
  const win::HWND configuration = Listen(kAgentCreationTitle);
  ClearTrace();
  Elapse(500);
  EXPECT_EQ(Trace(), read);
  EXPECT_NE(ProfileIni().find("ProfileLayout=Spanish"), std::string::npos);
  Pump();
  // wParam carries the layout value, 1 for the Spanish byte.
  EXPECT_EQ(HeardBy(configuration), (std::vector<Heard>{{WM_AGENT_READ_LAYOUT, 1, 0}}));
  ClearTrace();
  Elapse(5000);
  EXPECT_EQ(Trace(), Lines{"S5000"});  // the timer stopped
}

TEST_F(Pl3Test, LayoutOfTheSettingsByte) {
  // Only settings byte 1 gives layout 1; all 255 other bytes give 0.
  for (uint32_t b = 0; b < 256; ++b) EXPECT_EQ(LayoutValue(static_cast<uint8_t>(b)), b == 1 ? 1 : 0) << b;
  WriteProfileLayout(root_, 1);
  EXPECT_NE(ProfileIni().find("ProfileLayout=Spanish"), std::string::npos);
  WriteProfileLayout(root_, 7);
  // Any value other than 1, here 7, is written as English.
  EXPECT_NE(ProfileIni().find("ProfileLayout=English"), std::string::npos);
}

TEST_F(Pl3Test, ALayoutReadThatFailsWritesNothingAndTriesAgain) {
  Plug();
  model_.FailReads(1);
  Elapse(500);
  EXPECT_EQ(ProfileIni().find("ProfileLayout"), std::string::npos);
  // A reply cut short writes no layout, just like a failed read, and the timer keeps ticking until
  // a read succeeds on the third tick.
  model_.ShortReads(1, 5);  // byte 5 missing
  Elapse(500);
  EXPECT_EQ(ProfileIni().find("ProfileLayout"), std::string::npos);
  Elapse(500);
  EXPECT_NE(ProfileIni().find("ProfileLayout=English"), std::string::npos);
}

TEST_F(Pl3Test, NotReadyTheLayoutIsEnglish) {
  // A WM_AGENT_READ_LAYOUT before the keyboard is there: the read gives 0 without a transfer.
  win::PostMessageW(wnd_->GetSafeHwnd(), WM_AGENT_READ_LAYOUT, 0, 0);
  Pump();
  Elapse(500);
  // Only the timer's wait shows: no command or read went out, yet English is written.
  EXPECT_EQ(Trace(), Lines{"S500"});
  EXPECT_NE(ProfileIni().find("ProfileLayout=English"), std::string::npos);
}

TEST_F(Pl3Test, SelectProfileWholeSequence) {
  KEY_FUNCTION_DATA macro = qm::test::Record(kKeyFunctionMacro, 0, kEscId, kNoKey);
  qm::test::SetWords(macro, {Down(0x29), Up(0x29)});
  WriteRecord(u"Esc macro", macro);
  KEY_FUNCTION_DATA web = qm::test::Record(kKeyFunctionLaunch, 0, kQId, kNoKey);
  web.Website = 1;
  web.WebPath = u"quellmark.example";
  WriteRecord(u"Web", web);
  CSettingIni performance(root_, *PerformanceFile(u"P1", u"PL3"));
  performance.WriteInt(u"SETTING", u"RepeatDelay", 20);
  performance.WriteInt(u"SETTING", u"N_KEY", 1);
  Plug();

  Send(WM_AGENT_SELECT_PROFILE, 0, 1);
  // Profile index 1 in lParam goes out as profile number 2. The sequence is the select command,
  // then 07 04, then 07 05 with its 300 ms, followed by one whole lighting upload.
  EXPECT_EQ(Trace(), Join({{"C 07 01 02 00", "S100", "C 07 04 02 00", "S150", "C 07 05 02 0B", "S300"},
                           LightingLines("02")}));
  EXPECT_EQ(model_.SelectedProfile(), 2);
  // An Esc assigned to a macro carries 0xF6, the same code the Fn-layer macro gets in the next
  // test.
  EXPECT_EQ(model_.NormalCode(2, kEscSlot), 0xF6);
  EXPECT_EQ(model_.NormalCode(2, kQSlot), 0xB8);
  EXPECT_EQ(hid::DecodePl3MacroPage(model_.ProfileState(2).macros.at(kEscSlot)).events.size(), 2u);
  // The performance file's N_KEY=1 lands in zone byte 1, and its RepeatDelay of 20 becomes the one
  // recorded keyboard speed.
  EXPECT_EQ(model_.ZoneByte(2, 1), 1);  // N_KEY
  EXPECT_EQ(model_.ZoneByte(2, 17), 0);  // no lighting file: the defaults, dark
  EXPECT_EQ(model_.Count().layoutByteChanged, 0u);
  EXPECT_EQ(model_.Count().refused, 0u);
  EXPECT_EQ(recorders_.keyboardSpeed.Speeds(), std::vector<uint32_t>{20});
  // The window keeps its own list of macro keys, here with the Esc slot first.
  EXPECT_EQ(wnd_->Pl3().MacroKeys()[0], (MacroKey{true, kEscSlot, 0}));
}

TEST_F(Pl3Test, TheKeyboardHoldsTheMacrosOfTheAssignmentsThatStand) {
  // F4 plays a macro in the Fn layer; in the normal layer a macro of its is replaced by a key.
  constexpr int32_t kF4Id = 5;
  const uint8_t slot = *Pl3Model::SlotOfKey(kF4Id);
  KEY_FUNCTION_DATA fnMacro = qm::test::Record(kKeyFunctionMacro, 0, kF4Id, kNoKey);
  fnMacro.Fn = 1;
  fnMacro.RepeatType = 2;
  fnMacro.RepeatTime = 3;
  qm::test::SetWords(fnMacro, {Down(0x0C), Up(0x0C)});
  KEY_FUNCTION_DATA replaced = qm::test::Record(kKeyFunctionMacro, 0, kF4Id, kNoKey);
  replaced.RepeatType = 4;
  qm::test::SetWords(replaced, {Down(0x04), Up(0x04)});
  WriteRecord(u"1 C", fnMacro);
  WriteRecord(u"2 A", replaced);
  WriteRecord(u"3 B", qm::test::Record(kKeyFunctionKey, 0x42, kF4Id, kNoKey));
  Plug();

  // The files are taken in name order. In the normal layer the key from "3 B" stands over the
  // macro from "2 A", so only the Fn-layer macro is written.
  Send(WM_AGENT_SELECT_PROFILE, 0, 1);
  EXPECT_EQ(model_.NormalCode(2, slot), VirtualKeyToDeviceCode(0x42));  // B
  EXPECT_EQ(model_.FnCode(2, slot), 0xF6);
  ASSERT_TRUE(model_.ProfileState(2).macros.count(slot));
  const hid::Pl3Macro macro = hid::DecodePl3MacroPage(model_.ProfileState(2).macros.at(slot));
  // The macro's repeat comes from RepeatTime, 3, and its two events are the press and release of
  // 0x0C.
  EXPECT_EQ(macro.repeat, 3);
  EXPECT_EQ(macro.events, (std::vector<hid::Pl3MacroEvent>{{true, 0x0C, 0}, {false, 0x0C, 0}}));
  EXPECT_EQ(model_.Count().macroWrites, 1u);
}

TEST_F(Pl3Test, LoadProfileUploadsTheOwnOrTheSynchronisedLighting) {
  CSettingIni own = LightingFile(u"PL3", u"Mine");
  own.WriteInt(u"SETTING", u"IsEnble", 1);
  own.WriteInt(u"SETTING", u"Mode", 4);
  Plug();
  Send(WM_AGENT_LOAD_PROFILE, 0, 0);
  // Load uses profile number 1 and sends no 07 04, only the select command and the lighting
  // upload.
  EXPECT_EQ(Trace(), Join({{"C 07 01 01 00", "S100"}, LightingLines("01")}));
  // Zone byte 3 is Mode - 1, so Mode 4 gives 3.
  EXPECT_EQ(model_.ZoneByte(1, 3), 3);  // Mode 4
  EXPECT_EQ(model_.ZoneByte(1, 17), 4);  // the defaults' brightness under the file

  CSettingIni link = LightingFile(u"Link", u"Shared");
  link.WriteInt(u"SETTING", u"IsEnble", 1);
  link.WriteInt(u"SETTING", u"Synchronize", 1);
  link.WriteInt(u"SETTING", u"SynEffect", 2);
  Send(WM_AGENT_LOAD_PROFILE, 0, 0);
  // With a synchronised Link file the same commands go out, but its lighting replaces the own
  // file's: zone byte 3 becomes 7 and every zone's speed byte becomes 5.
  EXPECT_EQ(Trace(), Join({{"C 07 01 01 00", "S100"}, LightingLines("01")}));
  EXPECT_EQ(model_.ZoneByte(1, 3), 7);  // Mode 8
  EXPECT_EQ(model_.ZoneByte(1, 9), 5);  // every zone's speed byte by SynEffect 2
}

TEST_F(Pl3Test, ApplyProfileNotifiesTheFrameThenTheSynchronisedEffect) {
  const win::HWND frame = Listen(kMainFrameTitle);
  Plug();
  Send(WM_AGENT_APPLY_PROFILE, 0, 2);
  const Lines selectSequence = Join({{"C 07 01 03 00", "S100", "C 07 04 03 00", "S150"}, LightingLines("03")});
  EXPECT_EQ(Trace(), selectSequence);
  Pump();
  // The frame hears the profile change with wParam 255 and the agent's window handle as lParam.
  EXPECT_EQ(HeardBy(frame),
            (std::vector<Heard>{{WM_FRAME_PROFILE_CHANGED, 255, static_cast<win::LPARAM>(wnd_->GetSafeHwnd())}}));

  CSettingIni link = LightingFile(u"Link", u"Shared");
  link.WriteInt(u"SETTING", u"IsEnble", 1);
  link.WriteInt(u"SETTING", u"Synchronize", 1);
  Send(WM_AGENT_APPLY_PROFILE, 0, 2);
  // With synchronisation on, Apply runs the whole select sequence and then sends a second select
  // command with another lighting upload carrying the synchronised effect.
  EXPECT_EQ(Trace(), Join({selectSequence, {"C 07 01 03 00", "S100"}, LightingLines("03")}));
  // The file sets no SynEffect, and effect 0 gives speed byte 20.
  EXPECT_EQ(model_.ZoneByte(3, 9), 20);  // SynEffect 0
}

TEST_F(Pl3Test, ResetThenOneSecondAndIndexesThatAreNoProfile) {
  Plug();
  Send(WM_AGENT_RESET_DEVICE);
  // The reset is profile number 0xFF: its command, 50 ms, then a one-second wait.
  EXPECT_EQ(Trace(), (Lines{"C 07 01 FF 00", "S50", "S1000"}));
  EXPECT_EQ(model_.Count().resets, 1u);
  // Profile number 0xFF would be the reset; others would wrap to another profile.
  for (win::LPARAM p : {254, 255, -1, 510}) {
    for (win::UINT message : {WM_AGENT_SELECT_PROFILE, WM_AGENT_LOAD_PROFILE, WM_AGENT_APPLY_PROFILE}) {
      // Each lParam + 1 would reach 0xFF or wrap: 254 gives 255, and 510 gives 511, whose low byte
      // is 0xFF. 255 and -1 give 256 and 0, whose low byte is 0. None of them sends anything.
      Send(message, 0, p);
      EXPECT_TRUE(Trace().empty()) << message << " " << p;
    }
  }
  EXPECT_EQ(model_.Count().resets, 1u);
  Send(WM_AGENT_APPLY_BUTTONS, 0, 1);
  Send(WM_AGENT_APPLY_PERFORMANCE);
  // Button and performance requests send nothing to this keyboard, even with a valid profile
  // index.
  EXPECT_TRUE(Trace().empty());
}

TEST_F(Pl3Test, NotReadyOnlyTheResetWaitElapses) {
  Send(WM_AGENT_SELECT_PROFILE, 0, 0);
  Send(WM_AGENT_APPLY_PROFILE, 0, 0);
  EXPECT_TRUE(Trace().empty());
  Send(WM_AGENT_RESET_DEVICE);
  // Unplugged, select and apply send nothing, but the reset still waits its second.
  EXPECT_EQ(Trace(), (Lines{"S1000"}));
  EXPECT_TRUE(recorders_.keyboardSpeed.Speeds().empty());
}

TEST_F(Pl3Test, APage2ReadThatFailsLeavesPage2AsItWas) {
  Plug();
  model_.FailReads(1);
  Send(WM_AGENT_LOAD_PROFILE, 0, 0);
  Lines expected = Join({{"C 07 01 01 00", "S100"}, LightingLines("01")});
  // A failed read of the layout byte drops the last two lines, the page-2 command and its wait,
  // and zone byte 4 keeps the factory layout byte.
  expected.resize(expected.size() - 2);  // no page 2
  EXPECT_EQ(Trace(), expected);
  EXPECT_EQ(model_.ZoneByte(1, 4), Pl3Model::kFactoryLayoutByte);
}

TEST_F(Pl3Test, TheKeyboardSpeedIsKeptTo0Through31) {
  // No record is written in this test, so the profile's folder must be made before the performance
  // file.
  CreateFolderIfMissing(root_, u"Quellmark\\Setting\\Profile\\P1\\PL3");
  CSettingIni performance(root_, *PerformanceFile(u"P1", u"PL3"));
  Plug();
  for (int32_t delay : {40, -3, 31}) {
    performance.WriteInt(u"SETTING", u"RepeatDelay", delay);
    Send(WM_AGENT_LOAD_PROFILE, 0, 0);
  }
  // RepeatDelay 40 is held to 31, -3 to 0, and 31 passes unchanged.
  EXPECT_EQ(recorders_.keyboardSpeed.Speeds(), (std::vector<uint32_t>{31, 0, 31}));
}

TEST_F(Pl3Test, KeyReportsRunTheFirstRecordOnTheKey) {
  KEY_FUNCTION_DATA web = qm::test::Record(kKeyFunctionLaunch, 0, kQId, kNoKey);
  web.Website = 1;
  web.WebPath = u"quellmark.example/support";
  WriteRecord(u"1 Web", web);
  KEY_FUNCTION_DATA text = qm::test::Record(kKeyFunctionText, 0, kQId, kNoKey);
  text.TextStr = u"never typed";
  WriteRecord(u"2 Text", text);  // the same key: only the first record acts
  KEY_FUNCTION_DATA greeting = qm::test::Record(kKeyFunctionText, 0, kAId, kNoKey);
  greeting.TextStr = u"Hello";
  WriteRecord(u"3 Greeting", greeting);
  KEY_FUNCTION_DATA mute = qm::test::Record(kKeyFunctionMedia, 5, kEscId, kNoKey);
  WriteRecord(u"4 Mute", mute);
  Plug();

  Input({0x00, 0x02, 0x02, 0x0A, kQSlot, 0x01, 0x00, 0x00});
  Input({0x00, 0x02, 0x02, 0x0A, kASlot, 0x01, 0x00, 0x00});
  Input({0x00, 0x02, 0x02, 0x0A, kEscSlot, 0x01, 0x00, 0x00});
  Input({0x00, 0x02, 0x02, 0x0A, 1, 0x01, 0x00, 0x00});     // a hot key: no key position
  Input({0x00, 0x02, 0x02, 0x0A, 0x90, 0x01, 0x00, 0x00});  // no such slot
  Input({0x00, 0x02, 0x02, 0x0A, kQSlot});                  // shorter than a key report
  using Call = win::ShellLauncherRecorder::Call;
  using Kind = win::ShellLauncherRecorder::Kind;
  EXPECT_EQ(recorders_.shell.Calls(), (std::vector<Call>{{Kind::kUrl, u"http://quellmark.example/support", true}}));
  EXPECT_EQ(recorders_.clipboard.Content(), u"Hello");
  EXPECT_EQ(recorders_.keyInput.Events().size(), 4u);
  // The text record puts its text on the clipboard, four key events are recorded in all, and media
  // function 5 on Esc mutes the capture endpoint. The hot key, the unknown slot and the short
  // report add no call.
  EXPECT_TRUE(recorders_.endpointVolume.Muted(win::eCapture));

  // The runner reads the current profile's name for itself, each time.
  WriteSetting("Quellmark\\Setting\\Profile.ini", "[Profile]\r\nCurrentProfileName=Other\r\n");
  win::FlushProfileCache();
  Input({0x00, 0x02, 0x02, 0x0A, kQSlot, 0x01, 0x00, 0x00});
  // After the current profile name changes to Other, the Q press launches nothing more.
  EXPECT_EQ(recorders_.shell.Calls().size(), 1u);
  EXPECT_EQ(wnd_->Profiles().Current().Name, u"Profile1");  // the window's table is its own
}

TEST_F(Pl3Test, TheWebAddressRule) {
  struct Case {
    std::u16string_view webPath;
    std::optional<std::u16string> address;
  };
  const Case cases[] = {
      {u"http://quellmark.example", u"http://quellmark.example"},
      {u"HTTPS://Quellmark.example/a", u"HTTPS://Quellmark.example/a"},
      {u"quellmark.example", u"http://quellmark.example"},
      {u"C:\\tools\\http://x.exe", u"http://C:\\tools\\http://x.exe"},  // containing the scheme is not starting with it
      {u"ftp://quellmark.example", u"http://ftp://quellmark.example"},
      {u"http://", std::nullopt},
      {u"HTTPS://", std::nullopt},
      {u"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(KeyboardWebAddress(c.webPath), c.address) << qm::test::U8(c.webPath);

  // A launch without Website opens the program as a path; an address the shell refuses stays refused.
  KEY_FUNCTION_DATA program = qm::test::Record(kKeyFunctionLaunch, 0, kQId, kNoKey);
  program.ProgramPath = u"C:\\Tools\\notes.exe";
  WriteRecord(u"Program", program);
  KEY_FUNCTION_DATA spaced = qm::test::Record(kKeyFunctionLaunch, 0, kAId, kNoKey);
  spaced.Website = 1;
  spaced.WebPath = u"quellmark.example --new-window";
  WriteRecord(u"Spaced", spaced);
  KEY_FUNCTION_DATA empty = qm::test::Record(kKeyFunctionLaunch, 0, kEscId, kNoKey);
  empty.Website = 1;
  WriteRecord(u"Empty", empty);
  Plug();
  for (uint8_t slot : {kQSlot, kASlot, kEscSlot}) Input({0x00, 0x02, 0x02, 0x0A, slot, 0x01, 0x00, 0x00});
  using Call = win::ShellLauncherRecorder::Call;
  using Kind = win::ShellLauncherRecorder::Kind;
  // Without Website the ProgramPath opens as a path. The spaced address reaches the shell as a URL
  // and is recorded as refused, and the Website record with no WebPath makes no call.
  EXPECT_EQ(recorders_.shell.Calls(), (std::vector<Call>{{Kind::kPath, u"C:\\Tools\\notes.exe", true},
                                                        {Kind::kUrl, u"http://quellmark.example --new-window", false}}));
}

TEST_F(Pl3Test, AProfileChosenOnTheKeyboardTellsTheFrame) {
  const win::HWND frame = Listen(kMainFrameTitle);
  Plug();
  Input({0x00, 0x02, 0x03, 0x2E, 0x00, 0x00, 0x01, 0x03});
  Input({0x00, 0x02, 0x03, 0x2E, 0x00, 0x00, 0x01, 0x00});  // profile 0: nothing
  Input({0x00, 0x02, 0x03, 0x2E, 0x00, 0x00, 0x01});        // short
  Pump();
  // The keyboard's profile 3 reaches the frame as index 2 with wParam 0; profile 0 and the report
  // one byte short send nothing.
  EXPECT_EQ(HeardBy(frame), (std::vector<Heard>{{WM_FRAME_PROFILE_CHANGED, 0, 2}}));
}

TEST_F(Pl3Test, TheModeFileOfTheCurrentProfile) {
  // The table names "Profile1" until a request reloads the name.
  const std::u16string file = *ModeFile(u"Profile1");
  // The mode file sits in the Profile folder, named by the profile with the .qlx extension.
  EXPECT_EQ(file, u"Quellmark\\Setting\\Profile\\Profile1.qlx");
  CreateFolderIfMissing(root_, u"Quellmark\\Setting\\Profile");
  CSettingIni ini(root_, file);
  ini.WriteInt(u"Setting", u"iShortcut", 3);
  ini.WriteString(u"Setting", u"ModeIconPath", std::u16string(5000, u'i'));
  ini.WriteString(u"Setting", u"SyncPath_9", u"C:\\sync\\nine");
  std::array<uint8_t, 36> colours{};
  colours[35] = 0xAB;
  ini.WriteStruct(u"Setting", u"CustomColor", colours);
  wnd_->ReadModeFiles(u"");
  EXPECT_EQ(wnd_->Mode().iShortcut, 3);
  EXPECT_EQ(wnd_->Mode().ModeIconPath.view(), std::u16string(259, u'i'));  // cut at its field
  EXPECT_EQ(wnd_->Mode().SyncPath[9], u"C:\\sync\\nine");
  EXPECT_EQ(wnd_->Mode().CustomColor[35], 0xAB);

  // A CustomColor of another size is not read; the texts are cleared when missing.
  ini.WriteStruct(u"Setting", u"CustomColor", std::vector<uint8_t>(40, 1));
  ini.WriteString(u"Setting", u"SyncPath_9", u"");
  wnd_->ReadModeFiles(u"");
  // The earlier 0xAB stays, since the 40-byte value is not read.
  EXPECT_EQ(wnd_->Mode().CustomColor[35], 0xAB);
  EXPECT_TRUE(wnd_->Mode().SyncPath[9].empty());
  // A name with .. gives no mode file.
  EXPECT_FALSE(ModeFile(u"..\\elsewhere"));
}

}  // namespace
}  // namespace qm::pl3::test
