// An agent's surroundings for the core tests: settings, registry and runtime folders in a temp
// folder, a desktop on the virtual clock, a fake HID device and recorders for the desktop services.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win/desktop_services.h"
#include "platform/win/window.h"
#include "tests/agents/core/fake_hid_device.h"
#include "tests/agents/core/listeners.h"
#include "tests/agents/core/settings_fixture.h"

namespace qm::test {

class AgentTest : public SettingsTest {
 protected:
  AgentTest()
      : runtime_("QUELLMARK_RUNTIME", (dir_.path() / "run").string().c_str()),
        desktop_(std::make_unique<win::InProcessBus>(), &clock_),
        scoped_(desktop_),
        device_(clock_) {}

  // Dispatches every message waiting in this thread's queue.
  void Pump() {
    win::MSG msg;
    while (win::PeekMessageW(&msg, 0, 0, 0, win::PM_REMOVE)) win::DispatchMessageW(&msg);
  }

  // A top-level window under `title` that records each message of 0x400 and above.
  win::HWND Listen(std::u16string_view title) { return listeners_.Listen(title); }
  static std::vector<Heard> HeardBy(win::HWND hwnd) { return Listeners::HeardBy(hwnd); }

  win::DesktopServices Services() { return recorders_.Services(); }

  ScopedEnv runtime_;
  win::VirtualClock clock_;
  win::Desktop desktop_;
  win::ScopedDesktop scoped_;
  FakeHidDevice device_;
  win::DesktopRecorders recorders_;

 private:
  Listeners listeners_;
};

}  // namespace qm::test
