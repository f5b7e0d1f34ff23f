#include "platform/win/ini_document.h"

#include <cstring>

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

uint64_t IniDocument::Hash(std::u16string_view section, std::u16string_view key) {
  // FNV-1a over the folded units; the separator keeps ("ab","c") apart from ("a","bc").
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](char16_t c) {
    h ^= c;
    h *= 1099511628211ull;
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

IniDocument::IniDocument(std::string raw) : raw_(std::move(raw)) {
  // Offsets into the decoded text are 32-bit; the cache never hands in anything near that size.
  if (raw_.size() < UINT32_MAX) Split();
}

void IniDocument::AppendDecoded(size_t begin, size_t end) {
  std::string_view bytes(raw_.data() + begin, end - begin);
  if (encoding_ == IniEncoding::kUtf16Le) {
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
      text_ += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8);
  } else if (AllAscii(bytes)) {
    // ASCII reads the same in UTF-8 and in every ANSI page we support: no converter needed.
    text_.append(bytes.begin(), bytes.end());
  } else {
    text_ += encoding_ == IniEncoding::kUtf8 ? Utf8ToUtf16(bytes) : AnsiToWide(bytes);
  }
}

std::string IniDocument::Encode(std::u16string_view text) const {
  switch (encoding_) {
    case IniEncoding::kUtf16Le: {
      std::string bytes(text.size() * 2, '\0');
      for (size_t i = 0; i < text.size(); ++i) {
        bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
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

void IniDocument::Split() {
  const std::string_view raw = raw_;
  if (raw.starts_with("\xFF\xFE")) {
    encoding_ = IniEncoding::kUtf16Le;
    bodyBegin_ = 2;
  } else if (raw.starts_with("\xEF\xBB\xBF")) {
    encoding_ = IniEncoding::kUtf8;
    bodyBegin_ = 3;
  }
  const size_t unit = encoding_ == IniEncoding::kUtf16Le ? 2 : 1;
  // A stray half unit at the end of a UTF-16 file is left where it is and never parsed.
  bodyEnd_ = raw.size() - (raw.size() - bodyBegin_) % unit;
  auto at = [&](size_t pos) -> char16_t {
    if (unit == 1) return static_cast<unsigned char>(raw[pos]);
    return static_cast<char16_t>(static_cast<unsigned char>(raw[pos]) | static_cast<unsigned char>(raw[pos + 1]) << 8);
  };

  text_.reserve((bodyEnd_ - bodyBegin_) / unit);
  lines_.reserve((bodyEnd_ - bodyBegin_) / (16 * unit) + 1);
  std::vector<Entry> keys;
  Span section;
  bool inSection = false;
  size_t pos = bodyBegin_;
  size_t nextCr = unit == 1 ? FindByte(raw, '\r', pos, bodyEnd_) : 0;
  size_t nextLf = unit == 1 ? FindByte(raw, '\n', pos, bodyEnd_) : 0;
  while (pos < bodyEnd_) {
    Line line;
    line.begin = pos;
    if (unit == 1) {
      // The next CR and LF are searched with memchr and remembered, so long lines and files
      // with only one kind of line end stay linear.
      if (nextCr < pos) nextCr = FindByte(raw, '\r', pos, bodyEnd_);
      if (nextLf < pos) nextLf = FindByte(raw, '\n', pos, bodyEnd_);
      pos = std::min(nextCr, nextLf);
    } else {
      while (pos < bodyEnd_ && at(pos) != u'\r' && at(pos) != u'\n') pos += unit;
    }
    line.contentEnd = pos;
    if (pos < bodyEnd_) {
      const bool cr = at(pos) == u'\r';
      pos += unit;
      if (cr && pos < bodyEnd_ && at(pos) == u'\n') pos += unit;
    }
    line.end = pos;

    const size_t textBegin = text_.size();
    AppendDecoded(line.begin, line.contentEnd);
    const std::u16string_view text = std::u16string_view(text_).substr(textBegin);
    const std::u16string_view trimmed = TrimBlanks(text);
    auto span = [&](std::u16string_view piece) {
      return Span{static_cast<uint32_t>(piece.data() - text_.data()), static_cast<uint32_t>(piece.size())};
    };
    if (trimmed.empty()) {
      line.kind = Kind::kBlank;
    } else if (trimmed.front() == u';') {
      line.kind = Kind::kComment;
    } else if (trimmed.front() == u'[') {
      line.kind = Kind::kSection;
      std::u16string_view name = trimmed.substr(1);
      line.name = span(TrimBlanks(name.substr(0, name.find(u']'))));
      section = line.name;
      inSection = true;
    } else if (size_t eq = text.find(u'='); eq != std::u16string_view::npos) {
      // The byte offset of the value: '=' is a single unit in every encoding we read, and in the
      // double-byte ANSI pages it can never be a trail byte.
      size_t v = line.begin;
      while (v < line.contentEnd && at(v) != u'=') v += unit;
      if (v < line.contentEnd) {
        line.kind = Kind::kKey;
        line.name = span(TrimBlanks(text.substr(0, eq)));
        v += unit;
        while (v < line.contentEnd && (at(v) == u' ' || at(v) == u'\t')) v += unit;
        line.valueBegin = v;
        if (inSection)
          keys.push_back(Entry{0, section, line.name, span(StripQuotes(TrimBlanks(text.substr(eq + 1)))), true});
      }
    }
    lines_.push_back(line);
  }

  size_t slots = 8;
  while (slots < 2 * keys.size()) slots *= 2;
  table_.resize(slots);
  for (Entry& entry : keys) {
    entry.hash = Hash(View(entry.section), View(entry.key));
    Insert(entry);
  }
}

void IniDocument::Insert(const Entry& entry) {
  const size_t mask = table_.size() - 1;
  for (size_t i = entry.hash & mask;; i = (i + 1) & mask) {
    Entry& slot = table_[i];
    if (!slot.used) {
      slot = entry;
      return;
    }
    // The first of duplicate keys wins: a later one is dropped.
    if (slot.hash == entry.hash && SameName(View(slot.section), View(entry.section)) &&
        SameName(View(slot.key), View(entry.key)))
      return;
  }
}

std::optional<std::u16string_view> IniDocument::Find(std::u16string_view section, std::u16string_view key) const {
  if (table_.empty()) return std::nullopt;
  section = TrimBlanks(section);
  key = TrimBlanks(key);
  const uint64_t hash = Hash(section, key);
  const size_t mask = table_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Entry& slot = table_[i];
    if (!slot.used) return std::nullopt;
    if (slot.hash == hash && SameName(View(slot.section), section) && SameName(View(slot.key), key))
      return View(slot.value);
  }
}

std::optional<std::string> IniDocument::SetValue(std::u16string_view section, std::u16string_view key,
                                                 std::u16string_view value) const {
  section = TrimBlanks(section);
  key = TrimBlanks(key);
  const std::string encodedValue = Encode(value);

  std::optional<size_t> firstSection;
  bool inSection = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const Line& line = lines_[i];
    if (line.kind == Kind::kSection) {
      inSection = SameName(View(line.name), section);
      if (inSection && !firstSection) firstSection = i;
    } else if (inSection && line.kind == Kind::kKey && SameName(View(line.name), key)) {
      // Replace the value only: the key's spelling and the blanks around '=' stay as they were.
      std::string_view old(raw_.data() + line.valueBegin, line.contentEnd - line.valueBegin);
      if (old == encodedValue) return Unchanged();
      std::string out;
      out.reserve(raw_.size() + encodedValue.size());
      out.append(raw_, 0, line.valueBegin);
      out += encodedValue;
      out.append(raw_, line.contentEnd);
      return out;
    }
  }

  std::u16string keyLine(key);
  keyLine += u'=';
  keyLine += value;
  std::string out;
  if (firstSection) {
    // After the section's last entry, so blank lines and comments that lead into the next section
    // stay in front of it.
    size_t after = *firstSection;
    for (size_t j = after + 1; j < lines_.size() && lines_[j].kind != Kind::kSection; ++j)
      if (lines_[j].kind == Kind::kKey || lines_[j].kind == Kind::kOther) after = j;
    const Line& line = lines_[after];
    out.reserve(raw_.size() + keyLine.size() + 4);
    out.append(raw_, 0, line.end);
    if (line.end == line.contentEnd) out += LineEnd();
    out += Encode(keyLine);
    out += LineEnd();
    out.append(raw_, line.end);
    return out;
  }

  std::u16string sectionLine = u"[";
  sectionLine += section;
  sectionLine += u']';
  out.reserve(raw_.size() + sectionLine.size() + keyLine.size() + 6);
  out.append(raw_, 0, bodyEnd_);
  if (!lines_.empty() && lines_.back().end == lines_.back().contentEnd) out += LineEnd();
  out += Encode(sectionLine);
  out += LineEnd();
  out += Encode(keyLine);
  out += LineEnd();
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
  for (const Line& line : lines_) {
    if (line.kind == Kind::kSection) {
      inSection = SameName(View(line.name), section);
    } else if (inSection && line.kind == Kind::kKey && SameName(View(line.name), key)) {
      out.append(raw_, kept, line.begin - kept);
      kept = line.end;
      changed = true;
    }
  }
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
  for (const Line& line : lines_) {
    if (line.kind == Kind::kSection) {
      const bool match = SameName(View(line.name), section);
      if (match && !dropping) {
        out.append(raw_, kept, line.begin - kept);
        changed = true;
      } else if (!match && dropping) {
        kept = line.begin;
      }
      dropping = match;
    }
  }
  if (!changed) return Unchanged();
  if (!dropping) out.append(raw_, kept);
  else out.append(raw_, bodyEnd_);  // keep a stray half unit where it was
  return out;
}

}  // namespace qm::win
