/*
 * Fills buffers with per-offset poison and judges a returned count in three steps: it must fit the
 * buffer, must not pass the highest overwritten byte, and must hold no eight-byte run of untouched
 * poison.
 */
#include "platform/kernel/poison.h"

#include <cstdio>

namespace qm::kernel {

void PoisonBytes(UCHAR* buffer, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) buffer[i] = PoisonByte(i);
}

std::string CheckWrittenBytes(const UCHAR* buffer, size_t from, size_t size, size_t count) {
  char line[160];
  if (count > size) {
    std::snprintf(line, sizeof line, "a count of %zu is more than the output buffer's %zu bytes", count, size);
    return line;
  }
  size_t written = from;  // one past the last byte written
  // Scans down from the end: with size 16 and from 4, if byte 9 is the highest changed one,
  // written becomes 10.
  for (size_t i = size; i > from; --i) {
    if (buffer[i - 1] != PoisonByte(i - 1)) {
      written = i;
      break;
    }
  }
  if (count > written) {
    std::snprintf(line, sizeof line, "a count of %zu runs past the last byte the driver wrote (%zu)", count, written);
    return line;
  }
  size_t run = 0;
  for (size_t i = from; i < count; ++i) {
    run = buffer[i] == PoisonByte(i) ? run + 1 : 0;
    if (run == 8) {
      std::snprintf(line, sizeof line, "the %zu bytes returned hold unwritten bytes at offset %zu", count, i - 7);
      return line;
    }
  }
  return {};
}

}  // namespace qm::kernel
