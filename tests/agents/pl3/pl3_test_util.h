// Shared helpers of the keyboard's tests: key-function files in a few calls, reports as hex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agents/pl3/pl3_protocol.h"
#include "tests/agents/core/record_helpers.h"

namespace qm::pl3::test {

using qm::test::Bytes;
using qm::test::Delay;
using qm::test::Down;
using qm::test::Hex;
using qm::test::Up;

// A key-function file on key position KeyID - 1 (Fn 1: the Fn layer).
inline KeyFile File(int32_t keyId, uint8_t menu, uint8_t subMenu = 0, int32_t fn = 0) {
  KeyFile file;
  file.KeyID = keyId;
  file.Menu = menu;
  file.SubMenu = subMenu;
  file.Fn = fn;
  return file;
}

// Event words into MacroData from word 0 on.
inline void SetWords(KeyFile& file, const std::vector<uint32_t>& words) {
  file.MacroData.fill(0);
  for (size_t i = 0; i < words.size() && i < kMacroDataBytes / 4; ++i) {
    for (size_t b = 0; b < 4; ++b) file.MacroData[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
  }
}

// Key positions (KeyID - 1) and slots of the keys the tests use.
inline constexpr int32_t kEscId = 1;     // slot 11
inline constexpr int32_t kF1Id = 2;      // slot 22, Fn default 0xF0
inline constexpr int32_t kQId = 39;      // slot 8
inline constexpr int32_t kAId = 60;      // slot 10
inline constexpr uint8_t kEscSlot = 11;
inline constexpr uint8_t kF1Slot = 22;
inline constexpr uint8_t kQSlot = 8;
inline constexpr uint8_t kASlot = 10;

}  // namespace qm::pl3::test
