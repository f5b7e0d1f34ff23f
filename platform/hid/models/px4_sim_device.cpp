#include "platform/hid/models/px4_sim_device.h"

namespace qm::hid {
namespace {

constexpr uint16_t kMouseInputLength = 5;  // report id, buttons, x, y, wheel

}  // namespace

std::vector<SimCollection> Px4SimDevice::Collections() const {
  const uint16_t n = static_cast<uint16_t>(Px4Model::kReportLength);
  return {
      {{0x02, 0x01}, kMouseInputLength, 0, 0},
      {{Px4Model::kCommandUsage, Px4Model::kCommandUsagePage}, n, n, 0},
      {{Px4Model::kDataUsage, Px4Model::kDataUsagePage}, n, n, 0},
  };
}

void Px4SimDevice::OnWrite(size_t collection, SimWriteKind kind, std::span<const uint8_t> bytes) {
  {
    std::lock_guard lock(mutex_);
    // The device tells the two collections apart, not the host call that wrote to them.
    if (collection == kCommandCollection) {
      model_.WriteReport(bytes);
    } else if (collection == kDataCollection) {
      model_.WriteData(bytes);
    }
  }
  Flush();
}

std::optional<std::vector<uint8_t>> Px4SimDevice::OnRead(size_t collection, std::span<const uint8_t> request) {
  if (collection != kCommandCollection || request.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> reply = model_.ReadReport(request.size());
  reply[0] = request[0];
  return reply;
}

bool Px4SimDevice::Press(size_t button) {
  bool reported;
  {
    std::lock_guard lock(mutex_);
    reported = model_.PressButton(button).has_value();
  }
  Flush();
  return reported;
}

std::string Px4SimDevice::Describe() const {
  std::lock_guard lock(mutex_);
  return model_.Describe();
}

Px4State Px4SimDevice::State() const {
  std::lock_guard lock(mutex_);
  return model_.State();
}

void Px4SimDevice::Flush() {
  // Taken and sent under one lock, so that reports leave in the order the model made them.
  std::lock_guard order(emitMutex_);
  std::vector<Px4Model::InputReport> reports;
  {
    std::lock_guard lock(mutex_);
    reports = model_.TakeInputReports();
  }
  for (const auto& report : reports) EmitInput(kCommandCollection, report);
}

}  // namespace qm::hid
