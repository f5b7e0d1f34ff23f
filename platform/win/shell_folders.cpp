#include "platform/win/shell_folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win/debug_log.h"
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

std::optional<std::string> GetRuntimeFolder() {
  std::string path;
  if (std::optional<std::string> own = Env("QUELLMARK_RUNTIME"))
    path = *own;
  else if (std::optional<std::string> xdg = XdgFolder("XDG_RUNTIME_DIR"))
    path = WithoutTrailingSeparators(*xdg) + "/quellmark";
  else
    path = "/tmp/quellmark-" + std::to_string(CurrentUser());
  path = WithoutTrailingSeparators(path);

  if (!CreatePrivateFolder(path)) return std::nullopt;
  // The folder will hold message sockets and locks: anyone else who could write into it could
  // plant a socket or take a lock in our name, so such a folder is refused rather than repaired.
  return PinPrivateFolder(path, OthersWriting::kRefuse);
}

std::optional<std::string> PinPrivateFolder(const std::string& path, OthersWriting writing, uint32_t owner) {
  auto refuse = [&](const char* why) -> std::optional<std::string> {
    DebugPrintf("private folder %s refused: %s\n", path.c_str(), why);
    return std::nullopt;
  };
  // O_NOFOLLOW: a link in the folder's place fails here instead of leading elsewhere.
  Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    const int error = errno;
    struct stat link;
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return refuse("it is a symbolic link");
    if (error == ENOTDIR) return refuse("it is not a folder");
    DebugPrintf("private folder %s cannot be opened (%s)\n", path.c_str(), std::strerror(error));
    return std::nullopt;
  }
  struct stat st;
  if (::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return refuse("it is not a folder");
  if (st.st_uid != owner) {
    DebugPrintf("private folder %s refused: it belongs to user %u, not to user %u\n", path.c_str(),
                static_cast<unsigned>(st.st_uid), static_cast<unsigned>(owner));
    return std::nullopt;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && writing == OthersWriting::kRefuse) {
    DebugPrintf("private folder %s refused: it is writable by others (mode %03o)\n", path.c_str(),
                static_cast<unsigned>(st.st_mode & 0777));
    return std::nullopt;
  }
  if ((st.st_mode & 0077) && ::fchmod(folder.get(), 0700) != 0) return refuse("its rights cannot be made private");
  // The path from now on names exactly the folder checked: links above it are resolved once here.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return refuse("its path cannot be resolved");
  std::string pinned(resolved);
  std::free(resolved);
  struct stat again;
  if (::lstat(pinned.c_str(), &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino)
    return refuse("it was replaced while being checked");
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
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
