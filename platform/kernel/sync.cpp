/*
 * Implements kernel waits, spin locks, events, kernel mutexes, semaphores and the kernel clock
 * around one process-wide dispatcher mutex and condition variable. Each signalling call changes an
 * object's SignalState under that mutex, records a wake through NoteSignalledLocked and then
 * notifies all waiters, which look at their objects again inside Wait. Alongside this, a busy
 * count tracks driving threads that can still make progress. A blocked wait leaves that count
 * until the next wake, and AdvanceUntil and RunWithClock move a virtual clock only when the count
 * is zero. Deadlines are kept in 100 ns units of the kernel clock, and a watched VirtualClock
 * calls back on each advance to run the timer hook and wake waiters.
 */
#include "platform/kernel/sync.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/kernel/kernel_internal.h"
#include "platform/win/clock.h"

namespace qm::kernel {
namespace {

// 2026-01-01 in the platform's system time (100 ns units since 1601).
constexpr int64_t kSystemTimeBase = 134116992000000000LL;
// Timed waits look at the clock at least this often, so a clock nobody watches still ends them.
constexpr auto kWaitSlice = std::chrono::milliseconds(5);

// Guards g_watched and g_observer, so swapping clocks detaches the old observer before the new one
// is attached.
std::mutex g_clockLock;
// The clock set by SetKernelClock; while it is null, KernelClock falls back to its own real clock.
std::atomic<qm::win::Clock*> g_clock{nullptr};
// The set clock when it is a VirtualClock, otherwise null; only this clock carries an observer.
qm::win::VirtualClock* g_watched = nullptr;
// The id AddObserver returned for g_watched, handed back to RemoveObserver on the next
// SetKernelClock.
int g_observer = 0;
// Run on each clock change before waiters are woken; the timer service installs its due-timer
// check here.
std::atomic<void (*)()> g_clockHook{nullptr};

// Threads inside a Wait with a non-zero time-out, counted by the constructor and destructor of
// Waiting.
std::atomic<int> g_waitingThreads{0};

// Whether anything can move on before the clock does. Every thread that drives the system (a system
// thread, the worker while it has work, the DPC thread while DPCs are due, a RunWithClock call) counts
// as busy, except while it blocks in a wait that has looked at its objects since the last wake: a
// wake makes every such waiter busy again until it has looked anew.
std::atomic<int> g_busy{0};
int g_settledWaiters = 0;   // driving threads blocked since the last wake (under the dispatcher lock)
uint64_t g_wakeCount = 0;   // wakes so far (under the dispatcher lock)
// Set by MarkDrivingThread; only waits on such threads leave g_busy and rejoin it.
thread_local bool t_driving = false;

// The kernel thread object of any thread not started by PsCreateSystemThread; its address serves
// as that thread's spin lock token and mutex owner.
thread_local KTHREAD t_ownThread;
// Set for a system thread to its created KTHREAD, which then replaces t_ownThread in
// CurrentThread.
thread_local KTHREAD* t_current = nullptr;

// The hook runs first, so timers that became due are signalled before waiters are woken to look at
// the new time.
void OnClockChanged() {
  if (auto hook = g_clockHook.load()) hook();
  WakeWaiters();
}

}  // namespace

// Both never destroyed: detached system threads and the DPC thread still signal through them while
// the process ends.
std::mutex& DispatcherLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::condition_variable& DispatcherWake() {
  static auto* wake = new std::condition_variable;
  return *wake;
}

// Called under the dispatcher lock after any change that can satisfy a waiter. Bumping the wake
// count unsettles every Waiting that was settled, and their number goes straight back onto g_busy,
// so KernelIdle stays false until each has looked again; e.g. busy 0 with two settled waiters
// becomes busy 2 and settled 0.
void NoteSignalledLocked() {
  ++g_wakeCount;
  g_busy += g_settledWaiters;
  g_settledWaiters = 0;
}

// For changes that touch no object, such as a clock change: it does the same bookkeeping as a
// signal, then wakes every waiter once the lock is released.
void WakeWaiters() {
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    NoteSignalledLocked();
  }
  DispatcherWake().notify_all();
}

int WaitingThreadCount() { return g_waitingThreads.load(); }

void MarkDrivingThread() { t_driving = true; }
bool IsDrivingThread() { return t_driving; }
void AddBusy(int threads) { g_busy += threads; }

// Zero only when every counted thread is blocked in a settled wait and no DPC or work item is
// pending, because the timer service adds those through AddBusy.
bool KernelIdle() { return g_busy.load() == 0; }

void WaitUntilKernelIdle() {
  // A driving thread is itself counted in g_busy while it runs, so spinning here would never see
  // zero.
  if (IsDrivingThread()) return;
  while (!KernelIdle()) std::this_thread::yield();
}

// The clock moves only once the kernel is idle, so timers and time-outs fire against a settled
// state.
void AdvanceWhenIdle(qm::win::VirtualClock& clock, std::chrono::milliseconds step) {
  WaitUntilKernelIdle();
  clock.Advance(step);
}

bool AdvanceUntil(qm::win::VirtualClock& clock, const std::function<bool()>& done, std::chrono::milliseconds step,
                  std::chrono::milliseconds limit) {
  // The limit is measured in virtual time from here, so a slow host never makes the call fail.
  const auto start = clock.Now();
  while (!done()) {
    // Looked at again once idle: what finished just before its thread went idle is seen.
    if (KernelIdle() && !done()) {
      if (clock.Now() - start >= limit) return false;
      // Advancing runs the clock's observers, which fire due timers and wake waiters and so make
      // them busy until they have looked again; the next pass then waits for idle before taking
      // another step.
      clock.Advance(step);
    }
    std::this_thread::yield();
  }
  return true;
}

void RunWithClock(qm::win::VirtualClock& clock, const std::function<void()>& fn, std::chrono::milliseconds step) {
  std::atomic<bool> done{false};
  // Counted before the thread starts, so AdvanceUntil cannot see idle and step the clock before fn
  // has begun.
  AddBusy(1);
  std::thread worker([&] {
    // Its blocking waits then leave g_busy while settled, which lets the clock move while fn waits
    // for time.
    MarkDrivingThread();
    fn();
    done = true;  // first: no step goes by once it is over
    AddBusy(-1);
  });
  // With an unbounded limit this returns only once done is true, so join then waits only for the
  // final AddBusy.
  AdvanceUntil(clock, [&] { return done.load(); }, step, std::chrono::milliseconds::max());
  worker.join();
}

void SetClockAdvancedHook(void (*hook)()) { g_clockHook.store(hook); }

void SetCurrentThreadObject(KTHREAD* thread) { t_current = thread; }

void SetKernelClock(qm::win::Clock* clock) {
  {
    std::lock_guard<std::mutex> guard(g_clockLock);
    // Detaches the previous VirtualClock, so its later advances no longer wake this kernel.
    if (g_watched) g_watched->RemoveObserver(g_observer);
    // A RealClock or null gives null here: there is nothing to observe, and timed waits rely on
    // their slice polling.
    g_watched = dynamic_cast<qm::win::VirtualClock*>(clock);
    // The observer ignores the amount moved and runs OnClockChanged on each advance.
    if (g_watched) g_observer = g_watched->AddObserver([](qm::win::Milliseconds) { OnClockChanged(); });
    g_clock.store(clock);
  }
  // Called outside g_clockLock, because the hook and the wake take the service and dispatcher
  // locks; waiters then compare their deadlines against the new clock's time.
  OnClockChanged();
}

qm::win::Clock& KernelClock() {
  // Never destroyed: the DPC thread reads the time until the process is gone.
  static qm::win::RealClock* realClock = new qm::win::RealClock;
  qm::win::Clock* clock = g_clock.load();
  // Used both before any clock is set and after a reset with null.
  return clock ? *clock : *realClock;
}

// Clock milliseconds times 10000; e.g. 3 ms gives 30000.
int64_t KernelTime100ns() { return static_cast<int64_t>(KernelClock().Now().count()) * 10000; }

int64_t DeadlineFromTimeout(const LARGE_INTEGER& timeout) {
  // A negative time-out is relative to now.
  if (timeout.QuadPart < 0) {
    // Negating INT64_MIN would overflow, so that value maps to the longest possible wait.
    int64_t relative = timeout.QuadPart == INT64_MIN ? INT64_MAX : -timeout.QuadPart;
    int64_t now = KernelTime100ns();
    // Saturates instead of overflowing; e.g. -50000 at now 1000000 gives 1050000, which is 5 ms
    // later.
    return relative > INT64_MAX - now ? INT64_MAX : now + relative;
  }
  // Absolute system time is shifted to the kernel clock's zero; a time before that zero, including
  // 0, gives a negative deadline that has already passed.
  return timeout.QuadPart - kSystemTimeBase;
}

}  // namespace qm::kernel

using qm::kernel::BugCheck;

namespace {

// System threads use their created object and every other thread its own thread_local one, so each
// thread has a distinct non-null KTHREAD.
KTHREAD* CurrentThread() { return qm::kernel::t_current ? qm::kernel::t_current : &qm::kernel::t_ownThread; }

// A non-zero value unique to each thread, since a free lock holds zero.
ULONG_PTR ThreadToken() { return reinterpret_cast<ULONG_PTR>(CurrentThread()); }

void SpinAcquire(PKSPIN_LOCK spinLock) {
  ULONG_PTR me = ThreadToken();
  // A relaxed read is enough here, because only this thread can have stored its own token.
  if (__atomic_load_n(spinLock, __ATOMIC_RELAXED) == me)
    BugCheck("SPIN_LOCK_ALREADY_OWNED", "a thread took a spin lock it already holds");
  // Spins on a compare-exchange from zero; after 64 failed tries each further miss yields, so a
  // holder that lost its processor can run.
  for (unsigned spins = 0;; ++spins) {
    ULONG_PTR expected = 0;
    // The acquire ordering pairs with SpinRelease's release, so the previous holder's writes are
    // visible.
    if (__atomic_compare_exchange_n(spinLock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
    if (spins > 64) std::this_thread::yield();
  }
}

void SpinRelease(PKSPIN_LOCK spinLock) {
  ULONG_PTR me = ThreadToken();
  ULONG_PTR expected = me;
  // The exchange fails both when the lock is free and when another thread holds it.
  if (!__atomic_compare_exchange_n(spinLock, &expected, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
    BugCheck("SPIN_LOCK_NOT_OWNED", "a thread released a spin lock it does not hold");
}

// Bug checks on a null pointer, an uninitialised header, or a type outside the seven dispatcher
// kinds listed.
void CheckObject(const DISPATCHER_HEADER* header) {
  if (!header) BugCheck("INVALID_DATA_ACCESS_TRAP", "wait on a null object");
  if (header->Initialized != 1) BugCheck("INVALID_DATA_ACCESS_TRAP", "wait on an uninitialised dispatcher object");
  switch (header->Type) {
    case EventNotificationObject:
    case EventSynchronizationObject:
    case MutantObject:
    case SemaphoreObject:
    case ThreadObject:
    case TimerNotificationObject:
    case TimerSynchronizationObject:
      return;
    default:
      BugCheck("INVALID_DATA_ACCESS_TRAP", "wait on an object that is not a dispatcher object");
  }
}

// Under the dispatcher lock.
bool Satisfiable(const DISPATCHER_HEADER* header) {
  // A mutex is also satisfiable by its current owner, which lets the owner take it again; every
  // other type needs a positive SignalState.
  if (header->Type == MutantObject)
    return header->SignalState > 0 || reinterpret_cast<const KMUTEX*>(header)->OwnerThread == CurrentThread();
  return header->SignalState > 0;
}

// Under the dispatcher lock.
void Consume(DISPATCHER_HEADER* header) {
  // Applies what a successful wait takes. Synchronization events and timers reset, so each signal
  // goes to one waiter, while notification events, notification timers and thread objects stay
  // signalled.
  switch (header->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
      header->SignalState = 0;
      break;
    case MutantObject: {
      auto* mutex = reinterpret_cast<KMUTEX*>(header);
      // Refuses the decrement that would bring the state down to INT32_MIN.
      if (header->SignalState == INT32_MIN + 1) BugCheck("MUTEX_LEVEL_NUMBER_VIOLATION", "mutex recursion overflow");
      // E.g. a free mutex at 1 becomes 0 with this owner; a second take by the owner makes it -1,
      // which then needs two KeReleaseMutex calls.
      mutex->OwnerThread = CurrentThread();
      header->SignalState -= 1;
      break;
    }
    // Each successful wait takes one unit of the count.
    case SemaphoreObject:
      header->SignalState -= 1;
      break;
    default:
      break;
  }
}

NTSTATUS Wait(ULONG count, PVOID objects[], WAIT_TYPE waitType, PLARGE_INTEGER timeout) {
  // A zero time-out looks only once, so it is allowed up to DISPATCH_LEVEL and is not counted as
  // waiting.
  bool zeroWait = timeout && timeout->QuadPart == 0;
  if (!zeroWait) qm::kernel::AssertIrqlAtMost(APC_LEVEL, "KeWaitForSingleObject");
  else qm::kernel::AssertIrqlAtMost(DISPATCH_LEVEL, "KeWaitForSingleObject");
  // Every object is checked before anything is consumed, so a bad object bug checks without
  // leaving side effects.
  for (ULONG i = 0; i < count; ++i) {
    auto* header = static_cast<DISPATCHER_HEADER*>(objects[i]);
    CheckObject(header);
    // Taking a kernel mutex, even without waiting, is for passive and APC level only.
    if (header->Type == MutantObject) qm::kernel::AssertIrqlAtMost(APC_LEVEL, "acquiring a kernel mutex");
  }
  // Computed once: later clock moves are compared against this fixed deadline.
  int64_t deadline = timeout ? qm::kernel::DeadlineFromTimeout(*timeout) : INT64_MAX;
  std::unique_lock<std::mutex> lock(qm::kernel::DispatcherLock());
  // Under the dispatcher lock throughout.
  struct Waiting {
    bool counted;
    bool driving = qm::kernel::t_driving;
    uint64_t settledAt = UINT64_MAX;  // the wake count when it last blocked
    explicit Waiting(bool count) : counted(count) {
      if (counted) ++qm::kernel::g_waitingThreads;
    }
    // About to block with nothing to take: no longer busy until the next wake.
    void Block() {
      // A wait that has already blocked since the last wake is left as it is when its slice runs
      // out without a wake, so g_busy drops only once per wake.
      if (!driving || Settled()) return;
      settledAt = qm::kernel::g_wakeCount;
      ++qm::kernel::g_settledWaiters;
      --qm::kernel::g_busy;
    }
    // True while no wake has happened since Block; a wake unsettles the wait and has already put
    // it back on g_busy.
    bool Settled() const { return settledAt == qm::kernel::g_wakeCount; }
    // Only a wait that is still settled gives its busy unit back here; after a wake,
    // NoteSignalledLocked has already done so.
    ~Waiting() {
      if (counted) --qm::kernel::g_waitingThreads;
      if (driving && Settled()) {
        --qm::kernel::g_settledWaiters;
        ++qm::kernel::g_busy;
      }
    }
  } waiting(!zeroWait);
  for (;;) {
    // WaitAny takes the first satisfiable object in array order and leaves the rest untouched;
    // e.g. with objects 1 and 2 both signalled it returns STATUS_WAIT_0 + 1 and consumes only
    // object 1.
    if (waitType == WaitAny) {
      for (ULONG i = 0; i < count; ++i) {
        auto* header = static_cast<DISPATCHER_HEADER*>(objects[i]);
        if (Satisfiable(header)) {
          Consume(header);
          return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
        }
      }
    } else {
      // WaitAll consumes only when every object is satisfiable at once, within the same hold of
      // the lock, so no object is taken unless all of them are.
      bool all = true;
      for (ULONG i = 0; i < count && all; ++i) all = Satisfiable(static_cast<DISPATCHER_HEADER*>(objects[i]));
      if (all) {
        for (ULONG i = 0; i < count; ++i) Consume(static_cast<DISPATCHER_HEADER*>(objects[i]));
        return STATUS_SUCCESS;
      }
    }
    if (zeroWait) return STATUS_TIMEOUT;
    // Checked after the objects, so a wait that is satisfied exactly at its deadline still
    // succeeds.
    if (deadline != INT64_MAX && qm::kernel::KernelTime100ns() >= deadline) return STATUS_TIMEOUT;
    // Marked settled before blocking, so KernelIdle can become true while this thread waits.
    waiting.Block();
    // The wait releases the lock while blocked; a timed or spurious return simply loops and looks
    // at the objects and the deadline again.
    qm::kernel::DispatcherWake().wait_for(lock, qm::kernel::kWaitSlice);
  }
}

}  // namespace

// Zero is the free state.
void KeInitializeSpinLock(PKSPIN_LOCK spinLock) { __atomic_store_n(spinLock, 0, __ATOMIC_RELEASE); }

void KeAcquireSpinLock(PKSPIN_LOCK spinLock, KIRQL* oldIrql) {
  // Raises the IRQL before spinning, so the lock is only ever held at DISPATCH_LEVEL.
  KeRaiseIrql(DISPATCH_LEVEL, oldIrql);
  SpinAcquire(spinLock);
}

void KeReleaseSpinLock(PKSPIN_LOCK spinLock, KIRQL oldIrql) {
  // Releases the lock before lowering the IRQL, the reverse of the acquire order.
  SpinRelease(spinLock);
  KeLowerIrql(oldIrql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK spinLock) {
  qm::kernel::AssertIrqlExactly(DISPATCH_LEVEL, "KeAcquireSpinLockAtDpcLevel");
  SpinAcquire(spinLock);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK spinLock) {
  qm::kernel::AssertIrqlExactly(DISPATCH_LEVEL, "KeReleaseSpinLockFromDpcLevel");
  SpinRelease(spinLock);
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK spinLock) {
  qm::kernel::AssertIrqlExactly(DISPATCH_LEVEL, "KeTryToAcquireSpinLockAtDpcLevel");
  ULONG_PTR expected = 0;
  // A lock held by anyone, the caller included, yields FALSE.
  return __atomic_compare_exchange_n(spinLock, &expected, ThreadToken(), false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)
             ? TRUE
             : FALSE;
}

void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK spinLock, KLOCK_QUEUE_HANDLE* lockHandle) {
  // The handle records the lock, so the release needs only the handle.
  lockHandle->Lock = spinLock;
  KeAcquireSpinLock(spinLock, &lockHandle->OldIrql);
}

void KeReleaseInStackQueuedSpinLock(KLOCK_QUEUE_HANDLE* lockHandle) {
  KeReleaseSpinLock(lockHandle->Lock, lockHandle->OldIrql);
}

void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK spinLock, KLOCK_QUEUE_HANDLE* lockHandle) {
  lockHandle->Lock = spinLock;
  // The DPC-level release never reads this value, and the IRQL stays at DISPATCH_LEVEL.
  lockHandle->OldIrql = DISPATCH_LEVEL;
  KeAcquireSpinLockAtDpcLevel(spinLock);
}

void KeReleaseInStackQueuedSpinLockFromDpcLevel(KLOCK_QUEUE_HANDLE* lockHandle) {
  KeReleaseSpinLockFromDpcLevel(lockHandle->Lock);
}

void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  std::lock_guard<std::mutex> guard(qm::kernel::DispatcherLock());
  // Any type other than NotificationEvent makes a synchronization event.
  event->Header.Type = type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
  event->Header.Initialized = 1;
  event->Header.SignalState = state ? 1 : 0;
}

LONG KeSetEvent(PKEVENT event, KPRIORITY, BOOLEAN) {
  LONG previous;
  {
    std::lock_guard<std::mutex> guard(qm::kernel::DispatcherLock());
    previous = event->Header.SignalState;
    // Setting an event that is already set still counts as a wake.
    event->Header.SignalState = 1;
    qm::kernel::NoteSignalledLocked();
  }
  // Wakes every waiter; for a synchronization event only the first to look consumes it, and the
  // rest block again.
  qm::kernel::DispatcherWake().notify_all();
  return previous;
}

LONG KeResetEvent(PKEVENT event) {
  std::lock_guard<std::mutex> guard(qm::kernel::DispatcherLock());
  LONG previous = event->Header.SignalState;
  // No wake is recorded, because clearing cannot satisfy a waiter.
  event->Header.SignalState = 0;
  return previous;
}

void KeClearEvent(PKEVENT event) { KeResetEvent(event); }

LONG KeReadStateEvent(PKEVENT event) {
  std::lock_guard<std::mutex> guard(qm::kernel::DispatcherLock());
  return event->Header.SignalState;
}

void KeInitializeMutex(PKMUTEX mutex, ULONG level) {
  std::lock_guard<std::mutex> guard(qm::kernel::DispatcherLock());
  mutex->Header.Type = MutantObject;
  mutex->Header.Initialized = 1;
  // SignalState 1 with no owner means free; Level is stored and never read here.
  mutex->Header.SignalState = 1;
  mutex->OwnerThread = nullptr;
  mutex->Level = level;
}

LONG KeReleaseMutex(PKMUTEX mutex, BOOLEAN) {
  {
    std::lock_guard<std::mutex> guard(qm::kernel::DispatcherLock());
    // Bug checks when the mutex is free or is held by another thread.
    if (mutex->Header.SignalState > 0 || mutex->OwnerThread != CurrentThread())
      BugCheck("MUTEX_NOT_OWNED", "KeReleaseMutex by a thread that does not own the mutex");
    mutex->Header.SignalState += 1;
    // The owner is cleared only when the last recursion level is released.
    if (mutex->Header.SignalState == 1) mutex->OwnerThread = nullptr;
    qm::kernel::NoteSignalledLocked();
  }
  qm::kernel::DispatcherWake().notify_all();
  return 0;
}

LONG KeReadStateMutex(PKMUTEX mutex) {
  std::lock_guard<std::mutex> guard(qm::kernel::DispatcherLock());
  return mutex->Header.SignalState;
}

void KeInitializeSemaphore(PKSEMAPHORE semaphore, LONG count, LONG limit) {
  std::lock_guard<std::mutex> guard(qm::kernel::DispatcherLock());
  semaphore->Header.Type = SemaphoreObject;
  semaphore->Header.Initialized = 1;
  semaphore->Header.SignalState = count;
  semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(PKSEMAPHORE semaphore, KPRIORITY, LONG adjustment, BOOLEAN) {
  LONG previous;
  {
    std::lock_guard<std::mutex> guard(qm::kernel::DispatcherLock());
    previous = semaphore->Header.SignalState;
    // previous > Limit - adjustment tests previous + adjustment > Limit without overflowing; e.g.
    // limit 3, count 2 and adjustment 2 bug checks. A non-positive adjustment also bug checks.
    if (adjustment <= 0 || previous > semaphore->Limit - adjustment)
      BugCheck("SEMAPHORE_LIMIT_EXCEEDED", "KeReleaseSemaphore past the limit");
    semaphore->Header.SignalState = previous + adjustment;
    qm::kernel::NoteSignalledLocked();
  }
  qm::kernel::DispatcherWake().notify_all();
  return previous;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout) {
  PVOID objects[1] = {object};
  NTSTATUS status = Wait(1, objects, WaitAny, timeout);
  // Index 0 of the single object is reported as STATUS_SUCCESS.
  return status == STATUS_WAIT_0 ? STATUS_SUCCESS : status;
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID object[], WAIT_TYPE waitType, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER timeout, KWAIT_BLOCK* waitBlockArray) {
  // Bug checks on zero objects or on more than 64.
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS)
    BugCheck("MAXIMUM_WAIT_OBJECTS_EXCEEDED", "KeWaitForMultipleObjects with no or too many objects");
  // Beyond three objects a wait block array must be passed, though Wait never reads it.
  if (count > THREAD_WAIT_OBJECTS && !waitBlockArray)
    BugCheck("MAXIMUM_WAIT_OBJECTS_EXCEEDED", "more than three objects without a wait block array");
  return Wait(count, object, waitType, timeout);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
  qm::kernel::AssertIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread");
  if (!interval) return STATUS_INVALID_PARAMETER;
  // Turns a relative or absolute interval into the time still to go; an absolute time already past
  // gives zero.
  int64_t remaining = qm::kernel::DeadlineFromTimeout(*interval) - qm::kernel::KernelTime100ns();
  if (remaining < 0) remaining = 0;
  // Round up: a delay is never shorter than asked.
  qm::kernel::KernelClock().Sleep(qm::win::Milliseconds((remaining + 9999) / 10000));
  return STATUS_SUCCESS;
}

void KeQuerySystemTime(PLARGE_INTEGER currentTime) {
  // Adds the base back, the inverse of DeadlineFromTimeout's absolute case.
  currentTime->QuadPart = qm::kernel::kSystemTimeBase + qm::kernel::KernelTime100ns();
}

ULONGLONG KeQueryInterruptTime() { return static_cast<ULONGLONG>(qm::kernel::KernelTime100ns()); }

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER performanceFrequency) {
  // Counting in 100 ns units makes the counter run at 10 MHz.
  if (performanceFrequency) performanceFrequency->QuadPart = 10000000;
  LARGE_INTEGER counter;
  counter.QuadPart = qm::kernel::KernelTime100ns();
  return counter;
}

// The tick count is the kernel clock's milliseconds, matching the 10000 units of 100 ns per tick
// that KeQueryTimeIncrement reports.
void KeQueryTickCount(PLARGE_INTEGER tickCount) { tickCount->QuadPart = qm::kernel::KernelClock().Now().count(); }

ULONG KeQueryTimeIncrement() { return 10000; }

PKTHREAD KeGetCurrentThread() { return CurrentThread(); }

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
  // The range is enforced by a bug check; the value itself is only stored.
  if (priority < 0 || priority > 31) BugCheck("INVALID_PARAMETER", "KeSetPriorityThread outside 0..31");
  return thread->priority.exchange(priority);
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) { return thread->priority.load(); }
