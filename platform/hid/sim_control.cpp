/*
 * Parses and runs the simulator's text commands. RunSimCommand takes the first word off the line
 * with NextWord and dispatches on it. plug, unplug, input and status go through the SimHost slot,
 * while reply, firmware, log and clear act on the ScriptedDevice directly. Hex arguments pass
 * through ParseHexBytes, and the write log is printed back with FormatHexBytes. Every answer ends
 * with "ok" or an "error:" line, and quit is the only command that sets the quit flag.
 */
#include "platform/hid/sim_control.h"

#include <cstdio>

namespace qm::hid {
namespace {

// The text returned by the help command; the collection names and digits it lists are the ones
// ParseCollection accepts.
constexpr const char* kHelp =
    "plug | unplug | input <collection> <hex> | reply <collection> <hex> | firmware <hex> | log | clear | "
    "status | help | quit\n"
    "collections: mouse (0), command (1), data (2)\n";

// Strips spaces and tabs from the front, and also carriage returns and newlines from the back, so
// a line read together with its terminator still splits cleanly.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The first word of `text`, which is advanced past it.
std::string_view NextWord(std::string_view& text) {
  text = Trim(text);
  // When no separator follows, find_first_of gives npos, so the whole rest becomes the word and
  // the remainder becomes empty; e.g. "input mouse 01" yields "input" and leaves "mouse 01".
  const size_t end = text.find_first_of(" \t");
  std::string_view word = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : Trim(text.substr(end));
  return word;
}

// Matching is exact, so "Mouse" or "3" gives nothing.
std::optional<size_t> ParseCollection(std::string_view word) {
  if (word == "mouse" || word == "0") return ScriptedDevice::kMouseCollection;
  if (word == "command" || word == "1") return ScriptedDevice::kCommandCollection;
  if (word == "data" || word == "2") return ScriptedDevice::kDataCollection;
  return std::nullopt;
}

// Any output lines come first and "ok" last, so the final line alone tells success from failure.
SimCommandResult Ok(std::string output = {}) { return {output + "ok\n", false}; }
SimCommandResult Error(const std::string& why) { return {"error: " + why + "\n", false}; }

}  // namespace

std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text) {
  std::vector<uint8_t> bytes;
  // Holds the first digit of a pair, or -1 between bytes; e.g. "0A 3" reads 0 then A into 0x0A,
  // then leaves 3 pending, and the final check refuses the text.
  int high = -1;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c == ' ' || c == '\t') {
      if (high >= 0) return std::nullopt;  // a byte split by a space
      continue;
    } else {
      return std::nullopt;
    }
    if (high < 0) {
      high = digit;
    } else {
      // The limit is checked before appending, so exactly kMaxReportLength bytes are accepted and
      // one more is refused.
      if (bytes.size() == kMaxReportLength) return std::nullopt;
      bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  // A leftover half byte means an odd digit count.
  if (high >= 0) return std::nullopt;
  return bytes;
}

std::string FormatHexBytes(std::span<const uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 3);
  // Room for a space, two digits and the terminator; the first byte gets no leading space, so
  // {0x09, 0xA3} becomes "09 A3".
  char pair[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += pair;
  }
  return text;
}

SimCommandResult RunSimCommand(SimHost& host, size_t slot, ScriptedDevice& device, std::string_view line) {
  std::string_view rest = line;
  const std::string_view command = NextWord(rest);
  // A blank or whitespace-only line answers a bare ok.
  if (command.empty()) return Ok();
  if (command == "plug") {
    return host.Plug(slot) ? Ok() : Error("already plugged");
  }
  if (command == "unplug") {
    return host.Unplug(slot) ? Ok() : Error("not plugged");
  }
  if (command == "input" || command == "reply") {
    // The collection word is taken off rest first, so ParseHexBytes sees only the hex that follows
    // it.
    const std::optional<size_t> collection = ParseCollection(NextWord(rest));
    if (!collection) return Error("unknown collection (mouse, command, data or 0-2)");
    const std::optional<std::vector<uint8_t>> bytes = ParseHexBytes(rest);
    if (!bytes || bytes->empty()) return Error("expected hex bytes");
    // A reply is queued on the device whether or not the slot is plugged; only input needs it
    // plugged.
    if (command == "reply") {
      device.QueueReadReply(*collection, *bytes);
      return Ok();
    }
    if (!host.IsPlugged(slot)) return Error("not plugged");
    return host.SendInput(slot, *collection, *bytes) ? Ok() : Error("report longer than the collection's input report");
  }
  if (command == "firmware") {
    const std::optional<std::vector<uint8_t>> bytes = ParseHexBytes(rest);
    // One byte is the whole version and two bytes are high then low; e.g. "0105" gives 0x01 << 8 |
    // 0x05 = 0x0105, while "05" gives 0x0005.
    if (!bytes || bytes->empty() || bytes->size() > 2) return Error("expected a 16-bit hex version, e.g. 0105");
    uint16_t version = (*bytes)[0];
    if (bytes->size() == 2) version = static_cast<uint16_t>(version << 8 | (*bytes)[1]);
    device.SetFirmwareVersion(version);
    return Ok();
  }
  if (command == "log") {
    std::string output;
    const std::vector<SimWriteRecord> log = device.WriteLog();
    // Each record prints as its index, kind name, collection index and bytes, e.g. "0 <kind> 1 09
    // A3".
    for (size_t i = 0; i < log.size(); ++i) {
      output += std::to_string(i) + " " + SimWriteKindName(log[i].kind) + " " + std::to_string(log[i].collection) +
                " " + FormatHexBytes(log[i].bytes) + "\n";
    }
    return Ok(output);
  }
  if (command == "clear") {
    device.ClearWriteLog();
    return Ok();
  }
  if (command == "status") {
    return Ok("plugged " + std::to_string(host.IsPlugged(slot) ? 1 : 0) + " clients " +
              std::to_string(host.ClientCount()) + " writes " + std::to_string(device.WriteLog().size()) + "\n");
  }
  if (command == "help") return Ok(kHelp);
  // Built without Ok so the quit flag can be set.
  if (command == "quit") return {"ok\n", true};
  return Error("unknown command \"" + std::string(command) + "\" (try help)");
}

}  // namespace qm::hid
