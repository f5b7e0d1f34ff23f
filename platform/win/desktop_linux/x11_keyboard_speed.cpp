// The X11 backend of the keyboard speed: XKB's auto-repeat interval of the core keyboard, its
// delay before the first repeat left as it is.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <atomic>
#include <mutex>

#include "platform/win/debug_log.h"
#include "platform/win/desktop_linux/desktop_linux.h"
#include "platform/win/desktop_linux/x11_errors.h"
#include "platform/win/keyboard_speed.h"

namespace qm::win {
namespace {

class X11KeyboardSpeed final : public KeyboardSpeed {
 public:
  explicit X11KeyboardSpeed(Display* display) : display_(display) { WatchConnection(display_, &lost_); }
  ~X11KeyboardSpeed() override { XCloseDisplay(display_); }

  bool SetKeyboardSpeed(uint32_t speed) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (lost_.load()) return false;
    unsigned int delay = 0;
    unsigned int interval = 0;
    if (!XkbGetAutoRepeatRate(display_, XkbUseCoreKbd, &delay, &interval)) {
      DebugPrintf("XKB: the repeat rate cannot be read\n");
      return false;
    }
    const bool set = XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, delay, KeyRepeatIntervalMs(speed));
    XSync(display_, False);
    return set && !lost_.load();
  }

 private:
  Display* display_;
  std::atomic<bool> lost_{false};
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<KeyboardSpeed> OpenX11KeyboardSpeed() {
  Display* display = OpenDisplayForService();
  if (!display) return nullptr;
  int opcode = 0, event = 0, error = 0;
  int major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(display, &opcode, &event, &error, &major, &minor)) {
    XCloseDisplay(display);
    return nullptr;
  }
  return std::make_unique<X11KeyboardSpeed>(display);
}

}  // namespace qm::win
