/*
 * Turns one configuration's descriptor bytes into a ConfigurationModel by walking them with
 * DescriptorWalker. The first descriptor must be the configuration header. Each interface
 * descriptor opens a new setting and each endpoint descriptor joins the latest setting. Any other
 * descriptor is kept as a span on the latest endpoint, or on the latest setting when no endpoint
 * has followed it yet. Find and InterfaceNumbers then search the settings in descriptor order.
 */
#include "platform/usb/configuration_model.h"

#include <algorithm>

#include "platform/usb/descriptor_layout.h"
#include "platform/usb/usb_descriptors.h"

namespace qm::usb {

// Linear search that returns the first match, or null when none matches. The pointer aims into
// settings, so it dangles once settings grows.
const InterfaceModel* ConfigurationModel::Find(uint8_t number, uint8_t alternate) const {
  for (const InterfaceModel& s : settings)
    if (s.bInterfaceNumber == number && s.bAlternateSetting == alternate) return &s;
  return nullptr;
}

// First-seen order is kept; settings (0,0), (1,0), (1,1) give {0, 1}.
std::vector<uint8_t> ConfigurationModel::InterfaceNumbers() const {
  std::vector<uint8_t> numbers;
  for (const InterfaceModel& s : settings)
    if (std::find(numbers.begin(), numbers.end(), s.bInterfaceNumber) == numbers.end())
      numbers.push_back(s.bInterfaceNumber);
  return numbers;
}

ConfigurationModel ReadConfiguration(std::span<const uint8_t> bytes, size_t index, std::string& error) {
  ConfigurationModel model;
  model.index = index;
  error.clear();
  DescriptorWalker walker(bytes);
  DescriptorView d;
  InterfaceModel* current = nullptr;
  EndpointModel* endpoint = nullptr;
  // True until the configuration header has been read; still true at the end means the bytes held
  // no descriptor at all.
  bool first = true;
  while (walker.Next(d)) {
    std::span<const uint8_t> b = d.bytes;
    if (first) {
      if (d.type() != USB_CONFIGURATION_DESCRIPTOR_TYPE || b.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        error = "not a configuration descriptor";
        return model;
      }
      // Offsets 4 and 5 of the configuration descriptor. Later interface descriptors are not
      // checked against bNumInterfaces.
      model.bNumInterfaces = b[4];
      model.bConfigurationValue = b[5];
      first = false;
      continue;
    }
    switch (d.type()) {
      case USB_INTERFACE_DESCRIPTOR_TYPE:
        if (b.size() < sizeof(USB_INTERFACE_DESCRIPTOR)) {
          error = "an interface descriptor of " + std::to_string(b.size()) + " bytes at offset " + std::to_string(d.offset);
          return model;
        }
        // Bytes 2, 3, 5, 6 and 7 are number, alternate, class, subclass and protocol. Byte 4
        // (bNumEndpoints) is not kept; endpoints come from the descriptors that follow.
        model.settings.push_back({b[2], b[3], b[5], b[6], b[7], {}, {}});
        // Retaken after every push_back, so a reallocation of settings never leaves current stale.
        // Clearing endpoint sends the next class descriptors to this setting.
        current = &model.settings.back();
        endpoint = nullptr;
        break;
      case USB_ENDPOINT_DESCRIPTOR_TYPE:
        if (b.size() < sizeof(USB_ENDPOINT_DESCRIPTOR) || !current) {
          error = "an endpoint descriptor out of place at offset " + std::to_string(d.offset);
          return model;
        }
        // wMaxPacketSize is little-endian in bytes 4-5. Bytes 7 and 8 are read only from
        // descriptors of 9 bytes or more, else both are 0.
        current->endpoints.push_back({b[2], b[3], static_cast<uint16_t>(b[4] | (b[5] << 8)), b[6],
                                      static_cast<uint8_t>(b.size() >= 9 ? b[7] : 0),
                                      static_cast<uint8_t>(b.size() >= 9 ? b[8] : 0), {}});
        endpoint = &current->endpoints.back();
        break;
      default:
        // A class descriptor that comes before any interface is dropped.
        if (endpoint) endpoint->classDescriptors.push_back(b);
        else if (current) current->classDescriptors.push_back(b);
        break;
    }
  }
  // A framing error outranks the empty case. On any error the model holds what was read before it.
  if (walker.failed()) error = "at offset " + std::to_string(walker.errorOffset()) + ": " + walker.error();
  else if (first) error = "no configuration descriptor";
  return model;
}

}  // namespace qm::usb
