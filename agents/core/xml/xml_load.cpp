// Loading a file into a document: signatures, declared encodings, UTF-8 detection, ANSI fallback.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "agents/core/xml/xml_doc.h"
#include "agents/core/xml/xml_encoding.h"
#include "agents/core/xml/xml_file_reader.h"
#include "agents/core/xml/xml_scanner.h"
#include "agents/core/xml/xml_text_util.h"
#include "platform/win/debug_log.h"
#include "platform/win/files.h"
#include "platform/win/text.h"

namespace qm {
namespace {

constexpr size_t kProbeBytes = 1024;
// Larger files are refused: element offsets are 32-bit and every caller's file is small.
constexpr size_t kMaxFileBytes = size_t{256} << 20;

struct Signature {
  std::string_view bytes;
  std::u16string_view name;
  uint32_t flag;
  int32_t width;
};

constexpr Signature kSignatures[] = {
    {"\xEF\xBB\xBF", u"UTF-8", kXmlDocUtf8Bom, 1},
    {"\xFF\xFE", u"UTF-16LE", kXmlDocUtf16LE, 2},
    {"\xFE\xFF", u"UTF-16BE", kXmlDocUtf16BE, 2},
};

// Appends before, the count in decimal and after, in one go. Inlined, the two texts are copied
// as the constants they are at each call.
[[gnu::always_inline]] inline void AppendCount(xml::ShortText& out, std::u16string_view before, size_t count,
                                               std::u16string_view after) {
  char16_t buffer[64];
  std::copy(before.begin(), before.end(), buffer);
  size_t length = before.size() + xml::FormatDecimal(buffer + before.size(), static_cast<int64_t>(count));
  std::copy(after.begin(), after.end(), buffer + length);
  out.append(std::u16string_view(buffer, length + after.size()));
}

// The code page to read 8-bit content with: unknown names, and the 16- and 32-bit encodings that
// 8-bit content cannot be in, are read as ANSI.
uint32_t EightBitPage(std::u16string_view encoding) {
  if (encoding == u"UTF-8") return win::CP_UTF8;  // what most loads find, without the name look-up
  const int32_t page = CXmlTextEncoding::CodePageFromName(encoding);
  if (page <= 0 || page == kXmlCodePageUtf32 || page == kXmlCodePageUtf16 || page == kXmlCodePageUtf16BE)
    return win::CP_ACP;
  return static_cast<uint32_t>(page);
}

// Reads the opened file's text; the load description goes to result and the reader's flags back
// to flags.
// The encoding a file's first bytes declare, as GetDeclaredEncoding on them decoded as UTF-8;
// reachedEnd (optional) tells whether the probe read to the end of the text.
std::u16string DeclaredEncoding(std::u16string_view probe, bool* reachedEnd);

bool ReadOpened(XML_FILE_READER& reader, bool opened, xml::WideText& text, xml::ShortText& result,
                uint32_t& flags) {
  text.Clear();
  bool read = false;
  if (opened) {
    // The read's description follows the probe's; without one, the encoding the read settled on
    // goes before it.
    const bool probed = !reader.result.empty();
    read = reader.AppendText(text);
    reader.Close();
    if (!probed) {
      const std::u16string_view encoding =
          reader.encoding.empty() ? std::u16string_view(u"ANSI") : std::u16string_view(reader.encoding);
      std::u16string prefix(encoding);
      prefix += u' ';
      reader.result.insert_front(prefix);
    }
    flags = reader.flags;
  }
  result.assign(reader.result.View());
  return read;
}

}  // namespace

bool XML_FILE_READER::Open(std::u16string_view path) {
  result.clear();
  inMemory = false;
  errno = 0;
  if (!file.Open(path) || file.size() > kMaxFileBytes) {
    if (file.is_open()) errno = EFBIG;  // larger than any file a caller reads
    const int error = errno;
    result.assign(CXmlDoc::GetLastErrorText());
    file.Close();
    // A missing file is usual (every caller has its defaults); anything else refused says why.
    win::ReportFileRefusal("CXmlDoc", "not read", win::ToPosixPath(path), error);
    errno = error;
    return false;
  }
  const auto size = static_cast<size_t>(file.size());
  headBytes.resize(std::min(size, kProbeBytes));
  const int64_t got = file.Read(headBytes.data(), headBytes.size());
  if (got < 0) {
    result.assign(CXmlDoc::GetLastErrorText());
    file.Close();
    return false;
  }
  headBytes.resize(static_cast<size_t>(got));
  head = headBytes;
  Probe(size);
  return true;
}

bool XML_FILE_READER::OpenBytes(std::string_view bytes) {
  result.clear();
  file.Close();
  inMemory = true;
  memory = bytes;
  head = bytes.substr(0, kProbeBytes);
  Probe(bytes.size());
  return true;
}

void XML_FILE_READER::Probe(size_t size) {
  encoding.clear();
  position = 0;
  width = 1;
  count = 0;
  bytesToRead = size;
  if (size == 0 || head.empty()) return;
  // All three signature flags: a big-endian flag must not outlive the load that set it.
  flags &= ~(kXmlDocUtf16LE | kXmlDocUtf8Bom | kXmlDocUtf16BE);
  bool signature = false;
  for (const auto& sig : kSignatures) {
    if (head.substr(0, sig.bytes.size()) != sig.bytes) continue;
    flags |= sig.flag;
    width = sig.width;
    encoding = sig.name;
    position = sig.bytes.size();
    bytesToRead = size - position;
    signature = true;
    break;
  }
  if (!signature) encoding = ProbeEncoding(head);
  if (encoding.empty() && head[0] == '<') encoding = u"UTF-8";
  if (!encoding.empty()) {
    result.assign(encoding);
    if (signature) result.append(u" BOM +");
    result.append(u' ');
  }
}

bool XML_FILE_READER::ReadContent(char* destination, size_t n, size_t* got) {
  if (inMemory) {
    const std::string_view content = memory.substr(std::min(position, memory.size()), n);
    std::memcpy(destination, content.data(), content.size());
    *got = content.size();
    return true;
  }
  // The file stands right after the head; the head's part of the content is copied first.
  const size_t fromHead = head.size() > position ? std::min(head.size() - position, n) : 0;
  std::memcpy(destination, head.data() + position, fromHead);
  *got = fromHead;
  if (fromHead == n) return true;
  const int64_t rest = file.Read(destination + fromHead, n - fromHead);
  if (rest < 0) return false;
  *got += static_cast<size_t>(rest);
  return true;
}

bool XML_FILE_READER::ReadText(xml::WideText& text) {
  result.clear();
  return AppendText(text);
}

bool XML_FILE_READER::AppendText(xml::WideText& text) {
  const size_t from = result.size();
  const auto failed = [&] {
    result.truncate(from);
    result.append(CXmlDoc::GetLastErrorText());
    return false;
  };
  text.Clear();
  if (bytesToRead == 0) {
    result.append(u"0 length ");
    return true;
  }
  errno = 0;
  if (flags & (kXmlDocUtf16LE | kXmlDocUtf16BE)) {
    // Raw into the text: the units as the file holds them, little-endian.
    static_assert(std::endian::native == std::endian::little, "UTF-16LE units are read as they are stored");
    char16_t* units = text.Reserve(std::max(bytesToRead / 2 + bytesToRead / 200, (bytesToRead + 1) / 2));
    size_t got = 0;
    if (!ReadContent(reinterpret_cast<char*>(units), bytesToRead, &got)) return failed();
    count = got / 2;
    AppendCount(result, u"length ", count, u" ");
    char16_t* const end = units + count;
    const auto kept = static_cast<size_t>(std::remove(units + xml::FindZeroUnit(units, count), end, u'\0') - units);
    if (kept != count) AppendCount(result, u"(", count - kept, u" nulls removed) ");
    text.SetSize(kept);
    if (flags & kXmlDocUtf16BE) {
      SwapUtf16Bytes(units, kept);
      result.append(u"endian swap ");
    }
    return true;
  }

  // Taken before the bytes are, the text's block (the load's largest) lies below theirs, so the
  // block the bytes free joins the heap's top, where the element index then grows.
  char16_t* units = text.Reserve(bytesToRead);  // never more units than bytes
  std::unique_ptr<char[]> buffer;
  std::string_view bytes;
  if (inMemory) {
    bytes = memory.substr(std::min(position, memory.size()), bytesToRead);
  } else {
    buffer = std::make_unique_for_overwrite<char[]>(bytesToRead);
    size_t got = 0;
    if (!ReadContent(buffer.get(), bytesToRead, &got)) return failed();
    bytes = std::string_view(buffer.get(), got);
  }
  count = bytes.size();
  AppendCount(result, u"length ", count, u" ");
  if (!encoding.empty() && EightBitPage(encoding) == win::CP_UTF8) {
    // The usual case: UTF-8 without zero bytes, looked for in the decoding pass itself.
    const size_t decoded = xml::DecodeUtf8UnlessZeroInto(units, bytes);
    if (decoded != xml::kHasZeroByte) {
      text.SetSize(decoded);
      AppendCount(result, u"to ", text.size(), u" wide chars ");
      return true;
    }
  }
  if (std::memchr(bytes.data(), 0, bytes.size()) != nullptr) {  // usually none: no copy, no pass
    if (!buffer) {
      buffer = std::make_unique_for_overwrite<char[]>(bytes.size());
      std::memcpy(buffer.get(), bytes.data(), bytes.size());
    }
    char* const first = buffer.get();
    const auto kept = static_cast<size_t>(std::remove(first, first + bytes.size(), '\0') - first);
    AppendCount(result, u"(", count - kept, u" nulls removed) ");
    bytes = std::string_view(first, kept);
  }
  if (encoding.empty()) {
    if (DetectUtf8(bytes.data(), bytes.size())) encoding = u"UTF-8";
    result.append(u"(used UTF-8 detection) ");
  }
  const uint32_t page = EightBitPage(encoding);
  if (page == win::CP_UTF8) text.SetSize(xml::DecodeUtf8Into(units, bytes));
  else if (auto wide = win::MultiByteToWide(page, bytes)) text.Assign(*wide);
  else text.Assign(win::AnsiToWide(bytes));  // a page this platform cannot convert
  AppendCount(result, u"to ", text.size(), u" wide chars ");
  return true;
}

void XML_FILE_READER::Close() {
  file.Close();
  memory = {};
  head = {};
  headBytes.clear();
  headBytes.shrink_to_fit();
  flags &= ~kXmlDocOpenModes;
}

bool CXmlDoc::LoadFileText(std::u16string_view path, std::u16string& text, std::u16string& result,
                           uint32_t& flags) {
  try {
    XML_FILE_READER reader;
    reader.flags = flags | kXmlDocOpenRead;
    xml::WideText wide;
    xml::ShortText description;
    const bool read = ReadOpened(reader, reader.Open(path), wide, description, flags);
    text.assign(wide.View());
    result.assign(description.View());
    return read;
  } catch (const std::bad_alloc&) {
    text.clear();
    result = u"Out of memory";
    return false;
  }
}

void CXmlDoc::DecodeFileBytes(std::string bytes, std::u16string& text, std::u16string& result,
                              uint32_t& flags) {
  XML_FILE_READER reader;
  reader.flags = flags | kXmlDocOpenRead;
  xml::WideText wide;
  xml::ShortText description;
  ReadOpened(reader, reader.OpenBytes(bytes), wide, description, flags);
  text.assign(wide.View());
  result.assign(description.View());
}

bool CXmlDoc::Load(std::u16string_view path) {
  XML_FILE_READER reader;
  reader.flags = flags_ | kXmlDocOpenRead;
  return LoadFrom(reader, reader.Open(path));
}

bool CXmlDoc::LoadBuffer(std::string_view bytes) {
  XML_FILE_READER reader;
  reader.flags = flags_ | kXmlDocOpenRead;
  return LoadFrom(reader, reader.OpenBytes(bytes));
}

bool CXmlDoc::LoadFrom(XML_FILE_READER& reader, bool opened) {
  // Read straight into the document's text: a document that loads again keeps its buffer.
  bool read = false;
  result_.clear();
  try {
    read = ReadOpened(reader, opened, text_, description_, flags_);
    encoding_ = read ? reader.encoding : std::u16string();
    fileRead_ = read;
  } catch (const std::bad_alloc&) {
    text_.Clear();
    description_.clear();
    result_ = u"Out of memory";
    fileRead_ = false;
  }
  if (!read) {
    // No parse: the document keeps no elements (and none that point into a previous text).
    ClearIndex();
    return false;
  }
  return Parse();
}

std::u16string CXmlDoc::GetLastErrorText() {
  const int error = errno;
  if (error == 0) return {};
  char buffer[256];
  const char* message = strerror_r(error, buffer, sizeof buffer);
  std::string_view text(message ? message : "");
  text = text.substr(0, std::min<size_t>(text.find_first_of("\r\n"), 99));
  return win::Utf8ToUtf16(text);
}

std::u16string CXmlDoc::GetDeclaredEncoding(std::u16string_view probe) { return DeclaredEncoding(probe, nullptr); }

namespace {

std::u16string DeclaredEncoding(std::u16string_view probe, bool* reachedEnd) {
  CXmlToken token(probe, kXmlTokenNoCase);
  XML_OPEN_TAG node;
  bool tagSeen = false;
  bool processingSeen = false;
  bool html = false;
  const auto nameToken = [&](const XML_OPEN_TAG& tag) {
    CXmlToken name(probe, kXmlTokenNoCase);
    name.start = tag.nameStart;
    name.end = tag.nameStart + tag.nameLength - 1;
    return name;
  };
  // A token over the node only, positioned at its name, for attribute lookups.
  const auto attributes = [&](const XML_OPEN_TAG& tag) {
    CXmlToken attr(probe.substr(0, static_cast<size_t>(tag.start + tag.length)), kXmlTokenNoCase);
    attr.next = tag.nameStart;
    return attr;
  };
  for (;;) {
    const int32_t kind = CXmlDoc::ScanNode(token, node);
    if (reachedEnd) *reachedEnd = token.next >= static_cast<int32_t>(probe.size());
    if (kind < 0) return {};
    if (kind == kXmlNodeProcessing) {
      if (tagSeen || processingSeen) continue;
      processingSeen = true;
      if (!nameToken(node).Match(u"xml")) continue;
      CXmlToken attr = attributes(node);
      return attr.NextAttribute(u"encoding") ? attr.GetText() : std::u16string();
    }
    if (kind == kXmlNodeEndTag) {
      tagSeen = true;
      if (token.Match(u"head")) return {};
      continue;
    }
    if (kind != kXmlNodeStartTag) continue;
    const CXmlToken name = nameToken(node);
    if (!tagSeen) {
      tagSeen = true;
      if (!name.Match(u"html")) return {};
      html = true;
      continue;
    }
    if (!html || !name.Match(u"meta")) continue;
    CXmlToken equiv = attributes(node);
    if (!equiv.NextAttribute(u"http-equiv") || !equiv.Match(u"Content-Type")) continue;
    CXmlToken content = attributes(node);
    if (!content.NextAttribute(u"content")) return {};
    // "text/html; charset=windows-1252": the name after charset and =.
    const std::u16string_view value = content.View();
    CXmlToken part(value, kXmlTokenNoCase);
    bool charset = false;
    bool equals = false;
    while (part.ScanName()) {
      if (equals) return part.GetText();
      if (charset && part.View() == u"=") equals = true;
      else charset = part.Match(u"charset");
    }
    return {};
  }
}

}  // namespace

std::u16string ProbeEncoding(std::string_view head) {
  constexpr size_t kFirstPart = 256;
  char16_t units[kProbeBytes];  // a file's head decodes on the stack: never more units than bytes
  // Most files open with an XML declaration in ASCII: that node alone decides, its units are its
  // bytes, and its encoding is looked up in it as in the whole head.
  constexpr std::string_view kDeclaration = "<?xml";
  if (head.size() > kDeclaration.size() && head.starts_with(kDeclaration) && xml::IsSpace(head[kDeclaration.size()])) {
    const size_t close = head.substr(0, kFirstPart).find("?>");
    if (close != std::string_view::npos) {
      const size_t length = close + 2;
      unsigned char any = 0;
      for (size_t i = 0; i < length; ++i) any |= static_cast<unsigned char>(head[i]);
      if (any < 0x80) {
        // The usual form, version 1.0 and then the encoding: the look-up below would find the
        // value after its quote, up to the next quote of its kind or the end of the node.
        const std::string_view node = head.substr(0, length);
        constexpr size_t kValue = 30;  // after <?xml version="1.0" encoding="
        const auto quote = [](char c) { return c == '"' || c == '\''; };
        if (node.size() > kValue && node.starts_with("<?xml version=") && quote(node[14]) &&
            node.substr(15, 3) == "1.0" && node[18] == node[14] && node.substr(19, 10) == " encoding=" &&
            quote(node[29])) {
          const size_t end = std::min(node.find(node[29], kValue), node.size());
          return std::u16string(node.begin() + kValue, node.begin() + static_cast<ptrdiff_t>(end));
        }
        // At the name, as attribute look-ups start.
        xml::AttributeSpan span{2, 0, -1, kXmlTokenNoCase};
        if (!xml::NextAttributeIn(head.data(), static_cast<int32_t>(length), span, u"encoding")) return {};
        if (span.end < span.start) return {};
        return std::u16string(head.begin() + span.start, head.begin() + span.end + 1);
      }
    }
  }
  // Otherwise most files still decide in their first node, and nearly all in their first lines: the
  // head up to just past its first > is decoded first, then its first quarter kilobyte, and all of
  // it only when the probe ran to the end of the part before (where a node may be cut short). A
  // part the probe did not run to the end of decides as the whole head does.
  const void* gt = std::memchr(head.data(), '>', std::min(head.size(), kFirstPart - 2));
  const size_t firstNode = gt ? static_cast<size_t>(static_cast<const char*>(gt) - head.data()) + 2 : kFirstPart;
  for (const size_t part : {firstNode, kFirstPart}) {
    if (head.size() <= part) break;
    if (part == kFirstPart && firstNode == kFirstPart) continue;  // tried already
    bool reachedEnd = false;
    const size_t count = xml::DecodeUtf8Into(units, head.substr(0, part));
    std::u16string encoding = DeclaredEncoding(std::u16string_view(units, count), &reachedEnd);
    if (!reachedEnd) return encoding;
  }
  if (head.size() > kProbeBytes) return DeclaredEncoding(xml::DecodeUtf8(head), nullptr);
  return DeclaredEncoding(std::u16string_view(units, xml::DecodeUtf8Into(units, head)), nullptr);
}

}  // namespace qm
