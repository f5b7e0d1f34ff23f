// Every program of the suite refuses, at its start, a runtime or message folder it cannot use: a link
// in its place or a folder others can write into (another user's way in), or a runtime folder too
// deep for the sockets of its windows (the program would run unreachable). It then ends with status
// 1 and one line on standard error naming the folder and the reason, before it takes its single-
// instance lock, and writes nothing through a link. The programs run as processes, each wait bounded.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>

#include "tests/support/test_support.h"
#include "tests/tools/common/program_table.h"

namespace {

namespace fs = std::filesystem;

using qm::tools_test::Program;

// One agent (the four start through one shared code), the frame and the updater, as this build made
// them (generated in CMakeLists.txt).
const Program kPrograms[] = {
#include "start_programs.inc"
};

// Where a kind of refused folder puts the runtime folder, and the folder its line names.
struct Planted {
  fs::path runtime;
  fs::path named;
};

struct FolderKind {
  const char* name;   // as part of a test's name
  const char* which;  // "runtime" or "message": the folder the line names
  // Plants the folder in `base`; a link leads to `elsewhere`.
  Planted (*plant)(const fs::path& base, const fs::path& elsewhere);
  const char* reason;
};

void PrintTo(const FolderKind& kind, std::ostream* os) { *os << kind.name; }

// A runtime folder of its own with its message folder made as `make` says.
Planted WithMessageFolder(const fs::path& base, const std::function<void(const fs::path& msg)>& make) {
  const fs::path runtime = base / "run";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const fs::path msg = fs::canonical(runtime) / "msg";
  make(msg);
  return {runtime, msg};
}

const FolderKind kKinds[] = {
    {"RuntimeFolderALink", "runtime",
     [](const fs::path& base, const fs::path& elsewhere) {
       fs::create_directory_symlink(elsewhere, base / "run");
       return Planted{base / "run", base / "run"};
     },
     "it is a symbolic link"},
    {"RuntimeFolderOpenToOthers", "runtime",
     [](const fs::path& base, const fs::path&) {
       fs::create_directory(base / "run");
       fs::permissions(base / "run", fs::perms::all);
       return Planted{base / "run", base / "run"};
     },
     "it is writable by others (mode 777)"},
    // 94 bytes: the sockets "msg/<16 hex digits>.sock" below it would not fit a socket's path.
    {"RuntimeFolderTooLong", "runtime",
     [](const fs::path& base, const fs::path&) {
       const size_t used = base.string().size() + 1;
       const fs::path runtime = base / std::string(used < 94 ? 94 - used : 1, 'r');
       return Planted{runtime, runtime};
     },
     "its path is too long for sockets (at most 81 bytes)"},
    {"MessageFolderALink", "message",
     [](const fs::path& base, const fs::path& elsewhere) {
       return WithMessageFolder(base, [&](const fs::path& msg) { fs::create_directory_symlink(elsewhere, msg); });
     },
     "it is a symbolic link"},
    {"MessageFolderOpenToOthers", "message",
     [](const fs::path& base, const fs::path&) {
       return WithMessageFolder(base, [](const fs::path& msg) {
         fs::create_directory(msg);
         fs::permissions(msg, fs::perms::all);
       });
     },
     "it is writable by others (mode 777)"},
};

class RefusedFolder : public testing::TestWithParam<std::tuple<Program, FolderKind>> {};

TEST_P(RefusedFolder, StopsTheProgramAtItsStartWithItsLine) {
  const auto& [program, kind] = GetParam();
  qm::test::TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directory(elsewhere);
  const Planted planted = kind.plant(dir.path(), elsewhere);
  // Were it to start, it would stay off the display, away from devices and inside the test's folder.
  qm::test::ScopedEnv runtime("QUELLMARK_RUNTIME", planted.runtime.c_str());
  qm::test::ScopedEnv appData("APPDATA", dir.path().c_str());
  qm::test::ScopedEnv registry("QUELLMARK_REGISTRY", (dir.path() / "registry").c_str());
  qm::test::ScopedEnv hid("QUELLMARK_HID", ("sim:" + (dir.path() / "none.sock").string()).c_str());
  qm::test::ScopedEnv desktop("QUELLMARK_DESKTOP", "record");
  qm::test::ScopedEnv frame("QUELLMARK_FRAME_BACKEND", "headless");
  qm::test::ScopedEnv update("QUELLMARK_UPDATE_BACKEND", "headless");
  qm::test::ScopedEnv debug("QUELLMARK_DEBUG", nullptr);

  const qm::test::ProgramRun run = qm::test::RunProgram(program.path);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.standardError, std::string(program.name) + ": the " + kind.which + " folder " +
                                   planted.named.string() + " is refused: " + kind.reason + "\n");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // The single-instance lock was never taken: nothing in the runtime folder but its message folder.
  if (fs::is_directory(fs::symlink_status(planted.runtime))) {
    for (const auto& entry : fs::directory_iterator(planted.runtime)) EXPECT_EQ(entry.path().filename(), "msg");
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, RefusedFolder, testing::Combine(testing::ValuesIn(kPrograms), testing::ValuesIn(kKinds)),
                         [](const testing::TestParamInfo<RefusedFolder::ParamType>& info) {
                           return qm::tools_test::TestNameOf(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
