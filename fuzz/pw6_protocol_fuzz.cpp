// The second mouse's input decoder over any report, and its page builders over any page the device
// reports and any values a profile file can hold: the record's fields and MacroData come from the
// input, so every index the builders take from a file is tried out of range.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "agents/pw6/pw6_protocol.h"

namespace {

// Takes bytes from the front of the input; zeros once it is used up.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  uint8_t Byte() {
    if (data_.empty()) return 0;
    const uint8_t b = data_[0];
    data_ = data_.subspan(1);
    return b;
  }
  int32_t Int() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{Byte()} << (8 * i);
    return static_cast<int32_t>(v);
  }
  void Fill(std::span<uint8_t> out) {
    const size_t n = std::min(out.size(), data_.size());
    std::copy_n(data_.begin(), n, out.begin());
    data_ = data_.subspan(n);
  }

 private:
  std::span<const uint8_t> data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm;
  Reader in(std::span(data, size));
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
