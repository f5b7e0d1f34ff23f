// PX4HID's profile requests: whole-sequence traces of every write and pause on the virtual clock,
// the write-back of an unbound record, the mouse model's state after a whole-profile apply, and the
// decoder wired to the key-function runner.
#include <gtest/gtest.h>

#include "agents/core/key_function.h"
#include "agents/core/lighting.h"
#include "agents/core/record_io.h"
#include "platform/hid/models/px4_model.h"
#include "tests/agents/px4/px4_agent_fixture.h"
#include "tests/agents/px4/px4_test_util.h"

namespace qm::px4::test {
namespace {

using Lines = std::vector<std::string>;
using qm::test::FoldRuns;
using qm::test::Join;

// The folder of profile P1 in backslash form, used to build a record's ini path.
constexpr char kProfile[] = "Quellmark\\Setting\\Profile\\P1\\";

class Px4ApplyTest : public Px4AgentTest {
 protected:
  // Both folders belong to profile P1 and the PX4 device; the dereference expects each lookup to
  // succeed.
  std::u16string Customize() { return *CustomizeFolder(u"P1", u"PX4"); }
  std::u16string DeviceLighting() { return *LightingFolder(u"P1", u"PX4"); }

  // Writes the record into the profile's Customize folder, creating the folder if missing, and
  // saves the folder's files as a seed.
  void WriteRecord(std::u16string_view name, const KEY_FUNCTION_DATA& record) {
    CreateFolderIfMissing(root_, Customize());
    WriteKeyFunctionIni(root_, record, FileInFolder(Customize(), name));
    qm::test::SaveKeyFilesSeed(FolderFiles(Customize()));
  }
  void WriteDeviceLighting(std::u16string_view name, int32_t isEnble, int32_t mode,
                           std::initializer_list<std::pair<const char*, int>> extra = {}) {
    // Writes IsEnble, Mode and any extra integers into the SETTING section of a device lighting
    // file.
    CreateFolderIfMissing(root_, DeviceLighting());
    CSettingIni ini(root_, FileInFolder(DeviceLighting(), name));
    ini.WriteInt(u"SETTING", u"IsEnble", isEnble);
    ini.WriteInt(u"SETTING", u"Mode", mode);
    for (const auto& [key, value] : extra) ini.WriteInt(u"SETTING", qm::test::U16(key), value);
  }
  void Send(win::UINT message, win::WPARAM wParam = 0, win::LPARAM lParam = 0) {
    // Clearing first leaves in Trace only what this one message caused.
    ClearTrace();
    win::SendMessageW(wnd_->GetSafeHwnd(), message, wParam, lParam);
  }
};

// The lines of a button-table upload: the command, then the eight rows in slot order.
Lines Table(const std::vector<std::string>& rows) {
  // In trace lines, C is a command report, D a data row and S a pause in milliseconds on the
  // virtual clock; each report here is followed by S50.
  Lines out = {"C 07 04 01 28 00 00 00 00", "S50"};
  for (const std::string& row : rows) {
    out.push_back("D " + row + " 00 00 00 00");
    out.push_back("S50");
  }
  return out;
}
// The default table in slot order (slot q holds the default row of button P[q]).
const std::vector<std::string> kDefaultRows = {"02 F0 00 00", "02 F1 00 01", "02 F2 00 02", "02 F8 00 03",
                                               "02 F9 00 04", "71 F0 00 00", "02 F3 00 00", "02 F4 00 00"};

TEST_F(Px4ApplyTest, PerformanceSendsPollingRateThenDpiTable) {
  Plug();
  Send(WM_AGENT_APPLY_PERFORMANCE);
  // No Performance.ini: the defaults (polling 2, steps 8, 16, 64; 64 is clamped to the code of 50).
  EXPECT_EQ(Trace(), (Lines{"C 07 01 02 00 00 00 00 00", "S50", "C 07 06 01 10 00 00 00 00", "S50",
                            "D 12 24 73 00 00 00 00 00", "S50"}));
}

TEST_F(Px4ApplyTest, PerformanceWhileNotReadySendsNothingAndWaitsNothing) {
  // Without Plug the agent is not ready, so nothing is written and no pause is taken.
  Send(WM_AGENT_APPLY_PERFORMANCE);
  EXPECT_TRUE(Trace().empty());
}

TEST_F(Px4ApplyTest, LightingFromAnEmptyFolderSendsTheSteadyDefaults) {
  Plug();
  Send(WM_AGENT_LOAD_PROFILE);
  // With no lighting file the trace is 0A, the steady effect 0E, 19 with nine zero rows and an
  // extra pause, and 0C. The 0C byte that is 00 here reads 04 in the linked test, whose brightness
  // is 4.
  EXPECT_EQ(Trace(), (Lines{"C 07 0A 01 00 00 00 00 00", "S50", "C 07 0E 01 01 1E 00 00 00", "S50",
                            "C 07 19 01 00 1B 00 00 00", "S50", "D 00 00 00 00 00 00 00 00", "S50",
                            "D 00 00 00 00 00 00 00 00", "S50", "D 00 00 00 00 00 00 00 00", "S50",
                            "D 00 00 00 00 00 00 00 00", "S50", "D 00 00 00 00 00 00 00 00", "S50",
                            "D 00 00 00 00 00 00 00 00", "S50", "D 00 00 00 00 00 00 00 00", "S50",
                            "D 00 00 00 00 00 00 00 00", "S50", "D 00 00 00 00 00 00 00 00", "S50 x2",
                            "C 07 0C 01 00 00 00 00 00", "S50"}));
}

TEST_F(Px4ApplyTest, DisabledCycleFileGoesOutSteadyFromLoadButAsCycleFromApplyProfile) {
  WriteDeviceLighting(u"Cycle", 0, 3, {{"Speed", 0}});
  Plug();
  Send(WM_AGENT_LOAD_PROFILE);
  Lines trace = Trace();
  ASSERT_GE(trace.size(), 4u);
  EXPECT_EQ(trace[0], "C 07 0A 01 00 00 00 00 00");
  // Load sends the disabled cycle file as steady, 0E; only the start of that command is checked.
  EXPECT_EQ(trace[2].substr(0, 14), "C 07 0E 01 01 ");
  EXPECT_EQ(trace[4], "C 07 19 01 00 1B 00 00 00");
  EXPECT_EQ(trace[trace.size() - 2], "C 07 0C 01 00 00 00 00 00");

  Send(WM_AGENT_APPLY_PROFILE);
  trace = Trace();
  ASSERT_GE(trace.size(), 8u);
  // Apply profile starts with reset 03 and a one-second pause, and it sends the same file as
  // cycle, 0F.
  EXPECT_EQ(Lines(trace.begin(), trace.begin() + 6),
            (Lines{"C 07 03 00 00 00 00 00 00", "S50", "S1000", "C 07 0A 01 00 00 00 00 00", "S50",
                   "C 07 0F 01 02 02 00 00 00"}));
  EXPECT_EQ(trace[7], "C 07 19 01 00 1B 00 00 00");
}

TEST_F(Px4ApplyTest, ButtonsWithNoButtonSendAnEmptyMacroToSlotFEAndTheTablesAsTheyAre) {
  Plug();
  // An lParam of -1 names no button. The macro goes to slot FE, followed by the key table, the
  // table read and two table writes, each step after a 100 ms pause.
  Send(WM_AGENT_APPLY_BUTTONS, 0, -1);
  Lines macroRows;
  for (size_t i = 0; i < 38; ++i) macroRows.push_back(i == 0 ? "D 00 01 00 00 00 00 00 00" : "D 00 00 00 00 00 00 00 00");
  Lines macro = {"C 07 05 01 FE 00 00 00 00", "S50"};
  for (const std::string& row : macroRows) {
    macro.push_back(row);
    macro.push_back("S50");
  }
  // The key-table command is followed by two pauses before its eight rows.
  Lines keyTable = {"C 07 18 00 00 00 00 00 00", "S50", "S50"};
  for (int j = 0; j < 8; ++j) {
    keyTable.push_back("D 00 00 00 00 00 00 00 00");
    keyTable.push_back("S50");
  }
  // The fake device answers no reply: every slot keeps its default row.
  const Lines read = {"C 07 84 01 28 00 00 00 00", "S50", "R", "S50", "S1000"};
  const Lines expected = Join({{"S100"}, macro, {"S100"}, keyTable, {"S100", "S100"}, read, {"S100"},
                               Table(kDefaultRows), {"S100"}, Table(kDefaultRows), {"S100"}});
  // FoldRuns merges repeated neighbouring lines into one line with a count, as in "S50 x2", the
  // form the trace takes.
  EXPECT_EQ(Trace(), FoldRuns(expected));
}

TEST_F(Px4ApplyTest, ButtonsAssignAMacroToItsButton) {
  KEY_FUNCTION_DATA macro = Record(kKeyFunctionMacro, 0, 2, 2);
  // A press of key 04, which goes out after the stream's 00 01 as the element 80 00 04.
  SetMacroWord(macro, 0, 0, MacroEvent{2, 0x04, 0}.ToWord());
  WriteRecord(u"M", macro);
  Plug();
  Send(WM_AGENT_APPLY_BUTTONS, 0, 2);
  const Lines trace = Trace();
  ASSERT_GE(trace.size(), 4u);
  // The macro of RestoreID 2 goes to slot 01.
  EXPECT_EQ(trace[1], "C 07 05 01 01 00 00 00 00");
  EXPECT_EQ(trace[3], "D 00 01 80 00 04 00 00 00");
  // Button 2 lives in slot 2: its row is the macro of slot 1.
  std::vector<std::string> rows = kDefaultRows;
  rows[2] = "53 00 00 01";
  const Lines last = Table(rows);
  ASSERT_GE(trace.size(), last.size() + 1);
  // The final table write is the run of lines just before the trailing pause.
  EXPECT_EQ(Lines(trace.end() - static_cast<long>(last.size()) - 1, trace.end() - 1), FoldRuns(last));
}

TEST_F(Px4ApplyTest, AnUnboundRecordGetsOnlyItsRestoreIdRewritten) {
  KEY_FUNCTION_DATA record = Record(kKeyFunctionText, 0, kNoKey, 3);
  WriteRecord(u"Long text", record);
  // A text longer than any buffer of the record, and a key the record does not know.
  const std::string longText(9000, 'x');
  const std::string path = std::string(kProfile) + "PX4\\Customize\\Long text.ini";
  CSettingIni ini(root_, qm::test::U16(path));
  ini.WriteString(u"TextStr", u"TextStr", qm::test::U16(longText));
  ini.WriteString(u"Extra", u"Extra", u"kept");
  const std::string before = ReadSetting(path);

  Plug();
  Send(WM_AGENT_APPLY_BUTTONS, 0, 3);
  // FlushProfileCache makes the write-back show in the file before it is read.
  win::FlushProfileCache();
  std::string after = ReadSetting(path);
  EXPECT_EQ(CSettingIni(root_, qm::test::U16(path)).GetInt(u"RestoreID", u"RestoreID", 0), kNoKey);
  EXPECT_NE(after.find(longText), std::string::npos);
  EXPECT_NE(after.find("Extra=kept"), std::string::npos);
  // Nothing but the RestoreID line changed.
  const size_t at = before.find("RestoreID=3");
  ASSERT_NE(at, std::string::npos);
  std::string expected = before;
  // 11 is the length of "RestoreID=3"; kNoKey is written as 200.
  expected.replace(at, 11, "RestoreID=200");
  EXPECT_EQ(after, expected);
}

TEST_F(Px4ApplyTest, ApplyProfileSkipsUnboundRecordsAndEndsWithPerformance) {
  WriteRecord(u"A unbound", Record(kKeyFunctionOff, 0, kNoKey, kNoKey));
  Plug();
  Send(WM_AGENT_APPLY_PROFILE);
  // Reset, no lighting file: no lighting; the unbound record: one step pause; performance.
  EXPECT_EQ(Trace(), (Lines{"C 07 03 00 00 00 00 00 00", "S50", "S1000", "S100", "C 07 01 02 00 00 00 00 00", "S50",
                            "C 07 06 01 10 00 00 00 00", "S50", "D 12 24 73 00 00 00 00 00", "S50"}));
}

TEST_F(Px4ApplyTest, ApplyProfileTellsTheMainFrame) {
  const win::HWND frame = Listen(kMainFrameTitle);
  Plug();
  Send(WM_AGENT_APPLY_PROFILE);
  // Pump delivers the posted notice; its wParam is 255 and its lParam is the agent's window.
  Pump();
  EXPECT_EQ(HeardBy(frame), (std::vector<qm::test::Heard>{
                                {WM_FRAME_PROFILE_CHANGED, 255, static_cast<win::LPARAM>(wnd_->GetSafeHwnd())}}));
}

TEST_F(Px4ApplyTest, LinkedEffectGoesOutAsItsMode) {
  const std::u16string link = *LightingFolder(u"P1", u"Link");
  CreateFolderIfMissing(root_, link);
  LIGHTING_EFFECT_DATA effect{};
  InitLightingEffectDefaults(effect);
  // Two colours, red and green as colour words with the low byte first, and brightness 4 in the
  // shared entry.
  effect.ColorCount[kSharedEffectEntry] = 2;
  effect.ColorAdded[kSharedEffectEntry] = {0x0000FF, 0x00FF00};
  effect.Brightness[kSharedEffectEntry] = 4;
  CSettingIni ini(root_, FileInFolder(link, u"Wave"));
  ini.WriteInt(u"SETTING", u"IsEnble", 1);
  ini.WriteInt(u"SETTING", u"Synchronize", 1);
  ini.WriteInt(u"SETTING", u"SynEffect", 2);
  WriteStructField(ini, u"SETTING", u"ColorAdded", effect.ColorAdded);
  WriteStructField(ini, u"SETTING", u"ColorCount", effect.ColorCount);
  WriteStructField(ini, u"SETTING", u"Brightness", effect.Brightness);
  Plug();
  Send(WM_AGENT_LOAD_PROFILE);
  const Lines trace = Trace();
  ASSERT_GE(trace.size(), 8u);
  // The effect's rows carry each colour low byte first, FF 00 00 and then 00 FF 00, and the
  // closing 0C takes the brightness 04.
  EXPECT_EQ(trace[0], "C 07 0A 01 00 FF 00 00 00");
  EXPECT_EQ(trace[2].substr(0, 14), "C 07 0B 01 00 ");
  EXPECT_EQ(trace[4], "C 07 19 01 00 1B 00 00 00");
  EXPECT_EQ(trace[6], "D FF 00 00 00 00 00 00 00");
  EXPECT_EQ(trace[8], "D 00 FF 00 00 00 00 00 00");
  EXPECT_EQ(trace[trace.size() - 2], "C 07 0C 01 00 04 00 00 00");
}

// The fake device forwards to the mouse model, which answers the button-table read at once.
class Px4ModelApplyTest : public Px4ApplyTest {
 protected:
  void SetUp() override {
    Px4ApplyTest::SetUp();
    // The old callback is kept so that Trace still records. Reports and data rows go to the model,
    // and on each read the model's queued replies come back as input within that same read.
    auto trace = device_.onCall;
    device_.onCall = [this, trace](const FakeHidDevice::Call& call) {
      trace(call);
      if (call.op == FakeHidDevice::Op::kReport) model_.WriteReport(call.bytes);
      if (call.op == FakeHidDevice::Op::kData) model_.WriteData(call.bytes);
      if (call.op == FakeHidDevice::Op::kRead) {
        for (const auto& reply : model_.TakeInputReports()) device_.Input(0x11, reply);
      }
    };
  }
  hid::Px4Model model_;
};

TEST_F(Px4ModelApplyTest, TheMouseHoldsTheWholeProfileAfterApplyProfile) {
  KEY_FUNCTION_DATA macro = Record(kKeyFunctionMacro, 0, 1, 1);
  SetMacroWord(macro, 0, 0, MacroEvent{2, 0x04, 0}.ToWord());
  SetMacroWord(macro, 0, 1, MacroEvent{0, 0, 100}.ToWord());
  SetMacroWord(macro, 0, 2, MacroEvent{1, 0x04, 0}.ToWord());
  WriteRecord(u"1 macro", macro);
  WriteRecord(u"2 text", Record(kKeyFunctionText, 0, 2, 2));
  WriteRecord(u"3 key", Record(kKeyFunctionKey, 0x41, 3, 3));  // 'A'
  WriteRecord(u"4 preset", Record(kKeyFunctionShortcut, 5, 4, 4));
  WriteRecord(u"8 off", Record(kKeyFunctionOff, 0, 8, 8));
  CSettingIni performance(root_, *PerformanceFile(u"P1", u"PX4"));
  performance.WriteInt(u"SETTING", u"DPI_0_X", 4);
  performance.WriteInt(u"SETTING", u"DPI_1_X", 12);
  performance.WriteInt(u"SETTING", u"DPI_2_X", 40);
  performance.WriteInt(u"SETTING", u"mPollingRate", 1);
  WriteDeviceLighting(u"Steady", 1, 1, {});

  Plug();
  Send(WM_AGENT_APPLY_PROFILE);
  const hid::Px4State& state = model_.State();
  // DPI codes are turned back into DPI values for the checks.
  EXPECT_EQ(state.pollingRate, 1);
  EXPECT_EQ(hid::Px4Model::DpiOfCode(state.dpiCodes[0]), 4);
  EXPECT_EQ(hid::Px4Model::DpiOfCode(state.dpiCodes[1]), 12);
  EXPECT_EQ(hid::Px4Model::DpiOfCode(state.dpiCodes[2]), 40);
  using Row = std::array<uint8_t, 4>;
  EXPECT_EQ(state.slots[0], (Row{0x53, 0, 0, 0}));     // button 1: macro 0
  EXPECT_EQ(state.slots[2], (Row{0x05, 0, 0, 0x23}));  // button 2: text, reported to the agent
  EXPECT_EQ(state.slots[1], (Row{0x03, 0x02, 0, 0}));  // button 3: key-table entry 2
  EXPECT_EQ(state.slots[5], (Row{0x53, 0, 0, 0x03}));  // button 4: preset in macro 3
  EXPECT_EQ(state.slots[6], (Row{0, 0, 0, 0}));        // button 8: off
  EXPECT_EQ(state.slots[4], (Row{0x02, 0xF9, 0, 0x04}));  // button 5: untouched default
  ASSERT_TRUE(state.macros.count(0));
  // The three words make two events: the 100 ms wait belongs to the release.
  EXPECT_EQ(state.macros.at(0).events,
            (std::vector<hid::Px4MacroEvent>{{true, 0x04, 0}, {false, 0x04, 100}}));
  ASSERT_TRUE(state.macros.count(3));
  EXPECT_EQ(state.macros.at(3).events.size(), 4u);  // Alt, F4 pressed, then released
  EXPECT_EQ(state.keyTable[2], 0x04);               // key table entry of RestoreID 3
  EXPECT_EQ(state.resets, 1u);
  EXPECT_EQ(state.lighting.effect, 0x0E);
  // All three of the model's fault counters stay at zero.
  EXPECT_EQ(state.refused + state.strayRows + state.interrupted, 0u);
  // The agent's held table matches what the mouse holds.
  EXPECT_EQ(wnd_->Px4().Slots()[0], (SlotRow{0x53, 0, 0, 0}));
}

TEST_F(Px4ModelApplyTest, APressedTextButtonIsPastedByTheRunner) {
  KEY_FUNCTION_DATA text = Record(kKeyFunctionText, 0, 5, 5);
  WriteRecord(u"Text", text);
  CSettingIni(root_, FileInFolder(Customize(), u"Text")).WriteString(u"TextStr", u"TextStr", u"hello");
  KEY_FUNCTION_DATA web = Record(kKeyFunctionLaunch, 0, 5, 5);
  web.Website = 1;
  web.WebPath = u"https://example.com/";
  WriteRecord(u"Web", web);
  Plug();
  Send(WM_AGENT_APPLY_BUTTONS, 0, 5);
  // PressButton takes a slot index, and slot 4 is button 5.
  ASSERT_TRUE(model_.PressButton(4).has_value());  // button 5 (KeyID 5)
  for (const auto& report : model_.TakeInputReports()) device_.Input(0x11, report);
  // Both records bound to the key act, in listing order.
  const auto clips = recorders_.clipboard.Calls();
  ASSERT_FALSE(clips.empty());
  EXPECT_EQ(clips.back().text, u"hello");
  // Besides the clipboard text, the keyboard recorder sees four events, and the launch record
  // opens its URL once.
  EXPECT_EQ(recorders_.keyInput.Events().size(), 4u);
  EXPECT_EQ(recorders_.shell.Calls(),
            (std::vector<win::ShellLauncherRecorder::Call>{{win::ShellLauncherRecorder::Kind::kUrl, u"https://example.com/", true}}));
}

TEST_F(Px4AgentTest, TheDecoderReportsTheDeviceEventToTheMainFrame) {
  const win::HWND frame = Listen(kMainFrameTitle);
  const uint8_t report[8] = {0x09, 0x02, 0x03, 0x7F, 0x01, 0x00, 0x00, 0x00};
  // A full eight-byte device-event report reaches the main frame as WM_FRAME_DEVICE_EVENT with 0
  // and 1; the three-byte report after it adds nothing.
  device_.Input(0x11, report);
  const uint8_t shortReport[3] = {0x09, 0x02, 0x03};
  device_.Input(0x11, shortReport);  // too short to read: nothing
  Pump();
  EXPECT_EQ(HeardBy(frame), (std::vector<qm::test::Heard>{{WM_FRAME_DEVICE_EVENT, 0, 1}}));
}

}  // namespace
}  // namespace qm::px4::test

namespace qm::px4::test {
namespace {

TEST_F(Px4ApplyTest, ALostReplyLeavesItsSlotAtTheDefaultAndEndsTheCapture) {
  // Three of the eight replies arrive; the rest are lost.
  device_.onRead = [this](uint32_t, std::span<uint8_t>) {
    // Only three replies arrive, each ending 0x40 + i, so slots 0..2 take them and slots 3..7 keep
    // their defaults.
    for (uint8_t i = 0; i < 3; ++i) {
      const uint8_t reply[8] = {0x09, 0x11, 0x22, 0x33, static_cast<uint8_t>(0x40 + i)};
      device_.Input(0x11, reply);
    }
  };
  Plug();
  wnd_->Px4().ReadButtonTable();
  const ButtonSlots slots = wnd_->Px4().Slots();
  // A slot row is bytes 1..4 of its reply.
  EXPECT_EQ(slots[0], (SlotRow{0x11, 0x22, 0x33, 0x40}));
  EXPECT_EQ(slots[2], (SlotRow{0x11, 0x22, 0x33, 0x42}));
  const ButtonSlots defaults = DefaultButtonSlots();
  for (size_t q = 3; q < kButtons; ++q) EXPECT_EQ(slots[q], defaults[q]) << q;
  // The capture ends when the wait runs out rather than staying open for the five missing replies.
  EXPECT_FALSE(wnd_->Px4().Capture().Active());
  // A key report after the wait is no longer swallowed by the capture.
  KEY_FUNCTION_DATA web = Record(kKeyFunctionLaunch, 0, 1, 1);
  web.Website = 1;
  web.WebPath = u"https://example.com/";
  WriteRecord(u"Web", web);
  wnd_->ReloadProfileName();
  // A press of button 1 after the capture reaches the runner, which opens the URL once.
  const uint8_t press[8] = {0x09, 0xA3, 0x20, 0x03, 0x2E, 0x97, 0x00};
  device_.Input(0x11, press);
  EXPECT_EQ(recorders_.shell.Calls().size(), 1u);
}

TEST_F(Px4ApplyTest, ReadButtonTableWhileNotReadyNeitherWritesNorWaits) {
  // Not plugged: no write, no pause, and no capture started.
  ClearTrace();
  wnd_->Px4().ReadButtonTable();
  EXPECT_TRUE(Trace().empty());
  EXPECT_FALSE(wnd_->Px4().Capture().Active());
}

TEST_F(Px4ApplyTest, WithNoMouseATextButtonLeavesTheClipboardAndTheTableAlone) {
  KEY_FUNCTION_DATA text = Record(kKeyFunctionText, 0, 2, 2);
  text.TextStr = u"secret";
  WriteRecord(u"Text", text);
  // With no Plug, neither message nor a direct BuildButtonAssignment may touch the clipboard, the
  // held slots or the device.
  Send(WM_AGENT_APPLY_BUTTONS, 0, 2);
  Send(WM_AGENT_APPLY_PROFILE);
  wnd_->Px4().BuildButtonAssignment(text, 2, 0);
  EXPECT_TRUE(recorders_.clipboard.Calls().empty());
  EXPECT_EQ(wnd_->Px4().Slots(), DefaultButtonSlots());
  EXPECT_TRUE(device_.calls.empty());
}

}  // namespace
}  // namespace qm::px4::test

namespace qm::px4::test {
namespace {

// A macro upload of an empty MacroData: the command, then 38 rows, the first "00 01".
Lines EmptyMacro(const std::string& slot) {
  // 38 rows, each followed by S50; the first row holds only the stream opening 00 01.
  Lines out = {"C 07 05 01 " + slot + " 00 00 00 00", "S50"};
  for (size_t i = 0; i < 38; ++i) {
    out.push_back(i == 0 ? "D 00 01 00 00 00 00 00 00" : "D 00 00 00 00 00 00 00 00");
    out.push_back("S50");
  }
  return out;
}
Lines EmptyKeyTable() {
  Lines out = {"C 07 18 00 00 00 00 00 00", "S50", "S50"};
  for (int j = 0; j < 8; ++j) {
    out.push_back("D 00 00 00 00 00 00 00 00");
    out.push_back("S50");
  }
  return out;
}
// The table read: command 84, a pause, a read, a pause, then a one-second wait.
const Lines kReadTable = {"C 07 84 01 28 00 00 00 00", "S50", "R", "S50", "S1000"};
const Lines kDefaultPerformance = {"C 07 01 02 00 00 00 00 00", "S50", "C 07 06 01 10 00 00 00 00", "S50",
                                   "D 12 24 73 00 00 00 00 00", "S50"};

TEST_F(Px4ApplyTest, ApplyProfileOfOneLaunchButtonWholeSequence) {
  KEY_FUNCTION_DATA launch = Record(kKeyFunctionLaunch, 0, 3, 3);
  launch.ProgramPath = u"/usr/bin/true";
  WriteRecord(u"Launch", launch);
  Plug();
  Send(WM_AGENT_APPLY_PROFILE);
  std::vector<std::string> rows = kDefaultRows;
  rows[1] = "05 00 00 23";  // button 3 lives in slot 1 and is reported to the agent
  // The sequence is reset, an empty macro to slot 02 (RestoreID 3 − 1), the key table, the read,
  // one table write and the default performance. Unlike the restore case, the table goes out only
  // once.
  const Lines expected = Join({{"C 07 03 00 00 00 00 00 00", "S50", "S1000"},
                               {"S100"}, EmptyMacro("02"), {"S100"}, EmptyKeyTable(), {"S100"}, kReadTable, {"S100"},
                               Table(rows), {"S100"}, kDefaultPerformance});
  EXPECT_EQ(Trace(), FoldRuns(expected));
}

TEST_F(Px4ApplyTest, ApplyButtonAssignmentsWithRestoreSendsTheButtonsDefaultRowBack) {
  WriteRecord(u"Off", Record(kKeyFunctionOff, 0, 2, 2));
  Plug();
  // A wParam of 1 sets restore.
  Send(WM_AGENT_APPLY_BUTTONS, 1, 2);
  // The held table takes the record's row in button 2's slot (slot 2), but with restore set the
  // button's default row goes out in its place: the device gets the default table twice.
  const Lines expected = Join({{"S100"}, EmptyMacro("01"), {"S100"}, EmptyKeyTable(), {"S100", "S100"}, kReadTable,
                               {"S100"}, Table(kDefaultRows), {"S100"}, Table(kDefaultRows), {"S100"}});
  EXPECT_EQ(Trace(), FoldRuns(expected));
  // The held slot keeps the record's off row even though the device got the default row.
  EXPECT_EQ(wnd_->Px4().Slots()[2], (SlotRow{0, 0, 0, 0}));
}

}  // namespace
}  // namespace qm::px4::test
