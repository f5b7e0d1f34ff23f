// The keyboard's (PL3) report protocol as pure functions: records in, 264-byte reports out; input
// bytes in, decoded actions out. Nothing here writes to the device, sleeps or touches the desktop.
//
// Every report is 264 bytes: byte 0 the report id 7, byte 1 the command, byte 2 the on-board
// profile number (the request's 0-based profile index + 1), byte 3 a page or slot, data from byte 8.
// A read request sets bit 7 of the command and is answered with a 264-byte read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "agents/core/long_report.h"
#include "agents/core/profile_records.h"
#include "agents/pl3/pl3_tables.h"

namespace qm::pl3 {

inline constexpr size_t kReportBytes = kLongReportBytes;
inline constexpr uint8_t kReportId = kLongReportId;
inline constexpr size_t kDataOffset = kLongReportData;

enum CommandCode : uint8_t {
  kCmdSelectProfile = 0x01,  // also the reset, with profile byte 0xFF
  kCmdZones = 0x02,          // lighting page 2: zone parameters and keyboard settings
  kCmdKeys = 0x04,           // key assignments of both layers
  kCmdMacro = 0x05,          // the macro of one slot
  kCmdStrip = 0x06,          // lighting page 6: light bar and strip
  kCmdAllKeys = 0x07,        // lighting page 7: one colour plane for every key
  kCmdPerKey = 0x08,         // lighting page 8: per-key colours and effects
  kCmdReadSettings = 0x81,
  kCmdReadZones = 0x82,
};
inline constexpr uint8_t kResetProfile = 0xFF;  // profile byte of the reset report

// Pauses after each write (or read) of a report, in milliseconds.
inline constexpr uint32_t kSelectPauseMs = 100;
inline constexpr uint32_t kReadSettingsPauseMs = 50;
inline constexpr uint32_t kKeysPauseMs = 150;
inline constexpr uint32_t kMacroPauseMs = 300;
inline constexpr uint32_t kLightingPauseMs = 150;

// Bytes of the replies the agent reads.
inline constexpr size_t kSettingsLanguageByte = 5;  // settings page: the layout language
inline constexpr size_t kZonesLayoutByte = 11;      // page 2: written back unchanged

using Page = LongReport;

// The on-board profile number of a 0-based profile index: p + 1 for p in 0..253; nothing for an
// index whose number would not fit its byte or would be the reset report's 0xFF.
std::optional<uint8_t> ProfileNumber(int64_t p);

// A report holding only the header 7, command, arg2, arg3.
inline Page Command(uint8_t command, uint8_t arg2, uint8_t arg3) { return LongReportCommand(command, arg2, arg3); }
// 7, 0x01, profile number: select the on-board profile.
Page SelectProfile(uint8_t profileNumber);
// 7, 0x01, 0xFF: the keyboard's reset.
Page SendCommand03();
// 7, 0x81: read the settings page.
Page ReadSettingsRequest();
// 7, 0x82, profile number: read lighting page 2 of the profile.
Page ReadLayoutRequest(uint8_t profileNumber);

// ---- Key assignments (command 0x04) and macros (command 0x05) ----

inline constexpr uint8_t kNoFunction = 0x90;  // Menu of a key without a record: its layer's default
inline constexpr size_t kMacroKeyEntries = 148;

// What the uploads take from a key-function file.
struct KeyFile {
  int32_t KeyID = kNoKey;
  int32_t Fn = 0;
  uint8_t Menu = 0;
  uint8_t SubMenu = 0;
  uint8_t RepeatType = 0;
  int32_t RepeatTime = 0;
  std::array<uint8_t, kMacroDataBytes> MacroData{};

  static KeyFile Of(const KEY_FUNCTION_DATA& record);
  // The key position of the file's KeyID (1..114); nothing for any other KeyID, 200 (none) too.
  std::optional<size_t> Position() const;
};

// One key of a layer as the uploads keep it.
struct KeyRecord {
  uint8_t Menu = kNoFunction;
  uint8_t SubMenu = 0;
  uint8_t RepeatType = 0;
  int32_t RepeatTime = 0;
  friend bool operator==(const KeyRecord&, const KeyRecord&) = default;
};
using KeyTable = std::array<KeyRecord, kKeyPositions>;  // by key position

// An entry of the macro key list: a key that plays its macro, and its slot.
struct MacroKey {
  bool inUse = false;
  uint32_t slot = 0;
  uint32_t position = 0;
  friend bool operator==(const MacroKey&, const MacroKey&) = default;
};
using MacroKeyList = std::array<MacroKey, kMacroKeyEntries>;

// VirtualKeyToDeviceCode: virtual-key code in, device key code (HID usage) out, 0 when none.
using KeyCodeMapper = std::function<uint32_t(uint32_t virtualKey)>;

// The code a record gives its slot (Menu 0 macro, 1 and 6 reported to the agent, 2 the key's usage,
// 3, 4 and 5 by SubMenu, 7 off, 0x90 the layer's default); nothing when the slot keeps its code (a
// SubMenu outside its table, any other Menu).
std::optional<uint8_t> KeyAssignmentCode(const KeyRecord& record, uint8_t layerDefault, const KeyCodeMapper& map);

// What a key-assignment upload leaves: both layers' tables (files with Fn 1 go to the Fn layer,
// the others to the normal layer; a later file on the same key wins), the macro key list (every
// key whose record in either layer plays a macro, entry = key position) and the report: bytes 8..135
// the normal layer's codes by slot, 136..263 the Fn layer's.
struct KeyAssignments {
  KeyTable normal;
  KeyTable fn;
  MacroKeyList macroKeys{};
  Page page{};
};
KeyAssignments BuildKeyAssignments(uint8_t profileNumber, std::span<const KeyFile> files, const KeyCodeMapper& map);

// The macro stream: repeat count (high byte, low byte), then up to 255 elements {flags (0x80 key
// down), delay in 20 ms units (at most 5100 ms), usage}; only its first 256 bytes travel.
inline constexpr size_t kMacroElements = 255;
inline constexpr size_t kMacroStreamBytes = 2 + 3 * kMacroElements;
inline constexpr size_t kMacroSentBytes = kReportBytes - kDataOffset;
inline constexpr uint32_t kMacroTickMs = 20;
inline constexpr uint32_t kMaxMacroDelayMs = 5100;
inline constexpr uint8_t kMacroKeyDown = 0x80;
using MacroStream = std::array<uint8_t, kMacroStreamBytes>;

// The repeat count of RepeatType 2 (RepeatTime), 3 (0), 4 (0xFFFF), any other (1).
uint16_t MacroRepeatCount(uint8_t repeatType, int32_t repeatTime);
// The file's MacroData as a stream with the repeat count. A word past the last of the 510 reads as 0.
MacroStream PackKeyboardMacro(std::span<const uint8_t, kMacroDataBytes> macroData, uint16_t repeat);

// One macro report: 7, 0x05, profile number, slot, then the stream's first 256 bytes.
struct MacroUpload {
  uint8_t slot = 0;
  Page page{};
};
// A macro-upload's reports, one per key of the macro key list: the macro of the record that stands
// on the key (as BuildKeyAssignments takes the files) and plays a macro, with that record's repeat
// count; when both layers' records play one, the later file's (the slot addresses the key, not the
// layer). In list order of those files.
std::vector<MacroUpload> BuildKeyMacros(uint8_t profileNumber, const MacroKeyList& macroKeys,
                                        std::span<const KeyFile> files);

// ---- Input reports ----

// What one input report asks of the agent.
struct InputReportAction {
  std::optional<uint8_t> slot;     // run the key function of the key in this report slot
  std::optional<int32_t> profile;  // the 0-based profile chosen on the keyboard
};
// Decodes one input report (the debug dump included): 00 02 02 0A slot 01 a key (slot below 128),
// 00 02 03 2E x x 01 n a profile switch (n 1..255). Shorter reports match nothing.
InputReportAction DecodeInputReport(std::span<const uint8_t> report, uint32_t collectionId);

}  // namespace qm::pl3
