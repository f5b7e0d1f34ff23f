// The benchmarks' shared main: rounds, work units and the ratio to each benchmark's peer.
//
// A benchmark names what one iteration does (SetWork: "480 frame8" is 480 frames of eight
// channels); its peer is the other implementation of the same job, measured in the same run. With
// --rounds=N every registered benchmark runs N times in turn, so each one and its peer are measured
// side by side in every round; the summary then gives medians over the rounds: time per unit, the
// multiple of real time where there is a sample rate, and the ratio to the peer (peer time / our
// time: above 1 we are faster) with its range over the rounds. Pin the program to one quiet core
// (taskset -c N) for figures worth comparing.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

namespace qm::bench {

// What one iteration does: perIteration units of the named kind (a plain counter "<unit>/iter");
// rateHz (optional) is the real-time rate of those units (counter "Hz").
void SetWork(benchmark::State& state, std::string_view unit, double perIteration, double rateHz = 0);

// How the heap keeps memory between iterations, for work that allocates large blocks. kKept: nothing
// is mapped apart or trimmed, freed blocks stay for the next iteration (repeated runs measure the
// work). kCold: every block of 128 KiB or more is mapped for itself and unmapped when freed, and the
// heap's top is trimmed past the same size, so each iteration pays for fresh pages as the first run
// in a program does.
enum class Heap { kKept, kCold };
void UseHeap(Heap heap);

// Runs whose names start with ours pair with the runs named alike with peer in its place; a peer's
// run may add a component of its own before the shared rest ("BM_Zita/threads/process_time" pairs
// with "BM_Ours/process_time"), so one of ours may have several peers.
struct Peer {
  std::string ours;
  std::string peer;
};

// Parses --rounds=N (default 1) beside the Google Benchmark flags, runs the rounds and prints the
// summary after the usual table. Times are CPU times (all threads' for benchmarks that measure the
// process); the summary says so per row when the real time differs by more than a tenth.
int Main(int argc, char** argv, const std::vector<Peer>& peers);

}  // namespace qm::bench
