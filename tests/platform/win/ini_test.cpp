/*
 * Checks the profile functions (the string, integer and struct reads and writes) against a table
 * of parsing and editing rules, then against unusual files on disk: FIFOs, folders, devices,
 * links, file encodings, case-blind paths, the cache of parsed files, and concurrent writers. Each
 * fixture test starts and ends with an empty cache. TearDown puts back the default budget, so a
 * test that shrinks it leaves no trace. Tests write profile bytes through TempDir, call the
 * functions with a path built from dir.prefix(), and compare raw bytes with ReadRaw or dir.Read.
 * The last tests drive IniDocument directly, checking its memory use and that a set or delete
 * changes only its own key.
 */
#include "platform/win/ini.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/debug_log.h"
#include "platform/win/files.h"
#include "platform/win/ini_document.h"
#include "platform/win/text.h"
#include "tests/support/test_support.h"

namespace qm::win {
namespace {

namespace fs = std::filesystem;
using qm::test::TempDir;
using qm::test::U16;
using qm::test::U8;

// Returns the file's bytes, or nothing when no file exists. A table row whose after is nullopt can
// then assert that a call created no file. Because the error_code overload is used, a failed
// existence check counts as no file instead of throwing.
std::optional<std::string> ReadRaw(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  return ReadFileBytes(U16(path.string()));
}

// Models the trimming the profile rules expect: only spaces and tabs are removed at either end,
// never line ends. The write rows use it to compute what a written value reads back as; for
// example u" \tv w " becomes u"v w".
std::u16string TrimBlanksForTest(std::u16string_view text) {
  while (!text.empty() && (text.front() == u' ' || text.front() == u'\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == u' ' || text.back() == u'\t')) text.remove_suffix(1);
  return std::u16string(text);
}

class Ini : public ::testing::Test {
 protected:
  // Each test starts with no parsed file kept, so no result can come from an earlier test's cache.
  void SetUp() override { FlushProfileCache(); }
  void TearDown() override {
    // Some tests change the budget. Restoring it before the flush means the next test, and the
    // next SetUp, run with the default.
    SetProfileCacheBudget(kProfileCacheBudget);
    FlushProfileCache();
  }

  // The profile path as the functions take it: the directory's prefix followed by the name,
  // converted to UTF-16.
  std::u16string File(std::string_view name = "Profile.ini") const { return dir.prefix() + U16(name); }

  TempDir dir;
};

// Selects the call a row makes. The two deletes are both WritePrivateProfileString calls: a null
// value deletes a key, and a null key and value delete a section.
enum class Call { kString, kInt, kWrite, kDeleteKey, kDeleteSection };

// One rule of the table. Fields left out take the defaults below, so a read row needs only its
// first six fields.
struct Case {
  // The rule's name, shown through SCOPED_TRACE when a row fails.
  const char* rule;
  std::optional<std::string> before;  // the file's bytes; nothing: no file
  Call call;
  // Passed as the call's section and key. The section-delete rows leave key as nullptr because
  // their call passes no key.
  const char16_t* section;
  const char16_t* key;
  const char16_t* arg = u"";          // kString: the default; kWrite: the value
  std::string expected = "";          // kString: the result (UTF-8)
  std::optional<std::string> after = std::nullopt;  // writes: the file's bytes afterwards (nothing: no file)
  // The character count given to the string read, which returns at most buffer - 1 characters. A
  // buffer of 4 keeps "abc" of "abcdef"; a buffer of 3 keeps "ab" of the default "abcdef"; a
  // buffer of 1 or 0 gives empty.
  size_t buffer = 4096;
  // Returned by the integer read when the key, the section or the file is missing, or when the
  // value is empty.
  int32_t intDefault = -7;
  int32_t intExpected = 0;
  // What the write returns. In every row that expects false, after equals before, so a refused
  // write leaves the file byte for byte as it was.
  bool writeResult = true;
};

// Two sections separated by a blank line, shared by the replace, append and delete rows. The blank
// line shows that a key appended to S goes before it, and that deleting T keeps it.
const std::string kTwoSections = "[S]\r\nA=1\r\nB=2\r\n\r\n[T]\r\nC=3\r\n";

// The profile semantics, rule by rule.
const Case kCases[] = {
    // --- string reads
    {"plain value", "[S]\r\nK=v\r\n", Call::kString, u"S", u"K", u"d", "v"},
    {"names are case-blind", "[Sec]\r\nKey=v\r\n", Call::kString, u"sEC", u"kEY", u"d", "v"},
    {"blanks around names and values are trimmed", "  [ S ]  \r\n\t K \t=  v w \t\r\n", Call::kString, u"S", u"K",
     u"d", "v w"},
    {"argument names are trimmed too", "[S]\r\nK=v\r\n", Call::kString, u" S ", u"\tK ", u"d", "v"},
    {"one pair of double quotes is stripped", "[S]\r\nK=\"  q  \"\r\n", Call::kString, u"S", u"K", u"d", "  q  "},
    {"single quotes are stripped", "[S]\r\nK='x'\r\n", Call::kString, u"S", u"K", u"d", "x"},
    {"only one pair of quotes", "[S]\r\nK=\"\"x\"\"\r\n", Call::kString, u"S", u"K", u"d", "\"x\""},
    {"unpaired quotes stay", "[S]\r\nK=\"x'\r\n", Call::kString, u"S", u"K", u"d", "\"x'"},
    {"a lone quote stays", "[S]\r\nK=\"\r\n", Call::kString, u"S", u"K", u"d", "\""},
    {"'=' inside the value", "[S]\r\nK=a=b\r\n", Call::kString, u"S", u"K", u"d", "a=b"},
    {"first of duplicate keys wins", "[S]\r\nK=1\r\nk=2\r\n", Call::kString, u"S", u"K", u"d", "1"},
    {"duplicate sections: first key wins", "[S]\r\nA=1\r\n[T]\r\n[s]\r\nA=3\r\n", Call::kString, u"S", u"A", u"d", "1"},
    {"duplicate sections: later keys found", "[S]\r\nA=1\r\n[T]\r\n[s]\r\nB=2\r\n", Call::kString, u"S", u"B", u"d", "2"},
    {"missing file gives the default", std::nullopt, Call::kString, u"S", u"K", u"def", "def"},
    {"missing section gives the default", "[S]\r\nK=v\r\n", Call::kString, u"X", u"K", u"def", "def"},
    {"missing key gives the default", "[S]\r\nK=v\r\n", Call::kString, u"S", u"X", u"def", "def"},
    {"default loses its trailing blanks only", std::nullopt, Call::kString, u"S", u"K", u"  def \t ", "  def"},
    {"present empty value gives empty", "[S]\r\nK=\r\n", Call::kString, u"S", u"K", u"def", ""},
    {"blank value gives empty", "[S]\r\nK=   \r\n", Call::kString, u"S", u"K", u"def", ""},
    {"the buffer holds size - 1 characters", "[S]\r\nK=abcdef\r\n", Call::kString, u"S", u"K", u"d", "abc", {}, 4},
    {"the default is cut to the buffer too", std::nullopt, Call::kString, u"S", u"K", u"abcdef", "ab", {}, 3},
    {"a buffer of one gives empty", "[S]\r\nK=v\r\n", Call::kString, u"S", u"K", u"d", "", {}, 1},
    {"a buffer of zero gives empty", "[S]\r\nK=v\r\n", Call::kString, u"S", u"K", u"d", "", {}, 0},
    {"a comment never matches", "[S]\r\n;K=x\r\n  ; K=y\r\n", Call::kString, u"S", u"K", u"d", "d"},
    {"a comment is passed over", "[S]\r\n;K=x\r\nK=y\r\n", Call::kString, u"S", u"K", u"d", "y"},
    {"a line without '=' is no key", "[S]\r\nK\r\nK=v\r\n", Call::kString, u"S", u"K", u"d", "v"},
    {"keys before the first section belong to none", "K=x\r\n[S]\r\n", Call::kString, u"S", u"K", u"d", "d"},
    {"LF line ends", "[S]\nA=1\nB=2", Call::kString, u"S", u"B", u"d", "2"},
    {"CR line ends", "[S]\rA=1\rB=2\r", Call::kString, u"S", u"B", u"d", "2"},
    {"mixed line ends", "[S]\r\nA=1\rB=2\nC=3\n\r", Call::kString, u"S", u"C", u"d", "3"},
    {"a section without ']'", "[S\r\nK=v\r\n", Call::kString, u"S", u"K", u"d", "v"},
    {"text after ']' is ignored", "[S] trailing\r\nK=v\r\n", Call::kString, u"S", u"K", u"d", "v"},
    {"an empty file", "", Call::kString, u"S", u"K", u"d", "d"},
    {"ANSI text in the 1252 page", "[S]\r\nK=caf\xE9 \x80\r\n", Call::kString, u"S", u"K", u"d", "caf\xC3\xA9 \xE2\x82\xAC"},
    {"UTF-8 with its mark", "\xEF\xBB\xBF[S]\r\nK=caf\xC3\xA9\r\n", Call::kString, u"S", u"K", u"d", "caf\xC3\xA9"},
    {"UTF-16LE with its mark", std::string("\xFF\xFE[\0S\0]\0\r\0\n\0K\0=\0\xE9\0!\0", 20), Call::kString, u"S", u"K",
     u"d", "\xC3\xA9!"},
    {"UTF-16BE with its mark", std::string("\xFE\xFF\0[\0S\0]\0\r\0\n\0K\0=\0\xE9\0!", 20), Call::kString, u"S", u"K",
     u"d", "\xC3\xA9!"},

    // --- integer reads
    {"decimal", "[S]\r\nN=42\r\n", Call::kInt, u"S", u"N", u"", "", {}, 4096, -7, 42},
    {"leading blanks and sign", "[S]\r\nN=  -17\r\n", Call::kInt, u"S", u"N", u"", "", {}, 4096, -7, -17},
    {"plus sign", "[S]\r\nN=+5\r\n", Call::kInt, u"S", u"N", u"", "", {}, 4096, -7, 5},
    {"hexadecimal", "[S]\r\nN=0x1F\r\n", Call::kInt, u"S", u"N", u"", "", {}, 4096, -7, 31},
    {"hexadecimal, upper X, lower digits", "[S]\r\nN=0Xff\r\n", Call::kInt, u"S", u"N", u"", "", {}, 4096, -7, 255},
    {"negative hexadecimal", "[S]\r\nN=-0x10\r\n", Call::kInt, u"S", u"N", u"", "", {}, 4096, -7, -16},
    {"stops at the first bad character", "[S]\r\nN=12abc\r\n", Call::kInt, u"S", u"N", u"", "", {}, 4096, -7, 12},
    {"hex digits are bad in decimal", "[S]\r\nN=9F\r\n", Call::kInt, u"S", u"N", u"", "", {}, 4096, -7, 9},
    {"no digits gives zero", "[S]\r\nN=abc\r\n", Call::kInt, u"S", u"N", u"", "", {}, 4096, -7, 0},
    {"a bare 0x gives zero", "[S]\r\nN=0x\r\n", Call::kInt, u"S", u"N", u"", "", {}, 4096, -7, 0},
    {"wraps to 32 bits", "[S]\r\nN=4294967295\r\n", Call::kInt, u"S", u"N", u"", "", {}, 4096, -7, -1},
    {"wraps past 32 bits", "[S]\r\nN=4294967297\r\n", Call::kInt, u"S", u"N", u"", "", {}, 4096, -7, 1},
    {"the smallest int", "[S]\r\nN=-2147483648\r\n", Call::kInt, u"S", u"N", u"", "", {}, 4096, -7, INT32_MIN},
    {"quoted number", "[S]\r\nN=\"7\"\r\n", Call::kInt, u"S", u"N", u"", "", {}, 4096, -7, 7},
    {"empty gives the default", "[S]\r\nN=\r\n", Call::kInt, u"S", u"N", u"", "", {}, 4096, -7, -7},
    {"missing gives the default", "[S]\r\n", Call::kInt, u"S", u"N", u"", "", {}, 4096, -7, -7},
    {"missing file gives the default", std::nullopt, Call::kInt, u"S", u"N", u"", "", {}, 4096, 99, 99},

    // --- string writes
    {"new file", std::nullopt, Call::kWrite, u"S", u"K", u"v", "", "[S]\r\nK=v\r\n"},
    {"replace in place", kTwoSections, Call::kWrite, u"S", u"A", u"9", "", "[S]\r\nA=9\r\nB=2\r\n\r\n[T]\r\nC=3\r\n"},
    {"replace the first of duplicates", "[S]\r\nA=1\r\na=2\r\n", Call::kWrite, u"s", u"a", u"x", "",
     "[S]\r\nA=x\r\na=2\r\n"},
    {"replace keeps the key's spelling and spacing", "[S]\r\n  Key = old  \r\nZ=1\r\n", Call::kWrite, u"S", u"KEY",
     u"new", "", "[S]\r\n  Key = new\r\nZ=1\r\n"},
    {"replace with empty", "[S]\r\nA=1\r\n", Call::kWrite, u"S", u"A", u"", "", "[S]\r\nA=\r\n"},
    {"replace with the same value changes nothing", "[S]\nA=1\n", Call::kWrite, u"S", u"A", u"1", "", "[S]\nA=1\n"},
    {"append after the section's last key, before blank lines", kTwoSections, Call::kWrite, u"S", u"D", u"4", "",
     "[S]\r\nA=1\r\nB=2\r\nD=4\r\n\r\n[T]\r\nC=3\r\n"},
    {"append to the last section", kTwoSections, Call::kWrite, u"T", u"D", u"4", "",
     "[S]\r\nA=1\r\nB=2\r\n\r\n[T]\r\nC=3\r\nD=4\r\n"},
    {"a comment leading into the next section stays in front of it", "[S]\r\nA=1\r\n; next\r\n[T]\r\n", Call::kWrite,
     u"S", u"D", u"4", "", "[S]\r\nA=1\r\nD=4\r\n; next\r\n[T]\r\n"},
    {"append to an empty section", "[S]\r\n\r\n[T]\r\n", Call::kWrite, u"S", u"D", u"4", "",
     "[S]\r\nD=4\r\n\r\n[T]\r\n"},
    {"append to the first of duplicate sections", "[S]\r\nA=1\r\n[T]\r\n[S]\r\nB=2\r\n", Call::kWrite, u"S", u"D",
     u"4", "", "[S]\r\nA=1\r\nD=4\r\n[T]\r\n[S]\r\nB=2\r\n"},
    {"new section at the end", kTwoSections, Call::kWrite, u"U", u"E", u"5", "", kTwoSections + "[U]\r\nE=5\r\n"},
    {"new key after a last line without line end", "[S]\r\nA=1", Call::kWrite, u"S", u"B", u"2", "",
     "[S]\r\nA=1\r\nB=2\r\n"},
    {"new section after a last line without line end", "[S]\r\nA=1", Call::kWrite, u"T", u"B", u"2", "",
     "[S]\r\nA=1\r\n[T]\r\nB=2\r\n"},
    {"replace in a last line without line end", "[S]\r\nA=1", Call::kWrite, u"S", u"A", u"22", "", "[S]\r\nA=22"},
    {"other lines are kept byte for byte", "junk\r\n[S]\r\nfree text\r\n ;c=1\r\nA=1\r\n\tX = y \r\n", Call::kWrite,
     u"S", u"A", u"2", "", "junk\r\n[S]\r\nfree text\r\n ;c=1\r\nA=2\r\n\tX = y \r\n"},
    {"a line without '=' counts as an entry when appending", "[S]\r\nA=1\r\nfree\r\n\r\n", Call::kWrite, u"S",
     u"B", u"2", "", "[S]\r\nA=1\r\nfree\r\nB=2\r\n\r\n"},
    {"LF lines stay LF, the new line ends CRLF", "[S]\nA=1\n", Call::kWrite, u"S", u"B", u"2", "",
     "[S]\nA=1\nB=2\r\n"},
    {"a key written under its trimmed name", std::nullopt, Call::kWrite, u" S ", u" K ", u" v", "", "[S]\r\nK= v\r\n"},
    {"ANSI text is written in the 1252 page", "[S]\r\n", Call::kWrite, u"S", u"K", u"caf\u00E9", "",
     "[S]\r\nK=caf\xE9\r\n"},
    {"a value line that would start a section is refused", "[S]\r\nA=1\r\n", Call::kWrite, u"S", u"A",
     u"x\r\n [T]", "", "[S]\r\nA=1\r\n", 4096, 0, 0, false},
    {"a multi-line value is stored as it is", "[S]\r\nA=1\r\n", Call::kWrite, u"S", u"A", u"x\r\ny [z]", "",
     "[S]\r\nA=x\r\ny [z]\r\n"},
    {"a key with '=' is refused", "[S]\r\n", Call::kWrite, u"S", u"A=B", u"x", "", "[S]\r\n", 4096, 0, 0, false},
    {"a key that would read as a section is refused", "[S]\r\n", Call::kWrite, u"S", u"[T]", u"x", "", "[S]\r\n",
     4096, 0, 0, false},
    {"a section with ']' is refused", "[S]\r\n", Call::kWrite, u"S]x", u"A", u"x", "", "[S]\r\n", 4096, 0, 0, false},

    // --- deletions
    {"delete a key", kTwoSections, Call::kDeleteKey, u"s", u"a", u"", "", "[S]\r\nB=2\r\n\r\n[T]\r\nC=3\r\n"},
    {"delete every copy of a key", "[S]\r\nA=1\r\nB=2\r\na=3\r\n[s]\r\nA=4\r\n", Call::kDeleteKey, u"S", u"A",
     u"", "", "[S]\r\nB=2\r\n[s]\r\n"},
    {"delete a missing key changes nothing", "[S]\nA=1", Call::kDeleteKey, u"S", u"X", u"", "", "[S]\nA=1"},
    {"delete in a missing file creates nothing", std::nullopt, Call::kDeleteKey, u"S", u"A", u"", "", std::nullopt},
    {"delete a section", kTwoSections, Call::kDeleteSection, u"S", nullptr, u"", "", "[T]\r\nC=3\r\n"},
    {"delete the last section", kTwoSections, Call::kDeleteSection, u"t", nullptr, u"", "", "[S]\r\nA=1\r\nB=2\r\n\r\n"},
    {"delete every copy of a section", "[S]\r\nA=1\r\n[T]\r\nB=2\r\n[S]\r\nC=3\r\n", Call::kDeleteSection, u"S",
     nullptr, u"", "", "[T]\r\nB=2\r\n"},
};

// Every row runs twice: once with the default budget, where the parse may be kept, and once with a
// budget of zero. Both the cached path and the line walk must therefore satisfy each rule.
TEST_F(Ini, CompatibilityTable) {
  // With the cache's budget and with none: a file whose parse is not kept is read by walking its lines.
  for (const size_t budget : {kProfileCacheBudget, size_t{0}}) {
    SetProfileCacheBudget(budget);
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.rule) + (budget ? "" : ", nothing kept"));
      // Flushing and then removing the file means the row's before bytes are the only state the
      // call sees. fs::remove on a missing file returns false and does not throw.
      FlushProfileCache();
      const fs::path path = dir.path() / "Profile.ini";
      fs::remove(path);
      if (c.before) {
        dir.Write("Profile.ini", *c.before);
        qm::test::SaveFuzzSeed("ini_fuzz", *c.before);
      }
      const std::u16string file = File();
      switch (c.call) {
        case Call::kString:
          // The result is compared as UTF-8, so expected text outside ASCII is spelled as bytes in
          // the table.
          EXPECT_EQ(U8(GetPrivateProfileString(c.section, c.key, c.arg, c.buffer, file)), c.expected);
          break;
        case Call::kInt:
          EXPECT_EQ(GetPrivateProfileInt(c.section, c.key, c.intDefault, file), c.intExpected);
          break;
        case Call::kWrite:
          EXPECT_EQ(WritePrivateProfileString(c.section, c.key, c.arg, file), c.writeResult);
          EXPECT_EQ(ReadRaw(path), c.after);
          if (c.writeResult) {
            // What was written reads back (through the cache and, after a flush, from disk); a
            // multi-line value reads as its first line.
            const std::u16string_view written(c.arg);
            // The expected read-back is the value up to its first CR or LF, trimmed of blanks. For
            // u"x\r\ny [z]" that is "x", and u" v" reads back as "v". When there is no line end,
            // find gives npos, and substr(0, npos) takes the whole value.
            const std::u16string want(TrimBlanksForTest(written.substr(0, written.find_first_of(u"\r\n"))));
            EXPECT_EQ(GetPrivateProfileString(c.section, c.key, u"?", 4096, file), want);
            FlushProfileCache();
            EXPECT_EQ(GetPrivateProfileString(c.section, c.key, u"?", 4096, file), want);
          }
          break;
        case Call::kDeleteKey:
          // A null value deletes the key. The row for a missing key and the row for a missing file
          // show the call still returns true when there is nothing to delete.
          EXPECT_TRUE(WritePrivateProfileString(c.section, c.key, std::nullopt, file));
          EXPECT_EQ(ReadRaw(path), c.after);
          // Once the key is deleted, the read falls back to its default. This holds for every
          // copy, since the rows delete duplicates in later sections too.
          EXPECT_EQ(GetPrivateProfileString(c.section, c.key, u"gone", 4096, file), u"gone");
          break;
        case Call::kDeleteSection:
          // A null key and null value delete the section's header and all of its lines, in every
          // copy of the section.
          EXPECT_TRUE(WritePrivateProfileString(c.section, std::nullopt, std::nullopt, file));
          EXPECT_EQ(ReadRaw(path), c.after);
          break;
      }
    }
  }
}

// A 5800-character value is read whole when the buffer allows, and the key after it is still
// parsed. With a buffer of 4096 the value is cut to 4095 characters.
TEST_F(Ini, LongValuesHaveNoLineLimit) {
  const std::string control(5800, 'A');
  dir.Write("Profile.ini", "[SETTING]\r\nControlData=" + control + "\r\nNext=1\r\n");
  EXPECT_EQ(U8(GetPrivateProfileString(u"SETTING", u"ControlData", u"", 10000, File())), control);
  EXPECT_EQ(GetPrivateProfileString(u"SETTING", u"ControlData", u"", 4096, File()).size(), 4095u);
  EXPECT_EQ(GetPrivateProfileInt(u"SETTING", u"Next", 0, File()), 1);
}

TEST_F(Ini, FlushAndBadArguments) {
  dir.Write("Profile.ini", "[S]\r\nA=1\r\n");
  // A call with null section, key and value only flushes. It reports success with or without a
  // file name, and so does the struct form.
  EXPECT_TRUE(WritePrivateProfileString(std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(WritePrivateProfileString(std::nullopt, std::nullopt, std::nullopt, File()));
  EXPECT_TRUE(WritePrivateProfileStruct(std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  // Each of these calls lacks something a write needs: a file name, a section, or a non-empty
  // path. All return false, and the final check shows none of them touched the file.
  EXPECT_FALSE(WritePrivateProfileString(u"S", u"A", u"2", std::nullopt));  // no file: nowhere to write
  EXPECT_FALSE(WritePrivateProfileString(std::nullopt, u"A", u"2", File()));
  EXPECT_FALSE(WritePrivateProfileString(u"S", u"A", u"2", u""));
  EXPECT_EQ(GetPrivateProfileString(u"S", u"A", u"d", 10, u""), u"d");
  const std::array<uint8_t, 2> bytes{1, 2};
  // A struct write with no key but with bytes is refused as well.
  EXPECT_FALSE(WritePrivateProfileStruct(u"S", std::nullopt, std::span<const uint8_t>(bytes), File()));
  EXPECT_EQ(dir.Read("Profile.ini"), "[S]\r\nA=1\r\n");
}

TEST_F(Ini, WritesNeedTheFolderAndAReadableFile) {
  // A write never creates a missing folder on its way to the file.
  EXPECT_FALSE(WritePrivateProfileString(u"S", u"A", u"1", dir.prefix() + u"Missing\\Profile.ini"));
  EXPECT_FALSE(fs::exists(dir.path() / "Missing"));
  fs::create_directory(dir.path() / "Profile.ini");  // a folder in the way is never replaced
  EXPECT_FALSE(WritePrivateProfileString(u"S", u"A", u"1", File()));
  EXPECT_TRUE(fs::is_directory(dir.path() / "Profile.ini"));
  // After the refused write, a read through the folder's path gives the default.
  EXPECT_EQ(GetPrivateProfileString(u"S", u"A", u"d", 10, File()), u"d");
}

// A FIFO, a folder or a device in a profile's place is no profile: a read gives the defaults and a
// write (the agents' plug state) or a delete is dropped, none waits, and each says so in one line
// naming the file and what stands there.
TEST_F(Ini, WhatIsNoRegularFileIsRefusedWithALine) {
  // Opening a FIFO for reading without O_NONBLOCK blocks until a writer opens it. That is why each
  // call is wrapped in ReturnsWithoutWaiting, which checks that it comes back on its own.
  const fs::path fifo = dir.path() / "Fifo.ini";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir.path() / "Folder.ini");
  // A local Case that hides the table's Case inside this test.
  struct Case {
    std::string path;
    const char* reason;
    bool written;  // a write is tried (the device is not ours to write beside)
  } cases[] = {{fifo.string(), "it is a FIFO, not a regular file", true},
               {(dir.path() / "Folder.ini").string(), "it is a folder, not a file", true},
               {"/dev/null", "it is a device, not a regular file", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::u16string file = U16(c.path);
    // The captured debug text is compared whole, so each call must log exactly one line naming the
    // path and the reason. Reads log under GetPrivateProfile and writes under WriteFileAtomic.
    DebugCapture capture;
    std::u16string read;
    EXPECT_TRUE(qm::test::ReturnsWithoutWaiting(
        [&] { read = GetPrivateProfileString(u"Setting", u"PB8_Plug", u"none", 64, file); }, fifo));
    EXPECT_EQ(read, u"none");
    EXPECT_EQ(capture.Text(), "GetPrivateProfile: " + c.path + " refused: " + c.reason + "\n");
    if (!c.written) continue;
    // A set, a key's delete and a section's delete.
    const std::optional<std::u16string_view> values[] = {u"1", std::nullopt};
    for (const OptText key : {OptText(u"PB8_Plug"), OptText()})
      for (const OptText value : values) {
        if (!key && value) continue;
        capture.Clear();
        // Starts as true, so a call that never stores its result still fails the EXPECT_FALSE
        // below.
        bool written = true;
        EXPECT_TRUE(qm::test::ReturnsWithoutWaiting(
            [&] { written = WritePrivateProfileString(u"Setting", key, value, file); }, fifo));
        EXPECT_FALSE(written) << (key ? "key " : "section ") << (value ? "set" : "delete");
        EXPECT_EQ(capture.Text(), "WriteFileAtomic: " + c.path + " refused: " + c.reason + "\n");
      }
  }
  // None of the refused writes replaced the FIFO with a regular file.
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

// A link planted in a profile's place (in a folder someone else could write into before it was made
// private), naming a private file of the user's: neither a read nor the write that replaces the link
// copies what it names, and the new file is the user's alone.
TEST_F(Ini, ALinkInAProfilesPlaceIsNeverRead) {
  // The file the link names holds values that neither read below may return.
  dir.Write("elsewhere/private", "[Profile]\r\nCurrentProfileName=secret\r\nToken=stolen\r\n");
  fs::create_symlink(dir.path() / "elsewhere" / "private", dir.path() / "Profile.ini");
  // Both reads give their defaults instead of the linked file's name and token, so the link was
  // not followed.
  EXPECT_EQ(GetPrivateProfileString(u"Profile", u"CurrentProfileName", u"none", 64, File()), u"none");
  EXPECT_EQ(GetPrivateProfileInt(u"Profile", u"Token", 7, File()), 7);

  // A mask of 022 only clears the group and other write bits. The owner-only permissions checked
  // below must therefore come from the write itself, not from the mask.
  const mode_t oldMask = ::umask(022);
  EXPECT_TRUE(WritePrivateProfileString(u"Setting", u"PX4_Plug", u"1", File()));
  ::umask(oldMask);
  // The write put a regular file in the link's place instead of writing through it, and the file
  // the link named is unchanged.
  EXPECT_FALSE(fs::is_symlink(dir.path() / "Profile.ini"));
  EXPECT_EQ(dir.Read("Profile.ini"), "[Setting]\r\nPX4_Plug=1\r\n");
  EXPECT_EQ(fs::status(dir.path() / "Profile.ini").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(dir.Read("elsewhere/private"), "[Profile]\r\nCurrentProfileName=secret\r\nToken=stolen\r\n");
}

TEST_F(Ini, EncodingOfTheFileIsKept) {
  struct EncodingCase {
    const char* name;
    std::string before;
    std::string after;  // after writing K=é€ and B=2
  };
  // Builds a UTF-16 file: the byte order mark, then each code unit as two bytes, low byte first
  // for LE and high byte first for BE. For example, u'[' (0x005B) becomes 5B 00 in LE and 00 5B in
  // BE.
  auto utf16 = [](std::u16string_view text, bool bigEndian = false) {
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t c : text) {
      const char low = static_cast<char>(c & 0xFF), high = static_cast<char>(c >> 8);
      bytes += bigEndian ? high : low;
      bytes += bigEndian ? low : high;
    }
    return bytes;
  };
  const EncodingCase cases[] = {
      {"ANSI", "[S]\r\nK=x\r\n", "[S]\r\nK=\xE9\x80\r\nB=2\r\n"},
      {"UTF-8", "\xEF\xBB\xBF[S]\r\nK=x\r\n", "\xEF\xBB\xBF[S]\r\nK=\xC3\xA9\xE2\x82\xAC\r\nB=2\r\n"},
      {"UTF-16LE", utf16(u"[S]\r\nK=x\r\n"), utf16(u"[S]\r\nK=\u00E9\u20AC\r\nB=2\r\n")},
      // A stray half character at the end of a UTF-16 file stays at the end, after the new lines.
      {"UTF-16LE, odd length", utf16(u"[S]\r\nK=x") + "Z", utf16(u"[S]\r\nK=\u00E9\u20AC\r\nB=2\r\n") + "Z"},
      {"UTF-16BE", utf16(u"[S]\r\nK=x\r\n", true), utf16(u"[S]\r\nK=\u00E9\u20AC\r\nB=2\r\n", true)},
      {"UTF-16BE, odd length", utf16(u"[S]\r\nK=x", true) + "Z",
       utf16(u"[S]\r\nK=\u00E9\u20AC\r\nB=2\r\n", true) + "Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("Profile.ini", c.before);
    FlushProfileCache();
    // Reading first lets the parse be kept, so the two writes that follow edit a file whose
    // encoding is already known.
    EXPECT_EQ(GetPrivateProfileString(u"S", u"K", u"", 100, File()), u"x");
    ASSERT_TRUE(WritePrivateProfileString(u"S", u"K", u"\u00E9\u20AC", File()));
    ASSERT_TRUE(WritePrivateProfileString(u"S", u"B", u"2", File()));
    EXPECT_EQ(dir.Read("Profile.ini"), c.after);
    // After the flush the value comes from disk, so the bytes written in the file's own encoding
    // must decode back to the same two characters.
    FlushProfileCache();
    EXPECT_EQ(GetPrivateProfileString(u"S", u"K", u"", 100, File()), u"\u00E9\u20AC");
  }
}

// A struct is stored as two hex digits per byte plus a checksum byte. Its 2040 bytes become a
// value of 4082 digits, well past the 4096-character buffer the string reads use elsewhere.
TEST_F(Ini, StructRoundTripsWithoutALengthLimit) {
  std::vector<uint8_t> macro(2040);
  // Stepping by 7 and truncating to a byte gives varied values, so a misplaced or swapped digit
  // pair would show in the comparison.
  for (size_t i = 0; i < macro.size(); ++i) macro[i] = static_cast<uint8_t>(i * 7 + 3);
  ASSERT_TRUE(WritePrivateProfileStruct(u"MacroData", u"MacroData", std::span<const uint8_t>(macro), File()));
  std::vector<uint8_t> back(macro.size());
  EXPECT_TRUE(GetPrivateProfileStruct(u"MacroData", u"MacroData", back, File()));
  EXPECT_EQ(back, macro);
  FlushProfileCache();
  // Zeroing the buffer means the second read must fill every byte itself. Its differently cased
  // names show the section and key match case-blind.
  back.assign(back.size(), 0);
  EXPECT_TRUE(GetPrivateProfileStruct(u"macrodata", u"MACRODATA", back, File()));
  EXPECT_EQ(back, macro);

  const std::array<uint8_t, 3> small{0x01, 0xAB, 0xFF};
  ASSERT_TRUE(WritePrivateProfileStruct(u"S", u"K", std::span<const uint8_t>(small), File()));
  EXPECT_EQ(GetPrivateProfileString(u"S", u"K", u"", 100, File()), u"01ABFFAB");  // checksum 0x1AB mod 256
  // An empty span deletes the key, so the string read then gives its default.
  ASSERT_TRUE(WritePrivateProfileStruct(u"S", u"K", std::nullopt, File()));
  EXPECT_EQ(GetPrivateProfileString(u"S", u"K", u"gone", 100, File()), u"gone");
}

// A failed struct read must leave the target's 0x55 fill as it was. The target is written only
// when the digit count matches its size, every digit is hex and the checksum agrees.
TEST_F(Ini, StructReadFailuresLeaveTheTargetUntouched) {
  struct StructCase {
    const char* what;
    const char* value;
    bool ok;
  };
  // Three bytes 01 AB FF, checksum AB.
  const StructCase cases[] = {
      {"valid, upper case", "01ABFFAB", true},
      {"valid, lower case", "01abffab", true},
      {"valid, quoted", "\"01ABFFAB\"", true},
      {"one byte short", "01ABAC", false},
      {"one byte long", "01ABFF00AB", false},
      {"odd length", "01ABFFAB0", false},
      {"bad digit", "01AGFFAB", false},
      {"a sign is no digit", "+1ABFFAB", false},
      {"bad checksum", "01ABFFAC", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.Write("Profile.ini", std::string("[S]\r\nK=") + c.value + "\r\n");
    // A fill that no valid read produces here, so a partial write by a failing read would show.
    std::array<uint8_t, 3> out{0x55, 0x55, 0x55};
    EXPECT_EQ(GetPrivateProfileStruct(u"S", u"K", out, File()), c.ok);
    if (c.ok)
      EXPECT_EQ(out, (std::array<uint8_t, 3>{0x01, 0xAB, 0xFF}));
    else
      EXPECT_EQ(out, (std::array<uint8_t, 3>{0x55, 0x55, 0x55}));
  }
  std::array<uint8_t, 3> out{0x55, 0x55, 0x55};
  // A missing key and a missing file fail the same way, and the target still holds its fill.
  EXPECT_FALSE(GetPrivateProfileStruct(u"S", u"Missing", out, File()));
  EXPECT_FALSE(GetPrivateProfileStruct(u"S", u"K", out, dir.prefix() + u"none.ini"));
  EXPECT_EQ(out, (std::array<uint8_t, 3>{0x55, 0x55, 0x55}));
}

// In a double-byte page a ']' byte can be the second byte of a character of a section's name
// (0x83 0x5D is U+30BE in code page 932): the name goes on to the ']' that ends it.
TEST_F(Ini, ASectionNameMayHoldTheBracketByteOfADoubleByteCharacter) {
  // Without a converter for the page the test is skipped before the code page changes, so there is
  // nothing to restore.
  if (!IsCodePageSupported(932)) GTEST_SKIP() << "no converter for code page 932";
  SetAnsiCodePage(932);
  // The second header's name is two characters, each ending in a ']' byte, followed by "] x ]".
  // The name ends at the first ']' that is a character of its own, and the rest of the line is
  // ignored, as the "none" read shows.
  dir.Write("Profile.ini", "[\x83\x5D]\r\nK=v\r\n[\x83\x5D\x83\x5D] x ]\r\nK=w\r\n");
  // The same three reads run on the cached path and on the line walk.
  for (const size_t budget : {kProfileCacheBudget, size_t{0}}) {
    SetProfileCacheBudget(budget);
    FlushProfileCache();
    EXPECT_EQ(GetPrivateProfileString(u"\u30BE", u"K", u"", 10, File()), u"v");
    EXPECT_EQ(GetPrivateProfileString(u"\u30BE\u30BE", u"K", u"", 10, File()), u"w");
    EXPECT_EQ(GetPrivateProfileString(u"\u30BE\u30BE] x", u"K", u"none", 10, File()), u"none");
  }
  // The write replaces K=w in the two-character section only. Every other byte, including the
  // header's trailing text, stays as it was.
  EXPECT_TRUE(WritePrivateProfileString(u"\u30BE\u30BE", u"K", u"x", File()));
  EXPECT_EQ(dir.Read("Profile.ini"), "[\x83\x5D]\r\nK=v\r\n[\x83\x5D\x83\x5D] x ]\r\nK=x\r\n");
  // Puts back the single-byte page the other tests expect. Since EXPECT failures do not return
  // early, this line always runs once the page was set.
  SetAnsiCodePage(1252);
}

// Paths that differ in letter case and in separator style reach the one file: a read through one
// spelling, a write through the other, and a read back through the first.
TEST_F(Ini, FileNamesAreCaseBlind) {
  dir.Write("Brontell/Quellmark/Setting/Profile.ini", "[Profile]\r\nCurrentProfileName=Game\r\n");
  const std::u16string upper = dir.prefix() + u"\\BRONTELL\\Quellmark\\Setting\\PROFILE.INI";
  const std::u16string lower = dir.prefix() + u"brontell/quellmark/setting/profile.ini";
  EXPECT_EQ(GetPrivateProfileString(u"Profile", u"CurrentProfileName", u"", 4096, upper), u"Game");
  ASSERT_TRUE(WritePrivateProfileString(u"Setting", u"DevicePlug", u"1", lower));
  EXPECT_EQ(GetPrivateProfileInt(u"Setting", u"DevicePlug", 0, upper), 1);
  EXPECT_EQ(dir.Read("Brontell/Quellmark/Setting/Profile.ini"),
            "[Profile]\r\nCurrentProfileName=Game\r\n[Setting]\r\nDevicePlug=1\r\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "Brontell/Quellmark/Setting"), {}), 2)
      << "one profile and its lock file, no second spelling";
}

TEST_F(Ini, CachedReadsNoticeChangesBehindTheirBack) {
  const fs::path path = dir.Write("Profile.ini", "[S]\r\nA=1\r\n");
  // The first read can keep the parse, so each check after it tests whether the kept entry notices
  // the change.
  EXPECT_EQ(GetPrivateProfileInt(u"S", u"A", 0, File()), 1);

  // Same size, same inode, rewritten at once: only the content tells.
  dir.Write("Profile.ini", "[S]\r\nA=2\r\n");
  EXPECT_EQ(GetPrivateProfileInt(u"S", u"A", 0, File()), 2);

  // An old file time once the entry is trusted, then a change that puts the same time back:
  // the status-change time still gives it away.
  const timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
  // Moves the access and modification times back to a fixed past time. Setting the times updates
  // the status-change time, which is how the later identical stamp is still told apart.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  // Two reads with the old time in place, so the entry is in use before the next rewrite.
  EXPECT_EQ(GetPrivateProfileInt(u"S", u"A", 0, File()), 2);
  EXPECT_EQ(GetPrivateProfileInt(u"S", u"A", 0, File()), 2);
  dir.Write("Profile.ini", "[S]\r\nA=3\r\n");
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  EXPECT_EQ(GetPrivateProfileInt(u"S", u"A", 0, File()), 3);

  // Replaced by another file, removed, and created again.
  dir.Write("Other.ini", "[S]\r\nA=44\r\n");
  // The renamed file is a different inode, so the entry must not be matched by path alone.
  fs::rename(dir.path() / "Other.ini", path);
  EXPECT_EQ(GetPrivateProfileInt(u"S", u"A", 0, File()), 44);

  // Our own write is kept as the file's, and another writer's change right after it still tells:
  // a replace (another file, the same size) and a rewrite in place.
  ASSERT_TRUE(WritePrivateProfileString(u"S", u"A", u"45", File()));
  // Reads that follow our own write return what it wrote.
  EXPECT_EQ(GetPrivateProfileInt(u"S", u"A", 0, File()), 45);
  dir.Write("Other.ini", "[S]\r\nA=46\r\n");
  fs::rename(dir.path() / "Other.ini", path);
  // The other writer's file is the same size as ours and was renamed into place right after our
  // write, yet the read sees 46.
  EXPECT_EQ(GetPrivateProfileInt(u"S", u"A", 0, File()), 46);
  ASSERT_TRUE(WritePrivateProfileString(u"S", u"A", u"47", File()));
  EXPECT_EQ(GetPrivateProfileInt(u"S", u"A", 0, File()), 47);
  dir.Write("Profile.ini", "[S]\r\nA=480\r\n");
  EXPECT_EQ(GetPrivateProfileInt(u"S", u"A", 0, File()), 480);
  // With the file gone, the read gives its default of 0.
  fs::remove(path);
  EXPECT_EQ(GetPrivateProfileInt(u"S", u"A", 0, File()), 0);
  dir.Write("profile.INI", "[S]\r\nA=5\r\n");  // back under another spelling
  EXPECT_EQ(GetPrivateProfileInt(u"S", u"A", 0, File()), 5);
}

// Another program's rewrite in place (as an editor or a device page makes it) put where our own
// write's stamp was once taken: right after our rename, before the stamp. Set from the test.
std::string g_editPath;
// The bytes EditInPlace writes, set by the test before each case.
std::string g_editBytes;
// Rewrites the file through its existing inode: O_TRUNC empties it, and the new bytes may be
// longer, shorter or the same size. Any call for a path other than g_editPath does nothing, so the
// hook only touches this test's profile.
void EditInPlace(const std::string& posixPath) {
  if (posixPath != g_editPath) return;
  const int fd = ::open(posixPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  // An ASSERT inside a void helper returns only from this helper, not from the test.
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, g_editBytes.data(), g_editBytes.size()), static_cast<ssize_t>(g_editBytes.size()));
  ::close(fd);
}

// Our plug-state write, then another program's rewrite of the current profile's name in place,
// longer, shorter or of the same size: between our rename and our stamp of the new file, or right
// after our write returned. The next read sees the other program's file, never our own bytes.
TEST_F(Ini, AnotherProgramsEditRightAfterOurWriteIsSeen) {
  // The file our write leaves behind. The other program's version differs only in the profile
  // name, so it carries our PB8_Plug=1 as well.
  const std::string ours = "[Profile]\r\nCurrentProfileName=Profile1\r\n[Setting]\r\nPB8_Plug=1\r\n";
  struct EditCase {
    const char* name;
    const char16_t* profile;  // the name the other program writes
    bool afterRename;         // put between our rename and our stamp (else after our write)
  } cases[] = {
      {"longer, after our rename", u"Profile22", true},
      {"shorter, after our rename", u"P2", true},
      {"of the same size, after our rename", u"Profile2", true},
      {"of the same size, after our write", u"Profile2", false},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("Profile.ini", "[Profile]\r\nCurrentProfileName=Profile1\r\n[Setting]\r\nPB8_Plug=0\r\n");
    FlushProfileCache();
    ASSERT_EQ(GetPrivateProfileInt(u"Setting", u"PB8_Plug", -1, File()), 0);
    std::string edited = ours;
    // Replaces the 8 characters of "Profile1". "Profile22" makes the file one byte longer, "P2"
    // six bytes shorter, and "Profile2" keeps its size.
    edited.replace(edited.find("Profile1"), 8, U8(c.profile));
    g_editPath = (dir.path() / "Profile.ini").string();
    g_editBytes = edited;
    // Installed as the renamed hook, the edit runs between our rename and the stamp. Otherwise it
    // runs once the write has returned.
    if (c.afterRename) SetRenamedHookForTest(&EditInPlace);
    ASSERT_TRUE(WritePrivateProfileString(u"Setting", u"PB8_Plug", u"1", File()));
    // Clears the hook so no later write in this or another case runs the edit.
    SetRenamedHookForTest(nullptr);
    if (!c.afterRename) EditInPlace(g_editPath);
    // Confirms the edit really landed on disk before the read is checked.
    ASSERT_EQ(dir.Read("Profile.ini"), edited);
    EXPECT_EQ(GetPrivateProfileString(u"Profile", u"CurrentProfileName", u"", 64, File()), c.profile);
    EXPECT_EQ(GetPrivateProfileInt(u"Setting", u"PB8_Plug", -1, File()), 1);
  }
}

// Twenty writes in a row, each read back at once, so no read ever returns the value of the write
// before it.
TEST_F(Ini, OurOwnWritesAreReadBackAtOnce) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(WritePrivateProfileString(u"S", u"N", U16(std::to_string(i)), File()));
    EXPECT_EQ(GetPrivateProfileInt(u"S", u"N", -1, File()), i);
  }
}

// Two threads write 40 keys each into one section and read each one back at once. After a flush,
// all 80 keys are on disk, so no write overwrote another's key.
TEST_F(Ini, ConcurrentWritersInThreadsLoseNothing) {
  dir.Write("Profile.ini", "[S]\r\n");
  constexpr int kKeys = 40;
  auto writer = [&](char16_t prefix) {
    for (int i = 0; i < kKeys; ++i) {
      const std::u16string key = prefix + U16(std::to_string(i));
      EXPECT_TRUE(WritePrivateProfileString(u"S", key, key, File()));
      EXPECT_EQ(GetPrivateProfileString(u"S", key, u"", 100, File()), key);
    }
  };
  std::thread a(writer, u'a'), b(writer, u'b');
  a.join();
  b.join();
  FlushProfileCache();
  for (char16_t prefix : {u'a', u'b'})
    for (int i = 0; i < kKeys; ++i) {
      const std::u16string key = prefix + U16(std::to_string(i));
      EXPECT_EQ(GetPrivateProfileString(u"S", key, u"", 100, File()), key);
    }
}

TEST_F(Ini, ConcurrentWritersInTwoProcessesLoseNothing) {
  dir.Write("Profile.ini", "[S]\r\n");
  constexpr int kKeys = 40;
  auto write = [&](char prefix) {
    bool ok = true;
    for (int i = 0; i < kKeys; ++i) {
      const std::u16string key = U16(prefix + std::to_string(i));
      // Placing the call before && ok means every write runs even after one fails.
      ok = WritePrivateProfileString(u"S", key, u"1", File()) && ok;
    }
    return ok;
  };
  // A second process shares the file but not this process's cache or locks in memory, so only what
  // the functions do on disk keeps both sets of keys.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status. _exit skips the test framework's exit handling in
  // the copied process.
  if (child == 0) ::_exit(write('c') ? 0 : 1);
  EXPECT_TRUE(write('p'));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  FlushProfileCache();
  for (char prefix : {'c', 'p'})
    for (int i = 0; i < kKeys; ++i)
      EXPECT_EQ(GetPrivateProfileInt(u"S", U16(prefix + std::to_string(i)), 0, File()), 1) << prefix << i;
}

// While A is rewritten 50 times, a reader thread must never see a missing or partly written file.
TEST_F(Ini, ReadersInThreadsWhileAWriterRewrites) {
  dir.Write("Profile.ini", "[S]\r\nA=0\r\nB=fixed\r\n");
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      // A default of -1 would mean the key was not found, which is what EXPECT_GE rules out.
      int32_t a = GetPrivateProfileInt(u"S", u"A", -1, File());
      EXPECT_GE(a, 0);
      EXPECT_EQ(GetPrivateProfileString(u"S", u"B", u"", 100, File()), u"fixed");
    }
  });
  for (int i = 1; i <= 50; ++i) ASSERT_TRUE(WritePrivateProfileString(u"S", u"A", U16(std::to_string(i)), File()));
  done = true;
  reader.join();
  // After the writer stops, the last value is the one read.
  EXPECT_EQ(GetPrivateProfileInt(u"S", u"A", -1, File()), 50);
}

// What a parsed file holds stays a small multiple of the file, whatever its lines look like (a parse
// that kept some 50 bytes a line would take 20 to 50 times a file of short lines).
TEST(IniDocumentMemory, AParsedFileHoldsASmallMultipleOfItsSize) {
  struct Layout {
    const char* name;
    // The pattern each line follows, repeated until the file reaches its size.
    std::string line;  // "#" is replaced by a running number
    // The limit on the document's MemoryBytes per byte of raw text.
    double atMost;     // the document's bytes per byte of the file
  };
  const Layout layouts[] = {
      {"unique short keys", "k#=v\r\n", 8},
      {"one key over and over", "a=b\n", 2},
      {"blank lines", "\n", 2},
      {"a section per key", "[#]\nk=v\n", 8},
      {"profile lines", "Button#=0x0001020304\r\n", 6},
  };
  // Each layout builds a file of 256 KiB.
  constexpr size_t kSize = size_t{256} << 10;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    std::string raw = "[S]\r\n";
    for (size_t i = 0; raw.size() < kSize; ++i) {
      const std::string& line = layout.line;
      const size_t mark = line.find('#');
      // The running number replaces '#'; for example "k#=v\r\n" at i = 12 gives "k12=v\r\n". A
      // line with no '#' is repeated unchanged.
      raw += mark == std::string::npos ? line : line.substr(0, mark) + std::to_string(i) + line.substr(mark + 1);
    }
    // Leaves the string that moves into the document with no spare capacity beyond its text.
    raw.shrink_to_fit();
    const size_t size = raw.size();
    const IniDocument doc(std::move(raw));
    EXPECT_LE(static_cast<double>(doc.MemoryBytes()), layout.atMost * static_cast<double>(size));
    // Even after measuring, a set on the large document still yields new bytes.
    EXPECT_TRUE(doc.SetValue(u"S", u"new", u"1").has_value());
  }
}

// The files kept between reads stay within the cache's budget, the least recently used going
// first; a file too big for the budget is read correctly and not kept, and pushes nothing out.
TEST_F(Ini, TheCacheKeepsWithinItsBudget) {
  // A budget of 256 KiB. Twelve files of about 60 KB parsed each could not all fit in it.
  constexpr size_t kBudget = size_t{256} << 10;
  SetProfileCacheBudget(kBudget);
  auto write = [&](const std::string& name, size_t keys) {
    std::string text = "[S]\r\n";
    for (size_t i = 0; i < keys; ++i) text += "Key" + std::to_string(i) + "=Value " + std::to_string(i) + "\r\n";
    // Writes directly with WriteFileAtomic, so the file is not put into the cache by a profile
    // write.
    ASSERT_TRUE(WriteFileAtomic(File(name), text));
  };
  for (int i = 0; i < 12; ++i) {
    const std::string name = "P" + std::to_string(i) + ".ini";
    write(name, 1000);  // about 20 KB, some 60 KB parsed
    EXPECT_EQ(GetPrivateProfileString(u"S", u"Key999", u"", 4096, File(name)), u"Value 999");
    // After every read the cache stays within budget, so older files must have been dropped as
    // newer ones came in.
    EXPECT_LE(ProfileCacheBytes(), kBudget);
  }
  const size_t held = ProfileCacheBytes();
  // More than half the budget is still in use, so the cache did not simply drop everything.
  EXPECT_GT(held, kBudget / 2);

  // 20000 keys make a file too large for the budget.
  write("Big.ini", 20000);
  EXPECT_EQ(GetPrivateProfileString(u"S", u"Key19999", u"", 4096, File("Big.ini")), u"Value 19999");
  // Reading the large file changed nothing the cache holds: it was not kept, and nothing was
  // pushed out for it.
  EXPECT_EQ(ProfileCacheBytes(), held);
  // Our own write of it is not kept either, and reads of it still see every change.
  EXPECT_TRUE(WritePrivateProfileString(u"S", u"Key5", u"changed", File("Big.ini")));
  EXPECT_EQ(GetPrivateProfileString(u"S", u"Key5", u"", 4096, File("Big.ini")), u"changed");
  EXPECT_EQ(ProfileCacheBytes(), held);
  // Restores the default here too, although TearDown does the same.
  SetProfileCacheBudget(kProfileCacheBudget);
}

// A property test over 3000 small random documents. Setting and then deleting one key must read as
// expected and must leave every other section and key pair as it was.
TEST(IniDocumentProperty, EditsTouchOnlyTheirKey) {
  const std::string alphabet[] = {"[", "]", "=", ";", "\r", "\n", "\r\n", " ", "\t", "\"", "'", "a", "A", "b", "B",
                                  "s", "S", "k", "K", "\xE9", "\xC3\xA9", std::string(1, '\0')};
  // Two of the four entries are empty, so half the documents start with no byte order mark.
  const std::string marks[] = {"", "", "\xEF\xBB\xBF", "\xFF\xFE"};
  const std::u16string names[] = {u"s", u"S", u"k", u"a", u"Ab", u"", u"\u00E9"};
  const std::u16string values[] = {u"v", u"", u"\"q\"", u" x ", u"'", u"a=b", u"\u00E9\u20AC", u";"};
  // A fixed seed, so every run builds the same 3000 documents.
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  // A shift-and-xor generator whose state advances on every call. The result taken modulo n falls
  // in [0, n).
  auto next = [&seed](size_t n) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return static_cast<size_t>(seed % n);
  };
  for (int round = 0; round < 3000; ++round) {
    std::string raw = marks[next(std::size(marks))];
    // Each document is up to 39 pieces drawn from the alphabet, which mixes brackets, '=', ';',
    // quotes, line ends, blanks and a NUL.
    for (size_t i = 0, n = next(40); i < n; ++i) raw += alphabet[next(std::size(alphabet))];
    const IniDocument doc(raw);
    const std::u16string section = names[next(std::size(names))], key = names[next(std::size(names))];
    const std::u16string value = values[next(std::size(values))];
    SCOPED_TRACE(::testing::PrintToString(raw) + " set [" + U8(section) + "] " + U8(key) + "=" + U8(value));

    // Without an index the lines are walked, and find what the index finds.
    const IniDocument walked(raw, 0);
    ASSERT_FALSE(walked.indexed());
    for (const auto& s : names)
      for (const auto& k : names) EXPECT_EQ(walked.Find(s, k), doc.Find(s, k)) << U8(s) << "/" << U8(k);

    // Compares every section and key pair other than the edited one, matched case-blind, between
    // two documents.
    auto others = [&](const IniDocument& before, const IniDocument& after) {
      for (const auto& s : names)
        for (const auto& k : names)
          if (!EqualsNoCase(s, section) || !EqualsNoCase(k, key)) {
            EXPECT_EQ(before.Find(s, k), after.Find(s, k)) << U8(s) << "/" << U8(k);
          }
    };
    // When SetValue gives nothing, value_or keeps the original raw bytes as the document.
    const IniDocument set(doc.SetValue(section, key, value).value_or(raw));
    // The expected read is the value trimmed of blanks, with one pair of matching quotes removed.
    // So u"\"q\"" reads as "q" and u" x " as "x", while the single u"'" is too short to count as a
    // pair and stays.
    std::u16string stripped = TrimBlanksForTest(value);
    if (stripped.size() >= 2 && (stripped[0] == u'"' || stripped[0] == u'\'') && stripped.back() == stripped[0])
      stripped = stripped.substr(1, stripped.size() - 2);
    EXPECT_EQ(set.Find(section, key), std::u16string_view(stripped));
    others(doc, set);

    // When DeleteKey gives nothing, the document after the set is kept. Either way, the key must
    // be gone and every other pair unchanged.
    const IniDocument deleted(set.DeleteKey(section, key).value_or(set.raw()));
    EXPECT_FALSE(deleted.Find(section, key).has_value());
    others(set, deleted);
  }
}

}  // namespace
}  // namespace qm::win
