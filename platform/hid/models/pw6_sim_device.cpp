#include "platform/hid/models/pw6_sim_device.h"

#include <cstdlib>

namespace qm::hid {
namespace {

constexpr uint16_t kMouseInputLength = 5;  // report id, buttons, x, y, wheel

// A count 1..1000 from a command's argument; `fallback` when none is given; nothing when malformed.
std::optional<uint32_t> CountArgument(std::string_view rest, uint32_t fallback) {
  if (rest.empty()) return fallback;
  const std::string text(rest);
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (*end != '\0' || value < 1 || value > 1000) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace

std::vector<SimCollection> Pw6SimDevice::Collections() const {
  const uint16_t page = static_cast<uint16_t>(Pw6Model::kReportLength);
  const uint16_t event = static_cast<uint16_t>(Pw6Model::kEventLength);
  return {
      {{0x02, 0x01}, kMouseInputLength, 0, 0},
      {{Pw6Model::kCommandUsage, Pw6Model::kCommandUsagePage}, page, page, 0},
      {{Pw6Model::kEventUsage, Pw6Model::kEventUsagePage}, event, 0, 0},
  };
}

void Pw6SimDevice::OnWrite(size_t collection, SimWriteKind kind, std::span<const uint8_t> bytes) {
  if (collection != kCommandCollection) return;
  std::lock_guard lock(mutex_);
  model_.WriteReport(bytes);
}

std::optional<std::vector<uint8_t>> Pw6SimDevice::OnRead(size_t collection, std::span<const uint8_t> request) {
  if (collection != kCommandCollection || request.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  return model_.ReadReport(request.size());
}

bool Pw6SimDevice::PressButton(size_t number) {
  bool reported;
  {
    std::lock_guard lock(mutex_);
    reported = model_.PressButton(number);
  }
  Flush();
  return reported;
}

void Pw6SimDevice::DeviceEvent() {
  {
    std::lock_guard lock(mutex_);
    model_.DeviceEvent();
  }
  Flush();
}

std::string Pw6SimDevice::Describe() const {
  std::lock_guard lock(mutex_);
  return model_.Describe();
}

std::optional<std::string> Pw6SimDevice::RunModelCommand(std::string_view word, std::string_view rest, bool plugged) {
  if (word == "event") {
    if (!plugged) return "error: not plugged\n";
    DeviceEvent();
    return "ok\n";
  }
  if (word == "fail-read" || word == "short-read") {
    const std::optional<uint32_t> count = CountArgument(rest, 1);
    if (!count) return "error: " + std::string(word) + " takes a count 1..1000\n";
    std::lock_guard lock(mutex_);
    if (word == "fail-read") {
      model_.FailReads(*count);
    } else {
      model_.ShortReads(*count, 64);
    }
    return "ok\n";
  }
  if (word == "pattern") {
    std::lock_guard lock(mutex_);
    model_.FillPattern();
    return "ok\n";
  }
  return std::nullopt;
}

std::string Pw6SimDevice::ModelCommandHelp() const { return "event | fail-read [n] | short-read [n] | pattern"; }

void Pw6SimDevice::Flush() {
  // Taken and sent under one lock, so that reports leave in the order the model made them.
  std::lock_guard order(emitMutex_);
  std::vector<Pw6Model::InputReport> reports;
  {
    std::lock_guard lock(mutex_);
    reports = model_.TakeInputReports();
  }
  for (const auto& report : reports) EmitInput(kEventCollection, report);
}

}  // namespace qm::hid
