// The status threads of the audio-class device objects and what they make of each message.
#include "driver/usb/uac_status.h"

#include <algorithm>
#include <cstring>

#include "driver/new_object.h"
#include "driver/usb/uac_device.h"
#include "driver/usb/uac_entity.h"
#include "driver/usb/usb_device.h"

bool Uac1StatusEntity(const UCHAR* word, ULONG received, PUCHAR entityId) {
  if (!word || received < UAC1_STATUS_BYTES || (word[0] & 0x0F) != 0) return false;
  if (entityId) *entityId = word[1];
  return true;
}

bool Uac2StatusControl(const UCHAR* message, ULONG received, UCHAR controlInterface, Uac2StatusChange* change) {
  if (!message || received < UAC2_STATUS_BYTES) return false;
  // bInfo: neither vendor-specific nor from an endpoint; bAttribute: a CUR change; wIndex: this interface.
  if ((message[0] & 0x03) != 0 || message[1] != 0x01 || message[4] != controlInterface) return false;
  if (change) *change = {message[5], message[3], message[2]};
  return true;
}

namespace {

// One transfer the thread keeps pending: its IRP, URB and buffer, and the event its completion sets.
struct StatusTransfer {
  KEVENT done;
  PIRP irp;
  PURB urb;
  PUCHAR buffer;
  ULONG bytes;
  USBD_PIPE_HANDLE pipe;
  bool started;
};

NTSTATUS TransferDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  // The thread keeps the IRP and reuses it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A transfer of bytes on the pipe (non-paged, tag): the event signalled, nothing submitted; null
// when any part cannot be had.
StatusTransfer* NewTransfer(IUsbDevice* usb, USBD_PIPE_HANDLE pipe, ULONG bytes, ULONG tag) {
  auto* t = static_cast<StatusTransfer*>(ExAllocatePoolZero(NonPagedPool, sizeof(StatusTransfer), tag));
  if (!t) return nullptr;
  KeInitializeEvent(&t->done, NotificationEvent, TRUE);
  t->bytes = bytes;
  t->pipe = pipe;
  t->urb = static_cast<PURB>(ExAllocatePoolZero(NonPagedPool, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), tag));
  t->buffer = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPool, bytes, tag));
  t->irp = usb->AllocateIrp();
  return t;
}

bool Complete(const StatusTransfer* t) { return t && t->urb && t->buffer && t->irp; }

// Waits for a transfer still pending, then frees every part.
void FreeTransfer(IUsbDevice* usb, StatusTransfer* t, ULONG tag) {
  if (!t) return;
  if (t->started) KeWaitForSingleObject(&t->done, Executive, KernelMode, FALSE, nullptr);
  if (t->irp) {
    if (usb)
      usb->FreeIrp(t->irp);
    else
      IoFreeIrp(t->irp);
  }
  if (t->urb) ExFreePoolWithTag(t->urb, tag);
  if (t->buffer) ExFreePoolWithTag(t->buffer, tag);
  ExFreePoolWithTag(t, tag);
}

// Passes the transfer down (again); false when it could not be.
bool Submit(IUsbDevice* usb, StatusTransfer* t) {
  if (!usb) return false;
  if (t->started) IoReuseIrp(t->irp, STATUS_NOT_SUPPORTED);
  std::memset(t->urb, 0, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
  UsbBuildInterruptOrBulkTransferRequest(t->urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), t->pipe, t->buffer, nullptr,
                                         t->bytes, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(t->irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = t->urb;
  IoSetCompletionRoutine(t->irp, TransferDone, &t->done, TRUE, TRUE, TRUE);
  KeClearEvent(&t->done);
  t->started = true;
  // A request the stack refuses at once has completed (the event is set) with its error.
  return NT_SUCCESS(usb->CallLowerDriver(t->irp)) || t->irp->IoStatus.Status == STATUS_PENDING;
}

// The bytes the transfer brought, within its buffer.
ULONG Received(const StatusTransfer* t) { return std::min(t->urb->UrbBulkOrInterruptTransfer.TransferBufferLength, t->bytes); }

}  // namespace

// --- Audio class 1.0 ---

NTSTATUS CUac1Device::RefreshEntity(ULONG entityId, ULONG controlSelector, ULONG channel, PTOPONODE* entity,
                                    PUACENTITY* uac, PULONG nodeId) {
  NTSTATUS status = FindEntityNode(entityId, entity);
  if (!NT_SUCCESS(status)) return status;
  if (!(*uac = AsUacEntity(*entity))) return STATUS_UNSUCCESSFUL;
  return (*uac)->GetNodeId(controlSelector, channel, nodeId);
}

NTSTATUS CUac1Device::OnEntityChanged(ULONG entityId) {
  PAGED_CODE();
  PTOPONODE entity = nullptr;
  PUACENTITY uac = nullptr;
  ULONG nodeId = 0;
  NTSTATUS status = RefreshEntity(entityId, 0, 0, &entity, &uac, &nodeId);
  if (!NT_SUCCESS(status)) return status;
  const ULONG kind = entity->GetKind();
  if (kind == UAC_AC_INPUT_TERMINAL || kind == UAC_AC_OUTPUT_TERMINAL) return RegisterEveryConnection();
  ULONG count = 0;
  uac->GetNodeCount(&count);
  for (ULONG i = 0; i < count; ++i) {
    PTOPONODE node = nullptr;
    if (!NT_SUCCESS(uac->GetNodeAt(i, &node)) || !node) continue;
    NTSTATUS saved;
    {
      NodeLockScope lock(node);
      saved = node->SaveSettings();
    }
    if (NT_SUCCESS(saved)) NotifyNodeChanged(m_pCallbackObject, node->GetId());
  }
  return STATUS_SUCCESS;
}

NTSTATUS CUac1Device::RegisterEveryConnection() {
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG i = 0; i < GetStreamEngineCount() && NT_SUCCESS(status); ++i) {
    PSTREAMENGINE engine = nullptr;
    status = GetStreamEngine(i, &engine);
    if (NT_SUCCESS(status))
      status = engine->RegisterConnection(m_pFunctionalDevice, nullptr, static_cast<IAdapterCommon*>(this));
  }
  return status;
}

void CUac1Device::StatusThread(PVOID context) {
  auto* self = static_cast<CUac1Device*>(context);
  StatusTransfer* transfer = nullptr;
  PURB abort = nullptr;
  bool running = false;
  // The device's IUsbDevice is asked for at each use and given back at once: a reference held here
  // would keep the adapter alive past its last release.
  if (InterfaceRef<IUsbDevice> usb(self->Outer(), IID_IUsbDevice); usb) {
    transfer = NewTransfer(usb.get(), self->m_pControlInterfaceInfo->Pipes[self->m_bStatusPipe].PipeHandle,
                           UAC1_STATUS_BYTES, UAC1_DEVICE_TAG);
    abort = static_cast<PURB>(ExAllocatePoolZero(NonPagedPool, sizeof(_URB_PIPE_REQUEST), UAC1_DEVICE_TAG));
    running = Complete(transfer) && abort && Submit(usb.get(), transfer);
  }
  // What changed while nobody listened: every entity is read once, by its own id.
  for (ULONG i = 0; running && i < self->EntityCount(); ++i) {
    PVOID item = nullptr;
    if (self->m_pEntities->GetAt(i, &item) && item) self->OnEntityChanged(static_cast<PTOPONODE>(item)->GetId());
  }
  KeSetEvent(&self->m_ReadyEvent, IO_NO_INCREMENT, FALSE);
  while (running) {
    PVOID objects[] = {&transfer->done, &self->m_StopEvent};
    const NTSTATUS which = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    if (which == STATUS_WAIT_0) {
      if (!NT_SUCCESS(transfer->irp->IoStatus.Status)) break;
      UCHAR entityId = 0;
      if (Uac1StatusEntity(transfer->buffer, Received(transfer), &entityId)) self->OnEntityChanged(entityId);
      InterfaceRef<IUsbDevice> usb(self->Outer(), IID_IUsbDevice);
      running = Submit(usb.get(), transfer);
      continue;
    }
    // Stop: the pipe is aborted, which completes the pending transfer. A device that is gone takes
    // no request any more: the transfer is then cancelled instead.
    std::memset(abort, 0, sizeof(_URB_PIPE_REQUEST));
    abort->UrbPipeRequest.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
    abort->UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
    abort->UrbPipeRequest.PipeHandle = transfer->pipe;
    InterfaceRef<IUsbDevice> usb(self->Outer(), IID_IUsbDevice);
    if (!usb || !NT_SUCCESS(usb->SubmitUrb(abort))) IoCancelIrp(transfer->irp);
    break;
  }
  {
    InterfaceRef<IUsbDevice> usb(self->Outer(), IID_IUsbDevice);
    FreeTransfer(usb.get(), transfer, UAC1_DEVICE_TAG);
  }
  if (abort) ExFreePoolWithTag(abort, UAC1_DEVICE_TAG);
  KeSetEvent(&self->m_ReadyEvent, IO_NO_INCREMENT, FALSE);
  KeSetEvent(&self->m_StoppedEvent, IO_NO_INCREMENT, FALSE);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// --- Audio class 2.0 ---

NTSTATUS CUac2Device::OnControlChanged(ULONG entityId, ULONG controlSelector, ULONG channel) {
  PAGED_CODE();
  // The entity reads the affected node from the device again and saves it.
  PTOPONODE entity = nullptr;
  PUACENTITY uac = nullptr;
  ULONG nodeId = 0;
  NTSTATUS status = RefreshEntity(entityId, controlSelector, channel, &entity, &uac, &nodeId);
  if (!NT_SUCCESS(status)) return status;
  const ULONG kind = entity->GetKind();
  if (kind != UAC_AC_INPUT_TERMINAL && kind != UAC_AC_OUTPUT_TERMINAL) {
    NotifyNodeChanged(m_pCallbackObject, nodeId);
    return STATUS_SUCCESS;
  }
  return controlSelector == UAC2_TE_CONNECTOR ? RegisterEveryConnection() : STATUS_SUCCESS;
}

void CUac2Device::StatusThread(PVOID context) {
  auto* self = static_cast<CUac2Device*>(context);
  StatusTransfer* interrupt = nullptr;
  StatusTransfer* bulk = nullptr;
  bool running = false;
  if (InterfaceRef<IUsbDevice> usb(self->Outer(), IID_IUsbDevice); usb) {
    const PUSBD_INTERFACE_INFORMATION info = self->m_pControlInterfaceInfo;
    running = true;
    if (self->m_bBulkPipe != UAC_NO_PIPE) {
      bulk = NewTransfer(usb.get(), info->Pipes[self->m_bBulkPipe].PipeHandle, UAC2_STATUS_BULK_BYTES, UAC2_DEVICE_TAG);
      running = Complete(bulk) && Submit(usb.get(), bulk);
    }
    if (running) {
      interrupt =
          NewTransfer(usb.get(), info->Pipes[self->m_bStatusPipe].PipeHandle, UAC2_STATUS_BYTES, UAC2_DEVICE_TAG);
      running = Complete(interrupt) && Submit(usb.get(), interrupt);
      if (!running && bulk) IoCancelIrp(bulk->irp);
    }
  }
  KeSetEvent(&self->m_ReadyEvent, IO_NO_INCREMENT, FALSE);
  while (running) {
    PVOID objects[] = {&interrupt->done, &self->m_StopEvent, bulk ? &bulk->done : nullptr};
    const NTSTATUS which =
        KeWaitForMultipleObjects(bulk ? 3 : 2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    if (which == STATUS_WAIT_1) {
      IoCancelIrp(interrupt->irp);
      if (bulk) IoCancelIrp(bulk->irp);
      break;
    }
    StatusTransfer* done = which == STATUS_WAIT_0 ? interrupt : bulk;
    StatusTransfer* other = done == interrupt ? bulk : interrupt;
    if (NT_SUCCESS(done->irp->IoStatus.Status)) {
      Uac2StatusChange change{};
      // The bulk data is not looked at.
      if (done == interrupt &&
          Uac2StatusControl(interrupt->buffer, Received(interrupt), self->m_bControlInterface, &change))
        self->OnControlChanged(change.entityId, change.controlSelector, change.channel);
      InterfaceRef<IUsbDevice> usb(self->Outer(), IID_IUsbDevice);
      running = Submit(usb.get(), done);
    } else {
      running = false;
    }
    // The other transfer is taken back before anything is freed.
    if (!running && other) IoCancelIrp(other->irp);
  }
  {
    InterfaceRef<IUsbDevice> usb(self->Outer(), IID_IUsbDevice);
    FreeTransfer(usb.get(), interrupt, UAC2_DEVICE_TAG);
    FreeTransfer(usb.get(), bulk, UAC2_DEVICE_TAG);
  }
  KeSetEvent(&self->m_ReadyEvent, IO_NO_INCREMENT, FALSE);
  KeSetEvent(&self->m_StoppedEvent, IO_NO_INCREMENT, FALSE);
  PsTerminateSystemThread(STATUS_SUCCESS);
}
