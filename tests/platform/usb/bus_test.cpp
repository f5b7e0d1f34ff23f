// The simulated bus: frames and microframes on the virtual clock, isochronous scheduling, the
// interrupt endpoint, fault knobs, port requests, selective suspend and the bus interface.
#include <atomic>
#include <chrono>

#include "platform/usb/audio_timing.h"
#include "tests/platform/usb/bus_fixture.h"

namespace qm::usb::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Extends BusTest with one helper that brings the 1.0 device to a streaming state, so every
// scheduling and fault test starts from the same configured playback pipe.
class BusScheduling : public BusTest {
 protected:
  // The small full-speed device with playback selected at 48 kHz; returns the OUT pipe.
  USBD_PIPE_HANDLE FullSpeedPlayback() {
    PlugDevice(SmallUac1Device());
    EXPECT_EQ(SelectFirstConfiguration(), STATUS_SUCCESS);
    // Interface 1, alternate setting 1 is the playback setting; the returned map is keyed by
    // endpoint address, so pipes[0x01] is the OUT data pipe.
    auto pipes = SelectInterface(1, 1);
    // 48000 as three little-endian bytes (0x00BB80), the rate the sink later reports as
    // sampleRate.
    Bytes rate = {0x80, 0xBB, 0x00};
    EXPECT_EQ(ClassRequest(URB_FUNCTION_CLASS_ENDPOINT, false, UAC1_SET_CUR, 0x0100, 0x01, rate), STATUS_SUCCESS);
    return pipes[0x01];
  }
};

// One length repeated per packet: Sizes(10, 192) is ten 192-byte packets, which at 48 kHz the sink
// counts as 48 frames each.
std::vector<ULONG> Sizes(size_t packets, ULONG bytes) { return std::vector<ULONG>(packets, bytes); }

TEST_F(BusScheduling, AsapTransfersFollowEachOtherAndCompleteInOrderAfterTheirLastFrame) {
  USBD_PIPE_HANDLE pipe = FullSpeedPlayback();
  RunFrames(3);
  ULONG now = bus_->CurrentFrame();
  std::vector<int> order;
  std::vector<std::unique_ptr<IsoCall>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::make_unique<IsoCall>(pipe, false, Sizes(10, 192)));
    calls.back()->id = i;
    calls.back()->order = &order;
    // Each transfer gets its own byte pattern, so the concatenation check below also catches
    // reordered or mixed-up transfers.
    for (size_t b = 0; b < calls.back()->data.size(); ++b) calls.back()->data[b] = static_cast<uint8_t>(i * 7 + b);
    ASSERT_EQ(Submit(*calls.back()), STATUS_PENDING);
    // As-soon-as-possible transfers queue back to back: each of 10 packets takes 10 frames, so
    // transfer 2 starts at now + 21.
    EXPECT_EQ(calls.back()->urb()->UrbIsochronousTransfer.StartFrame, now + 1 + 10 * static_cast<ULONG>(i));
  }
  // The first transfer uses frames now+1 through now+10; after ten frames the last of them is
  // current but not yet finished.
  RunFrames(10);
  EXPECT_EQ(calls[0]->completions, 0) << "its last frame has not gone by yet";
  // One more frame lets frame now+10 go by, which is when the first transfer completes.
  RunFrames(1);
  EXPECT_EQ(order, std::vector<int>{0});
  // Completion routines run at DISPATCH_LEVEL, as a host controller would call them.
  EXPECT_EQ(calls[0]->irql, DISPATCH_LEVEL);
  EXPECT_EQ(calls[0]->request.status, STATUS_SUCCESS);
  // 25 more frames reach now+36, past the third transfer's last frame at now+30.
  RunFrames(25);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  Bytes sent;
  for (auto& c : calls) sent.insert(sent.end(), c->data.begin(), c->data.end());
  EXPECT_EQ(device_->ReceivedAudio(0x01), sent);
  SinkStats sink = device_->Sink(0x01);
  EXPECT_EQ(sink.packets, 30u);
  // 30 packets of 192 bytes, 48 audio frames each.
  EXPECT_EQ(sink.framesReceived, 30u * 48);
  EXPECT_EQ(sink.sampleRate, 48000u);
  // The device played everything it received, in order, then silence since the host stopped.
  EXPECT_EQ(sink.framesPlayed - sink.underrunFrames, sink.framesReceived);
  Bytes played = device_->PlayedAudio(0x01);
  // Playback keeps running after the data ends, so what was played is at least as long as what was
  // sent.
  ASSERT_GE(played.size(), sent.size());
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), played.begin()));
  // Everything after the sent bytes is underrun silence, played as zeros.
  EXPECT_TRUE(std::all_of(played.begin() + static_cast<ptrdiff_t>(sent.size()), played.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(BusScheduling, ExplicitFramesLateAndOutOfRange) {
  USBD_PIPE_HANDLE pipe = FullSpeedPlayback();
  RunFrames(50);
  ULONG now = bus_->CurrentFrame();
  // Starting two frames back: the frames up to the current one are late.
  IsoCall late(pipe, false, Sizes(5, 192), now - 2);
  ASSERT_EQ(Submit(late), STATUS_PENDING);
  // Frames now-2, now-1 and now are already late, so 3 of the 5 packets are marked at submission
  // and the transfer still queues.
  EXPECT_EQ(late.urb()->UrbIsochronousTransfer.ErrorCount, 3u);
  // The last packet falls in frame now+2; four frames are enough for it to go by.
  RunFrames(4);
  ASSERT_EQ(late.completions, 1);
  EXPECT_EQ(late.request.status, STATUS_SUCCESS);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(late.Packets()[k].Status, USBD_STATUS_ISO_NA_LATE_USBPORT);
  EXPECT_EQ(late.Packets()[3].Status, USBD_STATUS_SUCCESS);
  // Only the two packets in time reach the device.
  EXPECT_EQ(device_->Sink(0x01).packets, 2u);

  now = bus_->CurrentFrame();
  // Both packets, frames now-5 and now-4, are late, so the whole transfer is refused rather than
  // queued.
  IsoCall allLate(pipe, false, Sizes(2, 192), now - 5);
  EXPECT_EQ(Submit(allLate), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(allLate.urb()->UrbHeader.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
  // One frame past the allowed distance from the current frame is refused as a bad start frame.
  IsoCall farAhead(pipe, false, Sizes(2, 192), now + USBD_ISO_START_FRAME_RANGE + 1);
  EXPECT_EQ(Submit(farAhead), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(farAhead.urb()->UrbHeader.Status, USBD_STATUS_BAD_START_FRAME);

  // Exactly at an explicit frame, and as soon as possible after a gap: the frame after the current.
  IsoCall exact(pipe, false, Sizes(2, 192), now + 7);
  ASSERT_EQ(Submit(exact), STATUS_PENDING);
  // The exact transfer occupies now+7 and now+8; twenty frames leave the queue idle, so the next
  // ASAP transfer starts fresh.
  RunFrames(20);
  IsoCall asap(pipe, false, Sizes(2, 192));
  ASSERT_EQ(Submit(asap), STATUS_PENDING);
  // After the gap the ASAP transfer does not continue from the explicit one but starts the frame
  // after the current one.
  EXPECT_EQ(asap.urb()->UrbIsochronousTransfer.StartFrame, bus_->CurrentFrame() + 1);
  RunFrames(3);
  EXPECT_EQ(asap.completions, 1);
  EXPECT_EQ(exact.completions, 1);

  // Malformed transfers are refused before anything is queued.
  IsoCall none(pipe, false, {});
  EXPECT_EQ(Submit(none), STATUS_INVALID_PARAMETER);
  // A packet larger than the endpoint's size fails validation up front.
  IsoCall tooBig(pipe, false, Sizes(1, 197));  // wMaxPacketSize 196
  EXPECT_EQ(Submit(tooBig), STATUS_INVALID_PARAMETER);
  IsoCall shortUrb(pipe, false, Sizes(4, 192));
  // The header's length has room for only three packet descriptors while the transfer lists four.
  shortUrb.urb()->UrbHeader.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(3));
  EXPECT_EQ(Submit(shortUrb), STATUS_INVALID_PARAMETER);
  // Refused transfers left nothing queued, and the accepted ones have all completed.
  EXPECT_EQ(bus_->PendingCount(), 0u);
}

// What one service of an isochronous endpoint carries is what the bus carries: one transaction of
// at most 1023 bytes at full speed and 1024 at high speed, whatever wMaxPacketSize's 11 bits of size
// claim, and at high speed up to two more transactions (bits 11-12; at full speed they add nothing).
// A larger packet is refused with its transfer, never carried.
TEST_F(BusScheduling, APacketPastWhatTheEndpointsTransactionsCarryIsRefused) {
  // One endpoint size encoding and the packet length the bus lets through for it.
  struct Case {
    const char* name;
    bool highSpeed;
    uint16_t wMaxPacketSize;
    ULONG carried;  // bytes one packet may hold
  };
  // Worked cases: 0x07FF claims 2047 but one transaction caps it at 1023 or 1024; 0x1100 has size
  // 0x100 and bits 11-12 equal to 2, which full speed ignores, giving 256; 0x0FFF is 1024 times
  // two transactions; 0x1400 is size 0x400 with two extra transactions, 1024 × 3 = 3072.
  const Case cases[] = {
      {"2047 bytes at full speed", false, 0x07FF, 1023},
      {"bits 11-12 at full speed", false, 0x1100, 256},
      {"2047 bytes at high speed", true, 0x07FF, 1024},
      {"2047 bytes and one more transaction at high speed", true, 0x0FFF, 2048},
      {"1024 bytes and two more transactions at high speed", true, 0x1400, 3072},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsbDescriptorSet set = c.highSpeed ? SmallUac2Device() : SmallUac1Device();
    // The playback data endpoint 0x01 of either device.
    const Bytes endpoint = c.highSpeed ? Bytes{0x07, 0x05, 0x01, 0x05} : Bytes{0x09, 0x05, 0x01, 0x09};
    // Bytes 4 and 5 of an endpoint descriptor hold wMaxPacketSize, low byte first.
    PatchConfiguration(set, endpoint, 4, static_cast<uint8_t>(c.wMaxPacketSize));
    PatchConfiguration(set, endpoint, 5, static_cast<uint8_t>(c.wMaxPacketSize >> 8));
    PlugDevice(set);
    ASSERT_EQ(SelectFirstConfiguration(), STATUS_SUCCESS);
    auto pipes = SelectInterface(1, 1);
    // One byte beyond what the transactions carry is refused.
    IsoCall past(pipes[0x01], false, {c.carried + 1});
    EXPECT_EQ(Submit(past), STATUS_INVALID_PARAMETER);
    IsoCall fits(pipes[0x01], false, {c.carried});
    ASSERT_EQ(Submit(fits), STATUS_PENDING);
    RunFrames(2);
    EXPECT_EQ(fits.completions, 1);
    // The device sink sees the same limit the bus applies.
    EXPECT_EQ(device_->Sink(0x01).maxPacketBytes, c.carried);
    // Each case plugs its own patched device, so the previous one is removed first.
    bus_->Unplug();
  }
}

TEST_F(BusScheduling, HighSpeedMicroframesFeedbackAndFrameCounter) {
  PlugDevice(SmallUac2Device());
  ASSERT_EQ(SelectFirstConfiguration(), STATUS_SUCCESS);
  auto pipes = SelectInterface(1, 1);
  ASSERT_EQ(pipes.size(), 2u);
  RunFrames(2);
  ULONG start = bus_->CurrentFrame();
  // 16 packets every microframe: two frames; 48 kHz is 6 frames of 6 bytes per microframe.
  IsoCall data(pipes[0x01], false, Sizes(16, 36));
  // Feedback runs one packet per frame, so two packets span the same two frames as the data.
  IsoCall feedback(pipes[0x81], true, Sizes(2, 4));
  ASSERT_EQ(Submit(data), STATUS_PENDING);
  ASSERT_EQ(Submit(feedback), STATUS_PENDING);
  // At high speed StartFrame still counts 1 ms frames, here the frame after start.
  EXPECT_EQ(data.urb()->UrbIsochronousTransfer.StartFrame, start + 1);
  RunFrames(2);
  EXPECT_EQ(data.completions, 0);
  // The data's last microframe lies in frame start+2; it completes once that frame has gone by.
  RunFrames(1);
  EXPECT_EQ(data.completions, 1);
  EXPECT_EQ(feedback.completions, 1) << "two packets, one per frame";
  EXPECT_EQ(bus_->CurrentFrame(), start + 3) << "frames count milliseconds at high speed";
  EXPECT_EQ(device_->Sink(0x01).packets, 16u);
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(feedback.Packets()[k].Length, 4u);
    const uint8_t* v = feedback.data.data() + feedback.Packets()[k].Offset;
    // The feedback value is little-endian; at high speed it is samples per microframe with 16
    // fractional bits.
    uint32_t value = v[0] | v[1] << 8 | v[2] << 16 | static_cast<uint32_t>(v[3]) << 24;
    // 6 samples per microframe, more while the FIFO fills toward its set point.
    EXPECT_GE(value, 6u << 16);
    // Under 7 samples per microframe: the fill correction stays below one sample.
    EXPECT_LT(value, 7u << 16);
  }
}

TEST_F(BusScheduling, FullSpeedFeedbackIsTenFourteenInThreeBytes) {
  UsbDescriptorSet set = SmallUac2Device();
  set.speed = UsbSpeed::kFull;
  PlugDevice(set);
  StreamClockSettings clock;
  // Open-loop at -100 ppm, so the feedback should be exactly the device clock's nominal value
  // scaled by that offset.
  clock.openLoop = true;
  clock.ppm = -100;
  device_->SetStreamClock(0x01, clock);
  ASSERT_EQ(SelectFirstConfiguration(), STATUS_SUCCESS);
  auto pipes = SelectInterface(1, 1);
  // The buffer allows 4 bytes, but at full speed only three are returned, as the length check
  // below shows.
  IsoCall feedback(pipes[0x81], true, {4});
  ASSERT_EQ(Submit(feedback), STATUS_PENDING);
  RunFrames(2);
  ASSERT_EQ(feedback.completions, 1);
  ASSERT_EQ(feedback.Packets()[0].Length, 3u);
  // Three little-endian bytes: samples per 1 ms frame with 14 fractional bits.
  uint32_t value = feedback.data[0] | feedback.data[1] << 8 | feedback.data[2] << 16;
  EXPECT_EQ(value, EncodeFeedback(48000 * (1 - 100e-6), UsbSpeed::kFull, 8));
  // 48000 × (1 − 0.0001) / 1000 = 47.9952, so the integer part above the 14 fraction bits is 47.
  EXPECT_EQ(value >> 14, 47u) << "47.9952 samples per frame";
}

TEST_F(BusScheduling, CaptureSourceSendsTheDeviceClocksFrames) {
  PlugDevice(SmallUac1Device());
  ASSERT_EQ(SelectFirstConfiguration(), STATUS_SUCCESS);
  // Interface 2, alternate setting 1 exposes the capture endpoint 0x82.
  auto pipes = SelectInterface(2, 1);
  // Each 98-byte packet has room beyond 48 frames of data; the source fills only 96 bytes of each.
  IsoCall capture(pipes[0x82], true, Sizes(10, 98));
  ASSERT_EQ(Submit(capture), STATUS_PENDING);
  RunFrames(12);
  ASSERT_EQ(capture.completions, 1);
  uint64_t frame = 0;
  for (int k = 0; k < 10; ++k) {
    ASSERT_EQ(capture.Packets()[k].Length, 96u) << k;  // 48 frames of one 16-bit channel
    const uint8_t* p = capture.data.data() + capture.Packets()[k].Offset;
    // The source ramps: each frame's sample is its running index across all packets, kept to 16
    // bits.
    for (int f = 0; f < 48; ++f, ++frame) ASSERT_EQ(p[2 * f] | p[2 * f + 1] << 8, static_cast<int>(frame & 0xFFFF));
  }
  // Ten packets of 48 frames.
  EXPECT_EQ(device_->Source(0x82).framesSent, 480u);
}

// A subslot may be wider than the sample index: an audio class 2.0 format allows up to 255 bytes.
TEST(RampSample, WideSubslotsHoldTheIndexInTheirFirstEightBytes) {
  for (uint32_t subslot : {1u, 2u, 8u, 9u, 64u, 255u}) {
    SCOPED_TRACE(subslot);
    // Filled with 0xEE so any byte RampSample leaves untouched would fail the check.
    Bytes frame(2 * subslot, 0xEE);
    RampSample(0x0102030405060708, frame, subslot);
    for (uint32_t c = 0; c < 2; ++c) {
      // With two channels per frame, channel c of frame i carries index i × 2 + c.
      const uint64_t index = 0x0102030405060708 * 2 + c;
      for (uint32_t b = 0; b < subslot; ++b)
        ASSERT_EQ(frame[c * subslot + b], b < 8 ? static_cast<uint8_t>(index >> (8 * b)) : 0) << c << " " << b;
    }
  }
}

TEST_F(BusScheduling, InterruptEndpointDeliversPostedMessagesAndHaltsOnStall) {
  PlugDevice(SmallUac1Device());
  ASSERT_EQ(SelectFirstConfiguration(), STATUS_SUCCESS);
  config_ = device_->descriptors().configurations[0];
  // The status pipe from a fresh selection of interface 0.
  auto pipes = SelectInterface(0, 0);
  ASSERT_EQ(pipes.count(0x83), 1u);
  // Builds an IN interrupt transfer on the status pipe that may end short, then submits it.
  auto status = [&](Call& call, Bytes& buffer) {
    UsbBuildInterruptOrBulkTransferRequest(call.urb(), sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipes[0x83],
                                           buffer.data(), nullptr, static_cast<ULONG>(buffer.size()),
                                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    return Submit(call);
  };
  Bytes buffer(2);
  Call call;
  ASSERT_EQ(status(call, buffer), STATUS_PENDING);
  RunFrames(100);
  EXPECT_EQ(call.completions, 0) << "no message: the device keeps answering NAK";
  device_->PostInterrupt(0x83, {0x00, 0x05});
  // Once a message is posted the pending transfer picks it up within the next 32 frames.
  RunFrames(32);
  ASSERT_EQ(call.completions, 1);
  EXPECT_EQ(buffer, (Bytes{0x00, 0x05}));
  // The transfer reports the two bytes actually delivered.
  EXPECT_EQ(call.urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 2u);

  // A single stall on the status endpoint.
  bus_->AddFault({0x83, EndpointFault::Kind::kStall, 0, 1});
  Call stalled;
  EXPECT_EQ(status(stalled, buffer), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(stalled.urb()->UrbHeader.Status, USBD_STATUS_STALL_PID);
  Call halted;
  // The stall was used up, but the endpoint stays halted and refuses transfers until the pipe is
  // reset.
  EXPECT_EQ(status(halted, buffer), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(halted.urb()->UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);
  Call reset;
  reset.urb()->UrbPipeRequest.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
  reset.urb()->UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
  reset.urb()->UrbPipeRequest.PipeHandle = pipes[0x83];
  // Resetting the pipe clears the halt, so the next transfer queues again.
  EXPECT_EQ(Submit(reset), STATUS_SUCCESS);
  Call again;
  EXPECT_EQ(status(again, buffer), STATUS_PENDING);
  // Cancelled so the transfer is not left pending on the bus.
  bus_->Cancel(again.request);
}

// The fault tests reuse the scheduling helpers under their own fixture name.
class BusFaults : public BusScheduling {};

TEST_F(BusFaults, ControlStallShortDataAndNeverComplete) {
  PlugDevice(SmallUac1Device());
  // Endpoint 0 is the control pipe, so the fault hits the next control request.
  bus_->AddFault({0, EndpointFault::Kind::kStall, 0, 1});
  Bytes device(18);
  EXPECT_EQ(GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, device), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(lastUsbd_, USBD_STATUS_STALL_PID);
  // The failed call can shrink the buffer, so it is restored to the full 18 bytes before retrying.
  device.resize(18);
  EXPECT_EQ(GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, device), STATUS_SUCCESS) << "one request only";

  // The next control request returns only 8 bytes, and GetDescriptor shrinks the buffer to that
  // length.
  bus_->AddFault({0, EndpointFault::Kind::kShortData, 8, 1});
  device.resize(18);
  EXPECT_EQ(GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, device), STATUS_SUCCESS);
  EXPECT_EQ(device.size(), 8u);

  bus_->AddFault({0, EndpointFault::Kind::kNeverComplete, 0, 1});
  Call held;
  Bytes buffer(18);
  UsbBuildGetDescriptorRequest(held.urb(), sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                               buffer.data(), nullptr, 18, nullptr);
  ASSERT_EQ(Submit(held), STATUS_PENDING);
  // 600 frames pass and the held request stays pending.
  RunFrames(600);
  EXPECT_EQ(held.completions, 0);
  EXPECT_EQ(bus_->PendingCount(), 1u);
  // Cancelling completes it at once, at DISPATCH_LEVEL, with both the request and the URB marked
  // cancelled.
  EXPECT_TRUE(bus_->Cancel(held.request));
  EXPECT_EQ(held.completions, 1);
  EXPECT_EQ(held.irql, DISPATCH_LEVEL);
  EXPECT_EQ(held.request.status, STATUS_CANCELLED);
  EXPECT_EQ(held.urb()->UrbHeader.Status, USBD_STATUS_CANCELED);
  EXPECT_FALSE(bus_->Cancel(held.request)) << "cancelled once";
}

TEST_F(BusFaults, PacketErrorsAndEmptyCapturePackets) {
  USBD_PIPE_HANDLE out = FullSpeedPlayback();
  // The first two packets of the next transfer fail with a transaction error.
  bus_->AddFault({0x01, EndpointFault::Kind::kPacketError, static_cast<ULONG>(USBD_STATUS_XACT_ERROR), 2});
  IsoCall some(out, false, Sizes(4, 192));
  ASSERT_EQ(Submit(some), STATUS_PENDING);
  RunFrames(6);
  ASSERT_EQ(some.completions, 1);
  // Packet errors count in ErrorCount, while the request succeeds as long as some packets went
  // through.
  EXPECT_EQ(some.request.status, STATUS_SUCCESS) << "some packets made it";
  EXPECT_EQ(some.urb()->UrbIsochronousTransfer.ErrorCount, 2u);
  EXPECT_EQ(some.Packets()[0].Status, USBD_STATUS_XACT_ERROR);
  EXPECT_EQ(some.Packets()[2].Status, USBD_STATUS_SUCCESS);

  bus_->AddFault({0x01, EndpointFault::Kind::kPacketError, static_cast<ULONG>(USBD_STATUS_BABBLE_DETECTED), 0});
  IsoCall all(out, false, Sizes(2, 192));
  ASSERT_EQ(Submit(all), STATUS_PENDING);
  RunFrames(4);
  // When every packet fails, the request itself fails with an isochronous request error.
  EXPECT_EQ(all.request.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(all.urb()->UrbHeader.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
  bus_->ClearFaults();

  auto capture = SelectInterface(2, 1);
  // The first three capture packets come back empty yet successful.
  bus_->AddFault({0x82, EndpointFault::Kind::kZeroLength, 0, 3});
  IsoCall in(capture[0x82], true, Sizes(5, 98));
  ASSERT_EQ(Submit(in), STATUS_PENDING);
  RunFrames(7);
  ASSERT_EQ(in.completions, 1);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(in.Packets()[k].Status, USBD_STATUS_SUCCESS);
    // Empty packets have length 0; the rest carry the usual 96 bytes.
    EXPECT_EQ(in.Packets()[k].Length, k < 3 ? 0u : 96u) << k;
  }
}

TEST_F(BusFaults, UnplugCompletesEverythingPendingAndPortReportsIt) {
  USBD_PIPE_HANDLE out = FullSpeedPlayback();
  IsoCall pending(out, false, Sizes(10, 192));
  ASSERT_EQ(Submit(pending), STATUS_PENDING);
  UsbRequest port;
  ULONG bits = 0;
  port.ioControlCode = IOCTL_INTERNAL_USB_GET_PORT_STATUS;
  port.argument1 = &bits;
  EXPECT_EQ(bus_->Submit(port), STATUS_SUCCESS);
  // A plugged device reports enabled and connected.
  EXPECT_EQ(bits, USBD_PORT_ENABLED | USBD_PORT_CONNECTED);

  // Unplugging completes every pending request as device gone, without running any frames.
  bus_->Unplug();
  EXPECT_EQ(pending.completions, 1);
  EXPECT_EQ(pending.request.status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(pending.urb()->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  Bytes device(18);
  EXPECT_EQ(GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, device), STATUS_DEVICE_NOT_CONNECTED);
  // Port status still succeeds after an unplug; it reports no bits set.
  EXPECT_EQ(bus_->Submit(port), STATUS_SUCCESS);
  EXPECT_EQ(bits, 0u);
}

TEST_F(BusFaults, PortStatusKnobsResetAndCycle) {
  USBD_PIPE_HANDLE out = FullSpeedPlayback();
  UsbRequest port;
  ULONG bits = 0;
  port.ioControlCode = IOCTL_INTERNAL_USB_GET_PORT_STATUS;
  port.argument1 = &bits;
  // Disconnecting the port clears every status bit while the device itself stays plugged.
  bus_->SetPortConnected(false);
  EXPECT_EQ(bus_->Submit(port), STATUS_SUCCESS);
  EXPECT_EQ(bits, 0u);
  bus_->SetPortConnected(true);
  // Port status fails exactly once with the given status, then succeeds again.
  bus_->FailPortStatus(STATUS_NO_SUCH_DEVICE, 1);
  EXPECT_EQ(bus_->Submit(port), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(bus_->Submit(port), STATUS_SUCCESS);
  EXPECT_EQ(bits, USBD_PORT_ENABLED | USBD_PORT_CONNECTED);

  // A reset cancels what is in flight, returns the device to power-on and restores the settings.
  Bytes volume = {0x00, 0xF0};
  // A class control value is changed, so the check after the reset can show it back at its
  // power-on value.
  ASSERT_EQ(ClassRequest(URB_FUNCTION_CLASS_INTERFACE, false, UAC1_SET_CUR, 0x0201, 0x0200, volume), STATUS_SUCCESS);
  IsoCall pending(out, false, Sizes(10, 192));
  ASSERT_EQ(Submit(pending), STATUS_PENDING);
  UsbRequest reset;
  reset.ioControlCode = IOCTL_INTERNAL_USB_RESET_PORT;
  EXPECT_EQ(bus_->Submit(reset), STATUS_SUCCESS);
  // The in-flight transfer is completed as cancelled by the reset.
  EXPECT_EQ(pending.request.status, STATUS_CANCELLED);
  EXPECT_EQ(device_->ResetCount(), 1u);
  EXPECT_EQ(device_->ConfigurationValue(), 1);
  // Configuration 1 and interface 1's alternate setting 1 are selected again after the reset.
  EXPECT_EQ(device_->AlternateSetting(1), 1);
  Bytes now(2);
  ASSERT_EQ(ClassRequest(URB_FUNCTION_CLASS_INTERFACE, true, UAC1_GET_CUR, 0x0201, 0x0200, now), STATUS_SUCCESS);
  // The class control value reads zero again after the reset.
  EXPECT_EQ(now, (Bytes{0, 0}));
  IsoCall after(out, false, Sizes(2, 192));
  EXPECT_EQ(Submit(after), STATUS_PENDING) << "the pipes stay valid";
  // Lets the post-reset transfer complete before the port is cycled.
  RunFrames(4);

  // A cycle takes the device away (it is re-enumerated elsewhere); the port then reports it gone.
  UsbRequest cycle;
  cycle.ioControlCode = IOCTL_INTERNAL_USB_CYCLE_PORT;
  EXPECT_EQ(bus_->Submit(cycle), STATUS_SUCCESS);
  // After a cycle the device is no longer plugged, and the bus counts the cycle.
  EXPECT_FALSE(bus_->IsPlugged());
  EXPECT_EQ(bus_->Counters().cycles, 1u);
  EXPECT_EQ(bus_->Submit(port), STATUS_SUCCESS);
  EXPECT_EQ(bits, 0u);
}

TEST_F(BusFaults, AbortPipeCancelsInOrder) {
  USBD_PIPE_HANDLE out = FullSpeedPlayback();
  std::vector<int> order;
  IsoCall a(out, false, Sizes(10, 192)), b(out, false, Sizes(10, 192));
  a.id = 1;
  b.id = 2;
  a.order = b.order = &order;
  ASSERT_EQ(Submit(a), STATUS_PENDING);
  ASSERT_EQ(Submit(b), STATUS_PENDING);
  Call abort;
  abort.urb()->UrbPipeRequest.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
  abort.urb()->UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
  abort.urb()->UrbPipeRequest.PipeHandle = out;
  // Aborting completes every pending transfer on the pipe before Submit returns, in submission
  // order.
  EXPECT_EQ(Submit(abort), STATUS_SUCCESS);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(a.request.status, STATUS_CANCELLED);
  EXPECT_EQ(bus_->PendingCount(), 0u);
  Call stale;
  stale.urb()->UrbPipeRequest = abort.urb()->UrbPipeRequest;
  // A handle that no interface selection returned is refused with an invalid-pipe status.
  stale.urb()->UrbPipeRequest.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(0x7);
  EXPECT_EQ(Submit(stale), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(stale.urb()->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

// --- Selective suspend ---

std::atomic<int> g_idleCalls{0};
// Records the IRQL the idle callback runs at, through the context pointer, and counts the call
// atomically so another thread can poll for it.
void OnIdle(PVOID context) {
  *static_cast<KIRQL*>(context) = KeGetCurrentIrql();  // before the count the test waits for
  ++g_idleCalls;
}

TEST_F(BusTest, IdleRequestCallsBackAndCompletesOnResumeOrCancel) {
  PlugDevice(SmallUac1Device());
  g_idleCalls = 0;
  // HIGH_LEVEL is a sentinel: the callback has to overwrite it with the level it really runs at.
  KIRQL irql = HIGH_LEVEL;
  USB_IDLE_CALLBACK_INFO info{&OnIdle, &irql};
  Call idle;
  idle.request.ioControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
  idle.request.argument1 = &info;
  ASSERT_EQ(Submit(idle), STATUS_PENDING);
  // The callback runs asynchronously, so the test waits for it rather than running frames.
  ASSERT_TRUE(qm::test::WaitUntil([] { return g_idleCalls.load() == 1; }));
  EXPECT_EQ(irql, PASSIVE_LEVEL);
  Call second;
  second.request.ioControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
  second.request.argument1 = &info;
  // A second idle request while one is pending is refused as busy and is not called back.
  EXPECT_EQ(Submit(second), STATUS_DEVICE_BUSY);
  EXPECT_EQ(idle.completions, 0);
  // Resuming completes the pending idle request with success.
  bus_->Resume();
  EXPECT_EQ(idle.completions, 1);
  EXPECT_EQ(idle.request.status, STATUS_SUCCESS);

  Call cancelled;
  cancelled.request.ioControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
  cancelled.request.argument1 = &info;
  ASSERT_EQ(Submit(cancelled), STATUS_PENDING);
  ASSERT_TRUE(qm::test::WaitUntil([] { return g_idleCalls.load() == 2; }));
  // An idle request already called back can still be cancelled.
  EXPECT_TRUE(bus_->Cancel(cancelled.request));
  EXPECT_EQ(cancelled.request.status, STATUS_CANCELLED);

  bus_->FailIdleRequests(STATUS_NOT_SUPPORTED);
  Call refused;
  refused.request.ioControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
  refused.request.argument1 = &info;
  // With idle requests set to fail, the request is completed at once with that status and the
  // callback is never called.
  EXPECT_EQ(Submit(refused), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(refused.completions, 1);
  EXPECT_EQ(g_idleCalls.load(), 2);
}

// --- The bus interface ---

TEST_F(BusTest, BusInterfaceVersionOneAndItsFrameCounter) {
  PlugDevice(SmallUac2Device());
  USB_BUS_INTERFACE_USBDI_V1 bus{};
  // Querying the interface takes one reference, counted by the bus.
  ASSERT_EQ(bus_->QueryBusInterface(&bus, sizeof bus, USB_BUSIF_USBDI_VERSION_1), STATUS_SUCCESS);
  EXPECT_EQ(bus.Size, sizeof bus);
  EXPECT_EQ(bus.Version, USB_BUSIF_USBDI_VERSION_1);
  EXPECT_EQ(bus_->Counters().interfaceReferences, 1);
  EXPECT_TRUE(bus.IsDeviceHighSpeed(bus.BusContext));
  ULONG first = 0, later = 0;
  ASSERT_EQ(bus.QueryBusTime(bus.BusContext, &first), STATUS_SUCCESS);
  RunFrames(5);
  ASSERT_EQ(bus.QueryBusTime(bus.BusContext, &later), STATUS_SUCCESS);
  // QueryBusTime advances one per 1 ms frame even on a high-speed device.
  EXPECT_EQ(later - first, 5u) << "1 ms frames, also at high speed";
  USBD_VERSION_INFORMATION version{};
  bus.GetUSBDIVersion(bus.BusContext, &version, nullptr);
  EXPECT_EQ(version.Supported_USB_Version, 0x200u);
  bus.InterfaceReference(bus.BusContext);
  bus.InterfaceDereference(bus.BusContext);
  // One reference added and two released bring the count back from 1 to 0, dropping the one the
  // query took.
  bus.InterfaceDereference(bus.BusContext);
  EXPECT_EQ(bus_->Counters().interfaceReferences, 0);

  // Only versions 0 and 1 are offered.
  EXPECT_EQ(bus_->QueryBusInterface(&bus, sizeof bus, 2), STATUS_NOT_SUPPORTED);
  // 64 bytes is too small for version 1 but enough for version 0, whose Size is then reported as
  // 64.
  EXPECT_EQ(bus_->QueryBusInterface(&bus, 64, USB_BUSIF_USBDI_VERSION_1), STATUS_NOT_SUPPORTED);
  ASSERT_EQ(bus_->QueryBusInterface(&bus, 64, USB_BUSIF_USBDI_VERSION_0), STATUS_SUCCESS);
  EXPECT_EQ(bus.Size, 64);
  // Releases the reference taken by the version 0 query.
  bus.InterfaceDereference(bus.BusContext);

  bus_->Unplug();
  PlugDevice(SmallUac1Device());
  ASSERT_EQ(bus_->QueryBusInterface(&bus, sizeof bus, USB_BUSIF_USBDI_VERSION_1), STATUS_SUCCESS);
  // The replugged full-speed device is reported as not high speed.
  EXPECT_FALSE(bus.IsDeviceHighSpeed(bus.BusContext));
  bus.InterfaceDereference(bus.BusContext);
}

TEST_F(BusTest, FrameNumbersWrapAroundTheirBase) {
  // 0xFFFFFFF0 + 0x20 wraps modulo 2^32 to 0x10.
  bus_->SetFrameNumberBase(0xFFFFFFF0);
  PlugDevice(SmallUac1Device());
  EXPECT_EQ(bus_->CurrentFrame(), 0xFFFFFFF0u);
  RunFrames(0x20);
  EXPECT_EQ(bus_->CurrentFrame(), 0x10u);
}

}  // namespace
}  // namespace qm::usb::test
