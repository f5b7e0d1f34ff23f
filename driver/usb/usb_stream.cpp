/*
 * Streams audio over one USB audio interface: it pairs each accepted format with an alternate
 * setting, reads the configuration descriptor to find a setting's data endpoint and its capacity,
 * selects interfaces, and sends isochronous URBs from a fixed pool of transfer contexts. The run
 * state goes idle, then allocated (AllocateCommon), running (Run), back to allocated (Pause) and
 * idle (Stop). Completions set a work flag and wake a stream thread, which resubmits, recovers
 * after errors and times out transfers the host controller keeps. An outstanding count with an
 * idle event lets pause, stop and recovery wait until every transfer is back. Derived classes
 * replace SelectAlternateSetting, SubmitTransfers and AllocateTransfers, whose versions here only
 * fail.
 */
#include "driver/usb/usb_stream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "driver/adapter_common.h"
#include "driver/common/KTL/DspLimiter.h"
#include "driver/new_object.h"
#include "driver/usb/stream_timing.h"
#include "driver/usb/usb_device.h"
#include "platform/kernel/debug.h"
#include "platform/portcls/portcls.h"
#include "platform/usb/usbd_lib.h"

namespace {

// Caps the byte comparison of extensible formats in FindAlternateSetting, so a large cbSize cannot
// make memcmp read past either structure.
constexpr ULONG kFormatBytes = sizeof(WAVEFORMATEXTENSIBLE);
// The wait before the zero-bandwidth setting of a recovery (100 ns units, relative).
constexpr LONGLONG kRecoveryDelay = -1000000;

// Entry of the system thread made in Init: the context is the stream passed there, and
// StreamThread is called through the IUsbStream interface; the thread then terminates itself
// instead of returning.
void ThreadStart(PVOID context) {
  static_cast<IUsbStream*>(static_cast<CUsbStream*>(context))->StreamThread();
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// An untimed wait whose result is ignored, for the places that must not go on until the event is
// set.
void WaitForever(PKEVENT event) { KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr); }

// The descriptors of one alternate setting of the interface after its interface descriptor, up to
// the next interface, walked within the configuration's bounds: visit(descriptor, bLength) returns
// true to stop.
template <class Visit>
void ForEachSettingDescriptor(PUSB_CONFIGURATION_DESCRIPTOR configuration, ULONG interfaceNumber,
                              ULONG alternateSetting, Visit visit) {
  // Descriptor fields for these numbers are one byte, so larger values can match nothing; the
  // check also keeps the LONG casts in range.
  if (!configuration || interfaceNumber > 0xFF || alternateSetting > 0xFF) return;
  // The search also filters on the class and subclass values passed; -1 leaves the protocol
  // unchecked.
  PUSB_INTERFACE_DESCRIPTOR found = USBD_ParseConfigurationDescriptorEx(
      configuration, configuration, static_cast<LONG>(interfaceNumber), static_cast<LONG>(alternateSetting), 1, 2, -1);
  if (!found) return;
  const auto* base = reinterpret_cast<const UCHAR*>(configuration);
  const ULONG total = configuration->wTotalLength;
  // The walk starts at the first byte after the interface descriptor found.
  ULONG at = static_cast<ULONG>(reinterpret_cast<const UCHAR*>(found) - base) + found->bLength;
  // Two bytes must remain so that both bLength and bDescriptorType lie within wTotalLength.
  while (at + 2 <= total) {
    const UCHAR length = base[at];
    // A length under 2 would never advance the walk, and one past the end would read outside the
    // configuration; both end it, as does the next interface descriptor. Example: total 100, at
    // 95, length 9: 9 > 5, so the walk stops.
    if (length < 2 || length > total - at || base[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) return;
    // A visitor returning true ends the walk at once; later descriptors of the setting are not
    // seen.
    if (visit(base + at, length)) return;
    at += length;
  }
}

// The endpoint descriptors of one alternate setting of the interface: visit(endpoint) returns true
// to stop.
template <class Visit>
void ForEachEndpoint(PUSB_CONFIGURATION_DESCRIPTOR configuration, ULONG interfaceNumber, ULONG alternateSetting,
                     Visit visit) {
  // Descriptors of other types, and endpoint descriptors too short for a full
  // USB_ENDPOINT_DESCRIPTOR, are skipped rather than ending the walk.
  ForEachSettingDescriptor(configuration, interfaceNumber, alternateSetting, [&](const UCHAR* d, UCHAR length) {
    if (d[1] != USB_ENDPOINT_DESCRIPTOR_TYPE || length < sizeof(USB_ENDPOINT_DESCRIPTOR)) return false;
    USB_ENDPOINT_DESCRIPTOR endpoint;
    // Copied into a local so the struct's fields are read from an aligned object, whatever the
    // descriptor's offset in the configuration.
    std::memcpy(&endpoint, d, sizeof endpoint);
    return visit(endpoint);
  });
}

// The low two bits of bmAttributes hold the transfer type; an isochronous endpoint that
// IsFeedbackEndpoint marks as feedback is not a data endpoint.
bool IsDataEndpoint(const USB_ENDPOINT_DESCRIPTOR& e) {
  return (e.bmAttributes & 3) == USB_ENDPOINT_TYPE_ISOCHRONOUS && !IsFeedbackEndpoint(e.bmAttributes);
}

}  // namespace

// Byte 0 of the reply gives the bitmap length, and bit n of the bitmap marks setting n. Example:
// reply {1, 0x06}, received 2: bitmapBytes = 1; setting 2 reads bit 2 of 0x06, which is 1, so
// true; setting 8 needs byte 1, which is past the bitmap, so false.
bool ValidAlternateSettingInReply(const UCHAR* reply, ULONG received, ULONG alternateSetting) {
  if (!reply || received < 1) return false;
  // The bitmap is bControlSize bytes and no more than the reply holds.
  const ULONG bitmapBytes = std::min<ULONG>(reply[0], received - 1);
  if (alternateSetting / 8 >= bitmapBytes) return false;
  return (reply[1 + alternateSetting / 8] >> (alternateSetting % 8)) & 1;
}

// --- Construction and teardown ---

CUsbStream::CUsbStream(PUNKNOWN outerUnknown, ULONG interfaceNumber, ULONG terminalId)
    : CUsbStreamBase(outerUnknown, interfaceNumber), m_ulTerminalId(terminalId) {
  // The idle event starts set because no transfer is out, so a WaitForTransfers before any send
  // returns at once; the stop and exit events stay set once set.
  KeInitializeEvent(&m_IdleEvent, NotificationEvent, TRUE);
  KeInitializeEvent(&m_StopEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&m_ThreadExitEvent, NotificationEvent, FALSE);
  // A synchronization event: each wait it satisfies resets it, so several sets before the thread
  // waits give one wake.
  KeInitializeEvent(&m_WorkEvent, SynchronizationEvent, FALSE);
  KeInitializeSpinLock(&m_SubmitLock);
  // The context lock guards the in-use table and the outstanding count, and the set and clear of
  // the idle event made with them.
  KeInitializeSpinLock(&m_ContextLock);
}

// Shutdown comes first so the thread and all transfers are gone before the tables they use are
// freed; after NonDelegatingRelease has already run it, m_bShutDown makes this call return at
// once.
CUsbStream::~CUsbStream() {
  Shutdown();
  if (m_pFormatTable) {
    PVOID item = nullptr;
    while (m_pFormatTable->RemoveHead(&item)) ExFreePoolWithTag(item, USB_STREAM_TAG);
    ExFreePoolWithTag(m_pFormatTable, USB_STREAM_TAG);
  }
  FreeInterfaceInformation();
  if (m_pLimiter) {
    // The destructor is called by hand because Init built the limiter with placement new in pool
    // memory, which is then freed by tag.
    m_pLimiter->~CDspLimiter();
    ExFreePoolWithTag(m_pLimiter, USB_STREAM_TAG);
  }
}

ULONG CUsbStream::NonDelegatingRelease() {
  const LONG count = InterlockedDecrement(&m_lRefCount);
  if (count == 0) {
    // The object is whole here: the subclasses' operations run while the state goes down.
    m_lRefCount = 1;
    Shutdown();
    m_lRefCount = 0;
    delete this;
  }
  // The decremented count is returned, 0 when the object was deleted.
  return static_cast<ULONG>(count);
}

// Every later call returns at once, so the destructor and NonDelegatingRelease can both call it.
void CUsbStream::Shutdown() {
  if (m_bShutDown) return;
  m_bShutDown = true;
  {
    // Taken so the stream thread is not in the middle of a submit or recovery while the state goes
    // down.
    CMutexLockGuard lock(m_EngineLock);
    if (RunState() == USB_STREAM_RUNNING) Pause();
    // A running stream passes through both steps (running, allocated, idle); an allocated one only
    // stops; an idle one does neither.
    if (RunState() == USB_STREAM_ALLOCATED) Stop();
  }
  // The last completion sets the idle event while it still holds the context lock: it has let go of
  // the lock before the stream may go.
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_ContextLock, &oldIrql);
  KeReleaseSpinLock(&m_ContextLock, oldIrql);
  if (m_pThread) {
    // The stop event ends the thread's loop; the exit event shows it left the loop, and the wait
    // on the thread object shows it has terminated. The dereference balances the reference taken
    // in Init.
    KeSetEvent(&m_StopEvent, IO_NO_INCREMENT, FALSE);
    WaitForever(&m_ThreadExitEvent);
    KeWaitForSingleObject(m_pThread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(m_pThread);
    m_pThread = nullptr;
  }
}

// Steps run in order and each failure returns at once: engine, format list, stream callback,
// thread, device, limiter. A limiter that cannot be made or allocated does not fail Init, because
// Run and PauseStream use it only when allocated() is true.
NTSTATUS CUsbStream::Init(ULONG direction, PUNKNOWN device) {
  PAGED_CODE();
  NTSTATUS status = CStreamEngine::Init(direction);
  if (!NT_SUCCESS(status)) return status;
  if (!(m_pFormatTable = NewPointerList(NonPagedPool, USB_STREAM_TAG))) return STATUS_INSUFFICIENT_RESOURCES;
  status = CreateStreamCallback();
  if (!NT_SUCCESS(status)) return status;
  HANDLE thread = nullptr;
  // The thread gets this object as its context, which ThreadStart casts back.
  status = PsCreateSystemThread(&thread, GENERIC_ALL, nullptr, nullptr, nullptr, ThreadStart, this);
  if (!NT_SUCCESS(status)) {
    // The callback object made just before is dropped so a failed Init does not keep it.
    ObDereferenceObject(m_pStreamCallbackObject);
    m_pStreamCallbackObject = nullptr;
    return status;
  }
  // The reference lets Shutdown wait on the thread after its handle is closed below; if it fails
  // m_pThread stays null, and both the priority setting here and Shutdown's wait check for that.
  ObReferenceObjectByHandle(thread, GENERIC_ALL, *PsThreadType, KernelMode, &m_pThread, nullptr);
  if (m_pThread) {
    KeSetPriorityThread(static_cast<PKTHREAD>(m_pThread), USB_STREAM_THREAD_PRIORITY_HIGH);
    KeSetPriorityThread(static_cast<PKTHREAD>(m_pThread), USB_STREAM_THREAD_PRIORITY);
  }
  ZwClose(thread);
  // The device is stored only here, after the thread exists; UsbDevice queries it for every bus
  // operation.
  m_pDevice = device;
  m_bDeviceGone = FALSE;
  if (void* memory = ExAllocatePoolZero(NonPagedPool, sizeof(CDspLimiter), USB_STREAM_TAG)) {
    m_pLimiter = new (memory) CDspLimiter();
    // Mode, gain and threshold are set only on a limiter whose Allocate succeeded.
    if (m_pLimiter->Allocate()) {
      m_pLimiter->SetMode(0);
      m_pLimiter->SetGain(1.0f);
      m_pLimiter->SetThreshold(1.0f);
    }
  }
  return STATUS_SUCCESS;
}

// --- The format table and the descriptors ---

NTSTATUS CUsbStream::AddFormat(const EngineFormat* format, ULONG alternateSetting) {
  PAGED_CODE();
  if (!format || !m_pFormatTable) return STATUS_INVALID_PARAMETER;
  // A format whose largest packet does not fit the endpoint is left out of both the engine and the
  // table yet reports success, so one oversized format does not fail the others added from the
  // same descriptors.
  if (!FitsDataEndpoint(*format, alternateSetting)) return STATUS_SUCCESS;
  // The engine accepts the format before the table holds it, so FindAlternateSetting only finds
  // formats the engine also knows.
  NTSTATUS status = CStreamEngine::AddFormat(format);
  if (!NT_SUCCESS(status)) return status;
  auto* entry = static_cast<UsbStreamFormatEntry*>(
      ExAllocatePoolZero(NonPagedPool, sizeof(UsbStreamFormatEntry), USB_STREAM_TAG));
  if (!entry) return STATUS_INSUFFICIENT_RESOURCES;
  // Pairing the format with its setting is what FindAlternateSetting maps back from; entries keep
  // the order they were added in.
  entry->alternateSetting = alternateSetting;
  entry->format = *format;
  if (!m_pFormatTable->AddTail(entry)) {
    ExFreePoolWithTag(entry, USB_STREAM_TAG);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

// The first matching entry in table order gives the setting; with no match the output is left
// untouched and the call fails.
NTSTATUS CUsbStream::FindAlternateSetting(const WAVEFORMATEXTENSIBLE* format, PULONG alternateSetting) {
  if (!format || !alternateSetting || !m_pFormatTable) return STATUS_INVALID_PARAMETER;
  const WAVEFORMATEX& f = format->Format;
  const bool extensible = f.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
  // At most the 40 bytes of a format, whatever cbSize claims.
  const ULONG compareBytes = std::min<ULONG>(ULONG{f.cbSize} + sizeof(WAVEFORMATEX), kFormatBytes);
  POINTER_LIST_POSITION position = m_pFormatTable->GetHeadPosition();
  PVOID item = nullptr;
  while (m_pFormatTable->GetNext(&position, &item)) {
    const auto* entry = static_cast<const UsbStreamFormatEntry*>(item);
    const WAVEFORMATEX& e = entry->format.Format;
    // A plain request names an extensible entry by its SubFormat's first word, as the engine's format
    // check matched it (a plain PCM request runs on a PCM entry).
    const auto entryTag = static_cast<USHORT>(WaveFormatType(&entry->format));
    // An extensible request must equal the entry byte for byte, channel mask and SubFormat
    // included; a plain one is compared on tag, channels, rate and bits only. Example: plain PCM,
    // 2 channels, 48000 Hz, 16 bits matches an extensible entry whose SubFormat gives PCM and
    // whose fields are the same.
    const bool match = extensible ? std::memcmp(&entry->format, format, compareBytes) == 0
                                  : entryTag == f.wFormatTag && e.nChannels == f.nChannels &&
                                        e.nSamplesPerSec == f.nSamplesPerSec && e.wBitsPerSample == f.wBitsPerSample;
    if (match) {
      *alternateSetting = entry->alternateSetting;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INVALID_PARAMETER;
}

// The loop does not stop at a match, so with repeated ids the last node in the list is returned;
// with no node list the result is null and the call fails.
NTSTATUS CUsbStream::FindNode(ULONG nodeId, PTOPONODE* node) {
  if (!node) return STATUS_INVALID_PARAMETER;
  *node = nullptr;
  if (!m_pNodes) return STATUS_UNSUCCESSFUL;
  POINTER_LIST_POSITION position = m_pNodes->GetHeadPosition();
  PVOID item = nullptr;
  while (m_pNodes->GetNext(&position, &item))
    if (static_cast<PTOPONODE>(item)->GetId() == nodeId) *node = static_cast<PTOPONODE>(item);
  return *node ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Each caller here pairs a non-null result with Release.
IUsbDevice* CUsbStream::UsbDevice() { return QueryAs<IUsbDevice>(m_pDevice, IID_IUsbDevice); }

// Returns 1 when there is no device or the setting has no data endpoint; otherwise the first data
// endpoint's bInterval, read for the bus speed, gives the count.
ULONG CUsbStream::PacketsPerMillisecond(ULONG alternateSetting) {
  IUsbDevice* usb = UsbDevice();
  if (!usb) return 1;
  ULONG packets = 1;
  const bool highSpeed = usb->IsHighSpeed();
  ForEachEndpoint(usb->GetConfigurationDescriptor(), m_ulConstructionValue, alternateSetting,
                  [&](const USB_ENDPOINT_DESCRIPTOR& e) {
                    if (!IsDataEndpoint(e)) return false;
                    packets = IsoPacketsPerMillisecond(e.bInterval, highSpeed);
                    return true;
                  });
  usb->Release();
  return packets;
}

bool CUsbStream::IsHighSpeed() {
  IUsbDevice* usb = UsbDevice();
  if (!usb) return false;
  const bool highSpeed = usb->IsHighSpeed();
  usb->Release();
  return highSpeed;
}

bool CUsbStream::FindDataEndpoint(ULONG alternateSetting, bool in, USB_ENDPOINT_DESCRIPTOR* endpoint) {
  IUsbDevice* usb = UsbDevice();
  if (!usb) return false;
  bool found = false;
  ForEachEndpoint(usb->GetConfigurationDescriptor(), m_ulConstructionValue, alternateSetting,
                  [&](const USB_ENDPOINT_DESCRIPTOR& e) {
                    // Bit 7 of the endpoint address is set for IN, so it is compared with in; the
                    // first data endpoint facing that way is taken.
                    if (!IsDataEndpoint(e) || ((e.bEndpointAddress & 0x80) != 0) != in) return false;
                    *endpoint = e;
                    found = true;
                    return true;
                  });
  usb->Release();
  return found;
}

ULONG CUsbStream::MaxPacketBytes(ULONG alternateSetting, bool in) {
  USB_ENDPOINT_DESCRIPTOR endpoint{};
  if (!FindDataEndpoint(alternateSetting, in, &endpoint)) return 0;
  // Returns 0 when the setting has no data endpoint in that direction; otherwise wMaxPacketSize is
  // read for the bus speed.
  return IsoBytesPerService(endpoint.wMaxPacketSize, IsHighSpeed());
}

bool CUsbStream::FitsDataEndpoint(const EngineFormat& format, ULONG alternateSetting) {
  const bool in = GetDirection() == ENGINE_DIRECTION_CAPTURE;
  const ULONG packetsPerMs = PacketsPerMillisecond(alternateSetting);
  USB_ENDPOINT_DESCRIPTOR endpoint{};
  // With no count or no endpoint to measure against, the format is let through rather than
  // refused.
  if (packetsPerMs == 0 || !FindDataEndpoint(alternateSetting, in, &endpoint)) return true;
  // An endpoint of no bytes (wMaxPacketSize 0) carries no frame: nothing fits it.
  const ULONG capacity = MaxPacketBytes(alternateSetting, in);
  const WAVEFORMATEX& f = format.Format;
  // Widening before the multiply keeps rate times block size from wrapping a ULONG. Example: if
  // LargestPacketFrames gives 49 frames of 6 bytes, the packet is 294 bytes, which fits a capacity
  // of 300 but not 288.
  const ULONGLONG bytes = ULONGLONG{LargestPacketFrames(f.nSamplesPerSec, packetsPerMs)} * f.nBlockAlign;
  if (bytes <= capacity) return true;
  DbgPrint("USB stream of interface %u: %u Hz in %u-byte frames is not offered on alternate setting %u: its packets "
           "of up to %llu bytes exceed the %u its data endpoint carries\n",
           static_cast<unsigned>(m_ulConstructionValue), static_cast<unsigned>(f.nSamplesPerSec), f.nBlockAlign,
           static_cast<unsigned>(alternateSetting), static_cast<unsigned long long>(bytes),
           static_cast<unsigned>(capacity));
  return false;
}

UCHAR CUsbStream::EndpointControls(ULONG alternateSetting, UCHAR endpointAddress) {
  IUsbDevice* usb = UsbDevice();
  if (!usb) return 0;
  // The EP_GENERAL after the endpoint is its own. Some devices put it elsewhere in the setting (a
  // soundbar before the endpoint descriptor): one that follows no data endpoint belongs to the
  // setting's only data endpoint, as other hosts take it.
  std::optional<UCHAR> own, stray;
  // after records the kind of the last endpoint descriptor seen, so each EP_GENERAL can be tied to
  // the endpoint before it.
  enum class After { Nothing, Ours, OtherData, Other } after = After::Nothing;
  ForEachSettingDescriptor(usb->GetConfigurationDescriptor(), m_ulConstructionValue, alternateSetting,
                           [&](const UCHAR* d, UCHAR length) {
                             if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE) {
                               USB_ENDPOINT_DESCRIPTOR e{};
                               if (length >= sizeof e) std::memcpy(&e, d, sizeof e);
                               // A short endpoint descriptor counts as a non-data one, so an
                               // EP_GENERAL after it can still be taken as the stray.
                               after = length < sizeof e         ? After::Other
                                       : d[2] == endpointAddress ? After::Ours
                                       : IsDataEndpoint(e)       ? After::OtherData
                                                                 : After::Other;
                               return false;
                             }
                             // At least 4 bytes are needed for the byte read at offset 3.
                             if (d[1] != USB_AUDIO_CS_ENDPOINT || length < 4 || d[2] != UAC_EP_GENERAL) return false;
                             if (after == After::Ours) {
                               own = d[3];
                               return true;
                             }
                             // Only the first stray is kept, and one after another data endpoint
                             // belongs to that endpoint and is never taken. Example: EP_GENERAL
                             // with 1 at offset 3, then data endpoint 0x01, queried for 0x01: the
                             // EP_GENERAL comes while after is Nothing, so stray is 1 and the
                             // result is 1.
                             if (after != After::OtherData && !stray) stray = d[3];
                             return false;
                           });
  usb->Release();
  // The endpoint's own EP_GENERAL wins, then the stray, then 0.
  return own.value_or(stray.value_or(0));
}

ULONG CUsbStream::QueryFrameNumber() {
  IUsbDevice* usb = UsbDevice();
  ULONG frame = 0;
  if (usb) {
    // A failed query gives 0, as does having no device.
    if (!NT_SUCCESS(usb->QueryBusTime(&frame))) frame = 0;
    usb->Release();
  }
  return frame;
}

// The base accepts every interface and setting.
BOOLEAN CUsbStream::IsAlternateSettingValid(ULONG, ULONG) { return TRUE; }

USBD_PIPE_HANDLE CUsbStream::DataPipe() const {
  // Null before any interface is selected, after FreeInterfaceInformation, or when the stored
  // index is past the pipe count.
  if (!m_pInterfaceInfo || m_ulDataPipe >= m_pInterfaceInfo->NumberOfPipes) return nullptr;
  return m_pInterfaceInfo->Pipes[m_ulDataPipe].PipeHandle;
}

// --- IUsbStream: the run state ---

NTSTATUS CUsbStream::Run(ULONG startFrame, BOOLEAN explicitStart) {
  PAGED_CODE();
  // Only an allocated stream may run; any other state fails without changing anything.
  if (InterlockedCompareExchange(&m_lRunState, USB_STREAM_RUNNING, USB_STREAM_ALLOCATED) != USB_STREAM_ALLOCATED)
    return STATUS_UNSUCCESSFUL;
  // Back to allocated while the rest is set up: nothing may submit yet.
  InterlockedExchange(&m_lRunState, USB_STREAM_ALLOCATED);
  // The limiter gets the current format field by field, so it matches the stream being started.
  if (m_pLimiter && m_pLimiter->allocated()) {
    const WAVEFORMATEX& f = m_CurrentFormat.Format;
    qm::ktl::WaveFormatExtensible limiterFormat;
    limiterFormat.wFormatTag = f.wFormatTag;
    limiterFormat.nChannels = f.nChannels;
    limiterFormat.nSamplesPerSec = f.nSamplesPerSec;
    limiterFormat.nAvgBytesPerSec = f.nAvgBytesPerSec;
    limiterFormat.nBlockAlign = f.nBlockAlign;
    limiterFormat.wBitsPerSample = f.wBitsPerSample;
    limiterFormat.cbSize = f.cbSize;
    limiterFormat.wValidBitsPerSample = m_CurrentFormat.Samples.wValidBitsPerSample;
    limiterFormat.dwChannelMask = m_CurrentFormat.dwChannelMask;
    limiterFormat.SubFormat = m_CurrentFormat.SubFormat;
    m_pLimiter->SetFormat(limiterFormat);
  }
  // The work flag, the failure streak and the frame counters restart for each run, and the work
  // event is cleared so an old wake does not reach the thread.
  InterlockedExchange(&m_lWorkFlag, USB_WORK_NONE);
  ClearRecoveriesInARow();
  m_ulStartFrame = startFrame;
  m_ulFrameCounter = startFrame;
  m_bExplicitStart = explicitStart;
  KeClearEvent(&m_WorkEvent);
  // Set before the submits because BeginDataTransfer refuses every transfer unless the stream is
  // running.
  InterlockedExchange(&m_lRunState, USB_STREAM_RUNNING);
  SetNodesFormat();
  // A client's own transfer count is used when there is one, else the count AllocateCommon stored.
  const NTSTATUS status = SubmitTransfersOf(m_pRunning ? m_pRunning->transfers : m_ulTransfers);
  if (!NT_SUCCESS(status)) {
    // Back to allocated, and any transfers already sent are waited for, so the failed Run leaves
    // nothing in flight.
    InterlockedExchange(&m_lRunState, USB_STREAM_ALLOCATED);
    WaitForTransfers();
    return status;
  }
  // The stream thread watches the transfers in flight from now on.
  KeSetEvent(&m_WorkEvent, IO_NO_INCREMENT, FALSE);
  return STATUS_SUCCESS;  // the transfers pend on the bus
}

NTSTATUS CUsbStream::Pause() { return PauseStream(false); }

NTSTATUS CUsbStream::PauseStream(bool cancelFirst) {
  PAGED_CODE();
  // Leaving running first stops completions from waking the thread and stops the thread's submit
  // loop before the wait.
  if (InterlockedCompareExchange(&m_lRunState, USB_STREAM_ALLOCATED, USB_STREAM_RUNNING) != USB_STREAM_RUNNING)
    return STATUS_UNSUCCESSFUL;
  // Cancelling first is for transfers the host controller holds, which would otherwise make the
  // wait run to its bound.
  if (cancelFirst) CancelTransfers();
  WaitForTransfers();
  ResetNodes();
  if (m_pLimiter && m_pLimiter->allocated()) m_pLimiter->Reset();
  return STATUS_SUCCESS;
}

NTSTATUS CUsbStream::Stop() {
  PAGED_CODE();
  // Only an allocated stream stops; a running one must be paused first.
  if (RunState() != USB_STREAM_ALLOCATED) return STATUS_INVALID_PARAMETER;
  const NTSTATUS selected = SelectAlternateSetting(0, nullptr);
  // The contexts go back to the lookaside lists before DeleteLookasides removes those lists.
  FreeIrpPool();
  InterlockedExchange(&m_lRunState, USB_STREAM_IDLE);
  OnIdle();
  DeleteLookasides();
  FreeInterfaceInformation();
  // A failed selection of setting 0 is reported only while the device is still there. Example:
  // selection fails and the device is gone: STATUS_SUCCESS.
  return NT_SUCCESS(selected) || DeviceGone() ? STATUS_SUCCESS : selected;
}

// --- Transfer contexts ---

void CUsbStream::InitLookasides(ULONG urbBytes, ULONG bufferBytes) {
  // Deleting first lets a second call replace the lists; the sizes are kept for the zeroing in
  // AllocateTransferContext.
  DeleteLookasides();
  ExInitializeNPagedLookasideList(&m_UrbList, nullptr, nullptr, 0, urbBytes, USB_STREAM_URB_TAG, 0);
  ExInitializeNPagedLookasideList(&m_ContextList, nullptr, nullptr, 0, USB_STREAM_CONTEXT_BYTES, USB_STREAM_URB_TAG, 0);
  ExInitializeNPagedLookasideList(&m_BufferList, nullptr, nullptr, 0, bufferBytes, USB_STREAM_URB_TAG, 0);
  m_ulUrbBytes = urbBytes;
  m_ulBufferBytes = bufferBytes;
  m_bLookasides = true;
}

void CUsbStream::DeleteLookasides() {
  if (!m_bLookasides) return;
  ExDeleteNPagedLookasideList(&m_UrbList);
  ExDeleteNPagedLookasideList(&m_ContextList);
  ExDeleteNPagedLookasideList(&m_BufferList);
  m_bLookasides = false;
}

static_assert(sizeof(UsbTransferContext) <= USB_STREAM_CONTEXT_BYTES);

NTSTATUS CUsbStream::AllocateTransferContext(UsbTransferContext** context) {
  *context = nullptr;
  // Without lookaside lists there is nothing to take from, so the call fails as if memory ran out.
  if (!m_bLookasides) return STATUS_INSUFFICIENT_RESOURCES;
  auto* record = static_cast<UsbTransferContext*>(ExAllocateFromNPagedLookasideList(&m_ContextList));
  PUCHAR data = static_cast<PUCHAR>(ExAllocateFromNPagedLookasideList(&m_BufferList));
  PURB urb = static_cast<PURB>(ExAllocateFromNPagedLookasideList(&m_UrbList));
  IUsbDevice* usb = UsbDevice();
  // The IRP is asked for only when the other three pieces exist; any missing piece returns every
  // one that was taken.
  PIRP irp = usb && record && data && urb ? usb->AllocateIrp() : nullptr;
  if (!irp) {
    if (record) ExFreeToNPagedLookasideList(&m_ContextList, record);
    if (data) ExFreeToNPagedLookasideList(&m_BufferList, data);
    if (urb) ExFreeToNPagedLookasideList(&m_UrbList, urb);
    if (usb) usb->Release();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  usb->Release();
  // All pieces are zeroed because lookaside memory comes back holding old contents.
  std::memset(record, 0, sizeof *record);
  std::memset(data, 0, m_ulBufferBytes);
  std::memset(urb, 0, m_ulUrbBytes);
  // The same status ReturnContext gives the IRP through IoReuseIrp.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  record->irp = irp;
  record->urb = urb;
  record->stream = this;
  record->data = data;
  *context = record;
  return STATUS_SUCCESS;
}

void CUsbStream::RecycleTransferBuffers(UsbTransferContext* context) {
  // A null context is ignored, which lets FreeContextPool pass empty slots.
  if (!context) return;
  ExFreeToNPagedLookasideList(&m_BufferList, context->data);
  ExFreeToNPagedLookasideList(&m_UrbList, context->urb);
  // The IRP is freed through the device that allocated it when the device can still be reached,
  // and with IoFreeIrp otherwise.
  if (IUsbDevice* usb = UsbDevice()) {
    usb->FreeIrp(context->irp);
    usb->Release();
  } else {
    IoFreeIrp(context->irp);
  }
  ExFreeToNPagedLookasideList(&m_ContextList, context);
}

NTSTATUS CUsbStream::AllocateContextPool(UsbTransferContext** table, UsbTransferContext** inUse) {
  // Every slot is filled; one failure frees the contexts made so far and fails the whole pool.
  for (ULONG slot = 0; slot < USB_STREAM_MAX_TRANSFERS; ++slot) {
    UsbTransferContext* context = nullptr;
    if (!NT_SUCCESS(AllocateTransferContext(&context))) {
      FreeContextPool(table, inUse);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    context->slot = slot;
    table[slot] = context;
    inUse[slot] = nullptr;
  }
  return STATUS_SUCCESS;
}

void CUsbStream::FreeContextPool(UsbTransferContext** table, UsbTransferContext** inUse) {
  for (ULONG slot = 0; slot < USB_STREAM_MAX_TRANSFERS; ++slot) {
    // Nothing is in flight here (the state left 2 after the idle event).
    UsbTransferContext* context = table[slot] ? table[slot] : inUse[slot];
    RecycleTransferBuffers(context);
    table[slot] = nullptr;
    inUse[slot] = nullptr;
  }
}

NTSTATUS CUsbStream::FreeIrpPool() {
  FreeContextPool(m_Contexts, m_InUse);
  return STATUS_SUCCESS;
}

// Takes the lowest free slot, or returns null when every context is out.
UsbTransferContext* CUsbStream::TakeContext(PKSPIN_LOCK lock, UsbTransferContext** table,
                                            UsbTransferContext** inUse) {
  UsbTransferContext* taken = nullptr;
  KIRQL oldIrql;
  KeAcquireSpinLock(lock, &oldIrql);
  for (ULONG slot = 0; slot < USB_STREAM_MAX_TRANSFERS && !taken; ++slot) {
    if (!table[slot] || inUse[slot]) continue;
    taken = table[slot];
    // Stamped as it goes into the in-use table: the stream thread's watch reads the two together.
    taken->sent = KeQueryInterruptTime();
    inUse[slot] = taken;
    table[slot] = nullptr;
  }
  KeReleaseSpinLock(lock, oldIrql);
  return taken;
}

void CUsbStream::ReturnContext(PKSPIN_LOCK lock, UsbTransferContext** table, UsbTransferContext** inUse,
                               UsbTransferContext* context) {
  KIRQL oldIrql;
  KeAcquireSpinLock(lock, &oldIrql);
  // The context goes back to its own slot, and its IRP is reset under the same lock, so a
  // TakeContext cannot hand it out before the reset ends.
  table[context->slot] = context;
  inUse[context->slot] = nullptr;
  IoReuseIrp(context->irp, STATUS_NOT_SUPPORTED);
  KeReleaseSpinLock(lock, oldIrql);
}

void CUsbStream::ClearPositions() {
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_ContextLock, &oldIrql);
  // Sets the outstanding count to zero without touching the idle event.
  __atomic_store_n(&m_lOutstanding, 0, __ATOMIC_SEQ_CST);
  KeReleaseSpinLock(&m_ContextLock, oldIrql);
}

void CUsbStream::TransferSent() {
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_ContextLock, &oldIrql);
  // Only the 0 to 1 step clears the idle event; under the lock, a completion cannot set the event
  // between the increment and the clear.
  if (__atomic_fetch_add(&m_lOutstanding, 1, __ATOMIC_SEQ_CST) == 0) KeClearEvent(&m_IdleEvent);
  KeReleaseSpinLock(&m_ContextLock, oldIrql);
}

void CUsbStream::TransferDone() {
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_ContextLock, &oldIrql);
  // Only the step to 0 sets the idle event, so waiters wake once every transfer is back.
  if (__atomic_sub_fetch(&m_lOutstanding, 1, __ATOMIC_SEQ_CST) == 0) KeSetEvent(&m_IdleEvent, IO_NO_INCREMENT, FALSE);
  KeReleaseSpinLock(&m_ContextLock, oldIrql);
}

void CUsbStream::WaitForTransfers() {
  const ULONG ms = TransferBoundMs();
  LARGE_INTEGER timeout;
  // Relative in 100 ns units. Example: 100 ms gives -1,000,000.
  timeout.QuadPart = -10000LL * ms;
  if (KeWaitForSingleObject(&m_IdleEvent, Executive, KernelMode, FALSE, &timeout) != STATUS_TIMEOUT) return;
  DbgPrint("USB stream of interface %u: %d transfers not back within %u ms: the host controller does not complete "
           "them and is taken as gone; they are cancelled\n",
           static_cast<unsigned>(m_ulConstructionValue), static_cast<int>(OutstandingTransfers()),
           static_cast<unsigned>(ms));
  // After the timeout the device is marked gone, so no new transfer starts, the held ones are
  // cancelled, and the wait has no limit because each cancelled transfer still completes.
  __atomic_store_n(&m_bDeviceGone, TRUE, __ATOMIC_SEQ_CST);
  CancelTransfers();
  WaitForever(&m_IdleEvent);
}

void CUsbStream::CancelTransfers() { CancelPool(&m_ContextLock, m_InUse); }

ULONGLONG CUsbStream::TimeToBound(PKSPIN_LOCK lock, UsbTransferContext** inUse, ULONGLONG now) const {
  // Interrupt time counts in 100 ns units, so milliseconds are multiplied by 10000.
  const ULONGLONG bound = ULONGLONG{TransferBoundMs()} * 10000;
  ULONGLONG oldest = now;  // none out: the whole bound
  KIRQL oldIrql;
  KeAcquireSpinLock(lock, &oldIrql);
  for (ULONG slot = 0; slot < USB_STREAM_MAX_TRANSFERS; ++slot)
    if (inUse[slot]) oldest = std::min(oldest, inUse[slot]->sent);
  KeReleaseSpinLock(lock, oldIrql);
  // The oldest send time among the transfers in flight is measured against the bound.
  return TimeLeftInFlight(oldest, now, bound);
}

ULONGLONG CUsbStream::WatchTransfers(ULONGLONG now) {
  // Time left becomes the thread's next watch; zero means a transfer has been out for the whole
  // bound.
  if (const ULONGLONG left = TimeToBound(&m_ContextLock, m_InUse, now)) return left;
  // The host controller holds it: nothing reaches the device (or comes from it) any more, while the
  // client's position would go on as if it did.
  DbgPrint("USB stream of interface %u stopped: %d transfers not back within %u ms: the host controller does not "
           "complete them; they are cancelled\n",
           static_cast<unsigned>(m_ulConstructionValue), static_cast<int>(OutstandingTransfers()),
           static_cast<unsigned>(TransferBoundMs()));
  // The stream is paused with its transfers cancelled, and the client hears why only when this
  // call moved it out of running.
  if (NT_SUCCESS(PauseStream(true))) NotifyStopped(STATUS_IO_TIMEOUT);
  // A full bound is returned as the next watch.
  return ULONGLONG{TransferBoundMs()} * 10000;
}

void CUsbStream::CancelPool(PKSPIN_LOCK lock, UsbTransferContext** inUse) {
  for (ULONG slot = 0; slot < USB_STREAM_MAX_TRANSFERS; ++slot) {
    KIRQL oldIrql;
    KeAcquireSpinLock(lock, &oldIrql);
    // The lock is held only to read the IRP; IoCancelIrp is called outside it.
    PIRP irp = inUse[slot] ? inUse[slot]->irp : nullptr;
    KeReleaseSpinLock(lock, oldIrql);
    // One that came back meanwhile is idle: the cancel finds no routine and only marks it, which a
    // stream whose device is gone never sends again.
    if (irp) IoCancelIrp(irp);
  }
}

void CUsbStream::SignalError() {
  // Only the first error since the flag was last cleared sets the event. Example: three failed
  // completions in a row give one wake.
  if (InterlockedExchange(&m_lWorkFlag, USB_WORK_ERROR) != USB_WORK_ERROR)
    KeSetEvent(&m_WorkEvent, IO_NO_INCREMENT, FALSE);
}

bool CUsbStream::TransferGotThrough() {
  ClearRecoveriesInARow();
  // Clears the failure streak, and only a move from NONE to SUBMIT returns true, so a pending
  // ERROR is not overwritten and a pending SUBMIT does not wake the thread twice.
  return InterlockedCompareExchange(&m_lWorkFlag, USB_WORK_SUBMIT, USB_WORK_NONE) == USB_WORK_NONE;
}

NTSTATUS CUsbStream::SendTransfer(IUsbDevice* usb, UsbTransferContext* context, PIO_COMPLETION_ROUTINE completion) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(context->irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = context->urb;
  // The completion runs on success, error and cancel alike, so each send is matched by one
  // TransferDone.
  IoSetCompletionRoutine(context->irp, completion, context, TRUE, TRUE, TRUE);
  // Counted before the IRP goes down, because its completion may run before CallLowerDriver
  // returns.
  TransferSent();
  InterlockedIncrement(reinterpret_cast<LONG*>(&m_ulSubmitted));
  return usb->CallLowerDriver(context->irp);
}

UsbTransferContext* CUsbStream::BeginDataTransfer(ULONG packets, ULONG flags, NTSTATUS* status) {
  UsbTransferContext* context = nullptr;
  // Order decides the status: a gone device first, then a stream that is not running or has no
  // pipe, then no free context, which reports STATUS_BUFFER_TOO_SMALL for SubmitTransfersOf to
  // treat as all out.
  if (DeviceGone()) *status = STATUS_DEVICE_NOT_CONNECTED;
  else if (RunState() != USB_STREAM_RUNNING || !DataPipe()) *status = STATUS_UNSUCCESSFUL;
  else if (!(context = AcquireTransfer())) *status = STATUS_BUFFER_TOO_SMALL;
  if (!context) return nullptr;
  std::memset(context->urb, 0, UsbStreamIsoUrbBytes(packets));
  auto& t = context->urb->UrbIsochronousTransfer;
  t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  t.Hdr.Length = static_cast<USHORT>(UsbStreamIsoUrbBytes(packets));
  t.PipeHandle = DataPipe();
  t.TransferBuffer = context->data;
  // Without an explicit start frame the bus is asked to begin as soon as it can.
  t.TransferFlags = flags | (m_bExplicitStart ? 0 : USBD_START_ISO_TRANSFER_ASAP);
  t.NumberOfPackets = packets;
  *status = STATUS_SUCCESS;
  return context;
}

NTSTATUS CUsbStream::SendDataTransfer(IUsbDevice* usb, UsbTransferContext* context) {
  if (m_bExplicitStart) {
    // Each transfer begins where the last ended, one frame per millisecond. Example: start 1000
    // with 8 ms per transfer gives 1000, 1008, 1016.
    context->urb->UrbIsochronousTransfer.StartFrame = m_ulFrameCounter;
    m_ulFrameCounter += m_ulMsPerTransfer;
  }
  return SendTransfer(usb, context, CompleteTransfer);
}

NTSTATUS CUsbStream::CompleteTransfer(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  auto* transfer = static_cast<UsbTransferContext*>(context);
  // The static completion finds the stream through the context and calls its OnTransferComplete
  // through the IUsbStream interface.
  return static_cast<IUsbStream*>(transfer->stream)->OnTransferComplete(deviceObject, irp, context);
}

// --- Base operations the subclasses replace ---

NTSTATUS CUsbStream::SelectAlternateSetting(ULONG, UsbStreamClient*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS CUsbStream::SubmitTransfers() { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS CUsbStream::AllocateTransfers(UsbStreamClient*, PULONG) { return STATUS_UNSUCCESSFUL; }
// Goes through SelectAlternateSetting, so a derived class's version selects setting 0.
NTSTATUS CUsbStream::SelectZeroBandwidth() { return SelectAlternateSetting(0, nullptr); }

NTSTATUS CUsbStream::AbortPipe() {
  PAGED_CODE();
  USBD_PIPE_HANDLE pipe = DataPipe();
  IUsbDevice* usb = UsbDevice();
  if (!pipe || !usb) {
    if (usb) usb->Release();
    return STATUS_UNSUCCESSFUL;
  }
  URB urb{};
  // An abort URB for the data pipe, sent to the device and returned with its status.
  urb.UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
  urb.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
  urb.UrbPipeRequest.PipeHandle = pipe;
  const NTSTATUS status = usb->SubmitUrb(&urb);
  usb->Release();
  return status;
}

NTSTATUS CUsbStream::OnTransferComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* transfer = static_cast<UsbTransferContext*>(context);
  // Only a running stream reacts; completions during a pause or recovery just return their
  // contexts.
  if (RunState() == USB_STREAM_RUNNING) {
    if (!NT_SUCCESS(irp->IoStatus.Status) || USBD_ERROR(transfer->urb->UrbHeader.Status)) {
      SignalError();
    } else if (TransferGotThrough()) {
      KeSetEvent(&m_WorkEvent, IO_NO_INCREMENT, FALSE);
    }
  }
  // The context is released before the count drops, so the idle event is set only after it is
  // back.
  ReleaseTransfer(transfer);
  TransferDone();
  // The IRP stays with this driver, which reuses it through ReturnContext instead of letting the
  // I/O manager finish it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// --- The stream thread and the recovery ---

NTSTATUS CUsbStream::StreamThread() {
  // Index 0 is work, index 1 is stop.
  PVOID events[2] = {&m_WorkEvent, &m_StopEvent};
  // While the stream runs the thread also wakes to look at the transfers in flight (Run wakes it).
  LARGE_INTEGER watch{};
  bool watching = false;
  for (;;) {
    const NTSTATUS woke = KeWaitForMultipleObjects(2, events, WaitAny, Executive, KernelMode, FALSE,
                                                   watching ? &watch : nullptr, nullptr);
    // Only the stop event ends the loop; a timeout runs the watch below.
    if (woke == STATUS_WAIT_0 + 1) break;
    CMutexLockGuard lock(m_EngineLock);
    // The exchange clears only SUBMIT; an ERROR value is returned but left set, and BeginRecovery
    // clears it.
    const LONG work = woke == STATUS_WAIT_0 && RunState() == USB_STREAM_RUNNING
                          ? InterlockedCompareExchange(&m_lWorkFlag, USB_WORK_NONE, USB_WORK_SUBMIT)
                          : USB_WORK_NONE;
    if (work == USB_WORK_SUBMIT) {
      // Submits until one fails, which includes the case of every context being out.
      while (RunState() == USB_STREAM_RUNNING && NT_SUCCESS(SubmitTransfers())) {
      }
    } else if (work == USB_WORK_ERROR) {
      DbgPrint("Error_ErrorOccur, m_StreamState = %d\n", static_cast<int>(RunState()));
      const NTSTATUS status = RunState() == USB_STREAM_RUNNING ? Recover() : STATUS_SUCCESS;
      DbgPrint("Error_ErrorOccur ntStatus = %x\n", static_cast<unsigned>(status));
    }
    // The next watch is set to whatever time the oldest transfer has left.
    if (RunState() == USB_STREAM_RUNNING)
      watch.QuadPart = -static_cast<LONGLONG>(WatchTransfers(KeQueryInterruptTime()));
    // A watch that stopped the stream has nothing left to watch.
    watching = RunState() == USB_STREAM_RUNNING;
  }
  // Shutdown waits for this event before it waits on the thread object.
  KeSetEvent(&m_ThreadExitEvent, 8, FALSE);
  return STATUS_SUCCESS;
}

NTSTATUS CUsbStream::Recover() {
  // The stream thread holds the engine's lock here, as every client path does: no client stops,
  // releases or runs while the recovery pauses the stream and resets its nodes.
  if (__atomic_add_fetch(&m_ulRecoveriesInARow, 1, __ATOMIC_SEQ_CST) > USB_STREAM_MAX_RECOVERIES_IN_A_ROW) {
    // Nothing got through since the last recoveries (an endpoint that cannot stream, a device that
    // fails every transfer): stop, and tell the client it ran for, instead of retrying for ever.
    DbgPrint("USB stream of interface %u stopped: its transfers failed through %u recoveries in a row\n",
             static_cast<unsigned>(m_ulConstructionValue), static_cast<unsigned>(USB_STREAM_MAX_RECOVERIES_IN_A_ROW));
    if (NT_SUCCESS(Pause())) NotifyStopped(STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  // Counts every recovery attempt.
  InterlockedIncrement(reinterpret_cast<LONG*>(&m_ulRecoveries));
  const NTSTATUS status = ResetInterface();
  if (status == STATUS_DEVICE_NOT_CONNECTED) {
    // The device is gone: the stream thread ends, and the client hears that nothing streams any more.
    DbgPrint("USB stream of interface %u stopped: the device is gone\n", static_cast<unsigned>(m_ulConstructionValue));
    NotifyStopped(STATUS_DEVICE_NOT_CONNECTED);
    // Setting the stop event ends the stream thread's loop.
    KeSetEvent(&m_StopEvent, IO_NO_INCREMENT, FALSE);
  }
  return status;
}

// Notify is called at DISPATCH_LEVEL, with the old level restored after.
void CUsbStream::NotifyStopped(NTSTATUS why) {
  KIRQL oldIrql;
  KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
  Notify(STREAM_NOTIFY_STOPPED, static_cast<ULONG>(why), 0, nullptr);
  KeLowerIrql(oldIrql);
}

IUsbDevice* CUsbStream::BeginRecovery() {
  // Every transfer is back before the flag is cleared, so errors from those completions do not
  // start another recovery.
  WaitForTransfers();
  InterlockedExchange(&m_lWorkFlag, USB_WORK_NONE);
  if (DeviceGone()) return nullptr;
  IUsbDevice* usb = UsbDevice();
  // A true port status is taken as a gone device; the caller then gets null and no reference.
  if (usb && usb->CheckPortStatus()) {
    __atomic_store_n(&m_bDeviceGone, TRUE, __ATOMIC_SEQ_CST);
    usb->Release();
    usb = nullptr;
  }
  return usb;
}

NTSTATUS CUsbStream::SubmitTransfersOf(ULONG count) {
  NTSTATUS status = STATUS_SUCCESS;
  // Stops at the first failure. Example: 4 asked for with 3 contexts free: the fourth call reports
  // every context out, which counts as success.
  for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
    status = SubmitTransfers();
    if (status == STATUS_BUFFER_TOO_SMALL) status = STATUS_SUCCESS;  // every context is out
  }
  // Any other success code, such as pending, is returned as STATUS_SUCCESS.
  return NT_SUCCESS(status) ? STATUS_SUCCESS : status;  // the transfers pend on the bus
}

NTSTATUS CUsbStream::ResetInterface() {
  PAGED_CODE();
  // The functional device object stays while the recovery works on its device (a removal may be
  // under way).
  PDEVICE_OBJECT deviceObject = nullptr;
  // Without an adapter the cycle still runs, only without the extra reference.
  if (IAdapterCommon* adapter = QueryAs<IAdapterCommon>(m_pDevice, IID_IAdapterCommon)) {
    deviceObject = adapter->GetDeviceObject();
    if (deviceObject) ObReferenceObject(deviceObject);
    adapter->Release();
  }
  const NTSTATUS status = CycleInterface();
  if (deviceObject) ObDereferenceObject(deviceObject);
  return status;
}

NTSTATUS CUsbStream::CycleInterface() {
  IUsbDevice* usb = BeginRecovery();
  // No device (or one taken as gone) ends the recovery with STATUS_DEVICE_NOT_CONNECTED, which
  // Recover treats as the device leaving.
  if (!usb) return STATUS_DEVICE_NOT_CONNECTED;
  LARGE_INTEGER delay;
  delay.QuadPart = kRecoveryDelay;
  // -1,000,000 in 100 ns units is 100 ms.
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
  NTSTATUS status = SelectZeroBandwidth();
  if (!NT_SUCCESS(status)) {
    // A failed step cycles the port before returning its status.
    usb->CyclePort();
    usb->Release();
    return status;
  }
  // The running client's format is announced again before its setting is selected.
  AnnounceFormat(m_pRunning, true);
  status = PrepareStreaming();
  if (!NT_SUCCESS(status)) usb->CyclePort();
  usb->Release();
  return status;
}

NTSTATUS CUsbStream::PrepareStreaming() {
  PAGED_CODE();
  if (!m_pRunning) return STATUS_UNSUCCESSFUL;
  ULONG alternateSetting = 0;
  // The running client's format leads back to its alternate setting, which is selected again.
  NTSTATUS status = FindAlternateSetting(&m_pRunning->format, &alternateSetting);
  if (NT_SUCCESS(status)) status = SelectAlternateSetting(alternateSetting, m_pRunning);
  if (!NT_SUCCESS(status)) return status;
  ClearPositions();
  KeClearEvent(&m_WorkEvent);
  // The explicit schedule starts two frames after the bus's current one. Example: bus frame 5000
  // gives 5002 for both.
  m_ulStartFrame = m_ulFrameCounter = QueryFrameNumber() + 2;
  InterlockedExchange(&m_lWorkFlag, USB_WORK_NONE);
  return SubmitTransfersOf(m_pRunning->transfers);
}

// --- Selection and allocation shared by the subclasses ---

NTSTATUS CUsbStream::SelectInterface(ULONG alternateSetting) {
  PAGED_CODE();
  // Any earlier interface information is dropped first, so a failure leaves none behind.
  FreeInterfaceInformation();
  IUsbDevice* usb = UsbDevice();
  if (!usb) return STATUS_DEVICE_NOT_CONNECTED;
  PUSB_CONFIGURATION_DESCRIPTOR configuration = usb->GetConfigurationDescriptor();
  // Out-of-range numbers or a missing configuration give no descriptor and
  // STATUS_INVALID_PARAMETER.
  PUSB_INTERFACE_DESCRIPTOR descriptor =
      configuration && m_ulConstructionValue <= 0xFF && alternateSetting <= 0xFF
          ? USBD_ParseConfigurationDescriptorEx(configuration, configuration, static_cast<LONG>(m_ulConstructionValue),
                                                static_cast<LONG>(alternateSetting), 1, 2, -1)
          : nullptr;
  if (!descriptor) {
    usb->Release();
    return STATUS_INVALID_PARAMETER;
  }
  const ULONG pipes = descriptor->bNumEndpoints;
  // The URB is sized for the setting's endpoint count, one pipe entry each.
  const USHORT urbBytes = GET_SELECT_INTERFACE_REQUEST_SIZE(pipes);
  auto* urb = static_cast<PURB>(ExAllocatePoolZero(NonPagedPool, urbBytes, USB_STREAM_URB_TAG));
  if (!urb) {
    usb->Release();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  UsbBuildSelectInterfaceRequest(urb, urbBytes, usb->GetConfigurationHandle(), static_cast<UCHAR>(m_ulConstructionValue),
                                 static_cast<UCHAR>(alternateSetting));
  urb->UrbSelectInterface.Interface.NumberOfPipes = pipes;
  NTSTATUS status = usb->SubmitUrb(urb);
  if (NT_SUCCESS(status)) {
    // The reply's own length gives how much interface information to keep.
    const USHORT infoBytes = urb->UrbSelectInterface.Interface.Length;
    m_pInterfaceInfo = static_cast<PUSBD_INTERFACE_INFORMATION>(
        ExAllocatePoolZero(NonPagedPool, infoBytes, USB_STREAM_URB_TAG));
    if (m_pInterfaceInfo) {
      std::memcpy(m_pInterfaceInfo, &urb->UrbSelectInterface.Interface, infoBytes);
      // A nonzero setting holds the device's stream reference, and setting 0 drops it.
      HoldStreamRef(usb, alternateSetting != 0);
    } else {
      // No copy: fall back to the zero-bandwidth setting.
      URB zero{};
      UsbBuildSelectInterfaceRequest(&zero, GET_SELECT_INTERFACE_REQUEST_SIZE(0), usb->GetConfigurationHandle(),
                                     static_cast<UCHAR>(m_ulConstructionValue), 0);
      if (NT_SUCCESS(usb->SubmitUrb(&zero))) HoldStreamRef(usb, false);
      // Even when the fallback selection succeeds, the call fails because no interface information
      // is kept.
      status = STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  ExFreePoolWithTag(urb, USB_STREAM_URB_TAG);
  usb->Release();
  return status;
}

void CUsbStream::HoldStreamRef(IUsbDevice* usb, bool hold) {
  // Only changes reach the device, so repeated calls with the same value add or release nothing.
  if (hold == m_bHoldsStreamRef) return;
  if (hold) usb->AddStreamRef();
  else usb->ReleaseStreamRef();
  m_bHoldsStreamRef = hold;
}

ULONG CUsbStream::FindPipe(bool in) {
  ULONG found = 0;
  // The last pipe facing that way wins; with none, 0 is returned, the same as pipe 0.
  for (ULONG i = 0; m_pInterfaceInfo && i < m_pInterfaceInfo->NumberOfPipes; ++i)
    if (((m_pInterfaceInfo->Pipes[i].EndpointAddress & 0x80) != 0) == in) found = i;
  return found;
}

NTSTATUS CUsbStream::AllocateCommon(UsbStreamClient* client, bool capture, PULONG alternateSetting) {
  if (!client) return STATUS_INVALID_PARAMETER;
  WAVEFORMATEXTENSIBLE probe = client->format;
  // The format must pass the engine's check and map to a setting before its numbers are used.
  NTSTATUS status = IsFormatSupported(&probe.Format);
  if (NT_SUCCESS(status)) status = FindAlternateSetting(&client->format, alternateSetting);
  if (!NT_SUCCESS(status)) return status;
  const WAVEFORMATEX& f = client->format.Format;
  // Refused before any division: no milliseconds, no whole frame, or no packet every millisecond.
  if (client->msPerTransfer == 0 || f.nBlockAlign == 0 || f.nSamplesPerSec == 0) return STATUS_INVALID_PARAMETER;
  const ULONG packetsPerMs = PacketsPerMillisecond(*alternateSetting);
  if (packetsPerMs == 0) return STATUS_INVALID_PARAMETER;
  ULONG transfers = std::min(client->transfers, USB_STREAM_MAX_TRANSFERS);
  // Capture keeps at least 10 ms in flight. Example: 2 ms per transfer with 3 transfers is 6 ms,
  // so transfers becomes (10 + 1) / 2 = 5.
  if (capture && client->msPerTransfer * client->transfers < 10) {
    transfers = (10 + client->msPerTransfer - 1) / client->msPerTransfer;
    client->transfers = transfers;
  }
  const ULONG packets = packetsPerMs * client->msPerTransfer;
  // Example: 8 packets per ms for 128 ms is 1024 and passes; 129 ms gives 1032 and fails.
  if (packets > 1024) return STATUS_INVALID_PARAMETER;
  const ULONG maxPacketBytes = MaxPacketBytes(*alternateSetting, capture);
  // The state moves from idle last, so each earlier failure leaves the stream idle; a stream that
  // is not idle fails here.
  if (InterlockedCompareExchange(&m_lRunState, USB_STREAM_ALLOCATED, USB_STREAM_IDLE) != USB_STREAM_IDLE)
    return STATUS_INSUFFICIENT_RESOURCES;
  m_ulPacketsPerMs = packetsPerMs;
  m_ulMsPerTransfer = client->msPerTransfer;
  m_ulTransfers = transfers;
  m_ulMaxPacketBytes = maxPacketBytes;
  m_ulAlternateSetting = *alternateSetting;
  return STATUS_SUCCESS;
}

void CUsbStream::FreeInterfaceInformation() {
  // The pointer is cleared, so repeated calls do nothing.
  if (m_pInterfaceInfo) ExFreePoolWithTag(m_pInterfaceInfo, USB_STREAM_URB_TAG);
  m_pInterfaceInfo = nullptr;
}

void CUsbStream::UndoAllocate() {
  // A setting selected before the failure (a refused rate) goes back to zero bandwidth, and its stream
  // reference with it: the device may suspend again.
  if (m_pInterfaceInfo && m_pInterfaceInfo->AlternateSetting != 0) SelectZeroBandwidth();
  // The same teardown as Stop: interface information, then contexts before the lists they return
  // to, then the idle state.
  FreeInterfaceInformation();
  FreeIrpPool();
  DeleteLookasides();
  InterlockedExchange(&m_lRunState, USB_STREAM_IDLE);
  OnIdle();
}

// --- Content ---

NTSTATUS CUsbStream::ForwardContent(ULONG contentId) {
  IUsbDevice* usb = UsbDevice();
  PVOID pipe = DataPipe();
  // The pipe handle goes into both context fields, with the lower device object when the device
  // can be reached and null when not.
  DRMFORWARD forward{0, usb ? usb->GetLowerDeviceObject() : nullptr, pipe, pipe};
  if (usb) usb->Release();
  return PcForwardContentToDeviceObject(contentId, nullptr, &forward);
}
