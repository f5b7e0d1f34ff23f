// Golden topology dumps: the driver started on hand-made audio class 1.0 devices and on every real
// audio class 1.0 device of the fixture folder, as it refuses them (with the reason) and with the
// identification string supplied. QM_UPDATE_GOLDEN=1 writes the files anew.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/kernel/pool_check.h"
#include "platform/usb/simulated_chips.h"
#include "tests/platform/usb/bus_fixture.h"
#include "tests/support/test_support.h"
#include "tests/tools/uacinspect/golden.h"
#include "tools/uacinspect/inspect.h"

namespace {

using qm::uacinspect::Inspect;
using qm::uacinspect::InspectOptions;
using qm::usb::UsbDescriptorSet;
using Bytes = std::vector<uint8_t>;

using qm::uacinspect_test::ExpectGolden;

// The report without the request log: the status thread's requests interleave with the start's at
// moments of its own. Each device is kept as a seed of the driver's start fuzz target, with the
// strings it is given.
std::string Report(const UsbDescriptorSet& set, InspectOptions options = {}) {
  UsbDescriptorSet seed = set;
  for (const auto& [index, text] : options.strings) seed.strings[index] = text;
  qm::usb::test::SaveBuildSeed(seed);
  options.requests = false;
  std::string report = Inspect(set, options);
  qm::kernel::ExpectNoLivePool();
  return report;
}

InspectOptions Identified() {
  InspectOptions options;
  options.strings[0x50] = u"Plain";
  return options;
}

// The first occurrence of the bytes in the first configuration.
size_t Find(const UsbDescriptorSet& set, const Bytes& pattern) {
  const Bytes& c = set.configurations[0];
  auto it = std::search(c.begin(), c.end(), pattern.begin(), pattern.end());
  EXPECT_NE(it, c.end());
  return static_cast<size_t>(it - c.begin());
}

// The small device with one change to its configuration.
UsbDescriptorSet Patched(const Bytes& pattern, const std::function<void(Bytes&, size_t)>& change) {
  UsbDescriptorSet set = qm::usb::test::SmallUac1Device();
  const size_t at = Find(set, pattern);
  change(set.configurations[0], at);
  return set;
}

// The small device's feature unit, selector unit and playback format type descriptors.
const Bytes kFeatureUnit = {0x0A, 0x24, 0x06, 0x02};
const Bytes kSelectorUnit = {0x07, 0x24, 0x05, 0x05};
const Bytes kPlaybackFormat = {0x0E, 0x24, 0x02, 0x01};
// The audio control header follows the configuration and the control interface descriptors.
constexpr size_t kControlHeaderAt = 9 + 9;

// Puts a one-input stereo mixer unit with the same id and source in place of the feature unit at, and
// sets the configuration's and the control header's totals again.
void ReplaceFeatureUnitByMixer(Bytes& c, size_t at) {
  const Bytes mixer = {0x0C, 0x24, 0x04, c[at + 3], 0x01, c[at + 4], 0x02, 0x03, 0x00, 0x00, 0x00, 0x00};
  const size_t grown = mixer.size() - c[at];
  c.erase(c.begin() + static_cast<std::ptrdiff_t>(at), c.begin() + static_cast<std::ptrdiff_t>(at + c[at]));
  c.insert(c.begin() + static_cast<std::ptrdiff_t>(at), mixer.begin(), mixer.end());
  auto add = [&](size_t where) {
    const size_t total = c[where] + (c[where + 1] << 8) + grown;
    c[where] = static_cast<uint8_t>(total);
    c[where + 1] = static_cast<uint8_t>(total >> 8);
  };
  add(2);                     // wTotalLength
  add(kControlHeaderAt + 5);  // the header's wTotalLength
}

TEST(UacGoldenTest, HandMadeDevices) {
  struct Case {
    const char* name;
    UsbDescriptorSet set;
    bool identified;
  };
  const std::vector<Case> cases = {
      {"small_uac1", qm::usb::test::SmallUac1Device(), true},
      {"small_uac1_unidentified", qm::usb::test::SmallUac1Device(), false},
      {"small_uac1_control_size_0", Patched(kFeatureUnit, [](Bytes& c, size_t at) { c[at + 5] = 0; }), true},
      {"small_uac1_duplicate_id", Patched(kSelectorUnit, [](Bytes& c, size_t at) { c[at + 3] = 2; }), true},
      {"small_uac1_processing_unit", Patched(kSelectorUnit, [](Bytes& c, size_t at) { c[at + 2] = 7; }), true},
      {"small_uac1_zero_length", Patched(kSelectorUnit, [](Bytes& c, size_t at) { c[at] = 0; }), true},
      // A selector without input pins has nothing to select: refused, with the reason.
      {"small_uac1_selector_without_pins", Patched(kSelectorUnit, [](Bytes& c, size_t at) { c[at + 4] = 0; }), true},
      // 44.1 to 100 kHz offers the standard rates inside the range only (the endpoint that follows
      // the format made wide enough for 96 kHz).
      {"small_uac1_continuous_range",
       Patched(kPlaybackFormat,
               [](Bytes& c, size_t at) {
                 c[at + 7] = 0;
                 c[at + 11] = 0xA0, c[at + 12] = 0x86, c[at + 13] = 0x01;
                 c[at + 14 + 4] = 0x84, c[at + 14 + 5] = 0x01;  // wMaxPacketSize 388: 97 frames of 4 bytes
               }),
       true},
      // The feature unit fed by the output terminal it feeds: the walks end, the device is refused.
      {"small_uac1_cycle", Patched(kFeatureUnit, [](Bytes& c, size_t at) { c[at + 4] = 3; }), true},
      {"small_uac1_zero_channels", Patched(kPlaybackFormat, [](Bytes& c, size_t at) { c[at + 4] = 0; }), true},
      // 255 channels of 4 bytes at 16.7 MHz: a byte rate past 32 bits is no format; 48 kHz in frames
      // that large fits no full-speed packet either, and the device is refused.
      {"small_uac1_byte_rate_past_32_bits",
       Patched(kPlaybackFormat,
               [](Bytes& c, size_t at) {
                 c[at + 4] = 255, c[at + 5] = 4, c[at + 6] = 32;
                 c[at + 8] = 0xFF, c[at + 9] = 0xFF, c[at + 10] = 0xFF;
               }),
       true},
      // Playback through a mixer right after the streaming terminal: no software mute, and the
      // device starts.
      {"small_uac1_playback_mixer", Patched(kFeatureUnit, [](Bytes& c, size_t at) { ReplaceFeatureUnitByMixer(c, at); }),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectGolden(c.name, Report(c.set, c.identified ? Identified() : InspectOptions{}));
  }
}

// The chip devices build with their own classes: the Q1A1's unit 11 (renumbered here) has the fixed
// 33 to -6 dB range and its terminals send no requests; the Q1B1's render engine offers eight channels.
TEST(UacGoldenTest, ChipDevices) {
  struct Case {
    const char* name;
    UsbDescriptorSet set;
    qm::usb::AudioChip chip;
  };
  const Bytes speakerTerminal = {0x09, 0x24, 0x03, 0x03, 0x01, 0x03, 0x00, 0x02};
  UsbDescriptorSet q1a1 = Patched(kFeatureUnit, [](Bytes& c, size_t at) { c[at + 3] = 11; });
  q1a1.configurations[0][Find(q1a1, speakerTerminal) + 7] = 11;
  const std::vector<Case> cases = {
      {"small_uac1_q1a1", q1a1, qm::usb::AudioChip::kQ1A1},
      {"small_uac1_q1b1", qm::usb::test::SmallUac1Device(), qm::usb::AudioChip::kQ1B1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InspectOptions options;
    options.strings[0x50] = qm::usb::ChipProbeString(c.chip);
    ExpectGolden(c.name, Report(c.set, options));
  }
}

// The offset of the interface descriptor in the configuration, or of the first one of the class and
// subclass when number is -1; the configuration's size when there is none.
size_t InterfaceAt(const Bytes& c, int number, int alternate, int subclass = -1) {
  for (size_t at = 0; at + 9 <= c.size() && c[at] >= 2; at += c[at])
    if (c[at + 1] == 0x04 && (number < 0 || (c[at + 2] == number && c[at + 3] == alternate)) &&
        (subclass < 0 || (c[at + 5] == 0x01 && c[at + 6] == subclass)))
      return at;
  return c.size();
}

// Whatever the device gets wrong, a refusal names what it refused and why on a debug line of its own:
// one byte changed in the small device and in a real one.
TEST(UacGoldenTest, EveryRefusalSaysWhatItRefusedAndWhy) {
  auto firstInterfaceType = [](Bytes& c) { c[InterfaceAt(c, -1, 0) + 1] = 0x84; };
  auto secondStreamingSettingType = [](Bytes& c) { c[InterfaceAt(c, 2, 1) + 1] = 0x3D; };
  auto streamingProtocol = [](Bytes& c) { c[InterfaceAt(c, -1, 0, 2) + 7] = 0x43; };
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    const char* says;
  };
  const char* const kStreamingProtocol =
      "UAC1 streaming refused: the first AudioStreaming interface 1 (alternate setting 0) has protocol 0x43";
  // Without its interface descriptor the small device's interrupt endpoint lands in no interface the
  // bus can select; the real one's control interface has no endpoint.
  const std::vector<Case> small = {
      {"first interface type", firstInterfaceType, "USB device refused: selecting configuration 1 with 2 interfaces"},
      {"interface 2 setting 1 type", secondStreamingSettingType, "USB device refused: selecting configuration 1"},
      {"streaming protocol", streamingProtocol, kStreamingProtocol},
  };
  const std::vector<Case> real = {
      {"first interface type", firstInterfaceType,
       "USB device refused: its configuration has no AudioControl interface (class 1, subclass 1)"},
      {"interface 2 setting 1 type", secondStreamingSettingType, "USB device refused: selecting configuration 1"},
      {"streaming protocol", streamingProtocol, kStreamingProtocol},
  };
  std::vector<std::tuple<std::string, UsbDescriptorSet, const std::vector<Case>*>> devices = {
      {"small", qm::usb::test::SmallUac1Device(), &small}};
  if (auto anker = qm::usb::test::Fixture("anker_hi-res_audio_0572-1b08_uac1.txt"))
    devices.push_back({"anker", *anker, &real});
  for (const auto& [device, set, cases] : devices) {
    for (const Case& c : *cases) {
      SCOPED_TRACE(device + ": " + c.name);
      UsbDescriptorSet changed = set;
      c.change(changed.configurations[0]);
      const std::string report = Report(changed, Identified());
      EXPECT_NE(report.find("\nrefused: start failed"), std::string::npos) << report;
      EXPECT_NE(report.find(std::string("\n  ") + c.says), std::string::npos) << report;
    }
  }
}

TEST(UacGoldenTest, RealAudioClass1Devices) {
  auto dir = qm::test::FixturesDir();
  if (!dir || !std::filesystem::exists(*dir / "uac")) GTEST_SKIP() << "no fixture folder";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(*dir / "uac"))
    if (entry.path().filename().string().find("_uac1") != std::string::npos) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    auto set = qm::usb::test::Fixture(file.filename().string().c_str());
    ASSERT_TRUE(set);
    const std::string stem = file.stem().string();
    ExpectGolden(stem, Report(*set));
    ExpectGolden(stem + ".identified", Report(*set, Identified()));
  }
}

}  // namespace
