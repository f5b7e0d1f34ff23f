// Service intervals, feedback formats and frame counting.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/usb/audio_timing.h"

namespace qm::usb {
namespace {

// Each case pairs endpoint attributes, bInterval and bus speed with the expected period in 125 µs
// microframes. For example, high-speed isochronous bInterval 4 gives 2^(4-1) = 8, and full-speed
// interrupt bInterval 32 gives 32 one-millisecond frames × 8 = 256.
TEST(ServiceInterval, FollowsTheEndpointTypeAndSpeed) {
  struct Case {
    uint8_t attributes, interval;
    UsbSpeed speed;
    uint32_t microframes;
  };
  const Case cases[] = {
      {USB_ENDPOINT_TYPE_ISOCHRONOUS, 1, UsbSpeed::kHigh, 1},
      {USB_ENDPOINT_TYPE_ISOCHRONOUS, 4, UsbSpeed::kHigh, 8},
      {USB_ENDPOINT_TYPE_ISOCHRONOUS, 5, UsbSpeed::kHigh, 16},
      {USB_ENDPOINT_TYPE_ISOCHRONOUS, 1, UsbSpeed::kFull, 8},
      {USB_ENDPOINT_TYPE_ISOCHRONOUS, 2, UsbSpeed::kFull, 16},
      {USB_ENDPOINT_TYPE_ISOCHRONOUS, 0, UsbSpeed::kFull, 8},   // out of range reads as 1
      {USB_ENDPOINT_TYPE_ISOCHRONOUS | 0x11, 4, UsbSpeed::kHigh, 8},  // a feedback endpoint
      {USB_ENDPOINT_TYPE_INTERRUPT, 4, UsbSpeed::kHigh, 8},
      {USB_ENDPOINT_TYPE_INTERRUPT, 32, UsbSpeed::kFull, 256},
      {USB_ENDPOINT_TYPE_INTERRUPT, 0, UsbSpeed::kFull, 8},
      {USB_ENDPOINT_TYPE_BULK, 0, UsbSpeed::kHigh, 1},
      {USB_ENDPOINT_TYPE_BULK, 0, UsbSpeed::kFull, 8},
  };
  // Streaming attributes and interval as ints names the failing case in the message.
  for (const Case& c : cases)
    EXPECT_EQ(ServiceIntervalMicroframes(c.attributes, c.interval, c.speed), c.microframes)
        << int{c.attributes} << "/" << int{c.interval};
}

TEST(Feedback, EncodesPerFrameAtFullSpeedAndPerIntervalAtHighSpeed) {
  struct Case {
    double rate;
    UsbSpeed speed;
    uint32_t interval;
    uint32_t value;
  };
  // Values are samples per service period in fixed point. At full speed 44.1 × 2^14 = 722534.4
  // rounds to 0x0B0666. At high speed 44100 / 8000 = 5.5125, and × 2^16 = 361267.2 gives 0x58333.
  // At high speed a longer interval multiplies the period, so 96000 / 8000 × 8 = 96.
  const Case cases[] = {
      {48000, UsbSpeed::kFull, 8, 48u << 14},            // 48 samples per frame, 10.14
      {44100, UsbSpeed::kFull, 8, 0x0B0666},             // 44.1 per frame (rounded)
      {48000, UsbSpeed::kHigh, 1, 6u << 16},             // 6 per microframe, 16.16
      {44100, UsbSpeed::kHigh, 1, 0x58333},              // 5.5125 per microframe
      {48000, UsbSpeed::kHigh, 2, 12u << 16},            // every second microframe
      {96000, UsbSpeed::kHigh, 8, 96u << 16},            // once per frame
  };
  // Decoding each expected value must land within 0.05 of the rate, so Encode and Decode are
  // checked as inverses.
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeFeedback(c.rate, c.speed, c.interval), c.value) << c.rate;
    EXPECT_NEAR(DecodeFeedback(c.value, c.speed, c.interval), c.rate, 0.05) << c.rate;
  }
  // Full speed carries the 10.14 value in 3 bytes, and high speed carries 16.16 in 4 bytes.
  EXPECT_EQ(FeedbackBytes(UsbSpeed::kFull), 3u);
  EXPECT_EQ(FeedbackBytes(UsbSpeed::kHigh), 4u);
  // The formats' resolution: a 200 ppm offset still shows.
  EXPECT_GT(EncodeFeedback(48000 * 1.0002, UsbSpeed::kFull, 8), 48u << 14);
  // 200 ppm of 48 samples is 0.0096, about 157 units of 2^-14. Of 6 samples it is 0.0012, about 79
  // units of 2^-16. Both raise the encoded value.
  EXPECT_GT(EncodeFeedback(48000 * 1.0002, UsbSpeed::kHigh, 1), 6u << 16);
}

// At 1000 frames per second 44100 Hz is 44.1 per frame, so the fraction carries into a 45 only on
// the tenth frame.
TEST(FrameAccumulator, StaysWithinOneFrameOfTheIdealCount) {
  FrameAccumulator fs(44100, 1000);
  uint32_t sum = 0;
  for (int i = 0; i < 9; ++i) {
    uint32_t n = fs.Next();
    EXPECT_EQ(n, 44u);
    sum += n;
  }
  sum += fs.Next();
  EXPECT_EQ(sum, 441u);  // nine of 44 and one of 45 per 10 ms
  // At 8000 microframes per second each gets 5.5125 samples on average. Over 80000 microframes, 10
  // s, the total must come out exactly 441000.
  FrameAccumulator hs(44100, 8000);
  uint64_t total = 0;
  for (uint64_t uf = 1; uf <= 80000; ++uf) {
    total += hs.Next();
    double ideal = 44100.0 * static_cast<double>(uf) / 8000.0;
    // The running total may drift at most one sample from the ideal count; ASSERT stops at the
    // first microframe that drifts.
    ASSERT_LE(std::fabs(static_cast<double>(total) - ideal), 1.0) << uf;
  }
  EXPECT_EQ(total, 441000u);
}

}  // namespace
}  // namespace qm::usb
