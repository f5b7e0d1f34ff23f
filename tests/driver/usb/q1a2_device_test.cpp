// The Q1A2 chip's device object: the configuration rewrite over switch combinations (each result
// checked by the descriptor framing and length table and by the device's own loader), the layout
// check, the chip bytes, switches and per-product overrides at start, the chip registers through the
// HID output report, and the status poll thread with its state machine under the virtual clock.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "driver/fake/fake_device.h"
#include "driver/new_object.h"
#include "driver/usb/q1a2_device.h"
#include "driver/stream_names.h"
#include "driver/usb/uac_descriptor_check.h"
#include "platform/kernel/registry.h"
#include "platform/usb/simulated_chips.h"
#include "tests/driver/usb/q1a2_fixture.h"

namespace qm::driver_usb_test {
namespace {

using qm::usb::Q1A2ChipDescriptors;

// The simulated chip's first configuration descriptor, as the fake device reports it; every
// rewrite test starts from it.
std::vector<uint8_t> ChipConfiguration() { return Q1A2ChipDescriptors(0x0D8C, 0x0102).configurations[0]; }

// What a rewritten configuration holds, read back with the descriptor checks.
struct Parsed {
  std::set<int> ids;             // terminal and unit ids
  std::vector<int> playbackAlts; // alternate settings of interface 1
  bool recordingInterface = false;
  std::vector<int> mixerSources;     // unit 10
  std::vector<int> selectorSources;  // unit 14
  int recordingOutSource = -1;       // terminal 7
  int playbackChannels = 0;          // terminal 1
  // Total length (d[0]) and source id (d[4]) of unit 13's descriptor; 0 when the rewrite dropped
  // it.
  int masterLength = 0, masterSource = 0;
  // Stays 0 when interface 1 has no format descriptor.
  uint32_t lastRate = 0;
  // Stays true only while every class-specific control descriptor passes UacCheckDescriptor.
  bool checked = true;
};

// Places the rewritten configuration into an otherwise unchanged descriptor set, so
// CheckDescriptorSet judges it against the device and string descriptors, and fails the test on
// any fault or warning. It then walks the descriptors, remembering the current interface, and
// fills Parsed from the class-specific ones.
Parsed Parse(const std::vector<uint8_t>& c) {
  Parsed p;
  qm::usb::UsbDescriptorSet set = Q1A2ChipDescriptors(0x0D8C, 0x0102);
  set.configurations[0] = c;
  std::vector<std::string> warnings;
  const std::string fault = qm::usb::CheckDescriptorSet(set, &warnings);
  EXPECT_EQ(fault, "");
  EXPECT_TRUE(warnings.empty()) << (warnings.empty() ? "" : warnings[0]);
  UacDescriptorWalk walk(c.data(), static_cast<ULONG>(c.size()));
  int interface = -1, lastAlt = -1;
  const UCHAR* lastFormat = nullptr;
  while (const UCHAR* d = walk.Next()) {
    // Standard interface descriptor: d[2] is the interface number and d[3] the alternate setting;
    // every alternate of interface 1 is kept in order.
    if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
      interface = d[2];
      if (interface == 1) p.playbackAlts.push_back(lastAlt = d[3]);
      if (interface == 2) p.recordingInterface = true;
      continue;
    }
    // Only class-specific interface descriptors (0x24) carry terminals, units and formats.
    if (d[1] != 0x24) continue;
    if (interface == 0) {
      const UacCheckResult r = UacCheckDescriptor(UacVersion::Uac1, UacScope::Control, d, walk.Remaining());
      p.checked = p.checked && NT_SUCCESS(r.status);
      // Subtype 1 is the header, which has no entity id.
      if (d[2] == 1) continue;
      p.ids.insert(d[3]);
      // In a UAC1 input terminal byte 7 is the channel count; in an output terminal (subtype 3)
      // byte 7 is the source id.
      if (d[2] == 2 && d[3] == 1) p.playbackChannels = d[7];
      if (d[2] == 3 && d[3] == 7) p.recordingOutSource = d[7];
      // Mixer and selector units hold their pin count at d[4] and their source ids from d[5] on.
      if (d[2] == 4 && d[3] == 10) p.mixerSources.assign(d + 5, d + 5 + d[4]);
      if (d[2] == 5) p.selectorSources.assign(d + 5, d + 5 + d[4]);
      if (d[2] == 6 && d[3] == 13) p.masterLength = d[0], p.masterSource = d[4];
    } else if (interface == 1 && d[2] == 2) {
      lastFormat = d;
    }
  }
  EXPECT_EQ(walk.Status(), STATUS_SUCCESS);
  // Every switch combination must keep alternate setting 5 as the last one of interface 1.
  EXPECT_EQ(lastAlt, 5);
  // The first sampling frequency sits in bytes 8 to 10, little-endian.
  if (lastFormat) p.lastRate = lastFormat[8] | lastFormat[9] << 8 | lastFormat[10] << 16;
  return p;
}

// Each case starts from all switches at 0, turns on the listed ones, rewrites the chip's
// configuration and compares what survives. For example, "defaults, 8 channels off" drops ids 2
// and 12 and alternate 1, and leaves unit 13 at 14 bytes instead of 16. A UAC1 feature unit with
// one-byte controls is 7 + (channels + 1) bytes long: 7 + 9 for 8 channels, 7 + 7 for 6.
TEST(Q1A2Rewrite, SwitchCombinations) {
  using S = Q1A2Switch;
  struct Case {
    const char* name;
    std::vector<S> on;   // switches set to 1 (from all 0)
    std::set<int> ids;
    std::vector<int> alts;
    bool recording;
    std::vector<int> mixer, selector;
    int recordingOut, channels, masterLength, masterSource;
  };
  // With no switch set, all 16 terminal and unit ids stay.
  const std::set<int> all = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const Case cases[] = {
      {"everything", {}, all, {0, 1, 2, 3, 4, 5}, true, {1, 9, 11}, {8, 15, 16, 2}, 14, 8, 16, 10},
      {"defaults, 8 channels off", {S::Q1A2DisableStereoMixRecUnit, S::Q1A2Disable8ChOutSupported},
       {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16}, {0, 2, 3, 4, 5}, true, {1, 9, 11}, {8, 15, 16}, 14, 6, 14, 10},
      {"mic-in off", {S::Q1A2DisableMicInTerminal}, {1, 3, 5, 6, 7, 10, 11, 13, 14, 15, 16}, {0, 1, 2, 3, 4, 5}, true,
       {1, 11}, {15, 16}, 14, 8, 16, 10},
      {"only S/PDIF-in records", {S::Q1A2DisableMicInTerminal, S::Q1A2DisableLineInTerminal},
       {1, 3, 6, 7, 13, 16}, {0, 1, 2, 3, 4, 5}, true, {}, {}, 16, 8, 16, 1},
      {"no recording", {S::Q1A2DisableMicInTerminal, S::Q1A2DisableLineInTerminal, S::Q1A2DisableSpdifInTerminal},
       {1, 3, 13}, {0, 1, 2, 3, 4, 5}, false, {}, {}, -1, 8, 16, 1},
      {"analogue mix off", {S::Q1A2DisableMicInAAUnit, S::Q1A2DisableLineInAAUnit},
       {1, 3, 4, 5, 6, 7, 8, 13, 14, 15, 16}, {0, 1, 2, 3, 4, 5}, true, {}, {8, 15, 16}, 14, 8, 16, 1},
      {"one recording unit", {S::Q1A2DisableLineInRecUnit, S::Q1A2DisableStereoMixRecUnit, S::Q1A2DisableSpdifInTerminal},
       {1, 3, 4, 5, 7, 8, 9, 10, 11, 13}, {0, 1, 2, 3, 4, 5}, true, {1, 9, 11}, {}, 8, 8, 16, 10},
      {"2, 4 and 6 channels off",
       {S::Q1A2Disable2ChOutSupported, S::Q1A2Disable4ChOutSupported, S::Q1A2Disable6ChOutSupported}, all, {0, 1, 5},
       true, {1, 9, 11}, {8, 15, 16, 2}, 14, 8, 16, 10},
  };
  // The same input goes into every case; only the switches differ.
  const std::vector<uint8_t> in = ChipConfiguration();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Q1A2Switches sw{};
    for (S s : c.on) sw[s] = 1;
    // Filled with 0xEE, then cut to the returned length, so only the bytes the rewrite reports are
    // parsed.
    std::vector<uint8_t> out(Q1A2_WORK_BYTES, 0xEE);
    ULONG length = 0;
    ASSERT_EQ(RewriteQ1A2Configuration(sw, in.data(), static_cast<ULONG>(in.size()), out.data(), Q1A2_WORK_BYTES, &length),
              STATUS_SUCCESS);
    out.resize(length);
    const Parsed p = Parse(out);
    EXPECT_TRUE(p.checked);
    EXPECT_EQ(p.ids, c.ids);
    EXPECT_EQ(p.playbackAlts, c.alts);
    EXPECT_EQ(p.recordingInterface, c.recording);
    EXPECT_EQ(p.mixerSources, c.mixer);
    EXPECT_EQ(p.selectorSources, c.selector);
    EXPECT_EQ(p.recordingOutSource, c.recordingOut);
    EXPECT_EQ(p.playbackChannels, c.channels);
    EXPECT_EQ(p.masterLength, c.masterLength);
    EXPECT_EQ(p.masterSource, c.masterSource);
    // Whatever is removed, the last format still carries 96000 Hz.
    EXPECT_EQ(p.lastRate, 96000u);
  }
}

// The switches are passed by reference: the rewrite writes back the switches that the set ones
// imply, and the test reads them from sw afterwards.
TEST(Q1A2Rewrite, ImpliedSwitchesAndTheRebuiltMixer) {
  Q1A2Switches sw{};
  sw[Q1A2DisableMicInTerminal] = 1;
  sw[Q1A2Disable8ChOutSupported] = 1;
  const std::vector<uint8_t> in = ChipConfiguration();
  std::vector<uint8_t> out(Q1A2_WORK_BYTES);
  ULONG length = 0;
  ASSERT_EQ(RewriteQ1A2Configuration(sw, in.data(), static_cast<ULONG>(in.size()), out.data(), Q1A2_WORK_BYTES, &length),
            STATUS_SUCCESS);
  EXPECT_EQ(sw[Q1A2DisableMicInAAUnit], 1);
  EXPECT_EQ(sw[Q1A2DisableMicInRecUnit], 1);
  EXPECT_EQ(sw[Q1A2DisableStereoMixRecUnit], 1);
  EXPECT_EQ(sw[Q1A2DisableLineInAAUnit], 0);
  // The mixer: inputs 1 and 11, 6 output channels from 6 + 2 input channels: 10 + 2 + 6 bytes.
  const std::vector<uint8_t> mixer(out.begin() + 40, out.begin() + 58);
  EXPECT_EQ(mixer, (std::vector<uint8_t>{18, 0x24, 4, 10, 2, 1, 11, 6, 0x3F, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The header counts the class-specific control descriptors it kept.
  EXPECT_EQ(out[23] | out[24] << 8, 10 + 12 + 18 + 14 + 9 + 9 + 8 + 12 + 10 + 10 + 12 + 10);
  // Bytes 2 and 3 hold the configuration's wTotalLength, which must equal the length returned.
  EXPECT_EQ(out[2] | out[3] << 8, static_cast<int>(length));
}

// Every case must fail with STATUS_UNSUCCESSFUL, leave the output buffer all 0xEE and leave the
// length at its preset 7, so a refusal writes nothing. 8 channels are always off; only the first
// case also turns 6 off, so the other cases fail only because of their changed byte or short
// length.
TEST(Q1A2Rewrite, RefusesWithoutTouchingTheDescriptor) {
  struct Case {
    const char* name;
    size_t offset;  // byte changed (SIZE_MAX: none)
    uint8_t value;
    size_t length;  // bytes handed in
    bool no8and6;
  };
  const Case cases[] = {
      {"8 and 6 channels off", SIZE_MAX, 0, 0, true},
      {"short configuration", SIZE_MAX, 0, 508, false},
      {"selector of another type", 146, 0x04, 0, false},
      {"longer master unit", 97, 17, 0, false},
      {"interface where a setting starts", 273 + 1, 0x24, 0, false},
      {"format not where the rate is written", 411 + 16 + 2, 0x01, 0, false},
      {"descriptors overrun a piece", 218, 10, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> in = ChipConfiguration();
    // Byte 146 (144 + 2) is the same byte StartFailsCleanly changes on the plugged device.
    if (c.offset != SIZE_MAX) in[c.offset] = c.value;
    const ULONG length = static_cast<ULONG>(c.length ? c.length : in.size());
    Q1A2Switches sw{};
    sw[Q1A2Disable8ChOutSupported] = 1;
    sw[Q1A2Disable6ChOutSupported] = c.no8and6;
    std::vector<uint8_t> out(Q1A2_WORK_BYTES, 0xEE);
    ULONG outLength = 7;
    EXPECT_EQ(RewriteQ1A2Configuration(sw, in.data(), length, out.data(), Q1A2_WORK_BYTES, &outLength),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(outLength, 7u);
    EXPECT_EQ(out, std::vector<uint8_t>(Q1A2_WORK_BYTES, 0xEE));
  }
  // A result that does not fit is refused as well.
  const std::vector<uint8_t> in = ChipConfiguration();
  Q1A2Switches sw{};
  // A buffer far smaller than the result gives STATUS_BUFFER_TOO_SMALL, which tells it apart from
  // a layout refusal.
  std::vector<uint8_t> out(100);
  ULONG length = 0;
  EXPECT_EQ(RewriteQ1A2Configuration(sw, in.data(), static_cast<ULONG>(in.size()), out.data(), 100, &length),
            STATUS_BUFFER_TOO_SMALL);
}

// --- The poll machine ---

TEST(Q1A2Poll, MachineOverThirtyReads) {
  using A = Q1A2PollMachine::Action;
  // Step(true) stands for a read with the bit clear and Step(false) for one with it set.
  Q1A2PollMachine m;
  // Begin's read counts as the first one, so the Mute below comes after 1 + 1 + 27 + 1 = 30 clear
  // reads.
  m.Begin(true);
  EXPECT_EQ(m.Step(true), A::Attenuate);  // two clear reads among 28 set ones
  for (int i = 0; i < 27; ++i) ASSERT_EQ(m.Step(true), A::None);
  EXPECT_EQ(m.Step(true), A::Mute);  // the 30th clear read in a row
  EXPECT_EQ(m.State(), 2u);
  EXPECT_EQ(m.Step(false), A::None);  // one set read: still muted
  // Once muted, 1 + 28 + 1 = 30 set reads in a row are needed before Normal is returned.
  for (int i = 0; i < 28; ++i) ASSERT_EQ(m.Step(false), A::None);
  EXPECT_EQ(m.Step(false), A::Normal);  // 30 set reads
  EXPECT_EQ(m.Step(false), A::None);
  // From normal, a single clear read attenuates at once.
  EXPECT_EQ(m.Step(true), A::Attenuate);
  EXPECT_EQ(m.Step(false), A::None);
  // State 1 is the attenuated state; one set read does not leave it.
  EXPECT_EQ(m.State(), 1u);

  Q1A2PollMachine quiet;
  quiet.Begin(false);
  // Starting from a set read and seeing only set reads, the machine never acts.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(quiet.Step(false), A::None);
}

// --- The device on the simulated bus ---

class Q1A2DeviceTest : public Q1A2ChipTest {
 protected:
  // Writes the named setting through the fixture; it must happen before StartChip to have any
  // effect on the start.
  void SetSwitch(const char16_t* name, ULONG value) { SetSetting(name, value); }
  // Reads wTotalLength from the descriptor the adapter holds after start, that is, the rewritten
  // one.
  ULONG ConfigurationLength() {
    InterfaceRef<IUsbDevice> usb(static_cast<IAdapterCommon*>(adapter_), IID_IUsbDevice);
    return usb->GetConfigurationDescriptor()->wTotalLength;
  }
};

TEST_F(Q1A2DeviceTest, StartsWithTheRewrittenLayoutAndTheRegistersWritten) {
  PlugChip(0x0D8C, 0x0102);
  ASSERT_EQ(StartChip(), STATUS_SUCCESS);
  CQ1A2Device* chip = Chip();
  ASSERT_NE(chip, nullptr);
  EXPECT_EQ(chip->Switch(Q1A2Disable8ChOutSupported), 1);  // chip bytes 0x9F / 3 on an unlisted device
  EXPECT_EQ(chip->StoredEndpointInfo().CapabilityFlags, 0x3FE08Fu);
  EXPECT_FALSE(chip->PollEnabled());
  // Stereo mix off by default, 8 channels off: 509 - 13 - 10 - 4 (mixer) - 2 (master) - 46 + 1 (selector).
  EXPECT_EQ(ConfigurationLength(), 509u - 13 - 10 - 4 - 2 - 46 - 1 + 0);
  // The six chip register values sent during start, taken from the fake device's request log.
  const auto written = qm::usb::Q1A2RegistersWritten(device_->RequestLog());
  // Register 2 as the playback terminal routed the speakers (0xE000) while the topology was built.
  EXPECT_EQ(written, (std::array<int32_t, 6>{0x2004, 0x3002, 0xE000, 0x143F, 0x0000, 0x3000}));
  // After start, each register's flags read 0x02.
  for (ULONG i = 0; i < Q1A2_REGISTER_COUNT; ++i) EXPECT_EQ(chip->RegisterFlags(i), 0x02) << i;
  // Register 5's bits went low first, then high.
  std::vector<int> register5;
  for (const auto& r : device_->RequestLog())
    if (r.setup.bmRequestType == 0x21 && r.data.size() == 4 && r.data[3] == 5) register5.push_back(r.data[1] | r.data[2] << 8);
  EXPECT_EQ(register5, (std::vector<int>{0x0000, 0x3000}));
}

TEST_F(Q1A2DeviceTest, ChipBytesSwitchesAndProductOverrides) {
  struct Case {
    const char* name;
    USHORT vendor, product;
    uint8_t t, u;
    std::vector<std::pair<const char16_t*, ULONG>> settings;
    std::map<Q1A2Switch, BYTE> expect;
    ULONG flags;
    bool poll;
    USHORT register1;
  };
  // Chip bytes 0x9F / 3 set 8 channels off where 0x9E / 3 does not; listed products override
  // switches, capability flags, polling and register 1.
  const Case cases[] = {
      {"unlisted, other chip", 0x0D8C, 0x0102, 0x9E, 3, {},
       {{Q1A2Disable8ChOutSupported, 0}, {Q1A2SupportHPOut, 1}, {Q1A2DisableStereoMixRecUnit, 1}}, 0x3FE08F, false, 0x3002},
      {"U masked with 0x63", 0x0D8C, 0x0102, 0x9F, 0x83, {}, {{Q1A2Disable8ChOutSupported, 1}}, 0x3FE08F, false, 0x3002},
      {"polling product", 0x1E7D, 0x3750, 0x9F, 3, {},
       {{Q1A2DisableLineInRecUnit, 1}, {Q1A2SupportHPOut, 0}, {Q1A2SupportSpdifOut, 0}, {Q1A2Disable4ChOutSupported, 1},
        {Q1A2Disable8ChOutSupported, 1}, {Q1A2DisableSpdifInTerminal, 1}},
       0x3E0084, true, 0x3032},
      {"polling product, other chip", 0x1E7D, 0x3750, 0x9F, 2, {}, {{Q1A2Disable8ChOutSupported, 0}}, 0x3FE08F, false,
       0x3002},
      {"5131:001C", 0x5131, 0x001C, 0x9F, 3, {},
       {{Q1A2Disable2ChOutSupported, 1}, {Q1A2Disable4ChOutSupported, 1}, {Q1A2SupportSpdifOut, 0}}, 0, false, 0x3002},
      // Its analogue-mix unit's LED switch (off) is written at start: 0x30 in register 1.
      {"28DA:268E any chip", 0x28DA, 0x268E, 0, 0, {},
       {{Q1A2DisableLineInTerminal, 1}, {Q1A2DisableLineInRecUnit, 1}, {Q1A2SupportHPOut, 0}}, 0x3E09F, false, 0x3032},
      {"0D8C:0078 other chip", 0x0D8C, 0x0078, 0x11, 3, {}, {{Q1A2Disable8ChOutSupported, 0}, {Q1A2SupportHPOut, 1}},
       0x3FE08F, false, 0x3002},
      {"0D8C:0078 chip", 0x0D8C, 0x0078, 0x9F, 3, {},
       {{Q1A2Disable8ChOutSupported, 1}, {Q1A2SupportHPOut, 0}, {Q1A2DisableLineInTerminal, 1}}, 0x3FE08F, false, 0x3002},
      {"registry: 2 channels off forces both outputs off", 0x0D8C, 0x0102, 0x9E, 3,
       {{u"Disable2ChOutSupported", 1}, {u"SupportHPOut", 1}, {u"DisableStereoMixRecUnit", 0}},
       {{Q1A2SupportHPOut, 0}, {Q1A2SupportSpdifOut, 0}, {Q1A2DisableStereoMixRecUnit, 0}}, 0x3FE08F, false, 0x3002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears settings left by the previous case, so each case sees only its own.
    qm::kernel::RegistryReset();
    PlugChip(c.vendor, c.product, c.t, c.u);
    for (auto [name, value] : c.settings) SetSwitch(name, value);
    ASSERT_EQ(StartChip(), STATUS_SUCCESS);
    CQ1A2Device* chip = Chip();
    ASSERT_NE(chip, nullptr);
    for (auto [s, v] : c.expect) EXPECT_EQ(chip->Switch(s), v) << "switch " << static_cast<int>(s);
    EXPECT_EQ(chip->StoredEndpointInfo().CapabilityFlags, c.flags);
    EXPECT_EQ(chip->PollEnabled(), c.poll);
    EXPECT_EQ(chip->RegisterValue(1), c.register1);
    // Each case plugs a fresh device, so the previous chip must be removed first.
    Unplug();
  }
}

TEST_F(Q1A2DeviceTest, StartFailsCleanly) {
  // Another layout: the descriptor stays as it was.
  qm::usb::UsbDescriptorSet set = Q1A2ChipDescriptors(0x0D8C, 0x0102);
  // Turns the descriptor at 144 into another subtype, which the rewrite refuses.
  set.configurations[0][144 + 2] = 0x04;
  const std::vector<uint8_t> original = set.configurations[0];
  Plug(std::move(set));
  // Plug alone does not answer the chip bytes; this installs the simulated chip with 0x9F / 3.
  qm::usb::InstallQ1A2Chip(*device_, 0x9F, 3);
  EXPECT_EQ(StartChip(), STATUS_UNSUCCESSFUL);
  // The device object exists even though its start failed.
  ASSERT_NE(Chip(), nullptr);
  InterfaceRef<IUsbDevice> usb(static_cast<IAdapterCommon*>(adapter_), IID_IUsbDevice);
  const auto* d = reinterpret_cast<const uint8_t*>(usb->GetConfigurationDescriptor());
  // The refused rewrite left the adapter's descriptor byte for byte as plugged.
  EXPECT_EQ(std::vector<uint8_t>(d, d + original.size()), original);
  Unplug();

  // Both 8 and 6 channels switched off.
  PlugChip(0x0D8C, 0x0102);
  // Together with 8 channels off from the chip bytes, this gives the combination the rewrite
  // refuses.
  SetSwitch(u"Disable6ChOutSupported", 1);
  EXPECT_EQ(StartChip(), STATUS_UNSUCCESSFUL);
  Unplug();

  // The second chip byte not answered.
  Plug(Q1A2ChipDescriptors(0x0D8C, 0x0102));
  // No chip installed, so reading the chip bytes fails and so does the start.
  EXPECT_FALSE(NT_SUCCESS(StartChip()));
}

TEST_F(Q1A2DeviceTest, VendorControlsMaskAndRefuse) {
  PlugChip(0x0D8C, 0x0102);
  ASSERT_EQ(StartChip(), STATUS_SUCCESS);
  CQ1A2Device* chip = Chip();
  // Clears the log so that only the requests below are counted.
  device_->ClearRequestLog();
  // Register 6 is past the six registers and is refused.
  EXPECT_EQ(chip->SetVendorControl(6, 1, 0xFFFF), STATUS_UNSUCCESSFUL);
  // A zero mask changes no bit, and nothing is sent.
  EXPECT_EQ(chip->SetVendorControl(0, 0x1234, 0), STATUS_SUCCESS);
  EXPECT_TRUE(device_->RequestLog().empty());
  // (0x143F & ~0x3000) | 0x3000 = 0x343F.
  EXPECT_EQ(chip->SetVendorControl(3, 0x3000, 0x3000), STATUS_SUCCESS);  // 0x143F keeps its other bits
  EXPECT_EQ(chip->RegisterValue(3), 0x343F);
  // (0x2004 & ~0x7000) | (0x6000 & 0x7000) = 0x6004.
  EXPECT_EQ(chip->SetVendorControl(0, 0x6000, 0x7000), STATUS_SUCCESS);
  EXPECT_EQ(chip->RegisterValue(0), 0x6004);
  const auto log = device_->RequestLog();
  // One report per nonzero mask: registers 3 and 0.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].setup.bmRequestType, 0x21);
  EXPECT_EQ(log[1].setup.bRequest, 0x09);
  // HID SET_REPORT (0x09) with report type output (high byte 2), sent to interface 3.
  EXPECT_EQ(log[1].setup.wValue, 0x0200);
  EXPECT_EQ(log[1].setup.wIndex, 3);
  EXPECT_EQ(log[1].data, (std::vector<uint8_t>{0x20, 0x04, 0x60, 0x00}));
  // A refused report leaves the stored value.
  device_->SetRegister(0x21, 0x09, 0x0200, 3, {0, 0, 0, 0}, false);
  EXPECT_FALSE(NT_SUCCESS(chip->SetVendorControl(0, 0x2000, 0x7000)));
  // The stored value changes only after the report succeeds.
  EXPECT_EQ(chip->RegisterValue(0), 0x6004);
}

// The polling product with a render engine, so the playback processor exists.
class RenderQ1A2Device : public CQ1A2Device {
 public:
  using CQ1A2Device::CQ1A2Device;
  // Adds a render engine before the base class builds the streaming interfaces, so the device
  // creates its playback processor.
  NTSTATUS BuildStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR c, PUSB_INTERFACE_DESCRIPTOR s, ULONG b) override {
    auto* engine = NewCountedObject<CStreamEngine>(NonPagedPool, PoolTag("Test"), nullptr, 0);
    engine->Init(ENGINE_DIRECTION_RENDER);
    AddStreamEngine(engine);
    // The test's creation reference is dropped once the engine has been handed to the device.
    static_cast<IStreamEngine*>(engine)->Release();
    return CQ1A2Device::BuildStreamingInterfaces(c, s, b);
  }
};
// Same signature as UacDeviceCreators::q1a2; a failed allocation becomes
// STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS NewRenderQ1A2Device(PNONDELEGATINGUNKNOWN* device, PUNKNOWN outer, USHORT vendor, USHORT product) {
  *device = NewCountedObject<RenderQ1A2Device>(NonPagedPool, Q1A2_DEVICE_TAG, outer, vendor, product);
  return *device ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Sends four frames of 1.0 on both channels through the processor and returns the last right
// sample, that is, the gain now applied: 0.25 attenuated, 0 muted, 1 normal.
float ProcessedLevel(CQ1A2StreamHelper* helper) {
  const EngineFormat pcm = FakeFormat(48000, 16, 2);
  float left[4] = {1, 1, 1, 1}, right[4] = {1, 1, 1, 1};
  float* channels[2] = {left, right};
  helper->Process(&pcm, channels, 4);
  return right[3];
}

TEST_F(Q1A2DeviceTest, PollThreadAttenuatesMutesAndRestores) {
  PlugChip(0x1E7D, 0x3750, 0x9F, 3);
  // Bit 4 of the status byte is what the poll reads; it starts clear.
  qm::usb::SetQ1A2Status(*device_, 0x00);  // bit 4 clear
  UacDeviceCreators creators;
  creators.q1a2 = NewRenderQ1A2Device;
  ASSERT_EQ(StartChip(creators), STATUS_SUCCESS);
  CQ1A2Device* chip = Chip();
  ASSERT_NE(chip, nullptr);
  CQ1A2StreamHelper* helper = chip->PlaybackProcessor();
  ASSERT_NE(helper, nullptr);
  // Starting the adapter starts the poll thread.
  ASSERT_EQ(adapter_->Start(), STATUS_SUCCESS);
  EXPECT_TRUE(chip->PollRunning());
  // One poll period at a time: time moves only while every thread (the poll thread beside the stream
  // engines' and the status thread) waits, so each period brings exactly the next poll.
  auto tick = [&](ULONG count) {
    // Moves the virtual clock until the poll count reaches count, failing after two poll periods.
    return AdvanceUntil([&] { return chip->PollCount() >= count; }, std::chrono::milliseconds(2 * Q1A2_POLL_PERIOD_MS));
  };
  ULONG polls = 0;
  ASSERT_TRUE(tick(++polls)) << "no first poll";
  // The first poll, after the clear read at start, attenuates.
  EXPECT_EQ(ProcessedLevel(helper), 0.25f);
  while (polls < 28) ASSERT_TRUE(tick(++polls)) << "no poll " << polls;
  EXPECT_EQ(ProcessedLevel(helper), 0.25f);
  // Poll 29 plus the read at start makes 30 clear reads, so the processor mutes.
  ASSERT_TRUE(tick(++polls));  // 30 clear reads with the first one
  EXPECT_EQ(ProcessedLevel(helper), 0.0f);
  qm::usb::SetQ1A2Status(*device_, 0x10);
  // A single set read leaves the processor muted.
  ASSERT_TRUE(tick(++polls));
  EXPECT_EQ(ProcessedLevel(helper), 0.0f);
  while (polls < 58) ASSERT_TRUE(tick(++polls)) << "no poll " << polls;
  EXPECT_EQ(ProcessedLevel(helper), 0.0f);
  // Polls 30 to 59 are 30 set reads in a row, which restore the normal level.
  ASSERT_TRUE(tick(++polls));  // 30 set reads
  EXPECT_EQ(ProcessedLevel(helper), 1.0f);
  // 59 polls plus the read at start make 60 status reads.
  EXPECT_EQ(qm::usb::Q1A2StatusReads(device_->RequestLog()), polls + 1);

  ASSERT_EQ(adapter_->Stop(), STATUS_SUCCESS);
  EXPECT_FALSE(chip->PollRunning());
  // A failing read ends the thread; the processor keeps its mode.
  ASSERT_EQ(adapter_->Start(), STATUS_SUCCESS);
  // Waits so that the new poll thread is included in the count taken next.
  WaitUntilIdle();
  const size_t threads = qm::kernel::RunningSystemThreadCount();
  // With the device gone, the next status read fails.
  bus_->Unplug();
  ASSERT_TRUE(AdvanceUntil([&] { return qm::kernel::RunningSystemThreadCount() < threads; },
                           std::chrono::milliseconds(2 * Q1A2_POLL_PERIOD_MS)))
      << "the poll thread did not end";
  EXPECT_EQ(ProcessedLevel(helper), 1.0f);
  EXPECT_EQ(adapter_->Stop(), STATUS_SUCCESS);
}

// --- Engines registered again after an output-type change ---

// An engine that records what the device object asks of it.
class RecordingEngine : public CStreamEngine {
 public:
  // The index names the engine in the log, which the test owns.
  RecordingEngine(ULONG index, std::vector<std::string>* log) : CStreamEngine(nullptr, index), m_Index(index), m_pLog(log) {}
  NTSTATUS RegisterConnection(PDEVICE_OBJECT, PIRP, PUNKNOWN) override {
    m_pLog->push_back("register " + std::to_string(m_Index));
    return STATUS_SUCCESS;
  }
  NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT, PVOID, PUNKNOWN) override {
    m_pLog->push_back("unregister " + std::to_string(m_Index));
    return STATUS_SUCCESS;
  }

 private:
  ULONG m_Index;
  std::vector<std::string>* m_pLog;
};

// The chip with two render engines of its own, each behind a terminal-type selector.
class EngineQ1A2Device : public CQ1A2Device {
 public:
  using CQ1A2Device::CQ1A2Device;
  NTSTATUS BuildStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR, PUSB_INTERFACE_DESCRIPTOR, ULONG) override {
    for (ULONG i = 0; i < 2; ++i) {
      auto* select = NewCountedObject<CTypeSelectNodeBase>(NonPagedPool, PoolTag("Test"), nullptr, 100 + i);
      const ULONG types[] = {StreamTypeSpeaker, StreamTypeHeadphones};
      select->Init(0, 2, types);
      AddNode(select);
      selectors->push_back(select);
      auto* engine = NewCountedObject<RecordingEngine>(NonPagedPool, PoolTag("Test"), i, log);
      engine->Init(ENGINE_DIRECTION_RENDER);
      engine->AddNode(select);
      AddStreamEngine(engine);
      static_cast<IStreamEngine*>(engine)->Release();
      // The engine and its device keep using the selector after the test drops its creation
      // reference.
      static_cast<ITopoNode*>(select)->Release();
    }
    return STATUS_SUCCESS;
  }
  static inline std::vector<std::string>* log = nullptr;
  static inline std::vector<ITopoTypeSelect*>* selectors = nullptr;
};

TEST_F(Q1A2DeviceTest, RegisterEnginesHasATerminalChangeRegisterEveryConnection) {
  std::vector<std::string> log;
  std::vector<ITopoTypeSelect*> selectors;
  EngineQ1A2Device::log = &log;
  EngineQ1A2Device::selectors = &selectors;
  PlugChip(0x0D8C, 0x0102);
  // The chip reports speakers as the output type of terminal 3.
  device_->SetRegister(0xC1, 0x81, 0x0800, 0x0300, {0x01, 0x03}, false);
  UacDeviceCreators creators;
  creators.q1a2 = [](PNONDELEGATINGUNKNOWN* device, PUNKNOWN outer, USHORT vendor, USHORT product) -> NTSTATUS {
    *device = NewCountedObject<EngineQ1A2Device>(NonPagedPool, Q1A2_DEVICE_TAG, outer, vendor, product);
    return *device ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
  };
  ASSERT_EQ(StartChip(creators), STATUS_SUCCESS);
  ASSERT_EQ(selectors.size(), 2u);
  IUacDevice* uac = adapter_->UacDevice();
  // Reads the name the adapter's engine at index currently has.
  auto name = [&](ULONG index) {
    PSTREAMENGINE engine = nullptr;
    static_cast<IAdapterCommon*>(adapter_)->GetStreamEngine(index, &engine);
    WCHAR buffer[32] = {};
    engine->GetName(buffer, sizeof buffer);
    return std::u16string(buffer);
  };

  // No selector has changed, so nothing is unregistered or registered.
  EXPECT_EQ(uac->RegisterEngines(3), STATUS_SUCCESS);
  EXPECT_TRUE(log.empty()) << "no type changed";

  // A terminal's change: the renamed engine, then every engine registers its connection again.
  ASSERT_EQ(selectors[1]->SelectTerminalType(StreamTypeHeadphones), STATUS_SUCCESS);
  EXPECT_EQ(uac->RegisterEngines(3), STATUS_SUCCESS);
  // The changed engine is unregistered first, then every engine registers its connection again, in
  // index order.
  EXPECT_EQ(log, (std::vector<std::string>{"unregister 1", "register 0", "register 1"}));
  EXPECT_EQ(name(1), u"HPOut00");
  // The change is cleared once it has been handled.
  EXPECT_EQ(selectors[1]->IsChanged(), 0u);

  // A unit's change: its nodes are read back in place of the registrations.
  log.clear();
  ASSERT_EQ(selectors[0]->SelectTerminalType(StreamTypeHeadphones), STATUS_SUCCESS);
  // For entity 13 the changed engine is unregistered and renamed, but no engine registers again.
  EXPECT_EQ(uac->RegisterEngines(13), STATUS_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"unregister 0"}));
  EXPECT_EQ(name(0), u"HPOut00");

  // An entity the device does not have ends the walk with the lookup's failure.
  log.clear();
  ASSERT_EQ(selectors[0]->SelectTerminalType(StreamTypeSpeaker), STATUS_SUCCESS);
  // The unregister for the changed engine 0 happens before the unknown id 99 fails.
  EXPECT_EQ(uac->RegisterEngines(99), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(log, (std::vector<std::string>{"unregister 0"}));
  // Clears the statics so no later device reaches this test's locals.
  EngineQ1A2Device::log = nullptr;
  EngineQ1A2Device::selectors = nullptr;
}

}  // namespace
}  // namespace qm::driver_usb_test
