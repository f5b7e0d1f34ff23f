// The archiver's unpacking of an untrusted archive, as the updater runs it: the archive file is
// listed, checked against an installed folder (files, folders and a link, as a program folder may
// hold) and unpacked into a fresh folder. Afterwards, whatever the archive held, abort unless:
// nothing changed outside that folder (the installed folder, the archive, a folder beside them);
// the folder holds only files and folders, never a link; and it holds exactly the entries listed
// when the archive passed, and nothing at all when it was refused. Starts from the archives the
// archiver's tests write (scripts/fuzz collects them). Each file unpacked is synced to disk: a
// TMPDIR on a memory file system (/dev/shm) runs many times faster.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>

#include "fuzz/fuzz_files.h"
#include "platform/win/file_operation.h"
#include "platform/win/internet/archive.h"

namespace {

namespace fs = std::filesystem;

// What a path is: its kind and, for a file, its size.
struct Node {
  fs::file_type type;
  uintmax_t size;
  bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;

// Every path below the folder (relative, '/' between parts), never following a link.
Tree TreeOf(const fs::path& folder) {
  Tree tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    const fs::file_type type = entry.symlink_status().type();
    tree[fs::relative(entry.path(), folder).generic_string()] = {type, type == fs::file_type::regular ? entry.file_size() : 0};
  }
  return tree;
}

struct Harness {
  qm::fuzz::ScratchFolder folder;  // the run's own, removed with the harness
  fs::path root;
  fs::path archive;
  fs::path installed;
  fs::path target;
  Tree before;  // the root before any input, without the archive

  Harness() {
    if (folder.path().empty()) ::abort();
    root = folder.path();
    archive = root / "archive";
    installed = root / "installed";
    target = root / "unpacked";
    // A program folder in small: a file, a folder with a file, and a link to a folder beside it.
    fs::create_directories(installed / "skins");
    fs::create_directories(root / "beside");
    std::ofstream(installed / "Setting.dll") << "page";
    std::ofstream(installed / "skins/bk.bmp") << "picture";
    std::ofstream(root / "beside/kept.txt") << "kept";
    fs::create_directory_symlink(root / "beside", installed / "linked");
    before = TreeOf(root);
  }
};

void Check(bool holds) {
  if (!holds) ::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Made at the first input. libFuzzer ends a run with exit(), which takes the harness and its
  // folder with it (a crash's report ends the process at once and leaves the folder to look at).
  static Harness harness;
  qm::fuzz::WriteFile(harness.archive, std::span(data, size));
  fs::create_directory(harness.target);
  qm::win::ArchiveLimits limits;
  limits.maxEntries = 64;
  limits.maxTotalBytes = 1 << 20;
  const qm::win::ArchiveResult result = qm::win::ExtractArchiveFile(
      harness.archive.string(), harness.target.string(), limits, harness.installed.string());

  // Outside the unpack folder: only the archive is new, as it was written.
  Tree around = TreeOf(harness.root);
  Check(around.erase("archive") == 1 && fs::file_size(harness.archive) == size);
  for (auto path = around.begin(); path != around.end();)
    path = path->first == "unpacked" || path->first.starts_with("unpacked/") ? around.erase(path) : std::next(path);
  Check(around == harness.before);

  // Inside it: nothing when refused; otherwise each entry as listed and the folders on its path.
  const Tree unpacked = TreeOf(harness.target);
  Tree expected;
  if (result.ok()) {
    for (const qm::win::ArchiveEntry& entry : result.entries) {
      for (size_t slash = entry.path.find('/'); slash != std::string::npos; slash = entry.path.find('/', slash + 1))
        expected.try_emplace(entry.path.substr(0, slash), Node{fs::file_type::directory, 0});
      expected[entry.path] = entry.isDirectory ? Node{fs::file_type::directory, 0} : Node{fs::file_type::regular, entry.size};
    }
  }
  Check(unpacked == expected);
  qm::win::DeleteTree(harness.target.string());
  return 0;
}
