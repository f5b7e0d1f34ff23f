// Cost of the headphone effects per frame and as a multiple of real time, and our partitioned
// convolution against zita-convolver with the same filters, run the two ways its users run it.
// Units: a frame8 is one sample of each of eight channels, a frame6 one of each of six.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <zita-convolver.h>

#include <memory>
#include <random>
#include <vector>

#include "bench/bench_main.h"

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
    for (auto& ch : data) ptrs.push_back(ch.data());
  }
  std::vector<std::vector<float>> data;
  std::vector<float*> ptrs;
};

// Render buffers for effects that work in place, prepared ahead in batches: each iteration takes a
// fresh buffer, and one pause per batch refills them all (a pause costs more than a refill, so one
// per buffer would distort what it excludes).
class Stream {
 public:
  static constexpr size_t kBatch = 16;
  Stream(size_t channels, size_t frames) : source_(channels, frames) {
    for (size_t b = 0; b < kBatch; ++b) buffers_.emplace_back(source_.data);
    for (auto& buffer : buffers_) {
      ptrs_.emplace_back();
      for (auto& ch : buffer) ptrs_.back().push_back(ch.data());
    }
  }
  float* const* Next(benchmark::State& state) {
    if (next_ == kBatch) {
      state.PauseTiming();
      for (auto& buffer : buffers_)
        for (size_t c = 0; c < buffer.size(); ++c) std::copy(source_.data[c].begin(), source_.data[c].end(), buffer[c].begin());
      state.ResumeTiming();
      next_ = 0;
    }
    return ptrs_[next_++].data();
  }

 private:
  Channels source_;
  std::vector<std::vector<std::vector<float>>> buffers_;
  std::vector<std::vector<float*>> ptrs_;
  size_t next_ = kBatch;
};

qm::ktl::WaveFormatExtensible Format(uint32_t rate, uint16_t channels) {
  qm::ktl::WaveFormatExtensible f;
  f.wFormatTag = qm::ktl::WAVE_FORMAT_IEEE_FLOAT;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = 32;
  return f;
}


void BM_Limiter8(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  CDspLimiter limiter;
  limiter.Allocate();
  limiter.SetGain(2.0f);
  limiter.SetFormat(Format(rate, 8));
  Stream stream(8, kBuffer);
  for (auto _ : state) {
    float* const* ch = stream.Next(state);
    limiter.Process(ch, kBuffer);
    benchmark::DoNotOptimize(ch[0][0]);
  }
  qm::bench::SetWork(state, "frame8", kBuffer, rate);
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
  qm::bench::SetWork(state, "frame8", kBuffer, rate);
}

void BM_VirtualSurround(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  CVirtualSurround vs;
  vs.SetFormat(Format(rate, 8));
  vs.SetEnable(1);
  Stream stream(8, kBuffer);
  for (auto _ : state) {
    float* const* ch = stream.Next(state);
    vs.Process(ch, kBuffer);
    benchmark::DoNotOptimize(ch[0][0]);
  }
  qm::bench::SetWork(state, "frame8", kBuffer, rate);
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
  Stream stream(8, kBuffer);
  Channels out(2, kBuffer);
  for (auto _ : state) {
    float* const* ch = stream.Next(state);
    limiter.Process(ch, kBuffer);
    effect->Process(ch, out.ptrs.data(), kBuffer);
    vs.Process(ch, kBuffer);
    benchmark::DoNotOptimize(ch[0][0]);
  }
  qm::bench::SetWork(state, "frame8", kBuffer, rate);
}

// The surround engine's converters on one 512-sample stream block: the eight inputs down and the
// two outputs up (factor 1: the quarter-rate low-pass at 48 kHz; factor 2: 96 kHz). A frame8 is
// one stream frame of the eight inputs.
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
  qm::bench::SetWork(state, "frame8", block, factor == 1 ? 48000 : 96000);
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
  qm::bench::SetWork(state, "frame6", 512, 44100);
}

// zita-convolver with the same filters: five sources through their heads and the mono sum through
// the tail delayed by the head length, vectorised (OPT_VECTOR_MODE) as its users run it, in one of
// two set-ups:
enum class Zita {
  // uniform 512-sample partitions, all processed in the calling thread (one level, no threads);
  kUniformCallerThread,
  // its usual non-uniform partitioning (512 up to 8192 samples): the first level in the calling
  // thread, the longer ones in its own threads. process(true) waits for them when their output is
  // due, and the benchmark counts the CPU time of every thread.
  kNonUniformThreads,
};

void BM_ConvolutionZita(benchmark::State& state, Zita setup) {
  Convproc conv;
  conv.set_options(Convproc::OPT_FFTW_MEASURE | Convproc::OPT_VECTOR_MODE);
  const uint32_t taillen = static_cast<uint32_t>(qm::ktl::tables::TailLength(kTailSet));
  const uint32_t maxpart = setup == Zita::kUniformCallerThread ? 512 : Convproc::MAXPART;
  if (conv.configure(6, 2, 1024 + taillen, 512, 512, maxpart, 0.0f) != 0) {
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
  // Ordinary scheduling: real-time priorities need privileges a benchmark should not ask for.
  if (conv.start_process(0, SCHED_OTHER) != 0) {
    state.SkipWithError("zita start_process failed");
    return;
  }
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
  qm::bench::SetWork(state, "frame6", 512, 44100);
}

}  // namespace

BENCHMARK(BM_Limiter8)->Arg(44100)->Arg(48000)->Arg(96000);
BENCHMARK(BM_HeadphoneEffect)->Arg(44100)->Arg(48000)->Arg(96000);
BENCHMARK(BM_VirtualSurround)->Arg(44100)->Arg(48000)->Arg(96000);
BENCHMARK(BM_Chain)->Arg(44100)->Arg(48000)->Arg(96000);
BENCHMARK(BM_Converters)->Arg(1)->Arg(2);
// Process CPU time for all three: the threaded set-up's work is spread over threads.
BENCHMARK(BM_ConvolutionOurs)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_ConvolutionZita, vector_uniform512_caller_thread, Zita::kUniformCallerThread)
    ->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_ConvolutionZita, vector_nonuniform_threads, Zita::kNonUniformThreads)->MeasureProcessCPUTime();

int main(int argc, char** argv) {
  return qm::bench::Main(argc, argv, {{"BM_ConvolutionOurs", "BM_ConvolutionZita"}});
}
