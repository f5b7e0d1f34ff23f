// Processes: the system process, in which system threads, DPCs, work items and the kernel's own
// requests run, and user processes that tests and tools create to stand for the callers of a
// driver: each has its own handle table and user address space and is 32- or 64-bit. A thread runs
// in the system process unless it is attached to another (qm::kernel::ProcessAttach); the I/O manager
// attaches the requesting process while a driver's dispatch routine runs, as the platform does.
#pragma once

#include <string>
#include <string_view>

#include "platform/kernel/nt_types.h"
#include "platform/kernel/objects.h"
#include "platform/kernel/sync.h"

using PKPROCESS = PEPROCESS;
extern POBJECT_TYPE* PsProcessType;
extern PEPROCESS PsInitialSystemProcess;

// The process the calling thread runs in.
PEPROCESS PsGetCurrentProcess();
PEPROCESS IoGetCurrentProcess();
HANDLE PsGetCurrentProcessId();

// The highest user address of a 64-bit process, and of a 32-bit one (which is not large-address aware).
inline constexpr ULONG_PTR MM_HIGHEST_USER_ADDRESS = 0x7FFFFFFEFFFFULL;
inline constexpr ULONG_PTR MM_HIGHEST_USER_ADDRESS_WOW64 = 0x7FFEFFFF;

namespace qm::kernel {

// A new user process with one reference; end it with TerminateProcess.
PEPROCESS CreateUserProcess(std::u16string_view name, bool is32Bit);
// Ends the process as the platform does: its outstanding requests are cancelled and waited for, its
// handles closed (a file's cleanup runs in the process), then no driver mapping may be left in its
// address space (bug check PROCESS_HAS_LOCKED_PAGES). Drops the creation reference.
void TerminateProcess(PEPROCESS process);
bool IsUserProcess(PEPROCESS process);
bool Is32BitProcess(PEPROCESS process);
// MM_HIGHEST_USER_ADDRESS or MM_HIGHEST_USER_ADDRESS_WOW64; 0 for the system process.
ULONG_PTR HighestUserAddress(PEPROCESS process);
std::u16string ProcessName(PEPROCESS process);

// The calling thread runs in the process for the object's lifetime (attachments nest).
class ProcessAttach {
 public:
  explicit ProcessAttach(PEPROCESS process);
  ~ProcessAttach();
  ProcessAttach(const ProcessAttach&) = delete;
  ProcessAttach& operator=(const ProcessAttach&) = delete;

 private:
  PEPROCESS previous_;
};

// A new event object (of *ExEventObjectType) and a handle to it in the process's table granting
// access, as the process's own CreateEvent would make it.
HANDLE CreateUserEvent(PEPROCESS process, EVENT_TYPE type, bool signalled, ACCESS_MASK access = EVENT_ALL_ACCESS);
// The event behind a handle of the process (valid while the handle is open); null when there is none.
PKEVENT UserEvent(PEPROCESS process, HANDLE handle);

}  // namespace qm::kernel
