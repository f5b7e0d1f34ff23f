// A fixture for kernel tests: a virtual kernel clock, and at teardown no live pool allocation,
// no open handle and no kernel object left behind.
#pragma once

#include <gtest/gtest.h>

#include "platform/kernel/objects.h"
#include "platform/kernel/pool_check.h"
#include "platform/kernel/sync.h"
#include "platform/win/clock.h"

namespace qm::kernel {

class KernelTest : public PoolCheckedTest {
 protected:
  void SetUp() override {
    PoolCheckedTest::SetUp();
    objectsBefore_ = LiveObjectCount();
    SetKernelClock(&clock_);
  }
  void TearDown() override {
    SetKernelClock(nullptr);
    EXPECT_EQ(OpenHandleCount(), 0u);
    EXPECT_EQ(LiveObjectCount(), objectsBefore_) << LiveObjectReport();
    PoolCheckedTest::TearDown();
  }

  LARGE_INTEGER Relative(int64_t milliseconds) {
    LARGE_INTEGER t;
    t.QuadPart = -milliseconds * 10000;
    return t;
  }

  qm::win::VirtualClock clock_;
  size_t objectsBefore_ = 0;
};

}  // namespace qm::kernel
