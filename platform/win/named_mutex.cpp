#include "platform/win/named_mutex.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "platform/win/debug_log.h"
#include "platform/win/shell_folders.h"
#include "platform/win/text.h"

namespace qm::win {
namespace {

constexpr std::string_view kLockPrefix = "mutex-";
// Longer encodings are cut and completed with a hash, so the file name stays under NAME_MAX (255).
constexpr size_t kMaxEncodedName = 200;

bool IsPlainByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// 64-bit FNV-1a over the UTF-16 units (little-endian), so every distinct name hashes as itself.
uint64_t HashName(std::u16string_view name) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (char16_t unit : name) {
    for (int shift = 0; shift < 16; shift += 8) {
      hash ^= static_cast<uint8_t>(unit >> shift);
      hash *= 0x100000001b3ull;
    }
  }
  return hash;
}

}  // namespace

// Mutex names are case-sensitive (kernel object names are), so the encoding keeps case. Only
// [A-Za-z0-9_-] pass as they are; every other UTF-8 byte becomes %XX, so no '/', '.' or ".." of
// a name can reach the file system. Lone surrogates are written as %uXXXX to stay distinct.
std::string NamedMutexFileName(std::u16string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded(kLockPrefix);
  size_t i = 0;
  while (i < name.size()) {
    const char16_t unit = name[i];
    size_t length = 1;
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      length = 2;
    } else if (high || low) {
      encoded += "%u";
      for (int shift = 12; shift >= 0; shift -= 4) encoded += kHex[(unit >> shift) & 0xF];
      ++i;
      continue;
    }
    for (unsigned char byte : Utf16ToUtf8(name.substr(i, length))) {
      if (IsPlainByte(byte)) {
        encoded += static_cast<char>(byte);
      } else {
        encoded += '%';
        encoded += kHex[byte >> 4];
        encoded += kHex[byte & 0xF];
      }
    }
    i += length;
  }
  if (encoded.size() > kMaxEncodedName) {
    encoded.resize(kMaxEncodedName);
    char tail[24];
    std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(HashName(name)));
    encoded += tail;
  }
  return encoded;
}

NamedMutex::NamedMutex(std::u16string_view name) {
  if (name.empty()) {
    // An unnamed mutex: nobody else can open it, so it never already exists.
    fd_ = ::eventfd(0, EFD_CLOEXEC);
    return;
  }
  std::optional<std::string> folder = GetRuntimeFolder();
  if (!folder) {
    DebugPrintf("NamedMutex: no runtime folder\n");
    return;
  }
  const std::string path = *folder + "/" + NamedMutexFileName(name);
  // The lock file is never removed: removing it would let a newcomer lock a fresh file while the
  // holder still holds the old one.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    DebugPrintf("NamedMutex: cannot open %s (%s)\n", path.c_str(), std::strerror(errno));
    return;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    fd_ = fd;
    return;
  }
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) {
    alreadyExists_ = true;
  } else {
    DebugPrintf("NamedMutex: cannot lock %s (%s)\n", path.c_str(), std::strerror(error));
  }
}

NamedMutex::~NamedMutex() { Release(); }

void NamedMutex::Release() {
  if (fd_ >= 0) ::close(fd_);  // the flock goes with the last descriptor of the open file
  fd_ = -1;
}

}  // namespace qm::win
