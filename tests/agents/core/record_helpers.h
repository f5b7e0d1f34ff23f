// Key-function records for the device tests: a record of a kind bound to a button, and its macro.
#pragma once

#include <cstdint>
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

}  // namespace qm::test
