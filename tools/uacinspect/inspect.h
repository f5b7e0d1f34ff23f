// What the driver makes of a USB audio device: the real start path (the driver loaded, added and
// started by Plug and Play) on a simulated device built from its descriptors, reported as text: the
// identified class, the entities, the topology nodes, the stream engines and the device's request
// log, or why the start was refused. uacinspect prints it; the golden topology tests compare it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/usb/descriptor_set.h"
#include "platform/usb/simulated_device.h"

namespace qm::uacinspect {

struct InspectOptions {
  // Strings the device is given on top of its own (by index), e.g. the identification string 0x50.
  std::map<uint8_t, std::u16string> strings;
  // Print the device's request log.
  bool requests = true;
  // Knobs set on the simulated device before it is plugged (a chip's vendor requests), if any.
  std::function<void(qm::usb::SimulatedUacDevice&)> prepare;
};

// Starts the driver on the device and reports; the device is removed again before it returns.
std::string Inspect(const qm::usb::UsbDescriptorSet& set, const InspectOptions& options);

}  // namespace qm::uacinspect
