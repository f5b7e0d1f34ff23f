// Any bytes as an INI file: lookups and edits never read or write outside the text, and an edit's
// result parses again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win/ini_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::win::IniDocument document(std::string(reinterpret_cast<const char*>(data), size));
  (void)document.Find(u"SETTING", u"Name");
  (void)document.Find(u"TextStr", u"TextStr");
  if (auto edited = document.SetValue(u"SETTING", u"Name", u"value")) {
    qm::win::IniDocument again(*edited);
    if (!again.Find(u"SETTING", u"Name")) __builtin_trap();
  }
  (void)document.DeleteKey(u"SETTING", u"Mode");
  (void)document.DeleteSection(u"Zones_Data_0");
  return 0;
}
