/*
 * Tests emulated timers, DPCs, work items and system threads against the fixture's virtual clock_.
 * Timer DPCs have run by the time clock_.Advance returns, at dispatch level, so a test can read
 * its DpcLog right after advancing. Work items run at passive level and WaitForWorkItems drains
 * them. The last test defines idleness: the kernel is idle only while each system thread and
 * queued work item is waiting with nothing signalled for it.
 */
#include "platform/kernel/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/platform/kernel/kernel_fixture.h"

namespace qm::kernel {
namespace {

// Filled in by CountingDpc. The fields are atomic so the test thread can read them whichever
// thread ran the DPC.
struct DpcLog {
  std::atomic<int> runs{0};
  std::atomic<int> irql{-1};
  std::atomic<PVOID> argument{nullptr};
};

// Records the IRQL, the first argument and one more run into the DpcLog passed as the DPC's
// context.
void CountingDpc(PKDPC, PVOID context, PVOID argument1, PVOID) {
  auto* log = static_cast<DpcLog*>(context);
  log->irql = KeGetCurrentIrql();
  log->argument = argument1;
  ++log->runs;
}

class TimerTest : public KernelTest {};

TEST_F(TimerTest, OneShotTimerFiresWhenTheClockReachesIt) {
  DpcLog log;
  KDPC dpc;
  KeInitializeDpc(&dpc, CountingDpc, &log);
  KTIMER timer;
  KeInitializeTimer(&timer);
  // KeSetTimer returns whether the timer was already armed, and a new timer is not.
  EXPECT_FALSE(KeSetTimer(&timer, Relative(10), &dpc));
  // At 9 ms, 1 ms short of the due time, neither the DPC nor the signal has happened yet.
  clock_.Advance(qm::win::Milliseconds(9));
  EXPECT_EQ(log.runs, 0);
  EXPECT_FALSE(KeReadStateTimer(&timer));
  clock_.Advance(qm::win::Milliseconds(1));
  EXPECT_EQ(log.runs, 1) << "advancing the clock returns after the DPC ran";
  EXPECT_EQ(log.irql, DISPATCH_LEVEL);
  EXPECT_TRUE(KeReadStateTimer(&timer));
  LARGE_INTEGER zero{};
  // A notification timer from KeInitializeTimer stays signalled once it expires, so the poll
  // succeeds.
  EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  // One-shot: there are no further runs however far the clock moves.
  clock_.Advance(qm::win::Milliseconds(100));
  EXPECT_EQ(log.runs, 1);
  EXPECT_FALSE(KeCancelTimer(&timer)) << "an expired one-shot timer is no longer armed";
}

TEST_F(TimerTest, PeriodicTimerAndCancel) {
  DpcLog log;
  KDPC dpc;
  KeInitializeDpc(&dpc, CountingDpc, &log);
  KTIMER timer;
  // The first expiry is due at 5000 ms and then every 5000 ms after it, each running the DPC once.
  KeInitializeTimerEx(&timer, SynchronizationTimer);
  KeSetTimerEx(&timer, Relative(5000), 5000, &dpc);
  for (int i = 1; i <= 3; ++i) {
    clock_.Advance(qm::win::Milliseconds(5000));
    EXPECT_EQ(log.runs, i);
  }
  // Returns TRUE because the periodic timer is still armed.
  EXPECT_TRUE(KeSetTimerEx(&timer, Relative(5000), 5000, &dpc)) << "re-arming an armed timer";
  EXPECT_TRUE(KeCancelTimer(&timer));
  // After the cancel, 20 s (four periods) pass with no more runs.
  clock_.Advance(qm::win::Milliseconds(20000));
  EXPECT_EQ(log.runs, 3);
}

TEST_F(TimerTest, DpcQueuesOnceAndFlushes) {
  DpcLog log;
  KDPC dpc;
  KeInitializeDpc(&dpc, CountingDpc, &log);
  KIRQL old = KeRaiseIrqlToDpcLevel();  // queued from dispatch level, as completion routines do
  int marker = 0;
  // The marker's address travels as argument1 and is checked in log.argument. TRUE means the DPC
  // was not already queued.
  BOOLEAN first = KeInsertQueueDpc(&dpc, &marker, nullptr);
  KeLowerIrql(old);
  EXPECT_TRUE(first);
  // Returns once the queued DPC has run, so the log can be read right away.
  KeFlushQueuedDpcs();
  EXPECT_EQ(log.runs, 1);
  EXPECT_EQ(log.argument, &marker);
  // The DPC has already run, so there is nothing left in the queue to remove.
  EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
}

struct WorkLog {
  std::atomic<int> runs{0};
  std::atomic<int> irql{-1};
  PDEVICE_OBJECT device = nullptr;
};

TEST_F(TimerTest, WorkItemsRunAtPassiveLevel) {
  // A zeroed stack object is enough; the work item only hands its address back to the routine.
  DEVICE_OBJECT device{};
  PIO_WORKITEM item = IoAllocateWorkItem(&device);
  ASSERT_NE(item, nullptr);
  WorkLog log;
  IoQueueWorkItem(item, [](PDEVICE_OBJECT d, PVOID context) {
    auto* l = static_cast<WorkLog*>(context);
    l->irql = KeGetCurrentIrql();
    l->device = d;
    ++l->runs;
  }, DelayedWorkQueue, &log);
  WaitForWorkItems();
  EXPECT_EQ(log.runs, 1);
  EXPECT_EQ(log.irql, PASSIVE_LEVEL);
  EXPECT_EQ(log.device, &device);
  IoFreeWorkItem(item);

  // Once allocations with the "IoWk" tag are made to fail, IoAllocateWorkItem returns nullptr.
  PoolFailTag(PoolTag("IoWk"));
  EXPECT_EQ(IoAllocateWorkItem(&device), nullptr);
}

struct ThreadStart {
  KEVENT go;
  std::atomic<int> priority{0};
  std::atomic<bool> ranPastTerminate{false};
};

TEST_F(TimerTest, SystemThreadsAreWaitableAndRecordPriorities) {
  ThreadStart start;
  KeInitializeEvent(&start.go, NotificationEvent, FALSE);
  HANDLE handle = nullptr;
  // The thread raises its priority, blocks on go, sets 24 and records it, then terminates. The
  // store after PsTerminateSystemThread must never run.
  ASSERT_EQ(PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, [](PVOID context) {
    auto* s = static_cast<ThreadStart*>(context);
    KeSetPriorityThread(KeGetCurrentThread(), 31);
    KeWaitForSingleObject(&s->go, Executive, KernelMode, FALSE, nullptr);
    KeSetPriorityThread(KeGetCurrentThread(), 24);
    s->priority = KeQueryPriorityThread(KeGetCurrentThread());
    PsTerminateSystemThread(STATUS_SUCCESS);
    s->ranPastTerminate = true;
  }, &start), STATUS_SUCCESS);
  PVOID thread = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, *PsThreadType, KernelMode, &thread, nullptr), STATUS_SUCCESS);
  // The handle names a thread, so asking for the callback-object type fails with a type mismatch.
  EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *ExCallbackObjectType, KernelMode, &thread, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);
  // One of the two references is dropped at once. The other keeps the thread object usable after
  // the handle closes, until the end.
  ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, *PsThreadType, KernelMode, &thread, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(thread);
  // Closing the handle does not end the thread. A second close of the same handle is refused.
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
  LARGE_INTEGER zero{};
  // A thread object is signalled only once the thread ends, and this one is still blocked on go.
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  KeSetEvent(&start.go, 0, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(start.priority, 24);
  // PsTerminateSystemThread does not return to its caller.
  EXPECT_FALSE(start.ranPastTerminate);
  ObDereferenceObject(thread);
  while (RunningSystemThreadCount() != 0) std::this_thread::yield();
}

// A thread that works (spins) until told, waits for go, and works again once it woke.
struct Worker {
  // spin starts true, so a new worker counts as busy until the test clears it.
  KEVENT go;
  std::atomic<bool> spin{true};
  std::atomic<bool> woke{false};
};

TEST_F(TimerTest, TheKernelIsIdleOnlyWhileEveryThreadWaitsWithNothingToTake) {
  Worker worker;
  KeInitializeEvent(&worker.go, SynchronizationEvent, FALSE);
  HANDLE handle = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, [](PVOID context) {
    auto* w = static_cast<Worker*>(context);
    while (w->spin) std::this_thread::yield();
    KeWaitForSingleObject(&w->go, Executive, KernelMode, FALSE, nullptr);
    w->woke = true;
    while (!w->spin) std::this_thread::yield();
    PsTerminateSystemThread(STATUS_SUCCESS);
  }, &worker), STATUS_SUCCESS);
  // The handle is closed early; the thread keeps running on its own.
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  EXPECT_FALSE(KernelIdle()) << "the thread works";
  // Lets the thread leave its loop and block on go, after which the kernel becomes idle.
  worker.spin = false;
  while (!KernelIdle()) std::this_thread::yield();
  // Signalled, it counts as working from then on, before it has even woken.
  KeSetEvent(&worker.go, 0, FALSE);
  EXPECT_FALSE(KernelIdle());
  while (!worker.woke) std::this_thread::yield();
  // Awake and spinning until spin is set again, the thread still counts as working.
  EXPECT_FALSE(KernelIdle());
  // Releases the final loop so the thread terminates and the running count drops to zero.
  worker.spin = true;
  while (RunningSystemThreadCount() != 0) std::this_thread::yield();
  EXPECT_TRUE(KernelIdle());

  // Queued work counts until it is done, unless it waits.
  DEVICE_OBJECT device{};
  PIO_WORKITEM item = IoAllocateWorkItem(&device);
  ASSERT_NE(item, nullptr);
  Worker work;
  KeInitializeEvent(&work.go, SynchronizationEvent, FALSE);
  // Cleared first so the work item, once woken, keeps spinning until spin is set.
  work.spin = false;
  IoQueueWorkItem(item, [](PDEVICE_OBJECT, PVOID context) {
    auto* w = static_cast<Worker*>(context);
    KeWaitForSingleObject(&w->go, Executive, KernelMode, FALSE, nullptr);
    while (!w->spin) std::this_thread::yield();
  }, DelayedWorkQueue, &work);
  while (!KernelIdle()) std::this_thread::yield();
  // While blocked on go the item counted as idle. Signalling it makes it count as work again at
  // once.
  KeSetEvent(&work.go, 0, FALSE);
  EXPECT_FALSE(KernelIdle());
  work.spin = true;
  // Returns once the item has finished, after which nothing counts as busy.
  WaitForWorkItems();
  EXPECT_TRUE(KernelIdle());
  IoFreeWorkItem(item);
}

}  // namespace
}  // namespace qm::kernel
