// An agent program run for real against the simulator socket: its settings, runtime folder and
// registry in a temp folder, the recorded desktop (the agent never touches the real one), this
// process on the socket transport so that the test's windows and the agent's reach each other, the
// current profile "P1", and a simulator host on a socket in the temp folder. Programs started here
// that still run at the end are closed as the updater closes them, and every program started here
// must end with status 0: a sanitizer's report in one fails the test. The waits wait for the other
// process, never for a pause.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agents/core/agent_model.h"
#include "platform/hid/models/model_sim_device.h"
#include "platform/hid/sim_host.h"
#include "platform/win/message_socket.h"
#include "platform/win/window.h"
#include "tests/agents/core/listeners.h"
#include "tests/support/test_support.h"


namespace qm::test {

inline constexpr std::chrono::seconds kProcessDeadline{30};

// Handles this thread's messages until the condition holds; false once the deadline has passed.
template <typename Condition>
bool PumpUntil(Condition condition, std::chrono::seconds deadline = kProcessDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    win::MSG msg;
    while (win::PeekMessageW(&msg, 0, 0, 0, win::PM_REMOVE)) win::DispatchMessageW(&msg);
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class AgentProcess {
 public:
  // The simulator serves on `socketName` in the temp folder; agents find it through QUELLMARK_HID.
  explicit AgentProcess(std::string_view socketName)
      : runtime_("QUELLMARK_RUNTIME", (dir_.path() / "run").c_str()),
        appData_("APPDATA", dir_.path().c_str()),
        registry_("QUELLMARK_REGISTRY", (dir_.path() / "registry").c_str()),
        hid_("QUELLMARK_HID", ("sim:" + (dir_.path() / socketName).string()).c_str()),
        desktopChoice_("QUELLMARK_DESKTOP", "record"),
        desktop_(std::make_unique<win::SocketTransport>()),
        scoped_(desktop_),
        host_((dir_.path() / socketName).string()) {
    // The pages make the settings folder; the agent only writes into it.
    dir_.Write("Brontell/Quellmark/Setting/Profile.ini", "[Profile]\r\nCurrentProfileName=P1\r\n");
  }
  ~AgentProcess() {
    // The updater's way: WM_CLOSE to every agent window of this runtime folder. What an agent then
    // ends with (a sanitizer's verdict among it) is checked like any exit status of a test.
    for (const AgentModel* model : {&Px4AgentModel(), &Pw6AgentModel(), &Pl3AgentModel(), &Pb8AgentModel()})
      if (const win::HWND agent = win::FindWindowW(model->title)) win::PostMessageW(agent, win::WM_CLOSE, 0, 0);
    for (const auto& [pid, program] : std::map(started_)) {
      int status = 0;
      const bool ended = PumpUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
      if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
      EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << program << " did not end cleanly after WM_CLOSE: "
          << (!ended               ? std::string("it still ran and was killed")
              : WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                  : "signal " + std::to_string(WTERMSIG(status)));
    }
    host_.Stop();
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Starts `program` without arguments, its standard error into the file `standardError` when one is
  // named; its pid, -1 when it could not be started.
  pid_t Start(const char* program, const std::filesystem::path& standardError = {}) {
    const pid_t pid = test::StartProgram(program, standardError);
    EXPECT_GT(pid, 0) << program;
    if (pid > 0) started_[pid] = program;
    return pid;
  }
  // The exit status once the program has ended; -1 when it ended by a signal or runs on past the
  // deadline.
  int ExitStatus(pid_t pid, std::chrono::seconds deadline = kProcessDeadline) {
    int status = 0;
    if (!PumpUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, deadline)) return -1;
    started_.erase(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // True once the program has ended; it is left unreaped, so its status is still checked.
  static bool Ended(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }
  // Waits until the agent's window `title` exists and the agent has connected to the simulator; the
  // window, 0 when either has not happened by the deadline.
  win::HWND WaitForAgent(std::u16string_view title) {
    win::HWND agent = 0;
    if (!PumpUntil([&] { return (agent = win::FindWindowW(title)) != 0; })) return 0;
    if (!PumpUntil([&] { return host_.ClientCount() == 1; })) return 0;
    return agent;
  }
  // A top-level window under `title` that records each message of 0x400 and above (Listeners).
  win::HWND Listen(std::u16string_view title) { return listeners_.Listen(title); }
  bool Connected() const { return desktop_.connected(); }
  // The temp folder: the settings root is its "Brontell/".
  TempDir& dir() { return dir_; }
  hid::SimHost& host() { return host_; }

 private:
  TempDir dir_;
  ScopedEnv runtime_;
  ScopedEnv appData_;
  ScopedEnv registry_;
  ScopedEnv hid_;
  ScopedEnv desktopChoice_;
  win::Desktop desktop_;
  win::ScopedDesktop scoped_;
  hid::SimHost host_;
  Listeners listeners_;
  std::map<pid_t, std::string> started_;  // still to be reaped
};

// One model's simulated device in a simulator host on a socket in a temp folder, for the model's
// text commands as hidsim runs them.
template <typename SimDevice>
class SimCommandHost {
 public:
  SimCommandHost()
      : host_((dir_.path() / "cmd.sock").string()), device_(std::make_shared<SimDevice>()), slot_(host_.AddDevice(device_)) {}
  ~SimCommandHost() { host_.Stop(); }
  SimCommandHost(const SimCommandHost&) = delete;
  SimCommandHost& operator=(const SimCommandHost&) = delete;

  bool Start() { return host_.Start(); }
  // What the command printed.
  std::string Run(std::string_view line) { return Command(line).output; }
  hid::SimCommandResult Command(std::string_view line) { return hid::RunModelSimCommand(host_, slot_, *device_, line); }
  SimDevice& device() { return *device_; }

 private:
  TempDir dir_;
  hid::SimHost host_;
  std::shared_ptr<SimDevice> device_;
  size_t slot_;
};

}  // namespace qm::test
