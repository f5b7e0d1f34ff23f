// A model of the headset (PB8) as the simulator backend plays it: one consumer-control collection
// whose 16-byte output reports (0xFF, command, data) set the lighting or reset the headset, and
// whose 3-byte input reports carry the headset's media keys. It decodes the lighting sends into a
// lighting view. Written from the wire protocol alone, so that it checks the agent's encoders
// rather than repeating them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm::hid {

// What the last complete lighting send set.
struct Pb8Lighting {
  bool off = false;          // [FF 05 00 ...]
  uint8_t mode = 0;          // 1..7
  uint8_t colourCount = 0;   // 1..9
  bool reverse = false;      // the lighting byte's high bit
  uint8_t speedByte = 0;     // 0, 125 or 255 from the agent
  std::vector<std::array<uint8_t, 3>> colours;  // every colour carried (three a report): red, green, blue
  uint8_t reports = 0;       // reports of the send
  friend bool operator==(const Pb8Lighting&, const Pb8Lighting&) = default;
};

class Pb8Model {
 public:
  static constexpr uint16_t kVendorId = 0x2E97;
  static constexpr uint16_t kProductId = 0x2004;
  static constexpr uint16_t kFirmwareVersion = 0x0107;
  static constexpr uint16_t kConsumerUsage = 0x0001;
  static constexpr uint16_t kConsumerUsagePage = 0x000C;
  static constexpr size_t kReportLength = 16;
  static constexpr size_t kInputLength = 3;  // report id, 16-bit usage
  static constexpr uint8_t kInputReportId = 0x01;
  static constexpr size_t kKeys = 4;

  using InputReport = std::vector<uint8_t>;

  struct Counters {
    uint32_t lightingSends = 0;  // complete sends (an off report counts as one)
    uint32_t resets = 0;         // 0xD5
    uint32_t refused = 0;        // a wrong length, prefix or marker, an unknown command
    uint32_t outOfOrder = 0;     // a report of a group that was not the next one expected
  };

  // A report written to the collection; false when refused.
  bool WriteReport(std::span<const uint8_t> bytes);

  // Presses media key 1..4 (volume up, volume down, mute, play/pause): the usage's report and the
  // release are queued. False for another number.
  bool PressKey(size_t number);
  std::vector<InputReport> TakeInputReports();
  static uint16_t KeyUsage(size_t number);

  // Nothing until the first complete lighting send.
  const std::optional<Pb8Lighting>& Lighting() const { return lighting_; }
  const Counters& Count() const { return counters_; }
  std::string Describe() const;

 private:
  struct Pending {
    Pb8Lighting lighting;
    size_t groups = 0;
    size_t next = 0;
  };

  std::optional<Pb8Lighting> lighting_;
  std::optional<Pending> pending_;
  Counters counters_;
  std::vector<InputReport> outbox_;
};

}  // namespace qm::hid
