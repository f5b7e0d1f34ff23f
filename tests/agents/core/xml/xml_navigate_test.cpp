/*
 * Checks CXmlDoc's cursor and its text reading on documents loaded with SetText. The cursor keeps
 * parent, current and child positions: FindChildElement looks among the current element's
 * children, and each repeat resumes after the last child found. EnterElement steps down a level,
 * so the child becomes current and the old current becomes the parent. Text is read by element
 * index and unescaped, and the unescaping and the entity table are also checked alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "agents/core/xml/xml_doc.h"
#include "agents/core/xml/xml_entities.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using test::U16;
using test::U8;

// Indices follow start-tag order: Skins 1, MAIN 2, HID_WINDOW_NAME 3, the two Rects 4 and 5, main
// 6, Note 7.
constexpr char16_t kSkins[] =
    u"<Skins>\r\n"
    u"  <MAIN>\r\n"
    u"    <HID_WINDOW_NAME>PW6_HID</HID_WINDOW_NAME>\r\n"
    u"    <Rect>1,2,3,4</Rect>\r\n"
    u"    <Rect>5,6,7,8</Rect>\r\n"
    u"  </MAIN>\r\n"
    u"  <main>lower</main>\r\n"
    u"  <Note>a &amp; b <!-- c --> <![CDATA[<x>&amp;]]> d</Note>\r\n"
    u"</Skins>\r\n";

TEST(XmlNavigate, RootSectionKeyLookup) {
  CXmlDoc doc;
  ASSERT_TRUE(doc.SetText(kSkins));
  doc.ResetPos();
  // With no current element, Skins becomes current and MAIN is found among its children;
  // EnterElement then makes MAIN current for the searches that follow.
  ASSERT_TRUE(doc.FindChildElement(u"MAIN"));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindChildElement(u"HID_WINDOW_NAME"));
  EXPECT_EQ(doc.GetChildText(), u"PW6_HID");

  // Repeated names are walked in order.
  ASSERT_TRUE(doc.FindChildElement(u"Rect"));
  EXPECT_EQ(doc.GetChildText(), u"1,2,3,4");
  ASSERT_TRUE(doc.FindChildElement(u"Rect"));
  EXPECT_EQ(doc.GetChildText(), u"5,6,7,8");
  EXPECT_FALSE(doc.FindChildElement(u"Rect"));
  EXPECT_EQ(doc.GetChildText(), u"5,6,7,8");  // positions unchanged

  // The element with children has no text.
  EXPECT_EQ(doc.GetElementText(doc.GetCurrentPos()), u"");
}

TEST(XmlNavigate, PositionModel) {
  CXmlDoc doc;
  ASSERT_TRUE(doc.SetText(kSkins));
  // With no current element, the first element of the level becomes current, even when the child
  // is not found.
  EXPECT_FALSE(doc.FindChildElement(u"Nowhere"));
  // 1 is Skins; the kind is 1 while an element is current and 0 while none is, as after the
  // EnterElement below.
  EXPECT_EQ(doc.GetCurrentPos(), 1u);
  EXPECT_EQ(doc.GetNodeKind(), 1u);
  // Names compare with exact case; a continuation after [ still matches.
  EXPECT_TRUE(doc.FindChildElement(u"main"));
  EXPECT_EQ(doc.GetChildText(), u"lower");
  doc.ResetPos();
  // Index 2 is MAIN, because the name compare stops at [ as in the ab[1] Match case.
  EXPECT_TRUE(doc.FindChildElement(u"MAIN[1]"));
  EXPECT_EQ(doc.GetChildPos(), 2u);

  // Entering without a found child leaves no current element: a second enter fails.
  doc.ResetPos();
  ASSERT_TRUE(doc.FindElement());
  // No child was found, so Skins moves up to parent and current is left at 0.
  ASSERT_TRUE(doc.EnterElement());
  EXPECT_EQ(doc.GetCurrentPos(), 0u);
  EXPECT_EQ(doc.GetNodeKind(), 0u);
  EXPECT_EQ(doc.GetParentPos(), 1u);
  EXPECT_FALSE(doc.EnterElement());

  // FindElement walks the level: at the top there is one element only.
  doc.ResetPos();
  EXPECT_TRUE(doc.FindElement(u"Skins"));
  EXPECT_FALSE(doc.FindElement());
  EXPECT_EQ(doc.GetCurrentPos(), 1u);
}

TEST(XmlNavigate, EmptyDocumentFindsNothing) {
  CXmlDoc doc;
  EXPECT_FALSE(doc.FindElement());
  EXPECT_FALSE(doc.FindChildElement(u"a"));
  EXPECT_FALSE(doc.EnterElement());
  EXPECT_EQ(doc.GetChildText(), u"");
  EXPECT_EQ(doc.GetElementText(7), u"");
  EXPECT_EQ(doc.FindMatchingElement(5, 9, u"a"), 0u);
}

TEST(XmlNavigate, ChildrenOfUnendedElementFoundUnderItsParent) {
  CXmlDoc doc;
  // a never ends, so k is linked beside it under r; r becomes current and holds k as a child.
  doc.SetText(u"<r><a><k>v</k></r>");
  ASSERT_TRUE(doc.FindChildElement(u"k"));
  EXPECT_EQ(doc.GetCurrentPos(), 1u);
  EXPECT_EQ(doc.GetChildText(), u"v");
}

TEST(XmlNavigate, ElementText) {
  struct Case {
    std::u16string xml;
    std::u16string text;
  };
  // Comments and processing instructions drop out, while CDATA content is kept without being
  // unescaped.
  const Case cases[] = {
      {u"<r>plain</r>", u"plain"},
      {u"<r/>", u""},
      {u"<r></r>", u""},
      {u"<r>a<b/>c</r>", u""},
      {u"<r>a &amp; b <!-- c --> <![CDATA[<x>&amp;]]> d</r>", u"a & b <x>&amp; d"},
      {u"<r>x <![CDATA[y]]> <?pi?> z</r>", u"x y z"},
      {u"<r><![C]]></r>", u""},  // too short to hold its marks: nothing, never a read outside
      {u"<r>a > b</r>", u"a > b"},
      {u"<r>  </r>", u"  "},
  };
  for (const auto& c : cases) {
    CXmlDoc doc;
    doc.SetText(c.xml);
    EXPECT_EQ(U8(doc.GetElementText(1)), U8(c.text)) << U8(c.xml);
  }
  CXmlDoc notEnded;
  notEnded.SetText(u"<r><k>text");
  EXPECT_EQ(notEnded.GetElementText(2), u"");
}

TEST(XmlNavigate, UnescapeTable) {
  struct Case {
    std::u16string in;
    std::u16string out;
  };
  // Names are case-sensitive, a code point above 0xFFFF becomes a surrogate pair, and anything
  // that does not decode, even an & with no closing ;, is copied as it stands; digits end at the
  // first non-digit, so &#65abc; gives A.
  const Case cases[] = {
      {u"&amp;lt;", u"&lt;"},
      {u"&#65;&#x41;&#X41;", u"AAA"},
      {u"&eacute;&Eacute;&apos;&quot;", u"éÉ'\""},
      {u"&thetasym;&euro;&nbsp;", u"ϑ€\u00A0"},
      {u"&bogus; &#0; &#; &#x; &;", u"&bogus; &#0; &#; &#x; &;"},
      {u"&#x1F600;", u"😀"},
      {u"&#1114111;", u"\U0010FFFF"},
      {u"&#x110000; &#99999999;", u"&#x110000; &#99999999;"},
      {u"&#65abc;", u"A"},
      {u"&verylongname;", u"&verylongname;"},
      {u"&123456789;", u"&123456789;"},
      {u"&é;", u"&é;"},
      {u"a & b &amp", u"a & b &amp"},
      {u"&&amp;", u"&&"},
      {u"&AMP;", u"&AMP;"},
  };
  for (const auto& c : cases) EXPECT_EQ(U8(CXmlDoc::UnescapeText(c.in)), U8(c.out)) << U8(c.in);

  // The count bounds the input: 5 units hold all of the first &amp; and give &, while 4 units
  // leave no ; so the text stays; -1 stops at the first null unit.
  EXPECT_EQ(CXmlDoc::UnescapeText(u"&amp;&amp;", 5), u"&");
  EXPECT_EQ(CXmlDoc::UnescapeText(u"&amp;&amp;", 4), u"&amp");
  EXPECT_EQ(CXmlDoc::UnescapeText(std::u16string_view(u"ab\0cd", 5), -1), u"ab");
  EXPECT_EQ(CXmlDoc::UnescapeText(std::u16string_view(u"ab\0cd", 5), 5), std::u16string(u"ab\0cd", 5));
}

TEST(XmlNavigate, EveryEntityDecodes) {
  // Each of the 253 names decodes to its table value in a single UTF-16 unit.
  ASSERT_EQ(XmlEntityCount(), 253u);
  for (size_t i = 0; i < XmlEntityCount(); ++i) {
    uint32_t value = 0;
    const std::string name(XmlEntityName(i, &value));
    EXPECT_EQ(XmlEntityValue(U16(name)), value) << name;
    const std::u16string decoded = CXmlDoc::UnescapeText(U16("&" + name + ";"));
    ASSERT_EQ(decoded.size(), 1u) << name;
    EXPECT_EQ(decoded[0], value) << name;
  }
  EXPECT_EQ(XmlEntityValue(u"Amp"), 0u);
  EXPECT_EQ(XmlEntityValue(u""), 0u);
}

}  // namespace
}  // namespace qm
