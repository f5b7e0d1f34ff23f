/*
 * Keeps the reported version in one process-wide atomic, with major and minor in its two halves,
 * so a reader never sees a mix of two writes. The build number is fixed.
 */
#include "platform/win/os_version.h"

#include <atomic>

namespace qm::win {
namespace {

constexpr uint32_t kDefaultBuild = 7601;

// major in the high half, minor in the low half: read and set as one.
std::atomic<uint32_t> g_version{(6u << 16) | 1u};

}  // namespace

BOOL GetVersionExW(OSVERSIONINFOW* info) {
  if (!info) return FALSE;
  const uint32_t version = g_version.load(std::memory_order_relaxed);
  info->dwMajorVersion = version >> 16;
  info->dwMinorVersion = version & 0xFFFF;
  info->dwBuildNumber = kDefaultBuild;
  return TRUE;
}

void SetOsVersion(uint32_t major, uint32_t minor) {
  // Each part is masked to 16 bits, so SetOsVersion(10, 0) stores 0x000A0000.
  g_version.store(((major & 0xFFFF) << 16) | (minor & 0xFFFF), std::memory_order_relaxed);
}

uint32_t OsMajorVersion() { return g_version.load(std::memory_order_relaxed) >> 16; }

void SetOsMajorVersion(uint32_t major) {
  uint32_t version = g_version.load(std::memory_order_relaxed);
  // On failure, compare_exchange_weak reloads version, so a minor stored concurrently is kept.
  while (!g_version.compare_exchange_weak(version, ((major & 0xFFFF) << 16) | (version & 0xFFFF),
                                          std::memory_order_relaxed)) {
  }
}

}  // namespace qm::win
