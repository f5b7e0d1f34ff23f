// The posix_spawn backend of the shell launch.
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
#include "platform/win/files.h"
#include "platform/win/shell_execute.h"
#include "platform/win/text.h"

extern char** environ;

namespace qm::win {
namespace {

constexpr const char* kOpener = "xdg-open";

bool Spawn(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The launched program must not inherit our device handles, sockets and locks.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Its own session: it outlives the agent and gets none of the agent's terminal signals.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const bool searchPath = command.front() == kOpener;
  const int error = searchPath ? posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ)
                               : posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    DebugPrintf("ShellExecute: cannot start %s: %s\n", argv[0], std::strerror(error));
    return false;
  }
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> PosixShellLauncher::PathCommand(std::u16string_view path) {
  if (path.empty()) return std::nullopt;
  std::string file = ToPosixPath(path);
  if (file.empty()) return std::nullopt;
  // A relative name must never read as an option of the program that gets it.
  if (file.front() != '/') file.insert(0, "./");
  struct stat info {};
  if (stat(file.c_str(), &info) != 0) return std::nullopt;
  if (S_ISREG(info.st_mode) && access(file.c_str(), X_OK) == 0) return std::vector<std::string>{file};
  if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) return std::vector<std::string>{kOpener, file};
  return std::nullopt;
}

std::optional<std::vector<std::string>> PosixShellLauncher::UrlCommand(std::u16string_view url) {
  if (!IsWebAddress(url)) return std::nullopt;
  return std::vector<std::string>{kOpener, Utf16ToUtf8(url)};
}

bool PosixShellLauncher::OpenPath(std::u16string_view path) {
  std::optional<std::vector<std::string>> command = PathCommand(path);
  if (!command) {
    DebugPrintf("ShellExecute: nothing to open at \"%s\"\n", Utf16ToUtf8(path).c_str());
    return false;
  }
  return Spawn(*command);
}

bool PosixShellLauncher::OpenUrl(std::u16string_view url) {
  std::optional<std::vector<std::string>> command = UrlCommand(url);
  if (!command) {
    DebugPrintf("ShellExecute: not a web address: \"%s\"\n", Utf16ToUtf8(url).c_str());
    return false;
  }
  return Spawn(*command);
}

}  // namespace qm::win
