/*
 * Implements a fake USB stream whose transfers are driven by a periodic kernel timer.
 * AllocateTransfers allocates one buffer per slot and moves the run state to allocated; Run
 * submits the running client's number of transfers and arms the timer, whose DPC calls
 * CompleteOldest each period to finish the oldest in-flight transfer and build the next through
 * SubmitOne. m_TransferLock guards the in-flight queue, the statistics and the sink and source
 * pointers. Pause returns to allocated and Stop to idle; FailAllocate and FailRun make the next
 * call fail once.
 */
#include "driver/fake/fake_usb_stream.h"

#include <algorithm>
#include <cstring>

#include "driver/new_object.h"

// The DPC is bound to this object; only Run arms the timer.
CFakeUsbStream::CFakeUsbStream(PUNKNOWN outerUnknown, ULONG interfaceNumber) : CUsbStreamBase(outerUnknown, interfaceNumber) {
  KeInitializeSpinLock(&m_TransferLock);
  KeInitializeTimer(&m_Timer);
  KeInitializeDpc(&m_Dpc, TimerDpc, this);
}

// Cancels the timer, then waits out a DPC that may still be queued or running before freeing the
// buffers it touches; the flush is skipped when Run never armed the timer.
CFakeUsbStream::~CFakeUsbStream() {
  KeCancelTimer(&m_Timer);
  if (m_bTimerUsed) KeFlushQueuedDpcs();
  FreeTransfers();
}

// A failing engine Init returns before the callback object is created.
NTSTATUS CFakeUsbStream::Init(ULONG direction) {
  PAGED_CODE();
  NTSTATUS status = CStreamEngine::Init(direction);
  if (!NT_SUCCESS(status)) return status;
  return CreateStreamCallback();
}

// --- IUsbStream: clients ---

ULONG CFakeUsbStream::RegisteredClients() { return m_pRegisteredClients ? m_pRegisteredClients->GetCount() : 0; }

NTSTATUS CFakeUsbStream::RegisterClient(ULONG key, const WAVEFORMATEXTENSIBLE* format, ULONG msPerTransfer,
                                        ULONG transfers, PCALLBACK_FUNCTION callback, PVOID context,
                                        UsbStreamClient** client) {
  // A zero milliseconds per transfer is passed on as 1, so the transfer size computed later is not
  // zero for that reason.
  return CUsbStreamBase::RegisterClient(key, format, msPerTransfer ? msPerTransfer : 1, transfers, callback, context,
                                        client);
}

// --- IUsbStream: the run state ---

NTSTATUS CFakeUsbStream::AllocateTransfers(UsbStreamClient* client, PULONG frame) {
  if (!client) return STATUS_INVALID_PARAMETER;
  // The scripted failure is returned once and cleared, before any state changes.
  if (!NT_SUCCESS(m_FailAllocate)) {
    NTSTATUS status = m_FailAllocate;
    m_FailAllocate = STATUS_SUCCESS;
    return status;
  }
  const WAVEFORMATEX& f = client->format.Format;
  // Frames per transfer rounded up: 44100 Hz at 1 ms gives (44100 + 999) / 1000 = 45 frames, and
  // with nBlockAlign 4 that is 180 bytes per slot; the 64-bit product cannot overflow.
  const ULONGLONG frames = (ULONGLONG{f.nSamplesPerSec} * client->msPerTransfer + 999) / 1000;
  const ULONGLONG bytes = frames * f.nBlockAlign;
  // Zero or over 1 MiB is refused before anything is freed, so buffers from an earlier allocation
  // stay in place.
  if (bytes == 0 || bytes > 0x100000) return STATUS_INVALID_PARAMETER;
  FreeTransfers();
  // Every slot gets a buffer even if the client later runs fewer transfers; one failed allocation
  // frees them all.
  for (Transfer& slot : m_Slots) {
    slot.data = static_cast<UCHAR*>(ExAllocatePoolZero(NonPagedPool, static_cast<SIZE_T>(bytes), USB_STREAM_TAG));
    if (!slot.data) {
      FreeTransfers();
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  m_ulSlotBytes = static_cast<ULONG>(bytes);
  // The carried fractional frame starts again from zero for the new buffers.
  m_ulFrameRemainder = 0;
  __atomic_store_n(&m_lRunState, USB_STREAM_ALLOCATED, __ATOMIC_SEQ_CST);
  // KeQueryInterruptTime counts 100 ns units, so dividing by 10000 gives milliseconds.
  if (frame) *frame = static_cast<ULONG>(KeQueryInterruptTime() / 10000);
  return STATUS_SUCCESS;
}

// Also empties the in-flight queue, whose slot indices refer to the freed buffers.
void CFakeUsbStream::FreeTransfers() {
  for (Transfer& slot : m_Slots) {
    if (slot.data) ExFreePoolWithTag(slot.data, USB_STREAM_TAG);
    slot = Transfer{};
  }
  m_ulSlotBytes = 0;
  m_ulInFlight = 0;
}

NTSTATUS CFakeUsbStream::Stop() {
  // Only an allocated stream can be stopped; a running one must be paused first.
  if (RunState() != USB_STREAM_ALLOCATED) return STATUS_INVALID_PARAMETER;
  FreeTransfers();
  __atomic_store_n(&m_lRunState, USB_STREAM_IDLE, __ATOMIC_SEQ_CST);
  return STATUS_SUCCESS;
}

NTSTATUS CFakeUsbStream::Run(ULONG, BOOLEAN) {
  PAGED_CODE();
  if (RunState() != USB_STREAM_ALLOCATED) return STATUS_UNSUCCESSFUL;
  if (m_pRunning) {
    // Without a running client the previous period and count are kept; the count is capped at
    // USB_STREAM_MAX_TRANSFERS.
    m_ulMsPerTransfer = m_pRunning->msPerTransfer;
    m_ulTransfers = std::min(m_pRunning->transfers, USB_STREAM_MAX_TRANSFERS);
  }
  // Checked after the period is taken, so a failed Run still updates m_ulMsPerTransfer and
  // m_ulTransfers.
  if (!NT_SUCCESS(m_FailRun)) {
    NTSTATUS status = m_FailRun;
    m_FailRun = STATUS_SUCCESS;
    return status;
  }
  SetNodesFormat();
  // Running is set before submitting because SubmitOne builds nothing unless the stream is
  // running.
  __atomic_store_n(&m_lRunState, USB_STREAM_RUNNING, __ATOMIC_SEQ_CST);
  KIRQL oldIrql;
  // SubmitOne takes its lock at DPC level, so the IRQL is raised around the first submissions.
  KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
  for (ULONG i = 0; i < m_ulTransfers; ++i) SubmitOne();
  KeLowerIrql(oldIrql);
  LARGE_INTEGER due;
  // A negative due time is relative, in 100 ns units: 10 ms becomes -100000; the period argument
  // is in milliseconds.
  due.QuadPart = -static_cast<LONGLONG>(m_ulMsPerTransfer) * 10000;
  // Tells the destructor that a DPC may have been queued.
  m_bTimerUsed = true;
  KeSetTimerEx(&m_Timer, due, static_cast<LONG>(m_ulMsPerTransfer), &m_Dpc);
  return STATUS_SUCCESS;
}

NTSTATUS CFakeUsbStream::Pause() {
  PAGED_CODE();
  if (RunState() != USB_STREAM_RUNNING) return STATUS_UNSUCCESSFUL;
  // Leaving running before the timer is cancelled means a DPC already under way finds the stream
  // not running and completes nothing.
  __atomic_store_n(&m_lRunState, USB_STREAM_ALLOCATED, __ATOMIC_SEQ_CST);
  KeCancelTimer(&m_Timer);
  KeFlushQueuedDpcs();  // a completion that was running has finished
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_TransferLock, &oldIrql);
  m_ulInFlight = 0;  // what was in flight is dropped, as an aborted pipe drops it
  KeReleaseSpinLock(&m_TransferLock, oldIrql);
  ResetNodes();
  return STATUS_SUCCESS;
}

// --- Transfers ---

void CFakeUsbStream::AnnounceFormat(UsbStreamClient* client, bool restart) {
  // The counters change under the same lock Statistics reads with; the base announcement follows
  // outside it.
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_TransferLock, &oldIrql);
  ++m_Statistics.formatNotices;
  if (restart) ++m_Statistics.restarts;
  KeReleaseSpinLock(&m_TransferLock, oldIrql);
  CUsbStreamBase::AnnounceFormat(client, restart);
}

ULONG CFakeUsbStream::NextTransferBytes() {
  // Whole frames per transfer, the fraction carried to the next one.
  const WAVEFORMATEX& f = m_CurrentFormat.Format;
  // Carries the fraction: at 44100 Hz and 1 ms each step adds 44100, giving 44 frames and 100 left
  // over, so every tenth transfer gets 45 frames.
  m_ulFrameRemainder += f.nSamplesPerSec * m_ulMsPerTransfer;
  const ULONG frames = m_ulFrameRemainder / 1000;
  m_ulFrameRemainder %= 1000;
  // Never more than the slot buffer that AllocateTransfers sized.
  return std::min(frames * f.nBlockAlign, m_ulSlotBytes);
}

void CFakeUsbStream::SubmitOne() {
  KeAcquireSpinLockAtDpcLevel(&m_TransferLock);
  ULONG slot = USB_STREAM_MAX_TRANSFERS;
  // Picks the lowest-numbered allocated slot that is not in the in-flight queue.
  for (ULONG s = 0; s < USB_STREAM_MAX_TRANSFERS && slot == USB_STREAM_MAX_TRANSFERS; ++s) {
    bool used = false;
    for (ULONG i = 0; i < m_ulInFlight; ++i) used = used || m_InFlight[i] == s;
    if (!used && m_Slots[s].data) slot = s;
  }
  // Nothing is built when every slot is in flight or the stream is not running, which also ends
  // the chain from CompleteOldest after Pause.
  if (slot == USB_STREAM_MAX_TRANSFERS || RunState() != USB_STREAM_RUNNING) {
    KeReleaseSpinLockFromDpcLevel(&m_TransferLock);
    return;
  }
  Transfer& transfer = m_Slots[slot];
  transfer.bytes = NextTransferBytes();
  // Appended at the tail, so m_InFlight stays oldest first.
  m_InFlight[m_ulInFlight++] = slot;
  ++m_Statistics.transfersBuilt;
  KeReleaseSpinLockFromDpcLevel(&m_TransferLock);
  // Render buffers are zeroed, offered through STREAM_NOTIFY_RENDER_DATA and then run through the
  // engine's processing, all outside the lock.
  if (m_ulDirection == ENGINE_DIRECTION_RENDER) {
    std::memset(transfer.data, 0, transfer.bytes);
    Notify(STREAM_NOTIFY_RENDER_DATA, transfer.bytes, 0, transfer.data);
    ProcessBuffer(transfer.data, transfer.bytes);
  }
}

void CFakeUsbStream::CompleteOldest() {
  KeAcquireSpinLockAtDpcLevel(&m_TransferLock);
  // A tick with nothing in flight, or after Pause, does nothing.
  if (RunState() != USB_STREAM_RUNNING || m_ulInFlight == 0) {
    KeReleaseSpinLockFromDpcLevel(&m_TransferLock);
    return;
  }
  const ULONG slot = m_InFlight[0];
  // Pops the head by shifting the remaining slots down one place.
  std::memmove(m_InFlight, m_InFlight + 1, (m_ulInFlight - 1) * sizeof(ULONG));
  --m_ulInFlight;
  // Local copies keep the sink and source alive after the lock is dropped, even if SetDeviceSink
  // or SetDeviceSource swaps them meanwhile.
  std::shared_ptr<qm::portcls::WaveSink> sink = m_Sink;
  std::shared_ptr<qm::portcls::WaveSource> source = m_Source;
  KeReleaseSpinLockFromDpcLevel(&m_TransferLock);
  Transfer& transfer = m_Slots[slot];
  if (m_ulDirection == ENGINE_DIRECTION_RENDER) {
    if (sink) sink->Write(transfer.data, transfer.bytes);
  } else {
    // A short read is padded with zeros: a 180-byte transfer whose source returns 100 bytes has
    // bytes 100 to 179 zeroed.
    ULONG got = source ? source->Read(transfer.data, transfer.bytes) : 0;
    std::memset(transfer.data + got, 0, transfer.bytes - got);
    ProcessBuffer(transfer.data, transfer.bytes);
    Notify(STREAM_NOTIFY_CAPTURE_DATA, transfer.bytes, 0, transfer.data);
  }
  Notify(STREAM_NOTIFY_TRANSFER_DONE, transfer.bytes, 0, nullptr);
  KeAcquireSpinLockAtDpcLevel(&m_TransferLock);
  ++m_Statistics.transfersCompleted;
  m_Statistics.bytesCompleted += transfer.bytes;
  KeReleaseSpinLockFromDpcLevel(&m_TransferLock);
  // Each completion builds the next transfer, keeping the number in flight steady.
  SubmitOne();
}

// Static to fit the DPC routine signature; context is the stream given in the constructor.
void CFakeUsbStream::TimerDpc(PKDPC, PVOID context, PVOID, PVOID) { static_cast<CFakeUsbStream*>(context)->CompleteOldest(); }

// --- Content and the host's side ---

NTSTATUS CFakeUsbStream::ForwardContent(ULONG contentId) {
  // The pipe of the current interface setting stands for the file and the context.
  PVOID pipe = RunState() ? static_cast<PVOID>(this) : nullptr;
  // The stream serves as both file object and context while allocated or running, and as neither
  // when idle; the device is the one set with SetLowerDevice.
  DRMFORWARD forward{0, m_pLowerDevice, pipe, pipe};
  return PcForwardContentToDeviceObject(contentId, nullptr, &forward);
}

// After the swap the parameter holds the old sink, released when it leaves scope after the lock is
// dropped.
void CFakeUsbStream::SetDeviceSink(std::shared_ptr<qm::portcls::WaveSink> sink) {
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_TransferLock, &oldIrql);
  m_Sink.swap(sink);
  KeReleaseSpinLock(&m_TransferLock, oldIrql);
}

void CFakeUsbStream::SetDeviceSource(std::shared_ptr<qm::portcls::WaveSource> source) {
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_TransferLock, &oldIrql);
  m_Source.swap(source);
  KeReleaseSpinLock(&m_TransferLock, oldIrql);
}

// Copied under the lock so the counters agree with one another.
FakeStreamStatistics CFakeUsbStream::Statistics() {
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_TransferLock, &oldIrql);
  FakeStreamStatistics statistics = m_Statistics;
  KeReleaseSpinLock(&m_TransferLock, oldIrql);
  return statistics;
}
