// The Q1A1, Q1A3 and Q1B1 chips' device objects: picked by their identification strings, their fixed
// endpoint values per vendor and product, no IUacDevice for the adapter, and the entity classes each
// builds its topology with.
#include "driver/usb/chip_devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "driver/stream_names.h"
#include "driver/usb/chip_entities.h"
#include "driver/usb/chip_streams.h"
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
    // Only the Q1B1 answers IUacDevice (its output type switch renames its engines through it).
    EXPECT_EQ(adapter_->UacDevice() != nullptr, c.chip == AudioChip::kQ1B1);
    EXPECT_EQ(chip->StoredEndpointInfo().CapabilityFlags, c.flags);
    EXPECT_EQ(chip->StoredEndpointInfo().DeviceSpecific, c.deviceSpecific);
    EXPECT_EQ(chip->StoredEndpointInfo().AsioFlags, c.asio);
    Unplug();
  }
}

// The small device of the given chip and ids, each byte pattern of its configuration changed at the
// offset given (kept as a seed of the driver's start fuzz target).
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
  qm::usb::test::SaveBuildSeed(set);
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
  // The volume node works both channels; a switch has one.
  ULONG channels = 0;
  ASSERT_EQ(static_cast<IFeatureUnitLevel*>(unit)->GetControlChannelCount(2, &channels), STATUS_SUCCESS);
  EXPECT_EQ(channels, 2u);
  ASSERT_EQ(static_cast<IFeatureUnitSwitch*>(unit)->GetControlChannelCount(1, &channels), STATUS_SUCCESS);
  EXPECT_EQ(channels, 1u);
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

// The chips' own unit classes by the unit's id (feature unit 2 renumbered); any other id is a class
// unit. Each of these devices also seeds the driver's start fuzz target.
TEST_F(ChipTopologyTest, EachChipBuildsTheUnitClassOfTheUnitsId) {
  struct Case {
    AudioChip chip;
    uint8_t id;
    const std::type_info& type;
  };
  const Case cases[] = {
      {AudioChip::kQ1A1, 9, typeid(CQ1A1FeatureUnit9)},   {AudioChip::kQ1A1, 12, typeid(CQ1A1FeatureUnit10)},
      {AudioChip::kQ1A1, 14, typeid(CQ1A1FeatureUnit13)}, {AudioChip::kQ1A1, 15, typeid(CUac1FeatureUnit)},
      {AudioChip::kQ1A3, 9, typeid(CQ1A3FeatureUnit9)},   {AudioChip::kQ1A3, 10, typeid(CQ1A3FeatureUnit10)},
      {AudioChip::kQ1A3, 13, typeid(CQ1A3FeatureUnit13)}, {AudioChip::kQ1A3, 11, typeid(CUac1FeatureUnit)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.id));
    Plug(ChipDevice(c.chip, 0x0D8C, 0x0014, {{kFeatureUnit2, 3, c.id}, {kSpeakerTerminal, 7, c.id}}));
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    PTOPONODE unit = Entity(c.id);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(typeid(*unit), c.type);
    Unplug();
  }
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

// --- The Q1B1's streams ---

class Q1B1DeviceTest : public ChipTopologyTest {
 protected:
  PSTREAMENGINE Engine(ULONG index) {
    PSTREAMENGINE engine = nullptr;
    EXPECT_EQ(static_cast<IAdapterCommon*>(adapter_)->GetStreamEngine(index, &engine), STATUS_SUCCESS);
    return engine;
  }
  std::vector<EngineFormat> Formats(ULONG index) {
    std::vector<EngineFormat> formats;
    PSTREAMENGINE engine = Engine(index);
    for (ULONG i = 0; engine && i < engine->GetFormatCount(); ++i) {
      EngineFormat f{};
      EXPECT_EQ(engine->GetFormat(i, &f), STATUS_SUCCESS);
      formats.push_back(f);
    }
    return formats;
  }
};

TEST_F(Q1B1DeviceTest, RenderEnginesOfferEightChannelsAndCaptureEnginesTheirOwn) {
  Plug(ChipDevice(AudioChip::kQ1B1, 0x0D8C, 0x0161, {}));
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  ASSERT_EQ(static_cast<IAdapterCommon*>(adapter_)->GetStreamEngineCount(), 2u);
  EXPECT_NE(dynamic_cast<CQ1B1RenderStream*>(Engine(0)), nullptr);
  PSTREAMENGINE captureEngine = Engine(1);
  EXPECT_EQ(typeid(*captureEngine), typeid(CUac1CaptureStream));
  // The stereo interface's two rates, as eight-channel formats.
  const auto render = Formats(0);
  ASSERT_EQ(render.size(), 2u);
  const ULONG rates[] = {44100, 48000};
  for (size_t i = 0; i < render.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(render[i].Format.nChannels, 8u);
    EXPECT_EQ(render[i].Format.nSamplesPerSec, rates[i]);
    EXPECT_EQ(render[i].Format.wBitsPerSample, 16u);
    EXPECT_EQ(render[i].Format.nBlockAlign, 16u);
    EXPECT_EQ(render[i].Format.nAvgBytesPerSec, rates[i] * 16);
    EXPECT_EQ(render[i].dwChannelMask, Q1B1_HOST_CHANNEL_MASK);
  }
  // The mono microphone keeps its mask and its mask-0 copy.
  const auto capture = Formats(1);
  ASSERT_EQ(capture.size(), 2u);
  EXPECT_EQ(capture[0].Format.nChannels, 1u);
  EXPECT_EQ(capture[0].dwChannelMask, 0x4u);
  EXPECT_EQ(capture[1].dwChannelMask, 0u);
}

TEST_F(Q1B1DeviceTest, AHeadphoneOutputOffersTheEightChannelFormatsToo) {
  // Headphones are a stereo-only type: a class engine would offer its two-channel formats only.
  Plug(ChipDevice(AudioChip::kQ1B1, 0x0D8C, 0x0161, {{kSpeakerTerminal, 4, 0x02}}));
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  EXPECT_EQ(Engine(0)->GetTypeIndex(), StreamTypeHeadphones);
  EXPECT_EQ(Formats(0).size(), 2u);
  WAVEFORMATEXTENSIBLE eight = Formats(0)[1];
  EXPECT_EQ(Engine(0)->IsFormatSupported(&eight.Format), STATUS_SUCCESS);
}

TEST_F(Q1B1DeviceTest, TheRenderEngineFollowsItsOutputTerminalsTypeSelector) {
  Plug(ChipDevice(AudioChip::kQ1B1, 0x0D8C, 0x0161, {}));
  // The speaker terminal (3) offers speaker and headphones; the device is on the speaker.
  constexpr UCHAR kVendorIn = 0xC1;
  device_->SetRegister(kVendorIn, UAC1_VENDOR_TYPE_LIST, UAC1_OUTPUT_TYPE, 0x0300,
                       {2, 0, 0x01, 0x03, 0, 0, 0, 0, 0x02, 0x03, 0, 0, 0, 0});
  device_->SetRegister(kVendorIn, UAC1_VENDOR_GET, UAC1_OUTPUT_TYPE, 0x0300, {0x01, 0x03});
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  auto* terminal = EntityAs<CUac1OutputTerminal>(3);
  ASSERT_NE(terminal, nullptr);
  ULONG nodes = 0;
  terminal->GetNodeCount(&nodes);
  PTOPONODE last = nullptr;
  ASSERT_EQ(terminal->GetNodeAt(nodes - 1, &last), STATUS_SUCCESS);
  InterfaceRef<ITopoTypeSelect> select(last, IID_ITopoTypeSelect);
  ASSERT_TRUE(select);
  // The render engine holds the selector (once), so its type and name follow the selected type.
  PSTREAMENGINE render = Engine(0);
  ULONG held = 0;
  for (ULONG n = 0; n < render->GetNodeCount(); ++n) {
    PTOPONODE node = nullptr;
    render->GetNode(n, &node);
    held += node == last;
  }
  EXPECT_EQ(held, 1u);
  EXPECT_EQ(render->GetTypeIndex(), StreamTypeSpeaker);
  // A switch reaches the device's RegisterEngines through the adapter; here no subdevice is
  // registered to be renamed, so the switch is undone on the device and the terminal.
  const auto before = Formats(0);
  device_->ClearRequestLog();
  EXPECT_FALSE(NT_SUCCESS(select->SelectTerminalType(StreamTypeHeadphones)));
  std::vector<USHORT> sent;
  for (const auto& r : device_->RequestLog())
    if (r.setup.bmRequestType == 0x41 && r.setup.wValue == UAC1_OUTPUT_TYPE && r.data.size() >= 2)
      sent.push_back(static_cast<USHORT>(r.data[0] | (r.data[1] << 8)));
  EXPECT_EQ(sent, (std::vector<USHORT>{0x0302, 0x0301}));
  EXPECT_EQ(terminal->CurrentType(), StreamTypeSpeaker);
  EXPECT_EQ(render->GetTypeIndex(), StreamTypeSpeaker);
  EXPECT_EQ(Formats(0).size(), before.size());
}

}  // namespace
}  // namespace qm::driver_usb_test
