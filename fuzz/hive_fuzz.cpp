// Any text as a registry hive file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/win/registry_hive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::win::reg::RegKey root;
  (void)qm::win::reg::ParseHive(std::string_view(reinterpret_cast<const char*>(data), size), root);
  return 0;
}
