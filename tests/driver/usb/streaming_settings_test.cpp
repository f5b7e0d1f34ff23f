// What a real device's streaming settings offer once a few of their bytes change: a setting whose
// data endpoint the stream cannot serve (not isochronous, or serviced less often than it sends)
// offers nothing, a rate whose packets do not fit the endpoint is not offered, and a setting is
// offered as what its format tag says or not at all. Each refusal has its debug line.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/usb/usb_stream.h"
#include "platform/win/debug_log.h"
#include "tests/driver/usb/usb_fixture.h"
#include "tests/platform/usb/descriptor_edit.h"

namespace qm::driver_usb_test {
namespace {

using qm::usb::test::SettingDescriptor;
using qm::usb::test::SettingEndpoint;
using Bytes = std::vector<uint8_t>;

constexpr char kAnker[] = "anker_hi-res_audio_0572-1b08_uac1.txt";
// The Anker's playback interface and its 24-bit setting (the 16-bit one is setting 1).
constexpr uint8_t kPlayback = 2;
constexpr uint8_t kSetting24 = 2;

class StreamingSettingsTest : public UsbAdapterTest {
 protected:
  // The formats the render engine offers on the alternate setting, as "PCM 24/24 48000".
  std::vector<std::string> RenderFormatsOf(ULONG alternateSetting) {
    return FormatsOf(ENGINE_DIRECTION_RENDER, alternateSetting);
  }
  // The same of the engine of the direction.
  std::vector<std::string> FormatsOf(ULONG direction, ULONG alternateSetting) {
    std::vector<std::string> offered;
    auto* adapter = static_cast<IAdapterCommon*>(adapter_);
    for (ULONG e = 0; e < adapter->GetStreamEngineCount(); ++e) {
      PSTREAMENGINE engine = nullptr;
      if (!NT_SUCCESS(adapter->GetStreamEngine(e, &engine)) || engine->GetDirection() != direction) continue;
      auto* stream = dynamic_cast<CUsbStream*>(engine);
      if (!stream) continue;
      for (ULONG i = 0; i < engine->GetFormatCount(); ++i) {
        EngineFormat f{};
        ULONG setting = 0;
        if (!NT_SUCCESS(engine->GetFormat(i, &f)) || !NT_SUCCESS(stream->FindAlternateSetting(&f, &setting)) ||
            setting != alternateSetting)
          continue;
        const char* kind = IsEqualGUIDAligned(f.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) ? "float" : "PCM";
        offered.push_back(std::string(kind) + " " + std::to_string(f.Samples.wValidBitsPerSample) + "/" +
                          std::to_string(f.Format.wBitsPerSample) + " " + std::to_string(f.Format.nSamplesPerSec));
      }
    }
    return offered;
  }
};

TEST_F(StreamingSettingsTest, ASettingOffersWhatItsDataEndpointCarriesAsItsFormatTagSays) {
  auto fixture = qm::usb::test::Fixture(kAnker);
  if (!fixture) GTEST_SKIP() << "no fixture folder";
  using Speed = qm::usb::UsbSpeed;
  auto endpoint = [](Bytes& c) { return SettingEndpoint(c, kPlayback, kSetting24); };
  auto format = [](Bytes& c) {
    return SettingDescriptor(c, kPlayback, kSetting24, USB_AUDIO_CS_INTERFACE, UAC_AS_FORMAT_TYPE);
  };
  // A format type I descriptor given another tag (AS_GENERAL's wFormatTag), subframe and resolution.
  auto retag = [&](uint16_t tag, uint8_t subframe, uint8_t bits) {
    return [=](Bytes& c) {
      uint8_t* general = SettingDescriptor(c, kPlayback, kSetting24, USB_AUDIO_CS_INTERFACE, UAC_AS_GENERAL);
      general[5] = static_cast<uint8_t>(tag), general[6] = static_cast<uint8_t>(tag >> 8);
      format(c)[5] = subframe, format(c)[6] = bits;
    };
  };
  auto packetSize = [&](uint16_t size, uint8_t interval = 1) {
    return [=](Bytes& c) {
      endpoint(c)[4] = static_cast<uint8_t>(size), endpoint(c)[5] = static_cast<uint8_t>(size >> 8);
      endpoint(c)[6] = interval;
    };
  };
  auto interval = [&](uint8_t value) { return [=](Bytes& c) { endpoint(c)[6] = value; }; };
  const std::vector<std::string> all24 = {"PCM 24/24 44100", "PCM 24/24 48000", "PCM 24/24 96000"};
  struct Case {
    const char* name;
    Speed speed;
    std::function<void(Bytes&)> change;
    std::vector<std::string> offered;  // by the 24-bit setting
    const char* line;                  // the debug line that says why it offers less ("": none)
  };
  const Case cases[] = {
      {"as it is", Speed::kFull, [](Bytes&) {}, all24, ""},
      // The stream sends a packet every frame at full speed: an endpoint serviced every 2 or 32768
      // frames would starve and hold every stop.
      {"bInterval 2 at full speed", Speed::kFull, interval(2), {},
       "UAC1 streaming: interface 2 alternate setting 2 skipped: its data endpoint 0x01 has bInterval 2, which the "
       "stream cannot serve at full speed"},
      {"bInterval 16 at full speed", Speed::kFull, interval(16), {}, "has bInterval 16, which the stream cannot serve"},
      {"bInterval 0x81 at full speed", Speed::kFull, interval(0x81), {}, "has bInterval 129"},
      {"bInterval 5 at high speed", Speed::kHigh, interval(5), {},
       "its data endpoint 0x01 has bInterval 5, which the stream cannot serve at high speed"},
      {"bInterval 4 at high speed: a packet every millisecond", Speed::kHigh, interval(4), all24, ""},
      // 256 bytes hold 42 frames of 6 bytes: no rate of the setting fits, and 96 kHz's 576-byte
      // packets are never offered, let alone sent.
      {"wMaxPacketSize 256", Speed::kFull, packetSize(0x0100), {},
       "USB stream of interface 2: 44100 Hz in 6-byte frames is not offered on alternate setting 2: its packets of up "
       "to 270 bytes exceed the 256 its data endpoint carries"},
      {"wMaxPacketSize 512", Speed::kFull, packetSize(0x0200), {"PCM 24/24 44100", "PCM 24/24 48000"},
       "96000 Hz in 6-byte frames is not offered on alternate setting 2: its packets of up to 576 bytes exceed the "
       "512"},
      // Bits 11-12 at high speed: one or two more transactions of 256 bytes in the microframe.
      {"two transactions of 256 at high speed", Speed::kHigh, packetSize(0x0900, 4),
       {"PCM 24/24 44100", "PCM 24/24 48000"}, "exceed the 512 its data endpoint carries"},
      {"three transactions of 256 at high speed", Speed::kHigh, packetSize(0x1100, 4), all24, ""},
      // At full speed those bits are reserved: 256 bytes.
      {"bits 11-12 at full speed", Speed::kFull, packetSize(0x1100), {}, "exceed the 256 its data endpoint carries"},
      // IEEE float in four bytes is float; 96 kHz's 768-byte packets do not fit 576.
      {"IEEE float", Speed::kFull, retag(0x0003, 4, 32), {"float 32/32 44100", "float 32/32 48000"},
       "96000 Hz in 8-byte frames is not offered on alternate setting 2: its packets of up to 768 bytes exceed the "
       "576"},
      {"IEEE float in three bytes", Speed::kFull, retag(0x0003, 3, 24), {},
       "UAC1 streaming: interface 2 alternate setting 2 skipped: wFormatTag 0x0003 in 3-byte subframes is no wave "
       "format the engine streams"},
      // PCM8 is unsigned as a wave format's 8-bit PCM; 8-bit PCM is signed on the wire.
      {"PCM8", Speed::kFull, retag(0x0002, 1, 8), {"PCM 8/8 44100", "PCM 8/8 48000", "PCM 8/8 96000"}, ""},
      {"PCM in one byte", Speed::kFull, retag(0x0001, 1, 8), {}, "wFormatTag 0x0001 in 1-byte subframes"},
      {"A-law", Speed::kFull, retag(0x0004, 1, 8), {}, "wFormatTag 0x0004 in 1-byte subframes"},
      {"undefined tag: PCM", Speed::kFull, retag(0x0000, 3, 24), all24, ""},
      // A descriptor of another kind between the format and a bulk endpoint: the endpoint is still the
      // setting's, and the setting is skipped.
      {"a bulk endpoint behind a vendor descriptor", Speed::kFull,
       [&](Bytes& c) {
         endpoint(c)[3] = USB_ENDPOINT_TYPE_BULK;
         qm::usb::test::InsertDescriptor(c, static_cast<size_t>(endpoint(c) - c.data()), {0x04, 0x41, 0x00, 0x00});
       },
       {}, "interface 2 alternate setting 2 skipped: its data endpoint 0x01 is not isochronous"},
      // A feedback endpoint first: the data endpoint behind it is the one checked.
      {"a feedback endpoint before a data endpoint of bInterval 2", Speed::kFull,
       [&](Bytes& c) {
         endpoint(c)[6] = 2;
         qm::usb::test::InsertDescriptor(c, static_cast<size_t>(endpoint(c) - c.data()),
                                         {0x09, 0x05, 0x82, 0x11, 0x03, 0x00, 0x01, 0x00, 0x00});
       },
       {}, "interface 2 alternate setting 2 skipped: its data endpoint 0x01 has bInterval 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qm::usb::UsbDescriptorSet set = *fixture;
    set.speed = c.speed;
    c.change(set.configurations.at(0));
    set.strings[0x50] = u"Plain";
    qm::win::DebugCapture debug;
    Plug(std::move(set));
    ASSERT_EQ(Start(), STATUS_SUCCESS) << debug.Text();
    EXPECT_EQ(RenderFormatsOf(kSetting24), c.offered);
    EXPECT_EQ(RenderFormatsOf(1).size(), 6u) << "the 16-bit setting keeps its six rates";
    if (*c.line) {
      EXPECT_NE(debug.Text().find(c.line), std::string::npos) << debug.Text();
    } else {
      EXPECT_EQ(debug.Text().find("alternate setting 2 skipped"), std::string::npos) << debug.Text();
      EXPECT_EQ(debug.Text().find("not offered on alternate setting 2"), std::string::npos) << debug.Text();
    }
    Unplug();
  }
}

// A setting of a real device of either class version, in either direction and at either speed, or
// of the small asynchronous class 2.0 device, with a byte or two changed: what it offers and the
// debug lines that say why it offers less, or what it does without.
TEST_F(StreamingSettingsTest, ASettingOffersWhatTheBusCarriesAndSaysWhy) {
  using Speed = qm::usb::UsbSpeed;
  constexpr char kApple[] = "apple_usbc_3.5mm_adapter_05ac-110a_uac2+uac3.txt";
  constexpr ULONG kRender = ENGINE_DIRECTION_RENDER, kCapture = ENGINE_DIRECTION_CAPTURE;
  auto packetSize = [](uint16_t size, uint8_t interval = 1) {
    return [=](Bytes& c, uint8_t number, uint8_t setting) {
      uint8_t* endpoint = SettingEndpoint(c, number, setting);
      endpoint[4] = static_cast<uint8_t>(size), endpoint[5] = static_cast<uint8_t>(size >> 8);
      endpoint[6] = interval;
    };
  };
  // The setting's second endpoint (the small device's feedback endpoint) serviced every 2^(value - 1)
  // microframes.
  auto feedbackInterval = [](uint8_t value) {
    return [=](Bytes& c, uint8_t number, uint8_t setting) {
      size_t at = static_cast<size_t>(SettingEndpoint(c, number, setting) - c.data());
      do at += c[at];
      while (at + 7 <= c.size() && c[at + 1] != USB_ENDPOINT_DESCRIPTOR_TYPE);
      ASSERT_LE(at + 7, c.size());
      c[at + 6] = value;
    };
  };
  // The setting's AS_GENERAL linking another id.
  auto link = [](uint8_t id) {
    return [=](Bytes& c, uint8_t number, uint8_t setting) {
      SettingDescriptor(c, number, setting, USB_AUDIO_CS_INTERFACE, UAC_AS_GENERAL)[3] = id;
    };
  };
  const std::vector<std::string> apple24 = {"PCM 24/24 44100", "PCM 24/24 48000", "PCM 24/24 88200",
                                            "PCM 24/24 96000", "PCM 24/24 176400", "PCM 24/24 192000"};
  constexpr char kNoBytes[] = "exceed the 0 its data endpoint carries";
  struct Case {
    const char* name;
    const char* fixture;  // null: the small class 2.0 device
    Speed speed;
    ULONG direction;
    uint8_t interfaceNumber, setting;
    std::function<void(Bytes&, uint8_t, uint8_t)> change;
    std::vector<std::string> offered;  // by the setting
    std::vector<const char*> lines;    // debug lines that say why
  };
  const Case cases[] = {
      // wMaxPacketSize 0 carries no frame: the setting offers nothing.
      {"class 1.0 playback, full speed, no bytes", kAnker, Speed::kFull, kRender, 2, 2, packetSize(0), {},
       {"USB stream of interface 2: 44100 Hz in 6-byte frames is not offered on alternate setting 2: its packets of up "
        "to 270 bytes exceed the 0 its data endpoint carries"}},
      {"class 1.0 playback, high speed, no bytes", kAnker, Speed::kHigh, kRender, 2, 2, packetSize(0), {}, {kNoBytes}},
      {"class 1.0 recording, full speed, no bytes", kAnker, Speed::kFull, kCapture, 1, 2, packetSize(0), {},
       {"USB stream of interface 1: 44100 Hz in 6-byte frames is not offered on alternate setting 2"}},
      {"class 1.0 recording, high speed, no bytes", kAnker, Speed::kHigh, kCapture, 1, 2, packetSize(0), {}, {kNoBytes}},
      {"class 2.0 playback, full speed, no bytes", kApple, Speed::kFull, kRender, 1, 1, packetSize(0), {},
       {"USB stream of interface 1: 44100 Hz in 6-byte frames is not offered on alternate setting 1"}},
      {"class 2.0 playback, high speed, no bytes", kApple, Speed::kHigh, kRender, 1, 1, packetSize(0), {}, {kNoBytes}},
      {"class 2.0 recording, full speed, no bytes", kApple, Speed::kFull, kCapture, 2, 2, packetSize(0), {},
       {"USB stream of interface 2: 44100 Hz in 3-byte frames is not offered on alternate setting 2"}},
      {"class 2.0 recording, high speed, no bytes", kApple, Speed::kHigh, kCapture, 2, 2, packetSize(0), {}, {kNoBytes}},
      // A high-speed transaction carries 1024 bytes, whatever the 11 bits of size say: at one packet a
      // millisecond 176.4 and 192 kHz need more. Bits 11-12 add transactions of that size.
      {"2047 bytes at high speed", kApple, Speed::kHigh, kRender, 1, 1, packetSize(0x07FF, 4),
       {apple24.begin(), apple24.begin() + 4},
       {"UAC2 streaming: interface 1 alternate setting 1: its data endpoint 0x02 declares 2047-byte transactions; one "
        "carries at most 1024 bytes at high speed",
        "USB stream of interface 1: 176400 Hz in 6-byte frames is not offered on alternate setting 1: its packets of up "
        "to 1062 bytes exceed the 1024 its data endpoint carries",
        "192000 Hz in 6-byte frames is not offered on alternate setting 1: its packets of up to 1152 bytes exceed the "
        "1024"}},
      {"2047 bytes and one more transaction at high speed", kApple, Speed::kHigh, kRender, 1, 1, packetSize(0x0FFF, 4),
       apple24, {"its data endpoint 0x02 declares 2047-byte transactions"}},
      // A setting whose link names no terminal has none to stream for (in class 2.0 no clock either).
      {"class 2.0 recording linking no terminal", kApple, Speed::kHigh, kCapture, 2, 2, link(99), {},
       {"UAC2 streaming: interface 2 alternate setting 2 skipped: it links terminal 99, which does not exist"}},
      {"class 2.0 playback linking no terminal", kApple, Speed::kHigh, kRender, 1, 2, link(99), {},
       {"UAC2 streaming: interface 1 alternate setting 2 skipped: it links terminal 99, which does not exist"}},
      {"class 1.0 recording linking no terminal", kAnker, Speed::kFull, kCapture, 1, 2, link(99), {},
       {"UAC1 streaming: interface 1 alternate setting 2 skipped: it links terminal 99, which does not exist"}},
      {"class 1.0 recording linking a feature unit", kAnker, Speed::kFull, kCapture, 1, 2, link(2), {},
       {"UAC1 streaming: interface 1 alternate setting 2 skipped: it links entity 2, which is no terminal"}},
      // Feedback serviced every 4.096 s (or 2 ms) would hold every stop: the setting plays without it.
      {"feedback bInterval 16 at high speed", nullptr, Speed::kHigh, kRender, 1, 1, feedbackInterval(16),
       {"PCM 24/24 44100", "PCM 24/24 48000", "PCM 24/24 88200", "PCM 24/24 96000", "PCM 24/24 176400",
        "PCM 24/24 192000"},
       {"UAC2 streaming: interface 1 alternate setting 1: its feedback endpoint 0x81 has bInterval 16, which the "
        "stream cannot serve at high speed: the setting plays at its nominal rate without it"}},
      {"feedback bInterval 5 at high speed", nullptr, Speed::kHigh, kRender, 1, 1, feedbackInterval(5),
       {"PCM 24/24 44100", "PCM 24/24 48000", "PCM 24/24 88200", "PCM 24/24 96000", "PCM 24/24 176400",
        "PCM 24/24 192000"},
       {"its feedback endpoint 0x81 has bInterval 5, which the stream cannot serve at high speed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<qm::usb::UsbDescriptorSet> set =
        c.fixture ? qm::usb::test::Fixture(c.fixture) : qm::usb::test::SmallUac2Device();
    if (!set) GTEST_SKIP() << "no fixture folder";
    set->speed = c.speed;
    c.change(set->configurations.at(0), c.interfaceNumber, c.setting);
    set->strings[0x50] = u"Plain";
    qm::win::DebugCapture debug;
    Plug(std::move(*set));
    ASSERT_EQ(Start(), STATUS_SUCCESS) << debug.Text();
    EXPECT_EQ(FormatsOf(c.direction, c.setting), c.offered);
    for (const char* line : c.lines) EXPECT_NE(debug.Text().find(line), std::string::npos) << line << "\n" << debug.Text();
    Unplug();
  }
}

}  // namespace
}  // namespace qm::driver_usb_test
