// The real program: a second start makes the first show itself and ends with no window of its own;
// the updater's close ends it at once, with the verdict of a sanitizer that reported on it; what is
// no regular file is not waited on; the memory its skin picture costs.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "mainframe/main_frame_dlg.h"
#include "platform/win/message_socket.h"
#include "tests/mainframe/frame_fixture.h"
#include "tests/support/jpeg_files.h"
#include "tests/support/sanitizer_fault.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace win;

// The frame program copied into the folder of a test environment whose 40 x 30 skin names the agent
// "FrameTestAgent", to run headless with its runtime folder there; the test's desktop finds it.
struct FrameRun {
  FrameRun() {
    env.WriteSkin(40, 30, u"FrameTestAgent");
    fs::copy_file(QM_FRAME_PROGRAM, program);
  }
  test::FrameEnvironment env;
  const fs::path program = env.dir.path() / "frame" / "Quellmark VOX Software";
  test::ScopedEnv runtime{"QUELLMARK_RUNTIME", (env.dir.path() / "runtime").c_str()};
  test::ScopedEnv backend{"QUELLMARK_FRAME_BACKEND", "headless"};
  Desktop desktop{std::make_unique<SocketTransport>()};
  ScopedDesktop scoped{desktop};
};

TEST(FrameProgramTest, ASecondStartShowsTheFirst) {
  FrameRun run;
  test::RecordingWindow agent(u"FrameTestAgent");
  const pid_t first = test::StartProgram(run.program.string());
  ASSERT_GT(first, 0);
  ASSERT_TRUE(test::WaitUntil([] { return FindWindowW(kMainFrameTitle) != 0; }));

  const pid_t second = test::StartProgram(run.program.string());
  EXPECT_EQ(test::WaitForProgram(second), 0);
  MSG msg;
  ASSERT_TRUE(test::WaitUntil([&] {
    while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    return !agent.seen.empty();
  }));
  EXPECT_EQ(agent.Take(), (std::vector<test::RecordingWindow::Seen>{{WM_FRAME_VISIBLE, 1, 1}}));

  // The updater's close ends it at once.
  PostMessageW(FindWindowW(kMainFrameTitle), WM_CLOSE, 0, 1);
  EXPECT_EQ(test::WaitForProgram(first), 0);
}

// The updater's close ends the frame at once, past every exit handler, the sanitizer's among them:
// a report the sanitizer made (here on a fault the page commits as the frame unloads it) still
// reaches the exit status, so every test that ends the frame and checks for 0 sees it.
TEST(FrameProgramTest, ASanitizerReportReachesTheExitStatusOfTheUpdatersClose) {
  if (!test::kSanitizerFaultSummary) GTEST_SKIP() << "no sanitizer in this build to report a fault";
  FrameRun run;
  fs::copy_file(QM_FAULTY_PAGE_DLL, run.env.dir.path() / "frame" / "Setting.dll", fs::copy_options::overwrite_existing);
  const pid_t frame = test::StartProgram(run.program.string(), run.env.dir.path() / "stderr");
  ASSERT_GT(frame, 0);
  ASSERT_TRUE(test::WaitUntil([] { return FindWindowW(kMainFrameTitle) != 0; }));
  PostMessageW(FindWindowW(kMainFrameTitle), WM_CLOSE, 0, 1);
  EXPECT_NE(test::WaitForProgram(frame), 0) << "the report did not reach the exit status";
  const std::string errors = run.env.dir.Read("stderr");
  EXPECT_NE(errors.find(test::kSanitizerFaultSummary), std::string::npos) << errors;
}

// A FIFO (or anything else that is no regular file) in place of the skin picture, of a file of the
// frame's folder or of its page library is refused, never waited on: the frame starts without it and
// answers, WM_CLOSE included. Every wait is bounded, so a frame that hangs fails the test and is ended.
TEST(FrameProgramTest, AFifoInPlaceOfAFileOfItsFolderIsNotWaitedOn) {
  for (const char* file :
       {"frame/skins/skin.bmp", "frame/FrameSkins.xml", "frame/FrameStrings.xml", "frame/Setting.dll"}) {
    SCOPED_TRACE(file);
    FrameRun run;
    const fs::path fifo = run.env.dir.path() / file;
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const pid_t frame = test::StartProgram(run.program.string());
    ASSERT_GT(frame, 0);
    EXPECT_TRUE(test::WaitUntil([] { return FindWindowW(kMainFrameTitle) != 0; }));
    PostMessageW(FindWindowW(kMainFrameTitle), WM_CLOSE, 0, 1);
    EXPECT_EQ(test::WaitForProgram(frame), 0);
  }
}

// A page library cut short would be mapped past its file's end, and the first touch of it would kill
// the frame (SIGBUS) as it starts, without a word. It is refused with its line: the frame starts
// without a page and answers.
TEST(FrameProgramTest, APageLibraryCutShortIsRefusedAndTheFrameAnswers) {
  FrameRun run;
  const fs::path page = run.env.dir.path() / "frame" / "Setting.dll";
  fs::resize_file(page, 4096);
  const fs::path errors = run.env.dir.path() / "errors.txt";
  test::ScopedEnv debug("QUELLMARK_DEBUG", "1");
  const pid_t frame = test::StartProgram(run.program.string(), errors);
  ASSERT_GT(frame, 0);
  // Its title is findable before the page is loaded: the wait is for the line, or for its end.
  const std::string line = "LoadLibrary: " + page.string() + ": it is cut short: 4096 bytes, but its loadable segment ";
  int status = 0;
  bool ended = false;
  EXPECT_TRUE(test::WaitUntil([&] {
    return run.env.dir.Read("errors.txt").find(line) != std::string::npos ||
           (ended = waitpid(frame, &status, WNOHANG) == frame);
  })) << run.env.dir.Read("errors.txt");
  ASSERT_FALSE(ended) << "ended with status " << status << ":\n" << run.env.dir.Read("errors.txt");
  ASSERT_NE(FindWindowW(kMainFrameTitle), 0u);
  PostMessageW(FindWindowW(kMainFrameTitle), WM_CLOSE, 0, 1);
  EXPECT_EQ(test::WaitForProgram(frame), 0);
}

// A baseline JPEG whose header claims width x height and that ends right after its scan's header,
// so no row of it can be decoded.
std::string CutJpeg(uint16_t width, uint16_t height) {
  std::string bytes =
      test::WriteJpeg({.width = 16, .height = 16}, [](int, unsigned char* row) { std::fill_n(row, 16 * 3, 0); });
  // Markers from after the start: 0xFF, code, a big-endian length that counts itself.
  for (size_t at = 2; at + 4 <= bytes.size();) {
    const auto code = static_cast<uint8_t>(bytes[at + 1]);
    const size_t length = (static_cast<uint8_t>(bytes[at + 2]) << 8) | static_cast<uint8_t>(bytes[at + 3]);
    if (code == 0xC0) {  // baseline frame: precision, height, width
      bytes[at + 5] = static_cast<char>(height >> 8);
      bytes[at + 6] = static_cast<char>(height);
      bytes[at + 7] = static_cast<char>(width >> 8);
      bytes[at + 8] = static_cast<char>(width);
    }
    at += 2 + length;
    if (code == 0xDA) return bytes.substr(0, at);  // the scan's data would follow
  }
  return {};
}

// The frame's peak resident memory over its start, with the skin picture's bytes (the loader tells
// the format by the bytes, whatever the name).
int64_t PeakWithSkinPicture(const std::string& picture) {
  FrameRun run;
  if (!picture.empty()) run.env.dir.Write("frame/skins/skin.bmp", picture);
  const pid_t frame = test::StartProgram(run.program.string());
  EXPECT_GT(frame, 0);
  if (frame <= 0) return 0;
  EXPECT_TRUE(test::WaitUntil([] { return FindWindowW(kMainFrameTitle) != 0; }));
  // Answered once its start is done, the skin loaded.
  DWORD_PTR result = 0;
  EXPECT_NE(SendMessageTimeoutW(FindWindowW(kMainFrameTitle), WM_NULL, 0, 0, 0, 10000, &result), 0);
  const int64_t peak = test::PeakResidentBytes(frame);
  PostMessageW(FindWindowW(kMainFrameTitle), WM_CLOSE, 0, 1);
  EXPECT_EQ(test::WaitForProgram(frame), 0);
  return peak;
}

// The frame builds its region from the skin picture at start. A picture of 16384 x 2048 holds one
// buffer of 128 MiB of pixels, loaded and turned into the region; a JPEG whose header claims that
// size but whose rows are missing is refused having decoded nothing, and costs next to nothing: its
// buffer is reserved, never written (under AddressSanitizer, whose shadow of a large block is
// written when it is reserved, an eighth of it). Over the frame's peak with a 40 x 30 picture.
TEST(FrameProgramTest, ASkinPictureCostsOnePixelBufferAndACutOneWhatWasDecoded) {
  constexpr int64_t kBuffer = int64_t{16384} * 2048 * 4;
  const int64_t small = PeakWithSkinPicture({});
  const struct {
    const char* what;
    std::string picture;
    int64_t atLeast;
    int64_t below;
  } cases[] = {
      {"a GIF of 16384 x 2048 in 35 bytes: one buffer", test::ScreenGif(16384, 2048), kBuffer * 9 / 10, kBuffer * 3 / 2},
      {"a JPEG header claiming 16384 x 2048: nothing", CutJpeg(16384, 2048), 0, kBuffer / 4},
  };
  for (const auto& c : cases) {
    const int64_t more = PeakWithSkinPicture(c.picture) - small;
    EXPECT_GE(more, c.atLeast) << c.what << ": " << (more >> 20) << " MiB";
    EXPECT_LT(more, c.below) << c.what << ": " << (more >> 20) << " MiB";
  }
}

}  // namespace
}  // namespace qm
