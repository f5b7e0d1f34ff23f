// ProcessBuffer of a render engine with two processing nodes (software volume at -6 dB and an
// unmuted software mute) on 48 kHz, 8-channel PCM, per transfer size. Reports frames per second and
// seconds of audio per second (how many times faster than real time); fails when a call allocates.
#include <benchmark/benchmark.h>

#include <vector>

#include "driver/fake/fake_device.h"
#include "driver/new_object.h"
#include "driver/process_nodes.h"

namespace {

constexpr ULONG kRate = 48000;
constexpr USHORT kChannels = 8;


// state.range(0): frames per call; state.range(1): bits per sample.
void BM_ProcessBuffer(benchmark::State& state) {
  const ULONG frames = static_cast<ULONG>(state.range(0));
  const auto bits = static_cast<USHORT>(state.range(1));
  constexpr ULONG tag = PoolTag("Bnch");
  auto* entity = NewCountedObject<CFakeEntity>(NonPagedPool, tag, nullptr, 1);
  entity->AddControl(FU_VENDOR_VOLUME_CONTROL, kChannels, -6 * 65536, 0, -96 * 65536, 256);
  auto* volume = NewCountedObject<CProcessVolumeNode>(NonPagedPool, tag, nullptr, 2);
  auto* mute = NewCountedObject<CProcessMuteNode>(NonPagedPool, tag, nullptr, 3);
  auto* engine = NewCountedObject<CStreamEngine>(NonPagedPool, tag, nullptr, 0);
  if (!NT_SUCCESS(volume->InitFromFeatureUnit(entity, FU_VENDOR_VOLUME_CONTROL, nullptr)) ||
      !NT_SUCCESS(mute->Init(1, 1)) || !NT_SUCCESS(engine->Init(ENGINE_DIRECTION_RENDER)) ||
      !NT_SUCCESS(engine->AllocateBuffers()) || !NT_SUCCESS(engine->AddNode(volume)) ||
      !NT_SUCCESS(engine->AddNode(mute))) {
    state.SkipWithError("set-up failed");
    return;
  }
  engine->SetCurrentFormat(FakeFormat(kRate, bits, kChannels));
  std::vector<UCHAR> data(size_t{frames} * kChannels * bits / 8);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(i * 31 + 7);

  const uint64_t attempts = qm::kernel::PoolAllocationAttempts();
  KIRQL old = KeRaiseIrqlToDpcLevel();
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine->ProcessBuffer(data.data(), static_cast<ULONG>(data.size())));
    benchmark::ClobberMemory();
  }
  KeLowerIrql(old);
  if (qm::kernel::PoolAllocationAttempts() != attempts) state.SkipWithError("ProcessBuffer allocated");

  const double processed = static_cast<double>(state.iterations()) * frames;
  state.counters["frames/s"] = benchmark::Counter(processed, benchmark::Counter::kIsRate);
  state.counters["audio s/s"] = benchmark::Counter(processed / kRate, benchmark::Counter::kIsRate);
  static_cast<IStreamEngine*>(engine)->Release();
  static_cast<ITopoNode*>(mute)->Release();
  static_cast<ITopoNode*>(volume)->Release();
  entity->NonDelegatingRelease();
}
BENCHMARK(BM_ProcessBuffer)->ArgNames({"frames", "bits"})->ArgsProduct({{48, 480, 1000}, {16, 24, 32}});

}  // namespace

BENCHMARK_MAIN();
