// The graphics layer's object table, shared by its sources (graphics*.cpp, picture.cpp). Not for
// callers outside the layer: they go through graphics.h.
#pragma once

#include <cairo.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/win/graphics.h"

namespace qm::win::gdi {

enum class Kind { Bitmap, Region, Font, Brush, Icon };

// One object behind a handle. Owns its cairo resources.
struct Object {
  Kind kind = Kind::Bitmap;
  bool stock = false;          // never deleted
  int selected = 0;            // contexts that hold it
  bool deletePending = false;  // DeleteObject came while it was selected
  cairo_surface_t* surface = nullptr;  // Bitmap, Icon: an ARGB32 image surface
  cairo_region_t* region = nullptr;    // Region
  std::u16string face;                 // Font
  int32_t height = 0;                  // Font
  int32_t weight = FW_NORMAL;          // Font
  COLORREF color = 0;                  // Brush

  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ~Object();
};

struct DeviceContext {
  bool memory = false;     // a memory context: draws into `bitmap`
  HBITMAP bitmap = 0;      // memory context: the selected bitmap; surface context: the surface
  HFONT font = 0;
  HBRUSH brush = 0;
  COLORREF textColor = 0;
  COLORREF bkColor = RGB(255, 255, 255);
  int32_t bkMode = OPAQUE;
  POINT origin;                      // where the context's (0, 0) lies on the surface
  cairo_region_t* clip = nullptr;    // in the context's coordinates; null: none
  ~DeviceContext();
};

// Everything below runs with Lock() held.
std::mutex& Lock();
// The object of that kind behind the handle, or null.
Object* Find(HGDIOBJ handle, Kind kind);
DeviceContext* FindDC(HDC dc);
HGDIOBJ Add(std::unique_ptr<Object> object);
// A bitmap object around a new opaque surface of that size (null when it cannot be made).
std::unique_ptr<Object> NewBitmap(int32_t width, int32_t height);

// Where a context's drawing lands: its surface, with the context's origin and clip applied.
struct Target {
  cairo_surface_t* surface = nullptr;
  POINT origin;
  const cairo_region_t* clip = nullptr;
};
// Null surface when the context is unknown or has nothing to draw into.
Target TargetOf(HDC dc);
// A cairo context on the target in the DC's coordinates, clipped to the clip and the surface.
cairo_t* Begin(const Target& target);
// Ends drawing: flushes the surface so its bytes can be read directly.
void End(cairo_t* cr);

// Sets every pixel's alpha to 255 (after a decode or a write of raw bytes).
void MakeOpaque(cairo_surface_t* surface);

}  // namespace qm::win::gdi
