// Programs started with an argument vector and waited for (CreateProcessW and WaitForSingleObject
// with GetExitCodeProcess). Only a regular file with execute permission is ever started, by its
// full path and never through a shell or the desktop's "open". `main` picks the posix_spawn
// backend, tests a fake that records and ends processes on request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/clock.h"

namespace qm::win {

using ProcessId = uint64_t;

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts argv[0] (an absolute path of an executable file) with the arguments. Nothing when it
  // could not be started.
  virtual std::optional<ProcessId> Start(const std::vector<std::string>& argv) = 0;
  // The exit status once the process has ended (128 + the signal for one killed), waiting at most
  // `timeout` of real time; nothing when it still runs then (or is unknown).
  virtual std::optional<int> Wait(ProcessId process, Milliseconds timeout) = 0;
};

// True when the path names a regular file (not through a link at its last component) that this
// user may execute.
bool IsExecutableFile(const std::string& posixPath);

// The Linux backend: posix_spawn with /dev/null as input, none of this process's other
// descriptors, and a session of its own; each child is reaped by a thread that keeps its status.
class PosixProcessLauncher final : public ProcessLauncher {
 public:
  PosixProcessLauncher();
  ~PosixProcessLauncher() override;
  std::optional<ProcessId> Start(const std::vector<std::string>& argv) override;
  std::optional<int> Wait(ProcessId process, Milliseconds timeout) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Records every start and lets the test end the processes.
class FakeProcessLauncher final : public ProcessLauncher {
 public:
  std::optional<ProcessId> Start(const std::vector<std::string>& argv) override;
  std::optional<int> Wait(ProcessId process, Milliseconds timeout) override;

  // The next starts fail (default false).
  void FailStarts(bool fail);
  // Ends a started process with the status; its Wait returns.
  void Exit(ProcessId process, int status);
  // Every argument vector started (failed starts included), in order.
  std::vector<std::vector<std::string>> Started() const;
  // The id of the n-th successful start.
  ProcessId IdOf(size_t n) const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool fail_ = false;
  std::vector<std::vector<std::string>> started_;
  std::vector<ProcessId> ids_;
  std::map<ProcessId, std::optional<int>> status_;
  ProcessId next_ = 1;
};

namespace detail {
// posix_spawn of the argument vector (argv[0] looked up in PATH when searchPath), stdin from
// /dev/null, no inherited descriptors beyond stderr, its own session. The pid, or -1.
int SpawnDetached(const std::vector<std::string>& argv, bool searchPath);
}  // namespace detail

}  // namespace qm::win
