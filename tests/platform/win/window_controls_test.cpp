// Mouse capture, focus, the window under a point, and the owner-drawn push button.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "platform/win/afx.h"
#include "platform/win/button.h"
#include "platform/win/clock.h"
#include "platform/win/window.h"
#include "platform/win/window_display.h"
#include "tests/platform/win/message_recorder.h"

namespace qm::win {
namespace {

// Dispatches every message already waiting and returns once the queue is empty; it never blocks,
// so anything posted later needs another call.
void Pump() {
  MSG msg;
  while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

class Recorder : public test::MessageRecorder {
 public:
  // Turns the rectangle into position and size, so {20, 30, 120, 60} becomes x 20, y 30, width
  // 100, height 30; a child's position is relative to its parent.
  HWND Make(DWORD style, RECT r, HWND parent = 0) {
    CreateEx(0, u"rec", style, r.left, r.top, r.right - r.left, r.bottom - r.top, parent);
    return m_hWnd;
  }
};

class DrawnButton : public CButton {
 public:
  // One entry per DrawItem call, holding that draw's itemState, so back() is the state of the
  // latest draw.
  std::vector<UINT> states;

 protected:
  void DrawItem(DRAWITEMSTRUCT* item) override { states.push_back(item->itemState); }
};

// Scans the recorded messages and keeps the lParam of the last one that matches, or -1 when none
// does.
LPARAM LastParam(const Recorder& r, UINT message) {
  LPARAM last = -1;
  for (const MSG& m : r.seen)
    if (m.message == message) last = m.lParam;
  return last;
}

bool Saw(const Recorder& r, UINT message) {
  for (const MSG& m : r.seen)
    if (m.message == message) return true;
  return false;
}

class WindowControlsTest : public ::testing::Test {
 protected:
  // The Desktop gets the in-process bus, a pointer to clock_ and a headless backend; clock_ is
  // declared first so it exists when desktop_ is built, and scoped_ comes last so desktop_ is
  // current for the whole test.
  WindowControlsTest()
      : desktop_(std::make_unique<InProcessBus>(), &clock_, std::unique_ptr<WindowBackend>(new HeadlessBackend)) {}
  VirtualClock clock_;
  Desktop desktop_;
  ScopedDesktop scoped_{desktop_};
};

TEST_F(WindowControlsTest, CaptureFocusAndTheWindowAtAPoint) {
  Recorder top;
  Recorder child;
  Recorder other;
  const HWND topWnd = top.Make(WS_POPUP | WS_VISIBLE, {100, 100, 300, 200});
  const HWND childWnd = child.Make(WS_CHILD | WS_VISIBLE, {20, 30, 120, 60}, topWnd);
  const HWND otherWnd = other.Make(WS_POPUP | WS_VISIBLE, {500, 500, 600, 600});

  // The child spans screen x 120 to 220 and y 130 to 160, so (150, 150) lands on it, (105, 105)
  // only on the top window, and (5, 5) on no window, which gives 0.
  EXPECT_EQ(WindowFromPoint({150, 150}), childWnd);
  EXPECT_EQ(WindowFromPoint({105, 105}), topWnd);
  EXPECT_EQ(WindowFromPoint({550, 550}), otherWnd);
  EXPECT_EQ(WindowFromPoint({5, 5}), 0u);

  // Mouse input for the top-level window goes to the control under it, then to the capture holder.
  PostMouseMessage(topWnd, WM_MOUSEMOVE, 0, {25, 35});
  Pump();
  ASSERT_TRUE(Saw(child, WM_MOUSEMOVE));
  // Point (25, 35) of the top window minus the child's origin (20, 30) gives (5, 5) in the child.
  EXPECT_EQ(LastParam(child, WM_MOUSEMOVE), MAKELPARAM(5, 5));
  // SetCapture returns the previous holder, and nothing held the capture yet.
  EXPECT_EQ(SetCapture(childWnd), 0u);
  EXPECT_EQ(GetCapture(), childWnd);
  child.seen.clear();
  PostMouseMessage(topWnd, WM_MOUSEMOVE, 0, {0, 0});
  Pump();
  ASSERT_TRUE(Saw(child, WM_MOUSEMOVE));
  // With the capture, the point is still converted to the child's coordinates even though it lies
  // outside it: (0 - 20, 0 - 30).
  EXPECT_EQ(LastParam(child, WM_MOUSEMOVE), MAKELPARAM(-20, -30));
  // Taking the capture away tells the old holder with WM_CAPTURECHANGED; ReleaseCapture tells the
  // one releasing it.
  SetCapture(otherWnd);
  EXPECT_TRUE(Saw(child, WM_CAPTURECHANGED));
  ReleaseCapture();
  EXPECT_TRUE(Saw(other, WM_CAPTURECHANGED));
  EXPECT_EQ(GetCapture(), 0u);

  SetFocus(childWnd);
  // SetFocus returns the window that had the focus; the loser gets WM_KILLFOCUS and the winner
  // WM_SETFOCUS.
  EXPECT_EQ(SetFocus(otherWnd), childWnd);
  EXPECT_TRUE(Saw(child, WM_KILLFOCUS));
  EXPECT_TRUE(Saw(other, WM_SETFOCUS));

  // Nothing is active until a window is brought forward; bringing a child forward activates its
  // top-level window.
  EXPECT_EQ(GetActiveWindow(), 0u);
  SetForegroundWindow(childWnd);
  EXPECT_EQ(GetActiveWindow(), topWnd);
}

// A message as the loop took it.
struct Taken {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  bool operator==(const Taken&) const = default;
  // Lets gtest print a mismatched Taken in hex.
  friend void PrintTo(const Taken& t, std::ostream* out) {
    *out << std::hex << "{0x" << t.hwnd << ", 0x" << t.message << ", 0x" << t.wParam << ", 0x" << t.lParam << "}";
  }
};

TEST_F(WindowControlsTest, KeysGoToTheFocusAndTranslateMessageMakesTheirCharacters) {
  Recorder top;
  Recorder child;
  Recorder other;
  const HWND topWnd = top.Make(WS_POPUP | WS_VISIBLE, {100, 100, 300, 200});
  const HWND childWnd = child.Make(WS_CHILD | WS_VISIBLE, {20, 30, 120, 60}, topWnd);
  const HWND otherWnd = other.Make(WS_POPUP | WS_VISIBLE, {500, 500, 600, 600});
  std::vector<Taken> taken;
  // Each message is recorded before TranslateMessage, so the characters it makes show up as their
  // own entries on a later pass of the loop.
  const auto loop = [&] {
    MSG msg;
    while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) {
      taken.push_back({msg.hwnd, msg.message, msg.wParam, msg.lParam});
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  };

  // The focus is on the child, so keys posted to its top-level window are delivered to the child.
  SetFocus(childWnd);
  loop();  // the first paints
  taken.clear();
  // The last argument is the character the key types; TranslateMessage turns it into WM_CHAR
  // carrying the key's lParam.
  PostKeyMessage(topWnd, WM_KEYDOWN, 'A', 0x001E0001, U'a');
  PostMessageW(topWnd, WM_USER, 0, 0);
  // A system key's character comes as WM_SYSCHAR.
  PostKeyMessage(topWnd, WM_SYSKEYDOWN, 'F', 0x20210001, U'f');
  // A character that does not fit in one UTF-16 unit comes as two WM_CHAR messages, one per unit.
  PostKeyMessage(topWnd, WM_KEYDOWN, 'B', 0x00300001, U'\U0001F600');
  // A zero character means this key-up makes no character message.
  PostKeyMessage(topWnd, WM_KEYUP, 'B', 0xC0300001, 0);
  PostMessageW(childWnd, WM_KEYDOWN, 'C', 0x002E0001);  // no character of a key with it: nothing typed
  loop();
  // A key's characters come next, ahead of what was waiting.
  EXPECT_EQ(taken, (std::vector<Taken>{{childWnd, WM_KEYDOWN, 'A', 0x001E0001},
                                       {childWnd, WM_CHAR, 'a', 0x001E0001},
                                       {topWnd, WM_USER, 0, 0},
                                       {childWnd, WM_SYSKEYDOWN, 'F', 0x20210001},
                                       {childWnd, WM_SYSCHAR, 'f', 0x20210001},
                                       {childWnd, WM_KEYDOWN, 'B', 0x00300001},
                                       {childWnd, WM_CHAR, 0xD83D, 0x00300001},
                                       {childWnd, WM_CHAR, 0xDE00, 0x00300001},
                                       {childWnd, WM_KEYUP, 'B', 0xC0300001},
                                       {childWnd, WM_KEYDOWN, 'C', 0x002E0001}}));

  // The focus outside the top-level window: the window itself takes the key.
  SetFocus(otherWnd);
  taken.clear();
  // With the focus in another top-level window, the key stays with the window it was posted to.
  PostKeyMessage(topWnd, WM_KEYUP, 'A', 0xC01E0001, 0);
  loop();
  EXPECT_EQ(taken, (std::vector<Taken>{{topWnd, WM_KEYUP, 'A', 0xC01E0001}}));

  MSG key;
  key.message = WM_KEYUP;
  // TranslateMessage reports true for any key message, even one that yields no character, and
  // false for other messages.
  EXPECT_TRUE(TranslateMessage(&key));
  key.message = WM_USER;
  EXPECT_FALSE(TranslateMessage(&key));
}

TEST_F(WindowControlsTest, OwnerDrawnButtonStatesAndClick) {
  Recorder parent;
  parent.Make(WS_POPUP | WS_VISIBLE, {0, 0, 200, 100});
  DrawnButton button;
  // BS_OWNERDRAW makes the button call DrawItem for each drawing; 7 is the control ID that appears
  // in the parent's WM_COMMAND.
  ASSERT_TRUE(button.Create(u"", WS_VISIBLE | BS_OWNERDRAW, {10, 10, 110, 40}, &parent, 7));
  EXPECT_EQ(button.GetDlgCtrlID(), 7);
  Pump();
  ASSERT_FALSE(button.states.empty());
  // The first draw has no state flags set.
  EXPECT_EQ(button.states.back(), 0u);

  // Pressed: selected and capturing; released inside: a click to the parent.
  button.SendMessageW(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
  Pump();
  EXPECT_EQ(button.states.back() & ODS_SELECTED, ODS_SELECTED);
  EXPECT_EQ(GetCapture(), button.m_hWnd);
  button.SendMessageW(WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
  Pump();
  // The release at (5, 5) lies inside the 100 by 30 button, so the selection clears, the capture
  // goes and the parent is told.
  EXPECT_EQ(button.states.back() & ODS_SELECTED, 0u);
  EXPECT_EQ(GetCapture(), 0u);
  bool clicked = false;
  for (const MSG& m : parent.seen)
    if (m.message == WM_COMMAND && m.wParam == ((BN_CLICKED << 16) | 7u) && m.lParam == static_cast<LPARAM>(button.m_hWnd))
      clicked = true;
  EXPECT_TRUE(clicked);

  // Released outside: no click. Disabled: drawn so, and a press does nothing.
  parent.seen.clear();
  button.SendMessageW(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
  // x 500 lies beyond the button's width of 100, so the release counts as outside.
  button.SendMessageW(WM_LBUTTONUP, 0, MAKELPARAM(500, 5));
  Pump();
  EXPECT_FALSE(Saw(parent, WM_COMMAND));
  EnableWindow(button.m_hWnd, FALSE);
  Pump();
  // Disabling redraws the button with ODS_DISABLED as its only flag.
  EXPECT_EQ(button.states.back(), ODS_DISABLED);
  button.SendMessageW(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
  EXPECT_FALSE(button.IsPressed());
}

}  // namespace
}  // namespace qm::win
