// A device model of the second mouse's and the keyboard's kind plugged into the simulator host:
// 264-byte reports written to and read from one command collection reach the model under its lock;
// the input reports the model queues leave from the event collection in the order it made them; and
// the read knobs are commands (fail-read [n], short-read [n]).
//
// Model: the device's vendor and product ids and firmware version (kVendorId, kProductId,
// kFirmwareVersion), WriteReport (bytes), ReadReport (length), FailReads (count), ShortReads
// (count, length), TakeInputReports () and Describe ().
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/hid/models/model_sim_device.h"

namespace qm::hid {

template <typename Model>
class LongReportSimDevice : public ModelSimDevice {
 public:
  uint16_t VendorId() const override { return Model::kVendorId; }
  uint16_t ProductId() const override { return Model::kProductId; }
  uint16_t FirmwareVersion() const override { return Model::kFirmwareVersion; }

  void OnWrite(size_t collection, SimWriteKind, std::span<const uint8_t> bytes) override {
    if (collection != commandCollection_) return;
    std::lock_guard lock(mutex_);
    model_.WriteReport(bytes);
  }
  std::optional<std::vector<uint8_t>> OnRead(size_t collection, std::span<const uint8_t> request) override {
    if (collection != commandCollection_ || request.empty()) return std::nullopt;
    std::lock_guard lock(mutex_);
    return model_.ReadReport(request.size());
  }
  std::string Describe() const override {
    std::lock_guard lock(mutex_);
    return model_.Describe();
  }

  // Runs f on the model under its lock (for tests).
  template <typename F>
  auto WithModel(F f) {
    std::lock_guard lock(mutex_);
    return f(model_);
  }

 protected:
  // The collections of the 264-byte reports and of the input reports; the length of a short read.
  LongReportSimDevice(size_t commandCollection, size_t eventCollection, size_t shortReadLength)
      : commandCollection_(commandCollection), eventCollection_(eventCollection), shortReadLength_(shortReadLength) {}

  // Runs f on the model under its lock, then sends the input reports it queued.
  template <typename F>
  auto Act(F f) {
    if constexpr (std::is_void_v<decltype(f(model_))>) {
      WithModel(f);
      Flush();
    } else {
      auto result = WithModel(f);
      Flush();
      return result;
    }
  }
  // fail-read [n] and short-read [n] (n 1..1000, default 1); nothing for another word.
  std::optional<std::string> RunReadFaultCommand(std::string_view word, std::string_view rest) {
    if (word != "fail-read" && word != "short-read") return std::nullopt;
    const std::optional<uint32_t> count = NumberArgument(rest, 1, 1000, 1);
    if (!count) return "error: " + std::string(word) + " takes a count 1..1000\n";
    std::lock_guard lock(mutex_);
    if (word == "fail-read") {
      model_.FailReads(*count);
    } else {
      model_.ShortReads(*count, shortReadLength_);
    }
    return "ok\n";
  }

 private:
  void Flush() {
    // Taken and sent under one lock, so that reports leave in the order the model made them.
    std::lock_guard order(emitMutex_);
    std::vector<std::vector<uint8_t>> reports;
    {
      std::lock_guard lock(mutex_);
      reports = model_.TakeInputReports();
    }
    for (const auto& report : reports) EmitInput(eventCollection_, report);
  }

  const size_t commandCollection_;
  const size_t eventCollection_;
  const size_t shortReadLength_;
  mutable std::mutex mutex_;  // the model
  std::mutex emitMutex_;      // taken before mutex_, never after
  Model model_;
};

}  // namespace qm::hid
