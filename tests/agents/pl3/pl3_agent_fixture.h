// The PL3HID agent in a test over the keyboard's model (see model_agent_fixture.h): its five
// collections, the virtual clock moved on, input reports, its key-function and lighting files, and
// the lines of one lighting upload.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "agents/core/key_function.h"
#include "agents/core/profile_store.h"
#include "agents/pl3/pl3_wnd.h"
#include "platform/hid/models/pl3_model.h"
#include "tests/agents/core/model_agent_fixture.h"
#include "tests/agents/pl3/pl3_test_util.h"

namespace qm::pl3::test {

using qm::test::FakeHidDevice;
using qm::test::Join;
using qm::test::Lines;

class Pl3AgentTest : public qm::test::ModelAgentTest<hid::Pl3Model, CPl3HidWnd, Pl3AgentModel> {
 protected:
  // The keyboard's collections in the filter's order, with their ids.
  static constexpr std::array<std::pair<uint16_t, hid::HidUsage>, 5> kCollections = {{
      {0x21, {0xFF00, 0xFF00}}, {0x22, {0x0001, 0xFF01}}, {0x23, {0x0002, 0x0001}}, {0x24, {0x0080, 0x0001}},
      {0x25, {0x0001, 0x000C}},
  }};
  static constexpr uint16_t kEventId = 0x21;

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
  // A report from the keyboard's event collection, as the library thread delivers it.
  void Input(std::vector<uint8_t> report) { device_.Input(kEventId, report); }

  std::u16string Customize() { return *CustomizeFolder(u"P1", u"PL3"); }
  void WriteRecord(std::u16string_view name, const KEY_FUNCTION_DATA& record) {
    CreateFolderIfMissing(root_, Customize());
    WriteKeyFunctionIni(root_, record, FileInFolder(Customize(), name));
    qm::test::SaveKeyFilesSeed(FolderFiles(Customize()));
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
};

// The reports of one lighting upload to profile number n, the layout byte read back before page 2.
inline Lines LightingLines(const std::string& n) {
  Lines out = {"C 07 06 " + n + " 00", "S150"};
  for (const char* plane : {"00", "01", "02"}) out.insert(out.end(), {"C 07 07 " + n + " " + plane, "S150"});
  for (const char* block : {"00", "01", "02", "03", "04"}) out.insert(out.end(), {"C 07 08 " + n + " " + block, "S150"});
  out.insert(out.end(), {"C 07 82 " + n + " 00", "S50", "R", "S50", "C 07 02 " + n + " 00", "S150"});
  return out;
}

}  // namespace qm::pl3::test
