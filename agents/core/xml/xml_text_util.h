// Small text helpers shared by the XML reader's sources.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::xml {

inline bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Appends a number in decimal.
inline void AppendDecimal(std::u16string& out, int64_t value) {
  char16_t digits[24];
  int count = 0;
  const bool negative = value < 0;
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    digits[count++] = static_cast<char16_t>(u'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) out += u'-';
  while (count > 0) out += digits[--count];
}

// Appends bytes decoded as DecodeUtf8 does; out keeps its capacity when the text fits.
void AppendUtf8(std::u16string& out, std::string_view bytes);

// UTF-8 to UTF-16 exactly as the platform's Utf8ToUtf16 (each byte of a malformed sequence becomes
// U+FFFD), with a fast path for ASCII runs: the loader's hot path.
std::u16string DecodeUtf8(std::string_view bytes);

}  // namespace qm::xml
