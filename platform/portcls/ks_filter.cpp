// Filters opened on subdevices, and the dispatch of property and event requests through the
// miniport's automation tables (and port-class's own pin and connection sets).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/kernel/poison.h"
#include "platform/portcls/ks_object.h"

namespace qm::portcls {
namespace {

// Sixteen bytes set to kGuardByte follow every non-empty value buffer. If any of them has changed
// after the handler returns, the request ends in a bug check.
constexpr size_t kGuardBytes = 16;
constexpr UCHAR kGuardByte = 0xFD;
// Requests larger than this are refused before anything is allocated.
constexpr size_t kMaxRequestBytes = 0x10000;
// Value buffers larger than 1 MiB (0x100000 bytes) are refused along with oversized requests.
constexpr size_t kMaxValueBytes = 0x100000;
// Stands in the node field of a request that names no node, and in an event record's pinId when
// the event belongs to the filter.
constexpr ULONG kNoNode = 0xFFFFFFFF;

// The item of the table with the set and id (items of the table's own item size).
template <typename Item>
const Item* FindItem(const Item* items, ULONG count, ULONG itemSize, const GUID& set, ULONG id) {
  // A table with no items of this kind finds nothing, and the caller then answers
  // STATUS_NOT_FOUND.
  if (!items) return nullptr;
  // An item size of zero means the item struct's own size. A larger size is used as the stride, so
  // any extra bytes a driver puts after each item are stepped over.
  if (itemSize == 0) itemSize = sizeof(Item);
  // An item size smaller than the struct is refused, because reading Set and Id would then run
  // into the next item.
  if (itemSize < sizeof(Item)) return nullptr;
  const auto* bytes = reinterpret_cast<const UCHAR*>(items);
  for (ULONG i = 0; i < count; ++i) {
    const auto* item = reinterpret_cast<const Item*>(bytes + size_t{i} * itemSize);
    // Items whose Set is null are skipped. The first item matching both set and id wins.
    if (item->Set && IsEqualGUIDAligned(*item->Set, set) && item->Id == id) return item;
  }
  return nullptr;
}

const PCPROPERTY_ITEM* FindPropertyItem(const PCAUTOMATION_TABLE* table, const GUID& set, ULONG id) {
  return table ? FindItem(table->Properties, table->PropertyCount, table->PropertyItemSize, set, id) : nullptr;
}

const PCEVENT_ITEM* FindEventItem(const PCAUTOMATION_TABLE* table, const GUID& set, ULONG id) {
  return table ? FindItem(table->Events, table->EventCount, table->EventItemSize, set, id) : nullptr;
}

// Where a request goes: the automation table, the node and the instance's offset.
struct Target {
  // STATUS_SUCCESS, or the reason the request names no valid target. When it fails, the other
  // fields are not used.
  NTSTATUS status;
  const PCAUTOMATION_TABLE* table;
  ULONG node;
  // How many request bytes come before the instance data: 32 (a KSP_NODE) for a node request, 24
  // (a KSPROPERTY) otherwise.
  size_t instanceOffset;
};

// A node's request (the topology flag) names its node after the identifier; a pin's goes to the
// pin's table, any other to the filter's. The instance follows what was read.
Target Route(const PCFILTER_DESCRIPTOR* descriptor, KsPin* pin, std::span<const UCHAR> request, bool topology) {
  if (topology) {
    // KSE_NODE has the same size and NodeId offset as KSP_NODE, so event requests are routed by
    // this same code.
    if (request.size() < sizeof(KSP_NODE)) return {STATUS_INVALID_BUFFER_SIZE, nullptr, kNoNode, 0};
    ULONG node;
    // The node id is copied out rather than read in place, because the request bytes need not be
    // aligned.
    std::memcpy(&node, request.data() + offsetof(KSP_NODE, NodeId), sizeof node);
    if (node >= descriptor->NodeCount || !descriptor->Nodes)
      return {STATUS_INVALID_DEVICE_REQUEST, nullptr, kNoNode, 0};
    // Nodes are strided by the descriptor's NodeSize, not by sizeof. A NodeSize of 24 puts node 2
    // at byte 48.
    const auto* nodeDescriptor = reinterpret_cast<const PCNODE_DESCRIPTOR*>(
        reinterpret_cast<const UCHAR*>(descriptor->Nodes) + size_t{node} * descriptor->NodeSize);
    // The node's table may be null. In that case the lookup finds no item and the request ends as
    // STATUS_NOT_FOUND.
    return {STATUS_SUCCESS, nodeDescriptor->AutomationTable, node, sizeof(KSP_NODE)};
  }
  if (pin) {
    // Pin descriptors are strided by PinSize in the same way, using the pin's own id.
    const auto* pinDescriptor = reinterpret_cast<const PCPIN_DESCRIPTOR*>(
        reinterpret_cast<const UCHAR*>(descriptor->Pins) + size_t{pin->PinId()} * descriptor->PinSize);
    return {STATUS_SUCCESS, pinDescriptor->AutomationTable, kNoNode, sizeof(KSPROPERTY)};
  }
  return {STATUS_SUCCESS, descriptor->AutomationTable, kNoNode, sizeof(KSPROPERTY)};
}

// The bug-check detail names only the first 32 bits of the set GUID and the id. snprintf cuts it
// to 256 bytes.
[[noreturn]] void HandlerViolation(const KSPROPERTY& property, const std::string& problem) {
  char detail[256];
  std::snprintf(detail, sizeof detail, "property handler of {%08X-...} id %u: %s", property.Set.Data1, property.Id,
                problem.c_str());
  qm::kernel::BugCheck("DRIVER_VERIFIER_DETECTED_VIOLATION", detail);
}

// A pool copy of bytes, freed with the scope.
class Capture {
 public:
  // Allocates size + extra bytes from paged pool. When both are zero nothing is allocated and
  // data() stays null.
  Capture(size_t size, size_t extra) : size_(size) {
    if (size + extra) data_ = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, size + extra, kRequestTag));
  }
  // Freed on scope exit, so every early return in DispatchProperty releases both copies.
  ~Capture() {
    if (data_) ExFreePoolWithTag(data_, kRequestTag);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  UCHAR* data() const { return data_; }
  // Also true when nothing was asked for, so an empty value buffer is not treated as an allocation
  // failure.
  bool ok() const { return data_ != nullptr || size_ == 0; }

 private:
  size_t size_;
  UCHAR* data_ = nullptr;
};

}  // namespace

// --- Filters ---

KsFilter::KsFilter(CPortBase* port) : m_pPort(port) {
  // The filter holds its own reference on the port interface until its destructor, so the port
  // outlives it.
  m_pPort->PortInterface()->AddRef();
  // The lock guards the per-pin instance counters and the m_Events list.
  KeInitializeSpinLock(&m_Lock);
}

KsFilter::~KsFilter() {
  // Allocated only by Init, and only when the filter has pins.
  if (m_pInstances) ExFreePoolWithTag(m_pInstances, kFilterTag);
  m_pPort->PortInterface()->Release();
}

// Events are unlinked one at a time under the spin lock. Port removal, the REMOVE handler and the
// free all run after the lock is released, because that code is paged. The loop ends when the list
// is empty.
void KsFilter::Close() {
  PAGED_CODE();
  for (;;) {
    EventRecord* record = nullptr;
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_Lock, &oldIrql);
    if (m_Events.Flink != &m_Events) {
      record = CONTAINING_RECORD(m_Events.Flink, EventRecord, owner);
      RemoveEntryList(&record->owner);
    }
    KeReleaseSpinLock(&m_Lock, oldIrql);
    if (!record) break;
    m_pPort->RemoveEvent(&record->entry);
    CallEventHandler(record, nullptr, PCEVENT_VERB_REMOVE, nullptr);
    FreeEvent(record);
  }
}

// Allocates one zeroed counter per pin type. A filter with no pins succeeds without an array.
bool KsFilter::Init() {
  const ULONG pins = Descriptor()->PinCount;
  if (pins == 0) return true;
  m_pInstances = static_cast<ULONG*>(ExAllocatePoolZero(NonPagedPool, size_t{pins} * sizeof(ULONG), kFilterTag));
  return m_pInstances != nullptr;
}

// Claims a global instance first, then a per-filter one, and gives the global claim back if the
// filter has no room. With MaxFilterInstanceCount 1, the first pin takes the count to 1. A second
// pin finds 1 < 1 false, releases its global claim and gets STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS KsFilter::ClaimInstance(ULONG pinId) {
  const PCFILTER_DESCRIPTOR* descriptor = Descriptor();
  if (pinId >= descriptor->PinCount || !m_pInstances) return STATUS_INVALID_DEVICE_REQUEST;
  const PCPIN_DESCRIPTOR& pin = descriptor->Pins[pinId];
  // A limit of zero on either count means the pin takes no instances at all.
  if (pin.MaxFilterInstanceCount == 0 || pin.MaxGlobalInstanceCount == 0) return STATUS_INVALID_DEVICE_REQUEST;
  if (!m_pPort->ClaimGlobalInstance(pinId, pin.MaxGlobalInstanceCount)) return STATUS_INSUFFICIENT_RESOURCES;
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_Lock, &oldIrql);
  const bool room = m_pInstances[pinId] < pin.MaxFilterInstanceCount;
  if (room) ++m_pInstances[pinId];
  KeReleaseSpinLock(&m_Lock, oldIrql);
  if (!room) {
    m_pPort->ReleaseGlobalInstance(pinId);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

void KsFilter::ReleaseInstance(ULONG pinId) {
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_Lock, &oldIrql);
  // The count never drops below zero, but the port's global count is released in every case.
  if (m_pInstances && pinId < Descriptor()->PinCount && m_pInstances[pinId]) --m_pInstances[pinId];
  KeReleaseSpinLock(&m_Lock, oldIrql);
  m_pPort->ReleaseGlobalInstance(pinId);
}

// An out-of-range pin, or a filter without counters, reads as zero instances.
ULONG KsFilter::Instances(ULONG pinId) const {
  return m_pInstances && pinId < Descriptor()->PinCount ? m_pInstances[pinId] : 0;
}

// --- Properties ---

KsReply DispatchProperty(KsFilter* filter, KsPin* pin, std::span<const uint8_t> property, std::span<uint8_t> value,
                         PIRP irp) {
  PAGED_CODE();
  // The request must hold at least a 24-byte KSPROPERTY and at most 64 KiB.
  if (property.size() < sizeof(KSPROPERTY) || property.size() > kMaxRequestBytes || value.size() > kMaxValueBytes)
    return {STATUS_INVALID_BUFFER_SIZE, 0};
  // The handler works on port-class's copies, never on the caller's memory.
  Capture request(property.size(), 0);
  if (!request.ok()) return {STATUS_INSUFFICIENT_RESOURCES, 0};
  std::memcpy(request.data(), property.data(), property.size());
  KSPROPERTY header;
  // The header is copied out of the captured bytes because they need not be aligned.
  std::memcpy(&header, request.data(), sizeof header);
  // Exactly one of GET, SET and BASICSUPPORT must be set. Flags 0 and GET|SET (3) are both
  // rejected. SETSUPPORT and RELATIONS bits are masked out here.
  const ULONG verb = header.Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
  if (verb != KSPROPERTY_TYPE_GET && verb != KSPROPERTY_TYPE_SET && verb != KSPROPERTY_TYPE_BASICSUPPORT)
    return {STATUS_INVALID_PARAMETER, 0};
  const bool topology = (header.Flags & KSPROPERTY_TYPE_TOPOLOGY) != 0;

  CPortBase* port = filter->Port();
  const PCFILTER_DESCRIPTOR* descriptor = port->Descriptor();
  if (!descriptor) return {STATUS_INVALID_DEVICE_STATE, 0};
  OwnPropertyHandler own = nullptr;
  // Port-class's own pin and connection properties are looked up first for requests that name no
  // node. They take precedence over a miniport item with the same set and id.
  const PCPROPERTY_ITEM* item = topology ? nullptr : FindOwnProperty(pin != nullptr, header.Set, header.Id, &own);
  // Route still runs when an own handler matched, because it supplies the node and the instance
  // offset.
  Target target = Route(descriptor, pin, std::span<const UCHAR>(request.data(), property.size()), topology);
  if (!NT_SUCCESS(target.status)) return {target.status, 0};
  if (!item) item = FindPropertyItem(target.table, header.Set, header.Id);
  if (!item || (!own && !item->Handler)) return {STATUS_NOT_FOUND, 0};

  const ULONG valueSize = static_cast<ULONG>(value.size());
  // A verb the item does not list is refused, except BASICSUPPORT. That verb falls back to a
  // 4-byte reply of the item's GET/SET access flags.
  if (!(item->Flags & verb)) {
    if (verb != KSPROPERTY_TYPE_BASICSUPPORT) return {STATUS_INVALID_DEVICE_REQUEST, 0};
    // An item without its own basic support: its access flags.
    const ULONG access = item->Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET);
    // An empty value buffer gets STATUS_BUFFER_OVERFLOW with the needed size, 4. A buffer of 1 to
    // 3 bytes gets STATUS_BUFFER_TOO_SMALL with the same size.
    if (valueSize == 0) return {STATUS_BUFFER_OVERFLOW, sizeof access};
    if (valueSize < sizeof access) return {STATUS_BUFFER_TOO_SMALL, sizeof access};
    std::memcpy(value.data(), &access, sizeof access);
    return {STATUS_SUCCESS, sizeof access};
  }

  Capture captured(valueSize, valueSize ? kGuardBytes : 0);
  if (!captured.ok()) return {STATUS_INSUFFICIENT_RESOURCES, 0};
  UCHAR* buffer = captured.data();
  if (valueSize) {
    // SET hands the handler a copy of the caller's data. GET and BASICSUPPORT get poisoned bytes,
    // so CheckWrittenBytes can later tell which bytes the handler wrote.
    if (verb == KSPROPERTY_TYPE_SET) std::memcpy(buffer, value.data(), valueSize);
    else qm::kernel::PoisonBytes(buffer, 0, valueSize);
    std::memset(buffer + valueSize, kGuardByte, kGuardBytes);
  }
  PCPROPERTY_REQUEST call{};
  call.MajorTarget = port->Miniport();
  call.MinorTarget = pin ? static_cast<PUNKNOWN>(pin->Stream()) : nullptr;
  call.Node = target.node;
  call.PropertyItem = item;
  call.Verb = header.Flags;
  // A 40-byte node request gives 8 bytes of instance after offset 32. A bare 24-byte KSPROPERTY
  // gives 0 bytes and a null Instance.
  call.InstanceSize = static_cast<ULONG>(property.size() - target.instanceOffset);
  call.Instance = call.InstanceSize ? request.data() + target.instanceOffset : nullptr;
  call.ValueSize = valueSize;
  call.Value = valueSize ? buffer : nullptr;
  call.Irp = irp;
  // No lock of port-class is held: a handler may register or unregister subdevices.
  const NTSTATUS status = own ? own(filter, pin, &call) : item->Handler(&call);

  if (valueSize && std::any_of(buffer + valueSize, buffer + valueSize + kGuardBytes,
                               [](UCHAR b) { return b != kGuardByte; }))
    HandlerViolation(header, "it wrote past the end of the value buffer");
  // The handler reports the bytes it wrote, or the bytes it needs, in call.ValueSize.
  const ULONG reported = call.ValueSize;
  // These two statuses hand the needed size back as information, whatever the buffer size was.
  if ((status == STATUS_BUFFER_OVERFLOW && valueSize == 0) || status == STATUS_BUFFER_TOO_SMALL)
    return {status, reported};  // a size query, or the size it needs
  // Severity bits of 3 mark an error, for example 0xC0000001 >> 30 == 3. Errors return no bytes.
  // Warnings and successes go on to the checks below.
  if ((static_cast<ULONG>(status) >> 30) == 3) return {status, 0};
  // Reporting more bytes than the buffer holds is a handler fault and ends in a bug check.
  if (reported > valueSize)
    HandlerViolation(header, "it reported " + std::to_string(reported) + " bytes of a " + std::to_string(valueSize) +
                                 "-byte value buffer");
  // A set returns no information bytes.
  if (verb == KSPROPERTY_TYPE_SET) return {status, 0};
  // Any non-empty description CheckWrittenBytes returns for the first reported bytes ends in a bug
  // check.
  std::string problem = qm::kernel::CheckWrittenBytes(buffer, 0, valueSize, reported);
  if (!problem.empty()) HandlerViolation(header, problem);
  // Only the reported bytes are copied back. The rest of the caller's buffer is left as it was.
  std::memcpy(value.data(), buffer, reported);
  return {status, reported};
}

// --- Events ---

NTSTATUS KsFilter::CallEventHandler(EventRecord* record, KsPin* pin, ULONG verb, PIRP irp) {
  PCEVENT_REQUEST call{};
  call.MajorTarget = m_pPort->Miniport();
  call.MinorTarget = pin ? static_cast<PUNKNOWN>(pin->Stream()) : nullptr;
  call.Node = record->nodeId;
  call.EventItem = record->item;
  call.EventEntry = &record->entry;
  call.Verb = verb;
  call.Irp = irp;
  // An event item without a handler accepts every verb.
  return record->item->Handler ? record->item->Handler(&call) : STATUS_SUCCESS;
}

void KsFilter::FreeEvent(EventRecord* record) {
  // Only events referenced from a client handle are dereferenced. Kernel event objects passed with
  // KSEVENTF_EVENT_OBJECT were never referenced here.
  if (record->referenced && record->event) ObDereferenceObject(record->event);
  ExFreePoolWithTag(record, kEventTag);
}

NTSTATUS KsFilter::EnableEvent(KsPin* pin, std::span<const uint8_t> event, PKSEVENTDATA data, PIRP irp) {
  PAGED_CODE();
  if (event.size() < sizeof(KSEVENT) || event.size() > kMaxRequestBytes) return STATUS_INVALID_BUFFER_SIZE;
  if (!data) return STATUS_INVALID_PARAMETER;
  KSEVENT header;
  std::memcpy(&header, event.data(), sizeof header);
  const bool topology = (header.Flags & KSEVENT_TYPE_TOPOLOGY) != 0;
  const ULONG verb = header.Flags & (KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_ONESHOT | KSEVENT_TYPE_BASICSUPPORT);
  // A node's event is routed through the same code as properties, so the node checks and node
  // tables apply to it too.
  Target target = Route(Descriptor(), pin, event, topology);
  if (!NT_SUCCESS(target.status)) return target.status;
  const PCEVENT_ITEM* item = FindEventItem(target.table, header.Set, header.Id);
  if (!item) return STATUS_NOT_FOUND;
  // The verb is checked after the item lookup, so an unknown event reports STATUS_NOT_FOUND first.
  // ONESHOT alone, and ENABLE|ONESHOT (3), are both rejected.
  if (verb != KSEVENT_TYPE_ENABLE && verb != KSEVENT_TYPE_BASICSUPPORT) return STATUS_INVALID_PARAMETER;

  // The record is zeroed, so event stays null and referenced stays false until a notification type
  // sets them.
  auto* record = static_cast<EventRecord*>(ExAllocatePoolZero(NonPagedPool, sizeof(EventRecord), kEventTag));
  if (!record) return STATUS_INSUFFICIENT_RESOURCES;
  record->item = item;
  record->pinId = pin ? pin->PinId() : kNoNode;
  record->nodeId = target.node;
  record->port = m_pPort;
  // A support query runs the handler with PCEVENT_VERB_SUPPORT and frees the record. It is never
  // listed, so nothing needs to be disabled afterwards.
  if (verb == KSEVENT_TYPE_BASICSUPPORT) {
    NTSTATUS status = CallEventHandler(record, pin, PCEVENT_VERB_SUPPORT, irp);
    FreeEvent(record);
    return status;
  }
  NTSTATUS status = STATUS_SUCCESS;
  // Only kernel event objects and event handles of the caller are accepted. Every other KSEVENTF_
  // type gets STATUS_NOT_SUPPORTED.
  switch (data->NotificationType) {
    case KSEVENTF_EVENT_OBJECT:
      record->event = static_cast<PKEVENT>(data->EventObject.Event);
      if (!record->event) status = STATUS_INVALID_PARAMETER;
      break;
    case KSEVENTF_EVENT_HANDLE:
      status = ReferenceClientEvent(data->EventHandle.Event, &record->event);
      record->referenced = NT_SUCCESS(status);
      break;
    default:
      status = STATUS_NOT_SUPPORTED;
      break;
  }
  if (NT_SUCCESS(status)) {
    // The entry carries the client's record before the ADD handler runs. That record address is
    // what DisableEvent later matches on.
    record->entry.EventData = data;
    record->entry.NotificationType = data->NotificationType;
    record->entry.EventItem = reinterpret_cast<const KSEVENT_ITEM*>(item);
    status = CallEventHandler(record, pin, PCEVENT_VERB_ADD, irp);
  }
  if (!NT_SUCCESS(status)) {
    // The port is asked to drop the entry on every failure, including those that came before the
    // ADD handler ran.
    m_pPort->RemoveEvent(&record->entry);
    FreeEvent(record);
    return status;
  }
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_Lock, &oldIrql);
  // New events go to the tail of the list, so the oldest record with a given client address is
  // matched first.
  InsertTailList(&m_Events, &record->owner);
  KeReleaseSpinLock(&m_Lock, oldIrql);
  return STATUS_SUCCESS;
}

// Finds the record by the address of the client's KSEVENTDATA. An address enabled twice needs one
// disable for each enable.
NTSTATUS KsFilter::DisableEvent(PKSEVENTDATA data, PIRP irp) {
  PAGED_CODE();
  EventRecord* record = nullptr;
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_Lock, &oldIrql);
  for (LIST_ENTRY* link = m_Events.Flink; link != &m_Events; link = link->Flink) {
    auto* candidate = CONTAINING_RECORD(link, EventRecord, owner);
    if (candidate->entry.EventData != data) continue;
    record = candidate;
    RemoveEntryList(link);
    break;
  }
  KeReleaseSpinLock(&m_Lock, oldIrql);
  // An address with no enabled event gets STATUS_UNSUCCESSFUL.
  if (!record) return STATUS_UNSUCCESSFUL;
  m_pPort->RemoveEvent(&record->entry);
  // The REMOVE handler runs outside the lock, with no pin passed even for a pin's event.
  CallEventHandler(record, nullptr, PCEVENT_VERB_REMOVE, irp);
  FreeEvent(record);
  return STATUS_SUCCESS;
}

// --- The host's entry points ---

NTSTATUS KsOpenFilter(PDEVICE_OBJECT device, std::u16string_view name, KsObject** filter) {
  PAGED_CODE();
  if (!filter) return STATUS_INVALID_PARAMETER;
  *filter = nullptr;
  // The subdevice is found by name, and the port comes back with a reference on its interface.
  CPortBase* port = ReferenceSubdevice(device, name);
  if (!port) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto* object = new (NonPagedPool, kFilterTag) KsFilter(port);
  // This drops the lookup's reference whether or not the allocation succeeded. When it did
  // succeed, the constructor has already taken the filter's own reference.
  port->PortInterface()->Release();  // the filter holds its own
  if (!object) return STATUS_INSUFFICIENT_RESOURCES;
  object->NonDelegatingAddRef();
  if (!object->Init()) {
    // On failure this drops the filter's only reference, which the constructor's AddRef balances
    // in the destructor.
    object->NonDelegatingRelease();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *filter = object;
  return STATUS_SUCCESS;
}

void KsClose(KsObject* object) {
  if (!object) return;
  // Close removes the object's enabled events before its reference is dropped.
  object->Close();
  object->NonDelegatingRelease();
}

KsReply KsProperty(KsObject* object, std::span<const uint8_t> property, std::span<uint8_t> value, PIRP irp) {
  if (!object) return {STATUS_INVALID_PARAMETER, 0};
  // For a pin, Filter() gives the filter it was created on, and Pin() selects the pin's table and
  // stream.
  return DispatchProperty(object->Filter(), object->Pin(), property, value, irp);
}

KsReply KsEnableEvent(KsObject* object, std::span<const uint8_t> event, PKSEVENTDATA data, PIRP irp) {
  if (!object) return {STATUS_INVALID_PARAMETER, 0};
  // Event requests never return information bytes.
  return {object->Filter()->EnableEvent(object->Pin(), event, data, irp), 0};
}

KsReply KsDisableEvent(KsObject* object, PKSEVENTDATA data, PIRP irp) {
  if (!object) return {STATUS_INVALID_PARAMETER, 0};
  return {object->Filter()->DisableEvent(data, irp), 0};
}

}  // namespace qm::portcls
