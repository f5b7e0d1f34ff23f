// Shared between the port-class stand-in's sources only: the port objects behind IPort.
#pragma once

#include "platform/portcls/portcls.h"

namespace qm::portcls {

inline constexpr ULONG kPortTag = PoolTag("PcPt");
inline constexpr ULONG kSubdeviceTag = PoolTag("PcSd");
inline constexpr ULONG kConnectionTag = PoolTag("PcCn");
inline constexpr ULONG kEventTag = PoolTag("PcEv");

// Answered by the stand-in's own ports only: the CPortBase behind any of their interfaces.
inline constexpr GUID IID_IPortClsPortObject = {0x51C0E1A7, 0x3B2E, 0x4C5D, {0x9F, 0x10, 0x6A, 0x7B, 0x8C, 0x9D, 0xAE, 0x01}};

// What every port keeps, whatever its type.
//
// A port and its miniport hold each other (the miniport keeps the port it was initialised with).
// When the only references left on a port are those its miniport took during Init, nobody else
// can reach the pair: the port gives the miniport back, which lets both go.
class CPortBase : public CUnknown {
 public:
  explicit CPortBase(PUNKNOWN outerUnknown) : CUnknown(outerUnknown) {}
  // Gives the miniport back.
  ~CPortBase() override;
  ULONG NonDelegatingRelease() override;

  // The port's IPort (also its IUnknown).
  virtual PPORT PortInterface() = 0;

  bool Initialized() const { return m_pMiniport != nullptr; }
  PMINIPORT Miniport() const { return m_pMiniport; }
  const PCFILTER_DESCRIPTOR* Descriptor() const { return m_pDescriptor; }
  PDEVICE_OBJECT Device() const { return m_pDevice; }
  // Releases the miniport before the port goes; for the device's removal by the runtime part
  // (a miniport that holds its port keeps both alive otherwise). Nothing is bound afterwards.
  void ReleaseChildren();

  // The port object behind unknown, or null when unknown is none of the stand-in's ports. No
  // reference is added: the caller holds one through unknown.
  static CPortBase* FromUnknown(PUNKNOWN unknown);

  // --- Enabled events (IPortEvents); entries are port-class's EventRecord, owned by the filter
  // that enabled them ---
  void AddEventToEventList(PKSEVENT_ENTRY eventEntry);
  void GenerateEventList(const GUID* set, ULONG eventId, BOOLEAN pinEvent, ULONG pinId, BOOLEAN nodeEvent,
                         ULONG nodeId);
  // Takes the entry off the list when it is on it; true when it was.
  bool RemoveEvent(PKSEVENT_ENTRY eventEntry);
  // Counts one more instance of the pin for the whole subdevice; false at the limit.
  bool ClaimGlobalInstance(ULONG pinId, ULONG limit);
  void ReleaseGlobalInstance(ULONG pinId);
  // Whether the port's filter has streams (a wave-cyclic port).
  virtual bool Streams() const = 0;

  // Events signalled so far (for tests).
  ULONG EventsSignalled() const { return __atomic_load_n(&m_ulSignalled, __ATOMIC_SEQ_CST); }

 protected:
  // The port type's binding: queries the miniport for the type's miniport interface and calls its
  // Init with this port; stores the interface (counted) in *miniport on success.
  virtual NTSTATUS BindMiniport(PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter, PRESOURCELIST resourceList,
                                PMINIPORT* miniport) = 0;

  NTSTATUS InitPort(PDEVICE_OBJECT deviceObject, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                    PRESOURCELIST resourceList);
  NTSTATUS DeviceProperty(DEVICE_REGISTRY_PROPERTY deviceProperty, ULONG bufferLength, PVOID propertyBuffer,
                          PULONG resultLength);

 private:
  PMINIPORT m_pMiniport = nullptr;
  PPCFILTER_DESCRIPTOR m_pDescriptor = nullptr;
  PDEVICE_OBJECT m_pDevice = nullptr;
  ULONG* m_pInstances = nullptr;  // per pin of the descriptor, non-paged kPortTag
  LONG m_lMiniportReferences = 0;  // references the miniport took on the port in Init
  KSPIN_LOCK m_EventLock = 0;
  LIST_ENTRY m_Events{&m_Events, &m_Events};
  ULONG m_ulSignalled = 0;
};

// One enabled event: the entry the handler sees, then what port-class needs to signal and find it.
struct EventRecord {
  KSEVENT_ENTRY entry;
  const PCEVENT_ITEM* item;
  ULONG pinId;        // ULONG(-1) unless the event is a pin's
  ULONG nodeId;       // ULONG(-1) unless the event is a node's
  PKEVENT event;      // what is signalled (referenced when it came from a handle)
  bool referenced;    // event holds an object reference
  CPortBase* port;    // whose list it may be on
  LIST_ENTRY owner;   // in the enabling filter's list
};
// Signals the record's event (any IRQL up to DISPATCH_LEVEL).
void SignalEvent(EventRecord* record);

// The version IPortClsVersion reports.
DWORD PortClsVersion();
// The event object behind a handle of the requesting process, referenced; the failure otherwise.
NTSTATUS ReferenceClientEvent(HANDLE handle, PKEVENT* event);

// The subdevice book of every device; the port-class functions and the ports' unregister
// operations change it.
NTSTATUS RegisterSubdevice(PDEVICE_OBJECT deviceObject, PCWSTR name, CPortBase* port);
NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT deviceObject, CPortBase* port);
NTSTATUS RegisterConnection(PDEVICE_OBJECT deviceObject, CPortBase* from, ULONG fromPin, CPortBase* to, ULONG toPin);
NTSTATUS UnregisterConnection(PDEVICE_OBJECT deviceObject, CPortBase* from, ULONG fromPin, CPortBase* to,
                              ULONG toPin);
// The port registered under the name (case-blind) on the device, with a reference; null when none.
CPortBase* ReferenceSubdevice(PDEVICE_OBJECT deviceObject, std::u16string_view name);
// The ports registered on the device, each with a reference, in registration order.
std::vector<CPortBase*> ReferenceSubdevices(PDEVICE_OBJECT deviceObject);
// Unregisters every subdevice of the device (its removal).
void UnregisterAllSubdevices(PDEVICE_OBJECT deviceObject);
// Enables (TRUE) or disables the device interfaces of every subdevice of the device.
void SetSubdeviceInterfaces(PDEVICE_OBJECT deviceObject, BOOLEAN enable);

// The physical device below an adapter device that PcAddAdapterDevice made, or null for any other
// device (subdevices of such devices get no device interfaces).
PDEVICE_OBJECT AdapterPhysicalDevice(PDEVICE_OBJECT deviceObject);
// Whether the adapter device's subdevices may be opened (started, not removed).
bool AdapterOpenable(PDEVICE_OBJECT deviceObject);

}  // namespace qm::portcls
