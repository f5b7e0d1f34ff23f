// PX4HID as a real program: one instance per user across processes, the simulated mouse plugged in
// over the simulator socket, the plug state and the firmware-version answers received by windows of
// this test, and WM_CLOSE ending it. The waits here wait for the other process, never for a pause.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agents/core/agent_model.h"
#include "platform/hid/models/px4_sim_device.h"
#include "tests/agents/core/agent_process.h"

namespace qm::px4::test {
namespace {

using Clock = std::chrono::steady_clock;
using qm::test::AgentProcess;
using qm::test::Heard;
using qm::test::Listeners;
using qm::test::PumpUntil;
using qm::test::TempDir;

class Px4ProcessTest : public ::testing::Test {
 protected:
  Px4ProcessTest() : env_("px4.sock") {
    mouse_ = std::make_shared<hid::Px4SimDevice>();
    slot_ = env_.host().AddDevice(mouse_);
    EXPECT_TRUE(env_.host().Start());
  }

  AgentProcess env_;
  std::shared_ptr<hid::Px4SimDevice> mouse_;
  size_t slot_ = 0;
};

TEST_F(Px4ProcessTest, OneAgentPerUserAnsweringPlugsAndFirmwareRequestsUntilWmClose) {
  ASSERT_TRUE(env_.Connected());
  const win::HWND dialog = env_.Listen(kTorvelDlgTitle);
  const win::HWND updater = env_.Listen(kUpdaterTitle);
  const pid_t first = env_.Start(QM_PX4HID);
  win::HWND agent = 0;
  ASSERT_TRUE(PumpUntil([&] { return (agent = win::FindWindowW(u"PX4_HID")) != 0; }));

  // A second start ends at once and leaves the first as it was.
  EXPECT_EQ(env_.ExitStatus(env_.Start(QM_PX4HID)), 0);
  EXPECT_EQ(win::FindWindowW(u"PX4_HID"), agent);

  // Plugged: the mouse hears 0x07, and after the agent's settle time the plug state and notice follow.
  ASSERT_TRUE(PumpUntil([&] { return env_.host().ClientCount() == 1; }));
  ASSERT_TRUE(env_.host().Plug(slot_));
  ASSERT_TRUE(PumpUntil([&] { return !Listeners::HeardBy(dialog).empty(); }));
  EXPECT_EQ(mouse_->State().opens, 1u);
  EXPECT_EQ(Listeners::HeardBy(dialog), (std::vector<Heard>{{WM_FIRMWARE_VERSION, 0x0105, 3}}));
  EXPECT_NE(env_.dir().Read("Brontell/Quellmark/Setting/Profile.ini").find("PX4_Plug=1"), std::string::npos);

  win::PostMessageW(agent, WM_FIRMWARE_VERSION, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return !Listeners::HeardBy(updater).empty(); }));
  EXPECT_EQ(Listeners::HeardBy(updater), (std::vector<Heard>{{WM_FIRMWARE_VERSION, 0x0105, 3}}));

  win::SendMessageW(agent, win::WM_CLOSE, 0, 0);
  EXPECT_EQ(env_.ExitStatus(first), 0);
  EXPECT_EQ(win::FindWindowW(u"PX4_HID"), 0u);
}

// Runs a program to its end; its exit status and what it printed.
std::pair<int, std::string> RunCapture(std::vector<std::string> argv) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, ""};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while (spawned == 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid) return {-1, out};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(HidsimPx4Model, ServesTheFirstMouseModelAndTakesItsCommands) {
  TempDir dir;
  const std::string socket = (dir.path() / "mouse.sock").string();
  char program[] = QM_HIDSIM;
  std::string socketArg = socket;
  char model[] = "--model";
  char px4[] = "px4";
  char socketFlag[] = "--socket";
  char* argv[] = {program, model, px4, socketFlag, socketArg.data(), nullptr};
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ASSERT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  auto ctl = [&](std::string command) { return RunCapture({QM_HIDSIM, "--ctl", socket, std::move(command)}); };

  const auto end = Clock::now() + std::chrono::seconds(20);
  while (ctl("status").first != 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ctl("status"), (std::pair<int, std::string>{0, "plugged 0 clients 0\nok\n"}));
  EXPECT_EQ(ctl("press 1").first, 1);  // not plugged
  EXPECT_EQ(ctl("plug"), (std::pair<int, std::string>{0, "ok\n"}));
  EXPECT_EQ(ctl("press 9").first, 1);
  EXPECT_EQ(ctl("press 1"), (std::pair<int, std::string>{0, "handled by the mouse\nok\n"}));
  const auto [status, state] = ctl("state");
  EXPECT_EQ(status, 0);
  EXPECT_NE(state.find("button 1 (slot 0): 02 F0 00 00"), std::string::npos) << state;
  EXPECT_EQ(ctl("quit").first, 0);
  int exitStatus = 0;
  EXPECT_EQ(waitpid(pid, &exitStatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);
}

}  // namespace
}  // namespace qm::px4::test
