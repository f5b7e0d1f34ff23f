// The settings root and the routines through which every profile file is found, read and written:
// the application-data folder, the INI file wrapper, folder listings, profile folders and the small
// registry wrapper. All profile paths are relative to the settings root.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/core/fixed_text.h"
#include "platform/win/registry.h"
#include "platform/win/shell_folders.h"

namespace qm {

inline constexpr size_t kMaxPath = 260;
inline constexpr size_t kProfileStringChars = 4096;  // the buffer of every INI string read

// CreateAppDataFolder: the user's application-data folder + subPath (the agents pass "\Brontell\"),
// creating each missing folder of subPath on the way (mode 0700). The folder it names must be the
// user's own real folder, and is made private (0700). Nothing (with a debug line) when the
// application-data folder cannot be had, or when the folder is a link or belongs to another user:
// the settings are then unavailable rather than placed somewhere else.
std::optional<std::u16string> CreateAppDataFolder(std::u16string_view subPath);

// The settings root: "<application data>\Brontell\", or unavailable. Relative paths that could
// leave the root (a ".." component, a drive, an absolute form) resolve to nothing.
class SettingsRoot {
 public:
  SettingsRoot() = default;  // unavailable
  explicit SettingsRoot(std::u16string root) : root_(std::move(root)) {}
  // A root held open since its check: paths resolve through `pinned`, so they lead into the folder
  // that was checked even once its name is taken by something else (a link, another folder).
  SettingsRoot(std::u16string root, std::shared_ptr<const win::PinnedFolder> pinned)
      : root_(std::move(root)), pinned_(std::move(pinned)) {}
  // The root of the current user: CreateAppDataFolder(subPath), held open from its check on.
  static SettingsRoot ForCurrentUser(std::u16string_view subPath = u"\\Brontell\\");

  bool available() const { return !root_.empty(); }
  // The root as named: application data + "\Brontell\".
  const std::u16string& path() const { return root_; }
  // root + relative, or nothing when unavailable or when relative could lead outside the root.
  // Through the held folder when there is one: valid while this root (or a copy) lives.
  std::optional<std::u16string> Resolve(std::u16string_view relative) const;
  // The held folder, if any; whoever keeps a resolved path keeps this with it.
  const std::shared_ptr<const win::PinnedFolder>& pinned() const { return pinned_; }

 private:
  std::u16string root_;
  std::shared_ptr<const win::PinnedFolder> pinned_;
};

// True when relative stays below the folder it is joined to: no ".." component, no ':' (drives and
// streams), not absolute.
bool IsContainedRelativePath(std::u16string_view relative);

// One INI file, held as its full path. A CSettingIni made from nothing (unavailable settings or an
// unsafe path) reads the defaults and writes nothing.
class CSettingIni {
 public:
  explicit CSettingIni(std::optional<std::u16string> path) : path_(std::move(path)) {}
  CSettingIni(const SettingsRoot& root, std::u16string_view relative)
      : path_(root.Resolve(relative)), folder_(root.pinned()) {}

  // The value read through a 4096-character buffer (at most 4095 characters).
  std::u16string GetString(std::u16string_view section, std::u16string_view key,
                           std::u16string_view defaultValue) const;
  int32_t GetInt(std::u16string_view section, std::u16string_view key, int32_t defaultValue) const;
  // Fills out from a checksummed struct value; false (out untouched) when missing or malformed.
  bool GetStruct(std::u16string_view section, std::u16string_view key, std::span<uint8_t> out) const;

  // Each write is followed by the cache flush; the result is the flush's (non-zero on success),
  // and 0 when the write itself failed or there is no file.
  int WriteString(std::u16string_view section, std::u16string_view key, std::u16string_view text) const;
  int WriteInt(std::u16string_view section, std::u16string_view key, int32_t value) const;
  int WriteStruct(std::u16string_view section, std::u16string_view key, std::span<const uint8_t> bytes) const;

  const std::optional<std::u16string>& path() const { return path_; }

 private:
  std::optional<std::u16string> path_;
  std::shared_ptr<const win::PinnedFolder> folder_;  // the held root that path_ leads through
};

// ListIniFiles: the names of folder's files that end in extension, without it, in listing order
// (case-blind sorted). folder is taken as is when absolute is non-zero, else below the settings
// root. Returns 1 when the whole folder was listed, 0 when nothing matched or it cannot be read.
int ListIniFiles(const SettingsRoot& root, std::vector<std::u16string>& list, std::u16string_view folder,
                 std::u16string_view extension, int absolute);

// CreateFolderIfMissing: creates settings root + relativeFolder with every missing parent.
void CreateFolderIfMissing(const SettingsRoot& root, std::u16string_view relativeFolder);

// A registry key opened by a path whose first component names the root.
class CRegistryKey {
 public:
  CRegistryKey() = default;
  ~CRegistryKey() { Close(); }
  CRegistryKey(const CRegistryKey&) = delete;
  CRegistryKey& operator=(const CRegistryKey&) = delete;

  // Splits "ROOT\sub\key": root from "HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CURRENT_CONFIG"
  // or "HKEY_CLASSES_ROOT" (case-blind), any other first component selects HKEY_LOCAL_MACHINE with
  // the whole path as subkey. Returns 0 (root and subkey unset) when the path has no backslash.
  int SplitPath(std::u16string_view path);
  // Opens the key with full access, else creates it. 1 on success, 0 on failure.
  int Open(std::u16string_view path);
  void Close();

  bool IsOpen() const { return key_ != 0; }
  win::HKEY key() const { return key_; }
  win::HKEY root() const { return root_; }
  std::u16string_view subKey() const { return subKey_.view(); }

 private:
  win::HKEY key_ = 0;
  win::HKEY root_ = 0;
  FixedText<kMaxPath> subKey_;
};

}  // namespace qm
