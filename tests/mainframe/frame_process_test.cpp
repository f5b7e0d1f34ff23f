// The real program: a second start makes the first show itself and ends with no window of its own;
// the updater's close ends it at once, with the verdict of a sanitizer that reported on it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "mainframe/main_frame_dlg.h"
#include "platform/win/message_socket.h"
#include "tests/mainframe/frame_fixture.h"
#include "tests/support/sanitizer_fault.h"

extern char** environ;

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace win;

// Its standard error into the file `standardError` when one is named.
pid_t Start(const fs::path& program, const fs::path& standardError = {}) {
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!standardError.empty())
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, standardError.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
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

// The updater's close ends the frame at once, past every exit handler, the sanitizer's among them:
// a report the sanitizer made (here on a fault the page commits as the frame unloads it) still
// reaches the exit status, so every test that ends the frame and checks for 0 sees it.
TEST(FrameProgramTest, ASanitizerReportReachesTheExitStatusOfTheUpdatersClose) {
  if (!test::kSanitizerFaultSummary) GTEST_SKIP() << "no sanitizer in this build to report a fault";
  test::FrameEnvironment env;
  env.WriteSkin(40, 30, u"FrameTestAgent");
  const fs::path program = env.dir.path() / "frame" / "Quellmark VOX Software";
  fs::copy_file(QM_FRAME_PROGRAM, program);
  fs::copy_file(QM_FAULTY_PAGE_DLL, env.dir.path() / "frame" / "Setting.dll", fs::copy_options::overwrite_existing);
  test::ScopedEnv runtime("QUELLMARK_RUNTIME", (env.dir.path() / "runtime").c_str());
  test::ScopedEnv backend("QUELLMARK_FRAME_BACKEND", "headless");

  Desktop desktop(std::make_unique<SocketTransport>());
  ScopedDesktop scoped(desktop);
  const pid_t frame = Start(program, env.dir.path() / "stderr");
  ASSERT_GT(frame, 0);
  ASSERT_TRUE(test::WaitUntil([] { return FindWindowW(kMainFrameTitle) != 0; }));
  PostMessageW(FindWindowW(kMainFrameTitle), WM_CLOSE, 0, 1);
  EXPECT_NE(Finish(frame), 0) << "the report did not reach the exit status";
  EXPECT_NE(env.dir.Read("stderr").find(test::kSanitizerFaultSummary), std::string::npos) << env.dir.Read("stderr");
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

// A page library cut short would be mapped past its file's end, and the first touch of it would kill
// the frame (SIGBUS) as it starts, without a word. It is refused with its line: the frame starts
// without a page and answers.
TEST(FrameProgramTest, APageLibraryCutShortIsRefusedAndTheFrameAnswers) {
  test::FrameEnvironment env;
  env.WriteSkin(40, 30, u"FrameTestAgent");
  const fs::path program = env.dir.path() / "frame" / "Quellmark VOX Software";
  fs::copy_file(QM_FRAME_PROGRAM, program);
  const fs::path page = env.dir.path() / "frame" / "Setting.dll";
  fs::resize_file(page, 4096);
  const fs::path errors = env.dir.path() / "errors.txt";
  test::ScopedEnv runtime("QUELLMARK_RUNTIME", (env.dir.path() / "runtime").c_str());
  test::ScopedEnv backend("QUELLMARK_FRAME_BACKEND", "headless");
  test::ScopedEnv debug("QUELLMARK_DEBUG", "1");

  Desktop desktop(std::make_unique<SocketTransport>());
  ScopedDesktop scoped(desktop);
  const pid_t frame = Start(program, errors);
  ASSERT_GT(frame, 0);
  // Its title is findable before the page is loaded: the wait is for the line, or for its end.
  const std::string line = "LoadLibrary: " + page.string() + ": it is cut short: 4096 bytes, but its loadable segment ";
  int status = 0;
  bool ended = false;
  EXPECT_TRUE(test::WaitUntil([&] {
    return env.dir.Read("errors.txt").find(line) != std::string::npos ||
           (ended = waitpid(frame, &status, WNOHANG) == frame);
  })) << env.dir.Read("errors.txt");
  ASSERT_FALSE(ended) << "ended with status " << status << ":\n" << env.dir.Read("errors.txt");
  ASSERT_NE(FindWindowW(kMainFrameTitle), 0u);
  PostMessageW(FindWindowW(kMainFrameTitle), WM_CLOSE, 0, 1);
  EXPECT_EQ(Finish(frame), 0);
}

}  // namespace
}  // namespace qm
