// The first mouse's model as a simulated device: what the host hands it, and what it sends back.
#include "platform/hid/models/px4_sim_device.h"

#include <gtest/gtest.h>

#include "agents/px4/px4_protocol.h"

namespace qm::hid {
namespace {

struct Sent {
  size_t collection;
  std::vector<uint8_t> report;
};

class Px4SimDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_.SetInputSink([this](size_t collection, std::span<const uint8_t> report) {
      sent_.push_back({collection, std::vector<uint8_t>(report.begin(), report.end())});
    });
  }
  void Write(const px4::Reports& reports) {
    for (const px4::Report& r : reports) {
      if (r.transfer == px4::Transfer::kCommand) {
        device_.OnWrite(Px4SimDevice::kCommandCollection, SimWriteKind::kReport, r.bytes);
      } else if (r.transfer == px4::Transfer::kData) {
        device_.OnWrite(Px4SimDevice::kDataCollection, SimWriteKind::kData, r.bytes);
      } else if (r.transfer == px4::Transfer::kRead) {
        std::vector<uint8_t> request(8, 0);
        EXPECT_EQ(device_.OnRead(Px4SimDevice::kCommandCollection, request), std::vector<uint8_t>(8, 0));
      }
    }
  }

  Px4SimDevice device_;
  std::vector<Sent> sent_;
};

TEST_F(Px4SimDeviceTest, HasTheMouseIdsAndCollections) {
  EXPECT_EQ(device_.VendorId(), 0x2E97);
  EXPECT_EQ(device_.ProductId(), 0x2003);
  auto collections = device_.Collections();
  ASSERT_EQ(collections.size(), 3u);
  EXPECT_EQ(collections[Px4SimDevice::kCommandCollection].usage, (HidUsage{0x0001, 0xFF01}));
  EXPECT_EQ(collections[Px4SimDevice::kDataCollection].usage, (HidUsage{0xFF00, 0xFF03}));
  EXPECT_EQ(collections[Px4SimDevice::kCommandCollection].outputReportLength, 8);
}

TEST_F(Px4SimDeviceTest, AnswersTheTableRequestWithEightReplies) {
  Write(px4::ReadButtonTable());
  ASSERT_EQ(sent_.size(), 8u);
  px4::ButtonTableCapture capture;
  capture.Begin();
  for (const Sent& s : sent_) {
    EXPECT_EQ(s.collection, Px4SimDevice::kCommandCollection);
    EXPECT_TRUE(px4::OnInputReport(s.report, 1, capture).captured);
  }
  EXPECT_EQ(capture.End(), px4::DefaultButtonSlots());
}

TEST_F(Px4SimDeviceTest, PressOfAButtonHandedToTheAgent) {
  px4::ButtonSlots slots = px4::DefaultButtonSlots();
  KEY_FUNCTION_DATA text;
  text.Menu = kKeyFunctionText;
  text.KeyID = text.RestoreID = 2;
  Write(px4::BuildButtonAssignment(text, 2, 0, slots).reports);
  EXPECT_FALSE(device_.Press(0));
  EXPECT_TRUE(device_.Press(1));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].report, (std::vector<uint8_t>{9, 0xA3, 0x20, 0x03, 0x2E, 0x97, 2, 0}));
  EXPECT_NE(device_.Describe().find("button 2 (slot 2): 05 00 00 23: reported to the agent"), std::string::npos);
}

TEST_F(Px4SimDeviceTest, WritesToOtherCollectionsAreNotCommands) {
  const std::vector<uint8_t> polling = {7, 1, 4, 0, 0, 0, 0, 0};
  device_.OnWrite(Px4SimDevice::kDataCollection, SimWriteKind::kData, polling);
  device_.OnWrite(Px4SimDevice::kMouseCollection, SimWriteKind::kReport, polling);
  EXPECT_EQ(device_.State().pollingRate, 0);
  device_.OnWrite(Px4SimDevice::kCommandCollection, SimWriteKind::kReport, polling);
  EXPECT_EQ(device_.State().pollingRate, 4);
  EXPECT_EQ(device_.OnRead(Px4SimDevice::kDataCollection, polling), std::nullopt);
}

}  // namespace
}  // namespace qm::hid
