// The USB stream core and the audio class 1.0 streams on the simulated bus: packet sizing, render
// and capture end to end, the client sequences, error recovery, removal while streaming, and the
// pool staying untouched while transfers flow.
#include <gtest/gtest.h>

#include <cmath>
#include <list>
#include <memory>
#include <mutex>

#include "driver/usb/stream_timing.h"
#include "platform/kernel/objects.h"
#include "platform/kernel/pool.h"
#include "platform/win/debug_log.h"
#include "tests/driver/usb/stream_fixture.h"

namespace qm::driver_usb_test {
namespace {

using qm::usb::test::SmallUac1Device;

constexpr UCHAR kRenderEndpoint = 0x01;
constexpr UCHAR kCaptureEndpoint = 0x82;

// --- Packet sizing ---

TEST(PacketSizing, EveryRateAndSpeedStaysWithinOneFrameOfTheIdealCount) {
  const ULONG rates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000, 384000};
  struct Speed {
    const char* name;
    ULONG packetsPerMs;
    ULONG maxPacketBytes;
  };
  const Speed speeds[] = {{"full", 1, 1023}, {"high 8", 8, 1024}, {"high 4", 4, 1024}, {"high 2", 2, 1024}, {"high 1", 1, 1024}};
  constexpr ULONG kBlock = 2;  // mono 16-bit: 384 kHz fits a full-speed packet
  constexpr ULONG kMs = 10;
  for (const Speed& speed : speeds)
    for (ULONG rate : rates) {
      SCOPED_TRACE(testing::Message() << speed.name << " " << rate);
      const ULONG perSecond = speed.packetsPerMs * 1000;
      const ULONG samples = rate / perSecond;
      const ULONG slot = std::min(rate / perSecond + 1, speed.maxPacketBytes / kBlock);
      LONG accumulator = 0;
      uint64_t sent = 0, packets = 0;
      for (ULONG transfer = 0; transfer < 100; ++transfer)
        for (ULONG p = 0; p < speed.packetsPerMs * kMs; ++p) {
          const ULONG frames = NextPacketFrames(&accumulator, rate, samples, perSecond, slot);
          sent += frames;
          ++packets;
          ASSERT_LE(frames * kBlock, speed.maxPacketBytes);
          // sent vs rate × packets / perSecond, in units of 1 / perSecond frames
          const int64_t error = static_cast<int64_t>(sent * perSecond) - static_cast<int64_t>(uint64_t{rate} * packets);
          ASSERT_LT(std::llabs(error), static_cast<int64_t>(perSecond));
        }
      EXPECT_EQ(sent, uint64_t{rate});  // one second exactly
    }
}

TEST(PacketSizing, FortyFourPointOneAtFullSpeedIsNineOf44AndOneOf45) {
  LONG accumulator = 0;
  for (int transfer = 0; transfer < 3; ++transfer) {
    std::vector<ULONG> sizes;
    for (int p = 0; p < 10; ++p) sizes.push_back(NextPacketFrames(&accumulator, 44100, 44, 1000, 45));
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 44u), 9);
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 45u), 1);
  }
}

TEST(PacketSizing, SlowerFeedbackShortensPacketsAndTheSlotCapsThem) {
  LONG accumulator = 0;
  ULONG total = 0;
  for (int p = 0; p < 1000; ++p) total += NextPacketFrames(&accumulator, 47990, 48, 1000, 49);
  EXPECT_EQ(total, 47990u);
  accumulator = 0;
  EXPECT_EQ(NextPacketFrames(&accumulator, 60000, 48, 1000, 49), 49u);
}

// --- Render and capture on the bus ---

class Uac1StreamTest : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    StartDevice(Descriptors());
  }
  virtual qm::usb::UsbDescriptorSet Descriptors() { return SmallUac1Device(); }
  CUac1RenderStream* Render(const std::vector<ULONG>& rates = {48000, 44100}) {
    auto* s = NewStream<CUac1RenderStream>(ENGINE_DIRECTION_RENDER, 1u, 1u);
    for (ULONG rate : rates) {
      EngineFormat f = FakeFormat(rate, 16, 2);
      EXPECT_EQ(s->AddFormat(&f, 1), STATUS_SUCCESS);
    }
    return s;
  }
  CUac1CaptureStream* Capture() {
    auto* s = NewStream<CUac1CaptureStream>(ENGINE_DIRECTION_CAPTURE, 2u, 6u);
    EngineFormat f = FakeFormat(48000, 16, 1);
    EXPECT_EQ(s->AddFormat(&f, 1), STATUS_SUCCESS);
    return s;
  }
};

TEST_F(Uac1StreamTest, RenderPlaysTheClientsRampBitForBit) {
  for (ULONG rate : {48000u, 44100u}) {
    SCOPED_TRACE(rate);
    CUac1RenderStream* stream = Render({rate});
    TestClient c{stream, nullptr, FakeFormat(rate, 16, 2)};
    StartClient(c);
    EXPECT_EQ(stream->RunState(), USB_STREAM_RUNNING);
    EXPECT_EQ(device_->AlternateSetting(1), 1);
    Advance(500);
    qm::usb::SinkStats sink = device_->Sink(kRenderEndpoint);
    EXPECT_EQ(sink.sampleRate, rate);
    EXPECT_EQ(sink.partialFrameBytes, 0u);
    EXPECT_LE(sink.maxPacketBytes, 196u);
    EXPECT_EQ(sink.minPacketBytes, rate / 1000 * 4);
    EXPECT_EQ(sink.maxPacketBytes, (rate + 999) / 1000 * 4);
    std::vector<uint8_t> received = device_->ReceivedAudio(kRenderEndpoint);
    EXPECT_GT(received.size(), rate / 4 * 4u);
    EXPECT_EQ(RampFrames(received, 4, 2), received.size() / 4);
    EXPECT_EQ(c.restarts, 1u);
    EXPECT_EQ(c.lastMsPerTransfer, 10u);
    EndClient(c);
    EXPECT_EQ(stream->RunState(), USB_STREAM_IDLE);
    EXPECT_EQ(device_->AlternateSetting(1), 0);
    EXPECT_EQ(stream->OutstandingTransfers(), 0);
    EXPECT_EQ(c.framesFilled, c.doneBytes / 4);
  }
}

TEST_F(Uac1StreamTest, TheSamplingFrequencyGoesToTheEndpoint) {
  CUac1RenderStream* stream = Render();
  TestClient c{stream, nullptr, FakeFormat(44100, 16, 2)};
  device_->ClearRequestLog();
  StartClient(c);
  bool seen = false;
  for (const auto& r : device_->RequestLog())
    if (r.setup.bmRequestType == 0x22 && r.setup.bRequest == 0x01 && r.setup.wValue == 0x0100 &&
        r.setup.wIndex == kRenderEndpoint)
      seen = r.data == std::vector<uint8_t>{0x44, 0xAC, 0x00};
  EXPECT_TRUE(seen);
  EndClient(c);
}

TEST_F(Uac1StreamTest, CaptureHandsTheDeviceRampToTheClient) {
  CUac1CaptureStream* stream = Capture();
  TestClient c{stream, nullptr, FakeFormat(48000, 16, 1)};
  StartClient(c);
  EXPECT_EQ(stream->SamplesPerPacket(), 49u);  // wMaxPacketSize 98 / 2
  Advance(300);
  EXPECT_GT(c.captured.size(), 48u * 2 * 200);
  // The device's FIFO fills first: after its silence every frame follows the ramp.
  uint64_t first = 0;
  std::vector<uint8_t> ramp = AfterSilence(c.captured, 2, &first);
  EXPECT_GT(ramp.size(), 48u * 2 * 200);
  EXPECT_EQ(RampFrames(ramp, 2, 2, first), ramp.size() / 2);
  EXPECT_EQ(c.doneBytes, c.captured.size());
  EndClient(c);
}

TEST_F(Uac1StreamTest, AnEmptyCapturePacketIsOnePacketOfSilence) {
  CUac1CaptureStream* stream = Capture();
  TestClient c{stream, nullptr, FakeFormat(48000, 16, 1)};
  StartClient(c);
  Advance(50);
  bus_->AddFault({kCaptureEndpoint, qm::usb::EndpointFault::Kind::kZeroLength, 0, 1});
  Advance(100);
  uint64_t first = 0;
  std::vector<uint8_t> ramp = AfterSilence(c.captured, 2, &first);
  const uint64_t before = RampFrames(ramp, 2, 2, first);
  ASSERT_LT(before, ramp.size() / 2);
  // 48000 / 1000 + 1 frames of silence, then the ramp goes on where the device is.
  for (uint64_t i = 0; i < 49; ++i) EXPECT_EQ(ramp[(before + i) * 2] | ramp[(before + i) * 2 + 1], 0) << i;
  std::vector<uint8_t> rest(ramp.begin() + static_cast<long>((before + 49) * 2), ramp.end());
  uint64_t resumed = 0;
  rest = AfterSilence(rest, 2, &resumed);
  EXPECT_GE(resumed, first + before);
  EXPECT_EQ(RampFrames(rest, 2, 2, resumed), rest.size() / 2);
  EXPECT_EQ(stream->RecoveryCount(), 0u);
  EndClient(c);
}

TEST_F(Uac1StreamTest, ShortCaptureRequestsKeepTenMillisecondsInFlight) {
  CUac1CaptureStream* stream = Capture();
  TestClient c{stream, nullptr, FakeFormat(48000, 16, 1)};
  StartClient(c, USB_CLIENT_KEY_WAVE, 2, 2);
  EXPECT_EQ(c.client->transfers, 5u);
  EXPECT_EQ(stream->TransfersInFlight(), 5u);
  Advance(20);
  EXPECT_EQ(stream->OutstandingTransfers(), 5);
  EndClient(c);
}

// The small device with neither streaming endpoint declaring a sampling-frequency control (EP_GENERAL
// bmAttributes 0), as sound cards and adapters with one rate per setting have it: the device stalls
// a request for it.
qm::usb::UsbDescriptorSet FixedRateDevice() {
  qm::usb::UsbDescriptorSet set = SmallUac1Device();
  std::vector<uint8_t>& c = set.configurations.at(0);
  for (size_t at = 0; at + 4 <= c.size() && c[at] >= 2; at += c[at])
    if (c[at + 1] == USB_AUDIO_CS_ENDPOINT && c[at + 2] == UAC_EP_GENERAL) c[at + 3] = 0;
  return set;
}

class FixedRateUac1StreamTest : public Uac1StreamTest {
 protected:
  qm::usb::UsbDescriptorSet Descriptors() override { return FixedRateDevice(); }
};

TEST_F(FixedRateUac1StreamTest, EndpointsWithoutTheRateControlAreNotAskedAndStreamEveryFrame) {
  CUac1RenderStream* render = Render({48000});
  CUac1CaptureStream* capture = Capture();
  TestClient out{render, nullptr, FakeFormat(48000, 16, 2)};
  TestClient in{capture, nullptr, FakeFormat(48000, 16, 1)};
  device_->ClearRequestLog();
  StartClient(out);
  StartClient(in);
  for (const auto& r : device_->RequestLog())
    EXPECT_NE(r.setup.bmRequestType & USB_REQUEST_RECIPIENT_MASK, USB_REQUEST_RECIPIENT_ENDPOINT)
        << "asked endpoint " << r.setup.wIndex;
  Advance(300);
  std::vector<uint8_t> received = device_->ReceivedAudio(kRenderEndpoint);
  EXPECT_GT(received.size(), 48u * 4 * 200);
  EXPECT_EQ(RampFrames(received, 4, 2), received.size() / 4);
  uint64_t first = 0;
  std::vector<uint8_t> ramp = AfterSilence(in.captured, 2, &first);
  EXPECT_GT(ramp.size(), 48u * 2 * 200);
  EXPECT_EQ(RampFrames(ramp, 2, 2, first), ramp.size() / 2);
  EXPECT_EQ(capture->RecoveryCount(), 0u);
  EndClient(out);
  EndClient(in);
}

TEST_F(Uac1StreamTest, ARateTheCaptureEndpointRefusesLeavesNothingSelectedOrHeld) {
  auto* stream = NewStream<CUac1CaptureStream>(ENGINE_DIRECTION_CAPTURE, 2u, 6u);
  auto* s = static_cast<IUsbStream*>(stream);
  EngineFormat refused = FakeFormat(44100, 16, 1);  // the microphone takes 48 kHz only
  EngineFormat offered = FakeFormat(48000, 16, 1);
  ASSERT_EQ(stream->AddFormat(&refused, 1), STATUS_SUCCESS);
  ASSERT_EQ(stream->AddFormat(&offered, 1), STATUS_SUCCESS);
  TestClient c{stream, nullptr, refused};
  ASSERT_EQ(c.Register(USB_CLIENT_KEY_WAVE), STATUS_SUCCESS);
  // However often it is tried, the device is left able to suspend.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ULONG ms = 0, frame = 0;
    EXPECT_FALSE(NT_SUCCESS(Blocking([&] { return s->AcquireClient(c.Id(), &ms, &frame); })));
    EXPECT_EQ(stream->RunState(), USB_STREAM_IDLE);
    EXPECT_EQ(device_->AlternateSetting(2), 0);
    EXPECT_EQ(adapter_->ActiveStreams(), 0);
    EXPECT_EQ(stream->InterfaceInformation(), nullptr);
  }
  EXPECT_EQ(s->UnregisterClient(c.Id()), STATUS_SUCCESS);
  c.client = nullptr;
  TestClient taken{stream, nullptr, offered};
  StartClient(taken);
  EXPECT_EQ(adapter_->ActiveStreams(), 1);
  Advance(50);
  EXPECT_GT(taken.captured.size(), 0u);
  EndClient(taken);
  EXPECT_EQ(adapter_->ActiveStreams(), 0);
}

// However the way back to zero bandwidth fails, the device counts this stream's reference exactly
// while the interface is at a setting with bandwidth: the reference is never kept by a stream
// whose interface went back to zero, or the device could never suspend again.
TEST_F(Uac1StreamTest, EachFailedAllocationOfAStopLeavesTheStreamReferenceWithTheSetting) {
  auto* stream = Render();
  auto* s = static_cast<IUsbStream*>(stream);
  std::list<TestClient> clients;  // a client a failure leaves registered is called until the end
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    TestClient& c = clients.emplace_back(stream, nullptr, FakeFormat(48000, 16, 2));
    StartClient(c);
    ASSERT_EQ(adapter_->ActiveStreams(), 1);
    const PVOID id = c.Id();
    EXPECT_EQ(Blocking([&] { return s->StopClient(id, nullptr); }), STATUS_SUCCESS);
    const uint64_t before = qm::kernel::PoolAllocationAttempts();
    qm::kernel::PoolFailNthAllocation(n);
    Blocking([&] { return s->ReleaseClient(id); });
    const bool failed = qm::kernel::PoolAllocationAttempts() - before >= n;
    qm::kernel::PoolClearFaults();
    EXPECT_EQ(adapter_->ActiveStreams(), device_->AlternateSetting(1) != 0 ? 1 : 0);
    s->UnregisterClient(id);
    // A setting left with bandwidth by a failure is taken back by the next stop.
    if (device_->AlternateSetting(1) != 0) {
      TestClient& again = clients.emplace_back(stream, nullptr, FakeFormat(48000, 16, 2));
      StartClient(again);
      EndClient(again);
    }
    EXPECT_EQ(adapter_->ActiveStreams(), 0);
    if (!failed) break;
  }
}

// --- Latency ---

// When the client wrote each transfer (the ramp index of its first frame and the clock's time), and
// when the device received each frame.
struct RenderTimes {
  std::mutex lock;
  std::vector<std::pair<uint64_t, int64_t>> filled;  // (first frame, ms)
  std::vector<std::pair<uint64_t, uint64_t>> arrived;  // (first frame of the packet, microframe)
  uint64_t framesArrived = 0;
};

class LatencyTest : public Uac1StreamTest {
 protected:
  // Renders with the given transfers in flight for a while; the steady client-to-bus latencies (ms).
  std::vector<double> RenderLatencies(ULONG transfers) {
    auto times = std::make_shared<RenderTimes>();
    device_->SetPacketObserver(kRenderEndpoint, [times](std::span<const uint8_t> packet, uint64_t microframe) {
      std::lock_guard<std::mutex> guard(times->lock);
      times->arrived.push_back({times->framesArrived, microframe});
      times->framesArrived += packet.size() / 4;
    });
    CUac1RenderStream* stream = Render();
    TestClient c{stream, nullptr, FakeFormat(48000, 16, 2)};
    StartClient(c, USB_CLIENT_KEY_WAVE, 10, transfers);
    uint64_t lastFilled = c.framesFilled;
    const int64_t start = clock_.Now().count();
    times->filled.push_back({0, start});
    for (int ms = 0; ms < 1000; ++ms) {
      clock_.Advance(std::chrono::milliseconds(1));
      if (c.framesFilled != lastFilled) {
        times->filled.push_back({lastFilled, clock_.Now().count()});
        lastFilled = c.framesFilled;
      }
    }
    EndClient(c);
    std::vector<double> latencies;
    std::lock_guard<std::mutex> guard(times->lock);
    for (auto [frame, ms] : times->filled) {
      if (ms < start + 500) continue;  // steady state only
      for (auto [first, microframe] : times->arrived)
        if (first == frame) latencies.push_back(static_cast<double>(microframe) / 8 - static_cast<double>(ms));
    }
    return latencies;
  }
};

TEST_F(LatencyTest, FromTheClientsDataToTheBusIsTheTransfersInFlightLessOne) {
  for (ULONG transfers : {10u, 3u}) {
    SCOPED_TRACE(transfers);
    std::vector<double> latencies = RenderLatencies(transfers);
    ASSERT_GT(latencies.size(), 10u);
    EXPECT_EQ(streams_.back()->RecoveryCount(), 0u);
    for (double ms : latencies) {
      EXPECT_GE(ms, (transfers - 1) * 10.0 - 1);
      EXPECT_LE(ms, (transfers - 1) * 10.0 + 3);
    }
  }
}

TEST_F(LatencyTest, FirstPacketAtTheExplicitFrameOrAsSoonAsPossible) {
  auto packets = std::make_shared<std::pair<std::mutex, std::vector<uint64_t>>>();
  std::mutex& lock = packets->first;
  std::vector<uint64_t>& first = packets->second;
  device_->SetPacketObserver(kRenderEndpoint, [packets](std::span<const uint8_t>, uint64_t microframe) {
    std::lock_guard<std::mutex> guard(packets->first);
    packets->second.push_back(microframe);
  });
  CUac1RenderStream* stream = Render();
  auto* s = static_cast<IUsbStream*>(stream);
  TestClient c{stream, nullptr, FakeFormat(48000, 16, 2)};
  ASSERT_EQ(c.Register(USB_CLIENT_KEY_WAVE), STATUS_SUCCESS);
  ULONG ms = 0, frame = 0;
  Advance(7);
  ASSERT_EQ(s->AcquireClient(c.Id(), &ms, &frame), STATUS_SUCCESS);
  EXPECT_EQ(frame, bus_->CurrentFrame());
  ASSERT_EQ(s->StartClient(c.Id(), frame + 4, &ms, nullptr), STATUS_SUCCESS);
  Advance(20);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front() / 8, uint64_t{frame} + 4);  // microframes count from frame 0
  ASSERT_EQ(Blocking([&] { return s->StopClient(c.Id(), nullptr); }), STATUS_SUCCESS);

  // As soon as possible: the run state's own Run without an explicit frame.
  {
    std::lock_guard<std::mutex> guard(lock);
    first.clear();
  }
  const ULONG now = bus_->CurrentFrame();
  ASSERT_EQ(s->Run(0, FALSE), STATUS_SUCCESS);
  Advance(20);
  ASSERT_FALSE(first.empty());
  EXPECT_LE(first.front() / 8 - now, 2u);
  ASSERT_EQ(Blocking([&] { return s->Pause(); }), STATUS_SUCCESS);
  ASSERT_EQ(Blocking([&] { return s->ReleaseClient(c.Id()); }), STATUS_SUCCESS);
  EXPECT_EQ(s->UnregisterClient(c.Id()), STATUS_SUCCESS);
  c.client = nullptr;
}

TEST_F(LatencyTest, CaptureReachesTheClientWithinOneTransferAndAMillisecond) {
  auto produced = std::make_shared<std::vector<int64_t>>();  // ms each frame was made
  auto* clock = &clock_;
  device_->SetSourceGenerator(kCaptureEndpoint, [produced, clock](uint64_t index, std::span<uint8_t> frame, uint32_t subslot) {
    if (produced->size() <= index) produced->resize(index + 1);
    (*produced)[index] = clock->Now().count();
    qm::usb::RampSample(index, frame, subslot);
  });
  CUac1CaptureStream* stream = Capture();
  TestClient c{stream, nullptr, FakeFormat(48000, 16, 1)};
  StartClient(c);
  double worst = 0;
  size_t seen = 0;
  for (int ms = 0; ms < 300; ++ms) {
    clock_.Advance(std::chrono::milliseconds(1));
    const int64_t now = clock_.Now().count();
    for (; seen + 2 <= c.captured.size(); seen += 2) {
      const uint64_t index = c.captured[seen] | c.captured[seen + 1] << 8;
      if (index == 0 || index >= produced->size()) continue;  // silence
      worst = std::max(worst, static_cast<double>(now - (*produced)[index]));
    }
  }
  EXPECT_GT(seen, 48u * 2 * 200);
  EXPECT_LE(worst, 11.0);
  EndClient(c);
}

// --- Client sequences ---

TEST_F(Uac1StreamTest, ClientSequencesAndTheHigherKeyTakingOver) {
  CUac1RenderStream* stream = Render();
  auto* s = static_cast<IUsbStream*>(stream);
  TestClient wave{stream, nullptr, FakeFormat(48000, 16, 2)};
  TestClient asio{stream, nullptr, FakeFormat(44100, 16, 2)};
  ULONG ms = 0, frame = 0;

  // Wrong states and ids change nothing.
  EXPECT_EQ(s->AcquireClient(reinterpret_cast<PVOID>(0x1234), &ms, &frame), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(s->UnregisterClient(reinterpret_cast<PVOID>(0x1234)), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(s->Run(0, FALSE), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(s->Pause(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(s->Stop(), STATUS_INVALID_PARAMETER);
  EngineFormat unknown = FakeFormat(96000, 16, 2);
  UsbStreamClient* refused = nullptr;
  EXPECT_NE(s->RegisterClient(3, &unknown, 10, 10, TestClient::Callback, &wave, &refused), STATUS_SUCCESS);

  ASSERT_EQ(wave.Register(USB_CLIENT_KEY_WAVE), STATUS_SUCCESS);
  ASSERT_EQ(asio.Register(USB_CLIENT_KEY_ASIO, 1, 4), STATUS_SUCCESS);
  EXPECT_EQ(s->StartClient(wave.Id(), 0, &ms, nullptr), STATUS_INVALID_DEVICE_STATE);
  ASSERT_EQ(s->AcquireClient(wave.Id(), &ms, &frame), STATUS_SUCCESS);
  EXPECT_EQ(ms, 10u);
  EXPECT_EQ(stream->RunState(), USB_STREAM_ALLOCATED);
  EXPECT_EQ(s->UnregisterClient(wave.Id()), STATUS_UNSUCCESSFUL);  // acquired, not registered
  ASSERT_EQ(s->StartClient(wave.Id(), frame + 2, &ms, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(s->Stop(), STATUS_INVALID_PARAMETER);  // running: pause first
  Advance(50);
  EXPECT_EQ(device_->Sink(kRenderEndpoint).sampleRate, 48000u);

  // The higher key acquires: the stream is paused and stopped, and allocated for its format.
  ASSERT_EQ(Blocking([&] { return s->AcquireClient(asio.Id(), &ms, &frame); }), STATUS_SUCCESS);
  EXPECT_EQ(ms, 1u);
  EXPECT_EQ(stream->AllocatedClient(), asio.client);
  EXPECT_EQ(stream->RunState(), USB_STREAM_ALLOCATED);
  EXPECT_EQ(stream->MsPerTransfer(), 1u);
  ASSERT_EQ(s->StartClient(asio.Id(), frame + 2, &ms, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(stream->RunningClient(), asio.client);
  EXPECT_EQ(asio.restarts, 1u);
  EXPECT_EQ(asio.lastTransfers, 4u);
  Advance(50);
  EXPECT_EQ(device_->Sink(kRenderEndpoint).sampleRate, 44100u);
  EXPECT_GT(asio.framesFilled, 44100u * 40 / 1000);

  // It stops: the wave client runs again with its own format, restarted.
  const ULONG waveRestarts = wave.restarts;
  ASSERT_EQ(Blocking([&] { return s->StopClient(asio.Id(), nullptr); }), STATUS_SUCCESS);
  EXPECT_EQ(stream->RunningClient(), wave.client);
  EXPECT_EQ(wave.restarts, waveRestarts + 1);
  EXPECT_EQ(stream->RunState(), USB_STREAM_RUNNING);
  Advance(50);
  EXPECT_EQ(device_->Sink(kRenderEndpoint).sampleRate, 48000u);
  EXPECT_EQ(Blocking([&] { return s->StopClient(asio.Id(), nullptr); }), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(Blocking([&] { return s->ReleaseClient(asio.Id()); }), STATUS_SUCCESS);
  EXPECT_EQ(s->UnregisterClient(asio.Id()), STATUS_SUCCESS);
  asio.client = nullptr;
  EndClient(wave);
  EXPECT_EQ(stream->RunState(), USB_STREAM_IDLE);
}

TEST_F(Uac1StreamTest, AHigherKeyThatLeavesWithoutStartingLetsTheStartedClientRunAgain) {
  CUac1RenderStream* stream = Render();
  auto* s = static_cast<IUsbStream*>(stream);
  TestClient wave{stream, nullptr, FakeFormat(48000, 16, 2)};
  TestClient asio{stream, nullptr, FakeFormat(44100, 16, 2)};
  StartClient(wave);
  Advance(50);
  ASSERT_EQ(asio.Register(USB_CLIENT_KEY_ASIO, 1, 4), STATUS_SUCCESS);
  ULONG ms = 0, frame = 0;
  ASSERT_EQ(Blocking([&] { return s->AcquireClient(asio.Id(), &ms, &frame); }), STATUS_SUCCESS);
  EXPECT_EQ(stream->RunState(), USB_STREAM_ALLOCATED);
  const ULONG restarts = wave.restarts;
  ASSERT_EQ(Blocking([&] { return s->ReleaseClient(asio.Id()); }), STATUS_SUCCESS);
  EXPECT_EQ(stream->RunState(), USB_STREAM_RUNNING);
  EXPECT_EQ(stream->RunningClient(), wave.client);
  EXPECT_EQ(stream->AllocatedClient(), wave.client);
  EXPECT_EQ(wave.restarts, restarts + 1);
  const uint64_t received = device_->Sink(kRenderEndpoint).framesReceived;
  Advance(200);
  EXPECT_GT(device_->Sink(kRenderEndpoint).framesReceived, received + 48 * 150);
  EXPECT_EQ(device_->Sink(kRenderEndpoint).sampleRate, 48000u);
  EXPECT_EQ(s->UnregisterClient(asio.Id()), STATUS_SUCCESS);
  asio.client = nullptr;
  EndClient(wave);
}

// A client object that counts the frames each list gives it.
struct Counter : IEngineClientObject, CUnknown {
  Counter() : CUnknown(nullptr) {}
  DECLARE_STD_UNKNOWN()
  NTSTATUS ProcessFirst(const WAVEFORMATEXTENSIBLE*, PVOID, ULONG frames) override {
    first += frames;
    return STATUS_SUCCESS;
  }
  NTSTATUS ProcessSecond(const WAVEFORMATEXTENSIBLE*, PVOID, ULONG frames) override {
    second += frames;
    return STATUS_SUCCESS;
  }
  ULONG first = 0, second = 0;
};

NTSTATUS Counter::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IUnknown)) return AnswerInterface(object, static_cast<IEngineClientObject*>(this));
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

TEST_F(Uac1StreamTest, ObjectsJoinTheListTheirKeyAndDirectionChoose) {
  CUac1RenderStream* stream = Render();
  auto* s = static_cast<IUsbStream*>(stream);
  auto* object = NewCountedObject<Counter>(NonPagedPool, PoolTag("Test"));
  TestClient c{stream, nullptr, FakeFormat(48000, 16, 2)};
  ASSERT_EQ(c.Register(1), STATUS_SUCCESS);
  ULONG ms = 0, frame = 0;
  ASSERT_EQ(s->AcquireClient(c.Id(), &ms, &frame), STATUS_SUCCESS);
  ASSERT_EQ(s->StartClient(c.Id(), frame + 2, &ms, object), STATUS_SUCCESS);
  Advance(30);
  // A render engine's key 1 is the second list.
  EXPECT_EQ(object->first, 0u);
  EXPECT_GT(object->second, 0u);
  ASSERT_EQ(Blocking([&] { return s->StopClient(c.Id(), object); }), STATUS_SUCCESS);
  EXPECT_EQ(object->ReferenceCount(), 1);
  ASSERT_EQ(Blocking([&] { return s->ReleaseClient(c.Id()); }), STATUS_SUCCESS);
  EXPECT_EQ(s->UnregisterClient(c.Id()), STATUS_SUCCESS);
  object->NonDelegatingRelease();
}

// --- Errors, removal and the pool ---

TEST_F(Uac1StreamTest, AFailedTransferRunsTheRecoveryOnceAndStreamingGoesOn) {
  CUac1RenderStream* stream = Render();
  TestClient c{stream, nullptr, FakeFormat(48000, 16, 2)};
  StartClient(c);
  Advance(50);
  // Time moves only while every kernel thread waits (the device's own engines idle, the recovery for
  // the transfers to drain or for its delay), never while the recovery selects and submits; it is
  // done when it announced its restart and the new transfers are in flight.
  bus_->AddFault({kRenderEndpoint, qm::usb::EndpointFault::Kind::kPacketError, static_cast<ULONG>(USBD_STATUS_XACT_ERROR), 1});
  auto recovered = [&] {
    const ULONG count = stream->RecoveryCount();
    return count > 0 && __atomic_load_n(&c.restarts, __ATOMIC_SEQ_CST) == 1 + count &&
           stream->OutstandingTransfers() >= 10;
  };
  ASSERT_TRUE(AdvanceUntil(recovered, std::chrono::milliseconds(1000))) << "no recovery";
  // One recovery for the error (a second one only when a moving clock made the restart late).
  const ULONG recoveries = stream->RecoveryCount();
  EXPECT_GE(recoveries, 1u);
  EXPECT_LE(recoveries, 2u);
  EXPECT_EQ(c.restarts, 1 + recoveries);  // each recovery announces the restart
  const uint64_t received = device_->Sink(kRenderEndpoint).framesReceived;
  Advance(100);
  EXPECT_GT(device_->Sink(kRenderEndpoint).framesReceived, received + 4000);
  EXPECT_EQ(stream->RecoveryCount(), recoveries);
  EXPECT_EQ(stream->RunState(), USB_STREAM_RUNNING);
  EndClient(c);
}

// Transfers that never get through (an endpoint that cannot stream) end the recoveries after a bounded
// number in a row: the stream pauses and its client is told, instead of retrying for ever; the client
// then stops, releases and starts again as usual.
TEST_F(Uac1StreamTest, TransfersThatNeverGetThroughStopTheStreamAfterBoundedRecoveries) {
  CUac1RenderStream* stream = Render();
  TestClient c{stream, nullptr, FakeFormat(48000, 16, 2)};
  StartClient(c);
  Advance(50);
  bus_->AddFault({kRenderEndpoint, qm::usb::EndpointFault::Kind::kPacketError, static_cast<ULONG>(USBD_STATUS_XACT_ERROR), 0});
  const auto start = clock_.Now();
  ASSERT_TRUE(AdvanceUntil([&] { return __atomic_load_n(&c.notices[STREAM_NOTIFY_STOPPED], __ATOMIC_SEQ_CST) > 0; },
                           std::chrono::milliseconds(5000)))
      << "still recovering after " << stream->RecoveryCount() << " recoveries";
  EXPECT_EQ(stream->RecoveryCount(), USB_STREAM_MAX_RECOVERIES_IN_A_ROW);
  // Each recovery waits for the transfers in flight (100 ms of them) and 100 ms more.
  EXPECT_LT(clock_.Now() - start, std::chrono::milliseconds(250 * (USB_STREAM_MAX_RECOVERIES_IN_A_ROW + 1)));
  EXPECT_EQ(c.notices[STREAM_NOTIFY_STOPPED], 1u);
  EXPECT_EQ(c.stoppedStatus, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(stream->RunState(), USB_STREAM_ALLOCATED);
  EXPECT_EQ(stream->OutstandingTransfers(), 0);
  Advance(500);
  EXPECT_EQ(stream->RecoveryCount(), USB_STREAM_MAX_RECOVERIES_IN_A_ROW);
  EndClient(c);
  // Once the endpoint takes data again, a new run streams.
  bus_->ClearFaults();
  TestClient again{stream, nullptr, FakeFormat(48000, 16, 2)};
  StartClient(again);
  const uint64_t received = device_->Sink(kRenderEndpoint).framesReceived;
  Advance(100);
  EXPECT_GT(device_->Sink(kRenderEndpoint).framesReceived, received + 4000);
  EXPECT_EQ(again.notices[STREAM_NOTIFY_STOPPED], 0u);
  EndClient(again);
}

// A transfer that gets through starts the recoveries in a row over: single failures with streaming in
// between, more of them than the bound, each get their recovery and never stop the stream.
TEST_F(Uac1StreamTest, ATransferThatGetsThroughStartsTheRecoveriesInARowOver) {
  CUac1RenderStream* stream = Render();
  TestClient c{stream, nullptr, FakeFormat(48000, 16, 2)};
  StartClient(c);
  Advance(50);
  for (ULONG fault = 1; fault <= USB_STREAM_MAX_RECOVERIES_IN_A_ROW + 2; ++fault) {
    SCOPED_TRACE(fault);
    const ULONG before = stream->RecoveryCount();
    bus_->AddFault({kRenderEndpoint, qm::usb::EndpointFault::Kind::kPacketError, static_cast<ULONG>(USBD_STATUS_XACT_ERROR), 1});
    // Recovered: the restart announced and its transfers in flight.
    ASSERT_TRUE(AdvanceUntil([&] {
      const ULONG count = stream->RecoveryCount();
      return count > before && __atomic_load_n(&c.restarts, __ATOMIC_SEQ_CST) == 1 + count &&
             stream->OutstandingTransfers() >= 10;
    }, std::chrono::milliseconds(1000))) << "no recovery";
    const uint64_t received = device_->Sink(kRenderEndpoint).framesReceived;
    Advance(50);
    ASSERT_GT(device_->Sink(kRenderEndpoint).framesReceived, received + 48 * 30) << "streaming went on";
  }
  EXPECT_GT(stream->RecoveryCount(), USB_STREAM_MAX_RECOVERIES_IN_A_ROW);
  EXPECT_EQ(c.notices[STREAM_NOTIFY_STOPPED], 0u);
  EXPECT_EQ(stream->RunState(), USB_STREAM_RUNNING);
  EndClient(c);
}

// A host controller that never completes the transfers (they pend until cancelled): a stop waits for
// them only as long as the pool's transfers take and a grace period, says so in one debug line,
// cancels them and takes the device as gone; the client's stop and release end as usual.
TEST_F(Uac1StreamTest, AStopEndsWhenTheHostControllerNeverCompletesTheTransfers) {
  CUac1RenderStream* stream = Render();
  auto* s = static_cast<IUsbStream*>(stream);
  TestClient c{stream, nullptr, FakeFormat(48000, 16, 2)};
  StartClient(c);
  Advance(50);
  bus_->AddFault({kRenderEndpoint, qm::usb::EndpointFault::Kind::kNeverComplete, 0, 0});
  Advance(150);  // every transfer in flight now is held
  ASSERT_EQ(stream->OutstandingTransfers(), 10);
  qm::win::DebugCapture debug;
  const auto start = clock_.Now();
  NTSTATUS status = STATUS_PENDING;
  ASSERT_TRUE(BlockingWithin([&] { return s->StopClient(c.Id(), nullptr); }, std::chrono::milliseconds(5000), &status))
      << "the stop still waits";
  EXPECT_EQ(status, STATUS_SUCCESS);
  const auto waited = clock_.Now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(USB_STREAM_TRANSFER_GRACE_MS));
  EXPECT_LE(waited, std::chrono::milliseconds(USB_STREAM_MAX_TRANSFERS * 10 + USB_STREAM_TRANSFER_GRACE_MS + 10));
  EXPECT_EQ(stream->OutstandingTransfers(), 0);
  EXPECT_EQ(bus_->PendingCount(), 0u) << "the held transfers were cancelled";
  EXPECT_TRUE(stream->DeviceGone());
  const std::string line = "USB stream of interface 1: 10 transfers not back within 1100 ms: the host controller "
                           "does not complete them and is taken as gone; they are cancelled";
  EXPECT_NE(debug.Text().find(line), std::string::npos) << debug.Text();
  EXPECT_EQ(debug.Text().find(line), debug.Text().rfind(line)) << "one line";
  EXPECT_EQ(Blocking([&] { return s->ReleaseClient(c.Id()); }), STATUS_SUCCESS);
  EXPECT_EQ(s->UnregisterClient(c.Id()), STATUS_SUCCESS);
  c.client = nullptr;
  EXPECT_EQ(stream->RunState(), USB_STREAM_IDLE);
}

// The watch's clock: a transfer is out past its bound once the bound has passed since it was sent,
// and one sent after the watch read the time (a completion resubmitting meanwhile) has been out for
// no time, never for ages.
TEST(TransferWatch, TimeLeftCountsFromTheSendAndNeverBeforeIt) {
  constexpr ULONGLONG kBound = 1000;
  const struct {
    ULONGLONG sent, now, left;
  } cases[] = {{500, 500, kBound}, {500, 1499, 1}, {500, 1500, 0}, {500, 9000, 0}, {500, 499, kBound}, {900, 0, kBound}};
  for (const auto& c : cases)
    EXPECT_EQ(TimeLeftInFlight(c.sent, c.now, kBound), c.left) << "sent " << c.sent << ", now " << c.now;
}

// A host controller that stops completing a running stream's transfers (they pend until cancelled):
// once one is out longer than the pool's transfers take and the grace period, the stream stops while
// it runs, with one debug line, cancels them and tells its client (STATUS_IO_TIMEOUT), as a stream
// whose transfers fail does; the client then stops and releases as usual, and once the endpoint
// completes transfers again a new run streams.
TEST_F(Uac1StreamTest, ARunningStreamWhoseTransfersAreHeldStopsAndTellsItsClient) {
  struct Case {
    const char* name;
    bool capture;
    int armAtMs;  // 0: before the start
  };
  const Case cases[] = {
      {"playback from the start", false, 0}, {"playback mid-stream", false, 300}, {"recording mid-stream", true, 300}};
  const auto bound = std::chrono::milliseconds(USB_STREAM_MAX_TRANSFERS * 10 + USB_STREAM_TRANSFER_GRACE_MS);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    qm::win::DebugCapture debug;
    CUsbStream* stream = k.capture ? static_cast<CUsbStream*>(Capture()) : static_cast<CUsbStream*>(Render());
    const EngineFormat format = k.capture ? FakeFormat(48000, 16, 1) : FakeFormat(48000, 16, 2);
    const qm::usb::EndpointFault hold{k.capture ? kCaptureEndpoint : kRenderEndpoint,
                                      qm::usb::EndpointFault::Kind::kNeverComplete, 0, 0};
    TestClient c{stream, nullptr, format};
    if (!k.armAtMs) bus_->AddFault(hold);
    auto start = clock_.Now();
    StartClient(c);
    if (k.armAtMs) {
      Advance(k.armAtMs);
      bus_->AddFault(hold);
      start = clock_.Now();
    }
    const bool stopped = AdvanceUntil(
        [&] { return __atomic_load_n(&c.notices[STREAM_NOTIFY_STOPPED], __ATOMIC_SEQ_CST) > 0; },
        std::chrono::milliseconds(3000));
    EXPECT_TRUE(stopped) << "the stream runs on with its transfers held";
    if (!stopped) {
      EndClient(c);  // the client lives in this loop: the stream must let go of it
      bus_->ClearFaults();
      continue;
    }
    // The first held transfer went down at most one transfer's time after the fault.
    const auto waited = clock_.Now() - start;
    EXPECT_GE(waited, bound);
    EXPECT_LE(waited, bound + std::chrono::milliseconds(20));
    EXPECT_EQ(c.notices[STREAM_NOTIFY_STOPPED], 1u);
    EXPECT_EQ(c.stoppedStatus, STATUS_IO_TIMEOUT);
    EXPECT_EQ(stream->RunState(), USB_STREAM_ALLOCATED);
    EXPECT_EQ(stream->OutstandingTransfers(), 0);
    EXPECT_EQ(bus_->PendingCount(), 0u) << "the held transfers were cancelled";
    EXPECT_FALSE(stream->DeviceGone());
    EXPECT_EQ(stream->RecoveryCount(), 0u);
    const std::string text = debug.Text();
    const std::string prefix = std::string("USB stream of interface ") + (k.capture ? "2" : "1") + " stopped: ";
    const std::string suffix = " transfers not back within 1100 ms: the host controller does not complete them; they "
                               "are cancelled";
    const size_t at = text.find(prefix);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(at, text.rfind(prefix)) << "one line";
    if (at != std::string::npos) {
      EXPECT_EQ(text.find(suffix, at), text.find('\n', at) - suffix.size()) << text;
    }
    EndClient(c);
    EXPECT_EQ(stream->RunState(), USB_STREAM_IDLE);
    bus_->ClearFaults();
    TestClient again{stream, nullptr, format};
    StartClient(again);
    Advance(100);
    if (k.capture) {
      EXPECT_GT(again.captured.size(), 48u * 2 * 50);
    } else {
      EXPECT_GT(device_->Sink(kRenderEndpoint).framesReceived, 4000u);
    }
    EXPECT_EQ(again.notices[STREAM_NOTIFY_STOPPED], 0u);
    EndClient(again);
  }
}

// Recoveries run on the stream thread under the engine's lock, as every client operation does: a
// client that stops and runs again, or releases and acquires again, while failures keep recoveries
// coming never runs beside one (the thread sanitizer's build watches), and a stop the stream makes
// after too many of them reaches the client it ran for, which starts again.
TEST_F(Uac1StreamTest, AClientStopsAndRunsAgainWhileRecoveriesRun) {
  CUac1RenderStream* stream = Render();
  auto* s = static_cast<IUsbStream*>(stream);
  TestClient c{stream, nullptr, FakeFormat(48000, 16, 2)};
  StartClient(c);
  ULONG ms = 0, frame = 0;
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    // A single failure, or failures until the next round's restart (the stream may stop meanwhile).
    bus_->AddFault({kRenderEndpoint, qm::usb::EndpointFault::Kind::kPacketError,
                    static_cast<ULONG>(USBD_STATUS_XACT_ERROR), round % 4 == 3 ? 0u : 1u});
    Advance(3 + round * 37 % 150);  // the failure met, its recovery under way, or over
    ASSERT_EQ(Blocking([&] { return s->StopClient(c.Id(), nullptr); }), STATUS_SUCCESS);
    bus_->ClearFaults();
    if (round % 2) {
      ASSERT_EQ(Blocking([&] { return s->ReleaseClient(c.Id()); }), STATUS_SUCCESS);
      ASSERT_EQ(Blocking([&] { return s->AcquireClient(c.Id(), &ms, &frame); }), STATUS_SUCCESS);
    } else {
      frame = bus_->CurrentFrame();
    }
    ASSERT_EQ(Blocking([&] { return s->StartClient(c.Id(), frame + 2, &ms, nullptr); }), STATUS_SUCCESS);
    ASSERT_EQ(stream->RunningClient(), c.client);
  }
  const uint64_t received = device_->Sink(kRenderEndpoint).framesReceived;
  Advance(100);
  EXPECT_GT(device_->Sink(kRenderEndpoint).framesReceived, received + 4000);
  EXPECT_EQ(stream->RunState(), USB_STREAM_RUNNING);
  EndClient(c);
}

TEST_F(Uac1StreamTest, TheRecoveryHoldsTheDeviceObjectAndStartsTheCaptureRingOver) {
  CUac1CaptureStream* stream = Capture();
  TestClient c{stream, nullptr, FakeFormat(48000, 16, 1)};
  StartClient(c);
  Advance(50);
  // One packet of silence takes the ring off its whole transfers, then a transfer fails.
  bus_->AddFault({kCaptureEndpoint, qm::usb::EndpointFault::Kind::kZeroLength, 0, 1});
  Advance(30);
  const LONG references = qm::kernel::ObjectReferenceCount(fdo_);
  bus_->AddFault({kCaptureEndpoint, qm::usb::EndpointFault::Kind::kStall, 0, 1});
  ASSERT_TRUE(AdvanceUntil([&] { return stream->RecoveryCount() > 0; }, std::chrono::milliseconds(1000)));
  // The recovery waits for the transfers in flight, then 100 ms: the device object is held meanwhile.
  WaitUntilIdle();
  EXPECT_EQ(qm::kernel::ObjectReferenceCount(fdo_), references + 1);
  ASSERT_TRUE(AdvanceUntil([&] { return c.dataAfterRestart.size() == 1 + stream->RecoveryCount(); },
                           std::chrono::milliseconds(1000)));
  EXPECT_EQ(qm::kernel::ObjectReferenceCount(fdo_), references);
  // The restarted stream writes from the start of the ring again, as the first start did.
  for (const void* data : c.dataAfterRestart) EXPECT_EQ(data, c.dataAfterRestart.front());
  EndClient(c);
}

TEST_F(Uac1StreamTest, RemovalWhileStreamingEndsCleanly) {
  CUac1RenderStream* render = Render();
  CUac1CaptureStream* capture = Capture();
  TestClient out{render, nullptr, FakeFormat(48000, 16, 2)};
  TestClient in{capture, nullptr, FakeFormat(48000, 16, 1)};
  StartClient(out);
  StartClient(in);
  Advance(50);
  const size_t threads = qm::kernel::RunningSystemThreadCount();
  bus_->Unplug();
  ASSERT_TRUE(AdvanceUntil([&] { return qm::kernel::RunningSystemThreadCount() <= threads - 2; },
                           std::chrono::milliseconds(1000)))
      << "the streams' threads did not end";
  EXPECT_TRUE(render->DeviceGone());
  for (const TestClient* c : {&out, &in}) {
    EXPECT_EQ(c->notices[STREAM_NOTIFY_STOPPED], 1u) << "each client hears that its stream stopped";
    EXPECT_EQ(c->stoppedStatus, STATUS_DEVICE_NOT_CONNECTED);
  }
  EXPECT_EQ(render->OutstandingTransfers(), 0);
  EXPECT_EQ(capture->OutstandingTransfers(), 0);
  EndClient(out);
  EndClient(in);
  EXPECT_EQ(render->RunState(), USB_STREAM_IDLE);
}

TEST_F(Uac1StreamTest, ReleasingAStreamThatStillRunsDrivesItDownFirst) {
  CUac1RenderStream* stream = Render();
  TestClient c{stream, nullptr, FakeFormat(48000, 16, 2)};
  StartClient(c);
  Advance(30);
  // The clients' owner is gone: the last release stops the transfers before the stream goes.
  c.client = nullptr;
  RunWithClock([&] { static_cast<IUsbStream*>(stream)->Release(); }, std::chrono::milliseconds(1));
  streams_.clear();
  EXPECT_EQ(device_->AlternateSetting(1), 0);
}

TEST_F(Uac1StreamTest, NoPoolAllocationWhileTransfersFlow) {
  CUac1RenderStream* render = Render();
  CUac1CaptureStream* capture = Capture();
  TestClient out{render, nullptr, FakeFormat(48000, 16, 2)};
  TestClient in{capture, nullptr, FakeFormat(48000, 16, 1)};
  StartClient(out);
  StartClient(in);
  while (render->SubmittedCount() < 12 || capture->SubmittedCount() < 12) clock_.Advance(std::chrono::milliseconds(1));
  const uint64_t attempts = qm::kernel::PoolAllocationAttempts();
  Advance(500);
  EXPECT_EQ(qm::kernel::PoolAllocationAttempts(), attempts);
  EXPECT_GT(render->SubmittedCount(), 60u);
  EndClient(out);
  EndClient(in);
}

}  // namespace
}  // namespace qm::driver_usb_test
