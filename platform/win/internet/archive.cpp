#include "platform/win/internet/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <set>

#include "platform/win/files.h"
#include "platform/win/internet/archive_names.h"
#include "platform/win/posix_io.h"
#include "platform/win/text.h"

namespace qm::win {
namespace {

using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;

ArchivePtr NewReader() {
  ArchivePtr reader(archive_read_new(), archive_read_free);
  if (!reader) return reader;
  // A fixed set of formats without outside filter programs: nothing but this process unpacks.
  archive_read_support_format_7zip(reader.get());
  archive_read_support_format_zip(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_filter_none(reader.get());
  return reader;
}

// Windows drops the dots and spaces that end a name: "top.txt." is its "top.txt", which the path
// layer here would keep as a second file. Such a part is refused rather than renamed.
bool HasTrailingDotOrSpace(std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i)
    if ((path[i] == '.' || path[i] == ' ') && (i + 1 == path.size() || path[i + 1] == '/')) return true;
  return false;
}

// A name for a reason text: bytes that are no UTF-8 are shown as '?'.
std::string PrintableName(const std::string& name) {
  if (IsValidUtf8(name)) return name;
  std::string shown;
  for (unsigned char c : name) shown += c < 0x80 ? static_cast<char>(c) : '?';
  return shown;
}

// A path too long to show whole in a reason: its start, cut where a character begins.
std::string PathStart(const std::string& path) {
  constexpr size_t kShown = 64;
  if (path.size() <= kShown) return path;
  size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80) --cut;
  return path.substr(0, cut) + "...";
}

// True when one part of the path is longer than a name the file system takes.
bool HasOverlongPart(std::string_view path) {
  size_t part = 0;
  for (char c : path) {
    part = c == '/' || c == '\\' ? 0 : part + 1;
    if (part > NAME_MAX) return true;
  }
  return false;
}

// The entries met so far, to find one that clashes with the next: the same path twice, or a file
// where another entry needs a folder. Names are case-blind where the files go, by the path layer's
// own comparison (two entries it would take for one file are one file), and ordered part by part: a
// separator sorts below every character, so what lies below an entry comes right after it. As no
// file kept here has anything below it, a file on the path of a new entry is the entry just before
// it. Each path is held once, so an archive of deep paths costs what its names take.
class EntryPaths {
 public:
  enum class Clash : uint8_t { kNone, kDuplicate, kFileAndFolder };

  // Adds the entry unless it clashes with one met before.
  Clash Add(std::u16string path, bool folder) {
    const auto after = known_.lower_bound(std::u16string_view(path));
    if (after != known_.begin()) {
      const Known& before = *std::prev(after);
      if (!before.folder && Below(path, before.path)) return Clash::kFileAndFolder;
    }
    if (after != known_.end()) {
      if (Less::Compare(after->path, path) == 0)
        return after->folder == folder ? Clash::kDuplicate : Clash::kFileAndFolder;
      if (!folder && Below(after->path, path)) return Clash::kFileAndFolder;
    }
    known_.insert(after, Known{std::move(path), folder});
    return Clash::kNone;
  }

 private:
  struct Known {
    std::u16string path;
    bool folder = false;
  };
  struct Less {
    using is_transparent = void;
    static uint32_t Key(char16_t c) { return c == u'/' ? 0 : uint32_t{ToUpper(c)} + 1; }
    static int Compare(std::u16string_view a, std::u16string_view b) {
      const size_t n = std::min(a.size(), b.size());
      for (size_t i = 0; i < n; ++i)
        if (Key(a[i]) != Key(b[i])) return Key(a[i]) < Key(b[i]) ? -1 : 1;
      return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
    }
    bool operator()(const Known& a, const Known& b) const { return Compare(a.path, b.path) < 0; }
    bool operator()(const Known& a, std::u16string_view b) const { return Compare(a.path, b) < 0; }
    bool operator()(std::u16string_view a, const Known& b) const { return Compare(a, b.path) < 0; }
  };
  // True when path lies below folder.
  static bool Below(std::u16string_view path, std::u16string_view folder) {
    return path.size() > folder.size() && path[folder.size()] == u'/' &&
           Less::Compare(path.substr(0, folder.size()), folder) == 0;
  }

  std::set<Known, Less> known_;
};

// What is done with each checked entry while the archive is read: nothing for a listing; the
// extraction writes it. Each returns false to stop (after setting result.error).
class EntryWriter {
 public:
  virtual ~EntryWriter() = default;
  virtual bool Begin(const ArchiveEntry& item, ArchiveResult& result) = 0;
  virtual bool Data(std::span<const uint8_t> block, uint64_t offset, ArchiveResult& result) = 0;
  virtual bool End(ArchiveResult& result) = 0;
};

ArchiveResult Walk(archive* reader, const ArchiveLimits& limits, EntryWriter* writer) {
  ArchiveResult result;
  uint64_t total = 0;
  EntryPaths paths;
  archive_entry* entry = nullptr;
  auto fail = [&](ArchiveError error, const std::string& name) {
    result.error = error;
    if (result.entry.empty()) result.entry = name;
    return result;
  };
  auto stopped = [&] { return limits.stop && limits.stop->load(); };
  // 7-Zip stores names as UTF-16; the others as bytes, read as UTF-8.
  auto utf16Names = [&] { return (archive_format(reader) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_7ZIP; };
  for (;;) {
    if (stopped()) return fail(ArchiveError::kStopped, {});
    const int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return fail(ArchiveError::kFormat, {});
    // The name as UTF-8 (ScopedUtf8Names); the stored bytes only to name an entry that has none.
    const char* utf8Name = archive_entry_pathname_utf8(entry);
    const char* rawName = utf8Name ? utf8Name : archive_entry_pathname(entry);
    const std::string raw = rawName ? rawName : "";
    // An entry without a name to show is named by its place.
    const std::string label = raw.empty() ? "entry " + std::to_string(result.entries.size() + 1) : raw;
    if (result.entries.size() >= limits.maxEntries) return fail(ArchiveError::kTooMany, label);
    const mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) || (type != AE_IFREG && type != AE_IFDIR))
      return fail(ArchiveError::kEntryType, label);
    // A stored name that libarchive could not convert: it warns and gives none.
    if (!rawName && status == ARCHIVE_WARN)
      return fail(utf16Names() ? ArchiveError::kNameUtf16 : ArchiveError::kName, label);
    if (!raw.empty() && (!utf8Name || !IsValidUtf8(raw))) return fail(ArchiveError::kName, PrintableName(raw));
    if (raw.size() > limits.maxPathBytes || HasOverlongPart(raw)) return fail(ArchiveError::kTooLong, PathStart(raw));
    ArchiveEntry item;
    item.path = NormaliseEntryPath(raw, limits.maxPathBytes);
    item.isDirectory = type == AE_IFDIR;
    item.executable = !item.isDirectory && (archive_entry_perm(entry) & 0111) != 0;
    if (item.path.empty()) return fail(ArchiveError::kPath, label);
    if (HasTrailingDotOrSpace(item.path)) return fail(ArchiveError::kTrailing, raw);
    switch (paths.Add(Utf8ToUtf16(item.path), item.isDirectory)) {
      case EntryPaths::Clash::kNone: break;
      case EntryPaths::Clash::kDuplicate: return fail(ArchiveError::kDuplicate, raw);
      case EntryPaths::Clash::kFileAndFolder: return fail(ArchiveError::kFileAndFolder, raw);
    }
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
        static_cast<uint64_t>(archive_entry_size(entry)) > limits.maxTotalBytes - total)
      return fail(ArchiveError::kTooLarge, raw);
    if (writer && !writer->Begin(item, result)) return fail(result.error, raw);
    // The data is counted as it is decompressed: a declared size may lie.
    if (!item.isDirectory) {
      const void* block = nullptr;
      size_t length = 0;
      la_int64_t offset = 0;
      for (;;) {
        if (stopped()) return fail(ArchiveError::kStopped, raw);
        const int read = archive_read_data_block(reader, &block, &length, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read != ARCHIVE_OK && read != ARCHIVE_WARN) return fail(ArchiveError::kFormat, raw);
        if (offset < 0 || length > limits.maxTotalBytes ||
            static_cast<uint64_t>(offset) > limits.maxTotalBytes - total - length)
          return fail(ArchiveError::kTooLarge, raw);
        const uint64_t end = static_cast<uint64_t>(offset) + length;
        item.size = std::max(item.size, end);
        if (writer && !writer->Data({static_cast<const uint8_t*>(block), length}, static_cast<uint64_t>(offset), result))
          return fail(result.error, raw);
      }
      total += item.size;
    }
    if (writer && !writer->End(result)) return fail(result.error, raw);
    result.entries.push_back(std::move(item));
  }
  return result;
}

// Writes the entries below the target folder: folders made level by level, files created new,
// never through a link.
class FolderWriter final : public EntryWriter {
 public:
  explicit FolderWriter(int target) : target_(target) {}
  ~FolderWriter() override {
    if (file_ >= 0) close(file_);
  }

  bool Begin(const ArchiveEntry& item, ArchiveResult& result) override {
    std::string leaf;
    const int parent = OpenParent(item.isDirectory ? item.path + "/" : item.path, leaf);
    if (parent >= 0 && !item.isDirectory)
      file_ = openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     item.executable ? 0755 : 0644);
    if (parent >= 0) close(parent);
    if (parent < 0 || (!item.isDirectory && file_ < 0)) {
      result.error = ArchiveError::kWrite;
      return false;
    }
    return true;
  }

  bool Data(std::span<const uint8_t> block, uint64_t offset, ArchiveResult& result) override {
    if (lseek(file_, static_cast<off_t>(offset), SEEK_SET) < 0 || !WriteAll(file_, block)) {
      result.error = ArchiveError::kWrite;
      return false;
    }
    return true;
  }

  bool End(ArchiveResult& result) override {
    if (file_ < 0) return true;
    const bool ok = fsync(file_) == 0 && close(file_) == 0;
    file_ = -1;
    if (!ok) result.error = ArchiveError::kWrite;
    return ok;
  }

 private:
  int OpenParent(const std::string& path, std::string& leaf) {
    int current = dup(target_);
    size_t start = 0;
    for (;;) {
      const size_t slash = path.find('/', start);
      if (slash == std::string::npos) {
        leaf = path.substr(start);
        return current;
      }
      const std::string part = path.substr(start, slash - start);
      start = slash + 1;
      if (mkdirat(current, part.c_str(), 0755) != 0 && errno != EEXIST) {
        close(current);
        return -1;
      }
      const int next = openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      close(current);
      if (next < 0) return -1;
      current = next;
    }
  }

  int target_;
  int file_ = -1;
};

ArchiveResult ListOpened(archive* reader, int opened, const ArchiveLimits& limits) {
  if (opened != ARCHIVE_OK) {
    ArchiveResult result;
    result.error = ArchiveError::kFormat;
    return result;
  }
  return Walk(reader, limits, nullptr);
}

int OpenArchiveFile(const std::string& path) { return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }

}  // namespace

std::string ArchiveErrorText(ArchiveError error) {
  switch (error) {
    case ArchiveError::kNone: return "ok";
    case ArchiveError::kOpen: return "cannot read the archive";
    case ArchiveError::kFormat: return "not an archive or damaged";
    case ArchiveError::kEntryType: return "a link or special file";
    case ArchiveError::kPath: return "a path outside the folder";
    case ArchiveError::kTooLong: return "a path too long";
    case ArchiveError::kName: return "a name that is not UTF-8 text";
    case ArchiveError::kNameUtf16: return "a name that is not UTF-16 text";
    case ArchiveError::kTrailing: return "a name ending in a dot or a space";
    case ArchiveError::kDuplicate: return "a second entry for one file";
    case ArchiveError::kFileAndFolder: return "a file and a folder of one name";
    case ArchiveError::kFileOverOther: return "a file where something else is installed";
    case ArchiveError::kFolderOverOther: return "a folder where something else is installed";
    case ArchiveError::kTooMany: return "too many entries";
    case ArchiveError::kTooLarge: return "too large";
    case ArchiveError::kWrite: return "cannot write the files";
    case ArchiveError::kStopped: return "stopped";
  }
  return "archive refused";
}

std::string NormaliseEntryPath(const std::string& path, size_t maxBytes) {
  if (path.empty() || path.size() > maxBytes) return {};
  std::string rest = path;
  while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.pop_back();
  // Empty, or a leading separator (absolute): refused.
  if (rest.empty() || path.front() == '/' || path.front() == '\\') return {};
  std::string normal;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find_first_of("/\\", start);
    if (end == std::string::npos) end = rest.size();
    const std::string part = rest.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return {};
    // A drive ("C:") or stream name would mean something else on the original platform.
    if (part.find(':') != std::string::npos) return {};
    for (unsigned char c : part)
      if (c < 0x20 || c == 0x7F) return {};
    if (!normal.empty()) normal += '/';
    normal += part;
    start = end + 1;
  }
  return normal;
}

ArchiveResult ListArchive(std::span<const uint8_t> bytes, const ArchiveLimits& limits) {
  const ScopedUtf8Names names;
  ArchivePtr reader = NewReader();
  if (!reader) return {ArchiveError::kOpen, {}, {}};
  return ListOpened(reader.get(), archive_read_open_memory(reader.get(), bytes.data(), bytes.size()), limits);
}

ArchiveResult ListArchiveFile(const std::string& posixPath, const ArchiveLimits& limits) {
  const ScopedUtf8Names names;
  const Fd fd(OpenArchiveFile(posixPath));
  if (fd.get() < 0) return {ArchiveError::kOpen, {}, {}};
  ArchivePtr reader = NewReader();
  if (!reader) return {ArchiveError::kOpen, {}, {}};
  return ListOpened(reader.get(), archive_read_open_fd(reader.get(), fd.get(), 64 * 1024), limits);
}

ArchiveResult CheckInstallOver(ArchiveResult listed, const std::string& installFolder, uint64_t* fileSystemCalls) {
  if (!listed.ok()) return listed;
  const std::vector<ArchiveEntry>& entries = listed.entries;
  // In byte order the entries below one folder come together, so each folder on their paths is
  // looked up and opened once, and each entry costs one look-up in its own folder, however deep.
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return entries[a].path < entries[b].path; });

  // The folders on the path of the entry in hand: [0] the install folder, [k] what it holds at the
  // first k parts. A level refused (something else than a folder there) refuses every entry below it.
  struct Level {
    std::string_view part;
    FolderEntries folder;
    ArchiveError refusal = ArchiveError::kNone;
  };
  std::vector<Level> levels;
  levels.push_back({{}, FolderEntries(installFolder), ArchiveError::kNone});
  uint64_t calls = 0;
  auto drop = [&](size_t keep) {
    for (; levels.size() > keep; levels.pop_back()) calls += levels.back().folder.calls();
  };
  // The first entry in the archive's order that does not fit refuses them all, as a walk in that
  // order would.
  size_t refused = entries.size();
  ArchiveError refusal = ArchiveError::kNone;
  std::vector<std::string_view> parts;
  for (const size_t index : order) {
    const ArchiveEntry& item = entries[index];
    parts.clear();
    for (size_t start = 0;;) {
      const size_t slash = item.path.find('/', start);
      parts.push_back(std::string_view(item.path).substr(start, slash == std::string::npos ? slash : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    // The folders above the entry that the one before already opened.
    size_t kept = 1;
    while (kept < levels.size() && kept < parts.size() && levels[kept].part == parts[kept - 1]) ++kept;
    drop(kept);
    ArchiveError error = levels.back().refusal;
    for (size_t k = kept - 1; error == ArchiveError::kNone && k < parts.size(); ++k) {
      // A folder over each folder on the path and for a folder entry; a file entry over a file.
      const bool folder = k + 1 < parts.size() || item.isDirectory;
      struct stat info {};
      // Nothing there: the rest of the path is new too (every look-up below finds nothing).
      const std::optional<std::string> found = levels.back().folder.Find(parts[k], info);
      if (found && (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)))
        error = folder ? ArchiveError::kFolderOverOther : ArchiveError::kFileOverOther;
      if (!folder) break;
      FolderEntries below = found && error == ArchiveError::kNone ? levels.back().folder.Child(*found) : FolderEntries();
      levels.push_back({parts[k], std::move(below), error});
    }
    if (error != ArchiveError::kNone && index < refused) {
      refused = index;
      refusal = error;
    }
  }
  drop(0);
  if (fileSystemCalls) *fileSystemCalls = calls;
  if (refused < entries.size()) {
    listed.error = refusal;
    listed.entry = entries[refused].path;
  }
  return listed;
}

ArchiveResult ExtractArchiveFile(const std::string& posixPath, const std::string& targetFolder,
                                 const ArchiveLimits& limits, const std::string& installFolder) {
  ArchiveResult listed = ListArchiveFile(posixPath, limits);
  if (!installFolder.empty()) listed = CheckInstallOver(std::move(listed), installFolder);
  if (!listed.ok()) return listed;
  const Fd target(open(targetFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (target.get() < 0) return {ArchiveError::kWrite, {}, {}};
  const ScopedUtf8Names names;
  const Fd fd(OpenArchiveFile(posixPath));
  ArchivePtr reader = NewReader();
  if (fd.get() < 0 || !reader || archive_read_open_fd(reader.get(), fd.get(), 64 * 1024) != ARCHIVE_OK)
    return {ArchiveError::kOpen, {}, {}};
  FolderWriter writer(target.get());
  return Walk(reader.get(), limits, &writer);
}

}  // namespace qm::win
