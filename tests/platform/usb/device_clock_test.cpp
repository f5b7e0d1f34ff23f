// The simulated device's clocks: an asynchronous device served by its feedback, an adaptive one
// following the host, and what the OUT sink records, with a plain host loop standing in for a driver.
#include <cmath>

#include "platform/usb/audio_timing.h"
#include "tests/platform/usb/bus_fixture.h"

namespace qm::usb::test {
namespace {

// Keeps `inFlight` OUT transfers of one frame each queued, sized from the device's feedback (or the
// nominal rate), with a frame-index ramp in the data; checks the ramp as the device receives it.
class Host {
 public:
  // perPacket_ starts from the nominal rate: 48000 / 1000 / 8 gives 6 samples per microframe.
  // After that, a feedback report replaces it. The test fixture argument is not used.
  Host(BusTest& test, SimulatedBus& bus, SimulatedUacDevice& device, USBD_PIPE_HANDLE data, USBD_PIPE_HANDLE feedback,
       uint32_t packetsPerFrame, uint32_t frameBytes, double rate)
      : bus_(bus), data_(data), feedback_(feedback), packets_(packetsPerFrame), frameBytes_(frameBytes),
        perPacket_(rate / 1000.0 / packetsPerFrame) {
    // The observer reads each whole frame of a received packet and ignores any leftover bytes. A
    // frame's first three bytes, read little-endian, must equal the number of frames received so
    // far, modulo 2^24. received_ still advances after a mismatch, so one lost frame breaks every
    // comparison after it.
    device.SetPacketObserver(0x01, [this](std::span<const uint8_t> packet, uint64_t) {
      for (size_t f = 0; f + frameBytes_ <= packet.size(); f += frameBytes_) {
        uint32_t v = packet[f] | packet[f + 1] << 8 | packet[f + 2] << 16;
        if (v != (received_ & 0xFFFFFF)) ++rampBreaks_;
        ++received_;
      }
    });
    (void)test;
  }

  // Runs the host for one frame: resubmits what completed.
  void Pump() {
    // Transfers that have completed are released here, so the loop below tops the queue back up to
    // four.
    for (auto& call : calls_)
      if (call && call->completions) call.reset();
    std::erase_if(calls_, [](const auto& c) { return !c; });
    while (calls_.size() < 4) {
      std::vector<ULONG> sizes;
      // The phase accumulator carries fractions of a sample between packets. At 44100 × 1.0003
      // with one packet per frame, perPacket_ is about 44.11, so roughly one packet in nine
      // carries 45 frames instead of 44.
      for (uint32_t p = 0; p < packets_; ++p) {
        phase_ += perPacket_;
        auto n = static_cast<ULONG>(phase_);
        phase_ -= n;
        sizes.push_back(n * frameBytes_);
      }
      auto call = std::make_unique<IsoCall>(data_, false, sizes);
      // sent_ runs on across transfers, so the device sees one unbroken ramp. Each frame's first
      // three bytes hold it little-endian, which is the order the observer reads back.
      for (size_t b = 0; b + frameBytes_ <= call->data.size(); b += frameBytes_, ++sent_) {
        call->data[b] = static_cast<uint8_t>(sent_);
        call->data[b + 1] = static_cast<uint8_t>(sent_ >> 8);
        call->data[b + 2] = static_cast<uint8_t>(sent_ >> 16);
      }
      // Each transfer must be left pending. A later Pump sees that it finished through its
      // completions count.
      EXPECT_EQ(bus_.Submit(call->request), STATUS_PENDING);
      calls_.push_back(std::move(call));
    }
    // Adaptive and synchronous streams have no feedback pipe, so their packet sizes stay at the
    // rate given to the constructor.
    if (!feedback_) return;
    if (feedbackCall_ && feedbackCall_->completions) {
      const uint8_t* v = feedbackCall_->data.data();
      // Only a 4-byte report is used, read as 16.16 fixed point. For example, 0x00060000 gives
      // 6.0, and 47990.4 Hz at 8000 microframes a second gives about 5.9988.
      if (feedbackCall_->Packets()[0].Length == 4) {
        uint32_t value = v[0] | v[1] << 8 | v[2] << 16 | static_cast<uint32_t>(v[3]) << 24;
        perPacket_ = value / 65536.0;  // samples per data interval (a microframe here)
      }
      feedbackCall_.reset();
    }
    // A new single-packet feedback transfer is queued as soon as the previous one has been
    // consumed, so one is always outstanding.
    if (!feedbackCall_) {
      feedbackCall_ = std::make_unique<IsoCall>(feedback_, true, std::vector<ULONG>{4});
      EXPECT_EQ(bus_.Submit(feedbackCall_->request), STATUS_PENDING);
    }
  }

  uint64_t rampBreaks() const { return rampBreaks_; }
  uint64_t received() const { return received_; }
  // This cancels the data and feedback requests that are still queued.
  void Stop() {
    for (auto& c : calls_) bus_.Cancel(c->request);
    if (feedbackCall_) bus_.Cancel(feedbackCall_->request);
  }

 private:
  SimulatedBus& bus_;
  USBD_PIPE_HANDLE data_, feedback_;
  uint32_t packets_, frameBytes_;
  double perPacket_;
  double phase_ = 0;
  uint64_t sent_ = 0, received_ = 0, rampBreaks_ = 0;
  std::vector<std::unique_ptr<IsoCall>> calls_;
  std::unique_ptr<IsoCall> feedbackCall_;
};

class DeviceClock : public BusTest {};

TEST_F(DeviceClock, AsynchronousFifoStaysAtItsSetPointThroughAStepChange) {
  PlugDevice(SmallUac2Device());
  StreamClockSettings clock;
  clock.ppm = 200;
  device_->SetStreamClock(0x01, clock);
  ASSERT_EQ(SelectFirstConfiguration(), STATUS_SUCCESS);
  auto pipes = SelectInterface(1, 1);
  // The arguments are 8 packets per 1 ms frame (high-speed microframes), 6-byte frames and a
  // nominal 48 kHz.
  Host host(*this, *bus_, *device_, pipes[0x01], pipes[0x81], 8, 6, 48000);
  int64_t low = INT64_MAX, high = INT64_MIN;
  // Each iteration is one bus frame, so the run lasts 20 s. The clock steps from +200 to −200 ppm
  // halfway through.
  for (int ms = 0; ms < 20000; ++ms) {
    if (ms == 10000) device_->SetStreamPpm(0x01, -200);
    host.Pump();
    RunFrames(1);
    SinkStats sink = device_->Sink(0x01);
    // Once settled (a few loop times after the start and after the step), track the FIFO.
    if ((ms > 4000 && ms < 10000) || ms > 14000) {
      low = std::min(low, sink.fifoFrames);
      high = std::max(high, sink.fifoFrames);
    }
  }
  SinkStats sink = device_->Sink(0x01);
  EXPECT_EQ(sink.underrunFrames, 0u);
  EXPECT_EQ(sink.overrunFrames, 0u);
  EXPECT_GE(low, sink.setPointFrames - 12) << "two packets of 6 frames";
  EXPECT_LE(high, sink.setPointFrames + 12);
  // After the step the device runs at 48000 × (1 − 200e-6) = 47990.4 frames a second.
  EXPECT_NEAR(sink.deviceRate, 48000 * (1 - 200e-6), 0.01);
  EXPECT_GT(sink.feedbackReports, 9000u) << "the host keeps one feedback transfer of one packet queued";
  EXPECT_EQ(host.rampBreaks(), 0u);
  // 20 s at about 48 kHz is about 960000 frames. The bound leaves room for the frames still queued
  // when the loop ends.
  EXPECT_GT(host.received(), 959000u);
  host.Stop();
}

TEST_F(DeviceClock, OpenLoopFeedbackReportsTheClockAlone) {
  PlugDevice(SmallUac2Device());
  StreamClockSettings clock;
  clock.ppm = 500;
  clock.openLoop = true;
  device_->SetStreamClock(0x01, clock);
  ASSERT_EQ(SelectFirstConfiguration(), STATUS_SUCCESS);
  auto pipes = SelectInterface(1, 1);
  Host host(*this, *bus_, *device_, pipes[0x01], pipes[0x81], 8, 6, 48000);
  for (int ms = 0; ms < 200; ++ms) {
    host.Pump();
    RunFrames(1);
  }
  SinkStats sink = device_->Sink(0x01);
  // In open loop, the report equals the encoded clock rate, 48000 × 1.0005 = 48024. No FIFO
  // correction is added.
  EXPECT_EQ(sink.lastFeedback, EncodeFeedback(48000 * 1.0005, UsbSpeed::kHigh, 1));
  host.Stop();
}

TEST_F(DeviceClock, AdaptiveDeviceFollowsTheHostAndSynchronousOneIsExact) {
  // Each mode plugs a fresh device and unplugs it at the end, so no FIFO or clock state carries
  // over.
  for (StreamClockMode mode : {StreamClockMode::kFromEndpoint, StreamClockMode::kSynchronous}) {
    PlugDevice(SmallUac1Device());
    StreamClockSettings clock;
    clock.mode = mode;
    device_->SetStreamClock(0, clock);
    ASSERT_EQ(SelectFirstConfiguration(), STATUS_SUCCESS);
    auto pipes = SelectInterface(1, 1);  // 44.1 kHz, adaptive, 16-bit stereo
    // There is no feedback pipe, there is one packet per frame, and 4 bytes per frame. 44100 ×
    // 1.0003 ≈ 44113.2 frames a second, about 13 a second more than the device consumes.
    Host host(*this, *bus_, *device_, pipes[0x01], nullptr, 1, 4, 44100 * 1.0003);  // a host clock 300 ppm fast
    int64_t early = 0;
    for (int ms = 0; ms < 5000; ++ms) {
      host.Pump();
      RunFrames(1);
      // The FIFO level at 1 s is the baseline for the synchronous check. Over the next 4 s, the
      // growth should be about 4 × 13 = 52 frames, above the bound of 40.
      if (ms == 1000) early = device_->Sink(0x01).fifoFrames;
    }
    SinkStats sink = device_->Sink(0x01);
    EXPECT_EQ(sink.sampleRate, 44100u);
    EXPECT_EQ(sink.underrunFrames, 0u);
    EXPECT_EQ(host.rampBreaks(), 0u);
    if (mode == StreamClockMode::kFromEndpoint) {
      EXPECT_EQ(sink.overrunFrames, 0u) << "the adaptive clock follows the host";
      EXPECT_NEAR(sink.deviceRate, 44100 * 1.0003, 5);
    } else {
      EXPECT_EQ(sink.deviceRate, 44100) << "locked to the bus frames: the surplus piles up";
      EXPECT_GT(sink.fifoFrames - early, 40) << "4 s of 13 surplus frames a second";
    }
    host.Stop();
    bus_->Unplug();
  }
}

}  // namespace
}  // namespace qm::usb::test
