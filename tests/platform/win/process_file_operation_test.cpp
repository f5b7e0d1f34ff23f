// Processes with an argument vector and their exit status; the silent copy with its journal and
// the delete that never follows links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/win/file_operation.h"
#include "platform/win/process.h"
#include "tests/support/test_support.h"

namespace qm::win {
namespace {

namespace fs = std::filesystem;

// Returns the permission bits, or 0 when stat fails, so a missing file never compares equal to
// 0755.
unsigned ModeOf(const fs::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

TEST(ProcessLauncherTest, StartsAnExecutableWithItsArgumentsAndReportsItsExit) {
  test::TempDir dir;
  // The script writes its first two arguments, joined by '|', into the file named by its third,
  // then exits with status 3.
  const fs::path script = dir.Write("tool", "#!/bin/sh\necho \"$1|$2\" > \"$3\"\nexit 3\n");
  const fs::path text = dir.Write("text", "#!/bin/sh\n");
  chmod(script.c_str(), 0755);
  PosixProcessLauncher launcher;
  const std::string out = (dir.path() / "out").string();
  // A space and shell syntax in the arguments must reach the script unchanged, which holds only if
  // no shell splits or runs them.
  const auto id = launcher.Start({script.string(), "a b", "; rm -rf /", out});
  ASSERT_TRUE(id);
  // Wait gives the child's exit status, here 3, within the ten-second limit.
  EXPECT_EQ(launcher.Wait(*id, std::chrono::seconds(10)), 3);
  EXPECT_EQ(dir.Read("out"), "a b|; rm -rf /\n");

  // Only executable files, by full path.
  EXPECT_FALSE(launcher.Start({text.string()}));
  // A bare name is not looked up on a search path.
  EXPECT_FALSE(launcher.Start({"tool"}));
  EXPECT_FALSE(launcher.Start({dir.path().string()}));
  EXPECT_FALSE(launcher.Start({}));
  fs::create_symlink(script, dir.path() / "link");
  // A symbolic link is refused even when it points at an executable file.
  EXPECT_FALSE(launcher.Start({(dir.path() / "link").string()}));
}

TEST(FileOperationTest, CopyMergesFoldersReplacesFilesAndKeepsExecuteBits) {
  test::TempDir dir;
  dir.Write("new/skins/bk.bmp", "new picture");
  dir.Write("new/PX4HID", "new program");
  chmod((dir.path() / "new/PX4HID").c_str(), 0755);
  dir.Write("program/skins/bk.bmp", "old picture");
  dir.Write("program/skins/keep.bmp", "kept");
  dir.Write("program/PX4HID", "old program");
  // The journal keeps whatever each Copy replaces under "backup". Commit drops those copies;
  // Rollback restores them.
  FileCopyJournal journal((dir.path() / "backup").string());
  const std::string program = (dir.path() / "program").string();
  // Copying one folder onto another merges them: files that exist in both take the new content,
  // and files only in the target stay.
  ASSERT_TRUE(journal.Copy((dir.path() / "new/skins").string(), program + "/skins"));
  ASSERT_TRUE(journal.Copy((dir.path() / "new/PX4HID").string(), program + "/PX4HID"));
  EXPECT_EQ(dir.Read("program/skins/bk.bmp"), "new picture");
  EXPECT_EQ(dir.Read("program/skins/keep.bmp"), "kept");
  EXPECT_EQ(dir.Read("program/PX4HID"), "new program");
  // The execute bits of the source file carry over to the copy.
  EXPECT_EQ(ModeOf(dir.path() / "program/PX4HID"), 0755u);
  journal.Commit();
  EXPECT_FALSE(fs::exists(dir.path() / "backup"));
}

TEST(FileOperationTest, NamesInsideAFolderMatchCaseBlind) {
  test::TempDir dir;
  dir.Write("new/SKINS/README.TXT", "new readme");
  dir.Write("new/SKINS/Loading/Frame1.BMP", "new frame");
  dir.Write("program/skins/readme.txt", "old readme");
  dir.Write("program/skins/loading/frame1.bmp", "old frame");
  FileCopyJournal journal((dir.path() / "backup").string());
  // The caller resolves the top level; below it the folder's own names are used.
  ASSERT_TRUE(journal.Copy((dir.path() / "new/SKINS").string(), (dir.path() / "program/skins").string()));
  EXPECT_EQ(dir.Read("program/skins/readme.txt"), "new readme");
  EXPECT_EQ(dir.Read("program/skins/loading/frame1.bmp"), "new frame");
  EXPECT_FALSE(fs::exists(dir.path() / "program/skins/README.TXT"));
  EXPECT_FALSE(fs::exists(dir.path() / "program/skins/Loading"));
  // Rollback brings back the old content under the old spelling.
  ASSERT_TRUE(journal.Rollback());
  EXPECT_EQ(dir.Read("program/skins/readme.txt"), "old readme");
  EXPECT_EQ(dir.Read("program/skins/loading/frame1.bmp"), "old frame");
}

TEST(FileOperationTest, RollbackPutsEverythingBack) {
  test::TempDir dir;
  dir.Write("new/skins/bk.bmp", "new picture");
  dir.Write("new/fresh/file", "fresh");
  dir.Write("new/Setting.dll", "new page");
  fs::create_directories(dir.path() / "new/clash");
  dir.Write("program/skins/bk.bmp", "old picture");
  dir.Write("program/Setting.dll", "old page");
  dir.Write("program/clash", "a file where the archive has a folder");
  const std::string program = (dir.path() / "program").string();
  FileCopyJournal journal((dir.path() / "backup").string());
  for (const char* name : {"skins", "fresh", "Setting.dll"})
    ASSERT_TRUE(journal.Copy((dir.path() / "new" / name).string(), program + "/" + name));
  // A folder cannot replace a file. The copy fails and sets error(), and the three earlier copies
  // stay in the journal.
  EXPECT_FALSE(journal.Copy((dir.path() / "new/clash").string(), program + "/clash"));
  EXPECT_FALSE(journal.error().empty());
  // Rollback restores the replaced files, removes "fresh", which the copies had made, and leaves
  // the clashing file as it was.
  ASSERT_TRUE(journal.Rollback());
  EXPECT_EQ(dir.Read("program/skins/bk.bmp"), "old picture");
  EXPECT_EQ(dir.Read("program/Setting.dll"), "old page");
  EXPECT_FALSE(fs::exists(dir.path() / "program/fresh"));
  EXPECT_EQ(dir.Read("program/clash"), "a file where the archive has a folder");
}

TEST(FileOperationTest, LinksAreNeverFollowed) {
  test::TempDir dir;
  dir.Write("outside/precious", "keep me");
  dir.Write("tree/a/file", "x");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "tree/a/link");
  fs::create_symlink(dir.path() / "outside/precious", dir.path() / "program-link");
  // DeleteTree removes a folder link inside the tree without descending into it, so the file it
  // points at survives.
  EXPECT_TRUE(DeleteTree((dir.path() / "tree").string()));
  EXPECT_FALSE(fs::exists(dir.path() / "tree"));
  EXPECT_EQ(dir.Read("outside/precious"), "keep me");

  // A link in the target is not written through; a link in the source is not copied.
  dir.Write("new", "new");
  FileCopyJournal journal((dir.path() / "backup").string());
  // The target is a link to a file outside the tree, so the copy is refused rather than written
  // through it.
  EXPECT_FALSE(journal.Copy((dir.path() / "new").string(), (dir.path() / "program-link").string()));
  EXPECT_FALSE(journal.Copy((dir.path() / "program-link").string(), (dir.path() / "copy").string()));
  EXPECT_EQ(dir.Read("outside/precious"), "keep me");
  // Deleting a link removes only the link.
  EXPECT_TRUE(DeleteTree((dir.path() / "program-link").string()));
  EXPECT_EQ(dir.Read("outside/precious"), "keep me");
  // Deleting a path that does not exist counts as success.
  EXPECT_TRUE(DeleteTree((dir.path() / "nothing-here").string()));
}

}  // namespace
}  // namespace qm::win
