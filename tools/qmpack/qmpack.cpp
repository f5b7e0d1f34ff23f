// qmpack ARCHIVE FOLDER: writes the files and folders below FOLDER into a 7-Zip archive.
#include <cstdio>
#include <fstream>

#include "tools/qmpack/archive_writer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qmpack ARCHIVE FOLDER\n");
    return 2;
  }
  const std::string bytes = qm::tools::PackArchive(qm::tools::EntriesOfFolder(argv[2]));
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  if (bytes.empty() || !out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    std::fprintf(stderr, "qmpack: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
