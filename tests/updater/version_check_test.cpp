/*
 * Checks the updater's version helpers with table-driven cases: device-kind and firmware decoding
 * from message parameters, component-wise version comparison, hexadecimal firmware parsing, skin
 * rectangle parsing and the mapping of program names to executables. Each row pairs an input with
 * its expected answer, and failures print the input.
 */
#include "updater/version_check.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace qm {
namespace {

using test::U16;

// Device kinds outside the listed ones, such as 7 and -1, map to no model; the firmware word
// prints as lowercase hex without leading zeros, so 0x010A gives "10a".
TEST(VersionCheckTest, FirmwareAnswers) {
  struct Case {
    win::WPARAM wParam;
    win::LPARAM lParam;
    std::optional<ModelIndex> model;
    const char* text;
  } cases[] = {
      {0x0105, 3, kPX4, "105"}, {0x010A, 2, kPW6, "10a"}, {0x0001, 1, kPL3, "1"},
      {0x0000, 0, kPB8, "0"},   {0xBEEF, 0, kPB8, "beef"}, {0x0105, 7, std::nullopt, "105"},
      {0x0105, -1, std::nullopt, "105"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ModelOfDeviceKind(c.lParam), c.model) << c.lParam;
    EXPECT_EQ(FirmwareText(c.wParam), U16(c.text));
  }
}

// Components compare as numbers, not text, so 1.9 is older than 1.10; a trailing .0 is not newer,
// and an empty installed version loses to a published one.
TEST(VersionCheckTest, SoftwareVersionsCompareComponentByComponent) {
  struct Case {
    const char* installed;
    const char* published;
    bool newer;
  } cases[] = {
      {"1.0.5", "1.0.10", true}, {"1.2", "1.10", true},  {"1.9", "1.10", true},   {"1.10", "1.9", false},
      {"1.2", "1.2", false},     {"1.2", "1.2.0", false}, {"1.2", "1.2.1", true}, {"2.0", "1.99.99", false},
      {"", "1.0", true},         {"1.0", "", false},      {"", "", false},        {"1.0b", "1.1", true},
      {"1.2.3.4.5.6.7.8", "1.2.3.4.5.6.7.8.9", false},  {"1.999999", "1.9999999", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsNewerVersion(U16(c.installed), U16(c.published)), c.newer) << c.installed << " / " << c.published;
}

TEST(VersionCheckTest, FirmwareVersionsAreHexadecimal) {
  EXPECT_EQ(ParseFirmwareVersion(u"105"), 0x105u);
  EXPECT_EQ(ParseFirmwareVersion(u"10A"), 0x10Au);
  EXPECT_EQ(ParseFirmwareVersion(u" 1f "), 0x1Fu);
  EXPECT_EQ(ParseFirmwareVersion(u""), std::nullopt);
  EXPECT_EQ(ParseFirmwareVersion(u"1.05"), std::nullopt);
  EXPECT_EQ(ParseFirmwareVersion(u"123456789"), std::nullopt);
  // 0x010A answered by an agent is newer than a published "109".
  EXPECT_GT(0x010Au, *ParseFirmwareVersion(u"109"));
}

// Fields after the first are left, top, width and height: "status,23,67,389,13" gives right 23 +
// 389 = 412 and bottom 67 + 13 = 80; 2147483647 + 1 would pass the int range, so that row fails.
TEST(VersionCheckTest, SkinRectangles) {
  struct Case {
    const char* text;
    bool ok;
    win::RECT rect;
  } cases[] = {
      {"status,23,67,389,13", true, {23, 67, 412, 80}},
      {"23,67,389,13", true, {67, 389, 80, 389}},
      {"status,23,67", true, {23, 67, 23, 67}},
      {"", true, {0, 0, 0, 0}},
      {"s,1,2,3,4,99", true, {1, 2, 4, 6}},
      {"s,-5,2,10,4", true, {-5, 2, 5, 6}},
      {"s,99999999999,0,1,1", false, {}},
      {"s,2147483647,0,1,1", false, {}},
  };
  for (const Case& c : cases) {
    // Filled with 9s so a row expecting zeros shows the parser wrote every field.
    win::RECT rect{9, 9, 9, 9};
    EXPECT_EQ(ParseSkinRect(U16(c.text), &rect), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(rect, c.rect) << c.text;
    }
  }
}

// Lookup ignores the input's case but returns the table's spelling; ProgramPath turns backslashes
// into slashes and drops ".exe".
TEST(VersionCheckTest, ProgramsComeFromAFixedTable) {
  EXPECT_EQ(ExecutableForProgram(u"PX4HID.exe"), "PX4HID");
  EXPECT_EQ(ExecutableForProgram(u"fwupdate_pb8.EXE"), "FWUpdate_PB8");
  EXPECT_EQ(ExecutableForProgram(u"Quellmark VOX Software.exe"), "Quellmark VOX Software");
  EXPECT_EQ(ExecutableForProgram(u"7z.exe"), std::nullopt);
  EXPECT_EQ(ExecutableForProgram(u"PX4HID"), std::nullopt);
  EXPECT_EQ(ProgramPath(u"/opt/suite\\FWUpdate\\FWUpdate_PW6.exe"), "/opt/suite/FWUpdate/FWUpdate_PW6");
  EXPECT_EQ(ProgramPath(u"/opt/suite\\sh"), std::nullopt);
}

}  // namespace
}  // namespace qm
