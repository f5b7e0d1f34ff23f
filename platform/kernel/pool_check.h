// Test helpers for code on the kernel pool: a fixture that fails a test which leaves a live pool
// allocation or a fault injection behind. Include from GoogleTest programs only.
#pragma once

#include <gtest/gtest.h>

#include "platform/kernel/pool.h"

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

}  // namespace qm::kernel
