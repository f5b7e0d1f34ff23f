// Writes archives with libarchive: the update archives of the demonstration, and well-formed or
// tampered archives for the tests (links, devices, absolute paths, "..", lying sizes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::tools {

struct PackEntry {
  enum class Kind { kFile, kFolder, kSymlink, kHardlink, kDevice } kind = Kind::kFile;
  std::string path;     // written as given (absolute and ".." paths too)
  std::string data;     // a file's content
  std::string target;   // a link's target
  unsigned mode = 0644;
};

// k7zipStored: 7-Zip with nothing compressed, its header included, so a test can find a name in it.
enum class PackFormat { k7zip, k7zipStored, kTar, kZip };

// The archive's bytes; empty when libarchive refused to write it.
std::string PackArchive(const std::vector<PackEntry>& entries, PackFormat format = PackFormat::k7zip);
// The entries of a folder, files and folders below it with paths relative to it (sorted).
std::vector<PackEntry> EntriesOfFolder(const std::string& folder);

}  // namespace qm::tools
