// The chip models of the simulated device: the Q1A2 layout loads, checks and prints back to the same
// bytes, its pieces sit at the offsets the driver cuts from, and the chip's output reports decode
// into registers.
#include <gtest/gtest.h>

#include "platform/usb/simulated_chips.h"

namespace qm::usb {
namespace {

TEST(SimulatedChips, Q1A2LayoutChecksAndRoundTrips) {
  const UsbDescriptorSet set = Q1A2ChipDescriptors(0x1E7D, 0x3750);
  std::vector<std::string> warnings;
  EXPECT_EQ(CheckDescriptorSet(set, &warnings), "");
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(set.VendorId(), 0x1E7D);
  const std::vector<uint8_t>& c = set.configurations[0];
  ASSERT_GT(c.size(), kQ1A2LayoutBytes);
  // Pieces the driver cuts: the selector, the master unit, the last playback setting, the recording interface.
  EXPECT_EQ((std::vector<uint8_t>(c.begin() + 144, c.begin() + 147)), (std::vector<uint8_t>{10, 0x24, 5}));
  EXPECT_EQ((std::vector<uint8_t>(c.begin() + 97, c.begin() + 100)), (std::vector<uint8_t>{16, 0x24, 6}));
  EXPECT_EQ((std::vector<uint8_t>(c.begin() + 411, c.begin() + 415)), (std::vector<uint8_t>{9, 4, 1, 5}));
  EXPECT_EQ((std::vector<uint8_t>(c.begin() + 454, c.begin() + 457)), (std::vector<uint8_t>{9, 4, 2}));
  EXPECT_EQ(c[kQ1A2LayoutBytes + 1], USB_INTERFACE_DESCRIPTOR_TYPE);
  const DescriptorLoadResult again = LoadDescriptorText(PrintLsusb(set), UsbSpeed::kFull);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.set.configurations, set.configurations);
  EXPECT_EQ(set.strings.at(kChipProbeStringIndex).substr(0, 3), std::u16string(u"\u000B\u0005P"));
}

TEST(SimulatedChips, RegisterReportsDecode) {
  auto report = [](std::vector<uint8_t> data, bool stalled = false) {
    ControlRequestRecord r;
    r.setup = {0x21, 0x09, 0x0200, kQ1A2HidInterface, 4};
    r.data = std::move(data);
    r.stalled = stalled;
    return r;
  };
  const std::vector<ControlRequestRecord> log = {
      report({0x20, 0x04, 0x20, 0}), report({0x20, 0x00, 0x30, 5}), report({0x20, 0xFF, 0xFF, 6}),
      report({0x21, 0x01, 0x00, 1}), report({0x20, 0x32, 0x30, 1}, true), report({0x20, 0x10, 0x00, 0})};
  EXPECT_EQ(Q1A2RegistersWritten(log), (std::array<int32_t, kQ1A2RegisterCount>{0x0010, -1, -1, -1, -1, 0x3000}));
  EXPECT_EQ(ChipProbeString(AudioChip::kQ1B1).substr(0, 6), u"QZA132");
}

}  // namespace
}  // namespace qm::usb
