// Bitmaps, device contexts, drawing and icons on cairo image surfaces.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "platform/win/graphics.h"
#include "platform/win/graphics_internal.h"

namespace qm::win {

namespace gdi {

namespace {

// Shared registry of every drawing object and device context, keyed by handles taken from one
// counter (`next`), so an object handle and a context handle never collide. The counter starts at
// 0x1000, so 0, which failing calls return, is never issued. Every function that reads or changes
// the table holds `mutex` through Lock() first.
struct Table {
  std::mutex mutex;
  uintptr_t next = 0x1000;
  std::unordered_map<HGDIOBJ, std::unique_ptr<Object>> objects;
  std::unordered_map<HDC, std::unique_ptr<DeviceContext>> contexts;
  HBITMAP stockBitmap = 0;
  HFONT stockFont = 0;
  HBRUSH stockBrush = 0;
};

// Built once, on first use, with three stock objects that take handles 0x1000, 0x1001 and 0x1002:
// a 1x1 black bitmap, a "Sans" font of height -13 and a white brush. Every new context starts with
// these, and DeleteObject refuses them because they are marked `stock`.
Table& TheTable() {
  // Never destroyed: other statics may still free objects while the process ends.
  static Table* table = [] {
    auto* t = new Table;
    auto bitmap = NewBitmap(1, 1);
    bitmap->stock = true;
    t->stockBitmap = t->next++;
    t->objects.emplace(t->stockBitmap, std::move(bitmap));
    auto font = std::make_unique<Object>();
    font->kind = Kind::Font;
    font->stock = true;
    font->face = u"Sans";
    font->height = -13;
    t->stockFont = t->next++;
    t->objects.emplace(t->stockFont, std::move(font));
    auto brush = std::make_unique<Object>();
    brush->kind = Kind::Brush;
    brush->stock = true;
    brush->color = RGB(255, 255, 255);
    t->stockBrush = t->next++;
    t->objects.emplace(t->stockBrush, std::move(brush));
    return t;
  }();
  return *table;
}

// Lets a context's hold on an object go, freeing it when a delete was waiting for that.
void Release(HGDIOBJ handle) {
  // Callers hold Lock(). The `selected > 0` guard keeps the count from going below zero when a
  // context lets go of a stock object it was given without Hold (CreateCompatibleDC). A stock
  // object is never `deletePending`, so it is never erased here.
  Table& table = TheTable();
  auto found = table.objects.find(handle);
  if (found == table.objects.end()) return;
  Object& object = *found->second;
  if (object.selected > 0) --object.selected;
  if (object.selected == 0 && object.deletePending) table.objects.erase(found);
}

// Counts one more context using the object; DeleteObject only marks an object with a nonzero count
// and leaves it in the table. Callers hold Lock(). An unknown handle is ignored.
void Hold(HGDIOBJ handle) {
  Table& table = TheTable();
  if (auto found = table.objects.find(handle); found != table.objects.end()) ++found->second->selected;
}

}  // namespace

Object::~Object() {
  if (surface) cairo_surface_destroy(surface);
  if (region) cairo_region_destroy(region);
}

DeviceContext::~DeviceContext() {
  if (clip) cairo_region_destroy(clip);
}

std::mutex& Lock() { return TheTable().mutex; }

// Returns null for an unknown handle, a handle of another kind, or an object whose delete is
// pending. New calls therefore cannot pick up a deleted object, while contexts that still hold it
// keep drawing through TargetOf.
Object* Find(HGDIOBJ handle, Kind kind) {
  Table& table = TheTable();
  auto found = table.objects.find(handle);
  if (found == table.objects.end() || found->second->kind != kind || found->second->deletePending) return nullptr;
  return found->second.get();
}

DeviceContext* FindDC(HDC dc) {
  Table& table = TheTable();
  auto found = table.contexts.find(dc);
  return found == table.contexts.end() ? nullptr : found->second.get();
}

// A null object, such as a failed NewBitmap, yields handle 0 and consumes no number from the
// counter.
HGDIOBJ Add(std::unique_ptr<Object> object) {
  if (!object) return 0;
  Table& table = TheTable();
  const HGDIOBJ handle = table.next++;
  table.objects.emplace(handle, std::move(object));
  return handle;
}

// Refuses sizes outside 1..kMaxBitmapDimension. The new surface is painted with opaque black using
// the SOURCE operator, replacing the transparent zeroes cairo starts with, so every pixel has
// alpha 255.
std::unique_ptr<Object> NewBitmap(int32_t width, int32_t height) {
  if (width < 1 || height < 1 || width > kMaxBitmapDimension || height > kMaxBitmapDimension) return nullptr;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  auto object = std::make_unique<Object>();
  object->kind = Kind::Bitmap;
  object->surface = surface;
  return object;
}

// Looks up the context's bitmap straight in the table, not through Find, so a context can still
// draw to a bitmap whose delete is pending. An empty Target (null surface) means an unknown
// context or a bitmap without a surface. Callers hold Lock().
Target TargetOf(HDC dc) {
  Target target;
  DeviceContext* context = FindDC(dc);
  if (!context) return target;
  Table& table = TheTable();
  auto found = table.objects.find(context->bitmap);
  if (found == table.objects.end() || !found->second->surface) return target;
  target.surface = found->second->surface;
  target.origin = context->origin;
  target.clip = context->clip;
  return target;
}

// Moves drawing from context coordinates into surface coordinates by the context's origin, then
// clips. Because the clip is added after the translation, clip rectangles are in context
// coordinates. Every Begin is paired with End, which destroys the cairo_t.
cairo_t* Begin(const Target& target) {
  cairo_t* cr = cairo_create(target.surface);
  cairo_translate(cr, target.origin.x, target.origin.y);
  if (target.clip) {
    const int n = cairo_region_num_rectangles(target.clip);
    for (int i = 0; i < n; ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(target.clip, i, &r);
      cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    }
    cairo_clip(cr);  // no rectangles: everything is clipped away
  }
  return cr;
}

// The surface is fetched before cairo_destroy, because the cairo_t no longer exists after it.
// Flushing lets the direct pixel access in GetPixel, SetPixel and GetBitmapRows32 see what was
// drawn.
void End(cairo_t* cr) {
  cairo_surface_t* surface = cairo_get_target(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
}

// Sets the alpha byte of every pixel to 0xFF, so colour bytes copied in straight are treated as
// fully opaque. mark_dirty tells cairo the memory was changed outside it.
void MakeOpaque(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  uint8_t* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = data + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) row[4 * x + 3] = 0xFF;
  }
  cairo_surface_mark_dirty(surface);
}

}  // namespace gdi

using namespace gdi;

namespace {

void SetColor(cairo_t* cr, COLORREF color) {
  cairo_set_source_rgb(cr, GetRValue(color) / 255.0, GetGValue(color) / 255.0, GetBValue(color) / 255.0);
}

// The surface rectangle a context may touch, in the context's coordinates.
cairo_rectangle_int_t SurfaceBoundsInContext(const Target& target) {
  return {-target.origin.x, -target.origin.y, cairo_image_surface_get_width(target.surface),
          cairo_image_surface_get_height(target.surface)};
}

// A point counts only if it lies on the surface and, when the context has a clip, inside that
// clip. Example: with origin (10, 20), x = -10 is surface column 0 and is inside, while x = 90 is
// column 100 and is not.
bool Inside(const Target& target, int32_t x, int32_t y) {
  const cairo_rectangle_int_t bounds = SurfaceBoundsInContext(target);
  if (x < bounds.x || y < bounds.y || x >= bounds.x + bounds.width || y >= bounds.y + bounds.height) return false;
  return !target.clip || cairo_region_contains_point(target.clip, x, y);
}

// Only SRCCOPY is drawn; any other rop returns FALSE. Zero sizes, and a source rectangle that
// misses the surface, succeed without drawing. Negative sizes draw nothing. sx and sy map source
// units to destination units; a 20-wide source into 40 destination pixels gives sx = 2.
BOOL Blit(HDC dst, int32_t x, int32_t y, int32_t width, int32_t height, HDC src, int32_t xSrc, int32_t ySrc,
          int32_t widthSrc, int32_t heightSrc, DWORD rop) {
  if (rop != SRCCOPY) return FALSE;
  std::lock_guard<std::mutex> guard(Lock());
  const Target to = TargetOf(dst);
  const Target from = TargetOf(src);
  if (!to.surface || !from.surface) return FALSE;
  if (width == 0 || height == 0 || widthSrc == 0 || heightSrc == 0) return TRUE;
  const double sx = static_cast<double>(width) / widthSrc;
  const double sy = static_cast<double>(height) / heightSrc;

  // The part of the source rectangle that lies on the source surface, so nothing from outside it
  // (which would be transparent) is copied.
  const int32_t srcW = cairo_image_surface_get_width(from.surface);
  const int32_t srcH = cairo_image_surface_get_height(from.surface);
  // Source rectangle trimmed to the surface, in surface coordinates. Example: xSrc = -5, origin 0,
  // widthSrc = 20 on a surface at least 15 wide gives left = 0 and right = 15.
  double left = std::max<double>(xSrc + from.origin.x, 0);
  double top = std::max<double>(ySrc + from.origin.y, 0);
  double right = std::min<double>(xSrc + from.origin.x + static_cast<double>(widthSrc), srcW);
  double bottom = std::min<double>(ySrc + from.origin.y + static_cast<double>(heightSrc), srcH);
  if (widthSrc < 0 || heightSrc < 0 || right <= left || bottom <= top) return TRUE;

  // Copying within one surface needs a copy of the source first.
  cairo_surface_t* source = from.surface;
  bool copied = false;
  // Painting a surface onto itself would read pixels that the same paint is overwriting.
  // Overlapping source and destination areas therefore read from a snapshot, which is freed after
  // the paint.
  if (from.surface == to.surface) {
    source = cairo_surface_create_similar_image(from.surface, CAIRO_FORMAT_ARGB32, srcW, srcH);
    cairo_t* copy = cairo_create(source);
    cairo_set_source_surface(copy, from.surface, 0, 0);
    cairo_set_operator(copy, CAIRO_OPERATOR_SOURCE);
    cairo_paint(copy);
    cairo_destroy(copy);
    copied = true;
  }

  cairo_t* cr = Begin(to);
  // The clip covers only the destination image of the trimmed source. In the example above with sx
  // = 2, 5 source columns were cut off, so dx = x + 10 and the clip is 30 pixels wide.
  const double dx = x + (left - (xSrc + from.origin.x)) * sx;
  const double dy = y + (top - (ySrc + from.origin.y)) * sy;
  cairo_rectangle(cr, dx, dy, (right - left) * sx, (bottom - top) * sy);
  cairo_clip(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, sx, sy);
  cairo_set_source_surface(cr, source, -(xSrc + from.origin.x), -(ySrc + from.origin.y));
  // Whole-number scales such as 2, or whole-number shrinks such as 0.5, map pixels exactly and use
  // NEAREST. A scale like 1.5 is smoothed with BILINEAR. PAD repeats edge pixels, so smoothing at
  // the border never blends in transparent pixels from outside the source. SOURCE replaces
  // destination pixels, alpha included.
  const bool whole = std::abs(sx - std::round(sx)) < 1e-9 && std::abs(sy - std::round(sy)) < 1e-9;
  const bool wholeShrink = std::abs(1 / sx - std::round(1 / sx)) < 1e-9 && std::abs(1 / sy - std::round(1 / sy)) < 1e-9;
  cairo_pattern_set_filter(cairo_get_source(cr), whole || wholeShrink ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_BILINEAR);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  End(cr);
  if (copied) cairo_surface_destroy(source);
  return TRUE;
}

// First clears the whole target to transparent with SOURCE, which replaces NewBitmap's opaque
// black, then draws with OVER. The ring spans 0.35π to 2.15π, leaving a gap of 0.2π. The line
// width is at least 1 pixel; at size 16 it is 1.44. The notch stroke keeps the ring's red and
// width.
void DrawEmblem(cairo_t* cr, int32_t size) {
  // The suite's emblem: a dark disc with a ring and a notch, readable at 16 pixels.
  const double s = size;
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_arc(cr, s / 2, s / 2, s * 0.47, 0, 2 * M_PI);
  cairo_set_source_rgb(cr, 0.09, 0.10, 0.13);
  cairo_fill(cr);
  cairo_set_line_width(cr, std::max(1.0, s * 0.09));
  cairo_arc(cr, s / 2, s / 2, s * 0.30, 0.35 * M_PI, 2.15 * M_PI);
  cairo_set_source_rgb(cr, 0.86, 0.12, 0.16);
  cairo_stroke(cr);
  cairo_move_to(cr, s * 0.56, s * 0.56);
  cairo_line_to(cr, s * 0.80, s * 0.80);
  cairo_stroke(cr);
}

}  // namespace

// Returns 0 for a size NewBitmap refuses.
HBITMAP CreateBitmap32(int32_t width, int32_t height) {
  std::lock_guard<std::mutex> guard(Lock());
  return Add(NewBitmap(width, height));
}

HBITMAP CreateCompatibleBitmap(HDC, int32_t width, int32_t height) { return CreateBitmap32(width, height); }

// bmWidthBytes is width*4, the packed row size used by GetBitmapRows32 and SetBitmapBits32, not
// cairo's stride, which may be larger.
BOOL GetObject(HBITMAP bitmap, BITMAP* out) {
  std::lock_guard<std::mutex> guard(Lock());
  Object* object = Find(bitmap, Kind::Bitmap);
  if (!object || !out) return FALSE;
  out->bmWidth = cairo_image_surface_get_width(object->surface);
  out->bmHeight = cairo_image_surface_get_height(object->surface);
  out->bmWidthBytes = out->bmWidth * 4;
  out->bmPlanes = 1;
  out->bmBitsPixel = 32;
  return TRUE;
}

// Rows are packed top to bottom, width*4 bytes each, with no stride padding. An empty vector means
// an unknown handle or a failed read.
std::vector<uint8_t> GetBitmapBits32(HBITMAP bitmap) {
  BITMAP info;
  if (!GetObject(bitmap, &info)) return {};
  std::vector<uint8_t> out(static_cast<size_t>(info.bmWidth) * info.bmHeight * 4);
  if (!GetBitmapRows32(bitmap, 0, info.bmHeight, out)) return {};
  return out;
}

// `first > height - count` rejects ranges past the last row without computing first + count.
// Example: height 10, first 8, count 3 gives 8 > 7, which is refused. rowBytes is never zero
// because bitmaps are at least 1 pixel wide. out may be larger than needed.
BOOL GetBitmapRows32(HBITMAP bitmap, int32_t first, int32_t count, std::span<uint8_t> out) {
  std::lock_guard<std::mutex> guard(Lock());
  Object* object = Find(bitmap, Kind::Bitmap);
  if (!object) return FALSE;
  cairo_surface_t* surface = object->surface;
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  if (first < 0 || count < 0 || first > height - count || out.size() / rowBytes < static_cast<size_t>(count))
    return FALSE;
  cairo_surface_flush(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const uint8_t* data = cairo_image_surface_get_data(surface);
  for (int32_t y = 0; y < count; ++y)
    std::memcpy(out.data() + static_cast<size_t>(y) * rowBytes, data + static_cast<ptrdiff_t>(first + y) * stride,
                rowBytes);
  return TRUE;
}

// pixels must be exactly width*height*4 packed bytes; any other size returns FALSE and leaves the
// bitmap unchanged. MakeOpaque then sets every alpha byte to 0xFF, so alpha values in the input
// are not kept.
BOOL SetBitmapBits32(HBITMAP bitmap, std::span<const uint8_t> pixels) {
  std::lock_guard<std::mutex> guard(Lock());
  Object* object = Find(bitmap, Kind::Bitmap);
  if (!object) return FALSE;
  cairo_surface_t* surface = object->surface;
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  if (pixels.size() != static_cast<size_t>(width) * height * 4) return FALSE;
  cairo_surface_flush(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  uint8_t* data = cairo_image_surface_get_data(surface);
  for (int y = 0; y < height; ++y)
    std::memcpy(data + static_cast<ptrdiff_t>(y) * stride, pixels.data() + static_cast<size_t>(y) * width * 4,
                static_cast<size_t>(width) * 4);
  cairo_surface_mark_dirty(surface);
  MakeOpaque(surface);
  return TRUE;
}

// Returns FALSE for stock objects, unknown handles and a second delete. An object still selected
// into a context is only marked; Release frees it once the last context lets go.
BOOL DeleteObject(HGDIOBJ handle) {
  std::lock_guard<std::mutex> guard(Lock());
  auto& objects = TheTable().objects;
  auto found = objects.find(handle);
  if (found == objects.end() || found->second->stock || found->second->deletePending) return FALSE;
  if (found->second->selected > 0)
    found->second->deletePending = true;
  else
    objects.erase(found);
  return TRUE;
}

// A memory context starts with the three stock objects without calling Hold on them. Its `memory`
// flag is what lets SelectObject swap its bitmap.
HDC CreateCompatibleDC(HDC) {
  std::lock_guard<std::mutex> guard(Lock());
  Table& table = TheTable();
  auto context = std::make_unique<DeviceContext>();
  context->memory = true;
  context->bitmap = table.stockBitmap;
  context->font = table.stockFont;
  context->brush = table.stockBrush;
  const HDC dc = table.next++;
  table.contexts.emplace(dc, std::move(context));
  return dc;
}

// Draws onto an existing bitmap at an origin. It is not a memory context, so SelectObject refuses
// bitmaps for it. The clip region is copied, so deleting the region handle afterwards does not
// change it; an invalid clip handle means no clip. Hold keeps the bitmap from being freed until
// DeleteDC.
HDC CreateSurfaceDC(HBITMAP surface, POINT origin, HRGN clip) {
  std::lock_guard<std::mutex> guard(Lock());
  Table& table = TheTable();
  if (!Find(surface, Kind::Bitmap)) return 0;
  auto context = std::make_unique<DeviceContext>();
  context->bitmap = surface;
  context->font = table.stockFont;
  context->brush = table.stockBrush;
  context->origin = origin;
  if (Object* region = Find(clip, Kind::Region)) context->clip = cairo_region_copy(region->region);
  Hold(surface);
  const HDC dc = table.next++;
  table.contexts.emplace(dc, std::move(context));
  return dc;
}

// Lets go of the bitmap, font and brush; a delete waiting on any of them completes here. The
// context's own clip copy is destroyed with the DeviceContext.
BOOL DeleteDC(HDC dc) {
  std::lock_guard<std::mutex> guard(Lock());
  Table& table = TheTable();
  auto found = table.contexts.find(dc);
  if (found == table.contexts.end()) return FALSE;
  DeviceContext& context = *found->second;
  for (HGDIOBJ held : {context.bitmap, context.font, context.brush}) Release(held);
  table.contexts.erase(found);
  return TRUE;
}

// Returns the previously selected handle, or 0 on failure: unknown context or handle, pending
// delete, an icon, or a bitmap for a non-memory context. Selecting a region copies it into the
// clip without holding it, and reports SIMPLEREGION for at most one rectangle.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ handle) {
  std::lock_guard<std::mutex> guard(Lock());
  DeviceContext* context = FindDC(dc);
  if (!context) return 0;
  auto& objects = TheTable().objects;
  auto found = objects.find(handle);
  if (found == objects.end() || found->second->deletePending) return 0;
  Object& object = *found->second;
  HGDIOBJ* slot = nullptr;
  switch (object.kind) {
    case Kind::Bitmap:
      if (!context->memory) return 0;
      slot = &context->bitmap;
      break;
    case Kind::Font:
      slot = &context->font;
      break;
    case Kind::Brush:
      slot = &context->brush;
      break;
    case Kind::Region: {
      if (context->clip) cairo_region_destroy(context->clip);
      context->clip = cairo_region_copy(object.region);
      return cairo_region_num_rectangles(context->clip) <= 1 ? SIMPLEREGION : COMPLEXREGION;
    }
    case Kind::Icon:
      return 0;
  }
  const HGDIOBJ previous = *slot;
  // Reselecting the current object returns at once so its use count is not changed.
  if (previous == handle) return previous;
  Hold(handle);
  *slot = handle;
  // The previous handle number is returned even if this Release has just freed its object.
  Release(previous);
  return previous;
}

// Returns a new region object holding a copy of the clip; the caller deletes it with DeleteObject.
// Returns 0 when the context has no clip.
HRGN GetClipRgn(HDC dc) {
  std::lock_guard<std::mutex> guard(Lock());
  DeviceContext* context = FindDC(dc);
  if (!context || !context->clip) return 0;
  auto object = std::make_unique<Object>();
  object->kind = Kind::Region;
  object->region = cairo_region_copy(context->clip);
  return Add(std::move(object));
}

// Returns 0 for surface contexts, whose bitmap is fixed.
HBITMAP GetCurrentBitmap(HDC dc) {
  std::lock_guard<std::mutex> guard(Lock());
  DeviceContext* context = FindDC(dc);
  return context && context->memory ? context->bitmap : 0;
}

// Only the low 24 colour bits are kept. The previous colour is returned, or CLR_INVALID for an
// unknown context.
COLORREF SetTextColor(HDC dc, COLORREF color) {
  std::lock_guard<std::mutex> guard(Lock());
  DeviceContext* context = FindDC(dc);
  if (!context) return CLR_INVALID;
  return std::exchange(context->textColor, color & 0xFFFFFF);
}

COLORREF SetBkColor(HDC dc, COLORREF color) {
  std::lock_guard<std::mutex> guard(Lock());
  DeviceContext* context = FindDC(dc);
  if (!context) return CLR_INVALID;
  return std::exchange(context->bkColor, color & 0xFFFFFF);
}

// Returns 0 for an unknown context or for a mode other than TRANSPARENT or OPAQUE.
int32_t SetBkMode(HDC dc, int32_t mode) {
  std::lock_guard<std::mutex> guard(Lock());
  DeviceContext* context = FindDC(dc);
  if (!context || (mode != TRANSPARENT && mode != OPAQUE)) return 0;
  return std::exchange(context->bkMode, mode);
}

// Equal sizes give a scale of 1, so the copy uses nearest-pixel sampling.
BOOL BitBlt(HDC dst, int32_t x, int32_t y, int32_t width, int32_t height, HDC src, int32_t xSrc, int32_t ySrc,
            DWORD rop) {
  return Blit(dst, x, y, width, height, src, xSrc, ySrc, width, height, rop);
}

BOOL StretchBlt(HDC dst, int32_t x, int32_t y, int32_t width, int32_t height, HDC src, int32_t xSrc, int32_t ySrc,
                int32_t widthSrc, int32_t heightSrc, DWORD rop) {
  return Blit(dst, x, y, width, height, src, xSrc, ySrc, widthSrc, heightSrc, rop);
}

HBRUSH CreateSolidBrush(COLORREF color) {
  std::lock_guard<std::mutex> guard(Lock());
  auto object = std::make_unique<Object>();
  object->kind = Kind::Brush;
  object->color = color & 0xFFFFFF;
  return Add(std::move(object));
}

// Returns 0 for an unknown context, unknown brush or null rect. An empty or inverted rect succeeds
// without drawing. SOURCE writes the brush colour opaque, replacing what was there.
int32_t FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
  std::lock_guard<std::mutex> guard(Lock());
  const Target target = TargetOf(dc);
  Object* fill = Find(brush, Kind::Brush);
  if (!target.surface || !fill || !rect) return 0;
  if (rect->right <= rect->left || rect->bottom <= rect->top) return 1;
  cairo_t* cr = Begin(target);
  cairo_rectangle(cr, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top);
  SetColor(cr, fill->color);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_fill(cr);
  End(cr);
  return 1;
}

// x and y are context coordinates, offset by the origin into the surface. Bytes 0..2 of the pixel
// are blue, green and red, as SetPixel stores them.
COLORREF GetPixel(HDC dc, int32_t x, int32_t y) {
  std::lock_guard<std::mutex> guard(Lock());
  const Target target = TargetOf(dc);
  if (!target.surface || !Inside(target, x, y)) return CLR_INVALID;
  cairo_surface_flush(target.surface);
  const uint8_t* p = cairo_image_surface_get_data(target.surface) +
                     static_cast<ptrdiff_t>(y + target.origin.y) * cairo_image_surface_get_stride(target.surface) +
                     static_cast<ptrdiff_t>(x + target.origin.x) * 4;
  return RGB(p[2], p[1], p[0]);
}

// Also sets alpha to 0xFF, so the pixel is opaque. Returns the colour as stored, with the top byte
// masked off.
COLORREF SetPixel(HDC dc, int32_t x, int32_t y, COLORREF color) {
  std::lock_guard<std::mutex> guard(Lock());
  const Target target = TargetOf(dc);
  if (!target.surface || !Inside(target, x, y)) return CLR_INVALID;
  cairo_surface_flush(target.surface);
  uint8_t* p = cairo_image_surface_get_data(target.surface) +
               static_cast<ptrdiff_t>(y + target.origin.y) * cairo_image_surface_get_stride(target.surface) +
               static_cast<ptrdiff_t>(x + target.origin.x) * 4;
  p[0] = GetBValue(color);
  p[1] = GetGValue(color);
  p[2] = GetRValue(color);
  p[3] = 0xFF;
  cairo_surface_mark_dirty(target.surface);
  return color & 0xFFFFFF;
}

// The icon receives its own copy of the pixels, so it is unaffected by later changes to, or
// deletion of, the bitmap.
HICON CreateIconFromBitmap(HBITMAP bitmap) {
  std::lock_guard<std::mutex> guard(Lock());
  Object* source = Find(bitmap, Kind::Bitmap);
  if (!source) return 0;
  auto icon = NewBitmap(cairo_image_surface_get_width(source->surface), cairo_image_surface_get_height(source->surface));
  if (!icon) return 0;
  cairo_t* cr = cairo_create(icon->surface);
  cairo_set_source_surface(cr, source->surface, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  End(cr);
  icon->kind = Kind::Icon;
  return Add(std::move(icon));
}

// The identifier is ignored; every icon is the emblem. The size is clamped to 1..256, so 0 becomes
// 1 and 300 becomes 256.
HICON LoadIconW(uint32_t, int32_t size) {
  std::lock_guard<std::mutex> guard(Lock());
  auto icon = NewBitmap(std::clamp(size, 1, 256), std::clamp(size, 1, 256));
  if (!icon) return 0;
  cairo_t* cr = cairo_create(icon->surface);
  DrawEmblem(cr, std::clamp(size, 1, 256));
  End(cr);
  icon->kind = Kind::Icon;
  return Add(std::move(icon));
}

// The kind check runs under its own lock so that DeleteObject, which takes the lock itself, never
// removes a non-icon object through this call.
BOOL DestroyIcon(HICON icon) {
  {
    std::lock_guard<std::mutex> guard(Lock());
    if (!Find(icon, Kind::Icon)) return FALSE;
  }
  return DeleteObject(icon);
}

BOOL GetIconSize(HICON icon, SIZE* size) {
  std::lock_guard<std::mutex> guard(Lock());
  Object* object = Find(icon, Kind::Icon);
  if (!object || !size) return FALSE;
  *size = {cairo_image_surface_get_width(object->surface), cairo_image_surface_get_height(object->surface)};
  return TRUE;
}

// Drawn with cairo's default OVER operator, so the icon's transparent parts leave the destination
// showing. x and y are in context coordinates.
BOOL DrawIcon(HDC dc, int32_t x, int32_t y, HICON icon) {
  std::lock_guard<std::mutex> guard(Lock());
  const Target target = TargetOf(dc);
  Object* object = Find(icon, Kind::Icon);
  if (!target.surface || !object) return FALSE;
  cairo_t* cr = Begin(target);
  cairo_set_source_surface(cr, object->surface, x, y);
  cairo_paint(cr);
  End(cr);
  return TRUE;
}

}  // namespace qm::win
