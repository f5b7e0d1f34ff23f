/*
 * Gives each USB Audio Class entity its own copy of its descriptor, a counted list of the topology
 * nodes it builds, and the class-specific requests addressed to it. InitUacEntity runs the steps
 * in the order they depend on: the descriptor is checked and copied, which also creates the node
 * list and stores the device object; then device data is read, nodes are built, and ChainNodes
 * wires the nodes inside the entity. Upstream entities are connected later through
 * SetFirstNodeSource, which feeds the entity's first node or its type selector. The entity's list
 * holds its own reference to each node.
 */
#include "driver/usb/uac_entity.h"

#include <cstring>

#include "driver/new_object.h"
#include "driver/usb/usb_device.h"
#include "platform/usb/usb_descriptors.h"

namespace {

// Node kinds whose first source is the node built before it in the entity's chain: all but the
// terminals-as-sources, selectors, mixers, clocks and the kinds no entity builds.
bool TakesChainedSource(ULONG kind) {
  switch (kind) {
    case 0: case 4: case 5: case 12: case 14: case 16: case 17: case 21:
      return false;
    default:
      return true;
  }
}

// Node kinds whose first source an upstream entity's node becomes.
bool TakesFirstSource(ULONG kind) {
  switch (kind) {
    case 1: case 2: case 3: case 6: case 7: case 8: case 9: case 10: case 11: case 13: case 15: case 18: case 19:
    case 20: case 22: case 23:
      return true;
    default:
      return false;
  }
}

// The first source of a node replaced (a node without sources gets that one).
NTSTATUS ReplaceFirstSource(PTOPONODE node, ULONG id) {
  // A node with at most one source is given exactly this one source. Otherwise the current list is
  // read back so that only the first entry changes and the rest keep their order.
  ULONG count = node->GetSourceCount();
  if (count <= 1) return node->SetSources(1, &id);
  auto* ids = static_cast<PULONG>(ExAllocatePoolWithTag(PagedPool, count * sizeof(ULONG), UAC_ENTITY_TAG));
  if (!ids) return STATUS_INSUFFICIENT_RESOURCES;
  // GetSources may report a smaller count. A count of zero leaves the node untouched and returns
  // the read's status.
  NTSTATUS status = node->GetSources(&count, ids);
  if (NT_SUCCESS(status) && count) {
    ids[0] = id;
    status = node->SetSources(count, ids);
  }
  ExFreePoolWithTag(ids, UAC_ENTITY_TAG);
  return status;
}

}  // namespace

// Frees the descriptor copy and deletes the counted node list.
CUacEntity::~CUacEntity() {
  if (m_pDescriptor) ExFreePoolWithTag(m_pDescriptor, UAC_ENTITY_TAG);
  m_pDescriptor = nullptr;
  DeleteCountedList(m_pNodeList);
  m_pNodeList = nullptr;
}

NTSTATUS CUacEntity::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IUacEntity)) return AnswerInterface(object, static_cast<IUacEntity*>(this));
  return CTopoNode::NonDelegatingQueryInterface(iid, object);
}

// Returns the entity's IUacEntity without a reference of its own, or null when the node does not
// answer it. The pointer stays valid only while the caller holds the entity.
PUACENTITY AsUacEntity(PTOPONODE entity) {
  PUACENTITY answer = QueryAs<IUacEntity>(entity, IID_IUacEntity);
  if (answer) answer->Release();  // the caller's own reference keeps it
  return answer;
}

NTSTATUS CUacEntity::SetDescriptor(const UCHAR* descriptor, PUNKNOWN deviceObject) {
  PAGED_CODE();
  // bLength (descriptor[0]) sets how many bytes are copied, so it must be at least 2 to cover
  // bLength and bDescriptorType.
  if (!descriptor || !deviceObject || descriptor[0] < 2) return STATUS_INVALID_PARAMETER;
  auto* copy = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, descriptor[0], UAC_ENTITY_TAG));
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(copy, descriptor, descriptor[0]);
  // The node list is created only on the first call and kept on later ones. The old descriptor is
  // freed only after both allocations succeed, so a failure leaves the entity as it was.
  CPointerList* nodes = m_pNodeList ? m_pNodeList : NewPointerList(NonPagedPool, UAC_ENTITY_TAG);
  if (!nodes) {
    ExFreePoolWithTag(copy, UAC_ENTITY_TAG);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (m_pDescriptor) ExFreePoolWithTag(m_pDescriptor, UAC_ENTITY_TAG);
  m_pDescriptor = copy;
  m_pNodeList = nodes;
  m_pDeviceObject = deviceObject;
  return STATUS_SUCCESS;
}

NTSTATUS CUacEntity::GetNodeId(ULONG, ULONG, PULONG id) {
  // The control selector and channel are ignored. This answer holds only for an entity with
  // exactly one node, and that node is also the tail.
  if (!id || !m_pNodeList || m_pNodeList->GetCount() != 1) return STATUS_UNSUCCESSFUL;
  return GetLastNodeId(id);
}

NTSTATUS CUacEntity::GetLastNodeId(PULONG id) {
  PVOID item = nullptr;
  if (!id || !m_pNodeList || !m_pNodeList->GetTail(&item) || !item) return STATUS_UNSUCCESSFUL;
  *id = static_cast<PTOPONODE>(item)->GetId();
  return STATUS_SUCCESS;
}

NTSTATUS CUacEntity::GetNodeCount(PULONG count) {
  if (!count || !m_pNodeList) return STATUS_UNSUCCESSFUL;
  *count = m_pNodeList->GetCount();
  return STATUS_SUCCESS;
}

NTSTATUS CUacEntity::GetNodeAt(ULONG index, PTOPONODE* node) {
  PVOID item = nullptr;
  if (!node || !m_pNodeList || !m_pNodeList->GetAt(index, &item)) return STATUS_UNSUCCESSFUL;
  *node = static_cast<PTOPONODE>(item);
  return STATUS_SUCCESS;
}

NTSTATUS CUacEntity::AddNode(PTOPONODE node) {
  if (!node) return STATUS_INVALID_PARAMETER;
  if (!m_pNodeList) return STATUS_UNSUCCESSFUL;
  // The reference is taken before the insert and dropped again if the insert fails, so the list
  // owns one reference per node.
  node->AddRef();
  if (m_pNodeList->AddTail(node)) return STATUS_SUCCESS;
  node->Release();
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS CUacEntity::ListNode(PADAPTERCOMMON adapter, PTOPONODE node) {
  if (!adapter || !node) return STATUS_INVALID_PARAMETER;
  // The adapter must be a CAudioHal. The node goes into the adapter's list first, and into the
  // entity's list only when that succeeded.
  NTSTATUS status = static_cast<CAudioHal*>(adapter)->AddNode(node);
  if (NT_SUCCESS(status)) status = AddNode(node);
  return status;
}

PTOPONODE CUacEntity::TypeSelectNode() {
  if (!m_pNodeList) return nullptr;
  POINTER_LIST_POSITION position = m_pNodeList->GetHeadPosition();
  PVOID item = nullptr;
  while (m_pNodeList->GetNext(&position, &item))
    if (static_cast<PTOPONODE>(item)->GetKind() == NodeKindTypeSelect) return static_cast<PTOPONODE>(item);
  return nullptr;
}

void CUacEntity::ChainNodes() {
  // With fewer than two nodes there is nothing to link.
  if (!m_pNodeList || m_pNodeList->GetCount() < 2) return;
  // A terminal with several output types switches between them: its type selector stands between
  // what feeds the terminal and every type's terminal node, so each type is reached through it.
  PTOPONODE select = TypeSelectNode();
  POINTER_LIST_POSITION position = m_pNodeList->GetHeadPosition();
  PVOID item = nullptr;
  m_pNodeList->GetNext(&position, &item);
  // running is the id of the node that the next chainable node takes as its first source. It
  // starts at the head node.
  ULONG running = static_cast<PTOPONODE>(item)->GetId();
  while (m_pNodeList->GetNext(&position, &item)) {
    auto* node = static_cast<PTOPONODE>(item);
    if (node == select) continue;
    const ULONG kind = node->GetKind();
    if (TakesChainedSource(kind)) ReplaceFirstSource(node, running);
    // Output terminal nodes do not advance running, so several type terminals after one feature
    // node all take that node. For nodes A, B, T1, T2, the result is B fed by A, and T1 and T2
    // both fed by B.
    if (kind != NodeKindOutputTerminal) running = node->GetId();
  }
  // The selector is skipped in the loop above, because its sources come from SetFirstNodeSource.
  // Here every output terminal is moved behind it.
  if (!select) return;
  const ULONG selectId = select->GetId();
  position = m_pNodeList->GetHeadPosition();
  while (m_pNodeList->GetNext(&position, &item)) {
    auto* node = static_cast<PTOPONODE>(item);
    if (node->GetKind() == NodeKindOutputTerminal) ReplaceFirstSource(node, selectId);
  }
}

NTSTATUS CUacEntity::SetFirstNodeSource(ULONG count, const ULONG* ids) {
  PTOPONODE first = nullptr;
  if (!ids || !NT_SUCCESS(GetNodeAt(0, &first)) || !first) return STATUS_UNSUCCESSFUL;
  // Behind a type selector the upstream entity feeds the selector, which feeds the terminal nodes.
  if (PTOPONODE select = TypeSelectNode()) first = select;
  const ULONG kind = first->GetKind();
  // A selector or mixer takes the whole id list, but only when count equals its existing number of
  // sources. Any other kind that takes a first source gets ids[0]. A mismatch or a count of 0
  // changes nothing and still reports success.
  if (kind == NodeKindSelector || kind == NodeKindMixer) {
    if (count == first->GetSourceCount()) first->SetSources(count, ids);
  } else if (TakesFirstSource(kind) && count) {
    ReplaceFirstSource(first, ids[0]);
  }
  return STATUS_SUCCESS;
}

BYTE CUacEntity::ControlInterfaceNumber() {
  InterfaceRef<IUsbDevice> usb(m_pDeviceObject, IID_IUsbDevice);
  // Returns 0 when the device object does not answer IUsbDevice.
  return usb ? usb->GetControlInterfaceNumber() : 0;
}

NTSTATUS CUacEntity::EntityRequest(USHORT function, bool in, UCHAR request, USHORT value, PVOID data, ULONG bytes,
                                   PULONG received) {
  PAGED_CODE();
  InterfaceRef<IUsbDevice> usb(m_pDeviceObject, IID_IUsbDevice);
  if (!usb) return usb.Status();
  // wIndex carries the entity id in its high byte and the AudioControl interface number in its low
  // byte. For entity 5 on interface 0 it is 0x0500. Ids above 255 keep only their low byte.
  const USHORT index = static_cast<USHORT>(((m_ulId & 0xFF) << 8) | usb->GetControlInterfaceNumber());
  return UsbControlRequest(usb.get(), function, in, request, value, index, data, bytes, received, UAC_ENTITY_TAG);
}

// --- Initialisation ---

NTSTATUS InitUacEntity(CUacEntity* entity, UacVersion version, UCHAR subtype, const UCHAR* descriptor, ULONG bytes,
                       PUNKNOWN deviceObject, PADAPTERCOMMON adapter) {
  PAGED_CODE();
  // The descriptor must be class-specific (CS_INTERFACE) and of the expected subtype before the
  // versioned length check runs.
  if (!entity || !descriptor || !deviceObject || !adapter || bytes < 3 ||
      descriptor[1] != USB_AUDIO_CS_INTERFACE || descriptor[2] != subtype)
    return STATUS_INVALID_PARAMETER;
  if (!NT_SUCCESS(UacCheckDescriptor(version, UacScope::Control, descriptor, bytes).status))
    return STATUS_UNSUCCESSFUL;
  // SetDescriptor must come first: it stores the device object that EntityRequest needs, and it
  // creates the node list that AddNode requires.
  NTSTATUS status = entity->SetDescriptor(descriptor, deviceObject);
  if (!NT_SUCCESS(status)) return status;
  entity->ReadDeviceData();
  status = entity->BuildNodes(adapter);
  if (NT_SUCCESS(status)) entity->ChainNodes();
  return status;
}
