// The node scanner and the token operations of the XML reader.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "agents/core/xml/xml_doc.h"
#include "agents/core/xml/xml_scanner.h"
#include "agents/core/xml/xml_text_util.h"
#include "platform/dsp/cpu.h"

namespace qm {
namespace xml {
namespace {

// Every mark is ASCII: units are packed to bytes with saturation (anything above 0xFF becomes 0xFF
// or 0, neither a mark), so a byte compare finds exactly the units. Sixteen units a step.
void ClassifySse2(const char16_t* units, int32_t count, MarkMasks* masks) {
  const auto is = [](__m128i bytes, char c) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)); };
  for (int32_t block = 0; block < count; ++block, units += 64) {
  MarkMasks& m = masks[block];
  m = MarkMasks{};
  for (int step = 0; step < 4; ++step) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + 16 * step));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + 16 * step + 8));
    const __m128i bytes = _mm_packus_epi16(a, b);
    const __m128i gt = is(bytes, '>');
    const __m128i space = _mm_or_si128(_mm_or_si128(is(bytes, ' '), is(bytes, '\t')),
                                       _mm_or_si128(is(bytes, '\r'), is(bytes, '\n')));
    const __m128i kinds[kMarkKinds] = {is(bytes, '<'), gt, is(bytes, '='), is(bytes, '"'), is(bytes, '\''),
                                       _mm_or_si128(space, _mm_or_si128(is(bytes, '/'), gt))};
    for (int k = 0; k < kMarkKinds; ++k)
      m.kind[k] |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(kinds[k]))) << (16 * step);
  }
  }
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i Is(__m256i bytes, char c) {
  return _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(c));
}

// The same thirty-two units a step. What ends a name is found in one look-up: each of the six
// characters has its own low four bits, so the table holds, per low four bits, the one character
// that can match there (a character of another row where there is none).
[[gnu::target("avx2")]] void ClassifyAvx2(const char16_t* units, int32_t count, MarkMasks* masks) {
  const __m256i nameEnds = _mm256_setr_epi8(' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', '\t', '\n', ' ', ' ', '\r', '>',
                                            '/', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', '\t', '\n', ' ', ' ',
                                            '\r', '>', '/');
  for (int32_t block = 0; block < count; ++block, units += 64) {
    MarkMasks& m = masks[block];
    for (int k = 0; k < kMarkKinds; ++k) m.kind[k] = 0;
    for (int step = 0; step < 2; ++step) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(units + 32 * step));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(units + 32 * step + 16));
      // The pack works within 128-bit lanes; the permutation puts the bytes back in unit order.
      const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
      // Bytes from 0x80 up look up zero, which never equals them.
      const __m256i nameEnd = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(nameEnds, bytes), bytes);
      const __m256i kinds[kMarkKinds] = {Is(bytes, '<'), Is(bytes, '>'), Is(bytes, '='), Is(bytes, '"'),
                                         Is(bytes, '\''), nameEnd};
      for (int k = 0; k < kMarkKinds; ++k)
        m.kind[k] |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(kinds[k]))) << (32 * step);
    }
  }
}

// A whole block a step, the masks straight from the compares. The pack works within 128-bit
// lanes, the first operand's units before the second's: the permutation puts the eight-byte
// groups back in unit order.
[[gnu::target("avx512bw"), gnu::always_inline]] inline uint64_t Is512(__m512i bytes, char c) {
  return _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(c));
}

// The block of units a (the first 32) and b.
[[gnu::target("avx512bw"), gnu::always_inline]] inline void ClassifyBlockAvx512(__m512i a, __m512i b, MarkMasks& m) {
  // The zero-masking forms: the plain ones start from an undefined vector, which the compiler warns of.
  const __m512i nameEnds = _mm512_maskz_broadcast_i32x4(
      0xFFFF, _mm_setr_epi8(' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', '\t', '\n', ' ', ' ', '\r', '>', '/'));
  const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  const __m512i bytes = _mm512_maskz_permutexvar_epi64(0xFF, order, _mm512_packus_epi16(a, b));
  m.kind[0] = Is512(bytes, '<');
  m.kind[1] = Is512(bytes, '>');
  m.kind[2] = Is512(bytes, '=');
  m.kind[3] = Is512(bytes, '"');
  m.kind[4] = Is512(bytes, '\'');
  m.kind[5] = _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(nameEnds, bytes), bytes);
}

[[gnu::target("avx512bw")]] void ClassifyAvx512(const char16_t* units, int32_t count, MarkMasks* masks) {
  for (int32_t block = 0; block < count; ++block, units += 64)
    ClassifyBlockAvx512(_mm512_loadu_si512(units), _mm512_loadu_si512(units + 32), masks[block]);
}

// A last block of count units (0 < count < 64): the loads leave out the units past them (they read
// as zero, no mark) and never touch their memory.
[[gnu::target("avx512bw")]] void ClassifyTailAvx512(const char16_t* units, int32_t count, MarkMasks* masks) {
  const uint64_t present = (uint64_t{1} << count) - 1;
  ClassifyBlockAvx512(_mm512_maskz_loadu_epi16(static_cast<__mmask32>(present), units),
                      _mm512_maskz_loadu_epi16(static_cast<__mmask32>(present >> 32), units + 32), *masks);
}

// The same through a copy padded with zero units, for the other classifiers.
void ClassifyTailByCopy(const char16_t* units, int32_t count, MarkMasks* masks) {
  char16_t tail[64] = {};
  std::memcpy(tail, units, static_cast<size_t>(count) * sizeof(char16_t));
  Classifier()(tail, 1, masks);
}

bool HasAvx512Bw() {
  static const bool avx512bw = __builtin_cpu_supports("avx512bw");
  return avx512bw;
}

}  // namespace

ClassifyFn ClassifierOf(ClassifierKind kind) {
  switch (kind) {
    case ClassifierKind::kSse2: return ClassifySse2;
    case ClassifierKind::kAvx2: return dsp::HasAvx2() ? ClassifyAvx2 : nullptr;
    case ClassifierKind::kAvx512: return HasAvx512Bw() ? ClassifyAvx512 : nullptr;
  }
  return nullptr;
}

ClassifyFn Classifier() {
  static const ClassifyFn classify = HasAvx512Bw() ? ClassifyAvx512 : dsp::HasAvx2() ? ClassifyAvx2 : ClassifySse2;
  return classify;
}

ClassifyFn TailClassifier() {
  static const ClassifyFn classify = HasAvx512Bw() ? ClassifyTailAvx512 : ClassifyTailByCopy;
  return classify;
}

void MarkFinder::Classify(int32_t run) {
  const int32_t base = run << 6;
  const int32_t blocks = std::min(-runMask_, (n_ - base + 63) >> 6);
  const int32_t whole = std::min(blocks, (n_ - base) >> 6);
  classify_(t_ + base, whole, masks_);
  if (whole < blocks) {
    // The last block without reading past the text; what lies behind it is no mark.
    const int32_t start = base + (whole << 6);
    TailClassifier()(t_ + start, n_ - start, masks_ + whole);
  }
  run_ = run;
}

void Scanner::ScanProcessing(int32_t pos, ScanOut& out) {
  out.kind = kXmlNodeProcessing;
  out.nameStart = pos + 2;
  out.nameLength = marks_.Next<kMarkNameEnd>(pos + 2) - out.nameStart;
  const int32_t last = FindMark(pos + 2, u'?', 0);
  if (last < 0) return Unterminated(u"Processing instruction", out);
  out.last = last;
}

void Scanner::ScanBang(int32_t pos, bool inDoctype, ScanOut& out) {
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
void Scanner::ScanDoctype(int32_t pos, ScanOut& out) {
  out.kind = kXmlNodeDoctype;
  int32_t i = pos + 3;
  ScanOut nested;
  for (;;) {
    i = marks_.Next<kMarkGt | kMarkLt>(i);
    if (i >= n_) break;
    if (t_[i] == u'>') {
      out.last = i;
      return;
    }
    ScanMarkup(i, true, nested);
    if (nested.unterminated) break;
    i = nested.last + 1;
  }
  out.kind = kXmlNodeDoctype;
  Unterminated(u"Doctype", out);
}

int32_t Scanner::FindDeclarationEnd(int32_t from) {
  for (int32_t i = from;; ++i) {
    i = marks_.Next<kMarkDq | kMarkSq | kMarkGt>(i);
    if (i >= n_) return -1;
    if (t_[i] == u'>') return i;
    i = marks_.NextQuote(i + 1, t_[i]);
    if (i >= n_) return -1;
  }
}

void Scanner::Unreadable(int32_t from, const char16_t* problem, ScanOut& out) {
  out.kind = kXmlNodeUnreadable;
  const int32_t i = marks_.Next<kMarkGt | kMarkLt>(from);
  if (i >= n_) return Unterminated(u"tag", out);
  out.problem = problem;
  out.last = t_[i] == u'>' ? i : i - 1;
}

void Scanner::Unterminated(const char16_t* description, ScanOut& out) const {
  out.kind = kXmlNodeUnreadable;
  out.problem = nullptr;
  out.unterminated = description;
  out.last = n_ - 1;
}

std::u16string NodeMessage(const ScanOut& out, int32_t pos) {
  std::u16string message;
  if (out.unterminated) {
    message = out.unterminated;
    message += u" at offset ";
    AppendDecimal(message, pos);
    message += u" unterminated";
  } else if (out.problem) {
    message = u"Incorrect ";
    message += out.problem;
    message += u" at offset ";
    AppendDecimal(message, pos);
  }
  return message;
}

}  // namespace xml

namespace {

using xml::IsSpace;

inline bool IsAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// Units of a (bytes or UTF-16 units) against b, as CompareNoCaseAscii.
template <class Char>
int CompareNoCase(const Char* a, const char16_t* b, size_t n) {
  bool exact = false;
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = static_cast<std::make_unsigned_t<Char>>(a[i]), y = b[i];
    if (x == y) {
      if (x >= 0x80) exact = true;
      continue;
    }
    if (!exact && IsAsciiLetter(x) && IsAsciiLetter(y) && (x | 0x20) == (y | 0x20)) continue;
    return static_cast<int>(x) - static_cast<int>(y);
  }
  return 0;
}

}  // namespace

int CompareNoCaseAscii(const char16_t* a, const char16_t* b, size_t n) { return CompareNoCase(a, b, n); }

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
  xml::ScanOut out;
  xml::Scanner(token.text.data(), n, 1).Scan(pos, false, out);
  node.kind = out.kind;
  node.flags = out.flags;
  node.nameStart = out.nameStart;
  node.nameLength = out.nameLength;
  if (out.kind == kXmlNodeEndTag) {
    token.start = out.endNameStart;
    token.end = out.endNameEnd;
  } else if (out.kind == kXmlNodeUnreadable) {
    node.message = xml::NodeMessage(out, pos);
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

namespace xml {

template <class Char>
bool MatchSpan(const Char* t, size_t n, int32_t start, int32_t end, uint32_t flags, std::u16string_view name) {
  // A span outside the text matches nothing; an empty one matches the start of any name.
  size_t k = 0;
  if (end >= start) {
    if (start < 0 || static_cast<size_t>(end) >= n) return false;
    k = static_cast<size_t>(end - start + 1);
  }
  if (k > name.size()) return false;
  const Char* own = t + (end >= start ? start : 0);
  bool same;
  if (flags & kXmlTokenNoCase) {
    same = CompareNoCase(own, name.data(), k) == 0;
  } else {
    same = true;
    for (size_t i = 0; same && i < k; ++i) same = static_cast<char16_t>(static_cast<std::make_unsigned_t<Char>>(own[i])) == name[i];
  }
  if (!same) return false;
  if (k == name.size()) return true;
  switch (name[k]) {
    case u'\0': case u' ': case u'=': case u'/': case u'[': case u']':
      return true;
    default:
      return false;
  }
}

template <class Char>
bool NextAttributeIn(const Char* t, int32_t n, AttributeSpan& span, std::u16string_view name) {
  enum Kind { kEnd, kName, kEquals, kValue };
  struct Piece {
    Kind kind;
    int32_t first, last;  // inclusive bounds of a name or value
    bool quoted;
  };
  const auto space = [](Char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  int32_t i = std::max(span.next, 0);
  // One token from i; a value when it follows =.
  const auto take = [&](bool value) -> Piece {
    while (i < n && space(t[i])) ++i;
    if (i >= n) return {kEnd, i, i - 1, false};
    const Char c = t[i];
    if (c == '"' || c == '\'') {
      const int32_t first = i + 1;
      int32_t j = first;
      while (j < n && t[j] != c) ++j;
      i = j < n ? j + 1 : n;
      return {kValue, first, j - 1, true};
    }
    if (value && c != '>') {
      const int32_t first = i;
      while (i < n && !space(t[i]) && t[i] != '>') ++i;
      return {kValue, first, i - 1, false};
    }
    if (c == '>' || c == '/' || c == '?') return {kEnd, i, i - 1, false};
    if (c == '=') {
      ++i;
      return {kEquals, i - 1, i - 1, false};
    }
    const int32_t first = i;
    do ++i;
    while (i < n && t[i] != '=' && !space(t[i]) && t[i] != '>' && t[i] != '/' && t[i] != '?');
    return {kName, first, i - 1, false};
  };

  bool elementName = true;
  for (;;) {
    const Piece piece = take(false);
    if (piece.kind == kEnd) {
      span.next = i;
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
    span.start = piece.first;
    span.end = piece.last;
    span.flags &= ~kXmlTokenQuoted;
    if (!MatchSpan(t, static_cast<size_t>(n), span.start, span.end, span.flags, name)) continue;
    span.next = i;
    int32_t j = i;
    while (j < n && space(t[j])) ++j;
    if (j < n && t[j] == '=') {
      i = j + 1;
      const Piece value = take(true);
      if (value.kind == kValue) {
        span.start = value.first;
        span.end = value.last;
        if (value.quoted) span.flags |= kXmlTokenQuoted;
        span.next = i;
      }
    }
    return true;
  }
}

template bool NextAttributeIn(const char* t, int32_t n, AttributeSpan& span, std::u16string_view name);
template bool NextAttributeIn(const char16_t* t, int32_t n, AttributeSpan& span, std::u16string_view name);

}  // namespace xml

bool CXmlToken::Match(std::u16string_view name) const {
  return xml::MatchSpan(text.data(), text.size(), start, end, flags, name);
}

bool CXmlToken::NextAttribute(std::u16string_view name) {
  const auto n = static_cast<int32_t>(std::min<size_t>(text.size(), kXmlMaxTextLength));
  xml::AttributeSpan span{next, start, end, flags};
  const bool found = xml::NextAttributeIn(text.data(), n, span, name);
  next = span.next;
  start = span.start;
  end = span.end;
  flags = span.flags;
  return found;
}

}  // namespace qm
