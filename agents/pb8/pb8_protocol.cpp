/*
 * Turns a lighting record into the 16-byte reports the headset takes. Every report starts from
 * Blank, so any byte that is not set stays zero.
 */
#include "agents/pb8/pb8_protocol.h"

#include <algorithm>

namespace qm::pb8 {
namespace {

constexpr uint8_t kModeSevenAddend = 8;
constexpr size_t kSpeedByte = 4;
constexpr size_t kFirstColourByte = 5;

Report Blank(uint8_t command) {
  Report report{};
  report[0] = kReportPrefix;
  report[1] = command;
  return report;
}

}  // namespace

uint8_t ComputeLightingByte(uint8_t direction, int32_t colourCount, uint8_t mode) {
  const int32_t count = std::clamp<int32_t>(colourCount, 1, kMaxColourCount);
  // Mode 7 takes addend 8 rather than 7, modes above 7 are capped at 6, and mode 0 adds nothing.
  // Example: direction 1, count 5, mode 3 gives 40 + 128 + 3 = 171.
  const uint8_t addend = mode == kMaxMode ? kModeSevenAddend : static_cast<uint8_t>(std::min<uint8_t>(mode, 6));
  return static_cast<uint8_t>(8 * count + (direction == 1 ? kReverseBit : 0) + addend);
}

std::vector<Report> BuildLightingReports(const DEVICE_LIGHTING_DATA& record) {
  const uint8_t mode = record.Mode;
  if (mode == 0) return {Blank(kCmdLightingOff)};
  if (mode > kMaxMode) return {};
  const size_t m = mode - 1u;
  const int32_t count = std::clamp<int32_t>(record.ColorCount[m], 1, kMaxColourCount);
  // Colours go three to a report. A count of 5 gives (5 - 1) / 3 + 1 = 2 reports, with commands 4
  // * 2 + 0 + 1 = 9 and 10.
  const size_t groups = (static_cast<size_t>(count) - 1) / kColoursPerReport + 1;
  const uint8_t lighting = ComputeLightingByte(record.Direction[m], count, mode);
  // Speed indexes kSpeedBytes, capped at its last entry: Speed 1 gives 125 and Speed 5 gives 255.
  const uint8_t speed = kSpeedBytes[std::min<size_t>(record.Speed[m], kSpeedBytes.size() - 1)];

  std::vector<Report> reports;
  for (size_t i = 0; i < groups; ++i) {
    Report report = Blank(static_cast<uint8_t>(4 * groups + i + 1));
    report[2] = lighting;
    report[3] = kLightingMarker;
    report[kSpeedByte] = i == 0 ? speed : 0;
    // Always three colours: the last report may carry colours past the count from the record.
    for (size_t c = 0; c < kColoursPerReport; ++c) {
      const uint32_t colour = record.ColorAdded[m][kColoursPerReport * i + c];
      const size_t at = kFirstColourByte + 3 * c;
      // Each colour is written low byte first: 0x112233 goes out as 33, 22, 11.
      report[at] = static_cast<uint8_t>(colour & 0xFF);
      report[at + 1] = static_cast<uint8_t>((colour >> 8) & 0xFF);
      report[at + 2] = static_cast<uint8_t>((colour >> 16) & 0xFF);
    }
    reports.push_back(report);
  }
  return reports;
}

Report BuildCommandD5() { return Blank(kCmdReset); }

}  // namespace qm::pb8
