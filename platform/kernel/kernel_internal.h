// Shared between the kernel stand-in's sources only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/kernel/objects.h"
#include "platform/kernel/sync.h"

struct IRP;

// A kernel thread object; waitable, signalled when the thread ends.
struct KTHREAD {
  DISPATCHER_HEADER Header{ThreadObject, 1, 0};
  std::atomic<KPRIORITY> priority{8};
  std::atomic<LONG> references{1};
  bool systemThread = false;
};

// A process (see process.h).
struct EPROCESS {
  std::u16string name;
  bool user = false;
  bool is32Bit = false;
  ULONG_PTR id = 0;
  std::mutex mutex;  // guards the user range
  // Where user mappings go: reserved on the first one without any access, so a driver that touches
  // a user address directly faults; handed out upwards, never reused.
  uintptr_t userBase = 0;
  size_t userSize = 0;
  size_t userUsed = 0;
};

namespace qm::kernel {

// Guards every dispatcher object's state; waiters sleep on DispatcherWake().
std::mutex& DispatcherLock();
std::condition_variable& DispatcherWake();
// Runs after every change of the kernel clock (fires due timers); set by the timer service.
void SetClockAdvancedHook(void (*hook)());
// Under the dispatcher lock, with the signal that may end waits: the waiters look anew (see KernelIdle).
void NoteSignalledLocked();
// Driving threads (see KernelIdle): the calling thread's waits count as blocked; busy ones are added.
void MarkDrivingThread();
bool IsDrivingThread();
void AddBusy(int threads);
// The current thread object when it is a system thread's (set by its start routine).
void SetCurrentThreadObject(KTHREAD* thread);
// Runs routine(context) on the kernel's worker thread at PASSIVE_LEVEL, in the system process
// (work the kernel itself defers, such as a close that a raised-IRQL dereference set off).
void QueueSystemWork(void (*routine)(void* context), void* context);
// Cancels every outstanding request of the process and waits for each to complete (the I/O manager).
void CancelProcessRequests(PEPROCESS process);
// User mappings still present in the process (the MDL service).
size_t UserMappingCount(PEPROCESS process);
// Releases the process's user range (the MDL service).
void ReleaseUserRange(PEPROCESS process);
// An IRP from must-succeed pool (the cleanup and close the I/O manager owes every opened file).
IRP* AllocateIrpMustSucceed(CCHAR stackSize);
// Runs before a pool block is freed (the MDL service checks that no user view shows it).
void SetPoolFreeHook(void (*hook)(const void* block, size_t size));

}  // namespace qm::kernel
