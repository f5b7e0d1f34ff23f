// GetXmlValue: the skin and string look-up of the main frame and the updater: the text of element
// `key` inside element `section` below the document's root.
#pragma once

#include <string>
#include <string_view>

#include "agents/core/xml/xml_doc.h"

namespace qm {

// Resets the document's position, then looks for the next `section` child from the current
// position, enters it and looks for its child `key`; when there is none, the search for `section`
// goes on from inside the entered element. Empty when no such pair is found (and for an empty
// document). Moves the document's navigation position.
std::u16string GetXmlValue(CXmlDoc& document, std::u16string_view section, std::u16string_view key);

}  // namespace qm
