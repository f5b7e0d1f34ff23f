#include "mainframe/frame_skin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/win/debug_log.h"
#include "tests/mainframe/frame_fixture.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using win::RECT;
using win::RGB;

constexpr uint32_t W = 0xFFFFFF;  // white
constexpr uint32_t D = 0x202020;  // dark

// Pixels (B, G, R, A) of rows given as 0xRRGGBB values.
std::vector<uint8_t> Pixels(const std::vector<std::vector<uint32_t>>& rows) {
  std::vector<uint8_t> out;
  for (const auto& row : rows)
    for (uint32_t c : row) {
      out.push_back(static_cast<uint8_t>(c));
      out.push_back(static_cast<uint8_t>(c >> 8));
      out.push_back(static_cast<uint8_t>(c >> 16));
      out.push_back(0xFF);
    }
  return out;
}

std::vector<RECT> Runs(const std::vector<std::vector<uint32_t>>& rows) {
  std::vector<RECT> all;
  const auto pixels = Pixels(rows);
  ForEachRegionBatch(pixels, static_cast<int32_t>(rows[0].size()), static_cast<int32_t>(rows.size()),
                     [&](const win::RGNDATAHEADER& header, std::span<const RECT> rects) {
                       EXPECT_EQ(header.nCount, rects.size());
                       all.insert(all.end(), rects.begin(), rects.end());
                     });
  return all;
}

TEST(RegionFromSkinTest, RunsOfNonWhitePixels) {
  const struct {
    const char* what;
    std::vector<std::vector<uint32_t>> rows;
    std::vector<RECT> runs;
  } cases[] = {
      {"white, other, other, white, other", {{W, D, D, W, D}}, {{1, 0, 3, 1}, {4, 0, 5, 1}}},
      {"wholly white", {{W, W}, {W, W}}, {}},
      {"no white: one run a row", {{D, D}, {D, 0x0000FF}}, {{0, 0, 2, 1}, {0, 1, 2, 2}}},
      {"near white (blue 254) is opaque", {{W, 0xFFFFFE, W}}, {{1, 0, 2, 1}}},
      {"only B, G and R count", {{W, D}}, {{1, 0, 2, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Runs(c.rows), c.runs) << c.what;
}

TEST(RegionFromSkinTest, BatchesOf2000JoinedIntoOneRegion) {
  // 4500 runs: a row of alternating dark and white pixels.
  std::vector<uint32_t> row;
  for (int i = 0; i < 4500; ++i) {
    row.push_back(D);
    row.push_back(W);
  }
  std::vector<size_t> batches;
  const auto pixels = Pixels({row});
  ForEachRegionBatch(pixels, static_cast<int32_t>(row.size()), 1,
                     [&](const win::RGNDATAHEADER& header, std::span<const RECT> rects) {
                       batches.push_back(rects.size());
                       if (!rects.empty()) {
                         EXPECT_EQ(header.rcBound.left, rects.front().left);
                       }
                     });
  EXPECT_EQ(batches, (std::vector<size_t>{2000, 2000, 500}));

  win::HBITMAP bitmap = win::CreateBitmap32(static_cast<int32_t>(row.size()), 1);
  win::SetBitmapBits32(bitmap, pixels);
  win::HRGN region = CreateRegionFromBitmap(bitmap);
  ASSERT_NE(region, 0u);
  EXPECT_EQ(win::GetRegionRects(region).size(), 4500u);
  RECT box;
  EXPECT_EQ(win::GetRgnBox(region, &box), win::COMPLEXREGION);
  EXPECT_EQ(box, (RECT{0, 0, 8999, 1}));
  win::DeleteObject(region);
  win::DeleteObject(bitmap);
  EXPECT_EQ(CreateRegionFromBitmap(0), 0u);
}

// A bitmap of the picture whose pixel (x, y) is dark when dark(x, y) holds, else white.
template <typename Dark>
win::HBITMAP Mask(int32_t width, int32_t height, Dark dark) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4, 0xFF);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x)
      if (dark(x, y)) std::fill_n(&pixels[4 * (static_cast<size_t>(y) * width + x)], 3, uint8_t{0x20});
  const win::HBITMAP bitmap = win::CreateBitmap32(width, height);
  win::SetBitmapBits32(bitmap, pixels);
  return bitmap;
}

bool Checkerboard(int32_t x, int32_t y) { return (x + y) % 2 == 0; }

// The region as the batches joined one after the other into the whole: the result the frame's
// region must keep, however it joins them.
win::HRGN JoinedInTurn(win::HBITMAP bitmap) {
  win::BITMAP info;
  win::GetObject(bitmap, &info);
  win::HRGN result = 0;
  ForEachRegionBatch(win::GetBitmapBits32(bitmap), info.bmWidth, info.bmHeight,
                     [&](const win::RGNDATAHEADER& header, std::span<const RECT> rects) {
                       const win::HRGN part = win::ExtCreateRegion(header, rects);
                       if (result == 0) {
                         result = part;
                         return;
                       }
                       win::CombineRgn(result, result, part, win::RGN_OR);
                       win::DeleteObject(part);
                     });
  return result;
}

TEST(RegionFromSkinTest, TheRegionOfManyBatchesIsTheUnionOfAllItsRuns) {
  uint32_t seed = 7;
  std::vector<bool> noise(300 * 200);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = ((seed = seed * 1103515245 + 12345) >> 16) % 3 != 0;
  const struct {
    const char* what;
    int32_t width;
    int32_t height;
    std::function<bool(int32_t, int32_t)> dark;
  } cases[] = {
      {"noise: runs of every length, rows cut between batches", 300, 200,
       [&](int32_t x, int32_t y) { return noise[static_cast<size_t>(y) * 300 + x]; }},
      {"checkerboard: 18100 runs in ten batches", 200, 181, Checkerboard},
      {"4000 runs: two full batches and an empty one", 80, 100, [](int32_t x, int32_t) { return x % 2 == 0; }},
      {"columns that rows join into rectangles", 301, 120, [](int32_t x, int32_t) { return x % 3 != 0; }},
      {"a disc", 150, 150, [](int32_t x, int32_t y) { return (x - 75) * (x - 75) + (y - 75) * (y - 75) < 70 * 70; }},
      {"all dark", 64, 64, [](int32_t, int32_t) { return true; }},
      {"all white", 64, 64, [](int32_t, int32_t) { return false; }},
  };
  for (const auto& c : cases) {
    const win::HBITMAP bitmap = Mask(c.width, c.height, c.dark);
    const win::HRGN region = CreateRegionFromBitmap(bitmap);
    const win::HRGN expected = JoinedInTurn(bitmap);
    ASSERT_NE(region, 0u) << c.what;
    EXPECT_TRUE(win::EqualRgn(region, expected)) << c.what;
    EXPECT_EQ(win::GetRegionRects(region), win::GetRegionRects(expected)) << c.what;
    win::DeleteObject(expected);
    win::DeleteObject(region);
    win::DeleteObject(bitmap);
  }
}

// The rectangles the unions take in, for the region of a checkerboard of that side.
uint64_t CheckerboardWork(int32_t side) {
  const win::HBITMAP bitmap = Mask(side, side, Checkerboard);
  const uint64_t before = win::RegionRectanglesCombined();
  const win::HRGN region = CreateRegionFromBitmap(bitmap);
  const uint64_t work = win::RegionRectanglesCombined() - before;
  EXPECT_EQ(win::GetRegionRects(region).size(), static_cast<size_t>(side) * side / 2);
  win::DeleteObject(region);
  win::DeleteObject(bitmap);
  return work;
}

// A checkerboard has one run a dark pixel. With each batch joined into the whole, twice the side
// costs 16 times the work (4 times the batches, each joined into a region 4 times larger); paired
// by size, each run is taken in once a level of pairing: 4 times the runs and two more levels.
TEST(RegionFromSkinTest, ACheckerboardTwiceTheSideCostsAboutFourTimesNotSixteen) {
  const uint64_t small = CheckerboardWork(512);
  const uint64_t large = CheckerboardWork(1024);
  ASSERT_GT(small, 0u);
  const double ratio = static_cast<double>(large) / static_cast<double>(small);
  EXPECT_LT(ratio, 6.0) << small << " rectangles for 512 x 512, " << large << " for 1024 x 1024";
  // Each run at most once a level: 512 x 512 has 131072 runs in 66 batches, 7 levels.
  EXPECT_LE(small, 131072u * 7);
}

TEST(PictureFileTest, ABadFileLeavesTheBitmapAndSize) {
  test::TempDir dir;
  dir.Write("good.bmp", test::SkinPicture(7, 5, RECT{1, 1, 3, 3}));
  const std::string good = dir.Read("good.bmp");
  dir.Write("empty.bmp", "");
  dir.Write("cut.bmp", good.substr(0, good.size() / 2));
  dir.Write("text.bmp", "this is not a picture");
  // JPEGs made to break decoders (tests/platform/win/picture_test.cpp says how).
  for (const char* name : {"huffman_table_too_long.jpg", "undefined_ac_table.jpg"})
    std::filesystem::copy_file(std::filesystem::path(QM_PICTURE_DIR) / name, dir.path() / name);
  win::CBitmap bitmap;
  win::SIZE size{};
  LoadPictureFile(dir.prefix() + u"GOOD.BMP", bitmap, &size);  // found case-blind
  ASSERT_NE(bitmap.m_hObject, 0u);
  EXPECT_EQ(size, (win::SIZE{7, 5}));
  const win::HBITMAP loaded = bitmap.m_hObject;
  // Each refusal has its debug line, naming the file and why.
  const struct {
    const char16_t* name;
    const char* line;
  } cases[] = {
      {u"missing.bmp", "not read: No such file or directory"},
      {u"empty.bmp", "not decoded: not a BMP, JPEG or GIF picture"},
      {u"cut.bmp", "not decoded: BMP: cut short"},
      {u"text.bmp", "not decoded: not a BMP, JPEG or GIF picture"},
      {u"huffman_table_too_long.jpg", "not decoded: JPEG: Bogus Huffman table definition"},
      {u"undefined_ac_table.jpg", "not decoded: JPEG: Huffman table 0x01 was not defined"},
  };
  for (const auto& c : cases) {
    win::DebugCapture debug;
    LoadPictureFile(dir.prefix() + c.name, bitmap, &size);
    EXPECT_EQ(bitmap.m_hObject, loaded) << test::U8(c.name);
    EXPECT_EQ(size, (win::SIZE{7, 5}));
    const std::string line = "LoadPictureFile: " + test::U8(dir.prefix() + c.name) + " " + c.line;
    EXPECT_NE(debug.Text().find(line), std::string::npos) << debug.Text();
  }
}

// The updater's skin names its background and nine frames; entries that name one file share one
// bitmap, whatever path, case or hard link names it, and a file refused is refused once.
TEST(PictureFileTest, ASkinsEntriesThatNameOneFileShareItsBitmap) {
  test::TempDir dir;
  dir.Write("skins/frame.gif", test::ScreenGif(8, 4));
  dir.Write("skins/other.gif", test::ScreenGif(8, 4));
  dir.Write("skins/bad.gif", test::ScreenGif(8, 4).substr(0, 30));
  std::filesystem::create_directories(dir.path() / "back");
  std::filesystem::create_hard_link(dir.path() / "skins" / "frame.gif", dir.path() / "back" / "bk.gif");
  CSkinPictures pictures;
  win::SIZE size{};
  const auto first = pictures.Load(dir.prefix() + u"skins\\frame.gif", &size);
  ASSERT_NE(first->m_hObject, 0u);
  EXPECT_EQ(size, (win::SIZE{8, 4}));
  size = {};
  EXPECT_EQ(pictures.Load(dir.prefix() + u"SKINS\\Frame.GIF", &size), first);
  EXPECT_EQ(size, (win::SIZE{8, 4}));
  EXPECT_EQ(pictures.Load(dir.prefix() + u"back\\bk.gif"), first);
  const auto other = pictures.Load(dir.prefix() + u"skins\\other.gif");
  EXPECT_NE(other, first);
  EXPECT_NE(other->m_hObject, 0u);

  win::DebugCapture debug;
  for (int i = 0; i < 2; ++i) {
    size = {1, 1};
    const auto bad = pictures.Load(dir.prefix() + u"skins\\bad.gif", &size);
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->m_hObject, 0u);
    EXPECT_EQ(size, (win::SIZE{1, 1}));
    const auto missing = pictures.Load(dir.prefix() + u"skins\\missing.gif", &size);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->m_hObject, 0u);
  }
  const std::string text = debug.Text();
  const std::string refused = "bad.gif not decoded: GIF: cut short";
  EXPECT_EQ(text.find(refused), text.rfind(refused)) << text;
  EXPECT_NE(text.find(refused), std::string::npos) << text;
  // A file that cannot be read has nothing that names it: it is tried again.
  EXPECT_NE(text.find("missing.gif not read"), text.rfind("missing.gif not read")) << text;
}

TEST(FrameStringTest, SectionAndKeyBelowTheRoot) {
  CXmlDoc document;
  document.SetText(
      u"<Strings><MAIN><OTHER>x</OTHER></MAIN><MAIN><HID_WINDOW_NAME>PW6_HID</HID_WINDOW_NAME></MAIN>"
      u"<TRAYICON><OPEN>Open &amp; show</OPEN><EXIT>Exit</EXIT></TRAYICON></Strings>");
  const struct {
    const char16_t* section;
    const char16_t* key;
    const char16_t* value;
  } cases[] = {
      {u"TRAYICON", u"OPEN", u"Open & show"},
      {u"TRAYICON", u"EXIT", u"Exit"},
      {u"TRAYICON", u"MISSING", u""},
      {u"NOWHERE", u"OPEN", u""},
      {u"main", u"HID_WINDOW_NAME", u""},  // names keep their case
      // The first MAIN lacks the key; the search goes on inside it and finds no second level.
      {u"MAIN", u"HID_WINDOW_NAME", u""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetFrameString(document, c.section, c.key), c.value) << test::U8(c.section) << "/" << test::U8(c.key);
  CXmlDoc empty;
  EXPECT_EQ(GetFrameString(empty, u"MAIN", u"HID_WINDOW_NAME"), u"");
}

}  // namespace
}  // namespace qm
