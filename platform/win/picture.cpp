// Picture files: BMP read here, JPEG decoded with libjpeg-turbo and GIF with giflib, all from
// memory; PNG snapshots written with cairo. Each decoder refuses a picture that is cut, corrupt or
// over the size limits, and checks the size before it allocates the pixels. It decodes straight into
// the new bitmap's pixels, which start zeroed and untouched (pages nobody wrote cost no memory), and
// writes only what it decoded: a picture costs one pixel buffer, and one refused part way costs what
// was read of it.
#include <gif_lib.h>
// jpeglib.h wants <cstdio> first; its TRUE and FALSE macros would hide the platform's constants.
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
#undef TRUE
#undef FALSE

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win/files.h"
#include "platform/win/graphics.h"
#include "platform/win/graphics_internal.h"

namespace qm::win {

using namespace gdi;

namespace {

// A picture being decoded, in the pixels of the bitmap it becomes: 4 bytes a pixel (B, G, R, 255),
// top row first. The decoders write every byte of a pixel they decode.
class Pixels {
 public:
  Pixels() = default;
  Pixels(const Pixels&) = delete;
  Pixels& operator=(const Pixels&) = delete;
  ~Pixels() {
    if (surface_) cairo_surface_destroy(surface_);
  }

  // False when there is no memory for them (the sides are within the limits).
  bool Allocate(int64_t w, int64_t h) {
    width = static_cast<int32_t>(w);
    height = static_cast<int32_t>(h);
    // Zeroed by the allocator (calloc): nothing is written until a row is decoded.
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) return false;
    data_ = cairo_image_surface_get_data(surface_);
    stride_ = cairo_image_surface_get_stride(surface_);
    return true;
  }
  uint8_t* Row(int64_t y) { return data_ + static_cast<ptrdiff_t>(y) * stride_; }
  // The surface, for the bitmap; the pixels are done.
  cairo_surface_t* Take() {
    cairo_surface_mark_dirty(surface_);
    return std::exchange(surface_, nullptr);
  }

  int32_t width = 0;
  int32_t height = 0;

 private:
  cairo_surface_t* surface_ = nullptr;
  uint8_t* data_ = nullptr;
  ptrdiff_t stride_ = 0;
};

using Colour = std::array<uint8_t, 4>;  // B, G, R, 255
constexpr Colour kBlack = {0, 0, 0, 0xFF};
constexpr std::string_view kNoMemory = "no memory for its pixels";

bool SizeAllowed(int64_t width, int64_t height, std::string& refusal) {
  if (width >= 1 && height >= 1 && width <= kMaxPictureDimension && height <= kMaxPictureDimension &&
      width * height <= kMaxPicturePixels)
    return true;
  refusal = "its size " + std::to_string(width) + " x " + std::to_string(height) + " is not within 1 to " +
            std::to_string(kMaxPictureDimension) + " a side and " + std::to_string(kMaxPicturePixels) +
            " pixels";
  return false;
}

// ---- BMP ----

uint32_t Le16(std::span<const uint8_t> b, size_t at) { return b[at] | (b[at + 1] << 8); }
uint32_t Le32(std::span<const uint8_t> b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Where a colour channel lies in a pixel of 16 or 32 bits.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  int bits = 0;

  // False for an empty mask or one that is not a single run of bits.
  bool Set(uint32_t m) {
    mask = m;
    shift = std::countr_zero(m);
    bits = std::popcount(m);
    return m != 0 && std::countr_one(m >> shift) == bits;
  }
  // The channel scaled to 8 bits: its top 8 bits, or its bits repeated to fill 8.
  uint8_t Of(uint32_t pixel) const {
    const uint32_t v = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<uint8_t>(v >> (bits - 8));
    uint32_t out = v << (8 - bits);
    for (int filled = bits; filled < 8; filled += bits) out |= out >> filled;
    return static_cast<uint8_t>(out);
  }
};

// The variants read: the OS/2 core header (12 bytes) and the Windows headers of 40, 56, 108 and 124
// bytes; 1, 4 and 8 bits a pixel through a palette, 16, 24 and 32 direct (uncompressed, or colour
// masks for 16 and 32); rows bottom-up, or top-down when the height is negative. Run-length and
// embedded JPEG or PNG data are refused.
bool DecodeBmp(std::span<const uint8_t> b, Pixels& out, std::string& refusal) {
  auto refuse = [&](const std::string& why) {
    refusal = "BMP: " + why;
    return false;
  };
  constexpr size_t kFileHeader = 14;
  constexpr size_t kMasksAt = kFileHeader + 40;  // after a 40-byte header, inside the larger ones
  if (b.size() < kFileHeader + 4) return refuse("cut short");
  const uint32_t dataOffset = Le32(b, 10);
  const uint32_t infoSize = Le32(b, 14);
  if (infoSize != 12 && infoSize != 40 && infoSize != 56 && infoSize != 108 && infoSize != 124)
    return refuse("a header of " + std::to_string(infoSize) + " bytes is not read");
  if (b.size() < kFileHeader + infoSize) return refuse("cut short");
  const bool core = infoSize == 12;
  // The Windows headers' sides are signed.
  const int64_t width = core ? int64_t{Le16(b, 18)} : int64_t{static_cast<int32_t>(Le32(b, 18))};
  const int64_t signedHeight = core ? int64_t{Le16(b, 20)} : int64_t{static_cast<int32_t>(Le32(b, 22))};
  const uint32_t planes = Le16(b, core ? 22 : 26);
  const uint32_t bits = Le16(b, core ? 24 : 28);
  const uint32_t compression = core ? 0 : Le32(b, 30);
  const uint32_t coloursUsed = core ? 0 : Le32(b, 46);
  const bool topDown = signedHeight < 0;
  const int64_t height = topDown ? -signedHeight : signedHeight;

  if (planes != 1) return refuse(std::to_string(planes) + " planes");
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    return refuse(std::to_string(bits) + " bits a pixel are not read");
  const bool masked = compression == 3;
  if (compression == 1 || compression == 2) return refuse("run-length compression is not read");
  if (compression != 0 && !(masked && (bits == 16 || bits == 32)))
    return refuse("compression " + std::to_string(compression) + " with " + std::to_string(bits) +
                  " bits a pixel is not read");
  if (!SizeAllowed(width, height, refusal)) return refuse(refusal);

  size_t tableAt = kFileHeader + infoSize;  // the palette, or the masks after a 40-byte header
  std::array<Channel, 3> channels;          // B, G, R
  if (bits == 16 || bits == 32) {
    std::array<uint32_t, 3> masks = bits == 16 ? std::array<uint32_t, 3>{0x001F, 0x03E0, 0x7C00}
                                               : std::array<uint32_t, 3>{0x0000FF, 0x00FF00, 0xFF0000};
    if (masked) {
      if (infoSize == 40) tableAt += 12;
      if (b.size() < kMasksAt + 12) return refuse("cut short");
      masks = {Le32(b, kMasksAt + 8), Le32(b, kMasksAt + 4), Le32(b, kMasksAt)};
    }
    for (size_t i = 0; i < 3; ++i)
      if (!channels[i].Set(masks[i])) return refuse("a colour mask is empty or not one run of bits");
  }
  std::array<Colour, 256> palette;
  palette.fill(kBlack);
  size_t colours = 0;
  if (bits <= 8) {
    const size_t entry = core ? 3 : 4;
    const size_t declared = coloursUsed != 0 && coloursUsed < (1u << bits) ? coloursUsed : (1u << bits);
    const size_t tableEnd = std::min<size_t>(dataOffset, b.size());
    colours = std::min(declared, tableEnd > tableAt ? (tableEnd - tableAt) / entry : 0);
    for (size_t i = 0; i < colours; ++i) std::memcpy(palette[i].data(), &b[tableAt + i * entry], 3);
  }
  if (dataOffset < tableAt) return refuse("its pixels start inside its header");
  // Within the size limits, stride x height stays below 2^32.
  const int64_t stride = (width * bits + 31) / 32 * 4;
  if (dataOffset > b.size() || stride * height > static_cast<int64_t>(b.size() - dataOffset))
    return refuse("cut short");

  if (!out.Allocate(width, height)) return refuse(std::string(kNoMemory));
  for (int64_t row = 0; row < height; ++row) {
    const uint8_t* from = b.data() + dataOffset + row * stride;
    uint8_t* to = out.Row(topDown ? row : height - 1 - row);
    for (int64_t x = 0; x < width; ++x, to += 4) {
      if (bits <= 8) {
        const int64_t at = x * bits;
        const uint32_t index = (from[at / 8] >> (8 - bits - at % 8)) & ((1u << bits) - 1);
        if (index >= colours)
          return refuse("a pixel names colour " + std::to_string(index) + " of a palette of " +
                        std::to_string(colours));
        std::memcpy(to, palette[index].data(), 4);
      } else if (bits == 24) {
        std::memcpy(to, from + 3 * x, 3);
        to[3] = 0xFF;
      } else {
        const uint8_t* p = from + x * bits / 8;
        const uint32_t v = bits == 16 ? p[0] | (p[1] << 8) : p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
        for (size_t i = 0; i < 3; ++i) to[i] = channels[i].Of(v);
        to[3] = 0xFF;
      }
    }
  }
  return true;
}

// ---- JPEG ----

// libjpeg reports through this: an error, and a warning about corrupt or missing data, jump back to
// the decode (libjpeg's own handler would end the process).
struct JpegErrors {
  jpeg_error_mgr manager;  // first: libjpeg hands back a pointer to it
  jpeg_progress_mgr progress;
  bool tooManyScans = false;
  std::jmp_buf back;
};

[[noreturn]] void JpegFail(j_common_ptr jpeg) { std::longjmp(reinterpret_cast<JpegErrors*>(jpeg->err)->back, 1); }

// Each scan of a progressive picture is decoded over the whole picture, and a few bytes make one:
// encoders write about ten, so a picture of hundreds is made to hold the program and is refused
// (the limit libjpeg-turbo's own tools set for pictures from outside).
constexpr int kMaxJpegScans = 500;

void JpegProgress(j_common_ptr jpeg) {
  if (!jpeg->is_decompressor || reinterpret_cast<j_decompress_ptr>(jpeg)->input_scan_number <= kMaxJpegScans) return;
  reinterpret_cast<JpegErrors*>(jpeg->err)->tooManyScans = true;
  JpegFail(jpeg);
}

void JpegMessage(j_common_ptr jpeg, int level) {
  if (level >= 0) return;  // trace output
  switch (jpeg->err->msg_code) {
    case JWRN_JFIF_MAJOR:
    case JWRN_ADOBE_XFORM:
    case JWRN_BOGUS_ICC:
      return;  // about metadata not read here; the pixels are sound
    default:
      JpegFail(jpeg);
  }
}

// Adobe's CMYK and YCCK pictures hold inverted inks: each colour is its ink times black, over 255.
uint8_t Ink(uint8_t ink, uint8_t black) {
  const uint32_t t = uint32_t{ink} * black + 128;
  return static_cast<uint8_t>((t + (t >> 8)) >> 8);
}

// libjpeg's errors longjmp back into this frame, so it holds nothing with a destructor: what it fills
// belongs to the caller, which also destroys the decompressor.
bool RunJpeg(jpeg_decompress_struct* jpeg, JpegErrors* errors, std::span<const uint8_t> bytes, Pixels* out,
             std::string* refusal) {
  if (setjmp(errors->back) != 0) return false;
  jpeg_create_decompress(jpeg);
  jpeg->progress = &errors->progress;  // after the create, which clears all but the error manager
  jpeg_mem_src(jpeg, bytes.data(), bytes.size());
  jpeg_read_header(jpeg, true);
  if (!SizeAllowed(jpeg->image_width, jpeg->image_height, *refusal)) return false;
  const bool cmyk = jpeg->jpeg_color_space == JCS_CMYK || jpeg->jpeg_color_space == JCS_YCCK;
  jpeg->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRA;  // BGRA: the fourth byte is 0xFF
  // Smoothing guesses the coefficients that a progressive picture's scans leave unrefined, to show it
  // while it loads; it is shown only whole, as its scans hold it.
  jpeg->do_block_smoothing = false;
  jpeg_start_decompress(jpeg);
  if (!out->Allocate(jpeg->output_width, jpeg->output_height)) {
    *refusal = kNoMemory;
    return false;
  }
  while (jpeg->output_scanline < jpeg->output_height) {
    JSAMPROW row = out->Row(jpeg->output_scanline);
    if (jpeg_read_scanlines(jpeg, &row, 1) != 1 || !cmyk) continue;
    for (uint8_t* p = row; p < row + 4 * static_cast<size_t>(out->width); p += 4) {
      const uint8_t c = p[0];
      const uint8_t m = p[1];
      const uint8_t y = p[2];
      const uint8_t k = p[3];
      p[0] = Ink(y, k);
      p[1] = Ink(m, k);
      p[2] = Ink(c, k);
      p[3] = 0xFF;
    }
  }
  jpeg_finish_decompress(jpeg);  // reads on to the end of the picture: a missing end is refused
  return true;
}

bool DecodeJpeg(std::span<const uint8_t> bytes, Pixels& out, std::string& refusal) {
  jpeg_decompress_struct jpeg{};
  JpegErrors errors{};
  jpeg.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = JpegFail;
  errors.manager.emit_message = JpegMessage;
  errors.progress.progress_monitor = JpegProgress;
  const bool decoded = RunJpeg(&jpeg, &errors, bytes, &out, &refusal);
  if (!decoded && errors.tooManyScans) {
    refusal = "it has more than " + std::to_string(kMaxJpegScans) + " scans";
  } else if (!decoded && refusal.empty()) {
    char message[JMSG_LENGTH_MAX] = {};
    errors.manager.format_message(reinterpret_cast<j_common_ptr>(&jpeg), message);
    refusal = message;
  }
  jpeg_destroy_decompress(&jpeg);
  if (!decoded) refusal = "JPEG: " + refusal;
  return decoded;
}

// ---- GIF ----

struct GifInput {
  std::span<const uint8_t> bytes;
  size_t at = 0;
};

int ReadGif(GifFileType* gif, GifByteType* to, int length) {
  auto* input = static_cast<GifInput*>(gif->UserData);
  const size_t n = std::min(static_cast<size_t>(std::max(length, 0)), input->bytes.size() - input->at);
  std::memcpy(to, input->bytes.data() + input->at, n);
  input->at += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

std::string GifReason(int error) {
  if (error == D_GIF_ERR_READ_FAILED || error == D_GIF_ERR_EOF_TOO_SOON) return "cut short";
  const char* text = GifErrorString(error);
  return text ? text : "error " + std::to_string(error);
}

// The first image only, over the screen's background colour. A transparent pixel keeps its own
// colour; an index past the colour table reads as black.
bool DecodeGif(std::span<const uint8_t> bytes, Pixels& out, std::string& refusal) {
  auto refuse = [&](const std::string& why) {
    refusal = "GIF: " + why;
    return false;
  };
  GifInput input{bytes};
  int error = 0;
  const std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&input, ReadGif, &error));
  if (!gif) return refuse(GifReason(error));
  // Extensions before the first image say nothing about its pixels.
  for (GifRecordType type = UNDEFINED_RECORD_TYPE; type != IMAGE_DESC_RECORD_TYPE;) {
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return refuse(GifReason(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return refuse("it has no image");
    if (type != EXTENSION_RECORD_TYPE) continue;
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return refuse(GifReason(gif->Error));
    while (block)
      if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return refuse(GifReason(gif->Error));
  }
  if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return refuse(GifReason(gif->Error));
  if (!SizeAllowed(gif->SWidth, gif->SHeight, refusal)) return refuse(refusal);
  const GifImageDesc& image = gif->Image;
  if (image.Width < 1 || image.Height < 1 || image.Left + image.Width > gif->SWidth ||
      image.Top + image.Height > gif->SHeight)
    return refuse("its first image does not lie within its screen");
  const ColorMapObject* map = image.ColorMap ? image.ColorMap : gif->SColorMap;
  if (!map) return refuse("it has no colour table");

  auto colourOf = [](const GifColorType& c) { return Colour{c.Blue, c.Green, c.Red, 0xFF}; };
  std::array<Colour, 256> colours;
  colours.fill(kBlack);
  for (int i = 0; i < std::min(map->ColorCount, 256); ++i) colours[i] = colourOf(map->Colors[i]);
  Colour background = kBlack;
  if (gif->SColorMap && gif->SBackGroundColor < gif->SColorMap->ColorCount)
    background = colourOf(gif->SColorMap->Colors[gif->SBackGroundColor]);
  if (!out.Allocate(gif->SWidth, gif->SHeight)) return refuse(std::string(kNoMemory));
  auto fill = [&](int64_t y, int64_t from, int64_t to) {
    for (uint8_t* p = out.Row(y) + 4 * from; p < out.Row(y) + 4 * to; p += 4) std::memcpy(p, background.data(), 4);
  };

  struct Pass {
    int first;
    int step;
  };
  static constexpr Pass kInterlaced[] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};
  static constexpr Pass kInOrder[] = {{0, 1}};
  std::vector<GifPixelType> line(static_cast<size_t>(image.Width));
  for (const Pass& pass : image.Interlace ? std::span<const Pass>(kInterlaced) : std::span<const Pass>(kInOrder))
    for (int y = pass.first; y < image.Height; y += pass.step) {
      if (DGifGetLine(gif.get(), line.data(), image.Width) == GIF_ERROR) return refuse(GifReason(gif->Error));
      uint8_t* to = out.Row(image.Top + y) + 4 * static_cast<size_t>(image.Left);
      for (size_t x = 0; x < line.size(); ++x) std::memcpy(to + 4 * x, colours[line[x]].data(), 4);
      fill(image.Top + y, 0, image.Left);
      fill(image.Top + y, image.Left + image.Width, gif->SWidth);
    }
  // The rows the image does not reach are its background; a refused picture never gets them.
  for (int64_t y = 0; y < gif->SHeight; ++y)
    if (y < image.Top || y >= image.Top + image.Height) fill(y, 0, gif->SWidth);
  return true;
}

bool Decode(std::span<const uint8_t> b, Pixels& out, std::string& refusal) {
  if (b.size() > static_cast<size_t>(INT_MAX)) {
    refusal = "the file is too large";
    return false;
  }
  if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') return DecodeBmp(b, out, refusal);
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return DecodeJpeg(b, out, refusal);
  if (b.size() >= 6 && std::memcmp(b.data(), "GIF8", 4) == 0) return DecodeGif(b, out, refusal);
  refusal = "not a BMP, JPEG or GIF picture";
  return false;
}

}  // namespace

HBITMAP LoadPictureFromMemory(std::span<const uint8_t> bytes, std::string* refusal) {
  Pixels pixels;
  std::string why;
  if (!Decode(bytes, pixels, why)) {
    if (refusal) *refusal = why;
    return 0;
  }
  auto bitmap = std::make_unique<Object>();
  bitmap->kind = Kind::Bitmap;
  bitmap->surface = pixels.Take();
  std::lock_guard<std::mutex> guard(Lock());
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
