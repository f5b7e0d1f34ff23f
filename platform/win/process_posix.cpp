// The posix_spawn backend of the process launcher, shared with the shell launch.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/win/debug_log.h"
#include "platform/win/process.h"

// Passed to the spawn calls so the child gets this process's environment unchanged.
extern char** environ;

namespace qm::win {

namespace detail {

int SpawnDetached(const std::vector<std::string>& command, bool searchPath) {
  if (command.empty()) return -1;
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  // The pointers borrow the strings' buffers, so command must outlive the spawn call; the trailing
  // null ends the vector as exec expects.
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The started program must not inherit our device handles, sockets and locks.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // An empty mask plus default SIGPIPE and SIGCHLD means the child starts with no blocked signals
  // and these two at their default disposition, even if this process ignores or blocks them.
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Its own session: it outlives its starter and gets none of its terminal signals.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // posix_spawn reports failure through its return value, not errno, which is why strerror takes
  // error.
  const int error = searchPath ? posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ)
                               : posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    DebugPrintf("CreateProcess: cannot start %s: %s\n", argv[0], std::strerror(error));
    return -1;
  }
  return pid;
}

}  // namespace detail

bool IsExecutableFile(const std::string& posixPath) {
  struct stat info {};
  // lstat rather than stat, so a symbolic link at the last component is not followed; only
  // absolute paths pass, e.g. "bin/tool" fails at the '/' check.
  return !posixPath.empty() && posixPath.front() == '/' && lstat(posixPath.c_str(), &info) == 0 &&
         S_ISREG(info.st_mode) && access(posixPath.c_str(), X_OK) == 0;
}

// Shared between the launcher and every reaper thread; an entry holds nullopt while its child runs
// and its exit status afterwards.
struct PosixProcessLauncher::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<ProcessId, std::optional<int>> status;
};

PosixProcessLauncher::PosixProcessLauncher() : state_(std::make_shared<State>()) {}
PosixProcessLauncher::~PosixProcessLauncher() = default;

std::optional<ProcessId> PosixProcessLauncher::Start(const std::vector<std::string>& argv) {
  if (argv.empty() || !IsExecutableFile(argv.front())) {
    DebugPrintf("CreateProcess: not an executable file: \"%s\"\n", argv.empty() ? "" : argv.front().c_str());
    return std::nullopt;
  }
  // No PATH lookup, since argv[0] was just checked as an absolute executable path.
  const int pid = detail::SpawnDetached(argv, false);
  if (pid < 0) return std::nullopt;
  const ProcessId id = static_cast<ProcessId>(pid);
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    // The entry exists before the id is returned, so Wait always finds an id it was handed.
    state_->status[id] = std::nullopt;
  }
  // The reaper keeps the state alive; the status stays readable after the launcher is gone.
  std::thread([state = state_, pid, id] {
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    // e.g. exit(3) gives 3, death by SIGKILL (9) gives 137, anything else 255.
    const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : 255;
    std::lock_guard<std::mutex> guard(state->mutex);
    state->status[id] = status;
    state->changed.notify_all();
  }).detach();
  return id;
}

std::optional<int> PosixProcessLauncher::Wait(ProcessId process, Milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  auto found = state_->status.find(process);
  if (found == state_->status.end()) return std::nullopt;
  // Map iterators stay valid across the wait because entries are never erased; on timeout the
  // predicate is still false and nullopt is returned.
  state_->changed.wait_for(lock, timeout, [&] { return found->second.has_value(); });
  return found->second;
}

std::optional<ProcessId> FakeProcessLauncher::Start(const std::vector<std::string>& argv) {
  std::lock_guard<std::mutex> guard(mutex_);
  started_.push_back(argv);
  // The argument vector is recorded even when the start fails, so Started lists every attempt.
  if (fail_ || argv.empty()) return std::nullopt;
  // Ids start at 1, so the 0 that IdOf returns for an out-of-range n never names a real start.
  const ProcessId id = next_++;
  ids_.push_back(id);
  status_[id] = std::nullopt;
  return id;
}

std::optional<int> FakeProcessLauncher::Wait(ProcessId process, Milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto found = status_.find(process);
  if (found == status_.end()) return std::nullopt;
  changed_.wait_for(lock, timeout, [&] { return found->second.has_value(); });
  return found->second;
}

void FakeProcessLauncher::FailStarts(bool fail) {
  std::lock_guard<std::mutex> guard(mutex_);
  fail_ = fail;
}

void FakeProcessLauncher::Exit(ProcessId process, int status) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Setting a value makes the predicate of every waiting Wait true once notified.
  status_[process] = status;
  changed_.notify_all();
}

std::vector<std::vector<std::string>> FakeProcessLauncher::Started() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return started_;
}

ProcessId FakeProcessLauncher::IdOf(size_t n) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return n < ids_.size() ? ids_[n] : 0;
}

}  // namespace qm::win
