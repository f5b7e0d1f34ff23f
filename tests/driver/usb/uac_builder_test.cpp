// The builders' pure parts: the rates a continuous range offers and the channel masks.
#include "driver/usb/uac_builder.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(UacBuilderTest, ContinuousRangesOfferTheStandardRatesInsideThem) {
  struct Case {
    ULONG lower, upper;
    std::vector<ULONG> rates;
  };
  const Case cases[] = {
      {44100, 50000, {44100, 48000}},
      {8000, 96000, {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000}},
      {50000, 44100, {44100, 48000}},  // limits the wrong way round
      {176400, 192000, {176400}},      // above every standard rate: the lower limit
      {48000, 48000, {48000}},
      {0, 0, {}},
  };
  for (const Case& c : cases) {
    ULONG rates[16] = {};
    const ULONG count = UacContinuousRates(c.lower, c.upper, rates, 16);
    EXPECT_EQ(std::vector<ULONG>(rates, rates + count), c.rates) << c.lower << ".." << c.upper;
  }
  ULONG two[2] = {};
  EXPECT_EQ(UacContinuousRates(8000, 96000, two, 2), 2u) << "bounded by the room given";
}

TEST(UacBuilderTest, ChannelMasks) {
  const ULONG render[] = {0, 0x4, 0x3, 0, 0x33, 0, 0x3F, 0, 0x63F, 0};
  const ULONG capture[] = {0, 0x4, 0x3, 0, 0, 0, 0, 0, 0, 0};
  for (ULONG channels = 0; channels < 10; ++channels) {
    EXPECT_EQ(UacChannelMask(channels, false), render[channels]) << channels;
    EXPECT_EQ(UacChannelMask(channels, true), capture[channels]) << channels;
  }
}

}  // namespace
