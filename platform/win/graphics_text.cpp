// Fonts and text on pango: layouts drawn with cairo into the context's surface.
#include <algorithm>
#include <cmath>

#include "platform/win/graphics.h"
#include "platform/win/graphics_internal.h"
#include "platform/win/text.h"

// After the platform's headers: glib defines TRUE and FALSE as macros (of the same values).
#include <pango/pangocairo.h>

namespace qm::win {

using namespace gdi;

namespace {

// A positive height is the line's (character and leading), a negative one the character's alone;
// a line is about a fifth taller than its characters.
double PixelSize(int32_t height) {
  if (height == 0) return 13;
  return height < 0 ? -static_cast<double>(height) : height / 1.2;
}

// The text without the platform's '&' prefix marks: "&&" is one '&', a lone '&' goes.
std::u16string WithoutPrefixes(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'&') {
      if (i + 1 < text.size() && text[i + 1] == u'&') ++i;
      else continue;
    }
    out += text[i];
  }
  return out;
}

// A layout of the text in the context's font. `width` < 0: no width limit.
PangoLayout* MakeLayout(cairo_t* cr, const Object& font, std::u16string_view text, int32_t width, UINT format) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* description = pango_font_description_new();
  const std::string face = Utf16ToUtf8(font.face);
  pango_font_description_set_family(description, face.empty() ? "Sans" : face.c_str());
  pango_font_description_set_absolute_size(description, PixelSize(font.height) * PANGO_SCALE);
  pango_font_description_set_weight(description, static_cast<PangoWeight>(std::clamp(font.weight, 100, 1000)));
  pango_layout_set_font_description(layout, description);
  pango_font_description_free(description);

  const std::string utf8 = Utf16ToUtf8((format & DT_NOPREFIX) ? std::u16string(text) : WithoutPrefixes(text));
  pango_layout_set_text(layout, utf8.c_str(), static_cast<int>(utf8.size()));
  if (format & DT_SINGLELINE) pango_layout_set_single_paragraph_mode(layout, TRUE);
  const bool limited = width >= 0 && (format & (DT_END_ELLIPSIS | DT_WORDBREAK));
  if (limited) {
    pango_layout_set_width(layout, width * PANGO_SCALE);
    if (format & DT_END_ELLIPSIS) pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    else pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout, (format & DT_CENTER)  ? PANGO_ALIGN_CENTER
                                       : (format & DT_RIGHT) ? PANGO_ALIGN_RIGHT
                                                             : PANGO_ALIGN_LEFT);
  }
  return layout;
}

// A scratch surface for measuring when the context has nothing to draw into.
cairo_t* MeasuringContext() {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  cairo_surface_destroy(surface);
  return cr;
}

}  // namespace

HFONT CreateFontW(int32_t height, int32_t weight, std::u16string_view face) {
  auto object = std::make_unique<Object>();
  object->kind = Kind::Font;
  object->height = height;
  object->weight = weight == 0 ? FW_NORMAL : std::clamp(weight, 1, 1000);
  object->face = std::u16string(face.substr(0, 31));  // LF_FACESIZE - 1
  std::lock_guard<std::mutex> guard(Lock());
  return Add(std::move(object));
}

int32_t DrawTextW(HDC dc, std::u16string_view text, RECT* rect, UINT format) {
  if (!rect) return 0;
  std::lock_guard<std::mutex> guard(Lock());
  DeviceContext* context = FindDC(dc);
  if (!context) return 0;
  const Object* font = Find(context->font, Kind::Font);
  if (!font) return 0;
  const Target target = TargetOf(dc);
  const bool measureOnly = (format & DT_CALCRECT) != 0 || !target.surface;
  cairo_t* cr = measureOnly ? MeasuringContext() : Begin(target);

  const int32_t width = rect->right - rect->left;
  const int32_t height = rect->bottom - rect->top;
  // A measure with DT_WORDBREAK wraps at the rectangle's width; any other measure is unlimited.
  const bool unlimited = (format & DT_CALCRECT) && !(format & DT_WORDBREAK);
  PangoLayout* layout = MakeLayout(cr, *font, text, unlimited ? -1 : std::max(width, 0), format);
  int textWidth = 0;
  int textHeight = 0;
  pango_layout_get_pixel_size(layout, &textWidth, &textHeight);

  if (format & DT_CALCRECT) {
    rect->right = rect->left + textWidth;
    rect->bottom = rect->top + textHeight;
    g_object_unref(layout);
    cairo_destroy(cr);
    return textHeight;
  }
  if (measureOnly) {
    g_object_unref(layout);
    cairo_destroy(cr);
    return 0;
  }

  // An unlimited layout is placed by hand; a limited one aligns itself within the width.
  double x = rect->left;
  if (pango_layout_get_width(layout) < 0) {
    if (format & DT_CENTER) x += (width - textWidth) / 2.0;
    else if (format & DT_RIGHT) x += width - textWidth;
  }
  double y = rect->top;
  if (format & DT_SINGLELINE) {
    if (format & DT_VCENTER) y += (height - textHeight) / 2.0;
    else if (format & DT_BOTTOM) y += height - textHeight;
  }
  x = std::floor(x);
  y = std::floor(y);

  cairo_rectangle(cr, rect->left, rect->top, std::max(width, 0), std::max(height, 0));
  cairo_clip(cr);
  if (context->bkMode == OPAQUE) {
    PangoRectangle ink;
    PangoRectangle logical;
    pango_layout_get_pixel_extents(layout, &ink, &logical);
    cairo_rectangle(cr, x + logical.x, y + logical.y, logical.width, logical.height);
    cairo_set_source_rgb(cr, GetRValue(context->bkColor) / 255.0, GetGValue(context->bkColor) / 255.0,
                         GetBValue(context->bkColor) / 255.0);
    cairo_fill(cr);
  }
  cairo_move_to(cr, x, y);
  cairo_set_source_rgb(cr, GetRValue(context->textColor) / 255.0, GetGValue(context->textColor) / 255.0,
                       GetBValue(context->textColor) / 255.0);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  End(cr);
  return textHeight;
}

BOOL TextOutW(HDC dc, int32_t x, int32_t y, std::u16string_view text) {
  SIZE size;
  if (!GetTextExtentPoint32W(dc, text, &size)) return FALSE;
  RECT rect{x, y, x + size.cx, y + size.cy};
  return DrawTextW(dc, text, &rect, DT_LEFT | DT_TOP | DT_SINGLELINE | DT_NOPREFIX) > 0 || text.empty() ? TRUE
                                                                                                     : FALSE;
}

BOOL GetTextExtentPoint32W(HDC dc, std::u16string_view text, SIZE* size) {
  RECT rect{};
  if (!size) return FALSE;
  {
    std::lock_guard<std::mutex> guard(Lock());
    if (!FindDC(dc)) return FALSE;
  }
  DrawTextW(dc, text, &rect, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
  *size = {rect.right - rect.left, rect.bottom - rect.top};
  return TRUE;
}

}  // namespace qm::win
