// hidsim: a simulated first mouse for the agents' sim: HID backend, driven by people, scripts and tests.
//
//   hidsim [--socket S] [--plugged] [--firmware HEX]
//       Serves the device on the Unix socket S (default "hidsim.sock"; a name without '/' lives in the
//       runtime folder) and takes text commands on stdin and on the control socket "S.ctl".
//       Prints "ready <S>" once both sockets listen. Agents connect with QUELLMARK_HID=sim:<S>.
//   hidsim --ctl S COMMAND...
//       Runs one command on the hidsim serving S and prints its answer; exit status 1 on "error:".
//
// Commands (one a line; each answer ends with "ok" or "error: <why>"):
//   plug | unplug | input <collection> <hex> | reply <collection> <hex> | firmware <hex> | log |
//   clear | status | help | quit      (collections: mouse 0, command 1, data 2)
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/hid/sim_control.h"
#include "platform/hid/unix_socket.h"
#include "platform/win/shell_folders.h"

namespace {

using qm::hid::RunSimCommand;
using qm::hid::ScriptedDevice;
using qm::hid::SimHost;

// A command line longer than this is refused and its sender dropped.
constexpr size_t kMaxLine = 64 * 1024;

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage() {
  std::fprintf(stderr,
               "usage: hidsim [--socket S] [--plugged] [--firmware HEX]\n"
               "       hidsim --ctl S COMMAND...\n");
  return 2;
}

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

class Server {
 public:
  Server(SimHost& host, size_t slot, ScriptedDevice& device) : host_(host), slot_(slot), device_(device) {}

  // Runs the commands of one line; false when it asked to quit.
  bool Run(const std::string& line, int replyFd) {
    const qm::hid::SimCommandResult result = RunSimCommand(host_, slot_, device_, line);
    qm::hid::SendAll(replyFd, std::span(reinterpret_cast<const uint8_t*>(result.output.data()), result.output.size()));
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
  SimHost& host_;
  size_t slot_;
  ScriptedDevice& device_;
};

int Serve(const std::string& socket, bool plugged, std::optional<uint16_t> firmware) {
  auto device = std::make_shared<ScriptedDevice>();
  if (firmware) device->SetFirmwareVersion(*firmware);
  SimHost host(socket);
  const size_t slot = host.AddDevice(device);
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

  Server server(host, slot, *device);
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
      if (fd >= 0 && qm::hid::PeerIsSameUser(fd)) {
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
  std::optional<uint16_t> firmware;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--ctl" && i + 2 <= argc - 1) {
      std::string command;
      for (int j = i + 2; j < argc; ++j) command += (j > i + 2 ? " " : "") + std::string(argv[j]);
      const std::string path = ResolveSocket(argv[i + 1]);
      return path.empty() ? 1 : Control(path, command);
    } else if (arg == "--socket" && i + 1 < argc) {
      socket = argv[++i];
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
  return Serve(path, plugged, firmware);
}
