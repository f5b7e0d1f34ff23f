/*
 * Runs Google Benchmark once per round through Collector, which wraps the console reporter, prints
 * the context only once and keeps per-iteration times for each benchmark, tagged with round and
 * repetition. After the last round, PrintSummary prints each benchmark's medians in first-seen
 * order. For each benchmark it shows time per work unit from the "<unit>/iter" counter that
 * SetWork sets, the multiple of real time from the "Hz" counter, and the medians of the other
 * counters. It then shows the ratio to each matching peer, paired by round and repetition.
 */
#include "bench/bench_main.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <malloc.h>
#include <unistd.h>

namespace qm::bench {
namespace {

// These names link SetWork's counters to PrintSummary, which finds them by the same suffix and
// key.
constexpr std::string_view kWorkSuffix = "/iter";
constexpr const char* kRateCounter = "Hz";

// One measurement of one benchmark: seconds per iteration and its counters.
struct Sample {
  // Round and repetition together pair a sample with the peer's sample from the same pass.
  int round = 0;
  int64_t repetition = 0;
  double cpu = 0;
  double real = 0;
  benchmark::UserCounters counters;
};

// Prints what the console reporter prints, its context once however many rounds run, and keeps
// every iteration run for the summary.
class Collector : public benchmark::ConsoleReporter {
 public:
  explicit Collector(OutputOptions options) : ConsoleReporter(options) {}
  // Later rounds report success without printing the context again.
  bool ReportContext(const Context& context) override {
    if (contextShown_) return true;
    contextShown_ = true;
    return ConsoleReporter::ReportContext(context);
  }
  // Aggregate rows, errored runs and zero-iteration runs are skipped. Times are per iteration: for
  // example, 0.5 s accumulated over 1000 iterations is stored as 0.5 ms.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      const std::string name = run.benchmark_name();
      if (std::find(order_.begin(), order_.end(), name) == order_.end()) order_.push_back(name);
      const auto iterations = static_cast<double>(run.iterations);
      samples_[name].push_back({round_, run.repetition_index, run.cpu_accumulated_time / iterations,
                                run.real_accumulated_time / iterations, run.counters});
    }
  }
  void NextRound() { ++round_; }
  // round_ starts at 0 and Main advances it before each round after the first, so this is the
  // round count.
  int rounds() const { return round_ + 1; }
  const std::vector<std::string>& order() const { return order_; }
  // Null for an unknown name; names in order_ always have samples, because both are filled
  // together.
  const std::vector<Sample>* Find(const std::string& name) const {
    const auto it = samples_.find(name);
    return it == samples_.end() ? nullptr : &it->second;
  }

 private:
  bool contextShown_ = false;
  int round_ = 0;
  std::vector<std::string> order_;
  std::map<std::string, std::vector<Sample>> samples_;
};

// Takes the values by copy so sorting leaves the caller's vector alone. An empty input gives 0,
// and an even count averages the middle pair: {1,3,4,10} gives 3.5.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// For example, 2.5e-5 prints as "25 us".
std::string Seconds(double s) {
  char out[32];
  if (s < 1e-6) std::snprintf(out, sizeof out, "%.3g ns", s * 1e9);
  else if (s < 1e-3) std::snprintf(out, sizeof out, "%.3g us", s * 1e6);
  else if (s < 1) std::snprintf(out, sizeof out, "%.3g ms", s * 1e3);
  else std::snprintf(out, sizeof out, "%.3g s", s);
  return out;
}

std::string Number(double v) {
  char out[32];
  // 1234.6 prints as "1235", and 12.345 as "12.3".
  std::snprintf(out, sizeof out, v >= 1000 ? "%.0f" : "%.3g", v);
  return out;
}

// True when a run of the peer, named peer + peerRest, does the job of ours + ourRest: the same
// rest, or the rest after a further component of the peer's own ("/variant" + rest).
bool SameJob(std::string_view ourRest, std::string_view peerRest) {
  if (peerRest == ourRest) return true;
  // Because ourRest starts with '/', the suffix match falls on a component boundary:
  // "/threads/process_time" matches "/process_time", but "/48" does not match "/8". An empty
  // ourRest matches any peer rest that begins with '/'.
  return peerRest.starts_with('/') && (ourRest.empty() || ourRest.starts_with('/')) && peerRest.ends_with(ourRest);
}

// The work counter of a sample: its unit and count per iteration.
bool WorkOf(const Sample& s, std::string* unit, double* perIteration) {
  // UserCounters is an ordered map, so with several "/iter" counters the first by name is used; a
  // bare "/iter" name is skipped.
  for (const auto& [name, counter] : s.counters) {
    if (name.size() > kWorkSuffix.size() && name.ends_with(kWorkSuffix)) {
      *unit = name.substr(0, name.size() - kWorkSuffix.size());
      *perIteration = counter.value;
      return true;
    }
  }
  return false;
}

void PrintSummary(const Collector& collector, const std::vector<Peer>& peers) {
  std::printf("\nMedians of %d round%s (CPU time: all threads' for benchmarks that measure the process)\n",
              collector.rounds(), collector.rounds() == 1 ? "" : "s");
  // The column is at least 9 characters wide, the length of the header "benchmark".
  size_t width = 9;
  for (const auto& name : collector.order()) width = std::max(width, name.size());
  std::printf("%-*s  %10s  %10s  %18s  %11s  %s\n", static_cast<int>(width), "benchmark", "cpu/iter", "real/iter",
              "per unit", "x real time", "other counters");
  for (const auto& name : collector.order()) {
    const std::vector<Sample>& samples = *collector.Find(name);
    std::vector<double> cpu, real;
    for (const auto& s : samples) {
      cpu.push_back(s.cpu);
      real.push_back(s.real);
    }
    const double cpuTime = Median(cpu);
    std::string unit;
    double perIteration = 0;
    std::string perUnit, realTimes;
    // The unit and rate come from the first sample. Example: 480 frames at 48000 Hz is 10 ms of
    // audio, so a median of 10 us CPU per iteration prints 1000 as the multiple of real time.
    if (WorkOf(samples.front(), &unit, &perIteration) && perIteration > 0) {
      perUnit = Seconds(cpuTime / perIteration) + "/" + unit;
      if (const auto rate = samples.front().counters.find(kRateCounter);
          rate != samples.front().counters.end() && rate->second.value > 0)
        realTimes = Number(perIteration / rate->second.value / cpuTime);
    }
    std::string others;
    for (const auto& [counter, value] : samples.front().counters) {
      // Work, "Hz" and rate-flagged counters are left out; each remaining counter is reduced to
      // its median over the samples that carry it.
      if (counter == kRateCounter || counter.ends_with(kWorkSuffix) || (value.flags & benchmark::Counter::kIsRate))
        continue;
      std::vector<double> values;
      for (const auto& s : samples)
        if (const auto it = s.counters.find(counter); it != s.counters.end()) values.push_back(it->second.value);
      others += counter + "=" + Number(Median(values)) + " ";
    }
    std::printf("%-*s  %10s  %10s  %18s  %11s  %s\n", static_cast<int>(width), name.c_str(), Seconds(cpuTime).c_str(),
                Seconds(Median(real)).c_str(), perUnit.c_str(), realTimes.c_str(), others.c_str());
  }

  bool header = false;
  for (const auto& name : collector.order()) {
    for (const Peer& pair : peers) {
      if (!name.starts_with(pair.ours)) continue;
      const std::string_view rest = std::string_view(name).substr(pair.ours.size());
      for (const auto& candidate : collector.order()) {
        if (!candidate.starts_with(pair.peer) || !SameJob(rest, std::string_view(candidate).substr(pair.peer.size())))
          continue;
        // Round by round: each of our samples against the peer's sample of the same round and repetition.
        std::vector<double> ratios;
        // Only samples from the same round and repetition are paired, and a zero own time is
        // skipped so no ratio divides by zero.
        for (const Sample& ours : *collector.Find(name))
          for (const Sample& theirs : *collector.Find(candidate))
            if (theirs.round == ours.round && theirs.repetition == ours.repetition && ours.cpu > 0)
              ratios.push_back(theirs.cpu / ours.cpu);
        if (ratios.empty()) continue;
        // The heading is printed once, and only when at least one pair produced a ratio.
        if (!header) {
          std::printf("\nAgainst the peer, paired round by round: peer time / our time (above 1: we are faster), "
                      "median [range]\n");
          header = true;
        }
        const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
        std::printf("%-*s  vs  %-*s  %6.3f  [%.3f .. %.3f]\n", static_cast<int>(width), name.c_str(),
                    static_cast<int>(width), candidate.c_str(), Median(ratios), *low, *high);
      }
    }
  }
}

}  // namespace

void SetWork(benchmark::State& state, std::string_view unit, double perIteration, double rateHz) {
  // A plain counter, so Google Benchmark reports it unchanged; "Hz" is set only for a positive
  // rate, otherwise the summary leaves the multiple of real time blank.
  state.counters[std::string(unit) + std::string(kWorkSuffix)] = perIteration;
  if (rateHz > 0) state.counters[kRateCounter] = rateHz;
}

void UseHeap(Heap heap) {
  // These are glibc's mallopt settings. M_MMAP_MAX 0 keeps large blocks in the heap, and a 1 GiB
  // trim threshold keeps freed memory in it.
  if (heap == Heap::kKept) {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  } else {
    // 128 << 10 is 131072 bytes, the threshold for both mapping and trimming; malloc_trim(0)
    // releases what the heap holds now.
    mallopt(M_MMAP_MAX, 65536);
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
    mallopt(M_TRIM_THRESHOLD, 128 << 10);
    malloc_trim(0);
  }
}

int Main(int argc, char** argv, const std::vector<Peer>& peers) {
  int rounds = 1;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    // --rounds= is taken out before Initialize, so Google Benchmark never sees it as an
    // unrecognised flag; a non-number gives atoi 0, which max raises to 1.
    if (i > 0 && std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
      continue;
    }
    args.push_back(argv[i]);
  }
  // count excludes the null terminator appended after it, matching the argc/argv convention.
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  Collector collector(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                              : benchmark::ConsoleReporter::OO_Tabular);
  // Each round runs every selected benchmark in turn, so a benchmark and its peer are measured
  // side by side in each round.
  for (int r = 0; r < rounds; ++r) {
    if (r > 0) collector.NextRound();
    benchmark::RunSpecifiedBenchmarks(&collector);
  }
  PrintSummary(collector, peers);
  benchmark::Shutdown();
  return 0;
}

}  // namespace qm::bench
