// Load+Parse throughput of CXmlDoc beside pugixml on the same generated documents (1 KB, 1 MB,
// 50 MB; UTF-8, and UTF-16LE with a signature), read from the file or from its bytes already in
// memory; with the peak heap use per input byte of one load and the page faults per load.
//
// Two heap set-ups, both readers alike: "kept" (the main figure) keeps freed memory in the process,
// so repeated loads measure reading and parsing; "cold" hands every large block back to the kernel,
// so each load also pays for fresh zeroed pages, which at 50 MB costs more than the parse itself.
// The unit is one byte of the file.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <pugixml.hpp>

#include "agents/core/xml/xml_doc.h"
#include "bench/bench_main.h"
#include "tests/support/counting_heap.h"

namespace {

enum class Encoding { kUtf8, kUtf16 };
enum class Source { kFile, kBuffer };
using qm::bench::Heap;
using qm::bench::UseHeap;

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
  struct File {
    std::string path;
    std::string bytes;
  };
  ~Files() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  const File& Get(size_t size, Encoding encoding) {
    const auto key = std::make_pair(size, encoding);
    auto it = files_.find(key);
    if (it == files_.end()) {
      if (folder_.empty()) {
        char pattern[] = "/tmp/qm_xml_bench_XXXXXX";
        folder_ = mkdtemp(pattern);
      }
      const std::string utf8 = MakeDocument(size);
      File file;
      file.bytes = encoding == Encoding::kUtf8 ? utf8 : ToUtf16File(utf8);
      file.path = folder_ + "/" + std::to_string(size) + (encoding == Encoding::kUtf8 ? "-8" : "-16") + ".xml";
      FILE* f = std::fopen(file.path.c_str(), "wb");
      std::fwrite(file.bytes.data(), 1, file.bytes.size(), f);
      std::fclose(f);
      it = files_.emplace(key, std::move(file)).first;
    }
    return it->second;
  }

 private:
  std::string folder_;
  std::map<std::pair<size_t, Encoding>, File> files_;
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

struct Case {
  Source source;
  Encoding encoding;
  Heap heap;
};

// One load of the case's document; false when it did not load.
bool LoadCXmlDoc(const Case& c, const Files::File& file, const std::u16string& widePath) {
  qm::CXmlDoc doc;
  const bool loaded = c.source == Source::kFile ? doc.Load(widePath) : doc.LoadBuffer(file.bytes);
  benchmark::DoNotOptimize(doc.GetElementCount());
  return loaded;
}

bool LoadPugixml(const Case& c, const Files::File& file, const std::u16string&) {
  pugi::xml_document doc;
  const bool loaded = c.source == Source::kFile ? static_cast<bool>(doc.load_file(file.path.c_str()))
                                                 : static_cast<bool>(doc.load_buffer(file.bytes.data(), file.bytes.size()));
  benchmark::DoNotOptimize(doc.first_child());
  return loaded;
}

template <bool (*Load)(const Case&, const Files::File&, const std::u16string&)>
void BM_Load(benchmark::State& state, Case c) {
  const Files::File& file = TheFiles().Get(static_cast<size_t>(state.range(0)), c.encoding);
  const std::u16string widePath = Wide(file.path);
  UseHeap(c.heap);
  // A kept heap is one that has held a load before (the 50 MB rows may run a single iteration).
  if (c.heap == Heap::kKept) Load(c, file, widePath);
  const int64_t faults = PageFaults();
  for (auto _ : state)
    if (!Load(c, file, widePath)) state.SkipWithError("not loaded");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes.size()));
  qm::bench::SetWork(state, "byte", static_cast<double>(file.bytes.size()));
  state.counters["faults_per_load"] =
      static_cast<double>(PageFaults() - faults) / static_cast<double>(state.iterations());
  const size_t before = qm::test::heap::StartPeak();
  Load(c, file, widePath);
  state.counters["peak_per_byte"] = static_cast<double>(qm::test::heap::Peak() - before) / static_cast<double>(file.bytes.size());
}

// Ours and pugixml's side by side for every case, the kept heap first.
void RegisterAll() {
  const std::pair<const char*, Source> sources[] = {{"File", Source::kFile}, {"Buffer", Source::kBuffer}};
  const std::pair<const char*, Encoding> encodings[] = {{"utf8", Encoding::kUtf8}, {"utf16", Encoding::kUtf16}};
  const std::pair<const char*, Heap> heaps[] = {{"heap_kept", Heap::kKept}, {"heap_cold", Heap::kCold}};
  for (const auto& [heapName, heap] : heaps) {
    for (const auto& [sourceName, source] : sources) {
      for (const auto& [encodingName, encoding] : encodings) {
        const std::string rest = std::string(sourceName) + "/" + encodingName + "/" + heapName;
        const Case c{source, encoding, heap};
        for (const int64_t size : {int64_t{1} << 10, int64_t{1} << 20, int64_t{50} << 20}) {
          benchmark::RegisterBenchmark(("BM_CXmlDoc_" + rest).c_str(), BM_Load<LoadCXmlDoc>, c)
              ->Arg(size)->Unit(benchmark::kMicrosecond);
          benchmark::RegisterBenchmark(("BM_Pugixml_" + rest).c_str(), BM_Load<LoadPugixml>, c)
              ->Arg(size)->Unit(benchmark::kMicrosecond);
        }
      }
    }
  }
}

// pugixml allocates through its own hooks; they go through the same accounting.
const bool g_setup = [] {
  pugi::set_memory_management_functions(qm::test::heap::Allocate, qm::test::heap::Free);
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  return qm::bench::Main(argc, argv, {{"BM_CXmlDoc_", "BM_Pugixml_"}});
}
