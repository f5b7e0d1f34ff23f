// The second mouse's pages byte by byte: the fixed commands, the macro stream, every button entry by
// Menu kind, the settings and lighting patches over a page the device reported, and the decoder.
#include "agents/pw6/pw6_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "tests/agents/pw6/pw6_test_util.h"
#include "tests/support/test_support.h"

namespace qm::pw6::test {
namespace {

using Changed = std::vector<std::pair<size_t, uint8_t>>;

// A page as the device might report it: every byte 0xEE, so each byte written shows.
Page Reported() {
  // Every byte starts as 0xEE, so Changes lists even writes of zero, and any byte a patch leaves
  // alone still reads EE.
  Page page;
  page.fill(0xEE);
  return page;
}

// Joins n copies of unit with single spaces, the form Hex prints; an n of zero gives an empty
// string.
std::string Repeat(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? " " : "") + unit;
  return out;
}

TEST(Pw6Commands, FixedReportsAndReadRequests) {
  EXPECT_EQ(Hex(SendCommand03()), "07 03");
  EXPECT_EQ(Hex(SendCommand07()), "07 07 01");
  // A read request carries the page's command with its high bit set, 0x81 for settings (command
  // 01) and 0x88 for lighting (command 08), then the count and the page index.
  EXPECT_EQ(Hex(ReadRequest(kCmdSettings, 1, 0)), "07 81 01");
  EXPECT_EQ(Hex(ReadRequest(kCmdLighting, 1, 1)), "07 88 01 01");
  static_assert(sizeof(Page) == 264);
}

TEST(Pw6Macros, PackingOfTheEventWords) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    std::string stream;
  };
  // Each stream opens 00 01. Every element is a two-byte press flag and delay followed by one key
  // byte. 0x80 marks a press, and the delay counts 20 ms ticks: 100 ms is 05, 200 ms is 0A, 0xFFFF
  // ms is 3276 or 0C CC, and 19 ms rounds down to none.
  const Case cases[] = {
      {"a key down alone", {Down(0x04)}, "00 01 80 00 04"},
      {"a delay before a key up", {Delay(100), Up(0x04)}, "00 01 00 05 04"},
      {"down, delay, up", {Down(0x04), Delay(100), Up(0x04)}, "00 01 80 00 04 00 05 04"},
      {"two delays: the first stays on its own", {Delay(100), Delay(200), Down(0x05)}, "00 01 00 05 80 0A 05"},
      {"an empty word after a delay skips two bytes", {Delay(100), 0, Down(0x05)}, "00 01 00 05 80 00 05"},
      {"the longest delay", {Delay(0xFFFF), Up(0x04)}, "00 01 0C CC 04"},
      {"a delay and a key in one word", {Down(0x04, 100)}, "00 01 80 05 04"},
      {"empty words with nothing pending", {0, 0, Down(0x04)}, "00 01 80 00 04"},
      {"a delay below one tick", {Delay(19), Down(0x04)}, "00 01 80 00 04"},
      {"a trailing delay", {Delay(100)}, "00 01 00 05"},
      {"a cursor pushed past the area by empty words", {}, "00 01 00 05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KEY_FUNCTION_DATA record = Record(kKeyFunctionMacro, 0, 3, 3);
    std::vector<uint32_t> words = c.words;
    // The last case builds its words here: a delay, 399 empty words, then a press that never lands
    // in the stream.
    if (words.empty()) {
      words.push_back(Delay(100));
      words.resize(400, 0);
      words.push_back(Down(0x04));
    }
    SetWords(record, words);
    EXPECT_EQ(Hex(PackMacroStream(record)), c.stream);
    // The upload page is the eight-byte header with slot 02 for RestoreID 3, followed by the
    // stream from byte 8.
    const std::optional<Page> page = UploadMacros(record);
    ASSERT_TRUE(page);
    EXPECT_EQ(Hex(*page), "07 05 01 02 00 00 00 00 " + c.stream);
  }
}

TEST(Pw6Macros, OnlyTheFirst256StreamBytesTravelAndPackingStopsAtTheArea) {
  KEY_FUNCTION_DATA record = Record(kKeyFunctionMacro, 0, 1, 1);
  // 85 presses need 2 + 85 × 3 = 257 stream bytes, one more than the 256 that fit after the page's
  // eight-byte header.
  SetWords(record, std::vector<uint32_t>(85, Down(0x04)));
  std::optional<Page> page = UploadMacros(record);
  ASSERT_TRUE(page);
  // Element 84 ends at M[253]; the 85th loses its last byte.
  EXPECT_EQ(Bytes(*page, 259, 5), "80 00 04 80 00");
  // The stream itself still holds the cut byte; only the page drops it.
  EXPECT_EQ(PackMacroStream(record)[256], 0x04);

  // Every word a key: 510 elements would need 1532 bytes; the area holds 170 of them.
  SetWords(record, std::vector<uint32_t>(kMacroEntries * kMacroWordsPerEntry, Down(0x05)));
  // The stream is 512 bytes. The two-byte opening plus 170 elements of 3 ends at byte 511, so
  // element 170 starts at 2 + 3 × 169 = 509.
  const MacroStream stream = PackMacroStream(record);
  EXPECT_EQ(stream[2 + 3 * 169], 0x80);
  EXPECT_EQ(stream[511], 0x05);
}

TEST(Pw6Macros, OnlyButtonsOneToTenHaveASlot) {
  // Macro slots exist only for RestoreIDs 1 to 10. Zero, negatives, 11, 200 and the int32 minimum
  // yield no page from any of the three builders.
  for (int32_t restore : {0, -1, 11, 200, std::numeric_limits<int32_t>::min()}) {
    EXPECT_FALSE(UploadMacros(Record(kKeyFunctionMacro, 0, restore, restore))) << restore;
    EXPECT_FALSE(SendTableMacro(0, restore)) << restore;
    EXPECT_FALSE(SendPredefinedMacro(0, restore)) << restore;
  }
  // RestoreID 10 takes slot 09, and an empty record still sends the stream opening 00 01.
  EXPECT_EQ(Hex(*UploadMacros(Record(kKeyFunctionMacro, 0, 10, 10))), "07 05 01 09 00 00 00 00 00 01");
  // Table indexes run 0..8, so 9 and -1 yield nothing; predefined index 9 is refused as well.
  EXPECT_FALSE(SendTableMacro(9, 1));
  EXPECT_FALSE(SendTableMacro(-1, 1));
  EXPECT_FALSE(SendPredefinedMacro(9, 1));
}

TEST(Pw6Macros, TableAndPredefinedMacros) {
  // A table macro goes to slot RestoreID − 1 and holds one press of its g_pw6TableMacros key (80
  // 00 B7 for index 0) and its release (00 00 B7). Index 8 repeats B7, but its stream opens 00 02.
  EXPECT_EQ(Hex(*SendTableMacro(0, 1)), "07 05 01 00 00 00 00 00 00 01 80 00 B7 00 00 B7");
  EXPECT_EQ(Hex(*SendTableMacro(3, 2)), "07 05 01 01 00 00 00 00 00 01 80 00 C2 00 00 C2");
  EXPECT_EQ(Hex(*SendTableMacro(8, 10)), "07 05 01 09 00 00 00 00 00 02 80 00 B7 00 00 B7");
  // A predefined macro presses its keys in order and then releases them in the same order.
  EXPECT_EQ(Hex(*SendPredefinedMacro(0, 1)),
            "07 05 01 00 00 00 00 00 00 01 80 00 E0 80 00 E1 80 00 29 00 00 E0 00 00 E1 00 00 29");
  EXPECT_EQ(Hex(*SendPredefinedMacro(1, 4)), "07 05 01 03 00 00 00 00 00 01 80 00 E3 00 00 E3");
  EXPECT_EQ(Hex(*SendPredefinedMacro(8, 5)), "07 05 01 04 00 00 00 00 00 01 80 00 E0 80 00 1B 00 00 E0 00 00 1B");
}

// The entry offset is 68 + 4 × g_pw6ButtonCodes[RestoreID]. For example, button 3 has code 1 and
// lands at 72, and button 9 has code 8 and lands at 100. Record's third field is the key the
// record is bound to, and its fourth is the RestoreID.
TEST(Pw6Buttons, EveryMenuKind) {
  struct Case {
    const char* name;
    KEY_FUNCTION_DATA record;
    std::optional<size_t> offset;
    std::optional<Entry> entry;
    std::vector<std::string> macros;
  };
  // Macro kinds give 53 00 00 and slot RestoreID − 1. Text, launch and a multimedia entry the
  // agent carries out give 05 00 00 23. Keys on buttons 9 and 10 go out as a one-key macro. A
  // record bound to another key gets a table entry, and one bound to key 200 gets the button's
  // factory entry.
  const Case cases[] = {
      {"recorded macro", Record(0, 0, 3, 3), 72, Entry{0x53, 0, 0, 2}, {}},
      {"text", Record(1, 0, 2, 2), 76, Entry{0x05, 0, 0, 0x23}, {}},
      {"launch", Record(6, 0, 5, 5), 84, Entry{0x05, 0, 0, 0x23}, {}},
      {"key", Record(2, 0x41, 4, 4), 88, Entry{0x00, 0x04, 0, 0}, {}},
      {"key on button 9 goes out as a macro", Record(2, 0x41, 9, 9), 100, Entry{0x53, 0, 0, 8},
       {"07 05 01 08 00 00 00 00 00 01 80 00 04 00 00 04"}},
      {"key on button 10", Record(2, 0x41, 10, 10), 104, Entry{0x53, 0, 0, 9},
       {"07 05 01 09 00 00 00 00 00 01 80 00 04 00 00 04"}},
      {"table macro", Record(3, 2, 6, 6), 80, Entry{0x53, 0, 0, 5}, {"07 05 01 05 00 00 00 00 00 01 80 00 B9 00 00 B9"}},
      {"table macro past the table", Record(3, 9, 6, 6), 80, std::nullopt, {}},
      {"multimedia", Record(4, 0, 1, 1), 68, Entry{0x04, 0, 0, 0xE9}, {}},
      {"multimedia the agent carries out", Record(4, 5, 1, 1), 68, Entry{0x05, 0, 0, 0x23}, {}},
      {"multimedia previous track", Record(4, 9, 7, 7), 92, Entry{0x04, 0, 0, 0xB6}, {}},
      {"multimedia past the table", Record(4, 10, 1, 1), 68, std::nullopt, {}},
      {"predefined macro", Record(5, 5, 7, 7), 92, Entry{0x53, 0, 0, 6},
       {"07 05 01 06 00 00 00 00 00 01 80 00 E2 80 00 3D 00 00 E2 00 00 3D"}},
      {"predefined past the table", Record(5, 9, 7, 7), 92, std::nullopt, {}},
      {"off", Record(7, 0, 8, 8), 96, Entry{0, 0, 0, 0}, {}},
      {"unknown kind", Record(8, 0, 8, 8), 96, std::nullopt, {}},
      {"unknown kind, other key", Record(9, 0, 200, 8), 96, std::nullopt, {}},
      {"bound to no key: the factory entry", Record(3, 2, 200, 1), 68, Entry{0x02, 0xF0, 0, 0}, {}},
      {"bound to another key", Record(0, 0, 4, 6), 80, Entry{0x02, 0xF8, 0, 0x03}, {}},
      {"no button", Record(0, 0, 0, 0), std::nullopt, std::nullopt, {}},
      {"button 11", Record(0, 0, 11, 11), std::nullopt, std::nullopt, {}},
      {"RestoreID 200", Record(0, 0, 200, 200), std::nullopt, std::nullopt, {}},
  };
  // The mapper knows only virtual key 0x41, as code 0x04; every other key maps to 0.
  const KeyCodeMapper map = [](uint32_t vk) -> uint32_t { return vk == 0x41 ? 0x04 : 0; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ButtonEncoding encoding = EncodeButton(c.record, map);
    EXPECT_EQ(encoding.offset, c.offset);
    EXPECT_EQ(encoding.entry, c.entry);
    std::vector<std::string> macros;
    for (const Page& page : encoding.macros) macros.push_back(Hex(page));
    EXPECT_EQ(macros, c.macros);
    // Over a page of EE, the patch may change bytes only among the four at the entry's offset. It
    // changes nothing when the encoding has no entry or no offset.
    Page page = Reported();
    PatchButtonEntry(page, encoding);
    const Changed changed = Changes(Reported(), page);
    if (c.entry && c.offset) {
      for (const auto& [at, value] : changed) {
        EXPECT_GE(at, *c.offset);
        EXPECT_LT(at, *c.offset + 4);
      }
    } else {
      EXPECT_TRUE(changed.empty());
    }
  }
}

TEST(Pw6Buttons, TheTablesOfThePart) {
  // Indexed by RestoreID: button 1 has code 0, button 2 code 2 and button 3 code 1, so device
  // order differs from button numbers. Index 0 repeats code 0.
  EXPECT_EQ(g_pw6ButtonCodes, (std::array<uint8_t, 11>{0, 0, 2, 1, 5, 4, 3, 6, 7, 8, 9}));
  EXPECT_EQ(g_pw6DefaultButtons[3], (Entry{0x71, 0xF0, 0, 0}));
  EXPECT_EQ(g_pw6DefaultButtons[6], (Entry{0x02, 0, 0, 0}));
  EXPECT_EQ(g_pw6DefaultButtons[9], (Entry{0x02, 0xF3, 0, 0}));
  // The EveryMenuKind cases show index 0 of this table as E9 and index 9 as B6, with 10 past the
  // end.
  EXPECT_EQ(g_pw6MultimediaEntries[7], (Entry{0x04, 0, 0, 0xCD}));
  // Nine table keys, indexes 0..8, with index 8 repeating B7.
  EXPECT_EQ(g_pw6TableMacros, (std::array<uint8_t, 9>{0xB7, 0xB8, 0xB9, 0xC2, 0xBA, 0xBB, 0xC0, 0xC1, 0xB7}));
}

TEST(Pw6Settings, PerformanceBytesOverTheReportedPage) {
  MOUSE_PERFORMANCE_DATA performance;
  performance.DPI_X = {8, 16, 64};
  performance.DPI_Y = {1, 2, 3};
  performance.mLiftHeight = 3;
  performance.mPollingRate = 2;
  DEVICE_LIGHTING_DATA lighting{};
  Page page = Reported();
  // The patch writes the header 07 01 01 into bytes 0..2, the X steps into 8..10 and the Y steps
  // into 14..16. The Y steps repeat X while the separate-Y flag is off. Byte 43 takes angle
  // snapping, 44 the lift height, 45 the polling code of rate 2, and 50..54 are zeroed.
  PatchSettingsPage(page, performance, lighting, 0, 0, 0);
  EXPECT_EQ(Changes(Reported(), page), (Changed{{0, 0x07}, {1, 0x01}, {2, 0x01}, {8, 8}, {9, 16}, {10, 64}, {14, 8},
                                                {15, 16}, {16, 64}, {43, 0}, {44, 3}, {45, 2}, {50, 0}, {51, 0},
                                                {52, 0}, {53, 0}, {54, 0}}));

  // Separate Y steps, angle snapping, and a polling rate without a code: the device keeps its own.
  performance.bEnableXYSentisivity = 1;
  performance.bAngleSnapping = 1;
  performance.mPollingRate = 7;
  page = Reported();
  PatchSettingsPage(page, performance, lighting, 0, 0, 0);
  // With the flag set, the Y steps are written as they are.
  EXPECT_EQ(Bytes(page, 14, 3), "01 02 03");
  EXPECT_EQ(page[43], 1);
  // Rate 7 has no code, so byte 45 keeps the 0xEE the device reported.
  EXPECT_EQ(page[45], 0xEE);
  // Rates 0..3 give codes 8, 4, 2 and 1.
  for (uint8_t rate : {0, 1, 2, 3}) EXPECT_EQ(PollingCode(rate), (std::array<uint8_t, 4>{8, 4, 2, 1})[rate]);
}

TEST(Pw6Settings, LightingBytes) {
  struct Case {
    const char* name;
    uint8_t mode;
    uint8_t subMode;
    int32_t found;
    int32_t wParam;
    int32_t count;   // ColorCount of row 7 and row 2
    std::string bytes;  // 55..60 afterwards ("EE": kept)
  };
  const Case cases[] = {
      {"mode 7", 7, 1, 1, 1, 4, "07 03 04 04 04 04"},
      {"mode 2", 2, 1, 1, 1, 4, "01 03 04 04 04 04"},
      {"mode 8 takes its sub-mode and has no row", 8, 3, 1, 1, 4, "03 00 00 00 00 00"},
      {"mode 0 has no code and no row", 0, 1, 1, 1, 4, "EE 00 00 00 00 00"},
      {"mode 9", 9, 1, 1, 1, 4, "EE 00 00 00 00 00"},
      {"nothing found", 7, 1, 0, 1, 4, "05 00 04 04 04 04"},
      {"wParam 0 leaves the mode", 7, 1, 1, 0, 4, "EE 03 04 04 04 04"},
      {"a count of ten", 2, 1, 1, 1, 10, "01 03 0A 0A 0A 0A"},
      {"a count the device does not know", 2, 1, 1, 1, 11, "01 03 EE EE EE EE"},
      {"a negative count", 2, 1, 1, 1, -1, "01 03 EE EE EE EE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MOUSE_PERFORMANCE_DATA performance{};
    DEVICE_LIGHTING_DATA lighting{};
    lighting.Mode = c.mode;
    lighting.SubMode = c.subMode;
    lighting.Brightness = {9, 3, 9, 9, 9, 9, 3};
    lighting.ColorCount[1] = c.count;
    lighting.ColorCount[6] = c.count;
    Page page = Reported();
    // Byte 55 takes the mode's code: 07 for mode 7, 01 for mode 2, the sub-mode for mode 8, 05
    // when nothing is found. It is kept for modes 0 and 9 or a wParam of 0. Byte 56 takes the
    // brightness of the mode's row, 3 here. Bytes 57..60 take that row's colour count, kept for 11
    // or -1.
    PatchSettingsPage(page, performance, lighting, c.found, c.wParam, 1);
    EXPECT_EQ(Bytes(page, 55, 6), c.bytes);
    EXPECT_EQ(page[3], 0xEE);  // byte 3 stays as read
  }
  // No lighting files: none of them.
  Page page = Reported();
  // A last argument of 0 leaves all six lighting bytes as reported, whatever found and wParam say.
  PatchSettingsPage(page, MOUSE_PERFORMANCE_DATA{}, DEVICE_LIGHTING_DATA{}, 1, 1, 0);
  EXPECT_EQ(Bytes(page, 55, 6), "EE EE EE EE EE EE");
}

// A lighting record whose colours and fields are easy to find in a page.
DEVICE_LIGHTING_DATA Lighting(uint8_t mode) {
  DEVICE_LIGHTING_DATA lighting{};
  lighting.Mode = mode;
  for (size_t m = 0; m < kDeviceModes; ++m) {
    // Each colour is 0x100000 × (m + 1) + 0x100 × k + 0x10 and goes out low byte first as 10 kk
    // m0; row 1 colour 3, for instance, is 10 03 20.
    for (size_t k = 0; k < kDeviceColours; ++k) lighting.ColorAdded[m][k] = 0x100000u * (m + 1) + 0x100u * k + 0x10u;
  }
  lighting.ColorAdded[1][0] = 0x0000FF;  // red
  lighting.ColorAdded[1][1] = 0x00FF00;  // green
  lighting.ColorAdded[1][2] = 0xFF0000;  // blue
  lighting.ColorCount = {2, 3, 4, 5, 6, 7, 8};
  lighting.BasicAdvanceSwitch = {0x010101, 0x020202, 0x030303, 0x040404, 0x050505, 0x060606, 0x070707};
  lighting.Speed = {0, 3, 0, 0, 0, 0, 4};
  lighting.Direction = {0, 0, 0, 0, 0, 0, 1};
  return lighting;
}

TEST(Pw6Lighting, PageZeroEnabled) {
  const DEVICE_LIGHTING_DATA lighting = Lighting(2);
  Page page = Reported();
  PatchLightingPage0(page, lighting, 1);
  // The header 07 08 01 00 is written, and bytes 4..7 keep what the device reported.
  EXPECT_EQ(Bytes(page, 0, 8), "07 08 01 00 EE EE EE EE");
  EXPECT_EQ(Bytes(page, 8, 8), "3C 3C 3C 3C 3C 01 01 01");  // row 1, speed 3: period 60
  // Three colours over 20 LEDs: 7, 7, 6.
  EXPECT_EQ(Bytes(page, 16, 60), Repeat("FF 00 00", 7) + " " + Repeat("00 FF 00", 7) + " " + Repeat("00 00 FF", 6));
  // The row's nine colours, three bytes each, fill bytes 76..183 four times over.
  const std::string nine = "FF 00 00 00 FF 00 00 00 FF 10 03 20 10 04 20 10 05 20 10 06 20 10 07 20 10 08 20";
  for (size_t copy = 0; copy < 4; ++copy) EXPECT_EQ(Bytes(page, 76 + 27 * copy, 27), nine);
  // Twenty words from the mode's first colour: its row, the next row, two colours of the one after.
  EXPECT_EQ(Bytes(page, 184, 60), nine + " 10 00 30 10 01 30 10 02 30 10 03 30 10 04 30 10 05 30 10 06 30 10 07 30"
                                         " 10 08 30 10 00 40 10 01 40");
  // The last 20 bytes start the LEDs again in the first colour and stop at the page's end, two
  // bytes into the seventh.
  EXPECT_EQ(Bytes(page, 244, 20), Repeat("FF 00 00", 6) + " FF 00");
}

TEST(Pw6Lighting, PageZeroOfModeSevenWalksOnIntoTheFieldsAfterTheColours) {
  const DEVICE_LIGHTING_DATA lighting = Lighting(7);
  Page page = Reported();
  PatchLightingPage0(page, lighting, 1);
  EXPECT_EQ(Bytes(page, 8, 8), "00 00 00 00 00 00 00 00");  // no speed period for rows 5 and 6; direction 1
  // Nine colours of row 6, then ColorCount[0..6], then BasicAdvanceSwitch[0..3], as the device received them.
  EXPECT_EQ(Bytes(page, 184, 27), "10 00 70 10 01 70 10 02 70 10 03 70 10 04 70 10 05 70 10 06 70 10 07 70 10 08 70");
  // Mode 7 starts at word 54, so the twenty words run through row 6 into the seven ColorCount
  // words and then BasicAdvanceSwitch[0..3], three bytes each.
  EXPECT_EQ(Bytes(page, 211, 21), "02 00 00 03 00 00 04 00 00 05 00 00 06 00 00 07 00 00 08 00 00");
  EXPECT_EQ(Bytes(page, 232, 12), "01 01 01 02 02 02 03 03 03 04 04 04");
  // Eight colours: 3, 3, 3, 3, 2, 2, 2, 2 LEDs.
  EXPECT_EQ(Bytes(page, 16, 9), "10 00 70 10 00 70 10 00 70");
  // The last two LEDs, bytes 70..75, hold colour 7 of row 6.
  EXPECT_EQ(Bytes(page, 70, 6), "10 07 70 10 07 70");

  // Mode 6: its row, the row of mode 7, and ColorCount[0..1].
  PatchLightingPage0(page, Lighting(6), 1);
  // Mode 6 starts the walk at word 45, so words 18 and 19, from byte 238, are ColorCount[0] and
  // [1].
  EXPECT_EQ(Bytes(page, 184 + 54, 6), "02 00 00 03 00 00");
}

TEST(Pw6Lighting, DeviceLightingWordWalksTheFieldsInOrder) {
  DEVICE_LIGHTING_DATA lighting = Lighting(1);
  lighting.ControlData[0][0] = 0x44;
  lighting.ControlData[0][3] = 0x11;
  lighting.ControlData[6][107] = 0x99;
  lighting.NodsCount[6] = 5;
  // Words 0..62 are the 7 × 9 colours, 63..69 ColorCount and 70..76 BasicAdvanceSwitch. From 77
  // comes ControlData, four bytes to a word with the low byte first, so [0][0] and [0][3] make
  // 0x11000044.
  EXPECT_EQ(DeviceLightingWord(lighting, 62), lighting.ColorAdded[6][8]);
  EXPECT_EQ(DeviceLightingWord(lighting, 63), 2u);
  EXPECT_EQ(DeviceLightingWord(lighting, 70), 0x010101u);
  EXPECT_EQ(DeviceLightingWord(lighting, 77), 0x11000044u);
  // ControlData[6][107] is byte 6 × 108 + 107 = 755, the top byte of word 188 of that area;
  // NodsCount follows at 77 + 189.
  EXPECT_EQ(DeviceLightingWord(lighting, 77 + 188), 0x99000000u);
  EXPECT_EQ(DeviceLightingWord(lighting, 77 + 189 + 6), 5u);
  // Past NodsCount[6], and far past the end, the word is 0.
  EXPECT_EQ(DeviceLightingWord(lighting, 77 + 189 + 7), 0u);
  EXPECT_EQ(DeviceLightingWord(lighting, 100000), 0u);
}

TEST(Pw6Lighting, PageZeroDisabledAndCountsWithoutASpread) {
  Page page = Reported();
  // With the last argument 0, the header and the period and direction bytes are still written,
  // 16..75 are kept, and 76 to the page's end are zeroed.
  PatchLightingPage0(page, Lighting(2), 0);
  Changed expected = {{0, 7}, {1, 8}, {2, 1}, {3, 0}};
  for (size_t i = 8; i < 13; ++i) expected.push_back({i, 60});
  for (size_t i = 13; i < 16; ++i) expected.push_back({i, 1});
  for (size_t i = 76; i < 264; ++i) expected.push_back({i, 0});
  EXPECT_EQ(Changes(Reported(), page), expected);  // 16..75 keep what the device reported

  // Counts that LedColours refuses leave the LED bytes as reported.
  for (int32_t count : {0, 1, 11, -3}) {
    DEVICE_LIGHTING_DATA lighting = Lighting(2);
    lighting.ColorCount[1] = count;
    page = Reported();
    PatchLightingPage0(page, lighting, 1);
    EXPECT_EQ(Bytes(page, 16, 60), Repeat("EE", 60)) << count;
  }
  DEVICE_LIGHTING_DATA ten = Lighting(2);
  ten.ColorCount[1] = 10;
  // This patches the page left by the last loop pass; with ten colours, every LED takes the row's
  // first colour.
  PatchLightingPage0(page, ten, 1);
  EXPECT_EQ(Bytes(page, 16, 60), Repeat("FF 00 00", 20));

  // A mode without a row: an empty row (no period, direction 0, black), no LED spread.
  page = Reported();
  // Mode 0 has no row: no period, direction bytes 01, LEDs kept and a zeroed word area.
  PatchLightingPage0(page, Lighting(0), 1);
  EXPECT_EQ(Bytes(page, 8, 8), "00 00 00 00 00 01 01 01");
  EXPECT_EQ(Bytes(page, 16, 3), "EE EE EE");
  EXPECT_EQ(Bytes(page, 184, 6), "00 00 00 00 00 00");
}

TEST(Pw6Lighting, SpeedPeriods) {
  struct Case {
    uint8_t mode;
    uint8_t speed;
    uint8_t period;
  };
  const Case cases[] = {{1, 0, 240}, {2, 8, 2}, {3, 4, 2}, {3, 5, 0}, {4, 2, 8}, {5, 3, 10},
                        {5, 9, 0},   {6, 0, 0}, {7, 2, 0}, {0, 0, 0}, {8, 0, 0}};
  for (const Case& c : cases) {
    DEVICE_LIGHTING_DATA lighting{};
    lighting.Mode = c.mode;
    // Only modes 1..7 have a Speed row to set; modes 0 and 8 give period 0.
    if (c.mode >= 1 && c.mode <= 7) lighting.Speed[c.mode - 1u] = c.speed;
    EXPECT_EQ(SpeedPeriod(lighting), c.period) << int{c.mode} << "/" << int{c.speed};
  }
}

TEST(Pw6Lighting, LedSpreadTable) {
  // Every count in the accepted range gives twenty LED colour indexes.
  for (int32_t count = kMinLedColours; count <= kMaxLedColours; ++count) {
    const auto leds = LedColours(count);
    ASSERT_TRUE(leds);
    // Colour indexes rise through the LEDs and stay below the count and the row's nine colours.
    EXPECT_TRUE(std::is_sorted(leds->begin(), leds->end())) << count;
    EXPECT_LT(leds->back(), std::min<int32_t>(count, 9)) << count;
  }
  // Six colours over 20 LEDs are 4, 4, 3, 3, 3, 3; nine are 3, 3, then 2 each.
  EXPECT_EQ(*LedColours(6), (std::array<uint8_t, 20>{0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5}));
  EXPECT_EQ(*LedColours(9), (std::array<uint8_t, 20>{0, 0, 0, 1, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8}));
  EXPECT_FALSE(LedColours(1));
  EXPECT_FALSE(LedColours(11));
}

TEST(Pw6Lighting, PageOne) {
  DEVICE_LIGHTING_DATA lighting = Lighting(2);
  lighting.ColorAdded[1][0] = 0x112233;
  Page page = Reported();
  PatchLightingPage1(page, lighting, 1);
  // Byte 8 is 11, the third byte of the first colour, and bytes 9..47 repeat that colour, low byte
  // first, thirteen times.
  EXPECT_EQ(Bytes(page, 0, 9), "07 08 01 01 EE EE EE EE 11");
  EXPECT_EQ(Bytes(page, 9, 39), Repeat("33 22 11", 13));
  EXPECT_EQ(Bytes(page, 48, 20), Repeat("00", 20));
  // Bytes 68..94 hold the row's nine colours split by byte: all the low bytes, then the middle
  // bytes, then the high bytes.
  EXPECT_EQ(Bytes(page, 68, 9), "33 00 00 10 10 10 10 10 10");
  EXPECT_EQ(Bytes(page, 77, 9), "22 FF 00 03 04 05 06 07 08");
  EXPECT_EQ(Bytes(page, 86, 9), "11 00 FF 20 20 20 20 20 20");
  // Byte 95 is 0C and byte 96 is the row's colour count, 3.
  EXPECT_EQ(Bytes(page, 95, 3), "0C 03 EE");

  page = Reported();
  lighting.ColorCount[1] = 12;
  // Disabled, bytes 9..11 and 44..47 are zero, bytes 8 and 95 are still written, and byte 96 keeps
  // what was reported.
  PatchLightingPage1(page, lighting, 0);
  EXPECT_EQ(Bytes(page, 8, 4), "11 00 00 00");
  EXPECT_EQ(Bytes(page, 44, 4), "00 00 00 00");
  EXPECT_EQ(Bytes(page, 95, 2), "0C EE");
}

TEST(Pw6Input, Decoder) {
  struct Case {
    const char* name;
    std::vector<uint8_t> report;
    std::optional<uint8_t> key;
    bool event;
  };
  const Case cases[] = {
      {"a button the agent carries out", {0, 0x07, 0xA3, 0x2E, 0x97, 0x20, 0x02, 5}, 5, false},
      {"the device event", {0, 0x02, 0x03, 0x7F, 0x01, 0, 0, 0}, std::nullopt, true},
      {"the device event, any byte 3", {0, 0x02, 0x03, 0x00, 0x01, 0, 0, 0}, std::nullopt, true},
      {"a report id", {7, 0x07, 0xA3, 0x2E, 0x97, 0x20, 0x02, 5}, std::nullopt, false},
      {"another vendor", {0, 0x07, 0xA3, 0x2E, 0x98, 0x20, 0x02, 5}, std::nullopt, false},
      {"an event with a tail", {0, 0x02, 0x03, 0x00, 0x01, 0, 0, 1}, std::nullopt, false},
      {"short", {0, 0x07, 0xA3, 0x2E, 0x97, 0x20, 0x02}, std::nullopt, false},
      {"empty", {}, std::nullopt, false},
      {"longer reports are read by their first eight bytes", {0, 0x07, 0xA3, 0x2E, 0x97, 0x20, 0x02, 9, 0xFF}, 9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // pw6_protocol_fuzz takes the report behind its length first.
    std::vector<uint8_t> seed{static_cast<uint8_t>(c.report.size())};
    seed.insert(seed.end(), c.report.begin(), c.report.end());
    qm::test::SaveFuzzSeed("pw6_protocol_fuzz", seed);
    const InputReportAction action = DecodeInputReport(c.report, 0x12);
    EXPECT_EQ(action.key, c.key);
    EXPECT_EQ(action.deviceEvent, c.event);
  }
}

}  // namespace
}  // namespace qm::pw6::test
