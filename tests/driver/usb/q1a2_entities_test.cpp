// The Q1A2 chip's entity rules: the master unit's table both ways with round trips, its range, the
// 8/3 and 2/3 register scales (64-bit, no overflow at the extremes), the mute LED matrix, the output
// routing, the fixed jacks (a buffer too small refused) and the selector's chip codes.
#include "driver/usb/q1a2_entities.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "driver/topo_node.h"

namespace {

TEST(Q1A2Master, TableBothWaysAndRoundTrips) {
  EXPECT_EQ(Q1A2MasterLevelFromRegister(-256), -62 * 256);  // about -0.24 dB
  EXPECT_EQ(Q1A2MasterRegisterFromLevel(-100 * 256), -256);
  EXPECT_EQ(Q1A2MasterLevelFromRegister(-0x8000), LEVEL_MINUS_INFINITY);
  EXPECT_EQ(Q1A2MasterRegisterFromLevel(LEVEL_MINUS_INFINITY), -0x8000);
  EXPECT_EQ(Q1A2MasterRegisterFromLevel(3 * 65536), 0);  // above 0 dB: row 0
  EXPECT_EQ(Q1A2MasterLevelFromRegister(0), 0);
  // Every measured attenuation is written as its register step and read back as itself.
  for (ULONG i = 0; i + 2 < Q1A2_MASTER_ROWS; ++i) {
    const LONG level = Q1A2MasterTable[i].x * 256;
    const SHORT reg = Q1A2MasterRegisterFromLevel(level);
    EXPECT_EQ(reg, Q1A2MasterTable[i].y) << i;
    EXPECT_EQ(Q1A2MasterLevelFromRegister(reg), level) << i;
  }
  LONG maximum = 1, minimum = 1, step = 1;
  Q1A2MasterRange(0, -9728, &maximum, &minimum, &step);
  EXPECT_EQ(maximum, 0);
  EXPECT_EQ(minimum, -9728 * 256);  // no row lies below the minimum
  EXPECT_EQ(step, 0x4000);
  Q1A2MasterRange(-300, -5000, &maximum, &minimum, &step);
  EXPECT_EQ(maximum, -62 * 256);
  EXPECT_EQ(minimum, -1785 * 256);  // the first row below the minimum gives its own attenuation
}

TEST(Q1A2Scales, EightThirdsAndTwoThirds) {
  const LONG dB = 65536;
  EXPECT_EQ(Q1A2LevelFromDevice(Q1A2Scale::TwoThirds, -10 * dB), -15 * dB);
  EXPECT_EQ(Q1A2LevelToDevice(Q1A2Scale::TwoThirds, -15 * dB), -10 * dB);
  EXPECT_EQ(Q1A2LevelFromDevice(Q1A2Scale::EightThirds, -8 * dB), -3 * dB);
  EXPECT_EQ(Q1A2LevelToDevice(Q1A2Scale::EightThirds, -3 * dB), -8 * dB);
  EXPECT_EQ(Q1A2LevelFromDevice(Q1A2Scale::EightThirds, 2 * dB), 6 * dB);
  EXPECT_EQ(Q1A2LevelToDevice(Q1A2Scale::EightThirds, 6 * dB), 2 * dB);
  for (Q1A2Scale s : {Q1A2Scale::EightThirds, Q1A2Scale::TwoThirds}) {
    EXPECT_EQ(Q1A2LevelFromDevice(s, LEVEL_MINUS_INFINITY), LEVEL_MINUS_INFINITY);
    EXPECT_EQ(Q1A2LevelToDevice(s, LEVEL_MINUS_INFINITY), LEVEL_MINUS_INFINITY);
    // 32-bit products would wrap here; the results stay in range and keep their sign.
    EXPECT_EQ(Q1A2LevelFromDevice(s, 0x7FFF0000), 0x7FFFFFFF);
    EXPECT_LT(Q1A2LevelFromDevice(s, -0x7FFF0000), 0);
    EXPECT_LT(Q1A2LevelToDevice(s, -0x7FFF0000), 0);
    EXPECT_GT(Q1A2LevelToDevice(s, 0x7FFF0000), 0);
  }
  EXPECT_EQ(Q1A2RangeMaximum(Q1A2Scale::EightThirds, 0x0BFF), 0x0B00 * 3 * 256);
  EXPECT_EQ(Q1A2RangeMaximum(Q1A2Scale::TwoThirds, 0x0BFF), 0x0BF0 * 3 * 256);
  EXPECT_EQ(Q1A2RangeMinimum(Q1A2Scale::TwoThirds, -0x1000), -0x1800 * 256);
}

TEST(Q1A2MuteLed, Matrix) {
  struct Case {
    BYTE mute;
    bool reverse;
    USHORT value;
  };
  for (const Case& c : {Case{1, false, 0x30}, Case{0, false, 0x10}, Case{1, true, 0x10}, Case{0, true, 0x30},
                        Case{2, false, 0x30}})
    EXPECT_EQ(Q1A2MuteLedValue(c.mute, c.reverse), c.value) << int(c.mute) << c.reverse;
}

TEST(Q1A2Output, RoutingJacksAndSelectorCodes) {
  Q1A2Routing r{};
  ASSERT_TRUE(Q1A2TypeRouting(1, &r));
  EXPECT_EQ((std::vector<USHORT>{r.control2, r.control1, r.control0}), (std::vector<USHORT>{0xE000, 2, 0}));
  ASSERT_TRUE(Q1A2TypeRouting(2, &r));
  EXPECT_EQ(r.control2, 0xFFE0);
  ASSERT_TRUE(Q1A2TypeRouting(3, &r));
  EXPECT_EQ((std::vector<USHORT>{r.control2, r.control1, r.control0}), (std::vector<USHORT>{0xE7F8, 0, 0x8000}));
  EXPECT_FALSE(Q1A2TypeRouting(4, &r));

  EXPECT_EQ(Q1A2JackCount(1, true), 4u);
  EXPECT_EQ(Q1A2JackCount(1, false), 3u);
  EXPECT_EQ(Q1A2JackCount(3, true), 1u);
  EXPECT_EQ(Q1A2JackCount(7, true), 0u);
  JackRecord jacks[4] = {};
  ASSERT_EQ(Q1A2Jacks(1, true, 1, false, sizeof(jacks), jacks), STATUS_SUCCESS);
  EXPECT_EQ(jacks[1].ChannelMapping, 0xCu);
  EXPECT_EQ(jacks[1].Color, 0xFF8000u);
  EXPECT_EQ(jacks[3].ChannelMapping, 0x600u);
  EXPECT_EQ(jacks[3].IsConnected, 1u);
  ASSERT_EQ(Q1A2Jacks(3, true, 1, false, sizeof(jacks), jacks), STATUS_SUCCESS);
  EXPECT_EQ(jacks[0].ConnectionType, 5u);
  EXPECT_EQ(jacks[0].IsConnected, 0u);  // S/PDIF while speakers are selected
  ASSERT_EQ(Q1A2Jacks(3, true, 1, true, sizeof(jacks), jacks), STATUS_SUCCESS);
  EXPECT_EQ(jacks[0].IsConnected, 1u);  // "SetJackConnect"
  JackRecord small[2];
  std::memset(small, 0xAB, sizeof(small));
  EXPECT_EQ(Q1A2Jacks(1, false, 1, false, sizeof(small), small), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(small[0].ChannelMapping, 0xABABABABu);
  EXPECT_EQ(Q1A2Jacks(1, false, 1, false, 0, small), STATUS_INVALID_PARAMETER);

  const std::vector<std::pair<ULONG, UCHAR>> codes = {{2, 4}, {8, 1}, {15, 2}, {16, 3}, {9, 0}};
  for (auto [source, code] : codes) EXPECT_EQ(Q1A2SelectorChipCode(source), code) << source;
}

}  // namespace
