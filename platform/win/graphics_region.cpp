// Regions on cairo's (pixman's) banded rectangle regions.
#include <algorithm>

#include "platform/win/graphics.h"
#include "platform/win/graphics_internal.h"

namespace qm::win {

using namespace gdi;

namespace {

// Maps the rectangle count to the region kind: 0 gives NULLREGION, 1 gives SIMPLEREGION, and more
// gives COMPLEXREGION. An L shape, once split into bands, has two rectangles and so counts as
// complex.
int32_t KindOf(const cairo_region_t* region) {
  const int n = cairo_region_num_rectangles(region);
  return n == 0 ? NULLREGION : n == 1 ? SIMPLEREGION : COMPLEXREGION;
}

// The rectangle with its sides in order, as cairo's (x, y, width, height); empty when it has no area.
cairo_rectangle_int_t Ordered(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  // The sides are widened to 64 bits so that r - l cannot overflow. After clamping to ±kLimit,
  // width is at most 0x7FFFFFFE and fits an int. For example, left 10 and right -5 give x -5 and
  // width 15.
  const int64_t l = std::min(left, right);
  const int64_t r = std::max(left, right);
  const int64_t t = std::min(top, bottom);
  const int64_t b = std::max(top, bottom);
  // Pixman keeps coordinates in 16.16-safe ranges; wider rectangles are cut to them.
  constexpr int64_t kLimit = 0x3FFFFFFF;
  const int64_t cl = std::clamp<int64_t>(l, -kLimit, kLimit);
  const int64_t ct = std::clamp<int64_t>(t, -kLimit, kLimit);
  const int64_t cr = std::clamp<int64_t>(r, -kLimit, kLimit);
  const int64_t cb = std::clamp<int64_t>(b, -kLimit, kLimit);
  return {static_cast<int>(cl), static_cast<int>(ct), static_cast<int>(cr - cl), static_cast<int>(cb - ct)};
}

// RegionRectanglesCombined's count (under the graphics lock).
uint64_t g_rectanglesCombined = 0;

// Takes ownership of the region. A region that cairo failed to build is destroyed and yields
// handle 0. Add needs the lock held, so callers take it first.
HRGN AddRegion(cairo_region_t* region) {
  if (cairo_region_status(region) != CAIRO_STATUS_SUCCESS) {
    cairo_region_destroy(region);
    return 0;
  }
  auto object = std::make_unique<Object>();
  object->kind = Kind::Region;
  object->region = region;
  return Add(std::move(object));
}

}  // namespace

HRGN CreateRectRgn(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  const cairo_rectangle_int_t rect = Ordered(left, top, right, bottom);
  std::lock_guard<std::mutex> guard(Lock());
  // A rectangle with no area after ordering, such as left equal to right, makes an empty region
  // rather than an error.
  return AddRegion(rect.width > 0 && rect.height > 0 ? cairo_region_create_rectangle(&rect) : cairo_region_create());
}

HRGN ExtCreateRegion(const RGNDATAHEADER& header, std::span<const RECT> rects) {
  // Only the first nCount rectangles are read. Ones with no area are dropped. An empty list still
  // makes a valid empty region.
  if (header.dwSize != 32 || header.iType != RDH_RECTANGLES || header.nCount > rects.size()) return 0;
  std::vector<cairo_rectangle_int_t> list;
  list.reserve(header.nCount);
  for (const RECT& r : rects.first(header.nCount)) {
    const cairo_rectangle_int_t rect = Ordered(r.left, r.top, r.right, r.bottom);
    if (rect.width > 0 && rect.height > 0) list.push_back(rect);
  }
  std::lock_guard<std::mutex> guard(Lock());
  return AddRegion(cairo_region_create_rectangles(list.data(), static_cast<int>(list.size())));
}

int32_t CombineRgn(HRGN dst, HRGN a, HRGN b, int32_t mode) {
  // The mode is checked before taking the lock, so a bad mode fails without looking up any handle.
  if (mode < RGN_AND || mode > RGN_COPY) return RGN_ERROR;
  std::lock_guard<std::mutex> guard(Lock());
  Object* target = Find(dst, Kind::Region);
  Object* first = Find(a, Kind::Region);
  // RGN_COPY never looks at b, so any value there is accepted.
  Object* second = mode == RGN_COPY ? first : Find(b, Kind::Region);
  if (!target || !first || !second) return RGN_ERROR;
  // Counts every rectangle read as input. A copy counts only the source.
  g_rectanglesCombined += static_cast<uint64_t>(cairo_region_num_rectangles(first->region));
  if (mode != RGN_COPY) g_rectanglesCombined += static_cast<uint64_t>(cairo_region_num_rectangles(second->region));
  // dst = dst op b (a region built up piece by piece) works on dst itself: copying it first would
  // cost all its rectangles again.
  const bool inPlace = target == first && mode != RGN_COPY;
  // The copy may fail on memory, so its status is checked before any operation runs.
  cairo_region_t* result = inPlace ? target->region : cairo_region_copy(first->region);
  cairo_status_t status = cairo_region_status(result);
  if (status == CAIRO_STATUS_SUCCESS) {
    switch (mode) {
      case RGN_AND:
        status = cairo_region_intersect(result, second->region);
        break;
      case RGN_OR:
        status = cairo_region_union(result, second->region);
        break;
      case RGN_XOR:
        status = cairo_region_xor(result, second->region);
        break;
      case RGN_DIFF:
        status = cairo_region_subtract(result, second->region);
        break;
      default:
        break;
    }
  }
  if (status != CAIRO_STATUS_SUCCESS) {
    // Out of memory. A region worked on in place is left empty, never broken.
    cairo_region_destroy(result);
    // The destroyed region was the target's own. An empty one takes its place so the handle stays
    // usable.
    if (inPlace) target->region = cairo_region_create();
    return RGN_ERROR;
  }
  // The old region is released only after success, so a failed combine into another region leaves
  // dst as it was.
  if (!inPlace) {
    cairo_region_destroy(target->region);
    target->region = result;
  }
  return KindOf(result);
}

uint64_t RegionRectanglesCombined() {
  std::lock_guard<std::mutex> guard(Lock());
  return g_rectanglesCombined;
}

int32_t GetRgnBox(HRGN region, RECT* box) {
  std::lock_guard<std::mutex> guard(Lock());
  Object* object = Find(region, Kind::Region);
  if (!object || !box) return RGN_ERROR;
  cairo_rectangle_int_t extents;
  // An empty region reports an all-zero box whatever extents cairo gives. The return is then
  // NULLREGION.
  cairo_region_get_extents(object->region, &extents);
  *box = cairo_region_is_empty(object->region)
             ? RECT{}
             : RECT{extents.x, extents.y, extents.x + extents.width, extents.y + extents.height};
  return KindOf(object->region);
}

BOOL PtInRegion(HRGN region, int32_t x, int32_t y) {
  std::lock_guard<std::mutex> guard(Lock());
  Object* object = Find(region, Kind::Region);
  // An unknown handle, or a handle of another kind, reads as not containing the point.
  return object && cairo_region_contains_point(object->region, x, y) ? TRUE : FALSE;
}

BOOL EqualRgn(HRGN a, HRGN b) {
  std::lock_guard<std::mutex> guard(Lock());
  Object* first = Find(a, Kind::Region);
  Object* second = Find(b, Kind::Region);
  // Two unknown handles are never equal. Both must be known regions.
  return first && second && cairo_region_equal(first->region, second->region) ? TRUE : FALSE;
}

int32_t OffsetRgn(HRGN region, int32_t dx, int32_t dy) {
  std::lock_guard<std::mutex> guard(Lock());
  Object* object = Find(region, Kind::Region);
  if (!object) return RGN_ERROR;
  // Moves the region in place. Its kind is unchanged except when the count itself changes.
  cairo_region_translate(object->region, dx, dy);
  return KindOf(object->region);
}

// Converts cairo's width and height to right and bottom. An unknown handle yields the same empty
// vector as an empty region.
std::vector<RECT> GetRegionRects(HRGN region) {
  std::lock_guard<std::mutex> guard(Lock());
  Object* object = Find(region, Kind::Region);
  if (!object) return {};
  const int n = cairo_region_num_rectangles(object->region);
  std::vector<RECT> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(object->region, i, &r);
    out.push_back({r.x, r.y, r.x + r.width, r.y + r.height});
  }
  return out;
}

}  // namespace qm::win
