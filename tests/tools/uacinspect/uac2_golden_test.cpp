// Golden topology dumps of audio class 2.0 devices: hand-made devices for each rule of the builders
// (clock links, bmFormats, extension units, pass-through capture mixers, refusals) and every real
// audio class 2.0 device of the fixture folder. QM_UPDATE_GOLDEN=1 writes the files anew. Each
// device's descriptors are also kept as a seed of the descriptor fuzz target.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/kernel/pool_check.h"
#include "tests/driver/usb/uac2_fixture.h"
#include "tests/platform/usb/bus_fixture.h"
#include "tests/support/test_support.h"
#include "tests/tools/uacinspect/golden.h"
#include "tools/uacinspect/inspect.h"

namespace {

using qm::driver_usb_test::Append;
using qm::driver_usb_test::BuildUac2Device;
using qm::driver_usb_test::Bytes;
using qm::driver_usb_test::ClockSource;
using qm::driver_usb_test::FeatureUnit;
using qm::driver_usb_test::InputTerminal;
using qm::driver_usb_test::MixerUnit;
using qm::driver_usb_test::OutputTerminal;
using qm::driver_usb_test::SelectorUnit;
using qm::driver_usb_test::StreamingInterface;
using qm::driver_usb_test::Uac2DeviceSpec;
using qm::uacinspect::Inspect;
using qm::usb::UsbDescriptorSet;

using qm::uacinspect_test::ExpectGolden;

std::string Report(const UsbDescriptorSet& set) {
  qm::usb::test::SaveBuildSeed(set);
  std::string report = Inspect(set, {});
  qm::kernel::ExpectNoLivePool();
  return report;
}

// A headset: clock 10; playback through feature unit 2 to headphones 3; a microphone 4 through
// feature unit 5 (or, with a mixer, through mixer 6) to the USB-streaming output terminal 7;
// interfaces 1 and 2.
Uac2DeviceSpec Headset(bool mixer = false) {
  Uac2DeviceSpec spec;
  spec.entities = {ClockSource(10),
                   InputTerminal(1, 0x0101, 10),
                   FeatureUnit(2, 1, {0x00000003, 0x0000000C, 0x0000000C}),
                   OutputTerminal(3, 0x0302, 2, 10),
                   InputTerminal(4, 0x0201, 10, 1),
                   FeatureUnit(5, 4, {0x00000003, 0x0000000C})};
  if (mixer) spec.entities.push_back(MixerUnit(6, {5}));
  spec.entities.push_back(OutputTerminal(7, 0x0101, mixer ? 6 : 5, 10));
  Append(spec.streaming, StreamingInterface(1, 1, false, 2, 3));
  Append(spec.streaming, StreamingInterface(2, 7, true, 1, 2));
  return spec;
}

// A playback-only device whose format descriptor and AS_GENERAL are given.
Uac2DeviceSpec Playback(uint32_t formats, uint8_t formatType, uint8_t channels = 2, uint8_t subslot = 2) {
  Uac2DeviceSpec spec;
  spec.entities = {ClockSource(10), InputTerminal(1, 0x0101, 10), FeatureUnit(2, 1, {0x00000003}),
                   OutputTerminal(3, 0x0301, 2, 10)};
  Append(spec.streaming, StreamingInterface(1, 1, false, channels, subslot, formats, formatType));
  return spec;
}

TEST(Uac2GoldenTest, HandMadeDevices) {
  struct Case {
    const char* name;
    Uac2DeviceSpec spec;
  };
  std::vector<Case> cases;
  cases.push_back({"uac2_headset", Headset()});
  // The capture mixer stands for the microphone's path as a pass-through input.
  cases.push_back({"uac2_capture_mixer", Headset(true)});
  cases.push_back({"uac2_pcm", Playback(0x00000001, 1)});
  // Native DSD: probed at every rate of the clock; PCM with bit 31 as well never probes DSD.
  cases.push_back({"uac2_dsd", Playback(0x80000000, 1, 2, 4)});
  cases.push_back({"uac2_pcm_and_dsd_bit", Playback(0x80000001, 1)});
  // IEC 61937: Dolby Digital and WMA Pro at each rate.
  cases.push_back({"uac2_iec61937", Playback(0x00001001, 3)});
  // A format without channels is skipped.
  cases.push_back({"uac2_zero_channels", Playback(0x00000001, 1, 0)});
  {
    Uac2DeviceSpec spec = Playback(0x00000001, 1);
    spec.entities.push_back({0x08, 0x24, 0x0B, 0x0B, 0x01, 0x0A, 0x03, 0x00});  // a clock selector
    cases.push_back({"uac2_clock_selector", spec});
  }
  {
    Uac2DeviceSpec spec = Playback(0x00000001, 1);
    spec.entities[1] = InputTerminal(1, 0x0101, 11);  // clock 11 does not exist
    cases.push_back({"uac2_missing_clock", spec});
  }
  {
    Uac2DeviceSpec spec = Playback(0x00000001, 1);
    spec.entities.push_back(FeatureUnit(2, 1, {0x00000003}));
    cases.push_back({"uac2_duplicate_id", spec});
  }
  {
    // A clock is linked by a terminal's clock id, never as the source of a unit or a terminal: each
    // is refused with the entity that names it.
    Uac2DeviceSpec unit = Headset();
    unit.entities[5] = FeatureUnit(5, 10, {0x00000003, 0x0000000C});
    cases.push_back({"uac2_unit_source_clock", unit});
    Uac2DeviceSpec terminal = Playback(0x00000001, 1);
    terminal.entities[3] = OutputTerminal(3, 0x0301, 10, 10);
    cases.push_back({"uac2_terminal_source_clock", terminal});
  }
  {
    // A selector without input pins has nothing to select.
    Uac2DeviceSpec spec = Playback(0x00000001, 1);
    spec.entities.push_back(SelectorUnit(8, {}));
    spec.entities[3] = OutputTerminal(3, 0x0301, 8, 10);
    cases.push_back({"uac2_selector_without_pins", spec});
  }
  {
    // An extension unit between the feature unit and the speaker.
    Uac2DeviceSpec spec = Playback(0x00000001, 1);
    spec.entities = {ClockSource(10), InputTerminal(1, 0x0101, 10), FeatureUnit(2, 1, {0x00000003}),
                     {0x10, 0x24, 0x09, 0x08, 0x34, 0x12, 0x01, 0x02, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                     OutputTerminal(3, 0x0301, 8, 10)};
    cases.push_back({"uac2_extension_unit", spec});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectGolden(c.name, Report(BuildUac2Device(c.spec)));
  }
  qm::usb::test::SaveBuildSeed(qm::usb::test::SmallUac2Device());
  ExpectGolden("small_uac2", Report(qm::usb::test::SmallUac2Device()));
}

// drvhost and the demonstration play through the same device from its descriptor file.
TEST(Uac2GoldenTest, TheDriverHostsHandMadeDeviceIsTheSmallClass2Device) {
  qm::usb::DescriptorLoadResult loaded =
      qm::usb::LoadDescriptorFile(QM_DRVHOST_DEVICES_DIR "/small_uac2_async_hs.hex", qm::usb::UsbSpeed::kHigh);
  ASSERT_TRUE(loaded.ok) << loaded.error;
  const qm::usb::UsbDescriptorSet expected = qm::usb::test::SmallUac2Device();
  EXPECT_EQ(loaded.set.device, expected.device);
  EXPECT_EQ(loaded.set.configurations, expected.configurations);
}

TEST(Uac2GoldenTest, RealAudioClass2Devices) {
  auto dir = qm::test::FixturesDir();
  if (!dir || !std::filesystem::exists(*dir / "uac")) GTEST_SKIP() << "no fixture folder";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(*dir / "uac"))
    if (entry.path().filename().string().find("_uac2") != std::string::npos) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    auto set = qm::usb::test::Fixture(file.filename().string().c_str());
    ASSERT_TRUE(set);
    ExpectGolden(file.stem().string(), Report(*set));
  }
}

}  // namespace
