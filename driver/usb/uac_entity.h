// The device-side entities: one object per class-specific AudioControl descriptor (a terminal, a
// unit or a clock). An entity keeps its own copy of the descriptor and the topology nodes it built,
// chains those nodes, and is the device side of their control interfaces: it issues the audio-class
// requests. The builders of the device classes reach every entity through IUacEntity; CUacEntity is
// the base every entity class of both class versions derives from.
#pragma once

#include <span>

#include "driver/audio_hal.h"
#include "driver/feature_unit.h"
#include "driver/topo_node.h"
#include "driver/usb/uac_descriptor_check.h"
#include "platform/usb/usb_descriptors.h"

inline constexpr GUID IID_IUacEntity = {0x6F3C1B7E, 0x29D4, 0x4E0A, {0x9C, 0x51, 0x3B, 0x8E, 0x70, 0x12, 0xA4, 0xD6}};
inline constexpr ULONG UAC_ENTITY_TAG = PoolTag("AUAT");

class IUsbDevice;

// The entity part the builders and the device's change handling call.
class IUacEntity : public IUnknown {
 public:
  // Copies the descriptor (its bLength bytes, which the caller has checked) and keeps the device
  // object (not counted); null arguments: STATUS_INVALID_PARAMETER.
  virtual NTSTATUS SetDescriptor(const UCHAR* descriptor, PUNKNOWN deviceObject) = 0;
  // The node to announce after the device reported a change of this entity (the two first arguments
  // are not used). Base: the id of the one node built; STATUS_UNSUCCESSFUL with none or several.
  virtual NTSTATUS GetNodeId(ULONG, ULONG, PULONG id) = 0;
  // Builds the entity's topology nodes into the device class (a CAudioHal) that passes itself.
  virtual NTSTATUS BuildNodes(PADAPTERCOMMON adapter) = 0;
  // The id of the last node built; STATUS_UNSUCCESSFUL with none or a null pointer.
  virtual NTSTATUS GetLastNodeId(PULONG id) = 0;
  virtual NTSTATUS GetNodeCount(PULONG count) = 0;
  // The node at the position (no reference added).
  virtual NTSTATUS GetNodeAt(ULONG index, PTOPONODE* node) = 0;
  // Connects the entity's first node to the nodes that feed it (after every entity exists).
  virtual NTSTATUS SetFirstNodeSource(ULONG count, const ULONG* ids) = 0;
  // The descriptor copy (null before SetDescriptor) and its length.
  virtual const UCHAR* Descriptor() = 0;
  virtual ULONG DescriptorLength() = 0;
};
using PUACENTITY = IUacEntity*;

class CUacEntity : public IUacEntity, public CTopoNode {
 public:
  // The id is provisional until BuildNodes sets the descriptor's; the kind is 0 until then.
  CUacEntity(PUNKNOWN outerUnknown, ULONG id) : CTopoNode(outerUnknown, id, 0) {}
  // Frees the descriptor copy and releases the nodes.
  ~CUacEntity() override;
  DECLARE_STD_UNKNOWN()

  NTSTATUS SetDescriptor(const UCHAR* descriptor, PUNKNOWN deviceObject) override;
  NTSTATUS GetNodeId(ULONG, ULONG, PULONG id) override;
  NTSTATUS GetLastNodeId(PULONG id) override;
  NTSTATUS GetNodeCount(PULONG count) override;
  NTSTATUS GetNodeAt(ULONG index, PTOPONODE* node) override;
  NTSTATUS SetFirstNodeSource(ULONG count, const ULONG* ids) override;
  const UCHAR* Descriptor() override { return m_pDescriptor; }
  ULONG DescriptorLength() override { return m_pDescriptor ? m_pDescriptor[0] : 0; }

  // Appends a node (counted); null: STATUS_INVALID_PARAMETER; a list that cannot grow:
  // STATUS_UNSUCCESSFUL with the reference given back.
  NTSTATUS AddNode(PTOPONODE node);
  // Feeds each node from the one built before it (output terminals all from the same one); a
  // terminal with several output types has every type's node fed by its type selector instead.
  void ChainNodes();
  // The entity's first terminal-type selector node, or null (no reference added).
  PTOPONODE TypeSelectNode();
  // What an entity reads from the device between taking its descriptor and building its nodes
  // (the feature unit's vendor block); nothing by default.
  virtual void ReadDeviceData() {}
  // The device object as given (not counted), its IUsbDevice and the AudioControl interface number.
  PUNKNOWN DeviceObject() const { return m_pDeviceObject; }
  BYTE ControlInterfaceNumber();

 protected:
  // The node's id and kind set by the entity; the node added to the adapter (a CAudioHal) and then
  // to the entity. Takes no reference of the caller's.
  NTSTATUS ListNode(PADAPTERCOMMON adapter, PTOPONODE node);
  // A synchronous audio-class request to the AudioControl interface, wIndex = entity id × 256 +
  // interface number: class or vendor (function), IN or OUT. received may be null.
  NTSTATUS EntityRequest(USHORT function, bool in, UCHAR request, USHORT value, PVOID data, ULONG bytes,
                         PULONG received = nullptr);
  void SetIdAndKind(ULONG id, ULONG kind) {
    m_ulId = id;
    m_ulKind = kind;
  }
  // The nodes of a class 1.0 feature unit: its id, kind and source from the descriptor, then for
  // each control of the list that the unit has (has(cs)) the node make(cs, id, deviceObject, &init)
  // returns (initialised, one reference), listed under the next id. Mute is required: a unit
  // without it, or whose mute node cannot be made, gives STATUS_INSUFFICIENT_RESOURCES; another
  // control without a node is skipped. A node that fails to initialise or to be listed ends it.
  template <class Has, class Make>
  NTSTATUS BuildFeatureUnitNodes(PADAPTERCOMMON adapter, std::span<const ULONG> controls, Has has, Make make);

  PUNKNOWN m_pDeviceObject = nullptr;  // not counted: the device object holds the entity
  PUCHAR m_pDescriptor = nullptr;      // paged "AUAT", bLength bytes
  CPointerList* m_pNodeList = nullptr; // counted ITopoNode, non-paged "AUAT"
};

template <class Has, class Make>
NTSTATUS CUacEntity::BuildFeatureUnitNodes(PADAPTERCOMMON adapter, std::span<const ULONG> controls, Has has,
                                           Make make) {
  const UCHAR* d = Descriptor();
  SetIdAndKind(d[3], UAC_AC_FEATURE_UNIT);
  const ULONG source = d[4];
  NTSTATUS status = SetSources(1, &source);
  if (!NT_SUCCESS(status)) return status;
  if (!has(FU_MUTE_CONTROL)) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG next = adapter->GetNodeCount();
  PDEVICE_OBJECT deviceObject = adapter->GetDeviceObject();
  for (ULONG cs : controls) {
    if (!has(cs)) continue;
    NTSTATUS init = STATUS_SUCCESS;
    PTOPONODE node = make(cs, next, deviceObject, &init);
    if (!node) {
      if (cs == FU_MUTE_CONTROL) return STATUS_INSUFFICIENT_RESOURCES;
      continue;
    }
    status = NT_SUCCESS(init) ? ListNode(adapter, node) : init;
    node->Release();
    if (!NT_SUCCESS(status)) return status;
    ++next;
  }
  return STATUS_SUCCESS;
}

// The entity answering IUacEntity, or null (no reference kept: the caller holds the entity).
PUACENTITY AsUacEntity(PTOPONODE entity);

// Initialises an entity of the class version from its descriptor: the descriptor's type and subtype,
// every argument present (else STATUS_INVALID_PARAMETER) and its length against the table (else
// STATUS_UNSUCCESSFUL, before anything is allocated); then SetDescriptor, ReadDeviceData, BuildNodes
// and, when that succeeded, ChainNodes. bytes: from the descriptor to the end of what was received.
// adapter: the device class that builds (its IAdapterCommon, a CAudioHal).
NTSTATUS InitUacEntity(CUacEntity* entity, UacVersion version, UCHAR subtype, const UCHAR* descriptor, ULONG bytes,
                       PUNKNOWN deviceObject, PADAPTERCOMMON adapter);
// InitUacEntity for one class version and subtype, with the entity class the builder made: every
// class's init routines below are its instances.
template <UacVersion Version, UCHAR Subtype, class Entity = CUacEntity>
NTSTATUS InitUacEntityOf(Entity* entity, const UCHAR* descriptor, ULONG bytes, PUNKNOWN deviceObject,
                         PADAPTERCOMMON adapter) {
  return InitUacEntity(entity, Version, Subtype, descriptor, bytes, deviceObject, adapter);
}
inline constexpr auto InitInputTerminalEntity = &InitUacEntityOf<UacVersion::Uac1, UAC_AC_INPUT_TERMINAL>;
inline constexpr auto InitOutputTerminalEntity = &InitUacEntityOf<UacVersion::Uac1, UAC_AC_OUTPUT_TERMINAL>;
inline constexpr auto InitMixerUnitEntity = &InitUacEntityOf<UacVersion::Uac1, UAC_AC_MIXER_UNIT>;
inline constexpr auto InitSelectorUnitEntity = &InitUacEntityOf<UacVersion::Uac1, UAC_AC_SELECTOR_UNIT>;
inline constexpr auto InitFeatureUnitEntity = &InitUacEntityOf<UacVersion::Uac1, UAC_AC_FEATURE_UNIT>;

// Little-endian fields of a descriptor or a reply.
inline USHORT UacWord(const UCHAR* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }
inline ULONG UacTriple(const UCHAR* p) { return p[0] | (p[1] << 8) | (static_cast<ULONG>(p[2]) << 16); }
inline ULONG UacLong(const UCHAR* p) {
  return p[0] | (p[1] << 8) | (static_cast<ULONG>(p[2]) << 16) | (static_cast<ULONG>(p[3]) << 24);
}
