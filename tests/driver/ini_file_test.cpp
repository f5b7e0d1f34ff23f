/*
 * Tests the device's INI file support, from the pure parsers up to the import into the registry.
 * The parsers are ParseNumber, ParseKeyValue and ParseNumberLine. CIniFile reads the file named by
 * the device node's first hardware id. ImportDriverIniFile copies the device's sections into the
 * Settings key. IniFileTest points \SystemRoot at a temporary directory, resets the fake registry
 * and fills in a device node before each test, and checks at teardown that no handle is left open.
 * A CIniFile needs BuildPath before Open or GetVersion can use its Path(). Almost every file or
 * line under test is also saved as a seed for the import fuzzer.
 */
#include "driver/ini_file.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "driver/settings.h"
#include "platform/kernel/pool_check.h"
#include "platform/win/debug_log.h"
#include "tests/support/test_support.h"

namespace {

using qm::kernel::RegistryRead;
using qm::kernel::RegistryValue;
using qm::test::U16;

// Driver key of the fake device node; every imported value lands under its Settings subkey,
// kSettingsKey, or a subkey of that.
constexpr char16_t kDriverKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\0003";
const std::u16string kSettingsKey = std::u16string(kDriverKey) + u"\\Settings";

// Each int is cut to its low byte, so expected registry data can be written as short lists such as
// {16, 0, 0, 0}.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> bytes;
  for (int v : values) bytes.push_back(static_cast<uint8_t>(v));
  return bytes;
}

// Turns ASCII text into UTF-16LE bytes with no terminator: "AB" gives 41 00 42 00. This matches
// REG_SZ data as the parser stores it, without a trailing null.
std::vector<uint8_t> Wide(const char* text) {
  std::vector<uint8_t> bytes;
  for (const char* p = text; *p; ++p) {
    bytes.push_back(static_cast<uint8_t>(*p));
    bytes.push_back(0);
  }
  return bytes;
}

// A file the import takes for the device of these tests: its version, its entry in [RAVONIX] and its
// section with one line.
std::string DeviceFile(const std::string& version, const std::string& line) {
  return "[VERSION]\r\nV=" + version + "\r\n[RAVONIX]\r\nUSB\\VID_2E97&PID_2004&REV_0100=PB8\r\n[PB8]\r\n" + line + "\r\n";
}

// Keeps a file as a seed of fuzz/driver_ini_fuzz.cpp, which imports it for the device of these tests.
void SaveImportSeed(const std::string& file) { qm::test::SaveFuzzSeed("driver_ini_fuzz", file); }

// --- Pure parsing ---

class CIniFileParseNumber : public qm::kernel::PoolCheckedTest {};
class CIniFileParseKeyValue : public qm::kernel::PoolCheckedTest {};
class CIniFileParseNumberLine : public qm::kernel::PoolCheckedTest {};

TEST_F(CIniFileParseNumber, Table) {
  struct Case {
    std::string text;
    ULONG value;
  };
  // Decimal and 0x/0X hexadecimal both parse, and parsing stops at the first character that does
  // not fit, so "42abc" gives 42. Text with no digits, a minus sign, and 4294967296 (one past 32
  // bits) all give 0.
  const Case cases[] = {
      {"16", 16},         {"0x10", 16},       {"0X1f", 31},         {"0xAbC", 0xABC}, {"42abc", 42},
      {"abc", 0},         {"", 0},            {"4294967295", 0xFFFFFFFFu}, {"4294967296", 0}, {"0xG", 16},
      {"0x", 0},          {"-5", 0},          {"0xFFFFFFFF", 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    // The same text is saved both as a file version and as a line of the device section, so the
    // fuzzer starts from every case here.
    SaveImportSeed(DeviceFile(c.text, "K=" + c.text));
    // Only the size is passed, so the parser must not rely on the string's terminator.
    EXPECT_EQ(CIniFile::ParseNumber(c.text.data(), static_cast<ULONG>(c.text.size())), c.value) << c.text;
  }
}

// Key, type and data are compared only when the expected status is a success.
struct ParseCase {
  const char* name;
  std::string line;
  NTSTATUS status;
  const char16_t* key;
  ULONG type;
  std::vector<uint8_t> data;
};

TEST_F(CIniFileParseKeyValue, Table) {
  // 79 characters is the longest token the parser takes; the 80-character token is refused.
  const std::string token79(79, 'T');
  const std::string token80(80, 'T');
  // 256 tokens of "1" make 256 DWORDs, exactly 1024 bytes; dwords257 adds one more DWORD and goes
  // past the limit.
  std::string dwords256 = "K=";
  for (int i = 0; i < 256; ++i) dwords256 += "1,";
  std::string dwords257 = dwords256 + "1";
  std::string text1024 = "K=" + std::string(79, 'a');
  // Appended: GCC 12 at -O3 misreads "literal" + std::string&& as an overlapping copy.
  for (int i = 0; i < 5; ++i) text1024.append(" ").append(79, 'a');
  text1024.append(" ").append(38, 'a');  // 6*79 + 38 = 512 characters, 1024 bytes
  // A plain number becomes a little-endian DWORD, and 0x with at most two hex digits becomes one
  // byte. The type follows the last token: "AB,5" ends in a number and is REG_BINARY, while "5 AB"
  // ends in text and is REG_SZ. A blank, a tab or a comma separates tokens, and ';' ends the data.
  const ParseCase cases[] = {
      {"two bytes", "Key=0x10,0x20", STATUS_SUCCESS, u"Key", REG_BINARY, Bytes({0x10, 0x20})},
      {"a number", "Key=16", STATUS_SUCCESS, u"Key", REG_BINARY, Bytes({16, 0, 0, 0})},
      {"a text", "Key=ABC", STATUS_SUCCESS, u"Key", REG_SZ, Wide("ABC")},
      {"blanks and comment", "  Key \t= 1 2\t0x03 ;4", STATUS_SUCCESS, u"Key", REG_BINARY,
       Bytes({1, 0, 0, 0, 2, 0, 0, 0, 3})},
      {"ends at CR", "Key=1\r\n2", STATUS_SUCCESS, u"Key", REG_BINARY, Bytes({1, 0, 0, 0})},
      {"text then number", "Key=AB,5", STATUS_SUCCESS, u"Key", REG_BINARY, [] {
         // Token data is appended in file order: the text's UTF-16 bytes, then 05 00 00 00 for the
         // number.
         auto b = Wide("AB");
         b.insert(b.end(), {5, 0, 0, 0});
         return b;
       }()},
      {"number then text", "Key=5 AB", STATUS_SUCCESS, u"Key", REG_SZ, [] {
         std::vector<uint8_t> b = {5, 0, 0, 0};
         auto w = Wide("AB");
         b.insert(b.end(), w.begin(), w.end());
         return b;
       }()},
      {"0x with three digits is a number", "Key=0x100", STATUS_SUCCESS, u"Key", REG_BINARY, Bytes({0, 1, 0, 0})},
      {"no tokens", "Key=", STATUS_SUCCESS, u"Key", REG_BINARY, {}},
      {"longest token", "Key=" + token79, STATUS_SUCCESS, u"Key", REG_SZ, Wide(token79.c_str())},
      {"token too long", "Key=" + token80, STATUS_UNSUCCESSFUL, u"", REG_BINARY, {}},
      {"1024 bytes", dwords256, STATUS_SUCCESS, u"K", REG_BINARY, std::vector<uint8_t>(1024, 0)},
      {"1024 text bytes", text1024, STATUS_SUCCESS, u"K", REG_SZ, {}},
      {"over 1024 bytes", dwords257, STATUS_UNSUCCESSFUL, u"", REG_BINARY, {}},
      {"over 1024 text bytes", text1024 + "a", STATUS_UNSUCCESSFUL, u"", REG_BINARY, {}},
      {"no equals sign", "Key 5", STATUS_UNSUCCESSFUL, u"", REG_BINARY, {}},
      {"no name", "=5", STATUS_UNSUCCESSFUL, u"", REG_BINARY, {}},
      {"comment", ";Key=5", STATUS_UNSUCCESSFUL, u"", REG_BINARY, {}},
      {"header", "[Key=5]", STATUS_UNSUCCESSFUL, u"", REG_BINARY, {}},
      {"empty", "", STATUS_UNSUCCESSFUL, u"", REG_BINARY, {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = std::make_unique<IniValue>();
    // Each line is also saved inside a full device file with version "1", so the fuzzer imports
    // it.
    SaveImportSeed(DeviceFile("1", c.line));
    // An ASSERT here stops the whole test at the first case with a wrong status.
    ASSERT_EQ(CIniFile::ParseKeyValue(c.line.data(), static_cast<ULONG>(c.line.size()), value.get()), c.status);
    // After a refused line, the fields of value are not checked.
    if (!NT_SUCCESS(c.status)) continue;
    EXPECT_EQ(qm::test::U8(value->name), qm::test::U8(c.key));
    EXPECT_EQ(value->type, c.type);
    std::vector<uint8_t> data(value->data, value->data + value->length);
    // This case leaves its expected data empty, so only the length is checked: 512 letters in
    // UTF-16 make 1024 bytes.
    if (std::string(c.name) == "1024 text bytes") {
      EXPECT_EQ(data.size(), 1024u);
      continue;
    }
    // "1" tokens give 01 00 00 00 each.
    if (std::string(c.name) == "1024 bytes") {
      ASSERT_EQ(data.size(), 1024u);
      EXPECT_EQ(data[0], 1);
      EXPECT_EQ(data[4], 1);
      EXPECT_EQ(data[1], 0);
      continue;
    }
    EXPECT_EQ(data, c.data);
  }
}

TEST_F(CIniFileParseKeyValue, ReadsNothingPastTheGivenLength) {
  // The buffer holds more than the line; only the first 6 bytes belong to it.
  const char buffer[] = "Key=123456";
  IniValue value;
  // Only "Key=12" is in range, so the value is the DWORD 12 (length 4) and not 123456.
  ASSERT_EQ(CIniFile::ParseKeyValue(buffer, 6, &value), STATUS_SUCCESS);
  EXPECT_EQ(value.length, 4u);
  EXPECT_EQ(value.data[0], 12);
}

TEST_F(CIniFileParseNumberLine, NumbersOnlyWithShortTokens) {
  IniValue value;
  std::string line = "Version=0x05,7,abc";
  // ParseNumberLine treats every token as a number: 0x05 gives one byte, 7 gives a DWORD, and
  // "abc" gives a DWORD of 0, which makes 9 bytes. firstLength is the byte length of the first
  // token.
  ASSERT_EQ(CIniFile::ParseNumberLine(line.data(), static_cast<ULONG>(line.size()), &value), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(value.data, value.data + value.length), Bytes({5, 7, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(value.firstLength, 1u);
  // A 20-digit token is longer than this parser accepts, so the whole line fails.
  line = "Version=" + std::string(20, '1');
  EXPECT_EQ(CIniFile::ParseNumberLine(line.data(), static_cast<ULONG>(line.size()), &value), STATUS_UNSUCCESSFUL);
}

TEST_F(CIniFileParseKeyValue, RandomLinesStayInsideTheirBuffer) {
  // A fixed seed makes every run try the same 3000 lines.
  std::mt19937 random(6);
  const char alphabet[] = "Ab0x9X=,; \t\r\n[]:fF-";
  auto value = std::make_unique<IniValue>();
  for (int round = 0; round < 3000; ++round) {
    size_t length = random() % 300;
    // An exact-size heap block, so reading one byte past the line is caught.
    std::unique_ptr<char[]> line(new char[length == 0 ? 1 : length]);
    for (size_t i = 0; i < length; ++i)
      line[i] = random() % 4 == 0 ? static_cast<char>(random()) : alphabet[random() % (sizeof alphabet - 1)];
    NTSTATUS status = CIniFile::ParseKeyValue(line.get(), static_cast<ULONG>(length), value.get());
    if (NT_SUCCESS(status)) {
      // Whatever the input, an accepted line never holds more than INI_MAX_DATA bytes, and its
      // type is one of the two the parser makes.
      ASSERT_LE(value->length, INI_MAX_DATA);
      ASSERT_TRUE(value->type == REG_SZ || value->type == REG_BINARY);
    }
    // These two results are ignored; each call only has to stay inside the exact-size buffer.
    CIniFile::ParseNumberLine(line.get(), static_cast<ULONG>(length), value.get());
    CIniFile::ParseNumber(line.get(), static_cast<ULONG>(length));
  }
}

// --- File access ---

class IniFileTest : public qm::kernel::PoolCheckedTest {
 protected:
  // The first hardware id is lowercase on purpose, because BuildPath uppercases it. device_ points
  // at node_, so node_ must stay alive as long as device_ is used.
  void SetUp() override {
    PoolCheckedTest::SetUp();
    qm::kernel::RegistryReset();
    qm::kernel::SetSystemRoot(root_.path());
    node_.hardwareIds = {u"usb\\vid_2e97&pid_2004&rev_0100", u"USB\\VID_2E97&PID_2004"};
    node_.driverKey = kDriverKey;
    device_.DeviceNode = &node_;
  }
  void TearDown() override {
    // Every file or key handle the code under test opened must have been closed by now.
    EXPECT_EQ(qm::kernel::OpenHandleCount(), 0u);
    qm::kernel::SetSystemRoot({});
    qm::kernel::RegistryReset();
    PoolCheckedTest::TearDown();
  }

  // The file goes under the default name that BuildPath picks when Settings holds no ModuleName.
  void WriteIni(const std::string& text) {
    SaveImportSeed(text);
    root_.Write("KWOT_PB8V2.INI", text);
  }

  // Gives nullopt when the value is absent, so tests can check that a line was not imported.
  std::optional<RegistryValue> Setting(const char16_t* name, const char16_t* subKey = nullptr) {
    return RegistryRead(subKey ? kSettingsKey + u"\\" + subKey : kSettingsKey, name);
  }

  qm::test::TempDir root_;
  qm::kernel::DeviceNode node_;
  DEVICE_OBJECT device_{};
};

// lengths ends with the INI_END_OF_FILE return, while texts holds only the lines themselves.
struct Lines {
  std::vector<LONG> lengths;
  std::vector<std::string> texts;
};

Lines ReadAll(CIniFile& ini) {
  Lines lines;
  // The guard ends the loop if ReadLine never reports the end of the file.
  for (int guard = 0; guard < 100; ++guard) {
    LONG length = ini.ReadLine();
    lines.lengths.push_back(length);
    if (length == INI_END_OF_FILE) break;
    // Every line in Line() is followed by CR LF, even a last line the file ends without them.
    EXPECT_EQ(ini.Line()[length], '\r');
    EXPECT_EQ(ini.Line()[length + 1], '\n');
    lines.texts.emplace_back(ini.Line(), static_cast<size_t>(length));
  }
  return lines;
}

TEST_F(IniFileTest, ReadLineTable) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<LONG> lengths;
    std::vector<std::string> texts;
  };
  const std::string longest(4096, 'x');
  // INI_END_OF_FILE is -1 in these lists. A line of up to 4096 bytes is kept, and a longer one is
  // dropped whole. A lone CR ends a line and keeps the byte after it, while a lone LF stays inside
  // the line. In the two-long-lines case, the 0 is the empty line after them.
  const Case cases[] = {
      {"CR LF lines", "a\r\nbc\r\n", {1, 2, -1}, {"a", "bc"}},
      {"last line without CR LF", "ab\r\ncd", {2, 2, -1}, {"ab", "cd"}},
      {"empty lines", "\r\n\r\n", {0, 0, -1}, {"", ""}},
      {"empty file", "", {-1}, {}},
      {"a lone CR keeps the next byte", "a\rb\r\n", {1, 1, -1}, {"a", "b"}},
      {"LF alone is not a line end", "a\nb\r\n", {3, -1}, {"a\nb"}},
      {"longest line", longest + "\r\nz", {4096, 1, -1}, {longest, "z"}},
      {"over-long line skipped", longest + "y\r\nz\r\n", {1, -1}, {"z"}},
      {"over-long lines in a row skipped", longest + "y\r\n" + longest + "yy\r\n\r\nz", {0, 1, -1}, {"", "z"}},
      {"over-long last line skipped", longest + "yy", {-1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteIni(c.file);
    CIniFile ini(&device_);
    // BuildPath fills Path(), which Open then takes.
    ASSERT_EQ(ini.BuildPath(), STATUS_SUCCESS);
    ASSERT_EQ(ini.Open(ini.Path()), STATUS_SUCCESS);
    Lines lines = ReadAll(ini);
    EXPECT_EQ(lines.lengths, c.lengths);
    EXPECT_EQ(lines.texts, c.texts);
  }
}

TEST_F(IniFileTest, BuildPathTakesTheFirstHardwareIdInUpperCase) {
  CIniFile ini(&device_);
  ASSERT_EQ(ini.BuildPath(), STATUS_SUCCESS);
  // The id comes from the first entry of hardwareIds, uppercased; the second entry is not used.
  EXPECT_STREQ(ini.HardwareId(), "USB\\VID_2E97&PID_2004&REV_0100");
  // Without a ModuleName setting, the file is KWOT_PB8V2.INI under \SystemRoot.
  EXPECT_EQ(qm::test::U8(ini.Path()), "\\SystemRoot\\KWOT_PB8V2.INI");
}

TEST_F(IniFileTest, BuildPathFailsWithoutHardwareIds) {
  node_.hardwareIds.clear();
  CIniFile ini(&device_);
  // A node with no hardware ids leaves BuildPath nothing to build from.
  EXPECT_EQ(ini.BuildPath(), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(IniFileTest, ModuleNameChoosesTheFile) {
  struct Case {
    const char* name;
    std::u16string moduleName;
    bool terminated;
    std::string path;
  };
  // A name of 37 characters still fits in the path buffer, but one of 38 falls back to the default
  // name. A value with no terminator is read only up to its stored length.
  const Case cases[] = {
      {"other file", u"OTHER.INI", true, "\\SystemRoot\\OTHER.INI"},
      {"unterminated", u"OTHER.INI", false, "\\SystemRoot\\OTHER.INI"},
      {"longest that fits", std::u16string(37, u'M'), true, "\\SystemRoot\\" + std::string(37, 'M')},
      {"too long for the path", std::u16string(38, u'M'), true, "\\SystemRoot\\KWOT_PB8V2.INI"},
      {"fills the whole value", std::u16string(50, u'M'), false, "\\SystemRoot\\KWOT_PB8V2.INI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes;
    // UTF-16LE bytes are written by hand so the terminator can be left out.
    for (char16_t ch : c.moduleName) {
      bytes.push_back(static_cast<uint8_t>(ch));
      bytes.push_back(static_cast<uint8_t>(ch >> 8));
    }
    if (c.terminated) bytes.insert(bytes.end(), {0, 0});
    qm::kernel::RegistryWrite(kSettingsKey, u"ModuleName", REG_SZ, bytes);
    CIniFile ini(&device_);
    ASSERT_EQ(ini.BuildPath(), STATUS_SUCCESS);
    EXPECT_EQ(qm::test::U8(ini.Path()), c.path);
  }
}

// Version 3. The device's entry is lowercase and followed by a comment, and it still matches.
// [OTHER] belongs to another id. [PB8:Sub] writes to the Sub subkey. [pb8] does not match because
// headers compare case-sensitively. PB8 appears three times: a comment line ends the second [PB8]
// early, and the last [PB8] starts with a refused line.
const std::string kIni = std::string() +
    "[VERSION]\r\n"
    "FileVersion=3\r\n"
    "\r\n"
    "[RAVONIX]\r\n"
    "USB\\VID_1234&PID_0001=OTHER\r\n"
    "usb\\vid_2e97&pid_2004&rev_0100=PB8 ; the headset\r\n"
    "\r\n"
    "[OTHER]\r\n"
    "NeedMuteLED=1\r\n"
    "[PB8]\r\n"
    "NeedMuteLED=1\r\n"
    "Order=0x01\r\n"
    "Name=Headset\r\n"
    "[PB8:Sub]\r\n"
    "Level=0x10,0x20\r\n"
    "[pb8]\r\n"
    "CaseBlind=1\r\n"
    "[PB8]\r\n"
    "Order=0x02\r\n"
    "Later=16\r\n"
    "; a comment ends this section's import\r\n"
    "Skipped=1\r\n"
    "[PB8]\r\n"
    "Refused=" + std::string(80, 'T') + "\r\n"
    "Last=0x07\r\n";

TEST_F(IniFileTest, ImportsEveryMatchingSectionInFileOrder) {
  WriteIni(kIni);
  ASSERT_EQ(ImportDriverIniFile(&device_), STATUS_SUCCESS);
  // The file version is stored as a 4-byte REG_BINARY, IniVersion, next to the imported values.
  EXPECT_EQ(Setting(u"IniVersion"), (RegistryValue{REG_BINARY, Bytes({3, 0, 0, 0})}));
  EXPECT_EQ(Setting(u"NeedMuteLED"), (RegistryValue{REG_BINARY, Bytes({1, 0, 0, 0})}));
  EXPECT_EQ(Setting(u"Name"), (RegistryValue{REG_SZ, Wide("Headset")}));
  EXPECT_EQ(Setting(u"Level", u"Sub"), (RegistryValue{REG_BINARY, Bytes({0x10, 0x20})}));
  EXPECT_FALSE(Setting(u"Level").has_value()) << "subkey values stay in the subkey";
  EXPECT_EQ(Setting(u"Order"), (RegistryValue{REG_BINARY, Bytes({0x02})})) << "the later section wins";
  EXPECT_EQ(Setting(u"Later"), (RegistryValue{REG_BINARY, Bytes({16, 0, 0, 0})}));
  EXPECT_FALSE(Setting(u"Skipped").has_value());
  EXPECT_FALSE(Setting(u"CaseBlind").has_value()) << "section headers compare case-sensitively";
  EXPECT_FALSE(Setting(u"Refused").has_value()) << "a refused line is left out";
  EXPECT_EQ(Setting(u"Last"), (RegistryValue{REG_BINARY, Bytes({7})})) << "and the section goes on";
}

TEST_F(IniFileTest, SameOrOlderVersionImportsNothing) {
  // A stored version equal to the file's (3) or newer (4) makes the import a no-op that still
  // succeeds.
  for (int stored : {3, 4}) {
    SCOPED_TRACE(stored);
    // Each round starts from an empty registry, then stores only the version.
    qm::kernel::RegistryReset();
    qm::kernel::RegistryWrite(kSettingsKey, u"IniVersion", REG_BINARY, Bytes({stored, 0, 0, 0}));
    WriteIni(kIni);
    ASSERT_EQ(ImportDriverIniFile(&device_), STATUS_SUCCESS);
    EXPECT_FALSE(Setting(u"NeedMuteLED").has_value());
    EXPECT_EQ(Setting(u"IniVersion"), (RegistryValue{REG_BINARY, Bytes({stored, 0, 0, 0})}));
  }
}

TEST_F(IniFileTest, NewerVersionImportsAgain) {
  // An older stored version makes the import run again and store the file's version 3 over it.
  qm::kernel::RegistryWrite(kSettingsKey, u"IniVersion", REG_BINARY, Bytes({2, 0, 0, 0}));
  WriteIni(kIni);
  ASSERT_EQ(ImportDriverIniFile(&device_), STATUS_SUCCESS);
  EXPECT_TRUE(Setting(u"NeedMuteLED").has_value());
  EXPECT_EQ(Setting(u"IniVersion"), (RegistryValue{REG_BINARY, Bytes({3, 0, 0, 0})}));
}

TEST_F(IniFileTest, WithoutFileOrEntryNothingChanges) {
  struct Case {
    const char* name;
    std::string file;  // empty: no file at all
  };
  // In every case the import succeeds and writes nothing, not even IniVersion. A device entry that
  // names a 50-character section is refused.
  const Case cases[] = {
      {"no file", ""},
      {"no entry for the device", "[VERSION]\r\nV=5\r\n[RAVONIX]\r\nUSB\\VID_1234&PID_0001=PB8\r\n[PB8]\r\nA=1\r\n"},
      {"no RAVONIX section", "[VERSION]\r\nV=5\r\n[PB8]\r\nA=1\r\n"},
      {"no VERSION section", "[RAVONIX]\r\nUSB\\VID_2E97&PID_2004&REV_0100=PB8\r\n[PB8]\r\nA=1\r\n"},
      {"section name too long",
       "[VERSION]\r\nV=5\r\n[RAVONIX]\r\nUSB\\VID_2E97&PID_2004&REV_0100=" + std::string(50, 'S') + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own empty directory, so the "no file" case really has no file.
    qm::test::TempDir root;
    qm::kernel::SetSystemRoot(root.path());
    if (!c.file.empty()) {
      SaveImportSeed(c.file);
      root.Write("KWOT_PB8V2.INI", c.file);
    }
    ASSERT_EQ(ImportDriverIniFile(&device_), STATUS_SUCCESS);
    EXPECT_FALSE(Setting(u"A").has_value());
    EXPECT_FALSE(Setting(u"IniVersion").has_value());
  }
  // The loop left \SystemRoot on a directory that is gone; this points it back at the fixture's
  // directory.
  qm::kernel::SetSystemRoot(root_.path());
}

TEST_F(IniFileTest, GetVersionTable) {
  struct Case {
    const char* name;
    std::string file;
    ULONG version;
  };
  // The version is the first number of the first value line in [VERSION], so "0x0C 0x01" gives 12.
  // A header before any value line, a token that is too long, or no [VERSION] section all give 0.
  const Case cases[] = {
      {"decimal", "[VERSION]\r\nV=12\r\n", 12},
      {"one byte", "[VERSION]\r\nV=0x0C 0x01\r\n", 12},
      {"hexadecimal", "[VERSION]\r\nV=0x1000\r\n", 0x1000},
      {"after a comment", "[VERSION]\r\n;note\r\nV=7\r\n", 7},
      {"no value line", "[VERSION]\r\n[RAVONIX]\r\nV=7\r\n", 0},
      {"token too long", "[VERSION]\r\nV=" + std::string(20, '1') + "\r\n", 0},
      {"section missing", "[RAVONIX]\r\nV=7\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteIni(c.file);
    CIniFile ini(&device_);
    ASSERT_EQ(ini.BuildPath(), STATUS_SUCCESS);
    // GetVersion reads the file itself; the test calls no Open before it.
    EXPECT_EQ(ini.GetVersion(), c.version);
  }
}

TEST_F(IniFileTest, OverlongSubkeyHeaderIsSkipped) {
  // A subkey name of 130 characters is skipped with its lines, and the next subkey section is
  // imported as usual.
  WriteIni("[VERSION]\r\nV=1\r\n[RAVONIX]\r\nUSB\\VID_2E97&PID_2004&REV_0100=PB8\r\n[PB8:" + std::string(130, 'k') +
           "]\r\nA=1\r\n[PB8:Ok]\r\nB=1\r\n");
  qm::win::DebugCapture capture;
  ASSERT_EQ(ImportDriverIniFile(&device_), STATUS_SUCCESS);
  EXPECT_FALSE(Setting(u"A").has_value());
  EXPECT_TRUE(Setting(u"B", u"Ok").has_value());
  EXPECT_NE(capture.Text().find("over-long or open subkey"), std::string::npos);
}

TEST_F(IniFileTest, OverlongLineIsSkippedAndTheSectionGoesOn) {
  // The 5000-digit line is longer than ReadLine keeps, so it is dropped; A before it and B after
  // it are both imported.
  WriteIni("[VERSION]\r\nV=1\r\n[RAVONIX]\r\nUSB\\VID_2E97&PID_2004&REV_0100=PB8\r\n[PB8]\r\nA=1\r\nLong=" +
           std::string(5000, '1') + "\r\nB=2\r\n");
  qm::win::DebugCapture capture;
  ASSERT_EQ(ImportDriverIniFile(&device_), STATUS_SUCCESS);
  EXPECT_TRUE(Setting(u"A").has_value());
  EXPECT_FALSE(Setting(u"Long").has_value());
  EXPECT_EQ(Setting(u"B"), (RegistryValue{REG_BINARY, Bytes({2, 0, 0, 0})}));
  EXPECT_NE(capture.Text().find("longer than 4096 bytes skipped"), std::string::npos) << capture.Text();
}

// Files the import cannot read say why in the debug output instead of importing nothing in silence.
TEST_F(IniFileTest, FilesItRefusesSayWhy) {
  const std::string body = "[VERSION]\r\nV=1\r\n[RAVONIX]\r\nUSB\\VID_2E97&PID_2004&REV_0100=PB8\r\n[PB8]\r\nA=1\r\n";
  std::string lineFeeds = body;
  // Turns every CR LF into a lone LF, a file the reader sees as one long line.
  for (size_t at; (at = lineFeeds.find("\r\n")) != std::string::npos;) lineFeeds.replace(at, 2, "\n");
  struct Case {
    const char* name;
    std::string file;
    const char* message;
  };
  // Each file is refused with a message naming the reason: LF line ends, a UTF-8 byte-order mark,
  // or a blank between the device entry's '=' and its section name.
  const Case cases[] = {
      {"LF line ends", lineFeeds, "LF without CR"},
      {"byte-order mark", "\xEF\xBB\xBF" + body, "byte-order mark"},
      {"blank after the equals sign",
       "[VERSION]\r\nV=1\r\n[RAVONIX]\r\nUSB\\VID_2E97&PID_2004&REV_0100 = PB8\r\n[PB8]\r\nA=1\r\n",
       "no section name right after"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qm::kernel::RegistryReset();
    WriteIni(c.file);
    qm::win::DebugCapture capture;
    ASSERT_EQ(ImportDriverIniFile(&device_), STATUS_SUCCESS);
    EXPECT_FALSE(Setting(u"A").has_value());
    EXPECT_NE(capture.Text().find(c.message), std::string::npos) << capture.Text();
  }
}

TEST_F(IniFileTest, RandomFilesImportWithoutHarm) {
  // A fixed seed; files are built from INI fragments, so headers, entries and broken lines mix.
  std::mt19937 random(1213);
  const std::vector<std::string> pieces = {"[VERSION]", "[RAVONIX]", "[PB8]", "[PB8:", "]", "USB\\VID_2E97&PID_2004&REV_0100",
                                           "=", "PB8", "V=9", "A=1", "0x10", ",", ";", " ", "\r\n", "\r", "\n", "x"};
  for (int round = 0; round < 60; ++round) {
    std::string file;
    size_t count = random() % 80;
    for (size_t i = 0; i < count; ++i) file += pieces[random() % pieces.size()];
    // One file in eight also gets a line longer than ReadLine keeps.
    if (random() % 8 == 0) file += std::string(5000, 'L');
    qm::kernel::RegistryReset();
    WriteIni(file);
    ASSERT_EQ(ImportDriverIniFile(&device_), STATUS_SUCCESS) << file;
    // Whatever the file, every pool block the import allocated has been freed.
    EXPECT_EQ(qm::kernel::PoolLiveCount(), 0u);
  }
}

TEST_F(IniFileTest, EveryAllocationFailureLeavesNothingBehind) {
  WriteIni(kIni);
  // The first import counts its allocation attempts, so each one can be failed in turn below.
  uint64_t before = qm::kernel::PoolAllocationAttempts();
  ASSERT_EQ(ImportDriverIniFile(&device_), STATUS_SUCCESS);
  uint64_t attempts = qm::kernel::PoolAllocationAttempts() - before;
  // Makes sure the fault loop below covers more than a few allocations.
  ASSERT_GT(attempts, 3u);
  for (uint64_t n = 1; n <= attempts; ++n) {
    SCOPED_TRACE(n);
    qm::kernel::RegistryReset();
    qm::kernel::PoolFailNthAllocation(n);
    NTSTATUS status = ImportDriverIniFile(&device_);
    // Faults are cleared before the checks, so reading the registry cannot fail too.
    qm::kernel::PoolClearFaults();
    // A failed allocation either ends the import with STATUS_INSUFFICIENT_RESOURCES or is one the
    // import gets past.
    EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES) << std::hex << status;
    // A failed import does not store the version, so the next start tries again.
    if (status != STATUS_SUCCESS) {
      EXPECT_FALSE(Setting(u"IniVersion").has_value());
    }
    EXPECT_EQ(qm::kernel::PoolLiveCount(), 0u) << qm::kernel::PoolLeakReport();
  }
}

}  // namespace
