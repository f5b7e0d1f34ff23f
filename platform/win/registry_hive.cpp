/*
 * Converts the key tree of one root to and from its line-based text form. SerializeHive writes the
 * header, then AppendKeys walks the tree depth-first, writing a "[path]" line for each key
 * followed by its values as a decimal type and hex bytes, with names escaped by AppendEscaped,
 * then the trailer. ParseHive runs a Parser over the text line by line: KeyLine creates the key
 * path and makes it the current key, and ValueLine adds values to that key. Unescape refuses names
 * the writer would not produce. Any problem clears the whole tree and reports the first failing
 * line.
 */
#include "platform/win/registry_hive.h"

#include <charconv>
#include <optional>
#include <vector>

#include "platform/win/text.h"

namespace qm::win::reg {
namespace {

constexpr std::string_view kHeader = "QUELLMARK-REGISTRY 1";
constexpr std::string_view kTrailer = "END";
constexpr char kHexDigits[] = "0123456789abcdef";

bool IsSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool MustEscape(char16_t c, bool valueName) {
  return c < 0x20 || c == 0x7F || c == u'%' || c == u'"' || c == u'[' || c == u']' || (valueName && c == u'\\');
}

void AppendEscaped(std::string& out, std::u16string_view name, bool valueName) {
  size_t i = 0;
  while (i < name.size()) {
    const char16_t c = name[i];
    // Only ASCII characters can need escaping, and each becomes %XX in lowercase hex; for example
    // '"' (0x22) becomes "%22".
    if (c < 0x80 && MustEscape(c, valueName)) {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
      ++i;
      continue;
    }
    // A high surrogate followed by a low one is a single character and goes out as UTF-8. A lone
    // surrogate has no UTF-8 form, so it is written as %u plus four hex digits; 0xD800 becomes
    // "%ud800".
    if (IsSurrogate(c)) {
      if (IsHighSurrogate(c) && i + 1 < name.size() && IsLowSurrogate(name[i + 1])) {
        out += Utf16ToUtf8(name.substr(i, 2));
        i += 2;
      } else {
        out += "%u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(c >> shift) & 0xF];
        ++i;
      }
      continue;
    }
    // The longest run of characters that need no escape is converted to UTF-8 in one call.
    size_t run = i;
    while (run < name.size() && !IsSurrogate(name[run]) && !(name[run] < 0x80 && MustEscape(name[run], valueName)))
      ++run;
    out += Utf16ToUtf8(name.substr(i, run - i));
    i = run;
  }
}

// The name written by AppendEscaped; nothing when the text is not one.
std::optional<std::u16string> Unescape(std::string_view text, bool valueName) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      // The plain text up to the next '%' must be valid UTF-8 and may not contain a raw character
      // the writer would have escaped, so a bare '"' or control character rejects the whole name.
      size_t run = text.find('%', i);
      if (run == std::string_view::npos) run = text.size();
      std::string_view raw = text.substr(i, run - i);
      if (!IsValidUtf8(raw)) return std::nullopt;
      std::u16string wide = Utf8ToUtf16(raw);
      for (char16_t c : wide)
        if (c < 0x80 && MustEscape(c, valueName)) return std::nullopt;
      out += wide;
      i = run;
      continue;
    }
    // "%u" takes exactly four hex digits, and the unit they give must be a surrogate, because the
    // writer uses %u for nothing else.
    if (i + 1 < text.size() && text[i + 1] == 'u') {
      if (i + 6 > text.size()) return std::nullopt;
      char16_t unit = 0;
      for (size_t k = i + 2; k < i + 6; ++k) {
        int v = HexValue(text[k]);
        if (v < 0) return std::nullopt;
        unit = static_cast<char16_t>((unit << 4) | v);
      }
      if (!IsSurrogate(unit)) return std::nullopt;
      out += unit;
      i += 6;
      continue;
    }
    if (i + 3 > text.size()) return std::nullopt;
    int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
    // "%XX" may only encode a value below 0x80 (first digit 0-7), since only ASCII is escaped. A
    // '%' near the end with fewer than two digits after it fails at the size check above.
    if (hi < 0 || lo < 0 || hi >= 8) return std::nullopt;
    out += static_cast<char16_t>(hi * 16 + lo);
    i += 3;
  }
  return out;
}

// Writes two lowercase digits per byte into space reserved by a single resize; the bytes 0x31 0x00
// become "3100".
void AppendHex(std::string& out, std::string_view bytes) {
  size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  char* dst = out.data() + at;
  for (unsigned char byte : bytes) {
    *dst++ = kHexDigits[byte >> 4];
    *dst++ = kHexDigits[byte & 0xF];
  }
}

// path holds the escaped path of key and is cut back after each subkey, so one buffer serves the
// whole walk. The root gets a "[]" line only when it has values, because ValueLine needs a current
// key. Every other key gets its own line, so empty keys survive a round trip. Top-level names get
// no leading '\'.
void AppendKeys(std::string& out, const RegKey& key, std::string& path, bool isRoot) {
  if (!isRoot || !key.values.empty()) {
    out += '[';
    out += path;
    out += "]\n";
  }
  for (const auto& [name, value] : key.values) {
    if (name.empty()) {
      out += '@';
    } else {
      out += '"';
      AppendEscaped(out, name, true);
      out += '"';
    }
    out += '=';
    out += std::to_string(value.type);
    out += ':';
    AppendHex(out, value.data);
    out += '\n';
  }
  // The maps order their names with NoCaseLess, so keys and values come out in case-blind order.
  for (const auto& [name, sub] : key.subkeys) {
    const size_t mark = path.size();
    if (!isRoot) path += '\\';
    AppendEscaped(path, name, false);
    AppendKeys(out, *sub, path, false);
    path.resize(mark);
  }
}

// Fills root_ from the text. current_ is the key selected by the latest key line, line_ is the
// 1-based number of the line being read, and result_ holds the first failure.
class Parser {
 public:
  explicit Parser(RegKey& root) : root_(root) {}

  HiveParseResult Run(std::string_view text) {
    size_t pos = 0;
    bool ended = false;
    while (pos < text.size()) {
      ++line_;
      // Every line, the last included, must end in '\n'; a missing one means the file was cut
      // short.
      size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) {
        Fail("the line has no end (the file was cut short)");
        return result_;
      }
      std::string_view item = text.substr(pos, end - pos);
      pos = end + 1;
      if (!item.empty() && item.back() == '\r') item.remove_suffix(1);
      // Any line after END fails, even an empty one.
      if (ended) {
        Fail("text after END");
        return result_;
      }
      if (line_ == 1) {
        if (item == kHeader) continue;
        Fail("not a registry hive (unknown first line)");
        return result_;
      }
      if (item == kTrailer) {
        ended = true;
        continue;
      }
      // An empty line reaches ValueLine and fails there, as a value before any key or as an
      // unknown line.
      if (!(item.starts_with('[') ? KeyLine(item) : ValueLine(item))) return result_;
    }
    if (line_ == 0)
      Fail("the file is empty");
    else if (!ended)
      Fail("no END line (the file was cut short)");
    return result_;
  }

 private:
  // Records the first problem and drops what was read; false, for the caller to return.
  bool Fail(std::string error) {
    // Clearing the tree means the caller never gets a partly read hive.
    result_.ok = false;
    result_.line = line_;
    result_.error = std::move(error);
    root_.subkeys.clear();
    root_.values.clear();
    current_ = nullptr;
    return false;
  }

  // Each '\'-separated part is unescaped and looked up case-blind, so "[A]" followed by "[a\B]"
  // reach the same key; missing keys are created. A leading '\' yields an empty part and fails as
  // a bad name. A key line may repeat an earlier one, and it selects the same key again.
  bool KeyLine(std::string_view item) {
    if (item.size() < 2 || item.back() != ']') return Fail("a key line must end with ']'");
    std::string_view path = item.substr(1, item.size() - 2);
    RegKey* key = &root_;
    size_t depth = 0;
    while (!path.empty()) {
      size_t cut = path.find('\\');
      std::string_view part = path.substr(0, cut);
      path = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
      if (cut != std::string_view::npos && path.empty()) return Fail("empty key name");
      std::optional<std::u16string> name = Unescape(part, false);
      if (!name || name->empty()) return Fail("bad key name");
      if (name->size() > kMaxKeyNameLength) return Fail("key name too long");
      if (++depth > kMaxKeyDepth) return Fail("keys nested too deep");
      auto found = key->subkeys.find(*name);
      if (found == key->subkeys.end())
        found = key->subkeys.emplace(std::move(*name), std::make_unique<RegKey>()).first;
      key = found->second.get();
    }
    current_ = key;
    return true;
  }

  bool ValueLine(std::string_view item) {
    if (!current_) return Fail("a value before any key line");
    std::u16string name;
    std::string_view rest;
    if (item.starts_with("@=")) {
      rest = item.substr(2);
    } else if (item.starts_with('"')) {
      // A '"' inside a name is always escaped, so the first '"' after the opening one closes the
      // name.
      size_t close = item.find('"', 1);
      if (close == std::string_view::npos || close + 1 >= item.size() || item[close + 1] != '=')
        return Fail("a value line must read \"name\"=type:hex");
      std::optional<std::u16string> decoded = Unescape(item.substr(1, close - 1), true);
      if (!decoded || decoded->empty()) return Fail("bad value name");
      if (decoded->size() > kMaxValueNameLength) return Fail("value name too long");
      name = std::move(*decoded);
      rest = item.substr(close + 2);
    } else {
      return Fail("unknown line");
    }

    size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail("a value needs type:hex");
    uint32_t type = 0;
    // The type must be a decimal number filling everything before the colon and fitting 32 bits;
    // "4:f4010000" gives type 4 with the bytes f4 01 00 00. An empty hex part gives empty data.
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + colon, type);
    if (ec != std::errc() || end != rest.data() + colon) return Fail("bad value type");
    std::string_view hex = rest.substr(colon + 1);
    if (hex.size() % 2 != 0) return Fail("odd number of hex digits");
    RegValue value;
    value.type = type;
    value.data.resize(hex.size() / 2);
    char* dst = value.data.data();
    for (size_t i = 0; i < hex.size(); i += 2) {
      int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
      // HexValue returns 0-15 or -1, so the OR is negative exactly when either digit is bad.
      if ((hi | lo) < 0) return Fail("bad hex digit");
      *dst++ = static_cast<char>(hi * 16 + lo);
    }
    // Names compare case-blind, so "A" and "a" in one key are a duplicate, even when they come
    // under two separate lines for the same key.
    if (!current_->values.emplace(std::move(name), std::move(value)).second)
      return Fail("the value appears twice in its key");
    return true;
  }

  RegKey& root_;
  RegKey* current_ = nullptr;
  size_t line_ = 0;
  HiveParseResult result_;
};

}  // namespace

bool NoCaseLess::operator()(std::u16string_view a, std::u16string_view b) const { return CompareNoCase(a, b) < 0; }

HiveParseResult ParseHive(std::string_view text, RegKey& root) { return Parser(root).Run(text); }

std::string SerializeHive(const RegKey& root) {
  std::string out(kHeader);
  out += '\n';
  std::string path;
  AppendKeys(out, root, path, true);
  out += kTrailer;
  out += '\n';
  return out;
}

}  // namespace qm::win::reg
