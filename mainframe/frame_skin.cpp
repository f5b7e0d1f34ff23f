#include "mainframe/frame_skin.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "agents/core/xml/xml_value.h"
#include "platform/win/debug_log.h"
#include "platform/win/files.h"
#include "platform/win/text.h"

namespace qm {

CXmlDoc g_xmlFrameSkins;
CXmlDoc g_xmlFrameButtons;
CXmlDoc g_xmlFrameStrings;

std::u16string GetFrameString(CXmlDoc& document, std::u16string_view section, std::u16string_view key) {
  return GetXmlValue(document, section, key);
}

void LoadFrameDocument(CXmlDoc& document, const std::u16string& folder, std::u16string_view name) {
  std::u16string text;
  std::u16string result;
  uint32_t flags = 0;
  // A missing file leaves an empty document, whatever it held before.
  if (!CXmlDoc::LoadFileText(folder + std::u16string(name), text, result, flags)) text.clear();
  document.SetText(text);
}

void LoadPictureFile(std::u16string_view path, win::CBitmap& bitmap, win::SIZE* size) {
  const std::optional<std::string> bytes = win::ReadFileBytes(path, kMaxPictureFileBytes);
  if (!bytes) {
    win::DebugPrintf("LoadPictureFile: %s not read: %s (only a regular file is taken, never through a link)\n",
                     win::Utf16ToUtf8(path).c_str(), std::strerror(errno));
    return;
  }
  std::string refusal;
  const win::HBITMAP picture = win::LoadPictureFromMemory(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()), &refusal);
  if (picture == 0) {
    win::DebugPrintf("LoadPictureFile: %s not decoded: %s\n", win::Utf16ToUtf8(path).c_str(), refusal.c_str());
    return;
  }
  bitmap.DeleteObject();
  bitmap.Attach(picture);
  if (size) {
    win::BITMAP info;
    bitmap.GetBitmap(&info);
    *size = {info.bmWidth, info.bmHeight};
  }
}

void ForEachRegionBatch(std::span<const uint8_t> pixels, int32_t width, int32_t height,
                        const std::function<void(const win::RGNDATAHEADER&, std::span<const win::RECT>)>& batch) {
  if (width <= 0 || height <= 0 || pixels.size() < static_cast<size_t>(width) * height * 4) return;
  win::RGNDATAHEADER header;
  std::vector<win::RECT> rects;
  rects.reserve(kRegionGrowRects);
  auto reset = [&] {
    header.nCount = 0;
    header.rcBound = {INT32_MAX, INT32_MAX, 0, 0};
    rects.clear();
  };
  auto handOver = [&] {
    header.nRgnSize = static_cast<win::DWORD>(rects.size() * sizeof(win::RECT));
    batch(header, rects);
    reset();
  };
  reset();
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* row = pixels.data() + static_cast<size_t>(y) * width * 4;
    auto white = [row](int32_t x) { return row[4 * x] == 0xFF && row[4 * x + 1] == 0xFF && row[4 * x + 2] == 0xFF; };
    for (int32_t x = 0; x < width; ++x) {
      if (white(x)) continue;
      const int32_t x0 = x;
      while (x < width && !white(x)) ++x;
      if (rects.size() == rects.capacity()) rects.reserve(rects.capacity() + kRegionGrowRects);
      rects.push_back({x0, y, x, y + 1});
      ++header.nCount;
      header.rcBound.left = std::min(header.rcBound.left, x0);
      header.rcBound.top = std::min(header.rcBound.top, y);
      header.rcBound.right = std::max(header.rcBound.right, x);
      header.rcBound.bottom = std::max(header.rcBound.bottom, y + 1);
      if (rects.size() == kRegionBatchRects) handOver();
    }
  }
  handOver();
}

win::HRGN CreateRegionFromBitmap(win::HBITMAP bitmap) {
  win::BITMAP info;
  if (bitmap == 0 || !win::GetObject(bitmap, &info)) return 0;
  const std::vector<uint8_t> pixels = win::GetBitmapBits32(bitmap);
  // A union costs the rectangles of both regions, so joining each batch into everything built so
  // far costs the square of the runs. Batches are paired as in a merge sort instead: two regions
  // of the same level (2^level batches) make one of the next, and each rectangle is taken in once
  // a level.
  struct Part {
    win::HRGN region;
    int level;
  };
  std::vector<Part> parts;
  auto join = [](win::HRGN into, win::HRGN from) {
    win::CombineRgn(into, into, from, win::RGN_OR);
    win::DeleteObject(from);
  };
  ForEachRegionBatch(pixels, info.bmWidth, info.bmHeight,
                     [&](const win::RGNDATAHEADER& header, std::span<const win::RECT> rects) {
                       Part part{win::ExtCreateRegion(header, rects), 0};
                       if (part.region == 0) return;
                       for (; !parts.empty() && parts.back().level == part.level; parts.pop_back()) {
                         join(parts.back().region, part.region);
                         part = {parts.back().region, part.level + 1};
                       }
                       parts.push_back(part);
                     });
  // What is left, from the smallest.
  win::HRGN result = 0;
  for (; !parts.empty(); parts.pop_back()) {
    if (result != 0) join(parts.back().region, result);
    result = parts.back().region;
  }
  return result;
}

}  // namespace qm
