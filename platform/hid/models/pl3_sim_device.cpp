#include "platform/hid/models/pl3_sim_device.h"

#include <cstdlib>

namespace qm::hid {
namespace {

constexpr uint16_t kKeyboardInputLength = 9;  // report id, modifiers, reserved, six keys
constexpr uint16_t kSmallInputLength = 5;

// A number first..last from a command's argument; `fallback` when none is given (a fallback of 0:
// the argument is needed); nothing when malformed.
std::optional<uint32_t> NumberArgument(std::string_view rest, uint32_t first, uint32_t last, uint32_t fallback) {
  if (rest.empty()) return fallback != 0 ? std::optional<uint32_t>(fallback) : std::nullopt;
  const std::string text(rest);
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (*end != '\0' || value < first || value > last) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace

std::vector<SimCollection> Pl3SimDevice::Collections() const {
  const uint16_t page = static_cast<uint16_t>(Pl3Model::kReportLength);
  const uint16_t event = static_cast<uint16_t>(Pl3Model::kEventLength);
  return {
      {{0x06, 0x01}, kKeyboardInputLength, 1, 0},
      {{Pl3Model::kEventUsage, Pl3Model::kEventUsagePage}, event, 0, 0},
      {{Pl3Model::kCommandUsage, Pl3Model::kCommandUsagePage}, page, page, 0},
      {{0x02, 0x01}, kSmallInputLength, 0, 0},
      {{0x80, 0x01}, kSmallInputLength, 0, 0},
      {{0x01, 0x0C}, kSmallInputLength, 0, 0},
  };
}

void Pl3SimDevice::OnWrite(size_t collection, SimWriteKind kind, std::span<const uint8_t> bytes) {
  if (collection != kCommandCollection) return;
  std::lock_guard lock(mutex_);
  model_.WriteReport(bytes);
}

std::optional<std::vector<uint8_t>> Pl3SimDevice::OnRead(size_t collection, std::span<const uint8_t> request) {
  if (collection != kCommandCollection || request.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  return model_.ReadReport(request.size());
}

bool Pl3SimDevice::PressButton(size_t number) {
  bool reported;
  {
    std::lock_guard lock(mutex_);
    reported = model_.PressKey(number);
  }
  Flush();
  return reported;
}

std::string Pl3SimDevice::Describe() const {
  std::lock_guard lock(mutex_);
  return model_.Describe();
}

std::optional<std::string> Pl3SimDevice::RunModelCommand(std::string_view word, std::string_view rest, bool plugged) {
  if (word == "profile") {
    const std::optional<uint32_t> number = NumberArgument(rest, 1, 254, 0);
    if (!number) return "error: profile takes a profile number 1..254\n";
    if (!plugged) return "error: not plugged\n";
    {
      std::lock_guard lock(mutex_);
      model_.ChooseProfile(static_cast<uint8_t>(*number));
    }
    Flush();
    return "ok\n";
  }
  if (word == "language") {
    const std::optional<uint32_t> value = NumberArgument(rest, 0, 255, 0);
    if (!value) return "error: language takes a settings byte 0..255 (1 Spanish)\n";
    std::lock_guard lock(mutex_);
    model_.SetLanguageByte(static_cast<uint8_t>(*value));
    return "ok\n";
  }
  if (word == "fail-read" || word == "short-read") {
    const std::optional<uint32_t> count = NumberArgument(rest, 1, 1000, 1);
    if (!count) return "error: " + std::string(word) + " takes a count 1..1000\n";
    std::lock_guard lock(mutex_);
    if (word == "fail-read") {
      model_.FailReads(*count);
    } else {
      model_.ShortReads(*count, 8);
    }
    return "ok\n";
  }
  return std::nullopt;
}

std::string Pl3SimDevice::ModelCommandHelp() const {
  return "profile <1..254> | language <byte> | fail-read [n] | short-read [n]";
}

void Pl3SimDevice::Flush() {
  // Taken and sent under one lock, so that reports leave in the order the model made them.
  std::lock_guard order(emitMutex_);
  std::vector<Pl3Model::InputReport> reports;
  {
    std::lock_guard lock(mutex_);
    reports = model_.TakeInputReports();
  }
  for (const auto& report : reports) EmitInput(kEventCollection, report);
}

}  // namespace qm::hid
