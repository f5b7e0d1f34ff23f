// The headset's reports byte by byte: the lighting byte, the reports of every colour count, mode and
// speed, the off and reset commands, what a record the headset cannot show gives, and the device
// model decoding what the builders send.
#include "agents/pb8/pb8_protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "agents/core/lighting.h"
#include "platform/hid/models/describe_util.h"
#include "platform/hid/models/pb8_model.h"

namespace qm::pb8::test {
namespace {

// Each report becomes a line of hexadecimal bytes, the form every expectation below is written in.
std::string Hex(const Report& report) { return hid::HexBytes(report); }

std::vector<std::string> Hex(const std::vector<Report>& reports) {
  std::vector<std::string> out;
  for (const Report& report : reports) out.push_back(Hex(report));
  return out;
}

// Colours 1..9 of mode m: 0x0000nn with nn = 0x10 * (i + 1) + mode, easy to tell apart.
DEVICE_LIGHTING_DATA Record(uint8_t mode, int32_t count, uint8_t speed, uint8_t direction) {
  DEVICE_LIGHTING_DATA record{};
  record.Mode = mode;
  if (mode >= 1 && mode <= kDeviceModes) {
    const size_t m = mode - 1u;
    record.ColorCount[m] = count;
    record.Speed[m] = speed;
    record.Direction[m] = direction;
    // Colour i is 0x030201 × (i + 1), so colour 1 reads 01 02 03 and colour 3 reads 03 06 09 in
    // the reports; a mode outside 1..kDeviceModes leaves the whole record zeroed.
    for (size_t i = 0; i < kDeviceColours; ++i) record.ColorAdded[m][i] = 0x030201u * static_cast<uint32_t>(i + 1);
  }
  return record;
}

TEST(Pb8LightingByte, CountDirectionAndModeAddend) {
  struct Case {
    uint8_t direction;
    int32_t count;
    uint8_t mode;
    uint8_t byte;
  };
  const Case cases[] = {
      {0, 6, 1, 49},        {1, 6, 1, 49 + 128}, {2, 6, 1, 49},       {0, 1, 6, 14},  {0, 9, 7, 80},
      {1, 3, 7, 24 + 128 + 8}, {0, 0, 2, 10},   {0, 12, 2, 74},      {0, -5, 3, 11},
  };
  // The cases agree with 8 × the count held to 1..9, plus 128 for direction 1 only, plus a mode
  // addend: 1 for mode 1, 2 for 2, 3 for 3, 6 for 6 and 8 for 7. So count 9 in mode 7 gives 72 + 8
  // = 80, and count -5 in mode 3 gives 8 + 3 = 11.
  for (const Case& c : cases) {
    EXPECT_EQ(ComputeLightingByte(c.direction, c.count, c.mode), c.byte)
        << "direction " << int{c.direction} << " count " << c.count << " mode " << int{c.mode};
  }
}

TEST(Pb8LightingReports, TheDefaultsAsTheHeadsetGetsThem) {
  DEVICE_LIGHTING_DATA record{};
  InitDeviceLightingDefaults(record, 0);
  // The defaults give six colours in mode 1, so two reports (commands 09 and 0A) go out, each with
  // lighting byte 31, which is 49 in decimal.
  EXPECT_EQ(Hex(BuildLightingReports(record)),
            (std::vector<std::string>{"FF 09 31 FF 7D FF 00 00 FF FF 00 00 FF 00 00 00",
                                      "FF 0A 31 FF 00 00 FF FF 00 00 FF FF 00 FF 00 00"}));
}

TEST(Pb8LightingReports, CommandsAndBytesByCountSpeedAndDirection) {
  struct Case {
    uint8_t mode;
    int32_t count;
    uint8_t speed;
    uint8_t direction;
    std::vector<std::string> reports;
  };
  const Case cases[] = {
      {0, 6, 1, 0, {"FF 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00"}},
      {2, 1, 0, 0, {"FF 05 0A FF 00 01 02 03 02 04 06 03 06 09 00 00"}},
      {2, 3, 2, 1, {"FF 05 9A FF FF 01 02 03 02 04 06 03 06 09 00 00"}},
      {3, 4, 1, 0,
       {"FF 09 23 FF 7D 01 02 03 02 04 06 03 06 09 00 00", "FF 0A 23 FF 00 04 08 0C 05 0A 0F 06 0C 12 00 00"}},
      {4, 6, 0, 1,
       {"FF 09 B4 FF 00 01 02 03 02 04 06 03 06 09 00 00", "FF 0A B4 FF 00 04 08 0C 05 0A 0F 06 0C 12 00 00"}},
      {7, 7, 2, 0,
       {"FF 0D 40 FF FF 01 02 03 02 04 06 03 06 09 00 00", "FF 0E 40 FF 00 04 08 0C 05 0A 0F 06 0C 12 00 00",
        "FF 0F 40 FF 00 07 0E 15 08 10 18 09 12 1B 00 00"}},
      {5, 9, 1, 2,
       {"FF 0D 4D FF 7D 01 02 03 02 04 06 03 06 09 00 00", "FF 0E 4D FF 00 04 08 0C 05 0A 0F 06 0C 12 00 00",
        "FF 0F 4D FF 00 07 0E 15 08 10 18 09 12 1B 00 00"}},
      // Outside the encodable values: the count to 1..9, the speed to 2.
      {1, 0, 5, 0, {"FF 05 09 FF FF 01 02 03 02 04 06 03 06 09 00 00"}},
      {1, 40, 0, 0,
       {"FF 0D 49 FF 00 01 02 03 02 04 06 03 06 09 00 00", "FF 0E 49 FF 00 04 08 0C 05 0A 0F 06 0C 12 00 00",
        "FF 0F 49 FF 00 07 0E 15 08 10 18 09 12 1B 00 00"}},
      // No mode above 7: nothing goes out.
      {8, 3, 1, 0, {}},
      {255, 3, 1, 0, {}},
  };
  for (const Case& c : cases) {
    // Across the cases the fifth byte follows the speed: 00 for 0, 7D for 1 and FF for 2. Each
    // report carries three colours, so the count decides whether one, two or three reports go out.
    EXPECT_EQ(Hex(BuildLightingReports(Record(c.mode, c.count, c.speed, c.direction))), c.reports)
        << "mode " << int{c.mode} << " count " << c.count << " speed " << int{c.speed};
  }
}

TEST(Pb8LightingReports, ReportCountsByColourCount) {
  const std::pair<int32_t, std::vector<uint8_t>> cases[] = {
      {1, {5}}, {3, {5}}, {4, {9, 10}}, {6, {9, 10}}, {7, {13, 14, 15}}, {9, {13, 14, 15}}};
  for (const auto& [count, commands] : cases) {
    std::vector<uint8_t> got;
    // Byte 1 of each report is its command.
    for (const Report& report : BuildLightingReports(Record(1, count, 1, 0))) got.push_back(report[1]);
    EXPECT_EQ(got, commands) << "count " << count;
  }
}

TEST(Pb8Commands, ResetCommand) { EXPECT_EQ(Hex(BuildCommandD5()), "FF D5 00 00 00 00 00 00 00 00 00 00 00 00 00 00"); }

// The model reads back what every encodable record was sent as.
TEST(Pb8Model, DecodesEveryModeCountSpeedAndDirection) {
  // All 7 × 9 × 3 × 2 = 378 encodable records are tried, each sent to a fresh model.
  for (uint8_t mode = 1; mode <= 7; ++mode) {
    for (int32_t count = 1; count <= 9; ++count) {
      for (uint8_t speed = 0; speed <= 2; ++speed) {
        for (uint8_t direction = 0; direction <= 1; ++direction) {
          hid::Pb8Model model;
          for (const Report& report : BuildLightingReports(Record(mode, count, speed, direction))) {
            ASSERT_TRUE(model.WriteReport(report));
          }
          ASSERT_TRUE(model.Lighting().has_value());
          const hid::Pb8Lighting& got = *model.Lighting();
          EXPECT_EQ(got.mode, mode);
          EXPECT_EQ(got.colourCount, count);
          EXPECT_EQ(got.speedByte, kSpeedBytes[speed]);
          EXPECT_EQ(got.reverse, direction == 1);
          ASSERT_GE(got.colours.size(), static_cast<size_t>(count));
          // The last colour sent is colour number count, whose bytes by Record are count, 2 ×
          // count and 3 × count.
          EXPECT_EQ(got.colours[count - 1], (std::array<uint8_t, 3>{static_cast<uint8_t>(count), static_cast<uint8_t>(2 * count),
                                                                   static_cast<uint8_t>(3 * count)}));
        }
      }
    }
  }
}

TEST(Pb8Model, OffResetAndRefusedReports) {
  hid::Pb8Model model;
  // Mode 0 builds a single report, which the model takes as lighting off.
  EXPECT_TRUE(model.WriteReport(BuildLightingReports(Record(0, 0, 0, 0)).at(0)));
  EXPECT_TRUE(model.Lighting()->off);
  EXPECT_TRUE(model.WriteReport(BuildCommandD5()));
  EXPECT_EQ(model.Count().resets, 1u);

  Report unknown = BuildCommandD5();
  unknown[1] = 0x42;
  EXPECT_FALSE(model.WriteReport(unknown));
  // An unknown command byte and a report cut to 8 bytes are both refused.
  EXPECT_FALSE(model.WriteReport(std::span<const uint8_t>(unknown).first(8)));
  // The second report of a pair with no first before it.
  const std::vector<Report> pair = BuildLightingReports(Record(1, 6, 1, 0));
  EXPECT_FALSE(model.WriteReport(pair[1]));
  EXPECT_EQ(model.Count().refused, 2u);
  // The three refused writes leave refused at 2 and outOfOrder at 1, and none of them changes the
  // off lighting.
  EXPECT_EQ(model.Count().outOfOrder, 1u);
  EXPECT_TRUE(model.Lighting()->off);
}

TEST(Pb8Model, MediaKeysAreReportedWithTheirRelease) {
  hid::Pb8Model model;
  EXPECT_TRUE(model.PressKey(3));
  EXPECT_FALSE(model.PressKey(5));
  // Key 3 gives a press report followed by an all-zero release, both with first field 1; key 5 is
  // refused and adds nothing.
  EXPECT_EQ(model.TakeInputReports(), (std::vector<hid::Pb8Model::InputReport>{{1, 0xE2, 0}, {1, 0, 0}}));
}

}  // namespace
}  // namespace qm::pb8::test
