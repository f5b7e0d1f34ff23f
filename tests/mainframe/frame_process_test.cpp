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

}  // namespace
}  // namespace qm
