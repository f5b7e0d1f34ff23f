// Hand-made audio class 2.0 devices for the driver tests: a high-speed device whose AudioControl
// interface holds the given entity descriptors (after a header whose total is computed) and an
// optional 6-byte status endpoint, followed by the given streaming descriptors.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "driver/new_object.h"
#include "driver/usb/uac_device.h"
#include "platform/usb/descriptor_set.h"
#include "platform/usb/simulated_device.h"

namespace qm::driver_usb_test {

using Bytes = std::vector<uint8_t>;

struct Uac2DeviceSpec {
  std::vector<Bytes> entities;   // class-specific AudioControl descriptors after the header
  std::vector<Bytes> streaming;  // every descriptor after the AudioControl interface
  bool statusEndpoint = true;    // a 6-byte interrupt IN endpoint 0x87 on the control interface
  bool bulkEndpoint = false;     // a bulk IN endpoint 0x88 as well
  uint16_t vendor = 0x152A, product = 0x8750;
};

inline void PutWord(Bytes& b, size_t at, size_t value) {
  b[at] = static_cast<uint8_t>(value);
  b[at + 1] = static_cast<uint8_t>(value >> 8);
}

inline qm::usb::UsbDescriptorSet BuildUac2Device(const Uac2DeviceSpec& spec) {
  std::set<uint8_t> streamingInterfaces;
  for (const Bytes& d : spec.streaming)
    if (d.size() >= 3 && d[1] == 0x04) streamingInterfaces.insert(d[2]);
  const uint8_t endpoints = (spec.statusEndpoint ? 1 : 0) + (spec.bulkEndpoint ? 1 : 0);
  Bytes b = {0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40, static_cast<uint8_t>(spec.vendor),
             static_cast<uint8_t>(spec.vendor >> 8), static_cast<uint8_t>(spec.product),
             static_cast<uint8_t>(spec.product >> 8), 0x00, 0x01, 0x01, 0x02, 0x00, 0x01};
  const size_t config = b.size();
  Bytes head = {0x09, 0x02, 0x00, 0x00, static_cast<uint8_t>(1 + streamingInterfaces.size()), 0x01, 0x00, 0x80, 0xFA,
                0x08, 0x0B, 0x00, static_cast<uint8_t>(1 + streamingInterfaces.size()), 0x01, 0x00, 0x20, 0x00,
                0x09, 0x04, 0x00, 0x00, endpoints, 0x01, 0x01, 0x20, 0x00};
  b.insert(b.end(), head.begin(), head.end());
  const size_t header = b.size();
  Bytes h = {0x09, 0x24, 0x01, 0x00, 0x02, 0x08, 0x00, 0x00, 0x00};
  b.insert(b.end(), h.begin(), h.end());
  for (const Bytes& d : spec.entities) b.insert(b.end(), d.begin(), d.end());
  PutWord(b, header + 5, b.size() - header);
  if (spec.statusEndpoint) b.insert(b.end(), {0x07, 0x05, 0x87, 0x03, 0x06, 0x00, 0x04});
  if (spec.bulkEndpoint) b.insert(b.end(), {0x07, 0x05, 0x88, 0x02, 0x00, 0x02, 0x00});
  for (const Bytes& d : spec.streaming) b.insert(b.end(), d.begin(), d.end());
  PutWord(b, config + 2, b.size() - config);
  qm::usb::DescriptorLoadResult loaded = qm::usb::LoadDescriptorBytes(b, qm::usb::UsbSpeed::kHigh);
  EXPECT_TRUE(loaded.ok) << loaded.error;
  loaded.set.strings[1] = u"Maker";
  loaded.set.strings[2] = u"Hand-made UAC2";
  loaded.set.strings[0x50] = u"Plain";
  return loaded.set;
}

// --- Entity descriptors ---

inline Bytes ClockSource(uint8_t id, uint8_t attributes = 0x03, uint8_t controls = 0x07) {
  return {0x08, 0x24, 0x0A, id, attributes, controls, 0x00, 0x00};
}
// bmControls 0x0004: the connector control readable.
inline Bytes InputTerminal(uint8_t id, uint16_t type, uint8_t clock, uint8_t channels = 2, uint16_t controls = 0) {
  return {0x11, 0x24, 0x02, id, static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), 0x00, clock, channels,
          0x03, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(controls), static_cast<uint8_t>(controls >> 8), 0x00};
}
inline Bytes OutputTerminal(uint8_t id, uint16_t type, uint8_t source, uint8_t clock, uint16_t controls = 0) {
  return {0x0C, 0x24, 0x03, id, static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), 0x00, source, clock,
          static_cast<uint8_t>(controls), static_cast<uint8_t>(controls >> 8), 0x00};
}
// bmaControls of the master, then of each channel.
inline Bytes FeatureUnit(uint8_t id, uint8_t source, std::vector<uint32_t> controls) {
  Bytes d = {static_cast<uint8_t>(6 + 4 * controls.size()), 0x24, 0x06, id, source};
  for (uint32_t c : controls)
    for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(c >> (8 * i)));
  d.push_back(0x00);
  return d;
}
inline Bytes SelectorUnit(uint8_t id, std::vector<uint8_t> sources) {
  Bytes d = {static_cast<uint8_t>(7 + sources.size()), 0x24, 0x05, id, static_cast<uint8_t>(sources.size())};
  d.insert(d.end(), sources.begin(), sources.end());
  d.insert(d.end(), {0x03, 0x00});
  return d;
}
inline Bytes MixerUnit(uint8_t id, std::vector<uint8_t> sources) {
  Bytes d = {static_cast<uint8_t>(13 + sources.size() + 1), 0x24, 0x04, id, static_cast<uint8_t>(sources.size())};
  d.insert(d.end(), sources.begin(), sources.end());
  d.insert(d.end(), {0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  return d;
}

// --- Streaming descriptors: alternate settings 0 and 1 of one interface ---

// format type: 1 (PCM), 3 (IEC 61937).
inline std::vector<Bytes> StreamingInterface(uint8_t number, uint8_t terminal, bool capture, uint8_t channels = 2,
                                             uint8_t subslot = 2, uint32_t formats = 1, uint8_t formatType = 1) {
  const uint8_t address = static_cast<uint8_t>(capture ? 0x80 | number : number);
  return {
      {0x09, 0x04, number, 0x00, 0x00, 0x01, 0x02, 0x20, 0x00},
      {0x09, 0x04, number, 0x01, 0x01, 0x01, 0x02, 0x20, 0x00},
      // bmControls: the active and the valid alternate settings readable.
      {0x10, 0x24, 0x01, terminal, 0x05, formatType, static_cast<uint8_t>(formats), static_cast<uint8_t>(formats >> 8),
       static_cast<uint8_t>(formats >> 16), static_cast<uint8_t>(formats >> 24), channels,
       static_cast<uint8_t>(channels == 1 ? 0x04 : 0x03), 0x00, 0x00, 0x00, 0x00},
      {0x06, 0x24, 0x02, formatType, subslot, static_cast<uint8_t>(subslot * 8)},
      {0x07, 0x05, address, 0x05, 0x00, 0x02, 0x01},
      {0x08, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00},
  };
}

// A device object that builds nothing itself: the tests build the entities and engines.
template <class Base>
class BareDevice : public Base {
 public:
  using Base::Base;
  NTSTATUS InitDeviceSpecific() override { return STATUS_SUCCESS; }
};

template <class Base>
NTSTATUS NewBareDevice(PNONDELEGATINGUNKNOWN* device, PUNKNOWN outer, USHORT vendor, USHORT product) {
  *device = NewCountedObject<BareDevice<Base>>(NonPagedPool, UAC2_DEVICE_TAG, outer, vendor, product);
  return *device ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// One class request as the device saw it: "GET RANGE 01.00 id 10 [14]" (selector.channel, length).
inline std::string Describe(const qm::usb::ControlRequestRecord& r) {
  const bool in = r.setup.bmRequestType & 0x80;
  const char* request = r.setup.bRequest == 1 ? "CUR" : r.setup.bRequest == 2 ? "RANGE" : "MEM";
  char text[64];
  std::snprintf(text, sizeof text, "%s %s %02X.%02X id %u [%u]", in ? "GET" : "SET", request, r.setup.wValue >> 8,
                r.setup.wValue & 0xFF, r.setup.wIndex >> 8, static_cast<unsigned>(r.setup.wLength));
  std::string s = text;
  if (!in && !r.data.empty()) {
    s += " =";
    for (uint8_t byte : r.data) {
      std::snprintf(text, sizeof text, " %02X", byte);
      s += text;
    }
  }
  return s;
}

inline void Append(std::vector<Bytes>& to, const std::vector<Bytes>& more) { to.insert(to.end(), more.begin(), more.end()); }

}  // namespace qm::driver_usb_test
