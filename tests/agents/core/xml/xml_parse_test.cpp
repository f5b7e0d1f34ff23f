/*
 * Tests the parser behind CXmlDoc::SetText and the scanning it rests on. SetText builds an index
 * of XML_ELEMENT records: record 0 stands for the document and the rest follow in start-tag order,
 * linked by parent, first-child and sibling indices and holding offsets and tag lengths. It then
 * sets a result message and a well-formed flag, and ExpectConsistent checks the index after each
 * parse. ScanNode classifies the node at a CXmlToken's next offset and moves next past it, and the
 * start-tag ends it finds are held against WalkedStartTagEnd. Below that, classifiers turn 64-unit
 * blocks into one bit mask per mark kind for MarkFinder to search, and CXmlToken's matching, name
 * scanning and attribute lookup are tested as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/core/xml/xml_doc.h"
#include "agents/core/xml/xml_scanner.h"
#include "tests/agents/core/xml/xml_start_tag_walk.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using test::U16;
using test::U8;

// The expected extent of one element: its start offset, its total length from < to the end of its
// end tag, and its two tag lengths. endTag is 0 for an empty element or for one that never ends,
// as for both a and b in <a/><b/>.
struct Span {
  uint32_t index;
  int32_t start, length, startTag, endTag;
};

// One SetText case: the input, the expected return, the expected GetResult text (empty when the
// input is well formed) and the spans to check by index.
struct ParseCase {
  const char* name;
  std::string input;
  bool wellFormed;
  std::string message;
  std::vector<Span> spans;
};

// Every record is inside the text, links point at records in use, and no chain has a cycle.
void ExpectConsistent(const CXmlDoc& doc) {
  // The count includes record 0, so elements run from 1 to count - 1.
  const uint32_t count = doc.GetElementCount();
  const auto size = static_cast<int64_t>(doc.GetText().size());
  for (uint32_t i = 1; i < count; ++i) {
    const XML_ELEMENT* e = doc.GetElement(i);
    ASSERT_NE(e, nullptr);
    EXPECT_GE(e->start, 0);
    EXPECT_GE(e->length, e->startTagLength + e->endTagLength);
    EXPECT_LE(int64_t{e->start} + e->length, size);
    EXPECT_LT(e->parent, count);
    EXPECT_LT(e->firstChild, count);
    EXPECT_LT(e->nextSibling, count);
  }
  // Walks from record 0 through firstChild and nextSibling, with seen counting visits. A record
  // reached a second time means a shared or circular chain, and the ASSERT stops the walk before
  // it can loop for ever.
  std::vector<int> seen(count, 0);
  std::vector<uint32_t> pending{0};
  while (!pending.empty()) {
    const uint32_t parent = pending.back();
    pending.pop_back();
    for (uint32_t c = doc.GetElement(parent)->firstChild; c != 0; c = doc.GetElement(c)->nextSibling) {
      ASSERT_EQ(seen[c]++, 0) << "element " << c << " reached twice";
      EXPECT_EQ(doc.GetElement(c)->parent, parent);
      pending.push_back(c);
    }
  }
  // Together with the walk, this proves that each element is linked in exactly once.
  for (uint32_t i = 1; i < count; ++i) EXPECT_EQ(seen[i], 1) << "element " << i << " unreachable";
}

TEST(XmlParse, RulesAndMessages) {
  // In mismatch messages the end tag's offset is one past its <, as 7 for </x> at 6 in <x><y></x>,
  // while the start tag's offset is its <. An element closed by an outer end tag has a length
  // equal to its start tag, 3 for <y>. In <x a=1/> the / belongs to the unquoted value, so x never
  // ends. In the prolog case, r starts at 103, after 21 units of declaration, 72 of doctype and 10
  // of comment.
  const ParseCase cases[] = {
      {"empty", "", false, "Empty document", {}},
      {"no markup", "hello", false, "No root element", {}},
      {"two roots", "<a/><b/>", false, "Root element has sibling", {{1, 0, 4, 4, 0}, {2, 4, 4, 4, 0}}},
      {"nested", "<a><b>t</b></a>", true, "", {{1, 0, 15, 3, 4}, {2, 3, 8, 3, 4}}},
      {"end tag of outer", "<x><y></x>", false,
       "End tag 'x' at offset 7 does not match start tag 'y' at offset 3", {{1, 0, 10, 3, 4}, {2, 3, 3, 3, 0}}},
      {"three levels cut", "<a><b><c></a>", false,
       "End tag 'a' at offset 10 does not match start tag 'c' at offset 6", {{1, 0, 13, 3, 4}, {2, 3, 3, 3, 0}}},
      {"stray end tag", "<x></y>", false, "No start tag for end tag 'y' at offset 3", {{1, 0, 3, 3, 0}}},
      {"not ended", "<r><a>", false, "Root element has sibling", {{1, 0, 3, 3, 0}, {2, 3, 3, 3, 0}}},
      {"inner not ended", "<r><a></r>", false, "End tag 'r' at offset 7 does not match start tag 'a' at offset 3",
       {{1, 0, 10, 3, 4}, {2, 3, 3, 3, 0}}},
      {"quoted value holds markup", "<x a='>/<'/>", true, "", {{1, 0, 12, 12, 0}}},
      {"unquoted value takes the slash", "<x a=1/>", false, "Element 'x' at offset 0 not ended", {{1, 0, 8, 8, 0}}},
      {"space before slash", "<x />", true, "", {{1, 0, 5, 5, 0}}},
      {"quote before slash", "<x a=\"1\"/>", true, "", {{1, 0, 10, 10, 0}}},
      {"digit after <", "<r><1a></r>", false, "Incorrect tag name character at offset 3", {{1, 0, 11, 3, 4}}},
      {"bad comment", "<r><!-x></r>", false, "Incorrect comment tag at offset 3", {{1, 0, 12, 3, 4}}},
      {"bad CDATA", "<r><![x></r>", false, "Incorrect tag at offset 3", {}},
      {"bad bang", "<r><!x></r>", false, "Incorrect ! tag at offset 3", {}},
      {"open comment", "<r><!-- c", false, "Comment at offset 3 unterminated", {}},
      {"open CDATA", "<r><![CDATA[x", false, "CDATA Section at offset 3 unterminated", {}},
      {"open PI", "<r><?pi x", false, "Processing instruction at offset 3 unterminated", {}},
      {"open doctype", "<r><!DOCTYPE x", false, "Doctype at offset 3 unterminated", {}},
      {"open declaration", "<r><!ENTITY x 'y>", false, "Doctype at offset 3 unterminated", {}},
      {"open start tag", "<r><a b='x", false, "Element tag at offset 3 unterminated", {}},
      {"open end tag", "<r></r", false, "Element end tag at offset 3 unterminated", {}},
      {"lone <", "<r><", false, "tag at offset 3 unterminated", {}},
      {"prolog and CDATA",
       "<?xml version=\"1.0\"?><!DOCTYPE r [<!ELEMENT r (#PCDATA)><!ATTLIST r a CDATA \"x>\"><!-- > -->]>"
       "<!-- c --><r><![CDATA[<a>]]></r>",
       true, "", {{1, 103, 22, 3, 4}}},
      {"text with >", "<r>a > b</r>", true, "", {{1, 0, 12, 3, 4}}},
      {"name continues after =", "<a=b></a>", true, "", {{1, 0, 9, 5, 4}}},
      {"end tag longer than start", "<ab></abc>", false, "No start tag for end tag 'abc' at offset 4", {}},
      {"end tag shorter than start", "<abc></ab>", false, "No start tag for end tag 'ab' at offset 5", {}},
      {"whitespace around root", " \r\n<r/>\t", true, "", {{1, 3, 4, 4, 0}}},
      {"empty end tag", "<r></></r>", false, "No start tag for end tag '' at offset 3", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CXmlDoc doc;
    EXPECT_EQ(doc.SetText(U16(c.input)), c.wellFormed);
    EXPECT_EQ(U8(doc.GetResult()), c.message);
    EXPECT_EQ(doc.IsWellFormed(), c.wellFormed);
    // Only the listed indices are checked; an empty list checks the message alone.
    for (const auto& s : c.spans) {
      const XML_ELEMENT* e = doc.GetElement(s.index);
      ASSERT_NE(e, nullptr) << "element " << s.index;
      EXPECT_EQ(e->start, s.start) << "element " << s.index;
      EXPECT_EQ(e->length, s.length) << "element " << s.index;
      EXPECT_EQ(e->startTagLength, s.startTag) << "element " << s.index;
      EXPECT_EQ(e->endTagLength, s.endTag) << "element " << s.index;
    }
    // The index must stay consistent even after a failed parse.
    ExpectConsistent(doc);
  }
}

TEST(XmlParse, NewDocumentIsEmpty) {
  CXmlDoc doc;
  // A new document reads as a failed empty parse; it holds only record 0, with room for 8, so
  // index 1 gives null.
  EXPECT_EQ(doc.GetResult(), u"Empty document");
  EXPECT_FALSE(doc.IsWellFormed());
  EXPECT_EQ(doc.GetElementCount(), 1u);
  EXPECT_EQ(doc.GetCapacity(), 8u);
  EXPECT_EQ(doc.GetElement(1), nullptr);
}

TEST(XmlParse, ElementFlagsAndDocumentElement) {
  CXmlDoc doc;
  doc.SetText(u"<x><y></x>");
  // Record 0 spans the whole 10-unit text and carries the not-well-formed flag.
  const XML_ELEMENT* root = doc.GetElement(0);
  EXPECT_EQ(root->length, 10);
  EXPECT_EQ(root->firstChild, 1u);
  EXPECT_TRUE(root->flags & kXmlElemNotWellFormed);
  // x, which is record 0's first child, carries the first-child flag; y, closed only by </x>, is
  // marked not ended and has depth 1.
  EXPECT_EQ(doc.GetElement(1)->flags & kXmlElemFirstChild, kXmlElemFirstChild);
  EXPECT_TRUE(doc.GetElement(2)->flags & kXmlElemNotEnded);
  EXPECT_EQ(doc.GetElement(2)->depth, 1u);

  // A stray end tag marks the innermost open element; the mark moves up when that one is not ended.
  doc.SetText(u"<r><a></b></r>");
  // </b> has no start tag, and a is the innermost open element but is ended only by </r>, so the
  // mark goes to r.
  EXPECT_TRUE(doc.GetElement(1)->flags & kXmlElemBadContent);
  EXPECT_FALSE(doc.GetElement(2)->flags & kXmlElemBadContent);
}

TEST(XmlParse, ChildrenOfUnendedElementsBecomeItsSiblings) {
  CXmlDoc doc;
  // a ends only through </r>, so b and c move up to follow a as children of r, and r's length of
  // 18 covers the whole text.
  EXPECT_FALSE(doc.SetText(u"<r><a><b/><c/></r>"));
  EXPECT_EQ(U8(doc.GetResult()), "End tag 'r' at offset 15 does not match start tag 'a' at offset 3");
  std::vector<uint32_t> children;
  for (uint32_t c = doc.GetElement(1)->firstChild; c; c = doc.GetElement(c)->nextSibling) children.push_back(c);
  EXPECT_EQ(children, (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_EQ(doc.GetElement(1)->length, 18);
  ExpectConsistent(doc);

  // A later child of the same parent goes after the handed-up ones.
  doc.SetText(u"<r><s><a><b/></s><c/></r>");
  children.clear();
  for (uint32_t c = doc.GetElement(2)->firstChild; c; c = doc.GetElement(c)->nextSibling) children.push_back(c);
  EXPECT_EQ(children, (std::vector<uint32_t>{3, 4}));
  children.clear();
  for (uint32_t c = doc.GetElement(1)->firstChild; c; c = doc.GetElement(c)->nextSibling) children.push_back(c);
  EXPECT_EQ(children, (std::vector<uint32_t>{2, 5}));
  ExpectConsistent(doc);
}

TEST(XmlParse, IndexGrowsPastOneBlock) {
  std::u16string text = u"<r>";
  constexpr uint32_t kChildren = 70000;
  for (uint32_t i = 0; i < kChildren; ++i) text += u"<a/>";
  text += u"</r>";
  CXmlDoc doc;
  EXPECT_TRUE(doc.SetText(text));
  // The records are record 0, r and the 70000 children.
  EXPECT_EQ(doc.GetElementCount(), kChildren + 2);
  EXPECT_GE(doc.GetCapacity(), kChildren + 2);
  const XML_ELEMENT* last = doc.GetElement(kChildren + 1);
  ASSERT_NE(last, nullptr);
  // Each <a/> is 4 units and follows the 3-unit <r>, so the last child, record 70001, starts at 3
  // + 4 * 69999.
  EXPECT_EQ(last->start, static_cast<int32_t>(3 + 4 * (kChildren - 1)));
  EXPECT_EQ(doc.GetElement(1)->firstChild, 2u);
  // The first child's prevSibling holds the last child of the list.
  EXPECT_EQ(doc.GetElement(2)->prevSibling, kChildren + 1);
  ExpectConsistent(doc);

  // A second parse reuses the blocks.
  const uint32_t capacity = doc.GetCapacity();
  EXPECT_TRUE(doc.SetText(u"<r/>"));
  EXPECT_EQ(doc.GetCapacity(), capacity);
  EXPECT_EQ(doc.GetElementCount(), 2u);
}

TEST(XmlParse, GrowthAddsAtMostOneBlock) {
  CXmlDoc doc;
  // Starting from 8, a request for 200000 stops at 131072; the next request, for 140000, is met in
  // full, and a smaller one leaves the capacity as it is.
  EXPECT_TRUE(doc.GrowElementArray(200000));
  EXPECT_EQ(doc.GetCapacity(), 131072u);
  EXPECT_TRUE(doc.GrowElementArray(140000));
  EXPECT_EQ(doc.GetCapacity(), 140000u);
  EXPECT_TRUE(doc.GrowElementArray(100));
  EXPECT_EQ(doc.GetCapacity(), 140000u);
}

TEST(XmlParse, DeepUnendedNestingStaysLinearAndConsistent) {
  // Every level hands its children up: done one walk per close this would be quadratic.
  constexpr int kDepth = 100000;
  std::u16string text;
  for (int i = 0; i < kDepth; ++i) text += u"<a>";
  CXmlDoc doc;
  EXPECT_FALSE(doc.SetText(text));
  // The outermost element, not ended, hands every other up beside it.
  EXPECT_EQ(U8(doc.GetResult()), "Root element has sibling");
  // Record 0 plus the 100000 a elements.
  EXPECT_EQ(doc.GetElementCount(), static_cast<uint32_t>(kDepth + 1));
  EXPECT_EQ(doc.GetElement(kDepth)->depth, static_cast<uint32_t>(kDepth - 1));  // full width
  ExpectConsistent(doc);
}

TEST(XmlParse, EndTagsFindOuterOpenTagsAtAnyDepth) {
  // Deeper than a walk covers: the lookup by name must give what the walk gives.
  std::u16string text = u"<r><x[1]><y=2>";
  for (int i = 0; i < 40; ++i) text += u"<b>";
  // inner is the offset of the last <b>, so </y> starts at inner + 3 and the message names it at
  // inner + 4.
  const auto inner = static_cast<int32_t>(text.size()) - 3;
  text += u"</y></x></q></r>";
  CXmlDoc doc;
  EXPECT_FALSE(doc.SetText(text));
  EXPECT_EQ(U8(doc.GetResult()), "End tag 'y' at offset " + std::to_string(inner + 4) +
                                     " does not match start tag 'b' at offset " + std::to_string(inner));
  EXPECT_EQ(doc.GetElement(3)->endTagLength, 4);                                      // y
  EXPECT_EQ(doc.GetElement(2)->endTagLength, 4);                                      // x[1]
  EXPECT_TRUE(doc.GetElement(1)->flags & kXmlElemBadContent);                         // the stray </q>
  EXPECT_EQ(doc.GetElement(1)->length, static_cast<int32_t>(text.size()));
  ExpectConsistent(doc);
}

TEST(XmlParse, StrayEndTagsUnderDeepNestingStayLinear) {
  constexpr int kCount = 100000;
  std::u16string text;
  for (int i = 0; i < kCount; ++i) text += u"<a>";
  // 100000 stray </b> tags follow the open elements; the final </a> ends only the innermost a,
  // which is record 100000.
  for (int i = 0; i < kCount; ++i) text += u"</b>";
  text += u"</a>";
  CXmlDoc doc;
  EXPECT_FALSE(doc.SetText(text));
  EXPECT_EQ(U8(doc.GetResult()), "Root element has sibling");  // the outer ones never end
  EXPECT_EQ(doc.GetElement(kCount)->endTagLength, 4);
  ExpectConsistent(doc);
}

TEST(XmlParse, LongTagsKeepTheirLength) {
  // A start tag longer than 22 bits and an end tag longer than 10 bits.
  const std::u16string value(5'000'000, u'v');
  const std::u16string name = u"n" + std::u16string(2000, u'x');
  const std::u16string text = u"<" + name + u" a='" + value + u"'>text</" + name + u">";
  CXmlDoc doc;
  ASSERT_TRUE(doc.SetText(text));
  const XML_ELEMENT* e = doc.GetElement(1);
  EXPECT_EQ(e->startTagLength, static_cast<int32_t>(name.size() + value.size() + 7));
  EXPECT_EQ(e->endTagLength, static_cast<int32_t>(name.size() + 3));
  EXPECT_EQ(doc.GetElementText(1), u"text");
}

TEST(XmlScan, NodeKindsAndExtents) {
  struct Case {
    std::string text;
    int32_t offset;
    int32_t kind;
    int32_t length;
    uint32_t flags;
    std::string name;
  };
  // A run of whitespace followed by other characters counts as text. <a b=x/> is not empty because
  // the unquoted value takes the /, and <1x is unreadable and stops before the next <.
  const Case cases[] = {
      {"", 0, kXmlNodeEndOfText, 0, 0, ""},
      {"abc<", 0, kXmlNodeText, 3, 0, ""},
      {"ab>c", 0, kXmlNodeText, 3, 0, ""},
      {" \t\r\n<", 0, kXmlNodeWhitespace, 4, 0, ""},
      {"  x<", 0, kXmlNodeText, 3, 0, ""},
      {"  ", 0, kXmlNodeWhitespace, 2, 0, ""},
      {"<a b=\"x>y\">", 0, kXmlNodeStartTag, 11, 0, "a"},
      {"<a b=x/>", 0, kXmlNodeStartTag, 8, 0, "a"},
      {"<a b = 'x'/>", 0, kXmlNodeStartTag, 12, kXmlNodeEmptyElement, "a"},
      {"<a/>", 0, kXmlNodeStartTag, 4, kXmlNodeEmptyElement, "a"},
      {"<a <b>", 0, kXmlNodeStartTag, 6, 0, "a"},
      {"<?xml version='1.0'?>", 0, kXmlNodeProcessing, 21, 0, "xml"},
      {"<!-- a <b> -- -->x", 0, kXmlNodeComment, 17, 0, ""},
      {"<![CDATA[a<b>]]>", 0, kXmlNodeCData, 16, 0, ""},
      {"<!ENTITY e 'a>b'>", 0, kXmlNodeDoctype, 17, 0, ""},
      {"<!DOCTYPE r [<!ELEMENT r ANY><!-- > -->]>", 0, kXmlNodeDoctype, 41, 0, ""},
      {"<1x<y>", 0, kXmlNodeUnreadable, 3, 0, ""},
      {"x<r>", 1, kXmlNodeStartTag, 3, 0, "r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::u16string text = U16(c.text);
    // The token covers the whole text with no flags, and next sets where the scan begins.
    CXmlToken token(text, 0);
    token.next = c.offset;
    XML_OPEN_TAG node;
    EXPECT_EQ(CXmlDoc::ScanNode(token, node), c.kind);
    EXPECT_EQ(node.start, c.offset);
    EXPECT_EQ(node.length, c.length);
    EXPECT_EQ(node.flags, c.flags);
    EXPECT_EQ(U8(node.Name(text)), c.name);
    EXPECT_EQ(token.next, c.offset + c.length);
  }

  // An end tag leaves its name as the token's text, while its length of 8 also covers the space
  // and the >.
  const std::u16string end = u"</name >";
  CXmlToken token(end, 0);
  XML_OPEN_TAG node;
  EXPECT_EQ(CXmlDoc::ScanNode(token, node), kXmlNodeEndTag);
  EXPECT_EQ(token.GetText(), u"name");
  EXPECT_EQ(node.length, 8);
}

// Start tags of every form, wherever they lie in the blocks of marks, end where the walk through
// their attributes ends them: quoted alike or not, quotes of the other kind inside and outside
// values, spaces around =, doubled =, quotes that open nothing, values that run past a block, no end.
TEST(XmlScan, StartTagsEndWhereTheWalkThroughTheirAttributesEnds) {
  // The pieces mix attributes, bare quotes and = signs, marks, non-ASCII units, and values longer
  // than a 64-unit block, some with > inside quotes.
  const std::u16string pieces[] = {u" a", u"=", u"\"", u"'", u" b=\"x y\"", u" c='v'", u" ", u"\t", u"/", u">",
                                   u"b", u"x>y", u"==", u"= ", u"\"a'b\"", u"'a\"b'", u"<", u"\u8022", u"\u00E9",
                                   u" d=\"" + std::u16string(70, u'v') + u"\"",
                                   u" e='" + std::u16string(60, u'v') + u">'", u"= =\"x>y\"", u"==\"x>y\"",
                                   u" =\"x>y\"", u"b=\"x>y\"", u"\n=\"x>y\""};
  uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed keeps every round repeatable; the low 8 bits
  // are dropped before the modulus is taken.
  const auto next = [&](uint32_t bound) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % bound;
  };
  for (int round = 0; round < 40000; ++round) {
    // 0 to 129 filler units move the tag's < across the first three 64-unit blocks.
    std::u16string text(next(130), u'x');
    const size_t pos = text.size();
    text += u"<t";
    const uint32_t count = next(12);
    for (uint32_t k = 0; k < count; ++k) text += pieces[next(std::size(pieces))];
    // Three rounds in four add a closing >; the rest may leave the tag open.
    if (next(4) != 0) text += u">";
    const size_t end = test::WalkedStartTagEnd(text, pos);
    CXmlToken token(text, 0);
    token.next = static_cast<int32_t>(pos);
    XML_OPEN_TAG node;
    const int32_t kind = CXmlDoc::ScanNode(token, node);
    // The walk gives the offset of the closing >, so the length includes it; npos becomes -1, and
    // then the scan must report unreadable.
    const int32_t length = end == std::u16string::npos ? -1 : static_cast<int32_t>(end - pos + 1);
    ASSERT_EQ(kind, length < 0 ? kXmlNodeUnreadable : kXmlNodeStartTag) << U8(text.substr(pos));
    if (length < 0) continue;
    ASSERT_EQ(node.length, length) << U8(text.substr(pos));
    if (round % 8 != 0) continue;  // the parser's own scan, on every eighth
    CXmlDoc doc;
    doc.SetText(text);
    // Element 1 is t, because the filler before it is text.
    ASSERT_NE(doc.GetElement(1), nullptr) << U8(text.substr(pos));
    ASSERT_EQ(doc.GetElement(1)->startTagLength, length) << U8(text.substr(pos));
  }
}

// Units that are marks, units that only look like them in their low byte, and others.
std::u16string MarkyText(uint32_t seed, size_t length) {
  // 0x013C, 0xFF3E, 0x0120 and 0x8022 share their low byte with <, >, space and " without being
  // marks; 0xD83D is a lone high surrogate.
  const char16_t pool[] = {u'<', u'>', u'=', u'"', u'\'', u'/', u' ', u'\t', u'\r', u'\n', u'a', u'\0',
                           0x013C, 0xFF3E, 0x0120, 0x8022, 0x00E9, 0x20AC, 0xD83D, 0xFFFF};
  std::u16string text;
  for (size_t i = 0; i < length; ++i) {
    seed = seed * 1664525u + 1013904223u;
    text += pool[(seed >> 16) % std::size(pool)];
  }
  return text;
}

TEST(XmlScan, ClassifiersFindExactlyTheMarks) {
  const std::u16string marks[] = {u"<", u">", u"=", u"\"", u"'", u" \t\r\n/>"};
  const std::pair<xml::ClassifierKind, const char*> kinds[] = {
      {xml::ClassifierKind::kSse2, "SSE2"}, {xml::ClassifierKind::kAvx2, "AVX2"}, {xml::ClassifierKind::kAvx512, "AVX-512"}};
  for (const auto& [kind, name] : kinds) {
    const xml::ClassifyFn classify = xml::ClassifierOf(kind);
    if (classify == nullptr) continue;  // this processor cannot run it
    SCOPED_TRACE(name);
    for (uint32_t seed = 1; seed <= 50; ++seed) {
      const std::u16string text = MarkyText(seed, 64 * 3);
      xml::MarkMasks masks[3];
      // Classifies 3 blocks of 64 units, giving one MarkMasks per block.
      classify(text.data(), 3, masks);
      // Bit i % 64 of block i / 64 in kind k must be set exactly when unit i is one of marks[k];
      // the last kind holds the units that end a name: space, tab, CR, LF, / and >.
      for (size_t i = 0; i < text.size(); ++i)
        for (int k = 0; k < xml::kMarkKinds; ++k)
          ASSERT_EQ((masks[i / 64].kind[k] >> (i % 64)) & 1, marks[k].find(text[i]) != std::u16string::npos ? 1u : 0u)
              << "unit " << i << " kind " << k;
    }
  }
}

// A text's last, partial block classifies as the block padded with zero units would.
TEST(XmlScan, TailClassifierTakesOnlyTheUnitsItIsGiven) {
  const std::u16string text = MarkyText(3, 128);
  for (int32_t count = 1; count < 64; ++count) {
    // A zero unit is in no mark set, so zero padding sets no bits; count takes every partial
    // length from 1 to 63.
    char16_t padded[64] = {};
    std::copy_n(text.data(), count, padded);
    xml::MarkMasks expected;
    xml::Classifier()(padded, 1, &expected);
    xml::MarkMasks masks;
    xml::TailClassifier()(text.data(), count, &masks);
    for (int k = 0; k < xml::kMarkKinds; ++k) ASSERT_EQ(masks.kind[k], expected.kind[k]) << count << " " << k;
  }
}

// A search never reports a mark at or past the end of its text, wherever the text ends in a block
// and whatever lies behind it in memory.
TEST(XmlScan, MarkSearchStopsAtTheEndOfItsText) {
  // Dense marks, and marks far apart that a search must find across blocks and runs.
  std::u16string sparse(2300, u'a');
  // Odd offsets get < and even ones get >, and several sit around 64-unit block borders such as
  // 1024 and 2048.
  for (const size_t at : {5, 130, 1020, 1030, 1090, 2047, 2048, 2299}) sparse[at] = at % 2 ? u'<' : u'>';
  for (const std::u16string& text : {MarkyText(7, 2300), sparse}) {
    // The expected result is the first < or > at or after i, or n when none lies before the end.
    const auto expect = [&](xml::MarkFinder& finder, int32_t n, int32_t i) {
      int32_t expected = i;
      while (expected < n && text[expected] != u'<' && text[expected] != u'>') ++expected;
      ASSERT_EQ(finder.Next<xml::kMarkLt | xml::kMarkGt>(i), expected) << n << " " << i;
    };
    // Every length up to 299 is tried, then every 97th, so the text ends at many positions inside
    // a block.
    for (int32_t n = 0; n <= 2300; n += n < 300 ? 1 : 97) {
      // Runs of one block and of kRunBlocks blocks.
      for (const int32_t run : {1, xml::kRunBlocks}) {
        // Forward, as the parser goes, then backward, so every search may need another run.
        xml::MarkFinder finder(text.data(), n, run);
        for (int32_t i = 0; i < n; i += 1 + i / 16) expect(finder, n, i);
        for (int32_t i = n - 1; i >= 0; i -= 1 + i / 8) expect(finder, n, i);
      }
    }
  }
  const std::u16string view = u"abc>def";
  // The view stops before the >, so the text node ends at the view's end with length 3.
  CXmlToken token(std::u16string_view(view).substr(0, 3), 0);
  XML_OPEN_TAG node;
  EXPECT_EQ(CXmlDoc::ScanNode(token, node), kXmlNodeText);
  EXPECT_EQ(node.length, 3);
}

TEST(XmlToken, MatchNeverReadsPastEitherName) {
  struct Case {
    std::u16string text;
    uint32_t flags;
    std::u16string name;
    bool match;
  };
  // Besides equal names, a token matches a longer name when the name goes on with [, =, / or a
  // space; a - continues the name. kXmlTokenNoCase folds ASCII letters only.
  const Case cases[] = {
      {u"abc", 0, u"abc", true},   {u"abc", 0, u"ab", false},     {u"ab", 0, u"abc", false},
      {u"ab", 0, u"ab[1]", true},  {u"ab", 0, u"ab=x", true},     {u"ab", 0, u"ab/c", true},
      {u"ab", 0, u"ab c", true},   {u"ab", 0, u"ab-c", false},    {u"AB", 0, u"ab", false},
      {u"AB", kXmlTokenNoCase, u"ab", true},                      {u"", 0, u"", true},
      {u"", 0, u"a", false},       {u"é", kXmlTokenNoCase, u"É", false},
  };
  for (const auto& c : cases) {
    // The token's text is exactly its name: any read past it would be outside the buffer.
    const std::u16string own(c.text);
    CXmlToken token(own, c.flags);
    token.start = 0;
    // end is inclusive, so it is the last unit of the text.
    token.end = static_cast<int32_t>(own.size()) - 1;
    const std::u16string name(c.name);
    EXPECT_EQ(token.Match(name), c.match) << U8(c.text) << " / " << U8(c.name);
  }
  CXmlToken outside(u"ab", 0);
  // start 1 to end 5 runs past the 2-unit text, and Match fails instead of comparing outside it.
  outside.start = 1;
  outside.end = 5;
  EXPECT_FALSE(outside.Match(u"b"));
}

TEST(XmlToken, CompareNoCaseAscii) {
  EXPECT_EQ(CompareNoCaseAscii(u"Head", u"hEAD", 4), 0);
  // A mismatch returns the difference of the first unequal units, and the count limits how many
  // units are compared.
  EXPECT_EQ(CompareNoCaseAscii(u"ab", u"ac", 2), u'b' - u'c');
  EXPECT_EQ(CompareNoCaseAscii(u"xab", u"xAB", 1), 0);
  // After a matched non-ASCII character, case counts.
  EXPECT_NE(CompareNoCaseAscii(u"éa", u"éA", 2), 0);
  EXPECT_EQ(CompareNoCaseAscii(u"aé", u"Aé", 2), 0);
}

TEST(XmlToken, ScanNameTakesNamesAndDelimiters) {
  const std::u16string text = u"  text/html; charset=utf-8 ";
  CXmlToken token(text, 0);
  std::vector<std::string> parts;
  while (token.ScanName()) parts.push_back(U8(token.GetText()));
  EXPECT_EQ(parts, (std::vector<std::string>{"text", "/", "html", ";", "charset", "=", "utf-8"}));
  // Once nothing is left the token is empty, with end one before start, and next sits at the end
  // of the text.
  EXPECT_EQ(token.end, token.start - 1);
  EXPECT_EQ(token.next, static_cast<int32_t>(text.size()));
}

TEST(XmlToken, NextAttribute) {
  struct Case {
    std::u16string tag;
    std::u16string name;
    bool found;
    std::u16string value;
    bool quoted;
  };
  // The value becomes the token's text, and kXmlTokenQuoted tells whether it was quoted. An
  // attribute without = yields its own name as its value, and an unclosed quote runs to the end of
  // the tag text.
  const Case cases[] = {
      {u"<meta http-equiv=\"Content-Type\" content='a b'>", u"content", true, u"a b", true},
      {u"<meta http-equiv=\"Content-Type\" content='a b'>", u"http-equiv", true, u"Content-Type", true},
      {u"<x a=1 b = two>", u"b", true, u"two", false},
      {u"<x a=1 b = two>", u"a", true, u"1", false},
      {u"<x checked a=1>", u"checked", true, u"checked", false},
      {u"<x a=1/>", u"b", false, u"", false},
      {u"<x x=1>", u"x", true, u"1", false},  // the element's own name is skipped
      {u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", u"encoding", true, u"UTF-8", true},
      {u"<x a='unterminated", u"a", true, u"unterminated", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.tag) + " " + U8(c.name));
    CXmlToken token(c.tag, 0);
    // Scanning starts past the <, or past <? for a processing instruction.
    token.next = c.tag[1] == u'?' ? 2 : 1;
    EXPECT_EQ(token.NextAttribute(c.name), c.found);
    if (!c.found) continue;
    EXPECT_EQ(token.GetText(), c.value);
    EXPECT_EQ((token.flags & kXmlTokenQuoted) != 0, c.quoted);
  }
}

}  // namespace
}  // namespace qm
