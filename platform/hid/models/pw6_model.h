// A model of the second mouse (PW6) as the simulator backend plays it: it keeps the pages the agent
// writes (settings, lighting pages 0 and 1, macro slots), answers each read request with the page
// asked for, reports presses of the buttons the agent carries out and the device event. It can be
// told to fail reads or answer them short, and its pages can be filled with a recognisable pattern,
// so that a test sees which bytes a read–modify–write left alone. Written from the wire protocol
// alone, so that it checks the agent's encoders rather than repeating them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/hid/models/macro_event.h"
#include "platform/hid/models/read_faults.h"

namespace qm::hid {

using Pw6MacroEvent = ModelMacroEvent;

struct Pw6Macro {
  uint8_t kind = 0;                   // stream byte 1
  std::vector<Pw6MacroEvent> events;  // up to the first empty element
};

class Pw6Model {
 public:
  static constexpr uint16_t kVendorId = 0x2E97;
  static constexpr uint16_t kProductId = 0x2002;
  static constexpr uint16_t kFirmwareVersion = 0x0203;
  static constexpr uint16_t kCommandUsage = 0x0001;      // page 0xFF01: 264-byte reports, id 7
  static constexpr uint16_t kCommandUsagePage = 0xFF01;
  static constexpr uint16_t kEventUsage = 0xFF00;        // page 0xFF00: 8-byte input, no report id
  static constexpr uint16_t kEventUsagePage = 0xFF00;
  static constexpr size_t kReportLength = 264;
  static constexpr size_t kEventLength = 8;
  static constexpr size_t kButtons = 10;
  static constexpr size_t kMacroSlots = 10;

  using Page = std::array<uint8_t, kReportLength>;
  using InputReport = std::vector<uint8_t>;

  struct Counters {
    uint32_t resets = 0;       // 0x03
    uint32_t opens = 0;        // 0x07
    uint32_t settingsWrites = 0;
    uint32_t lightingWrites = 0;
    uint32_t macroWrites = 0;
    uint32_t reads = 0;        // read requests answered
    uint32_t failedReads = 0;  // reads failed or cut short on purpose, or with no request before
    uint32_t refused = 0;      // a wrong length or report id, an unknown command, a slot past 9
  };

  Pw6Model();

  // A report written to the command collection; false when refused.
  bool WriteReport(std::span<const uint8_t> bytes);
  // A read of the command collection: the page the last read request asked for (the request's
  // header in bytes 0..3), cut to `length`; nothing for a failed read.
  std::optional<std::vector<uint8_t>> ReadReport(size_t length);

  // The next `count` reads fail / come back `length` bytes long.
  void FailReads(uint32_t count);
  void ShortReads(uint32_t count, size_t length);
  // Fills every byte of the settings and lighting pages past their headers with a pattern that
  // differs per byte and per page (see PatternByte).
  void FillPattern();
  static uint8_t PatternByte(size_t page, size_t offset);

  // Presses button 1..10; when its entry hands the press to the agent, the key report is queued and
  // true returned.
  bool PressButton(size_t number);
  // Queues the device-event report.
  void DeviceEvent();
  // Input reports queued since the last call, oldest first (all from the event collection).
  std::vector<InputReport> TakeInputReports();

  const Page& Settings() const { return settings_; }
  const Page& Lighting(size_t page) const { return lighting_[page < 2 ? page : 0]; }
  // The macro slots written so far.
  const std::map<uint8_t, Page>& Macros() const { return macros_; }
  const Counters& Count() const { return counters_; }

  // The device's own state (a fresh plug).
  void PowerOn();
  // The state decoded, one item a line.
  std::string Describe() const;

  // The device's button code of button number 1..10 and its factory entry.
  static uint8_t ButtonCode(size_t number);
  static std::array<uint8_t, 4> FactoryEntry(size_t number);
  // The 4-byte entry of button 1..10 in the settings page.
  std::array<uint8_t, 4> EntryOf(size_t number) const;

 private:
  enum class PendingRead : uint8_t { kNone, kSettings, kLighting0, kLighting1 };

  Page settings_{};
  std::array<Page, 2> lighting_{};
  std::map<uint8_t, Page> macros_;
  PendingRead pending_ = PendingRead::kNone;
  ReadFaults faults_;
  Counters counters_;
  std::vector<InputReport> outbox_;
};

// Decodes a macro page as the device plays it: elements of (flags | delay high, delay low, key) from
// stream byte 2 (page byte 10) up to the first empty element.
Pw6Macro DecodePw6MacroPage(std::span<const uint8_t> page);

}  // namespace qm::hid
