// Audio class 2.0 clocks as the streams share them, on real devices' descriptors: a clock that feeds
// playback and recording runs at one rate for both (a second stream at another rate is refused and
// the running one is left alone), and a clock the host may only read offers the rate it runs at.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/win/debug_log.h"
#include "tests/driver/usb/stream_fixture.h"

namespace qm::driver_usb_test {
namespace {

constexpr UCHAR kSetCur = 0x21;  // class, interface, host to device
constexpr USHORT kSamplingFrequency = 0x0100;

// The rates of an engine's formats.
std::vector<ULONG> Rates(PSTREAMENGINE engine) {
  std::vector<ULONG> rates;
  for (ULONG i = 0; i < engine->GetFormatCount(); ++i) {
    EngineFormat f{};
    if (NT_SUCCESS(engine->GetFormat(i, &f))) rates.push_back(f.Format.nSamplesPerSec);
  }
  return rates;
}

// The engine's format of the rate and container bits (a zeroed one when it has none).
EngineFormat FormatOf(PSTREAMENGINE engine, ULONG rate, USHORT bits) {
  for (ULONG i = 0; i < engine->GetFormatCount(); ++i) {
    EngineFormat f{};
    if (NT_SUCCESS(engine->GetFormat(i, &f)) && f.Format.nSamplesPerSec == rate && f.Format.wBitsPerSample == bits)
      return f;
  }
  ADD_FAILURE() << "no format of " << rate << " Hz, " << bits << " bits";
  return {};
}

class Uac2ClockTest : public StreamTest {
 protected:
  CUsbStream* Engine(ULONG index) {
    PSTREAMENGINE engine = nullptr;
    EXPECT_EQ(Adapter()->GetStreamEngine(index, &engine), STATUS_SUCCESS);
    return dynamic_cast<CUsbStream*>(engine);
  }
  // The rates the host set the clock to, in order.
  std::vector<ULONG> ClockSets(UCHAR clockId) const {
    std::vector<ULONG> rates;
    for (const auto& r : device_->RequestLog())
      if (r.setup.bmRequestType == kSetCur && r.setup.bRequest == 0x01 && r.setup.wValue == kSamplingFrequency &&
          (r.setup.wIndex >> 8) == clockId && r.data.size() == 4)
        rates.push_back(r.data[0] | r.data[1] << 8 | r.data[2] << 16 | static_cast<ULONG>(r.data[3]) << 24);
    return rates;
  }
};

// The shared-clock adapter's endpoints: playback and recording.
constexpr UCHAR kRenderEndpoint = 0x02, kCaptureEndpoint = 0x83;
constexpr UCHAR kSharedClock = qm::usb::test::kSharedAdapterClock;
using qm::usb::test::SharedClockAdapter;

// Which stream starts first: playback at 44.1 kHz or recording at 48 kHz. The other one then asks
// for its own rate.
class SharedClockTest : public Uac2ClockTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SharedClockTest, ASecondStreamAtAnotherRateIsRefusedAndTheFirstRunsOn) {
  auto set = SharedClockAdapter();
  if (!set) GTEST_SKIP() << "no fixture folder";
  StartDevice(std::move(*set));
  CUsbStream* render = Engine(0);
  CUsbStream* capture = Engine(1);
  ASSERT_NE(dynamic_cast<CUac2RenderStream*>(render), nullptr);
  ASSERT_NE(dynamic_cast<CUac2CaptureStream*>(capture), nullptr);
  const bool renderFirst = GetParam();
  struct Side {
    CUsbStream* stream;
    ULONG rate;
    USHORT bits;
    UCHAR endpoint;
  };
  const Side playback{render, 44100, 24, kRenderEndpoint}, recording{capture, 48000, 16, kCaptureEndpoint};
  const Side first = renderFirst ? playback : recording;
  const Side second = renderFirst ? recording : playback;
  auto rateAt = [&](const Side& side) {
    return side.endpoint == kRenderEndpoint ? device_->Sink(side.endpoint).deviceRate
                                            : device_->Source(side.endpoint).deviceRate;
  };

  TestClient a{first.stream, nullptr, FormatOf(first.stream, first.rate, first.bits), first.bits / 8u};
  StartClient(a);
  Advance(50);
  ASSERT_EQ(ClockSets(kSharedClock), std::vector<ULONG>{first.rate});

  {
    qm::win::DebugCapture debug;
    TestClient b{second.stream, nullptr, FormatOf(second.stream, second.rate, second.bits), second.bits / 8u};
    ASSERT_EQ(b.Register(USB_CLIENT_KEY_WAVE), STATUS_SUCCESS);
    ULONG ms = 0, frame = 0;
    EXPECT_EQ(static_cast<IUsbStream*>(b.stream)->AcquireClient(b.Id(), &ms, &frame), STATUS_DEVICE_BUSY);
    EXPECT_EQ(static_cast<IUsbStream*>(b.stream)->UnregisterClient(b.Id()), STATUS_SUCCESS);
    const std::string line = "UAC2 stream: interface " + std::to_string(second.stream->InterfaceNumber()) +
                             " refused at " + std::to_string(second.rate) + " Hz: clock 10 runs at " +
                             std::to_string(first.rate) + " Hz for another stream\n";
    EXPECT_NE(debug.Text().find(line), std::string::npos) << debug.Text();
  }
  // The first stream was never disturbed: its clock set once, its endpoint at its rate, no underrun.
  Advance(100);
  EXPECT_EQ(ClockSets(kSharedClock), std::vector<ULONG>{first.rate});
  EXPECT_DOUBLE_EQ(rateAt(first), first.rate);
  EXPECT_EQ(device_->Sink(kRenderEndpoint).underrunFrames, 0u);

  // At the rate the clock runs at the second stream shares it, without setting it again.
  TestClient b{second.stream, nullptr, FormatOf(second.stream, first.rate, second.bits), second.bits / 8u};
  StartClient(b);
  Advance(100);
  EXPECT_EQ(ClockSets(kSharedClock), std::vector<ULONG>{first.rate});
  EXPECT_DOUBLE_EQ(rateAt(second), first.rate);
  EXPECT_EQ(device_->Sink(kRenderEndpoint).underrunFrames, 0u);
  EndClient(a);
  EndClient(b);

  // Once both have stopped, the clock is free for the second stream's own rate.
  TestClient c{second.stream, nullptr, FormatOf(second.stream, second.rate, second.bits), second.bits / 8u};
  StartClient(c);
  EXPECT_EQ(ClockSets(kSharedClock), (std::vector<ULONG>{first.rate, second.rate}));
  EndClient(c);
}

INSTANTIATE_TEST_SUITE_P(PlaybackOrRecordingFirst, SharedClockTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "PlaybackFirst" : "RecordingFirst";
                         });

// The open-source firmware's microphone: its clock (4) lets the host read its frequency only, runs at
// 48 kHz and names 44.1 and 48 kHz in its range. Only the rate it runs at is offered, and it records.
TEST_F(Uac2ClockTest, AClockTheHostMayOnlyReadOffersTheRateItRunsAt) {
  auto set = qm::usb::test::Fixture("tinyusb_uac2_4ch_mic_example_cafe-4010_rawhex.txt");
  if (!set) GTEST_SKIP() << "no fixture folder";
  StartDevice(std::move(*set));
  CUsbStream* capture = Engine(0);
  ASSERT_NE(dynamic_cast<CUac2CaptureStream*>(capture), nullptr);
  EXPECT_EQ(Rates(capture), std::vector<ULONG>{48000});
  TestClient c{capture, nullptr, FormatOf(capture, 48000, 32), 4};
  StartClient(c);
  Advance(100);
  uint64_t first = 0;
  const std::vector<uint8_t> ramp = AfterSilence(c.captured, 16, &first, 4);
  EXPECT_GT(ramp.size(), 16u * 48 * 50);
  EXPECT_EQ(RampFrames(ramp, 16, 4, first), ramp.size() / 16);
  EndClient(c);
}

}  // namespace
}  // namespace qm::driver_usb_test
