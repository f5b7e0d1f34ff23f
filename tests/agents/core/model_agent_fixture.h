// An agent over a device model in a test: the agent's application and window on the virtual clock,
// a fake device that forwards every report to the model and answers reads from it, and a trace of
// the reports (their four header bytes) interleaved with every pause. The current profile is "P1".
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agents/core/agent_model.h"
#include "agents/core/hid_app.h"
#include "tests/agents/core/agent_fixture.h"
#include "tests/agents/core/device_trace.h"

namespace qm::test {

using Lines = std::vector<std::string>;

// Model: WriteReport (bytes) and ReadReport (length) -> the reply or nothing. Wnd: the agent's
// window, made from its driver services, settings root and program folder. agentModel: the agent's
// per-model values.
template <typename Model, typename Wnd, const AgentModel& (*agentModel)()>
class ModelAgentTest : public AgentTest {
 protected:
  void SetUp() override {
    WriteSetting("Quellmark\\Setting\\Profile.ini", "[Profile]\r\nCurrentProfileName=P1\r\n");
    trace_ = std::make_unique<DeviceTrace>(clock_, 4);
    device_.onCall = [this](const FakeHidDevice::Call& call) {
      if (call.op == FakeHidDevice::Op::kReport) model_.WriteReport(call.bytes);
      trace_->OnCall(call);
    };
    device_.onRead = [this](uint32_t, std::span<uint8_t> buffer) {
      const std::optional<std::vector<uint8_t>> reply = model_.ReadReport(buffer.size());
      device_.readResult = reply ? static_cast<int32_t>(reply->size()) : -1;
      if (reply) std::copy(reply->begin(), reply->end(), buffer.begin());
    };
    ASSERT_TRUE(app_.InitInstance());
    wnd_ = static_cast<Wnd*>(app_.Window());
  }
  void TearDown() override {
    trace_.reset();
    app_.ExitInstance();
  }

  void ClearTrace() {
    trace_->Clear();
    device_.calls.clear();
  }
  // "C 07 01 01 00" a report (its header), "R" a read, "S20" a pause of 20 ms.
  Lines Trace() { return trace_->Lines(); }
  // Sends the agent's window a message with the trace cleared first.
  void Send(win::UINT message, win::WPARAM wParam = 0, win::LPARAM lParam = 0) {
    ClearTrace();
    win::SendMessageW(wnd_->GetSafeHwnd(), message, wParam, lParam);
  }

  Model model_;
  CHidApp app_{agentModel(),
               [this](const SettingsRoot& root, const std::u16string& folder) {
                 return std::make_unique<Wnd>(DriverServices{device_, clock_, Services()}, root, folder);
               },
               dir_.prefix() + u"program/"};
  Wnd* wnd_ = nullptr;

 private:
  std::unique_ptr<DeviceTrace> trace_;
};

}  // namespace qm::test
