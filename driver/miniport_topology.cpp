/*
 * Turns the adapter's node graph into a PortCls topology filter and keeps it current with
 * control-change events. CreateTopologyMiniport makes the object. Init then takes the port and the
 * adapter, sorts terminals into bridge pins and other non-clock nodes into KS nodes
 * (CollectEntries), builds pin, node and connection descriptors from them (BuildDescriptor), names
 * the subdevice and registers NotifyCallback with the adapter. Pin and KS node numbers are
 * positions in m_pPins and m_pNodes, and MapBridgePin, the settings value names and events all
 * depend on that order. FreeAll releases everything Init took, on failure and at destruction.
 */
#include "driver/miniport_topology.h"

#include "driver/new_object.h"
#include "driver/settings.h"
#include "driver/topology_properties.h"

namespace {

// Result of PinOfId and KsNodeOfId for an id they do not hold; RaiseControlChange also passes it
// as the pin id of a node-only event.
constexpr ULONG kNone = 0xFFFFFFFF;

// The one data range of a bridge pin: analog audio.
const KSDATARANGE kBridgeRange = {{{sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                                    KSDATAFORMAT_SPECIFIER_NONE}}};
// Every bridge pin descriptor points at this one-entry array, so all pins share the single analog
// range.
const PKSDATARANGE kBridgeRanges[] = {const_cast<PKSDATARANGE>(&kBridgeRange)};

// The filter's categories; BuildDescriptor takes CategoryCount from this array's size, so an entry
// added here is counted without further change.
const GUID kCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY,
                            {0x04A855A0, 0x18C3, 0x4FC3, {0x8F, 0x6D, 0x75, 0x5B, 0x8A, 0x87, 0xA4, 0x15}}};

// Names of pins with a fixed name.
constexpr GUID kSpdifOutName = {0x12C15946, 0xBA58, 0x42C1, {0x9F, 0x11, 0x83, 0x41, 0xE2, 0x19, 0x86, 0x22}};
constexpr GUID kSpdifInName = {0x017D895C, 0x7AE7, 0x4F4D, {0xB7, 0x8C, 0xCD, 0x1F, 0xFC, 0x0C, 0xE7, 0x76}};
constexpr GUID kHdmiName = {0x387BFC03, 0xE7EF, 0x4901, {0x86, 0xE0, 0x35, 0xB7, 0xC3, 0x2B, 0x00, 0xEF}};
constexpr GUID kDisplayPortName = {0x21FBB329, 0x1A4A, 0x48DA, {0xA0, 0x76, 0x23, 0x18, 0xA3, 0xC5, 0x9B, 0x26}};
constexpr GUID kAuxName = {0x5F4BB488, 0xA646, 0x408A, {0x92, 0x65, 0x86, 0x47, 0xF9, 0xC3, 0x74, 0xD4}};
constexpr GUID kStereoMixName = {0x8C5716E6, 0xC984, 0x492E, {0xA2, 0xFB, 0x13, 0x85, 0xF2, 0xD0, 0xF3, 0xC9}};

// True when the running system is at least the given NTDDI version.
bool ValidVersion(ULONG version) { return RtlIsNtDdiVersionAvailable(version) != FALSE; }

}  // namespace

// Maps an adapter node kind to its KS node type, an optional name GUID and an automation table,
// filled in that order; sourceCount matters only for selectors.
NTSTATUS TopologyNodeTypeOf(ULONG kind, ULONG sourceCount, TopologyNodeType* type) {
  switch (kind) {
    case NodeKindMute: *type = {&KSNODETYPE_MUTE, nullptr, &AutomationMute}; break;
    case NodeKindVolume: *type = {&KSNODETYPE_VOLUME, nullptr, &AutomationVolume}; break;
    // A selector with two or more sources is a KS mux; with one or none it becomes a
    // device-specific node with the single-selector table. Example: 3 sources give KSNODETYPE_MUX,
    // 1 source gives KSNODETYPE_DEV_SPECIFIC.
    case NodeKindSelector:
      *type = sourceCount >= 2 ? TopologyNodeType{&KSNODETYPE_MUX, nullptr, &AutomationMux}
                               : TopologyNodeType{&KSNODETYPE_DEV_SPECIFIC, &KSNODETYPE_DEV_SPECIFIC, &AutomationSingleSelector};
      break;
    // The sum node has a null automation table, so it exposes no properties.
    case NodeKindMixer: *type = {&KSNODETYPE_SUM, nullptr, nullptr}; break;
    case NodeKindAgc: *type = {&KSNODETYPE_AGC, nullptr, &AutomationAgc}; break;
    case NodeKindLoudness: *type = {&KSNODETYPE_LOUDNESS, nullptr, &AutomationLoudness}; break;
    case NodeKindInputGainPad:
      *type = {&KSNODETYPE_DEV_SPECIFIC, &NODE_IDENTITY_INPUT_GAIN_PAD, &AutomationDevSpecific};
      break;
    case NodeKindBass: *type = {&KSNODETYPE_TONE, &KSAUDFNAME_BASS, &AutomationTone}; break;
    case NodeKindMid: *type = {&KSNODETYPE_TONE, &NODE_NAME_MID, &AutomationTone}; break;
    case NodeKindTreble: *type = {&KSNODETYPE_TONE, &KSAUDFNAME_TREBLE, &AutomationTone}; break;
    case NodeKindTypeSelect: *type = {&KSNODETYPE_DEV_SPECIFIC, &NODE_IDENTITY_TYPE_SELECT, &AutomationTypeSelect}; break;
    case 15: *type = {&KSNODETYPE_DEV_SPECIFIC, &NODE_IDENTITY_KIND15, &AutomationDevSpecific}; break;
    case 16: *type = {&KSNODETYPE_VOLUME, &NODE_IDENTITY_KIND16, &AutomationVolume}; break;
    case 17: *type = {&KSNODETYPE_DEV_SPECIFIC, &NODE_IDENTITY_KIND17, &AutomationDevSpecific}; break;
    // Both kinds fall through to one identity and one table.
    case NodeKindVendorSwitch:
    case 19: *type = {&KSNODETYPE_DEV_SPECIFIC, &NODE_IDENTITY_SWITCH, &AutomationDevSpecific}; break;
    case 20: *type = {&KSNODETYPE_DEV_SPECIFIC, &NODE_IDENTITY_KIND20, &AutomationKind20}; break;
    case NodeKindChipSwitch: *type = {&KSNODETYPE_DEV_SPECIFIC, &NODE_IDENTITY_CHIP_SWITCH, &AutomationDevSpecific}; break;
    case NodeKindEffect: *type = {&KSNODETYPE_DEV_SPECIFIC, nullptr, &AutomationEffect}; break;
    // An unknown kind fails FillNode, and with it BuildDescriptor and Init.
    default: return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

// *name is nulled first, so only the cases that set a name return one; on STATUS_INVALID_PARAMETER
// *category is left untouched.
NTSTATUS TopologyPinCategoryOf(ULONG terminalType, bool output, const GUID** category, const GUID** name) {
  const bool vista = ValidVersion(NTDDI_VISTA);
  *name = nullptr;
  switch (terminalType) {
    case StreamTypeStream: *category = &KSCATEGORY_AUDIO; break;
    case StreamTypeSpeaker: *category = &KSNODETYPE_SPEAKER; break;
    // Rear and front headphone jacks share one category.
    case StreamTypeHeadphones:
    case StreamTypeFrontHeadphones: *category = &KSNODETYPE_HEADPHONES; break;
    case StreamTypeSpdif:
      *category = &KSNODETYPE_SPDIF_INTERFACE;
      *name = output ? &kSpdifOutName : &kSpdifInName;
      break;
    case StreamTypeHdmi:
      *category = &KSNODETYPE_HDMI_INTERFACE;
      *name = &kHdmiName;
      break;
    case StreamTypeDisplayPort:
      *category = &KSNODETYPE_DISPLAYPORT_INTERFACE;
      *name = &kDisplayPortName;
      break;
    case StreamTypeLine: *category = &KSNODETYPE_LINE_CONNECTOR; break;
    case StreamTypeMic: *category = &KSNODETYPE_MICROPHONE; break;
    // Aux gets its name only on Vista or later; older systems see just the analog-connector
    // category.
    case StreamTypeAux:
      *category = &KSNODETYPE_ANALOG_CONNECTOR;
      if (vista) *name = &kAuxName;
      break;
    case StreamTypeCd: *category = &KSNODETYPE_CD_PLAYER; break;
    case StreamTypeVideo: *category = &KSNODETYPE_VIDEO_PLAYER; break;
    case StreamTypeFrontMic: *category = &KSNODETYPE_DESKTOP_MICROPHONE; break;
    case StreamTypeTelephone: *category = &KSNODETYPE_TELEPHONE; break;
    case StreamTypeHandSet: *category = &KSNODETYPE_HANDSET; break;
    case StreamTypeHeadSet: *category = &KSNODETYPE_HEADSET; break;
    case StreamTypeSpeakerphone: *category = &KSNODETYPE_SPEAKERPHONE_NO_ECHO_REDUCTION; break;
    // On Vista or later stereo mix is an analog connector told apart by its name; earlier systems
    // get the legacy stereo-mix category with no name.
    case StreamTypeStereoMix:
      if (vista) {
        *category = &KSNODETYPE_ANALOG_CONNECTOR;
        *name = &kStereoMixName;
      } else {
        *category = &KSNODETYPE_STEREO_MIX_LEGACY;
      }
      break;
    default: return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CreateTopologyMiniport(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outerUnknown, POOL_TYPE poolType) {
  PAGED_CODE();
  // *unknown is nulled before allocation, so every failure before the query leaves it null.
  if (!unknown) return STATUS_INVALID_PARAMETER;
  *unknown = nullptr;
  auto* miniport = new (poolType, TOPOLOGY_TAG) CMiniportTopology(outerUnknown);
  if (!miniport) return STATUS_INSUFFICIENT_RESOURCES;
  return miniport->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(unknown));
}

CMiniportTopology::~CMiniportTopology() {
  PAGED_CODE();
  // FreeAll nulls each pointer and zeroes each count, so running it here after a failed Init,
  // which already ran it, frees nothing twice.
  FreeAll();
}

void CMiniportTopology::FreeAll() {
  // The callback is unregistered first, while m_pAdapter is still held; the adapter itself is
  // released last, after the nodes it supplied.
  if (m_pCallbackRegistration && m_pAdapter) m_pAdapter->UnregisterCallback(m_pCallbackRegistration);
  m_pCallbackRegistration = nullptr;
  if (m_pPort) m_pPort->Release();
  if (m_pPortEvents) m_pPortEvents->Release();
  m_pPort = nullptr;
  m_pPortEvents = nullptr;
  // Frees one TOPOLOGY_TAG block and nulls the pointer, so a second FreeAll finds nothing to free.
  auto free = [](auto*& block) {
    if (block) ExFreePoolWithTag(block, TOPOLOGY_TAG);
    block = nullptr;
  };
  free(m_pDescriptor);
  free(m_pPinDescriptors);
  free(m_pNodeDescriptors);
  free(m_pConnections);
  m_ulConnectionCount = m_ulConnectionCapacity = 0;
  // Drops the one reference CollectEntries took on each stored node, then frees the array; count
  // covers only filled entries, not the allocated size.
  auto release = [&](TopologyEntry*& entries, ULONG& count) {
    for (ULONG i = 0; entries && i < count; ++i)
      if (entries[i].node) entries[i].node->Release();
    free(entries);
    count = 0;
  };
  release(m_pPins, m_ulPinCount);
  release(m_pNodes, m_ulNodeCount);
  if (m_pName) ExFreePoolWithTag(m_pName, TOPOLOGY_TAG);
  m_pName = nullptr;
  if (m_pAdapter) m_pAdapter->Release();
  m_pAdapter = nullptr;
}

NTSTATUS CMiniportTopology::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  // IUnknown, IMiniport and IMiniportTopology all resolve to the IMiniportTopology base; unlisted
  // interfaces go to CUnknown.
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IMiniport) ||
      IsEqualGUIDAligned(iid, IID_IMiniportTopology))
    return AnswerInterface(object, static_cast<IMiniportTopology*>(this));
  if (IsEqualGUIDAligned(iid, IID_IPowerNotify)) return AnswerInterface(object, static_cast<IPowerNotify*>(this));
  if (IsEqualGUIDAligned(iid, IID_IMiniportInfo)) return AnswerInterface(object, static_cast<IMiniportInfo*>(this));
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

NTSTATUS CMiniportTopology::GetDescription(PPCFILTER_DESCRIPTOR* description) {
  // Before Init succeeds or after FreeAll the descriptor is null: *description is set to null and
  // STATUS_DEVICE_CONFIGURATION_ERROR returned.
  if (!description) return STATUS_INVALID_PARAMETER;
  *description = m_pDescriptor;
  return m_pDescriptor ? STATUS_SUCCESS : STATUS_DEVICE_CONFIGURATION_ERROR;
}

NTSTATUS CMiniportTopology::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) {
  // Bridge pins carry one fixed analog range; STATUS_NOT_IMPLEMENTED leaves intersection to the
  // port's default handling.
  return STATUS_NOT_IMPLEMENTED;
}

void CMiniportTopology::PowerChangeNotify(POWER_STATE powerState) {
  const ULONG state = static_cast<ULONG>(powerState.DeviceState);
  // Only D0 through D3 are stored; any other value, such as PowerDeviceUnspecified, keeps the
  // previous state.
  if (state >= PowerDeviceD0 && state <= PowerDeviceD3) m_ulPowerState = state;
}

NTSTATUS CMiniportTopology::GetSubdeviceName(PCWSTR* name) {
  if (!name) return STATUS_INVALID_PARAMETER;
  *name = m_pName;
  return STATUS_SUCCESS;
}

// In an entity id, out its index in m_pPins. *value is zeroed before the search, so a miss returns
// STATUS_UNSUCCESSFUL with 0. Example: pins [T2, T1, L] with T1 having id 7 give 1.
NTSTATUS CMiniportTopology::MapBridgePin(PULONG value) {
  if (!value) return STATUS_INVALID_PARAMETER;
  const ULONG id = *value;
  *value = 0;
  const ULONG pin = PinOfId(id);
  if (pin == kNone) return STATUS_UNSUCCESSFUL;
  *value = pin;
  return STATUS_SUCCESS;
}

// Linear search; the first pin with the id wins, and with no pins the result is kNone.
ULONG CMiniportTopology::PinOfId(ULONG id) const {
  for (ULONG i = 0; i < m_ulPinCount; ++i)
    if (m_pPins[i].node->GetId() == id) return i;
  return kNone;
}

// Same search over KS nodes; terminals and clocks are never in m_pNodes, so their ids give kNone.
ULONG CMiniportTopology::KsNodeOfId(ULONG id) const {
  for (ULONG i = 0; i < m_ulNodeCount; ++i)
    if (m_pNodes[i].node->GetId() == id) return i;
  return kNone;
}

// --- Init ---

NTSTATUS CMiniportTopology::Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTTOPOLOGY port) {
  PAGED_CODE();
  if (!port) return STATUS_INVALID_PARAMETER;
  // A second Init while a port is held is refused; a failed Init has its m_pPort nulled by
  // FreeAll, so Init may be tried again.
  if (m_pPort) return STATUS_INVALID_DEVICE_STATE;
  m_pPort = port;
  // Referenced before anything can fail, so FreeAll's Release balances it on every failure path.
  m_pPort->AddRef();
  m_pAdapter = QueryAs<IAdapterCommon>(unknownAdapter, IID_IAdapterCommon);
  // Without an IAdapterCommon nothing is collected and Init fails with STATUS_INVALID_PARAMETER.
  NTSTATUS status = m_pAdapter ? CollectEntries() : STATUS_INVALID_PARAMETER;
  if (NT_SUCCESS(status)) status = BuildDescriptor();
  if (NT_SUCCESS(status)) {
    m_pName = static_cast<PWCHAR>(ExAllocatePoolZero(PagedPool, TOPOLOGY_NAME_BYTES, TOPOLOGY_TAG));
    // The subdevice name becomes "GlobalTopo" in a zeroed buffer of TOPOLOGY_NAME_BYTES; a
    // formatting failure fails Init.
    status = m_pName ? RtlStringCbPrintfW(m_pName, TOPOLOGY_NAME_BYTES, u"%s%s", u"Global", u"Topo")
                     : STATUS_INSUFFICIENT_RESOURCES;
  }
  if (NT_SUCCESS(status)) {
    // IPortEvents is optional: without it m_pPortEvents stays null and events are skipped instead
    // of failing Init.
    m_pPortEvents = QueryAs<IPortEvents>(m_pPort, IID_IPortEvents);
    // Registered last, once m_pNodes is complete, because NotifyCallback searches it with this
    // miniport as context.
    status = m_pAdapter->RegisterCallback(NotifyCallback, this, &m_pCallbackRegistration);
  }
  // Any failure undoes all steps, including half-built descriptors and the port reference.
  if (!NT_SUCCESS(status)) FreeAll();
  return status;
}

// Terminals answering ITopoTerminal become pins, clock nodes are left out, and every other node
// becomes a KS node; each stored node gets one AddRef, dropped in FreeAll.
NTSTATUS CMiniportTopology::CollectEntries() {
  // Counted first, so the arrays are allocated once.
  const ULONG count = m_pAdapter->GetNodeCount();
  ULONG pins = 0;
  ULONG nodes = 0;
  for (ULONG i = 0; i < count; ++i) {
    PTOPONODE node = nullptr;
    if (!NT_SUCCESS(m_pAdapter->GetNode(i, &node))) continue;
    const ULONG kind = node->GetKind();
    // A terminal that does not answer ITopoTerminal is neither pin nor KS node.
    if (kind == NodeKindInputTerminal || kind == NodeKindOutputTerminal) {
      InterfaceRef<ITopoTerminal> terminal(node, IID_ITopoTerminal);
      if (terminal) ++pins;
    } else if (kind != NodeKindClock) {
      ++nodes;
    }
  }
  if (pins) m_pPins = static_cast<TopologyEntry*>(ExAllocatePoolZero(PagedPool, pins * sizeof(TopologyEntry), TOPOLOGY_TAG));
  if (nodes) m_pNodes = static_cast<TopologyEntry*>(ExAllocatePoolZero(PagedPool, nodes * sizeof(TopologyEntry), TOPOLOGY_TAG));
  // On failure the counts are still zero, so FreeAll frees the arrays without touching entries.
  if ((pins && !m_pPins) || (nodes && !m_pNodes)) return STATUS_INSUFFICIENT_RESOURCES;

  // Each streaming terminal goes to the front of the pins, the others to the back, so the streaming
  // pins run opposite to the adapter's order as the KS nodes do.
  for (ULONG i = 0; i < count; ++i) {
    PTOPONODE node = nullptr;
    if (!NT_SUCCESS(m_pAdapter->GetNode(i, &node)) || !node) continue;
    const ULONG kind = node->GetKind();
    if (kind == NodeKindInputTerminal || kind == NodeKindOutputTerminal) {
      InterfaceRef<ITopoTerminal> terminal(node, IID_ITopoTerminal);
      // The first pass's count caps the second, so a list that grew between passes cannot write
      // past the arrays.
      if (!terminal || m_ulPinCount == pins) continue;
      ULONG type = 0;
      terminal->GetTerminalType(&type);
      if (type == StreamTypeStream) {
        // Shifts the filled pins right by one; m_ulPinCount < pins keeps index m_ulPinCount in
        // bounds. Example: adapter order T1 (stream), L (line), T2 (stream) gives [T1], then [T1,
        // L], then [T2, T1, L].
        for (ULONG j = m_ulPinCount; j > 0; --j) m_pPins[j] = m_pPins[j - 1];
        m_pPins[0] = TopologyEntry{node, {}};
      } else {
        m_pPins[m_ulPinCount] = TopologyEntry{node, {}};
      }
      ++m_ulPinCount;
      node->AddRef();
    } else if (kind != NodeKindClock && m_ulNodeCount < nodes) {
      // Nodes fill from the back: three nodes A, B, C in adapter order end as [C, B, A].
      m_pNodes[nodes - 1 - m_ulNodeCount] = TopologyEntry{node, {}};
      ++m_ulNodeCount;
      node->AddRef();
    }
  }
  // Fewer nodes than counted (the adapter's list changed): the filled part is the tail.
  if (m_ulNodeCount < nodes) {
    // Example: 4 counted but only A and B stored leaves [_, _, B, A]; indexes 2 and 3 move to 0
    // and 1, giving [B, A].
    for (ULONG i = 0; i < m_ulNodeCount; ++i) m_pNodes[i] = m_pNodes[nodes - m_ulNodeCount + i];
  }
  return STATUS_SUCCESS;
}

// The value name is the base, an underscore and the two-digit pin index, e.g. "SpdifOutName_03"
// for pin 3, so it follows the pin order CollectEntries chose. Any failure returns false and the
// caller keeps the default name.
bool CMiniportTopology::ReadPinName(PCWSTR baseName, ULONG pin, GUID* name) {
  WCHAR valueName[64];
  if (!NT_SUCCESS(RtlStringCchPrintfW(valueName, 64, u"%s_%02d", baseName, pin))) return false;
  GUID value{};
  if (!NT_SUCCESS(AccessSettingsBinary(m_pAdapter->GetDeviceObject(), SETTINGS_READ, &value, sizeof value, valueName)))
    return false;
  *name = value;
  return true;
}

NTSTATUS CMiniportTopology::FillPin(ULONG index) {
  TopologyEntry& entry = m_pPins[index];
  InterfaceRef<ITopoTerminal> terminal(entry.node, IID_ITopoTerminal);
  if (!terminal) return terminal.Status();
  ULONG type = 0;
  NTSTATUS status = terminal->GetTerminalType(&type);
  if (!NT_SUCCESS(status)) return status;
  // Direction comes from the node kind, not the terminal type.
  const bool output = entry.node->GetKind() == NodeKindOutputTerminal;
  const GUID* category = nullptr;
  const GUID* name = nullptr;
  status = TopologyPinCategoryOf(type, output, &category, &name);
  if (!NT_SUCCESS(status)) return status;
  // Names a device may set in "Settings"; each pin keeps its own.
  PCWSTR settingsName = type == StreamTypeSpdif ? (output ? u"SpdifOutName" : u"SpdifInName")
                        : type == StreamTypeLine && !output ? u"LineInName"
                                                            : nullptr;
  // The GUID is kept in the entry, not a local, because the descriptor points at it; m_pPins must
  // stay in place while the descriptor is in use.
  if (settingsName && ReadPinName(settingsName, index, &entry.name)) name = &entry.name;

  PCPIN_DESCRIPTOR& pin = m_pPinDescriptors[index];
  pin.KsPinDescriptor.DataRangesCount = 1;
  pin.KsPinDescriptor.DataRanges = kBridgeRanges;
  pin.KsPinDescriptor.DataFlow = output ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
  // Bridge pins have no communication, so no streams are opened on them.
  pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
  pin.KsPinDescriptor.Category = category;
  pin.KsPinDescriptor.Name = name;
  return STATUS_SUCCESS;
}

NTSTATUS CMiniportTopology::FillNode(ULONG index) {
  TopologyEntry& entry = m_pNodes[index];
  TopologyNodeType type{};
  NTSTATUS status = TopologyNodeTypeOf(entry.node->GetKind(), entry.node->GetSourceCount(), &type);
  if (!NT_SUCCESS(status)) return status;
  const GUID* name = type.name;
  // An effect node is named by its own identity, stored in its entry for the same lifetime reason
  // as pin names.
  if (entry.node->GetKind() == NodeKindEffect) {
    // The effect's name is its own identity; each effect node keeps its own.
    InterfaceRef<ITopoEffect> effect(entry.node, IID_ITopoEffect);
    if (!effect) return effect.Status();
    effect->GetIdentity(&entry.name);
    name = &entry.name;
  }
  // Flags 0, then automation table, node type and name.
  m_pNodeDescriptors[index] = PCNODE_DESCRIPTOR{0, type.table, type.type, name};
  return STATUS_SUCCESS;
}

NTSTATUS CMiniportTopology::AddConnection(ULONG fromNode, ULONG fromPin, ULONG toNode, ULONG toPin) {
  const PCCONNECTION_DESCRIPTOR connection{fromNode, fromPin, toNode, toPin};
  for (ULONG i = 0; i < m_ulConnectionCount; ++i) {
    const PCCONNECTION_DESCRIPTOR& c = m_pConnections[i];
    // An exact match on all four fields returns success without a second entry.
    if (c.FromNode == fromNode && c.FromNodePin == fromPin && c.ToNode == toNode && c.ToNodePin == toPin)
      return STATUS_SUCCESS;
  }
  if (m_ulConnectionCount == m_ulConnectionCapacity) {
    // Capacity starts at 16 and doubles: the 17th connection moves the list into 32 entries. On
    // allocation failure the old list stays in m_pConnections unchanged.
    const ULONG capacity = m_ulConnectionCapacity ? m_ulConnectionCapacity * 2 : 16;
    auto* grown = static_cast<PCCONNECTION_DESCRIPTOR*>(
        ExAllocatePoolZero(PagedPool, size_t{capacity} * sizeof(PCCONNECTION_DESCRIPTOR), TOPOLOGY_TAG));
    if (!grown) return STATUS_INSUFFICIENT_RESOURCES;
    if (m_pConnections) {
      RtlCopyMemory(grown, m_pConnections, size_t{m_ulConnectionCount} * sizeof(PCCONNECTION_DESCRIPTOR));
      ExFreePoolWithTag(m_pConnections, TOPOLOGY_TAG);
    }
    m_pConnections = grown;
    m_ulConnectionCapacity = capacity;
  }
  m_pConnections[m_ulConnectionCount++] = connection;
  return STATUS_SUCCESS;
}

// A KS node source first gets its own inputs connected, then its output pin 0 is joined to
// toNode's toPin; a terminal source joins as a filter pin. An id matching neither, such as a
// clock's, fails the whole build.
NTSTATUS CMiniportTopology::AddSourceConnection(ULONG sourceId, ULONG toNode, ULONG toPin, bool* visited) {
  const ULONG sourceNode = KsNodeOfId(sourceId);
  if (sourceNode != kNone) {
    NTSTATUS status = AddNodeConnections(sourceNode, visited);
    return NT_SUCCESS(status) ? AddConnection(sourceNode, 0, toNode, toPin) : status;
  }
  const ULONG pin = PinOfId(sourceId);
  if (pin == kNone) return STATUS_UNSUCCESSFUL;
  return AddConnection(PCFILTER_NODE, pin, toNode, toPin);
}

NTSTATUS CMiniportTopology::AddNodeConnections(ULONG ksNode, bool* visited) {
  // Each node's inputs are walked once: a node met again (a shared upstream node, or a cycle in the
  // sources) has its connections listed already or on the way.
  if (visited[ksNode]) return STATUS_SUCCESS;
  // Marked before recursing, so a cycle returns at its second visit instead of looping.
  visited[ksNode] = true;
  PTOPONODE node = m_pNodes[ksNode].node;
  const ULONG sources = node->GetSourceCount();
  // A node without sources is fed from the filter pin whose terminal has the node's own id, into
  // input pin 1; without such a pin the build fails.
  if (sources == 0) {
    const ULONG pin = PinOfId(node->GetId());
    return pin == kNone ? STATUS_UNSUCCESSFUL : AddConnection(PCFILTER_NODE, pin, ksNode, 1);
  }
  // Sized by GetSourceCount; GetSources may lower count to what it filled.
  auto* ids = static_cast<PULONG>(ExAllocatePoolWithTag(PagedPool, size_t{sources} * sizeof(ULONG), TOPOLOGY_TAG));
  if (!ids) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG count = sources;
  NTSTATUS status = node->GetSources(&count, ids);
  // Source i goes to input pin i + 1, pin 0 being the output: a mixer with sources [5, 9] gets
  // connections into pins 1 and 2. The first failure stops the loop and is returned after ids is
  // freed.
  for (ULONG i = 0; NT_SUCCESS(status) && i < count; ++i) status = AddSourceConnection(ids[i], ksNode, i + 1, visited);
  ExFreePoolWithTag(ids, TOPOLOGY_TAG);
  return status;
}

NTSTATUS CMiniportTopology::BuildDescriptor() {
  m_pDescriptor = static_cast<PPCFILTER_DESCRIPTOR>(ExAllocatePoolZero(PagedPool, sizeof(PCFILTER_DESCRIPTOR), TOPOLOGY_TAG));
  // Blocks allocated here before a failure are left for Init's FreeAll.
  if (!m_pDescriptor) return STATUS_INSUFFICIENT_RESOURCES;
  if (m_ulPinCount) {
    m_pPinDescriptors = static_cast<PCPIN_DESCRIPTOR*>(
        ExAllocatePoolZero(PagedPool, size_t{m_ulPinCount} * sizeof(PCPIN_DESCRIPTOR), TOPOLOGY_TAG));
    if (!m_pPinDescriptors) return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (m_ulNodeCount) {
    m_pNodeDescriptors = static_cast<PCNODE_DESCRIPTOR*>(
        ExAllocatePoolZero(PagedPool, size_t{m_ulNodeCount} * sizeof(PCNODE_DESCRIPTOR), TOPOLOGY_TAG));
    if (!m_pNodeDescriptors) return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG i = 0; NT_SUCCESS(status) && i < m_ulPinCount; ++i) status = FillPin(i);
  for (ULONG i = 0; NT_SUCCESS(status) && i < m_ulNodeCount; ++i) status = FillNode(i);
  if (!NT_SUCCESS(status)) return status;

  bool* visited = nullptr;
  if (m_ulNodeCount) {
    // One zeroed flag per KS node, shared by all walks so a node's inputs are listed once for the
    // filter.
    visited = static_cast<bool*>(ExAllocatePoolZero(PagedPool, m_ulNodeCount, TOPOLOGY_TAG));
    if (!visited) return STATUS_INSUFFICIENT_RESOURCES;
  }
  for (ULONG pin = 0; NT_SUCCESS(status) && pin < m_ulPinCount; ++pin) {
    PTOPONODE terminal = m_pPins[pin].node;
    // Only output terminals start a walk; input terminals and nodes enter only as sources found
    // upstream, so a node no output terminal reaches gets no connection.
    if (terminal->GetKind() != NodeKindOutputTerminal) continue;
    ULONG source = 0;
    // Only the terminal's first source is read; a terminal with no source, or whose GetSources
    // fails, stays unconnected without failing the build.
    ULONG count = 1;
    if (!NT_SUCCESS(terminal->GetSources(&count, &source)) || count == 0) continue;
    status = AddSourceConnection(source, PCFILTER_NODE, pin, visited);
  }
  // Freed before the status check so the error path does not keep it.
  if (visited) ExFreePoolWithTag(visited, TOPOLOGY_TAG);
  if (!NT_SUCCESS(status)) return status;
  // Newest first: the list was built by putting each new connection in front.
  for (ULONG i = 0; i < m_ulConnectionCount / 2; ++i) {
    PCCONNECTION_DESCRIPTOR t = m_pConnections[i];
    m_pConnections[i] = m_pConnections[m_ulConnectionCount - 1 - i];
    m_pConnections[m_ulConnectionCount - 1 - i] = t;
  }

  PCFILTER_DESCRIPTOR& d = *m_pDescriptor;
  d.Version = 0;
  d.AutomationTable = &AutomationTopologyFilter;
  d.PinSize = sizeof(PCPIN_DESCRIPTOR);
  d.PinCount = m_ulPinCount;
  d.Pins = m_pPinDescriptors;
  d.NodeSize = sizeof(PCNODE_DESCRIPTOR);
  d.NodeCount = m_ulNodeCount;
  d.Nodes = m_pNodeDescriptors;
  d.ConnectionCount = m_ulConnectionCount;
  d.Connections = m_pConnections;
  // Three, from the array size.
  d.CategoryCount = sizeof kCategories / sizeof kCategories[0];
  d.Categories = kCategories;
  return STATUS_SUCCESS;
}

// --- Events ---

void CMiniportTopology::RaiseControlChange(ULONG ksNode) {
  if (!m_pPortEvents) return;
  GUID set = KSEVENTSETID_AudioControlChange;
  // A node event only: PinEvent FALSE makes the kNone pin id unused, and ksNode is the index in
  // m_pNodes, not the adapter's id.
  m_pPortEvents->GenerateEventList(&set, KSEVENT_CONTROL_CHANGE, FALSE, kNone, TRUE, ksNode);
}

NTSTATUS CMiniportTopology::AddControlChangeEvent(PKSEVENT_ENTRY entry) {
  // Without IPortEvents the entry cannot be queued, so the enable request fails.
  if (!m_pPortEvents) return STATUS_UNSUCCESSFUL;
  m_pPortEvents->AddEventToEventList(entry);
  return STATUS_SUCCESS;
}

void CMiniportTopology::NotifyCallback(PVOID context, PVOID argument1, PVOID) {
  // Static entry for the adapter: context is the miniport passed to RegisterCallback in Init. Only
  // node value-changed notifications pass; the adapter node id maps to a KS node index, and
  // terminals, clocks or unknown ids raise nothing.
  auto* miniport = static_cast<CMiniportTopology*>(context);
  const auto* notification = static_cast<const HalNotification*>(argument1);
  if (!miniport || !notification || notification->Kind != HAL_NOTIFICATION_NODE ||
      notification->Change != HAL_NOTIFICATION_VALUE_CHANGED)
    return;
  const ULONG ksNode = miniport->KsNodeOfId(notification->NodeId);
  if (ksNode != kNone) miniport->RaiseControlChange(ksNode);
}
