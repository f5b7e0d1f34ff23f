// The real program: a second start makes the first show itself and ends with no window of its own.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

#include "mainframe/main_frame_dlg.h"
#include "platform/win/message_socket.h"
#include "tests/mainframe/frame_fixture.h"

extern char** environ;

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace win;

pid_t Start(const fs::path& program) {
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  return posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

// The exit code once the process ends (it is ended after the wait), -1 when it had to be ended.
int Finish(pid_t pid) {
  int status = 0;
  const bool ended = test::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FrameProgramTest, ASecondStartShowsTheFirst) {
  test::FrameEnvironment env;
  env.WriteSkin(40, 30, u"FrameTestAgent");
  const fs::path program = env.dir.path() / "frame" / "Quellmark VOX Software";
  fs::copy_file(QM_FRAME_PROGRAM, program);
  test::ScopedEnv runtime("QUELLMARK_RUNTIME", (env.dir.path() / "runtime").c_str());
  test::ScopedEnv backend("QUELLMARK_FRAME_BACKEND", "headless");

  Desktop desktop(std::make_unique<SocketTransport>());
  ScopedDesktop scoped(desktop);
  test::RecordingWindow agent(u"FrameTestAgent");
  const pid_t first = Start(program);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(test::WaitUntil([] { return FindWindowW(kMainFrameTitle) != 0; }));

  const pid_t second = Start(program);
  EXPECT_EQ(Finish(second), 0);
  MSG msg;
  ASSERT_TRUE(test::WaitUntil([&] {
    while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    return !agent.seen.empty();
  }));
  EXPECT_EQ(agent.Take(), (std::vector<test::RecordingWindow::Seen>{{WM_FRAME_VISIBLE, 1, 1}}));

  // The updater's close ends it at once.
  PostMessageW(FindWindowW(kMainFrameTitle), WM_CLOSE, 0, 1);
  EXPECT_EQ(Finish(first), 0);
}

// A FIFO (or anything else that is no regular file) in place of the skin picture, of a file of the
// frame's folder or of its page library is refused, never waited on: the frame starts without it and
// answers, WM_CLOSE included. Every wait is bounded, so a frame that hangs fails the test and is ended.
TEST(FrameProgramTest, AFifoInPlaceOfAFileOfItsFolderIsNotWaitedOn) {
  for (const char* file :
       {"frame/skins/skin.bmp", "frame/FrameSkins.xml", "frame/FrameStrings.xml", "frame/Setting.dll"}) {
    SCOPED_TRACE(file);
    test::FrameEnvironment env;
    env.WriteSkin(40, 30, u"FrameTestAgent");
    const fs::path program = env.dir.path() / "frame" / "Quellmark VOX Software";
    fs::copy_file(QM_FRAME_PROGRAM, program);
    const fs::path fifo = env.dir.path() / file;
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::ScopedEnv runtime("QUELLMARK_RUNTIME", (env.dir.path() / "runtime").c_str());
    test::ScopedEnv backend("QUELLMARK_FRAME_BACKEND", "headless");

    Desktop desktop(std::make_unique<SocketTransport>());
    ScopedDesktop scoped(desktop);
    const pid_t frame = Start(program);
    ASSERT_GT(frame, 0);
    EXPECT_TRUE(test::WaitUntil([] { return FindWindowW(kMainFrameTitle) != 0; }));
    PostMessageW(FindWindowW(kMainFrameTitle), WM_CLOSE, 0, 1);
    EXPECT_EQ(Finish(frame), 0);
  }
}

// A runtime folder that others could write into stops the frame at its start, before it could run
// unreachable and without its single-instance lock: one line on standard error says why.
TEST(FrameProgramTest, ARefusedRuntimeFolderStopsTheFrameAtItsStart) {
  test::TempDir dir;
  const fs::path runtime = dir.path() / "runtime";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::all);
  test::ScopedEnv runtimeEnv("QUELLMARK_RUNTIME", runtime.c_str());
  test::ScopedEnv backend("QUELLMARK_FRAME_BACKEND", "headless");
  test::ScopedEnv registry("QUELLMARK_REGISTRY", (dir.path() / "registry").c_str());
  test::ScopedEnv appData("APPDATA", dir.path().c_str());
  const test::ProgramRun run = test::RunProgram(QM_FRAME_PROGRAM);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.standardError, "Quellmark VOX Software: the runtime folder " + runtime.string() +
                                   " is refused: it is writable by others (mode 777)\n");
}

// A message folder that is refused (a link in its place, or one others could write into) stops the
// frame at its start as a refused runtime folder does; nothing is written through the link.
TEST(FrameProgramTest, ARefusedMessageFolderStopsTheFrameAtItsStart) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "elsewhere");
  for (const auto& kind : test::kRefusedMessageFolders) {
    SCOPED_TRACE(kind.name);
    const fs::path runtime = dir.path() / kind.name;
    const fs::path msg = test::MakeRefusedMessageFolder(runtime, kind, dir.path() / "elsewhere");
    test::ScopedEnv runtimeEnv("QUELLMARK_RUNTIME", runtime.c_str());
    test::ScopedEnv backend("QUELLMARK_FRAME_BACKEND", "headless");
    test::ScopedEnv registry("QUELLMARK_REGISTRY", (dir.path() / "registry").c_str());
    test::ScopedEnv appData("APPDATA", dir.path().c_str());
    const test::ProgramRun run = test::RunProgram(QM_FRAME_PROGRAM);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.standardError,
              "Quellmark VOX Software: the message folder " + msg.string() + " is refused: " + kind.reason + "\n");
  }
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

}  // namespace
}  // namespace qm
