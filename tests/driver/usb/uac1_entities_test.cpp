// The audio class 1.0 entities against the simulated device: feature-unit channel resolution and
// level conversion, the vendor control block, jack decoding, the terminals' jack and output-type
// requests with the request log, the mixer and selector units.
#include "driver/usb/uac1_entities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/device_nodes.h"
#include "driver/new_object.h"
#include "driver/stream_names.h"
#include "tests/driver/usb/usb_fixture.h"

namespace qm::driver_usb_test {
namespace {

using Bytes = std::vector<UCHAR>;
using qm::usb::ControlTarget;
using qm::usb::ControlValue;

// Standard USB request-type byte for a device-to-host vendor request to an interface. The vendor
// registers the tests preload are keyed by it.
constexpr UCHAR kVendorIn = 0xC1;
// Standard device-to-host class request to an interface; feature-unit controls below 0x80 go out
// with it.
constexpr UCHAR kClassIn = 0xA1;

// A control's CUR, MIN, MAX and RES.
ControlValue Value(std::vector<uint8_t> cur, std::vector<uint8_t> min = {}, std::vector<uint8_t> max = {},
                   std::vector<uint8_t> res = {}) {
  // Any range left out stays an empty vector. A control set with only CUR has nothing to answer
  // MIN, MAX or RES with.
  ControlValue value;
  value.cur = std::move(cur);
  value.min = std::move(min);
  value.max = std::move(max);
  value.res = std::move(res);
  return value;
}

// The driver's settings subkey. Store and Stored use it for the per-terminal type (UACUnit07) and
// for the SetJackConnect and INITOTTYPEBYSEL switches that change how the output terminal behaves.
std::u16string SettingsKey() { return std::u16string(kDriverKey) + u"\\Settings"; }

// Writes the value as four little-endian bytes of REG_BINARY, so 0x0102 becomes {0x02, 0x01, 0x00,
// 0x00}.
void Store(std::u16string_view name, ULONG value) {
  qm::kernel::RegistryWrite(SettingsKey(), std::u16string(name), REG_BINARY,
                            {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                             static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
}

std::optional<ULONG> Stored(std::u16string_view name) {
  auto value = qm::kernel::RegistryRead(SettingsKey(), std::u16string(name));
  // A missing value or one shorter than four bytes reads as no value, so a test can tell "never
  // stored" from a stored zero.
  if (!value || value->data.size() < 4) return std::nullopt;
  // Reassembles the little-endian bytes Store wrote, least significant first.
  return value->data[0] | (value->data[1] << 8) | (value->data[2] << 16) | (value->data[3] << 24);
}

// Each test starts from the small class 1.0 device, plugged and started, with an empty request
// log. Entities are built straight on that device, and their node ids come from its adapter.
class Uac1EntityTest : public UsbAdapterTest {
 protected:
  void SetUp() override {
    UsbAdapterTest::SetUp();
    auto set = qm::usb::test::SmallUac1Device();
    set.strings[0x50] = u"Speaker";  // a plain device: the probe string names no chip
    Plug(std::move(set));
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // Start-up sends its own requests; clearing them leaves only what the test's entities send in
    // the log.
    device_->ClearRequestLog();
  }
  // The adapter seen as the USB device; entities send their control requests through it.
  PUNKNOWN DeviceObject() { return static_cast<IUsbDevice*>(adapter_); }
  // The class 1.0 device seen as the adapter interface. Nodes the entities build are numbered and
  // registered through it, which is why GetNodeCount before a build predicts the new ids.
  PADAPTERCOMMON Hal() { return static_cast<IAdapterCommon*>(static_cast<CUac1Device*>(adapter_->UacDevice())); }
  // A feature unit that took the descriptor and read its vendor block (no nodes built).
  template <class T>
  T* Entity(const Bytes& d) {
    // Only the descriptor is taken here; a test calls ReadDeviceData itself, and no nodes are
    // built. Keeping the entity in keep_ lets TearDown release it even when an expectation fails.
    T* entity = NewCountedObject<T>(NonPagedPool, PoolTag("Test"), nullptr, 0);
    keep_.push_back(entity);
    EXPECT_EQ(entity->SetDescriptor(d.data(), DeviceObject()), STATUS_SUCCESS);
    return entity;
  }
  void TearDown() override {
    // Each kept entity is released once, through its node interface, before the base teardown
    // runs.
    for (CUacEntity* entity : keep_) static_cast<CTopoNode*>(entity)->Release();
    keep_.clear();
    UsbAdapterTest::TearDown();
  }
  // The last request's setup packet.
  USB_DEFAULT_PIPE_SETUP_PACKET LastSetup() {
    // An empty log gives a zeroed setup packet, so a missing request fails the comparisons instead
    // of reading past the end.
    auto log = device_->RequestLog();
    return log.empty() ? USB_DEFAULT_PIPE_SETUP_PACKET{} : log.back().setup;
  }
  std::vector<CUacEntity*> keep_;
};

// --- Feature unit ---

TEST_F(Uac1EntityTest, FeatureUnitChannelsResolveToTheWireChannel) {
  // One feature-unit descriptor, a control selector and a logical channel. Each case gives the
  // expected channel count, the outcome of GetSwitch, and the wValue it sends: control selector in
  // the high byte, wire channel in the low.
  struct Case {
    const char* name;
    Bytes d;
    ULONG control, channel;
    ULONG count;            // GetControlChannelCount
    NTSTATUS countStatus;
    NTSTATUS status;        // the resolution (STATUS_SUCCESS: a request went out)
    USHORT wValue;
  };
  // Descriptors are bLength, 0x24, subtype 6, unit 2, source 1, bControlSize, then one bmaControls
  // entry for the master and each channel, then iFeature. Entries = (bLength - 7) / bControlSize:
  // 10 with size 1 gives master plus two channels. Bit 0 is mute (1), bit 1 volume (2). Logical
  // channel 0 is the first channel carrying the control: with mute on 1 and 2, channel 0 goes out
  // as wire channel 1 (0x0101), channel 2 does not exist, and a master-only control uses wire
  // channel 0 (0x0100).
  const Case cases[] = {
      {"mute on 1 and 2: channel 0", {10, 0x24, 6, 2, 1, 1, 0x00, 0x01, 0x01, 0}, 1, 0, 2, STATUS_SUCCESS, STATUS_SUCCESS, 0x0101},
      {"mute on 1 and 2: channel 1", {10, 0x24, 6, 2, 1, 1, 0x00, 0x01, 0x01, 0}, 1, 1, 2, STATUS_SUCCESS, STATUS_SUCCESS, 0x0102},
      {"mute on 1 and 2: channel 2", {10, 0x24, 6, 2, 1, 1, 0x00, 0x01, 0x01, 0}, 1, 2, 2, STATUS_SUCCESS, STATUS_INVALID_PARAMETER, 0},
      {"mute on the master only", {10, 0x24, 6, 2, 1, 1, 0x01, 0x02, 0x02, 0}, 1, 0, 1, STATUS_SUCCESS, STATUS_SUCCESS, 0x0100},
      {"volume on 1 only", {10, 0x24, 6, 2, 1, 1, 0x01, 0x02, 0x00, 0}, 2, 0, 1, STATUS_SUCCESS, STATUS_SUCCESS, 0x0201},
      {"8 channels: 4 is logical 5, sent as 7",
       {16, 0x24, 6, 2, 1, 1, 0x01, 2, 2, 2, 2, 2, 2, 2, 2, 0}, 2, 4, 8, STATUS_SUCCESS, STATUS_SUCCESS, 0x0207},
      {"8 channels: 6 is logical 7, sent as 5",
       {16, 0x24, 6, 2, 1, 1, 0x01, 2, 2, 2, 2, 2, 2, 2, 2, 0}, 2, 6, 8, STATUS_SUCCESS, STATUS_SUCCESS, 0x0205},
      {"iFeature is never a channel", {10, 0x24, 6, 2, 1, 1, 0x01, 0x00, 0x00, 0x03}, 2, 0, 0, STATUS_UNSUCCESSFUL,
       STATUS_UNSUCCESSFUL, 0},
      {"two-byte controls: loudness is bit 9", {11, 0x24, 6, 2, 1, 2, 0x01, 0x00, 0x00, 0x02, 0}, 10, 0, 1,
       STATUS_SUCCESS, STATUS_SUCCESS, 0x0A01},
      {"a length that does not fit leaves the partial entry", {12, 0x24, 6, 2, 1, 2, 0x01, 0x00, 0x02, 0x00, 0x02, 0},
       2, 0, 1, STATUS_SUCCESS, STATUS_SUCCESS, 0x0201},
      {"vendor control without a block", {9, 0x24, 6, 2, 1, 1, 0x01, 0x01, 0}, 0x8B, 0, 0, STATUS_INVALID_PARAMETER,
       STATUS_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh unit per case, so no case sees another's descriptor or vendor block.
    auto* unit = Entity<CUac1FeatureUnit>(c.d);
    unit->ReadDeviceData();
    // 99 is no valid count here; if the call left it untouched the expectation shows it.
    ULONG count = 99;
    EXPECT_EQ(unit->GetControlChannelCount(c.control, &count), c.countStatus);
    // On STATUS_INVALID_PARAMETER the count is unspecified; on any other status, including
    // STATUS_UNSUCCESSFUL, it must match.
    if (c.countStatus != STATUS_INVALID_PARAMETER) {
      EXPECT_EQ(count, c.count);
    }
    // ReadDeviceData may have sent requests; only GetSwitch's own request may remain.
    device_->ClearRequestLog();
    BYTE value = 0;
    NTSTATUS status = unit->GetSwitch(c.control, c.channel, &value);
    if (c.status == STATUS_SUCCESS) {
      ASSERT_EQ(device_->RequestLog().size(), 1u) << "one request";
      EXPECT_EQ(LastSetup().wValue, c.wValue);
      // A class 1.0 entity request carries the entity id in the high byte of wIndex and the
      // interface in the low byte.
      EXPECT_EQ(LastSetup().wIndex, 0x0200);  // unit 2, interface 0
      // Control selectors from 0x80 up are the vendor block's and go out as vendor requests, the
      // rest as class requests.
      EXPECT_EQ(LastSetup().bmRequestType, c.control >= 0x80 ? kVendorIn : kClassIn);
    } else {
      EXPECT_EQ(status, c.status);
      EXPECT_TRUE(device_->RequestLog().empty());
    }
  }
}

// The block is read from the device's entity memory of interface 0, entity 2. Its own length sits
// at byte 16, and the per-channel words follow from byte 19.
TEST_F(Uac1EntityTest, VendorBlockMarksVendorControlsAndIsReadOnlyAsFarAsItGoes) {
  // Words from byte 19: the master with 0x8B (bit 10), channels 1 and 2 with 0x8C (bit 11).
  Bytes block(25, 0);
  block[16] = 25;
  block[18] = 2;
  block[19] = 0x00, block[20] = 0x04;
  block[21] = 0x00, block[22] = 0x08;
  block[23] = 0x00, block[24] = 0x08;
  device_->SetEntityMemory(0, 2, block);
  const Bytes d = {9, 0x24, 6, 2, 1, 1, 0x01, 0x01, 0};
  auto* unit = Entity<CUac1FeatureUnit>(d);
  unit->ReadDeviceData();
  EXPECT_EQ(unit->VendorBlockLength(), 25u);
  auto log = device_->RequestLog();
  ASSERT_EQ(log.size(), 2u);
  // ReadDeviceData first asks for memory at offset 0x10, where the length byte sits.
  EXPECT_EQ(log[0].setup.bRequest, UAC1_GET_MEM);
  EXPECT_EQ(log[0].setup.wValue, 0x10);
  // The second request asks for exactly the 25 bytes the length byte announced.
  EXPECT_EQ(log[1].setup.wLength, 25);
  EXPECT_TRUE(unit->FeatureUnitHasControl(0x8B));
  EXPECT_TRUE(unit->FeatureUnitHasControl(0x8C));
  // 0x90 is set in none of the three words.
  EXPECT_FALSE(unit->FeatureUnitHasControl(0x90));
  ULONG count = 0;
  // 0x8C is set in both channel words and 0x8B only in the master word, so the counts are 2 and 1.
  EXPECT_EQ(unit->GetControlChannelCount(0x8C, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(unit->GetControlChannelCount(0x8B, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 1u);

  // A block whose own length field claims more than arrived: only the words that came are read.
  Bytes cut = block;
  // The length field claims 200 bytes, but 23 arrive. Bytes 19-22 hold the master's and channel
  // 1's words; channel 2's word at 23-24 is gone.
  cut[16] = 200;
  cut.resize(23);
  device_->SetEntityMemory(0, 2, cut);
  auto* short_unit = Entity<CUac1FeatureUnit>(d);
  short_unit->ReadDeviceData();
  EXPECT_EQ(short_unit->GetControlChannelCount(0x8C, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 1u) << "channel 2's word did not arrive";
}

// Levels are in 1/65536 dB. Two-byte device values are signed 1/256 dB: 0xFA00 is -1536/256 = -6
// dB, and 0x0080 is 0.5 dB = 0x8000. One-byte values are signed quarter-dB: 0x30 = 48/4 = 12 dB =
// 0xC0000, and 0x04 = 1 dB.
TEST(Uac1LevelTest, LevelConversionTable) {
  struct FromDevice {
    Bytes data;
    LONG level;
  };
  // 0x8000 reads as -128 dB like any other value, with no special minus-infinity meaning on the
  // way in.
  const FromDevice reads[] = {
      {{0x00, 0x00}, 0},           {{0x00, 0xFA}, -6 * 65536}, {{0x80, 0x00}, 0x8000},
      {{0x00, 0x80}, -32768 * 256}, {{0x30}, 0xC0000},          {{0xD0}, -0xC0000},
      {{0x04}, 0x10000},
  };
  for (const FromDevice& r : reads) EXPECT_EQ(LevelFromDevice(r.data.data(), static_cast<ULONG>(r.data.size())), r.level);
  struct ToDevice {
    LONG level;
    ULONG size;
    Bytes data;
  };
  // On the way out, minus infinity becomes the most negative code (0x8000 or 0x80), levels above
  // the range clamp to 0x7FFF or 0x7F, and 1.5 dB (0x18000) becomes 384 = 0x0180.
  const ToDevice writes[] = {
      {LEVEL_MINUS_INFINITY, 2, {0x00, 0x80}}, {-0x60000, 2, {0x00, 0xFA}}, {0x7FFFFFFF, 2, {0xFF, 0x7F}},
      {-0xC0000, 1, {0xD0}},                    {0x7FFFFFFF, 1, {0x7F}},     {LEVEL_MINUS_INFINITY, 1, {0x80}},
      {0x18000, 2, {0x80, 0x01}},
  };
  for (const ToDevice& w : writes) {
    // Pre-filling with 0xEE shows any byte LevelToDevice leaves unwritten.
    Bytes data(w.size, 0xEE);
    LevelToDevice(w.level, data.data(), w.size);
    EXPECT_EQ(data, w.data) << w.level;
  }
  // Bass is one byte wide; volume is two bytes when the flag is true and one when it is false.
  EXPECT_EQ(FeatureControlSize(FU_BASS_CONTROL, true), 1u);
  EXPECT_EQ(FeatureControlSize(FU_VOLUME_CONTROL, true), 2u);
  EXPECT_EQ(FeatureControlSize(FU_VOLUME_CONTROL, false), 1u);
}

TEST_F(Uac1EntityTest, RangesAndLevelsThroughTheDevice) {
  // bmaControls: mute on the master, volume (bit 1) and bass (bit 2) on channels 1 and 2.
  const Bytes d = {10, 0x24, 6, 2, 1, 1, 0x01, 0x06, 0x06, 0};  // volume and bass on channels 1 and 2
  for (UCHAR ch : {1, 2}) {
    // Bass is one-byte quarter-dB: CUR 2 dB, MIN -12 dB, MAX 12 dB, RES 1 dB. These values come
    // back scaled as 0xC0000, -0xC0000 and 0x10000.
    device_->SetControl(ControlTarget{ControlTarget::Kind::kInterface, 0, 2}, FU_BASS_CONTROL, ch,
                        Value({0x08}, {0xD0}, {0x30}, {0x04}));
    device_->SetControl(ControlTarget{ControlTarget::Kind::kInterface, 0, 2}, FU_VOLUME_CONTROL, ch,
                        Value({0x00, 0xFA}, {0x00, 0xC4}, {0x00, 0x00}, {0x00, 0x00}));
  }
  auto* unit = Entity<CUac1FeatureUnit>(d);
  unit->ReadDeviceData();
  LONG maximum = 0, minimum = 0, step = 0;
  device_->ClearRequestLog();
  // GetRange asks MAX, MIN, then RES of a single channel, the first that carries the control.
  ASSERT_EQ(unit->GetRange(FU_BASS_CONTROL, &maximum, &minimum, &step), STATUS_SUCCESS);
  EXPECT_EQ(maximum, 0xC0000);
  EXPECT_EQ(minimum, -0xC0000);
  EXPECT_EQ(step, 0x10000);
  auto log = device_->RequestLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].setup.bRequest, UAC1_GET_MAX);
  EXPECT_EQ(log[1].setup.bRequest, UAC1_GET_MIN);
  EXPECT_EQ(log[2].setup.bRequest, UAC1_GET_RES);
  EXPECT_EQ(log[0].setup.wValue, 0x0301) << "the first channel with the control, not remapped";
  // A resolution of 0 reads as the smallest step: 1/256 dB.
  ASSERT_EQ(unit->GetRange(FU_VOLUME_CONTROL, &maximum, &minimum, &step), STATUS_SUCCESS);
  // 0xC400 is -15360/256 = -60 dB.
  EXPECT_EQ(minimum, -60 * 65536);
  EXPECT_EQ(step, 256);
  LONG level = 0;
  ASSERT_EQ(unit->GetLevel(FU_VOLUME_CONTROL, 1, &level), STATUS_SUCCESS);
  EXPECT_EQ(level, -6 * 65536);
  device_->ClearRequestLog();
  // Logical channel 1 is the second channel with volume, wire channel 2, so wValue is 0x0202.
  // Minus infinity goes out as 0x8000, low byte first.
  ASSERT_EQ(unit->SetLevel(FU_VOLUME_CONTROL, 1, LEVEL_MINUS_INFINITY), STATUS_SUCCESS);
  ASSERT_EQ(device_->RequestLog().size(), 1u);
  EXPECT_EQ(device_->RequestLog()[0].setup.wValue, 0x0202);
  EXPECT_EQ(device_->RequestLog()[0].data, (std::vector<uint8_t>{0x00, 0x80}));
}

TEST_F(Uac1EntityTest, FeatureUnitBuildsItsNodesInControlOrder) {
  // Mute on the master, volume on channels 1 and 2. The vendor block below adds 0x8B on the
  // master.
  const Bytes d = {10, 0x24, 6, 2, 1, 1, 0x01, 0x02, 0x02, 0};
  for (UCHAR ch : {0, 1, 2}) {
    device_->SetControl(ControlTarget{ControlTarget::Kind::kInterface, 0, 2}, FU_MUTE_CONTROL, ch, Value({0}));
    device_->SetControl(ControlTarget{ControlTarget::Kind::kInterface, 0, 2}, FU_VOLUME_CONTROL, ch,
                        Value({0, 0}, {0, 0xC4}, {0, 0}, {0, 1}));
  }
  Bytes block(21, 0);
  // Length 21 covers only the master's word from byte 19; 0x0400 is bit 10, control 0x8B.
  block[16] = 21, block[18] = 2, block[20] = 0x04;  // 0x8B on the master
  device_->SetEntityMemory(0, 2, block);
  // New node ids continue from the adapter's current count.
  const ULONG before = Hal()->GetNodeCount();
  auto* unit = NewCountedObject<CUac1FeatureUnit>(NonPagedPool, PoolTag("Test"), nullptr, 0);
  keep_.push_back(unit);
  ASSERT_EQ(InitFeatureUnitEntity(unit, d.data(), static_cast<ULONG>(d.size()), DeviceObject(), Hal()), STATUS_SUCCESS);
  EXPECT_EQ(unit->GetId(), 2u);
  EXPECT_EQ(unit->GetKind(), 6u);
  ULONG count = 0;
  ASSERT_EQ(unit->GetNodeCount(&count), STATUS_SUCCESS);
  // Three nodes in control order: mute, volume, then the vendor control's effect node.
  ASSERT_EQ(count, 3u);
  const ULONG kinds[] = {NodeKindMute, NodeKindVolume, NodeKindEffect};
  for (ULONG i = 0; i < 3; ++i) {
    PTOPONODE node = nullptr;
    ASSERT_EQ(unit->GetNodeAt(i, &node), STATUS_SUCCESS);
    EXPECT_EQ(node->GetKind(), kinds[i]);
    // Ids are consecutive from before, in build order.
    EXPECT_EQ(node->GetId(), before + i);
    if (i) {
      // Room for one source id; each node after the first takes the previous node as its only
      // source.
      ULONG source = 0, one = 1;
      node->GetSources(&one, &source);
      EXPECT_EQ(source, before + i - 1) << "chained";
    }
  }
  // Without a mute control nothing is built.
  const Bytes noMute = {10, 0x24, 6, 2, 1, 1, 0x00, 0x02, 0x02, 0};
  auto* other = NewCountedObject<CUac1FeatureUnit>(NonPagedPool, PoolTag("Test"), nullptr, 0);
  keep_.push_back(other);
  // Without mute the build fails with STATUS_INSUFFICIENT_RESOURCES, and the unit reports zero
  // nodes instead of a partial chain.
  EXPECT_EQ(InitFeatureUnitEntity(other, noMute.data(), 10, DeviceObject(), Hal()), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(other->GetNodeCount(&count), STATUS_SUCCESS);
  EXPECT_EQ(count, 0u);
}

// --- Jacks ---

TEST(Uac1JackTest, JackDecodingTable) {
  struct Case {
    ULONG mapping, c;
    JackRecord jack;
  };
  const Case cases[] = {
      {0x3, 0x01013000, {0x3, 0x0000FF, 0x01, 1, 0, 0, 0, 0, 1}},
      {0x1, 0x2E065100, {0x1, 0xFF0000, 0x06, 0xE, 2, 0, 0, 1, 0}},
      {0x4, 0xF0FFE000, {0x4, 0xFFFFFF, 0xFF, 0, 0xF, 0, 0, 0, 1}},
      {0x0, 0x0000F000, {0x0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    const JackRecord jack = JackFromConfiguration(c.mapping, c.c);
    EXPECT_EQ(std::memcmp(&jack, &c.jack, sizeof jack), 0) << std::hex << c.c;
  }
  // A reply is read only as far as it goes and as its own count says.
  Bytes reply = {3, 1, 0, 0, 0, 0, 0x30, 0, 0, 2, 0, 0, 0, 0, 0x40, 0, 0};
  // The reply is a count byte followed by eight-byte entries: mapping, then configuration, each
  // little-endian.
  JackRecord jacks[4] = {};
  // The count says 3, but 17 bytes hold only two whole entries, so 2 are decoded. The third
  // argument also bounds the result: 1 gives 1. The second entry's configuration 0x00004000
  // decodes to color 0x00FF00.
  EXPECT_EQ(DecodeJacks(reply.data(), static_cast<ULONG>(reply.size()), 3, jacks, 4), 2u);
  EXPECT_EQ(jacks[1].ChannelMapping, 2u);
  EXPECT_EQ(jacks[1].Color, 0x00FF00u);
  EXPECT_EQ(DecodeJacks(reply.data(), static_cast<ULONG>(reply.size()), 1, jacks, 4), 1u);
  // A count of zero decodes nothing, whatever bytes follow.
  reply[0] = 0;
  EXPECT_EQ(DecodeJacks(reply.data(), static_cast<ULONG>(reply.size()), 3, jacks, 4), 0u);
}

// Jack information of terminal `id`: d jacks of (mapping, configuration).
void SetJacks(qm::usb::SimulatedUacDevice& device, UCHAR id, std::vector<std::pair<ULONG, ULONG>> jacks) {
  // The register reply is the count byte, then per jack its mapping and configuration, four
  // little-endian bytes each. It is zero-padded to at least nine bytes, one count plus one entry.
  Bytes bytes = {static_cast<UCHAR>(jacks.size())};
  for (auto [mapping, c] : jacks)
    for (ULONG v : {mapping, c})
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<UCHAR>(v >> (8 * b)));
  while (bytes.size() < 9) bytes.push_back(0);
  // The reply answers the vendor jack-information request for that terminal, whose id sits in the
  // high byte of wIndex.
  device.SetRegister(kVendorIn, UAC1_VENDOR_GET, UAC1_JACK_INFO, static_cast<USHORT>(id << 8), bytes);
}

TEST_F(Uac1EntityTest, InputTerminalJacksFollowThePresenceMask) {
  // Terminal 4 gets two jacks with mappings 0x1 and 0x4.
  SetJacks(*device_, 4, {{0x1, 0x00013000}, {0x4, 0x00014000}});
  // The presence reply's second byte is 0x3. Mapping 0x1 lies inside it and its jack reads
  // connected; 0x4 lies outside and its jack does not.
  device_->SetRegister(kVendorIn, UAC1_VENDOR_GET, UAC1_JACK_PRESENCE, 0x0400, {0, 0x3, 0, 0, 0, 0});
  // Input terminal 4 of type 0x0201, which maps to StreamTypeMic, with one channel.
  const Bytes d = {12, 0x24, 2, 4, 0x01, 0x02, 0, 1, 0, 0, 0, 0};
  auto* terminal = NewCountedObject<CUac1InputTerminal>(NonPagedPool, PoolTag("Test"), nullptr, 0);
  keep_.push_back(terminal);
  ASSERT_EQ(InitInputTerminalEntity(terminal, d.data(), 12, DeviceObject(), Hal()), STATUS_SUCCESS);
  EXPECT_EQ(terminal->GetKind(), 2u);
  ULONG type = 0, count = 0;
  terminal->GetTerminalType(&type);
  EXPECT_EQ(type, StreamTypeMic);
  ASSERT_EQ(terminal->GetJackCount(&count, 0), STATUS_SUCCESS);
  ASSERT_EQ(count, 2u);
  JackRecord jacks[2] = {};
  EXPECT_EQ(terminal->GetJacks(sizeof jacks, jacks, 0), STATUS_SUCCESS);
  EXPECT_EQ(jacks[0].DetectsPresence, 1u);
  EXPECT_EQ(jacks[0].IsConnected, 1u);
  EXPECT_EQ(jacks[1].IsConnected, 0u);
  // A buffer one byte short of two records is refused, not filled in part.
  EXPECT_EQ(terminal->GetJacks(sizeof jacks - 1, jacks, 0), STATUS_INVALID_PARAMETER);
  // The node took the jacks and announces itself after a device report.
  ULONG id = 99;
  // GetNodeId of jack 0 hands back the terminal's last node.
  EXPECT_EQ(terminal->GetNodeId(0, 0, &id), STATUS_SUCCESS);
  ULONG last = 0;
  terminal->GetLastNodeId(&last);
  EXPECT_EQ(id, last);

  // A USB streaming terminal asks nothing and has no jacks.
  device_->ClearRequestLog();
  // Terminal 9 of type 0x0101, USB streaming: no vendor jack or presence request goes out.
  const Bytes streaming = {12, 0x24, 2, 9, 0x01, 0x01, 0, 2, 3, 0, 0, 0};
  auto* usb = NewCountedObject<CUac1InputTerminal>(NonPagedPool, PoolTag("Test"), nullptr, 0);
  keep_.push_back(usb);
  ASSERT_EQ(InitInputTerminalEntity(usb, streaming.data(), 12, DeviceObject(), Hal()), STATUS_SUCCESS);
  EXPECT_TRUE(device_->RequestLog().empty());
  // With no jacks, any GetJacks call is refused.
  EXPECT_EQ(usb->GetJacks(sizeof jacks, jacks, 0), STATUS_INVALID_PARAMETER);
}

TEST_F(Uac1EntityTest, JackCountsAreCappedAndShortRepliesReadAsFarAsTheyGo) {
  // The device claims 200 jacks but sends two.
  SetJacks(*device_, 4, {{0x1, 0x00013000}, {0x2, 0x00013000}});
  auto reg = device_->Register(kVendorIn, UAC1_VENDOR_GET, UAC1_JACK_INFO, 0x0400);
  // The count byte is rewritten to claim 200 entries while the reply still carries two.
  reg->at(0) = 200;
  device_->SetRegister(kVendorIn, UAC1_VENDOR_GET, UAC1_JACK_INFO, 0x0400, *reg);
  device_->SetRegister(kVendorIn, UAC1_VENDOR_GET, UAC1_JACK_PRESENCE, 0x0400, {0, 0x1});
  const Bytes d = {12, 0x24, 2, 4, 0x01, 0x02, 0, 1, 0, 0, 0, 0};
  auto* terminal = NewCountedObject<CUac1InputTerminal>(NonPagedPool, PoolTag("Test"), nullptr, 0);
  keep_.push_back(terminal);
  ASSERT_EQ(InitInputTerminalEntity(terminal, d.data(), 12, DeviceObject(), Hal()), STATUS_SUCCESS);
  auto log = device_->RequestLog();
  ASSERT_GE(log.size(), 2u);
  // The second logged request asks for at most UAC1_MAX_JACKS entries of eight bytes plus the
  // count byte, not 200 entries.
  EXPECT_EQ(log[1].setup.wLength, UAC1_MAX_JACKS * 8 + 1) << "the count is capped";
  ULONG count = 0;
  terminal->GetJackCount(&count, 0);
  // Only the two entries that arrived are counted.
  EXPECT_EQ(count, 2u);
}

// --- Output terminal ---

class Uac1OutputTerminalTest : public Uac1EntityTest {
 protected:
  // Terminal 7 with the types speaker, headphones and S/PDIF; the device's current type is speaker.
  void ThreeTypes() {
    // The type list is a two-byte header with count 3, then six-byte entries starting with the
    // terminal type: 0x0301 speaker, 0x0302 headphones, 0x0605 S/PDIF.
    device_->SetRegister(kVendorIn, UAC1_VENDOR_TYPE_LIST, UAC1_OUTPUT_TYPE, 0x0700,
                         {3, 0, 0x01, 0x03, 0, 0, 0, 0, 0x02, 0x03, 0, 0, 0, 0, 0x05, 0x06, 0, 0, 0, 0});
    // The device's current type, 0x0301, read by the vendor GET and overwritten by each vendor
    // SET.
    device_->SetRegister(kVendorIn, UAC1_VENDOR_GET, UAC1_OUTPUT_TYPE, 0x0700, {0x01, 0x03});
    SetJacks(*device_, 7, {{0x3, 0x00013000}});
    // All-zero presence: no jack reads connected from the device.
    device_->SetRegister(kVendorIn, UAC1_VENDOR_GET, UAC1_JACK_PRESENCE, 0x0700, {0, 0, 0, 0, 0, 0});
  }
  CUac1OutputTerminal* Build(USHORT terminalType = 0x0302, UCHAR id = 7) {
    // Output terminal descriptor: id, wTerminalType little-endian, no associated terminal, source
    // 2, no string.
    const Bytes d = {9, 0x24, 3, id, static_cast<UCHAR>(terminalType), static_cast<UCHAR>(terminalType >> 8), 0, 2, 0};
    auto* terminal = NewCountedObject<CUac1OutputTerminal>(NonPagedPool, PoolTag("Test"), nullptr, 0);
    keep_.push_back(terminal);
    // The status is kept in status_, since Build returns the terminal for the test to inspect.
    status_ = InitOutputTerminalEntity(terminal, d.data(), 9, DeviceObject(), Hal());
    return terminal;
  }
  USHORT DeviceType() {
    auto reg = device_->Register(kVendorIn, UAC1_VENDOR_GET, UAC1_OUTPUT_TYPE, 0x0700);
    // Zero when the register is missing or shorter than two bytes; otherwise the little-endian
    // type last written.
    return reg && reg->size() >= 2 ? static_cast<USHORT>((*reg)[0] | ((*reg)[1] << 8)) : 0;
  }
  NTSTATUS status_ = STATUS_UNSUCCESSFUL;
};

TEST_F(Uac1OutputTerminalTest, ThreeTypesBuildThreeTerminalsAndATypeSelectorAndEndOnTheStoredType) {
  ThreeTypes();
  // The stored value under the terminal's own id (07) wins over the device's current speaker type.
  Store(u"UACUnit07", StreamTypeHeadphones);
  auto* terminal = Build();
  ASSERT_EQ(status_, STATUS_SUCCESS);
  EXPECT_EQ(terminal->CurrentType(), StreamTypeHeadphones);
  EXPECT_EQ(DeviceType(), 0x0302) << "the device ends on the stored type";
  ULONG count = 0;
  terminal->GetNodeCount(&count);
  // One terminal node per type plus the type selector.
  ASSERT_EQ(count, 4u);
  const ULONG types[] = {StreamTypeSpeaker, StreamTypeHeadphones, StreamTypeSpdif};
  for (ULONG i = 0; i < 3; ++i) {
    PTOPONODE node = nullptr;
    terminal->GetNodeAt(i, &node);
    EXPECT_EQ(node->GetKind(), NodeKindOutputTerminal);
    InterfaceRef<ITopoTerminal> t(node, IID_ITopoTerminal);
    ULONG type = 0;
    t->GetTerminalType(&type);
    EXPECT_EQ(type, types[i]);
  }
  PTOPONODE select = nullptr;
  terminal->GetNodeAt(3, &select);
  EXPECT_EQ(select->GetKind(), NodeKindTypeSelect);
  // Each type was selected to read its jacks, then the current one again.
  std::vector<USHORT> selects;
  // 0x41 is a host-to-device vendor request to an interface; these are the type SETs, in order.
  for (const auto& r : device_->RequestLog())
    if (r.setup.bmRequestType == 0x41 && r.setup.wValue == UAC1_OUTPUT_TYPE)
      selects.push_back(static_cast<USHORT>(r.data[0] | (r.data[1] << 8)));
  // Building selects each of the three types to read its jacks, then restores headphones, the
  // stored type.
  EXPECT_EQ(selects, (std::vector<USHORT>{0x0301, 0x0302, 0x0605, 0x0302}));

  // An unknown type changes nothing.
  EXPECT_EQ(terminal->SelectTerminalType(StreamTypeHdmi), STATUS_UNSUCCESSFUL);
  // A type outside the list leaves the current type and the device untouched.
  EXPECT_EQ(terminal->CurrentType(), StreamTypeHeadphones);
  // Switching sends the type and stores it.
  EXPECT_EQ(terminal->SelectTerminalType(StreamTypeSpdif), STATUS_SUCCESS);
  EXPECT_EQ(DeviceType(), 0x0605);
  // The switch is written back under the same name, so the next build starts on S/PDIF.
  EXPECT_EQ(Stored(u"UACUnit07"), StreamTypeSpdif);

  // Jacks of a type that is not selected report unplugged unless "SetJackConnect" says otherwise.
  JackRecord jack{};
  // Index 0 is the speaker type, no longer selected, so its jack reads unplugged.
  EXPECT_EQ(terminal->GetJacks(sizeof jack, &jack, 0), STATUS_SUCCESS);
  EXPECT_EQ(jack.IsConnected, 0u);
  Store(u"SetJackConnect", 1);
  EXPECT_EQ(terminal->GetJacks(sizeof jack, &jack, 0), STATUS_SUCCESS);
  EXPECT_EQ(jack.IsConnected, 1u);
  // Only indexes 0-2 exist for three types.
  EXPECT_EQ(terminal->GetJacks(sizeof jack, &jack, 3), STATUS_INVALID_PARAMETER);
}

TEST_F(Uac1OutputTerminalTest, TheTypeSelectorStandsBetweenTheUpstreamNodeAndEveryTypesTerminal) {
  ThreeTypes();
  auto* terminal = Build();
  ASSERT_EQ(status_, STATUS_SUCCESS);
  PTOPONODE select = terminal->TypeSelectNode();
  ASSERT_NE(select, nullptr);
  const auto sources = [](PTOPONODE node) {
    std::vector<ULONG> ids(node->GetSourceCount());
    ULONG count = static_cast<ULONG>(ids.size());
    if (count) node->GetSources(&count, ids.data());
    return ids;
  };
  // The upstream entity's node feeds the selector, the selector every type's terminal node: each
  // type is reached, and nothing hangs off a terminal.
  const ULONG upstream = 42;
  // The selector takes the upstream id as its only source.
  EXPECT_EQ(terminal->SetFirstNodeSource(1, &upstream), STATUS_SUCCESS);
  EXPECT_EQ(sources(select), std::vector<ULONG>{upstream});
  for (ULONG i = 0; i < 3; ++i) {
    PTOPONODE node = nullptr;
    terminal->GetNodeAt(i, &node);
    EXPECT_EQ(sources(node), std::vector<ULONG>{select->GetId()}) << "type " << i;
  }
  // With one type the terminal node itself takes the upstream node.
  auto* single = Build(0x0301, 8);
  ASSERT_EQ(status_, STATUS_SUCCESS);
  // With a single type there is no selector node.
  EXPECT_EQ(single->TypeSelectNode(), nullptr);
  EXPECT_EQ(single->SetFirstNodeSource(1, &upstream), STATUS_SUCCESS);
  PTOPONODE only = nullptr;
  single->GetNodeAt(0, &only);
  // The terminal node itself takes the upstream id.
  EXPECT_EQ(sources(only), std::vector<ULONG>{upstream});
}

TEST_F(Uac1OutputTerminalTest, InitialTypeFollowsTheDeviceWhenAskedTo) {
  ThreeTypes();
  // The device now reports headphones.
  device_->SetRegister(kVendorIn, UAC1_VENDOR_GET, UAC1_OUTPUT_TYPE, 0x0700, {0x02, 0x03});
  Store(u"UACUnit07", StreamTypeSpdif);
  // With this switch set, the device's reported type wins over the stored S/PDIF.
  Store(u"INITOTTYPEBYSEL", 1);
  auto* terminal = Build();
  ASSERT_EQ(status_, STATUS_SUCCESS);
  EXPECT_EQ(terminal->CurrentType(), StreamTypeHeadphones);
}

TEST_F(Uac1OutputTerminalTest, TypeCountsAreCappedAndShortListsReadAsFarAsTheyGo) {
  // The list claims 40 types but carries two.
  device_->SetRegister(kVendorIn, UAC1_VENDOR_TYPE_LIST, UAC1_OUTPUT_TYPE, 0x0700,
                       {40, 0, 0x01, 0x03, 0, 0, 0, 0, 0x02, 0x03, 0, 0, 0, 0});
  // The list claims 40 types but carries two entries of six bytes.
  auto* terminal = Build();
  ASSERT_EQ(status_, STATUS_SUCCESS);
  ULONG count = 0;
  terminal->GetTerminalTypeCount(&count);
  EXPECT_EQ(count, 2u);
  for (const auto& r : device_->RequestLog()) {
    if (r.setup.bRequest == UAC1_VENDOR_TYPE_LIST) {
      // Every type-list request is capped at UAC1_MAX_OUTPUT_TYPES entries of six bytes plus the
      // two-byte header.
      EXPECT_LE(r.setup.wLength, UAC1_MAX_OUTPUT_TYPES * 6 + 2);
    }
  }
}

TEST_F(Uac1OutputTerminalTest, WithoutTheVendorRequestsOneTypeFromTheDescriptorAndADeviceReportIsFollowed) {
  // No vendor registers answer for terminal 7, so its one type comes from wTerminalType, 0x0301.
  auto* terminal = Build(0x0301);
  ASSERT_EQ(status_, STATUS_SUCCESS);
  ULONG count = 0;
  terminal->GetTerminalTypeCount(&count);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(terminal->CurrentType(), StreamTypeSpeaker);
  terminal->GetNodeCount(&count);
  EXPECT_EQ(count, 1u) << "no type selector for one type";
  // The device reports headphones now.
  device_->SetRegister(kVendorIn, UAC1_VENDOR_GET, UAC1_OUTPUT_TYPE, 0x0700, {0x02, 0x03});
  // A GetNodeId call, even with a null out pointer, succeeds and picks up the type the device now
  // reports.
  EXPECT_EQ(terminal->GetNodeId(0, 0, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(terminal->CurrentType(), StreamTypeHeadphones);
  // The followed type is also stored, so the next build starts on it.
  EXPECT_EQ(Stored(u"UACUnit07"), StreamTypeHeadphones);
  // A USB streaming terminal has the stream type and asks nothing.
  device_->ClearRequestLog();
  // Terminal 8 of type 0x0101: StreamTypeStream, and no vendor request at all.
  auto* streaming = Build(0x0101, 8);
  ASSERT_EQ(status_, STATUS_SUCCESS);
  EXPECT_EQ(streaming->CurrentType(), StreamTypeStream);
  EXPECT_TRUE(device_->RequestLog().empty());
}

// --- Mixer and selector ---

TEST_F(Uac1EntityTest, MixerAndSelectorTakeTheirPinsAsSources) {
  // Mixer unit 8 with two input pins from entities 3 and 4, two channels and no controls.
  const Bytes mixer = {13, 0x24, 4, 8, 2, 3, 4, 2, 3, 0, 0, 0, 0};
  auto* mix = NewCountedObject<CUac1MixerUnit>(NonPagedPool, PoolTag("Test"), nullptr, 0);
  keep_.push_back(mix);
  ASSERT_EQ(InitMixerUnitEntity(mix, mixer.data(), 13, DeviceObject(), Hal()), STATUS_SUCCESS);
  EXPECT_EQ(mix->GetKind(), 4u);
  ULONG ids[2] = {}, count = 2;
  // The pins' source ids become the unit's sources, in pin order.
  mix->GetSources(&count, ids);
  EXPECT_EQ(ids[0], 3u);
  EXPECT_EQ(ids[1], 4u);
  PTOPONODE node = nullptr;
  mix->GetNodeAt(0, &node);
  EXPECT_EQ(node->GetKind(), NodeKindMixer);
  EXPECT_EQ(node->GetSourceCount(), 2u);

  // Selector unit 9's current value on the device is pin 2.
  device_->SetControl(ControlTarget{ControlTarget::Kind::kInterface, 0, 9}, 0, 0, Value({2}));
  // Selector unit 9 with two input pins from entities 3 and 4.
  const Bytes selector = {8, 0x24, 5, 9, 2, 3, 4, 0};
  auto* sel = NewCountedObject<CUac1SelectorUnit>(NonPagedPool, PoolTag("Test"), nullptr, 0);
  keep_.push_back(sel);
  ASSERT_EQ(InitSelectorUnitEntity(sel, selector.data(), 8, DeviceObject(), Hal()), STATUS_SUCCESS);
  ULONG input = 0;
  EXPECT_EQ(sel->GetInputCount(&input), STATUS_SUCCESS);
  EXPECT_EQ(input, 2u);
  // Pins are numbered from 1, so only 1 and 2 are valid. 0 and 3 are refused without a request.
  EXPECT_EQ(sel->Select(0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(sel->Select(3), STATUS_INVALID_PARAMETER);
  device_->ClearRequestLog();
  sel->Select(1);
  ASSERT_EQ(device_->RequestLog().size(), 1u);
  // Unit 9 on interface 0. A selector request has no control selector, so wValue is 0.
  EXPECT_EQ(device_->RequestLog()[0].setup.wIndex, 0x0900);
  EXPECT_EQ(device_->RequestLog()[0].setup.wValue, 0);
}

}  // namespace
}  // namespace qm::driver_usb_test
