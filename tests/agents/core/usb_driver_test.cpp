// CUSBDriver: the collection list's arrival and removal rules, the collection choice, the write
// discipline and the end of callbacks when the connection goes.
#include "agents/core/usb_driver.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/agents/core/agent_fixture.h"

namespace qm::test {
namespace {

// The command and data collections the PX4 filter lists, plus one that is neither, used in the
// fallback cases.
constexpr hid::HidUsage kCommand{0x0001, 0xFF01};
constexpr hid::HidUsage kData{0xFF00, 0xFF03};
constexpr hid::HidUsage kMouse{0x0002, 0x0001};

class UsbDriverTest : public AgentTest {
 protected:
  // Each test starts with the driver opened against a listener window titled 'agent', so the plug
  // notices it posts can be read back with HeardBy.
  UsbDriverTest() : driver_(Px4AgentModel(), {device_, clock_, Services()}, root_) {
    agentWindow_ = Listen(u"agent");
    driver_.OpenDevice(agentWindow_);
  }

  // Keeps only WM_DEVICE_PLUG from the agent window's log, because other messages may reach it
  // too.
  std::vector<Heard> Plugs() {
    std::vector<Heard> plugs;
    for (const Heard& heard : HeardBy(agentWindow_))
      if (heard.message == WM_DEVICE_PLUG) plugs.push_back(heard);
    return plugs;
  }

  win::HWND agentWindow_ = 0;
  CUSBDriver driver_;
};

TEST_F(UsbDriverTest, OpenDeviceSetsFilterCallbackThenMonitorsItsOwnWindow) {
  // The fake records call order: the filter is set before the input callback, and monitoring
  // starts last.
  EXPECT_EQ(device_.order, (std::vector<std::string>{"filter", "callback", "start"}));
  EXPECT_EQ(device_.filter.VendorId, 0x2E97u);
  EXPECT_EQ(device_.filter.ProductId, 0x2003u);
  EXPECT_EQ(device_.filter.Collections, (std::vector<hid::HidUsage>{kCommand, kData}));
  // Notices go to the driver's own window, not the agent's; the driver later forwards plug notices
  // to the agent.
  EXPECT_EQ(device_.notifyWindow, driver_.GetSafeHwnd());
  EXPECT_EQ(device_.notifyMessage, hid::WM_HID_NOTIFY);
  // OpenDevice keeps whatever the start call returned as the monitor handle.
  EXPECT_EQ(driver_.MonitorHandle(), device_.startResult);
  EXPECT_FALSE(driver_.IsReady());  // monitoring is not ready
}

// One notice of a sequence: opened (1) or closed (0), collection id and usage pair.
struct Notice {
  uint32_t state;
  uint16_t id;
  hid::HidUsage usage;
};

struct SequenceCase {
  const char* name;
  std::vector<Notice> notices;
  size_t listed;                 // entries afterwards
  bool ready;
  std::vector<Heard> plugs;      // WM_DEVICE_PLUG posted to the agent window
};

// wParam 3 is the PX4 model's plug value, as the model-table test below also shows; lParam 1 marks
// arrival and 0 removal.
const Heard kArrived{WM_DEVICE_PLUG, 3, 1};
const Heard kRemoved{WM_DEVICE_PLUG, 3, 0};

TEST_F(UsbDriverTest, ArrivalAndRemovalSequences) {
  // The driver is ready only with both collections listed, and one arrival notice is posted when
  // that is reached. The two removals that empty a ready list post one removal notice. A lone
  // collection that comes and goes posts none, a removal that finds the list empty posts one, and
  // an unknown state word is ignored.
  const std::vector<SequenceCase> cases = {
      {"first of two collections", {{1, 5, kCommand}}, 1, false, {}},
      {"both collections", {{1, 5, kCommand}, {1, 6, kData}}, 2, true, {kArrived}},
      {"repeated arrival updates in place",
       {{1, 5, kCommand}, {1, 6, kData}, {1, 9, kCommand}}, 2, true, {kArrived}},
      {"removal of an unlisted id", {{1, 5, kCommand}, {1, 6, kData}, {0, 7, kCommand}}, 2, true, {kArrived}},
      {"removal with an empty list", {{0, 7, kCommand}}, 0, false, {kRemoved}},
      {"two removals give one notice",
       {{1, 5, kCommand}, {1, 6, kData}, {0, 5, kCommand}, {0, 6, kData}}, 0, false, {kArrived, kRemoved}},
      {"a lone collection coming and going is no device", {{1, 5, kCommand}, {0, 5, kCommand}}, 0, false, {}},
      {"plugged again", {{1, 5, kCommand}, {1, 6, kData}, {0, 5, kCommand}, {0, 6, kData}, {1, 8, kData}, {1, 9, kCommand}},
       2, true, {kArrived, kRemoved, kArrived}},
      {"unknown state word", {{7, 5, kCommand}}, 0, false, {}},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own driver and listener so lists and logs do not carry over; CloseDevice
    // at the end releases the connection before the next case.
    CUSBDriver driver(Px4AgentModel(), {device_, clock_, Services()}, root_);
    const win::HWND agent = Listen(u"agent2");
    driver.OpenDevice(agent);
    // Calls made by OpenDevice are cleared so the check below sees only what the notices caused.
    device_.calls.clear();
    for (const Notice& notice : c.notices) device_.Notice(notice.state, notice.id, notice.usage);
    // Notices are handled when the message loop runs, so Pump comes before reading the state.
    Pump();
    EXPECT_EQ(driver.Collections().size(), c.listed);
    EXPECT_EQ(driver.IsReady(), c.ready);
    std::vector<Heard> plugs;
    for (const Heard& heard : HeardBy(agent))
      if (heard.message == WM_DEVICE_PLUG) plugs.push_back(heard);
    EXPECT_EQ(plugs, c.plugs);
    // The core itself writes nothing; the first mouse's layer sends 0x07 (tested there).
    EXPECT_TRUE(device_.calls.empty());
    driver.CloseDevice();
  }
}

TEST_F(UsbDriverTest, RepeatedArrivalOverwritesTheEntry) {
  device_.Notice(1, 5, kCommand);
  device_.Notice(1, 6, kData);
  device_.Notice(1, 9, kCommand);
  Pump();
  const std::vector<DEVICE_STATE> list = driver_.Collections();
  ASSERT_EQ(list.size(), 2u);
  // The entry keeps its slot, index 0, but takes the newer id 9.
  EXPECT_EQ(list[0].CollectionId(), 9);
  EXPECT_EQ(list[0].UsagePair(), kCommand);
}

TEST_F(UsbDriverTest, AStrayNotifyMessageCarriesNothing) {
  // A 0x502 that did not come from the library finds no notice and changes nothing.
  win::PostMessageW(driver_.GetSafeHwnd(), hid::WM_HID_NOTIFY, 1, 0x1234);
  Pump();
  EXPECT_TRUE(driver_.Collections().empty());
  EXPECT_TRUE(Plugs().empty());
}

TEST_F(UsbDriverTest, GetCollectionIdFindsTheWantedCollection) {
  struct Case {
    const char* name;
    std::vector<Notice> notices;
    uint16_t command;  // GetCollectionId(0)
    uint16_t data;     // GetCollectionId(1)
  };
  // With both listed, 0 gives the command collection and 1 the data one. Without the data one, 1
  // falls back to the command id. With neither, both give the last entry's id. An empty list gives
  // 0.
  const std::vector<Case> cases = {
      {"empty list", {}, 0, 0},
      {"both listed", {{1, 0x11, kData}, {1, 0x22, kCommand}}, 0x22, 0x11},
      {"only the command collection", {{1, 0x22, kCommand}}, 0x22, 0x22},
      {"neither: the last entry", {{1, 0x33, kMouse}, {1, 0x44, {0x0006, 0x0001}}}, 0x44, 0x44},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CUSBDriver driver(Px4AgentModel(), {device_, clock_, Services()}, root_);
    driver.OpenDevice(0);
    for (const Notice& notice : c.notices) device_.Notice(notice.state, notice.id, notice.usage);
    Pump();
    EXPECT_EQ(driver.GetCollectionId(0), c.command);
    // A selector other than 1, here 2, behaves as 0.
    EXPECT_EQ(driver.GetCollectionId(2), c.command);
    EXPECT_EQ(driver.GetCollectionId(1), c.data);
    driver.CloseDevice();
  }
}

TEST_F(UsbDriverTest, NotReadyMeansNoWriteAndNoPause) {
  const uint8_t bytes[8] = {7, 3};
  uint8_t buffer[8] = {};
  // Earlier sleeps are cleared so only pauses caused by the calls below are counted.
  clock_.ClearSleeps();
  // Monitoring, nothing listed: the monitor handle is no licence to write to collection 0.
  EXPECT_FALSE(driver_.WriteCommand(bytes));
  EXPECT_FALSE(driver_.WriteDataRow(bytes));
  EXPECT_FALSE(driver_.SendReport(bytes));
  EXPECT_FALSE(driver_.ReadCommandReport(buffer));
  EXPECT_FALSE(driver_.ExtraWritePause());
  EXPECT_FALSE(driver_.DeviceWait(1000));
  EXPECT_TRUE(device_.calls.empty());
  EXPECT_TRUE(clock_.Sleeps().empty());
  // A step pause of a sequence elapses anyway.
  driver_.Pause(100);
  EXPECT_EQ(clock_.Sleeps(), (std::vector<win::Milliseconds>{win::Milliseconds(100)}));
}

TEST_F(UsbDriverTest, ReadyWritesGoToTheirCollectionsEachFollowedByTheWritePause) {
  device_.Notice(1, 0x21, kCommand);
  device_.Notice(1, 0x22, kData);
  Pump();
  ASSERT_TRUE(driver_.IsReady());
  clock_.ClearSleeps();
  const uint8_t command[8] = {7, 1, 2};
  const uint8_t row[8] = {1, 2, 3};
  uint8_t buffer[8] = {};
  // The fake clock moves only by the pauses, so call times show them: the data row is written 50
  // ms after the command.
  const auto start = clock_.Now().count();
  EXPECT_TRUE(driver_.WriteCommand(command));
  EXPECT_TRUE(driver_.WriteDataRow(row));
  // The read fills all 8 bytes of the buffer.
  EXPECT_EQ(driver_.ReadCommandReport(buffer), 8u);
  EXPECT_TRUE(driver_.SendReport(command));
  EXPECT_TRUE(driver_.ExtraWritePause());
  EXPECT_TRUE(driver_.DeviceWait(1000));
  ASSERT_EQ(device_.calls.size(), 4u);
  EXPECT_EQ(device_.calls[0].op, FakeHidDevice::Op::kReport);
  EXPECT_EQ(device_.calls[0].collectionId, 0x21u);
  EXPECT_EQ(device_.calls[0].atMs, start);
  EXPECT_EQ(device_.calls[1].op, FakeHidDevice::Op::kData);
  EXPECT_EQ(device_.calls[1].collectionId, 0x22u);
  EXPECT_EQ(device_.calls[1].atMs, start + 50);
  EXPECT_EQ(device_.calls[2].op, FakeHidDevice::Op::kRead);
  EXPECT_EQ(device_.calls[2].collectionId, 0x21u);
  EXPECT_EQ(device_.calls[3].op, FakeHidDevice::Op::kSend);
  EXPECT_EQ(device_.calls[3].collectionId, 0x21u);
  using ms = win::Milliseconds;
  // Five pauses of 50 ms, one after each of the four device calls and one from ExtraWritePause,
  // then DeviceWait's 1000 ms.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<ms>{ms(50), ms(50), ms(50), ms(50), ms(50), ms(1000)}));
  // Gone: writes stop again.
  device_.Notice(0, 0x21, kCommand);
  device_.Notice(0, 0x22, kData);
  Pump();
  EXPECT_FALSE(driver_.WriteCommand(command));
  // No fifth call reached the device after both collections were removed.
  EXPECT_EQ(device_.calls.size(), 4u);
}

TEST_F(UsbDriverTest, AReadHandsOverWhatTheDeviceAnswered) {
  device_.Notice(1, 0x21, kCommand);
  device_.Notice(1, 0x22, kData);
  Pump();
  uint8_t buffer[264] = {7, 0x81};
  struct Case {
    std::optional<int32_t> deviceResult;
    std::optional<size_t> expected;
  };
  // A whole reply, a short one, a failed read, and a length the buffer cannot have held.
  const Case cases[] = {{std::nullopt, 264u}, {64, 64u}, {-1, std::nullopt}, {0, 0u}, {265, std::nullopt}};
  for (const Case& c : cases) {
    // With no result set, the read reports the full 264 bytes. A length of 265, more than the
    // buffer holds, is refused like -1, while 0 is passed on as zero bytes.
    device_.readResult = c.deviceResult;
    clock_.ClearSleeps();
    EXPECT_EQ(driver_.ReadCommandReport(buffer), c.expected);
    // The write pause follows every read, whatever it gave.
    EXPECT_EQ(clock_.Sleeps(), (std::vector<win::Milliseconds>{win::Milliseconds(50)}));
  }
}

TEST_F(UsbDriverTest, AWriteWithItsOwnPause) {
  device_.Notice(1, 0x21, kCommand);
  device_.Notice(1, 0x22, kData);
  Pump();
  clock_.ClearSleeps();
  const uint8_t command[8] = {7, 1};
  // A given pause replaces the 50 ms default: 1000 sleeps 1000 ms, 0 sleeps not at all, and no
  // argument sleeps 50 ms.
  EXPECT_TRUE(driver_.WriteCommand(command, 1000));
  EXPECT_TRUE(driver_.WriteCommand(command, 0));
  EXPECT_TRUE(driver_.WriteCommand(command));
  EXPECT_EQ(device_.calls.size(), 3u);
  using ms = win::Milliseconds;
  EXPECT_EQ(clock_.Sleeps(), (std::vector<ms>{ms(1000), ms(50)}));
  device_.Notice(0, 0x21, kCommand);
  device_.Notice(0, 0x22, kData);
  Pump();
  clock_.ClearSleeps();
  EXPECT_FALSE(driver_.WriteCommand(command, 1000));
  // A refused write skips its pause as well.
  EXPECT_TRUE(clock_.Sleeps().empty());
}

TEST_F(UsbDriverTest, NoCallbackReachesAClosedConnection) {
  auto driver = std::make_unique<CUSBDriver>(Px4AgentModel(), DriverServices{device_, clock_, Services()}, root_);
  driver->OpenDevice(0);
  EXPECT_TRUE(device_.HasInputCallback());
  // Destroying the driver removes the input callback and stops monitoring, so later input cannot
  // reach the destroyed driver.
  driver.reset();
  EXPECT_FALSE(device_.HasInputCallback());
  EXPECT_FALSE(device_.monitoring);
  const uint8_t report[8] = {9, 0xA3, 0x20, 0x03, 0x2E, 0x97, 5};
  device_.Input(1, report);  // dropped: nobody to reach
}

// Only the low 16 bits of the version are kept; here they read 0x0105.
TEST_F(UsbDriverTest, FirmwareVersionKeepsTheLow16Bits) { EXPECT_EQ(driver_.GetFirmwareVersion(), 0x0105); }

}  // namespace
}  // namespace qm::test

namespace qm::test {
namespace {

// The same core under the other models' tables.
TEST_F(AgentTest, TheModelTablesVaryTheConnection) {
  struct Case {
    const AgentModel& model;
    std::vector<hid::HidUsage> arrivals;
    bool readyAfterFirst;        // ready after the first arrival already
    std::vector<Heard> heard;    // after all arrivals
    uint16_t commandId;          // GetCollectionId(0) afterwards
    uint16_t dataId;             // GetCollectionId(1)
  };
  // The models differ in the collections they await, the wParam of the plug notice, and which ids
  // serve commands and data. Pl3 also posts WM_AGENT_READ_LAYOUT after its plug notice, and Pb8 is
  // ready after its single collection.
  const hid::HidUsage vendor{0x0001, 0xFF01};
  const std::vector<Case> cases = {
      {Px4AgentModel(), {vendor, {0xFF00, 0xFF03}}, false, {{WM_DEVICE_PLUG, 3, 1}}, 1, 2},
      {Pw6AgentModel(), {vendor, {0xFF00, 0xFF00}}, false, {{WM_DEVICE_PLUG, 2, 1}}, 1, 1},
      {Pl3AgentModel(), {{0xFF00, 0xFF00}, vendor}, false, {{WM_DEVICE_PLUG, 0, 1}, {WM_AGENT_READ_LAYOUT, 0, 0}}, 2, 2},
      {Pb8AgentModel(), {{0x0001, 0x000C}}, true, {{WM_DEVICE_PLUG, 0, 1}}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model.title.begin(), c.model.title.end()));
    const win::HWND agent = Listen(u"agent");
    CUSBDriver driver(c.model, {device_, clock_, Services()}, root_);
    driver.OpenDevice(agent);
    // The models' product ids differ only in their low four bits.
    EXPECT_EQ(device_.filter.ProductId & 0xFFF0, 0x2000u);
    for (size_t i = 0; i < c.arrivals.size(); ++i) {
      // Ids are given as 1, 2 in arrival order, so Pl3's command id 2 is its second arrival, and a
      // model whose data id repeats the command id has fallen back to it.
      device_.Notice(1, static_cast<uint16_t>(i + 1), c.arrivals[i]);
      Pump();
      if (i == 0) {
        // Only Pb8, with one awaited collection, is ready at this point.
        EXPECT_EQ(driver.IsReady(), c.readyAfterFirst);
      }
    }
    EXPECT_TRUE(driver.IsReady());
    EXPECT_EQ(HeardBy(agent), c.heard);
    EXPECT_EQ(driver.GetCollectionId(0), c.commandId);
    EXPECT_EQ(driver.GetCollectionId(1), c.dataId);
    driver.CloseDevice();
  }
}

TEST_F(AgentTest, OnlyTheKeyboardReportsAnOpenWithoutAMonitor) {
  // The start call returns 0, so no monitor; of the two models only Pl3 still reports the open as
  // succeeded.
  device_.startResult = 0;
  for (const AgentModel* model : {&Px4AgentModel(), &Pl3AgentModel()}) {
    CUSBDriver driver(*model, {device_, clock_, Services()}, root_);
    EXPECT_EQ(driver.OpenDevice(0), model == &Pl3AgentModel());
    // The handle stays 0 for both models.
    EXPECT_EQ(driver.MonitorHandle(), 0u);
    driver.CloseDevice();
  }
}

}  // namespace
}  // namespace qm::test
