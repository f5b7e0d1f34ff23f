/*
 * Tests how the window layer's geometry, styles, shapes, painting, caption drags, child windows,
 * popups, menus and displays reach a HeadlessBackend that the test inspects and steers. Probe
 * records each message it receives and lets a test answer chosen ones before CWnd's default
 * handling. The fixture hands the backend to desktop_, which owns it, while backend_ keeps a raw
 * pointer for reading views, presents and menus and for setting the cursor, menu choice and
 * displays; scoped_ makes desktop_ current for each test.
 */
#include "platform/win/window_display.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/win/afx.h"
#include "platform/win/clock.h"
#include "platform/win/window.h"
#include "tests/support/test_support.h"

namespace qm::win {
namespace {

// A window object that records its messages and lets a test answer some of them.
class Probe : public CWnd {
 public:
  std::vector<UINT> seen;
  // Returns true to answer the message with *result and skip CWnd::WindowProc; false lets the
  // default handling run.
  std::function<bool(UINT, WPARAM, LPARAM, LRESULT*)> answer;

  HWND Make(DWORD style, int32_t x, int32_t y, int32_t w, int32_t h, HWND parent = 0, DWORD exStyle = 0) {
    CreateEx(exStyle, u"probe", style, x, y, w, h, parent);
    return m_hWnd;
  }

 protected:
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    seen.push_back(message);
    LRESULT result = 0;
    if (answer && answer(message, wParam, lParam, &result)) return result;
    return CWnd::WindowProc(message, wParam, lParam);
  }
};

void Pump() {
  MSG msg;
  while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

int Count(const std::vector<UINT>& seen, UINT message) {
  return static_cast<int>(std::count(seen.begin(), seen.end(), message));
}

class WindowDisplayTest : public ::testing::Test {
 protected:
  // backend_ is declared before desktop_, so it is set before desktop_ takes ownership; the
  // pointer stays valid as long as desktop_ lives.
  WindowDisplayTest() : backend_(new HeadlessBackend), desktop_(std::make_unique<InProcessBus>(), &clock_,
                                                                std::unique_ptr<WindowBackend>(backend_)) {}
  VirtualClock clock_;
  HeadlessBackend* backend_;
  Desktop desktop_;
  ScopedDesktop scoped_{desktop_};
};

TEST_F(WindowDisplayTest, PositionChangesPassThroughWindowPosChanging) {
  Probe probe;
  probe.answer = [](UINT message, WPARAM, LPARAM lParam, LRESULT*) {
    if (message == WM_WINDOWPOSCHANGING) {
      auto* pos = reinterpret_cast<WINDOWPOS*>(lParam);
      // The change is made in WM_WINDOWPOSCHANGING, so the -50 requested below becomes 0 before
      // the window moves.
      if (pos->x < 0) pos->x = 0;  // a limit of the window's own
    }
    return false;
  };
  const HWND hwnd = probe.Make(WS_POPUP | WS_VISIBLE, 10, 20, 100, 50);
  probe.seen.clear();
  ASSERT_TRUE(SetWindowPos(hwnd, HWND_TOP, -50, 30, 200, 80, SWP_NOZORDER));
  RECT rect;
  ASSERT_TRUE(GetWindowRect(hwnd, &rect));
  // The bottom is y 30 plus the height 80.
  EXPECT_EQ(rect, (RECT{0, 30, 200, 110}));
  EXPECT_EQ(probe.seen, (std::vector<UINT>{WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED, WM_MOVE, WM_SIZE}));
  // A zero size leaves an empty client area, and the backend hides the view.
  ASSERT_TRUE(MoveWindow(hwnd, 5, 6, 0, 0, TRUE));
  GetClientRect(hwnd, &rect);
  EXPECT_EQ(rect, (RECT{0, 0, 0, 0}));
  EXPECT_FALSE(backend_->View(hwnd)->visible);  // a zero-sized window is not shown

  probe.CenterWindow(GetDesktopWindow());
  probe.MoveWindow(0, 0, 400, 200);
  // Without an argument the window is centred in a 1920 by 1080 area: (1920 - 400) / 2 = 760 and
  // (1080 - 200) / 2 = 440.
  probe.CenterWindow();
  probe.GetWindowRect(&rect);
  EXPECT_EQ(rect, (RECT{760, 440, 1160, 640}));
}

TEST_F(WindowDisplayTest, StylesAndRegionsReachTheBackend) {
  Probe probe;
  const HWND hwnd = probe.Make(WS_POPUP, 0, 0, 30, 20, 0, WS_EX_APPWINDOW);
  // Without WS_VISIBLE the view starts hidden; ShowWindow returns false because the window was not
  // visible before.
  EXPECT_FALSE(backend_->View(hwnd)->visible);
  EXPECT_FALSE(ShowWindow(hwnd, SW_SHOW));
  EXPECT_TRUE(backend_->View(hwnd)->visible);
  // SetWindowLongW returns the old extended style; the new one reaches the backend at once and
  // leaves WS_VISIBLE as it was.
  EXPECT_EQ(SetWindowLongW(hwnd, GWL_EXSTYLE, WS_EX_TOOLWINDOW), static_cast<LONG>(WS_EX_APPWINDOW));
  EXPECT_TRUE(backend_->View(hwnd)->toolWindow);
  EXPECT_EQ(GetWindowLongW(hwnd, GWL_STYLE) & WS_VISIBLE, static_cast<LONG>(WS_VISIBLE));

  HRGN shape = CreateRectRgn(0, 0, 10, 20);
  // The backend receives the shape as a list of rectangles; GetWindowRgn copies it into another
  // region and reports a single rectangle as SIMPLEREGION.
  ASSERT_EQ(SetWindowRgn(hwnd, shape, TRUE), 1);
  EXPECT_EQ(backend_->View(hwnd)->shape, (std::vector<RECT>{{0, 0, 10, 20}}));
  HRGN copy = CreateRectRgn(0, 0, 0, 0);
  EXPECT_EQ(GetWindowRgn(hwnd, copy), SIMPLEREGION);
  DeleteObject(copy);

  // The snapshot shows the surface clipped by the shape.
  test::TempDir dir;
  HDC dc = GetDC(hwnd);
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  RECT all{0, 0, 30, 20};
  // Paints the whole 30 by 20 client area red, including the part outside the shape.
  FillRect(dc, &all, red);
  DeleteObject(red);
  EXPECT_EQ(ReleaseDC(hwnd, dc), 1);
  ASSERT_TRUE(SnapshotWindowPng(hwnd, dir.prefix() + u"frame.png"));
  cairo_surface_t* png = cairo_image_surface_create_from_png((dir.path() / "frame.png").c_str());
  ASSERT_EQ(cairo_image_surface_get_width(png), 30);
  const uint8_t* data = cairo_image_surface_get_data(png);
  // Cairo stores ARGB32 pixels as B, G, R, A bytes on a little-endian host, so pixel 5 of the
  // first row, inside the shape, reads as opaque red.
  EXPECT_EQ(std::vector<uint8_t>(data + 4 * 5, data + 4 * 6), (std::vector<uint8_t>{0, 0, 255, 255}));
  // Pixel 15 lies beyond the shape's width of 10, so its alpha is 0.
  EXPECT_EQ(data[4 * 15 + 3], 0);
  cairo_surface_destroy(png);
  EXPECT_GE(backend_->Presents(), 1);
  // Minimizing makes the window iconic and hides its view.
  ShowWindow(hwnd, SW_MINIMIZE);
  EXPECT_TRUE(IsIconic(hwnd));
  EXPECT_FALSE(backend_->View(hwnd)->visible);
}

TEST_F(WindowDisplayTest, PaintComesWhenTheQueueIsEmptyParentsFirst) {
  Probe parent;
  Probe child;
  std::vector<HWND> painted;
  RECT childPaint{};
  // Builds a WM_PAINT answer for one probe: it logs which window painted, keeps the child's paint
  // rectangle, and validates through BeginPaint and EndPaint.
  auto paint = [&](Probe& self) {
    return [&, self = &self](UINT message, WPARAM, LPARAM, LRESULT*) {
      if (message != WM_PAINT) return false;
      painted.push_back(self->m_hWnd);
      PAINTSTRUCT ps;
      BeginPaint(self->m_hWnd, &ps);
      if (self == &child) childPaint = ps.rcPaint;
      EndPaint(self->m_hWnd, &ps);
      return true;
    };
  };
  parent.answer = paint(parent);
  child.answer = paint(child);
  const HWND top = parent.Make(WS_POPUP | WS_VISIBLE, 0, 0, 100, 100);
  const HWND inner = child.Make(WS_CHILD | WS_VISIBLE, 10, 10, 20, 20, top);
  PostMessageW(top, WM_USER, 0, 0);
  MSG msg;
  // The windows are new and unpainted, yet the posted message is taken first; WM_PAINT is made
  // only once nothing else waits.
  ASSERT_TRUE(PeekMessageW(&msg, 0, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER);  // posted messages come first
  Pump();
  // The parent paints before the child.
  EXPECT_EQ(painted, (std::vector<HWND>{top, inner}));
  painted.clear();
  Pump();
  EXPECT_TRUE(painted.empty());  // validated

  // Invalidating part of the parent reaches the child under it, in the child's coordinates.
  const RECT part{25, 25, 50, 50};
  InvalidateRect(top, &part, FALSE);
  Pump();
  EXPECT_EQ(painted, (std::vector<HWND>{top, inner}));
  // The child sits at (10, 10) with size 20, so the part and the child overlap in parent x and y
  // 25 to 30; minus the child's origin that is (15, 15, 20, 20).
  EXPECT_EQ(childPaint, (RECT{15, 15, 20, 20}));

  // Hidden windows are not painted; showing them paints them.
  ShowWindow(top, SW_HIDE);
  // Invalidating a hidden window queues no paint; the paint comes once it is shown again.
  InvalidateRect(top, nullptr, TRUE);
  painted.clear();
  Pump();
  EXPECT_TRUE(painted.empty());
  ShowWindow(top, SW_SHOW);
  Pump();
  EXPECT_EQ(painted.front(), top);
}

TEST_F(WindowDisplayTest, CaptionDragMovesTheWindowWithThePointer) {
  Probe probe;
  const HWND hwnd = probe.Make(WS_POPUP | WS_VISIBLE, 100, 100, 50, 50);
  backend_->SetCursor(POINT{110, 110}, true);
  // The drag starts from the press point (110, 110) in lParam and follows the backend cursor,
  // which reads (160, 140) by the time the queue is pumped.
  PostMessageW(hwnd, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(110, 110));
  backend_->SetCursor(POINT{150, 120}, true);
  PostMessageW(hwnd, WM_MOUSEMOVE, 0, 0);
  backend_->SetCursor(POINT{160, 140}, true);
  PostMessageW(hwnd, WM_MOUSEMOVE, 0, 0);
  PostMessageW(hwnd, WM_LBUTTONUP, 0, 0);
  PostMessageW(hwnd, WM_USER + 1, 0, 0);
  probe.seen.clear();
  Pump();
  RECT rect;
  GetWindowRect(hwnd, &rect);
  // The window moves by the offset (50, 30), from (100, 100) to (150, 130), and keeps its size of
  // 50.
  EXPECT_EQ(rect, (RECT{150, 130, 200, 180}));
  EXPECT_EQ(Count(probe.seen, WM_MOUSEMOVE), 0);  // the move took them
  EXPECT_EQ(Count(probe.seen, WM_USER + 1), 1);

  // Without the button held there is nothing to move.
  backend_->SetCursor(POINT{0, 0}, false);
  PostMessageW(hwnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
  PostMessageW(hwnd, WM_MOUSEMOVE, 0, 0);
  Pump();
  GetWindowRect(hwnd, &rect);
  EXPECT_EQ(rect.left, 150);
}

TEST_F(WindowDisplayTest, ChildrenClassesPopupsAndMenus) {
  class Page : public CDialog {
   public:
    Page() : CDialog(DLGTEMPLATE{WS_CHILD, 0, 40, 16}) {}
  };
  Probe frame;
  const HWND top = frame.Make(WS_POPUP | WS_VISIBLE, 0, 0, 200, 200);
  Probe inner;
  const HWND plain = inner.Make(WS_CHILD, 0, 0, 5, 5, top);
  Page page;
  // The page becomes a child of plain, so it is a grandchild of top.
  ASSERT_TRUE(page.Create(plain));
  RECT rect;
  page.GetClientRect(&rect);
  EXPECT_EQ(rect, (RECT{0, 0, 60, 26}));  // dialog units
  std::vector<std::pair<HWND, std::u16string>> found;
  // EnumChildWindows visits descendants as well as direct children, plain first and then the page
  // inside it; the plain probe reports an empty class name and the dialog "#32770".
  EnumChildWindows(top, [](HWND hwnd, LPARAM out) {
    reinterpret_cast<std::vector<std::pair<HWND, std::u16string>>*>(out)->emplace_back(hwnd, GetClassNameW(hwnd));
    return TRUE;
  }, reinterpret_cast<LPARAM>(&found));
  EXPECT_EQ(found, (std::vector<std::pair<HWND, std::u16string>>{{plain, u""}, {page.m_hWnd, u"#32770"}}));

  // With no owned popup activated, the top window is its own last active popup.
  EXPECT_EQ(GetLastActivePopup(top), top);
  Probe popup;
  // A popup created with a parent is owned by it; bringing it forward makes it the last active
  // popup of top.
  const HWND owned = popup.Make(WS_POPUP, 0, 0, 10, 10, top);
  SetForegroundWindow(owned);
  EXPECT_EQ(GetLastActivePopup(top), owned);
  EXPECT_EQ(GetForegroundWindow(), owned);

  HMENU menu = CreatePopupMenu();
  AppendMenuW(menu, MF_STRING, 0x6000, u"Open");
  AppendMenuW(menu, MF_SEPARATOR, 0, u"");
  AppendMenuW(menu, MF_STRING, 0x6002, u"Exit");
  SetMenuDefaultItem(menu, 0x6000, FALSE);
  // The headless backend picks item 0x6002 instead of waiting for a user, and records the menu it
  // showed.
  backend_->SetMenuChoice(0x6002);
  EXPECT_TRUE(TrackPopupMenu(menu, TPM_LEFTALIGN | TPM_LEFTBUTTON, 5, 5, 0, top, nullptr));
  const auto items = backend_->LastMenu();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[0].isDefault);
  // The separator's entry has empty text, and the first item carries the default mark set above.
  EXPECT_TRUE(items[1].text.empty());
  MSG msg;
  // The chosen item's ID comes back to top in wParam of a posted WM_COMMAND.
  ASSERT_TRUE(PeekMessageW(&msg, top, WM_COMMAND, WM_COMMAND, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 0x6002u);
  DestroyMenu(menu);
}

TEST_F(WindowDisplayTest, DisplaysComeFromTheBackend) {
  backend_->SetDisplays({{u"\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true}, {u"\\\\.\\DISPLAY2", {1920, 0, 3840, 1080}, false}});
  DISPLAY_DEVICEW device;
  DEVMODEW mode;
  // Index 1 is the second display, which is not the primary one.
  ASSERT_TRUE(EnumDisplayDevicesW(1, &device));
  EXPECT_EQ(device.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE, 0u);
  ASSERT_TRUE(EnumDisplaySettingsW(device.DeviceName, ENUM_CURRENT_SETTINGS, &mode));
  EXPECT_EQ(mode.dmPosition, (POINT{1920, 0}));
  EXPECT_EQ(mode.dmPelsWidth, 1920u);
  // Only two displays exist, so index 2 fails.
  EXPECT_FALSE(EnumDisplayDevicesW(2, &device));
  RECT desktop;
  GetWindowRect(GetDesktopWindow(), &desktop);
  // The desktop window covers the primary display.
  EXPECT_EQ(desktop, (RECT{0, 0, 1920, 1080}));
}

}  // namespace
}  // namespace qm::win
