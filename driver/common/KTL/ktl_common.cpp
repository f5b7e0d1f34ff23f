/*
 * Packs and unpacks the wave format as little-endian bytes at fixed offsets up to byte 40, builds
 * 32-bit float formats, and resolves the tag of an extensible format from the low 16 bits of its
 * subformat. SubFormatFromTag is the inverse of that: its Data1 carries the tag. The DSP library's
 * allocations are routed to nonpaged pool with the kTagIpp tag, and PoolFloats gives zeroed float
 * blocks under a caller's tag.
 */
#include "driver/common/KTL/ktl_common.h"

#include <cstring>

#include "platform/dsp/memory.h"

namespace qm::ktl {
namespace {

// Bytes are assembled one at a time, so the source needs no alignment and the host's byte order
// does not matter.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }
void Put16(uint8_t* p, uint16_t v) { p[0] = static_cast<uint8_t>(v); p[1] = static_cast<uint8_t>(v >> 8); }
void Put32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i)); }

void* KitAlloc(size_t bytes) { return ExAllocatePoolWithTag(NonPagedPool, bytes, kTagIpp); }
void* KitAllocArray(size_t count, size_t size) { return ExAllocatePoolWithTag(NonPagedPool, count * size, kTagIpp); }
void KitFree(void* block) { ExFreePoolWithTag(block, kTagIpp); }
void KitRealloc() {}  // the driver's shared success stub

}  // namespace

// For 48000 Hz and 2 channels: nBlockAlign = 8 and nAvgBytesPerSec = 384000.
WaveFormatExtensible FloatFormat(uint32_t rate, uint16_t channels) {
  WaveFormatExtensible f;
  f.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = 32;
  f.wValidBitsPerSample = 32;
  f.nBlockAlign = static_cast<uint16_t>(4 * channels);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

// A short buffer or a null pointer returns false with the format untouched; otherwise every field
// is filled from its fixed offset.
bool ReadWaveFormat(const uint8_t* bytes, size_t size, WaveFormatExtensible* format) {
  if (!bytes || !format || size < kWaveFormatExtensibleBytes) return false;
  format->wFormatTag = Get16(bytes + 0);
  format->nChannels = Get16(bytes + 2);
  format->nSamplesPerSec = Get32(bytes + 4);
  format->nAvgBytesPerSec = Get32(bytes + 8);
  format->nBlockAlign = Get16(bytes + 12);
  format->wBitsPerSample = Get16(bytes + 14);
  format->cbSize = Get16(bytes + 16);
  format->wValidBitsPerSample = Get16(bytes + 18);
  format->dwChannelMask = Get32(bytes + 20);
  format->SubFormat.Data1 = Get32(bytes + 24);
  format->SubFormat.Data2 = Get16(bytes + 28);
  format->SubFormat.Data3 = Get16(bytes + 30);
  std::memcpy(format->SubFormat.Data4, bytes + 32, 8);
  return true;
}

// There is no size check, so the caller must supply at least 40 writable bytes.
void WriteWaveFormat(const WaveFormatExtensible& format, uint8_t* bytes) {
  Put16(bytes + 0, format.wFormatTag);
  Put16(bytes + 2, format.nChannels);
  Put32(bytes + 4, format.nSamplesPerSec);
  Put32(bytes + 8, format.nAvgBytesPerSec);
  Put16(bytes + 12, format.nBlockAlign);
  Put16(bytes + 14, format.wBitsPerSample);
  Put16(bytes + 16, format.cbSize);
  Put16(bytes + 18, format.wValidBitsPerSample);
  Put32(bytes + 20, format.dwChannelMask);
  Put32(bytes + 24, format.SubFormat.Data1);
  Put16(bytes + 28, format.SubFormat.Data2);
  Put16(bytes + 30, format.SubFormat.Data3);
  std::memcpy(bytes + 32, format.SubFormat.Data4, 8);
}

// Only an extensible tag is resolved through the subformat; SubFormatFromTag(3) stored as an
// extensible subformat gives 3 back.
uint16_t EffectiveFormatTag(const WaveFormatExtensible& format) {
  if (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) return static_cast<uint16_t>(format.SubFormat.Data1 & 0xFFFF);
  return format.wFormatTag;
}

GUID SubFormatFromTag(uint16_t tag) {
  GUID g{};
  g.Data1 = tag;
  g.Data2 = 0x0000;
  g.Data3 = 0x0010;
  const uint8_t tail[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  std::memcpy(g.Data4, tail, 8);
  return g;
}

// Hands the library the allocation, array allocation, free and reallocation routines defined
// above.
void InstallKitMemoryHooks() {
  qm::dsp::SetMemoryHooks({KitAlloc, KitAllocArray, KitFree, KitRealloc});
}

// The size check makes a count whose byte size would overflow return null; a successful block is
// zero-filled before it is returned.
float* PoolFloats(size_t count, ULONG tag) {
  if (count > SIZE_MAX / sizeof(float)) return nullptr;
  void* block = ExAllocatePoolWithTag(NonPagedPool, count * sizeof(float), tag);
  if (block) std::memset(block, 0, count * sizeof(float));
  return static_cast<float*>(block);
}

}  // namespace qm::ktl
