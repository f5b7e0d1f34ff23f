// The wave-cyclic miniport and its stream: ranges, intersection and format checks, the stream's
// buffer and positions under the virtual clock, and whole streams through port-class's pins and the
// fake USB stream.
#include "driver/miniport_wavecyclic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "driver/topology_properties.h"
#include "tests/driver/started_device.h"

namespace {

using qm::driver_test::As;
using qm::driver_test::Bytes;
using qm::driver_test::DriverTest;
using qm::driver_test::NodeProperty;
using qm::driver_test::StartedDevice;
using qm::portcls::KsObject;

// Pool tag under which the tests count the wave objects still alive, to see what a miniport,
// filter or stream keeps after a failure, an unregistration or a close.
constexpr ULONG kWaveTags = PoolTag("WAVC");

// Wraps a wave format in a KS data format header. FormatSize is the whole structure, the 64-byte
// header plus the 40-byte extensible format, so 104, which the intersection and format checks
// below expect.
KSDATAFORMAT_WAVEFORMATEXTENSIBLE DataFormat(const WAVEFORMATEXTENSIBLE& wave) {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
  f.DataFormat.FormatSize = sizeof f;
  f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  f.WaveFormatExt = wave;
  return f;
}

// Builds a client's audio data range of one channel count, a bits span and a rate span. FormatSize
// is the full structure, 88 bytes as the filter's own ranges report. The specifier defaults to
// WAVEFORMATEX; the tests also pass DSOUND or GUID_NULL to reach other intersection paths.
KSDATARANGE_AUDIO ClientRange(ULONG channels, ULONG minBits, ULONG maxBits, ULONG minRate, ULONG maxRate,
                              const GUID& specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
  KSDATARANGE_AUDIO r{};
  r.DataRange.FormatSize = sizeof r;
  r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  r.DataRange.Specifier = specifier;
  r.MaximumChannels = channels;
  r.MinimumBitsPerSample = minBits;
  r.MaximumBitsPerSample = maxBits;
  r.MinimumSampleFrequency = minRate;
  r.MaximumSampleFrequency = maxRate;
  return r;
}

// A render engine of the formats: streaming terminal 0, software volume 1, speaker 2.
FakeDeviceSpec RenderSpec(std::vector<EngineFormat> formats) {
  // The streaming terminal is node 0; the tests bridge and map to it.
  FakeDeviceSpec spec;
  spec.nodes.push_back({.kind = NodeKindInputTerminal, .types = {StreamTypeStream}});
  // Volume runs from -96 dB (-96 × 65536) up to 0 in steps of 256, that is 1/256 dB, all in KS
  // units of 1/65536 dB. It is backed by processing in the driver and is the node whose level the
  // playback test sets through the topology filter.
  spec.nodes.push_back({.kind = NodeKindVolume, .sources = {0}, .backing = FakeBacking::Process, .channels = 2,
                        .maximum = 0, .minimum = -96 * 65536, .step = 256, .control = FU_VENDOR_VOLUME_CONTROL});
  spec.nodes.push_back({.kind = NodeKindOutputTerminal, .sources = {1}, .types = {StreamTypeSpeaker}});
  spec.engines.push_back({.direction = ENGINE_DIRECTION_RENDER, .formats = std::move(formats), .nodes = {0, 1, 2}});
  return spec;
}

// Binds a wave-cyclic miniport of one engine of a fake device straight to a port, so the miniport
// and its streams can be called directly without going through KS pins.
class WaveTest : public DriverTest {
 protected:
  // The miniport and port references go first, then the started device they were bound to, then
  // the base fixture.
  void TearDown() override {
    if (miniport_) miniport_->Release();
    if (port_) port_->Release();
    started_.reset();
    DriverTest::TearDown();
  }
  // A wave miniport of engine 0 bound to its port (not registered).
  NTSTATUS Bind(const FakeDeviceSpec& spec, ULONG engine = 0) {
    // The device must be started before the engine can be asked for. The name given to the engine
    // prefixes the subdevice name: "SPKOut00" gives "SPKOut00Wave".
    started_ = std::make_unique<StartedDevice>(&device_, spec);
    PSTREAMENGINE e = nullptr;
    started_->common()->GetStreamEngine(engine, &e);
    e->SetName(engine ? u"MicIn00" : u"SPKOut00");
    // The port's Init status is returned unchecked, so a test can see a miniport refuse a device
    // that has no PCM format.
    EXPECT_EQ(PcNewPort(&port_, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    EXPECT_EQ(CreateWaveMiniport(&miniport_, CLSID_PortWaveCyclic, nullptr, NonPagedPool, engine), STATUS_SUCCESS);
    return port_->Init(&device_, nullptr, miniport_, started_->adapter(), nullptr);
  }
  // Each static_cast takes one base-to-derived step, from IUnknown to IMiniport to
  // IMiniportWaveCyclic to the class, so every pointer adjustment across the class's bases is
  // applied in order.
  CMiniportWaveCyclic* wave() const {
    return static_cast<CMiniportWaveCyclic*>(static_cast<IMiniportWaveCyclic*>(static_cast<IMiniport*>(miniport_)));
  }
  const PCFILTER_DESCRIPTOR* Descriptor() {
    PPCFILTER_DESCRIPTOR d = nullptr;
    wave()->GetDescription(&d);
    return d;
  }
  // A stream of the format straight from the miniport.
  NTSTATUS NewStream(const WAVEFORMATEXTENSIBLE& format, CMiniportWaveCyclicStream** stream) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE data = DataFormat(format);
    IMiniportWaveCyclicStream* created = nullptr;
    IDmaChannel* dma = nullptr;
    IServiceGroup* group = nullptr;
    // Pin 0, render (capture FALSE), no port stream. The DMA channel and service group handed back
    // are released at once, since these tests only drive the stream itself.
    NTSTATUS status =
        wave()->NewStream(&created, nullptr, NonPagedPool, 0, FALSE, &data.DataFormat, &dma, &group);
    if (NT_SUCCESS(status)) {
      dma->Release();
      group->Release();
      *stream = static_cast<CMiniportWaveCyclicStream*>(created);
    }
    return status;
  }
  // A millisecond at a time: a timer due several times in one step fires once.
  void Advance(int ms) {
    // Twenty milliseconds are twenty steps, so a 1-ms timer fires twenty times.
    for (int i = 0; i < ms; ++i) clock_.Advance(qm::win::Milliseconds(1));
  }

  // Owns the fake device; it must outlive the port and miniport, which TearDown releases first.
  std::unique_ptr<StartedDevice> started_;
  PPORT port_ = nullptr;
  PUNKNOWN miniport_ = nullptr;
};

TEST_F(WaveTest, TheFilterDescribesTheEnginesFormats) {
  ASSERT_EQ(Bind(FakeHeadsetSpec()), STATUS_SUCCESS);
  const PCFILTER_DESCRIPTOR* d = Descriptor();
  // An empty string means the descriptor passed every structural check.
  EXPECT_EQ(qm::portcls::CheckFilterDescriptor(d), "");
  // A range per bits, the widest first: 24 bits at 48 kHz only, 16 bits at 44.1 and 48 kHz.
  ASSERT_EQ(wave()->DataRangeCount(), 2u);
  const KSDATARANGE_AUDIO* ranges = wave()->DataRanges();
  for (ULONG r = 0; r < 2; ++r) {
    // 88 is sizeof KSDATARANGE_AUDIO.
    EXPECT_EQ(ranges[r].DataRange.FormatSize, 88u);
    EXPECT_EQ(ranges[r].DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
    EXPECT_EQ(ranges[r].MaximumChannels, 2u);
  }
  EXPECT_EQ(ranges[0].MinimumBitsPerSample, 24u);
  EXPECT_EQ(ranges[0].MaximumBitsPerSample, 24u);
  EXPECT_EQ(ranges[0].MinimumSampleFrequency, 48000u);
  EXPECT_EQ(ranges[0].MaximumSampleFrequency, 48000u);
  EXPECT_EQ(ranges[1].MinimumBitsPerSample, 16u);
  EXPECT_EQ(ranges[1].MaximumBitsPerSample, 16u);
  EXPECT_EQ(ranges[1].MinimumSampleFrequency, 44100u);
  EXPECT_EQ(ranges[1].MaximumSampleFrequency, 48000u);
  // One instance of the streaming pin per filter; the stream test below sees a second stream
  // refused.
  EXPECT_EQ(d->Pins[0].MaxFilterInstanceCount, 1u);
  EXPECT_EQ(d->Pins[0].KsPinDescriptor.DataFlow, KSPIN_DATAFLOW_IN);
  EXPECT_EQ(d->Pins[0].KsPinDescriptor.Communication, KSPIN_COMMUNICATION_SINK);
  EXPECT_EQ(d->Pins[1].KsPinDescriptor.DataFlow, KSPIN_DATAFLOW_OUT);
  EXPECT_EQ(*d->Nodes[0].Type, KSNODETYPE_DAC);
  EXPECT_EQ(d->Categories[1], KSCATEGORY_RENDER);
  PCWSTR name = nullptr;
  wave()->GetSubdeviceName(&name);
  // The engine's name with "Wave" appended.
  EXPECT_EQ(std::u16string(name), u"SPKOut00Wave");
  ULONG bridge = 99;
  EXPECT_EQ(wave()->MapBridgePin(&bridge), STATUS_SUCCESS);
  EXPECT_EQ(bridge, 0u) << "the streaming terminal's id";
}

TEST_F(WaveTest, RangesPutPcmFirstAndSkipDsd) {
  // A DSD format at 32 bits; the miniport must leave it out of its ranges.
  EngineFormat dsd = FakeFormat(48000, 32, 2);
  dsd.SubFormat = KSDATAFORMAT_SUBTYPE_DSD;
  ASSERT_EQ(Bind(RenderSpec({FakeFormat(48000, 32, 2, true), dsd, FakeFormat(44100, 16, 2)})), STATUS_SUCCESS);
  // Three engine formats give two ranges: the DSD one is dropped. PCM comes first even though the
  // float format was listed first.
  ASSERT_EQ(wave()->DataRangeCount(), 2u);
  EXPECT_EQ(wave()->DataRanges()[0].DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
  EXPECT_EQ(wave()->DataRanges()[1].DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
}

TEST_F(WaveTest, AFilterWithoutPcmOrWithoutAStreamingTerminalFails) {
  // Only a float format and no PCM: port Init fails, and of the wave allocations only the miniport
  // object itself is left.
  EXPECT_EQ(Bind(RenderSpec({FakeFormat(48000, 32, 2, true)})), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(qm::kernel::PoolLiveCount(kWaveTags), 1u) << "nothing kept but the miniport object";
  // Tears the fixture down by hand and nulls the pointers it released, so the TearDown that runs
  // at the end of the test does not release them a second time. SetUp then rebuilds the base
  // fixture for the second case.
  TearDown();
  miniport_ = nullptr;
  port_ = nullptr;
  SetUp();
  FakeDeviceSpec spec = RenderSpec({FakeFormat(48000, 16, 2)});
  spec.nodes[0].types = {StreamTypeLine};  // no streaming terminal
  ASSERT_EQ(Bind(spec), STATUS_SUCCESS);
  ULONG bridge = 0;
  // With no streaming terminal there is no node for the bridge pin to map to.
  EXPECT_EQ(wave()->MapBridgePin(&bridge), STATUS_UNSUCCESSFUL);
}

TEST_F(WaveTest, IntersectionsAgreeOnAnEngineFormat) {
  ASSERT_EQ(Bind(FakeHeadsetSpec()), STATUS_SUCCESS);
  ASSERT_EQ(wave()->DataRangeCount(), 2u);
  constexpr ULONG k24 = 0, k16 = 1;  // the filter's ranges: 24 bits at 48 kHz, 16 bits at 44.1 and 48 kHz
  struct Case {
    const char* name;
    ULONG range;
    KSDATARANGE_AUDIO client;
    ULONG outputLength;
    NTSTATUS status;
    ULONG rate;
    ULONG bits;
  };
  KSDATARANGE_AUDIO otherMajor = ClientRange(2, 16, 16, 48000, 48000);
  // Any GUID other than the audio major type will do here; this one happens to be a subtype GUID.
  otherMajor.DataRange.MajorFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
  KSDATARANGE_AUDIO floatRange = ClientRange(2, 32, 32, 48000, 48000);
  floatRange.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  KSDATARANGE_AUDIO shortRange = ClientRange(2, 16, 16, 48000, 48000);
  // 64 bytes is only the base KSDATARANGE, shorter than the 88 an audio range needs, so the
  // intersection rejects it before comparing anything.
  shortRange.DataRange.FormatSize = 64;
  const Case cases[] = {
      {"48 kHz 16 bits", k16, ClientRange(2, 16, 16, 48000, 48000), 104, STATUS_SUCCESS, 48000, 16},
      {"44.1 kHz up to 32 bits: 16", k16, ClientRange(8, 8, 32, 44100, 44100), 104, STATUS_SUCCESS, 44100, 16},
      {"44.1 kHz up to 32 bits: none at 24", k24, ClientRange(8, 8, 32, 44100, 44100), 104, STATUS_NO_MATCH, 0, 0},
      {"any rate up to 96 kHz, 24 bits", k24, ClientRange(2, 24, 24, 8000, 96000), 104, STATUS_SUCCESS, 48000, 24},
      {"ranges apart", k16, ClientRange(2, 16, 16, 96000, 192000), 104, STATUS_NO_MATCH, 0, 0},
      {"size query", k16, ClientRange(2, 16, 16, 48000, 48000), 0, STATUS_BUFFER_OVERFLOW, 0, 0},
      {"short output", k16, ClientRange(2, 16, 16, 48000, 48000), 100, STATUS_BUFFER_TOO_SMALL, 0, 0},
      {"a range too short", k16, shortRange, 104, STATUS_INVALID_PARAMETER, 0, 0},
      {"direct sound", k16, ClientRange(2, 16, 16, 48000, 48000, KSDATAFORMAT_SPECIFIER_DSOUND), 104,
       STATUS_NOT_SUPPORTED, 0, 0},
      {"no specifier: my maxima", k24, ClientRange(2, 16, 16, 48000, 48000, GUID_NULL), 104, STATUS_SUCCESS, 48000, 24},
      {"no specifier: the 16-bit range's maxima", k16, ClientRange(2, 24, 24, 44100, 44100, GUID_NULL), 104,
       STATUS_SUCCESS, 48000, 16},
      {"another major format", k16, otherMajor, 104, STATUS_NO_MATCH, 0, 0},
      {"a subformat the engine lacks", k16, floatRange, 104, STATUS_NO_MATCH, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE result{};
    ULONG length = 0;
    KSDATARANGE_AUDIO client = c.client;
    // DataRangeIntersection takes a non-const range pointer, hence the const_cast on the
    // miniport's own table.
    PKSDATARANGE mine = &const_cast<KSDATARANGE_AUDIO*>(wave()->DataRanges())[c.range].DataRange;
    EXPECT_EQ(wave()->DataRangeIntersection(0, &client.DataRange, mine, c.outputLength, &result, &length), c.status);
    // With an output length of 0, the call reports the 104 bytes it would need.
    if (c.status == STATUS_BUFFER_OVERFLOW) {
      EXPECT_EQ(length, 104u);
    }
    if (c.status != STATUS_SUCCESS) continue;
    EXPECT_EQ(length, 104u);
    EXPECT_EQ(result.DataFormat.FormatSize, 104u);
    EXPECT_EQ(result.DataFormat.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    EXPECT_EQ(result.WaveFormatExt.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(result.WaveFormatExt.Format.nSamplesPerSec, c.rate);
    EXPECT_EQ(result.WaveFormatExt.Samples.wValidBitsPerSample, c.bits);
    // Block align comes from the engine's format, not the client's range: 2 channels × 16 bits
    // gives 4 bytes, and 2 × 24 bits gives 6, three bytes a sample.
    EXPECT_EQ(result.WaveFormatExt.Format.nBlockAlign, 2 * c.bits / 8) << "the engine's own format";
    EXPECT_EQ(result.DataFormat.SampleSize,
              IsEqualGUIDAligned(c.client.DataRange.Specifier, GUID_NULL) ? 0u : result.WaveFormatExt.Format.nBlockAlign);
  }
}

TEST_F(WaveTest, DataFormatsAreCheckedAgainstTheirSize) {
  ASSERT_EQ(Bind(FakeHeadsetSpec()), STATUS_SUCCESS);
  PSTREAMENGINE engine = wave()->Engine();
  const WAVEFORMATEXTENSIBLE supported = FakeFormat(48000, 16, 2);
  struct Case {
    const char* name;
    ULONG formatSize;
    ULONG flags;
    USHORT cbSize;
    bool dsound;
    NTSTATUS status;
  };
  // Sizes are the 64-byte header plus the format: 82 is a bare 18-byte WAVEFORMATEX. With the
  // attributes flag, the test expects 88 to pass and 82 to be refused. DirectSound puts an 8-byte
  // buffer description before the format, so 64 + 8 + 18 is 90.
  const Case cases[] = {
      {"extensible", 104, 0, 22, false, STATUS_SUCCESS},
      {"plain, 82 bytes", 82, 0, 0, false, STATUS_SUCCESS},
      {"plain with attributes, 88 bytes", 88, KSDATAFORMAT_ATTRIBUTES, 0, false, STATUS_SUCCESS},
      {"82 bytes with attributes", 82, KSDATAFORMAT_ATTRIBUTES, 0, false, STATUS_INVALID_PARAMETER},
      {"direct sound, 90 bytes", 90, 0, 0, true, STATUS_SUCCESS},
      {"an odd size", 100, 0, 22, false, STATUS_INVALID_PARAMETER},
      {"a cbSize past the request", 82, 0, 22, false, STATUS_INVALID_PARAMETER},
      {"a huge cbSize", 104, 0, 0xFFFF, false, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The vector holds eight zero bytes past FormatSize, so every byte beyond the declared size is
    // zero.
    std::vector<uint8_t> bytes(c.formatSize + 8, 0);
    KSDATAFORMAT header{};
    header.FormatSize = c.formatSize;
    header.Flags = c.flags;
    header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    header.Specifier = c.dsound ? KSDATAFORMAT_SPECIFIER_DSOUND : KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    std::memcpy(bytes.data(), &header, sizeof header);
    WAVEFORMATEXTENSIBLE wave = supported;
    // A cbSize of 22 keeps the extensible format unchanged. Any other nonzero cbSize keeps the
    // extensible tag but claims that many extra bytes. Zero switches to the plain PCM tag.
    if (c.cbSize != 22) {
      wave.Format.wFormatTag = c.cbSize ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
      wave.Format.cbSize = c.cbSize;
    }
    // The wave format follows the header at 64, or at 72 after the DirectSound buffer description.
    const size_t offset = c.dsound ? 72 : 64;
    // Only what fits inside FormatSize is copied. At 82 bytes that is 82 - 64 = 18, the
    // WAVEFORMATEX part, so any extension a cbSize claims lies past the request.
    std::memcpy(bytes.data() + offset, &wave, std::min<size_t>(sizeof wave, c.formatSize - offset));
    WAVEFORMATEXTENSIBLE out{};
    EXPECT_EQ(CheckWaveDataFormat(reinterpret_cast<PKSDATAFORMAT>(bytes.data()), engine, &out), c.status);
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(out.Format.nSamplesPerSec, 48000u);
    }
  }
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE unsupported = DataFormat(FakeFormat(32000, 16, 2));
  // 32 kHz is not an engine format. The output pointer may be null.
  EXPECT_EQ(CheckWaveDataFormat(&unsupported.DataFormat, engine, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(WaveTest, APlainFormatTakesTheEnginesFraming) {
  ASSERT_EQ(Bind(FakeHeadsetSpec()), STATUS_SUCCESS);
  // 48 kHz 16-bit stereo with the client's own block size and byte rate, 82 bytes.
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE data = DataFormat({});
  data.DataFormat.FormatSize = KSDATAFORMAT_WAVEFORMATEX_SIZE;
  // The client claims a block of 3 bytes and 144000 bytes a second, neither of which is 16-bit
  // stereo's true framing.
  data.WaveFormatExt.Format = {WAVE_FORMAT_PCM, 2, 48000, 144000, 3, 16, 0};
  WAVEFORMATEXTENSIBLE checked{};
  ASSERT_EQ(CheckWaveDataFormat(&data.DataFormat, wave()->Engine(), &checked), STATUS_SUCCESS);
  // The checked format carries the engine's framing instead: 2 × 2 = 4 bytes a block, and 4 ×
  // 48000 = 192000 bytes a second.
  EXPECT_EQ(checked.Format.nBlockAlign, 4);
  EXPECT_EQ(checked.Format.nAvgBytesPerSec, 192000u);
  EXPECT_EQ(checked.Format.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(checked.Format.cbSize, 0);

  IMiniportWaveCyclicStream* created = nullptr;
  IDmaChannel* dma = nullptr;
  IServiceGroup* group = nullptr;
  ASSERT_EQ(wave()->NewStream(&created, nullptr, NonPagedPool, 0, FALSE, &data.DataFormat, &dma, &group),
            STATUS_SUCCESS);
  dma->Release();
  group->Release();
  auto* stream = static_cast<CMiniportWaveCyclicStream*>(created);
  EXPECT_EQ(stream->Format().Format.nBlockAlign, 4);
  // 50 ms at 192000 bytes a second is 9600 bytes.
  EXPECT_EQ(stream->AllocatedBufferSize(), 9600u);
  auto device = std::make_shared<qm::portcls::Recorder>();
  started_->fake()->Stream(0)->SetDeviceSink(device);
  for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) ASSERT_EQ(stream->SetState(s), STATUS_SUCCESS);
  Advance(20);
  // 20 ms at 192 bytes a millisecond is 3840 bytes.
  EXPECT_EQ(device->Size(), 20u * 192) << "whole frames at the device's byte rate";
  stream->Release();
}

TEST_F(WaveTest, EveryFormatTheFilterOffersOpens) {
  // Formats up to 384 kHz, 32 bits and 10 channels, to check that large buffers are allocated too.
  ASSERT_EQ(Bind(RenderSpec({FakeFormat(48000, 16, 2), FakeFormat(192000, 32, 10), FakeFormat(384000, 32, 8)})),
            STATUS_SUCCESS);
  PSTREAMENGINE engine = wave()->Engine();
  ASSERT_EQ(engine->GetFormatCount(), 3u);
  for (ULONG i = 0; i < engine->GetFormatCount(); ++i) {
    EngineFormat format{};
    ASSERT_EQ(engine->GetFormat(i, &format), STATUS_SUCCESS);
    SCOPED_TRACE(format.Format.nAvgBytesPerSec);
    CMiniportWaveCyclicStream* stream = nullptr;
    ASSERT_EQ(NewStream(format, &stream), STATUS_SUCCESS);
    // Each buffer is a twentieth of a second. For 192 kHz, 4-byte samples and 10 channels, 7680000
    // / 20 is 384000 bytes.
    EXPECT_EQ(stream->AllocatedBufferSize(), format.Format.nAvgBytesPerSec / 20) << "50 ms";
    stream->Release();
  }
}

TEST_F(WaveTest, TheStreamsBufferPositionsAndNotifications) {
  ASSERT_EQ(Bind(FakeHeadsetSpec()), STATUS_SUCCESS);
  CMiniportWaveCyclicStream* stream = nullptr;
  ASSERT_EQ(NewStream(FakeFormat(48000, 16, 2), &stream), STATUS_SUCCESS);
  CMiniportWaveCyclicStream* second = nullptr;
  // The first stream still holds the filter's only stream slot.
  EXPECT_EQ(NewStream(FakeFormat(48000, 16, 2), &second), STATUS_INSUFFICIENT_RESOURCES) << "one stream at a time";
  EXPECT_EQ(stream->AllocatedBufferSize(), 9600u) << "50 ms";
  ULONG framing = 0;
  // The test expects 10 ms back for the 20 asked, and framing of 10 × 192 = 1920 bytes.
  EXPECT_EQ(stream->SetNotificationFreq(20, &framing), 10u);
  EXPECT_EQ(framing, 1920u);
  LONGLONG time = 960;
  // 960 bytes at 192 bytes a millisecond is 5 ms, which is 50000 units of 100 ns.
  EXPECT_EQ(stream->NormalizePhysicalPosition(&time), STATUS_SUCCESS);
  EXPECT_EQ(time, 50000) << "5 ms in 100 ns";

  // What lies behind the start goes out first: 15 ms of three 5-ms transfers.
  auto* buffer = static_cast<uint8_t*>(stream->SystemAddress());
  // A period of 251 does not divide 960 or 9600, so bytes copied from a wrong offset would not
  // compare equal.
  for (ULONG i = 0; i < 9600; ++i) buffer[i] = static_cast<uint8_t>(i % 251);
  auto device = std::make_shared<qm::portcls::Recorder>();
  CFakeUsbStream* usb = started_->fake()->Stream(0);
  usb->SetDeviceSink(device);
  for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) ASSERT_EQ(stream->SetState(s), STATUS_SUCCESS);
  EXPECT_EQ(usb->RunState(), 2u);
  // Three transfers copied from 6720 reach 9600, the buffer's end, and wrap the copy offset to 0.
  EXPECT_EQ(stream->CopyOffset(), 0u) << "6720 + three transfers of 960";
  EXPECT_EQ(stream->Pending(), 960u);
  ULONG position = 1;
  stream->GetPosition(&position);
  EXPECT_EQ(position, 0u);
  // The position advances one whole transfer, 960 bytes, once 5 ms have passed.
  Advance(5);
  stream->GetPosition(&position);
  EXPECT_EQ(position, 960u);
  Advance(2);
  stream->GetPosition(&position);
  EXPECT_EQ(position, 960u + 384u) << "2 ms at 192000 bytes a second";
  // 15 ms in all, 15 × 192 = 2880 bytes: the three transfers queued at the start, copied from
  // offset 6720.
  Advance(8);
  const std::vector<uint8_t> sent = device->Bytes();
  ASSERT_EQ(sent.size(), 2880u);
  EXPECT_EQ(std::memcmp(sent.data(), buffer + 6720, 2880), 0)
      << "the copy offset started at 9600 - 48 × 4 × 5 × 3 = 6720";

  // While running, SetFormat fails without even looking at the format, so null is enough to show
  // it.
  EXPECT_EQ(stream->SetFormat(nullptr), STATUS_UNSUCCESSFUL) << "no format change while running";
  for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_ACQUIRE}) ASSERT_EQ(stream->SetState(s), STATUS_SUCCESS);
  // Leaving RUN stops the fake stream's client and unregisters it.
  EXPECT_EQ(usb->RunState(), 0u) << "paused: the client stopped, released and unregistered";
  EXPECT_EQ(usb->RegisteredClients(), 0u);
  stream->Release();
  // Releasing the first stream frees the filter's stream slot.
  EXPECT_EQ(NewStream(FakeFormat(48000, 16, 2), &second), STATUS_SUCCESS) << "the filter is free again";
  second->Release();
}

TEST_F(WaveTest, FormatChangesAndSilence) {
  EngineFormat eight = FakeFormat(48000, 8, 2);
  ASSERT_EQ(Bind(RenderSpec({FakeFormat(48000, 16, 2), FakeFormat(96000, 16, 2), eight})), STATUS_SUCCESS);
  CMiniportWaveCyclicStream* stream = nullptr;
  ASSERT_EQ(NewStream(FakeFormat(48000, 16, 2), &stream), STATUS_SUCCESS);
  PVOID before = stream->SystemAddress();
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE same = DataFormat(FakeFormat(48000, 16, 2));
  EXPECT_EQ(stream->SetFormat(&same.DataFormat), STATUS_SUCCESS);
  // An unchanged format keeps the same buffer address, so no new buffer was allocated.
  EXPECT_EQ(stream->SystemAddress(), before) << "the same format keeps the buffer";
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE faster = DataFormat(FakeFormat(96000, 16, 2));
  EXPECT_EQ(stream->SetFormat(&faster.DataFormat), STATUS_SUCCESS);
  // 96 kHz 16-bit stereo is 384000 bytes a second; 50 ms of it is 19200.
  EXPECT_EQ(stream->AllocatedBufferSize(), 19200u) << "a new 50 ms buffer";
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE unknown = DataFormat(FakeFormat(22050, 16, 2));
  // 22050 Hz is not an engine format and is refused.
  EXPECT_EQ(stream->SetFormat(&unknown.DataFormat), STATUS_INVALID_PARAMETER);
  stream->Release();

  ASSERT_EQ(NewStream(eight, &stream), STATUS_SUCCESS);
  auto* buffer = static_cast<uint8_t*>(stream->SystemAddress());
  // 8-bit PCM is unsigned, so its silence is 0x80; exactly the 50 bytes from 100 to 149 are set.
  stream->Silence(buffer + 100, 50);
  EXPECT_EQ(buffer[100], 0x80);
  EXPECT_EQ(buffer[149], 0x80);
  EXPECT_EQ(buffer[150], 0);
  // The range runs one byte past the buffer's end, and nothing of it is written.
  stream->Silence(buffer + stream->AllocatedBufferSize() - 10, 11);
  EXPECT_EQ(buffer[stream->AllocatedBufferSize() - 10], 0) << "a range past the buffer is skipped";
  stream->Release();
}

TEST_F(WaveTest, ADeviceAtAnotherByteRateCountsConvertedBytes) {
  ASSERT_EQ(Bind(FakeHeadsetSpec()), STATUS_SUCCESS);
  CMiniportWaveCyclicStream* stream = nullptr;
  ASSERT_EQ(NewStream(FakeFormat(48000, 16, 2), &stream), STATUS_SUCCESS);
  for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) ASSERT_EQ(stream->SetState(s), STATUS_SUCCESS);
  CFakeUsbStream* usb = started_->fake()->Stream(0);
  // The device runs at 44.1 kHz, while the stream stays at 48 kHz.
  const EngineFormat device = FakeFormat(44100, 16, 2);
  // Sends one notification to the running client through the fake stream's callback object, at
  // DISPATCH_LEVEL. Format notifications carry the milliseconds per transfer and the transfer
  // count; transfer-done notifications carry a byte count; render-data notifications carry a
  // buffer and its length.
  auto notify = [&](ULONG code, ULONG a, ULONG b = 0, PVOID data = nullptr) {
    StreamNotification n{};
    n.client = usb->RunningClient();
    n.code = code;
    if (code == STREAM_NOTIFY_FORMAT) {
      n.format.msPerTransfer = a;
      n.format.transfers = b;
      n.format.format = &device;
    } else if (code == STREAM_NOTIFY_TRANSFER_DONE) {
      n.done.bytes = a;
    } else {
      n.data.data = data;
      n.data.bytes = a;
    }
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    ExNotifyCallback(usb->StreamCallbackObject(), &n, nullptr);
    KeLowerIrql(irql);
  };
  // Three transfers of 5 ms each; since the device format differs from the stream's, the position
  // restarts at 0.
  notify(STREAM_NOTIFY_FORMAT, 5, 3);  // the device format differs: a restart
  EXPECT_EQ(stream->Position(), 0u);
  // 5 ms at 44.1 kHz stereo 16-bit is 44100 × 4 / 200 = 882 bytes.
  std::vector<uint8_t> transfer(882, 0x55);
  notify(STREAM_NOTIFY_RENDER_DATA, 882, 0, transfer.data());
  EXPECT_EQ(transfer[0], 0x55) << "nothing is copied into a transfer at another rate";
  EXPECT_EQ(stream->Pending(), 960u) << "5 ms of 44.1 kHz is 5 ms of 48 kHz";
  notify(STREAM_NOTIFY_TRANSFER_DONE, 882);
  // 882 device bytes count as one 5-ms transfer, 960 bytes of the stream's format.
  EXPECT_EQ(stream->Position(), 960u);
  notify(STREAM_NOTIFY_TRANSFER_DONE, 883);  // a byte more carries to the next transfer
  notify(STREAM_NOTIFY_TRANSFER_DONE, 881);
  // 883 + 881 is 1764, two transfers' worth, so 960 + 2 × 960 = 2880.
  EXPECT_EQ(stream->Position(), 2880u);
  for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) ASSERT_EQ(stream->SetState(s), STATUS_SUCCESS);
  stream->Release();
}

// --- Whole streams: a port-class pin on the installed subdevice ---

class WavePinTest : public DriverTest {
 protected:
  // Connects engine 0 as the speaker and engine 1 as the microphone, so both wave subdevices and
  // the topology filter are installed.
  void Start() {
    started_ = std::make_unique<StartedDevice>(&device_, FakeHeadsetSpec());
    ASSERT_EQ(started_->Connect(0, u"SPKOut00"), STATUS_SUCCESS);
    ASSERT_EQ(started_->Connect(1, u"MicIn00"), STATUS_SUCCESS);
  }
  void TearDown() override {
    // The pin closes before the filter it was opened on.
    qm::portcls::KsClose(pin_);
    qm::portcls::KsClose(filter_);
    started_.reset();
    DriverTest::TearDown();
  }
  NTSTATUS CreatePin(std::u16string_view subdevice, ULONG channels) {
    filter_ = started_->Open(subdevice);
    KSPIN_CONNECT connect{};
    // A 16-bit 48 kHz range of the given channel count; the pin is created with this range as its
    // format.
    KSDATARANGE_AUDIO range = ClientRange(channels, 16, 16, 48000, 48000);
    return qm::portcls::KsCreatePin(filter_, &connect, &range.DataRange, &pin_);
  }
  // A millisecond at a time: a timer due several times in one step fires once.
  void Advance(int ms) {
    for (int i = 0; i < ms; ++i) clock_.Advance(qm::win::Milliseconds(1));
  }

  std::unique_ptr<StartedDevice> started_;
  KsObject* filter_ = nullptr;
  KsObject* pin_ = nullptr;
};

std::vector<uint8_t> Tone(size_t frames) {
  // A 997 Hz tone at 0.8 of full scale; each frame is 4 bytes of 16-bit stereo.
  qm::portcls::ToneSource tone(qm::portcls::MakeWaveFormat(48000, 16, 2), 997.0, 0.8, frames);
  std::vector<uint8_t> data(frames * 4);
  tone.Read(data.data(), static_cast<ULONG>(data.size()));
  return data;
}

TEST_F(WavePinTest, PlaybackReachesTheDeviceBitForBitAndAVolumeHalvesIt) {
  Start();
  ASSERT_EQ(CreatePin(u"SPKOut00Wave", 2), STATUS_SUCCESS);
  // 4800 frames, which is 19200 bytes.
  const std::vector<uint8_t> input = Tone(48000 / 10);  // 100 ms
  auto device = std::make_shared<qm::portcls::Recorder>();
  started_->fake()->Stream(0)->SetDeviceSink(device);
  qm::portcls::KsSetPinSource(pin_, std::make_shared<qm::portcls::MemorySource>(input));
  ASSERT_EQ(qm::portcls::KsSetPinState(pin_, KSSTATE_RUN), STATUS_SUCCESS);
  Advance(150);
  const std::vector<uint8_t> out = device->Bytes();
  // 150 ms at 192 bytes a millisecond is 28800 bytes.
  ASSERT_EQ(out.size(), 150u * 192);
  // The first three transfers held what lay behind the start: silence.
  const size_t lead = 2880;
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + lead), std::vector<uint8_t>(lead, 0));
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + lead, out.begin() + lead + input.size()), input);
  // No overruns: the pin's source always had data ready when the stream asked for it.
  EXPECT_EQ(qm::portcls::KsPinStatistics(pin_).overruns, 0u);

  // -6 dB on the software volume (KS node 1 of the topology filter) halves what follows.
  KsObject* topology = started_->Open(u"GlobalTopo");
  for (ULONG channel : {0u, 1u}) {
    // -6 dB in KS units of 1/65536 dB.
    Bytes level = qm::driver_test::BytesOf(static_cast<LONG>(-6 * 65536));
    EXPECT_EQ(qm::portcls::KsProperty(
                  topology, NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, 1,
                                         {channel}),
                  level)
                  .status,
              STATUS_SUCCESS);
  }
  qm::portcls::KsClose(topology);
  // Clearing the recorder makes the halved samples start at index 0.
  device->Clear();
  auto more = std::make_shared<qm::portcls::MemorySource>(input);
  qm::portcls::KsSetPinSource(pin_, more);
  Advance(200);
  const std::vector<uint8_t> halved = device->Bytes();
  // -6 dB as a linear gain: 10^(-6/20), about 0.501.
  const double gain = std::pow(10.0, -6.0 / 20.0);
  size_t compared = 0;
  // The new source starts where the pump had got to: find the first tone sample.
  size_t start = 0;
  // (The tone's first frame is 0: the first frame heard is its second.)
  while (start + 4 <= halved.size() && As<int16_t>(halved, start) == 0 && As<int16_t>(halved, start + 2) == 0) start += 4;
  // At least one silent frame must come before the tone for stepping back to stay inside the
  // capture.
  ASSERT_GE(start, 4u);
  start -= 4;
  // Compares each 16-bit sample against the input times the gain, to within 1 for rounding, and
  // stops at the first failure.
  for (size_t i = 0; i + 1 < input.size() && start + i + 1 < halved.size(); i += 2, ++compared) {
    const double expected = As<int16_t>(input, i) * gain;
    EXPECT_NEAR(As<int16_t>(halved, start + i), expected, 1.0) << i;
    if (::testing::Test::HasFailure()) break;
  }
  // Every one of the input's 9600 samples must have been compared, so the whole tone reached the
  // device.
  EXPECT_EQ(compared, input.size() / 2);
  EXPECT_EQ(qm::portcls::KsSetPinState(pin_, KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(WavePinTest, CaptureRecordsWhatTheDeviceGives) {
  Start();
  // A mono pin on the microphone's filter.
  ASSERT_EQ(CreatePin(u"MicIn00Wave", 1), STATUS_SUCCESS);
  EXPECT_EQ(qm::portcls::KsPinFormat(pin_).Format.nChannels, 1u);
  // 100 ms of mono 16-bit audio: 4800 frames of 2 bytes each, 9600 bytes.
  std::vector<uint8_t> microphone(48000 / 10 * 2);
  for (size_t i = 0; i < microphone.size(); ++i) microphone[i] = static_cast<uint8_t>(i * 7 + 1);
  started_->fake()->Stream(1)->SetDeviceSource(std::make_shared<qm::portcls::MemorySource>(microphone));
  auto recorded = std::make_shared<qm::portcls::Recorder>();
  qm::portcls::KsSetPinSink(pin_, recorded);
  ASSERT_EQ(qm::portcls::KsSetPinState(pin_, KSSTATE_RUN), STATUS_SUCCESS);
  Advance(150);
  const std::vector<uint8_t> got = recorded->Bytes();
  ASSERT_GE(got.size(), microphone.size());
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + microphone.size()), microphone);
  // The byte right after the microphone's data must be silence.
  EXPECT_EQ(got[microphone.size()], 0) << "silence once the microphone's data ran out";
}

TEST_F(WavePinTest, TheFormatCheckPropertyAnswersAsTheEngine) {
  Start();
  filter_ = started_->Open(u"SPKOut00Wave");
  WAVEFORMATEXTENSIBLE plain{};
  plain.Format = {WAVE_FORMAT_PCM, 2, 48000, 0, 0, 16, 0};
  WAVEFORMATEXTENSIBLE plainLong = plain;
  // 200 lies far past the 40-byte value, yet a plain format is accepted because its extension is
  // never read.
  plainLong.Format.cbSize = 200;  // the engine reads no extension of a plain format
  WAVEFORMATEXTENSIBLE unsupported = plain;
  unsupported.Format.nSamplesPerSec = 32000;
  WAVEFORMATEXTENSIBLE extensibleLong = FakeFormat(48000, 16, 2);
  // 23 is one byte more than the 22 an extensible format has; the property refuses it.
  extensibleLong.Format.cbSize = 23;
  struct Case {
    const char* name;
    WAVEFORMATEXTENSIBLE format;
    size_t size;
    NTSTATUS status;
  };
  // Values are 40 bytes, sizeof WAVEFORMATEXTENSIBLE; 39 is one byte short. Unlike
  // CheckWaveDataFormat, an unknown rate here gives STATUS_NO_MATCH rather than
  // STATUS_INVALID_PARAMETER.
  const Case cases[] = {{"plain", plain, 40, STATUS_SUCCESS},
                        {"plain, cbSize past the value", plainLong, 40, STATUS_SUCCESS},
                        {"extensible", FakeFormat(48000, 16, 2), 40, STATUS_SUCCESS},
                        {"extensible, cbSize past the value", extensibleLong, 40, STATUS_INVALID_PARAMETER},
                        {"a format the engine lacks", unsupported, 40, STATUS_NO_MATCH},
                        {"a value too short", plain, 39, STATUS_INVALID_PARAMETER}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes value(c.size);
    std::memcpy(value.data(), &c.format, c.size);
    EXPECT_EQ(qm::portcls::KsProperty(
                  filter_, qm::driver_test::FilterProperty(KSPROPSETID_PrivateDriver, PRIVATE_FORMAT_CHECK,
                                                           KSPROPERTY_TYPE_SET),
                  value)
                  .status,
              c.status);
  }
}

TEST_F(WavePinTest, APinStaysOpenAcrossUnregistration) {
  Start();
  // Both wave filters, the speaker's and the microphone's, are counted before any pin exists.
  const size_t filters = qm::kernel::PoolLiveCount(kWaveTags);  // the speaker's and the microphone's
  ASSERT_EQ(CreatePin(u"SPKOut00Wave", 2), STATUS_SUCCESS);
  auto device = std::make_shared<qm::portcls::Recorder>();
  started_->fake()->Stream(0)->SetDeviceSink(device);
  ASSERT_EQ(qm::portcls::KsSetPinState(pin_, KSSTATE_RUN), STATUS_SUCCESS);
  Advance(20);
  CStreamEngine* engine = started_->fake()->Engine(0);
  // Unregisters the speaker's wave subdevice while its pin is still running.
  ASSERT_EQ(engine->UnregisterSubdevice(&device_, nullptr, started_->adapter()), STATUS_SUCCESS);
  EXPECT_FALSE(engine->HasWaveSubdevice());
  EXPECT_EQ(qm::portcls::Subdevices(&device_).size(), 2u) << "the topology and the microphone";
  // The open pin keeps the speaker's filter and stream allocations alive, even though the
  // subdevice is gone.
  EXPECT_GT(qm::kernel::PoolLiveCount(kWaveTags), filters) << "the open pin keeps the filter and its stream";
  const size_t before = device->Size();
  Advance(20);
  // Another 20 ms at 192 bytes a millisecond, 3840 bytes.
  EXPECT_EQ(device->Size(), before + 20 * 192) << "and it plays on";
  EXPECT_EQ(qm::portcls::KsSetPinState(pin_, KSSTATE_STOP), STATUS_SUCCESS);
  // Closing the pin, then the filter, releases the last references to the unregistered filter;
  // nulling them keeps TearDown from closing them again.
  qm::portcls::KsClose(pin_);
  pin_ = nullptr;
  qm::portcls::KsClose(filter_);
  filter_ = nullptr;
  // Half the count the test started with, since only the microphone's filter remains.
  EXPECT_EQ(qm::kernel::PoolLiveCount(kWaveTags), filters / 2) << "only the microphone's filter is left";
}

}  // namespace
