// qmpack ARCHIVE FOLDER: writes the files and folders below FOLDER into a 7-Zip archive.
#include <cstdio>
#include <fstream>

#include "platform/win/usage.h"
#include "tools/qmpack/archive_writer.h"

namespace {

constexpr char kUsage[] = "usage: qmpack ARCHIVE FOLDER\n";

}  // namespace

int main(int argc, char** argv) {
  if (qm::win::HelpAsked(argc, argv)) return qm::win::PrintHelp(kUsage);
  if (argc != 3 || argv[1][0] == '-' || argv[2][0] == '-') return qm::win::UsageError(kUsage);
  const std::string bytes = qm::tools::PackArchive(qm::tools::EntriesOfFolder(argv[2]));
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  if (bytes.empty() || !out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    std::fprintf(stderr, "qmpack: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
