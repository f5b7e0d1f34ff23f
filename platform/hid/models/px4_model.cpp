/*
 * Emulates the PX4 mouse's command protocol. WriteReport takes 8-byte command reports with report
 * id 7: it applies simple settings at once, queues one input report per button slot for 0x84, and
 * opens a table upload for 0x04, 0x05, 0x06, 0x18 and 0x19. WriteData adds 8-byte rows to that
 * upload until the expected row count is reached, and then Commit copies them into the state; a
 * new command report in between abandons the upload. PressButton queues a key report only when the
 * button's slot holds the hand-to-host row, and TakeInputReports drains the queue.
 */
#include "platform/hid/models/px4_model.h"

#include <algorithm>
#include <cstdio>

#include "platform/hid/models/describe_util.h"

namespace qm::hid {
namespace {

constexpr uint8_t kCommandId = 7;
constexpr uint8_t kInputId = 9;
constexpr size_t kRowPayload = 7;     // macro rows carry 7 stream bytes and a zero
constexpr size_t kMacroRowCount = 38;
constexpr size_t kUnitBytes = 3;
// Stream bytes 0 and 1 are a header, with byte 1 the macro kind, so units start at byte 2.
constexpr size_t kFirstUnit = 2;
constexpr uint8_t kPressFlag = 0x80;
// Delays count in 5 ms ticks: head 0x81 and low 0x2C give 0x012C = 300 ticks, or 1500 ms.
constexpr uint32_t kTickMs = 5;

constexpr std::array<uint8_t, 8> kSlotOfButton = {0, 2, 1, 5, 4, 3, 7, 6};
// Indexed by button, not by slot.
constexpr std::array<std::array<uint8_t, 4>, 8> kDefaultRows = {{
    {0x02, 0xF0, 0x00, 0x00},
    {0x02, 0xF2, 0x00, 0x02},
    {0x02, 0xF1, 0x00, 0x01},
    {0x71, 0xF0, 0x00, 0x00},
    {0x02, 0xF9, 0x00, 0x04},
    {0x02, 0xF8, 0x00, 0x03},
    {0x02, 0xF4, 0x00, 0x00},
    {0x02, 0xF3, 0x00, 0x00},
}};
// The row that makes a slot forward its press to the host as an input report instead of acting on
// the mouse.
constexpr std::array<uint8_t, 4> kHandToHost = {0x05, 0x00, 0x00, 0x23};

// DPI codes of the step values 2..50.
constexpr std::array<uint8_t, 49> kDpiCodes = {
    4,  6,  8,  11, 13, 15, 18, 20, 22, 25, 27, 29, 32, 34, 36, 39, 41,  43,  46,  48,  50,  52,  55,  57, 59,
    62, 64, 66, 69, 71, 73, 76, 78, 80, 83, 85, 87, 90, 92, 94, 97, 99, 101, 104, 106, 108, 111, 113, 115};

// Number of 8-byte data rows each table upload needs before it is committed.
size_t RowsOf(uint8_t command) {
  switch (command) {
    case 0x04: return 8;
    case 0x05: return kMacroRowCount;
    case 0x06: return 1;
    case 0x18: return 8;
    case 0x19: return 9;
    default: return 0;
  }
}


// The 0x0E and 0x0B speed codes back to the page's speed level (0: none of the listed levels).
int SpeedLevel(uint8_t effect, uint8_t code) {
  if (effect == 0x0E) {
    switch (code) {
      case 20: return 1;
      case 10: return 2;
      case 5: return 3;
      case 2: return 4;
      default: return 0;
    }
  }
  if (effect == 0x0B) {
    switch (code) {
      case 4: return 1;
      case 2: return 2;
      default: return 0;
    }
  }
  return 0;
}

}  // namespace

// Byte 1 is read as the kind even when no unit fits, so a stream of one byte or none yields kind 0
// and no events.
Px4Macro DecodePx4MacroStream(std::span<const uint8_t> stream) {
  Px4Macro macro;
  if (stream.size() > 1) macro.kind = stream[1];
  for (size_t at = kFirstUnit; at + kUnitBytes <= stream.size(); at += kUnitBytes) {
    uint8_t head = stream[at], low = stream[at + 1], key = stream[at + 2];
    if (head == 0 && low == 0 && key == 0) break;
    // Bit 7 of head is the press flag and its low 7 bits are the delay's high byte, so a delay
    // reaches at most 0x7FFF ticks.
    uint32_t ticks = (uint32_t{head & 0x7Fu} << 8) | low;
    macro.events.push_back({(head & kPressFlag) != 0, key, ticks * kTickMs});
  }
  return macro;
}

Px4Model::Px4Model() { PowerOn(); }

void Px4Model::PowerOn() {
  state_ = Px4State{};
  // Slot q gets the default row of the button whose slot is q. kSlotOfButton maps buttons 1↔2, 3↔5
  // and 6↔7 and keeps 0 and 4, so applying it to q finds that button; Describe depends on this
  // when it compares slot rows with kDefaultRows[b].
  for (size_t q = 0; q < state_.slots.size(); ++q) state_.slots[q] = kDefaultRows[kSlotOfButton[q]];
  // A replug also drops a half-sent upload and any reports still queued.
  upload_.reset();
  outbox_.clear();
}

uint8_t Px4Model::SlotOfButton(size_t button) { return button < kSlotOfButton.size() ? kSlotOfButton[button] : 0; }

std::array<uint8_t, 4> Px4Model::DefaultRow(size_t button) {
  return button < kDefaultRows.size() ? kDefaultRows[button] : std::array<uint8_t, 4>{};
}

std::optional<uint8_t> Px4Model::DpiOfCode(uint8_t code) {
  auto it = std::find(kDpiCodes.begin(), kDpiCodes.end(), code);
  if (it == kDpiCodes.end()) return std::nullopt;
  // The table index plus 2 gives the step, so code 4 is step 2 and code 11 (index 3) is step 5.
  return static_cast<uint8_t>(2 + (it - kDpiCodes.begin()));
}

bool Px4Model::WriteReport(std::span<const uint8_t> bytes) {
  // A refused write returns before the upload check, so it leaves an open upload intact; bytes
  // past the eighth are ignored.
  if (bytes.size() < kReportLength || bytes[0] != kCommandId) {
    ++state_.refused;
    return false;
  }
  const uint8_t command = bytes[1];
  // This runs before the switch, so even an unknown command abandons the open upload.
  if (upload_) {
    // A new command before the last row: the device drops the unfinished table.
    ++state_.interrupted;
    upload_.reset();
  }
  Px4Lighting& light = state_.lighting;
  switch (command) {
    case 0x01: state_.pollingRate = bytes[2]; break;
    case 0x03: ++state_.resets; break;
    case 0x07: ++state_.opens; break;
    case 0x0A: light.colour = {bytes[4], bytes[5], bytes[6]}; break;
    case 0x0B:
    case 0x0E:
      light.effect = command;
      light.speedCode = bytes[4];
      break;
    case 0x0F:
      light.effect = command;
      light.speedCode = 0;
      break;
    case 0x0C: light.brightness = bytes[4]; break;
    // One reply per slot, in slot order: report id 9, the slot's 4-byte row, then zeros up to 8
    // bytes.
    case 0x84:
      for (size_t q = 0; q < state_.slots.size(); ++q) {
        InputReport reply(kReportLength, 0);
        reply[0] = kInputId;
        std::copy(state_.slots[q].begin(), state_.slots[q].end(), reply.begin() + 1);
        outbox_.push_back(std::move(reply));
      }
      break;
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x18:
    // A new upload replaces any earlier one; bytes[3] is kept as the slot but only 0x05 uses it.
    case 0x19: upload_ = Upload{command, bytes[3], RowsOf(command), {}}; break;
    default: ++state_.refused; return false;
  }
  return true;
}

bool Px4Model::WriteData(std::span<const uint8_t> bytes) {
  if (bytes.size() < kReportLength) {
    ++state_.refused;
    return false;
  }
  if (!upload_) {
    ++state_.strayRows;
    return false;
  }
  std::array<uint8_t, 8> row{};
  // Only the first 8 bytes are kept, and rows carry no report id check.
  std::copy_n(bytes.begin(), row.size(), row.begin());
  upload_->rows.push_back(row);
  if (upload_->rows.size() == upload_->rowsExpected) {
    // The upload is cleared before Commit, so the model is ready for the next command.
    Upload done = std::move(*upload_);
    upload_.reset();
    Commit(done);
  }
  return true;
}

void Px4Model::Commit(const Upload& upload) {
  const auto& rows = upload.rows;
  switch (upload.command) {
    case 0x04:
      // Row q becomes slot q, taking its first 4 bytes.
      for (size_t q = 0; q < state_.slots.size(); ++q) std::copy_n(rows[q].begin(), 4, state_.slots[q].begin());
      break;
    case 0x06: std::copy_n(rows[0].begin(), state_.dpiCodes.size(), state_.dpiCodes.begin()); break;
    case 0x18:
      // Each of the 8 rows gives one key code, taken from byte 1.
      for (size_t j = 0; j < state_.keyTable.size(); ++j) state_.keyTable[j] = rows[j][1];
      break;
    case 0x19:
      for (size_t i = 0; i < state_.lighting.colours.size(); ++i)
        state_.lighting.colours[i] = {rows[i][0], rows[i][1], rows[i][2]};
      break;
    case 0x05: {
      std::vector<uint8_t> stream;
      stream.reserve(rows.size() * kRowPayload);
      // 38 rows of 7 bytes make a 266-byte stream; the decoded macro replaces any earlier one in
      // that slot.
      for (const auto& row : rows) stream.insert(stream.end(), row.begin(), row.begin() + kRowPayload);
      state_.macros[upload.slot] = DecodePx4MacroStream(stream);
      break;
    }
    default: break;
  }
}

std::vector<uint8_t> Px4Model::ReadReport(size_t length) const { return std::vector<uint8_t>(length, 0); }

std::optional<Px4Model::InputReport> Px4Model::PressButton(size_t button) {
  if (button >= kSlotOfButton.size()) return std::nullopt;
  const uint8_t slot = kSlotOfButton[button];
  // Only an exact kHandToHost row is reported; byte 6 of the report carries the slot, not the
  // button number.
  if (state_.slots[slot] != kHandToHost) return std::nullopt;
  InputReport report = {kInputId, 0xA3, 0x20, 0x03, 0x2E, 0x97, slot, 0x00};
  outbox_.push_back(report);
  return report;
}

std::vector<Px4Model::InputReport> Px4Model::TakeInputReports() {
  std::vector<InputReport> out;
  out.swap(outbox_);
  return out;
}

std::string Px4Model::Describe() const {
  std::string out;
  char line[160];
  auto add = [&](const char* format, auto... args) {
    std::snprintf(line, sizeof line, format, args...);
    out += line;
  };

  add("polling rate: %u\n", unsigned{state_.pollingRate});
  out += "DPI steps:";
  for (uint8_t code : state_.dpiCodes) {
    if (auto dpi = DpiOfCode(code)) {
      add(" %u (code %u)", unsigned{*dpi}, unsigned{code});
    } else {
      add(" ? (code %u)", unsigned{code});
    }
  }
  out += "\n";

  for (size_t b = 0; b < kSlotOfButton.size(); ++b) {
    const uint8_t q = kSlotOfButton[b];
    const auto& row = state_.slots[q];
    add("button %zu (slot %u): %s: ", b + 1, unsigned{q}, HexBytes(row).c_str());
    // The text numbers buttons from 1, while the default row is looked up by the 0-based button.
    if (row == kDefaultRows[b]) {
      out += "default\n";
    } else if (row == kHandToHost) {
      out += "reported to the agent\n";
    } else if (row == std::array<uint8_t, 4>{}) {
      out += "off\n";
    } else if (row[0] == 0x53 && row[1] == 0 && row[2] == 0) {
      add("macro %u\n", unsigned{row[3]});
    } else if (row[0] == 0x03 && row[2] == 0 && row[3] == 0) {
      // A row naming an entry past the 8-entry table prints key 0.
      uint8_t key = row[1] < state_.keyTable.size() ? state_.keyTable[row[1]] : 0;
      add("key table entry %u (key 0x%02X)\n", unsigned{row[1]}, unsigned{key});
    } else if (row[0] == 0x04 && row[1] == 0 && row[2] == 0) {
      add("%s (0x%02X)\n", ConsumerUsageName(row[3]), unsigned{row[3]});
    } else {
      out += "device function\n";
    }
  }

  out += "key table:";
  for (uint8_t key : state_.keyTable) add(" %02X", unsigned{key});
  out += "\n";

  for (const auto& [slot, macro] : state_.macros) {
    add("macro %u (kind %u):", unsigned{slot}, unsigned{macro.kind});
    if (macro.events.empty()) out += " empty";
    for (const Px4MacroEvent& e : macro.events) {
      // A zero delay is not printed, and an event with key 0 (a trailing pause) prints only its
      // wait.
      if (e.delayMs != 0) add(" wait %u ms,", static_cast<unsigned>(e.delayMs));
      if (e.key != 0) add(" %s %02X,", e.press ? "press" : "release", unsigned{e.key});
    }
    // Drops the last comma; an empty macro ends with "empty", so nothing is removed.
    if (out.back() == ',') out.pop_back();
    out += "\n";
  }

  const Px4Lighting& light = state_.lighting;
  // The page's lighting modes: 1 runs on 0x0E, 2 and 4 on 0x0B (mode 4 without a speed), 3 on 0x0F.
  switch (light.effect) {
    case 0x0E:
      add("lighting: mode 1 (0x0E), speed code %u (level %d)", unsigned{light.speedCode},
          SpeedLevel(0x0E, light.speedCode));
      break;
    case 0x0B:
      // 0x0B with speed code 0 is shown as mode 4.
      if (light.speedCode == 0) {
        out += "lighting: mode 4 (0x0B)";
      } else {
        add("lighting: mode 2 (0x0B), speed code %u (level %d)", unsigned{light.speedCode},
            SpeedLevel(0x0B, light.speedCode));
      }
      break;
    case 0x0F: out += "lighting: mode 3 (0x0F)"; break;
    default: out += "lighting: no mode set"; break;
  }
  add(", colour #%02X%02X%02X, brightness %u\n", unsigned{light.colour[0]}, unsigned{light.colour[1]},
      unsigned{light.colour[2]}, unsigned{light.brightness});
  out += "colour list:";
  for (const auto& c : light.colours) add(" #%02X%02X%02X", unsigned{c[0]}, unsigned{c[1]}, unsigned{c[2]});
  out += "\n";
  add("requests: %u reset, %u open; refused %u, stray rows %u, interrupted uploads %u\n", unsigned{state_.resets},
      unsigned{state_.opens}, unsigned{state_.refused}, unsigned{state_.strayRows}, unsigned{state_.interrupted});
  return out;
}

}  // namespace qm::hid
