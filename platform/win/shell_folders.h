// Known folders and the program's own location.
#pragma once

#include <optional>
#include <string>

namespace qm::win {

// SHGetFolderPathW (CSIDL_APPDATA | CSIDL_FLAG_CREATE, current path): APPDATA if set, else
// $XDG_CONFIG_HOME, else $HOME/.config; created when missing. Nothing when it cannot be named or made.
// No trailing separator.
std::optional<std::u16string> GetAppDataFolder();

// The folder for message sockets and lock files: QUELLMARK_RUNTIME, else $XDG_RUNTIME_DIR/quellmark,
// else /tmp/quellmark-<uid>; created with mode 0700. Nothing when it cannot be made.
std::optional<std::string> GetRuntimeFolder();

// GetModuleFileNameW (null module): the full path of the running executable.
std::u16string GetModuleFileName();

}  // namespace qm::win
