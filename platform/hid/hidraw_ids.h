// The ids the kernel publishes for a hidraw node, parsed from their sysfs text. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm::hid {

struct HidBusIds {
  uint16_t bus = 0;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  friend bool operator==(const HidBusIds&, const HidBusIds&) = default;
};

// The HID_ID uevent value "BBBB:VVVVVVVV:PPPPPPPP" (hex); nothing when malformed or out of range.
std::optional<HidBusIds> ParseHidId(std::string_view text);
// The usb_device attribute bcdDevice ("0105", trailing newline allowed); nothing when malformed.
std::optional<uint16_t> ParseBcdDevice(std::string_view text);

}  // namespace qm::hid
