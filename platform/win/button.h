// Push buttons (the platform's button control): a child window that shows pressed while the left
// button is held on it, captures the mouse meanwhile, and tells its parent of a click with
// WM_COMMAND (BN_CLICKED). An owner-drawn button (BS_OWNERDRAW) is drawn by whoever handles its
// parent's WM_DRAWITEM, which the framework reflects to the button object's DrawItem.
#pragma once

#include <string_view>

#include "platform/win/afx.h"

namespace qm::win {

inline constexpr DWORD BS_PUSHBUTTON = 0x0;
inline constexpr DWORD BS_OWNERDRAW = 0xB;
inline constexpr DWORD BS_TYPEMASK = 0xF;
inline constexpr UINT BM_SETSTYLE = 0x00F4;
inline constexpr UINT BN_CLICKED = 0;

class CButton : public CWnd {
 public:
  // Creates the button as a child of the parent at the rectangle (the parent's client
  // coordinates) with the control id; PreSubclassWindow runs first thing after it is made.
  BOOL Create(std::u16string_view caption, DWORD style, const RECT& rect, CWnd* parent, UINT id);
  // BM_SETSTYLE: the button style in the low 16 bits of the window style, redrawn when asked.
  void SetButtonStyle(UINT style, BOOL redraw = TRUE);
  UINT GetButtonStyle() const { return GetStyle() & 0xFFFF; }
  // Held down by the left mouse button right now.
  bool IsPressed() const { return pressed_; }
  // The state of the next drawing request (ODS_ flags).
  UINT DrawState() const;

 protected:
  // Called once the window exists, before it is first drawn.
  virtual void PreSubclassWindow() {}
  // An owner-drawn button's drawing; the default draws nothing.
  virtual void DrawItem(DRAWITEMSTRUCT* item) {}
  BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  // The button's default processing: press, release and click, painting (WM_DRAWITEM to the parent
  // for an owner-drawn button), and the end of the press when the capture is lost.
  LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  bool pressed_ = false;
};

}  // namespace qm::win
