// The heap a profile write and the reads after it take at their peak, against the size of the file.
// This program counts every allocation through its own operator new (the counting heap), so it is
// a test program of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

#include "platform/win/files.h"
#include "platform/win/ini.h"
#include "platform/win/text.h"
#include "tests/support/counting_heap.h"
#include "tests/support/test_support.h"

namespace qm::win {
namespace {

// The bytes this process has read from files and sockets so far (the kernel's count).
uint64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string field;
  uint64_t value = 0;
  while (io >> field >> value)
    if (field == "rchar:") return value;
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// head, then line repeated until the profile has `size` bytes ('#' in line is replaced by the
// line's number; a line of one character makes one long line), then the plug state in the last
// section, so a write and a read walk the whole file.
std::string Profile(const std::string& head, const std::string& line, size_t size) {
  const std::string tail = "\r\n[Setting]\r\nPX4_Plug=0\r\n";
  std::string raw = head;
  raw.reserve(size + line.size() + tail.size() + 16);
  const size_t mark = line.find('#');
  if (line.size() == 1) raw.append(size - tail.size() - raw.size(), line[0]);
  for (size_t i = 0; raw.size() + tail.size() < size; ++i)
    raw.append(line, 0, mark).append(std::to_string(i)).append(line, mark + 1);
  return raw + tail;
}

// A plug write into a profile too big for the cache to keep its parse, and the read after it, each
// hold about the file and its edited copy at their peak whatever the file's lines look like (each
// layout is one an index or a decoded line would make large), and the write changes nothing but
// its key. 1 MiB: large against every fixed cost (a few kilobytes), small enough for every build.
TEST(IniWritePeak, AWriteIntoALargeProfileHoldsASmallMultipleOfTheFile) {
  struct Layout {
    const char* name;
    std::string head;
    std::string line;
  } layouts[] = {
      {"short keys", "[Keys]\r\n", "K#=1\r\n"},
      {"profile lines", "[Key]\r\n", "Button#=0x0001020304\r\n"},
      {"a section per key", "", "[#]\r\nk=v\r\n"},
      {"one long line", "[Macro]\r\nMacroData=", "x"},
  };
  constexpr size_t kSize = size_t{1} << 20;
  // The bytes alone fit the budget, their parse does not: the cache must tell before it parses.
  SetProfileCacheBudget(kSize + kSize / 2);
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    FlushProfileCache();
    qm::test::TempDir dir;
    std::string raw = Profile(layout.head, layout.line, kSize);
    dir.Write("profile.ini", raw);
    const std::u16string file = Utf8ToUtf16((dir.path() / "profile.ini").string());
    const auto size = static_cast<double>(raw.size());

    size_t before = qm::test::heap::StartPeak();
    ASSERT_TRUE(WritePrivateProfileString(u"Setting", u"PX4_Plug", u"1", file));
    const double writePeak = static_cast<double>(qm::test::heap::Peak() - before);
    EXPECT_LE(writePeak, 2.1 * size) << "write " << writePeak / size << " times the file";

    before = qm::test::heap::StartPeak();
    EXPECT_EQ(GetPrivateProfileInt(u"Setting", u"PX4_Plug", 0, file), 1);
    const double readPeak = static_cast<double>(qm::test::heap::Peak() - before);
    EXPECT_LE(readPeak, 2.1 * size) << "read " << readPeak / size << " times the file";

    const std::optional<std::string> written = ReadFileBytes(file);
    ASSERT_TRUE(written);
    raw[raw.rfind("PX4_Plug=0") + 9] = '1';
    EXPECT_TRUE(*written == raw);
  }
  SetProfileCacheBudget(kProfileCacheBudget);
  FlushProfileCache();
}

// Our own write keeps the bytes it wrote, trusted, and parses nothing: a run of writes holds the
// file and its edited copy at its peak and keeps the bytes alone. The first read after it parses
// those bytes without reading the file again (the kernel counts what the process reads), and the
// reads after that take nothing.
TEST(IniWritePeak, OurOwnWriteKeepsItsBytesForTheFirstReadToParse) {
  qm::test::TempDir dir;
  const std::string raw = Profile("[Key]\r\n", "Button#=0x0001020304\r\n", size_t{512} << 10);
  dir.Write("profile.ini", raw);
  const std::u16string file = Utf8ToUtf16((dir.path() / "profile.ini").string());
  const auto size = static_cast<double>(raw.size());
  FlushProfileCache();
  // The first write edits the file as read, the next ones the bytes the one before kept; the second
  // is followed by the third straight away, as the key-function files are written.
  for (const std::u16string plug : {u"1", u"2", u"3"}) {
    SCOPED_TRACE(Utf16ToUtf8(plug));
    size_t before = qm::test::heap::StartPeak();
    ASSERT_TRUE(WritePrivateProfileString(u"Setting", u"PX4_Plug", plug, file));
    const double writePeak = static_cast<double>(qm::test::heap::Peak() - before);
    EXPECT_LE(writePeak, 2.1 * size) << "write " << writePeak / size << " times the file";
    const double kept = static_cast<double>(ProfileCacheBytes());
    EXPECT_GE(kept, size);
    EXPECT_LE(kept, 1.1 * size) << "kept " << kept / size << " times the file";
    if (plug == u"2") continue;

    for (int read = 0; read < 2; ++read) {
      const uint64_t readBefore = BytesRead();
      before = qm::test::heap::StartPeak();
      EXPECT_EQ(GetPrivateProfileString(u"Setting", u"PX4_Plug", u"", 64, file), plug);
      EXPECT_EQ(GetPrivateProfileString(u"Key", u"Button7", u"", 64, file), u"0x0001020304");
      if (read > 0) {
        EXPECT_LT(qm::test::heap::Peak() - before, raw.size() / 64) << "read " << read;
      }
      EXPECT_LT(BytesRead() - readBefore, raw.size() / 64) << "read " << read << " read the file again";
      // The parse is kept in the place of the bytes, which it shares.
      EXPECT_GT(static_cast<double>(ProfileCacheBytes()), 1.5 * size);
    }
  }
  FlushProfileCache();
}

}  // namespace
}  // namespace qm::win
