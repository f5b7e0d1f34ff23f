#include "driver/effect_nodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "driver/common/KTL/DspLimiter.h"
#include "driver/common/KTL/HeadphoneEffect.h"
#include "driver/common/KTL/VirtualSurround.h"
#include "driver/fake/fake_device.h"
#include "platform/dsp/memory.h"
#include "platform/kernel/pool.h"
#include "tests/driver/driver_fixture.h"

namespace {

using qm::driver_test::Counted;

// Per-channel signals of a whole test stream: smooth, different per channel, within ±0.6.
using Signal = std::vector<std::vector<float>>;

Signal Tones(ULONG channels, ULONG frames, ULONG rate = 48000) {
  Signal s(channels, std::vector<float>(frames));
  for (ULONG c = 0; c < channels; ++c)
    for (ULONG i = 0; i < frames; ++i)
      s[c][i] = 0.6f * std::sin(2.0f * 3.14159265f * (110.0f + 37.0f * c) * i / rate + 0.3f * c);
  return s;
}

Signal Scaled(Signal s, float gain) {
  for (auto& c : s)
    for (float& v : c) v *= gain;
  return s;
}

// Runs a signal through the Process of each node in turn, in calls of the given sizes (cycled), as
// the engine hands it over; before[k] runs before the call that starts at frame k.
template <class Before>
Signal RunNodes(const std::vector<IProcessNode*>& nodes, const EngineFormat& format, Signal s,
                const std::vector<ULONG>& sizes, Before before) {
  const ULONG frames = static_cast<ULONG>(s[0].size());
  std::vector<float*> pointers(s.size());
  for (ULONG done = 0, k = 0; done < frames; ++k) {
    const ULONG n = std::min(sizes[k % sizes.size()], frames - done);
    before(done);
    for (size_t c = 0; c < s.size(); ++c) pointers[c] = s[c].data() + done;
    for (IProcessNode* node : nodes) EXPECT_EQ(node->Process(&format, pointers.data(), n), STATUS_SUCCESS);
    done += n;
  }
  return s;
}
template <class Before>
Signal RunNode(IProcessNode* node, const EngineFormat& format, Signal s, const std::vector<ULONG>& sizes, Before before) {
  return RunNodes({node}, format, std::move(s), sizes, before);
}
Signal RunNode(IProcessNode* node, const EngineFormat& format, Signal s, const std::vector<ULONG>& sizes = {512}) {
  return RunNode(node, format, std::move(s), sizes, [](ULONG) {});
}

// The two paths computed with the engines run directly: the down-mix through the dry limiter and
// the effect (channels 2-7 taken in, so silent) through the wet limiter, as the nodes set them up.
struct Paths {
  Signal dry, wet;
};

std::unique_ptr<CDspLimiter> Limiter(float gain, const EngineFormat& format) {
  auto limiter = std::make_unique<CDspLimiter>();
  EXPECT_TRUE(limiter->Allocate());
  limiter->SetGain(gain);
  limiter->SetThreshold(1.0f);
  limiter->SetMode(0);
  qm::ktl::WaveFormatExtensible ktl;
  qm::ktl::ReadWaveFormat(reinterpret_cast<const uint8_t*>(&format), sizeof format, &ktl);
  limiter->SetFormat(ktl);
  return limiter;
}

template <class Effect>
Paths DirectPaths(const Signal& in, const EngineFormat& format, float wetGain, float guard, Effect effect) {
  const ULONG channels = static_cast<ULONG>(in.size()), frames = static_cast<ULONG>(in[0].size());
  Paths p{in, in};
  for (Signal* s : {&p.dry, &p.wet})
    for (auto& c : *s)
      for (float& v : c) v += guard;
  auto dry = Limiter(1.0f, format), wet = Limiter(wetGain, format);
  std::vector<float*> a(8), b(8);
  std::vector<std::vector<float>> spareA(8, std::vector<float>(512)), spareB(8, std::vector<float>(512));
  for (ULONG done = 0; done < frames; done += 512) {
    const ULONG n = std::min<ULONG>(512, frames - done);
    for (ULONG c = 0; c < 8; ++c) {
      a[c] = c < channels ? p.dry[c].data() + done : spareA[c].data();
      b[c] = c < channels ? p.wet[c].data() + done : spareB[c].data();
    }
    ChannelConvert(a.data(), channels, n);
    dry->Process(a.data(), n);
    effect(b.data(), n);
    for (ULONG c = 2; c < channels; ++c) std::fill_n(b[c], n, 0.0f);
    wet->Process(b.data(), n);
  }
  return p;
}

Paths HeadphonePaths(const Signal& in, const EngineFormat& format) {
  auto effect = std::make_unique<CHeadphoneEffect>();
  effect->SetFormat(format.Format.nSamplesPerSec, format.Format.nChannels - 1u);
  return DirectPaths(in, format, HEADPHONE_WET_GAIN, HEADPHONE_DENORMAL_GUARD,
                     [&](float* const* b, ULONG n) { effect->Process(b, b, n); });
}

// The virtual surround set up as its node sets it up.
Paths SurroundPaths(const Signal& in, const EngineFormat& format) {
  CVirtualSurround surround;
  qm::ktl::WaveFormatExtensible record;
  record.wFormatTag = qm::ktl::WAVE_FORMAT_IEEE_FLOAT;
  record.nChannels = format.Format.nChannels;
  record.nSamplesPerSec = format.Format.nSamplesPerSec;
  surround.SetFormat(record);
  surround.SetEnable(1);
  surround.SetSpeakerMode(0);
  surround.SetHeadphoneAngle(3);
  surround.SetSpeakerAngle(3);
  surround.SetCrosstalkAngle(0);
  return DirectPaths(in, format, SURROUND_WET_GAIN, 0.0f, [&](float* const* b, ULONG n) { surround.Process(b, n); });
}

// The signal from frame `lag` on is the given one from frame 0 (what a limiter's delay does).
Signal Delayed(const Signal& s, size_t lag) {
  Signal out(s.size(), std::vector<float>(s[0].size(), 0.0f));
  for (size_t c = 0; c < s.size(); ++c) std::copy(s[c].begin(), s[c].end() - lag, out[c].begin() + lag);
  return out;
}

// The largest step between neighbouring samples of channels 0 and 1 from frame `from` on.
float LargestStep(const Signal& s, size_t from = 1) {
  float step = 0.0f;
  for (int c = 0; c < 2; ++c)
    for (size_t i = std::max<size_t>(from, 1); i < s[c].size(); ++i) step = std::max(step, std::fabs(s[c][i] - s[c][i - 1]));
  return step;
}

float Peak(const Signal& s) {
  float peak = 0.0f;
  for (int c = 0; c < 2; ++c)
    for (float v : s[c]) peak = std::max(peak, std::fabs(v));
  return peak;
}

class EffectNodeTest : public qm::driver_test::EntityTest {
 protected:
  void SetUp() override {
    EntityTest::SetUp();
    qm::ktl::InstallKitMemoryHooks();
  }
  void TearDown() override {
    qm::kernel::PoolClearFaults();
    EntityTest::TearDown();
    qm::dsp::ResetMemoryHooks();
  }
  // A feature unit with both effect controls, off.
  CFakeEntity* EffectUnit() {
    CFakeEntity* unit = Unit(FU_VENDOR_EFFECT_CONTROL_1, 1, 0);
    unit->AddControl(FU_VENDOR_EFFECT_CONTROL_2, 1, 0, 0, 0, 0);
    return unit;
  }
};

TEST_F(EffectNodeTest, HeadphoneNodeTableAndFormats) {
  CFakeEntity* unit = EffectUnit();
  Store<BYTE>(u"Unit04_", 1);
  Counted<CHeadphoneNode> node(nullptr, 4);
  ASSERT_EQ(node->Init(unit, FU_VENDOR_EFFECT_CONTROL_1, &device_), STATUS_SUCCESS);
  EXPECT_TRUE(node->Ready());
  GUID identity{};
  node->GetIdentity(&identity);
  EXPECT_EQ(identity, HEADPHONE_NODE_IDENTITY);
  EXPECT_EQ(node->GetKind(), static_cast<ULONG>(NodeKindEffect));
  BYTE value = 0;
  node->GetValue(&value);
  EXPECT_EQ(value, 1) << "the stored switch";
  EXPECT_EQ(node->FadeState(), EFFECT_FADE_IDLE);
  ULONG count = 9;
  node->GetValueCount(&count);
  EXPECT_EQ(count, 0u);
  ULONG values[2];
  EXPECT_EQ(node->GetValues(0, 1, values), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(node->SetValues(0, 1, values), STATUS_INVALID_PARAMETER);
  for (const char* name : {"ITopoEffect", "IProcessNode"}) {
    PVOID out = nullptr;
    const GUID& iid = name[1] == 'T' ? IID_ITopoEffect : IID_IProcessNode;
    ASSERT_EQ(static_cast<ITopoNode*>(node.get())->QueryInterface(iid, &out), STATUS_SUCCESS) << name;
    static_cast<IUnknown*>(out)->Release();
  }

  // Its set-up passes channels − 1: fewer than two channels (or more than eight) are refused and
  // such a stream passes untouched.
  const EngineFormat one = FakeFormat(48000, 16, 1), nine = FakeFormat(48000, 16, 9);
  const EngineFormat six = FakeFormat(44100, 24, 6);
  EXPECT_EQ(node->SetFormat(&one), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(node->SetFormat(&nine), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(node->SetFormat(&six), STATUS_SUCCESS);
  EXPECT_EQ(node->WetLimiter()->channels(), 6u);
  EXPECT_EQ(node->WetLimiter()->currentGain(0), HEADPHONE_WET_GAIN);
  EXPECT_EQ(node->DryLimiter()->currentGain(0), 1.0f);
  const Signal mono = Tones(1, 64);
  EXPECT_EQ(RunNode(node.get(), one, mono), mono);
  const Signal wide = Tones(9, 64);
  EXPECT_EQ(RunNode(node.get(), nine, wide), wide) << "never more than the eight channels the sets hold";
  const EngineFormat floats = FakeFormat(48000, 32, 2, true);
  std::vector<float> block(2 * 64, 0.5f);
  EXPECT_EQ(node->Process(&floats, block.data(), 64), STATUS_SUCCESS);
  EXPECT_EQ(block, std::vector<float>(128, 0.5f)) << "a float stream is left alone";
}

// Through the node, a long stream of any call sizes comes out as the engines give it: with the
// effect off the down-mix (and channels 2-7 as they came) through the dry limiter, with it on the
// headphone effect (and channels 2-7 silent) through the wet limiter, and in between, on every
// channel, the fade of 2 ms out and 2 ms in.
TEST_F(EffectNodeTest, HeadphoneWetPathFadeAndCallSizes) {
  CFakeEntity* unit = EffectUnit();
  const EngineFormat format = FakeFormat(48000, 16, 8);
  const ULONG frames = 3000, start = 1200, a = 48;
  const Signal in = Tones(8, frames);
  const Paths direct = HeadphonePaths(in, format);

  Signal expected = direct.dry;
  for (ULONG i = start; i < frames; ++i) {
    const ULONG p = i - start;
    for (ULONG c = 0; c < 8; ++c) {
      if (p < 2 * a) expected[c][i] = (1.0f - float(p) / float(2 * a - 1)) * direct.dry[c][i];
      else if (p < 4 * a) expected[c][i] = direct.wet[c][i] * (float(p - 2 * a) / float(2 * a - 1));
      else expected[c][i] = direct.wet[c][i];
    }
  }
  for (const std::vector<ULONG>& sizes :
       {std::vector<ULONG>{1200, 512}, {1}, {40, 96, 64}, {300, 900}, {100, 1, 3, 96}}) {
    SCOPED_TRACE(::testing::PrintToString(sizes));
    Counted<CHeadphoneNode> node(nullptr, 4);
    ASSERT_EQ(node->Init(unit, FU_VENDOR_EFFECT_CONTROL_1, &device_), STATUS_SUCCESS);
    ASSERT_EQ(node->SetFormat(&format), STATUS_SUCCESS);
    // Switched on when the call at `start` begins (sizes that do not meet it switch earlier).
    ULONG switchedAt = frames;
    const Signal out = RunNode(node.get(), format, in, sizes, [&](ULONG at) {
      if (at >= start && switchedAt == frames) {
        switchedAt = at;
        ASSERT_EQ(node->SetValue(1), STATUS_SUCCESS);
      }
    });
    ASSERT_EQ(switchedAt, start);
    for (ULONG c = 0; c < 8; ++c) {
      for (ULONG i = 0; i < frames; ++i) {
        ASSERT_EQ(out[c][i], expected[c][i]) << "channel " << c << " frame " << i;
      }
    }
    EXPECT_EQ(node->FadeState(), EFFECT_FADE_IDLE);
    EXPECT_EQ(node->ActiveValue(), 1u);
  }
}

// Switching on and off at any point, also inside a fade, moves channels 0 and 1 by no more than
// the signals' own steps and the fade's own slope.
TEST_F(EffectNodeTest, SwitchingMidStreamHasNoStepAboveTheFades) {
  CFakeEntity* unit = EffectUnit();
  for (USHORT channels : {6, 8}) {
    SCOPED_TRACE(channels);
    const EngineFormat format = FakeFormat(48000, 16, channels);
    const Signal in = Tones(channels, 6000);
    const Paths direct = HeadphonePaths(in, format);
    const size_t settled = 300;  // past the limiters' own start
    const float bound = std::max(LargestStep(direct.dry, settled), LargestStep(direct.wet, settled)) +
                        std::max(Peak(direct.dry), Peak(direct.wet)) / 95.0f + 1e-6f;

    Counted<CHeadphoneNode> node(nullptr, 4);
    ASSERT_EQ(node->Init(unit, FU_VENDOR_EFFECT_CONTROL_1, &device_), STATUS_SUCCESS);
    ASSERT_EQ(node->SetFormat(&format), STATUS_SUCCESS);
    // On, off inside the fade's second half, on inside the fade back, then off and on again idle.
    const std::vector<std::pair<ULONG, BYTE>> switches = {{1000, 1}, {1150, 0}, {1200, 1}, {3000, 0}, {4500, 1}};
    size_t next = 0;
    const Signal out = RunNode(node.get(), format, in, {50}, [&](ULONG at) {
      if (next < switches.size() && switches[next].first == at) node->SetValue(switches[next++].second);
    });
    EXPECT_EQ(next, switches.size());
    EXPECT_LE(LargestStep(out, settled), bound);
    EXPECT_EQ(node->FadeState(), EFFECT_FADE_IDLE);
    EXPECT_EQ(node->ActiveValue(), 1u);
  }
}

TEST_F(EffectNodeTest, SurroundNodeValuesBoundsStorageAndRestore) {
  CFakeEntity* unit = EffectUnit();
  {
    Counted<CVirtualSurroundNode> node(nullptr, 5);
    ASSERT_EQ(node->Init(unit, FU_VENDOR_EFFECT_CONTROL_2, &device_), STATUS_SUCCESS);
    ASSERT_TRUE(node->Ready());
    GUID identity{};
    node->GetIdentity(&identity);
    EXPECT_EQ(identity, VIRTUAL_SURROUND_NODE_IDENTITY);
    ULONG count = 0;
    node->GetValueCount(&count);
    EXPECT_EQ(count, 2u);
    ULONG values[2] = {9, 9};
    ASSERT_EQ(node->GetValues(0, 2, values), STATUS_SUCCESS);
    EXPECT_EQ(values[0], ULONG(node->Surround()->GetHeadphoneRoom())) << "the engine's own at first";
    EXPECT_EQ(values[1], ULONG(node->Surround()->GetHeadphoneFlag()));
    EXPECT_EQ(node->Surround()->speakerMode, 0);
    EXPECT_EQ(node->Surround()->crosstalkAngle(), 5) << "index 0";

    struct Case {
      ULONG index, count;
      NTSTATUS status;
    };
    for (const Case& c : {Case{0, 2, STATUS_SUCCESS}, Case{1, 1, STATUS_SUCCESS}, Case{2, 0, STATUS_SUCCESS},
                          Case{1, 2, STATUS_INVALID_PARAMETER}, Case{3, 0, STATUS_INVALID_PARAMETER},
                          Case{0xFFFFFFFF, 2, STATUS_INVALID_PARAMETER}, Case{1, 0xFFFFFFFF, STATUS_INVALID_PARAMETER}}) {
      EXPECT_EQ(node->GetValues(c.index, c.count, values), c.status) << c.index << "+" << c.count;
    }
    for (const Case& c : {Case{0, 0, STATUS_INVALID_PARAMETER}, Case{1, 2, STATUS_INVALID_PARAMETER},
                          Case{0xFFFFFFFF, 2, STATUS_INVALID_PARAMETER}, Case{2, 0xFFFFFFFF, STATUS_INVALID_PARAMETER}}) {
      const ULONG in[2] = {0, 0};
      EXPECT_EQ(node->SetValues(c.index, c.count, in), c.status) << c.index << "+" << c.count;
    }
    EXPECT_FALSE(Stored(u"Unit05_0")) << "nothing stored by a refused call";

    // A room size of 3 fails the whole call: the flag beside it is not kept either.
    const ULONG bad[2] = {3, 1};
    EXPECT_EQ(node->SetValues(0, 2, bad), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(Stored(u"Unit05_0"));
    EXPECT_FALSE(Stored(u"Unit05_1"));
    EXPECT_EQ(node->Surround()->GetHeadphoneFlag(), 0);

    const ULONG good[2] = {2, 5};
    ASSERT_EQ(node->SetValues(0, 2, good), STATUS_SUCCESS);
    EXPECT_EQ(node->Surround()->GetHeadphoneRoom(), 2);
    EXPECT_EQ(node->Surround()->GetHeadphoneFlag(), 1);
    EXPECT_EQ(node->Surround()->GetSpeakerFlag(), 1);
    EXPECT_EQ(StoredAs<ULONG>(u"Unit05_0"), 2u);
    EXPECT_EQ(StoredAs<ULONG>(u"Unit05_1"), 5u);
    ASSERT_EQ(node->GetValues(0, 2, values), STATUS_SUCCESS);
    EXPECT_EQ(values[1], 5u);
    // In speaker mode the room goes to the speaker room.
    node->Surround()->SetSpeakerMode(1);
    const ULONG room0 = 0;
    ASSERT_EQ(node->SetValues(0, 1, &room0), STATUS_SUCCESS);
    EXPECT_EQ(node->Surround()->GetSpeakerRoom(), 0);
    EXPECT_EQ(node->Surround()->GetHeadphoneRoom(), 2);
  }
  // Restore: stored values replace the engine's; one that SetValues would refuse is dropped.
  struct Restore {
    ULONG room, flag;
    int engineRoom, engineFlag;
  };
  for (const Restore& r : {Restore{0, 1, 0, 1}, Restore{7, 0, 1, 0}}) {
    Store<ULONG>(u"Unit05_0", r.room);
    Store<ULONG>(u"Unit05_1", r.flag);
    Counted<CVirtualSurroundNode> node(nullptr, 5);
    ASSERT_EQ(node->Init(unit, FU_VENDOR_EFFECT_CONTROL_2, &device_), STATUS_SUCCESS);
    EXPECT_EQ(node->Surround()->GetHeadphoneRoom(), r.engineRoom) << r.room;
    EXPECT_EQ(node->Surround()->GetHeadphoneFlag(), r.engineFlag) << r.room;
    ULONG values[2];
    node->GetValues(0, 2, values);
    EXPECT_EQ(values[0], ULONG(r.engineRoom));
    EXPECT_EQ(values[1], r.flag);
  }
}

TEST_F(EffectNodeTest, SurroundNodeFormatAndWetPath) {
  CFakeEntity* unit = EffectUnit();
  unit->SetDeviceValue(FU_VENDOR_EFFECT_CONTROL_2, 0, 1);
  Counted<CVirtualSurroundNode> node(nullptr, 5);
  ASSERT_EQ(node->Init(unit, FU_VENDOR_EFFECT_CONTROL_2, &device_), STATUS_SUCCESS);
  const EngineFormat format = FakeFormat(48000, 24, 6);
  ASSERT_EQ(node->SetFormat(&format), STATUS_SUCCESS);
  const WAVEFORMATEXTENSIBLE& f = node->FloatFormat();
  EXPECT_EQ(f.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(f.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  EXPECT_EQ(f.Format.wBitsPerSample, 32);
  EXPECT_EQ(f.Samples.wValidBitsPerSample, 32);
  EXPECT_EQ(f.Format.nBlockAlign, 24);
  EXPECT_EQ(node->WetLimiter()->currentGain(0), SURROUND_WET_GAIN);
  EXPECT_EQ(node->WetLimiter()->channels(), 6u);

  // The restored switch applies with a fade on the first buffer; once it is done the output is the
  // surround engine through the wet limiter.
  ASSERT_EQ(node->RestoreSettings(), STATUS_SUCCESS);
  const Signal in = Tones(6, 4096);
  const Paths direct = SurroundPaths(in, f);
  const Signal out = RunNode(node.get(), format, in, {480});
  EXPECT_EQ(node->ActiveValue(), 1u);
  for (ULONG c = 0; c < 6; ++c)
    for (ULONG i = 4 * 48; i < 4096; ++i) ASSERT_EQ(out[c][i], direct.wet[c][i]) << c << "/" << i;
  for (ULONG i = 0; i < 96; ++i) ASSERT_EQ(out[0][i], (1.0f - float(i) / 95.0f) * direct.dry[0][i]) << i;
}

// The headset's render chain as its engine holds it: the virtual-surround node runs first and the
// headphone node after it (the engine collects its nodes from the output terminal upstream; the
// headset device's test checks that order on its engine).
class EffectChainTest : public EffectNodeTest {
 protected:
  struct Chain {
    Counted<CVirtualSurroundNode> surround{nullptr, 5};
    Counted<CHeadphoneNode> headphone{nullptr, 4};
    Counted<CStreamEngine> engine{nullptr, 0};
    std::vector<IProcessNode*> Nodes() const { return {surround.get(), headphone.get()}; }
  };
  // Both nodes on one engine, chained, given the format and switched as asked (the switch applies
  // on the first buffer).
  void Build(Chain& chain, const EngineFormat& format, BYTE headphone, BYTE surround) {
    CFakeEntity* unit = EffectUnit();
    ASSERT_EQ(chain.surround->Init(unit, FU_VENDOR_EFFECT_CONTROL_2, &device_), STATUS_SUCCESS);
    ASSERT_EQ(chain.headphone->Init(unit, FU_VENDOR_EFFECT_CONTROL_1, &device_), STATUS_SUCCESS);
    ASSERT_EQ(chain.engine->Init(ENGINE_DIRECTION_RENDER), STATUS_SUCCESS);
    ASSERT_EQ(chain.engine->AddNode(static_cast<ITopoNode*>(chain.surround.get())), STATUS_SUCCESS);
    ASSERT_EQ(chain.engine->AddNode(static_cast<ITopoNode*>(chain.headphone.get())), STATUS_SUCCESS);
    ChainEffectNodes(chain.engine.get());
    for (IProcessNode* node : chain.Nodes()) ASSERT_EQ(node->SetFormat(&format), STATUS_SUCCESS);
    ASSERT_EQ(chain.headphone->SetValue(headphone), STATUS_SUCCESS);
    ASSERT_EQ(chain.surround->SetValue(surround), STATUS_SUCCESS);
  }
};

// In every switch state the chain down-mixes once: both off, the down-mix (channels 2-7 as they
// came); one on, that effect of the channels as they came; both on, the headphone effect of the
// surround's pair. Each limiter on the way delays by 256 frames; channels 2-7 are silent after an
// effect took them in.
TEST_F(EffectChainTest, TheChainDownMixesOnceInEverySwitchState) {
  const EngineFormat format = FakeFormat(48000, 16, 8);
  const size_t lag = 256;
  const Signal in = Scaled(Tones(8, 4096), 0.2f);  // the down-mix stays below full scale
  Signal downMix = in;
  std::vector<float*> pointers;
  for (auto& c : downMix) pointers.push_back(c.data());
  ChannelConvert(pointers.data(), 8, static_cast<ULONG>(in[0].size()));
  const Signal surround = SurroundPaths(in, format).wet;
  struct Case {
    const char* name;
    BYTE headphone, surround;
    Signal expected;
  };
  const Case cases[] = {
      {"both off", 0, 0, Delayed(downMix, 2 * lag)},
      {"headphone", 1, 0, Delayed(HeadphonePaths(in, format).wet, lag)},
      {"surround", 0, 1, Delayed(surround, lag)},
      {"both", 1, 1, HeadphonePaths(surround, format).wet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain;
    Build(chain, format, c.headphone, c.surround);
    const Signal out = RunNodes(chain.Nodes(), format, in, {480}, [](ULONG) {});
    for (ULONG ch = 0; ch < 8; ++ch)
      for (size_t i = 0; i < out[ch].size(); ++i) ASSERT_NEAR(out[ch][i], c.expected[ch][i], 1e-5) << ch << "/" << i;
  }
}

// A steady tone on every channel, loudest on the rear ones: switching the surround on and off, also
// back inside a fade, with the headphone effect off or on, moves the ears by no more than the steady
// sound of either state does plus the fade's own slope.
TEST_F(EffectChainTest, SwitchingTheSurroundHasNoStepAboveTheFades) {
  const EngineFormat format = FakeFormat(48000, 16, 8);
  const ULONG frames = 9600;
  Signal in = Scaled(Tones(8, frames), 0.1f);
  for (ULONG c = 4; c < 8; ++c)
    for (ULONG i = 0; i < frames; ++i) in[c][i] = 0.2f * std::sin(2.0f * 3.14159265f * (250.0f + 50.0f * c) * i / 48000 + c);
  for (BYTE headphone : {0, 1}) {
    SCOPED_TRACE(int{headphone});
    // The steady sound of each state, past the engines' start.
    const size_t settled = 2048;
    float bound = 0.0f, peak = 0.0f;
    for (BYTE surround : {0, 1}) {
      Chain chain;
      Build(chain, format, headphone, surround);
      const Signal steady = RunNodes(chain.Nodes(), format, in, {480}, [](ULONG) {});
      bound = std::max(bound, LargestStep(steady, settled));
      const Signal tail = {std::vector<float>(steady[0].begin() + settled, steady[0].end()),
                           std::vector<float>(steady[1].begin() + settled, steady[1].end())};
      peak = std::max(peak, Peak(tail));
    }
    bound += peak / 95.0f + 1e-6f;

    Chain chain;
    Build(chain, format, headphone, 0);
    const std::vector<std::pair<ULONG, BYTE>> switches = {{3000, 1}, {4500, 0}, {4560, 1}, {6480, 0}, {7980, 1}};
    size_t next = 0;
    const Signal out = RunNodes(chain.Nodes(), format, in, {60}, [&](ULONG at) {
      if (next < switches.size() && switches[next].first == at) chain.surround->SetValue(switches[next++].second);
    });
    EXPECT_EQ(next, switches.size());
    EXPECT_LE(LargestStep(out, settled), bound);
  }
}

// A node whose set-up failed, or whose surround engine is missing, processes nothing; its
// initialiser still reports the effect node's status.
TEST_F(EffectNodeTest, NodesWithoutTheirObjectsProcessNothing) {
  CFakeEntity* unit = EffectUnit();
  const EngineFormat format = FakeFormat(48000, 16, 8);
  const Signal in = Tones(8, 700);
  for (ULONG tag : {EFFECT_BUFFER_TAG, EFFECT_LIMITER_TAG, qm::ktl::kTagLimiterBuffers, qm::ktl::kTagEngine}) {
    SCOPED_TRACE(tag);
    qm::kernel::PoolFailTag(tag);
    Counted<CHeadphoneNode> headphone(nullptr, 4);
    Counted<CVirtualSurroundNode> surround(nullptr, 5);
    EXPECT_EQ(headphone->Init(unit, FU_VENDOR_EFFECT_CONTROL_1, &device_), STATUS_SUCCESS);
    EXPECT_EQ(surround->Init(unit, FU_VENDOR_EFFECT_CONTROL_2, &device_), STATUS_SUCCESS);
    qm::kernel::PoolClearFaults();
    EXPECT_EQ(headphone->Ready(), tag == qm::ktl::kTagEngine);
    // Such a node is no link of a chain: a node before it still down-mixes.
    Counted<CStreamEngine> engine(nullptr, 0);
    ASSERT_EQ(engine->Init(ENGINE_DIRECTION_RENDER), STATUS_SUCCESS);
    ASSERT_EQ(engine->AddNode(static_cast<ITopoNode*>(headphone.get())), STATUS_SUCCESS);
    ASSERT_EQ(engine->AddNode(static_cast<ITopoNode*>(surround.get())), STATUS_SUCCESS);
    ChainEffectNodes(engine.get());
    EXPECT_FALSE(headphone->HandsOn());
    for (CFadingEffectNode* node : {static_cast<CFadingEffectNode*>(headphone.get()),
                                    static_cast<CFadingEffectNode*>(surround.get())}) {
      if (node == headphone.get() && headphone->Ready()) continue;
      node->SetFormat(&format);
      node->SetValue(1);
      node->Reset();
      node->ResetState();
      EXPECT_EQ(RunNode(node, format, in), in);
    }
  }
}

TEST(ChannelConvertTest, DownMixesIntoTheFrontPair) {
  struct Case {
    ULONG channels;
    float left, right;
  };
  // FL 1, FR 2, FC 4, LFE 8, BL 16, BR 32, SL 64, SR 128.
  for (const Case& c : {Case{8, 1 + 0.707f * 4 + 8 + 16 + 64, 2 + 0.707f * 4 + 8 + 32 + 128},
                        Case{6, 1 + 0.707f * 4 + 8 + 16, 2 + 0.707f * 4 + 8 + 32}, Case{4, 1 + 4, 2 + 8},
                        Case{2, 1, 2}, Case{3, 1, 2}, Case{5, 1, 2}}) {
    std::vector<std::vector<float>> ch(8);
    std::vector<float*> p(8);
    for (ULONG k = 0; k < 8; ++k) {
      ch[k].assign(3, float(1u << k));
      p[k] = ch[k].data();
    }
    ChannelConvert(p.data(), c.channels, 3);
    EXPECT_FLOAT_EQ(ch[0][2], c.left) << c.channels;
    EXPECT_FLOAT_EQ(ch[1][2], c.right) << c.channels;
    for (ULONG k = 2; k < 8; ++k) EXPECT_EQ(ch[k][2], float(1u << k));
  }
}

}  // namespace
