// Any bytes as one value line of the driver's INI file (not terminated: the parsers must keep to
// the length they are given).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "driver/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so ASan sees any read past the line.
  std::vector<char> line(data, data + size);
  auto value = std::make_unique<IniValue>();
  const ULONG length = static_cast<ULONG>(line.size());
  (void)CIniFile::ParseKeyValue(line.data(), length, value.get());
  (void)CIniFile::ParseNumberLine(line.data(), length, value.get());
  (void)CIniFile::ParseNumber(line.data(), length);
  return 0;
}
