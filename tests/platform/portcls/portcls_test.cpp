/*
 * Tests the port class layer from the driver's side. PcNewPort makes topology and wave-cyclic
 * ports, and Init binds a test miniport to one. PcRegisterSubdevice checks the miniport's filter
 * descriptor and files the port under a name per device, PcRegisterPhysicalConnection joins
 * registered pins, and the unregister interfaces undo both. CTestMiniport answers both miniport
 * interfaces, has switches that make QueryInterface, GetDescription or Init fail, and keeps a
 * static count of destructions. The fixture's helpers hand a new miniport's reference over to a
 * bound port, so reference counts and destruction counts show who owns what; each call needs the
 * one before it: an initialised port to register, registered ports to connect.
 */
#include "platform/portcls/portcls.h"

#include <gtest/gtest.h>

#include <array>

#include "platform/kernel/pool_check.h"
#include "platform/win/debug_log.h"
#include "tests/support/test_support.h"

namespace {

// Tag for the miniport allocations in NewMiniport.
constexpr ULONG kTag = PoolTag("Mini");

// One empty data range, the only entry in every pin's range table.
KSDATARANGE g_range{};
PKSDATARANGE g_ranges[] = {&g_range};

// A miniport of either port type with a filter descriptor the test shapes: two pins (0 in, 1 out)
// and one node between them unless a test changes them.
class CTestMiniport : public IMiniportTopology, public IMiniportWaveCyclic, public CUnknown {
 public:
  // Filter pin 0 leads to node 0's pin 1, and node 0's pin 0 leads to filter pin 1. The arrays
  // hold one node and one connection more than the descriptor counts, so a case can add them in
  // place.
  explicit CTestMiniport(PUNKNOWN outer) : CUnknown(outer) {
    for (auto& pin : pins) {
      pin.KsPinDescriptor.DataRangesCount = 1;
      pin.KsPinDescriptor.DataRanges = g_ranges;
    }
    pins[0].KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_IN;
    pins[1].KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_OUT;
    connections[0] = {PCFILTER_NODE, 0, 0, 1};
    connections[1] = {0, 0, PCFILTER_NODE, 1};
    descriptor = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), 2, pins.data(), sizeof(PCNODE_DESCRIPTOR), 1, nodes.data(),
                  2, connections.data(), 0, nullptr};
  }
  // Lets tests see when the last reference goes by comparing the count before and after.
  ~CTestMiniport() override { ++destroyed; }
  DECLARE_STD_UNKNOWN()

  NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* out) override {
    *out = describe ? &descriptor : nullptr;
    // A null descriptor comes with a failing status, which Init is expected to hand back.
    return describe ? STATUS_SUCCESS : STATUS_DEVICE_CONFIGURATION_ERROR;
  }
  NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  // Both port types' Init go through Record, so inits, initAdapter, initPort and initStatus cover
  // either port.
  NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST, PPORTTOPOLOGY port) override { return Record(adapter, port); }
  NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST, PPORTWAVECYCLIC port) override { return Record(adapter, port); }
  // No test here streams, so no stream is ever made.
  NTSTATUS NewStream(IMiniportWaveCyclicStream**, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, PKSDATAFORMAT, IDmaChannel**,
                     IServiceGroup**) override {
    return STATUS_NOT_IMPLEMENTED;
  }

  NTSTATUS Record(PUNKNOWN adapter, PPORT port) {
    ++inits;
    initAdapter = adapter;
    initPort = port;  // not counted: the port holds this miniport
    return initStatus;
  }

  // Clearing either makes QueryInterface refuse that port type's interface, so Init sees a
  // miniport of the wrong type.
  bool answerTopology = true;
  bool answerWave = true;
  bool describe = true;
  // Returned by Init, so a test can fail the miniport's own Init.
  NTSTATUS initStatus = STATUS_SUCCESS;
  int inits = 0;
  PUNKNOWN initAdapter = nullptr;
  PPORT initPort = nullptr;
  std::array<PCPIN_DESCRIPTOR, 2> pins{};
  std::array<PCNODE_DESCRIPTOR, 2> nodes{};
  std::array<PCCONNECTION_DESCRIPTOR, 3> connections{};
  PCFILTER_DESCRIPTOR descriptor{};
  // Shared by all instances and never reset, so tests compare it with a copy taken earlier.
  static inline int destroyed = 0;
};

NTSTATUS CTestMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  // IUnknown and IMiniport always come from the IMiniportTopology base, the same pointer Unknown()
  // gives, whatever the switches say.
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IMiniport))
    return AnswerInterface(object, static_cast<IMiniportTopology*>(this));
  if (answerTopology && IsEqualGUIDAligned(iid, IID_IMiniportTopology))
    return AnswerInterface(object, static_cast<IMiniportTopology*>(this));
  if (answerWave && IsEqualGUIDAligned(iid, IID_IMiniportWaveCyclic))
    return AnswerInterface(object, static_cast<IMiniportWaveCyclic*>(this));
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

class PortClsTest : public qm::kernel::PoolCheckedTest {
 protected:
  // A new miniport; the test holds one reference (as the port's creator does until Init).
  CTestMiniport* NewMiniport() {
    // Allocated from the checked pool with kTag. After the AddRef the count is 1, the value the
    // Init test finds once a failed Init has let go.
    auto* miniport = new (NonPagedPool, kTag) CTestMiniport(nullptr);
    miniport->NonDelegatingAddRef();
    return miniport;
  }
  // Casts through the same base that QueryInterface uses for IUnknown, so both give the same
  // pointer.
  static PUNKNOWN Unknown(CTestMiniport* m) { return static_cast<IMiniportTopology*>(m); }

  // A port of the class bound to a fresh miniport; the test keeps its reference to the port only.
  PPORT BoundPort(REFCLSID classId, CTestMiniport** miniportOut = nullptr) {
    PPORT port = nullptr;
    EXPECT_EQ(PcNewPort(&port, classId), STATUS_SUCCESS);
    CTestMiniport* miniport = NewMiniport();
    // On success the port takes its own reference, so the one from NewMiniport is dropped at once
    // and the port alone keeps the miniport alive.
    EXPECT_EQ(port->Init(&device_, nullptr, Unknown(miniport), adapter_, nullptr), STATUS_SUCCESS);
    if (miniportOut) *miniportOut = miniport;
    Unknown(miniport)->Release();
    return port;
  }

  DEVICE_OBJECT device_{};
  PUNKNOWN adapter_ = reinterpret_cast<PUNKNOWN>(0x1000);  // only passed on
};

TEST_F(PortClsTest, NewPortAnswersItsInterfaces) {
  struct Case {
    const char* name;
    GUID classId;
    GUID portIid;
  };
  const Case cases[] = {{"topology", CLSID_PortTopology, IID_IPortTopology},
                        {"wave cyclic", CLSID_PortWaveCyclic, IID_IPortWaveCyclic}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, c.classId), STATUS_SUCCESS);
    // Both port types answer the same four common interfaces plus their own. Each answer is
    // released so the final Release can reach zero.
    for (const GUID& iid : {IID_IUnknown, IID_IPort, c.portIid, IID_IUnregisterSubdevice,
                            IID_IUnregisterPhysicalConnection}) {
      PVOID out = nullptr;
      EXPECT_EQ(port->QueryInterface(iid, &out), STATUS_SUCCESS);
      ASSERT_NE(out, nullptr);
      static_cast<PUNKNOWN>(out)->Release();
    }
    PVOID out = nullptr;
    // A port is not a miniport, so the query fails and clears out.
    EXPECT_EQ(port->QueryInterface(IID_IMiniport, &out), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(out, nullptr);
    // Zero shows that neither PcNewPort nor the queries left a reference behind.
    EXPECT_EQ(port->Release(), 0u);
  }
  // A non-null start proves that a failed PcNewPort clears the pointer. IID_IPort is an interface,
  // not a port class.
  PPORT port = reinterpret_cast<PPORT>(1);
  EXPECT_EQ(PcNewPort(&port, IID_IPort), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(port, nullptr);
  // Failing the first pool allocation makes PcNewPort itself fail.
  qm::kernel::PoolFailNthAllocation(1);
  EXPECT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(PortClsTest, InitBindsTheMiniportOfThePortType) {
  PPORT port = nullptr;
  ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
  CTestMiniport* miniport = NewMiniport();
  miniport->answerWave = false;
  // The wave port refuses a miniport without the wave-cyclic interface before calling its Init, so
  // inits stays 0.
  EXPECT_EQ(port->Init(&device_, nullptr, Unknown(miniport), adapter_, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(miniport->inits, 0);

  miniport->answerWave = true;
  // The miniport's own failure comes back unchanged.
  miniport->initStatus = STATUS_DEVICE_NOT_READY;
  EXPECT_EQ(port->Init(&device_, nullptr, Unknown(miniport), adapter_, nullptr), STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(miniport->ReferenceCount(), 1) << "a failed Init keeps nothing";

  miniport->initStatus = STATUS_SUCCESS;
  // A failing GetDescription also fails Init, and again the port keeps no reference.
  miniport->describe = false;
  EXPECT_EQ(port->Init(&device_, nullptr, Unknown(miniport), adapter_, nullptr), STATUS_DEVICE_CONFIGURATION_ERROR);
  EXPECT_EQ(miniport->ReferenceCount(), 1);

  miniport->describe = true;
  ASSERT_EQ(port->Init(&device_, nullptr, Unknown(miniport), adapter_, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(miniport->initAdapter, adapter_);
  EXPECT_EQ(miniport->initPort, port);
  EXPECT_EQ(miniport->ReferenceCount(), 2) << "the port holds the miniport";
  // A bound port cannot be bound a second time.
  EXPECT_EQ(port->Init(&device_, nullptr, Unknown(miniport), adapter_, nullptr), STATUS_INVALID_DEVICE_STATE);

  int destroyed = CTestMiniport::destroyed;
  // Dropping the test's reference leaves the port's, so nothing is destroyed until the port's last
  // Release.
  Unknown(miniport)->Release();
  EXPECT_EQ(CTestMiniport::destroyed, destroyed);
  EXPECT_EQ(port->Release(), 0u);
  EXPECT_EQ(CTestMiniport::destroyed, destroyed + 1) << "the port gives its miniport back when it goes";
}

TEST_F(PortClsTest, DescriptorChecks) {
  struct Case {
    const char* name;
    void (*shape)(CTestMiniport&);
    const char* problem;
    bool refused = true;  // with a problem; a node that no pin reaches is only noted
  };
  // Each case changes one thing in an otherwise sound descriptor and gives the text
  // CheckFilterDescriptor should return. The texts expect pin size 112 and node size 32.
  const Case cases[] = {
      {"sound", [](CTestMiniport&) {}, ""},
      {"pin size", [](CTestMiniport& m) { m.descriptor.PinSize = 104; }, "pin size 104, not 112"},
      {"node size", [](CTestMiniport& m) { m.descriptor.NodeSize = 40; }, "node size 40, not 32"},
      {"no pin table", [](CTestMiniport& m) { m.descriptor.Pins = nullptr; }, "2 pins without a pin table"},
      {"missing range", [](CTestMiniport& m) { m.pins[1].KsPinDescriptor.DataRanges = nullptr; },
       "pin 1: 1 data ranges without a table"},
      {"missing pin", [](CTestMiniport& m) { m.connections[1].ToNodePin = 2; }, "connection 1: to pin 2 does not exist"},
      {"missing node", [](CTestMiniport& m) { m.connections[0].ToNode = 1; }, "connection 0: to node 1 does not exist"},
      {"orphan node",
       [](CTestMiniport& m) {
         m.descriptor.NodeCount = 2;
         m.nodes[1] = m.nodes[0];
       },
       "node 1 is in no connection", false},
      {"pin to pin",
       [](CTestMiniport& m) {
         // Filter pin 0 straight to filter pin 1, with no nodes, is accepted.
         m.descriptor.NodeCount = 0;
         m.descriptor.ConnectionCount = 1;
         m.connections[0] = {PCFILTER_NODE, 0, PCFILTER_NODE, 1};
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
    CTestMiniport* miniport = NewMiniport();
    c.shape(*miniport);
    EXPECT_EQ(qm::portcls::CheckFilterDescriptor(&miniport->descriptor), c.problem);
    // Init succeeds whatever the descriptor, because the check runs at registration.
    ASSERT_EQ(port->Init(&device_, nullptr, Unknown(miniport), adapter_, nullptr), STATUS_SUCCESS);
    Unknown(miniport)->Release();
    // Collects the debug output into which registration writes the problem.
    qm::win::DebugCapture debug;
    NTSTATUS status = PcRegisterSubdevice(&device_, u"Topology", port);
    if (*c.problem) {
      EXPECT_NE(debug.Text().find(c.problem), std::string::npos) << debug.Text();
    }
    // Only a refused case leaves no subdevice. A sound or merely noted one registers and is
    // unregistered again, so the port's last Release reaches 0.
    if (*c.problem && c.refused) {
      EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
      EXPECT_TRUE(qm::portcls::Subdevices(&device_).empty());
    } else {
      ASSERT_EQ(status, STATUS_SUCCESS);
      PUNREGISTERSUBDEVICE unregister = nullptr;
      ASSERT_EQ(port->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID*>(&unregister)), STATUS_SUCCESS);
      EXPECT_EQ(unregister->UnregisterSubdevice(&device_, port), STATUS_SUCCESS);
      unregister->Release();
    }
    EXPECT_EQ(port->Release(), 0u);
  }
  // A missing descriptor has its own text.
  EXPECT_EQ(qm::portcls::CheckFilterDescriptor(nullptr), "no filter descriptor");
}

TEST_F(PortClsTest, SubdevicesHoldTheirPortsUnderUniqueNames) {
  CTestMiniport* topologyMiniport = nullptr;
  PPORT topology = BoundPort(CLSID_PortTopology, &topologyMiniport);
  PPORT wave = BoundPort(CLSID_PortWaveCyclic);
  PPORT unbound = nullptr;
  ASSERT_EQ(PcNewPort(&unbound, CLSID_PortWaveCyclic), STATUS_SUCCESS);

  EXPECT_EQ(PcRegisterSubdevice(&device_, u"Topology", unbound), STATUS_INVALID_PARAMETER) << "not initialised";
  EXPECT_EQ(PcRegisterSubdevice(&device_, u"", topology), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(PcRegisterSubdevice(&device_, u"Topology", reinterpret_cast<PUNKNOWN>(Unknown(topologyMiniport))),
            STATUS_INVALID_PARAMETER)
      << "not a port";
  ASSERT_EQ(PcRegisterSubdevice(&device_, u"Topology", topology), STATUS_SUCCESS);
  // Names are compared without regard to case, so "topology" collides with "Topology".
  EXPECT_EQ(PcRegisterSubdevice(&device_, u"topology", wave), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(PcRegisterSubdevice(&device_, u"Wave", topology), STATUS_INVALID_PARAMETER) << "registered already";
  // A registration that fails on allocation leaves nothing behind, so the same name and port
  // succeed on the retry.
  qm::kernel::PoolFailNthAllocation(1);
  EXPECT_EQ(PcRegisterSubdevice(&device_, u"SPKOut00", wave), STATUS_INSUFFICIENT_RESOURCES);
  ASSERT_EQ(PcRegisterSubdevice(&device_, u"SPKOut00", wave), STATUS_SUCCESS);
  DEVICE_OBJECT other{};
  // Registries are per device, but the unbound port is still refused on the other device because
  // it was never initialised.
  EXPECT_EQ(PcRegisterSubdevice(&other, u"Topology", unbound), STATUS_INVALID_PARAMETER);

  // Entries come back in order of registration, with the descriptor the miniport gave at Init.
  auto subdevices = qm::portcls::Subdevices(&device_);
  ASSERT_EQ(subdevices.size(), 2u);
  EXPECT_EQ(subdevices[0].name, u"Topology");
  EXPECT_EQ(subdevices[0].port, topology);
  EXPECT_EQ(subdevices[0].descriptor, &topologyMiniport->descriptor);
  EXPECT_EQ(subdevices[1].name, u"SPKOut00");

  // The registrations keep the ports (and through them the miniports) alive.
  int destroyed = CTestMiniport::destroyed;
  // Each release leaves 1, the reference the registration holds.
  EXPECT_EQ(topology->Release(), 1u);
  EXPECT_EQ(wave->Release(), 1u);
  EXPECT_EQ(CTestMiniport::destroyed, destroyed);
  PUNREGISTERSUBDEVICE unregister = nullptr;
  ASSERT_EQ(unbound->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID*>(&unregister)), STATUS_SUCCESS);
  // Unregistering needs both the device and the port that were registered together.
  EXPECT_EQ(unregister->UnregisterSubdevice(&device_, unbound), STATUS_NOT_FOUND);
  EXPECT_EQ(unregister->UnregisterSubdevice(&other, subdevices[0].port), STATUS_NOT_FOUND);
  EXPECT_EQ(unregister->UnregisterSubdevice(&device_, subdevices[0].port), STATUS_SUCCESS);
  // The registration held the topology port's last reference, so unregistering it lets the port go
  // and, as the count shows, its miniport too.
  EXPECT_EQ(CTestMiniport::destroyed, destroyed + 1);
  EXPECT_EQ(unregister->UnregisterSubdevice(&device_, subdevices[1].port), STATUS_SUCCESS);
  EXPECT_EQ(CTestMiniport::destroyed, destroyed + 2);
  EXPECT_TRUE(qm::portcls::Subdevices(&device_).empty());
  unregister->Release();
  unbound->Release();
}

TEST_F(PortClsTest, PhysicalConnectionsJoinRegisteredPins) {
  PPORT topology = BoundPort(CLSID_PortTopology);
  PPORT wave = BoundPort(CLSID_PortWaveCyclic);
  // Both ports must be registered on the device before their pins can be joined.
  EXPECT_EQ(PcRegisterPhysicalConnection(&device_, wave, 1, topology, 0), STATUS_INVALID_PARAMETER) << "not registered";
  ASSERT_EQ(PcRegisterSubdevice(&device_, u"Topology", topology), STATUS_SUCCESS);
  ASSERT_EQ(PcRegisterSubdevice(&device_, u"SPKOut00", wave), STATUS_SUCCESS);
  // Each filter has only pins 0 and 1.
  EXPECT_EQ(PcRegisterPhysicalConnection(&device_, wave, 2, topology, 0), STATUS_INVALID_PARAMETER) << "no pin 2";
  ASSERT_EQ(PcRegisterPhysicalConnection(&device_, wave, 1, topology, 0), STATUS_SUCCESS);
  EXPECT_EQ(PcRegisterPhysicalConnection(&device_, wave, 1, topology, 0), STATUS_INVALID_PARAMETER) << "twice";
  // The reverse direction is a different connection and is accepted.
  ASSERT_EQ(PcRegisterPhysicalConnection(&device_, topology, 1, wave, 0), STATUS_SUCCESS);
  using Info = qm::portcls::PhysicalConnectionInfo;
  EXPECT_EQ(qm::portcls::PhysicalConnections(&device_),
            (std::vector<Info>{{u"SPKOut00", 1, u"Topology", 0}, {u"Topology", 1, u"SPKOut00", 0}}));

  PUNREGISTERPHYSICALCONNECTION unconnect = nullptr;
  ASSERT_EQ(wave->QueryInterface(IID_IUnregisterPhysicalConnection, reinterpret_cast<PVOID*>(&unconnect)),
            STATUS_SUCCESS);
  // The same pins named in reverse order do not match the wave-to-topology connection.
  EXPECT_EQ(unconnect->UnregisterPhysicalConnection(&device_, topology, 0, wave, 1), STATUS_NOT_FOUND);
  EXPECT_EQ(unconnect->UnregisterPhysicalConnection(&device_, wave, 1, topology, 0), STATUS_SUCCESS);
  EXPECT_EQ(qm::portcls::PhysicalConnections(&device_), (std::vector<Info>{{u"Topology", 1, u"SPKOut00", 0}}));
  unconnect->Release();

  // A subdevice takes its remaining connections with it.
  PUNREGISTERSUBDEVICE unregister = nullptr;
  ASSERT_EQ(wave->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID*>(&unregister)), STATUS_SUCCESS);
  // Unregistering the wave subdevice also drops the topology-to-wave connection that named it.
  EXPECT_EQ(unregister->UnregisterSubdevice(&device_, wave), STATUS_SUCCESS);
  EXPECT_TRUE(qm::portcls::PhysicalConnections(&device_).empty());
  EXPECT_EQ(unregister->UnregisterSubdevice(&device_, topology), STATUS_SUCCESS);
  unregister->Release();
  EXPECT_EQ(wave->Release(), 0u);
  EXPECT_EQ(topology->Release(), 0u);
}

TEST_F(PortClsTest, PortAnswersDevicePropertiesOnceInitialised) {
  // Gives the device node a hardware ID for the bound port to report.
  qm::kernel::DeviceNode node;
  node.hardwareIds = {u"USB\\VID_2E97&PID_2004"};
  device_.DeviceNode = &node;
  PPORT port = nullptr;
  ASSERT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
  ULONG length = 0;
  std::array<char16_t, 64> buffer{};
  // An unbound port has no device to ask.
  EXPECT_EQ(port->GetDeviceProperty(DevicePropertyHardwareID, sizeof buffer, buffer.data(), &length),
            STATUS_INVALID_DEVICE_STATE);
  port->Release();
  port = BoundPort(CLSID_PortTopology);
  EXPECT_EQ(port->GetDeviceProperty(DevicePropertyHardwareID, sizeof buffer, buffer.data(), &length), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(buffer.data()), u"USB\\VID_2E97&PID_2004");
  port->Release();
}

TEST(PortClsTypes, SurpriseRemovalOkIsBitNineOfTheFlags) {
  DEVICE_CAPABILITIES caps{};
  caps.SurpriseRemovalOK = 1;
  ULONG flags = 0;
  // Size and Version are two USHORTs, so the flag bits start at byte offset 4. SurpriseRemovalOK
  // set alone must read as bit 9 there.
  std::memcpy(&flags, reinterpret_cast<const UCHAR*>(&caps) + 4, 4);
  EXPECT_EQ(flags, 1u << 9);
  // WaveSubtype maps a wave format tag to its KS subtype GUID.
  EXPECT_EQ(WaveSubtype(WAVE_FORMAT_PCM), KSDATAFORMAT_SUBTYPE_PCM);
  EXPECT_EQ(WaveSubtype(WAVE_FORMAT_IEEE_FLOAT), KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  EXPECT_EQ(WaveSubtype(0x0D8C), KSDATAFORMAT_SUBTYPE_DSD);
}

}  // namespace
