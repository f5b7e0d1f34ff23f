// The output files of the programs that write sound (drvhost, asioclient): a WAV file is written
// over, nothing else is.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace qm::tools {

// Whether the file may be written: it does not exist yet, or it is a WAV file ("RIFF" and "WAVE"
// at its start). Anything else (another file, a folder, a link, a pipe) is left as it is.
inline bool MayWriteWav(const std::string& path) {
  struct stat s {};
  if (lstat(path.c_str(), &s) != 0) return errno == ENOENT;
  if (!S_ISREG(s.st_mode)) return false;
  char head[12] = {};
  std::ifstream in(path, std::ios::binary);
  return in.read(head, sizeof head) && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0;
}

}  // namespace qm::tools
