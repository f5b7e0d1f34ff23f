// The Q1A1 and Q1A3 chips' feature units: the conversion of every unit with round trips over its
// fixed range, the edge values, the channel rules (switches on channel 0 only, the iFeature byte
// never a channel), the fixed ranges after the device's three reads, and the nodes they build.
#include "driver/usb/chip_entities.h"

#include <gtest/gtest.h>

#include <vector>

#include "driver/new_object.h"
#include "driver/usb/uac1_entities.h"
#include "tests/driver/usb/usb_fixture.h"

namespace qm::driver_usb_test {
namespace {

using Bytes = std::vector<UCHAR>;
using qm::usb::ControlTarget;
using qm::usb::ControlValue;

// Each row pins three values for one unit: the level the client sets, the raw SHORT the unit
// sends, and the level that raw value reads back as. Where the last two differ, the write is
// lossy.
TEST(ChipUnitConversion, EdgeValues) {
  struct Case {
    ChipUnit unit;
    LONG level;      // set
    SHORT raw;       // sent
    LONG readBack;   // what the raw value reads as
  };
  // Levels are fixed point with 0x10000 per dB. So 0x210000 is 33 dB, 0x18000 is 1.5 dB, and -192
  // * 256 is -0.75 dB.
  const LONG dB = 0x10000;
  const Case cases[] = {
      {ChipUnit::Q1A1Unit9, 0, 0, 0},
      {ChipUnit::Q1A1Unit9, -192 * 256, -256, -192 * 256},  // -0.75 dB
      {ChipUnit::Q1A1Unit9, -33 * dB, -9472, -9472 * 256},  // no row lies below the last one
      {ChipUnit::Q1A1Unit13, 0x168000, 11 * 256, 0x168000},
      {ChipUnit::Q1A1Unit13, -36 * dB, -28 * 256, -36 * dB},
      {ChipUnit::Q1A1Unit10, 6 * dB, -15 * 256, 6 * dB},  // reads back as written
      {ChipUnit::Q1A1Unit10, 33 * dB, 3 * 256, 33 * dB},
      {ChipUnit::Q1A1Unit10, -6 * dB, -23 * 256, -6 * dB},
      {ChipUnit::Q1A3Unit9, -10 * dB, -1936, -10 * dB},
      {ChipUnit::Q1A3Unit13, -0xD8000, 0, -0xD8000},
      {ChipUnit::Q1A3Unit13, 9 * dB, 5760, 9 * dB},
      {ChipUnit::Q1A3Unit10, 0x168000, 0x1680, 0x168000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(ChipRawFromLevel(c.unit, c.level), c.raw);
    EXPECT_EQ(ChipLevelFromRaw(c.unit, c.raw), c.readBack);
  }
  // Raw 0 on this unit reads as -0xD8000 (-13.5 dB). Raw 3456, which none of the rows above sends,
  // reads as level 0.
  EXPECT_EQ(ChipLevelFromRaw(ChipUnit::Q1A3Unit13, 3456), 0);
  // Reading is direction-independent: the raw -256 that the -0.75 dB write produced converts back
  // to the same level without a write first.
  EXPECT_EQ(ChipLevelFromRaw(ChipUnit::Q1A1Unit9, -256), -192 * 256);
  for (ChipUnit unit : {ChipUnit::Q1A1Unit9, ChipUnit::Q1A1Unit10, ChipUnit::Q1A1Unit13, ChipUnit::Q1A3Unit9,
                        ChipUnit::Q1A3Unit10, ChipUnit::Q1A3Unit13}) {
    // Raw -0x8000 is the UAC1 silence value, and it maps to and from LEVEL_MINUS_INFINITY on every
    // unit, table-driven or not.
    EXPECT_EQ(ChipLevelFromRaw(unit, -0x8000), LEVEL_MINUS_INFINITY);
    EXPECT_EQ(ChipRawFromLevel(unit, LEVEL_MINUS_INFINITY), -0x8000);
  }
}

TEST(ChipUnitConversion, EveryStepOfTheRangeRoundTrips) {
  // Q1A1 unit 9 converts through its table: each row's exposed level is a fixed point.
  for (ULONG i = 0; i + 1 < Q1A1_UNIT9_ROWS; ++i) {
    const LONG level = Q1A1Unit9Exposed[i] * 256;
    EXPECT_EQ(ChipLevelFromRaw(ChipUnit::Q1A1Unit9, ChipRawFromLevel(ChipUnit::Q1A1Unit9, level)), level) << i;
  }
  for (ChipUnit unit : {ChipUnit::Q1A1Unit10, ChipUnit::Q1A1Unit13, ChipUnit::Q1A3Unit9, ChipUnit::Q1A3Unit10,
                        ChipUnit::Q1A3Unit13}) {
    const ChipLevelRange range = ChipUnitRange(unit);
    int steps = 0;
    // The loop variable is LONGLONG so that adding the step past a maximum near the LONG limit
    // cannot wrap around and loop forever.
    for (LONGLONG level = range.minimum; level <= range.maximum; level += range.step, ++steps) {
      const SHORT raw = ChipRawFromLevel(unit, static_cast<LONG>(level));
      EXPECT_EQ(ChipLevelFromRaw(unit, raw), level) << static_cast<int>(unit) << " at " << level;
      // A save and restore cycle keeps the level.
      EXPECT_EQ(ChipRawFromLevel(unit, ChipLevelFromRaw(unit, raw)), raw);
    }
    // Requiring more than nine steps keeps a range that collapsed to one or two steps from passing
    // the round trip trivially.
    EXPECT_GT(steps, 9);
  }
}

class ChipUnitTest : public UsbAdapterTest {
 protected:
  // Every test starts with the small device plugged and started. The request log is cleared
  // afterwards, so the log holds only the unit's own requests.
  void SetUp() override {
    UsbAdapterTest::SetUp();
    auto set = qm::usb::test::SmallUac1Device();
    set.strings[0x50] = u"Speaker";
    Plug(std::move(set));
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    device_->ClearRequestLog();
  }
  void TearDown() override {
    // Entities made by Entity<T> are held until teardown and released through their CTopoNode
    // reference count before the adapter fixture tears down.
    for (CUacEntity* entity : keep_) static_cast<CTopoNode*>(entity)->Release();
    keep_.clear();
    UsbAdapterTest::TearDown();
  }
  PUNKNOWN DeviceObject() { return static_cast<IUsbDevice*>(adapter_); }
  // The adapter's UAC device viewed as IAdapterCommon, which the Init helpers below take.
  PADAPTERCOMMON Hal() { return static_cast<IAdapterCommon*>(static_cast<CUac1Device*>(adapter_->UacDevice())); }
  template <class T>
  T* Entity(const Bytes& d) {
    // The constructor's id is the descriptor's bUnitID (d[3]), so the requests the unit sends
    // reach the control that SetRaw programs.
    T* entity = NewCountedObject<T>(NonPagedPool, PoolTag("Test"), nullptr, d[3]);  // requests go to bUnitID
    keep_.push_back(entity);
    EXPECT_EQ(entity->SetDescriptor(d.data(), DeviceObject()), STATUS_SUCCESS);
    return entity;
  }
  // Programs a two-byte control on the target unit 2 answers on. The current value is
  // little-endian, the minimum is 0x8000, the maximum is 0x7FFF and the resolution is 0x0100.
  void SetRaw(UCHAR selector, UCHAR channel, SHORT cur) {
    ControlValue v;
    v.cur = {static_cast<uint8_t>(cur), static_cast<uint8_t>(cur >> 8)};
    v.min = {0x00, 0x80};
    v.max = {0xFF, 0x7F};
    v.res = {0x00, 0x01};
    device_->SetControl(ControlTarget{ControlTarget::Kind::kInterface, 0, 2}, selector, channel, v);
  }
  std::vector<CUacEntity*> keep_;
};

TEST_F(ChipUnitTest, LevelsGoThroughTheDeviceOnTheLogicalChannel) {
  // Mute on the master; volume on channels 1 and 2; bControlSize 1; iFeature 0x05.
  const Bytes d = {10, 0x24, 6, 2, 1, 1, 0x01, 0x02, 0x02, 0x05};
  // Device channels 1 and 2 back logical channels 0 and 1. Raw -15 * 256 on channel 1 is what the
  // 6 dB read below decodes.
  SetRaw(FU_VOLUME_CONTROL, 1, -15 * 256);
  SetRaw(FU_VOLUME_CONTROL, 2, 0);
  auto* unit = Entity<CQ1A1FeatureUnit10>(d);
  ULONG count = 0;
  ASSERT_EQ(unit->LevelChannelCount(FU_VOLUME_CONTROL, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 2u);  // the iFeature byte (0x05) is no third channel
  ASSERT_EQ(static_cast<IFeatureUnitSwitch*>(unit)->GetControlChannelCount(FU_MUTE_CONTROL, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 1u);
  LONG level = 0;
  ASSERT_EQ(unit->GetLevel(FU_VOLUME_CONTROL, 0, &level), STATUS_SUCCESS);
  EXPECT_EQ(level, 6 * 0x10000);
  // wValue carries the volume selector (2) in its high byte and the device channel in its low
  // byte. So logical channel 0 went out as channel 1.
  EXPECT_EQ(device_->RequestLog().back().setup.wValue, 0x0201);
  ASSERT_EQ(unit->SetLevel(FU_VOLUME_CONTROL, 1, 33 * 0x10000), STATUS_SUCCESS);
  // Logical channel 1 goes out as device channel 2. The 33 dB write is sent as raw 3 * 256,
  // little-endian.
  EXPECT_EQ(device_->RequestLog().back().setup.wValue, 0x0202);
  EXPECT_EQ(device_->RequestLog().back().data, (std::vector<uint8_t>{0x00, 0x03}));
  ASSERT_EQ(unit->GetLevel(FU_VOLUME_CONTROL, 1, &level), STATUS_SUCCESS);
  EXPECT_EQ(level, 33 * 0x10000);
  // Only logical channels 0 and 1 exist, so channel 2 is refused, as is a null output pointer.
  EXPECT_EQ(unit->GetLevel(FU_VOLUME_CONTROL, 2, &level), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(unit->GetLevel(FU_VOLUME_CONTROL, 0, nullptr), STATUS_INVALID_PARAMETER);
  // Switches: channel 0 only, whatever the bits say.
  BYTE value = 0;
  const size_t before = device_->RequestLog().size();
  EXPECT_EQ(unit->GetSwitch(FU_MUTE_CONTROL, 1, &value), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(unit->SetSwitch(FU_MUTE_CONTROL, 1, 1), STATUS_INVALID_PARAMETER);
  // Both refusals happen before any request reaches the device.
  EXPECT_EQ(device_->RequestLog().size(), before);
  // The range: the device's three reads, then the unit's fixed range.
  device_->ClearRequestLog();
  LONG maximum = 0, minimum = 0, step = 0;
  // The device reports 0x8000..0x7FFF, but the unit answers with its own fixed range (33 dB to -6
  // dB in 1.5 dB steps).
  ASSERT_EQ(unit->GetRange(FU_VOLUME_CONTROL, &maximum, &minimum, &step), STATUS_SUCCESS);
  EXPECT_EQ(maximum, 0x210000);
  EXPECT_EQ(minimum, -0x60000);
  EXPECT_EQ(step, 0x18000);
  ASSERT_EQ(device_->RequestLog().size(), 3u);
  // In UAC1 terms the first read is GET_MAX (0x83) and the third is GET_RES (0x84).
  EXPECT_EQ(device_->RequestLog()[0].setup.bRequest, 0x83);
  EXPECT_EQ(device_->RequestLog()[2].setup.bRequest, 0x84);
}

TEST_F(ChipUnitTest, BassIsOneByteOnTheQ1A1UnitsAndTwoOnTheQ1A3Units) {
  // bmaControls 0x05 sets mute (bit 0) and bass (bit 2) on the master channel with a one-byte
  // bControlSize.
  const Bytes d = {9, 0x24, 6, 2, 1, 1, 0x05, 0x00, 0};  // mute and bass on the master
  ControlValue bass;
  bass.cur = {0xF8};
  bass.min = {0xD0};
  bass.max = {0x30};
  bass.res = {0x04};
  device_->SetControl(ControlTarget{ControlTarget::Kind::kInterface, 0, 2}, FU_BASS_CONTROL, 0, bass);
  auto* q1a1 = Entity<CQ1A1FeatureUnit13>(d);
  LONG level = 0, maximum = 0, minimum = 0, step = 0;
  ASSERT_EQ(q1a1->GetLevel(FU_BASS_CONTROL, 0, &level), STATUS_SUCCESS);
  // The one-byte bass value 0xF8 is -8 signed, scaled by 16384 per unit (0.25 dB). Minimum 0xD0
  // (-0x30) and resolution 4 scale the same way for the range.
  EXPECT_EQ(level, -8 * 16384);
  ASSERT_EQ(q1a1->GetRange(FU_BASS_CONTROL, &maximum, &minimum, &step), STATUS_SUCCESS);
  EXPECT_EQ(maximum, 0x30 * 16384);
  EXPECT_EQ(minimum, -0x30 * 16384);
  EXPECT_EQ(step, 4 * 16384);
  ASSERT_EQ(q1a1->SetLevel(FU_BASS_CONTROL, 0, 12 * 16384), STATUS_SUCCESS);
  // The Q1A1 unit sends bass as a single byte: 12 * 16384 becomes 12.
  EXPECT_EQ(device_->RequestLog().back().data, (std::vector<uint8_t>{12}));
  bass.cur = {0x00, 0x00};
  device_->SetControl(ControlTarget{ControlTarget::Kind::kInterface, 0, 2}, FU_BASS_CONTROL, 0, bass);
  auto* q1a3 = Entity<CQ1A3FeatureUnit10>(d);
  // The Q1A3 unit sends bass as two bytes: 0x30000 (3 dB) becomes 0x0300, little-endian.
  ASSERT_EQ(q1a3->SetLevel(FU_BASS_CONTROL, 0, 0x30000), STATUS_SUCCESS);
  EXPECT_EQ(device_->RequestLog().back().data, (std::vector<uint8_t>{0x00, 0x03}));
}

TEST_F(ChipUnitTest, InitBuildsMuteAndVolumeNodesAndRefusesBadDescriptors) {
  // A unit with mute and volume (the simulated device's unit 2).
  const Bytes d = {10, 0x24, 6, 2, 1, 1, 0x01, 0x02, 0x02, 0};
  // This unit is constructed with id 0. Init takes the id from the descriptor, which the GetId
  // check below shows.
  auto* unit = NewCountedObject<CQ1A1FeatureUnit10>(NonPagedPool, PoolTag("Test"), nullptr, 0);
  keep_.push_back(unit);
  ASSERT_EQ(InitQ1A1FeatureUnitEntity(unit, d.data(), static_cast<ULONG>(d.size()), DeviceObject(), Hal()),
            STATUS_SUCCESS);
  ULONG nodes = 0;
  unit->GetNodeCount(&nodes);
  ASSERT_EQ(nodes, 2u);
  PTOPONODE volume = nullptr;
  // Node order follows the control bits: mute is node 0 and volume is node 1.
  ASSERT_EQ(unit->GetNodeAt(1, &volume), STATUS_SUCCESS);
  EXPECT_EQ(volume->GetKind(), NodeKindVolume);
  EXPECT_EQ(unit->GetId(), 2u);

  auto* other = NewCountedObject<CQ1A3FeatureUnit9>(NonPagedPool, PoolTag("Test"), nullptr, 0);
  keep_.push_back(other);
  // This descriptor has volume on the master but no mute. Init returns
  // STATUS_INSUFFICIENT_RESOURCES for it.
  const Bytes noMute = {10, 0x24, 6, 2, 1, 1, 0x02, 0x00, 0x00, 0};
  EXPECT_EQ(InitQ1A3FeatureUnitEntity(other, noMute.data(), 10, DeviceObject(), Hal()), STATUS_INSUFFICIENT_RESOURCES);
  // Subtype 2 is an input terminal, not a feature unit, so it is refused as a parameter error.
  const Bytes terminal = {12, 0x24, 2, 9, 1, 1, 0, 2, 3, 0, 0, 0};
  EXPECT_EQ(InitQ1A3FeatureUnitEntity(other, terminal.data(), 12, DeviceObject(), Hal()), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(InitQ1A3FeatureUnitEntity(other, d.data(), 6, DeviceObject(), Hal()), STATUS_UNSUCCESSFUL);  // cut short
  // Without a device object Init refuses the descriptor even though it is valid.
  EXPECT_EQ(InitQ1A3FeatureUnitEntity(other, d.data(), 10, nullptr, Hal()), STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace qm::driver_usb_test
