// PX4HID: the first mouse agent's connection and requests, traced write by write and pause by pause
// on the virtual clock.
#include <gtest/gtest.h>

#include "tests/agents/px4/px4_agent_fixture.h"

namespace qm::px4::test {
namespace {

using Lines = std::vector<std::string>;

TEST_F(Px4AgentTest, ArrivalTellsTheMouseThenSettlesAndPublishes) {
  const win::HWND configuration = Listen(kAgentCreationTitle);
  ClearTrace();
  Plug();
  // 0x07 to the command collection with its write pause, then OnDevicePlug's 3 s.
  EXPECT_EQ(Trace(), (Lines{"C 07 07 01 00 00 00 00 00", "S50", "S3000"}));
  EXPECT_EQ(device_.calls.at(0).collectionId, 0x11u);
  EXPECT_EQ(HeardBy(configuration), (std::vector<qm::test::Heard>{{WM_DEVICE_PLUG, 3, 0}}));
  EXPECT_EQ(wnd_->LastPlugState(), 1);
}

TEST_F(Px4AgentTest, ResetSendsCommand03ThenWaitsASecond) {
  Plug();
  ClearTrace();
  win::SendMessageW(wnd_->GetSafeHwnd(), WM_AGENT_RESET_DEVICE, 0, 0);
  EXPECT_EQ(Trace(), (Lines{"C 07 03 00 00 00 00 00 00", "S50", "S1000"}));
}

TEST_F(Px4AgentTest, ResetWhileNotReadyKeepsOnlyTheRequestsWait) {
  ClearTrace();
  win::SendMessageW(wnd_->GetSafeHwnd(), WM_AGENT_RESET_DEVICE, 0, 0);
  EXPECT_EQ(Trace(), (Lines{"S1000"}));
}

TEST_F(Px4AgentTest, RemovalStopsTheWrites) {
  Plug();
  device_.Notice(0, 0x11, {0x0001, 0xFF01});
  device_.Notice(0, 0x12, {0xFF00, 0xFF03});
  Pump();
  EXPECT_EQ(wnd_->LastPlugState(), 0);
  ClearTrace();
  wnd_->Px4().SendCommand03();
  EXPECT_TRUE(Trace().empty());
}

}  // namespace
}  // namespace qm::px4::test
