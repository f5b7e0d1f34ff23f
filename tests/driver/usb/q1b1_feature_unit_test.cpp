// The headset chip's feature unit against the simulated device: the effect nodes it builds from the
// vendor control block, their switch through the unit's vendor requests, and their stored values.
#include "driver/usb/q1b1_feature_unit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/common/KTL/VirtualSurround.h"
#include "driver/device_nodes.h"
#include "driver/effect_nodes.h"
#include "driver/new_object.h"
#include "platform/dsp/memory.h"
#include "platform/kernel/pool.h"
#include "platform/usb/simulated_chips.h"
#include "tests/driver/usb/usb_fixture.h"

namespace qm::driver_usb_test {
namespace {

using Bytes = std::vector<UCHAR>;
using qm::usb::ControlTarget;
using qm::usb::ControlValue;

constexpr UCHAR kUnit = 2;
constexpr USHORT kHeadphoneBit = 1 << 10;  // control 0x8B
constexpr USHORT kSurroundBit = 1 << 11;   // control 0x8C
constexpr USHORT kOtherBit = 1 << 15;      // control 0x90: no node

std::u16string SettingsKey() { return std::u16string(kDriverKey) + u"\\Settings"; }

void StoreWord(const std::u16string& name, ULONG value) {
  qm::kernel::RegistryWrite(SettingsKey(), name, REG_BINARY,
                            {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                             static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
}

std::optional<ULONG> StoredWord(const std::u16string& name) {
  auto value = qm::kernel::RegistryRead(SettingsKey(), name);
  if (!value || value->data.size() != 4) return std::nullopt;
  return value->data[0] | (value->data[1] << 8) | (value->data[2] << 16) | (value->data[3] << 24);
}

class Q1B1FeatureUnitTest : public UsbAdapterTest {
 protected:
  void SetUp() override {
    UsbAdapterTest::SetUp();
    qm::ktl::InstallKitMemoryHooks();
    auto set = qm::usb::test::SmallUac1Device();
    set.strings[0x50] = u"Speaker";
    Plug(std::move(set));
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // Mute on the master, volume on both channels.
    const ControlTarget unit{ControlTarget::Kind::kInterface, 0, kUnit};
    ControlValue mute;
    mute.cur = {0};
    device_->SetControl(unit, FU_MUTE_CONTROL, 0, mute);
    ControlValue volume;
    volume.cur = {0, 0}, volume.min = {0, 0xC4}, volume.max = {0, 0}, volume.res = {0, 1};
    for (UCHAR ch : {1, 2}) device_->SetControl(unit, FU_VOLUME_CONTROL, ch, volume);
    device_->ClearRequestLog();
  }
  void TearDown() override {
    for (CUacEntity* entity : keep_) static_cast<CTopoNode*>(entity)->Release();
    keep_.clear();
    UsbAdapterTest::TearDown();
    qm::dsp::ResetMemoryHooks();
  }
  PUNKNOWN DeviceObject() { return static_cast<IUsbDevice*>(adapter_); }
  PADAPTERCOMMON Hal() { return static_cast<IAdapterCommon*>(static_cast<CUac1Device*>(adapter_->UacDevice())); }
  // The unit built through the feature unit's initialiser (vendor block read, nodes built).
  CQ1B1FeatureUnit* Build(NTSTATUS expected = STATUS_SUCCESS) {
    static const Bytes d = {10, 0x24, 6, kUnit, 1, 1, 0x01, 0x02, 0x02, 0};
    auto* unit = NewCountedObject<CQ1B1FeatureUnit>(NonPagedPool, PoolTag("Test"), nullptr, 0);
    keep_.push_back(unit);
    EXPECT_EQ(InitFeatureUnitEntity(unit, d.data(), static_cast<ULONG>(d.size()), DeviceObject(), Hal()), expected);
    return unit;
  }
  static std::vector<PTOPONODE> Nodes(CUacEntity* unit) {
    ULONG count = 0;
    unit->GetNodeCount(&count);
    std::vector<PTOPONODE> nodes(count);
    for (ULONG i = 0; i < count; ++i) unit->GetNodeAt(i, &nodes[i]);
    return nodes;
  }
  static GUID Identity(PTOPONODE node) {
    GUID identity{};
    PVOID out = nullptr;
    if (NT_SUCCESS(node->QueryInterface(IID_ITopoEffect, &out))) {
      static_cast<ITopoEffect*>(out)->GetIdentity(&identity);
      static_cast<ITopoEffect*>(out)->Release();
    }
    return identity;
  }
  std::vector<CUacEntity*> keep_;
};

// The effect nodes come only with their bits in the vendor block, on any channel's word.
TEST_F(Q1B1FeatureUnitTest, EffectNodesFollowTheVendorBlock) {
  struct Case {
    std::vector<uint16_t> words;  // empty: no block at all
    std::vector<GUID> effects;
  };
  const Case cases[] = {
      {{}, {}},
      {{kHeadphoneBit | kSurroundBit}, {HEADPHONE_NODE_IDENTITY, VIRTUAL_SURROUND_NODE_IDENTITY}},
      {{kHeadphoneBit}, {HEADPHONE_NODE_IDENTITY}},
      {{0, kSurroundBit, kSurroundBit}, {VIRTUAL_SURROUND_NODE_IDENTITY}},
      {{kOtherBit, kOtherBit}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.size());
    if (!c.words.empty()) device_->SetVendorControls(0, kUnit, c.words);
    const ULONG before = Hal()->GetNodeCount();
    CQ1B1FeatureUnit* unit = Build();
    const std::vector<PTOPONODE> nodes = Nodes(unit);
    ASSERT_EQ(nodes.size(), 2 + c.effects.size());
    EXPECT_EQ(nodes[0]->GetKind(), static_cast<ULONG>(NodeKindMute));
    EXPECT_EQ(nodes[1]->GetKind(), static_cast<ULONG>(NodeKindVolume));
    for (size_t i = 0; i < nodes.size(); ++i) {
      EXPECT_EQ(nodes[i]->GetId(), before + i);
      if (i >= 2) {
        EXPECT_EQ(nodes[i]->GetKind(), static_cast<ULONG>(NodeKindEffect));
        EXPECT_EQ(Identity(nodes[i]), c.effects[i - 2]);
        EXPECT_TRUE(static_cast<CFadingEffectNode*>(static_cast<CTopoNode*>(nodes[i]))->Ready());
        ULONG source = 0, one = 1;
        nodes[i]->GetSources(&one, &source);
        EXPECT_EQ(source, before + i - 1) << "chained";
      }
    }
  }
}

// The switch goes to the device as the unit's vendor request, is cached and stored; the nodes and
// their buffers come from the chip's pool tag.
TEST_F(Q1B1FeatureUnitTest, SwitchesReachTheDeviceAndValuesAreStored) {
  device_->SetVendorControls(0, kUnit, {kHeadphoneBit | kSurroundBit}, 1);
  // The surround node will be the unit's fourth node: its stored room size and flag.
  const ULONG surroundId = Hal()->GetNodeCount() + 3;
  WCHAR name[32];
  ASSERT_TRUE(NodeSettingName(surroundId, name, 32));
  const std::u16string base(name);
  StoreWord(base + u"0", 0);
  StoreWord(base + u"1", 1);
  const size_t tagged = qm::kernel::PoolLiveCount(Q1B1_TAG);
  CQ1B1FeatureUnit* unit = Build();
  EXPECT_EQ(qm::kernel::PoolLiveCount(Q1B1_TAG), tagged + 4) << "mute, volume and the two effect nodes";
  const std::vector<PTOPONODE> nodes = Nodes(unit);
  ASSERT_EQ(nodes.size(), 4u);
  auto* headphone = static_cast<CHeadphoneNode*>(static_cast<CTopoNode*>(nodes[2]));
  BYTE value = 0;
  ASSERT_EQ(headphone->GetValue(&value), STATUS_SUCCESS);
  EXPECT_EQ(value, 1) << "read from the device at start";

  device_->ClearRequestLog();
  ASSERT_EQ(headphone->SetValue(0), STATUS_SUCCESS);
  auto log = device_->RequestLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].setup.bmRequestType, 0x41) << "vendor, to the interface, out";
  EXPECT_EQ(log[0].setup.bRequest, 0x01);
  EXPECT_EQ(log[0].setup.wValue, 0x8B00);
  EXPECT_EQ(log[0].setup.wIndex, kUnit << 8);
  EXPECT_EQ(device_->Control({ControlTarget::Kind::kInterface, 0, kUnit}, 0x8B, 0)->cur, Bytes{0});
  EXPECT_TRUE(headphone->TakeChange(1)) << "the pending flag for the processing";

  auto* surround = static_cast<CVirtualSurroundNode*>(static_cast<CTopoNode*>(nodes[3]));
  ASSERT_EQ(surround->GetId(), surroundId);
  EXPECT_EQ(surround->Surround()->GetHeadphoneRoom(), 0) << "restored";
  EXPECT_EQ(surround->Surround()->GetHeadphoneFlag(), 1);
  const ULONG values[2] = {2, 0};
  ASSERT_EQ(surround->SetValues(0, 2, values), STATUS_SUCCESS);
  EXPECT_EQ(StoredWord(base + u"0"), 2u);
  EXPECT_EQ(StoredWord(base + u"1"), 0u);
}

// --- The headset: both effect nodes on its render engine ---

class Q1B1HeadsetChainTest : public UsbAdapterTest {
 protected:
  void SetUp() override {
    UsbAdapterTest::SetUp();
    qm::ktl::InstallKitMemoryHooks();
    qm::usb::UsbDescriptorSet set = qm::usb::Q1B1HeadsetDescriptors(0x2E97, 0x2004);
    qm::usb::test::SaveBuildSeed(set);
    Plug(std::move(set));
    qm::usb::InstallQ1B1Chip(*device_);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
  }
  void TearDown() override {
    UsbAdapterTest::TearDown();
    qm::dsp::ResetMemoryHooks();
  }
};

// Every channel a tone of its own at -26 dBFS, 16-bit as the host plays it.
constexpr double kToneHz[8] = {400, 550, 700, 850, 1000, 1150, 1300, 1450};
constexpr double kToneLevel = 0.05;

// The amplitude of the frequency in a channel of interleaved 16-bit frames [from, to).
double Amplitude(const std::vector<int16_t>& pcm, ULONG channels, ULONG channel, size_t from, size_t to, double hz) {
  double re = 0, im = 0;
  for (size_t i = from; i < to; ++i) {
    const double phase = 2 * M_PI * hz * static_cast<double>(i) / 48000;
    re += pcm[i * channels + channel] * std::cos(phase);
    im += pcm[i * channels + channel] * std::sin(phase);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(to - from) / 32768;
}

// The render engine runs the surround node first and the headphone node after it, as one chain:
// with both off each channel reaches the ears once, at the gains of a single down-mix (FL, FC,
// LFE, BL, SL on the left), channels 2-7 going on as they came; with either effect on they go on
// silent, taken in by the effect.
TEST_F(Q1B1HeadsetChainTest, TheRenderEngineDownMixesOnce) {
  PSTREAMENGINE engine = nullptr;
  ASSERT_EQ(static_cast<IAdapterCommon*>(adapter_)->GetStreamEngine(0, &engine), STATUS_SUCCESS);
  ASSERT_EQ(engine->GetDirection(), ENGINE_DIRECTION_RENDER);
  std::vector<CFadingEffectNode*> effects;
  for (ULONG i = 0; i < engine->GetNodeCount(); ++i) {
    PTOPONODE node = nullptr;
    ASSERT_EQ(engine->GetNode(i, &node), STATUS_SUCCESS);
    if (auto* effect = dynamic_cast<CFadingEffectNode*>(node)) effects.push_back(effect);
  }
  ASSERT_EQ(effects.size(), 2u);
  EXPECT_NE(dynamic_cast<CVirtualSurroundNode*>(effects[0]), nullptr);
  EXPECT_NE(dynamic_cast<CHeadphoneNode*>(effects[1]), nullptr);

  // As the stream runs: the 48 kHz format current, the buffers there, the format to every node.
  auto* stream = static_cast<CStreamEngine*>(engine);
  EngineFormat format{};
  for (ULONG i = 0; i < engine->GetFormatCount() && format.Format.nSamplesPerSec != 48000; ++i)
    ASSERT_EQ(engine->GetFormat(i, &format), STATUS_SUCCESS);
  ASSERT_EQ(format.Format.nSamplesPerSec, 48000u);
  ASSERT_EQ(format.Format.nChannels, 8u);
  ASSERT_EQ(format.Format.wBitsPerSample, 16u);
  stream->SetCurrentFormat(format);
  ASSERT_EQ(stream->AllocateBuffers(), STATUS_SUCCESS);
  for (ULONG i = 0; i < engine->GetNodeCount(); ++i) {
    PTOPONODE node = nullptr;
    engine->GetNode(i, &node);
    InterfaceRef<IProcessNode> process(node, IID_IProcessNode);
    EXPECT_TRUE(!process || NT_SUCCESS(process->SetFormat(&format)));
  }

  const size_t frames = 14400, from = 4800;  // 300 ms a state; measured past the engines' start
  std::vector<int16_t> tone(frames * 8);
  for (size_t i = 0; i < frames; ++i)
    for (ULONG c = 0; c < 8; ++c)
      tone[i * 8 + c] = static_cast<int16_t>(std::lround(32768 * kToneLevel * std::sin(2 * M_PI * kToneHz[c] * i / 48000)));
  struct Case {
    const char* name;
    BYTE headphone, surround;
  };
  for (const Case& c : {Case{"both off", 0, 0}, Case{"headphone", 1, 0}, Case{"surround", 0, 1}, Case{"both", 1, 1},
                        Case{"both off again", 0, 0}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(effects[1]->SetValue(c.headphone), STATUS_SUCCESS);
    ASSERT_EQ(effects[0]->SetValue(c.surround), STATUS_SUCCESS);
    std::vector<int16_t> out = tone;
    for (size_t done = 0; done < frames; done += 480) {  // 10 ms transfers, at dispatch level as the stream runs them
      const KIRQL irql = KeRaiseIrqlToDpcLevel();
      const NTSTATUS status = engine->ProcessBuffer(out.data() + done * 8, 480 * 16);
      KeLowerIrql(irql);
      ASSERT_EQ(status, STATUS_SUCCESS);
    }
    if (c.headphone || c.surround) {
      for (size_t i = from * 8; i < out.size(); ++i)
        ASSERT_TRUE(i % 8 < 2 || out[i] == 0) << "frame " << i / 8 << " channel " << i % 8 << ": " << out[i];
      continue;
    }
    const double left[8] = {1, 0, 0.707, 1, 1, 0, 1, 0}, right[8] = {0, 1, 0.707, 1, 0, 1, 0, 1};
    for (ULONG in = 0; in < 8; ++in) {
      EXPECT_NEAR(Amplitude(out, 8, 0, from, frames, kToneHz[in]) / kToneLevel, left[in], 0.01) << "input " << in;
      EXPECT_NEAR(Amplitude(out, 8, 1, from, frames, kToneHz[in]) / kToneLevel, right[in], 0.01) << "input " << in;
      for (ULONG ch = 2; ch < 8; ++ch) {
        EXPECT_NEAR(Amplitude(out, 8, ch, from, frames, kToneHz[in]) / kToneLevel, ch == in ? 1 : 0, 0.01)
            << "input " << in << " channel " << ch;
      }
    }
  }
}

}  // namespace
}  // namespace qm::driver_usb_test
