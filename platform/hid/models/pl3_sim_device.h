// The keyboard's model plugged into the simulator host: its 264-byte reports on the command
// collection, its key and profile reports from the event collection (no report ids), and the
// keyboard's other collections (keyboard, mouse, system and consumer control) for the agent to see.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/hid/models/model_sim_device.h"
#include "platform/hid/models/pl3_model.h"

namespace qm::hid {

class Pl3SimDevice final : public ModelSimDevice {
 public:
  static constexpr size_t kKeyboardCollection = 0;  // {usage 6, page 1}: not among the agent's
  static constexpr size_t kEventCollection = 1;     // {usage 0xFF00, page 0xFF00}: key and profile reports
  static constexpr size_t kCommandCollection = 2;   // {usage 1, page 0xFF01}: 264-byte reports

  uint16_t VendorId() const override { return Pl3Model::kVendorId; }
  uint16_t ProductId() const override { return Pl3Model::kProductId; }
  uint16_t FirmwareVersion() const override { return Pl3Model::kFirmwareVersion; }
  std::vector<SimCollection> Collections() const override;
  void OnWrite(size_t collection, SimWriteKind kind, std::span<const uint8_t> bytes) override;
  std::optional<std::vector<uint8_t>> OnRead(size_t collection, std::span<const uint8_t> request) override;

  size_t ButtonCount() const override { return Pl3Model::kKeys; }
  bool PressButton(size_t number) override;
  std::string Describe() const override;
  // profile <n> | language <n> | fail-read [n] | short-read [n]
  std::optional<std::string> RunModelCommand(std::string_view word, std::string_view rest, bool plugged) override;
  std::string ModelCommandHelp() const override;
  std::string_view PressedName() const override { return "key"; }
  std::string_view DeviceName() const override { return "keyboard"; }

  // Runs f on the model under its lock (for tests).
  template <typename F>
  auto WithModel(F f) {
    std::lock_guard lock(mutex_);
    return f(model_);
  }

 private:
  void Flush();  // sends the model's queued input reports; mutex_ not held

  mutable std::mutex mutex_;  // the model
  std::mutex emitMutex_;      // taken before mutex_, never after
  Pl3Model model_;
};

}  // namespace qm::hid
