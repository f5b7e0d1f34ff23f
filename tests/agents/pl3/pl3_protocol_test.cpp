// The keyboard's reports byte by byte: the fixed reports, the key tables' rows and lookups, the
// key-assignment codes by Menu and SubMenu, both layers with duplicates and Fn-only macros, the
// macro stream, and the input decoder.
#include "agents/pl3/pl3_protocol.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "tests/agents/pl3/pl3_test_util.h"
#include "tests/support/test_support.h"

namespace qm::pl3::test {
namespace {

uint32_t PlusOne(uint32_t vk) { return vk + 1; }

TEST(Pl3Reports, FixedReportsAndProfileNumbers) {
  EXPECT_EQ(Hex(SelectProfile(3)), "07 01 03");
  EXPECT_EQ(Hex(SendCommand03()), "07 01 FF");
  EXPECT_EQ(Hex(ReadSettingsRequest()), "07 81");
  EXPECT_EQ(Hex(ReadLayoutRequest(2)), "07 82 02");
  static_assert(sizeof(Page) == 264);

  struct Case {
    int64_t p;
    std::optional<uint8_t> number;
  };
  for (const Case& c : {Case{0, 1}, Case{2, 3}, Case{253, 254}, Case{254, std::nullopt}, Case{255, std::nullopt},
                        Case{-1, std::nullopt}, Case{510, std::nullopt},
                        Case{std::numeric_limits<int32_t>::min(), std::nullopt}}) {
    EXPECT_EQ(ProfileNumber(c.p), c.number) << c.p;
  }
}

TEST(Pl3Tables, RowsAndLookups) {
  EXPECT_EQ(g_keyPositionVk[0], 27u);
  EXPECT_EQ(g_keyPositionVk[96], 2348u);
  EXPECT_EQ(g_keyPositionVk[113], 30u);
  EXPECT_EQ(g_keySlotCodes[0].vk, 19u);
  EXPECT_EQ(g_keySlotCodes[0].code, 72u);
  EXPECT_EQ(g_keySlotCodes[125].vk, 2348u);
  EXPECT_EQ(g_keySlotCodes[126].code, 136u);
  EXPECT_EQ(g_fnSlotCodes[22], 240);
  EXPECT_EQ(g_fnSlotCodes[23], g_keySlotCodes[23].code);
  EXPECT_EQ(g_ledPositionVk[79], 37376u);
  EXPECT_EQ(g_ledPositionVk[159], 2324u);

  // Six keys have no slot; every other key has one of its own.
  std::set<uint8_t> slots;
  std::vector<uint32_t> withoutSlot;
  for (size_t position = 0; position < kKeyPositions; ++position) {
    if (const std::optional<uint8_t> slot = KeySlot(position)) {
      EXPECT_TRUE(slots.insert(*slot).second) << position;
      EXPECT_EQ(SlotKeyPosition(*slot), position);
    } else {
      withoutSlot.push_back(g_keyPositionVk[position]);
    }
  }
  EXPECT_EQ(withoutSlot, (std::vector<uint32_t>{25, 61, 26, 58, 60, 30}));
  EXPECT_EQ(KeySlot(0), kEscSlot);
  EXPECT_EQ(KeySlot(kKeyPositions), std::nullopt);
  // Slots of the hot keys, of no key and out of range have no key position.
  for (size_t slot : {size_t{1}, size_t{2}, size_t{13}, size_t{53}, size_t{103}, kSlots, size_t{1000}}) {
    EXPECT_EQ(SlotKeyPosition(slot), std::nullopt) << slot;
  }

  // Every key has one LED but the eight without; every light-bar id but one and every hot key too.
  auto leds = [](uint32_t key) { return std::count(g_ledPositionVk.begin(), g_ledPositionVk.end(), key); };
  std::vector<uint32_t> withoutLed;
  for (uint32_t vk : g_keyPositionVk) {
    EXPECT_LE(leds(vk), 1) << vk;
    if (leds(vk) == 0) withoutLed.push_back(vk);
  }
  EXPECT_EQ(withoutLed, (std::vector<uint32_t>{25, 61, 26, 58, 60, 29, 28, 30}));
  for (uint32_t id : g_lightBarIds) EXPECT_EQ(leds(id), id == 2344 ? 0 : 1) << id;
  for (uint32_t id : g_hotKeyIds) EXPECT_EQ(leds(id), 1) << id;
}

TEST(Pl3KeyAssignments, CodeOfEachMenuAndSubMenu) {
  struct Case {
    uint8_t menu;
    uint8_t subMenu;
    std::optional<uint8_t> code;
  };
  const Case cases[] = {
      {0, 9, 0xF6},    {1, 0, 0xB8},    {6, 4, 0xB8},    {2, 0x41, 0x42},  // Menu 2: the key's usage
      {3, 0, 0xCE},    {3, 1, 0xCF},    {3, 2, 0xD0},    {3, 3, 0xD3},    {3, 4, 0xD4},
      {3, 5, 0xD5},    {3, 6, 0xD2},    {3, 7, 0xD1},    {3, 8, std::nullopt},
      {4, 0, 0xAB},    {4, 1, 0xAA},    {4, 2, 0xA9},    {4, 3, 0xB8},    {4, 6, 0xB8},
      {4, 7, 0xA7},    {4, 8, 0xA8},    {4, 9, 0xA6},    {4, 10, std::nullopt},
      {5, 0, 0xC0},    {5, 8, 0xC8},    {5, 9, std::nullopt},
      {7, 3, 0x00},    {0x90, 0, 0x5A},  // no function: the layer's default
      {8, 0, std::nullopt}, {0xFF, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyAssignmentCode({c.menu, c.subMenu, 0, 0}, 0x5A, PlusOne), c.code)
        << "Menu " << int{c.menu} << " SubMenu " << int{c.subMenu};
  }
}

TEST(Pl3KeyAssignments, NoFileSendsTheDefaultsOfBothLayers) {
  const KeyAssignments out = BuildKeyAssignments(2, {}, PlusOne);
  EXPECT_EQ(Bytes(out.page, 0, 8), "07 04 02 00 00 00 00 00");
  EXPECT_EQ(Bytes(out.page, 8, 16), "48 B0 A9 AA E4 AB E0 3E 14 2B 04 29 1D 91 35 1E");
  EXPECT_EQ(Bytes(out.page, 8 + 112, 16), "57 85 58 52 67 50 4A 4D 00 E1 E5 8B E7 AC 88 00");
  EXPECT_EQ(Bytes(out.page, 136, 32),
            "48 B0 A6 A7 E4 A8 E0 DA 14 2B 04 29 1D 91 35 1E 1A 39 16 64 1B 8A F0 1F 08 F2 07 F3 06 90 F1 20");
  for (const MacroKey& entry : out.macroKeys) EXPECT_FALSE(entry.inUse);
}

TEST(Pl3KeyAssignments, BothLayersLaterFilesAndKeysWithoutAPlace) {
  const std::vector<KeyFile> files = {
      File(kAId, kKeyFunctionKey, 0x10),          // A: a key, then
      File(kAId, kKeyFunctionOff),                // A again: the later file wins
      File(kF1Id, kKeyFunctionMedia, 0, 1),       // F1 in the Fn layer only
      File(kQId, kKeyFunctionText),               // Q reports to the agent
      File(kEscId, kKeyFunctionMacro, 0, 1),      // Esc plays a macro in the Fn layer only
      File(107, kKeyFunctionOff),                 // a key without a slot
      File(0, kKeyFunctionOff), File(115, kKeyFunctionOff), File(200, kKeyFunctionOff),
      File(-7, kKeyFunctionOff),
  };
  const KeyAssignments out = BuildKeyAssignments(1, files, PlusOne);
  EXPECT_EQ(out.page[8 + kASlot], 0x00);
  EXPECT_EQ(out.page[136 + kASlot], g_fnSlotCodes[kASlot]);
  EXPECT_EQ(out.page[8 + kF1Slot], g_keySlotCodes[kF1Slot].code);
  EXPECT_EQ(out.page[136 + kF1Slot], 0xAB);
  EXPECT_EQ(out.page[8 + kQSlot], 0xB8);
  EXPECT_EQ(out.page[8 + kEscSlot], g_keySlotCodes[kEscSlot].code);
  EXPECT_EQ(out.page[136 + kEscSlot], 0xF6);
  EXPECT_EQ(out.normal[kAId - 1].Menu, kKeyFunctionOff);
  EXPECT_EQ(out.fn[kF1Id - 1].Menu, kKeyFunctionMedia);
  EXPECT_EQ(out.normal[kF1Id - 1].Menu, kNoFunction);

  // Only Esc plays a macro: its entry is its key position, with its slot.
  for (size_t i = 0; i < kMacroKeyEntries; ++i) {
    EXPECT_EQ(out.macroKeys[i], (i == 0 ? MacroKey{true, kEscSlot, 0} : MacroKey{})) << i;
  }
  // Every other byte is a default.
  size_t changed = 0;
  const KeyAssignments defaults = BuildKeyAssignments(1, {}, PlusOne);
  for (size_t i = 0; i < kReportBytes; ++i) changed += out.page[i] != defaults.page[i];
  EXPECT_EQ(changed, 4u);
}

TEST(Pl3Macros, PackingOfTheEventWords) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    std::string stream;
  };
  const Case cases[] = {
      {"a key down and up", {Down(0x04), Up(0x04)}, "00 01 80 00 04 00 00 04"},
      {"a delay goes with the next word", {Down(0x04), Delay(100), Up(0x04)}, "00 01 80 00 04 00 05 04"},
      {"a delay of 6000 ms carries 255", {Delay(6000), Down(0x05)}, "00 01 80 FF 05"},
      {"an event without a key", {MacroEvent{2, 0, 0}.ToWord(), Down(0x06)}, "00 01 80 00 00 80 00 06"},
      {"the first two words empty", {0, 0, Down(0x04)}, "00 01"},
      {"an empty word before a key is a delay of 0", {0, Down(0x04)}, "00 01 80 00 04"},
      {"a delay and a key in one word", {Down(0x04, 100)}, "00 01 80 00 04"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyFile file = File(kEscId, kKeyFunctionMacro);
    SetWords(file, c.words);
    EXPECT_EQ(Hex(PackKeyboardMacro(file.MacroData, 1)), c.stream);
  }

  // Every word an event: the stream stops at its 255 elements, the last of them complete.
  KeyFile full = File(kEscId, kKeyFunctionMacro);
  SetWords(full, std::vector<uint32_t>(kMacroDataBytes / 4, Down(0x04)));
  const MacroStream stream = PackKeyboardMacro(full.MacroData, 1);
  EXPECT_EQ(Bytes(stream, stream.size() - 3, 3), "80 00 04");
  // Delay words pair with the word after them: the last pair ends at the last word.
  SetWords(full, std::vector<uint32_t>(kMacroDataBytes / 4, Delay(40)));
  EXPECT_EQ(Bytes(PackKeyboardMacro(full.MacroData, 1), 2 + 3 * 254, 3), "80 02 00");
}

TEST(Pl3Macros, RepeatCounts) {
  EXPECT_EQ(MacroRepeatCount(2, 0x1234), 0x1234);
  EXPECT_EQ(MacroRepeatCount(2, 0x71234), 0x1234);
  EXPECT_EQ(MacroRepeatCount(3, 9), 0);
  EXPECT_EQ(MacroRepeatCount(4, 9), 0xFFFF);
  EXPECT_EQ(MacroRepeatCount(0, 9), 1);
  EXPECT_EQ(MacroRepeatCount(7, 9), 1);
}

TEST(Pl3Macros, UploadsFollowTheKeyAssignmentsMacroList) {
  KeyFile esc = File(kEscId, kKeyFunctionMacro);  // normal layer
  esc.RepeatType = 2;
  esc.RepeatTime = 3;
  SetWords(esc, {Down(0x29), Up(0x29)});
  KeyFile fnOnly = File(kF1Id, kKeyFunctionMacro, 0, 1);  // F1's macro in the Fn layer only
  SetWords(fnOnly, {Down(0x3A)});
  // A later key on Esc in the Fn layer: no empty macro over Esc's, and Esc's own repeat count.
  KeyFile laterKey = File(kEscId, kKeyFunctionKey, 0x41, 1);
  laterKey.RepeatType = 4;
  const std::vector<KeyFile> files = {esc, fnOnly, laterKey, File(kQId, kKeyFunctionText)};

  const KeyAssignments keys = BuildKeyAssignments(1, files, PlusOne);
  EXPECT_TRUE(keys.macroKeys[0].inUse);
  EXPECT_TRUE(keys.macroKeys[kF1Id - 1].inUse);

  const std::vector<MacroUpload> uploads = BuildKeyMacros(1, keys.macroKeys, files);
  ASSERT_EQ(uploads.size(), 2u);
  // Esc's macro with its own repeat count (RepeatType 2: three times).
  EXPECT_EQ(uploads[0].slot, kEscSlot);
  EXPECT_EQ(Hex(uploads[0].page), "07 05 01 0B 00 00 00 00 00 03 80 00 29 00 00 29");
  EXPECT_EQ(uploads[1].slot, kF1Slot);
  EXPECT_EQ(Hex(uploads[1].page), "07 05 01 16 00 00 00 00 00 01 80 00 3A");

  // A macro file without an entry in the list (no key assignment since) goes nowhere.
  EXPECT_TRUE(BuildKeyMacros(1, MacroKeyList{}, files).empty());
}

TEST(Pl3Macros, OneMacroPerKeyFromTheRecordsThatStand) {
  auto macro = [](int32_t keyId, int32_t fn, uint8_t usage) {
    KeyFile file = File(keyId, kKeyFunctionMacro, 0, fn);
    SetWords(file, {Down(usage)});
    return file;
  };
  const std::vector<KeyFile> files = {
      macro(kEscId, 0, 0x04), macro(kEscId, 1, 0x05),   // both layers: one slot, the later file's
      macro(kF1Id, 0, 0x06), macro(kF1Id, 0, 0x07),     // the same layer: the later file replaced the first
      macro(kAId, 1, 0x08), macro(kAId, 0, 0x09),       // the Fn layer's macro replaced by a key
      File(kAId, kKeyFunctionKey, 0x41, 1),
  };
  const KeyAssignments keys = BuildKeyAssignments(1, files, PlusOne);
  std::vector<std::string> sent;
  for (const MacroUpload& upload : BuildKeyMacros(1, keys.macroKeys, files)) {
    sent.push_back(std::to_string(upload.slot) + ": " + Bytes(upload.page, 10, 3));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"11: 80 00 05", "22: 80 00 07", "10: 80 00 09"}));
}

TEST(Pl3Macros, OnlyTheFirst256StreamBytesTravel) {
  KeyFile file = File(kEscId, kKeyFunctionMacro);
  SetWords(file, std::vector<uint32_t>(300, Down(0x04)));
  const KeyAssignments keys = BuildKeyAssignments(1, std::vector<KeyFile>{file}, PlusOne);
  const std::vector<MacroUpload> uploads = BuildKeyMacros(1, keys.macroKeys, std::vector<KeyFile>{file});
  ASSERT_EQ(uploads.size(), 1u);
  // Element 84 ends at stream byte 253; the 85th loses its last byte at the report's end.
  EXPECT_EQ(Bytes(uploads[0].page, 259, 5), "80 00 04 80 00");
  EXPECT_EQ(uploads[0].page[4], 0);
}

TEST(Pl3Input, KeyAndProfileReports) {
  struct Case {
    std::vector<uint8_t> report;
    std::optional<uint8_t> slot;
    std::optional<int32_t> profile;
  };
  const Case cases[] = {
      {{0x00, 0x02, 0x02, 0x0A, 0x08, 0x01, 0x00, 0x00}, 8, std::nullopt},
      {{0x00, 0x02, 0x02, 0x0A, 0x7F, 0x01}, 127, std::nullopt},
      {{0x00, 0x02, 0x02, 0x0A, 0x80, 0x01}, std::nullopt, std::nullopt},  // no slot 128
      {{0x00, 0x02, 0x02, 0x0A, 0x08, 0x00}, std::nullopt, std::nullopt},  // a release
      {{0x00, 0x02, 0x02, 0x0A, 0x08}, std::nullopt, std::nullopt},        // short
      {{0x01, 0x02, 0x02, 0x0A, 0x08, 0x01}, std::nullopt, std::nullopt},  // a report id
      {{0x00, 0x02, 0x03, 0x2E, 0x00, 0x00, 0x01, 0x03}, std::nullopt, 2},
      {{0x00, 0x02, 0x03, 0x2E, 0x55, 0x66, 0x01, 0xFF}, std::nullopt, 254},
      {{0x00, 0x02, 0x03, 0x2E, 0x00, 0x00, 0x01, 0x00}, std::nullopt, std::nullopt},  // profile 0
      {{0x00, 0x02, 0x03, 0x2E, 0x00, 0x00, 0x01}, std::nullopt, std::nullopt},        // short
      {{0x00, 0x02, 0x03, 0x2E, 0x00, 0x00, 0x00, 0x02}, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // pl3_protocol_fuzz takes the report behind its length first.
    std::vector<uint8_t> seed{static_cast<uint8_t>(c.report.size())};
    seed.insert(seed.end(), c.report.begin(), c.report.end());
    qm::test::SaveFuzzSeed("pl3_protocol_fuzz", seed);
    const InputReportAction action = DecodeInputReport(c.report, 1);
    EXPECT_EQ(action.slot, c.slot) << Hex(c.report);
    EXPECT_EQ(action.profile, c.profile) << Hex(c.report);
  }
}

}  // namespace
}  // namespace qm::pl3::test
