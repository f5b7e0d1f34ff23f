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

}  // namespace
}  // namespace qm
