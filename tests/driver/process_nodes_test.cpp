/*
 * Checks the process nodes that the stream engine runs over each block. The mute, volume, effect,
 * helper and surround-swap nodes are driven directly, and the swap also through CStreamEngine. For
 * the 16- and 24-bit PCM formats used here, Process receives a table of per-channel float pointers
 * (Channels). For the 32-bit float format it receives a flat block. Volume and effect nodes are
 * backed by fake feature units, whose recorded calls and injected failures show what reaches the
 * device and what is kept in stored settings.
 */
#include "driver/process_nodes.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "driver/fake/fake_device.h"
#include "tests/driver/driver_fixture.h"

namespace {

using qm::driver_test::Counted;
using qm::driver_test::DriverTest;
using Call = CFakeEntity::Call;

// Levels are in 1/65536 dB, so -0x60000 is -6 dB, which gives a gain of 10^(-6/20), about 0.5012.
constexpr LONG kDb = 65536;

// Per-channel float buffers of a PCM block as the engine hands them to Process.
struct Channels {
  // The pointer table is filled only after every channel vector exists, so each pointer refers to
  // the final storage of its channel.
  Channels(ULONG channels, ULONG frames, float value) : data(channels, std::vector<float>(frames, value)) {
    for (auto& c : data) pointers.push_back(c.data());
  }
  PVOID buffer() { return pointers.data(); }
  std::vector<std::vector<float>> data;
  std::vector<float*> pointers;
};

class ProcessNodeTest : public qm::driver_test::EntityTest {};

TEST_F(ProcessNodeTest, MuteSilencesPcmAndOtherTypes) {
  Counted<CProcessMuteNode> mute(nullptr, 2);
  EXPECT_EQ(mute->Init(0, 2), STATUS_INSUFFICIENT_RESOURCES);
  ASSERT_EQ(mute->Init(1, 1), STATUS_SUCCESS);
  const EngineFormat pcm = FakeFormat(48000, 16, 2), floats = FakeFormat(48000, 32, 2, true);
  Channels channels(2, 64, 0.25f);
  ASSERT_EQ(mute->Process(&pcm, channels.buffer(), 64), STATUS_SUCCESS);
  EXPECT_EQ(channels.data[1][63], 0.25f) << "unmuted: untouched";
  // Muting channel 0 alone silences both channels of the block.
  ASSERT_EQ(mute->SetChannelValue(0, 1), STATUS_SUCCESS);
  ASSERT_EQ(mute->Process(&pcm, channels.buffer(), 64), STATUS_SUCCESS);
  EXPECT_EQ(channels.data[0], std::vector<float>(64, 0.0f));
  EXPECT_EQ(channels.data[1], std::vector<float>(64, 0.0f));
  // Stereo 32-bit frames are 8 bytes, so 64 frames are 512 bytes, or 128 floats. The four extra
  // floats show that nothing beyond them is touched.
  std::vector<float> block(2 * 64 + 4, 1.0f);
  ASSERT_EQ(mute->Process(&floats, block.data(), 64), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<float>(block.begin(), block.begin() + 128), std::vector<float>(128, 0.0f));
  EXPECT_EQ(block[128], 1.0f) << "frames × block align bytes, no more";
  PVOID out = nullptr;
  // The node can be reached as a process node through its topology interface. The reference added
  // by QueryInterface is released.
  ASSERT_EQ(static_cast<ITopoNode*>(mute.get())->QueryInterface(IID_IProcessNode, &out), STATUS_SUCCESS);
  static_cast<PPROCESSNODE>(out)->Release();
}

TEST_F(ProcessNodeTest, VolumeScalesByTheGainOfEachLevel) {
  CFakeEntity* unit = Unit(FU_VENDOR_VOLUME_CONTROL, 2, 0, 6 * kDb, -96 * kDb, 0x100);
  Counted<CProcessVolumeNode> volume(nullptr, 3);
  ASSERT_EQ(volume->InitFromFeatureUnit(unit, FU_VENDOR_VOLUME_CONTROL, &device_), STATUS_SUCCESS);
  const EngineFormat pcm = FakeFormat(48000, 24, 2);
  struct Case {
    LONG level;
    float gain;
  };
  // 0 dB passes through, -6 dB gives 0.5012, and minus infinity silences. A request for 20 dB
  // comes out at 1.9953, the gain of 6 dB, so levels above the range are clamped before the gain
  // is set.
  const Case cases[] = {{0, 1.0f}, {-0x60000, 0.5012f}, {LEVEL_MINUS_INFINITY, 0.0f}, {20 * kDb, 1.9953f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    ASSERT_EQ(volume->SetChannelLevel(1, c.level), STATUS_SUCCESS);
    Channels channels(2, 32, 0.5f);
    ASSERT_EQ(volume->Process(&pcm, channels.buffer(), 32), STATUS_SUCCESS);
    EXPECT_NEAR(channels.data[1][31], 0.5f * c.gain, 1e-3);
    // Only channel 1 is changed, so channel 0 stays at the unit's starting level of 0 dB.
    EXPECT_EQ(channels.data[0][0], 0.5f) << "channel 0 at 0 dB";
  }
  // The gain follows the requested level (within the range) even when the device refuses it.
  unit->Fail(FakeOp::SetLevel, STATUS_IO_TIMEOUT);
  // The device's refusal is not reported: the call still succeeds and the gain is updated. Channel
  // 2 lies beyond the two-channel node, so it is refused.
  ASSERT_EQ(volume->SetChannelLevel(0, -0x60000), STATUS_SUCCESS);
  EXPECT_NEAR(volume->Gain(0), 0.5012f, 1e-3);
  EXPECT_EQ(volume->SetChannelLevel(2, 0), STATUS_INVALID_PARAMETER);

  // Other types pass; channels beyond the node's pass.
  const EngineFormat eight = FakeFormat(48000, 16, 8);
  Channels wide(8, 16, 1.0f);
  ASSERT_EQ(volume->Process(&eight, wide.buffer(), 16), STATUS_SUCCESS);
  // Channel 0 was set to -6 dB just above. Channels 2 to 7 have no level in this node and pass
  // through unchanged.
  EXPECT_NEAR(wide.data[0][0], 0.5012f, 1e-3);
  EXPECT_EQ(wide.data[2][0], 1.0f);
  EXPECT_EQ(wide.data[7][15], 1.0f);
  const EngineFormat floats = FakeFormat(48000, 32, 2, true);
  std::vector<float> block(64, 1.0f);
  ASSERT_EQ(volume->Process(&floats, block.data(), 32), STATUS_SUCCESS);
  // The float format is left untouched even at -6 dB.
  EXPECT_EQ(block, std::vector<float>(64, 1.0f));
}

// Two stored levels are seeded for channels 0 and 3. Switching to the headphones mode must set the
// mode's two channels and then replay every stored channel. Each pass notifies the callback once,
// which gives two notifications.
TEST_F(ProcessNodeTest, VolumeModeSwitchPassesTwiceAndAnnouncesTwice) {
  CFakeEntity* unit = Unit(FU_VENDOR_VOLUME_CONTROL, 4, -kDb, 0, -60 * kDb, kDb);
  Counted<CProcessVolumeNode> volume(nullptr, 6);
  ASSERT_EQ(volume->InitFromFeatureUnit(unit, FU_VENDOR_VOLUME_CONTROL, &device_), STATUS_SUCCESS);
  Store<LONG>(u"Unit06_ 2_0", -6 * kDb);
  Store<LONG>(u"Unit06_ 2_3", -12 * kDb);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Callback\\VolumeModeTest");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  PCALLBACK_OBJECT callback = nullptr;
  // A named callback object is created, and a registration counts each notification into
  // `notifications` through its context.
  ASSERT_EQ(ExCreateCallback(&callback, &attributes, TRUE, TRUE), STATUS_SUCCESS);
  int notifications = 0;
  PVOID registration =
      ExRegisterCallback(callback, [](PVOID context, PVOID, PVOID) { ++*static_cast<int*>(context); }, &notifications);
  // Clearing the calls leaves only those made by the mode switch.
  unit->ClearCalls();
  ASSERT_EQ(volume->SetChannelMode(StreamTypeHeadphones, callback), STATUS_SUCCESS);
  EXPECT_EQ(notifications, 2);
  // First the two channels of the mode, then every stored channel once more.
  std::vector<ULONG> channels;
  for (const Call& call : unit->Calls()) channels.push_back(call.channel);
  EXPECT_EQ(channels, (std::vector<ULONG>{0, 1, 0, 1, 2, 3}));
  EXPECT_EQ(unit->Value(FU_VENDOR_VOLUME_CONTROL, 3), -12 * kDb);
  // Channel 3 takes its stored -12 dB, whose gain is 10^(-12/20), about 0.2512.
  EXPECT_NEAR(volume->Gain(3), 0.2512f, 1e-3);
  ExUnregisterCallback(registration);
  ObDereferenceObject(callback);

  // SaveSettings reads levels back from the device. The -20 dB set on the device becomes a gain of
  // 0.1 and the stored value for channel 2.
  unit->SetDeviceValue(FU_VENDOR_VOLUME_CONTROL, 2, -20 * kDb);
  ASSERT_EQ(volume->SaveSettings(), STATUS_SUCCESS);
  EXPECT_NEAR(volume->Gain(2), 0.1f, 1e-3) << "a level read from the device sets the gain";
  EXPECT_EQ(StoredAs<LONG>(u"Unit06_ 2_2"), -20 * kDb);
  // A failed device read makes SaveSettings return that failure.
  unit->Fail(FakeOp::GetLevel, STATUS_IO_TIMEOUT);
  EXPECT_EQ(volume->SaveSettings(), STATUS_IO_TIMEOUT);
}

// The volume node 2 feeds selector node 3, whose sources are nodes 0 and 2. The node applies its
// -6 dB only while the selector has chosen input 2, its own input. At the start input 1 is
// selected, and the samples pass untouched.
TEST_F(ProcessNodeTest, VolumeOnASelectorInputProcessesOnlyWhileSelected) {
  FakeDeviceSpec spec;
  spec.nodes.push_back({.kind = NodeKindInputTerminal, .types = {StreamTypeLine}});
  spec.nodes.push_back({.kind = NodeKindInputTerminal, .types = {StreamTypeMic}});
  spec.nodes.push_back({.kind = NodeKindVolume, .sources = {1}, .backing = FakeBacking::Process, .channels = 2,
                        .maximum = 0, .minimum = -60 * kDb, .step = 0x100, .value = -0x60000});
  spec.nodes.push_back({.kind = NodeKindSelector, .sources = {0, 2}, .backing = FakeBacking::Device});
  PUNKNOWN unknown = nullptr;
  ASSERT_EQ(NewFakeAudioDevice(&unknown, nullptr, spec), STATUS_SUCCESS);
  PVOID out = nullptr;
  unknown->QueryInterface(IID_IAdapterCommon, &out);
  auto* device = static_cast<CFakeAudioDevice*>(static_cast<PADAPTERCOMMON>(out));
  // Dropping the reference added by QueryInterface leaves `unknown` as the only owner. The final
  // Release returning 0 shows that nothing else holds the device.
  device->Release();
  ASSERT_EQ(device->Init(nullptr, &device_, nullptr, nullptr), STATUS_SUCCESS);
  auto* volume = static_cast<CProcessVolumeNode*>(static_cast<CTopoNode*>(device->Node(2)));
  EXPECT_EQ(volume->InputNumber(), 2u);
  EXPECT_EQ(volume->SelectedInput(), 1u);
  const EngineFormat pcm = FakeFormat(48000, 16, 2);
  Channels channels(2, 8, 1.0f);
  ASSERT_EQ(volume->Process(&pcm, channels.buffer(), 8), STATUS_SUCCESS);
  EXPECT_EQ(channels.data[0][0], 1.0f) << "input 1 is selected";
  PVOID selector = nullptr;
  ASSERT_EQ(device->Node(3)->QueryInterface(IID_ITopoSelector, &selector), STATUS_SUCCESS);
  ASSERT_EQ(static_cast<ITopoSelector*>(selector)->Select(2), STATUS_SUCCESS);
  static_cast<ITopoSelector*>(selector)->Release();
  ASSERT_EQ(volume->Process(&pcm, channels.buffer(), 8), STATUS_SUCCESS);
  // After Select(2) the node processes, so 1.0 becomes 0.5012.
  EXPECT_NEAR(channels.data[0][0], 0.5012f, 1e-3);
  EXPECT_EQ(unknown->Release(), 0u);
}

// The effect switch loads its stored value over the device's at init. A failed SetValue still
// raises both change flags, each of which TakeChange consumes once, but the value and stored
// setting stay unchanged. A successful SetValue updates the stored setting.
TEST_F(ProcessNodeTest, EffectNodeKeepsWhatTheDeviceAccepted) {
  CFakeEntity* unit = Unit(FU_VENDOR_EFFECT_CONTROL_1, 1, 1);
  Store<BYTE>(u"Unit09_", 0);
  const GUID name = {0xABCDEF01, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  Counted<CProcessEffectNode> effect(nullptr, 9, name);
  ASSERT_EQ(effect->InitSwitchFromFeatureUnit(unit, FU_VENDOR_EFFECT_CONTROL_1, &device_), STATUS_SUCCESS);
  BYTE value = 7;
  EXPECT_EQ(effect->GetValue(&value), STATUS_SUCCESS);
  EXPECT_EQ(value, 0) << "the stored value replaces the device's";
  EXPECT_EQ(effect->GetValue(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(effect->TakeChange(0));

  unit->Fail(FakeOp::SetSwitch, STATUS_IO_TIMEOUT, 1);
  EXPECT_EQ(effect->SetValue(1), STATUS_IO_TIMEOUT);
  EXPECT_TRUE(effect->TakeChange(0)) << "the flags are set whenever the control was reached";
  EXPECT_TRUE(effect->TakeChange(1));
  EXPECT_FALSE(effect->TakeChange(1));
  effect->GetValue(&value);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(StoredAs<BYTE>(u"Unit09_"), BYTE{0});
  EXPECT_EQ(effect->SetValue(1), STATUS_SUCCESS);
  EXPECT_EQ(StoredAs<BYTE>(u"Unit09_"), BYTE{1});
  unit->ClearCalls();
  // RestoreSettings writes the stored value back with a single SetSwitch call.
  EXPECT_EQ(effect->RestoreSettings(), STATUS_SUCCESS);
  EXPECT_EQ(unit->Calls(), (std::vector<Call>{{FakeOp::SetSwitch, FU_VENDOR_EFFECT_CONTROL_1, 0, 1}}));
  unit->SetDeviceValue(FU_VENDOR_EFFECT_CONTROL_1, 0, 0);
  // This clears the flag so that the check below shows SaveSettings raising it again when it reads
  // a new device value.
  effect->TakeChange(0);
  EXPECT_EQ(effect->SaveSettings(), STATUS_SUCCESS);
  EXPECT_TRUE(effect->TakeChange(0));
  EXPECT_EQ(StoredAs<BYTE>(u"Unit09_"), BYTE{0});
  GUID identity{};
  effect->GetIdentity(&identity);
  EXPECT_EQ(identity, name);
  EXPECT_EQ(effect->SetFormat(nullptr), STATUS_INVALID_PARAMETER);
}

// The helper's modes are checked as follows: 0 and 3 pass, 1 scales by 0.25 and 2 silences. The
// float format passes even in mode 2. The surround swap reorders the channel pointer table, not
// the samples.
TEST_F(ProcessNodeTest, ChipHelpersScaleSilenceAndSwap) {
  Counted<CQ1A2StreamHelper> helper(nullptr);
  const EngineFormat pcm = FakeFormat(48000, 16, 2), floats = FakeFormat(48000, 32, 2, true);
  struct Case {
    ULONG mode;
    float out;
  };
  for (const Case& c : {Case{0, 1.0f}, Case{1, 0.25f}, Case{2, 0.0f}, Case{3, 1.0f}}) {
    helper->SetMode(c.mode);
    Channels channels(2, 4, 1.0f);
    ASSERT_EQ(helper->Process(&pcm, channels.buffer(), 4), STATUS_SUCCESS);
    EXPECT_EQ(channels.data[1][3], c.out) << "mode " << c.mode;
  }
  std::vector<float> block(8, 1.0f);
  helper->SetMode(2);
  ASSERT_EQ(helper->Process(&floats, block.data(), 4), STATUS_SUCCESS);
  EXPECT_EQ(block, std::vector<float>(8, 1.0f));

  Counted<CSurroundSwapProcess> swap(nullptr);
  for (USHORT channels : {6, 8}) {
    const EngineFormat format = FakeFormat(48000, 16, channels);
    // Eight buffers are built even for the 6-channel format, so the table before and after can be
    // compared whole. With 6 channels nothing moves. With 8 channels, pointers 4 and 5 trade
    // places with 6 and 7.
    Channels buffers(8, 1, 0.0f);
    std::vector<float*> before = buffers.pointers;
    ASSERT_EQ(swap->Process(&format, buffers.buffer(), 1), STATUS_SUCCESS);
    if (channels == 6) {
      EXPECT_EQ(buffers.pointers, before);
    } else {
      EXPECT_EQ(buffers.pointers, (std::vector<float*>{before[0], before[1], before[2], before[3], before[6], before[7],
                                                       before[4], before[5]}));
    }
  }
}

// The swap installed in a CStreamEngine must exchange the same pairs in interleaved 16-bit data.
// ProcessBuffer is called at dispatch level with the length in bytes.
TEST_F(ProcessNodeTest, SurroundPairsComeOutExchangedThroughTheEngine) {
  Counted<CStreamEngine> engine(nullptr, 0);
  ASSERT_EQ(engine->Init(0), STATUS_SUCCESS);
  ASSERT_EQ(engine->AllocateBuffers(), STATUS_SUCCESS);
  Counted<CSurroundSwapProcess> swap(nullptr);
  ASSERT_EQ(engine->AddProcessNode(swap.get()), STATUS_SUCCESS);
  engine->SetCurrentFormat(FakeFormat(48000, 16, 8));
  std::vector<int16_t> samples(8 * 1100);
  // Each sample encodes its channel and frame, so a misplaced sample shows: frame 3, channel 5
  // holds 503.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(100 * (i % 8) + i / 8 % 50);
  std::vector<int16_t> data = samples;
  KIRQL old = KeRaiseIrqlToDpcLevel();
  NTSTATUS status = engine->ProcessBuffer(data.data(), ULONG(data.size() * 2));
  KeLowerIrql(old);
  ASSERT_EQ(status, STATUS_SUCCESS);
  const size_t order[8] = {0, 1, 2, 3, 6, 7, 4, 5};
  // The checks cover the first frame, frames 511 and 512 on either side of that boundary, and the
  // last of the 1100 frames.
  for (size_t frame : {size_t{0}, size_t{511}, size_t{512}, size_t{1099}})
    for (size_t c = 0; c < 8; ++c) EXPECT_EQ(data[frame * 8 + c], samples[frame * 8 + order[c]]) << frame << "/" << c;
}

}  // namespace
