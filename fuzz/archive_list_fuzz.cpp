// The archiver's listing of an untrusted archive (7-Zip, zip, tar): every entry's type, path and
// size is checked and counted as it is decompressed, under small limits. Random bytes seldom pass
// the format detection, so it starts from the archives the archiver's tests write (scripts/fuzz
// collects them). It reads from memory and writes nothing, so no run leaves a file behind.
#include <cstddef>
#include <cstdint>

#include "platform/win/internet/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::win::ArchiveLimits limits;
  limits.maxEntries = 64;
  limits.maxTotalBytes = 1 << 20;
  const qm::win::ArchiveResult result = qm::win::ListArchive({data, size}, limits);
  for (const qm::win::ArchiveEntry& entry : result.entries)
    if (qm::win::NormaliseEntryPath(entry.path, limits.maxPathBytes) != entry.path) __builtin_trap();
  return 0;
}
