// INI string reads from a 100-key profile: (a) repeated reads of one cached file, (b) reads of a
// file that is rewritten by someone else before every read.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/win/ini.h"
#include "platform/win/text.h"

namespace {

namespace fs = std::filesystem;
using namespace qm::win;

// A folder with one 100-key profile in it, removed at the end.
class Profile {
 public:
  Profile() {
    std::string dir = (fs::temp_directory_path() / "qm-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) std::abort();
    dir_ = dir;
    path_ = dir_ / "Profile.ini";
    file_ = Utf8ToUtf16(path_.string());
    Write(0);
  }
  ~Profile() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::u16string& file() const { return file_; }
  const fs::path& path() const { return path_; }

  // Rewrites the file in place, as an editor or another program would; generation changes one value.
  void Write(int generation) const {
    std::string text = "[Setting]\r\n";
    for (int i = 0; i < 100; ++i)
      text += "Key" + std::to_string(i) + "=" + (i == 50 ? std::to_string(generation % 10) : "Value of key " + std::to_string(i)) + "\r\n";
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
  }

 private:
  fs::path dir_;
  fs::path path_;
  std::u16string file_;
};

void BM_ReadCachedFile(benchmark::State& state) {
  Profile profile;
  FlushProfileCache();
  for (auto _ : state)
    benchmark::DoNotOptimize(GetPrivateProfileString(u"Setting", u"Key73", u"", 4096, profile.file()));
}
BENCHMARK(BM_ReadCachedFile);

void BM_ReadIntCachedFile(benchmark::State& state) {
  Profile profile;
  FlushProfileCache();
  for (auto _ : state) benchmark::DoNotOptimize(GetPrivateProfileInt(u"setting", u"KEY50", -1, profile.file()));
}
BENCHMARK(BM_ReadIntCachedFile);

// The floor of a cached read: the one stat() that tells whether the file changed.
void BM_StatOfTheFile(benchmark::State& state) {
  Profile profile;
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(::stat(profile.path().c_str(), &st));
}
BENCHMARK(BM_StatOfTheFile);

void BM_ReadAfterChange(benchmark::State& state) {
  Profile profile;
  FlushProfileCache();
  int generation = 0;
  for (auto _ : state) {
    state.PauseTiming();
    profile.Write(++generation);
    state.ResumeTiming();
    if (GetPrivateProfileInt(u"Setting", u"Key50", -1, profile.file()) != generation % 10) state.SkipWithError("stale read");
  }
}
BENCHMARK(BM_ReadAfterChange);

}  // namespace

BENCHMARK_MAIN();
