// The first mouse's conversion of the shared lighting effect.
#include <gtest/gtest.h>

#include "agents/core/lighting.h"
#include "agents/px4/px4_lighting.h"

namespace qm::px4 {
namespace {

TEST(ConvertLightingEffect, TakesOverTheSharedEntry) {
  struct Case {
    int32_t synEffect;
    uint8_t mode;
    size_t speedIndex;
    uint8_t speed;
  };
  // Each case gives the shared SynEffect, the device mode expected from it, and which Speed entry
  // must hold which value. The out-of-range 9 gives the same result as 0: mode 1 with speed 4 in
  // entry 0. Only SynEffect 3 carries the shared speed of 7 through unchanged.
  const Case cases[] = {{2, 2, 1, 2}, {3, 4, 3, 7}, {0, 1, 0, 4}, {9, 1, 0, 4}};
  for (const Case& c : cases) {
    LIGHTING_EFFECT_DATA effect{};
    effect.SynEffect = c.synEffect;
    effect.Speed[11] = 7;
    effect.ColorCount[11] = 2;
    effect.ColorAdded[11][0] = 0x111111;
    effect.ColorAdded[11][1] = 0x222222;
    effect.Brightness[11] = 3;
    effect.Direction[11] = 1;
    effect.Interval[11] = 5;
    DEVICE_LIGHTING_DATA device = ConvertLightingEffect(effect);
    // Per-mode arrays are indexed from zero, so mode 4 (SynEffect 3) lands in row 3 and mode 1 in
    // row 0.
    const size_t m = c.mode - 1u;
    EXPECT_EQ(device.Mode, c.mode) << c.synEffect;
    EXPECT_EQ(device.Speed[c.speedIndex], c.speed);
    EXPECT_EQ(device.ColorCount[m], 2);
    EXPECT_EQ(device.ColorAdded[m][0], 0x111111u);
    EXPECT_EQ(device.ColorAdded[m][1], 0x222222u);
    EXPECT_EQ(device.ColorAdded[m][2], 0xFF00u);  // the rest keeps the defaults
    EXPECT_EQ(device.Brightness[m], 3);
    EXPECT_EQ(device.Direction[m], 1);
    EXPECT_EQ(device.Interval[m], 5);
  }
}

TEST(ConvertLightingEffect, ColourCountAsReadColoursAtMostTheRowsNine) {
  LIGHTING_EFFECT_DATA effect{};
  effect.ColorCount[11] = 0;
  DEVICE_LIGHTING_DATA none = ConvertLightingEffect(effect);
  EXPECT_EQ(none.ColorAdded[0][0], 255u);  // default colours kept

  // With 20 or 1000 the count is copied as it stands, but colour copying stops at row 0's ninth
  // entry (0xA8). With -5 that entry is expected to be 0, so no written colour reaches it.
  for (int32_t count : {20, 1000, -5}) {
    effect.ColorCount[11] = count;
    for (size_t i = 0; i < kEffectColours; ++i) effect.ColorAdded[11][i] = 0xA0 + static_cast<uint32_t>(i);
    DEVICE_LIGHTING_DATA device = ConvertLightingEffect(effect);
    EXPECT_EQ(device.ColorCount[0], count);
    EXPECT_EQ(device.ColorAdded[0][8], count > 0 ? 0xA8u : 0u) << count;
    EXPECT_EQ(device.ColorAdded[1][0], 255u);  // the next mode is untouched
  }
}

}  // namespace
}  // namespace qm::px4
