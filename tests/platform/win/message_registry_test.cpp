#include "platform/win/message_registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/win/debug_log.h"
#include "tests/support/test_support.h"

namespace qm::win {
namespace {

// Two keys whose preferred ids are equal.
std::pair<std::string, std::string> CollidingKeys() {
  std::string first = "ZULO_DEV_SYNC";
  UINT wanted = PreferredMessageId(first);
  for (int i = 0;; ++i) {
    std::string other = "NAME" + std::to_string(i);
    if (PreferredMessageId(other) == wanted) return {first, other};
  }
}

TEST(MessageRegistry, KeysAreUpperCasedAndBadNamesRefused) {
  struct Case {
    std::u16string name;
    std::string key;
  } cases[] = {
      {u"ZULO_DEV_SYNC", "ZULO_DEV_SYNC"},
      {u"m_velta_FwUpdate_message", "M_VELTA_FWUPDATE_MESSAGE"},
      {u"\u00e9t\u00e9", "\u00c9T\u00c9"},
      {u"", ""},
      {u"line\nbreak", ""},
      {std::u16string(255, u'a'), std::string(255, 'A')},
      {std::u16string(256, u'a'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RegisteredMessageKey(c.name), c.key) << qm::test::U8(c.name);
}

TEST(MessageRegistry, CollidingNamesTakeTheNextFreeIdWrappingInTheRange) {
  auto [first, second] = CollidingKeys();
  std::map<std::string, UINT> given;
  UINT a = AssignMessageId(first, given);
  given[first] = a;
  UINT b = AssignMessageId(second, given);
  EXPECT_EQ(b, a == kLastRegisteredMessage ? kFirstRegisteredMessage : a + 1);
  EXPECT_EQ(AssignMessageId(first, given), a);

  std::map<std::string, UINT> fullFromTop;
  // Appended: GCC 12 at -O3 misreads "literal" + std::string&& as an overlapping copy.
  const auto name = [](UINT id) { return std::string("K").append(std::to_string(id)); };
  for (UINT id = kFirstRegisteredMessage; id <= kLastRegisteredMessage; ++id) fullFromTop[name(id)] = id;
  EXPECT_EQ(AssignMessageId("NEW", fullFromTop), 0u);
  fullFromTop.erase(name(kFirstRegisteredMessage));
  EXPECT_EQ(AssignMessageId("NEW", fullFromTop), kFirstRegisteredMessage);
}

TEST(MessageRegistry, ParseSkipsDamagedLines) {
  DebugCapture capture;
  auto given = ParseMessageRegistry(
      "C001 FIRST\n"
      "C001 DUPLICATE_ID\n"
      "C002 FIRST\n"
      "BFFF TOO_LOW\n"
      "C00G BAD_HEX\n"
      "C003 lower\n"
      "C004\n"
      "\n"
      "C005 LAST");
  EXPECT_EQ(given, (std::map<std::string, UINT>{{"FIRST", 0xC001}, {"LAST", 0xC005}}));
  EXPECT_EQ(capture.Text(),
            "RegisterWindowMessage: registry: 6 lines skipped (malformed, out of range or repeated), the first line 2\n");
  EXPECT_EQ(FormatMessageRegistryLine("LAST", 0xC005), "C005 LAST\n");
}

TEST(MessageRegistry, FileGivesEveryProcessTheSameIdsWhateverTheOrder) {
  qm::test::TempDir dir;
  std::string path = (dir.path() / "messages").string();
  auto [first, second] = CollidingKeys();
  // One program registers the second name first and takes the shared preferred id ...
  UINT secondId = RegisterMessageInFile(path, second);
  EXPECT_EQ(secondId, PreferredMessageId(second));
  // ... another, starting later, asks for the first name and then the second.
  UINT firstId = RegisterMessageInFile(path, first);
  EXPECT_NE(firstId, secondId);
  EXPECT_EQ(RegisterMessageInFile(path, second), secondId);
  EXPECT_EQ(RegisterMessageInFile(path, first), firstId);
  EXPECT_EQ(dir.Read("messages"),
            FormatMessageRegistryLine(second, secondId) + FormatMessageRegistryLine(first, firstId));

  // A line cut short by a crash does not swallow the next one.
  dir.Write("cut", "C0");
  std::string cut = (dir.path() / "cut").string();
  UINT id = RegisterMessageInFile(cut, "NAME");
  EXPECT_EQ(dir.Read("cut"), "C0\n" + FormatMessageRegistryLine("NAME", id));
  EXPECT_EQ(RegisterMessageInFile(cut, "NAME"), id);

  EXPECT_EQ(RegisterMessageInFile((dir.path() / "missing" / "messages").string(), "NAME"), PreferredMessageId("NAME"));
}

// A registry file of junk (another program's, or damaged) is read line by line at every new name: its
// skipped lines make one debug line for the file, not one each, and the name is added all the same.
TEST(MessageRegistry, AFileOfJunkLinesGivesOneLine) {
  qm::test::TempDir dir;
  std::string junk = "C001 FIRST\n";
  for (int i = 0; i < 50000; ++i) junk += "junk line " + std::to_string(i) + "\n";
  const std::string path = dir.Write("messages", junk).string();
  DebugCapture capture;
  const UINT id = RegisterMessageInFile(path, "NAME");
  EXPECT_NE(id, 0u);
  const std::string lines = capture.Text();
  ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
  EXPECT_EQ(lines, "RegisterWindowMessage: " + path +
                                ": 50000 lines skipped (malformed, out of range or repeated), the first line 2\n");
  EXPECT_EQ(dir.Read("messages"), junk + FormatMessageRegistryLine("NAME", id));
}

// Every id of the range given out: a new name gets 0, and says so; the names known keep theirs.
TEST(MessageRegistry, AFullRegistryGivesANewNameZeroWithItsLine) {
  qm::test::TempDir dir;
  std::string full;
  for (UINT id = kFirstRegisteredMessage; id <= kLastRegisteredMessage; ++id)
    full += FormatMessageRegistryLine("K" + std::to_string(id), id);
  const std::string path = dir.Write("messages", full).string();
  DebugCapture capture;
  EXPECT_EQ(RegisterMessageInFile(path, "NEW"), 0u);
  EXPECT_EQ(capture.Text(), "RegisterWindowMessage: no id left for NEW: all 16384 are given out\n");
  EXPECT_EQ(RegisterMessageInFile(path, "K49152"), 49152u);
  EXPECT_EQ(dir.Read("messages"), full);
}

// The file is appended to in place, so a second name of it (a hard link, say to a file of the user's
// elsewhere) is refused with its line, and the file it shares is left as it was; the name still gets
// its preferred id.
TEST(MessageRegistry, AFileWithMoreThanOneLinkIsRefused) {
  qm::test::TempDir dir;
  dir.Write("elsewhere", "kept\n");
  const std::string path = (dir.path() / "messages").string();
  std::filesystem::create_hard_link(dir.path() / "elsewhere", path);
  DebugCapture capture;
  EXPECT_EQ(RegisterMessageInFile(path, "NAME"), PreferredMessageId("NAME"));
  EXPECT_EQ(dir.Read("elsewhere"), "kept\n");
  EXPECT_EQ(capture.Text(), "RegisterWindowMessage: " + path + " refused: it has 2 links\n");
}

}  // namespace
}  // namespace qm::win
