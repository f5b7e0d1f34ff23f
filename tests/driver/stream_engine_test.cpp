/*
 * Tests the stream engine. The areas covered are the topology walk that picks a stream type, the
 * node and format lists, format matching, naming, float/PCM conversion, chunked processing through
 * processing nodes and client object lists, and installing the wave subdevice on a fake adapter.
 * StreamEngineTest builds terminal and type-select nodes and releases them after each test.
 * StreamProcessingTest gives every test an initialized render engine with buffers and a recording
 * processing node. StreamConnectionTest starts a fake device, registers a topology subdevice, and
 * unregisters every engine before the adapter is released. Kernel events hold one registration
 * inside its miniport creator while a second one starts, which shows that registrations of one
 * engine are serialized.
 */
#include "driver/stream_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "driver/fake/fake_device.h"
#include "driver/process_nodes.h"
#include "platform/win/debug_log.h"
#include "tests/driver/driver_fixture.h"
#include "tests/driver/test_miniports.h"
#include "tests/support/test_support.h"

namespace {

using qm::driver_test::Counted;
using qm::driver_test::DriverTest;

// A processing object that records each call and may fail.
class CRecordingProcess : public IProcessNode, public CUnknown {
 public:
  explicit CRecordingProcess(PUNKNOWN outer) : CUnknown(outer) {}
  DECLARE_STD_UNKNOWN()
  NTSTATUS SetFormat(const WAVEFORMATEXTENSIBLE*) override { return STATUS_SUCCESS; }
  NTSTATUS Reset() override { return STATUS_SUCCESS; }
  // Records the frame count, the buffer pointer and the IRQL of every call. With failAt nonzero,
  // the call whose count reaches failAt fails, and so does every later call; for example, failAt =
  // 1 fails the first call.
  NTSTATUS Process(const WAVEFORMATEXTENSIBLE*, PVOID buffer, ULONG count) override {
    frames.push_back(count);
    buffers.push_back(buffer);
    irql = KeGetCurrentIrql();
    // failAt of zero never fails, because the && short-circuits before the size comparison.
    return failAt && frames.size() >= failAt ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
  }
  NTSTATUS ResetState() override { return STATUS_SUCCESS; }
  std::vector<ULONG> frames;
  std::vector<PVOID> buffers;
  KIRQL irql = PASSIVE_LEVEL;
  size_t failAt = 0;
};

// Answers IUnknown and IID_IProcessNode with the IProcessNode pointer, so the engine can query the
// node as a processing object; any other id goes to CUnknown.
NTSTATUS CRecordingProcess::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IProcessNode))
    return AnswerInterface(object, static_cast<IProcessNode*>(this));
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

// A client object of the engine's object lists; the first list's run halves channel 0.
class CRecordingClient : public IEngineClientObject, public CUnknown {
 public:
  explicit CRecordingClient(PUNKNOWN outer) : CUnknown(outer) {}
  DECLARE_STD_UNKNOWN()
  NTSTATUS ProcessFirst(const WAVEFORMATEXTENSIBLE*, PVOID buffer, ULONG frames) override {
    calls.push_back("first " + std::to_string(frames));
    if (!halve) return STATUS_SUCCESS;
    // The buffer handed to ProcessFirst is read as an array of per-channel float pointers; only
    // channel 0 is scaled.
    float* channel = static_cast<float* const*>(buffer)[0];
    for (ULONG i = 0; i < frames; ++i) channel[i] *= 0.5f;
    return STATUS_SUCCESS;
  }
  NTSTATUS ProcessSecond(const WAVEFORMATEXTENSIBLE*, PVOID, ULONG frames) override {
    calls.push_back("second " + std::to_string(frames));
    return STATUS_SUCCESS;
  }
  std::vector<std::string> calls;
  // When false, ProcessFirst only records the call. This lets the PCM entry point be run without
  // changing the data.
  bool halve = true;  // the buffer is the float channels
};

// Only IUnknown is answered here; the engine receives the object through AddObject, not through a
// query.
NTSTATUS CRecordingClient::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IUnknown)) return AnswerInterface(object, static_cast<IEngineClientObject*>(this));
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

// The engine with the USB stream's object-list helpers.
class CTestEngine : public CStreamEngine {
 public:
  using CStreamEngine::CStreamEngine;
  // Takes a reference for the list, so the test's Counted holder and the list each own one.
  void AddObject(bool first, IEngineClientObject* object) {
    object->AddRef();
    (first ? m_pObjects1 : m_pObjects2)->AddTail(object);
  }
};

// Runs f at dispatch level, as the USB stream calls the engine.
template <typename F>
auto AtDispatch(F f) {
  // Raises to DISPATCH_LEVEL around f and lowers before returning, so the IRQL the recorder sees
  // is DISPATCH_LEVEL while the caller gets f's status.
  KIRQL old = KeRaiseIrqlToDpcLevel();
  auto result = f();
  KeLowerIrql(old);
  return result;
}

class StreamEngineTest : public DriverTest {
 protected:
  // A terminal of the kind and types, id given.
  PTOPONODE Terminal(ULONG id, ULONG kind, std::vector<ULONG> types, std::vector<JackRecord> jacks = {}) {
    // Builds an input or output terminal with the given types and jacks; the output terminal's
    // Init takes an extra leading 0 that the input's does not.
    CTerminalNode* node;
    if (kind == NodeKindInputTerminal) {
      auto* in = NewCountedObject<CInputTerminalNodeBase>(NonPagedPool, PoolTag("Test"), nullptr, id);
      EXPECT_EQ(in->Init(ULONG(types.size()), types.data(), ULONG(jacks.size()), jacks.data()), STATUS_SUCCESS);
      node = in;
    } else {
      auto* out = NewCountedObject<COutputTerminalNodeBase>(NonPagedPool, PoolTag("Test"), nullptr, id);
      EXPECT_EQ(out->Init(0, ULONG(types.size()), types.data(), ULONG(jacks.size()), jacks.data()), STATUS_SUCCESS);
      node = out;
    }
    // The creation reference is kept in owned_ and dropped in TearDown; AddNode takes its own
    // reference, so nodes outlive the test's engines.
    owned_.push_back(static_cast<ITopoNode*>(node));
    return static_cast<ITopoNode*>(node);
  }
  // The type selector's types are passed in order; the walk test below puts the case's type first
  // and speaker second.
  PTOPONODE TypeSelect(ULONG id, std::vector<ULONG> types) {
    auto* node = NewCountedObject<CTypeSelectNodeBase>(NonPagedPool, PoolTag("Test"), nullptr, id);
    EXPECT_EQ(node->Init(0, ULONG(types.size()), types.data()), STATUS_SUCCESS);
    owned_.push_back(static_cast<ITopoNode*>(node));
    return static_cast<ITopoNode*>(node);
  }
  // Drops the test's node references before DriverTest::TearDown runs.
  void TearDown() override {
    for (PTOPONODE node : owned_) node->Release();
    owned_.clear();
    DriverTest::TearDown();
  }
  std::vector<PTOPONODE> owned_;
};

TEST_F(StreamEngineTest, TypeIndexOfCaptureAndRenderPaths) {
  struct Node {
    ULONG kind;
    ULONG type;
  };
  struct Case {
    const char* name;
    ULONG direction;
    std::vector<Node> nodes;
    ULONG type;
  };
  // Shorthands for the node kinds in the case table.
  constexpr ULONG in = NodeKindInputTerminal, out = NodeKindOutputTerminal, sel = NodeKindTypeSelect;
  // Capture (direction 1) keeps one input type, gives StreamTypeRecord when a second recording
  // type follows it (a later microphone replaces S/PDIF), and skips streaming inputs and output
  // terminals. With no terminal or a type past the table, capture gives StreamTypeStream. Render
  // (direction 0) takes the last output terminal, stops at a type selector, and also falls back to
  // StreamTypeStream past the table.
  const Case cases[] = {
      {"microphone", 1, {{in, StreamTypeMic}}, StreamTypeMic},
      {"microphone and line", 1, {{in, StreamTypeMic}, {in, StreamTypeLine}}, StreamTypeRecord},
      {"S/PDIF alone", 1, {{in, StreamTypeSpdif}}, StreamTypeSpdif},
      {"S/PDIF replaced by a microphone", 1, {{in, StreamTypeSpdif}, {in, StreamTypeMic}}, StreamTypeMic},
      {"microphone then S/PDIF", 1, {{in, StreamTypeMic}, {in, StreamTypeSpdif}}, StreamTypeRecord},
      {"streaming terminals do not count", 1, {{in, StreamTypeStream}, {in, StreamTypeLine}, {out, StreamTypeMic}},
       StreamTypeLine},
      {"no terminal", 1, {}, StreamTypeStream},
      {"type past the table", 1, {{in, 40}}, StreamTypeStream},
      {"speaker", 0, {{in, StreamTypeStream}, {out, StreamTypeSpeaker}}, StreamTypeSpeaker},
      {"last output terminal", 0, {{out, StreamTypeSpeaker}, {out, StreamTypeHeadphones}}, StreamTypeHeadphones},
      {"type selector ends the walk", 0, {{sel, StreamTypeHeadSet}, {out, StreamTypeSpeaker}}, StreamTypeHeadSet},
      {"render type past the table", 0, {{out, 19}}, StreamTypeStream},
  };
  // Each case gets a fresh engine and consecutive ids from 0, so no node is dropped as a duplicate
  // id.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counted<CStreamEngine> engine(nullptr, 0);
    ASSERT_EQ(engine->Init(c.direction), STATUS_SUCCESS);
    ULONG id = 0;
    for (const Node& n : c.nodes) {
      // A type selector is built with the case type first, and that first type is the one expected
      // back.
      PTOPONODE node = n.kind == sel ? TypeSelect(id, {n.type, StreamTypeSpeaker}) : Terminal(id, n.kind, {n.type});
      ASSERT_EQ(engine->AddNode(node), STATUS_SUCCESS);
      ++id;
    }
    EXPECT_EQ(engine->GetTypeIndex(), c.type);
  }
}

TEST_F(StreamEngineTest, NodesAreListedOncePerIdAndProcessNodesJoinTheirList) {
  Counted<CStreamEngine> engine(nullptr, 0);
  ASSERT_EQ(engine->Init(0), STATUS_SUCCESS);
  PTOPONODE speaker = Terminal(4, NodeKindOutputTerminal, {StreamTypeSpeaker});
  PTOPONODE other = Terminal(4, NodeKindOutputTerminal, {StreamTypeHeadphones});
  Counted<CProcessMuteNode> mute(nullptr, 5);
  ASSERT_EQ(mute->Init(4, 1), STATUS_SUCCESS);
  EXPECT_EQ(engine->AddNode(speaker), STATUS_SUCCESS);
  // Both terminals have id 4, so only the first is kept. The count of 2 is the speaker plus the
  // mute node with id 5.
  EXPECT_EQ(engine->AddNode(other), STATUS_SUCCESS) << "an id listed already is ignored";
  EXPECT_EQ(engine->AddNode(mute.get()), STATUS_SUCCESS);
  EXPECT_EQ(engine->AddNode(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(engine->GetNodeCount(), 2u);
  PTOPONODE node = nullptr;
  EXPECT_EQ(engine->GetNode(0, &node), STATUS_SUCCESS);
  EXPECT_EQ(node, speaker);
  // Index 2 is past a count of 2; the out pointer is cleared on failure, not left at the earlier
  // node.
  EXPECT_EQ(engine->GetNode(2, &node), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(node, nullptr);
  // Three references: the Counted holder, the node list, and the processing list that process
  // nodes join in AddNode.
  EXPECT_EQ(mute->ReferenceCount(), 3) << "the node list and the processing list";

  // An engine that was never Init-ed has no lists, and both calls return STATUS_UNSUCCESSFUL
  // rather than STATUS_INVALID_PARAMETER.
  Counted<CStreamEngine> empty(nullptr, 0);
  EXPECT_EQ(empty->GetNode(0, &node), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(empty->AddNode(speaker), STATUS_UNSUCCESSFUL);
}

TEST_F(StreamEngineTest, HeadphoneRenderEnginesOfferStereoWhereTheyHaveIt) {
  struct Case {
    ULONG direction;
    ULONG type;
    ULONG count;
  };
  // Render engines whose terminal is headphones, S/PDIF, headset or front headphones expose only
  // the two-channel format. Speaker render and a capture headset expose both, with the six-channel
  // one, added first, at index 0.
  const Case cases[] = {{0, StreamTypeHeadphones, 1}, {0, StreamTypeSpdif, 1},   {0, StreamTypeHeadSet, 1},
                        {0, StreamTypeFrontHeadphones, 1}, {0, StreamTypeSpeaker, 2}, {1, StreamTypeHeadSet, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(qm::test::U8(StreamNameTable[c.type]));
    Counted<CStreamEngine> engine(nullptr, 0);
    ASSERT_EQ(engine->Init(c.direction), STATUS_SUCCESS);
    const EngineFormat six = FakeFormat(48000, 16, 6), two = FakeFormat(48000, 16, 2);
    ASSERT_EQ(engine->AddFormat(&six), STATUS_SUCCESS);
    ASSERT_EQ(engine->AddFormat(&two), STATUS_SUCCESS);
    ASSERT_EQ(engine->AddNode(Terminal(1, c.direction ? NodeKindInputTerminal : NodeKindOutputTerminal, {c.type})),
              STATUS_SUCCESS);
    EXPECT_EQ(engine->GetFormatCount(), c.count);
    EngineFormat format{};
    ASSERT_EQ(engine->GetFormat(0, &format), STATUS_SUCCESS);
    EXPECT_EQ(format.Format.nChannels, c.count == 1 ? 2 : 6);
    // An index equal to the count is the first out of range.
    EXPECT_EQ(engine->GetFormat(c.count, &format), STATUS_INVALID_PARAMETER);
  }
  // A mono headset has no two-channel format: it offers what it has, or nothing could play on it.
  Counted<CStreamEngine> mono(nullptr, 0);
  ASSERT_EQ(mono->Init(0), STATUS_SUCCESS);
  const EngineFormat one = FakeFormat(48000, 16, 1);
  ASSERT_EQ(mono->AddFormat(&one), STATUS_SUCCESS);
  ASSERT_EQ(mono->AddNode(Terminal(1, NodeKindOutputTerminal, {StreamTypeHeadSet})), STATUS_SUCCESS);
  EXPECT_EQ(mono->GetFormatCount(), 1u);
  // asked is the single one-channel entry, which matches exactly.
  WAVEFORMATEXTENSIBLE asked = one;
  EXPECT_EQ(mono->IsFormatSupported(&asked.Format), STATUS_SUCCESS);
  // An engine without Init reports no formats, and GetFormat fails with STATUS_UNSUCCESSFUL.
  Counted<CStreamEngine> bare(nullptr, 0);
  EngineFormat format{};
  EXPECT_EQ(bare->GetFormatCount(), 0u);
  EXPECT_EQ(bare->GetFormat(0, &format), STATUS_UNSUCCESSFUL);
}

TEST_F(StreamEngineTest, AddFormatRefusesPcmWithAWrongBlock) {
  Counted<CStreamEngine> engine(nullptr, 0);
  ASSERT_EQ(engine->Init(0), STATUS_SUCCESS);
  struct Case {
    const char* name;
    EngineFormat format;
    USHORT blockAlign;
    NTSTATUS status;
  };
  // For PCM the block must equal channels times bits/8: 2*16/8 = 4 and 2*24/8 = 6 pass, while 8
  // for 24-bit stereo and 0 fail. Float formats pass without the check, and a ten-channel format
  // is stored even though processing later leaves it alone.
  const Case cases[] = {
      {"16-bit stereo", FakeFormat(48000, 16, 2), 4, STATUS_SUCCESS},
      {"24-bit packed", FakeFormat(48000, 24, 2), 6, STATUS_SUCCESS},
      {"zero block", FakeFormat(48000, 16, 2), 0, STATUS_INVALID_PARAMETER},
      {"block of another size", FakeFormat(48000, 24, 2), 8, STATUS_INVALID_PARAMETER},
      {"ten channels (kept, never processed)", FakeFormat(48000, 16, 10), 20, STATUS_SUCCESS},
      {"float is not checked", FakeFormat(48000, 32, 2, true), 6, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFormat format = c.format;
    format.Format.nBlockAlign = c.blockAlign;
    EXPECT_EQ(engine->AddFormat(&format), c.status);
  }
  // Fields in order: tag, 1 channel, 8000 Hz, 8000 bytes per second, block 2, 8 bits, cbSize 0.
  // Since 1*8/8 = 1 is not 2, the block is refused.
  WAVEFORMATEX plain{WAVE_FORMAT_PCM, 1, 8000, 8000, 2, 8, 0};
  EngineFormat old{};
  old.Format = plain;
  EXPECT_EQ(engine->AddFormat(&old), STATUS_INVALID_PARAMETER) << "8 bits in a 2-byte block";
  EXPECT_EQ(engine->AddFormat(nullptr), STATUS_INVALID_PARAMETER);
  // Four entries: the four accepted cases; the plain record and null were refused.
  EXPECT_EQ(engine->GetFormatCount(), 4u);
}

TEST_F(StreamEngineTest, IsFormatSupported) {
  Counted<CStreamEngine> engine(nullptr, 0);
  // nAvgBytesPerSec and nBlockAlign are set to 1 on purpose; a plain request is matched without
  // them and then rewritten.
  WAVEFORMATEX request{WAVE_FORMAT_PCM, 2, 48000, 1, 1, 16, 0};
  // Before Init there is no format list, so nothing matches.
  EXPECT_EQ(engine->IsFormatSupported(&request), STATUS_NO_MATCH) << "no list";
  ASSERT_EQ(engine->Init(0), STATUS_SUCCESS);
  const EngineFormat pcm = FakeFormat(48000, 16, 2), floats = FakeFormat(48000, 32, 2, true);
  ASSERT_EQ(engine->AddFormat(&pcm), STATUS_SUCCESS);
  ASSERT_EQ(engine->AddFormat(&floats), STATUS_SUCCESS);

  EngineFormat extensible = pcm;
  EXPECT_EQ(engine->IsFormatSupported(&extensible.Format), STATUS_SUCCESS);
  // An extensible request whose channel mask differs from the entry's is refused.
  extensible.dwChannelMask = 0x33;
  EXPECT_EQ(engine->IsFormatSupported(&extensible.Format), STATUS_NO_MATCH);
  extensible = pcm;
  extensible.Format.cbSize = 0;
  EXPECT_EQ(engine->IsFormatSupported(&extensible.Format), STATUS_NO_MATCH) << "cbSize is compared too";
  // A client cbSize beyond the record is refused before anything is compared.
  std::vector<UCHAR> longer(64, 0);
  std::memcpy(longer.data(), &pcm, sizeof pcm);
  reinterpret_cast<WAVEFORMATEX*>(longer.data())->cbSize = 23;
  EXPECT_EQ(engine->IsFormatSupported(reinterpret_cast<WAVEFORMATEX*>(longer.data())), STATUS_NO_MATCH);

  // A plain request is rewritten with the entry's numbers.
  EXPECT_EQ(engine->IsFormatSupported(&request), STATUS_SUCCESS);
  // 2 channels * 16/8 = 4 bytes per block, and 48000 * 4 = 192000 bytes per second, copied from
  // the listed entry.
  EXPECT_EQ(request.nBlockAlign, 4);
  EXPECT_EQ(request.nAvgBytesPerSec, 192000u);
  EXPECT_EQ(request.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(request.cbSize, 0);
  // cbSize 9 and the zero block and rate fields do not stop the match; the block comes back as
  // 2*32/8 = 8 and cbSize as 0.
  WAVEFORMATEX floatRequest{WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 0, 0, 32, 9};
  EXPECT_EQ(engine->IsFormatSupported(&floatRequest), STATUS_SUCCESS);
  EXPECT_EQ(floatRequest.nBlockAlign, 8);
  EXPECT_EQ(floatRequest.cbSize, 0);
  // 44100 Hz is not listed, and the refused request keeps its zero block.
  WAVEFORMATEX other{WAVE_FORMAT_PCM, 2, 44100, 0, 0, 16, 0};
  EXPECT_EQ(engine->IsFormatSupported(&other), STATUS_NO_MATCH);
  EXPECT_EQ(other.nBlockAlign, 0) << "a refused request is not changed";
}

TEST_F(StreamEngineTest, NamesAreBounded) {
  Counted<CStreamEngine> engine(nullptr, 0);
  ASSERT_EQ(engine->Init(0), STATUS_SUCCESS);
  // Fifty characters is the longest name accepted; fifty-one is refused.
  std::u16string fifty(50, u'N'), fiftyOne(51, u'N');
  EXPECT_EQ(engine->SetName(fiftyOne.c_str()), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(engine->SetName(fifty.c_str()), STATUS_SUCCESS);
  WCHAR name[51];
  // GetName takes the buffer size in bytes: 51 WCHARs leave room for 50 characters and the
  // terminator.
  EXPECT_EQ(engine->GetName(name, sizeof name), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(name), fifty);
  WCHAR small[10] = {u'x'};
  // 20 bytes cannot hold 50 characters; the call fails, empties the buffer, and writes nothing
  // past it.
  EXPECT_EQ(engine->GetName(small, sizeof small), STATUS_BUFFER_TOO_SMALL) << "the size of the buffer is kept to";
  EXPECT_EQ(small[0], 0);
  EXPECT_EQ(engine->GetName(nullptr, 100), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(engine->SetName(u"SPKOut00"), STATUS_SUCCESS);
  EXPECT_EQ(engine->GetName(small, sizeof small), STATUS_SUCCESS);
  // "SPKOut00" needs 9 WCHARs, 18 bytes, which fits in the 20-byte buffer.
  EXPECT_EQ(std::u16string(small), u"SPKOut00");
}

// --- Conversions ---

std::vector<int32_t> RoundTrip(USHORT bits, const std::vector<float>& samples) {
  // Encodes one mono channel at the given depth, then decodes the little-endian bytes back to
  // signed integers for comparison.
  const EngineFormat format = FakeFormat(48000, bits, 1);
  // One sample per frame, bits/8 bytes each; work is scratch space the converter may use.
  std::vector<UCHAR> data(samples.size() * (bits / 8));
  std::vector<float> channel(samples), work(samples.size());
  float* channels[1] = {channel.data()};
  EXPECT_TRUE(ConvertFloatToPcm(data.data(), channels, work.data(), ULONG(samples.size()), &format));
  std::vector<int32_t> values;
  for (size_t i = 0; i < samples.size(); ++i) {
    int32_t value = 0;
    if (bits == 16) value = static_cast<int16_t>(data[2 * i] | data[2 * i + 1] << 8);
    // Assembles three bytes into the top 24 bits of an int and shifts right arithmetically to
    // sign-extend; for example, bytes FF FF FF give -1.
    if (bits == 24) value = static_cast<int32_t>((data[3 * i] | data[3 * i + 1] << 8 | data[3 * i + 2] << 16) << 8) >> 8;
    if (bits == 32) std::memcpy(&value, &data[4 * i], 4);
    values.push_back(value);
  }
  return values;
}

TEST(StreamEngineConversion, SaturationAndRoundingPerBitDepth) {
  // One least significant bit at 16 and at 24 bits.
  const float s16 = 1.0f / 32768, s24 = 1.0f / 8388608;
  // 1.9 LSB truncates to 1 and -1.9 to -1; 2.0 and 1.0 clamp to 32767, and -1.0 maps to -32768.
  EXPECT_EQ(RoundTrip(16, {1.0f, -1.0f, 2.0f, 1.9f * s16, -1.9f * s16, 0.0f}),
            (std::vector<int32_t>{32767, -32768, 32767, 1, -1, 0}))
      << "16 bits: saturated, toward zero";
  // 1.5 LSB rounds to 2, 2.5 to 3, 1.4 to 1; -1.5 clamps to -8388608.
  EXPECT_EQ(RoundTrip(24, {1.0f, -1.5f, 1.5f * s24, -1.5f * s24, 2.5f * s24, 1.4f * s24}),
            (std::vector<int32_t>{8388607, -8388608, 2, -2, 3, 1}))
      << "24 bits: saturated, to nearest with halves away from zero";
  // 0.75 * 2^31 = 1610612736; -3.0 clamps to the smallest 32-bit value.
  EXPECT_EQ(RoundTrip(32, {1.0f, -1.0f, -3.0f, 0.75f}),
            (std::vector<int32_t>{2147483647, -2147483647 - 1, -2147483647 - 1, 1610612736}))
      << "32 bits: saturated, toward zero";
}

TEST(StreamEngineConversion, SixteenBitsRoundTripExactlyAndOtherSizesAreLeftAlone) {
  std::vector<int16_t> pcm;
  // Every seventh value from -32768 on, plus 32767, padded to an even count so the samples form
  // whole stereo frames.
  for (int v = -32768; v <= 32767; v += 7) pcm.push_back(static_cast<int16_t>(v));
  pcm.push_back(32767);
  if (pcm.size() % 2) pcm.push_back(-1);
  const ULONG frames = ULONG(pcm.size() / 2);
  const EngineFormat format = FakeFormat(48000, 16, 2);
  std::vector<float> left(frames), right(frames), work(pcm.size());
  float* channels[2] = {left.data(), right.data()};
  std::vector<int16_t> data = pcm;
  ASSERT_TRUE(ConvertPcmToFloat(data.data(), channels, work.data(), frames, &format));
  // -32768 / 32768 = -1 exactly, and the right channel takes the second interleaved sample divided
  // by 32768.
  EXPECT_EQ(left[0], -1.0f);
  EXPECT_EQ(right[0], static_cast<float>(pcm[1]) / 32768.0f);
  ASSERT_TRUE(ConvertFloatToPcm(data.data(), channels, work.data(), frames, &format));
  // Dividing by 32768 and multiplying back loses nothing at 16 bits, so the interleaved data is
  // restored bit for bit.
  EXPECT_EQ(data, pcm);

  const EngineFormat eight = FakeFormat(8000, 8, 2);
  std::vector<UCHAR> bytes(8, 0x55);
  // Eight-bit PCM is refused by both directions, and the bytes are not touched.
  EXPECT_FALSE(ConvertPcmToFloat(bytes.data(), channels, work.data(), 4, &eight));
  EXPECT_FALSE(ConvertFloatToPcm(bytes.data(), channels, work.data(), 4, &eight));
  EXPECT_EQ(bytes, std::vector<UCHAR>(8, 0x55));
}

// --- Processing ---

class StreamProcessingTest : public DriverTest {
 protected:
  // Buffers are allocated after Init and before any processing; the recorder is the only
  // processing node unless a test adds client objects.
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_EQ(engine_->Init(0), STATUS_SUCCESS);
    ASSERT_EQ(engine_->AllocateBuffers(), STATUS_SUCCESS);
    ASSERT_EQ(engine_->AddProcessNode(recorder_.get()), STATUS_SUCCESS);
  }
  NTSTATUS Process(std::vector<UCHAR>& data) {
    return AtDispatch([&] { return engine_->ProcessBuffer(data.data(), ULONG(data.size())); });
  }
  // Bytes vary from one position to the next, so any reordering or change made by a round trip
  // shows in the comparison.
  static std::vector<UCHAR> Ramp(size_t bytes) {
    std::vector<UCHAR> data(bytes);
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<UCHAR>(i * 37 + 11);
    return data;
  }
  // The engine goes first so its references to the recorder are dropped before the recorder holder
  // is.
  void TearDown() override {
    engine_.reset();
    recorder_.reset();
    DriverTest::TearDown();
  }
  Counted<CTestEngine> engine_{nullptr, 0};
  Counted<CRecordingProcess> recorder_{nullptr};
};

TEST_F(StreamProcessingTest, PcmGoesThroughTheNodesInChunksOf512Frames) {
  engine_->SetCurrentFormat(FakeFormat(48000, 16, 2));
  // 1000 frames of 4 bytes are split into chunks of 512 and 488 frames.
  std::vector<UCHAR> data = Ramp(1000 * 4);
  const std::vector<UCHAR> original = data;
  const uint64_t attempts = qm::kernel::PoolAllocationAttempts();
  ASSERT_EQ(Process(data), STATUS_SUCCESS);
  // The pool counter is unchanged, so the buffers allocated in SetUp are reused for every chunk.
  EXPECT_EQ(qm::kernel::PoolAllocationAttempts(), attempts) << "processing allocates nothing";
  EXPECT_EQ(recorder_->frames, (std::vector<ULONG>{512, 488}));
  EXPECT_EQ(recorder_->irql, DISPATCH_LEVEL);
  EXPECT_EQ(data, original) << "16 bits come back exactly";

  // A node's failure ends the walk; the chunk it failed in is left as it came.
  recorder_->frames.clear();
  // The first call fails, so the walk stops after one chunk and the second is never handed over.
  recorder_->failAt = 1;
  EXPECT_EQ(Process(data), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(recorder_->frames, std::vector<ULONG>{512});
}

TEST_F(StreamProcessingTest, OtherTypesAreProcessedInPlaceChunkByChunk) {
  engine_->SetCurrentFormat(FakeFormat(48000, 32, 2, true));
  // Float stereo is 8 bytes a frame; 1030 frames give chunks of 512, 512 and 6.
  std::vector<UCHAR> data(1030 * 8);
  ASSERT_EQ(Process(data), STATUS_SUCCESS);
  EXPECT_EQ(recorder_->frames, (std::vector<ULONG>{512, 512, 6}));
  // The node gets pointers into the caller's buffer at byte offsets 0, 4096 and 8192, not copies.
  EXPECT_EQ(recorder_->buffers, (std::vector<PVOID>{data.data(), data.data() + 512 * 8, data.data() + 1024 * 8}));
}

TEST_F(StreamProcessingTest, FormatsTheEngineCannotHoldPassUntouched) {
  qm::win::DebugCapture debug;
  engine_->SetCurrentFormat(FakeFormat(48000, 16, 2));
  std::vector<UCHAR> odd = Ramp(1001);
  // 1001 bytes is not a whole number of 4-byte blocks, so the call fails and logs the division
  // check.
  EXPECT_EQ(Process(odd), STATUS_UNSUCCESSFUL);
  EXPECT_NE(debug.Text().find("0 != lBufSize(1001) Div m_CurrentWaveFormat.Format.nBlockAlign(4)"), std::string::npos);

  struct Case {
    const char* name;
    EngineFormat format;
  };
  EngineFormat zeroBlock = FakeFormat(48000, 16, 2);
  zeroBlock.Format.nBlockAlign = 0;
  // These formats pass through with success: the bytes are unchanged and the node is never called.
  const Case cases[] = {{"ten channels", FakeFormat(48000, 16, 10)},
                        {"8-bit PCM", FakeFormat(8000, 8, 2)},
                        {"20 bits", FakeFormat(48000, 20, 4)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_->SetCurrentFormat(c.format);
    std::vector<UCHAR> data = Ramp(size_t{c.format.Format.nBlockAlign} * 600);
    const std::vector<UCHAR> original = data;
    EXPECT_EQ(Process(data), STATUS_SUCCESS);
    EXPECT_EQ(data, original);
    EXPECT_TRUE(recorder_->frames.empty());
  }
  engine_->SetCurrentFormat(zeroBlock);
  std::vector<UCHAR> data = Ramp(64);
  // A zero block fails before the length is divided by it.
  EXPECT_EQ(Process(data), STATUS_UNSUCCESSFUL) << "no division by a zero block";
}

TEST_F(StreamProcessingTest, ClientObjectsRunOnTheFloatBuffers) {
  engine_->SetCurrentFormat(FakeFormat(48000, 16, 2));
  Counted<CRecordingClient> first(nullptr), second(nullptr);
  engine_->AddObject(true, first.get());
  engine_->AddObject(false, second.get());
  // 700 stereo frames with every sample 1000, processed as chunks of 512 and 188.
  std::vector<int16_t> samples(700 * 2, 1000);
  std::vector<UCHAR> data(samples.size() * 2);
  std::memcpy(data.data(), samples.data(), data.size());
  ASSERT_EQ(Process(data), STATUS_SUCCESS);
  // Each chunk runs the first list's objects through ProcessFirst and the second list's through
  // ProcessSecond.
  EXPECT_EQ(first->calls, (std::vector<std::string>{"first 512", "first 188"}));
  EXPECT_EQ(second->calls, (std::vector<std::string>{"second 512", "second 188"}));
  std::memcpy(samples.data(), data.data(), data.size());
  // Left samples come back halved to 500 after the float round trip; right samples stay at 1000.
  // Index 2*699 is the last frame's left sample.
  EXPECT_EQ(samples[0], 500) << "left halved by the first list's object";
  EXPECT_EQ(samples[1], 1000);
  EXPECT_EQ(samples[2 * 699], 500);

  first->calls.clear();
  first->halve = false;
  // The PCM entry point runs the first list once over all 700 frames, without chunking.
  EXPECT_EQ(engine_->RunClients1Pcm(data.data(), ULONG(data.size())), STATUS_SUCCESS);
  EXPECT_EQ(first->calls, std::vector<std::string>{"first 700"});
  // 513 frames is one more than the 512-frame channel buffers hold.
  EXPECT_EQ(engine_->RunClients1Float(513), STATUS_INVALID_PARAMETER) << "past the channel buffers";
}

TEST_F(StreamProcessingTest, ProcessNodesPcmWithoutTheLock) {
  engine_->SetCurrentFormat(FakeFormat(48000, 24, 2));
  // 6144 bytes of 24-bit stereo is 1024 frames, which makes two 512-frame chunks.
  std::vector<UCHAR> data = Ramp(6 * 1024);
  const std::vector<UCHAR> original = data;
  EXPECT_EQ(engine_->ProcessNodesPcm(data.data(), ULONG(data.size())), STATUS_SUCCESS);
  EXPECT_EQ(recorder_->frames, (std::vector<ULONG>{512, 512}));
  // Called directly at PASSIVE_LEVEL, the node sees the caller's IRQL.
  EXPECT_EQ(recorder_->irql, PASSIVE_LEVEL);
  EXPECT_EQ(data, original) << "24 bits come back exactly";
  // The float path also refuses more than 512 frames.
  EXPECT_EQ(engine_->ProcessNodesFloat(data.data(), 513, WAVE_FORMAT_PCM), STATUS_INVALID_PARAMETER);
}

// --- The wave subdevice ---

class StreamConnectionTest : public DriverTest {
 protected:
  // Starts a fake device as `spec` describes it and registers the topology filter.
  void Start(const FakeDeviceSpec& spec) {
    // Creates the fake adapter from the spec and gets IAdapterCommon from it.
    ASSERT_EQ(NewFakeAudioDevice(&adapter_, nullptr, spec), STATUS_SUCCESS);
    PVOID out = nullptr;
    ASSERT_EQ(adapter_->QueryInterface(IID_IAdapterCommon, &out), STATUS_SUCCESS);
    common_ = static_cast<PADAPTERCOMMON>(out);
    // The device object's DeviceNode points at the fixture's node before the adapter is
    // initialized with that device.
    device_.DeviceNode = &node_;
    ASSERT_EQ(common_->Init(nullptr, &device_, nullptr, nullptr), STATUS_SUCCESS);
    fake_ = static_cast<CFakeAudioDevice*>(common_);
    // Creates a topology port with the test miniport and registers it as "Topology"; engines
    // connect their wave filters to this port.
    ASSERT_EQ(PcNewPort(&topologyPort_, CLSID_PortTopology), STATUS_SUCCESS);
    topology_ = NewCountedObject<qm::driver_test::CTestTopologyMiniport>(NonPagedPool, PoolTag("TOPO"), nullptr);
    ASSERT_EQ(topologyPort_->Init(&device_, nullptr, static_cast<IMiniportTopology*>(topology_), adapter_, nullptr),
              STATUS_SUCCESS);
    ASSERT_EQ(PcRegisterSubdevice(&device_, u"Topology", topologyPort_), STATUS_SUCCESS);
  }
  // Names the engine, hands it the creator and the topology, and connects it.
  NTSTATUS Connect(ULONG index, PCWSTR name) {
    // Names the engine, sets the creator and the port, and registers, in that order; this test
    // helper checks each setter returns STATUS_SUCCESS.
    CStreamEngine* engine = fake_->Engine(index);
    EXPECT_EQ(engine->SetName(name), STATUS_SUCCESS);
    EXPECT_EQ(engine->SetMiniportCreator(qm::driver_test::CreateTestWaveMiniport, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    EXPECT_EQ(engine->SetPort(topologyPort_, static_cast<IMiniportTopology*>(topology_)), STATUS_SUCCESS);
    return engine->RegisterConnection(&device_, nullptr, adapter_);
  }
  std::vector<std::u16string> Subdevices() {
    std::vector<std::u16string> names;
    for (const auto& s : qm::portcls::Subdevices(&device_)) names.push_back(s.name);
    return names;
  }
  // fake_ is null when Start never ran or a test already tore down by hand; that skips every
  // release here.
  void TearDown() override {
    if (fake_) {
      // Every engine is unregistered first, so the adapter count check below holds.
      for (ULONG i = 0; i < common_->GetStreamEngineCount(); ++i)
        EXPECT_EQ(fake_->Engine(i)->UnregisterSubdevice(&device_, nullptr, adapter_), STATUS_SUCCESS);
      PUNREGISTERSUBDEVICE unregister = nullptr;
      topologyPort_->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID*>(&unregister));
      EXPECT_EQ(unregister->UnregisterSubdevice(&device_, topologyPort_), STATUS_SUCCESS);
      unregister->Release();
      topologyPort_->Release();
      static_cast<IMiniportTopology*>(topology_)->Release();
      common_->Release();
      // Zero means no engine, port or subdevice still holds the adapter.
      EXPECT_EQ(adapter_->Release(), 0u) << "nothing keeps the adapter once the engines unregistered";
    }
    DriverTest::TearDown();
  }

  PUNKNOWN adapter_ = nullptr;
  PADAPTERCOMMON common_ = nullptr;
  CFakeAudioDevice* fake_ = nullptr;
  PPORT topologyPort_ = nullptr;
  qm::driver_test::CTestTopologyMiniport* topology_ = nullptr;
};

// Node 0 is a streaming input terminal, and node 1 is a speaker output fed by node 0 that carries
// the jacks and backing. One render engine with 48 kHz 16-bit stereo spans both nodes.
FakeDeviceSpec SpeakerSpec(std::vector<JackRecord> jacks, FakeBacking terminal = FakeBacking::Plain) {
  FakeDeviceSpec spec;
  spec.nodes.push_back({.kind = NodeKindInputTerminal, .types = {StreamTypeStream}});
  spec.nodes.push_back(
      {.kind = NodeKindOutputTerminal, .sources = {0}, .backing = terminal, .types = {StreamTypeSpeaker}, .jacks = jacks});
  spec.engines.push_back({.direction = 0, .formats = {FakeFormat(48000, 16, 2)}, .nodes = {0, 1}});
  return spec;
}

TEST_F(StreamConnectionTest, JackStatesDecideTheSubdevice) {
  struct Case {
    const char* name;
    std::vector<JackRecord> jacks;
    bool installed;
  };
  // With no jack records the subdevice is installed. With records, it is installed when any
  // IsConnected has a nonzero low byte, so 0x100 counts as unplugged.
  const Case cases[] = {
      {"no jack records", {}, true},
      {"none connected", {FakeJack(false), FakeJack(false)}, false},
      {"only the second connected", {FakeJack(false), FakeJack(true)}, true},
      {"only the low byte counts", {[] { JackRecord j = FakeJack(false); j.IsConnected = 0x100; return j; }()}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(SpeakerSpec(c.jacks));
    EXPECT_EQ(Connect(0, u"SPKOut00"), STATUS_SUCCESS);
    EXPECT_EQ(fake_->Engine(0)->HasWaveSubdevice(), c.installed);
    // Two subdevices mean Topology plus the engine's wave filter.
    EXPECT_EQ(Subdevices().size(), c.installed ? 2u : 1u);
    // Tears down and restarts by hand between cases. fake_ is cleared so the next TearDown,
    // including the framework's after the loop, skips releasing objects already released.
    TearDown();
    fake_ = nullptr;
    SetUp();
  }
}

TEST_F(StreamConnectionTest, PluggingInstallsAndUnpluggingRemovesTheSubdevice) {
  // Device backing makes the terminal read its jack state from the fake entity, which starts
  // unplugged.
  Start(SpeakerSpec({FakeJack(false)}, FakeBacking::Device));
  PTOPONODE speaker = fake_->Node(1);
  CFakeEntity* entity = fake_->Entity(1);
  ASSERT_EQ(Connect(0, u"SPKOut00"), STATUS_SUCCESS);
  EXPECT_EQ(Subdevices(), std::vector<std::u16string>{u"Topology"});

  entity->Jacks()[0].IsConnected = 1;
  // Jack changes in the entity reach the node only through SaveSettings; Connect is run again
  // afterwards to act on them.
  ASSERT_EQ(speaker->SaveSettings(), STATUS_SUCCESS);  // the status thread refreshes the jacks
  EXPECT_EQ(Connect(0, u"SPKOut00"), STATUS_SUCCESS);
  EXPECT_EQ(Connect(0, u"SPKOut00"), STATUS_SUCCESS) << "installed once";
  EXPECT_EQ(Subdevices(), (std::vector<std::u16string>{u"Topology", u"SPKOut00"}));
  using Info = qm::portcls::PhysicalConnectionInfo;
  EXPECT_EQ(qm::portcls::PhysicalConnections(&device_), (std::vector<Info>{Info{u"SPKOut00", 1, u"Topology", 0}}))
      << "the wave filter's pin 1 meets the topology pin of the streaming terminal";

  entity->Jacks()[0].IsConnected = 0;
  ASSERT_EQ(speaker->SaveSettings(), STATUS_SUCCESS);
  int destroyed = qm::driver_test::CTestWaveMiniport::destroyed;
  EXPECT_EQ(Connect(0, u"SPKOut00"), STATUS_SUCCESS);
  EXPECT_EQ(Subdevices(), std::vector<std::u16string>{u"Topology"});
  EXPECT_TRUE(qm::portcls::PhysicalConnections(&device_).empty());
  // Unplugging removes the subdevice and its physical connection and destroys exactly one test
  // miniport.
  EXPECT_EQ(qm::driver_test::CTestWaveMiniport::destroyed, destroyed + 1) << "the wave port went with its miniport";
}

// A miniport creator that holds the first creation until the test lets it go.
struct HeldCreation {
  // Static so the plain function pointer passed to SetMiniportCreator can reach them; the test
  // reinitializes them each run.
  static inline KEVENT entered;
  static inline KEVENT release;
  static inline std::atomic<int> calls{0};
  static NTSTATUS Create(PUNKNOWN* unknown, REFCLSID clsid, PUNKNOWN outer, POOL_TYPE poolType, ULONG index) {
    // Only the first call signals entered and blocks on release; calls counts every call.
    if (calls++ == 0) {
      KeSetEvent(&entered, IO_NO_INCREMENT, FALSE);
      KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
    }
    return qm::driver_test::CreateTestWaveMiniport(unknown, clsid, outer, poolType, index);
  }
};

TEST_F(StreamConnectionTest, RegistrationsOfOneEngineGoOneAtATime) {
  // The status thread, a type switch and a power change may register the same engine at once: the
  // second waits for the first and finds the subdevice there.
  Start(SpeakerSpec({}));
  // Notification events start unsignalled and stay signalled once set.
  KeInitializeEvent(&HeldCreation::entered, NotificationEvent, FALSE);
  KeInitializeEvent(&HeldCreation::release, NotificationEvent, FALSE);
  HeldCreation::calls = 0;
  CStreamEngine* engine = fake_->Engine(0);
  ASSERT_EQ(engine->SetName(u"SPKOut00"), STATUS_SUCCESS);
  ASSERT_EQ(engine->SetMiniportCreator(HeldCreation::Create, CLSID_PortWaveCyclic), STATUS_SUCCESS);
  ASSERT_EQ(engine->SetPort(topologyPort_, static_cast<IMiniportTopology*>(topology_)), STATUS_SUCCESS);
  std::atomic<NTSTATUS> first{STATUS_PENDING}, second{STATUS_PENDING};
  std::thread a([&] { first = engine->RegisterConnection(&device_, nullptr, adapter_); });
  // Thread b starts only after a is inside the creator, so b's registration overlaps a's.
  KeWaitForSingleObject(&HeldCreation::entered, Executive, KernelMode, FALSE, nullptr);
  std::thread b([&] { second = engine->RegisterConnection(&device_, nullptr, adapter_); });
  // Yields give b time to reach the engine while a is still held.
  for (int i = 0; i < 200; ++i) std::this_thread::yield();
  EXPECT_EQ(second.load(), STATUS_PENDING) << "the second registration waits";
  KeSetEvent(&HeldCreation::release, IO_NO_INCREMENT, FALSE);
  a.join();
  b.join();
  EXPECT_EQ(first.load(), STATUS_SUCCESS);
  EXPECT_EQ(second.load(), STATUS_SUCCESS);
  // One creator call shows b found the subdevice a installed instead of creating another.
  EXPECT_EQ(HeldCreation::calls.load(), 1);
  EXPECT_EQ(Subdevices(), (std::vector<std::u16string>{u"Topology", u"SPKOut00"}));
}

TEST_F(StreamConnectionTest, CaptureConnectsTopologyToWave) {
  FakeDeviceSpec spec;
  spec.nodes.push_back({.kind = NodeKindInputTerminal, .types = {StreamTypeMic}});
  spec.nodes.push_back({.kind = NodeKindOutputTerminal, .sources = {0}, .types = {StreamTypeStream}});
  spec.engines.push_back({.direction = 1, .formats = {FakeFormat(48000, 16, 1)}, .nodes = {0, 1}});
  Start(spec);
  ASSERT_EQ(Connect(0, u"MicIn00"), STATUS_SUCCESS);
  using Info = qm::portcls::PhysicalConnectionInfo;
  // For capture the connection runs from topology pin 1 into the wave filter's pin 1, the reverse
  // of render.
  EXPECT_EQ(qm::portcls::PhysicalConnections(&device_), (std::vector<Info>{Info{u"Topology", 1, u"MicIn00", 1}}));
}

TEST_F(StreamConnectionTest, UnregisteringGivesTheTopologyPortBack) {
  Start(SpeakerSpec({}));
  ASSERT_EQ(Connect(0, u"SPKOut00"), STATUS_SUCCESS);
  PUNKNOWN port = topologyPort_;
  // Reads the current reference count through AddRef and restores it right after.
  const LONG held = port->AddRef() - 1;
  port->Release();
  CStreamEngine* engine = fake_->Engine(0);
  ASSERT_EQ(engine->UnregisterSubdevice(&device_, nullptr, adapter_), STATUS_SUCCESS);
  // Unregistering drops the single reference the engine held on the topology port.
  EXPECT_EQ(LONG(port->AddRef() - 1), held - 1) << "the engine no longer holds the topology port";
  port->Release();
  EXPECT_FALSE(engine->HasWaveSubdevice());
  // A re-registration after a type switch still finds the topology (port-class keeps it).
  EXPECT_EQ(engine->RegisterConnection(&device_, nullptr, adapter_), STATUS_SUCCESS);
  EXPECT_TRUE(engine->HasWaveSubdevice());
  EXPECT_EQ(engine->UnregisterSubdevice(&device_, nullptr, adapter_), STATUS_SUCCESS);
  // A second unregistration with nothing installed still succeeds.
  EXPECT_EQ(engine->UnregisterSubdevice(&device_, nullptr, adapter_), STATUS_SUCCESS) << "nothing to remove";
}

TEST_F(StreamConnectionTest, FailuresOfTheInstallationAreReturned) {
  Start(SpeakerSpec({}));
  CStreamEngine* engine = fake_->Engine(0);
  // Registration fails without a miniport creator.
  EXPECT_EQ(engine->RegisterConnection(&device_, nullptr, adapter_), STATUS_UNSUCCESSFUL) << "no creator";
  // Null creator and null port are refused with STATUS_NO_SUCH_DEVICE.
  EXPECT_EQ(engine->SetMiniportCreator(nullptr, CLSID_PortWaveCyclic), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(engine->SetPort(nullptr, topologyPort_), STATUS_NO_SUCH_DEVICE);
  // A name another subdevice has: port-class refuses it and nothing stays installed.
  EXPECT_EQ(Connect(0, u"Topology"), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_FALSE(engine->HasWaveSubdevice());
  // An adapter that does not list the engine.
  Counted<CStreamEngine> stranger(nullptr, 0);
  ASSERT_EQ(stranger->Init(0), STATUS_SUCCESS);
  PTOPONODE speaker = fake_->Node(1);
  ASSERT_EQ(stranger->AddNode(speaker), STATUS_SUCCESS);
  stranger->SetMiniportCreator(qm::driver_test::CreateTestWaveMiniport, CLSID_PortWaveCyclic);
  stranger->SetPort(topologyPort_, static_cast<IMiniportTopology*>(topology_));
  EXPECT_EQ(stranger->RegisterConnection(&device_, nullptr, adapter_), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Subdevices(), std::vector<std::u16string>{u"Topology"});
}

TEST_F(StreamEngineTest, InitFailsCleanlyAtEveryAllocation) {
  // Fails the first, second, third allocation and so on, until Init and AllocateBuffers both
  // succeed. Every earlier run must return STATUS_INSUFFICIENT_RESOURCES and leave no pool
  // allocation alive once the engine is gone.
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    Counted<CStreamEngine> engine(nullptr, 0);
    ASSERT_NE(engine.get(), nullptr);
    qm::kernel::PoolFailNthAllocation(n);
    NTSTATUS status = engine->Init(1);
    if (NT_SUCCESS(status)) status = engine->AllocateBuffers();
    // Faults are cleared before the engine is destroyed, so teardown allocations are not failed.
    qm::kernel::PoolClearFaults();
    engine.reset();
    EXPECT_EQ(qm::kernel::PoolLiveCount(), 0u) << qm::kernel::PoolLeakReport();
    if (NT_SUCCESS(status)) break;
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
  }
}

TEST_F(StreamEngineTest, CallbackObjectGoesWithTheEngine) {
  size_t objects = qm::kernel::LiveObjectCount();
  Counted<CStreamEngine> engine(nullptr, 0);
  ASSERT_EQ(engine->Init(0), STATUS_SUCCESS);
  // Init creates one kernel object, the callback object that goes away with the engine.
  EXPECT_EQ(qm::kernel::LiveObjectCount(), objects + 1);
  int calls = 0;
  PVOID registration = nullptr;
  ASSERT_EQ(engine->RegisterCallback([](PVOID context, PVOID, PVOID) { ++*static_cast<int*>(context); }, &calls,
                                     &registration),
            STATUS_SUCCESS);
  // Notifying the engine's callback object runs the registered function with &calls as its
  // context.
  ExNotifyCallback(engine->CallbackObject(), nullptr, nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(engine->UnregisterCallback(registration), STATUS_SUCCESS);
  // After unregistering, the engine accepts a move to D3 before it is destroyed.
  EXPECT_EQ(engine->SetPowerState(PowerDeviceD3), STATUS_SUCCESS);
  engine.reset();
  EXPECT_EQ(qm::kernel::LiveObjectCount(), objects);
}

}  // namespace
