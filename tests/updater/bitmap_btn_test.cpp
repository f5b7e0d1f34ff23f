/*
 * Tests the owner-drawn bitmap button and its helpers. The first two tests are pure: CropBitmap
 * cuts a rectangle out of a source bitmap, and PickState and TextColor map item state and hover to
 * a drawing state and its ink. The window tests run on a headless desktop under a virtual clock.
 * They check that a live button drops its tab-stop and border styles, redraws only when the
 * caption or offset changes, fits or wraps its text, and forwards right clicks and mouse moves to
 * its parent. The fixture declares the clock and desktop first, so they exist before its
 * constructor body makes the windows.
 */
#include "updater/bitmap_btn.h"

#include <gtest/gtest.h>

#include "platform/win/clock.h"
#include "platform/win/window.h"
#include "tests/platform/win/message_recorder.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using namespace win;

// Dispatches every queued message so posted paints and notifications have happened before a check
// reads their effects.
void Pump() {
  MSG msg;
  while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

// A bitmap whose pixel (x, y) has red x and green y.
void Gradient(CBitmap& bitmap, int32_t width, int32_t height) {
  bitmap.Attach(CreateBitmap32(width, height));
  // Four bytes per pixel in blue, green, red, alpha order, rows top to bottom.
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
      // Blue stays 0 and the cast keeps the low byte, so x above 255 wraps; pixel (25, 40) reads
      // back as RGB(25, 40, 0).
      p[0] = 0, p[1] = static_cast<uint8_t>(y), p[2] = static_cast<uint8_t>(x), p[3] = 255;
    }
  SetBitmapBits32(bitmap, pixels);
}

TEST(CropBitmapTest, CutsClipsAndRefusesEmptySizes) {
  CBitmap source;
  Gradient(source, 50, 40);
  CBitmap target;
  // The cut (10, 5)-(30, 15) is 20 x 10, and its pixel (0, 0) comes from source pixel (10, 5).
  CropBitmap(0, target, source, 10, 5, 30, 15);
  BITMAP info;
  ASSERT_TRUE(target.GetBitmap(&info));
  EXPECT_EQ(info.bmWidth, 20);
  EXPECT_EQ(info.bmHeight, 10);
  std::vector<uint8_t> pixels = GetBitmapBits32(target);
  EXPECT_EQ(pixels[2], 10);  // red of (0, 0) is the source's x 10
  EXPECT_EQ(pixels[1], 5);

  // Past the source's edge the cut stays black.
  CropBitmap(0, target, source, 40, 30, 60, 50);
  ASSERT_TRUE(target.GetBitmap(&info));
  pixels = GetBitmapBits32(target);
  EXPECT_EQ(pixels[2], 40);
  // Pixel (15, 15) of this 20 x 20 cut maps to source (55, 45), outside the 50 x 40 source.
  const size_t outside = (static_cast<size_t>(15) * 20 + 15) * 4;
  EXPECT_EQ(pixels[outside + 1], 0);
  EXPECT_EQ(pixels[outside + 2], 0);

  // Zero width, negative width and negative height each leave the target with no bitmap.
  for (RECT empty : {RECT{10, 10, 10, 20}, RECT{10, 10, 5, 20}, RECT{0, 0, 20, -1}}) {
    CropBitmap(0, target, source, empty.left, empty.top, empty.right, empty.bottom);
    EXPECT_EQ(target.m_hObject, 0u);
  }
  // No source: the target is left as it is.
  CropBitmap(0, target, source, 0, 0, 5, 5);
  const HBITMAP kept = target.m_hObject;
  CBitmap none;
  // `none` holds no bitmap.
  CropBitmap(0, target, none, 0, 0, 5, 5);
  EXPECT_EQ(target.m_hObject, kept);
}

// Pressed wins over hover and disabled, and hover wins over disabled. Only disabled without hover
// gets grey text.
TEST(BitmapBtnTest, StateTable) {
  using State = CBitmapBtn::State;
  struct Case {
    UINT itemState;
    bool hovering;
    State state;
    COLORREF color;
  } cases[] = {
      {0, false, State::kNormal, 0xFFFFFF},
      {0, true, State::kOver, 0xFFFFFF},
      {ODS_SELECTED, false, State::kDown, 0xFFFFFF},
      {ODS_SELECTED | ODS_DISABLED, true, State::kDown, 0xFFFFFF},
      {ODS_DISABLED, true, State::kOver, 0xFFFFFF},
      {ODS_DISABLED, false, State::kDisabled, 0x808080},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CBitmapBtn::PickState(c.itemState, c.hovering), c.state) << c.itemState << " " << c.hovering;
    EXPECT_EQ(CBitmapBtn::TextColor(c.state), c.color);
  }
}

using Parent = test::MessageRecorder;

class BitmapBtnWindowTest : public ::testing::Test {
 protected:
  BitmapBtnWindowTest()
      : desktop_(std::make_unique<InProcessBus>(), &clock_, std::unique_ptr<WindowBackend>(new HeadlessBackend)) {
    parent_.CreateEx(0, u"parent", WS_POPUP | WS_VISIBLE, 0, 0, 300, 100, 0);
    Gradient(skin_, 300, 100);
    button_.Create(u"", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW | WS_TABSTOP | WS_BORDER, {20, 30, 220, 60}, &parent_, 0);
    // The same skin serves all four states; the rectangle is the button's place in parent
    // coordinates.
    button_.SetBitmaps(20, 30, 220, 60, skin_, skin_, skin_, skin_);
    Pump();
  }
  VirtualClock clock_;
  Desktop desktop_;
  ScopedDesktop scoped_{desktop_};
  Parent parent_;
  CBitmap skin_;
  CBitmapBtn button_;
};

TEST_F(BitmapBtnWindowTest, StylesCaptionRedrawsAndTheBackgroundBehind) {
  EXPECT_EQ(button_.GetButtonStyle() & BS_TYPEMASK, BS_OWNERDRAW);
  EXPECT_EQ(button_.GetStyle() & (WS_TABSTOP | WS_BORDER), 0u);
  // Draws counts paints, so each expected change is one caption redraw.
  const int drawn = button_.Draws();
  button_.SetText(u"Compare Version", 0);
  Pump();
  EXPECT_EQ(button_.Draws(), drawn + 1);
  button_.SetText(u"Compare Version", 0);
  Pump();
  EXPECT_EQ(button_.Draws(), drawn + 1);  // the same text and offset: nothing redrawn
  button_.SetText(u"Compare Version", 4);
  Pump();
  EXPECT_EQ(button_.Draws(), drawn + 2);

  // The empty caption shows exactly the skin behind the button.
  button_.SetText(u"", 0);
  Pump();
  HDC dc = GetDC(parent_.m_hWnd);
  // Parent point (25, 40) lies inside the button (20 to 220, 30 to 60). With no caption, the
  // button must show the skin pixel at that parent point.
  const COLORREF at = GetPixel(dc, 25, 40);
  ReleaseDC(parent_.m_hWnd, dc);
  EXPECT_EQ(at, RGB(25, 40, 0));
}

TEST_F(BitmapBtnWindowTest, ACaptionFitsOnOneLineOrWrappedOrIsCut) {
  const std::u16string longer = u"Update failed: the archive was refused";
  struct Case {
    int32_t height;
    std::u16string_view text;
    bool fits;
  } cases[] = {
      {20, u"Compare Version", true},
      {20, longer, false},  // one line only: cut with the ellipsis
      {80, longer, true},   // tall enough: wrapped
  };
  for (const Case& c : cases) {
    CBitmapBtn button;
    // At 20 pixels high only one line fits; 80 leaves room to wrap.
    button.Create(u"", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, {20, 0, 220, c.height}, &parent_, 1);
    EXPECT_EQ(button.Fits(c.text), c.fits) << c.height << " " << test::U8(c.text);
  }

  // The wrapped caption is drawn on two lines: white ink in two bands of rows over the skin.
  button_.DestroyWindow();
  CBitmapBtn tall;
  tall.Create(u"", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, {20, 10, 220, 90}, &parent_, 1);
  tall.SetBitmaps(20, 10, 220, 90, skin_, skin_, skin_, skin_);
  tall.SetText(longer, 0);
  Pump();
  HDC dc = GetDC(parent_.m_hWnd);
  int bands = 0;
  bool inked = false;
  for (int32_t y = 10; y < 90; ++y) {
    bool row = false;
    // COLORREF keeps blue in bits 16 to 23. The gradient has none, so any blue in a row is caption
    // ink.
    for (int32_t x = 20; x < 220 && !row; ++x) row = ((GetPixel(dc, x, y) >> 16) & 0xFF) != 0;  // the skin has no blue
    // Counts each change from a plain row to an inked one, so two separated lines of text make 2
    // bands.
    if (row && !inked) ++bands;
    inked = row;
  }
  ReleaseDC(parent_.m_hWnd, dc);
  EXPECT_EQ(bands, 2);
}

TEST_F(BitmapBtnWindowTest, RightClickHoverAndKeys) {
  button_.SendMessageW(WM_RBUTTONDOWN, 0, MAKELPARAM(5, 5));
  bool command = false;
  for (const MSG& m : parent_.seen)
    if (m.message == WM_COMMAND && m.wParam == 0xFF0000 && m.lParam == static_cast<LPARAM>(button_.m_hWnd)) command = true;
  EXPECT_TRUE(command);

  // Hovering needs an active window: the pointer over the button captures the mouse.
  SetForegroundWindow(parent_.m_hWnd);
  button_.SendMessageW(WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
  EXPECT_TRUE(button_.Hovering());
  EXPECT_EQ(GetCapture(), button_.m_hWnd);
  Pump();
  bool forwarded = false;
  for (const MSG& m : parent_.seen)
    if (m.message == WM_MOUSEMOVE && m.lParam == MAKELPARAM(25, 35)) forwarded = true;
  EXPECT_TRUE(forwarded);
  // Leaving it: no longer hovering, the capture let go.
  button_.SendMessageW(WM_MOUSEMOVE, 0, MAKELPARAM(-10, -10));
  EXPECT_FALSE(button_.Hovering());
  EXPECT_EQ(GetCapture(), 0u);

  Pump();
  const int drawn = button_.Draws();
  // Enter pressed and released must cause no repaint.
  button_.SendMessageW(WM_KEYDOWN, VK_RETURN, 0);
  button_.SendMessageW(WM_KEYUP, VK_RETURN, 0);
  Pump();
  EXPECT_EQ(button_.Draws(), drawn);
}

}  // namespace
}  // namespace qm
