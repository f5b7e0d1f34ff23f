// The status threads: the messages as tables (decoded, then sent through the simulated device's
// interrupt endpoint and followed to the node refresh, the notification and the engines'
// re-registration), the start-up refresh, stopping with a transfer pending (also when the device is
// gone), a failing transfer, and the serialisation with the property path.
#include "driver/usb/uac_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "driver/new_object.h"
#include "driver/usb/uac2_entities.h"
#include "driver/usb/uac_device.h"
#include "driver/usb/usb_device.h"
#include "tests/driver/usb/uac2_fixture.h"
#include "tests/driver/usb/usb_fixture.h"

namespace qm::driver_usb_test {
namespace {

using qm::usb::ControlTarget;
using qm::usb::ControlValue;
using qm::usb::test::SmallUac1Device;

constexpr ULONG kTestTag = PoolTag("Test");

TEST(StatusMessageTest, AudioClass1Words) {
  struct Case {
    Bytes word;
    bool named;
    UCHAR entity;
  };
  const Case cases[] = {
      {{0x00, 0x05}, true, 5},    // the AudioControl interface, entity 5
      {{0x80, 0x07}, true, 7},    // an interrupt pending bit does not matter
      {{0x01, 0x05}, false, 0},   // a streaming interface
      {{0x0F, 0x05}, false, 0},   // an endpoint
      {{0x00}, false, 0},         // cut short
      {{}, false, 0},
  };
  for (const Case& c : cases) {
    UCHAR entity = 0;
    EXPECT_EQ(Uac1StatusEntity(c.word.data(), static_cast<ULONG>(c.word.size()), &entity), c.named);
    if (c.named) {
      EXPECT_EQ(entity, c.entity);
    }
  }
}

TEST(StatusMessageTest, AudioClass2Messages) {
  struct Case {
    const char* name;
    Bytes message;
    bool named;
  };
  const Case cases[] = {
      {"volume of channel 1 of unit 5", {0x00, 0x01, 0x01, 0x02, 0x00, 0x05}, true},
      {"vendor-specific", {0x01, 0x01, 0x01, 0x02, 0x00, 0x05}, false},
      {"from an endpoint", {0x02, 0x01, 0x01, 0x02, 0x00, 0x05}, false},
      {"a RANGE change", {0x00, 0x02, 0x01, 0x02, 0x00, 0x05}, false},
      {"another interface", {0x00, 0x01, 0x01, 0x02, 0x01, 0x05}, false},
      {"cut short", {0x00, 0x01, 0x01, 0x02, 0x00}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Uac2StatusChange change{};
    EXPECT_EQ(Uac2StatusControl(c.message.data(), static_cast<ULONG>(c.message.size()), 0, &change), c.named);
    if (c.named) {
      EXPECT_EQ(change.entityId, 5);
      EXPECT_EQ(change.controlSelector, 2);
      EXPECT_EQ(change.channel, 1);
    }
  }
}

// An engine that records its re-registrations.
class CountingEngine : public CStreamEngine {
 public:
  using CStreamEngine::CStreamEngine;
  NTSTATUS RegisterConnection(PDEVICE_OBJECT, PIRP, PUNKNOWN) override {
    ++registrations;
    return STATUS_SUCCESS;
  }
  std::atomic<int> registrations{0};
};

class StatusTest : public UsbAdapterTest {
 protected:
  void TearDown() override {
    if (adapter_ && registration_) Hal()->UnregisterCallback(registration_);
    registration_ = nullptr;
    if (adapter_) Hal()->Stop();
    engine_ = nullptr;
    UsbAdapterTest::TearDown();
  }

  template <class Base>
  void StartBare(qm::usb::UsbDescriptorSet set) {
    set.strings[0x50] = u"Plain";
    Plug(std::move(set));
    UacDeviceCreators creators;
    creators.uac1 = NewBareDevice<CUac1Device>;
    creators.uac2 = NewBareDevice<CUac2Device>;
    ASSERT_EQ(Start(creators), STATUS_SUCCESS);
    ASSERT_EQ(Hal()->RegisterCallback(OnNotification, this, &registration_), STATUS_SUCCESS);
    auto* engine = NewCountedObject<CountingEngine>(NonPagedPool, kTestTag, nullptr, 0);
    engine->Init(ENGINE_DIRECTION_RENDER);
    Device()->AddStreamEngine(engine);
    engine_ = engine;
    static_cast<IStreamEngine*>(engine)->Release();
  }

  CUac1Device* Device() { return static_cast<CUac1Device*>(adapter_->UacDevice()); }
  IAdapterCommon* Hal() { return static_cast<IAdapterCommon*>(Device()); }
  PUNKNOWN Context() { return static_cast<IUacDevice*>(Device()); }

  // Builds the entity and hands it to the device's entity list.
  template <class E>
  E* Add(const Bytes& d, NTSTATUS (*init)(E*, const UCHAR*, ULONG, PUNKNOWN, PADAPTERCOMMON)) {
    E* e = NewCountedObject<E>(NonPagedPool, UAC2_ENTITY_TAG, nullptr, 0);
    EXPECT_EQ(init(e, d.data(), static_cast<ULONG>(d.size()), Context(), Hal()), STATUS_SUCCESS);
    EXPECT_EQ(Device()->AddEntityNode(e), STATUS_SUCCESS);
    static_cast<ITopoNode*>(e)->Release();
    return e;
  }

  static void OnNotification(PVOID context, PVOID argument1, PVOID) {
    auto* self = static_cast<StatusTest*>(context);
    const auto* n = static_cast<const HalNotification*>(argument1);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->notified_.push_back(n->NodeId);
  }
  std::vector<ULONG> Notified() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notified_;
  }

  // Moves the virtual clock 1 ms at a time, whenever the kernel waits for it, until the condition
  // holds; false when a virtual second went by first.
  template <class Condition>
  bool RunUntil(Condition condition) {
    return AdvanceUntil(condition, std::chrono::seconds(1));
  }
  // Lets the given virtual time go by, the kernel settling at every step (the interrupt pipe is
  // polled many times), so "nothing more within N ms" means what it says.
  void RunFor(int milliseconds) {
    const auto end = clock_.Now() + std::chrono::milliseconds(milliseconds);
    ASSERT_TRUE(AdvanceUntil([&] { return clock_.Now() >= end; }, std::chrono::milliseconds(milliseconds + 1)));
    WaitUntilIdle();
  }
  size_t Requests(const std::string& text) {
    size_t n = 0;
    for (const auto& r : device_->RequestLog())
      if ((r.setup.bmRequestType & 0x60) == 0x20 && Describe(r) == text) ++n;
    return n;
  }
  bool StatusThreadGone() { return Device()->StatusPipeIndex() == UAC_NO_PIPE; }

  PVOID registration_ = nullptr;
  CountingEngine* engine_ = nullptr;
  std::mutex mutex_;
  std::vector<ULONG> notified_;
};

// --- Audio class 2.0 ---

class Uac2StatusTest : public StatusTest {
 protected:
  void SetUp() override {
    StatusTest::SetUp();
    Uac2DeviceSpec spec;
    spec.entities = {unit_, terminal_};
    StartBare<CUac2Device>(BuildUac2Device(spec));
    fu_ = Add(unit_, InitUac2FeatureUnitEntity);
    ot_ = Add(terminal_, InitUac2OutputTerminalEntity);
    PTOPONODE volume = nullptr;
    fu_->GetNodeAt(1, &volume);
    volumeNode_ = volume;
    ASSERT_EQ(Hal()->Start(), STATUS_SUCCESS);
    ASSERT_NE(Device()->StatusPipeIndex(), UAC_NO_PIPE);
    device_->ClearRequestLog();
  }
  void Post(Bytes message) { device_->PostInterrupt(0x87, std::move(message)); }

  const Bytes unit_ = FeatureUnit(5, 1, {0x00000003, 0x0000000C, 0x0000000C});
  const Bytes terminal_ = OutputTerminal(3, 0x0301, 5, 10, 0x0004);
  CUac2FeatureUnit* fu_ = nullptr;
  CUac2OutputTerminal* ot_ = nullptr;
  PTOPONODE volumeNode_ = nullptr;
};

TEST_F(Uac2StatusTest, MessagesAsTheDeviceSendsThem) {
  struct Case {
    const char* name;
    Bytes message;
    std::vector<ULONG> notified;  // node ids
    int registrations;
  };
  const ULONG volume = volumeNode_->GetId();
  const Case cases[] = {
      {"volume of channel 2", {0x00, 0x01, 0x02, 0x02, 0x00, 0x05}, {volume}, 0},
      {"vendor-specific", {0x01, 0x01, 0x02, 0x02, 0x00, 0x05}, {}, 0},
      {"from an endpoint", {0x02, 0x01, 0x02, 0x02, 0x00, 0x05}, {}, 0},
      {"a RANGE change", {0x00, 0x02, 0x02, 0x02, 0x00, 0x05}, {}, 0},
      {"another interface", {0x00, 0x01, 0x02, 0x02, 0x01, 0x05}, {}, 0},
      {"a control the unit has no node for", {0x00, 0x01, 0x00, 0x0B, 0x00, 0x05}, {}, 0},
      {"an entity the device does not have", {0x00, 0x01, 0x00, 0x02, 0x00, 0x09}, {}, 0},
      {"the terminal's connector", {0x00, 0x01, 0x00, 0x02, 0x00, 0x03}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      notified_.clear();
    }
    device_->ClearRequestLog();
    const int before = engine_->registrations;
    Post(c.message);
    // A marker message after it: once the marker is handled, the case's message was too.
    Post({0x00, 0x01, 0x01, 0x02, 0x00, 0x05});
    ASSERT_TRUE(RunUntil([&] { return Requests("GET CUR 02.01 id 5 [2]") > 0; }));
    ASSERT_TRUE(RunUntil([&] { return Notified().size() >= c.notified.size() + 1; }));
    std::vector<ULONG> expected = c.notified;
    expected.push_back(volume);
    EXPECT_EQ(Notified(), expected);
    EXPECT_EQ(engine_->registrations - before, c.registrations);
  }
}

TEST_F(Uac2StatusTest, AMessageCutShortIsNotRead) {
  bus_->AddFault({0x87, qm::usb::EndpointFault::Kind::kShortData, 5, 1});
  Post({0x00, 0x01, 0x02, 0x02, 0x00, 0x05});
  Post({0x00, 0x01, 0x01, 0x02, 0x00, 0x05});
  ASSERT_TRUE(RunUntil([&] { return !Notified().empty(); }));
  RunFor(20);
  EXPECT_EQ(Notified().size(), 1u);  // only the whole one
}

TEST_F(Uac2StatusTest, AFailingTransferEndsTheThreadAndStopStillReturns) {
  // The transfer pending since the start carries the first message; sending it again stalls.
  bus_->AddFault({0x87, qm::usb::EndpointFault::Kind::kStall, 0, 1});
  Post({0x00, 0x01, 0x02, 0x02, 0x00, 0x05});
  RunFor(20);
  EXPECT_EQ(Requests("GET CUR 02.02 id 5 [2]"), 1u);
  Post({0x00, 0x01, 0x02, 0x02, 0x00, 0x05});
  RunFor(20);
  EXPECT_EQ(Requests("GET CUR 02.02 id 5 [2]"), 1u) << "nothing is read after the failure";
  EXPECT_EQ(Hal()->Stop(), STATUS_SUCCESS);
  EXPECT_TRUE(StatusThreadGone());
}

TEST_F(Uac2StatusTest, ARefreshWaitsForAPropertyChangeOfTheSameNode) {
  // The property path holds the volume node's lock: the device's report is handled after it.
  {
    NodeLockScope lock(volumeNode_);
    Post({0x00, 0x01, 0x02, 0x02, 0x00, 0x05});
    RunFor(30);
    EXPECT_EQ(Notified().size(), 0u);
  }
  ASSERT_TRUE(RunUntil([&] { return Notified().size() == 1; }));
}

// A status thread that stops while its transfers pend, with a bulk pipe beside the interrupt pipe.
TEST_F(StatusTest, TheClass2ThreadCancelsBothTransfersWhenItStops) {
  Uac2DeviceSpec spec;
  spec.entities = {FeatureUnit(5, 1, {0x00000003})};
  spec.bulkEndpoint = true;
  StartBare<CUac2Device>(BuildUac2Device(spec));
  ASSERT_EQ(Hal()->Start(), STATUS_SUCCESS);
  ASSERT_NE(Device()->BulkPipeIndex(), UAC_NO_PIPE);
  RunFor(5);
  const auto cancels = bus_->Counters().cancels;
  EXPECT_EQ(Hal()->Stop(), STATUS_SUCCESS);
  EXPECT_EQ(bus_->Counters().cancels, cancels + 2);
  // Bulk data is taken and not looked at; the thread runs on.
  ASSERT_EQ(Hal()->Start(), STATUS_SUCCESS);
  device_->PostInterrupt(0x88, Bytes(40, 0xEE));
  RunFor(10);
  EXPECT_EQ(Hal()->Stop(), STATUS_SUCCESS);
}

// --- Audio class 1.0 ---

// An entity with one node of its own, as the class 1.0 entities are seen by the thread.
class OneNodeEntity : public CUacEntity {
 public:
  using CUacEntity::CUacEntity;
  NTSTATUS BuildNodes(PADAPTERCOMMON adapter) override {
    SetIdAndKind(m_pDescriptor[3], m_pDescriptor[2]);
    auto* node = NewCountedObject<CMuteNodeBase>(NonPagedPool, kTestTag, nullptr, adapter->GetNodeCount());
    NTSTATUS status = ListNode(adapter, node);
    static_cast<ITopoNode*>(node)->Release();
    return status;
  }
};

class Uac1StatusTest : public StatusTest {
 protected:
  void SetUp() override {
    StatusTest::SetUp();
    StartBare<CUac1Device>(SmallUac1Device());
    // Entities 2 (a feature unit) and 6 (an output terminal) of the small device.
    for (Bytes d : {Bytes{0x0A, 0x24, 0x06, 0x02, 0x01, 0x01, 0x01, 0x02, 0x02, 0x00},
                    Bytes{0x09, 0x24, 0x03, 0x06, 0x01, 0x01, 0x00, 0x05, 0x00}}) {
      auto* e = NewCountedObject<OneNodeEntity>(NonPagedPool, kTestTag, nullptr, 0);
      ASSERT_EQ(e->SetDescriptor(d.data(), Context()), STATUS_SUCCESS);
      ASSERT_EQ(e->BuildNodes(Hal()), STATUS_SUCCESS);
      ASSERT_EQ(Device()->AddEntityNode(e), STATUS_SUCCESS);
      static_cast<ITopoNode*>(e)->Release();
    }
  }
  ULONG NodeOf(ULONG entityId) {
    PTOPONODE entity = nullptr;
    Device()->FindEntityNode(entityId, &entity);
    ULONG id = 0;
    AsUacEntity(entity)->GetLastNodeId(&id);
    return id;
  }
};

TEST_F(Uac1StatusTest, EveryEntityIsReadByItsOwnIdAtStartThenWordsAsTheySay) {
  ASSERT_EQ(Hal()->Start(), STATUS_SUCCESS);
  // At start: the feature unit's node is announced, the terminal re-registers the engines.
  ASSERT_TRUE(RunUntil([&] { return Notified().size() == 1 && engine_->registrations == 1; }));
  EXPECT_EQ(Notified(), std::vector<ULONG>{NodeOf(2)});

  struct Case {
    Bytes word;
    size_t notified;
    int registrations;
  };
  const Case cases[] = {
      {{0x00, 0x02}, 1, 0},  // the feature unit
      {{0x00, 0x06}, 0, 1},  // the terminal
      {{0x01, 0x02}, 0, 0},  // a streaming interface's
      {{0x00, 0x09}, 0, 0},  // no such entity
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      notified_.clear();
    }
    const int before = engine_->registrations;
    device_->PostInterrupt(0x83, c.word);
    device_->PostInterrupt(0x83, {0x00, 0x02});  // the marker
    ASSERT_TRUE(RunUntil([&] { return Notified().size() == c.notified + 1; }));
    EXPECT_EQ(engine_->registrations - before, c.registrations);
  }
}

TEST_F(Uac1StatusTest, StopAbortsThePendingTransferAndEndsAlsoWhenTheDeviceIsGone) {
  ASSERT_EQ(Hal()->Start(), STATUS_SUCCESS);
  RunFor(5);
  EXPECT_EQ(Hal()->Stop(), STATUS_SUCCESS);
  EXPECT_TRUE(StatusThreadGone());
  ASSERT_EQ(Hal()->Start(), STATUS_SUCCESS);
  RunFor(5);
  // The device is gone: no request reaches it, so the abort cannot be sent; the thread cancels its
  // own transfer and ends.
  InterfaceRef<IUsbDevice> usb(static_cast<IAdapterCommon*>(adapter_), IID_IUsbDevice);
  usb->SetDeviceReady(FALSE);
  const auto cancels = bus_->Counters().cancels;
  EXPECT_EQ(Hal()->Stop(), STATUS_SUCCESS);
  EXPECT_TRUE(StatusThreadGone());
  EXPECT_EQ(bus_->Counters().cancels, cancels + 1);
}

}  // namespace
}  // namespace qm::driver_usb_test
