// The agents' part of the demonstration: the simulated first mouse (hidsim), the PX4HID agent and
// qmsg listeners in their own processes, in a private runtime folder, with every line they print
// shown with the time since the line before.
#include "tools/demo/agent_demo.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/core/key_function.h"
#include "agents/core/profile_store.h"
#include "platform/win/ini.h"

extern char** environ;

namespace qm::demo {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Every line of every process goes through here, stamped with the time since the line before.
class Timeline {
 public:
  void Print(const std::string& who, const std::string& line) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto now = Clock::now();
    const long long since = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count();
    const long long total = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
    last_ = now;
    std::printf("  %6.3fs %+6lldms  %-16s %s\n", total / 1000.0, since, who.c_str(), line.c_str());
    std::fflush(stdout);
  }
  void Heading(const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::printf("\n-- %s\n", text.c_str());
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
  const Clock::time_point start_ = Clock::now();
  Clock::time_point last_ = start_;
};

// A process whose output (stdout and stderr) is read line by line onto the timeline.
class Child {
 public:
  Child(Timeline& timeline, std::string name, std::vector<std::string> argv)
      : timeline_(timeline), name_(std::move(name)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] { Read(); });
  }
  ~Child() {
    Wait(std::chrono::seconds(5));
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool started() const { return pid_ > 0; }

  // True once a line starting with `prefix` has been printed; false after the time-out.
  bool WaitFor(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const std::string& line : lines_)
          if (line.rfind(prefix, 0) == 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Waits for the end; terminates the process after the time-out. The exit status, or -1.
  int Wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    const auto end = Clock::now() + timeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= end) {
        kill(pid_, SIGTERM);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  void Read() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        Line(pending.substr(0, newline));
        pending.erase(0, newline + 1);
      }
    }
    if (!pending.empty()) Line(pending);
  }
  void Line(const std::string& line) {
    timeline_.Print(name_, line);
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back(line);
  }

  Timeline& timeline_;
  std::string name_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class AgentDemo {
 public:
  AgentDemo(const SettingsRoot& root, const AgentDemoPrograms& programs, std::string runtime)
      : root_(root), programs_(programs), runtime_(std::move(runtime)), socket_(runtime_ + "/px4.sock") {}

  // Runs a short-lived program to its end.
  int Run(const std::string& name, std::vector<std::string> argv) {
    Child child(timeline_, name, std::move(argv));
    return child.Wait(std::chrono::seconds(120));
  }
  int Sim(const std::string& command) { return Run("hidsim --ctl", {programs_.hidsim, "--ctl", socket_, command}); }
  int Qmsg(std::vector<std::string> args) {
    const std::string name = "qmsg " + args.at(0);
    args.insert(args.begin(), programs_.qmsg);
    return Run(name, std::move(args));
  }
  void Settle(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

  void ShowPlugState() {
    win::FlushProfileCache();
    const int plug = CSettingIni(root_, kPlugStateIni).GetInt(u"Setting", u"PX4_Plug", -1);
    timeline_.Print("settings", "[Setting] PX4_Plug=" + std::to_string(plug));
  }

  int Main() {
    timeline_.Heading("Starting the simulated first mouse, three listeners and PX4HID (runtime " + runtime_ + ")");
    auto sim = std::make_unique<Child>(timeline_, "hidsim",
                                       std::vector<std::string>{programs_.hidsim, "--model", "px4", "--trace", "--socket", socket_});
    if (!sim->WaitFor("ready", std::chrono::seconds(10))) return Fail("the simulator did not start");
    std::vector<std::unique_ptr<Child>> listeners;
    for (const char* title : {"Software Update", "Quellmark_PW6_Software_Hid", "BrontellTorvelDlg",
                              "Quellmark_Software_MainFrame"}) {
      listeners.push_back(std::make_unique<Child>(timeline_, std::string("[") + title + "]",
                                                  std::vector<std::string>{programs_.qmsg, "listen", title, "--timeout", "600000"}));
      if (!listeners.back()->WaitFor("listening", std::chrono::seconds(10))) return Fail("a listener did not start");
    }
    setenv("QUELLMARK_HID", ("sim:" + socket_).c_str(), 1);
    setenv("QUELLMARK_DESKTOP", "record", 1);
    auto agent = std::make_unique<Child>(timeline_, "PX4HID", std::vector<std::string>{programs_.px4hid});
    if (!WaitForAgent()) return Fail("PX4HID did not come up");
    ShowPlugState();

    timeline_.Heading("Plugging the mouse: 0x07 goes out, then after 3 s the plug state and the notices");
    Sim("plug");
    Settle(3600);
    ShowPlugState();

    timeline_.Heading("The updater's firmware-version request (answered to \"Software Update\")");
    Qmsg({"post", "PX4_HID", "0x518"});
    Settle(300);

    timeline_.Heading("WM_AGENT_APPLY_PROFILE (0x50F): the whole profile, then the notice to the main frame");
    Qmsg({"send", "PX4_HID", "0x50F", "0", "0", "--timeout", "120000"});
    Settle(200);
    Sim("state");

    timeline_.Heading("WM_AGENT_LOAD_PROFILE (0x504): the linked lighting effect");
    Qmsg({"send", "PX4_HID", "0x504", "0", "0", "--timeout", "60000"});
    Sim("state");

    timeline_.Heading("Pressing the text, program and web-page buttons (the agent's desktop is recorded)");
    Sim("press 5");
    Sim("press 7");
    Sim("press 6");
    Settle(500);

    timeline_.Heading("Unplugging the mouse");
    Sim("unplug");
    Settle(3600);
    ShowPlugState();

    timeline_.Heading("Stopping: WM_CLOSE to the agent (as the updater does), the listeners and the simulator");
    Qmsg({"send", "PX4_HID", "WM_CLOSE"});
    agent->Wait(std::chrono::seconds(10));
    for (const char* title : {"Software Update", "Quellmark_PW6_Software_Hid", "BrontellTorvelDlg",
                              "Quellmark_Software_MainFrame"}) {
      Run("qmsg post", {programs_.qmsg, "post", title, "WM_CLOSE"});
    }
    for (auto& listener : listeners) listener->Wait(std::chrono::seconds(5));
    Sim("quit");
    sim->Wait(std::chrono::seconds(5));
    return 0;
  }

 private:
  bool WaitForAgent() {
    for (int i = 0; i < 100; ++i) {
      Child probe(timeline_, "qmsg probe", {programs_.qmsg, "send", "PX4_HID", "0", "--timeout", "1000"});
      (void)probe;
      if (probe.Wait(std::chrono::seconds(5)) == 0) return true;
      Settle(100);
    }
    return false;
  }
  int Fail(const char* why) {
    std::fprintf(stderr, "demo: %s\n", why);
    return 1;
  }

  const SettingsRoot& root_;
  const AgentDemoPrograms& programs_;
  const std::string runtime_;
  const std::string socket_;
  Timeline timeline_;
};

// A program launch on a button of its own, for the press below.
void AddLaunchRecord(const SettingsRoot& root, std::u16string_view profile) {
  const std::optional<std::u16string> customize = CustomizeFolder(profile, u"PX4");
  if (!customize) return;
  KEY_FUNCTION_DATA launch;
  launch.Menu = kKeyFunctionLaunch;
  launch.FuncName = u"Notes";
  launch.ProgramPath = u"/usr/bin/gnome-text-editor";
  launch.KeyID = 7;
  launch.RestoreID = 7;
  WriteKeyFunctionIni(root, launch, FileInFolder(*customize, u"Notes"));
}

}  // namespace

int RunAgentDemo(const SettingsRoot& root, std::u16string_view profile, const AgentDemoPrograms& programs,
                 const std::string& scratch) {
  const std::string runtime = scratch + "/run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  setenv("QUELLMARK_RUNTIME", runtime.c_str(), 1);
  setenv("QUELLMARK_REGISTRY", (scratch + "/registry").c_str(), 1);
  AddLaunchRecord(root, profile);
  // Unplugged until the simulator says otherwise, so the agent's change shows.
  WritePlugState(root, u"PX4", 0);
  AgentDemo demo(root, programs, runtime);
  return demo.Main();
}

}  // namespace qm::demo
