// The second mouse's (PW6) report protocol as pure functions: records in, 264-byte pages out; input
// bytes in, decoded actions out. Nothing here writes to the device, sleeps or touches the desktop.
//
// Every report is 264 bytes: byte 0 the report id 7, byte 1 the command, bytes 2 and 3 its
// arguments, data from byte 8. A read request is its command with bit 7 set; the device answers it
// with the page, which the agent reads back whole. Settings and lighting are changed read–patch–
// write: the Patch* functions write what the agent owns over a page the device reported and leave
// every other byte as it was. Macros and the fixed commands are written outright.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "agents/core/long_report.h"
#include "agents/core/macro_presets.h"
#include "agents/core/profile_records.h"

namespace qm::pw6 {

inline constexpr size_t kReportBytes = kLongReportBytes;
inline constexpr uint8_t kReportId = kLongReportId;
inline constexpr uint8_t kReadRequest = kLongReportRead;  // command bit of a read request
inline constexpr size_t kDataOffset = kLongReportData;    // data starts here
inline constexpr uint32_t kSettingsWritePauseMs = 1000;  // after the settings write, in place of the write pause

enum CommandCode : uint8_t {
  kCmdSettings = 0x01,
  kCmdReset = 0x03,
  kCmdMacro = 0x05,
  kCmdOpened = 0x07,
  kCmdLighting = 0x08,
};

using Page = LongReport;
using Entry = DeviceEntry;  // a button's entry in the settings page

// Settings page offsets.
inline constexpr size_t kDpiX = 8;            // 3 bytes
inline constexpr size_t kDpiY = 14;           // 3 bytes
inline constexpr size_t kAngleSnapping = 43;
inline constexpr size_t kLiftHeight = 44;
inline constexpr size_t kPollingCode = 45;
inline constexpr size_t kClearedFrom = 50;    // 50..54 are written 0
inline constexpr size_t kClearedBytes = 5;
inline constexpr size_t kLightingMode = 55;
inline constexpr size_t kLightingBrightness = 56;
inline constexpr size_t kLightingCount = 57;  // 4 bytes
inline constexpr size_t kButtonEntries = 68;  // 4 bytes per device button code

inline constexpr size_t kButtons = 10;
// The device's button code of each button number (KeyID and RestoreID count from 1), indexed by the
// number itself: entry 0 is 0 as well.
inline constexpr std::array<uint8_t, kButtons + 1> g_pw6ButtonCodes = {0, 0, 2, 1, 5, 4, 3, 6, 7, 8, 9};
// The factory entry of button number n at [n - 1].
extern const std::array<Entry, kButtons> g_pw6DefaultButtons;
// The entry of a multimedia function (Menu 4) by SubMenu 0..9.
inline constexpr const std::array<Entry, 10>& g_pw6MultimediaEntries = kMediaEntries;
// The usage of table macro 0..8 (Menu 3): pressed, then released.
inline constexpr const std::array<uint8_t, 9>& g_pw6TableMacros = kFixedKeyCodes;
// Predefined macros 0..8 (Menu 5): usages pressed in order, then released in the same order.
inline constexpr const std::array<PresetShortcut, 9>& g_pw6PredefinedMacros = kPresetShortcuts;
// Speed period by mode row 0..4 and speed 0..8; rows 5 and 6 have none (0).
extern const std::array<std::array<uint8_t, 9>, 5> g_pw6SpeedPeriods;
// The 20 LEDs spread over the colours of a mode: for ColorCount 2..10, how many LEDs each colour
// index takes, in LED order.
extern const std::array<std::array<uint8_t, 10>, 9> g_pw6LedColourMap;

inline constexpr size_t kLeds = 20;
inline constexpr int32_t kMinLedColours = 2;
inline constexpr int32_t kMaxLedColours = 10;
// The colour index of each LED for a colour count; nothing for a count outside 2..10.
std::optional<std::array<uint8_t, kLeds>> LedColours(int32_t colourCount);

// A page holding only the header 7, command, arg2, arg3.
inline Page Command(uint8_t command, uint8_t arg2, uint8_t arg3) { return LongReportCommand(command, arg2, arg3); }
// The read request of a command: 7, command | 0x80, arg2, arg3.
Page ReadRequest(uint8_t command, uint8_t arg2, uint8_t arg3);
// 7, 0x03, 0, 0: before whole-profile and effect applies, and the reset request.
Page SendCommand03();
// 7, 0x07, 1, 0: when the device becomes ready and at window creation.
Page SendCommand07();

// ---- Macros (command 0x05, slot = button number - 1) ----

// The stream M: M[0] is page byte 8; elements of three bytes from M[2]: flags (bit 7 key down) with
// the delay's high byte, the delay's low byte (20 ms units), the key's HID usage. M is packed in an
// area of this size; only M[0..255] travel.
inline constexpr size_t kMacroStreamBytes = 512;
inline constexpr size_t kMacroSentBytes = kReportBytes - kDataOffset;
inline constexpr uint8_t kMacroKeyDown = 0x80;
inline constexpr uint32_t kMacroTickMs = 20;
using MacroStream = std::array<uint8_t, kMacroStreamBytes>;

// The macro slot of a button number 1..10 (0..9); nothing for any other number.
std::optional<uint8_t> MacroSlot(int64_t buttonNumber);
// Packs MacroData: a delay word puts its two delay bytes at the next element, a key word completes
// that element (or makes one of its own with no delay), an empty word after a delay skips two bytes.
// Packing stops at the first word whose bytes would not fit the stream's area.
MacroStream PackMacroStream(const KEY_FUNCTION_DATA& record);
// 7, 0x05, 1, slot and the packed stream (M[1] = 1); nothing for a RestoreID outside 1..10.
std::optional<Page> UploadMacros(const KEY_FUNCTION_DATA& record);
// Table macro index 0..8 for button 1..10 (M[1] = 2 for index 8); nothing outside those ranges.
std::optional<Page> SendTableMacro(int32_t index, int32_t button);
// Predefined macro index 0..8 for button 1..10; nothing outside those ranges.
std::optional<Page> SendPredefinedMacro(int32_t index, int32_t button);

// ---- Settings page (command 0x01) ----

// The polling code of mPollingRate 0..3 (8, 4, 2, 1); nothing for another value.
std::optional<uint8_t> PollingCode(uint8_t pollingRate);

// Bytes 0..2 := 7, 0x01, 1 (byte 3 stays as read) and the performance bytes: DPI X (and Y when
// bEnableXYSentisivity, else X again), angle snapping, lift height, polling code (an unknown
// polling rate keeps the byte read), 50..54 zero. With lightingFiles non-zero also byte 55 (only
// when wParam is non-zero: the mode code when found, else 5), 56 (brightness when found, else 0)
// and 57..60 (the mode's colour count). A Mode outside 1..7 reads as an empty row; a Mode code
// that does not exist (Mode 0 or above 8) and a colour count outside 0..10 keep the bytes read.
void PatchSettingsPage(Page& page, const MOUSE_PERFORMANCE_DATA& performance, const DEVICE_LIGHTING_DATA& lighting,
                       int32_t found, int32_t wParam, int32_t lightingFiles);

// VirtualKeyToDeviceCode: virtual-key code in, device key code (HID usage) out, 0 when none.
using KeyCodeMapper = std::function<uint32_t(uint32_t virtualKey)>;

// What a key-function record does to its button's entry.
struct ButtonEncoding {
  std::vector<Page> macros;       // written before the settings page (Menu 2 on buttons 9 and 10, 3, 5)
  std::optional<size_t> offset;   // the entry's page offset: 68 + 4 x the button's device code
  std::optional<Entry> entry;     // nothing: the slot keeps its value
};
// The record's entry in the slot of its RestoreID (1..10; any other changes no slot): the factory
// entry when KeyID differs from RestoreID, else by Menu 0..7; Menu above 7 and a SubMenu outside its
// table leave the slot as it was.
ButtonEncoding EncodeButton(const KEY_FUNCTION_DATA& record, const KeyCodeMapper& map);
// Writes the encoding's entry into the page (nothing without one).
void PatchButtonEntry(Page& page, const ButtonEncoding& encoding);

// ---- Lighting pages (command 0x08, page 0 and 1) ----

// The record's 32-bit words in their stored order from ColorAdded[0][0] on (the colour table, then
// ColorCount, BasicAdvanceSwitch, ControlData and NodsCount); 0 past them.
uint32_t DeviceLightingWord(const DEVICE_LIGHTING_DATA& lighting, size_t index);
// The speed period of the record's mode: g_pw6SpeedPeriods for rows 0..4 and speeds 0..8, else 0.
uint8_t SpeedPeriod(const DEVICE_LIGHTING_DATA& lighting);

// Page 0: 7, 0x08, 1, 0, the speed period, the direction flags and, when enabled, the LED colours,
// the nine colours four times, 20 words from the mode's first colour on and the first colour
// again; when not enabled bytes 76..263 are zero (16..75 keep what was read). A colour count
// outside 2..10 has no LED spread: bytes 16..75 keep what was read.
void PatchLightingPage0(Page& page, const DEVICE_LIGHTING_DATA& lighting, int32_t enabled);
// Page 1: 7, 0x08, 1, 1, the first colour's blue, 13 first colours when enabled (else zero), 48..67
// zero, the nine colours' red, green and blue bytes, 12 and the colour count (kept as read when
// outside 0..10).
void PatchLightingPage1(Page& page, const DEVICE_LIGHTING_DATA& lighting, int32_t enabled);

// ---- Input reports ----

// What one input report asks of the agent (only while a window titled "PW6_HID" exists).
struct InputReportAction {
  std::optional<uint8_t> key;  // run ExecuteKeyFunction(key): the device button code pressed
  bool deviceEvent = false;    // post WM_FRAME_DEVICE_EVENT (0, 1) to "Quellmark_Software_MainFrame"
};
// Decodes one input report (the debug dump included). Reports shorter than eight bytes are read
// only as far as they go: they match nothing.
InputReportAction DecodeInputReport(std::span<const uint8_t> report, uint32_t collectionId);

}  // namespace qm::pw6
