/*
 * Turns one text command line into an action on a simulated device model and on its slot in the
 * simulator host, and builds the model served under a name. RunModelSimCommand splits the line
 * into a first word and a trimmed rest. It answers the commands every model shares through the
 * host (plug state, client count) or the model (press, state, help), and hands any other word to
 * the model's own RunModelCommand. NumberArgument parses numeric arguments for these commands and
 * for the models' own commands.
 */
#include "platform/hid/models/model_sim_device.h"

#include <cstdlib>

#include "platform/hid/models/pl3_sim_device.h"
#include "platform/hid/models/pb8_sim_device.h"
#include "platform/hid/models/px4_sim_device.h"
#include "platform/hid/models/pw6_sim_device.h"
#include "platform/hid/sim_host.h"

namespace qm::hid {
namespace {

// Strips spaces and tabs from both ends, and a carriage return from the end, so a line ending in
// CRLF parses like one ending in LF.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Parses base 10 with strtoul and needs the whole argument consumed. With range 1..4: "3" gives 3,
// "3x" and "7" give nothing, and "" gives the fallback, or nothing when the fallback is 0.
std::optional<uint32_t> NumberArgument(std::string_view rest, uint32_t first, uint32_t last, uint32_t fallback) {
  if (rest.empty()) return fallback != 0 ? std::optional<uint32_t>(fallback) : std::nullopt;
  const std::string text(rest);
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (*end != '\0' || value < first || value > last) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// Names match exactly and are case-sensitive, so "PX4" or " px4" gives null.
std::shared_ptr<ModelSimDevice> MakeModelSimDevice(std::string_view name) {
  if (name == "px4") return std::make_shared<Px4SimDevice>();
  if (name == "pw6") return std::make_shared<Pw6SimDevice>();
  if (name == "pl3") return std::make_shared<Pl3SimDevice>();
  if (name == "pb8") return std::make_shared<Pb8SimDevice>();
  return nullptr;
}

// The same four names that MakeModelSimDevice matches.
std::vector<std::string_view> ModelSimDeviceNames() { return {"px4", "pw6", "pl3", "pb8"}; }

// A built-in command that succeeds falls through to the shared "ok\n" at the end. A model's own
// command returns its answer unchanged. An empty or blank line answers just "ok".
SimCommandResult RunModelSimCommand(SimHost& host, size_t slot, ModelSimDevice& device, std::string_view line) {
  SimCommandResult result;
  line = Trim(line);
  const size_t space = line.find_first_of(" \t");
  const std::string word(line.substr(0, space));
  const std::string_view rest = space == std::string_view::npos ? std::string_view() : Trim(line.substr(space));
  // Returns the result with only the error text set, so `quit` is never reported together with an
  // error.
  auto fail = [&](const std::string& why) {
    result.output = "error: " + why + "\n";
    return result;
  };
  if (word == "plug") {
    if (!host.Plug(slot)) return fail("already plugged");
  } else if (word == "unplug") {
    if (!host.Unplug(slot)) return fail("not plugged");
  } else if (word == "press") {
    // The argument is checked before the plug state, so a malformed number on an unplugged device
    // still gets the usage message.
    const std::optional<uint32_t> button = NumberArgument(rest, 1, static_cast<uint32_t>(device.ButtonCount()));
    if (!button) {
      return fail("press takes a " + std::string(device.PressedName()) + " 1.." + std::to_string(device.ButtonCount()));
    }
    if (!host.IsPlugged(slot)) return fail("not plugged");
    result.output = device.PressButton(*button) ? std::string("reported to the agent\n")
                                               : "handled by the " + std::string(device.DeviceName()) + "\n";
  } else if (word == "state") {
    result.output = device.Describe();
  } else if (word == "status") {
    result.output = "plugged " + std::to_string(host.IsPlugged(slot) ? 1 : 0) + " clients " +
                    std::to_string(host.ClientCount()) + "\n";
  } else if (word == "help") {
    const std::string own = device.ModelCommandHelp();
    result.output = "plug | unplug | press <1.." + std::to_string(device.ButtonCount()) + "> | state | status | " +
                    (own.empty() ? "" : own + " | ") + "help | quit\n";
  } else if (word == "quit") {
    result.quit = true;
  } else if (!word.empty()) {
    // The model gets the plug state because it cannot see the host; nothing means the word is
    // unknown to it too.
    std::optional<std::string> answer = device.RunModelCommand(word, rest, host.IsPlugged(slot));
    if (!answer) return fail("unknown command (help lists them)");
    result.output = std::move(*answer);
    return result;
  }
  result.output += "ok\n";
  return result;
}

}  // namespace qm::hid
