// The headset's audio control against the stand-in configuration library: loading and the device
// search, every property the requests set, the equaliser from the profile's files, the tables, and
// a library that is missing, counts no render device or answers a short feature list.
#include "agents/pb8/audio_control.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <tuple>

#include "platform/win/message_box.h"
#include "platform/win/os_version.h"
#include "tests/agents/core/settings_fixture.h"
#include "tests/agents/pb8/zebrill_standin.h"

namespace qm::pb8::test {
namespace {

using Lines = std::vector<std::string>;

class Pb8AudioControlTest : public qm::test::SettingsTest {
 protected:
  // recorder_ is declared before boxes_, so it already exists when boxes_ binds to it. Every box
  // shown for the fixture's lifetime is recorded there.
  Pb8AudioControlTest() : boxes_(recorder_) { WriteSetting("Quellmark\\Setting\\Profile.ini", "[Profile]\r\nCurrentProfileName=P1\r\n"); }

  std::filesystem::path ProgramFolder() const { return dir_.path() / "program"; }
  // The stand-in in the program folder (before the control's first start).
  ZebrillStandIn& Library() {
    if (!library_) library_.emplace(ProgramFolder());
    return *library_;
  }
  CAudioControl& Audio() {
    if (!audio_) {
      // The folder ends with a slash because ZebrillPath appends SDK/x86/... to it directly, as
      // the path test shows with /p/. The profile callback always names P1.
      audio_.emplace(qm::test::U16(ProgramFolder().string() + "/"), root_, [] { return std::u16string(u"P1"); });
    }
    return *audio_;
  }
  // Started with the stand-in's defaults; the log cleared.
  CAudioControl& Started() {
    Library();
    EXPECT_TRUE(Audio().StartAudioControl());
    Library().ClearLog();
    return Audio();
  }
  void WriteEq(const std::string& name, const std::string& body) {
    WriteSetting("Quellmark\\Setting\\Profile\\P1\\PB8\\EQ Profiles\\" + name + ".ini", "[SETTING]\r\n" + body);
  }
  // Expected set lines for sliders 1 through n in order, with no enable line before them.
  static Lines Sliders(const std::vector<int>& values) {
    Lines lines;
    for (size_t n = 0; n < values.size(); ++n) {
      lines.push_back("set render#2 EQ_Slider" + std::to_string(n + 1) + " = " + std::to_string(values[n]));
    }
    return lines;
  }

  win::MessageBoxRecorder recorder_;
  win::ScopedMessageBoxHandler boxes_;
  // Both members are optional, so each test decides when they come into being and with which
  // library build.
  std::optional<ZebrillStandIn> library_;
  std::optional<CAudioControl> audio_;
};

TEST_F(Pb8AudioControlTest, StartFindsTheHeadsetAndAsksForItsFeatures) {
  ASSERT_TRUE(Library().Loaded());
  ASSERT_TRUE(Audio().StartAudioControl());
  EXPECT_EQ(Audio().RenderDevice().DeviceId, 2u);
  EXPECT_EQ(Audio().CaptureDevice().DeviceId, 4u);
  EXPECT_EQ(Library().Log(), (Lines{"ZebrillInit", "CreateDeviceList", "GetDeviceCount render -> 2", "RegisterCallbackFunction",
                                    "GetDeviceCount capture -> 2",
                                    "get capture#4 GetSupportFeature -> EQ,MICECHO,MAGICVOICE,SAMPLERATE,MUTE,VOLUME,ASIO,SURROUND",
                                    "get render#2 GetSupportFeature -> EQ,MICECHO,MAGICVOICE,SAMPLERATE,MUTE,VOLUME,ASIO,SURROUND"}));
  EXPECT_TRUE(recorder_.Boxes().empty());
}

TEST_F(Pb8AudioControlTest, RenderDeviceByTypePriorityAndFlag) {
  // Each list is a direction word followed by entries whose first field is the id. For render,
  // type 12 beats 7 and 7 beats 4, and type 1 is taken only with its flag. For capture, the first
  // type 2 is taken. Any other type leaves the id at 0.
  struct Case {
    const char* render;
    const char* capture;
    uint32_t renderId;  // 0: none found
    uint32_t captureId;
  };
  const Case cases[] = {
      {"render 1:4:0:1 2:7:0:1 3:12:0:1", "capture 5:2:0:0", 3, 5},  // 12 before 7 before 4; capture flag not read
      {"render 1:1:0:0 2:7:0:1", "capture 5:3:0:1 6:2:0:1 7:2:0:1", 2, 6},  // type 1 without the flag is passed over
      {"render 1:1:9:1 2:1:0:1", "capture", 1, 0},  // the first of the best type
      {"render 1:3:0:1", "capture 5:1:0:1", 0, 0},  // no type the agent knows
  };
  for (const Case& c : cases) {
    Library().Control("reset");
    Library().Control(c.render);
    Library().Control(c.capture);
    audio_.reset();
    // Starting succeeds whenever devices are listed, even when no device has a known type and both
    // ids stay 0.
    EXPECT_TRUE(Audio().StartAudioControl()) << c.render;
    EXPECT_EQ(Audio().RenderDevice().DeviceId, c.renderId) << c.render;
    EXPECT_EQ(Audio().CaptureDevice().DeviceId, c.captureId) << c.capture;
  }
}

// Value 25 on slider 3 gives 20 − 25 = −5, and value 0 gives 20. INT32_MAX gives 20 − 2147483647 =
// −2147483627.
TEST_F(Pb8AudioControlTest, OneSliderGetsTwentyMinusTheValue) {
  CAudioControl& audio = Started();
  audio.ApplyEqualizer(25, 3);
  audio.ApplyEqualizer(0, 10);
  audio.ApplyEqualizer(std::numeric_limits<int32_t>::max(), 1);
  EXPECT_EQ(Library().Sets(), (Lines{"set render#2 EQ_Slider3 = -5", "set render#2 EQ_Slider10 = 20",
                                     "set render#2 EQ_Slider1 = -2147483627"}));
}

TEST_F(Pb8AudioControlTest, AllSlidersFromTheActiveProfile) {
  CAudioControl& audio = Started();
  WriteEq("Mine", "IsEQEnble=1\r\nEQFunction=7\r\nEQValue1=0\r\nEQValue2=40\r\nEQValue3=-2147483648\r\n");
  audio.ApplyEqualizer(-1, kAllSliders);
  // 0 gives 20 and 40 gives −20. INT32_MIN gives 2147483647 because the result stops at the int32
  // maximum. The missing EQValue4 to EQValue10 give 0.
  EXPECT_EQ(Library().Sets(), Sliders({20, -20, 2147483647, 0, 0, 0, 0, 0, 0, 0}));

  Library().ClearLog();
  // Function 2 sends preset row 2 and ignores EQValue1.
  WriteEq("Mine", "IsEQEnble=1\r\nEQFunction=2\r\nEQValue1=0\r\n");
  audio.ApplyEqualizer(-1, kAllSliders);
  EXPECT_EQ(Library().Sets(), Sliders({4, 6, 5, 4, 1, -2, 3, 6, 9, 11}));  // preset row 2

  // One slider from the profile takes the profile's own value whatever its function.
  Library().ClearLog();
  // With value −1, slider 1 alone reads EQValue1 = 0 from the file and sends 20 − 0 = 20, even
  // though the function is 2.
  audio.ApplyEqualizer(-1, 1);
  EXPECT_EQ(Library().Sets(), (Lines{"set render#2 EQ_Slider1 = 20"}));
}

TEST_F(Pb8AudioControlTest, AllSlidersWithAValueSendPresetRowZero) {
  CAudioControl& audio = Started();
  // Value 7 is ignored once all sliders are asked for. Row 0 goes out, just as it does for the
  // agent's 0x52C with 20 and 5.
  audio.ApplyEqualizer(7, kAllSliders);
  EXPECT_EQ(Library().Sets(), Sliders({0, 0, 4, 0, 4, 2, 4, 6, 8, 10}));
}

TEST_F(Pb8AudioControlTest, NoActiveProfileSwitchesTheEqualiserOff) {
  CAudioControl& audio = Started();
  WriteEq("Off", "IsEQEnble=0\r\n");
  // A file with IsEQEnble=0 is not an active profile. The enable state is read and then set to 0,
  // and no sliders are sent.
  audio.ApplyEqualizer(-1, kAllSliders);
  EXPECT_EQ(Library().Log(), (Lines{"get render#2 Enable_EQ_GFX -> 0", "set render#2 Enable_EQ_GFX = 0"}));
}

TEST_F(Pb8AudioControlTest, SlidersAndFunctionsOutsideTheTablesAreIgnored) {
  CAudioControl& audio = Started();
  // Slider indices other than 1 to 10 and 20, and functions 8, −1 and INT32_MAX, send nothing at
  // all, not even the enable line.
  for (int32_t slider : {0, 11, 19, 21, -1, std::numeric_limits<int32_t>::min()}) audio.ApplyEqualizer(5, slider);
  for (const char* function : {"8", "-1", "2147483647"}) {
    WriteEq("Mine", std::string("IsEQEnble=1\r\nEQFunction=") + function + "\r\n");
    audio.ApplyEqualizer(-1, kAllSliders);
  }
  EXPECT_TRUE(Library().Log().empty());
}

TEST_F(Pb8AudioControlTest, MicrophoneFileAppliedInOrder) {
  CAudioControl& audio = Started();
  audio.ApplyMicrophoneIni();  // the file is missing: created with 5, 0, 5, 5
  // The microphone is unmuted only after it has been read as muted. Then level 5 is sent as 0.05,
  // echo 5 is enabled at 5 − 12 = −7, sampling 0 is sent as 44100, and special 5 turns the voice
  // effect and the echo off.
  EXPECT_EQ(Library().Log(), (Lines{"get capture#4 MuteControl -> 1", "set capture#4 MuteControl = 0",
                                    "set capture#4 VolumeScalarControl = 0.05 (second 0xFFFFFFFF)",
                                    "set capture#4 Enable_MICECHO = 1", "set capture#4 MICECHO_Level = -7",
                                    "set capture#4 DevSampleRateControl = 44100", "set capture#4 Enable_MAGICVOICE = 0",
                                    "set capture#4 Enable_MICECHO = 0"}));
  EXPECT_EQ(ReadSetting("Quellmark\\Setting\\Profile\\P1\\PB8\\Microphone.ini"),
            "[SETTING]\r\nMicValue=5\r\nMicSampling=0\r\nMicEcho=5\r\nMicSpecial=5\r\n");

  // Unmuted now: the next level leaves the mute alone.
  Library().ClearLog();
  audio.SetMicVolume(80);
  EXPECT_EQ(Library().Sets(), (Lines{"set capture#4 VolumeScalarControl = 0.80 (second 0xFFFFFFFF)"}));
}

TEST_F(Pb8AudioControlTest, VoiceEffectAndSampleRateTables) {
  CAudioControl& audio = Started();
  // Index 0 turns the voice effect off, and 5 turns both the voice effect and the echo off.
  // Indices 1 to 4 select 0, 1, 3 and 2, while 6 and −3 fall back to selection 0.
  const std::pair<int32_t, Lines> voices[] = {
      {0, {"set capture#4 Enable_MAGICVOICE = 0"}},
      {1, {"set capture#4 Enable_MAGICVOICE = 1", "set capture#4 MagicVoice_Selection = 0"}},
      {2, {"set capture#4 Enable_MAGICVOICE = 1", "set capture#4 MagicVoice_Selection = 1"}},
      {3, {"set capture#4 Enable_MAGICVOICE = 1", "set capture#4 MagicVoice_Selection = 3"}},
      {4, {"set capture#4 Enable_MAGICVOICE = 1", "set capture#4 MagicVoice_Selection = 2"}},
      {5, {"set capture#4 Enable_MAGICVOICE = 0", "set capture#4 Enable_MICECHO = 0"}},
      {6, {"set capture#4 Enable_MAGICVOICE = 1", "set capture#4 MagicVoice_Selection = 0"}},
      {-3, {"set capture#4 Enable_MAGICVOICE = 1", "set capture#4 MagicVoice_Selection = 0"}},
  };
  for (const auto& [index, lines] : voices) {
    Library().ClearLog();
    audio.SetMagicVoice(index);
    EXPECT_EQ(Library().Sets(), lines) << "voice effect " << index;
  }
  // Index 0 is 44100, 1 and 2 are 48000, and any other index sends 0.
  const std::pair<int32_t, int32_t> rates[] = {{0, 44100}, {1, 48000}, {2, 48000}, {3, 0}, {-1, 0}};
  for (const auto& [index, rate] : rates) {
    Library().ClearLog();
    audio.SetMicSampleRate(index);
    EXPECT_EQ(Library().Sets(), (Lines{"set capture#4 DevSampleRateControl = " + std::to_string(rate)})) << index;
  }
  Library().ClearLog();
  // INT32_MIN minus 12 stops at the int32 minimum instead of wrapping.
  audio.SetMicEchoLevel(std::numeric_limits<int32_t>::min());
  EXPECT_EQ(Library().Sets(), (Lines{"set capture#4 Enable_MICECHO = 1", "set capture#4 MICECHO_Level = -2147483648"}));
}

TEST_F(Pb8AudioControlTest, FailedMuteQueryLeavesTheMuteAlone) {
  CAudioControl& audio = Started();
  // Once the mute query fails, UnmuteMicrophone sets nothing.
  Library().Control("fail-get MuteControl");
  audio.UnmuteMicrophone();
  EXPECT_EQ(Library().Log(), (Lines{"get capture#4 MuteControl -> failed"}));
}

TEST_F(Pb8AudioControlTest, MissingLibraryDoesNothing) {
  // Without a library the start fails, and each later call returns without touching the library.
  EXPECT_FALSE(Audio().StartAudioControl());
  Audio().BeginRequest();
  Audio().SetEqEnable(1);
  Audio().ApplyMicrophoneIni();
  EXPECT_FALSE(Audio().LibraryLoaded());
  EXPECT_FALSE(Audio().AudioFound());
}

TEST_F(Pb8AudioControlTest, NoRenderDeviceIsRetriedOncePerRequest) {
  Library().Control("render");
  // A render count of 0 fails the start but keeps the library loaded. After BeginRequest, the
  // request's first call retries the start once, so the two calls give a single init, device list
  // and count.
  EXPECT_FALSE(Audio().StartAudioControl());
  EXPECT_TRUE(Audio().LibraryLoaded());
  Library().ClearLog();

  Audio().BeginRequest();
  Audio().ApplyMicrophoneIni();
  Audio().SetEqEnable(1);
  EXPECT_EQ(Library().Log(), (Lines{"ZebrillInit", "CreateDeviceList", "GetDeviceCount render -> 0"}));

  // The device turns up: the next request's retry starts the control for good.
  Library().Control("render 9:1:0:1");
  Library().ClearLog();
  Audio().BeginRequest();
  Audio().SetEqEnable(1);
  EXPECT_TRUE(Audio().AudioFound());
  EXPECT_EQ(Library().Sets(), (Lines{"set render#9 Enable_EQ_GFX = 1"}));
  Library().ClearLog();
  Audio().BeginRequest();
  Audio().SetEqEnable(0);
  EXPECT_EQ(Library().Log(), (Lines{"get render#9 Enable_EQ_GFX -> 1", "set render#9 Enable_EQ_GFX = 0"}));
}

TEST_F(Pb8AudioControlTest, ShortFeatureListIsShownForCaptureThenRenderOnce) {
  Library().Control("features 6");
  Library().Control("render");
  EXPECT_FALSE(Audio().StartAudioControl());
  EXPECT_TRUE(recorder_.Boxes().empty());  // no device, no feature query

  // The start that finds the devices asks each for its features; later requests start nothing.
  Library().Control("render 2:1:0:1");
  // Three requests, but only the first starts the control, which is why exactly two boxes appear.
  for (int request = 0; request < 3; ++request) {
    Audio().BeginRequest();
    Audio().ApplyEqualizer(3, 1);
  }
  EXPECT_TRUE(Audio().AudioFound());
  const std::vector<win::MessageBoxRecorder::Box> boxes = recorder_.Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  for (const win::MessageBoxRecorder::Box& box : boxes) {
    EXPECT_EQ(box.text, u"UpdateAPOAvailable failed!");
    EXPECT_EQ(box.type, win::MB_OK);
  }
}

TEST_F(Pb8AudioControlTest, ALibraryWithoutTheExportsTheAgentNeverCallsServesEveryRequest) {
  // A build that lacks only exports the agent never calls still starts and serves requests. Echo
  // 20 gives 20 − 12 = 8.
  library_.emplace(ProgramFolder(), QM_ZEBRILL_UNCALLED_OUT_DLL);
  ASSERT_TRUE(Audio().StartAudioControl());
  Library().ClearLog();
  Audio().ApplyEqualizer(25, 3);
  Audio().SetMicEchoLevel(20);
  EXPECT_EQ(Library().Sets(), (Lines{"set render#2 EQ_Slider3 = -5", "set capture#4 Enable_MICECHO = 1",
                                     "set capture#4 MICECHO_Level = 8"}));
}

TEST_F(Pb8AudioControlTest, ALibraryWithoutAnExportTheAgentCallsIsNotUsed) {
  // A build lacking an export that the agent calls is refused before ZebrillInit, so the log stays
  // empty and the library counts as not loaded.
  library_.emplace(ProgramFolder(), QM_ZEBRILL_NO_CONTROL_DLL);
  EXPECT_FALSE(Audio().StartAudioControl());
  EXPECT_FALSE(Audio().LibraryLoaded());
  Audio().BeginRequest();
  Audio().SetEqEnable(1);
  EXPECT_TRUE(Library().Log().empty());  // not even initialised
}

TEST(Pb8LibraryPath, VistaOrLaterAboveFivePointTwo) {
  win::OSVERSIONINFOW saved;
  win::GetVersionExW(&saved);
  const std::tuple<uint32_t, uint32_t, std::u16string> cases[] = {
      {5, 1, u"/p/SDK/x86/xp/Zebrill.dll"},
      {5, 2, u"/p/SDK/x86/xp/Zebrill.dll"},
      {5, 3, u"/p/SDK/x86/vista/Zebrill.dll"},
      {6, 0, u"/p/SDK/x86/vista/Zebrill.dll"},
      {10, 0, u"/p/SDK/x86/vista/Zebrill.dll"},
  };
  // Versions up to 5.2 take the xp folder and anything above takes vista. The saved version is
  // restored afterwards so that later tests see the real one.
  for (const auto& [major, minor, path] : cases) {
    win::SetOsVersion(major, minor);
    EXPECT_EQ(ZebrillPath(u"/p/"), path) << major << "." << minor;
  }
  win::SetOsVersion(saved.dwMajorVersion, saved.dwMinorVersion);
}

TEST(Pb8AnswerText, IntegersAndFeatureCountsReadWithinTheBuffer) {
  const std::pair<std::u16string, int32_t> numbers[] = {
      {u"1", 1}, {u"  -12x", -12}, {u"+7", 7}, {u"", 0}, {u"abc", 0}, {u"99999999999", 2147483647}, {u"-99999999999", -2147483648}};
  // The integer parser skips leading spaces, takes a sign, stops at the first non-digit, gives 0
  // when there are no digits, and clamps to the int32 range. The size passed includes the
  // terminator.
  for (const auto& [text, value] : numbers) EXPECT_EQ(ParseAnswerInteger(text.c_str(), text.size() + 1), value);
  // Digits past the buffer are not read.
  const char16_t unterminated[] = {u'4', u'2', u'7'};
  EXPECT_EQ(ParseAnswerInteger(unterminated, 2), 42);

  const std::pair<std::u16string, size_t> features[] = {
      {u"A,B,C,D,E,F,G", 7}, {u",,A,,B,", 2}, {u"", 0}, {u"one", 1}, {u"A,B", 2}};
  // Only non-empty names between commas are counted, and only within the given length. With length
  // 3, "A,B,C" is read as "A,B", which gives 2.
  for (const auto& [text, count] : features) EXPECT_EQ(CountFeatures(text.c_str(), text.size()), count) << qm::test::U8(text);
  EXPECT_EQ(CountFeatures(u"A,B,C", 3), 2u);
}

}  // namespace
}  // namespace qm::pb8::test
