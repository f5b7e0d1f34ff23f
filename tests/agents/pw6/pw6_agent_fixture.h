// The PW6HID agent in a test over the second mouse's model (see model_agent_fixture.h): its
// collections, its key-function and lighting files, and the lines of its read–patch–write pages.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/core/key_function.h"
#include "agents/core/profile_store.h"
#include "agents/pw6/pw6_wnd.h"
#include "platform/hid/models/pw6_model.h"
#include "tests/agents/core/model_agent_fixture.h"
#include "tests/agents/pw6/pw6_test_util.h"

namespace qm::pw6::test {

using qm::test::FakeHidDevice;
using qm::test::Join;
using qm::test::Lines;

class Pw6AgentTest : public qm::test::ModelAgentTest<hid::Pw6Model, CPw6HidWnd, Pw6AgentModel> {
 protected:
  static constexpr uint16_t kCommandId = 0x11;
  static constexpr uint16_t kEventId = 0x12;

  // The device's two collections open; the arrival is handled (its 3 s settle included).
  void Plug() {
    device_.Notice(1, kCommandId, {0x0001, 0xFF01});
    device_.Notice(1, kEventId, {0xFF00, 0xFF00});
    Pump();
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
};

// The lines of one read–patch–write of a page.
inline Lines ReadWrite(const std::string& read, const std::string& write, const std::string& afterWrite = "S20") {
  return {"C " + read, "S20", "R", "S20", "C " + write, afterWrite};
}
inline const Lines kSettings = ReadWrite("07 81 01 00", "07 01 01 00", "S1000");
inline const Lines kLighting = Join({ReadWrite("07 88 01 00", "07 08 01 00"), ReadWrite("07 88 01 01", "07 08 01 01")});

}  // namespace qm::pw6::test
