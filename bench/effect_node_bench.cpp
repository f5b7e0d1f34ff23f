// The whole render path of the headset's stream with an effect node switched on: the transfer's
// 8-channel 16-bit PCM at 48 kHz copied in, the engine's conversion to float, the processing nodes
// (software volume at -6 dB, an unmuted software mute, then the headphone or virtual-surround node),
// the conversion back, and the stream's limiter pass over the outgoing data (to float, limit, back),
// per transfer size. The peer is the same path without the effect node. The same path also runs on
// the headset chip's own render stream (Q1B1): its engine processes the transfer and its submission
// step limits the eight channels and packs the first two for the wire. Reports the multiple of real
// time; fails when a call allocates.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_main.h"
#include "driver/common/KTL/DspLimiter.h"
#include "driver/effect_nodes.h"
#include "driver/fake/fake_device.h"
#include "driver/new_object.h"
#include "driver/usb/chip_streams.h"
#include "platform/dsp/memory.h"
#include "platform/kernel/pool.h"

namespace {

constexpr ULONG kRate = 48000;
constexpr USHORT kChannels = 8;
constexpr USHORT kBits = 16;
constexpr ULONG kTag = PoolTag("Bnch");

enum class Effect { kNone, kHeadphone, kSurround };
enum class Stream { kEngine, kQ1B1 };

// The Q1B1 stream with its submission step reachable: the limiter and the two-channel packing.
class BenchQ1B1Stream : public CQ1B1RenderStream {
 public:
  using CQ1B1RenderStream::CQ1B1RenderStream;
  using CQ1B1RenderStream::PrepareRenderTransfer;
};

// One transfer of the stream: an isochronous URB of one packet per millisecond over the data.
struct Q1B1Transfer {
  std::vector<UCHAR> urb;
  UsbTransferContext context{};
  void Prepare(UCHAR* data, ULONG frames, ULONG block) {
    const ULONG packets = std::max<ULONG>(1, frames / 48);
    urb.assign(UsbStreamIsoUrbBytes(packets), 0);
    context.urb = reinterpret_cast<PURB>(urb.data());
    context.data = data;
    context.bytes = frames * block;
  }
  void Reset(ULONG frames, ULONG block) {
    auto& t = context.urb->UrbIsochronousTransfer;
    const ULONG packets = std::max<ULONG>(1, frames / 48);
    t.NumberOfPackets = packets;
    for (ULONG i = 0; i < packets; ++i) {
      t.IsoPacket[i].Offset = i * (frames / packets) * block;
      t.IsoPacket[i].Length = (frames / packets) * block;
    }
    t.TransferBufferLength = frames * block;
  }
};

// The stream's limiter step: the transfer to float in pieces of 512 frames, limited, back.
class StreamLimiterPass {
 public:
  bool Init(const EngineFormat& format) {
    format_ = format;
    if (!limiter_.Allocate()) return false;
    limiter_.SetMode(0);
    limiter_.SetGain(1.0f);
    limiter_.SetThreshold(1.0f);
    qm::ktl::WaveFormatExtensible ktl;
    qm::ktl::ReadWaveFormat(reinterpret_cast<const uint8_t*>(&format), sizeof format, &ktl);
    limiter_.SetFormat(ktl);
    for (ULONG c = 0; c < kChannels; ++c) channels_[c] = planes_[c];
    return true;
  }
  void Run(UCHAR* data, ULONG frames) {
    const ULONG block = format_.Format.nBlockAlign;
    for (ULONG done = 0; done < frames;) {
      const ULONG n = std::min(frames - done, ENGINE_CHUNK_FRAMES);
      UCHAR* piece = data + size_t{done} * block;
      ConvertPcmToFloat(piece, channels_, work_, n, &format_);
      limiter_.Process(channels_, n);
      ConvertFloatToPcm(piece, channels_, work_, n, &format_);
      done += n;
    }
  }

 private:
  EngineFormat format_{};
  CDspLimiter limiter_;
  float work_[ENGINE_CHUNK_FRAMES * ENGINE_MAX_CHANNELS] = {};
  float planes_[kChannels][ENGINE_CHUNK_FRAMES] = {};
  float* channels_[kChannels] = {};
};

void RenderPath(benchmark::State& state, Effect effect, Stream kind = Stream::kEngine) {
  const ULONG frames = static_cast<ULONG>(state.range(0));
  qm::ktl::InstallKitMemoryHooks();
  auto* entity = NewCountedObject<CFakeEntity>(NonPagedPool, kTag, nullptr, 1);
  entity->AddControl(FU_VENDOR_VOLUME_CONTROL, kChannels, -6 * 65536, 0, -96 * 65536, 256);
  entity->AddControl(FU_VENDOR_EFFECT_CONTROL_1, 1, 0);
  entity->AddControl(FU_VENDOR_EFFECT_CONTROL_2, 1, 0);
  auto* volume = NewCountedObject<CProcessVolumeNode>(NonPagedPool, kTag, nullptr, 2);
  auto* mute = NewCountedObject<CProcessMuteNode>(NonPagedPool, kTag, nullptr, 3);
  BenchQ1B1Stream* q1b1 = nullptr;
  CStreamEngine* engine = nullptr;
  if (kind == Stream::kQ1B1) {
    q1b1 = NewCountedObject<BenchQ1B1Stream>(NonPagedPool, kTag, nullptr, 1u, 0u);
    engine = q1b1;
  } else {
    engine = NewCountedObject<CStreamEngine>(NonPagedPool, kTag, nullptr, 0);
  }
  CFadingEffectNode* node = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  if (effect == Effect::kHeadphone) {
    auto* headphone = NewCountedObject<CHeadphoneNode>(NonPagedPool, kTag, nullptr, 4);
    status = headphone->Init(entity, FU_VENDOR_EFFECT_CONTROL_1, nullptr);
    node = headphone;
  } else if (effect == Effect::kSurround) {
    auto* surround = NewCountedObject<CVirtualSurroundNode>(NonPagedPool, kTag, nullptr, 4);
    status = surround->Init(entity, FU_VENDOR_EFFECT_CONTROL_2, nullptr);
    node = surround;
  }
  const EngineFormat format = FakeFormat(kRate, kBits, kChannels);
  auto limiter = std::make_unique<StreamLimiterPass>();
  if (!NT_SUCCESS(status) || !NT_SUCCESS(volume->InitFromFeatureUnit(entity, FU_VENDOR_VOLUME_CONTROL, nullptr)) ||
      !NT_SUCCESS(mute->Init(1, 1)) ||
      !NT_SUCCESS(q1b1 ? q1b1->CUsbStream::Init(ENGINE_DIRECTION_RENDER, nullptr) : engine->Init(ENGINE_DIRECTION_RENDER)) ||
      !NT_SUCCESS(engine->AllocateBuffers()) || !NT_SUCCESS(engine->AddNode(volume)) ||
      !NT_SUCCESS(engine->AddNode(mute)) || (node && !NT_SUCCESS(engine->AddNode(node))) || !limiter->Init(format)) {
    state.SkipWithError("set-up failed");
    return;
  }
  engine->SetCurrentFormat(format);
  if (q1b1) {
    // What Run gives the stream's limiter.
    if (!q1b1->Limiter() || !q1b1->Limiter()->allocated()) {
      state.SkipWithError("the stream has no limiter");
      return;
    }
    qm::ktl::WaveFormatExtensible ktl;
    qm::ktl::ReadWaveFormat(reinterpret_cast<const uint8_t*>(&format), sizeof format, &ktl);
    q1b1->Limiter()->SetFormat(ktl);
  }
  if (node) {
    // What the stream does when it runs: the format to the node; the switch on.
    node->SetFormat(&format);
    node->SetValue(1);
  }
  std::vector<UCHAR> source(size_t{frames} * format.Format.nBlockAlign);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<UCHAR>(i * 31 + 7);
  std::vector<UCHAR> transfer(source.size());
  Q1B1Transfer wire;
  wire.Prepare(transfer.data(), frames, format.Format.nBlockAlign);

  // One call first so the switch's fade is done and every lazy set-up has happened.
  std::memcpy(transfer.data(), source.data(), source.size());
  KIRQL old = KeRaiseIrqlToDpcLevel();
  engine->ProcessBuffer(transfer.data(), static_cast<ULONG>(transfer.size()));
  const uint64_t attempts = qm::kernel::PoolAllocationAttempts();
  for (auto _ : state) {
    std::memcpy(transfer.data(), source.data(), source.size());
    benchmark::DoNotOptimize(engine->ProcessBuffer(transfer.data(), static_cast<ULONG>(transfer.size())));
    if (q1b1) {
      wire.Reset(frames, format.Format.nBlockAlign);
      q1b1->PrepareRenderTransfer(&wire.context);
    } else {
      limiter->Run(transfer.data(), frames);
    }
    benchmark::ClobberMemory();
  }
  KeLowerIrql(old);
  if (qm::kernel::PoolAllocationAttempts() != attempts) state.SkipWithError("the render path allocated");
  if (node && node->ActiveValue() != 1) state.SkipWithError("the effect never switched on");

  qm::bench::SetWork(state, "frame8", frames, kRate);
  static_cast<IStreamEngine*>(engine)->Release();
  if (node) static_cast<ITopoNode*>(node)->Release();
  static_cast<ITopoNode*>(mute)->Release();
  static_cast<ITopoNode*>(volume)->Release();
  entity->NonDelegatingRelease();
  qm::dsp::ResetMemoryHooks();
}

void BM_RenderPathHeadphone(benchmark::State& state) { RenderPath(state, Effect::kHeadphone); }
void BM_RenderPathSurround(benchmark::State& state) { RenderPath(state, Effect::kSurround); }
void BM_RenderPathPlain(benchmark::State& state) { RenderPath(state, Effect::kNone); }
void BM_Q1B1RenderHeadphone(benchmark::State& state) { RenderPath(state, Effect::kHeadphone, Stream::kQ1B1); }
void BM_Q1B1RenderSurround(benchmark::State& state) { RenderPath(state, Effect::kSurround, Stream::kQ1B1); }
void BM_Q1B1RenderPlain(benchmark::State& state) { RenderPath(state, Effect::kNone, Stream::kQ1B1); }
BENCHMARK(BM_RenderPathHeadphone)->ArgName("frames")->Arg(48)->Arg(480)->Arg(1000);
BENCHMARK(BM_RenderPathSurround)->ArgName("frames")->Arg(48)->Arg(480)->Arg(1000);
BENCHMARK(BM_RenderPathPlain)->ArgName("frames")->Arg(48)->Arg(480)->Arg(1000);
BENCHMARK(BM_Q1B1RenderHeadphone)->ArgName("frames")->Arg(48)->Arg(480);
BENCHMARK(BM_Q1B1RenderSurround)->ArgName("frames")->Arg(48)->Arg(480);
BENCHMARK(BM_Q1B1RenderPlain)->ArgName("frames")->Arg(48)->Arg(480);

}  // namespace

int main(int argc, char** argv) {
  return qm::bench::Main(argc, argv,
                         {{"BM_RenderPathHeadphone", "BM_RenderPathPlain"},
                          {"BM_RenderPathSurround", "BM_RenderPathPlain"},
                          {"BM_Q1B1RenderHeadphone", "BM_Q1B1RenderPlain"},
                          {"BM_Q1B1RenderSurround", "BM_Q1B1RenderPlain"}});
}
