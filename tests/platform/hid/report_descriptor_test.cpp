#include "platform/hid/report_descriptor.h"

#include <gtest/gtest.h>

#include "platform/hid/hidraw_ids.h"
#include "tests/support/test_support.h"

namespace qm::hid {
namespace {

using Bytes = std::vector<uint8_t>;

// The boot mouse of the HID specification (appendix E.10): buttons, X and Y, no report ids.
const Bytes kBootMouse = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03,
    0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01,
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06,
    0xC0, 0xC0};

// A vendor interface shaped like the first mouse's: command collection {1, 0xFF01} with report 7 out
// and report 9 in (7 data bytes each), data collection {0xFF00, 0xFF03} with report 8 out.
const Bytes kVendorTwoCollections = {
    0x06, 0x01, 0xFF, 0x09, 0x01, 0xA1, 0x01,              // page 0xFF01, usage 1, application
    0x85, 0x07, 0x09, 0x02, 0x15, 0x00, 0x26, 0xFF, 0x00,  // report 7
    0x75, 0x08, 0x95, 0x07, 0x91, 0x02,                    // 7 bytes out
    0x85, 0x09, 0x09, 0x03, 0x95, 0x07, 0x81, 0x02,        // report 9: 7 bytes in
    0xC0,
    0x06, 0x03, 0xFF, 0x0A, 0x00, 0xFF, 0xA1, 0x01,        // page 0xFF03, usage 0xFF00
    0x85, 0x08, 0x09, 0x04, 0x95, 0x07, 0x91, 0x02,        // report 8: 7 bytes out
    0xC0};

// A headset's consumer control {1, 0x0C} with a vendor report 0xFF (15 bytes out), and a second
// collection given by an extended usage (page in the high 16 bits).
const Bytes kHeadset = {
    0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x10,
    0x09, 0xE9, 0x09, 0xEA, 0x81, 0x02,                                   // report 1: 2 bytes in
    0x85, 0xFF, 0x75, 0x08, 0x95, 0x0F, 0x09, 0x03, 0x91, 0x02, 0xC0,     // report 0xFF: 15 out
    0x0B, 0x02, 0x00, 0x01, 0x00, 0xA1, 0x01,                             // extended usage {2, 1}
    0x85, 0x02, 0x75, 0x08, 0x95, 0x03, 0xB1, 0x02, 0xC0};                // report 2: 3 feature

// Push, pop and a long item between the collections.
const Bytes kPushPopLong = {
    0x06, 0x00, 0xFF, 0xA4, 0x05, 0x01, 0xB4,  // page 0xFF00; push, page 1, pop: back to 0xFF00
    0xFE, 0x02, 0x10, 0xAA, 0xBB,              // a long item of two bytes
    0x09, 0x05, 0xA1, 0x01, 0x75, 0x08, 0x96, 0x07, 0x01, 0x81, 0x02, 0xC0};  // 263 bytes in, no ids

struct Good {
  const char* name;
  Bytes descriptor;
  bool usesReportIds;
  std::vector<HidCollectionInfo> collections;
};

TEST(ParseReportDescriptor, ReadsCollectionsOfRealLookingDescriptors) {
  const Good cases[] = {
      {"boot mouse", kBootMouse, false, {{{0x02, 0x01}, {}, {}, {}, 4, 0, 0}}},
      {"vendor two collections",
       kVendorTwoCollections,
       true,
       {{{0x0001, 0xFF01}, {9}, {7}, {}, 8, 8, 0}, {{0xFF00, 0xFF03}, {}, {8}, {}, 0, 8, 0}}},
      {"headset", kHeadset, true, {{{0x01, 0x0C}, {1}, {0xFF}, {}, 3, 16, 0}, {{0x02, 0x01}, {}, {}, {2}, 0, 0, 4}}},
      {"push pop long", kPushPopLong, false, {{{0x05, 0xFF00}, {}, {}, {}, 264, 0, 0}}},
      {"empty", {}, false, {}},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.name);
    qm::test::SaveFuzzSeed("report_descriptor_fuzz", c.descriptor);
    const ReportDescriptorInfo info = ParseReportDescriptor(c.descriptor);
    ASSERT_TRUE(info.ok) << info.error << " at " << info.errorOffset;
    EXPECT_EQ(info.usesReportIds, c.usesReportIds);
    ASSERT_EQ(info.collections.size(), c.collections.size());
    for (size_t i = 0; i < c.collections.size(); ++i) {
      const HidCollectionInfo& got = info.collections[i];
      const HidCollectionInfo& want = c.collections[i];
      EXPECT_EQ(got.usage, want.usage) << i;
      EXPECT_EQ(got.inputReportIds, want.inputReportIds) << i;
      EXPECT_EQ(got.outputReportIds, want.outputReportIds) << i;
      EXPECT_EQ(got.featureReportIds, want.featureReportIds) << i;
      EXPECT_EQ(got.inputReportLength, want.inputReportLength) << i;
      EXPECT_EQ(got.outputReportLength, want.outputReportLength) << i;
      EXPECT_EQ(got.featureReportLength, want.featureReportLength) << i;
    }
  }
}

TEST(ParseReportDescriptor, RoutesInputReportsToTheirCollection) {
  const ReportDescriptorInfo vendor = ParseReportDescriptor(kVendorTwoCollections);
  ASSERT_TRUE(vendor.ok);
  EXPECT_EQ(vendor.CollectionForInputReport(9), &vendor.collections[0]);
  EXPECT_EQ(vendor.CollectionForInputReport(8), nullptr);  // an output report only
  const ReportDescriptorInfo mouse = ParseReportDescriptor(kBootMouse);
  EXPECT_EQ(mouse.CollectionForInputReport(0), &mouse.collections[0]);
}

struct Bad {
  const char* name;
  Bytes descriptor;
  size_t offset;
  const char* error;
};

Bytes Nested(size_t depth) {
  Bytes bytes;
  for (size_t i = 0; i < depth; ++i) bytes.insert(bytes.end(), {0xA1, 0x00});
  for (size_t i = 0; i < depth; ++i) bytes.push_back(0xC0);
  return bytes;
}

TEST(ParseReportDescriptor, RefusesMalformedDescriptorsWithTheOffendingOffset) {
  Bytes oversize(kMaxReportDescriptorSize + 1, 0x00);
  Bytes pushes(kMaxGlobalStackDepth + 1, 0xA4);
  const Bad cases[] = {
      {"one-byte item cut off", {0x05, 0x01, 0x09}, 2, "truncated item"},
      {"four-byte item cut off", {0x05, 0x01, 0x0B, 0x01, 0x00}, 2, "truncated item"},
      {"long item header cut off", {0xFE, 0x05}, 0, "truncated long item"},
      {"long item data cut off", {0xFE, 0x05, 0x10, 0x01, 0x02}, 0, "truncated long item"},
      {"end without collection", {0x05, 0x01, 0xC0}, 2, "end collection without collection"},
      {"collection not closed", {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01}, 6, "collection not closed"},
      {"report id 0", {0x85, 0x00}, 0, "report id outside 1..255"},
      {"report id 256", {0x86, 0x00, 0x01}, 0, "report id outside 1..255"},
      {"pop without push", {0x05, 0x01, 0xB4}, 2, "pop without push"},
      {"push stack overflow", pushes, kMaxGlobalStackDepth, "push stack overflow"},
      {"report size 257", {0x76, 0x01, 0x01}, 0, "report size above 256 bits"},
      {"report count 12289", {0x96, 0x01, 0x30}, 0, "report count above 12288"},
      {"usage page of 32 bits", {0x07, 0x00, 0x00, 0x01, 0x00}, 0, "usage page wider than 16 bits"},
      {"too deep", Nested(kMaxCollectionDepth + 1), 2 * kMaxCollectionDepth, "collections nested too deep"},
      {"oversize", oversize, kMaxReportDescriptorSize, "descriptor longer than 4096 bytes"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    qm::test::SaveFuzzSeed("report_descriptor_fuzz", c.descriptor);
    const ReportDescriptorInfo info = ParseReportDescriptor(c.descriptor);
    EXPECT_FALSE(info.ok);
    EXPECT_EQ(info.errorOffset, c.offset);
    EXPECT_EQ(info.error, c.error);
    EXPECT_TRUE(info.collections.empty());
  }
}

TEST(ParseReportDescriptor, AcceptsTheDeepestAllowedNesting) {
  EXPECT_TRUE(ParseReportDescriptor(Nested(kMaxCollectionDepth)).ok);
}

TEST(ParseReportDescriptor, SurvivesEveryTruncationOfARealDescriptor) {
  // Every prefix either parses or is refused; none reads past its end (ASan watches).
  for (size_t length = 0; length <= kHeadset.size(); ++length) {
    const Bytes prefix(kHeadset.begin(), kHeadset.begin() + static_cast<std::ptrdiff_t>(length));
    const ReportDescriptorInfo info = ParseReportDescriptor(prefix);
    if (!info.ok) {
      EXPECT_LE(info.errorOffset, length);
    }
  }
}

TEST(HidrawIds, ParsesTheKernelsIdText) {
  struct Case {
    const char* text;
    std::optional<HidBusIds> ids;
  } cases[] = {
      {"0003:00002E97:00002003", HidBusIds{0x0003, 0x2E97, 0x2003}},
      {"0005:0000046d:0000b01a", HidBusIds{0x0005, 0x046D, 0xB01A}},
      {"0003:00012E97:00002003", std::nullopt},  // vendor past 16 bits
      {"0003:2E97", std::nullopt},
      {"0003:00002E97:", std::nullopt},
      {"0003:00002G97:00002003", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHidId(c.text), c.ids) << c.text;
  EXPECT_EQ(ParseBcdDevice("0105\n"), 0x0105);
  EXPECT_EQ(ParseBcdDevice("12345"), std::nullopt);
  EXPECT_EQ(ParseBcdDevice(""), std::nullopt);
}

}  // namespace
}  // namespace qm::hid
