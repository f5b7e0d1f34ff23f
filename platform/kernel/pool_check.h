// Test helpers for code on the kernel stand-in: fixtures that fail a test which leaves a live pool
// allocation (or an open handle, or a kernel object) behind. Include from GoogleTest programs only.
#pragma once

#include <gtest/gtest.h>

#include "platform/kernel/mdl.h"
#include "platform/kernel/objects.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/sync.h"
#include "platform/win/clock.h"

namespace qm::kernel {

// Adds a failure listing every live pool allocation; clears any fault injection.
inline void ExpectNoLivePool() {
  PoolClearFaults();
  EXPECT_EQ(PoolLiveCount(), 0u) << "live pool allocations:\n" << PoolLeakReport();
}

// Base fixture: TEST_F(MyTest, ...) with `class MyTest : public qm::kernel::PoolCheckedTest {}`.
class PoolCheckedTest : public ::testing::Test {
 protected:
  void SetUp() override { PoolClearFaults(); }
  void TearDown() override { ExpectNoLivePool(); }
};

// Runs every test of the program under the same check when installed from main or a static:
// ::testing::AddGlobalTestEnvironment(new qm::kernel::PoolCheckEnvironment).
class PoolCheckEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { ExpectNoLivePool(); }
};

// Fixture for code on the wider kernel: the kernel clock is a VirtualClock (clock_) for the test,
// the system is the newest version with no mapping failure set, and at teardown no pool block,
// handle or kernel object may be left behind.
class KernelCheckedTest : public PoolCheckedTest {
 protected:
  void SetUp() override {
    PoolCheckedTest::SetUp();
    FailNthUserMapping(0);
    SetNtDdiVersion(NTDDI_WIN10);
    objectsBefore_ = LiveObjectCount();
    SetKernelClock(&clock_);
  }
  void TearDown() override {
    SetKernelClock(nullptr);
    FailNthUserMapping(0);
    SetNtDdiVersion(NTDDI_WIN10);
    EXPECT_EQ(OpenHandleCount(), 0u);
    EXPECT_EQ(LiveObjectCount(), objectsBefore_) << "kernel objects still alive:\n" << LiveObjectReport();
    PoolCheckedTest::TearDown();
  }

  // A relative time-out of the platform (negative, 100 ns units).
  static LARGE_INTEGER Relative(int64_t milliseconds) {
    LARGE_INTEGER t;
    t.QuadPart = -milliseconds * 10000;
    return t;
  }

  qm::win::VirtualClock clock_;
  size_t objectsBefore_ = 0;
};

}  // namespace qm::kernel
