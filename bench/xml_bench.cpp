// Load+Parse throughput of CXmlDoc beside pugixml on the same generated files (1 KB, 1 MB, 50 MB;
// UTF-8 and UTF-16LE with a signature), the peak heap use per input byte of one load, and the page
// faults per load (fresh pages from the kernel cost more than parsing them).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <string>

#include <pugixml.hpp>

#include "agents/core/xml/xml_doc.h"

namespace {

// Heap accounting: every allocation carries its size in a header, so the peak of live bytes during
// one load can be read off.
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};
constexpr size_t kHeader = 16;

__attribute__((noinline)) void* CountedAlloc(size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) return nullptr;
  *reinterpret_cast<size_t*>(block) = size;
  const size_t live = g_live.fetch_add(size, std::memory_order_relaxed) + size;
  size_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return block + kHeader;
}

// Kept out of line: inlined into a replaced operator delete, the compiler sees free() of a new-ed pointer.
__attribute__((noinline)) void CountedFree(void* p) {
  if (p == nullptr) return;
  auto* block = static_cast<unsigned char*>(p) - kHeader;
  g_live.fetch_sub(*reinterpret_cast<size_t*>(block), std::memory_order_relaxed);
  std::free(block);
}

enum class Encoding { kUtf8, kUtf16 };

// A profile-like document of at least the given size.
std::string MakeDocument(size_t bytes) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profiles version=\"2\">\n";
  for (size_t i = 0; xml.size() + 16 < bytes; ++i) {
    const std::string n = std::to_string(i);
    xml += "  <Profile id=\"" + n + "\" name=\"Profile " + n + "\">\n";
    xml += "    <Name>Profil " + n + " &amp; Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC</Name>\n";
    xml += "    <DPI step=\"1\" value=\"800\"/>\n    <DPI step=\"2\" value=\"1600\"/>\n";
    xml += "    <Macro><![CDATA[key <A> down; delay 20]]></Macro>\n";
    xml += "    <!-- lighting follows -->\n";
    xml += "    <Light mode='breathing' colour='#FF8000'>&#x41;&#66;C</Light>\n";
    xml += "  </Profile>\n";
  }
  xml += "</Profiles>\n";
  return xml;
}

std::string ToUtf16File(const std::string& utf8) {
  const std::u16string text = [&] {
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
      const auto c = static_cast<unsigned char>(utf8[i]);
      char32_t cp;
      size_t len;
      if (c < 0x80) { cp = c; len = 1; }
      else if (c < 0xE0) { cp = c & 0x1F; len = 2; }
      else if (c < 0xF0) { cp = c & 0x0F; len = 3; }
      else { cp = c & 0x07; len = 4; }
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
      i += len;
      if (cp >= 0x10000) {
        out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        out += static_cast<char16_t>(cp);
      }
    }
    return out;
  }();
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

// The generated files live in one temp folder for the run and go with it.
class Files {
 public:
  ~Files() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  const std::string& Get(size_t bytes, Encoding encoding, size_t* fileSize) {
    const auto key = std::make_pair(bytes, encoding);
    auto it = paths_.find(key);
    if (it == paths_.end()) {
      if (folder_.empty()) {
        char pattern[] = "/tmp/qm_xml_bench_XXXXXX";
        folder_ = mkdtemp(pattern);
      }
      const std::string utf8 = MakeDocument(bytes);
      const std::string content = encoding == Encoding::kUtf8 ? utf8 : ToUtf16File(utf8);
      const std::string path = folder_ + "/" + std::to_string(bytes) + (encoding == Encoding::kUtf8 ? "-8" : "-16") + ".xml";
      FILE* f = std::fopen(path.c_str(), "wb");
      std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
      it = paths_.emplace(key, std::make_pair(path, content.size())).first;
    }
    *fileSize = it->second.second;
    return it->second.first;
  }

 private:
  std::string folder_;
  std::map<std::pair<size_t, Encoding>, std::pair<std::string, size_t>> paths_;
};

// Page faults of this process so far.
int64_t PageFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

Files& TheFiles() {
  static Files files;
  return files;
}

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

void BM_CXmlDocLoadParse(benchmark::State& state, Encoding encoding) {
  size_t fileSize = 0;
  const std::string& path = TheFiles().Get(static_cast<size_t>(state.range(0)), encoding, &fileSize);
  const std::u16string widePath = Wide(path);
  const int64_t faults = PageFaults();
  for (auto _ : state) {
    qm::CXmlDoc doc;
    if (!doc.Load(widePath)) state.SkipWithError("not well-formed");
    benchmark::DoNotOptimize(doc.GetElementCount());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileSize));
  state.counters["faults_per_load"] =
      static_cast<double>(PageFaults() - faults) / static_cast<double>(state.iterations());
  const size_t before = g_live.load();
  g_peak.store(before);
  {
    qm::CXmlDoc doc;
    doc.Load(widePath);
  }
  state.counters["peak_per_byte"] = static_cast<double>(g_peak.load() - before) / static_cast<double>(fileSize);
}

void BM_PugixmlLoadParse(benchmark::State& state, Encoding encoding) {
  size_t fileSize = 0;
  const std::string& path = TheFiles().Get(static_cast<size_t>(state.range(0)), encoding, &fileSize);
  const int64_t faults = PageFaults();
  for (auto _ : state) {
    pugi::xml_document doc;
    if (!doc.load_file(path.c_str())) state.SkipWithError("not loaded");
    benchmark::DoNotOptimize(doc.first_child());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileSize));
  state.counters["faults_per_load"] =
      static_cast<double>(PageFaults() - faults) / static_cast<double>(state.iterations());
  const size_t before = g_live.load();
  g_peak.store(before);
  {
    pugi::xml_document doc;
    doc.load_file(path.c_str());
  }
  state.counters["peak_per_byte"] = static_cast<double>(g_peak.load() - before) / static_cast<double>(fileSize);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1 << 10)->Arg(1 << 20)->Arg(50 << 20)->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(BM_CXmlDocLoadParse, utf8, Encoding::kUtf8)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_PugixmlLoadParse, utf8, Encoding::kUtf8)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_CXmlDocLoadParse, utf16, Encoding::kUtf16)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_PugixmlLoadParse, utf16, Encoding::kUtf16)->Apply(Sizes);

// pugixml allocates through its own hooks; they go through the same accounting. With
// QM_BENCH_KEEP_HEAP set, freed memory stays with the process for both readers, so repeated loads
// measure parsing rather than the kernel handing out fresh zeroed pages each time.
const bool g_setup = [] {
  pugi::set_memory_management_functions(CountedAlloc, CountedFree);
  if (std::getenv("QM_BENCH_KEEP_HEAP")) {
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
  }
  return true;
}();

}  // namespace

void* operator new(size_t size) {
  if (void* p = CountedAlloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t) noexcept { CountedFree(p); }

BENCHMARK_MAIN();
