#include "agents/core/xml/xml_value.h"

namespace qm {

std::u16string GetXmlValue(CXmlDoc& document, std::u16string_view section, std::u16string_view key) {
  document.ResetPos();
  // Each round enters one level deeper, so the walk ends within the document's depth.
  while (document.FindChildElement(section)) {
    document.EnterElement();
    if (document.FindChildElement(key)) return document.GetChildText();
  }
  return {};
}

}  // namespace qm
