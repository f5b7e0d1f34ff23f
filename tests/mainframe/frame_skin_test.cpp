#include "mainframe/frame_skin.h"

#include <gtest/gtest.h>

#include <filesystem>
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
