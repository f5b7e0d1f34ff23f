// The node scanner and the token operations of the XML reader.
#include <algorithm>

#include "agents/core/xml/xml_doc.h"
#include "agents/core/xml/xml_text_util.h"

namespace qm {
namespace {

using xml::IsSpace;

// Characters that may follow < in a start tag: A-Z, _, :, and everything above the grave accent.
inline bool IsNameStart(char16_t c) { return (c >= u'A' && c <= u'Z') || c == u'_' || c == u':' || c > 0x60; }
inline bool IsNameEnd(char16_t c) { return IsSpace(c) || c == u'/' || c == u'>'; }
inline bool IsAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// What one scan found, before any text is built (nested doctype nodes only need the extent).
struct ScanOut {
  int32_t kind = 0;
  int32_t last = 0;                      // offset of the node's last character
  uint32_t flags = 0;
  int32_t nameStart = 0;
  int32_t nameLength = 0;
  int32_t endNameStart = 0;              // end tags: the name, inclusive bounds
  int32_t endNameEnd = -1;
  const char16_t* problem = nullptr;     // unreadable node: what was incorrect
  const char16_t* unterminated = nullptr;  // the text ended inside the node: its description
};

class Scanner {
 public:
  Scanner(const char16_t* t, int32_t n) : t_(t), n_(n) {}

  // Scans the node at pos (pos < n, t[pos] is any character).
  __attribute__((always_inline)) void Scan(int32_t pos, bool inDoctype, ScanOut& out) const {
    out.flags = 0;
    out.problem = nullptr;
    out.unterminated = nullptr;
    out.nameStart = pos;
    out.nameLength = 0;
    const char16_t c = t_[pos];
    if (c != u'<') return ScanText(pos, out);
    if (pos + 1 >= n_) return Unterminated(u"tag", out);
    const char16_t c1 = t_[pos + 1];
    if (IsNameStart(c1)) return ScanStartTag(pos, out);
    switch (c1) {
      case u'/': return ScanEndTag(pos, out);
      case u'?': return ScanProcessing(pos, out);
      case u'!': return ScanBang(pos, inDoctype, out);
      default: return Unreadable(pos + 1, u"tag name character", out);
    }
  }

 private:
  void ScanText(int32_t pos, ScanOut& out) const {
    int32_t i = pos;
    if (IsSpace(t_[i])) {
      while (i < n_ && IsSpace(t_[i])) ++i;
      if (i >= n_ || t_[i] == u'<') {
        out.kind = kXmlNodeWhitespace;
        out.last = i - 1;
        return;
      }
    }
    out.kind = kXmlNodeText;
    while (i < n_ && t_[i] != u'<' && t_[i] != u'>') ++i;
    out.last = (i < n_ && t_[i] == u'>') ? i : i - 1;
  }

  void ScanStartTag(int32_t pos, ScanOut& out) const {
    out.kind = kXmlNodeStartTag;
    int32_t i = pos + 1;
    out.nameStart = i;
    while (i < n_ && !IsNameEnd(t_[i])) ++i;
    out.nameLength = i - out.nameStart;
    const int32_t nameLast = i - 1;
    // Quoted attribute values may hold >, / and <; an unquoted value is not quoted.
    for (;;) {
      while (i < n_ && t_[i] != u'>' && t_[i] != u'=') ++i;
      if (i >= n_ || t_[i] == u'>') break;
      if (t_[i - 1] == u'=') {  // only an = that does not follow another opens a value
        ++i;
        continue;
      }
      ++i;
      while (i < n_ && IsSpace(t_[i])) ++i;
      if (i >= n_) break;
      const char16_t c = t_[i];
      if (c == u'"' || c == u'\'') {
        ++i;
        while (i < n_ && t_[i] != c) ++i;
        if (i >= n_) break;
        ++i;
        continue;
      }
      if (c == u'>') break;
      ++i;  // the first character of an unquoted value
    }
    if (i >= n_) return Unterminated(u"Element tag", out);
    out.last = i;
    const int32_t slash = i - 1;
    if (slash > pos + 1 && t_[slash] == u'/') {
      const char16_t before = t_[slash - 1];
      if (IsSpace(before) || before == u'"' || before == u'\'' || slash - 1 == nameLast)
        out.flags |= kXmlNodeEmptyElement;
    }
  }

  void ScanEndTag(int32_t pos, ScanOut& out) const {
    out.kind = kXmlNodeEndTag;
    int32_t i = pos + 2;
    out.endNameStart = i;
    while (i < n_ && !IsNameEnd(t_[i])) ++i;
    out.endNameEnd = i - 1;
    while (i < n_ && t_[i] != u'>') ++i;
    if (i >= n_) return Unterminated(u"Element end tag", out);
    out.last = i;
  }

  void ScanProcessing(int32_t pos, ScanOut& out) const {
    out.kind = kXmlNodeProcessing;
    int32_t i = pos + 2;
    out.nameStart = i;
    while (i < n_ && !IsNameEnd(t_[i])) ++i;
    out.nameLength = i - out.nameStart;
    const int32_t last = FindMark(pos + 2, u'?', 0);
    if (last < 0) return Unterminated(u"Processing instruction", out);
    out.last = last;
  }

  void ScanBang(int32_t pos, bool inDoctype, ScanOut& out) const {
    if (pos + 2 >= n_) return Unterminated(u"tag", out);
    const char16_t c2 = t_[pos + 2];
    if (c2 == u'-') {
      if (pos + 3 >= n_ || t_[pos + 3] != u'-') return Unreadable(pos + 3, u"comment tag", out);
      out.kind = kXmlNodeComment;
      const int32_t last = FindMark(pos + 4, u'-', u'-');
      if (last < 0) return Unterminated(u"Comment", out);
      out.last = last;
      return;
    }
    if (c2 == u'[' && !inDoctype) {
      if (pos + 3 >= n_ || t_[pos + 3] != u'C') return Unreadable(pos + 3, u"tag", out);
      out.kind = kXmlNodeCData;
      const int32_t last = FindMark(pos + 4, u']', u']');
      if (last < 0) return Unterminated(u"CDATA Section", out);
      out.last = last;
      return;
    }
    if (c2 == u'D' && !inDoctype) return ScanDoctype(pos, out);
    if (c2 == u'E' || c2 == u'A' || c2 == u'N') {
      out.kind = kXmlNodeDoctype;
      const int32_t last = FindDeclarationEnd(pos + 3);
      if (last < 0) return Unterminated(u"Doctype", out);
      out.last = last;
      return;
    }
    Unreadable(pos + 2, u"! tag", out);
  }

  // The declaration runs to the first > at its own level; nested nodes are part of it.
  void ScanDoctype(int32_t pos, ScanOut& out) const {
    out.kind = kXmlNodeDoctype;
    int32_t i = pos + 3;
    ScanOut nested;
    while (i < n_) {
      const char16_t c = t_[i];
      if (c == u'>') {
        out.last = i;
        return;
      }
      if (c == u'<') {
        ScanNested(i, nested);
        if (nested.unterminated) break;
        i = nested.last + 1;
        continue;
      }
      ++i;
    }
    out.kind = kXmlNodeDoctype;
    Unterminated(u"Doctype", out);
  }

  // Out of line, so the top-level scan can be inlined into its caller.
  __attribute__((noinline)) void ScanNested(int32_t pos, ScanOut& out) const { Scan(pos, true, out); }

  // A > whose two preceding characters are first, second (second 0: one preceding character).
  int32_t FindMark(int32_t from, char16_t first, char16_t second) const {
    for (int32_t i = from; i < n_; ++i) {
      if (t_[i] != u'>') continue;
      if (second == 0) {
        if (t_[i - 1] == first) return i;
      } else if (t_[i - 1] == second && t_[i - 2] == first) {
        return i;
      }
    }
    return -1;
  }

  // Markup declarations honour quotes: a > inside a quoted literal does not end them.
  int32_t FindDeclarationEnd(int32_t from) const {
    char16_t quote = 0;
    for (int32_t i = from; i < n_; ++i) {
      const char16_t c = t_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == u'"' || c == u'\'') {
        quote = c;
      } else if (c == u'>') {
        return i;
      }
    }
    return -1;
  }

  // An unreadable node ends at the next > or before the next <.
  void Unreadable(int32_t from, const char16_t* problem, ScanOut& out) const {
    out.kind = kXmlNodeUnreadable;
    int32_t i = from;
    while (i < n_ && t_[i] != u'>' && t_[i] != u'<') ++i;
    if (i >= n_) return Unterminated(u"tag", out);
    out.problem = problem;
    out.last = t_[i] == u'>' ? i : i - 1;
  }

  void Unterminated(const char16_t* description, ScanOut& out) const {
    out.kind = kXmlNodeUnreadable;
    out.problem = nullptr;
    out.unterminated = description;
    out.last = n_ - 1;
  }

  const char16_t* t_;
  int32_t n_;
};

}  // namespace

int CompareNoCaseAscii(const char16_t* a, const char16_t* b, size_t n) {
  bool exact = false;
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = a[i], y = b[i];
    if (x == y) {
      if (x >= 0x80) exact = true;
      continue;
    }
    if (!exact && IsAsciiLetter(x) && IsAsciiLetter(y) && (x | 0x20) == (y | 0x20)) continue;
    return static_cast<int>(x) - static_cast<int>(y);
  }
  return 0;
}

std::u16string_view XML_OPEN_TAG::Name(std::u16string_view text) const {
  if (nameStart < 0 || nameLength <= 0 || static_cast<size_t>(nameStart) >= text.size()) return {};
  return text.substr(static_cast<size_t>(nameStart), static_cast<size_t>(nameLength));
}

int32_t CXmlDoc::ScanNode(CXmlToken& token, XML_OPEN_TAG& node) {
  const auto n = static_cast<int32_t>(std::min<size_t>(token.text.size(), kXmlMaxTextLength));
  const int32_t pos = token.next;
  node.start = pos;
  node.flags = 0;
  node.nameStart = pos;
  node.nameLength = 0;
  if (!node.message.empty()) node.message.clear();
  if (pos < 0 || pos >= n) {
    node.length = 0;
    node.kind = kXmlNodeEndTag;
    return kXmlNodeEndOfText;
  }
  ScanOut out;
  Scanner(token.text.data(), n).Scan(pos, false, out);
  node.kind = out.kind;
  node.flags = out.flags;
  node.nameStart = out.nameStart;
  node.nameLength = out.nameLength;
  if (out.kind == kXmlNodeEndTag) {
    token.start = out.endNameStart;
    token.end = out.endNameEnd;
  } else if (out.unterminated) {
    node.message = out.unterminated;
    node.message += u" at offset ";
    xml::AppendDecimal(node.message, pos);
    node.message += u" unterminated";
  } else if (out.problem) {
    node.message = u"Incorrect ";
    node.message += out.problem;
    node.message += u" at offset ";
    xml::AppendDecimal(node.message, pos);
  }
  token.next = out.last + 1;
  node.length = out.last - pos + 1;
  return node.kind;
}

bool CXmlToken::SkipWhitespace(int32_t offset) {
  const auto n = static_cast<int32_t>(std::min<size_t>(text.size(), kXmlMaxTextLength));
  int32_t i = std::max(offset, 0);
  while (i < n && IsSpace(text[static_cast<size_t>(i)])) ++i;
  next = i;
  return i < n;
}

bool CXmlToken::ScanName() {
  const auto n = static_cast<int32_t>(std::min<size_t>(text.size(), kXmlMaxTextLength));
  SkipWhitespace(next);
  int32_t i = next;
  if (i >= n) {
    start = next = i;
    end = start - 1;
    return false;
  }
  start = i;
  const auto isDelimiter = [](char16_t c) {
    switch (c) {
      case u' ': case u'\t': case u'\n': case u'\r': case u'<': case u'>': case u'=': case u'\\':
      case u'/': case u'?': case u'!': case u'"': case u'\'': case u';':
        return true;
      default:
        return false;
    }
  };
  while (i < n && !isDelimiter(text[static_cast<size_t>(i)])) ++i;
  if (i == start) ++i;  // a delimiter is a token of its own
  end = i - 1;
  next = end + 1;
  return true;
}

std::u16string_view CXmlToken::View() const {
  if (start < 0 || end < start || static_cast<size_t>(end) >= text.size()) return {};
  return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start + 1));
}

std::u16string CXmlToken::GetText() const { return std::u16string(View()); }

bool CXmlToken::Match(std::u16string_view name) const {
  const std::u16string_view own = View();
  if (end >= start && own.empty()) return false;  // a span outside the text matches nothing
  const size_t k = own.size();
  if (k > name.size()) return false;
  const bool same = (flags & kXmlTokenNoCase) ? CompareNoCaseAscii(own.data(), name.data(), k) == 0
                                               : own == name.substr(0, k);
  if (!same) return false;
  if (k == name.size()) return true;
  switch (name[k]) {
    case u'\0': case u' ': case u'=': case u'/': case u'[': case u']':
      return true;
    default:
      return false;
  }
}

bool CXmlToken::NextAttribute(std::u16string_view name) {
  const auto n = static_cast<int32_t>(std::min<size_t>(text.size(), kXmlMaxTextLength));
  const char16_t* t = text.data();
  enum Kind { kEnd, kName, kEquals, kValue };
  struct Piece {
    Kind kind;
    int32_t first, last;  // inclusive bounds of a name or value
    bool quoted;
  };
  int32_t i = std::max(next, 0);
  // One token from i; a value when it follows =.
  const auto take = [&](bool value) -> Piece {
    while (i < n && IsSpace(t[i])) ++i;
    if (i >= n) return {kEnd, i, i - 1, false};
    const char16_t c = t[i];
    if (c == u'"' || c == u'\'') {
      const int32_t first = i + 1;
      int32_t j = first;
      while (j < n && t[j] != c) ++j;
      i = j < n ? j + 1 : n;
      return {kValue, first, j - 1, true};
    }
    if (value && c != u'>') {
      const int32_t first = i;
      while (i < n && !IsSpace(t[i]) && t[i] != u'>') ++i;
      return {kValue, first, i - 1, false};
    }
    if (c == u'>' || c == u'/' || c == u'?') return {kEnd, i, i - 1, false};
    if (c == u'=') {
      ++i;
      return {kEquals, i - 1, i - 1, false};
    }
    const int32_t first = i;
    do ++i;
    while (i < n && t[i] != u'=' && !IsSpace(t[i]) && t[i] != u'>' && t[i] != u'/' && t[i] != u'?');
    return {kName, first, i - 1, false};
  };

  bool elementName = true;
  for (;;) {
    const Piece piece = take(false);
    if (piece.kind == kEnd) {
      next = i;
      return false;
    }
    if (piece.kind == kEquals) {
      take(true);  // a value whose name was not wanted
      continue;
    }
    if (piece.kind != kName) continue;
    if (elementName) {
      elementName = false;
      continue;
    }
    start = piece.first;
    end = piece.last;
    flags &= ~kXmlTokenQuoted;
    if (!Match(name)) continue;
    next = i;
    int32_t j = i;
    while (j < n && IsSpace(t[j])) ++j;
    if (j < n && t[j] == u'=') {
      i = j + 1;
      const Piece value = take(true);
      if (value.kind == kValue) {
        start = value.first;
        end = value.last;
        if (value.quoted) flags |= kXmlTokenQuoted;
        next = i;
      }
    }
    return true;
  }
}

}  // namespace qm
