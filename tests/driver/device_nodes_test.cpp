/*
 * Exercises the audio topology node classes against fake entities and a fake store, checking which
 * values reach the device, which are cached and which are stored. DeviceNodeTest builds single
 * nodes on entities from the fixture's Unit and Entity helpers. It seeds or inspects stored values
 * through Store, Stored and StoredAs, and empties the store between cases with
 * qm::kernel::RegistryReset. TypeSwitchTest builds a whole fake device from a FakeDeviceSpec chain
 * and drives its type selector, so Start must run before anything touches device or typeSelect.
 * NotificationLog collects the value-change announcements that nodes send through a named callback
 * object.
 */
#include "driver/device_nodes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/fake/fake_device.h"
#include "tests/driver/driver_fixture.h"
#include "tests/support/test_support.h"

namespace {

using qm::driver_test::Counted;
using qm::driver_test::DriverTest;
using Call = CFakeEntity::Call;

// Level unit for these tests; levels are written as multiples of it, so 6 * kDb is 0x60000 and -60
// * kDb is -0x3C0000.
constexpr LONG kDb = 65536;

// A callback object that records the node ids of the HalNotifications it receives.
class NotificationLog {
 public:
  // Creates or opens the named callback object with several registrations allowed, then registers
  // a lambda whose context is this object. A NotificationLog must therefore stay at one address
  // while registered, which is why the tests keep it as a local. The lambda keeps only node
  // notifications of the value-changed kind and appends their NodeId to nodes.
  NotificationLog() {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Callback\\NodeTest");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    ExCreateCallback(&object, &attributes, TRUE, TRUE);
    registration = ExRegisterCallback(object, [](PVOID context, PVOID argument, PVOID) {
      auto* n = static_cast<const HalNotification*>(argument);
      if (n->Kind == HAL_NOTIFICATION_NODE && n->Change == HAL_NOTIFICATION_VALUE_CHANGED)
        static_cast<NotificationLog*>(context)->nodes.push_back(n->NodeId);
    }, this);
  }
  // Unregisters first, then releases the reference that ExCreateCallback returned.
  ~NotificationLog() {
    ExUnregisterCallback(registration);
    ObDereferenceObject(object);
  }
  // Passed to SetChannelMode as the object on which nodes announce their changes.
  PCALLBACK_OBJECT object = nullptr;
  PVOID registration = nullptr;
  std::vector<ULONG> nodes;
};

// Adds nothing to EntityTest; the tests below rely on its device_ and on helpers such as Unit,
// Entity, Store and StoredAs.
class DeviceNodeTest : public qm::driver_test::EntityTest {};

TEST_F(DeviceNodeTest, StoredValueNames) {
  struct Case {
    ULONG node, mode, channel;
    const char16_t* name;
  };
  // A name is "Unit", the node id padded to two digits, "_", the mode padded with a space to two
  // characters, "_", then the channel. Wider numbers are not cut, so node 123, mode 16, channel 7
  // give "Unit123_16_7".
  const Case cases[] = {{5, 1, 0, u"Unit05_ 1_0"}, {12, 2, 1, u"Unit12_ 2_1"}, {5, 0, 3, u"Unit05_ 0_3"},
                        {123, 16, 7, u"Unit123_16_7"}};
  for (const Case& c : cases) {
    // Labels each failure with the expected name.
    SCOPED_TRACE(qm::test::U8(c.name));
    BYTE value = 1;
    ASSERT_EQ(WriteChannelSetting(&device_, c.node, c.mode, c.channel, &value, 1), STATUS_SUCCESS);
    EXPECT_TRUE(Stored(c.name));
  }
  LONG level = -5;
  // A node-wide setting has no mode or channel part, so node 7 stores under "Unit07_".
  ASSERT_EQ(WriteNodeSetting(&device_, 7, &level, 4), STATUS_SUCCESS);
  EXPECT_EQ(StoredAs<LONG>(u"Unit07_"), -5);
  // A name that does not fit addresses nothing.
  EXPECT_EQ(WriteChannelSetting(&device_, 2000000000, 2000000000, 0, &level, 4), STATUS_OBJECT_NAME_NOT_FOUND);
  // Reading a name that cannot fit fails with the same status as writing it.
  EXPECT_EQ(ReadChannelSetting(&device_, 2000000000, 2000000000, 0, &level, 4), STATUS_OBJECT_NAME_NOT_FOUND);
  // A null device also reports name-not-found rather than some other status.
  EXPECT_EQ(ReadChannelSetting(nullptr, 1, 0, 0, &level, 4), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(DeviceNodeTest, InitialValuesComeFromTheDeviceThenTheStore) {
  // Three mute channels start at 1 on the device; channel 2 is then set to 0 and channel 1 gets a
  // stored 0, so each channel reaches 0 by a different path.
  CFakeEntity* unit = Unit(FU_MUTE_CONTROL, 3, 1);
  unit->SetDeviceValue(FU_MUTE_CONTROL, 2, 0);
  Store<BYTE>(u"Unit04_ 0_1", 0);
  // The count of 1 makes only the first GetSwitch fail, and the unread channel 0 is left at 0.
  unit->Fail(FakeOp::GetSwitch, STATUS_IO_TIMEOUT, 1);  // the first channel cannot be read
  // Node id 4 gives the stored prefix "Unit04_".
  Counted<CMuteNode> mute(nullptr, 4);
  ASSERT_EQ(mute->InitFromFeatureUnit(unit, FU_MUTE_CONTROL, &device_), STATUS_SUCCESS);
  std::vector<BYTE> values(3);
  for (ULONG c = 0; c < 3; ++c) mute->GetChannelValue(c, &values[c]);
  EXPECT_EQ(values, (std::vector<BYTE>{0, 0, 0})) << "unread: 0; stored: 0; device: 0";
  // Reading the channels during initialisation records no call on the fake.
  EXPECT_TRUE(unit->Calls().empty()) << "initialising sends nothing";

  // Arguments after the channel count read as value, maximum, minimum and step: here -10 * kDb,
  // within 0 and -60 * kDb, in steps of kDb.
  CFakeEntity* volumeUnit = Unit(FU_VOLUME_CONTROL, 2, -10 * kDb, 0, -60 * kDb, kDb);
  Store<LONG>(u"Unit06_ 0_1", 5 * kDb);  // above the maximum: cached as it is
  Counted<CVolumeNode> volume(nullptr, 6);
  ASSERT_EQ(volume->InitFromFeatureUnit(volumeUnit, FU_VOLUME_CONTROL, &device_), STATUS_SUCCESS);
  LONG level = 0;
  // Channel 0 has no stored value, so the device's -10 * kDb stands; channel 1 takes the stored 5
  // * kDb even though it is above the maximum of 0.
  volume->GetChannelLevel(0, &level);
  EXPECT_EQ(level, -10 * kDb);
  volume->GetChannelLevel(1, &level);
  EXPECT_EQ(level, 5 * kDb);
  EXPECT_EQ(volume->GetChannelLevel(2, &level), STATUS_INVALID_PARAMETER) << "no extra entry on device-backed levels";

  CFakeEntity* refusing = Unit(FU_VOLUME_CONTROL, 2);
  // A unit that will not hand out IID_IFeatureUnitLevel fails initialisation with
  // STATUS_INVALID_PARAMETER.
  refusing->Refuse(IID_IFeatureUnitLevel);
  Counted<CVolumeNode> orphan(nullptr, 7);
  EXPECT_EQ(orphan->InitFromFeatureUnit(refusing, FU_VOLUME_CONTROL, &device_), STATUS_INVALID_PARAMETER);
  CFakeEntity* noRange = Unit(FU_VOLUME_CONTROL, 2);
  // Without a count, every range read fails and the node passes STATUS_IO_TIMEOUT up; the orphan
  // node is reused after its first failed init.
  noRange->Fail(FakeOp::GetRange, STATUS_IO_TIMEOUT);
  EXPECT_EQ(orphan->InitFromFeatureUnit(noRange, FU_VOLUME_CONTROL, &device_), STATUS_IO_TIMEOUT);
}

// Each case builds a two-channel node of one switch class with a fresh id counting up from 10, so
// the first case's name is "Unit10_ 0_1", channel 1 in mode 0.
TEST_F(DeviceNodeTest, EachSwitchClassKeepsItsOwnStorageRule) {
  struct Case {
    const char* name;
    ULONG control;
    bool reachesDevice;
    bool keepsRefused;  // caches and stores a value the device refused
  };
  const Case cases[] = {{"mute", FU_MUTE_CONTROL, true, true},
                        {"agc", FU_AGC_CONTROL, true, true},
                        {"loudness", FU_LOUDNESS_CONTROL, true, true},
                        {"vendor switch", FU_VENDOR_SWITCH_CONTROL, true, false},
                        {"chip switch", 0, false, true}};
  ULONG id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CFakeEntity* unit = Unit(c.control, 2);
    CSwitchNode* node = nullptr;
    // Nodes come from NewCountedObject rather than Counted because the class varies per case, and
    // each one is released by hand at the end of its pass.
    if (c.control == FU_MUTE_CONTROL) node = NewCountedObject<CMuteNode>(NonPagedPool, PoolTag("Test"), nullptr, id);
    if (c.control == FU_AGC_CONTROL) node = NewCountedObject<CAgcNode>(NonPagedPool, PoolTag("Test"), nullptr, id);
    if (c.control == FU_LOUDNESS_CONTROL)
      node = NewCountedObject<CLoudnessNode>(NonPagedPool, PoolTag("Test"), nullptr, id);
    if (c.control == FU_VENDOR_SWITCH_CONTROL)
      node = NewCountedObject<CVendorSwitchNode>(NonPagedPool, PoolTag("Test"), nullptr, id);
    // InitStored ties the chip switch to storage only; the unit built above is never called, so
    // its calls and its value stay at 0.
    if (c.control == 0) {
      auto* chip = NewCountedObject<CChipSwitchNode>(NonPagedPool, PoolTag("Test"), nullptr, id);
      ASSERT_EQ(chip->InitStored(0, 2, &device_), STATUS_SUCCESS);
      node = chip;
    } else {
      ASSERT_EQ(node->InitFromFeatureUnit(unit, c.control, &device_), STATUS_SUCCESS);
    }
    // Builds the stored name from the current id, e.g. "Unit13_ 0_1" for the fourth case.
    const std::u16string name = u"Unit" + qm::test::U16(std::to_string(id)) + u"_ 0_1";

    EXPECT_EQ(node->SetChannelValue(1, 1), STATUS_SUCCESS);
    EXPECT_EQ(unit->Calls().size(), c.reachesDevice ? 1u : 0u);
    EXPECT_EQ(unit->Value(c.control, 1), c.reachesDevice ? 1 : 0);
    EXPECT_EQ(StoredAs<BYTE>(name), BYTE{1});

    // Without a count, every SetSwitch now fails, yet SetChannelValue still succeeds. The classes
    // differ only in whether the refused 0 replaces the cached and stored 1.
    unit->Fail(FakeOp::SetSwitch, STATUS_IO_TIMEOUT);
    EXPECT_EQ(node->SetChannelValue(1, 0), STATUS_SUCCESS) << "a device failure is not reported";
    BYTE value = 9;
    node->GetChannelValue(1, &value);
    EXPECT_EQ(value, c.keepsRefused ? 0 : 1);
    EXPECT_EQ(StoredAs<BYTE>(name), BYTE{c.keepsRefused ? BYTE{0} : BYTE{1}});
    // Channel 2 of two is rejected before any device call, so the call count stays where the first
    // set left it.
    EXPECT_EQ(node->SetChannelValue(2, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(unit->Calls().size(), c.reachesDevice ? 2u : 0u) << "out of range reaches nothing";
    // Drops the reference that NewCountedObject returned.
    node->NonDelegatingRelease();
    ++id;
  }
}

// The unit ranges from -0x400000 to 6 * kDb in steps of 0x18000. The node clamps a request to that
// range and sends the clamped value truncated toward zero to a whole step. It caches and stores
// the clamped value, not the sent one.
TEST_F(DeviceNodeTest, LevelsAreClampedAndSentInSteps) {
  CFakeEntity* unit = Unit(FU_VOLUME_CONTROL, 2, 0, 6 * kDb, -0x400000, 0x18000);
  Counted<CVolumeNode> volume(nullptr, 3);
  ASSERT_EQ(volume->InitFromFeatureUnit(unit, FU_VOLUME_CONTROL, &device_), STATUS_SUCCESS);
  LONG level = 0;
  struct Case {
    LONG requested, sent, cached;
  };
  // -0x20000 / 0x18000 is -1.33, truncated to -1 step, so -0x18000 is sent. 9 * kDb clamps to
  // 0x60000, exactly 4 steps. -0x7FFFFFFF clamps to -0x400000, which is -42.67 steps and is sent
  // as -42 * 0x18000 = -0x3F0000. Minus infinity passes through unchanged.
  const Case cases[] = {{-0x20000, -0x18000, -0x20000},
                        {9 * kDb, 0x60000, 6 * kDb},
                        {-0x7FFFFFFF, -0x3F0000, -0x400000},
                        {LEVEL_MINUS_INFINITY, LEVEL_MINUS_INFINITY, LEVEL_MINUS_INFINITY}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    // Clears the fake's record so that each case sees exactly one SetLevel.
    unit->ClearCalls();
    EXPECT_EQ(volume->SetChannelLevel(0, c.requested), STATUS_SUCCESS);
    EXPECT_EQ(unit->Calls(), (std::vector<Call>{{FakeOp::SetLevel, FU_VOLUME_CONTROL, 0, c.sent}}));
    volume->GetChannelLevel(0, &level);
    EXPECT_EQ(level, c.cached);
    EXPECT_EQ(StoredAs<LONG>(u"Unit03_ 0_0"), c.cached);
  }
  // Fails only the next SetLevel; the node still returns success but keeps the previous minus
  // infinity in both cache and store.
  unit->Fail(FakeOp::SetLevel, STATUS_IO_TIMEOUT, 1);
  EXPECT_EQ(volume->SetChannelLevel(0, 0), STATUS_SUCCESS);
  volume->GetChannelLevel(0, &level);
  EXPECT_EQ(level, LEVEL_MINUS_INFINITY) << "a refused level leaves the cache";
  EXPECT_EQ(StoredAs<LONG>(u"Unit03_ 0_0"), LEVEL_MINUS_INFINITY) << "and the store";
  // Channel 2 is past the two channels.
  EXPECT_EQ(volume->SetChannelLevel(2, 0), STATUS_INVALID_PARAMETER);
}

// A step of 0 skips the division, so -0x12345 reaches the device as requested. With a minimum
// above the maximum no clamp applies, and 3 * kDb, a whole number of 0x100 steps, is sent
// unchanged.
TEST_F(DeviceNodeTest, RangesWithoutStepOrOrderReachNoDivisionOrClamp) {
  CFakeEntity* noStep = Unit(FU_VOLUME_CONTROL, 1, 0, 0, -10 * kDb, 0);
  Counted<CVolumeNode> a(nullptr, 1);
  ASSERT_EQ(a->InitFromFeatureUnit(noStep, FU_VOLUME_CONTROL, &device_), STATUS_SUCCESS);
  EXPECT_EQ(a->SetChannelLevel(0, -0x12345), STATUS_SUCCESS);
  EXPECT_EQ(noStep->Value(FU_VOLUME_CONTROL, 0), -0x12345);
  CFakeEntity* reversed = Unit(FU_VOLUME_CONTROL, 1, 0, -10 * kDb, 0, 0x100);
  Counted<CVolumeNode> b(nullptr, 2);
  ASSERT_EQ(b->InitFromFeatureUnit(reversed, FU_VOLUME_CONTROL, &device_), STATUS_SUCCESS);
  EXPECT_EQ(b->SetChannelLevel(0, 3 * kDb), STATUS_SUCCESS);
  EXPECT_EQ(reversed->Value(FU_VOLUME_CONTROL, 0), 3 * kDb) << "a range with minimum above maximum clamps nothing";
}

TEST_F(DeviceNodeTest, MinusInfinityPerLevelClass) {
  const LONG minimum = -0x350000, step = 0x100000;  // the minimum truncated to the step: −0x300000
  CFakeEntity* bassUnit = Unit(FU_BASS_CONTROL, 1, 0, 0x100000, minimum, step);
  Counted<CBassNode> bass(nullptr, 1);
  ASSERT_EQ(bass->InitFromFeatureUnit(bassUnit, FU_BASS_CONTROL, &device_), STATUS_SUCCESS);
  ASSERT_EQ(bass->SetChannelLevel(0, LEVEL_MINUS_INFINITY), STATUS_SUCCESS);
  EXPECT_EQ(bassUnit->Value(FU_BASS_CONTROL, 0), -0x300000) << "the device gets the minimum";
  LONG level = 0;
  bass->GetChannelLevel(0, &level);
  EXPECT_EQ(level, LEVEL_MINUS_INFINITY) << "the cache keeps minus infinity";

  // A three-channel gain pad with the same range differs only in what it caches for minus
  // infinity.
  CFakeEntity* padUnit = Unit(FU_INPUT_GAIN_PAD_CONTROL, 3, 0, 0x100000, minimum, step);
  Counted<CInputGainPadNode> pad(nullptr, 2);
  ASSERT_EQ(pad->InitFromFeatureUnit(padUnit, FU_INPUT_GAIN_PAD_CONTROL, &device_), STATUS_SUCCESS);
  ASSERT_EQ(pad->SetChannelLevel(1, LEVEL_MINUS_INFINITY), STATUS_SUCCESS);
  pad->GetChannelLevel(1, &level);
  EXPECT_EQ(level, minimum) << "the gain pad caches the minimum";
  // Every channel at once; the first device failure ends the walk.
  ASSERT_EQ(pad->SetChannelLevel(ALL_CHANNELS, 0x80000), STATUS_SUCCESS);
  // 0x80000 is half a step of 0x100000, so the truncated value sent to every channel is 0.
  for (ULONG c = 0; c < 3; ++c) EXPECT_EQ(padUnit->Value(FU_INPUT_GAIN_PAD_CONTROL, c), 0);
  // The cache holds the requested 0x80000, not the 0 that was sent.
  pad->GetChannelLevel(ALL_CHANNELS, &level);
  EXPECT_EQ(level, 0x80000) << "read as channel 0";
  padUnit->ClearCalls();
  // With every SetLevel failing, the walk stops after channel 0's call and still reports success.
  padUnit->Fail(FakeOp::SetLevel, STATUS_IO_TIMEOUT);
  EXPECT_EQ(pad->SetChannelLevel(ALL_CHANNELS, 0), STATUS_SUCCESS);
  EXPECT_EQ(padUnit->Calls().size(), 1u);
}

// A six-channel volume at -kDb on every channel. Node id 5 gives names "Unit05_" plus mode and
// channel, and the keys with mode 2 are the ones read once headphone mode is chosen.
TEST_F(DeviceNodeTest, ChannelModeLoadsAppliesAndAnnounces) {
  CFakeEntity* unit = Unit(FU_VOLUME_CONTROL, 6, -kDb, 0, -60 * kDb, kDb);
  Counted<CVolumeNode> volume(nullptr, 5);
  ASSERT_EQ(volume->InitFromFeatureUnit(unit, FU_VOLUME_CONTROL, &device_), STATUS_SUCCESS);
  Store<LONG>(u"Unit05_ 2_0", -20 * kDb);
  Store<LONG>(u"Unit05_ 2_3", -30 * kDb);  // channel 3 is not loaded in headphone mode
  NotificationLog log;
  unit->ClearCalls();
  // Only channels 0 and 1 are sent: channel 0 takes its stored -20 * kDb, while channel 1 has no
  // stored value and resends its cached -kDb.
  ASSERT_EQ(volume->SetChannelMode(StreamTypeHeadphones, log.object), STATUS_SUCCESS);
  EXPECT_EQ(unit->Calls(), (std::vector<Call>{{FakeOp::SetLevel, FU_VOLUME_CONTROL, 0, -20 * kDb},
                                              {FakeOp::SetLevel, FU_VOLUME_CONTROL, 1, -kDb}}));
  EXPECT_EQ(StoredAs<LONG>(u"Unit05_ 2_1"), -kDb) << "applied values are stored under the new mode";
  LONG level = 0;
  // Channel 3's cache keeps -kDb because the stored -30 * kDb is not loaded.
  volume->GetChannelLevel(3, &level);
  EXPECT_EQ(level, -kDb);
  // The mode change is announced once, carrying node id 5.
  EXPECT_EQ(log.nodes, std::vector<ULONG>{5});

  // Restore writes every channel again, whatever the mode.
  unit->ClearCalls();
  // All six channels are sent, channel 0 now with the -20 * kDb loaded by the mode change.
  EXPECT_EQ(volume->RestoreSettings(), STATUS_SUCCESS);
  EXPECT_EQ(unit->Calls().size(), 6u);
  EXPECT_EQ(unit->Calls()[0].value, -20 * kDb);
  // A node that never ran InitFromFeatureUnit has nothing to restore.
  Counted<CVolumeNode> empty(nullptr, 6);
  EXPECT_EQ(empty->RestoreSettings(), STATUS_INVALID_PARAMETER);
}

TEST_F(DeviceNodeTest, SaveSettingsReadsTheDevice) {
  // Channel 1 starts at -0x17F00, just under one step of 0x18000.
  CFakeEntity* unit = Unit(FU_VOLUME_CONTROL, 2, -0x18000 + 0x100, 0, -60 * kDb, 0x18000);
  Counted<CVolumeNode> volume(nullptr, 1);
  ASSERT_EQ(volume->InitFromFeatureUnit(unit, FU_VOLUME_CONTROL, &device_), STATUS_SUCCESS);
  // The device now holds -0x18000 on channel 0 while the cache keeps -0x20000.
  ASSERT_EQ(volume->SetChannelLevel(0, -0x20000), STATUS_SUCCESS);  // device −0x18000
  // A reported value counts as unchanged when it equals the cached level truncated to a step, so 0
  // matches -0x17F00 and -0x18000 matches -0x20000.
  unit->SetDeviceValue(FU_VOLUME_CONTROL, 1, 0);  // the cached −0x17F00 truncated toward zero
  // Empties the store, so any entry found afterwards was written by SaveSettings.
  qm::kernel::RegistryReset();
  EXPECT_EQ(volume->SaveSettings(), STATUS_UNSUCCESSFUL) << "the device reports the cached levels: no event";
  EXPECT_FALSE(Stored(u"Unit01_ 0_0"));
  EXPECT_FALSE(Stored(u"Unit01_ 0_1"));
  // A real change on channel 0 makes SaveSettings succeed and store the reported -3 * kDb.
  unit->SetDeviceValue(FU_VOLUME_CONTROL, 0, -3 * kDb);
  EXPECT_EQ(volume->SaveSettings(), STATUS_SUCCESS);
  EXPECT_EQ(StoredAs<LONG>(u"Unit01_ 0_0"), -3 * kDb);

  CFakeEntity* muteUnit = Unit(FU_MUTE_CONTROL, 2);
  Counted<CMuteNode> mute(nullptr, 2);
  ASSERT_EQ(mute->InitFromFeatureUnit(muteUnit, FU_MUTE_CONTROL, &device_), STATUS_SUCCESS);
  // The device's 1 on channel 1 is read back and stored.
  muteUnit->SetDeviceValue(FU_MUTE_CONTROL, 1, 1);
  EXPECT_EQ(mute->SaveSettings(), STATUS_SUCCESS);
  EXPECT_EQ(StoredAs<BYTE>(u"Unit02_ 0_1"), BYTE{1});
  // A failing read ends the save with the read's own status.
  muteUnit->Fail(FakeOp::GetSwitch, STATUS_IO_TIMEOUT);
  EXPECT_EQ(mute->SaveSettings(), STATUS_IO_TIMEOUT);
}

TEST_F(DeviceNodeTest, VolumeSaveSettingsKeepsEveryChangedChannel) {
  struct Case {
    const char* name;
    LONG left, right;  // what the device reports
    NTSTATUS status;
  };
  // Both channels of every fresh node cache this value; the device then reports the case's left
  // and right, and only a case where neither differs returns STATUS_UNSUCCESSFUL.
  const LONG cached = -10 * kDb;
  const Case cases[] = {{"neither changed", cached, cached, STATUS_UNSUCCESSFUL},
                        {"the left alone", -3 * kDb, cached, STATUS_SUCCESS},
                        {"the right alone", cached, -3 * kDb, STATUS_SUCCESS},
                        {"both", -3 * kDb, -4 * kDb, STATUS_SUCCESS}};
  const char16_t* names[] = {u"Unit01_ 0_0", u"Unit01_ 0_1"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qm::kernel::RegistryReset();
    CFakeEntity* unit = Unit(FU_VOLUME_CONTROL, 2, cached, 0, -60 * kDb, kDb);
    Counted<CVolumeNode> volume(nullptr, 1);
    ASSERT_EQ(volume->InitFromFeatureUnit(unit, FU_VOLUME_CONTROL, &device_), STATUS_SUCCESS);
    unit->SetDeviceValue(FU_VOLUME_CONTROL, 0, c.left);
    unit->SetDeviceValue(FU_VOLUME_CONTROL, 1, c.right);
    EXPECT_EQ(volume->SaveSettings(), c.status);
    const LONG reported[] = {c.left, c.right};
    for (ULONG channel = 0; channel < 2; ++channel) {
      LONG level = 0;
      // The cache takes every reported value, while the store gets only the channels that changed.
      volume->GetChannelLevel(channel, &level);
      EXPECT_EQ(level, reported[channel]) << channel;
      if (reported[channel] == cached) {
        EXPECT_FALSE(Stored(names[channel])) << "an unchanged channel is not stored again";
      } else {
        EXPECT_EQ(StoredAs<LONG>(names[channel]), reported[channel]);
      }
    }
  }
}

// Inputs are numbered 1 to 3; a stored selection wins over the device's but is clamped to that
// range.
TEST_F(DeviceNodeTest, SelectorClampsItsInputAndStoresSelections) {
  struct Case {
    std::optional<ULONG> stored;
    ULONG device;
    ULONG selected;
  };
  // No stored value keeps the device's 2; a stored 0 clamps up to 1; a stored 7 clamps down to 3,
  // ignoring the device's 1.
  const Case cases[] = {{std::nullopt, 2, 2}, {0, 2, 1}, {7, 1, 3}};
  for (const Case& c : cases) {
    CFakeEntity* entity = Entity();
    entity->SetInputs(3, c.device);
    // Resets before storing so an earlier case's "Unit08_" cannot leak in.
    qm::kernel::RegistryReset();
    if (c.stored) Store<ULONG>(u"Unit08_", *c.stored);
    Counted<CSelectorNode> selector(nullptr, 8);
    ASSERT_EQ(selector->InitFromEntity(entity, &device_), STATUS_SUCCESS);
    ULONG selected = 0;
    selector->GetSelected(&selected);
    EXPECT_EQ(selected, c.selected);
    EXPECT_EQ(selector->GetSourceCount(), 3u);
  }
  CFakeEntity* entity = Entity();
  entity->SetInputs(3, 1);
  Counted<CSelectorNode> selector(nullptr, 9);
  ASSERT_EQ(selector->InitFromEntity(entity, &device_), STATUS_SUCCESS);
  // 0 and 4 both fall outside 1 to 3.
  EXPECT_EQ(selector->Select(0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(selector->Select(4), STATUS_INVALID_PARAMETER);
  // Fails only the next Select: the status is returned and the cached selection stays at 1.
  entity->Fail(FakeOp::Select, STATUS_IO_TIMEOUT, 1);
  EXPECT_EQ(selector->Select(2), STATUS_IO_TIMEOUT);
  ULONG selected = 0;
  selector->GetSelected(&selected);
  EXPECT_EQ(selected, 1u) << "nothing changes when the device refuses";
  EXPECT_EQ(selector->Select(2), STATUS_SUCCESS);
  EXPECT_EQ(StoredAs<ULONG>(u"Unit09_"), 2u);
  // SaveSettings reads the device's 3 into the cache without writing it; RestoreSettings then
  // sends that cached 3 in a single Select.
  entity->SetSelected(3);
  EXPECT_EQ(selector->SaveSettings(), STATUS_SUCCESS);
  selector->GetSelected(&selected);
  EXPECT_EQ(selected, 3u);
  EXPECT_EQ(StoredAs<ULONG>(u"Unit09_"), 2u) << "a read selection is not stored";
  entity->ClearCalls();
  EXPECT_EQ(selector->RestoreSettings(), STATUS_SUCCESS);
  EXPECT_EQ(entity->Calls(), (std::vector<Call>{{FakeOp::Select, 0, 0, 3}}));
}

TEST_F(DeviceNodeTest, TerminalsFollowTheirEntity) {
  CFakeEntity* entity = Entity();
  // Speaker has one jack, headphones two and S/PDIF none; AsioFlags is set so the copied identity
  // can be checked.
  entity->SetTerminal({StreamTypeSpeaker, StreamTypeHeadphones, StreamTypeSpdif},
                      {{FakeJack(true)}, {FakeJack(false), FakeJack(true)}, {}});
  EndpointInfo identity{};
  identity.AsioFlags = 2;
  Counted<CInputTerminalNode> input(nullptr, 1);
  // An input terminal takes all three types and copies the identity it is given.
  ASSERT_EQ(input->InitFromEntity(entity, &identity), STATUS_SUCCESS);
  ULONG count = 0;
  input->GetTerminalTypeCount(&count);
  EXPECT_EQ(count, 3u);
  EndpointInfo copy{};
  input->GetIdentity(&copy);
  EXPECT_EQ(copy.AsioFlags, 2u);

  // The offset 1 gives this node the headphone type alone, so its jack index 0 holds the two
  // headphone jacks.
  Counted<COutputTerminalNode> headphones(nullptr, 2, 1);
  ASSERT_EQ(headphones->InitFromEntity(entity, &identity), STATUS_SUCCESS);
  ULONG type = 0;
  headphones->GetTerminalType(&type);
  EXPECT_EQ(type, ULONG{StreamTypeHeadphones}) << "stands for the type at its offset";
  headphones->GetTerminalTypeCount(&count);
  EXPECT_EQ(count, 1u);
  headphones->GetJackCount(&count, 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(headphones->GetSourceCount(), 1u);

  // The device reports a third jack: the refresh takes the new count.
  entity->Jacks(1).push_back(FakeJack(true));
  // SaveSettings re-reads the jack count from the entity.
  EXPECT_EQ(headphones->SaveSettings(), STATUS_SUCCESS);
  headphones->GetJackCount(&count, 0);
  EXPECT_EQ(count, 3u);
  // A single failed jack-count read makes SaveSettings return STATUS_INSUFFICIENT_RESOURCES, not
  // the read's status.
  entity->Fail(FakeOp::GetJackCount, STATUS_IO_TIMEOUT, 1);
  EXPECT_EQ(headphones->SaveSettings(), STATUS_INSUFFICIENT_RESOURCES);

  // Offset 3 is past the three types.
  Counted<COutputTerminalNode> beyond(nullptr, 3, 3);
  EXPECT_EQ(beyond->InitFromEntity(entity, &identity), STATUS_INVALID_PARAMETER) << "no fourth type";
  CFakeEntity* tooMany = Entity();
  // Six types are more than an input terminal accepts.
  tooMany->SetTerminal({1, 2, 3, 6, 7, 8});
  Counted<CInputTerminalNode> refused(nullptr, 4);
  EXPECT_EQ(refused->InitFromEntity(tooMany, &identity), STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(DeviceNodeTest, ClockAndMixerFromTheirEntities) {
  CFakeEntity* clockEntity = Entity();
  Counted<CClockNode> clock(nullptr, 1);
  // The entity has no rates yet, so initialisation fails until SetRates supplies 44100 and 48000;
  // after that the current rate reads 0 until a set succeeds.
  EXPECT_EQ(clock->InitFromEntity(clockEntity), STATUS_UNSUCCESSFUL) << "a clock without rates";
  clockEntity->SetRates({44100, 48000});
  ASSERT_EQ(clock->InitFromEntity(clockEntity), STATUS_SUCCESS);
  ULONG rate = 1;
  clock->GetCurrentRate(&rate);
  EXPECT_EQ(rate, 0u);
  // 32000 is not one of the rates, so it is refused and the cache stays at 0.
  EXPECT_EQ(clock->SetCurrentRate(32000), STATUS_INVALID_PARAMETER);
  clock->GetCurrentRate(&rate);
  EXPECT_EQ(rate, 0u) << "cached only when the entity took it";
  EXPECT_EQ(clock->SetCurrentRate(48000), STATUS_SUCCESS);
  clock->GetCurrentRate(&rate);
  EXPECT_EQ(rate, 48000u);
  clockEntity->Fail(FakeOp::IsValid, STATUS_IO_TIMEOUT);
  BOOLEAN valid = FALSE;
  // IsValid passes the entity's failure status up.
  EXPECT_EQ(clock->IsValid(&valid), STATUS_IO_TIMEOUT);

  CFakeEntity* mixerEntity = Entity();
  // The mixer takes its source count from the entity.
  ASSERT_EQ(mixerEntity->SetSourceCount(3), STATUS_SUCCESS);
  Counted<CMixerNode> mixer(nullptr, 2);
  ASSERT_EQ(mixer->InitFromEntity(mixerEntity), STATUS_SUCCESS);
  EXPECT_EQ(mixer->GetSourceCount(), 3u);
  EXPECT_EQ(mixer->GetKind(), ULONG{NodeKindMixer});
}

// --- The terminal-type switch, through the fake device ---

// A six-channel volume and a mute feeding a type selector (speakers, headphones, S/PDIF).
FakeDeviceSpec TypeSwitchSpec() {
  // Five nodes in a chain, each node's sources naming the index of the node before it. The chain
  // runs from the input terminal through a six-channel volume starting at -2 * kDb, a two-channel
  // mute and a three-type selector to the output terminal. One engine with one format spans all
  // five.
  FakeDeviceSpec spec;
  spec.nodes.push_back({.kind = NodeKindInputTerminal, .types = {StreamTypeStream}});
  spec.nodes.push_back({.kind = NodeKindVolume, .sources = {0}, .backing = FakeBacking::Device, .channels = 6,
                        .maximum = 0, .minimum = -60 * kDb, .step = kDb, .value = -2 * kDb});
  spec.nodes.push_back({.kind = NodeKindMute, .sources = {1}, .backing = FakeBacking::Device, .channels = 2});
  spec.nodes.push_back({.kind = NodeKindTypeSelect, .sources = {2}, .backing = FakeBacking::Device,
                        .types = {StreamTypeSpeaker, StreamTypeHeadphones, StreamTypeSpdif}});
  spec.nodes.push_back({.kind = NodeKindOutputTerminal, .sources = {3}, .types = {StreamTypeSpeaker}});
  spec.engines.push_back({.formats = {FakeFormat(48000, 16, 2)}, .nodes = {0, 1, 2, 3, 4}});
  return spec;
}

class TypeSwitchTest : public DriverTest {
 protected:
  // Creates the fake device, takes its IAdapterCommon, drops that extra reference at once and
  // keeps a raw pointer while unknown_ holds the device. Init must succeed before node 3, the type
  // selector, is queried.
  void Start(const FakeDeviceSpec& spec) {
    ASSERT_EQ(NewFakeAudioDevice(&unknown_, nullptr, spec), STATUS_SUCCESS);
    PVOID out = nullptr;
    ASSERT_EQ(unknown_->QueryInterface(IID_IAdapterCommon, &out), STATUS_SUCCESS);
    static_cast<PADAPTERCOMMON>(out)->Release();
    device = static_cast<CFakeAudioDevice*>(static_cast<PADAPTERCOMMON>(out));
    ASSERT_EQ(device->Init(nullptr, &device_, nullptr, nullptr), STATUS_SUCCESS);
    PVOID select = nullptr;
    // The ITopoTypeSelect reference taken here is released in TearDown.
    ASSERT_EQ(device->Node(3)->QueryInterface(IID_ITopoTypeSelect, &select), STATUS_SUCCESS);
    typeSelect = static_cast<ITopoTypeSelect*>(select);
  }
  // typeSelect is released before unknown_; otherwise the last Release on unknown_ could not
  // report 0 and the expectation would fail.
  void TearDown() override {
    if (typeSelect) typeSelect->Release();
    if (unknown_) {
      EXPECT_EQ(unknown_->Release(), 0u);
    }
    DriverTest::TearDown();
  }
  PUNKNOWN unknown_ = nullptr;
  CFakeAudioDevice* device = nullptr;
  ITopoTypeSelect* typeSelect = nullptr;
};

TEST_F(TypeSwitchTest, SwitchReRegistersEnginesAndReloadsTheNodesUpstream) {
  Start(TypeSwitchSpec());
  CFakeEntity* volumeUnit = device->Entity(1);
  CFakeEntity* terminal = device->Entity(3);
  // Seeds headphone-mode values before the switch: volume channel 0 at -9 * kDb and mute channel 1
  // at 1.
  Store<LONG>(u"Unit01_ 2_0", -9 * kDb);
  Store<BYTE>(u"Unit02_ 2_1", 1);
  PVOID registration = nullptr;
  std::vector<ULONG> announced;
  // The lambda appends each announced NodeId to announced.
  ASSERT_EQ(device->RegisterCallback([](PVOID context, PVOID argument, PVOID) {
    static_cast<std::vector<ULONG>*>(context)->push_back(static_cast<const HalNotification*>(argument)->NodeId);
  }, &announced, &registration), STATUS_SUCCESS);
  volumeUnit->ClearCalls();
  terminal->ClearCalls();

  // One switch sets the terminal type, re-registers the engines once, clears IsChanged and reloads
  // the nodes upstream of the selector.
  ASSERT_EQ(typeSelect->SelectTerminalType(StreamTypeHeadphones), STATUS_SUCCESS);
  EXPECT_EQ(terminal->CurrentType(), ULONG{StreamTypeHeadphones});
  EXPECT_EQ(device->RegisterEnginesCalls(), 1u);
  EXPECT_EQ(typeSelect->IsChanged(), 0u) << "the device class took the change";
  // Volume channel 0 takes the stored -9 * kDb, and channel 1 resends its -2 * kDb.
  EXPECT_EQ(volumeUnit->Calls(), (std::vector<Call>{{FakeOp::SetLevel, FU_VOLUME_CONTROL, 0, -9 * kDb},
                                                    {FakeOp::SetLevel, FU_VOLUME_CONTROL, 1, -2 * kDb}}))
      << "two channels of the six in headphone mode";
  EXPECT_EQ(device->Entity(2)->Value(FU_MUTE_CONTROL, 1), 1);
  // The mute, node 2, sits nearer the selector and is announced before the volume, node 1.
  EXPECT_EQ((std::vector<ULONG>(announced.begin(), announced.end())), (std::vector<ULONG>{2, 1}))
      << "each node announces itself";
  // The new type is stored under the selector's "Unit03_" and also handed to engine 0.
  EXPECT_EQ(StoredAs<ULONG>(u"Unit03_"), ULONG{StreamTypeHeadphones});
  EXPECT_EQ(device->Engine(0)->GetTypeIndex(), ULONG{StreamTypeHeadphones});

  // The same type again: nothing at all.
  terminal->ClearCalls();
  // Selecting the current type sends nothing and does not re-register.
  ASSERT_EQ(typeSelect->SelectTerminalType(StreamTypeHeadphones), STATUS_SUCCESS);
  EXPECT_TRUE(terminal->Calls().empty());
  EXPECT_EQ(device->RegisterEnginesCalls(), 1u);
  device->UnregisterCallback(registration);
}

TEST_F(TypeSwitchTest, AFailedSwitchRollsBack) {
  Start(TypeSwitchSpec());
  CFakeEntity* terminal = device->Entity(3);
  // Once engine registration fails, the selector sends the new type, sends the old one back, keeps
  // Speaker and stores nothing.
  device->SetRegisterEnginesStatus(STATUS_INSUFFICIENT_RESOURCES);
  terminal->ClearCalls();
  EXPECT_EQ(typeSelect->SelectTerminalType(StreamTypeSpdif), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(terminal->Calls(), (std::vector<Call>{{FakeOp::SelectTerminalType, 0, 0, StreamTypeSpdif},
                                                  {FakeOp::SelectTerminalType, 0, 0, StreamTypeSpeaker}}));
  ULONG type = 0;
  typeSelect->GetTerminalType(&type);
  EXPECT_EQ(type, ULONG{StreamTypeSpeaker});
  EXPECT_FALSE(Stored(u"Unit03_"));

  device->SetRegisterEnginesStatus(STATUS_SUCCESS);
  // A refused select ends the switch before registration; the count of 1 is the failed attempt
  // above.
  terminal->Fail(FakeOp::SelectTerminalType, STATUS_IO_TIMEOUT, 1);
  EXPECT_EQ(typeSelect->SelectTerminalType(StreamTypeSpdif), STATUS_IO_TIMEOUT);
  EXPECT_EQ(device->RegisterEnginesCalls(), 1u) << "the device refused: no re-registration";
  EXPECT_EQ(terminal->CurrentType(), ULONG{StreamTypeSpeaker});
}

TEST_F(DeviceNodeTest, AStoredTypeCountsOnlyWhenItIsOneOfTheTypes) {
  struct Case {
    ULONG stored;
    ULONG restored;
  };
  // A stored type is used only when the entity offers it; StreamTypeMic is not among the three, so
  // the restore falls back to Speaker.
  const Case cases[] = {{StreamTypeSpdif, StreamTypeSpdif}, {StreamTypeMic, StreamTypeSpeaker}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    CFakeEntity* entity = Entity();
    entity->SetTerminal({StreamTypeSpeaker, StreamTypeHeadphones, StreamTypeSpdif});
    Store<ULONG>(u"Unit03_", c.stored);
    Counted<CTypeSelectNode> node(nullptr, 3);
    ASSERT_EQ(node->InitFromEntity(entity, &device_, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(node->RestoreSettings(), STATUS_SUCCESS) << "the restore sends a type the device has";
    EXPECT_EQ(entity->Calls(), (std::vector<Call>{{FakeOp::SelectTerminalType, 0, 0, LONG(c.restored)}}));
  }
}

TEST_F(TypeSwitchTest, SaveSettingsFollowsTheDevice) {
  Start(TypeSwitchSpec());
  // SaveSettings reads the device's current type and stores it under "Unit03_".
  device->Entity(3)->SetCurrentType(StreamTypeHeadphones);
  EXPECT_EQ(static_cast<ITopoNode*>(device->Node(3))->SaveSettings(), STATUS_SUCCESS);
  EXPECT_EQ(StoredAs<ULONG>(u"Unit03_"), ULONG{StreamTypeHeadphones});
  EXPECT_EQ(device->RegisterEnginesCalls(), 1u);
}

TEST_F(DeviceNodeTest, MuteNodeExFollowsASelector) {
  // CMuteNodeEx also answers IID_ITopoSelectorListener. Numbers set through that interface show up
  // in the node's own accessors, and the reference from QueryInterface is released at the end.
  CFakeEntity* unit = Unit(FU_MUTE_CONTROL, 1);
  Counted<CMuteNodeEx> mute(nullptr, 1);
  ASSERT_EQ(mute->InitFromFeatureUnit(unit, FU_MUTE_CONTROL, &device_), STATUS_SUCCESS);
  PVOID out = nullptr;
  ASSERT_EQ(static_cast<ITopoNode*>(mute.get())->QueryInterface(IID_ITopoSelectorListener, &out), STATUS_SUCCESS);
  auto* listener = static_cast<ITopoSelectorListener*>(out);
  listener->SetInputNumber(2);
  listener->SetSelectedInput(3);
  EXPECT_EQ(mute->InputNumber(), 2u);
  EXPECT_EQ(mute->SelectedInput(), 3u);
  listener->Release();
}

}  // namespace
