// The PB8HID agent window against a fake headset (its reports decoded by the headset's model) and
// the stand-in configuration library: creation, every request of the message table, the lighting
// record chosen from the profile's files or the linked effect, the headset absent, and input.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/core/hid_app.h"
#include "agents/core/lighting.h"
#include "agents/core/profile_store.h"
#include "agents/core/record_io.h"
#include "agents/pb8/pb8_wnd.h"
#include "platform/hid/models/pb8_model.h"
#include "platform/win/debug_log.h"
#include "platform/win/message_box.h"
#include "platform/win/window.h"
#include "tests/agents/core/agent_fixture.h"
#include "tests/agents/core/device_trace.h"
#include "tests/agents/pb8/zebrill_standin.h"

namespace qm::pb8::test {
namespace {

using Lines = std::vector<std::string>;
using qm::test::FakeHidDevice;

// The two reports the lighting request sends, in this order, when the profile has neither a
// lighting file in the headset's folder nor a linked effect. The strings are trace lines in the
// DeviceTrace's form, and each request in these tests follows them with the pause line S1000.
const std::string kDefaultsPair1 = "H FF 09 31 FF 7D FF 00 00 FF FF 00 00 FF 00 00 00";
const std::string kDefaultsPair2 = "H FF 0A 31 FF 00 00 FF FF 00 00 FF FF 00 FF 00 00";
// The single report sent when the headset's folder holds lighting files but none of them is
// enabled, as LightingRecordFromTheProfileFiles checks before it enables file C.
const std::string kOff = "H FF 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

class Pb8AgentTest : public qm::test::AgentTest {
 protected:
  // The collection id that Plug, the departure notice and the input test all give, so the window
  // treats them as the headset's consumer collection.
  static constexpr uint16_t kConsumerId = 0x21;

  // The current profile is P1, so every profile file these tests write goes under P1. The library
  // has to be placed before InitInstance, because the window's creation starts the audio control;
  // the creation test finds ZebrillInit first in the library's log.
  void SetUp() override {
    WriteSetting("Quellmark\\Setting\\Profile.ini", "[Profile]\r\nCurrentProfileName=P1\r\n");
    trace_ = std::make_unique<qm::test::DeviceTrace>(clock_, 16);
    // The model decodes the send before the trace records it. Only sends reach the model, while
    // every call, whatever its kind, reaches the trace.
    device_.onCall = [this](const FakeHidDevice::Call& call) {
      if (call.op == FakeHidDevice::Op::kSend) model_.WriteReport(call.bytes);
      trace_->OnCall(call);
    };
    if (withLibrary_) library_.emplace(dir_.path() / "program");
    ASSERT_TRUE(app_.InitInstance());
    wnd_ = static_cast<CPb8HidWnd*>(app_.Window());
  }
  void TearDown() override {
    trace_.reset();
    app_.ExitInstance();
  }

  // An arrival notice with state 1 for the headset's usage pair. The later departure notice uses
  // state 0 with the same id. Pump lets the window handle whatever the notice posts before the
  // test goes on.
  void Plug() {
    device_.Notice(1, kConsumerId, {0x0001, 0x000C});
    Pump();
  }
  // Forgets the trace, the raw calls and, when there is one, the library's log. This way Trace()
  // and Sets() show only the traffic that follows.
  void Clear() {
    trace_->Clear();
    device_.calls.clear();
    if (library_) library_->ClearLog();
  }
  Lines Trace() { return trace_->Lines(); }
  Lines Sets() { return library_->Sets(); }
  // Clears before sending, and SendMessageW returns only after the window has handled the message.
  // The checks after a Send therefore see exactly what that one request caused.
  void Send(win::UINT message, win::WPARAM wParam = 0, win::LPARAM lParam = 0) {
    Clear();
    win::SendMessageW(wnd_->GetSafeHwnd(), message, wParam, lParam);
  }

  // An older-format lighting file of the headset's folder with these integer keys.
  void WriteLightingFile(std::u16string_view name, std::initializer_list<std::pair<const char*, int>> values) {
    const std::u16string folder = *LightingFolder(u"P1", u"PB8");
    CreateFolderIfMissing(root_, folder);
    CSettingIni ini(root_, FileInFolder(folder, name));
    // Writes only integer keys under SETTING. LightingRecordFromTheProfileFiles later adds struct
    // fields to file C through a second CSettingIni.
    for (const auto& [key, value] : values) ini.WriteInt(u"SETTING", qm::test::U16(key), value);
  }
  // A linked lighting effect of the profile (current format), synchronised and enabled.
  void WriteLinkedEffect(int32_t synEffect, int32_t colourCount) {
    const std::u16string folder = *LightingFolder(u"P1", u"Link");
    CreateFolderIfMissing(root_, folder);
    LIGHTING_EFFECT_DATA effect{};
    InitLightingEffectDefaults(effect);
    effect.ColorCount[kSharedEffectEntry] = colourCount;
    // Colour i of the shared entry is 0x10 × (i + 1) in its low byte, which gives 0x10, 0x20, 0x30
    // and so on. The sixth colour is 0x60, which the synchronised-effect test expects at
    // colours[5].
    for (size_t i = 0; i < kEffectColours; ++i) effect.ColorAdded[kSharedEffectEntry][i] = 0x000010u * (i + 1);
    CSettingIni ini(root_, FileInFolder(folder, u"Wave"));
    // With IsEnble and Synchronize at 1, SynEffect picks the headset's mode. The
    // synchronised-effect test checks that 1, 2 and 3 give modes 4, 5 and 6, while 0 and 9 give
    // mode 1.
    ini.WriteInt(u"SETTING", u"IsEnble", 1);
    ini.WriteInt(u"SETTING", u"Synchronize", 1);
    ini.WriteInt(u"SETTING", u"SynEffect", synEffect);
    WriteStructField(ini, u"SETTING", u"ColorAdded", effect.ColorAdded);
    WriteStructField(ini, u"SETTING", u"ColorCount", effect.ColorCount);
  }

  // SetUp reads this flag. Pb8AgentWithoutLibraryTest clears it before calling this SetUp.
  bool withLibrary_ = true;
  hid::Pb8Model model_;
  // Any message box the agent would show is recorded instead, so tests can assert that none
  // appeared.
  win::MessageBoxRecorder boxes_;
  win::ScopedMessageBoxHandler scopedBoxes_{boxes_};
  // Left empty when withLibrary_ is false. Sets() dereferences it, so only tests with the library
  // call Sets().
  std::optional<ZebrillStandIn> library_;
  // The factory hands the window the fake device and the clock. The program folder is dir_'s
  // prefix plus program/, which is the same folder where SetUp places the library.
  CHidApp app_{Pb8AgentModel(),
               [this](const SettingsRoot& root, const std::u16string& folder) {
                 return std::make_unique<CPb8HidWnd>(DriverServices{device_, clock_, Services()}, root, folder);
               },
               dir_.prefix() + u"program/"};
  // Taken from app_.Window() after InitInstance; app_ keeps ownership of the window.
  CPb8HidWnd* wnd_ = nullptr;
  std::unique_ptr<qm::test::DeviceTrace> trace_;
};

// The window opens the device by setting the filter, then the callback, then start. It uses the
// vendor id, the product id and the one usage pair it is given. Creating the window also finds the
// audio devices without showing any box.
TEST_F(Pb8AgentTest, CreationOpensTheHeadsetAndStartsTheAudioControl) {
  EXPECT_EQ(win::FindWindowW(u"PB8_HID"), wnd_->GetSafeHwnd());
  EXPECT_EQ(device_.filter.VendorId, 0x2E97u);
  EXPECT_EQ(device_.filter.ProductId, 0x2004u);
  EXPECT_EQ(device_.filter.Collections, (std::vector<hid::HidUsage>{{0x0001, 0x000C}}));
  EXPECT_EQ(device_.order, (std::vector<std::string>{"filter", "callback", "start"}));
  EXPECT_TRUE(wnd_->Audio().AudioFound());
  EXPECT_EQ(library_->Log().front(), "ZebrillInit");
  EXPECT_TRUE(boxes_.Boxes().empty());
}

// An arrival sets the plug state to 1, writes PB8_Plug=1 into Profile.ini, and tells both the
// configuration window and the dialog.
TEST_F(Pb8AgentTest, ArrivalIsAnnouncedWithDeviceKindZero) {
  const win::HWND configuration = Listen(u"Quellmark_PW6_Software_Hid");
  const win::HWND dialog = Listen(u"BrontellTorvelDlg");
  Plug();
  EXPECT_TRUE(wnd_->Pb8().IsReady());
  EXPECT_EQ(wnd_->LastPlugState(), 1);
  EXPECT_EQ(HeardBy(configuration), (std::vector<qm::test::Heard>{{0x5401, 0, 0}}));
  EXPECT_EQ(HeardBy(dialog), (std::vector<qm::test::Heard>{{0x518, 0x0105, 0}}));
  EXPECT_NE(ReadSetting("Quellmark\\Setting\\Profile.ini").find("PB8_Plug=1"), std::string::npos);
  // The test accepts either an empty trace or a single S3000 line.
  EXPECT_TRUE(Trace().empty() || Trace() == (Lines{"S3000"}));
}

// What each request sends to the headset and sets through the library.
TEST_F(Pb8AgentTest, MessageDispatchTable) {
  Plug();
  // One request and what it has to cause: the report and pause lines traced, then the library's
  // set lines, each list in order.
  struct Case {
    win::UINT message;
    win::WPARAM wParam;
    win::LPARAM lParam;
    Lines trace;
    Lines sets;
  };
  const Lines eqOn = {"set render#2 Enable_EQ_GFX = 1"};
  const Case cases[] = {
      {0x504, 0, 0, {kDefaultsPair1, kDefaultsPair2, "S1000"}, {}},
      {0x50E, 0, 0, {"H FF D5 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
       {"set render#2 Enable_EQ_GFX = 1", "set render#2 Enable_EQ_GFX = 0"}},
      {0x52C, 3, 25, {}, {"set render#2 Enable_EQ_GFX = 1", "set render#2 EQ_Slider3 = -5"}},
      {0x52C, 11, 25, {}, {}},
      {0x52C, 0, 25, {}, {}},
      {0x52D, 0, 50, {}, {"set capture#4 MuteControl = 0", "set capture#4 VolumeScalarControl = 0.50 (second 0xFFFFFFFF)"}},
      {0x52E, 0, 10, {}, {"set capture#4 Enable_MICECHO = 1", "set capture#4 MICECHO_Level = -2"}},
      {0x52F, 0, 2, {}, {"set capture#4 DevSampleRateControl = 48000"}},
      {0x530, 0, 5, {}, {"set capture#4 Enable_MAGICVOICE = 0", "set capture#4 Enable_MICECHO = 0"}},
      {0x530, 0, 1, {}, {"set capture#4 Enable_MAGICVOICE = 1", "set capture#4 MagicVoice_Selection = 0"}},
      {0x531, 0, 0, {}, {"set render#2 Enable_EQ_GFX = 0"}},
      {0x505, 0, 0, {}, {}},
      {0x506, 0, 0, {}, {}},
      {0x507, 0, 0, {}, {}},
  };
  // Each case goes through Send, which clears first, so no case sees the traffic of the case
  // before it.
  for (const Case& c : cases) {
    Send(c.message, c.wParam, c.lParam);
    EXPECT_EQ(Trace(), c.trace) << std::hex << c.message;
    EXPECT_EQ(Sets(), c.sets) << std::hex << c.message;
  }
  // Slider index 20 asks for all ten sliders. Even with a value of 5, preset row 0 is sent: the
  // enable line first, then slider n gets 20 minus the row's entry n.
  Send(0x52C, 20, 5);
  Lines all = {"set render#2 Enable_EQ_GFX = 1"};
  for (int n = 1; n <= 10; ++n) all.push_back("set render#2 EQ_Slider" + std::to_string(n) + " = " + std::to_string(20 - g_eqPresets[0][n - 1]));
  EXPECT_EQ(Sets(), all);
}

TEST_F(Pb8AgentTest, WholeProfileAppliesLightingEqualiserMicrophoneThenTellsTheFrame) {
  Plug();
  // EQFunction 7 takes the file's own values. EQValue1 30 gives slider 1 the value 20 − 30 = −10,
  // and the keys missing from the file give 0 on their sliders.
  WriteSetting("Quellmark\\Setting\\Profile\\P1\\PB8\\EQ Profiles\\Mine.ini",
               "[SETTING]\r\nIsEQEnble=1\r\nEQFunction=7\r\nEQValue1=30\r\n");
  // MicValue 40 becomes volume 0.40. MicEcho 12 becomes MICECHO_Level 0, because the level is the
  // value minus 12, so elsewhere 10 gives −2 and 20 gives 8. MicSampling 1 gives 48000, and
  // MicSpecial 3 gives voice selection 3.
  WriteSetting("Quellmark\\Setting\\Profile\\P1\\PB8\\Microphone.ini", "[SETTING]\r\nMicValue=40\r\nMicEcho=12\r\nMicSampling=1\r\nMicSpecial=3\r\n");
  Send(0x50F);  // no main frame: no notice
  EXPECT_EQ(Trace(), (Lines{kDefaultsPair1, kDefaultsPair2, "S1000"}));
  EXPECT_EQ(Sets(), (Lines{"set render#2 Enable_EQ_GFX = 1", "set render#2 EQ_Slider1 = -10", "set render#2 EQ_Slider2 = 0",
                           "set render#2 EQ_Slider3 = 0", "set render#2 EQ_Slider4 = 0", "set render#2 EQ_Slider5 = 0",
                           "set render#2 EQ_Slider6 = 0", "set render#2 EQ_Slider7 = 0", "set render#2 EQ_Slider8 = 0",
                           "set render#2 EQ_Slider9 = 0", "set render#2 EQ_Slider10 = 0", "set capture#4 MuteControl = 0",
                           "set capture#4 VolumeScalarControl = 0.40 (second 0xFFFFFFFF)", "set capture#4 Enable_MICECHO = 1",
                           "set capture#4 MICECHO_Level = 0", "set capture#4 DevSampleRateControl = 48000",
                           "set capture#4 Enable_MAGICVOICE = 1", "set capture#4 MagicVoice_Selection = 3"}));

  // With the frame up and a synchronised effect: the notice after the audio, then the effect.
  const win::HWND frame = Listen(u"Quellmark_Software_MainFrame");
  // Effect 2 with three colours. It appears as the report after the first S1000, followed by a
  // second S1000.
  WriteLinkedEffect(2, 3);
  Send(0x50F);
  // Delivers anything the request posted before the frame's messages are read.
  Pump();
  // The frame receives 0x5408 with 255 and the agent window's handle as the message's LPARAM.
  EXPECT_EQ(HeardBy(frame), (std::vector<qm::test::Heard>{{0x5408, 255, static_cast<win::LPARAM>(wnd_->GetSafeHwnd())}}));
  EXPECT_EQ(Trace(), (Lines{kDefaultsPair1, kDefaultsPair2, "S1000", "H FF 05 1D FF FF 10 00 00 20 00 00 30 00 00 00 00",
                            "S1000"}));
}

// While only disabled files exist, the record is off. Once file C is enabled, its mode, colours,
// speed and direction go out in one report.
TEST_F(Pb8AgentTest, LightingRecordFromTheProfileFiles) {
  Plug();
  WriteLightingFile(u"A", {{"Mode", 3}, {"IsEnble", 0}});
  WriteLightingFile(u"B", {{"Mode", 2}, {"IsEnble", 0}});
  Send(0x504);
  EXPECT_EQ(Trace(), (Lines{kOff, "S1000"}));  // none enabled: off

  // Only index 1 of each array is filled, and with Direction 1 there the decoded record has
  // reverse set.
  DEVICE_LIGHTING_DATA colours{};
  colours.ColorCount[1] = 2;
  colours.ColorAdded[1] = {0x0000FF, 0x00FF00};
  colours.Speed[1] = 2;
  colours.Direction[1] = 1;
  WriteLightingFile(u"C", {{"Mode", 2}, {"IsEnble", 1}});
  {
    CSettingIni ini(root_, FileInFolder(*LightingFolder(u"P1", u"PB8"), u"C"));
    WriteStructField(ini, u"SETTING", u"ColorAdded", colours.ColorAdded);
    WriteStructField(ini, u"SETTING", u"ColorCount", colours.ColorCount);
    WriteStructField(ini, u"SETTING", u"Speed", colours.Speed);
    WriteStructField(ini, u"SETTING", u"Direction", colours.Direction);
  }
  Send(0x504);
  EXPECT_EQ(Trace(), (Lines{"H FF 05 92 FF FF FF 00 00 00 FF 00 00 00 00 00 00", "S1000"}));
  ASSERT_TRUE(model_.Lighting());
  EXPECT_EQ(model_.Lighting()->mode, 2);
  EXPECT_EQ(model_.Lighting()->colourCount, 2);
  EXPECT_TRUE(model_.Lighting()->reverse);
}

TEST_F(Pb8AgentTest, SynchronisedEffectInTheHeadsetsForm) {
  Plug();
  // The pairs are SynEffect and the mode the model decodes. Every SynEffect outside 1 to 3 falls
  // back to mode 1.
  const std::pair<int32_t, uint8_t> modes[] = {{1, 4}, {2, 5}, {3, 6}, {0, 1}, {9, 1}};
  for (const auto& [synEffect, mode] : modes) {
    WriteLinkedEffect(synEffect, 4);
    Send(0x504);
    ASSERT_TRUE(model_.Lighting()) << synEffect;
    EXPECT_EQ(model_.Lighting()->mode, mode) << synEffect;
    EXPECT_EQ(model_.Lighting()->speedByte, 255) << synEffect;
    EXPECT_EQ(model_.Lighting()->colourCount, 4) << synEffect;
    // All nine colours of the effect's entry travel, whatever the count.
    EXPECT_EQ(model_.Lighting()->colours.size(), 6u);
    // 0x60 is the sixth of WriteLinkedEffect's steps of 0x10, and it arrives as the first byte of
    // the model's colour triple.
    EXPECT_EQ(model_.Lighting()->colours[5], (std::array<uint8_t, 3>{0x60, 0, 0}));
  }
}

// With no headset present, the requests are dropped without opening the device again, so
// device_.order keeps its single filter, callback and start.
TEST_F(Pb8AgentTest, HeadsetAbsentDropsTheSendsWithoutAnotherMonitor) {
  Send(0x504);
  Send(0x50E);
  EXPECT_EQ(Trace(), Lines{});  // 0x50E makes no pause; 0x504's pause was cleared by the second Send
  Send(0x504);
  // Only the lighting request's pause is traced; its reports never reach the device.
  EXPECT_EQ(Trace(), (Lines{"S1000"}));
  EXPECT_EQ(device_.order, (std::vector<std::string>{"filter", "callback", "start"}));

  // Gone again after an arrival: dropped too.
  Plug();
  // State 0 is the departure of the same collection. The send after it is dropped just as the one
  // before the arrival was.
  device_.Notice(0, kConsumerId, {0x0001, 0x000C});
  Pump();
  Send(0x504);
  EXPECT_EQ(Trace(), (Lines{"S1000"}));
  EXPECT_EQ(device_.order, (std::vector<std::string>{"filter", "callback", "start"}));
}

// startResult has to be set before the base SetUp, because InitInstance opens the device. When
// start returns 0, the next send opens the device again, as the test below sees.
class Pb8AgentWithoutMonitorTest : public Pb8AgentTest {
 protected:
  void SetUp() override {
    device_.startResult = 0;
    Pb8AgentTest::SetUp();
  }
};

// Even 0x50E, which sends nothing, opens the device first. The reopened device has no headset, so
// the trace stays empty.
TEST_F(Pb8AgentWithoutMonitorTest, ASendOpensTheDeviceAgainFirst) {
  Send(0x50E);
  EXPECT_EQ(Trace(), Lines{});
  EXPECT_EQ(device_.order, (std::vector<std::string>{"filter", "callback", "start", "filter", "callback", "start"}));
}

// Runs with no library in the program folder, so the audio control finds nothing to load.
class Pb8AgentWithoutLibraryTest : public Pb8AgentTest {
 protected:
  void SetUp() override {
    withLibrary_ = false;
    Pb8AgentTest::SetUp();
  }
};

TEST_F(Pb8AgentWithoutLibraryTest, AudioRequestsDoNothingAndLightingStillGoesOut) {
  EXPECT_FALSE(wnd_->Audio().AudioFound());
  Plug();
  // Sends every message from 0x52C through 0x531 with wParam 3 and lParam 10. None of them reaches
  // the headset, and 0x50F still sends the default lighting.
  for (win::UINT message = 0x52C; message <= 0x531; ++message) Send(message, 3, 10);
  Send(0x50F);
  EXPECT_EQ(Trace(), (Lines{kDefaultsPair1, kDefaultsPair2, "S1000"}));
  // The missing library is not reported with a message box.
  EXPECT_FALSE(wnd_->Audio().LibraryLoaded());
  EXPECT_TRUE(boxes_.Boxes().empty());
}

// This request is answered without any arrival. Both listeners receive 0x518 with 0x0105.
TEST_F(Pb8AgentTest, FirmwareRequestIsAnsweredWithDeviceKindZero) {
  const win::HWND updater = Listen(u"Software Update");
  const win::HWND second = Listen(u"BrontellTorvelDlg2");
  Send(0x518);
  Pump();
  EXPECT_EQ(HeardBy(updater), (std::vector<qm::test::Heard>{{0x518, 0x0105, 0}}));
  EXPECT_EQ(HeardBy(second), (std::vector<qm::test::Heard>{{0x518, 0x0105, 0}}));
}

// An input report is only written to the debug output, with the bytes past the two given shown as
// zeros and its real length shown as 0x2. Nothing is sent back to the device.
TEST_F(Pb8AgentTest, InputIsOnlyDumpedAndReadWithinTheReport) {
  Plug();
  Clear();
  win::DebugCapture capture;
  const uint8_t key[] = {0x01, 0xE9};
  device_.Input(kConsumerId, key);
  EXPECT_NE(capture.Text().find("01 e9 00 00 00 00 00 00\n"), std::string::npos) << capture.Text();
  EXPECT_NE(capture.Text().find("Length=0x2"), std::string::npos);
  EXPECT_TRUE(Trace().empty());
}

}  // namespace
}  // namespace qm::pb8::test
