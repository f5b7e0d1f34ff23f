// Timers, DPCs, work items and system threads. DPCs run on the kernel's DPC thread at
// DISPATCH_LEVEL, in queue order; work items on its worker thread at PASSIVE_LEVEL. Timers expire on
// the kernel clock: with a VirtualClock, advancing the clock fires the due timers and returns once
// their DPCs have run (several periods passed in one step queue the DPC once).
#pragma once

#include "platform/kernel/device.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/objects.h"
#include "platform/kernel/sync.h"

struct KDPC;
using PKDPC = KDPC*;
using KDEFERRED_ROUTINE = void(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1, PVOID systemArgument2);
using PKDEFERRED_ROUTINE = KDEFERRED_ROUTINE*;

struct KDPC {
  UCHAR Type;
  UCHAR Importance;
  USHORT Number;
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  LONG Inserted;  // nonzero while queued
};

enum TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 };

struct KTIMER {
  DISPATCHER_HEADER Header;
  LONGLONG DueTime;  // kernel clock, 100 ns units
  LONG Period;       // milliseconds; 0 for a one-shot timer
  PKDPC Dpc;
  LONG Inserted;     // nonzero while armed
};
using PKTIMER = KTIMER*;

void KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE deferredRoutine, PVOID deferredContext);
// Queues the DPC with the arguments; FALSE (nothing changes) when it is queued already.
BOOLEAN KeInsertQueueDpc(PKDPC dpc, PVOID systemArgument1, PVOID systemArgument2);
// Takes a queued DPC off the queue; FALSE when it was not queued.
BOOLEAN KeRemoveQueueDpc(PKDPC dpc);
// Returns when every DPC queued before the call has run. Passive level only.
void KeFlushQueuedDpcs();

void KeInitializeTimer(PKTIMER timer);
void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
// Arms the timer (negative: relative, positive: absolute, 100 ns units), clearing its signal;
// TRUE when it was armed already.
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc);
// The same with a period in milliseconds (0: one-shot).
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc);
// Disarms the timer; TRUE when it was armed. A DPC it queued already still runs.
BOOLEAN KeCancelTimer(PKTIMER timer);
BOOLEAN KeReadStateTimer(PKTIMER timer);
// The clock's resolution cannot be changed here: returns 10000 (1 ms).
ULONG ExSetTimerResolution(ULONG desiredTime, BOOLEAN setResolution);

// --- Work items ---

struct IO_WORKITEM;
using PIO_WORKITEM = IO_WORKITEM*;
using IO_WORKITEM_ROUTINE = void(PDEVICE_OBJECT deviceObject, PVOID context);
using PIO_WORKITEM_ROUTINE = IO_WORKITEM_ROUTINE*;
enum WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1, HyperCriticalWorkQueue = 2 };

// A work item for the device (non-paged pool, tag "IoWk"); null when out of memory.
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject);
// Frees an item that is not queued (freeing a queued item is a bug check).
void IoFreeWorkItem(PIO_WORKITEM ioWorkItem);
// Queues the routine; queueing an item that is queued already is a bug check.
void IoQueueWorkItem(PIO_WORKITEM ioWorkItem, PIO_WORKITEM_ROUTINE workerRoutine, WORK_QUEUE_TYPE queueType,
                     PVOID context);

// --- System threads ---

using KSTART_ROUTINE = void(PVOID startContext);
using PKSTART_ROUTINE = KSTART_ROUTINE*;
struct CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
};

// Starts a thread running the routine at PASSIVE_LEVEL, priority 8; threadHandle receives a handle
// (close it with ZwClose; ObReferenceObjectByHandle with *PsThreadType gives the waitable thread).
NTSTATUS PsCreateSystemThread(HANDLE* threadHandle, ULONG desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                              HANDLE processHandle, CLIENT_ID* clientId, PKSTART_ROUTINE startRoutine,
                              PVOID startContext);
// Ends the calling system thread (never returns); from any other thread it is a bug check.
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus);

namespace qm::kernel {

// Returns when the worker thread has run every work item queued so far and is idle.
void WaitForWorkItems();
// Live system threads (started and not yet ended).
size_t RunningSystemThreadCount();

}  // namespace qm::kernel
