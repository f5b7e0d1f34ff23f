#include "platform/win/ini_document.h"

#include <algorithm>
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

IniDocument::IniDocument(std::string raw) : IniDocument(std::move(raw), ForEdit{}) {
  // Offsets into the decoded text are 32-bit; the cache never hands in anything near that size.
  if (raw_.size() < UINT32_MAX) Index();
}

IniDocument::IniDocument(std::string raw, ForEdit) : raw_(std::move(raw)) {
  if (std::string_view(raw_).starts_with("\xFF\xFE")) {
    encoding_ = IniEncoding::kUtf16Le;
    bodyBegin_ = 2;
  } else if (std::string_view(raw_).starts_with("\xEF\xBB\xBF")) {
    encoding_ = IniEncoding::kUtf8;
    bodyBegin_ = 3;
  }
  const size_t unit = encoding_ == IniEncoding::kUtf16Le ? 2 : 1;
  // A stray half unit at the end of a UTF-16 file is left where it is and never parsed.
  bodyEnd_ = raw_.size() - (raw_.size() - bodyBegin_) % unit;
}

size_t IniDocument::MemoryBytes() const {
  return sizeof *this + raw_.capacity() + text_.capacity() * sizeof(char16_t) + entries_.capacity() * sizeof(Entry) +
         slots_.capacity() * sizeof(uint32_t);
}

void IniDocument::AppendDecoded(std::u16string& out, size_t begin, size_t end) const {
  std::string_view bytes(raw_.data() + begin, end - begin);
  if (encoding_ == IniEncoding::kUtf16Le) {
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
      out += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8);
  } else if (AllAscii(bytes)) {
    // ASCII reads the same in UTF-8 and in every ANSI page we support: no converter needed.
    out.append(bytes.begin(), bytes.end());
  } else {
    out += encoding_ == IniEncoding::kUtf8 ? Utf8ToUtf16(bytes) : AnsiToWide(bytes);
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

template <class Visit>
void IniDocument::Walk(Visit&& visit) const {
  const std::string_view raw = raw_;
  const size_t unit = encoding_ == IniEncoding::kUtf16Le ? 2 : 1;
  auto at = [&](size_t pos) -> char16_t {
    if (unit == 1) return static_cast<unsigned char>(raw[pos]);
    return static_cast<char16_t>(static_cast<unsigned char>(raw[pos]) | static_cast<unsigned char>(raw[pos + 1]) << 8);
  };
  std::u16string text;  // the current line, decoded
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

    text.clear();
    AppendDecoded(text, line.begin, line.contentEnd);
    const std::u16string_view trimmed = TrimBlanks(text);
    if (trimmed.empty()) {
      line.kind = Kind::kBlank;
    } else if (trimmed.front() == u';') {
      line.kind = Kind::kComment;
    } else if (trimmed.front() == u'[') {
      line.kind = Kind::kSection;
      std::u16string_view name = trimmed.substr(1);
      line.name = TrimBlanks(name.substr(0, name.find(u']')));
    } else if (size_t eq = text.find(u'='); eq != std::u16string::npos) {
      // The byte offset of the value: '=' is a single unit in every encoding we read, and in the
      // double-byte ANSI pages it can never be a trail byte.
      size_t v = line.begin;
      while (v < line.contentEnd && at(v) != u'=') v += unit;
      if (v < line.contentEnd) {
        line.kind = Kind::kKey;
        line.name = TrimBlanks(std::u16string_view(text).substr(0, eq));
        line.value = StripQuotes(TrimBlanks(std::u16string_view(text).substr(eq + 1)));
        v += unit;
        while (v < line.contentEnd && (at(v) == u' ' || at(v) == u'\t')) v += unit;
        line.valueBegin = v;
      }
    }
    if (!visit(line)) return;
  }
}

void IniDocument::Index() {
  std::u16string section;
  std::optional<Span> sectionSpan;  // the section's name in text_, once one of its keys is there
  bool inSection = false;
  Walk([&](const Line& line) {
    if (line.kind == Kind::kSection) {
      section.assign(line.name);
      sectionSpan.reset();
      inSection = true;
    } else if (line.kind == Kind::kKey && inSection) {
      Add(section, sectionSpan, line);
    }
    return true;
  });
  text_.shrink_to_fit();
  entries_.shrink_to_fit();
}

IniDocument::Span IniDocument::Append(std::u16string_view text) {
  Span span{static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(text.size())};
  text_ += text;
  return span;
}

void IniDocument::Add(std::u16string_view section, std::optional<Span>& sectionSpan, const Line& line) {
  if (2 * (entries_.size() + 1) > slots_.size()) Grow();
  const uint32_t hash = Hash(section, line.name);
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  for (; slots_[i] != 0; i = (i + 1) & mask) {
    // The first of duplicate keys wins: a later one is dropped.
    const Entry& entry = entries_[slots_[i] - 1];
    if (entry.hash == hash && SameName(View(entry.section), section) && SameName(View(entry.key), line.name)) return;
  }
  if (!sectionSpan) sectionSpan = Append(section);
  Entry entry{hash, *sectionSpan, Append(line.name), {}};
  entry.value = Append(line.value);
  entries_.push_back(entry);
  slots_[i] = static_cast<uint32_t>(entries_.size());
}

void IniDocument::Grow() {
  std::vector<uint32_t> slots(std::max<size_t>(8, 2 * slots_.size()), 0);
  const size_t mask = slots.size() - 1;
  for (size_t n = 0; n < entries_.size(); ++n) {
    size_t i = entries_[n].hash & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = static_cast<uint32_t>(n + 1);
  }
  slots_ = std::move(slots);
}

std::optional<std::u16string_view> IniDocument::Find(std::u16string_view section, std::u16string_view key) const {
  if (slots_.empty()) return std::nullopt;
  section = TrimBlanks(section);
  key = TrimBlanks(key);
  const uint32_t hash = Hash(section, key);
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask; slots_[i] != 0; i = (i + 1) & mask) {
    const Entry& entry = entries_[slots_[i] - 1];
    if (entry.hash == hash && SameName(View(entry.section), section) && SameName(View(entry.key), key))
      return View(entry.value);
  }
  return std::nullopt;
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
  Walk([&](const Line& line) {
    lastOpen = line.end == line.contentEnd;
    if (line.kind == Kind::kSection) {
      inSection = SameName(line.name, section);
      inFirst = inSection && !sawSection;
      if (inFirst) {
        sawSection = true;
        after = line.end;
        afterOpen = lastOpen;
      }
      return true;
    }
    if (inSection && line.kind == Kind::kKey && SameName(line.name, key)) {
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

  std::u16string keyLine(key);
  keyLine += u'=';
  keyLine += value;
  std::string out;
  if (sawSection) {
    out.reserve(raw_.size() + keyLine.size() + 4);
    out.append(raw_, 0, after);
    if (afterOpen) out += LineEnd();
    out += Encode(keyLine);
    out += LineEnd();
    out.append(raw_, after);
    return out;
  }

  std::u16string sectionLine = u"[";
  sectionLine += section;
  sectionLine += u']';
  out.reserve(raw_.size() + sectionLine.size() + keyLine.size() + 6);
  out.append(raw_, 0, bodyEnd_);
  if (lastOpen) out += LineEnd();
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
  Walk([&](const Line& line) {
    if (line.kind == Kind::kSection) {
      inSection = SameName(line.name, section);
    } else if (inSection && line.kind == Kind::kKey && SameName(line.name, key)) {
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
  Walk([&](const Line& line) {
    if (line.kind == Kind::kSection) {
      const bool match = SameName(line.name, section);
      if (match && !dropping) {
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
