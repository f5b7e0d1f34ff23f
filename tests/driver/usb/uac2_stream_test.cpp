// The audio class 2.0 streams: feedback decoding, the clock, the valid-alternate-settings check on
// the simulated device, and asynchronous playback in closed and open loop against a device whose
// crystal runs off.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "driver/topo_node.h"
#include "platform/win/debug_log.h"
#include "driver/usb/stream_timing.h"
#include "platform/usb/audio_timing.h"
#include "tests/driver/usb/stream_fixture.h"

namespace qm::driver_usb_test {
namespace {

using qm::usb::test::SmallUac2Device;

constexpr UCHAR kRenderEndpoint = 0x01;
constexpr ULONG kClockId = 10;

// --- Feedback decoding ---

struct FeedbackPacket {
  std::vector<uint8_t> bytes;
  USBD_STATUS status = 0;
};

bool Decode(const std::vector<FeedbackPacket>& packets, ULONG nominal, ULONG packetsPerMs, ULONG* rate,
            FeedbackOutlier* outlier = nullptr) {
  std::vector<uint8_t> buffer(packets.size() * 4);
  std::vector<USBD_ISO_PACKET_DESCRIPTOR> descriptors(packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    descriptors[i] = {static_cast<ULONG>(i * 4), static_cast<ULONG>(packets[i].bytes.size()), packets[i].status};
    std::copy(packets[i].bytes.begin(), packets[i].bytes.end(), buffer.begin() + static_cast<long>(i * 4));
  }
  return DecodeFeedbackTransfer(buffer.data(), static_cast<ULONG>(buffer.size()), descriptors.data(),
                                static_cast<ULONG>(descriptors.size()), nominal, packetsPerMs, rate, outlier);
}

std::vector<uint8_t> Le(ULONG value, size_t bytes) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

TEST(FeedbackDecoding, ValuesInHertzForEveryPacketRate) {
  struct Case {
    ULONG value, packetsPerMs, hz;
  };
  const Case cases[] = {
      {0x300000, 1, 48000}, {0x180000, 2, 48000}, {0xC0000, 4, 48000}, {0x60000, 8, 48000},
      {0x2C199A, 1, 44100}, {0x58334, 8, 44100},  {0x60000 + 0x8000, 8, 52000}, {0, 8, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(FeedbackToHz(c.value, c.packetsPerMs), c.hz) << std::hex << c.value;
}

TEST(FeedbackDecoding, KnownDeviceValuesAreReplacedByExactOnes) {
  struct Case {
    ULONG from, to;
    bool threeByte;
  };
  const Case cases[] = {
      {0x58380, 0x58334, false},   {0x57380, 0x57334, false},   {0x59380, 0x59334, false},
      {0xB0640, 0xB0667, false},   {0xAF640, 0xAF667, false},   {0xB1640, 0xB1667, false},
      {0x160C60, 0x160CCD, false}, {0x15FC60, 0x15FCCD, false}, {0x161C60, 0x161CCD, false},
      {0x2C1900, 0x2C199A, true},  {0x2B9900, 0x2B99A0, true},  {0x2C9900, 0x2C99A0, true},
      {0x583300, 0x583338, true},  {0x57B300, 0x57B338, true},  {0x58B300, 0x58B338, true},
      {0xB06600, 0xB06668, true},  {0xAFE600, 0xAFE668, true},  {0xB0E600, 0xB0E668, true},
      {0x60000, 0x60000, false},   {0x58380, 0x58380, true},    {0x2C1900, 0x2C1900, false},
  };
  for (const Case& c : cases) EXPECT_EQ(SubstituteFeedback(c.from, c.threeByte), c.to) << std::hex << c.from;
}

// Each packet is decoded on its own; the first value outside the window comes back as the device
// sent it, with what it stands for.
TEST(FeedbackDecoding, TransfersAreDecodedPacketByPacket) {
  const auto hs = [](ULONG v) { return FeedbackPacket{Le(v, 4)}; };
  const auto fs = [](ULONG v) { return FeedbackPacket{Le(v, 3)}; };
  struct Case {
    const char* name;
    std::vector<FeedbackPacket> packets;
    ULONG nominal, packetsPerMs;
    bool decoded;
    ULONG rate;
    FeedbackOutlier outlier;
  };
  const Case cases[] = {
      {"44.1 kHz high speed substituted", {hs(0x58380), hs(0x58380)}, 44100, 8, true, 44100, {}},
      {"48 kHz full speed 10.14", {fs(48 << 14), fs(48 << 14)}, 48000, 1, true, 48000, {}},
      {"44.1 kHz full speed substituted", {fs(0x2C1900 >> 2)}, 44100, 1, true, 44100, {}},
      {"average of two, to the hertz below", {hs(0x60000 + 0x20), hs(0x60000 - 0x20)}, 48000, 8, true, 47999, {}},
      {"outside the window", {hs(0x68000)}, 48000, 8, false, 0, {true, 0x68000, 4, 52000}},
      {"one in, one out", {hs(0x68000), hs(0x60000)}, 48000, 8, true, 48000, {true, 0x68000, 4, 52000}},
      {"twice the rate among good ones", {hs(0x60000), hs(0xC0000), hs(0x30000)}, 48000, 8, true, 48000,
       {true, 0xC0000, 4, 96000}},
      {"1.03 times the rate", {hs(0x62E15)}, 48000, 8, false, 0, {true, 0x62E15, 4, 49440}},
      {"half the rate in 10.14", {fs(24 << 14)}, 48000, 1, false, 0, {true, 24 << 14, 3, 24000}},
      // One short packet is read in its own format (10.14: 48 a frame, out of the window at eight packets a
      // millisecond); the others stay 16.16.
      {"mixed lengths", {hs(0x60000), fs(48 << 14), hs(0x60000)}, 48000, 8, true, 48000, {true, 48 << 14, 3, 384000}},
      {"failed packet skipped", {{Le(0x70000, 4), static_cast<USBD_STATUS>(USBD_STATUS_XACT_ERROR)}, hs(0x60000)}, 48000, 8, true, 48000, {}},
      {"empty packets", {{{}}, {{}}}, 48000, 8, false, 0, {}},
      {"other length", {{{1, 2}}}, 48000, 1, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ULONG rate = 0;
    FeedbackOutlier outlier;
    EXPECT_EQ(Decode(c.packets, c.nominal, c.packetsPerMs, &rate, &outlier), c.decoded);
    if (c.decoded) {
      EXPECT_EQ(rate, c.rate);
    }
    EXPECT_EQ(outlier.found, c.outlier.found);
    EXPECT_EQ(outlier.value, c.outlier.value);
    EXPECT_EQ(outlier.bytes, c.outlier.bytes);
    EXPECT_EQ(outlier.hz, c.outlier.hz);
  }
}

TEST(FeedbackDecoding, ThreeBytePacketsAmongFourByteOnesKeepTheirOwnFormat) {
  // 48 kHz at one packet per millisecond: 16.16 and 10.14 packets of the same rate agree.
  ULONG rate = 0;
  ASSERT_TRUE(Decode({{Le(0x300000, 4)}, {Le(48 << 14, 3)}, {Le(0x300000, 4)}}, 48000, 1, &rate));
  EXPECT_EQ(rate, 48000u);
}

TEST(FeedbackDecoding, TheWindowEdgesAndTheBump) {
  // 10 packets: the bump is 500 / 10 = 50 Hz.
  const auto at = [](ULONG hz) {
    std::vector<FeedbackPacket> p;
    for (int i = 0; i < 10; ++i) p.push_back({Le(static_cast<ULONG>(((uint64_t{hz} << 16) + 999) / 1000), 4)});
    return p;
  };
  struct Case {
    ULONG hz;
    bool decoded;
    ULONG rate;
  };
  const Case cases[] = {{47000, true, 47000}, {46999, false, 0}, {49000, true, 49000}, {49001, false, 0},
                        {47950, true, 47900}, {48050, true, 48100}, {48049, true, 48049}, {48009, true, 48009}};
  for (const Case& c : cases) {
    ULONG rate = 0;
    EXPECT_EQ(Decode(at(c.hz), 48000, 1, &rate), c.decoded) << c.hz;
    if (c.decoded) {
      EXPECT_EQ(rate, c.rate) << c.hz;
    }
  }
}

// --- On the simulated bus ---

// The clock source as the device's entity would set it: SET CUR of the sampling frequency.
class TestClockNode : public CClockNodeBase {
 public:
  TestClockNode(IUsbDevice* usb, ULONG id) : CClockNodeBase(nullptr, id), usb_(usb) {}
  NTSTATUS SetCurrentRate(ULONG rate) override {
    ULONG bytes = rate;
    NTSTATUS status = UsbControlRequest(usb_, URB_FUNCTION_CLASS_INTERFACE, false, 0x01, 0x0100,
                                        static_cast<USHORT>(GetId() << 8), &bytes, 4, nullptr, PoolTag("Test"));
    if (NT_SUCCESS(status)) CClockNodeBase::SetCurrentRate(rate);
    return status;
  }

 private:
  IUsbDevice* usb_;
};

class Uac2StreamTest : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    StartDevice(Descriptors());
    auto* clock = NewCountedObject<TestClockNode>(NonPagedPool, PoolTag("Test"), static_cast<IUsbDevice*>(adapter_), kClockId);
    ASSERT_EQ(static_cast<CUac1Device*>(adapter_->UacDevice())->AddNode(clock), STATUS_SUCCESS);
    static_cast<ITopoNode*>(clock)->Release();
  }
  virtual qm::usb::UsbDescriptorSet Descriptors() { return SmallUac2Device(); }
  CUac2RenderStream* Render(ULONG rate = 48000) {
    auto* s = NewStream<CUac2RenderStream>(ENGINE_DIRECTION_RENDER, 1u, 1u, kClockId);
    EngineFormat f = FakeFormat(rate, 24, 2);
    EXPECT_EQ(s->AddFormat(&f, 1), STATUS_SUCCESS);
    return s;
  }
  static int SoakSeconds(int fallback) {
    const char* text = std::getenv("QM_STREAM_SOAK_SECONDS");
    return text ? std::atoi(text) : fallback;
  }
};

TEST_F(Uac2StreamTest, RenderSetsTheClockAndPlaysTheRampWithFeedback) {
  CUac2RenderStream* stream = Render();
  TestClient c{stream, nullptr, FakeFormat(48000, 24, 2), 3};
  device_->ClearRequestLog();
  StartClient(c);
  bool clockSet = false;
  for (const auto& r : device_->RequestLog())
    clockSet |= r.setup.bmRequestType == 0x21 && r.setup.wValue == 0x0100 && r.setup.wIndex == (kClockId << 8) &&
                r.data == Le(48000, 4);
  EXPECT_TRUE(clockSet);
  EXPECT_TRUE(stream->HasFeedbackPipe());
  EXPECT_EQ(stream->PacketsPerMs(), 8u);
  Advance(500);
  EXPECT_GT(stream->FeedbackCount(), 10u);
  EXPECT_NEAR(static_cast<double>(stream->FeedbackRate()), 48000.0, 20.0);
  qm::usb::SinkStats sink = device_->Sink(kRenderEndpoint);
  EXPECT_EQ(sink.partialFrameBytes, 0u);
  EXPECT_LE(sink.maxPacketBytes, 776u);
  EXPECT_EQ(sink.underrunFrames, 0u);
  std::vector<uint8_t> received = device_->ReceivedAudio(kRenderEndpoint);
  EXPECT_GT(received.size(), 48000u * 6 / 4);
  EXPECT_EQ(RampFrames(received, 6, 3), received.size() / 6);
  EndClient(c);
  EXPECT_EQ(stream->OutstandingTransfers(), 0);
}

TEST_F(Uac2StreamTest, ValidAlternateSettingsComeFromTheDevice) {
  CUac2RenderStream* stream = Render();
  EXPECT_TRUE(stream->IsAlternateSettingValid(1, 48000));
  device_->SetValidAlternateSettings(1, 0, {0x01});  // setting 0 only
  EXPECT_FALSE(stream->IsAlternateSettingValid(1, 48000));
  EXPECT_TRUE(stream->IsAlternateSettingValid(0, 48000));
}

// A high-speed audio class 2.0 device without feedback: adaptive playback on interface 1 (24-bit
// stereo every microframe) and an asynchronous microphone on interface 2, both on clock 10.
qm::usb::UsbDescriptorSet AdaptiveUac2Device() {
  std::vector<uint8_t> b = {
      0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40, 0x2A, 0x15, 0x51, 0x87, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01,
      0x09, 0x02, 0x00, 0x00, 0x03, 0x01, 0x00, 0x80, 0xFA,
      0x08, 0x0B, 0x00, 0x03, 0x01, 0x00, 0x20, 0x00,
      0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x20, 0x00,
      0x09, 0x24, 0x01, 0x00, 0x02, 0x08, 0x00, 0x00, 0x00,
      0x08, 0x24, 0x0A, 0x0A, 0x03, 0x07, 0x00, 0x00,
      0x11, 0x24, 0x02, 0x01, 0x01, 0x01, 0x00, 0x0A, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x0C, 0x24, 0x03, 0x03, 0x02, 0x03, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x00,
      0x11, 0x24, 0x02, 0x04, 0x01, 0x02, 0x00, 0x0A, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x0C, 0x24, 0x03, 0x05, 0x01, 0x01, 0x00, 0x04, 0x0A, 0x00, 0x00, 0x00,
      0x09, 0x04, 0x01, 0x00, 0x00, 0x01, 0x02, 0x20, 0x00,
      0x09, 0x04, 0x01, 0x01, 0x01, 0x01, 0x02, 0x20, 0x00,
      0x10, 0x24, 0x01, 0x01, 0x05, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00,
      0x06, 0x24, 0x02, 0x01, 0x03, 0x18,
      0x07, 0x05, 0x01, 0x09, 0x08, 0x03, 0x01,
      0x08, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x09, 0x04, 0x02, 0x00, 0x00, 0x01, 0x02, 0x20, 0x00,
      0x09, 0x04, 0x02, 0x01, 0x01, 0x01, 0x02, 0x20, 0x00,
      0x10, 0x24, 0x01, 0x05, 0x05, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00,
      0x06, 0x24, 0x02, 0x01, 0x03, 0x18,
      0x07, 0x05, 0x82, 0x05, 0x08, 0x03, 0x01,
      0x08, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
  };
  constexpr size_t header = 18 + 9 + 8 + 9;
  b = qm::usb::test::WithTotals(b, 18, header + 6, header, header + 9 + 8 + 17 + 12 + 17 + 12);
  qm::usb::DescriptorLoadResult loaded = qm::usb::LoadDescriptorBytes(b, qm::usb::UsbSpeed::kHigh);
  EXPECT_TRUE(loaded.ok) << loaded.error;
  return loaded.set;
}

class AdaptiveUac2Test : public Uac2StreamTest {
 protected:
  qm::usb::UsbDescriptorSet Descriptors() override { return AdaptiveUac2Device(); }
};

TEST_F(AdaptiveUac2Test, WithoutAFeedbackPipeTheStreamKeepsTheNominalRate) {
  CUac2RenderStream* stream = Render();
  TestClient c{stream, nullptr, FakeFormat(48000, 24, 2), 3};
  StartClient(c);
  EXPECT_FALSE(stream->HasFeedbackPipe());
  Advance(200);
  EXPECT_EQ(stream->FeedbackRate(), 48000u);
  EXPECT_EQ(stream->FeedbackCount(), 0u);
  qm::usb::SinkStats sink = device_->Sink(kRenderEndpoint);
  EXPECT_EQ(sink.minPacketBytes, 36u);
  EXPECT_EQ(sink.maxPacketBytes, 36u);
  std::vector<uint8_t> received = device_->ReceivedAudio(kRenderEndpoint);
  EXPECT_EQ(RampFrames(received, 6, 3), received.size() / 6);
  EndClient(c);
}

TEST_F(AdaptiveUac2Test, CaptureHandsEachTransfersDataToTheClient) {
  auto* stream = NewStream<CUac2CaptureStream>(ENGINE_DIRECTION_CAPTURE, 2u, 5u, kClockId);
  EngineFormat f = FakeFormat(48000, 24, 2);
  ASSERT_EQ(stream->AddFormat(&f, 1), STATUS_SUCCESS);
  TestClient c{stream, nullptr, f, 3};
  StartClient(c);
  EXPECT_EQ(stream->PacketsPerMs(), 8u);
  EXPECT_EQ(stream->SamplesPerPacket(), 129u);  // 776 / 6
  Advance(300);
  uint64_t first = 0;
  std::vector<uint8_t> ramp = AfterSilence(c.captured, 6, &first, 3);
  EXPECT_GT(ramp.size(), 48u * 6 * 200);
  EXPECT_EQ(RampFrames(ramp, 6, 3, first), ramp.size() / 6);
  // Every code-1 notice counts exactly the data handed out before it.
  EXPECT_EQ(c.doneBytes, c.captured.size());
  EndClient(c);
}

// An asynchronous device whose crystal runs 200 ppm fast, then (a step half way) 200 ppm slow.
// The ramp proves that no frame is lost or repeated; the FIFO stays within two packets of its set
// point. QM_STREAM_SOAK_SECONDS sets the length (the soak script runs ten minutes).
TEST_F(Uac2StreamTest, ClosedLoopHoldsTheFifoThroughAStepChange) {
  const int seconds = SoakSeconds(20);
  for (double first : {200.0, -200.0}) {
    SCOPED_TRACE(first);
    qm::usb::StreamClockSettings clock;
    clock.mode = qm::usb::StreamClockMode::kAsynchronous;
    clock.ppm = first;
    clock.recordLimitBytes = size_t{48000} * 6 * 30;
    device_->SetStreamClock(kRenderEndpoint, clock);
    CUac2RenderStream* stream = Render();
    TestClient c{stream, nullptr, FakeFormat(48000, 24, 2), 3};
    StartClient(c);
    Advance(seconds * 500);
    const ULONG before = stream->FeedbackRate();
    device_->SetStreamPpm(kRenderEndpoint, -first);
    Advance(seconds * 500);
    const ULONG after = stream->FeedbackRate();
    qm::usb::SinkStats sink = device_->Sink(kRenderEndpoint);
    const int64_t twoPackets = 2 * 6;  // frames of two packets at 48 kHz, eight per millisecond
    EXPECT_EQ(sink.underrunFrames, 0u);
    EXPECT_EQ(sink.overrunFrames, 0u);
    EXPECT_GE(sink.fifoMinFrames, sink.setPointFrames - twoPackets);
    EXPECT_LE(sink.fifoMaxFrames, sink.setPointFrames + twoPackets);
    EXPECT_NEAR(static_cast<double>(before), 48000.0 * (1 + first * 1e-6), 3.0);
    EXPECT_NEAR(static_cast<double>(after), 48000.0 * (1 - first * 1e-6), 3.0);
    std::vector<uint8_t> received = device_->ReceivedAudio(kRenderEndpoint);
    EXPECT_EQ(RampFrames(received, 6, 3), received.size() / 6);
    EXPECT_GT(sink.framesPlayed, uint64_t{48000} * static_cast<uint64_t>(seconds) * 99 / 100);
    EndClient(c);
    RunWithClock([&] { static_cast<IUsbStream*>(stream)->Release(); }, std::chrono::milliseconds(1));
    streams_.clear();
  }
}

// Open loop the device reports its crystal's rate only: the host follows it to the whole hertz, so
// the FIFO drifts by at most one frame per second.
TEST_F(Uac2StreamTest, OpenLoopDriftsNoMoreThanTheDecodersResolution) {
  const int seconds = SoakSeconds(20);
  qm::usb::StreamClockSettings clock;
  clock.mode = qm::usb::StreamClockMode::kAsynchronous;
  clock.ppm = 200;
  clock.openLoop = true;
  clock.fifoMilliseconds = 200;
  clock.setPointMilliseconds = 100;
  clock.recordLimitBytes = 1 << 20;
  device_->SetStreamClock(kRenderEndpoint, clock);
  CUac2RenderStream* stream = Render();
  TestClient c{stream, nullptr, FakeFormat(48000, 24, 2), 3};
  StartClient(c);
  Advance(1000);
  const int64_t start = device_->Sink(kRenderEndpoint).fifoFrames;
  Advance(seconds * 1000);
  qm::usb::SinkStats sink = device_->Sink(kRenderEndpoint);
  EXPECT_EQ(sink.underrunFrames, 0u);
  EXPECT_LE(std::llabs(sink.fifoFrames - start), seconds + 12);
  EXPECT_EQ(stream->FeedbackRate(), 48009u);  // 48009.6 Hz to the whole hertz
  EndClient(c);
}

// --- Feedback that fails ---

constexpr UCHAR kFeedbackEndpoint = 0x81;
constexpr double kCrystalPpm = 200;

// Where a failing feedback endpoint is met: from the start or once the stream has played for a while.
struct FeedbackFaultCase {
  const char* name;
  qm::usb::EndpointFault fault;
  int armAtMs;        // 0: before the start
  const char* letGo;  // the line when the feedback fails for good and is let go, else null
};

class FailingFeedbackTest : public Uac2StreamTest {
 protected:
  // The client of a stream on a device whose crystal runs 200 ppm fast, the fault armed as the case says.
  TestClient& StartWithFault(const FeedbackFaultCase& c) {
    qm::usb::StreamClockSettings clock;
    clock.ppm = kCrystalPpm;
    clock.recordLimitBytes = size_t{48000} * 6 * 10;
    device_->SetStreamClock(kRenderEndpoint, clock);
    if (!c.armAtMs) bus_->AddFault(c.fault);
    clients_.push_back(std::make_unique<TestClient>(Render(), nullptr, FakeFormat(48000, 24, 2), 3));
    StartClient(*clients_.back());
    Advance(c.armAtMs);
    if (c.armAtMs) bus_->AddFault(c.fault);
    return *clients_.back();
  }
  // The data was never touched: no recovery and no restart, no stop, every frame on the ramp, and
  // less than 1% underrun.
  void ExpectTheDataUntouched(CUac2RenderStream* stream, const TestClient& c) {
    EXPECT_EQ(stream->RecoveryCount(), 0u);
    EXPECT_EQ(c.restarts, 1u) << "only the start announced a restart";
    EXPECT_EQ(c.notices[STREAM_NOTIFY_STOPPED], 0u);
    EXPECT_EQ(stream->RunState(), USB_STREAM_RUNNING);
    const qm::usb::SinkStats sink = device_->Sink(kRenderEndpoint);
    EXPECT_GT(sink.framesPlayed, 48000u);
    EXPECT_LT(sink.underrunFrames * 100, sink.framesPlayed) << sink.underrunFrames << " frames of underrun";
    std::vector<uint8_t> received = device_->ReceivedAudio(kRenderEndpoint);
    EXPECT_EQ(RampFrames(received, 6, 3), received.size() / 6) << "input frames skipped or repeated";
  }
  void End(CUac2RenderStream* stream, TestClient& c) {
    EndClient(c);
    bus_->ClearFaults();
    RunWithClock([&] { static_cast<IUsbStream*>(stream)->Release(); }, std::chrono::milliseconds(1));
    streams_.clear();
  }
  std::vector<std::unique_ptr<TestClient>> clients_;
};

// A feedback endpoint whose transfers fail or never come back costs the data stream nothing: no
// recovery, nothing dropped, the last good rate kept (the nominal one when none came yet). Failures
// that stop again leave the feedback in use; failures that go on for a second, or transfers the host
// controller holds past the stream's bound (then cancelled), let it go with one debug line.
TEST_F(FailingFeedbackTest, FeedbackThatFailsNeverCostsTheData) {
  using Kind = qm::usb::EndpointFault::Kind;
  const auto xact = static_cast<ULONG>(USBD_STATUS_XACT_ERROR);
  const char* failing = "UAC2 render stream of interface 1: its feedback brought no usable value through 100 "
                        "transfers in a row (1000 ms): not used any more, the stream plays at its nominal 48000 Hz";
  const char* held = "UAC2 render stream of interface 1: its feedback transfers are not back within 1100 ms: not used "
                     "any more, the stream plays at its nominal 48000 Hz";
  const FeedbackFaultCase cases[] = {
      {"every packet fails from the start", {kFeedbackEndpoint, Kind::kPacketError, xact, 0}, 0, failing},
      {"the endpoint stalls from the start", {kFeedbackEndpoint, Kind::kStall, 0, 0}, 0, failing},
      {"transfers held from the start", {kFeedbackEndpoint, Kind::kNeverComplete, 0, 0}, 0, held},
      {"every packet fails mid-stream", {kFeedbackEndpoint, Kind::kPacketError, xact, 0}, 500, failing},
      {"the endpoint stalls mid-stream", {kFeedbackEndpoint, Kind::kStall, 0, 0}, 500, failing},
      {"transfers held mid-stream", {kFeedbackEndpoint, Kind::kNeverComplete, 0, 0}, 500, held},
      {"30 ms of failed packets mid-stream", {kFeedbackEndpoint, Kind::kPacketError, xact, 30}, 500, nullptr},
      {"one stalled transfer mid-stream", {kFeedbackEndpoint, Kind::kStall, 0, 1}, 500, nullptr},
  };
  const double fast = 48000.0 * (1 + kCrystalPpm * 1e-6);
  for (const FeedbackFaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    qm::win::DebugCapture debug;
    TestClient& client = StartWithFault(c);
    auto* stream = static_cast<CUac2RenderStream*>(client.stream);
    Advance(500);
    // While it fails the rate stays where the feedback had brought it.
    if (c.letGo) {
      EXPECT_TRUE(stream->HasFeedbackPipe());
      EXPECT_NEAR(static_cast<double>(stream->FeedbackRate()), c.armAtMs ? fast : 48000.0, 3.0);
    }
    Advance(1000);
    EXPECT_EQ(stream->HasFeedbackPipe(), !c.letGo);
    const std::string text = debug.Text();
    if (c.letGo) {
      EXPECT_EQ(stream->FeedbackRate(), 48000u);
      EXPECT_NE(text.find(c.letGo), std::string::npos) << text;
      EXPECT_EQ(text.find(c.letGo), text.rfind(c.letGo)) << "one line";
    } else {
      EXPECT_EQ(text.find("not used any more"), std::string::npos) << text;
      EXPECT_NEAR(static_cast<double>(stream->FeedbackRate()), fast, 3.0);
    }
    EXPECT_EQ(text.find("Error_ErrorOccur"), std::string::npos) << "no recovery";
    ExpectTheDataUntouched(stream, client);
    if (c.letGo) {
      EXPECT_LE(stream->OutstandingTransfers(), static_cast<LONG>(USB_STREAM_MAX_TRANSFERS)) << "no feedback out";
    }
    End(stream, client);
    EXPECT_EQ(debug.Text().find("taken as gone"), std::string::npos) << "the stop found nothing held";
  }
}

// Feedback values out of the ±1000 Hz window (a device reporting twice, 1.03 times or half its rate)
// are ignored, said once with the value; the last good rate stays, and a feedback that brings only
// such values is let go as a failing one is.
TEST_F(FailingFeedbackTest, FeedbackValuesOutOfTheWindowAreToldOnceAndKeepTheLastGoodRate) {
  struct Case {
    const char* name;
    double ppm;
    int armAtMs;
  };
  const Case cases[] = {
      {"twice the rate from the start", 1e6, 0},       {"1.03 times the rate from the start", 30000, 0},
      {"half the rate from the start", -500000, 0},    {"twice the rate mid-stream", 1e6, 500},
      {"1.03 times the rate mid-stream", 30000, 500}, {"half the rate mid-stream", -500000, 500},
  };
  const double fast = 48000.0 * (1 + kCrystalPpm * 1e-6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qm::win::DebugCapture debug;
    // Open loop: the feedback reports the crystal alone, whatever the FIFO does.
    qm::usb::StreamClockSettings clock;
    clock.ppm = c.armAtMs ? kCrystalPpm : c.ppm;
    clock.openLoop = true;
    clock.recordLimitBytes = size_t{48000} * 6 * 10;
    device_->SetStreamClock(kRenderEndpoint, clock);
    CUac2RenderStream* stream = Render();
    clients_.push_back(std::make_unique<TestClient>(stream, nullptr, FakeFormat(48000, 24, 2), 3));
    TestClient& client = *clients_.back();
    StartClient(client);
    Advance(c.armAtMs);
    if (c.armAtMs) device_->SetStreamPpm(kRenderEndpoint, c.ppm);
    Advance(500);
    EXPECT_TRUE(stream->HasFeedbackPipe());
    const double kept = c.armAtMs ? fast : 48000.0;
    EXPECT_NEAR(static_cast<double>(stream->FeedbackRate()), kept, 1.0);
    const std::string text = debug.Text();
    const std::string prefix = "UAC2 render stream of interface 1: feedback value 0x";
    const size_t at = text.find(prefix);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(at, text.rfind(prefix)) << "told once";
    unsigned value = 0, hz = 0, kept_ = 0;
    ASSERT_EQ(std::sscanf(text.c_str() + at + prefix.size(),
                          "%x (%u Hz) lies more than 1000 Hz from the nominal 48000 Hz and is ignored: the stream "
                          "keeps %u Hz",
                          &value, &hz, &kept_),
              3)
        << text;
    EXPECT_EQ(value, qm::usb::EncodeFeedback(48000.0 * (1 + c.ppm * 1e-6), qm::usb::UsbSpeed::kHigh, 1));
    EXPECT_EQ(hz, FeedbackToHz(value, 8));
    EXPECT_NEAR(static_cast<double>(kept_), kept, 1.0);
    Advance(1000);
    EXPECT_FALSE(stream->HasFeedbackPipe()) << "only values out of range: let go";
    EXPECT_EQ(stream->FeedbackRate(), 48000u);
    EXPECT_NE(debug.Text().find("its feedback brought no usable value"), std::string::npos) << debug.Text();
    EXPECT_EQ(stream->RecoveryCount(), 0u);
    End(stream, client);
  }
}

// A feedback endpoint the stream cannot read: the small device's made an interrupt endpoint
// (feedback comes in isochronous packets only), or with its wMaxPacketSize too small for a high-speed
// feedback value (four bytes).
struct UnreadableFeedbackCase {
  std::string name;
  std::function<qm::usb::UsbDescriptorSet()> descriptors;
  std::string line;
};
void PrintTo(const UnreadableFeedbackCase& c, std::ostream* os) { *os << c.name; }

std::vector<UnreadableFeedbackCase> UnreadableFeedbackCases() {
  const std::string setting = "UAC2 streaming: interface 1 alternate setting 1: its feedback endpoint 0x81 ";
  std::vector<UnreadableFeedbackCase> cases = {
      {"Interrupt", qm::usb::test::InterruptFeedbackUac2Device, setting + "is not isochronous and is not used"}};
  for (uint8_t bytes = 0; bytes < 4; ++bytes)
    cases.push_back({"WMaxPacketSize" + std::to_string(bytes),
                     [bytes] {
                       qm::usb::UsbDescriptorSet set = SmallUac2Device();
                       qm::usb::test::PatchConfiguration(set, {0x07, 0x05, 0x81, 0x11, 0x04, 0x00}, 4, bytes);
                       return set;
                     },
                     setting + "carries " + std::to_string(bytes) +
                         " bytes a packet, too few for a feedback value of 4, and is not used"});
  return cases;
}

class UnreadableFeedbackEndpointTest : public Uac2StreamTest,
                                       public ::testing::WithParamInterface<UnreadableFeedbackCase> {
 protected:
  qm::usb::UsbDescriptorSet Descriptors() override { return GetParam().descriptors(); }
};

// The endpoint is not used (one debug line), and the stream plays at the nominal rate as one without
// feedback does: no recovery, no underrun, every frame received on the ramp.
TEST_P(UnreadableFeedbackEndpointTest, IsNotUsedAndTheNominalRatePlays) {
  qm::win::DebugCapture debug;
  CUac2RenderStream* stream = Render();
  TestClient c{stream, nullptr, FakeFormat(48000, 24, 2), 3};
  StartClient(c);
  EXPECT_FALSE(stream->HasFeedbackPipe());
  Advance(1000);
  EXPECT_EQ(stream->FeedbackRate(), 48000u);
  EXPECT_EQ(stream->FeedbackCount(), 0u);
  EXPECT_EQ(stream->RecoveryCount(), 0u);
  EXPECT_EQ(stream->RunState(), USB_STREAM_RUNNING);
  const qm::usb::SinkStats sink = device_->Sink(kRenderEndpoint);
  EXPECT_GT(sink.framesPlayed, 48000u * 9 / 10);
  EXPECT_EQ(sink.underrunFrames, 0u);
  std::vector<uint8_t> received = device_->ReceivedAudio(kRenderEndpoint);
  EXPECT_EQ(RampFrames(received, 6, 3), received.size() / 6);
  EXPECT_NE(debug.Text().find(GetParam().line), std::string::npos) << debug.Text();
  EndClient(c);
}

INSTANTIATE_TEST_SUITE_P(FeedbackEndpoints, UnreadableFeedbackEndpointTest,
                         ::testing::ValuesIn(UnreadableFeedbackCases()),
                         [](const ::testing::TestParamInfo<UnreadableFeedbackCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qm::driver_usb_test
