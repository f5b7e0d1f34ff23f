/*
 * Tests the emulated Rtl helpers: comparing and prefix-matching counted Unicode strings, upcasing,
 * and round trips between Unicode and ANSI with caller buffers and with buffers the call
 * allocates. It also tests bounded copies, appends and length checks that truncate yet keep a
 * terminator, and a system version that a test can set and then put back.
 */
#include "platform/kernel/rtl.h"

#include <gtest/gtest.h>

#include "platform/kernel/pool_check.h"
#include "tests/support/test_support.h"

namespace qm::kernel {
namespace {

using qm::test::U8;

class RtlTest : public PoolCheckedTest {};

TEST_F(RtlTest, CompareIsCaseBlindWhenAsked) {
  UNICODE_STRING a, b, prefix;
  RtlInitUnicodeString(&a, u"\\QZASIOPrivateInterface");
  RtlInitUnicodeString(&b, u"\\qzasioprivateinterface");
  RtlInitUnicodeString(&prefix, u"\\qzasio");
  EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
  EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
  // Compared case-sensitively, 'Q' (0x51) sorts before 'q' (0x71), so a comes before b.
  EXPECT_LT(RtlCompareUnicodeString(&a, &b, FALSE), 0);
  EXPECT_TRUE(RtlPrefixUnicodeString(&prefix, &a, TRUE));
  // Prefix matching goes one way: the longer string is never a prefix of the shorter one.
  EXPECT_FALSE(RtlPrefixUnicodeString(&a, &prefix, TRUE));
  // Length counts bytes without the terminator: 23 characters times 2 is 46. MaximumLength adds
  // the two-byte terminator, giving 48.
  EXPECT_EQ(a.Length, 46);
  EXPECT_EQ(a.MaximumLength, 48);
}

TEST_F(RtlTest, UpcaseAndConvert) {
  UNICODE_STRING id;
  RtlInitUnicodeString(&id, u"usb\\vid_2e97&pid_2004");
  UNICODE_STRING upper{0, 0, nullptr};
  ASSERT_EQ(RtlUpcaseUnicodeString(&upper, &id, TRUE), STATUS_SUCCESS);
  char narrowBuffer[8];
  ANSI_STRING narrow{0, sizeof narrowBuffer, narrowBuffer};
  // The 21-character ID cannot fit an 8-byte caller buffer, and with allocation off the call
  // reports an overflow.
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&narrow, &upper, FALSE), STATUS_BUFFER_OVERFLOW);
  ANSI_STRING whole{0, 0, nullptr};
  // With TRUE the call allocates Buffer itself, so the string must later go to RtlFreeAnsiString,
  // as it does at the end.
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&whole, &upper, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(std::string(whole.Buffer, whole.Length), "USB\\VID_2E97&PID_2004");
  UNICODE_STRING back{0, 0, nullptr};
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&back, &whole, TRUE), STATUS_SUCCESS);
  EXPECT_TRUE(RtlEqualUnicodeString(&back, &upper, FALSE));
  RtlFreeUnicodeString(&upper);
  RtlFreeUnicodeString(&back);
  RtlFreeAnsiString(&whole);
}

TEST_F(RtlTest, BoundedCopiesTerminate) {
  WCHAR buffer[6];
  // A count of 6 holds five characters plus the terminator, so "SPKOut00" is cut to "SPKOu" and
  // still terminated, while the status reports the cut.
  EXPECT_EQ(RtlStringCchCopyW(buffer, 6, u"SPKOut00"), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(U8(buffer), "SPKOu");
  EXPECT_EQ(RtlStringCchCopyW(buffer, 6, u"HP"), STATUS_SUCCESS);
  EXPECT_EQ(RtlStringCchCatW(buffer, 6, u"Out"), STATUS_SUCCESS);
  // "HPOut" already fills the five usable characters, so appending "00" overflows and the
  // terminated text stays "HPOut".
  EXPECT_EQ(RtlStringCchCatW(buffer, 6, u"00"), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(U8(buffer), "HPOut");
  // Seeded with 9 so the check below shows that the call wrote the length.
  SIZE_T length = 9;
  EXPECT_EQ(RtlStringCchLengthW(buffer, 6, &length), STATUS_SUCCESS);
  EXPECT_EQ(length, 5u);
  const WCHAR unterminated[3] = {u'a', u'b', u'c'};
  // With no terminator within the three counted characters, the length check fails.
  EXPECT_EQ(RtlStringCchLengthW(unterminated, 3, &length), STATUS_INVALID_PARAMETER);

  WCHAR storage[4];
  UNICODE_STRING text{0, sizeof storage, storage};
  EXPECT_EQ(RtlAppendUnicodeToString(&text, u"ab"), STATUS_SUCCESS);
  // The storage holds 8 bytes. "ab" uses 4, and "abc" would need 6 more, so the whole append is
  // refused and Length stays 4.
  EXPECT_EQ(RtlAppendUnicodeToString(&text, u"abc"), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(text.Length, 4);
}

TEST_F(RtlTest, TheSystemVersionCanBeSetForATest) {
  EXPECT_TRUE(RtlIsNtDdiVersionAvailable(NTDDI_WINXP));
  EXPECT_TRUE(RtlIsNtDdiVersionAvailable(NTDDI_WIN10));
  SetNtDdiVersion(0x05000000);  // older than the driver needs
  EXPECT_FALSE(RtlIsNtDdiVersionAvailable(NTDDI_WINXP));
  EXPECT_TRUE(RtlIsNtDdiVersionAvailable(0x05000000));
  // Sets the version back to NTDDI_WIN10 so later tests do not run on the older one.
  SetNtDdiVersion(NTDDI_WIN10);
}

}  // namespace
}  // namespace qm::kernel
