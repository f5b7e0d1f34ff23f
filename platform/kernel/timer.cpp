/*
 * Runs deferred procedure calls, kernel timers, work items and system threads on two detached
 * service threads that start on first use. Armed timers sit in a list that FireDueTimersLocked
 * scans, both every kTimerSlice from the DPC thread and on each kernel clock change through the
 * hook; a due timer is signalled under the dispatcher lock and its DPC is queued. The DPC thread
 * runs queued DPCs one at a time at DISPATCH_LEVEL, and the work thread runs work items at
 * PASSIVE_LEVEL; each drops the service lock while a routine runs. NoteBusyLocked mirrors pending
 * DPCs and work into the kernel's busy count, so virtual time does not move past them. Where both
 * locks are held, the service lock is taken first and the dispatcher lock inside it.
 */
#include "platform/kernel/timer.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel/kernel_internal.h"
#include "platform/kernel/pool.h"

// Queued stays non-zero from queuing until the work thread takes the item off the queue; Routine
// and Context are replaced on each queue.
struct IO_WORKITEM {
  PDEVICE_OBJECT DeviceObject;
  PIO_WORKITEM_ROUTINE Routine;
  PVOID Context;
  LONG Queued;
};

namespace {

constexpr ULONG kWorkItemTag = PoolTag("IoWk");
// The DPC thread looks at the timers at least this often (a real clock has no observer).
constexpr auto kTimerSlice = std::chrono::milliseconds(2);

struct WorkEntry {
  PIO_WORKITEM item;
};

// The single service for the process; its queues, counters and flags are guarded by mutex.
struct Service {
  std::mutex mutex;
  std::condition_variable wake;  // new DPCs, work, or a finished one
  std::deque<PKDPC> dpcs;
  // DPCs already popped but still running; like a non-empty queue, they keep dpcsBusy set and make
  // KeFlushQueuedDpcs wait.
  int runningDpcs = 0;
  // Armed timers, each listed at most once, because KeSetTimerEx adds a timer only when its
  // Inserted flag is clear.
  std::vector<PKTIMER> timers;
  std::deque<PIO_WORKITEM> work;
  bool workRunning = false;
  // Whether the DPC side currently holds one unit of g_busy; NoteBusyLocked changes it only on
  // transitions, so the unit is added and removed exactly once.
  bool dpcsBusy = false;  // counted busy (see NoteBusyLocked)
  bool workBusy = false;
  int workWaiters = 0;    // driving threads in WaitForWorkItems, not counted busy meanwhile
  // Recorded so KeFlushQueuedDpcs and OnClockAdvanced can tell when they run on the DPC thread.
  std::thread::id dpcThread;
  std::thread::id workThread;
  // Atomic, because RunningSystemThreadCount reads it without the service lock.
  std::atomic<size_t> systemThreads{0};
};

Service& TheService();

// Under the service lock, after a change of the DPC or work queue: due DPCs and queued or running work
// keep the kernel busy (KernelIdle); when the work is done, those who waited for it are busy again.
void NoteBusyLocked(Service& s) {
  const bool dpcs = !s.dpcs.empty() || s.runningDpcs > 0;
  if (dpcs != s.dpcsBusy) {
    s.dpcsBusy = dpcs;
    qm::kernel::AddBusy(dpcs ? 1 : -1);
  }
  const bool work = !s.work.empty() || s.workRunning;
  if (work != s.workBusy) {
    s.workBusy = work;
    // On finishing, removes the work's own unit and gives each waiting driving thread its unit
    // back; e.g. two waiters in WaitForWorkItems make it add 2 - 1 = 1.
    qm::kernel::AddBusy(work ? 1 : s.workWaiters - 1);
    // The waiters have been restored, so the next batch of work starts with none.
    if (!work) s.workWaiters = 0;
  }
}

// Under the service lock: signals every due timer, queues its DPC and re-arms periodic ones.
void FireDueTimersLocked(Service& s) {
  if (s.timers.empty()) return;
  // One reading of now for the whole scan, so every timer is judged against the same instant.
  int64_t now = qm::kernel::KernelTime100ns();
  bool signalled = false;
  for (size_t i = 0; i < s.timers.size();) {
    PKTIMER timer = s.timers[i];
    if (timer->DueTime > now) {
      ++i;
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(qm::kernel::DispatcherLock());
      timer->Header.SignalState = 1;
      qm::kernel::NoteSignalledLocked();
    }
    signalled = true;
    // A DPC already queued is not queued twice; a timer's DPC always gets null arguments.
    if (timer->Dpc && !timer->Dpc->Inserted) {
      timer->Dpc->Inserted = 1;
      timer->Dpc->SystemArgument1 = nullptr;
      timer->Dpc->SystemArgument2 = nullptr;
      s.dpcs.push_back(timer->Dpc);
    }
    if (timer->Period > 0) {
      // Period is in milliseconds. Stepping DueTime until it passes now fires a lagging periodic
      // timer once instead of once per missed period; e.g. period 10 ms, due 100000 and now 250000
      // give a next due time of 300000.
      int64_t period = int64_t{timer->Period} * 10000;
      while (timer->DueTime <= now) timer->DueTime += period;
      ++i;
    } else {
      timer->Inserted = 0;
      // i is not advanced, because the erase shifts the next timer into this slot.
      s.timers.erase(s.timers.begin() + static_cast<ptrdiff_t>(i));
    }
  }
  // New DPCs may have made the DPC side busy.
  NoteBusyLocked(s);
  // NoteSignalledLocked has already recorded the wake; waiters are notified only when something
  // was signalled.
  if (signalled) qm::kernel::DispatcherWake().notify_all();
}

void DpcThread(Service& s) {
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    // Timers are checked on every pass, including after each DPC, so a real clock with no observer
    // still fires them within about one slice.
    FireDueTimersLocked(s);
    if (s.dpcs.empty()) {
      s.wake.wait_for(lock, kTimerSlice);
      continue;
    }
    PKDPC dpc = s.dpcs.front();
    s.dpcs.pop_front();
    // Cleared before the routine runs, so the routine can requeue its own DPC.
    dpc->Inserted = 0;
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
    // Counted while the lock is dropped, so the DPC side stays busy and flushes keep waiting.
    ++s.runningDpcs;
    lock.unlock();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // Runs without the service lock, so the routine may queue DPCs, set timers or queue work.
    routine(dpc, context, a1, a2);
    if (KeGetCurrentIrql() != DISPATCH_LEVEL)
      qm::kernel::BugCheck("IRQL_NOT_LESS_OR_EQUAL", "a DPC returned at another IRQL than it was called at");
    KeLowerIrql(old);
    lock.lock();
    --s.runningDpcs;
    NoteBusyLocked(s);
    // Flushers, work waiters and the work thread share this condition variable, so every change
    // notifies all of them.
    s.wake.notify_all();
  }
}

void WorkThread(Service& s) {
  // A wait inside a routine then takes one unit off g_busy while settled, offsetting the work's
  // unit so the kernel can go idle while the routine waits on time.
  qm::kernel::MarkDrivingThread();
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    s.wake.wait(lock, [&] { return !s.work.empty(); });
    PIO_WORKITEM item = s.work.front();
    s.work.pop_front();
    // The routine may free or requeue its item: nothing of it is touched afterwards.
    PIO_WORKITEM_ROUTINE routine = item->Routine;
    PDEVICE_OBJECT device = item->DeviceObject;
    PVOID context = item->Context;
    // Cleared before the routine runs, so the routine may free or requeue the item.
    item->Queued = 0;
    // Keeps workBusy set even when the queue is now empty.
    s.workRunning = true;
    lock.unlock();
    routine(device, context);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
      qm::kernel::BugCheck("IRQL_NOT_LESS_OR_EQUAL", "a work item returned at raised IRQL");
    lock.lock();
    s.workRunning = false;
    NoteBusyLocked(s);
    s.wake.notify_all();
  }
}

void OnClockAdvanced() {
  Service& s = TheService();
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    FireDueTimersLocked(s);
  }
  s.wake.notify_all();
  // The one who moved time sees the DPCs of the timers that expired, unless it cannot wait.
  if (std::this_thread::get_id() != s.dpcThread && KeGetCurrentIrql() == PASSIVE_LEVEL) KeFlushQueuedDpcs();
}

Service& TheService() {
  static Service* service = [] {
    auto* s = new Service;  // never destroyed: its threads run until the process ends
    std::thread dpc([s] { DpcThread(*s); });
    std::thread work([s] { WorkThread(*s); });
    // The ids are taken before detach, while the handles still refer to the threads.
    s->dpcThread = dpc.get_id();
    s->workThread = work.get_id();
    dpc.detach();
    work.detach();
    // From here on, each kernel clock change fires due timers through OnClockAdvanced.
    qm::kernel::SetClockAdvancedHook(OnClockAdvanced);
    return s;
  }();
  return *service;
}

// Thrown by PsTerminateSystemThread and caught in the system thread's wrapper, so the start
// routine unwinds to the thread's end-of-thread steps.
struct ThreadExit {};

}  // namespace

void KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE deferredRoutine, PVOID deferredContext) {
  // Starts the service, so a later insert or timer finds its threads running.
  TheService();
  dpc->Type = 0x13;
  dpc->Importance = 1;
  dpc->Number = 0;
  dpc->DeferredRoutine = deferredRoutine;
  dpc->DeferredContext = deferredContext;
  dpc->SystemArgument1 = nullptr;
  dpc->SystemArgument2 = nullptr;
  dpc->Inserted = 0;
}

BOOLEAN KeInsertQueueDpc(PKDPC dpc, PVOID systemArgument1, PVOID systemArgument2) {
  Service& s = TheService();
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    // A DPC that is already queued keeps its first arguments, and the call returns FALSE.
    if (dpc->Inserted) return FALSE;
    dpc->Inserted = 1;
    dpc->SystemArgument1 = systemArgument1;
    dpc->SystemArgument2 = systemArgument2;
    s.dpcs.push_back(dpc);
    NoteBusyLocked(s);
  }
  s.wake.notify_all();
  return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PKDPC dpc) {
  Service& s = TheService();
  std::lock_guard<std::mutex> guard(s.mutex);
  // Only a queued DPC can be removed; one that is already running is not found.
  auto it = std::find(s.dpcs.begin(), s.dpcs.end(), dpc);
  if (it == s.dpcs.end()) return FALSE;
  s.dpcs.erase(it);
  dpc->Inserted = 0;
  NoteBusyLocked(s);
  return TRUE;
}

void KeFlushQueuedDpcs() {
  qm::kernel::AssertIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs");
  Service& s = TheService();
  // The DPC thread would otherwise wait for its own running DPC.
  if (std::this_thread::get_id() == s.dpcThread)
    qm::kernel::BugCheck("IRQL_NOT_LESS_OR_EQUAL", "KeFlushQueuedDpcs from a DPC");
  std::unique_lock<std::mutex> lock(s.mutex);
  // Also waits for DPCs queued during the wait; returns once the queue is empty and none is
  // running.
  s.wake.wait(lock, [&] { return s.dpcs.empty() && s.runningDpcs == 0; });
}

void KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }

void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
  TheService();
  std::lock_guard<std::mutex> guard(qm::kernel::DispatcherLock());
  timer->Header.Type = type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
  timer->Header.Initialized = 1;
  timer->Header.SignalState = 0;
  timer->DueTime = 0;
  timer->Period = 0;
  timer->Dpc = nullptr;
  timer->Inserted = 0;
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) { return KeSetTimerEx(timer, dueTime, 0, dpc); }

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc) {
  qm::kernel::AssertIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx");
  if (period < 0) qm::kernel::BugCheck("INVALID_PARAMETER", "KeSetTimerEx with a negative period");
  Service& s = TheService();
  BOOLEAN wasArmed;
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    // Whether the timer was already listed; a timer re-set while armed keeps its single slot.
    wasArmed = timer->Inserted ? TRUE : FALSE;
    {
      std::lock_guard<std::mutex> dispatcher(qm::kernel::DispatcherLock());
      // Re-setting a timer clears any earlier expiry.
      timer->Header.SignalState = 0;
    }
    // Relative or absolute as in DeadlineFromTimeout; e.g. -100000 is 10 ms from now.
    timer->DueTime = qm::kernel::DeadlineFromTimeout(dueTime);
    timer->Period = period;
    timer->Dpc = dpc;
    if (!wasArmed) s.timers.push_back(timer);
    timer->Inserted = 1;
    // A due time already past fires at once, inside this call.
    FireDueTimersLocked(s);
  }
  s.wake.notify_all();
  return wasArmed;
}

BOOLEAN KeCancelTimer(PKTIMER timer) {
  Service& s = TheService();
  std::lock_guard<std::mutex> guard(s.mutex);
  auto it = std::find(s.timers.begin(), s.timers.end(), timer);
  // Only removes the timer from the scan; its signal state and any DPC it has already queued are
  // left as they are.
  if (it == s.timers.end()) return FALSE;
  s.timers.erase(it);
  timer->Inserted = 0;
  return TRUE;
}

BOOLEAN KeReadStateTimer(PKTIMER timer) {
  std::lock_guard<std::mutex> guard(qm::kernel::DispatcherLock());
  return timer->Header.SignalState > 0 ? TRUE : FALSE;
}

// Reports a fixed resolution whatever is asked, and changes nothing.
ULONG ExSetTimerResolution(ULONG, BOOLEAN) { return 10000; }

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject) {
  qm::kernel::AssertIrqlAtMost(DISPATCH_LEVEL, "IoAllocateWorkItem");
  TheService();
  auto* item = static_cast<PIO_WORKITEM>(ExAllocatePoolWithTag(NonPagedPool, sizeof(IO_WORKITEM), kWorkItemTag));
  // Null when the pool allocation fails.
  if (!item) return nullptr;
  *item = IO_WORKITEM{deviceObject, nullptr, nullptr, 0};
  return item;
}

void IoFreeWorkItem(PIO_WORKITEM ioWorkItem) {
  Service& s = TheService();
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    // A running item already has Queued cleared, so a routine may free its own item.
    if (ioWorkItem->Queued) qm::kernel::BugCheck("MULTIPLE_IRP_COMPLETE_REQUESTS", "IoFreeWorkItem of a queued item");
  }
  ExFreePoolWithTag(ioWorkItem, kWorkItemTag);
}

void IoQueueWorkItem(PIO_WORKITEM ioWorkItem, PIO_WORKITEM_ROUTINE workerRoutine, WORK_QUEUE_TYPE, PVOID context) {
  qm::kernel::AssertIrqlAtMost(DISPATCH_LEVEL, "IoQueueWorkItem");
  Service& s = TheService();
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    // Requeuing is allowed once the work thread has taken the item, even while its routine still
    // runs.
    if (ioWorkItem->Queued) qm::kernel::BugCheck("MULTIPLE_IRP_COMPLETE_REQUESTS", "IoQueueWorkItem of a queued item");
    ioWorkItem->Routine = workerRoutine;
    ioWorkItem->Context = context;
    ioWorkItem->Queued = 1;
    s.work.push_back(ioWorkItem);
    NoteBusyLocked(s);
  }
  s.wake.notify_all();
}

NTSTATUS PsCreateSystemThread(HANDLE* threadHandle, ULONG, POBJECT_ATTRIBUTES, HANDLE, CLIENT_ID* clientId,
                              PKSTART_ROUTINE startRoutine, PVOID startContext) {
  qm::kernel::AssertIrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread");
  if (!threadHandle || !startRoutine) return STATUS_INVALID_PARAMETER;
  Service& s = TheService();
  // Freed through the deleter given to ObjectCreate, not here.
  auto* thread = new KTHREAD;
  thread->systemThread = true;
  qm::kernel::ObjectCreate(thread, *PsThreadType, u"", [](void* body) { delete static_cast<KTHREAD*>(body); });
  *threadHandle = qm::kernel::ObjectCreateHandle(thread);
  if (clientId) *clientId = CLIENT_ID{nullptr, thread};
  // Counted and marked busy before the host thread exists, so the kernel cannot look idle before
  // the start routine runs.
  ++s.systemThreads;
  qm::kernel::AddBusy(1);
  std::thread([&s, thread, startRoutine, startContext] {
    qm::kernel::MarkDrivingThread();
    // Makes KeGetCurrentThread, spin lock tokens and mutex ownership use this thread's object.
    qm::kernel::SetCurrentThreadObject(thread);
    try {
      startRoutine(startContext);
    } catch (const ThreadExit&) {
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
      qm::kernel::BugCheck("IRQL_NOT_LESS_OR_EQUAL", "a system thread ended at raised IRQL");
    qm::kernel::SetCurrentThreadObject(nullptr);
    {
      // One step for whoever waits on the thread object: when it wakes, the thread holds no reference
      // and no longer counts (a waiter holds a reference of its own, so the object outlives the signal).
      std::lock_guard<std::mutex> guard(qm::kernel::DispatcherLock());
      // Signalled, dereferenced and uncounted within one hold of the dispatcher lock, so a woken
      // waiter sees all three changes together.
      thread->Header.SignalState = 1;
      qm::kernel::NoteSignalledLocked();
      ObDereferenceObject(thread);
      qm::kernel::AddBusy(-1);  // before the count: a thread that no longer counts is not busy either
      --s.systemThreads;
    }
    qm::kernel::DispatcherWake().notify_all();
  }).detach();
  return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS) {
  if (!KeGetCurrentThread()->systemThread)
    qm::kernel::BugCheck("INVALID_PARAMETER", "PsTerminateSystemThread outside a system thread");
  // Never returns normally; the throw unwinds the start routine.
  throw ThreadExit{};
}

namespace qm::kernel {

void QueueSystemWork(void (*routine)(void* context), void* context) {
  // Its own record, not from the pool: the kernel's deferred work cannot fail for want of memory.
  struct SystemWork {
    IO_WORKITEM item;
    void (*routine)(void*);
    void* context;
  };
  auto* work = new SystemWork{IO_WORKITEM{nullptr, nullptr, nullptr, 0}, routine, context};
  Service& s = TheService();
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    // The trampoline deletes the record after the routine; WorkThread copies what it needs before
    // calling, so nothing reads the record afterwards.
    work->item.Routine = [](PDEVICE_OBJECT, PVOID c) {
      auto* w = static_cast<SystemWork*>(c);
      w->routine(w->context);
      delete w;
    };
    work->item.Context = work;
    work->item.Queued = 1;
    // Queued in order alongside the IO work items.
    s.work.push_back(&work->item);
    NoteBusyLocked(s);
  }
  s.wake.notify_all();
}

void WaitForWorkItems() {
  Service& s = TheService();
  std::unique_lock<std::mutex> lock(s.mutex);
  // When nothing is queued or running, it returns without waiting.
  if (!s.workBusy) return;
  // A driving thread that waits for the work is not busy until the work is done (NoteBusyLocked).
  if (qm::kernel::IsDrivingThread()) {
    ++s.workWaiters;
    qm::kernel::AddBusy(-1);
  }
  // Waits until the queue is empty and nothing is running, including work queued meanwhile;
  // NoteBusyLocked has restored the caller's busy unit by then.
  s.wake.wait(lock, [&] { return !s.workBusy; });
}

size_t RunningSystemThreadCount() { return TheService().systemThreads.load(); }

}  // namespace qm::kernel
