// The second mouse's model plugged into the simulator host: its 264-byte reports on the command
// collection, its key and device-event reports from the event collection (no report ids).
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/hid/models/model_sim_device.h"
#include "platform/hid/models/pw6_model.h"

namespace qm::hid {

class Pw6SimDevice final : public ModelSimDevice {
 public:
  static constexpr size_t kMouseCollection = 0;
  static constexpr size_t kCommandCollection = 1;  // {usage 1, page 0xFF01}: 264-byte reports
  static constexpr size_t kEventCollection = 2;    // {usage 0xFF00, page 0xFF00}: key and device events

  uint16_t VendorId() const override { return Pw6Model::kVendorId; }
  uint16_t ProductId() const override { return Pw6Model::kProductId; }
  uint16_t FirmwareVersion() const override { return Pw6Model::kFirmwareVersion; }
  std::vector<SimCollection> Collections() const override;
  void OnWrite(size_t collection, SimWriteKind kind, std::span<const uint8_t> bytes) override;
  std::optional<std::vector<uint8_t>> OnRead(size_t collection, std::span<const uint8_t> request) override;

  size_t ButtonCount() const override { return Pw6Model::kButtons; }
  bool PressButton(size_t number) override;
  std::string Describe() const override;
  // event | fail-read [n] | short-read [n] | pattern
  std::optional<std::string> RunModelCommand(std::string_view word, std::string_view rest, bool plugged) override;
  std::string ModelCommandHelp() const override;

  // Runs f on the model under its lock (for tests).
  template <typename F>
  auto WithModel(F f) {
    std::lock_guard lock(mutex_);
    return f(model_);
  }
  // Sends the device-event report.
  void DeviceEvent();

 private:
  void Flush();  // sends the model's queued input reports; mutex_ not held

  mutable std::mutex mutex_;  // the model
  std::mutex emitMutex_;      // taken before mutex_, never after
  Pw6Model model_;
};

}  // namespace qm::hid
