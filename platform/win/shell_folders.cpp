#include "platform/win/shell_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win/debug_log.h"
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
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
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
    path = "/tmp/quellmark-" + std::to_string(::geteuid());
  path = WithoutTrailingSeparators(path);

  if (!CreatePrivateFolder(path)) return std::nullopt;
  // The folder will hold message sockets and locks: anyone else who could write into it could
  // plant a socket or take a lock in our name.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (st.st_uid != ::geteuid()) {
    DebugPrintf("GetRuntimeFolder: %s belongs to user %u, not to us\n", path.c_str(),
                static_cast<unsigned>(st.st_uid));
    return std::nullopt;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    DebugPrintf("GetRuntimeFolder: %s is writable by others (mode %03o)\n", path.c_str(),
                static_cast<unsigned>(st.st_mode & 0777));
    return std::nullopt;
  }
  return path;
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
