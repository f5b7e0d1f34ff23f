/*
 * Checks the text layer: UTF-8 and UTF-16 conversion with validation and replacement of bad input,
 * code-page conversion against a settable ANSI page, and case-blind comparison and lowering of
 * UTF-16 text.
 */
#include "platform/win/text.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace qm::win {
namespace {

using qm::test::U16;

TEST(Text, Utf8RoundTripAndInvalidInput) {
  const std::string text = "Profil \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE";
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text);
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x8E\xAE").size(), 2u);  // a surrogate pair

  struct Case { std::string bytes; bool valid; };
  // Each case pairs a byte string with whether IsValidUtf8 should accept it.
  const Case cases[] = {
      {"plain", true},         {"\xC3\xA9", true},      {"\xC0\xAF", false} /* overlong */,
      {"\xED\xA0\x80", false} /* surrogate */,           {"\xF4\x90\x80\x80", false} /* > U+10FFFF */,
      {"\xE2\x82", false} /* truncated */,               {"\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << c.bytes;
  // Bad bytes are not dropped: the stray byte becomes one replacement character and the text on
  // both sides is kept.
  EXPECT_EQ(Utf8ToUtf16("a\x80" "b"), u"a\uFFFDb");
  // An unpaired surrogate is replaced on the way back to UTF-8 rather than encoded as it stands.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(Text, CodePagesThroughIconv) {
  // Conversions without a page argument use this page, which starts as 1252 here.
  EXPECT_EQ(AnsiCodePage(), 1252u);
  EXPECT_EQ(AnsiToWide("caf\xE9 \x80"), u"café €");
  EXPECT_EQ(WideToAnsi(u"café €"), "caf\xE9 \x80");
  // Windows passes the five bytes that 1252 leaves undefined through unchanged.
  EXPECT_EQ(AnsiToWide("\x81\x8D"), std::u16string(u"\u0081\u008D"));
  // A character the page cannot hold becomes '?', a surrogate pair a single '?'.
  EXPECT_EQ(WideToAnsi(u"a\u4E2D\U0001F3AEb"), "a??b");

  EXPECT_EQ(MultiByteToWide(932, "\x82\xA0"), std::u16string(u"\u3042"));
  EXPECT_EQ(MultiByteToWide(CP_UTF16BE, std::string("\x00" "A\x00" "B", 4)), std::u16string(u"AB"));
  EXPECT_EQ(MultiByteToWide(1251, "\xC0"), std::u16string(u"\u0410"));
  // A page number the conversion does not know gives no value rather than a string.
  EXPECT_FALSE(MultiByteToWide(4242, "x").has_value());

  // The page stays set after the call, so it is put back to 1252 for the tests after this one.
  SetAnsiCodePage(1251);
  EXPECT_EQ(AnsiToWide("\xC0"), u"\u0410");
  SetAnsiCodePage(1252);
}

TEST(Text, CaseBlindComparison) {
  EXPECT_TRUE(EqualsNoCase(u"Profile.ini", u"PROFILE.INI"));
  EXPECT_TRUE(EqualsNoCase(u"Éte", u"éTE"));
  EXPECT_FALSE(EqualsNoCase(u"Profile", u"Profile1"));
  // Case is ignored before ordering, so "apple" sorts first although 'B' is below 'a' as a raw
  // code unit.
  EXPECT_LT(CompareNoCase(u"apple", u"Banana"), 0);
  EXPECT_EQ(CompareNoCase(u"ABC", u"abc"), 0);
  EXPECT_EQ(ToLower(u"ÀÉŁ Д"), u"àéł д");
}

}  // namespace
}  // namespace qm::win
