// Text encodings of the XML reader: the code-page name table, one conversion between two named
// encodings, and the code-point routines that the loader and the converter share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

// The reader's own number for UTF-32 (no platform code page).
inline constexpr int32_t kXmlCodePageUtf32 = 0xFDED;
inline constexpr int32_t kXmlCodePageUtf16 = 1200;
inline constexpr int32_t kXmlCodePageUtf16BE = 1201;
inline constexpr int32_t kXmlCodePageUtf8 = 65001;

// One conversion between two named encodings. Units: bytes for 8-bit code pages, char16_t for
// UTF-16, char32_t for UTF-32.
class CXmlTextEncoding {
 public:
  // The code page of an encoding name (ASCII case ignored); 0 for an empty name, -1 when unknown.
  static int32_t CodePageFromName(std::u16string_view name);
  // Every name of the table with its code page, in table order (for tests and tools).
  static size_t NameCount();
  static std::string_view NameAt(size_t index, int32_t* codePage);

  // Converts source into destination (at most destinationCapacity target units; null or capacity
  // 0 only measures). Returns the output length in target units, 0 for an unsupported pair.
  int32_t Convert(void* destination);

  std::u16string targetEncoding;
  std::u16string sourceEncoding;
  const void* source = nullptr;
  int32_t sourceLength = 0;          // in source units
  int32_t destinationCapacity = 0;   // in target units; 0 = only measure
  bool usedDefaultChar = false;      // the platform substituted a default character
};

// True when the bytes (up to n or a zero byte) hold no malformed or cut UTF-8 sequence.
bool DetectUtf8(const char* bytes, size_t n);
// Decodes one sequence at bytes[*pos] (advancing pos); -1 when malformed or cut.
int32_t DecodeUtf8Char(const char* bytes, size_t n, size_t* pos);
// Writes the UTF-8 form of a code point; with a null buffer only counts. Returns the byte count.
int EncodeUtf8Char(uint32_t codePoint, char* buffer);
// Writes one unit or a surrogate pair; with a null buffer only counts. Returns the unit count.
int EncodeUtf16Char(uint32_t codePoint, char16_t* buffer);
// Decodes the unit at text[*pos] (advancing pos); a surrogate combines with the next unit, or gives
// -1 at the end of the text or before a zero unit.
int32_t DecodeUtf16Char(const char16_t* text, size_t n, size_t* pos);
// Swaps the two bytes of every unit.
void SwapUtf16Bytes(char16_t* text, size_t n);

}  // namespace qm
