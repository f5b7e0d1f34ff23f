// The heap a profile write takes at its peak, against the size of the file it edits. This program
// counts every allocation through its own operator new (the counting heap), so it is a test
// program of its own.
#include <gtest/gtest.h>

#include <string>

#include "platform/win/files.h"
#include "platform/win/ini.h"
#include "platform/win/text.h"
#include "tests/support/counting_heap.h"
#include "tests/support/test_support.h"

namespace qm::win {
namespace {

// A plug write into a profile file far past anything the suite writes (63 MiB: just under the
// largest file a profile write takes) holds at most a small multiple of the file at its peak, and
// changes nothing but its key. Each layout is one the index would make large.
TEST(IniWritePeak, AWriteIntoALargeProfileHoldsASmallMultipleOfTheFile) {
  struct Layout {
    const char* name;
    std::string line;  // '#' is replaced by the line's number
  } layouts[] = {
      {"short keys", "K#=1\r\n"},
      {"profile lines", "Button#=0x0001020304\r\n"},
      {"a section per key", "[#]\r\nk=v\r\n"},
  };
  constexpr size_t kSize = size_t{63} << 20;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    qm::test::TempDir dir;
    std::string raw = "[Setting]\r\nPX4_Plug=0\r\n";
    raw.reserve(kSize + layout.line.size() + 16);
    for (size_t i = 0; raw.size() < kSize; ++i) {
      const size_t mark = layout.line.find('#');
      raw.append(layout.line, 0, mark).append(std::to_string(i)).append(layout.line, mark + 1);
    }
    dir.Write("profile.ini", raw);
    const std::u16string file = Utf8ToUtf16((dir.path() / "profile.ini").string());

    const size_t before = qm::test::heap::StartPeak();
    ASSERT_TRUE(WritePrivateProfileString(u"Setting", u"PX4_Plug", u"1", file));
    const double peak = static_cast<double>(qm::test::heap::Peak() - before);
    EXPECT_LE(peak, 2.5 * static_cast<double>(raw.size())) << "peak " << peak / (1 << 20) << " MiB";

    const std::optional<std::string> written = ReadFileBytes(file);
    ASSERT_TRUE(written);
    raw[raw.find("PX4_Plug=0") + 9] = '1';
    EXPECT_TRUE(*written == raw);
  }
}

}  // namespace
}  // namespace qm::win
