// The first mouse's (PX4) report protocol as pure builders and a decoder: records in, report steps
// out; input bytes in, decoded actions out. Nothing here writes to the device, sleeps or touches the
// desktop. `CUSBDriver` runs the steps with its write discipline:
//   - while its ready word is 0 it runs none of a builder's steps (no write, no pause);
//   - kCommand / kData / kRead go to HidDevice_WriteReport (GetCollectionId(0)) /
//     HidDevice_WriteData (GetCollectionId(1)) / HidDevice_ReadReport (GetCollectionId(0), 8 bytes),
//     each followed by the write pause (kWritePauseMs);
//   - kPause is one more write pause with no transfer, kWait a wait of waitMs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agents/core/profile_records.h"

namespace qm::px4 {

inline constexpr size_t kReportBytes = 8;        // every command, data row and input report read
inline constexpr uint8_t kCommandReportId = 7;   // byte 0 of every command
inline constexpr uint8_t kInputReportId = 9;     // byte 0 of the mouse's replies and key reports
inline constexpr uint32_t kWritePauseMs = 50;    // after every write or read
inline constexpr uint32_t kButtonTableReplyWaitMs = 1000;  // for the eight replies to 0x84

inline constexpr size_t kButtons = 8;
inline constexpr size_t kSlotBytes = 4;
inline constexpr size_t kMacroStreamBytes = 512;  // packing room of the macro stream
inline constexpr size_t kMacroRows = 38;          // rows sent per macro: stream bytes 0..265
inline constexpr size_t kMacroRowPayload = 7;
inline constexpr size_t kMacroSentBytes = kMacroRows * kMacroRowPayload;
inline constexpr size_t kMacroUnitBytes = 3;      // flag | delay high, delay low, key
inline constexpr size_t kMacroFirstUnit = 2;
inline constexpr size_t kLightingColourRows = 9;
static_assert(kMacroSentBytes == 266 && kMacroSentBytes <= kMacroStreamBytes);

// Command codes (byte 1 of a command).
enum CommandCode : uint8_t {
  kCmdPollingRate = 0x01,
  kCmdReset = 0x03,
  kCmdButtonTable = 0x04,
  kCmdMacro = 0x05,
  kCmdDpiTable = 0x06,
  kCmdOpened = 0x07,
  kCmdColour = 0x0A,
  kCmdSpeed0B = 0x0B,
  kCmdBrightness = 0x0C,
  kCmdSpeed0E = 0x0E,
  kCmdMode3 = 0x0F,
  kCmdKeyTable = 0x18,
  kCmdColourList = 0x19,
  kCmdReadButtonTable = 0x84,
};

inline constexpr uint8_t kMacroPress = 0x80;       // unit flag: key press; 0 is a release
inline constexpr uint8_t kMacroTick = 5;           // ms per unit of a stream delay
inline constexpr uint8_t kMacroEventRelease = 1;   // MacroData event type without the press flag

using ReportBytes = std::array<uint8_t, kReportBytes>;
using SlotRow = std::array<uint8_t, kSlotBytes>;
using ButtonSlots = std::array<SlotRow, kButtons>;  // in the device's slot order
using MacroStream = std::array<uint8_t, kMacroStreamBytes>;

enum class Transfer : uint8_t {
  kCommand,  // HidDevice_WriteReport to the command collection, then the write pause
  kData,     // HidDevice_WriteData to the data collection, then the write pause
  kRead,     // HidDevice_ReadReport of 8 bytes from the command collection, then the write pause
  kPause,    // one more write pause, no transfer
  kWait,     // waitMs, no transfer
};

// One step of a builder's output.
struct Report {
  Transfer transfer = Transfer::kCommand;
  ReportBytes bytes{};  // what is written (zero for reads and pauses)
  uint32_t waitMs = 0;  // kWait only

  uint8_t reportId() const { return bytes[0]; }  // 7 for commands
  friend bool operator==(const Report&, const Report&) = default;
};
using Reports = std::vector<Report>;

// Key order table: button b (0..7) lives in device slot kSlotOfButton[b]; its own inverse.
inline constexpr std::array<uint8_t, kButtons> kSlotOfButton = {0, 2, 1, 5, 4, 3, 7, 6};
// Default row of button b (not of slot b).
extern const std::array<SlotRow, kButtons> kDefaultButtonRow;
// The default table in slot order: slot q holds kDefaultButtonRow[kSlotOfButton[q]].
ButtonSlots DefaultButtonSlots();

// The DPI code of a DPI step value; values outside 2..50 are clamped into it.
uint8_t DpiCode(uint8_t value);
// The 0x0E / 0x0B speed codes of a lighting speed level.
uint8_t SpeedCode0E(uint8_t speed);
uint8_t SpeedCode0B(uint8_t speed);

// 07 01 p: the polling rate.
Reports SendCommand01(const MOUSE_PERFORMANCE_DATA& performance);
// 07 06 01 10 and one row with the codes of the three X steps.
Reports SendDpiTable(const MOUSE_PERFORMANCE_DATA& performance);
// 07 03 00: first step of a whole-profile apply, and the reset request.
Reports SendCommand03();
// 07 07 01: sent once the device's collections are all open.
Reports SendCommand07();
// 07 0F 01 02 02 (lighting mode 3; its callers send it only while the connection is ready).
Reports SendCommand0F();

// Lighting encoders read the entry of L.Mode - 1; a Mode outside 1..7 reads as an empty entry
// (colour 0, speed and brightness 0, no colours).
// 07 0A 01 00 r g b: colour 0 of the mode, zero when IsEnble is 0.
Reports SendCommand0A(const DEVICE_LIGHTING_DATA& lighting);
// 07 0B 01 00 v: speed code (4, 2, 8), 0 in mode 4.
Reports SendCommand0B(const DEVICE_LIGHTING_DATA& lighting);
// 07 0C 01 00 v: brightness, 0 when IsEnble is 0.
Reports SendCommand0C(const DEVICE_LIGHTING_DATA& lighting);
// 07 0E 01 01 v: speed code (20, 10, 5, 2, 30).
Reports SendCommand0E(const DEVICE_LIGHTING_DATA& lighting);
// 07 19 01 00 1B, nine colour rows (ColorCount of them filled), then one extra pause.
Reports SendCommand19(const DEVICE_LIGHTING_DATA& lighting);

// The macro slot of a record: RestoreID - 1, low 8 bits.
uint8_t MacroSlot(const KEY_FUNCTION_DATA& record);
// Packs MacroData into the 512-byte stream: each key event becomes one unit whose delay is the sum
// of the delay words before it (at most 65535 ms, in 5 ms ticks); units that do not fit are dropped.
MacroStream PackMacroStream(const KEY_FUNCTION_DATA& record);
// 07 05 01 s and the 38 rows of the packed MacroData.
Reports SendMacro(const KEY_FUNCTION_DATA& record);
// 07 05 01 s and the fixed key code of SubMenu 0..8; nothing for other SubMenu values.
Reports SendMacroData(const KEY_FUNCTION_DATA& record);
// 07 05 01 s and the preset shortcut of SubMenu 0..8; nothing for other SubMenu values.
Reports SendPresetMacro(const KEY_FUNCTION_DATA& record);

// VirtualKeyToDeviceCode: virtual-key code in, device key code (HID usage) out, 0 when none.
using KeyCodeMapper = std::function<uint32_t(uint32_t virtualKey)>;
// 07 18, one extra pause, then 8 rows: entry j holds 00 c 00 00 for the last kind-2 record with
// RestoreID j + 1 (c = map(SubMenu)). `records` in the folder's listing order.
Reports SendKeyAssignments(std::span<const KEY_FUNCTION_DATA> records, const KeyCodeMapper& map);

// 07 04 01 28 and the default table.
Reports SendButtonAssignments();

// What BuildButtonAssignment asks of its sender, in this order.
struct ButtonAssignment {
  std::optional<std::u16string> clipboardText;  // put on the clipboard first (kind 1)
  Reports reports;                              // the kind's macro (kinds 3, 5), then the table
};
// The slot bytes that a record's kind gives (kind 0, 3, 5: macro slot; 1, 6 and volume rows: report
// to the agent); nothing for SubMenu values outside their tables and for unknown kinds.
std::optional<SlotRow> SlotValue(const KEY_FUNCTION_DATA& record);
// Button and RestoreID/KeyID count from 1: button j (1..8) owns slot kSlotOfButton[j - 1]. When
// RestoreID equals KeyID the slot takes the record's value (and its macro goes out first), else the
// button's default row; button -1 or any other value changes no slot. Then 07 04 01 28 and the
// table, with the button's default row in its slot when restore is non-zero. Updates `slots`.
ButtonAssignment BuildButtonAssignment(const KEY_FUNCTION_DATA& record, int32_t button, int32_t restore,
                                       ButtonSlots& slots);

// The button-table capture that ReadButtonTable starts and the decoder fills from the mouse's
// report-9 replies. Thread-safe: started and ended on the window thread, fed on the HID thread.
class ButtonTableCapture {
 public:
  // Raises the capture flag, rewinds to slot 0 and fills every slot with its default row.
  void Begin();
  // Drops the flag; returns the table: each slot as answered, or its default row.
  ButtonSlots End();
  bool Active() const;
  // The table as captured so far.
  ButtonSlots Slots() const;
  // Slots filled since Begin (0..8).
  size_t Position() const;

  enum class Fold : uint8_t { kNotActive, kCaptured, kRefused };
  // Takes bytes 1..4 of a report-9 reply into the next slot; kRefused for any other report while
  // capturing (a non-9 or short report); the eighth reply ends the capture.
  Fold Offer(std::span<const uint8_t> report);

 private:
  mutable std::mutex mutex_;
  bool active_ = false;
  size_t position_ = 0;
  ButtonSlots slots_ = DefaultButtonSlots();
};

// Reading the device's button table, in three steps:
//   1. capture.Begin();
//   2. run ReadButtonTable(): 07 84 01 28, the 8-byte read, then the 1000 ms reply wait, during
//      which the decoder folds the replies into the capture;
//   3. slots = capture.End().
Reports ReadButtonTable();

// What one input report asks of the agent.
struct InputReportAction {
  bool captured = false;        // its bytes 1..4 went into the button-table capture
  bool ignored = false;         // refused by the capture: not a whole report-9 reply
  std::optional<uint8_t> key;   // run ExecuteKeyFunction(key): the slot of a pressed button
  bool deviceEvent = false;     // post WM_FRAME_DEVICE_EVENT (0, 1) to "Quellmark_Software_MainFrame"
};
// Decodes one input report (debug texts included). Each reading is checked against the length.
InputReportAction OnInputReport(std::span<const uint8_t> report, uint32_t collectionId,
                                ButtonTableCapture& capture);

}  // namespace qm::px4
