/*
 * Checks the settings root and the ini, listing, folder and registry helpers built on it.
 * SettingsRoot::ForCurrentUser is tried against an application-data folder that cannot be used, a
 * root that is a link, one that others can write, and one owned by another user. Resolve decides
 * which relative paths stay below the root, and a later test shows the root keeps acting on the
 * folder it checked even after its name is taken by a link. CSettingIni, ListIniFiles and
 * CreateFolderIfMissing run through the fixture's temporary root. CRegistryKey's path splitting
 * and opening run against the platform registry layer.
 */
#include "agents/core/settings.h"

#include <unistd.h>

#include <filesystem>

#include "platform/win/debug_log.h"
#include "platform/win/registry.h"
#include "tests/agents/core/settings_fixture.h"

namespace qm {
namespace {

using test::SettingsTest;
using test::U16;

TEST_F(SettingsTest, SettingsRootIsCreatedBelowApplicationData) {
  ASSERT_TRUE(root_.available());
  // The expected path is the application-data folder without the prefix's trailing separator, then
  // a backslash, the root folder's name and a final backslash.
  EXPECT_EQ(root_.path(), dir_.prefix().substr(0, dir_.prefix().size() - 1) + u"\\Brontell\\");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "Brontell"));
}

TEST(SettingsRoot, UnavailableWhenApplicationDataCannotBeHad) {
  test::TempDir dir;
  dir.Write("file", "not a folder");
  // APPDATA points below a regular file, so no folder can be made there and the root is
  // unavailable.
  test::ScopedEnv appData("APPDATA", (dir.path() / "file" / "below").string().c_str());
  SettingsRoot root = SettingsRoot::ForCurrentUser();
  EXPECT_FALSE(root.available());

  // Reads give the defaults, writes do nothing, and nothing appears relative to the file-system root.
  CSettingIni ini(root, u"Quellmark\\Setting\\Profile.ini");
  // The default comes back with its trailing spaces removed, so even the fallback is trimmed.
  EXPECT_EQ(ini.GetString(u"Profile", u"CurrentProfileName", u"fallback  "), u"fallback");
  EXPECT_EQ(ini.GetInt(u"S", u"K", 42), 42);
  // A write through the unavailable root reports 0, and the checks below show it did not fall back
  // to a path under '/'.
  EXPECT_EQ(ini.WriteString(u"Profile", u"CurrentProfileName", u"x"), 0);
  EXPECT_FALSE(std::filesystem::exists("/Brontell"));
  EXPECT_FALSE(std::filesystem::exists("/Quellmark"));
}

TEST(SettingsRoot, ARootThatIsALinkOrAnotherUsersFolderIsRefused) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "appdata");
  std::filesystem::create_directories(dir.path() / "theirs");
  test::ScopedEnv appData("APPDATA", (dir.path() / "appdata").string().c_str());
  // A link in the root's place, into a folder standing in for another user's (or root's home).
  std::filesystem::create_directory_symlink(dir.path() / "theirs", dir.path() / "appdata" / "Brontell");
  win::DebugCapture capture;
  SettingsRoot root = SettingsRoot::ForCurrentUser();
  EXPECT_FALSE(root.available());
  EXPECT_NE(capture.Text().find("settings unavailable"), std::string::npos) << capture.Text();
  EXPECT_EQ(CSettingIni(root, u"Quellmark\\Setting\\Profile.ini").WriteString(u"Profile", u"CurrentProfileName", u"x"), 0);
  // The refused write left the link's target untouched.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "theirs"));

  // A real folder of ours that others could write into is made private.
  std::filesystem::remove(dir.path() / "appdata" / "Brontell");
  std::filesystem::create_directory(dir.path() / "appdata" / "Brontell");
  // perms::all lets group and others write; ForCurrentUser still accepts the folder but narrows it
  // to owner_all.
  std::filesystem::permissions(dir.path() / "appdata" / "Brontell", std::filesystem::perms::all);
  EXPECT_TRUE(SettingsRoot::ForCurrentUser().available());
  EXPECT_EQ(std::filesystem::status(dir.path() / "appdata" / "Brontell").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // Handing the folder to another uid needs privileges, so this case runs only as root.
  if (::geteuid() != 0) GTEST_SKIP() << "handing the root to another user needs root";
  ASSERT_EQ(::chown((dir.path() / "appdata" / "Brontell").c_str(), 65534, 65534), 0);
  // A root owned by another user is refused.
  EXPECT_FALSE(SettingsRoot::ForCurrentUser().available());
}

TEST(SettingsRoot, RelativePathsStayBelowTheRoot) {
  SettingsRoot root(u"/base\\Brontell\\");
  struct Case {
    std::u16string_view relative;
    bool contained;
  };
  // Contained: plain names, dots inside segments, a lone '.' segment and the empty path. Refused:
  // '..' climbing above the root, segments of only dots or of dots and a trailing space, drive and
  // absolute paths with either separator, and a colon naming a stream.
  const Case cases[] = {
      {u"Quellmark\\Setting\\Profile.ini", true}, {u"a.b\\c..d\\e.ini", true}, {u".\\x.ini", true},
      {u"", true},                                 {u"..\\x.ini", false},      {u"a\\..\\..\\x", false},
      {u"a/../../x", false},                       {u"a\\...\\x", false},      {u"a\\.. \\x", false},
      {u"C:\\Windows\\x.ini", false},              {u"\\etc\\passwd", false},  {u"/etc/passwd", false},
      {u"file.ini:stream", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(root.Resolve(c.relative).has_value(), c.contained) << test::U8(c.relative);
  }
  // Resolve joins root and relative as they are, keeping the root's mixed separators.
  EXPECT_EQ(*root.Resolve(u"Quellmark\\x.ini"), u"/base\\Brontell\\Quellmark\\x.ini");
}

TEST_F(SettingsTest, IniWrapperReadsBoundedAndReportsTheFlush) {
  WriteSetting("long.ini", "[S]\r\nLong=" + std::string(5000, 'x') + "\r\n");
  CSettingIni longIni(root_, u"long.ini");
  // Reads are bounded: a 5000-character value comes back as 4095 characters.
  EXPECT_EQ(longIni.GetString(u"S", u"Long", u"").size(), 4095u);

  CSettingIni ini(root_, u"Quellmark\\values.ini");
  // The folder is made first because writes do not create it, as the last check shows.
  CreateFolderIfMissing(root_, u"Quellmark\\");
  // Each write returns 1 once the value is in the file.
  EXPECT_EQ(ini.WriteInt(u"S", u"Negative", -7), 1);
  EXPECT_EQ(ini.WriteString(u"S", u"Text", u"hello"), 1);
  const uint8_t bytes[] = {0x01, 0xFF, 0x80};
  EXPECT_EQ(ini.WriteStruct(u"S", u"Bytes", bytes), 1);

  EXPECT_EQ(ini.GetInt(u"S", u"Negative", 0), -7);
  // Section and key names match regardless of case.
  EXPECT_EQ(ini.GetString(u"s", u"TEXT", u""), u"hello");
  uint8_t back[3] = {};
  EXPECT_TRUE(ini.GetStruct(u"S", u"Bytes", back));
  EXPECT_EQ(std::vector<uint8_t>(back, back + 3), std::vector<uint8_t>(bytes, bytes + 3));
  // The file keeps the values in write order, with the struct written as upper-case hex pairs.
  EXPECT_EQ(ReadSetting("Quellmark\\values.ini"), "[S]\r\nNegative=-7\r\nText=hello\r\nBytes=01FF8080\r\n");

  // The folder of the file is not created by a write.
  EXPECT_EQ(CSettingIni(root_, u"Missing\\x.ini").WriteInt(u"S", u"K", 1), 0);
}

TEST_F(SettingsTest, ListIniFilesStripsOnlyTheTrailingExtension) {
  WriteSetting("Lights\\b.ini", "");
  WriteSetting("Lights\\Game.ini", "");
  WriteSetting("Lights\\my.ini.ini", "");
  WriteSetting("Lights\\UPPER.INI", "");
  WriteSetting("Lights\\notes.txt", "");
  // A .txt file and a folder named like an ini file are both placed here and must not be listed.
  WriteSetting("Lights\\folder.ini\\inner.ini", "");

  // The list starts non-empty to show that ListIniFiles replaces its contents.
  std::vector<std::u16string> list = {u"stale"};
  // A return of 1 means the folder was read; only the final .ini is stripped, so my.ini.ini gives
  // my.ini, and UPPER.INI shows the extension matches without case.
  EXPECT_EQ(ListIniFiles(root_, list, u"Lights\\", u".ini", 0), 1);
  EXPECT_EQ(list, (std::vector<std::u16string>{u"b", u"Game", u"my.ini", u"UPPER"}));

  // A missing folder gives 0 and an empty list.
  EXPECT_EQ(ListIniFiles(root_, list, u"Missing\\", u".ini", 0), 0);
  EXPECT_TRUE(list.empty());
  // A folder climbing above the root is refused the same way.
  EXPECT_EQ(ListIniFiles(root_, list, u"..\\", u".ini", 0), 0);

  // An absolute folder is taken as it is.
  EXPECT_EQ(ListIniFiles(root_, list, dir_.prefix() + u"Brontell\\Lights\\", u".ini", 1), 1);
  // With the last argument 1 the folder is taken as an absolute path, and the same four names are
  // found.
  EXPECT_EQ(list.size(), 4u);
}

TEST_F(SettingsTest, CreateFolderIfMissingMakesEveryParent) {
  CreateFolderIfMissing(root_, u"Quellmark\\Setting\\Profile\\P1\\PX4\\Customize\\");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "Brontell/Quellmark/Setting/Profile/P1/PX4/Customize"));
  // A folder outside the root is not created.
  CreateFolderIfMissing(root_, u"..\\Escaped\\");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "Escaped"));
}

// The root is held from its check on: once its name is taken by a link into someone else's folder,
// reads, writes, listings and new folders still go to the folder that was checked.
TEST_F(SettingsTest, TheRootStaysTheFolderThatWasChecked) {
  namespace fs = std::filesystem;
  WriteSetting("Lights\\mine.ini", "[S]\r\nK=5\r\n");
  // The checked folder moves away and a link into another folder takes its name; everything below
  // must still act on the moved folder.
  fs::rename(dir_.path() / "Brontell", dir_.path() / "Moved");
  dir_.Write("theirs/Lights/theirs.ini", "[S]\r\nK=9\r\n");
  fs::create_directory_symlink(dir_.path() / "theirs", dir_.path() / "Brontell");

  EXPECT_EQ(CSettingIni(root_, u"Lights\\mine.ini").GetInt(u"S", u"K", 0), 5);
  // A file that exists only in the link's target is not seen, so the default 0 comes back.
  EXPECT_EQ(CSettingIni(root_, u"Lights\\theirs.ini").GetInt(u"S", u"K", 0), 0);
  std::vector<std::u16string> list;
  EXPECT_EQ(ListIniFiles(root_, list, u"Lights\\", u".ini", 0), 1);
  EXPECT_EQ(list, std::vector<std::u16string>{u"mine"});
  CreateFolderIfMissing(root_, u"Quellmark\\");
  EXPECT_EQ(CSettingIni(root_, u"Quellmark\\values.ini").WriteInt(u"S", u"K", 1), 1);
  // The write lands in the moved folder, and the next check shows nothing was created in the
  // link's target.
  EXPECT_EQ(dir_.Read("Moved/Quellmark/values.ini"), "[S]\r\nK=1\r\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "theirs" / "Quellmark"));
  EXPECT_EQ(root_.path(), dir_.prefix().substr(0, dir_.prefix().size() - 1) + u"\\Brontell\\");  // as named
}

TEST(CRegistryKey, SplitsTheRootName) {
  struct Case {
    std::u16string_view path;
    int result;
    win::HKEY root;
    std::u16string_view subKey;
  };
  // A known root name is matched without case and split off; a path without one is taken under
  // HKEY_LOCAL_MACHINE; a path with no backslash gives 0, root 0 and an empty subkey.
  const Case cases[] = {
      {u"HKEY_CURRENT_USER\\Control Panel\\Mouse", 1, win::HKEY_CURRENT_USER, u"Control Panel\\Mouse"},
      {u"hkey_local_machine\\SOFTWARE\\Brontell", 1, win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Brontell"},
      {u"HKEY_CURRENT_CONFIG\\System", 1, win::HKEY_CURRENT_CONFIG, u"System"},
      {u"HKEY_CLASSES_ROOT\\.ini", 1, win::HKEY_CLASSES_ROOT, u".ini"},
      {u"SOFTWARE\\Brontell", 1, win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Brontell"},
      {u"NoBackslash", 0, 0, u""},
  };
  for (const Case& c : cases) {
    CRegistryKey key;
    EXPECT_EQ(key.SplitPath(c.path), c.result) << test::U8(c.path);
    EXPECT_EQ(key.root(), c.root);
    EXPECT_EQ(key.subKey(), c.subKey);
  }
  // A subkey longer than the field is cut, never written past it.
  CRegistryKey key;
  EXPECT_EQ(key.SplitPath(u"HKEY_CURRENT_USER\\" + std::u16string(400, u'k')), 1);
  // The 400-character subkey is stored cut to kMaxPath - 1 characters.
  EXPECT_EQ(key.subKey().size(), kMaxPath - 1);
}

TEST_F(SettingsTest, RegistryKeyOpensOrCreates) {
  CRegistryKey key;
  ASSERT_EQ(key.Open(u"HKEY_CURRENT_USER\\Control Panel\\Mouse"), 1);
  EXPECT_TRUE(key.IsOpen());

  win::HKEY again = 0;
  // Opening the key again with different case succeeds, so key names match without case.
  EXPECT_EQ(win::RegOpenKeyEx(win::HKEY_CURRENT_USER, u"control panel\\MOUSE", win::KEY_READ, &again),
            win::ERROR_SUCCESS);
  win::RegCloseKey(again);

  // A path that SplitPath rejects gives 0 and leaves the key closed.
  EXPECT_EQ(key.Open(u"NoBackslash"), 0);
  EXPECT_FALSE(key.IsOpen());
}

}  // namespace
}  // namespace qm
