// I/O request packets: an IRP with one stack location per device of the stack it travels down,
// IoCallDriver to a device's dispatch routine, completion routines run from IoCompleteRequest on the
// way back up, pending requests, cancel, and power requests. IRPs come from the pool ("Irp "), so
// leaks are reported and fault injection reaches them. Misuse the platform would punish later (a
// routine run twice, an IRP freed while a driver holds it, a cancel routine left on a completed IRP,
// a pending status without IoMarkIrpPending) is a bug check here, at once.
#pragma once

#include "platform/kernel/device.h"
#include "platform/kernel/files.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/objects.h"
#include "platform/kernel/power.h"
#include "platform/kernel/sync.h"

// --- Function codes ---

inline constexpr UCHAR IRP_MJ_CREATE = 0x00;
inline constexpr UCHAR IRP_MJ_CLOSE = 0x02;
inline constexpr UCHAR IRP_MJ_READ = 0x03;
inline constexpr UCHAR IRP_MJ_WRITE = 0x04;
inline constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
inline constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
inline constexpr UCHAR IRP_MJ_SHUTDOWN = 0x10;
inline constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
inline constexpr UCHAR IRP_MJ_POWER = 0x16;
inline constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
inline constexpr UCHAR IRP_MJ_PNP = 0x1B;
inline constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

inline constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
inline constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
inline constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
inline constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
inline constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
inline constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE = 0x05;
inline constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE = 0x06;
inline constexpr UCHAR IRP_MN_QUERY_DEVICE_RELATIONS = 0x07;
inline constexpr UCHAR IRP_MN_QUERY_INTERFACE = 0x08;
inline constexpr UCHAR IRP_MN_QUERY_CAPABILITIES = 0x09;
inline constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;

inline constexpr UCHAR IRP_MN_WAIT_WAKE = 0x00;
inline constexpr UCHAR IRP_MN_POWER_SEQUENCE = 0x01;
inline constexpr UCHAR IRP_MN_SET_POWER = 0x02;
inline constexpr UCHAR IRP_MN_QUERY_POWER = 0x03;

// Stack location Control bits.
inline constexpr UCHAR SL_PENDING_RETURNED = 0x01;
inline constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
inline constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
inline constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

// A completion routine that keeps the IRP (it will complete or free it itself).
inline constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = static_cast<NTSTATUS>(0xC0000016);

// Priority boosts for IoCompleteRequest (recorded nowhere).
inline constexpr CCHAR IO_NO_INCREMENT = 0;
inline constexpr CCHAR IO_SOUND_INCREMENT = 8;

// --- Control codes ---

inline constexpr ULONG METHOD_BUFFERED = 0;
inline constexpr ULONG METHOD_IN_DIRECT = 1;
inline constexpr ULONG METHOD_OUT_DIRECT = 2;
inline constexpr ULONG METHOD_NEITHER = 3;
inline constexpr ULONG FILE_ANY_ACCESS = 0;
inline constexpr ULONG FILE_READ_ACCESS = 1;
inline constexpr ULONG FILE_WRITE_ACCESS = 2;

constexpr ULONG CTL_CODE(ULONG deviceType, ULONG function, ULONG method, ULONG access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
constexpr ULONG METHOD_FROM_CTL_CODE(ULONG code) { return code & 3; }
constexpr ULONG ACCESS_FROM_CTL_CODE(ULONG code) { return (code >> 14) & 3; }

// --- The records a stack location points to ---

struct FILE_OBJECT;
using PFILE_OBJECT = FILE_OBJECT*;
struct MDL;
using PMDL = MDL*;
struct CM_RESOURCE_LIST;
using PCM_RESOURCE_LIST = CM_RESOURCE_LIST*;

struct IO_SECURITY_CONTEXT {
  PVOID SecurityQos;
  PVOID AccessState;
  ACCESS_MASK DesiredAccess;
  ULONG FullCreateOptions;
};
using PIO_SECURITY_CONTEXT = IO_SECURITY_CONTEXT*;

// The head of every interface a driver hands out through IRP_MN_QUERY_INTERFACE.
using PINTERFACE_REFERENCE = void (*)(PVOID context);
using PINTERFACE_DEREFERENCE = void (*)(PVOID context);
struct INTERFACE {
  USHORT Size;
  USHORT Version;
  PVOID Context;
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
};
using PINTERFACE = INTERFACE*;
static_assert(sizeof(INTERFACE) == 32);


// --- Stack locations (the 64-bit layout: four pointer-sized parameter words) ---

struct IO_STACK_LOCATION;
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;
using IO_COMPLETION_ROUTINE = NTSTATUS(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
using PIO_COMPLETION_ROUTINE = IO_COMPLETION_ROUTINE*;

struct IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    struct {
      PIO_SECURITY_CONTEXT SecurityContext;
      ULONG Options;  // disposition in the high byte, create options below
      alignas(8) USHORT FileAttributes;
      USHORT ShareAccess;
      alignas(8) ULONG EaLength;
    } Create;
    struct {
      ULONG Length;
      alignas(8) ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Read;
    struct {
      ULONG Length;
      alignas(8) ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Write;
    struct {
      ULONG OutputBufferLength;
      alignas(8) ULONG InputBufferLength;
      alignas(8) ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      const GUID* InterfaceType;
      USHORT Size;
      USHORT Version;
      PINTERFACE Interface;
      PVOID InterfaceSpecificData;
    } QueryInterface;
    struct {
      PDEVICE_CAPABILITIES Capabilities;
    } DeviceCapabilities;
    struct {
      PCM_RESOURCE_LIST AllocatedResources;
      PCM_RESOURCE_LIST AllocatedResourcesTranslated;
    } StartDevice;
    struct {
      SYSTEM_POWER_STATE PowerState;
    } WaitWake;
    struct {
      ULONG SystemContext;
      alignas(8) POWER_STATE_TYPE Type;
      alignas(8) POWER_STATE State;
      alignas(8) ULONG ShutdownType;
    } Power;
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID Context;
};
static_assert(sizeof(IO_STACK_LOCATION) == 72);
static_assert(offsetof(IO_STACK_LOCATION, Parameters) == 8);
// Drivers put a URB in Argument1 beside an internal control code, and read Type3InputBuffer as Argument4.
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) ==
              offsetof(IO_STACK_LOCATION, Parameters.Others.Argument3));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer) ==
              offsetof(IO_STACK_LOCATION, Parameters.Others.Argument4));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Power.State) ==
              offsetof(IO_STACK_LOCATION, Parameters.Others.Argument3));

// --- The IRP ---

using DRIVER_CANCEL = void(PDEVICE_OBJECT deviceObject, PIRP irp);
using PDRIVER_CANCEL = DRIVER_CANCEL*;
using PETHREAD = KTHREAD*;

namespace qm::kernel {
// Takes back an IRP whose completion went past its last stack location (see IRP::OwnerRoutine).
using IrpOwnerRoutine = void (*)(PIRP irp, PVOID context);
}  // namespace qm::kernel

struct IRP {
  SHORT Type;
  USHORT Size;
  PMDL MdlAddress;
  ULONG Flags;
  union {
    PIRP MasterIrp;
    LONG IrpCount;
    PVOID SystemBuffer;  // METHOD_BUFFERED: input in, output out
  } AssociatedIrp;
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  BOOLEAN PendingReturned;
  CHAR StackCount;
  CHAR CurrentLocation;  // StackCount + 1 while no driver holds it; 1 at the last location
  BOOLEAN Cancel;
  KIRQL CancelIrql;
  PIO_STATUS_BLOCK UserIosb;
  PKEVENT UserEvent;
  PDRIVER_CANCEL CancelRoutine;  // exchanged atomically (IoSetCancelRoutine)
  PVOID UserBuffer;
  struct {
    struct {
      PVOID DriverContext[4];  // the current holder's to use
      PETHREAD Thread;
      LIST_ENTRY ListEntry;    // the current holder's to use (queues)
      PIO_STACK_LOCATION CurrentStackLocation;
      PFILE_OBJECT OriginalFileObject;
    } Overlay;
  } Tail;
  // The stand-in's own, which no driver touches:
  PEPROCESS RequestorProcess;             // the user process of a request the I/O manager built
  qm::kernel::IrpOwnerRoutine OwnerRoutine;  // null: the IRP belongs to IoAllocateIrp's caller
  PVOID OwnerContext;
};
static_assert(sizeof(IRP) % alignof(IO_STACK_LOCATION) == 0);

inline constexpr SHORT IO_TYPE_IRP = 6;
inline constexpr SHORT IO_TYPE_FILE = 5;

// A file opened on a device (the I/O manager's; see io_manager.h). Its name is what followed the
// device or interface in the opened path, "\QZASIOPrivateInterface" for instance.
struct FILE_OBJECT {
  SHORT Type;
  SHORT Size;
  PDEVICE_OBJECT DeviceObject;  // the device that was opened (its stack's top gets the requests)
  PVOID FsContext;              // the driver's to use
  PVOID FsContext2;
  PFILE_OBJECT RelatedFileObject;
  ULONG Flags;
  UNICODE_STRING FileName;
};
extern POBJECT_TYPE* IoFileObjectType;
inline constexpr ULONG FO_CLEANUP_COMPLETE = 0x00004000;  // IRP_MJ_CLEANUP was sent
inline constexpr ULONG FO_HANDLE_CREATED = 0x00040000;    // the open succeeded (IRP_MJ_CLOSE will follow)

// --- IRPs ---

// The bytes of an IRP with stackSize stack locations.
constexpr USHORT IoSizeOfIrp(CCHAR stackSize) {
  return static_cast<USHORT>(sizeof(IRP) + static_cast<size_t>(stackSize) * sizeof(IO_STACK_LOCATION));
}
// A zeroed IRP with stackSize (1..127) locations from non-paged pool, tag "Irp "; null when out of memory.
PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota);
// Frees an IRP that no driver holds (bug check otherwise, or with a cancel routine set).
void IoFreeIrp(PIRP irp);
// Returns an IRP that no driver holds to its state after allocation, with IoStatus.Status = status.
void IoReuseIrp(PIRP irp, NTSTATUS status);

// The caller's stack location (a dispatch or completion routine's own).
PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp);
// The location the next lower driver will see; bug check when there is none.
PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp);
// Hands the caller's location on to the next driver unchanged (the IRP then carries one location less).
void IoSkipCurrentIrpStackLocation(PIRP irp);
// Copies the caller's location to the next one without its completion routine.
void IoCopyCurrentIrpStackLocationToNext(PIRP irp);
// Sets the routine called when the next lower driver completes the IRP, with the cases it is called in.
void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE completionRoutine, PVOID context, BOOLEAN invokeOnSuccess,
                            BOOLEAN invokeOnError, BOOLEAN invokeOnCancel);
// Marks the caller's location pending: its dispatch routine will return STATUS_PENDING.
void IoMarkIrpPending(PIRP irp);

// Moves the IRP to the device's stack location and runs its driver's dispatch routine for the major
// function; returns what that routine returns. At most DISPATCH_LEVEL; the routine must return at
// the level it was called at.
NTSTATUS IoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);
// Completes the IRP: walks its locations upwards, calling each completion routine whose case
// applies (STATUS_MORE_PROCESSING_REQUIRED stops the walk: the routine keeps the IRP). The status
// must not be STATUS_PENDING; no cancel routine may be set. At most DISPATCH_LEVEL.
void IoCompleteRequest(PIRP irp, CCHAR priorityBoost);
void IofCompleteRequest(PIRP irp, CCHAR priorityBoost);

// --- Cancel ---

// Sets the routine IoCancelIrp calls (null clears it); returns the previous one.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL cancelRoutine);
// The one cancel spin lock; a cancel routine is called holding it and must release it with
// IoReleaseCancelSpinLock(irp->CancelIrql).
void IoAcquireCancelSpinLock(KIRQL* irql);
void IoReleaseCancelSpinLock(KIRQL irql);
// Marks the IRP cancelled and calls its cancel routine, if one is set, after clearing it; TRUE when
// a routine was called. The routine must have released the cancel spin lock when it returns.
BOOLEAN IoCancelIrp(PIRP irp);

// TRUE when the request comes from a 32-bit user process (irp null: the current process).
BOOLEAN IoIs32bitProcess(PIRP irp);

// --- Power requests ---

using REQUEST_POWER_COMPLETE = void(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                                    PVOID context, PIO_STATUS_BLOCK ioStatus);
using PREQUEST_POWER_COMPLETE = REQUEST_POWER_COMPLETE*;

inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_2 = static_cast<NTSTATUS>(0xC00000F0);
inline constexpr NTSTATUS STATUS_POWER_STATE_INVALID = static_cast<NTSTATUS>(0xC00002D3);

// Sends a power request (IRP_MN_SET_POWER, IRP_MN_QUERY_POWER or IRP_MN_WAIT_WAKE; others give
// STATUS_INVALID_PARAMETER_2) for a device power state to the top of the device's stack, starting as
// STATUS_NOT_SUPPORTED. When it completes, completionFunction (if any) gets the device, minor
// function, state, context and the final status, and the IRP is freed. irp (optional) receives the IRP,
// valid until then. STATUS_PENDING once sent; STATUS_INSUFFICIENT_RESOURCES. At most DISPATCH_LEVEL.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                           PREQUEST_POWER_COMPLETE completionFunction, PVOID context, PIRP* irp);
// Passes a power IRP down (IoCallDriver).
NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);
// Lets the next power IRP through (nothing to do here).
void PoStartNextPowerIrp(PIRP irp);
// Records the device's power state; returns the previous one (PowerDeviceD0 at creation).
POWER_STATE PoSetPowerState(PDEVICE_OBJECT deviceObject, POWER_STATE_TYPE type, POWER_STATE state);
