/*
 * Runs USB audio class 1.0 isochronous playback and recording on top of CUsbStream. Allocation
 * picks the alternate setting through AllocateCommon, sizes each packet's slot, sets up the
 * lookasides and the context pool, runs the BeforeSelect hook, and then selects the setting, which
 * also sends the endpoint's sampling-frequency request. Render submission sizes each packet from a
 * running accumulator and fills the buffer through the clients and ProcessBuffer. Capture
 * submission posts one fixed slot per packet. While the stream runs, each completion either
 * signals an error or, when TransferGotThrough agrees, clears the work flag and submits again
 * under m_SubmitLock. Capture completions first copy their packets into a ring under m_RingLock
 * and deliver whole frames to the clients.
 */
#include "driver/usb/uac1_stream.h"

#include <algorithm>
#include <cstring>

#include "driver/usb/stream_timing.h"
#include "driver/usb/usb_device.h"

namespace {

constexpr UCHAR kSetCur = 0x01;
// Sent as wValue: in the class request layout the control selector sits in the high byte.
constexpr USHORT kSamplingFreqControl = 0x0100;
// Tested against what EndpointControls returns for the setting's endpoint.
constexpr UCHAR kSamplingFreqDeclared = 0x01;  // EP_GENERAL bmAttributes

// Either status makes CompleteRender raise m_bDeviceGone.
bool DeviceGoneStatus(NTSTATUS status) { return status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE; }

// The submission lock for a scope (raises to dispatch level).
class SubmitLock {
 public:
  // KeAcquireSpinLock raises to DISPATCH_LEVEL; the previous IRQL is kept in irql_ and restored by
  // the destructor on every return path.
  explicit SubmitLock(PKSPIN_LOCK lock) : lock_(lock) { KeAcquireSpinLock(lock_, &irql_); }
  ~SubmitLock() { KeReleaseSpinLock(lock_, irql_); }
  SubmitLock(const SubmitLock&) = delete;
  SubmitLock& operator=(const SubmitLock&) = delete;

 private:
  PKSPIN_LOCK lock_;
  KIRQL irql_;
};

}  // namespace

// The sampling-frequency request of an audio class 1.0 endpoint: SET_CUR with the rate's low three
// bytes, little-endian. Sent only when the endpoint's EP_GENERAL declares the control: an endpoint
// with one rate per setting declares none, stalls the request and runs at that rate (success then).
static NTSTATUS SetEndpointRate(CUsbStream* stream, IUsbDevice* usb, ULONG alternateSetting, UCHAR endpointAddress,
                                ULONG rate) {
  // Without the declared bit no request goes out and the caller sees success.
  if (!(stream->EndpointControls(alternateSetting, endpointAddress) & kSamplingFreqDeclared)) return STATUS_SUCCESS;
  // The rate is split into three bytes, low byte first. For example, 44100 = 0x00AC44 gives {0x44,
  // 0xAC, 0x00}.
  UCHAR bytes[3] = {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8), static_cast<UCHAR>(rate >> 16)};
  // The endpoint address is passed as wIndex, which is what addresses a class endpoint request.
  return UsbControlRequest(usb, URB_FUNCTION_CLASS_ENDPOINT, false, kSetCur, kSamplingFreqControl,
                           endpointAddress, bytes, sizeof bytes, nullptr, USB_STREAM_URB_TAG);
}

// --- Render ---

CUac1RenderStream::CUac1RenderStream(PUNKNOWN outerUnknown, ULONG interfaceNumber, ULONG terminalId)
    : CUsbStream(outerUnknown, interfaceNumber, terminalId) {
  // Each transfer carries m_ulPacketsPerMs packets for each of these milliseconds.
  m_ulMsPerTransfer = USB_STREAM_MS_PER_TRANSFER;
}

NTSTATUS CUac1RenderStream::SelectAlternateSetting(ULONG alternateSetting, UsbStreamClient* client) {
  PAGED_CODE();
  NTSTATUS status = SelectInterface(alternateSetting);
  if (!NT_SUCCESS(status)) return status;
  // This index into Pipes supplies the endpoint address for the rate request below.
  m_ulDataPipe = FindPipe(false);
  // A setting without pipes gets no rate request.
  if (client && m_pInterfaceInfo && m_pInterfaceInfo->NumberOfPipes > 0) {
    if (IUsbDevice* usb = UsbDevice()) {
      // The device keeps the rate it has when it refuses: the stream goes on with it.
      SetEndpointRate(this, usb, alternateSetting, m_pInterfaceInfo->Pipes[m_ulDataPipe].EndpointAddress,
                      client->format.Format.nSamplesPerSec);
      // UsbDevice hands out a reference that must be released.
      usb->Release();
    }
  }
  // Only the selection's result is returned; the rate request's is dropped.
  return status;
}

NTSTATUS CUac1RenderStream::AllocateRender(UsbStreamClient* client, PULONG frame, ULONG maximumRate) {
  ULONG alternateSetting = 0;
  NTSTATUS status = AllocateCommon(client, false, &alternateSetting);
  if (!NT_SUCCESS(status)) return status;
  const WAVEFORMATEX& f = client->format.Format;
  // Packets per transfer; SubmitRenderData computes the same product, so both agree on the URB
  // size.
  const ULONG packets = m_ulPacketsPerMs * m_ulMsPerTransfer;
  m_ulRate = f.nSamplesPerSec;
  m_lAccumulator = 0;
  // This is the integer part only. At 44100 Hz with one packet per ms it gives 44 frames; the
  // remaining 100 frames per second are left to the accumulator in NextPacketFrames.
  m_ulSamplesPerPacket = m_ulRate / (m_ulPacketsPerMs * 1000);
  // Room for the highest rate the stream may be asked for, one spare frame per packet, and never
  // more than the endpoint's packet.
  m_ulSlotFrames = maximumRate / (m_ulPacketsPerMs * 1000) + 1;
  // For example, a 192-byte packet with 4-byte frames allows 48 frames, so 45 (44100/1000 + 1)
  // stands.
  if (m_ulMaxPacketBytes) m_ulSlotFrames = std::min(m_ulSlotFrames, m_ulMaxPacketBytes / f.nBlockAlign);
  // The data buffer holds every packet at its full slot, and is never smaller than 16 bytes.
  InitLookasides(UsbStreamIsoUrbBytes(packets), std::max<ULONG>(m_ulSlotFrames * f.nBlockAlign * packets, 16));
  // The order is pool, then hook, then selection. Any failure undoes the whole allocation, so no
  // half-built stream remains.
  status = AllocateContextPool(m_Contexts, m_InUse);
  if (NT_SUCCESS(status)) status = BeforeSelect(client);
  if (NT_SUCCESS(status)) status = SelectAlternateSetting(alternateSetting, client);
  if (!NT_SUCCESS(status)) {
    UndoAllocate();
    return status;
  }
  ClearPositions();
  // The current frame number lets the caller schedule its start.
  if (frame) *frame = QueryFrameNumber();
  return STATUS_SUCCESS;
}

NTSTATUS CUac1RenderStream::AllocateTransfers(UsbStreamClient* client, PULONG frame) {
  PAGED_CODE();
  if (!client) return STATUS_INVALID_PARAMETER;
  return AllocateRender(client, frame, client->format.Format.nSamplesPerSec);
}

NTSTATUS CUac1RenderStream::PrepareStreaming() {
  // The fractional carry of an earlier run would otherwise shift the first packet sizes of this
  // one.
  m_lAccumulator = 0;
  return CUsbStream::PrepareStreaming();
}

NTSTATUS CUac1RenderStream::SubmitTransfers() {
  // Completions call SubmitTransfers too; the lock keeps two submissions from building transfers
  // at once.
  SubmitLock lock(&m_SubmitLock);
  IUsbDevice* usb = UsbDevice();
  if (!usb) return STATUS_DEVICE_NOT_CONNECTED;
  const NTSTATUS status = SubmitRenderData(usb);
  usb->Release();
  return status;
}

NTSTATUS CUac1RenderStream::SubmitRenderData(IUsbDevice* usb) {
  const ULONG packets = m_ulPacketsPerMs * m_ulMsPerTransfer;
  NTSTATUS status = STATUS_SUCCESS;
  // When no context is available, BeginDataTransfer leaves its reason in status, which is returned
  // as is.
  UsbTransferContext* context = BeginDataTransfer(packets, USBD_TRANSFER_DIRECTION_OUT, &status);
  if (!context) return status;
  auto& t = context->urb->UrbIsochronousTransfer;
  const ULONG blockAlign = m_CurrentFormat.Format.nBlockAlign;
  const ULONG rate = PacketRate();
  const ULONG perSecond = m_ulPacketsPerMs * 1000;
  ULONG offset = 0;
  for (ULONG i = 0; i < packets; ++i) {
    // The accumulator carries the remainder between packets and transfers. For example, 44100 Hz
    // gives nine packets of 44 frames and then one of 45.
    const ULONG frames = NextPacketFrames(&m_lAccumulator, rate, m_ulSamplesPerPacket, perSecond, m_ulSlotFrames);
    // Packets lie back to back, so each offset is the sum of the lengths before it.
    t.IsoPacket[i].Offset = offset;
    t.IsoPacket[i].Length = frames * blockAlign;
    offset += frames * blockAlign;
  }
  t.TransferBufferLength = offset;
  context->bytes = offset;
  // The buffer is zeroed first, so any bytes the clients leave unwritten go out as silence.
  std::memset(context->data, 0, offset);
  Notify(STREAM_NOTIFY_RENDER_DATA, offset, 0, context->data);
  ProcessBuffer(context->data, offset);
  // The chip hook sees the data after processing and right before the send.
  PrepareRenderTransfer(context);
  return SendDataTransfer(usb, context);
}

NTSTATUS CUac1RenderStream::OnTransferComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  return CompleteRender(irp, static_cast<UsbTransferContext*>(context), true);
}

NTSTATUS CUac1RenderStream::CompleteRender(PIRP irp, UsbTransferContext* context, bool scanPackets) {
  const NTSTATUS irpStatus = irp->IoStatus.Status;
  if (RunState() == USB_STREAM_RUNNING) {
    // The flag is stored atomically because other threads read it outside this completion.
    if (DeviceGoneStatus(irpStatus)) __atomic_store_n(&m_bDeviceGone, TRUE, __ATOMIC_SEQ_CST);
    Notify(STREAM_NOTIFY_TRANSFER_DONE, context->bytes, 0, nullptr);
    auto& t = context->urb->UrbIsochronousTransfer;
    // A cancelled IRP already fails through irpStatus. Otherwise the first failing packet's status
    // is copied into the header, so the check below catches packet errors the header alone would
    // miss.
    if (scanPackets && irpStatus != STATUS_CANCELLED)
      for (ULONG i = 0; i < t.NumberOfPackets; ++i)
        if (USBD_ERROR(t.IsoPacket[i].Status)) {
          t.Hdr.Status = t.IsoPacket[i].Status;
          break;
        }
    const bool failed = !NT_SUCCESS(irpStatus) || USBD_ERROR(t.Hdr.Status);
    // The context is released before resubmission, so SubmitTransfers can reuse it.
    ReleaseTransfer(context);
    if (failed) {
      // A cancelled transfer is lost from the window: the recovery restarts the stream.
      SignalError();
    } else if (TransferGotThrough()) {
      // The work flag is cleared before the new submission.
      InterlockedExchange(&m_lWorkFlag, USB_WORK_NONE);
      SubmitTransfers();
    }
  } else {
    Notify(STREAM_NOTIFY_TRANSFER_DONE, context->bytes, 0, nullptr);
    ReleaseTransfer(context);
  }
  TransferDone();
  // The IRP belongs to the driver, so completion processing stops here.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// --- Capture ---

CUac1CaptureStream::CUac1CaptureStream(PUNKNOWN outerUnknown, ULONG interfaceNumber, ULONG terminalId)
    : CUsbStream(outerUnknown, interfaceNumber, terminalId) {
  m_ulMsPerTransfer = USB_STREAM_MS_PER_TRANSFER;
  // ClearPositions and CopyCaptureData take this lock.
  KeInitializeSpinLock(&m_RingLock);
}

CUac1CaptureStream::~CUac1CaptureStream() { FreeRing(); }

void CUac1CaptureStream::FreeRing() {
  // A null ring is allowed. Zeroing the sizes makes CopyCaptureData skip delivery until a new ring
  // exists.
  if (m_pRing) ExFreePoolWithTag(m_pRing, m_ulRingTag);
  m_pRing = nullptr;
  m_ulRingBytes = m_ulReadPosition = m_ulWritePosition = 0;
}

NTSTATUS CUac1CaptureStream::SelectAlternateSetting(ULONG alternateSetting, UsbStreamClient* client) {
  PAGED_CODE();
  NTSTATUS status = SelectInterface(alternateSetting);
  if (!NT_SUCCESS(status)) return status;
  m_ulDataPipe = FindPipe(true);
  if (client && m_pInterfaceInfo && m_pInterfaceInfo->NumberOfPipes > 0) {
    IUsbDevice* usb = UsbDevice();
    // Unlike render, a missing device fails the selection here.
    if (!usb) return STATUS_DEVICE_NOT_CONNECTED;
    // The rate request's failure is returned, so AllocateCapture fails and undoes itself.
    status = SetEndpointRate(this, usb, alternateSetting, m_pInterfaceInfo->Pipes[m_ulDataPipe].EndpointAddress,
                             client->format.Format.nSamplesPerSec);
    usb->Release();
  }
  return status;
}

NTSTATUS CUac1CaptureStream::AllocateCapture(UsbStreamClient* client, PULONG frame) {
  ULONG alternateSetting = 0;
  NTSTATUS status = AllocateCommon(client, true, &alternateSetting);
  if (!NT_SUCCESS(status)) return status;
  const WAVEFORMATEX& f = client->format.Format;
  const ULONG packets = m_ulPacketsPerMs * m_ulMsPerTransfer;
  // With no packet size known, the slot is the nominal frame count plus six, for example
  // 48000/1000 + 6 = 54 frames.
  m_ulSamplesPerPacket = m_ulMaxPacketBytes ? m_ulMaxPacketBytes / f.nBlockAlign
                                            : f.nSamplesPerSec / (m_ulPacketsPerMs * 1000) + 6;
  // This happens when the endpoint's packet is smaller than one frame.
  if (m_ulSamplesPerPacket == 0) {
    UndoAllocate();
    return STATUS_INVALID_PARAMETER;
  }
  m_ulSlotFrames = m_ulSamplesPerPacket;
  const ULONG bufferBytes = f.nBlockAlign * packets * m_ulSamplesPerPacket;
  // One twenty-fifth of a second in whole frames, and at least one whole transfer.
  ULONG ringBytes = (f.nAvgBytesPerSec / 25 + f.nBlockAlign - 1) / f.nBlockAlign * f.nBlockAlign;
  // FillRing writes at most bufferBytes per transfer. Keeping the ring at least one frame larger
  // means the write position never laps back onto the read position, where available would read as
  // zero.
  ringBytes = std::max(ringBytes, bufferBytes + f.nBlockAlign);
  InitLookasides(UsbStreamIsoUrbBytes(packets), bufferBytes);
  status = AllocateContextPool(m_Contexts, m_InUse);
  if (NT_SUCCESS(status)) {
    // Any ring from an earlier allocation goes first.
    FreeRing();
    m_pRing = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPool, ringBytes, m_ulRingTag));
    if (m_pRing) m_ulRingBytes = ringBytes;
    else status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (NT_SUCCESS(status)) status = BeforeSelect(client);
  if (NT_SUCCESS(status)) status = SelectAlternateSetting(alternateSetting, client);
  if (!NT_SUCCESS(status)) {
    FreeRing();
    UndoAllocate();
    return status;
  }
  ClearPositions();
  if (frame) *frame = QueryFrameNumber();
  return STATUS_SUCCESS;
}

NTSTATUS CUac1CaptureStream::AllocateTransfers(UsbStreamClient* client, PULONG frame) {
  PAGED_CODE();
  return AllocateCapture(client, frame);
}

NTSTATUS CUac1CaptureStream::Stop() {
  NTSTATUS status = CUsbStream::Stop();
  // The ring survives a stop that leaves the stream in any state but idle.
  if (RunState() == USB_STREAM_IDLE) FreeRing();
  return status;
}

NTSTATUS CUac1CaptureStream::SubmitTransfers() {
  SubmitLock lock(&m_SubmitLock);
  IUsbDevice* usb = UsbDevice();
  if (!usb) return STATUS_DEVICE_NOT_CONNECTED;
  const NTSTATUS status = SubmitCapture(usb);
  usb->Release();
  return status;
}

NTSTATUS CUac1CaptureStream::SubmitCapture(IUsbDevice* usb) {
  const ULONG packets = m_ulPacketsPerMs * m_ulMsPerTransfer;
  NTSTATUS status = STATUS_SUCCESS;
  UsbTransferContext* context =
      BeginDataTransfer(packets, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, &status);
  if (!context) return status;
  auto& t = context->urb->UrbIsochronousTransfer;
  // Every packet gets the same slot; the device reports each packet's real length on completion.
  const ULONG slotBytes = m_CurrentFormat.Format.nBlockAlign * m_ulSamplesPerPacket;
  for (ULONG i = 0; i < packets; ++i) {
    t.IsoPacket[i].Offset = i * slotBytes;
    t.IsoPacket[i].Length = 0;
  }
  t.TransferBufferLength = packets * slotBytes;
  // FillRing checks each packet's offset against this size.
  context->bytes = packets * slotBytes;
  return SendDataTransfer(usb, context);
}

NTSTATUS CUac1CaptureStream::OnTransferComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* transfer = static_cast<UsbTransferContext*>(context);
  const NTSTATUS irpStatus = irp->IoStatus.Status;
  // Data is copied on any successful IRP, even when the stream no longer runs.
  if (NT_SUCCESS(irpStatus)) CopyCaptureData(transfer);
  if (RunState() == USB_STREAM_RUNNING) {
    // Only the header is checked here; FillRing turns failed packets into silence.
    const bool failed = !NT_SUCCESS(irpStatus) || USBD_ERROR(transfer->urb->UrbHeader.Status);
    ReleaseTransfer(transfer);
    if (failed) {
      SignalError();
    } else if (TransferGotThrough()) {
      InterlockedExchange(&m_lWorkFlag, USB_WORK_NONE);
      SubmitTransfers();
    }
  } else {
    ReleaseTransfer(transfer);
  }
  TransferDone();
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void CUac1CaptureStream::ClearPositions() {
  CUsbStream::ClearPositions();
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_RingLock, &oldIrql);
  // Both positions are reset under the lock, so a completion never sees one reset and the other
  // not.
  m_ulReadPosition = m_ulWritePosition = 0;
  KeReleaseSpinLock(&m_RingLock, oldIrql);
}

ULONG CUac1CaptureStream::SilenceFrames() const {
  // For example, 44100 Hz at one packet per ms gives 44 + 1 = 45 frames; the slot bounds it so the
  // memset in FillRing stays inside the packet.
  const ULONG frames = m_CurrentFormat.Format.nSamplesPerSec / (m_ulPacketsPerMs * 1000) + 1;
  return std::min(frames, m_ulSamplesPerPacket);
}

void CUac1CaptureStream::WriteRing(const UCHAR* data, ULONG bytes) {
  // Anything larger would overwrite its own start.
  bytes = std::min(bytes, m_ulRingBytes);
  const ULONG first = std::min(bytes, m_ulRingBytes - m_ulWritePosition);
  std::memcpy(m_pRing + m_ulWritePosition, data, first);
  if (bytes > first) std::memcpy(m_pRing, data + first, bytes - first);
  // For example, a 7680-byte ring, position 7600 and 192 bytes give 80 bytes at the end, 112 at
  // the start, and a new position of 112.
  m_ulWritePosition = (m_ulWritePosition + bytes) % m_ulRingBytes;
}

void CUac1CaptureStream::CopyCaptureData(UsbTransferContext* context) {
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_RingLock, &oldIrql);
  if (!m_pRing || m_ulRingBytes == 0) {
    KeReleaseSpinLock(&m_RingLock, oldIrql);
    return;
  }
  const ULONG blockAlign = m_CurrentFormat.Format.nBlockAlign;
  FillRing(context);
  // This is the distance from read to write, modulo the ring size.
  ULONG available = (m_ulWritePosition + m_ulRingBytes - m_ulReadPosition) % m_ulRingBytes;
  // Only whole frames are delivered; a partial frame stays for the next completion.
  available -= available % blockAlign;
  if (available >= blockAlign) {
    DeliverRing(m_ulReadPosition, available);
    m_ulReadPosition = (m_ulReadPosition + available) % m_ulRingBytes;
  }
  KeReleaseSpinLock(&m_RingLock, oldIrql);
}

void CUac1CaptureStream::DeliverRing(ULONG start, ULONG bytes) {
  // The first piece runs to the ring's end; any rest wraps to the start.
  const ULONG first = std::min(bytes, m_ulRingBytes - start);
  ProcessBuffer(m_pRing + start, first);
  Notify(STREAM_NOTIFY_CAPTURE_DATA, first, 0, m_pRing + start);
  if (bytes > first) {
    ProcessBuffer(m_pRing, bytes - first);
    Notify(STREAM_NOTIFY_CAPTURE_DATA, bytes - first, 0, m_pRing);
  }
  // The transfer's end is reported once, with the total.
  Notify(STREAM_NOTIFY_TRANSFER_DONE, bytes, 0, nullptr);
}

ULONG CUac1CaptureStream::FillRing(UsbTransferContext* context) {
  auto& t = context->urb->UrbIsochronousTransfer;
  const ULONG blockAlign = m_CurrentFormat.Format.nBlockAlign;
  const ULONG slotBytes = m_ulSamplesPerPacket * blockAlign;
  const ULONG silenceBytes = SilenceFrames() * blockAlign;
  ULONG written = 0;
  for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
    USBD_ISO_PACKET_DESCRIPTOR& p = t.IsoPacket[i];
    // The loop stops at the first packet whose slot would reach past the buffer.
    if (p.Offset > context->bytes || context->bytes - p.Offset < slotBytes) break;
    // A reported length is never trusted beyond the slot.
    ULONG length = std::min(p.Length, slotBytes);
    length -= length % blockAlign;  // whole frames only
    // An empty or failed packet becomes SilenceFrames of zeros, written over the packet's own
    // slot.
    if (length == 0 || USBD_ERROR(p.Status)) {
      // Missing data plays as silence, so the clients' positions keep advancing.
      length = silenceBytes;
      std::memset(context->data + p.Offset, 0, length);
    }
    // The descriptor now records what actually went into the ring.
    p.Length = length;
    WriteRing(context->data + p.Offset, length);
    written += length;
  }
  return written;
}
