/*
 * Reads and writes one macro event word of a key-function record's MacroData as four little-endian
 * bytes, addressed by entry and word within the 102 × 5 grid.
 */
#include "agents/core/profile_records.h"

namespace qm {

uint32_t MacroWord(const KEY_FUNCTION_DATA& record, size_t entry, size_t word) {
  if (entry >= kMacroEntries || word >= kMacroWordsPerEntry) return 0;
  // Each entry spans 20 bytes, so entry 2, word 3 starts at 2 × 20 + 3 × 4 = 52, and the word is
  // bytes 52..55, lowest first.
  const size_t at = entry * kMacroWordsPerEntry * 4 + word * 4;
  return record.MacroData[at] | (uint32_t{record.MacroData[at + 1]} << 8) |
         (uint32_t{record.MacroData[at + 2]} << 16) | (uint32_t{record.MacroData[at + 3]} << 24);
}

void SetMacroWord(KEY_FUNCTION_DATA& record, size_t entry, size_t word, uint32_t value) {
  if (entry >= kMacroEntries || word >= kMacroWordsPerEntry) return;
  const size_t at = entry * kMacroWordsPerEntry * 4 + word * 4;
  for (size_t i = 0; i < 4; ++i) record.MacroData[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace qm
