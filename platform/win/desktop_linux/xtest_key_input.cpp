// The XTest backend of synthetic key input: each event becomes a fake key press or release of the
// X key that carries the virtual key's symbol.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <mutex>

#include "platform/win/debug_log.h"
#include "platform/win/desktop_linux/desktop_linux.h"
#include "platform/win/desktop_linux/x11_errors.h"
#include "platform/win/desktop_linux/x11_keys.h"

namespace qm::win {
namespace {

class XTestKeyInput final : public KeyInput {
 public:
  explicit XTestKeyInput(Display* display) : display_(display) { WatchConnection(display_, &lost_); }
  ~XTestKeyInput() override { XCloseDisplay(display_); }

  uint32_t SendInput(std::span<const KEYBDINPUT> inputs) override {
    std::lock_guard<std::mutex> guard(mutex_);
    uint32_t sent = 0;
    for (const KEYBDINPUT& input : inputs) {
      if (lost_.load()) break;
      const KeyCode code = KeyCodeOf(input);
      if (code == 0) {
        DebugPrintf("XTest: no key for vk 0x%02X scan 0x%02X flags 0x%X\n", input.wVk, input.wScan,
                    input.dwFlags);
        break;  // the events after it would act on a half-typed combination
      }
      if (!XTestFakeKeyEvent(display_, code, (input.dwFlags & KEYEVENTF_KEYUP) ? False : True, CurrentTime)) break;
      ++sent;
    }
    XFlush(display_);
    return lost_.load() ? 0 : sent;
  }

 private:
  KeyCode KeyCodeOf(const KEYBDINPUT& input) const {
    if (input.dwFlags & KEYEVENTF_UNICODE) return 0;
    if (input.dwFlags & KEYEVENTF_SCANCODE) {
      if (input.wScan == 0 || input.wScan > kLastPlainScanCode || (input.dwFlags & KEYEVENTF_EXTENDEDKEY)) return 0;
      return static_cast<KeyCode>(input.wScan + kEvdevKeycodeOffset);
    }
    const bool extended = input.dwFlags & KEYEVENTF_EXTENDEDKEY;
    KeyCode code = KeyCodeOfSymbol(SymbolOfVirtualKey(input.wVk, extended, true));
    // A keymap without the twin (no right-hand Ctrl) still has the key itself.
    if (code == 0 && extended) code = KeyCodeOfSymbol(SymbolOfVirtualKey(input.wVk, extended, false));
    return code;
  }

  // Unused keycodes of the keymap carry NoSymbol: asking for it would find one of them.
  KeyCode KeyCodeOfSymbol(KeySym symbol) const {
    return symbol == NoSymbol ? 0 : XKeysymToKeycode(display_, symbol);
  }

  Display* display_;
  std::atomic<bool> lost_{false};
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<KeyInput> OpenXTestKeyInput() {
  Display* display = OpenDisplayForService();
  if (!display) return nullptr;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    XCloseDisplay(display);
    return nullptr;
  }
  return std::make_unique<XTestKeyInput>(display);
}

}  // namespace qm::win
