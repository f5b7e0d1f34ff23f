// PW6HID's requests: whole-sequence traces of every report and pause on the virtual clock, the
// model's pages afterwards, the bytes a read–modify–write must leave alone, failed and short reads,
// and the decoder wired to the key-function runner.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "agents/core/lighting.h"
#include "agents/core/record_io.h"
#include "agents/pw6/pw6_lighting.h"
#include "tests/agents/pw6/pw6_agent_fixture.h"

namespace qm::pw6::test {
namespace {

using hid::Pw6Model;
using qm::test::Heard;

// Adds nothing to Pw6AgentTest; it only gives the apply tests one fixture name, with Plug, the
// record writer and the lighting-file writer.
class Pw6ApplyTest : public Pw6AgentTest {};

TEST_F(Pw6ApplyTest, ReadyTheDeviceIsToldItIsOpen) {
  // At window creation the device was not ready: command 0x07 waited for the device-ready hook.
  EXPECT_EQ(model_.Count().opens, 0u);
  // Drops whatever window creation traced, so the comparison below holds only what the arrival
  // sends.
  ClearTrace();
  Plug();
  // Command 0x07 with its 20 ms pause, then the 3000 ms settle that Plug's arrival handling
  // includes.
  EXPECT_EQ(Trace(), (Lines{"C 07 07 01 00", "S20", "S3000"}));
  EXPECT_EQ(model_.Count().opens, 1u);
}

TEST_F(Pw6ApplyTest, LoadWithNoButtonAndNoLightingRewritesOnlyTheSettings) {
  Plug();
  // LPARAM -1 selects no button, so no button entry or macro goes out. In this file's traces, only
  // WPARAM 1 ever brings lighting pages.
  Send(WM_AGENT_LOAD_PROFILE, 0, static_cast<win::LPARAM>(-1));
  // A 50 ms pause opens and closes the load; between them comes one read–patch–write of the
  // settings page, which ends in its own 1000 ms wait.
  EXPECT_EQ(Trace(), Join({{"S50"}, kSettings, {"S50", "S1000"}}));
  // Settings bytes 8 to 10 get the performance defaults even though no file was written.
  EXPECT_EQ(Hex(std::span(model_.Settings()).subspan(8, 3)), "08 10 40");  // the performance defaults
  EXPECT_EQ(model_.Settings()[45], 2);
  EXPECT_EQ(model_.Count().macroWrites + model_.Count().lightingWrites, 0u);
  // With no record on disk, each of the ten button entries is expected to stay at its factory
  // value.
  for (size_t n = 1; n <= 10; ++n) EXPECT_EQ(model_.EntryOf(n), Pw6Model::FactoryEntry(n)) << n;
}

TEST_F(Pw6ApplyTest, LoadWithAButtonAndLightingWholeSequence) {
  // The record's last two arguments name button 3, and LPARAM 2 below selects it: the button index
  // counts from 0.
  WriteRecord(u"Close", Record(kKeyFunctionShortcut, 5, 3, 3));  // Alt+F4 on button 3
  WriteLightingFile(u"Breathing", {{"IsEnble", 1}, {"Mode", 2}});
  Plug();
  Send(WM_AGENT_LOAD_PROFILE, 1, 2);
  // The macro command 07 05 01 02 goes out first. It appears again between the settings read and
  // the settings write, so this sequence is not the plain kSettings lines.
  EXPECT_EQ(Trace(), Join({{"C 07 05 01 02", "S20", "S50"}, kLighting, {"S50"},
                           {"C 07 81 01 00", "S20", "R", "S20", "C 07 05 01 02", "S20", "C 07 01 01 00", "S1000"},
                           {"S50", "S1000"}}));
  EXPECT_EQ(model_.EntryOf(3), (std::array<uint8_t, 4>{0x53, 0, 0, 2}));
  ASSERT_TRUE(model_.Macros().count(2));
  // Decoding the uploaded macro page gives four events: two down and two up.
  EXPECT_EQ(hid::DecodePw6MacroPage(model_.Macros().at(2)).events.size(), 4u);  // Alt, F4 down, then up
  EXPECT_EQ(model_.Settings()[55], 1);  // mode 2
  EXPECT_EQ(model_.Lighting(0)[13], 1);
}

TEST_F(Pw6ApplyTest, LoadOfAButtonWithoutAFileRestoresItsFactoryEntry) {
  // Every page is filled with a known pattern, so any byte the load leaves alone can be checked
  // afterwards.
  model_.FillPattern();
  Plug();
  Send(WM_AGENT_LOAD_PROFILE, 0, 4);  // button 5
  EXPECT_EQ(model_.EntryOf(5), Pw6Model::FactoryEntry(5));
  // Button 6's entry keeps pattern bytes 80 to 83 of page 0. This shows that the read–patch–write
  // only replaces the selected button's four bytes.
  EXPECT_EQ(model_.EntryOf(6), (std::array<uint8_t, 4>{Pw6Model::PatternByte(0, 80), Pw6Model::PatternByte(0, 81),
                                                       Pw6Model::PatternByte(0, 82), Pw6Model::PatternByte(0, 83)}));
  EXPECT_EQ(model_.Count().macroWrites, 0u);
}

TEST_F(Pw6ApplyTest, ApplyProfileWholeSequence) {
  KEY_FUNCTION_DATA launch = Record(kKeyFunctionLaunch, 0, 3, 3);
  launch.ProgramPath = u"/usr/bin/true";
  WriteRecord(u"Launch", launch);
  WriteRecord(u"Unbound", Record(kKeyFunctionOff, 0, kNoKey, 4));
  WriteLightingFile(u"Steady", {{"IsEnble", 1}, {"Mode", 1}});
  const win::HWND frame = Listen(kMainFrameTitle);
  Plug();
  // The apply begins with the reset command 07 03 00 00 and its 1000 ms wait. It writes the
  // settings page twice, once before the lighting pages and once after them.
  Send(WM_AGENT_APPLY_PROFILE);
  EXPECT_EQ(Trace(), Join({{"C 07 03 00 00", "S20", "S1000"}, {"C 07 05 01 02", "S20", "S50"}, kSettings, {"S50"},
                           kLighting, {"S50"}, kSettings, {"S50", "S1000"}}));
  EXPECT_EQ(model_.EntryOf(3), (std::array<uint8_t, 4>{0x05, 0, 0, 0x23}));
  // A record whose button is kNoKey is skipped, so button 4 keeps its factory entry.
  EXPECT_EQ(model_.EntryOf(4), Pw6Model::FactoryEntry(4));  // the unbound record is skipped
  EXPECT_EQ(model_.Count().resets, 1u);
  EXPECT_EQ(model_.Count().refused, 0u);
  // Pump delivers the posted notice. The frame hears 255 together with the agent window's handle.
  Pump();
  EXPECT_EQ(HeardBy(frame), (std::vector<Heard>{{WM_FRAME_PROFILE_CHANGED, 255, static_cast<win::LPARAM>(wnd_->GetSafeHwnd())}}));
}

TEST_F(Pw6ApplyTest, ApplyProfileWithNoEnabledLightingSendsNoLightingButItsBytes) {
  WriteLightingFile(u"Off", {{"IsEnble", 0}, {"Mode", 3}});
  Plug();
  Send(WM_AGENT_APPLY_PROFILE);
  // With lighting disabled, no lighting page is written; the 50 ms pause still goes out between
  // the reset and the settings.
  EXPECT_EQ(Trace(), Join({{"C 07 03 00 00", "S20", "S1000"}, {"S50"}, kSettings, {"S50", "S1000"}}));
  EXPECT_EQ(model_.Settings()[55], 5);  // nothing found
  EXPECT_EQ(model_.Settings()[56], 0);
  // Settings bytes 55 to 57 are still filled: byte 55 with 5 when no mode is found, and byte 57
  // with the default colour count.
  EXPECT_EQ(model_.Settings()[57], 6);  // the colour count of the kind-0 defaults under the file
}

TEST_F(Pw6ApplyTest, ASynchronisedEffectGoesOutAfterTheReset) {
  // A lighting file in the Link folder, with Synchronize set, is read through
  // LIGHTING_EFFECT_DATA, and row 11 supplies its values.
  const std::u16string link = *LightingFolder(u"P1", u"Link");
  CreateFolderIfMissing(root_, link);
  CSettingIni ini(root_, FileInFolder(link, u"Wave"));
  ini.WriteInt(u"SETTING", u"IsEnble", 1);
  ini.WriteInt(u"SETTING", u"Synchronize", 1);
  ini.WriteInt(u"SETTING", u"SynEffect", 3);
  LIGHTING_EFFECT_DATA effect{};
  InitLightingEffectDefaults(effect);
  effect.Speed[11] = 7;
  effect.ColorCount[11] = 2;
  effect.ColorAdded[11][0] = 0x0000FF;
  effect.ColorAdded[11][1] = 0x00FF00;
  WriteStructField(ini, u"SETTING", u"Speed", effect.Speed);
  WriteStructField(ini, u"SETTING", u"ColorCount", effect.ColorCount);
  WriteStructField(ini, u"SETTING", u"ColorAdded", effect.ColorAdded);
  Plug();
  Send(WM_AGENT_LOAD_PROFILE, 1, 2);
  // A synchronised effect replaces the macro and button lines with the reset, both lighting pages,
  // then the settings page.
  const Lines effectLines = Join({{"C 07 03 00 00", "S20", "S1000"}, kLighting, {"S50"}, kSettings, {"S50", "S1000"}});
  EXPECT_EQ(Trace(), effectLines);
  EXPECT_EQ(model_.Settings()[55], 7);  // mode 7
  EXPECT_EQ(model_.Settings()[56], 4);
  EXPECT_EQ(model_.Settings()[57], 2);
  // Mode 7 leaves byte 8 of lighting page 0 at 0 although the effect's speed is 7.
  EXPECT_EQ(model_.Lighting(0)[8], 0);  // mode 7 has no speed period
  // Colour 0x0000FF is written lowest byte first, as FF 00 00, in each LED's three bytes.
  EXPECT_EQ(Hex(std::span(model_.Lighting(0)).subspan(16, 7)), "FF 00 00 FF 00 00 FF");  // red LEDs

  // The whole-profile apply runs first, then the effect.
  Send(WM_AGENT_APPLY_PROFILE);
  // With no records present, the apply has neither a macro command nor lighting pages of its own;
  // the effect's lines follow it in full.
  const Lines apply = Join({{"C 07 03 00 00", "S20", "S1000"}, {"S50"}, kSettings, {"S50", "S1000"}});
  EXPECT_EQ(Trace(), Join({apply, effectLines}));
}

TEST_F(Pw6ApplyTest, ASynchronisedEffectOfTenColoursLightsEveryLedInItsFirst) {
  // Ten colours is a count of the device's own (all 20 LEDs in colour 0), though the record's row
  // holds nine colours.
  const std::u16string link = *LightingFolder(u"P1", u"Link");
  CreateFolderIfMissing(root_, link);
  CSettingIni ini(root_, FileInFolder(link, u"Ten"));
  ini.WriteInt(u"SETTING", u"IsEnble", 1);
  ini.WriteInt(u"SETTING", u"Synchronize", 1);
  ini.WriteInt(u"SETTING", u"SynEffect", 3);
  LIGHTING_EFFECT_DATA effect{};
  InitLightingEffectDefaults(effect);
  effect.ColorCount[11] = 10;
  // The colours are 0x100001, 0x100011 and so on, so each colour's lowest byte tells which index
  // it came from.
  for (size_t i = 0; i < kEffectColours; ++i) effect.ColorAdded[11][i] = 0x100001 + 0x10 * static_cast<uint32_t>(i);
  WriteStructField(ini, u"SETTING", u"ColorCount", effect.ColorCount);
  WriteStructField(ini, u"SETTING", u"ColorAdded", effect.ColorAdded);
  model_.FillPattern();
  Plug();
  Send(WM_AGENT_LOAD_PROFILE, 1, 2);
  // The count of ten is written unchanged into settings bytes 57 to 60 and into byte 96 of
  // lighting page 1.
  EXPECT_EQ(Hex(std::span(model_.Settings()).subspan(57, 4)), "0A 0A 0A 0A");
  EXPECT_EQ(model_.Lighting(1)[96], 0x0A);
  std::string leds = "01 00 10";
  for (int i = 1; i < 20; ++i) leds += " 01 00 10";
  // Twenty LEDs of three bytes make 60 bytes. Each LED gets colour 0x100001, written as 01 00 10.
  EXPECT_EQ(Hex(std::span(model_.Lighting(0)).subspan(16, 60)), leds);
  // Page 1 carries the row's nine colours, no tenth.
  EXPECT_EQ(model_.Lighting(1)[76], 0x81);
}

TEST_F(Pw6ApplyTest, ResetSendsCommand03ThenWaits) {
  Plug();
  Send(WM_AGENT_RESET_DEVICE);
  EXPECT_EQ(Trace(), (Lines{"C 07 03 00 00", "S20", "S1000"}));
  // 0x505 and 0x506 are not the second mouse's.
  Send(WM_AGENT_APPLY_BUTTONS, 0, 1);
  Send(WM_AGENT_APPLY_PERFORMANCE);
  // These two messages trace nothing on this mouse, even after the device is plugged in.
  EXPECT_TRUE(Trace().empty());
}

TEST_F(Pw6ApplyTest, NotReadyOnlyThePausesElapse) {
  WriteRecord(u"Launch", Record(kKeyFunctionLaunch, 0, 3, 3));
  Send(WM_AGENT_APPLY_PROFILE);
  // Without Plug, no command reaches the device, but the apply's and the load's pauses still run
  // on the virtual clock.
  EXPECT_EQ(Trace(), (Lines{"S1000", "S50", "S50", "S50", "S1000"}));
  Send(WM_AGENT_LOAD_PROFILE, 1, 2);
  EXPECT_EQ(Trace(), (Lines{"S50", "S50", "S50", "S1000"}));
  EXPECT_TRUE(device_.calls.empty());
}

TEST_F(Pw6ApplyTest, EveryByteTheAgentDoesNotOwnSurvives) {
  KEY_FUNCTION_DATA macro = Record(kKeyFunctionMacro, 0, 1, 1);
  SetWords(macro, {Down(0x04), Up(0x04)});
  WriteRecord(u"1 macro", macro);
  WriteRecord(u"2 text", Record(kKeyFunctionText, 0, 2, 2));
  WriteRecord(u"9 key", Record(kKeyFunctionKey, 0x41, 9, 9));
  WriteLightingFile(u"Cycle", {{"IsEnble", 1}, {"Mode", 4}});
  model_.FillPattern();
  Plug();
  Send(WM_AGENT_APPLY_PROFILE);
  // These counts are asserted first because the byte checks below assume that every page was
  // written.
  ASSERT_EQ(model_.Count().settingsWrites, 4u);
  ASSERT_EQ(model_.Count().lightingWrites, 2u);

  // These are the settings bytes the agent writes. Each button's four-byte entry begins at 68 plus
  // four times its button code.
  std::set<size_t> owned = {0, 1, 2, 8, 9, 10, 14, 15, 16, 43, 44, 45};
  for (size_t i = 50; i <= 60; ++i) owned.insert(i);
  for (size_t button : {1, 2, 9}) {
    for (size_t i = 0; i < 4; ++i) owned.insert(68 + 4 * size_t{Pw6Model::ButtonCode(button)} + i);
  }
  // Bytes 0..3 of a page are the device's reply header.
  for (size_t i = 4; i < kReportBytes; ++i) {
    if (!owned.count(i)) {
      EXPECT_EQ(model_.Settings()[i], Pw6Model::PatternByte(0, i)) << "settings byte " << i;
    }
  }
  for (size_t i = 4; i < 8; ++i) {
    EXPECT_EQ(model_.Lighting(0)[i], Pw6Model::PatternByte(1, i)) << "page 0 byte " << i;
    EXPECT_EQ(model_.Lighting(1)[i], Pw6Model::PatternByte(2, i)) << "page 1 byte " << i;
  }
  // Page 1 bytes from 97 up keep the pattern; the page's written bytes all lie between 8 and 96.
  for (size_t i = 97; i < kReportBytes; ++i) {
    EXPECT_EQ(model_.Lighting(1)[i], Pw6Model::PatternByte(2, i)) << "page 1 byte " << i;
  }
  EXPECT_EQ(model_.EntryOf(1), (std::array<uint8_t, 4>{0x53, 0, 0, 0}));
  EXPECT_EQ(model_.EntryOf(2), (std::array<uint8_t, 4>{0x05, 0, 0, 0x23}));
  EXPECT_EQ(model_.EntryOf(9), (std::array<uint8_t, 4>{0x53, 0, 0, 8}));
}

TEST_F(Pw6ApplyTest, AFailedOrShortReadIsNeverWrittenBack) {
  for (bool shortRead : {false, true}) {
    SCOPED_TRACE(shortRead ? "short" : "failed");
    // PowerOn starts each pass with a fresh model, so the first pass's counts and fill do not
    // carry into the second.
    model_.PowerOn();
    model_.FillPattern();
    const Pw6Model::Page before = model_.Settings();
    if (shortRead) {
      model_.ShortReads(1, 64);
    } else {
      model_.FailReads(1);
    }
    Plug();
    Send(WM_AGENT_LOAD_PROFILE, 0, 0);
    // After the read fails or comes back short, no write command follows; only the closing pauses
    // remain.
    EXPECT_EQ(Trace(), (Lines{"S50", "C 07 81 01 00", "S20", "R", "S20", "S50", "S1000"}));
    EXPECT_EQ(model_.Settings(), before);
    EXPECT_EQ(model_.Count().settingsWrites, 0u);
  }
  // A failed read of lighting page 0: page 1 and the settings still go out.
  WriteLightingFile(u"Steady", {{"IsEnble", 1}, {"Mode", 1}});
  // Only the next read fails, which is the read of lighting page 0. Page 0 is skipped, while page
  // 1 and the settings still get their full read–patch–write.
  model_.FailReads(1);
  Send(WM_AGENT_LOAD_PROFILE, 1, static_cast<win::LPARAM>(-1));
  EXPECT_EQ(Trace(), Join({{"S50", "C 07 88 01 00", "S20", "R", "S20"}, ReadWrite("07 88 01 01", "07 08 01 01"),
                           {"S50"}, kSettings, {"S50", "S1000"}}));
}

TEST_F(Pw6ApplyTest, ButtonIndexesFromAMessageNeverOverflowNorWriteSlotsPastTen) {
  // The record's two kNoKey arguments leave it with no button between 1 and 10.
  WriteRecord(u"Far", Record(kKeyFunctionMacro, 0, kNoKey, kNoKey));
  Plug();
  Send(WM_AGENT_LOAD_PROFILE, 0, 199);  // finds the record of RestoreID 200: no macro slot for it
  // The largest and smallest int32 indexes must not wrap into a valid button. The test expects no
  // macro write, no refused command and all ten entries still at factory.
  Send(WM_AGENT_LOAD_PROFILE, 0, std::numeric_limits<int32_t>::max());
  Send(WM_AGENT_LOAD_PROFILE, 0, static_cast<win::LPARAM>(std::numeric_limits<int32_t>::min()));
  EXPECT_EQ(model_.Count().macroWrites, 0u);
  EXPECT_EQ(model_.Count().refused, 0u);
  for (size_t n = 1; n <= 10; ++n) EXPECT_EQ(model_.EntryOf(n), Pw6Model::FactoryEntry(n)) << n;
}

TEST_F(Pw6ApplyTest, PressedButtonsReachTheRunnerThroughTheButtonCodes) {
  KEY_FUNCTION_DATA text = Record(kKeyFunctionText, 0, 2, 2);
  WriteRecord(u"Text", text);
  CSettingIni(root_, FileInFolder(Customize(), u"Text")).WriteString(u"TextStr", u"TextStr", u"hello");
  KEY_FUNCTION_DATA web = Record(kKeyFunctionLaunch, 0, 4, 4);
  web.Website = 1;
  web.WebPath = u"https://example.com/";
  WriteRecord(u"Web", web);
  const win::HWND frame = Listen(kMainFrameTitle);
  Plug();
  Send(WM_AGENT_APPLY_PROFILE);
  for (size_t button : {2, 4, 5}) {
    model_.PressButton(button);
    // Each press becomes input reports from the model; they reach the agent on the event
    // collection's id.
    for (const auto& report : model_.TakeInputReports()) device_.Input(kEventId, report);
  }
  const auto clips = recorders_.clipboard.Calls();
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].text, u"hello");
  // The three presses give one clipboard text, four synthetic key events and one URL launch with
  // its flag set to true.
  EXPECT_EQ(recorders_.keyInput.Events().size(), 4u);
  EXPECT_EQ(recorders_.shell.Calls(),
            (std::vector<win::ShellLauncherRecorder::Call>{{win::ShellLauncherRecorder::Kind::kUrl, u"https://example.com/", true}}));

  model_.DeviceEvent();
  for (const auto& report : model_.TakeInputReports()) device_.Input(kEventId, report);
  const uint8_t shortEvent[4] = {0, 0x02, 0x03, 0x7F};
  // A four-byte report follows. The frame's last message must still be the device event with 0 and
  // 1.
  device_.Input(kEventId, shortEvent);
  Pump();
  EXPECT_EQ(HeardBy(frame).back(), (Heard{WM_FRAME_DEVICE_EVENT, 0, 1}));

  // With no window under the agent's title the reports are not acted on.
  wnd_->SetWindowTextW(u"elsewhere");
  model_.PressButton(4);
  for (const auto& report : model_.TakeInputReports()) device_.Input(kEventId, report);
  EXPECT_EQ(recorders_.shell.Calls().size(), 1u);
}

TEST(Pw6ConvertLightingEffect, ModeAndSpeedBySynEffect) {
  struct Case {
    int32_t synEffect;
    uint8_t mode;
    uint8_t speed;  // of that mode
  };
  // SynEffect 1, 2 and 3 give modes 4, 5 and 7. Any other value, such as 0 or 9, gives mode 1 with
  // that mode's speed of 5.
  const Case cases[] = {{1, 4, 4}, {2, 5, 3}, {3, 7, 7}, {0, 1, 5}, {9, 1, 5}};
  for (const Case& c : cases) {
    LIGHTING_EFFECT_DATA effect{};
    effect.SynEffect = c.synEffect;
    // The speed of 7 only comes through for mode 7 (SynEffect 3). The other modes keep their own
    // default speeds.
    effect.Speed[11] = 7;
    effect.ColorCount[11] = 12;
    for (size_t i = 0; i < kEffectColours; ++i) effect.ColorAdded[11][i] = 0xA0 + static_cast<uint32_t>(i);
    effect.Brightness[11] = 2;
    DEVICE_LIGHTING_DATA out;
    out.Name = u"stale";
    ConvertLightingEffect(effect, out);
    // Mode n is stored in row n - 1, so mode 7 lands in row 6.
    const size_t m = c.mode - 1u;
    EXPECT_EQ(out.Mode, c.mode) << c.synEffect;
    EXPECT_EQ(out.Speed[m], c.speed);
    // The count of 12 is copied as read, while only nine colours are copied; index 8 holds 0xA8.
    EXPECT_EQ(out.ColorCount[m], 12);  // the count as read; the row's nine colours copied
    EXPECT_EQ(out.ColorAdded[m][8], 0xA8u);
    EXPECT_EQ(out.Brightness[m], 2);
    EXPECT_EQ(out.Name, u"NewEffect");
    // Row 6 keeps its yellow first colour unless the effect was converted into it. Row 1's speed
    // of 4 stays as it was.
    EXPECT_EQ(out.ColorAdded[6][0], m == 6 ? 0xA0u : 0xFFFF00u);  // kind 2: row 7 starts yellow
    EXPECT_EQ(out.Speed[1], 4);
  }
}

}  // namespace
}  // namespace qm::pw6::test
