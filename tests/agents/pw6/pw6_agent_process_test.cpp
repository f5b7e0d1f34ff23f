// PW6HID as a real program over the simulator socket: the second mouse's model plugged in, told it is
// open, its settings page rewritten on request, the firmware-version answer, and WM_CLOSE ending it;
// and the model's text commands as hidsim runs them. The waits here wait for the other process,
// never for a pause.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/core/agent_model.h"
#include "agents/pw6/pw6_protocol.h"
#include "platform/hid/models/model_sim_device.h"
#include "platform/hid/models/pw6_sim_device.h"
#include "tests/agents/core/agent_process.h"

namespace qm::pw6::test {
namespace {

using qm::test::AgentProcess;
using qm::test::PumpUntil;
using qm::test::SimCommandHost;

std::vector<std::pair<win::UINT, win::WPARAM>> g_heard;

win::LRESULT ListenerProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == WM_FIRMWARE_VERSION) g_heard.emplace_back(message, wParam);
  return win::DefWindowProcW(hwnd, message, wParam, lParam);
}

TEST(Pw6Process, PlugApplyAnswerAndClose) {
  AgentProcess env("pw6.sock");
  auto mouse = std::make_shared<hid::Pw6SimDevice>();
  const size_t slot = env.host().AddDevice(mouse);
  ASSERT_TRUE(env.host().Start());
  const win::HWND dialog = win::CreateWindowExW(0, &ListenerProc, kTorvelDlgTitle, win::WS_POPUP, 0, 0, 1, 1, 0, nullptr);

  const pid_t pid = env.Start(QM_PW6HID);
  ASSERT_GT(pid, 0);
  const win::HWND agent = env.WaitForAgent(u"PW6_HID");
  ASSERT_NE(agent, 0u);
  ASSERT_TRUE(env.host().Plug(slot));
  // The model hears 0x07; after the settle time the plug state and the firmware notice follow.
  EXPECT_TRUE(PumpUntil([&] { return !g_heard.empty(); }));
  EXPECT_EQ(g_heard, (std::vector<std::pair<win::UINT, win::WPARAM>>{{WM_FIRMWARE_VERSION, hid::Pw6Model::kFirmwareVersion}}));
  EXPECT_NE(env.dir().Read("Brontell/Quellmark/Setting/Profile.ini").find("PW6_Plug=1"), std::string::npos);
  EXPECT_EQ(mouse->WithModel([](hid::Pw6Model& model) { return model.Count().opens; }), 1u);

  win::PostMessageW(agent, WM_AGENT_LOAD_PROFILE, 0, static_cast<win::LPARAM>(-1));
  EXPECT_TRUE(PumpUntil([&] { return mouse->WithModel([](hid::Pw6Model& model) { return model.Count().settingsWrites; }) == 1; }));
  EXPECT_EQ(mouse->WithModel([](hid::Pw6Model& model) { return model.Settings()[kPollingCode]; }), 2);

  win::SendMessageW(agent, win::WM_CLOSE, 0, 0);
  EXPECT_EQ(env.ExitStatus(pid), 0);
  win::DestroyWindow(dialog);
  g_heard.clear();
}

TEST(Pw6SimCommands, TheModelsOwnCommands) {
  SimCommandHost<hid::Pw6SimDevice> sim;
  ASSERT_TRUE(sim.Start());
  auto run = [&](std::string_view line) { return sim.Run(line); };
  EXPECT_EQ(run("help"), "plug | unplug | press <1..10> | state | status | event | fail-read [n] | short-read [n] | pattern | help | quit\nok\n");
  EXPECT_EQ(run("event"), "error: not plugged\n");
  EXPECT_EQ(run("plug"), "ok\n");
  EXPECT_EQ(run("press 11"), "error: press takes a button 1..10\n");
  EXPECT_EQ(run("press 10"), "handled by the mouse\nok\n");
  EXPECT_EQ(run("event"), "ok\n");
  EXPECT_EQ(run("fail-read 0"), "error: fail-read takes a count 1..1000\n");
  EXPECT_EQ(run("fail-read 2"), "ok\n");
  EXPECT_EQ(run("short-read"), "ok\n");
  EXPECT_EQ(run("pattern"), "ok\n");
  EXPECT_EQ(run("frobnicate"), "error: unknown command (help lists them)\n");
  EXPECT_NE(run("state").find("button 10 (code 9): "), std::string::npos);
  EXPECT_TRUE(sim.Command("quit").quit);
}

}  // namespace
}  // namespace qm::pw6::test
