// hidsim: a simulated device for the agents' sim: HID backend, driven by people, scripts and tests.
//
//   hidsim [--socket S] [--plugged] [--firmware HEX] [--model px4|pw6|pl3|pb8 [--trace]]
//       Serves the device on the Unix socket S (default "hidsim.sock"; a name without '/' lives in the
//       runtime folder) and takes text commands on stdin and on the control socket "S.ctl".
//       Prints "ready <S>" once both sockets listen. Agents connect with QUELLMARK_HID=sim:<S>.
//   hidsim --ctl S COMMAND...
//       Runs one command on the hidsim serving S and prints its answer; exit status 1 on "error:".
//
// Commands (one a line; each answer ends with "ok" or "error: <why>"):
//   plug | unplug | input <collection> <hex> | reply <collection> <hex> | firmware <hex> | log |
//   clear | status | help | quit      (collections: mouse 0, command 1, data 2)
//
// With --model NAME the device is that model (platform/hid/models): it keeps what the agent writes
// and answers reads as the device does; --trace prints every write and read on stdout with the time
// since the one before ("+50ms report 07 05 01 03 00 00 00 00"; a long report shows its first eight
// bytes, then each 32-byte row that is not all zero up to its last non-zero byte, "  @40: ..."). Its commands:
//   plug | unplug | press <n> (button or key n, as the profile's KeyID counts) | state (decoded) |
//   status | help | quit, and the model's own (help lists them)
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/hid/models/model_sim_device.h"
#include "platform/hid/sim_control.h"
#include "platform/hid/unix_socket.h"
#include "platform/win/posix_io.h"
#include "platform/win/shell_folders.h"
#include "platform/win/usage.h"

namespace {

using qm::hid::ModelSimDevice;
using qm::hid::RunSimCommand;
using qm::hid::ScriptedDevice;
using qm::hid::SimHost;

// A command line longer than this is refused and its sender dropped.
constexpr size_t kMaxLine = 64 * 1024;

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

std::string UsageText() {
  std::string models;
  for (std::string_view name : qm::hid::ModelSimDeviceNames()) models += (models.empty() ? "" : "|") + std::string(name);
  return "usage: hidsim [--socket S] [--plugged] [--firmware HEX] [--model " + models + " [--trace]]\n"
         "       hidsim --ctl S COMMAND...\n";
}

int Usage() { return qm::win::UsageError(UsageText().c_str()); }

std::string ResolveSocket(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const std::optional<std::string> runtime = qm::win::GetRuntimeFolder();
  return runtime ? *runtime + "/" + name : std::string();
}

// Sends one command to a serving hidsim and prints the answer up to its "ok" or "error:" line.
int Control(const std::string& socket, const std::string& command) {
  std::string error;
  const int fd = qm::hid::ConnectUnixSocket(socket + ".ctl", &error);
  if (fd < 0) {
    std::fprintf(stderr, "hidsim: %s\n", error.c_str());
    return 1;
  }
  const std::string line = command + "\n";
  if (!qm::hid::SendAll(fd, std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()))) return 1;
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
    const size_t lastLine = answer.rfind('\n', answer.size() - 2);
    const std::string_view tail =
        std::string_view(answer).substr(lastLine == std::string::npos ? 0 : lastLine + 1);
    if (answer.back() == '\n' && (tail == "ok\n" || tail.starts_with("error:"))) break;
  }
  close(fd);
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  return answer.find("error:") == std::string::npos ? 0 : 1;
}

struct LineClient {
  int fd;
  std::string pending;
};

// Prints each transfer of the wrapped model with the time since the previous one.
class TracingDevice final : public qm::hid::SimulatedDevice {
 public:
  explicit TracingDevice(std::shared_ptr<ModelSimDevice> inner) : inner_(std::move(inner)) {
    inner_->SetInputSink([this](size_t collection, std::span<const uint8_t> report) { EmitInput(collection, report); });
  }
  ~TracingDevice() override { inner_->SetInputSink({}); }

  uint16_t VendorId() const override { return inner_->VendorId(); }
  uint16_t ProductId() const override { return inner_->ProductId(); }
  uint16_t FirmwareVersion() const override { return inner_->FirmwareVersion(); }
  std::vector<qm::hid::SimCollection> Collections() const override { return inner_->Collections(); }
  void OnWrite(size_t collection, qm::hid::SimWriteKind kind, std::span<const uint8_t> bytes) override {
    Print(qm::hid::SimWriteKindName(kind), bytes);
    inner_->OnWrite(collection, kind, bytes);
  }
  std::optional<std::vector<uint8_t>> OnRead(size_t collection, std::span<const uint8_t> request) override {
    Print("read", {});
    return inner_->OnRead(collection, request);
  }

 private:
  void Print(const char* what, std::span<const uint8_t> bytes) {
    const auto now = std::chrono::steady_clock::now();
    const long long sinceMs =
        last_ ? std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_).count() : 0;
    last_ = now;
    if (bytes.size() <= kShortReport) {
      std::printf("+%lldms %s %s\n", sinceMs, what, qm::hid::FormatHexBytes(bytes).c_str());
    } else {
      // A long report: its head on the line, then the rows that carry something.
      std::printf("+%lldms %s %s (%zu bytes)\n", sinceMs, what, qm::hid::FormatHexBytes(bytes.first(kShortReport)).c_str(),
                  bytes.size());
      for (size_t at = kShortReport; at < bytes.size(); at += kTraceRow) {
        std::span<const uint8_t> row = bytes.subspan(at, std::min(kTraceRow, bytes.size() - at));
        // Up to its last byte that is not zero; a row of zeros is left out.
        const auto last = std::find_if(row.rbegin(), row.rend(), [](uint8_t b) { return b != 0; });
        if (last == row.rend()) continue;
        row = row.first(static_cast<size_t>(row.rend() - last));
        std::printf("  @%zu: %s\n", at, qm::hid::FormatHexBytes(row).c_str());
      }
    }
    std::fflush(stdout);
  }

  static constexpr size_t kShortReport = 8;
  static constexpr size_t kTraceRow = 32;
  std::shared_ptr<ModelSimDevice> inner_;
  std::optional<std::chrono::steady_clock::time_point> last_;  // host thread only
};

using CommandRunner = std::function<qm::hid::SimCommandResult(std::string_view line)>;

class Server {
 public:
  explicit Server(CommandRunner runner) : runner_(std::move(runner)) {}

  // Runs the commands of one line; false when it asked to quit.
  bool Run(const std::string& line, int replyFd) {
    const qm::hid::SimCommandResult result = runner_(line);
    // Standard output is a terminal or a pipe, where a socket send fails.
    if (replyFd == STDOUT_FILENO) {
      qm::win::WriteAll(STDOUT_FILENO, result.output);
    } else {
      qm::hid::SendAll(replyFd, std::span(reinterpret_cast<const uint8_t*>(result.output.data()), result.output.size()));
    }
    return !result.quit;
  }

  // Feeds bytes of one source; false when a line asked to quit or the source broke the line limit.
  bool Feed(LineClient& client, const char* data, size_t size, int replyFd, bool& quit) {
    client.pending.append(data, size);
    size_t newline;
    while ((newline = client.pending.find('\n')) != std::string::npos) {
      const std::string line = client.pending.substr(0, newline);
      client.pending.erase(0, newline + 1);
      if (!Run(line, replyFd)) {
        quit = true;
        return true;
      }
    }
    return client.pending.size() <= kMaxLine;
  }

 private:
  CommandRunner runner_;
};

// model: the model's device, or null for the scripted device.
int Serve(const std::string& socket, bool plugged, std::optional<uint16_t> firmware,
          std::shared_ptr<ModelSimDevice> model, bool trace) {
  auto scripted = std::make_shared<ScriptedDevice>();
  if (firmware) scripted->SetFirmwareVersion(*firmware);
  SimHost host(socket);
  std::shared_ptr<qm::hid::SimulatedDevice> served = scripted;
  if (model) served = trace ? std::shared_ptr<qm::hid::SimulatedDevice>(std::make_shared<TracingDevice>(model)) : model;
  const size_t slot = host.AddDevice(served);
  std::string error;
  if (!host.Start(&error)) {
    std::fprintf(stderr, "hidsim: %s\n", error.c_str());
    return 1;
  }
  const int control = qm::hid::ListenUnixSocket(socket + ".ctl", &error);
  if (control < 0) {
    std::fprintf(stderr, "hidsim: %s\n", error.c_str());
    return 1;
  }
  if (plugged) host.Plug(slot);

  struct sigaction action {};
  action.sa_handler = OnSignal;  // no SA_RESTART: poll returns to look at the flag
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::printf("ready %s\n", socket.c_str());
  std::fflush(stdout);

  Server server(model ? CommandRunner([&](std::string_view line) { return qm::hid::RunModelSimCommand(host, slot, *model, line); })
                      : CommandRunner([&](std::string_view line) { return RunSimCommand(host, slot, *scripted, line); }));
  LineClient input{STDIN_FILENO, {}};
  bool stdinOpen = true;
  std::vector<LineClient> clients;
  bool quit = false;
  while (!quit && !g_stop) {
    std::vector<pollfd> fds = {{control, POLLIN, 0}, {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0}};
    for (const LineClient& client : clients) fds.push_back({client.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR: look at the stop flag
    char buffer[4096];
    if (fds[1].revents) {
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0 || !server.Feed(input, buffer, static_cast<size_t>(n), STDOUT_FILENO, quit)) stdinOpen = false;
    }
    for (size_t i = 0; i < clients.size() && !quit; ++i) {
      if (!fds[i + 2].revents) continue;
      const ssize_t n = read(clients[i].fd, buffer, sizeof buffer);
      if (n <= 0 || !server.Feed(clients[i], buffer, static_cast<size_t>(n), clients[i].fd, quit)) {
        close(clients[i].fd);
        clients[i].fd = -1;
      }
    }
    std::erase_if(clients, [](const LineClient& client) { return client.fd < 0; });
    if (fds[0].revents & POLLIN) {
      const int fd = accept4(control, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0 && qm::hid::PeerIsThisUser(fd)) {
        clients.push_back({fd, {}});
      } else if (fd >= 0) {
        close(fd);
      }
    }
  }
  for (const LineClient& client : clients) close(client.fd);
  close(control);
  unlink((socket + ".ctl").c_str());
  host.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket = "hidsim.sock";
  bool plugged = false;
  std::shared_ptr<ModelSimDevice> model;
  bool trace = false;
  std::optional<uint16_t> firmware;
  if (qm::win::HelpAsked(argc, argv)) return qm::win::PrintHelp(UsageText().c_str());
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--ctl" && i + 2 <= argc - 1) {
      std::string command;
      // Appended piece by piece: GCC 12 at -O3 misreads "literal" + std::string&& as an overlapping copy.
      for (int j = i + 2; j < argc; ++j) {
        if (j > i + 2) command += ' ';
        command += argv[j];
      }
      const std::string path = ResolveSocket(argv[i + 1]);
      return path.empty() ? 1 : Control(path, command);
    } else if (arg == "--socket" && i + 1 < argc) {
      socket = argv[++i];
    } else if (arg == "--model" && i + 1 < argc) {
      model = qm::hid::MakeModelSimDevice(argv[++i]);
      if (!model) return Usage();
    } else if (arg == "--trace") {
      trace = true;
    } else if (arg == "--plugged") {
      plugged = true;
    } else if (arg == "--firmware" && i + 1 < argc) {
      const auto bytes = qm::hid::ParseHexBytes(argv[++i]);
      if (!bytes || bytes->empty() || bytes->size() > 2) return Usage();
      firmware = bytes->size() == 2 ? static_cast<uint16_t>((*bytes)[0] << 8 | (*bytes)[1]) : (*bytes)[0];
    } else {
      return Usage();
    }
  }
  const std::string path = ResolveSocket(socket);
  if (path.empty()) {
    std::fprintf(stderr, "hidsim: no runtime folder for %s\n", socket.c_str());
    return 1;
  }
  return Serve(path, plugged, firmware, std::move(model), trace);
}
