// Helpers shared by every test program of the suite.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace qm::test {

// A fresh folder below the system's temp folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder as UTF-16 text with a trailing slash, ready to put in front of a Windows-style path.
  std::u16string prefix() const;

  // Writes bytes to a file below the folder, creating its parent folders.
  std::filesystem::path Write(std::string_view relative, std::string_view bytes) const;
  // Reads a file below the folder whole; empty when it is missing.
  std::string Read(std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the lifetime of the object and restores the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value null unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The shared real-world fixture folder, or nothing when it is absent (tests then skip).
std::optional<std::filesystem::path> FixturesDir();

// UTF-8 → UTF-16 for test literals.
std::u16string U16(std::string_view utf8);
// UTF-16 → UTF-8, so failures print readably.
std::string U8(std::u16string_view text);

// Lowers the process's descriptor limit to the descriptors open now, so that opening one more
// fails with EMFILE, and restores the limit on destruction. Nothing may fail a test meanwhile:
// reporting a failure needs descriptors too.
class NoDescriptorLeft {
 public:
  NoDescriptorLeft();
  ~NoDescriptorLeft();
  NoDescriptorLeft(const NoDescriptorLeft&) = delete;
  NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;
  // True when the limit was lowered and no descriptor can be had.
  bool lowered() const { return lowered_; }

 private:
  rlimit saved_{};
  bool lowered_ = false;
};

// Keeps bytes that a test hands to a parser as a seed of that parser's fuzz target (fuzz/<target>.cpp,
// in the input form that target takes): written to $QM_FUZZ_SEEDS/<target>/ when scripts/fuzz sets
// that variable, else nothing is done. So the fuzzers start from every case the tests know.
void SaveFuzzSeed(std::string_view target, std::span<const uint8_t> bytes);
void SaveFuzzSeed(std::string_view target, std::string_view bytes);
// True when scripts/fuzz collects seeds: for a seed that costs work to make.
bool FuzzSeedsWanted();
// The same for a target that takes several files (fuzz::Reader::File): each file's length (two
// bytes, little-endian), then its bytes; a file is kept to its first 65535 bytes.
void SaveFuzzSeedFiles(std::string_view target, std::span<const std::string> files);

// How long a test waits for another thread or process: generous, only a broken build waits this long.
inline constexpr std::chrono::seconds kWait{10};

// Waits without sleeping (the other side runs on its own thread or process) until the condition
// holds; false when it did not within kWait.
template <typename Condition>
bool WaitUntil(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Runs the call on a thread of its own and waits at most kWait for it to return: false when it did
// not (it waited on the FIFO). A call still waiting is then let go, by opening the FIFO at `fifo` for
// reading and writing as often as it waits on it again, so the test goes on to fail.
bool ReturnsWithoutWaiting(const std::function<void()>& call, const std::filesystem::path& fifo);

// How a program run to its end went: its exit code (-1 when it ended by a signal, could not be
// started, or still ran after kWait and was killed) and what it wrote on standard error.
struct ProgramRun {
  int exitCode = -1;
  std::string standardError;
};
// Runs a program without arguments in this process's environment, its standard output discarded.
ProgramRun RunProgram(const std::string& path);

// The bytes of a GIF file whose screen of width x height is all its dark background colour (0x20 in
// B, G and R) but for its first image, one dark pixel at the top-left corner: a picture of any size
// in 35 bytes.
std::string ScreenGif(uint16_t width, uint16_t height);

// Starts a program without arguments in this process's environment, its standard error into the
// file `standardError` when one is named; -1 when it could not start.
pid_t StartProgram(const std::string& path, const std::filesystem::path& standardError = {});
// Waits at most kWait for a started program to end (it is killed after) and reaps it: its exit code,
// -1 when it ended by a signal or had to be killed.
int WaitForProgram(pid_t pid);
// The most memory a running program has held resident at once since it started (VmHWM), in bytes; 0
// when it cannot be read. A child's ru_maxrss would not do: it counts what this process held when it
// started the child.
int64_t PeakResidentBytes(pid_t pid);


}  // namespace qm::test
