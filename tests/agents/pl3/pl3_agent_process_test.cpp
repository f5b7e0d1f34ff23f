// PL3HID as a real program over the simulator socket: the keyboard's model plugged in, its layout
// language read and published, a profile selected and written on request, and WM_CLOSE ending it;
// and the model's text commands as hidsim runs them. The waits here wait for the other process,
// never for a pause.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agents/core/agent_model.h"
#include "platform/hid/models/model_sim_device.h"
#include "platform/hid/models/pl3_sim_device.h"
#include "platform/hid/sim_host.h"
#include "platform/win/message_socket.h"
#include "platform/win/window.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace qm::pl3::test {
namespace {

using Clock = std::chrono::steady_clock;
using qm::test::ScopedEnv;
using qm::test::TempDir;

std::vector<std::pair<win::WPARAM, win::LPARAM>> g_layouts;

win::LRESULT ListenerProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == WM_AGENT_READ_LAYOUT) g_layouts.emplace_back(wParam, lParam);
  return win::DefWindowProcW(hwnd, message, wParam, lParam);
}

// Handles this thread's messages until the condition holds; false after 30 s.
template <typename Condition>
bool Until(Condition condition) {
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    win::MSG msg;
    while (win::PeekMessageW(&msg, 0, 0, 0, win::PM_REMOVE)) win::DispatchMessageW(&msg);
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(Pl3Process, PlugLayoutSelectAndClose) {
  TempDir dir;
  ScopedEnv runtime("QUELLMARK_RUNTIME", (dir.path() / "run").c_str());
  ScopedEnv appData("APPDATA", dir.path().c_str());
  ScopedEnv registry("QUELLMARK_REGISTRY", (dir.path() / "registry").c_str());
  ScopedEnv hid("QUELLMARK_HID", ("sim:" + (dir.path() / "pl3.sock").string()).c_str());
  ScopedEnv desktopChoice("QUELLMARK_DESKTOP", "record");
  win::Desktop desktop(std::make_unique<win::SocketTransport>());
  win::ScopedDesktop scoped(desktop);
  dir.Write("Brontell/Quellmark/Setting/Profile.ini", "[Profile]\r\nCurrentProfileName=P1\r\n");
  hid::SimHost host((dir.path() / "pl3.sock").string());
  auto keyboard = std::make_shared<hid::Pl3SimDevice>();
  keyboard->WithModel([](hid::Pl3Model& model) { model.SetLanguageByte(1); });
  const size_t slot = host.AddDevice(keyboard);
  ASSERT_TRUE(host.Start());
  const win::HWND configuration =
      win::CreateWindowExW(0, &ListenerProc, kAgentCreationTitle, win::WS_POPUP, 0, 0, 1, 1, 0, nullptr);

  char program[] = QM_PL3HID;
  char* argv[] = {program, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program, nullptr, nullptr, argv, environ), 0);
  win::HWND agent = 0;
  EXPECT_TRUE(Until([&] { return (agent = win::FindWindowW(u"PL3_HID")) != 0; }));
  EXPECT_TRUE(Until([&] { return host.ClientCount() == 1; }));
  ASSERT_TRUE(host.Plug(slot));
  // After the plug notices' settle time the layout is read once and published.
  EXPECT_TRUE(Until([&] { return !g_layouts.empty(); }));
  EXPECT_EQ(g_layouts, (std::vector<std::pair<win::WPARAM, win::LPARAM>>{{1, 0}}));
  const std::string settings = dir.Read("Brontell/Quellmark/Setting/Profile.ini");
  EXPECT_NE(settings.find("ProfileLayout=Spanish"), std::string::npos) << settings;
  EXPECT_NE(settings.find("PL3_Plug=1"), std::string::npos) << settings;

  win::PostMessageW(agent, WM_AGENT_SELECT_PROFILE, 0, 1);
  EXPECT_TRUE(Until([&] { return keyboard->WithModel([](hid::Pl3Model& model) { return model.Count().keyWrites; }) == 1; }));
  EXPECT_EQ(keyboard->WithModel([](hid::Pl3Model& model) { return model.SelectedProfile(); }), 2);

  win::SendMessageW(agent, win::WM_CLOSE, 0, 0);
  int status = 0;
  EXPECT_TRUE(Until([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(keyboard->WithModel([](hid::Pl3Model& model) { return model.Count().lightingWrites; }), 10u);
  win::DestroyWindow(configuration);
  g_layouts.clear();
  host.Stop();
}

TEST(Pl3SimCommands, TheModelsOwnCommands) {
  TempDir dir;
  hid::SimHost host((dir.path() / "cmd.sock").string());
  auto keyboard = std::make_shared<hid::Pl3SimDevice>();
  const size_t slot = host.AddDevice(keyboard);
  ASSERT_TRUE(host.Start());
  auto run = [&](std::string_view line) { return hid::RunModelSimCommand(host, slot, *keyboard, line).output; };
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
  EXPECT_EQ(keyboard->WithModel([](hid::Pl3Model& model) { return model.LanguageByte(); }), 1);
  EXPECT_TRUE(hid::RunModelSimCommand(host, slot, *keyboard, "quit").quit);
  host.Stop();
}

}  // namespace
}  // namespace qm::pl3::test
