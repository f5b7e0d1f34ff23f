// Any bytes through the reader: as file content (encoding detection and conversion) or, after a
// first byte 0x01, as raw UTF-16 text. The index must stay consistent and every text operation
// must stay inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agents/core/xml/xml_doc.h"
#include "agents/core/xml/xml_file_reader.h"
#include "agents/core/xml/xml_text_util.h"
#include "platform/win/text.h"
#include "tests/agents/core/xml/xml_start_tag_walk.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

void CheckIndex(const qm::CXmlDoc& doc) {
  const uint32_t count = doc.GetElementCount();
  const auto size = static_cast<int64_t>(doc.GetText().size());
  Check(count >= 1 || doc.GetCapacity() == 0);
  Check(count <= doc.GetCapacity());
  for (uint32_t i = 1; i < count; ++i) {
    const qm::XML_ELEMENT* e = doc.GetElement(i);
    Check(e != nullptr);
    Check(e->start >= 0 && e->startTagLength > 0 && e->endTagLength >= 0);
    Check(e->length >= e->startTagLength + e->endTagLength);
    Check(int64_t{e->start} + e->length <= size);
    Check(e->parent < count && e->firstChild < count && e->nextSibling < count && e->prevSibling < count);
    Check(e->parent < i && (e->firstChild == 0 || e->firstChild > i));
  }
  // Every element is reached exactly once from the document element, each under its parent.
  std::vector<uint8_t> seen(count, 0);
  std::vector<uint32_t> pending{0};
  uint32_t reached = 0;
  while (!pending.empty()) {
    const uint32_t parent = pending.back();
    pending.pop_back();
    const qm::XML_ELEMENT* p = doc.GetElement(parent);
    if (p == nullptr) continue;
    uint32_t last = 0;
    for (uint32_t c = p->firstChild; c != 0; c = doc.GetElement(c)->nextSibling) {
      Check(!seen[c]);
      seen[c] = 1;
      ++reached;
      Check(doc.GetElement(c)->parent == parent);
      pending.push_back(c);
      last = c;
    }
    if (p->firstChild != 0) Check(doc.GetElement(p->firstChild)->prevSibling == last);
  }
  Check(count == 0 || reached == count - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::u16string text;
  std::u16string result;
  uint32_t flags = 0;
  if (data[0] == 0x01) {
    for (size_t i = 1; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  } else {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Check(qm::xml::DecodeUtf8(bytes) == qm::win::Utf8ToUtf16(bytes));
    // The decode that looks for zero bytes on the way finds one exactly when there is one.
    std::u16string units(bytes.size(), u'\0');
    const size_t decoded = qm::xml::DecodeUtf8UnlessZeroInto(units.data(), bytes);
    if (bytes.find('\0') != std::string_view::npos) Check(decoded == qm::xml::kHasZeroByte);
    else Check(units.substr(0, decoded) == qm::xml::DecodeUtf8(bytes));
    // The probe of a file's head, part by part, decides as the whole head does.
    const std::string_view head = bytes.substr(0, 1024);
    Check(qm::ProbeEncoding(head) == qm::CXmlDoc::GetDeclaredEncoding(qm::xml::DecodeUtf8(head)));
    qm::CXmlDoc::DecodeFileBytes(std::string(reinterpret_cast<const char*>(data), size), text, result, flags);
    // Loading the same bytes from memory reads the same text and parses it alike.
    qm::CXmlDoc fromBytes;
    fromBytes.LoadBuffer(bytes);
    Check(fromBytes.GetText() == text);
    CheckIndex(fromBytes);
  }
  qm::CXmlDoc doc;
  doc.SetText(text);
  CheckIndex(doc);
  // Every start tag ends where the walk through its attributes ends it.
  for (uint32_t i = 1; i < doc.GetElementCount(); ++i) {
    const qm::XML_ELEMENT* e = doc.GetElement(i);
    const size_t end = qm::test::WalkedStartTagEnd(doc.GetText(), static_cast<size_t>(e->start));
    Check(end != std::u16string_view::npos && static_cast<int64_t>(end) - e->start + 1 == e->startTagLength);
  }
  (void)qm::CXmlDoc::GetDeclaredEncoding(text);
  Check(qm::CXmlDoc::UnescapeText(text).size() <= text.size());

  for (uint32_t i = 0; i < doc.GetElementCount(); ++i) (void)doc.GetElementText(i);

  // A walk driven by the input, with names taken from the document.
  std::vector<std::u16string> names;
  for (uint32_t i = 1; i < doc.GetElementCount() && names.size() < 8; ++i) {
    qm::CXmlToken token(doc.GetText(), 0);
    token.next = doc.GetElement(i)->start + 1;
    token.ScanName();
    names.push_back(token.GetText());
  }
  names.push_back(u"");
  for (size_t i = 0; i < size && i < 64; ++i) {
    const std::u16string& name = names[data[i] % names.size()];
    switch ((data[i] >> 4) % 5) {
      case 0: doc.FindElement(name); break;
      case 1: doc.FindChildElement(name); break;
      case 2: doc.EnterElement(); break;
      case 3: doc.ResetPos(); break;
      default: (void)doc.GetChildText(); break;
    }
    Check(doc.GetCurrentPos() < doc.GetElementCount() || doc.GetCurrentPos() == 0);
    Check(doc.GetChildPos() < doc.GetElementCount() || doc.GetChildPos() == 0);
  }
  return 0;
}
