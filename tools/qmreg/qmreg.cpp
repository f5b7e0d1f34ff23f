// qmreg: the suite's registry (QUELLMARK_REGISTRY) from the command line, for people, scripts and
// the demonstration.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/registry.h"
#include "platform/win/text.h"
#include "platform/win/usage.h"

namespace {

using namespace qm::win;

constexpr const char* kUsage =
    "usage:\n"
    "  qmreg set <key> <name> sz <text>\n"
    "  qmreg set <key> <name> dword <number>\n"
    "  qmreg get <key> [<name>]\n"
    "  qmreg delete <key> [<name>]\n"
    "\n"
    "<key> starts with its root: HKEY_LOCAL_MACHINE (HKLM) or HKEY_CURRENT_USER (HKCU), then the\n"
    "path with backslashes, e.g. \"HKLM\\SOFTWARE\\Brontell\\GamingDevice\\Quellmark\\PX4\".\n"
    "set creates the key. get prints one value, or every value of the key as name=type:value.\n"
    "delete removes one value, or the key when it has no subkeys.\n"
    "\n"
    "exit codes: 0 done (or --help), 1 bad arguments, 2 the registry refused\n";

// Bad arguments end with 1 here: 2 already says the registry refused.
int Usage(const char* problem) {
  std::fprintf(stderr, "qmreg: %s\n", problem);
  return qm::win::UsageError(kUsage, 1);
}

// Splits at the first backslash, and the root name must match one of the four spellings exactly,
// case included. HKCU\Software\X gives HKEY_CURRENT_USER and Software\X, while a bare HKLM gives
// the root with an empty path. On false, neither output is set.
bool SplitKey(std::string_view text, HKEY* root, std::u16string* path) {
  const size_t cut = text.find('\\');
  const std::string_view head = text.substr(0, cut);
  if (head == "HKLM" || head == "HKEY_LOCAL_MACHINE") *root = HKEY_LOCAL_MACHINE;
  else if (head == "HKCU" || head == "HKEY_CURRENT_USER") *root = HKEY_CURRENT_USER;
  else return false;
  *path = cut == std::string_view::npos ? std::u16string() : Utf8ToUtf16(text.substr(cut + 1));
  return true;
}

std::string Describe(uint32_t type, const std::vector<uint8_t>& data) {
  if (type == REG_DWORD && data.size() == 4)
    return "dword:" + std::to_string(data[0] | (data[1] << 8) | (data[2] << 16) | (uint32_t{data[3]} << 24));
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    std::u16string text;
    // Bytes pair up little-endian into UTF-16 units, an odd last byte is dropped, and the text
    // stops at the first NUL.
    for (size_t i = 0; i + 1 < data.size(); i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    return "sz:" + Utf16ToUtf8(text.substr(0, text.find(u'\0')));
  }
  // Any other type is shown as two lowercase hex digits per byte.
  std::string hex = "hex:";
  for (uint8_t byte : data) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  return hex;
}

int Print(HKEY key, std::u16string_view name) {
  uint32_t type = 0;
  uint32_t size = 0;
  // The first query only learns the type and size; the second fills a buffer of that size. Either
  // failing gives exit code 2.
  if (RegQueryValueEx(key, name, &type, nullptr, &size) != ERROR_SUCCESS) return 2;
  std::vector<uint8_t> data(size);
  if (RegQueryValueEx(key, name, &type, data.data(), &size) != ERROR_SUCCESS) return 2;
  std::printf("%s=%s\n", Utf16ToUtf8(name).c_str(), Describe(type, data).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (qm::win::HelpAsked(argc, argv)) return qm::win::PrintHelp(kUsage);
  // The program name is dropped, so args[0] is the command and args[1] the key.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() < 2) return Usage("a command and a key are needed");
  HKEY root = 0;
  std::u16string path;
  // The key is checked before the command, so an unknown command with a bad key reports the key.
  if (!SplitKey(args[1], &root, &path)) return Usage("the key must start with HKLM or HKCU");
  const std::string_view command = args[0];

  if (command == "set") {
    if (args.size() != 5) return Usage("set needs a key, a name, a type and a value");
    HKEY key = 0;
    // The key is created or opened before the type and value are checked, so it remains even when
    // they are rejected.
    if (RegCreateKeyEx(root, path, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return 2;
    const std::u16string name = Utf8ToUtf16(args[2]);
    LSTATUS status;
    if (args[3] == "sz") {
      status = RegSetString(key, name, Utf8ToUtf16(args[4]));
    } else if (args[3] == "dword") {
      errno = 0;
      char* end = nullptr;
      const std::string digits(args[4]);
      // Base 0 takes decimal, 0x hex or leading-zero octal: 0x10 is 16 and 010 is 8. A leading
      // minus wraps around, so -1 exceeds the limit below and is refused.
      const unsigned long long value = std::strtoull(digits.c_str(), &end, 0);
      // An empty string leaves end on its terminating NUL, so without the empty test it would pass
      // the end check.
      if (errno != 0 || *end != '\0' || digits.empty() || value > 0xFFFFFFFFull) {
        RegCloseKey(key);
        return Usage("a dword is a number from 0 to 0xFFFFFFFF");
      }
      status = RegSetDword(key, name, static_cast<uint32_t>(value));
    } else {
      RegCloseKey(key);
      return Usage("the type is sz or dword");
    }
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? 0 : 2;
  }

  if (command == "get") {
    HKEY key = 0;
    if (args.size() > 3) return Usage("get takes a key and at most one name");
    if (RegOpenKeyEx(root, path, KEY_READ, &key) != ERROR_SUCCESS) return 2;
    int result = 0;
    if (args.size() == 3) {
      result = Print(key, Utf8ToUtf16(args[2]));
    } else {
      std::u16string name;
      uint32_t type = 0;
      // Enumeration stops at the first index for which RegEnumValue does not succeed. Print
      // returns 0 or 2, so result ends as 2 if any value failed. A key without values prints
      // nothing and returns 0.
      for (uint32_t i = 0; RegEnumValue(key, i, &name, &type) == ERROR_SUCCESS; ++i) result |= Print(key, name);
    }
    RegCloseKey(key);
    return result;
  }

  if (command == "delete") {
    if (args.size() > 3) return Usage("delete takes a key and at most one name");
    if (args.size() == 3) {
      HKEY key = 0;
      if (RegOpenKeyEx(root, path, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return 2;
      const LSTATUS status = RegDeleteValue(key, Utf8ToUtf16(args[2]));
      RegCloseKey(key);
      return status == ERROR_SUCCESS ? 0 : 2;
    }
    // Without a name, the key itself is deleted.
    return RegDeleteKey(root, path) == ERROR_SUCCESS ? 0 : 2;
  }
  // Reached only after the key has parsed, for any command other than set, get and delete.
  return Usage("unknown command");
}
