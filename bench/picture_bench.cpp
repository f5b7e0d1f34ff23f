// The picture loader and the skin's window region.
//
// JPEG: LoadPictureFromMemory beside the loader as it was ("AsBefore": libjpeg's defaults, block
// smoothing among them, into a buffer filled with 0xFF first, then a new black bitmap and a copy
// into it), on generated photographs of 800 x 600 and 3200 x 2400: baseline, progressive (libjpeg's
// own progression) and progressive without the refinement scans ("coarse", where smoothing runs).
// The unit is one pixel.
//
// Two heap set-ups, as in xml_bench: "kept" keeps freed memory in the process, "cold" hands every
// large block back to the kernel, so each load pays for fresh pages as the first load of a program
// does (on a virtual machine, page faults can cost more than the work).
//
// Region: CreateRegionFromBitmap of checkerboards of 512, 1024 and 2048 a side (one run a dark
// pixel), beside the batches joined one after the other into the whole as before ("InTurn", only up
// to 1024: 2048 takes minutes). The frame builds it once, on a cold heap. The unit is one run;
// "combined_per_run" counts the rectangles the unions took in.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "bench/bench_main.h"
#include "mainframe/frame_skin.h"
#include "platform/win/graphics.h"
#include "tests/support/jpeg_files.h"

namespace {

using qm::win::HBITMAP;
using qm::win::HRGN;

using qm::bench::Heap;
using qm::bench::UseHeap;

enum class Kind { kBaseline, kProgressive, kCoarse };

// A photograph-like picture (smooth gradients with grain), quality 90, 4:2:0.
std::string MakeJpeg(int width, int height, Kind kind) {
  qm::test::JpegSpec spec{.width = width, .height = height, .quality = 90, .progressive = kind == Kind::kProgressive};
  if (kind == Kind::kCoarse) spec.scans = qm::test::kCoarseColourScans;
  uint32_t seed = 1;
  return qm::test::WriteJpeg(spec, [&](int y, unsigned char* row) {
    for (int x = 0; x < width; ++x) {
      seed = seed * 1103515245 + 12345;
      const int grain = static_cast<int>((seed >> 16) % 32);
      row[3 * x] = static_cast<unsigned char>(128 + 100 * std::sin(x * 0.02) + grain / 2);
      row[3 * x + 1] = static_cast<unsigned char>(128 + 100 * std::cos(y * 0.03) + grain / 3);
      row[3 * x + 2] = static_cast<unsigned char>((x * y / 50) % 200 + grain);
    }
  });
}

struct JpegCase {
  int width;
  int height;
  Kind kind;
  Heap heap;
};

const std::string& JpegOf(const JpegCase& c) {
  static std::map<std::tuple<int, int, Kind>, std::string> made;
  auto& bytes = made[{c.width, c.height, c.kind}];
  if (bytes.empty()) bytes = MakeJpeg(c.width, c.height, c.kind);
  return bytes;
}

HBITMAP LoadNow(const std::string& bytes) {
  return qm::win::LoadPictureFromMemory({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// The loader as it was for a JPEG (the pictures here decode without a warning): libjpeg's defaults
// into a buffer of its own, then a new bitmap (painted black) and a copy into it.
HBITMAP LoadAsBefore(const std::string& bytes) {
  int width = 0;
  int height = 0;
  const std::vector<uint8_t> bgra = qm::test::ReadJpeg(bytes, true, &width, &height);
  const HBITMAP bitmap = qm::win::CreateBitmap32(width, height);
  qm::win::SetBitmapBits32(bitmap, bgra);
  return bitmap;
}

template <HBITMAP (*Load)(const std::string&)>
void BM_Jpeg(benchmark::State& state, JpegCase c) {
  const std::string& bytes = JpegOf(c);
  UseHeap(c.heap);
  if (c.heap == Heap::kKept) qm::win::DeleteObject(Load(bytes));
  for (auto _ : state) {
    const HBITMAP bitmap = Load(bytes);
    if (bitmap == 0) state.SkipWithError("not loaded");
    qm::win::DeleteObject(bitmap);
  }
  qm::bench::SetWork(state, "pixel", static_cast<double>(c.width) * c.height);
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
  const std::pair<int, int> sizes[] = {{800, 600}, {3200, 2400}};
  const std::pair<const char*, Kind> kinds[] = {
      {"baseline", Kind::kBaseline}, {"progressive", Kind::kProgressive}, {"progressive_coarse", Kind::kCoarse}};
  for (const auto& [heapName, heap] : heaps)
    for (const auto& [kindName, kind] : kinds)
      for (const auto& [width, height] : sizes) {
        const std::string rest =
            std::string(kindName) + "/" + std::to_string(width) + "x" + std::to_string(height) + "/" + heapName;
        const JpegCase c{width, height, kind, heap};
        benchmark::RegisterBenchmark(("BM_JpegNow/" + rest).c_str(), BM_Jpeg<LoadNow>, c)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_JpegAsBefore/" + rest).c_str(), BM_Jpeg<LoadAsBefore>, c)
            ->Unit(benchmark::kMillisecond);
      }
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
  return qm::bench::Main(argc, argv, {{"BM_JpegNow", "BM_JpegAsBefore"}, {"BM_RegionPaired", "BM_RegionInTurn"}});
}
