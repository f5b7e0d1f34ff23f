// The frame's skin: its three XML documents and the look-up of a text in them, the picture loader
// (shared with the updater), and the window region built from the skin picture's non-white pixels.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "agents/core/xml/xml_doc.h"
#include "platform/win/afx.h"

namespace qm {

// "FrameSkins.xml" (BASE/BK_MASK, DEBUG/DEBUG_NAME), "FrameButtons.xml" (loaded, nothing read) and
// "FrameStrings.xml" (MAIN/HID_WINDOW_NAME, TRAYICON/OPEN and EXIT); empty until loaded.
extern CXmlDoc g_xmlFrameSkins;
extern CXmlDoc g_xmlFrameButtons;
extern CXmlDoc g_xmlFrameStrings;

inline constexpr std::u16string_view kFrameSkinsFile = u"FrameSkins.xml";
inline constexpr std::u16string_view kFrameButtonsFile = u"FrameButtons.xml";
inline constexpr std::u16string_view kFrameStringsFile = u"FrameStrings.xml";

// The text of key inside section (GetXmlValue); empty when missing.
std::u16string GetFrameString(CXmlDoc& document, std::u16string_view section, std::u16string_view key);
// Loads folder + name into the document when the file can be read; a missing file leaves it empty.
void LoadFrameDocument(CXmlDoc& document, const std::u16string& folder, std::u16string_view name);

// A picture file larger than this is not read.
inline constexpr size_t kMaxPictureFileBytes = size_t{64} << 20;
// Reads a BMP, JPEG or GIF file into the bitmap, replacing its previous bitmap, and stores the
// picture's size when asked. A file that cannot be opened, or that is empty, cut short, corrupt, not
// a picture or too large, leaves the bitmap and the size as they were (with a debug line saying why).
void LoadPictureFile(std::u16string_view path, win::CBitmap& bitmap, win::SIZE* size = nullptr);

// The pictures of one skin's load: a file that several of its entries name (by any path, in any
// case, or through another hard link) is read and decoded once, and those entries share its bitmap.
class CSkinPictures {
 public:
  // The bitmap LoadPictureFile loads from the file, or the one already loaded from that file; an
  // empty bitmap (never null) when it cannot be loaded or was refused. size, when asked, is set only
  // for a picture.
  std::shared_ptr<const win::CBitmap> Load(std::u16string_view path, win::SIZE* size = nullptr);

 private:
  // By device and inode.
  std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<const win::CBitmap>> m_loaded;
};

// The region builder's buffer: it grows by kRegionGrowRects and is handed over at kRegionBatchRects.
inline constexpr uint32_t kRegionGrowRects = 100;
inline constexpr uint32_t kRegionBatchRects = 2000;
// The runs of non-white pixels of a 32-bit picture (B, G, R, A, top row first), one rectangle
// (x0, y, x1, y + 1) per maximal run, handed over in batches of at most kRegionBatchRects with
// their header (bounding box of the batch). A pixel is white when B, G and R are all 0xFF.
void ForEachRegionBatch(std::span<const uint8_t> pixels, int32_t width, int32_t height,
                        const std::function<void(const win::RGNDATAHEADER&, std::span<const win::RECT>)>& batch);
// The region covered by the bitmap's non-white pixels: one region per batch, joined by union in
// pairs of like size (in time that grows with the runs, not their square).
// 0 for no bitmap (a wholly white picture gives an empty region).
win::HRGN CreateRegionFromBitmap(win::HBITMAP bitmap);

}  // namespace qm
