#include "platform/win/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/win/clock.h"
#include "platform/win/debug_log.h"
#include "platform/win/posix_io.h"
#include "platform/win/text.h"

namespace qm::win {
namespace {

constexpr std::string_view kLockSuffix = ".qmlock";
constexpr std::string_view kTempInfix = ".qmtmp.";
// The longest pause between two looks at a lock that another writer holds.
constexpr Milliseconds kLockPollLimit{50};

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The name of the entry of folder that equals name case-blind: an exact match wins, then the first
// in case-blind (then byte) order. Nothing when no entry matches or the folder cannot be read.
std::optional<std::string> FindNoCase(const std::string& folder, const std::string& name) {
  struct stat st;
  const std::string exact = (folder.empty() ? std::string(".") : folder) + "/" + name;
  if (::lstat(exact.c_str(), &st) == 0) return name;

  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return std::nullopt;
  const std::u16string wanted = Utf8ToUtf16(name);
  std::optional<std::string> best;
  std::u16string bestWide;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view candidate = entry->d_name;
    if (candidate == "." || candidate == "..") continue;
    std::u16string wide = Utf8ToUtf16(candidate);
    if (!EqualsNoCase(wide, wanted)) continue;
    if (!best) {
      best = std::string(candidate);
      bestWide = std::move(wide);
      continue;
    }
    int order = CompareNoCase(wide, bestWide);
    if (order < 0 || (order == 0 && candidate < *best)) {
      best = std::string(candidate);
      bestWide = std::move(wide);
    }
  }
  ::closedir(dir);
  return best;
}

// Splits a resolved POSIX path into folder and last name ("" folder for a bare name).
std::pair<std::string, std::string> SplitLast(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

std::string JoinName(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  if (folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

// Reads the file from its current offset to its end into out (expected: the size fstat gave);
// false on an error or once more than maxBytes have come.
bool ReadAll(int fd, size_t maxBytes, size_t expected, std::string& out) {
  // One read usually does it: ask for one byte more than the expected size, so a short read
  // already proves the end (regular files only read short at their end).
  maxBytes = std::min(maxBytes, SIZE_MAX / 2);
  size_t have = 0;
  size_t want = std::min(expected, maxBytes) + 1;
  for (;;) {
    out.resize(have + want);
    ssize_t n = ::read(fd, out.data() + have, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    have += static_cast<size_t>(n);
    if (have > maxBytes) return false;
    if (static_cast<size_t>(n) < want) {
      out.resize(have);
      return true;
    }
    want = std::min<size_t>(std::max<size_t>(have, 4096), maxBytes + 1 - have);
  }
}


// The temp files of a file: ".<name>.qmtmp.<suffix>" beside it.
std::string TempPrefix(std::string_view name) { return "." + std::string(name) + std::string(kTempInfix); }

// A name for a temp file that no other writer picks at the same time (O_EXCL settles the rest).
std::string TempSuffix() {
  static std::atomic<uint64_t> counter{0};
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t mix = (static_cast<uint64_t>(::getpid()) << 40) ^ (counter.fetch_add(1) << 20) ^
                       static_cast<uint64_t>(ts.tv_nsec);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(mix));
  return text;
}

// Every writer of a file holds its lock from before it makes its temp file until the rename, so a
// temp file of that file found by the lock's holder is what a writer that died mid-write left.
void RemoveStaleTempFiles(const std::string& folder, std::string_view name) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return;
  const std::string prefix = TempPrefix(name);
  while (dirent* entry = ::readdir(dir)) {
    if (std::string_view(entry->d_name).starts_with(prefix) && ::unlinkat(::dirfd(dir), entry->d_name, 0) == 0)
      DebugPrintf("WriteFileAtomic: removed %s, left by a writer that died\n", JoinName(folder, entry->d_name).c_str());
  }
  ::closedir(dir);
}

}  // namespace

namespace {
// A path without its drive ("C:"), which this file system does not have.
std::string_view WithoutDrive(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    path.remove_prefix(2);
  return path;
}
}  // namespace

std::string ToPosixPath(std::u16string_view path) {
  std::string text = Utf16ToUtf8(path);
  std::string_view rest = WithoutDrive(text);

  std::string out;
  if (!rest.empty() && IsSeparator(rest.front())) out.push_back('/');
  bool resolving = true;  // false once a component is missing: nothing below it can exist
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    std::string name(rest.substr(0, end));
    rest.remove_prefix(end);
    while (!rest.empty() && IsSeparator(rest.front())) rest.remove_prefix(1);
    if (name.empty()) continue;
    if (resolving && name != "." && name != "..") {
      if (std::optional<std::string> found = FindNoCase(out, name))
        name = std::move(*found);
      else
        resolving = false;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
  }
  if (out.empty() && !text.empty()) out.push_back('.');
  return out;
}

std::string ChildPosixPath(const std::string& folder, std::string_view name) {
  const std::string wanted(name);
  return JoinName(folder, FindNoCase(folder, wanted).value_or(wanted));
}

namespace {
// One key for the names EqualsNoCase takes for one.
std::u16string CaseBlindKey(std::string_view name) {
  std::u16string key = Utf8ToUtf16(name);
  for (char16_t& c : key) c = ToUpper(c);
  return key;
}
}  // namespace

FolderEntries::FolderEntries(const std::string& posixPath)
    : fd_(::open(posixPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), calls_(1) {}

FolderEntries FolderEntries::Child(const std::string& diskName) {
  if (!fd_) return {};
  FolderEntries child;
  child.fd_ = Fd(::openat(fd_.get(), diskName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  child.calls_ = 1;
  return child;
}

std::optional<std::string> FolderEntries::Find(std::string_view name, struct stat& info) {
  if (!fd_) return std::nullopt;
  std::string wanted(name);
  ++calls_;
  if (::fstatat(fd_.get(), wanted.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return wanted;
  if (!names_) {
    // Read once: a folder that many new entries go into is not read again for each of them.
    names_.emplace();
    ++calls_;
    DIR* dir = nullptr;
    if (const int own = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); own >= 0) {
      dir = ::fdopendir(own);
      if (!dir) ::close(own);
    }
    while (dir) {
      const dirent* entry = ::readdir(dir);
      if (!entry) break;
      const std::string_view candidate = entry->d_name;
      if (candidate == "." || candidate == "..") continue;
      // Names equal case-blind are one key; of them the first in byte order, as FindNoCase picks.
      auto [at, added] = names_->try_emplace(CaseBlindKey(candidate), candidate);
      if (!added && candidate < at->second) at->second = candidate;
    }
    if (dir) ::closedir(dir);
  }
  const auto found = names_->find(CaseBlindKey(wanted));
  if (found == names_->end()) return std::nullopt;
  ++calls_;
  if (::fstatat(fd_.get(), found->second.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return found->second;
}

bool PathFileExists(std::u16string_view path) {
  struct stat st;
  return ::stat(ToPosixPath(path).c_str(), &st) == 0;
}

bool IsDirectory(std::u16string_view path) {
  struct stat st;
  return ::stat(ToPosixPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every folder the suite makes is private: nobody else can plant a file or a link in it. So is
// every file it writes anew (settings, hives): what they hold is the user's alone.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

bool CreateDirectory(std::u16string_view path) {
  const std::string posix = ToPosixPath(path);
  if (posix.empty()) return false;
  return ::mkdir(posix.c_str(), kFolderMode) == 0;
}

bool CreateDirectoryTree(std::u16string_view path) {
  const std::string posix = ToPosixPath(path);
  if (posix.empty()) return false;
  // Walk down the resolved path, making each missing level; an existing level may be any case
  // because ToPosixPath already put the disk's spelling in.
  for (size_t pos = 1; pos <= posix.size(); ++pos) {
    if (pos != posix.size() && posix[pos] != '/') continue;
    const std::string level = posix.substr(0, pos);
    struct stat st;
    if (::stat(level.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    if (::mkdir(level.c_str(), kFolderMode) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return ::stat(posix.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {
FileStamp StampOf(const struct stat& st) {
  FileStamp s;
  s.size = static_cast<uint64_t>(st.st_size);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.device = static_cast<uint64_t>(st.st_dev);
  s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}
}  // namespace

Fd OpenRegularFile(const std::string& posixPath, FileStamp* stamp) {
  // O_NOFOLLOW: a link in the file's place fails (ELOOP). O_NONBLOCK: a FIFO is opened at once, to
  // be refused below, instead of waiting for a writer; O_NOCTTY: a terminal never becomes ours.
  Fd fd(::open(posixPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fd;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fd();
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return Fd();
  }
  if (stamp) *stamp = StampOf(st);
  return fd;
}

const char* NotARegularFile(mode_t mode) {
  if (S_ISLNK(mode)) return "it is a symbolic link, never followed";
  if (S_ISDIR(mode)) return "it is a folder, not a file";
  if (S_ISFIFO(mode)) return "it is a FIFO, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a regular file";
  if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
  return "it is not a regular file";
}

std::string DescribeFileRefusal(const std::string& posixPath, int error) {
  struct stat st;
  if (error != ENOENT && ::lstat(posixPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return NotARegularFile(st.st_mode);
  return std::strerror(error);
}

void ReportFileRefusal(const char* who, const char* what, const std::string& posixPath, int error) {
  if (error == ENOENT || error == ENOTDIR) return;
  DebugPrintf("%s: %s %s: %s\n", who, posixPath.c_str(), what, DescribeFileRefusal(posixPath, error).c_str());
}

namespace {
// The whole regular file as OpenRegularFile takes it; EFBIG when it is larger than maxBytes.
std::optional<std::string> ReadWhole(const std::string& posixPath, size_t maxBytes, FileStamp* stamp) {
  FileStamp opened;
  Fd fd = OpenRegularFile(posixPath, &opened);
  if (!fd) return std::nullopt;
  if (opened.size > maxBytes) {
    errno = EFBIG;
    return std::nullopt;
  }
  std::string bytes;
  if (!ReadAll(fd.get(), maxBytes, static_cast<size_t>(opened.size), bytes)) return std::nullopt;
  if (stamp) *stamp = opened;
  return bytes;
}
}  // namespace

std::optional<std::string> ReadFileBytes(std::u16string_view path, size_t maxBytes) {
  return ReadWhole(ToPosixPath(path), maxBytes, nullptr);
}

std::optional<std::string> ReadPosixFileBytes(const std::string& posixPath, size_t maxBytes,
                                              FileStamp* stamp) {
  return ReadWhole(posixPath, maxBytes, stamp);
}


bool FileReader::Open(std::u16string_view path) {
  Close();
  // The path as written: every component that exists exactly as written is what ToPosixPath
  // would find, so when this opens, it is the same file.
  std::string literal(WithoutDrive(Utf16ToUtf8(path)));
  std::replace(literal.begin(), literal.end(), '\\', '/');
  if (!literal.empty() && OpenPosix(literal)) return true;
  if (errno != ENOENT && errno != ENOTDIR) return false;
  return OpenPosix(ToPosixPath(path));
}

bool FileReader::OpenPosix(const std::string& posixPath) {
  FileStamp opened;
  Fd fd = OpenRegularFile(posixPath, &opened);
  if (!fd) return false;
  size_ = opened.size;
  fd_ = fd.release();
  return true;
}

int64_t FileReader::Read(void* destination, size_t n) {
  auto* out = static_cast<char*>(destination);
  size_t have = 0;
  while (have < n) {
    const ssize_t got = ::read(fd_, out + have, n - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(have);
}

void FileReader::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

int64_t FileTimeNowNs() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool IsStampSettled(const FileStamp& stamp, int64_t readAtNs) {
  // Two ticks of the slowest kernel clock (100 Hz).
  constexpr int64_t kMarginNs = 20'000'000;
  return stamp.mtimeNs + kMarginNs < readAtNs && stamp.ctimeNs + kMarginNs < readAtNs;
}

std::optional<FileStamp> StatFile(const std::string& posixPath) {
  struct stat st;
  if (::lstat(posixPath.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return std::nullopt;
  }
  return StampOf(st);
}

FileWriteLock::FileWriteLock(const std::string& posixPath, Milliseconds wait) {
  auto [folder, name] = SplitLast(posixPath);
  if (name.empty() || name == "." || name == "..") return;
  // A hidden lock file that is never removed: removing it would let a second writer lock a new
  // file while the first still holds the old one. Private, and a link in its place is not followed.
  const std::string lockPath = JoinName(folder, "." + name + std::string(kLockSuffix));
  Fd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    DebugPrintf("FileWriteLock: cannot open %s (%s)\n", lockPath.c_str(),
                errno == ELOOP ? "a symbolic link, not followed" : std::strerror(errno));
    return;
  }
  // Whoever can open the lock file can hold it: the wait is bounded, and the write refused after.
  Clock& clock = DefaultClock();
  const Milliseconds start = clock.Now();
  Milliseconds pause(1);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      DebugPrintf("FileWriteLock: cannot lock %s (%s)\n", lockPath.c_str(), std::strerror(errno));
      return;
    }
    if (clock.Now() - start >= wait) {
      DebugPrintf("FileWriteLock: %s held by another writer for %lld ms; the write is refused\n", lockPath.c_str(),
                  static_cast<long long>(wait.count()));
      return;
    }
    clock.Sleep(pause);
    pause = std::min(pause * 2, kLockPollLimit);
  }
  fd_ = fd.release();
}

FileWriteLock::~FileWriteLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
}

bool WriteFileAtomic(std::u16string_view path, std::string_view bytes) {
  const std::string posix = ToPosixPath(path);
  FileWriteLock lock(posix);
  if (!lock.locked()) return false;
  return WritePosixFileLocked(posix, bytes);
}

namespace {
std::atomic<void (*)(const std::string&)> g_renamedHook{nullptr};

// True when the stamp of the file we renamed in (renamed, through the descriptor we wrote through)
// proves the file still holds our bytes; written is its stamp right after our write, before the
// rename let anyone else at it. A rename sets the renamed file's status-change time (ext4, tmpfs,
// xfs, btrfs), and any later write sets both times to the clock's time, never earlier than that.
// So when size and modification time are still ours and the status time is later than our
// modification time, the rename came in a later tick of the file clock than our write: nobody
// wrote between the rename and this stamp (that write would have moved the modification time to
// the rename's tick or later), and nobody can write after it without moving the modification time
// either, so the stamp tells every change, a rewrite in place of the same size too. (Linux hands
// out a finer time once a file's times were read, as ours were, so the rename comes later.) When
// the rename shares our write's tick, or a file system leaves the status time alone, a rewrite in
// that tick could keep size and both times: the stamp proves nothing.
bool NothingMoved(const struct stat& written, const struct stat& renamed) {
  const FileStamp before = StampOf(written), after = StampOf(renamed);
  return after.inode == before.inode && after.device == before.device && after.size == before.size &&
         after.mtimeNs == before.mtimeNs && after.ctimeNs > before.mtimeNs;
}
}  // namespace

void SetRenamedHookForTest(void (*hook)(const std::string& posixPath)) { g_renamedHook = hook; }

bool WritePosixFileLocked(const std::string& posixPath, std::string_view bytes, std::optional<FileStamp>* stamp) {
  if (stamp) stamp->reset();
  auto [folder, name] = SplitLast(posixPath);
  if (name.empty()) return false;
  // A link in the file's place is replaced, never written through: it may have been planted to
  // make us write or create the file it names.
  struct stat old;
  const bool exists = ::lstat(posixPath.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) {
    DebugPrintf("WriteFileAtomic: %s refused: %s\n", posixPath.c_str(), NotARegularFile(old.st_mode));
    return false;
  }
  const bool replacing = exists && S_ISREG(old.st_mode);
  RemoveStaleTempFiles(folder, name);

  // A new file is private whatever the umask; a replaced one keeps its permissions.
  Fd fd;
  std::string temp;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temp = JoinName(folder, TempPrefix(name) + TempSuffix());
    fd = Fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) {
    DebugPrintf("WriteFileAtomic: cannot create a temp file for %s (%s)\n", posixPath.c_str(), std::strerror(errno));
    return false;
  }
  struct stat written;
  bool ok = (!replacing || ::fchmod(fd.get(), old.st_mode & 07777) == 0) && WriteAll(fd.get(), bytes) &&
            ::fsync(fd.get()) == 0 && ::fstat(fd.get(), &written) == 0;
  // rename replaces a link itself, never the file it names.
  if (!ok || ::rename(temp.c_str(), posixPath.c_str()) != 0) {
    DebugPrintf("WriteFileAtomic: cannot replace %s (%s)\n", posixPath.c_str(), std::strerror(errno));
    ::unlink(temp.c_str());
    return false;
  }
  if (auto hook = g_renamedHook.load()) hook(posixPath);
  struct stat renamed;
  if (stamp && ::fstat(fd.get(), &renamed) == 0 && NothingMoved(written, renamed)) *stamp = StampOf(renamed);
  // Make the rename itself durable, so a crash right after never brings the old file back.
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return true;
}

bool MatchesWildcard(std::u16string_view pattern, std::u16string_view name) {
  // A trailing ".*" also matches a name that ends there ("*.*" matches "README", "Setup.*" matches
  // "Setup"), and a trailing '.' asks for a name without an extension.
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == u".*" &&
      MatchesWildcard(pattern.substr(0, pattern.size() - 2), name))
    return true;
  if (!pattern.empty() && pattern.back() == u'.' && pattern != u"." && pattern != u"..") {
    std::u16string_view stem = pattern.substr(0, pattern.size() - 1);
    auto dots = [](std::u16string_view s) { return std::count(s.begin(), s.end(), u'.'); };
    return dots(name) == dots(stem) && MatchesWildcard(stem, name);
  }

  // Greedy matching with one backtrack point: linear in practice, never exponential.
  size_t p = 0, n = 0, starP = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == u'*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && (pattern[p] == u'?' || ToLower(pattern[p]) == ToLower(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::u16string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

std::optional<std::vector<FindData>> FindFiles(std::u16string_view pattern) {
  size_t cut = pattern.find_last_of(u"\\/");
  std::u16string_view folderPart = cut == std::u16string_view::npos ? std::u16string_view() : pattern.substr(0, cut + 1);
  std::u16string_view namePattern = cut == std::u16string_view::npos ? pattern : pattern.substr(cut + 1);
  if (namePattern.size() >= 2 && namePattern[1] == u':' && folderPart.empty()) namePattern.remove_prefix(2);

  std::string folder = folderPart.empty() ? std::string(".") : ToPosixPath(folderPart);
  if (folder.empty()) folder.push_back('.');
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  const int dirFd = ::dirfd(dir);

  struct Entry {
    FindData data;
    std::string raw;
  };
  std::vector<Entry> entries;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    // Our own lock and temp files are bookkeeping, not part of the folder as callers know it.
    if (raw.front() == '.' && (raw.ends_with(kLockSuffix) || raw.find(kTempInfix) != std::string_view::npos))
      continue;
    std::u16string wide = Utf8ToUtf16(raw);
    if (!MatchesWildcard(namePattern, wide)) continue;
    struct stat st;
    if (::fstatat(dirFd, entry->d_name, &st, 0) != 0) continue;  // vanished or a dangling link
    Entry e;
    e.data.name = std::move(wide);
    e.data.isDirectory = S_ISDIR(st.st_mode);
    e.data.size = e.data.isDirectory ? 0 : static_cast<uint64_t>(st.st_size);
    e.raw = std::string(raw);
    entries.push_back(std::move(e));
  }
  ::closedir(dir);

  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    int order = CompareNoCase(a.data.name, b.data.name);
    return order != 0 ? order < 0 : a.raw < b.raw;
  });
  std::vector<FindData> result;
  result.reserve(entries.size());
  for (auto& e : entries) result.push_back(std::move(e.data));
  return result;
}

}  // namespace qm::win
