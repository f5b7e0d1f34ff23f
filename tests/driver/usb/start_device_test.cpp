// The driver started by Plug and Play on the simulated USB device: the frame's StartDevice creates
// the USB adapter, which reads the device, selects its configuration and builds its device object;
// selective suspend goes through port-class's power path; removal ends everything.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver_entry.h"
#include "platform/portcls/host.h"
#include "platform/portcls/ksmedia.h"
#include "platform/win/debug_log.h"
#include "tests/driver/usb/usb_fixture.h"
#include "tests/platform/usb/descriptor_edit.h"

namespace qm::driver_usb_test {
namespace {

using qm::usb::test::SmallUac1Device;

class StartDeviceTest : public UsbAdapterTest {
 protected:
  void SetUp() override {
    UsbAdapterTest::SetUp();
    SetAdapterCreator(NewUsbAdapter, nullptr);
  }
  void TearDown() override {
    if (functional_) {
      EXPECT_EQ(Pnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    }
    functional_ = nullptr;
    qm::kernel::WaitForWorkItems();
    busDevice_.reset();
    if (pb8_) qm::kernel::UnloadDriver(pb8_);
    SetAdapterCreator(nullptr, nullptr);
    SetSubdeviceCounter(nullptr);
    UsbAdapterTest::TearDown();
  }
  // The device on the bus and the driver added to it (no test driver in between).
  void PlugAndAdd(bool selectiveSuspend, qm::usb::UsbDescriptorSet set = SmallUac1Device()) {
    set.strings[0x50] = u"Plain";
    Plug(std::move(set), selectiveSuspend);
    driver_->RemoveDevice(fdo_);
    fdo_ = nullptr;
    ASSERT_EQ(qm::kernel::LoadDriver(u"PB8V2", DriverEntry, &pb8_), STATUS_SUCCESS);
    ASSERT_EQ(qm::kernel::AddDevice(pb8_, busDevice_->PhysicalDevice()), STATUS_SUCCESS);
    functional_ = IoGetAttachedDeviceReference(busDevice_->PhysicalDevice());
    ObDereferenceObject(functional_);
  }
  NTSTATUS Pnp(UCHAR minor) { return qm::kernel::SendRequestAndWait(functional_, IRP_MJ_PNP, minor); }

  PDRIVER_OBJECT pb8_ = nullptr;
  PDEVICE_OBJECT functional_ = nullptr;
};

TEST_F(StartDeviceTest, StartsOnTheDeviceAndIsRemoved) {
  PlugAndAdd(false);
  ASSERT_EQ(Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(device_->ConfigurationValue(), 1);
  EXPECT_EQ(qm::portcls::Subdevices(functional_).size(), 3u) << "the topology filter and both engines' wave filters";
  EXPECT_EQ(bus_->Counters().interfaceReferences, 1);
  EXPECT_TRUE(qm::kernel::RegistryRead(EnumKey(), u"FriendlyName"));
  EXPECT_EQ(qm::kernel::RunningSystemThreadCount(), 3u) << "the status thread and both streams' threads";
  EXPECT_EQ(Pnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  functional_ = nullptr;
  EXPECT_EQ(bus_->Counters().interfaceReferences, 0);
}

// A playback path that runs through a mixer leaves the streaming terminal outside the engine's
// nodes; the wave filter's bridge still connects to that terminal's topology pin.
TEST_F(StartDeviceTest, APlaybackPathThroughAMixerConnectsToItsStreamingTerminal) {
  auto set = qm::usb::test::Fixture("anker_hi-res_audio_0572-1b08_uac1.txt");
  if (!set) GTEST_SKIP() << "no fixture folder";
  PlugAndAdd(false, std::move(*set));
  ASSERT_EQ(Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
  const PCFILTER_DESCRIPTOR* topology = nullptr;
  for (const auto& s : qm::portcls::Subdevices(functional_))
    if (s.name == u"GlobalTopo") topology = s.descriptor;
  ASSERT_NE(topology, nullptr);
  bool connected = false;
  for (const auto& c : qm::portcls::PhysicalConnections(functional_)) {
    if (c.from != u"SPKOut00Wave") continue;
    ASSERT_EQ(c.to, u"GlobalTopo");
    ASSERT_LT(c.toPin, topology->PinCount);
    const KSPIN_DESCRIPTOR& pin = topology->Pins[c.toPin].KsPinDescriptor;
    EXPECT_EQ(pin.DataFlow, KSPIN_DATAFLOW_IN);
    EXPECT_TRUE(IsEqualGUIDAligned(*pin.Category, KSCATEGORY_AUDIO)) << "the streaming terminal, not the microphone";
    connected = true;
  }
  EXPECT_TRUE(connected);
}

// A playback setting whose data endpoint is bulk cannot stream: it offers no format (one debug line
// says which), and the device starts with its other setting's formats.
TEST_F(StartDeviceTest, ASettingWithABulkDataEndpointOffersNoFormat) {
  auto set = qm::usb::test::Fixture("anker_hi-res_audio_0572-1b08_uac1.txt");
  if (!set) GTEST_SKIP() << "no fixture folder";
  // Interface 2 (playback), alternate setting 1 (16 bits): its adaptive isochronous endpoint 0x01.
  uint8_t* endpoint = qm::usb::test::SettingEndpoint(set->configurations.at(0), 2, 1);
  ASSERT_NE(endpoint, nullptr);
  endpoint[3] = USB_ENDPOINT_TYPE_BULK;
  qm::win::DebugCapture debug;
  PlugAndAdd(false, std::move(*set));
  ASSERT_EQ(Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
  EXPECT_NE(debug.Text().find("UAC1 streaming: interface 2 alternate setting 1 skipped: its data endpoint 0x01 is not "
                              "isochronous"),
            std::string::npos)
      << debug.Text();
  const PCFILTER_DESCRIPTOR* wave = nullptr;
  for (const auto& s : qm::portcls::Subdevices(functional_))
    if (s.name == u"SPKOut00Wave") wave = s.descriptor;
  ASSERT_NE(wave, nullptr);
  const KSPIN_DESCRIPTOR& pin = wave->Pins[0].KsPinDescriptor;
  ASSERT_GE(pin.DataRangesCount, 1u);
  const auto* range = reinterpret_cast<const KSDATARANGE_AUDIO*>(pin.DataRanges[0]);
  EXPECT_EQ(range->MinimumBitsPerSample, 24u) << "only the 24-bit setting is left";
  EXPECT_EQ(range->MaximumBitsPerSample, 24u);
}

// A running pin whose USB stream stopped itself (every transfer failed through the bounded
// recoveries) answers the client's position query with why, as it asks through the pin.
TEST_F(StartDeviceTest, APinWhoseStreamStoppedItselfAnswersThePositionQueryWithWhy) {
  PlugAndAdd(false);
  ASSERT_EQ(Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
  qm::portcls::KsObject* filter = nullptr;
  qm::portcls::KsObject* pin = nullptr;
  ASSERT_EQ(qm::portcls::KsOpenFilter(functional_, u"SPKOut00Wave", &filter), STATUS_SUCCESS);
  const std::vector<uint8_t> format = qm::portcls::KsClientDataFormat(qm::portcls::MakeWaveFormat(48000, 16, 2));
  KSPIN_CONNECT connect{};
  ASSERT_EQ(qm::portcls::KsCreatePinWithFormat(filter, &connect, reinterpret_cast<const KSDATAFORMAT*>(format.data()),
                                               &pin),
            STATUS_SUCCESS);
  ASSERT_EQ(qm::portcls::KsSetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  KSAUDIO_POSITION at{};
  const auto position = [&] {
    KSPROPERTY property{};
    property.Set = KSPROPSETID_Audio;
    property.Id = KSPROPERTY_AUDIO_POSITION;
    property.Flags = KSPROPERTY_TYPE_GET;
    return qm::portcls::KsProperty(pin, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&property), sizeof property),
                                   std::span<uint8_t>(reinterpret_cast<uint8_t*>(&at), sizeof at))
        .status;
  };
  ASSERT_TRUE(AdvanceUntil([&] { return position() == STATUS_SUCCESS && at.PlayOffset > 0; },
                           std::chrono::milliseconds(100)))
      << "the pin plays";
  bus_->AddFault({0x01, qm::usb::EndpointFault::Kind::kPacketError, static_cast<ULONG>(USBD_STATUS_XACT_ERROR), 0});
  EXPECT_TRUE(AdvanceUntil([&] { return position() != STATUS_SUCCESS; }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(position(), STATUS_UNSUCCESSFUL);
  bus_->ClearFaults();
  RunWithClock([&] {
    EXPECT_EQ(qm::portcls::KsSetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    qm::portcls::KsClose(pin);
    qm::portcls::KsClose(filter);
  });
}

TEST_F(StartDeviceTest, AnIdleDeviceSleepsThroughPortClassAndWakesForARequest) {
  PlugAndAdd(true);
  ASSERT_EQ(Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    qm::kernel::WaitForWorkItems();
  }
  EXPECT_EQ(bus_->Counters().idleRequests, 1u);
  while (busDevice_->PowerRequests().empty()) std::this_thread::yield();
  EXPECT_EQ(busDevice_->PowerRequests(), std::vector<DEVICE_POWER_STATE>{PowerDeviceD2});
  // Any request to the device first brings it back.
  Pnp(IRP_MN_QUERY_STOP_DEVICE);
  qm::kernel::WaitForWorkItems();
  EXPECT_EQ(busDevice_->PowerRequests(), (std::vector<DEVICE_POWER_STATE>{PowerDeviceD2, PowerDeviceD0}));
}

// --- What a wave filter's data ranges claim ---

// A rate of an audio class 1.0 setting's list as a case changes it.
struct RateEdit {
  uint8_t interfaceNumber, alternateSetting, index;
  uint32_t rate;
};

// Bits and rate of a stereo PCM format.
using BitsAndRate = std::pair<ULONG, ULONG>;

struct RangeCase {
  const char* name;
  std::vector<RateEdit> edits;  // of the Anker's settings
  std::u16string filter;
  std::vector<BitsAndRate> offered;  // formats of the device's settings
  std::vector<BitsAndRate> refused;  // formats none of its settings has
};

void PrintTo(const RangeCase& c, std::ostream* out) { *out << c.name; }

// The rates a client asks a pin for (besides those its ranges name).
constexpr ULONG kClientRates[] = {8000,  11025, 12000, 16000,  22050,  24000,  32000,
                                  44100, 48000, 64000, 88200, 96000, 176400, 192000};

class WaveRangeTest : public StartDeviceTest, public ::testing::WithParamInterface<RangeCase> {
 protected:
  // The pin's ranges as a client reads them (KSPROPERTY_PIN_DATARANGES of pin 0).
  std::vector<KSDATARANGE_AUDIO> Ranges(qm::portcls::KsObject* filter) {
    KSP_PIN property{};
    property.Property.Set = KSPROPSETID_Pin;
    property.Property.Id = KSPROPERTY_PIN_DATARANGES;
    property.Property.Flags = KSPROPERTY_TYPE_GET;
    const std::span<const uint8_t> request(reinterpret_cast<const uint8_t*>(&property), sizeof property);
    std::vector<uint8_t> value;
    const qm::portcls::KsReply size = qm::portcls::KsProperty(filter, request, value);
    EXPECT_EQ(size.status, STATUS_BUFFER_OVERFLOW);
    value.resize(size.information);
    EXPECT_EQ(qm::portcls::KsProperty(filter, request, value).status, STATUS_SUCCESS);
    std::vector<KSDATARANGE_AUDIO> ranges;
    KSMULTIPLE_ITEM header{};
    if (value.size() < sizeof header) return ranges;
    std::memcpy(&header, value.data(), sizeof header);
    size_t at = sizeof header;
    for (ULONG i = 0; i < header.Count && at + sizeof(KSDATARANGE_AUDIO) <= value.size(); ++i) {
      KSDATARANGE_AUDIO range{};
      std::memcpy(&range, value.data() + at, sizeof range);
      ranges.push_back(range);
      at += (range.DataRange.FormatSize + 7) & ~size_t{7};
    }
    return ranges;
  }
  // Whether the pin's data intersection takes exactly the format, as a client asks before it opens.
  bool Takes(qm::portcls::KsObject* filter, ULONG channels, ULONG bits, ULONG rate) {
    const KSDATARANGE_AUDIO client = qm::portcls::KsClientRange(
        qm::portcls::MakeWaveFormat(rate, static_cast<USHORT>(bits), static_cast<USHORT>(channels)));
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
    return NT_SUCCESS(qm::portcls::KsPinIntersection(filter, 0, client, &format)) &&
           format.WaveFormatExt.Format.nSamplesPerSec == rate &&
           format.WaveFormatExt.Samples.wValidBitsPerSample == bits && format.WaveFormatExt.Format.nChannels == channels;
  }
};

// A wave filter's ranges claim only formats its pin takes: every rate a client asks for or a range
// names, inside a range, at each of its bits and its channels, is one the pin's data intersection
// answers; and the device's own formats are all claimed. A range that spans rates the device offers only at other bits, or a gap
// in a list of discrete rates, would tell a client of formats the pin refuses.
TEST_P(WaveRangeTest, RangesClaimOnlyFormatsThePinTakes) {
  const RangeCase& c = GetParam();
  auto set = qm::usb::test::Fixture("anker_hi-res_audio_0572-1b08_uac1.txt");
  if (!set) GTEST_SKIP() << "no fixture folder";
  for (const RateEdit& e : c.edits)
    ASSERT_TRUE(qm::usb::test::SetSettingRate(set->configurations.at(0), e.interfaceNumber, e.alternateSetting, e.index,
                                              e.rate));
  PlugAndAdd(false, std::move(*set));
  ASSERT_EQ(Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
  qm::portcls::KsObject* filter = nullptr;
  ASSERT_EQ(qm::portcls::KsOpenFilter(functional_, c.filter, &filter), STATUS_SUCCESS);
  const std::vector<KSDATARANGE_AUDIO> ranges = Ranges(filter);
  EXPECT_FALSE(ranges.empty());
  auto claimed = [&](ULONG bits, ULONG rate) {
    for (const KSDATARANGE_AUDIO& r : ranges)
      if (r.MaximumChannels >= 2 && bits >= r.MinimumBitsPerSample && bits <= r.MaximumBitsPerSample &&
          rate >= r.MinimumSampleFrequency && rate <= r.MaximumSampleFrequency)
        return true;
    return false;
  };
  std::vector<ULONG> rates(std::begin(kClientRates), std::end(kClientRates));
  for (const KSDATARANGE_AUDIO& r : ranges) rates.insert(rates.end(), {r.MinimumSampleFrequency, r.MaximumSampleFrequency});
  for (const KSDATARANGE_AUDIO& r : ranges) {
    for (ULONG bits : {r.MinimumBitsPerSample, r.MaximumBitsPerSample}) {
      for (ULONG rate : rates) {
        if (rate < r.MinimumSampleFrequency || rate > r.MaximumSampleFrequency) continue;
        EXPECT_TRUE(Takes(filter, r.MaximumChannels, bits, rate))
            << "a range claims " << r.MaximumChannels << " channels of " << bits << " bits at " << rate << " Hz";
      }
    }
  }
  for (const auto& [bits, rate] : c.offered) EXPECT_TRUE(claimed(bits, rate)) << bits << " bits at " << rate << " Hz";
  for (const auto& [bits, rate] : c.refused) EXPECT_FALSE(claimed(bits, rate)) << bits << " bits at " << rate << " Hz";
  RunWithClock([&] { qm::portcls::KsClose(filter); });
}

INSTANTIATE_TEST_SUITE_P(
    AnkerVariants, WaveRangeTest,
    ::testing::Values(
        // Playback: 16 bits at 8 to 96 kHz, 24 bits at 44.1 to 96 kHz.
        RangeCase{"playback", {}, u"SPKOut00Wave", {{16, 8000}, {16, 96000}, {24, 44100}, {24, 96000}},
                  {{24, 8000}, {24, 32000}, {16, 88200}}},
        // Its 24-bit setting at 44.1, 47.872 and 96 kHz: no 24 bits at 48 kHz, which its 16-bit one has.
        RangeCase{"24 bits off 48 kHz", {{2, 2, 1, 47872}}, u"SPKOut00Wave",
                  {{24, 44100}, {24, 47872}, {24, 96000}, {16, 48000}}, {{24, 48000}}},
        // The microphone at 16 and 48 kHz only: nothing between them.
        RangeCase{"microphone at 16 and 48 kHz", {{1, 1, 0, 16000}, {1, 2, 0, 16000}}, u"MicIn00Wave",
                  {{16, 16000}, {24, 16000}, {16, 48000}, {24, 48000}}, {{16, 24000}, {24, 32000}, {16, 44100}}}),
    [](const ::testing::TestParamInfo<RangeCase>& info) {
      std::string name;
      for (const char* p = info.param.name; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      return name;
    });

}  // namespace
}  // namespace qm::driver_usb_test
