// The whole road of window messages from another process: any byte stream on a window's socket is
// cut into frames and checked by the transport, handed to the desktop, and dispatched to the window's
// procedure (the platform's default processing), with the answers to sends written back. A frame
// header whose target is 0 is aimed at the window, whose handle is known only at run time.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/win/clock.h"
#include "platform/win/message_socket.h"
#include "platform/win/message_wire.h"
#include "platform/win/window.h"

namespace {

using namespace qm::win;

// Posted by the harness after each input; its wParam counts the inputs.
constexpr UINT kInputDone = WM_APP + 0x3FF0;
uint64_t g_done = 0;

LRESULT Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kInputDone) {
    g_done = wParam;
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

struct Harness {
  RealClock clock;
  std::string root;  // the run's own folder in $TMPDIR (else /tmp), removed with the harness
  std::string folder;
  SocketTransport* transport = nullptr;
  std::unique_ptr<Desktop> desktop;
  HWND window = 0;
  uint64_t inputs = 0;

  Harness() {
    const char* temporary = std::getenv("TMPDIR");
    std::string path = std::string(temporary && *temporary ? temporary : "/tmp") + "/qm-window-fuzz-XXXXXX";
    if (!::mkdtemp(path.data())) ::abort();
    root = path;
    folder = root + "/msg";
    auto owned = std::make_unique<SocketTransport>(SocketTransportOptions{folder, nullptr});
    transport = owned.get();
    desktop = std::make_unique<Desktop>(std::move(owned), &clock);
    if (!desktop->connected()) ::abort();
    SetCurrentDesktop(desktop.get());
  }

  ~Harness() {
    if (window != 0 && IsWindow(window)) DestroyWindow(window);
    SetCurrentDesktop(nullptr);
    desktop.reset();  // stops the transport, whose sockets are in the folder
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  // A window made again if an input closed the last one.
  HWND Window() {
    if (window == 0 || !IsWindow(window))
      window = CreateWindowExW(0, Procedure, u"Quellmark_PW6_Software_Hid", WS_POPUP, 0, 0, 1, 1, 0, nullptr);
    return window;
  }

  // Handles what has arrived, without waiting.
  void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
};

Harness* g_harness = nullptr;

// Made at the first input. libFuzzer ends a run with exit(), which takes the harness and its folder
// with it (a crash's report ends the process at once and leaves the folder to look at).
Harness& TheHarness() {
  if (!g_harness) {
    g_harness = new Harness;
    std::atexit([] {
      delete g_harness;
      g_harness = nullptr;
    });
  }
  return *g_harness;
}

// The input with every header's target 0 replaced by the window, walking the frames as a reader would.
std::vector<uint8_t> Aimed(std::span<const uint8_t> input, HWND window) {
  std::vector<uint8_t> bytes(input.begin(), input.end());
  for (size_t at = 0; at + kFrameHeaderSize <= bytes.size();) {
    uint64_t target = 0;
    std::memcpy(&target, bytes.data() + at + 16, sizeof target);
    if (target == 0) {
      for (size_t i = 0; i < 8; ++i) bytes[at + 16 + i] = static_cast<uint8_t>(window >> (8 * i));
    }
    uint32_t length = 0;
    std::memcpy(&length, bytes.data() + at + 12, sizeof length);
    if (length > kMaxMessageData) break;
    at += kFrameHeaderSize + length;
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = TheHarness();
  const HWND window = h.Window();
  if (window == 0) ::abort();
  const std::vector<uint8_t> bytes = Aimed(std::span<const uint8_t>(data, size), window);

  const std::string path = h.transport->SocketPath(window);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::abort();

  // Write the stream, read the answers and run the window until the transport has closed the
  // connection (after the stream ended, or at its first malformed frame).
  size_t written = 0;
  if (bytes.empty()) ::shutdown(fd, SHUT_WR);
  bool open = true;
  while (open) {
    pollfd p{fd, static_cast<short>(POLLIN | (written < bytes.size() ? POLLOUT : 0)), 0};
    ::poll(&p, 1, 1);
    if (written < bytes.size() && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
      if (n > 0) written += static_cast<size_t>(n);
      else if (n < 0 && errno != EAGAIN) written = bytes.size();  // closed early: the rest is moot
      if (written == bytes.size()) ::shutdown(fd, SHUT_WR);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      uint8_t answer[4096];
      const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) open = false;
    }
    h.Pump();
  }
  ::close(fd);

  // Everything the input posted is queued before this.
  const uint64_t mark = ++h.inputs;
  if (IsWindow(window) && PostMessageW(window, kInputDone, mark, 0)) {
    while (g_done != mark && IsWindow(window)) {
      h.Pump();
      ::usleep(50);
    }
  }
  h.Pump();
  return 0;
}
