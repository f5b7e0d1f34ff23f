// An agent's surroundings for the core tests: settings, registry and runtime folders in a temp
// folder, a desktop on the virtual clock, a fake HID device and recorders for the desktop services.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win/desktop_services.h"
#include "platform/win/window.h"
#include "tests/agents/core/fake_hid_device.h"
#include "tests/agents/core/settings_fixture.h"

namespace qm::test {

// One message that reached a listener window.
struct Heard {
  win::UINT message = 0;
  win::WPARAM wParam = 0;
  win::LPARAM lParam = 0;
  friend bool operator==(const Heard&, const Heard&) = default;
};

class AgentTest : public SettingsTest {
 protected:
  AgentTest()
      : runtime_("QUELLMARK_RUNTIME", (dir_.path() / "run").string().c_str()),
        desktop_(std::make_unique<win::InProcessBus>(), &clock_),
        scoped_(desktop_),
        device_(clock_) {}
  ~AgentTest() override {
    for (win::HWND listener : listeners_) win::DestroyWindow(listener);
  }

  // Dispatches every message waiting in this thread's queue.
  void Pump() {
    win::MSG msg;
    while (win::PeekMessageW(&msg, 0, 0, 0, win::PM_REMOVE)) win::DispatchMessageW(&msg);
  }

  // A top-level window under `title` that records each message of 0x400 and above.
  win::HWND Listen(std::u16string_view title) {
    const win::HWND hwnd = win::CreateWindowExW(0, &ListenerProc, title, win::WS_POPUP, 0, 0, 1, 1, 0, nullptr);
    listeners_.push_back(hwnd);
    return hwnd;
  }
  static std::vector<Heard> HeardBy(win::HWND hwnd) { return Log()[hwnd]; }

  win::DesktopServices Services() { return recorders_.Services(); }

  static std::map<win::HWND, std::vector<Heard>>& Log() {
    static std::map<win::HWND, std::vector<Heard>> log;
    return log;
  }

  ScopedEnv runtime_;
  win::VirtualClock clock_;
  win::Desktop desktop_;
  win::ScopedDesktop scoped_;
  FakeHidDevice device_;
  win::DesktopRecorders recorders_;

 private:
  static win::LRESULT ListenerProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
    if (message >= win::WM_USER) Log()[hwnd].push_back({message, wParam, lParam});
    return win::DefWindowProcW(hwnd, message, wParam, lParam);
  }
  std::vector<win::HWND> listeners_;
};

}  // namespace qm::test
