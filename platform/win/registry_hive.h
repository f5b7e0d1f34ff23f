// The registry's hive: the key tree of one root and its text form on disk. Pure code, no files.
//
// The file is UTF-8 text, one item per line ('\n'; a '\r' before it is accepted):
//
//   QUELLMARK-REGISTRY 1
//   [Control Panel\Mouse]
//   @=1:3100
//   "DoubleClickSpeed"=4:f4010000
//   END
//
// The first line names the format. "[path]" selects a key below the root ("[]" is the root itself)
// and creates it with its parents; every key is listed, so empty keys survive. A value line is
// "name"=type:hex (or @ for the key's default value): the type as a decimal number and the data as
// raw bytes in hex, exactly as the caller gave them. In names, '%', '"', '[', ']', '\' (value names),
// controls and DEL are written as %XX; a lone UTF-16 surrogate as %uXXXX; everything else as UTF-8.
// "END" closes the file: a file without it was cut short and is refused as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace qm::win::reg {

inline constexpr size_t kMaxKeyNameLength = 255;     // characters of one key name
inline constexpr size_t kMaxValueNameLength = 16383;  // characters of one value name
inline constexpr size_t kMaxKeyDepth = 512;           // levels below a root

// Case-blind order of names, the same in every listing.
struct NoCaseLess {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const;
};

struct RegValue {
  uint32_t type = 0;
  std::string data;  // raw bytes
};

// One key; map keys hold the names as first written.
struct RegKey {
  std::map<std::u16string, std::unique_ptr<RegKey>, NoCaseLess> subkeys;
  std::map<std::u16string, RegValue, NoCaseLess> values;
};

struct HiveParseResult {
  bool ok = true;
  size_t line = 0;    // 1-based line of the first problem
  std::string error;  // what is wrong there
};

// Reads the text form into root (which must be empty). On failure root is left empty.
HiveParseResult ParseHive(std::string_view text, RegKey& root);
// The text form of the tree, keys and values in case-blind order.
std::string SerializeHive(const RegKey& root);

}  // namespace qm::win::reg
