/*
 * Creates and runs the port objects that PcNewPort hands out for the topology and wave-cyclic
 * class ids. CPort<Type> takes its port and miniport interfaces from a small type struct and
 * answers interface queries. CPortBase keeps the state both kinds share: the bound miniport, its
 * filter descriptor, per-pin instance counts and the enabled-event list, with the counts and the
 * list guarded by one spin lock. Init must come first; until it binds a miniport, instance claims
 * fail. A port counts the references its miniport took during Init, and when releases bring the
 * count down to that number, it gives the miniport back so both can be freed.
 */
#include <type_traits>

#include "platform/portcls/port_internal.h"

namespace qm::portcls {

CPortBase::~CPortBase() { ReleaseChildren(); }

ULONG CPortBase::NonDelegatingRelease() {
  // Worked case: the miniport took 2 references in Init and the client holds 1, so the count is 3.
  // The client's release makes it 2, which equals m_lMiniportReferences, so ReleaseChildren drops
  // the miniport. Once the miniport's own 2 references are released, the count reaches 0 and the
  // port is deleted.
  const LONG count = InterlockedDecrement(&m_lRefCount);
  if (count == 0) {
    m_lRefCount = 1;  // the destructor's releases must not come back through zero
    delete this;
  } else if (count == m_lMiniportReferences && m_pMiniport) {
    ReleaseChildren();  // may free this port: nothing of it is touched afterwards
  }
  // Returns the count read before ReleaseChildren, so no member is read after the port may already
  // be gone.
  return static_cast<ULONG>(count);
}

// Clears every field before calling Release. That Release may drop the port's last reference and
// run the destructor, which calls this method again and must then find nothing left to release.
// Afterwards Initialized() is false and instance claims fail.
void CPortBase::ReleaseChildren() {
  PMINIPORT miniport = m_pMiniport;
  m_pMiniport = nullptr;
  m_pDescriptor = nullptr;
  m_lMiniportReferences = 0;
  if (m_pInstances) ExFreePoolWithTag(m_pInstances, kPortTag);
  m_pInstances = nullptr;
  if (miniport) miniport->Release();
}

// Returns false when the port is unbound, when pinId is at or past PinCount, or when the pin's
// count has reached limit. With limit 1, the first claim moves the count from 0 to 1 and returns
// true; a second claim returns false until a release brings the count back to 0.
bool CPortBase::ClaimGlobalInstance(ULONG pinId, ULONG limit) {
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_EventLock, &oldIrql);
  const bool room = m_pInstances && m_pDescriptor && pinId < m_pDescriptor->PinCount && m_pInstances[pinId] < limit;
  if (room) ++m_pInstances[pinId];
  KeReleaseSpinLock(&m_EventLock, oldIrql);
  return room;
}

void CPortBase::ReleaseGlobalInstance(ULONG pinId) {
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_EventLock, &oldIrql);
  // A zero count is left alone, so an extra release cannot wrap the ULONG around.
  if (m_pInstances && m_pDescriptor && pinId < m_pDescriptor->PinCount && m_pInstances[pinId]) --m_pInstances[pinId];
  KeReleaseSpinLock(&m_EventLock, oldIrql);
}

void CPortBase::AddEventToEventList(PKSEVENT_ENTRY eventEntry) {
  if (!eventEntry) return;
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_EventLock, &oldIrql);
  // A null Flink marks an entry that is on no list, so adding the same entry twice inserts it only
  // once.
  if (!eventEntry->ListEntry.Flink) InsertTailList(&m_Events, &eventEntry->ListEntry);  // not on the list yet
  KeReleaseSpinLock(&m_EventLock, oldIrql);
}

bool CPortBase::RemoveEvent(PKSEVENT_ENTRY eventEntry) {
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_EventLock, &oldIrql);
  const bool listed = eventEntry->ListEntry.Flink != nullptr;
  if (listed) {
    RemoveEntryList(&eventEntry->ListEntry);
    // Nulling both links restores the not-listed mark. A later add can then insert the entry
    // again, and a second RemoveEvent returns false.
    eventEntry->ListEntry.Flink = eventEntry->ListEntry.Blink = nullptr;
  }
  KeReleaseSpinLock(&m_EventLock, oldIrql);
  return listed;
}

// Holds the lock for the whole walk, so no entry is added or removed midway. A null set matches
// any set, and pinId or nodeId is compared only when its flag is TRUE. For example, with set null,
// id 13 and both flags FALSE, every record whose item id is 13 is signalled.
void CPortBase::GenerateEventList(const GUID* set, ULONG eventId, BOOLEAN pinEvent, ULONG pinId, BOOLEAN nodeEvent,
                                  ULONG nodeId) {
  qm::kernel::AssertIrqlAtMost(DISPATCH_LEVEL, "IPortEvents::GenerateEventList");
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_EventLock, &oldIrql);
  for (LIST_ENTRY* link = m_Events.Flink; link != &m_Events; link = link->Flink) {
    // Every entry on m_Events must be the entry member of an EventRecord, because the record is
    // recovered from the link's address.
    auto* record = CONTAINING_RECORD(link, EventRecord, entry.ListEntry);
    if (set && !IsEqualGUIDAligned(*record->item->Set, *set)) continue;
    if (record->item->Id != eventId) continue;
    if (pinEvent && record->pinId != pinId) continue;
    if (nodeEvent && record->nodeId != nodeId) continue;
    SignalEvent(record);
    // Counts each record signalled, so one call may add several or none.
    __atomic_add_fetch(&m_ulSignalled, 1, __ATOMIC_SEQ_CST);
  }
  KeReleaseSpinLock(&m_EventLock, oldIrql);
}

void SignalEvent(EventRecord* record) {
  if (record->event) KeSetEvent(record->event, 8 /* IO_SOUND_INCREMENT */, FALSE);
}

// Only objects that answer IID_IPortClsPortObject yield a pointer. The reference that query adds
// is dropped at once, so the result stays valid only while the caller keeps unknown.
CPortBase* CPortBase::FromUnknown(PUNKNOWN unknown) {
  if (!unknown) return nullptr;
  PVOID object = nullptr;
  if (!NT_SUCCESS(unknown->QueryInterface(IID_IPortClsPortObject, &object)) || !object) return nullptr;
  auto* port = static_cast<CPortBase*>(object);
  port->NonDelegatingRelease();  // the caller's reference through unknown keeps it
  return port;
}

// Binds at most once: a call on a bound port fails. Every failure path resets m_pDevice, so the
// port stays unbound.
NTSTATUS CPortBase::InitPort(PDEVICE_OBJECT deviceObject, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                             PRESOURCELIST resourceList) {
  PAGED_CODE();
  if (m_pMiniport) return STATUS_INVALID_DEVICE_STATE;
  if (!deviceObject || !unknownMiniport) return STATUS_INVALID_PARAMETER;
  m_pDevice = deviceObject;
  PMINIPORT miniport = nullptr;
  // Counting the port's references around the binding measures what the miniport's Init took on
  // it. For example, 1 before and 2 after gives taken = 1, which is stored only on success.
  const LONG before = ReferenceCount();
  NTSTATUS status = BindMiniport(unknownMiniport, unknownAdapter, resourceList, &miniport);
  const LONG taken = ReferenceCount() - before;
  if (!NT_SUCCESS(status)) {
    m_pDevice = nullptr;
    return status;
  }
  PPCFILTER_DESCRIPTOR descriptor = nullptr;
  status = miniport->GetDescription(&descriptor);
  // A success with no descriptor is treated as failure, because the pin count is read from the
  // descriptor.
  if (NT_SUCCESS(status) && !descriptor) status = STATUS_INVALID_DEVICE_REQUEST;
  if (!NT_SUCCESS(status)) {
    DbgPrint("IPort::Init: the miniport has no filter descriptor (%x)\n", status);
    miniport->Release();
    m_pDevice = nullptr;
    return status;
  }
  // With no pins, no array is allocated and m_pInstances stays null, so every instance claim
  // fails.
  if (descriptor->PinCount) {
    m_pInstances = static_cast<ULONG*>(
        ExAllocatePoolZero(NonPagedPool, size_t{descriptor->PinCount} * sizeof(ULONG), kPortTag));
    if (!m_pInstances) {
      miniport->Release();
      m_pDevice = nullptr;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  // These fields are set only after every step has succeeded, so Initialized() never reports a
  // half-bound port.
  m_pMiniport = miniport;
  m_pDescriptor = descriptor;
  m_lMiniportReferences = taken;
  return STATUS_SUCCESS;
}

NTSTATUS CPortBase::DeviceProperty(DEVICE_REGISTRY_PROPERTY deviceProperty, ULONG bufferLength, PVOID propertyBuffer,
                                   PULONG resultLength) {
  PAGED_CODE();
  // Fails before Init, because m_pDevice is set only there.
  if (!m_pDevice) return STATUS_INVALID_DEVICE_STATE;
  return IoGetDeviceProperty(m_pDevice, deviceProperty, bufferLength, propertyBuffer, resultLength);
}

namespace {

// The miniport interface and the port interface of each port type.
struct TopologyType {
  using Port = IPortTopology;
  using Miniport = IMiniportTopology;
  static constexpr const GUID& kPortIid = IID_IPortTopology;
  static constexpr const GUID& kMiniportIid = IID_IMiniportTopology;
};
struct WaveCyclicType {
  using Port = IPortWaveCyclic;
  using Miniport = IMiniportWaveCyclic;
  static constexpr const GUID& kPortIid = IID_IPortWaveCyclic;
  static constexpr const GUID& kMiniportIid = IID_IMiniportWaveCyclic;
};

// The port type's own interface; the wave-cyclic one adds Notify.
template <typename Port>
class CPortInterface : public Port {};

template <>
class CPortInterface<IPortWaveCyclic> : public IPortWaveCyclic {
 public:
  // A null service group is ignored.
  void Notify(PSERVICEGROUP serviceGroup) override {
    if (serviceGroup) serviceGroup->RequestService();
  }
};

template <typename Type>
class CPort : public CPortInterface<typename Type::Port>,
              public IUnregisterSubdevice,
              public IUnregisterPhysicalConnection,
              public IPortEvents,
              public IPortClsVersion,
              public CPortBase {
 public:
  explicit CPort(PUNKNOWN outerUnknown) : CPortBase(outerUnknown) {}
  DECLARE_STD_UNKNOWN()

  void AddEventToEventList(PKSEVENT_ENTRY eventEntry) override { CPortBase::AddEventToEventList(eventEntry); }
  void GenerateEventList(GUID* set, ULONG eventId, BOOLEAN pinEvent, ULONG pinId, BOOLEAN nodeEvent,
                         ULONG nodeId) override {
    CPortBase::GenerateEventList(set, eventId, pinEvent, pinId, nodeEvent, nodeId);
  }
  DWORD GetVersion() override { return PortClsVersion(); }
  // True only for the wave-cyclic type, decided at compile time.
  bool Streams() const override { return std::is_same_v<typename Type::Port, IPortWaveCyclic>; }

  PPORT PortInterface() override { return static_cast<typename Type::Port*>(this); }

  NTSTATUS Init(PDEVICE_OBJECT deviceObject, PIRP, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                PRESOURCELIST resourceList) override {
    return InitPort(deviceObject, unknownMiniport, unknownAdapter, resourceList);
  }
  NTSTATUS GetDeviceProperty(DEVICE_REGISTRY_PROPERTY deviceProperty, ULONG bufferLength, PVOID propertyBuffer,
                             PULONG resultLength) override {
    return DeviceProperty(deviceProperty, bufferLength, propertyBuffer, resultLength);
  }

  // unknown must be one of these ports; anything else returns STATUS_INVALID_PARAMETER.
  NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT deviceObject, PUNKNOWN unknown) override {
    CPortBase* port = FromUnknown(unknown);
    if (!port) return STATUS_INVALID_PARAMETER;
    return qm::portcls::UnregisterSubdevice(deviceObject, port);
  }
  NTSTATUS UnregisterPhysicalConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromUnknown, ULONG fromPin,
                                        PUNKNOWN toUnknown, ULONG toPin) override {
    CPortBase* from = FromUnknown(fromUnknown);
    CPortBase* to = FromUnknown(toUnknown);
    if (!from || !to) return STATUS_INVALID_PARAMETER;
    return UnregisterConnection(deviceObject, from, fromPin, to, toPin);
  }

 protected:
  // A query that succeeds with a null object is reported as STATUS_INVALID_PARAMETER; other
  // failures keep their status. If the miniport's Init fails, the query's reference is released.
  // On success, that same reference is the one handed back in *miniport.
  NTSTATUS BindMiniport(PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter, PRESOURCELIST resourceList,
                        PMINIPORT* miniport) override {
    PVOID object = nullptr;
    NTSTATUS status = unknownMiniport->QueryInterface(Type::kMiniportIid, &object);
    if (!NT_SUCCESS(status) || !object) {
      DbgPrint("IPort::Init: the miniport does not answer the port's miniport interface\n");
      return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
    }
    auto* typed = static_cast<typename Type::Miniport*>(object);
    status = typed->Init(unknownAdapter, resourceList, static_cast<typename Type::Port*>(this));
    if (!NT_SUCCESS(status)) {
      typed->Release();
      return status;
    }
    *miniport = typed;
    return STATUS_SUCCESS;
  }
};

template <typename Type>
NTSTATUS CPort<Type>::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  // IUnknown, IPort and the type's own iid all return the same Type::Port pointer that
  // PortInterface returns.
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IPort) ||
      IsEqualGUIDAligned(iid, Type::kPortIid))
    return AnswerInterface(object, static_cast<typename Type::Port*>(this));
  if (IsEqualGUIDAligned(iid, IID_IUnregisterSubdevice))
    return AnswerInterface(object, static_cast<IUnregisterSubdevice*>(this));
  if (IsEqualGUIDAligned(iid, IID_IUnregisterPhysicalConnection))
    return AnswerInterface(object, static_cast<IUnregisterPhysicalConnection*>(this));
  if (IsEqualGUIDAligned(iid, IID_IPortEvents)) return AnswerInterface(object, static_cast<IPortEvents*>(this));
  if (IsEqualGUIDAligned(iid, IID_IPortClsVersion)) return AnswerInterface(object, static_cast<IPortClsVersion*>(this));
  // Hands out the CPortBase pointer itself, not an interface, with a reference that FromUnknown
  // drops. A null object falls through to CUnknown.
  if (IsEqualGUIDAligned(iid, IID_IPortClsPortObject) && object) {
    *object = static_cast<CPortBase*>(this);
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
  }
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

template <typename Type>
NTSTATUS NewPort(PPORT* outPort) {
  auto* port = new (NonPagedPool, kPortTag) CPort<Type>(nullptr);
  if (!port) return STATUS_INSUFFICIENT_RESOURCES;
  // The caller receives the IPort pointer and its reference through this query.
  return port->NonDelegatingQueryInterface(IID_IPort, reinterpret_cast<PVOID*>(outPort));
}

}  // namespace

}  // namespace qm::portcls

NTSTATUS PcNewPort(PPORT* outPort, REFCLSID classId) {
  PAGED_CODE();
  if (!outPort) return STATUS_INVALID_PARAMETER;
  *outPort = nullptr;
  if (IsEqualGUIDAligned(classId, CLSID_PortTopology)) return qm::portcls::NewPort<qm::portcls::TopologyType>(outPort);
  if (IsEqualGUIDAligned(classId, CLSID_PortWaveCyclic))
    return qm::portcls::NewPort<qm::portcls::WaveCyclicType>(outPort);
  return STATUS_INVALID_PARAMETER;
}
