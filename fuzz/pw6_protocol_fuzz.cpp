// The second mouse's input decoder over any report, and its page builders over any page the device
// reports and any values a profile file can hold: the record's fields and MacroData come from the
// input, so every index the builders take from a file is tried out of range.
#include <cstddef>
#include <cstdint>
#include <span>

#include "agents/pw6/pw6_protocol.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm;
  fuzz::Reader in(std::span(data, size));
  const size_t reportLength = in.Byte() % 16;
  uint8_t report[16] = {};
  in.Fill(std::span(report, reportLength));
  (void)pw6::DecodeInputReport(std::span(report, reportLength), 1);

  DEVICE_LIGHTING_DATA lighting{};
  lighting.Mode = in.Byte();
  lighting.SubMode = in.Byte();
  for (size_t m = 0; m < kDeviceModes; ++m) {
    lighting.ColorCount[m] = in.Int();
    lighting.Speed[m] = in.Byte();
    lighting.Direction[m] = in.Byte();
    lighting.Brightness[m] = in.Byte();
    lighting.ColorAdded[m][0] = static_cast<uint32_t>(in.Int());
  }
  MOUSE_PERFORMANCE_DATA performance{};
  performance.mPollingRate = in.Byte();
  performance.bEnableXYSentisivity = in.Int();
  const int32_t found = in.Int();
  const int32_t enabled = in.Int();

  pw6::Page page{};
  in.Fill(page);
  pw6::PatchSettingsPage(page, performance, lighting, found, in.Int(), in.Int());
  pw6::PatchLightingPage0(page, lighting, enabled);
  pw6::PatchLightingPage1(page, lighting, enabled);

  static KEY_FUNCTION_DATA record;  // some 20 KB: off the stack
  record.Menu = in.Byte();
  record.SubMenu = in.Byte();
  record.KeyID = in.Int();
  record.RestoreID = in.Int();
  record.MacroData.fill(0);
  in.Fill(record.MacroData);
  (void)pw6::UploadMacros(record);
  const pw6::ButtonEncoding encoding = pw6::EncodeButton(record, [](uint32_t vk) { return vk; });
  pw6::PatchButtonEntry(page, encoding);
  (void)pw6::SendTableMacro(in.Int(), in.Int());
  (void)pw6::SendPredefinedMacro(in.Int(), in.Int());
  return 0;
}
