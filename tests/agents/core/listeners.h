// Top-level windows of a test under the titles the agents answer to, each recording the messages of
// 0x400 and above that reach it.
#pragma once

#include <map>
#include <string_view>
#include <vector>

#include "platform/win/window.h"

namespace qm::test {

// One message that reached a listener window.
struct Heard {
  win::UINT message = 0;
  win::WPARAM wParam = 0;
  win::LPARAM lParam = 0;
  friend bool operator==(const Heard&, const Heard&) = default;
};

// Its windows are destroyed with it (before the desktop they live on: declare it after that).
class Listeners {
 public:
  Listeners() = default;
  ~Listeners() {
    for (win::HWND listener : windows_) {
      win::DestroyWindow(listener);
      Log().erase(listener);
    }
  }
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  // A top-level window under `title` that records each message of 0x400 and above.
  win::HWND Listen(std::u16string_view title) {
    const win::HWND hwnd = win::CreateWindowExW(0, &ListenerProc, title, win::WS_POPUP, 0, 0, 1, 1, 0, nullptr);
    windows_.push_back(hwnd);
    return hwnd;
  }
  static std::vector<Heard> HeardBy(win::HWND hwnd) { return Log()[hwnd]; }
  static std::map<win::HWND, std::vector<Heard>>& Log() {
    static std::map<win::HWND, std::vector<Heard>> log;
    return log;
  }

 private:
  static win::LRESULT ListenerProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
    if (message >= win::WM_USER) Log()[hwnd].push_back({message, wParam, lParam});
    return win::DefWindowProcW(hwnd, message, wParam, lParam);
  }
  std::vector<win::HWND> windows_;
};

}  // namespace qm::test
