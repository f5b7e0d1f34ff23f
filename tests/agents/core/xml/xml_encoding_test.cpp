#include <gtest/gtest.h>

#include <set>
#include <string>

#include "agents/core/xml/xml_encoding.h"
#include "agents/core/xml/xml_text_util.h"
#include "platform/win/text.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using test::U16;

TEST(XmlEncoding, EveryNameMapsToItsPage) {
  ASSERT_EQ(CXmlTextEncoding::NameCount(), 254u);
  std::set<std::string> names;
  std::set<int32_t> pages;
  for (size_t i = 0; i < CXmlTextEncoding::NameCount(); ++i) {
    int32_t page = -2;
    const std::string name(CXmlTextEncoding::NameAt(i, &page));
    EXPECT_TRUE(names.insert(name).second) << name << " twice";
    pages.insert(page);
    EXPECT_EQ(CXmlTextEncoding::CodePageFromName(U16(name)), page) << name;
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(CXmlTextEncoding::CodePageFromName(U16(upper)), page) << upper;
  }
  EXPECT_EQ(pages.size(), 116u);
  EXPECT_EQ(CXmlTextEncoding::NameAt(254, nullptr), "");
}

TEST(XmlEncoding, SpecialNames) {
  struct Case {
    std::u16string name;
    int32_t page;
  };
  const Case cases[] = {
      {u"", 0},
      {u"UTF-8", 65001},
      {u"utf-8", 65001},
      {u"UTF-32", kXmlCodePageUtf32},
      {u"UTF-32BE", kXmlCodePageUtf32},
      {u"utf-32", -1},  // the UTF-32 prefix is compared as written
      {u"UTF-16LE", -1},
      {u"UTF-16", 1200},
      {u"ANSI_X3.4-1968", 20127},
      {u"iso_646.irv:1991", 20127},
      {u"_iso-2022-jp$sio", 50222},
      {u"windows-1252 ", -1},
      {u"wíndows-1252", -1},
      {std::u16string(99, u'a'), -1},
      {std::u16string(100, u'a'), -1},
      {std::u16string(400, u'\uFFFF'), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(CXmlTextEncoding::CodePageFromName(c.name), c.page) << test::U8(c.name);
}

TEST(XmlEncoding, ConversionTable) {
  {
    const char32_t source[] = {U'A', 0xE9, 0x20AC, 0x1F600};
    CXmlTextEncoding conv{u"UTF-8", u"UTF-32", source, 4, 0, false};
    EXPECT_EQ(conv.Convert(nullptr), 10);
    char out[16] = {};
    conv.destinationCapacity = 16;
    ASSERT_EQ(conv.Convert(out), 10);
    EXPECT_EQ(std::string(out, 10), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    conv.targetEncoding = u"UTF-16";
    char16_t wide[8] = {};
    conv.destinationCapacity = 8;
    ASSERT_EQ(conv.Convert(wide), 5);
    EXPECT_EQ(std::u16string(wide, 5), u"Aé€😀");
  }
  {
    const char16_t source[] = {u'A', 0xD83D, 0xDE00, 0xD800};
    CXmlTextEncoding conv{u"UTF-32", u"UTF-16", source, 4, 4, false};
    char32_t out[4] = {};
    ASSERT_EQ(conv.Convert(out), 3);
    EXPECT_EQ(out[0], U'A');
    EXPECT_EQ(out[1], char32_t{0x1F600});
    EXPECT_EQ(out[2], U'?');  // a surrogate at the end of the text
  }
  {
    const std::u16string source = u"café 中";
    CXmlTextEncoding conv{u"windows-1252", u"UTF-16", source.data(), static_cast<int32_t>(source.size()), 16, false};
    char out[16] = {};
    ASSERT_EQ(conv.Convert(out), 6);
    EXPECT_EQ(std::string(out, 6), "caf\xE9 ?");
    EXPECT_TRUE(conv.usedDefaultChar);
    conv.targetEncoding = u"utf-8";
    EXPECT_EQ(conv.Convert(nullptr), 9);
    EXPECT_FALSE(conv.usedDefaultChar);
  }
  {
    const std::string source = "caf\xE9";
    CXmlTextEncoding conv{u"UTF-16", u"iso-8859-1", source.data(), 4, 0, false};
    EXPECT_EQ(conv.Convert(nullptr), 4);
    conv.targetEncoding = u"utf-8";
    char out[8] = {};
    conv.destinationCapacity = 8;
    ASSERT_EQ(conv.Convert(out), 5);
    EXPECT_EQ(std::string(out, 5), "caf\xC3\xA9");
    // The capacity bounds the output.
    conv.destinationCapacity = 2;
    EXPECT_EQ(conv.Convert(out), 2);
  }
  {
    const std::string source = "a\xC3\xA9\xFF" "b";
    CXmlTextEncoding conv{u"UTF-32", u"UTF-8", source.data(), 5, 4, false};
    char32_t out[4] = {};
    ASSERT_EQ(conv.Convert(out), 4);
    EXPECT_EQ(out[1], char32_t{0xE9});
    EXPECT_EQ(out[2], U'?');
    EXPECT_EQ(out[3], U'b');
  }
  {
    // Unsupported pairs.
    const char16_t source[] = {u'A'};
    CXmlTextEncoding conv{u"UTF-16", u"UTF-16", source, 1, 0, false};
    EXPECT_EQ(conv.Convert(nullptr), 0);
    conv.sourceEncoding = u"UTF-32";
    conv.targetEncoding = u"windows-1252";
    EXPECT_EQ(conv.Convert(nullptr), 0);
  }
}

TEST(XmlEncoding, Utf8DetectionRules) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},                 // cut
      {"\xC3" "a", false},             // continuation below 0x80
      {"\xE9t\xE9", false},            // Windows-1252 text
      {"\xF8\x80\x80\x80\x80", false}, // five-byte lead
      {"\xC0\xAF", true},              // overlong forms pass, as the rules ask no more
      {std::string("ok\0\xFF", 4), true},  // stops at a zero byte
  };
  for (const auto& c : cases) EXPECT_EQ(DetectUtf8(c.bytes.data(), c.bytes.size()), c.valid) << c.bytes;
}

TEST(XmlEncoding, CodePointRoutines) {
  const std::string bytes = "\xF0\x9F\x98\x80\xE2";
  size_t pos = 0;
  EXPECT_EQ(DecodeUtf8Char(bytes.data(), bytes.size(), &pos), 0x1F600);
  EXPECT_EQ(pos, 4u);
  EXPECT_EQ(DecodeUtf8Char(bytes.data(), bytes.size(), &pos), -1);
  EXPECT_EQ(pos, 5u);

  const uint32_t points[] = {0x41, 0x7FF, 0xFFFF, 0x10FFFF};
  const int sizes[] = {1, 2, 3, 4};
  for (size_t i = 0; i < 4; ++i) {
    char buffer[4];
    EXPECT_EQ(EncodeUtf8Char(points[i], nullptr), sizes[i]);
    ASSERT_EQ(EncodeUtf8Char(points[i], buffer), sizes[i]);
    size_t at = 0;
    EXPECT_EQ(DecodeUtf8Char(buffer, static_cast<size_t>(sizes[i]), &at), static_cast<int32_t>(points[i]));
  }

  char16_t units[2];
  EXPECT_EQ(EncodeUtf16Char(0xFFFF, nullptr), 1);
  ASSERT_EQ(EncodeUtf16Char(0x1F600, units), 2);
  EXPECT_EQ(units[0], 0xD83D);
  EXPECT_EQ(units[1], 0xDE00);
  pos = 0;
  EXPECT_EQ(DecodeUtf16Char(units, 2, &pos), 0x1F600);
  const char16_t cut[] = {0xD83D, 0};
  pos = 0;
  EXPECT_EQ(DecodeUtf16Char(cut, 2, &pos), -1);
  pos = 0;
  EXPECT_EQ(DecodeUtf16Char(cut, 1, &pos), -1);

  char16_t swapped[] = {0x4100, 0x00E9};
  SwapUtf16Bytes(swapped, 2);
  EXPECT_EQ(std::u16string(swapped, 2), u"A\uE900");
}

TEST(XmlEncoding, FastUtf8DecodingEqualsThePlatforms) {
  const std::string cases[] = {
      "",
      "plain ascii longer than eight bytes",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 end",
      "\xC0\xAF overlong",
      "\xED\xA0\x80 surrogate",
      "\xF4\x90\x80\x80 beyond",
      "cut \xE2\x82",
      "\x80\xBF lone continuations",
      "\xF8\xFF\xFE",
      "12345678\xC3\xA9" "1234567\xC3",
  };
  for (const auto& c : cases) EXPECT_EQ(xml::DecodeUtf8(c), win::Utf8ToUtf16(c)) << c;
  // And a deterministic spread of mixed bytes.
  uint32_t seed = 12345;
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    const int length = round % 40;
    for (int i = 0; i < length; ++i) {
      seed = seed * 1664525u + 1013904223u;
      const uint32_t r = seed >> 24;
      bytes += static_cast<char>(r < 128 ? 'a' + r % 26 : r);
    }
    ASSERT_EQ(xml::DecodeUtf8(bytes), win::Utf8ToUtf16(bytes)) << round;
  }
}

// The reader's decoding pass also looks for zero bytes: one anywhere (in a 32-byte step before or
// after another character, in the tail, after a cut sequence) is found; without one the text is
// the plain decoder's.
TEST(XmlEncoding, DecodingThatStopsAtZeroBytes) {
  const std::string body = std::string(40, 'a') + "\xC3\xA9" + std::string(30, 'b') + "\xE2\x82" + std::string(25, 'c');
  std::u16string out(body.size() + 1, u'\0');
  ASSERT_EQ(xml::DecodeUtf8UnlessZeroInto(out.data(), body), xml::DecodeUtf8(body).size());
  EXPECT_EQ(out.substr(0, xml::DecodeUtf8(body).size()), xml::DecodeUtf8(body));
  for (size_t at = 0; at <= body.size(); ++at) {
    std::string bytes = body;
    bytes.insert(at, 1, '\0');
    ASSERT_EQ(xml::DecodeUtf8UnlessZeroInto(out.data(), bytes), xml::kHasZeroByte) << at;
  }
}

// The search for a zero unit finds the first one wherever it lies in its steps, and reads none
// past the units it is given.
TEST(XmlEncoding, FirstZeroUnit) {
  for (size_t n = 0; n <= 80; ++n) {
    std::u16string units(n, u'\u0100');  // a zero low byte is no zero unit
    units.push_back(u'\0');             // behind the units searched
    EXPECT_EQ(xml::FindZeroUnit(units.data(), n), n) << n;
    for (size_t at = 0; at < n; ++at) {
      units[at] = u'\0';
      if (at + 3 < n) units[at + 3] = u'\0';
      EXPECT_EQ(xml::FindZeroUnit(units.data(), n), at) << n << " " << at;
      units[at] = u'\u0100';
      if (at + 3 < n) units[at + 3] = u'\u0100';
    }
  }
}

// The decoder writes through a buffer of a few thousand units: texts that cross its boundaries with
// a multi-byte character (or a bad byte) at every offset near them decode as the platform does, and
// appending keeps what was there.
TEST(XmlEncoding, LongUtf8TextsDecodeAcrossBufferBoundaries) {
  const std::string pieces[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\xE2\x82"};
  for (const std::string& piece : pieces) {
    for (size_t at = 4096 - 20; at < 4096 + 20; ++at) {
      std::string bytes(at, 'a');
      bytes += piece;
      bytes.append(9000 - at, 'b');
      bytes += piece;
      const std::u16string expected = win::Utf8ToUtf16(bytes);
      ASSERT_EQ(xml::DecodeUtf8(bytes), expected) << at;
      std::u16string appended = u"kept";
      xml::AppendUtf8(appended, bytes);
      ASSERT_EQ(appended, u"kept" + expected) << at;
    }
  }
}

}  // namespace
}  // namespace qm
