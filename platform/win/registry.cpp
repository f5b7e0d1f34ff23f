#include "platform/win/registry.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/win/debug_log.h"
#include "platform/win/files.h"
#include "platform/win/registry_hive.h"
#include "platform/win/shell_folders.h"

namespace qm::win {
namespace {

using reg::RegKey;
using reg::RegValue;

constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr uint32_t KEY_SET_VALUE = 0x0002;
constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr uint32_t GENERIC_ALL = 0x10000000;
constexpr uint32_t GENERIC_WRITE = 0x40000000;
constexpr uint32_t GENERIC_READ = 0x80000000;
constexpr uint32_t MAXIMUM_ALLOWED = 0x02000000;

// A hive larger than this is refused, both when read and when a change would make it so.
constexpr size_t kMaxHiveBytes = size_t{256} << 20;

struct Root {
  HKEY key;
  const char* fileName;
};
constexpr Root kRoots[] = {
    {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT.hive"},
    {HKEY_CURRENT_USER, "HKEY_CURRENT_USER.hive"},
    {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE.hive"},
    {HKEY_USERS, "HKEY_USERS.hive"},
    {HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG.hive"},
};

const char* RootFileName(HKEY key) {
  for (const Root& root : kRoots)
    if (root.key == key) return root.fileName;
  return nullptr;
}

// Generic rights stand for the key rights they imply.
uint32_t MapAccess(uint32_t access) {
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= KEY_ALL_ACCESS;
  if (access & GENERIC_READ) access |= KEY_READ;
  if (access & GENERIC_WRITE) access |= KEY_WRITE;
  return access;
}

enum class HiveState { Missing, Ok, Corrupt, Unreadable };

struct Hive {
  bool loaded = false;
  HiveState state = HiveState::Missing;
  std::optional<FileStamp> stamp;  // of the file the tree was read from; none when it was missing
  bool settled = false;  // the stamp was old enough when read that an unchanged stamp proves no change
  RegKey root;
};

// An open key: its root and the names of the levels below it as stored.
struct OpenKey {
  HKEY root = 0;
  std::vector<std::u16string> path;
  uint32_t access = 0;
};

std::mutex g_lock;  // guards everything below, and serialises this process's hive writers
std::unordered_map<std::string, Hive> g_hives;  // by hive file path
std::unordered_map<HKEY, OpenKey> g_openKeys;
HKEY g_nextHandle = 0x1000;  // never reused, and far from the predefined roots

std::optional<std::string> HiveFolder() {
  if (const char* own = std::getenv("QUELLMARK_REGISTRY"); own && *own) {
    std::string folder(own);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
  }
  std::optional<std::string> data = GetDataFolder();
  if (!data) return std::nullopt;
  return *data + "/quellmark/registry";
}

std::optional<std::string> HivePath(HKEY root) {
  std::optional<std::string> folder = HiveFolder();
  if (!folder) {
    DebugPrintf("registry: no folder for the hives (no QUELLMARK_REGISTRY and no home folder)\n");
    return std::nullopt;
  }
  return *folder + "/" + RootFileName(root);
}

// Brings the cached tree up to date with the file: re-read only when the file changed.
Hive& LoadHive(const std::string& path) {
  Hive& hive = g_hives[path];
  std::optional<FileStamp> now = StatFile(path);
  // A file rewritten within one tick of the file-system clock can keep its stamp (even its inode
  // may be reused), so a stamp that was still fresh when read proves nothing: read again.
  if (hive.loaded && now == hive.stamp && hive.settled) return hive;

  hive.loaded = true;
  hive.root = RegKey();
  hive.stamp = std::nullopt;
  hive.settled = false;
  if (!now) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      hive.state = HiveState::Missing;
      return hive;
    }
  }
  FileStamp stamp;
  const int64_t readAt = FileTimeNowNs();
  std::optional<std::string> bytes = ReadPosixFileBytes(path, kMaxHiveBytes, &stamp);
  if (!bytes) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {  // replaced between stat and open
      hive.loaded = false;
      hive.state = HiveState::Missing;
      return hive;
    }
    DebugPrintf("registry: cannot read the hive %s (unreadable, not a file or over %zu bytes); "
                "read as empty, not written\n", path.c_str(), kMaxHiveBytes);
    hive.state = HiveState::Unreadable;
    hive.stamp = now;
    return hive;
  }
  hive.stamp = stamp;
  hive.settled = IsStampSettled(stamp, readAt);
  reg::HiveParseResult parsed = reg::ParseHive(*bytes, hive.root);
  if (!parsed.ok) {
    DebugPrintf("registry: the hive %s is damaged at line %zu (%s); read as empty\n", path.c_str(),
                parsed.line, parsed.error.c_str());
    hive.state = HiveState::Corrupt;
    return hive;
  }
  hive.state = HiveState::Ok;
  return hive;
}

RegKey* FindKey(RegKey& root, const std::vector<std::u16string>& path) {
  RegKey* key = &root;
  for (const std::u16string& name : path) {
    auto found = key->subkeys.find(name);
    if (found == key->subkeys.end()) return nullptr;
    key = found->second.get();
  }
  return key;
}

// Splits a subkey path into its names: '\' separates, one trailing '\' is ignored. Empty or too
// long names and too deep paths are refused.
std::optional<std::vector<std::u16string>> SplitSubKey(std::u16string_view subKey) {
  std::vector<std::u16string> names;
  if (!subKey.empty() && subKey.back() == u'\\') subKey.remove_suffix(1);
  if (subKey.empty()) return names;
  for (;;) {
    size_t cut = subKey.find(u'\\');
    std::u16string_view name = subKey.substr(0, cut);
    if (name.empty() || name.size() > reg::kMaxKeyNameLength || names.size() >= reg::kMaxKeyDepth)
      return std::nullopt;
    names.emplace_back(name);
    if (cut == std::u16string_view::npos) return names;
    subKey.remove_prefix(cut + 1);
  }
}

// The open key a handle names; the predefined roots are always open with every right.
std::optional<OpenKey> Resolve(HKEY key) {
  if (RootFileName(key)) return OpenKey{key, {}, KEY_ALL_ACCESS};
  auto found = g_openKeys.find(key);
  if (found == g_openKeys.end()) return std::nullopt;
  return found->second;
}

HKEY AddHandle(OpenKey open) {
  HKEY handle = g_nextHandle;
  g_nextHandle += 4;
  g_openKeys.emplace(handle, std::move(open));
  return handle;
}

// Moves a damaged hive aside (nothing of it is lost) so that a change can start a fresh one.
bool SetAsideDamagedHive(const std::string& path) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // Appended piece by piece: GCC 12 at -O3 misreads the chained temporaries as overlapping.
    std::string target = path;
    target.append(".damaged-").append(stamp);
    if (attempt) target.append("-").append(std::to_string(attempt));
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), target.c_str()) != 0) break;
    DebugPrintf("registry: the damaged hive %s was kept as %s\n", path.c_str(), target.c_str());
    return true;
  }
  DebugPrintf("registry: cannot set the damaged hive %s aside (%s); not written\n", path.c_str(),
              std::strerror(errno));
  return false;
}

// Runs change on the current tree of root's hive and writes the result through, all under the
// hive's writer lock so no other process's change is lost in between. change returns its status
// and sets *changed when it altered the tree; nothing is written otherwise.
template <typename Change>
LSTATUS ModifyHive(HKEY root, Change change) {
  std::optional<std::string> path = HivePath(root);
  if (!path) return ERROR_CANTWRITE;
  if (!CreatePrivateFolder(path->substr(0, path->rfind('/')))) return ERROR_CANTWRITE;

  FileWriteLock lock(*path);
  if (!lock.locked()) return ERROR_CANTWRITE;
  Hive& hive = LoadHive(*path);
  if (hive.state == HiveState::Unreadable) return ERROR_CANTREAD;
  if (hive.state == HiveState::Corrupt) {
    if (!SetAsideDamagedHive(*path)) return ERROR_CANTWRITE;
    hive.state = HiveState::Missing;
    hive.stamp = std::nullopt;
  }

  bool changed = false;
  LSTATUS status = change(hive.root, &changed);
  if (!changed) return status;

  std::string text = reg::SerializeHive(hive.root);
  std::optional<FileStamp> stamp;
  if (text.size() > kMaxHiveBytes || !WritePosixFileLocked(*path, text, &stamp)) {
    DebugPrintf("registry: cannot write the hive %s (%zu bytes); the change is dropped\n", path->c_str(),
                text.size());
    hive.loaded = false;  // the tree holds the dropped change: read the file again next time
    return ERROR_CANTWRITE;
  }
  hive.stamp = stamp;
  hive.settled = false;  // just written: another writer may follow within the same tick
  hive.state = HiveState::Ok;
  return status;
}

// The current tree of an open key's hive, for reading. A root's key always exists (empty while
// its hive file does not); a key below it may have been deleted since the handle was opened.
RegKey* ReadKey(const OpenKey& open, LSTATUS* status) {
  std::optional<std::string> path = HivePath(open.root);
  if (!path) {
    *status = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  RegKey* key = FindKey(LoadHive(*path).root, open.path);
  *status = key ? ERROR_SUCCESS : (open.path.empty() ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED);
  return key;
}

// The tree of an open handle's key for a read that needs access (the caller holds g_lock); null
// with the reason in *status when the handle is unknown, lacks the access or the key is gone.
RegKey* ReadOpenKey(HKEY key, uint32_t access, LSTATUS* status) {
  std::optional<OpenKey> open = Resolve(key);
  if (!open) {
    *status = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (!(open->access & access)) {
    *status = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  return ReadKey(*open, status);
}

// Fills the stored spelling of each level of names below key into path; false when one is missing.
bool AppendStoredNames(RegKey* key, const std::vector<std::u16string>& names, std::vector<std::u16string>& path) {
  for (const std::u16string& name : names) {
    auto found = key->subkeys.find(name);
    if (found == key->subkeys.end()) return false;
    path.push_back(found->first);
    key = found->second.get();
  }
  return true;
}

}  // namespace

LSTATUS RegOpenKeyEx(HKEY key, std::u16string_view subKey, uint32_t access, HKEY* result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = 0;
  std::lock_guard<std::mutex> guard(g_lock);
  std::optional<OpenKey> base = Resolve(key);
  if (!base) return ERROR_INVALID_HANDLE;
  std::optional<std::vector<std::u16string>> names = SplitSubKey(subKey);
  if (!names) return ERROR_INVALID_PARAMETER;

  LSTATUS status;
  RegKey* parent = ReadKey(*base, &status);
  if (!parent) return status;
  OpenKey open{base->root, base->path, MapAccess(access)};
  if (!AppendStoredNames(parent, *names, open.path)) return ERROR_FILE_NOT_FOUND;
  *result = AddHandle(std::move(open));
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyEx(HKEY key, std::u16string_view subKey, uint32_t access, HKEY* result, uint32_t* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = 0;
  std::lock_guard<std::mutex> guard(g_lock);
  std::optional<OpenKey> base = Resolve(key);
  if (!base) return ERROR_INVALID_HANDLE;
  std::optional<std::vector<std::u16string>> names = SplitSubKey(subKey);
  if (!names) return ERROR_INVALID_PARAMETER;

  OpenKey open{base->root, base->path, MapAccess(access)};
  // An existing key is opened without touching the file.
  LSTATUS status;
  if (RegKey* parent = ReadKey(*base, &status); parent && AppendStoredNames(parent, *names, open.path)) {
    if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
    *result = AddHandle(std::move(open));
    return ERROR_SUCCESS;
  }
  if (!(base->access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;

  open.path = base->path;
  bool created = false;
  status = ModifyHive(base->root, [&](RegKey& root, bool* changed) -> LSTATUS {
    RegKey* at = FindKey(root, base->path);
    if (!at) return ERROR_KEY_DELETED;
    for (const std::u16string& name : *names) {
      auto found = at->subkeys.find(name);
      if (found == at->subkeys.end()) {
        found = at->subkeys.emplace(name, std::make_unique<RegKey>()).first;
        created = *changed = true;
      }
      open.path.push_back(found->first);
      at = found->second.get();
    }
    return ERROR_SUCCESS;
  });
  if (status != ERROR_SUCCESS) return status;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = AddHandle(std::move(open));
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (RootFileName(key)) return ERROR_SUCCESS;
  return g_openKeys.erase(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryValueEx(HKEY key, std::u16string_view name, uint32_t* type, uint8_t* data, uint32_t* size) {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(g_lock);
  LSTATUS status;
  RegKey* at = ReadOpenKey(key, KEY_QUERY_VALUE, &status);
  if (!at) return status;
  auto found = at->values.find(name);
  if (found == at->values.end()) return ERROR_FILE_NOT_FOUND;

  const RegValue& value = found->second;
  const uint32_t needed = static_cast<uint32_t>(value.data.size());  // set and read bound it to 32 bits
  if (type) *type = value.type;
  if (!size) return ERROR_SUCCESS;
  if (data && *size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (data && needed) std::memcpy(data, value.data.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueEx(HKEY key, std::u16string_view name, uint32_t type, std::span<const uint8_t> data) {
  if (name.size() > reg::kMaxValueNameLength || data.size() > UINT32_MAX) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(g_lock);
  std::optional<OpenKey> open = Resolve(key);
  if (!open) return ERROR_INVALID_HANDLE;
  if (!(open->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  return ModifyHive(open->root, [&](RegKey& root, bool* changed) -> LSTATUS {
    RegKey* at = FindKey(root, open->path);
    if (!at) return ERROR_KEY_DELETED;
    std::string bytes(reinterpret_cast<const char*>(data.data()), data.size());
    auto found = at->values.find(name);
    if (found == at->values.end()) {
      at->values.emplace(std::u16string(name), RegValue{type, std::move(bytes)});
      *changed = true;
    } else if (found->second.type != type || found->second.data != bytes) {
      found->second = RegValue{type, std::move(bytes)};  // the name keeps its first spelling
      *changed = true;
    }
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteValue(HKEY key, std::u16string_view name) {
  std::lock_guard<std::mutex> guard(g_lock);
  std::optional<OpenKey> open = Resolve(key);
  if (!open) return ERROR_INVALID_HANDLE;
  if (!(open->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  LSTATUS status;
  RegKey* at = ReadKey(*open, &status);
  if (!at) return status;
  if (!at->values.contains(name)) return ERROR_FILE_NOT_FOUND;
  return ModifyHive(open->root, [&](RegKey& root, bool* changed) -> LSTATUS {
    RegKey* current = FindKey(root, open->path);
    if (!current) return ERROR_KEY_DELETED;
    auto found = current->values.find(name);
    if (found == current->values.end()) return ERROR_FILE_NOT_FOUND;
    current->values.erase(found);
    *changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteKey(HKEY key, std::u16string_view subKey) {
  std::lock_guard<std::mutex> guard(g_lock);
  std::optional<OpenKey> open = Resolve(key);
  if (!open) return ERROR_INVALID_HANDLE;
  std::optional<std::vector<std::u16string>> names = SplitSubKey(subKey);
  if (!names) return ERROR_INVALID_PARAMETER;
  std::vector<std::u16string> path = open->path;
  path.insert(path.end(), names->begin(), names->end());
  if (path.empty()) return ERROR_ACCESS_DENIED;  // a root cannot go

  LSTATUS status;
  RegKey* base = ReadKey(*open, &status);
  if (!base) return status;
  RegKey* target = FindKey(*base, *names);
  if (!target) return ERROR_FILE_NOT_FOUND;
  if (!target->subkeys.empty()) return ERROR_ACCESS_DENIED;
  return ModifyHive(open->root, [&](RegKey& root, bool* changed) -> LSTATUS {
    const std::vector<std::u16string> parentPath(path.begin(), path.end() - 1);
    RegKey* parent = FindKey(root, parentPath);
    if (!parent) return ERROR_FILE_NOT_FOUND;
    auto found = parent->subkeys.find(path.back());
    if (found == parent->subkeys.end()) return ERROR_FILE_NOT_FOUND;
    if (!found->second->subkeys.empty()) return ERROR_ACCESS_DENIED;
    parent->subkeys.erase(found);
    *changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegEnumKeyEx(HKEY key, uint32_t index, std::u16string* name) {
  if (!name) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(g_lock);
  LSTATUS status;
  RegKey* at = ReadOpenKey(key, KEY_ENUMERATE_SUB_KEYS, &status);
  if (!at) return status;
  if (index >= at->subkeys.size()) return ERROR_NO_MORE_ITEMS;
  *name = std::next(at->subkeys.begin(), index)->first;
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValue(HKEY key, uint32_t index, std::u16string* name, uint32_t* type) {
  if (!name) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(g_lock);
  LSTATUS status;
  RegKey* at = ReadOpenKey(key, KEY_QUERY_VALUE, &status);
  if (!at) return status;
  if (index >= at->values.size()) return ERROR_NO_MORE_ITEMS;
  auto entry = std::next(at->values.begin(), index);
  *name = entry->first;
  if (type) *type = entry->second.type;
  return ERROR_SUCCESS;
}

LSTATUS RegSetString(HKEY key, std::u16string_view name, std::u16string_view text) {
  std::vector<uint8_t> bytes;
  bytes.reserve((text.size() + 1) * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return RegSetValueEx(key, name, REG_SZ, bytes);
}

LSTATUS RegSetDword(HKEY key, std::u16string_view name, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return RegSetValueEx(key, name, REG_DWORD, bytes);
}

void RegDropCachedHives() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_hives.clear();
}

}  // namespace qm::win
