// The USB stream tests' fixture: the adapter on a simulated device (usb_fixture.h), streams created
// on it as the device classes create them, and clients that fill render transfers with a
// sample-index ramp and collect what capture transfers bring, counting the notifications.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "driver/fake/fake_device.h"
#include "driver/new_object.h"
#include "driver/usb/uac2_stream.h"
#include "platform/kernel/timer.h"
#include "tests/driver/usb/usb_fixture.h"

namespace qm::driver_usb_test {

// One client of a stream.
struct TestClient {
  TestClient(CUsbStream* s, UsbStreamClient* c, const EngineFormat& f, ULONG subslot = 2)
      : stream(s), client(c), format(f), subslotBytes(subslot) {}

  CUsbStream* stream = nullptr;
  UsbStreamClient* client = nullptr;
  EngineFormat format{};
  ULONG subslotBytes = 2;
  uint64_t framesFilled = 0;     // render: ramp frames written into transfers
  std::vector<uint8_t> captured;  // capture: what code-4 notices brought
  uint64_t doneBytes = 0;
  ULONG notices[6] = {};
  NTSTATUS stoppedStatus = STATUS_SUCCESS;  // what a STREAM_NOTIFY_STOPPED said
  ULONG restarts = 0;
  ULONG lastMsPerTransfer = 0, lastTransfers = 0;
  // capture: where the first data after each restart notice lay
  std::vector<const void*> dataAfterRestart;
  bool awaitingData = false;

  static void Callback(PVOID context, PVOID argument1, PVOID) {
    auto* self = static_cast<TestClient*>(context);
    auto* n = static_cast<StreamNotification*>(argument1);
    if (n->client != self->client || n->code > STREAM_NOTIFY_STOPPED) return;
    switch (n->code) {
      case STREAM_NOTIFY_TRANSFER_DONE:
        self->doneBytes += n->done.bytes;
        break;
      case STREAM_NOTIFY_FORMAT:
        if (n->format.msPerTransfer & STREAM_NOTIFY_RESTART) {
          __atomic_add_fetch(&self->restarts, 1, __ATOMIC_SEQ_CST);
          self->awaitingData = true;
        }
        self->lastMsPerTransfer = n->format.msPerTransfer & ~STREAM_NOTIFY_RESTART;
        self->lastTransfers = n->format.transfers;
        break;
      case STREAM_NOTIFY_RENDER_DATA: {
        const ULONG block = self->format.Format.nBlockAlign;
        auto* data = static_cast<uint8_t*>(n->data.data);
        for (ULONG at = 0; at + block <= n->data.bytes; at += block)
          qm::usb::RampSample(self->framesFilled++, std::span<uint8_t>(data + at, block), self->subslotBytes);
        break;
      }
      case STREAM_NOTIFY_STOPPED:
        self->stoppedStatus = n->stopped.status;
        break;
      case STREAM_NOTIFY_CAPTURE_DATA: {
        auto* data = static_cast<uint8_t*>(n->data.data);
        self->captured.insert(self->captured.end(), data, data + n->data.bytes);
        if (self->awaitingData) self->dataAfterRestart.push_back(data);
        self->awaitingData = false;
        break;
      }
      default:
        break;
    }
    // Counted last and atomically: a test that waits for the count then sees what the notice brought.
    __atomic_add_fetch(&self->notices[n->code], 1, __ATOMIC_SEQ_CST);
  }

  NTSTATUS Register(ULONG key, ULONG msPerTransfer = 10, ULONG transfers = 10) {
    return static_cast<IUsbStream*>(stream)->RegisterClient(key, &format, msPerTransfer, transfers, Callback, this,
                                                            &client);
  }
  PVOID Id() const { return client ? client->registration : nullptr; }
};

class StreamTest : public UsbAdapterTest {
 protected:
  void TearDown() override {
    RunWithClock([&] {
      for (CUsbStream* s : streams_) static_cast<IUsbStream*>(s)->Release();
    }, std::chrono::milliseconds(1));
    streams_.clear();
    UsbAdapterTest::TearDown();
  }

  // Started as a plain audio-class device (the probe string names no chip).
  void StartDevice(qm::usb::UsbDescriptorSet set) {
    set.strings[0x50] = u"Plain";
    Plug(std::move(set));
    ASSERT_EQ(Start(), STATUS_SUCCESS);
  }
  IAdapterCommon* Adapter() const { return static_cast<IAdapterCommon*>(adapter_); }

  // A stream on the adapter as the device classes make one: Init with the direction and the device.
  template <class T, class... Args>
  T* NewStream(ULONG direction, Args... args) {
    T* stream = NewCountedObject<T>(NonPagedPool, PoolTag("Test"), nullptr, args...);
    EXPECT_NE(stream, nullptr);
    EXPECT_EQ(stream->Init(direction, Adapter()), STATUS_SUCCESS);
    EXPECT_EQ(stream->AllocateBuffers(), STATUS_SUCCESS);
    streams_.push_back(stream);
    return stream;
  }

  // Moves the virtual clock frame by frame.
  void Advance(int milliseconds) {
    for (int i = 0; i < milliseconds; ++i) clock_.Advance(std::chrono::milliseconds(1));
  }
  // Runs an operation that may wait for transfers while the clock moves.
  NTSTATUS Blocking(const std::function<NTSTATUS()>& operation) {
    NTSTATUS status = STATUS_SUCCESS;
    RunWithClock([&] { status = operation(); }, std::chrono::milliseconds(1));
    return status;
  }

  // The same on a system thread, for at most limit of virtual time: false when the operation had not
  // returned by then (the device is then pulled, which ends what it waits for, so the test fails
  // instead of hanging).
  bool BlockingWithin(const std::function<NTSTATUS()>& operation, std::chrono::milliseconds limit, NTSTATUS* status) {
    struct Run {
      const std::function<NTSTATUS()>& operation;
      NTSTATUS status = STATUS_PENDING;
      std::atomic<bool> done{false};
    } run{operation};
    HANDLE thread = nullptr;
    const NTSTATUS created = PsCreateSystemThread(&thread, 0, nullptr, nullptr, nullptr, [](PVOID context) {
      auto* r = static_cast<Run*>(context);
      r->status = r->operation();
      r->done = true;  // last: the record goes once this is seen
      PsTerminateSystemThread(STATUS_SUCCESS);
    }, &run);
    if (!NT_SUCCESS(created)) return false;
    ZwClose(thread);
    const bool inTime = AdvanceUntil([&] { return run.done.load(); }, limit);
    if (!inTime) {
      bus_->Unplug();
      // The thread holds run, on this frame: one still waiting cannot be left behind.
      if (!AdvanceUntil([&] { return run.done.load(); }, std::chrono::hours(1))) {
        std::fprintf(stderr, "BlockingWithin: the operation waits on after the device was pulled\n");
        std::abort();
      }
    }
    *status = run.status;
    return inTime;
  }

  // Register, acquire and start.
  void StartClient(TestClient& c, ULONG key = USB_CLIENT_KEY_WAVE, ULONG msPerTransfer = 10, ULONG transfers = 10) {
    auto* s = static_cast<IUsbStream*>(c.stream);
    ASSERT_EQ(c.Register(key, msPerTransfer, transfers), STATUS_SUCCESS);
    ULONG ms = 0, frame = 0;
    ASSERT_EQ(s->AcquireClient(c.Id(), &ms, &frame), STATUS_SUCCESS);
    // As the wave stream does: two frames after the one the acquisition reported.
    ASSERT_EQ(s->StartClient(c.Id(), frame + 2, &ms, nullptr), STATUS_SUCCESS);
  }
  // Stop, release and unregister.
  void EndClient(TestClient& c) {
    auto* s = static_cast<IUsbStream*>(c.stream);
    EXPECT_EQ(Blocking([&] { return s->StopClient(c.Id(), nullptr); }), STATUS_SUCCESS);
    EXPECT_EQ(Blocking([&] { return s->ReleaseClient(c.Id()); }), STATUS_SUCCESS);
    EXPECT_EQ(s->UnregisterClient(c.Id()), STATUS_SUCCESS);
    c.client = nullptr;
  }

  std::vector<CUsbStream*> streams_;
};

// How many leading frames of data (frames of frameBytes, subslots of subslotBytes) follow the ramp
// from firstFrame on.
inline uint64_t RampFrames(const std::vector<uint8_t>& data, ULONG frameBytes, ULONG subslotBytes, uint64_t firstFrame = 0) {
  std::vector<uint8_t> expected(frameBytes);
  uint64_t n = 0;
  for (size_t at = 0; at + frameBytes <= data.size(); at += frameBytes, ++n) {
    qm::usb::RampSample(firstFrame + n, expected, subslotBytes);
    if (std::memcmp(expected.data(), data.data() + at, frameBytes) != 0) break;
  }
  return n;
}

// The frames of data after its leading silence, and the ramp index the first of them holds (the
// first channel's subslot, little-endian, over the channel count).
inline std::vector<uint8_t> AfterSilence(const std::vector<uint8_t>& data, ULONG frameBytes, uint64_t* first,
                                         ULONG subslotBytes = 2) {
  size_t at = 0;
  while (at + frameBytes <= data.size() && std::all_of(data.begin() + static_cast<long>(at),
                                                       data.begin() + static_cast<long>(at + frameBytes),
                                                       [](uint8_t b) { return b == 0; }))
    at += frameBytes;
  uint64_t sample = 0;
  for (ULONG i = 0; i < subslotBytes && at + i < data.size(); ++i) sample |= uint64_t{data[at + i]} << (8 * i);
  *first = sample / (frameBytes / subslotBytes);
  return std::vector<uint8_t>(data.begin() + static_cast<long>(at), data.end());
}

}  // namespace qm::driver_usb_test
