/*
 * Pure helpers of the updater. They turn agent firmware answers into a model and hexadecimal text,
 * parse and compare dotted software versions and hexadecimal firmware versions, read the status
 * button's rectangle from skin text, and map Windows program names to Linux executables through a
 * fixed table. IsNewerVersion builds on ParseVersion, and ProgramPath builds on
 * ExecutableForProgram; no function keeps state between calls.
 */
#include "updater/version_check.h"

#include <limits>

#include "platform/win/files.h"
#include "platform/win/text.h"

namespace qm {

namespace {

constexpr size_t kMaxVersionComponents = 8;
// Clamping each component here keeps value * 10 + 9 well inside uint32_t, so a long run of digits
// saturates instead of wrapping.
constexpr uint32_t kMaxVersionComponent = 999999;

struct ProgramName {
  std::u16string_view windows;
  const char* linux;
};
// Each entry pairs a case-blind Windows program name with the Linux executable that
// ExecutableForProgram returns for it.
constexpr ProgramName kPrograms[] = {
    {u"FWUpdate_PW6.exe", "FWUpdate_PW6"}, {u"FWUpdate_PL3.exe", "FWUpdate_PL3"},
    {u"FWUpdate_PX4.exe", "FWUpdate_PX4"}, {u"FWUpdate_PB8.exe", "FWUpdate_PB8"},
    {u"PB8HID.exe", "PB8HID"},             {u"PW6HID.exe", "PW6HID"},
    {u"PL3HID.exe", "PL3HID"},             {u"PX4HID.exe", "PX4HID"},
    {u"Quellmark VOX Software.exe", "Quellmark VOX Software"},
};

}  // namespace

std::optional<ModelIndex> ModelOfDeviceKind(win::LPARAM kind) {
  // Device kinds do not follow the enum order, so each one is mapped explicitly; kind 0 gives
  // kPB8, not kPW6.
  switch (kind) {
    case 2: return kPW6;
    case 1: return kPL3;
    case 3: return kPX4;
    case 0: return kPB8;
    default: return std::nullopt;
  }
}

std::u16string FirmwareText(win::WPARAM version) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  std::u16string text;
  // The loop emits the lowest nibble first and inserts it at the front, so 0x1a3 yields "1a3". The
  // do-while makes 0 yield "0" rather than an empty text.
  do {
    text.insert(text.begin(), kDigits[version & 0xF]);
    version >>= 4;
  } while (version != 0);
  return text;
}

std::vector<uint32_t> ParseVersion(std::u16string_view text) {
  std::vector<uint32_t> parts;
  if (text.empty()) return parts;
  size_t start = 0;
  while (parts.size() < kMaxVersionComponents) {
    const size_t dot = text.find(u'.', start);
    const std::u16string_view part = text.substr(start, dot == std::u16string_view::npos ? text.npos : dot - start);
    uint32_t value = 0;
    for (char16_t c : part) {
      // Reading stops at the first non-digit, so "10b" reads as 10 and "x" reads as 0; a trailing
      // dot as in "1." adds a final 0 component.
      if (c < u'0' || c > u'9') break;
      value = std::min<uint32_t>(value * 10 + static_cast<uint32_t>(c - u'0'), kMaxVersionComponent);
    }
    parts.push_back(value);
    if (dot == std::u16string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool IsNewerVersion(std::u16string_view installed, std::u16string_view published) {
  const std::vector<uint32_t> a = ParseVersion(installed);
  const std::vector<uint32_t> b = ParseVersion(published);
  // The shorter version is padded with zeros. With installed "1.9" and published "1.10", index 1
  // compares 9 with 10, so the result is true.
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const uint32_t x = i < a.size() ? a[i] : 0;
    const uint32_t y = i < b.size() ? b[i] : 0;
    if (x != y) return y > x;
  }
  return false;
}

std::optional<uint32_t> ParseFirmwareVersion(std::u16string_view text) {
  while (!text.empty() && (text.front() == u' ' || text.front() == u'\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == u' ' || text.back() == u'\t')) text.remove_suffix(1);
  // At most eight hexadecimal digits always fit in 32 bits, so the loop cannot overflow. Spaces
  // and tabs are trimmed first.
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char16_t c : text) {
    uint32_t digit;
    if (c >= u'0' && c <= u'9') digit = c - u'0';
    else if (c >= u'a' && c <= u'f') digit = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F') digit = c - u'A' + 10;
    else return std::nullopt;
    value = value * 16 + digit;
  }
  return value;
}

bool ParseSkinRect(std::u16string_view text, win::RECT* rect) {
  const size_t comma = text.find(u',');
  // With a comma, only the text after it is read. Without one, the whole text is parsed as the
  // fields.
  if (comma != std::u16string_view::npos) text.remove_prefix(comma + 1);
  int64_t values[4] = {0, 0, 0, 0};
  for (int64_t& value : values) {
    if (text.empty()) break;
    const size_t end = text.find(u',');
    std::u16string_view field = text.substr(0, end);
    text.remove_prefix(end == std::u16string_view::npos ? text.size() : end + 1);
    while (!field.empty() && field.front() == u' ') field.remove_prefix(1);
    bool negative = false;
    if (!field.empty() && (field.front() == u'-' || field.front() == u'+')) {
      negative = field.front() == u'-';
      field.remove_prefix(1);
    }
    for (char16_t c : field) {
      if (c < u'0' || c > u'9') break;
      value = value * 10 + (c - u'0');
      // This check runs after each digit, so an oversized field fails before int64_t could
      // overflow.
      if (value > std::numeric_limits<int32_t>::max()) return false;
    }
    if (negative) value = -value;
  }
  // For "skin,10, 20,30,40" the values are 10, 20, 30 and 40, giving right 40 and bottom 60.
  const int64_t right = values[0] + values[2];
  const int64_t bottom = values[1] + values[3];
  if (right < std::numeric_limits<int32_t>::min() || right > std::numeric_limits<int32_t>::max() ||
      bottom < std::numeric_limits<int32_t>::min() || bottom > std::numeric_limits<int32_t>::max())
    return false;
  *rect = {static_cast<int32_t>(values[0]), static_cast<int32_t>(values[1]), static_cast<int32_t>(right),
           static_cast<int32_t>(bottom)};
  return true;
}

std::optional<std::string> ExecutableForProgram(std::u16string_view programName) {
  for (const ProgramName& program : kPrograms)
    if (win::EqualsNoCase(program.windows, programName)) return std::string(program.linux);
  return std::nullopt;
}

std::optional<std::string> ProgramPath(std::u16string_view windowsPath) {
  const size_t cut = windowsPath.find_last_of(u"\\/");
  const std::u16string_view name = cut == std::u16string_view::npos ? windowsPath : windowsPath.substr(cut + 1);
  std::optional<std::string> executable = ExecutableForProgram(name);
  // A bare name with no separator fails even when it is in the table, because there is no folder
  // to resolve.
  if (!executable || cut == std::u16string_view::npos) return std::nullopt;
  std::string folder = win::ToPosixPath(windowsPath.substr(0, cut));
  return (folder.empty() ? std::string() : folder) + "/" + *executable;
}

}  // namespace qm
