#include "platform/win/shell_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/win/debug_log.h"
#include "platform/win/named_mutex.h"
#include "tests/support/test_support.h"

namespace qm::win {
namespace {

namespace fs = std::filesystem;
using qm::test::ScopedEnv;
using qm::test::TempDir;
using qm::test::U16;
using qm::test::U8;

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ShellFolders, AppDataComesFromAppDataFirst) {
  TempDir dir;
  const std::string appData = (dir.path() / "Roaming").string();
  ScopedEnv env("APPDATA", (appData + "/").c_str());
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() / "xdg").c_str());
  // Made on demand, named without the trailing separator.
  EXPECT_EQ(GetAppDataFolder(), U16(appData));
  EXPECT_TRUE(fs::is_directory(appData));
  EXPECT_FALSE(fs::exists(dir.path() / "xdg"));
}

TEST(ShellFolders, AppDataFallsBackToTheXdgConfigFolder) {
  TempDir dir;
  ScopedEnv unset("APPDATA", nullptr);
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() / "config").c_str());
    EXPECT_EQ(GetAppDataFolder(), U16((dir.path() / "config").string()));
  }
  {
    // An empty APPDATA counts as unset, and a relative XDG folder is ignored as XDG says.
    ScopedEnv empty("APPDATA", "");
    ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
    ScopedEnv home("HOME", (dir.path() / "home").c_str());
    EXPECT_EQ(GetAppDataFolder(), U16((dir.path() / "home" / ".config").string()));
    EXPECT_TRUE(fs::is_directory(dir.path() / "home" / ".config"));
    EXPECT_FALSE(fs::exists("relative"));
  }
}

TEST(ShellFolders, AppDataThatCannotBeMadeIsNothing) {
  TempDir dir;
  dir.Write("file", "x");
  ScopedEnv env("APPDATA", (dir.path() / "file" / "below").c_str());
  EXPECT_FALSE(GetAppDataFolder().has_value());
}

TEST(ShellFolders, RuntimeFolderIsPrivate) {
  TempDir dir;
  {
    ScopedEnv env("QUELLMARK_RUNTIME", (dir.path() / "run" / "qm").c_str());
    EXPECT_EQ(GetRuntimeFolder(), (dir.path() / "run" / "qm").string());
    EXPECT_EQ(ModeOf(dir.path() / "run" / "qm"), 0700u);
  }
  {
    ScopedEnv unset("QUELLMARK_RUNTIME", nullptr);
    ScopedEnv xdg("XDG_RUNTIME_DIR", dir.path().c_str());
    EXPECT_EQ(GetRuntimeFolder(), (dir.path() / "quellmark").string());
    EXPECT_EQ(ModeOf(dir.path() / "quellmark"), 0700u);
  }
}

TEST(ShellFolders, RuntimeFolderThatOthersCouldUseIsRefused) {
  TempDir dir;
  const fs::path open = dir.path() / "open";
  fs::create_directory(open);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ScopedEnv env("QUELLMARK_RUNTIME", open.c_str());
  DebugCapture capture;
  EXPECT_FALSE(GetRuntimeFolder().has_value());
  EXPECT_NE(capture.Text().find("writable by others"), std::string::npos) << capture.Text();

  ASSERT_EQ(::chmod(open.c_str(), 0700), 0);
  EXPECT_EQ(GetRuntimeFolder(), open.string());

  if (::geteuid() != 0) GTEST_SKIP() << "handing the folder to another user needs root";
  ASSERT_EQ(::chown(open.c_str(), 65534, 65534), 0);
  capture.Clear();
  EXPECT_FALSE(GetRuntimeFolder().has_value());
  EXPECT_NE(capture.Text().find("not to user"), std::string::npos) << capture.Text();
}

// The default runtime folder sits in /tmp, where anyone can make its name first. Each way of
// taking it over is refused; folders made by the test stand in for the other user's.
TEST(ShellFolders, RuntimeFolderPlantedByAnotherUserIsRefused) {
  TempDir dir;
  const fs::path theirs = dir.path() / "theirs";
  fs::create_directory(theirs);
  const fs::path planted = dir.path() / "quellmark-1000";
  fs::create_symlink(theirs, planted);
  ScopedEnv env("QUELLMARK_RUNTIME", planted.c_str());
  DebugCapture capture;
  EXPECT_FALSE(GetRuntimeFolder().has_value());
  EXPECT_NE(capture.Text().find("symbolic link"), std::string::npos) << capture.Text();
  EXPECT_FALSE(NamedMutex(u"PX4_HID").valid());
  EXPECT_TRUE(fs::is_empty(theirs));  // nothing was made in their folder

  // A real folder, but another user's: the check is told we are someone else.
  fs::remove(planted);
  fs::create_directory(planted);
  capture.Clear();
  EXPECT_FALSE(PinPrivateFolder(planted.string(), OthersWriting::kRefuse, CurrentUser() + 1).has_value());
  EXPECT_NE(capture.Text().find("belongs to user"), std::string::npos) << capture.Text();
  // Our own: pinned, and what others may read is taken away.
  ASSERT_EQ(::chmod(planted.c_str(), 0755), 0);
  EXPECT_EQ(PinPrivateFolder(planted.string(), OthersWriting::kRefuse), planted.string());
  EXPECT_EQ(ModeOf(planted), 0700u);

  // A link above the folder is resolved once: the path handed out names the folder that was checked.
  fs::create_directory_symlink(dir.path(), dir.path() / "above");
  EXPECT_EQ(PinPrivateFolder((dir.path() / "above" / "quellmark-1000").string(), OthersWriting::kRefuse),
            fs::canonical(planted).string());
  dir.Write("file", "");
  EXPECT_FALSE(PinPrivateFolder((dir.path() / "file").string(), OthersWriting::kRefuse).has_value());
}

// A refused runtime folder is named with the reason, for the programs' one line at start.
TEST(ShellFolders, ARefusedRuntimeFolderIsNamedWithTheReason) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  fs::create_directory(dir.path() / "open");
  ASSERT_EQ(::chmod((dir.path() / "open").c_str(), 0777), 0);
  dir.Write("file", "");
  struct Case {
    const char* name;
    std::string reason;
  } cases[] = {
      {"link", "it is a symbolic link"},
      {"open", "it is writable by others (mode 777)"},
      {"file", "it cannot be made (Not a directory)"},
  };
  for (const Case& c : cases) {
    const std::string path = (dir.path() / c.name).string();
    ScopedEnv env("QUELLMARK_RUNTIME", path.c_str());
    std::string fault;
    EXPECT_FALSE(GetRuntimeFolder(&fault).has_value()) << c.name;
    EXPECT_EQ(fault, "the runtime folder " + path + " is refused: " + c.reason);
  }
}

// The message folder in the runtime folder is refused as the runtime folder is, and named with the
// reason for the programs' one line at start; what it leads to is left alone.
TEST(ShellFolders, ARefusedMessageFolderIsNamedWithTheReason) {
  TempDir dir;
  fs::create_directory(dir.path() / "elsewhere");
  struct Case {
    const char* name;
    std::function<void(const fs::path& msg)> plant;
    std::string reason;
  } cases[] = {
      {"link", [&](const fs::path& msg) { fs::create_directory_symlink(dir.path() / "elsewhere", msg); },
       "it is a symbolic link"},
      {"open",
       [](const fs::path& msg) {
         fs::create_directory(msg);
         fs::permissions(msg, fs::perms::all);
       },
       "it is writable by others (mode 777)"},
      {"file", [](const fs::path& msg) { std::ofstream(msg).put('x'); }, "it is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path runtime = dir.path() / c.name;
    fs::create_directory(runtime);
    const fs::path msg = fs::canonical(runtime) / "msg";
    c.plant(msg);
    ScopedEnv env("QUELLMARK_RUNTIME", runtime.c_str());
    std::string fault;
    EXPECT_FALSE(GetMessageFolder(&fault).has_value());
    EXPECT_EQ(fault, "the message folder " + msg.string() + " is refused: " + c.reason);
  }
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));

  // A missing one is made private; a refused runtime folder is named as such.
  const fs::path runtime = dir.path() / "fresh";
  ScopedEnv env("QUELLMARK_RUNTIME", runtime.c_str());
  const std::optional<std::string> made = GetMessageFolder();
  EXPECT_EQ(made, (fs::canonical(runtime) / "msg").string());
  EXPECT_EQ(ModeOf(runtime / "msg"), 0700u);
  fs::permissions(runtime, fs::perms::all);
  std::string fault;
  EXPECT_FALSE(GetMessageFolder(&fault).has_value());
  EXPECT_EQ(fault, "the runtime folder " + runtime.string() + " is refused: it is writable by others (mode 777)");
}

TEST(ShellFolders, AFolderOthersCanWriteIsRefusedOrMadePrivateAsAsked) {
  TempDir dir;
  fs::create_directory(dir.path() / "open");
  ASSERT_EQ(::chmod((dir.path() / "open").c_str(), 0777), 0);
  EXPECT_FALSE(PinPrivateFolder((dir.path() / "open").string(), OthersWriting::kRefuse).has_value());
  EXPECT_EQ(ModeOf(dir.path() / "open"), 0777u);
  EXPECT_TRUE(PinPrivateFolder((dir.path() / "open").string(), OthersWriting::kTakeAway).has_value());
  EXPECT_EQ(ModeOf(dir.path() / "open"), 0700u);
}

TEST(ShellFolders, ModuleFileNameIsThisProgram) {
  const std::u16string path = GetModuleFileName();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), u'/');
  EXPECT_TRUE(fs::equivalent(fs::path(U8(path)), fs::canonical("/proc/self/exe")));
}

}  // namespace
}  // namespace qm::win
