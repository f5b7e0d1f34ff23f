// CMiniportTopology: the device's single topology filter. At Init it builds the filter descriptor
// from the adapter's nodes: a bridge pin per terminal, a KS node per control node, and the
// connections found by walking back from every output terminal through the nodes' sources. It maps
// wave filters' bridge terminals to its pins and turns the nodes' value-change notices into KS
// control-change events.
#pragma once

#include "driver/adapter_common.h"
#include "driver/miniport_info.h"
#include "driver/topo_interfaces.h"

inline constexpr ULONG TOPOLOGY_TAG = PoolTag("TOPO");
inline constexpr ULONG TOPOLOGY_NAME_BYTES = 102;
// The node of a topology request that names none.
inline constexpr ULONG TOPOLOGY_NO_NODE = 0xFFFFFFFF;

// A pin or KS node of the filter and the topology node behind it.
struct TopologyEntry {
  PTOPONODE node;  // counted
  GUID name;       // the pin's or node's name GUID when it has its own (read from "Settings" or the node)
};

class CMiniportTopology : public IMiniportTopology, public IPowerNotify, public IMiniportInfo, public CUnknown {
 public:
  explicit CMiniportTopology(PUNKNOWN outerUnknown) : CUnknown(outerUnknown) {}
  // Unregisters the callback, releases the port, its events, the nodes and the adapter.
  ~CMiniportTopology() override;
  DECLARE_STD_UNKNOWN()

  // --- IMiniportTopology ---
  // STATUS_DEVICE_CONFIGURATION_ERROR until Init built one.
  NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
  NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override;
  // Builds the descriptor from the adapter's nodes, names the filter "GlobalTopo" and registers for
  // the nodes' value changes. Any failure frees what was built.
  NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTTOPOLOGY port) override;

  // --- IPowerNotify ---
  void PowerChangeNotify(POWER_STATE powerState) override;

  // --- IMiniportInfo ---
  // In: an entity id; out: the pin of the terminal with that id. STATUS_UNSUCCESSFUL when none.
  NTSTATUS MapBridgePin(PULONG value) override;
  NTSTATUS GetSubdeviceName(PCWSTR* name) override;

  // --- For the property handlers ---
  ULONG PinCount() const { return m_ulPinCount; }
  ULONG NodeCount() const { return m_ulNodeCount; }
  // The node of a KS node id (below the node count), or null; no reference added.
  PTOPONODE NodeOf(ULONG ksNode) const { return ksNode < m_ulNodeCount ? m_pNodes[ksNode].node : nullptr; }
  // The terminal of a pin, or null; no reference added.
  PTOPONODE PinNode(ULONG pin) const { return pin < m_ulPinCount ? m_pPins[pin].node : nullptr; }
  PADAPTERCOMMON Adapter() const { return m_pAdapter; }
  // Raises KSEVENT_CONTROL_CHANGE for the KS node.
  void RaiseControlChange(ULONG ksNode);
  // Adds the entry of an enabled control-change event to the port's list.
  NTSTATUS AddControlChangeEvent(PKSEVENT_ENTRY entry);
  ULONG PowerState() const { return m_ulPowerState; }

  // The HAL callback: a node's value changed (HalNotification).
  static void NotifyCallback(PVOID context, PVOID argument1, PVOID argument2);

 private:
  NTSTATUS CollectEntries();
  NTSTATUS BuildDescriptor();
  NTSTATUS FillPin(ULONG index);
  NTSTATUS FillNode(ULONG index);
  // The connections that feed the node (recursively), each added once.
  NTSTATUS AddNodeConnections(ULONG ksNode, bool* visited);
  NTSTATUS AddSourceConnection(ULONG sourceId, ULONG toNode, ULONG toPin, bool* visited);
  NTSTATUS AddConnection(ULONG fromNode, ULONG fromPin, ULONG toNode, ULONG toPin);
  // The KS node or pin of a topology node id; ULONG(-1) when none.
  ULONG KsNodeOfId(ULONG id) const;
  ULONG PinOfId(ULONG id) const;
  // A name GUID from "Settings" ("%s_%02d" of the base name and the pin); false when there is none.
  bool ReadPinName(PCWSTR baseName, ULONG pin, GUID* name);
  void FreeAll();

  PPCFILTER_DESCRIPTOR m_pDescriptor = nullptr;
  PCPIN_DESCRIPTOR* m_pPinDescriptors = nullptr;
  PCNODE_DESCRIPTOR* m_pNodeDescriptors = nullptr;
  PCCONNECTION_DESCRIPTOR* m_pConnections = nullptr;  // during Init: the list, newest first
  PPORTTOPOLOGY m_pPort = nullptr;
  PPORTEVENTS m_pPortEvents = nullptr;
  PWCHAR m_pName = nullptr;
  PVOID m_pCallbackRegistration = nullptr;
  PADAPTERCOMMON m_pAdapter = nullptr;
  ULONG m_ulPowerState = PowerDeviceD0;
  TopologyEntry* m_pPins = nullptr;   // in pin order
  TopologyEntry* m_pNodes = nullptr;  // in KS node order
  ULONG m_ulPinCount = 0;
  ULONG m_ulNodeCount = 0;
  ULONG m_ulConnectionCount = 0;
  ULONG m_ulConnectionCapacity = 0;
};

// The creator StartDevice hands InstallSubdevice: the miniport's non-delegating IUnknown with one reference.
NTSTATUS CreateTopologyMiniport(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType);

// The KS node type, name and property table of a node kind (the effect's name is the node's own).
struct TopologyNodeType {
  const GUID* type;
  const GUID* name;
  const PCAUTOMATION_TABLE* table;
};
// STATUS_INVALID_PARAMETER for a kind that is no KS node. sourceCount matters for selectors.
NTSTATUS TopologyNodeTypeOf(ULONG kind, ULONG sourceCount, TopologyNodeType* type);
// The pin category and fixed name of a terminal type (a StreamType); STATUS_INVALID_PARAMETER for
// an unknown type. The names read from "Settings" are the miniport's.
NTSTATUS TopologyPinCategoryOf(ULONG terminalType, bool output, const GUID** category, const GUID** name);
