// The Q1A1, Q1A3 and Q1B1 chips' device objects: picked by their identification strings, their fixed
// endpoint values per vendor and product, and no IUacDevice for the adapter.
#include "driver/usb/chip_devices.h"

#include <gtest/gtest.h>

#include "platform/usb/simulated_chips.h"
#include "tests/driver/usb/usb_fixture.h"

namespace qm::driver_usb_test {
namespace {

using qm::usb::AudioChip;

TEST_F(UsbAdapterTest, ChipDevicesTakeTheirFixedEndpointValues) {
  struct Case {
    const char* name;
    AudioChip chip;
    USHORT vendor, product;
    ULONG flags, deviceSpecific, asio;
  };
  const Case cases[] = {
      {"Q1A1", AudioChip::kQ1A1, 0x0D8C, 0x0014, 0x3FE02F, 12, 0},
      {"Q1A3 1B1C:0A06", AudioChip::kQ1A3, 0x1B1C, 0x0A06, 0x24, 0, 0},
      {"Q1A3 other", AudioChip::kQ1A3, 0x1B1C, 0x0A07, 0x0F, 0, 0},
      {"Q1B1 17EF:6073", AudioChip::kQ1B1, 0x17EF, 0x6073, 0x3E0084, 0, 0x41},
      {"Q1B1 264A:20483", AudioChip::kQ1B1, 0x264A, 20483, 0x3E0084, 0, 0},
      {"Q1B1 2B0D:0085", AudioChip::kQ1B1, 0x2B0D, 0x0085, 0x3E0084, 0, 0x40},
      {"Q1B1 2B0D:0090", AudioChip::kQ1B1, 0x2B0D, 0x0090, 0x3E1084, 0, 0},
      {"Q1B1 0D8C:0161", AudioChip::kQ1B1, 0x0D8C, 0x0161, 0x3E0084, 0, 0x40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = qm::usb::test::SmallUac1Device();
    set.device[8] = static_cast<uint8_t>(c.vendor);
    set.device[9] = static_cast<uint8_t>(c.vendor >> 8);
    set.device[10] = static_cast<uint8_t>(c.product);
    set.device[11] = static_cast<uint8_t>(c.product >> 8);
    qm::usb::SetChipIdentity(set, c.chip);
    Plug(std::move(set));
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto* chip = dynamic_cast<CChipUac1Device*>(adapter_->DeviceObject());
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(c.chip == AudioChip::kQ1A1, dynamic_cast<CQ1A1Device*>(chip) != nullptr);
    EXPECT_EQ(c.chip == AudioChip::kQ1B1, dynamic_cast<CQ1B1Device*>(chip) != nullptr);
    EXPECT_EQ(adapter_->UacDevice(), nullptr);  // these devices answer no IUacDevice
    EXPECT_EQ(chip->StoredEndpointInfo().CapabilityFlags, c.flags);
    EXPECT_EQ(chip->StoredEndpointInfo().DeviceSpecific, c.deviceSpecific);
    EXPECT_EQ(chip->StoredEndpointInfo().AsioFlags, c.asio);
    ReleaseAdapter();
    driver_.reset();
    busDevice_.reset();
    bus_->Unplug();
    device_.reset();
  }
}

}  // namespace
}  // namespace qm::driver_usb_test
