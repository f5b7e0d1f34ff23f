// Text pieces the device models' state descriptions share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace qm::hid {

// "02 F0 00 00": upper-case hex pairs separated by spaces.
inline std::string HexBytes(std::span<const uint8_t> bytes) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", bytes[i]);
    out += buf;
  }
  return out;
}

// The consumer-control usages the mice's media entries carry.
inline const char* ConsumerUsageName(uint8_t usage) {
  switch (usage) {
    case 0xE9: return "volume up";
    case 0xEA: return "volume down";
    case 0xE2: return "mute";
    case 0xCD: return "play/pause";
    case 0xB5: return "next track";
    case 0xB6: return "previous track";
    default: return "consumer control";
  }
}

}  // namespace qm::hid
