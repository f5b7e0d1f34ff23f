// drvhost as a process on real devices' descriptors and variants of them: WAV files play bit for
// bit through a render pin opened with the file's own format, an EP_GENERAL before its endpoint
// still sets the rate, a streaming setting whose data endpoint the stream cannot serve (not
// isochronous, serviced too seldom, or carrying no bytes) or whose terminal link names no terminal
// is skipped, so the run ends in its own time and a recording takes a setting that streams, a
// setting tagged IEEE float takes float files and no integer ones, a feedback endpoint that is not
// isochronous or is serviced too seldom is not used, faults on the bus are reported and end in time,
// a failing feedback endpoint leaves the playback unchanged, the tone takes the container a device's
// settings carry their samples in, and playback and recording on one clock run at the file's rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/portcls/ks.h"
#include "platform/portcls/wave_io.h"
#include "platform/usb/descriptor_set.h"
#include "platform/usb/usb_descriptors.h"
#include "tests/platform/usb/bus_fixture.h"
#include "tests/platform/usb/descriptor_edit.h"
#include "tests/support/test_support.h"
#include "tests/tools/common/run_program.h"

namespace {

using qm::tools_test::Outcome;
using qm::tools_test::RunProgram;

constexpr char kAnker[] = "anker_hi-res_audio_0572-1b08_uac1.txt";
constexpr char kApple[] = "apple_usbc_3.5mm_adapter_05ac-110a_uac2+uac3.txt";

// 300 ms of stereo noise in frames of the bytes: no two stretches alike, so only the whole input matches.
std::vector<uint8_t> Noise(ULONG rate, ULONG frameBytes = 4) {
  std::vector<uint8_t> data(size_t{rate} * 3 / 10 * frameBytes);
  uint32_t state = 12345;
  for (uint8_t& b : data) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(state >> 24);
  }
  return data;
}

WAVEFORMATEXTENSIBLE Extensible(ULONG rate) {
  WAVEFORMATEXTENSIBLE f = qm::portcls::MakeWaveFormat(rate, 16, 2);
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.cbSize = WAVEFORMATEXTENSIBLE_EXTRA;
  f.Samples.wValidBitsPerSample = 16;
  f.dwChannelMask = 0x3;
  f.SubFormat = WaveSubtype(WAVE_FORMAT_PCM);
  return f;
}

std::string HexOf(const std::vector<uint8_t>& bytes) {
  std::string text;
  char byte[4];
  for (uint8_t b : bytes) {
    std::snprintf(byte, sizeof byte, "%02x ", b);
    text += byte;
  }
  return text + "\n";
}

// The descriptors as a hex device file in the folder (no speed line: --high-speed applies).
std::string DeviceFile(const qm::test::TempDir& folder, const qm::usb::UsbDescriptorSet& set) {
  return folder.Write("device.hex", HexOf(qm::usb::test::DeviceBytes(set))).string();
}

// A fixture's descriptors, the byte at offset from where the pattern starts in the first
// configuration set to value, as a device file.
std::string PatchedDevice(qm::test::TempDir& folder, const char* fixture, const std::vector<uint8_t>& pattern,
                          size_t offset, uint8_t value) {
  std::optional<qm::usb::UsbDescriptorSet> set = qm::usb::test::Fixture(fixture);
  if (!set) return {};
  qm::usb::test::PatchConfiguration(*set, pattern, offset, value);
  return DeviceFile(folder, *set);
}

struct PlayCase {
  const char* name;
  ULONG rate;
  bool extensible;
  const char* pinLine;
};

TEST(DrvhostProcess, WavFilesPlayBitExactThroughAPinOfTheirOwnFormat) {
  const auto fixtures = qm::test::FixturesDir();
  if (!fixtures) GTEST_SKIP() << "no fixture folder";
  const PlayCase cases[] = {
      {"plain 48 kHz", 48000, false, "WAVEFORMATEX, 2 channels, 48000 Hz, 16 bits: 0x00000000"},
      {"extensible 48 kHz", 48000, true, "WAVEFORMATEXTENSIBLE, 2 channels, 48000 Hz, 16 bits: 0x00000000"},
      {"plain 44.1 kHz", 44100, false, "WAVEFORMATEX, 2 channels, 44100 Hz, 16 bits: 0x00000000"},
  };
  qm::test::TempDir folder;
  const std::string device = (*fixtures / "uac" / kAnker).string();
  for (const PlayCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto format = c.extensible ? Extensible(c.rate) : qm::portcls::MakeWaveFormat(c.rate, 16, 2);
    const std::vector<uint8_t> wav = qm::portcls::BuildWav(format, Noise(c.rate));
    const std::string file =
        folder.Write("input.wav", std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size())).string();
    const Outcome o =
        RunProgram(QM_DRVHOST, {"--device", device, "--string", "80=Plain", "--play", file, "--check"}, folder.path());
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find(std::string("render pin SPKOut00Wave: ") + c.pinLine), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("the device received the input unchanged"), std::string::npos) << o.out;
  }
}

// The Anker's descriptors with one change to its configuration, as a device file.
std::string AnkerVariant(const qm::test::TempDir& folder, const std::function<void(std::vector<uint8_t>&)>& change) {
  std::optional<qm::usb::UsbDescriptorSet> set = qm::usb::test::Fixture(kAnker);
  if (!set) return {};
  change(set->configurations.at(0));
  return DeviceFile(folder, *set);
}

// The Anker's playback interface and its 24-bit setting, the one a tone takes when it is offered.
constexpr uint8_t kPlayback = 2;
constexpr uint8_t kSetting24 = 2;

struct SkipCase {
  const char* name;
  std::function<void(uint8_t* endpoint)> change;  // of the 24-bit setting's data endpoint
  bool highSpeed;
  const char* line;  // the skip's debug line
};

// A 100 ms tone recorded for 150 ms on a device whose 24-bit playback setting the stream cannot serve:
// the setting is skipped with its line, so the tone takes the 16-bit format (from the 24-bit setting
// it would not reach the device), arrives unchanged, and the run ends in its own time: the recording
// is as long as asked, no recovery or held stop lengthens it. drvhost's report.
std::string ExpectSkippedAndThePlaybackWhole(const SkipCase& c) {
  SCOPED_TRACE(c.name);
  qm::test::TempDir folder;
  const std::string device = AnkerVariant(folder, [&](std::vector<uint8_t>& configuration) {
    uint8_t* endpoint = qm::usb::test::SettingEndpoint(configuration, kPlayback, kSetting24);
    ASSERT_NE(endpoint, nullptr);
    c.change(endpoint);
  });
  std::vector<std::string> args = {"--device", device, "--string", "80=Plain", "--tone", "100", "--check",
                                   "--record", "r.wav", "--ms", "150"};
  if (c.highSpeed) args.push_back("--high-speed");
  qm::test::ScopedEnv debug("QUELLMARK_DEBUG", "1");
  const Outcome o = RunProgram(QM_DRVHOST, args, folder.path());
  EXPECT_TRUE(o.ended);
  if (!o.ended) return o.out;
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.err.find(c.line), std::string::npos) << o.err;
  EXPECT_NE(o.out.find("render pin SPKOut00Wave: WAVEFORMATEXTENSIBLE, 2 channels, 48000 Hz, 16 bits: 0x00000000"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("the device received the input unchanged"), std::string::npos) << o.out;
  qm::portcls::WaveData recorded;
  std::string error;
  EXPECT_TRUE(qm::portcls::ReadWavFile(folder.path() / "r.wav", &recorded, &error)) << error;
  const ULONG bytesPerMs = recorded.format.Format.nAvgBytesPerSec / 1000;
  EXPECT_GT(bytesPerMs, 0u);
  // The run's 150 ms and what the transfers in flight bring as the pin stops.
  if (bytesPerMs) {
    EXPECT_LE(recorded.data.size() / bytesPerMs, 200u);
  }
  return o.out;
}

// The 24-bit playback setting's data endpoint made bulk, or given the attributes 0x18.
TEST(DrvhostProcess, ASettingWithoutAnIsochronousDataEndpointIsSkipped) {
  if (!qm::test::FixturesDir()) GTEST_SKIP() << "no fixture folder";
  for (uint8_t attributes : {uint8_t{0x02}, uint8_t{0x18}})
    ExpectSkippedAndThePlaybackWhole(
        {attributes == 0x02 ? "bulk" : "attributes 0x18", [=](uint8_t* endpoint) { endpoint[3] = attributes; }, false,
         "UAC1 streaming: interface 2 alternate setting 2 skipped: its data endpoint 0x01 is not isochronous"});
}

// The stream sends a packet every frame (full speed) or at least every millisecond (high speed): an
// endpoint serviced every 32.768 s, or every 2 ms at high speed, is skipped.
TEST(DrvhostProcess, ASettingWhoseIntervalTheStreamCannotServeIsSkipped) {
  if (!qm::test::FixturesDir()) GTEST_SKIP() << "no fixture folder";
  const SkipCase cases[] = {
      {"bInterval 16 at full speed", [](uint8_t* endpoint) { endpoint[6] = 16; }, false,
       "UAC1 streaming: interface 2 alternate setting 2 skipped: its data endpoint 0x01 has bInterval 16, which the "
       "stream cannot serve at full speed"},
      {"bInterval 5 at high speed", [](uint8_t* endpoint) { endpoint[6] = 5; }, true,
       "UAC1 streaming: interface 2 alternate setting 2 skipped: its data endpoint 0x01 has bInterval 5, which the "
       "stream cannot serve at high speed"},
  };
  for (const SkipCase& c : cases) ExpectSkippedAndThePlaybackWhole(c);
}

// The largest packet on the report's line for the endpoint ("0x01"); nothing without one.
std::optional<unsigned> LargestPacket(const std::string& out, const std::string& endpoint) {
  const size_t line = out.find("endpoint " + endpoint + ": ");
  const size_t packets = line == std::string::npos ? line : out.find(" packets of ", line);
  unsigned smallest = 0, largest = 0;
  if (packets == std::string::npos ||
      std::sscanf(out.c_str() + packets, " packets of %u to %u bytes", &smallest, &largest) != 2)
    return std::nullopt;
  return largest;
}

// The 24-bit playback setting's data endpoint carrying 256 bytes a packet: none of its rates fits
// (48 kHz in 6-byte frames takes 288), so the tone takes the 16-bit setting, and no packet the device
// gets is larger than its endpoint carries.
TEST(DrvhostProcess, NoRateWhosePacketsExceedTheEndpointIsOfferedOrSent) {
  if (!qm::test::FixturesDir()) GTEST_SKIP() << "no fixture folder";
  const std::string out = ExpectSkippedAndThePlaybackWhole(
      {"wMaxPacketSize 256", [](uint8_t* endpoint) { endpoint[4] = 0x00, endpoint[5] = 0x01; }, false,
       "USB stream of interface 2: 48000 Hz in 6-byte frames is not offered on alternate setting 2: its packets of up "
       "to 288 bytes exceed the 256 its data endpoint carries"});
  const std::optional<unsigned> largest = LargestPacket(out, "0x01");
  ASSERT_TRUE(largest) << out;
  EXPECT_LE(*largest, 256u) << out;
}

// The small asynchronous class 2.0 device (drvhost's devices/small_uac2_async_hs.hex) whose data
// endpoint declares 2047-byte packets once a millisecond at high speed (wMaxPacketSize 0x07FF,
// bInterval 4). A transaction carries at most 1024 bytes: the setting check names the endpoint,
// 176.4 and 192 kHz (packets of up to 1062 and 1152 bytes) are not offered, so the pin refuses a file
// at either, and 96 kHz plays unchanged in packets the bus carries.
TEST(DrvhostProcess, NoPacketPastWhatAHighSpeedTransactionCarriesIsOffered) {
  qm::usb::UsbDescriptorSet set = qm::usb::test::SmallUac2Device();
  for (const auto& [offset, value] : {std::pair<size_t, uint8_t>{4, 0xFF}, {5, 0x07}, {6, 0x04}})
    qm::usb::test::PatchConfiguration(set, {0x07, 0x05, 0x01, 0x05}, offset, value);
  qm::test::TempDir folder;
  const std::string device = DeviceFile(folder, set);
  qm::test::ScopedEnv debug("QUELLMARK_DEBUG", "1");
  const struct {
    ULONG rate;
    bool plays;
  } cases[] = {{96000, true}, {176400, false}, {192000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const std::vector<uint8_t> wav =
        qm::portcls::BuildWav(qm::portcls::MakeWaveFormat(c.rate, 24, 2), Noise(c.rate, 6));
    const std::string file =
        folder.Write("input.wav", std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size())).string();
    const Outcome o =
        RunProgram(QM_DRVHOST, {"--device", device, "--high-speed", "--play", file, "--check"}, folder.path());
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.status, c.plays ? 0 : 1) << o.out << o.err;
    EXPECT_EQ(o.out.find("the device received the input unchanged") != std::string::npos, c.plays) << o.out;
    EXPECT_NE(o.err.find("UAC2 streaming: interface 1 alternate setting 1: its data endpoint 0x01 declares "
                         "2047-byte transactions; one carries at most 1024 bytes at high speed"),
              std::string::npos)
        << o.err;
    if (!c.plays) {
      EXPECT_NE(o.err.find("USB stream of interface 1: " + std::to_string(c.rate) +
                           " Hz in 6-byte frames is not offered on alternate setting 1"),
                std::string::npos)
          << o.err;
      continue;
    }
    const std::optional<unsigned> largest = LargestPacket(o.out, "0x01");
    ASSERT_TRUE(largest) << o.out;
    EXPECT_LE(*largest, 1024u) << o.out;
  }
}

// A --check run that passed: the input arrived unchanged, and the playback endpoint's line shows no
// underrun and the device clock at the rate.
void ExpectUnchangedAtTheRate(const Outcome& o, const std::string& endpoint, ULONG rate) {
  ASSERT_TRUE(o.ended);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("the device received the input unchanged"), std::string::npos) << o.out;
  const size_t line = o.out.find("endpoint " + endpoint + ": ");
  ASSERT_NE(line, std::string::npos) << o.out;
  const std::string render = o.out.substr(line, o.out.find('\n', line) - line);
  EXPECT_NE(render.find("(0 of underrun)"), std::string::npos) << render;
  EXPECT_NE(render.find("device clock " + std::to_string(rate) + ".0 Hz"), std::string::npos) << render;
}

// The Anker's playback settings with each EP_GENERAL (which declares the sampling-frequency control)
// before its endpoint descriptor, as a soundbar puts it, and in the usual order: a 44.1 kHz file sets
// the endpoint's rate either way and plays unchanged at that rate.
TEST(DrvhostProcess, AClassSpecificEndpointDescriptorBeforeItsEndpointSetsTheRate) {
  if (!qm::test::FixturesDir()) GTEST_SKIP() << "no fixture folder";
  qm::test::TempDir folder;
  const std::vector<uint8_t> wav = qm::portcls::BuildWav(qm::portcls::MakeWaveFormat(44100, 16, 2), Noise(44100));
  const std::string file =
      folder.Write("input.wav", std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size())).string();
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "EP_GENERAL before the endpoint" : "EP_GENERAL after the endpoint");
    const std::string device = AnkerVariant(folder, [&](std::vector<uint8_t>& configuration) {
      for (uint8_t setting : {uint8_t{1}, kSetting24}) {
        uint8_t* endpoint = qm::usb::test::SettingEndpoint(configuration, kPlayback, setting);
        uint8_t* general = qm::usb::test::SettingDescriptor(configuration, kPlayback, setting, USB_AUDIO_CS_ENDPOINT,
                                                            UAC_EP_GENERAL);
        ASSERT_TRUE(endpoint && general);
        ASSERT_EQ(general, endpoint + endpoint[0]);
        ASSERT_EQ(general[3] & 0x01, 0x01) << "the sampling-frequency control";
        if (before) std::rotate(endpoint, general, general + general[0]);
      }
    });
    const Outcome o =
        RunProgram(QM_DRVHOST, {"--device", device, "--string", "80=Plain", "--play", file, "--check"}, folder.path());
    ExpectUnchangedAtTheRate(o, "0x01", 44100);
  }
}

// The 24-bit playback setting's data endpoint carrying no bytes (wMaxPacketSize 0), at either speed:
// it carries no frame, so no rate of it is offered, and the tone takes the 16-bit setting.
TEST(DrvhostProcess, ADataEndpointOfNoBytesIsNotOffered) {
  if (!qm::test::FixturesDir()) GTEST_SKIP() << "no fixture folder";
  const SkipCase cases[] = {
      {"full speed", [](uint8_t* endpoint) { endpoint[4] = 0, endpoint[5] = 0; }, false,
       "USB stream of interface 2: 48000 Hz in 6-byte frames is not offered on alternate setting 2: its packets of up "
       "to 288 bytes exceed the 0 its data endpoint carries"},
      {"high speed", [](uint8_t* endpoint) { endpoint[4] = 0, endpoint[5] = 0; }, true,
       "USB stream of interface 2: 48000 Hz in 6-byte frames is not offered on alternate setting 2: its packets of up "
       "to 36 bytes exceed the 0 its data endpoint carries"},
  };
  for (const SkipCase& c : cases) ExpectSkippedAndThePlaybackWhole(c);
}

// A recording with --check on a device whose widest capture setting (the one --record takes) cannot
// stream: its endpoint carries no bytes, or its AS_GENERAL links no terminal. The setting is not
// offered, with its debug line, so the recording takes the 16-bit setting and every frame the device
// sends reaches the client; drvhost's output.
struct RecordCase {
  const char* name;
  const char* fixture;
  bool highSpeed;
  uint8_t interfaceNumber;  // the capture interface; its setting 2 is changed
  std::function<void(std::vector<uint8_t>& configuration)> change;
  const char* line;  // the debug line
  const char* recorded;  // the report's line on the recording
};

void ExpectTheRecordingWhole(const RecordCase& c) {
  SCOPED_TRACE(c.name);
  std::optional<qm::usb::UsbDescriptorSet> set = qm::usb::test::Fixture(c.fixture);
  ASSERT_TRUE(set);
  c.change(set->configurations.at(0));
  qm::test::TempDir folder;
  const std::string device = DeviceFile(folder, *set);
  std::vector<std::string> args = {"--device", device, "--string", "80=Plain", "--tone", "100",
                                   "--record", "r.wav", "--check"};
  if (c.highSpeed) args.push_back("--high-speed");
  qm::test::ScopedEnv debug("QUELLMARK_DEBUG", "1");
  const Outcome o = RunProgram(QM_DRVHOST, args, folder.path());
  ASSERT_TRUE(o.ended);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.err.find(c.line), std::string::npos) << o.err;
  EXPECT_NE(o.out.find(c.recorded), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("capture check: the client received only silence"), std::string::npos) << o.out;
}

TEST(DrvhostProcess, ARecordingSettingThatCannotStreamIsNotOffered) {
  if (!qm::test::FixturesDir()) GTEST_SKIP() << "no fixture folder";
  auto noBytes = [](uint8_t number) {
    return [=](std::vector<uint8_t>& configuration) {
      uint8_t* endpoint = qm::usb::test::SettingEndpoint(configuration, number, 2);
      ASSERT_NE(endpoint, nullptr);
      endpoint[4] = 0, endpoint[5] = 0;
    };
  };
  auto noTerminal = [](uint8_t number) {
    return [=](std::vector<uint8_t>& configuration) {
      uint8_t* general =
          qm::usb::test::SettingDescriptor(configuration, number, 2, USB_AUDIO_CS_INTERFACE, UAC_AS_GENERAL);
      ASSERT_NE(general, nullptr);
      general[3] = 99;  // bTerminalLink
    };
  };
  const RecordCase cases[] = {
      {"class 1.0, no bytes", kAnker, false, 1, noBytes(1),
       "USB stream of interface 1: 48000 Hz in 6-byte frames is not offered on alternate setting 2",
       "(48000 Hz, 2 channels of 16 bits)"},
      {"class 2.0, no bytes", kApple, true, 2, noBytes(2),
       "USB stream of interface 2: 48000 Hz in 3-byte frames is not offered on alternate setting 2",
       "(48000 Hz, 1 channels of 16 bits)"},
      {"class 2.0, no terminal", kApple, true, 2, noTerminal(2),
       "UAC2 streaming: interface 2 alternate setting 2 skipped: it links terminal 99, which does not exist",
       "(48000 Hz, 1 channels of 16 bits)"},
  };
  for (const RecordCase& c : cases) ExpectTheRecordingWhole(c);
}

// The 24-bit playback setting tagged IEEE float in four bytes: a float file plays bit for bit (the
// 16-bit setting offers no 32-bit format), an integer file of the same size is refused.
TEST(DrvhostProcess, AFloatSettingPlaysFloatFilesAndRefusesIntegerOnes) {
  if (!qm::test::FixturesDir()) GTEST_SKIP() << "no fixture folder";
  qm::test::TempDir folder;
  const std::string device = AnkerVariant(folder, [](std::vector<uint8_t>& configuration) {
    auto descriptor = [&](uint8_t subtype) {
      return qm::usb::test::SettingDescriptor(configuration, kPlayback, kSetting24, USB_AUDIO_CS_INTERFACE, subtype);
    };
    uint8_t* general = descriptor(UAC_AS_GENERAL);
    uint8_t* format = descriptor(UAC_AS_FORMAT_TYPE);
    ASSERT_TRUE(general && format);
    general[5] = 0x03, general[6] = 0x00;  // wFormatTag IEEE_FLOAT
    format[5] = 4, format[6] = 32;          // bSubframeSize, bBitResolution
  });
  // 300 ms of a stereo sine as floats.
  std::vector<uint8_t> samples(48000 * 3 / 10 * 8);
  for (size_t i = 0; i < samples.size() / 4; ++i) {
    const float v = 0.5f * static_cast<float>(std::sin(0.0576 * static_cast<double>(i / 2)));
    std::memcpy(&samples[i * 4], &v, 4);
  }
  for (bool isFloat : {true, false}) {
    SCOPED_TRACE(isFloat ? "float" : "integer");
    const std::vector<uint8_t> wav = qm::portcls::BuildWav(qm::portcls::MakeWaveFormat(48000, 32, 2, isFloat), samples);
    const std::string file =
        folder.Write("input.wav", std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size())).string();
    const Outcome o =
        RunProgram(QM_DRVHOST, {"--device", device, "--string", "80=Plain", "--play", file, "--check"}, folder.path());
    ASSERT_TRUE(o.ended);
    const bool opened =
        o.out.find("render pin SPKOut00Wave: WAVEFORMATEXTENSIBLE, 2 channels, 48000 Hz, 32 bits: 0x00000000") !=
        std::string::npos;
    EXPECT_EQ(opened, isFloat) << o.out;
    EXPECT_EQ(o.status, isFloat ? 0 : 1) << o.out << o.err;
    EXPECT_EQ(o.out.find("the device received the input unchanged") != std::string::npos, isFloat) << o.out;
  }
}

// The frames played and of underrun on the report's line for the endpoint ("0x01").
bool PlayedAndUnderrun(const std::string& out, const std::string& endpoint, unsigned long long* played,
                       unsigned long long* underrun) {
  const std::string label = "endpoint " + endpoint + ": ";
  const size_t line = out.find(label);
  unsigned long long in = 0;
  return line != std::string::npos && std::sscanf(out.c_str() + line + label.size(),
                                                  "%llu frames in, %llu played (%llu of underrun)", &in, played,
                                                  underrun) == 3;
}

// The tone played with --check on a variant of the small asynchronous class 2.0 device
// (drvhost's devices/small_uac2_async_hs.hex) whose feedback endpoint the stream does not use: the
// debug lines say so, the stream plays at the nominal rate without a recovery, and the tone arrives
// unchanged with less than 1% underrun.
void ExpectTheNominalRateWithoutFeedback(const qm::usb::UsbDescriptorSet& set, const std::vector<const char*>& lines) {
  qm::test::TempDir folder;
  const std::string device = DeviceFile(folder, set);
  qm::test::ScopedEnv debug("QUELLMARK_DEBUG", "1");
  const Outcome o = RunProgram(QM_DRVHOST, {"--device", device, "--high-speed", "--tone", "1000", "--check"},
                               folder.path());
  ASSERT_TRUE(o.ended);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("the device received the input unchanged"), std::string::npos) << o.out;
  for (const char* line : lines) EXPECT_NE(o.err.find(line), std::string::npos) << line << "\n" << o.err;
  EXPECT_EQ(o.err.find("Error_ErrorOccur"), std::string::npos) << "no recovery";
  EXPECT_EQ(o.err.find("transfers not back"), std::string::npos) << "no stop held by transfers on the bus";
  unsigned long long played = 0, underrun = 0;
  ASSERT_TRUE(PlayedAndUnderrun(o.out, "0x01", &played, &underrun)) << o.out;
  EXPECT_GT(played, 48000u);
  EXPECT_LT(underrun * 100, played) << o.out;
}

// The feedback endpoint made an interrupt endpoint (bmAttributes 0x11 -> 0x13): feedback is not read
// from it (one debug line).
TEST(DrvhostProcess, AnInterruptFeedbackEndpointIsNotUsedAndTheNominalRatePlays) {
  ExpectTheNominalRateWithoutFeedback(qm::usb::test::InterruptFeedbackUac2Device(),
                                      {"UAC2 streaming: interface 1 alternate setting 1: its feedback endpoint 0x81 is "
                                       "not isochronous and is not used"});
}

// The feedback endpoint serviced every 4.096 s (bInterval 16 at high speed), less often than the
// stream's transfers go out: the setting plays without it (a debug line says so as the device starts,
// one as the setting is selected), and no feedback transfer is left on the bus to hold the stop.
TEST(DrvhostProcess, AFeedbackEndpointTheStreamCannotServeIsNotUsed) {
  qm::usb::UsbDescriptorSet set = qm::usb::test::SmallUac2Device();
  qm::usb::test::PatchConfiguration(set, {0x07, 0x05, 0x81, 0x11, 0x04, 0x00, 0x04}, 6, 16);
  ExpectTheNominalRateWithoutFeedback(
      set, {"UAC2 streaming: interface 1 alternate setting 1: its feedback endpoint 0x81 has bInterval 16, which the "
            "stream cannot serve at high speed: the setting plays at its nominal rate without it",
            "UAC2 streaming: interface 1 alternate setting 1: its feedback endpoint 0x81 has bInterval 16, which the "
            "stream cannot serve, and is not used"});
}

// A playback endpoint whose transfers fail, or never complete, on the simulated bus (--fault): the
// stream that stops itself, after its bounded recoveries or once a transfer is out past its bound,
// makes the pin answer the position query with why, which the run prints and fails on.
TEST(DrvhostProcess, FaultsOnThePlaybackEndpointAreReportedAndEndInTime) {
  const auto fixtures = qm::test::FixturesDir();
  if (!fixtures) GTEST_SKIP() << "no fixture folder";
  struct Case {
    const char* fault;
    int status;
    const char* out;  // a line of the report
    const char* err;  // a debug line
  };
  const Case cases[] = {
      {"0x01=error", 1, "render pin position: 0xC0000001: its stream stopped",
       "USB stream of interface 2 stopped: its transfers failed through 5 recoveries in a row"},
      {"0x01=hold", 1, "render pin position: 0xC00000B5: its stream stopped",
       "USB stream of interface 2 stopped: 3 transfers not back within 1050 ms: the host controller does not complete "
       "them; they are cancelled"},
  };
  qm::test::TempDir folder;
  const std::string device = (*fixtures / "uac" / kAnker).string();
  qm::test::ScopedEnv debug("QUELLMARK_DEBUG", "1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const Outcome o = RunProgram(
        QM_DRVHOST, {"--device", device, "--string", "80=Plain", "--tone", "300", "--ms", "1500", "--fault", c.fault},
        folder.path());
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
  }
}

// The Anker recording while the host controller stops completing its capture transfers half a second
// into the run: the capture stream stops once they are out past their bound, with its line, and the
// pin's position query answers with the time-out, which fails the run.
TEST(DrvhostProcess, CaptureTransfersHeldMidStreamEndTheRunWithTheirLine) {
  const auto fixtures = qm::test::FixturesDir();
  if (!fixtures) GTEST_SKIP() << "no fixture folder";
  qm::test::TempDir folder;
  qm::test::ScopedEnv debug("QUELLMARK_DEBUG", "1");
  const Outcome o = RunProgram(QM_DRVHOST,
                               {"--device", (*fixtures / "uac" / kAnker).string(), "--string", "80=Plain", "--record",
                                "r.wav", "--ms", "2000", "--fault", "0x81=hold@500"},
                               folder.path());
  ASSERT_TRUE(o.ended);
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_NE(o.out.find("capture pin position: 0xC00000B5: its stream stopped"), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("USB stream of interface 1 stopped: 3 transfers not back within 1050 ms: the host controller "
                       "does not complete them; they are cancelled"),
            std::string::npos)
      << o.err;
}

// The small asynchronous class 2.0 device with its crystal 200 ppm fast and its feedback endpoint
// failing from the start or half a second into the run (its packets fail, it stalls, or the host
// controller holds its transfers): the playback is not touched (no recovery), the check finds the
// tone unchanged with no underrun at all, and the feedback is let go with its line.
TEST(DrvhostProcess, AFailingFeedbackEndpointLeavesThePlaybackUnchanged) {
  struct Case {
    const char* fault;
    const char* line;  // the let-go
  };
  // The wave stream's transfers are 5 ms long.
  const char* failing = "UAC2 render stream of interface 1: its feedback brought no usable value through 200 "
                        "transfers in a row (1000 ms): not used any more, the stream plays at its nominal 48000 Hz";
  const Case cases[] = {
      {"0x81=error", failing},
      {"0x81=error@500", failing},
      {"0x81=stall@500", failing},
      {"0x81=hold@500", "UAC2 render stream of interface 1: its feedback transfers are not back within 1050 ms: not "
                        "used any more, the stream plays at its nominal 48000 Hz"},
  };
  qm::test::TempDir folder;
  const std::string device = DeviceFile(folder, qm::usb::test::SmallUac2Device());
  qm::test::ScopedEnv debug("QUELLMARK_DEBUG", "1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const Outcome o = RunProgram(
        QM_DRVHOST, {"--device", device, "--high-speed", "--ppm", "200", "--tone", "2000", "--check", "--fault", c.fault},
        folder.path());
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("the device received the input unchanged"), std::string::npos) << o.out;
    const size_t playback = o.out.find("endpoint 0x01: ");
    EXPECT_NE(o.out.find("(0 of underrun)", playback), std::string::npos) << o.out;
    EXPECT_NE(o.err.find(c.line), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("Error_ErrorOccur"), std::string::npos) << "no recovery";
  }
}

// A run's report without the CPU time it took, the one figure that belongs to the machine.
std::string ReportOf(const std::string& out) {
  std::string report;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = std::min(out.find('\n', at), out.size());
    if (out.compare(at, 13, "CPU time per ") != 0) report.append(out, at, end + 1 - at);
    at = end + 1;
  }
  return report;
}

struct CrowdedCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* line;  // of the report
};

// The host moves its clock a millisecond at a time only once the driver's work for the last one is
// done (its transfers' completions, a recovery, a stream's stop notice): a run whose threads share one
// core and do not take it from each other when woken, as on a busy machine, gives the status and
// the report, figure for figure, of a run with free cores. A transfer that fails stops the stream
// after its recoveries, one that is held stops it once out past its bound; feedback that fails, from
// the start or mid-stream, is let go and the stream plays on.
TEST(DrvhostProcess, ACrowdedMachineGivesTheVerdictAndFiguresOfAFreeOne) {
  const auto fixtures = qm::test::FixturesDir();
  if (!fixtures) GTEST_SKIP() << "no fixture folder";
  qm::test::TempDir folder;
  const std::string anker = (*fixtures / "uac" / kAnker).string();
  const std::string small = DeviceFile(folder, qm::usb::test::SmallUac2Device());
  const CrowdedCase cases[] = {
      {"failing playback transfers",
       {"--device", anker, "--string", "80=Plain", "--tone", "300", "--ms", "1500", "--fault", "0x01=error"},
       1,
       "render pin position: 0xC0000001: its stream stopped"},
      {"held playback transfers",
       {"--device", anker, "--string", "80=Plain", "--tone", "300", "--ms", "1500", "--fault", "0x01=hold"},
       1,
       "render pin position: 0xC00000B5: its stream stopped"},
      {"failing feedback",
       {"--device", small, "--high-speed", "--tone", "300", "--ms", "1500", "--fault", "0x81=error"},
       0,
       "render pin HPOut00Wave: "},
      {"feedback failing mid-stream",
       {"--device", small, "--high-speed", "--ppm", "200", "--tone", "1500", "--check", "--fault", "0x81=error@500"},
       0,
       "the device received the input unchanged"},
  };
  for (const CrowdedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome free = RunProgram(QM_DRVHOST, c.args, folder.path());
    const Outcome crowded = RunProgram(QM_DRVHOST, c.args, folder.path(), qm::tools_test::Scheduling::kCrowded);
    ASSERT_TRUE(free.ended && crowded.ended);
    EXPECT_EQ(free.status, c.status) << free.out << free.err;
    EXPECT_EQ(crowded.status, c.status) << crowded.out << crowded.err;
    EXPECT_NE(free.out.find(c.line), std::string::npos) << free.out;
    EXPECT_EQ(ReportOf(crowded.out), ReportOf(free.out));
  }
}

// The USB-C headphone adapter at high speed, its 24-bit playback setting carrying the samples in
// 4-byte subslots: the tone is built in that container and the pin opens with it.
TEST(DrvhostProcess, TheTonePlaysOnADeviceWith24ValidBitsIn32) {
  if (!qm::test::FixturesDir()) GTEST_SKIP() << "no fixture folder";
  qm::test::TempDir folder;
  // Interface 1, alternate setting 1: its format type I, bSubslotSize 3, bBitResolution 24.
  const std::string device = PatchedDevice(folder, kApple, {0x06, 0x24, 0x02, 0x01, 0x03, 0x18}, 4, 0x04);
  const Outcome o =
      RunProgram(QM_DRVHOST, {"--device", device, "--high-speed", "--tone", "100", "--check"}, folder.path());
  ASSERT_TRUE(o.ended);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("render pin HeadSetOut00Wave: WAVEFORMATEXTENSIBLE, 2 channels, 48000 Hz, 32 bits (24 valid): "
                       "0x00000000"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("the device received the input unchanged"), std::string::npos) << o.out;
}

// The same adapter with its playback terminal (1) moved onto the recording terminal's clock (10): a
// 44.1 kHz file plays with recording beside it, and the clock stays at the file's rate for both
// (the recording, at 48 kHz otherwise, takes the playback's rate).
TEST(DrvhostProcess, PlaybackAndRecordingOnOneClockRunAtTheFilesRate) {
  if (!qm::test::FixturesDir()) GTEST_SKIP() << "no fixture folder";
  qm::test::TempDir folder;
  const std::string device = DeviceFile(folder, *qm::usb::test::SharedClockAdapter());
  const std::vector<uint8_t> wav = qm::portcls::BuildWav(qm::portcls::MakeWaveFormat(44100, 24, 2), Noise(44100, 6));
  const std::string file =
      folder.Write("input.wav", std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size())).string();
  const Outcome o = RunProgram(
      QM_DRVHOST, {"--device", device, "--high-speed", "--play", file, "--record", "r.wav", "--check"}, folder.path());
  ExpectUnchangedAtTheRate(o, "0x02", 44100);
  qm::portcls::WaveData recorded;
  std::string error;
  ASSERT_TRUE(qm::portcls::ReadWavFile(folder.path() / "r.wav", &recorded, &error)) << error;
  EXPECT_EQ(recorded.format.Format.nSamplesPerSec, 44100u);
  EXPECT_GT(recorded.data.size(), 0u);
}

// The Anker with rates of its settings' lists replaced: (interface, alternate setting, index, rate).
struct AnkerRate {
  uint8_t interfaceNumber, alternateSetting, index;
  uint32_t rate;
};
std::string AnkerWithRates(const qm::test::TempDir& folder, const std::vector<AnkerRate>& rates) {
  return AnkerVariant(folder, [&](std::vector<uint8_t>& configuration) {
    for (const AnkerRate& r : rates)
      ASSERT_TRUE(qm::usb::test::SetSettingRate(configuration, r.interfaceNumber, r.alternateSetting, r.index, r.rate));
  });
}

// The Anker playing 24 kHz (its 16-bit playback setting's 32 kHz made 24) and recording at 16 and
// 48 kHz only: a class 1.0 device runs each endpoint at a rate of its own, so beside a 24 kHz file
// the recording takes the widest format its pin takes at 48 kHz, never the 24 kHz the pin lacks.
TEST(DrvhostProcess, RecordingOnAClockOfItsOwnTakesAFormatItsPinOffers) {
  if (!qm::test::FixturesDir()) GTEST_SKIP() << "no fixture folder";
  qm::test::TempDir folder;
  const std::string device = AnkerWithRates(folder, {{kPlayback, 1, 2, 24000}, {1, 1, 0, 16000}, {1, 2, 0, 16000}});
  const std::vector<uint8_t> wav = qm::portcls::BuildWav(qm::portcls::MakeWaveFormat(24000, 16, 2), Noise(24000));
  const std::string file =
      folder.Write("input.wav", std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size())).string();
  const Outcome o = RunProgram(
      QM_DRVHOST, {"--device", device, "--string", "80=Plain", "--play", file, "--record", "r.wav", "--check"},
      folder.path());
  ASSERT_TRUE(o.ended);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("render pin SPKOut00Wave: WAVEFORMATEX, 2 channels, 24000 Hz, 16 bits: 0x00000000"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("the device received the input unchanged"), std::string::npos) << o.out;
  qm::portcls::WaveData recorded;
  std::string error;
  ASSERT_TRUE(qm::portcls::ReadWavFile(folder.path() / "r.wav", &recorded, &error)) << error << o.out;
  EXPECT_EQ(recorded.format.Format.nSamplesPerSec, 48000u);
  EXPECT_EQ(recorded.format.Format.nChannels, 2u);
  EXPECT_EQ(recorded.format.Format.wBitsPerSample, 24u);
}

struct FormatCase {
  const char* name;
  std::vector<std::string> args;  // after --device FILE
  int status;
  const char* line;  // of the report
};

// Formats drvhost asks a pin for are ones its data intersection takes, and a pin that takes none is
// named. The Anker's 24-bit playback setting at 44.1, 47.872 and 96 kHz (no 24 bits at 48 kHz): the
// tone takes 24 bits at the highest of them. The shared-clock adapter, its recording settings made
// too narrow for more than 48 kHz (wMaxPacketSize 16): beside a 96 kHz file the recording would have
// to run at 96 kHz on the one clock, which its pin does not offer.
TEST(DrvhostProcess, PinsOpenOnlyWithFormatsTheyTakeOrTheRunSaysNoneFits) {
  if (!qm::test::FixturesDir()) GTEST_SKIP() << "no fixture folder";
  qm::test::TempDir folder;
  const std::string anker = AnkerWithRates(folder, {{kPlayback, 2, 1, 47872}});
  std::optional<qm::usb::UsbDescriptorSet> shared = qm::usb::test::SharedClockAdapter();
  ASSERT_TRUE(shared);
  for (uint8_t setting : {uint8_t{1}, uint8_t{2}}) {
    uint8_t* endpoint = qm::usb::test::SettingEndpoint(shared->configurations.at(0), 2, setting);
    ASSERT_NE(endpoint, nullptr);
    endpoint[4] = 16, endpoint[5] = 0;
  }
  const std::string adapter =
      folder.Write("adapter.hex", HexOf(qm::usb::test::DeviceBytes(*shared))).string();
  const std::vector<uint8_t> wav = qm::portcls::BuildWav(qm::portcls::MakeWaveFormat(96000, 24, 2), Noise(96000, 6));
  const std::string file =
      folder.Write("input.wav", std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size())).string();
  const FormatCase cases[] = {
      {"the tone on 24 bits off 48 kHz",
       {"--device", anker, "--string", "80=Plain", "--tone", "300", "--check"},
       0,
       "render pin SPKOut00Wave: WAVEFORMATEXTENSIBLE, 2 channels, 96000 Hz, 24 bits: 0x00000000"},
      {"a recording held to a rate its pin lacks",
       {"--device", adapter, "--high-speed", "--play", file, "--record", "r.wav", "--ms", "100"},
       1,
       "capture pin HandSetIn00Wave: no format at 96000 Hz, the rate its clock runs at for playback"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = RunProgram(QM_DRVHOST, c.args, folder.path());
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    EXPECT_NE(o.out.find(c.line), std::string::npos) << o.out;
    if (c.status == 0) {
      EXPECT_NE(o.out.find("the device received the input unchanged"), std::string::npos) << o.out;
    }
  }
}

// The commands of the tests CTest runs from a CTestTestfile.cmake: (name, program and arguments).
std::vector<std::pair<std::string, std::vector<std::string>>> CTestCommands(const std::filesystem::path& file) {
  std::vector<std::pair<std::string, std::vector<std::string>>> commands;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kOpen = "add_test([=[";
    if (line.rfind(kOpen, 0) != 0) continue;
    const size_t nameEnd = line.find("]=]", kOpen.size());
    if (nameEnd == std::string::npos) continue;
    std::vector<std::string> args;
    // The arguments: quoted, with a backslash before a quote or a backslash.
    for (size_t at = line.find('"', nameEnd); at != std::string::npos; at = line.find('"', at + 1)) {
      std::string arg;
      for (++at; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] == '\\' && at + 1 < line.size()) ++at;
        arg += line[at];
      }
      args.push_back(arg);
    }
    commands.push_back({line.substr(kOpen.size(), nameEnd - kOpen.size()), args});
  }
  return commands;
}

// Every file below the folder with its size and modification time.
std::vector<std::string> Listing(const std::filesystem::path& folder) {
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    std::error_code error;
    const auto size = entry.is_regular_file(error) ? entry.file_size(error) : 0;
    entries.push_back(entry.path().string() + " " + std::to_string(size) + " " +
                      std::to_string(entry.last_write_time(error).time_since_epoch().count()));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The drvhost tests CTest runs that write files (tools/drvhost/CMakeLists.txt), run as CTest runs
// them (from the build folder): each writes in a folder of its own under the temporary folder and
// removes it, so the build tree is left as it was, runs on one build never meet and a build tree
// that cannot be written is tested all the same.
TEST(DrvhostProcess, TheTestsCTestRunsWriteInAFolderOfTheirOwnAndRemoveIt) {
  const std::filesystem::path build = QM_DRVHOST_TESTS_DIR;
  size_t run = 0;
  for (const auto& [name, command] : CTestCommands(build / "CTestTestfile.cmake")) {
    const bool writes = std::any_of(command.begin(), command.end(), [](const std::string& arg) {
      return arg == "--record" || arg == "--out" || arg == "--tone-file" || arg == "--dot";
    });
    if (!writes || command.empty()) continue;
    SCOPED_TRACE(name);
    ++run;
    qm::test::TempDir temporary;
    qm::test::ScopedEnv tmp("TMPDIR", temporary.path().c_str());
    const std::vector<std::string> before = Listing(build);
    const Outcome o = RunProgram(command[0].c_str(), std::vector<std::string>(command.begin() + 1, command.end()),
                                 build.string());
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(Listing(build), before) << "the build tree changed";
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path())) << "the run's folder is left";
  }
  EXPECT_GE(run, 2u) << "the fake headset's and the fixed-rate device's recordings at least";
}

}  // namespace
