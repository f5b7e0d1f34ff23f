// A device model served by the simulator host (hidsim --model NAME): a SimulatedDevice that people
// and scripts can drive with a few text commands. Each model keeps its own copy of the device's wire
// tables, so that it checks the agent's encoders rather than repeating them.
//
// Commands every model takes (one a line; each answer ends with "ok" or "error: <why>"):
//   plug | unplug | press <n> (button or key n, as a profile's KeyID counts) | state (decoded) | status |
//   help | quit
// and its own, listed by `help`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hid/sim_control.h"
#include "platform/hid/simulated_device.h"

namespace qm::hid {

class ModelSimDevice : public SimulatedDevice {
 public:
  // Buttons are numbered 1..ButtonCount().
  virtual size_t ButtonCount() const = 0;
  // Presses button `number`; true when the press went to the agent as an input report, false when
  // the device carried it out itself (or there is no such button).
  virtual bool PressButton(size_t number) = 0;
  // The device's state decoded, one item a line.
  virtual std::string Describe() const = 0;
  // The model's own commands: the answer ("...ok\n" or "error: ...\n"), or nothing when `word`
  // is not one of them. The device is plugged or not as `plugged` says.
  virtual std::optional<std::string> RunModelCommand(std::string_view word, std::string_view rest, bool plugged) {
    return std::nullopt;
  }
  // Their help, " | "-separated ("" for none).
  virtual std::string ModelCommandHelp() const { return {}; }
  // What `press` presses and what carries a press out itself, in the answers ("button", "mouse").
  virtual std::string_view PressedName() const { return "button"; }
  virtual std::string_view DeviceName() const { return "mouse"; }
};

// The model served under a name: "px4" (first mouse), "pw6" (second mouse), "pl3" (keyboard), "pb8"
// (headset); null for another name.
std::shared_ptr<ModelSimDevice> MakeModelSimDevice(std::string_view name);
// The names MakeModelSimDevice knows, in the order `hidsim --help` lists them.
std::vector<std::string_view> ModelSimDeviceNames();

// A number first..last from a command's argument; `fallback` when none is given (a fallback of 0:
// the argument is needed); nothing when malformed.
std::optional<uint32_t> NumberArgument(std::string_view rest, uint32_t first, uint32_t last, uint32_t fallback = 0);

// Runs one command line against the model in `slot` of the host.
SimCommandResult RunModelSimCommand(SimHost& host, size_t slot, ModelSimDevice& device, std::string_view line);

}  // namespace qm::hid
