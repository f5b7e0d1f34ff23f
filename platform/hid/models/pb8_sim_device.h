// The headset's model plugged into the simulator host: one consumer-control collection with the
// 16-byte output report, and the media keys as its input reports.
#pragma once

#include <mutex>
#include <string>

#include "platform/hid/models/model_sim_device.h"
#include "platform/hid/models/pb8_model.h"

namespace qm::hid {

class Pb8SimDevice final : public ModelSimDevice {
 public:
  static constexpr size_t kConsumerCollection = 0;

  uint16_t VendorId() const override { return Pb8Model::kVendorId; }
  uint16_t ProductId() const override { return Pb8Model::kProductId; }
  uint16_t FirmwareVersion() const override { return Pb8Model::kFirmwareVersion; }
  std::vector<SimCollection> Collections() const override;
  void OnWrite(size_t collection, SimWriteKind kind, std::span<const uint8_t> bytes) override;
  std::optional<std::vector<uint8_t>> OnRead(size_t collection, std::span<const uint8_t> request) override;

  size_t ButtonCount() const override { return Pb8Model::kKeys; }
  bool PressButton(size_t number) override;
  std::string Describe() const override;
  std::string_view PressedName() const override { return "media key"; }
  std::string_view DeviceName() const override { return "headset"; }

  // Runs f on the model under its lock (for tests).
  template <typename F>
  auto WithModel(F f) {
    std::lock_guard lock(mutex_);
    return f(model_);
  }

 private:
  mutable std::mutex mutex_;  // the model
  std::mutex emitMutex_;      // taken before mutex_, never after
  Pb8Model model_;
};

}  // namespace qm::hid
