/*
 * Keeps a USB stream's clients in three spin-lock-guarded lists (registered, acquired and started)
 * and moves each client record between them while the engine mutex is held. RegisterClient
 * allocates a record and registers its callback on the stream's callback object. AcquireClient,
 * StartClient, StopClient and ReleaseClient then move the record forward and back. The highest-key
 * client at the head of the acquired list gets the transfer allocation, and the head of the
 * started list is the one run. Format, data and status notifications go through NotifyClient to
 * every registered callback, so receivers tell theirs apart by the client field. Two more lists
 * hold reference-counted engine client objects.
 */
#include "driver/usb/usb_stream.h"

#include <algorithm>

#include "driver/new_object.h"

// The client side that the USB stream and the tests' stand-in for it share.

namespace {

// The operation's result, run under the spin lock.
template <class Operation>
auto Locked(PKSPIN_LOCK lock, Operation operation) {
  KIRQL oldIrql;
  KeAcquireSpinLock(lock, &oldIrql);
  // The operation runs at DISPATCH_LEVEL with the lock held, so it must not block or touch paged
  // memory. It must return a value, which is handed back after the release.
  auto result = operation();
  KeReleaseSpinLock(lock, oldIrql);
  return result;
}

}  // namespace

// --- Construction and teardown ---

CUsbStreamBase::CUsbStreamBase(PUNKNOWN outerUnknown, ULONG interfaceNumber)
    : CStreamEngine(outerUnknown, interfaceNumber) {}

CUsbStreamBase::~CUsbStreamBase() {
  // What the clients' owners left is freed here (the engine waits for empty lists).
  for (CPointerList* list : {m_pStartedClients, m_pAcquiredClients, m_pRegisteredClients}) {
    PVOID item = nullptr;
    // Each RemoveHead takes the spin lock on its own, and the loop body runs after the lock is
    // released, so FreeClient's unregistration and pool free happen outside it. A null list ends
    // its loop at once.
    while (Locked(&m_SpinLock, [&] { return list && list->RemoveHead(&item); }))
      if (list != m_pStartedClients) FreeClient(static_cast<UsbStreamClient*>(item));  // started ones are acquired too
  }
  // The callback object is dereferenced only after the loops above have unregistered every
  // record's registration on it.
  if (m_pStreamCallbackObject) ObDereferenceObject(m_pStreamCallbackObject);
}

NTSTATUS CUsbStreamBase::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  // Both stream interfaces are answered by this object; any other interface goes to the engine
  // base.
  if (IsEqualGUIDAligned(iid, IID_IUsbStream)) return AnswerInterface(object, static_cast<IUsbStream*>(this));
  if (IsEqualGUIDAligned(iid, IID_IUsbStreamContent))
    return AnswerInterface(object, static_cast<IUsbStreamContent*>(this));
  return CStreamEngine::NonDelegatingQueryInterface(iid, object);
}

NTSTATUS CUsbStreamBase::CreateStreamCallback() {
  const NTSTATUS status = CreateAddressCallback(u"\\Callback\\CyclicControlAddr%p", this, &m_pStreamCallbackObject);
  // On failure the member is cleared, so RegisterClient refuses clients with
  // STATUS_INVALID_DEVICE_STATE and NotifyClient sends nothing.
  if (!NT_SUCCESS(status)) m_pStreamCallbackObject = nullptr;
  return status;
}

// --- Client lists ---

NTSTATUS CUsbStreamBase::AddRegisteredClient(UsbStreamClient* client) {
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_SpinLock, &oldIrql);
  // A null list counts as a failed add, so the caller gets STATUS_INSUFFICIENT_RESOURCES in that
  // case too.
  const bool added = m_pRegisteredClients && m_pRegisteredClients->AddTail(client);
  KeReleaseSpinLock(&m_SpinLock, oldIrql);
  return added ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

namespace {

// Walks the list for the record whose registration handle equals id; that handle is what
// ExRegisterCallback returned in RegisterClient. The first match wins, and with take it is
// unlinked. The function returns right after RemoveAt, so the unlinked position is never followed.
// A null list or no match yields nullptr. Callers hold the stream's spin lock.
UsbStreamClient* FindIn(CPointerList* list, PVOID id, bool take) {
  for (POINTER_LIST_POSITION position = list ? list->GetHeadPosition() : nullptr; position; position = position->next) {
    auto* client = static_cast<UsbStreamClient*>(position->item);
    if (client->registration != id) continue;
    if (take) list->RemoveAt(position);
    return client;
  }
  return nullptr;
}

// The larger key first; a new client goes in front of the first whose key is not larger.
bool InsertSorted(CPointerList* list, UsbStreamClient* client) {
  if (!list) return false;
  // Example: with keys 3, 2, 1, a new key 2 passes 3 and stops at the old 2, giving 3, new 2, old
  // 2, 1. Among equal keys, the newest comes first.
  POINTER_LIST_POSITION position = list->GetHeadPosition();
  while (position && static_cast<UsbStreamClient*>(position->item)->key > client->key) position = position->next;
  return (position ? list->InsertBefore(position, client) : list->AddTail(client)) != nullptr;
}

}  // namespace

// The returned pointer outlives the spin lock. The callers in this file use it while holding
// m_EngineLock.
UsbStreamClient* CUsbStreamBase::FindRegisteredClient(PVOID id) {
  return Locked(&m_SpinLock, [&] { return FindIn(m_pRegisteredClients, id, false); });
}
UsbStreamClient* CUsbStreamBase::FindAcquiredClient(PVOID id) {
  return Locked(&m_SpinLock, [&] { return FindIn(m_pAcquiredClients, id, false); });
}
// The Take variants unlink the record, and the caller then holds it until it is inserted elsewhere
// or freed.
UsbStreamClient* CUsbStreamBase::TakeRegisteredClient(PVOID id) {
  return Locked(&m_SpinLock, [&] { return FindIn(m_pRegisteredClients, id, true); });
}
UsbStreamClient* CUsbStreamBase::TakeAcquiredClient(PVOID id) {
  return Locked(&m_SpinLock, [&] { return FindIn(m_pAcquiredClients, id, true); });
}
UsbStreamClient* CUsbStreamBase::TakeStartedClient(PVOID id) {
  return Locked(&m_SpinLock, [&] { return FindIn(m_pStartedClients, id, true); });
}

// Both inserts keep descending key order. The head of each list is therefore its highest-key
// client: the one AcquireClient allocates for and StartClient runs.
NTSTATUS CUsbStreamBase::InsertAcquiredClient(UsbStreamClient* client) {
  return Locked(&m_SpinLock, [&] { return InsertSorted(m_pAcquiredClients, client) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES; });
}
NTSTATUS CUsbStreamBase::InsertStartedClient(UsbStreamClient* client) {
  return Locked(&m_SpinLock, [&] { return InsertSorted(m_pStartedClients, client) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES; });
}

namespace {
// item starts null, so a null list yields nullptr.
UsbStreamClient* HeadOf(CPointerList* list) {
  PVOID item = nullptr;
  if (list) list->GetHead(&item);
  return static_cast<UsbStreamClient*>(item);
}
}  // namespace

UsbStreamClient* CUsbStreamBase::GetFirstAcquiredClient() {
  return Locked(&m_SpinLock, [&] { return HeadOf(m_pAcquiredClients); });
}
UsbStreamClient* CUsbStreamBase::GetFirstStartedClient() {
  return Locked(&m_SpinLock, [&] { return HeadOf(m_pStartedClients); });
}

namespace {

// The list keeps one reference per entry: AddRef comes before linking, and Release follows if the
// add fails. Adding the same object twice makes two entries holding two references. A null object
// is rejected before any reference is taken.
NTSTATUS AddObjectTo(PKSPIN_LOCK lock, CPointerList* list, IEngineClientObject* object) {
  if (!object) return STATUS_INVALID_PARAMETER;
  object->AddRef();
  KIRQL oldIrql;
  KeAcquireSpinLock(lock, &oldIrql);
  const bool added = list && list->AddTail(object);
  KeReleaseSpinLock(lock, oldIrql);
  if (added) return STATUS_SUCCESS;
  object->Release();
  return STATUS_INSUFFICIENT_RESOURCES;
}

// Only the first entry equal to object is unlinked and only one reference is dropped, matching one
// AddObjectTo. An object not in the list returns STATUS_UNSUCCESSFUL and keeps its count.
NTSTATUS RemoveObjectFrom(PKSPIN_LOCK lock, CPointerList* list, IEngineClientObject* object) {
  bool removed = false;
  KIRQL oldIrql;
  KeAcquireSpinLock(lock, &oldIrql);
  for (POINTER_LIST_POSITION p = list ? list->GetHeadPosition() : nullptr; p; p = p->next)
    if (p->item == object) {
      list->RemoveAt(p);
      removed = true;
      break;
    }
  KeReleaseSpinLock(lock, oldIrql);
  if (!removed) return STATUS_UNSUCCESSFUL;
  object->Release();  // after the spin lock: a release may free paged memory
  return STATUS_SUCCESS;
}

}  // namespace

// StartClient adds and StopClient removes, choosing the list from the client's key and the
// engine's direction.
NTSTATUS CUsbStreamBase::AddObject1(IEngineClientObject* object) { return AddObjectTo(&m_SpinLock, m_pObjects1, object); }
NTSTATUS CUsbStreamBase::AddObject2(IEngineClientObject* object) { return AddObjectTo(&m_SpinLock, m_pObjects2, object); }
NTSTATUS CUsbStreamBase::RemoveObject1(IEngineClientObject* object) { return RemoveObjectFrom(&m_SpinLock, m_pObjects1, object); }
NTSTATUS CUsbStreamBase::RemoveObject2(IEngineClientObject* object) { return RemoveObjectFrom(&m_SpinLock, m_pObjects2, object); }

// The record must already be out of every list. Only a non-null registration is unregistered
// before the pool block is freed.
void CUsbStreamBase::FreeClient(UsbStreamClient* client) {
  if (client->registration) ExUnregisterCallback(client->registration);
  ExFreePoolWithTag(client, USB_STREAM_TAG);
}

// --- Notifications ---

void CUsbStreamBase::Notify(ULONG code, ULONG a, ULONG b, PVOID data) { NotifyClient(m_pRunning, code, a, b, data); }

// The notification lives on this stack frame. ExNotifyCallback hands its address, as the first
// argument, to each callback registered on the stream's callback object before returning, so
// receivers must copy what they keep. Every registered client receives it, and client names the
// one it concerns. For FORMAT, format points at m_CurrentFormat. Codes other than the three named
// ones carry a data pointer, with the byte count in a.
void CUsbStreamBase::NotifyClient(UsbStreamClient* client, ULONG code, ULONG a, ULONG b, PVOID data) {
  StreamNotification notification{};
  notification.client = client;
  notification.code = code;
  if (code == STREAM_NOTIFY_TRANSFER_DONE) {
    notification.done.bytes = a;
  } else if (code == STREAM_NOTIFY_FORMAT) {
    notification.format.msPerTransfer = a;
    notification.format.transfers = b;
    notification.format.format = &m_CurrentFormat;
  } else if (code == STREAM_NOTIFY_STOPPED) {
    notification.stopped.status = static_cast<NTSTATUS>(a);
  } else {
    notification.data.data = data;
    notification.data.bytes = a;
  }
  if (m_pStreamCallbackObject) ExNotifyCallback(m_pStreamCallbackObject, &notification, nullptr);
}

// Sends at DISPATCH_LEVEL, the level at which the other notifications in this file are handled.
void CUsbStreamBase::AnnounceFormat(UsbStreamClient* client, bool restart) {
  if (!client) return;
  KIRQL oldIrql;
  KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
  // The restart flag is ORed into the milliseconds value, and OnFormatApplied masks it off again.
  // The transfer count is capped at USB_STREAM_MAX_TRANSFERS, so a client that asked for more is
  // told the cap.
  NotifyClient(client, STREAM_NOTIFY_FORMAT, client->msPerTransfer | (restart ? STREAM_NOTIFY_RESTART : 0),
               std::min(client->transfers, USB_STREAM_MAX_TRANSFERS), nullptr);
  KeLowerIrql(oldIrql);
}

// --- IUsbStream: clients ---

NTSTATUS CUsbStreamBase::RegisterClient(ULONG key, const WAVEFORMATEXTENSIBLE* format, ULONG msPerTransfer,
                                    ULONG transfers, PCALLBACK_FUNCTION callback, PVOID context,
                                    UsbStreamClient** client) {
  PAGED_CODE();
  // Past this check, *client stays null on every failure path and is set only on success.
  if (!format || !client || !callback) return STATUS_INVALID_PARAMETER;
  *client = nullptr;
  CMutexLockGuard lock(m_EngineLock);
  // The format is probed on a copy, so IsFormatSupported cannot change the caller's format; the
  // record stores the caller's original.
  WAVEFORMATEXTENSIBLE probe = *format;
  NTSTATUS status = IsFormatSupported(&probe.Format);
  if (!NT_SUCCESS(status)) return status;
  if (!m_pStreamCallbackObject) return STATUS_INVALID_DEVICE_STATE;
  // The pool block is zeroed, so started begins FALSE. It is nonpaged because the wave stream's
  // callback reads the record's started flag at DISPATCH_LEVEL.
  auto* record = static_cast<UsbStreamClient*>(ExAllocatePoolZero(NonPagedPool, sizeof(UsbStreamClient), USB_STREAM_TAG));
  if (!record) return STATUS_INSUFFICIENT_RESOURCES;
  record->key = key;
  record->msPerTransfer = msPerTransfer;
  record->transfers = transfers;
  record->format = *format;
  record->direction = m_ulDirection;
  record->registration = ExRegisterCallback(m_pStreamCallbackObject, callback, context);
  // With no registration there is nothing to unregister, so the block is freed directly rather
  // than through FreeClient.
  if (!record->registration) {
    ExFreePoolWithTag(record, USB_STREAM_TAG);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  status = AddRegisteredClient(record);
  if (!NT_SUCCESS(status)) {
    FreeClient(record);
    return status;
  }
  *client = record;
  return STATUS_SUCCESS;
}

// Only records in the registered list are found; an acquired or started client gives
// STATUS_UNSUCCESSFUL. This is why DropClient stops and releases before it unregisters.
NTSTATUS CUsbStreamBase::UnregisterClient(PVOID id) {
  PAGED_CODE();
  CMutexLockGuard lock(m_EngineLock);
  UsbStreamClient* client = TakeRegisteredClient(id);
  if (!client) return STATUS_UNSUCCESSFUL;
  FreeClient(client);
  return STATUS_SUCCESS;
}

NTSTATUS CUsbStreamBase::AcquireClient(PVOID id, PULONG msPerTransfer, PULONG frame) {
  PAGED_CODE();
  CMutexLockGuard lock(m_EngineLock);
  UsbStreamClient* client = TakeRegisteredClient(id);
  if (!client) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = InsertAcquiredClient(client);
  if (!NT_SUCCESS(status)) {
    // The insert failed, so the record goes back to the registered list where the caller can still
    // unregister it. If even that fails, it is freed and id names nothing afterwards.
    if (!NT_SUCCESS(AddRegisteredClient(client))) FreeClient(client);
    return status;
  }
  ULONG reported = 0;
  // Example: with a key-2 client allocated, a newly acquired key-1 client leaves the key-2 one at
  // the head. Nothing is reallocated, and frame reports 0.
  UsbStreamClient* head = GetFirstAcquiredClient();
  if (head != m_pAllocated) {
    if (m_pAllocated) {
      // A running allocation is paused before Stop tears it down, the same order used throughout
      // this file.
      if (RunState() == USB_STREAM_RUNNING) Pause();
      Stop();
      m_pAllocated = nullptr;
    }
    status = AllocateTransfers(head, &reported);
    if (!NT_SUCCESS(status)) {
      // Only the new record is backed out. The previous allocation was already stopped, and
      // m_pAllocated stays null.
      TakeAcquiredClient(id);
      if (!NT_SUCCESS(AddRegisteredClient(client))) FreeClient(client);
      return status;
    }
    m_pAllocated = head;
    // The current format follows the allocation, so after this path succeeds m_CurrentFormat
    // describes the allocated client.
    SetCurrentFormat(head->format);
  }
  // m_pAllocated is non-null here: either it equalled the non-null head or it was just set.
  if (msPerTransfer) *msPerTransfer = m_pAllocated->msPerTransfer;
  if (frame) *frame = reported;
  return STATUS_SUCCESS;
}

NTSTATUS CUsbStreamBase::StartClient(PVOID id, ULONG startFrame, PULONG msPerTransfer, IEngineClientObject* object) {
  PAGED_CODE();
  CMutexLockGuard lock(m_EngineLock);
  // An idle engine refuses, so AcquireClient has to succeed first.
  if (RunState() == USB_STREAM_IDLE) return STATUS_INVALID_DEVICE_STATE;
  UsbStreamClient* client = FindAcquiredClient(id);
  if (!client || client->started) return STATUS_INVALID_PARAMETER;
  const bool capture = m_ulDirection != ENGINE_DIRECTION_RENDER;
  // Only key-1 and key-2 clients may bring an object, since only those keys map onto one of the
  // two object lists.
  if (object && client->key != 1 && client->key != 2) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = InsertStartedClient(client);
  if (!NT_SUCCESS(status)) return status;
  UsbStreamClient* head = GetFirstStartedClient();
  // Here the newcomer ranks below the running client. The stream keeps running, and the head hears
  // its format again without the restart bit.
  if (head == m_pRunning && RunState() == USB_STREAM_RUNNING) {
    AnnounceFormat(head, false);
    client->started = TRUE;
  } else {
    // Otherwise the new head takes over: the old run is paused, the format switched, and the
    // restart announced before Run.
    UsbStreamClient* previous = m_pRunning;
    if (RunState() == USB_STREAM_RUNNING) Pause();
    SetCurrentFormat(head->format);
    m_pRunning = head;
    AnnounceFormat(head, true);
    // started is set before Run, so data notifications from the run pass the started check in the
    // wave stream's NotifyCallback. The FORMAT announcement just before is handled there whether
    // or not the client is started.
    client->started = TRUE;
    status = Run(startFrame, TRUE);
    // If Run fails, the client is backed out of the started list. The previous running client, if
    // any, gets its format announced again but stays paused.
    if (!NT_SUCCESS(status)) {
      TakeStartedClient(id);
      client->started = FALSE;
      m_pRunning = previous;
      if (RunState() == USB_STREAM_RUNNING) Pause();
      if (previous) {
        SetCurrentFormat(previous->format);
        AnnounceFormat(previous, false);
      }
      return status;
    }
  }
  if (object) {
    // A capture engine: key 1 the first list, key 2 the second; a render engine the other way round.
    const bool first = (client->key == 1) == capture;
    status = first ? AddObject1(object) : AddObject2(object);
    if (!NT_SUCCESS(status)) return status;
  }
  // m_pRunning is non-null on both branches by this point.
  if (msPerTransfer) *msPerTransfer = m_pRunning->msPerTransfer;
  return STATUS_SUCCESS;
}

NTSTATUS CUsbStreamBase::StopClient(PVOID id, IEngineClientObject* object) {
  PAGED_CODE();
  CMutexLockGuard lock(m_EngineLock);
  UsbStreamClient* client = TakeStartedClient(id);
  if (!client) return STATUS_INVALID_PARAMETER;
  // The object is removed from the list StartClient chose for it; an object not found there is
  // ignored.
  if (object && (client->key == 1 || client->key == 2)) {
    const bool first = (client->key == 1) == (m_ulDirection != ENGINE_DIRECTION_RENDER);
    first ? RemoveObject1(object) : RemoveObject2(object);
  }
  client->started = FALSE;
  UsbStreamClient* head = GetFirstStartedClient();
  // Nothing else is started: the stream pauses but keeps its allocation, and this client stays
  // acquired.
  if (!head) {
    if (RunState() == USB_STREAM_RUNNING) Pause();
    m_pRunning = nullptr;
    return STATUS_SUCCESS;
  }
  // The stopped client was not the running one, so the run continues untouched.
  if (head == m_pRunning) return STATUS_SUCCESS;
  if (RunState() == USB_STREAM_RUNNING) Pause();
  // A different client now heads the started list. The allocation is rebuilt for it, and it runs
  // again from the frame AllocateTransfers reports.
  Stop();
  m_pAllocated = nullptr;
  m_pRunning = head;
  ULONG frame = 0;
  NTSTATUS status = AllocateTransfers(head, &frame);
  if (!NT_SUCCESS(status)) {
    // On failure nothing runs and m_pAllocated stays null.
    m_pRunning = nullptr;
    return status;
  }
  m_pAllocated = head;
  SetCurrentFormat(head->format);
  RunAgain(head, frame);
  return STATUS_SUCCESS;
}

NTSTATUS CUsbStreamBase::ReleaseClient(PVOID id) {
  PAGED_CODE();
  CMutexLockGuard lock(m_EngineLock);
  UsbStreamClient* client = FindAcquiredClient(id);
  if (!client) return STATUS_INVALID_PARAMETER;
  if (client->started) {
    // Released while started: it stops first, so no list keeps a freed client.
    TakeStartedClient(id);
    client->started = FALSE;
    if (m_pRunning == client) {
      if (RunState() == USB_STREAM_RUNNING) Pause();
      // Becomes null when no other client is started.
      m_pRunning = GetFirstStartedClient();
    }
  }
  TakeAcquiredClient(id);
  UsbStreamClient* head = GetFirstAcquiredClient();
  NTSTATUS status = STATUS_SUCCESS;
  if (!head) {
    if (RunState() == USB_STREAM_RUNNING) Pause();
    if (RunState() == USB_STREAM_ALLOCATED) Stop();
    m_pAllocated = nullptr;
    m_pRunning = nullptr;
  } else if (RunState() == USB_STREAM_ALLOCATED) {
    // A client still started at the head was paused by the release, or waited while the released
    // one held the allocation: it runs again.
    const bool runAgain = GetFirstStartedClient() == head;
    // Example: A (key 2) is allocated and running, and B (key 1) is started behind it. Releasing A
    // pauses it and makes B m_pRunning. The acquired head is now B, which differs from
    // m_pAllocated and heads the started list, so the allocation is rebuilt for B and RunAgain
    // starts it.
    if (head != m_pAllocated || runAgain) {
      Stop();
      m_pAllocated = nullptr;
      ULONG frame = 0;
      status = AllocateTransfers(head, &frame);
      if (NT_SUCCESS(status)) {
        m_pAllocated = head;
        SetCurrentFormat(head->format);
        if (runAgain) RunAgain(head, frame);
      }
    }
  }
  // The record returns to the registered list so UnregisterClient can find it. An allocation error
  // is still returned, though the client is released either way.
  if (!NT_SUCCESS(AddRegisteredClient(client))) FreeClient(client);
  return status;
}

// Sets the running client and announces a restart. The run starts five frames past the one passed
// in, and a failed Run tears the allocation down with Stop.
void CUsbStreamBase::RunAgain(UsbStreamClient* client, ULONG frame) {
  m_pRunning = client;
  AnnounceFormat(client, true);
  if (!NT_SUCCESS(Run(frame + 5, TRUE))) Stop();
}

// --- Processing nodes ---

void CUsbStreamBase::SetNodesFormat() {
  // The count is reread on each pass, and a null node list gives zero passes. The walk stops at
  // the first node whose SetFormat fails, so later nodes keep their old format; a slot GetAt
  // cannot read is skipped.
  for (ULONG i = 0; i < (m_pProcessNodes ? m_pProcessNodes->GetCount() : 0); ++i) {
    PVOID node = nullptr;
    if (m_pProcessNodes->GetAt(i, &node) && !NT_SUCCESS(static_cast<PPROCESSNODE>(node)->SetFormat(&m_CurrentFormat)))
      break;
  }
}

// Same walk as SetNodesFormat: the first ResetState failure ends it.
void CUsbStreamBase::ResetNodes() {
  for (ULONG i = 0; i < (m_pProcessNodes ? m_pProcessNodes->GetCount() : 0); ++i) {
    PVOID node = nullptr;
    if (m_pProcessNodes->GetAt(i, &node) && !NT_SUCCESS(static_cast<PPROCESSNODE>(node)->ResetState())) break;
  }
}

