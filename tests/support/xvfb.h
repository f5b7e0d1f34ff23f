// An X server of a test's own and a person at its keyboard, for the tests that run the X11 window
// backend. Tests skip when Xvfb is not installed.
#pragma once

#include <sys/types.h>

#include <string>

struct _XDisplay;

namespace qm::test {

// Xvfb, started by the object and ended with it. Xvfb picks a free display itself and writes its
// number to a pipe (-displayfd), so tests and servers running side by side never meet on one display.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string name_;
};

// A client of the display that types through XTest: keys named by their X symbol, the input focus
// given to a window as a window manager would.
class XKeyboard {
 public:
  explicit XKeyboard(const std::string& display);
  ~XKeyboard();
  XKeyboard(const XKeyboard&) = delete;
  XKeyboard& operator=(const XKeyboard&) = delete;
  // The display opened and it has XTest.
  bool ready() const { return ready_; }
  // Waits until the window is viewable, then gives it the input focus; false when it never is.
  bool FocusOn(unsigned long window);
  // False when the keymap has no key with that symbol.
  bool Press(unsigned long symbol);
  bool Release(unsigned long symbol);
  bool Tap(unsigned long symbol) { return Press(symbol) && Release(symbol); }

 private:
  bool Fake(unsigned long symbol, bool press);

  _XDisplay* display_ = nullptr;
  bool ready_ = false;
};

}  // namespace qm::test
