// A model of the keyboard (PL3) as the simulator backend plays it: several on-board profiles, each
// with its key codes of both layers (normal and Fn), macro slots and lighting pages 2, 6, 7 and 8 as
// the agent writes them; the settings page (its layout-language byte answers read 0x81) and each
// profile's page 2 with the byte read 0x82 returns. It reports presses of keys whose code hands
// them to the agent, and a profile chosen on the keyboard. Written from the wire protocol alone,
// with its own copy of the keyboard's tables, so that it checks the agent's encoders rather than
// repeating them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hid/models/macro_event.h"
#include "platform/hid/models/read_faults.h"

namespace qm::hid {

using Pl3MacroEvent = ModelMacroEvent;

struct Pl3Macro {
  uint16_t repeat = 0;                // 0xFFFF: until the key is pressed again
  std::vector<Pl3MacroEvent> events;  // up to the first empty element
};

class Pl3Model {
 public:
  static constexpr uint16_t kVendorId = 0x2E97;
  static constexpr uint16_t kProductId = 0x2001;
  static constexpr uint16_t kFirmwareVersion = 0x0106;
  static constexpr uint16_t kCommandUsage = 0x0001;  // page 0xFF01: 264-byte reports, id 7
  static constexpr uint16_t kCommandUsagePage = 0xFF01;
  static constexpr uint16_t kEventUsage = 0xFF00;    // page 0xFF00: 8-byte input, no report id
  static constexpr uint16_t kEventUsagePage = 0xFF00;
  static constexpr size_t kReportLength = 264;
  static constexpr size_t kEventLength = 8;
  static constexpr size_t kKeys = 114;     // key positions, KeyID 1..114
  static constexpr size_t kSlots = 128;
  static constexpr size_t kLeds = 160;
  static constexpr size_t kBarLeds = 22;   // the light bar of page 6
  static constexpr size_t kStripLeds = 17;
  static constexpr uint8_t kFactoryLayoutByte = 0x01;  // page 2's byte 11 as the keyboard keeps it

  using Page = std::array<uint8_t, kReportLength>;
  using InputReport = std::vector<uint8_t>;

  // One on-board profile's pages as last written (headers included).
  struct Profile {
    Page keys{};                      // 0x04: bytes 8..135 normal layer by slot, 136..263 Fn layer
    Page zones{};                     // 0x02
    Page strip{};                     // 0x06
    std::array<Page, 3> planes{};     // 0x07
    std::array<Page, 5> perKey{};     // 0x08
    std::map<uint8_t, Page> macros;   // 0x05 by slot
  };

  struct Counters {
    uint32_t selects = 0;        // 0x01 with a profile number
    uint32_t resets = 0;         // 0x01 with 0xFF
    uint32_t keyWrites = 0;
    uint32_t macroWrites = 0;
    uint32_t lightingWrites = 0;
    uint32_t reads = 0;          // read requests answered
    uint32_t failedReads = 0;    // failed or cut short on purpose, or with no request before
    uint32_t refused = 0;        // a wrong length or report id, an unknown command, profile, page or slot
    uint32_t layoutByteChanged = 0;  // page 2 written with another byte 11 than the keyboard's
  };

  Pl3Model();

  // A report written to the command collection; false when refused.
  bool WriteReport(std::span<const uint8_t> bytes);
  // A read of the command collection: the page the last read request asked for (its header in
  // bytes 0..3), cut to `length`; nothing for a failed read.
  std::optional<std::vector<uint8_t>> ReadReport(size_t length);

  // The next `count` reads fail / come back `length` bytes long.
  void FailReads(uint32_t count);
  void ShortReads(uint32_t count, size_t length);
  // The settings page's layout-language byte (0 English, 1 Spanish, other values English).
  void SetLanguageByte(uint8_t value);
  uint8_t LanguageByte() const { return language_; }

  // Presses key 1..114 (as KeyID counts): when its normal-layer code hands it to the agent, the key
  // report (00 02 02 0A slot 01) is queued and true returned.
  bool PressKey(size_t keyId);
  // Chooses profile 1..254 on the keyboard: it is selected and the profile report (00 02 03 2E 00
  // 00 01 n) is queued. False for another number.
  bool ChooseProfile(uint8_t number);
  // Input reports queued since the last call, oldest first (all from the event collection).
  std::vector<InputReport> TakeInputReports();

  uint8_t SelectedProfile() const { return selected_; }
  // A profile's state (the factory state for one never written).
  Profile ProfileState(uint8_t number) const;
  // The profile numbers written to so far.
  std::vector<uint8_t> WrittenProfiles() const;
  const Counters& Count() const { return counters_; }

  // Decoded views of a profile.
  uint8_t NormalCode(uint8_t profile, size_t slot) const;
  uint8_t FnCode(uint8_t profile, size_t slot) const;
  // The colour (0x00BBGGRR) of a per-key LED, and of the light bar's and the strip's LEDs.
  uint32_t LedColour(uint8_t profile, size_t led) const;
  uint32_t BarColour(uint8_t profile, size_t led) const;
  uint32_t StripColour(uint8_t profile, size_t led) const;
  uint8_t ZoneByte(uint8_t profile, size_t z) const;  // Z[1..256]

  // The slot and name of key 1..114 (nothing: the key has no slot); the factory codes of a slot.
  static std::optional<uint8_t> SlotOfKey(size_t keyId);
  static std::string_view KeyName(size_t keyId);
  static uint8_t FactoryCode(size_t slot);
  static uint8_t FactoryFnCode(size_t slot);
  // The per-key LEDs that light key 1..114.
  static std::vector<size_t> LedsOfKey(size_t keyId);

  // The keyboard's own state (a fresh plug).
  void PowerOn();
  // The selected profile decoded, one item a line; colours as ANSI colour blocks.
  std::string Describe() const;

 private:
  enum class PendingRead : uint8_t { kNone, kSettings, kZones };

  Profile& Written(uint8_t number);

  std::map<uint8_t, Profile> profiles_;
  uint8_t selected_ = 1;
  uint8_t language_ = 0;
  PendingRead pending_ = PendingRead::kNone;
  uint8_t pendingProfile_ = 0;
  ReadFaults faults_;
  Counters counters_;
  std::vector<InputReport> outbox_;
};

// Decodes a macro page as the keyboard plays it: the repeat count at bytes 8..9, then elements of
// (flags, delay in 20 ms units, key) from byte 10 up to the first empty element.
Pl3Macro DecodePl3MacroPage(std::span<const uint8_t> page);

}  // namespace qm::hid
