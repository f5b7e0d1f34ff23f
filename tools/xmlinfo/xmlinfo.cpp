// xmlinfo FILE: loads a file with the suite's XML reader and prints whether it is well-formed, its
// result text (load description and first problem), the encoding it was read in and the element
// tree with offsets and decoded texts. The file is loaded once and printed from the document, so
// the tool needs no more memory than the load itself.
// Exit status: 0 well-formed (or --help), 1 not well-formed, 2 cannot load or bad arguments.
#include <cstdio>
#include <string>

#include "agents/core/xml/xml_doc.h"
#include "platform/win/text.h"
#include "platform/win/usage.h"

namespace {

constexpr char kUsage[] = "usage: xmlinfo FILE\n";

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

void PrintElement(const qm::CXmlDoc& doc, uint32_t index, size_t level) {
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
    if (!text.empty()) {
      line += " = \"";
      line += Printable(text, kMaxTextShown);
      line += '"';
    }
  }
  std::printf("%s\n", line.c_str());
}

// Depth first along the index's own links: no stack, however deep or wide the document.
void PrintTree(const qm::CXmlDoc& doc) {
  const qm::XML_ELEMENT* root = doc.GetElement(0);
  if (root == nullptr) return;
  size_t level = 0;
  uint32_t e = root->firstChild;
  for (uint64_t steps = 0; e != 0 && steps <= 2ull * doc.GetElementCount(); ++steps) {
    PrintElement(doc, e, level);
    if (const uint32_t child = doc.GetElement(e)->firstChild) {
      e = child;
      ++level;
      continue;
    }
    while (e != 0 && doc.GetElement(e)->nextSibling == 0) {
      e = doc.GetElement(e)->parent;
      if (e != 0) --level;
    }
    if (e != 0) e = doc.GetElement(e)->nextSibling;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (qm::win::HelpAsked(argc, argv)) return qm::win::PrintHelp(kUsage);
  if (argc != 2 || argv[1][0] == '-') return qm::win::UsageError(kUsage);
  qm::CXmlDoc doc;
  const bool wellFormed = doc.Load(qm::win::Utf8ToUtf16(argv[1]));
  if (!doc.IsFileRead()) {
    std::printf("file: %s\ncannot load: %s\n", argv[1], qm::win::Utf16ToUtf8(doc.GetResult()).c_str());
    return 2;
  }
  std::string encoding = doc.GetEncoding().empty() ? "ANSI" : qm::win::Utf16ToUtf8(doc.GetEncoding());
  if (doc.GetFlags() & (qm::kXmlDocUtf8Bom | qm::kXmlDocUtf16LE | qm::kXmlDocUtf16BE)) encoding += " (signature)";
  std::printf("file: %s\n", argv[1]);
  std::printf("well-formed: %s\n", wellFormed ? "yes" : "no");
  std::printf("result: %s\n", doc.GetResult().empty() ? "(none)" : Printable(doc.GetResult(), 400).c_str());
  std::printf("encoding: %s\n", encoding.c_str());
  std::printf("characters: %zu, elements: %u\n", doc.GetText().size(), doc.GetElementCount() - 1);
  PrintTree(doc);
  return wellFormed ? 0 : 1;
}
