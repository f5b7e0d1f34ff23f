/*
 * Builds archives in memory from a list of entries, and builds that list from a folder on disk.
 * EntriesOfFolder walks a folder into sorted file and folder entries. PackArchive hands each entry
 * to libarchive in list order and collects every block the writer emits into one string. A refused
 * header, a short data write or a failed close turns the whole result into an empty string.
 */
#include "tools/qmpack/archive_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/win/internet/archive_names.h"

namespace qm::tools {

std::string PackArchive(const std::vector<PackEntry>& entries, PackFormat format) {
  // Names go in as UTF-8 (zip marks them so), whatever the process locale.
  const win::ScopedUtf8Names names;
  archive* writer = archive_write_new();
  // Each format value sets exactly one format, with one exception: k7zipStored takes the 7-Zip
  // format and then its store option, so both of the first two lines apply to it.
  if (format == PackFormat::k7zip || format == PackFormat::k7zipStored) archive_write_set_format_7zip(writer);
  if (format == PackFormat::k7zipStored) archive_write_set_format_option(writer, "7zip", "compression", "store");
  if (format == PackFormat::kTar) archive_write_set_format_pax_restricted(writer);
  if (format == PackFormat::kZip) archive_write_set_format_zip(writer);
  archive_write_add_filter_none(writer);
  // No padding after the archive: its bytes end where its data does.
  archive_write_set_bytes_in_last_block(writer, 1);
  std::string bytes;
  // The callback appends each block to bytes and reports the whole block as taken, so the archive
  // exists only in this string.
  archive_write_open(
      writer, &bytes, nullptr,
      [](archive*, void* user, const void* data, size_t length) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(data), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  // ok only collects failures. Each call sits before && ok, so it still runs after an earlier
  // failure and every entry is still attempted.
  bool ok = true;
  for (const PackEntry& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.path.c_str());
    archive_entry_set_perm(entry, item.mode);
    // Every entry gets the same fixed time, so the output does not depend on the files' own times.
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (item.kind) {
      case PackEntry::Kind::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(item.data.size()));
        break;
      case PackEntry::Kind::kFolder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case PackEntry::Kind::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, item.target.c_str());
        break;
      case PackEntry::Kind::kHardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, item.target.c_str());
        break;
      case PackEntry::Kind::kDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, 0x0103);
        break;
    }
    ok = archive_write_header(writer, entry) == ARCHIVE_OK && ok;
    // Only files with content get a data write; folders, links, devices and empty files end at
    // their header.
    if (item.kind == PackEntry::Kind::kFile && !item.data.empty())
      ok = archive_write_data(writer, item.data.data(), item.data.size()) == static_cast<la_ssize_t>(item.data.size()) && ok;
    archive_entry_free(entry);
  }
  // Close writes the archive's trailing parts, so its failure also empties the result.
  ok = archive_write_close(writer) == ARCHIVE_OK && ok;
  archive_write_free(writer);
  return ok ? bytes : std::string();
}

std::vector<PackEntry> EntriesOfFolder(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<PackEntry> entries;
  // The iterator's constructor throws filesystem_error when folder cannot be opened, and
  // subfolders are entered in whatever order the system gives.
  for (const fs::directory_entry& item : fs::recursive_directory_iterator(folder)) {
    PackEntry entry;
    // Paths are made relative to folder and use forward slashes, e.g. folder/a/b.txt becomes
    // a/b.txt.
    entry.path = fs::relative(item.path(), folder).generic_string();
    if (item.is_directory()) {
      entry.kind = PackEntry::Kind::kFolder;
      entry.mode = 0755;
    } else if (item.is_regular_file()) {
      std::ifstream in(item.path(), std::ios::binary);
      std::ostringstream data;
      data << in.rdbuf();
      entry.data = data.str();
      // Only the owner's execute bit carries over: 0755 when it is set, 0644 otherwise.
      entry.mode = (fs::status(item.path()).permissions() & fs::perms::owner_exec) != fs::perms::none ? 0755 : 0644;
    } else {
      // Anything that is neither a directory nor a regular file is left out.
      continue;
    }
    entries.push_back(std::move(entry));
  }
  // Sorting by path makes the order independent of the walk. It also puts each folder before its
  // contents, since a is a prefix of a/b and so sorts first.
  std::sort(entries.begin(), entries.end(), [](const PackEntry& a, const PackEntry& b) { return a.path < b.path; });
  return entries;
}

}  // namespace qm::tools
