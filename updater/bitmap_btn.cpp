/*
 * An owner-drawn skinned button. SetBitmaps crops four state pictures from skin bitmaps with
 * CropBitmap. DrawItem picks a state from the item state and m_hovering, then copies that picture
 * to the button; when a caption is set, it first draws the caption on an offscreen copy, laid out
 * by LayoutCaption in the caption font. Fits runs the same layout in a memory context, so its
 * answer matches what DrawItem would draw. OnMouseMove keeps m_hovering and the mouse capture in
 * step with the pointer entering and leaving.
 */
#include "updater/bitmap_btn.h"

namespace qm {

using namespace win;

namespace {

// Where and how a caption goes into its rectangle (the caption's font selected in the context).
struct CaptionLayout {
  UINT format;
  RECT rect;
  bool whole;  // false: cut with the ellipsis
};

// A failed measurement or a caption narrower than the rectangle gives one centred line. Otherwise
// the wrapped height is measured at the rectangle's width, and the block is centred by moving the
// top down half the spare height (height 40, wrapped 32: top + 4). A zero width never wraps, and a
// negative width is clamped to zero.
CaptionLayout LayoutCaption(HDC dc, std::u16string_view text, RECT rect) {
  constexpr UINT kOneLine = DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS;
  const int32_t width = std::max(rect.right - rect.left, 0);
  const int32_t height = rect.bottom - rect.top;
  SIZE line{};
  if (!GetTextExtentPoint32W(dc, text, &line) || line.cx <= width) return {kOneLine, rect, true};
  // Too long for one line: wrapped at words when the button is tall enough for the lines.
  RECT wrapped{0, 0, width, 0};
  DrawTextW(dc, text, &wrapped, DT_CALCRECT | DT_WORDBREAK | DT_CENTER);
  if (width > 0 && wrapped.bottom <= height) {
    rect.top += (height - wrapped.bottom) / 2;
    return {DT_CENTER | DT_WORDBREAK, rect, true};
  }
  return {kOneLine, rect, false};
}

}  // namespace

void CropBitmap(HDC dc, CBitmap& target, const CBitmap& source, int32_t left, int32_t top, int32_t right,
                int32_t bottom) {
  if (source.m_hObject == 0) return;
  // The target is emptied before the size checks, so a bad rectangle leaves it empty rather than
  // holding its old picture.
  target.DeleteObject();
  // Taken in 64 bits so that right - left cannot overflow for extreme int32 coordinates.
  const int64_t width = int64_t{right} - left;
  const int64_t height = int64_t{bottom} - top;
  if (width <= 0 || height <= 0 || width > kMaxBitmapDimension || height > kMaxBitmapDimension) return;
  target.Attach(CreateCompatibleBitmap(dc, static_cast<int32_t>(width), static_cast<int32_t>(height)));
  HDC from = CreateCompatibleDC(dc);
  HDC to = CreateCompatibleDC(dc);
  const HGDIOBJ oldFrom = SelectObject(from, source.m_hObject);
  const HGDIOBJ oldTo = SelectObject(to, target.m_hObject);
  // BitBlt clips to both bitmaps: what lies outside the source stays black.
  BitBlt(to, 0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height), from, left, top, SRCCOPY);
  // Both bitmaps are deselected before the contexts are deleted, so neither stays selected into a
  // dead context.
  SelectObject(from, oldFrom);
  SelectObject(to, oldTo);
  DeleteDC(from);
  DeleteDC(to);
}

CBitmapBtn::~CBitmapBtn() { DestroyWindow(); }

CBitmapBtn::State CBitmapBtn::PickState(UINT itemState, bool hovering) {
  // Pressed wins over hovering, and hovering over disabled, so a disabled button under the pointer
  // shows the over picture.
  if (itemState & ODS_SELECTED) return State::kDown;
  if (hovering) return State::kOver;
  if (itemState & ODS_DISABLED) return State::kDisabled;
  return State::kNormal;
}

COLORREF CBitmapBtn::TextColor(State state) {
  switch (state) {
    case State::kDown:
    // Every state except disabled answers white, because kNormal falls through to the final
    // return.
    case State::kOver: return 0xFFFFFF;
    case State::kDisabled: return 0x808080;
    case State::kNormal: break;
  }
  return 0xFFFFFF;
}

void CBitmapBtn::SetBitmaps(int32_t left, int32_t top, int32_t right, int32_t bottom, const CBitmap& normal,
                            const CBitmap& over, const CBitmap& down, const CBitmap& disabled) {
  HDC dc = GetDC(m_hWnd);
  CropBitmap(dc, m_normal, normal, left, top, right, bottom);
  CropBitmap(dc, m_over, over, left, top, right, bottom);
  CropBitmap(dc, m_down, down, left, top, right, bottom);
  CropBitmap(dc, m_disabled, disabled, left, top, right, bottom);
  ReleaseDC(m_hWnd, dc);
  ModifyStyle(WS_BORDER | WS_TABSTOP, 0);
}

void CBitmapBtn::SetText(std::u16string_view text, int32_t xOffset) {
  // Skipping an unchanged caption avoids the redraw, which keeps Draws() unchanged.
  if (m_text == text && m_textX == xOffset) return;
  m_text = std::u16string(text);
  m_textX = xOffset;
  Invalidate(FALSE);
}

void CBitmapBtn::PreSubclassWindow() {
  // The low word of the style is kept and BS_OWNERDRAW is added, so that the button is painted
  // through DrawItem.
  SetButtonStyle((GetStyle() & 0xFFFF) | BS_OWNERDRAW, TRUE);
  ModifyStyle(WS_TABSTOP, 0);
  // Windows here have no classes: there is no parent-context class style to remove.
}

void CBitmapBtn::DrawItem(DRAWITEMSTRUCT* item) {
  ++m_draws;
  const State state = PickState(item->itemState, m_hovering);
  const CBitmap& picture = state == State::kDown ? m_down
                           : state == State::kOver ? m_over
                           : state == State::kDisabled ? m_disabled
                                                       : m_normal;
  // The colour comes from the member fields, not from TextColor.
  const COLORREF color = state == State::kDisabled ? m_colorDisabled
                         : state == State::kNormal ? m_colorNormal
                                                   : m_colorHover;
  SetTextColor(item->hDC, color);
  RECT client;
  GetClientRect(&client);
  HDC memory = CreateCompatibleDC(item->hDC);
  const HGDIOBJ oldPicture = SelectObject(memory, picture.m_hObject);
  if (m_text.empty()) {
    BitBlt(item->hDC, 0, 0, client.right, client.bottom, memory, 0, 0, SRCCOPY);
  } else {
    // The caption is drawn on a copy of the state picture, so it never flickers on the button.
    HDC canvas = CreateCompatibleDC(item->hDC);
    const HBITMAP surface = CreateCompatibleBitmap(item->hDC, client.right, client.bottom);
    const HGDIOBJ oldSurface = SelectObject(canvas, surface);
    BitBlt(canvas, 0, 0, client.right, client.bottom, memory, 0, 0, SRCCOPY);
    SetBkMode(canvas, TRANSPARENT);
    SetTextColor(canvas, color);
    const HFONT font = CreateCaptionFont();
    const HGDIOBJ oldFont = SelectObject(canvas, font);
    // The rectangle is the client area with its left edge moved right by m_textX.
    CaptionLayout layout = LayoutCaption(canvas, m_text, CaptionRect());
    DrawTextW(canvas, m_text, &layout.rect, layout.format);
    SelectObject(canvas, oldFont);
    DeleteObject(font);
    BitBlt(item->hDC, 0, 0, client.right, client.bottom, canvas, 0, 0, SRCCOPY);
    SelectObject(canvas, oldSurface);
    DeleteObject(surface);
    DeleteDC(canvas);
  }
  SelectObject(memory, oldPicture);
  DeleteDC(memory);
}

HFONT CBitmapBtn::CreateCaptionFont() const { return CreateFontW(m_fontHeight, m_fontWeight, m_fontName); }

RECT CBitmapBtn::CaptionRect() const {
  RECT rect;
  GetClientRect(&rect);
  rect.left += m_textX;
  return rect;
}

bool CBitmapBtn::Fits(std::u16string_view text) const {
  // A context compatible with the screen stands in for the window's, with the same font and
  // rectangle that DrawItem uses.
  HDC dc = CreateCompatibleDC(0);
  const HFONT font = CreateCaptionFont();
  const HGDIOBJ old = SelectObject(dc, font);
  const bool whole = LayoutCaption(dc, text, CaptionRect()).whole;
  SelectObject(dc, old);
  DeleteObject(font);
  DeleteDC(dc);
  return whole;
}

LRESULT CBitmapBtn::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_MOUSEMOVE:
      OnMouseMove(wParam, {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
      return 0;
    case WM_KILLFOCUS:
      Default();
      // Losing focus clears hovering without a redraw.
      m_hovering = false;
      return 0;
    case WM_CAPTURECHANGED:
      if (m_hovering) ReleaseCapture();
      return Default();
    case WM_ERASEBKGND:
      // Returning 0 skips erasing, since DrawItem covers the whole client area.
      return 0;
    case WM_LBUTTONDOWN: {
      CWnd* owner = GetOwner();
      // A press while the owner is inactive first gives the owner focus.
      if (owner && GetActiveWindow() != owner->m_hWnd) ::qm::win::SetFocus(owner->m_hWnd);
      return Default();
    }
    case WM_RBUTTONDOWN:
      if (HWND parent = ::qm::win::GetParent(m_hWnd))
        ::qm::win::SendMessageW(parent, WM_COMMAND, (static_cast<WPARAM>(GetDlgCtrlID()) & 0xFFFF) | (0xFFu << 16),
                                static_cast<LPARAM>(m_hWnd));
      return Default();
    case WM_KEYDOWN:
    case WM_KEYUP:
      // Keys are swallowed, so the keyboard cannot press the button.
      return 0;
    default:
      return CButton::WindowProc(message, wParam, lParam);
  }
}

void CBitmapBtn::OnMouseMove(WPARAM flags, POINT point) {
  Default();
  const bool leftDown = (flags & MK_LBUTTON) != 0;
  // A drag that began elsewhere, with the left button held, does not start hovering.
  if (leftDown && !m_hovering) return;
  // Taking the capture on the first move makes the move that leaves the button arrive here too.
  if (GetCapture() != m_hWnd && GetActiveWindow() != 0 && GetOwner() != nullptr) {
    m_hovering = true;
    SetCapture(m_hWnd);
    Invalidate(FALSE);
  } else {
    POINT screen = point;
    ClientToScreen(m_hWnd, &screen);
    const HWND under = WindowFromPoint(screen);
    // Another window under the pointer means it has left. The capture is kept while the left
    // button is down, so a press in progress still ends here.
    if (under != 0 && under != m_hWnd) {
      if (m_hovering) {
        m_hovering = false;
        Invalidate(FALSE);
      }
      if (!leftDown) ReleaseCapture();
    }
  }
  // Every move is forwarded to the parent in screen coordinates, not the parent's client
  // coordinates.
  POINT screen = point;
  ClientToScreen(m_hWnd, &screen);
  if (HWND parent = ::qm::win::GetParent(m_hWnd))
    ::qm::win::PostMessageW(parent, WM_MOUSEMOVE, flags, MAKELPARAM(screen.x, screen.y));
}

}  // namespace qm
