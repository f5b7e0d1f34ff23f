// The frame on an X server of the test's own, typed at through XTest: key presses reach the page's
// pre-translation hook as the frame's thread takes them, and what a key types arrives as WM_CHAR.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mainframe/main_frame_dlg.h"
#include "platform/win/desktop_linux/x11_window.h"
#include "tests/mainframe/frame_fixture.h"
#include "tests/support/xvfb.h"

// After the test framework and the platform: Xlib's macros would break them.
#include <X11/keysym.h>

namespace qm {
namespace {

using namespace win;

// The page's log lines without the folder prefix.
std::vector<std::string> Calls(test::FrameEnvironment& env) {
  std::vector<std::string> calls;
  for (const std::string& line : env.TakeLog()) {
    const size_t cut = line.find("] ");
    calls.push_back(cut == std::string::npos ? line : line.substr(cut + 2));
  }
  return calls;
}

TEST(FrameKeysTest, EscapeAndEnterReachThePageAndTypedTextArrivesAsCharacters) {
  test::Xvfb server;
  if (!server.ready()) GTEST_SKIP() << "Xvfb is not available";
  test::FrameEnvironment env;
  env.WriteSkin(40, 30);
  std::unique_ptr<WindowBackend> backend = OpenX11WindowBackend(server.name());
  ASSERT_NE(backend, nullptr);
  WindowBackend* raw = backend.get();
  VirtualClock clock;
  Desktop desktop(std::make_unique<InProcessBus>(), &clock, std::move(backend));
  ScopedDesktop scoped(desktop);
  MainFrameOptions options;
  options.frameFolder = env.frameFolder;
  options.exitProcess = [](int) {};
  CMainFrameDlg frame(options);
  ASSERT_TRUE(frame.Create());
  // The frame's thread takes its messages as the program's loop does.
  std::vector<std::string> calls;
  const auto loopUntil = [&](const std::string& call) {
    return test::WaitUntil([&] {
      MSG msg;
      while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) {
        if (frame.PreTranslateMessage(&msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      for (std::string& line : Calls(env)) calls.push_back(std::move(line));
      return std::find(calls.begin(), calls.end(), call) != calls.end();
    });
  };
  PostMessageW(frame.m_hWnd, WM_FRAME_SHOW, 0, 0);
  ASSERT_TRUE(loopUntil("DllPreTranslateMessage 0x6000 0 0"));
  test::XKeyboard keyboard(server.name());
  ASSERT_TRUE(keyboard.ready());
  ASSERT_TRUE(keyboard.FocusOn(X11WindowOf(*raw, frame.m_hWnd)));
  calls.clear();

  ASSERT_TRUE(keyboard.Tap(XK_Escape) && keyboard.Tap(XK_Return) && keyboard.Tap(XK_a));
  ASSERT_TRUE(loopUntil("ProcessParentDef 0x101 65 3223191553"));  // the last: the key-up of A
  const auto saw = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) != calls.end(); };
  // Escape and Enter reach the page first, and end there: no character, no default processing.
  EXPECT_TRUE(saw("DllPreTranslateMessage 0x100 27 65537"));
  EXPECT_TRUE(saw("DllPreTranslateMessage 0x100 13 1835009"));
  for (const char* unseen : {"ProcessParentDef 0x100 27 65537", "ProcessParentDef 0x100 13 1835009",
                             "DllPreTranslateMessage 0x102 27 65537", "DllPreTranslateMessage 0x102 13 1835009"})
    EXPECT_FALSE(saw(unseen)) << unseen;
  // A typed: its key and its character pass the page's hook and reach the frame's default processing.
  EXPECT_TRUE(saw("DllPreTranslateMessage 0x100 65 1966081"));
  EXPECT_TRUE(saw("DllPreTranslateMessage 0x102 97 1966081"));
  EXPECT_TRUE(saw("ProcessParentDef 0x102 97 1966081"));
  // Neither key closed or hid the frame.
  EXPECT_TRUE(IsWindow(frame.m_hWnd));
  EXPECT_TRUE(frame.IsWindowVisible());
}

}  // namespace
}  // namespace qm
