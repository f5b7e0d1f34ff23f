// Bus timing arithmetic the simulated bus and device share: service intervals in 125 us
// microframes, feedback values as a device encodes them, and frames per service interval with the
// remainder carried. Pure and table-tested.
#pragma once

#include <cstdint>

#include "platform/usb/descriptor_set.h"
#include "platform/usb/usb_descriptors.h"

namespace qm::usb {

inline constexpr uint32_t kMicroframesPerFrame = 8;
inline constexpr uint32_t kMicroframesPerSecond = 8000;

// How often the bus services an endpoint, in microframes: isochronous endpoints every
// 2^(bInterval-1) (micro)frames (bInterval 1..16; frames below high speed), interrupt endpoints
// every 2^(bInterval-1) microframes at high speed and every bInterval frames below it (0 counts as
// 1), bulk and control endpoints whenever the bus runs (every microframe at high speed, every frame
// below it).
uint32_t ServiceIntervalMicroframes(uint8_t bmAttributes, uint8_t bInterval, UsbSpeed speed);

// Feedback values. At full speed a device reports samples per frame in 10.14 fixed point in three
// bytes; at high speed samples per data-packet interval in 16.16 in four bytes (per microframe when
// the data endpoint runs every microframe, as the class defines it).
uint32_t FeedbackBytes(UsbSpeed speed);
// The value a device reports for a clock of framesPerSecond, its data endpoint serviced every
// dataIntervalMicroframes; rounded to the nearest step of the format.
uint32_t EncodeFeedback(double framesPerSecond, UsbSpeed speed, uint32_t dataIntervalMicroframes);
// The rate a reported value stands for (exact; the inverse of EncodeFeedback up to its rounding).
double DecodeFeedback(uint32_t value, UsbSpeed speed, uint32_t dataIntervalMicroframes);

// Whole frames per service interval at a rational rate, the fractional remainder carried from one
// interval to the next: over any span the count stays within one frame of rate x time.
class FrameAccumulator {
 public:
  FrameAccumulator() = default;
  // rate in frames per second; intervalsPerSecond the services per second (1000, 8000, ...).
  FrameAccumulator(uint64_t rate, uint64_t intervalsPerSecond) : rate_(rate), per_(intervalsPerSecond ? intervalsPerSecond : 1) {}
  uint32_t Next() {
    remainder_ += rate_;
    uint64_t whole = remainder_ / per_;
    remainder_ %= per_;
    return static_cast<uint32_t>(whole);
  }
  void Reset() { remainder_ = 0; }

 private:
  uint64_t rate_ = 0;
  uint64_t per_ = 1;
  uint64_t remainder_ = 0;
};

}  // namespace qm::usb
