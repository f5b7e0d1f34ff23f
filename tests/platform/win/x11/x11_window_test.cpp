// The X11 window backend against a real X server: an Xvfb started (and ended) by the test. Skipped
// when Xvfb is not installed.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/win/afx.h"
#include "platform/win/clock.h"
#include "platform/win/desktop_linux/x11_window.h"
#include "platform/win/window.h"
#include "platform/win/window_display.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

// After the test framework and the platform: Xlib's macros (None, Status ...) would break them.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

namespace qm::win {
namespace {

using test::Xvfb;

// The window's region is set to an L and read back through the X Shape extension, and a move to
// zero size is checked to unmap the window. Everything runs against this test's own Xvfb.
TEST(X11WindowTest, TheWindowIsShapedLikeItsRegion) {
  Xvfb server;
  if (!server.ready()) GTEST_SKIP() << "Xvfb is not available";
  std::unique_ptr<WindowBackend> backend = OpenX11WindowBackend(server.name());
  ASSERT_NE(backend, nullptr);
  // The Desktop takes ownership of the backend below, so the raw pointer is taken first for the
  // X11WindowOf lookups.
  WindowBackend* raw = backend.get();
  Desktop desktop(std::make_unique<InProcessBus>(), nullptr, std::move(backend));
  ScopedDesktop scoped(desktop);

  CWnd window;
  ASSERT_TRUE(window.CreateEx(0, u"Shaped", WS_POPUP, 100, 50, 60, 40, 0));
  // An L: the top row band and the left column.
  HRGN shape = CreateRectRgn(0, 0, 60, 10);
  HRGN column = CreateRectRgn(0, 10, 20, 40);
  CombineRgn(shape, shape, column, RGN_OR);
  DeleteObject(column);
  // The region goes to the window, as with Win32's SetWindowRgn, so shape is not deleted here. A
  // return of 1 is success.
  ASSERT_EQ(window.SetWindowRgn(shape, TRUE), 1);
  window.ShowWindow(SW_SHOW);
  const Window xid = X11WindowOf(*raw, window.m_hWnd);
  ASSERT_NE(xid, 0u);

  // A second, separate client connection sees only what the backend actually sent to the server.
  Display* display = XOpenDisplay(server.name().c_str());
  ASSERT_NE(display, nullptr);
  XWindowAttributes attributes{};
  // The map reaches the server asynchronously, so the test polls until the window is viewable
  // before it reads the size and shape.
  ASSERT_TRUE(test::WaitUntil([&] {
    XGetWindowAttributes(display, xid, &attributes);
    return attributes.map_state == IsViewable;
  }));
  EXPECT_EQ(attributes.width, 60);
  EXPECT_EQ(attributes.height, 40);
  int count = 0;
  int ordering = 0;
  // The split into rectangles is the server's choice, so only their total area is compared: 60·10
  // + 20·30 = 1200, against 2400 for the whole 60×40 window.
  XRectangle* rects = XShapeGetRectangles(display, xid, ShapeBounding, &count, &ordering);
  int area = 0;
  for (int i = 0; i < count; ++i) area += rects[i].width * rects[i].height;
  EXPECT_EQ(area, 60 * 10 + 20 * 30);
  if (rects) XFree(rects);

  // Zero-sized is unmapped.
  window.MoveWindow(0, 0, 0, 0);
  EXPECT_TRUE(test::WaitUntil([&] {
    XGetWindowAttributes(display, xid, &attributes);
    return attributes.map_state == IsUnmapped;
  }));
  XCloseDisplay(display);
  window.DestroyWindow();
}

// The key and character messages the windows' procedures got.
struct Got {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  // The defaulted equality lets EXPECT_EQ compare whole vectors of records.
  bool operator==(const Got&) const = default;
  friend void PrintTo(const Got& g, std::ostream* out) {
    *out << std::hex << "{0x" << g.hwnd << ", 0x" << g.message << ", 0x" << g.wParam << ", 0x" << g.lParam << "}";
  }
};
// The window procedure is a plain function with no context of its own, so it records into this
// global. Each test clears it before use.
std::vector<Got> g_got;

LRESULT KeyRecorder(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // WM_KEYDOWN through WM_SYSCHAR covers the key, character and dead-character messages, plain and
  // system. Everything else only goes on to DefWindowProcW.
  if (message >= WM_KEYDOWN && message <= WM_SYSCHAR) g_got.push_back({hwnd, message, wParam, lParam});
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Takes what is waiting as a message loop does, until `count` key messages arrived.
bool PumpUntil(size_t count) {
  return test::WaitUntil([&] {
    MSG msg;
    // TranslateMessage turns key downs into WM_CHAR and WM_SYSCHAR, so those count toward `count`
    // too.
    while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    return g_got.size() >= count;
  });
}

// Keys are typed through the X server into the top window's X window while the window focus is on
// its child. The test checks the full message stream against the Windows layout.
TEST(X11WindowTest, KeysReachTheFocusWindowAsKeyAndCharacterMessages) {
  Xvfb server;
  if (!server.ready()) GTEST_SKIP() << "Xvfb is not available";
  std::unique_ptr<WindowBackend> backend = OpenX11WindowBackend(server.name());
  ASSERT_NE(backend, nullptr);
  WindowBackend* raw = backend.get();
  VirtualClock clock;
  Desktop desktop(std::make_unique<InProcessBus>(), &clock, std::move(backend));
  ScopedDesktop scoped(desktop);
  g_got.clear();

  const HWND top = CreateWindowExW(0, KeyRecorder, u"Keys", WS_POPUP, 100, 50, 60, 40, 0, nullptr);
  const HWND child = CreateWindowExW(0, KeyRecorder, u"", WS_CHILD | WS_VISIBLE, 0, 0, 20, 20, top, nullptr);
  const HWND elsewhere = CreateWindowExW(0, KeyRecorder, u"Elsewhere", WS_POPUP, 0, 0, 10, 10, 0, nullptr);
  ShowWindow(top, SW_SHOW);
  test::XKeyboard keyboard(server.name());
  ASSERT_TRUE(keyboard.ready());
  // X gives the keyboard to the top window's X window, and SetFocus then picks the child inside it
  // as the receiver.
  ASSERT_TRUE(keyboard.FocusOn(X11WindowOf(*raw, top)));
  SetFocus(child);

  ASSERT_TRUE(keyboard.Tap(XK_Escape));
  ASSERT_TRUE(keyboard.Tap(XK_Return));
  ASSERT_TRUE(keyboard.Press(XK_Shift_L) && keyboard.Tap(XK_a) && keyboard.Release(XK_Shift_L));
  ASSERT_TRUE(keyboard.Press(XK_Alt_L) && keyboard.Tap(XK_f) && keyboard.Release(XK_Alt_L));
  ASSERT_TRUE(keyboard.Tap(XK_Up));
  // Shift+a gives the character 'A' under key 'A'. Alt+F gives WM_SYSCHAR 'f', and the Alt release
  // after it is a plain WM_KEYUP. Up is extended (bit 24, 0x01480001) and shares scan code 0x48
  // with keypad 8. Shift, Alt and Up type no character.
  const std::vector<Got> expected = {
      {child, WM_KEYDOWN, 0x1B, 0x00010001},    {child, WM_CHAR, 0x1B, 0x00010001},
      {child, WM_KEYUP, 0x1B, 0xC0010001},      {child, WM_KEYDOWN, 0x0D, 0x001C0001},
      {child, WM_CHAR, 0x0D, 0x001C0001},       {child, WM_KEYUP, 0x0D, 0xC01C0001},
      {child, WM_KEYDOWN, 0x10, 0x002A0001},    {child, WM_KEYDOWN, 'A', 0x001E0001},
      {child, WM_CHAR, 'A', 0x001E0001},        {child, WM_KEYUP, 'A', 0xC01E0001},
      {child, WM_KEYUP, 0x10, 0xC02A0001},      {child, WM_SYSKEYDOWN, 0x12, 0x20380001},
      {child, WM_SYSKEYDOWN, 'F', 0x20210001},  {child, WM_SYSCHAR, 'f', 0x20210001},
      {child, WM_SYSKEYUP, 'F', 0xE0210001},    {child, WM_KEYUP, 0x12, 0xC0380001},
      {child, WM_KEYDOWN, 0x26, 0x01480001},    {child, WM_KEYUP, 0x26, 0xC1480001},
  };
  // On a timeout the failure prints what did arrive.
  ASSERT_TRUE(PumpUntil(expected.size())) << testing::PrintToString(g_got);
  EXPECT_EQ(g_got, expected);

  // The focus in another top-level window: the X window's own window takes the key.
  g_got.clear();
  SetFocus(elsewhere);
  ASSERT_TRUE(keyboard.Tap(XK_Escape));
  // The three messages expected are key down, character and key up of Escape.
  ASSERT_TRUE(PumpUntil(3)) << testing::PrintToString(g_got);
  EXPECT_EQ(g_got, (std::vector<Got>{{top, WM_KEYDOWN, 0x1B, 0x00010001},
                                     {top, WM_CHAR, 0x1B, 0x00010001},
                                     {top, WM_KEYUP, 0x1B, 0xC0010001}}));
  DestroyWindow(elsewhere);
  DestroyWindow(top);
}

}  // namespace
}  // namespace qm::win
