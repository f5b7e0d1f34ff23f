// The simulator's text commands, one per line, as hidsim takes them on stdin and on its control
// socket. Each answer is zero or more lines, then "ok" or "error: <why>".
//
//   plug                          plug the device in
//   unplug                        unplug it
//   input <collection> <hex>      send an input report (e.g. "input command 09 A3 20 03 2E 97 05")
//   reply <collection> <hex>      answer the next read of the collection with these bytes
//   firmware <hex>                firmware version from the next plug on (e.g. "firmware 0105")
//   log                           the write log: "<n> <kind> <collection> <hex bytes>" a line
//   clear                         empty the write log
//   status                        "plugged <0|1> clients <n> writes <n>"
//   help                          this list
//   quit                          stop the simulator
//
// A collection is its index or its name: mouse (0), command (1), data (2). Hex bytes may be spaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hid/sim_host.h"

namespace qm::hid {

struct SimCommandResult {
  std::string output;  // the answer lines, each ended by '\n'
  bool quit = false;
};

// Runs one command line against the device in `slot` of the host.
SimCommandResult RunSimCommand(SimHost& host, size_t slot, ScriptedDevice& device, std::string_view line);

// "09 A3 20" or "09a320" to bytes; nothing for an odd digit count, a stray character, or more than
// kMaxReportLength bytes.
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text);
// Bytes as upper-case hex pairs separated by spaces.
std::string FormatHexBytes(std::span<const uint8_t> bytes);

}  // namespace qm::hid
