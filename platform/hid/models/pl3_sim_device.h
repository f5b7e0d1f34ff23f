// The keyboard's model plugged into the simulator host: its 264-byte reports on the command
// collection, its key and profile reports from the event collection (no report ids), and the
// keyboard's other collections (keyboard, mouse, system and consumer control) for the agent to see.
#pragma once

#include <optional>
#include <string>

#include "platform/hid/models/long_report_sim_device.h"
#include "platform/hid/models/pl3_model.h"

namespace qm::hid {

class Pl3SimDevice final : public LongReportSimDevice<Pl3Model> {
 public:
  static constexpr size_t kKeyboardCollection = 0;  // {usage 6, page 1}: not among the agent's
  static constexpr size_t kEventCollection = 1;     // {usage 0xFF00, page 0xFF00}: key and profile reports
  static constexpr size_t kCommandCollection = 2;   // {usage 1, page 0xFF01}: 264-byte reports
  static constexpr size_t kShortReadLength = 8;

  Pl3SimDevice() : LongReportSimDevice(kCommandCollection, kEventCollection, kShortReadLength) {}

  std::vector<SimCollection> Collections() const override;
  size_t ButtonCount() const override { return Pl3Model::kKeys; }
  bool PressButton(size_t number) override;
  // profile <n> | language <n> | fail-read [n] | short-read [n]
  std::optional<std::string> RunModelCommand(std::string_view word, std::string_view rest, bool plugged) override;
  std::string ModelCommandHelp() const override;
  std::string_view PressedName() const override { return "key"; }
  std::string_view DeviceName() const override { return "keyboard"; }
};

}  // namespace qm::hid
