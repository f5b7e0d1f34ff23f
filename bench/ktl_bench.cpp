// Cost of the headphone effects per sample and as a real-time factor, and our partitioned
// convolution against zita-convolver with the same filters and partition size.
#include <benchmark/benchmark.h>
#include <zita-convolver.h>

#include <memory>
#include <random>
#include <vector>

#include "driver/common/KTL/DspLimiter.h"
#include "driver/common/KTL/HeadphoneEffect.h"
#include "driver/common/KTL/KtlTables.h"
#include "driver/common/KTL/SRC.h"
#include "driver/common/KTL/VirtualSurround.h"

namespace {

namespace L = qm::ktl::layout;
constexpr uint32_t kBuffer = 480;  // frames per render buffer (10 ms at 48 kHz)

struct Channels {
  Channels(size_t count, size_t frames) : data(count, std::vector<float>(frames)) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    for (auto& ch : data)
      for (auto& v : ch) v = d(rng);
    source = data;
    for (auto& ch : data) ptrs.push_back(ch.data());
  }
  void Refill() {
    for (size_t c = 0; c < data.size(); ++c) std::copy(source[c].begin(), source[c].end(), data[c].begin());
  }
  std::vector<std::vector<float>> data, source;
  std::vector<float*> ptrs;
};

qm::ktl::WaveFormatExtensible Format(uint32_t rate, uint16_t channels) {
  qm::ktl::WaveFormatExtensible f;
  f.wFormatTag = qm::ktl::WAVE_FORMAT_IEEE_FLOAT;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = 32;
  return f;
}

void Report(benchmark::State& state, uint32_t rate, uint64_t framesPerIteration) {
  const double frames = static_cast<double>(framesPerIteration) * static_cast<double>(state.iterations());
  state.counters["ns_per_sample"] = benchmark::Counter(frames / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["x_realtime"] = benchmark::Counter(frames / rate, benchmark::Counter::kIsRate);
}

void BM_Limiter8(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  CDspLimiter limiter;
  limiter.Allocate();
  limiter.SetGain(2.0f);
  limiter.SetFormat(Format(rate, 8));
  Channels ch(8, kBuffer);
  for (auto _ : state) {
    limiter.Process(ch.ptrs.data(), kBuffer);
    benchmark::DoNotOptimize(ch.ptrs[0][0]);
  }
  Report(state, rate, kBuffer);
}

void BM_HeadphoneEffect(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  auto effect = std::make_unique<CHeadphoneEffect>();
  effect->SetFormat(rate, 7);
  Channels ch(8, kBuffer), out(2, kBuffer);
  for (auto _ : state) {
    effect->Process(ch.ptrs.data(), out.ptrs.data(), kBuffer);
    benchmark::DoNotOptimize(out.ptrs[0][0]);
  }
  Report(state, rate, kBuffer);
}

void BM_VirtualSurround(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  CVirtualSurround vs;
  vs.SetFormat(Format(rate, 8));
  vs.SetEnable(1);
  Channels ch(8, kBuffer);
  for (auto _ : state) {
    state.PauseTiming();
    ch.Refill();
    state.ResumeTiming();
    vs.Process(ch.ptrs.data(), kBuffer);
    benchmark::DoNotOptimize(ch.ptrs[0][0]);
  }
  Report(state, rate, kBuffer);
}

// The three in a row on one 8-channel render buffer: limiter, headphone effect into its own
// two outputs, then virtual surround in place.
void BM_Chain(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  CDspLimiter limiter;
  limiter.Allocate();
  limiter.SetFormat(Format(rate, 8));
  auto effect = std::make_unique<CHeadphoneEffect>();
  effect->SetFormat(rate, 7);
  CVirtualSurround vs;
  vs.SetFormat(Format(rate, 8));
  vs.SetEnable(1);
  Channels ch(8, kBuffer), out(2, kBuffer);
  for (auto _ : state) {
    state.PauseTiming();
    ch.Refill();
    state.ResumeTiming();
    limiter.Process(ch.ptrs.data(), kBuffer);
    effect->Process(ch.ptrs.data(), out.ptrs.data(), kBuffer);
    vs.Process(ch.ptrs.data(), kBuffer);
    benchmark::DoNotOptimize(ch.ptrs[0][0]);
  }
  Report(state, rate, kBuffer);
}

// The surround engine's converters on one 512-sample stream block: the eight inputs down and the
// two outputs up (factor 1: the quarter-rate low-pass at 48 kHz; factor 2: 96 kHz).
void BM_Converters(benchmark::State& state) {
  const auto factor = static_cast<uint32_t>(state.range(0));
  const uint32_t block = 512 * factor;
  CSrc down[8], up[2];
  CSrc* downs[8];
  CSrc* ups[2] = {&up[0], &up[1]};
  for (int c = 0; c < 8; ++c) {
    down[c].Init(factor);
    downs[c] = &down[c];
  }
  up[0].Init(factor);
  up[1].Init(factor);
  Channels in(8, block), mid(8, 512), out(2, block);
  const float* ins[8];
  const float* mids[2] = {mid.ptrs[0], mid.ptrs[1]};
  for (int c = 0; c < 8; ++c) ins[c] = in.ptrs[c];
  for (auto _ : state) {
    CSrc::DownsampleGroup(downs, mid.ptrs.data(), ins, 8, block);
    CSrc::UpsampleGroup(ups, out.ptrs.data(), mids, 2, 512);
    benchmark::DoNotOptimize(out.ptrs[0][0]);
  }
  Report(state, factor == 1 ? 48000 : 96000, block);
}

// Head set of room code 3 and angle code 30 with its 7168-tap tail: the heaviest selection.
constexpr size_t kHeadSet = 0 * L::kAngles + 5;
constexpr size_t kTailSet = 0 * L::kTailColumns + 1;

void BM_ConvolutionOurs(benchmark::State& state) {
  auto fir = std::make_unique<CHeadphoneFir>();
  fir->Init();
  fir->SetRoomAndAngle(0, 30);
  Channels in(6, 512), out(2, 512);
  const float* ins[6];
  for (int c = 0; c < 6; ++c) ins[c] = in.ptrs[c];
  for (auto _ : state) {
    fir->Process(out.ptrs.data(), 2, ins, 6, 512);
    benchmark::DoNotOptimize(out.ptrs[0][0]);
  }
  Report(state, 44100, 512);
}

// zita-convolver with the same filters: five sources through their heads and the mono sum
// through the tail delayed by the head length, partitions of 512 processed in the calling thread.
void BM_ConvolutionZita(benchmark::State& state) {
  Convproc conv;
  conv.set_options(Convproc::OPT_FFTW_MEASURE);
  const uint32_t taillen = static_cast<uint32_t>(qm::ktl::tables::TailLength(kTailSet));
  if (conv.configure(6, 2, 1024 + taillen, 512, 512, 512, 1.0f) != 0) {
    state.SkipWithError("zita configure failed");
    return;
  }
  const float* head = qm::ktl::tables::HeadSet(kHeadSet);
  const float* tail = qm::ktl::tables::TailSet(kTailSet);
  std::vector<float> h(L::kHeadTaps);
  for (uint32_t s = 0; s < 5; ++s) {
    for (uint32_t ear = 0; ear < 2; ++ear) {
      for (size_t i = 0; i < h.size(); ++i) h[i] = 2.0f * head[(2 * s + ear) * L::kHeadTaps + i];
      conv.impdata_create(s, ear, 1, h.data(), 0, static_cast<int32_t>(h.size()));
    }
  }
  std::vector<float> t(taillen);
  for (uint32_t ear = 0; ear < 2; ++ear) {
    for (size_t i = 0; i < taillen; ++i) t[i] = 2.0f * tail[ear * taillen + i];
    conv.impdata_create(5, ear, 1, t.data(), 1024, static_cast<int32_t>(1024 + taillen));
  }
  conv.start_process(0, 0);
  Channels in(5, 512);
  for (auto _ : state) {
    float* mono = conv.inpdata(5);
    for (uint32_t s = 0; s < 5; ++s) {
      float* dst = conv.inpdata(s);
      std::copy(in.ptrs[s], in.ptrs[s] + 512, dst);
    }
    for (uint32_t i = 0; i < 512; ++i)
      mono[i] = in.ptrs[0][i] + in.ptrs[1][i] + in.ptrs[2][i] + in.ptrs[3][i] + in.ptrs[4][i];
    conv.process(true);
    benchmark::DoNotOptimize(conv.outdata(0)[0]);
  }
  conv.stop_process();
  conv.cleanup();
  Report(state, 44100, 512);
}

}  // namespace

BENCHMARK(BM_Limiter8)->Arg(44100)->Arg(48000)->Arg(96000);
BENCHMARK(BM_HeadphoneEffect)->Arg(44100)->Arg(48000)->Arg(96000);
BENCHMARK(BM_VirtualSurround)->Arg(44100)->Arg(48000)->Arg(96000);
BENCHMARK(BM_Chain)->Arg(44100)->Arg(48000)->Arg(96000);
BENCHMARK(BM_Converters)->Arg(1)->Arg(2);
BENCHMARK(BM_ConvolutionOurs);
BENCHMARK(BM_ConvolutionZita);

BENCHMARK_MAIN();
