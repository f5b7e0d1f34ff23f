// Golden files: what the reader makes of every test and seed document (load description, flags,
// the element index, every element's text and the scanner's nodes) stays exactly what it was when
// the files were recorded. Set QM_XML_GOLDEN_UPDATE=1 to record them again after an intended change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agents/core/xml/xml_doc.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Nodes of documents up to this size are listed one by one; beyond it only their count and hash,
// so the golden files stay small.
constexpr size_t kListedNodes = 4096;

// ASCII as it is (quotes and backslashes escaped), every other unit as \uXXXX: exact and diffable.
std::string Quote(std::u16string_view text) {
  std::string out = "\"";
  for (const char16_t c : text) {
    if (c == u'"' || c == u'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(c));
      out += hex;
    }
  }
  return out + "\"";
}

struct Fnv {
  uint64_t h = 1469598103934665603ull;
  void Add(uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 1099511628211ull;
    }
  }
  void Add(std::string_view s) {
    for (const char c : s) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ull;
    }
  }
};

std::u16string ElementName(const CXmlDoc& doc, const XML_ELEMENT& e) {
  CXmlToken token(doc.GetText(), doc.GetFlags());
  token.next = e.start + 1;
  token.ScanName();
  return token.GetText();
}

// The index and the texts (everything a parse of the same text gives, whatever loaded it).
std::string DumpIndex(const CXmlDoc& doc) {
  std::ostringstream out;
  const std::u16string_view text = doc.GetText();
  Fnv textHash;
  for (const char16_t c : text) textHash.Add(c);
  char line[160];
  std::snprintf(line, sizeof line, "well-formed: %s\ntext: %zu units, hash %016llx\ncapacity: %u, elements: %u\n",
                doc.IsWellFormed() ? "yes" : "no", text.size(), static_cast<unsigned long long>(textHash.h),
                doc.GetCapacity(), doc.GetElementCount());
  out << line;
  for (uint32_t i = 0; i < doc.GetElementCount(); ++i) {
    const XML_ELEMENT& e = *doc.GetElement(i);
    std::snprintf(line, sizeof line, "%u: %d %d %d %d %x %u %u %u %u %u", i, e.start, e.length, e.startTagLength,
                  e.endTagLength, e.flags, e.depth, e.parent, e.firstChild, e.nextSibling, e.prevSibling);
    out << line;
    if (i > 0) out << " " << Quote(ElementName(doc, e));
    if (const std::u16string t = doc.GetElementText(i); !t.empty()) out << " = " << Quote(t);
    out << "\n";
  }

  // The scanner node by node over the whole text.
  std::ostringstream nodes;
  CXmlToken token(text, doc.GetFlags());
  XML_OPEN_TAG node;
  size_t count = 0;
  for (;;) {
    const int32_t kind = CXmlDoc::ScanNode(token, node);
    ++count;
    nodes << kind << " " << node.start << " " << node.length << " " << std::hex << node.flags << std::dec;
    if (kind == kXmlNodeEndTag) nodes << " " << Quote(token.View());
    else if (!node.message.empty()) nodes << " " << Quote(node.message);
    else if (node.nameLength > 0) nodes << " " << Quote(node.Name(text));
    nodes << " next " << token.next << "\n";
    if (kind == kXmlNodeEndOfText) break;
  }
  if (text.size() <= kListedNodes) {
    out << "nodes: " << count << "\n" << nodes.str();
  } else {
    Fnv nodeHash;
    nodeHash.Add(nodes.str());
    std::snprintf(line, sizeof line, "nodes: %zu, hash %016llx\n", count, static_cast<unsigned long long>(nodeHash.h));
    out << line;
  }
  return out.str();
}

std::string Dump(const CXmlDoc& doc) {
  char flags[32];
  std::snprintf(flags, sizeof flags, "flags: 0x%x\n", doc.GetFlags());
  return "result: " + Quote(doc.GetResult()) + "\n" + flags + DumpIndex(doc);
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Document {
  fs::path path;
  std::string golden;  // file name of its golden file
};

std::vector<Document> Documents() {
  std::vector<Document> docs;
  for (const auto& entry : fs::directory_iterator(fs::path(QM_XML_GOLDEN_DIR) / "docs"))
    docs.push_back({entry.path(), entry.path().filename().string() + ".txt"});
  for (const auto& entry : fs::directory_iterator(QM_XML_SEED_DIR))
    docs.push_back({entry.path(), "seed_" + entry.path().filename().string() + ".txt"});
  std::sort(docs.begin(), docs.end(), [](const Document& a, const Document& b) { return a.golden < b.golden; });
  return docs;
}

TEST(XmlGolden, EveryDocumentReadsAsRecorded) {
  const bool update = std::getenv("QM_XML_GOLDEN_UPDATE") != nullptr;
  const fs::path expected = fs::path(QM_XML_GOLDEN_DIR) / "expected";
  const std::vector<Document> docs = Documents();
  ASSERT_GT(docs.size(), 100u);
  for (const Document& d : docs) {
    SCOPED_TRACE(d.path.string());
    CXmlDoc doc;
    doc.Load(test::U16(d.path.string()));
    const std::string dump = Dump(doc);
    if (update) {
      fs::create_directories(expected);
      std::ofstream(expected / d.golden, std::ios::binary) << dump;
      continue;
    }
    ASSERT_TRUE(fs::exists(expected / d.golden)) << "no golden file " << d.golden;
    EXPECT_EQ(dump, ReadAll(expected / d.golden));

    // The same bytes from memory, and the same text given directly, read alike.
    CXmlDoc fromMemory;
    fromMemory.LoadBuffer(ReadAll(d.path));
    EXPECT_EQ(Dump(fromMemory), dump);
    CXmlDoc fromText;
    fromText.SetText(doc.GetText());
    EXPECT_EQ(DumpIndex(fromText), DumpIndex(doc));
  }
}

}  // namespace
}  // namespace qm
