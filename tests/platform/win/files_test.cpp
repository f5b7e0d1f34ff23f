#include "platform/win/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/clock.h"
#include "platform/win/debug_log.h"
#include "tests/support/test_support.h"

namespace qm::win {
namespace {

namespace fs = std::filesystem;
using qm::test::TempDir;
using qm::test::U16;
using qm::test::U8;

std::vector<std::string> Names(const std::optional<std::vector<FindData>>& found) {
  std::vector<std::string> names;
  if (found)
    for (const auto& f : *found) names.push_back(U8(f.name));
  return names;
}

// A FIFO, a folder or a link in a file's place is refused at once with its reason, by the whole-file
// read and by the reader alike: pictures and the files of a program's folder are read this way, and
// a FIFO waited on would hang the program at its start. Each read has a bounded wait; one that
// hangs is released, and fails.
TEST(Files, ReadsTakeRegularFilesOnlyAndNeverWaitOnAFifo) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.bmp").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder.bmp");
  dir.Write("real.bmp", "BM");
  fs::create_symlink(dir.path() / "real.bmp", dir.path() / "link.bmp");
  struct Case {
    const char* name;
    int error;
  } cases[] = {{"fifo.bmp", EINVAL}, {"folder.bmp", EISDIR}, {"link.bmp", ELOOP}, {"real.bmp", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string path = U16((dir.path() / c.name).string());
    int error = -1;
    EXPECT_TRUE(qm::test::ReturnsWithoutWaiting(
        [&] {
          errno = 0;
          error = ReadFileBytes(path) ? 0 : errno;
        },
        dir.path() / c.name));
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(qm::test::ReturnsWithoutWaiting(
        [&] {
          errno = 0;
          FileReader reader;
          error = reader.Open(path) ? 0 : errno;
        },
        dir.path() / c.name));
    EXPECT_EQ(error, c.error);
  }
}

TEST(Files, ReadAndAtomicWriteRoundTrip) {
  TempDir dir;
  const std::u16string file = dir.prefix() + u"Setting\\Profile.ini";
  // The folder is not created for the caller.
  EXPECT_FALSE(WriteFileAtomic(file, "x"));
  EXPECT_FALSE(ReadFileBytes(file).has_value());

  ASSERT_TRUE(CreateDirectory(dir.prefix() + u"Setting"));
  const std::string bytes("a\0b\r\nc\xFF", 7);
  ASSERT_TRUE(WriteFileAtomic(file, bytes));
  EXPECT_EQ(ReadFileBytes(file), bytes);
  ASSERT_TRUE(WriteFileAtomic(file, ""));
  EXPECT_EQ(ReadFileBytes(file), std::string());

  // Larger than maxBytes: nothing, rather than a cut-off copy.
  ASSERT_TRUE(WriteFileAtomic(file, std::string(1000, 'z')));
  EXPECT_FALSE(ReadFileBytes(file, 999).has_value());
  EXPECT_EQ(ReadFileBytes(file, 1000)->size(), 1000u);

  // No name, no file; and no stray lock file in the current folder either.
  EXPECT_FALSE(WriteFileAtomic(u"", "x"));
  EXPECT_FALSE(ReadFileBytes(u"").has_value());
  EXPECT_FALSE(fs::exists("..qmlock"));

  // A folder is not a file.
  EXPECT_FALSE(ReadFileBytes(dir.prefix() + u"Setting").has_value());
  EXPECT_FALSE(WriteFileAtomic(dir.prefix() + u"Setting", "x"));

  // No temp file is left behind, and the listing does not show the lock file.
  EXPECT_EQ(Names(FindFiles(dir.prefix() + u"Setting\\*")), std::vector<std::string>{"Profile.ini"});
}

TEST(Files, AtomicWriteKeepsPermissionsAndWritesThroughCaseBlindName) {
  TempDir dir;
  dir.Write("Profile.ini", "old");
  fs::permissions(dir.path() / "Profile.ini", fs::perms(0640));
  ASSERT_TRUE(WriteFileAtomic(dir.prefix() + u"PROFILE.INI", "new"));
  EXPECT_EQ(dir.Read("Profile.ini"), "new");
  EXPECT_FALSE(fs::exists(dir.path() / "PROFILE.INI"));
  EXPECT_EQ(fs::status(dir.path() / "Profile.ini").permissions() & fs::perms::all, fs::perms(0640));
}

TEST(Files, AtomicWriteMakesPrivateFilesAndFolders) {
  TempDir dir;
  const mode_t oldMask = ::umask(022);
  EXPECT_TRUE(WriteFileAtomic(dir.prefix() + u"new.ini", "n"));
  ::umask(oldMask);
  EXPECT_EQ(fs::status(dir.path() / "new.ini").permissions() & fs::perms::all, fs::perms(0600));

  ASSERT_TRUE(CreateDirectory(dir.prefix() + u"Setting"));
  ASSERT_TRUE(CreateDirectoryTree(dir.prefix() + u"Setting\\Profile\\Profile1"));
  for (const char* folder : {"Setting", "Setting/Profile", "Setting/Profile/Profile1"})
    EXPECT_EQ(fs::status(dir.path() / folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
}

// Links planted in a folder of the settings, pointing into "elsewhere" (a folder made by the test
// standing in for another user's, or root's home for an agent run by root).
TEST(Files, AtomicWriteNeverFollowsAPlantedLink) {
  struct Case {
    const char* name;
    const char* link;    // planted in the folder, relative to it
    const char* target;  // what it names, below "elsewhere"
    bool targetExists;
    bool written;        // the write goes ahead (replacing the link), or is refused
  } cases[] = {
      {"profile file linked to an existing file", "Profile.ini", "victim", true, true},
      {"profile file linked to a missing file", "Profile.ini", "victim", false, true},
      {"lock file linked to a missing file", ".Profile.ini.qmlock", "victim", false, false},
      {"lock file linked to an existing file", ".Profile.ini.qmlock", "victim", true, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("settings/keep", "");
    if (c.targetExists) dir.Write(std::string("elsewhere/") + c.target, "theirs");
    fs::create_directories(dir.path() / "elsewhere");
    fs::create_symlink(dir.path() / "elsewhere" / c.target, dir.path() / "settings" / c.link);

    EXPECT_EQ(WriteFileAtomic(dir.prefix() + u"settings\\Profile.ini", "ours"), c.written) << c.name;
    if (c.targetExists)
      EXPECT_EQ(dir.Read(std::string("elsewhere/") + c.target), "theirs") << c.name;
    else
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "elsewhere" / c.target))) << c.name;
    if (c.written) {
      EXPECT_FALSE(fs::is_symlink(dir.path() / "settings" / "Profile.ini")) << c.name;
      EXPECT_EQ(dir.Read("settings/Profile.ini"), "ours") << c.name;
    }
  }
}

TEST(Files, TempFilesOfAWriterThatDiedAreRemovedOnTheNextWrite) {
  TempDir dir;
  dir.Write("Profile.ini", "old");
  // What a writer killed mid-write left: its temp file, complete or not.
  dir.Write(".Profile.ini.qmtmp.00001f2e00000000", std::string(1 << 20, 'x'));
  dir.Write(".Profile.ini.qmtmp.00001f2e00100000", "");
  dir.Write(".Other.ini.qmtmp.00001f2e00000000", "another file's: not this write's business");
  ASSERT_TRUE(WriteFileAtomic(dir.prefix() + u"Profile.ini", "new"));
  std::vector<std::string> left;
  for (auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".Other.ini.qmtmp.00001f2e00000000", ".Profile.ini.qmlock", "Profile.ini"}));
  EXPECT_EQ(dir.Read("Profile.ini"), "new");
}

TEST(Files, AWriterGivesUpOnALockHeldTooLongAndWritesNothing) {
  TempDir dir;
  dir.Write("Profile.ini", "old");
  VirtualClock clock;
  SetDefaultClock(&clock);
  struct Restore {
    ~Restore() { SetDefaultClock(nullptr); }
  } restore;
  const std::string posix = (dir.path() / "Profile.ini").string();
  std::optional<FileWriteLock> holder(std::in_place, posix);  // another writer, which holds on
  ASSERT_TRUE(holder->locked());
  EXPECT_EQ(fs::status(dir.path() / ".Profile.ini.qmlock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  DebugCapture capture;
  std::atomic<int> written{-1};
  std::thread writer([&] { written = WriteFileAtomic(dir.prefix() + u"Profile.ini", "new") ? 1 : 0; });
  const bool gaveUp = qm::test::WaitUntil([&] { return written.load() >= 0; });
  holder.reset();  // frees a writer that would wait for ever
  writer.join();
  ASSERT_TRUE(gaveUp);
  EXPECT_EQ(written.load(), 0);
  EXPECT_GE(clock.Now(), kFileLockWait);
  EXPECT_LT(clock.Now(), kFileLockWait + Milliseconds(100));
  EXPECT_NE(capture.Text().find("the write is refused"), std::string::npos) << capture.Text();
  EXPECT_EQ(dir.Read("Profile.ini"), "old");

  const Milliseconds before = clock.Now();
  EXPECT_TRUE(WriteFileAtomic(dir.prefix() + u"Profile.ini", "new"));
  EXPECT_EQ(clock.Now(), before);  // a free lock is taken at once
  EXPECT_EQ(dir.Read("Profile.ini"), "new");
}

TEST(Files, StampsAndWhenTheyProveAnything) {
  TempDir dir;
  dir.Write("a.ini", "12345");
  const std::string path = (dir.path() / "a.ini").string();
  std::optional<FileStamp> stamp = StatFile(path);
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->size, 5u);
  FileStamp read;
  EXPECT_EQ(ReadPosixFileBytes(path, 100, &read), "12345");
  EXPECT_EQ(read, *stamp);
  EXPECT_FALSE(StatFile(dir.path().string()).has_value());  // a folder has no stamp

  // A file changed just now proves nothing by its stamp; one changed long ago does. "Now" is the
  // file's own change time, so a busy machine cannot make the change look old.
  const int64_t now = std::max(stamp->mtimeNs, stamp->ctimeNs) + 1;
  EXPECT_FALSE(IsStampSettled(*stamp, now));
  EXPECT_GE(FileTimeNowNs(), now - 1);
  FileStamp old = *stamp;
  old.mtimeNs = old.ctimeNs = now - 1'000'000'000;
  EXPECT_TRUE(IsStampSettled(old, now));
  old.ctimeNs = now;  // touched back to an old time just now
  EXPECT_FALSE(IsStampSettled(old, now));
}

TEST(Files, ConcurrentAtomicWritersNeverLeaveAMixedFile) {
  TempDir dir;
  const std::u16string file = dir.prefix() + u"data.bin";
  const std::string a(200000, 'a'), b(300000, 'b');
  std::thread t1([&] { for (int i = 0; i < 20; ++i) ASSERT_TRUE(WriteFileAtomic(file, a)); });
  std::thread t2([&] { for (int i = 0; i < 20; ++i) ASSERT_TRUE(WriteFileAtomic(file, b)); });
  for (int i = 0; i < 50; ++i) {
    std::optional<std::string> seen = ReadFileBytes(file);
    if (seen) {
      EXPECT_TRUE(*seen == a || *seen == b);
    }
  }
  t1.join();
  t2.join();
}

TEST(Files, PathsResolveCaseBlindWithEitherSeparator) {
  TempDir dir;
  dir.Write("Brontell/Quellmark/Setting/Profile.ini", "p");
  const std::string root = dir.path().string();

  struct Case { std::u16string tail; std::string expected; };
  const Case cases[] = {
      {u"\\Brontell\\Quellmark\\Setting\\Profile.ini", "/Brontell/Quellmark/Setting/Profile.ini"},
      {u"\\brontell\\QUELLMARK\\setting\\profile.INI", "/Brontell/Quellmark/Setting/Profile.ini"},
      {u"/brontell/quellmark\\setting//profile.ini", "/Brontell/Quellmark/Setting/Profile.ini"},
      // Missing components stay as written, and so does everything below them.
      {u"\\brontell\\Missing\\setting", "/Brontell/Missing/setting"},
      {u"\\brontell\\quellmark\\Setting\\New.ini", "/Brontell/Quellmark/Setting/New.ini"},
      {u"\\brontell\\", "/Brontell"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToPosixPath(dir.prefix() + c.tail), root + c.expected) << U8(c.tail);

  EXPECT_EQ(ToPosixPath(u"C:\\tmp"), ToPosixPath(u"\\tmp"));
  EXPECT_TRUE(PathFileExists(dir.prefix() + u"BRONTELL\\quellmark\\setting\\PROFILE.ini"));
  EXPECT_FALSE(IsDirectory(dir.prefix() + u"BRONTELL\\quellmark\\setting\\PROFILE.ini"));
  EXPECT_TRUE(IsDirectory(dir.prefix() + u"brontell\\QUELLMARK"));
  EXPECT_FALSE(PathFileExists(dir.prefix() + u"brontell\\nothing.ini"));
  EXPECT_EQ(ReadFileBytes(dir.prefix() + u"BRONTELL/QUELLMARK/SETTING/PROFILE.INI"), "p");
}

TEST(Files, ExactSpellingWinsThenFirstInCaseBlindOrder) {
  TempDir dir;
  dir.Write("profile.ini", "lower");
  dir.Write("PROFILE.ini", "upper");
  dir.Write("Profile.ini", "mixed");
  const std::string root = dir.path().string();
  EXPECT_EQ(ToPosixPath(dir.prefix() + u"Profile.ini"), root + "/Profile.ini");
  EXPECT_EQ(ToPosixPath(dir.prefix() + u"profile.ini"), root + "/profile.ini");
  // No exact match: the first of the case-blind equals in byte order, the same on every call.
  EXPECT_EQ(ToPosixPath(dir.prefix() + u"pROFILE.INI"), root + "/PROFILE.ini");
}

TEST(Files, CreateDirectoryAndTree) {
  TempDir dir;
  EXPECT_FALSE(CreateDirectory(dir.prefix() + u"a\\b"));  // parent missing
  EXPECT_TRUE(CreateDirectory(dir.prefix() + u"A"));
  EXPECT_FALSE(CreateDirectory(dir.prefix() + u"a"));  // exists already (case-blind)
  EXPECT_TRUE(CreateDirectoryTree(dir.prefix() + u"a\\B\\c\\"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "A" / "B" / "c"));
  EXPECT_TRUE(CreateDirectoryTree(dir.prefix() + u"A\\b\\C"));  // exists: still true, nothing new
  EXPECT_EQ(Names(FindFiles(dir.prefix() + u"*")), std::vector<std::string>{"A"});
  dir.Write("A/file", "");
  EXPECT_FALSE(CreateDirectoryTree(dir.prefix() + u"A\\file\\sub"));
}

TEST(Files, WildcardRules) {
  struct Case { const char16_t* pattern; const char16_t* name; bool matches; };
  const Case cases[] = {
      {u"*", u"anything", true},          {u"*", u"", true},
      {u"*.*", u"Profile.ini", true},     {u"*.*", u"README", true},
      {u"*.*", u".hidden", true},         {u"*.ini", u"PROFILE.INI", true},
      {u"*.ini", u"Profile.ini.bak", false}, {u"*.ini", u"ini", false},
      {u"*.INI", u"a.b.ini", true},       {u"?.ini", u"a.ini", true},
      {u"?.ini", u"ab.ini", false},       {u"?.ini", u".ini", false},
      {u"Pro??le.ini", u"profile.ini", true}, {u"Setup.*", u"Setup", true},
      {u"Setup.*", u"setup.exe", true},   {u"Setup.*", u"Setupx", false},
      {u"*.", u"README", true},           {u"*.", u"a.txt", false},
      {u"Macro*.ini", u"Macro12.ini", true}, {u"Macro*.ini", u"Macros.txt", false},
      {u"a*b*c", u"aXbYbZc", true},       {u"a*b*c", u"aXbYcZ", false},
      {u"exact", u"EXACT", true},         {u"exact", u"exactly", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchesWildcard(c.pattern, c.name), c.matches) << U8(c.pattern) << " vs " << U8(c.name);
}

TEST(Files, ListingIsFilteredAndSortedCaseBlind) {
  TempDir dir;
  for (const char* name : {"b.ini", "A.INI", "c.ini", "README", "Macro1.txt", "a.ini.bak"}) dir.Write(name, "12");
  fs::create_directory(dir.path() / "Sub.ini");

  EXPECT_EQ(Names(FindFiles(dir.prefix() + u"*.ini")), (std::vector<std::string>{"A.INI", "b.ini", "c.ini", "Sub.ini"}));
  EXPECT_EQ(Names(FindFiles(dir.prefix() + u"*.*")),
            (std::vector<std::string>{"A.INI", "a.ini.bak", "b.ini", "c.ini", "Macro1.txt", "README", "Sub.ini"}));
  EXPECT_EQ(Names(FindFiles(dir.prefix() + u"?.ini")), (std::vector<std::string>{"A.INI", "b.ini", "c.ini"}));
  EXPECT_EQ(Names(FindFiles(dir.prefix() + u"*.")), std::vector<std::string>{"README"});
  EXPECT_TRUE(FindFiles(dir.prefix() + u"*.xyz")->empty());
  EXPECT_FALSE(FindFiles(dir.prefix() + u"missing\\*.*").has_value());

  auto found = FindFiles(dir.prefix() + u"sub.INI");
  ASSERT_EQ(found->size(), 1u);
  EXPECT_TRUE((*found)[0].isDirectory);
  found = FindFiles(dir.prefix() + u"C.INI");
  ASSERT_EQ(found->size(), 1u);
  EXPECT_FALSE((*found)[0].isDirectory);
  EXPECT_EQ((*found)[0].size, 2u);

  // Names equal but for case keep one stable order.
  dir.Write("a.INI", "");
  EXPECT_EQ(Names(FindFiles(dir.prefix() + u"a.ini")), (std::vector<std::string>{"A.INI", "a.INI"}));
}

}  // namespace
}  // namespace qm::win
