/*
 * Sets up the settings root below the user's AppData folder, creating its folders and holding it
 * open, and resolves paths relative to it only after checking that they stay inside. CSettingIni
 * wraps the platform's profile-file calls: without a resolved path, reads give the default and
 * writes give 0, and each write is followed by a flush. ListIniFiles lists a folder's files of one
 * extension with the extension removed. CRegistryKey splits a registry path into a root key and a
 * subkey, then opens the key or creates it.
 */
#include "agents/core/settings.h"

#include <string>

#include "platform/win/debug_log.h"
#include "platform/win/files.h"
#include "platform/win/ini.h"
#include "platform/win/shell_folders.h"
#include "platform/win/text.h"

namespace qm {
namespace {

// Both slashes count, since Windows accepts either as a separator.
bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

std::u16string ToDecimal(int32_t value) {
  std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

// The ini calls report the flush's result the way the agents see it.
int FlushProfile() { return win::WritePrivateProfileString(std::nullopt, std::nullopt, std::nullopt, std::nullopt) ? 1 : 0; }

}  // namespace

namespace {

// The shared_ptr keeps the pinned handle alive for as long as any holder keeps it.
struct AppDataFolder {
  std::u16string path;
  std::shared_ptr<const win::PinnedFolder> pinned;
};

// CreateAppDataFolder's work; the folder is also held open from its check on.
std::optional<AppDataFolder> MakeAppDataFolder(std::u16string_view subPath) {
  std::optional<std::u16string> appData = win::GetAppDataFolder();
  // Without an AppData folder, or with an empty one, nothing is returned rather than a path
  // relative to the current directory.
  if (!appData || appData->empty()) return std::nullopt;
  // Each prefix of subPath that ends just before a backslash names a folder that must exist.
  for (size_t pos = subPath.find_first_of(u"\\/"); pos != std::u16string_view::npos;
       pos = subPath.find_first_of(u"\\/", pos + 1)) {
    // For subPath "Quellmark\Setting\", "Quellmark" and then "Quellmark\Setting" are made in that
    // order; a last component with no separator after it is not made here.
    std::u16string folder = *appData + std::u16string(subPath.substr(0, pos));
    if (!win::IsDirectory(folder)) win::CreateDirectory(folder);
  }
  std::u16string root = *appData + std::u16string(subPath);
  // Everything the agents write goes below it: a root that is a link, or another user's folder,
  // would let someone else choose where. Our own is made private.
  std::shared_ptr<const win::PinnedFolder> pinned =
      win::PinnedFolder::Open(win::ToPosixPath(root), win::OthersWriting::kTakeAway);
  // On failure the reason is logged and no root is returned.
  if (!pinned) {
    win::DebugPrintf("CreateAppDataFolder: the settings root %s is not a folder of this user; settings unavailable\n",
                win::Utf16ToUtf8(root).c_str());
    return std::nullopt;
  }
  return AppDataFolder{std::move(root), std::move(pinned)};
}

}  // namespace

std::optional<std::u16string> CreateAppDataFolder(std::u16string_view subPath) {
  std::optional<AppDataFolder> folder = MakeAppDataFolder(subPath);
  if (!folder) return std::nullopt;
  // Only the path is handed back; the pinned handle is released when folder goes out of scope.
  return std::move(folder->path);
}

SettingsRoot SettingsRoot::ForCurrentUser(std::u16string_view subPath) {
  std::optional<AppDataFolder> folder = MakeAppDataFolder(subPath);
  // When the folder cannot be set up, a default-constructed root is returned.
  return folder ? SettingsRoot(std::move(folder->path), std::move(folder->pinned)) : SettingsRoot();
}

bool IsContainedRelativePath(std::u16string_view relative) {
  // An empty path is accepted and resolves to the root itself.
  if (relative.empty()) return true;
  // A leading separator would make the path rooted.
  if (IsSeparator(relative.front())) return false;
  // Any colon is refused, which rules out drive letters and streams.
  if (relative.find(u':') != std::u16string_view::npos) return false;
  size_t start = 0;
  // The loop runs while start <= size, so a trailing separator still yields a final empty
  // component; start passes the size only after the last one.
  while (start <= relative.size()) {
    size_t end = start;
    while (end < relative.size() && !IsSeparator(relative[end])) ++end;
    std::u16string_view component = relative.substr(start, end - start);
    // Windows also ignores trailing dots and blanks, so "..." and ".. " climb too.
    size_t meaningful = component.find_last_not_of(u". ");
    // A component of dots and blanks only that holds ".." climbs: "..", "..." and ".. " are
    // refused, while "." and ". " stay in the same folder and are allowed.
    if (!component.empty() && meaningful == std::u16string_view::npos && component.find(u"..") != std::u16string_view::npos)
      return false;
    start = end + 1;
  }
  return true;
}

std::optional<std::u16string> SettingsRoot::Resolve(std::u16string_view relative) const {
  if (!available() || !IsContainedRelativePath(relative)) return std::nullopt;
  // With a pinned root, the path is built from the pinned folder's own path, converted from UTF-8,
  // plus a backslash, rather than from the stored root text.
  if (pinned_) return win::Utf8ToUtf16(pinned_->path()) + u"\\" + std::u16string(relative);
  return root_ + std::u16string(relative);
}

std::u16string CSettingIni::GetString(std::u16string_view section, std::u16string_view key,
                                      std::u16string_view defaultValue) const {
  // For example, the default "abc  " gives "abc", and a default of blanks only gives "".
  if (!path_) {
    // What a read of a missing file gives: the default without its trailing blanks, bounded.
    std::u16string_view value = defaultValue.substr(0, kProfileStringChars - 1);
    size_t end = value.find_last_not_of(u" \t");
    return std::u16string(value.substr(0, end == std::u16string_view::npos ? 0 : end + 1));
  }
  return win::GetPrivateProfileString(section, key, defaultValue, kProfileStringChars, *path_);
}

int32_t CSettingIni::GetInt(std::u16string_view section, std::u16string_view key, int32_t defaultValue) const {
  if (!path_) return defaultValue;
  return win::GetPrivateProfileInt(section, key, defaultValue, *path_);
}

bool CSettingIni::GetStruct(std::u16string_view section, std::u16string_view key, std::span<uint8_t> out) const {
  // False without a path, or when the platform read fails, for instance on a size or checksum
  // mismatch.
  return path_ && win::GetPrivateProfileStruct(section, key, out, *path_);
}

int CSettingIni::WriteString(std::u16string_view section, std::u16string_view key, std::u16string_view text) const {
  // The result is 1 only when the write and the flush after it both succeed.
  if (!path_ || !win::WritePrivateProfileString(section, key, text, *path_)) return 0;
  return FlushProfile();
}

int CSettingIni::WriteInt(std::u16string_view section, std::u16string_view key, int32_t value) const {
  return WriteString(section, key, ToDecimal(value));
}

int CSettingIni::WriteStruct(std::u16string_view section, std::u16string_view key, std::span<const uint8_t> bytes) const {
  if (!path_ || !win::WritePrivateProfileStruct(section, key, bytes, *path_)) return 0;
  // The second call, with every argument empty, is the flush; its result becomes 1 or 0.
  return win::WritePrivateProfileStruct(std::nullopt, std::nullopt, std::nullopt, std::nullopt) ? 1 : 0;
}

int ListIniFiles(const SettingsRoot& root, std::vector<std::u16string>& list, std::u16string_view folder,
                 std::u16string_view extension, int absolute) {
  // The list is cleared first, so it is empty after any failure.
  list.clear();
  std::optional<std::u16string> directory;
  // A nonzero absolute takes the folder as given, without Resolve's containment check.
  if (absolute)
    directory = std::u16string(folder);
  else
    directory = root.Resolve(folder);
  if (!directory) return 0;

  std::optional<std::vector<win::FindData>> entries =
      win::FindFiles(*directory + u"*" + std::u16string(extension));
  // A failed search and an empty one both give 0, the same as an unusable folder.
  if (!entries || entries->empty()) return 0;
  for (const win::FindData& entry : *entries) {
    // A folder is no settings file, and a name with a backslash cannot exist on the original
    // platform: joined into a path it would point somewhere else.
    if (entry.isDirectory || entry.name.find(u'\\') != std::u16string::npos) continue;
    std::u16string name = entry.name;
    // The extension is compared ignoring case, so "Red.INI" listed for ".ini" gives "Red".
    if (name.size() >= extension.size() &&
        win::EqualsNoCase(std::u16string_view(name).substr(name.size() - extension.size()), extension))
      name.resize(name.size() - extension.size());
    list.push_back(std::move(name));
  }
  // 1 is returned even when every entry was skipped.
  return 1;
}

void CreateFolderIfMissing(const SettingsRoot& root, std::u16string_view relativeFolder) {
  std::optional<std::u16string> full = root.Resolve(relativeFolder);
  // Nothing happens for an unusable path or one that already exists; otherwise the whole folder
  // chain is created.
  if (full && !win::PathFileExists(*full)) win::CreateDirectoryTree(*full);
}

// For example, "HKEY_CURRENT_USER\Software\X" gives the current-user root and subkey "Software\X".
// An unknown first component puts the whole path under the local-machine root, and a path with no
// backslash gives 0.
int CRegistryKey::SplitPath(std::u16string_view path) {
  size_t slash = path.find(u'\\');
  if (slash == std::u16string_view::npos) return 0;
  std::u16string_view rootName = path.substr(0, slash);
  struct RootName {
    std::u16string_view name;
    win::HKEY key;
  };
  static constexpr RootName kRoots[] = {
      {u"HKEY_LOCAL_MACHINE", win::HKEY_LOCAL_MACHINE},
      {u"HKEY_CURRENT_USER", win::HKEY_CURRENT_USER},
      {u"HKEY_CURRENT_CONFIG", win::HKEY_CURRENT_CONFIG},
      {u"HKEY_CLASSES_ROOT", win::HKEY_CLASSES_ROOT},
  };
  for (const RootName& candidate : kRoots) {
    if (win::EqualsNoCase(rootName, candidate.name)) {
      root_ = candidate.key;
      subKey_ = path.substr(slash + 1);
      return 1;
    }
  }
  root_ = win::HKEY_LOCAL_MACHINE;
  subKey_ = path;
  return 1;
}

int CRegistryKey::Open(std::u16string_view path) {
  // The previous handle is closed first, so reusing the object does not leave it open.
  Close();
  subKey_.clear();
  if (!SplitPath(path)) return 0;
  win::HKEY key = 0;
  // An existing key is opened; otherwise one is created, both with full access, and either success
  // stores the handle.
  if (win::RegOpenKeyEx(root_, subKey_.view(), win::KEY_ALL_ACCESS, &key) == win::ERROR_SUCCESS ||
      win::RegCreateKeyEx(root_, subKey_.view(), win::KEY_ALL_ACCESS, &key) == win::ERROR_SUCCESS) {
    key_ = key;
    return 1;
  }
  return 0;
}

void CRegistryKey::Close() {
  // 0 marks that no key is open, and the reset makes a second Close do nothing.
  if (key_ != 0) {
    win::RegCloseKey(key_);
    key_ = 0;
  }
}

}  // namespace qm
