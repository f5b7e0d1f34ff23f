// The PX4HID agent in a test: its application and window on the virtual clock, a fake device that
// can be plugged, and a trace of what reaches the device interleaved with every pause.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "agents/core/hid_app.h"
#include "agents/px4/px4_wnd.h"
#include "tests/agents/core/agent_fixture.h"

namespace qm::px4::test {

using qm::test::FakeHidDevice;

class Px4AgentTest : public qm::test::AgentTest {
 protected:
  void SetUp() override {
    WriteSetting("Quellmark\\Setting\\Profile.ini", "[Profile]\r\nCurrentProfileName=P1\r\n");
    ASSERT_TRUE(app_.InitInstance());
    wnd_ = static_cast<CPx4HidWnd*>(app_.Window());
    device_.onCall = [this](const FakeHidDevice::Call& call) { OnCall(call); };
    observer_ = clock_.AddObserver([this](win::Milliseconds now) { OnTime(now); });
    last_ = clock_.Now();
  }
  void TearDown() override {
    clock_.RemoveObserver(observer_);
    app_.ExitInstance();
  }

  // The device's two collections open; the arrival is handled (its 3 s settle included).
  void Plug() {
    device_.Notice(1, 0x11, {0x0001, 0xFF01});
    device_.Notice(1, 0x12, {0xFF00, 0xFF03});
    Pump();
  }
  void ClearTrace() {
    std::lock_guard<std::mutex> guard(mutex_);
    trace_.clear();
    device_.calls.clear();
    last_ = clock_.Now();
  }
  // "C 07 03 00 00 00 00 00 00" a command, "D ..." a data row, "R" a read, "S50" a pause of 50 ms;
  // runs of equal lines are folded into "<line> x<n>".
  std::vector<std::string> Trace() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> folded;
    size_t i = 0;
    while (i < trace_.size()) {
      size_t j = i;
      while (j < trace_.size() && trace_[j] == trace_[i]) ++j;
      folded.push_back(j - i == 1 ? trace_[i] : trace_[i] + " x" + std::to_string(j - i));
      i = j;
    }
    return folded;
  }

  CHidApp app_{Px4AgentModel(),
               [this](const SettingsRoot& root, const std::u16string& folder) {
                 return std::make_unique<CPx4HidWnd>(DriverServices{device_, clock_, Services()}, root, folder);
               },
               dir_.prefix() + u"program/"};
  CPx4HidWnd* wnd_ = nullptr;

 private:
  void OnCall(const FakeHidDevice::Call& call) {
    std::string line = call.op == FakeHidDevice::Op::kReport ? "C" : call.op == FakeHidDevice::Op::kData ? "D" : "R";
    if (call.op != FakeHidDevice::Op::kRead) {
      char hex[4];
      for (uint8_t b : call.bytes) {
        std::snprintf(hex, sizeof hex, " %02X", b);
        line += hex;
      }
    }
    std::lock_guard<std::mutex> guard(mutex_);
    trace_.push_back(line);
  }
  void OnTime(win::Milliseconds now) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Appended: GCC 12 at -O3 misreads "literal" + std::string&& as an overlapping copy.
    trace_.push_back(std::string("S").append(std::to_string((now - last_).count())));
    last_ = now;
  }

  std::mutex mutex_;
  std::vector<std::string> trace_;
  win::Milliseconds last_{0};
  int observer_ = 0;
};

}  // namespace qm::px4::test
