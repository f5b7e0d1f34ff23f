/*
 * Tests IRP handling on stacks of test devices. It covers completion routines running bottom-up
 * with their own devices, which outcomes invoke a routine, pending passed up and completed from a
 * DPC, cancel under the cancel lock and racing completion, reuse, power requests, and misuse that
 * must bug-check. Owner plays the allocator: NewRequest fills the first location and sets TakeBack
 * for every outcome. TakeBack records the call, signals Owner and returns
 * STATUS_MORE_PROCESSING_REQUIRED, so the test still holds the IRP and frees it. PendingQueue
 * plays a driver that holds one cancellable IRP, and its static current must be set before a
 * cancel can reach it.
 */
#include "platform/kernel/irp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/timer.h"
#include "tests/platform/kernel/kernel_fixture.h"
#include "tests/platform/kernel/test_driver.h"

namespace qm::kernel {
namespace {

class IrpTest : public KernelTest {};

// The allocator of an IRP: its completion routine takes the IRP back.
struct Owner {
  // A notification event stays set once signalled, so Wait returns whether it is called before or
  // after the completion.
  KEVENT done;
  std::atomic<int> calls{0};
  PDEVICE_OBJECT device = nullptr;
  BOOLEAN pendingReturned = FALSE;
  KIRQL irql = 0xFF;

  Owner() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
  void Wait() { KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr); }
};

NTSTATUS TakeBack(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  // Records the device, the pending flag and the IRQL, then signals. Returning
  // STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the IRP stays valid for the test to
  // read and free.
  auto* owner = static_cast<Owner*>(context);
  owner->device = device;
  owner->pendingReturned = irp->PendingReturned;
  owner->irql = KeGetCurrentIrql();
  ++owner->calls;
  KeSetEvent(&owner->done, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// An IRP for the stack whose top is given, taken back by owner in every case.
PIRP NewRequest(PDEVICE_OBJECT top, Owner* owner) {
  // One location for each device in the stack. The allocator gets none of its own, so its routine
  // sees no device.
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  // The first location is filled as "next" because IoCallDriver advances into it.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = 0x220003;
  // Asked for success, error and cancel alike, so the owner's routine runs exactly once in every
  // case.
  IoSetCompletionRoutine(irp, TakeBack, owner, TRUE, TRUE, TRUE);
  return irp;
}

struct Mark {
  std::vector<std::string>* log;
  PDEVICE_OBJECT device = nullptr;
};

NTSTATUS MarkCompletion(PDEVICE_OBJECT device, PIRP, PVOID context) {
  auto* mark = static_cast<Mark*>(context);
  mark->device = device;
  mark->log->push_back("middle's routine");
  // Returning STATUS_SUCCESS lets completion go on up to the allocator's routine.
  return STATUS_SUCCESS;
}

TEST_F(IrpTest, CompletionRoutinesRunBottomUpWithTheirOwnDevices) {
  TestDriver driver;
  std::vector<std::string> log;
  Mark mark{&log};
  PDEVICE_OBJECT bottomDevice = nullptr;
  Handler bottom = [&](PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    EXPECT_EQ(stack->DeviceObject, device);
    EXPECT_EQ(stack->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    EXPECT_EQ(stack->Parameters.DeviceIoControl.IoControlCode, 0x220003u) << "copied down by the middle";
    EXPECT_EQ(stack->CompletionRoutine, MarkCompletion) << "the middle's own, not the one the copy came from";
    log.push_back("bottom");
    return Complete(irp, STATUS_SUCCESS, 7);
  };
  Handler middle = [&](PDEVICE_OBJECT device, PIRP irp) {
    log.push_back("middle");
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, MarkCompletion, &mark, TRUE, TRUE, TRUE);
    // The middle device sends the IRP to the device it is attached to, through its own copied
    // location.
    return IoCallDriver(device->DeviceObjectExtension->AttachedTo, irp);
  };
  Handler top = [&](PDEVICE_OBJECT device, PIRP irp) {
    log.push_back("top");
    return PassDown(device, irp);
  };
  bottomDevice = driver.AddDevice(&bottom);
  PDEVICE_OBJECT middleDevice = driver.AddDevice(&middle, bottomDevice);
  // Both attach to bottomDevice, but the asserts below show that top lands above middle: three
  // locations, and top is the highest attached device.
  PDEVICE_OBJECT topDevice = driver.AddDevice(&top, bottomDevice);
  ASSERT_EQ(topDevice->StackSize, 3);
  EXPECT_EQ(IoGetAttachedDevice(bottomDevice), topDevice);

  Owner owner;
  PIRP irp = NewRequest(topDevice, &owner);
  EXPECT_EQ(IoCallDriver(topDevice, irp), STATUS_SUCCESS);
  // Dispatch runs top-down, and middle's routine runs after bottom completes, before the owner's
  // routine.
  EXPECT_EQ(log, (std::vector<std::string>{"top", "middle", "bottom", "middle's routine"}));
  EXPECT_EQ(mark.device, middleDevice);
  EXPECT_EQ(owner.calls, 1);
  EXPECT_EQ(owner.device, nullptr) << "the allocator has no device in the stack";
  // The 7 that bottom reported reaches the allocator unchanged.
  EXPECT_EQ(irp->IoStatus.Information, 7u);
  IoFreeIrp(irp);
}

TEST_F(IrpTest, ACompletionRoutineRunsOnlyInTheCasesItAskedFor) {
  struct Case {
    const char* name;
    NTSTATUS status;
    bool cancelled;
    BOOLEAN onSuccess, onError, onCancel;
    bool invoked;
  };
  // A warning such as STATUS_BUFFER_OVERFLOW counts as an error, not as a success. An IRP flagged
  // as cancelled runs a routine that asked only for cancel, even when its status is success.
  const Case cases[] = {
      {"success asked", STATUS_SUCCESS, false, TRUE, FALSE, FALSE, true},
      {"success not asked", STATUS_SUCCESS, false, FALSE, TRUE, TRUE, false},
      {"error asked", STATUS_UNSUCCESSFUL, false, FALSE, TRUE, FALSE, true},
      {"error not asked", STATUS_UNSUCCESSFUL, false, TRUE, FALSE, TRUE, false},
      {"a warning is no success", STATUS_BUFFER_OVERFLOW, false, TRUE, FALSE, FALSE, false},
      {"a warning is an error", STATUS_BUFFER_OVERFLOW, false, FALSE, TRUE, FALSE, true},
      {"cancelled, cancel asked", STATUS_CANCELLED, true, FALSE, FALSE, TRUE, true},
      {"cancelled yet successful", STATUS_SUCCESS, true, FALSE, FALSE, TRUE, true},
  };
  TestDriver driver;
  const Case* current = nullptr;
  std::vector<std::string> log;
  Mark mark{&log};
  Handler bottom = [&](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, current->status); };
  Handler top = [&](PDEVICE_OBJECT device, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, MarkCompletion, &mark, current->onSuccess, current->onError, current->onCancel);
    return IoCallDriver(device->DeviceObjectExtension->AttachedTo, irp);
  };
  PDEVICE_OBJECT topDevice = driver.AddDevice(&top, driver.AddDevice(&bottom));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    log.clear();
    Owner owner;
    // A fresh Owner and IRP for each case, so owner.calls counts only this case.
    PIRP irp = NewRequest(topDevice, &owner);
    if (c.cancelled) {
      EXPECT_FALSE(IoCancelIrp(irp)) << "no cancel routine to call, only the flag";
    }
    IoCallDriver(topDevice, irp);
    EXPECT_EQ(log.size(), c.invoked ? 1u : 0u);
    EXPECT_EQ(owner.calls, 1);
    IoFreeIrp(irp);
  }
}

// A driver that keeps one IRP pending, cancellable, and completes it when asked.
struct PendingQueue {
  KSPIN_LOCK lock;
  PIRP held = nullptr;
  // Stays -1 until the cancel routine runs.
  std::atomic<int> cancelRoutineIrql{-1};
  PendingQueue() { KeInitializeSpinLock(&lock); }

  NTSTATUS Hold(PIRP irp) {
    // Marked pending before it is stored, and the cancel routine is set under the lock, so
    // CompleteHeld and CancelRoutine see the same state.
    IoMarkIrpPending(irp);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    held = irp;
    IoSetCancelRoutine(irp, CancelRoutine);
    KeReleaseSpinLock(&lock, old);
    return STATUS_PENDING;
  }
  // Completes the held IRP at dispatch level, as a completion path does, unless its cancel routine
  // has it; true when this call completed it.
  bool CompleteHeld(NTSTATUS status) {
    KIRQL old = KeRaiseIrqlToDpcLevel();
    KeAcquireSpinLockAtDpcLevel(&lock);
    PIRP irp = held;
    // A null previous routine means the cancel path already claimed the IRP; the cancel routine
    // will complete it.
    bool mine = irp && IoSetCancelRoutine(irp, nullptr) != nullptr;
    if (mine) held = nullptr;
    KeReleaseSpinLockFromDpcLevel(&lock);
    // Completion happens after the lock is released, still at dispatch level.
    if (mine) Complete(irp, status);
    // Returns to the IRQL the caller had on entry.
    KeLowerIrql(old);
    return mine;
  }

  // CancelRoutine receives no context, so it finds the queue through this static.
  static PendingQueue* current;
  static void CancelRoutine(PDEVICE_OBJECT, PIRP irp) {
    PendingQueue* queue = current;
    // Recorded before the cancel lock is released, so it shows the level the routine was called
    // at.
    queue->cancelRoutineIrql = KeGetCurrentIrql();
    // The cancel spin lock must be released with the IRQL saved in the IRP before the routine
    // takes its own lock.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KIRQL old;
    KeAcquireSpinLock(&queue->lock, &old);
    // Completes only if the queue still holds this IRP, so it never completes an IRP that
    // CompleteHeld has already taken.
    bool mine = queue->held == irp;
    if (mine) queue->held = nullptr;
    KeReleaseSpinLock(&queue->lock, old);
    if (mine) Complete(irp, STATUS_CANCELLED);
  }
};
PendingQueue* PendingQueue::current = nullptr;

TEST_F(IrpTest, PendingIsPassedUpAndTheCompletionMayComeFromADpc) {
  TestDriver driver;
  PendingQueue queue;
  PendingQueue::current = &queue;
  Handler bottom = [&](PDEVICE_OBJECT, PIRP irp) { return queue.Hold(irp); };
  Handler middle = [&](PDEVICE_OBJECT device, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);  // no routine of its own: the I/O manager passes pending up
    return IoCallDriver(device->DeviceObjectExtension->AttachedTo, irp);
  };
  PDEVICE_OBJECT top = driver.AddDevice(&middle, driver.AddDevice(&bottom));
  Owner owner;
  PIRP irp = NewRequest(top, &owner);
  // Pending comes back up through middle, and the owner has not been called yet.
  EXPECT_EQ(IoCallDriver(top, irp), STATUS_PENDING);
  EXPECT_EQ(owner.calls, 0);
  KDPC dpc;
  // A DPC runs at dispatch level, so the completion, and with it TakeBack, runs at DISPATCH_LEVEL.
  KeInitializeDpc(&dpc, [](PKDPC, PVOID context, PVOID, PVOID) {
    EXPECT_TRUE(static_cast<PendingQueue*>(context)->CompleteHeld(STATUS_SUCCESS));
  }, &queue);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  owner.Wait();
  EXPECT_EQ(owner.irql, DISPATCH_LEVEL);
  // Set because a driver below returned pending.
  EXPECT_TRUE(owner.pendingReturned);
  EXPECT_FALSE(IoCancelIrp(irp)) << "a completed IRP has no cancel routine left";
  // Waits until the DPC has finished with queue and dpc before they go out of scope.
  KeFlushQueuedDpcs();
  IoFreeIrp(irp);
}

TEST_F(IrpTest, CancelCallsTheRoutineUnderTheCancelLock) {
  TestDriver driver;
  PendingQueue queue;
  PendingQueue::current = &queue;
  Handler bottom = [&](PDEVICE_OBJECT, PIRP irp) { return queue.Hold(irp); };
  PDEVICE_OBJECT device = driver.AddDevice(&bottom);
  Owner owner;
  PIRP irp = NewRequest(device, &owner);
  EXPECT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
  // True because a cancel routine was there to call.
  EXPECT_TRUE(IoCancelIrp(irp));
  // The cancel routine ran at DISPATCH_LEVEL, and the caller is back at passive level.
  EXPECT_EQ(queue.cancelRoutineIrql, DISPATCH_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(owner.calls, 1);
  EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
  EXPECT_TRUE(irp->Cancel);

  // Used again, the IRP starts over: no cancel flag, the status it is given, every location free.
  IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
  EXPECT_FALSE(irp->Cancel);
  EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
  // No location is current after reuse; the next one is the first.
  EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
  // Reuse freed every location, so the completion routine and the major function are set again.
  IoSetCompletionRoutine(irp, TakeBack, &owner, TRUE, TRUE, TRUE);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  EXPECT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
  EXPECT_TRUE(queue.CompleteHeld(STATUS_SUCCESS));
  EXPECT_EQ(owner.calls, 2);
  IoFreeIrp(irp);
}

TEST_F(IrpTest, CancelRacingCompletionCompletesExactlyOnce) {
  TestDriver driver;
  PendingQueue queue;
  PendingQueue::current = &queue;
  Handler bottom = [&](PDEVICE_OBJECT, PIRP irp) { return queue.Hold(irp); };
  PDEVICE_OBJECT device = driver.AddDevice(&bottom);
  int cancelled = 0;
  // 100 rounds of the race. Both CompleteHeld and the cancel routine complete only an IRP that
  // they take from the queue, so the owner sees exactly one call whichever side wins.
  for (int round = 0; round < 100; ++round) {
    Owner owner;
    PIRP irp = NewRequest(device, &owner);
    ASSERT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      while (!go) std::this_thread::yield();
      IoCancelIrp(irp);
    });
    std::thread completer([&] {
      while (!go) std::this_thread::yield();
      queue.CompleteHeld(STATUS_SUCCESS);
    });
    go = true;
    canceller.join();
    completer.join();
    owner.Wait();
    ASSERT_EQ(owner.calls, 1);
    // Counts the rounds that cancel won. The count is recorded but not asserted, because either
    // winner is correct.
    cancelled += irp->IoStatus.Status == STATUS_CANCELLED;
    IoFreeIrp(irp);
  }
  RecordProperty("cancelled", cancelled);
}

struct PowerLog {
  PDEVICE_OBJECT device = nullptr;
  UCHAR minor = 0xFF;
  DEVICE_POWER_STATE state = PowerDeviceUnspecified;
  NTSTATUS status = STATUS_PENDING;
  PVOID context = nullptr;
};

TEST_F(IrpTest, PowerRequestsGoToTheTopOfTheStackAndReportBack) {
  RootDevice pdo;
  TestDriver driver;
  NTSTATUS seenAtTop = STATUS_SUCCESS;
  DEVICE_POWER_STATE askedAtTop = PowerDeviceUnspecified;
  // The function device records the status and state it sees, starts the next power IRP and passes
  // the request down on its own location.
  Handler function = [&](PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    EXPECT_EQ(stack->MajorFunction, IRP_MJ_POWER);
    EXPECT_EQ(stack->Parameters.Power.Type, DevicePowerState);
    seenAtTop = irp->IoStatus.Status;
    askedAtTop = stack->Parameters.Power.State.DeviceState;
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(device->DeviceObjectExtension->AttachedTo, irp);
  };
  driver.AddDevice(&function, pdo.get());
  PowerLog log;
  // Copies everything the callback receives into the PowerLog given as context.
  auto done = [](PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK io) {
    auto* l = static_cast<PowerLog*>(context);
    *l = PowerLog{device, minor, state.DeviceState, io->Status, context};
  };
  POWER_STATE d2;
  d2.DeviceState = PowerDeviceD2;
  PIRP irp = nullptr;
  // The call reports pending, yet the request has gone through the stack and the callback has run
  // by the time it returns, as the checks below show.
  EXPECT_EQ(PoRequestPowerIrp(pdo.get(), IRP_MN_SET_POWER, d2, done, &log, &irp), STATUS_PENDING);
  EXPECT_NE(irp, nullptr);
  EXPECT_EQ(seenAtTop, STATUS_NOT_SUPPORTED) << "power requests start unsupported";
  EXPECT_EQ(askedAtTop, PowerDeviceD2);
  EXPECT_EQ(log.device, pdo.get());
  EXPECT_EQ(log.minor, IRP_MN_SET_POWER);
  EXPECT_EQ(log.state, PowerDeviceD2);
  EXPECT_EQ(log.status, STATUS_SUCCESS);
  EXPECT_EQ(log.context, &log);
  EXPECT_EQ(pdo.get()->DeviceObjectExtension->PowerState, PowerDeviceD2) << "the bus recorded the state";

  // A power-sequence minor function is refused as an invalid second parameter.
  EXPECT_EQ(PoRequestPowerIrp(pdo.get(), IRP_MN_POWER_SEQUENCE, d2, done, &log, nullptr), STATUS_INVALID_PARAMETER_2);
  for (const char* tag : {"Irp ", "PoRq"}) {
    SCOPED_TRACE(tag);
    // Failing either allocation gives insufficient resources and must leave no IRP allocated.
    PoolFailTag(PoolTag(tag));
    EXPECT_EQ(PoRequestPowerIrp(pdo.get(), IRP_MN_SET_POWER, d2, done, &log, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    PoolClearFaults();
    EXPECT_EQ(PoolLiveCount(PoolTag("Irp ")), 0u);
  }
}

using IrpDeathTest = IrpTest;

TEST_F(IrpDeathTest, MisuseIsABugCheckAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    Handler handler;
    std::function<void(PDEVICE_OBJECT device, PIRP irp)> after;  // runs once the handler returned
    const char* message;
  };
  // Marks the IRP pending and returns, so the driver still holds it when the after step runs.
  auto pend = [](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    return STATUS_PENDING;
  };
  // Each case names its failure by the message that the bug check must print, which EXPECT_DEATH
  // matches as a regular expression.
  const Case cases[] = {
      {"completed twice", [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); },
       [](PDEVICE_OBJECT, PIRP irp) { IoCompleteRequest(irp, IO_NO_INCREMENT); }, "MULTIPLE_IRP_COMPLETE_REQUESTS"},
      {"completed pending", [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_PENDING); }, nullptr,
       "IoCompleteRequest with STATUS_PENDING"},
      {"completed with a cancel routine",
       [](PDEVICE_OBJECT, PIRP irp) {
         IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP) {});
         return Complete(irp, STATUS_SUCCESS);
       },
       nullptr, "CANCEL_STATE_IN_COMPLETED_IRP"},
      {"freed while a driver holds it", pend, [](PDEVICE_OBJECT, PIRP irp) { IoFreeIrp(irp); }, "a driver still holds"},
      {"reused while a driver holds it", pend, [](PDEVICE_OBJECT, PIRP irp) { IoReuseIrp(irp, STATUS_SUCCESS); },
       "a driver still holds"},
      {"no location below the last", [](PDEVICE_OBJECT, PIRP irp) {
         // The device has one location and the handler is on it, so asking for the next location
         // is already misuse.
         IoGetNextIrpStackLocation(irp);
         return STATUS_SUCCESS;
       }, nullptr, "NO_MORE_IRP_STACK_LOCATIONS"},
      {"cancel routine keeps the cancel lock",
       [](PDEVICE_OBJECT, PIRP irp) {
         IoMarkIrpPending(irp);
         IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP) {});
         return STATUS_PENDING;
       },
       [](PDEVICE_OBJECT, PIRP irp) { IoCancelIrp(irp); }, "without IoReleaseCancelSpinLock"},
      {"dispatch returns raised", [](PDEVICE_OBJECT, PIRP) {
         KeRaiseIrqlToDpcLevel();
         return STATUS_PENDING;
       }, nullptr, "returned at another IRQL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          TestDriver driver;
          Handler handler = c.handler;
          PDEVICE_OBJECT device = driver.AddDevice(&handler);
          Owner owner;
          PIRP irp = NewRequest(device, &owner);
          IoCallDriver(device, irp);
          if (c.after) c.after(device, irp);
        },
        c.message);
  }
  // One location and no completion routine: once the only driver completes, completion goes past
  // the last location.
  EXPECT_DEATH(
      {
        TestDriver driver;
        Handler handler = [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); };
        PDEVICE_OBJECT device = driver.AddDevice(&handler);
        PIRP irp = IoAllocateIrp(1, FALSE);  // nobody takes it back
        IoCallDriver(device, irp);
      },
      "completed past its last location");
}

}  // namespace
}  // namespace qm::kernel
