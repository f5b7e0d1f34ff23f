// One event of a macro as a device model decodes it from the pages the agent wrote.
#pragma once

#include <cstdint>

namespace qm::hid {

struct ModelMacroEvent {
  bool press = false;    // false: release
  uint8_t key = 0;       // HID keyboard usage
  uint32_t delayMs = 0;  // waited before the event
  friend bool operator==(const ModelMacroEvent&, const ModelMacroEvent&) = default;
};

}  // namespace qm::hid
