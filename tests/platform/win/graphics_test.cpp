/*
 * Tests the drawing layer through its Win32-style calls: pictures decoded from BMP, GIF and JPEG
 * bytes, region set operations, memory and surface contexts, text layout, PNG snapshots and icons.
 * The helpers `Picture` and `Canvas` pair a 32-bit bitmap with a memory context selected onto it.
 * Results are read back either as raw B, G, R, A bytes or through `GetPixel`, so each test checks
 * both the stored bytes and what drawing calls see.
 */
#include "platform/win/graphics.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace qm::win {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A bitmap painted pixel by pixel, as BMP file bytes.
template <typename Paint>
std::string Picture(int32_t width, int32_t height, Paint paint) {
  HBITMAP bitmap = CreateBitmap32(width, height);
  HDC dc = CreateCompatibleDC(0);
  SelectObject(dc, bitmap);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) SetPixel(dc, x, y, paint(x, y));
  DeleteDC(dc);
  std::string bytes = EncodeBmp24(bitmap);
  DeleteObject(bitmap);
  return bytes;
}

// A memory context with a new bitmap of that size selected; frees both.
struct Canvas {
  HBITMAP bitmap;
  HDC dc;
  // The fill brush is deleted as soon as the fill is done. A canvas therefore starts as a known
  // colour, white by default, which later pixel checks compare against.
  Canvas(int32_t width, int32_t height, COLORREF fill = RGB(255, 255, 255))
      : bitmap(CreateBitmap32(width, height)), dc(CreateCompatibleDC(0)) {
    SelectObject(dc, bitmap);
    HBRUSH brush = CreateSolidBrush(fill);
    RECT all{0, 0, width, height};
    FillRect(dc, &all, brush);
    DeleteObject(brush);
  }
  // The context goes first, then the bitmap it had selected.
  ~Canvas() {
    DeleteDC(dc);
    DeleteObject(bitmap);
  }
};

// The 1 x 1 GIF whose one pixel is palette entry 0, here pure red.
const std::string kRedGif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xFF\x00\x00\x00\x00\x00"
                          "\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3B",
                          35);

TEST(PictureTest, PureRedStaysRedThroughDecodingAndDrawing) {
  // Red sits at (1, 0) in the 3 x 2 BMP and at (0, 0) in the 1 x 1 GIF. `redX` carries that column
  // into every check below.
  const std::string bmp = Picture(3, 2, [](int32_t x, int32_t y) { return x == 1 && y == 0 ? RGB(255, 0, 0) : RGB(0, 0, 255); });
  for (const std::string* file : {&bmp, &kRedGif}) {
    HBITMAP picture = LoadPictureFromMemory(Bytes(*file));
    ASSERT_NE(picture, 0u);
    const int32_t redX = file == &bmp ? 1 : 0;
    // B, G, R, A bytes, top row first.
    const std::vector<uint8_t> bits = GetBitmapBits32(picture);
    // Each pixel is 4 bytes, so the red pixel starts at byte 4 * redX of the top row. Opaque red
    // reads as B 0, G 0, R 255, A 255.
    EXPECT_EQ(std::vector<uint8_t>(bits.begin() + 4 * redX, bits.begin() + 4 * redX + 4),
              (std::vector<uint8_t>{0, 0, 255, 255}));

    HDC source = CreateCompatibleDC(0);
    SelectObject(source, picture);
    Canvas canvas(8, 8);
    // A 3 x 1 strip from the source's origin lands at (4, 5), so the red source pixel ends up at
    // (4 + redX, 5).
    ASSERT_TRUE(BitBlt(canvas.dc, 4, 5, 3, 1, source, 0, 0, SRCCOPY));
    EXPECT_EQ(GetPixel(canvas.dc, 4 + redX, 5), RGB(255, 0, 0));
    // Doubled in both directions, source column redX covers target columns 2*redX and 2*redX+1 on
    // rows 0 and 1. The check reads the last pixel of that 2 x 2 block.
    ASSERT_TRUE(StretchBlt(canvas.dc, 0, 0, 2 * 3, 2 * 1, source, 0, 0, 3, 1, SRCCOPY));
    EXPECT_EQ(GetPixel(canvas.dc, 2 * redX + 1, 1), RGB(255, 0, 0));
    DeleteDC(source);
    DeleteObject(picture);
  }
}

TEST(PictureTest, RefusesWhatIsNotAWholePicture) {
  const std::string bmp = Picture(4, 4, [](int32_t, int32_t) { return RGB(10, 20, 30); });
  // 20000 pixels wide: more than the pictures decoded here may have.
  const std::string huge = Picture(20000, 1, [](int32_t, int32_t) { return RGB(1, 2, 3); });
  // A header claiming 2^31−1 × 2^31−1 pixels of 65535 bits: the size check must not overflow.
  std::string giant = bmp;
  // Offsets 18 and 22 are the width and height fields of the BMP info header, and 28 is its bit
  // count.
  giant.replace(18, 4, "\xFF\xFF\xFF\x7F").replace(22, 4, "\xFF\xFF\xFF\x7F").replace(28, 2, "\xFF\xFF");
  // It starts like a JPEG and reaches scan data but never has an end marker.
  std::string jpegWithoutEnd("\xFF\xD8\xFF\xE0");
  jpegWithoutEnd.append(40, '\x10').append("\xFF\xDA").append(20, '\x33');
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "<html>not a picture</html>"},
      {"BMP without its last row", bmp.substr(0, bmp.size() - 16)},
      {"BMP header only", bmp.substr(0, 54)},
      {"BMP larger than the limit", huge},
      {"BMP whose claimed size overflows", giant},
      {"GIF without its image data", kRedGif.substr(0, 28)},
      {"JPEG cut before its end", jpegWithoutEnd},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadPictureFromMemory(Bytes(c.bytes)), 0u) << c.what;
  // The untouched 4 x 4 BMP loads, so each refusal above comes from its defect and not from the
  // encoder.
  EXPECT_NE(LoadPictureFromMemory(Bytes(bmp)), 0u);
}

TEST(RegionTest, CombinesExactly) {
  HRGN a = CreateRectRgn(0, 0, 10, 10);
  HRGN b = CreateRectRgn(5, 5, 15, 15);
  HRGN result = CreateRectRgn(0, 0, 0, 0);
  RECT box;
  EXPECT_EQ(GetRgnBox(result, &box), NULLREGION);

  const struct {
    int32_t mode;
    int32_t kind;
    RECT box;
    int32_t area;
  } cases[] = {
      {RGN_OR, COMPLEXREGION, {0, 0, 15, 15}, 175},   {RGN_AND, SIMPLEREGION, {5, 5, 10, 10}, 25},
      {RGN_DIFF, COMPLEXREGION, {0, 0, 10, 10}, 75},  {RGN_XOR, COMPLEXREGION, {0, 0, 15, 15}, 150},
      {RGN_COPY, SIMPLEREGION, {0, 0, 10, 10}, 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CombineRgn(result, a, b, c.mode), c.kind) << c.mode;
    EXPECT_EQ(GetRgnBox(result, &box), c.kind);
    EXPECT_EQ(box, c.box) << c.mode;
    int32_t area = 0;
    // The area is summed over the region's disjoint rectangles, which proves the result's shape
    // and not just its bounding box.
    for (const RECT& r : GetRegionRects(result)) area += (r.right - r.left) * (r.bottom - r.top);
    EXPECT_EQ(area, c.area) << c.mode;
  }
  // Into one of its own operands (a region built up in place), the same.
  for (const auto& c : cases)
    for (const bool intoFirst : {true, false}) {
      HRGN first = CreateRectRgn(0, 0, 10, 10);
      HRGN second = CreateRectRgn(5, 5, 15, 15);
      HRGN into = intoFirst ? first : second;
      EXPECT_EQ(CombineRgn(into, first, second, c.mode), c.kind) << c.mode;
      // The reference result is recomputed from the untouched `a` and `b` each time, so it stays
      // independent of the in-place combine.
      CombineRgn(result, a, b, c.mode);
      EXPECT_TRUE(EqualRgn(into, result)) << c.mode << (intoFirst ? " into the first" : " into the second");
      DeleteObject(first);
      DeleteObject(second);
    }
  EXPECT_EQ(CombineRgn(result, a, b, 99), RGN_ERROR);
  EXPECT_EQ(CombineRgn(result, a, 12345, RGN_OR), RGN_ERROR);
  // A failed combine into its own operand leaves that operand as it was, as the next two checks
  // show.
  EXPECT_EQ(CombineRgn(a, a, b, 99), RGN_ERROR);
  EXPECT_EQ(GetRgnBox(a, &box), SIMPLEREGION);
  EXPECT_EQ(box, (RECT{0, 0, 10, 10}));

  // Rectangle lists: touching pieces of one row become one band.
  const RECT rects[] = {{0, 0, 2, 1}, {2, 0, 4, 1}, {1, 1, 3, 2}, {7, 7, 7, 9}};
  HRGN list = ExtCreateRegion(RGNDATAHEADER{32, RDH_RECTANGLES, 4, 0, {}}, rects);
  // The two row-0 pieces meet at x = 2 and merge. {7, 7, 7, 9} has zero width and is dropped.
  EXPECT_EQ(GetRegionRects(list), (std::vector<RECT>{{0, 0, 4, 1}, {1, 1, 3, 2}}));
  EXPECT_TRUE(PtInRegion(list, 3, 0));
  // The row-1 band spans x 1 to 3 with its right edge exclusive, so (3, 1) is outside.
  EXPECT_FALSE(PtInRegion(list, 3, 1));
  // The header claims 5 rectangles but only 4 are given, so no region is made.
  EXPECT_EQ(ExtCreateRegion(RGNDATAHEADER{32, RDH_RECTANGLES, 5, 0, {}}, rects), 0u);
  for (HRGN r : {a, b, result, list}) EXPECT_TRUE(DeleteObject(r));
  // `a` was deleted just above, so a second delete fails.
  EXPECT_FALSE(DeleteObject(a));
}

TEST(DrawingTest, ClipsAndOriginsOfSurfaceContexts) {
  Canvas surface(20, 20);
  HRGN clip = CreateRectRgn(0, 0, 5, 5);
  // Child coordinates are offset by (10, 10) and clipped to its own 0–5 square. The huge fill
  // therefore reaches only surface pixels 10 to 14 in each direction.
  HDC child = CreateSurfaceDC(surface.bitmap, POINT{10, 10}, clip);
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  RECT all{-100, -100, 100, 100};
  EXPECT_EQ(FillRect(child, &all, red), 1);
  EXPECT_EQ(GetPixel(surface.dc, 10, 10), RGB(255, 0, 0));
  EXPECT_EQ(GetPixel(surface.dc, 14, 14), RGB(255, 0, 0));
  EXPECT_EQ(GetPixel(surface.dc, 15, 15), RGB(255, 255, 255));
  EXPECT_EQ(GetPixel(surface.dc, 9, 9), RGB(255, 255, 255));
  EXPECT_EQ(GetPixel(child, 0, 0), RGB(255, 0, 0));
  // Reading outside the child's clip gives CLR_INVALID rather than the surface's pixel.
  EXPECT_EQ(GetPixel(child, 6, 6), CLR_INVALID);
  DeleteDC(child);
  DeleteObject(clip);
  DeleteObject(red);
}

TEST(DrawingTest, DeletingASelectedBitmapWaitsForItsContext) {
  HBITMAP bitmap = CreateBitmap32(4, 4);
  HDC dc = CreateCompatibleDC(0);
  const HGDIOBJ stock = SelectObject(dc, bitmap);
  EXPECT_NE(stock, 0u);
  // The delete succeeds while the bitmap is still selected. Its handle stops answering
  // `GetObject`, but its pixels live on as long as the context holds them.
  EXPECT_TRUE(DeleteObject(bitmap));
  BITMAP info;
  EXPECT_FALSE(GetObject(bitmap, &info));
  EXPECT_EQ(SetPixel(dc, 1, 1, RGB(1, 2, 3)), RGB(1, 2, 3));  // still drawable through the context
  // Selecting the stock object back returns the deleted bitmap's handle.
  EXPECT_EQ(SelectObject(dc, stock), bitmap);
  EXPECT_FALSE(DeleteObject(stock));  // stock objects stay
  EXPECT_TRUE(DeleteDC(dc));
  EXPECT_FALSE(DeleteDC(dc));
}

TEST(TextTest, StaysInsideItsRectangleAndMeasures) {
  Canvas canvas(200, 40);
  HFONT font = CreateFontW(16, 500, u"Tahoma");  // any installed face stands in
  SelectObject(canvas.dc, font);
  SetTextColor(canvas.dc, RGB(0, 0, 0));
  SetBkMode(canvas.dc, TRANSPARENT);

  RECT shortText{0, 0, 0, 0};
  RECT longText{0, 0, 0, 0};
  EXPECT_GT(DrawTextW(canvas.dc, u"Update", &shortText, DT_CALCRECT | DT_SINGLELINE), 0);
  DrawTextW(canvas.dc, u"Update complete, please reboot your computer", &longText, DT_CALCRECT | DT_SINGLELINE);
  EXPECT_GT(shortText.right, 0);
  EXPECT_GT(longText.right, shortText.right);
  // Measured with word breaks, the text wraps at the rectangle's width onto more lines.
  RECT wrapped{0, 0, longText.right / 2, 0};
  DrawTextW(canvas.dc, u"Update complete, please reboot your computer", &wrapped, DT_CALCRECT | DT_WORDBREAK);
  EXPECT_LE(wrapped.right, longText.right / 2);
  EXPECT_GE(wrapped.bottom, 2 * longText.bottom);

  RECT narrow{20, 10, 60, 30};
  EXPECT_GT(DrawTextW(canvas.dc, u"Update complete, please reboot your computer", &narrow,
                      DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS),
            0);
  const std::vector<uint8_t> bits = GetBitmapBits32(canvas.bitmap);
  for (int32_t y = 0; y < 40; ++y)
    for (int32_t x = 0; x < 200; ++x) {
      if (x >= narrow.left && x < narrow.right && y >= narrow.top && y < narrow.bottom) continue;
      // Byte 0 of each pixel is blue. The white canvas has 255 there, and black text would lower
      // it.
      ASSERT_EQ(bits[4 * (y * 200 + x)], 255) << x << "," << y;  // untouched outside the rectangle
    }
  SIZE extent;
  EXPECT_TRUE(GetTextExtentPoint32W(canvas.dc, u"Update", &extent));
  // With the same font, the measured rectangle's width equals the text extent.
  EXPECT_EQ(extent.cx, shortText.right);
  DeleteObject(font);
}

TEST(SnapshotTest, PngKeepsColoursAndClearsOutsideTheRegion) {
  test::TempDir dir;
  Canvas canvas(6, 4, RGB(255, 0, 0));
  HRGN region = CreateRectRgn(2, 0, 6, 4);
  const std::u16string path = dir.prefix() + u"shot.png";
  ASSERT_TRUE(WriteBitmapPng(canvas.bitmap, path, region));
  cairo_surface_t* png = cairo_image_surface_create_from_png((dir.path() / "shot.png").c_str());
  ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  const uint8_t* data = cairo_image_surface_get_data(png);
  const int stride = cairo_image_surface_get_stride(png);
  // Cairo stores 32-bit ARGB words. On a little-endian machine byte 3 of a pixel is its alpha, so
  // 0 here means cleared.
  EXPECT_EQ(data[3], 0);  // (0, 0) is outside the region
  // Row 1, column 3, inside the region at x 2 to 6. It stays opaque red, read as B, G, R, A.
  const uint8_t* inside = data + stride + 4 * 3;
  EXPECT_EQ(std::vector<uint8_t>(inside, inside + 4), (std::vector<uint8_t>{0, 0, 255, 255}));
  cairo_surface_destroy(png);
  DeleteObject(region);
}

TEST(IconTest, DrawsWithItsAlphaOverTheTarget) {
  HICON icon = LoadIconW(133, 16);
  SIZE size;
  ASSERT_TRUE(GetIconSize(icon, &size));
  EXPECT_EQ(size, (SIZE{16, 16}));
  Canvas canvas(16, 16, RGB(0, 255, 0));
  EXPECT_TRUE(DrawIcon(canvas.dc, 0, 0, icon));
  // A corner left as the green fill shows that alpha blending happened, while the centre pixel
  // shows that something was drawn.
  EXPECT_EQ(GetPixel(canvas.dc, 0, 0), RGB(0, 255, 0));  // the emblem's corner is transparent
  EXPECT_NE(GetPixel(canvas.dc, 8, 8), RGB(0, 255, 0));
  EXPECT_TRUE(DestroyIcon(icon));
}

}  // namespace
}  // namespace qm::win
