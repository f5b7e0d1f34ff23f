#include "platform/win/ini_document.h"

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

size_t IniDocument::NameHash::Hash(std::u16string_view section, std::u16string_view key) {
  // FNV-1a over the folded units; the separator keeps ("ab","c") apart from ("a","bc").
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](char16_t c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  for (char16_t c : section) mix(Fold(c));
  mix(0xFFFF);
  for (char16_t c : key) mix(Fold(c));
  return static_cast<size_t>(h);
}

bool IniDocument::NameEq::operator()(const NameView& a, const NameKey& b) const {
  if (a.section.size() != b.section.size() || a.key.size() != b.key.size()) return false;
  for (size_t i = 0; i < a.section.size(); ++i)
    if (Fold(a.section[i]) != b.section[i]) return false;
  for (size_t i = 0; i < a.key.size(); ++i)
    if (Fold(a.key[i]) != b.key[i]) return false;
  return true;
}

IniDocument::IniDocument(std::string raw) : raw_(std::move(raw)) { Split(); }

std::u16string IniDocument::Decode(size_t begin, size_t end) const {
  std::string_view bytes(raw_.data() + begin, end - begin);
  switch (encoding_) {
    case IniEncoding::kUtf16Le: {
      std::u16string text(bytes.size() / 2, u'\0');
      for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                        static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
      return text;
    }
    case IniEncoding::kUtf8:
      return Utf8ToUtf16(bytes);
    case IniEncoding::kAnsi:
      break;
  }
  if (AllAscii(bytes)) return std::u16string(bytes.begin(), bytes.end());
  return AnsiToWide(bytes);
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

  bool inSection = false;
  std::u16string foldedSection;
  size_t pos = bodyBegin_;
  while (pos < bodyEnd_) {
    Line line;
    line.begin = pos;
    while (pos < bodyEnd_ && at(pos) != u'\r' && at(pos) != u'\n') pos += unit;
    line.contentEnd = pos;
    if (pos < bodyEnd_) {
      const bool cr = at(pos) == u'\r';
      pos += unit;
      if (cr && pos < bodyEnd_ && at(pos) == u'\n') pos += unit;
    }
    line.end = pos;

    const std::u16string text = Decode(line.begin, line.contentEnd);
    const std::u16string_view trimmed = TrimBlanks(text);
    if (trimmed.empty()) {
      line.kind = Kind::kBlank;
    } else if (trimmed.front() == u';') {
      line.kind = Kind::kComment;
    } else if (trimmed.front() == u'[') {
      line.kind = Kind::kSection;
      std::u16string_view name = trimmed.substr(1);
      name = TrimBlanks(name.substr(0, name.find(u']')));
      line.name = name;
      inSection = true;
      foldedSection.assign(name.size(), u'\0');
      for (size_t i = 0; i < name.size(); ++i) foldedSection[i] = Fold(name[i]);
    } else if (size_t eq = text.find(u'='); eq != std::u16string::npos) {
      line.kind = Kind::kKey;
      line.name = TrimBlanks(std::u16string_view(text).substr(0, eq));
      // The byte offset of the value: '=' is a single unit in every encoding we read, and in the
      // double-byte ANSI pages it can never be a trail byte.
      size_t v = line.begin;
      while (at(v) != u'=') v += unit;
      v += unit;
      while (v < line.contentEnd && (at(v) == u' ' || at(v) == u'\t')) v += unit;
      line.valueBegin = v;
      if (inSection) {
        NameKey key{foldedSection, std::u16string(line.name.size(), u'\0')};
        for (size_t i = 0; i < line.name.size(); ++i) key.key[i] = Fold(line.name[i]);
        values_.try_emplace(std::move(key), StripQuotes(TrimBlanks(std::u16string_view(text).substr(eq + 1))));
      }
    } else {
      line.kind = Kind::kOther;
    }
    lines_.push_back(std::move(line));
  }
}

const std::u16string* IniDocument::Find(std::u16string_view section, std::u16string_view key) const {
  auto it = values_.find(NameView{TrimBlanks(section), TrimBlanks(key)});
  return it == values_.end() ? nullptr : &it->second;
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
      inSection = EqualsNoCase(line.name, section);
      if (inSection && !firstSection) firstSection = i;
    } else if (inSection && line.kind == Kind::kKey && EqualsNoCase(line.name, key)) {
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
      inSection = EqualsNoCase(line.name, section);
    } else if (inSection && line.kind == Kind::kKey && EqualsNoCase(line.name, key)) {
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
      const bool match = EqualsNoCase(line.name, section);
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
