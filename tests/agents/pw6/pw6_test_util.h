// Shared helpers of the second mouse's tests: pages as readable lines, records and macro words.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "agents/pw6/pw6_protocol.h"
#include "tests/agents/core/record_helpers.h"

namespace qm::pw6::test {

// Bytes as hex pairs, trailing zeros dropped ("07 05 01 02").
inline std::string Hex(std::span<const uint8_t> bytes) {
  size_t end = bytes.size();
  while (end > 0 && bytes[end - 1] == 0) --end;
  std::string out;
  char buf[4];
  for (size_t i = 0; i < end; ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", bytes[i]);
    out += buf;
  }
  return out;
}

// The bytes of `after` that differ from `before`: (offset, new value).
inline std::vector<std::pair<size_t, uint8_t>> Changes(const Page& before, const Page& after) {
  std::vector<std::pair<size_t, uint8_t>> out;
  for (size_t i = 0; i < before.size(); ++i)
    if (before[i] != after[i]) out.emplace_back(i, after[i]);
  return out;
}

// A macro event word: type 2 key down / 1 key up, key, delay in ms.
inline uint32_t Down(uint8_t key, uint16_t delay = 0) { return MacroEvent{2, key, delay}.ToWord(); }
inline uint32_t Up(uint8_t key, uint16_t delay = 0) { return MacroEvent{1, key, delay}.ToWord(); }
inline uint32_t Delay(uint16_t ms) { return MacroEvent{0, 0, ms}.ToWord(); }

using qm::test::Record;
using qm::test::SetWords;

}  // namespace qm::pw6::test
