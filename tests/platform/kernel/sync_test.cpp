/*
 * Exercises the emulated kernel synchronisation layer on KernelTest, whose clock_ is the virtual
 * kernel time: spin locks and IRQL, notification and synchronization events, multi-object waits,
 * semaphores, delays, interlocked operations and thread priorities. Timed waits and delays end
 * only when clock_ moves, either by the test advancing it or through RunWithClock, so timeouts do
 * not depend on real time. A death test checks that waiting, delaying, pageable code or taking a
 * lock twice at dispatch level ends the process with a named message, while a zero-timeout wait at
 * that level is allowed.
 */
#include "platform/kernel/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/platform/kernel/kernel_fixture.h"

namespace qm::kernel {
namespace {

class SyncTest : public KernelTest {};

TEST_F(SyncTest, SpinLocksRaiseToDispatchAndExclude) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  LONG counter = 0;
  std::vector<std::thread> threads;
  // Four threads each add 2000 for a total of 8000. Any update lost under contention would show up
  // as a smaller count.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        LONG seen = counter;  // not atomic: only the lock keeps this right
        counter = seen + 1;
        KeReleaseSpinLock(&lock, old);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 8000);
  // Each release put back the IRQL its acquire saved, so the main thread is at passive level
  // again.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&lock, &handle);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  // The queued acquire and the plain spin lock use the same KSPIN_LOCK, so a try-acquire at DPC
  // level fails while the handle holds it.
  EXPECT_FALSE(KeTryToAcquireSpinLockAtDpcLevel(&lock)) << "the lock is held";
  KeReleaseInStackQueuedSpinLock(&handle);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(SyncTest, EventsOfBothKinds) {
  KEVENT notification, synchronization;
  KeInitializeEvent(&notification, NotificationEvent, FALSE);
  KeInitializeEvent(&synchronization, SynchronizationEvent, TRUE);
  LARGE_INTEGER zero{};
  // A zero timeout is a poll: the unsignalled event gives STATUS_TIMEOUT at once instead of
  // blocking.
  EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  // KeSetEvent returns the previous state, which is 0 here.
  EXPECT_EQ(KeSetEvent(&notification, 0, FALSE), 0);
  EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&notification), 1) << "a notification event stays signalled";
  // Initialised signalled (TRUE), the synchronization event satisfies this one wait and then
  // resets itself.
  EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&synchronization), 0) << "a synchronization event resets for one waiter";
  // KeResetEvent returns the prior state, and the notification event was still signalled.
  EXPECT_EQ(KeResetEvent(&notification), 1);
}

TEST_F(SyncTest, WaitAnyAndWaitAll) {
  KEVENT a, b;
  KeInitializeEvent(&a, SynchronizationEvent, FALSE);
  KeInitializeEvent(&b, SynchronizationEvent, TRUE);
  PVOID objects[2] = {&a, &b};
  LARGE_INTEGER zero{};
  // Only b, at index 1, is signalled, so WaitAny returns STATUS_WAIT_0 + 1. Being a
  // synchronization event, b is reset by the wait.
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
            STATUS_WAIT_0 + 1);
  KeSetEvent(&b, 0, FALSE);
  // b is signalled again but a is not, so WaitAll times out.
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr), STATUS_TIMEOUT);
  EXPECT_EQ(KeReadStateEvent(&b), 1) << "a WaitAll that fails takes nothing";
  KeSetEvent(&a, 0, FALSE);
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr), STATUS_SUCCESS);
  // The successful WaitAll takes both synchronization events at once, resetting each.
  EXPECT_EQ(KeReadStateEvent(&a) + KeReadStateEvent(&b), 0);
}

TEST_F(SyncTest, TimedWaitEndsWhenTheClockPassesItsDeadline) {
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  std::atomic<int64_t> endedAt{-1};
  NTSTATUS status = STATUS_SUCCESS;
  std::thread waiter([&] {
    // A 100 ms relative timeout that only expires as the main thread advances clock_.
    LARGE_INTEGER timeout = Relative(100);
    status = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
    endedAt = clock_.Now().count();
  });
  while (WaitingThreadCount() == 0) std::this_thread::yield();
  // Twelve 10 ms steps reach 120 ms, which is past the 100 ms deadline.
  for (int i = 0; i < 12; ++i) clock_.Advance(qm::win::Milliseconds(10));
  waiter.join();
  EXPECT_EQ(status, STATUS_TIMEOUT);
  EXPECT_GE(endedAt.load(), 100);
}

TEST_F(SyncTest, RunWithClockMovesTimeOnlyWhileTheCallWaits) {
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  const auto start = clock_.Now();
  // RunWithClock moves clock_ in 1 ms steps only while the body is blocked in a wait. Twenty 5 ms
  // timeouts must therefore add up to exactly 100 ms.
  RunWithClock(clock_, [&] {
    for (int i = 0; i < 20; ++i) {
      LARGE_INTEGER timeout = Relative(5);
      EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
      // Working between waits: time stands still.
      const auto now = clock_.Now();
      for (int k = 0; k < 100; ++k) std::this_thread::yield();
      EXPECT_EQ(clock_.Now(), now);
    }
  }, std::chrono::milliseconds(1));
  // No step went by while a wait that had ended was on its way out.
  EXPECT_EQ(clock_.Now() - start, qm::win::Milliseconds(100));
}

TEST_F(SyncTest, WaitWakesOnSignalFromAnotherThread) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  std::thread setter([&] { KeSetEvent(&event, 0, FALSE); });
  // A null timeout waits without limit. The setter may run before or after the wait starts, and
  // the event stays signalled until a wait takes it.
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  setter.join();
}

TEST_F(SyncTest, SemaphoreCountsAndLimit) {
  KSEMAPHORE semaphore;
  // The count starts at 0 with a limit of 2.
  KeInitializeSemaphore(&semaphore, 0, 2);
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  // Releasing 2 returns the previous count, 0. The next two polls each take one, and the third
  // finds none left.
  EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 2, FALSE), 0);
  EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
}

TEST_F(SyncTest, DelaysSleepOnTheKernelClock) {
  LARGE_INTEGER interval = Relative(5);
  // Relative times are negative, so subtracting one adds 100 ns: just over 5 ms, recorded as a 6
  // ms sleep.
  interval.QuadPart -= 1;  // a part of a millisecond rounds up
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
  EXPECT_EQ(clock_.Sleeps(), std::vector<qm::win::Milliseconds>{qm::win::Milliseconds(6)});
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  LARGE_INTEGER absolute;
  // Absolute times are positive and in 100 ns units. 20 ms is 200000 units past now, so the clock
  // goes from 6 ms to 26 ms.
  absolute.QuadPart = now.QuadPart + 20 * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &absolute);
  EXPECT_EQ(clock_.Now(), qm::win::Milliseconds(26));
  // Interrupt time is also in 100 ns units: 26 ms is 260000.
  EXPECT_EQ(KeQueryInterruptTime(), 26u * 10000);
}

TEST_F(SyncTest, InterlockedOperations) {
  LONG value = 5;
  // Increment and Decrement return the new value, while ExchangeAdd, Exchange, CompareExchange, Or
  // and And return the old one.
  EXPECT_EQ(InterlockedIncrement(&value), 6);
  EXPECT_EQ(InterlockedDecrement(&value), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&value, 10), 5);
  EXPECT_EQ(InterlockedExchange(&value, 1), 15);
  // The comparand 2 does not match the current 1, so nothing is stored.
  EXPECT_EQ(InterlockedCompareExchange(&value, 7, 2), 1);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(InterlockedCompareExchange(&value, 7, 1), 1);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(InterlockedOr(&value, 8), 7);
  // 7 | 8 is 15, and 15 & 3 leaves 3.
  EXPECT_EQ(InterlockedAnd(&value, 3), 15);
  EXPECT_EQ(value, 3);
  int target = 0;
  PVOID slot = nullptr;
  EXPECT_EQ(InterlockedCompareExchangePointer(&slot, &target, nullptr), nullptr);
  EXPECT_EQ(InterlockedExchangePointer(&slot, nullptr), &target);
}

TEST_F(SyncTest, ThreadPrioritiesAreRecorded) {
  PKTHREAD me = KeGetCurrentThread();
  // The previous priority is returned and put back below, so later tests find it unchanged.
  KPRIORITY old = KeSetPriorityThread(me, 24);
  EXPECT_EQ(KeQueryPriorityThread(me), 24);
  KeSetPriorityThread(me, old);
}

using SyncDeathTest = SyncTest;

TEST_F(SyncDeathTest, WhatMustNotHappenAtDispatchLevel) {
  // The threadsafe style runs each death case in a freshly started copy of the test binary instead
  // of forking this process, which may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*body)();
    const char* message;
  };
  // Each body breaks one dispatch-level rule and must end the process with output matching its
  // pattern. SCOPED_TRACE names the case that failed.
  const Case cases[] = {
      {"timed wait", [] {
         KEVENT e;
         KeInitializeEvent(&e, NotificationEvent, FALSE);
         KeRaiseIrqlToDpcLevel();
         LARGE_INTEGER t;
         // -10 is a 1 µs relative timeout. Any nonzero timeout may block, which is refused at
         // dispatch level.
         t.QuadPart = -10;
         KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t);
       }, "IRQL_NOT_LESS_OR_EQUAL"},
      {"delay", [] {
         KeRaiseIrqlToDpcLevel();
         LARGE_INTEGER t;
         t.QuadPart = -10;
         KeDelayExecutionThread(KernelMode, FALSE, &t);
       }, "KeDelayExecutionThread"},
      {"pageable code", [] {
         KeRaiseIrqlToDpcLevel();
         PAGED_CODE();
       }, "IRQL_NOT_LESS_OR_EQUAL"},
      {"spin lock taken twice", [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL a, b;
         KeAcquireSpinLock(&lock, &a);
         KeAcquireSpinLock(&lock, &b);
       }, "SPIN_LOCK_ALREADY_OWNED"},
      {"lowering above", [] { KeLowerIrql(DISPATCH_LEVEL); }, "IRQL_NOT_LESS_OR_EQUAL"},
      {"kernel mutex even without waiting", [] {
         KMUTEX m;
         KeInitializeMutex(&m, 0);
         KeRaiseIrqlToDpcLevel();
         LARGE_INTEGER zero{};
         // A zero timeout does not help: acquiring a kernel mutex is refused at dispatch level
         // whether or not it would wait.
         KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, &zero);
       }, "acquiring a kernel mutex"},
      {"uninitialised object", [] {
         // Zero-filled and never passed through KeInitializeEvent, so the wait detects that it was
         // not set up.
         KEVENT e{};
         LARGE_INTEGER zero{};
         KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero);
       }, "uninitialised"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.body(), c.message);
  }
}

// Unlike the timed wait in the death cases, a zero-timeout poll of a signalled event succeeds at
// dispatch level.
TEST_F(SyncTest, ZeroWaitIsAllowedAtDispatchLevel) {
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, TRUE);
  KIRQL old = KeRaiseIrqlToDpcLevel();
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  KeLowerIrql(old);
}

}  // namespace
}  // namespace qm::kernel
