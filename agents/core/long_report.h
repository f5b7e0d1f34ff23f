// The 264-byte reports the second mouse and the keyboard exchange: byte 0 the report id 7, byte 1
// the command (bit 7 set: a read request, answered by a 264-byte read), bytes 2 and 3 the
// command's arguments, data from byte 8.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qm {

inline constexpr size_t kLongReportBytes = 264;
inline constexpr uint8_t kLongReportId = 7;
inline constexpr size_t kLongReportData = 8;
inline constexpr uint8_t kLongReportRead = 0x80;  // command bit of a read request

using LongReport = std::array<uint8_t, kLongReportBytes>;

// A report holding only the header 7, command, arg2, arg3.
inline LongReport LongReportCommand(uint8_t command, uint8_t arg2, uint8_t arg3) {
  LongReport report{};
  report[0] = kLongReportId;
  report[1] = command;
  report[2] = arg2;
  report[3] = arg3;
  return report;
}

}  // namespace qm
