/*
 * Imports device settings from a text INI file under the system root into the device's settings
 * store. ImportDriverIniFile drives the order: BuildPath takes the upper-cased first hardware ID
 * and the file name, GetVersion reads the first number under [VERSION], and only when that exceeds
 * the stored IniVersion does OpenDeviceSection find the device's entry in a fixed section and
 * ImportAll copy every matching section's key = value lines into settings. Reading is byte by byte
 * at an explicit offset, and ReadLine fills the shared m_pLine buffer that the section and parse
 * methods inspect, so each read overwrites the previous line.
 */
#include "driver/ini_file.h"

#include "driver/settings.h"

namespace {

constexpr char16_t kSystemRoot[] = u"\\SystemRoot\\";
constexpr char16_t kDefaultModuleName[] = u"KWOT_PB8V2.INI";
// ModuleName is read into at most this many bytes, 50 wide characters.
constexpr ULONG kModuleNameBytes = 100;
constexpr ULONG kHardwareIdBufferBytes = 1000;
// Open sets the read end this high, so in practice reading stops when ZwReadFile returns no byte.
constexpr ULONG kReadLimit = 0x7FFFFFFF;
constexpr CHAR kCR = '\r';
constexpr CHAR kLF = '\n';

bool IsBlank(CHAR c) { return c == ' ' || c == '\t'; }
bool IsDigit(CHAR c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(CHAR c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// ASCII-only upper-casing, used for the case-insensitive hardware ID match.
CHAR Upper(CHAR c) { return c >= 'a' && c <= 'z' ? static_cast<CHAR>(c - 'a' + 'A') : c; }

// Stops at max, so an unterminated buffer of max bytes yields max.
size_t Length(const CHAR* text, size_t max) {
  size_t n = 0;
  while (n < max && text[n] != 0) ++n;
  return n;
}

// True when the line of length bytes begins with "[" name and then the character close.
bool HeaderStarts(const CHAR* line, LONG length, const CHAR* name, CHAR close) {
  // Needs "[", the name and the closing character: for VERSION that is at least 9 bytes, with ']'
  // at index 8; the comparison is case-sensitive and anything may follow the close.
  size_t nameLength = Length(name, INI_SECTION_NAME_SIZE);
  if (length < 0 || static_cast<size_t>(length) < nameLength + 2) return false;
  return line[0] == '[' && std::memcmp(line + 1, name, nameLength) == 0 && line[nameLength + 1] == close;
}

}  // namespace

CIniFile::CIniFile(PDEVICE_OBJECT deviceObject) : m_pDeviceObject(deviceObject) { PAGED_CODE(); }

CIniFile::~CIniFile() {
  PAGED_CODE();
  Close();
  // m_pLine survives every Open and Close and is freed only here.
  if (m_pLine) ExFreePoolWithTag(m_pLine, INI_BUFFER_TAG);
}

NTSTATUS CIniFile::BuildPath() {
  PAGED_CODE();
  // The hardware ID property is a list of UTF-16 IDs; only its first entry is kept.
  auto* ids = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, kHardwareIdBufferBytes, INI_BUFFER_TAG));
  if (!ids) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG resultLength = 0;
  NTSTATUS status =
      IoGetDeviceProperty(m_pDeviceObject, DevicePropertyHardwareID, kHardwareIdBufferBytes, ids, &resultLength);
  if (NT_SUCCESS(status)) {
    // The first id of the list, up to its terminator or the end of what was returned.
    ULONG chars = resultLength / 2;
    UNICODE_STRING first{0, 0, reinterpret_cast<PWSTR>(ids)};
    while (first.Length / 2 < chars && first.Buffer[first.Length / 2] != 0) first.Length += 2;
    first.MaximumLength = first.Length;
    // The ANSI target is m_HardwareId, leaving one byte for the terminator.
    ANSI_STRING narrow{0, INI_HARDWARE_ID_SIZE - 1, m_HardwareId};
    UNICODE_STRING upper{0, 0, nullptr};
    // Upper-casing allocates a new string, freed right after the conversion.
    status = RtlUpcaseUnicodeString(&upper, &first, TRUE);
    if (NT_SUCCESS(status)) {
      // At most 99 characters are kept.
      if (upper.Length / 2 > INI_HARDWARE_ID_SIZE - 1) upper.Length = static_cast<USHORT>((INI_HARDWARE_ID_SIZE - 1) * 2);
      // Cutting the upcased copy first keeps the ANSI result within m_HardwareId: a 120-character
      // ID keeps its first 99.
      status = RtlUnicodeStringToAnsiString(&narrow, &upper, FALSE);
      RtlFreeUnicodeString(&upper);
    }
    // Terminated at the converted length, or left empty when upcasing or conversion failed.
    m_HardwareId[NT_SUCCESS(status) ? narrow.Length : 0] = 0;
  }
  ExFreePoolWithTag(ids, INI_BUFFER_TAG);
  if (!NT_SUCCESS(status)) return status;

  // Allocated once and reused by every ReadLine.
  if (!m_pLine) {
    m_pLine = static_cast<CHAR*>(ExAllocatePoolZero(PagedPool, INI_LINE_BUFFER_SIZE, INI_BUFFER_TAG));
    if (!m_pLine) return STATUS_INSUFFICIENT_RESOURCES;
  }

  // The stored name may come without a terminator: read it into a zeroed buffer one character larger.
  WCHAR moduleName[kModuleNameBytes / 2 + 1] = {};
  const WCHAR* module = kDefaultModuleName;
  // Any failure to read ModuleName, including its absence, keeps the default name.
  if (NT_SUCCESS(AccessSettingsBinary(m_pDeviceObject, SETTINGS_READ, moduleName, kModuleNameBytes, u"ModuleName")))
    module = moduleName;
  // The name is joined directly to the system root, and one that does not fit INI_PATH_CHARS falls
  // back to the default.
  if (RtlStringCchPrintfW(m_Path, INI_PATH_CHARS, u"%s%s", kSystemRoot, module) != STATUS_SUCCESS) {
    DbgPrint("CIniFile: ModuleName too long, using the default file\n");
    RtlStringCchPrintfW(m_Path, INI_PATH_CHARS, u"%s%s", kSystemRoot, kDefaultModuleName);
  }
  // The path steps never change status, so this is the hardware ID result.
  return status;
}

NTSTATUS CIniFile::Open(PCWSTR path) {
  PAGED_CODE();
  // Closes any open file first; the read offset resets below, so every scan starts at byte 0.
  Close();
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  // Synchronous I/O, so each ZwReadFile completes before it returns.
  NTSTATUS status = ZwCreateFile(&m_hFile, GENERIC_READ, &attributes, &m_IoStatus, nullptr, FILE_ATTRIBUTE_NORMAL,
                                 FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  // A failed open leaves no handle, so ReadByte reports end of file.
  if (!NT_SUCCESS(status)) m_hFile = nullptr;
  m_ulReadPosition = 0;
  m_ulEnd = kReadLimit;
  return status;
}

void CIniFile::Close() {
  PAGED_CODE();
  if (m_hFile) {
    ZwClose(m_hFile);
    m_hFile = nullptr;
  }
}

// Reads the byte at m_ulReadPosition without advancing it; the caller moves the offset, which lets
// ReadLine look at the byte after a CR.
bool CIniFile::ReadByte(CHAR* byte) {
  if (!m_hFile || m_ulReadPosition >= m_ulEnd) return false;
  LARGE_INTEGER offset;
  offset.QuadPart = m_ulReadPosition;
  NTSTATUS status = ZwReadFile(m_hFile, nullptr, nullptr, nullptr, &m_IoStatus, byte, 1, &offset, nullptr);
  // End of file shows as a failed status or zero bytes transferred.
  return NT_SUCCESS(status) && m_IoStatus.Information == 1;
}

// Returns the length of the next line in m_pLine, CR excluded, or INI_END_OF_FILE.
LONG CIniFile::ReadLine() {
  PAGED_CODE();
  if (!m_pLine) return INI_END_OF_FILE;
  for (;;) {
    // start is the line's file offset, used only in the diagnostic messages.
    const ULONG start = m_ulReadPosition;
    ULONG count = 0;
    bool any = false, tooLong = false, lineFeed = false;
    for (;;) {
      CHAR c;
      if (!ReadByte(&c)) break;
      any = true;
      ++m_ulReadPosition;
      if (c == kCR) {
        // Skip the LF of CR LF; a lone CR keeps the byte after it.
        CHAR next;
        if (ReadByte(&next) && next == kLF) ++m_ulReadPosition;
        break;
      }
      lineFeed = lineFeed || c == kLF;
      // Bytes past INI_MAX_LINE are still consumed up to the CR but not stored.
      if (count < INI_MAX_LINE) m_pLine[count++] = c;
      else tooLong = true;
    }
    // Only a read that yields no byte at all is end of file; an empty line between two CRs returns
    // 0.
    if (!any) return INI_END_OF_FILE;
    // Lines end at CR only; a file written with LF alone reads as one line, so none of it is found.
    if (lineFeed) DbgPrint("CIniFile: LF without CR at byte %u: lines end at CR, LF is read as text\n", start);
    if (tooLong) {
      // Skipped whole, so the section it stands in goes on with the next line.
      DbgPrint("CIniFile: line at byte %u longer than %u bytes skipped\n", start, INI_MAX_LINE);
      continue;
    }
    // Only the line at offset 0 can carry the UTF-8 byte-order mark.
    if (start == 0 && count >= 3 && static_cast<UCHAR>(m_pLine[0]) == 0xEF && static_cast<UCHAR>(m_pLine[1]) == 0xBB &&
        static_cast<UCHAR>(m_pLine[2]) == 0xBF) {
      DbgPrint("CIniFile: byte-order mark before the first line: it is read as text, the line's header is not found\n");
    }
    // CR LF after the text gives the token scanners a stop at kCR.
    m_pLine[count] = kCR;
    m_pLine[count + 1] = kLF;
    return static_cast<LONG>(count);
  }
}

// Scans forward from the current offset and leaves the file after the matching line, or at its end
// when none matches.
NTSTATUS CIniFile::FindSection(const CHAR* name) {
  PAGED_CODE();
  for (;;) {
    LONG length = ReadLine();
    if (length == INI_END_OF_FILE) return STATUS_UNSUCCESSFUL;
    if (HeaderStarts(m_pLine, length, name, ']')) return STATUS_SUCCESS;
  }
}

// Opens and closes the file itself; returns 0 when the file or section is missing or no data line
// comes before the next header.
ULONG CIniFile::GetVersion() {
  PAGED_CODE();
  ULONG version = 0;
  if (!NT_SUCCESS(Open(m_Path))) return 0;
  if (NT_SUCCESS(FindSection("VERSION"))) {
    for (;;) {
      LONG length = ReadLine();
      // A new header ends the section; empty and comment lines are skipped.
      if (length == INI_END_OF_FILE || (length > 0 && m_pLine[0] == '[')) break;
      if (length == 0 || m_pLine[0] == ';') continue;
      IniValue* value = static_cast<IniValue*>(ExAllocatePoolWithTag(PagedPool, sizeof(IniValue), INI_BUFFER_TAG));
      if (!value) break;
      // Numbers only: "Version = 5" gives a four-byte first token, so version is 5; "Version =
      // 0x05" gives a one-byte token, also 5.
      if (NT_SUCCESS(ParseNumberLine(m_pLine, static_cast<ULONG>(length), value))) {
        // The first token is one byte or four.
        if (value->firstLength == 4) std::memcpy(&version, value->data, 4);
        else if (value->firstLength == 1) version = value->data[0];
      }
      ExFreePoolWithTag(value, INI_BUFFER_TAG);
      // Only the first data line counts, parsed or not.
      break;
    }
  }
  Close();
  return version;
}

// On success the file stays open just after the matched line with m_SectionName set for ImportAll;
// on failure it is closed.
NTSTATUS CIniFile::OpenDeviceSection() {
  PAGED_CODE();
  NTSTATUS status = Open(m_Path);
  if (!NT_SUCCESS(status)) return status;
  size_t idLength = Length(m_HardwareId, INI_HARDWARE_ID_SIZE);
  // An empty hardware ID never matches, so no section is searched.
  if (idLength > 0 && NT_SUCCESS(FindSection("RAVONIX"))) {
    for (;;) {
      LONG length = ReadLine();
      if (length == INI_END_OF_FILE || (length > 0 && m_pLine[0] == '[')) break;
      // The line must be longer than the ID, leaving room for the separator and a name.
      if (static_cast<size_t>(length) <= idLength) continue;
      bool match = true;
      // Case-insensitive prefix match: ID DEV1 and line "dev1=Sect" match, and the name taken
      // below is Sect.
      for (size_t i = 0; i < idLength && match; ++i) match = Upper(m_pLine[i]) == Upper(m_HardwareId[i]);
      if (!match) continue;
      // The name follows the first non-blank character after the id (normally "=").
      size_t at = idLength;
      while (at < static_cast<size_t>(length) && IsBlank(m_pLine[at])) ++at;
      // For "DEV1  =Sect" the blanks are skipped, at lands on "=", and this steps past it.
      ++at;
      size_t end = at;
      while (end < static_cast<size_t>(length) && !IsBlank(m_pLine[end]) && m_pLine[end] != ';') ++end;
      if (end <= at || end > static_cast<size_t>(length)) {
        // The name must follow the "=" at once: "id = name" names nothing.
        DbgPrint("CIniFile: no section name right after \"=\" in the device's [RAVONIX] line\n");
        continue;
      }
      // The name must fit m_SectionName with its terminator; a longer entry is skipped and later
      // lines are still tried.
      if (end - at > INI_SECTION_NAME_SIZE - 1) {
        DbgPrint("CIniFile: section name longer than %u characters ignored\n", INI_SECTION_NAME_SIZE - 1);
        continue;
      }
      std::memcpy(m_SectionName, m_pLine + at, end - at);
      m_SectionName[end - at] = 0;
      return STATUS_SUCCESS;
    }
  }
  // Reached on every miss, so the file is not left open after a failure.
  Close();
  return STATUS_UNSUCCESSFUL;
}

// "[name]" succeeds with an empty subKey and "[name:sub]" with sub widened into subKey; other
// lines are skipped. A positive currentLineLength means m_pLine already holds a header read by the
// previous import, so it is examined before reading on.
NTSTATUS CIniFile::ReadSectionHeader(const CHAR* sectionName, WCHAR* subKey, ULONG subKeyChars,
                                     LONG currentLineLength) {
  PAGED_CODE();
  if (!subKey || subKeyChars == 0) return STATUS_INVALID_PARAMETER;
  // An empty subKey means the device's own key.
  subKey[0] = 0;
  size_t nameLength = Length(sectionName, INI_SECTION_NAME_SIZE);
  LONG length = currentLineLength > 0 ? currentLineLength : ReadLine();
  for (;; length = ReadLine()) {
    if (length == INI_END_OF_FILE) return STATUS_UNSUCCESSFUL;
    if (HeaderStarts(m_pLine, length, sectionName, ']')) return STATUS_SUCCESS;
    if (!HeaderStarts(m_pLine, length, sectionName, ':')) continue;
    // The subkey runs from after ":" to "]" within the first bytes of the line.
    size_t start = nameLength + 2;
    // The closing "]" must fall within the first INI_HEADER_SCAN bytes.
    size_t limit = static_cast<size_t>(length) < INI_HEADER_SCAN ? static_cast<size_t>(length) : INI_HEADER_SCAN;
    size_t end = start;
    while (end < limit && m_pLine[end] != ']') ++end;
    // Leaves room for the terminator; subKeyChars of 0 was refused above.
    if (end >= limit || end - start > subKeyChars - 1) {
      DbgPrint("CIniFile: section header with an over-long or open subkey ignored\n");
      continue;
    }
    // Each byte is widened to one WCHAR as it is, with no code-page conversion.
    for (size_t i = start; i < end; ++i) subKey[i - start] = static_cast<UCHAR>(m_pLine[i]);
    subKey[end - start] = 0;
    return STATUS_SUCCESS;
  }
}

// Fails only when no further header of the section is found or memory runs out; value lines that
// do not parse are skipped and the rest are still imported.
NTSTATUS CIniFile::ImportSection(LONG* currentLineLength) {
  PAGED_CODE();
  WCHAR subKey[INI_SUBKEY_CHARS];
  // The carried header length is consumed and reset here, so one header is never looked at twice.
  NTSTATUS status = ReadSectionHeader(m_SectionName, subKey, INI_SUBKEY_CHARS, *currentLineLength);
  *currentLineLength = 0;
  if (!NT_SUCCESS(status)) return status;
  auto* value = static_cast<IniValue*>(ExAllocatePoolWithTag(PagedPool, sizeof(IniValue), INI_BUFFER_TAG));
  if (!value) return STATUS_INSUFFICIENT_RESOURCES;
  for (;;) {
    LONG length = ReadLine();
    if (length == INI_END_OF_FILE) break;
    if (length > 0 && m_pLine[0] == '[') {
      *currentLineLength = length;  // the next call looks at this header first
      break;
    }
    // An empty or comment line ends this section's import.
    if (length == 0 || m_pLine[0] == ';') break;
    if (!NT_SUCCESS(ParseKeyValue(m_pLine, static_cast<ULONG>(length), value))) {
      DbgPrint("CIniFile: value line refused\n");
      continue;
    }
    // Written as parsed: name, type, bytes and length, under the subkey when the header named one.
    AccessSettingsValue(m_pDeviceObject, SETTINGS_WRITE, subKey[0] ? subKey : nullptr, value->name, value->type,
                        value->data, value->length);
  }
  ExFreePoolWithTag(value, INI_BUFFER_TAG);
  return STATUS_SUCCESS;
}

// Imports sections until ImportSection fails, normally when no further header of the device's
// section remains.
NTSTATUS CIniFile::ImportAll() {
  PAGED_CODE();
  LONG current = 0;
  NTSTATUS status;
  while (NT_SUCCESS(status = ImportSection(&current))) {
  }
  Close();
  // Running out of memory is not the end of the sections: report it, so the version is not stored.
  return status == STATUS_INSUFFICIENT_RESOURCES ? status : STATUS_SUCCESS;
}

// A 0x prefix reads every following character as hex, so "0x1A" is 26; decimal stops at the first
// non-digit, so "12ab" is 12.
ULONG CIniFile::ParseNumber(const CHAR* text, ULONG length) {
  ULONG value = 0;
  if (length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    for (ULONG i = 2; i < length; ++i) {
      CHAR c = text[i];
      ULONG digit;
      if (IsDigit(c)) digit = static_cast<ULONG>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<ULONG>(c - 'a' + 10);
      else digit = static_cast<ULONG>(static_cast<UCHAR>(c)) - 55u;
      value = value * 16u + digit;
    }
    return value;
  }
  for (ULONG i = 0; i < length && IsDigit(text[i]); ++i) value = value * 10u + static_cast<ULONG>(text[i] - '0');
  return value;
}

// Text tokens are kept as UTF-16; only digit-led tokens become numbers.
NTSTATUS CIniFile::ParseKeyValue(const CHAR* line, ULONG length, IniValue* value) {
  return ParseTokens(line, length, value, false);
}

// Every token other than a one-byte hex is read as a number, even one starting with a letter.
NTSTATUS CIniFile::ParseNumberLine(const CHAR* line, ULONG length, IniValue* value) {
  return ParseTokens(line, length, value, true);
}

// Parses "name = tokens": the name is copied as wide characters, and each token is appended to
// data as one byte (0xNN), four little-endian bytes (number) or UTF-16 without a terminator
// (text). Commas and blanks separate tokens; ";" or CR ends the list.
NTSTATUS CIniFile::ParseTokens(const CHAR* line, ULONG length, IniValue* value, bool numbersOnly) {
  if (!line || !value) return STATUS_INVALID_PARAMETER;
  // The outputs are reset first, so a refused line leaves an empty value.
  value->name[0] = 0;
  value->type = REG_BINARY;
  value->length = 0;
  value->firstLength = 0;
  if (length == 0 || line[0] == ';' || line[0] == '[') return STATUS_UNSUCCESSFUL;

  // The name: from the first non-blank character to a tab, space or "=".
  ULONG at = 0;
  while (at < length && IsBlank(line[at])) ++at;
  ULONG nameStart = at;
  while (at < length && !IsBlank(line[at]) && line[at] != '=' && line[at] != kCR) ++at;
  ULONG nameLength = at - nameStart;
  // Names longer than INI_MAX_NAME are refused, not cut.
  if (nameLength == 0 || nameLength > INI_MAX_NAME) return STATUS_UNSUCCESSFUL;
  while (at < length && IsBlank(line[at])) ++at;
  // A name without "=" after it is refused.
  if (at >= length || line[at] != '=') return STATUS_UNSUCCESSFUL;
  ++at;
  for (ULONG i = 0; i < nameLength; ++i) value->name[i] = static_cast<UCHAR>(line[nameStart + i]);
  value->name[nameLength] = 0;

  ULONG maxToken = numbersOnly ? INI_MAX_NUMBER_TOKEN : INI_MAX_TOKEN;
  bool lastWasText = false;
  while (at < length) {
    CHAR c = line[at];
    if (c == kCR || c == ';') break;
    if (c == ',' || IsBlank(c)) {
      ++at;
      continue;
    }
    ULONG start = at;
    while (at < length && line[at] != ',' && !IsBlank(line[at]) && line[at] != kCR && line[at] != ';') ++at;
    ULONG tokenLength = at - start;
    ULONG before = value->length;
    const CHAR* token = line + start;
    // One over-long token refuses the whole line.
    if (tokenLength > maxToken) return STATUS_UNSUCCESSFUL;
    // Exactly four characters, "0x" and two hex digits, become one byte: "0x1F" gives 0x1F, while
    // "0x01F" is stored as four bytes.
    if (tokenLength == 4 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X') && IsHexDigit(token[2]) &&
        IsHexDigit(token[3])) {
      if (value->length + 1 > INI_MAX_DATA) return STATUS_UNSUCCESSFUL;
      value->data[value->length++] = static_cast<UCHAR>(ParseNumber(token, 4));
      lastWasText = false;
    } else if (IsDigit(token[0]) || numbersOnly) {
      // A token of "300" appends 2C 01 00 00.
      if (value->length + 4 > INI_MAX_DATA) return STATUS_UNSUCCESSFUL;
      ULONG number = ParseNumber(token, tokenLength);
      for (int i = 0; i < 4; ++i) value->data[value->length++] = static_cast<UCHAR>(number >> (8 * i));
      lastWasText = false;
    } else {
      WCHAR wide[INI_MAX_TOKEN + 1];
      ANSI_STRING narrow{static_cast<USHORT>(tokenLength), static_cast<USHORT>(tokenLength), const_cast<CHAR*>(token)};
      UNICODE_STRING text{0, sizeof wide, wide};
      // Converts into the stack buffer without allocating, as FALSE asks.
      if (!NT_SUCCESS(RtlAnsiStringToUnicodeString(&text, &narrow, FALSE))) return STATUS_UNSUCCESSFUL;
      if (value->length + text.Length > INI_MAX_DATA) return STATUS_UNSUCCESSFUL;
      for (USHORT i = 0; i < text.Length / 2; ++i) {
        value->data[value->length++] = static_cast<UCHAR>(wide[i]);
        value->data[value->length++] = static_cast<UCHAR>(wide[i] >> 8);
      }
      lastWasText = true;
    }
    // firstLength is the byte size of the first token alone, which GetVersion uses to choose one
    // or four bytes.
    if (before == 0 && value->firstLength == 0) value->firstLength = value->length;
  }
  // REG_SZ only when the last token was text: "Name = abc" stores UTF-16 abc, while "Name = 1,
  // abc" stores four number bytes followed by text, still as REG_SZ.
  value->type = lastWasText ? REG_SZ : REG_BINARY;
  return STATUS_SUCCESS;
}

NTSTATUS ImportDriverIniFile(PDEVICE_OBJECT functionalDevice) {
  PAGED_CODE();
  auto* ini = new (NonPagedPool, INI_FILE_TAG) CIniFile(functionalDevice);
  if (!ini) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = ini->BuildPath();
  if (NT_SUCCESS(status)) {
    // A missing file or section gives version 0, which never exceeds the stored one, so nothing is
    // imported.
    ULONG fileVersion = ini->GetVersion();
    ULONG storedVersion = 0;
    // A missing IniVersion leaves storedVersion at 0, so any file version above 0 imports.
    AccessSettingsBinary(functionalDevice, SETTINGS_READ, &storedVersion, sizeof storedVersion, u"IniVersion");
    // Imports only a newer file: stored 3 and file 4 imports and stores 4, and file 3 again does
    // nothing.
    if (storedVersion < fileVersion && NT_SUCCESS(ini->OpenDeviceSection())) {
      status = ini->ImportAll();
      // IniVersion is stored only after an import without memory failure, so an interrupted one is
      // retried next time.
      if (NT_SUCCESS(status))
        AccessSettingsBinary(functionalDevice, SETTINGS_WRITE, &fileVersion, sizeof fileVersion, u"IniVersion");
    }
  }
  delete ini;
  // Returns BuildPath's or ImportAll's status; an older file or a missing device entry still
  // yields success.
  return status;
}
