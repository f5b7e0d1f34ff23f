// The wave-cyclic stream: its cyclic buffer, positions, states through the USB stream's client
// operations, and the notifications that move data between the buffer and the transfers.
#include <algorithm>
#include <cstring>

#include "driver/common/KTL/SoftwareDsp.h"
#include "driver/miniport_wavecyclic.h"
#include "driver/new_object.h"

namespace {

// A ULONG offset advanced by n within a buffer of size bytes (size not 0).
ULONG Advance(ULONG offset, ULONGLONG n, ULONG size) { return static_cast<ULONG>((ULONGLONG{offset} + n) % size); }

// The DSP library parses the whole structure from its raw bytes.
qm::ktl::WaveFormatExtensible KtlFormat(const WAVEFORMATEXTENSIBLE& format) {
  qm::ktl::WaveFormatExtensible out;
  qm::ktl::ReadWaveFormat(reinterpret_cast<const uint8_t*>(&format), sizeof format, &out);
  return out;
}

}  // namespace

CMiniportWaveCyclicStream::~CMiniportWaveCyclicStream() {
  PAGED_CODE();
  // Down one state at a time. A step that fails still counts as taken: the client is dropped so no
  // notification reaches a stream that is gone.
  while (m_ulState != KSSTATE_STOP) {
    // KSSTATE values run STOP 0, ACQUIRE 1, PAUSE 2, RUN 3. From RUN the loop visits PAUSE,
    // ACQUIRE, then STOP, and the PAUSE step is the one that gives up the USB client.
    const auto next = static_cast<KSSTATE>(m_ulState - 1);
    // SetState takes the stream mutex, so each step waits for any state change already in
    // progress.
    if (!NT_SUCCESS(SetState(next))) {
      DbgPrint("CMiniportWaveCyclicStream: stepping down to state %d failed\n", next);
      DropClient();
      m_ulState = next;
    }
  }
  // Returns at once when the stepping has already cleared the client id.
  DropClient();
  // The buffer is freed only after the client is dropped, so the handlers that copy through it are
  // no longer registered.
  if (m_pBuffer) ExFreePoolWithTag(m_pBuffer, WAVE_BUFFER_TAG);
  if (m_pServiceGroup) m_pServiceGroup->Release();
  if (m_pEngine) m_pEngine->Release();
  if (m_pChain) {
    // The chain came from placement new on nonpaged pool with WAVE_BUFFER_TAG, so it is destroyed
    // explicitly and freed with the same tag.
    m_pChain->~CDspInterleaveSrc();  // DeleteSoftwareDsp
    ExFreePoolWithTag(m_pChain, WAVE_BUFFER_TAG);
  }
  // Undone only when Init got as far as AddStreamRef, which is where m_bRegistered is set.
  if (m_bRegistered && m_pMiniport) {
    // The flag first: once the last stream reference goes, the miniport may be destroyed.
    m_pMiniport->SetStreamOpen(false);
    m_pMiniport->ReleaseStreamRef();
  }
}

NTSTATUS CMiniportWaveCyclicStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  // IUnknown is answered with the IMiniportWaveCyclicStream pointer.
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IMiniportWaveCyclicStream))
    return AnswerInterface(object, static_cast<IMiniportWaveCyclicStream*>(this));
  if (IsEqualGUIDAligned(iid, IID_IDmaChannel)) return AnswerInterface(object, static_cast<IDmaChannel*>(this));
  if (IsEqualGUIDAligned(iid, IID_IDrmAudioStream)) return AnswerInterface(object, static_cast<IDrmAudioStream*>(this));
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

// Only differences of this value are used. GetPosition multiplies one by nAvgBytesPerSec and
// divides by 100000, so it reads these units as hundred-thousandths of a second.
LONGLONG CMiniportWaveCyclicStream::Now() { return KeQueryPerformanceCounter(nullptr).QuadPart / 100; }

NTSTATUS CMiniportWaveCyclicStream::Init(CMiniportWaveCyclic* miniport, ULONG pin, BOOLEAN capture,
                                        PKSDATAFORMAT dataFormat, PSTREAMENGINE engine, PSERVICEGROUP* serviceGroup) {
  PAGED_CODE();
  // The caller's service group pointer is cleared before any work and set only on success. After a
  // later failure, the members set so far stay for the destructor, which checks each one before
  // releasing it.
  if (!miniport || !engine || !serviceGroup) return STATUS_INVALID_PARAMETER;
  *serviceGroup = nullptr;
  m_pMiniport = miniport;
  m_pEngine = engine;
  m_pEngine->AddRef();
  KeInitializeSpinLock(&m_SpinLock);
  KeInitializeMutex(&m_StreamMutex, 0);
  NTSTATUS status = PcNewServiceGroup(&m_pServiceGroup, nullptr);
  if (!NT_SUCCESS(status)) return status;
  m_pChain = new (NonPagedPool, WAVE_BUFFER_TAG) CDspInterleaveSrc();
  // A chain that was allocated but failed setup stays in m_pChain for the destructor to free.
  if (!m_pChain || !CreateSoftwareDsp(m_pChain)) return STATUS_INSUFFICIENT_RESOURCES;
  m_ulPin = pin;
  m_ulState = KSSTATE_STOP;
  m_bCapture = capture;
  m_ulNotificationInterval = WAVE_NOTIFICATION_MS;
  m_ulMsPerTransfer = WAVE_DEFAULT_MS_PER_TRANSFER;
  m_ulTransfersRequested = WAVE_TRANSFERS_REQUESTED;
  // The checked format fills m_Format, and the buffer below is sized from it, so the check must
  // come first.
  status = CheckWaveDataFormat(dataFormat, m_pEngine, &m_Format);
  if (!NT_SUCCESS(status)) return status;
  status = AllocateFormatBuffer();
  if (!NT_SUCCESS(status)) return status;
  m_ulCopyOffset = 0;
  // The caller gets its own reference. The stream keeps the one PcNewServiceGroup gave it, which
  // the destructor releases.
  m_pServiceGroup->AddRef();
  *serviceGroup = m_pServiceGroup;
  // The miniport is told last, so a failing Init never holds a stream reference; m_bRegistered
  // tells the destructor to give it back.
  m_pMiniport->AddStreamRef();
  m_bRegistered = TRUE;
  m_pMiniport->SetStreamOpen(true);
  // The device format starts equal to the stream format. The first FORMAT announcement therefore
  // restarts only if the engine's format differs or the restart bit is set.
  m_DeviceFormat = m_Format;
  return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclicStream::AllocateFormatBuffer() {
  // 50 ms, in whole blocks.
  const ULONG block = m_Format.Format.nBlockAlign;
  if (block == 0) return STATUS_INVALID_PARAMETER;
  // Example: 44.1 kHz 16-bit stereo gives 176400 B/s and block 4; 176400 / 20 = 8820, already a
  // multiple of 4, so 8820 bytes. The divide-then-multiply drops any partial block, and a rate
  // below one block per 50 ms yields 0, which is refused.
  const ULONG bytes = m_Format.Format.nAvgBytesPerSec / 20 / block * block;
  if (bytes == 0) return STATUS_INVALID_PARAMETER;
  return AllocateBuffer(bytes, nullptr);
}

// --- IDmaChannel ---

NTSTATUS CMiniportWaveCyclicStream::AllocateBuffer(ULONG bufferSize, PHYSICAL_ADDRESS*) {
  const ULONG block = m_Format.Format.nBlockAlign;
  // Example: 1000 bytes with a 6-byte block trims to 996. A size below one block trims to 0 and is
  // refused.
  if (block) bufferSize -= bufferSize % block;
  // No cap of its own: the stream asks for 50 ms of its format, which is an engine's own entry, and
  // every format an engine offers must open.
  if (bufferSize == 0) return STATUS_INVALID_PARAMETER;
  // The allocation happens before the lock, and the old block is freed after it. Only the swap and
  // the reset run under the lock, so the DISPATCH_LEVEL handlers never see the new buffer paired
  // with the old size.
  auto* buffer = static_cast<UCHAR*>(ExAllocatePoolZero(NonPagedPoolCacheAligned, bufferSize, WAVE_BUFFER_TAG));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_SpinLock, &oldIrql);
  UCHAR* old = m_pBuffer;
  m_pBuffer = buffer;
  m_ulAllocatedSize = bufferSize;
  m_ulBufferSize = bufferSize;
  m_ulPosition = 0;
  m_ulLastPosition = 0;
  m_ulPending = 0;
  // The copy offset is kept, reduced modulo the new size so it still lies inside the buffer.
  m_ulCopyOffset %= bufferSize;
  KeReleaseSpinLock(&m_SpinLock, oldIrql);
  if (old) ExFreePoolWithTag(old, WAVE_BUFFER_TAG);
  return STATUS_SUCCESS;
}

// Same swap as AllocateBuffer: the buffer is cleared under the lock and freed after it. The copy
// offset and transfer ring are left as they are.
void CMiniportWaveCyclicStream::FreeBuffer() {
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_SpinLock, &oldIrql);
  UCHAR* old = m_pBuffer;
  m_pBuffer = nullptr;
  m_ulAllocatedSize = 0;
  m_ulBufferSize = 0;
  m_ulPosition = 0;
  KeReleaseSpinLock(&m_SpinLock, oldIrql);
  if (old) ExFreePoolWithTag(old, WAVE_BUFFER_TAG);
}

// Only shrinks the visible size. A request equal to or above the allocation is ignored, leaving
// whatever smaller size an earlier call set.
void CMiniportWaveCyclicStream::SetBufferSize(ULONG bufferSize) {
  if (bufferSize < m_ulAllocatedSize) m_ulBufferSize = bufferSize;
}

PHYSICAL_ADDRESS CMiniportWaveCyclicStream::PhysicalAddress() {
  PHYSICAL_ADDRESS address;
  address.QuadPart = 0;
  return address;
}

// The AtDpcLevel acquire needs the caller already at DISPATCH_LEVEL. The destination must lie
// wholly inside the visible buffer, and byteCount is compared with size first so size - byteCount
// cannot wrap. Example: with size 8820, a destination at offset 8000 and 1000 bytes fails 8000 <=
// 7820, so nothing is copied and no error is reported.
void CMiniportWaveCyclicStream::CopyTo(PVOID destination, PVOID source, ULONG byteCount) {
  KeAcquireSpinLockAtDpcLevel(&m_SpinLock);
  auto* to = static_cast<UCHAR*>(destination);
  const ULONG size = BufferSize();
  if (m_pBuffer && to >= m_pBuffer && byteCount <= size && static_cast<ULONG>(to - m_pBuffer) <= size - byteCount)
    std::memcpy(to, source, byteCount);
  KeReleaseSpinLockFromDpcLevel(&m_SpinLock);
}

// Mirror of CopyTo: the source must lie wholly inside the visible buffer, or nothing is copied.
void CMiniportWaveCyclicStream::CopyFrom(PVOID destination, PVOID source, ULONG byteCount) {
  KeAcquireSpinLockAtDpcLevel(&m_SpinLock);
  auto* from = static_cast<UCHAR*>(source);
  const ULONG size = BufferSize();
  if (m_pBuffer && from >= m_pBuffer && byteCount <= size && static_cast<ULONG>(from - m_pBuffer) <= size - byteCount)
    std::memcpy(destination, from, byteCount);
  KeReleaseSpinLockFromDpcLevel(&m_SpinLock);
}

// Unlike the copies, this checks against the allocated size rather than the visible one, and it
// takes the lock from any IRQL up to DISPATCH_LEVEL. 8-bit PCM is unsigned, so its silence is
// 0x80; wider samples are signed and silent at 0.
void CMiniportWaveCyclicStream::Silence(PVOID buffer, ULONG byteCount) {
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_SpinLock, &oldIrql);
  auto* at = static_cast<UCHAR*>(buffer);
  if (m_pBuffer && at >= m_pBuffer && byteCount <= m_ulAllocatedSize &&
      static_cast<ULONG>(at - m_pBuffer) <= m_ulAllocatedSize - byteCount)
    std::memset(at, m_Format.Format.wBitsPerSample == 8 ? 0x80 : 0, byteCount);
  KeReleaseSpinLock(&m_SpinLock, oldIrql);
}

// The DRM rights are not used. The content id goes to the engine, and an engine without
// IUsbStreamContent returns the query's status.
NTSTATUS CMiniportWaveCyclicStream::SetContentId(ULONG contentId, PCDRMRIGHTS) {
  InterfaceRef<IUsbStreamContent> content(m_pEngine, IID_IUsbStreamContent);
  if (!content) return content.Status();
  return content->ForwardContent(contentId);
}

// --- IMiniportWaveCyclicStream ---

NTSTATUS CMiniportWaveCyclicStream::SetFormat(PKSDATAFORMAT dataFormat) {
  PAGED_CODE();
  if (m_ulState == KSSTATE_RUN) return STATUS_UNSUCCESSFUL;
  WAVEFORMATEXTENSIBLE format{};
  NTSTATUS status = CheckWaveDataFormat(dataFormat, m_pEngine, &format);
  if (!NT_SUCCESS(status)) return status;
  const WAVEFORMATEX& f = format.Format;
  // A format equal in rate, channels and bits is accepted with nothing changed. m_Format then
  // keeps its old values for every other field, such as the channel mask.
  if (f.nSamplesPerSec == m_Format.Format.nSamplesPerSec && f.nChannels == m_Format.Format.nChannels &&
      f.wBitsPerSample == m_Format.Format.wBitsPerSample)
    return STATUS_SUCCESS;
  const WAVEFORMATEXTENSIBLE old = m_Format;
  m_Format = format;  // the buffer is sized for the new format
  status = AllocateFormatBuffer();
  // On failure the old format comes back, matching the buffer AllocateBuffer left in place.
  if (!NT_SUCCESS(status)) m_Format = old;
  // The copy offset restarts at 0 whether or not the change succeeded.
  m_ulCopyOffset = 0;
  return status;
}

// The requested interval is ignored; the stream's own interval is returned. Example: for a 10 ms
// interval at 48 kHz 16-bit stereo, the framing size is 2 x 480 x 2 = 1920 bytes.
ULONG CMiniportWaveCyclicStream::SetNotificationFreq(ULONG, PULONG framingSize) {
  if (framingSize) {
    const WAVEFORMATEX& f = m_Format.Format;
    *framingSize = (f.wBitsPerSample / 8u) * (f.nSamplesPerSec * m_ulNotificationInterval / 1000u) * f.nChannels;
  }
  return m_ulNotificationInterval;
}

NTSTATUS CMiniportWaveCyclicStream::GetPosition(PULONG position) {
  if (!position) return STATUS_INVALID_PARAMETER;
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_SpinLock, &oldIrql);
  const LONGLONG size = m_ulAllocatedSize;
  const LONGLONG block = m_Format.Format.nBlockAlign;
  const bool running = m_ulState == KSSTATE_RUN;
  // While running, the position is interpolated from the last transfer completion (m_llStartTime)
  // at the format's byte rate, never past the pending transfer's size. Otherwise the last stored
  // value is returned.
  if (running && size && block) {
    const LONGLONG elapsed = std::min<LONGLONG>(
        std::max<LONGLONG>(Now() - m_llStartTime, 0) * m_Format.Format.nAvgBytesPerSec / 100000, m_ulPending);
    // Render leads by the elapsed bytes; capture trails by the part of the pending transfer not
    // yet due, in whole blocks. Example with size 9600 and block 4: render at 9000 with 800
    // elapsed gives (9600+9000+800) % 9600 = 200. Capture at 100 with 1920 pending and 500 elapsed
    // trails by 1420, giving 9600+100-1420 = 8280.
    LONGLONG at = m_bCapture ? size + m_ulPosition - block * ((m_ulPending - elapsed) / block)
                             : size + m_ulPosition + elapsed;
    at %= size;
    // Adding size before the modulo covers a trail of up to one buffer; this line covers a larger
    // one.
    if (at < 0) at += size;
    // Stored so a paused or stopped stream reports where it stood.
    m_ulLastPosition = static_cast<ULONG>(at);
  }
  *position = m_ulLastPosition;
  KeReleaseSpinLock(&m_SpinLock, oldIrql);
  // A USB stream that stopped itself takes no more data: the client asking where the device is hears
  // why (the position stands still until the pin stops).
  return running ? StreamError() : STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclicStream::NormalizePhysicalPosition(LONGLONG* physicalPosition) {
  if (!physicalPosition) return STATUS_INVALID_PARAMETER;
  const LONGLONG frameBytes = LONGLONG{m_Format.Format.wBitsPerSample / 8} * m_Format.Format.nChannels;
  const LONGLONG rate = m_Format.Format.nSamplesPerSec;
  if (frameBytes == 0 || rate == 0) return STATUS_INVALID_DEVICE_STATE;
  *physicalPosition = (10000000 / frameBytes) * *physicalPosition / rate;
  return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclicStream::SetState(KSSTATE state) {
  PAGED_CODE();
  // Waits without a timeout, so state changes made through SetState run one at a time.
  KeWaitForSingleObject(&m_StreamMutex, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = StepState(state);
  KeReleaseMutex(&m_StreamMutex, FALSE);
  return status;
}

void CMiniportWaveCyclicStream::DropClient() {
  if (!m_pClientId) return;
  // The three calls undo StartClient, AcquireClient and RegisterClient in reverse, the order
  // UnregisterClient needs because it finds only registered records. Without IUsbStream nothing is
  // called, but the ids are still cleared, so NotifyCallback ignores further notifications at its
  // m_pClientRecord check.
  InterfaceRef<IUsbStream> usb(m_pEngine, IID_IUsbStream);
  if (usb) {
    usb->StopClient(m_pClientId, nullptr);
    usb->ReleaseClient(m_pClientId);
    usb->UnregisterClient(m_pClientId);
  }
  m_pClientId = nullptr;
  m_pClientRecord = nullptr;
}

NTSTATUS CMiniportWaveCyclicStream::StepState(KSSTATE state) {
  // The same state succeeds at once, and any state other than the four KS states is refused.
  if (static_cast<ULONG>(state) == m_ulState) return STATUS_SUCCESS;
  NTSTATUS status = STATUS_SUCCESS;
  KIRQL oldIrql;
  switch (state) {
    case KSSTATE_STOP:
    case KSSTATE_ACQUIRE:
      // STOP and ACQUIRE only zero the local bookkeeping under the lock: positions, counts, the
      // transfer ring and the copy offset. The USB client is given up only on the RUN-to-PAUSE
      // step.
      KeAcquireSpinLock(&m_SpinLock, &oldIrql);
      m_ulPosition = m_ulPending = m_ulTotal = m_ulLastPosition = 0;
      std::memset(m_TransferSizes, 0, sizeof m_TransferSizes);
      m_ulRingRead = m_ulRingWrite = 0;
      m_ulCopyOffset = 0;
      KeReleaseSpinLock(&m_SpinLock, oldIrql);
      break;
    case KSSTATE_PAUSE:
      // Only a running stream has a client to give up; PAUSE reached from ACQUIRE just stores the
      // position.
      if (m_ulState == KSSTATE_RUN) {
        InterfaceRef<IUsbStream> usb(m_pEngine, IID_IUsbStream);
        if (!usb) return usb.Status();
        usb->StopClient(m_pClientId, nullptr);
        usb->ReleaseClient(m_pClientId);
        // UnregisterClient's status decides whether the state changes; the ids are cleared either
        // way.
        status = usb->UnregisterClient(m_pClientId);
        m_pClientId = nullptr;
        m_pClientRecord = nullptr;
      }
      KeAcquireSpinLock(&m_SpinLock, &oldIrql);
      // GetPosition reports this stored value while not running.
      m_ulLastPosition = m_ulPosition;
      KeReleaseSpinLock(&m_SpinLock, oldIrql);
      break;
    case KSSTATE_RUN: {
      if (!m_pBuffer) return STATUS_UNSUCCESSFUL;
      InterfaceRef<IUsbStream> usb(m_pEngine, IID_IUsbStream);
      if (!usb) return usb.Status();
      KeAcquireSpinLock(&m_SpinLock, &oldIrql);
      // The stream's byte rate is split into whole bytes per ms and a remainder in thousandths, as
      // DeviceToStreamBytes uses it. Example: 176400 B/s gives 176 and 400.
      m_lStreamFractionCarry = 0;
      m_lStreamBytesPerMs = static_cast<LONG>(m_Format.Format.nAvgBytesPerSec / 1000);
      m_lStreamRemainder = static_cast<LONG>(m_Format.Format.nAvgBytesPerSec % 1000);
      KeReleaseSpinLock(&m_SpinLock, oldIrql);
      // Cleared before the new client exists, so a stop reported for an earlier run does not carry
      // into this one.
      __atomic_store_n(&m_StreamError, STATUS_SUCCESS, __ATOMIC_SEQ_CST);
      UsbStreamClient* record = nullptr;
      // Each run registers a fresh client, with this object as the context NotifyCallback
      // receives.
      status = usb->RegisterClient(USB_CLIENT_KEY_WAVE, &m_Format, WAVE_DEFAULT_MS_PER_TRANSFER, m_ulTransfersRequested,
                                   NotifyCallback, this, &record);
      if (!NT_SUCCESS(status)) return status;
      m_pClientRecord = record;
      // The registration handle is the id that every IUsbStream client call takes.
      m_pClientId = record->registration;
      ULONG ms = 0;
      ULONG frame = 0;
      status = usb->AcquireClient(m_pClientId, &ms, &frame);
      // Failures unwind in reverse: a failed acquire only unregisters, while a failed start
      // releases and then unregisters.
      if (!NT_SUCCESS(status)) {
        usb->UnregisterClient(m_pClientId);
        m_pClientId = nullptr;
        m_pClientRecord = nullptr;
        return status;
      }
      // Starts two frames after the frame AcquireClient reported.
      status = usb->StartClient(m_pClientId, frame + 2, &ms, nullptr);
      if (!NT_SUCCESS(status)) {
        usb->ReleaseClient(m_pClientId);
        usb->UnregisterClient(m_pClientId);
        m_pClientId = nullptr;
        m_pClientRecord = nullptr;
        return status;
      }
      KeAcquireSpinLock(&m_SpinLock, &oldIrql);
      // GetPosition's interpolation counts from here until the first transfer completes.
      m_llStartTime = Now();
      KeReleaseSpinLock(&m_SpinLock, oldIrql);
      break;
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
  // m_ulState changes only on success, which is why the destructor sets it itself after a failed
  // step.
  if (NT_SUCCESS(status)) m_ulState = state;
  return status;
}

// --- Notifications ---

ULONG CMiniportWaveCyclicStream::DeviceToStreamBytes(ULONG n) {
  // A device slower than 1000 bytes per second, or device rates OnFormatApplied has not set, gives
  // 0.
  if (m_lDeviceBytesPerMs <= 0) return 0;
  // Converts device bytes to stream bytes through whole device milliseconds, carrying every
  // leftover into the next call. Example: a device at 176400 B/s (176 per ms, remainder 400) with
  // n = 1764 gives whole = 10 and r = 4000, so the carry is 4 - 4 = 0. With a 192000 B/s stream
  // (192, 0), the result is 1920.
  const LONGLONG total = LONGLONG{n} + m_lDeviceCarry;
  const LONGLONG whole = total / m_lDeviceBytesPerMs;
  const LONGLONG r = whole * m_lDeviceRemainder + m_lRemainderCarry;
  // The leftover bytes minus the fractional bytes owed for the milliseconds counted. It can go
  // negative, which shortens the next call's total.
  m_lDeviceCarry = static_cast<LONG>(total % m_lDeviceBytesPerMs - r / 1000);
  m_lRemainderCarry = static_cast<LONG>(r % 1000);
  const LONGLONG s = whole * m_lStreamRemainder + m_lStreamFractionCarry;
  m_lStreamFractionCarry = static_cast<LONG>(s % 1000);
  const LONGLONG g = whole * m_lStreamBytesPerMs + s / 1000;
  return g > 0 ? static_cast<ULONG>(g) : 0;
}

void CMiniportWaveCyclicStream::RecordTransfer(ULONG bytes) {
  // With the ring empty, the new transfer becomes the pending one at once; otherwise it waits its
  // turn. Called under the stream lock.
  if (m_ulRingRead == m_ulRingWrite) m_ulPending = bytes;
  m_TransferSizes[m_ulRingWrite] = bytes;
  m_ulRingWrite = (m_ulRingWrite + 1) % WAVE_TRANSFER_RING;
}

void CMiniportWaveCyclicStream::OnFormatApplied(const StreamNotification& notification) {
  KeAcquireSpinLockAtDpcLevel(&m_SpinLock);
  bool restart = (notification.format.msPerTransfer & STREAM_NOTIFY_RESTART) != 0;
  const ULONG ms = notification.format.msPerTransfer & ~STREAM_NOTIFY_RESTART;
  const ULONG transfers = notification.format.transfers;
  const WAVEFORMATEXTENSIBLE* device = notification.format.format;
  // A device format that changed since the last announcement forces a restart even without the
  // flag.
  if (device && std::memcmp(device, &m_DeviceFormat, sizeof m_DeviceFormat) != 0) {
    m_DeviceFormat = *device;
    restart = true;
  }
  if (restart) {
    // On restart, the DSP chain is reset and set to convert from the device format to the stream
    // format, and all positions and the ring start over.
    m_pChain->Reset();
    m_pChain->SetFormat(KtlFormat(m_DeviceFormat), KtlFormat(m_Format));
    m_ulPosition = m_ulLastPosition = m_ulPending = 0;
    std::memset(m_TransferSizes, 0, sizeof m_TransferSizes);
    m_ulRingRead = m_ulRingWrite = 0;
    m_ulCopyOffset = 0;
    if (!m_bCapture && m_ulAllocatedSize) {
      // The first transfers take what lies that far behind the start: the most whole frames they can
      // carry at the true rate (44.1 kHz over 15 ms sends 661 frames, not 44 x 15), so none of them
      // reads a frame the client has not written yet; modulo the buffer, however many the stream
      // keeps in flight.
      const ULONGLONG frames = (ULONGLONG{m_Format.Format.nSamplesPerSec} * ms * transfers + 999) / 1000;
      const ULONGLONG behind = frames * m_Format.Format.nBlockAlign % m_ulAllocatedSize;
      // The outer modulo turns a zero lag into offset 0 rather than the buffer size.
      m_ulCopyOffset = static_cast<ULONG>((m_ulAllocatedSize - behind) % m_ulAllocatedSize);
    }
    m_ulTotal = 0;
  }
  // The stream rate is recomputed, and its carry dropped, on every announcement.
  m_lStreamBytesPerMs = static_cast<LONG>(m_Format.Format.nAvgBytesPerSec / 1000);
  m_lStreamRemainder = static_cast<LONG>(m_Format.Format.nAvgBytesPerSec % 1000);
  m_lStreamFractionCarry = 0;
  // The device rates are needed only when the byte rates differ, the only case in which
  // DeviceToStreamBytes is called.
  if (!SameByteRate()) {
    m_lDeviceBytesPerMs = static_cast<LONG>(m_DeviceFormat.Format.nAvgBytesPerSec / 1000);
    m_lDeviceRemainder = static_cast<LONG>(m_DeviceFormat.Format.nAvgBytesPerSec % 1000);
    m_lDeviceCarry = 0;
    m_lRemainderCarry = 0;
  }
  m_ulMsPerTransfer = ms;
  m_ulTransfersInFlight = transfers;
  KeReleaseSpinLockFromDpcLevel(&m_SpinLock);
}

void CMiniportWaveCyclicStream::OnRenderData(const StreamNotification& notification) {
  const ULONG n = notification.data.bytes;
  KeAcquireSpinLockAtDpcLevel(&m_SpinLock);
  // With equal byte rates, the transfer's buffer is filled straight from the cyclic buffer at the
  // copy offset, wrapping at its end. Example: size 8820, offset 8000 and n 1764 copy 820 bytes
  // from the tail and 944 from the start, and the offset becomes 944.
  if (SameByteRate()) {
    // A transfer as large as the buffer is not copied and does not move the offset, though its
    // size is still recorded.
    if (n < m_ulAllocatedSize && m_pBuffer) {
      // Data is copied only for a notification naming this stream's record. The offset and the
      // recorded size advance for every render notification this started stream receives.
      if (notification.client == m_pClientRecord && notification.data.data) {
        auto* out = static_cast<UCHAR*>(notification.data.data);
        const ULONG first = std::min(n, m_ulAllocatedSize - m_ulCopyOffset);
        std::memcpy(out, m_pBuffer + m_ulCopyOffset, first);
        std::memcpy(out + first, m_pBuffer, n - first);
      }
      m_ulCopyOffset = Advance(m_ulCopyOffset, n, m_ulAllocatedSize);
    }
    RecordTransfer(n);
  } else {
    // The transfer keeps the zeroed data it was handed; only the count is taken.
    RecordTransfer(DeviceToStreamBytes(n));
  }
  KeReleaseSpinLockFromDpcLevel(&m_SpinLock);
}

void CMiniportWaveCyclicStream::OnCaptureData(const StreamNotification& notification) {
  const ULONG n = notification.data.bytes;
  KeAcquireSpinLockAtDpcLevel(&m_SpinLock);
  // Mirror of the render copy: the transfer's data is written into the cyclic buffer at the copy
  // offset, wrapping. Unlike render, it does not check which client the notification names and
  // records no size; OnTransferDone tracks capture through m_ulPending.
  if (n < m_ulAllocatedSize && m_pBuffer && notification.data.data) {
    const auto* in = static_cast<const UCHAR*>(notification.data.data);
    const ULONG first = std::min(n, m_ulAllocatedSize - m_ulCopyOffset);
    std::memcpy(m_pBuffer + m_ulCopyOffset, in, first);
    std::memcpy(m_pBuffer, in + first, n - first);
    m_ulCopyOffset = Advance(m_ulCopyOffset, n, m_ulAllocatedSize);
  }
  KeReleaseSpinLockFromDpcLevel(&m_SpinLock);
}

void CMiniportWaveCyclicStream::OnTransferDone(const StreamNotification& notification) {
  ULONG n = notification.done.bytes;
  KeAcquireSpinLockAtDpcLevel(&m_SpinLock);
  // Counts arrive in device bytes and are converted when the byte rates differ.
  if (!SameByteRate()) n = DeviceToStreamBytes(n);
  if (m_ulAllocatedSize) m_ulPosition = Advance(m_ulPosition, n, m_ulAllocatedSize);
  // Restarts GetPosition's interpolation from this completion.
  m_llStartTime = Now();
  if (m_bCapture) {
    // The previous pending count joins the total, and this transfer's count becomes the pending
    // one that GetPosition trails by.
    m_ulTotal += m_ulPending;
    m_ulPending = n;
  } else {
    m_ulTotal += n;
    // The next recorded ring size becomes pending, or 0 once the read index meets the write index.
    if (m_ulRingRead == m_ulRingWrite) {
      m_ulPending = 0;
    } else {
      m_ulRingRead = (m_ulRingRead + 1) % WAVE_TRANSFER_RING;
      m_ulPending = m_TransferSizes[m_ulRingRead];
    }
  }
  KeReleaseSpinLockFromDpcLevel(&m_SpinLock);
  // The port moves data and reads the position; no lock of the stream is held.
  if (PPORTWAVECYCLIC port = m_pMiniport->Port()) port->Notify(m_pServiceGroup);
}

void CMiniportWaveCyclicStream::NotifyCallback(PVOID context, PVOID argument1, PVOID) {
  auto* stream = static_cast<CMiniportWaveCyclicStream*>(context);
  const auto* notification = static_cast<const StreamNotification*>(argument1);
  // context is the stream passed to RegisterClient, and argument1 is the StreamNotification that
  // NotifyClient built. A stream whose client was dropped ignores everything.
  if (!stream || !notification || !stream->m_pClientRecord) return;
  KIRQL oldIrql;
  // Raised because the handlers take the stream lock with the AtDpcLevel calls, which need
  // DISPATCH_LEVEL.
  KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
  // FORMAT is handled before the started check, because StartClient announces the format before it
  // marks the client started.
  if (notification->code == STREAM_NOTIFY_FORMAT) {
    stream->OnFormatApplied(*notification);
  } else if (stream->m_pClientRecord->started) {
    switch (notification->code) {
      case STREAM_NOTIFY_RENDER_DATA: stream->OnRenderData(*notification); break;
      case STREAM_NOTIFY_CAPTURE_DATA: stream->OnCaptureData(*notification); break;
      case STREAM_NOTIFY_TRANSFER_DONE: stream->OnTransferDone(*notification); break;
      case STREAM_NOTIFY_STOPPED:
        // The device takes no more data: the position stands still until the client stops the pin.
        if (notification->client == stream->m_pClientRecord) {
          DbgPrint("Wave stream of pin %u stopped by its USB stream: %08X\n", static_cast<unsigned>(stream->m_ulPin),
                   static_cast<unsigned>(notification->stopped.status));
          // Stored atomically, since StepState clears it for a new run without holding the stream
          // lock.
          __atomic_store_n(&stream->m_StreamError, notification->stopped.status, __ATOMIC_SEQ_CST);
        }
        break;
      default: break;
    }
  }
  KeLowerIrql(oldIrql);
}
