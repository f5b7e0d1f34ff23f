// A model of the first mouse (PX4) as the simulator backend plays it: it reads the agent's command
// reports and data rows the way the device does, keeps what they set, answers the button-table
// request with its replies and reports presses of buttons that the agent carries out. Written from
// the wire protocol alone, so that it checks the agent's encoders rather than repeating them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm::hid {

struct Px4MacroEvent {
  bool press = false;     // false: release
  uint8_t key = 0;        // HID keyboard usage; 0 for a trailing pause
  uint32_t delayMs = 0;   // waited before the event
  friend bool operator==(const Px4MacroEvent&, const Px4MacroEvent&) = default;
};

struct Px4Macro {
  uint8_t kind = 0;                    // stream byte 1: 1 recorded or preset, 2 one fixed key code
  std::vector<Px4MacroEvent> events;   // up to the first empty unit
};

struct Px4Lighting {
  uint8_t effect = 0;                            // last effect command: 0x0E, 0x0B, 0x0F, or 0 for none yet
  uint8_t speedCode = 0;                         // its value (0x0E, 0x0B)
  std::array<uint8_t, 3> colour{};               // 0x0A: red, green, blue
  uint8_t brightness = 0;                        // 0x0C
  std::array<std::array<uint8_t, 3>, 9> colours{};  // 0x19 rows: red, green, blue
};

struct Px4State {
  uint8_t pollingRate = 0;
  std::array<uint8_t, 3> dpiCodes{};
  std::array<std::array<uint8_t, 4>, 8> slots{};  // button table in slot order
  std::array<uint8_t, 8> keyTable{};              // key code of each key-table entry
  std::map<uint8_t, Px4Macro> macros;             // by macro slot
  Px4Lighting lighting;
  uint32_t resets = 0;       // 0x03 requests
  uint32_t opens = 0;        // 0x07 notices
  uint32_t refused = 0;      // writes of a wrong length or report id, unknown commands
  uint32_t strayRows = 0;    // data rows with no table upload open
  uint32_t interrupted = 0;  // uploads abandoned before their last row
};

class Px4Model {
 public:
  static constexpr uint16_t kVendorId = 0x2E97;
  static constexpr uint16_t kProductId = 0x2003;
  static constexpr uint16_t kCommandUsagePage = 0xFF01;  // usage 1: commands, input reports
  static constexpr uint16_t kCommandUsage = 0x0001;
  static constexpr uint16_t kDataUsagePage = 0xFF03;     // usage 0xFF00: data rows
  static constexpr uint16_t kDataUsage = 0xFF00;
  static constexpr size_t kReportLength = 8;
  static constexpr uint16_t kFirmwareVersion = 0x0105;

  using InputReport = std::vector<uint8_t>;

  Px4Model();

  // A report written to the command collection; false when refused (shorter than 8 bytes, not
  // report 7, unknown command). Only the first 8 bytes count.
  bool WriteReport(std::span<const uint8_t> bytes);
  // A row written to the data collection; false when refused (short, or no upload open).
  bool WriteData(std::span<const uint8_t> bytes);
  // A read on the command collection: length zero bytes (the replies come as input reports).
  std::vector<uint8_t> ReadReport(size_t length) const;
  // Presses button 0..7; when its slot hands the press to the agent, the key report is queued and
  // returned. Nothing for other buttons and functions the mouse carries out itself.
  std::optional<InputReport> PressButton(size_t button);
  // Input reports queued since the last call (replies to 0x84, key reports), oldest first.
  std::vector<InputReport> TakeInputReports();

  const Px4State& State() const { return state_; }
  // Resets the state to the device's own defaults (a fresh plug).
  void PowerOn();
  // The state decoded, one item a line.
  std::string Describe() const;

  // The slot of button b (0..7) and the default row of button b.
  static uint8_t SlotOfButton(size_t button);
  static std::array<uint8_t, 4> DefaultRow(size_t button);
  // The DPI step value of a code; nothing for a code outside the table.
  static std::optional<uint8_t> DpiOfCode(uint8_t code);

 private:
  struct Upload {
    uint8_t command = 0;
    uint8_t slot = 0;        // macro slot of 0x05
    size_t rowsExpected = 0;
    std::vector<std::array<uint8_t, 8>> rows;
  };
  void Commit(const Upload& upload);

  Px4State state_;
  std::optional<Upload> upload_;
  std::vector<InputReport> outbox_;
};

// Decodes a macro stream as the device plays it: units of (flag | delay high, delay low, key) from
// byte 2 up to the first empty unit or the end.
Px4Macro DecodePx4MacroStream(std::span<const uint8_t> stream);

}  // namespace qm::hid
