// Picture files as the skin loader gets them: decoded (BMP, JPEG, GIF, refused when cut or corrupt), then
// turned into a window region from their non-white pixels.
#include <cstddef>
#include <cstdint>
#include <span>

#include "mainframe/frame_skin.h"
#include "platform/win/graphics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qm::win::HBITMAP bitmap = qm::win::LoadPictureFromMemory(std::span<const uint8_t>(data, size));
  if (bitmap == 0) return 0;
  const qm::win::HRGN region = qm::CreateRegionFromBitmap(bitmap);
  if (region != 0) {
    qm::win::RECT box;
    qm::win::GetRgnBox(region, &box);
    qm::win::DeleteObject(region);
  }
  qm::win::DeleteObject(bitmap);
  return 0;
}
