// Shared pieces of the headphone-effects code: the wave format record it reads, pool helpers with
// the objects' tags, and the kit's memory hooks in the driver's pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "platform/kernel/wdm.h"

namespace qm::ktl {

// The 40-byte extensible wave format (little-endian on the wire; read field by field).
struct WaveFormatExtensible {
  uint16_t wFormatTag = 0;
  uint16_t nChannels = 0;
  uint32_t nSamplesPerSec = 0;
  uint32_t nAvgBytesPerSec = 0;
  uint16_t nBlockAlign = 0;
  uint16_t wBitsPerSample = 0;
  uint16_t cbSize = 0;
  uint16_t wValidBitsPerSample = 0;
  uint32_t dwChannelMask = 0;
  GUID SubFormat{};
};

inline constexpr size_t kWaveFormatExtensibleBytes = 40;
inline constexpr uint16_t WAVE_FORMAT_PCM = 1;
inline constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
inline constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// 32-bit IEEE float samples (tag 3) of a rate and channel count, as the effects process them.
WaveFormatExtensible FloatFormat(uint32_t rate, uint16_t channels);
// Fills the record from 40 bytes (fewer bytes: false, record untouched).
bool ReadWaveFormat(const uint8_t* bytes, size_t size, WaveFormatExtensible* format);
// Writes the record's 40 bytes.
void WriteWaveFormat(const WaveFormatExtensible& format, uint8_t* bytes);
// wFormatTag, or the first word of the subformat for an extensible format.
uint16_t EffectiveFormatTag(const WaveFormatExtensible& format);
// The KS subformat GUID {0000tttt-0000-0010-8000-00AA00389B71} for a format tag.
GUID SubFormatFromTag(uint16_t tag);

// Pool tags of the headphone-effects objects.
inline constexpr ULONG kTagIpp = PoolTag("IPP ");
inline constexpr ULONG kTagLimiterBuffers = PoolTag("DSPs");
inline constexpr ULONG kTagHeadphone = PoolTag("VuHP");
inline constexpr ULONG kTagEffectNode = PoolTag("ZORN");
inline constexpr ULONG kTagEngine = PoolTag("KTLP");
inline constexpr ULONG kTagChain = PoolTag("CCST");
inline constexpr ULONG kTagSplit = PoolTag("DSPS");
inline constexpr ULONG kTagSrcBuffer = PoolTag("SRCX");

// Routes the signal-processing kit's allocations to the non-paged pool with tag "IPP ".
// Called once at driver start (and by the tests); safe to call again.
void InstallKitMemoryHooks();

// Constructs a T in non-paged pool with the tag; null when out of memory.
template <typename T, typename... Args>
T* PoolNew(ULONG tag, Args&&... args) {
  void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(T), tag);
  if (!block) return nullptr;
  return new (block) T(std::forward<Args>(args)...);
}

// Destroys and frees an object made by PoolNew with the same tag; null is allowed.
template <typename T>
void PoolDelete(T* object, ULONG tag) {
  if (!object) return;
  object->~T();
  ExFreePoolWithTag(object, tag);
}

// A zeroed float array from non-paged pool; null when out of memory.
float* PoolFloats(size_t count, ULONG tag);

}  // namespace qm::ktl
