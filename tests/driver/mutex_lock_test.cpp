/*
 * Checks CMutexLock ownership: the owning thread may take the lock again and must give back every
 * hold, other threads are shut out until then, and two misuses end in a bug check. Lock and Unlock
 * pair up, as do Wait and Release.
 */
#include "driver/mutex_lock.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/kernel/pool_check.h"

namespace {

class CMutexLockTest : public qm::kernel::PoolCheckedTest {};
using CMutexLockDeathTest = CMutexLockTest;

// Wait runs on a fresh thread that is joined before returning, so the answer shows whether any
// other thread could take the lock right then. A successful take is released at once, so the
// caller's lock state is unchanged.
BOOLEAN TryFromAnotherThread(CMutexLock& lock) {
  BOOLEAN acquired = FALSE;
  std::thread other([&] {
    acquired = lock.Wait();
    if (acquired) lock.Release();
  });
  other.join();
  return acquired;
}

// Two Locks and one Wait make three holds, and the lock only frees for other threads after the
// third give-back.
TEST_F(CMutexLockTest, OwnerMayTakeItAgain) {
  CMutexLock lock;
  EXPECT_TRUE(lock.Lock());
  EXPECT_TRUE(lock.Lock());
  EXPECT_TRUE(lock.Wait()) << "the owner's zero time-out try succeeds";
  EXPECT_FALSE(TryFromAnotherThread(lock));
  EXPECT_TRUE(lock.Unlock());
  EXPECT_TRUE(lock.Release());
  EXPECT_FALSE(TryFromAnotherThread(lock)) << "still held once";
  EXPECT_TRUE(lock.Unlock());
  EXPECT_TRUE(TryFromAnotherThread(lock));
}

TEST_F(CMutexLockTest, LockWaitsForTheOtherThread) {
  CMutexLock lock;
  KEVENT taken;
  KeInitializeEvent(&taken, NotificationEvent, FALSE);
  KEVENT release;
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  std::thread other([&] {
    lock.Lock();
    KeSetEvent(&taken, 0, FALSE);
    KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
    lock.Unlock();
  });
  // Waiting for `taken` makes sure the other thread owns the lock before Wait is tried; without
  // it, Wait could win the race and succeed.
  KeWaitForSingleObject(&taken, Executive, KernelMode, FALSE, nullptr);
  EXPECT_FALSE(lock.Wait());
  KeSetEvent(&release, 0, FALSE);
  // Blocks until the other thread, woken by `release`, unlocks.
  EXPECT_TRUE(lock.Lock());
  lock.Unlock();
  other.join();
}

TEST_F(CMutexLockDeathTest, ReleaseByAnotherThreadIsABugCheck) {
  // Both statements create or need threads, so the threadsafe style runs each death statement in a
  // freshly started test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        CMutexLock lock;
        lock.Lock();
        std::thread([&] { lock.Unlock(); }).join();
      },
      "MUTEX_NOT_OWNED");
}

TEST_F(CMutexLockDeathTest, LockingAtDispatchLevelIsABugCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        CMutexLock lock;
        KeRaiseIrqlToDpcLevel();
        lock.Lock();
      },
      "IRQL_NOT_LESS_OR_EQUAL");
}

}  // namespace
