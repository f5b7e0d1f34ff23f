/*
 * Turns profile records into ordered report steps and decodes the mouse's input reports, without
 * touching the device. Every builder returns a Reports list that CPx4USBDriver::Send runs in
 * order; commands carry report id 7 and data rows follow the command they belong to. Button
 * assignment keeps two orders apart: button b's default is kDefaultButtonRow[b], while the table
 * goes out in device slot order through kSlotOfButton. ButtonTableCapture holds the state shared
 * between threads under its mutex: Begin, then the 0x84 read steps, during which OnInputReport
 * hands each report to Offer, then End.
 */
#include "agents/px4/px4_protocol.h"

#include <algorithm>
#include <cstdio>

#include "agents/core/input_dump.h"
#include "agents/core/macro_presets.h"
#include "platform/win/debug_log.h"

namespace qm::px4 {
namespace {

// DPI step values 2..50 and their codes.
constexpr uint8_t kDpiMin = 2;
constexpr uint8_t kDpiMax = 50;
// One code per step value, indexed by value - kDpiMin: 49 entries cover 2..50, so value 2 gives 4
// and value 50 gives 115.
constexpr std::array<uint8_t, kDpiMax - kDpiMin + 1> kDpiCodes = {
    4,  6,  8,  11, 13, 15, 18, 20, 22, 25, 27, 29, 32, 34, 36, 39, 41,  43,  46,  48,  50,  52,  55,  57, 59,
    62, 64, 66, 69, 71, 73, 76, 78, 80, 83, 85, 87, 90, 92, 94, 97, 99, 101, 104, 106, 108, 111, 113, 115};

// kButtonTableLength goes in byte 3 of the 0x04 and 0x84 commands, kDpiTableLength in byte 3 of
// 0x06 and kColourListLength in byte 4 of 0x19.
constexpr uint8_t kButtonTableLength = 0x28;
constexpr uint8_t kDpiTableLength = 0x10;
constexpr uint8_t kColourListLength = 0x1B;

// Slot rows by kind.
constexpr uint8_t kSlotMacro = 0x53;
// kSlotMacro rows carry the macro slot in byte 3, kSlotKey rows carry it in byte 1 (see
// SlotValue).
constexpr uint8_t kSlotKey = 0x03;
constexpr SlotRow kSlotReportToAgent = kEntryReportToAgent;
constexpr SlotRow kSlotOff = {0x00, 0x00, 0x00, 0x00};

// Kind 4 (media and volume) rows, kind 3 fixed key codes and kind 5 shortcuts: the mice's shared tables.
const auto& kMediaRows = kMediaEntries;

// The reply that reports a pressed button to the agent: 09 A3 20 03 2E 97 slot.
constexpr std::array<uint8_t, 6> kKeyReportHead = {kInputReportId, 0xA3, 0x20, 0x03, 0x2E, 0x97};

// Bytes not listed stay zero, so Cmd({7, 0x03, 0x00}) is 07 03 00 00 00 00 00 00.
Report Cmd(std::initializer_list<uint8_t> bytes) {
  Report r{Transfer::kCommand, {}, 0};
  std::copy(bytes.begin(), bytes.end(), r.bytes.begin());
  return r;
}

Report Data(const ReportBytes& bytes) { return Report{Transfer::kData, bytes, 0}; }

Report Pause() { return Report{Transfer::kPause, {}, 0}; }

// The per-mode entry of L.Mode, or nothing when the Mode lies outside the record's arrays.
std::optional<size_t> ModeEntry(const DEVICE_LIGHTING_DATA& lighting) {
  // Mode counts from 1, so Mode 1 reads entry 0, while Mode 0 or anything above kDeviceModes reads
  // as an empty entry.
  if (lighting.Mode < 1 || lighting.Mode > kDeviceModes) return std::nullopt;
  return size_t{lighting.Mode} - 1;
}

// These helpers turn a mode without an entry, or a colour index past kDeviceColours, into the zero
// values the lighting encoders then send instead of reading outside the arrays.
uint8_t ModeSpeed(const DEVICE_LIGHTING_DATA& lighting) {
  auto m = ModeEntry(lighting);
  return m ? lighting.Speed[*m] : 0;
}

uint32_t ModeColour(const DEVICE_LIGHTING_DATA& lighting, size_t index) {
  auto m = ModeEntry(lighting);
  if (!m || index >= kDeviceColours) return 0;
  return lighting.ColorAdded[*m][index];
}

// Sends stream bytes 0..265 as 38 rows of 7: row n takes bytes 7n..7n+6 and its byte 7 stays zero;
// bytes past 265 are packed but not sent.
void AppendMacroRows(uint8_t slot, const MacroStream& stream, Reports& out) {
  out.push_back(Cmd({kCommandReportId, kCmdMacro, 0x01, slot}));
  for (size_t n = 0; n < kMacroRows; ++n) {
    ReportBytes row{};
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(n * kMacroRowPayload), kMacroRowPayload, row.begin());
    out.push_back(Data(row));
  }
}

// One row per slot in the order `slots` holds them, which is device slot order, after 07 04 01 28;
// bytes 4..7 of each row stay zero.
Reports ButtonTable(const ButtonSlots& slots) {
  Reports out;
  out.push_back(Cmd({kCommandReportId, kCmdButtonTable, 0x01, kButtonTableLength}));
  for (const SlotRow& slot : slots) {
    ReportBytes row{};
    std::copy(slot.begin(), slot.end(), row.begin());
    out.push_back(Data(row));
  }
  return out;
}

}  // namespace

const std::array<SlotRow, kButtons> kDefaultButtonRow = {{
    {0x02, 0xF0, 0x00, 0x00},
    {0x02, 0xF2, 0x00, 0x02},
    {0x02, 0xF1, 0x00, 0x01},
    {0x71, 0xF0, 0x00, 0x00},
    {0x02, 0xF9, 0x00, 0x04},
    {0x02, 0xF8, 0x00, 0x03},
    {0x02, 0xF4, 0x00, 0x00},
    {0x02, 0xF3, 0x00, 0x00},
}};

ButtonSlots DefaultButtonSlots() {
  ButtonSlots slots{};
  // Because kSlotOfButton is its own inverse, slot q gets the default of 0-based button
  // kSlotOfButton[q]; slot 1, for example, holds kDefaultButtonRow[2], 02 F1 00 01.
  for (size_t q = 0; q < kButtons; ++q) slots[q] = kDefaultButtonRow[kSlotOfButton[q]];
  return slots;
}

uint8_t DpiCode(uint8_t value) {
  // A value without a code would leave the row byte undefined; the nearest step is what the user meant.
  uint8_t v = std::clamp(value, kDpiMin, kDpiMax);
  // Values 0 and 1 become 2 and give code 4, 60 becomes 50 and gives 115, and 10 gives
  // kDpiCodes[8] = 22.
  return kDpiCodes[v - kDpiMin];
}

// Levels 1..4 give 20, 10, 5 and 2; level 0 (an empty mode) and any other level give 30.
uint8_t SpeedCode0E(uint8_t speed) {
  switch (speed) {
    case 1: return 20;
    case 2: return 10;
    case 3: return 5;
    case 4: return 2;
    default: return 30;
  }
}

// Levels 1 and 2 give 4 and 2; every other level, 0 and 3 included, gives 8.
uint8_t SpeedCode0B(uint8_t speed) {
  switch (speed) {
    case 1: return 4;
    case 2: return 2;
    default: return 8;
  }
}

Reports SendCommand01(const MOUSE_PERFORMANCE_DATA& performance) {
  return {Cmd({kCommandReportId, kCmdPollingRate, performance.mPollingRate})};
}

Reports SendDpiTable(const MOUSE_PERFORMANCE_DATA& performance) {
  ReportBytes row{};
  // Each X step becomes one code byte from the row's start, in step order.
  for (size_t i = 0; i < performance.DPI_X.size(); ++i) row[i] = DpiCode(performance.DPI_X[i]);
  return {Cmd({kCommandReportId, kCmdDpiTable, 0x01, kDpiTableLength}), Data(row)};
}

Reports SendCommand03() { return {Cmd({kCommandReportId, kCmdReset, 0x00})}; }

Reports SendCommand07() { return {Cmd({kCommandReportId, kCmdOpened, 0x01})}; }

Reports SendCommand0F() { return {Cmd({kCommandReportId, kCmdMode3, 0x01, 0x02, 0x02})}; }

Reports SendCommand0A(const DEVICE_LIGHTING_DATA& lighting) {
  // Colour bytes go low byte first, so 0x00FF8040 is sent as 40 80 FF; a disabled record sends 00
  // 00 00.
  uint32_t colour = lighting.IsEnble != 0 ? ModeColour(lighting, 0) : 0;
  return {Cmd({kCommandReportId, kCmdColour, 0x01, 0x00, static_cast<uint8_t>(colour),
                   static_cast<uint8_t>(colour >> 8), static_cast<uint8_t>(colour >> 16)})};
}

Reports SendCommand0B(const DEVICE_LIGHTING_DATA& lighting) {
  uint8_t v = lighting.Mode == 4 ? 0 : SpeedCode0B(ModeSpeed(lighting));
  return {Cmd({kCommandReportId, kCmdSpeed0B, 0x01, 0x00, v})};
}

Reports SendCommand0C(const DEVICE_LIGHTING_DATA& lighting) {
  auto m = ModeEntry(lighting);
  // Brightness of the mode's entry; 0 when disabled or when Mode has no entry.
  uint8_t v = lighting.IsEnble != 0 && m ? lighting.Brightness[*m] : 0;
  return {Cmd({kCommandReportId, kCmdBrightness, 0x01, 0x00, v})};
}

Reports SendCommand0E(const DEVICE_LIGHTING_DATA& lighting) {
  return {Cmd({kCommandReportId, kCmdSpeed0E, 0x01, 0x01, SpeedCode0E(ModeSpeed(lighting))})};
}

Reports SendCommand19(const DEVICE_LIGHTING_DATA& lighting) {
  Reports out;
  out.push_back(Cmd({kCommandReportId, kCmdColourList, 0x01, 0x00, kColourListLength}));
  auto m = ModeEntry(lighting);
  // A zero or negative ColorCount fills no row, because the compare below is done in signed 64
  // bits; a count above nine fills all nine rows.
  int32_t count = m ? lighting.ColorCount[*m] : 0;
  for (size_t i = 0; i < kLightingColourRows; ++i) {
    ReportBytes row{};
    if (static_cast<int64_t>(i) < count) {
      uint32_t colour = ModeColour(lighting, i);
      row[0] = static_cast<uint8_t>(colour);
      row[1] = static_cast<uint8_t>(colour >> 8);
      row[2] = static_cast<uint8_t>(colour >> 16);
    }
    out.push_back(Data(row));
  }
  // This pause comes on top of the write pause that follows each of the nine rows.
  out.push_back(Pause());
  return out;
}

// RestoreID 1 gives slot 0, RestoreID 0 gives 0xFF and RestoreID 257 gives 0.
uint8_t MacroSlot(const KEY_FUNCTION_DATA& record) {
  // Unsigned, so that any RestoreID read from a file wraps instead of overflowing.
  return static_cast<uint8_t>(static_cast<uint32_t>(record.RestoreID) - 1u);
}

// Units start at byte 2 and take 3 bytes each; byte 1 is set to 1 and byte 0 stays zero.
MacroStream PackMacroStream(const KEY_FUNCTION_DATA& record) {
  MacroStream stream{};
  stream[1] = 1;
  size_t at = kMacroFirstUnit;  // next unit's first byte
  uint32_t delayMs = 0;         // delay words since the last key
  bool pending = false;
  auto put = [&](uint8_t flag, uint8_t key) {
    if (at + kMacroUnitBytes > stream.size()) return;  // the stream is full: the rest is dropped
    // A 16-bit delay in 5 ms ticks stays below 0x3334, so the flag bit is never touched.
    uint32_t ticks = delayMs / kMacroTick;
    // A press after delay words summing to 1000 ms gives 200 ticks, written as 80 C8 key; a
    // release after the 65535 ms cap gives 13107 ticks, written as 33 33 key.
    stream[at] = static_cast<uint8_t>(flag | (ticks >> 8));
    stream[at + 1] = static_cast<uint8_t>(ticks);
    stream[at + 2] = key;
    at += kMacroUnitBytes;
  };
  // Walks every word of every MacroData entry in order; one word may carry a delay, a key or both,
  // and its delay counts before its own key.
  for (size_t i = 0; i < kMacroEntries * kMacroWordsPerEntry; ++i) {
    MacroEvent event = MacroEvent::FromWord(MacroWord(record, i / kMacroWordsPerEntry, i % kMacroWordsPerEntry));
    if (event.delay != 0) {
      // Delays add up across words until the next key and are capped at 65535 ms so the tick count
      // fits in 16 bits.
      delayMs = std::min<uint32_t>(delayMs + event.delay, UINT16_MAX);
      pending = true;
    }
    if (event.key != 0) {
      // Any event type other than kMacroEventRelease is written as a press.
      put(event.type == kMacroEventRelease ? 0 : kMacroPress, event.key);
      delayMs = 0;
      pending = false;
    }
  }
  // A delay after the last key still goes out, as a unit without a key.
  if (pending) put(0, 0);
  return stream;
}

Reports SendMacro(const KEY_FUNCTION_DATA& record) {
  Reports out;
  AppendMacroRows(MacroSlot(record), PackMacroStream(record), out);
  return out;
}

Reports SendMacroData(const KEY_FUNCTION_DATA& record) {
  // A SubMenu past the fixed-code table sends nothing, not even the macro command.
  if (record.SubMenu >= kFixedKeyCodes.size()) return {};
  uint8_t k = kFixedKeyCodes[record.SubMenu];
  MacroStream stream{};
  // Byte 1 is 2 for kFixedKeyCodeDouble and 1 otherwise; the unit at byte 2 presses k with no
  // delay and the unit at byte 5 releases it.
  const std::array<uint8_t, 8> bytes = {0x00, static_cast<uint8_t>(record.SubMenu == kFixedKeyCodeDouble ? 2 : 1),
                                        kMacroPress, 0x00, k, 0x00, 0x00, k};
  std::copy(bytes.begin(), bytes.end(), stream.begin());
  Reports out;
  AppendMacroRows(MacroSlot(record), stream, out);
  return out;
}

Reports SendPresetMacro(const KEY_FUNCTION_DATA& record) {
  if (record.SubMenu >= kPresetShortcuts.size()) return {};
  const PresetShortcut& shortcut = kPresetShortcuts[record.SubMenu];
  MacroStream stream{};
  stream[1] = 1;
  size_t at = kMacroFirstUnit;
  // Every usage is pressed in order, then every usage is released in the same order, all with zero
  // delay.
  for (uint8_t flag : {kMacroPress, uint8_t{0}}) {
    for (size_t i = 0; i < shortcut.count; ++i) {
      stream[at] = flag;
      stream[at + 2] = shortcut.usages[i];
      at += kMacroUnitBytes;
    }
  }
  Reports out;
  AppendMacroRows(MacroSlot(record), stream, out);
  return out;
}

Reports SendKeyAssignments(std::span<const KEY_FUNCTION_DATA> records, const KeyCodeMapper& map) {
  std::array<SlotRow, kButtons> table{};
  for (const KEY_FUNCTION_DATA& record : records) {
    // Records of other kinds, or with RestoreID outside 1..8, are skipped, and a later record for
    // the same RestoreID overwrites an earlier one; the table is indexed by RestoreID - 1, not
    // through kSlotOfButton.
    if (record.Menu != kKeyFunctionKey || record.RestoreID < 1 || record.RestoreID > static_cast<int32_t>(kButtons))
      continue;
    // Without a mapper the code is 0, and only the code's low byte is sent: 0x1E goes out as the
    // row 00 1E 00 00.
    uint32_t code = map ? map(record.SubMenu) : 0;
    table[static_cast<size_t>(record.RestoreID - 1)] = {0x00, static_cast<uint8_t>(code), 0x00, 0x00};
  }
  Reports out;
  // The 07 18 command carries no further bytes; the extra pause separates it from the eight rows.
  out.push_back(Cmd({kCommandReportId, kCmdKeyTable}));
  out.push_back(Pause());
  for (const SlotRow& entry : table) {
    ReportBytes row{};
    std::copy(entry.begin(), entry.end(), row.begin());
    out.push_back(Data(row));
  }
  return out;
}

Reports SendButtonAssignments() { return ButtonTable(DefaultButtonSlots()); }

std::optional<SlotRow> SlotValue(const KEY_FUNCTION_DATA& record) {
  // Macro, key-code and shortcut records point the slot at the record's macro slot in byte 3, key
  // records put it in byte 1, and text and launch records report the press to the agent.
  const uint8_t s = MacroSlot(record);
  switch (record.Menu) {
    case kKeyFunctionMacro: return SlotRow{kSlotMacro, 0, 0, s};
    case kKeyFunctionText: return kSlotReportToAgent;
    case kKeyFunctionKey: return SlotRow{kSlotKey, s, 0, 0};
    case kKeyFunctionKeyCode:
      if (record.SubMenu >= kFixedKeyCodes.size()) return std::nullopt;
      return SlotRow{kSlotMacro, 0, 0, s};
    case kKeyFunctionMedia:
      if (record.SubMenu >= kMediaRows.size()) return std::nullopt;
      return kMediaRows[record.SubMenu];
    case kKeyFunctionShortcut:
      if (record.SubMenu >= kPresetShortcuts.size()) return std::nullopt;
      return SlotRow{kSlotMacro, 0, 0, s};
    case kKeyFunctionLaunch: return kSlotReportToAgent;
    case kKeyFunctionOff: return kSlotOff;
    default: return std::nullopt;
  }
}

ButtonAssignment BuildButtonAssignment(const KEY_FUNCTION_DATA& record, int32_t button, int32_t restore,
                                       ButtonSlots& slots) {
  ButtonAssignment result;
  // Only buttons 1..8 touch a slot: b is the 0-based button and the slot edited is
  // kSlotOfButton[b], so button 4 edits slot 5.
  if (button >= 1 && button <= static_cast<int32_t>(kButtons)) {
    const size_t b = static_cast<size_t>(button - 1);
    SlotRow& slot = slots[kSlotOfButton[b]];
    // The clipboard text is set for a text record even when the slot then falls back to its
    // default row.
    if (record.Menu == kKeyFunctionText) result.clipboardText = record.TextStr.str();
    // A record whose RestoreID differs from its KeyID puts the button back to its default row; an
    // unknown kind or a SubMenu outside its table leaves the slot unchanged and adds no macro.
    if (record.RestoreID == record.KeyID) {
      if (auto value = SlotValue(record)) {
        // These replace the still empty reports, so the macro steps come before the table.
        if (record.Menu == kKeyFunctionKeyCode) result.reports = SendMacroData(record);
        if (record.Menu == kKeyFunctionShortcut) result.reports = SendPresetMacro(record);
        slot = *value;
      }
    } else {
      slot = kDefaultButtonRow[b];
    }
  }
  // Restore changes only the copy that is sent: the button's default row goes out while `slots`
  // keeps the assigned value.
  ButtonSlots sent = slots;
  if (restore != 0 && button >= 1 && button <= static_cast<int32_t>(kButtons)) {
    const size_t b = static_cast<size_t>(button - 1);
    sent[kSlotOfButton[b]] = kDefaultButtonRow[b];
  }
  Reports table = ButtonTable(sent);
  result.reports.insert(result.reports.end(), table.begin(), table.end());
  return result;
}

void ButtonTableCapture::Begin() {
  std::lock_guard lock(mutex_);
  active_ = true;
  position_ = 0;
  // Defaults go in first, so any slot the mouse never answers keeps its default row in End.
  slots_ = DefaultButtonSlots();
}

ButtonSlots ButtonTableCapture::End() {
  std::lock_guard lock(mutex_);
  // This also works after the eighth reply has already ended the capture: End only clears the flag
  // again and returns the table.
  active_ = false;
  position_ = 0;
  return slots_;
}

bool ButtonTableCapture::Active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

ButtonSlots ButtonTableCapture::Slots() const {
  std::lock_guard lock(mutex_);
  return slots_;
}

size_t ButtonTableCapture::Position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

ButtonTableCapture::Fold ButtonTableCapture::Offer(std::span<const uint8_t> report) {
  std::lock_guard lock(mutex_);
  if (!active_) return Fold::kNotActive;
  // While capturing, a report must have id 9 and at least 5 bytes; anything else is refused and
  // leaves the position unchanged.
  if (report.size() < 1 + kSlotBytes || report[0] != kInputReportId) return Fold::kRefused;
  std::copy_n(report.begin() + 1, kSlotBytes, slots_[position_].begin());
  // After the eighth reply the capture stops by itself, so later report-9 input comes back as
  // kNotActive.
  if (++position_ == kButtons) {
    active_ = false;
    position_ = 0;
  }
  return Fold::kCaptured;
}

Reports ReadButtonTable() {
  // The read step's bytes are zero; the wait gives the mouse's eight replies time to reach the
  // capture through OnInputReport.
  return {Cmd({kCommandReportId, kCmdReadButtonTable, 0x01, kButtonTableLength}),
          Report{Transfer::kRead, {}, 0}, Report{Transfer::kWait, {}, kButtonTableReplyWaitMs}};
}

InputReportAction OnInputReport(std::span<const uint8_t> report, uint32_t collectionId,
                                ButtonTableCapture& capture) {
  DumpInputReport(report, collectionId);

  InputReportAction action;
  // A refused report stops here with no key or event decoding, while a captured reply still goes
  // through the checks below.
  switch (capture.Offer(report)) {
    case ButtonTableCapture::Fold::kRefused:
      action.ignored = true;
      return action;
    case ButtonTableCapture::Fold::kCaptured: action.captured = true; break;
    case ButtonTableCapture::Fold::kNotActive: break;
  }
  if (report.empty() || report[0] != kInputReportId) return action;

  // A key report is 09 A3 20 03 2E 97 followed by the slot byte, so it needs at least 7 bytes;
  // byte 6 becomes the key.
  if (report.size() >= kKeyReportHead.size() + 1 && std::equal(kKeyReportHead.begin(), kKeyReportHead.end(), report.begin())) {
    action.key = report[kKeyReportHead.size()];
  }
  // A device event needs a full 8-byte report with bytes 1, 2 and 4 equal to 02, 03 and 01 and
  // bytes 5..7 zero; byte 3 may hold any value.
  if (report.size() >= kReportBytes && report[1] == 0x02 && report[2] == 0x03 && report[4] == 0x01 &&
      report[5] == 0 && report[6] == 0 && report[7] == 0) {
    action.deviceEvent = true;
  }
  // A short report is still decoded as far as its length allows and is only logged.
  if (report.size() < kReportBytes) win::DebugPrintf("short input report: 0x%x bytes\n", static_cast<uint32_t>(report.size()));
  return action;
}

}  // namespace qm::px4
