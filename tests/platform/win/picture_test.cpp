// Picture files through the platform's loader: the variants of each format, what it refuses and why,
// and files made to break decoders. The JPEG and GIF files are in pictures/:
// - quadrants*.jpg: 16 x 16, four 8 x 8 quadrants of kQuadrants (baseline 4:2:0, progressive, and
//   CMYK with an Adobe marker), or of the grey levels 60, 120, 180, 240 (quadrants_gray.jpg);
// - first_image.gif: a screen of 8 x 6 in background colour 2 of its global table, {10, 20, 30};
//   its first image, 4 x 4 at (2, 1), interlaced, with a local table whose colour 1 is transparent,
//   holds colour (x + y) % 4 of kLocalColours; a second image (all colour 0) follows;
// - huffman_table_too_long.jpg, undefined_ac_table.jpg: the hostile JPEGs described below.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win/graphics.h"
#include "tests/support/jpeg_files.h"
#include "tests/support/test_support.h"

namespace qm::win {
namespace {

std::string ReadPicture(const char* name) {
  std::ifstream in(std::filesystem::path(QM_PICTURE_DIR) / name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

struct Loaded {
  std::vector<uint8_t> bits;  // B, G, R, A, top row first; empty when refused
  int32_t width = 0;
  std::string refusal;
  COLORREF At(int32_t x, int32_t y) const {
    const uint8_t* p = &bits[4 * (static_cast<size_t>(y) * width + x)];
    return RGB(p[2], p[1], p[0]);
  }
};

Loaded Load(const std::string& bytes) {
  test::SaveFuzzSeed("picture_fuzz", bytes);
  Loaded loaded;
  const HBITMAP bitmap =
      LoadPictureFromMemory({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, &loaded.refusal);
  if (bitmap == 0) return loaded;
  BITMAP info;
  GetObject(bitmap, &info);
  loaded.width = info.bmWidth;
  loaded.bits = GetBitmapBits32(bitmap);
  DeleteObject(bitmap);
  return loaded;
}

bool Near(COLORREF a, COLORREF b, int tolerance) {
  return std::abs(GetRValue(a) - GetRValue(b)) <= tolerance && std::abs(GetGValue(a) - GetGValue(b)) <= tolerance &&
         std::abs(GetBValue(a) - GetBValue(b)) <= tolerance;
}

// ---- BMP ----

// Two colours whose channels are exact in 5 and 6 bits, so every variant decodes to the same pixels.
constexpr COLORREF kEven = RGB(0x18, 0xE7, 0x08);
constexpr COLORREF kOdd = RGB(0xF7, 0x10, 0xEF);
constexpr int32_t kBmpWidth = 3;  // rows need padding in every variant
constexpr int32_t kBmpHeight = 2;

struct BmpVariant {
  const char* what;
  uint32_t headerSize;  // 12 (OS/2 core), 40, 56, 108, 124
  uint16_t bits;
  bool topDown = false;
  std::array<uint32_t, 3> masks{};  // R, G, B: written with compression 3 when set
};

void Put(std::string& to, uint32_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) to += static_cast<char>(value >> (8 * i));
}

uint32_t Pack(COLORREF colour, const std::array<uint32_t, 3>& masks) {
  uint32_t value = 0;
  const uint8_t channels[] = {GetRValue(colour), GetGValue(colour), GetBValue(colour)};
  for (size_t i = 0; i < 3; ++i) {
    const int shift = std::countr_zero(masks[i]);
    value |= (uint32_t{channels[i]} >> (8 - std::popcount(masks[i]))) << shift;
  }
  return value;
}

// A 3 x 2 BMP whose pixel (x, y) is kEven when x + y is even, else kOdd; palettes hold the two
// colours first.
std::string Bmp(const BmpVariant& v) {
  const bool core = v.headerSize == 12;
  const bool masked = v.masks[0] != 0;
  std::array<uint32_t, 3> masks = v.masks;
  if (!masked)
    masks = v.bits == 16 ? std::array<uint32_t, 3>{0x7C00, 0x03E0, 0x001F}
                         : std::array<uint32_t, 3>{0xFF0000, 0xFF00, 0xFF};
  std::string pixels;
  for (int32_t row = 0; row < kBmpHeight; ++row) {
    const int32_t y = v.topDown ? row : kBmpHeight - 1 - row;
    std::string line;
    uint32_t pending = 0;
    int filled = 0;
    for (int32_t x = 0; x < kBmpWidth; ++x) {
      const uint32_t odd = (x + y) % 2;
      const COLORREF colour = odd ? kOdd : kEven;
      if (v.bits <= 8) {
        pending = (pending << v.bits) | odd;
        if ((filled += v.bits) == 8) {
          Put(line, pending, 1);
          pending = filled = 0;
        }
      } else if (v.bits == 24) {
        line += {static_cast<char>(GetBValue(colour)), static_cast<char>(GetGValue(colour)),
                 static_cast<char>(GetRValue(colour))};
      } else {
        Put(line, Pack(colour, masks), v.bits / 8);
      }
    }
    if (filled) Put(line, pending << (8 - filled), 1);
    line.resize((line.size() + 3) / 4 * 4, '\0');
    pixels += line;
  }
  std::string info;
  Put(info, v.headerSize, 4);
  Put(info, kBmpWidth, core ? 2 : 4);
  Put(info, v.topDown ? -kBmpHeight : kBmpHeight, core ? 2 : 4);
  Put(info, 1, 2);
  Put(info, v.bits, 2);
  if (!core) {
    Put(info, masked ? 3 : 0, 4);
    Put(info, static_cast<uint32_t>(pixels.size()), 4);
    info.append(16, '\0');  // resolution, colours used and important: 0
    if (masked)
      for (uint32_t mask : masks) Put(info, mask, 4);  // inside the larger headers, after a 40-byte one
    info.resize(std::max<size_t>(info.size(), v.headerSize), '\0');
  }
  std::string palette;
  if (v.bits <= 8)
    for (uint32_t i = 0; i < (1u << v.bits); ++i) {
      const COLORREF colour = i == 0 ? kEven : i == 1 ? kOdd : RGB(0, 0, 0);
      palette += {static_cast<char>(GetBValue(colour)), static_cast<char>(GetGValue(colour)),
                  static_cast<char>(GetRValue(colour))};
      if (!core) palette += '\0';
    }
  const uint32_t dataOffset = static_cast<uint32_t>(14 + info.size() + palette.size());
  std::string file = "BM";
  Put(file, static_cast<uint32_t>(dataOffset + pixels.size()), 4);
  Put(file, 0, 4);
  Put(file, dataOffset, 4);
  return file + info + palette + pixels;
}

TEST(PictureTest, ReadsEachBmpVariant) {
  const std::array<uint32_t, 3> k565 = {0xF800, 0x07E0, 0x001F};
  const std::array<uint32_t, 3> kHighBytes = {0xFF000000, 0x00FF0000, 0x0000FF00};
  const BmpVariant variants[] = {
      {"1 bit", 40, 1},
      {"4 bits", 40, 4},
      {"8 bits", 40, 8},
      {"16 bits", 40, 16},
      {"24 bits", 40, 24},
      {"32 bits", 40, 32},
      {"1 bit, top-down", 40, 1, true},
      {"8 bits, top-down", 40, 8, true},
      {"24 bits, top-down", 40, 24, true},
      {"16 bits, 5-6-5 masks", 40, 16, false, k565},
      {"32 bits, masks in the high bytes", 40, 32, false, kHighBytes},
      {"4 bits, core header", 12, 4},
      {"8 bits, core header", 12, 8},
      {"24 bits, core header", 12, 24},
      {"24 bits, 56-byte header", 56, 24},
      {"16 bits, top-down, 108-byte header with masks", 108, 16, true, k565},
      {"8 bits, 124-byte header", 124, 8},
      {"32 bits, 124-byte header with masks", 124, 32, false, kHighBytes},
  };
  for (const BmpVariant& v : variants) {
    const Loaded loaded = Load(Bmp(v));
    ASSERT_FALSE(loaded.bits.empty()) << v.what << ": " << loaded.refusal;
    ASSERT_EQ(loaded.bits.size(), 4u * kBmpWidth * kBmpHeight) << v.what;
    for (int32_t y = 0; y < kBmpHeight; ++y)
      for (int32_t x = 0; x < kBmpWidth; ++x) {
        EXPECT_EQ(loaded.At(x, y), (x + y) % 2 ? kOdd : kEven) << v.what << " at " << x << ", " << y;
        EXPECT_EQ(loaded.bits[4 * (y * kBmpWidth + x) + 3], 0xFF) << v.what;
      }
  }
}

TEST(PictureTest, RefusesBmpVariantsItDoesNotReadAndSaysWhy) {
  const std::string eight = Bmp({"8 bits", 40, 8});
  const std::string masked = Bmp({"32 bits, masks", 40, 32, false, {0xFF0000, 0xFF00, 0xFF}});
  auto patched = [](std::string bytes, size_t at, std::string_view with) {
    return bytes.replace(at, with.size(), with);
  };
  const struct {
    const char* what;
    std::string bytes;
    const char* refusal;
  } cases[] = {
      {"run-length", patched(eight, 30, std::string("\1\0\0\0", 4)), "BMP: run-length compression is not read"},
      {"2 bits a pixel", patched(eight, 28, std::string("\2\0", 2)), "BMP: 2 bits a pixel are not read"},
      {"two planes", patched(eight, 26, std::string("\2\0", 2)), "BMP: 2 planes"},
      {"64-byte header", patched(eight, 14, std::string("\x40\0\0\0", 4)), "BMP: a header of 64 bytes is not read"},
      {"a palette of one colour", patched(eight, 46, std::string("\1\0\0\0", 4)),
       "BMP: a pixel names colour 1 of a palette of 1"},
      {"pixels inside the header", patched(eight, 10, std::string("\x20\0\0\0", 4)),
       "BMP: its pixels start inside its header"},
      {"an empty mask", patched(masked, 58, std::string(4, '\0')),
       "BMP: a colour mask is empty or not one run of bits"},
      {"a mask in two runs", patched(masked, 62, std::string("\x0F\xF0\0\0", 4)),
       "BMP: a colour mask is empty or not one run of bits"},
      {"its last byte missing", eight.substr(0, eight.size() - 1), "BMP: cut short"},
      {"header only", eight.substr(0, 30), "BMP: cut short"},
  };
  for (const auto& c : cases) EXPECT_EQ(Load(c.bytes).refusal, c.refusal) << c.what;
}

// ---- JPEG ----

constexpr COLORREF kQuadrants[] = {RGB(200, 40, 40), RGB(40, 200, 40), RGB(40, 40, 200), RGB(230, 230, 230)};

TEST(PictureTest, DecodesJpegsOfEachKind) {
  const struct {
    const char* name;
    std::array<COLORREF, 4> colours;
  } cases[] = {
      {"quadrants.jpg", std::to_array(kQuadrants)},
      {"quadrants_progressive.jpg", std::to_array(kQuadrants)},
      {"quadrants_cmyk.jpg", std::to_array(kQuadrants)},
      {"quadrants_gray.jpg", {RGB(60, 60, 60), RGB(120, 120, 120), RGB(180, 180, 180), RGB(240, 240, 240)}},
  };
  for (const auto& c : cases) {
    const Loaded loaded = Load(ReadPicture(c.name));
    ASSERT_EQ(loaded.bits.size(), 16u * 16 * 4) << c.name << ": " << loaded.refusal;
    for (int32_t quadrant = 0; quadrant < 4; ++quadrant) {
      // Each quadrant's inner pixels: lossy coding (and 4:2:0 colour) moves a channel by a few levels.
      for (int32_t y = 2; y < 6; ++y)
        for (int32_t x = 2; x < 6; ++x) {
          const COLORREF seen = loaded.At(8 * (quadrant % 2) + x, 8 * (quadrant / 2) + y);
          EXPECT_TRUE(Near(seen, c.colours[quadrant], 8))
              << c.name << " quadrant " << quadrant << ": " << std::hex << seen;
        }
    }
    for (size_t at = 3; at < loaded.bits.size(); at += 4) ASSERT_EQ(loaded.bits[at], 0xFF) << c.name;
  }
}

// JPEGs made to break decoders. The first lists 710 codes in a Huffman table (256 at most are
// allowed) whose values run on past the table; the second is progressive, and its AC scan names a
// table that no DHT defined.
TEST(PictureTest, RefusesHostileAndCorruptJpegs) {
  const std::string good = ReadPicture("quadrants.jpg");
  ASSERT_FALSE(good.empty());
  std::string marker = good;
  marker.insert(good.size() - 40, "\xFF\xD3");  // a restart marker in the middle of the scan
  const struct {
    const char* what;
    std::string bytes;
    const char* refusal;
  } cases[] = {
      {"a Huffman table of 710 codes", ReadPicture("huffman_table_too_long.jpg"),
       "JPEG: Bogus Huffman table definition"},
      {"an AC table never defined", ReadPicture("undefined_ac_table.jpg"), "JPEG: Huffman table 0x01 was not defined"},
      {"without its end", good.substr(0, good.size() - 2), "JPEG: Premature end of JPEG file"},
      {"cut in its scan", good.substr(0, good.size() - 40), "JPEG: Premature end of JPEG file"},
      {"a marker in its scan", marker, "JPEG: Corrupt JPEG data: premature end of data segment"},
  };
  for (const auto& c : cases) {
    const Loaded loaded = Load(c.bytes);
    EXPECT_TRUE(loaded.bits.empty()) << c.what;
    EXPECT_EQ(loaded.refusal, c.refusal) << c.what;
  }
}

// A grey 8 x 8 progressive JPEG written by libjpeg with one scan for each bit level of each
// coefficient: a first scan at `levels` - 1 bits down, then one refinement for each bit below, DC
// and each of the 63 AC coefficients on its own (64 x levels scans, all of them a sound
// progression).
std::string ManyScanJpeg(int levels) {
  std::vector<jpeg_scan_info> scans;
  for (int coefficient = 0; coefficient < 64; ++coefficient)
    for (int level = levels - 1; level >= 0; --level)
      scans.push_back({1, {0}, coefficient, coefficient, level == levels - 1 ? 0 : level + 1, level});
  return test::WriteJpeg({.width = 8, .height = 8, .components = 1, .scans = scans}, [](int y, unsigned char* row) {
    for (int x = 0; x < 8; ++x) row[x] = static_cast<unsigned char>(16 * (x + y));
  });
}

// Each scan costs a pass over the whole picture: a picture of more scans than any encoder writes is
// refused before its scans are all decoded, and one of a few hundred still loads.
TEST(PictureTest, RefusesAProgressiveJpegOfTooManyScans) {
  const Loaded few = Load(ManyScanJpeg(7));  // 448 scans
  EXPECT_EQ(few.bits.size(), 8u * 8 * 4) << few.refusal;
  const Loaded many = Load(ManyScanJpeg(11));  // 704 scans
  EXPECT_TRUE(many.bits.empty());
  EXPECT_EQ(many.refusal, "JPEG: it has more than 500 scans");
}

// A colour progressive JPEG of 64 x 48 whose scans stop short of their refinements.
std::string CoarseJpeg() {
  return test::WriteJpeg({.width = 64, .height = 48, .scans = test::kCoarseColourScans}, [](int y, unsigned char* row) {
    for (int x = 0; x < 64; ++x) {
      row[3 * x] = static_cast<unsigned char>(4 * x);
      row[3 * x + 1] = static_cast<unsigned char>(5 * y);
      row[3 * x + 2] = static_cast<unsigned char>((x * y) % 251);
    }
  });
}


// Block smoothing guesses the coefficients a progressive picture's scans leave unrefined, to show it
// while it loads, at a cost; the loader shows a picture only whole, as its scans hold it.
TEST(PictureTest, AProgressiveJpegIsShownAsItsScansHoldItWithoutSmoothing) {
  const std::string coarse = CoarseJpeg();
  const std::vector<uint8_t> asScanned = test::ReadJpeg(coarse, false);
  ASSERT_NE(asScanned, test::ReadJpeg(coarse, true)) << "smoothing would change nothing here";
  const Loaded loaded = Load(coarse);
  ASSERT_FALSE(loaded.bits.empty()) << loaded.refusal;
  EXPECT_TRUE(loaded.bits == asScanned);
  // A whole progression leaves nothing to guess: libjpeg's own pixels either way.
  const std::string whole = ReadPicture("quadrants_progressive.jpg");
  EXPECT_TRUE(Load(whole).bits == test::ReadJpeg(whole, false));
}

// ---- GIF ----

constexpr COLORREF kLocalColours[] = {RGB(200, 40, 40), RGB(255, 255, 255), RGB(40, 40, 200), RGB(40, 200, 40)};

TEST(PictureTest, GifFirstImageOverItsBackgroundWithTransparentPixelsInTheirColour) {
  const Loaded loaded = Load(ReadPicture("first_image.gif"));
  ASSERT_EQ(loaded.bits.size(), 8u * 6 * 4) << loaded.refusal;
  for (int32_t y = 0; y < 6; ++y)
    for (int32_t x = 0; x < 8; ++x) {
      const bool inside = x >= 2 && x < 6 && y >= 1 && y < 5;
      EXPECT_EQ(loaded.At(x, y), inside ? kLocalColours[(x - 2 + y - 1) % 4] : RGB(10, 20, 30)) << x << ", " << y;
    }
}

TEST(PictureTest, RefusesGifsWithoutAWholeFirstImageAndSaysWhy) {
  const std::string gif = ReadPicture("first_image.gif");
  ASSERT_FALSE(gif.empty());
  constexpr size_t kImageLeft = 34;  // after the header, the global table and the control extension
  std::string outside = gif;
  outside[kImageLeft] = 6;
  // The 1 x 1 picture without any colour table.
  const std::string noTable(
      "GIF89a\x01\x00\x01\x00\x00\x00\x00\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3B", 29);
  const struct {
    const char* what;
    std::string bytes;
    const char* refusal;
  } cases[] = {
      {"cut in its first image", gif.substr(0, 60), "GIF: cut short"},
      {"its first image past the screen's edge", outside, "GIF: its first image does not lie within its screen"},
      {"no image", gif.substr(0, 25) + ";", "GIF: it has no image"},
      {"no colour table", noTable, "GIF: it has no colour table"},
  };
  for (const auto& c : cases) EXPECT_EQ(Load(c.bytes).refusal, c.refusal) << c.what;
  // What follows the first image is not read.
  EXPECT_TRUE(Load(gif.substr(0, 0x41)).refusal.empty());
}

TEST(PictureTest, RefusesOtherBytesAndOversizedPicturesAndSaysWhy) {
  EXPECT_EQ(Load("").refusal, "not a BMP, JPEG or GIF picture");
  EXPECT_EQ(Load("PNG? no").refusal, "not a BMP, JPEG or GIF picture");
  std::string wide = Bmp({"24 bits", 40, 24});
  wide.replace(18, 4, std::string("\x01\x40\0\0", 4));  // 16385 pixels wide
  EXPECT_EQ(Load(wide).refusal, "BMP: its size 16385 x 2 is not within 1 to 16384 a side and 33554432 pixels");
}

}  // namespace
}  // namespace qm::win
