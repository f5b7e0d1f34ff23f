// Any byte stream on a window's socket, fed in two pieces.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/win/message_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::win::FrameReader reader;
  const size_t half = size / 2;
  std::span<const uint8_t> bytes(data, size);
  if (reader.Append(bytes.first(half))) {
    while (reader.Next()) {
    }
    if (reader.Append(bytes.subspan(half))) {
      while (reader.Next()) {
      }
    }
  }
  return 0;
}
