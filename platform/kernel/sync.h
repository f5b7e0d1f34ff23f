// Kernel synchronisation: spin locks (also in-stack queued), kernel mutexes that their owner may take
// again, events, semaphores, waits on one or several objects with time-outs, delays, interlocked
// operations, and the kernel's clock. Time comes from the kernel clock (SetKernelClock): with a
// VirtualClock a timed wait ends only when the test advances the clock past its deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "platform/kernel/irql.h"
#include "platform/kernel/nt_types.h"

namespace qm::win {
class Clock;
class VirtualClock;
}

// --- Interlocked operations (sequentially consistent; they return what the platform's return) ---

inline LONG InterlockedIncrement(LONG volatile* target) { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* target) { return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST); }
// Returns the previous value.
inline LONG InterlockedExchangeAdd(LONG volatile* target, LONG value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
// Returns the previous value.
inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
// Stores exchange when *target equals comparand; returns the previous value.
inline LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
// Returns the previous value.
inline LONG InterlockedOr(LONG volatile* target, LONG value) { return __atomic_fetch_or(target, value, __ATOMIC_SEQ_CST); }
// Returns the previous value.
inline LONG InterlockedAnd(LONG volatile* target, LONG value) { return __atomic_fetch_and(target, value, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedIncrement64(LONG64 volatile* target) { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* target, LONG64 value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
// Returns the previous pointer.
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
// Stores exchange when *target equals comparand; returns the previous pointer.
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

// --- Spin locks ---

// Zero when free; otherwise the owning thread's token. Initialise with KeInitializeSpinLock.
using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;

// The in-stack queued lock's handle: the lock and the level to return to.
struct KLOCK_QUEUE_HANDLE {
  PKSPIN_LOCK Lock;
  KIRQL OldIrql;
};

void KeInitializeSpinLock(PKSPIN_LOCK spinLock);
// Raises to DISPATCH_LEVEL and spins until the lock is free. Taking a lock the thread holds is a bug check.
void KeAcquireSpinLock(PKSPIN_LOCK spinLock, KIRQL* oldIrql);
// Releases a lock the thread holds (else bug check) and returns to oldIrql.
void KeReleaseSpinLock(PKSPIN_LOCK spinLock, KIRQL oldIrql);
// The same at DISPATCH_LEVEL exactly, without changing the level.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK spinLock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK spinLock);
// At DISPATCH_LEVEL: TRUE when the lock was free and is now held, FALSE without waiting otherwise.
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK spinLock);
void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK spinLock, KLOCK_QUEUE_HANDLE* lockHandle);
void KeReleaseInStackQueuedSpinLock(KLOCK_QUEUE_HANDLE* lockHandle);
void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK spinLock, KLOCK_QUEUE_HANDLE* lockHandle);
void KeReleaseInStackQueuedSpinLockFromDpcLevel(KLOCK_QUEUE_HANDLE* lockHandle);

// --- Dispatcher objects: what KeWaitFor... waits on. Each begins with this header. ---

enum KOBJECTS : UCHAR {
  EventNotificationObject = 0,
  EventSynchronizationObject = 1,
  MutantObject = 2,
  SemaphoreObject = 5,
  ThreadObject = 6,
  TimerNotificationObject = 8,
  TimerSynchronizationObject = 9,
};

struct DISPATCHER_HEADER {
  UCHAR Type;
  UCHAR Initialized;  // set by the initialising call; waiting on an uninitialised object is a bug check
  LONG SignalState;
};

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum KWAIT_REASON { Executive = 0, FreePage, PageIn, PoolAllocation, DelayExecution, Suspended, UserRequest };
enum KPROCESSOR_MODE_VALUES : CCHAR { KernelMode = 0, UserMode = 1 };
using KPROCESSOR_MODE = CCHAR;
enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };

struct KEVENT {
  DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;

struct KTHREAD;
using PKTHREAD = KTHREAD*;

// SignalState 1 when free; when owned, 1 minus the owner's recursion count.
struct KMUTEX {
  DISPATCHER_HEADER Header;
  PKTHREAD OwnerThread;
  ULONG Level;
};
using PKMUTEX = KMUTEX*;

struct KSEMAPHORE {
  DISPATCHER_HEADER Header;
  LONG Limit;
};
using PKSEMAPHORE = KSEMAPHORE*;

struct KWAIT_BLOCK {
  PVOID Object;
};
inline constexpr ULONG THREAD_WAIT_OBJECTS = 3;
inline constexpr ULONG MAXIMUM_WAIT_OBJECTS = 64;

void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state);
// Signals the event; returns its previous state. A synchronization event wakes one waiter.
LONG KeSetEvent(PKEVENT event, KPRIORITY increment, BOOLEAN wait);
// Returns the previous state.
LONG KeResetEvent(PKEVENT event);
void KeClearEvent(PKEVENT event);
LONG KeReadStateEvent(PKEVENT event);

void KeInitializeMutex(PKMUTEX mutex, ULONG level);
// Releases one level of the owner's recursion; release by another thread is a bug check. Returns 0.
LONG KeReleaseMutex(PKMUTEX mutex, BOOLEAN wait);
// 1 when free, 0 or less when owned.
LONG KeReadStateMutex(PKMUTEX mutex);

void KeInitializeSemaphore(PKSEMAPHORE semaphore, LONG count, LONG limit);
// Adds adjustment to the count (above the limit is a bug check); returns the previous count.
LONG KeReleaseSemaphore(PKSEMAPHORE semaphore, KPRIORITY increment, LONG adjustment, BOOLEAN wait);

// timeout: null waits forever; negative is relative, positive absolute (system time), both in 100 ns.
// STATUS_SUCCESS (or STATUS_WAIT_0 + index for WaitAny) when satisfied, STATUS_TIMEOUT otherwise.
// A non-zero time-out above APC_LEVEL is a bug check.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON waitReason, KPROCESSOR_MODE waitMode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);
// More than THREAD_WAIT_OBJECTS objects need a wait block array; more than MAXIMUM_WAIT_OBJECTS is a bug check.
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID object[], WAIT_TYPE waitType, KWAIT_REASON waitReason,
                                  KPROCESSOR_MODE waitMode, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                  KWAIT_BLOCK* waitBlockArray);
// The platform's name for waiting on a mutex.
inline NTSTATUS KeWaitForMutexObject(PKMUTEX mutex, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                                     PLARGE_INTEGER timeout) {
  return KeWaitForSingleObject(mutex, reason, mode, alertable, timeout);
}
// Sleeps for the interval (negative relative, positive absolute; 100 ns units) on the kernel clock.
// Passive or APC level only.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE waitMode, BOOLEAN alertable, PLARGE_INTEGER interval);

// --- Time (from the kernel clock) ---

// 100 ns units since 1601 (the clock's zero is 2026-01-01).
void KeQuerySystemTime(PLARGE_INTEGER currentTime);
// 100 ns units since the clock's zero.
ULONGLONG KeQueryInterruptTime();
// 10 MHz counter; frequency receives 10000000 when not null.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER performanceFrequency);
// Milliseconds per tick is 1 here: the tick count is the clock's milliseconds.
void KeQueryTickCount(PLARGE_INTEGER tickCount);
ULONG KeQueryTimeIncrement();

// --- Threads (priorities are recorded, not scheduled) ---

// The calling thread's kernel thread object (every thread has one).
PKTHREAD KeGetCurrentThread();
// Sets the recorded priority (0..31); returns the previous one.
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD thread);

namespace qm::kernel {

// The clock of waits, delays, timers and system time; null returns to a real clock.
// A VirtualClock is watched: advancing it fires due timers and ends timed-out waits.
void SetKernelClock(qm::win::Clock* clock);
qm::win::Clock& KernelClock();
// 100 ns units of the kernel clock's now.
int64_t KernelTime100ns();
// The relative or absolute platform time-out as a kernel-clock deadline in 100 ns units.
int64_t DeadlineFromTimeout(const LARGE_INTEGER& timeout);
// Wakes every waiter to look at its objects again (after a signal or a change of time).
void WakeWaiters();
// Threads blocked in KeWaitFor... now (their deadline is set), so a test knows when to move time.
int WaitingThreadCount();
// True when nothing in the kernel can move on before the clock does: every system thread, the worker
// with its work and a RunWithClock call are blocked in waits that have looked at their objects since
// the last signal or change of time, and no DPC is due.
bool KernelIdle();
// Returns once the kernel is idle: everything the last signal or change of time set going is done.
// Called on a thread that counts itself (a system thread, a RunWithClock call), it returns at once.
void WaitUntilKernelIdle();
// Moves the virtual clock by step as a host's millisecond tick does: first lets the kernel finish what
// it has to do before the clock moves (a recovery, a stop notice), so what happens in a stretch of
// virtual time never depends on how busy the machine is.
void AdvanceWhenIdle(qm::win::VirtualClock& clock, std::chrono::milliseconds step);
// Moves the virtual clock by step whenever the kernel is idle until done() holds; false when limit of
// virtual time went by first (what it waited for did not happen in time).
bool AdvanceUntil(qm::win::VirtualClock& clock, const std::function<bool()>& done, std::chrono::milliseconds step,
                  std::chrono::milliseconds limit);
// Runs fn on its own thread and moves the virtual clock by step whenever the kernel is idle (fn's thread
// included), until fn has returned: what fn waits for (transfers on a simulated bus, timers) only
// finishes as time goes on, and time never moves while any of them still has work to do.
void RunWithClock(qm::win::VirtualClock& clock, const std::function<void()>& fn, std::chrono::milliseconds step);

}  // namespace qm::kernel
