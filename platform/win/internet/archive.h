// The archiver: unpacking in process through libarchive (7-Zip, zip and tar archives). Every
// entry's type, size and path is seen before anything is written: only files and folders with
// relative paths that stay inside the target are unpacked; links, devices, absolute paths and ".."
// refuse the whole archive, as do two entries for one file, a name that is a file in one entry and a
// folder in another, names the program folder's system would change or that cannot be read, paths
// too long, too many entries or too many bytes. A refused archive writes nothing. Names are read as
// UTF-8 whatever the process locale.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qm::win {

struct ArchiveLimits {
  uint32_t maxEntries = 10000;
  uint64_t maxTotalBytes = uint64_t{1} << 30;  // all files unpacked together
  size_t maxPathBytes = 1024;
  // Set from another thread, it ends the walk at the next entry or block (kStopped).
  const std::atomic<bool>* stop = nullptr;
};

struct ArchiveEntry {
  std::string path;  // relative, components joined by '/'
  bool isDirectory = false;
  uint64_t size = 0;  // bytes of a file, as unpacked
  bool executable = false;
};

enum class ArchiveError : uint8_t {
  kNone,
  kOpen,       // the file cannot be read
  kFormat,     // not an archive of a known format, or damaged
  kEntryType,  // a link, device, pipe or socket
  kPath,       // empty, absolute, with "..", a drive or a control character
  kTooLong,    // longer than the limit, or a part longer than the file system takes
  kName,       // not UTF-8 text
  kNameUtf16,  // a 7-Zip name that is not UTF-16 text (a lone surrogate)
  kTrailing,   // a part that ends in a dot or a space (Windows drops them: another entry's file)
  kDuplicate,  // a second entry for one file (names compared case-blind, as the path layer does)
  kFileAndFolder,  // a file in one entry, a folder in another or on another's path (case-blind too)
  kFileOverOther,    // a file where the folder it is installed over holds no file at that path
  kFolderOverOther,  // a folder, or a folder on the path, where that folder holds no folder
  kTooMany,    // more entries than the limit
  kTooLarge,   // more bytes than the limit
  kWrite,      // the target could not be written
  kStopped,    // the caller's stop flag was set
};

struct ArchiveResult {
  ArchiveError error = ArchiveError::kNone;
  // The entry the error is about, when there is one: its path, its start when it is too long, its
  // place ("entry 3") when its name cannot be read.
  std::string entry;
  std::vector<ArchiveEntry> entries;
  bool ok() const { return error == ArchiveError::kNone; }
};

// A short English reason for the error ("a link", "a path outside the folder" ...).
std::string ArchiveErrorText(ArchiveError error);

// Reads every entry of the archive (bytes in memory), decompressing it to count what it holds,
// and checks it against the rules and limits. Nothing is written.
ArchiveResult ListArchive(std::span<const uint8_t> bytes, const ArchiveLimits& limits = {});
// The same for an archive file (a link at the path itself is not followed).
ArchiveResult ListArchiveFile(const std::string& posixPath, const ArchiveLimits& limits = {});
// Checks listed entries against the folder they are to be installed over, each part of a path found
// case-blind as the copy finds it: what the folder holds at an entry's path must be of the entry's
// kind, and at each folder on its path a folder (or nothing at all). The first entry that does not
// fit refuses them all. Each folder is looked up once, relative to its parent's descriptor and never
// through a link; fileSystemCalls (optional) receives the count of file-system calls made, which
// grows with the entries and the folders, not with their depth.
ArchiveResult CheckInstallOver(ArchiveResult listed, const std::string& installFolder,
                               uint64_t* fileSystemCalls = nullptr);
// Lists the archive file, and only when all of it passes (and fits installFolder, when one is
// given), unpacks it below the target folder (which must exist; entries never replace what is there
// already). Files get mode 0644, or 0755 when the archive marks them executable; folders 0755.
ArchiveResult ExtractArchiveFile(const std::string& posixPath, const std::string& targetFolder,
                                 const ArchiveLimits& limits = {}, const std::string& installFolder = {});

// Checks one entry path and returns it normalised ('\' read as '/', trailing '/' dropped); empty
// when it is not a safe relative path.
std::string NormaliseEntryPath(const std::string& path, size_t maxBytes);

}  // namespace qm::win
