/*
 * Converts text between encodings that XML declarations and HTML meta tags name, and decodes UTF-8
 * quickly for the document loader. CodePageFromName maps a name to a code page through a hash
 * table built once over kCodePageNames. Convert uses it to pick a path: UTF-32 to UTF-8 or UTF-16
 * and back are coded here with the per-character encoders and decoders, while every other pair
 * goes through the platform's multibyte conversions, passing through UTF-16 between two 8-bit
 * pages. Emit either reports the length a result needs or copies it up to a capacity. The xml part
 * decodes UTF-8 into UTF-16 thirty-two bytes a step, using an AVX2 build when the processor has
 * it, and finds zero units in UTF-16 text.
 */
#include "agents/core/xml/xml_encoding.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include <emmintrin.h>

#include "agents/core/xml/xml_text_util.h"
#include "platform/dsp/cpu.h"
#include "platform/win/text.h"

namespace qm {
namespace {

// One name of a code page; a page with several names has one entry per name, and entries of a page
// sit together.
struct CodePageName {
  int32_t page;
  std::string_view name;
};

// Encoding names of declarations and HTML meta tags, lower case, by code page.
constexpr CodePageName kCodePageNames[] = {
    {37, "ebcdic-cp-us"},
    {420, "x-ebcdic-arabic"},
    {437, "437"}, {437, "codepage437"}, {437, "cp437"}, {437, "cspc8"}, {437, "ibm437"},
    {708, "asmo-708"},
    {720, "dos-720"},
    {737, "ibm737"},
    {775, "cp500"}, {775, "ibm775"},
    {850, "ibm850"},
    {852, "cp852"}, {852, "ibm852"},
    {857, "ibm857"},
    {861, "ibm861"},
    {862, "dos-862"},
    {866, "cp866"}, {866, "ibm866"},
    {869, "ibm869"},
    {870, "cp870"},
    {874, "dos-874"}, {874, "iso-8859-11"}, {874, "tis-620"}, {874, "windows-874"},
    {875, "x-ebcdic-greekmodern"},
    {932, "csshiftjis"}, {932, "cswindows31j"}, {932, "ms_kanji"}, {932, "shift-jis"},
    {932, "shift_jis"}, {932, "x-ms-cp932"}, {932, "x-sjis"},
    {936, "chinese"}, {936, "cn-gb"}, {936, "csgb2312"}, {936, "csgb231280"},
    {936, "csiso58gb231280"}, {936, "gb2312"}, {936, "gb2312-80"}, {936, "gb231280"},
    {936, "gb_2312-80"}, {936, "gbk"}, {936, "iso-ir-58"},
    {949, "csksc56011987"}, {949, "euc-kr"}, {949, "iso-ir-149"}, {949, "korean"},
    {949, "ks_c_5601"}, {949, "ks_c_5601-1987"}, {949, "ks_c_5601-1989"}, {949, "ks_c_5601_1987"},
    {949, "ksc5601"}, {949, "ksc_5601"},
    {950, "big5"}, {950, "cn-big5"}, {950, "csbig5"}, {950, "x-x-big5"},
    {1026, "cp1026"},
    {1140, "x-ebcdic-cp-us-euro"},
    {1142, "x-ebcdic-denmarknorway-euro"},
    {1143, "x-ebcdic-finlandsweden-euro"}, {1143, "x-ebcdic-france"}, {1143, "x-ebcdic-germany-euro"},
    {1144, "x-ebcdic-italy-euro"},
    {1145, "x-ebcdic-spain-euro"},
    {1146, "x-ebcdic-uk-euro"},
    {1147, "x-ebcdic-france-euro"},
    {1148, "x-ebcdic-international-euro"},
    {1149, "x-ebcdic-icelandic-euro"},
    {1200, "unicode"}, {1200, "utf-16"},
    {1201, "unicodefffe"},
    {1250, "windows-1250"}, {1250, "x-cp1250"},
    {1251, "windows-1251"}, {1251, "x-cp1251"},
    {1252, "iso-ir-6"}, {1252, "us"}, {1252, "windows-1252"}, {1252, "x-ansi"},
    {1253, "windows-1253"},
    {1254, "windows-1254"},
    {1255, "iso_8859-8-i"}, {1255, "windows-1255"},
    {1256, "cp1256"}, {1256, "windows-1256"},
    {1257, "windows-1257"},
    {1258, "windows-1258"},
    {1361, "johab"},
    {10000, "macintosh"},
    {10001, "x-mac-japanese"},
    {10002, "x-mac-chinesetrad"},
    {10003, "x-mac-korean"},
    {10004, "x-mac-arabic"},
    {10005, "x-mac-hebrew"},
    {10006, "x-mac-greek"},
    {10007, "x-mac-cyrillic"},
    {10008, "x-mac-chinesesimp"},
    {10029, "x-mac-ce"},
    {10079, "x-mac-icelandic"},
    {10081, "x-mac-turkish"},
    {20000, "x-chinese-cns"},
    {20002, "x-chinese-eten"},
    {20105, "x-ia5"},
    {20106, "x-ia5-german"},
    {20107, "x-ia5-swedish"},
    {20108, "x-ia5-norwegian"},
    {20127, "ansi_x3.4-1968"}, {20127, "ansi_x3.4-1986"}, {20127, "ascii"}, {20127, "cp367"},
    {20127, "csascii"}, {20127, "ibm367"}, {20127, "iso-ir-6us"}, {20127, "iso646-us"},
    {20127, "iso_646.irv:1991"}, {20127, "us-ascii"},
    {20273, "x-ebcdic-germany"},
    {20277, "x-ebcdic-denmarknorway"},
    {20278, "x-ebcdic-finlandsweden"},
    {20280, "x-ebcdic-italy"},
    {20284, "x-ebcdic-spain"},
    {20285, "x-ebcdic-uk"},
    {20290, "x-ebcdic-japanesekatakana"},
    {20423, "x-ebcdic-greek"},
    {20424, "x-ebcdic-hebrew"},
    {20833, "x-ebcdic-koreanextended"},
    {20838, "x-ebcdic-thai"},
    {20866, "cskoi8r"}, {20866, "koi"}, {20866, "koi8"}, {20866, "koi8-r"}, {20866, "koi8r"},
    {20873, "x-ebcdic-icelandic"},
    {20880, "x-ebcdic-cyrillicrussian"},
    {20905, "x-ebcdic-turkish"},
    {21025, "x-ebcdic-cyrillicserbianbulgarian"},
    {21866, "koi8-ru"}, {21866, "koi8-u"},
    {28591, "cp819"}, {28591, "ibm819"}, {28591, "iso-8859-1"}, {28591, "iso-ir-100"},
    {28591, "iso8859-1"}, {28591, "iso_8859-1"}, {28591, "iso_8859-1:1987"}, {28591, "l1"},
    {28591, "latin1"},
    {28592, "csisolatin2"}, {28592, "iso-8859-2"}, {28592, "iso-ir-101"}, {28592, "iso8859-2"},
    {28592, "iso_8859-2"}, {28592, "iso_8859-2:1987"}, {28592, "l2"}, {28592, "latin2"},
    {28593, "csiso"}, {28593, "iso-8859-3"}, {28593, "iso-ir-109"}, {28593, "iso_8859-3"},
    {28593, "iso_8859-3:1988"}, {28593, "l3"}, {28593, "latin3"},
    {28594, "csisolatin4"}, {28594, "iso-8859-4"}, {28594, "iso-ir-110"}, {28594, "iso_8859-4"},
    {28594, "iso_8859-4:1988"}, {28594, "l4"}, {28594, "latin4"},
    {28595, "csisolatin5"}, {28595, "csisolatincyrillic"}, {28595, "cyrillic"}, {28595, "iso-8859-5"},
    {28595, "iso-ir-144"}, {28595, "iso_8859-5"}, {28595, "iso_8859-5:1988"}, {28595, "l5"},
    {28596, "arabic"}, {28596, "csisolatinarabic"}, {28596, "ecma-114"}, {28596, "iso-8859-6"},
    {28596, "iso-ir-127"}, {28596, "iso_8859-6"}, {28596, "iso_8859-6:1987"},
    {28597, "csisolatingreek"}, {28597, "ecma-118"}, {28597, "elot_928"}, {28597, "greek"},
    {28597, "greek8"}, {28597, "iso-8859-7"}, {28597, "iso-ir-126"}, {28597, "iso_8859-7"},
    {28597, "iso_8859-7:1987"},
    {28598, "csisolatinhebrew"}, {28598, "hebrew"}, {28598, "iso-8859-8"}, {28598, "iso-ir-138"},
    {28598, "iso_8859-8"}, {28598, "iso_8859-8:1988"}, {28598, "visual"},
    {28599, "iso-8859-9"}, {28599, "iso-ir-148"}, {28599, "iso_8859-9"}, {28599, "iso_8859-9:1989"},
    {28599, "latin5"},
    {28605, "iso-8859-15"}, {28605, "iso_8859-15"}, {28605, "l9"}, {28605, "latin9"},
    {29001, "x-europa"},
    {38598, "iso-8859-8-i"}, {38598, "logical"},
    {50220, "iso-2022-jp"},
    {50221, "_iso-2022-jp"}, {50221, "csiso2022jp"},
    {50222, "_iso-2022-jp$sio"},
    {50225, "csiso2022kr"}, {50225, "iso-2022-kr"},
    {50930, "x-ebcdic-japaneseandkana"},
    {50933, "x-ebcdic-japaneseanduscanada"}, {50933, "x-ebcdic-koreanandkoreanextended"},
    {50935, "x-ebcdic-simplifiedchinese"},
    {50937, "x-ebcdic-traditionalchinese"},
    {50939, "x-ebcdic-japaneseandjapaneselatin"},
    {51932, "cseucpkdfmtjapanese"}, {51932, "euc-jp"},
    {51932, "extended_unix_code_packed_format_for_japanese"}, {51932, "x-euc"}, {51932, "x-euc-jp"},
    {51936, "euc-cn"}, {51936, "x-euc-cn"},
    {51949, "cseuckr"},
    {52936, "hz-gb-2312"},
    {57002, "x-iscii-de"},
    {57003, "x-iscii-be"},
    {57004, "x-iscii-ta"},
    {57005, "x-iscii-te"},
    {57006, "x-iscii-as"},
    {57007, "x-iscii-or"},
    {57008, "x-iscii-ka"},
    {57009, "x-iscii-ma"},
    {57010, "x-iscii-gu"},
    {57011, "x-iscii-pa"},
    {65000, "csunicode11utf7"}, {65000, "unicode-1-1-utf-7"}, {65000, "utf-7"},
    {65000, "x-unicode-2-0-utf-7"},
    {65001, "unicode-1-1-utf-8"}, {65001, "unicode-2-0-utf-8"}, {65001, "utf-8"},
    {65001, "x-unicode-2-0-utf-8"},
};

// Chains stay short at this bucket count: the table holds a few hundred names.
constexpr size_t kBucketCount = 150;
// Names of this length or longer are never looked up, so the lower-case copy in CodePageFromName
// fits on the stack.
constexpr size_t kMaxNameLength = 100;

// Sums the character codes modulo kBucketCount, which works on both the char table names and the
// char16_t lookup names. Example: "utf-8" is 117+116+102+45+56 = 436, and 436 % 150 = 136. Case
// matters, so a lookup must lower-case its name first.
template <typename Char>
constexpr size_t BucketOf(const Char* name, size_t n) {
  size_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<size_t>(name[i]);
  return sum % kBucketCount;
}

// The hash table: per bucket, the table's entries in table order (first index, then a chain).
struct NameTable {
  // head holds the first entry index of each bucket and next links each entry to the following one
  // in its bucket; -1 ends a chain. int16_t is wide enough because the table has fewer than 32768
  // entries.
  std::array<int16_t, kBucketCount> head{};
  std::array<int16_t, std::size(kCodePageNames)> next{};
  NameTable() {
    head.fill(-1);
    next.fill(-1);
    // tail tracks the last entry placed in each bucket, so each new entry is appended in O(1) and
    // every chain keeps table order.
    std::array<int16_t, kBucketCount> tail{};
    tail.fill(-1);
    for (size_t i = 0; i < std::size(kCodePageNames); ++i) {
      const auto name = kCodePageNames[i].name;
      const size_t bucket = BucketOf(name.data(), name.size());
      // The first entry of a bucket becomes its head; any later one is linked after the previous
      // tail.
      if (tail[bucket] < 0) head[bucket] = static_cast<int16_t>(i);
      else next[static_cast<size_t>(tail[bucket])] = static_cast<int16_t>(i);
      tail[bucket] = static_cast<int16_t>(i);
    }
  }
};

// Built on the first lookup, not at load time; the language initialises function-local statics
// once, even with several threads.
const NameTable& Table() {
  static const NameTable table;
  return table;
}

// Page 0 stands for the ANSI code page here, and also for any name CodePageFromName does not know.
uint32_t PlatformPage(int32_t page) {
  return page == 0 ? win::CP_ACP : static_cast<uint32_t>(page);
}

// True for both UTF-16 byte orders. The platform converters below are never called with these
// pages.
bool IsUtf16Page(int32_t page) { return page == kXmlCodePageUtf16 || page == kXmlCodePageUtf16BE; }

// The source as UTF-16 code units, for the 8-bit rows of the conversion table.
std::u16string Widen(int32_t page, std::string_view bytes) {
  // A failed platform conversion gives empty text, which the caller then converts on as empty.
  if (auto wide = win::MultiByteToWide(PlatformPage(page), bytes)) return *std::move(wide);
  return {};
}

// When destination is null or capacity is not positive, returns the units the result needs, so a
// caller can size a buffer. Otherwise it copies at most capacity units of the type Unit and
// returns how many; a longer result is cut without notice.
template <typename Unit>
int32_t Emit(const std::basic_string<Unit>& out, void* destination, int32_t capacity) {
  if (destination == nullptr || capacity <= 0) return static_cast<int32_t>(out.size());
  const size_t n = std::min(out.size(), static_cast<size_t>(capacity));
  std::copy_n(out.data(), n, static_cast<Unit*>(destination));
  return static_cast<int32_t>(n);
}

// Counted on both sides of a conversion; Convert treats a rise in the count as a substituted
// character.
size_t CountQuestionMarks(std::string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '?')); }
size_t CountQuestionMarks(std::u16string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), u'?')); }

}  // namespace

// Returns 0 for an empty name, -1 for an unknown or overlong one, and otherwise the code page. A
// name that starts with "UTF-32" in exactly that case matches UTF-32 before any lookup, whatever
// follows the prefix.
int32_t CXmlTextEncoding::CodePageFromName(std::u16string_view name) {
  if (name.empty()) return 0;
  if (name.size() >= 6 && name.substr(0, 6) == u"UTF-32") return kXmlCodePageUtf32;
  // Checked before the copy: lower has room for kMaxNameLength units only.
  if (name.size() >= kMaxNameLength) return -1;
  char16_t lower[kMaxNameLength];
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    // Only ASCII capitals are lowered, matching the lower-case table. Other units pass unchanged
    // and so never equal a table name.
    lower[i] = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  }
  const NameTable& table = Table();
  // Walks the chain of the bucket that the lowered name hashes to. The hash is computed on lower,
  // not on name, so "UTF-8" and "utf-8" land in the same bucket.
  for (int16_t i = table.head[BucketOf(lower, name.size())]; i >= 0; i = table.next[static_cast<size_t>(i)]) {
    const auto& entry = kCodePageNames[static_cast<size_t>(i)];
    // A length check first, because std::equal over the table name would not notice a longer
    // lookup name.
    if (entry.name.size() != name.size()) continue;
    // Compares the table's char units as unsigned bytes against the UTF-16 units, unit by unit.
    if (std::equal(entry.name.begin(), entry.name.end(), lower,
                   [](char a, char16_t b) { return static_cast<char16_t>(static_cast<unsigned char>(a)) == b; }))
      return entry.page;
  }
  return -1;
}

// Together with NameAt, this lets a caller list every name in table order.
size_t CXmlTextEncoding::NameCount() { return std::size(kCodePageNames); }

// An index past the end gives an empty name and leaves *codePage untouched.
std::string_view CXmlTextEncoding::NameAt(size_t index, int32_t* codePage) {
  if (index >= std::size(kCodePageNames)) return {};
  if (codePage) *codePage = kCodePageNames[index].page;
  return kCodePageNames[index].name;
}

// Converts sourceLength units of source, whose unit size follows sourceEncoding: 4 bytes for
// UTF-32, 2 for UTF-16, 1 otherwise. The result is in the units of targetEncoding and leaves
// through Emit, so a null destination returns the size needed. Returns 0 for empty input, a pair
// it does not handle or a failed platform conversion. usedDefaultChar is reset first, so it always
// describes this call only.
int32_t CXmlTextEncoding::Convert(void* destination) {
  usedDefaultChar = false;
  if (source == nullptr || sourceLength <= 0) return 0;
  int32_t from = CodePageFromName(sourceEncoding);
  int32_t to = CodePageFromName(targetEncoding);
  if (from < 0) from = 0;  // an unknown name is the ANSI code page
  if (to < 0) to = 0;
  const size_t n = static_cast<size_t>(sourceLength);

  // UTF-32 goes only to UTF-8 or UTF-16, one code point at a time; any other target returns 0.
  if (from == kXmlCodePageUtf32) {
    const auto* units = static_cast<const char32_t*>(source);
    if (to == kXmlCodePageUtf8) {
      std::string out;
      for (size_t i = 0; i < n; ++i) {
        char buffer[4];
        // The encoder returns 1 to 4 bytes. Example: U+00E9 gives 0xC3 0xA9.
        out.append(buffer, static_cast<size_t>(EncodeUtf8Char(units[i], buffer)));
      }
      return Emit(out, destination, destinationCapacity);
    }
    if (to == kXmlCodePageUtf16) {
      std::u16string out;
      for (size_t i = 0; i < n; ++i) {
        char16_t buffer[2];
        out.append(buffer, static_cast<size_t>(EncodeUtf16Char(units[i], buffer)));
      }
      return Emit(out, destination, destinationCapacity);
    }
    return 0;
  }

  // A UTF-16 source is always read in native byte order.
  if (from == kXmlCodePageUtf16) {
    const auto* units = static_cast<const char16_t*>(source);
    if (to == kXmlCodePageUtf32) {
      std::u32string out;
      for (size_t pos = 0; pos < n;) {
        const int32_t cp = DecodeUtf16Char(units, n, &pos);
        // A unit the decoder cannot pair becomes '?'.
        out += cp < 0 ? U'?' : static_cast<char32_t>(cp);
      }
      return Emit(out, destination, destinationCapacity);
    }
    // UTF-16 to UTF-16, in either byte order, is not converted.
    if (IsUtf16Page(to)) return 0;
    const std::u16string_view text(units, n);
    auto bytes = win::WideToMultiByte(PlatformPage(to), text);
    if (!bytes) return 0;
    // The platform layer does not report its substitutions; a '?' more than the source held is one.
    if (to != kXmlCodePageUtf8) usedDefaultChar = CountQuestionMarks(*bytes) > CountQuestionMarks(text);
    return Emit(*bytes, destination, destinationCapacity);
  }

  // 8-bit source.
  if (IsUtf16Page(from)) return 0;
  const std::string_view bytes(static_cast<const char*>(source), n);
  if (to == kXmlCodePageUtf16) {
    auto wide = win::MultiByteToWide(PlatformPage(from), bytes);
    return wide ? Emit(*wide, destination, destinationCapacity) : 0;
  }
  // UTF-8 to UTF-32 is decoded here because the platform has no UTF-32 page. Malformed sequences
  // become '?'.
  if (from == kXmlCodePageUtf8 && to == kXmlCodePageUtf32) {
    std::u32string out;
    for (size_t pos = 0; pos < n;) {
      const int32_t cp = DecodeUtf8Char(bytes.data(), n, &pos);
      out += cp < 0 ? U'?' : static_cast<char32_t>(cp);
    }
    return Emit(out, destination, destinationCapacity);
  }
  // Two 8-bit pages: the bytes are widened to UTF-16 and then narrowed to the target page.
  if (to == kXmlCodePageUtf32 || IsUtf16Page(to)) return 0;
  const std::u16string wide = Widen(from, bytes);
  auto out = win::WideToMultiByte(PlatformPage(to), wide);
  if (!out) return 0;
  if (to != kXmlCodePageUtf8) usedDefaultChar = CountQuestionMarks(*out) > CountQuestionMarks(wide);
  return Emit(*out, destination, destinationCapacity);
}

// Stops at the first zero byte, so only the bytes before it are checked; an empty buffer counts as
// UTF-8. One undecodable sequence is enough for false.
bool DetectUtf8(const char* bytes, size_t n) {
  for (size_t pos = 0; pos < n && bytes[pos] != '\0';) {
    if (DecodeUtf8Char(bytes, n, &pos) < 0) return false;
  }
  return true;
}

// Reads the sequence at *pos, which must be below n, and moves *pos past the bytes it used. The
// lead's high bits give the count of following bytes. Example: 0xC3 0xA9 means one follower; the
// lead keeps 0x03, and (0x03 << 6) | 0x29 = 0xE9. Returns -1 on a lead with five leading ones, or
// when a follower is missing or below 0x80.
int32_t DecodeUtf8Char(const char* bytes, size_t n, size_t* pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  const uint8_t lead = byte(*pos);
  ++*pos;
  // ASCII is a single byte and needs no more checks.
  if (lead < 0x80) return lead;
  int follow;
  uint32_t value;
  if (!(lead & 0x20)) { follow = 1; value = lead & 0x1F; }
  else if (!(lead & 0x10)) { follow = 2; value = lead & 0x0F; }
  else if (!(lead & 0x08)) { follow = 3; value = lead & 0x07; }
  else return -1;
  for (int k = 0; k < follow; ++k) {
    if (*pos >= n || byte(*pos) < 0x80) return -1;
    value = (value << 6) | (byte(*pos) & 0x3F);
    ++*pos;
  }
  return static_cast<int32_t>(value);
}

// With a null buffer it only counts, which sizes a buffer. Example: 0xE9 is below 0x800, so 2
// bytes: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
int EncodeUtf8Char(uint32_t cp, char* buffer) {
  const int count = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  if (buffer == nullptr) return count;
  switch (count) {
    case 1:
      buffer[0] = static_cast<char>(cp);
      break;
    case 2:
      buffer[0] = static_cast<char>(0xC0 | (cp >> 6));
      buffer[1] = static_cast<char>(0x80 | (cp & 0x3F));
      break;
    case 3:
      buffer[0] = static_cast<char>(0xE0 | (cp >> 12));
      buffer[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buffer[2] = static_cast<char>(0x80 | (cp & 0x3F));
      break;
    default:
      // Four-byte form; the mask keeps the lead's payload to three bits.
      buffer[0] = static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
      buffer[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      buffer[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buffer[3] = static_cast<char>(0x80 | (cp & 0x3F));
      break;
  }
  return count;
}

// A null buffer only counts units. Example: U+1F600 gives 0x1F600 - 0x10000 = 0xF600, and 0xF600
// >> 10 = 0x3D, so the high unit is 0xD83D; the low ten bits 0x200 give 0xDE00.
int EncodeUtf16Char(uint32_t cp, char16_t* buffer) {
  if (cp < 0x10000) {
    if (buffer) buffer[0] = static_cast<char16_t>(cp);
    return 1;
  }
  if (buffer) {
    buffer[0] = static_cast<char16_t>((((cp - 0x10000) >> 10) & 0x3FF) | 0xD800);
    buffer[1] = static_cast<char16_t>((cp & 0x3FF) | 0xDC00);
  }
  return 2;
}

// Reads at *pos, which must be below n, and advances past one or two units. A surrogate with
// nothing after it, or with a zero unit after it, gives -1 after taking only itself.
int32_t DecodeUtf16Char(const char16_t* text, size_t n, size_t* pos) {
  const char16_t unit = text[*pos];
  ++*pos;
  if (unit < 0xD800 || unit > 0xDFFF) return unit;
  if (*pos >= n || text[*pos] == 0) return -1;
  const char16_t next = text[*pos];
  ++*pos;
  // The shift and mask keep the high unit's ten payload bits. Example: 0xD83D gives 0xF400, plus
  // the low unit's 0x200 and then 0x10000, which is 0x1F600.
  return static_cast<int32_t>((((static_cast<uint32_t>(unit) << 10) & 0xFFFFF) | (next & 0x3FF)) + 0x10000);
}

// Turns big-endian UTF-16 into native order in place, and back again.
void SwapUtf16Bytes(char16_t* text, size_t n) {
  for (size_t i = 0; i < n; ++i) text[i] = static_cast<char16_t>((text[i] >> 8) | (text[i] << 8));
}

namespace xml {
namespace {

using Bytes32 = uint8_t __attribute__((vector_size(32)));
using Units32 = uint16_t __attribute__((vector_size(64)));

// Decodes the character at p[i], whose lead byte is not ASCII, as the platform does (each byte of
// a malformed sequence becomes U+FFFD); advances i and o.
[[gnu::always_inline]] inline void DecodeOther(const unsigned char* p, size_t n, size_t& i, char16_t* out, size_t& o) {
  // Lead bytes C2 to DF, E0 to EF and F0 to F4 start sequences of 2, 3 and 4 bytes; any other
  // non-ASCII lead is invalid at once.
  const unsigned char c = p[i];
  size_t len;
  uint32_t cp;
  uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; min = 0x10000; }
  else { len = 0; cp = 0; min = 0; }
  // A sequence that would run past n is invalid, so the decoder never reads beyond the buffer.
  bool valid = len != 0 && i + len <= n;
  for (size_t k = 1; valid && k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) valid = false;
    else cp = (cp << 6) | (p[i + k] & 0x3F);
  }
  // Rejects overlong forms (below min), values past U+10FFFF and surrogate values. Example: E2 82
  // AC builds 0x20AC, which is at least 0x800, so it is kept.
  if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))) valid = false;
  // Only the lead byte is consumed, so the bytes after it are decoded again as new characters;
  // each bad byte gives its own U+FFFD.
  if (!valid) {
    out[o++] = u'\uFFFD';
    ++i;
    return;
  }
  o += static_cast<size_t>(EncodeUtf16Char(cp, out + o));
  i += len;
}

// Thirty-two bytes a step: the step widens all of them and keeps the ASCII ones before the first
// other byte, which is then decoded on its own. Units never outnumber bytes, so a step's 32 units
// always fit below the end of out; the last bytes, fewer than 32, take the same step through a
// copy. kStopAtZero: a zero byte anywhere ends the decode with kHasZeroByte (the reader then takes
// its slower road, which removes them first).
template <bool kStopAtZero>
[[gnu::always_inline]] inline size_t DecodeUtf8Of(char16_t* out, const unsigned char* p, size_t n) {
  // The bytes of v other than ASCII as a mask, or kZeroFound when one of them is zero.
  constexpr uint64_t kZeroFound = uint64_t{1} << 32;
  // movemask collects each byte's high bit, so bit k is set exactly when byte k is not ASCII.
  // kZeroFound lies above all 32 mask bits, so it never equals a real mask.
  const auto classify = [](const Bytes32& v) -> uint64_t {
    __m128i low, high;
    std::memcpy(&low, &v, sizeof low);
    std::memcpy(&high, reinterpret_cast<const char*>(&v) + sizeof low, sizeof high);
    if constexpr (kStopAtZero) {
      const __m128i zero = _mm_setzero_si128();
      if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(low, zero), _mm_cmpeq_epi8(high, zero))) != 0)
        return kZeroFound;
    }
    return static_cast<uint32_t>(_mm_movemask_epi8(low)) | (static_cast<uint32_t>(_mm_movemask_epi8(high)) << 16);
  };
  // i counts bytes read and o counts units written; o never passes i, which is what keeps the
  // 32-unit stores inside out.
  size_t i = 0, o = 0;
  while (i + 32 <= n) {
    Bytes32 v;
    std::memcpy(&v, p + i, sizeof v);
    const uint64_t other = classify(v);
    if (other == kZeroFound) return kHasZeroByte;
    // Every byte is widened to one unit and all 32 are stored, ASCII or not. Units past the ASCII
    // run are overwritten by the later steps.
    const Units32 wide = __builtin_convertvector(v, Units32);
    std::memcpy(out + o, &wide, sizeof wide);
    if (other == 0) {
      i += 32;
      o += 32;
      continue;
    }
    // Example: if only byte 5 is not ASCII, other is 0x20 and ctz gives 5. The five ASCII units
    // are kept, and byte 5 is decoded on its own.
    const auto ascii = static_cast<size_t>(__builtin_ctzll(other));
    i += ascii;
    o += ascii;
    // The bytes a sequence takes past this step's 32 are continuation bytes, never zero.
    DecodeOther(p, n, i, out, o);
  }
  // The last bytes, fewer than 32, through a copy padded with spaces (ASCII, no zero byte); only
  // their own units are written.
  while (i < n) {
    const size_t left = n - i;
    unsigned char tail[32];
    // The space padding adds no zero byte and no non-ASCII byte, so classify reports only the real
    // bytes.
    std::memset(tail, ' ', sizeof tail);
    std::memcpy(tail, p + i, left);
    Bytes32 v;
    std::memcpy(&v, tail, sizeof v);
    const uint64_t other = classify(v);
    if (other == kZeroFound) return kHasZeroByte;
    const Units32 wide = __builtin_convertvector(v, Units32);
    // With no other byte, all left units are ASCII and the loop ends. Otherwise the loop runs
    // again from the next byte after decoding the other one.
    const size_t ascii = other != 0 ? static_cast<size_t>(__builtin_ctzll(other)) : left;
    std::memcpy(out + o, &wide, ascii * sizeof(char16_t));
    i += ascii;
    o += ascii;
    if (other != 0) DecodeOther(p, n, i, out, o);
  }
  // The count of units written. kHasZeroByte is returned only by the kStopAtZero form.
  return o;
}

// The same body built for AVX2, so the 32-byte vectors can use 256-bit instructions. It is only
// called when the processor reports AVX2.
template <bool kStopAtZero>
[[gnu::target("avx2")]] size_t DecodeUtf8Avx2(char16_t* out, const unsigned char* p, size_t n) {
  return DecodeUtf8Of<kStopAtZero>(out, p, n);
}

using DecodeFn = size_t (*)(char16_t* out, const unsigned char* p, size_t n);

// The widest form this processor runs; chosen once.
template <bool kStopAtZero>
DecodeFn Decoder() {
  // The choice is made on the first call, once for each of the two forms, and reused after that.
  static const DecodeFn decode = dsp::HasAvx2() ? DecodeUtf8Avx2<kStopAtZero> : DecodeUtf8Of<kStopAtZero>;
  return decode;
}

}  // namespace

// Returns the index of the first zero unit, or n when there is none. Loads are unaligned, and
// every load stays below n.
size_t FindZeroUnit(const char16_t* units, size_t n) {
  const __m128i zero = _mm_setzero_si128();
  const auto zeros = [&](size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + at));
    // cmpeq_epi16 marks a zero unit with two 0xFF bytes, so the byte mask has two bits per unit.
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(v, zero)));
  };
  size_t i = 0;
  // Thirty-two units a step while none is zero, then eight at a time to the one that is.
  for (; i + 32 <= n; i += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i + 8));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i + 16));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i + 24));
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero)),
                                     _mm_or_si128(_mm_cmpeq_epi16(c, zero), _mm_cmpeq_epi16(d, zero)));
    // The block holding the zero is scanned again from i, eight units at a time.
    if (_mm_movemask_epi8(any) != 0) break;
  }
  for (; i + 8 <= n; i += 8)
    if (const uint32_t mask = zeros(i)) return i + static_cast<size_t>(__builtin_ctz(mask)) / 2;
  for (; i < n; ++i)
    if (units[i] == 0) return i;
  return n;
}

// Decodes all the bytes, zero bytes included; out needs room for bytes.size() units.
size_t DecodeUtf8Into(char16_t* out, std::string_view bytes) {
  return Decoder<false>()(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Returns kHasZeroByte instead of a count when any byte is zero; out is then partly written.
size_t DecodeUtf8UnlessZeroInto(char16_t* out, std::string_view bytes) {
  return Decoder<true>()(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

void AppendUtf8(std::u16string& out, std::string_view bytes) {
  const size_t old = out.size();
  // Grown to one unit per byte first, because the decoder writes in place, and then cut back to
  // the units it produced.
  out.resize(old + bytes.size());  // never more units than bytes
  out.resize(old + DecodeUtf8Into(out.data() + old, bytes));
}

// Empty bytes give empty text.
std::u16string DecodeUtf8(std::string_view bytes) {
  std::u16string out;
  AppendUtf8(out, bytes);
  return out;
}

}  // namespace xml
}  // namespace qm
