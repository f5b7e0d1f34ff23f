// The parsed form of one INI file and the edits that the profile writes make to it. Pure: bytes in,
// values or new bytes out; the file access and the cache live in ini.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::win {

enum class IniEncoding : uint8_t { kAnsi, kUtf8, kUtf16Le, kUtf16Be };

class IniDocument {
 public:
  // Parses the file's bytes (any size, any line ends: CRLF, LF or CR). The document keeps the bytes,
  // and an index of the first value of each key: names and values decoded, nothing per line, so it
  // stays a small multiple of the file's size. The index is built only when the document would
  // then take at most maxBytes (0: never, as for an edit); without it, Find walks the lines, and
  // the document holds its file's bytes and nothing more.
  explicit IniDocument(std::string raw, size_t maxBytes = SIZE_MAX);
  // The same bytes, shared and not copied, parsed as the constructor parses them (our own write
  // keeps its bytes unindexed, and they are indexed when they are first read).
  std::shared_ptr<const IniDocument> WithIndex(size_t maxBytes) const;

  const std::string& raw() const { return raw_; }
  IniEncoding encoding() const { return encoding_; }
  bool indexed() const { return indexed_; }
  // The bytes the document holds, its file's included.
  size_t MemoryBytes() const;

  // The value of the first key of that name in a section of that name (both case-blind, blanks
  // around them ignored), trimmed and with one pair of surrounding quotes removed; nothing when
  // absent.
  std::optional<std::u16string> Find(std::u16string_view section, std::u16string_view key) const;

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
  IniDocument(std::shared_ptr<const std::string> raw, size_t maxBytes);

  enum class Kind : uint8_t { kBlank, kComment, kSection, kKey, kOther };
  // One line of raw_ as a walk meets it, as byte offsets: nothing is decoded until it is asked for.
  struct Line {
    size_t begin = 0;       // first byte of the line
    size_t first = 0;       // its first byte that is no blank (contentEnd for a blank line)
    size_t contentEnd = 0;  // first byte of its line end
    size_t end = 0;         // first byte of the next line
    size_t equals = 0;      // kKey: the first '='
    size_t valueBegin = 0;  // kKey: first byte of the value (after '=' and the blanks after it)
    Kind kind = Kind::kOther;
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

  // Calls visit(const Line&) for every line in order, until it returns false. Lines are classified
  // without decoding them, so a walk holds nothing per line and nothing of the size of a line.
  template <class Visit>
  void Walk(Visit&& visit) const;
  char16_t UnitAt(size_t pos) const;
  size_t FindUnit(char16_t c, size_t from, size_t end) const;
  // The name of a section or key line, decoded and trimmed into out; false when it has more than
  // limit characters (told from its bytes where they prove it, so a long name is never decoded to
  // be compared).
  bool NameOf(const Line& line, std::u16string& out, size_t limit = SIZE_MAX) const;
  bool NameIs(const Line& line, std::u16string_view name, std::u16string& scratch) const;
  void Index(size_t maxBytes);
  void Add(std::u16string_view section, std::optional<Span>& sectionSpan, std::u16string_view key, const Line& line);
  void Rehash(size_t slots);
  Span Append(std::u16string_view text);
  // Appends the line's value, decoded, to out, without the blanks and quotes around it (those
  // before it stay in out): where in out the value starts.
  size_t AppendValue(std::u16string& out, const Line& line) const;
  void AppendDecoded(std::u16string& out, size_t begin, size_t end) const;
  std::string Encode(std::u16string_view text) const;
  std::string LineEnd() const { return Encode(u"\r\n"); }
  std::u16string_view View(Span span) const { return std::u16string_view(text_).substr(span.offset, span.size); }
  size_t UnitBytes() const { return encoding_ == IniEncoding::kUtf16Le || encoding_ == IniEncoding::kUtf16Be ? 2 : 1; }
  static uint32_t Hash(std::u16string_view section, std::u16string_view key);
  static bool SameName(std::u16string_view a, std::u16string_view b);
  static std::optional<std::string> Unchanged() { return std::nullopt; }

  std::shared_ptr<const std::string> bytes_;  // shared with a document of the same bytes (WithIndex)
  const std::string& raw_ = *bytes_;
  IniEncoding encoding_ = IniEncoding::kAnsi;
  size_t bodyBegin_ = 0;  // after the byte-order mark
  size_t bodyEnd_ = 0;    // before a stray half unit of a UTF-16 file
  std::u16string text_;   // the indexed names and values, one after the other (a section's name once)
  std::vector<Entry> entries_;   // in file order
  std::vector<uint32_t> slots_;  // open addressing over entries_: entry number + 1, 0 free; at most half full
  bool indexed_ = false;
};

// Trims blanks (space, tab, vertical tab, form feed) at both ends.
std::u16string_view TrimBlanks(std::u16string_view text);

}  // namespace qm::win
