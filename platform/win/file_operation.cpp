/*
 * Copies files and folders onto a target tree so the copy can be undone: Copy dispatches by lstat
 * type to CopyFile or CopyFolder, which recurses back through Copy for each entry, and each folder
 * made, file made or file replaced appends a Step. A replaced file is first copied into
 * backupFolder_ under a running number, then overwritten through ReplaceFileFrom, which writes a
 * temporary sibling and renames it into place. Rollback undoes the steps newest first, Commit
 * drops them; both then delete the backup folder, Rollback only when every step was undone.
 */
#include "platform/win/file_operation.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "platform/win/debug_log.h"
#include "platform/win/files.h"
#include "platform/win/posix_io.h"
#include "platform/win/shell_folders.h"

namespace qm::win {
namespace {

// "a/b" gives "a", "/b" gives "/", a bare "b" gives ".", so the temporary file always lies in the
// target's own folder and the rename stays within one file system.
std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

// One generator per thread, seeded once; the name is ".qmnew-" and 16 hex digits, and a name
// already taken makes the O_EXCL open fail rather than overwrite it.
std::string TempName() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char name[32];
  std::snprintf(name, sizeof name, ".qmnew-%016llx", static_cast<unsigned long long>(random()));
  return name;
}

// Copies every byte of an open source to an open target.
bool CopyBytes(int from, int to) {
  uint8_t buffer[64 * 1024];
  for (;;) {
    const ssize_t read = ::read(from, buffer, sizeof buffer);
    // A read interrupted by a signal is retried; a read of zero bytes is the source's end.
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) return false;
    if (read == 0) return true;
    if (!WriteAll(to, std::span<const uint8_t>(buffer, static_cast<size_t>(read)))) return false;
  }
}

// Deletes the entries of an open folder and the folder's entries below, by descriptor.
bool DeleteBelow(int folder) {
  // fdopendir takes over the descriptor it gets, so a duplicate is handed over: folder stays open
  // for the fstatat, openat and unlinkat calls, and closedir closes only the duplicate.
  DIR* listing = fdopendir(dup(folder));
  if (!listing) return false;
  bool ok = true;
  // Names are gathered first and removed only after the listing is closed, so no removal happens
  // while readdir is walking; an entry that cannot be stat'ed is skipped.
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.emplace_back(name, S_ISDIR(info.st_mode));
  }
  closedir(listing);
  for (const auto& [name, isFolder] : entries) {
    if (isFolder) {
      const int below = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (below >= 0) {
        // A subfolder is emptied through its own descriptor, then removed; ENOENT counts as done,
        // as the entry is already gone.
        ok = DeleteBelow(below) && ok;
        close(below);
      }
      ok = (unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) && ok;
    } else {
      ok = (unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) && ok;
    }
  }
  return ok;
}

}  // namespace

bool ReplaceFileFrom(const std::string& from, const std::string& to, unsigned mode) {
  const int source = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (source < 0) return false;
  const std::string temp = Parent(to) + "/" + TempName();
  // O_EXCL with O_NOFOLLOW: an existing name, or a link planted under the temporary name, fails
  // the open instead of being written through.
  const int target = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  if (target < 0) {
    close(source);
    return false;
  }
  // The mode is set outright: the creation mask must not take the execute bits away.
  bool ok = CopyBytes(source, target) && fchmod(target, mode & 0777) == 0 && fsync(target) == 0;
  close(source);
  // close can report a delayed write error, so its result counts too; the source is closed on
  // every path.
  ok = close(target) == 0 && ok;
  struct stat old {};
  // A target that exists but is no regular file (a folder or a link) is refused; a missing target
  // is fine and comes into being with the rename.
  if (ok && lstat(to.c_str(), &old) == 0 && !S_ISREG(old.st_mode)) ok = false;
  if (ok) ok = rename(temp.c_str(), to.c_str()) == 0;
  // On any failure the temporary file goes, and the target stays as it was.
  if (!ok) unlink(temp.c_str());
  return ok;
}

bool DeleteTree(const std::string& posixPath) {
  struct stat info {};
  // A path already gone counts as deleted.
  if (lstat(posixPath.c_str(), &info) != 0) return errno == ENOENT;
  if (!S_ISDIR(info.st_mode)) return unlink(posixPath.c_str()) == 0;
  const int folder = open(posixPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return false;
  // DeleteBelow's result is not used: the rmdir decides, failing while anything is left in the
  // folder.
  DeleteBelow(folder);
  close(folder);
  return rmdir(posixPath.c_str()) == 0 || errno == ENOENT;
}

bool IsFolderWritable(const std::string& posixPath) {
  struct stat info {};
  // lstat, so a link to a folder never passes; W_OK with X_OK is what creating and renaming
  // entries in the folder take.
  return lstat(posixPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && access(posixPath.c_str(), W_OK | X_OK) == 0;
}

FileCopyJournal::FileCopyJournal(std::string backupFolder) : backupFolder_(std::move(backupFolder)) {}

bool FileCopyJournal::Fail(std::string error) {
  error_ = std::move(error);
  DebugPrintf("SHFileOperation: %s\n", error_.c_str());
  return false;
}

bool FileCopyJournal::Copy(const std::string& from, const std::string& to) {
  struct stat info {};
  if (lstat(from.c_str(), &info) != 0) return Fail("cannot read " + from);
  if (S_ISDIR(info.st_mode)) return CopyFolder(from, to);
  if (S_ISREG(info.st_mode)) return CopyFile(from, to);
  return Fail("not a file or folder: " + from);
}

bool FileCopyJournal::CopyFile(const std::string& from, const std::string& to) {
  struct stat source {};
  if (lstat(from.c_str(), &source) != 0 || !S_ISREG(source.st_mode)) return Fail("cannot read " + from);
  // Of the source's mode only whether any execute bit is set is kept: 0755 or 0644.
  const unsigned mode = (source.st_mode & 0111) ? 0755 : 0644;
  struct stat old {};
  const bool exists = lstat(to.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) return Fail("not a file: " + to);
  if (exists) {
    if (!CreatePrivateFolder(backupFolder_)) return Fail("cannot make " + backupFolder_);
    // Backups are numbered 0, 1, 2 in the order files are replaced, so two targets of the same
    // name never share one backup.
    const std::string backup = backupFolder_ + "/" + std::to_string(backups_++);
    if (!ReplaceFileFrom(to, backup, old.st_mode & 0777)) return Fail("cannot keep " + to);
    if (!ReplaceFileFrom(from, to, mode)) {
      // The target is unchanged and no step will name this backup, so it is removed; backups_ has
      // already counted up, so the numbers may skip one.
      unlink(backup.c_str());
      return Fail("cannot write " + to);
    }
    steps_.push_back({Step::Kind::kReplacedFile, to, backup});
    return true;
  }
  if (!ReplaceFileFrom(from, to, mode)) return Fail("cannot write " + to);
  steps_.push_back({Step::Kind::kMadeFile, to, {}});
  return true;
}

bool FileCopyJournal::CopyFolder(const std::string& from, const std::string& to) {
  struct stat old {};
  if (lstat(to.c_str(), &old) == 0) {
    if (!S_ISDIR(old.st_mode)) return Fail("not a folder: " + to);
  } else {
    // Only a folder this copy made is recorded, so Rollback never removes a folder that was there
    // before.
    if (mkdir(to.c_str(), 0755) != 0) return Fail("cannot make " + to);
    steps_.push_back({Step::Kind::kMadeFolder, to, {}});
  }
  DIR* listing = opendir(from.c_str());
  if (!listing) return Fail("cannot read " + from);
  std::vector<std::string> names;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(listing);
  // An entry merges into the target's entry of the same name in any case, as on the original platform.
  for (const std::string& name : names)
    if (!Copy(from + "/" + name, ChildPosixPath(to, name))) return false;
  return true;
}

bool FileCopyJournal::Rollback() {
  bool ok = true;
  for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
    switch (step->kind) {
      case Step::Kind::kMadeFolder:
        // rmdir removes only an empty folder: the files made in it are later in steps_ and so
        // undone first, as the walk runs newest first.
        ok = (rmdir(step->target.c_str()) == 0 || errno == ENOENT) && ok;
        break;
      case Step::Kind::kMadeFile:
        ok = (unlink(step->target.c_str()) == 0 || errno == ENOENT) && ok;
        break;
      case Step::Kind::kReplacedFile: {
        struct stat info {};
        // A missing backup counts as a failure, and the target is left as it is.
        const bool kept = lstat(step->backup.c_str(), &info) == 0;
        ok = kept && ReplaceFileFrom(step->backup, step->target, info.st_mode & 0777) && ok;
        if (!kept) ok = false;
        break;
      }
    }
  }
  steps_.clear();
  // A backup that could not be put back is the only copy left of that file: it stays.
  if (ok) DeleteTree(backupFolder_);
  return ok;
}

void FileCopyJournal::Commit() {
  steps_.clear();
  // The steps are dropped without being undone; the backup folder goes whether or not its deletion
  // succeeds.
  DeleteTree(backupFolder_);
}

}  // namespace qm::win
