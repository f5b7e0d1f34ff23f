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

// The streaming side (streams, DMA channels, service groups, notification) is the runtime part's.
class IMiniportWaveCyclicStream;
class IDmaChannel;
class IServiceGroup;

class IPortWaveCyclic : public IPort {};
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

// --- Library functions ---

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
// The first problem PcRegisterSubdevice finds in the descriptor, as a line of text; empty when none.
std::string CheckFilterDescriptor(const PCFILTER_DESCRIPTOR* descriptor);

}  // namespace qm::portcls
