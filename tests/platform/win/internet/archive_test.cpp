#include "platform/win/internet/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdio>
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
    test::SaveFuzzSeed("archive_list_fuzz", archive);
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
  struct Case {
    const char* name;
    PackEntry bad;
    ArchiveError error;
  } cases[] = {
      {"symlink", {Kind::kSymlink, "link", "", "/etc/passwd", 0777}, ArchiveError::kEntryType},
      {"hardlink", {Kind::kHardlink, "hard", "", "a.txt", 0644}, ArchiveError::kEntryType},
      {"device", {Kind::kDevice, "dev", "", "", 0644}, ArchiveError::kEntryType},
      {"absolute", {Kind::kFile, "/tmp/x", "x", "", 0644}, ArchiveError::kPath},
      {"dotdot", {Kind::kFile, "../x", "x", "", 0644}, ArchiveError::kPath},
      {"nested dotdot", {Kind::kFile, "skins/../../x", "x", "", 0644}, ArchiveError::kPath},
      {"twice", {Kind::kFile, "a.txt", "second", "", 0644}, ArchiveError::kDuplicate},
      {"twice, in another case", {Kind::kFile, "A.TXT", "second", "", 0644}, ArchiveError::kDuplicate},
      {"trailing dot", {Kind::kFile, "a.txt.", "second", "", 0644}, ArchiveError::kTrailing},
      {"trailing space", {Kind::kFile, "a.txt ", "second", "", 0644}, ArchiveError::kTrailing},
      {"folder with a trailing dot", {Kind::kFile, "skins./a.txt", "x", "", 0644}, ArchiveError::kTrailing},
      {"not UTF-8", {Kind::kFile, "caf\x01.txt", "x", "", 0644}, ArchiveError::kName},
  };
  for (const Case& c : cases) {
    const std::string archive = LatinOneName(PackArchive({good, c.bad}, PackFormat::kTar));
    ASSERT_FALSE(archive.empty()) << c.name;
    test::SaveFuzzSeed("archive_list_fuzz", archive);
    const ArchiveResult listed = ListArchive(Bytes(archive));
    EXPECT_EQ(listed.error, c.error) << c.name;
    EXPECT_FALSE(listed.entry.empty()) << c.name;  // the reason names the entry
    const std::string file = dir.Write("t.tar", archive).string();
    const std::string target = (dir.path() / c.name).string();
    std::filesystem::create_directory(target);
    EXPECT_EQ(ExtractArchiveFile(file, target).error, c.error) << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(target)) << c.name;
  }
}

// Two entries for one file, or a name Windows would change, each have their own reason.
TEST(ArchiveTest, EachRefusalHasItsOwnReason) {
  const ArchiveError errors[] = {ArchiveError::kPath, ArchiveError::kName, ArchiveError::kTrailing,
                                 ArchiveError::kDuplicate, ArchiveError::kEntryType};
  std::set<std::string> texts;
  for (ArchiveError error : errors) texts.insert(ArchiveErrorText(error));
  EXPECT_EQ(texts.size(), std::size(errors));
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
    test::SaveFuzzSeed("archive_list_fuzz", archive);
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
  test::SaveFuzzSeed("archive_list_fuzz", archive);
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
