// The X11 window backend against a real X server: an Xvfb started (and ended) by the test. Skipped
// when Xvfb is not installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/win/afx.h"
#include "platform/win/desktop_linux/x11_window.h"
#include "platform/win/window.h"
#include "tests/support/test_support.h"

// After the test framework and the platform: Xlib's macros (None, Status ...) would break them.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

extern char** environ;

namespace qm::win {
namespace {

namespace fs = std::filesystem;

class Xvfb {
 public:
  // Xvfb picks a free display itself and writes its number to the pipe (-displayfd), so tests and
  // servers running side by side never meet on one display.
  Xvfb() {
    if (!fs::exists("/usr/bin/Xvfb")) return;
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string program = "/usr/bin/Xvfb";
    std::vector<std::string> args{program, "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    pollfd wait{fds[0], POLLIN, 0};
    char c = 0;
    while (pid_ > 0 && poll(&wait, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return;
    name_ = ":" + number;
    ready_ = true;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string name_;
};

TEST(X11WindowTest, TheWindowIsShapedLikeItsRegion) {
  Xvfb server;
  if (!server.ready()) GTEST_SKIP() << "Xvfb is not available";
  std::unique_ptr<WindowBackend> backend = OpenX11WindowBackend(server.name());
  ASSERT_NE(backend, nullptr);
  WindowBackend* raw = backend.get();
  Desktop desktop(std::make_unique<InProcessBus>(), nullptr, std::move(backend));
  ScopedDesktop scoped(desktop);

  CWnd window;
  ASSERT_TRUE(window.CreateEx(0, u"Shaped", WS_POPUP, 100, 50, 60, 40, 0));
  // An L: the top row band and the left column.
  HRGN shape = CreateRectRgn(0, 0, 60, 10);
  HRGN column = CreateRectRgn(0, 10, 20, 40);
  CombineRgn(shape, shape, column, RGN_OR);
  DeleteObject(column);
  ASSERT_EQ(window.SetWindowRgn(shape, TRUE), 1);
  window.ShowWindow(SW_SHOW);
  const Window xid = X11WindowOf(*raw, window.m_hWnd);
  ASSERT_NE(xid, 0u);

  Display* display = XOpenDisplay(server.name().c_str());
  ASSERT_NE(display, nullptr);
  XWindowAttributes attributes{};
  ASSERT_TRUE(test::WaitUntil([&] {
    XGetWindowAttributes(display, xid, &attributes);
    return attributes.map_state == IsViewable;
  }));
  EXPECT_EQ(attributes.width, 60);
  EXPECT_EQ(attributes.height, 40);
  int count = 0;
  int ordering = 0;
  XRectangle* rects = XShapeGetRectangles(display, xid, ShapeBounding, &count, &ordering);
  int area = 0;
  for (int i = 0; i < count; ++i) area += rects[i].width * rects[i].height;
  EXPECT_EQ(area, 60 * 10 + 20 * 30);
  if (rects) XFree(rects);

  // Zero-sized is unmapped.
  window.MoveWindow(0, 0, 0, 0);
  EXPECT_TRUE(test::WaitUntil([&] {
    XGetWindowAttributes(display, xid, &attributes);
    return attributes.map_state == IsUnmapped;
  }));
  XCloseDisplay(display);
  window.DestroyWindow();
}

}  // namespace
}  // namespace qm::win
