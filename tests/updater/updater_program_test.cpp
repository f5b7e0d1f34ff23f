// The real program at its start.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// A runtime folder that is another's way in (a link in its place here) stops the updater at its
// start, before it could run unreachable and without its single-instance lock: one line on standard
// error says why.
TEST(UpdaterProgramTest, ARefusedRuntimeFolderStopsTheUpdaterAtItsStart) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "runtime");
  const std::string runtime = (dir.path() / "runtime").string();
  test::ScopedEnv runtimeEnv("QUELLMARK_RUNTIME", runtime.c_str());
  test::ScopedEnv backend("QUELLMARK_UPDATE_BACKEND", "headless");
  test::ScopedEnv registry("QUELLMARK_REGISTRY", (dir.path() / "registry").c_str());
  test::ScopedEnv appData("APPDATA", dir.path().c_str());
  const test::ProgramRun run = test::RunProgram(QM_UPDATE_PROGRAM);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.standardError, "Update: the runtime folder " + runtime + " is refused: it is a symbolic link\n");
  EXPECT_TRUE(fs::is_empty(dir.path() / "real"));
}

// A message folder that is refused (a link in its place, or one others could write into) stops the
// updater at its start as a refused runtime folder does; nothing is written through the link.
TEST(UpdaterProgramTest, ARefusedMessageFolderStopsTheUpdaterAtItsStart) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "elsewhere");
  const std::pair<const char*, const char*> cases[] = {{"link", "it is a symbolic link"},
                                                       {"open", "it is writable by others (mode 777)"}};
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(name);
    const fs::path runtime = dir.path() / name;
    fs::create_directory(runtime);
    const fs::path msg = runtime / "msg";
    if (std::string_view(name) == "link") {
      fs::create_directory_symlink(dir.path() / "elsewhere", msg);
    } else {
      fs::create_directory(msg);
      fs::permissions(msg, fs::perms::all);
    }
    test::ScopedEnv runtimeEnv("QUELLMARK_RUNTIME", runtime.c_str());
    test::ScopedEnv backend("QUELLMARK_UPDATE_BACKEND", "headless");
    test::ScopedEnv registry("QUELLMARK_REGISTRY", (dir.path() / "registry").c_str());
    test::ScopedEnv appData("APPDATA", dir.path().c_str());
    const test::ProgramRun run = test::RunProgram(QM_UPDATE_PROGRAM);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.standardError, "Update: the message folder " + msg.string() + " is refused: " + reason + "\n");
  }
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

}  // namespace
}  // namespace qm
