// Any bytes as an INI file: lookups and edits never read or write outside the text, an edit's
// result parses again, and a lookup that walks the lines finds what the index finds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win/ini_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  qm::win::IniDocument document(raw);
  const qm::win::IniDocument walked(raw, 0);
  for (const auto& [section, key] : {std::pair{u"SETTING", u"Name"}, std::pair{u"TextStr", u"TextStr"},
                                     std::pair{u"s", u"k"}})
    if (document.Find(section, key) != walked.Find(section, key)) __builtin_trap();
  if (auto edited = document.SetValue(u"SETTING", u"Name", u"value")) {
    qm::win::IniDocument again(*edited);
    if (!again.Find(u"SETTING", u"Name")) __builtin_trap();
  }
  (void)document.DeleteKey(u"SETTING", u"Mode");
  (void)document.DeleteSection(u"Zones_Data_0");
  return 0;
}
