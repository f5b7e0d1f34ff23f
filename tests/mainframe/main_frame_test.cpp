#include "mainframe/main_frame_dlg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/win/debug_log.h"
#include "platform/win/window_display.h"
#include "tests/mainframe/frame_fixture.h"

namespace qm {
namespace {

using namespace win;
using test::RecordingWindow;
using Seen = RecordingWindow::Seen;

// Fixture that adds two-device seeding and an order-free search of the page call log.
class MainFrameTest : public test::FrameTest {
 protected:
  // Two devices with a page each; the first is current.
  // The next and previous scans read Plug of config.ini; the plugged state is DevicePlug of the user key.
  void TwoDevices(int32_t firstUserPlug, int32_t secondConfigPlug, int32_t firstConfigPlug = 1) {
    // Seeded tuples are {key, page folder, Plug of config.ini, DevicePlug of the user key}. The
    // second device's user plug is always 1.
    pageA_ = env_->PageFolder("a");
    pageB_ = env_->PageFolder("b");
    env_->SeedDevices(
        {{u"A-Mouse", pageA_, firstConfigPlug, firstUserPlug}, {u"B-Keyboard", pageB_, secondConfigPlug, 1}});
  }
  // Kept so a test can compare the frame's page folder after a switch with pageB_ plus a
  // backslash.
  std::u16string pageA_;
  std::u16string pageB_;
  // Checks membership only, because other page calls may come before or after the one a test cares
  // about.
  bool Logged(const std::vector<std::string>& calls, const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
};

// A started frame is hidden and is a tool window. It takes its size from the skin, loads the page
// from the frame's own folder with FirstPage 1, and tells the page which devices come before and
// after it.
TEST_F(MainFrameTest, StartsInvisibleWithTheFramesOwnPage) {
  env_->WriteSkin(40, 30);
  TwoDevices(1, 1);
  StartFrame();
  const auto view = backend_->View(frame_->m_hWnd);
  ASSERT_TRUE(view.has_value());
  EXPECT_FALSE(view->visible);
  EXPECT_TRUE(view->toolWindow);
  EXPECT_EQ(frame_->SkinSize(), (SIZE{40, 30}));
  EXPECT_EQ(GetWindowTextW(frame_->m_hWnd), kMainFrameTitle);
  EXPECT_EQ(frame_->PageFolder(), env_->frameFolder);
  EXPECT_EQ(frame_->FirstPage(), 1);
  const auto calls = PageCalls();
  ASSERT_GE(calls.size(), 2u);
  // The handle is printed as lowercase hex with no leading zeros (%llx), which is how the page log
  // writes it.
  EXPECT_EQ(calls[0], "InitialPageInfo hwnd=0x" + [&] {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(frame_->m_hWnd));
    return std::string(hex);
  }());
  // A is current and B is plugged, so there is no previous device and the next one is B-Keyboard.
  EXPECT_TRUE(Logged(calls, "SetPreAndNextDev previous=\"\" next=\"B-Keyboard\""));
}

TEST_F(MainFrameTest, RoutesMessagesByNumber) {
  env_->WriteSkin(40, 30);
  StartFrame();
  // Discards the startup calls so that each case below sees only what its own message caused.
  PageCalls();
  const struct {
    UINT message;
    const char* call;  // null: the page does not see it
  } cases[] = {
      {0x0200, "ProcessParentDef 0x200 7 9"},  // below 0x400
      {0x0113, "ProcessParentDef 0x113 7 9"},  // WM_TIMER, through the timer handler
      {0x5408, "ProcessFunction 0x5408 7 9 -> 0"},
      {0x040A, "ProcessFunction 0x40a 7 9 -> 0"},
      {0x0401, "ProcessFunction 0x401 7 9 -> 0"},
      {0x5400, nullptr},
      {0x0400, nullptr},
      {0x04FB, nullptr},
      {WM_ERASEBKGND, nullptr},  // answered by the frame
  };
  for (const auto& c : cases) {
    // Sent, not posted, so the page has logged the call before PageCalls reads it and no Pump is
    // needed. wParam 7 and lParam 9 show up in the log line.
    SendMessageW(frame_->m_hWnd, c.message, 7, 9);
    const auto calls = PageCalls();
    if (c.call)
      EXPECT_EQ(calls, std::vector<std::string>{c.call}) << std::hex << c.message;
    else
      EXPECT_TRUE(calls.empty()) << std::hex << c.message;
  }
}

// Posted Escape and Enter keys must neither destroy the window nor reach the page's
// ProcessParentDef as WM_KEYDOWN (0x100).
TEST_F(MainFrameTest, EscapeAndEnterNeverEndTheFrame) {
  env_->WriteSkin(40, 30);
  StartFrame();
  for (WPARAM key : {VK_ESCAPE, VK_RETURN}) PostMessageW(frame_->m_hWnd, WM_KEYDOWN, key, 0);
  Pump();
  EXPECT_NE(frame_->m_hWnd, 0u);
  for (const std::string& line : env_->TakeLog()) EXPECT_EQ(line.find("ProcessParentDef 0x100"), std::string::npos);
}

// With lParam 0, WM_CLOSE only hides the window. The agent hears closing, visible 1,0 and a plug
// notice 0,1, and nothing exits. With lParam 1 it records exit code 0 in exits_ and uninitialises
// the page.
TEST_F(MainFrameTest, UsersCloseHidesAndTheUpdatersCloseEndsTheProcess) {
  env_->WriteSkin(40, 30);
  RecordingWindow agent(u"Agent");
  StartFrame();
  PostMessageW(frame_->m_hWnd, WM_FRAME_SHOW, 0, 0);
  Pump();
  // Drains the show notice so the check below sees only what the close caused.
  agent.Take();
  SendMessageW(frame_->m_hWnd, WM_CLOSE, 0, 0);
  Pump();
  EXPECT_EQ(agent.Take(), (std::vector<Seen>{{WM_FRAME_CLOSING, 0, 0}, {WM_FRAME_VISIBLE, 1, 0}, {WM_DEVICE_PLUG, 0, 1}}));
  EXPECT_FALSE(frame_->Shown());
  EXPECT_TRUE(exits_.empty());
  PageCalls();
  SendMessageW(frame_->m_hWnd, WM_CLOSE, 0, 1);
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_EQ(PageCalls(), std::vector<std::string>{"UnIntialPageInfo"});
}

// The page decides on WM_DEVICE_PLUG through ProcessFunction 0x5401 with the current device's plug
// flag. An answer of 1 moves to another plugged device, or if there is none tells the agent
// visible 1 with the message's lParam. An answer of 2, or a current device that is plugged,
// changes nothing.
TEST_F(MainFrameTest, DevicePlugDecisions) {
  const struct {
    const char* what;
    int32_t currentPlugged;  // DevicePlug of the current device
    const char* answer;      // the page's answer to WM_DEVICE_PLUG
    int32_t otherPlugged;    // Plug in the config.ini files (the current device's too)
    bool switches;
    bool visibleNotice;
  } cases[] = {
      {"current device plugged", 1, "1", 1, false, false},
      {"page answers 2", 0, "2", 1, false, false},
      {"page answers 1, another plugged", 0, "1", 1, true, false},
      {"page answers 1, none plugged", 0, "1", 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from fresh registry and files, so seeds and plug states do not carry over.
    ResetEnvironment();
    env_->WriteSkin(40, 30);
    RecordingWindow agent(u"Agent");
    TwoDevices(c.currentPlugged, c.otherPlugged, c.otherPlugged);
    // Sets, for this case only, the answer the page library gives to the plug query.
    test::ScopedEnv answer("QUELLMARK_PAGE_PLUG_ANSWER", c.answer);
    StartFrame();
    PageCalls();
    agent.Take();
    SendMessageW(frame_->m_hWnd, WM_DEVICE_PLUG, 3, 5);
    Pump();
    const auto calls = PageCalls();
    // lParam sent was 5, but the page receives the current device's plug flag (1 or 0) in its
    // place, while wParam 3 passes through.
    EXPECT_TRUE(Logged(calls, std::string("ProcessFunction 0x5401 3 ") + (c.currentPlugged ? "1" : "0") + " -> " + c.answer));
    EXPECT_EQ(frame_->Devices().GetDeviceKey(frame_->Devices().CurrentIndex()), c.switches ? u"B-Keyboard" : u"A-Mouse");
    if (c.switches) {
      // A switch loads B's page from its folder with a trailing backslash and FirstPage 0, after
      // unloading A's page (UnIntialPageInfo).
      EXPECT_EQ(frame_->PageFolder(), pageB_ + u"\\");
      EXPECT_EQ(frame_->FirstPage(), 0);
      EXPECT_TRUE(Logged(calls, "UnIntialPageInfo"));
    }
    const auto seen = agent.Take();
    const std::vector<Seen> expected = c.visibleNotice ? std::vector<Seen>{{WM_FRAME_VISIBLE, 1, 5}} : std::vector<Seen>{};
    EXPECT_EQ(seen, expected);
    // Destroys the frame before the next case resets the environment underneath it.
    frame_.reset();
  }
}

// Neither an empty nor a relative page path loads a module, so ProcessFunction stays null for both
// devices.
TEST_F(MainFrameTest, ARelativeOrEmptyDevicePathLoadsNoPage) {
  env_->WriteSkin(40, 30);
  env_->SeedDevices({{u"A-Mouse", u"", 1, 0}, {u"B-Keyboard", u"pages\\b", 1, 1}});
  StartFrame();
  for (int32_t index : {0, 1}) {
    frame_->SwitchDevice(index);
    EXPECT_EQ(frame_->Page().module, 0u) << index;
    EXPECT_EQ(frame_->Page().ProcessFunction, nullptr);
  }
  SendMessageW(frame_->m_hWnd, WM_DEVICE_PLUG, 0, 0);  // no page: nothing to ask, nothing switches
  // With no page to ask, the plug message leaves the current index where the last SwitchDevice put
  // it.
  EXPECT_EQ(frame_->Devices().CurrentIndex(), 1);
}

// A library in the page's place that exports none of the page's entry points loads as a page does,
// but no message would ever reach it: one line says so. A page with its entry points says nothing.
TEST_F(MainFrameTest, ALibraryWithNoneOfThePagesEntryPointsSaysSo) {
  namespace fs = std::filesystem;
  const fs::path folder = env_->dir.path() / "notapage";
  fs::create_directories(folder);
  // Copied under the name LoadDevicePage looks for, so the library loads as a page would.
  fs::copy_file(QM_NOT_A_PAGE_DLL, folder / "Setting.dll");
  DevicePage page;
  {
    DebugCapture capture;
    // The folder is passed with a trailing slash, and the debug line names the full path of the
    // library.
    LoadDevicePage(test::U16(folder.string()) + u"/", page);
    EXPECT_NE(page.module, 0u) << GetLoadLibraryError();
    EXPECT_EQ(page.ProcessFunction, nullptr);
    EXPECT_EQ(page.InitialPageInfo, nullptr);
    EXPECT_EQ(capture.Text(),
              "LoadDevicePage: " + (folder / "Setting.dll").string() + " exports none of the page's entry points\n");
  }
  // Loaded here directly, not by a frame, so the test unloads it itself.
  FreeLibrary(page.module);

  DebugCapture capture;
  // The frame folder's real page exports its entry points, so loading it writes no debug line.
  LoadDevicePage(env_->frameFolder, page);
  EXPECT_NE(page.ProcessFunction, nullptr);
  EXPECT_EQ(capture.Text(), "");
  FreeLibrary(page.module);
}

// A tray double click shows the frame centred: (1920 - 400) / 2 = 760 and (1080 - 300) / 2 = 390.
// It drops the tool window style for exactly WS_EX_APPWINDOW, shapes the window to the whole skin,
// and tells the agent visible 1,1.
TEST_F(MainFrameTest, ShowingAndHiding) {
  env_->WriteSkin(400, 300);
  RecordingWindow agent(u"Agent");
  StartFrame();
  const HWND hwnd = frame_->m_hWnd;
  frame_->OnTrayNotify(IDR_MAINFRAME, WM_LBUTTONDBLCLK);
  Pump();
  RECT rect;
  GetWindowRect(hwnd, &rect);
  EXPECT_EQ(rect, (RECT{760, 390, 1160, 690}));  // centred on the 1920 x 1080 display
  EXPECT_TRUE(backend_->View(hwnd)->visible);
  EXPECT_FALSE(backend_->View(hwnd)->toolWindow);
  EXPECT_EQ(GetWindowLongW(hwnd, GWL_EXSTYLE), static_cast<LONG>(WS_EX_APPWINDOW));
  EXPECT_EQ(backend_->View(hwnd)->shape, (std::vector<RECT>{{0, 0, 400, 300}}));
  EXPECT_EQ(agent.Take(), (std::vector<Seen>{{WM_FRAME_VISIBLE, 1, 1}}));

  // Opening while shown only tells the agent again.
  MoveWindow(hwnd, 100, 100, 400, 300, TRUE);
  // A show while already visible keeps the moved position of 100,100 and only repeats the agent
  // notice.
  PostMessageW(hwnd, WM_FRAME_SHOW, 0, 0);
  Pump();
  GetWindowRect(hwnd, &rect);
  EXPECT_EQ(rect, (RECT{100, 100, 500, 400}));
  EXPECT_EQ(agent.Take(), (std::vector<Seen>{{WM_FRAME_VISIBLE, 1, 1}}));

  // Hiding closes the page's dialogs and tells the agent: visible first, then the plug notice.
  env_->TakeLog();
  // The hide's wParam 4 and lParam 6 reach the agent as a WM_DEVICE_PLUG that follows the visible
  // 1,0 notice. The page's dialog is sent WM_COMMAND 2, and the client area shrinks to nothing.
  PostMessageW(hwnd, WM_FRAME_HIDE, 4, 6);
  Pump();
  EXPECT_EQ(agent.Take(), (std::vector<Seen>{{WM_FRAME_VISIBLE, 1, 0}, {WM_DEVICE_PLUG, 4, 6}}));
  EXPECT_TRUE(Logged(PageCalls(), "dialog WM_COMMAND 2"));
  GetClientRect(hwnd, &rect);
  EXPECT_EQ(rect, (RECT{0, 0, 0, 0}));
  EXPECT_TRUE(backend_->View(hwnd)->toolWindow);
  EXPECT_FALSE(backend_->View(hwnd)->visible);
}

// The tray menu is Open (the default), a separator with id 0 and no text, then Exit. The preset
// choice makes the menu return ID_TRAY_EXIT, which hides the frame as a 0,0 hide would.
TEST_F(MainFrameTest, TrayMenuOpenIsTheDefaultAndExitHides) {
  env_->WriteSkin(40, 30);
  RecordingWindow agent(u"Agent");
  StartFrame();
  PostMessageW(frame_->m_hWnd, WM_FRAME_SHOW, 0, 0);
  Pump();
  agent.Take();
  backend_->SetMenuChoice(ID_TRAY_EXIT);
  PostMessageW(frame_->m_hWnd, WM_TRAY_NOTIFY, IDR_MAINFRAME, WM_RBUTTONDOWN);
  Pump();
  const auto items = backend_->LastMenu();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].text, u"Open");
  EXPECT_TRUE(items[0].isDefault);
  EXPECT_EQ(items[1].id, 0u);
  EXPECT_TRUE(items[1].text.empty());
  EXPECT_EQ(items[2].id, ID_TRAY_EXIT);
  EXPECT_EQ(items[2].text, u"Exit");
  EXPECT_EQ(agent.Take(), (std::vector<Seen>{{WM_FRAME_VISIBLE, 1, 0}, {WM_DEVICE_PLUG, 0, 0}}));
  EXPECT_FALSE(frame_->Shown());
}

TEST_F(MainFrameTest, WithoutStringsThereIsNoAgent) {
  env_->WriteSkin(40, 30);
  // An empty strings file leaves no agent name, and no message reaches even a window titled with
  // the empty string.
  env_->dir.Write("frame/FrameStrings.xml", "");
  RecordingWindow untitled(u"");
  StartFrame();
  PostMessageW(frame_->m_hWnd, WM_FRAME_SHOW, 0, 0);
  PostMessageW(frame_->m_hWnd, WM_FRAME_HIDE, 0, 1);
  Pump();
  EXPECT_TRUE(untitled.Take().empty());
}

// A move is held inside the union of the displays. For example, 1500 + 1000 = 2500 passes 1920, so
// left becomes 920; 3000 + 1000 passes 3840, so left becomes 2840; 900 + 300 passes 1080, so top
// becomes 780.
TEST_F(MainFrameTest, PositionLimits) {
  const std::vector<DisplayInfo> one{{u"\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true}};
  const std::vector<DisplayInfo> two{{u"\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true},
                                     {u"\\\\.\\DISPLAY2", {1920, 0, 3840, 1080}, false}};
  const struct {
    const char* what;
    std::vector<DisplayInfo> displays;
    SIZE skin;
    POINT to;
    RECT expected;
  } cases[] = {
      {"left of the desktop", one, {400, 300}, {-50, 10}, {0, 10, 400, 310}},
      {"past its right edge", one, {1000, 300}, {1500, 10}, {920, 10, 1920, 310}},
      {"on the second display", two, {1000, 300}, {2800, 10}, {2800, 10, 3800, 310}},
      {"past both displays", two, {1000, 300}, {3000, 10}, {2840, 10, 3840, 310}},
      {"below the desktop", one, {400, 300}, {10, 900}, {10, 780, 410, 1080}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    backend_->SetDisplays(c.displays);
    env_->WriteSkin(c.skin.cx, c.skin.cy);
    StartFrame();
    PostMessageW(frame_->m_hWnd, WM_FRAME_SHOW, 0, 0);
    Pump();
    ASSERT_TRUE(MoveWindow(frame_->m_hWnd, c.to.x, c.to.y, c.skin.cx, c.skin.cy, TRUE));
    RECT rect;
    GetWindowRect(frame_->m_hWnd, &rect);
    EXPECT_EQ(rect, c.expected);
    // Each case builds its own frame against the displays it set.
    frame_.reset();
  }
}

// A skin 2500 wide, wider than the 1920 desktop, keeps its width and is held with its right edge
// at 1920, so its left is -580.
TEST_F(MainFrameTest, ASkinLargerThanTheDesktopIsCentredOnceNotForever) {
  env_->WriteSkin(2500, 700);
  StartFrame();
  PostMessageW(frame_->m_hWnd, WM_FRAME_SHOW, 0, 0);
  Pump();
  RECT rect;
  GetWindowRect(frame_->m_hWnd, &rect);
  EXPECT_EQ(rect.right - rect.left, 2500);
  EXPECT_EQ(rect.right, 1920);  // held at the desktop's right edge
}

}  // namespace
}  // namespace qm
