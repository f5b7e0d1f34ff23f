/*
 * Runs the audio class 2.0 render and capture streams on top of the class 1.0 ones, adding what
 * class 2.0 needs: a hold on the stream's clock source, a class request that says which alternate
 * settings the device accepts, and, for render, an isochronous feedback endpoint. On render,
 * SelectAlternateSetting chooses the feedback pipe, SubmitTransfers sends a feedback transfer
 * beside each data submission, OnFeedbackComplete decodes it into m_ulFeedbackRate, and
 * TakeFeedback or WatchTransfers lets the feedback go after repeated misses or overdue transfers.
 * The feedback pipe, the miss count and the outlier flag are shared between completions,
 * submissions and the watch, and change only under m_FeedbackLock or with atomic stores. Capture
 * adds only the clock hold, its IN pipe and the copy into the ring.
 */
#include "driver/usb/uac2_stream.h"

#include <algorithm>
#include <cstring>

#include "driver/adapter_common.h"
#include "driver/new_object.h"
#include "driver/topo_node.h"
#include "driver/usb/stream_timing.h"
#include "driver/usb/usb_device.h"
#include "platform/kernel/debug.h"

namespace {

// Request code of the class-specific GET used for the valid alternate settings query.
constexpr UCHAR kUac2Cur = 0x01;
// wValue of that query: control selector 0x02 in the high byte and channel 0 in the low byte.
constexpr USHORT kValidAltSettingsControl = 0x0200;
// Size of the reply buffer; ValidAlternateSettingInReply is given only the bytes that actually
// arrived.
constexpr ULONG kValidAlternateReplyBytes = 5;
// Vendor request sent with no data when a DSD render stream aborts its pipe.
constexpr UCHAR kDsdVendorRequest = 0x10;

// The statuses that mean the device has left; SubmitTransfers passes up only these feedback
// failures.
bool DeviceGoneStatus(NTSTATUS status) { return status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE; }

// Bytes of one feedback value: 16.16 at high speed, 10.14 at full speed.
ULONG FeedbackValueBytes(bool highSpeed) { return highSpeed ? 4 : 3; }

}  // namespace

// The clock node with the id: the last such node, as the device classes add them.
static PTOPONODE FindClockNode(PUNKNOWN device, ULONG clockId) {
  // No adapter interface gives a count of 0, so the search finds nothing and returns null.
  InterfaceRef<IAdapterCommon> adapter(device, IID_IAdapterCommon);
  PTOPONODE found = nullptr;
  // The loop does not stop at a match, so when several nodes carry the id the last one wins.
  for (ULONG i = 0, count = adapter ? adapter->GetNodeCount() : 0; i < count; ++i) {
    PTOPONODE node = nullptr;
    if (NT_SUCCESS(adapter->GetNode(i, &node)) && node && node->GetId() == clockId) found = node;
  }
  return found;
}

// Reserves the clock for the stream at the rate; failures are logged and returned so the caller
// can refuse the format.
NTSTATUS StreamClockHold::Take(PUNKNOWN device, ULONG interfaceNumber, ULONG rate) {
  PTOPONODE node = FindClockNode(device, m_ulClockId);
  if (!node) return STATUS_UNSUCCESSFUL;
  // Only clock nodes of CClockNodeBase are shared between streams and can refuse a rate another
  // stream holds; any other clock is simply set.
  auto* shared = dynamic_cast<CClockNodeBase*>(node);
  if (!shared) {
    // A clock of another kind is only set.
    InterfaceRef<ITopoClock> clock(node, IID_ITopoClock);
    // A node without ITopoClock gives back the status of the failed interface query.
    return clock ? clock->SetCurrentRate(rate) : clock.Status();
  }
  ULONG held = 0;
  const NTSTATUS status = shared->HoldForStream(rate, &held);
  const auto interface = static_cast<unsigned>(interfaceNumber);
  const auto clock = static_cast<unsigned>(shared->ClockSourceId());
  // STATUS_DEVICE_BUSY means another stream holds the clock; held then carries the rate it runs
  // at.
  if (status == STATUS_DEVICE_BUSY)
    DbgPrint("UAC2 stream: interface %u refused at %u Hz: clock %u runs at %u Hz for another stream\n", interface,
             static_cast<unsigned>(rate), clock, static_cast<unsigned>(held));
  else if (!NT_SUCCESS(status))
    DbgPrint("UAC2 stream: interface %u refused at %u Hz: clock %u does not take that rate (%08X)\n", interface,
             static_cast<unsigned>(rate), clock, static_cast<unsigned>(status));
  // Only the shared path records a hold, so GiveBack releases only what HoldForStream granted.
  m_bHeld = NT_SUCCESS(status);
  return status;
}

void StreamClockHold::GiveBack(PUNKNOWN device) {
  // The flag is cleared before the release, so a second GiveBack does nothing even if the clock
  // node has gone.
  if (!m_bHeld) return;
  m_bHeld = false;
  if (auto* shared = dynamic_cast<CClockNodeBase*>(FindClockNode(device, m_ulClockId))) shared->ReleaseForStream();
}

BOOLEAN QueryValidAlternateSetting(IUsbDevice* usb, ULONG interfaceNumber, ULONG alternateSetting) {
  // Alternate setting 0 is accepted without asking the device.
  if (alternateSetting == 0) return TRUE;
  // The interface number goes to the device as wIndex and must fit one byte.
  if (!usb || interfaceNumber > 0xFF) return FALSE;
  UCHAR reply[kValidAlternateReplyBytes] = {};
  ULONG received = 0;
  const NTSTATUS status =
      UsbControlRequest(usb, URB_FUNCTION_CLASS_INTERFACE, true, kUac2Cur, kValidAltSettingsControl,
                        static_cast<USHORT>(interfaceNumber), reply, sizeof reply, &received, USB_STREAM_URB_TAG);
  // A failed request or a reply too short to hold the setting both count as not valid.
  return NT_SUCCESS(status) && ValidAlternateSettingInReply(reply, received, alternateSetting);
}

// --- Render ---

CUac2RenderStream::CUac2RenderStream(PUNKNOWN outerUnknown, ULONG interfaceNumber, ULONG terminalId, ULONG clockId)
    : CUac1RenderStream(outerUnknown, interfaceNumber, terminalId), m_Clock(clockId) {
  // The feedback lock guards the miss count, the outlier flag, the let-go and the feedback context
  // pool.
  KeInitializeSpinLock(&m_FeedbackLock);
}

NTSTATUS CUac2RenderStream::SelectAlternateSetting(ULONG alternateSetting, UsbStreamClient* client) {
  PAGED_CODE();
  // Only setting 0 may come without a client.
  if (alternateSetting != 0 && !client) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = SelectInterface(alternateSetting);
  // Cleared before the status is checked, so a failed select never leaves an old feedback pipe in
  // place.
  m_ulFeedbackPipe = kNoPipe;
  if (!NT_SUCCESS(status)) return status;
  m_ulDataPipe = FindPipe(false);
  for (ULONG i = 0; m_pInterfaceInfo && i < m_pInterfaceInfo->NumberOfPipes; ++i) {
    const USBD_PIPE_INFORMATION& pipe = m_pInterfaceInfo->Pipes[i];
    // Only IN endpoints (bit 7 of the address) can be the feedback endpoint.
    if (!(pipe.EndpointAddress & 0x80)) continue;
    if (pipe.PipeType != UsbdPipeTypeIsochronous) {
      // Feedback comes in isochronous packets only: the stream plays at the nominal rate, as without.
      DbgPrint("UAC2 streaming: interface %u alternate setting %u: its feedback endpoint 0x%02X is not isochronous "
               "and is not used\n",
               static_cast<unsigned>(m_ulConstructionValue), static_cast<unsigned>(alternateSetting),
               static_cast<unsigned>(pipe.EndpointAddress));
      continue;
    }
    if (IsoPacketsPerMillisecond(pipe.Interval, IsHighSpeed()) == 0) {
      // Serviced less often than the transfers go out, its transfers would pile up and hold every stop.
      DbgPrint("UAC2 streaming: interface %u alternate setting %u: its feedback endpoint 0x%02X has bInterval %u, "
               "which the stream cannot serve, and is not used\n",
               static_cast<unsigned>(m_ulConstructionValue), static_cast<unsigned>(alternateSetting),
               static_cast<unsigned>(pipe.EndpointAddress), static_cast<unsigned>(pipe.Interval));
      continue;
    }
    // Of several usable IN isochronous pipes, the last one is kept.
    m_ulFeedbackPipe = i;
  }
  if (m_ulFeedbackPipe != kNoPipe) {
    const bool highSpeed = IsHighSpeed();
    const USBD_PIPE_INFORMATION& pipe = m_pInterfaceInfo->Pipes[m_ulFeedbackPipe];
    const ULONG carries = IsoBytesPerService(pipe.MaximumPacketSize, highSpeed);
    // At high speed a value needs 4 bytes, so a pipe whose service carries 3 is dropped.
    if (carries < FeedbackValueBytes(highSpeed)) {
      // Its packets would come back short or empty: the stream plays at the nominal rate, as without.
      DbgPrint("UAC2 streaming: interface %u alternate setting %u: its feedback endpoint 0x%02X carries %u bytes a "
               "packet, too few for a feedback value of %u, and is not used\n",
               static_cast<unsigned>(m_ulConstructionValue), static_cast<unsigned>(alternateSetting),
               static_cast<unsigned>(pipe.EndpointAddress), static_cast<unsigned>(carries),
               static_cast<unsigned>(FeedbackValueBytes(highSpeed)));
      m_ulFeedbackPipe = kNoPipe;
    }
  }
  return status;
}

NTSTATUS CUac2RenderStream::BeforeSelect(UsbStreamClient* client) {
  // The clock is taken only once the feedback pool exists; a failed allocation leaves the clock
  // untouched.
  NTSTATUS status = AllocateContextPool(m_FeedbackContexts, m_FeedbackInUse);
  if (NT_SUCCESS(status)) status = m_Clock.Take(m_pDevice, m_ulConstructionValue, client->format.Format.nSamplesPerSec);
  return status;
}

NTSTATUS CUac2RenderStream::AllocateTransfers(UsbStreamClient* client, PULONG frame) {
  PAGED_CODE();
  if (!client) return STATUS_INVALID_PARAMETER;
  const ULONG rate = client->format.Format.nSamplesPerSec;
  // Room for the highest rate the feedback can ask for: the window and its bump.
  NTSTATUS status = AllocateRender(client, frame, rate + FEEDBACK_WINDOW_HZ + 500);
  if (NT_SUCCESS(status)) {
    // The stream plays at the nominal rate until the first decoded feedback value replaces it.
    __atomic_store_n(&m_ulFeedbackRate, rate, __ATOMIC_SEQ_CST);
    m_ulFeedbackFrame = 0;
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_FeedbackLock, &oldIrql);
    // Reset under the lock because TakeFeedback reads and changes both fields under it.
    m_ulFeedbackMissesInARow = 0;
    m_bOutlierTold = false;
    KeReleaseSpinLock(&m_FeedbackLock, oldIrql);
  }
  return status;
}

NTSTATUS CUac2RenderStream::FreeIrpPool() {
  // Both pools are freed; the result is always success.
  FreeContextPool(m_Contexts, m_InUse);
  FreeContextPool(m_FeedbackContexts, m_FeedbackInUse);
  return STATUS_SUCCESS;
}

NTSTATUS CUac2RenderStream::AbortPipe() {
  PAGED_CODE();
  // Only a DSD stream needs the vendor request; any other stream, or none allocated, succeeds with
  // nothing sent.
  if (!m_pAllocated || !IsEqualGUIDAligned(m_pAllocated->format.SubFormat, KSDATAFORMAT_SUBTYPE_DSD_STREAM))
    return STATUS_SUCCESS;
  IUsbDevice* usb = UsbDevice();
  if (!usb) return STATUS_DEVICE_NOT_CONNECTED;
  const NTSTATUS status = UsbControlRequest(usb, URB_FUNCTION_VENDOR_INTERFACE, false, kDsdVendorRequest, 0,
                                            static_cast<USHORT>(m_ulConstructionValue), nullptr, 0, nullptr,
                                            USB_STREAM_URB_TAG);
  // Gives back the reference UsbDevice handed out.
  usb->Release();
  return status;
}

BOOLEAN CUac2RenderStream::IsAlternateSettingValid(ULONG alternateSetting, ULONG) {
  IUsbDevice* usb = UsbDevice();
  // Setting 0 short-circuits, so no device reference is needed for it.
  const BOOLEAN valid = alternateSetting == 0 || QueryValidAlternateSetting(usb, m_ulConstructionValue, alternateSetting);
  if (usb) usb->Release();
  return valid;
}

NTSTATUS CUac2RenderStream::SubmitTransfers() {
  KIRQL oldIrql;
  // The submit lock keeps feedback and data submissions from different completions from
  // interleaving.
  KeAcquireSpinLock(&m_SubmitLock, &oldIrql);
  IUsbDevice* usb = UsbDevice();
  NTSTATUS status = usb ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED;
  // Read once: a feedback completion may let the feedback go meanwhile.
  const ULONG feedbackPipe = __atomic_load_n(&m_ulFeedbackPipe, __ATOMIC_SEQ_CST);
  // Feedback goes out only while running and while the device is present.
  if (usb && feedbackPipe != kNoPipe && RunState() == USB_STREAM_RUNNING && !DeviceGone()) {
    const NTSTATUS feedback = SubmitFeedback(usb, feedbackPipe);
    // A feedback stall or any other non-removal failure still lets the data transfers go out.
    if (DeviceGoneStatus(feedback)) status = feedback;  // other feedback failures are not the data's
  }
  // With no device, status already holds STATUS_DEVICE_NOT_CONNECTED and no data is sent.
  if (NT_SUCCESS(status)) status = SubmitRenderData(usb);
  if (usb) usb->Release();
  KeReleaseSpinLock(&m_SubmitLock, oldIrql);
  return status;
}

NTSTATUS CUac2RenderStream::SubmitFeedback(IUsbDevice* usb, ULONG pipe) {
  // A pipe index out of range sends nothing and is not an error.
  if (!m_pInterfaceInfo || pipe >= m_pInterfaceInfo->NumberOfPipes) return STATUS_SUCCESS;
  UsbTransferContext* context = TakeContext(&m_FeedbackLock, m_FeedbackContexts, m_FeedbackInUse);
  if (!context) return STATUS_SUCCESS;  // every feedback transfer is out: none this time
  // The pipe was read before the context was taken, by a data completion perhaps while the watch let
  // the feedback go and cancelled what was out. The let-go happens under the feedback lock, as the
  // take does: a context taken before it is in use and cancelled with the others, one taken after
  // it sees the feedback gone here and goes back unsent, never to the endpoint the watch gave up on.
  if (!HasFeedbackPipe()) {
    ReturnContext(&m_FeedbackLock, m_FeedbackContexts, m_FeedbackInUse, context);
    return STATUS_SUCCESS;
  }
  // One feedback packet per millisecond of a data transfer: at high speed with 4 ms per transfer,
  // 4 packets of 4 bytes at offsets 0, 4, 8 and 12, 16 bytes in all.
  const ULONG packets = m_ulMsPerTransfer;
  const ULONG size = FeedbackValueBytes(usb->IsHighSpeed());
  std::memset(context->urb, 0, UsbStreamIsoUrbBytes(packets));
  auto& t = context->urb->UrbIsochronousTransfer;
  t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  t.Hdr.Length = static_cast<USHORT>(UsbStreamIsoUrbBytes(packets));
  t.PipeHandle = m_pInterfaceInfo->Pipes[pipe].PipeHandle;
  t.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;
  t.TransferBuffer = context->data;
  t.TransferBufferLength = packets * size;
  t.NumberOfPackets = packets;
  for (ULONG i = 0; i < packets; ++i) t.IsoPacket[i].Offset = i * size;
  context->bytes = packets * size;
  // Tracks the frames the feedback transfers cover; ResetInterface resets it.
  m_ulFeedbackFrame += packets;
  return SendTransfer(usb, context, CompleteFeedback);
}

NTSTATUS CUac2RenderStream::CompleteFeedback(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* transfer = static_cast<UsbTransferContext*>(context);
  // The context's stream field routes the completion back to its render stream.
  return static_cast<CUac2RenderStream*>(transfer->stream)->OnFeedbackComplete(irp, transfer);
}

NTSTATUS CUac2RenderStream::OnFeedbackComplete(PIRP irp, UsbTransferContext* context) {
  const NTSTATUS status = irp->IoStatus.Status;
  // A cancelled transfer tells nothing of the endpoint: the stream is stopping, or has let the feedback go.
  if (RunState() == USB_STREAM_RUNNING && status != STATUS_CANCELLED) {
    auto& t = context->urb->UrbIsochronousTransfer;
    ULONG rate = 0;
    FeedbackOutlier outlier;
    // A value is decoded only when both the IRP and the URB succeeded; DecodeFeedbackTransfer also
    // reports a value outside the window as an outlier.
    const bool decoded = NT_SUCCESS(status) && USBD_SUCCESS(t.Hdr.Status) &&
                         DecodeFeedbackTransfer(context->data, context->bytes, t.IsoPacket, t.NumberOfPackets, m_ulRate,
                                                m_ulPacketsPerMs, &rate, &outlier);
    // No decoded value counts as a miss.
    TakeFeedback(decoded ? &rate : nullptr, outlier);
  }
  // The context goes back before the count drops: a waiter on the idle event may free the pool.
  ReturnContext(&m_FeedbackLock, m_FeedbackContexts, m_FeedbackInUse, context);
  TransferDone();
  // Keeps the IRP out of further completion by the I/O manager, so the context can send it again.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void CUac2RenderStream::TakeFeedback(const ULONG* rate, const FeedbackOutlier& outlier) {
  const auto interface = static_cast<unsigned>(m_ulConstructionValue);
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_FeedbackLock, &oldIrql);
  // After the let-go, late completions change neither the rate nor the count.
  if (HasFeedbackPipe()) {
    if (outlier.found && !m_bOutlierTold) {
      // Once: a device that keeps sending such values would fill the log.
      m_bOutlierTold = true;
      DbgPrint("UAC2 render stream of interface %u: feedback value 0x%0*X (%u Hz) lies more than %u Hz from the "
               "nominal %u Hz and is ignored: the stream keeps %u Hz\n",
               interface, static_cast<int>(2 * outlier.bytes), static_cast<unsigned>(outlier.value),
               static_cast<unsigned>(outlier.hz), static_cast<unsigned>(FEEDBACK_WINDOW_HZ),
               static_cast<unsigned>(m_ulRate), static_cast<unsigned>(FeedbackRate()));
    }
    if (rate) {
      __atomic_store_n(&m_ulFeedbackRate, *rate, __ATOMIC_SEQ_CST);
      InterlockedIncrement(reinterpret_cast<LONG*>(&m_ulFeedbackCount));
      m_ulFeedbackMissesInARow = 0;
    } else if (++m_ulFeedbackMissesInARow * m_ulMsPerTransfer >= UAC2_FEEDBACK_LET_GO_MS) {
      DbgPrint("UAC2 render stream of interface %u: its feedback brought no usable value through %u transfers in a "
               "row (%u ms): not used any more, the stream plays at its nominal %u Hz\n",
               interface, static_cast<unsigned>(m_ulFeedbackMissesInARow),
               static_cast<unsigned>(m_ulFeedbackMissesInARow * m_ulMsPerTransfer), static_cast<unsigned>(m_ulRate));
      LetGoOfFeedback();
    }
  }
  KeReleaseSpinLock(&m_FeedbackLock, oldIrql);
}

void CUac2RenderStream::LetGoOfFeedback() {
  // The feedback transfers still out come back to a stream that no longer reads them.
  __atomic_store_n(&m_ulFeedbackPipe, kNoPipe, __ATOMIC_SEQ_CST);
  // Playback falls back to the nominal rate.
  __atomic_store_n(&m_ulFeedbackRate, m_ulRate, __ATOMIC_SEQ_CST);
}

NTSTATUS CUac2RenderStream::OnTransferComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  return CompleteRender(irp, static_cast<UsbTransferContext*>(context), false);
}

NTSTATUS CUac2RenderStream::ResetPipe(IUsbDevice* usb, ULONG pipe) {
  // The pipe must be in range; the URB is built on the stack because the reset is synchronous.
  if (!m_pInterfaceInfo || pipe >= m_pInterfaceInfo->NumberOfPipes) return STATUS_INVALID_PARAMETER;
  URB urb{};
  urb.UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
  urb.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
  urb.UrbPipeRequest.PipeHandle = m_pInterfaceInfo->Pipes[pipe].PipeHandle;
  return usb->SubmitUrb(&urb);
}

void CUac2RenderStream::CancelTransfers() {
  CUsbStream::CancelTransfers();
  // The feedback pool is cancelled after the data transfers, whether or not feedback is still in
  // use.
  CancelPool(&m_FeedbackLock, m_FeedbackInUse);
}

ULONGLONG CUac2RenderStream::WatchTransfers(ULONGLONG now) {
  // Default wait until the next check, in 100 ns units: a 20 ms bound gives 200000.
  ULONGLONG next = ULONGLONG{TransferBoundMs()} * 10000;
  if (HasFeedbackPipe()) {
    // A nonzero time left means the feedback transfers are not overdue yet; zero means they are.
    if (const ULONGLONG left = TimeToBound(&m_FeedbackLock, m_FeedbackInUse, now)) {
      next = left;
    } else {
      KIRQL oldIrql;
      KeAcquireSpinLock(&m_FeedbackLock, &oldIrql);
      // Checked again under the lock, since a completion may have let the feedback go meanwhile.
      if (HasFeedbackPipe()) {
        DbgPrint("UAC2 render stream of interface %u: its feedback transfers are not back within %u ms: not used "
                 "any more, the stream plays at its nominal %u Hz\n",
                 static_cast<unsigned>(m_ulConstructionValue), static_cast<unsigned>(TransferBoundMs()),
                 static_cast<unsigned>(m_ulRate));
        LetGoOfFeedback();
      }
      KeReleaseSpinLock(&m_FeedbackLock, oldIrql);
      // CancelPool is given the lock, so it runs after the lock is released.
      CancelPool(&m_FeedbackLock, m_FeedbackInUse);
    }
  }
  // The earlier of the feedback deadline and the data transfers' deadline.
  return std::min(next, CUsbStream::WatchTransfers(now));
}

NTSTATUS CUac2RenderStream::ResetInterface() {
  PAGED_CODE();
  IUsbDevice* usb = BeginRecovery();
  if (!usb) return STATUS_DEVICE_NOT_CONNECTED;
  // The data pipe is reset first; the feedback pipe only if that succeeded.
  NTSTATUS status = ResetPipe(usb, m_ulDataPipe);
  const ULONG feedbackPipe = __atomic_load_n(&m_ulFeedbackPipe, __ATOMIC_SEQ_CST);
  if (NT_SUCCESS(status) && feedbackPipe != kNoPipe) status = ResetPipe(usb, feedbackPipe);
  usb->Release();
  const ULONG frame = QueryFrameNumber();
  // With the device at frame 1000, data restarts at frame 1002 and feedback at 1012.
  m_ulStartFrame = m_ulFrameCounter = frame + 2;
  m_ulFeedbackFrame = frame + 12;
  // Three transfers go out again; a failed reset sends none.
  if (NT_SUCCESS(status)) status = SubmitTransfersOf(3);
  return status;
}

// --- Capture ---

CUac2CaptureStream::CUac2CaptureStream(PUNKNOWN outerUnknown, ULONG interfaceNumber, ULONG terminalId, ULONG clockId)
    : CUac1CaptureStream(outerUnknown, interfaceNumber, terminalId), m_Clock(clockId) {
  // The capture ring is allocated under the class 2.0 stream tag.
  m_ulRingTag = UAC2_STREAM_BUFFER_TAG;
}

NTSTATUS CUac2CaptureStream::SelectAlternateSetting(ULONG alternateSetting, UsbStreamClient* client) {
  PAGED_CODE();
  if (alternateSetting != 0 && !client) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = SelectInterface(alternateSetting);
  // Capture uses only its IN data pipe; no feedback endpoint is looked for.
  if (NT_SUCCESS(status)) m_ulDataPipe = FindPipe(true);
  return status;
}

NTSTATUS CUac2CaptureStream::BeforeSelect(UsbStreamClient* client) {
  // Capture needs no feedback pool, only the clock hold.
  return m_Clock.Take(m_pDevice, m_ulConstructionValue, client->format.Format.nSamplesPerSec);
}

NTSTATUS CUac2CaptureStream::AllocateTransfers(UsbStreamClient* client, PULONG frame) {
  PAGED_CODE();
  return AllocateCapture(client, frame);
}

BOOLEAN CUac2CaptureStream::IsAlternateSettingValid(ULONG alternateSetting, ULONG) {
  IUsbDevice* usb = UsbDevice();
  const BOOLEAN valid = alternateSetting == 0 || QueryValidAlternateSetting(usb, m_ulConstructionValue, alternateSetting);
  if (usb) usb->Release();
  return valid;
}

void CUac2CaptureStream::CopyCaptureData(UsbTransferContext* context) {
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_RingLock, &oldIrql);
  // With no ring, or an empty one, the transfer's data is dropped.
  if (!m_pRing || m_ulRingBytes == 0) {
    KeReleaseSpinLock(&m_RingLock, oldIrql);
    return;
  }
  const ULONG start = m_ulWritePosition;
  const ULONG bytes = FillRing(context);
  // start is read before FillRing moves the write position, so DeliverRing gets exactly this
  // transfer's bytes.
  if (bytes > 0) DeliverRing(start, bytes);  // exactly this transfer's data
  // The read position follows the write position: what was delivered leaves nothing pending in the
  // ring.
  m_ulReadPosition = m_ulWritePosition;
  KeReleaseSpinLock(&m_RingLock, oldIrql);
}
