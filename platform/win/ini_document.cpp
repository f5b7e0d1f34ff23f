#include "platform/win/ini_document.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "platform/win/text.h"

namespace qm::win {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\v' || c == u'\f'; }

std::u16string_view StripQuotes(std::u16string_view value) {
  if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

bool AllAscii(std::string_view bytes) {
  for (char c : bytes)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool AllAscii(std::u16string_view text) {
  for (char16_t c : text)
    if (c >= 0x80) return false;
  return true;
}

// The offset of the first c in [from, end), or end.
size_t FindByte(std::string_view raw, char c, size_t from, size_t end) {
  const void* found = std::memchr(raw.data() + from, c, end - from);
  return found ? static_cast<size_t>(static_cast<const char*>(found) - raw.data()) : end;
}

}  // namespace

std::u16string_view TrimBlanks(std::u16string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

char16_t IniDocument::Fold(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  return ToUpper(c);
}

uint32_t IniDocument::Hash(std::u16string_view section, std::u16string_view key) {
  // FNV-1a over the folded units; the separator keeps ("ab","c") apart from ("a","bc").
  uint32_t h = 2166136261u;
  auto mix = [&h](char16_t c) {
    h ^= c;
    h *= 16777619u;
  };
  for (char16_t c : section) mix(Fold(c));
  mix(0xFFFF);
  for (char16_t c : key) mix(Fold(c));
  return h;
}

bool IniDocument::SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

IniDocument::IniDocument(std::string raw, size_t maxBytes)
    : IniDocument(std::make_shared<const std::string>(std::move(raw)), maxBytes) {}

IniDocument::IniDocument(std::shared_ptr<const std::string> raw, size_t maxBytes) : bytes_(std::move(raw)) {
  const std::string_view bytes(raw_);
  if (bytes.starts_with("\xFF\xFE")) {
    encoding_ = IniEncoding::kUtf16Le;
    bodyBegin_ = 2;
  } else if (bytes.starts_with("\xFE\xFF")) {
    encoding_ = IniEncoding::kUtf16Be;
    bodyBegin_ = 2;
  } else if (bytes.starts_with("\xEF\xBB\xBF")) {
    encoding_ = IniEncoding::kUtf8;
    bodyBegin_ = 3;
  }
  // A stray half unit at the end of a UTF-16 file is left where it is and never parsed.
  bodyEnd_ = raw_.size() - (raw_.size() - bodyBegin_) % UnitBytes();
  // Offsets into the decoded text are 32-bit; the cache never hands in anything near that size.
  if (raw_.size() < UINT32_MAX) Index(maxBytes);
}

std::shared_ptr<const IniDocument> IniDocument::WithIndex(size_t maxBytes) const {
  return std::shared_ptr<const IniDocument>(new IniDocument(bytes_, maxBytes));
}

size_t IniDocument::MemoryBytes() const {
  return sizeof *this + raw_.capacity() + text_.capacity() * sizeof(char16_t) + entries_.capacity() * sizeof(Entry) +
         slots_.capacity() * sizeof(uint32_t);
}

void IniDocument::AppendDecoded(std::u16string& out, size_t begin, size_t end) const {
  std::string_view bytes(raw_.data() + begin, end - begin);
  if (UnitBytes() == 2) {
    for (size_t i = begin; i + 1 < end; i += 2) out += UnitAt(i);
  } else if (AllAscii(bytes)) {
    // ASCII reads the same in UTF-8 and in every ANSI page we support: no converter needed.
    const size_t at = out.size();
    out.resize(at + bytes.size());
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<ptrdiff_t>(at));
  } else {
    out += encoding_ == IniEncoding::kUtf8 ? Utf8ToUtf16(bytes) : AnsiToWide(bytes);
  }
}

std::string IniDocument::Encode(std::u16string_view text) const {
  switch (encoding_) {
    case IniEncoding::kUtf16Le:
    case IniEncoding::kUtf16Be: {
      const bool bigEndian = encoding_ == IniEncoding::kUtf16Be;
      std::string bytes(text.size() * 2, '\0');
      for (size_t i = 0; i < text.size(); ++i) {
        bytes[2 * i + (bigEndian ? 1 : 0)] = static_cast<char>(text[i] & 0xFF);
        bytes[2 * i + (bigEndian ? 0 : 1)] = static_cast<char>(text[i] >> 8);
      }
      return bytes;
    }
    case IniEncoding::kUtf8:
      return Utf16ToUtf8(text);
    case IniEncoding::kAnsi:
      break;
  }
  if (AllAscii(text)) return std::string(text.begin(), text.end());
  return WideToAnsi(text);
}

char16_t IniDocument::UnitAt(size_t pos) const {
  const auto byte = [&](size_t at) { return static_cast<char16_t>(static_cast<unsigned char>(raw_[at])); };
  switch (encoding_) {
    case IniEncoding::kUtf16Le: return static_cast<char16_t>(byte(pos) | byte(pos + 1) << 8);
    case IniEncoding::kUtf16Be: return static_cast<char16_t>(byte(pos) << 8 | byte(pos + 1));
    case IniEncoding::kAnsi:
    case IniEncoding::kUtf8: break;
  }
  return byte(pos);
}

size_t IniDocument::FindUnit(char16_t c, size_t from, size_t end) const {
  if (UnitBytes() == 1) return FindByte(raw_, static_cast<char>(c), from, end);
  while (from < end && UnitAt(from) != c) from += 2;
  return from;
}

// Lines are classified on their bytes: blanks, ';' and '=' are never a byte of another character
// in the encodings we read (UTF-16 units, UTF-8, the ANSI pages: their multi-byte characters are
// made of bytes from 0x40 up, and digits in GB18030), and a line's first byte that is no blank
// starts a character, so a '[' there is one.
template <class Visit>
void IniDocument::Walk(Visit&& visit) const {
  const size_t unit = UnitBytes();
  size_t pos = bodyBegin_;
  size_t nextCr = unit == 1 ? FindByte(raw_, '\r', pos, bodyEnd_) : 0;
  size_t nextLf = unit == 1 ? FindByte(raw_, '\n', pos, bodyEnd_) : 0;
  while (pos < bodyEnd_) {
    Line line;
    line.begin = pos;
    if (unit == 1) {
      // The next CR and LF are searched with memchr and remembered, so long lines and files
      // with only one kind of line end stay linear.
      if (nextCr < pos) nextCr = FindByte(raw_, '\r', pos, bodyEnd_);
      if (nextLf < pos) nextLf = FindByte(raw_, '\n', pos, bodyEnd_);
      pos = std::min(nextCr, nextLf);
    } else {
      while (pos < bodyEnd_ && UnitAt(pos) != u'\r' && UnitAt(pos) != u'\n') pos += unit;
    }
    line.contentEnd = pos;
    if (pos < bodyEnd_) {
      const bool cr = UnitAt(pos) == u'\r';
      pos += unit;
      if (cr && pos < bodyEnd_ && UnitAt(pos) == u'\n') pos += unit;
    }
    line.end = pos;

    line.first = line.begin;
    while (line.first < line.contentEnd && IsBlank(UnitAt(line.first))) line.first += unit;
    if (line.first == line.contentEnd) {
      line.kind = Kind::kBlank;
    } else if (UnitAt(line.first) == u';') {
      line.kind = Kind::kComment;
    } else if (UnitAt(line.first) == u'[') {
      line.kind = Kind::kSection;
    } else if (line.equals = FindUnit(u'=', line.first, line.contentEnd); line.equals < line.contentEnd) {
      line.kind = Kind::kKey;
      size_t v = line.equals + unit;
      while (v < line.contentEnd && (UnitAt(v) == u' ' || UnitAt(v) == u'\t')) v += unit;
      line.valueBegin = v;
    }
    if (!visit(line)) return;
  }
}

bool IniDocument::NameOf(const Line& line, std::u16string& out, size_t limit) const {
  const size_t unit = UnitBytes();
  // A character takes at most four bytes (GB18030), two in UTF-16: a name of more bytes than that
  // many per character of the limit has more characters.
  const size_t maxCharBytes = unit == 1 ? 4 : 2;
  auto withoutBlanks = [&](size_t begin, size_t end) {
    while (end > begin && IsBlank(UnitAt(end - unit))) end -= unit;
    return end;
  };
  auto tooLong = [&](size_t begin, size_t end) { return (end - begin) / maxCharBytes > limit; };
  out.clear();
  if (line.kind == Kind::kKey) {
    const size_t end = withoutBlanks(line.first, line.equals);
    if (tooLong(line.first, end)) return false;
    AppendDecoded(out, line.first, end);
    return out.size() <= limit;
  }
  size_t begin = line.first + unit;
  while (begin < line.contentEnd && IsBlank(UnitAt(begin))) begin += unit;
  // The name ends at the first ']'. In a double-byte page a ']' byte can be the second byte of a
  // character, so the name is decoded up to each ']' byte in turn until one reads as ']'.
  for (size_t from = begin;;) {
    const size_t close = FindUnit(u']', from, line.contentEnd);
    if (tooLong(begin, withoutBlanks(begin, close))) return false;
    if (close == line.contentEnd) {
      AppendDecoded(out, from, close);
      break;
    }
    AppendDecoded(out, from, close + unit);
    if (!out.empty() && out.back() == u']') {
      out.pop_back();
      break;
    }
    from = close + unit;
  }
  while (!out.empty() && IsBlank(out.back())) out.pop_back();
  return out.size() <= limit;
}

bool IniDocument::NameIs(const Line& line, std::u16string_view name, std::u16string& scratch) const {
  return NameOf(line, scratch, name.size()) && SameName(scratch, name);
}

void IniDocument::Index(size_t maxBytes) {
  if (MemoryBytes() > maxBytes) return;
  // What the index takes at most: every key line of a section an entry, and each name and value as
  // many characters as it has units. A file whose index would not fit is never indexed, and one
  // that fits is indexed without anything growing on the way.
  const size_t unit = UnitBytes();
  size_t keys = 0, chars = 0;
  bool inSection = false;
  Walk([&](const Line& line) {
    if (line.kind == Kind::kSection) {
      inSection = true;
      chars += (line.contentEnd - line.first) / unit;
    } else if (line.kind == Kind::kKey && inSection) {
      ++keys;
      chars += (line.equals - line.first + line.contentEnd - line.valueBegin) / unit;
    }
    return true;
  });
  auto slotsFor = [](size_t entries) { return std::bit_ceil(std::max<size_t>(8, 2 * entries)); };
  if (MemoryBytes() + chars * sizeof(char16_t) + keys * sizeof(Entry) + slotsFor(keys) * sizeof(uint32_t) > maxBytes)
    return;

  text_.reserve(chars);
  entries_.reserve(keys);
  slots_.assign(slotsFor(keys), 0);
  std::u16string section, key;
  std::optional<Span> sectionSpan;  // the section's name in text_, once one of its keys is there
  inSection = false;
  Walk([&](const Line& line) {
    if (line.kind == Kind::kSection) {
      NameOf(line, section);
      sectionSpan.reset();
      inSection = true;
    } else if (line.kind == Kind::kKey && inSection) {
      NameOf(line, key);
      Add(section, sectionSpan, key, line);
    }
    return true;
  });
  // Duplicate keys, trimmed blanks and quotes leave room unused: give it back when it is worth a copy.
  if (text_.capacity() - text_.size() > text_.size() / 8) text_.shrink_to_fit();
  if (entries_.capacity() - entries_.size() > entries_.size() / 8) entries_.shrink_to_fit();
  if (slotsFor(entries_.size()) < slots_.size()) Rehash(slotsFor(entries_.size()));
  indexed_ = true;
}

IniDocument::Span IniDocument::Append(std::u16string_view text) {
  Span span{static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(text.size())};
  text_ += text;
  return span;
}

size_t IniDocument::AppendValue(std::u16string& out, const Line& line) const {
  const size_t start = out.size();
  AppendDecoded(out, line.valueBegin, line.contentEnd);
  const std::u16string_view value = StripQuotes(TrimBlanks(std::u16string_view(out).substr(start)));
  const size_t offset = static_cast<size_t>(value.data() - out.data());
  out.resize(offset + value.size());
  return offset;
}

void IniDocument::Add(std::u16string_view section, std::optional<Span>& sectionSpan, std::u16string_view key,
                      const Line& line) {
  // Index sized the table for every key line: it stays at most half full.
  const uint32_t hash = Hash(section, key);
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  for (; slots_[i] != 0; i = (i + 1) & mask) {
    // The first of duplicate keys wins: a later one is dropped.
    const Entry& entry = entries_[slots_[i] - 1];
    if (entry.hash == hash && SameName(View(entry.section), section) && SameName(View(entry.key), key)) return;
  }
  if (!sectionSpan) sectionSpan = Append(section);
  Entry entry{hash, *sectionSpan, Append(key), {}};
  const size_t value = AppendValue(text_, line);
  entry.value = Span{static_cast<uint32_t>(value), static_cast<uint32_t>(text_.size() - value)};
  entries_.push_back(entry);
  slots_[i] = static_cast<uint32_t>(entries_.size());
}

void IniDocument::Rehash(size_t size) {
  std::vector<uint32_t> slots(size, 0);
  const size_t mask = slots.size() - 1;
  for (size_t n = 0; n < entries_.size(); ++n) {
    size_t i = entries_[n].hash & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = static_cast<uint32_t>(n + 1);
  }
  slots_ = std::move(slots);
}

std::optional<std::u16string> IniDocument::Find(std::u16string_view section, std::u16string_view key) const {
  section = TrimBlanks(section);
  key = TrimBlanks(key);
  if (indexed_) {
    const uint32_t hash = Hash(section, key);
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask; slots_[i] != 0; i = (i + 1) & mask) {
      const Entry& entry = entries_[slots_[i] - 1];
      if (entry.hash == hash && SameName(View(entry.section), section) && SameName(View(entry.key), key))
        return std::u16string(View(entry.value));
    }
    return std::nullopt;
  }
  // No index: the first such key as the lines come, which is the one the index would keep.
  std::optional<std::u16string> value;
  std::u16string name;
  bool inSection = false;
  Walk([&](const Line& line) {
    if (line.kind == Kind::kSection) {
      inSection = NameIs(line, section, name);
    } else if (inSection && line.kind == Kind::kKey && NameIs(line, key, name)) {
      std::u16string& text = value.emplace();
      text.erase(0, AppendValue(text, line));
      return false;
    }
    return true;
  });
  return value;
}

std::optional<std::string> IniDocument::SetValue(std::u16string_view section, std::u16string_view key,
                                                 std::u16string_view value) const {
  section = TrimBlanks(section);
  key = TrimBlanks(key);
  const std::string encodedValue = Encode(value);

  bool sawSection = false;  // a section of that name came
  bool inSection = false;   // in a section of that name
  bool inFirst = false;     // in the first of them, where a new key goes
  size_t after = 0;         // the line after which a new key goes: its end ...
  bool afterOpen = false;   // ... and whether it lacks a line end
  bool lastOpen = false;    // the file's last line lacks a line end
  std::optional<std::string> replaced;
  bool same = false;
  std::u16string name;
  Walk([&](const Line& line) {
    lastOpen = line.end == line.contentEnd;
    if (line.kind == Kind::kSection) {
      inSection = NameIs(line, section, name);
      inFirst = inSection && !sawSection;
      if (inFirst) {
        sawSection = true;
        after = line.end;
        afterOpen = lastOpen;
      }
      return true;
    }
    if (inSection && line.kind == Kind::kKey && NameIs(line, key, name)) {
      // Replace the value only: the key's spelling and the blanks around '=' stay as they were.
      std::string_view old(raw_.data() + line.valueBegin, line.contentEnd - line.valueBegin);
      if (old == encodedValue) {
        same = true;
        return false;
      }
      std::string out;
      out.reserve(raw_.size() + encodedValue.size());
      out.append(raw_, 0, line.valueBegin);
      out += encodedValue;
      out.append(raw_, line.contentEnd);
      replaced = std::move(out);
      return false;
    }
    // After the section's last entry, so blank lines and comments that lead into the next section
    // stay in front of it.
    if (inFirst && (line.kind == Kind::kKey || line.kind == Kind::kOther)) {
      after = line.end;
      afterOpen = lastOpen;
    }
    return true;
  });
  if (same) return Unchanged();
  if (replaced) return replaced;

  // The result is reserved whole, so the file is never copied twice on the way.
  std::u16string keyLine(key);
  keyLine += u'=';
  keyLine += value;
  const std::string keyBytes = Encode(keyLine);
  const std::string lineEnd = LineEnd();
  std::string out;
  if (sawSection) {
    out.reserve(raw_.size() + keyBytes.size() + 2 * lineEnd.size());
    out.append(raw_, 0, after);
    if (afterOpen) out += lineEnd;
    out += keyBytes;
    out += lineEnd;
    out.append(raw_, after);
    return out;
  }

  std::u16string sectionLine = u"[";
  sectionLine += section;
  sectionLine += u']';
  const std::string sectionBytes = Encode(sectionLine);
  out.reserve(raw_.size() + sectionBytes.size() + keyBytes.size() + 3 * lineEnd.size());
  out.append(raw_, 0, bodyEnd_);
  if (lastOpen) out += lineEnd;
  out += sectionBytes;
  out += lineEnd;
  out += keyBytes;
  out += lineEnd;
  out.append(raw_, bodyEnd_);
  return out;
}

std::optional<std::string> IniDocument::DeleteKey(std::u16string_view section, std::u16string_view key) const {
  section = TrimBlanks(section);
  key = TrimBlanks(key);
  std::string out;
  bool changed = false;
  bool inSection = false;
  size_t kept = 0;  // raw bytes before this offset are already in out
  std::u16string name;
  Walk([&](const Line& line) {
    if (line.kind == Kind::kSection) {
      inSection = NameIs(line, section, name);
    } else if (inSection && line.kind == Kind::kKey && NameIs(line, key, name)) {
      if (!changed) out.reserve(raw_.size());
      out.append(raw_, kept, line.begin - kept);
      kept = line.end;
      changed = true;
    }
    return true;
  });
  if (!changed) return Unchanged();
  out.append(raw_, kept);
  return out;
}

std::optional<std::string> IniDocument::DeleteSection(std::u16string_view section) const {
  section = TrimBlanks(section);
  std::string out;
  bool changed = false;
  bool dropping = false;
  size_t kept = 0;
  std::u16string name;
  Walk([&](const Line& line) {
    if (line.kind == Kind::kSection) {
      const bool match = NameIs(line, section, name);
      if (match && !dropping) {
        if (!changed) out.reserve(raw_.size());
        out.append(raw_, kept, line.begin - kept);
        changed = true;
      } else if (!match && dropping) {
        kept = line.begin;
      }
      dropping = match;
    }
    return true;
  });
  if (!changed) return Unchanged();
  if (!dropping) out.append(raw_, kept);
  else out.append(raw_, bodyEnd_);  // keep a stray half unit where it was
  return out;
}

}  // namespace qm::win
