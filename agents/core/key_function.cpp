/*
 * Reads and writes key-function records as INI settings, pulls a macro text that may span lines
 * straight from a profile file's bytes, and maps a virtual-key code to the device's key code
 * through a fixed table. Each INI field is stored under its own name as both section and key.
 * VirtualKeyToDeviceCode gets the scan code from the keyboard layout. It then chooses among the
 * table rows sharing that scan code by whether the key is extended.
 */
#include "agents/core/key_function.h"

#include <array>
#include <cerrno>
#include <string>

#include "agents/core/profile_store.h"
#include "platform/win/debug_log.h"
#include "platform/win/files.h"
#include "platform/win/text.h"

namespace qm {
namespace {

int32_t ReadInt(const CSettingIni& ini, std::u16string_view key, int32_t defaultValue) {
  // Section and key share the name, so each field sits in a section of its own, such as [Menu]
  // with Menu=2.
  return ini.GetInt(key, key, defaultValue);
}

std::u16string ReadText(const CSettingIni& ini, std::u16string_view key, std::u16string_view defaultValue) {
  return ini.GetString(key, key, defaultValue);
}

void WriteInt(const CSettingIni& ini, std::u16string_view key, int32_t value) { ini.WriteInt(key, key, value); }

void WriteText(const CSettingIni& ini, std::u16string_view key, std::u16string_view text) {
  ini.WriteString(key, key, text);
}

// One row ties a device usage code to a virtual-key code and a scan code. Lookups go by virtualKey
// or by scan, never by usage.
struct KeyRow {
  uint8_t usage;
  uint8_t virtualKey;
  uint8_t scan;
};

// Rows that share a scan code come in pairs: the plain key first, then the extended one.
constexpr std::array<KeyRow, 128> kKeyTable = {{
    {0x04, 0x41, 0x1E}, {0x05, 0x42, 0x30}, {0x06, 0x43, 0x2E}, {0x07, 0x44, 0x20}, {0x08, 0x45, 0x12},
    {0x09, 0x46, 0x21}, {0x0A, 0x47, 0x22}, {0x0B, 0x48, 0x23}, {0x0C, 0x49, 0x17}, {0x0D, 0x4A, 0x24},
    {0x0E, 0x4B, 0x25}, {0x0F, 0x4C, 0x26}, {0x10, 0x4D, 0x32}, {0x11, 0x4E, 0x31}, {0x12, 0x4F, 0x18},
    {0x13, 0x50, 0x19}, {0x14, 0x51, 0x10}, {0x15, 0x52, 0x13}, {0x16, 0x53, 0x1F}, {0x17, 0x54, 0x14},
    {0x18, 0x55, 0x16}, {0x19, 0x56, 0x2F}, {0x1A, 0x57, 0x11}, {0x1B, 0x58, 0x2D}, {0x1C, 0x59, 0x15},
    {0x1D, 0x5A, 0x2C}, {0x1E, 0x31, 0x02}, {0x1F, 0x32, 0x03}, {0x20, 0x33, 0x04}, {0x21, 0x34, 0x05},
    {0x22, 0x35, 0x06}, {0x23, 0x36, 0x07}, {0x24, 0x37, 0x08}, {0x25, 0x38, 0x09}, {0x26, 0x39, 0x0A},
    {0x27, 0x30, 0x0B}, {0x28, 0x0D, 0x1C}, {0x29, 0x1B, 0x01}, {0x2A, 0x08, 0x0E}, {0x2B, 0x09, 0x0F},
    {0x2C, 0x20, 0x39}, {0x2D, 0xBD, 0x0C}, {0x2E, 0xBB, 0x0D}, {0x2F, 0xDB, 0x1A}, {0x30, 0xDD, 0x1B},
    {0x31, 0xDC, 0x2B}, {0x32, 0xDC, 0x2B}, {0x33, 0xBA, 0x27}, {0x34, 0xDE, 0x28}, {0x35, 0xC0, 0x29},
    {0x36, 0xBC, 0x33}, {0x37, 0xBE, 0x34}, {0x38, 0xBF, 0x35}, {0x39, 0x14, 0x3A}, {0x3A, 0x70, 0x3B},
    {0x3B, 0x71, 0x3C}, {0x3C, 0x72, 0x3D}, {0x3D, 0x73, 0x3E}, {0x3E, 0x74, 0x3F}, {0x3F, 0x75, 0x40},
    {0x40, 0x76, 0x41}, {0x41, 0x77, 0x42}, {0x42, 0x78, 0x43}, {0x43, 0x79, 0x44}, {0x44, 0x7A, 0x57},
    {0x45, 0x7B, 0x58}, {0x46, 0x2C, 0x54}, {0x47, 0x91, 0x46}, {0x55, 0x6A, 0x37}, {0x56, 0x6D, 0x4A},
    {0x57, 0x6B, 0x4E}, {0x58, 0x0D, 0x1C}, {0x59, 0x61, 0x4F}, {0x5A, 0x62, 0x50}, {0x5B, 0x63, 0x51},
    {0x5C, 0x64, 0x4B}, {0x5D, 0x65, 0x4C}, {0x5E, 0x66, 0x4D}, {0x5F, 0x67, 0x47}, {0x60, 0x68, 0x48},
    {0x61, 0x69, 0x49}, {0x62, 0x60, 0x52}, {0x63, 0x6E, 0x53}, {0x64, 0xE2, 0x56}, {0x68, 0x7C, 0x64},
    {0x69, 0x7D, 0x65}, {0x6A, 0x7E, 0x66}, {0x6B, 0x7F, 0x67}, {0x6C, 0x80, 0x68}, {0x6D, 0x81, 0x69},
    {0x6E, 0x82, 0x6A}, {0x6F, 0x83, 0x6B}, {0x70, 0x84, 0x6C}, {0x71, 0x85, 0x6D}, {0x72, 0x86, 0x6E},
    {0x73, 0x87, 0x76}, {0xE0, 0xA2, 0x1D}, {0xE1, 0xA0, 0x2A}, {0xE2, 0xA4, 0x38}, {0xE5, 0xA1, 0x36},
    {0x9C, 0x0C, 0x4C}, {0x58, 0x6C, 0x75}, {0xE4, 0xA3, 0x1D}, {0x54, 0x6F, 0x35}, {0xE6, 0xA5, 0x38},
    {0x4A, 0x24, 0x47}, {0x52, 0x26, 0x48}, {0x4B, 0x21, 0x49}, {0x50, 0x25, 0x4B}, {0x4F, 0x27, 0x4D},
    {0x4D, 0x23, 0x4F}, {0x51, 0x28, 0x50}, {0x4E, 0x22, 0x51}, {0x49, 0x2D, 0x52}, {0x4C, 0x2E, 0x53},
    {0xE3, 0x5B, 0x5B}, {0xE7, 0x5C, 0x5C}, {0x65, 0x5D, 0x5D}, {0x66, 0x00, 0x5E}, {0x53, 0x90, 0x45},
    {0x48, 0x13, 0x45}, {0x87, 0x99, 0x00}, {0x88, 0x88, 0x00}, {0x89, 0x3C, 0x00}, {0x8A, 0x97, 0x00},
    {0x8B, 0x98, 0x00}, {0x35, 0xF3, 0x41}, {0x39, 0xF0, 0x3A},
}};

bool IsOneOf(uint32_t value, std::initializer_list<uint32_t> set) {
  for (uint32_t candidate : set)
    if (candidate == value) return true;
  return false;
}

// Finds a line beginning at or after from whose first non-blank text starts with prefix (case-blind).
// Returns the position of the prefix's end, or npos.
size_t FindLineStartingWith(std::u16string_view text, std::u16string_view prefix, size_t from, size_t* lineStart) {
  // Lines are split on LF only, so a CR stays at the end of its line; leading blanks and tabs are
  // skipped before the case-blind compare. For example, "a\n  Key=1" with prefix "key" from 0 sets
  // lineStart to 2 and returns 7. When from falls inside a line, the scan starts there, so only
  // the rest of that line is examined.
  for (size_t line = from; line < text.size();) {
    size_t next = text.find(u'\n', line);
    size_t end = next == std::u16string_view::npos ? text.size() : next;
    size_t first = line;
    while (first < end && (text[first] == u' ' || text[first] == u'\t')) ++first;
    if (end - first >= prefix.size() && win::EqualsNoCase(text.substr(first, prefix.size()), prefix)) {
      if (lineStart) *lineStart = line;
      return first + prefix.size();
    }
    if (next == std::u16string_view::npos) break;
    line = next + 1;
  }
  return std::u16string_view::npos;
}

}  // namespace

void ReadKeyFunctionIni(const SettingsRoot& root, KEY_FUNCTION_DATA& record, std::u16string_view relativePath) {
  CSettingIni ini(root, relativePath);
  // The record is reset first so that members not read below do not keep the caller's earlier
  // values.
  record = KEY_FUNCTION_DATA{};
  // Menu, SubMenu and RepeatType are narrowed to eight bits, so a stored 300 reads back as 44.
  record.Menu = static_cast<uint8_t>(ReadInt(ini, u"Menu", 0));
  record.SubMenu = static_cast<uint8_t>(ReadInt(ini, u"SubMenu", 0));
  record.FuncName = ReadText(ini, u"FuncName", u"NewName");
  record.ProgramPath = ReadText(ini, u"ProgramPath", u"");
  record.FolderPath = ReadText(ini, u"FolderPath", u"");
  record.WebPath = ReadText(ini, u"WebPath", u"");
  record.FileId = ReadInt(ini, u"FileId", 0);
  record.RepeatType = static_cast<uint8_t>(ReadInt(ini, u"RepeatType", 0));
  record.RepeatTime = ReadInt(ini, u"RepeatTime", 0);
  record.Website = ReadInt(ini, u"Website", 0);
  record.TextDelay = ReadInt(ini, u"TextDelay", 0);
  record.TextStr = ReadText(ini, u"TextStr", u"");
  ini.GetStruct(u"MacroData", u"MacroData", record.MacroData);
  record.Disable = ReadInt(ini, u"Disable", 0);
  // A missing KeyID or RestoreID reads as kNoKey, not 0.
  record.KeyID = ReadInt(ini, u"KeyID", kNoKey);
  record.RestoreID = ReadInt(ini, u"RestoreID", kNoKey);
  record.Fn = ReadInt(ini, u"Fn", 0);
  record.Enable = ReadInt(ini, u"Enable", 0);
}

std::vector<KEY_FUNCTION_DATA> ReadKeyFunctionFolder(const SettingsRoot& root, std::u16string_view folder) {
  std::vector<std::u16string> files;
  ListIniFiles(root, files, folder, u".ini", 0);
  // Records are sized to the listing and filled in its order, so records[i] comes from files[i];
  // an empty folder gives an empty vector.
  std::vector<KEY_FUNCTION_DATA> records(files.size());
  for (size_t i = 0; i < files.size(); ++i) ReadKeyFunctionIni(root, records[i], FileInFolder(folder, files[i]));
  return records;
}

void WriteKeyFunctionIni(const SettingsRoot& root, const KEY_FUNCTION_DATA& record, std::u16string_view relativePath) {
  CSettingIni ini(root, relativePath);
  WriteInt(ini, u"Menu", record.Menu);
  WriteInt(ini, u"SubMenu", record.SubMenu);
  WriteText(ini, u"FuncName", record.FuncName.view());
  WriteText(ini, u"ProgramPath", record.ProgramPath.view());
  WriteText(ini, u"FolderPath", record.FolderPath.view());
  WriteText(ini, u"WebPath", record.WebPath.view());
  WriteInt(ini, u"FileId", record.FileId);
  WriteInt(ini, u"RepeatType", record.RepeatType);
  WriteInt(ini, u"RepeatTime", record.RepeatTime);
  WriteInt(ini, u"Website", record.Website);
  WriteInt(ini, u"TextDelay", record.TextDelay);
  WriteText(ini, u"TextStr", record.TextStr.view());
  ini.WriteStruct(u"MacroData", u"MacroData", record.MacroData);
  WriteInt(ini, u"Disable", record.Disable);
  WriteInt(ini, u"KeyID", record.KeyID);
  WriteInt(ini, u"RestoreID", record.RestoreID);
  WriteInt(ini, u"Fn", record.Fn);
  WriteInt(ini, u"Enable", record.Enable);
}

std::u16string ReadMacroTextIni(const SettingsRoot& root, std::u16string_view relativePath) {
  // An unresolved path gives an empty text, as does every failure below, so a missing value cannot
  // be told from an empty one.
  std::optional<std::u16string> path = root.Resolve(relativePath);
  if (!path) return {};
  // A settings file: a link in its place is not followed, as the INI engine does not follow one.
  const std::string posix = win::ToPosixPath(*path);
  std::optional<std::string> bytes = win::ReadPosixFileBytes(posix);
  if (!bytes) {
    win::ReportFileRefusal("ReadMacroTextIni", "refused", posix, errno);
    return {};
  }

  std::u16string text;
  // A leading FF FE byte pair marks UTF-16 little-endian; those two bytes are dropped before
  // conversion. Anything else is read in the ANSI code page.
  if (bytes->size() >= 2 && static_cast<unsigned char>((*bytes)[0]) == 0xFF &&
      static_cast<unsigned char>((*bytes)[1]) == 0xFE) {
    // A Unicode profile file: the INI engine keeps such files in UTF-16.
    text = *win::MultiByteToWide(win::CP_UTF16LE, std::string_view(*bytes).substr(2));
  } else {
    text = win::AnsiToWide(*bytes);
  }

  size_t sectionLine = 0;
  size_t section = FindLineStartingWith(text, u"[TextStr]", 0, &sectionLine);
  if (section == std::u16string::npos) return {};
  // This is a prefix match, but a line such as TextStrX=... is rejected just below, because the
  // next character after optional blanks must be '='.
  size_t keyEnd = FindLineStartingWith(text, u"TextStr", section, nullptr);
  if (keyEnd == std::u16string::npos) return {};
  size_t equals = keyEnd;
  while (equals < text.size() && (text[equals] == u' ' || text[equals] == u'\t')) ++equals;
  if (equals >= text.size() || text[equals] != u'=') return {};
  // The key must lie inside [TextStr]: no other section header may come between them.
  size_t headerLine = 0;
  // This finds the first header after [TextStr]. If it starts before the equals sign, the key
  // belongs to a later section and nothing is returned.
  size_t otherHeader = FindLineStartingWith(text, u"[", section, &headerLine);
  if (otherHeader != std::u16string::npos && headerLine < equals) return {};

  size_t start = equals + 1;
  // The value may span lines; it ends where the next section ([MacroData] when written by the
  // agents) begins.
  size_t nextHeaderLine = text.size();
  // For example, "[TextStr]\r\nTextStr=ab\r\ncd\r\n[MacroData]" gives ab, CR, LF, cd: the text
  // from after the equals sign up to the [MacroData] line, minus one trailing line break.
  size_t found = FindLineStartingWith(text, u"[MacroData]", start, &nextHeaderLine);
  if (found == std::u16string::npos) {
    nextHeaderLine = text.size();
    // Without [MacroData] the value runs to the next header of any kind. With no header at all it
    // runs to the end, because lineStart is written only on a match.
    FindLineStartingWith(text, u"[", start, &nextHeaderLine);
  }
  std::u16string value = text.substr(start, nextHeaderLine - start);
  if (value.ends_with(u"\r\n"))
    value.resize(value.size() - 2);
  else if (value.ends_with(u"\n"))
    value.resize(value.size() - 1);
  return value;
}

uint8_t VirtualKeyToDeviceCode(uint32_t virtualKey, const win::KeyboardLayout& layout) {
  if (virtualKey == 0) return 0;  // no key; the table's 0 column is the Power key's
  uint32_t scan = layout.MapVirtualKey(virtualKey, win::OsMajorVersion() >= 6 ? win::MAPVK_VK_TO_VSC
                                                                              : win::MAPVK_VK_TO_VSC_EX);
  // The scan code was already taken for the original code, so this replacement affects only the
  // table lookups below.
  if (virtualKey == 0xF4) virtualKey = 0xF3;

  // With no scan code, or for the listed codes, the row is chosen by virtual-key code alone, first
  // match winning; an unknown code gives 0.
  if (scan == 0 || IsOneOf(virtualKey, {0x98, 0x97, 0x88, 0x99, 0x3C})) {
    for (const KeyRow& row : kKeyTable)
      if (row.virtualKey == virtualKey) return row.usage;
    return 0;
  }

  // A key counts as extended when the layout maps the scan code with 0xE000 added back to the same
  // virtual key, or when the key is one of the listed codes.
  const bool extended = layout.MapVirtualKey(0xE000 | (scan & 0xFF), win::MAPVK_VSC_TO_VK_EX) == virtualKey ||
                        IsOneOf(virtualKey, {0x24, 0x26, 0x21, 0x25, 0x0C, 0x27, 0x23, 0x28, 0x22, 0x2D, 0x2E});
  uint8_t remembered = 0;
  bool seenFirst = false;
  // For a plain key the first row with the scan code wins, and for an extended key the second. If
  // only one row has that scan code, it is returned; no row gives 0.
  for (const KeyRow& row : kKeyTable) {
    if (row.scan != scan) continue;
    if (!extended) return row.usage;
    if (seenFirst) return row.usage;
    remembered = row.usage;
    seenFirst = true;
  }
  return remembered;
}

uint8_t VirtualKeyToDeviceCode(uint32_t virtualKey) {
  return VirtualKeyToDeviceCode(virtualKey, win::ForegroundKeyboardLayout());
}

}  // namespace qm
