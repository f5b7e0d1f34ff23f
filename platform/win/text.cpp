/*
 * Converts between UTF-16 and 8-bit text. UTF-8 goes through a hand-written decoder and encoder;
 * every other code page goes through an iconv converter cached per page and direction, each with
 * its own mutex. Code page 0 (CP_ACP) is resolved through AnsiCodePage, which reads QUELLMARK_ACP
 * on first use. A conversion fails only when the page has no converter. Otherwise bad input bytes
 * become U+FFFD, or U+00xx on single-byte pages, and characters the page cannot hold become '?'.
 * Case folding works one unit at a time over ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic.
 */
#include "platform/win/text.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace qm::win {
namespace {

// 0 means the page has not been read yet. Storing 0 through SetAnsiCodePage therefore makes the
// next AnsiCodePage read the environment again.
std::atomic<uint32_t> g_acp{0};

uint32_t InitialAnsiCodePage() {
  // The variable must be entirely decimal and lie in 1..65535. For example, "936" gives 936, while
  // "936x", "0" and "70000" all fall back to 1252.
  if (const char* env = std::getenv("QUELLMARK_ACP")) {
    char* end = nullptr;
    unsigned long cp = std::strtoul(env, &end, 10);
    if (end != env && *end == '\0' && cp != 0 && cp <= 0xFFFF) return static_cast<uint32_t>(cp);
  }
  return CP_WINDOWS_1252;
}

struct PageName {
  uint32_t page;
  const char* name;
};

// Pages whose iconv name is not simply "CP<number>".
constexpr PageName kNamedPages[] = {
    {1200, "UTF-16LE"},     {1201, "UTF-16BE"},     {12000, "UTF-32LE"},   {12001, "UTF-32BE"},
    {65001, "UTF-8"},       {65000, "UTF-7"},       {20127, "ASCII"},      {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"},  {28593, "ISO-8859-3"},  {28594, "ISO-8859-4"}, {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},  {28597, "ISO-8859-7"},  {28598, "ISO-8859-8"}, {38598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},  {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"}, {20866, "KOI8-R"},
    {21866, "KOI8-U"},      {51932, "EUC-JP"},      {20932, "EUC-JP"},     {50220, "ISO-2022-JP"},
    {50221, "ISO-2022-JP"}, {50222, "ISO-2022-JP"}, {50225, "ISO-2022-KR"}, {51949, "EUC-KR"},
    {51936, "GB2312"},      {52936, "HZ"},          {54936, "GB18030"},    {936, "GBK"},
    {950, "BIG5"},          {932, "CP932"},         {949, "CP949"},        {10000, "MACINTOSH"},
    {10007, "MAC-CYRILLIC"}, {10029, "MAC-CENTRALEUROPE"}, {10079, "MAC-IS"}, {10081, "MAC-TURKISH"},
    {10006, "MAC-GREEK"},   {20273, "IBM273"},      {20285, "IBM285"},     {20924, "IBM924"},
};

// Only these pages pass an undefined byte through as U+00xx in MultiByteToWide. Every other page
// turns it into U+FFFD.
bool IsSingleBytePage(uint32_t page) {
  return (page >= 1250 && page <= 1258) || page == 874 || page == 437 || page == 850 || page == 852 ||
         page == 866 || (page >= 28591 && page <= 28605) || page == 20127 || page == 20866 ||
         page == 21866 || page == 10000;
}

// One converter per (direction, page), made once; iconv_t is not thread-safe, so each has a lock.
struct Converter {
  std::mutex lock;
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  ~Converter() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
};

// The key puts the page above a direction bit; for example, page 1252 toward UTF-16 is (1252 << 1)
// | 1 = 2505. A failed iconv_open stays in the table, so later calls for that key return nullptr
// without trying to open it again.
Converter* GetConverter(uint32_t page, bool toWide) {
  static std::mutex tableLock;
  static std::unordered_map<uint64_t, std::unique_ptr<Converter>> table;
  std::string name = IconvName(page);
  if (name.empty()) return nullptr;
  uint64_t key = (static_cast<uint64_t>(page) << 1) | (toWide ? 1 : 0);
  // The table lock covers only the lookup and creation. The converter's own lock guards its use.
  std::lock_guard<std::mutex> guard(tableLock);
  auto& slot = table[key];
  if (!slot) {
    slot = std::make_unique<Converter>();
    slot->cd = toWide ? iconv_open("UTF-16LE", name.c_str()) : iconv_open(name.c_str(), "UTF-16LE");
  }
  return slot->cd == reinterpret_cast<iconv_t>(-1) ? nullptr : slot.get();
}

// A supplementary character becomes a surrogate pair. For example, U+1F600 minus 0x10000 is
// 0xF600, which gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  } else {
    out += static_cast<char16_t>(cp);
  }
}

// Decodes one UTF-8 sequence at bytes[i]; returns its length, or 0 when it is malformed.
size_t DecodeUtf8(std::string_view bytes, size_t i, char32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) { cp = c; return 1; }
  size_t len;
  char32_t min;
  // For example, C3 A9 gives len 2 and cp = 0x03 << 6 | 0x29 = 0xE9. Lead bytes C0, C1 and F5–FF
  // fall to the final else and are rejected at once.
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; min = 0x10000; }
  else return 0;
  if (i + len > bytes.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800. The other
  // checks reject ED A0 80 (U+D800) and anything above U+10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return 0;
  return len;
}

}  // namespace

uint32_t AnsiCodePage() {
  uint32_t cp = g_acp.load(std::memory_order_relaxed);
  if (cp == 0) {
    cp = InitialAnsiCodePage();
    g_acp.store(cp, std::memory_order_relaxed);
  }
  return cp;
}

void SetAnsiCodePage(uint32_t codePage) { g_acp.store(codePage, std::memory_order_relaxed); }

std::string IconvName(uint32_t codePage) {
  // CP_ACP is resolved here too, so IsCodePageSupported(CP_ACP) checks the page actually in use.
  // Examples: 28592 maps to "ISO-8859-2" through the table, 1251 maps to "CP1251", and a page in
  // neither list maps to empty.
  if (codePage == CP_ACP) codePage = AnsiCodePage();
  for (const auto& entry : kNamedPages)
    if (entry.page == codePage) return entry.name;
  if ((codePage >= 1250 && codePage <= 1258) || codePage == 874 || codePage == 437 || codePage == 850 ||
      codePage == 852 || codePage == 855 || codePage == 857 || codePage == 860 || codePage == 861 ||
      codePage == 862 || codePage == 863 || codePage == 864 || codePage == 865 || codePage == 866 ||
      codePage == 869 || codePage == 737 || codePage == 775 || codePage == 1361)
    return "CP" + std::to_string(codePage);
  return {};
}

bool IsCodePageSupported(uint32_t codePage) { return GetConverter(codePage, true) != nullptr; }

std::optional<std::u16string> MultiByteToWide(uint32_t codePage, std::string_view bytes) {
  if (codePage == CP_ACP) codePage = AnsiCodePage();
  // UTF-8 never reaches iconv, so it is handled even on a machine whose iconv lacks it.
  if (codePage == CP_UTF8) return Utf8ToUtf16(bytes);
  Converter* conv = GetConverter(codePage, true);
  if (!conv) return std::nullopt;
  const bool singleByte = IsSingleBytePage(codePage);
  std::u16string out;
  out.reserve(bytes.size());
  std::lock_guard<std::mutex> guard(conv->lock);
  // The converter is shared between calls. Resetting it drops any shift state a previous stateful
  // conversion left behind.
  iconv(conv->cd, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char buffer[4096];
  while (inLeft > 0) {
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    size_t rc = iconv(conv->cd, &in, &inLeft, &outPtr, &outLeft);
    // iconv writes UTF-16LE, low byte first. Each pair of bytes is joined into one unit; a
    // 4096-byte buffer holds up to 2048 units per round.
    for (char* p = buffer; p + 1 < outPtr; p += 2)
      out += static_cast<char16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
    if (rc == static_cast<size_t>(-1)) {
      // E2BIG only means the buffer filled. Its contents have already been appended, so the loop
      // simply runs iconv again.
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL (a truncated sequence at the end): replace one byte and go on.
      unsigned char bad = static_cast<unsigned char>(*in);
      out += singleByte ? static_cast<char16_t>(bad) : u'\uFFFD';
      ++in;
      --inLeft;
      // After a skipped byte the converter is reset, so no partial sequence carries over into the
      // next round.
      iconv(conv->cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  return out;
}

std::optional<std::string> WideToMultiByte(uint32_t codePage, std::u16string_view text) {
  if (codePage == CP_ACP) codePage = AnsiCodePage();
  if (codePage == CP_UTF8) return Utf16ToUtf8(text);
  Converter* conv = GetConverter(codePage, false);
  if (!conv) return std::nullopt;
  std::string le;
  // The text is laid out as UTF-16LE bytes, matching the "UTF-16LE" side of the converter opened
  // in GetConverter.
  le.reserve(text.size() * 2);
  for (char16_t c : text) {
    le += static_cast<char>(c & 0xFF);
    le += static_cast<char>(c >> 8);
  }
  std::string out;
  out.reserve(text.size());
  std::lock_guard<std::mutex> guard(conv->lock);
  iconv(conv->cd, nullptr, nullptr, nullptr, nullptr);
  char* in = le.data();
  size_t inLeft = le.size();
  char buffer[4096];
  while (inLeft > 0) {
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    size_t rc = iconv(conv->cd, &in, &inLeft, &outPtr, &outLeft);
    out.append(buffer, static_cast<size_t>(outPtr - buffer));
    if (rc == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // A character the page cannot hold (or a lone surrogate): '?' for the whole unit or pair.
      size_t skip = 2;
      if (inLeft >= 4) {
        char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(in[0]) | (static_cast<unsigned char>(in[1]) << 8));
        char16_t next = static_cast<char16_t>(static_cast<unsigned char>(in[2]) | (static_cast<unsigned char>(in[3]) << 8));
        // A valid high/low surrogate pair stands for one character, so all four bytes are skipped
        // for a single '?'. A lone unit skips two bytes.
        if (unit >= 0xD800 && unit < 0xDC00 && next >= 0xDC00 && next < 0xE000) skip = 4;
      }
      // This bounds the skip to what remains, in case iconv stopped with only part of a unit left.
      if (skip > inLeft) skip = inLeft;
      out += '?';
      in += skip;
      inLeft -= skip;
      iconv(conv->cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp;
    size_t len = DecodeUtf8(utf8, i, cp);
    if (len == 0) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    AppendUtf16(out, cp);
    i += len;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is then encoded
    // as F0 9F 98 80.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;  // a lone surrogate
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp;
    size_t len = DecodeUtf8(bytes, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::u16string AnsiToWide(std::string_view bytes) {
  // This tries the configured page first, then Windows-1252. If neither has a converter, each byte
  // becomes the character with the same number.
  if (auto text = MultiByteToWide(CP_ACP, bytes)) return *std::move(text);
  if (auto text = MultiByteToWide(CP_WINDOWS_1252, bytes)) return *std::move(text);
  std::u16string latin1;
  for (char c : bytes) latin1 += static_cast<char16_t>(static_cast<unsigned char>(c));
  return latin1;
}

std::string WideToAnsi(std::u16string_view text) {
  if (auto bytes = WideToMultiByte(CP_ACP, text)) return *std::move(bytes);
  if (auto bytes = WideToMultiByte(CP_WINDOWS_1252, text)) return *std::move(bytes);
  std::string latin1;
  // In the last resort, only units below 0x100 survive as a byte; everything else becomes '?'.
  for (char16_t c : text) latin1 += c < 0x100 ? static_cast<char>(c) : '?';
  return latin1;
}

char16_t ToUpper(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  if (c < 0xE0) return c;
  // Latin-1 supplement, Greek and Cyrillic: the ranges profile and file names are likely to use.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<char16_t>(c - 32);
  // Latin Extended-A mostly pairs an even upper case with an odd lower case (0x101 → 0x100). The
  // runs 0x139–0x148 and 0x179–0x17E are shifted by one, with the lower case on even numbers
  // (0x13A → 0x139). The three excluded letters have no partner here.
  if (c >= 0x100 && c <= 0x17F && (c & 1) && c != 0x131 && c != 0x138 && c != 0x149) {
    if (!(c >= 0x139 && c <= 0x148) && !(c >= 0x179 && c <= 0x17E)) return static_cast<char16_t>(c - 1);
  }
  if (c >= 0x139 && c <= 0x148 && !(c & 1)) return static_cast<char16_t>(c - 1);
  if (c >= 0x179 && c <= 0x17E && !(c & 1)) return static_cast<char16_t>(c - 1);
  // Final sigma 0x3C2 is left alone. The others map down by 32, for example α 0x3B1 → Α 0x391.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 32);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 32);
  // The Cyrillic letters 0x450–0x45F lie 80 above their upper cases 0x400–0x40F.
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
  return c;
}

char16_t ToLower(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
  if (c < 0xC0) return c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A pairs an upper-case letter with the next code point.
    char16_t lower = static_cast<char16_t>(c + 1);
    // The lower case is accepted only when folding it back up gives c. This keeps ToLower
    // consistent with the pairing rules of ToUpper.
    return ToUpper(lower) == c ? lower : c;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return static_cast<char16_t>(c + 32);
  if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 32);
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 80);
  return c;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && ToUpper(a[i]) != ToUpper(b[i])) return false;
  return true;
}

int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    char16_t x = ToUpper(a[i]), y = ToUpper(b[i]);
    // Units are compared by their upper-case numbers. When one string is a prefix of the other,
    // the shorter one sorts first, for example "ab" before "abc".
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::u16string ToLower(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) c = ToLower(c);
  return out;
}

}  // namespace qm::win
