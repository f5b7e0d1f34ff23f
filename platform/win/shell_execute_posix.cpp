// The posix_spawn backend of the shell launch.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/win/debug_log.h"
#include "platform/win/files.h"
#include "platform/win/process.h"
#include "platform/win/shell_execute.h"
#include "platform/win/text.h"

namespace qm::win {
namespace {

constexpr const char* kOpener = "xdg-open";

bool Spawn(const std::vector<std::string>& command) {
  // The second argument tells SpawnDetached whether argv[0] is the opener rather than the program
  // file itself.
  const int pid = detail::SpawnDetached(command, command.front() == kOpener);
  if (pid < 0) return false;
  // A detached thread waits for the child so that it does not remain a zombie; waitpid is retried
  // only when a signal interrupts it.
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
  // stat follows links, so a link to a program is started, and a path that does not exist yields
  // nothing.
  if (stat(file.c_str(), &info) != 0) return std::nullopt;
  // An executable regular file runs with itself as the only argument. Other regular files and
  // folders go to the opener, and other kinds such as devices or sockets are refused.
  if (S_ISREG(info.st_mode) && access(file.c_str(), X_OK) == 0) return std::vector<std::string>{file};
  if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) return std::vector<std::string>{kOpener, file};
  return std::nullopt;
}

std::optional<std::vector<std::string>> PosixShellLauncher::UrlCommand(std::u16string_view url) {
  if (!IsWebAddress(url)) return std::nullopt;
  // The address is passed to the opener as one UTF-8 argument.
  return std::vector<std::string>{kOpener, Utf16ToUtf8(url)};
}

bool PosixShellLauncher::OpenPath(std::u16string_view path) {
  std::optional<std::vector<std::string>> command = PathCommand(path);
  if (!command) {
    DebugPrintf("ShellExecute: nothing to open at \"%s\"\n", Utf16ToUtf8(path).c_str());
    return false;
  }
  // The result is false only when the spawn fails; the child's exit status is never checked.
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
