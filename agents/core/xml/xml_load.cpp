// Loading a file into a document: signatures, declared encodings, UTF-8 detection, ANSI fallback.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agents/core/xml/xml_doc.h"
#include "agents/core/xml/xml_encoding.h"
#include "agents/core/xml/xml_file_reader.h"
#include "agents/core/xml/xml_text_util.h"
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

void AppendCount(std::u16string& out, std::u16string_view before, size_t count, std::u16string_view after) {
  out += before;
  xml::AppendDecimal(out, static_cast<int64_t>(count));
  out += after;
}

// The code page to read 8-bit content with: unknown names, and the 16- and 32-bit encodings that
// 8-bit content cannot be in, are read as ANSI.
uint32_t EightBitPage(std::u16string_view encoding) {
  const int32_t page = CXmlTextEncoding::CodePageFromName(encoding);
  if (page <= 0 || page == kXmlCodePageUtf32 || page == kXmlCodePageUtf16 || page == kXmlCodePageUtf16BE)
    return win::CP_ACP;
  return static_cast<uint32_t>(page);
}

bool FinishLoad(XML_FILE_READER& reader, bool opened, std::u16string& text, std::u16string& result,
                uint32_t& flags) {
  text.clear();
  std::u16string description = reader.result;
  bool read = false;
  if (opened) {
    read = reader.ReadText(text);
    reader.Close();
    if (description.empty()) description = reader.encoding.empty() ? u"ANSI " : reader.encoding + u" ";
    description += reader.result;
    flags = reader.flags;
  }
  result = std::move(description);
  return read;
}

}  // namespace

bool XML_FILE_READER::Open(std::u16string_view path, std::u16string* text) {
  result.clear();
  errno = 0;
  const std::string posixPath = win::ToPosixPath(path);
  // The text never has more units than the file has bytes. Taken before the bytes are read, the
  // text's block (the load's largest) lies below the file's, so the block the file frees joins the
  // heap's top, where the element index then grows: repeated loads reuse the same memory instead of
  // handing it back to the kernel and faulting fresh pages in every time.
  if (text != nullptr) {
    text->clear();
    if (const auto stamp = win::StatFile(posixPath); stamp && stamp->size <= kMaxFileBytes)
      text->reserve(static_cast<size_t>(stamp->size));
  }
  auto bytes = win::ReadPosixFileBytes(posixPath, kMaxFileBytes);
  if (!bytes) {
    // A folder or an oversized file fails without an error number of its own.
    if (errno == 0) errno = win::IsDirectory(path) ? EISDIR : EFBIG;
    result = CXmlDoc::GetLastErrorText();
    return false;
  }
  return OpenBytes(*std::move(bytes));
}

bool XML_FILE_READER::OpenBytes(std::string bytes) {
  file = std::move(bytes);
  result.clear();
  encoding.clear();
  position = 0;
  width = 1;
  count = 0;
  bytesToRead = file.size();
  if (file.empty()) return true;
  // All three signature flags: a big-endian flag must not outlive the load that set it.
  flags &= ~(kXmlDocUtf16LE | kXmlDocUtf8Bom | kXmlDocUtf16BE);
  const std::string_view head(file.data(), std::min(file.size(), kProbeBytes));
  bool signature = false;
  for (const auto& sig : kSignatures) {
    if (head.substr(0, sig.bytes.size()) != sig.bytes) continue;
    flags |= sig.flag;
    width = sig.width;
    encoding = sig.name;
    position = sig.bytes.size();
    bytesToRead = file.size() - position;
    signature = true;
    break;
  }
  if (!signature) encoding = CXmlDoc::GetDeclaredEncoding(xml::DecodeUtf8(head));
  if (encoding.empty() && file[0] == '<') encoding = u"UTF-8";
  if (!encoding.empty()) {
    result = encoding;
    if (signature) result += u" BOM +";
    result += u' ';
  }
  return true;
}

bool XML_FILE_READER::ReadText(std::u16string& text) {
  result.clear();
  text.clear();
  if (bytesToRead == 0) {
    result = u"0 length ";
    return true;
  }
  const size_t end = position + std::min(bytesToRead, file.size() - std::min(position, file.size()));
  if (flags & (kXmlDocUtf16LE | kXmlDocUtf16BE)) {
    count = (end - position) / 2;
    text.resize(count);
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data() + position);
    for (size_t i = 0; i < count; ++i)
      text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    AppendCount(result, u"length ", count, u" ");
    const auto firstZero = std::find(text.begin(), text.end(), u'\0');
    const auto kept = static_cast<size_t>(std::remove(firstZero, text.end(), u'\0') - text.begin());
    if (kept != count) {
      AppendCount(result, u"(", count - kept, u" nulls removed) ");
      text.resize(kept);
    }
    if (flags & kXmlDocUtf16BE) {
      SwapUtf16Bytes(text.data(), text.size());
      result += u"endian swap ";
    }
    return true;
  }

  count = end - position;
  AppendCount(result, u"length ", count, u" ");
  const auto first = file.begin() + static_cast<std::ptrdiff_t>(position);
  const auto last = file.begin() + static_cast<std::ptrdiff_t>(end);
  const void* zero = std::memchr(file.data() + position, 0, count);  // usually none: skip the pass
  const auto kept = zero == nullptr ? count
                                    : static_cast<size_t>(std::remove(first, last, '\0') - first);
  if (kept != count) AppendCount(result, u"(", count - kept, u" nulls removed) ");
  const std::string_view bytes(file.data() + position, kept);
  if (encoding.empty()) {
    if (DetectUtf8(bytes.data(), bytes.size())) encoding = u"UTF-8";
    result += u"(used UTF-8 detection) ";
  }
  const uint32_t page = EightBitPage(encoding);
  if (page == win::CP_UTF8) xml::AppendUtf8(text, bytes);
  else if (auto wide = win::MultiByteToWide(page, bytes)) text = *std::move(wide);
  else text = win::AnsiToWide(bytes);  // a page this platform cannot convert
  AppendCount(result, u"to ", text.size(), u" wide chars ");
  return true;
}

void XML_FILE_READER::Close() {
  file.clear();
  file.shrink_to_fit();
  flags &= ~kXmlDocOpenModes;
}

bool CXmlDoc::LoadFileText(std::u16string_view path, std::u16string& text, std::u16string& result,
                           uint32_t& flags) {
  try {
    XML_FILE_READER reader;
    reader.flags = flags | kXmlDocOpenRead;
    const bool opened = reader.Open(path, &text);
    return FinishLoad(reader, opened, text, result, flags);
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
  const bool opened = reader.OpenBytes(std::move(bytes));
  FinishLoad(reader, opened, text, result, flags);
}

bool CXmlDoc::Load(std::u16string_view path) {
  // Read straight into the document's text: a document that loads again keeps its buffer.
  std::u16string result;
  uint32_t flags = flags_;
  const bool read = LoadFileText(path, text_, result, flags);
  result_ = std::move(result);
  flags_ = flags;
  if (!read) {
    // No parse: the document keeps no elements (and none that point into a previous text).
    ClearIndex();
    return false;
  }
  return Parse();
}

bool CXmlDoc::LoadBuffer(std::string_view bytes) {
  std::u16string result;
  uint32_t flags = flags_;
  DecodeFileBytes(std::string(bytes), text_, result, flags);
  result_ = std::move(result);
  flags_ = flags;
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

std::u16string CXmlDoc::GetDeclaredEncoding(std::u16string_view probe) {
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
    const int32_t kind = ScanNode(token, node);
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

}  // namespace qm
