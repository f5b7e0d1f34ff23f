/*
 * Tests the formatting routines and debug output that the drivers use. It covers the wide and
 * narrow RtlStringCch and RtlStringCb printf forms with the conversions the drivers need,
 * truncation, and counted strings. It also checks that DbgPrint and KdPrint text reaches a
 * captured debug sink.
 */
#include "platform/kernel/format.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/kernel/debug.h"
#include "platform/kernel/pool_check.h"
#include "platform/win/debug_log.h"
#include "tests/support/test_support.h"

namespace qm::kernel {
namespace {

using qm::test::U16;
using qm::test::U8;

// Formatting allocates nothing: every case here must leave the pool as it found it.
class WideFormatTest : public PoolCheckedTest {};
class NarrowFormatTest : public PoolCheckedTest {};
class DbgPrintTest : public PoolCheckedTest {};

TEST_F(WideFormatTest, FormatsTheDriversPatterns) {
  char16_t buffer[50];
  ASSERT_EQ(RtlStringCchPrintfW(buffer, 50, u"%sOut%02d", u"SPK", 0), STATUS_SUCCESS);
  EXPECT_EQ(U8(buffer), "SPKOut00");
  ASSERT_EQ(RtlStringCchPrintfW(buffer, 50, u"%s%02d_%2d_", u"Unit", 3, 7), STATUS_SUCCESS);
  EXPECT_EQ(U8(buffer), "Unit03_ 7_");
  ASSERT_EQ(RtlStringCchPrintfW(buffer, 50, u"\\Callback\\AudioHalAddr%p", reinterpret_cast<void*>(0x12AB)),
            STATUS_SUCCESS);
  // %p prints 16 upper-case hex digits with leading zeros, so 0x12AB becomes 00000000000012AB.
  EXPECT_EQ(U8(buffer), "\\Callback\\AudioHalAddr00000000000012AB");
  // In the wide form, %S and %hs take narrow strings, %ls takes a wide string and %c takes a wide
  // character.
  ASSERT_EQ(RtlStringCchPrintfW(buffer, 50, u"%S|%hs|%ls|%c", "ab", "cd", u"ef", u'g'), STATUS_SUCCESS);
  EXPECT_EQ(U8(buffer), "ab|cd|ef|g");
}

TEST_F(WideFormatTest, TruncatesAndAlwaysTerminates) {
  char16_t buffer[6];
  // Six characters leave room for five plus the terminator, so "SpeakerphoneIn12" is cut to
  // "Speak" and reported as an overflow.
  EXPECT_EQ(RtlStringCchPrintfW(buffer, 6, u"%sIn%02d", u"Speakerphone", 12), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(U8(buffer), "Speak");
  // The Cb form counts bytes: 12 bytes hold 6 characters, so 123456 keeps 5 digits.
  EXPECT_EQ(RtlStringCbPrintfW(buffer, sizeof buffer, u"%d", 123456), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(U8(buffer), "12345");
  // A count of zero leaves no room even for the terminator, so the call is rejected.
  EXPECT_EQ(RtlStringCchPrintfW(buffer, 0, u"x"), STATUS_INVALID_PARAMETER);
}

TEST_F(NarrowFormatTest, IntegerConversions) {
  struct Case {
    std::string expected;
    std::string actual;
  };
  char b[64];
  auto f = [&b](const char* format, auto... args) {
    // The status is ignored, so each case sees whatever the buffer holds afterwards.
    RtlStringCchPrintfA(b, sizeof b, format, args...);
    return std::string(b);
  };
  const Case cases[] = {
      {"-5|4294967291", f("%d|%u", -5, -5)},
      {"ffffffff|FFFFFFFF", f("%lx|%lX", static_cast<ULONG>(0xFFFFFFFF), 0xFFFFFFFFu)},
      {"0x1f|  0x1f|0x001f", f("%#x|%#6x|%#06x", 31, 31, 31)},
      {"1099511627776|1000000000", f("%I64d|%llx", 1LL << 40, 1ULL << 36)},
      {"-0042|  +42|42   |", f("%05d|%+5d|%-5d|", -42, 42, 42)},
      {"007|   ab|c|%", f("%.3d|%*s|%.1s|%%", 7, 5, "ab", "cde")},
      {"(null)|(null)", f("%s|%ws", static_cast<const char*>(nullptr), static_cast<const char16_t*>(nullptr))},
      {"ab|12|%y", f("%ws|%hd|%y", u"ab", 0x1000C)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST_F(NarrowFormatTest, CountedStrings) {
  char16_t wide[] = u"Hello";
  // The Length fields are what count, not the terminators: 6 bytes are three wide characters,
  // "Hel", and the ANSI length of 2 gives "Wo".
  UNICODE_STRING u{6, 10, wide};
  char narrow[] = "World";
  ANSI_STRING a{2, 6, narrow};
  char b[32];
  ASSERT_EQ(RtlStringCchPrintfA(b, sizeof b, "%wZ %Z", &u, &a), STATUS_SUCCESS);
  EXPECT_EQ(std::string(b), "Hel Wo");
}

TEST_F(DbgPrintTest, GoesToTheDebugSink) {
  qm::win::DebugCapture capture;
  DbgPrint("Remove Miniport Failed StreamEngine ulIdx = %d\n", 2);
  // KdPrint takes its arguments in double parentheses, and %x prints STATUS_UNSUCCESSFUL as
  // c0000001.
  KdPrint(("Error_ErrorOccur ntStatus = %x\n", STATUS_UNSUCCESSFUL));
  EXPECT_EQ(capture.Text(),
            "Remove Miniport Failed StreamEngine ulIdx = 2\nError_ErrorOccur ntStatus = c0000001\n");
}

TEST_F(DbgPrintTest, CutsOverlongTexts) {
  qm::win::DebugCapture capture;
  std::string longText(2000, 'x');
  DbgPrint("%s", longText.c_str());
  // 2000 characters come out as 511, so DbgPrint caps the length of one message.
  EXPECT_EQ(capture.Text().size(), 511u);
}

}  // namespace
}  // namespace qm::kernel
