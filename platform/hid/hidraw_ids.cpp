/*
 * Parses the hex text of sysfs ids. ParseHidId splits HID_ID at its first two colons, and
 * ParseBcdDevice first trims trailing newlines and spaces. Both go through one field reader that
 * accepts either letter case and refuses fields that are empty, too long or above 16 bits.
 */
#include "platform/hid/hidraw_ids.h"

namespace qm::hid {
namespace {

// A hex field of 1..maxDigits digits whose value fits in 16 bits.
std::optional<uint16_t> HexField(std::string_view text, size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
    // The range is checked after each digit, so leading zeros pass while 00010000 fails at its
    // fifth digit.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<HidBusIds> ParseHidId(std::string_view text) {
  const size_t first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // The bus field takes up to 4 digits, and the vendor and product fields up to 8. For example,
  // 0003:00001234:00005678 gives bus 3, vendor 0x1234 and product 0x5678.
  auto bus = HexField(text.substr(0, first), 4);
  auto vendor = HexField(text.substr(first + 1, second - first - 1), 8);
  // The product field runs to the end of the text, so a third colon makes it malformed.
  auto product = HexField(text.substr(second + 1), 8);
  if (!bus || !vendor || !product) return std::nullopt;
  return HidBusIds{*bus, *vendor, *product};
}

std::optional<uint16_t> ParseBcdDevice(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return HexField(text, 4);
}

}  // namespace qm::hid
