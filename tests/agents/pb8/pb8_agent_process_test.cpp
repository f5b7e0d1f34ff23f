// PB8HID as a real program over the simulator socket: the stand-in configuration library found by
// the path rule beside the program, the headset's model plugged in, a whole-profile apply decoded
// by the model and logged by the library, the firmware-version notice, and WM_CLOSE ending it; and
// the model's commands as hidsim runs them. The waits here wait for the other process, never for a
// pause.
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
#include "platform/hid/models/pb8_sim_device.h"
#include "platform/hid/sim_host.h"
#include "platform/win/message_socket.h"
#include "platform/win/window.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace qm::pb8::test {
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

TEST(Pb8Process, LibraryBesideTheProgramPlugApplyAndClose) {
  TempDir dir;
  ScopedEnv runtime("QUELLMARK_RUNTIME", (dir.path() / "run").c_str());
  ScopedEnv appData("APPDATA", dir.path().c_str());
  ScopedEnv registry("QUELLMARK_REGISTRY", (dir.path() / "registry").c_str());
  ScopedEnv hid("QUELLMARK_HID", ("sim:" + (dir.path() / "pb8.sock").string()).c_str());
  ScopedEnv desktopChoice("QUELLMARK_DESKTOP", "record");
  ScopedEnv libraryLog("QUELLMARK_ZEBRILL_LOG", (dir.path() / "zebrill.log").c_str());
  ScopedEnv librarySetup("QUELLMARK_ZEBRILL_SETUP", nullptr);
  win::Desktop desktop(std::make_unique<win::SocketTransport>());
  win::ScopedDesktop scoped(desktop);
  dir.Write("Brontell/Quellmark/Setting/Profile.ini", "[Profile]\r\nCurrentProfileName=P1\r\n");
  hid::SimHost host((dir.path() / "pb8.sock").string());
  auto headset = std::make_shared<hid::Pb8SimDevice>();
  const size_t slot = host.AddDevice(headset);
  ASSERT_TRUE(host.Start());
  const win::HWND dialog = win::CreateWindowExW(0, &ListenerProc, kTorvelDlgTitle, win::WS_POPUP, 0, 0, 1, 1, 0, nullptr);

  char program[] = QM_PB8HID;
  char* argv[] = {program, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program, nullptr, nullptr, argv, environ), 0);
  win::HWND agent = 0;
  EXPECT_TRUE(Until([&] { return (agent = win::FindWindowW(u"PB8_HID")) != 0; }));
  EXPECT_TRUE(Until([&] { return host.ClientCount() == 1; }));
  // The library was found beside the program and the headset's devices in it.
  EXPECT_NE(dir.Read("zebrill.log").find("RegisterCallbackFunction\n"), std::string::npos) << dir.Read("zebrill.log");

  ASSERT_TRUE(host.Plug(slot));
  EXPECT_TRUE(Until([&] { return !g_heard.empty(); }));
  EXPECT_EQ(g_heard, (std::vector<std::pair<win::UINT, win::WPARAM>>{{WM_FIRMWARE_VERSION, hid::Pb8Model::kFirmwareVersion}}));
  EXPECT_NE(dir.Read("Brontell/Quellmark/Setting/Profile.ini").find("PB8_Plug=1"), std::string::npos);

  win::PostMessageW(agent, WM_AGENT_APPLY_PROFILE, 0, 0);
  EXPECT_TRUE(Until([&] { return dir.Read("zebrill.log").find("Enable_MICECHO = 0") != std::string::npos; }));
  EXPECT_EQ(headset->WithModel([](hid::Pb8Model& model) { return model.Lighting().value_or(hid::Pb8Lighting{}).mode; }), 1);
  EXPECT_EQ(headset->WithModel([](hid::Pb8Model& model) { return model.Lighting().value_or(hid::Pb8Lighting{}).colourCount; }),
            6);
  const std::string log = dir.Read("zebrill.log");
  EXPECT_NE(log.find("set render#2 Enable_EQ_GFX = 0"), std::string::npos);  // no EQ profile: off
  EXPECT_NE(log.find("set capture#4 VolumeScalarControl = 0.05"), std::string::npos);
  EXPECT_EQ(dir.Read("Brontell/Quellmark/Setting/Profile/P1/PB8/Microphone.ini"),
            "[SETTING]\r\nMicValue=5\r\nMicSampling=0\r\nMicEcho=5\r\nMicSpecial=5\r\n");

  win::SendMessageW(agent, win::WM_CLOSE, 0, 0);
  int status = 0;
  EXPECT_TRUE(Until([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  win::DestroyWindow(dialog);
  g_heard.clear();
  host.Stop();
}

TEST(Pb8SimCommands, PressesAndState) {
  TempDir dir;
  hid::SimHost host((dir.path() / "cmd.sock").string());
  auto headset = std::make_shared<hid::Pb8SimDevice>();
  const size_t slot = host.AddDevice(headset);
  ASSERT_TRUE(host.Start());
  auto run = [&](std::string_view line) { return hid::RunModelSimCommand(host, slot, *headset, line).output; };
  EXPECT_EQ(run("help"), "plug | unplug | press <1..4> | state | status | help | quit\nok\n");
  EXPECT_EQ(run("press 1"), "error: not plugged\n");
  EXPECT_EQ(run("plug"), "ok\n");
  EXPECT_EQ(run("press 5"), "error: press takes a media key 1..4\n");
  EXPECT_EQ(run("press 3"), "reported to the agent\nok\n");
  EXPECT_EQ(run("state"), "lighting: as the headset came up (nothing sent yet)\n"
                          "lighting sends 0, resets (D5) 0, refused 0, out of order 0\nok\n");
  host.Stop();
}

}  // namespace
}  // namespace qm::pb8::test
