#include "platform/win/message_registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "platform/win/debug_log.h"
#include "platform/win/files.h"
#include "platform/win/posix_io.h"
#include "platform/win/text.h"

namespace qm::win {

namespace {

constexpr size_t kMaxNameLength = 255;  // the platform's atom limit
constexpr UINT kRangeSize = kLastRegisteredMessage - kFirstRegisteredMessage + 1;
// The range holds 16384 names of at most 255 characters (up to 3 UTF-8 bytes each).
constexpr size_t kMaxRegistryBytes = size_t{16} << 20;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads the whole file from its start; false on a read error or when it is implausibly large.
bool ReadAll(int fd, std::string& out) {
  out.clear();
  if (::lseek(fd, 0, SEEK_SET) < 0) return false;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > kMaxRegistryBytes) return false;
  }
}


}  // namespace

std::string RegisteredMessageKey(std::u16string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return {};
  std::u16string upper;
  upper.reserve(name.size());
  for (char16_t c : name) {
    if (c < 0x20 || c == 0x7F) return {};
    upper.push_back(ToUpper(c));
  }
  return Utf16ToUtf8(upper);
}

UINT PreferredMessageId(std::string_view key) {
  uint32_t hash = 2166136261u;
  for (char c : key) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 16777619u;
  }
  return kFirstRegisteredMessage + hash % kRangeSize;
}

UINT AssignMessageId(std::string_view key, const std::map<std::string, UINT>& given) {
  if (auto found = given.find(std::string(key)); found != given.end()) return found->second;
  std::set<UINT> taken;
  for (const auto& entry : given) taken.insert(entry.second);
  UINT offset = PreferredMessageId(key) - kFirstRegisteredMessage;
  for (UINT step = 0; step < kRangeSize; ++step) {
    UINT id = kFirstRegisteredMessage + (offset + step) % kRangeSize;
    if (!taken.contains(id)) return id;
  }
  DebugPrintf("RegisterWindowMessage: no id left for %.*s: all %u are given out\n", static_cast<int>(key.size()),
              key.data(), kRangeSize);
  return 0;
}

std::map<std::string, UINT> ParseMessageRegistry(std::string_view text, std::string_view source) {
  std::map<std::string, UINT> given;
  std::set<UINT> ids;
  size_t lineNumber = 0;
  // A file of junk has a line per junk line: a debug line each would keep the program busy writing.
  size_t skipped = 0;
  size_t firstSkipped = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++lineNumber;
    if (line.empty()) continue;
    UINT id = 0;
    bool good = line.size() > 5 && line[4] == ' ';
    for (size_t i = 0; good && i < 4; ++i) {
      int digit = HexDigit(line[i]);
      good = digit >= 0;
      id = id * 16 + static_cast<UINT>(digit);
    }
    std::string key(good ? line.substr(5) : std::string_view());
    good = good && id >= kFirstRegisteredMessage && key.size() <= kMaxNameLength * 3 &&
           IsValidUtf8(key) && RegisteredMessageKey(Utf8ToUtf16(key)) == key;
    if (!good || given.contains(key) || ids.contains(id)) {
      if (skipped++ == 0) firstSkipped = lineNumber;
      continue;
    }
    given.emplace(std::move(key), id);
    ids.insert(id);
  }
  if (skipped != 0)
    DebugPrintf("RegisterWindowMessage: %.*s: %zu line%s skipped (malformed, out of range or repeated), the first "
                "line %zu\n",
                static_cast<int>(source.size()), source.data(), skipped, skipped == 1 ? "" : "s", firstSkipped);
  return given;
}

std::string FormatMessageRegistryLine(std::string_view key, UINT id) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string line;
  for (int shift = 12; shift >= 0; shift -= 4) line.push_back(kHex[(id >> shift) & 0xF]);
  line.push_back(' ');
  line.append(key);
  line.push_back('\n');
  return line;
}

UINT RegisterMessageInFile(const std::string& path, std::string_view key) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    DebugPrintf("RegisterWindowMessage: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return PreferredMessageId(key);
  }
  // It is written in place: a second name of the file (a hard link) would have us append to a file
  // of somebody's choosing, so such a file is refused, as anything else that is not a regular file.
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
    const std::string why = !stated                 ? std::string(std::strerror(errno))
                            : !S_ISREG(st.st_mode) ? NotARegularFile(st.st_mode)
                                                   : "it has " + std::to_string(st.st_nlink) + " links";
    DebugPrintf("RegisterWindowMessage: %s refused: %s\n", path.c_str(), why.c_str());
    ::close(fd);
    return PreferredMessageId(key);
  }
  UINT id = 0;
  std::string text;
  int locked;
  do locked = ::flock(fd, LOCK_EX);
  while (locked < 0 && errno == EINTR);
  if (locked == 0 && ReadAll(fd, text)) {
    std::map<std::string, UINT> given = ParseMessageRegistry(text, path);
    id = AssignMessageId(key, given);
    if (id != 0 && !given.contains(std::string(key))) {
      // A line cut short by a crash would swallow ours: start on a fresh line.
      std::string line = FormatMessageRegistryLine(key, id);
      if (!text.empty() && text.back() != '\n') line.insert(line.begin(), '\n');
      if (::lseek(fd, 0, SEEK_END) < 0 || !WriteAll(fd, line)) {
        DebugPrintf("RegisterWindowMessage: cannot extend %s\n", path.c_str());
      }
    }
  } else {
    DebugPrintf("RegisterWindowMessage: cannot read %s\n", path.c_str());
    id = PreferredMessageId(key);
  }
  ::close(fd);  // releases the lock
  return id;
}

}  // namespace qm::win
