// The PX4HID agent in a test: its application and window on the virtual clock, a fake device that
// can be plugged, and a trace of what reaches the device interleaved with every pause.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agents/core/hid_app.h"
#include "agents/px4/px4_wnd.h"
#include "tests/agents/core/agent_fixture.h"
#include "tests/agents/core/device_trace.h"

namespace qm::px4::test {

using qm::test::FakeHidDevice;

class Px4AgentTest : public qm::test::AgentTest {
 protected:
  void SetUp() override {
    WriteSetting("Quellmark\\Setting\\Profile.ini", "[Profile]\r\nCurrentProfileName=P1\r\n");
    ASSERT_TRUE(app_.InitInstance());
    wnd_ = static_cast<CPx4HidWnd*>(app_.Window());
    trace_ = std::make_unique<qm::test::DeviceTrace>(clock_, 8);
    device_.onCall = [this](const FakeHidDevice::Call& call) { trace_->OnCall(call); };
  }
  void TearDown() override {
    trace_.reset();
    app_.ExitInstance();
  }

  // The device's two collections open; the arrival is handled (its 3 s settle included).
  void Plug() {
    device_.Notice(1, 0x11, {0x0001, 0xFF01});
    device_.Notice(1, 0x12, {0xFF00, 0xFF03});
    Pump();
  }
  void ClearTrace() {
    trace_->Clear();
    device_.calls.clear();
  }
  // "C 07 03 00 00 00 00 00 00" a command, "D ..." a data row, "R" a read, "S50" a pause of 50 ms;
  // runs of equal lines are folded into "<line> x<n>".
  std::vector<std::string> Trace() { return qm::test::FoldRuns(trace_->Lines()); }

  CHidApp app_{Px4AgentModel(),
               [this](const SettingsRoot& root, const std::u16string& folder) {
                 return std::make_unique<CPx4HidWnd>(DriverServices{device_, clock_, Services()}, root, folder);
               },
               dir_.prefix() + u"program/"};
  CPx4HidWnd* wnd_ = nullptr;

 private:
  std::unique_ptr<qm::test::DeviceTrace> trace_;
};

}  // namespace qm::px4::test
