/*
 * Exercises the topology node classes one behaviour at a time: source lists, which interfaces each
 * node family answers, channel counts under each channel mode, switch and level bounds, selector
 * and type-selector notifications, terminal jacks, mixer pass-through, clock rates and the effect
 * base. Allocation failures are injected per pool tag with PoolFailTag and cleared with
 * PoolClearFaults, so each failure path can check what state the node keeps. CRecordingListener
 * logs every notification as a string, which lets tests compare the exact sequence and order of
 * calls a node makes.
 */
#include "driver/topo_node.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/driver/driver_fixture.h"

namespace {

using qm::driver_test::Counted;

class TopoNodeTest : public qm::kernel::PoolCheckedTest {};

// A node that follows a selector and records what it is told.
class CRecordingListener : public ITopoSelectorListener, public ITopoChannelMode, public CUnknown {
 public:
  explicit CRecordingListener(PUNKNOWN outer) : CUnknown(outer) {}
  DECLARE_STD_UNKNOWN()
  NTSTATUS SelectionChanging(ULONG newInput, ULONG oldInput) override {
    calls.push_back("changing " + std::to_string(newInput) + " from " + std::to_string(oldInput));
    return failChanging;
  }
  NTSTATUS SetSelectedInput(ULONG input) override {
    calls.push_back("selected " + std::to_string(input));
    return STATUS_SUCCESS;
  }
  NTSTATUS SetInputNumber(ULONG number) override {
    calls.push_back("input " + std::to_string(number));
    return STATUS_SUCCESS;
  }
  NTSTATUS SetChannelMode(ULONG mode, PCALLBACK_OBJECT) override {
    calls.push_back("mode " + std::to_string(mode));
    return STATUS_SUCCESS;
  }
  std::vector<std::string> calls;
  NTSTATUS failChanging = STATUS_SUCCESS;
};

// Only the selector-listener and channel-mode interfaces are answered here. IUnknown and
// everything else go to CUnknown.
NTSTATUS CRecordingListener::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_ITopoSelectorListener))
    return AnswerInterface(object, static_cast<ITopoSelectorListener*>(this));
  if (IsEqualGUIDAligned(iid, IID_ITopoChannelMode)) return AnswerInterface(object, static_cast<ITopoChannelMode*>(this));
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

// Whether the node answers the interface (the reference is given back at once).
bool Answers(PTOPONODE node, REFIID iid) {
  // out starts non-null, so a failed query has to write nullptr visibly for the else branch to
  // pass.
  PVOID out = reinterpret_cast<PVOID>(1);
  NTSTATUS status = node->QueryInterface(iid, &out);
  // A successful query adds a reference. Releasing it here keeps repeated probes from changing the
  // count.
  if (NT_SUCCESS(status)) static_cast<PUNKNOWN>(out)->Release();
  else EXPECT_EQ(out, nullptr);
  return NT_SUCCESS(status);
}

TEST_F(TopoNodeTest, SourcesAreCopiedAndReplaced) {
  Counted<CMuteNodeBase> node(nullptr, 3);
  const ULONG ids[] = {4, 5, 6};
  ASSERT_EQ(node->SetSources(3, ids), STATUS_SUCCESS);
  // Four slots are offered for three sources, so count comes back lowered to 3.
  ULONG out[4] = {};
  ULONG count = 4;
  EXPECT_EQ(node->GetSources(&count, out), STATUS_SUCCESS);
  EXPECT_EQ(count, 3u) << "lowered to the source count";
  EXPECT_EQ(std::vector<ULONG>(out, out + 3), (std::vector<ULONG>{4, 5, 6}));
  // With room for only two, the call still succeeds and copies the first two sources, so two[1] is
  // 5.
  count = 2;
  ULONG two[2] = {};
  EXPECT_EQ(node->GetSources(&count, two), STATUS_SUCCESS);
  EXPECT_EQ(two[1], 5u);
  EXPECT_EQ(node->GetSources(nullptr, out), STATUS_INVALID_PARAMETER);

  // A null list with a nonzero count is refused before the stored sources are touched.
  EXPECT_EQ(node->SetSources(2, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(node->GetSourceCount(), 3u) << "a refused call keeps the old sources";
  // The next allocation under TOPO_SOURCES_TAG fails. Afterwards even the old three sources are
  // gone.
  qm::kernel::PoolFailTag(TOPO_SOURCES_TAG);
  EXPECT_EQ(node->SetSources(1, ids), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(node->GetSourceCount(), 0u) << "a failed allocation leaves no sources";
  qm::kernel::PoolClearFaults();
  // With a zero count nothing is read, so any pointer is accepted, and the list becomes empty.
  EXPECT_EQ(node->SetSources(0, reinterpret_cast<const ULONG*>(0x10)), STATUS_SUCCESS);
  EXPECT_EQ(node->GetSourceCount(), 0u);
  EXPECT_EQ(node->GetId(), 3u);
  EXPECT_EQ(node->GetKind(), ULONG{NodeKindMute});
}

// Eight families are probed against eleven interface ids. Each must answer IUnknown, ITopoNode and
// exactly the ids listed for it, and no others.
TEST_F(TopoNodeTest, EachFamilyAnswersItsInterfaces) {
  Counted<CMuteNodeBase> mute(nullptr, 0);
  Counted<CVolumeNodeBase> volume(nullptr, 1);
  Counted<CInputTerminalNodeBase> terminal(nullptr, 2);
  Counted<CSelectorNodeBase> selector(nullptr, 3);
  Counted<CClockNodeBase> clock(nullptr, 4);
  Counted<CTypeSelectNodeBase> typeSelect(nullptr, 5);
  Counted<CEffectNode> effect(nullptr, 6);
  Counted<CMixerNodeBase> mixer(nullptr, 7);
  struct Case {
    const char* name;
    PTOPONODE node;
    ULONG kind;
    std::vector<GUID> answers;
  };
  const Case cases[] = {
      {"mute", mute.get(), NodeKindMute, {IID_ITopoSwitchControl, IID_ITopoChannelMode}},
      {"volume", volume.get(), NodeKindVolume, {IID_ITopoLevelControl, IID_ITopoChannelMode}},
      {"terminal", terminal.get(), NodeKindInputTerminal, {IID_ITopoTerminal}},
      {"selector", selector.get(), NodeKindSelector, {IID_ITopoSelector}},
      {"clock", clock.get(), NodeKindClock, {IID_ITopoClock}},
      {"type select", typeSelect.get(), NodeKindTypeSelect, {IID_ITopoTypeSelect}},
      {"effect", effect.get(), NodeKindEffect, {IID_ITopoEffect}},
      {"mixer", mixer.get(), NodeKindMixer, {IID_ITopoMixer}},
  };
  // The union of every family's interfaces, plus IProcessNode and ITopoSelectorListener, which
  // none of these families answers.
  const GUID all[] = {IID_ITopoSwitchControl, IID_ITopoChannelMode, IID_ITopoLevelControl, IID_ITopoTerminal,
                      IID_ITopoSelector,      IID_ITopoClock,       IID_ITopoTypeSelect,   IID_ITopoEffect,
                      IID_ITopoMixer,         IID_IProcessNode,     IID_ITopoSelectorListener};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.node->GetKind(), c.kind);
    EXPECT_TRUE(Answers(c.node, IID_IUnknown));
    EXPECT_TRUE(Answers(c.node, IID_ITopoNode));
    PVOID unknown = nullptr;
    // This raw query's reference is given back by the Release two lines below.
    ASSERT_EQ(c.node->QueryInterface(IID_IUnknown, &unknown), STATUS_SUCCESS);
    EXPECT_EQ(unknown, static_cast<PVOID>(c.node)) << "IUnknown is the node's ITopoNode";
    c.node->Release();
    for (const GUID& iid : all) {
      bool expected = std::find(c.answers.begin(), c.answers.end(), iid) != c.answers.end();
      EXPECT_EQ(Answers(c.node, iid), expected);
    }
  }
}

TEST_F(TopoNodeTest, ChannelCountsFollowTheChannelMode) {
  Counted<CVolumeNodeBase> six(nullptr, 1);
  Counted<CMuteNodeBase> one(nullptr, 2);
  // The volume node gets six channels and a range of 0 down to -100 in steps of 1. The mute node
  // gets one channel.
  ASSERT_EQ(six->Init(0, 6, 0, -100, 1), STATUS_SUCCESS);
  ASSERT_EQ(one->Init(0, 1), STATUS_SUCCESS);
  // Modes "Stream", "SPK", "HDMI" and "Line" report every channel, all others at most two.
  for (ULONG mode = 0; mode < STREAM_NAME_COUNT; ++mode) {
    SCOPED_TRACE(mode);
    // A six-channel node reports 2 in every other mode. A one-channel node stays at 1 in every
    // mode, so the cap never raises a count.
    const bool all = mode == 0 || mode == 1 || mode == 4 || mode == 6;
    ULONG count = 0;
    // The return value is not checked; only the resulting count is.
    six->SetChannelMode(mode, nullptr);
    ASSERT_EQ(six->GetChannelCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, all ? 6u : 2u);
    one->SetChannelMode(mode, nullptr);
    ASSERT_EQ(one->GetChannelCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
  }
  EXPECT_EQ(six->GetChannelCount(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(TopoNodeTest, SwitchAndLevelBounds) {
  Counted<CMuteNodeBase> mute(nullptr, 1);
  // 9 becomes the node's single source and 2 its channel count, so channels 0 and 1 are valid.
  ASSERT_EQ(mute->Init(9, 2), STATUS_SUCCESS);
  EXPECT_EQ(mute->GetSourceCount(), 1u);
  // value starts at 7, so the read visibly overwrites it with 1.
  BYTE value = 7;
  EXPECT_EQ(mute->SetChannelValue(1, 1), STATUS_SUCCESS);
  EXPECT_EQ(mute->GetChannelValue(1, &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(mute->GetChannelValue(2, &value), STATUS_INVALID_PARAMETER) << "channel = channel count";
  EXPECT_EQ(mute->SetChannelValue(2, 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(mute->GetChannelValue(0, nullptr), STATUS_INVALID_PARAMETER);

  Counted<CVolumeNodeBase> volume(nullptr, 2);
  // GetRange later reports these back as maximum 0, minimum -0x600000 and step 0x100.
  ASSERT_EQ(volume->Init(1, 2, 0, -0x600000, 0x100), STATUS_SUCCESS);
  LONG level = 0;
  // On a two-channel node, index 2 (one past the channel count) is accepted and stores 0x7FFFFFFF
  // outside the range. Index 3 is refused.
  EXPECT_EQ(volume->SetChannelLevel(2, 0x7FFFFFFF), STATUS_SUCCESS) << "the extra entry, unclamped";
  EXPECT_EQ(volume->GetChannelLevel(2, &level), STATUS_SUCCESS);
  EXPECT_EQ(level, 0x7FFFFFFF);
  EXPECT_EQ(volume->GetChannelLevel(3, &level), STATUS_INVALID_PARAMETER);
  LONG maximum, minimum, step;
  ASSERT_EQ(volume->GetRange(&maximum, &minimum, &step), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<LONG>({maximum, minimum, step}), std::vector<LONG>({0, -0x600000, 0x100}));
  // Any null out pointer refuses the whole call.
  EXPECT_EQ(volume->GetRange(&maximum, nullptr, &step), STATUS_INVALID_PARAMETER);

  Counted<CMuteNodeBase> failing(nullptr, 3);
  // Init's value allocation fails under SWITCH_VALUES_TAG.
  qm::kernel::PoolFailTag(SWITCH_VALUES_TAG);
  EXPECT_EQ(failing->Init(0, 2), STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(TopoNodeTest, SelectorTellsItsListeners) {
  Counted<CSelectorNodeBase> selector(nullptr, 4);
  const ULONG inputs[] = {1, 2, 3};
  ASSERT_EQ(selector->SetSources(3, inputs), STATUS_SUCCESS);
  Counted<CRecordingListener> first(nullptr), second(nullptr);
  ASSERT_EQ(selector->AddListener(first.get()), STATUS_SUCCESS);
  ASSERT_EQ(selector->AddListener(second.get()), STATUS_SUCCESS);
  // Two references: the test's own and the one held by the selector's listener list.
  EXPECT_EQ(first->ReferenceCount(), 2) << "the list holds a reference";
  EXPECT_EQ(selector->AddListener(nullptr), STATUS_INVALID_PARAMETER);

  // The selection starts at the first source, input 1.
  ULONG selected = 0;
  EXPECT_EQ(selector->GetSelected(&selected), STATUS_SUCCESS);
  EXPECT_EQ(selected, 1u);
  // 4 is not among the sources 1 to 3, and the refusal happens before any listener is called.
  EXPECT_EQ(selector->Select(4), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(first->calls.empty()) << "a refused input tells nobody";
  EXPECT_EQ(selector->Select(3), STATUS_SUCCESS);
  // Selecting the current input still walks both listener passes, with old equal to new.
  EXPECT_EQ(selector->Select(3), STATUS_SUCCESS) << "the current input is told again";
  EXPECT_EQ(first->calls,
            (std::vector<std::string>{"changing 3 from 1", "selected 3", "changing 3 from 3", "selected 3"}));
  // first now fails SelectionChanging. Select(0) still succeeds, and second gets "selected 0"
  // without a "changing 0 from 3" before it: the failure stopped the changing pass, but the
  // selected pass still ran.
  first->failChanging = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(selector->Select(0), STATUS_SUCCESS) << "the base accepts 0";
  EXPECT_EQ(second->calls.back(), "selected 0");
  EXPECT_EQ(second->calls[second->calls.size() - 2], "selected 3") << "a failure ends the first walk";
  ULONG inputCount = 0;
  EXPECT_EQ(selector->GetInputCount(&inputCount), STATUS_SUCCESS);
  EXPECT_EQ(inputCount, 3u);

  // When the list cannot grow, the reference taken for it is given back, so the count stays at 2.
  qm::kernel::PoolFailTag(POINTER_LIST_TAG);
  EXPECT_EQ(selector->AddListener(first.get()), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(first->ReferenceCount(), 2) << "given back when the list cannot grow";
  qm::kernel::PoolClearFaults();
  Counted<CSelectorNodeBase> orphan(nullptr, 5);
  // A fresh selector whose SELECTOR_TAG allocation fails reports STATUS_UNSUCCESSFUL, not
  // insufficient resources.
  qm::kernel::PoolFailTag(SELECTOR_TAG);
  EXPECT_EQ(orphan->SetSources(2, inputs), STATUS_UNSUCCESSFUL);
}

TEST_F(TopoNodeTest, TypeSelectorSwitchesAndTellsModeListeners) {
  Counted<CTypeSelectNodeBase> node(nullptr, 6);
  const ULONG types[] = {StreamTypeSpeaker, StreamTypeHeadphones, StreamTypeSpdif};
  // A count of 6 is refused before the three-entry array is read, and a count of 0 is refused too.
  EXPECT_EQ(node->Init(2, 6, types), STATUS_INVALID_PARAMETER) << "at most five types";
  EXPECT_EQ(node->Init(2, 0, types), STATUS_INVALID_PARAMETER);
  // The first listed type, speaker, becomes the current type.
  ASSERT_EQ(node->Init(2, 3, types), STATUS_SUCCESS);
  Counted<CRecordingListener> listener(nullptr);
  ASSERT_EQ(node->AddModeListener(listener.get()), STATUS_SUCCESS);
  ULONG type = 0;
  EXPECT_EQ(node->GetTerminalType(&type), STATUS_SUCCESS);
  EXPECT_EQ(type, ULONG{StreamTypeSpeaker});

  // Selecting the current type leaves the changed flag clear and calls no listener.
  EXPECT_EQ(node->SelectTerminalType(StreamTypeSpeaker), STATUS_SUCCESS);
  EXPECT_EQ(node->IsChanged(), 0u) << "the current type changes nothing";
  EXPECT_TRUE(listener->calls.empty());
  EXPECT_EQ(node->SelectTerminalType(StreamTypeMic), STATUS_INVALID_PARAMETER);
  // A real switch sets the changed flag and makes one SetChannelMode call on each mode listener.
  EXPECT_EQ(node->SelectTerminalType(StreamTypeHeadphones), STATUS_SUCCESS);
  EXPECT_EQ(node->IsChanged(), 1u);
  EXPECT_EQ(listener->calls, std::vector<std::string>{"mode 2"});
  // The flag stays set until ClearChanged is called.
  EXPECT_EQ(node->ClearChanged(), STATUS_SUCCESS);
  EXPECT_EQ(node->IsChanged(), 0u);
  ULONG count = 0;
  ULONG copied[3] = {};
  EXPECT_EQ(node->GetTerminalTypeCount(&count), STATUS_SUCCESS);
  EXPECT_EQ(count, 3u);
  // All GetTerminalTypeCount entries are copied, so the buffer must hold that many.
  EXPECT_EQ(node->GetTerminalTypes(copied), STATUS_SUCCESS);
  EXPECT_EQ(copied[2], ULONG{StreamTypeSpdif});
}

TEST_F(TopoNodeTest, TerminalsHoldTypesAndJacks) {
  Counted<COutputTerminalNodeBase> terminal(nullptr, 7);
  const ULONG types[] = {StreamTypeSpeaker, StreamTypeHeadphones};
  JackRecord jacks[2] = {};
  jacks[1].IsConnected = 1;
  // A null type list with a count of 2 is refused.
  EXPECT_EQ(terminal->Init(3, 2, nullptr, 0, nullptr), STATUS_INVALID_PARAMETER);
  // Source 3, two types and two jacks, copied from the caller's arrays.
  ASSERT_EQ(terminal->Init(3, 2, types, 2, jacks), STATUS_SUCCESS);
  EXPECT_EQ(terminal->GetSourceCount(), 1u);
  ULONG type = 0;
  EXPECT_EQ(terminal->SelectTerminalType(StreamTypeMic), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(terminal->SelectTerminalType(StreamTypeHeadphones), STATUS_SUCCESS);
  EXPECT_EQ(terminal->GetTerminalType(&type), STATUS_SUCCESS);
  EXPECT_EQ(type, ULONG{StreamTypeHeadphones});
  JackRecord copy[3] = {};
  // There is room for three jacks but only two are stored. The second jack's connected flag
  // survives the copy.
  EXPECT_EQ(terminal->GetJacks(3 * sizeof(JackRecord), copy, 9), STATUS_SUCCESS);
  EXPECT_EQ(copy[1].IsConnected, 1u);
  EXPECT_EQ(terminal->GetJacks(0, copy, 0), STATUS_INVALID_PARAMETER);
  JackRecord partial[1] = {};
  // A 20-byte size into a one-jack buffer succeeds; the test comment says the copy takes at most
  // the size given.
  EXPECT_EQ(terminal->GetJacks(20, partial, 0), STATUS_SUCCESS) << "at most the size given";

  Counted<CInputTerminalNodeBase> bare(nullptr, 8);
  // An input terminal with one type and no jacks. GetJacks is refused, while GetJackCount writes 0
  // over 9.
  ASSERT_EQ(bare->Init(1, types, 0, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(bare->GetJacks(sizeof copy, copy, 0), STATUS_INVALID_PARAMETER) << "no jacks";
  ULONG jackCount = 9;
  EXPECT_EQ(bare->GetJackCount(&jackCount, 0), STATUS_SUCCESS);
  EXPECT_EQ(jackCount, 0u);
}

TEST_F(TopoNodeTest, MixerPassesThroughAsStereoMixInput) {
  Counted<CMixerNodeBase> mixer(nullptr, 9);
  const ULONG ids[] = {3, 4};
  ASSERT_EQ(mixer->SetSources(2, ids), STATUS_SUCCESS);
  // Before pass-through, the mixer does not answer ITopoTerminal.
  EXPECT_FALSE(Answers(mixer.get(), IID_ITopoTerminal));
  // Pass-through turns the mixer into an input terminal: the kind changes, sources read as zero,
  // ITopoTerminal is answered, the type is stereo mix, and one jack with fixed fields is reported.
  ASSERT_EQ(mixer->SetPassThrough(TRUE), STATUS_SUCCESS);
  EXPECT_EQ(mixer->GetKind(), ULONG{NodeKindInputTerminal});
  EXPECT_EQ(mixer->GetSourceCount(), 0u);
  ASSERT_TRUE(Answers(mixer.get(), IID_ITopoTerminal));
  ULONG type = 0;
  EXPECT_EQ(mixer->GetTerminalType(&type), STATUS_SUCCESS);
  EXPECT_EQ(type, ULONG{StreamTypeStereoMix});
  JackRecord jack{};
  ASSERT_EQ(mixer->GetJacks(sizeof jack, &jack, 0), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<ULONG>({jack.ChannelMapping, jack.ConnectionType, jack.GeoLocation, jack.GenLocation,
                                jack.PortConnection, jack.IsConnected}),
            std::vector<ULONG>({3, 7, 14, 1, 1, 1}));
  // Turning pass-through off restores the mixer kind and the original sources 3 and 4.
  ASSERT_EQ(mixer->SetPassThrough(FALSE), STATUS_SUCCESS);
  EXPECT_EQ(mixer->GetKind(), ULONG{NodeKindMixer});
  ULONG out[2] = {};
  ULONG count = 2;
  EXPECT_EQ(mixer->GetSources(&count, out), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<ULONG>(out, out + count), (std::vector<ULONG>{3, 4}));

  // A failed allocation is reported, and leaves the mixer without types, jacks or sources.
  Counted<CMixerNodeBase> failing(nullptr, 10);
  // A TERMINAL_TAG failure inside SetSources is reported. Afterwards the mixer has no sources and,
  // once passed through, no terminal types either.
  qm::kernel::PoolFailTag(TERMINAL_TAG);
  EXPECT_EQ(failing->SetSources(2, ids), STATUS_INSUFFICIENT_RESOURCES);
  qm::kernel::PoolClearFaults();
  EXPECT_EQ(failing->GetSourceCount(), 0u);
  ULONG types = 9;
  failing->SetPassThrough(TRUE);
  // The cast reaches GetTerminalTypeCount directly. 9 is overwritten with 0.
  static_cast<ITopoTerminal*>(failing.get())->GetTerminalTypeCount(&types);
  EXPECT_EQ(types, 0u);
}

TEST_F(TopoNodeTest, ClockRatesAndEffectBase) {
  Counted<CClockNodeBase> clock(nullptr, 11);
  std::vector<ULONG> rates(31, 48000);
  // 31 rates and a null list with a count of 2 are both refused with
  // STATUS_INSUFFICIENT_RESOURCES.
  EXPECT_EQ(clock->SetSampleRates(31, rates.data()), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(clock->SetSampleRates(2, nullptr), STATUS_INSUFFICIENT_RESOURCES);
  rates = {44100, 48000, 96000};
  ASSERT_EQ(clock->SetSampleRates(3, rates.data()), STATUS_SUCCESS);
  ULONG count = 2;
  ULONG out[3] = {};
  // Unlike GetSources, a count below the stored three is refused rather than truncated.
  EXPECT_EQ(clock->GetSampleRates(&count, out), STATUS_INVALID_PARAMETER) << "too little room";
  count = 3;
  EXPECT_EQ(clock->GetSampleRates(&count, out), STATUS_SUCCESS);
  EXPECT_EQ(out[2], 96000u);
  ULONG rate = 1;
  EXPECT_EQ(clock->SetCurrentRate(48000), STATUS_SUCCESS);
  EXPECT_EQ(clock->GetCurrentRate(&rate), STATUS_SUCCESS);
  EXPECT_EQ(rate, 48000u);

  const GUID name = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  Counted<CEffectNode> effect(nullptr, 12, name);
  // The base effect stores 5 but returns failure, as the following GetValue shows.
  EXPECT_EQ(effect->SetValue(5), STATUS_UNSUCCESSFUL) << "the base stores and still fails";
  BYTE value = 0;
  EXPECT_EQ(effect->GetValue(&value), STATUS_SUCCESS);
  EXPECT_EQ(value, 5);
  // A null out pointer gives STATUS_UNSUCCESSFUL here, not invalid parameter.
  EXPECT_EQ(effect->GetValue(nullptr), STATUS_UNSUCCESSFUL);
  GUID identity{};
  EXPECT_EQ(effect->GetIdentity(&identity), STATUS_SUCCESS);
  EXPECT_EQ(identity, name);
  ULONG values[2] = {};
  // The base effect has no value table: its count is 0, and range reads and writes are refused.
  EXPECT_EQ(effect->GetValues(0, 2, values), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(effect->SetValues(0, 2, values), STATUS_INVALID_PARAMETER);
  ULONG valueCount = 9;
  EXPECT_EQ(effect->GetValueCount(&valueCount), STATUS_SUCCESS);
  EXPECT_EQ(valueCount, 0u);
}

}  // namespace
