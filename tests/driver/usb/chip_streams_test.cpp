// The chip variants' render streams: the Q1B1 packing (a table of sample sizes, the transfer's
// packets and length, the host byte count the clients see, eight channels only, the processor's
// floating-point state kept), and the Q1A2 stream's formats by endpoint type (named again without
// doubles) and its chip bits per format.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/fake/fake_device.h"
#include "driver/new_object.h"
#include "driver/stream_names.h"
#include "driver/usb/chip_streams.h"
#include "platform/kernel/timer.h"
#include "platform/kernel/pool_check.h"

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace {

constexpr ULONG kTestTag = PoolTag("Test");

// The packed output is in place: each frame's first 2 * sampleBytes bytes are moved to the front
// of the buffer. With 2-byte samples, frame 1's output is bytes 16..19, placed at offset 4.
TEST(Q1B1Packing, FirstTwoChannelsOfEverySampleSize) {
  for (ULONG sampleBytes : {2u, 3u, 4u}) {
    SCOPED_TRACE(sampleBytes);
    const ULONG frames = 5, channels = 8;
    std::vector<uint8_t> data(frames * channels * sampleBytes);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> expected;
    for (ULONG f = 0; f < frames; ++f)
      for (ULONG b = 0; b < 2 * sampleBytes; ++b) expected.push_back(static_cast<uint8_t>(f * channels * sampleBytes + b));
    const ULONG packed = PackFirstTwoChannels(data.data(), frames, channels, sampleBytes);
    EXPECT_EQ(packed, frames * 2 * sampleBytes);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + packed), expected);
  }
}

// Exposes the protected PrepareRenderTransfer so a transfer can be prepared without an engine
// running.
class TestQ1B1Stream : public CQ1B1RenderStream {
 public:
  using CQ1B1RenderStream::CQ1B1RenderStream;
  using CQ1B1RenderStream::PrepareRenderTransfer;
};

class TestQ1A2Stream : public CQ1A2RenderStream {
 public:
  using CQ1A2RenderStream::CQ1A2RenderStream;
  // A settable type index stands in for the output terminal, so each endpoint type's format list
  // can be built directly.
  ULONG GetTypeIndex() override { return type; }
  ULONG type = StreamTypeSpeaker;
};

class ChipStreamTest : public qm::kernel::KernelCheckedTest {
 protected:
  void TearDown() override {
    while (qm::kernel::RunningSystemThreadCount() > 0) std::this_thread::yield();
    KernelCheckedTest::TearDown();
  }
  template <class T>
  T* NewStream() {
    T* stream = NewCountedObject<T>(NonPagedPool, kTestTag, nullptr, 1u, 0u);
    EXPECT_EQ(stream->CUsbStream::Init(ENGINE_DIRECTION_RENDER, nullptr), STATUS_SUCCESS);
    return stream;
  }
  static void Release(CUsbStream* stream) { static_cast<IUsbStream*>(stream)->Release(); }
};

TEST_F(ChipStreamTest, Q1B1TransferSendsTwoChannelsAndReportsHostBytes) {
  struct Case {
    USHORT bits;
    ULONG packetFrames;
  };
  // Ten packets across the stream's 10 ms per transfer give one packet per millisecond. That is 48
  // frames at 48000, with the 32-bit case using 44.
  for (const Case& c : {Case{16, 48}, Case{24, 48}, Case{32, 44}}) {
    SCOPED_TRACE(c.bits);
    TestQ1B1Stream* stream = NewStream<TestQ1B1Stream>();
    EXPECT_EQ(stream->MsPerTransfer(), 10u);
    EngineFormat format = FakeFormat(48000, c.bits, 8);
    stream->SetCurrentFormat(format);
    const ULONG packets = 10, block = format.Format.nBlockAlign, sample = block / 8;
    const ULONG hostBytes = packets * c.packetFrames * block;
    std::vector<uint8_t> urbBytes(UsbStreamIsoUrbBytes(packets));
    std::vector<uint8_t> data(hostBytes);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 / block);  // small samples
    const std::vector<uint8_t> host = data;
    UsbTransferContext context{};
    context.urb = reinterpret_cast<PURB>(urbBytes.data());
    context.data = data.data();
    context.bytes = hostBytes;
    auto& t = context.urb->UrbIsochronousTransfer;
    t.NumberOfPackets = packets;
    for (ULONG i = 0; i < packets; ++i) {
      t.IsoPacket[i].Offset = i * c.packetFrames * block;
      t.IsoPacket[i].Length = c.packetFrames * block;
    }
    t.TransferBufferLength = hostBytes;
#if defined(__SSE__) || defined(__x86_64__)
    // Sets round toward zero. PrepareRenderTransfer must leave MXCSR exactly as it found it.
    const unsigned before = (_mm_getcsr() & ~0x6000u) | 0x6000u;  // round toward zero, no flushing
    _mm_setcsr(before);
#endif
    stream->PrepareRenderTransfer(&context);
#if defined(__SSE__) || defined(__x86_64__)
    EXPECT_EQ(_mm_getcsr(), before);
    // Clearing the rounding bits restores round-to-nearest for whatever runs next on this thread.
    _mm_setcsr(before & ~0x6000u);
#endif
    // Eight channels packed down to two leave a quarter of the bytes. At 16 bits, a 768-byte
    // packet becomes 192 bytes.
    EXPECT_EQ(t.TransferBufferLength, hostBytes / 4);
    // The URB length shrinks, but the context keeps the eight-channel byte count, so clients see
    // their full buffer consumed.
    EXPECT_EQ(context.bytes, hostBytes);  // what the completion reports to the clients
    for (ULONG i = 0; i < packets; ++i) {
      EXPECT_EQ(t.IsoPacket[i].Offset, i * c.packetFrames * 2 * sample);
      EXPECT_EQ(t.IsoPacket[i].Length, c.packetFrames * 2 * sample);  // 192 bytes at 16 bits
    }
    // Checks every 97th frame: the packed frame's two samples equal the first two samples of the
    // host frame.
    for (ULONG f = 0; f < packets * c.packetFrames; f += 97)
      EXPECT_EQ(std::memcmp(data.data() + f * 2 * sample, host.data() + f * block, 2 * sample), 0) << f;
    Release(stream);
  }
}

TEST_F(ChipStreamTest, Q1B1RefusesAnythingButEightChannels) {
  TestQ1B1Stream* stream = NewStream<TestQ1B1Stream>();
  // Only eight-channel clients are accepted. A null client is refused the same way.
  for (USHORT channels : {1, 2, 6, 7}) {
    UsbStreamClient client{};
    client.format = FakeFormat(48000, 16, channels);
    ULONG frame = 0;
    EXPECT_EQ(stream->AllocateTransfers(&client, &frame), STATUS_INVALID_PARAMETER) << channels;
  }
  EXPECT_EQ(stream->AllocateTransfers(nullptr, nullptr), STATUS_INVALID_PARAMETER);
  Release(stream);
}

// The engine's formats as (type, rate) pairs, and the table's count.
std::vector<std::pair<USHORT, ULONG>> Formats(CUsbStream* stream) {
  std::vector<std::pair<USHORT, ULONG>> out;
  for (ULONG i = 0; i < stream->GetFormatCount(); ++i) {
    EngineFormat f{};
    stream->GetFormat(i, &f);
    // Each entry is the tag ChipFormatTag gives and the rate, so the expected lists read as (tag,
    // rate).
    out.emplace_back(ChipFormatTag(f), f.Format.nSamplesPerSec);
  }
  return out;
}

TEST_F(ChipStreamTest, Q1A2FormatsByEndpointTypeOnceEach) {
  using F = std::vector<std::pair<USHORT, ULONG>>;
  struct Case {
    ULONG type;
    F formats;
  };
  const Case cases[] = {
      {StreamTypeSpeaker, {{1, 48000}}},
      {StreamTypeHeadphones, {{1, 48000}, {1, 96000}}},
      {StreamTypeSpdif, {{1, 48000}, {0x92, 44100}, {0x92, 48000}, {0x92, 96000}, {1, 96000}}},
      {StreamTypeLine, {{1, 48000}, {1, 96000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    TestQ1A2Stream* stream = NewStream<TestQ1A2Stream>();
    const EngineFormat pcm48 = FakeFormat(48000, 16, 2), pcm96 = FakeFormat(96000, 16, 2);
    // The second argument is the alternate setting each PCM format is carried on. The AC-3 lookup
    // below must find setting 5 again.
    ASSERT_EQ(stream->AddFormat(&pcm48, 2), STATUS_SUCCESS);
    ASSERT_EQ(stream->AddFormat(&pcm96, 5), STATUS_SUCCESS);
    stream->type = c.type;
    // SetName rebuilds the list for the current type. Three rounds prove that renaming neither
    // duplicates nor drops entries, and the table count tracks the list.
    for (int round = 0; round < 3; ++round) {
      ASSERT_EQ(stream->SetName(u"SPKOut00"), STATUS_SUCCESS);
      EXPECT_EQ(Formats(stream), c.formats) << "round " << round;
      EXPECT_EQ(stream->FormatTableCount(), c.formats.size());
    }
    ULONG setting = 0;
    if (c.type == StreamTypeSpdif) {
      EngineFormat ac3 = FakeFormat(96000, 16, 2);
      ac3.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
      ac3.Format.cbSize = 0;
      ac3.Samples.wValidBitsPerSample = 16;
      ac3.dwChannelMask = 0;
      ac3.SubFormat = KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL;
      // The 96 kHz IEC 61937 format maps back to the alternate setting that pcm96 was added with.
      EXPECT_EQ(stream->FindAlternateSetting(&ac3, &setting), STATUS_SUCCESS);
      EXPECT_EQ(setting, 5u);
    }
    Release(stream);
  }
}

TEST(Q1A2StreamBits, RateAndDataKindPerFormat) {
  struct Case {
    ULONG rate;
    bool ac3;
    bool named;
    USHORT rateBits, kind;
  };
  const Case cases[] = {{44100, false, true, 0x0000, 0}, {48000, false, true, 0x2000, 0},
                        {96000, true, true, 0x6000, 2},  {32000, false, false, 0, 0},
                        {48000, true, true, 0x2000, 2}};
  for (const Case& c : cases) {
    EngineFormat f = FakeFormat(c.rate, 16, 2);
    if (c.ac3) {
      f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
      f.SubFormat = KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL;
    }
    // Starting from 0xFFFF makes the 44100 case's write of 0x0000 observable. 32000 has no rate
    // bits, so the function returns false.
    USHORT bits = 0xFFFF;
    EXPECT_EQ(Q1A2RateBits(f, &bits), c.named) << c.rate;
    if (c.named) {
      EXPECT_EQ(bits, c.rateBits) << c.rate;
    }
    // The data-kind bits depend only on the subformat: 2 for IEC 61937 Dolby Digital and 0 for
    // PCM, at any rate.
    EXPECT_EQ(Q1A2DataKindBits(f), c.kind) << c.rate;
  }
}

}  // namespace
