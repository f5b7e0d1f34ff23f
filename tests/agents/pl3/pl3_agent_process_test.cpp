// PL3HID as a real program over the simulator socket: the keyboard's model plugged in, its layout
// language read and published, a profile selected and written on request, and WM_CLOSE ending it;
// and the model's text commands as hidsim runs them. The waits here wait for the other process,
// never for a pause.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/core/agent_model.h"
#include "platform/hid/models/model_sim_device.h"
#include "platform/hid/models/pl3_sim_device.h"
#include "tests/agents/core/agent_process.h"

namespace qm::pl3::test {
namespace {

using qm::test::AgentProcess;
using qm::test::PumpUntil;
using qm::test::SimCommandHost;

std::vector<std::pair<win::WPARAM, win::LPARAM>> g_layouts;

win::LRESULT ListenerProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == WM_AGENT_READ_LAYOUT) g_layouts.emplace_back(wParam, lParam);
  return win::DefWindowProcW(hwnd, message, wParam, lParam);
}

TEST(Pl3Process, PlugLayoutSelectAndClose) {
  AgentProcess env("pl3.sock");
  auto keyboard = std::make_shared<hid::Pl3SimDevice>();
  keyboard->WithModel([](hid::Pl3Model& model) { model.SetLanguageByte(1); });
  const size_t slot = env.host().AddDevice(keyboard);
  ASSERT_TRUE(env.host().Start());
  const win::HWND configuration =
      win::CreateWindowExW(0, &ListenerProc, kAgentCreationTitle, win::WS_POPUP, 0, 0, 1, 1, 0, nullptr);

  const pid_t pid = env.Start(QM_PL3HID);
  ASSERT_GT(pid, 0);
  const win::HWND agent = env.WaitForAgent(u"PL3_HID");
  ASSERT_NE(agent, 0u);
  ASSERT_TRUE(env.host().Plug(slot));
  // After the plug notices' settle time the layout is read once and published.
  EXPECT_TRUE(PumpUntil([&] { return !g_layouts.empty(); }));
  EXPECT_EQ(g_layouts, (std::vector<std::pair<win::WPARAM, win::LPARAM>>{{1, 0}}));
  const std::string settings = env.dir().Read("Brontell/Quellmark/Setting/Profile.ini");
  EXPECT_NE(settings.find("ProfileLayout=Spanish"), std::string::npos) << settings;
  EXPECT_NE(settings.find("PL3_Plug=1"), std::string::npos) << settings;

  win::PostMessageW(agent, WM_AGENT_SELECT_PROFILE, 0, 1);
  EXPECT_TRUE(PumpUntil([&] { return keyboard->WithModel([](hid::Pl3Model& model) { return model.Count().keyWrites; }) == 1; }));
  EXPECT_EQ(keyboard->WithModel([](hid::Pl3Model& model) { return model.SelectedProfile(); }), 2);

  win::SendMessageW(agent, win::WM_CLOSE, 0, 0);
  EXPECT_EQ(env.ExitStatus(pid), 0);
  EXPECT_EQ(keyboard->WithModel([](hid::Pl3Model& model) { return model.Count().lightingWrites; }), 10u);
  win::DestroyWindow(configuration);
  g_layouts.clear();
}

TEST(Pl3SimCommands, TheModelsOwnCommands) {
  SimCommandHost<hid::Pl3SimDevice> sim;
  ASSERT_TRUE(sim.Start());
  auto run = [&](std::string_view line) { return sim.Run(line); };
  EXPECT_EQ(run("help"),
            "plug | unplug | press <1..114> | state | status | profile <1..254> | language <byte> | fail-read [n] | "
            "short-read [n] | help | quit\nok\n");
  EXPECT_EQ(run("profile 2"), "error: not plugged\n");
  EXPECT_EQ(run("plug"), "ok\n");
  EXPECT_EQ(run("press 115"), "error: press takes a key 1..114\n");
  EXPECT_EQ(run("press 1"), "handled by the keyboard\nok\n");
  EXPECT_EQ(run("profile 0"), "error: profile takes a profile number 1..254\n");
  EXPECT_EQ(run("profile 3"), "ok\n");
  EXPECT_EQ(run("language 1"), "ok\n");
  EXPECT_EQ(run("language"), "error: language takes a settings byte 0..255 (1 Spanish)\n");
  EXPECT_EQ(run("fail-read 0"), "error: fail-read takes a count 1..1000\n");
  EXPECT_EQ(run("short-read 2"), "ok\n");
  EXPECT_NE(run("state").find("profile 3 selected"), std::string::npos);
  EXPECT_EQ(sim.device().WithModel([](hid::Pl3Model& model) { return model.LanguageByte(); }), 1);
  EXPECT_TRUE(sim.Command("quit").quit);
}

}  // namespace
}  // namespace qm::pl3::test
