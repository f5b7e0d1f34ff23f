// Any bytes as a device's HID report descriptor.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/hid/report_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)qm::hid::ParseReportDescriptor(std::span<const uint8_t>(data, size));
  return 0;
}
