/*
 * Checks the element-wise vector routines, MinMax and PeakAbs on NaN and empty input, the phase
 * SampleUp and SampleDown carry across calls, interleaving, and that buffers and raw blocks go
 * through the memory hooks set by SetMemoryHooks until ResetMemoryHooks.
 */
#include "platform/dsp/vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/dsp/memory.h"

namespace qm::dsp {
namespace {

TEST(DspVector, ElementWiseOperations) {
  std::vector<float> a{1, -2, 3, 4.5f}, b{0.5f, 2, -1, 0}, d(4);
  Add(a.data(), b.data(), d.data(), 4);
  EXPECT_EQ(d, (std::vector<float>{1.5f, 0, 2, 4.5f}));
  Sub(a.data(), b.data(), d.data(), 4);
  EXPECT_EQ(d, (std::vector<float>{0.5f, -4, 4, 4.5f}));
  MulC(a.data(), 2.0f, d.data(), 4);
  EXPECT_EQ(d, (std::vector<float>{2, -4, 6, 9}));
  AddC(a.data(), -1.0f, d.data(), 4);
  EXPECT_EQ(d, (std::vector<float>{0, -3, 2, 3.5f}));
  Set(7.0f, d.data(), 3);
  EXPECT_EQ(d, (std::vector<float>{7, 7, 7, 3.5f}));
  Zero(d.data(), 2);
  EXPECT_EQ(d, (std::vector<float>{0, 0, 7, 3.5f}));
  // The destination starts one past the source: the result is the original values shifted up, as a
  // memmove gives, not the first value repeated.
  Copy(a.data(), a.data() + 1, 3);  // overlapping
  EXPECT_EQ(a, (std::vector<float>{1, 1, -2, 3}));
  Flip(a.data(), a.data(), 4);
  EXPECT_EQ(a, (std::vector<float>{3, -2, 1, 1}));
}

TEST(DspVector, MinMaxSkipsNaNAndHandlesEmpty) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> v{nan, -3, 2, nan};
  float lo = 1, hi = 1;
  MinMax(v.data(), v.size(), &lo, &hi);
  EXPECT_EQ(lo, -3);
  EXPECT_EQ(hi, 2);
  EXPECT_EQ(PeakAbs(v.data(), v.size()), 3);
  // With zero elements both outputs are set to 0.
  MinMax(v.data(), 0, &lo, &hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 0);
}

TEST(DspVector, SampleUpAndDownKeepTheirPhaseAcrossCalls) {
  std::vector<float> src{1, 2, 3}, up(9, -1);
  int phase = 1;
  // Factor 3, phase 1: each source sample takes slot 1 of its group of three, and all 9 outputs
  // are written.
  ASSERT_EQ(SampleUp(src.data(), 3, up.data(), 3, &phase), 9u);
  EXPECT_EQ(up, (std::vector<float>{0, 1, 0, 0, 2, 0, 0, 3, 0}));
  int bad = 3;
  // A phase not below the factor writes nothing.
  EXPECT_EQ(SampleUp(src.data(), 3, up.data(), 3, &bad), 0u);

  std::vector<float> ramp{0, 1, 2, 3, 4, 5, 6}, down(8, -1);
  phase = 1;
  // phase is where the next kept sample sits in the coming input; after index 1 is kept, the next
  // is 4, the first of the second call.
  size_t first = SampleDown(ramp.data(), 4, down.data(), 3, &phase);   // samples 1
  size_t second = SampleDown(ramp.data() + 4, 3, down.data() + first, 3, &phase);  // samples 4
  ASSERT_EQ(first, 1u);
  ASSERT_EQ(second, 1u);
  EXPECT_EQ(down[0], 1);
  EXPECT_EQ(down[1], 4);
  EXPECT_EQ(phase, 0);  // the next kept sample, index 7, starts the following call
}

TEST(DspVector, InterleaveRoundTrip) {
  std::vector<float> l{1, 2, 3}, r{-1, -2, -3}, mixed(6), l2(3), r2(3);
  const float* src[] = {l.data(), r.data()};
  Interleave(src, 2, 3, mixed.data());
  EXPECT_EQ(mixed, (std::vector<float>{1, -1, 2, -2, 3, -3}));
  float* dst[] = {l2.data(), r2.data()};
  Deinterleave(mixed.data(), 2, 3, dst);
  EXPECT_EQ(l2, l);
  EXPECT_EQ(r2, r);
}

// Counts every allocation and free routed through the hooks; the counters are static so the plain
// function pointers can reach them.
struct CountingHooks {
  static inline int allocs = 0, frees = 0;
  static void* Alloc(size_t bytes) { ++allocs; return ::operator new(bytes); }
  static void* AllocArray(size_t count, size_t size) { ++allocs; return ::operator new(count * size); }
  static void Free(void* p) { ++frees; ::operator delete(p); }
};

TEST(DspMemory, BuffersGoThroughTheInstalledHooks) {
  CountingHooks::allocs = CountingHooks::frees = 0;
  SetMemoryHooks({CountingHooks::Alloc, CountingHooks::AllocArray, CountingHooks::Free, nullptr});
  {
    // The block scope ends the buffer's life before ResetMemoryHooks, so its free is counted.
    FloatBuffer buffer(100);
    ASSERT_FALSE(buffer.empty());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % 64, 0u);
    EXPECT_EQ(buffer[99], 0.0f);
    void* block = MallocArray(4, 8);
    Free(block);
  }
  ResetMemoryHooks();
  // The buffer and the block make the two allocations; Free and the buffer's destructor make the
  // two frees.
  EXPECT_EQ(CountingHooks::allocs, 2);
  EXPECT_EQ(CountingHooks::frees, 2);
  // SIZE_MAX / 2 times 4 overflows size_t, and the call gives null.
  EXPECT_EQ(MallocArray(SIZE_MAX / 2, 4), nullptr);
}

}  // namespace
}  // namespace qm::dsp
