// Shared helpers of the second mouse's tests: pages as readable lines, records and macro words.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "agents/pw6/pw6_protocol.h"
#include "tests/agents/core/record_helpers.h"

namespace qm::pw6::test {

// The bytes of `after` that differ from `before`: (offset, new value).
inline std::vector<std::pair<size_t, uint8_t>> Changes(const Page& before, const Page& after) {
  std::vector<std::pair<size_t, uint8_t>> out;
  for (size_t i = 0; i < before.size(); ++i)
    if (before[i] != after[i]) out.emplace_back(i, after[i]);
  return out;
}

using qm::test::Bytes;
using qm::test::Delay;
using qm::test::Down;
using qm::test::Hex;
using qm::test::Record;
using qm::test::SetWords;
using qm::test::Up;

}  // namespace qm::pw6::test
