// Runs a program of tools/ as a process, as a person or a script does, and collects what it printed
// and its exit status. The tools' tests share it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace qm::tools_test {

struct Outcome {
  bool ended = false;  // by itself, with an exit status
  int status = -1;
  std::string out;
  std::string err;
};

// Only a program that does something else than answer (starts a server, runs the demonstration)
// takes this long; it is then ended.
inline constexpr auto kAnswerTime = std::chrono::seconds(60);

// How the program's threads get the processor.
enum class Scheduling {
  kFree,
  // As on a machine busy with other work: all its threads on one core, and a thread woken by another
  // does not take the core from it (SCHED_BATCH), so a thread that never waits for the others runs on
  // while they wait their turn.
  kCrowded,
};

// Runs the program with the arguments in the folder, with nothing on its standard input; one still
// running after kAnswerTime is ended and counts as not ended by itself.
inline Outcome RunProgram(const char* path, const std::vector<std::string>& args, const std::string& folder,
                          Scheduling scheduling = Scheduling::kFree) {
  Outcome outcome;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return outcome;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<char*> argv = {const_cast<char*>(path)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child takes the spawning thread's processors: this thread's, on one of them, for the spawn.
  cpu_set_t processors, one;
  const bool crowded = scheduling == Scheduling::kCrowded && sched_getaffinity(0, sizeof processors, &processors) == 0;
  if (crowded) {
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &processors)) {
        CPU_SET(cpu, &one);
        break;
      }
    sched_setaffinity(0, sizeof one, &one);
    sched_param priority{};
    posix_spawnattr_setschedpolicy(&attributes, SCHED_BATCH);
    posix_spawnattr_setschedparam(&attributes, &priority);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSCHEDULER);
  }
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path, &actions, &attributes, argv.data(), environ);
  if (crowded) sched_setaffinity(0, sizeof processors, &processors);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(out[0]);
    close(err[0]);
    return outcome;
  }
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&outcome.out, &outcome.err};
  int open = 2;
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTime;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(fds, 2, static_cast<int>(left.count())) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        into[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& f : fds)
    if (f.fd >= 0) close(f.fd);
  outcome.ended = open == 0;
  if (!outcome.ended) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (outcome.ended && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  return outcome;
}
}  // namespace qm::tools_test
