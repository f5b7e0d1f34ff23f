// The subdevices and physical connections registered on each device, and the checks a filter
// descriptor must pass before its subdevice is registered.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/portcls/port_internal.h"
#include "platform/win/text.h"

namespace qm::portcls {
namespace {

// One registered subdevice (pool record, so fault injection reaches the registration).
struct Registration {
  // The device the record belongs to. Lookups match device and port together, so one port can be
  // registered on different devices.
  PDEVICE_OBJECT device;
  // Taken when the record enters the book and dropped by UnregisterSubdevice after the record is
  // freed.
  CPortBase* port;          // holds a reference
  UNICODE_STRING* links;    // an adapter device's subdevice: one interface per category, in order
  // Counts up one link at a time, so a failure part way leaves it naming just the strings that
  // must be disabled and freed.
  ULONG linkCount;
  // RegisterSubdevice sizes the record as offsetof(Registration, name) plus the name and its
  // terminator; a 5-character name takes 6 WCHARs.
  WCHAR name[1];            // terminated, allocated with the record
};

// Registers and enables an interface of every category of the subdevice on the adapter's physical
// device, the subdevice's name as reference string. Nothing for another device.
NTSTATUS RegisterInterfaces(Registration* r) {
  // A null physical device or a descriptor without categories leaves links null and linkCount
  // zero, which FreeRegistration accepts.
  PDEVICE_OBJECT physical = AdapterPhysicalDevice(r->device);
  const PCFILTER_DESCRIPTOR* d = r->port->Descriptor();
  if (!physical || d->CategoryCount == 0) return STATUS_SUCCESS;
  // Zeroed so each UNICODE_STRING starts empty before IoRegisterDeviceInterface fills it.
  r->links = static_cast<UNICODE_STRING*>(
      ExAllocatePoolZero(NonPagedPool, d->CategoryCount * sizeof(UNICODE_STRING), kSubdeviceTag));
  if (!r->links) return STATUS_INSUFFICIENT_RESOURCES;
  UNICODE_STRING reference;
  RtlInitUnicodeString(&reference, r->name);
  // Read once for all categories. When the adapter is not openable, the interfaces stay registered
  // but disabled until SetSubdeviceInterfaces enables them.
  const bool enable = AdapterOpenable(r->device);
  for (ULONG i = 0; i < d->CategoryCount; ++i) {
    NTSTATUS status = IoRegisterDeviceInterface(physical, &d->Categories[i], &reference, &r->links[r->linkCount]);
    // Returning here leaves linkCount at the number already registered, so the caller's
    // FreeRegistration undoes exactly those.
    if (!NT_SUCCESS(status)) return status;
    ++r->linkCount;
    // links[i] is the entry just filled, since linkCount equalled i before the increment.
    if (enable) IoSetDeviceInterfaceState(&r->links[i], TRUE);
  }
  return STATUS_SUCCESS;
}

// Undoes a record in any state RegisterSubdevice can leave it. It disables and frees the linkCount
// registered links, then frees the array if one was allocated, then the record with its name.
void FreeRegistration(Registration* r) {
  for (ULONG i = 0; i < r->linkCount; ++i) {
    IoSetDeviceInterfaceState(&r->links[i], FALSE);  // not found when disabled already
    RtlFreeUnicodeString(&r->links[i]);
  }
  if (r->links) ExFreePoolWithTag(r->links, kSubdeviceTag);
  ExFreePoolWithTag(r, kSubdeviceTag);
}

// A physical connection from a pin of one port to a pin of another on the same device. It is a
// pool record, freed by the unregister paths.
struct Connection {
  PDEVICE_OBJECT device;
  CPortBase* from;
  ULONG fromPin;
  CPortBase* to;
  ULONG toPin;
};

// No lock is held while driver code runs: a port released here may take its miniport with it.
struct Book {
  // Guards both vectors; every function below that reads or changes them holds it.
  std::mutex mutex;
  // The book owns these records from the push in RegisterSubdevice until UnregisterSubdevice
  // erases and frees them.
  std::vector<Registration*> subdevices;
  // RegisterConnection admits only ports registered on the device, and UnregisterSubdevice drops
  // every connection naming the port it removes. Each stored connection therefore names two
  // registered ports.
  std::vector<Connection*> connections;
};

// Created on first use and shared by all devices; entries are told apart by their device pointer.
Book& TheBook() {
  static Book* book = new Book;  // never destroyed: ports may be released from static destructors
  return *book;
}

// The caller must hold book.mutex. Returns the first record matching both device and port, or
// null.
Registration* FindLocked(Book& book, PDEVICE_OBJECT device, const CPortBase* port) {
  for (Registration* r : book.subdevices)
    if (r->device == device && r->port == port) return r;
  return nullptr;
}

// The view is valid only while the record lives, so it is used under the lock.
std::u16string_view NameOf(const Registration* r) { return r->name; }

// The attribute lets the compiler check each call's arguments against its format.
std::string Text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Text(const char* format, ...) {
  // Messages longer than 159 characters are cut by vsnprintf, which always terminates the buffer.
  char line[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return line;
}

// A connection end names an existing pin of the filter, or an existing node (any of its pins).
std::string CheckEnd(const PCFILTER_DESCRIPTOR& d, ULONG index, const char* end, ULONG node, ULONG pin) {
  // PCFILTER_NODE as the node makes the end a pin of the filter itself, checked against PinCount.
  // Otherwise the node index is checked against NodeCount and its pin number is not examined. With
  // 2 pins, from pin 2 gives "connection 0: from pin 2 does not exist".
  if (node == PCFILTER_NODE && pin >= d.PinCount) return Text("connection %u: %s pin %u does not exist", index, end, pin);
  if (node != PCFILTER_NODE && node >= d.NodeCount)
    return Text("connection %u: %s node %u does not exist", index, end, node);
  return {};
}

// What registration refuses: a descriptor whose tables or connections name what is not there.
std::string CheckStructure(const PCFILTER_DESCRIPTOR* descriptor) {
  // A null descriptor is the only case reported without reading a field.
  if (!descriptor) return "no filter descriptor";
  const PCFILTER_DESCRIPTOR& d = *descriptor;
  // The pin table is indexed below with the stride of PCPIN_DESCRIPTOR, so a table of another
  // element size is refused rather than misread.
  if (d.PinCount && d.PinSize != sizeof(PCPIN_DESCRIPTOR))
    return Text("pin size %u, not %zu", d.PinSize, sizeof(PCPIN_DESCRIPTOR));
  // Each count-with-null-table check comes before the loops below that index that table.
  if (d.PinCount && !d.Pins) return Text("%u pins without a pin table", d.PinCount);
  if (d.NodeCount && d.NodeSize != sizeof(PCNODE_DESCRIPTOR))
    return Text("node size %u, not %zu", d.NodeSize, sizeof(PCNODE_DESCRIPTOR));
  if (d.NodeCount && !d.Nodes) return Text("%u nodes without a node table", d.NodeCount);
  if (d.ConnectionCount && !d.Connections) return Text("%u connections without a table", d.ConnectionCount);
  if (d.CategoryCount && !d.Categories) return Text("%u categories without a table", d.CategoryCount);
  for (ULONG i = 0; i < d.PinCount; ++i) {
    // A pin with no data ranges passes; otherwise both the array and every entry in it must be
    // present.
    const KSPIN_DESCRIPTOR& pin = d.Pins[i].KsPinDescriptor;
    if (pin.DataRangesCount && !pin.DataRanges) return Text("pin %u: %u data ranges without a table", i, pin.DataRangesCount);
    for (ULONG r = 0; r < pin.DataRangesCount; ++r)
      if (!pin.DataRanges[r]) return Text("pin %u: data range %u is missing", i, r);
  }
  for (ULONG i = 0; i < d.ConnectionCount; ++i) {
    const PCCONNECTION_DESCRIPTOR& c = d.Connections[i];
    // The from end is checked first, so when both ends are wrong the message names the from end.
    std::string problem = CheckEnd(d, i, "from", c.FromNode, c.FromNodePin);
    if (problem.empty()) problem = CheckEnd(d, i, "to", c.ToNode, c.ToNodePin);
    if (!problem.empty()) return problem;
  }
  return {};
}

// A node that no connection names: no pin reaches it. Registration takes such a filter (the node is
// only unreachable) and notes it.
std::string FindUnconnectedNode(const PCFILTER_DESCRIPTOR& d) {
  // Reports only the lowest-numbered node no connection names. For example, three nodes with
  // connections naming only nodes 0 and 1 give "node 2 is in no connection".
  for (ULONG n = 0; n < d.NodeCount; ++n) {
    bool connected = false;
    for (ULONG i = 0; i < d.ConnectionCount && !connected; ++i)
      connected = d.Connections[i].FromNode == n || d.Connections[i].ToNode == n;
    if (!connected) return Text("node %u is in no connection", n);
  }
  return {};
}

}  // namespace

// Returns the structural problem if there is one, else the unconnected-node note, else empty. The
// descriptor is dereferenced only after CheckStructure has passed it, which rules out null.
std::string CheckFilterDescriptor(const PCFILTER_DESCRIPTOR* descriptor) {
  std::string problem = CheckStructure(descriptor);
  return problem.empty() ? FindUnconnectedNode(*descriptor) : problem;
}

// Checks run in order: arguments, port initialisation, then descriptor structure; the
// unconnected-node check only prints a note. The record and its interfaces are built before the
// lock is taken. A duplicate is therefore found only afterwards, and its interfaces are torn down
// again.
NTSTATUS RegisterSubdevice(PDEVICE_OBJECT deviceObject, PCWSTR name, CPortBase* port) {
  if (!deviceObject || !name || !name[0] || !port) return STATUS_INVALID_PARAMETER;
  if (!port->Initialized()) {
    DbgPrint("PcRegisterSubdevice: the port is not initialised\n");
    return STATUS_INVALID_PARAMETER;
  }
  std::string problem = CheckStructure(port->Descriptor());
  if (!problem.empty()) {
    DbgPrint("PcRegisterSubdevice(%ws): %s\n", name, problem.c_str());
    return STATUS_INVALID_PARAMETER;
  }
  if (std::string note = FindUnconnectedNode(*port->Descriptor()); !note.empty())
    DbgPrint("PcRegisterSubdevice(%ws): %s (registered all the same)\n", name, note.c_str());
  // The length excludes the terminator; the copy below takes length + 1 so the terminator comes
  // along.
  size_t length = std::char_traits<char16_t>::length(name);
  auto* record = static_cast<Registration*>(
      ExAllocatePoolZero(NonPagedPool, offsetof(Registration, name) + (length + 1) * sizeof(WCHAR), kSubdeviceTag));
  if (!record) return STATUS_INSUFFICIENT_RESOURCES;
  record->device = deviceObject;
  record->port = port;
  std::copy(name, name + length + 1, record->name);
  NTSTATUS interfaces = RegisterInterfaces(record);
  if (!NT_SUCCESS(interfaces)) {
    FreeRegistration(record);
    return interfaces;
  }
  Book& book = TheBook();
  {
    std::lock_guard<std::mutex> guard(book.mutex);
    NTSTATUS refusal = STATUS_SUCCESS;
    // The loop visits every record of the device without stopping, so with several matches the
    // last one decides the status.
    for (Registration* r : book.subdevices) {
      if (r->device != deviceObject) continue;
      // The same port twice on one device is refused. A different port whose name matches ignoring
      // case is a collision.
      if (r->port == port) refusal = STATUS_INVALID_PARAMETER;
      else if (qm::win::EqualsNoCase(NameOf(r), std::u16string_view(name, length))) refusal = STATUS_OBJECT_NAME_COLLISION;
    }
    if (NT_SUCCESS(refusal)) {
      // The book's reference is taken under the lock, so the record and its reference enter the
      // book together.
      port->PortInterface()->AddRef();
      book.subdevices.push_back(record);
      return STATUS_SUCCESS;
    }
    FreeRegistration(record);
    DbgPrint("PcRegisterSubdevice(%ws): %s\n", name,
             refusal == STATUS_OBJECT_NAME_COLLISION ? "the name is taken" : "the port is registered already");
    return refusal;
  }
}

NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT deviceObject, CPortBase* port) {
  // PAGED_CODE asserts the caller runs at an IRQL where paging is allowed.
  PAGED_CODE();
  Book& book = TheBook();
  Registration* record;
  std::vector<Connection*> gone;
  {
    std::lock_guard<std::mutex> guard(book.mutex);
    // Only one record can match the pair, since RegisterSubdevice refuses a second.
    record = FindLocked(book, deviceObject, port);
    if (!record) return STATUS_NOT_FOUND;
    book.subdevices.erase(std::find(book.subdevices.begin(), book.subdevices.end(), record));
    // Moves every connection of this device that starts or ends at the port to the back, keeping
    // the rest in order; the moved ones are freed after the lock is released.
    auto keep = std::stable_partition(book.connections.begin(), book.connections.end(), [&](Connection* c) {
      return !(c->device == deviceObject && (c->from == port || c->to == port));
    });
    gone.assign(keep, book.connections.end());
    book.connections.erase(keep, book.connections.end());
  }
  // Freeing, interface teardown and the release all run without the lock. Release comes last
  // because it may destroy the port.
  for (Connection* c : gone) ExFreePoolWithTag(c, kConnectionTag);
  FreeRegistration(record);
  port->PortInterface()->Release();
  return STATUS_SUCCESS;
}

// Each returned port carries one added reference that the caller must release. The vector is a
// snapshot; later registrations or removals do not change it.
std::vector<CPortBase*> ReferenceSubdevices(PDEVICE_OBJECT deviceObject) {
  Book& book = TheBook();
  std::lock_guard<std::mutex> guard(book.mutex);
  std::vector<CPortBase*> ports;
  for (Registration* r : book.subdevices) {
    if (r->device != deviceObject) continue;
    r->port->PortInterface()->AddRef();
    ports.push_back(r->port);
  }
  return ports;
}

void UnregisterAllSubdevices(PDEVICE_OBJECT deviceObject) {
  // Iterates the snapshot rather than the book, which UnregisterSubdevice changes. The snapshot's
  // reference keeps each port alive through the book's Release. If another thread removed the port
  // first, the call returns STATUS_NOT_FOUND and only this reference is dropped.
  for (CPortBase* port : ReferenceSubdevices(deviceObject)) {
    UnregisterSubdevice(deviceObject, port);
    port->PortInterface()->Release();  // may let the port and its miniport go
  }
}

void SetSubdeviceInterfaces(PDEVICE_OBJECT deviceObject, BOOLEAN enable) {
  Book& book = TheBook();
  // Holds copies of the UNICODE_STRING headers only; their buffers stay owned by the
  // registrations, so these copies are never freed.
  std::vector<UNICODE_STRING> links;
  {
    std::lock_guard<std::mutex> guard(book.mutex);
    for (Registration* r : book.subdevices)
      if (r->device == deviceObject) links.insert(links.end(), r->links, r->links + r->linkCount);
  }
  // The links stay the registrations' while the device's requests are serialised.
  for (UNICODE_STRING& link : links) IoSetDeviceInterfaceState(&link, enable);
}

// Matches device and name ignoring case, then returns the link registered for the category, or
// empty. links[i] belongs to Categories[i], the order RegisterInterfaces used. Length counts
// bytes, so a 40-byte link yields 20 characters.
std::u16string SubdeviceLink(PDEVICE_OBJECT deviceObject, std::u16string_view name, const GUID& category) {
  Book& book = TheBook();
  std::lock_guard<std::mutex> guard(book.mutex);
  for (Registration* r : book.subdevices) {
    if (r->device != deviceObject || !qm::win::EqualsNoCase(NameOf(r), name)) continue;
    const PCFILTER_DESCRIPTOR* d = r->port->Descriptor();
    for (ULONG i = 0; i < r->linkCount && d; ++i)
      if (IsEqualGUIDAligned(d->Categories[i], category))
        return std::u16string(r->links[i].Buffer, r->links[i].Length / sizeof(WCHAR));
  }
  return {};
}

// The record is allocated before the lock is taken; on refusal it is freed after the lock is
// released.
NTSTATUS RegisterConnection(PDEVICE_OBJECT deviceObject, CPortBase* from, ULONG fromPin, CPortBase* to, ULONG toPin) {
  auto* record = static_cast<Connection*>(ExAllocatePoolZero(NonPagedPool, sizeof(Connection), kConnectionTag));
  if (!record) return STATUS_INSUFFICIENT_RESOURCES;
  *record = Connection{deviceObject, from, fromPin, to, toPin};
  Book& book = TheBook();
  const char* problem = nullptr;
  {
    std::lock_guard<std::mutex> guard(book.mutex);
    // Both ports must be registered on this device; only then are their descriptors read for pin
    // counts.
    if (!FindLocked(book, deviceObject, from) || !FindLocked(book, deviceObject, to)) {
      problem = "a port is not a subdevice of the device";
    } else if (fromPin >= from->Descriptor()->PinCount || toPin >= to->Descriptor()->PinCount) {
      problem = "a pin does not exist";
    } else {
      // A duplicate must match all five fields. The reverse direction, or the same ports with
      // other pins, is a new connection.
      for (Connection* c : book.connections)
        if (c->device == deviceObject && c->from == from && c->fromPin == fromPin && c->to == to && c->toPin == toPin)
          problem = "the connection is registered already";
    }
    if (!problem) {
      book.connections.push_back(record);
      return STATUS_SUCCESS;
    }
  }
  ExFreePoolWithTag(record, kConnectionTag);
  DbgPrint("PcRegisterPhysicalConnection(%u -> %u): %s\n", fromPin, toPin, problem);
  return STATUS_INVALID_PARAMETER;
}

// Removes the first connection matching all five fields and frees it outside the lock; returns
// STATUS_NOT_FOUND when none matches.
NTSTATUS UnregisterConnection(PDEVICE_OBJECT deviceObject, CPortBase* from, ULONG fromPin, CPortBase* to,
                              ULONG toPin) {
  Book& book = TheBook();
  Connection* found = nullptr;
  {
    std::lock_guard<std::mutex> guard(book.mutex);
    auto it = std::find_if(book.connections.begin(), book.connections.end(), [&](Connection* c) {
      return c->device == deviceObject && c->from == from && c->fromPin == fromPin && c->to == to && c->toPin == toPin;
    });
    if (it == book.connections.end()) return STATUS_NOT_FOUND;
    found = *it;
    book.connections.erase(it);
  }
  ExFreePoolWithTag(found, kConnectionTag);
  return STATUS_SUCCESS;
}

// AddRef runs under the lock while the record is still in the book, so the port keeps the book's
// reference until this one is taken. The caller owns the returned reference; null when no name
// matches ignoring case.
CPortBase* ReferenceSubdevice(PDEVICE_OBJECT deviceObject, std::u16string_view name) {
  Book& book = TheBook();
  std::lock_guard<std::mutex> guard(book.mutex);
  for (Registration* r : book.subdevices) {
    if (r->device != deviceObject || !qm::win::EqualsNoCase(NameOf(r), name)) continue;
    r->port->PortInterface()->AddRef();
    return r->port;
  }
  return nullptr;
}

// The interface pointers are copied without an added reference.
std::vector<SubdeviceInfo> Subdevices(PDEVICE_OBJECT deviceObject) {
  Book& book = TheBook();
  std::lock_guard<std::mutex> guard(book.mutex);
  std::vector<SubdeviceInfo> result;
  for (Registration* r : book.subdevices)
    if (r->device == deviceObject)
      result.push_back(SubdeviceInfo{std::u16string(NameOf(r)), r->port->PortInterface(), r->port->Descriptor()});
  return result;
}

std::vector<PhysicalConnectionInfo> PhysicalConnections(PDEVICE_OBJECT deviceObject) {
  Book& book = TheBook();
  std::lock_guard<std::mutex> guard(book.mutex);
  // An end whose port has no registration on the device gets an empty name.
  auto name = [&](CPortBase* port) {
    Registration* r = FindLocked(book, deviceObject, port);
    return r ? std::u16string(NameOf(r)) : std::u16string();
  };
  std::vector<PhysicalConnectionInfo> result;
  for (Connection* c : book.connections)
    if (c->device == deviceObject) result.push_back(PhysicalConnectionInfo{name(c->from), c->fromPin, name(c->to), c->toPin});
  return result;
}

}  // namespace qm::portcls

// FromUnknown returns null for an unknown that is not a port, and that is refused here; the
// remaining argument checks belong to RegisterSubdevice.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT deviceObject, PCWSTR name, PUNKNOWN unknown) {
  PAGED_CODE();
  qm::portcls::CPortBase* port = qm::portcls::CPortBase::FromUnknown(unknown);
  if (!port) return STATUS_INVALID_PARAMETER;
  return qm::portcls::RegisterSubdevice(deviceObject, name, port);
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromUnknown, ULONG fromPin,
                                      PUNKNOWN toUnknown, ULONG toPin) {
  PAGED_CODE();
  qm::portcls::CPortBase* from = qm::portcls::CPortBase::FromUnknown(fromUnknown);
  qm::portcls::CPortBase* to = qm::portcls::CPortBase::FromUnknown(toUnknown);
  // A null device or an unknown that is not a port is refused before the book is consulted.
  if (!deviceObject || !from || !to) return STATUS_INVALID_PARAMETER;
  return qm::portcls::RegisterConnection(deviceObject, from, fromPin, to, toPin);
}
