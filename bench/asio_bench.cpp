// The low-latency path's buffer service per buffer switch: the driver started on the simulated
// headset, a client that created buffers for both engines (48 kHz, 16-bit stereo out and mono in)
// and started; one switch is what the streams ask of the service for one transfer of each engine:
// the speaker's render data and its completion, the microphone's capture data and its completion,
// which signals the client's event. Per transfer size (1, 2 and 5 ms: the buffer sizes that pick
// them). The peer copies the same bytes with nothing else: the service's own cost is the difference.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_main.h"
#include "driver/fake/fake_asio.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/timer.h"

namespace {

constexpr ULONG kRate = 48000;

ULONG BufferFramesFor(ULONG msPerTransfer) { return msPerTransfer == 1 ? 288 : msPerTransfer == 2 ? 480 : 1920; }

// state.range(0): milliseconds per transfer.
void BM_BufferSwitch(benchmark::State& state) {
  const ULONG ms = static_cast<ULONG>(state.range(0));
  qm::win::VirtualClock clock;
  qm::kernel::SetKernelClock(&clock);
  qm::kernel::RegistryReset();
  {
    FakeAsioHost host(clock);
    AsioUserClient client(u"bench.exe");
    if (!NT_SUCCESS(host.Start()) || !NT_SUCCESS(client.Open(host.AsioLink()))) {
      state.SkipWithError("set-up failed");
      return;
    }
    std::vector<uint8_t> request = AsioUlongs({0, 3, BufferFramesFor(ms), 0, 0, 0, 1, 1, 0});
    std::vector<uint8_t> addresses(16), none;
    HANDLE event = client.NewEvent();
    if (!NT_SUCCESS(client.Control(IOCTL_ASIO_CREATE_BUFFERS, request, addresses).status) ||
        !NT_SUCCESS(client.Control(IOCTL_ASIO_START, client.HandleBytes(event), none).status)) {
      state.SkipWithError("create or start failed");
      return;
    }
    CAsioService& service = host.Adapter()->Asio();
    const AsioChannel* speaker = service.Channel(0);
    const AsioChannel* microphone = service.Channel(1);
    std::vector<uint8_t> renderTransfer(size_t{kRate} / 1000 * ms * 4), captureTransfer(size_t{kRate} / 1000 * ms * 2, 0x5A);
    StreamNotification notifications[4] = {};
    notifications[0].client = speaker->client;
    notifications[0].code = STREAM_NOTIFY_RENDER_DATA;
    notifications[0].data = {renderTransfer.data(), static_cast<ULONG>(renderTransfer.size())};
    notifications[1].client = speaker->client;
    notifications[1].code = STREAM_NOTIFY_TRANSFER_DONE;
    notifications[2].client = microphone->client;
    notifications[2].code = STREAM_NOTIFY_CAPTURE_DATA;
    notifications[2].data = {captureTransfer.data(), static_cast<ULONG>(captureTransfer.size())};
    notifications[3].client = microphone->client;
    notifications[3].code = STREAM_NOTIFY_TRANSFER_DONE;
    PKEVENT kernelEvent = client.Event(event);
    KIRQL old = KeRaiseIrqlToDpcLevel();
    for (auto _ : state) {
      for (const StreamNotification& n : notifications) CAsioService::BufferService(&service, const_cast<StreamNotification*>(&n), nullptr);
      KeResetEvent(kernelEvent);
      benchmark::ClobberMemory();
    }
    KeLowerIrql(old);
    qm::bench::SetWork(state, "switch", 1, 1000.0 / ms);
    client.Control(IOCTL_ASIO_STOP, {}, none);
    client.Close();
  }
  qm::kernel::WaitForWorkItems();
  qm::kernel::SetKernelClock(nullptr);
}
BENCHMARK(BM_BufferSwitch)->ArgName("ms")->Arg(1)->Arg(2)->Arg(5);

// The same bytes copied between two rings and a transfer, with wrapping, and nothing else.
void BM_PlainCopy(benchmark::State& state) {
  const size_t ms = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> renderRing(kRate * 4 * 40 / 1000, 1), captureRing(kRate * 2 * 40 / 1000);
  std::vector<uint8_t> renderTransfer(kRate / 1000 * ms * 4), captureTransfer(kRate / 1000 * ms * 2, 0x5A);
  size_t renderAt = 0, captureAt = 0;
  for (auto _ : state) {
    const size_t r = std::min(renderTransfer.size(), renderRing.size() - renderAt);
    std::memcpy(renderTransfer.data(), renderRing.data() + renderAt, r);
    std::memcpy(renderTransfer.data() + r, renderRing.data(), renderTransfer.size() - r);
    renderAt = (renderAt + renderTransfer.size()) % renderRing.size();
    const size_t c = std::min(captureTransfer.size(), captureRing.size() - captureAt);
    std::memcpy(captureRing.data() + captureAt, captureTransfer.data(), c);
    std::memcpy(captureRing.data(), captureTransfer.data() + c, captureTransfer.size() - c);
    captureAt = (captureAt + captureTransfer.size()) % captureRing.size();
    benchmark::DoNotOptimize(renderTransfer.data());
    benchmark::ClobberMemory();
  }
  qm::bench::SetWork(state, "switch", 1, 1000.0 / static_cast<double>(ms));
}
BENCHMARK(BM_PlainCopy)->ArgName("ms")->Arg(1)->Arg(2)->Arg(5);

}  // namespace

int main(int argc, char** argv) { return qm::bench::Main(argc, argv, {{"BM_BufferSwitch", "BM_PlainCopy"}}); }
