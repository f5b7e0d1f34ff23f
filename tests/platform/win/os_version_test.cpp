// The system version: its default, the full setter and the major-only setter that keeps the minor.
#include "platform/win/os_version.h"

#include <gtest/gtest.h>

namespace qm::win {
namespace {

TEST(OsVersion, DefaultAndSettable) {
  OSVERSIONINFOW info;
  ASSERT_TRUE(GetVersionExW(&info));
  EXPECT_EQ(info.dwMajorVersion, 6u);
  EXPECT_EQ(info.dwMinorVersion, 1u);
  EXPECT_FALSE(GetVersionExW(nullptr));

  SetOsVersion(5, 2);
  GetVersionExW(&info);
  EXPECT_EQ(info.dwMajorVersion, 5u);
  EXPECT_EQ(info.dwMinorVersion, 2u);
  EXPECT_EQ(OsMajorVersion(), 5u);
  SetOsMajorVersion(10);
  GetVersionExW(&info);
  EXPECT_EQ(info.dwMajorVersion, 10u);
  EXPECT_EQ(info.dwMinorVersion, 2u);
  SetOsVersion(6, 1);
}

}  // namespace
}  // namespace qm::win
