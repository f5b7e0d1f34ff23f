// xmlinfo FILE: loads a file with the suite's XML reader and prints whether it is well-formed, the
// first problem, the detected encoding and the element tree with offsets and decoded texts.
// Exit status: 0 well-formed, 1 not well-formed, 2 cannot load.
#include <cstdio>
#include <string>
#include <vector>

#include "agents/core/xml/xml_doc.h"
#include "agents/core/xml/xml_file_reader.h"
#include "platform/win/text.h"

namespace {

constexpr size_t kMaxTextShown = 200;  // characters of an element's text

// Printable UTF-8 on one line: line breaks, tabs and other controls are escaped.
std::string Printable(std::u16string_view text, size_t limit) {
  std::u16string cut(text.substr(0, limit));
  std::string out;
  for (char c : qm::win::Utf16ToUtf8(cut)) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (u < 0x20 || u == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    } else {
      out += c;
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

std::u16string ElementName(const qm::CXmlDoc& doc, const qm::XML_ELEMENT& e) {
  qm::CXmlToken token(doc.GetText(), 0);
  token.next = e.start + 1;
  token.ScanName();
  return token.GetText();
}

void PrintTree(const qm::CXmlDoc& doc) {
  // Depth-first without recursion: a document may nest as deep as it likes.
  std::vector<std::pair<uint32_t, size_t>> pending;  // element, level
  const qm::XML_ELEMENT* root = doc.GetElement(0);
  if (root == nullptr) return;
  std::vector<uint32_t> top;
  for (uint32_t c = root->firstChild; c != 0; c = doc.GetElement(c)->nextSibling) top.push_back(c);
  for (auto it = top.rbegin(); it != top.rend(); ++it) pending.emplace_back(*it, 0);
  while (!pending.empty()) {
    const auto [index, level] = pending.back();
    pending.pop_back();
    const qm::XML_ELEMENT& e = *doc.GetElement(index);
    std::string line(2 * level, ' ');
    // Appended piece by piece: GCC 12 at -O3 misreads "literal" + std::string&& as an overlapping copy.
    line += '<';
    line += Printable(ElementName(doc, e), kMaxTextShown);
    line += "> @";
    line += std::to_string(e.start);
    line += " length ";
    line += std::to_string(e.length);
    if (e.flags & qm::kXmlElemNotEnded) line += " (not ended)";
    if (e.firstChild == 0) {
      const std::u16string text = doc.GetElementText(index);
      if (!text.empty()) line += " = \"" + Printable(text, kMaxTextShown) + "\"";
    }
    std::printf("%s\n", line.c_str());
    std::vector<uint32_t> children;
    for (uint32_t c = e.firstChild; c != 0; c = doc.GetElement(c)->nextSibling) children.push_back(c);
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.emplace_back(*it, level + 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: xmlinfo FILE\n");
    return 2;
  }
  const std::u16string path = qm::win::Utf8ToUtf16(argv[1]);
  std::u16string text;
  std::u16string description;
  uint32_t flags = 0;
  if (!qm::CXmlDoc::LoadFileText(path, text, description, flags)) {
    std::printf("file: %s\ncannot load: %s\n", argv[1], qm::win::Utf16ToUtf8(description).c_str());
    return 2;
  }
  // The encoding as the loader decided it (a second, cheap read: the tool is not a hot path).
  qm::XML_FILE_READER reader;
  reader.flags = qm::kXmlDocOpenRead;
  std::u16string ignored;
  std::string encoding = "ANSI";
  if (reader.Open(path) && reader.ReadText(ignored) && !reader.encoding.empty())
    encoding = qm::win::Utf16ToUtf8(reader.encoding);
  if (flags & (qm::kXmlDocUtf8Bom | qm::kXmlDocUtf16LE | qm::kXmlDocUtf16BE)) encoding += " (signature)";

  qm::CXmlDoc doc;
  const bool wellFormed = doc.SetText(text);
  std::printf("file: %s\n", argv[1]);
  std::printf("well-formed: %s\n", wellFormed ? "yes" : "no");
  std::printf("message: %s\n", doc.GetResult().empty() ? "(none)" : Printable(doc.GetResult(), 400).c_str());
  std::printf("encoding: %s\n", encoding.c_str());
  std::printf("load: %s\n", qm::win::Utf16ToUtf8(description).c_str());
  std::printf("characters: %zu, elements: %u\n", doc.GetText().size(), doc.GetElementCount() - 1);
  PrintTree(doc);
  return wellFormed ? 0 : 1;
}
