/*
 * Tests of CKeyFunctionRunner, which finds each key-function record of the current profile's
 * Customize folder that is bound to a pressed device key and carries out the kinds the agent runs
 * itself: media steps of the recording level and mute toggles, text placed on the clipboard and
 * pasted, and launches of programs or web pages. Each test writes records as ini files under the
 * SettingsTest root, presses a device key through ExecuteKeyFunction, then compares what the
 * endpoint-volume, clipboard, key-input and shell recorders saw. Cases that need a fresh stored
 * level (100) and stored mute (0) build their own runner and recorders.
 */
#include "agents/core/key_function_runner.h"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "agents/core/agent_model.h"
#include "agents/core/key_function.h"
#include "agents/core/profile_store.h"
#include "tests/agents/core/record_helpers.h"
#include "tests/agents/core/settings_fixture.h"

namespace qm {
namespace {

using win::eCapture;
using win::eRender;
using Op = win::EndpointVolumeRecorder::Op;
using VolumeCall = win::EndpointVolumeRecorder::Call;
using ShellCall = win::ShellLauncherRecorder::Call;
using ShellKind = win::ShellLauncherRecorder::Kind;

// The first mouse's key order: a record with KeyID j is bound to device key kKeyOrder[j - 1].
constexpr std::array<uint8_t, 8> kKeyOrder = {0, 2, 1, 5, 4, 3, 7, 6};
// The Customize folder of profile P1 for the PX4 model; the runner reads records here while the
// published profile name is P1.
constexpr std::string_view kFolder = "Quellmark\\Setting\\Profile\\P1\\PX4\\Customize\\";
// Any handle serves; TextIsCopiedWholeAndPasted checks that the clipboard call carries it as
// owner.
constexpr win::HWND kOwner = 0x1234;

// Every device key of the first mouse, and a few that no record can be bound to.
constexpr std::array<uint8_t, 12> kProbeKeys = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 200, 255};

// The events a pasted text ends with: Ctrl and V pressed, then both released, all as extended
// keys, in one burst.
const std::vector<win::KEYBDINPUT> kPaste = {
    {win::VK_CONTROL, 0, win::KEYEVENTF_EXTENDEDKEY, 0},
    {win::VK_V, 0, win::KEYEVENTF_EXTENDEDKEY, 0},
    {win::VK_CONTROL, 0, win::KEYEVENTF_EXTENDEDKEY | win::KEYEVENTF_KEYUP, 0},
    {win::VK_V, 0, win::KEYEVENTF_EXTENDEDKEY | win::KEYEVENTF_KEYUP, 0},
};

// A record of a kind on key `keyId`, restored to the same key.
KEY_FUNCTION_DATA Record(uint8_t menu, uint8_t subMenu, int32_t keyId) { return test::Record(menu, subMenu, keyId, keyId); }

// Website picks the target: the cases below show 0 starting ProgramPath and 1 or 7 opening
// WebPath.
KEY_FUNCTION_DATA Launch(int32_t keyId, int32_t website, std::u16string_view web, std::u16string_view program) {
  KEY_FUNCTION_DATA record = Record(kKeyFunctionLaunch, 0, keyId);
  record.Website = website;
  record.WebPath = web;
  record.ProgramPath = program;
  return record;
}

// profile_ and recorders_ are declared before runner_, so they exist when the runner takes them by
// reference; keep that order.
class KeyFunctionRunnerTest : public test::SettingsTest {
 protected:
  // First KeyID 1: a record with KeyID 1 is bound to kKeyOrder[0]. The folder is made here because
  // WriteKeyFunctionIni writes into it.
  KeyFunctionRunnerTest() : runner_(root_, u"PX4", kKeyOrder, 1, profile_, recorders_.Services()) {
    profile_.Set(u"P1");
    runner_.SetOwnerWindow(kOwner);
    CreateFolderIfMissing(root_, FolderU16());
  }

  static std::u16string FolderU16() { return test::U16(kFolder); }
  void Write(std::u16string_view file, const KEY_FUNCTION_DATA& record) {
    WriteKeyFunctionIni(root_, record, FileInFolder(FolderU16(), file));
  }
  // A text record as the pages store it: the value runs raw up to the next section.
  void WriteText(std::string_view file, int32_t keyId, std::string_view text) {
    // Written raw, not through WriteKeyFunctionIni, so that line breaks inside the text reach the
    // file as the pages leave them.
    WriteSetting(std::string(kFolder) + std::string(file) + ".ini",
                 "[Menu]\r\nMenu=1\r\n[KeyID]\r\nKeyID=" + std::to_string(keyId) + "\r\n[TextStr]\r\nTextStr=" +
                     std::string(text) + "\r\n[MacroData]\r\nMacroData=00\r\n[RestoreID]\r\nRestoreID=1\r\n");
  }
  // Presses the first button with a media record of this SubMenu.
  void PressMedia(uint8_t subMenu) {
    // KeyID 1 maps to device key kKeyOrder[0], which is 0.
    Write(u"Media", Record(kKeyFunctionMedia, subMenu, 1));
    runner_.ExecuteKeyFunction(kKeyOrder[0]);
  }
  // True when no desktop service was called at all; used where a press must have no effect.
  bool NothingHappened() const {
    return recorders_.clipboard.Calls().empty() && recorders_.keyInput.CallCount() == 0 &&
           recorders_.shell.Calls().empty() && recorders_.endpointVolume.Calls().empty();
  }

  ProfileNameSnapshot profile_;
  win::DesktopRecorders recorders_;
  CKeyFunctionRunner runner_;
};

TEST_F(KeyFunctionRunnerTest, MediaFunctions) {
  struct Case {
    const char* name;
    float captureLevel;             // the recording endpoint's level at start
    bool playbackMuted;             // the playback endpoint's mute at start
    std::vector<uint8_t> before;    // SubMenus pressed first
    uint8_t subMenu;                // the press whose audio calls are checked
    std::vector<VolumeCall> calls;  // made by that press
    int32_t storedLevel;
    float finalCaptureLevel;
  };
  // Worked trace of the first three: at 0.30 with stored 100, the first up only reads and stores
  // 30; the next up sets 0.31 and stores 31; at stored 100 an up reads 1.0 instead of setting past
  // it. A first down reads 0.30, then sets 0.29.
  const Case cases[] = {
      {"first step up after start reads the real level", 0.30f, false, {}, 3,
       {{Op::kGetLevel, eCapture, 0, false, true}}, 30, 0.30f},
      {"next step up continues from the real level", 0.30f, false, {3}, 3,
       {{Op::kSetLevel, eCapture, 0.31f, false, true}}, 31, 0.31f},
      {"a step up at 100 reads instead of passing 100", 1.0f, false, {3, 3}, 3,
       {{Op::kGetLevel, eCapture, 0, false, true}}, 100, 1.0f},
      {"first step down after start steps from the real level", 0.30f, false, {}, 4,
       {{Op::kGetLevel, eCapture, 0, false, true}, {Op::kSetLevel, eCapture, 0.29f, false, true}}, 29, 0.29f},
      {"down at 0 stays at 0 and never mutes", 0.01f, false, {4, 4}, 4,
       {{Op::kSetLevel, eCapture, 0.0f, false, true}}, 0, 0.0f},
      {"up from 0", 0.0f, false, {4, 4}, 3, {{Op::kSetLevel, eCapture, 0.01f, false, true}}, 1, 0.01f},
      {"mute toggle of the recording endpoint", 0.5f, false, {}, 5,
       {{Op::kGetMute, eCapture, 0, false, true}, {Op::kSetMute, eCapture, 0, true, true}}, 100, 0.5f},
      {"both muted when playback was not", 0.5f, false, {}, 6,
       {{Op::kGetMute, eRender, 0, false, true},
        {Op::kSetMute, eCapture, 0, true, true},
        {Op::kSetMute, eRender, 0, true, true}}, 100, 0.5f},
      {"both unmuted when playback was muted", 0.5f, true, {}, 6,
       {{Op::kGetMute, eRender, 0, false, true},
        {Op::kSetMute, eCapture, 0, false, true},
        {Op::kSetMute, eRender, 0, false, true}}, 100, 0.5f},
      {"SubMenu 0 is the mouse's own", 0.5f, false, {}, 0, {}, 100, 0.5f},
      {"SubMenu 2 is the mouse's own", 0.5f, false, {}, 2, {}, 100, 0.5f},
      {"SubMenu 7 is the mouse's own", 0.5f, false, {}, 7, {}, 100, 0.5f},
      {"SubMenu 255 is the mouse's own", 0.5f, false, {}, 255, {}, 100, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new runner per case, so the stored level and mute of one case never carry into the next.
    win::DesktopRecorders recorders;
    CKeyFunctionRunner runner(root_, u"PX4", kKeyOrder, 1, profile_, recorders.Services());
    recorders.endpointVolume.SetLevel(eCapture, c.captureLevel);
    recorders.endpointVolume.SetMuted(eRender, c.playbackMuted);
    for (uint8_t subMenu : c.before) {
      Write(u"Media", Record(kKeyFunctionMedia, subMenu, 1));
      runner.ExecuteKeyFunction(kKeyOrder[0]);
    }
    // Calls made by the `before` presses are dropped; only the checked press is compared.
    recorders.endpointVolume.ClearCalls();
    Write(u"Media", Record(kKeyFunctionMedia, c.subMenu, 1));
    runner.ExecuteKeyFunction(kKeyOrder[0]);
    EXPECT_EQ(recorders.endpointVolume.Calls(), c.calls);
    EXPECT_EQ(runner.StoredLevel(), c.storedLevel);
    EXPECT_EQ(recorders.endpointVolume.Level(eCapture), c.finalCaptureLevel);
    // The stored mute becomes 1 only when SubMenu 6 toggles both endpoints while playback was
    // muted.
    EXPECT_EQ(runner.StoredMute(), c.playbackMuted && c.subMenu == 6 ? 1 : 0);
  }
}

TEST_F(KeyFunctionRunnerTest, LevelStepsWithoutAnEndpointChangeNothing) {
  // With no recording endpoint, steps down and up leave the stored level at its start of 100.
  recorders_.endpointVolume.SetPresent(eCapture, false);
  PressMedia(4);
  PressMedia(3);
  EXPECT_EQ(runner_.StoredLevel(), 100);
  // The playback mute cannot be read: neither endpoint is changed on a guess.
  recorders_.endpointVolume.SetPresent(eCapture, true);
  // A failing playback endpoint: only its mute read is recorded and the recording endpoint stays
  // unmuted.
  recorders_.endpointVolume.SetFailing(eRender, true);
  recorders_.endpointVolume.ClearCalls();
  PressMedia(6);
  ASSERT_EQ(recorders_.endpointVolume.Calls().size(), 1u);
  EXPECT_FALSE(recorders_.endpointVolume.Muted(eCapture));
}

TEST_F(KeyFunctionRunnerTest, SystemVolumeControl) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float value;
    int32_t flow;
    int result;
    int32_t storedLevel;  // stored level afterwards (100 at start)
    int32_t storedMute;   // stored mute state afterwards (0 at start)
    float level;          // the flow's endpoint level afterwards (0.42 at start)
    bool muted;           // the flow's endpoint mute afterwards (muted at start)
  };
  // Value bands as the rows show: 0 to below 101 sets the level truncated toward zero (57.9 gives
  // 57 and 0.57, -0.5 gives 0); 150.7 and 1e10 set 100; 101 to below 102 only reads, storing 42.
  // -1 band mutes, -2 unmutes, -3 toggles and stores the old flag, -4 reads the mute into the
  // store; -5, -1e10 and NaN do nothing. Flows other than 0 and 1 return -1.
  const Case cases[] = {
      {50.0f, 1, 1, 50, 0, 0.50f, true},
      {0.0f, 1, 1, 0, 0, 0.0f, true},
      {100.0f, 0, 1, 100, 0, 1.0f, true},
      {57.9f, 0, 1, 57, 0, 0.57f, true},        // truncated
      {150.7f, 1, 1, 100, 0, 1.0f, true},       // above 100: 100
      {1e10f, 1, 1, 100, 0, 1.0f, true},
      {101.0f, 1, 0, 42, 0, 0.42f, true},       // reads the level
      {101.9f, 0, 0, 42, 0, 0.42f, true},
      {-0.5f, 1, 1, 0, 0, 0.0f, true},          // truncated toward zero: level 0
      {-1.0f, 0, 0, 100, 0, 0.42f, true},       // mute
      {-1.9f, 1, 0, 100, 0, 0.42f, true},
      {-2.0f, 0, 0, 100, 0, 0.42f, false},      // unmute
      {-3.0f, 1, 0, 100, 1, 0.42f, false},      // toggle, the old flag stored
      {-4.0f, 0, 0, 100, 1, 0.42f, true},       // read only
      {-5.0f, 1, 0, 100, 0, 0.42f, true},       // nothing
      {-1e10f, 1, 0, 100, 0, 0.42f, true},
      {kNaN, 1, 0, 100, 0, 0.42f, true},
      {50.0f, 2, -1, 100, 0, 0.42f, true},      // no such flow
      {50.0f, -1, -1, 100, 0, 0.42f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "value " << c.value << " flow " << c.flow);
    win::DesktopRecorders recorders;
    CKeyFunctionRunner runner(root_, u"PX4", kKeyOrder, 1, profile_, recorders.Services());
    // Both endpoints start at 0.42 and muted, so a change to either shows in the check.
    for (win::EDataFlow flow : {eRender, eCapture}) {
      recorders.endpointVolume.SetLevel(flow, 0.42f);
      recorders.endpointVolume.SetMuted(flow, true);
    }
    EXPECT_EQ(runner.SystemVolumeControl(c.value, c.flow), c.result);
    EXPECT_EQ(runner.StoredLevel(), c.storedLevel);
    EXPECT_EQ(runner.StoredMute(), c.storedMute);
    // Endpoint state is checked only for the two real flows; the -1 result rows name no endpoint.
    if (c.flow == 0 || c.flow == 1) {
      const auto flow = static_cast<win::EDataFlow>(c.flow);
      EXPECT_FLOAT_EQ(recorders.endpointVolume.Level(flow), c.level);
      EXPECT_EQ(recorders.endpointVolume.Muted(flow), c.muted);
    }
  }
}

TEST_F(KeyFunctionRunnerTest, SystemVolumeControlReportsAudioFailures) {
  struct Case {
    const char* name;
    bool present;
    bool failing;
    float value;
  };
  // Each row must return -1 whether the endpoint is missing or its call fails.
  const Case cases[] = {
      {"no endpoint, level", false, false, 50.0f}, {"no endpoint, mute", false, false, -1.0f},
      {"no endpoint, nothing", false, false, -5.0f}, {"failing set", true, true, 50.0f},
      {"failing read", true, true, 101.0f},         {"failing toggle", true, true, -3.0f},
      {"failing mute read", true, true, -4.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    win::DesktopRecorders recorders;
    CKeyFunctionRunner runner(root_, u"PX4", kKeyOrder, 1, profile_, recorders.Services());
    recorders.endpointVolume.SetPresent(eCapture, c.present);
    recorders.endpointVolume.SetFailing(eCapture, c.failing);
    EXPECT_EQ(runner.SystemVolumeControl(c.value, 1), -1);
    // A failed level change leaves the stored level at its start value.
    EXPECT_EQ(runner.StoredLevel(), 100);  // a failed step stores nothing
  }
}

TEST_F(KeyFunctionRunnerTest, TextIsCopiedWholeAndPasted) {
  // Line breaks and the blank line must survive the file and reach the clipboard unchanged.
  WriteText("Greeting", 2, "Dear all,\r\nsee you at 8.\r\n\r\n-- Kim");
  runner_.ExecuteKeyFunction(kKeyOrder[1]);
  EXPECT_EQ(recorders_.clipboard.Content(), u"Dear all,\r\nsee you at 8.\r\n\r\n-- Kim");
  ASSERT_EQ(recorders_.clipboard.Calls().size(), 1u);
  EXPECT_EQ(recorders_.clipboard.Calls()[0].owner, kOwner);
  EXPECT_EQ(recorders_.keyInput.Events(), kPaste);
  EXPECT_EQ(recorders_.keyInput.CallCount(), 1u);  // one burst, no pauses
}

TEST_F(KeyFunctionRunnerTest, NoPasteWhenTheClipboardWasNotSet) {
  WriteText("Greeting", 2, "new text");
  // Either clipboard failure (open refused, or text not placed) must stop the paste, so the older
  // clipboard content is never typed.
  for (bool failOpen : {true, false}) {
    SCOPED_TRACE(failOpen ? "clipboard held by another program" : "text not placed");
    win::DesktopRecorders recorders;
    CKeyFunctionRunner runner(root_, u"PX4", kKeyOrder, 1, profile_, recorders.Services());
    recorders.clipboard.SetContent(u"someone's password");
    recorders.clipboard.FailOpen(failOpen);
    recorders.clipboard.FailSet(!failOpen);
    runner.ExecuteKeyFunction(kKeyOrder[1]);
    // The one failed clipboard attempt is still recorded.
    EXPECT_EQ(recorders.clipboard.Calls().size(), 1u);
    EXPECT_EQ(recorders.keyInput.CallCount(), 0u);
  }
}

TEST_F(KeyFunctionRunnerTest, Launches) {
  struct Case {
    const char* name;
    KEY_FUNCTION_DATA record;
    std::vector<ShellCall> calls;
  };
  // Only http and https addresses are opened; file, schemeless and other schemes, and an empty
  // path of the chosen kind, start nothing.
  const Case cases[] = {
      {"program", Launch(1, 0, u"https://example.org/", u"C:\\Games\\game.exe"),
       {{ShellKind::kPath, u"C:\\Games\\game.exe", true}}},
      {"web page", Launch(1, 1, u"https://example.org/news", u"C:\\Games\\game.exe"),
       {{ShellKind::kUrl, u"https://example.org/news", true}}},
      {"plain http", Launch(1, 7, u"http://example.org/", u""), {{ShellKind::kUrl, u"http://example.org/", true}}},
      {"file address", Launch(1, 1, u"file:///etc/passwd", u""), {}},
      {"address without a scheme", Launch(1, 1, u"www.example.org", u""), {}},
      {"other scheme", Launch(1, 1, u"ms-settings:display", u""), {}},
      {"empty web path", Launch(1, 1, u"", u"C:\\Games\\game.exe"), {}},
      {"empty program path", Launch(1, 0, u"https://example.org/", u""), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    win::DesktopRecorders recorders;
    CKeyFunctionRunner runner(root_, u"PX4", kKeyOrder, 1, profile_, recorders.Services());
    Write(u"Launch", c.record);
    runner.ExecuteKeyFunction(kKeyOrder[0]);
    EXPECT_EQ(recorders.shell.Calls(), c.calls);
  }
}

TEST_F(KeyFunctionRunnerTest, LaunchWithoutAKeyNeverStarts) {
  // A record without a key must not start, whether reached by a key press or run directly with
  // RunKeyFunction.
  const KEY_FUNCTION_DATA record = Launch(kNoKey, 0, u"", u"C:\\Games\\game.exe");
  Write(u"Launch", record);
  for (uint8_t key : kProbeKeys) runner_.ExecuteKeyFunction(key);
  runner_.RunKeyFunction(record, FileInFolder(FolderU16(), u"Launch"));
  EXPECT_TRUE(recorders_.shell.Calls().empty());
}

TEST_F(KeyFunctionRunnerTest, EachKeyIdIsBoundThroughTheKeyOrder) {
  // KeyID j is bound to kKeyOrder[j - 1]: e.g. KeyID 4 to device key 5. Probing all twelve keys
  // makes exactly one launch, and pressing the mapped key again makes a second.
  for (int32_t keyId = 1; keyId <= 8; ++keyId) {
    SCOPED_TRACE(keyId);
    win::DesktopRecorders recorders;
    CKeyFunctionRunner runner(root_, u"PX4", kKeyOrder, 1, profile_, recorders.Services());
    Write(u"Launch", Launch(keyId, 0, u"", u"C:\\run.exe"));
    for (uint8_t key : kProbeKeys) runner.ExecuteKeyFunction(key);
    EXPECT_EQ(recorders.shell.Calls().size(), 1u);
    runner.ExecuteKeyFunction(kKeyOrder[keyId - 1]);
    EXPECT_EQ(recorders.shell.Calls().size(), 2u);
  }
  // KeyIDs outside 1 to 8 bind to no key of the probe set, including 200 and 255.
  for (int32_t keyId : {0, -1, 9, 199, kNoKey, std::numeric_limits<int32_t>::min()}) {
    SCOPED_TRACE(keyId);
    win::DesktopRecorders recorders;
    CKeyFunctionRunner runner(root_, u"PX4", kKeyOrder, 1, profile_, recorders.Services());
    Write(u"Launch", Launch(keyId, 0, u"", u"C:\\run.exe"));
    for (uint8_t key : kProbeKeys) runner.ExecuteKeyFunction(key);
    EXPECT_TRUE(recorders.shell.Calls().empty());
  }
}

// With firstKeyId 0 the table is indexed by the KeyID itself: KeyID 0 binds code codes[0] = 0,
// KeyID 4 binds codes[4] = 5, KeyID 10 binds codes[10] = 9; 11 lies past the table and binds
// nothing.
TEST_F(KeyFunctionRunnerTest, ATableIndexedByTheKeyIdItselfBindsKeyIdZeroToo) {
  // The second mouse's button codes, indexed by KeyID from 0.
  const AgentModel& model = Pw6AgentModel();
  ASSERT_EQ(model.firstKeyId, 0);
  const std::vector<uint8_t> codes = {0, 0, 2, 1, 5, 4, 3, 6, 7, 8, 9};
  EXPECT_EQ(model.keyOrder, codes);
  for (int32_t keyId : {0, 1, 2, 4, 10, 11, -1, kNoKey}) {
    SCOPED_TRACE(keyId);
    win::DesktopRecorders recorders;
    CKeyFunctionRunner runner(root_, u"PX4", model.keyOrder, model.firstKeyId, profile_, recorders.Services());
    Write(u"Launch", Launch(keyId, 0, u"", u"C:\\run.exe"));
    std::vector<uint8_t> acted;
    // Codes 0 to 11 are pressed one by one and each code that made a shell call is collected.
    for (uint8_t code = 0; code < 12; ++code) {
      const size_t before = recorders.shell.Calls().size();
      runner.ExecuteKeyFunction(code);
      if (recorders.shell.Calls().size() != before) acted.push_back(code);
    }
    const bool bound = keyId >= 0 && keyId <= 10;
    EXPECT_EQ(acted, bound ? std::vector<uint8_t>{codes[static_cast<size_t>(keyId)]} : std::vector<uint8_t>{});
  }
}

// All three records of KeyID 3 (device key kKeyOrder[2] = 1) act in the order of their file names,
// 1, 2, 3; the KeyID 4 record does not act.
TEST_F(KeyFunctionRunnerTest, EveryRecordBoundToTheKeyActsInListingOrder) {
  Write(u"3 second launch", Launch(3, 0, u"", u"C:\\second.exe"));
  WriteText("2 text", 3, "typed");
  Write(u"1 first launch", Launch(3, 1, u"https://first.example/", u""));
  Write(u"4 other key", Launch(4, 0, u"", u"C:\\other.exe"));
  runner_.ExecuteKeyFunction(kKeyOrder[2]);
  EXPECT_EQ(recorders_.shell.Calls(), (std::vector<ShellCall>{{ShellKind::kUrl, u"https://first.example/", true},
                                                              {ShellKind::kPath, u"C:\\second.exe", true}}));
  EXPECT_EQ(recorders_.clipboard.Content(), u"typed");
  EXPECT_EQ(recorders_.keyInput.Events(), kPaste);
}

TEST_F(KeyFunctionRunnerTest, KindsTheDeviceCarriesOutAreIgnored) {
  // Every field is filled so that a wrongly run kind would show in some recorder.
  for (uint8_t kind : std::initializer_list<uint8_t>{kKeyFunctionMacro, kKeyFunctionKey, kKeyFunctionKeyCode,
                                                   kKeyFunctionShortcut, kKeyFunctionOff, 8, 255}) {
    KEY_FUNCTION_DATA record = Launch(1, 1, u"https://example.org/", u"C:\\Games\\game.exe");
    record.Menu = kind;
    record.SubMenu = 3;
    record.TextStr = u"text";
    Write(u"Record", record);
    runner_.ExecuteKeyFunction(kKeyOrder[0]);
  }
  EXPECT_TRUE(NothingHappened());
}

// The runner follows the name published through profile_, not Profile.ini: P1 first, then P2.
TEST_F(KeyFunctionRunnerTest, RecordsComeFromTheCurrentProfileAsPublished) {
  Write(u"Launch", Launch(1, 0, u"", u"C:\\p1.exe"));
  const std::u16string otherFolder = u"Quellmark\\Setting\\Profile\\P2\\PX4\\Customize\\";
  CreateFolderIfMissing(root_, otherFolder);
  WriteKeyFunctionIni(root_, Launch(1, 0, u"", u"C:\\p2.exe"), FileInFolder(otherFolder, u"Launch"));
  // "Profile.ini" names P2, but the runner takes the name its owner last published.
  WriteSetting("Quellmark\\Setting\\Profile.ini", "[Profile]\r\nCurrentProfileName=P2\r\n");
  runner_.ExecuteKeyFunction(kKeyOrder[0]);
  profile_.Set(u"P2");
  runner_.ExecuteKeyFunction(kKeyOrder[0]);
  // Empty, parent-folder and missing profile names must lead to no launch.
  for (std::u16string_view unusable : {u"", u"..", u"..\\..", u"P1\\..\\..\\x", u"Missing"}) {
    profile_.Set(unusable);
    runner_.ExecuteKeyFunction(kKeyOrder[0]);
  }
  EXPECT_EQ(recorders_.shell.Calls(), (std::vector<ShellCall>{{ShellKind::kPath, u"C:\\p1.exe", true},
                                                              {ShellKind::kPath, u"C:\\p2.exe", true}}));
}

// One thread presses the up and down keys while this one switches the published profile; the
// stored level must stay within 0 to 100 throughout.
TEST_F(KeyFunctionRunnerTest, HidThreadAndWindowThreadShareTheStateSafely) {
  Write(u"Up", Record(kKeyFunctionMedia, 3, 1));
  Write(u"Down", Record(kKeyFunctionMedia, 4, 2));
  std::thread hid([&] {
    for (int i = 0; i < 100; ++i) runner_.ExecuteKeyFunction(kKeyOrder[i % 3 == 0 ? 0 : 1]);
  });
  for (int i = 0; i < 100; ++i) {
    profile_.Set(i % 2 ? u"P1" : u"P2");
    EXPECT_GE(runner_.StoredLevel(), 0);
    EXPECT_LE(runner_.StoredLevel(), 100);
  }
  hid.join();
  EXPECT_GE(runner_.StoredLevel(), 0);
  EXPECT_LE(runner_.StoredLevel(), 100);
}

// Empty text counts as copied; a refused open returns false and leaves the content as it was.
TEST(CopyTextToClipboard, ReportsWhetherTheTextIsThere) {
  win::ClipboardRecorder clipboard;
  EXPECT_TRUE(CopyTextToClipboard(clipboard, kOwner, u""));
  EXPECT_EQ(clipboard.Content(), u"");
  clipboard.FailOpen(true);
  EXPECT_FALSE(CopyTextToClipboard(clipboard, kOwner, u"x"));
  EXPECT_EQ(clipboard.Content(), u"");
}

}  // namespace
}  // namespace qm
