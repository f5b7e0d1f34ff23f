#include "platform/win/ini.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/win/debug_log.h"
#include "platform/win/files.h"
#include "platform/win/ini_document.h"
#include "platform/win/text.h"

namespace qm::win {
namespace {

// Profiles are small; anything this big is not one, and is neither parsed nor overwritten.
constexpr size_t kMaxIniBytes = size_t{64} << 20;
// More files than the agents ever read; past it the cache starts over rather than grow.
constexpr size_t kMaxCachedFiles = 1024;

// Texts from callers end at their first NUL, as the platform's null-terminated arguments do.
std::u16string_view CutAtNul(std::u16string_view text) { return text.substr(0, text.find(u'\0')); }

struct Snapshot {
  FileStamp stamp;
  bool trusted = false;  // the stamp alone proves the content unchanged (else compare the bytes)
  // The parsed file; without an index, the bytes of our own write, indexed when first read.
  std::shared_ptr<const IniDocument> doc;
  size_t bytes = 0;  // what doc holds
};

// One resolved file; every spelling of its path that has been asked for shares it.
struct FileSlot {
  explicit FileSlot(std::string p) : posix(std::move(p)) {}
  const std::string posix;
  std::shared_ptr<const Snapshot> snapshot;  // guarded by ProfileCache::mutex_
  std::mutex indexing;                       // one reader indexes our own write's bytes
  std::atomic<uint64_t> lastUse{0};          // the cache's use count when last read or written
};

struct U16Hash {
  using is_transparent = void;
  size_t operator()(std::u16string_view s) const { return std::hash<std::u16string_view>{}(s); }
};
struct StrHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class ProfileCache {
 public:
  // The parsed file, or null when it is missing or unreadable. A file whose parse would not fit the
  // budget comes without an index (its lookups walk its lines) and is not kept.
  std::shared_ptr<const IniDocument> Load(std::u16string_view path) {
    std::shared_ptr<FileSlot> slot;
    std::shared_ptr<const Snapshot> snapshot;
    {
      std::shared_lock lock(mutex_);
      if (auto it = paths_.find(path); it != paths_.end()) {
        slot = it->second;
        snapshot = slot->snapshot;
      }
    }
    std::optional<FileStamp> stamp = slot ? StatFile(slot->posix) : std::nullopt;
    if (!stamp) {
      // Not seen yet, or gone from where it was: resolve the name again (the folder or the file
      // may now exist in another case).
      slot = SlotFor(path, ToPosixPath(path));
      {
        std::shared_lock lock(mutex_);
        snapshot = slot->snapshot;
      }
      stamp = StatFile(slot->posix);
      if (!stamp) {
        ReportFileRefusal("GetPrivateProfile", "refused", slot->posix, errno);  // no profile stands there
        return nullptr;
      }
    }
    slot->lastUse = ++uses_;
    if (snapshot && snapshot->trusted && snapshot->stamp == *stamp) {
      if (snapshot->doc->indexed()) return snapshot->doc;
      return IndexWritten(*slot, snapshot);
    }

    const int64_t readAt = FileTimeNowNs();
    FileStamp readStamp;
    std::optional<std::string> bytes = ReadPosixFileBytes(slot->posix, kMaxIniBytes, &readStamp);
    if (!bytes) {
      DebugPrintf("GetPrivateProfile: cannot read %s\n", slot->posix.c_str());
      return nullptr;
    }
    std::shared_ptr<const IniDocument> doc;
    if (snapshot && snapshot->doc->raw() == *bytes) {
      bytes.reset();
      doc = snapshot->doc->indexed() ? snapshot->doc : snapshot->doc->WithIndex(budget.load());
    } else {
      doc = std::make_shared<const IniDocument>(std::move(*bytes), budget.load());
    }
    Store(*slot, readStamp, doc, IsStampSettled(readStamp, readAt));
    return doc;
  }

  // The cached form of a resolved path when it holds exactly these bytes; else the bytes as a
  // document for an edit, without an index.
  std::shared_ptr<const IniDocument> ForEdit(const std::string& posix, std::string bytes) {
    {
      std::shared_lock lock(mutex_);
      if (auto it = files_.find(posix); it != files_.end() && it->second->snapshot &&
                                        it->second->snapshot->doc->raw() == bytes)
        return it->second->snapshot->doc;
    }
    return std::make_shared<const IniDocument>(std::move(bytes), 0);
  }

  // Our own write replaced the file with these bytes, under its writer lock: they are kept as the
  // file's, trusted at once when the write's stamp proves nothing moved since (else the next read
  // compares them with the file), and indexed when first read: a run of writes indexes nothing.
  // The old form goes first, so the file's bytes are never held twice, and bytes that would not fit
  // the budget are not kept.
  void Written(std::u16string_view path, const std::string& posix, const std::optional<FileStamp>& stamp,
               std::string bytes) {
    std::shared_ptr<FileSlot> slot = SlotFor(path, posix);
    {
      std::unique_lock lock(mutex_);
      slot->snapshot.reset();
    }
    slot->lastUse = ++uses_;
    Store(*slot, stamp.value_or(FileStamp{}), std::make_shared<const IniDocument>(std::move(bytes), 0),
          stamp.has_value(), nullptr, /*written=*/true);
  }

  void Clear() {
    std::unique_lock lock(mutex_);
    paths_.clear();
    files_.clear();
  }

  std::atomic<size_t> budget{kProfileCacheBudget};

  size_t HeldBytes() {
    std::shared_lock lock(mutex_);
    size_t total = 0;
    for (const auto& [posix, slot] : files_)
      if (slot->snapshot) total += slot->snapshot->bytes;
    return total;
  }

 private:
  std::shared_ptr<FileSlot> SlotFor(std::u16string_view path, const std::string& posix) {
    std::unique_lock lock(mutex_);
    if (files_.size() >= kMaxCachedFiles || paths_.size() >= 4 * kMaxCachedFiles) {
      paths_.clear();
      files_.clear();
    }
    auto [file, added] = files_.try_emplace(posix);
    if (added) file->second = std::make_shared<FileSlot>(posix);
    auto [it, fresh] = paths_.try_emplace(std::u16string(path), file->second);
    if (!fresh) it->second = file->second;
    return file->second;
  }

  // The first read of our own write's bytes: their parse, built once (the bytes shared, not
  // copied) and kept in their place while that write is still the file's.
  std::shared_ptr<const IniDocument> IndexWritten(FileSlot& slot, const std::shared_ptr<const Snapshot>& written) {
    std::lock_guard indexing(slot.indexing);
    {
      // Another reader may have indexed them while this one waited: the same bytes, not a copy.
      std::shared_lock lock(mutex_);
      const std::shared_ptr<const Snapshot>& now = slot.snapshot;
      if (now && now != written && &now->doc->raw() == &written->doc->raw()) return now->doc;
    }
    std::shared_ptr<const IniDocument> doc = written->doc->WithIndex(budget.load());
    Store(slot, written->stamp, doc, written->trusted, written);
    return doc;
  }

  // Keeps a document for later reads: a parse, or the unindexed bytes of our own write (written,
  // and then only when they fit); a parse without an index did not fit the budget. replacing: the
  // snapshot it takes the place of, kept only while that is still the slot's.
  void Store(FileSlot& slot, const FileStamp& stamp, std::shared_ptr<const IniDocument> doc, bool trusted,
             const std::shared_ptr<const Snapshot>& replacing = nullptr, bool written = false) {
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->stamp = stamp;
    snapshot->trusted = trusted;
    snapshot->bytes = doc->MemoryBytes();
    snapshot->doc = std::move(doc);
    std::unique_lock lock(mutex_);
    if (replacing && slot.snapshot != replacing) return;
    if ((!snapshot->doc->indexed() && !written) || snapshot->bytes > budget) {
      slot.snapshot.reset();  // used by its reader, then gone
      return;
    }
    slot.snapshot = std::move(snapshot);
    KeepToBudget();
  }

  // Drops the least recently used files until the rest fit the budget; the mutex is held.
  void KeepToBudget() {
    std::vector<std::pair<uint64_t, FileSlot*>> held;
    size_t total = 0;
    for (const auto& [posix, slot] : files_) {
      if (!slot->snapshot) continue;
      total += slot->snapshot->bytes;
      held.emplace_back(slot->lastUse.load(), slot.get());
    }
    const size_t limit = budget;
    if (total <= limit) return;
    std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [use, slot] : held) {
      if (total <= limit) break;
      total -= slot->snapshot->bytes;
      slot->snapshot.reset();
    }
  }

  std::shared_mutex mutex_;
  std::atomic<uint64_t> uses_{0};
  std::unordered_map<std::u16string, std::shared_ptr<FileSlot>, U16Hash, std::equal_to<>> paths_;
  std::unordered_map<std::string, std::shared_ptr<FileSlot>, StrHash, std::equal_to<>> files_;
};

ProfileCache& Cache() {
  static ProfileCache* cache = new ProfileCache;  // never destroyed: reads may run during exit
  return *cache;
}

enum class Edit { kSet, kDeleteKey, kDeleteSection };

// True when a line of a multi-line value would read as a section header and so end its section.
bool StartsSectionOnLaterLine(std::u16string_view value) {
  for (size_t pos = value.find_first_of(u"\r\n"); pos != std::u16string_view::npos;
       pos = value.find_first_of(u"\r\n", pos + 1)) {
    size_t first = value.find_first_not_of(u" \t\r\n", pos);
    if (first != std::u16string_view::npos && value[first] == u'[') return true;
  }
  return false;
}

// Names and values that would change the file's structure if written as they are ('=' in a key or
// ']' in a section name ends it early, a line break in a name starts a new line) are refused, so a
// write can never plant or hide other keys. Values may span lines, as the text of a key function
// does (it is read back raw), but none of their lines may start a section.
bool IsStorable(Edit edit, std::u16string_view section, std::u16string_view key, std::u16string_view value) {
  auto has = [](std::u16string_view text, std::u16string_view chars) {
    return text.find_first_of(chars) != std::u16string_view::npos;
  };
  if (has(section, u"]\r\n")) return false;
  if (edit == Edit::kDeleteSection) return true;
  std::u16string_view trimmedKey = TrimBlanks(key);
  if (has(key, u"=\r\n") || trimmedKey.starts_with(u'[') || trimmedKey.starts_with(u';')) return false;
  return edit != Edit::kSet || !StartsSectionOnLaterLine(value);
}

// One read-modify-write of a profile file, under the file's writer lock from the read to the rename.
bool EditProfile(std::u16string_view file, Edit edit, std::u16string_view section, std::u16string_view key,
                 std::u16string_view value) {
  section = CutAtNul(section);
  key = CutAtNul(key);
  value = CutAtNul(value);
  file = CutAtNul(file);
  if (!IsStorable(edit, section, key, value)) {
    DebugPrintf("WritePrivateProfileString: refused a name with a separator or a value line that starts a section\n");
    return false;
  }
  const std::string posix = ToPosixPath(file);
  FileWriteLock lock(posix);
  if (!lock.locked()) return false;

  std::string bytes;
  // A link in the file's place is no profile: the write replaces it, and what it names is never read
  // (it would be copied into a file of ours, for whoever planted the link).
  struct stat st;
  const bool exists = ::lstat(posix.c_str(), &st) == 0;
  if (exists && S_ISREG(st.st_mode)) {
    std::optional<std::string> current = ReadPosixFileBytes(posix, kMaxIniBytes);
    if (!current) {
      DebugPrintf("WritePrivateProfileString: cannot read %s\n", posix.c_str());
      return false;  // never replace what we could not read
    }
    bytes = std::move(*current);
  } else if (exists && !S_ISLNK(st.st_mode)) {
    // A FIFO, a folder or a device: refused as a set into it is, a delete too.
    ReportFileRefusal("WriteFileAtomic", "refused", posix, EINVAL);
    return false;
  } else if (edit != Edit::kSet) {
    return true;  // no profile, nothing to delete
  }

  std::optional<std::string> changed;
  {
    // At most the file and its edited copy at once: the file's bytes become the edit's document
    // (no index: the edits walk the lines) and go before the result is parsed.
    std::shared_ptr<const IniDocument> doc = Cache().ForEdit(posix, std::move(bytes));
    switch (edit) {
      case Edit::kSet: changed = doc->SetValue(section, key, value); break;
      case Edit::kDeleteKey: changed = doc->DeleteKey(section, key); break;
      case Edit::kDeleteSection: changed = doc->DeleteSection(section); break;
    }
  }
  if (!changed) return true;
  std::optional<FileStamp> stamp;
  if (!WritePosixFileLocked(posix, *changed, &stamp)) return false;
  Cache().Written(file, posix, stamp, std::move(*changed));
  return true;
}

// The value of a key as the file holds it now; nothing when the file, section or key is missing.
std::optional<std::u16string> ReadValue(std::u16string_view section, std::u16string_view key,
                                        std::u16string_view file) {
  std::shared_ptr<const IniDocument> doc = Cache().Load(CutAtNul(file));
  if (!doc) return std::nullopt;
  return doc->Find(CutAtNul(section), CutAtNul(key));
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

}  // namespace

std::u16string GetPrivateProfileString(std::u16string_view section, std::u16string_view key,
                                       std::u16string_view defaultValue, size_t bufferChars,
                                       std::u16string_view file) {
  if (bufferChars == 0) return {};
  std::optional<std::u16string> value = ReadValue(section, key, file);
  if (value) {
    if (value->size() >= bufferChars) value->resize(bufferChars - 1);
    return *std::move(value);
  }
  std::u16string_view result = CutAtNul(defaultValue);
  while (!result.empty() && (result.back() == u' ' || result.back() == u'\t')) result.remove_suffix(1);
  return std::u16string(result.substr(0, bufferChars - 1));
}

int32_t GetPrivateProfileInt(std::u16string_view section, std::u16string_view key, int32_t defaultValue,
                             std::u16string_view file) {
  std::optional<std::u16string> value = ReadValue(section, key, file);
  if (!value || value->empty()) return defaultValue;

  std::u16string_view text = *value;
  while (!text.empty() && (text.front() == u' ' || text.front() == u'\t')) text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == u'-' || text.front() == u'+')) {
    negative = text.front() == u'-';
    text.remove_prefix(1);
  }
  uint32_t base = 10;
  if (text.size() >= 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  uint32_t number = 0;  // unsigned, so overflow wraps instead of being undefined
  for (char16_t c : text) {
    int digit = HexDigit(c);
    if (digit < 0 || static_cast<uint32_t>(digit) >= base) break;
    number = number * base + static_cast<uint32_t>(digit);
  }
  if (negative) number = 0u - number;
  return static_cast<int32_t>(number);
}

bool WritePrivateProfileString(OptText section, OptText key, OptText value, OptText file) {
  if (!section && !key && !value) return true;  // the flush: every write is already on disk
  if (!section || !file) {
    DebugPrintf("WritePrivateProfileString: no section or no file\n");
    return false;
  }
  if (!key) return EditProfile(*file, Edit::kDeleteSection, *section, {}, {});
  if (!value) return EditProfile(*file, Edit::kDeleteKey, *section, *key, {});
  return EditProfile(*file, Edit::kSet, *section, *key, *value);
}

bool GetPrivateProfileStruct(std::u16string_view section, std::u16string_view key, std::span<uint8_t> out,
                             std::u16string_view file) {
  std::optional<std::u16string> value = ReadValue(section, key, file);
  if (!value || value->size() != 2 * (out.size() + 1)) return false;

  // Decoded aside first, so a bad digit or checksum leaves the caller's record as it was.
  std::vector<uint8_t> bytes(out.size() + 1);
  for (size_t i = 0; i < bytes.size(); ++i) {
    int high = HexDigit((*value)[2 * i]), low = HexDigit((*value)[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  uint8_t sum = 0;
  for (size_t i = 0; i < out.size(); ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  if (sum != bytes.back()) return false;
  std::copy(bytes.begin(), bytes.end() - 1, out.begin());
  return true;
}

bool WritePrivateProfileStruct(OptText section, OptText key, std::optional<std::span<const uint8_t>> data,
                               OptText file) {
  if (!section && !key && !data) return true;  // the flush
  if (!data) return WritePrivateProfileString(section, key, std::nullopt, file);
  if (!section || !key || !file) {
    DebugPrintf("WritePrivateProfileStruct: no section, key or file\n");
    return false;
  }
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string text;
  text.reserve(2 * (data->size() + 1));
  uint8_t sum = 0;
  auto put = [&](uint8_t b) {
    text += kHex[b >> 4];
    text += kHex[b & 0x0F];
  };
  for (uint8_t b : *data) {
    put(b);
    sum = static_cast<uint8_t>(sum + b);
  }
  put(sum);
  return WritePrivateProfileString(section, key, std::u16string_view(text), file);
}

void FlushProfileCache() { Cache().Clear(); }

void SetProfileCacheBudget(size_t bytes) { Cache().budget = bytes; }

size_t ProfileCacheBytes() { return Cache().HeldBytes(); }

}  // namespace qm::win
