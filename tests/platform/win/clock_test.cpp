/*
 * Checks that VirtualClock moves its time on both Sleep and Advance, notifies each observer with
 * the new time and records only the Sleep durations. It also checks that SetDefaultClock swaps the
 * clock DefaultClock() returns until it is reset with null.
 */
#include "platform/win/clock.h"

#include <gtest/gtest.h>

namespace qm::win {
namespace {

TEST(VirtualClock, SleepsAdvanceTimeAndAreRecorded) {
  VirtualClock clock;
  std::vector<Milliseconds> seen;
  int id = clock.AddObserver([&](Milliseconds now) { seen.push_back(now); });
  clock.Sleep(Milliseconds(50));
  clock.Advance(Milliseconds(100));
  clock.Sleep(Milliseconds(0));
  clock.RemoveObserver(id);
  clock.Sleep(Milliseconds(20));

  EXPECT_EQ(clock.Now(), Milliseconds(170));
  EXPECT_EQ(clock.Sleeps(), (std::vector<Milliseconds>{Milliseconds(50), Milliseconds(0), Milliseconds(20)}));
  // Sleep(0) still notifies at 150, and the 20 ms sleep after RemoveObserver reaches no observer.
  EXPECT_EQ(seen, (std::vector<Milliseconds>{Milliseconds(50), Milliseconds(150), Milliseconds(150)}));
}

TEST(DefaultClock, CanBeReplacedForTests) {
  VirtualClock clock;
  SetDefaultClock(&clock);
  DefaultClock().Sleep(Milliseconds(3000));
  EXPECT_EQ(clock.Now(), Milliseconds(3000));
  SetDefaultClock(nullptr);
  // After reset with null, DefaultClock() answers with some other clock, not the virtual one.
  EXPECT_NE(&DefaultClock(), static_cast<Clock*>(&clock));
}

}  // namespace
}  // namespace qm::win
