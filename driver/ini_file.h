// CIniFile: the import of the driver's INI file ("KWOT_PB8V2.INI" under the system root, or the
// "Settings" value "ModuleName") into the "Settings" key. The device's first hardware id chooses its
// section in [RAVONIX]; the sections of that name are imported once per file version ([VERSION]).
// Passive level only.
#pragma once

#include "platform/kernel/wdm.h"

inline constexpr ULONG INI_FILE_TAG = PoolTag("PINI");
inline constexpr ULONG INI_BUFFER_TAG = PoolTag(" INI");
inline constexpr ULONG INI_LINE_BUFFER_SIZE = 4098;  // a line, its CR and an LF
inline constexpr ULONG INI_MAX_LINE = 4096;
inline constexpr ULONG INI_MAX_DATA = 1024;          // bytes of one value line
inline constexpr ULONG INI_MAX_TOKEN = 79;           // characters of one token in a device section
inline constexpr ULONG INI_MAX_NUMBER_TOKEN = 19;    // characters of one token in [VERSION]
inline constexpr ULONG INI_MAX_NAME = 255;           // characters of a value name
inline constexpr ULONG INI_SECTION_NAME_SIZE = 50;   // bytes, terminator included
inline constexpr ULONG INI_HARDWARE_ID_SIZE = 100;   // bytes, terminator included
inline constexpr ULONG INI_PATH_CHARS = 50;          // characters of the path, terminator included
inline constexpr ULONG INI_HEADER_SCAN = 128;        // bytes of a header line looked at for a subkey
inline constexpr ULONG INI_SUBKEY_CHARS = 128;       // characters of a subkey name, terminator included
inline constexpr LONG INI_END_OF_FILE = -1;

// One parsed value line.
struct IniValue {
  WCHAR name[INI_MAX_NAME + 1];  // terminated
  ULONG type;                    // REG_SZ when the last token was text, else REG_BINARY
  ULONG length;                  // bytes of data
  ULONG firstLength;             // bytes of the first token's data (1 or 4 for numbers)
  UCHAR data[INI_MAX_DATA];
};

class CIniFile : public qm::kernel::PoolObject {
 public:
  // deviceObject: the functional device whose settings receive the import.
  explicit CIniFile(PDEVICE_OBJECT deviceObject);
  // Closes the file and frees the line buffer.
  ~CIniFile();
  CIniFile(const CIniFile&) = delete;
  CIniFile& operator=(const CIniFile&) = delete;

  // Reads the device's first hardware id (upper case, at most 99 characters), allocates the line
  // buffer and builds the path "\SystemRoot\" + module name. A "ModuleName" that does not fit the
  // path field gives the default path. Its result is that of the hardware-id query (or
  // STATUS_INSUFFICIENT_RESOURCES).
  NTSTATUS BuildPath();
  // Opens the file for reading from offset 0.
  NTSTATUS Open(PCWSTR path);
  void Close();
  // The first number of [VERSION]'s first value line; 0 when the file, section or line is missing.
  ULONG GetVersion();
  // Opens the file and finds the device's section name in [RAVONIX] (the file stays open);
  // STATUS_UNSUCCESSFUL (file closed) when there is none.
  NTSTATUS OpenDeviceSection();
  // Imports every following section of the device's name, in file order, then closes the file.
  // STATUS_SUCCESS, or STATUS_INSUFFICIENT_RESOURCES when a section could not be imported for lack of memory.
  NTSTATUS ImportAll();
  // Imports the next section of the device's name; *currentLineLength carries a header line
  // already read (> 0) from one call to the next. STATUS_UNSUCCESSFUL when no section follows.
  NTSTATUS ImportSection(LONG* currentLineLength);

  // The next line into the line buffer, CR LF kept at its end: the bytes before the CR, or
  // INI_END_OF_FILE. A line longer than INI_MAX_LINE is skipped (with a debug line) and the one
  // after it returned. LF bytes without CR and a byte-order mark at the start stay in the line
  // (each with a debug line).
  LONG ReadLine();
  // Reads lines until one begins with "[" name "]"; STATUS_UNSUCCESSFUL at the end of the file.
  NTSTATUS FindSection(const CHAR* name);
  // Finds the next header "[" name "]" or "[" name ":" subkey "]" (subkey copied, terminated, as
  // UTF-16 into subKey of subKeyChars characters; empty without one). A line already read is looked
  // at first when currentLineLength > 0. STATUS_UNSUCCESSFUL at the end of the file.
  NTSTATUS ReadSectionHeader(const CHAR* sectionName, WCHAR* subKey, ULONG subKeyChars, LONG currentLineLength);

  // Parses a value line of length bytes (not terminated). STATUS_UNSUCCESSFUL for a line that is
  // not a value line, a name or token too long, or data over INI_MAX_DATA bytes.
  static NTSTATUS ParseKeyValue(const CHAR* line, ULONG length, IniValue* value);
  // The same with numbers only (one-byte and four-byte tokens of at most INI_MAX_NUMBER_TOKEN characters).
  static NTSTATUS ParseNumberLine(const CHAR* line, ULONG length, IniValue* value);
  // "0x"/"0X": hexadecimal (a-f 10-15, any other character its code minus 55); a leading digit:
  // decimal up to the first non-digit; otherwise 0. Wraps at 32 bits.
  static ULONG ParseNumber(const CHAR* text, ULONG length);

  // The line buffer (null before BuildPath) and the names found.
  const CHAR* Line() const { return m_pLine; }
  const CHAR* SectionName() const { return m_SectionName; }
  const CHAR* HardwareId() const { return m_HardwareId; }
  PCWSTR Path() const { return m_Path; }

 private:
  static NTSTATUS ParseTokens(const CHAR* line, ULONG length, IniValue* value, bool numbersOnly);
  bool ReadByte(CHAR* byte);

  HANDLE m_hFile = nullptr;
  IO_STATUS_BLOCK m_IoStatus{};
  CHAR* m_pLine = nullptr;
  CHAR m_SectionName[INI_SECTION_NAME_SIZE] = {};
  CHAR m_HardwareId[INI_HARDWARE_ID_SIZE] = {};
  ULONG m_ulReadPosition = 0;
  ULONG m_ulEnd = 0;
  PDEVICE_OBJECT m_pDeviceObject;
  WCHAR m_Path[INI_PATH_CHARS] = {};
};

// Imports the INI file into the settings of the functional device when its version is higher than
// the stored "IniVersion", and then stores that version. Without a file, or a section for the
// device, nothing changes. The adapter runs this at start. The result is BuildPath's, or
// STATUS_INSUFFICIENT_RESOURCES when the import ran out of memory (the version is then not stored).
NTSTATUS ImportDriverIniFile(PDEVICE_OBJECT functionalDevice);
