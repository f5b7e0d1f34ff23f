/*
 * Drives the framework classes over an in-process desktop with a virtual clock. An application
 * makes its main window in InitInstance, Run pumps messages until that window is closed, and
 * ExitInstance cleans up; a window sees its messages from creation to destruction in order; a
 * modal dialog closes itself from a timer. The fixture installs its desktop for each test, so
 * every window, find and post in a test goes to it, and time moves only when a test advances the
 * clock.
 */
#include "platform/win/afx.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "platform/win/clock.h"

namespace qm::win {
namespace {

// Stands for an agent's hidden window: renames itself in OnCreate, records what it sees.
class TestWnd : public CWnd {
 public:
  // Every message that reaches WindowProc, recorded before any handling.
  std::vector<UINT> seen;
  bool failCreate = false;

 protected:
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    seen.push_back(message);
    // Answered here without the base class, so sending 41 returns 42.
    if (message == WM_USER + 1) return static_cast<LRESULT>(wParam) + 1;
    return CWnd::WindowProc(message, wParam, lParam);
  }
  int OnCreate(CREATESTRUCTW* create) override {
    // The base OnCreate runs first; -1 from it or from failCreate aborts CreateEx.
    if (CWnd::OnCreate(create) == -1 || failCreate) return -1;
    SetWindowTextW(u"PX4_HID");
    return 0;
  }
};

class TestApp : public CWinAppEx {
 public:
  // Made in InitInstance and deleted in ExitInstance, which also resets it to null.
  TestWnd* window = nullptr;
  bool initResult = true;
  int exitCalls = 0;
  std::vector<UINT> consumed;

  BOOL InitInstance() override {
    window = new TestWnd;
    // Set before CreateEx, so ExitInstance still finds and deletes the window when creation fails.
    m_pMainWnd = window;
    if (!window->CreateEx(0, u"Quellmark_PW6_Software_Hid", WS_POPUP, 1, 1, 1, 1, 0)) return FALSE;
    return initResult ? TRUE : FALSE;
  }
  int ExitInstance() override {
    ++exitCalls;
    delete window;
    window = nullptr;
    return CWinAppEx::ExitInstance();
  }
  BOOL PreTranslateMessage(MSG* msg) override {
    if (msg->message == WM_USER + 2) {  // a page library takes this one
      consumed.push_back(msg->message);
      return TRUE;
    }
    return CWinAppEx::PreTranslateMessage(msg);
  }
};

class AfxTest : public ::testing::Test {
 protected:
  VirtualClock clock_;
  // Declared after clock_, whose address it keeps, and before scope_, which installs it; members
  // are torn down in reverse, so the desktop outlives its installation.
  Desktop desktop_{std::make_unique<InProcessBus>(), &clock_};
  ScopedDesktop scope_{desktop_};
};

TEST_F(AfxTest, CloseOfTheMainWindowEndsTheProgram) {
  TestApp app;
  EXPECT_EQ(AfxGetApp(), &app);
  ASSERT_TRUE(app.InitInstance());
  HWND hwnd = app.window->GetSafeHwnd();
  EXPECT_EQ(CWnd::FromHandlePermanent(hwnd), app.window);
  // Finding by title ignores case and sees the name given in OnCreate.
  EXPECT_EQ(FindWindowW(u"px4_hid"), hwnd);
  EXPECT_EQ(SendMessageW(hwnd, WM_USER + 1, 41, 0), 42);

  // Both are queued before Run: the first must stop in PreTranslateMessage, the close must end the
  // loop, after which ExitInstance has run once and the main window is gone.
  PostMessageW(hwnd, WM_USER + 2, 0, 0);
  PostMessageW(hwnd, WM_CLOSE, 0, 0);  // as the updater sends it
  EXPECT_EQ(app.Run(), 0);
  EXPECT_EQ(app.exitCalls, 1);
  EXPECT_EQ(app.consumed, std::vector<UINT>{WM_USER + 2});
  EXPECT_EQ(app.m_pMainWnd, nullptr);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(CWnd::FromHandlePermanent(hwnd), nullptr);
}

TEST_F(AfxTest, WindowSeesCreateCloseDestroyInOrder) {
  TestWnd window;
  ASSERT_TRUE(window.CreateEx(0, u"Quellmark_PW6_Software_Hid", WS_POPUP, 1, 1, 1, 1, 0));
  // A second CreateEx on a window that already has a handle fails.
  EXPECT_FALSE(window.CreateEx(0, u"Again", WS_POPUP, 1, 1, 1, 1, 0));
  EXPECT_EQ(window.GetWindowTextW(), u"PX4_HID");
  window.SendMessageW(WM_CLOSE);
  // The default close destroys the window, so destroy and non-client destroy follow it and the
  // handle becomes zero.
  EXPECT_EQ(window.seen, (std::vector<UINT>{WM_CREATE, WM_CLOSE, WM_DESTROY, WM_NCDESTROY}));
  EXPECT_EQ(window.GetSafeHwnd(), 0u);
}

// Creation failing in OnCreate and InitInstance returning FALSE after a good creation must both
// end with 0 from AfxWinMain, one ExitInstance and no window left.
TEST_F(AfxTest, FailedInitInstanceStillRunsExitInstance) {
  struct Case {
    bool failCreate;
    bool initResult;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    // The window object is made inside InitInstance; its creation can be told to fail.
    struct FailingApp : TestApp {
      bool failCreate = false;
      BOOL InitInstance() override {
        window = new TestWnd;
        window->failCreate = failCreate;
        m_pMainWnd = window;
        if (!window->CreateEx(0, u"Agent", WS_POPUP, 1, 1, 1, 1, 0)) return FALSE;
        return initResult ? TRUE : FALSE;
      }
    };
    FailingApp failing;
    failing.failCreate = c.failCreate;
    failing.initResult = c.initResult;
    EXPECT_EQ(AfxWinMain(failing), 0);
    EXPECT_EQ(failing.exitCalls, 1);
    EXPECT_EQ(FindWindowW(u"Agent"), 0u);
    EXPECT_EQ(FindWindowW(u"PX4_HID"), 0u);
    MSG msg;
    // Drains the queue so the next case starts empty.
    while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) {
    }
  }
}

class TestDialog : public CDialog {
 public:
  std::vector<UINT> seen;
  std::promise<void> ready;

 protected:
  BOOL OnInitDialog() override {
    SetWindowTextW(u"Software Update");
    SetTimer(0x1410, 8000);
    // Tells the test thread the timer is set, so the clock cannot be advanced before the timer
    // exists.
    ready.set_value();
    return TRUE;
  }
  void OnTimer(UINT_PTR id) override {
    KillTimer(id);
    PostMessageW(WM_CLOSE);
  }
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    seen.push_back(message);
    return CDialog::WindowProc(message, wParam, lParam);
  }
};

TEST_F(AfxTest, ModalDialogEndsOnCloseAfterItsTimer) {
  TestDialog dialog;
  std::thread advance([&] {
    dialog.ready.get_future().wait();
    clock_.Advance(Milliseconds(8000));
  });
  // In a dialog the close becomes a command, seen as WM_COMMAND, which ends DoModal with IDCANCEL.
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  advance.join();
  EXPECT_EQ(dialog.seen, (std::vector<UINT>{WM_CREATE, WM_TIMER, WM_CLOSE, WM_COMMAND, WM_DESTROY, WM_NCDESTROY}));
  EXPECT_EQ(FindWindowW(u"Software Update"), 0u);
}

TEST_F(AfxTest, ModalLoopHandsWmQuitBackToTheOuterLoop) {
  TestDialog dialog;
  // A quit already queued ends the modal loop at once with -1 and is left for the outer loop,
  // whose GetMessageW then returns false with 3 in wParam.
  PostQuitMessage(3);
  EXPECT_EQ(dialog.DoModal(), -1);
  MSG msg;
  EXPECT_FALSE(GetMessageW(&msg, 0, 0, 0));
  EXPECT_EQ(msg.wParam, 3u);
}

}  // namespace
}  // namespace qm::win
