// INI string reads from a 100-key profile: (a) repeated reads of one cached file beside the floor
// of such a read (one stat of the file), (b) reads of files that were rewritten by someone else
// since they were read last. The unit is one read. (c) Writes with no read between them, and (d) a
// write followed by reads, of profiles from a few kilobytes to megabytes; the unit is one write or
// one such cycle.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "platform/win/ini.h"
#include "platform/win/text.h"

namespace {

namespace fs = std::filesystem;
using namespace qm::win;

// A folder with 100-key profiles in it, removed at the end.
class Profile {
 public:
  explicit Profile(const std::string& name = "Profile.ini") {
    std::string dir = (fs::temp_directory_path() / "qm-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) std::abort();
    dir_ = dir;
    path_ = dir_ / name;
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
    Write(text);
  }
  void Write(const std::string& text) const {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
  }

 private:
  fs::path dir_;
  fs::path path_;
  std::u16string file_;
};

void BM_ReadCachedFile_String(benchmark::State& state) {
  Profile profile;
  FlushProfileCache();
  for (auto _ : state)
    benchmark::DoNotOptimize(GetPrivateProfileString(u"Setting", u"Key73", u"", 4096, profile.file()));
  qm::bench::SetWork(state, "read", 1);
}
BENCHMARK(BM_ReadCachedFile_String);

void BM_ReadCachedFile_Int(benchmark::State& state) {
  Profile profile;
  FlushProfileCache();
  for (auto _ : state) benchmark::DoNotOptimize(GetPrivateProfileInt(u"setting", u"KEY50", -1, profile.file()));
  qm::bench::SetWork(state, "read", 1);
}
BENCHMARK(BM_ReadCachedFile_Int);

// The floor of a cached read: the one stat() that tells whether the file changed.
void BM_StatOfTheFile(benchmark::State& state) {
  Profile profile;
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(::stat(profile.path().c_str(), &st));
  qm::bench::SetWork(state, "read", 1);
}
BENCHMARK(BM_StatOfTheFile);

// Files are rewritten a batch at a time, all in one pause, then each is read once: every read
// follows a change of its file, and the pause's own cost is spread over the batch.
void BM_ReadAfterChange(benchmark::State& state) {
  constexpr int kBatch = 64;
  std::vector<std::unique_ptr<Profile>> profiles;
  for (int i = 0; i < kBatch; ++i) profiles.push_back(std::make_unique<Profile>("Profile" + std::to_string(i) + ".ini"));
  FlushProfileCache();
  int generation = 0;
  int next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      ++generation;
      for (const auto& profile : profiles) profile->Write(generation);
      state.ResumeTiming();
      next = 0;
    }
    if (GetPrivateProfileInt(u"Setting", u"Key50", -1, profiles[next++]->file()) != generation % 10)
      state.SkipWithError("stale read");
  }
  qm::bench::SetWork(state, "read", 1);
}
BENCHMARK(BM_ReadAfterChange);

// A profile of about `size` bytes as the agents write them: the plug states, then a section of
// button records per key.
std::string ProfileText(size_t size) {
  std::string text = "[Setting]\r\nPX4_Plug=0\r\nPW6_Plug=0\r\n";
  for (int key = 0; text.size() < size; ++key) {
    text += "[Key" + std::to_string(key) + "]\r\n";
    for (int button = 0; button < 16 && text.size() < size; ++button)
      text += "Button" + std::to_string(button) + "=0x000102030405060708090A0B\r\n";
  }
  return text;
}

// Writes with no read between them, as a key function's file is written key after key: the unit is
// one write.
void BM_Writes(benchmark::State& state) {
  Profile profile;
  profile.Write(ProfileText(static_cast<size_t>(state.range(0))));
  FlushProfileCache();
  int n = 0;
  for (auto _ : state) {
    const std::u16string value = Utf8ToUtf16(std::to_string(n++ % 18));
    if (!WritePrivateProfileString(u"Key0", u"Button3", value, profile.file())) state.SkipWithError("write failed");
  }
  qm::bench::SetWork(state, "write", 1);
}
BENCHMARK(BM_Writes)->Arg(5734)->Arg(100 << 10)->Arg(1 << 20)->Arg(5 << 20)->Unit(benchmark::kMillisecond);

// A plug-state write, then ten reads: settings of the first keys and the plug state.
void BM_WriteThenReads(benchmark::State& state) {
  Profile profile;
  profile.Write(ProfileText(static_cast<size_t>(state.range(0))));
  FlushProfileCache();
  int plug = 0;
  for (auto _ : state) {
    plug ^= 1;
    if (!WritePrivateProfileString(u"Setting", u"PX4_Plug", plug ? u"1" : u"0", profile.file()))
      state.SkipWithError("write failed");
    for (int key = 0; key < 9; ++key) {
      const std::u16string section = u"Key" + Utf8ToUtf16(std::to_string(key));
      benchmark::DoNotOptimize(GetPrivateProfileString(section, u"Button3", u"", 4096, profile.file()));
    }
    if (GetPrivateProfileInt(u"Setting", u"PX4_Plug", -1, profile.file()) != plug) state.SkipWithError("stale read");
  }
  qm::bench::SetWork(state, "cycle", 1);
}
BENCHMARK(BM_WriteThenReads)->Arg(5734)->Arg(100 << 10)->Arg(1 << 20)->Arg(5 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The cached reads beside their floor.
  return qm::bench::Main(argc, argv,
                         {{"BM_ReadCachedFile_String", "BM_StatOfTheFile"}, {"BM_ReadCachedFile_Int", "BM_StatOfTheFile"}});
}
