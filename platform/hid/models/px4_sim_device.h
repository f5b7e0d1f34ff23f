// The first mouse's model plugged into the simulator host: writes reach the model, its replies and
// key reports leave as input reports of the command collection.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/hid/models/px4_model.h"
#include "platform/hid/models/model_sim_device.h"

namespace qm::hid {

class Px4SimDevice final : public ModelSimDevice {
 public:
  static constexpr size_t kMouseCollection = 0;
  static constexpr size_t kCommandCollection = 1;  // {usage 1, page 0xFF01}: commands, replies
  static constexpr size_t kDataCollection = 2;     // {usage 0xFF00, page 0xFF03}: data rows

  uint16_t VendorId() const override { return Px4Model::kVendorId; }
  uint16_t ProductId() const override { return Px4Model::kProductId; }
  uint16_t FirmwareVersion() const override { return Px4Model::kFirmwareVersion; }
  std::vector<SimCollection> Collections() const override;
  void OnWrite(size_t collection, SimWriteKind kind, std::span<const uint8_t> bytes) override;
  std::optional<std::vector<uint8_t>> OnRead(size_t collection, std::span<const uint8_t> request) override;

  // Presses button 0..7; true when the press went to the agent as a key report.
  bool Press(size_t button);
  size_t ButtonCount() const override { return 8; }
  // Button 1..8, as a profile's KeyID counts.
  bool PressButton(size_t number) override { return number >= 1 && number <= 8 && Press(number - 1); }
  // The model's state, decoded.
  std::string Describe() const override;
  Px4State State() const;

 private:
  void Flush();  // sends the model's queued input reports; mutex_ not held

  mutable std::mutex mutex_;  // the model
  std::mutex emitMutex_;      // taken before mutex_, never after
  Px4Model model_;
};

}  // namespace qm::hid
