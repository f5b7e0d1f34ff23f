// Byte changes to a real device's configuration descriptor for tests: the descriptor to change is
// found by the alternate setting it belongs to, so a test names what it changes (the 24-bit playback
// setting's endpoint) instead of a byte pattern that may match elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm::usb::test {

inline constexpr uint8_t kAnyDescriptorSubtype = 0xFF;

// The first descriptor of the type (and, for a class-specific one, the subtype) among those of the
// interface's alternate setting, from its interface descriptor to the next one: its bytes, to change
// in place. Null when the setting has none.
inline uint8_t* SettingDescriptor(std::vector<uint8_t>& configuration, uint8_t interfaceNumber,
                                  uint8_t alternateSetting, uint8_t type, uint8_t subtype = kAnyDescriptorSubtype) {
  bool inSetting = false;
  for (size_t at = 0; at + 2 <= configuration.size();) {
    uint8_t* d = &configuration[at];
    if (d[0] < 2 || d[0] > configuration.size() - at) return nullptr;
    if (d[1] == 0x04 && d[0] >= 9) {
      inSetting = d[2] == interfaceNumber && d[3] == alternateSetting;
    } else if (inSetting && d[1] == type && (subtype == kAnyDescriptorSubtype || (d[0] >= 3 && d[2] == subtype))) {
      return d;
    }
    at += d[0];
  }
  return nullptr;
}

// The setting's first endpoint descriptor (bEndpointAddress at [2], bmAttributes [3],
// wMaxPacketSize [4-5], bInterval [6]).
inline uint8_t* SettingEndpoint(std::vector<uint8_t>& configuration, uint8_t interfaceNumber,
                                uint8_t alternateSetting) {
  return SettingDescriptor(configuration, interfaceNumber, alternateSetting, 0x05);
}

// Inserts a descriptor before the byte at offset; the configuration's wTotalLength grows with it.
inline void InsertDescriptor(std::vector<uint8_t>& configuration, size_t offset,
                             const std::vector<uint8_t>& descriptor) {
  configuration.insert(configuration.begin() + static_cast<std::ptrdiff_t>(offset), descriptor.begin(),
                       descriptor.end());
  const size_t total = configuration[2] + (configuration[3] << 8) + descriptor.size();
  configuration[2] = static_cast<uint8_t>(total);
  configuration[3] = static_cast<uint8_t>(total >> 8);
}

// Sets the rate at the index of an audio class 1.0 setting's discrete rate list (its format type I
// descriptor's tSamFreq, three bytes each from byte 8). False when the setting has no such rate.
inline bool SetSettingRate(std::vector<uint8_t>& configuration, uint8_t interfaceNumber, uint8_t alternateSetting,
                           uint8_t index, uint32_t rate) {
  constexpr uint8_t kCsInterface = 0x24, kFormatType = 0x02;
  uint8_t* format = SettingDescriptor(configuration, interfaceNumber, alternateSetting, kCsInterface, kFormatType);
  if (!format || format[0] < 8 || index >= format[7] || 8u + 3u * (index + 1u) > format[0]) return false;
  for (int b = 0; b < 3; ++b) format[8 + 3 * index + b] = static_cast<uint8_t>(rate >> (8 * b));
  return true;
}

}  // namespace qm::usb::test
