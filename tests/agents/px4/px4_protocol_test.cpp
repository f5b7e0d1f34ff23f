/*
 * Tests the PX4 protocol layer by rendering each list of output reports with Lines into short text
 * lines and comparing them with hand-written expectations. In these lines "C" starts a command,
 * "D" a data row, and "P", "R" and "W1000" are the pause, read and wait steps. The tests cover the
 * fixed and performance commands, lighting, macro packing, the keyboard key table and the button
 * slot table. They also drive ButtonTableCapture through OnInputReport: Begin, then replies, then
 * End, including replies sent from a second thread. Records and macro words come from the
 * px4_test_util helpers.
 */
#include "agents/px4/px4_protocol.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/win/debug_log.h"
#include "tests/agents/px4/px4_test_util.h"
#include "tests/support/test_support.h"

namespace qm::px4 {
namespace {

using test::Delay;
using test::Lines;
using test::Press;
using test::Record;
using test::Release;
using test::SetWords;
using Strings = std::vector<std::string>;

// A data row whose eight bytes are all zero, used to pad tables whose entries are unset.
const std::string kZeroRow = "D 00 00 00 00 00 00 00 00";

Strings ZeroRows(size_t n) { return Strings(n, kZeroRow); }

// Takes a by value so it can append b and return the result without touching the caller's list.
Strings Concat(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- fixed commands and performance ----------------------------------------------------------

TEST(Px4Commands, FixedCommands) {
  // These commands take no input, so each always yields the same single line.
  EXPECT_EQ(Lines(SendCommand03()), Strings{"C 07 03 00 00 00 00 00 00"});
  EXPECT_EQ(Lines(SendCommand07()), Strings{"C 07 07 01 00 00 00 00 00"});
  EXPECT_EQ(Lines(SendCommand0F()), Strings{"C 07 0F 01 02 02 00 00 00"});
}

// The polling rate goes into byte 3 unchanged, with no range check, so 0 and 255 appear exactly as
// stored.
TEST(Px4Commands, PollingRateIsSentAsStored) {
  for (uint8_t rate : {uint8_t{0}, uint8_t{2}, uint8_t{255}}) {
    MOUSE_PERFORMANCE_DATA p;
    p.mPollingRate = rate;
    char want[40];
    // Builds the expected line from the rate, e.g. rate 2 gives "C 07 01 02 00 00 00 00 00".
    std::snprintf(want, sizeof want, "C 07 01 %02X 00 00 00 00 00", rate);
    EXPECT_EQ(Lines(SendCommand01(p)), Strings{want});
  }
}

// The header is followed by one data row holding DpiCode of each X step: 8 gives 0x12 (18) and 16
// gives 0x24 (36).
TEST(Px4Commands, DpiTableOfTheDefaultSteps) {
  MOUSE_PERFORMANCE_DATA p;
  p.DPI_X = {8, 16, 64};
  p.DPI_Y = {99, 99, 99};  // only the X steps are sent
  // 64 lies above the table: clamped to 50, code 115 (0x73).
  EXPECT_EQ(Lines(SendDpiTable(p)), (Strings{"C 07 06 01 10 00 00 00 00", "D 12 24 73 00 00 00 00 00"}));
}

// Values 0 to 2 all share the lowest code 4, and every value from 50 up shares the top code 115,
// so the table is clamped at both ends.
TEST(Px4Commands, DpiCodesAtAndBeyondTheTableEnds) {
  struct Case {
    uint8_t value, code;
  } cases[] = {{0, 4}, {1, 4}, {2, 4}, {3, 6}, {8, 18}, {22, 50}, {49, 113}, {50, 115}, {51, 115}, {64, 115}, {255, 115}};
  // The value is streamed as int so that a failing uint8_t prints as a number, not a character.
  for (const Case& c : cases) EXPECT_EQ(DpiCode(c.value), c.code) << int{c.value};
}

// ---- lighting --------------------------------------------------------------------------------

DEVICE_LIGHTING_DATA Lighting(uint8_t mode, int32_t enable) {
  // For mode index m and colour i, the colour is 0x00302010 + m*0x10000 + i, so each colour is
  // distinct and nonzero. For example m=2, i=0 gives 0x00322010. Brightness and speed are m+1.
  DEVICE_LIGHTING_DATA l;
  l.Mode = mode;
  l.IsEnble = enable;
  for (size_t m = 0; m < kDeviceModes; ++m) {
    for (size_t i = 0; i < kDeviceColours; ++i) l.ColorAdded[m][i] = 0x00302010u + uint32_t(m) * 0x10000u + uint32_t(i);
    l.ColorCount[m] = 3;
    l.Brightness[m] = static_cast<uint8_t>(m + 1);
    l.Speed[m] = static_cast<uint8_t>(m + 1);
  }
  return l;
}

// Mode is 1-based. Mode 3 reads index 2, whose first colour 0x00322010 is sent low byte first as
// 10 20 32. With IsEnble 0 the colour bytes are zero.
TEST(Px4Lighting, ColourIsModesFirstColourWhenEnabled) {
  EXPECT_EQ(Lines(SendCommand0A(Lighting(1, 1))), Strings{"C 07 0A 01 00 10 20 30 00"});
  EXPECT_EQ(Lines(SendCommand0A(Lighting(3, 1))), Strings{"C 07 0A 01 00 10 20 32 00"});
  EXPECT_EQ(Lines(SendCommand0A(Lighting(7, 1))), Strings{"C 07 0A 01 00 10 20 36 00"});
  EXPECT_EQ(Lines(SendCommand0A(Lighting(1, 0))), Strings{"C 07 0A 01 00 00 00 00 00"});
}

TEST(Px4Lighting, BrightnessOnlyWhenEnabled) {
  // Mode 2 reads Brightness[1], which the helper set to 2.
  EXPECT_EQ(Lines(SendCommand0C(Lighting(2, 1))), Strings{"C 07 0C 01 00 02 00 00 00"});
  EXPECT_EQ(Lines(SendCommand0C(Lighting(2, 0))), Strings{"C 07 0C 01 00 00 00 00 00"});
}

// Speed 1 and 2 have their own codes for both commands. Speed 3 and 4 differ only for 0E. Every
// other speed, including 0 and 255, falls back to 30 and 8.
TEST(Px4Lighting, SpeedCodes) {
  struct Case {
    uint8_t speed, code0E, code0B;
  } cases[] = {{0, 30, 8}, {1, 20, 4}, {2, 10, 2}, {3, 5, 8}, {4, 2, 8}, {5, 30, 8}, {255, 30, 8}};
  for (const Case& c : cases) {
    DEVICE_LIGHTING_DATA l = Lighting(2, 1);
    // Mode 2 reads index 1, so only Speed[1] has to change.
    l.Speed[1] = c.speed;
    EXPECT_EQ(SendCommand0E(l)[0].bytes, (ReportBytes{7, 0x0E, 1, 1, c.code0E, 0, 0, 0})) << int{c.speed};
    EXPECT_EQ(SendCommand0B(l)[0].bytes, (ReportBytes{7, 0x0B, 1, 0, c.code0B, 0, 0, 0})) << int{c.speed};
  }
  DEVICE_LIGHTING_DATA mode4 = Lighting(4, 1);
  // Under mode 4 the 0B byte is 0, even with a speed of 1 that gives code 4 under mode 2.
  mode4.Speed[3] = 1;
  EXPECT_EQ(Lines(SendCommand0B(mode4)), Strings{"C 07 0B 01 00 00 00 00 00"});
}

TEST(Px4Lighting, ColourListRowsThenAnExtraPause) {
  // Expected: the header, then nine colour rows (two filled, seven zero), then a trailing "P". Row
  // i carries colour i of mode index 1, i.e. 0x00312010 + i, low byte first.
  DEVICE_LIGHTING_DATA l = Lighting(2, 0);  // the list does not depend on IsEnble
  l.ColorCount[1] = 2;
  EXPECT_EQ(Lines(SendCommand19(l)),
            Concat({"C 07 19 01 00 1B 00 00 00", "D 10 20 31 00 00 00 00 00", "D 11 20 31 00 00 00 00 00"},
                   Concat(ZeroRows(7), {"P"})));
}

// Eleven reports are the header, nine rows and the pause. Negative counts give no filled rows, and
// counts above nine fill all nine.
TEST(Px4Lighting, ColourCountOutsideTheRowsIsBounded) {
  for (int32_t count : {-5, 0, 9, 10, 1000}) {
    DEVICE_LIGHTING_DATA l = Lighting(1, 1);
    l.ColorCount[0] = count;
    Reports r = SendCommand19(l);
    ASSERT_EQ(r.size(), 11u);
    size_t filled = 0;
    // Counting rows that are not all zero works because every colour the helper sets is nonzero.
    for (size_t i = 1; i <= 9; ++i) filled += r[i].bytes != ReportBytes{};
    EXPECT_EQ(filled, static_cast<size_t>(std::clamp(count, 0, 9))) << count;
  }
}

TEST(Px4Lighting, ModeOutsideTheRecordReadsAsAnEmptyEntry) {
  // Modes 0, 8 and 255 read as an all-zero entry. Colour and brightness bytes are zero, and speed
  // 0 maps to the fallback codes 0x1E and 8, matching the speed 0 case above.
  for (uint8_t mode : {uint8_t{0}, uint8_t{8}, uint8_t{255}}) {
    DEVICE_LIGHTING_DATA l = Lighting(mode, 1);
    EXPECT_EQ(Lines(SendCommand0A(l)), Strings{"C 07 0A 01 00 00 00 00 00"});
    EXPECT_EQ(Lines(SendCommand0C(l)), Strings{"C 07 0C 01 00 00 00 00 00"});
    EXPECT_EQ(Lines(SendCommand0E(l)), Strings{"C 07 0E 01 01 1E 00 00 00"});
    EXPECT_EQ(Lines(SendCommand0B(l)), Strings{"C 07 0B 01 00 08 00 00 00"});
    EXPECT_EQ(Lines(SendCommand19(l)), Concat({"C 07 19 01 00 1B 00 00 00"}, Concat(ZeroRows(9), {"P"})));
  }
}

// ---- macros ----------------------------------------------------------------------------------

// The 38 rows of a stream whose first bytes are given (the rest zero).
Strings MacroRows(const std::vector<uint8_t>& head) {
  // The stream is split into kMacroRows rows of seven stream bytes plus a trailing 00, so only the
  // first 7*kMacroRows bytes of the stream are sent.
  MacroStream stream{};
  std::copy(head.begin(), head.end(), stream.begin());
  Strings out;
  for (size_t n = 0; n < kMacroRows; ++n) {
    std::string line = "D";
    char buf[4];
    for (size_t b = 0; b < 7; ++b) {
      std::snprintf(buf, sizeof buf, " %02X", stream[7 * n + b]);
      line += buf;
    }
    out.push_back(line + " 00");
  }
  return out;
}

TEST(Px4Macro, OneKeyPress) {
  // Restore id 3 gives slot 2 in the header. The stream starts with 00 01, then one unit: 0x80 for
  // a press, delay 0, key 04.
  KEY_FUNCTION_DATA r = Record(kKeyFunctionMacro, 0, 3, 3);
  SetWords(r, {Press(0x04)});
  Strings want = Concat({"C 07 05 01 02 00 00 00 00", "D 00 01 80 00 04 00 00 00"}, ZeroRows(37));
  EXPECT_EQ(Lines(SendMacro(r)), want);
}

// Three presses take stream bytes 2..10. Row 1 holds bytes 0..6 and row 2 holds bytes 7..13, so a
// unit can span two rows.
TEST(Px4Macro, RowsCarrySevenStreamBytesEach) {
  KEY_FUNCTION_DATA r = Record(kKeyFunctionMacro, 0, 1, 1);
  SetWords(r, {Press(0x04), Press(0x05), Press(0x06)});
  Strings lines = Lines(SendMacro(r));
  ASSERT_EQ(lines.size(), 39u);
  EXPECT_EQ(lines[1], "D 00 01 80 00 04 80 00 00");
  EXPECT_EQ(lines[2], "D 05 80 00 06 00 00 00 00");
}

// Each unit's first byte is 0x80 for a press, or 0 for a release, OR'd with the delay's high bits.
// The second byte is the low bits and the third is the key. The delay is the sum of pending delays
// divided by 5 with truncation. For example, 100 gives 0x14, and 3 x 60000 is capped at 65535,
// giving 13107 (0x3333) and first byte 0xB3.
TEST(Px4Macro, PackingTable) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    std::vector<uint8_t> stream;
  } cases[] = {
      {"delay before a release", {Delay(100), Release(0x04)}, {0, 1, 0x00, 0x14, 0x04}},
      {"press, wait, release",
       {Press(0x04), Delay(100), Release(0x04)},
       {0, 1, 0x80, 0x00, 0x04, 0x00, 0x14, 0x04}},
      {"consecutive delays add up", {Delay(100), Delay(50), Press(0x05)}, {0, 1, 0x80, 0x1E, 0x05}},
      {"delays add up to a 16-bit cap",
       {Delay(60000), Delay(60000), Delay(60000), Press(0x05)},
       {0, 1, 0xB3, 0x33, 0x05}},
      {"a word with a delay and a key: delay, then key", {Press(0x04, 100)}, {0, 1, 0x80, 0x14, 0x04}},
      {"a delay word and a word with both", {Delay(50), Release(0x04, 50)}, {0, 1, 0x00, 0x14, 0x04}},
      {"a trailing delay still goes out", {Press(0x04), Delay(50)}, {0, 1, 0x80, 0x00, 0x04, 0x00, 0x0A, 0x00}},
      {"delays below one tick give a zero delay", {Delay(4), Press(0x04)}, {0, 1, 0x80, 0x00, 0x04}},
      {"empty words and typed words without key or delay", {0, 2, 1, Press(0x04)}, {0, 1, 0x80, 0x00, 0x04}},
      {"any type but 1 is a press", {MacroEvent{7, 0x09, 0}.ToWord()}, {0, 1, 0x80, 0x00, 0x09}},
  };
  for (const Case& c : cases) {
    KEY_FUNCTION_DATA r = Record(kKeyFunctionMacro, 0, 1, 1);
    SetWords(r, c.words);
    MacroStream want{};
    std::copy(c.stream.begin(), c.stream.end(), want.begin());
    // Restore id 1 gives slot 0, hence the 00 in the header.
    EXPECT_EQ(PackMacroStream(r), want) << c.name;
    EXPECT_EQ(Lines(SendMacro(r)), Concat({"C 07 05 01 00 00 00 00 00"}, MacroRows(c.stream))) << c.name;
  }
}

TEST(Px4Macro, WordsAfterTheLastEntryAreNotRead) {
  // The only nonempty word is the last one inside the entries. It still appears as the first unit,
  // so the packer reads up to and including that word and skips the empty words before it.
  KEY_FUNCTION_DATA r = Record(kKeyFunctionMacro, 0, 1, 1);
  std::vector<uint32_t> words(kMacroEntries * kMacroWordsPerEntry, 0);
  words.back() = Press(0x2C);
  SetWords(r, words);
  MacroStream want{};
  want[1] = 1;
  want[2] = 0x80;
  want[4] = 0x2C;
  EXPECT_EQ(PackMacroStream(r), want);
}

TEST(Px4Macro, AFullMacroStopsAtTheStreamEnd) {
  KEY_FUNCTION_DATA r = Record(kKeyFunctionMacro, 0, 1, 1);
  std::vector<uint32_t> words;
  // Every unit is a press with delay 10, i.e. 0x80, 0x02 and a key that cycles through 4..23.
  for (size_t i = 0; i < kMacroEntries * kMacroWordsPerEntry; ++i) words.push_back(Press(static_cast<uint8_t>(4 + i % 20), 10));
  SetWords(r, words);
  MacroStream stream = PackMacroStream(r);
  // 170 units fill bytes 2..511 exactly; the 171st and later are dropped.
  EXPECT_EQ(stream[509], 0x80);
  // The last whole unit is index 169, whose key is 4 + 169 % 20 = 13.
  EXPECT_EQ(stream[510], 0x02);
  EXPECT_EQ(stream[511], static_cast<uint8_t>(4 + 169 % 20));
  Reports reports = SendMacro(r);
  // Byte 259 is the key of unit 85 (4 + 5 = 9). Units 86 and 87 follow with keys 0x0A and 0x0B.
  ASSERT_EQ(reports.size(), 1 + kMacroRows);
  // The last row carries stream bytes 259..265, which end with the 88th unit's key.
  EXPECT_EQ(Lines({reports.back()}), Strings{"D 09 80 02 0A 80 02 0B 00"});
}

// The slot byte is the low byte of restore minus one. For example, 257 gives 256, which is 0, and
// 0 gives -1, which is 0xFF.
TEST(Px4Macro, SlotIsRestoreIdMinusOneLowByte) {
  struct Case {
    int32_t restore;
    uint8_t slot;
  } cases[] = {{1, 0}, {8, 7}, {0, 0xFF}, {-1, 0xFE}, {200, 199}, {257, 0}, {INT32_MIN, 0xFF}, {INT32_MAX, 0xFE}};
  for (const Case& c : cases) {
    KEY_FUNCTION_DATA r = Record(kKeyFunctionMacro, 0, 1, c.restore);
    EXPECT_EQ(SendMacro(r)[0].bytes, (ReportBytes{7, 5, 1, c.slot, 0, 0, 0, 0})) << c.restore;
  }
}

TEST(Px4Macro, FixedKeyCodes) {
  // Sub-menu 0 and sub-menu 8 share the key 0xB7. They differ only in stream byte 1, which is 2
  // for sub-menu 8.
  const uint8_t codes[] = {0xB7, 0xB8, 0xB9, 0xC2, 0xBA, 0xBB, 0xC0, 0xC1, 0xB7};
  for (uint8_t sub = 0; sub < 9; ++sub) {
    KEY_FUNCTION_DATA r = Record(kKeyFunctionKeyCode, sub, 2, 2);
    uint8_t k = codes[sub];
    Strings want = Concat({"C 07 05 01 01 00 00 00 00"},
                          MacroRows({0x00, static_cast<uint8_t>(sub == 8 ? 2 : 1), 0x80, 0x00, k, 0x00, 0x00, k}));
    EXPECT_EQ(Lines(SendMacroData(r)), want) << int{sub};
  }
}

TEST(Px4Macro, PresetShortcuts) {
  struct Case {
    uint8_t sub;
    std::vector<uint8_t> keys;
  } cases[] = {{0, {0xE0, 0xE1, 0x29}}, {1, {0xE3}},       {2, {0xE3, 0x07}}, {3, {0xE0, 0xE2, 0x2B}},
               {4, {0xE0, 0xE3, 0x2B}}, {5, {0xE2, 0x3D}}, {6, {0xE0, 0x06}}, {7, {0xE0, 0x19}},
               {8, {0xE0, 0x1B}}};
  // A shortcut presses all its keys in order, then releases them in the same order.
  for (const Case& c : cases) {
    std::vector<uint8_t> stream = {0x00, 0x01};
    for (uint8_t k : c.keys) stream.insert(stream.end(), {0x80, 0x00, k});
    for (uint8_t k : c.keys) stream.insert(stream.end(), {0x00, 0x00, k});
    // Restore id 4 gives slot 3 in the header.
    KEY_FUNCTION_DATA r = Record(kKeyFunctionShortcut, c.sub, 4, 4);
    EXPECT_EQ(Lines(SendPresetMacro(r)), Concat({"C 07 05 01 03 00 00 00 00"}, MacroRows(stream))) << int{c.sub};
  }
  // The worked example, byte for byte.
  EXPECT_EQ(Lines(SendPresetMacro(Record(kKeyFunctionShortcut, 0, 1, 1)))[1], "D 00 01 80 00 E0 80 00 00");
  // Row 2 continues the same stream. The press units for E1 and 29 are followed by the release
  // unit for E0.
  EXPECT_EQ(Lines(SendPresetMacro(Record(kKeyFunctionShortcut, 0, 1, 1)))[2], "D E1 80 00 29 00 00 E0 00");
  EXPECT_EQ(Lines(SendPresetMacro(Record(kKeyFunctionShortcut, 0, 1, 1)))[3], "D 00 00 E1 00 00 29 00 00");
}

TEST(Px4Macro, SubMenuOutsideTheTablesSendsNothing) {
  // Sub-menus past the nine table entries produce an empty report list, for both fixed key codes
  // and shortcuts.
  for (uint8_t sub : {uint8_t{9}, uint8_t{10}, uint8_t{255}}) {
    EXPECT_TRUE(SendMacroData(Record(kKeyFunctionKeyCode, sub, 1, 1)).empty()) << int{sub};
    EXPECT_TRUE(SendPresetMacro(Record(kKeyFunctionShortcut, sub, 1, 1)).empty()) << int{sub};
  }
}

// ---- key table -------------------------------------------------------------------------------

TEST(Px4KeyTable, EntriesByRestoreIdFromKeyboardKeyRecords) {
  // Only kKeyFunctionKey records count. The entry index is RestoreID minus one, so ids outside
  // 1..8 are dropped, and a later record for the same entry overwrites an earlier one.
  std::vector<KEY_FUNCTION_DATA> records = {
      Record(kKeyFunctionKey, 0x41, 1, 1),   // A -> 04 in entry 0
      Record(kKeyFunctionKey, 0x42, 3, 8),   // B -> 05 in entry 7
      Record(kKeyFunctionKey, 0x43, 2, 2),   // C, replaced below
      Record(kKeyFunctionKey, 0x44, 2, 2),   // D -> 07 in entry 1 (the later record wins)
      Record(kKeyFunctionText, 0x45, 3, 3),  // not a keyboard key
      Record(kKeyFunctionKey, 0x46, 0, 0),   // RestoreID outside 1..8
      Record(kKeyFunctionKey, 0x47, 9, 9),
      Record(kKeyFunctionKey, 0x48, 200, 200),
  };
  // Maps 'A' (0x41) to 0x04, 'B' to 0x05, and so on.
  KeyCodeMapper map = [](uint32_t vk) { return vk - 0x41 + 0x04; };
  // The command is followed by a pause, then eight rows carrying each entry's code in byte 1.
  EXPECT_EQ(Lines(SendKeyAssignments(records, map)),
            (Strings{"C 07 18 00 00 00 00 00 00", "P", "D 00 04 00 00 00 00 00 00", "D 00 07 00 00 00 00 00 00",
                     kZeroRow, kZeroRow, kZeroRow, kZeroRow, kZeroRow, "D 00 05 00 00 00 00 00 00"}));
}

TEST(Px4KeyTable, NoRecordsSendsAZeroTable) {
  // With no records the mapper is never needed, so nullptr is passed and all eight rows stay zero.
  EXPECT_EQ(Lines(SendKeyAssignments({}, nullptr)), Concat({"C 07 18 00 00 00 00 00 00", "P"}, ZeroRows(8)));
}

// ---- button table ----------------------------------------------------------------------------

const Strings kDefaultTable = {"C 07 04 01 28 00 00 00 00", "D 02 F0 00 00 00 00 00 00", "D 02 F1 00 01 00 00 00 00",
                               "D 02 F2 00 02 00 00 00 00", "D 02 F8 00 03 00 00 00 00", "D 02 F9 00 04 00 00 00 00",
                               "D 71 F0 00 00 00 00 00 00", "D 02 F3 00 00 00 00 00 00", "D 02 F4 00 00 00 00 00 00"};

TEST(Px4Buttons, DefaultTableInSlotOrder) {
  EXPECT_EQ(Lines(SendButtonAssignments()), kDefaultTable);
  // Button b lives in slot kSlotOfButton[b], and slot q holds button kSlotOfButton[q]. The same
  // table serves both directions.
  for (size_t b = 0; b < kButtons; ++b) EXPECT_EQ(kSlotOfButton[kSlotOfButton[b]], b);  // its own inverse
}

TEST(Px4Buttons, SlotValueByKind) {
  struct Case {
    uint8_t menu, sub;
    // nullopt marks a sub-menu outside its table or an unknown menu (8). In these cases the caller
    // keeps the slot's current row.
    std::optional<SlotRow> row;
  } cases[] = {
      {kKeyFunctionMacro, 0, SlotRow{0x53, 0, 0, 4}},  {kKeyFunctionText, 0, SlotRow{0x05, 0, 0, 0x23}},
      {kKeyFunctionKey, 0x41, SlotRow{0x03, 4, 0, 0}}, {kKeyFunctionKeyCode, 0, SlotRow{0x53, 0, 0, 4}},
      {kKeyFunctionKeyCode, 8, SlotRow{0x53, 0, 0, 4}}, {kKeyFunctionKeyCode, 9, std::nullopt},
      {kKeyFunctionMedia, 0, SlotRow{0x04, 0, 0, 0xE9}}, {kKeyFunctionMedia, 1, SlotRow{0x04, 0, 0, 0xEA}},
      {kKeyFunctionMedia, 2, SlotRow{0x04, 0, 0, 0xE2}}, {kKeyFunctionMedia, 3, SlotRow{0x05, 0, 0, 0x23}},
      {kKeyFunctionMedia, 6, SlotRow{0x05, 0, 0, 0x23}}, {kKeyFunctionMedia, 7, SlotRow{0x04, 0, 0, 0xCD}},
      {kKeyFunctionMedia, 8, SlotRow{0x04, 0, 0, 0xB5}}, {kKeyFunctionMedia, 9, SlotRow{0x04, 0, 0, 0xB6}},
      {kKeyFunctionMedia, 10, std::nullopt},              {kKeyFunctionShortcut, 8, SlotRow{0x53, 0, 0, 4}},
      {kKeyFunctionShortcut, 9, std::nullopt},            {kKeyFunctionLaunch, 0, SlotRow{0x05, 0, 0, 0x23}},
      {kKeyFunctionOff, 0, SlotRow{0, 0, 0, 0}},          {8, 0, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SlotValue(Record(c.menu, c.sub, 5, 5)), c.row) << int{c.menu} << "/" << int{c.sub};
}

TEST(Px4Buttons, ButtonJLandsOnItsOwnSlotForEveryButton) {
  for (int32_t j = 1; j <= 8; ++j) {
    ButtonSlots slots = DefaultButtonSlots();
    // Assigning Off to button j clears only that button's slot. Each report for slot q sits at
    // index 1 + q, after the header.
    ButtonAssignment a = BuildButtonAssignment(Record(kKeyFunctionOff, 0, j, j), j, 0, slots);
    for (size_t q = 0; q < kButtons; ++q) {
      bool mine = q == kSlotOfButton[static_cast<size_t>(j - 1)];
      EXPECT_EQ(slots[q], mine ? SlotRow{} : DefaultButtonSlots()[q]) << "button " << j << " slot " << q;
      EXPECT_EQ(a.reports[1 + q].bytes[0] == 0 && a.reports[1 + q].bytes[1] == 0, mine) << "button " << j;
    }
  }
}

TEST(Px4Buttons, ButtonEightCanBeAssigned) {
  ButtonSlots slots = DefaultButtonSlots();
  // Byte 1 is 7, one less than the ids of 8, not the key code.
  ButtonAssignment a = BuildButtonAssignment(Record(kKeyFunctionKey, 0x41, 8, 8), 8, 0, slots);
  EXPECT_FALSE(a.clipboardText);
  Strings want = kDefaultTable;
  want[1 + 6] = "D 03 07 00 00 00 00 00 00";  // button 8 lives in slot 6
  EXPECT_EQ(Lines(a.reports), want);
}

TEST(Px4Buttons, RestoreIdOtherThanKeyIdPutsBackTheDefault) {
  ButtonSlots slots{};  // as captured from a device with every button off
  // The key id (2) and RestoreID (3) differ, so the slot gets button 2's default row, not the key.
  ButtonAssignment a = BuildButtonAssignment(Record(kKeyFunctionKey, 0x41, 2, 3), 2, 0, slots);
  EXPECT_EQ(slots[2], (SlotRow{0x02, 0xF2, 0x00, 0x02}));  // button 2's default row, in slot 2
  EXPECT_EQ(Lines(a.reports)[3], "D 02 F2 00 02 00 00 00 00");
}

TEST(Px4Buttons, RestoreSendsTheDefaultButKeepsTheSlot) {
  ButtonSlots slots = DefaultButtonSlots();
  // With the fourth argument set to 1, the captured slot is cleared, but the sent table carries
  // the defaults.
  ButtonAssignment a = BuildButtonAssignment(Record(kKeyFunctionOff, 0, 4, 4), 4, 1, slots);
  EXPECT_EQ(slots[5], SlotRow{});                // button 4 lives in slot 5
  EXPECT_EQ(Lines(a.reports), kDefaultTable);    // but its default goes out
}

// Button numbers outside 1..8 leave the slots alone and yield no clipboard text, even for a text
// record. Nine reports still go out, built from the captured slots.
TEST(Px4Buttons, ButtonsOutsideOneToEightChangeNothing) {
  ButtonSlots captured = DefaultButtonSlots();
  captured[3] = {0x53, 0, 0, 9};
  for (int32_t button : {-1, 0, 9, 200, INT32_MIN, INT32_MAX}) {
    KEY_FUNCTION_DATA r = Record(kKeyFunctionText, 0, button, button);
    r.TextStr = u"hello";
    ButtonSlots slots = captured;
    ButtonAssignment a = BuildButtonAssignment(r, button, 1, slots);
    EXPECT_EQ(slots, captured) << button;
    EXPECT_FALSE(a.clipboardText) << button;
    ASSERT_EQ(a.reports.size(), 9u);
    // Row 4 is slot 3, whose captured value shows the table is sent as captured.
    EXPECT_EQ(Lines(a.reports)[4], "D 53 00 00 09 00 00 00 00") << button;
  }
}

TEST(Px4Buttons, FixedKeyCodeAndPresetSendTheirMacroFirst) {
  ButtonSlots slots = DefaultButtonSlots();
  ButtonAssignment a = BuildButtonAssignment(Record(kKeyFunctionKeyCode, 2, 3, 3), 3, 0, slots);
  // The macro (header plus kMacroRows rows) comes before the nine button table reports, so the
  // table header sits at index 39.
  ASSERT_EQ(a.reports.size(), 1 + kMacroRows + 9);
  EXPECT_EQ(Lines(a.reports)[0], "C 07 05 01 02 00 00 00 00");
  EXPECT_EQ(Lines(a.reports)[1], "D 00 01 80 00 B9 00 00 00");
  EXPECT_EQ(Lines(a.reports)[39], "C 07 04 01 28 00 00 00 00");
  // Button 3's slot now points at macro slot 2, one less than RestoreID 3.
  EXPECT_EQ(slots[1], (SlotRow{0x53, 0, 0, 2}));

  slots = DefaultButtonSlots();
  a = BuildButtonAssignment(Record(kKeyFunctionShortcut, 5, 3, 3), 3, 0, slots);
  ASSERT_EQ(a.reports.size(), 1 + kMacroRows + 9);
  // Shortcut 5 starts with a press of 0xE2.
  EXPECT_EQ(Lines(a.reports)[1], "D 00 01 80 00 E2 80 00 00");

  // Not bound to its own slot: no macro, the default row.
  slots = DefaultButtonSlots();
  // RestoreID 4 differs from key id 3, so there is no macro and the default table goes out.
  a = BuildButtonAssignment(Record(kKeyFunctionShortcut, 5, 3, 4), 3, 0, slots);
  EXPECT_EQ(Lines(a.reports), kDefaultTable);
}

TEST(Px4Buttons, SubMenuOutsideItsTableKeepsTheSlotAndSendsNoMacro) {
  // For a sub-menu outside its table, SlotValue gives nullopt, so the slot keeps its earlier row
  // and no macro is sent.
  for (auto [menu, sub] : {std::pair{kKeyFunctionKeyCode, 9}, {kKeyFunctionShortcut, 9}, {kKeyFunctionMedia, 10}}) {
    ButtonSlots slots = DefaultButtonSlots();
    slots[2] = {0x53, 0, 0, 7};
    ButtonAssignment a = BuildButtonAssignment(Record(menu, static_cast<uint8_t>(sub), 2, 2), 2, 0, slots);
    EXPECT_EQ(slots[2], (SlotRow{0x53, 0, 0, 7})) << int{menu};
    ASSERT_EQ(a.reports.size(), 9u) << int{menu};
    EXPECT_EQ(Lines(a.reports)[3], "D 53 00 00 07 00 00 00 00");
  }
}

TEST(Px4Buttons, TextGoesToTheClipboardEvenWhenNotBound) {
  // The key id (1) and RestoreID (2) differ, so no slot changes, yet the text is still handed out
  // for the clipboard.
  KEY_FUNCTION_DATA r = Record(kKeyFunctionText, 0, 1, 2);
  r.TextStr = u"line one";
  ButtonSlots slots = DefaultButtonSlots();
  ButtonAssignment a = BuildButtonAssignment(r, 1, 0, slots);
  ASSERT_TRUE(a.clipboardText);
  EXPECT_EQ(*a.clipboardText, u"line one");
  EXPECT_EQ(slots, DefaultButtonSlots());
}

// ---- reading the table and decoding input reports ------------------------------------------

std::vector<uint8_t> Reply(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {9, a, b, c, d, 0, 0, 0}; }

// Reports in the form px4_input_fuzz takes: each behind its length.
void SaveInputSeed(const std::vector<std::vector<uint8_t>>& reports) {
  // Each report is prefixed with its length as a single byte.
  std::vector<uint8_t> seed;
  for (const auto& report : reports) {
    seed.push_back(static_cast<uint8_t>(report.size()));
    seed.insert(seed.end(), report.begin(), report.end());
  }
  qm::test::SaveFuzzSeed("px4_input_fuzz", seed);
}

TEST(Px4Read, RequestReadAndWait) {
  // Reading the table sends the 0x84 command, then a read, then a wait of 1000.
  EXPECT_EQ(Lines(ReadButtonTable()), (Strings{"C 07 84 01 28 00 00 00 00", "R", "W1000"}));
}

TEST(Px4Read, EightRepliesFillTheTableAndEndTheCapture) {
  ButtonTableCapture capture;
  capture.Begin();
  ButtonSlots want{};
  std::vector<std::vector<uint8_t>> replies;
  // The ninth reply arrives after the capture has ended, so it must be handled as an ordinary
  // report.
  for (uint8_t q = 0; q < 8; ++q) replies.push_back(Reply(0x53, 0, 0, q));
  replies.push_back(Reply(1, 2, 3, 4));
  SaveInputSeed(replies);
  // Each reply fills the next slot in order. After the eighth, the capture ends by itself and its
  // position returns to 0.
  for (uint8_t q = 0; q < 8; ++q) {
    want[q] = {0x53, 0, 0, q};
    InputReportAction a = OnInputReport(Reply(0x53, 0, 0, q), 1, capture);
    EXPECT_TRUE(a.captured);
    EXPECT_FALSE(a.ignored);
  }
  EXPECT_FALSE(capture.Active());
  EXPECT_EQ(capture.Position(), 0u);
  EXPECT_EQ(capture.End(), want);
  // After the capture, replies are ordinary reports again.
  InputReportAction late = OnInputReport(Reply(1, 2, 3, 4), 1, capture);
  EXPECT_FALSE(late.captured);
  EXPECT_EQ(capture.Slots(), want);
}

TEST(Px4Read, InterruptedCaptureKeepsDefaultsAndTheNextStartsAtSlotZero) {
  ButtonTableCapture capture;
  capture.Begin();
  // These two replies fill slots 0 and 1, leaving the position at 2.
  OnInputReport(Reply(0, 0, 0, 0), 1, capture);
  OnInputReport(Reply(0x03, 1, 0, 0), 1, capture);
  // A key press and a short reply while capturing: refused, nothing else done.
  InputReportAction key = OnInputReport(std::vector<uint8_t>{0x01, 0xA3}, 1, capture);
  EXPECT_TRUE(key.ignored);
  InputReportAction shortReply = OnInputReport(std::vector<uint8_t>{9, 1, 2}, 1, capture);
  EXPECT_TRUE(shortReply.ignored);
  EXPECT_EQ(capture.Position(), 2u);

  // Ending early keeps the default rows in the slots that got no reply.
  ButtonSlots got = capture.End();  // the wait is over: the rest never came
  EXPECT_FALSE(capture.Active());
  ButtonSlots want = DefaultButtonSlots();
  want[0] = {0, 0, 0, 0};
  want[1] = {0x03, 1, 0, 0};
  EXPECT_EQ(got, want);

  // A report after the wait is no longer swallowed.
  EXPECT_EQ(OnInputReport(std::vector<uint8_t>{9, 0xA3, 0x20, 0x03, 0x2E, 0x97, 5, 0}, 1, capture).key, 5);

  // Begin resets both the position and the slots to the defaults, so no earlier capture leaks into
  // the next.
  capture.Begin();
  EXPECT_EQ(capture.Position(), 0u);
  EXPECT_EQ(capture.Slots(), DefaultButtonSlots());
  OnInputReport(Reply(0x53, 0, 0, 1), 1, capture);
  EXPECT_EQ(capture.Slots()[0], (SlotRow{0x53, 0, 0, 1}));
}

TEST(Px4Read, RepliesFromTheHidThreadWhileTheWindowThreadWaits) {
  ButtonTableCapture capture;
  for (int round = 0; round < 50; ++round) {
    capture.Begin();
    // The join stands for the reply wait: all eight replies land before End reads the slots.
    std::thread device([&] {
      for (uint8_t q = 0; q < 8; ++q) OnInputReport(Reply(0x53, 0, 0, q), 1, capture);
    });
    device.join();  // the reply wait
    ButtonSlots slots = capture.End();
    for (uint8_t q = 0; q < 8; ++q) ASSERT_EQ(slots[q], (SlotRow{0x53, 0, 0, q}));
  }
  // Replies racing the end of the wait: each lands whole or not at all.
  capture.Begin();
  // End may run before, between or after these replies. Each slot must be either the reply's zero
  // row or the default, never a mix.
  std::thread late([&] {
    for (uint8_t q = 0; q < 8; ++q) OnInputReport(Reply(0, 0, 0, 0), 1, capture);
  });
  ButtonSlots slots = capture.End();
  late.join();
  for (size_t q = 0; q < 8; ++q) EXPECT_TRUE(slots[q] == SlotRow{} || slots[q] == DefaultButtonSlots()[q]);
}

// A key report needs id 9, the five fixed bytes and the key at byte 6; its last byte may be
// missing. A device event needs seven fixed bytes plus a zero byte 7, with byte 3 taking any
// value, and longer reports still match.
TEST(Px4Decode, ReportTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<uint8_t> key;
    bool deviceEvent;
  } cases[] = {
      {"key report", {9, 0xA3, 0x20, 0x03, 0x2E, 0x97, 5, 0}, 5, false},
      {"key report without its last byte", {9, 0xA3, 0x20, 0x03, 0x2E, 0x97, 7}, 7, false},
      {"key report cut before the key", {9, 0xA3, 0x20, 0x03, 0x2E, 0x97}, std::nullopt, false},
      {"key report with another id", {8, 0xA3, 0x20, 0x03, 0x2E, 0x97, 5, 0}, std::nullopt, false},
      {"key report with a wrong byte", {9, 0xA3, 0x20, 0x03, 0x2E, 0x98, 5, 0}, std::nullopt, false},
      {"device event", {9, 0x02, 0x03, 0x7F, 0x01, 0, 0, 0}, std::nullopt, true},
      {"device event, byte 3 any", {9, 0x02, 0x03, 0x00, 0x01, 0, 0, 0}, std::nullopt, true},
      {"device event with byte 7 set", {9, 0x02, 0x03, 0x7F, 0x01, 0, 0, 1}, std::nullopt, false},
      {"device event cut short", {9, 0x02, 0x03, 0x7F, 0x01, 0, 0}, std::nullopt, false},
      {"empty", {}, std::nullopt, false},
      {"one byte", {9}, std::nullopt, false},
      {"longer than 8 bytes", {9, 0x02, 0x03, 0x7F, 0x01, 0, 0, 0, 0xFF, 0xFF}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    ButtonTableCapture capture;
    // Exact-size heap copies, so that a read past the end is caught.
    auto bytes = std::make_unique<uint8_t[]>(c.bytes.size());
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.get());
    SaveInputSeed({c.bytes});
    // The second argument 2 is not used by these cases; every case must come back neither captured
    // nor ignored.
    InputReportAction a = OnInputReport(std::span<const uint8_t>(bytes.get(), c.bytes.size()), 1, capture);
    EXPECT_EQ(a.key, c.key) << c.name;
    EXPECT_EQ(a.deviceEvent, c.deviceEvent) << c.name;
    EXPECT_FALSE(a.captured) << c.name;
    EXPECT_FALSE(a.ignored) << c.name;
  }
}

TEST(Px4Decode, DebugTexts) {
  win::DebugCapture debug;
  ButtonTableCapture capture;
  std::vector<uint8_t> report = {9, 0xA3, 0x20, 0x03, 0x2E, 0x97, 5, 0};
  // The second argument 2 shows up as "ID:0x2". The report is also logged as its length and a
  // lowercase hex dump.
  OnInputReport(report, 2, capture);
  EXPECT_NE(debug.Text().find("ID:0x2,pBuffer=0x"), std::string::npos) << debug.Text();
  EXPECT_NE(debug.Text().find(" , Length=0x8\n"), std::string::npos) << debug.Text();
  EXPECT_NE(debug.Text().find("09 a3 20 03 2e 97 05 00\n"), std::string::npos) << debug.Text();
}

}  // namespace
}  // namespace qm::px4
