#include "platform/win/shell_folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win/debug_log.h"
#include "platform/win/message_socket.h"
#include "platform/win/posix_io.h"
#include "platform/win/text.h"

namespace qm::win {
namespace {

// The variable's value when it is set and not empty.
std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> HomeFolder() {
  if (std::optional<std::string> home = Env("HOME")) return home;
  // No HOME (a service or a stripped environment): the account's own entry still names it.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(CurrentUser(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}

std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// XDG base folders must be absolute; a relative value is ignored as the XDG rules say.
std::optional<std::string> XdgFolder(const char* variable) {
  std::optional<std::string> value = Env(variable);
  if (value && value->front() == '/') return value;
  return std::nullopt;
}

// The message folder's name in the runtime folder.
constexpr std::string_view kMessageFolder = "msg";

// A folder of the suite's sockets and locks, pinned once the caller made it (`made`, errno set when
// not). Anyone else who could write into it could plant a socket or take a lock in our name, so such
// a folder (or a link in its place) is refused rather than repaired; so is one whose pinned path is
// longer than `longest`, below which no window's socket could be made. Nothing then, and `fault`
// (when given) names it as `what` with the reason.
std::optional<std::string> MadeAndPinned(const std::string& path, bool made, const char* what, size_t longest,
                                         std::string* fault) {
  std::string why;
  std::optional<std::string> pinned;
  if (!made)
    why = std::string("it cannot be made (") + std::strerror(errno) + ")";
  else
    pinned = PinPrivateFolder(path, OthersWriting::kRefuse, CurrentUser(), &why);
  if (pinned && pinned->size() > longest) {
    why = "its path is too long for sockets (at most " + std::to_string(longest) + " bytes)";
    DebugPrintf("private folder %s refused: %s\n", path.c_str(), why.c_str());
    pinned.reset();
  }
  if (!pinned && fault) *fault = std::string(what) + " " + path + " is refused: " + why;
  return pinned;
}

}  // namespace

std::optional<std::u16string> GetAppDataFolder() {
  std::optional<std::string> folder = Env("APPDATA");
  if (!folder) folder = XdgFolder("XDG_CONFIG_HOME");
  if (!folder) {
    std::optional<std::string> home = HomeFolder();
    if (!home) {
      DebugPrintf("GetAppDataFolder: no APPDATA, XDG_CONFIG_HOME or home folder\n");
      return std::nullopt;
    }
    folder = WithoutTrailingSeparators(*home) + "/.config";
  }
  std::string path = WithoutTrailingSeparators(*folder);
  if (!CreatePrivateFolder(path)) return std::nullopt;
  return Utf8ToUtf16(path);
}

std::optional<std::string> GetRuntimeFolder(std::string* fault) {
  std::string path;
  if (std::optional<std::string> own = Env("QUELLMARK_RUNTIME"))
    path = *own;
  else if (std::optional<std::string> xdg = XdgFolder("XDG_RUNTIME_DIR"))
    path = WithoutTrailingSeparators(*xdg) + "/quellmark";
  else
    path = "/tmp/quellmark-" + std::to_string(CurrentUser());
  path = WithoutTrailingSeparators(path);

  // Too deep a folder would leave every window of the programs without a socket: unreachable.
  const size_t longest = LongestSocketFolder() - 1 - kMessageFolder.size();
  return MadeAndPinned(path, CreatePrivateFolder(path), "the runtime folder", longest, fault);
}

std::optional<std::string> GetMessageFolder(std::string* fault) {
  const std::optional<std::string> runtime = GetRuntimeFolder(fault);
  if (!runtime) return std::nullopt;
  // It holds the sockets and the registered messages' file. Its length is the runtime folder's
  // check: a link in its place is refused, so it pins to that folder's path and its own name.
  const std::string path = *runtime + "/" + std::string(kMessageFolder);
  const bool made = ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
  return MadeAndPinned(path, made, "the message folder", std::string::npos, fault);
}

bool RequireRuntimeFolder(std::string_view program) {
  std::string fault;
  if (GetMessageFolder(&fault)) return true;
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), fault.c_str());
  return false;
}

namespace {

// The folder opened through a descriptor of its own and checked as PinPrivateFolder says; an empty
// descriptor, with `why` set, when it is refused.
Fd OpenPrivateFolder(const std::string& path, OthersWriting writing, uint32_t owner, std::string& why) {
  // O_NOFOLLOW: a link in the folder's place fails here instead of leading elsewhere.
  Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    const int error = errno;
    struct stat link;
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
      why = "it is a symbolic link";
    else if (error == ENOTDIR)
      why = "it is not a folder";
    else
      why = std::string("it cannot be opened (") + std::strerror(error) + ")";
    return Fd();
  }
  struct stat st;
  if (::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    why = "it is not a folder";
    return Fd();
  }
  if (st.st_uid != owner) {
    why = "it belongs to user " + std::to_string(st.st_uid) + ", not to user " + std::to_string(owner);
    return Fd();
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && writing == OthersWriting::kRefuse) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
    why = std::string("it is writable by others (mode ") + mode + ")";
    return Fd();
  }
  if ((st.st_mode & 0077) && ::fchmod(folder.get(), 0700) != 0) {
    why = "its rights cannot be made private";
    return Fd();
  }
  return folder;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::optional<std::string> PinPrivateFolder(const std::string& path, OthersWriting writing, uint32_t owner,
                                            std::string* fault) {
  std::string why;
  auto refuse = [&]() -> std::optional<std::string> {
    DebugPrintf("private folder %s refused: %s\n", path.c_str(), why.c_str());
    if (fault) *fault = why;
    return std::nullopt;
  };
  Fd folder = OpenPrivateFolder(path, writing, owner, why);
  if (!folder) return refuse();
  // The path from now on names exactly the folder checked: links above it are resolved once here.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) {
    why = "its path cannot be resolved";
    return refuse();
  }
  std::string pinned(resolved);
  std::free(resolved);
  struct stat checked, again;
  if (::fstat(folder.get(), &checked) != 0 || ::lstat(pinned.c_str(), &again) != 0 || !SameFile(checked, again)) {
    why = "it was replaced while being checked";
    return refuse();
  }
  return pinned;
}

std::shared_ptr<const PinnedFolder> PinnedFolder::Open(const std::string& path, OthersWriting writing,
                                                       uint32_t owner) {
  std::string why;
  Fd folder = OpenPrivateFolder(path, writing, owner, why);
  if (!folder) {
    DebugPrintf("private folder %s refused: %s\n", path.c_str(), why.c_str());
    return nullptr;
  }
  std::shared_ptr<PinnedFolder> pinned(new PinnedFolder);
  // Looked up through the descriptor, every path below it starts in the folder that was checked.
  const std::string through = "/proc/self/fd/" + std::to_string(folder.get());
  struct stat checked, seen;
  if (::fstat(folder.get(), &checked) == 0 && ::stat(through.c_str(), &seen) == 0 && SameFile(checked, seen)) {
    pinned->path_ = through;
  } else {
    // Without /proc the folder's resolved path is all there is: a later swap of it goes unseen.
    std::optional<std::string> resolved = PinPrivateFolder(path, writing, owner);
    if (!resolved) return nullptr;
    DebugPrintf("private folder %s: held by its path only (no /proc/self/fd)\n", path.c_str());
    pinned->path_ = *resolved;
  }
  pinned->fd_ = std::move(folder);
  return pinned;
}

std::optional<std::string> GetDataFolder() {
  if (std::optional<std::string> xdg = XdgFolder("XDG_DATA_HOME")) return WithoutTrailingSeparators(*xdg);
  std::optional<std::string> home = HomeFolder();
  if (!home) return std::nullopt;
  return WithoutTrailingSeparators(*home) + "/.local/share";
}

bool CreatePrivateFolder(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string level = path.substr(0, pos);
    if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
      DebugPrintf("cannot create the folder %s (%s)\n", level.c_str(), std::strerror(errno));
      return false;
    }
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  errno = ENOTDIR;
  return false;
}

std::u16string GetModuleFileName() {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::u16string();
    if (static_cast<size_t>(n) < buffer.size()) return Utf8ToUtf16(std::string_view(buffer.data(), static_cast<size_t>(n)));
    buffer.resize(buffer.size() * 2);
  }
}

std::u16string FolderOfPath(std::u16string_view path) {
  const size_t cut = path.find_last_of(u"/\\");
  return cut == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(0, cut + 1));
}

}  // namespace qm::win
