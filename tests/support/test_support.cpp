/*
 * Gives the tests scoped fixtures and process helpers: a temporary folder removed on destruction,
 * an environment variable restored on destruction, and a descriptor limit lowered to the
 * descriptors already open. The process helpers spawn children with posix_spawn in this process's
 * environment and bound every wait by kWait. A child that outlives its wait is killed and reaped.
 * Fuzz seeds are written only while QM_FUZZ_SEEDS is set and non-empty, each named from its bytes.
 */
#include "tests/support/test_support.h"

#include "fuzz/fuzz_input.h"
#include "platform/win/text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <future>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qm::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("qm-test-" + std::to_string(rd()));
    std::error_code ec;
    // The error_code overload returns false instead of throwing when the name is taken or the
    // folder cannot be made, so the loop goes on to a new random name; 100 failures end in the
    // throw.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::u16string TempDir::prefix() const { return U16(path_.string() + "/"); }

fs::path TempDir::Write(std::string_view relative, std::string_view bytes) const {
  fs::path target = path_ / fs::path(std::string(relative));
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return target;
}

std::string TempDir::Read(std::string_view relative) const {
  std::ifstream in(path_ / fs::path(std::string(relative)), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // Copied before setenv, which may overwrite the string getenv returned; the optional keeps unset
  // apart from empty.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

NoDescriptorLeft::NoDescriptorLeft() {
  if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
  const int lowest = ::dup(0);  // the lowest free number: the next open would take it
  if (lowest < 0) return;
  ::close(lowest);
  rlimit lowered = saved_;
  // Any descriptor number at or above rlim_cur is barred: with 0 to 5 open, lowest is 6, the limit
  // becomes 6 and no free number is left below it.
  lowered.rlim_cur = static_cast<rlim_t>(lowest);
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
  const int probe = ::dup(0);
  if (probe >= 0) ::close(probe);
  // Only a failing probe proves the limit holds; any earlier failed step leaves lowered_ false.
  lowered_ = probe < 0;
}

NoDescriptorLeft::~NoDescriptorLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

std::optional<fs::path> FixturesDir() {
  const char* dir = std::getenv("QUELLMARK_FIXTURES");
  if (!dir || !*dir) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return fs::path(dir);
}

std::u16string U16(std::string_view utf8) { return win::Utf8ToUtf16(utf8); }

std::string U8(std::u16string_view text) { return win::Utf16ToUtf8(text); }

void SaveFuzzSeed(std::string_view target, std::span<const uint8_t> bytes) {
  SaveFuzzSeed(target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool FuzzSeedsWanted() {
  const char* root = std::getenv("QM_FUZZ_SEEDS");
  return root && *root;
}

void SaveFuzzSeed(std::string_view target, std::string_view bytes) {
  if (!FuzzSeedsWanted()) return;
  const char* root = std::getenv("QM_FUZZ_SEEDS");
  // Named by content, so a case that several tests share is kept once.
  uint64_t hash = 14695981039346656037ull;
  // Each byte is XORed in and the sum multiplied, so equal bytes always give the same 64-bit value
  // and the same file name; its 16 hex digits plus the terminator fill name.
  for (char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
  const fs::path folder = fs::path(root) / std::string(target);
  std::error_code error;
  fs::create_directories(folder, error);
  std::ofstream(folder / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void SaveFuzzSeedFiles(std::string_view target, std::span<const std::string> files) {
  std::string seed;
  for (const std::string& file : files)
    fuzz::PutFile(std::back_inserter(seed), {reinterpret_cast<const uint8_t*>(file.data()), file.size()});
  // Files are encoded one after another in the order given and saved as one seed; the encoding is
  // built even when seeds are not wanted.
  SaveFuzzSeed(target, seed);
}

ProgramRun RunProgram(const std::string& path) {
  ProgramRun run;
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 action gives it a copy on standard
  // error that survives exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::string program = path;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + kWait;
  int status = 0;
  bool ended = false;
  if (spawned == 0) {
    char buffer[1024];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
      pollfd fd{fds[0], POLLIN, 0};
      // poll returns 0 on timeout; a hang-up also counts as ready, and read then returns 0, so the
      // loop ends at end of file once every copy of the write end is closed, the parent's
      // included.
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      run.standardError.append(buffer, static_cast<size_t>(n));
    }
    while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid) && steady_clock::now() < deadline)
      std::this_thread::yield();
    // A child still running at the deadline is killed and reaped so no zombie is left; exitCode
    // then stays -1 because ended is false.
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  ::close(fds[0]);
  if (ended && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

std::string ScreenGif(uint16_t width, uint16_t height) {
  std::string gif = "GIF89a";
  // Writes v little-endian: a width of 300 (0x012C) appends 0x2C, then 0x01.
  auto put16 = [&](uint16_t v) { gif += {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  put16(width);
  put16(height);
  gif += std::string("\x80\x00\x00", 3);             // a global table of 2 colours, background 0
  gif += std::string("\x20\x20\x20\xFF\xFF\xFF", 6);  // dark, white
  gif += '\x2C';                                        // the first image: 1 x 1 at (0, 0)
  put16(0);
  put16(0);
  put16(1);
  put16(1);
  gif += std::string("\x00\x02\x02\x44\x01\x00\x3B", 7);  // LZW codes clear, 0, end; the trailer
  return gif;
}

pid_t StartProgram(const std::string& path, const std::filesystem::path& standardError) {
  std::string program = path;
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // Without a file named, the child shares this process's standard error; a named file is created
  // or truncated, readable only by its owner.
  if (!standardError.empty())
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, standardError.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

int WaitForProgram(pid_t pid) {
  int status = 0;
  // status is filled only by the call that reaps pid; a kill below reaps it too, but ended stays
  // false, so the result is -1.
  const bool ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int64_t PeakResidentBytes(pid_t pid) {
  // Scans for the line starting VmHWM:; stoll skips the blanks after the six-character tag and
  // stops at the unit, so "   1234 kB" gives 1234 * 1024 = 1263616 bytes.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;  // "VmHWM:   1234 kB"
  return 0;
}

bool ReturnsWithoutWaiting(const std::function<void()>& call, const std::filesystem::path& fifo) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  // The thread holds done and call by reference, so this frame must not return before it ends: the
  // loop below waits for that before join.
  std::thread runner([&] {
    call();
    done.set_value();
  });
  // Decided here, before the release loop, so a call freed only by opening the FIFO still reports
  // false.
  const bool returned = finished.wait_for(kWait) == std::future_status::ready;
  // Both ends at once: a waiting reader and a waiting writer are both let go. A call that waits on
  // anything else cannot be let go, and the thread holds this frame: the test ends the program.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (finished.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > giveUp) {
      std::fprintf(stderr, "ReturnsWithoutWaiting: the call still waits with %s opened at both ends\n",
                   fifo.c_str());
      std::abort();
    }
    // On Linux, opening a FIFO for reading and writing does not block and counts as both a reader
    // and a writer, so a blocked open of either end in the call completes.
    const int end = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (end >= 0) ::close(end);
    std::this_thread::yield();
  }
  runner.join();
  return returned;
}

}  // namespace qm::test
