#include "agents/core/key_function.h"

#include <sys/stat.h>

#include <filesystem>

#include "platform/win/debug_log.h"
#include "platform/win/files.h"
#include "tests/agents/core/settings_fixture.h"

namespace qm {
namespace {

using test::SettingsTest;

constexpr std::u16string_view kFile = u"Quellmark\\Setting\\Profile\\P1\\PX4\\Customize\\Button1.ini";

KEY_FUNCTION_DATA SampleRecord() {
  KEY_FUNCTION_DATA record;
  record.Menu = 6;
  record.SubMenu = 0xF0;
  record.FuncName = u"Launch";
  record.ProgramPath = u"C:\\Games\\game.exe";
  record.FolderPath = u"C:\\Games";
  record.WebPath = u"https://example.org/";
  record.FileId = -3;
  record.RepeatType = 255;
  record.RepeatTime = 1000;
  record.Website = 1;
  record.TextDelay = 20;
  record.TextStr = u"Hello, wörld";
  SetMacroWord(record, 0, 0, MacroEvent{0, 0x04, 0}.ToWord());
  SetMacroWord(record, 0, 1, MacroEvent{0, 0, 50}.ToWord());
  SetMacroWord(record, 101, 4, MacroEvent{1, 0x04, 0}.ToWord());
  record.Disable = 0;
  record.KeyID = 3;
  record.Fn = 1;
  record.Enable = 1;
  record.RestoreID = 3;
  return record;
}

void ExpectSame(const KEY_FUNCTION_DATA& a, const KEY_FUNCTION_DATA& b) {
  EXPECT_EQ(a.Menu, b.Menu);
  EXPECT_EQ(a.SubMenu, b.SubMenu);
  EXPECT_EQ(a.FuncName, b.FuncName);
  EXPECT_EQ(a.ProgramPath, b.ProgramPath);
  EXPECT_EQ(a.FolderPath, b.FolderPath);
  EXPECT_EQ(a.WebPath, b.WebPath);
  EXPECT_EQ(a.FileId, b.FileId);
  EXPECT_EQ(a.RepeatType, b.RepeatType);
  EXPECT_EQ(a.RepeatTime, b.RepeatTime);
  EXPECT_EQ(a.Website, b.Website);
  EXPECT_EQ(a.TextDelay, b.TextDelay);
  EXPECT_EQ(a.TextStr, b.TextStr);
  EXPECT_EQ(a.MacroData, b.MacroData);
  EXPECT_EQ(a.Disable, b.Disable);
  EXPECT_EQ(a.KeyID, b.KeyID);
  EXPECT_EQ(a.Fn, b.Fn);
  EXPECT_EQ(a.Enable, b.Enable);
  EXPECT_EQ(a.RestoreID, b.RestoreID);
}

TEST_F(SettingsTest, KeyFunctionRecordRoundTrips) {
  CreateFolderIfMissing(root_, u"Quellmark\\Setting\\Profile\\P1\\PX4\\Customize\\");
  const KEY_FUNCTION_DATA record = SampleRecord();
  WriteKeyFunctionIni(root_, record, kFile);

  KEY_FUNCTION_DATA back;
  ReadKeyFunctionIni(root_, back, kFile);
  ExpectSame(back, record);
  EXPECT_EQ(MacroEvent::FromWord(MacroWord(back, 0, 1)).delay, 50);

  // One section per key, in write order, TextStr right before MacroData.
  const std::string text = ReadSetting("Quellmark\\Setting\\Profile\\P1\\PX4\\Customize\\Button1.ini");
  test::SaveKeyFilesSeed({&text, 1});
  EXPECT_EQ(text.rfind("[Menu]\r\nMenu=6\r\n[SubMenu]\r\nSubMenu=240\r\n[FuncName]\r\nFuncName=Launch\r\n", 0), 0u);
  EXPECT_NE(text.find("[TextStr]\r\nTextStr=Hello, w\xF6rld\r\n[MacroData]\r\nMacroData="), std::string::npos);
}

TEST_F(SettingsTest, KeyFunctionDefaults) {
  const std::string file = "[Menu]\r\nMenu=257\r\n[RestoreID]\r\nRestoreID=4\r\n[MacroData]\r\nMacroData=0102\r\n";
  WriteSetting("k.ini", file);
  test::SaveKeyFilesSeed({&file, 1});
  KEY_FUNCTION_DATA record = SampleRecord();
  ReadKeyFunctionIni(root_, record, u"k.ini");
  EXPECT_EQ(record.Menu, 1);  // low 8 bits kept
  EXPECT_EQ(record.FuncName, u"NewName");
  EXPECT_TRUE(record.TextStr.empty());
  EXPECT_EQ(record.KeyID, kNoKey);
  EXPECT_EQ(record.RestoreID, 4);
  EXPECT_EQ(record.MacroData, (std::array<uint8_t, kMacroDataBytes>{}));  // malformed: left zero

  ReadKeyFunctionIni(root_, record, u"missing.ini");
  EXPECT_EQ(record.KeyID, kNoKey);
  EXPECT_EQ(record.RestoreID, kNoKey);
  EXPECT_EQ(record.Menu, 0);
}

TEST_F(SettingsTest, LongTextsAreCutToTheirFields) {
  const std::string file = "[FuncName]\r\nFuncName=" + std::string(80, 'n') + "\r\n[ProgramPath]\r\nProgramPath=" +
                           std::string(400, 'p') + "\r\n[TextStr]\r\nTextStr=" + std::string(9000, 't') + "\r\n";
  WriteSetting("k.ini", file);
  test::SaveKeyFilesSeed({&file, 1});
  KEY_FUNCTION_DATA record;
  ReadKeyFunctionIni(root_, record, u"k.ini");
  EXPECT_EQ(record.FuncName.view().size(), 49u);
  EXPECT_EQ(record.ProgramPath.view().size(), 259u);
  EXPECT_EQ(record.TextStr.view().size(), 4095u);
}

TEST_F(SettingsTest, MacroTextIsReadRawFromItsSection) {
  struct Case {
    const char* name;
    std::string file;
    std::u16string expected;
  };
  const Case cases[] = {
      {"multi-line CRLF", "[TextStr]\r\nTextStr=line 1\r\nline 2\r\n[MacroData]\r\nMacroData=00\r\n", u"line 1\r\nline 2"},
      {"LF only", "[TextStr]\nTextStr=a\nb\n[MacroData]\n", u"a\nb"},
      {"last section", "[TextStr]\r\nTextStr=end\r\n", u"end"},
      {"ANSI text", "[TextStr]\r\nTextStr=caf\xE9\r\n[MacroData]\r\n", u"café"},
      {"no key", "[TextStr]\r\n[MacroData]\r\nMacroData=00\r\n", u""},
      {"key in another section", "[Other]\r\nTextStr=wrong\r\n[MacroData]\r\n", u""},
      {"key after the section", "[TextStr]\r\n[Next]\r\nTextStr=wrong\r\n", u""},
      {"empty value", "[TextStr]\r\nTextStr=\r\n[MacroData]\r\n", u""},
      {"next section not MacroData", "[TextStr]\r\nTextStr=x\r\n[Disable]\r\nDisable=0\r\n", u"x"},
  };
  for (const Case& c : cases) {
    WriteSetting("t.ini", c.file);
    EXPECT_EQ(ReadMacroTextIni(root_, u"t.ini"), c.expected) << c.name;
  }
  EXPECT_EQ(ReadMacroTextIni(root_, u"missing.ini"), u"");

  // Like every settings read, never through a link in the file's place, nor from a FIFO, which is not
  // waited on; each refusal has its line.
  dir_.Write("elsewhere/private", "[TextStr]\r\nTextStr=secret\r\n");
  std::filesystem::create_symlink(dir_.path() / "elsewhere" / "private", dir_.path() / "Brontell" / "linked.ini");
  const std::filesystem::path fifo = dir_.path() / "Brontell" / "fifo.ini";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  win::DebugCapture capture;
  EXPECT_EQ(ReadMacroTextIni(root_, u"linked.ini"), u"");
  std::u16string read = u"waited";
  EXPECT_TRUE(qm::test::ReturnsWithoutWaiting([&] { read = ReadMacroTextIni(root_, u"fifo.ini"); }, fifo));
  EXPECT_EQ(read, u"");
  // Each named as the settings root reaches it.
  auto named = [&](std::u16string_view file) { return win::ToPosixPath(root_.Resolve(file).value_or(u"")); };
  EXPECT_EQ(capture.Text(), "ReadMacroTextIni: " + named(u"linked.ini") + " refused: it is a symbolic link, never followed\n" +
                                "ReadMacroTextIni: " + named(u"fifo.ini") + " refused: it is a FIFO, not a regular file\n");

  // A multi-line text written with the record comes back whole.
  KEY_FUNCTION_DATA text;
  text.Menu = kKeyFunctionText;
  text.TextStr = u"Regards,\r\nthe team";
  WriteKeyFunctionIni(root_, text, u"written.ini");
  EXPECT_EQ(ReadMacroTextIni(root_, u"written.ini"), u"Regards,\r\nthe team");

  // The profile-string read sees only the first line.
  WriteSetting("t.ini", cases[0].file);
  KEY_FUNCTION_DATA record;
  ReadKeyFunctionIni(root_, record, u"t.ini");
  EXPECT_EQ(record.TextStr, u"line 1");
}

// A layout with just the keys the cases below need, so the translation is tested on its own.
class SmallLayout : public win::KeyboardLayout {
 public:
  explicit SmallLayout(bool keypadEnterIsReturn) : keypadEnterIsReturn_(keypadEnterIsReturn) {}
  uint32_t MapVirtualKey(uint32_t code, uint32_t type) const override {
    if (type == win::MAPVK_VK_TO_VSC) {
      switch (code) {
        case 0x41: return 0x1E;  // A
        case 0x0D: return 0x1C;  // Enter
        case 0x24: return 0x47;  // Home
        case 0x67: return 0x47;  // keypad 7
        case 0xA2: return 0x1D;  // left Ctrl
        case 0xA3: return 0x1D;  // right Ctrl
        case 0x99: return 0x11;  // has a scan code but is looked up by its virtual key
        default: return 0;
      }
    }
    if (type == win::MAPVK_VSC_TO_VK_EX) {
      switch (code) {
        case 0xE01C: return keypadEnterIsReturn_ ? 0x0D : 0;
        case 0xE047: return 0x24;
        case 0xE01D: return 0xA3;
        default: return 0;
      }
    }
    return 0;
  }

 private:
  bool keypadEnterIsReturn_;
};

TEST(VirtualKeyToDeviceCode, TranslatesThroughTheLayout) {
  const SmallLayout layout(true);
  struct Case {
    uint32_t vk;
    uint8_t usage;
  };
  const Case cases[] = {
      {0x00, 0x00},  // no key (the table's 0 column is the Power key)
      {0x41, 0x04},  // A
      {0x0D, 0x58},  // Enter: the extended scan code maps back to it, so the keypad Enter row wins
      {0x24, 0x4A},  // Home: listed as extended
      {0x67, 0x5F},  // keypad 7: the plain row
      {0xA2, 0xE0},  // left Ctrl
      {0xA3, 0xE4},  // right Ctrl: extended
      {0xF4, 0x35},  // treated as 0xF3
      {0x99, 0x87},  // looked up by virtual key
      {0xFF, 0x00},  // no row
  };
  for (const Case& c : cases) EXPECT_EQ(VirtualKeyToDeviceCode(c.vk, layout), c.usage) << std::hex << c.vk;

  EXPECT_EQ(VirtualKeyToDeviceCode(0x0D, SmallLayout(false)), 0x28);
}

TEST(VirtualKeyToDeviceCode, UsLayoutMapsEnterToKeypadEnter) {
  EXPECT_EQ(VirtualKeyToDeviceCode(0x0D, win::UsKeyboardLayout()), 0x58);
  EXPECT_EQ(VirtualKeyToDeviceCode(0x41, win::UsKeyboardLayout()), 0x04);
  EXPECT_EQ(VirtualKeyToDeviceCode(0x2E, win::UsKeyboardLayout()), 0x4C);  // Delete
}

}  // namespace
}  // namespace qm
