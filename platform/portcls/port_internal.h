// Shared between the port-class stand-in's sources only: the port objects behind IPort.
#pragma once

#include "platform/portcls/portcls.h"

namespace qm::portcls {

inline constexpr ULONG kPortTag = PoolTag("PcPt");
inline constexpr ULONG kSubdeviceTag = PoolTag("PcSd");
inline constexpr ULONG kConnectionTag = PoolTag("PcCn");

// Answered by the stand-in's own ports only: the CPortBase behind any of their interfaces.
inline constexpr GUID IID_IPortClsPortObject = {0x51C0E1A7, 0x3B2E, 0x4C5D, {0x9F, 0x10, 0x6A, 0x7B, 0x8C, 0x9D, 0xAE, 0x01}};

// What every port keeps, whatever its type.
class CPortBase : public CUnknown {
 public:
  explicit CPortBase(PUNKNOWN outerUnknown) : CUnknown(outerUnknown) {}
  // Gives the miniport back.
  ~CPortBase() override;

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
};

// The subdevice book of every device; the port-class functions and the ports' unregister
// operations change it.
NTSTATUS RegisterSubdevice(PDEVICE_OBJECT deviceObject, PCWSTR name, CPortBase* port);
NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT deviceObject, CPortBase* port);
NTSTATUS RegisterConnection(PDEVICE_OBJECT deviceObject, CPortBase* from, ULONG fromPin, CPortBase* to, ULONG toPin);
NTSTATUS UnregisterConnection(PDEVICE_OBJECT deviceObject, CPortBase* from, ULONG fromPin, CPortBase* to,
                              ULONG toPin);

}  // namespace qm::portcls
