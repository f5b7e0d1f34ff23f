// The PW6HID agent in a test: its application and window on the virtual clock, a fake device that
// forwards every report to the second mouse's model and answers reads from it, and a trace of the
// reports (their four header bytes) interleaved with every pause.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agents/core/hid_app.h"
#include "agents/core/key_function.h"
#include "agents/core/profile_store.h"
#include "agents/pw6/pw6_wnd.h"
#include "platform/hid/models/pw6_model.h"
#include "tests/agents/core/agent_fixture.h"
#include "tests/agents/core/device_trace.h"
#include "tests/agents/pw6/pw6_test_util.h"

namespace qm::pw6::test {

using qm::test::FakeHidDevice;
using Lines = std::vector<std::string>;

class Pw6AgentTest : public qm::test::AgentTest {
 protected:
  static constexpr uint16_t kCommandId = 0x11;
  static constexpr uint16_t kEventId = 0x12;

  void SetUp() override {
    WriteSetting("Quellmark\\Setting\\Profile.ini", "[Profile]\r\nCurrentProfileName=P1\r\n");
    trace_ = std::make_unique<qm::test::DeviceTrace>(clock_, 4);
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
    wnd_ = static_cast<CPw6HidWnd*>(app_.Window());
  }
  void TearDown() override {
    trace_.reset();
    app_.ExitInstance();
  }

  // The device's two collections open; the arrival is handled (its 3 s settle included).
  void Plug() {
    device_.Notice(1, kCommandId, {0x0001, 0xFF01});
    device_.Notice(1, kEventId, {0xFF00, 0xFF00});
    Pump();
  }
  void ClearTrace() {
    trace_->Clear();
    device_.calls.clear();
  }
  // "C 07 01 01 00" a report (its header), "R" a read, "S20" a pause of 20 ms.
  Lines Trace() { return trace_->Lines(); }
  void Send(win::UINT message, win::WPARAM wParam = 0, win::LPARAM lParam = 0) {
    ClearTrace();
    win::SendMessageW(wnd_->GetSafeHwnd(), message, wParam, lParam);
  }

  std::u16string Customize() { return *CustomizeFolder(u"P1", u"PW6"); }
  std::u16string DeviceLighting() { return *LightingFolder(u"P1", u"PW6"); }
  void WriteRecord(std::u16string_view name, const KEY_FUNCTION_DATA& record) {
    CreateFolderIfMissing(root_, Customize());
    WriteKeyFunctionIni(root_, record, FileInFolder(Customize(), name));
  }
  // An older-format lighting file with these keys (integers) in section SETTING.
  void WriteLightingFile(std::u16string_view name, std::initializer_list<std::pair<const char*, int>> values) {
    CreateFolderIfMissing(root_, DeviceLighting());
    CSettingIni ini(root_, FileInFolder(DeviceLighting(), name));
    for (const auto& [key, value] : values) ini.WriteInt(u"SETTING", qm::test::U16(key), value);
  }

  hid::Pw6Model model_;
  CHidApp app_{Pw6AgentModel(),
               [this](const SettingsRoot& root, const std::u16string& folder) {
                 return std::make_unique<CPw6HidWnd>(DriverServices{device_, clock_, Services()}, root, folder);
               },
               dir_.prefix() + u"program/"};
  CPw6HidWnd* wnd_ = nullptr;

 private:
  std::unique_ptr<qm::test::DeviceTrace> trace_;
};

// The lines of one read–patch–write of a page.
inline Lines ReadWrite(const std::string& read, const std::string& write, const std::string& afterWrite = "S20") {
  return {"C " + read, "S20", "R", "S20", "C " + write, afterWrite};
}
inline Lines Join(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
inline const Lines kSettings = ReadWrite("07 81 01 00", "07 01 01 00", "S1000");
inline const Lines kLighting = Join({ReadWrite("07 88 01 00", "07 08 01 00"), ReadWrite("07 88 01 01", "07 08 01 01")});

}  // namespace qm::pw6::test
