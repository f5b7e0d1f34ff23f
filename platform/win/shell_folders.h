// Known folders and the program's own location.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win/posix_io.h"

namespace qm::win {

// SHGetFolderPathW (CSIDL_APPDATA | CSIDL_FLAG_CREATE, current path): APPDATA if set, else
// $XDG_CONFIG_HOME, else $HOME/.config; created when missing. Nothing when it cannot be named or made.
// No trailing separator.
std::optional<std::u16string> GetAppDataFolder();

// The folder for message sockets and lock files: QUELLMARK_RUNTIME, else $XDG_RUNTIME_DIR/quellmark,
// else /tmp/quellmark-<uid>; created with mode 0700, and pinned as PinPrivateFolder says (one that
// others can write into is refused). Nothing, with a debug line saying why, when it cannot be made or
// is not the user's own: another user who made it, or a link in its place, would get our sockets; or
// when its path is too long for the sockets of its message folder.
// `fault` (when given) then receives one line naming the folder and the reason.
std::optional<std::string> GetRuntimeFolder(std::string* fault = nullptr);

// The folder of the window-message sockets, "msg" in the runtime folder: made when missing, and
// checked and refused as the runtime folder is. Nothing when either is refused; `fault` (when
// given) then receives one line naming the folder and the reason.
std::optional<std::string> GetMessageFolder(std::string* fault = nullptr);

// For a program's start: true when the runtime folder and its message folder can be used;
// otherwise "<program>: " and the fault line on standard error, and false. A program without them
// would be reachable by nobody (and without the runtime folder, run without its single-instance
// lock), so it must not start.
bool RequireRuntimeFolder(std::string_view program);

// What to do with a folder of the user's that others may write into.
enum class OthersWriting { kRefuse, kTakeAway };

// Checks a folder that should hold only the user's own files, through a descriptor of the folder
// itself: a real folder (a symbolic link in its place is refused, never followed), owned by `owner`
// (the effective user; tests name another to stand for a stranger's folder). Rights of others are
// taken away (mode 0700); a folder others could write into is refused or made private as `writing`
// says. Returns the folder's resolved path, the very folder that was checked; nothing, with a debug
// line naming the fault, otherwise (`fault`, when given, receives the reason).
std::optional<std::string> PinPrivateFolder(const std::string& path, OthersWriting writing,
                                            uint32_t owner = CurrentUser(), std::string* fault = nullptr);

// A private folder checked as PinPrivateFolder says and held open from the check on. Its path()
// leads through this process's descriptor of it ("/proc/self/fd/<n>"), so every path below it
// starts in the folder that was checked, whatever later happens to its name (renamed, or a link
// put in its place). The descriptor lives as long as the object: keep it while such paths are used.
class PinnedFolder {
 public:
  // Nothing, with a debug line naming the fault, when the folder is refused.
  static std::shared_ptr<const PinnedFolder> Open(const std::string& path, OthersWriting writing,
                                                  uint32_t owner = CurrentUser());
  PinnedFolder(const PinnedFolder&) = delete;
  PinnedFolder& operator=(const PinnedFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  PinnedFolder() = default;
  Fd fd_;
  std::string path_;
};

// The XDG data folder: $XDG_DATA_HOME (when absolute), else $HOME/.local/share; not created.
// Nothing when there is no home folder.
std::optional<std::string> GetDataFolder();

// mkdir -p for a POSIX path; the levels it makes get mode 0700 (existing ones are left as they are).
// True when the folder exists afterwards.
bool CreatePrivateFolder(const std::string& path);

// GetModuleFileNameW (null module): the full path of the running executable.
std::u16string GetModuleFileName();

// The drive and directory of a full path, with its trailing separator ("\\" or "/"); empty when the
// path has no separator.
std::u16string FolderOfPath(std::u16string_view path);

}  // namespace qm::win
