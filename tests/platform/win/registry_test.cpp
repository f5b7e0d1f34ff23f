/*
 * Checks a registry that keeps each root key as a text hive file, named after the root, in the
 * folder given by QUELLMARK_REGISTRY or by default under XDG_DATA_HOME. The Reg* calls return
 * Win32 status codes and work through handles that carry rights and are closed once. Hives are
 * cached in each process; RegDropCachedHives makes the next call read the file again, and writes
 * from other processes are noticed without it. reg::ParseHive and reg::SerializeHive turn the text
 * format into a RegKey tree and back. The tests cover case-blind names, sorted enumeration, the
 * rules for buffer sizes, damaged or cut-short files, and concurrent writers.
 */
#include "platform/win/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/debug_log.h"
#include "platform/win/registry_hive.h"
#include "tests/support/test_support.h"

namespace qm::win {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using qm::test::ScopedEnv;
using qm::test::TempDir;
using qm::test::U16;
using qm::test::U8;

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// An open key that closes itself.
class Key {
 public:
  Key() = default;
  // Every handle a test opened must close without error, so a leaked or doubly-closed handle fails
  // the test.
  ~Key() {
    if (handle_) {
      EXPECT_EQ(RegCloseKey(handle_), ERROR_SUCCESS);
    }
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // Gives the Reg* calls a place to store the handle they open.
  HKEY* out() { return &handle_; }
  operator HKEY() const { return handle_; }

 private:
  HKEY handle_ = 0;
};

class RegistryTest : public ::testing::Test {
 protected:
  fs::path HiveFile(const char* root) const { return folder_ / (std::string(root) + ".hive"); }

  // The value's bytes, or the error as text so that failures read well.
  std::string Query(HKEY key, std::u16string_view name, uint32_t* type = nullptr) {
    // The first call passes no buffer and only learns the size, for example 10 for "Ten". The
    // second fills a buffer of that size, and resize keeps whatever size the second call reports.
    uint32_t size = 0;
    LSTATUS status = RegQueryValueEx(key, name, type, nullptr, &size);
    if (status != ERROR_SUCCESS) return "error " + std::to_string(status);
    std::string data(size, '\0');
    status = RegQueryValueEx(key, name, type, reinterpret_cast<uint8_t*>(data.data()), &size);
    if (status != ERROR_SUCCESS) return "error " + std::to_string(status);
    data.resize(size);
    return data;
  }

  std::vector<std::string> SubKeys(HKEY key) {
    std::vector<std::string> names;
    std::u16string name;
    // Indices run from 0 until the first failure, normally ERROR_NO_MORE_ITEMS.
    for (uint32_t i = 0; RegEnumKeyEx(key, i, &name) == ERROR_SUCCESS; ++i) names.push_back(U8(name));
    return names;
  }

  std::vector<std::string> Values(HKEY key) {
    std::vector<std::string> names;
    std::u16string name;
    for (uint32_t i = 0; RegEnumValue(key, i, &name, nullptr) == ERROR_SUCCESS; ++i) names.push_back(U8(name));
    return names;
  }

  // The hive cache is process-wide, so it is dropped after each test; otherwise the next test,
  // with its own folder, would see the old hives.
  void TearDown() override { RegDropCachedHives(); }

  TempDir dir_;
  fs::path folder_ = dir_.path() / "registry";
  // Initialised after folder_, whose value it needs.
  ScopedEnv env_{"QUELLMARK_REGISTRY", folder_.c_str()};
};

TEST_F(RegistryTest, OpenFailsUntilCreateMakesTheKey) {
  Key missing;
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"Control Panel\\Mouse", KEY_ALL_ACCESS, missing.out()),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(HKEY(missing), 0u);
  // A failed open must not create the registry folder.
  EXPECT_FALSE(fs::exists(folder_)) << "a read must not write";

  Key created, again, other;
  uint32_t disposition = 0;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"Control Panel\\Mouse", KEY_ALL_ACCESS, created.out(), &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // A difference in case and a trailing backslash still find the same key, and each create returns
  // a new handle.
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"CONTROL PANEL\\mouse\\", KEY_ALL_ACCESS, again.out(), &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  EXPECT_NE(HKEY(created), HKEY(again));
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"control panel", KEY_READ, other.out()), ERROR_SUCCESS);
  // Names keep the spelling they were created with.
  EXPECT_EQ(SubKeys(other), std::vector<std::string>{"Mouse"});
  EXPECT_EQ(SubKeys(HKEY_CURRENT_USER), std::vector<std::string>{"Control Panel"});
  EXPECT_TRUE(fs::exists(HiveFile("HKEY_CURRENT_USER")));

  // The roots are separate hives.
  Key machine;
  // A key made under one root does not appear under another root.
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Control Panel", KEY_READ, machine.out()), ERROR_FILE_NOT_FOUND);
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT, HKEY_CURRENT_CONFIG}) {
    Key k;
    ASSERT_EQ(RegCreateKeyEx(root, u"Software", KEY_ALL_ACCESS, k.out()), ERROR_SUCCESS);
  }
  EXPECT_TRUE(fs::exists(HiveFile("HKEY_LOCAL_MACHINE")));
  EXPECT_TRUE(fs::exists(HiveFile("HKEY_CLASSES_ROOT")));
  EXPECT_TRUE(fs::exists(HiveFile("HKEY_CURRENT_CONFIG")));
  EXPECT_EQ(SubKeys(HKEY_CURRENT_USER), std::vector<std::string>{"Control Panel"});
}

TEST_F(RegistryTest, EnumerationIsCaseBlindSortedAndStable) {
  Key key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"Software\\Brontell", KEY_ALL_ACCESS, key.out()), ERROR_SUCCESS);
  for (const char16_t* name : {u"pw6", u"PX4", u"Link", u"pb8", u"PL3"}) {
    Key sub;
    ASSERT_EQ(RegCreateKeyEx(key, name, KEY_ALL_ACCESS, sub.out()), ERROR_SUCCESS);
  }
  for (const char16_t* name : {u"Zeta", u"alpha", u"", u"Beta"}) ASSERT_EQ(RegSetDword(key, name, 1), ERROR_SUCCESS);

  // The order is case-blind: "pb8" comes before "PL3" because 'b' comes before 'l'. The empty
  // default value name sorts first.
  const std::vector<std::string> keys = {"Link", "pb8", "PL3", "pw6", "PX4"};
  EXPECT_EQ(SubKeys(key), keys);
  // A second pass gives the same order.
  EXPECT_EQ(SubKeys(key), keys);
  EXPECT_EQ(Values(key), (std::vector<std::string>{"", "alpha", "Beta", "Zeta"}));

  std::u16string name = u"unchanged";
  uint32_t type = 99;
  // Index 5 equals the number of subkeys, so there are no more items.
  EXPECT_EQ(RegEnumKeyEx(key, 5, &name), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegEnumValue(key, 4, &name, &type), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegEnumValue(key, 1, &name, &type), ERROR_SUCCESS);
  EXPECT_EQ(name, u"alpha");
  EXPECT_EQ(type, REG_DWORD);
  // A null output for the name is refused.
  EXPECT_EQ(RegEnumKeyEx(key, 0, nullptr), ERROR_INVALID_PARAMETER);
  // A root whose hive does not exist yet is simply empty.
  EXPECT_EQ(RegEnumKeyEx(HKEY_CLASSES_ROOT, 0, &name), ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, QueryFollowsTheBufferSizeRules) {
  Key key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"Q", KEY_ALL_ACCESS, key.out()), ERROR_SUCCESS);
  const std::vector<uint8_t> stored = Bytes("0123456789");
  ASSERT_EQ(RegSetValueEx(key, u"Ten", REG_BINARY, stored), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueEx(key, u"Empty", REG_BINARY, {}), ERROR_SUCCESS);

  struct Case {
    const char16_t* name;
    bool withData;
    uint32_t size;
    LSTATUS status;
    uint32_t sizeAfter;
    const char* what;
  };
  const Case cases[] = {
      {u"Ten", false, 0, ERROR_SUCCESS, 10, "size only"},
      {u"Ten", true, 9, ERROR_MORE_DATA, 10, "one byte short"},
      {u"Ten", true, 0, ERROR_MORE_DATA, 10, "no room"},
      {u"Ten", true, 10, ERROR_SUCCESS, 10, "exact"},
      {u"Ten", true, 16, ERROR_SUCCESS, 10, "room to spare"},
      {u"TEN", true, 16, ERROR_SUCCESS, 10, "names are case-blind"},
      {u"Empty", true, 16, ERROR_SUCCESS, 0, "empty value"},
      {u"Missing", true, 16, ERROR_FILE_NOT_FOUND, 16, "no such value"},
      {u"", true, 16, ERROR_FILE_NOT_FOUND, 16, "no default value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::array<uint8_t, 20> buffer;
    buffer.fill(0xCC);
    uint32_t size = c.size;
    uint32_t type = 0xFFFF;
    EXPECT_EQ(RegQueryValueEx(key, c.name, &type, c.withData ? buffer.data() : nullptr, &size), c.status);
    EXPECT_EQ(size, c.sizeAfter);
    // Bytes are written only on success with a buffer. Every other byte must keep the 0xCC fill,
    // which catches writes past the data.
    const size_t written = c.status == ERROR_SUCCESS && c.withData ? c.sizeAfter : 0;
    for (size_t i = 0; i < buffer.size(); ++i) {
      if (i < written)
        EXPECT_EQ(buffer[i], stored[i]) << i;
      else
        EXPECT_EQ(buffer[i], 0xCC) << "written past the data at " << i;
    }
    // The type is reported even when the buffer is too small.
    if (c.status != ERROR_FILE_NOT_FOUND) {
      EXPECT_EQ(type, REG_BINARY);
    }
  }

  uint8_t one = 0;
  // A data buffer without a size pointer is refused. Asking for the type alone, with neither
  // buffer nor size, is allowed.
  EXPECT_EQ(RegQueryValueEx(key, u"Ten", nullptr, &one, nullptr), ERROR_INVALID_PARAMETER);
  uint32_t type = 0;
  EXPECT_EQ(RegQueryValueEx(key, u"Ten", &type, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
}

TEST_F(RegistryTest, ValuesAreRawBytesOfTheirType) {
  Key key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"Types", KEY_ALL_ACCESS, key.out()), ERROR_SUCCESS);
  // RegSetString stores UTF-16 with its terminating NUL, so "1" becomes the four bytes 31 00 00
  // 00.
  ASSERT_EQ(RegSetString(key, u"Flag", u"1"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetDword(key, u"Count", 0x12345678), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueEx(key, u"Multi", REG_MULTI_SZ, Bytes(std::string("a\0\0\0b\0\0\0\0\0", 10))), ERROR_SUCCESS);
  // Any type number is kept as it was given, even one that is not a known registry type.
  ASSERT_EQ(RegSetValueEx(key, u"Odd", 0x12345, Bytes(std::string("\0\xFF", 2))), ERROR_SUCCESS);

  uint32_t type = 0;
  EXPECT_EQ(Query(key, u"Flag", &type), std::string("1\0\0\0", 4));
  EXPECT_EQ(type, REG_SZ);
  // A REG_SZ "1" read into a 32-bit number is the character code.
  uint32_t number = 0, size = sizeof number;
  EXPECT_EQ(RegQueryValueEx(key, u"Flag", &type, reinterpret_cast<uint8_t*>(&number), &size), ERROR_SUCCESS);
  // On a little-endian machine the four bytes 31 00 00 00 read as 0x31.
  EXPECT_EQ(number, 0x31u);
  EXPECT_EQ(Query(key, u"Count", &type), "\x78\x56\x34\x12");
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(Query(key, u"Multi", &type), std::string("a\0\0\0b\0\0\0\0\0", 10));
  EXPECT_EQ(type, REG_MULTI_SZ);
  EXPECT_EQ(Query(key, u"Odd", &type), std::string("\0\xFF", 2));
  EXPECT_EQ(type, 0x12345u);

  // Setting again replaces type and data; the name keeps its first spelling.
  ASSERT_EQ(RegSetValueEx(key, u"FLAG", REG_BINARY, Bytes("xyz")), ERROR_SUCCESS);
  // Setting the value again under "FLAG" replaced both the type and the data, and the name keeps
  // its first spelling, "Flag".
  EXPECT_EQ(Query(key, u"flag", &type), "xyz");
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(Values(key), (std::vector<std::string>{"Count", "Flag", "Multi", "Odd"}));

  EXPECT_EQ(RegDeleteValue(key, u"flag"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValue(key, u"flag"), ERROR_FILE_NOT_FOUND);
  // 2 is ERROR_FILE_NOT_FOUND, as returned for a deleted value.
  EXPECT_EQ(Query(key, u"Flag"), "error 2");
}

TEST_F(RegistryTest, EverythingSurvivesAFreshRead) {
  std::string allBytes;
  for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
  const std::string big(1 << 20, 'q');  // no size limit of its own
  // The names hold characters the hive text must escape or encode: quotes, a backslash, '%', line
  // breaks, '=', '@', text outside the BMP, a lone surrogate and a trailing NUL.
  const std::u16string oddNames[] = {
      u"with \"quotes\" and [brackets]", u"back\\slash", u"100%", u"new\nline\r", u"=@", u"@",
      u"\u00C4rger \u20AC \U0001F600", std::u16string(1, char16_t(0xDC00)) + u"lone", std::u16string(u"nul\0", 4),
  };
  {
    Key key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"Odd [key] \"%\"\\Na\u00EFve\\Empty", KEY_ALL_ACCESS, key.out()),
              ERROR_SUCCESS);
    Key parent;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"Odd [key] \"%\"\\Na\u00EFve", KEY_ALL_ACCESS, parent.out()),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(parent, u"", REG_BINARY, Bytes(allBytes)), ERROR_SUCCESS);
    for (const std::u16string& name : oddNames) ASSERT_EQ(RegSetString(parent, name, name), ERROR_SUCCESS) << U8(name);
    ASSERT_EQ(RegSetValueEx(parent, u"big", REG_BINARY, Bytes(big)), ERROR_SUCCESS);
    ASSERT_EQ(RegSetDword(HKEY_CURRENT_USER, u"AtTheRoot", 7), ERROR_SUCCESS);
  }
  // Kept so the end of the test can show that reading never rewrote the file.
  const std::string onDisk = dir_.Read("registry/HKEY_CURRENT_USER.hive");
  // Dropping the cache makes the open below parse the file written above.
  RegDropCachedHives();
  EXPECT_TRUE(fs::is_regular_file(HiveFile("HKEY_CURRENT_USER")));

  Key key;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"odd [KEY] \"%\"\\NA\u00CFVE", KEY_READ, key.out()), ERROR_SUCCESS);
  EXPECT_EQ(SubKeys(key), std::vector<std::string>{"Empty"});
  EXPECT_EQ(Query(key, u""), allBytes);
  EXPECT_EQ(Query(key, u"BIG"), big);
  for (const std::u16string& name : oddNames) {
    const std::string want = Query(key, name);
    // Each value is the name stored as a string: two bytes for each UTF-16 unit plus the
    // terminator, so "@" gives 4 bytes.
    EXPECT_EQ(want.size(), (name.size() + 1) * 2) << U8(name);
    EXPECT_EQ(want.compare(0, 2, std::string(reinterpret_cast<const char*>(name.data()), 2)), 0);
  }
  // Besides the odd names, the key holds the default value and "big".
  EXPECT_EQ(Values(key).size(), std::size(oddNames) + 2);
  EXPECT_EQ(Query(HKEY_CURRENT_USER, u"AtTheRoot"), "\x07\0\0\0"s);
  // Reading changes nothing on disk.
  EXPECT_EQ(dir_.Read("registry/HKEY_CURRENT_USER.hive"), onDisk);
}

TEST_F(RegistryTest, ChangesOfOtherProcessesAreSeenAndNoneIsLost) {
  Key key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"Shared", KEY_ALL_ACCESS, key.out()), ERROR_SUCCESS);
  ASSERT_EQ(RegSetDword(key, u"Parent", 1), ERROR_SUCCESS);
  // This read loads the hive into this process's cache. The counts at the end therefore show that
  // the cache notices the file changing under it.
  EXPECT_EQ(Query(key, u"Parent"), "\x01\0\0\0"s);  // cached in this process from now on

  constexpr int kChildren = 4;
  constexpr int kValuesEach = 8;
  // Appended: GCC 12 at -O3 misreads "literal" + std::string&& as an overlapping copy.
  const auto name = [](std::string prefix, int n) { return prefix.append(std::to_string(n)); };
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kValuesEach; ++i)
        failures += RegSetDword(HKEY_CURRENT_USER, U16(name("c", c).append(name("v", i))), i) != ERROR_SUCCESS;
      // Also through a key opened in the child, and under the same writer lock as everyone else.
      HKEY shared = 0;
      failures += RegOpenKeyEx(HKEY_CURRENT_USER, u"Shared", KEY_ALL_ACCESS, &shared) != ERROR_SUCCESS;
      for (int i = 0; i < kValuesEach; ++i)
        failures += RegSetDword(shared, U16(name("k", c).append(name("v", i))), i) != ERROR_SUCCESS;
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // This process writes at the same time, from two threads.
  std::thread other([&] {
    for (int i = 0; i < kValuesEach; ++i) EXPECT_EQ(RegSetDword(key, U16(name("t", i)), i), ERROR_SUCCESS);
  });
  for (int i = 0; i < kValuesEach; ++i) EXPECT_EQ(RegSetDword(key, U16(name("p", i)), i), ERROR_SUCCESS);
  other.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // Without dropping the cache: the file changed under this process, which must notice.
  EXPECT_EQ(Values(key).size(), 1u + 2 * kValuesEach + kChildren * kValuesEach);
  // Only the children's "c" values are at the root: 4 × 8 = 32.
  EXPECT_EQ(Values(HKEY_CURRENT_USER).size(), 1u * kChildren * kValuesEach);
  EXPECT_EQ(Query(key, u"k3v7"), "\x07\0\0\0"s);
  EXPECT_EQ(Query(HKEY_CURRENT_USER, u"c2v7"), "\x07\0\0\0"s);
}

TEST_F(RegistryTest, DamagedHiveReadsAsEmptyAndIsKeptWhenReplaced) {
  const std::string good = "QUELLMARK-REGISTRY 1\n[Software]\n\"A\"=4:01000000\nEND\n";
  struct Case {
    std::string text;
    const char* expectInDebug;
  };
  const Case cases[] = {
      {"garbage\n", "line 1"},
      {"", "empty"},
      {good.substr(0, good.size() - 4), "no END"},
      {good.substr(0, good.size() - 8), "line 3"},
      {"QUELLMARK-REGISTRY 1\n[Software]\n\"A\"=4:0100000g\nEND\n", "line 3"},
      {"QUELLMARK-REGISTRY 1\n[Software]\n\"A\"=4:01\n\"a\"=4:02\nEND\n", "twice"},
      {"QUELLMARK-REGISTRY 1\n\"A\"=4:01\nEND\n", "line 2"},
      {"QUELLMARK-REGISTRY 1\n[Software\\\\x]\nEND\n", "line 2"},
      {"QUELLMARK-REGISTRY 1\n[Software]\n\"A\"=99999999999:01\nEND\n", "line 3"},
      {good + "more\n", "after END"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The folder is cleared each time, so only this case's hive and its damaged copy exist.
    fs::remove_all(folder_);
    dir_.Write("registry/HKEY_CURRENT_USER.hive", c.text);
    DebugCapture capture;
    Key key;
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"Software", KEY_READ, key.out()), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Query(HKEY_CURRENT_USER, u"A"), "error 2");
    EXPECT_NE(capture.Text().find("HKEY_CURRENT_USER.hive"), std::string::npos) << capture.Text();
    EXPECT_NE(capture.Text().find(c.expectInDebug), std::string::npos) << capture.Text();
    // Reading a damaged hive logs the file's name and the reason, and leaves the file as it was.
    EXPECT_EQ(dir_.Read("registry/HKEY_CURRENT_USER.hive"), c.text) << "a read must not overwrite it";

    // A change starts a new hive and keeps the damaged one beside it.
    ASSERT_EQ(RegSetDword(HKEY_CURRENT_USER, u"New", 5), ERROR_SUCCESS);
    EXPECT_EQ(Values(HKEY_CURRENT_USER), std::vector<std::string>{"New"});
    std::vector<std::string> kept;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder_))
      if (entry.path().filename().string().starts_with("HKEY_CURRENT_USER.hive.damaged-"))
        kept.push_back(dir_.Read(fs::relative(entry.path(), dir_.path()).string()));
    // Exactly one damaged copy is kept, and it holds the damaged text unchanged.
    EXPECT_EQ(kept, std::vector<std::string>{c.text});
  }
}

TEST_F(RegistryTest, HandlesAndRights) {
  // An unknown handle is refused. Closing a root is accepted and leaves the root usable.
  EXPECT_EQ(RegCloseKey(0x12345), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);  // a predefined root may be "closed"
  EXPECT_EQ(RegSetDword(HKEY_CURRENT_USER, u"StillOpen", 1), ERROR_SUCCESS);

  HKEY handle = 0;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"H", KEY_ALL_ACCESS, &handle), ERROR_SUCCESS);
  ASSERT_EQ(RegCloseKey(handle), ERROR_SUCCESS);
  // Once closed, a handle is invalid for every call.
  EXPECT_EQ(RegCloseKey(handle), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegSetDword(handle, u"x", 1), ERROR_INVALID_HANDLE);
  std::u16string name;
  EXPECT_EQ(RegEnumKeyEx(handle, 0, &name), ERROR_INVALID_HANDLE);
  HKEY sub = 0;
  EXPECT_EQ(RegOpenKeyEx(handle, u"", KEY_READ, &sub), ERROR_INVALID_HANDLE);

  Key reader, writer;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"H", KEY_READ, reader.out()), ERROR_SUCCESS);
  // A KEY_READ handle can neither set values nor create subkeys.
  EXPECT_EQ(RegSetDword(reader, u"x", 1), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCreateKeyEx(reader, u"Child", KEY_READ, &sub), ERROR_ACCESS_DENIED);
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"H", KEY_WRITE, writer.out()), ERROR_SUCCESS);
  EXPECT_EQ(RegSetDword(writer, u"x", 1), ERROR_SUCCESS);
  // A KEY_WRITE handle can set a value but cannot query one.
  EXPECT_EQ(RegQueryValueEx(writer, u"x", nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Query(reader, u"x"), "\x01\0\0\0"s);

  // An empty subkey opens the same key again.
  Key same;
  // Opening an empty subkey opens the same key again under a new handle.
  ASSERT_EQ(RegOpenKeyEx(reader, u"", KEY_READ, same.out()), ERROR_SUCCESS);
  EXPECT_EQ(Query(same, u"x"), "\x01\0\0\0"s);

  // A key deleted under an open handle.
  ASSERT_EQ(RegDeleteKey(HKEY_CURRENT_USER, u"h"), ERROR_SUCCESS);
  EXPECT_EQ(Query(reader, u"x"), "error " + std::to_string(ERROR_KEY_DELETED));
  EXPECT_EQ(RegSetDword(writer, u"x", 2), ERROR_KEY_DELETED);
  // "StillOpen" is a value, so once "H" is gone the root has no subkeys.
  EXPECT_EQ(SubKeys(HKEY_CURRENT_USER), std::vector<std::string>{});
}

TEST_F(RegistryTest, DeleteKeyAndBadPaths) {
  Key leaf;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"A\\B\\C", KEY_ALL_ACCESS, leaf.out()), ERROR_SUCCESS);
  // A key that still has a subkey cannot be deleted, and neither can a root. Deleting the leaf
  // first lets its parent go.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"A\\B"), ERROR_ACCESS_DENIED) << "it still has a subkey";
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"A\\X"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED) << "a root cannot go";
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"a\\b\\c"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"A\\B"), ERROR_SUCCESS);
  Key a;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"A", KEY_READ, a.out()), ERROR_SUCCESS);
  EXPECT_EQ(SubKeys(a), std::vector<std::string>{});

  // A leading backslash, an empty component and a component of 256 characters are all refused; 255
  // characters is accepted.
  for (std::u16string bad : {std::u16string(u"\\Lead"), std::u16string(u"Dou\\\\ble"),
                             std::u16string(256, u'k')}) {
    HKEY h = 0;
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, bad, KEY_ALL_ACCESS, &h), ERROR_INVALID_PARAMETER) << U8(bad);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, bad, KEY_ALL_ACCESS, &h), ERROR_INVALID_PARAMETER) << U8(bad);
  }
  Key longest;
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, std::u16string(255, u'k'), KEY_ALL_ACCESS, longest.out()),
            ERROR_SUCCESS);
  // A null output for the handle is refused.
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"x", KEY_ALL_ACCESS, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, UnwritableHiveFolderFailsCleanly) {
  // A file stands where the hive folder should be. Writes fail with ERROR_CANTWRITE and leave the
  // handle at 0, and reads find nothing.
  dir_.Write("registry", "a file where the folder should be");
  EXPECT_EQ(RegSetDword(HKEY_CURRENT_USER, u"x", 1), ERROR_CANTWRITE);
  HKEY h = 0;
  EXPECT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"k", KEY_ALL_ACCESS, &h), ERROR_CANTWRITE);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(Query(HKEY_CURRENT_USER, u"x"), "error 2");
}

TEST(RegistryHive, DefaultFolderIsUnderTheXdgDataFolder) {
  TempDir dir;
  // The override is unset, so the hive goes under XDG_DATA_HOME, in quellmark/registry.
  ScopedEnv unset("QUELLMARK_REGISTRY", nullptr);
  ScopedEnv data("XDG_DATA_HOME", dir.path().c_str());
  ASSERT_EQ(RegSetDword(HKEY_CURRENT_CONFIG, u"x", 1), ERROR_SUCCESS);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "quellmark" / "registry" / "HKEY_CURRENT_CONFIG.hive"));
  // There is no fixture TearDown here, so the cache is dropped by hand.
  RegDropCachedHives();
}

TEST(RegistryHive, TextFormatRoundTripsAndReadsAsDocumented) {
  reg::RegKey root;
  // The header may end in CRLF, and "[]" is the root. "@" names the default value, and "1:3100" is
  // type 1 with the bytes '1', 0. Value names escape characters as '%' and two hex digits.
  const std::string text =
      "QUELLMARK-REGISTRY 1\r\n"
      "[]\n"
      "@=1:3100\n"
      "[Control Panel\\Mouse]\n"
      "\"DoubleClickSpeed\"=4:F4010000\n"
      "\"a%22b%5Cc\"=3:\n"
      "[Control Panel\\Empty]\n"
      "END\n";
  qm::test::SaveFuzzSeed("hive_fuzz", text);
  reg::HiveParseResult parsed = reg::ParseHive(text, root);
  ASSERT_TRUE(parsed.ok) << parsed.line << ": " << parsed.error;
  EXPECT_EQ(root.values.at(u"").data, std::string("1\0", 2));
  // The parsed maps look names up case-blind.
  const reg::RegKey& mouse = *root.subkeys.at(u"control panel")->subkeys.at(u"MOUSE");
  EXPECT_EQ(mouse.values.at(u"doubleclickspeed").type, REG_DWORD);
  EXPECT_EQ(mouse.values.at(u"doubleclickspeed").data, "\xF4\x01\0\0"s);
  EXPECT_EQ(mouse.values.at(u"a\"b\\c").data, "");

  const std::string written = reg::SerializeHive(root);
  // The written form uses LF only and lowercase hex and escapes. It lists every key, including
  // "Control Panel", which has no values, and sorts keys and values case-blind.
  EXPECT_EQ(written,
            "QUELLMARK-REGISTRY 1\n"
            "[]\n"
            "@=1:3100\n"
            "[Control Panel]\n"
            "[Control Panel\\Empty]\n"
            "[Control Panel\\Mouse]\n"
            "\"a%22b%5cc\"=3:\n"
            "\"DoubleClickSpeed\"=4:f4010000\n"
            "END\n");
  reg::RegKey again;
  ASSERT_TRUE(reg::ParseHive(written, again).ok);
  // Parsing the written text and writing it again gives the same bytes.
  EXPECT_EQ(reg::SerializeHive(again), written);
}

// A hive cut short anywhere is refused whole, never read as a smaller registry.
TEST(RegistryHive, EveryCutShortHiveIsRefused) {
  reg::RegKey root;
  root.values[u""] = {REG_SZ, std::string("1\0", 2)};
  auto& sub = root.subkeys[u"Software"] = std::make_unique<reg::RegKey>();
  sub->values[u"A \"quoted\" name"] = {REG_DWORD, "\x01\0\0\0"s};
  sub->subkeys[u"Empty"] = std::make_unique<reg::RegKey>();
  const std::string text = reg::SerializeHive(root);
  // Every proper prefix is refused, from the empty text up to one byte short of the final "END\n".
  for (size_t length = 0; length < text.size(); ++length) {
    reg::RegKey read;
    EXPECT_FALSE(reg::ParseHive(std::string_view(text).substr(0, length), read).ok) << length;
  }
  reg::RegKey read;
  EXPECT_TRUE(reg::ParseHive(text, read).ok);
  EXPECT_EQ(reg::SerializeHive(read), text);
}

TEST(RegistryHive, MalformedNamesAreRefused) {
  const char* bad[] = {
      "QUELLMARK-REGISTRY 1\n[a%2]\nEND\n",          // short escape
      "QUELLMARK-REGISTRY 1\n[a%C3%A4]\nEND\n",      // escapes are for ASCII only
      "QUELLMARK-REGISTRY 1\n[a%u0041]\nEND\n",      // %u is for lone surrogates only
      "QUELLMARK-REGISTRY 1\n[a\xC3]\nEND\n",        // not UTF-8
      "QUELLMARK-REGISTRY 1\n[a\"b]\nEND\n",         // a character that must be escaped
      "QUELLMARK-REGISTRY 1\n[k]\n\"\"=1:00\nEND\n",  // the default value is @
      "QUELLMARK-REGISTRY 1\n[k]\n\"a\"=:00\nEND\n",  // no type
      "QUELLMARK-REGISTRY 1\n[k]\n\"a\"4:00\nEND\n",  // no '='
      "QUELLMARK-REGISTRY 1\n[k]\n\"a\"=4:000\nEND\n",
      "QUELLMARK-REGISTRY 2\nEND\n",
  };
  for (const char* text : bad) {
    reg::RegKey root;
    qm::test::SaveFuzzSeed("hive_fuzz", text);
    reg::HiveParseResult parsed = reg::ParseHive(text, root);
    EXPECT_FALSE(parsed.ok) << text;
    // A refused hive leaves the root it was parsing into empty.
    EXPECT_TRUE(root.subkeys.empty() && root.values.empty()) << text;
  }
  // One component more than kMaxKeyDepth allows is refused.
  std::string deep = "QUELLMARK-REGISTRY 1\n[k";
  for (size_t i = 0; i < reg::kMaxKeyDepth; ++i) deep += "\\k";
  reg::RegKey root;
  EXPECT_FALSE(reg::ParseHive(deep + "]\nEND\n", root).ok);
}

}  // namespace
}  // namespace qm::win
