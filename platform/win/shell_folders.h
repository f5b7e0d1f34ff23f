// Known folders and the program's own location.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::win {

// SHGetFolderPathW (CSIDL_APPDATA | CSIDL_FLAG_CREATE, current path): APPDATA if set, else
// $XDG_CONFIG_HOME, else $HOME/.config; created when missing. Nothing when it cannot be named or made.
// No trailing separator.
std::optional<std::u16string> GetAppDataFolder();

// The folder for message sockets and lock files: QUELLMARK_RUNTIME, else $XDG_RUNTIME_DIR/quellmark,
// else /tmp/quellmark-<uid>; created with mode 0700. Nothing when it cannot be made.
std::optional<std::string> GetRuntimeFolder();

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
