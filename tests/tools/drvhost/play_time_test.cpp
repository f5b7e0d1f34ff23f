// How long drvhost plays: the whole input must reach a device whose crystal runs slow, however long
// the input, and a device on its rate or faster gets the input and the lead only.
#include <gtest/gtest.h>

#include "tools/drvhost/play_time.h"

namespace {

using qm::drvhost::kPlayLeadMs;
using qm::drvhost::PlayMs;

TEST(DrvhostPlayTime, CoversWhatASlowCrystalFallsBehind) {
  struct Case {
    int inputMs;
    double ppm;
    int lagMs;  // how far the device's crystal is behind the input's end, rounded up
  };
  const Case cases[] = {
      {300, 0, 0},
      {300, 200, 0},       // a fast crystal is ahead
      {300, -1000, 1},     // 0.3 ms
      {60000, -200, 13},   // 12.0 ms and a little
      {60000, -1000, 61},  // a minute at -1000 ppm: 60.06 ms, more than the lead alone covers
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inputMs);
    SCOPED_TRACE(c.ppm);
    EXPECT_EQ(PlayMs(c.inputMs, c.ppm), c.inputMs + kPlayLeadMs + c.lagMs);
  }
}

}  // namespace
