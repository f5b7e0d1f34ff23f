// The real program at its start: what is no regular file is not waited on, and what its skin costs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>

#include "agents/core/suite_messages.h"
#include "platform/win/message_socket.h"
#include "platform/win/window.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// The updater copied into dir/program, started headless with its runtime folder, registry and
// application data below dir, and the test's desktop to reach its window while it lives.
class UpdaterRun {
 public:
  explicit UpdaterRun(const test::TempDir& dir)
      : runtime_("QUELLMARK_RUNTIME", (dir.path() / "runtime").c_str()),
        backend_("QUELLMARK_UPDATE_BACKEND", "headless"),
        registry_("QUELLMARK_REGISTRY", (dir.path() / "registry").c_str()),
        appData_("APPDATA", dir.path().c_str()),
        desktop_(std::make_unique<win::SocketTransport>()),
        scoped_(desktop_) {
    fs::create_directories(dir.path() / "program");
    program_ = dir.path() / "program" / "Update";
    fs::copy_file(QM_UPDATE_PROGRAM, program_);
  }

  // Starts it and waits for its window; false when it did not come.
  bool Start() {
    pid_ = test::StartProgram(program_.string());
    return pid_ > 0 && test::WaitUntil([] { return win::FindWindowW(kUpdaterTitle) != 0; });
  }
  // Closes its window: its exit code, -1 when it did not end by itself (it is ended then).
  int Close() {
    win::PostMessageW(win::FindWindowW(kUpdaterTitle), win::WM_CLOSE, 0, 0);
    return pid_ > 0 ? test::WaitForProgram(std::exchange(pid_, -1)) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  test::ScopedEnv runtime_;
  test::ScopedEnv backend_;
  test::ScopedEnv registry_;
  test::ScopedEnv appData_;
  win::Desktop desktop_;
  win::ScopedDesktop scoped_;
  fs::path program_;
  pid_t pid_ = -1;
};

// A FIFO (or anything else that is no regular file) in place of its skin picture or skin file is
// refused, never waited on: the updater starts without it and answers, WM_CLOSE included, and ends
// cleanly. Every wait is bounded, so an updater that hangs fails the test and is ended.
TEST(UpdaterProgramTest, AFifoInPlaceOfASkinFileIsNotWaitedOn) {
  for (const char* file : {"UPSkins/bk.bmp", "UPSkins.xml"}) {
    SCOPED_TRACE(file);
    test::TempDir dir;
    UpdaterRun updater(dir);
    dir.Write("program/UPSkins.xml", "<Skins><MAIN><NORMAL>bk.bmp</NORMAL></MAIN></Skins>");
    dir.Write("program/UPSkins/bk.bmp", "BM");
    fs::remove(dir.path() / "program" / file);
    ASSERT_EQ(::mkfifo((dir.path() / "program" / file).c_str(), 0600), 0);
    EXPECT_TRUE(updater.Start());
    // A sanitizer's report in it ends it with the sanitizer's code (or a signal).
    EXPECT_EQ(updater.Close(), 0) << "it did not answer its close, or did not end cleanly";
  }
}

// The updater's peak resident memory over its start, with its background and nine animation frames
// all in one file, a GIF of width x height: the frames name "frame.gif" and the background is
// another hard link of it.
int64_t PeakWithOneSkinFile(uint16_t width, uint16_t height) {
  test::TempDir dir;
  UpdaterRun updater(dir);
  dir.Write("program/UPSkins.xml", "<Skins><MAIN><NORMAL>bk.gif</NORMAL></MAIN></Skins>");
  std::string frames = "<Skins><MAIN>";
  for (int n = 1; n <= 9; ++n)
    frames += "<NORMAL_" + std::to_string(n) + ">frame.gif</NORMAL_" + std::to_string(n) + ">";
  dir.Write("program/Skins_Loading.xml", frames + "</MAIN></Skins>");
  dir.Write("program/Skins_Loading/frame.gif", test::ScreenGif(width, height));
  fs::create_directories(dir.path() / "program" / "UPSkins");
  fs::create_hard_link(dir.path() / "program" / "Skins_Loading" / "frame.gif",
                       dir.path() / "program" / "UPSkins" / "bk.gif");
  EXPECT_TRUE(updater.Start());
  // Answered once its start is done, the skin loaded.
  win::DWORD_PTR result = 0;
  EXPECT_NE(win::SendMessageTimeoutW(win::FindWindowW(kUpdaterTitle), win::WM_NULL, 0, 0, 0, 10000, &result), 0);
  const int64_t peak = test::PeakResidentBytes(updater.pid());
  EXPECT_EQ(updater.Close(), 0) << "it did not answer its close, or did not end cleanly";
  return peak;
}

// A file the skin names ten times is decoded once: with a picture of 4096 x 2048 (32 MiB of pixels),
// the updater holds it once, and its window, the picture's size, a surface of that size; not ten
// pictures. Taken over its peak with a picture of 16 x 8.
TEST(UpdaterProgramTest, APictureItsSkinNamesTenTimesIsDecodedOnce) {
  constexpr int64_t kBuffer = int64_t{4096} * 2048 * 4;
  const int64_t more = PeakWithOneSkinFile(4096, 2048) - PeakWithOneSkinFile(16, 8);
  EXPECT_GE(more, 2 * kBuffer * 9 / 10) << (more >> 20) << " MiB";
  EXPECT_LT(more, 3 * kBuffer) << (more >> 20) << " MiB";
}

}  // namespace
}  // namespace qm
