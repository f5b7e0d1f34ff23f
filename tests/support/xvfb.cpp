/*
 * Starts a private Xvfb, learns its display from a pipe, and types into that display through
 * XTest. Xvfb reports ready only once a display number arrived; XKeyboard opens its own connection
 * by that name and fails every call when the display or XTest is missing.
 */
#include "tests/support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "tests/support/test_support.h"

extern char** environ;

namespace qm::test {

Xvfb::Xvfb() {
  const std::string program = "/usr/bin/Xvfb";
  if (!std::filesystem::exists(program)) return;
  int fds[2];
  if (pipe(fds) != 0) return;
  std::vector<std::string> args{program, "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Xvfb writes its display number, ended by a newline, to descriptor 3, which this makes the
  // pipe's write end.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  // Read byte by byte, each waiting up to 10 s, until the newline, end of file or a timeout:
  // "99\n" gives ":99". With no digits ready_ stays false, though the destructor still ends a
  // started server.
  std::string number;
  pollfd wait{fds[0], POLLIN, 0};
  char c = 0;
  while (pid_ > 0 && poll(&wait, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return;
  name_ = ":" + number;
  ready_ = true;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

XKeyboard::XKeyboard(const std::string& display) {
  display_ = XOpenDisplay(display.c_str());
  int event = 0, error = 0, major = 0, minor = 0;
  ready_ = display_ && XTestQueryExtension(display_, &event, &error, &major, &minor);
}

XKeyboard::~XKeyboard() {
  if (display_) XCloseDisplay(display_);
}

bool XKeyboard::FocusOn(unsigned long window) {
  if (!ready_) return false;
  XWindowAttributes attributes{};
  const auto viewable = [&] {
    return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
  };
  // X refuses the focus to a window that is not viewable, so this waits up to kWait for it to be
  // mapped.
  if (!WaitUntil(viewable)) return false;
  XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
  // XSync waits until the server has handled the request, so the focus is set before the caller
  // goes on.
  XSync(display_, False);
  return true;
}

bool XKeyboard::Press(unsigned long symbol) { return Fake(symbol, true); }
bool XKeyboard::Release(unsigned long symbol) { return Fake(symbol, false); }

bool XKeyboard::Fake(unsigned long symbol, bool press) {
  if (!ready_) return false;
  const KeyCode code = XKeysymToKeycode(display_, symbol);
  // A keycode of 0 means no key in the keymap carries the symbol.
  if (code == 0) return false;
  XTestFakeKeyEvent(display_, code, press ? True : False, CurrentTime);
  XSync(display_, False);
  return true;
}

}  // namespace qm::test
