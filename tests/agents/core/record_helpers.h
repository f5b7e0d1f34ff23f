// Key-function records for the device tests: a record of a kind bound to a button, its macro's event
// words, and reports as readable hex.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "agents/core/profile_records.h"

namespace qm::test {

inline KEY_FUNCTION_DATA Record(uint8_t menu, uint8_t subMenu, int32_t keyId, int32_t restoreId) {
  KEY_FUNCTION_DATA r;
  r.Menu = menu;
  r.SubMenu = subMenu;
  r.KeyID = keyId;
  r.RestoreID = restoreId;
  return r;
}

// Writes event words into MacroData from word 0 on (entry i, word j at byte 20 i + 4 j); the rest zero.
inline void SetWords(KEY_FUNCTION_DATA& record, const std::vector<uint32_t>& words) {
  record.MacroData.fill(0);
  for (size_t i = 0; i < words.size(); ++i) SetMacroWord(record, i / kMacroWordsPerEntry, i % kMacroWordsPerEntry, words[i]);
}

// A macro event word: type 2 key down / 1 key up, key, delay in ms.
inline uint32_t Down(uint8_t key, uint16_t delay = 0) { return MacroEvent{2, key, delay}.ToWord(); }
inline uint32_t Up(uint8_t key, uint16_t delay = 0) { return MacroEvent{1, key, delay}.ToWord(); }
inline uint32_t Delay(uint16_t ms) { return MacroEvent{0, 0, ms}.ToWord(); }

// The bytes [at, at + n) of a report as hex pairs, zeros kept.
inline std::string Bytes(std::span<const uint8_t> report, size_t at, size_t n) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", report[at + i]);
    out += buf;
  }
  return out;
}

// Bytes as hex pairs, trailing zeros dropped ("07 05 01 02").
inline std::string Hex(std::span<const uint8_t> bytes) {
  size_t end = bytes.size();
  while (end > 0 && bytes[end - 1] == 0) --end;
  return Bytes(bytes, 0, end);
}

}  // namespace qm::test
