#include "platform/win/internet/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "tests/support/test_support.h"
#include "tools/qmpack/archive_writer.h"

namespace qm::win {
namespace {

using tools::PackArchive;
using tools::PackEntry;
using tools::PackFormat;
using Kind = PackEntry::Kind;

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The archives written here start the fuzzing of the listing and of the extraction.
void SaveSeed(const std::string& archive) {
  for (const char* target : {"archive_list_fuzz", "archive_extract_fuzz"}) test::SaveFuzzSeed(target, archive);
}

uint32_t Crc32(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

// A stored 7-Zip archive whose entry "caf\x01.txt" has a lone surrogate (0xD800) for the 0x0001,
// with the header's checksums made anew: no writer here writes such a name itself.
std::string LoneSurrogateName(std::string archive) {
  std::string name;  // as the header stores it: UTF-16LE
  for (char c : std::string_view("caf\x01.txt")) name += {c, '\0'};
  const size_t at = archive.find(name);
  if (at == std::string::npos) return {};
  archive.replace(at + 6, 2, std::string("\x00\xD8", 2));
  // The start header: signature (6), version (2), its CRC (4), the header's offset (8) past these 32
  // bytes, its size (8) and its CRC (4).
  uint64_t offset = 0;
  uint64_t size = 0;
  std::memcpy(&offset, archive.data() + 12, 8);
  std::memcpy(&size, archive.data() + 20, 8);
  const uint32_t header = Crc32(std::string_view(archive).substr(32 + offset, size));
  std::memcpy(archive.data() + 28, &header, 4);
  const uint32_t start = Crc32(std::string_view(archive).substr(12, 20));
  std::memcpy(archive.data() + 8, &start, 4);
  return archive;
}

// A tar archive whose names had the byte 0x01 now have 0xE9 there ('é' in Latin-1, no UTF-8),
// with the headers' checksums made anew: no writer here writes such a name itself.
std::string LatinOneName(std::string tar) {
  for (size_t header = 0; header + 512 <= tar.size(); header += 512) {
    const size_t name = tar.find('\x01', header);
    if (name >= header + 100) continue;
    tar[name] = static_cast<char>(0xE9);
    std::fill(tar.begin() + static_cast<ptrdiff_t>(header + 148), tar.begin() + static_cast<ptrdiff_t>(header + 156), ' ');
    unsigned sum = 0;
    for (size_t i = header; i < header + 512; ++i) sum += static_cast<uint8_t>(tar[i]);
    char field[8];
    std::snprintf(field, sizeof field, "%06o", sum);
    std::copy(field, field + 7, tar.begin() + static_cast<ptrdiff_t>(header + 148));
  }
  return tar;
}

TEST(ArchiveTest, EntryPathsAreCheckedAndNormalised) {
  struct Case {
    const char* path;
    const char* normal;
  } cases[] = {
      {"Setting.dll", "Setting.dll"},
      {"skins/bk.bmp", "skins/bk.bmp"},
      {"skins\\bk.bmp", "skins/bk.bmp"},
      {"skins/", "skins"},
      {"/etc/passwd", ""},
      {"\\evil", ""},
      {"../up", ""},
      {"a/../../up", ""},
      {"a/./b", ""},
      {"a//b", ""},
      {"C:evil", ""},
      {"", ""},
      {"tab\there", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormaliseEntryPath(c.path, 1024), c.normal) << c.path;
  EXPECT_EQ(NormaliseEntryPath(std::string(1025, 'a'), 1024), "");
}

TEST(ArchiveTest, UnpacksFilesAndFoldersWithTheirExecuteBits) {
  test::TempDir dir;
  const std::vector<PackEntry> entries = {
      {Kind::kFolder, "skins", "", "", 0755},
      {Kind::kFile, "skins/bk.bmp", std::string(70000, 'b'), "", 0644},
      {Kind::kFile, "PX4HID", "#!/bin/sh\n", "", 0755},
      {Kind::kFile, "Version.xml", "<AP><VERSION>1.2</VERSION></AP>", "", 0644},
  };
  for (PackFormat format : {PackFormat::k7zip, PackFormat::kTar, PackFormat::kZip}) {
    const std::string archive = PackArchive(entries, format);
    ASSERT_FALSE(archive.empty());
    SaveSeed(archive);
    const std::string file = dir.Write("a.7z", archive).string();
    const std::string target = (dir.path() / "out").string();
    std::filesystem::remove_all(target);
    std::filesystem::create_directory(target);
    const ArchiveResult result = ExtractArchiveFile(file, target);
    ASSERT_TRUE(result.ok()) << ArchiveErrorText(result.error) << " " << result.entry;
    ASSERT_EQ(result.entries.size(), 4u);
    EXPECT_EQ(dir.Read("out/skins/bk.bmp"), entries[1].data);
    EXPECT_EQ(dir.Read("out/Version.xml"), entries[3].data);
    struct stat info {};
    ASSERT_EQ(stat((target + "/PX4HID").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    ASSERT_EQ(stat((target + "/Version.xml").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
  }
}

TEST(ArchiveTest, TamperedArchivesAreRefusedWholeAndWriteNothing) {
  test::TempDir dir;
  const PackEntry good{Kind::kFile, "a.txt", "first", "", 0644};
  const std::string longPart(NAME_MAX + 1, 'n');
  struct Case {
    const char* name;
    PackEntry bad;
    ArchiveError error;
    std::string reason;
    std::string entry;   // as the reason names it
    bool badFirst = false;  // the bad entry before the good one
  } cases[] = {
      {"symlink", {Kind::kSymlink, "link", "", "/etc/passwd", 0777}, ArchiveError::kEntryType, "a link or special file", "link"},
      {"hardlink", {Kind::kHardlink, "hard", "", "a.txt", 0644}, ArchiveError::kEntryType, "a link or special file", "hard"},
      {"device", {Kind::kDevice, "dev", "", "", 0644}, ArchiveError::kEntryType, "a link or special file", "dev"},
      {"absolute", {Kind::kFile, "/tmp/x", "x", "", 0644}, ArchiveError::kPath, "a path outside the folder", "/tmp/x"},
      {"dotdot", {Kind::kFile, "../x", "x", "", 0644}, ArchiveError::kPath, "a path outside the folder", "../x"},
      {"nested dotdot", {Kind::kFile, "skins/../../x", "x", "", 0644}, ArchiveError::kPath, "a path outside the folder",
       "skins/../../x"},
      {"twice", {Kind::kFile, "a.txt", "second", "", 0644}, ArchiveError::kDuplicate, "a second entry for one file", "a.txt"},
      {"twice, in another case", {Kind::kFile, "A.TXT", "second", "", 0644}, ArchiveError::kDuplicate,
       "a second entry for one file", "A.TXT"},
      {"a file, then below it", {Kind::kFile, "a.txt/b", "x", "", 0644}, ArchiveError::kFileAndFolder,
       "a file and a folder of one name", "a.txt/b"},
      {"a file, then a folder in another case", {Kind::kFolder, "A.TXT", "", "", 0755}, ArchiveError::kFileAndFolder,
       "a file and a folder of one name", "A.TXT/"},
      {"below a name, then a file of it", {Kind::kFile, "A.TXT/z.txt", "x", "", 0644}, ArchiveError::kFileAndFolder,
       "a file and a folder of one name", "a.txt", true},
      {"trailing dot", {Kind::kFile, "a.txt.", "second", "", 0644}, ArchiveError::kTrailing, "a name ending in a dot or a space",
       "a.txt."},
      {"trailing space", {Kind::kFile, "a.txt ", "second", "", 0644}, ArchiveError::kTrailing,
       "a name ending in a dot or a space", "a.txt "},
      {"folder with a trailing dot", {Kind::kFile, "skins./a.txt", "x", "", 0644}, ArchiveError::kTrailing,
       "a name ending in a dot or a space", "skins./a.txt"},
      {"not UTF-8", {Kind::kFile, "caf\x01.txt", "x", "", 0644}, ArchiveError::kName, "a name that is not UTF-8 text",
       "caf?.txt"},
      // Too long for the limit, or for a name of the file system: shown by their start.
      {"path over the limit", {Kind::kFile, std::string(1025, 'p'), "x", "", 0644}, ArchiveError::kTooLong,
       "a path too long", std::string(64, 'p') + "..."},
      {"part over the file system's names", {Kind::kFile, "skins/" + longPart, "x", "", 0644}, ArchiveError::kTooLong,
       "a path too long", "skins/" + longPart.substr(0, 58) + "..."},
  };
  for (const Case& c : cases) {
    const std::string archive = LatinOneName(PackArchive(c.badFirst ? std::vector{c.bad, good} : std::vector{good, c.bad},
                                                         PackFormat::kTar));
    ASSERT_FALSE(archive.empty()) << c.name;
    SaveSeed(archive);
    const ArchiveResult listed = ListArchive(Bytes(archive));
    EXPECT_EQ(listed.error, c.error) << c.name;
    EXPECT_EQ(ArchiveErrorText(listed.error), c.reason) << c.name;
    EXPECT_EQ(listed.entry, c.entry) << c.name;
    const std::string file = dir.Write("t.tar", archive).string();
    const std::string target = (dir.path() / c.name).string();
    std::filesystem::create_directory(target);
    EXPECT_EQ(ExtractArchiveFile(file, target).error, c.error) << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(target)) << c.name;
  }
}

// A name that libarchive cannot convert comes without a name at all: the reason says what it is and
// names the entry by its place.
TEST(ArchiveTest, NamesThatCannotBeReadAreRefusedByTheirPlace) {
  test::TempDir dir;
  const std::vector<PackEntry> entries = {{Kind::kFile, "a.txt", "first", "", 0644},
                                          {Kind::kFile, "caf\xE9.txt", "x", "", 0644}};
  // A zip marks such a name as UTF-8 (general purpose flag bit 11) all the same.
  const std::string zip = PackArchive(entries, PackFormat::kZip);
  const size_t name = zip.find("caf\xE9.txt");
  ASSERT_TRUE(name != std::string::npos && name >= 30);
  ASSERT_TRUE(static_cast<uint8_t>(zip[name - 30 + 7]) & 0x08);
  const std::string sevenZip = LoneSurrogateName(
      PackArchive({entries[0], {Kind::kFile, "caf\x01.txt", "x", "", 0644}}, PackFormat::k7zipStored));
  ASSERT_FALSE(sevenZip.empty());
  struct Case {
    const char* name;
    std::string archive;
    ArchiveError error;
    std::string reason;
  } cases[] = {
      {"zip flagged UTF-8", zip, ArchiveError::kName, "a name that is not UTF-8 text"},
      {"7-Zip with a lone surrogate", sevenZip, ArchiveError::kNameUtf16, "a name that is not UTF-16 text"},
  };
  for (const Case& c : cases) {
    SaveSeed(c.archive);
    const ArchiveResult listed = ListArchive(Bytes(c.archive));
    EXPECT_EQ(listed.error, c.error) << c.name;
    EXPECT_EQ(ArchiveErrorText(listed.error), c.reason) << c.name;
    EXPECT_EQ(listed.entry, "entry 2") << c.name;
    const std::string target = (dir.path() / c.name).string();
    std::filesystem::create_directory(target);
    EXPECT_EQ(ExtractArchiveFile(dir.Write("n.bin", c.archive).string(), target).error, c.error) << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(target)) << c.name;
  }
}

// Entries are installed over a folder: each must fit what it holds there, found case-blind.
TEST(ArchiveTest, EntriesMustFitTheFolderTheyAreInstalledOver) {
  test::TempDir dir;
  dir.Write("installed/Setting.dll", "page");
  dir.Write("installed/skins/bk.bmp", "picture");
  std::filesystem::create_symlink("/etc", dir.path() / "installed/linked");
  const std::string installed = (dir.path() / "installed").string();
  struct Case {
    PackEntry entry;
    ArchiveError error;
    std::string reason;
  } cases[] = {
      {{Kind::kFile, "SETTING.DLL", "new", "", 0644}, ArchiveError::kNone, "ok"},
      {{Kind::kFile, "Skins/BK.bmp", "new", "", 0644}, ArchiveError::kNone, "ok"},
      {{Kind::kFile, "new/file.txt", "new", "", 0644}, ArchiveError::kNone, "ok"},
      {{Kind::kFile, "SKINS", "x", "", 0644}, ArchiveError::kFileOverOther, "a file where something else is installed"},
      {{Kind::kFolder, "setting.dll", "", "", 0755}, ArchiveError::kFolderOverOther, "a folder where something else is installed"},
      {{Kind::kFile, "setting.DLL/inner.txt", "x", "", 0644}, ArchiveError::kFolderOverOther,
       "a folder where something else is installed"},
      {{Kind::kFile, "linked", "x", "", 0644}, ArchiveError::kFileOverOther, "a file where something else is installed"},
      {{Kind::kFile, "linked/passwd", "x", "", 0644}, ArchiveError::kFolderOverOther,
       "a folder where something else is installed"},
  };
  for (const Case& c : cases) {
    const std::string archive = PackArchive({{Kind::kFile, "a.txt", "first", "", 0644}, c.entry}, PackFormat::kZip);
    SaveSeed(archive);
    const std::string target = (dir.path() / "out").string();
    std::filesystem::remove_all(target);
    std::filesystem::create_directory(target);
    const ArchiveResult result = ExtractArchiveFile(dir.Write("i.zip", archive).string(), target, {}, installed);
    EXPECT_EQ(result.error, c.error) << c.entry.path;
    EXPECT_EQ(ArchiveErrorText(result.error), c.reason) << c.entry.path;
    EXPECT_EQ(result.entry, c.error == ArchiveError::kNone ? "" : c.entry.path);
    EXPECT_EQ(std::filesystem::is_empty(target), !result.ok()) << c.entry.path;
  }
}

// Entries listed in any order are checked as the archive lists them: the first that does not fit is
// the one named, however the check walks them, and an entry below a refused folder is refused too.
TEST(ArchiveTest, TheFirstEntryThatDoesNotFitInTheArchivesOrderIsNamed) {
  test::TempDir dir;
  dir.Write("installed/z", "file");
  dir.Write("installed/a", "file");
  dir.Write("installed/m.txt/inner", "a folder");
  dir.Write("installed/Deep/er/most.txt", "file");
  dir.Write("installed/A/x", "a folder beside the file a");
  std::filesystem::create_symlink("/etc", dir.path() / "installed/linked");
  const std::string installed = (dir.path() / "installed").string();
  struct Case {
    std::vector<ArchiveEntry> entries;
    ArchiveError error;
    std::string entry;
  } cases[] = {
      {{{"z/x"}, {"a", true}, {"m.txt"}}, ArchiveError::kFolderOverOther, "z/x"},
      {{{"m.txt"}, {"z/x"}, {"a", true}}, ArchiveError::kFileOverOther, "m.txt"},
      {{{"b/c"}, {"a", true}, {"a/y"}}, ArchiveError::kFolderOverOther, "a"},
      {{{"a/y"}, {"a", true}}, ArchiveError::kFolderOverOther, "a/y"},
      {{{"deep/ER/most.txt"}, {"DEEP/er", true}, {"deep/er/most.txt/x"}}, ArchiveError::kFolderOverOther,
       "deep/er/most.txt/x"},
      {{{"deep/er/new.txt"}, {"deep/er/MOST.TXT"}, {"Deep", true}, {"deep/er/most.txt", true}},
       ArchiveError::kFolderOverOther, "deep/er/most.txt"},
      {{{"A/x"}, {"A/y"}, {"a"}, {"new/a/b/c"}}, ArchiveError::kNone, ""},
      {{{"A/x"}, {"linked/passwd"}}, ArchiveError::kFolderOverOther, "linked/passwd"},
      {{{"linked", true}}, ArchiveError::kFolderOverOther, "linked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    ArchiveResult listed;
    listed.entries = c.entries;
    const ArchiveResult result = CheckInstallOver(listed, installed);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.entry, c.entry);
    EXPECT_EQ(result.entries.size(), c.entries.size());
  }
}

// Each folder on the entries' paths is looked up and opened once, relative to the folder above it:
// the check makes at most two file-system calls per folder and per entry, whatever the depth. (A
// look-up from the install folder for every part of every path costs each entry its depth in calls,
// and each call a walk of its whole path.)
TEST(ArchiveTest, TheInstallOverCheckLooksUpEachFolderOnce) {
  for (const size_t depth : {1, 10, 100, 300}) {
    SCOPED_TRACE(depth);
    test::TempDir dir;
    ArchiveResult listed;
    std::string folder;
    for (size_t level = 0; level < depth; ++level) {
      folder += level == 0 ? "d" : "/d";
      listed.entries.push_back({folder, true});
    }
    std::filesystem::create_directories(dir.path() / "installed" / folder);
    constexpr size_t kFiles = 40;
    for (size_t i = 0; i < kFiles; ++i) {
      // Half of them installed before, half new, the new ones in the archive's order first.
      const std::string name = folder + "/" + (i % 2 ? "f" : "new") + std::to_string(i);
      if (i % 2) dir.Write("installed/" + name, "old");
      listed.entries.push_back({name, false, 3});
    }
    uint64_t calls = 0;
    const ArchiveResult result = CheckInstallOver(listed, (dir.path() / "installed").string(), &calls);
    EXPECT_TRUE(result.ok()) << ArchiveErrorText(result.error) << " " << result.entry;
    EXPECT_LE(calls, 1 + 2 * depth + 2 * kFiles);
    EXPECT_GE(calls, depth + kFiles);
  }
}

// Names are Unicode in 7-Zip, zip (with its UTF-8 flag) and pax archives; the programs never set a
// locale, and in the C locale they are read and written all the same.
TEST(ArchiveTest, NonAsciiNamesAreWrittenAndReadWhateverTheLocale) {
  ASSERT_STREQ(setlocale(LC_CTYPE, nullptr), "C");
  test::TempDir dir;
  const std::vector<PackEntry> entries = {
      {Kind::kFolder, "skins", "", "", 0755},
      {Kind::kFile, "skins/über.txt", "umlaut", "", 0644},
      {Kind::kFolder, "日本", "", "", 0755},
      {Kind::kFile, "日本/readme.txt", "kanji", "", 0644},
  };
  for (PackFormat format : {PackFormat::k7zip, PackFormat::kZip, PackFormat::kTar}) {
    SCOPED_TRACE(static_cast<int>(format));
    const std::string archive = PackArchive(entries, format);
    ASSERT_FALSE(archive.empty());
    SaveSeed(archive);
    // A zip's local header marks such a name as UTF-8 (general purpose flag bit 11).
    if (format == PackFormat::kZip) {
      const size_t name = archive.find("skins/über.txt");
      ASSERT_TRUE(name != std::string::npos && name >= 30);
      EXPECT_TRUE(static_cast<uint8_t>(archive[name - 30 + 7]) & 0x08);
    }
    const ArchiveResult listed = ListArchive(Bytes(archive));
    ASSERT_TRUE(listed.ok()) << ArchiveErrorText(listed.error) << " " << listed.entry;
    std::set<std::string> paths;
    for (const ArchiveEntry& entry : listed.entries) paths.insert(entry.path);
    EXPECT_EQ(paths, (std::set<std::string>{"skins", "skins/über.txt", "日本", "日本/readme.txt"}));
    const std::string file = dir.Write("names.bin", archive).string();
    const std::string target = (dir.path() / "out").string();
    std::filesystem::remove_all(target);
    std::filesystem::create_directory(target);
    ASSERT_TRUE(ExtractArchiveFile(file, target).ok());
    EXPECT_EQ(dir.Read("out/skins/über.txt"), "umlaut");
    EXPECT_EQ(dir.Read("out/日本/readme.txt"), "kanji");
  }
  EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "C");
}

TEST(ArchiveTest, CountAndSizeAreCapped) {
  std::vector<PackEntry> many;
  for (int i = 0; i < 5; ++i) many.push_back({Kind::kFile, "f" + std::to_string(i), "data", "", 0644});
  const std::string archive = PackArchive(many);
  SaveSeed(archive);
  ArchiveLimits limits;
  EXPECT_TRUE(ListArchive(Bytes(archive), limits).ok());
  limits.maxEntries = 4;
  EXPECT_EQ(ListArchive(Bytes(archive), limits).error, ArchiveError::kTooMany);
  limits = {};
  limits.maxTotalBytes = 19;
  EXPECT_EQ(ListArchive(Bytes(archive), limits).error, ArchiveError::kTooLarge);
  limits.maxTotalBytes = 20;
  EXPECT_TRUE(ListArchive(Bytes(archive), limits).ok());
  // A stop from another thread ends the walk as a limit does.
  std::atomic<bool> stop{true};
  limits.stop = &stop;
  EXPECT_EQ(ListArchive(Bytes(archive), limits).error, ArchiveError::kStopped);
}

TEST(ArchiveTest, DamagedOrForeignBytesAreNotAnArchive) {
  std::string noise(5000, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string archive = PackArchive({{Kind::kFile, "a.txt", noise, "", 0644}});
  EXPECT_EQ(ListArchive(Bytes("plain text, not an archive")).error, ArchiveError::kFormat);
  EXPECT_EQ(ListArchive(Bytes(archive.substr(0, archive.size() / 2))).error, ArchiveError::kFormat);
  EXPECT_EQ(ListArchiveFile("/nonexistent/a.7z").error, ArchiveError::kOpen);
}

}  // namespace
}  // namespace qm::win
