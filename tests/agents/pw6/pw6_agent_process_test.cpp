// PW6HID as a real program over the simulator socket: the second mouse's model plugged in, told it is
// open, its settings page rewritten on request, the firmware-version answer, and WM_CLOSE ending it;
// and the model's text commands as hidsim runs them. The waits here wait for the other process,
// never for a pause.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agents/core/agent_model.h"
#include "agents/pw6/pw6_protocol.h"
#include "platform/hid/models/model_sim_device.h"
#include "platform/hid/models/pw6_sim_device.h"
#include "platform/hid/sim_host.h"
#include "platform/win/message_socket.h"
#include "platform/win/window.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace qm::pw6::test {
namespace {

using Clock = std::chrono::steady_clock;
using qm::test::ScopedEnv;
using qm::test::TempDir;

std::vector<std::pair<win::UINT, win::WPARAM>> g_heard;

win::LRESULT ListenerProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == WM_FIRMWARE_VERSION) g_heard.emplace_back(message, wParam);
  return win::DefWindowProcW(hwnd, message, wParam, lParam);
}

// Handles this thread's messages until the condition holds; false after 20 s.
template <typename Condition>
bool Until(Condition condition) {
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    win::MSG msg;
    while (win::PeekMessageW(&msg, 0, 0, 0, win::PM_REMOVE)) win::DispatchMessageW(&msg);
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(Pw6Process, PlugApplyAnswerAndClose) {
  TempDir dir;
  ScopedEnv runtime("QUELLMARK_RUNTIME", (dir.path() / "run").c_str());
  ScopedEnv appData("APPDATA", dir.path().c_str());
  ScopedEnv registry("QUELLMARK_REGISTRY", (dir.path() / "registry").c_str());
  ScopedEnv hid("QUELLMARK_HID", ("sim:" + (dir.path() / "pw6.sock").string()).c_str());
  ScopedEnv desktopChoice("QUELLMARK_DESKTOP", "record");
  win::Desktop desktop(std::make_unique<win::SocketTransport>());
  win::ScopedDesktop scoped(desktop);
  dir.Write("Brontell/Quellmark/Setting/Profile.ini", "[Profile]\r\nCurrentProfileName=P1\r\n");
  hid::SimHost host((dir.path() / "pw6.sock").string());
  auto mouse = std::make_shared<hid::Pw6SimDevice>();
  const size_t slot = host.AddDevice(mouse);
  ASSERT_TRUE(host.Start());
  const win::HWND dialog = win::CreateWindowExW(0, &ListenerProc, kTorvelDlgTitle, win::WS_POPUP, 0, 0, 1, 1, 0, nullptr);

  char program[] = QM_PW6HID;
  char* argv[] = {program, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program, nullptr, nullptr, argv, environ), 0);
  win::HWND agent = 0;
  EXPECT_TRUE(Until([&] { return (agent = win::FindWindowW(u"PW6_HID")) != 0; }));
  EXPECT_TRUE(Until([&] { return host.ClientCount() == 1; }));
  ASSERT_TRUE(host.Plug(slot));
  // The model hears 0x07; after the settle time the plug state and the firmware notice follow.
  EXPECT_TRUE(Until([&] { return !g_heard.empty(); }));
  EXPECT_EQ(g_heard, (std::vector<std::pair<win::UINT, win::WPARAM>>{{WM_FIRMWARE_VERSION, hid::Pw6Model::kFirmwareVersion}}));
  EXPECT_NE(dir.Read("Brontell/Quellmark/Setting/Profile.ini").find("PW6_Plug=1"), std::string::npos);
  EXPECT_EQ(mouse->WithModel([](hid::Pw6Model& model) { return model.Count().opens; }), 1u);

  win::PostMessageW(agent, WM_AGENT_LOAD_PROFILE, 0, static_cast<win::LPARAM>(-1));
  EXPECT_TRUE(Until([&] { return mouse->WithModel([](hid::Pw6Model& model) { return model.Count().settingsWrites; }) == 1; }));
  EXPECT_EQ(mouse->WithModel([](hid::Pw6Model& model) { return model.Settings()[kPollingCode]; }), 2);

  win::SendMessageW(agent, win::WM_CLOSE, 0, 0);
  int status = 0;
  EXPECT_TRUE(Until([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  win::DestroyWindow(dialog);
  g_heard.clear();
  host.Stop();
}

TEST(Pw6SimCommands, TheModelsOwnCommands) {
  TempDir dir;
  hid::SimHost host((dir.path() / "cmd.sock").string());
  auto mouse = std::make_shared<hid::Pw6SimDevice>();
  const size_t slot = host.AddDevice(mouse);
  ASSERT_TRUE(host.Start());
  auto run = [&](std::string_view line) { return hid::RunModelSimCommand(host, slot, *mouse, line).output; };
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
  EXPECT_TRUE(hid::RunModelSimCommand(host, slot, *mouse, "quit").quit);
  host.Stop();
}

}  // namespace
}  // namespace qm::pw6::test
