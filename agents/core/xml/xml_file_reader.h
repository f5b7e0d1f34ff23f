// The state of one file read by CXmlDoc::Load: signature detection, the declared-encoding probe
// and the conversion of the content to UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agents/core/xml/xml_text_util.h"
#include "platform/win/files.h"

namespace qm {

// The encoding a file's first bytes (at most a kilobyte) declare: CXmlDoc::GetDeclaredEncoding of
// them read as UTF-8.
std::u16string ProbeEncoding(std::string_view head);

struct XML_FILE_READER {
  // Opens the file and decides its encoding from its first kilobyte (signature, else declared
  // encoding). False when it cannot be opened or read (result then holds the system message).
  bool Open(std::u16string_view path);
  // The same on a file's bytes already in memory; they must outlive the reader.
  bool OpenBytes(std::string_view bytes);
  // Reads the content straight into text, converted to UTF-16, and describes what was done in
  // result. False when the file could not be read (result then holds the system message).
  bool ReadText(xml::WideText& text);
  // The same, the read's description (or the system message) appended to what result holds.
  bool AppendText(xml::WideText& text);
  // Closes the file and clears the open-mode flags.
  void Close();

  win::FileReader file;         // while open on a file
  std::string_view memory;      // while open on bytes in memory
  bool inMemory = false;
  std::string_view head;        // the first bytes (at most a kilobyte), read to decide the encoding
  std::string headBytes;        // the head as read from a file
  size_t position = 0;          // where the content starts (after a signature)
  uint32_t flags = 0;           // the document's flags plus the open mode
  size_t bytesToRead = 0;
  int32_t width = 1;            // bytes per character unit: 1 or 2
  size_t count = 0;             // character units read
  xml::ShortText result;
  std::u16string encoding;      // empty when unknown

 private:
  // Decides the encoding from head, for content of size bytes.
  void Probe(size_t size);
  // The content's first n bytes into destination (from memory, or the head and then the file);
  // got receives how many there were. False on a read error.
  bool ReadContent(char* destination, size_t n, size_t* got);
};

}  // namespace qm
