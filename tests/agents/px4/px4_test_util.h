// Shared helpers of the first mouse's tests: reports as readable lines, records in a few calls.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "agents/px4/px4_protocol.h"
#include "tests/agents/core/record_helpers.h"

namespace qm::px4::test {

// "C 07 01 02 00 00 00 00 00" (command), "D ..." (data row), "R" (read), "P" (pause), "W1000" (wait).
inline std::string Line(const Report& r) {
  switch (r.transfer) {
    case Transfer::kPause: return "P";
    case Transfer::kRead: return "R";
    // Appended: GCC 12 at -O3 misreads "literal" + std::string&& as an overlapping copy.
    case Transfer::kWait: return std::string("W").append(std::to_string(r.waitMs));
    case Transfer::kCommand:
    case Transfer::kData: break;
  }
  std::string out = r.transfer == Transfer::kCommand ? "C" : "D";
  char buf[4];
  for (uint8_t b : r.bytes) {
    std::snprintf(buf, sizeof buf, " %02X", b);
    out += buf;
  }
  return out;
}

inline std::vector<std::string> Lines(const Reports& reports) {
  std::vector<std::string> out;
  for (const Report& r : reports) out.push_back(Line(r));
  return out;
}

// A macro event word: type 2 press / 1 release, key, delay in ms.
inline uint32_t Press(uint8_t key, uint16_t delay = 0) { return qm::test::Down(key, delay); }
inline uint32_t Release(uint8_t key, uint16_t delay = 0) { return qm::test::Up(key, delay); }

using qm::test::Delay;
using qm::test::Record;
using qm::test::SetWords;

}  // namespace qm::px4::test
