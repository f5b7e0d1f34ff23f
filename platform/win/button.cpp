/*
 * Implements the push button on top of CWnd. A press captures the mouse and redraws the button,
 * and a release inside the client area posts BN_CLICKED to the parent. An owner-drawn button
 * paints by sending WM_DRAWITEM to its parent, whose CWnd::WindowProc reflects it back to this
 * object's OnChildNotify and DrawItem. The pressed_ flag is the state the mouse handlers change
 * and DrawState reads.
 */
#include "platform/win/button.h"

namespace qm::win {

BOOL CButton::Create(std::u16string_view caption, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
  if (!parent || !parent->m_hWnd) return FALSE;
  if (!CreateEx(0, caption, style | WS_CHILD, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
                parent->m_hWnd))
    return FALSE;
  // The id is set only after CreateEx, so OnCreate runs while the control id is still unset;
  // PreSubclassWindow runs afterwards and sees it.
  SetWindowLongW(m_hWnd, GWL_ID, static_cast<LONG>(id));
  PreSubclassWindow();
  return TRUE;
}

void CButton::SetButtonStyle(UINT style, BOOL redraw) {
  const DWORD window = GetStyle();
  // Keeps the high 16 bits of the window style and replaces the low 16 with the button style:
  // 0x50000000 with BS_OWNERDRAW (0xB) becomes 0x5000000B.
  SetWindowLongW(m_hWnd, GWL_STYLE, static_cast<LONG>((window & 0xFFFF0000u) | (style & 0xFFFF)));
  if (redraw) Invalidate(FALSE);
}

UINT CButton::DrawState() const {
  UINT state = 0;
  if (pressed_) state |= ODS_SELECTED;
  if (!IsWindowEnabled(m_hWnd)) state |= ODS_DISABLED;
  if (GetFocus() == m_hWnd) state |= ODS_FOCUS;
  return state;
}

BOOL CButton::OnChildNotify(UINT message, WPARAM, LPARAM lParam, LRESULT* result) {
  if (message != WM_DRAWITEM) return FALSE;
  DrawItem(reinterpret_cast<DRAWITEMSTRUCT*>(lParam));
  *result = TRUE;
  return TRUE;
}

LRESULT CButton::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == BM_SETSTYLE) {
    SetButtonStyle(static_cast<UINT>(wParam), static_cast<BOOL>(lParam));
    return 0;
  }
  return CWnd::WindowProc(message, wParam, lParam);
}

LRESULT CButton::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_LBUTTONDOWN:
      // A disabled button ignores the press entirely.
      if (!IsWindowEnabled(m_hWnd)) return 0;
      pressed_ = true;
      SetCapture(m_hWnd);
      Invalidate(FALSE);
      return 0;
    case WM_LBUTTONUP: {
      // A release that was not preceded by a press on this button does nothing.
      if (!pressed_) return 0;
      pressed_ = false;
      if (GetCapture() == m_hWnd) ReleaseCapture();
      Invalidate(FALSE);
      RECT client;
      GetClientRect(&client);
      const int32_t x = GET_X_LPARAM(lParam);
      const int32_t y = GET_Y_LPARAM(lParam);
      // The click counts only when the release point is inside the client rectangle, so moving off
      // before releasing cancels it. The notice is posted, not sent, with BN_CLICKED in the high
      // word and the id in the low word.
      if (x >= 0 && y >= 0 && x < client.right && y < client.bottom)
        ::qm::win::PostMessageW(::qm::win::GetParent(m_hWnd), WM_COMMAND,
                                (static_cast<WPARAM>(BN_CLICKED) << 16) | (GetDlgCtrlID() & 0xFFFF),
                                static_cast<LPARAM>(m_hWnd));
      return 0;
    }
    case WM_CAPTURECHANGED:
      // Losing the capture ends the press without a click.
      if (pressed_) {
        pressed_ = false;
        Invalidate(FALSE);
      }
      return 0;
    case WM_PAINT: {
      // Button types other than owner-drawn get the platform's default painting.
      if ((GetStyle() & BS_TYPEMASK) != BS_OWNERDRAW) break;
      PAINTSTRUCT ps;
      DRAWITEMSTRUCT item;
      item.CtlID = static_cast<UINT>(GetDlgCtrlID());
      item.itemState = DrawState();
      item.hwndItem = m_hWnd;
      item.hDC = BeginPaint(m_hWnd, &ps);
      GetClientRect(&item.rcItem);
      ::qm::win::SendMessageW(::qm::win::GetParent(m_hWnd), WM_DRAWITEM, item.CtlID, reinterpret_cast<LPARAM>(&item));
      EndPaint(m_hWnd, &ps);
      return 0;
    }
    default:
      break;
  }
  return CWnd::DefWindowProc(message, wParam, lParam);
}

}  // namespace qm::win
