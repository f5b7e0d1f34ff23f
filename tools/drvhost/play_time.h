// How long drvhost runs the virtual clock while it plays an input into a device.
#pragma once

#include <cmath>

namespace qm::drvhost {

// The lead: what the first frames of an input take through the pin, the driver and the bus.
inline constexpr int kPlayLeadMs = 50;

// Milliseconds to run for an input of inputMs played into a device whose crystal runs ppm off its
// nominal rate: the input and the lead, and for a slow crystal (ppm below 0), which takes the input
// at its own pace, as much longer as it falls behind over the input, so the whole input arrives.
inline int PlayMs(int inputMs, double ppm) {
  const double behind = ppm < 0 ? inputMs * -ppm / (1e6 + ppm) : 0.0;
  return inputMs + kPlayLeadMs + static_cast<int>(std::ceil(behind));
}

}  // namespace qm::drvhost
