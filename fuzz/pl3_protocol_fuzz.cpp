// The keyboard's input decoder over any report, its light-bar gradient over any node block, and its
// lighting builders over any values a lighting file can hold: colour counts, directions, speeds and
// key flags come from the input, so every index the builders take from a file is tried out of range.
// The key-assignment and macro builders take their files in pl3_key_files_fuzz.cpp.
#include <cstddef>
#include <cstdint>
#include <span>

#include "agents/pl3/pl3_gradient.h"
#include "agents/pl3/pl3_lighting.h"
#include "agents/pl3/pl3_protocol.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm;
  using namespace qm::pl3;
  fuzz::Reader in(std::span(data, size));
  const size_t reportLength = in.Byte() % 16;
  uint8_t report[16] = {};
  in.Fill(std::span(report, reportLength));
  (void)DecodeInputReport(std::span(report, reportLength), 1);

  NodeBlock nodes;
  nodes.n = in.Int();
  for (tagNODSCOLOR_DATA& node : nodes.nodes) {
    node = {in.Byte(), in.Byte(), in.Byte(), in.Byte(), in.Byte()};
  }
  (void)BuildLightBarGradient(nodes);

  static LIGHTING_EFFECT_DATA record;  // some 30 KB: off the stack
  record = LIGHTING_EFFECT_DATA{};
  record.Mode = in.Byte();
  record.SynEffect = in.Int();
  for (size_t e = 0; e < kEffectEntries; ++e) {
    record.ColorCount[e] = in.Int();
    record.Direction[e] = in.Byte();
    record.Speed[e] = in.Byte();
    record.ColorAdded[e][0] = static_cast<uint32_t>(in.Int());
  }
  for (LIGHTING_ZONE_DATA& zone : record.zones) {
    zone.Color = in.Int();
    zone.Effect = in.Int();
    zone.Speed = in.Byte();
    for (int32_t& flag : zone.button) flag = in.Byte() & 1;
    zone.Bar_button[in.Byte() % kZoneBarKeys] = 1;
    zone.Hot_button[in.Byte() % kZoneHotKeys] = 1;
  }
  const KEYBOARD_PERFORMANCE_DATA settings{in.Int(), in.Int(), in.Int(), in.Int(), in.Int()};
  (void)BuildLightingPages(in.Byte(), record, settings, LightingSource::kOwn);
  (void)BuildLightingPages(in.Byte(), record, settings, LightingSource::kSynchronised);
  return 0;
}
