/*
 * Turns endpoint descriptor fields and clock rates into bus timing: service intervals in
 * microframes, and feedback values in the fixed-point format each bus speed uses. Each function
 * works only from its arguments.
 */
#include "platform/usb/audio_timing.h"

#include <algorithm>
#include <cmath>

namespace qm::usb {

uint32_t ServiceIntervalMicroframes(uint8_t bmAttributes, uint8_t bInterval, UsbSpeed speed) {
  bool high = speed == UsbSpeed::kHigh || speed == UsbSpeed::kSuper;
  // Below high speed one frame is 8 microframes.
  uint32_t frame = high ? 1 : kMicroframesPerFrame;  // the smallest unit the bus runs on
  switch (bmAttributes & USB_ENDPOINT_TYPE_MASK) {
    case USB_ENDPOINT_TYPE_ISOCHRONOUS: {
      // bInterval 0 counts as 1 and anything above 16 as 16. Full speed with bInterval 1 gives 8
      // microframes; high speed with bInterval 4 gives 8.
      uint32_t exponent = std::clamp<uint32_t>(bInterval, 1, 16) - 1;
      return frame << exponent;
    }
    case USB_ENDPOINT_TYPE_INTERRUPT:
      if (high) return 1u << (std::clamp<uint32_t>(bInterval, 1, 16) - 1);
      // A full-speed interrupt endpoint with bInterval 10 gives 80 microframes.
      return kMicroframesPerFrame * std::max<uint32_t>(bInterval, 1);
    default:
      return frame;
  }
}

uint32_t FeedbackBytes(UsbSpeed speed) { return speed == UsbSpeed::kHigh || speed == UsbSpeed::kSuper ? 4 : 3; }

uint32_t EncodeFeedback(double framesPerSecond, UsbSpeed speed, uint32_t dataIntervalMicroframes) {
  if (framesPerSecond < 0) framesPerSecond = 0;
  if (FeedbackBytes(speed) == 3) {
    // Samples per 1 ms frame, 10.14, the top ten bits the whole part.
    double value = std::round(framesPerSecond / 1000.0 * 16384.0);
    return static_cast<uint32_t>(std::min(value, 16777215.0));
  }
  // At high speed, 48000 frames/s every microframe is 6 x 65536 = 393216; every 8 microframes it
  // is 3145728.
  double perInterval = framesPerSecond * std::max<uint32_t>(dataIntervalMicroframes, 1) / kMicroframesPerSecond;
  return static_cast<uint32_t>(std::min(std::round(perInterval * 65536.0), 4294967295.0));
}

double DecodeFeedback(uint32_t value, UsbSpeed speed, uint32_t dataIntervalMicroframes) {
  // Only the low 24 bits count.
  if (FeedbackBytes(speed) == 3) return (value & 0xFFFFFF) / 16384.0 * 1000.0;
  return value / 65536.0 * kMicroframesPerSecond / std::max<uint32_t>(dataIntervalMicroframes, 1);
}

}  // namespace qm::usb
