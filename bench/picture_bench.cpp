// The skin's window region: CreateRegionFromBitmap of checkerboards of 512, 1024 and 2048 a side
// (one run a dark pixel), beside the batches joined one after the other into the whole as before
// ("InTurn", only up to 1024: 2048 takes minutes). The unit is one run; "combined_per_run" counts
// the rectangles the unions took in.
//
// Two heap set-ups, as in xml_bench: "kept" keeps freed memory in the process, "cold" hands every
// large block back to the kernel, so each build pays for fresh pages as the frame's one build at its
// start does (on a virtual machine, page faults can cost more than the work).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "mainframe/frame_skin.h"
#include "platform/win/graphics.h"

namespace {

using qm::win::HBITMAP;
using qm::win::HRGN;

enum class Heap { kKept, kCold };

void UseHeap(Heap heap) {
  if (heap == Heap::kKept) {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  } else {
    mallopt(M_MMAP_MAX, 65536);
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
    mallopt(M_TRIM_THRESHOLD, 128 << 10);
    malloc_trim(0);
  }
}

// A checkerboard of that side: dark where x + y is even.
HBITMAP Checkerboard(int32_t side) {
  std::vector<uint8_t> pixels(static_cast<size_t>(side) * side * 4, 0xFF);
  for (int32_t y = 0; y < side; ++y)
    for (int32_t x = (y % 2); x < side; x += 2) std::fill_n(&pixels[4 * (static_cast<size_t>(y) * side + x)], 3, 0x20);
  const HBITMAP bitmap = qm::win::CreateBitmap32(side, side);
  qm::win::SetBitmapBits32(bitmap, pixels);
  return bitmap;
}

HRGN RegionPaired(HBITMAP bitmap) { return qm::CreateRegionFromBitmap(bitmap); }

// As the frame built it before: each batch joined into the whole, by way of a copy of the whole.
HRGN RegionInTurn(HBITMAP bitmap) {
  qm::win::BITMAP info;
  qm::win::GetObject(bitmap, &info);
  HRGN result = 0;
  qm::ForEachRegionBatch(qm::win::GetBitmapBits32(bitmap), info.bmWidth, info.bmHeight,
                         [&](const qm::win::RGNDATAHEADER& header, std::span<const qm::win::RECT> rects) {
                           const HRGN part = qm::win::ExtCreateRegion(header, rects);
                           if (result == 0) {
                             result = part;
                             return;
                           }
                           const HRGN joined = qm::win::CreateRectRgn(0, 0, 0, 0);
                           qm::win::CombineRgn(joined, result, part, qm::win::RGN_OR);
                           qm::win::DeleteObject(result);
                           qm::win::DeleteObject(part);
                           result = joined;
                         });
  return result;
}

template <HRGN (*Build)(HBITMAP)>
void BM_Region(benchmark::State& state, Heap heap) {
  const auto side = static_cast<int32_t>(state.range(0));
  const HBITMAP bitmap = Checkerboard(side);
  UseHeap(heap);
  // A kept heap is one that has held a region before (the 2048 rows may run a single iteration).
  if (heap == Heap::kKept) qm::win::DeleteObject(Build(bitmap));
  const uint64_t before = qm::win::RegionRectanglesCombined();
  for (auto _ : state) qm::win::DeleteObject(Build(bitmap));
  const double runs = static_cast<double>(side) * side / 2;
  qm::bench::SetWork(state, "run", runs);
  state.counters["combined_per_run"] =
      static_cast<double>(qm::win::RegionRectanglesCombined() - before) / static_cast<double>(state.iterations()) / runs;
  qm::win::DeleteObject(bitmap);
}

void RegisterAll() {
  const std::pair<const char*, Heap> heaps[] = {{"heap_kept", Heap::kKept}, {"heap_cold", Heap::kCold}};
  for (const auto& [heapName, heap] : heaps) {
    benchmark::RegisterBenchmark(("BM_RegionPaired/" + std::string(heapName)).c_str(), BM_Region<RegionPaired>, heap)
        ->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_RegionInTurn/" + std::string(heapName)).c_str(), BM_Region<RegionInTurn>, heap)
        ->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  return qm::bench::Main(argc, argv, {{"BM_RegionPaired", "BM_RegionInTurn"}});
}
