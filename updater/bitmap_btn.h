// The updater's skinned status button: an owner-drawn button painted from four state bitmaps cut
// out of the skin, with a caption centred on it; it tracks the mouse hovering over it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win/afx.h"
#include "platform/win/button.h"
#include "platform/win/graphics.h"

namespace qm {

// Replaces `target` with a new bitmap of (right - left) x (bottom - top) holding that part of the
// source at 1:1 (the part outside the source stays black). A size of zero or below leaves the
// target empty; nothing happens when the source has no bitmap.
void CropBitmap(win::HDC dc, win::CBitmap& target, const win::CBitmap& source, int32_t left, int32_t top,
                int32_t right, int32_t bottom);

class CBitmapBtn : public win::CButton {
 public:
  // The state picked for a drawing request (first match wins: pressed, hovering, disabled, normal).
  enum class State { kNormal, kOver, kDown, kDisabled };
  static State PickState(win::UINT itemState, bool hovering);
  static win::COLORREF TextColor(State state);

  CBitmapBtn() = default;
  ~CBitmapBtn() override;

  // Cuts the four state bitmaps out of the sources at the rectangle, then removes the border and
  // tab-stop styles.
  void SetBitmaps(int32_t left, int32_t top, int32_t right, int32_t bottom, const win::CBitmap& normal,
                  const win::CBitmap& over, const win::CBitmap& down, const win::CBitmap& disabled);
  // Stores the caption and its x offset and redraws, unless both are what they are already.
  // Only on the window's thread.
  void SetText(std::u16string_view text, int32_t xOffset);
  // The face of the next drawing (no redraw).
  void SetFontName(std::u16string_view face) { m_fontName = std::u16string(face); }
  // True when the text would be drawn whole: on one line, or wrapped at words when the button is
  // tall enough for its lines. Otherwise it is drawn on one line cut with an ellipsis.
  bool Fits(std::u16string_view text) const;

  const std::u16string& Text() const { return m_text; }
  bool Hovering() const { return m_hovering; }
  // How often the button was drawn (for tests: SetText with the same text draws nothing).
  int Draws() const { return m_draws; }

 protected:
  void PreSubclassWindow() override;
  void DrawItem(win::DRAWITEMSTRUCT* item) override;
  win::LRESULT WindowProc(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) override;

 private:
  void OnMouseMove(win::WPARAM flags, win::POINT point);
  // The caption's font (the caller deletes it) and its rectangle in the client area.
  win::HFONT CreateCaptionFont() const;
  win::RECT CaptionRect() const;

  std::u16string m_text;
  win::CBitmap m_normal;
  win::CBitmap m_over;
  win::CBitmap m_down;
  win::CBitmap m_disabled;
  int32_t m_textX = 0;
  std::u16string m_fontName = u"Tahoma";
  int32_t m_fontHeight = 16;
  int32_t m_fontWeight = 500;
  win::COLORREF m_colorNormal = 0xFFFFFF;
  win::COLORREF m_colorHover = 0xFFFFFF;
  win::COLORREF m_colorDisabled = 0x808080;
  bool m_hovering = false;
  int m_draws = 0;
};

}  // namespace qm
