// The keyboard's model: its own copy of the key and LED tables against the agent's, what it keeps
// of the agent's reports as it decodes them, its reads, its key and profile reports, and what it
// refuses.
#include "platform/hid/models/pl3_model.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "agents/pl3/pl3_lighting.h"
#include "tests/agents/pl3/pl3_test_util.h"

namespace qm::pl3::test {
namespace {

using hid::Pl3Model;

// Pages built by the agent's own builders go through hid::Pl3Model::WriteReport, and the tests
// check what the model keeps for each profile through its accessors, its counters and Describe. A
// read answers only the request written just before it, so ReadAfter pairs the two. PressKey and
// ChooseProfile queue input reports, TakeInputReports drains them, and DecodeInputReport reads
// them back. Malformed or unknown pages are refused and counted, and they leave no profile marked
// as written.
uint32_t Same(uint32_t vk) { return vk; }

// The write has to come first: ReadReport with no pending request gives nothing.
std::optional<std::vector<uint8_t>> ReadAfter(Pl3Model& model, const Page& request) {
  model.WriteReport(request);
  return model.ReadReport(kReportBytes);
}

TEST(Pl3Model, ItsTablesAgreeWithTheAgents) {
  for (size_t slot = 0; slot < kSlots; ++slot) {
    EXPECT_EQ(Pl3Model::FactoryCode(slot), g_keySlotCodes[slot].code) << slot;
    EXPECT_EQ(Pl3Model::FactoryFnCode(slot), g_fnSlotCodes[slot]) << slot;
  }
  for (size_t position = 0; position < kKeyPositions; ++position) {
    // SlotOfKey takes a key id that counts from 1, while KeySlot takes a position that counts from
    // 0.
    EXPECT_EQ(Pl3Model::SlotOfKey(position + 1), KeySlot(position)) << position;
    std::vector<size_t> leds;
    for (size_t c = 0; c < kLedPositions; ++c) {
      // A key's LEDs are every LED position whose VK equals the key's VK, so a key may have
      // several LEDs or none.
      if (g_ledPositionVk[c] == g_keyPositionVk[position]) leds.push_back(c);
    }
    EXPECT_EQ(Pl3Model::LedsOfKey(position + 1), leds) << position;
  }
  EXPECT_EQ(Pl3Model::KeyName(kEscId), "Esc");
  EXPECT_EQ(Pl3Model::KeyName(97), "Fn");
  // Ids 0 and 115 fall outside the key table and have no slot.
  EXPECT_EQ(Pl3Model::SlotOfKey(0), std::nullopt);
  EXPECT_EQ(Pl3Model::SlotOfKey(115), std::nullopt);
}

TEST(Pl3Model, AnswersTheSettingsAndPage2Reads) {
  Pl3Model model;
  model.SetLanguageByte(1);
  const auto settings = ReadAfter(model, ReadSettingsRequest());
  ASSERT_TRUE(settings);
  ASSERT_EQ(settings->size(), kReportBytes);
  // The final 01 is the language byte set above.
  EXPECT_EQ(Hex(*settings), "07 81 00 00 00 01");
  const auto zones = ReadAfter(model, ReadLayoutRequest(3));
  ASSERT_TRUE(zones);
  // Byte 11 of the page-2 answer is where SetZonesLayoutByte places the layout byte.
  EXPECT_EQ(Bytes(*zones, 0, 12), "07 82 03 00 00 00 00 00 00 00 00 01");

  EXPECT_FALSE(model.ReadReport(kReportBytes));  // no request before it
  // FailReads(1) makes only the next read fail, and ShortReads(1, 5) cuts only the next one to
  // five bytes.
  model.FailReads(1);
  EXPECT_FALSE(ReadAfter(model, ReadSettingsRequest()));
  model.ShortReads(1, 5);
  EXPECT_EQ(ReadAfter(model, ReadSettingsRequest())->size(), 5u);
  // Five reads were made. The two full ones are counted as reads; the unrequested read, the forced
  // failure and the five-byte read make the three failed ones.
  EXPECT_EQ(model.Count().reads, 2u);
  EXPECT_EQ(model.Count().failedReads, 3u);
}

TEST(Pl3Model, KeepsEachProfilesKeysMacrosAndLighting) {
  Pl3Model model;
  KeyFile esc = File(kEscId, kKeyFunctionMacro);
  SetWords(esc, {Down(0x29), Delay(100), Up(0x29)});
  const std::vector<KeyFile> files = {esc, File(kQId, kKeyFunctionText), File(kF1Id, kKeyFunctionOff, 0, 1)};
  // Same hands each VK back unchanged, so the slot codes depend on the key files alone.
  const KeyAssignments keys = BuildKeyAssignments(2, files, Same);
  EXPECT_TRUE(model.WriteReport(SelectProfile(2)));
  EXPECT_TRUE(model.WriteReport(keys.page));
  // The macro pages follow the key page that marks which keys take macros.
  for (const MacroUpload& upload : BuildKeyMacros(2, keys.macroKeys, files)) EXPECT_TRUE(model.WriteReport(upload.page));
  EXPECT_EQ(model.SelectedProfile(), 2);
  EXPECT_EQ(model.NormalCode(2, kEscSlot), 0xF6);
  EXPECT_EQ(model.NormalCode(2, kQSlot), 0xB8);
  EXPECT_EQ(model.FnCode(2, kF1Slot), 0x00);
  EXPECT_EQ(model.NormalCode(1, kEscSlot), Pl3Model::FactoryCode(kEscSlot));  // another profile
  const Pl3Model::Profile profile = model.ProfileState(2);
  ASSERT_TRUE(profile.macros.count(kEscSlot));
  const hid::Pl3Macro macro = hid::DecodePl3MacroPage(profile.macros.at(kEscSlot));
  EXPECT_EQ(macro.repeat, 1);
  EXPECT_EQ(macro.events, (std::vector<hid::Pl3MacroEvent>{{true, 0x29, 0}, {false, 0x29, 100}}));

  LIGHTING_EFFECT_DATA record{};
  record.Mode = 2;
  record.ColorCount[0] = 1;
  record.ColorAdded[0][0] = 0x0000FF;
  record.ColorCount[2] = 2;
  record.ColorAdded[2][0] = 0x00FF00;
  record.ColorAdded[2][1] = 0xFF0000;
  record.ColorAdded[9][0] = 0x202020;
  record.zones[3].Color = 0x123456;
  record.zones[3].button[kAId - 1] = 1;
  LightingPages pages = BuildLightingPages(2, record, {}, LightingSource::kOwn);
  // The keyboard's own layout byte is used, so writing page 2 does not count as a change (checked
  // below).
  SetZonesLayoutByte(pages.zones, Pl3Model::kFactoryLayoutByte);
  for (const Page& page : {pages.strip, pages.planes[0], pages.planes[1], pages.planes[2], pages.perKey[0],
                           pages.perKey[1], pages.perKey[2], pages.perKey[3], pages.perKey[4], pages.zones}) {
    EXPECT_TRUE(model.WriteReport(page));
  }
  // Ten pages: the strip, three planes, five per-key pages and the zone page.
  EXPECT_EQ(model.Count().lightingWrites, 10u);
  EXPECT_EQ(model.Count().layoutByteChanged, 0u);
  EXPECT_EQ(model.BarColour(2, 0), 0x0000FF);
  EXPECT_EQ(model.StripColour(2, 0), 0x00FF00);
  EXPECT_EQ(model.StripColour(2, 16), 0xFF0000);
  // Zone record 3 gave key A the colour 0x123456, and it lands on A's first LED.
  EXPECT_EQ(model.LedColour(2, Pl3Model::LedsOfKey(kAId).front()), 0x123456u);
  EXPECT_EQ(model.ZoneByte(2, 3), 1);
  EXPECT_EQ(model.WrittenProfiles(), std::vector<uint8_t>{2});

  // Page 2 written with another byte 11 than the keyboard's is counted.
  SetZonesLayoutByte(pages.zones, 0x07);
  model.WriteReport(pages.zones);
  EXPECT_EQ(model.Count().layoutByteChanged, 1u);

  const std::string state = model.Describe();
  for (const char* part : {"profile 2 selected", "macro slot 11 (Esc), repeat 1: press 29, wait 100 ms, release 29",
                           "Esc    F6/29*", "light bar: ", "#0000FF", "per-key colours:"}) {
    EXPECT_NE(state.find(part), std::string::npos) << part << "\n" << state;
  }
}

TEST(Pl3Model, ReportsKeysHandedToTheAgentAndProfilesChosen) {
  Pl3Model model;
  EXPECT_FALSE(model.PressKey(kQId));  // its factory code: the keyboard types Q itself
  const KeyAssignments keys = BuildKeyAssignments(1, std::vector<KeyFile>{File(kQId, kKeyFunctionLaunch)}, Same);
  model.WriteReport(keys.page);
  // Once the Q slot holds a launch code, the press is handed to the agent rather than typed.
  EXPECT_TRUE(model.PressKey(kQId));
  EXPECT_FALSE(model.PressKey(107));  // no slot
  EXPECT_FALSE(model.PressKey(0));
  EXPECT_TRUE(model.ChooseProfile(3));
  EXPECT_FALSE(model.ChooseProfile(0));
  // Profile numbers 0 and 255 are refused, so the selected profile stays 3.
  EXPECT_FALSE(model.ChooseProfile(255));
  EXPECT_EQ(model.SelectedProfile(), 3);
  const std::vector<Pl3Model::InputReport> reports = model.TakeInputReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(Hex(reports[0]), "00 02 02 0A 08 01");
  EXPECT_EQ(Hex(reports[1]), "00 02 03 2E 00 00 01 03");
  // The decoder reads them back.
  EXPECT_EQ(DecodeInputReport(reports[0], 1).slot, kQSlot);
  EXPECT_EQ(DecodeInputReport(reports[1], 1).profile, 2);
}

TEST(Pl3Model, RefusesWhatIsNotAReportOfIts) {
  Pl3Model model;
  // SendCommand03 is accepted and counted as a reset rather than as a refusal.
  EXPECT_TRUE(model.WriteReport(SendCommand03()));
  EXPECT_EQ(model.Count().resets, 1u);
  const Page refused[] = {SelectProfile(0), Command(kCmdAllKeys, 1, 3), Command(kCmdPerKey, 1, 5),
                          Command(kCmdMacro, 1, 128), Command(kCmdZones, 1, 1), Command(0x42, 1, 0),
                          Command(kCmdKeys, 0xFF, 0)};
  for (const Page& page : refused) EXPECT_FALSE(model.WriteReport(page)) << Hex(page);
  const std::vector<uint8_t> shortReport = {7, 1, 1, 0};
  EXPECT_FALSE(model.WriteReport(shortReport));
  Page noId = SelectProfile(1);
  noId[0] = 6;
  EXPECT_FALSE(model.WriteReport(noId));
  // Nine refusals: the seven pages in the array, the four-byte report and the page whose first
  // byte is 6.
  EXPECT_EQ(model.Count().refused, 9u);
  // No refused page left any profile recorded as written.
  EXPECT_TRUE(model.WrittenProfiles().empty());
}

}  // namespace
}  // namespace qm::pl3::test
