#include "platform/hid/models/pb8_sim_device.h"

namespace qm::hid {

std::vector<SimCollection> Pb8SimDevice::Collections() const {
  return {{{Pb8Model::kConsumerUsage, Pb8Model::kConsumerUsagePage},
           static_cast<uint16_t>(Pb8Model::kInputLength),
           static_cast<uint16_t>(Pb8Model::kReportLength),
           0}};
}

void Pb8SimDevice::OnWrite(size_t collection, SimWriteKind kind, std::span<const uint8_t> bytes) {
  if (collection != kConsumerCollection) return;
  std::lock_guard lock(mutex_);
  model_.WriteReport(bytes);
}

std::optional<std::vector<uint8_t>> Pb8SimDevice::OnRead(size_t collection, std::span<const uint8_t> request) {
  return std::nullopt;  // the headset answers no reads
}

bool Pb8SimDevice::PressButton(size_t number) {
  // Taken and sent under one lock, so that a press and its release leave in order.
  std::lock_guard order(emitMutex_);
  std::vector<Pb8Model::InputReport> reports;
  {
    std::lock_guard lock(mutex_);
    if (!model_.PressKey(number)) return false;
    reports = model_.TakeInputReports();
  }
  for (const auto& report : reports) EmitInput(kConsumerCollection, report);
  return true;
}

std::string Pb8SimDevice::Describe() const {
  std::lock_guard lock(mutex_);
  return model_.Describe();
}

}  // namespace qm::hid
