/*
 * Decodes the headset's output reports into a lighting view and queues the input reports of its
 * media keys. A lighting send is one report (command 0x05), two reports (0x09, 0x0A) or three
 * (0x0D..0x0F). The first report carries the lighting byte and the speed, and every report carries
 * three colours. The send builds in pending_ and becomes lighting_ only when its last report
 * arrives in order. PressKey queues a press and its release in outbox_, which TakeInputReports
 * empties. Counters record sends, resets and refusals for Describe and for tests.
 */
#include "platform/hid/models/pb8_model.h"

#include <cstdio>

#include "platform/hid/models/describe_util.h"

namespace qm::hid {
namespace {

constexpr uint8_t kPrefix = 0xFF;
constexpr uint8_t kMarker = 0xFF;
constexpr uint8_t kOneGroup = 0x05;
constexpr uint8_t kTwoGroups = 0x09;    // 0x09, 0x0A
constexpr uint8_t kThreeGroups = 0x0D;  // 0x0D, 0x0E, 0x0F
constexpr uint8_t kReset = 0xD5;
constexpr size_t kColourBytes = 5;

constexpr std::array<uint16_t, Pb8Model::kKeys> kKeyUsages = {0xE9, 0xEA, 0xE2, 0xCD};

// The group count and this report's place in it, from the command byte.
std::optional<std::pair<size_t, size_t>> GroupOf(uint8_t command) {
  // Maps the command to a group count and an index. For example, 0x0A gives {2, 1} and 0x0F gives
  // {3, 2}; any other byte is unknown.
  if (command == kOneGroup) return std::pair<size_t, size_t>{1, 0};
  if (command >= kTwoGroups && command < kTwoGroups + 2) return std::pair<size_t, size_t>{2, command - kTwoGroups};
  if (command >= kThreeGroups && command < kThreeGroups + 3) return std::pair<size_t, size_t>{3, command - kThreeGroups};
  return std::nullopt;
}

const char* SpeedName(uint8_t speedByte) {
  switch (speedByte) {
    case 0: return "slow";
    case 125: return "medium";
    case 255: return "fast";
    default: return "unknown";
  }
}

}  // namespace

uint16_t Pb8Model::KeyUsage(size_t number) { return number >= 1 && number <= kKeys ? kKeyUsages[number - 1] : 0; }

bool Pb8Model::WriteReport(std::span<const uint8_t> bytes) {
  if (bytes.size() != kReportLength || bytes[0] != kPrefix) {
    ++counters_.refused;
    return false;
  }
  const uint8_t command = bytes[1];
  // A reset is only counted: a half-built send and the last lighting are both kept.
  if (command == kReset) {
    ++counters_.resets;
    return true;
  }
  const std::optional<std::pair<size_t, size_t>> group = GroupOf(command);
  if (!group) {
    ++counters_.refused;
    return false;
  }
  const auto [groups, index] = *group;
  // The off report is taken before the marker check, so it needs no marker at bytes[3]. It also
  // drops any half-built send.
  if (command == kOneGroup && bytes[2] == 0) {
    pending_.reset();
    Pb8Lighting off;
    off.off = true;
    off.reports = 1;
    lighting_ = off;
    ++counters_.lightingSends;
    return true;
  }
  if (bytes[3] != kMarker) {
    ++counters_.refused;
    return false;
  }
  if (index == 0) {
    // The lighting byte: 8 x count + the mode's addend (8 for mode 7), the high bit for reverse.
    Pending next;
    const uint8_t value = bytes[2] & 0x7F;
    next.lighting.reverse = (bytes[2] & 0x80) != 0;
    // Worked examples: 0x13 (19) gives addend 3, so mode 3 with 2 colours. 0x18 (24) gives addend
    // 0, so mode 7 with 24/8 - 1 = 2 colours. 0x93 is 0x13 reversed.
    const uint8_t addend = value % 8;
    next.lighting.mode = addend == 0 ? 7 : addend;
    next.lighting.colourCount = static_cast<uint8_t>(addend == 0 ? value / 8 - 1 : value / 8);
    next.lighting.speedByte = bytes[4];
    next.groups = groups;
    pending_ = next;
  } else if (!pending_ || pending_->groups != groups || pending_->next != index) {
    ++counters_.outOfOrder;
    pending_.reset();
    return false;
  }
  Pending& pending = *pending_;
  // Every report adds three colours from bytes 5..13, whatever the colour count says. A two-report
  // send therefore holds six colours.
  for (size_t c = 0; c < 3; ++c) {
    const size_t at = kColourBytes + 3 * c;
    pending.lighting.colours.push_back({bytes[at], bytes[at + 1], bytes[at + 2]});
  }
  pending.lighting.reports = static_cast<uint8_t>(index + 1);
  pending.next = index + 1;
  // Only the last report of the group commits the send. For example, 0x09 leaves next at 1, and
  // 0x0A then makes next 2, which equals groups.
  if (pending.next == pending.groups) {
    lighting_ = pending.lighting;
    pending_.reset();
    ++counters_.lightingSends;
  }
  return true;
}

bool Pb8Model::PressKey(size_t number) {
  const uint16_t usage = KeyUsage(number);
  if (usage == 0) return false;
  // The 16-bit usage is split into its low byte and then its high byte. An all-zero report follows
  // as the release.
  outbox_.push_back({kInputReportId, static_cast<uint8_t>(usage & 0xFF), static_cast<uint8_t>(usage >> 8)});
  outbox_.push_back({kInputReportId, 0, 0});
  return true;
}

std::vector<Pb8Model::InputReport> Pb8Model::TakeInputReports() {
  std::vector<InputReport> out;
  out.swap(outbox_);
  return out;
}

std::string Pb8Model::Describe() const {
  std::string out;
  char line[200];
  if (!lighting_) {
    out += "lighting: as the headset came up (nothing sent yet)\n";
  } else if (lighting_->off) {
    out += "lighting: off\n";
  } else {
    const Pb8Lighting& l = *lighting_;
    std::snprintf(line, sizeof line, "lighting: mode %u, %u colour%s, speed %s (%u), %s, %u report%s\n", l.mode,
                  l.colourCount, l.colourCount == 1 ? "" : "s", SpeedName(l.speedByte), l.speedByte,
                  l.reverse ? "reversed" : "forward", l.reports, l.reports == 1 ? "" : "s");
    out += line;
    out += "  colours:";
    // Shows no more than colourCount colours, so padding colours in the last report are left out.
    for (size_t i = 0; i < l.colours.size() && i < l.colourCount; ++i) {
      std::snprintf(line, sizeof line, " #%02X%02X%02X", l.colours[i][0], l.colours[i][1], l.colours[i][2]);
      out += line;
    }
    out += "\n";
  }
  std::snprintf(line, sizeof line, "lighting sends %u, resets (D5) %u, refused %u, out of order %u\n",
                counters_.lightingSends, counters_.resets, counters_.refused, counters_.outOfOrder);
  out += line;
  return out;
}

}  // namespace qm::hid
