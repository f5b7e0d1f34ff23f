// A device's descriptors as the simulated device serves them: the device descriptor, every
// configuration in order (duplicates kept), the device qualifier and binary object store when present,
// and the string descriptors' texts. Loaded from raw bytes, hex text or `lsusb -v` text; printed back
// as `lsusb -v`-style text that the loader reads again to the same bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::usb {

enum class UsbSpeed : uint8_t { kLow, kFull, kHigh, kSuper };

// "Full Speed (12Mbps)" and the like, as lsusb names speeds.
const char* UsbSpeedName(UsbSpeed speed);

struct UsbDescriptorSet {
  UsbSpeed speed = UsbSpeed::kFull;
  std::vector<uint8_t> device;                       // 18 bytes
  std::vector<std::vector<uint8_t>> configurations;  // each exactly wTotalLength bytes
  std::vector<uint8_t> qualifier;                    // empty when the device has none
  std::vector<uint8_t> bos;                          // empty when the device has none
  std::map<uint8_t, std::u16string> strings;         // by index (1..255); trailing spaces kept

  uint16_t VendorId() const;
  uint16_t ProductId() const;
  friend bool operator==(const UsbDescriptorSet&, const UsbDescriptorSet&) = default;
};

struct DescriptorLoadResult {
  bool ok = false;
  std::string error;  // what is wrong and where
  size_t line = 0;    // 1-based line of the text (0 for bytes or when not tied to a line)
  size_t offset = 0;  // byte offset within the device's bytes, where the error is about bytes
  std::vector<std::string> warnings;  // what does not hold but is not refused (see CheckDescriptorSet)
  UsbDescriptorSet set;
};

// Device descriptor, then configurations (each wTotalLength bytes), then optionally a device
// qualifier and a binary object store, back to back.
DescriptorLoadResult LoadDescriptorBytes(std::span<const uint8_t> bytes, UsbSpeed speed);
// The same bytes as hex text: two-digit bytes (an optional 0x prefix), separated by white space or
// commas; '#' starts a comment.
DescriptorLoadResult LoadDescriptorHex(std::string_view text, UsbSpeed speed);
// The text `lsusb -v` prints for one device. Field values are taken in order and sized by the
// descriptor layouts; the names in the text are not used. The speed comes from the text's
// "Negotiated speed" line, else `speed`.
DescriptorLoadResult LoadLsusbText(std::string_view text, UsbSpeed speed);
// lsusb text when it has a device descriptor heading, hex text otherwise.
DescriptorLoadResult LoadDescriptorText(std::string_view text, UsbSpeed speed);
// Reads a file (at most 1 MiB) and loads it as text.
DescriptorLoadResult LoadDescriptorFile(const std::filesystem::path& path, UsbSpeed speed);

// Checks what the loaders promise: an 18-byte device descriptor, configurations whose descriptors
// follow each other exactly to wTotalLength, every known descriptor's fields adding up to its
// bLength and a binary object store of its own wTotalLength. Empty when all holds, else the first
// fault. An audio control header whose wTotalLength differs from the class-specific descriptors that
// follow it is only a warning: real devices get it wrong and nothing relies on it.
std::string CheckDescriptorSet(const UsbDescriptorSet& set, std::vector<std::string>* warnings = nullptr);

// The set as `lsusb -v` prints a device (descriptors it has no layout for as "** UNRECOGNIZED:"
// bytes, which the loader reads back).
std::string PrintLsusb(const UsbDescriptorSet& set);

}  // namespace qm::usb
