// The real program at its start.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "agents/core/suite_messages.h"
#include "platform/win/message_socket.h"
#include "platform/win/window.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace qm {
namespace {

namespace fs = std::filesystem;

// A FIFO (or anything else that is no regular file) in place of its skin picture or skin file is
// refused, never waited on: the updater starts without it and answers, WM_CLOSE included, and ends
// cleanly. Every wait is bounded, so an updater that hangs fails the test and is ended.
TEST(UpdaterProgramTest, AFifoInPlaceOfASkinFileIsNotWaitedOn) {
  for (const char* file : {"UPSkins/bk.bmp", "UPSkins.xml"}) {
    SCOPED_TRACE(file);
    test::TempDir dir;
    fs::create_directories(dir.path() / "program" / "UPSkins");
    const fs::path program = dir.path() / "program" / "Update";
    fs::copy_file(QM_UPDATE_PROGRAM, program);
    dir.Write("program/UPSkins.xml", "<Skins><MAIN><NORMAL>bk.bmp</NORMAL></MAIN></Skins>");
    dir.Write("program/UPSkins/bk.bmp", "BM");
    fs::remove(dir.path() / "program" / file);
    ASSERT_EQ(::mkfifo((dir.path() / "program" / file).c_str(), 0600), 0);
    test::ScopedEnv runtimeEnv("QUELLMARK_RUNTIME", (dir.path() / "runtime").c_str());
    test::ScopedEnv backend("QUELLMARK_UPDATE_BACKEND", "headless");
    test::ScopedEnv registry("QUELLMARK_REGISTRY", (dir.path() / "registry").c_str());
    test::ScopedEnv appData("APPDATA", dir.path().c_str());

    win::Desktop desktop(std::make_unique<win::SocketTransport>());
    win::ScopedDesktop scoped(desktop);
    const std::string path = program.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    EXPECT_TRUE(test::WaitUntil([] { return win::FindWindowW(kUpdaterTitle) != 0; }));
    win::PostMessageW(win::FindWindowW(kUpdaterTitle), win::WM_CLOSE, 0, 0);
    int status = 0;
    const bool ended = test::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "it did not answer its close";
    // A sanitizer's report in it ends it with the sanitizer's code (or a signal).
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

}  // namespace
}  // namespace qm
