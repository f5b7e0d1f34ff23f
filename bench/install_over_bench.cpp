// The updater's install-over check (CheckInstallOver) on deep paths: an update of a chain of
// folders `depth` deep ("d/d/.../d", the benchmark's argument) with 500 files in the deepest one,
// installed over a program folder that already holds all of it (the heaviest case: every part of
// every path is there to be looked at). The unit is one entry (the folders and the files).
//
// Its peer is the check as it was before each folder was looked up once: for every part of every
// path a case-blind look-up from the install folder (ChildPosixPath) and an lstat of the whole
// prefix, copied here as it stood so that both are measured in one run.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench/bench_main.h"
#include "platform/win/files.h"
#include "platform/win/internet/archive.h"

namespace {

namespace fs = std::filesystem;
using namespace qm::win;

constexpr int kFiles = 500;

// The check as it was: each part of each path found from the install folder, then stat'ed.
ArchiveResult CheckInstallOverPartByPart(ArchiveResult listed, const std::string& installFolder) {
  if (!listed.ok()) return listed;
  for (const ArchiveEntry& item : listed.entries) {
    std::string installed = installFolder;
    for (size_t start = 0;;) {
      const size_t slash = item.path.find('/', start);
      const bool last = slash == std::string::npos;
      installed = ChildPosixPath(installed, std::string_view(item.path).substr(start, last ? slash : slash - start));
      struct stat info {};
      if (lstat(installed.c_str(), &info) != 0) break;
      const bool folder = !last || item.isDirectory;
      if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
        listed.error = folder ? ArchiveError::kFolderOverOther : ArchiveError::kFileOverOther;
        listed.entry = item.path;
        return listed;
      }
      if (last) break;
      start = slash + 1;
    }
  }
  return listed;
}

// An installed program folder holding the update's tree, and the update's listing; removed at exit.
class Layout {
 public:
  explicit Layout(int depth) {
    std::string dir = (fs::temp_directory_path() / "qm-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) std::abort();
    root_ = dir;
    std::string folder;
    for (int level = 0; level < depth; ++level) {
      folder += level == 0 ? "d" : "/d";
      listed_.entries.push_back({folder, true});
    }
    fs::create_directories(root_ / folder);
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = folder + "/file" + std::to_string(i) + ".bin";
      if (FILE* file = std::fopen((root_ / name).c_str(), "w")) std::fclose(file);
      listed_.entries.push_back({name, false, 0});
    }
  }
  ~Layout() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string folder() const { return root_.string(); }
  const ArchiveResult& listed() const { return listed_; }

  static const Layout& Of(int depth) {
    static std::map<int, std::unique_ptr<Layout>> layouts;
    auto& layout = layouts[depth];
    if (!layout) layout = std::make_unique<Layout>(depth);
    return *layout;
  }

 private:
  fs::path root_;
  ArchiveResult listed_;
};

template <ArchiveResult (*Check)(ArchiveResult, const std::string&)>
void RunCheck(benchmark::State& state) {
  const Layout& layout = Layout::Of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ArchiveResult result = Check(layout.listed(), layout.folder());
    if (!result.ok()) state.SkipWithError("the installed tree was refused");
    benchmark::DoNotOptimize(result);
  }
  qm::bench::SetWork(state, "entry", static_cast<double>(layout.listed().entries.size()));
}

ArchiveResult CheckInstallOverNow(ArchiveResult listed, const std::string& folder) {
  return CheckInstallOver(std::move(listed), folder);
}

void BM_InstallOver(benchmark::State& state) { RunCheck<&CheckInstallOverNow>(state); }
BENCHMARK(BM_InstallOver)->Arg(10)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_InstallOverPartByPart(benchmark::State& state) { RunCheck<&CheckInstallOverPartByPart>(state); }
BENCHMARK(BM_InstallOverPartByPart)->Arg(10)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qm::bench::Main(argc, argv, {{"BM_InstallOver", "BM_InstallOverPartByPart"}});
}
