/*
 * Tests the audio HAL base class and the fake device built on it. CTestHal runs each test's lambda
 * from InitDeviceSpecific to build a topology of CLoggingNodes and selector nodes. Each logging
 * node writes every call it receives into the fixture's log_, and the tests compare that log to
 * check the node and engine lists, how selector listeners are linked, which nodes engines reach,
 * and the cleanup after a failed Init. HalDeviceTest starts the fake headset and checks power
 * changes, the callback object's name and lifetime, registrations at a reused address, and that
 * failing any single allocation during start leaves no pool blocks or kernel objects behind.
 */
#include "driver/audio_hal.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/fake/fake_device.h"
#include "platform/win/debug_log.h"
#include "tests/driver/driver_fixture.h"
#include "tests/support/test_support.h"

namespace {

using qm::driver_test::Counted;
using qm::driver_test::DriverTest;
using Call = CFakeEntity::Call;

// A node that records, into a shared log, what the adapter tells it.
class CLoggingNode : public ITopoSelectorListener, public IDeviceSpecificNode, public CTopoNode {
 public:
  // The id becomes m_ulId, which each log line shows. listener decides whether the node answers
  // IID_ITopoSelectorListener, and special names one more interface it answers as
  // IDeviceSpecificNode; the zero GUID means none.
  CLoggingNode(PUNKNOWN outer, ULONG id, std::vector<std::string>* log, bool listener, GUID special = GUID{})
      : CTopoNode(outer, id, NodeKindMute), log_(log), listener_(listener), special_(special) {}
  DECLARE_STD_UNKNOWN()
  NTSTATUS SelectionChanging(ULONG, ULONG) override { return STATUS_SUCCESS; }
  NTSTATUS SetSelectedInput(ULONG input) override { return Log("selected", input); }
  NTSTATUS SetInputNumber(ULONG number) override { return Log("input", number); }
  NTSTATUS SetValue(ULONG value) override { return Log("value", value); }
  NTSTATUS GetValue(PULONG) override { return STATUS_NOT_IMPLEMENTED; }
  // The engine's direction is the logged value, so a line such as "node 1 engine 1" shows which
  // engine reached which node.
  NTSTATUS SetStreamEngine(IStreamEngine* engine) override { return Log("engine", engine->GetDirection()); }
  NTSTATUS RestoreSettings() override { return Log("restore", 0); }
  NTSTATUS Start() override { return Log("start", 0); }
  NTSTATUS Stop() override { return Log("stop", 0); }
  // What RestoreSettings returns; a test sets it to a failure status to make Init stop at this
  // node.
  NTSTATUS restoreStatus = STATUS_SUCCESS;

 private:
  // Lines read "node <id> <what> <value>". Only the "restore" call returns restoreStatus; every
  // other logged call succeeds.
  NTSTATUS Log(const char* what, ULONG value) {
    log_->push_back("node " + std::to_string(m_ulId) + " " + what + " " + std::to_string(value));
    return std::string(what) == "restore" ? restoreStatus : STATUS_SUCCESS;
  }
  std::vector<std::string>* log_;
  bool listener_;
  GUID special_;
};

// The HAL can only see the listener or device-specific interface when the constructor asked for
// it, so these flags decide which nodes the HAL links or hands to engines; every other query goes
// to CTopoNode.
NTSTATUS CLoggingNode::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (listener_ && IsEqualGUIDAligned(iid, IID_ITopoSelectorListener))
    return AnswerInterface(object, static_cast<ITopoSelectorListener*>(this));
  if (special_ != GUID{} && IsEqualGUIDAligned(iid, special_))
    return AnswerInterface(object, static_cast<IDeviceSpecificNode*>(this));
  return CTopoNode::NonDelegatingQueryInterface(iid, object);
}

// A device class whose topology the test builds.
class CTestHal : public CAudioHal {
 public:
  CTestHal(PUNKNOWN outer, std::function<NTSTATUS(CTestHal*)> build) : CAudioHal(outer), build_(std::move(build)) {}
  // Runs the test's build lambda with this HAL and returns its status, so a failing step in the
  // lambda becomes the status of InitDeviceSpecific.
  NTSTATUS InitDeviceSpecific() override { return build_(this); }

  // Adds a logging node with the sources.
  NTSTATUS Logging(ULONG id, std::vector<ULONG> sources, bool listener, std::vector<std::string>* log,
                   GUID special = GUID{}) {
    // A failed allocation ends the helper with STATUS_INSUFFICIENT_RESOURCES. The creation
    // reference is released below whether or not AddNode succeeds, so after success only the HAL's
    // list keeps the node alive.
    auto* node = NewCountedObject<CLoggingNode>(NonPagedPool, PoolTag("Test"), nullptr, id, log, listener, special);
    if (!node) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = node->SetSources(ULONG(sources.size()), sources.data());
    if (NT_SUCCESS(status)) status = AddNode(node);
    static_cast<ITopoNode*>(node)->Release();
    return status;
  }
  NTSTATUS Selector(ULONG id, std::vector<ULONG> sources) {
    // A plain selector node, later found by id so a test can call Select; it follows the same
    // reference pattern as Logging.
    auto* node = NewCountedObject<CSelectorNodeBase>(NonPagedPool, PoolTag("Test"), nullptr, id);
    NTSTATUS status = node->SetSources(ULONG(sources.size()), sources.data());
    if (NT_SUCCESS(status)) status = AddNode(node);
    static_cast<ITopoNode*>(node)->Release();
    return status;
  }

 private:
  std::function<NTSTATUS(CTestHal*)> build_;
};

class AudioHalTest : public DriverTest {
 protected:
  // Builds a test HAL and runs its Init; the fixture keeps one reference.
  NTSTATUS Build(std::function<NTSTATUS(CTestHal*)> build) {
    // The fixture keeps the creation reference in hal_, and TearDown drops it, so a test may use
    // hal_ after a failed Init as well.
    hal_ = NewCountedObject<CTestHal>(NonPagedPool, PoolTag("Test"), nullptr, std::move(build));
    return hal_->Init(nullptr, &device_, nullptr, nullptr);
  }
  void TearDown() override {
    // Released before DriverTest::TearDown runs, so the base fixture's teardown sees no HAL
    // reference left over from this test.
    if (hal_) hal_->NonDelegatingRelease();
    hal_ = nullptr;
    DriverTest::TearDown();
  }
  CTestHal* hal_ = nullptr;
  std::vector<std::string> log_;
};

// Two nodes share id 4 here. The count is 2, index 1 is the second node, FindNodeById returns that
// later node, index 2 is out of range, and a missing id both fails and clears the output.
TEST_F(AudioHalTest, ListsAndTheirBounds) {
  ASSERT_EQ(Build([&](CTestHal* hal) {
              NTSTATUS s = hal->Logging(4, {}, false, &log_);
              if (NT_SUCCESS(s)) s = hal->Logging(4, {9}, false, &log_);
              return s;
            }),
            STATUS_SUCCESS);
  EXPECT_EQ(hal_->GetNodeCount(), 2u);
  PTOPONODE node = nullptr, second = nullptr;
  ASSERT_EQ(hal_->GetNode(1, &second), STATUS_SUCCESS);
  ASSERT_EQ(hal_->FindNodeById(4, &node), STATUS_SUCCESS);
  EXPECT_EQ(node, second) << "the later of two nodes with one id";
  EXPECT_EQ(hal_->FindNodeById(5, &node), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(hal_->GetNode(2, &node), STATUS_INVALID_PARAMETER);
  // Set to a non-null value first, so the test can see that the failed lookup writes nullptr back.
  PSTREAMENGINE engine = reinterpret_cast<PSTREAMENGINE>(1);
  EXPECT_EQ(hal_->GetStreamEngine(0, &engine), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(engine, nullptr);
  EXPECT_EQ(hal_->AddNode(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(hal_->AddStreamEngine(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(hal_->GetDeviceObject(), &device_);
  EXPECT_EQ(hal_->PowerState(), ULONG{PowerDeviceD0});
  KSCOMPONENTID id{};
  EXPECT_EQ(hal_->GetComponentId(&id), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(hal_->PrepareRemove(), STATUS_SUCCESS);
  EndpointInfo info{};
  EXPECT_EQ(hal_->GetEngineInfo(0, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(hal_->GetEndpointInfo(1, 7, &info), STATUS_SUCCESS);
  // Init works only once; a second call on an initialised HAL is refused with
  // STATUS_INVALID_DEVICE_STATE.
  EXPECT_EQ(hal_->Init(nullptr, &device_, nullptr, nullptr), STATUS_INVALID_DEVICE_STATE) << "once";

  log_.clear();
  // Start and Stop each reach both nodes in list order; both have id 4, so each line appears
  // twice.
  EXPECT_EQ(hal_->Start(), STATUS_SUCCESS);
  EXPECT_EQ(hal_->Stop(), STATUS_SUCCESS);
  EXPECT_EQ(log_, (std::vector<std::string>{"node 4 start 0", "node 4 start 0", "node 4 stop 0", "node 4 stop 0"}));
}

TEST_F(AudioHalTest, TheBaseHasNoDeviceClass) {
  // Base CAudioHal's Init fails with STATUS_NOT_IMPLEMENTED. After that failure the lists are
  // gone: the engine lookup gives STATUS_UNSUCCESSFUL instead of the STATUS_INVALID_PARAMETER seen
  // with an empty list, the count is 0, there is no callback object, and registration fails.
  Counted<CAudioHal> hal(nullptr);
  EXPECT_EQ(hal->Init(nullptr, &device_, nullptr, nullptr), STATUS_NOT_IMPLEMENTED);
  PSTREAMENGINE engine = nullptr;
  EXPECT_EQ(hal->GetStreamEngine(0, &engine), STATUS_UNSUCCESSFUL) << "the lists went with the failure";
  EXPECT_EQ(hal->GetStreamEngineCount(), 0u);
  EXPECT_EQ(hal->CallbackObject(), nullptr);
  PVOID registration = nullptr;
  EXPECT_EQ(hal->RegisterCallback([](PVOID, PVOID, PVOID) {}, nullptr, &registration), STATUS_UNSUCCESSFUL);
}

// Selector 6's input 1 is fed by node 4. Of the listeners, only 2 and 4 are linked, with node 2,
// the farther upstream, first; each is given input number 1 and then selection 1. Nodes 1, 3 and 5
// get no linking calls.
TEST_F(AudioHalTest, SelectorListenersAreLinkedFarthestUpstreamFirst) {
  // Input 1: head 1 (no source) → 2 → 3 (no listener) → 4; input 2: terminal 5 with two sources.
  ASSERT_EQ(Build([&](CTestHal* hal) {
              NTSTATUS s = hal->Logging(1, {}, true, &log_);
              if (NT_SUCCESS(s)) s = hal->Logging(2, {1}, true, &log_);
              if (NT_SUCCESS(s)) s = hal->Logging(3, {2}, false, &log_);
              if (NT_SUCCESS(s)) s = hal->Logging(4, {3}, true, &log_);
              if (NT_SUCCESS(s)) s = hal->Logging(5, {1, 2}, true, &log_);
              if (NT_SUCCESS(s)) s = hal->Selector(6, {4, 5});
              return s;
            }),
            STATUS_SUCCESS);
  std::vector<std::string> links;
  // Every logging node logs one RestoreSettings call during Init, so those lines are dropped and
  // only the linking calls are compared.
  for (const std::string& line : log_)
    if (line.find("restore") == std::string::npos) links.push_back(line);
  EXPECT_EQ(links, (std::vector<std::string>{"node 2 input 1", "node 2 selected 1", "node 4 input 1",
                                             "node 4 selected 1"}));
  // The selector now tells them.
  PTOPONODE node = nullptr;
  ASSERT_EQ(hal_->FindNodeById(6, &node), STATUS_SUCCESS);
  PVOID selector = nullptr;
  ASSERT_EQ(node->QueryInterface(IID_ITopoSelector, &selector), STATUS_SUCCESS);
  log_.clear();
  // A selection on the selector now reaches the linked listeners 2 and 4, in the same order as
  // they were linked.
  static_cast<ITopoSelector*>(selector)->Select(2);
  static_cast<ITopoSelector*>(selector)->Release();
  EXPECT_EQ(log_, (std::vector<std::string>{"node 2 selected 2", "node 4 selected 2"}));
}

TEST_F(AudioHalTest, UpstreamWalksStopOnCyclesAndMissingSources) {
  // Collects the debug output written during the test, where the cycle message is looked for.
  qm::win::DebugCapture debug;
  // Input 1: 1 ↔ 2 feed each other; input 2: 3 is fed by a node that does not exist.
  ASSERT_EQ(Build([&](CTestHal* hal) {
              // Selector 4's input 1 leads into the 1 ↔ 2 loop: the walk ends with a "form a
              // cycle" message and links neither. Input 2 still links node 3, even though its
              // source 99 is not a node. Selector 5, fed only by itself, does not make Init fail.
              NTSTATUS s = hal->Logging(1, {2}, true, &log_);
              if (NT_SUCCESS(s)) s = hal->Logging(2, {1}, true, &log_);
              if (NT_SUCCESS(s)) s = hal->Logging(3, {99}, true, &log_);
              if (NT_SUCCESS(s)) s = hal->Selector(4, {1, 3});
              if (NT_SUCCESS(s)) s = hal->Selector(5, {5});
              return s;
            }),
            STATUS_SUCCESS);
  std::vector<std::string> links;
  for (const std::string& line : log_)
    if (line.find("restore") == std::string::npos) links.push_back(line);
  EXPECT_EQ(links, (std::vector<std::string>{"node 3 input 2", "node 3 selected 1"}));
  EXPECT_NE(debug.Text().find("form a cycle"), std::string::npos);
}

TEST_F(AudioHalTest, SelectorsWithMoreThanTenInputsAreLeftAlone) {
  ASSERT_EQ(Build([&](CTestHal* hal) {
              // Node 1 is a listener whose source 0 is not a node; the selector has eleven inputs,
              // all from node 1, and is skipped, so node 1's restore is its only call.
              NTSTATUS s = hal->Logging(1, {0}, true, &log_);
              if (NT_SUCCESS(s)) s = hal->Selector(2, std::vector<ULONG>(11, 1));
              return s;
            }),
            STATUS_SUCCESS);
  EXPECT_EQ(log_, std::vector<std::string>{"node 1 restore 0"});
}

TEST_F(AudioHalTest, EnginesReachTheirDeviceSpecificNodes) {
  ASSERT_EQ(Build([&](CTestHal* hal) {
              // Node 1 answers IID_IDeviceSpecificNode19 and node 2 answers
              // IID_IRenderDeviceSpecificNode; both engines, direction 1 and then 0, are given
              // both nodes.
              NTSTATUS s = hal->Logging(1, {}, false, &log_, IID_IDeviceSpecificNode19);
              if (NT_SUCCESS(s)) s = hal->Logging(2, {}, false, &log_, IID_IRenderDeviceSpecificNode);
              for (ULONG direction : {1u, 0u}) {
                // The engine's creation reference is dropped after AddStreamEngine, so the HAL
                // holds whatever reference keeps it alive.
                auto* engine = NewCountedObject<CStreamEngine>(NonPagedPool, PoolTag("Test"), nullptr, 0);
                if (NT_SUCCESS(s)) s = engine->Init(direction);
                PTOPONODE node = nullptr;
                for (ULONG id : {1u, 2u})
                  if (NT_SUCCESS(s) && NT_SUCCESS(hal->FindNodeById(id, &node))) s = engine->AddNode(node);
                if (NT_SUCCESS(s)) s = hal->AddStreamEngine(engine);
                static_cast<IStreamEngine*>(engine)->Release();
              }
              return s;
            }),
            STATUS_SUCCESS);
  std::vector<std::string> calls;
  for (const std::string& line : log_)
    if (line.find("restore") == std::string::npos) calls.push_back(line);
  // Only the direction-1 engine is handed to node 1, and node 2 gets a single SetValue(0); no
  // other engine call reaches either node.
  EXPECT_EQ(calls, (std::vector<std::string>{"node 1 engine 1", "node 2 value 0"}));
}

TEST_F(AudioHalTest, RestoreFailuresEndInit) {
  EXPECT_EQ(Build([&](CTestHal* hal) {
              NTSTATUS s = hal->Logging(1, {}, false, &log_);
              PTOPONODE node = nullptr;
              hal->FindNodeById(1, &node);
              // The node is cast down through CTopoNode, the base it was built on, to reach the
              // test's own restoreStatus field.
              static_cast<CLoggingNode*>(static_cast<CTopoNode*>(node))->restoreStatus = STATUS_IO_TIMEOUT;
              if (NT_SUCCESS(s)) s = hal->Logging(2, {}, false, &log_);
              return s;
            }),
            STATUS_IO_TIMEOUT);
  // Init stops at node 1's failed restore: node 2's restore never runs, the status is passed
  // through unchanged, and the node list is emptied.
  EXPECT_EQ(log_, std::vector<std::string>{"node 1 restore 0"});
  EXPECT_EQ(hal_->GetNodeCount(), 0u);
}

// --- The fake device: power, callback object, restart, allocation failures ---

class HalDeviceTest : public DriverTest {
 protected:
  // The IAdapterCommon reference from the query is dropped at once, so *unknown holds the only
  // reference the test must release. Failed expectations do not stop it, and the device is
  // returned whether or not Init and Start succeeded.
  CFakeAudioDevice* Start(PUNKNOWN* unknown, const FakeDeviceSpec& spec = FakeHeadsetSpec()) {
    EXPECT_EQ(NewFakeAudioDevice(unknown, nullptr, spec), STATUS_SUCCESS);
    PVOID out = nullptr;
    (*unknown)->QueryInterface(IID_IAdapterCommon, &out);
    auto* device = static_cast<CFakeAudioDevice*>(static_cast<PADAPTERCOMMON>(out));
    device->Release();
    EXPECT_EQ(device->Init(nullptr, &device_, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(device->Start(), STATUS_SUCCESS);
    return device;
  }
};

// A second D0 while already in D0 writes nothing, D3 changes the state without writing, and
// PowerDeviceMaximum is ignored. Going back to D0 writes the volume entity's two channels again.
// The power interface is released first, so the final release must bring the count to 0.
TEST_F(HalDeviceTest, ReturningToD0WritesTheNodesAgain) {
  PUNKNOWN unknown = nullptr;
  CFakeAudioDevice* device = Start(&unknown);
  CFakeEntity* volume = device->Entity(1);
  PVOID out = nullptr;
  ASSERT_EQ(unknown->QueryInterface(IID_IAdapterPowerManagement, &out), STATUS_SUCCESS);
  auto* power = static_cast<PADAPTERPOWERMANAGEMENT>(out);
  POWER_STATE state{};
  volume->ClearCalls();
  state.DeviceState = PowerDeviceD0;
  power->PowerChangeState(state);
  EXPECT_TRUE(volume->Calls().empty()) << "a repeated D0 does nothing";
  state.DeviceState = PowerDeviceD3;
  power->PowerChangeState(state);
  EXPECT_EQ(device->PowerState(), ULONG{PowerDeviceD3});
  EXPECT_TRUE(volume->Calls().empty());
  state.DeviceState = PowerDeviceMaximum;
  power->PowerChangeState(state);
  EXPECT_EQ(device->PowerState(), ULONG{PowerDeviceD3}) << "other values are ignored";
  state.DeviceState = PowerDeviceD0;
  power->PowerChangeState(state);
  EXPECT_EQ(device->PowerState(), ULONG{PowerDeviceD0});
  EXPECT_EQ(volume->Calls().size(), 2u) << "both channels written back";
  EXPECT_EQ(power->QueryPowerChangeState(state), STATUS_SUCCESS);
  DEVICE_CAPABILITIES caps{};
  EXPECT_EQ(power->QueryDeviceCapabilities(&caps), STATUS_SUCCESS);
  EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
  EXPECT_EQ(power->QueryDeviceCapabilities(nullptr), STATUS_INVALID_PARAMETER);
  power->Release();
  EXPECT_EQ(unknown->Release(), 0u);
}

TEST_F(HalDeviceTest, TheCallbackObjectGoesWithTheDevice) {
  // A snapshot of live kernel objects; starting the headset must add exactly five, and the last
  // release must bring the count back to this value.
  const size_t objects = qm::kernel::LiveObjectCount();
  PUNKNOWN unknown = nullptr;
  CFakeAudioDevice* device = Start(&unknown);
  char16_t name[64];
  // Cast to CAudioHal* so that %p prints the address of that base subobject, which under multiple
  // inheritance can differ from the CFakeAudioDevice pointer; the object's name must contain this
  // text.
  RtlStringCchPrintfW(name, 64, u"\\Callback\\AudioHalAddr%p", static_cast<CAudioHal*>(device));
  const std::string report = qm::kernel::LiveObjectReport();
  EXPECT_NE(report.find(qm::test::U8(name)), std::string::npos) << report;
  EXPECT_EQ(report.find("permanent"), std::string::npos);
  EXPECT_EQ(qm::kernel::LiveObjectCount(), objects + 5) << "the HAL's, and each of the two streams' as engine and as stream";
  PCALLBACK_OBJECT callback = nullptr;
  ASSERT_EQ(device->GetCallbackObject(&callback), STATUS_SUCCESS);
  EXPECT_EQ(callback, device->CallbackObject());
  // A null output pointer is refused with STATUS_UNSUCCESSFUL rather than a parameter error.
  EXPECT_EQ(device->GetCallbackObject(nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(unknown->Release(), 0u);
  EXPECT_EQ(qm::kernel::LiveObjectCount(), objects);
}

TEST_F(HalDeviceTest, ADeviceStartedAgainAtAReusedAddressMeetsNoOldRegistration) {
  // With address reuse on, the second device can land where the first one was. The first device's
  // registration outlives it, and a notice on the new device's callback object must reach only
  // callbacks registered with that device.
  qm::kernel::PoolReuseAddresses(true);
  PUNKNOWN first = nullptr;
  CFakeAudioDevice* old = Start(&first);
  int oldCalls = 0;
  PVOID lingering = nullptr;  // a client that outlives the device it registered with
  ASSERT_EQ(old->RegisterCallback([](PVOID context, PVOID, PVOID) { ++*static_cast<int*>(context); }, &oldCalls,
                                  &lingering),
            STATUS_SUCCESS);
  old->Stop();
  EXPECT_EQ(first->Release(), 0u);

  PUNKNOWN second = nullptr;
  CFakeAudioDevice* again = Start(&second);
  // The test relies on the pool reusing the address; if it does not, the rest of the test would
  // prove nothing, so it stops here.
  ASSERT_EQ(static_cast<void*>(again), static_cast<void*>(old)) << "the pool handed out the same address";
  NotifyNodeChanged(again->CallbackObject(), 1);
  EXPECT_EQ(oldCalls, 0);
  int newCalls = 0;
  PVOID registration = nullptr;
  ASSERT_EQ(again->RegisterCallback([](PVOID context, PVOID, PVOID) { ++*static_cast<int*>(context); }, &newCalls,
                                    &registration),
            STATUS_SUCCESS);
  NotifyNodeChanged(again->CallbackObject(), 1);
  // One notice, one call: the new registration counts exactly once, and the old counter stays at
  // 0.
  EXPECT_EQ(newCalls, 1);
  again->UnregisterCallback(registration);
  EXPECT_EQ(second->Release(), 0u);
  ExUnregisterCallback(lingering);  // the old object goes with its last reference
  qm::kernel::PoolReuseAddresses(false);
}

// The first run, with no fault, counts allocation attempts; then each run fails the n-th one.
// Every run must leave the pool and object counts where they started, and every failed start must
// fail with STATUS_INSUFFICIENT_RESOURCES.
TEST_F(HalDeviceTest, AllocationFailureAtEveryStepLeavesNothing) {
  const size_t objects = qm::kernel::LiveObjectCount();
  // Starts the headset with the n-th allocation failing (0: none); the status of the start.
  auto start = [&](uint64_t n) {
    // The registry is reset for each run, so every attempt starts from the same state.
    qm::kernel::RegistryReset();
    PUNKNOWN unknown = nullptr;
    qm::kernel::PoolFailNthAllocation(n);
    NTSTATUS status = NewFakeAudioDevice(&unknown, nullptr, FakeHeadsetSpec());
    if (NT_SUCCESS(status)) {
      PVOID out = nullptr;
      unknown->QueryInterface(IID_IAdapterCommon, &out);
      auto* device = static_cast<PADAPTERCOMMON>(out);
      status = device->Init(nullptr, &device_, nullptr, nullptr);
      device->Release();
      // Faults are cleared before the last release, so the release runs with no injected failure.
      qm::kernel::PoolClearFaults();
      EXPECT_EQ(unknown->Release(), 0u);
    }
    qm::kernel::PoolClearFaults();
    EXPECT_EQ(qm::kernel::PoolLiveCount(), 0u) << qm::kernel::PoolLeakReport();
    EXPECT_EQ(qm::kernel::LiveObjectCount(), objects) << qm::kernel::LiveObjectReport();
    return status;
  };
  const uint64_t before = qm::kernel::PoolAllocationAttempts();
  ASSERT_EQ(start(0), STATUS_SUCCESS);
  // Attempts counted by the pool during one full start, for example 140 − 100 = 40, so runs n = 1
  // to 40 each fail a different allocation.
  const uint64_t attempts = qm::kernel::PoolAllocationAttempts() - before;
  int failed = 0;
  for (uint64_t n = 1; n <= attempts; ++n) {
    SCOPED_TRACE(n);
    NTSTATUS status = start(n);
    if (!NT_SUCCESS(status)) {
      ++failed;
      EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    }
  }
  // Some failed allocations may not fail the start; the test only requires that more than twenty
  // runs end in failure.
  EXPECT_GT(failed, 20) << "most allocations are the device's own";
}

}  // namespace
