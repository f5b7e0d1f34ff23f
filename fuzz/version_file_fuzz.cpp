// The updater's reading of a published version description: the XML reader, the look-ups of the
// software, firmware and checksum values, and the version comparisons over whatever they give.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agents/core/xml/xml_doc.h"
#include "agents/core/xml/xml_value.h"
#include "updater/version_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::CXmlDoc document;
  document.LoadBuffer(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::u16string software = qm::GetXmlValue(document, u"AP", u"VERSION");
  qm::IsNewerVersion(u"1.2.3", software);
  qm::IsNewerVersion(software, u"1.2.3");
  qm::GetXmlValue(document, u"AP", u"SHA256");
  for (std::u16string_view model : qm::kModelCodes) qm::ParseFirmwareVersion(qm::GetXmlValue(document, model, u"VERSION"));
  qm::win::RECT rect;
  qm::ParseSkinRect(qm::GetXmlValue(document, u"MAIN", u"BUTTON_STATUS"), &rect);
  qm::ParseSkinRect(software, &rect);
  return 0;
}
