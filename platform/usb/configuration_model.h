// A configuration read into its interfaces, alternate settings, endpoints and class-specific
// descriptors: what the simulated device and bus look up when the host selects settings. Built from
// bytes that passed the framing walk; descriptors too short for their type are refused.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qm::usb {

struct EndpointModel {
  uint8_t bEndpointAddress = 0;
  uint8_t bmAttributes = 0;
  uint16_t wMaxPacketSize = 0;
  uint8_t bInterval = 0;
  uint8_t bRefresh = 0;       // audio class 1.0 endpoints (bLength 9); 0 otherwise
  uint8_t bSynchAddress = 0;  // likewise
  std::vector<std::span<const uint8_t>> classDescriptors;  // the class-specific endpoint descriptors after it

  uint8_t type() const { return bmAttributes & 0x03; }
  bool in() const { return (bEndpointAddress & 0x80) != 0; }
  // Bytes per service as the bus carries them: 11 bits of size, never more than one transaction
  // holds (1023 bytes at full speed, 1024 at high speed), and at high speed up to two additional
  // transactions (bits 11-12; 3 is reserved).
  uint32_t BytesPerInterval(bool highSpeed) const {
    const uint32_t size = std::min<uint32_t>(wMaxPacketSize & 0x7FFu, highSpeed ? 1024u : 1023u);
    return size * (1u + (highSpeed ? std::min<uint32_t>((wMaxPacketSize >> 11) & 0x3u, 2u) : 0u));
  }
};

struct InterfaceModel {
  uint8_t bInterfaceNumber = 0;
  uint8_t bAlternateSetting = 0;
  uint8_t bInterfaceClass = 0;
  uint8_t bInterfaceSubClass = 0;
  uint8_t bInterfaceProtocol = 0;
  std::vector<EndpointModel> endpoints;
  std::vector<std::span<const uint8_t>> classDescriptors;  // class-specific interface descriptors, in order
};

struct ConfigurationModel {
  size_t index = 0;  // position among the device's configurations
  uint8_t bConfigurationValue = 0;
  uint8_t bNumInterfaces = 0;
  std::vector<InterfaceModel> settings;  // every interface descriptor in descriptor order

  const InterfaceModel* Find(uint8_t number, uint8_t alternate) const;
  // Distinct interface numbers in descriptor order.
  std::vector<uint8_t> InterfaceNumbers() const;
};

// Reads a configuration's bytes; the spans point into `bytes`, which must outlive the model. Empty
// error when it reads, else what is wrong.
ConfigurationModel ReadConfiguration(std::span<const uint8_t> bytes, size_t index, std::string& error);

}  // namespace qm::usb
