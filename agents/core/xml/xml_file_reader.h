// The state of one file read by CXmlDoc::LoadFileText: signature detection, the declared-encoding
// probe and the conversion of the content to UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

struct XML_FILE_READER {
  // Reads the file whole and decides its encoding from its first bytes; text (optional) is emptied
  // and given room for the content first. False when it cannot be read (result then holds the
  // system message).
  bool Open(std::u16string_view path, std::u16string* text = nullptr);
  // The same on bytes already in memory.
  bool OpenBytes(std::string bytes);
  // Converts the content to UTF-16 and describes what was done in result.
  bool ReadText(std::u16string& text);
  // Drops the content and clears the open-mode flags.
  void Close();

  std::string file;             // the file's bytes while open
  size_t position = 0;          // where the content starts (after a signature)
  uint32_t flags = 0;           // the document's flags plus the open mode
  size_t bytesToRead = 0;
  int32_t width = 1;            // bytes per character unit: 1 or 2
  size_t count = 0;             // character units read
  std::u16string result;
  std::u16string encoding;      // empty when unknown
};

}  // namespace qm
