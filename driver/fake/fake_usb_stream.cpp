#include "driver/fake/fake_usb_stream.h"

#include <algorithm>
#include <cstring>

#include "driver/new_object.h"

namespace {

constexpr ULONG kCallbackNameChars = 51;

}  // namespace

CFakeUsbStream::CFakeUsbStream(PUNKNOWN outerUnknown, ULONG interfaceNumber) : CStreamEngine(outerUnknown, interfaceNumber) {
  KeInitializeSpinLock(&m_TransferLock);
  KeInitializeTimer(&m_Timer);
  KeInitializeDpc(&m_Dpc, TimerDpc, this);
}

CFakeUsbStream::~CFakeUsbStream() {
  KeCancelTimer(&m_Timer);
  if (m_bTimerUsed) KeFlushQueuedDpcs();
  // The clients' owners are gone by now; what is left is freed here (the engine waits for empty lists).
  for (CPointerList* list : {m_pStartedClients, m_pAcquiredClients, m_pRegisteredClients}) {
    PVOID item = nullptr;
    KIRQL oldIrql;
    for (;;) {
      KeAcquireSpinLock(&m_SpinLock, &oldIrql);
      const bool taken = list && list->RemoveHead(&item);
      KeReleaseSpinLock(&m_SpinLock, oldIrql);
      if (!taken) break;
      auto* client = static_cast<UsbStreamClient*>(item);
      // A started client is also acquired: free it once, from the acquired list.
      if (list == m_pStartedClients) continue;
      FreeClient(client);
    }
  }
  FreeTransfers();
  if (m_pStreamCallbackObject) ObDereferenceObject(m_pStreamCallbackObject);
}

NTSTATUS CFakeUsbStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IUsbStream)) return AnswerInterface(object, static_cast<IUsbStream*>(this));
  if (IsEqualGUIDAligned(iid, IID_IUsbStreamContent))
    return AnswerInterface(object, static_cast<IUsbStreamContent*>(this));
  return CStreamEngine::NonDelegatingQueryInterface(iid, object);
}

NTSTATUS CFakeUsbStream::Init(ULONG direction) {
  PAGED_CODE();
  NTSTATUS status = CStreamEngine::Init(direction);
  if (!NT_SUCCESS(status)) return status;
  WCHAR name[kCallbackNameChars];
  RtlStringCchPrintfW(name, kCallbackNameChars, u"\\Callback\\CyclicControlAddr%p", this);
  UNICODE_STRING text;
  RtlInitUnicodeString(&text, name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  return ExCreateCallback(&m_pStreamCallbackObject, &attributes, TRUE, TRUE);
}

// --- Client lists ---

UsbStreamClient* CFakeUsbStream::Find(CPointerList* list, PVOID id) {
  UsbStreamClient* found = nullptr;
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_SpinLock, &oldIrql);
  POINTER_LIST_POSITION position = list ? list->GetHeadPosition() : nullptr;
  PVOID item;
  while (!found && list->GetNext(&position, &item))
    if (static_cast<UsbStreamClient*>(item)->registration == id) found = static_cast<UsbStreamClient*>(item);
  KeReleaseSpinLock(&m_SpinLock, oldIrql);
  return found;
}

UsbStreamClient* CFakeUsbStream::Take(CPointerList* list, PVOID id) {
  UsbStreamClient* found = nullptr;
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_SpinLock, &oldIrql);
  for (POINTER_LIST_POSITION position = list ? list->GetHeadPosition() : nullptr; position; position = position->next) {
    if (static_cast<UsbStreamClient*>(position->item)->registration != id) continue;
    found = static_cast<UsbStreamClient*>(position->item);
    list->RemoveAt(position);
    break;
  }
  KeReleaseSpinLock(&m_SpinLock, oldIrql);
  return found;
}

UsbStreamClient* CFakeUsbStream::Head(CPointerList* list) {
  PVOID item = nullptr;
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_SpinLock, &oldIrql);
  if (list) list->GetHead(&item);
  KeReleaseSpinLock(&m_SpinLock, oldIrql);
  return static_cast<UsbStreamClient*>(item);
}

NTSTATUS CFakeUsbStream::InsertSorted(CPointerList* list, UsbStreamClient* client) {
  // The larger key first; a new client goes in front of the first whose key is not larger.
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_SpinLock, &oldIrql);
  POINTER_LIST_POSITION position = list->GetHeadPosition();
  while (position && static_cast<UsbStreamClient*>(position->item)->key > client->key) position = position->next;
  const bool added = position ? list->InsertBefore(position, client) != nullptr : list->AddTail(client) != nullptr;
  KeReleaseSpinLock(&m_SpinLock, oldIrql);
  return added ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS CFakeUsbStream::AddToList(CPointerList* list, UsbStreamClient* client) {
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_SpinLock, &oldIrql);
  const bool added = list && list->AddTail(client) != nullptr;
  KeReleaseSpinLock(&m_SpinLock, oldIrql);
  return added ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void CFakeUsbStream::FreeClient(UsbStreamClient* client) {
  if (client->registration) ExUnregisterCallback(client->registration);
  ExFreePoolWithTag(client, USB_STREAM_TAG);
}

ULONG CFakeUsbStream::RegisteredClients() { return m_pRegisteredClients ? m_pRegisteredClients->GetCount() : 0; }

CPointerList* CFakeUsbStream::ObjectList(ULONG key) {
  const bool capture = m_ulDirection != ENGINE_DIRECTION_RENDER;
  if (key == 1) return capture ? m_pObjects1 : m_pObjects2;
  if (key == 2) return capture ? m_pObjects2 : m_pObjects1;
  return nullptr;
}

// --- IUsbStream: clients ---

NTSTATUS CFakeUsbStream::RegisterClient(ULONG key, const WAVEFORMATEXTENSIBLE* format, ULONG msPerTransfer,
                                        ULONG transfers, PCALLBACK_FUNCTION callback, PVOID context,
                                        UsbStreamClient** client) {
  PAGED_CODE();
  if (!format || !client || !callback) return STATUS_INVALID_PARAMETER;
  *client = nullptr;
  CMutexLockGuard lock(m_EngineLock);
  WAVEFORMATEXTENSIBLE probe = *format;
  NTSTATUS status = IsFormatSupported(&probe.Format);
  if (!NT_SUCCESS(status)) return status;
  auto* record = static_cast<UsbStreamClient*>(ExAllocatePoolZero(NonPagedPool, sizeof(UsbStreamClient), USB_STREAM_TAG));
  if (!record) return STATUS_INSUFFICIENT_RESOURCES;
  record->key = key;
  record->msPerTransfer = msPerTransfer ? msPerTransfer : 1;
  record->transfers = transfers;
  record->format = *format;
  record->direction = m_ulDirection;
  record->registration = m_pStreamCallbackObject ? ExRegisterCallback(m_pStreamCallbackObject, callback, context) : nullptr;
  if (!record->registration) {
    ExFreePoolWithTag(record, USB_STREAM_TAG);
    return STATUS_UNSUCCESSFUL;
  }
  status = AddToList(m_pRegisteredClients, record);
  if (!NT_SUCCESS(status)) {
    FreeClient(record);
    return status;
  }
  *client = record;
  return STATUS_SUCCESS;
}

NTSTATUS CFakeUsbStream::UnregisterClient(PVOID id) {
  PAGED_CODE();
  CMutexLockGuard lock(m_EngineLock);
  UsbStreamClient* client = Take(m_pRegisteredClients, id);
  if (!client) return STATUS_UNSUCCESSFUL;
  FreeClient(client);
  return STATUS_SUCCESS;
}

NTSTATUS CFakeUsbStream::AcquireClient(PVOID id, PULONG msPerTransfer, PULONG frame) {
  PAGED_CODE();
  CMutexLockGuard lock(m_EngineLock);
  UsbStreamClient* client = Take(m_pRegisteredClients, id);
  if (!client) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = InsertSorted(m_pAcquiredClients, client);
  if (!NT_SUCCESS(status)) {
    AddToList(m_pRegisteredClients, client);
    return status;
  }
  ULONG reported = 0;
  UsbStreamClient* head = Head(m_pAcquiredClients);
  if (head != m_pAllocated) {
    if (m_pAllocated) {
      if (RunState() == 2) Pause();
      Stop();
    }
    status = AllocateTransfers(head, &reported);
    if (!NT_SUCCESS(status)) {
      Take(m_pAcquiredClients, id);
      AddToList(m_pRegisteredClients, client);
      m_pAllocated = nullptr;
      return status;
    }
    m_pAllocated = head;
    SetCurrentFormat(head->format);
  }
  if (msPerTransfer) *msPerTransfer = m_pAllocated->msPerTransfer;
  if (frame) *frame = reported;
  return STATUS_SUCCESS;
}

NTSTATUS CFakeUsbStream::StartClient(PVOID id, ULONG startFrame, PULONG msPerTransfer, IEngineClientObject* object) {
  PAGED_CODE();
  CMutexLockGuard lock(m_EngineLock);
  if (RunState() == 0) return STATUS_INVALID_DEVICE_STATE;
  UsbStreamClient* client = Find(m_pAcquiredClients, id);
  if (!client) return STATUS_INVALID_PARAMETER;
  CPointerList* objects = nullptr;
  if (object && !(objects = ObjectList(client->key))) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = InsertSorted(m_pStartedClients, client);
  if (!NT_SUCCESS(status)) return status;
  UsbStreamClient* head = Head(m_pStartedClients);
  if (head == m_pRunning && RunState() == 2) {
    client->started = TRUE;
    AnnounceFormat(head, false);
  } else {
    UsbStreamClient* previous = m_pRunning;
    SetCurrentFormat(head->format);
    m_ulMsPerTransfer = head->msPerTransfer;
    m_ulTransfers = std::min(head->transfers, USB_STREAM_MAX_TRANSFERS);
    m_pRunning = head;
    AnnounceFormat(head, true);
    client->started = TRUE;
    if (RunState() == 2) Pause();
    status = Run(startFrame, TRUE);
    if (!NT_SUCCESS(status)) {
      Take(m_pStartedClients, id);
      client->started = FALSE;
      m_pRunning = previous;
      if (previous) {
        SetCurrentFormat(previous->format);
        AnnounceFormat(previous, false);
      } else if (RunState() == 1) {
        Stop();
      }
      return status;
    }
  }
  if (objects) {
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_SpinLock, &oldIrql);
    object->AddRef();
    if (!objects->AddTail(object)) object->Release();
    KeReleaseSpinLock(&m_SpinLock, oldIrql);
  }
  if (msPerTransfer) *msPerTransfer = m_pRunning->msPerTransfer;
  return STATUS_SUCCESS;
}

NTSTATUS CFakeUsbStream::StopClient(PVOID id, IEngineClientObject* object) {
  PAGED_CODE();
  CMutexLockGuard lock(m_EngineLock);
  UsbStreamClient* client = Take(m_pStartedClients, id);
  if (!client) return STATUS_INVALID_PARAMETER;
  if (CPointerList* objects = object ? ObjectList(client->key) : nullptr) {
    IEngineClientObject* removed = nullptr;
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_SpinLock, &oldIrql);
    for (POINTER_LIST_POSITION p = objects->GetHeadPosition(); p; p = p->next)
      if (p->item == object) {
        removed = object;
        objects->RemoveAt(p);
        break;
      }
    KeReleaseSpinLock(&m_SpinLock, oldIrql);
    if (removed) removed->Release();
  }
  client->started = FALSE;
  UsbStreamClient* head = Head(m_pStartedClients);
  if (!head) {
    if (RunState() == 2) Pause();
    m_pRunning = nullptr;
    return STATUS_SUCCESS;
  }
  if (head == m_pRunning) return STATUS_SUCCESS;
  if (RunState() == 2) Pause();
  Stop();
  m_pRunning = head;
  ULONG frame = 0;
  NTSTATUS status = AllocateTransfers(head, &frame);
  if (!NT_SUCCESS(status)) {
    Stop();
    return status;
  }
  m_pAllocated = head;
  SetCurrentFormat(head->format);
  m_ulMsPerTransfer = head->msPerTransfer;
  m_ulTransfers = std::min(head->transfers, USB_STREAM_MAX_TRANSFERS);
  AnnounceFormat(head, true);
  status = Run(frame + 5, TRUE);
  if (!NT_SUCCESS(status)) Stop();
  return STATUS_SUCCESS;
}

NTSTATUS CFakeUsbStream::ReleaseClient(PVOID id) {
  PAGED_CODE();
  CMutexLockGuard lock(m_EngineLock);
  UsbStreamClient* client = Take(m_pAcquiredClients, id);
  if (!client) return STATUS_INVALID_PARAMETER;
  UsbStreamClient* head = Head(m_pAcquiredClients);
  NTSTATUS status = STATUS_SUCCESS;
  if (!head) {
    if (RunState() == 2) Pause();
    if (RunState() == 1) Stop();
    m_pAllocated = nullptr;
  } else if (head != m_pAllocated && RunState() == 1) {
    Stop();
    ULONG frame = 0;
    status = AllocateTransfers(head, &frame);
    if (NT_SUCCESS(status)) {
      m_pAllocated = head;
      SetCurrentFormat(head->format);
    } else {
      Stop();
      m_pAllocated = nullptr;
    }
  }
  if (!NT_SUCCESS(AddToList(m_pRegisteredClients, client))) FreeClient(client);
  return status;
}

// --- IUsbStream: the run state ---

NTSTATUS CFakeUsbStream::AllocateTransfers(UsbStreamClient* client, PULONG frame) {
  if (!client) return STATUS_INVALID_PARAMETER;
  if (!NT_SUCCESS(m_FailAllocate)) {
    NTSTATUS status = m_FailAllocate;
    m_FailAllocate = STATUS_SUCCESS;
    return status;
  }
  const WAVEFORMATEX& f = client->format.Format;
  const ULONGLONG frames = (ULONGLONG{f.nSamplesPerSec} * client->msPerTransfer + 999) / 1000;
  const ULONGLONG bytes = frames * f.nBlockAlign;
  if (bytes == 0 || bytes > 0x100000) return STATUS_INVALID_PARAMETER;
  FreeTransfers();
  for (Transfer& slot : m_Slots) {
    slot.data = static_cast<UCHAR*>(ExAllocatePoolZero(NonPagedPool, static_cast<SIZE_T>(bytes), USB_STREAM_TAG));
    if (!slot.data) {
      FreeTransfers();
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  m_ulSlotBytes = static_cast<ULONG>(bytes);
  m_ulFrameRemainder = 0;
  __atomic_store_n(&m_ulRunState, 1u, __ATOMIC_SEQ_CST);
  if (frame) *frame = static_cast<ULONG>(KeQueryInterruptTime() / 10000);
  return STATUS_SUCCESS;
}

void CFakeUsbStream::FreeTransfers() {
  for (Transfer& slot : m_Slots) {
    if (slot.data) ExFreePoolWithTag(slot.data, USB_STREAM_TAG);
    slot = Transfer{};
  }
  m_ulSlotBytes = 0;
  m_ulInFlight = 0;
}

NTSTATUS CFakeUsbStream::Stop() {
  if (RunState() != 1) return STATUS_INVALID_PARAMETER;
  FreeTransfers();
  __atomic_store_n(&m_ulRunState, 0u, __ATOMIC_SEQ_CST);
  return STATUS_SUCCESS;
}

NTSTATUS CFakeUsbStream::Run(ULONG, BOOLEAN) {
  PAGED_CODE();
  if (RunState() != 1) return STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(m_FailRun)) {
    NTSTATUS status = m_FailRun;
    m_FailRun = STATUS_SUCCESS;
    return status;
  }
  for (ULONG i = 0; i < (m_pProcessNodes ? m_pProcessNodes->GetCount() : 0); ++i) {
    PVOID node = nullptr;
    if (m_pProcessNodes->GetAt(i, &node) && !NT_SUCCESS(static_cast<PPROCESSNODE>(node)->SetFormat(&m_CurrentFormat)))
      break;
  }
  __atomic_store_n(&m_ulRunState, 2u, __ATOMIC_SEQ_CST);
  KIRQL oldIrql;
  KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
  for (ULONG i = 0; i < m_ulTransfers; ++i) SubmitOne();
  KeLowerIrql(oldIrql);
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(m_ulMsPerTransfer) * 10000;
  m_bTimerUsed = true;
  KeSetTimerEx(&m_Timer, due, static_cast<LONG>(m_ulMsPerTransfer), &m_Dpc);
  return STATUS_SUCCESS;
}

NTSTATUS CFakeUsbStream::Pause() {
  PAGED_CODE();
  if (RunState() != 2) return STATUS_UNSUCCESSFUL;
  __atomic_store_n(&m_ulRunState, 1u, __ATOMIC_SEQ_CST);
  KeCancelTimer(&m_Timer);
  KeFlushQueuedDpcs();  // a completion that was running has finished
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_TransferLock, &oldIrql);
  m_ulInFlight = 0;  // what was in flight is dropped, as an aborted pipe drops it
  KeReleaseSpinLock(&m_TransferLock, oldIrql);
  for (ULONG i = 0; i < (m_pProcessNodes ? m_pProcessNodes->GetCount() : 0); ++i) {
    PVOID node = nullptr;
    if (m_pProcessNodes->GetAt(i, &node) && !NT_SUCCESS(static_cast<PPROCESSNODE>(node)->ResetState())) break;
  }
  return STATUS_SUCCESS;
}

// --- Transfers ---

void CFakeUsbStream::Notify(UsbStreamClient* client, ULONG code, ULONG a, ULONG b, PVOID data) {
  StreamNotification notification{};
  notification.client = client;
  notification.code = code;
  if (code == STREAM_NOTIFY_TRANSFER_DONE) {
    notification.done.bytes = a;
  } else if (code == STREAM_NOTIFY_FORMAT) {
    notification.format.msPerTransfer = a;
    notification.format.transfers = b;
    notification.format.format = &m_CurrentFormat;
  } else {
    notification.data.data = data;
    notification.data.bytes = a;
  }
  if (m_pStreamCallbackObject) ExNotifyCallback(m_pStreamCallbackObject, &notification, nullptr);
}

void CFakeUsbStream::AnnounceFormat(UsbStreamClient* client, bool restart) {
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_TransferLock, &oldIrql);
  ++m_Statistics.formatNotices;
  if (restart) ++m_Statistics.restarts;
  KeReleaseSpinLock(&m_TransferLock, oldIrql);
  KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
  Notify(client, STREAM_NOTIFY_FORMAT, client->msPerTransfer | (restart ? STREAM_NOTIFY_RESTART : 0),
         std::min(client->transfers, USB_STREAM_MAX_TRANSFERS), nullptr);
  KeLowerIrql(oldIrql);
}

ULONG CFakeUsbStream::NextTransferBytes() {
  // Whole frames per transfer, the fraction carried to the next one.
  const WAVEFORMATEX& f = m_CurrentFormat.Format;
  m_ulFrameRemainder += f.nSamplesPerSec * m_ulMsPerTransfer;
  const ULONG frames = m_ulFrameRemainder / 1000;
  m_ulFrameRemainder %= 1000;
  return std::min(frames * f.nBlockAlign, m_ulSlotBytes);
}

void CFakeUsbStream::SubmitOne() {
  KeAcquireSpinLockAtDpcLevel(&m_TransferLock);
  ULONG slot = USB_STREAM_MAX_TRANSFERS;
  for (ULONG s = 0; s < USB_STREAM_MAX_TRANSFERS && slot == USB_STREAM_MAX_TRANSFERS; ++s) {
    bool used = false;
    for (ULONG i = 0; i < m_ulInFlight; ++i) used = used || m_InFlight[i] == s;
    if (!used && m_Slots[s].data) slot = s;
  }
  if (slot == USB_STREAM_MAX_TRANSFERS || RunState() != 2) {
    KeReleaseSpinLockFromDpcLevel(&m_TransferLock);
    return;
  }
  Transfer& transfer = m_Slots[slot];
  transfer.bytes = NextTransferBytes();
  m_InFlight[m_ulInFlight++] = slot;
  ++m_Statistics.transfersBuilt;
  KeReleaseSpinLockFromDpcLevel(&m_TransferLock);
  if (m_ulDirection == ENGINE_DIRECTION_RENDER) {
    std::memset(transfer.data, 0, transfer.bytes);
    Notify(m_pRunning, STREAM_NOTIFY_RENDER_DATA, transfer.bytes, 0, transfer.data);
    ProcessBuffer(transfer.data, transfer.bytes);
  }
}

void CFakeUsbStream::CompleteOldest() {
  KeAcquireSpinLockAtDpcLevel(&m_TransferLock);
  if (RunState() != 2 || m_ulInFlight == 0) {
    KeReleaseSpinLockFromDpcLevel(&m_TransferLock);
    return;
  }
  const ULONG slot = m_InFlight[0];
  std::memmove(m_InFlight, m_InFlight + 1, (m_ulInFlight - 1) * sizeof(ULONG));
  --m_ulInFlight;
  std::shared_ptr<qm::portcls::WaveSink> sink = m_Sink;
  std::shared_ptr<qm::portcls::WaveSource> source = m_Source;
  KeReleaseSpinLockFromDpcLevel(&m_TransferLock);
  Transfer& transfer = m_Slots[slot];
  if (m_ulDirection == ENGINE_DIRECTION_RENDER) {
    if (sink) sink->Write(transfer.data, transfer.bytes);
  } else {
    ULONG got = source ? source->Read(transfer.data, transfer.bytes) : 0;
    std::memset(transfer.data + got, 0, transfer.bytes - got);
    ProcessBuffer(transfer.data, transfer.bytes);
    Notify(m_pRunning, STREAM_NOTIFY_CAPTURE_DATA, transfer.bytes, 0, transfer.data);
  }
  Notify(m_pRunning, STREAM_NOTIFY_TRANSFER_DONE, transfer.bytes, 0, nullptr);
  KeAcquireSpinLockAtDpcLevel(&m_TransferLock);
  ++m_Statistics.transfersCompleted;
  m_Statistics.bytesCompleted += transfer.bytes;
  KeReleaseSpinLockFromDpcLevel(&m_TransferLock);
  SubmitOne();
}

void CFakeUsbStream::TimerDpc(PKDPC, PVOID context, PVOID, PVOID) { static_cast<CFakeUsbStream*>(context)->CompleteOldest(); }

// --- Content and the host's side ---

NTSTATUS CFakeUsbStream::ForwardContent(ULONG contentId) {
  // The pipe of the current interface setting stands for the file and the context.
  PVOID pipe = RunState() ? static_cast<PVOID>(this) : nullptr;
  DRMFORWARD forward{0, m_pLowerDevice, pipe, pipe};
  return PcForwardContentToDeviceObject(contentId, nullptr, &forward);
}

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

FakeStreamStatistics CFakeUsbStream::Statistics() {
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_TransferLock, &oldIrql);
  FakeStreamStatistics statistics = m_Statistics;
  KeReleaseSpinLock(&m_TransferLock, oldIrql);
  return statistics;
}
