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
  // Parses the file's bytes (any size, any line ends: CRLF, LF or CR). The document keeps the bytes,
  // and an index of the first value of each key: names and values decoded, nothing per line, so it
  // stays a small multiple of the file's size.
  explicit IniDocument(std::string raw);
  // For edits only: no index is built (Find finds nothing), so the document holds its file's bytes
  // and nothing more; an edit then takes one more copy of the file for its result.
  struct ForEdit {};
  IniDocument(std::string raw, ForEdit);

  const std::string& raw() const { return raw_; }
  IniEncoding encoding() const { return encoding_; }
  // The bytes the document holds, its file's included.
  size_t MemoryBytes() const;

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
  // One line of raw_ as a walk meets it; name and value are views of the walk's decoded line.
  struct Line {
    size_t begin = 0;       // first byte of the line
    size_t contentEnd = 0;  // first byte of its line end
    size_t end = 0;         // first byte of the next line
    size_t valueBegin = 0;  // kKey: first byte of the value (after '=' and the blanks after it)
    Kind kind = Kind::kOther;
    std::u16string_view name;   // kSection, kKey: trimmed, as written
    std::u16string_view value;  // kKey: trimmed, one pair of quotes removed
  };
  // A piece of text_, kept as offsets so the document can be copied and moved freely.
  struct Span {
    uint32_t offset = 0;
    uint32_t size = 0;
  };
  // The first value of one (section, key).
  struct Entry {
    uint32_t hash = 0;
    Span section;
    Span key;
    Span value;
  };

  // Calls visit(const Line&) for every line in order, until it returns false. Lines are decoded
  // one at a time, so edits need no per-line state kept between them.
  template <class Visit>
  void Walk(Visit&& visit) const;
  void Index();
  void Add(std::u16string_view section, std::optional<Span>& sectionSpan, const Line& line);
  void Grow();
  Span Append(std::u16string_view text);
  void AppendDecoded(std::u16string& out, size_t begin, size_t end) const;
  std::string Encode(std::u16string_view text) const;
  std::string LineEnd() const { return Encode(u"\r\n"); }
  std::u16string_view View(Span span) const { return std::u16string_view(text_).substr(span.offset, span.size); }
  static uint32_t Hash(std::u16string_view section, std::u16string_view key);
  static bool SameName(std::u16string_view a, std::u16string_view b);
  static std::optional<std::string> Unchanged() { return std::nullopt; }

  std::string raw_;
  IniEncoding encoding_ = IniEncoding::kAnsi;
  size_t bodyBegin_ = 0;  // after the byte-order mark
  size_t bodyEnd_ = 0;    // before a stray half unit of a UTF-16 file
  std::u16string text_;   // the indexed names and values, one after the other (a section's name once)
  std::vector<Entry> entries_;   // in file order
  std::vector<uint32_t> slots_;  // open addressing over entries_: entry number + 1, 0 free; at most half full
};

// Trims blanks (space, tab, vertical tab, form feed) at both ends.
std::u16string_view TrimBlanks(std::u16string_view text);

}  // namespace qm::win
