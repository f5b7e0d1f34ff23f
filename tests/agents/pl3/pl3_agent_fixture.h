// The PL3HID agent in a test: its application and window on the virtual clock, a fake device that
// forwards every report to the keyboard's model and answers reads from it, and a trace of the
// reports (their four header bytes) interleaved with every pause.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agents/core/hid_app.h"
#include "agents/core/key_function.h"
#include "agents/core/profile_store.h"
#include "agents/pl3/pl3_wnd.h"
#include "platform/hid/models/pl3_model.h"
#include "tests/agents/core/agent_fixture.h"
#include "tests/agents/core/device_trace.h"
#include "tests/agents/pl3/pl3_test_util.h"

namespace qm::pl3::test {

using qm::test::FakeHidDevice;
using Lines = std::vector<std::string>;

class Pl3AgentTest : public qm::test::AgentTest {
 protected:
  // The keyboard's collections in the filter's order, with their ids.
  static constexpr std::array<std::pair<uint16_t, hid::HidUsage>, 5> kCollections = {{
      {0x21, {0xFF00, 0xFF00}}, {0x22, {0x0001, 0xFF01}}, {0x23, {0x0002, 0x0001}}, {0x24, {0x0080, 0x0001}},
      {0x25, {0x0001, 0x000C}},
  }};
  static constexpr uint16_t kEventId = 0x21;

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
    wnd_ = static_cast<CPl3HidWnd*>(app_.Window());
  }
  void TearDown() override {
    trace_.reset();
    app_.ExitInstance();
  }

  // Every collection opens; the arrival is handled (two plug notices, each with its 3 s settle).
  void Plug() {
    for (const auto& [id, usage] : kCollections) device_.Notice(1, id, usage);
    Pump();
  }
  // The virtual clock moves on; timers that fell due fire.
  void Elapse(int64_t milliseconds) {
    clock_.Advance(win::Milliseconds(milliseconds));
    Pump();
  }
  void ClearTrace() {
    trace_->Clear();
    device_.calls.clear();
  }
  // "C 07 01 02 00" a report (its header), "R" a read, "S100" a pause of 100 ms.
  Lines Trace() { return trace_->Lines(); }
  void Send(win::UINT message, win::WPARAM wParam = 0, win::LPARAM lParam = 0) {
    ClearTrace();
    win::SendMessageW(wnd_->GetSafeHwnd(), message, wParam, lParam);
  }
  // A report from the keyboard's event collection, as the library thread delivers it.
  void Input(std::vector<uint8_t> report) { device_.Input(kEventId, report); }

  std::u16string Customize() { return *CustomizeFolder(u"P1", u"PL3"); }
  void WriteRecord(std::u16string_view name, const KEY_FUNCTION_DATA& record) {
    CreateFolderIfMissing(root_, Customize());
    WriteKeyFunctionIni(root_, record, FileInFolder(Customize(), name));
  }
  // A current-format lighting file in the profile's model folder ("PL3" or "Link").
  CSettingIni LightingFile(std::u16string_view model, std::u16string_view name) {
    const std::u16string folder = *LightingFolder(u"P1", model);
    CreateFolderIfMissing(root_, folder);
    return CSettingIni(root_, FileInFolder(folder, name));
  }
  std::string ProfileIni() {
    win::FlushProfileCache();
    return ReadSetting("Quellmark\\Setting\\Profile.ini");
  }

  hid::Pl3Model model_;
  CHidApp app_{Pl3AgentModel(),
               [this](const SettingsRoot& root, const std::u16string& folder) {
                 return std::make_unique<CPl3HidWnd>(DriverServices{device_, clock_, Services()}, root, folder);
               },
               dir_.prefix() + u"program/"};
  CPl3HidWnd* wnd_ = nullptr;

 private:
  std::unique_ptr<qm::test::DeviceTrace> trace_;
};

inline Lines Join(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// The reports of one lighting upload to profile number n, the layout byte read back before page 2.
inline Lines LightingLines(const std::string& n) {
  Lines out = {"C 07 06 " + n + " 00", "S150"};
  for (const char* plane : {"00", "01", "02"}) out.insert(out.end(), {"C 07 07 " + n + " " + plane, "S150"});
  for (const char* block : {"00", "01", "02", "03", "04"}) out.insert(out.end(), {"C 07 08 " + n + " " + block, "S150"});
  out.insert(out.end(), {"C 07 82 " + n + " 00", "S50", "R", "S50", "C 07 02 " + n + " 00", "S150"});
  return out;
}

}  // namespace qm::pl3::test
