// The node scanner of the XML reader, shared by CXmlDoc::ScanNode and the parser's own loop.
// Marks are found through masks: each block of 64 units is classified once, many units at a
// time (SSE2, or AVX2 or AVX-512 where the processor has them), and a search is then a shift and a
// count of zero bits, however far the mark is.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "agents/core/xml/xml_doc.h"
#include "agents/core/xml/xml_text_util.h"

namespace qm::xml {

// Kinds of marks a block records, as flags.
inline constexpr uint32_t kMarkLt = 1;        // <
inline constexpr uint32_t kMarkGt = 2;        // >
inline constexpr uint32_t kMarkEq = 4;        // =
inline constexpr uint32_t kMarkDq = 8;        // "
inline constexpr uint32_t kMarkSq = 16;       // '
inline constexpr uint32_t kMarkNameEnd = 32;  // what ends a name: space, tab, CR, LF, / and >
inline constexpr int kMarkKinds = 6;

// The marks of one block of 64 units: bit k of kind[j] is set when unit k is a mark of kind 1 << j.
struct MarkMasks {
  uint64_t kind[kMarkKinds];
};

// The parser classifies blocks a run at a time.
inline constexpr int32_t kRunBlocks = 16;

// Classifies count blocks of readable units (64 each) into masks[0, count).
using ClassifyFn = void (*)(const char16_t* units, int32_t count, MarkMasks* masks);
// The classifier for this processor (AVX-512, else AVX2, else SSE2); chosen once.
ClassifyFn Classifier();
// The same for a last block of count units (0 < count < 64), reading none past them; the units
// after them classify as no mark. Its count is a unit count, not a block count.
ClassifyFn TailClassifier();
enum class ClassifierKind { kSse2, kAvx2, kAvx512 };
// One classifier, null where the processor cannot run it; for tests.
ClassifyFn ClassifierOf(ClassifierKind kind);

// Finds marks in t[0, n): a run of blocks is classified when a search first reaches it (a run of
// one block for a scan of a single node, of kRunBlocks for a whole text).
class MarkFinder {
 public:
  MarkFinder(const char16_t* t, int32_t n, int32_t runBlocks)
      : t_(t), n_(n), classify_(Classifier()), runMask_(-runBlocks) {}

  // The first offset at or after i (i >= 0) holding a mark of one of Kinds, or n.
  template <uint32_t Kinds>
  [[gnu::always_inline]] int32_t Next(int32_t i) {
    while (i < n_) {
      const int32_t block = i >> 6;
      if (block != block_) Enter(block);
      // The current block's masks sit at a fixed place, so they are read before i is known.
      const uint64_t m = Masks<Kinds>(current_) & (~uint64_t{0} << (i & 63));
      if (m != 0) return (block << 6) + __builtin_ctzll(m);  // no mark past n: the tail reads as zeros
      i = (block + 1) << 6;
    }
    return n_;
  }

  // The closing quote c (" or ').
  [[gnu::always_inline]] int32_t NextQuote(int32_t i, char16_t c) {
    return c == u'"' ? Next<kMarkDq>(i) : Next<kMarkSq>(i);
  }

  // The > that ends a start tag whose name ended at i (i < n, t[i] is not >), found from the masks
  // alone when the tag has the usual form: every quoted value opens right after an = that opens
  // a value (one after a character other than =, space, tab, CR, LF and /), and the values are
  // quoted alike (the other quote only inside them). Such a tag ends at its first > outside the
  // values, as the walk through its attributes finds it. -1 when the tag has another form or no
  // end: the caller then walks it.
  [[gnu::always_inline]] int32_t QuotedTagEnd(int32_t i) {
    int32_t block = i >> 6;
    uint64_t from = ~uint64_t{0} << (i & 63);
    uint64_t carry = 0;  // all ones when a value runs on from the block before
    uint64_t lastEq = 0, lastNameEnd = 0;  // the block before's = and name-end marks
    int quoteKind = 0;   // 3 ", 4 ', 0 while no quote was met
    for (;;) {
      if (block != block_) Enter(block);
      const MarkMasks& m = current_;
      const uint64_t dq = m.kind[3] & from, sq = m.kind[4] & from;
      if (quoteKind == 0 && (dq | sq) != 0) quoteKind = (dq & -(dq | sq)) != 0 ? 3 : 4;
      const uint64_t quotes = quoteKind == 3 ? dq : quoteKind == 4 ? sq : 0;
      const uint64_t others = quoteKind == 3 ? sq : dq;
      const uint64_t inside = PrefixXor(quotes) ^ carry;  // a value's opening quote and its content
      const uint64_t ends = m.kind[1] & from & ~inside;
      const uint64_t upTo = ends != 0 ? ((ends & -ends) << 1) - 1 : ~uint64_t{0};
      const uint64_t openers = quotes & inside & upTo;
      const uint64_t eqBefore = (m.kind[2] << 1) | (lastEq >> 63);
      const uint64_t eqTwoBefore = (m.kind[2] << 2) | (lastEq >> 62);
      const uint64_t spaceTwoBefore = (m.kind[5] << 2) | (lastNameEnd >> 62);
      if (((openers & (~eqBefore | eqTwoBefore | spaceTwoBefore)) | (others & ~inside & upTo)) != 0) return -1;
      if (ends != 0) return (block << 6) + __builtin_ctzll(ends);
      carry = static_cast<uint64_t>(static_cast<int64_t>(inside) >> 63);
      lastEq = m.kind[2];
      lastNameEnd = m.kind[5];
      from = ~uint64_t{0};
      if (++block >= ((n_ + 63) >> 6)) return -1;
    }
  }

 private:
  // The masks of Kinds together, unrolled at compile time.
  template <uint32_t Kinds, int K = 0>
  [[gnu::always_inline]] static uint64_t Masks(const MarkMasks& masks) {
    if constexpr (K == kMarkKinds) {
      return 0;
    } else {
      const uint64_t rest = Masks<Kinds, K + 1>(masks);
      if constexpr ((Kinds & (1u << K)) != 0) return masks.kind[K] | rest;
      return rest;
    }
  }

  [[gnu::always_inline]] void Enter(int32_t block) {
    if ((block & runMask_) != run_) Classify(block & runMask_);
    current_ = masks_[block - run_];
    block_ = block;
  }
  void Classify(int32_t run);
  // Bit k: the parity of the bits 0 to k of x.
  [[gnu::always_inline]] static uint64_t PrefixXor(uint64_t x) {
    for (int shift = 1; shift < 64; shift *= 2) x ^= x << shift;
    return x;
  }

  const char16_t* t_;
  int32_t n_;
  ClassifyFn classify_;
  int32_t runMask_;     // clears the block number's bits below the run size (a power of two)
  int32_t block_ = -1;  // the block whose masks are current
  MarkMasks current_{};
  int32_t run_ = -1;    // first block of the run classified
  MarkMasks masks_[kRunBlocks];
};

// Characters that may follow < in a start tag: A-Z, _, :, and everything above the grave accent.
inline bool IsNameStart(char16_t c) { return (c >= u'A' && c <= u'Z') || c == u'_' || c == u':' || c > 0x60; }

// What one scan found, before any text is built (nested doctype nodes only need the extent).
struct ScanOut {
  int32_t kind = 0;
  int32_t last = 0;                        // offset of the node's last character
  uint32_t flags = 0;
  int32_t nameStart = 0;
  int32_t nameLength = 0;
  int32_t endNameStart = 0;                // end tags: the name, inclusive bounds
  int32_t endNameEnd = -1;
  const char16_t* problem = nullptr;       // unreadable node: what was incorrect
  const char16_t* unterminated = nullptr;  // the text ended inside the node: its description
};

// A token's place while an attribute is looked up (CXmlToken's fields of the same names).
struct AttributeSpan {
  int32_t next;
  int32_t start;
  int32_t end;
  uint32_t flags;
};
// CXmlToken::NextAttribute over the text t[0, n) of UTF-16 units or of bytes (each byte one unit):
// the file loader looks up a declaration's encoding in its bytes.
template <class Char>
bool NextAttributeIn(const Char* t, int32_t n, AttributeSpan& span, std::u16string_view name);
extern template bool NextAttributeIn(const char* t, int32_t n, AttributeSpan& span, std::u16string_view name);
extern template bool NextAttributeIn(const char16_t* t, int32_t n, AttributeSpan& span, std::u16string_view name);

// The message of an unreadable node that starts at pos.
std::u16string NodeMessage(const ScanOut& out, int32_t pos);

// Scans nodes of the text t[0, n). Tags and text, the common nodes, are scanned inline; the rarer
// ones (comments, sections, declarations, unreadable nodes) out of line.
class Scanner {
 public:
  // runBlocks: how many blocks to classify at a time (1 to scan a node, kRunBlocks for a text).
  Scanner(const char16_t* t, int32_t n, int32_t runBlocks) : t_(t), n_(n), marks_(t, n, runBlocks) {}

  // Scans the node at pos (pos < n, t[pos] is any character).
  [[gnu::always_inline]] void Scan(int32_t pos, bool inDoctype, ScanOut& out) {
    if (t_[pos] != u'<') {
      out.flags = 0;
      out.problem = nullptr;
      out.unterminated = nullptr;
      out.nameStart = pos;
      out.nameLength = 0;
      return ScanText(pos, out);
    }
    ScanMarkup(pos, inDoctype, out);
  }

  // Where the next markup node begins at or after pos (n when none): text and whitespace nodes
  // always end before a <, and every < outside markup begins a node.
  [[gnu::always_inline]] int32_t NextMarkup(int32_t pos) { return marks_.Next<kMarkLt>(pos); }

  // Scans the markup node at pos (pos < n, t[pos] is <); returns out.last (in a register, so the
  // next search need not wait for it to come back from memory).
  [[gnu::always_inline]] int32_t ScanMarkup(int32_t pos, bool inDoctype, ScanOut& out) {
    out.flags = 0;
    out.problem = nullptr;
    out.unterminated = nullptr;
    out.nameStart = pos;
    out.nameLength = 0;
    if (pos + 1 >= n_) {
      Unterminated(u"tag", out);
      return out.last;
    }
    const char16_t c1 = t_[pos + 1];
    if (IsNameStart(c1)) return ScanStartTag(pos, out);
    switch (c1) {
      case u'/': return ScanEndTag(pos, out);
      case u'?': ScanProcessing(pos, out); break;
      case u'!': {
        // Comments and sections, common in the suite's files, inline; their errors and the
        // declarations out of line.
        const char16_t c2 = pos + 3 < n_ ? t_[pos + 2] : 0;
        if ((c2 == u'-' && t_[pos + 3] == u'-') || (c2 == u'[' && t_[pos + 3] == u'C' && !inDoctype)) {
          const int32_t last = FindMark(pos + 4, c2 == u'-' ? u'-' : u']', c2 == u'-' ? u'-' : u']');
          if (last >= 0) {
            out.kind = c2 == u'-' ? kXmlNodeComment : kXmlNodeCData;
            return out.last = last;
          }
        }
        ScanBang(pos, inDoctype, out);
        break;
      }
      default: Unreadable(pos + 1, u"tag name character", out); break;
    }
    return out.last;
  }

 private:
  [[gnu::always_inline]] void ScanText(int32_t pos, ScanOut& out) {
    int32_t i = pos;
    if (IsSpace(t_[i])) {
      do ++i;
      while (i < n_ && IsSpace(t_[i]));
      if (i >= n_ || t_[i] == u'<') {
        out.kind = kXmlNodeWhitespace;
        out.last = i - 1;
        return;
      }
    }
    out.kind = kXmlNodeText;
    i = marks_.Next<kMarkLt | kMarkGt>(i);
    out.last = (i < n_ && t_[i] == u'>') ? i : i - 1;
  }

  [[gnu::always_inline]] int32_t ScanStartTag(int32_t pos, ScanOut& out) {
    // The text's place and length in registers: the scanner lives in memory, as the calls out of
    // line see it, and a member would be read again before every character.
    const char16_t* const t = t_;
    const int32_t n = n_;
    out.kind = kXmlNodeStartTag;
    out.nameStart = pos + 1;
    int32_t i = marks_.Next<kMarkNameEnd>(pos + 1);
    out.nameLength = i - out.nameStart;
    const int32_t nameLast = i - 1;
    // Quoted attribute values may hold >, / and <; an unquoted value is not quoted. A tag whose
    // name ends it, the most common, needs no search; most others end where the masks say.
    if (i < n && t[i] != u'>') {
      const int32_t end = marks_.QuotedTagEnd(i);
      if (end >= 0) i = end;
    }
    while (i >= n || t[i] != u'>') {
      i = marks_.Next<kMarkGt | kMarkEq>(i);
      if (i >= n || t[i] == u'>') break;
      if (t[i - 1] == u'=') {  // only an = that does not follow another opens a value
        ++i;
        continue;
      }
      ++i;
      while (i < n && IsSpace(t[i])) ++i;
      if (i >= n) break;
      const char16_t c = t[i];
      if (c == u'"' || c == u'\'') {
        i = marks_.NextQuote(i + 1, c);
        if (i >= n) break;
        ++i;
        continue;
      }
      if (c == u'>') break;
      ++i;  // the first character of an unquoted value
    }
    if (i >= n) {
      Unterminated(u"Element tag", out);
      return out.last;
    }
    out.last = i;
    const int32_t slash = i - 1;
    if (slash > pos + 1 && t[slash] == u'/') {
      const char16_t before = t[slash - 1];
      if (IsSpace(before) || before == u'"' || before == u'\'' || slash - 1 == nameLast)
        out.flags |= kXmlNodeEmptyElement;
    }
    return i;
  }

  [[gnu::always_inline]] int32_t ScanEndTag(int32_t pos, ScanOut& out) {
    const char16_t* const t = t_;
    const int32_t n = n_;
    out.kind = kXmlNodeEndTag;
    out.endNameStart = pos + 2;
    int32_t i = marks_.Next<kMarkNameEnd>(pos + 2);
    out.endNameEnd = i - 1;
    if (i < n && t[i] != u'>') i = marks_.Next<kMarkGt>(i);
    if (i >= n) {
      Unterminated(u"Element end tag", out);
      return out.last;
    }
    return out.last = i;
  }

  void ScanProcessing(int32_t pos, ScanOut& out);
  void ScanBang(int32_t pos, bool inDoctype, ScanOut& out);
  void ScanDoctype(int32_t pos, ScanOut& out);
  // A > whose two preceding characters are first, second (second 0: one preceding character);
  // -1 when none.
  [[gnu::always_inline]] int32_t FindMark(int32_t from, char16_t first, char16_t second) {
    for (int32_t i = from;; ++i) {
      i = marks_.Next<kMarkGt>(i);
      if (i >= n_) return -1;
      if (second == 0) {
        if (t_[i - 1] == first) return i;
      } else if (t_[i - 1] == second && t_[i - 2] == first) {
        return i;
      }
    }
  }
  // Markup declarations honour quotes: a > inside a quoted literal does not end them.
  int32_t FindDeclarationEnd(int32_t from);
  // An unreadable node ends at the next > or before the next <.
  void Unreadable(int32_t from, const char16_t* problem, ScanOut& out);
  void Unterminated(const char16_t* description, ScanOut& out) const;

  const char16_t* t_;
  int32_t n_;
  MarkFinder marks_;
};

}  // namespace qm::xml
