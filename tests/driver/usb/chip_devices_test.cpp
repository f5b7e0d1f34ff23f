// The Q1A1, Q1A3 and Q1B1 chips' device objects: picked by their identification strings, their fixed
// endpoint values per vendor and product, no IUacDevice for the adapter, and the entity classes each
// builds its topology with.
#include "driver/usb/chip_devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <typeinfo>

#include "driver/usb/chip_entities.h"
#include "driver/usb/q1b1_feature_unit.h"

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

// The small device of the given chip and ids, each byte pattern of its configuration changed at the
// offset given.
struct Patch {
  std::vector<uint8_t> pattern;
  size_t offset;
  uint8_t value;
};
qm::usb::UsbDescriptorSet ChipDevice(AudioChip chip, USHORT vendor, USHORT product, const std::vector<Patch>& patches) {
  auto set = qm::usb::test::SmallUac1Device();
  set.device[8] = static_cast<uint8_t>(vendor);
  set.device[9] = static_cast<uint8_t>(vendor >> 8);
  set.device[10] = static_cast<uint8_t>(product);
  set.device[11] = static_cast<uint8_t>(product >> 8);
  auto& c = set.configurations[0];
  for (const Patch& p : patches) {
    auto at = std::search(c.begin(), c.end(), p.pattern.begin(), p.pattern.end());
    EXPECT_NE(at, c.end());
    if (at != c.end()) at[static_cast<std::ptrdiff_t>(p.offset)] = p.value;
  }
  qm::usb::SetChipIdentity(set, chip);
  return set;
}

class ChipTopologyTest : public UsbAdapterTest {
 protected:
  PTOPONODE Entity(ULONG id) {
    PTOPONODE entity = nullptr;
    auto* device = dynamic_cast<CUac1Device*>(adapter_->DeviceObject());
    EXPECT_NE(device, nullptr);
    if (device) {
      EXPECT_EQ(device->FindEntityNode(id, &entity), STATUS_SUCCESS) << "entity " << id;
    }
    return entity;
  }
  template <class T>
  T* EntityAs(ULONG id) {
    PTOPONODE entity = Entity(id);
    return entity ? dynamic_cast<T*>(entity) : nullptr;
  }
  // Vendor requests sent to the AudioControl interface (the chip's jack and output-type requests).
  size_t VendorRequests() const {
    const auto log = device_->RequestLog();
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [](const qm::usb::ControlRequestRecord& r) {
      const bool vendorToInterface = (r.setup.bmRequestType & 0x7F) == 0x41;
      const UCHAR selector = static_cast<UCHAR>(r.setup.wValue >> 8);
      return vendorToInterface && (r.setup.bRequest == UAC1_VENDOR_GET || r.setup.bRequest == UAC1_VENDOR_TYPE_LIST) &&
             (selector == UAC1_OUTPUT_TYPE >> 8 || selector == UAC1_JACK_INFO >> 8);
    }));
  }
};

// The small device's feature unit (id 2) and the speaker terminal that takes it as its source.
const std::vector<uint8_t> kFeatureUnit2 = {0x0A, 0x24, 0x06, 0x02};
const std::vector<uint8_t> kSpeakerTerminal = {0x09, 0x24, 0x03, 0x03, 0x01, 0x03, 0x00, 0x02};
const std::vector<uint8_t> kCaptureTerminal = {0x09, 0x24, 0x03, 0x06, 0x01, 0x01};
const std::vector<uint8_t> kCaptureGeneral = {0x07, 0x24, 0x01, 0x06, 0x01, 0x01, 0x00};

TEST_F(ChipTopologyTest, Q1A1BuildsChipTerminalsAndItsUnitClassByTheUnitId) {
  // Feature unit 2 renumbered 11: a unit-10 entity (mute and volume, 33 dB to -6 dB).
  Plug(ChipDevice(AudioChip::kQ1A1, 0x0D8C, 0x0014, {{kFeatureUnit2, 3, 11}, {kSpeakerTerminal, 7, 11}}));
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  EXPECT_NE(EntityAs<CQ1A1InputTerminal>(1), nullptr);
  EXPECT_NE(EntityAs<CQ1A1OutputTerminal>(3), nullptr);
  EXPECT_NE(EntityAs<CQ1A1InputTerminal>(4), nullptr);
  EXPECT_NE(EntityAs<CQ1A1OutputTerminal>(6), nullptr);
  auto* unit = EntityAs<CQ1A1FeatureUnit10>(11);
  ASSERT_NE(unit, nullptr);
  ULONG nodes = 0;
  ASSERT_EQ(unit->GetNodeCount(&nodes), STATUS_SUCCESS);
  ASSERT_EQ(nodes, 2u);
  PTOPONODE mute = nullptr, volume = nullptr;
  ASSERT_EQ(unit->GetNodeAt(0, &mute), STATUS_SUCCESS);
  ASSERT_EQ(unit->GetNodeAt(1, &volume), STATUS_SUCCESS);
  EXPECT_EQ(mute->GetKind(), static_cast<ULONG>(NodeKindMute));
  EXPECT_EQ(volume->GetKind(), static_cast<ULONG>(NodeKindVolume));
  LONG maximum = 0, minimum = 0, step = 0;
  ASSERT_EQ(unit->GetRange(2, &maximum, &minimum, &step), STATUS_SUCCESS);
  EXPECT_EQ(maximum, 0x210000);
  EXPECT_EQ(minimum, -0x60000);
  EXPECT_EQ(step, 0x18000);
  // The chip terminals have one type and no jacks, asked of nobody.
  EXPECT_EQ(VendorRequests(), 0u);
  auto* speaker = EntityAs<CQ1A1OutputTerminal>(3);
  ULONG count = 9, jacks = 9;
  EXPECT_EQ(speaker->GetTerminalTypeCount(&count), STATUS_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(speaker->GetJackCount(&jacks, 0), STATUS_SUCCESS);
  EXPECT_EQ(jacks, 0u);
}

TEST_F(ChipTopologyTest, Q1A3BuildsItsMakersOutputTerminal6AsHeadphones) {
  // The capture terminal moves to id 7; the speaker becomes terminal 6.
  Plug(ChipDevice(AudioChip::kQ1A3, 0x1B1C, 0x0A07,
                  {{kCaptureTerminal, 3, 7}, {kCaptureGeneral, 3, 7}, {kSpeakerTerminal, 3, 6}}));
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  auto* terminal = EntityAs<CQ1A3OutputTerminal>(6);
  ASSERT_NE(terminal, nullptr);
  EXPECT_EQ(terminal->TerminalType(), UAC_TERMINAL_HEADPHONES);
  EXPECT_EQ(terminal->CurrentType(), 2u);
  EXPECT_EQ(terminal->CurrentType(), RenderTypeIndexFromTerminal(UAC_TERMINAL_HEADPHONES));
  EXPECT_NE(EntityAs<CQ1A3OutputTerminal>(7), nullptr);
  // Feature unit 2 is none of the chip's fixed units.
  PTOPONODE unit = Entity(2);
  EXPECT_EQ(typeid(*unit), typeid(CUac1FeatureUnit));
}

TEST_F(ChipTopologyTest, Q1B1BuildsClassTerminalsAndTheHeadsetChipsFeatureUnit) {
  Plug(ChipDevice(AudioChip::kQ1B1, 0x0D8C, 0x0161, {}));
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  EXPECT_NE(EntityAs<CQ1B1FeatureUnit>(2), nullptr);
  PTOPONODE input = Entity(1);
  PTOPONODE output = Entity(3);
  EXPECT_EQ(typeid(*input), typeid(CUac1InputTerminal));
  EXPECT_EQ(typeid(*output), typeid(CUac1OutputTerminal));
  EXPECT_GT(VendorRequests(), 0u) << "the class terminals ask for their types and jacks";
}

}  // namespace
}  // namespace qm::driver_usb_test
