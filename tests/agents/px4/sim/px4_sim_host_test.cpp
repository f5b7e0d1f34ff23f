// The whole road: builders → HidDevice's simulator backend → socket → host → the mouse's model, and
// the model's replies and key reports back through the input callback into the decoder.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agents/px4/px4_protocol.h"
#include "platform/hid/hid_device.h"
#include "platform/hid/models/px4_sim_device.h"
#include "platform/hid/sim_host.h"
#include "tests/agents/px4/px4_test_util.h"
#include "tests/support/test_support.h"

namespace qm::px4 {
namespace {

using hid::HidUsage;
using qm::test::kWait;
const HidUsage kCommandUsage{1, 0xFF01};
const HidUsage kDataUsage{0xFF00, 0xFF03};

using qm::test::WaitUntil;

class Px4OverTheSimulator : public ::testing::Test {
 protected:
  Px4OverTheSimulator()
      : socket_((dir_.path() / "px4.sock").string()),
        host_(socket_),
        mouse_(std::make_shared<hid::Px4SimDevice>()),
        slot_(host_.AddDevice(mouse_)),
        hid_(hid::CreateSimHidDevice(socket_)) {}

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host_.Start(&error)) << error;
    hid::HidDevice_SetDeviceFilter(*hid_, {0x2E97, 0x2003, {kCommandUsage, kDataUsage}});
    hid::HidDevice_SetInputCallback(*hid_, [this](uint32_t id, std::span<const uint8_t> report) {
      InputReportAction action = OnInputReport(report, id, capture_);
      std::lock_guard lock(mutex_);
      if (action.key) keys_.push_back(*action.key);
      changed_.notify_all();
    });
    auto notifier = [this](hid::HidNotifyWindow, uint32_t, uint64_t, const hid::HidDeviceStateRecord& record) {
      std::lock_guard lock(mutex_);
      if (record.State == hid::kCollectionOpened && record.UsagePair() == kCommandUsage) command_ = record.DeviceId;
      if (record.State == hid::kCollectionOpened && record.UsagePair() == kDataUsage) data_ = record.DeviceId;
      changed_.notify_all();
    };
    ASSERT_NE(hid::HidDevice_StartMonitor(*hid_, 1, hid::WM_HID_NOTIFY, notifier), 0u);
    ASSERT_TRUE(host_.Plug(slot_));
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, kWait, [&] { return command_ != 0 && data_ != 0; }));
  }
  void TearDown() override { hid::HidDevice_StopMonitor(*hid_); }

  // The sender's part: each step to its collection; pauses need no device here.
  void Send(const Reports& reports) {
    for (const Report& r : reports) {
      switch (r.transfer) {
        case Transfer::kCommand: EXPECT_EQ(hid::HidDevice_WriteReport(*hid_, command_, r.bytes), 8); break;
        case Transfer::kData: EXPECT_EQ(hid::HidDevice_WriteData(*hid_, data_, r.bytes), 8); break;
        case Transfer::kRead: {
          std::array<uint8_t, kReportBytes> buffer{};
          hid::HidDevice_ReadReport(*hid_, command_, buffer);
          break;
        }
        case Transfer::kPause:
        case Transfer::kWait: break;
      }
    }
  }

  qm::test::TempDir dir_;
  std::string socket_;
  hid::SimHost host_;
  std::shared_ptr<hid::Px4SimDevice> mouse_;
  size_t slot_;
  std::unique_ptr<hid::HidDevice> hid_;
  ButtonTableCapture capture_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint32_t command_ = 0;
  uint32_t data_ = 0;
  std::vector<uint8_t> keys_;
};

TEST_F(Px4OverTheSimulator, AssignReadBackAndPress) {
  KEY_FUNCTION_DATA macro = test::Record(kKeyFunctionMacro, 0, 2, 2);
  test::SetWords(macro, {test::Press(0x04), test::Delay(100), test::Release(0x04)});
  KEY_FUNCTION_DATA text = test::Record(kKeyFunctionText, 0, 3, 3);
  text.TextStr = u"hello";

  ButtonSlots slots = DefaultButtonSlots();
  Send(SendMacro(macro));
  Send(BuildButtonAssignment(macro, 2, 0, slots).reports);
  ButtonAssignment typed = BuildButtonAssignment(text, 3, 0, slots);
  EXPECT_EQ(typed.clipboardText, u"hello");
  Send(typed.reports);
  ASSERT_TRUE(WaitUntil([&] { return mouse_->State().slots == slots; })) << mouse_->Describe();
  ASSERT_EQ(mouse_->State().macros.count(1), 1u);
  EXPECT_EQ(mouse_->State().macros.at(1).events,
            (std::vector<hid::Px4MacroEvent>{{true, 0x04, 0}, {false, 0x04, 100}}));

  capture_.Begin();
  Send(ReadButtonTable());
  ASSERT_TRUE(WaitUntil([&] { return !capture_.Active(); }));
  EXPECT_EQ(capture_.End(), slots);

  ASSERT_TRUE(mouse_->Press(2));  // button 3
  std::unique_lock lock(mutex_);
  ASSERT_TRUE(changed_.wait_for(lock, kWait, [&] { return !keys_.empty(); }));
  EXPECT_EQ(keys_, std::vector<uint8_t>{kSlotOfButton[2]});
}

}  // namespace
}  // namespace qm::px4
