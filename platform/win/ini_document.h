// The parsed form of one INI file and the edits that the profile writes make to it. Pure: bytes in,
// values or new bytes out; the file access and the cache live in ini.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm::win {

enum class IniEncoding : uint8_t { kAnsi, kUtf8, kUtf16Le };

class IniDocument {
 public:
  // Parses the file's bytes (any size, any line ends: CRLF, LF or CR).
  explicit IniDocument(std::string raw);

  const std::string& raw() const { return raw_; }
  IniEncoding encoding() const { return encoding_; }

  // The value of the first key of that name in a section of that name (both case-blind, blanks
  // around them ignored), trimmed and with one pair of surrounding quotes removed; null when absent.
  const std::u16string* Find(std::u16string_view section, std::u16string_view key) const;

  // The file's bytes after the edit, or nothing when the edit changes nothing. Unrelated lines stay
  // byte for byte; new lines end with CRLF and are in the file's encoding.
  // Sets the first matching key, or adds it at the end of its section, or adds the section at the end.
  std::optional<std::string> SetValue(std::u16string_view section, std::u16string_view key,
                                      std::u16string_view value) const;
  // Removes every line of the key in every section of that name.
  std::optional<std::string> DeleteKey(std::u16string_view section, std::u16string_view key) const;
  // Removes every section of that name with all its lines.
  std::optional<std::string> DeleteSection(std::u16string_view section) const;

  // Folds a name for case-blind hashing and comparison.
  static char16_t Fold(char16_t c);

 private:
  enum class Kind : uint8_t { kBlank, kComment, kSection, kKey, kOther };
  struct Line {
    size_t begin = 0;       // first byte of the line
    size_t contentEnd = 0;  // first byte of its line end
    size_t end = 0;         // first byte of the next line
    size_t valueBegin = 0;  // kKey: first byte after the '='
    Kind kind = Kind::kOther;
    std::u16string name;    // kSection, kKey: trimmed, as written
  };
  struct NameKey {
    std::u16string section;  // folded
    std::u16string key;      // folded
  };
  struct NameView {
    std::u16string_view section;
    std::u16string_view key;
  };
  struct NameHash {
    using is_transparent = void;
    size_t operator()(const NameKey& k) const { return Hash(k.section, k.key); }
    size_t operator()(const NameView& v) const { return Hash(v.section, v.key); }
    static size_t Hash(std::u16string_view section, std::u16string_view key);
  };
  struct NameEq {
    using is_transparent = void;
    bool operator()(const NameKey& a, const NameKey& b) const { return a.section == b.section && a.key == b.key; }
    bool operator()(const NameView& a, const NameKey& b) const;
    bool operator()(const NameKey& a, const NameView& b) const { return (*this)(b, a); }
  };

  void Split();
  std::u16string Decode(size_t begin, size_t end) const;
  std::string Encode(std::u16string_view text) const;
  std::string LineEnd() const { return Encode(u"\r\n"); }
  static std::optional<std::string> Unchanged() { return std::nullopt; }

  std::string raw_;
  IniEncoding encoding_ = IniEncoding::kAnsi;
  size_t bodyBegin_ = 0;  // after the byte-order mark
  size_t bodyEnd_ = 0;    // before a stray half unit of a UTF-16 file
  std::vector<Line> lines_;
  std::unordered_map<NameKey, std::u16string, NameHash, NameEq> values_;
};

// Trims blanks (space, tab, vertical tab, form feed) at both ends.
std::u16string_view TrimBlanks(std::u16string_view text);

}  // namespace qm::win
