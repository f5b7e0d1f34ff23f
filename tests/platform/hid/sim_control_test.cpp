// The simulator's text commands, run directly and through the hidsim program in another process.
#include "platform/hid/sim_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>

#include "platform/hid/unix_socket.h"
#include "tests/support/test_support.h"

// posix_spawn is given the test's environment, so hidsim inherits QUELLMARK_RUNTIME set by the
// test.
extern char** environ;

namespace qm::hid {
namespace {

using Bytes = std::vector<uint8_t>;
// Time limit for the cross-process waits in this file.
constexpr std::chrono::seconds kWait{10};

// Each line goes to RunSimCommand, and its answer must match exactly. Answers end in "ok\n" or an
// "error:" line, and status output comes before the ok. The steps show that spaces around a
// command are ignored, hex may be split by spaces or not, collections are given by name or index,
// and an input longer than the collection's input report is refused.
TEST(SimCommands, RunAgainstTheHostAndDevice) {
  test::TempDir dir;
  SimHost host((dir.path() / "s.sock").string());
  auto device = std::make_shared<ScriptedDevice>();
  const size_t slot = host.AddDevice(device);
  struct Step {
    const char* line;
    const char* answer;
  } steps[] = {
      {"", "ok\n"},
      {"status", "plugged 0 clients 0 writes 0\nok\n"},
      {"input command 09 01", "error: not plugged\n"},
      {"unplug", "error: not plugged\n"},
      {"plug", "ok\n"},
      {"  plug  ", "error: already plugged\n"},
      {"status", "plugged 1 clients 0 writes 0\nok\n"},
      {"input command 09 A3 20 03 2E 97 05 00", "ok\n"},
      {"input 1 09A3", "ok\n"},
      {"input command 09 A3 20 03 2E 97 05 00 11", "error: report longer than the collection's input report\n"},
      {"input keyboard 01", "error: unknown collection (mouse, command, data or 0-2)\n"},
      {"input data", "error: expected hex bytes\n"},
      {"input data 0G", "error: expected hex bytes\n"},
      {"reply data 07 84 01", "ok\n"},
      {"firmware 0105", "ok\n"},
      {"firmware 010203", "error: expected a 16-bit hex version, e.g. 0105\n"},
      {"log", "ok\n"},
      {"unplug", "ok\n"},
      {"jump", "error: unknown command \"jump\" (try help)\n"},
  };
  // No command except quit sets the quit flag.
  for (const Step& step : steps) {
    const SimCommandResult result = RunSimCommand(host, slot, *device, step.line);
    EXPECT_EQ(result.output, step.answer) << step.line;
    EXPECT_FALSE(result.quit);
  }
  // The firmware command changed the device's version.
  EXPECT_EQ(device->FirmwareVersion(), 0x0105);
  const uint8_t request[] = {0x07, 0, 0, 0, 0, 0, 0, 0};
  // OnRead hands back the reply queued by the "reply data" step.
  EXPECT_EQ(device->OnRead(ScriptedDevice::kDataCollection, request), (Bytes{0x07, 0x84, 0x01}));

  device->OnWrite(ScriptedDevice::kDataCollection, SimWriteKind::kData, Bytes{0x00, 0x01, 0x80});
  device->OnWrite(ScriptedDevice::kCommandCollection, SimWriteKind::kReport, Bytes{0x07, 0x07, 0x01});
  // Each log entry is its position, the write kind, the collection index (data 2, command 1) and
  // the bytes in hex.
  EXPECT_EQ(RunSimCommand(host, slot, *device, "log").output, "0 data 2 00 01 80\n1 report 1 07 07 01\nok\n");
  EXPECT_EQ(RunSimCommand(host, slot, *device, "clear").output, "ok\n");
  EXPECT_EQ(RunSimCommand(host, slot, *device, "log").output, "ok\n");
  // Only quit sets the flag; the loop that owns the session decides what to do with it.
  EXPECT_TRUE(RunSimCommand(host, slot, *device, "quit").quit);
}

#ifdef QM_HIDSIM_PATH

// Runs hidsim in its own process and talks to its control socket.
class HidsimProcess {
 public:
  // Stdin comes from /dev/null and stdout goes into a pipe. The parent closes its write end, so if
  // hidsim exits without printing, the read sees end of file.
  explicit HidsimProcess(const std::string& socket) : socket_(socket) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const char* argv[] = {QM_HIDSIM_PATH, "--socket", socket.c_str(), "--firmware", "0107", nullptr};
    // A failed spawn leaves pid_ at -1, so neither the read below nor the destructor touches a
    // process.
    if (posix_spawn(&pid_, QM_HIDSIM_PATH, &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // "ready <socket>" says both sockets listen; reading it is the wait.
    char buffer[512];
    // A single read is expected to hold the whole "ready" line.
    const ssize_t n = pid_ > 0 ? read(out[0], buffer, sizeof buffer) : -1;
    ready_ = n > 0 && std::string(buffer, static_cast<size_t>(n)).starts_with("ready ");
    close(out[0]);
  }
  // It is asked to quit and must then end with status 0 (a sanitizer's report in it would not).
  ~HidsimProcess() {
    if (pid_ <= 0) return;
    // Quit goes through the control socket; if that does not answer ok, SIGTERM is sent, and the
    // process is reaped either way.
    const bool quit = Command("quit") == "ok\n";
    if (!quit) kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Passes only if quit worked and the process exited normally with status 0.
    EXPECT_TRUE(quit && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "hidsim ended with status " << status;
  }
  bool ready() const { return ready_; }

  // One command; its answer up to "ok" or "error:".
  std::string Command(const std::string& line) {
    std::string error;
    const int fd = ConnectUnixSocket(socket_ + ".ctl", &error);
    // A failed connect returns the error text, which a test then sees as a wrong answer.
    if (fd < 0) return error;
    const std::string text = line + "\n";
    SendAll(fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    std::string answer;
    char buffer[1024];
    // Reads until the answer ends in "ok\n" or contains "error:", since multi-line answers such as
    // log come in several reads.
    while (!answer.ends_with("ok\n") && answer.find("error:") == std::string::npos) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return answer;
  }

 private:
  std::string socket_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// hidsim runs in a separate process, and the agent finds it through QUELLMARK_HID.
TEST(Hidsim, DrivesAnAgentsDeviceFromAnotherProcess) {
  test::TempDir dir;
  test::ScopedEnv runtime("QUELLMARK_RUNTIME", dir.path().c_str());
  HidsimProcess hidsim((dir.path() / "hidsim.sock").string());
  ASSERT_TRUE(hidsim.ready());

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<HidDeviceStateRecord> notices;
  std::vector<Bytes> reports;
  // The relative socket name only reaches hidsim's socket if it is looked up under the
  // QUELLMARK_RUNTIME directory set above.
  test::ScopedEnv backend("QUELLMARK_HID", "sim:hidsim.sock");
  std::unique_ptr<HidDevice> hid = CreateHidDeviceFromEnvironment();
  ASSERT_TRUE(hid);
  HidDevice_SetDeviceFilter(*hid, {0x2E97, 0x2003, {{1, 0xFF01}, {0xFF00, 0xFF03}}});
  HidDevice_SetInputCallback(*hid, [&](uint32_t, std::span<const uint8_t> report) {
    std::lock_guard<std::mutex> guard(mutex);
    reports.emplace_back(report.begin(), report.end());
    changed.notify_all();
  });
  ASSERT_NE(HidDevice_StartMonitor(*hid, 1, WM_HID_NOTIFY,
                                   [&](HidNotifyWindow, uint32_t, uint64_t, const HidDeviceStateRecord& record) {
                                     std::lock_guard<std::mutex> guard(mutex);
                                     notices.push_back(record);
                                     changed.notify_all();
                                   }),
            0u);
  auto waitFor = [&](auto condition) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kWait, condition);
  };

  EXPECT_EQ(hidsim.Command("plug"), "ok\n");
  ASSERT_TRUE(waitFor([&] { return notices.size() == 2; }));
  // 0x0107 comes from the "--firmware 0107" argument given at spawn.
  EXPECT_EQ(HidDevice_GetFirmwareVersion(*hid), 0x0107u);
  // Notice 0 is the command collection, the first usage in the filter.
  const uint32_t command = notices[0].DeviceId;
  const Bytes report = {0x07, 0x0A, 0x01, 0x00, 0xFF, 0x80, 0x00, 0x00};
  EXPECT_EQ(HidDevice_WriteReport(*hid, command, report), 8);
  EXPECT_EQ(hidsim.Command("reply command 09 05"), "ok\n");
  Bytes buffer = {0x07, 0x84, 0x01, 0x28, 0, 0, 0, 0};
  EXPECT_EQ(HidDevice_ReadReport(*hid, command, buffer), 2);  // the read follows the write on one socket
  // hidsim's log shows the agent's write with kind report and collection index 1.
  EXPECT_EQ(hidsim.Command("log"), "0 report 1 07 0A 01 00 FF 80 00 00\nok\n");

  EXPECT_EQ(hidsim.Command("input command 09 A3 20 03 2E 97 05 00"), "ok\n");
  ASSERT_TRUE(waitFor([&] { return reports.size() == 1; }));
  EXPECT_EQ(reports[0], (Bytes{0x09, 0xA3, 0x20, 0x03, 0x2E, 0x97, 0x05, 0x00}));

  EXPECT_EQ(hidsim.Command("unplug"), "ok\n");
  // Two arrivals and two removals.
  ASSERT_TRUE(waitFor([&] { return notices.size() == 4; }));
  EXPECT_EQ(notices[2].State, kCollectionClosed);
  EXPECT_EQ(notices[3].State, kCollectionClosed);
  HidDevice_StopMonitor(*hid);
}

#endif  // QM_HIDSIM_PATH

}  // namespace
}  // namespace qm::hid
