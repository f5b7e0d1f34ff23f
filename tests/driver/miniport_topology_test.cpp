// The topology miniport: the filter it builds from the adapter's nodes, its node and pin mapping,
// its bridge-pin mapping and its control-change events.
#include "driver/miniport_topology.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "driver/topology_properties.h"
#include "tests/driver/started_device.h"

namespace {

using qm::driver_test::DriverTest;
using qm::driver_test::StartedDevice;

using Connection = std::tuple<ULONG, ULONG, ULONG, ULONG>;
// In a connection, PCFILTER_NODE marks an end that is a filter pin and not a KS node.
constexpr ULONG F = PCFILTER_NODE;

// Copies each connection as (from node, from pin, to node, to pin) in descriptor order. Comparing
// vectors checks the order, while the tests that build sets ignore it.
std::vector<Connection> Connections(const PCFILTER_DESCRIPTOR* d) {
  std::vector<Connection> list;
  for (ULONG i = 0; i < d->ConnectionCount; ++i) {
    const PCCONNECTION_DESCRIPTOR& c = d->Connections[i];
    list.emplace_back(c.FromNode, c.FromNodePin, c.ToNode, c.ToNodePin);
  }
  return list;
}

class TopologyTest : public DriverTest {};

// A USB streaming input terminal feeding a mute, a volume and a speaker.
FakeDeviceSpec ChainSpec() {
  FakeDeviceSpec spec;
  spec.nodes.push_back({.kind = NodeKindInputTerminal, .types = {StreamTypeStream}});               // 0
  spec.nodes.push_back({.kind = NodeKindMute, .sources = {0}});                                     // 1
  spec.nodes.push_back({.kind = NodeKindVolume, .sources = {1}, .channels = 2, .maximum = 0,
                        .minimum = -96 * 65536, .step = 256});                                      // 2
  spec.nodes.push_back({.kind = NodeKindOutputTerminal, .sources = {2}, .types = {StreamTypeSpeaker}});  // 3
  return spec;
}

// The streaming input terminal becomes pin 0 and the speaker output pin 1; the two terminals turn
// into pins, not KS nodes.
TEST_F(TopologyTest, TheChainOfAnOutputBecomesPinsNodesAndConnections) {
  StartedDevice device(&device_, ChainSpec());
  ASSERT_EQ(device.status(), STATUS_SUCCESS);
  const PCFILTER_DESCRIPTOR* d = device.topologyDescriptor();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(qm::portcls::CheckFilterDescriptor(d), "");
  ASSERT_EQ(d->PinCount, 2u);
  EXPECT_EQ(d->Pins[0].KsPinDescriptor.DataFlow, KSPIN_DATAFLOW_IN);
  EXPECT_EQ(*d->Pins[0].KsPinDescriptor.Category, KSCATEGORY_AUDIO) << "the streaming terminal";
  EXPECT_EQ(d->Pins[1].KsPinDescriptor.DataFlow, KSPIN_DATAFLOW_OUT);
  EXPECT_EQ(*d->Pins[1].KsPinDescriptor.Category, KSNODETYPE_SPEAKER);
  EXPECT_EQ(d->Pins[1].KsPinDescriptor.Name, nullptr);
  // An analog output pin carries the analog subformat in its first data range.
  EXPECT_EQ(d->Pins[1].KsPinDescriptor.DataRanges[0]->SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG);
  // KS nodes run opposite to the adapter's order: the volume first.
  ASSERT_EQ(d->NodeCount, 2u);
  EXPECT_EQ(*d->Nodes[0].Type, KSNODETYPE_VOLUME);
  EXPECT_EQ(d->Nodes[0].AutomationTable, &AutomationVolume);
  EXPECT_EQ(*d->Nodes[1].Type, KSNODETYPE_MUTE);
  // Streaming pin -> mute (input 1), mute -> volume, volume -> speaker pin; newest first.
  const std::vector<Connection> expected = {{0, 0, F, 1}, {1, 0, 0, 1}, {F, 0, 1, 1}};
  EXPECT_EQ(Connections(d), expected);
  // The filter has three categories, the last being KSCATEGORY_QZENUM.
  EXPECT_EQ(d->CategoryCount, 3u);
  EXPECT_EQ(d->Categories[2], KSCATEGORY_QZENUM);
  EXPECT_EQ(d->AutomationTable, &AutomationTopologyFilter);

  PCWSTR name = nullptr;
  EXPECT_EQ(device.topology()->GetSubdeviceName(&name), STATUS_SUCCESS);
  // This is the name under which the filter is opened later, as in the control-change test.
  EXPECT_EQ(std::u16string(name), u"GlobalTopo");
  // MapBridgePin takes an adapter node id: the speaker terminal, node 3, is pin 1.
  ULONG bridge = 3;
  EXPECT_EQ(device.topology()->MapBridgePin(&bridge), STATUS_SUCCESS);
  EXPECT_EQ(bridge, 1u);
  bridge = 7;
  // For an id with no pin, the call fails and leaves the value at 0.
  EXPECT_EQ(device.topology()->MapBridgePin(&bridge), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(bridge, 0u) << "cleared first";
}

TEST_F(TopologyTest, SelectorsSharedNodesAndCyclesAreWalkedOnce) {
  FakeDeviceSpec spec;
  spec.nodes.push_back({.kind = NodeKindInputTerminal, .types = {StreamTypeMic}});                 // 0
  spec.nodes.push_back({.kind = NodeKindInputTerminal, .types = {StreamTypeLine}});                // 1
  spec.nodes.push_back({.kind = NodeKindInputTerminal, .types = {StreamTypeCd}});                  // 2
  spec.nodes.push_back({.kind = NodeKindSelector, .sources = {0, 1, 2}});                          // 3
  spec.nodes.push_back({.kind = NodeKindMute, .sources = {3}});                                    // 4
  spec.nodes.push_back({.kind = NodeKindOutputTerminal, .sources = {4}, .types = {StreamTypeStream}});  // 5
  spec.nodes.push_back({.kind = NodeKindOutputTerminal, .sources = {4}, .types = {StreamTypeSpeaker}});  // 6
  StartedDevice device(&device_, spec);
  ASSERT_EQ(device.status(), STATUS_SUCCESS);
  const PCFILTER_DESCRIPTOR* d = device.topologyDescriptor();
  // Pins: the streaming output first, then the others in the adapter's order.
  ASSERT_EQ(d->PinCount, 5u);
  EXPECT_EQ(*d->Pins[0].KsPinDescriptor.Category, KSCATEGORY_AUDIO);
  EXPECT_EQ(*d->Pins[1].KsPinDescriptor.Category, KSNODETYPE_MICROPHONE);
  // Nodes: mute (KS 0), selector (KS 1) with the MUX type for three sources.
  EXPECT_EQ(*d->Nodes[1].Type, KSNODETYPE_MUX);
  const std::vector<Connection> list = Connections(d);
  const std::set<Connection> connections(list.begin(), list.end());
  // The mute is reached from both outputs but is walked once, so its input from the selector
  // appears once. It then feeds pin 0 and pin 4.
  const std::set<Connection> expected = {{F, 1, 1, 1}, {F, 2, 1, 2}, {F, 3, 1, 3}, {1, 0, 0, 1},
                                         {0, 0, F, 0}, {0, 0, F, 4}};
  EXPECT_EQ(connections, expected) << "the selector's inputs 1 to 3 in source order; the shared mute once";
  // The count equals the set's size, so no connection was added twice.
  EXPECT_EQ(d->ConnectionCount, expected.size());
}

TEST_F(TopologyTest, StreamingTerminalsLeadThePinsInReverseOrder) {
  FakeDeviceSpec spec;
  spec.nodes.push_back({.kind = NodeKindInputTerminal, .types = {StreamTypeStream}});                      // 0
  spec.nodes.push_back({.kind = NodeKindOutputTerminal, .sources = {0}, .types = {StreamTypeSpeaker}});    // 1
  spec.nodes.push_back({.kind = NodeKindInputTerminal, .types = {StreamTypeMic}});                         // 2
  spec.nodes.push_back({.kind = NodeKindOutputTerminal, .sources = {2}, .types = {StreamTypeStream}});     // 3
  spec.nodes.push_back({.kind = NodeKindInputTerminal, .types = {StreamTypeStream}});                      // 4
  spec.nodes.push_back({.kind = NodeKindOutputTerminal, .sources = {4}, .types = {StreamTypeHeadphones}}); // 5
  StartedDevice device(&device_, spec);
  ASSERT_EQ(device.status(), STATUS_SUCCESS);
  const PCFILTER_DESCRIPTOR* d = device.topologyDescriptor();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(qm::portcls::CheckFilterDescriptor(d), "");
  ASSERT_EQ(d->PinCount, 6u);
  // Each streaming terminal goes to the front as it comes (4, 3, 0), the others behind in order.
  const ULONG pinOfNode[] = {2, 3, 4, 1, 0, 5};
  for (ULONG id = 0; id < 6; ++id) {
    ULONG pin = id;
    EXPECT_EQ(device.topology()->MapBridgePin(&pin), STATUS_SUCCESS);
    EXPECT_EQ(pin, pinOfNode[id]) << "node " << id;
  }
  const std::vector<Connection> list = Connections(d);
  // No nodes lie between these terminals, so each pair becomes a direct pin-to-pin connection, for
  // example node 0 (pin 2) to node 1 (pin 3).
  const std::set<Connection> expected = {{F, 2, F, 3}, {F, 4, F, 1}, {F, 0, F, 5}};
  EXPECT_EQ(std::set<Connection>(list.begin(), list.end()), expected);
}

TEST_F(TopologyTest, ATypeSelectorFeedsEveryTypeOfItsOutputTerminal) {
  FakeDeviceSpec spec;
  const std::vector<ULONG> types = {StreamTypeSpeaker, StreamTypeHeadphones, StreamTypeSpdif};
  spec.nodes.push_back({.kind = NodeKindInputTerminal, .types = {StreamTypeStream}});                 // 0
  spec.nodes.push_back({.kind = NodeKindMute, .sources = {0}});                                       // 1
  spec.nodes.push_back({.kind = NodeKindTypeSelect, .sources = {1}, .types = types});                 // 2
  for (ULONG type : types)                                                                              // 3, 4, 5
    spec.nodes.push_back({.kind = NodeKindOutputTerminal, .sources = {2}, .types = {type}});
  StartedDevice device(&device_, spec);
  ASSERT_EQ(device.status(), STATUS_SUCCESS);
  const PCFILTER_DESCRIPTOR* d = device.topologyDescriptor();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(qm::portcls::CheckFilterDescriptor(d), "") << "every node is in a connection";
  ASSERT_EQ(d->PinCount, 4u);
  ASSERT_EQ(d->NodeCount, 2u);
  ASSERT_NE(d->Nodes[0].Name, nullptr);
  EXPECT_EQ(*d->Nodes[0].Name, NODE_IDENTITY_TYPE_SELECT) << "the selector is KS node 0, the mute 1";
  const std::vector<Connection> list = Connections(d);
  const std::set<Connection> connections(list.begin(), list.end());
  // The type selector feeds every output terminal that has one of its types, so its output has
  // three connections.
  const std::set<Connection> expected = {{F, 0, 1, 1}, {1, 0, 0, 1}, {0, 0, F, 1}, {0, 0, F, 2}, {0, 0, F, 3}};
  EXPECT_EQ(connections, expected) << "the stream through the mute into the selector, the selector to each type";
  EXPECT_EQ(d->ConnectionCount, expected.size());
}

TEST_F(TopologyTest, ACycleInTheSourcesEnds) {
  FakeDeviceSpec spec;
  // The mute and the volume are each other's source; the walk must stop instead of going round the
  // cycle forever.
  spec.nodes.push_back({.kind = NodeKindMute, .sources = {1}});                                           // 0
  spec.nodes.push_back({.kind = NodeKindVolume, .sources = {0}, .channels = 1});                          // 1
  spec.nodes.push_back({.kind = NodeKindOutputTerminal, .sources = {0}, .types = {StreamTypeSpeaker}});  // 2
  StartedDevice device(&device_, spec);
  ASSERT_EQ(device.status(), STATUS_SUCCESS);
  // KS: volume 0, mute 1. Each node's inputs once: mute -> volume, volume -> mute, mute -> pin.
  const std::set<Connection> expected = {{1, 0, 0, 1}, {0, 0, 1, 1}, {1, 0, F, 0}};
  const std::vector<Connection> list = Connections(device.topologyDescriptor());
  EXPECT_EQ(std::set<Connection>(list.begin(), list.end()), expected);
  // Three connections in the list and three in the set, so nothing was repeated.
  EXPECT_EQ(list.size(), 3u);
}

TEST_F(TopologyTest, EveryNodeKindHasItsKsMapping) {
  struct Case {
    ULONG kind;
    ULONG sources;
    const GUID* type;
    const GUID* name;
    const PCAUTOMATION_TABLE* table;
  };
  const Case cases[] = {
      {NodeKindMute, 1, &KSNODETYPE_MUTE, nullptr, &AutomationMute},
      {NodeKindVolume, 1, &KSNODETYPE_VOLUME, nullptr, &AutomationVolume},
      {NodeKindSelector, 2, &KSNODETYPE_MUX, nullptr, &AutomationMux},
      {NodeKindSelector, 1, &KSNODETYPE_DEV_SPECIFIC, &KSNODETYPE_DEV_SPECIFIC, &AutomationSingleSelector},
      {NodeKindMixer, 2, &KSNODETYPE_SUM, nullptr, nullptr},
      {NodeKindAgc, 1, &KSNODETYPE_AGC, nullptr, &AutomationAgc},
      {NodeKindLoudness, 1, &KSNODETYPE_LOUDNESS, nullptr, &AutomationLoudness},
      {NodeKindInputGainPad, 1, &KSNODETYPE_DEV_SPECIFIC, &NODE_IDENTITY_INPUT_GAIN_PAD, &AutomationDevSpecific},
      {NodeKindBass, 1, &KSNODETYPE_TONE, &KSAUDFNAME_BASS, &AutomationTone},
      {NodeKindMid, 1, &KSNODETYPE_TONE, &NODE_NAME_MID, &AutomationTone},
      {NodeKindTreble, 1, &KSNODETYPE_TONE, &KSAUDFNAME_TREBLE, &AutomationTone},
      {NodeKindTypeSelect, 1, &KSNODETYPE_DEV_SPECIFIC, &NODE_IDENTITY_TYPE_SELECT, &AutomationTypeSelect},
      {15, 1, &KSNODETYPE_DEV_SPECIFIC, &NODE_IDENTITY_KIND15, &AutomationDevSpecific},
      {16, 1, &KSNODETYPE_VOLUME, &NODE_IDENTITY_KIND16, &AutomationVolume},
      {17, 1, &KSNODETYPE_DEV_SPECIFIC, &NODE_IDENTITY_KIND17, &AutomationDevSpecific},
      {NodeKindVendorSwitch, 1, &KSNODETYPE_DEV_SPECIFIC, &NODE_IDENTITY_SWITCH, &AutomationDevSpecific},
      {19, 1, &KSNODETYPE_DEV_SPECIFIC, &NODE_IDENTITY_SWITCH, &AutomationDevSpecific},
      {20, 1, &KSNODETYPE_DEV_SPECIFIC, &NODE_IDENTITY_KIND20, &AutomationKind20},
      {NodeKindChipSwitch, 1, &KSNODETYPE_DEV_SPECIFIC, &NODE_IDENTITY_CHIP_SWITCH, &AutomationDevSpecific},
      {NodeKindEffect, 1, &KSNODETYPE_DEV_SPECIFIC, nullptr, &AutomationEffect},
  };
  for (const Case& c : cases) {
    TopologyNodeType type{};
    ASSERT_EQ(TopologyNodeTypeOf(c.kind, c.sources, &type), STATUS_SUCCESS) << c.kind;
    EXPECT_EQ(*type.type, *c.type) << c.kind;
    // A name is either present in both or missing in both; it is compared only when both are
    // present.
    EXPECT_EQ(type.name == nullptr, c.name == nullptr) << c.kind;
    if (c.name && type.name) {
      EXPECT_EQ(*type.name, *c.name) << c.kind;
    }
    EXPECT_EQ(type.table, c.table) << c.kind;
  }
  // These kinds have no KS mapping and are refused.
  for (ULONG kind : {0u, 1u, 12u, 14u, 21u, 24u}) {
    TopologyNodeType type{};
    EXPECT_EQ(TopologyNodeTypeOf(kind, 1, &type), STATUS_INVALID_PARAMETER) << kind;
  }
  // Clocks stay inside the driver: no KS node.
  FakeDeviceSpec spec = ChainSpec();
  spec.nodes.push_back({.kind = NodeKindClock, .rates = {48000}});
  {
    StartedDevice device(&device_, spec);
    EXPECT_EQ(device.status(), STATUS_SUCCESS);
    // ChainSpec's mute and volume are the only KS nodes; the clock adds none.
    EXPECT_EQ(device.topologyDescriptor()->NodeCount, 2u);
  }
}

TEST_F(TopologyTest, TerminalTypesBecomePinCategoriesAndNames) {
  struct Case {
    ULONG type;
    bool output;
    const GUID* category;
    bool named;
  };
  const Case cases[] = {
      {StreamTypeStream, false, &KSCATEGORY_AUDIO, false},       {StreamTypeSpeaker, true, &KSNODETYPE_SPEAKER, false},
      {StreamTypeHeadphones, true, &KSNODETYPE_HEADPHONES, false}, {StreamTypeFrontHeadphones, true, &KSNODETYPE_HEADPHONES, false},
      {StreamTypeSpdif, true, &KSNODETYPE_SPDIF_INTERFACE, true}, {StreamTypeHdmi, true, &KSNODETYPE_HDMI_INTERFACE, true},
      {StreamTypeDisplayPort, true, &KSNODETYPE_DISPLAYPORT_INTERFACE, true},
      {StreamTypeLine, false, &KSNODETYPE_LINE_CONNECTOR, false}, {StreamTypeMic, false, &KSNODETYPE_MICROPHONE, false},
      {StreamTypeAux, false, &KSNODETYPE_ANALOG_CONNECTOR, true}, {StreamTypeCd, false, &KSNODETYPE_CD_PLAYER, false},
      {StreamTypeFrontMic, false, &KSNODETYPE_DESKTOP_MICROPHONE, false}, {StreamTypeHeadSet, true, &KSNODETYPE_HEADSET, false},
      {StreamTypeStereoMix, false, &KSNODETYPE_ANALOG_CONNECTOR, true},
  };
  for (const Case& c : cases) {
    const GUID* category = nullptr;
    const GUID* name = nullptr;
    ASSERT_EQ(TopologyPinCategoryOf(c.type, c.output, &category, &name), STATUS_SUCCESS) << c.type;
    EXPECT_EQ(*category, *c.category) << c.type;
    // Only some connector types come with a pin name, such as S/PDIF, HDMI, DisplayPort, aux and
    // stereo mix.
    EXPECT_EQ(name != nullptr, c.named) << c.type;
  }
  const GUID* category = nullptr;
  const GUID* name = nullptr;
  // A record stream type has no pin category.
  EXPECT_EQ(TopologyPinCategoryOf(StreamTypeRecord, false, &category, &name), STATUS_INVALID_PARAMETER);
}

TEST_F(TopologyTest, ALineInputTakesItsNameFromTheSettings) {
  constexpr GUID kName = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  // The GUID stored under LineInName_03 becomes the name of the line-input pin, which is pin 3
  // here.
  Store(u"LineInName_03", kName);
  FakeDeviceSpec spec = ChainSpec();  // pins 0 and 1
  spec.nodes.push_back({.kind = NodeKindInputTerminal, .types = {StreamTypeMic}});   // pin 2
  spec.nodes.push_back({.kind = NodeKindInputTerminal, .types = {StreamTypeLine}});  // pin 3
  spec.nodes.push_back({.kind = NodeKindOutputTerminal, .sources = {5}, .types = {StreamTypeSpdif}});  // pin 4
  spec.nodes.push_back({.kind = NodeKindMute, .sources = {4}});  // a node for the microphone
  // The S/PDIF output is rewired to take its signal from the new mute, so the chain is microphone
  // to mute to S/PDIF and the line input feeds nothing. It still gets pin 3.
  spec.nodes[6].sources = {7};
  StartedDevice device(&device_, spec);
  ASSERT_EQ(device.status(), STATUS_SUCCESS);
  const PCFILTER_DESCRIPTOR* d = device.topologyDescriptor();
  ASSERT_EQ(d->PinCount, 5u);
  ASSERT_NE(d->Pins[3].KsPinDescriptor.Name, nullptr);
  EXPECT_EQ(*d->Pins[3].KsPinDescriptor.Name, kName);
  // The microphone pin has no stored name and its type has no fixed one, so it stays unnamed.
  EXPECT_EQ(d->Pins[2].KsPinDescriptor.Name, nullptr);
  ASSERT_NE(d->Pins[4].KsPinDescriptor.Name, nullptr) << "S/PDIF out without a stored name: the fixed one";
}

TEST_F(TopologyTest, NodeChangesRaiseTheControlChangeEvent) {
  StartedDevice device(&device_, ChainSpec());
  qm::portcls::KsObject* filter = device.Open(u"GlobalTopo");
  KEVENT signal;
  KeInitializeEvent(&signal, NotificationEvent, FALSE);
  KSEVENTDATA data{};
  data.NotificationType = KSEVENTF_EVENT_OBJECT;
  data.EventObject.Event = &signal;
  KSE_NODE event{};
  event.Event.Set = KSEVENTSETID_AudioControlChange;
  event.Event.Id = KSEVENT_CONTROL_CHANGE;
  event.Event.Flags = KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY;
  // KS node 1 is the mute here, and the mute is also adapter node 1.
  event.NodeId = 1;  // the mute (node id 1)
  ASSERT_EQ(qm::portcls::KsEnableEvent(filter, qm::driver_test::BytesOf(event), &data).status, STATUS_SUCCESS);
  // NotifyNodeChanged takes an adapter node id. The volume's change must not signal an event
  // enabled for the mute.
  NotifyNodeChanged(device.fake()->CallbackObject(), 2);  // the volume
  EXPECT_EQ(KeReadStateEvent(&signal), 0);
  NotifyNodeChanged(device.fake()->CallbackObject(), 9);  // no such node
  EXPECT_EQ(KeReadStateEvent(&signal), 0);
  NotifyNodeChanged(device.fake()->CallbackObject(), 1);
  EXPECT_EQ(KeReadStateEvent(&signal), 1);
  // The filter has two KS nodes, so node id 2 is refused when the event is enabled.
  event.NodeId = 2;  // past the node count
  KSEVENTDATA other = data;
  EXPECT_EQ(qm::portcls::KsEnableEvent(filter, qm::driver_test::BytesOf(event), &other).status,
            STATUS_INVALID_DEVICE_REQUEST);
  qm::portcls::KsClose(filter);
}

TEST_F(TopologyTest, InitFailsCleanlyAtEveryAllocation) {
  // Fails allocation n of the port and miniport setup, for n = 1, 2, and so on, until one round
  // succeeds.
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    FakeDeviceSpec spec = ChainSpec();
    PUNKNOWN adapter = nullptr;
    // Each round builds a fresh fake adapter and initializes it before faults are armed, so only
    // port creation, miniport creation and port Init see a failed allocation.
    ASSERT_EQ(NewFakeAudioDevice(&adapter, nullptr, spec), STATUS_SUCCESS);
    PVOID out = nullptr;
    adapter->QueryInterface(IID_IAdapterCommon, &out);
    auto* common = static_cast<PADAPTERCOMMON>(out);
    ASSERT_EQ(common->Init(nullptr, &device_, nullptr, nullptr), STATUS_SUCCESS);
    PPORT port = nullptr;
    PUNKNOWN miniport = nullptr;
    qm::kernel::PoolFailNthAllocation(n);
    NTSTATUS status = PcNewPort(&port, CLSID_PortTopology);
    if (NT_SUCCESS(status)) status = CreateTopologyMiniport(&miniport, CLSID_PortTopology, nullptr, NonPagedPool);
    if (NT_SUCCESS(status)) status = port->Init(&device_, nullptr, miniport, adapter, nullptr);
    qm::kernel::PoolClearFaults();
    // Everything is released in reverse order. The adapter's count then reaches 0, which shows
    // that a failed Init kept no reference to it.
    if (miniport) miniport->Release();
    if (port) port->Release();
    common->Release();
    EXPECT_EQ(adapter->Release(), 0u);
    EXPECT_EQ(qm::kernel::PoolLiveCount(), 0u) << qm::kernel::PoolLeakReport();
    if (NT_SUCCESS(status)) break;
    // A callback registration that cannot be made is STATUS_UNSUCCESSFUL (the HAL's word for it).
    EXPECT_TRUE(status == STATUS_INSUFFICIENT_RESOURCES || status == STATUS_UNSUCCESSFUL) << std::hex << status;
  }
}

}  // namespace
