// Picture files: BMP, JPEG and GIF decoded with stb_image (built here, with only those formats and
// no file access of its own), and PNG snapshots written with cairo.
#include <climits>
#include <cstring>

#include "platform/win/files.h"
#include "platform/win/graphics.h"
#include "platform/win/graphics_internal.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmisleading-indentation"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_ONLY_BMP
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_MAX_DIMENSIONS 16384
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace qm::win {

using namespace gdi;

namespace {

static_assert(STBI_MAX_DIMENSIONS == kMaxPictureDimension);

uint32_t Le16(std::span<const uint8_t> b, size_t at) { return b[at] | (b[at + 1] << 8); }
uint32_t Le32(std::span<const uint8_t> b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// stb_image reads missing bytes as zeros, so a cut file would decode into a picture with a grey or
// black end. Each format's framing is walked first: the picture's data must all be there.

bool BmpComplete(std::span<const uint8_t> b) {
  constexpr size_t kFileHeader = 14;
  if (b.size() < kFileHeader + 12) return false;
  const uint32_t dataOffset = Le32(b, 10);
  const uint32_t infoSize = Le32(b, 14);
  int64_t width;
  int64_t height;
  uint32_t bits;
  uint32_t compression = 0;
  if (infoSize == 12) {  // the OS/2 header
    width = Le16(b, 18);
    height = Le16(b, 20);
    bits = Le16(b, 24);
  } else {
    if (infoSize < 40 || b.size() < kFileHeader + 40) return false;
    width = static_cast<int32_t>(Le32(b, 18));
    height = static_cast<int32_t>(Le32(b, 22));
    bits = Le16(b, 28);
    compression = Le32(b, 30);
  }
  if (width <= 0 || height == 0) return false;
  if (height < 0) height = -height;
  if (compression != 0 && compression != 3 && compression != 6) return true;  // stb refuses the rest itself
  // stride × height may not fit 64 bits for a made-up header: divide instead.
  const int64_t stride = ((width * bits + 31) / 32) * 4;
  return dataOffset <= b.size() && stride <= static_cast<int64_t>(b.size() - dataOffset) / height;
}

bool JpegComplete(std::span<const uint8_t> b) {
  // Inside entropy-coded data 0xFF is always followed by 0x00 or a restart marker, so an end-of-image
  // marker after the first start-of-scan proves the scans are all there.
  size_t sos = 0;
  for (size_t i = 2; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xDA) {
      sos = i;
      break;
    }
  if (sos == 0) return false;
  for (size_t i = sos + 2; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xD9) return true;
  return false;
}

// Skips a chain of data sub-blocks from `at`; the offset after its terminator, or 0 when cut.
size_t SkipSubBlocks(std::span<const uint8_t> b, size_t at) {
  while (at < b.size()) {
    const size_t length = b[at];
    if (length == 0) return at + 1;
    at += 1 + length;
  }
  return 0;
}

bool GifComplete(std::span<const uint8_t> b) {
  if (b.size() < 13) return false;
  size_t at = 13;
  if (b[10] & 0x80) at += 3u << ((b[10] & 7) + 1);  // global colour table
  while (at < b.size()) {
    const uint8_t introducer = b[at];
    if (introducer == 0x21) {  // extension: label, then sub-blocks
      if (at + 2 > b.size()) return false;
      at = SkipSubBlocks(b, at + 2);
      if (at == 0) return false;
    } else if (introducer == 0x2C) {  // the first image: descriptor, local table, code size, data
      if (at + 10 > b.size()) return false;
      const uint8_t packed = b[at + 9];
      at += 10;
      if (packed & 0x80) at += 3u << ((packed & 7) + 1);
      if (at + 1 > b.size()) return false;
      return SkipSubBlocks(b, at + 1) != 0;
    } else {
      return false;
    }
  }
  return false;
}

bool Complete(std::span<const uint8_t> b) {
  if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') return BmpComplete(b);
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return JpegComplete(b);
  if (b.size() >= 6 && std::memcmp(b.data(), "GIF8", 4) == 0) return GifComplete(b);
  return false;
}

}  // namespace

HBITMAP LoadPictureFromMemory(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX) || !Complete(bytes)) return 0;
  const int length = static_cast<int>(bytes.size());
  int width = 0;
  int height = 0;
  int components = 0;
  if (!stbi_info_from_memory(bytes.data(), length, &width, &height, &components)) return 0;
  if (width < 1 || height < 1 || width > kMaxPictureDimension || height > kMaxPictureDimension ||
      static_cast<int64_t>(width) * height > kMaxPicturePixels)
    return 0;
  stbi_uc* rgba = stbi_load_from_memory(bytes.data(), length, &width, &height, &components, 4);
  if (!rgba) return 0;

  std::lock_guard<std::mutex> guard(Lock());
  auto bitmap = NewBitmap(width, height);
  if (!bitmap) {
    stbi_image_free(rgba);
    return 0;
  }
  uint8_t* data = cairo_image_surface_get_data(bitmap->surface);
  const int stride = cairo_image_surface_get_stride(bitmap->surface);
  for (int y = 0; y < height; ++y) {
    const uint8_t* from = rgba + static_cast<size_t>(y) * width * 4;
    uint8_t* to = data + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      to[4 * x + 0] = from[4 * x + 2];
      to[4 * x + 1] = from[4 * x + 1];
      to[4 * x + 2] = from[4 * x + 0];
      to[4 * x + 3] = 0xFF;
    }
  }
  stbi_image_free(rgba);
  cairo_surface_mark_dirty(bitmap->surface);
  return Add(std::move(bitmap));
}

std::string EncodeBmp24(HBITMAP bitmap) {
  std::lock_guard<std::mutex> guard(Lock());
  Object* object = Find(bitmap, Kind::Bitmap);
  if (!object) return {};
  cairo_surface_flush(object->surface);
  const uint32_t width = static_cast<uint32_t>(cairo_image_surface_get_width(object->surface));
  const uint32_t height = static_cast<uint32_t>(cairo_image_surface_get_height(object->surface));
  const int stride = cairo_image_surface_get_stride(object->surface);
  const uint8_t* data = cairo_image_surface_get_data(object->surface);
  const uint32_t rowBytes = (width * 3 + 3) & ~3u;
  const uint32_t dataOffset = 14 + 40;
  std::string out(dataOffset + static_cast<size_t>(rowBytes) * height, '\0');
  auto put16 = [&](size_t at, uint32_t v) {
    out[at] = static_cast<char>(v);
    out[at + 1] = static_cast<char>(v >> 8);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
  };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, static_cast<uint32_t>(out.size()));
  put32(10, dataOffset);
  put32(14, 40);
  put32(18, width);
  put32(22, height);  // bottom-up rows
  put16(26, 1);
  put16(28, 24);
  put32(34, rowBytes * height);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* from = data + static_cast<ptrdiff_t>(height - 1 - y) * stride;
    char* to = out.data() + dataOffset + static_cast<size_t>(y) * rowBytes;
    for (uint32_t x = 0; x < width; ++x) {
      to[3 * x + 0] = static_cast<char>(from[4 * x + 0]);
      to[3 * x + 1] = static_cast<char>(from[4 * x + 1]);
      to[3 * x + 2] = static_cast<char>(from[4 * x + 2]);
    }
  }
  return out;
}

BOOL WriteBitmapPng(HBITMAP bitmap, std::u16string_view path, HRGN clip) {
  cairo_surface_t* copy = nullptr;
  {
    std::lock_guard<std::mutex> guard(Lock());
    Object* object = Find(bitmap, Kind::Bitmap);
    if (!object) return FALSE;
    const int width = cairo_image_surface_get_width(object->surface);
    const int height = cairo_image_surface_get_height(object->surface);
    copy = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(copy);
    if (clip) {
      Object* region = Find(clip, Kind::Region);
      if (!region) {
        cairo_destroy(cr);
        cairo_surface_destroy(copy);
        return FALSE;
      }
      const int n = cairo_region_num_rectangles(region->region);
      for (int i = 0; i < n; ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(region->region, i, &r);
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
      }
      cairo_clip(cr);
    }
    cairo_set_source_surface(cr, object->surface, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
  }
  const std::string target = ToPosixPath(path);
  const bool written = cairo_surface_write_to_png(copy, target.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(copy);
  return written ? TRUE : FALSE;
}

}  // namespace qm::win
