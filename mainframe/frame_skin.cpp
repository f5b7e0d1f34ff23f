#include "mainframe/frame_skin.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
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

namespace {

// The picture file decoded into a new bitmap, or 0 with the debug line saying why; read receives
// what identifies the file once its bytes were read.
win::HBITMAP ReadPictureFile(std::u16string_view path, std::optional<win::FileStamp>& read) {
  win::FileStamp stamp;
  const std::optional<std::string> bytes =
      win::ReadPosixFileBytes(win::ToPosixPath(path), kMaxPictureFileBytes, &stamp);
  if (!bytes) {
    win::DebugPrintf("LoadPictureFile: %s not read: %s (only a regular file is taken, never through a link)\n",
                     win::Utf16ToUtf8(path).c_str(), std::strerror(errno));
    return 0;
  }
  read = stamp;
  std::string refusal;
  const win::HBITMAP picture = win::LoadPictureFromMemory(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()), &refusal);
  if (picture == 0)
    win::DebugPrintf("LoadPictureFile: %s not decoded: %s\n", win::Utf16ToUtf8(path).c_str(), refusal.c_str());
  return picture;
}

void StoreSize(const win::CBitmap& bitmap, win::SIZE* size) {
  win::BITMAP info;
  if (size && bitmap.GetBitmap(&info)) *size = {info.bmWidth, info.bmHeight};
}

}  // namespace

void LoadPictureFile(std::u16string_view path, win::CBitmap& bitmap, win::SIZE* size) {
  std::optional<win::FileStamp> read;
  const win::HBITMAP picture = ReadPictureFile(path, read);
  if (picture == 0) return;
  bitmap.DeleteObject();
  bitmap.Attach(picture);
  StoreSize(bitmap, size);
}

std::shared_ptr<const win::CBitmap> CSkinPictures::Load(std::u16string_view path, win::SIZE* size) {
  const std::string posix = win::ToPosixPath(path);
  if (const std::optional<win::FileStamp> found = win::StatFile(posix)) {
    const auto known = m_loaded.find({found->device, found->inode});
    if (known != m_loaded.end()) {
      StoreSize(*known->second, size);
      return known->second;
    }
  }
  auto bitmap = std::make_shared<win::CBitmap>();
  std::optional<win::FileStamp> read;
  if (const win::HBITMAP picture = ReadPictureFile(path, read)) {
    bitmap->Attach(picture);
    StoreSize(*bitmap, size);
  }
  // A file that was read but refused is not read again either.
  if (read) m_loaded.emplace(std::make_pair(read->device, read->inode), bitmap);
  return bitmap;
}

namespace {

using RegionBatch = std::function<void(const win::RGNDATAHEADER&, std::span<const win::RECT>)>;

// ForEachRegionBatch's scan, fed a row at a time.
class RunBatcher {
 public:
  explicit RunBatcher(const RegionBatch& batch) : batch_(batch) {
    rects_.reserve(kRegionGrowRects);
    Reset();
  }

  void Row(const uint8_t* row, int32_t width, int32_t y) {
    auto white = [row](int32_t x) { return row[4 * x] == 0xFF && row[4 * x + 1] == 0xFF && row[4 * x + 2] == 0xFF; };
    for (int32_t x = 0; x < width; ++x) {
      if (white(x)) continue;
      const int32_t x0 = x;
      while (x < width && !white(x)) ++x;
      if (rects_.size() == rects_.capacity()) rects_.reserve(rects_.capacity() + kRegionGrowRects);
      rects_.push_back({x0, y, x, y + 1});
      ++header_.nCount;
      header_.rcBound.left = std::min(header_.rcBound.left, x0);
      header_.rcBound.top = std::min(header_.rcBound.top, y);
      header_.rcBound.right = std::max(header_.rcBound.right, x);
      header_.rcBound.bottom = std::max(header_.rcBound.bottom, y + 1);
      if (rects_.size() == kRegionBatchRects) HandOver();
    }
  }

  // Hands the batch over; at the end, the last one (empty when the runs filled the one before).
  void HandOver() {
    header_.nRgnSize = static_cast<win::DWORD>(rects_.size() * sizeof(win::RECT));
    batch_(header_, rects_);
    Reset();
  }

 private:
  void Reset() {
    header_.nCount = 0;
    header_.rcBound = {INT32_MAX, INT32_MAX, 0, 0};
    rects_.clear();
  }

  const RegionBatch& batch_;
  win::RGNDATAHEADER header_;
  std::vector<win::RECT> rects_;
};

// The rows CreateRegionFromBitmap reads at a time: a band, not a second copy of the whole picture.
constexpr size_t kRegionBandBytes = size_t{256} << 10;

}  // namespace

void ForEachRegionBatch(std::span<const uint8_t> pixels, int32_t width, int32_t height, const RegionBatch& batch) {
  if (width <= 0 || height <= 0 || pixels.size() < static_cast<size_t>(width) * height * 4) return;
  RunBatcher batcher(batch);
  for (int32_t y = 0; y < height; ++y) batcher.Row(pixels.data() + static_cast<size_t>(y) * width * 4, width, y);
  batcher.HandOver();
}

win::HRGN CreateRegionFromBitmap(win::HBITMAP bitmap) {
  win::BITMAP info;
  if (bitmap == 0 || !win::GetObject(bitmap, &info)) return 0;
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
  const RegionBatch batch = [&](const win::RGNDATAHEADER& header, std::span<const win::RECT> rects) {
    Part part{win::ExtCreateRegion(header, rects), 0};
    if (part.region == 0) return;
    for (; !parts.empty() && parts.back().level == part.level; parts.pop_back()) {
      join(parts.back().region, part.region);
      part = {parts.back().region, part.level + 1};
    }
    parts.push_back(part);
  };
  RunBatcher batcher(batch);
  const size_t rowBytes = static_cast<size_t>(info.bmWidth) * 4;
  const int32_t band = static_cast<int32_t>(std::clamp<size_t>(kRegionBandBytes / rowBytes, 1, info.bmHeight));
  std::vector<uint8_t> rows(rowBytes * band);
  for (int32_t y = 0; y < info.bmHeight; y += band) {
    const int32_t count = std::min(band, info.bmHeight - y);
    if (!win::GetBitmapRows32(bitmap, y, count, rows)) break;
    for (int32_t i = 0; i < count; ++i) batcher.Row(rows.data() + i * rowBytes, info.bmWidth, y + i);
  }
  batcher.HandOver();
  // What is left, from the smallest.
  win::HRGN result = 0;
  for (; !parts.empty(); parts.pop_back()) {
    if (result != 0) join(parts.back().region, result);
    result = parts.back().region;
  }
  return result;
}

}  // namespace qm
