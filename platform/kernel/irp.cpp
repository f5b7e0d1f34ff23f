/*
 * Runs I/O request packets through a driver stack in one process. An IRP is one pool block: the
 * IRP header followed by its stack locations. CurrentLocation and CurrentStackLocation move down
 * one location per IoCallDriver and back up one per step of IoCompleteRequest. Location n lives at
 * index n-1, and StackCount + 1, pointing just past the array, means no driver holds the IRP.
 * Completion past the top hands the IRP to OwnerRoutine, which PoRequestPowerIrp uses to free its
 * power IRPs. One global spin lock serializes IoCancelIrp, and misuse ends in BugCheck at once.
 */
#include "platform/kernel/irp.h"

#include <cstdio>
#include <cstring>

#include "platform/kernel/irql.h"
#include "platform/kernel/kernel_internal.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/process.h"

namespace {

constexpr ULONG kIrpTag = PoolTag("Irp ");
constexpr ULONG kPowerTag = PoolTag("PoRq");

// The lock behind IoAcquireCancelSpinLock; IoCancelIrp also reads its word directly to tell
// whether the current thread still holds it after a cancel routine.
KSPIN_LOCK g_cancelLock = 0;

// The stack locations start right after the IRP header, which the static_assert on sizeof(IRP)
// keeps aligned for IO_STACK_LOCATION.
PIO_STACK_LOCATION Locations(PIRP irp) { return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1); }

// Zeroes the header and every location, then parks the IRP above its stack. With stackSize 2,
// CurrentLocation is 3 and CurrentStackLocation points at index 2, one past the last, so the first
// IoCallDriver lands on index 1 (location 2).
void InitializeIrp(PIRP irp, CCHAR stackSize) {
  std::memset(static_cast<void*>(irp), 0, IoSizeOfIrp(stackSize));
  irp->Type = IO_TYPE_IRP;
  irp->Size = IoSizeOfIrp(stackSize);
  irp->StackCount = stackSize;
  irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
  irp->Tail.Overlay.CurrentStackLocation = Locations(irp) + stackSize;
}

void CheckIrp(PIRP irp, const char* where) {
  if (!irp || irp->Type != IO_TYPE_IRP) {
    char detail[96];
    std::snprintf(detail, sizeof detail, "%s of something that is not an IRP (%p)", where, static_cast<void*>(irp));
    qm::kernel::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION", detail);
  }
}

// A driver holds the IRP from IoCallDriver until its completion walks past the last location.
bool HeldByDriver(PIRP irp) { return irp->CurrentLocation <= irp->StackCount; }

// Read as IoSetCancelRoutine writes it: a cancel on another thread may exchange it meanwhile.
bool HasCancelRoutine(PIRP irp) { return __atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr; }

// Used before an IRP is freed or reused: no driver may be holding it, and no cancel routine may
// remain that IoCancelIrp could still call on it.
void CheckOwnerHolds(PIRP irp, const char* where) {
  CheckIrp(irp, where);
  char detail[128];
  if (HeldByDriver(irp)) {
    std::snprintf(detail, sizeof detail, "%s of an IRP a driver still holds (location %d of %d)", where,
                  irp->CurrentLocation, irp->StackCount);
    qm::kernel::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION", detail);
  }
  if (HasCancelRoutine(irp)) {
    std::snprintf(detail, sizeof detail, "%s of an IRP with a cancel routine set", where);
    qm::kernel::BugCheck("CANCEL_STATE_IN_COMPLETED_IRP", detail);
  }
}

// Guards the calls that act on the caller's own location, which exists only while a driver holds
// the IRP.
void CheckCurrentLocation(PIRP irp, const char* where) {
  CheckIrp(irp, where);
  if (!HeldByDriver(irp)) {
    char detail[96];
    std::snprintf(detail, sizeof detail, "%s without a current stack location", where);
    qm::kernel::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION", detail);
  }
}

// Picks from the flags IoSetCompletionRoutine stored. The cancel flag is checked in addition to
// success or error, so a routine set only for cancel still runs on a cancelled IRP whatever its
// status.
bool ShouldInvoke(PIRP irp, UCHAR control) {
  bool success = NT_SUCCESS(irp->IoStatus.Status);
  return (success && (control & SL_INVOKE_ON_SUCCESS)) || (!success && (control & SL_INVOKE_ON_ERROR)) ||
         (irp->Cancel && (control & SL_INVOKE_ON_CANCEL));
}

struct PowerRequest {
  PDEVICE_OBJECT device;
  UCHAR minorFunction;
  POWER_STATE state;
  PREQUEST_POWER_COMPLETE completion;
  PVOID context;
};

void PowerRequestDone(PIRP irp, PVOID context) {
  auto* request = static_cast<PowerRequest*>(context);
  // The callback gets a pointer to the IRP's IoStatus, valid only during the call because the IRP
  // is freed right after.
  if (request->completion)
    request->completion(request->device, request->minorFunction, request->state, request->context, &irp->IoStatus);
  ExFreePoolWithTag(request, kPowerTag);
  IoFreeIrp(irp);
}

}  // namespace

// The quota argument is ignored. A stackSize below 1 is a bug check, while a failed pool
// allocation returns null with nothing initialized.
PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN) {
  qm::kernel::AssertIrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp");
  if (stackSize < 1) qm::kernel::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "IoAllocateIrp without a stack location");
  auto* irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, IoSizeOfIrp(stackSize), kIrpTag));
  if (irp) InitializeIrp(irp, stackSize);
  return irp;
}

namespace qm::kernel {

// Draws from must-succeed pool and bug checks instead of returning null, for IRPs that have to be
// sent.
PIRP AllocateIrpMustSucceed(CCHAR stackSize) {
  auto* irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPoolMustSucceed, IoSizeOfIrp(stackSize), kIrpTag));
  if (!irp) BugCheck("MUST_SUCCEED_POOL_EMPTY", "no memory for an IRP that must be sent");
  InitializeIrp(irp, stackSize);
  return irp;
}

}  // namespace qm::kernel

void IoFreeIrp(PIRP irp) {
  qm::kernel::AssertIrqlAtMost(DISPATCH_LEVEL, "IoFreeIrp");
  CheckOwnerHolds(irp, "IoFreeIrp");
  // Clearing Type makes CheckIrp reject the block if it is passed in again before the pool reuses
  // its memory.
  irp->Type = 0;
  ExFreePoolWithTag(irp, kIrpTag);
}

void IoReuseIrp(PIRP irp, NTSTATUS status) {
  qm::kernel::AssertIrqlAtMost(DISPATCH_LEVEL, "IoReuseIrp");
  CheckOwnerHolds(irp, "IoReuseIrp");
  // The memset clears every field, OwnerRoutine and OwnerContext included, and puts the IRP back
  // above its stack.
  InitializeIrp(irp, irp->StackCount);
  irp->IoStatus.Status = status;
}

PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation; }

// Location 1 is the last, and below it no location exists. With no driver holding the IRP, this
// returns the top location, where its allocator fills in the first request.
PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) {
  CheckIrp(irp, "IoGetNextIrpStackLocation");
  if (irp->CurrentLocation <= 1)
    qm::kernel::BugCheck("NO_MORE_IRP_STACK_LOCATIONS", "IoGetNextIrpStackLocation at the last stack location");
  return irp->Tail.Overlay.CurrentStackLocation - 1;
}

// Moving the IRP back up one location makes the next IoCallDriver reuse the caller's location as
// it stands, parameters and completion routine included.
void IoSkipCurrentIrpStackLocation(PIRP irp) {
  CheckCurrentLocation(irp, "IoSkipCurrentIrpStackLocation");
  ++irp->CurrentLocation;
  ++irp->Tail.Overlay.CurrentStackLocation;
}

void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
  CheckCurrentLocation(irp, "IoCopyCurrentIrpStackLocationToNext");
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  // Copies everything before CompletionRoutine: function codes, Flags, Control, Parameters,
  // DeviceObject and FileObject. The next location's own CompletionRoutine and Context keep their
  // values.
  std::memcpy(static_cast<void*>(next), IoGetCurrentIrpStackLocation(irp),
              offsetof(IO_STACK_LOCATION, CompletionRoutine));
  // Drops the copied pending and invoke bits so they do not apply to the lower driver's location.
  next->Control = 0;
}

void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE completionRoutine, PVOID context, BOOLEAN invokeOnSuccess,
                            BOOLEAN invokeOnError, BOOLEAN invokeOnCancel) {
  // The routine goes into the lower location so that IoCompleteRequest finds it when it steps up
  // out of that location. With the IRP at location 1 this bug checks.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->CompletionRoutine = completionRoutine;
  next->Context = context;
  next->Control = static_cast<UCHAR>((invokeOnSuccess ? SL_INVOKE_ON_SUCCESS : 0) |
                                     (invokeOnError ? SL_INVOKE_ON_ERROR : 0) |
                                     (invokeOnCancel ? SL_INVOKE_ON_CANCEL : 0));
}

void IoMarkIrpPending(PIRP irp) {
  CheckCurrentLocation(irp, "IoMarkIrpPending");
  // IoCompleteRequest reads this bit when it leaves the location and reports it as PendingReturned
  // to the routine above.
  IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
  qm::kernel::AssertIrqlAtMost(DISPATCH_LEVEL, "IoCallDriver");
  CheckIrp(irp, "IoCallDriver");
  if (!deviceObject || !deviceObject->DriverObject)
    qm::kernel::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "IoCallDriver to a device without a driver");
  if (irp->CurrentLocation <= 1)
    qm::kernel::BugCheck("NO_MORE_IRP_STACK_LOCATIONS", "IoCallDriver with no stack location left for the device");
  // Location and pointer move together. The DeviceObject stored here is what IoCompleteRequest
  // passes to the completion routine this driver sets on the next location.
  --irp->CurrentLocation;
  PIO_STACK_LOCATION stack = --irp->Tail.Overlay.CurrentStackLocation;
  stack->DeviceObject = deviceObject;
  // Checked after the move because MajorFunction comes from the location the caller filled in as
  // the next one, now current; it indexes the driver's MajorFunction table.
  if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION)
    qm::kernel::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "IoCallDriver with an unknown major function");
  KIRQL before = KeGetCurrentIrql();
  NTSTATUS status = deviceObject->DriverObject->MajorFunction[stack->MajorFunction](deviceObject, irp);
  // The IRP may be completed and gone by now: nothing of it is touched.
  if (KeGetCurrentIrql() != before)
    qm::kernel::BugCheck("IRQL_NOT_LESS_OR_EQUAL", "a dispatch routine returned at another IRQL than it was called at");
  return status;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) { return IoCallDriver(deviceObject, irp); }

void IoCompleteRequest(PIRP irp, CCHAR) {
  qm::kernel::AssertIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
  CheckIrp(irp, "IoCompleteRequest");
  if (irp->IoStatus.Status == STATUS_PENDING)
    qm::kernel::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "IoCompleteRequest with STATUS_PENDING");
  // A location above StackCount means the walk already went past the top, so a second completion
  // of the same IRP is caught here.
  if (!HeldByDriver(irp))
    qm::kernel::BugCheck("MULTIPLE_IRP_COMPLETE_REQUESTS", "IoCompleteRequest of an IRP that is completed already");
  if (HasCancelRoutine(irp))
    qm::kernel::BugCheck("CANCEL_STATE_IN_COMPLETED_IRP", "IoCompleteRequest of an IRP with a cancel routine set");
  for (;;) {
    // Leave the completer's location; the routine in it belongs to the driver above.
    PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
    // With StackCount 2: a driver at location 1 completes, the location becomes 2, and the routine
    // taken from index 0 is the one the driver at location 2 set. The next pass leaves index 1,
    // reaches location 3 and is at the top.
    ++irp->CurrentLocation;
    ++irp->Tail.Overlay.CurrentStackLocation;
    // PendingReturned reflects the location just left, so each routine sees whether the driver
    // below it returned pending.
    irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
    PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
    PVOID context = stack->Context;
    bool invoke = routine && ShouldInvoke(irp, stack->Control);
    // The location is cleared before the call, so an IRP the routine reuses or sends again carries
    // no stale routine.
    stack->CompletionRoutine = nullptr;
    stack->Context = nullptr;
    stack->Control = 0;
    bool atTop = !HeldByDriver(irp);
    if (invoke) {
      // At the top no location remains, so the allocator's routine gets a null device.
      PDEVICE_OBJECT device = atTop ? nullptr : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
      // The routine may keep the IRP, free or reuse it: nothing of it is touched afterwards.
      if (routine(device, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
    } else if (irp->PendingReturned && !atTop) {
      // With no routine to decide, the pending mark is carried up into the caller's location, so a
      // dispatch routine that returned STATUS_PENDING stays marked.
      IoMarkIrpPending(irp);
    }
    if (atTop) break;
  }
  // Reaching here means completion walked past the last location; only an IRP with an
  // OwnerRoutine, such as a power request, may end that way.
  if (!irp->OwnerRoutine)
    qm::kernel::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                         "an IRP from IoAllocateIrp completed past its last location (its completion routine must "
                         "return STATUS_MORE_PROCESSING_REQUIRED)");
  // The owner takes the IRP from here; PowerRequestDone, for instance, frees it.
  irp->OwnerRoutine(irp, irp->OwnerContext);
}

void IofCompleteRequest(PIRP irp, CCHAR priorityBoost) { IoCompleteRequest(irp, priorityBoost); }

PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL cancelRoutine) {
  // The exchange is atomic, so of IoCancelIrp and a driver clearing the routine, only one gets the
  // non-null old value and may act on it.
  return __atomic_exchange_n(&irp->CancelRoutine, cancelRoutine, __ATOMIC_SEQ_CST);
}

void IoAcquireCancelSpinLock(KIRQL* irql) { KeAcquireSpinLock(&g_cancelLock, irql); }

void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&g_cancelLock, irql); }

BOOLEAN IoCancelIrp(PIRP irp) {
  qm::kernel::AssertIrqlAtMost(DISPATCH_LEVEL, "IoCancelIrp");
  CheckIrp(irp, "IoCancelIrp");
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Cancel is set before the routine is taken, so a driver that installs a cancel routine
  // afterwards can still see the flag.
  irp->Cancel = TRUE;
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  if (!HeldByDriver(irp))
    qm::kernel::BugCheck("CANCEL_STATE_IN_COMPLETED_IRP", "a cancel routine was set on an IRP no driver holds");
  // The routine must release the lock with this IRQL, the level IoCancelIrp ran at before
  // acquiring it.
  irp->CancelIrql = irql;
  routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);
  // A lock word equal to the current thread means the routine kept the lock; a changed IRQL means
  // it released with another level.
  if (__atomic_load_n(&g_cancelLock, __ATOMIC_SEQ_CST) == reinterpret_cast<ULONG_PTR>(KeGetCurrentThread()) ||
      KeGetCurrentIrql() != irql)
    qm::kernel::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                         "a cancel routine returned without IoReleaseCancelSpinLock(irp->CancelIrql)");
  return TRUE;
}

BOOLEAN IoIs32bitProcess(PIRP irp) {
  // Kernel-mode requests never count as 32-bit, whatever their process.
  if (irp) return irp->RequestorMode == UserMode && qm::kernel::Is32BitProcess(irp->RequestorProcess);
  return qm::kernel::Is32BitProcess(PsGetCurrentProcess());
}

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                           PREQUEST_POWER_COMPLETE completionFunction, PVOID context, PIRP* irp) {
  qm::kernel::AssertIrqlAtMost(DISPATCH_LEVEL, "PoRequestPowerIrp");
  if (minorFunction != IRP_MN_SET_POWER && minorFunction != IRP_MN_QUERY_POWER && minorFunction != IRP_MN_WAIT_WAKE)
    return STATUS_INVALID_PARAMETER_2;
  if (!deviceObject) return STATUS_INVALID_PARAMETER;
  // Returns the top of the stack with a reference; every return path below drops that reference.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(deviceObject);
  PIRP request = IoAllocateIrp(top->StackSize, FALSE);
  // The record is allocated only once the IRP exists, so one failure path frees whatever was
  // obtained.
  auto* record = request ? static_cast<PowerRequest*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PowerRequest), kPowerTag))
                         : nullptr;
  if (!record) {
    if (request) IoFreeIrp(request);
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *record = PowerRequest{deviceObject, minorFunction, powerState, completionFunction, context};
  // A driver that passes the request through without handling it completes it with
  // STATUS_NOT_SUPPORTED.
  request->IoStatus.Status = STATUS_NOT_SUPPORTED;
  // Completion goes past the top of this IRP, and IoCompleteRequest then calls PowerRequestDone
  // with the record.
  request->OwnerRoutine = PowerRequestDone;
  request->OwnerContext = record;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(request);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = minorFunction;
  if (minorFunction == IRP_MN_WAIT_WAKE) {
    next->Parameters.WaitWake.PowerState = powerState.SystemState;
  } else {
    // Set and query requests always carry a device power state here.
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State = powerState;
  }
  // Stored before sending, because the IRP may be completed and freed before PoCallDriver returns.
  if (irp) *irp = request;
  PoCallDriver(top, request);
  ObDereferenceObject(top);
  // STATUS_PENDING whatever the dispatch routine returned; the outcome reaches completionFunction.
  return STATUS_PENDING;
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) { return IoCallDriver(deviceObject, irp); }

void PoStartNextPowerIrp(PIRP) {}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT deviceObject, POWER_STATE_TYPE type, POWER_STATE state) {
  // For a system state, or a device without an extension, nothing is recorded and
  // PowerSystemWorking comes back.
  POWER_STATE previous{};
  PDEVOBJ_EXTENSION extension = deviceObject ? deviceObject->DeviceObjectExtension : nullptr;
  if (type == DevicePowerState && extension) {
    // The exchange returns the state stored before it; the extension keeps the state as a ULONG.
    previous.DeviceState = static_cast<DEVICE_POWER_STATE>(
        __atomic_exchange_n(&extension->PowerState, static_cast<ULONG>(state.DeviceState), __ATOMIC_SEQ_CST));
  } else {
    previous.SystemState = PowerSystemWorking;
  }
  return previous;
}
