/*
 * Models kernel processes: one system process created on first use and never released, plus user
 * processes that tests create with IDs counted up from 0x100 in steps of 4. A thread-local pointer
 * records which process the calling thread is attached to, and null there means the system
 * process, so PsGetCurrentProcess never returns null. ProcessAttach swaps that pointer for a scope
 * and puts it back on destruction. Work meant to run inside a user process, such as closing its
 * handles on termination or looking up one of its events, is done under a ProcessAttach.
 */
#include "platform/kernel/process.h"

#include <atomic>
#include <cstdio>

#include "platform/kernel/irql.h"
#include "platform/kernel/kernel_internal.h"
#include "platform/win/text.h"

namespace {

OBJECT_TYPE g_processType{"Process"};
POBJECT_TYPE g_processTypePointer = &g_processType;

std::atomic<ULONG_PTR> g_nextProcessId{0x100};
thread_local PEPROCESS t_process = nullptr;  // null: the system process

PEPROCESS SystemProcessObject() {
  // Registered before any test runs and never released, like the platform's own.
  static PEPROCESS system = [] {
    auto* process = new EPROCESS;
    process->name = u"System";
    process->id = 4;
    qm::kernel::ObjectCreate(process, &g_processType, u"System", nullptr);
    return process;
  }();
  return system;
}

}  // namespace

POBJECT_TYPE* PsProcessType = &g_processTypePointer;
PEPROCESS PsInitialSystemProcess = SystemProcessObject();

// A thread that has never attached, or is attached to the system process, reports the system
// process.
PEPROCESS PsGetCurrentProcess() { return t_process ? t_process : SystemProcessObject(); }

PEPROCESS IoGetCurrentProcess() { return PsGetCurrentProcess(); }

HANDLE PsGetCurrentProcessId() { return reinterpret_cast<HANDLE>(PsGetCurrentProcess()->id); }

namespace qm::kernel {

PEPROCESS CreateUserProcess(std::u16string_view name, bool is32Bit) {
  auto* process = new EPROCESS;
  process->name = name;
  process->user = true;
  process->is32Bit = is32Bit;
  process->id = g_nextProcessId.fetch_add(4);
  // The deleter runs when the last reference goes: the process's user address range is released
  // before the body is deleted.
  ObjectCreate(process, &g_processType, name, [](void* body) {
    auto* p = static_cast<PEPROCESS>(body);
    ReleaseUserRange(p);
    delete p;
  });
  return process;
}

void TerminateProcess(PEPROCESS process) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "TerminateProcess");
  // Only user processes can be ended; a null pointer also fails IsUserProcess and bug-checks.
  if (!IsUserProcess(process)) BugCheck("INVALID_PROCESS_ATTACH_ATTEMPT", "TerminateProcess of the system process");
  // Requests are cancelled first so that none is still running when handles close. Handles are
  // closed while attached so any cleanup they trigger runs in this process; the attachment ends
  // before the mapping check.
  CancelProcessRequests(process);
  {
    ProcessAttach attach(process);
    ObjectCloseProcessHandles(process);
  }
  if (size_t left = UserMappingCount(process)) {
    char detail[160];
    std::snprintf(detail, sizeof detail, "process '%s' ended with %zu driver mapping(s) still in its address space",
                  qm::win::Utf16ToUtf8(process->name).c_str(), left);
    BugCheck("PROCESS_HAS_LOCKED_PAGES", detail);
  }
  // Drops the creation reference taken by CreateUserProcess.
  ObDereferenceObject(process);
}

bool IsUserProcess(PEPROCESS process) { return process && process->user; }

bool Is32BitProcess(PEPROCESS process) { return process && process->is32Bit; }

ULONG_PTR HighestUserAddress(PEPROCESS process) {
  if (!IsUserProcess(process)) return 0;
  return process->is32Bit ? MM_HIGHEST_USER_ADDRESS_WOW64 : MM_HIGHEST_USER_ADDRESS;
}

std::u16string ProcessName(PEPROCESS process) { return process ? process->name : std::u16string(); }

ProcessAttach::ProcessAttach(PEPROCESS process) : previous_(t_process) {
  // The system process is stored as null, the same form a thread has before any attachment.
  t_process = process == SystemProcessObject() ? nullptr : process;
}

ProcessAttach::~ProcessAttach() { t_process = previous_; }

HANDLE CreateUserEvent(PEPROCESS process, EVENT_TYPE type, bool signalled, ACCESS_MASK access) {
  auto* event = new KEVENT;
  KeInitializeEvent(event, type, signalled ? TRUE : FALSE);
  ObjectCreate(event, *ExEventObjectType, u"", [](void* body) { delete static_cast<PKEVENT>(body); });
  HANDLE handle = ObjectCreateUserHandle(event, process, access);
  // Drops the reference ObjectCreate gave, so the event lives as long as the process's handle to
  // it.
  ObDereferenceObject(event);
  return handle;
}

PKEVENT UserEvent(PEPROCESS process, HANDLE handle) {
  // The lookup runs with process as the current process, then the previous attachment is restored
  // on return.
  ProcessAttach attach(process);
  return static_cast<PKEVENT>(ObjectFromHandle(handle, *ExEventObjectType));
}

}  // namespace qm::kernel
