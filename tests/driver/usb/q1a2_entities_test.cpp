// The Q1A2 chip's entity rules: the master unit's table both ways with round trips, its range, the
// 8/3 and 2/3 register scales (64-bit, no overflow at the extremes), the mute LED matrix, the output
// routing, the fixed jacks (a buffer too small refused) and the selector's chip codes.
#include "driver/usb/q1a2_entities.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "driver/topo_node.h"

namespace {

TEST(Q1A2Master, TableBothWaysAndRoundTrips) {
  // Register values are in 1/256 dB and levels in 1/65536 dB, so -62 * 256 is about -0.24 dB.
  EXPECT_EQ(Q1A2MasterLevelFromRegister(-256), -62 * 256);  // about -0.24 dB
  EXPECT_EQ(Q1A2MasterRegisterFromLevel(-100 * 256), -256);
  // The register's most negative value and minus infinity map onto each other in both directions.
  EXPECT_EQ(Q1A2MasterLevelFromRegister(-0x8000), LEVEL_MINUS_INFINITY);
  EXPECT_EQ(Q1A2MasterRegisterFromLevel(LEVEL_MINUS_INFINITY), -0x8000);
  EXPECT_EQ(Q1A2MasterRegisterFromLevel(3 * 65536), 0);  // above 0 dB: row 0
  EXPECT_EQ(Q1A2MasterLevelFromRegister(0), 0);
  // Every measured attenuation is written as its register step and read back as itself.
  for (ULONG i = 0; i + 2 < Q1A2_MASTER_ROWS; ++i) {
    const LONG level = Q1A2MasterTable[i].x * 256;
    const SHORT reg = Q1A2MasterRegisterFromLevel(level);
    EXPECT_EQ(reg, Q1A2MasterTable[i].y) << i;
    EXPECT_EQ(Q1A2MasterLevelFromRegister(reg), level) << i;
  }
  // Started at 1, so an output that is never written would show.
  LONG maximum = 1, minimum = 1, step = 1;
  Q1A2MasterRange(0, -9728, &maximum, &minimum, &step);
  EXPECT_EQ(maximum, 0);
  EXPECT_EQ(minimum, -9728 * 256);  // no row lies below the minimum
  // 0x4000 is 0.25 dB in level units.
  EXPECT_EQ(step, 0x4000);
  Q1A2MasterRange(-300, -5000, &maximum, &minimum, &step);
  EXPECT_EQ(maximum, -62 * 256);
  EXPECT_EQ(minimum, -1785 * 256);  // the first row below the minimum gives its own attenuation
}

TEST(Q1A2Scales, EightThirdsAndTwoThirds) {
  // One dB in level units; the expectations below show the two scales.
  const LONG dB = 65536;
  // TwoThirds: the device value is two thirds of the level, so -10 dB read from the device is -15
  // dB, and back again.
  EXPECT_EQ(Q1A2LevelFromDevice(Q1A2Scale::TwoThirds, -10 * dB), -15 * dB);
  EXPECT_EQ(Q1A2LevelToDevice(Q1A2Scale::TwoThirds, -15 * dB), -10 * dB);
  // EightThirds: negative device values are multiplied by 3/8 (-8 dB becomes -3 dB), positive ones
  // by 3 (2 dB becomes 6 dB).
  EXPECT_EQ(Q1A2LevelFromDevice(Q1A2Scale::EightThirds, -8 * dB), -3 * dB);
  EXPECT_EQ(Q1A2LevelToDevice(Q1A2Scale::EightThirds, -3 * dB), -8 * dB);
  EXPECT_EQ(Q1A2LevelFromDevice(Q1A2Scale::EightThirds, 2 * dB), 6 * dB);
  EXPECT_EQ(Q1A2LevelToDevice(Q1A2Scale::EightThirds, 6 * dB), 2 * dB);
  for (Q1A2Scale s : {Q1A2Scale::EightThirds, Q1A2Scale::TwoThirds}) {
    EXPECT_EQ(Q1A2LevelFromDevice(s, LEVEL_MINUS_INFINITY), LEVEL_MINUS_INFINITY);
    EXPECT_EQ(Q1A2LevelToDevice(s, LEVEL_MINUS_INFINITY), LEVEL_MINUS_INFINITY);
    // 32-bit products would wrap here; the results stay in range and keep their sign.
    EXPECT_EQ(Q1A2LevelFromDevice(s, 0x7FFF0000), 0x7FFFFFFF);
    EXPECT_LT(Q1A2LevelFromDevice(s, -0x7FFF0000), 0);
    EXPECT_LT(Q1A2LevelToDevice(s, -0x7FFF0000), 0);
    EXPECT_GT(Q1A2LevelToDevice(s, 0x7FFF0000), 0);
  }
  // The device maximum is masked before scaling: 0x0BFF becomes 0x0B00 for EightThirds and 0x0BF0
  // for TwoThirds, then is multiplied by 3, and by 256 for level units.
  EXPECT_EQ(Q1A2RangeMaximum(Q1A2Scale::EightThirds, 0x0BFF), 0x0B00 * 3 * 256);
  EXPECT_EQ(Q1A2RangeMaximum(Q1A2Scale::TwoThirds, 0x0BFF), 0x0BF0 * 3 * 256);
  // -0x1000 times 3/2 is -0x1800.
  EXPECT_EQ(Q1A2RangeMinimum(Q1A2Scale::TwoThirds, -0x1000), -0x1800 * 256);
}

TEST(Q1A2MuteLed, Matrix) {
  struct Case {
    BYTE mute;
    bool reverse;
    USHORT value;
  };
  // The result is 0x30 when muted without reverse or unmuted with reverse, otherwise 0x10; a mute
  // value of 2 counts as muted.
  for (const Case& c : {Case{1, false, 0x30}, Case{0, false, 0x10}, Case{1, true, 0x10}, Case{0, true, 0x30},
                        Case{2, false, 0x30}})
    EXPECT_EQ(Q1A2MuteLedValue(c.mute, c.reverse), c.value) << int(c.mute) << c.reverse;
}

TEST(Q1A2Output, RoutingJacksAndSelectorCodes) {
  Q1A2Routing r{};
  ASSERT_TRUE(Q1A2TypeRouting(1, &r));
  EXPECT_EQ((std::vector<USHORT>{r.control2, r.control1, r.control0}), (std::vector<USHORT>{0xE000, 2, 0}));
  ASSERT_TRUE(Q1A2TypeRouting(2, &r));
  EXPECT_EQ(r.control2, 0xFFE0);
  ASSERT_TRUE(Q1A2TypeRouting(3, &r));
  EXPECT_EQ((std::vector<USHORT>{r.control2, r.control1, r.control0}), (std::vector<USHORT>{0xE7F8, 0, 0x8000}));
  // Only types 1 to 3 have a routing; any other type returns false.
  EXPECT_FALSE(Q1A2TypeRouting(4, &r));

  EXPECT_EQ(Q1A2JackCount(1, true), 4u);
  EXPECT_EQ(Q1A2JackCount(1, false), 3u);
  EXPECT_EQ(Q1A2JackCount(3, true), 1u);
  // A type without jacks reports 0.
  EXPECT_EQ(Q1A2JackCount(7, true), 0u);
  JackRecord jacks[4] = {};
  // The two 0xCu and 0x600u mappings and the 0xFF8000 colour below come from the fixed jack table
  // for type 1.
  ASSERT_EQ(Q1A2Jacks(1, true, 1, false, sizeof(jacks), jacks), STATUS_SUCCESS);
  EXPECT_EQ(jacks[1].ChannelMapping, 0xCu);
  EXPECT_EQ(jacks[1].Color, 0xFF8000u);
  EXPECT_EQ(jacks[3].ChannelMapping, 0x600u);
  EXPECT_EQ(jacks[3].IsConnected, 1u);
  ASSERT_EQ(Q1A2Jacks(3, true, 1, false, sizeof(jacks), jacks), STATUS_SUCCESS);
  EXPECT_EQ(jacks[0].ConnectionType, 5u);
  EXPECT_EQ(jacks[0].IsConnected, 0u);  // S/PDIF while speakers are selected
  ASSERT_EQ(Q1A2Jacks(3, true, 1, true, sizeof(jacks), jacks), STATUS_SUCCESS);
  EXPECT_EQ(jacks[0].IsConnected, 1u);  // "SetJackConnect"
  JackRecord small[2];
  // Filled with 0xAB to show that a refused call writes nothing.
  std::memset(small, 0xAB, sizeof(small));
  EXPECT_EQ(Q1A2Jacks(1, false, 1, false, sizeof(small), small), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(small[0].ChannelMapping, 0xABABABABu);
  // A zero size is an invalid parameter, not a buffer too small.
  EXPECT_EQ(Q1A2Jacks(1, false, 1, false, 0, small), STATUS_INVALID_PARAMETER);

  const std::vector<std::pair<ULONG, UCHAR>> codes = {{2, 4}, {8, 1}, {15, 2}, {16, 3}, {9, 0}};
  // Source 9 gives code 0.
  for (auto [source, code] : codes) EXPECT_EQ(Q1A2SelectorChipCode(source), code) << source;
}

}  // namespace

// --- The scaled units and unit 11's switch on the simulated device ---

#include "driver/new_object.h"
#include "tests/driver/usb/usb_fixture.h"

namespace qm::driver_usb_test {
namespace {

using qm::usb::ControlTarget;
using qm::usb::ControlValue;

class Q1A2UnitTest : public UsbAdapterTest {
 protected:
  // Each test gets a started adapter on the small UAC1 device, with string 0x50 set to "Speaker".
  void SetUp() override {
    UsbAdapterTest::SetUp();
    auto set = qm::usb::test::SmallUac1Device();
    set.strings[0x50] = u"Speaker";
    Plug(std::move(set));
    ASSERT_EQ(Start(), STATUS_SUCCESS);
  }
  // Releases each entity the test created, then tears the adapter down.
  void TearDown() override {
    for (CUacEntity* entity : keep_) static_cast<CTopoNode*>(entity)->Release();
    keep_.clear();
    UsbAdapterTest::TearDown();
  }
  template <class T>
  T* Entity(const std::vector<UCHAR>& d) {
    // The entity id is byte 3 of its descriptor; the reference is kept until TearDown.
    T* entity = NewCountedObject<T>(NonPagedPool, PoolTag("Test"), nullptr, d[3]);
    keep_.push_back(entity);
    EXPECT_EQ(entity->SetDescriptor(d.data(), static_cast<IUsbDevice*>(adapter_)), STATUS_SUCCESS);
    return entity;
  }
  void SetVolume(UCHAR channel, SHORT cur, SHORT min, SHORT max) {
    ControlValue v;
    v.cur = {static_cast<uint8_t>(cur), static_cast<uint8_t>(cur >> 8)};
    v.min = {static_cast<uint8_t>(min), static_cast<uint8_t>(min >> 8)};
    v.max = {static_cast<uint8_t>(max), static_cast<uint8_t>(max >> 8)};
    // The resolution 0x0100 is 1 dB in 1/256 dB register units.
    v.res = {0x00, 0x01};
    // Values are stored for entity 2 on interface 0, the unit described in the tests' descriptors.
    device_->SetControl(ControlTarget{ControlTarget::Kind::kInterface, 0, 2}, FU_VOLUME_CONTROL, channel, v);
  }
  std::vector<CUacEntity*> keep_;
};

TEST_F(Q1A2UnitTest, ScaledLevelsAndRanges) {
  // A 10-byte UAC1 feature unit, id 2 fed by 1, with one-byte controls: channel 0 has mute (0x01),
  // channels 1 and 2 have volume (0x02).
  const std::vector<UCHAR> d = {10, 0x24, 6, 2, 1, 1, 0x01, 0x02, 0x02, 0};
  for (UCHAR ch : {1, 2}) SetVolume(ch, -10 * 256, -0x2000, 0x0BFF);
  auto* e = Entity<CQ1A2VendorUnitE>(d);
  LONG level = 0;
  ASSERT_EQ(e->GetLevel(FU_VOLUME_CONTROL, 0, &level), STATUS_SUCCESS);
  EXPECT_EQ(level, -15 * 65536);
  ASSERT_EQ(e->SetLevel(FU_VOLUME_CONTROL, 0, -15 * 65536), STATUS_SUCCESS);
  // -10 dB in register units is -0x0A00, little-endian 0x00, 0xF6.
  EXPECT_EQ(device_->RequestLog().back().data, (std::vector<uint8_t>{0x00, 0xF6}));  // -10 dB
  LONG maximum = 0, minimum = 0, step = 0;
  ASSERT_EQ(e->GetRange(FU_VOLUME_CONTROL, &maximum, &minimum, &step), STATUS_SUCCESS);
  EXPECT_EQ(maximum, 0x0BF0 * 3 * 256);
  // The device minimum -0x2000 times 3/2 is -0x3000.
  EXPECT_EQ(minimum, -0x3000 * 256);
  // The 0x0100 resolution times 3/2 is 0x180, and times 256 is 0x18000.
  EXPECT_EQ(step, 0x18000);
  // The range is read from channel 1 (low byte) of the volume control (high byte 2).
  EXPECT_EQ(device_->RequestLog().back().setup.wValue, 0x0201);

  SetVolume(1, -8 * 256, -0x2000, 0x0BFF);
  auto* b = Entity<CQ1A2VendorUnitB>(d);
  ASSERT_EQ(b->GetLevel(FU_VOLUME_CONTROL, 0, &level), STATUS_SUCCESS);
  EXPECT_EQ(level, -3 * 65536);
  ASSERT_EQ(b->GetRange(FU_VOLUME_CONTROL, &maximum, &minimum, &step), STATUS_SUCCESS);
  EXPECT_EQ(maximum, 0x0B00 * 3 * 256);
  // -0x2000 times 3/8 is -0x0C00.
  EXPECT_EQ(minimum, -0x0C00 * 256);
}

TEST_F(Q1A2UnitTest, UnitElevenSendsItsSwitchWithTheExtraBits) {
  const std::vector<UCHAR> d = {10, 0x24, 6, 2, 1, 1, 0x01, 0x02, 0x02, 0};
  auto* unit = Entity<CQ1A2VendorUnitD>(d);
  // The interface is found through the unit's CTopoNode base, as the device finds it.
  PTOPONODE asNode = static_cast<CTopoNode*>(unit);  // as the device finds it
  InterfaceRef<IQ1A2SwitchValue> poll(asNode, IID_IQ1A2SwitchValue);
  ASSERT_TRUE(poll);
  ASSERT_EQ(unit->SetSwitch(FU_MUTE_CONTROL, 0, 0), STATUS_SUCCESS);
  ASSERT_EQ(poll->SetQ1A2SwitchValue(1), STATUS_SUCCESS);
  EXPECT_EQ(device_->RequestLog().back().data, (std::vector<uint8_t>{1}));
  // Mute control (high byte 1) on channel 0.
  EXPECT_EQ(device_->RequestLog().back().setup.wValue, 0x0100);
  ASSERT_EQ(poll->SetQ1A2SwitchValue(0), STATUS_SUCCESS);
  EXPECT_EQ(device_->RequestLog().back().data, (std::vector<uint8_t>{0}));
  BYTE value = 9;
  ASSERT_EQ(unit->GetSwitch(FU_MUTE_CONTROL, 0, &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 0);
  // Channel 1's control byte has only the volume bit, so mute on it is refused.
  EXPECT_EQ(unit->SetSwitch(FU_MUTE_CONTROL, 1, 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(unit->GetSwitch(FU_MUTE_CONTROL, 0, nullptr), STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace qm::driver_usb_test
