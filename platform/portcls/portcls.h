// The port-class library, structural part: ports (topology and wave-cyclic) that bind a driver's
// miniport, subdevices registered under a name on the adapter's device with their filter
// descriptors checked, physical connections between subdevices, and their removal.
//
// Lifetimes: a registered subdevice holds its port; a port holds its miniport from Init until the
// port itself goes. Every object here is a pool object, so fault injection reaches it.
#pragma once

#include <string>
#include <vector>

#include "platform/kernel/wdm.h"
#include "platform/portcls/ks.h"
#include "platform/portcls/ksmedia.h"
#include "platform/portcls/wave_format.h"

// The I/O request (the kernel's I/O part); ports only pass it on.
struct IRP;
using PIRP = IRP*;

class IResourceList;  // the adapter's hardware resources; a USB adapter has none
using PRESOURCELIST = IResourceList*;

// --- Automation tables: the properties, methods and events of a filter, pin or node ---

struct PCPROPERTY_REQUEST;
struct PCMETHOD_REQUEST;
struct PCEVENT_REQUEST;
using PCPFNPROPERTY_HANDLER = NTSTATUS (*)(PCPROPERTY_REQUEST* propertyRequest);
using PCPFNMETHOD_HANDLER = NTSTATUS (*)(PCMETHOD_REQUEST* methodRequest);
using PCPFNEVENT_HANDLER = NTSTATUS (*)(PCEVENT_REQUEST* eventRequest);

struct PCPROPERTY_ITEM {
  const GUID* Set;
  ULONG Id;
  ULONG Flags;
  PCPFNPROPERTY_HANDLER Handler;
};
struct PCMETHOD_ITEM {
  const GUID* Set;
  ULONG Id;
  ULONG Flags;
  PCPFNMETHOD_HANDLER Handler;
};
struct PCEVENT_ITEM {
  const GUID* Set;
  ULONG Id;
  ULONG Flags;
  PCPFNEVENT_HANDLER Handler;
};
static_assert(sizeof(PCPROPERTY_ITEM) == 24 && sizeof(PCMETHOD_ITEM) == 24 && sizeof(PCEVENT_ITEM) == 24);

struct PCAUTOMATION_TABLE {
  ULONG PropertyItemSize;
  ULONG PropertyCount;
  const PCPROPERTY_ITEM* Properties;
  ULONG MethodItemSize;
  ULONG MethodCount;
  const PCMETHOD_ITEM* Methods;
  ULONG EventItemSize;
  ULONG EventCount;
  const PCEVENT_ITEM* Events;
  ULONG Reserved;
};
using PPCAUTOMATION_TABLE = PCAUTOMATION_TABLE*;
static_assert(sizeof(PCAUTOMATION_TABLE) == 56);
static_assert(offsetof(PCAUTOMATION_TABLE, Methods) == 24 && offsetof(PCAUTOMATION_TABLE, Events) == 40);

// What a property item's Flags and a request's Verb hold.
inline constexpr ULONG PCPROPERTY_ITEM_FLAG_GET = KSPROPERTY_TYPE_GET;
inline constexpr ULONG PCPROPERTY_ITEM_FLAG_SET = KSPROPERTY_TYPE_SET;
inline constexpr ULONG PCPROPERTY_ITEM_FLAG_BASICSUPPORT = KSPROPERTY_TYPE_BASICSUPPORT;
inline constexpr ULONG PCEVENT_ITEM_FLAG_ENABLE = KSEVENT_TYPE_ENABLE;
inline constexpr ULONG PCEVENT_ITEM_FLAG_ONESHOT = KSEVENT_TYPE_ONESHOT;
inline constexpr ULONG PCEVENT_ITEM_FLAG_BASICSUPPORT = KSEVENT_TYPE_BASICSUPPORT;
inline constexpr ULONG PCEVENT_VERB_NONE = 0;
inline constexpr ULONG PCEVENT_VERB_ADD = 1;
inline constexpr ULONG PCEVENT_VERB_REMOVE = 2;
inline constexpr ULONG PCEVENT_VERB_SUPPORT = 4;

// One property request as a handler gets it. The instance and the value are port-class's copies:
// the value buffer holds ValueSize bytes (null when the client gave none); the handler sets
// ValueSize to the bytes it wrote (or, with STATUS_BUFFER_OVERFLOW or STATUS_BUFFER_TOO_SMALL, to
// the size it needs), and port-class returns no more than that.
struct PCPROPERTY_REQUEST {
  PUNKNOWN MajorTarget;  // the miniport
  PUNKNOWN MinorTarget;  // the pin's stream for a pin's property, else null
  ULONG Node;            // the node of a node's property, else ULONG(-1)
  const PCPROPERTY_ITEM* PropertyItem;
  ULONG Verb;            // KSPROPERTY_TYPE_GET, _SET or _BASICSUPPORT (with _TOPOLOGY for a node)
  ULONG InstanceSize;
  PVOID Instance;        // what follows KSPROPERTY, or KSNODEPROPERTY for a node
  ULONG ValueSize;
  PVOID Value;
  PIRP Irp;
};
using PPCPROPERTY_REQUEST = PCPROPERTY_REQUEST*;
static_assert(sizeof(PCPROPERTY_REQUEST) == 72);
static_assert(offsetof(PCPROPERTY_REQUEST, Node) == 16 && offsetof(PCPROPERTY_REQUEST, PropertyItem) == 24 &&
              offsetof(PCPROPERTY_REQUEST, Verb) == 32 && offsetof(PCPROPERTY_REQUEST, InstanceSize) == 36 &&
              offsetof(PCPROPERTY_REQUEST, Instance) == 40 && offsetof(PCPROPERTY_REQUEST, ValueSize) == 48 &&
              offsetof(PCPROPERTY_REQUEST, Value) == 56 && offsetof(PCPROPERTY_REQUEST, Irp) == 64);

// One event request as a handler gets it: add (enable), remove (disable) or support.
struct PCEVENT_REQUEST {
  PUNKNOWN MajorTarget;
  PUNKNOWN MinorTarget;
  ULONG Node;
  const PCEVENT_ITEM* EventItem;
  PKSEVENT_ENTRY EventEntry;  // for PCEVENT_VERB_ADD: hand it to IPortEvents::AddEventToEventList
  ULONG Verb;
  PIRP Irp;
};
using PPCEVENT_REQUEST = PCEVENT_REQUEST*;
static_assert(sizeof(PCEVENT_REQUEST) == 56);
static_assert(offsetof(PCEVENT_REQUEST, EventItem) == 24 && offsetof(PCEVENT_REQUEST, EventEntry) == 32 &&
              offsetof(PCEVENT_REQUEST, Verb) == 40 && offsetof(PCEVENT_REQUEST, Irp) == 48);

// --- Filter descriptors: what a miniport's GetDescription hands the port ---

struct PCPIN_DESCRIPTOR {
  ULONG MaxGlobalInstanceCount;
  ULONG MaxFilterInstanceCount;
  ULONG MinFilterInstanceCount;
  const PCAUTOMATION_TABLE* AutomationTable;
  KSPIN_DESCRIPTOR KsPinDescriptor;
};
using PPCPIN_DESCRIPTOR = PCPIN_DESCRIPTOR*;
static_assert(sizeof(PCPIN_DESCRIPTOR) == 112);
static_assert(offsetof(PCPIN_DESCRIPTOR, AutomationTable) == 16 && offsetof(PCPIN_DESCRIPTOR, KsPinDescriptor) == 24);

struct PCNODE_DESCRIPTOR {
  ULONG Flags;
  const PCAUTOMATION_TABLE* AutomationTable;
  const GUID* Type;
  const GUID* Name;
};
using PPCNODE_DESCRIPTOR = PCNODE_DESCRIPTOR*;
static_assert(sizeof(PCNODE_DESCRIPTOR) == 32);
static_assert(offsetof(PCNODE_DESCRIPTOR, Type) == 16 && offsetof(PCNODE_DESCRIPTOR, Name) == 24);

// A connection inside a filter: node PCFILTER_NODE means a pin of the filter itself. Node pin 0 is
// a node's output, 1 onwards its inputs.
inline constexpr ULONG PCFILTER_NODE = 0xFFFFFFFF;
struct PCCONNECTION_DESCRIPTOR {
  ULONG FromNode;
  ULONG FromNodePin;
  ULONG ToNode;
  ULONG ToNodePin;
};
using PPCCONNECTION_DESCRIPTOR = PCCONNECTION_DESCRIPTOR*;
static_assert(sizeof(PCCONNECTION_DESCRIPTOR) == 16);

struct PCFILTER_DESCRIPTOR {
  ULONG Version;
  const PCAUTOMATION_TABLE* AutomationTable;
  ULONG PinSize;  // sizeof(PCPIN_DESCRIPTOR)
  ULONG PinCount;
  const PCPIN_DESCRIPTOR* Pins;
  ULONG NodeSize;  // sizeof(PCNODE_DESCRIPTOR)
  ULONG NodeCount;
  const PCNODE_DESCRIPTOR* Nodes;
  ULONG ConnectionCount;
  const PCCONNECTION_DESCRIPTOR* Connections;
  ULONG CategoryCount;
  const GUID* Categories;
};
using PPCFILTER_DESCRIPTOR = PCFILTER_DESCRIPTOR*;
static_assert(sizeof(PCFILTER_DESCRIPTOR) == 80);
static_assert(offsetof(PCFILTER_DESCRIPTOR, PinSize) == 16 && offsetof(PCFILTER_DESCRIPTOR, Pins) == 24 &&
              offsetof(PCFILTER_DESCRIPTOR, Nodes) == 40 && offsetof(PCFILTER_DESCRIPTOR, ConnectionCount) == 48 &&
              offsetof(PCFILTER_DESCRIPTOR, Connections) == 56 && offsetof(PCFILTER_DESCRIPTOR, Categories) == 72);

// --- Class and interface identifiers ---

inline constexpr GUID CLSID_PortTopology = {0xB4C90A32, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID CLSID_PortWaveCyclic = {0xB4C90A2A, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IPort = {0xB4C90A25, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IMiniport = {0xB4C90A24, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IPortTopology = {0xB4C90A30, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IMiniportTopology = {0xB4C90A31, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IPortWaveCyclic = {0xB4C90A26, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IMiniportWaveCyclic = {0xB4C90A27, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IUnregisterSubdevice = {0x16738177, 0xE199, 0x41F9, {0x9A, 0x87, 0xAB, 0xB2, 0xA5, 0x43, 0x2F, 0x21}};
inline constexpr GUID IID_IUnregisterPhysicalConnection = {0x6C38E231, 0x2A0D, 0x428D, {0x81, 0xF8, 0x07, 0xCC, 0x42, 0x8B, 0xB9, 0xA4}};
inline constexpr GUID IID_IAdapterPowerManagement = {0x793417D0, 0x35FE, 0x11D1, {0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0}};

// --- Interfaces ---

class IMiniport : public IUnknown {
 public:
  // The miniport's filter descriptor; it stays the miniport's and lives as long as the miniport.
  virtual NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) = 0;
  // The format in the intersection of a client's range and one of the pin's ranges.
  virtual NTSTATUS DataRangeIntersection(ULONG pinId, PKSDATARANGE dataRange, PKSDATARANGE matchingDataRange,
                                         ULONG outputBufferLength, PVOID resultantFormat,
                                         PULONG resultantFormatLength) = 0;
};
using PMINIPORT = IMiniport*;

class IPort : public IUnknown {
 public:
  // Binds the miniport (which must answer the port type's miniport interface) and calls its Init
  // with the adapter, the resources and this port; then takes the miniport's filter descriptor.
  // Once only: a second Init gives STATUS_INVALID_DEVICE_STATE.
  virtual NTSTATUS Init(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                        PRESOURCELIST resourceList) = 0;
  // IoGetDeviceProperty of the device the port was initialised on.
  virtual NTSTATUS GetDeviceProperty(DEVICE_REGISTRY_PROPERTY deviceProperty, ULONG bufferLength,
                                     PVOID propertyBuffer, PULONG resultLength) = 0;
};
using PPORT = IPort*;

class IPortTopology : public IPort {};
using PPORTTOPOLOGY = IPortTopology*;

class IMiniportTopology : public IMiniport {
 public:
  virtual NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTTOPOLOGY port) = 0;
};
using PMINIPORTTOPOLOGY = IMiniportTopology*;

// --- Streaming: service groups, DMA channels, wave-cyclic streams ---

inline constexpr GUID IID_IServiceSink = {0x22C6AC64, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};
inline constexpr GUID IID_IServiceGroup = {0x22C6AC65, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};
inline constexpr GUID IID_IDmaChannel = {0x22C6AC61, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};
inline constexpr GUID IID_IMiniportWaveCyclicStream = {0xB4C90A28, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};

// Something that is serviced when its group is notified (at the notifier's IRQL, up to DISPATCH_LEVEL).
class IServiceSink : public IUnknown {
 public:
  virtual void RequestService() = 0;
};
using PSERVICESINK = IServiceSink*;

// A group of sinks serviced together: RequestService services every member, in the order they joined.
class IServiceGroup : public IServiceSink {
 public:
  // The group holds a reference to the member until it is removed or the group goes.
  virtual NTSTATUS AddMember(PSERVICESINK serviceSink) = 0;
  virtual void RemoveMember(PSERVICESINK serviceSink) = 0;
  virtual void SupportDelayedService() = 0;
  // Services the group once after the delay (100 ns units; negative relative) on the kernel clock.
  virtual void RequestDelayedService(ULONGLONG delay) = 0;
  virtual void CancelDelayedService() = 0;
};
using PSERVICEGROUP = IServiceGroup*;

using PHYSICAL_ADDRESS = LARGE_INTEGER;
struct ADAPTER_OBJECT;
using PADAPTER_OBJECT = ADAPTER_OBJECT*;

// The buffer a stream shares with port-class.
class IDmaChannel : public IUnknown {
 public:
  virtual NTSTATUS AllocateBuffer(ULONG bufferSize, PHYSICAL_ADDRESS* physicalAddressConstraint) = 0;
  virtual void FreeBuffer() = 0;
  virtual ULONG TransferCount() = 0;
  virtual ULONG MaximumBufferSize() = 0;
  virtual ULONG AllocatedBufferSize() = 0;
  virtual ULONG BufferSize() = 0;
  virtual void SetBufferSize(ULONG bufferSize) = 0;
  virtual PVOID SystemAddress() = 0;
  virtual PHYSICAL_ADDRESS PhysicalAddress() = 0;
  virtual PADAPTER_OBJECT GetAdapterObject() = 0;
  // Copies into the buffer (destination inside it); the caller runs at DISPATCH_LEVEL.
  virtual void CopyTo(PVOID destination, PVOID source, ULONG byteCount) = 0;
  // Copies out of the buffer (source inside it); the caller runs at DISPATCH_LEVEL.
  virtual void CopyFrom(PVOID destination, PVOID source, ULONG byteCount) = 0;
};
using PDMACHANNEL = IDmaChannel*;

// A stream of a wave-cyclic pin.
class IMiniportWaveCyclicStream : public IUnknown {
 public:
  virtual NTSTATUS SetFormat(PKSDATAFORMAT dataFormat) = 0;
  // The interval the stream notifies at (ms); framingSize receives the bytes of one interval.
  virtual ULONG SetNotificationFreq(ULONG interval, PULONG framingSize) = 0;
  virtual NTSTATUS SetState(KSSTATE state) = 0;
  // The byte offset in the cyclic buffer that the device has reached.
  virtual NTSTATUS GetPosition(PULONG position) = 0;
  // A byte count in, its time (100 ns units) out.
  virtual NTSTATUS NormalizePhysicalPosition(LONGLONG* physicalPosition) = 0;
  // Fills bytes of the buffer with the format's silence.
  virtual void Silence(PVOID buffer, ULONG byteCount) = 0;
};
using PMINIPORTWAVECYCLICSTREAM = IMiniportWaveCyclicStream*;

class IPortWaveCyclic : public IPort {
 public:
  // Services the group (a stream's transfer is done: the port moves data and reads the position).
  virtual void Notify(PSERVICEGROUP serviceGroup) = 0;
};
using PPORTWAVECYCLIC = IPortWaveCyclic*;

class IMiniportWaveCyclic : public IMiniport {
 public:
  virtual NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTWAVECYCLIC port) = 0;
  virtual NTSTATUS NewStream(IMiniportWaveCyclicStream** stream, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                             ULONG pin, BOOLEAN capture, PKSDATAFORMAT dataFormat, IDmaChannel** dmaChannel,
                             IServiceGroup** serviceGroup) = 0;
};
using PMINIPORTWAVECYCLIC = IMiniportWaveCyclic*;

// Answered by every port.
class IUnregisterSubdevice : public IUnknown {
 public:
  // Removes the subdevice that unknown (a port) was registered as; STATUS_NOT_FOUND when it is not
  // registered on the device. Its physical connections go with it.
  virtual NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT deviceObject, PUNKNOWN unknown) = 0;
};
using PUNREGISTERSUBDEVICE = IUnregisterSubdevice*;

// Answered by every port.
class IUnregisterPhysicalConnection : public IUnknown {
 public:
  // Removes a connection registered with these arguments; STATUS_NOT_FOUND when there is none.
  virtual NTSTATUS UnregisterPhysicalConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromUnknown, ULONG fromPin,
                                                PUNKNOWN toUnknown, ULONG toPin) = 0;
};
using PUNREGISTERPHYSICALCONNECTION = IUnregisterPhysicalConnection*;

// The adapter's power management, registered with port-class.
class IAdapterPowerManagement : public IUnknown {
 public:
  virtual void PowerChangeState(POWER_STATE newState) = 0;
  virtual NTSTATUS QueryPowerChangeState(POWER_STATE newStateQuery) = 0;
  virtual NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES powerDeviceCaps) = 0;
};
using PADAPTERPOWERMANAGEMENT = IAdapterPowerManagement*;

inline constexpr GUID IID_IPortEvents = {0xA80F29C4, 0x5498, 0x11D2, {0x95, 0xD9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID IID_IPortClsVersion = {0x7D89A7BB, 0x869B, 0x4567, {0x8D, 0xBE, 0x1E, 0x16, 0x8C, 0xC8, 0x53, 0xDE}};
inline constexpr GUID IID_IPowerNotify = {0x3DD648B8, 0x969F, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID IID_IDrmAudioStream = {0x1915C967, 0x3299, 0x48CB, {0xA3, 0xE4, 0x69, 0xFD, 0x1D, 0x1B, 0x30, 0x6E}};

// Answered by every port: the events enabled on its filter.
class IPortEvents : public IUnknown {
 public:
  // Called by an event handler for PCEVENT_VERB_ADD with the request's entry.
  virtual void AddEventToEventList(PKSEVENT_ENTRY eventEntry) = 0;
  // Signals every enabled event of the set (null: any set) and id, limited to the pin and the node
  // when pinEvent or nodeEvent is set. Up to DISPATCH_LEVEL.
  virtual void GenerateEventList(GUID* set, ULONG eventId, BOOLEAN pinEvent, ULONG pinId, BOOLEAN nodeEvent,
                                 ULONG nodeId) = 0;
};
using PPORTEVENTS = IPortEvents*;

// Answered by every port: the library's version.
class IPortClsVersion : public IUnknown {
 public:
  virtual DWORD GetVersion() = 0;
};

// Answered by a miniport that wants to hear of the device's power state.
class IPowerNotify : public IUnknown {
 public:
  virtual void PowerChangeNotify(POWER_STATE powerState) = 0;
};
using PPOWERNOTIFY = IPowerNotify*;

// Rights that come with protected content.
struct DRMRIGHTS {
  int32_t CopyProtect;
  ULONG Reserved;
  int32_t DigitalOutputDisable;
};
using PCDRMRIGHTS = const DRMRIGHTS*;
// Where protected content goes on: a device object and the file object or context it gets.
struct DRMFORWARD {
  ULONG Flags;
  PDEVICE_OBJECT DeviceObject;
  PVOID FileObject;
  PVOID Context;
};
using PCDRMFORWARD = const DRMFORWARD*;
static_assert(sizeof(DRMRIGHTS) == 12 && sizeof(DRMFORWARD) == 32);

// Answered by a stream that can carry protected content.
class IDrmAudioStream : public IUnknown {
 public:
  virtual NTSTATUS SetContentId(ULONG contentId, PCDRMRIGHTS drmRights) = 0;
};

// --- Library functions ---

// The start of an adapter device's extension that port-class keeps for itself; the driver's own
// record follows it.
inline constexpr ULONG PORT_CLASS_DEVICE_EXTENSION_SIZE = 64 * sizeof(ULONG_PTR);

// --- The adapter driver ---

// Called by port-class when the device starts (after the devices below have started).
using PCPFNSTARTDEVICE = NTSTATUS (*)(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList);

// Takes the driver on: its AddDevice, and PcDispatchIrp for every request port-class serves
// (Plug and Play, power, create, close, cleanup, device control, system control).
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPathName,
                                   PDRIVER_ADD_DEVICE addDevice);
// Creates the adapter's device (an extension of deviceExtensionSize bytes, at least
// PORT_CLASS_DEVICE_EXTENSION_SIZE: port-class's reserved area first, the rest zeroed for the
// driver), attaches it on top of the physical device's stack and keeps the start routine.
// STATUS_INVALID_PARAMETER for a smaller extension; the I/O manager's failures.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                            PCPFNSTARTDEVICE startDevice, ULONG maxObjects, ULONG deviceExtensionSize);
// Serves a request of an adapter device:
// - Plug and Play: start (the devices below first, then the start routine), surprise removal (the
//   subdevices' interfaces disabled), removal (only once no file of the device is open: the
//   subdevices unregistered, the device detached and deleted, its extension poisoned); the rest
//   goes down the stack;
// - power: the adapter's power management and the miniports' IPowerNotify hear device states;
// - create: a filter of a registered subdevice ("\<name>"), or a pin of it ("\<name>" then
//   KSNAME_Pin's "\{...}" and the KSPIN_CONNECT and client's data range as raw bytes);
// - device control: IOCTL_KS_PROPERTY, IOCTL_KS_ENABLE_EVENT, IOCTL_KS_DISABLE_EVENT on its files;
// - close and cleanup of those files.
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT deviceObject, PIRP irp);
// Completes the IRP with the status unless it is STATUS_PENDING; returns the status.
NTSTATUS PcCompleteIrp(PDEVICE_OBJECT deviceObject, PIRP irp, NTSTATUS status);
// The adapter's power management (unknown answers IAdapterPowerManagement), held until removal.
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PVOID deviceObject);

// A new service group with one reference; STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* outServiceGroup, PUNKNOWN outerUnknown);
// Hands protected content on to a lower device; recorded here (nothing carries content).
NTSTATUS PcForwardContentToDeviceObject(ULONG contentId, PVOID reserved, PCDRMFORWARD drmForward);

// A new port of the class (CLSID_PortTopology or CLSID_PortWaveCyclic) with one reference.
// Another class: STATUS_INVALID_PARAMETER; out of memory: STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS PcNewPort(PPORT* outPort, REFCLSID classId);
// Registers the initialised port as the subdevice name of the device (the registration holds the
// port). Refused with STATUS_INVALID_PARAMETER: an empty name, a port that is not initialised or is
// registered already, a filter descriptor that fails the checks (pin or node size, a connection
// naming a pin or node that does not exist, a node in no connection; the reason goes to the debug
// output). A name taken on the device: STATUS_OBJECT_NAME_COLLISION.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT deviceObject, PCWSTR name, PUNKNOWN unknown);
// Connects a pin of one registered subdevice to a pin of another. Both must be registered on the
// device and have the pins; the same connection twice is refused (STATUS_INVALID_PARAMETER).
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromUnknown, ULONG fromPin,
                                      PUNKNOWN toUnknown, ULONG toPin);

namespace qm::portcls {

// What is registered on a device, for tests and the driver host.
struct SubdeviceInfo {
  std::u16string name;
  PPORT port;                              // not counted; valid while registered
  const PCFILTER_DESCRIPTOR* descriptor;   // the miniport's
};
struct PhysicalConnectionInfo {
  std::u16string from;  // subdevice names
  ULONG fromPin;
  std::u16string to;
  ULONG toPin;
  bool operator==(const PhysicalConnectionInfo&) const = default;
};
// In registration order.
std::vector<SubdeviceInfo> Subdevices(PDEVICE_OBJECT deviceObject);
std::vector<PhysicalConnectionInfo> PhysicalConnections(PDEVICE_OBJECT deviceObject);
// The first problem of the descriptor, as a line of text; empty when none. PcRegisterSubdevice refuses
// every problem but a node that is in no connection, which it only notes.
std::string CheckFilterDescriptor(const PCFILTER_DESCRIPTOR* descriptor);

}  // namespace qm::portcls
