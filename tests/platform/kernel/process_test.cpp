/*
 * Tests which process kernel code runs in, and how user handles are resolved against their
 * process. Threads run in the system process unless a ProcessAttach scope makes a user process
 * current. Attaches nest and each one restores the previous process when it ends. Work items
 * always run in the system process. The handle test creates events in two processes and a system
 * thread handle, then resolves them from user and kernel mode. It checks the status for a wrong
 * process, insufficient rights, a type mismatch, a never-opened value, and a handle widened from
 * 32 bits. It ends by showing that a reference outlives its handle and that ending a process
 * closes its handles.
 */
#include "platform/kernel/process.h"

#include <gtest/gtest.h>

#include "platform/kernel/timer.h"
#include "tests/platform/kernel/kernel_fixture.h"
#include "tests/platform/kernel/test_driver.h"

namespace qm::kernel {
namespace {

class ProcessTest : public KernelTest {};

TEST_F(ProcessTest, ThreadsRunInTheSystemProcessUnlessAttached) {
  UserProcess client(true);
  EXPECT_EQ(PsGetCurrentProcess(), PsInitialSystemProcess);
  // With a null IRP, IoIs32bitProcess checks the current process, which here is the 64-bit system
  // process.
  EXPECT_FALSE(IoIs32bitProcess(nullptr));
  {
    ProcessAttach attach(client.get());
    EXPECT_EQ(PsGetCurrentProcess(), client.get());
    EXPECT_TRUE(IoIs32bitProcess(nullptr));
    EXPECT_NE(PsGetCurrentProcessId(), reinterpret_cast<HANDLE>(4));
    {
      // Attaching to the system process from inside another attach nests; leaving the inner scope
      // restores the client.
      ProcessAttach nested(PsInitialSystemProcess);
      EXPECT_EQ(PsGetCurrentProcess(), PsInitialSystemProcess);
    }
    EXPECT_EQ(PsGetCurrentProcess(), client.get());
  }
  EXPECT_EQ(PsGetCurrentProcess(), PsInitialSystemProcess);
  EXPECT_EQ(HighestUserAddress(client.get()), MM_HIGHEST_USER_ADDRESS_WOW64);
  // The system process has no user address space, so its highest user address is zero.
  EXPECT_EQ(HighestUserAddress(PsInitialSystemProcess), 0u);

  // Work the kernel runs for itself is in the system process whoever queued it.
  DEVICE_OBJECT device{};
  PIO_WORKITEM item = IoAllocateWorkItem(&device);
  PEPROCESS seen = nullptr;
  {
    ProcessAttach attach(client.get());
    // Queued from inside the client's process, yet the checks below expect the item to run in the
    // system process.
    IoQueueWorkItem(item, [](PDEVICE_OBJECT, PVOID context) { *static_cast<PEPROCESS*>(context) = PsGetCurrentProcess(); },
                    DelayedWorkQueue, &seen);
  }
  // Runs the queued items, so seen is set before it is compared.
  WaitForWorkItems();
  EXPECT_EQ(seen, PsInitialSystemProcess);
  IoFreeWorkItem(item);
}

TEST_F(ProcessTest, UserHandlesAreCheckedForTheirProcessAndRights) {
  UserProcess owner(true), other;
  // Without an access mask the event gets full rights; waitOnly is granted SYNCHRONIZE only, which
  // lacks EVENT_MODIFY_STATE.
  HANDLE full = CreateUserEvent(owner.get(), SynchronizationEvent, false);
  HANDLE waitOnly = CreateUserEvent(owner.get(), NotificationEvent, false, SYNCHRONIZE);
  // Handle values are per process: one the owner never had.
  CreateUserEvent(other.get(), NotificationEvent, false);
  CreateUserEvent(other.get(), NotificationEvent, false);
  HANDLE foreign = CreateUserEvent(other.get(), NotificationEvent, false);
  // Handle values stay within 32 bits, so truncating one and widening it with zeros gives back the
  // same value.
  EXPECT_LE(reinterpret_cast<uintptr_t>(full), 0xFFFFFFFFu) << "a 32-bit caller can pass it";
  HANDLE kernel = nullptr;
  // Creating the system thread yields a kernel handle, which user mode must not be able to
  // resolve.
  ASSERT_EQ(PsCreateSystemThread(&kernel, 0, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr), STATUS_SUCCESS);
  // A 32-bit process passes the handle in four bytes; the driver widens it with zeros.
  HANDLE widened = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(full))));

  struct Case {
    const char* name;
    HANDLE handle;
    CCHAR mode;
    POBJECT_TYPE type;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"own handle with the right", full, UserMode, *ExEventObjectType, STATUS_SUCCESS},
      {"widened from 32 bits", widened, UserMode, *ExEventObjectType, STATUS_SUCCESS},
      {"own handle without the right", waitOnly, UserMode, *ExEventObjectType, STATUS_ACCESS_DENIED},
      {"the kernel does not ask for rights", waitOnly, KernelMode, *ExEventObjectType, STATUS_SUCCESS},
      {"another process's handle", foreign, UserMode, *ExEventObjectType, STATUS_INVALID_HANDLE},
      {"a kernel handle from user mode", kernel, UserMode, nullptr, STATUS_INVALID_HANDLE},
      {"a kernel handle from the kernel", kernel, KernelMode, *PsThreadType, STATUS_SUCCESS},
      {"another type", full, UserMode, *PsThreadType, STATUS_OBJECT_TYPE_MISMATCH},
      {"never opened", reinterpret_cast<HANDLE>(0x7FFC), UserMode, *ExEventObjectType, STATUS_INVALID_HANDLE},
  };
  {
    ProcessAttach attach(owner.get());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      PVOID object = nullptr;
      OBJECT_HANDLE_INFORMATION info{};
      // Every case asks for EVENT_MODIFY_STATE. Rights are checked only for UserMode, and a failed
      // lookup must leave the object pointer null.
      EXPECT_EQ(ObReferenceObjectByHandle(c.handle, EVENT_MODIFY_STATE, c.type, c.mode, &object, &info), c.status);
      if (NT_SUCCESS(c.status)) {
        ObDereferenceObject(object);
      } else {
        EXPECT_EQ(object, nullptr);
      }
    }
    // The driver signals what the process waits on, also after the process closed its handle.
    PVOID event = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(full, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &event, nullptr),
              STATUS_SUCCESS);
    KeSetEvent(static_cast<PKEVENT>(event), IO_SOUND_INCREMENT, FALSE);
    // UserEvent looks the handle up in the owner's table, so the event the driver set is the one
    // the process sees.
    EXPECT_EQ(KeReadStateEvent(UserEvent(owner.get(), full)), 1);
    ASSERT_EQ(ZwClose(full), STATUS_SUCCESS);
    // The reference taken above keeps the event alive after its handle is closed, so the driver
    // can still signal it.
    KeSetEvent(static_cast<PKEVENT>(event), IO_SOUND_INCREMENT, FALSE);
    ObDereferenceObject(event);
  }
  // The closed handle is gone from the owner's table, while waitOnly is still open.
  EXPECT_EQ(UserEvent(owner.get(), full), nullptr);
  EXPECT_NE(UserEvent(owner.get(), waitOnly), nullptr);
  // Handle tables are per process: foreign resolves only in the process that created it.
  EXPECT_EQ(UserEvent(owner.get(), foreign), nullptr);
  EXPECT_NE(UserEvent(other.get(), foreign), nullptr);
  EXPECT_EQ(ZwClose(kernel), STATUS_SUCCESS);
  while (RunningSystemThreadCount() != 0) std::this_thread::yield();
  // Ending a process closes what it left open.
  size_t handles = OpenHandleCount();
  // Terminating other closes the three events it created.
  other.Terminate();
  EXPECT_EQ(OpenHandleCount(), handles - 3);
}

}  // namespace
}  // namespace qm::kernel
