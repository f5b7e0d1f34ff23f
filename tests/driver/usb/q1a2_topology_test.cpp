// The Q1A2 chip's entity and node classes on the simulated chip: the master unit's levels through its
// table with the mute LED, the soft mute and volume that act only on S/PDIF (a gain for every
// channel), the analogue-mix units' chip mute and LED switch, the S/PDIF-in mute behind the
// selector, the output terminal's types, routing registers and fixed jacks, the selector's chip
// codes (for every input the descriptor declares) and the input terminal without jack requests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <typeinfo>
#include <vector>

#include "driver/fake/fake_device.h"
#include "driver/new_object.h"
#include "driver/stream_names.h"
#include "driver/usb/q1a2_entities.h"
#include "driver/usb/q1a2_nodes.h"
#include "driver/usb/chip_streams.h"
#include "tests/driver/usb/stream_fixture.h"
#include "tests/driver/usb/q1a2_fixture.h"

namespace qm::driver_usb_test {
namespace {

using qm::usb::ControlTarget;
using qm::usb::ControlValue;

constexpr LONG kDb = 65536;

std::vector<uint8_t> Word(SHORT v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(static_cast<USHORT>(v) >> 8)}; }

// Every channel of a block of ones through the node: the first sample of each channel afterwards.
std::vector<float> Processed(PTOPONODE node, USHORT channels) {
  InterfaceRef<IProcessNode> process(node, IID_IProcessNode);
  EXPECT_TRUE(process);
  const EngineFormat pcm = FakeFormat(48000, 16, channels);
  std::vector<std::vector<float>> data(channels, std::vector<float>(4, 1.0f));
  std::vector<float*> pointers;
  for (auto& c : data) pointers.push_back(c.data());
  if (process) process->Process(&pcm, pointers.data(), 4);
  std::vector<float> first;
  for (auto& c : data) first.push_back(c[0]);
  return first;
}

class Q1A2TopologyTest : public Q1A2ChipTest {
 protected:
  void TearDown() override {
    for (PTOPONODE entity : keep_) entity->Release();
    keep_.clear();
    Q1A2ChipTest::TearDown();
  }
  void StartPlain() {
    PlugChip(0x0D8C, 0x0102);
    ASSERT_EQ(StartChip(), STATUS_SUCCESS);
    ASSERT_NE(Chip(), nullptr);
  }
  PADAPTERCOMMON Hal() { return static_cast<IAdapterCommon*>(Chip()); }
  PUNKNOWN Outer() { return static_cast<IAdapterCommon*>(adapter_); }
  template <class T>
  T* Make() {
    T* entity = NewCountedObject<T>(NonPagedPool, PoolTag("Test"), nullptr, 0);
    keep_.push_back(static_cast<CTopoNode*>(entity));
    return entity;
  }
  // A feature unit of the chip's layout (or the descriptor given) built with InitQ1A2FeatureUnit.
  template <class T>
  T* Unit(UCHAR id, const std::vector<UCHAR>& own = {}) {
    T* unit = Make<T>();
    ULONG bytes = 0;
    const UCHAR* d = own.empty() ? ControlDescriptor(id, &bytes) : own.data();
    if (!own.empty()) bytes = static_cast<ULONG>(own.size());
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(InitQ1A2FeatureUnit(unit, d, bytes, Outer(), Hal()), STATUS_SUCCESS);
    return unit;
  }
  // The entity the started device built for the id when it is exactly of the class; else null.
  template <class T>
  T* Built(UCHAR id) {
    PTOPONODE entity = nullptr;
    if (!NT_SUCCESS(Chip()->FindEntityNode(id, &entity))) return nullptr;
    auto* object = dynamic_cast<CTopoNode*>(entity);
    return object && typeid(*object) == typeid(T) ? static_cast<T*>(object) : nullptr;
  }
  CUsbStream* Engine(ULONG direction) {
    for (ULONG i = 0; i < Chip()->GetStreamEngineCount(); ++i) {
      PSTREAMENGINE engine = nullptr;
      if (NT_SUCCESS(Chip()->GetStreamEngine(i, &engine)) && engine->GetDirection() == direction)
        return dynamic_cast<CUsbStream*>(engine);
    }
    return nullptr;
  }
  PTOPONODE NodeAt(CUacEntity* entity, ULONG index) {
    PTOPONODE node = nullptr;
    EXPECT_EQ(entity->GetNodeAt(index, &node), STATUS_SUCCESS);
    return node;
  }
  void SetLevelControl(UCHAR unit, UCHAR channel, SHORT cur, SHORT min = -9728, SHORT max = 0) {
    ControlValue v;
    v.cur = Word(cur);
    v.min = Word(min);
    v.max = Word(max);
    v.res = Word(256);
    device_->SetControl(ControlTarget{ControlTarget::Kind::kInterface, 0, unit}, FU_VOLUME_CONTROL, channel, v);
  }
  // The last request to the entity, or null.
  const qm::usb::ControlRequestRecord* LastTo(UCHAR entity, std::vector<qm::usb::ControlRequestRecord>& log) {
    log = device_->RequestLog();
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if ((it->setup.wIndex >> 8) == entity && (it->setup.bmRequestType & 0x1F) == 1) return &*it;
    return nullptr;
  }
  bool AnyRequest(UCHAR entity, UCHAR bRequest, bool in) {
    for (const auto& r : device_->RequestLog())
      if ((r.setup.wIndex >> 8) == entity && (r.setup.bmRequestType & 0x1F) == 1 && r.setup.bRequest == bRequest &&
          ((r.setup.bmRequestType & 0x80) != 0) == in)
        return true;
    return false;
  }
  std::vector<PTOPONODE> keep_;
};

TEST_F(Q1A2TopologyTest, MasterUnitLevelsThroughItsTable) {
  StartPlain();
  SetLevelControl(13, 0, -256);
  SetLevelControl(13, 1, -256, -9728, 0);
  device_->ClearRequestLog();
  auto* master = Unit<CQ1A2FeatureUnit>(13);
  EXPECT_FALSE(AnyRequest(13, 0x85, true));  // no vendor control block is read
  LONG level = 0;
  ASSERT_EQ(master->GetLevel(FU_VOLUME_CONTROL, 0, &level), STATUS_SUCCESS);
  EXPECT_EQ(level, -62 * 256);  // about -0.24 dB
  ASSERT_EQ(master->SetLevel(FU_VOLUME_CONTROL, 0, -100 * 256), STATUS_SUCCESS);
  std::vector<qm::usb::ControlRequestRecord> log;
  const auto* set = LastTo(13, log);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->setup.wValue, 0x0200);
  EXPECT_EQ(set->data, Word(-256));
  ASSERT_EQ(master->SetLevel(FU_VOLUME_CONTROL, 0, LEVEL_MINUS_INFINITY), STATUS_SUCCESS);
  EXPECT_EQ(LastTo(13, log)->data, Word(-0x8000));
  ASSERT_EQ(master->GetLevel(FU_VOLUME_CONTROL, 0, &level), STATUS_SUCCESS);
  EXPECT_EQ(level, LEVEL_MINUS_INFINITY);

  LONG maximum = 1, minimum = 1, step = 1;
  ASSERT_EQ(master->GetRange(FU_VOLUME_CONTROL, &maximum, &minimum, &step), STATUS_SUCCESS);
  EXPECT_EQ(maximum, 0);
  EXPECT_EQ(minimum, -9728 * 256);
  EXPECT_EQ(step, 0x4000);
  EXPECT_EQ(LastTo(13, log)->setup.wValue, 0x0201);  // the limits come from channel 1

  // The volume is on the master alone: a channel past it has none, and vendor controls are none.
  EXPECT_EQ(master->GetLevel(FU_VOLUME_CONTROL, 1, &level), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(master->GetLevel(0x90, 0, &level), STATUS_INVALID_PARAMETER);

  // Volume on logical channel 1 only: the class falls back to it from the master, this unit does not.
  const std::vector<UCHAR> ownUnit = {10, 0x24, 6, 13, 10, 1, 0x01, 0x02, 0x00, 0};
  auto* strict = Unit<CQ1A2FeatureUnit>(13, ownUnit);
  EXPECT_EQ(strict->GetLevel(FU_VOLUME_CONTROL, 0, &level), STATUS_INVALID_PARAMETER);
  auto* plain = Make<CUac1FeatureUnit>();
  ASSERT_EQ(InitFeatureUnitEntity(plain, ownUnit.data(), static_cast<ULONG>(ownUnit.size()), Outer(), Hal()),
            STATUS_SUCCESS);
  EXPECT_EQ(plain->GetLevel(FU_VOLUME_CONTROL, 0, &level), STATUS_SUCCESS);
}

TEST_F(Q1A2TopologyTest, MuteLedMatrixThroughTheBuiltMasterMute) {
  struct Case {
    ULONG need, reverse;
    BYTE mute;
    int32_t register1;  // -1: not written
  };
  // Register 1 starts at 0x3002: only the LED bits (0x30) change.
  const Case cases[] = {{1, 0, 1, 0x3032}, {1, 0, 0, 0x3012}, {1, 1, 1, 0x3012}, {1, 1, 0, 0x3032},
                        {0, 0, 1, -1},     {0, 1, 0, -1},     {2, 1, 1, 0x3012}, {1, 2, 1, 0x3032}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "need " << c.need << " reverse " << c.reverse << " mute " << int(c.mute));
    qm::kernel::RegistryReset();
    PlugChip(0x0D8C, 0x0102);
    SetSetting(u"NeedMuteLED", c.need);
    SetSetting(u"ReverseMuteLED", c.reverse);
    ASSERT_EQ(StartChip(), STATUS_SUCCESS);
    auto* master = Built<CQ1A2FeatureUnit>(13);
    ASSERT_NE(master, nullptr);
    EXPECT_EQ(master->NeedMuteLed(), c.need);
    PTOPONODE mute = NodeAt(master, 0);
    ASSERT_EQ(mute->GetKind(), NodeKindMute);
    InterfaceRef<ITopoSwitchControl> control(mute, IID_ITopoSwitchControl);
    device_->ClearRequestLog();
    ASSERT_EQ(control->SetChannelValue(0, c.mute), STATUS_SUCCESS);
    EXPECT_EQ(qm::usb::Q1A2RegistersWritten(device_->RequestLog())[1], c.register1);
    // The mute itself went to the device.
    std::vector<qm::usb::ControlRequestRecord> log;
    const auto* sent = LastTo(13, log);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->data, (std::vector<uint8_t>{c.mute}));
    for (PTOPONODE e : keep_) e->Release();
    keep_.clear();
    Unplug();
  }
}

TEST_F(Q1A2TopologyTest, SoftMuteAndVolumeActOnlyOnSpdif) {
  StartPlain();
  SetLevelControl(13, 0, 0);
  SetLevelControl(13, 1, 0);
  auto* master = Unit<CQ1A2FeatureUnit>(13);
  ULONG count = 0;
  ASSERT_EQ(master->GetNodeCount(&count), STATUS_SUCCESS);
  ASSERT_EQ(count, 2u);  // mute and volume, nothing else
  PTOPONODE mute = NodeAt(master, 0), volume = NodeAt(master, 1);
  EXPECT_EQ(volume->GetKind(), NodeKindVolume);
  InterfaceRef<ITopoSwitchControl> muteControl(mute, IID_ITopoSwitchControl);
  InterfaceRef<ITopoLevelControl> volumeControl(volume, IID_ITopoLevelControl);
  InterfaceRef<ITopoChannelMode> muteMode(mute, IID_ITopoChannelMode), volumeMode(volume, IID_ITopoChannelMode);

  ASSERT_EQ(muteControl->SetChannelValue(0, 1), STATUS_SUCCESS);
  EXPECT_EQ(Processed(mute, 2), (std::vector<float>{1, 1}));  // speakers: the device mutes
  ASSERT_EQ(muteMode->SetChannelMode(StreamTypeSpdif, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(Processed(mute, 2), (std::vector<float>{0, 0}));
  ASSERT_EQ(muteMode->SetChannelMode(StreamTypeHeadphones, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(Processed(mute, 2), (std::vector<float>{1, 1}));

  ASSERT_EQ(volumeControl->SetChannelLevel(0, -6 * kDb), STATUS_SUCCESS);
  EXPECT_EQ(Processed(volume, 1), (std::vector<float>{1}));
  ASSERT_EQ(volumeMode->SetChannelMode(StreamTypeSpdif, nullptr), STATUS_SUCCESS);
  // The S/PDIF mode loads its own stored level: set -6 dB there.
  ASSERT_EQ(volumeControl->SetChannelLevel(0, -6 * kDb), STATUS_SUCCESS);
  EXPECT_NEAR(Processed(volume, 1)[0], 0.5012f, 1e-4);
  ASSERT_EQ(volumeControl->SetChannelLevel(0, LEVEL_MINUS_INFINITY), STATUS_SUCCESS);
  EXPECT_EQ(Processed(volume, 1)[0], 0.0f);
}

TEST_F(Q1A2TopologyTest, SoftVolumeKeepsAGainForEveryChannel) {
  StartPlain();
  // A master unit with volume on ten logical channels: more than the eight the chip's driver held.
  std::vector<UCHAR> d = {18, 0x24, 6, 13, 10, 1, 0x01};
  for (int c = 0; c < 10; ++c) d.push_back(0x02);
  d.push_back(0);
  for (UCHAR c = 1; c <= 10; ++c) SetLevelControl(13, c, 0);
  auto* master = Unit<CQ1A2FeatureUnit>(13, d);
  auto* volume = dynamic_cast<CQ1A2SoftVolumeNode*>(NodeAt(master, 1));
  ASSERT_NE(volume, nullptr);
  ASSERT_EQ(volume->SetChannelMode(0, nullptr), STATUS_SUCCESS);
  for (ULONG c = 0; c < 10; ++c) ASSERT_EQ(volume->SetChannelLevel(c, -(static_cast<LONG>(c) + 1) * kDb), STATUS_SUCCESS);
  for (ULONG c = 0; c < 10; ++c) EXPECT_NEAR(volume->Gain(c), std::pow(10.0f, -(c + 1.0f) / 20), 1e-4) << c;
  EXPECT_EQ(volume->Gain(10), 0.0f);
  // The table quantises what the device gets; the node keeps what was asked.
  LONG level = 0;
  ASSERT_EQ(volume->GetChannelLevel(9, &level), STATUS_SUCCESS);
  EXPECT_EQ(level, -10 * kDb);
  // In the S/PDIF mode only the first two channels are the node's; eight-channel data never reads past
  // the engine's buffers or the gains.
  ASSERT_EQ(volume->SetChannelMode(StreamTypeSpdif, nullptr), STATUS_SUCCESS);
  const std::vector<float> out = Processed(static_cast<CTopoNode*>(volume), 8);
  EXPECT_NEAR(out[0], volume->Gain(0), 1e-6);
  EXPECT_NEAR(out[7], volume->Gain(7), 1e-6);
}

TEST_F(Q1A2TopologyTest, AnalogueMixUnitsChipMuteAndLedSwitch) {
  StartPlain();
  // Unit A (units 2, 8, 15 of one product): the chip's own mute is read, never written.
  device_->ClearRequestLog();
  auto* a = Unit<CQ1A2VendorUnitA>(8);
  EXPECT_FALSE(AnyRequest(8, 0x85, true));
  EXPECT_TRUE(AnyRequest(8, 0x81, true));
  PTOPONODE mute = NodeAt(a, 0);
  EXPECT_EQ(NodeAt(a, 1)->GetKind(), NodeKindVolume);
  InterfaceRef<ITopoSwitchControl> muteControl(mute, IID_ITopoSwitchControl);
  device_->ClearRequestLog();
  ASSERT_EQ(muteControl->SetChannelValue(0, 1), STATUS_SUCCESS);
  EXPECT_FALSE(AnyRequest(8, 0x01, false));
  BYTE value = 0;
  ASSERT_EQ(muteControl->GetChannelValue(0, &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(Processed(mute, 2), (std::vector<float>{0, 0}));
  ASSERT_EQ(muteControl->SetChannelValue(0, 0), STATUS_SUCCESS);
  EXPECT_EQ(Processed(mute, 2), (std::vector<float>{1, 1}));

  // Unit C (another product): the class's nodes, then the LED switch on vendor control 1.
  auto* c = Unit<CQ1A2VendorUnitC>(15);
  ULONG count = 0;
  ASSERT_EQ(c->GetNodeCount(&count), STATUS_SUCCESS);
  ASSERT_EQ(count, 3u);
  PTOPONODE led = NodeAt(c, 2);
  EXPECT_EQ(led->GetKind(), NodeKindChipSwitch);
  ULONG sources[1] = {}, one = 1;
  ASSERT_EQ(led->GetSources(&one, sources), STATUS_SUCCESS);
  EXPECT_EQ(sources[0], NodeAt(c, 1)->GetId());  // chained after the volume
  InterfaceRef<ITopoSwitchControl> ledControl(led, IID_ITopoSwitchControl);
  device_->ClearRequestLog();
  ASSERT_EQ(ledControl->SetChannelValue(0, 1), STATUS_SUCCESS);
  EXPECT_EQ(qm::usb::Q1A2RegistersWritten(device_->RequestLog())[1], 0x3012);
  ASSERT_EQ(ledControl->SetChannelValue(0, 0), STATUS_SUCCESS);
  EXPECT_EQ(qm::usb::Q1A2RegistersWritten(device_->RequestLog())[1], 0x3032);
  EXPECT_EQ(ledControl->SetChannelValue(1, 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ledControl->GetChannelValue(1, &value), STATUS_INVALID_PARAMETER);
  // A refused register write is returned and the value stays.
  device_->SetRegister(0x21, 0x09, 0x0200, 3, {0, 0, 0, 0}, false);
  EXPECT_FALSE(NT_SUCCESS(ledControl->SetChannelValue(0, 1)));
  ASSERT_EQ(ledControl->GetChannelValue(0, &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 0);
}

TEST_F(Q1A2TopologyTest, SpdifInMuteFollowsTheSelectorInputItFeeds) {
  StartPlain();
  auto* f = Unit<CQ1A2VendorUnitF>(16);
  ULONG count = 0;
  ASSERT_EQ(f->GetNodeCount(&count), STATUS_SUCCESS);
  ASSERT_EQ(count, 1u);  // its volume gets no node
  PTOPONODE mute = NodeAt(f, 0);
  InterfaceRef<ITopoSwitchControl> control(mute, IID_ITopoSwitchControl);
  InterfaceRef<ITopoSelectorListener> listener(mute, IID_ITopoSelectorListener);
  ASSERT_TRUE(listener);
  ASSERT_EQ(control->SetChannelValue(0, 1), STATUS_SUCCESS);
  listener->SetInputNumber(3);
  listener->SetSelectedInput(1);
  EXPECT_EQ(Processed(mute, 2), (std::vector<float>{1, 1}));
  listener->SetSelectedInput(3);
  EXPECT_EQ(Processed(mute, 2), (std::vector<float>{0, 0}));
  ASSERT_EQ(control->SetChannelValue(0, 0), STATUS_SUCCESS);
  EXPECT_EQ(Processed(mute, 2), (std::vector<float>{1, 1}));
}

TEST_F(Q1A2TopologyTest, OutputTerminalTypesRoutingAndJacks) {
  StartPlain();
  ULONG bytes = 0;
  const UCHAR* d = ControlDescriptor(3, &bytes);
  ASSERT_NE(d, nullptr);
  device_->ClearRequestLog();
  auto* terminal = Make<CQ1A2OutputTerminal>();
  ASSERT_EQ(InitQ1A2Terminal(terminal, d, bytes, Outer(), Hal(), true, true, true), STATUS_SUCCESS);
  // No request of the class's terminals; the speakers routed in the order control 2, 1, 0.
  std::vector<std::pair<int, int>> writes;
  for (const auto& r : device_->RequestLog()) {
    EXPECT_NE(r.setup.wIndex >> 8, 3) << "request to the terminal";
    if (r.setup.bmRequestType == 0x21 && r.data.size() == 4) writes.push_back({r.data[3], r.data[1] | r.data[2] << 8});
  }
  EXPECT_EQ(writes, (std::vector<std::pair<int, int>>{{2, 0xE000}, {1, 0x3002}, {0, 0x2004}}));
  ULONG types[3] = {}, count = 0, type = 0;
  ASSERT_EQ(terminal->GetTerminalTypeCount(&count), STATUS_SUCCESS);
  ASSERT_EQ(count, 3u);
  terminal->GetTerminalTypes(types);
  EXPECT_EQ(std::vector<ULONG>(types, types + 3), (std::vector<ULONG>{StreamTypeSpeaker, StreamTypeHeadphones, StreamTypeSpdif}));
  ULONG nodes = 0;
  terminal->GetNodeCount(&nodes);
  ASSERT_EQ(nodes, 4u);
  EXPECT_EQ(NodeAt(terminal, 3)->GetKind(), NodeKindTypeSelect);
  ULONG id = 0;
  ASSERT_EQ(terminal->GetNodeId(0, 0, &id), STATUS_SUCCESS);
  EXPECT_EQ(id, NodeAt(terminal, 2)->GetId());

  // Jacks: four speakers with eight channels; S/PDIF unplugged while speakers are selected.
  ASSERT_EQ(terminal->GetJackCount(&count, 0), STATUS_SUCCESS);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(terminal->GetJackCount(&count, 3), STATUS_INVALID_PARAMETER);
  JackRecord jacks[4] = {};
  ASSERT_EQ(terminal->GetJacks(sizeof(JackRecord), jacks, 2), STATUS_SUCCESS);
  EXPECT_EQ(jacks[0].ConnectionType, 5u);
  EXPECT_EQ(jacks[0].IsConnected, 0u);
  EXPECT_EQ(terminal->GetJacks(sizeof(jacks), jacks, 3), STATUS_INVALID_PARAMETER);
  JackRecord small[3];
  std::memset(small, 0xAB, sizeof(small));
  EXPECT_EQ(terminal->GetJacks(sizeof(small), small, 0), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(small[0].ChannelMapping, 0xABABABABu);
  SetSetting(u"SetJackConnect", 1);
  ASSERT_EQ(terminal->GetJacks(sizeof(JackRecord), jacks, 2), STATUS_SUCCESS);
  EXPECT_EQ(jacks[0].IsConnected, 1u);

  // Selecting S/PDIF routes it and stores it; a type it does not offer changes nothing.
  device_->ClearRequestLog();
  ASSERT_EQ(terminal->SelectTerminalType(StreamTypeSpdif), STATUS_SUCCESS);
  const auto registers = qm::usb::Q1A2RegistersWritten(device_->RequestLog());
  EXPECT_EQ(registers[2], 0xE7F8);
  EXPECT_EQ(registers[1], 0x3000);
  EXPECT_EQ(registers[0], 0xA004);
  EXPECT_EQ(terminal->SelectTerminalType(StreamTypeHdmi), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(terminal->GetTerminalType(&type), STATUS_SUCCESS);
  EXPECT_EQ(type, StreamTypeSpdif);
  const auto stored = qm::kernel::RegistryRead(std::u16string(kDriverKey) + u"\\Settings", u"UACUnit03");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->data, (std::vector<uint8_t>{3, 0, 0, 0}));

  // A second terminal takes the stored type when it offers it, and the speakers when it does not.
  auto* again = Make<CQ1A2OutputTerminal>();
  ASSERT_EQ(InitQ1A2Terminal(again, d, bytes, Outer(), Hal(), true, false, false), STATUS_SUCCESS);
  again->GetTerminalType(&type);
  EXPECT_EQ(type, StreamTypeSpdif);
  auto* without = Make<CQ1A2OutputTerminal>();
  ASSERT_EQ(InitQ1A2Terminal(without, d, bytes, Outer(), Hal(), false, true, false), STATUS_SUCCESS);
  without->GetTerminalType(&type);
  EXPECT_EQ(type, StreamTypeSpeaker);
  ASSERT_EQ(without->GetJackCount(&count, 0), STATUS_SUCCESS);
  EXPECT_EQ(count, 3u);
  auto* single = Make<CQ1A2OutputTerminal>();
  ASSERT_EQ(InitQ1A2Terminal(single, d, bytes, Outer(), Hal(), false, false, false), STATUS_SUCCESS);
  single->GetNodeCount(&nodes);
  EXPECT_EQ(nodes, 1u);  // no type selector for one type
  EXPECT_EQ(InitQ1A2Terminal(single, nullptr, bytes, Outer(), Hal(), false, false, false), STATUS_INVALID_PARAMETER);
}

TEST_F(Q1A2TopologyTest, SelectorSpeaksChipCodes) {
  StartPlain();
  ULONG bytes = 0;
  const UCHAR* d = ControlDescriptor(14, &bytes);  // sources 8, 15, 16 (stereo mix off)
  ASSERT_NE(d, nullptr);
  device_->ClearRequestLog();
  auto* selector = Make<CQ1A2SelectorUnit>();
  ASSERT_EQ(InitSelectorUnitEntity(selector, d, bytes, Outer(), Hal()), STATUS_SUCCESS);
  std::vector<qm::usb::ControlRequestRecord> log;
  ASSERT_NE(LastTo(14, log), nullptr);
  EXPECT_EQ(LastTo(14, log)->data, (std::vector<uint8_t>{1}));  // input 1 selected at build
  ASSERT_EQ(selector->Select(3), STATUS_SUCCESS);
  EXPECT_EQ(LastTo(14, log)->data, (std::vector<uint8_t>{3}));  // S/PDIF-in's code
  EXPECT_EQ(selector->Select(4), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(selector->Select(0), STATUS_INVALID_PARAMETER);

  // Fed by units 8 and 15: codes 1 and 2; a device answering code 4 reads as input 1 and is set back.
  const std::vector<UCHAR> two = {8, 0x24, 5, 14, 2, 8, 15, 0};
  auto* pair = Make<CQ1A2SelectorUnit>();
  ASSERT_EQ(InitSelectorUnitEntity(pair, two.data(), static_cast<ULONG>(two.size()), Outer(), Hal()), STATUS_SUCCESS);
  EXPECT_EQ(pair->ChipCode(1), 1);
  EXPECT_EQ(pair->ChipCode(2), 2);
  ControlValue answer;
  answer.cur = {4};
  device_->SetControl(ControlTarget{ControlTarget::Kind::kInterface, 0, 14}, 0, 0, answer);
  ULONG input = 0;
  device_->ClearRequestLog();
  ASSERT_EQ(pair->GetSelected(&input), STATUS_SUCCESS);
  EXPECT_EQ(input, 1u);
  ASSERT_NE(LastTo(14, log), nullptr);
  EXPECT_EQ(LastTo(14, log)->setup.bRequest, 0x01);
  EXPECT_EQ(LastTo(14, log)->data, (std::vector<uint8_t>{1}));
  answer.cur = {2};
  device_->SetControl(ControlTarget{ControlTarget::Kind::kInterface, 0, 14}, 0, 0, answer);
  ASSERT_EQ(pair->GetSelected(&input), STATUS_SUCCESS);
  EXPECT_EQ(input, 2u);

  // Every input the descriptor declares has its code, the twentieth too.
  std::vector<UCHAR> many = {26, 0x24, 5, 14, 20};
  for (int i = 0; i < 19; ++i) many.push_back(8);
  many.push_back(16);
  many.push_back(0);
  auto* wide = Make<CQ1A2SelectorUnit>();
  ASSERT_EQ(InitSelectorUnitEntity(wide, many.data(), static_cast<ULONG>(many.size()), Outer(), Hal()), STATUS_SUCCESS);
  EXPECT_EQ(wide->ChipCode(20), 3);
  ASSERT_EQ(wide->Select(20), STATUS_SUCCESS);
  EXPECT_EQ(LastTo(14, log)->data, (std::vector<uint8_t>{3}));
  EXPECT_EQ(wide->Select(21), STATUS_INVALID_PARAMETER);
}

TEST_F(Q1A2TopologyTest, InputTerminalAsksForNoJacks) {
  StartPlain();
  ULONG bytes = 0;
  const UCHAR* d = ControlDescriptor(4, &bytes);  // the microphone
  ASSERT_NE(d, nullptr);
  device_->ClearRequestLog();
  auto* terminal = Make<CQ1A2InputTerminal>();
  ASSERT_EQ(InitInputTerminalEntity(terminal, d, bytes, Outer(), Hal()), STATUS_SUCCESS);
  for (const auto& r : device_->RequestLog()) EXPECT_NE(r.setup.wIndex >> 8, 4) << "request to the terminal";
  ULONG count = 9;
  ASSERT_EQ(terminal->GetJackCount(&count, 0), STATUS_SUCCESS);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(NodeAt(terminal, 0)->GetKind(), NodeKindInputTerminal);
}

// --- The device as it builds itself ---

TEST_F(Q1A2TopologyTest, BuildsItsOwnEntitiesAndRenderStream) {
  struct Case {
    const char* name;
    USHORT vendor, product;
    // What units 8 and 11 are, and how many types the playback terminal has.
    const std::type_info& unit8;
    const std::type_info* unit11;  // null: not in the rewritten layout
    ULONG playbackTypes;
    bool selector;  // two recording sources or more
  };
  const Case cases[] = {
      {"unlisted", 0x0D8C, 0x0102, typeid(CQ1A2VendorUnitB), &typeid(CQ1A2VendorUnitE), 3, true},
      {"0D8C:0053", 0x0D8C, 0x0053, typeid(CQ1A2VendorUnitA), nullptr, 1, false},
      {"28DA:268E", 0x28DA, 0x268E, typeid(CQ1A2VendorUnitC), nullptr, 1, false},
      {"polling product", 0x1E7D, 0x3750, typeid(CQ1A2VendorUnitB), &typeid(CQ1A2VendorUnitD), 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qm::kernel::RegistryReset();
    PlugChip(c.vendor, c.product);
    ASSERT_EQ(StartChip(), STATUS_SUCCESS);
    PTOPONODE unit = nullptr;
    ASSERT_EQ(Chip()->FindEntityNode(8, &unit), STATUS_SUCCESS);
    EXPECT_EQ(typeid(*dynamic_cast<CTopoNode*>(unit)), c.unit8);
    if (c.unit11) {
      ASSERT_EQ(Chip()->FindEntityNode(11, &unit), STATUS_SUCCESS);
      EXPECT_EQ(typeid(*dynamic_cast<CTopoNode*>(unit)), *c.unit11);
    } else {
      EXPECT_FALSE(NT_SUCCESS(Chip()->FindEntityNode(11, &unit)));
    }
    EXPECT_NE(Built<CQ1A2FeatureUnit>(13), nullptr);
    EXPECT_EQ(Built<CQ1A2SelectorUnit>(14) != nullptr, c.selector);
    EXPECT_NE(Built<CQ1A2InputTerminal>(1), nullptr);
    EXPECT_NE(Built<CQ1A2InputTerminal>(4), nullptr);
    EXPECT_NE(Built<CUac1OutputTerminal>(7), nullptr);  // the recording terminal is the class's
    EXPECT_NE(Built<CUac1MixerUnit>(10), nullptr);
    auto* playback = Built<CQ1A2OutputTerminal>(3);
    ASSERT_NE(playback, nullptr);
    ULONG types = 0;
    playback->GetTerminalTypeCount(&types);
    EXPECT_EQ(types, c.playbackTypes);
    EXPECT_NE(dynamic_cast<CQ1A2RenderStream*>(Engine(ENGINE_DIRECTION_RENDER)), nullptr);
    CUsbStream* capture = Engine(ENGINE_DIRECTION_CAPTURE);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(typeid(*capture), typeid(CUac1CaptureStream));
    Unplug();
  }
}

TEST_F(Q1A2TopologyTest, BuiltSoftNodesTakeTheOutputTypeAndTheSelectorInput) {
  StartPlain();
  // The master's soft mute and volume took the playback terminal's type from its type selector.
  auto* master = Built<CQ1A2FeatureUnit>(13);
  ASSERT_NE(master, nullptr);
  auto* mute = dynamic_cast<CQ1A2SoftMuteNode*>(NodeAt(master, 0));
  auto* volume = dynamic_cast<CQ1A2SoftVolumeNode*>(NodeAt(master, 1));
  ASSERT_NE(mute, nullptr);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(mute->ProcessMode(), StreamTypeSpeaker);
  // The render engine processes with them.
  CUsbStream* render = Engine(ENGINE_DIRECTION_RENDER);
  PTOPONODE found = nullptr;
  EXPECT_EQ(render->FindNode(mute->GetId(), &found), STATUS_SUCCESS);
  EXPECT_EQ(render->FindNode(volume->GetId(), &found), STATUS_SUCCESS);
  // The S/PDIF-in mute is linked to the recording selector's third input.
  auto* spdifIn = Built<CQ1A2VendorUnitF>(16);
  ASSERT_NE(spdifIn, nullptr);
  auto* inMute = dynamic_cast<CQ1A2SoftMuteNodeEx*>(NodeAt(spdifIn, 0));
  ASSERT_NE(inMute, nullptr);
  EXPECT_EQ(inMute->InputNumber(), 3u);
}

TEST_F(Q1A2TopologyTest, ControlValuesPerRateThroughTheBuiltStream) {
  StartPlain();
  auto* stream = dynamic_cast<CQ1A2RenderStream*>(Engine(ENGINE_DIRECTION_RENDER));
  ASSERT_NE(stream, nullptr);
  // Switched to S/PDIF (the type selector in the stream reads it from the terminal) and named for
  // it, the stream offers the Dolby Digital formats as well.
  auto* terminal = Built<CQ1A2OutputTerminal>(3);
  ASSERT_NE(terminal, nullptr);
  ASSERT_EQ(terminal->SelectTerminalType(StreamTypeSpdif), STATUS_SUCCESS);
  ASSERT_EQ(stream->SetName(u"SPDIFOut00"), STATUS_SUCCESS);
  struct Case {
    ULONG rate;
    USHORT tag;
    // 0x2004 with the rate bits (0x7000) and the data-kind bit (2) set, and the S/PDIF routing
    // bit (0x8000) the switch wrote
    int32_t register0;
  };
  const Case cases[] = {{44100, WAVE_FORMAT_PCM, 0x8004},
                        {48000, WAVE_FORMAT_PCM, 0xA004},
                        {96000, WAVE_FORMAT_PCM, 0xE004},
                        {48000, WAVE_FORMAT_IEC61937_DOLBY_DIGITAL, 0xA006}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " " << c.tag);
    EngineFormat format{};
    bool found = false;
    for (ULONG i = 0; i < stream->GetFormatCount() && !found; ++i) {
      stream->GetFormat(i, &format);
      found = format.Format.nSamplesPerSec == c.rate && ChipFormatTag(format) == c.tag && format.Format.nChannels == 2;
    }
    ASSERT_TRUE(found);
    TestClient client(stream, nullptr, format);
    ASSERT_EQ(client.Register(1), STATUS_SUCCESS);
    device_->ClearRequestLog();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG ms = 0, frame = 0;
    RunWithClock([&] { status = static_cast<IUsbStream*>(stream)->AcquireClient(client.Id(), &ms, &frame); },
                 std::chrono::milliseconds(1));
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(qm::usb::Q1A2RegistersWritten(device_->RequestLog())[0], c.register0);
    EXPECT_EQ(Chip()->RegisterValue(0), c.register0);
    RunWithClock([&] {
      static_cast<IUsbStream*>(stream)->ReleaseClient(client.Id());
      static_cast<IUsbStream*>(stream)->UnregisterClient(client.Id());
    }, std::chrono::milliseconds(1));
  }
}

}  // namespace
}  // namespace qm::driver_usb_test
