// What the demonstration's parts share: one timeline every line goes through, and the processes
// they start, whose output is read line by line onto it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qm::demo {

using Clock = std::chrono::steady_clock;

// Every line of every process goes through here, stamped with the time since the line before. A run
// of identical lines from one process (the simulator's timing stamp aside) is folded into its first
// line with the count, so that a macro's empty rows take one line.
class Timeline {
 public:
  // A quiet timeline prints nothing (for the helper runs whose output is not the point).
  explicit Timeline(bool quiet = false) : quiet_(quiet) {}

  void Print(const std::string& who, const std::string& line) {
    if (quiet_) return;
    std::lock_guard<std::mutex> guard(mutex_);
    const auto now = Clock::now();
    const std::string key = FoldKey(line);
    if (held_ && held_->who == who && held_->key == key) {
      ++held_->count;
      held_->lastAt = now;
      return;
    }
    FlushLocked();
    held_ = Held{who, line, key, now, now, 1};
  }
  void Heading(const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    FlushLocked();
    std::printf("\n-- %s\n", text.c_str());
    std::fflush(stdout);
  }
  // Prints a line still held for folding.
  void Flush() {
    std::lock_guard<std::mutex> guard(mutex_);
    FlushLocked();
  }

 private:
  struct Held {
    std::string who;
    std::string line;
    std::string key;
    Clock::time_point firstAt;
    Clock::time_point lastAt;
    size_t count;
  };
  // hidsim's trace lines start with the time since the transfer before ("+50ms "): not part of the text.
  static std::string FoldKey(const std::string& line) {
    if (line.size() > 1 && line[0] == '+') {
      const size_t space = line.find(' ');
      if (space != std::string::npos && line.compare(space - 2, 2, "ms") == 0) return line.substr(space + 1);
    }
    return line;
  }
  void FlushLocked() {
    if (!held_) return;
    const Held held = *std::move(held_);
    held_.reset();
    const long long since = std::chrono::duration_cast<std::chrono::milliseconds>(held.firstAt - last_).count();
    const long long total = std::chrono::duration_cast<std::chrono::milliseconds>(held.firstAt - start_).count();
    last_ = held.lastAt;
    std::string line = held.line;
    if (held.count > 1) {
      const long long span = std::chrono::duration_cast<std::chrono::milliseconds>(held.lastAt - held.firstAt).count();
      line += "   (x" + std::to_string(held.count) + " over " + std::to_string(span) + " ms)";
    }
    std::printf("  %6.3fs %+6lldms  %-16s %s\n", total / 1000.0, since, held.who.c_str(), line.c_str());
    std::fflush(stdout);
  }

  const bool quiet_;
  std::mutex mutex_;
  const Clock::time_point start_ = Clock::now();
  Clock::time_point last_ = start_;
  std::optional<Held> held_;
};

// A process whose output (stdout and stderr) is read line by line onto the timeline.
class Child {
 public:
  Child(Timeline& timeline, std::string name, std::vector<std::string> argv)
      : timeline_(timeline), name_(std::move(name)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] { Read(); });
  }
  ~Child() {
    Wait(std::chrono::seconds(5));
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool started() const { return pid_ > 0; }

  // True once a line starting with `prefix` has been printed; false after the time-out.
  bool WaitFor(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const std::string& line : lines_)
          if (line.rfind(prefix, 0) == 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The first line printed so far that starts with `prefix`; empty when there is none.
  std::string FirstLine(const std::string& prefix) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const std::string& line : lines_)
      if (line.rfind(prefix, 0) == 0) return line;
    return {};
  }
  // Ends the process (SIGTERM to its pid) and waits for it; its exit status, or -1.
  int Terminate() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    return Wait(std::chrono::seconds(5));
  }
  // Waits for the end; terminates the process after the time-out. The exit status, or -1. With
  // keepReading, the output of programs it started (which may outlive it) is still read after.
  int Wait(std::chrono::milliseconds timeout, bool keepReading = false) {
    if (pid_ <= 0) return -1;
    const auto end = Clock::now() + timeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= end) {
        kill(pid_, SIGTERM);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    if (!keepReading && reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  void Read() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        Line(pending.substr(0, newline));
        pending.erase(0, newline + 1);
      }
    }
    if (!pending.empty()) Line(pending);
  }
  void Line(const std::string& line) {
    timeline_.Print(name_, line);
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back(line);
  }

  Timeline& timeline_;
  std::string name_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace qm::demo
