// Graphics: bitmaps, device contexts, drawing, text, regions and picture files, as the programs
// call them on the original platform, drawn off-screen here.
//
// - Bitmaps are 32 bits a pixel: bytes B, G, R, A, top row first, rows of 4 x width bytes. Every
//   bitmap made or loaded here is opaque (A = 255); drawing keeps it so.
// - A device context (HDC) draws into the bitmap selected into it (a memory context), or into a
//   window's surface (GetDC and BeginPaint in window.h) at the window's origin, clipped to it.
// - Regions are sets of pixels built from rectangles; combining them is exact.
// - Picture files (BMP, JPEG, GIF; the first frame of a GIF): BMP is read here, JPEG decoded with
//   libjpeg-turbo and GIF with giflib; their size is checked before their pixels are allocated (at
//   most kMaxPictureDimension a side and kMaxPicturePixels in all).
// - Text is laid out with pango: the face asked for falls back to what the machine has.
// - Drawing is done with cairo. Each call is complete and thread-safe; a handle stays valid until
//   DeleteObject (DeleteDC for contexts), and a handle is never reused within a process.
//
// What the original platform offers beyond this (palettes, pens and paths, mapping modes, raster
// operations other than a copy) is not here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/window_types.h"

namespace qm::win {

using HGDIOBJ = uintptr_t;
using HBITMAP = HGDIOBJ;
using HRGN = HGDIOBJ;
using HFONT = HGDIOBJ;
using HBRUSH = HGDIOBJ;
using HICON = HGDIOBJ;
using HDC = uintptr_t;
// 0x00BBGGRR, red in the lowest byte.
using COLORREF = uint32_t;

constexpr COLORREF RGB(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}
constexpr uint8_t GetRValue(COLORREF c) { return static_cast<uint8_t>(c); }
constexpr uint8_t GetGValue(COLORREF c) { return static_cast<uint8_t>(c >> 8); }
constexpr uint8_t GetBValue(COLORREF c) { return static_cast<uint8_t>(c >> 16); }

// A side of a picture file, and a picture's pixel count, beyond which it is not decoded.
inline constexpr int32_t kMaxPictureDimension = 16384;
inline constexpr int64_t kMaxPicturePixels = int64_t{1} << 25;
// A bitmap made here is at most this large a side.
inline constexpr int32_t kMaxBitmapDimension = 32767;

// ---- Objects ----

// What GetObject reports of a bitmap.
struct BITMAP {
  int32_t bmWidth = 0;
  int32_t bmHeight = 0;
  int32_t bmWidthBytes = 0;  // 4 x width
  uint16_t bmPlanes = 1;
  uint16_t bmBitsPixel = 32;
};

// An opaque black bitmap of that size; 0 when a side is not in 1 .. kMaxBitmapDimension.
HBITMAP CreateBitmap32(int32_t width, int32_t height);
// CreateCompatibleBitmap: every bitmap is 32-bit, so the context is not consulted.
HBITMAP CreateCompatibleBitmap(HDC dc, int32_t width, int32_t height);
// FALSE when the handle is not a bitmap.
BOOL GetObject(HBITMAP bitmap, BITMAP* out);
// A copy of the bitmap's pixels (B, G, R, A, top row first); empty when it is not a bitmap.
std::vector<uint8_t> GetBitmapBits32(HBITMAP bitmap);
// GetDIBits of a band: rows first to first + count - 1 of the pixels into out (4 x width bytes a
// row), so a large bitmap is read without a second copy of it whole. FALSE when it is not a bitmap,
// the rows lie outside it or out is too small.
BOOL GetBitmapRows32(HBITMAP bitmap, int32_t first, int32_t count, std::span<uint8_t> out);
// Replaces the pixels (A is forced to 255); FALSE when the size does not match the bitmap's.
BOOL SetBitmapBits32(HBITMAP bitmap, std::span<const uint8_t> pixels);
// Frees a bitmap, region, font, brush or icon. FALSE for an unknown handle or a stock object
// (which stays). A bitmap still selected into a context is freed when the context lets it go.
BOOL DeleteObject(HGDIOBJ object);

// ---- Device contexts ----

// A memory context with a 1 x 1 stock bitmap selected. The argument is not consulted.
HDC CreateCompatibleDC(HDC dc);
BOOL DeleteDC(HDC dc);
// Selects a bitmap, font or brush into the context; returns the one it replaces (0 on failure).
// A region selected makes a copy of it the context's clip (returns SIMPLEREGION or COMPLEXREGION).
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
// The context's clip region (a copy, in the context's coordinates) or 0 when it has none.
HRGN GetClipRgn(HDC dc);
// The bitmap a memory context draws into (its stock bitmap when none was selected); 0 otherwise.
HBITMAP GetCurrentBitmap(HDC dc);

// SetTextColor and SetBkColor return the previous colour (CLR_INVALID for an unknown context).
inline constexpr COLORREF CLR_INVALID = 0xFFFFFFFF;
COLORREF SetTextColor(HDC dc, COLORREF color);
COLORREF SetBkColor(HDC dc, COLORREF color);
// TRANSPARENT: text is drawn without its background; OPAQUE (the default) fills it with the
// background colour first. Returns the previous mode, 0 for an unknown context.
inline constexpr int32_t TRANSPARENT = 1;
inline constexpr int32_t OPAQUE = 2;
int32_t SetBkMode(HDC dc, int32_t mode);

// ---- Drawing ----

inline constexpr DWORD SRCCOPY = 0x00CC0020;
// Copies width x height pixels from the source context at (xSrc, ySrc) to the target at (x, y),
// clipped to both. Only SRCCOPY is known; FALSE otherwise or for an unknown context.
BOOL BitBlt(HDC dst, int32_t x, int32_t y, int32_t width, int32_t height, HDC src, int32_t xSrc, int32_t ySrc,
            DWORD rop);
// The same, scaling the source rectangle to the target one (nearest pixel when shrinking or
// growing by whole factors, bilinear otherwise).
BOOL StretchBlt(HDC dst, int32_t x, int32_t y, int32_t width, int32_t height, HDC src, int32_t xSrc,
                int32_t ySrc, int32_t widthSrc, int32_t heightSrc, DWORD rop);
// A brush of one colour.
HBRUSH CreateSolidBrush(COLORREF color);
// Fills the rectangle with the brush; 0 on failure.
int32_t FillRect(HDC dc, const RECT* rect, HBRUSH brush);
// The colour at a point of the context's bitmap or window surface; CLR_INVALID outside it.
COLORREF GetPixel(HDC dc, int32_t x, int32_t y);
// Sets one pixel; returns the colour set, or CLR_INVALID outside the context.
COLORREF SetPixel(HDC dc, int32_t x, int32_t y, COLORREF color);

// An icon: a picture drawn with its alpha over what is there.
// A copy of the bitmap as an icon (all opaque); 0 for no bitmap.
HICON CreateIconFromBitmap(HBITMAP bitmap);
// The suite's built-in icon of that resource id, size x size pixels (a drawn emblem: there are no
// resource files here).
HICON LoadIconW(uint32_t resourceId, int32_t size = 32);
BOOL DestroyIcon(HICON icon);
// The icon's size; FALSE for an unknown icon.
BOOL GetIconSize(HICON icon, SIZE* size);
// Draws the icon with its top left corner at (x, y).
BOOL DrawIcon(HDC dc, int32_t x, int32_t y, HICON icon);

// ---- Text ----

inline constexpr int32_t FW_NORMAL = 400;
inline constexpr int32_t FW_BOLD = 700;
// A font of that face, height in pixels (a negative height means the same size), and weight
// (100 .. 900; 0 is FW_NORMAL). An unknown face falls back to what is installed.
HFONT CreateFontW(int32_t height, int32_t weight, std::u16string_view face);

// DrawTextW formats.
inline constexpr UINT DT_LEFT = 0x0000;
inline constexpr UINT DT_TOP = 0x0000;
inline constexpr UINT DT_CENTER = 0x0001;
inline constexpr UINT DT_RIGHT = 0x0002;
inline constexpr UINT DT_VCENTER = 0x0004;
inline constexpr UINT DT_BOTTOM = 0x0008;
inline constexpr UINT DT_WORDBREAK = 0x0010;
inline constexpr UINT DT_SINGLELINE = 0x0020;
inline constexpr UINT DT_CALCRECT = 0x0400;
inline constexpr UINT DT_NOPREFIX = 0x0800;
inline constexpr UINT DT_END_ELLIPSIS = 0x8000;
// Draws the text in the rectangle with the context's font and colours. DT_END_ELLIPSIS ends a text
// too wide for the rectangle with "…"; DT_VCENTER and DT_BOTTOM act on single lines; lines break
// only with DT_WORDBREAK or at line breaks. DT_CALCRECT draws nothing and sets the rectangle's
// right and bottom to fit the text (with DT_WORDBREAK, wrapped at the rectangle's width). Returns
// the text's height, 0 on failure.
int32_t DrawTextW(HDC dc, std::u16string_view text, RECT* rect, UINT format);
// One line of text with its top left corner at (x, y).
BOOL TextOutW(HDC dc, int32_t x, int32_t y, std::u16string_view text);
// The size one line of the text takes with the context's font.
BOOL GetTextExtentPoint32W(HDC dc, std::u16string_view text, SIZE* size);

// ---- Regions ----

// CombineRgn modes and region kinds.
inline constexpr int32_t RGN_AND = 1;
inline constexpr int32_t RGN_OR = 2;
inline constexpr int32_t RGN_XOR = 3;
inline constexpr int32_t RGN_DIFF = 4;
inline constexpr int32_t RGN_COPY = 5;
inline constexpr int32_t RGN_ERROR = 0;
inline constexpr int32_t NULLREGION = 1;
inline constexpr int32_t SIMPLEREGION = 2;
inline constexpr int32_t COMPLEXREGION = 3;

// The header of a rectangle list for ExtCreateRegion.
inline constexpr DWORD RDH_RECTANGLES = 1;
struct RGNDATAHEADER {
  DWORD dwSize = 32;
  DWORD iType = RDH_RECTANGLES;
  DWORD nCount = 0;    // rectangles that follow
  DWORD nRgnSize = 0;  // bytes of rectangles (not consulted)
  RECT rcBound;        // not consulted: the region is what the rectangles cover
};

// A rectangle region (sides swapped into order); an empty one when it has no area.
HRGN CreateRectRgn(int32_t left, int32_t top, int32_t right, int32_t bottom);
// The union of the first header.nCount rectangles. 0 when the header is not of type
// RDH_RECTANGLES with dwSize 32 or names more rectangles than given.
HRGN ExtCreateRegion(const RGNDATAHEADER& header, std::span<const RECT> rects);
// dst = a combined with b (b is not consulted for RGN_COPY); dst may be a or b. The kind of the
// result, RGN_ERROR for an unknown handle or mode (dst left as it was). It costs the rectangles of
// both; dst = dst op b works on dst in place, so when that fails for want of memory, dst is empty.
int32_t CombineRgn(HRGN dst, HRGN a, HRGN b, int32_t mode);
// The rectangles CombineRgn has taken in from its operands in this process so far: the measure of
// region work that tests and benchmarks read.
uint64_t RegionRectanglesCombined();
// The region's bounding box and kind (RGN_ERROR for an unknown handle).
int32_t GetRgnBox(HRGN region, RECT* box);
BOOL PtInRegion(HRGN region, int32_t x, int32_t y);
BOOL EqualRgn(HRGN a, HRGN b);
int32_t OffsetRgn(HRGN region, int32_t dx, int32_t dy);
// GetRegionData: the region as disjoint rectangles, row bands from the top, left to right.
std::vector<RECT> GetRegionRects(HRGN region);

// ---- Pictures and snapshots ----

// The platform's picture loader: a BMP, JPEG or GIF file's bytes into a new bitmap. 0 when the bytes
// are empty, truncated, corrupt, not such a picture, or larger than the limits above (checked before
// the pixels are decoded); then `refusal`, when given, says why. Colours are kept exactly; a
// transparent pixel takes its own colour, opaque. Outside a GIF's first image lies its background
// colour.
HBITMAP LoadPictureFromMemory(std::span<const uint8_t> bytes, std::string* refusal = nullptr);
// The bitmap as the bytes of a 24-bit BMP file (for tools and tests that make pictures); empty when
// it is not a bitmap.
std::string EncodeBmp24(HBITMAP bitmap);
// Writes the bitmap as a PNG file (path in the platform's form); with a clip region, the pixels
// outside it are fully transparent. FALSE when it cannot be written.
BOOL WriteBitmapPng(HBITMAP bitmap, std::u16string_view path, HRGN clip = 0);

// ---- For the window layer ----

// A context that draws into a surface bitmap at an origin, clipped to a region given in the
// context's own coordinates (0: no clip). The surface must outlive the context.
HDC CreateSurfaceDC(HBITMAP surface, POINT origin, HRGN clip);

}  // namespace qm::win
