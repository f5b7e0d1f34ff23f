// Paths and files: Windows-style paths (backslashes, no drive needed) on the Linux file system.
// Each component that exists is found case-blind, so "Profile.ini" and "profile.ini" are one file.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/clock.h"
#include "platform/win/posix_io.h"

namespace qm::win {

// The POSIX path of a Windows-style path: '\' and '/' both separate; a leading drive ("C:") is
// dropped; each existing component is resolved case-blind (an exact match wins, then the first in
// case-blind order); components that do not exist stay as written.
std::string ToPosixPath(std::u16string_view path);

// The POSIX path of the entry `name` of a resolved folder: the entry found case-blind as
// ToPosixPath finds each component, or the name as written when there is none.
std::string ChildPosixPath(const std::string& folder, std::string_view name);

// One folder opened for many look-ups of its entries, each found case-blind as ChildPosixPath finds
// it, relative to the folder's descriptor: no path is walked again from its start, and a link in an
// entry's place is never followed. The folder's names are read once, at the first name that is not
// there as written.
class FolderEntries {
 public:
  // None: every look-up finds nothing.
  FolderEntries() = default;
  // The folder at a resolved POSIX path (links on its way are followed, as a path's are).
  explicit FolderEntries(const std::string& posixPath);
  // The sub-folder of that name on disk (as Find gives it); none when it is no folder, a link, or
  // cannot be opened.
  FolderEntries Child(const std::string& diskName);
  // The entry's name on disk and in info what it is (never through a link); nothing when the folder
  // holds none or it cannot be read.
  std::optional<std::string> Find(std::string_view name, struct stat& info);
  bool is_open() const { return static_cast<bool>(fd_); }
  // File-system calls made for this folder: its open, look-ups and the read of its names.
  uint64_t calls() const { return calls_; }

 private:
  Fd fd_;
  std::optional<std::map<std::u16string, std::string>> names_;  // upper-cased name -> name on disk
  uint64_t calls_ = 0;
};

// True when a file or folder of that name exists.
bool PathFileExists(std::u16string_view path);
// True when a folder of that name exists.
bool IsDirectory(std::u16string_view path);
// Creates one folder (its parent must exist), mode 0700; false when it exists already or cannot be made.
bool CreateDirectory(std::u16string_view path);
// Creates a folder with every missing parent (each made 0700); true when the folder exists afterwards.
bool CreateDirectoryTree(std::u16string_view path);

// The whole file, or nothing (errno set) when it is missing, unreadable, larger than maxBytes (EFBIG),
// a symbolic link (ELOOP: never followed), or no regular file (EISDIR for a folder, EINVAL for
// anything else; a FIFO is refused, never waited on).
std::optional<std::string> ReadFileBytes(std::u16string_view path, size_t maxBytes = size_t{256} << 20);
// Replaces the file whole: written to a temp file in the same folder, then renamed over the target,
// under an exclusive lock on a lock file beside it (see WritePosixFileLocked). A new file is made
// 0600. The folder is not created. False on failure (the old content is then untouched).
bool WriteFileAtomic(std::u16string_view path, std::string_view bytes);

// What identifies one version of a file: a change of any field means the content may have changed.
struct FileStamp {
  uint64_t size = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  int64_t mtimeNs = 0;  // modification time, nanoseconds since 1970
  int64_t ctimeNs = 0;  // status-change time, nanoseconds since 1970
  bool operator==(const FileStamp&) const = default;
};

// Now, in nanoseconds since 1970, on the clock that file times use.
int64_t FileTimeNowNs();
// True when an unchanged stamp proves unchanged content for a file read at readAtNs (FileTimeNowNs
// taken before the read). File times move in kernel ticks, so a file changed again within the
// tick of its last change can keep its stamp; until its times are a safe margin older than the
// read, compare content instead.
bool IsStampSettled(const FileStamp& stamp, int64_t readAtNs);

// The files that WritePosixFileLocked replaces (profiles, hives) are read through the two below. As
// a write never goes through a symbolic link in the file's place, a read never follows one either:
// such a link was planted, and what it names is not ours to read (or to copy into the next write).

// The stamp of a regular file at a resolved POSIX path; nothing when it is missing (errno ENOENT or
// ENOTDIR), or with errno set as ReadFileBytes sets it when it is a symbolic link or no regular file.
std::optional<FileStamp> StatFile(const std::string& posixPath);
// ReadFileBytes for a resolved POSIX path, but nothing for a symbolic link in the file's place (errno
// ELOOP) or anything else that is not a regular file; stamp (optional) receives the stamp of what
// was read.
std::optional<std::string> ReadPosixFileBytes(const std::string& posixPath, size_t maxBytes = size_t{256} << 20,
                                              FileStamp* stamp = nullptr);

// A regular file at a resolved POSIX path, opened to read as ReadFileBytes opens it: never through a
// symbolic link in its place (errno ELOOP), never waiting on a FIFO, and nothing that is no regular
// file (EISDIR for a folder, EINVAL otherwise). stamp (optional) receives the stamp of what was opened.
Fd OpenRegularFile(const std::string& posixPath, FileStamp* stamp = nullptr);

// Why what stands at a resolved POSIX path was refused after a read, load or write of it failed with
// error, in words for its debug line: the kind of thing it is when it is no regular file ("it is a
// FIFO, not a regular file", "it is a symbolic link, never followed", ...), else the system's words
// for error.
std::string DescribeFileRefusal(const std::string& posixPath, int error);

// The same for a file whose kind is known (from fstat of what was opened): "it is a FIFO, not a
// regular file" and the like.
const char* NotARegularFile(mode_t mode);

// The debug line "who: path what: why" of a settings file a read could not take, as
// DescribeFileRefusal words it; nothing for a missing file (ENOENT, ENOTDIR), which is usual.
void ReportFileRefusal(const char* who, const char* what, const std::string& posixPath, int error);

// A regular file opened to be read whole into memory its caller owns (no buffer of its own, nothing
// zero-filled first). Closed on destruction.
class FileReader {
 public:
  FileReader() = default;
  ~FileReader() { Close(); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Opens a Windows-style path: the path as written is tried first, so an exact one costs a single
  // look-up; otherwise it is resolved case-blind (ToPosixPath). False with errno set when it is
  // missing or unreadable; ELOOP for a symbolic link (never followed), EISDIR for a folder, EINVAL
  // for anything else that is not a regular file (a FIFO is refused, never waited on).
  bool Open(std::u16string_view path);
  // Bytes in the file when it was opened.
  uint64_t size() const { return size_; }
  // Reads up to n bytes, retrying after signals; fewer only at the end of the file. -1 on an error.
  int64_t Read(void* destination, size_t n);
  void Close();
  bool is_open() const { return fd_ >= 0; }

 private:
  bool OpenPosix(const std::string& posixPath);

  int fd_ = -1;
  uint64_t size_ = 0;
};

// How long a writer waits for the lock of a file that another writer holds.
inline constexpr Milliseconds kFileLockWait{5000};

// The exclusive writer lock of a file (flock on the hidden ".<name>.qmlock" beside it, mode 0600, a
// link in its place not followed), held for the object's lifetime. Hold it across a read-modify-write
// so no other writer, in this process or another, slips in between. Waits at most `wait` on the
// default clock; locked() is false when the lock file cannot be made or the wait ran out (the write
// is then refused, with a debug line).
class FileWriteLock {
 public:
  explicit FileWriteLock(const std::string& posixPath, Milliseconds wait = kFileLockWait);
  ~FileWriteLock();
  FileWriteLock(const FileWriteLock&) = delete;
  FileWriteLock& operator=(const FileWriteLock&) = delete;
  bool locked() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// WriteFileAtomic for a resolved POSIX path whose FileWriteLock the caller holds; the file keeps its
// permissions, a new one is made 0600. A symbolic link in the file's place is replaced by the file,
// never written through.
// Temp files of the same file that a writer which died mid-write left are removed first.
// stamp (optional) receives the stamp of the new file when it proves the file holds the bytes
// written (any later change of the file changes its stamp); nothing when another writer may have
// changed the file since the rename, or the file system cannot tell.
bool WritePosixFileLocked(const std::string& posixPath, std::string_view bytes,
                          std::optional<FileStamp>* stamp = nullptr);
// Tests only: called by WritePosixFileLocked right after its rename, before it takes the new
// file's stamp (where another writer's edit is put on purpose); null for none.
void SetRenamedHookForTest(void (*hook)(const std::string& posixPath));

struct FindData {
  std::u16string name;  // the name as stored on disk
  bool isDirectory = false;
  uint64_t size = 0;
};

// FindFirstFile/FindNextFile in one call: the entries of the pattern's folder ("." and ".." left
// out) whose names match the pattern's last component with Windows wildcard rules, in a stable
// case-blind sorted order. Our own hidden lock and temp files are left out too. Nothing when the
// folder cannot be read.
std::optional<std::vector<FindData>> FindFiles(std::u16string_view pattern);

// Windows wildcard match, case-blind: '*' any run, '?' one character; "*.*" also matches names
// without a dot, and a pattern ending in "." matches names without an extension.
bool MatchesWildcard(std::u16string_view pattern, std::u16string_view name);

}  // namespace qm::win
