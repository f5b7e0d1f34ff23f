// The parsed form of one INI file and the edits that the profile writes make to it. Pure: bytes in,
// values or new bytes out; the file access and the cache live in ini.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
  // around them ignored), trimmed and with one pair of surrounding quotes removed; nothing when
  // absent. The view lives as long as the document.
  std::optional<std::u16string_view> Find(std::u16string_view section, std::u16string_view key) const;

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
  // A piece of text_, kept as offsets so the document can be copied and moved freely.
  struct Span {
    uint32_t offset = 0;
    uint32_t size = 0;
  };
  struct Line {
    size_t begin = 0;       // first byte of the line
    size_t contentEnd = 0;  // first byte of its line end
    size_t end = 0;         // first byte of the next line
    size_t valueBegin = 0;  // kKey: first byte of the value (after '=' and the blanks after it)
    Kind kind = Kind::kOther;
    Span name;              // kSection, kKey: trimmed, as written
  };
  // One slot of the open-addressing table of the first value of each (section, key).
  struct Entry {
    uint64_t hash = 0;
    Span section;
    Span key;
    Span value;
    bool used = false;
  };

  void Split();
  void Insert(const Entry& entry);
  void AppendDecoded(size_t begin, size_t end);
  std::string Encode(std::u16string_view text) const;
  std::string LineEnd() const { return Encode(u"\r\n"); }
  std::u16string_view View(Span span) const { return std::u16string_view(text_).substr(span.offset, span.size); }
  static uint64_t Hash(std::u16string_view section, std::u16string_view key);
  static bool SameName(std::u16string_view a, std::u16string_view b);
  static std::optional<std::string> Unchanged() { return std::nullopt; }

  std::string raw_;
  IniEncoding encoding_ = IniEncoding::kAnsi;
  size_t bodyBegin_ = 0;  // after the byte-order mark
  size_t bodyEnd_ = 0;    // before a stray half unit of a UTF-16 file
  std::u16string text_;   // every line decoded, one after the other
  std::vector<Line> lines_;
  std::vector<Entry> table_;  // size a power of two, at most half full
};

// Trims blanks (space, tab, vertical tab, form feed) at both ends.
std::u16string_view TrimBlanks(std::u16string_view text);

}  // namespace qm::win
