// The debug dump every agent's input decoder writes first: the report's collection, address and
// length, then its first eight bytes (zeros past the end of a shorter report).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "platform/win/debug_log.h"

namespace qm {

inline void DumpInputReport(std::span<const uint8_t> report, uint32_t collectionId) {
  if (!win::DebugEnabled()) return;
  win::DebugPrintf("ID:0x%x,pBuffer=0x%x , Length=0x%x\n", collectionId,
                   static_cast<uint32_t>(reinterpret_cast<uintptr_t>(report.data())),
                   static_cast<uint32_t>(report.size()));
  std::array<uint8_t, 8> head{};
  std::copy_n(report.begin(), std::min(report.size(), head.size()), head.begin());
  win::DebugPrintf("%02x %02x %02x %02x %02x %02x %02x %02x\n", head[0], head[1], head[2], head[3], head[4], head[5],
                   head[6], head[7]);
}

}  // namespace qm
