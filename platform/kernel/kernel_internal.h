// Shared between the kernel stand-in's sources only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/kernel/sync.h"

// A kernel thread object; waitable, signalled when the thread ends.
struct KTHREAD {
  DISPATCHER_HEADER Header{ThreadObject, 1, 0};
  std::atomic<KPRIORITY> priority{8};
  std::atomic<LONG> references{1};
  bool systemThread = false;
};

namespace qm::kernel {

// Guards every dispatcher object's state; waiters sleep on DispatcherWake().
std::mutex& DispatcherLock();
std::condition_variable& DispatcherWake();
// Runs after every change of the kernel clock (fires due timers); set by the timer service.
void SetClockAdvancedHook(void (*hook)());
// The current thread object when it is a system thread's (set by its start routine).
void SetCurrentThreadObject(KTHREAD* thread);

}  // namespace qm::kernel
