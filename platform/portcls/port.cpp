#include "platform/portcls/port_internal.h"

namespace qm::portcls {

CPortBase::~CPortBase() { ReleaseChildren(); }

void CPortBase::ReleaseChildren() {
  PMINIPORT miniport = m_pMiniport;
  m_pMiniport = nullptr;
  m_pDescriptor = nullptr;
  if (miniport) miniport->Release();
}

CPortBase* CPortBase::FromUnknown(PUNKNOWN unknown) {
  if (!unknown) return nullptr;
  PVOID object = nullptr;
  if (!NT_SUCCESS(unknown->QueryInterface(IID_IPortClsPortObject, &object)) || !object) return nullptr;
  auto* port = static_cast<CPortBase*>(object);
  port->NonDelegatingRelease();  // the caller's reference through unknown keeps it
  return port;
}

NTSTATUS CPortBase::InitPort(PDEVICE_OBJECT deviceObject, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                             PRESOURCELIST resourceList) {
  PAGED_CODE();
  if (m_pMiniport) return STATUS_INVALID_DEVICE_STATE;
  if (!deviceObject || !unknownMiniport) return STATUS_INVALID_PARAMETER;
  m_pDevice = deviceObject;
  PMINIPORT miniport = nullptr;
  NTSTATUS status = BindMiniport(unknownMiniport, unknownAdapter, resourceList, &miniport);
  if (!NT_SUCCESS(status)) {
    m_pDevice = nullptr;
    return status;
  }
  PPCFILTER_DESCRIPTOR descriptor = nullptr;
  status = miniport->GetDescription(&descriptor);
  if (NT_SUCCESS(status) && !descriptor) status = STATUS_INVALID_DEVICE_REQUEST;
  if (!NT_SUCCESS(status)) {
    DbgPrint("IPort::Init: the miniport has no filter descriptor (%x)\n", status);
    miniport->Release();
    m_pDevice = nullptr;
    return status;
  }
  m_pMiniport = miniport;
  m_pDescriptor = descriptor;
  return STATUS_SUCCESS;
}

NTSTATUS CPortBase::DeviceProperty(DEVICE_REGISTRY_PROPERTY deviceProperty, ULONG bufferLength, PVOID propertyBuffer,
                                   PULONG resultLength) {
  PAGED_CODE();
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

template <typename Type>
class CPort : public Type::Port, public IUnregisterSubdevice, public IUnregisterPhysicalConnection, public CPortBase {
 public:
  explicit CPort(PUNKNOWN outerUnknown) : CPortBase(outerUnknown) {}
  DECLARE_STD_UNKNOWN()

  PPORT PortInterface() override { return static_cast<typename Type::Port*>(this); }

  NTSTATUS Init(PDEVICE_OBJECT deviceObject, PIRP, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                PRESOURCELIST resourceList) override {
    return InitPort(deviceObject, unknownMiniport, unknownAdapter, resourceList);
  }
  NTSTATUS GetDeviceProperty(DEVICE_REGISTRY_PROPERTY deviceProperty, ULONG bufferLength, PVOID propertyBuffer,
                             PULONG resultLength) override {
    return DeviceProperty(deviceProperty, bufferLength, propertyBuffer, resultLength);
  }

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
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IPort) ||
      IsEqualGUIDAligned(iid, Type::kPortIid))
    return AnswerInterface(object, static_cast<typename Type::Port*>(this));
  if (IsEqualGUIDAligned(iid, IID_IUnregisterSubdevice))
    return AnswerInterface(object, static_cast<IUnregisterSubdevice*>(this));
  if (IsEqualGUIDAligned(iid, IID_IUnregisterPhysicalConnection))
    return AnswerInterface(object, static_cast<IUnregisterPhysicalConnection*>(this));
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
