// The second mouse's model plugged into the simulator host: its 264-byte reports on the command
// collection, its key and device-event reports from the event collection (no report ids).
#pragma once

#include <optional>
#include <string>

#include "platform/hid/models/long_report_sim_device.h"
#include "platform/hid/models/pw6_model.h"

namespace qm::hid {

class Pw6SimDevice final : public LongReportSimDevice<Pw6Model> {
 public:
  static constexpr size_t kMouseCollection = 0;
  static constexpr size_t kCommandCollection = 1;  // {usage 1, page 0xFF01}: 264-byte reports
  static constexpr size_t kEventCollection = 2;    // {usage 0xFF00, page 0xFF00}: key and device events
  static constexpr size_t kShortReadLength = 64;

  Pw6SimDevice() : LongReportSimDevice(kCommandCollection, kEventCollection, kShortReadLength) {}

  std::vector<SimCollection> Collections() const override;

  size_t ButtonCount() const override { return Pw6Model::kButtons; }
  bool PressButton(size_t number) override;
  // event | fail-read [n] | short-read [n] | pattern
  std::optional<std::string> RunModelCommand(std::string_view word, std::string_view rest, bool plugged) override;
  std::string ModelCommandHelp() const override;

  // Sends the device-event report.
  void DeviceEvent();
};

}  // namespace qm::hid
