// A HidDevice for the agent tests: records every call with the clock's time, hands the notifier and
// the input callback to the test, and answers reads through a hook.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/hid/hid_device.h"
#include "platform/win/clock.h"

namespace qm::test {

class FakeHidDevice final : public hid::HidDevice {
 public:
  enum class Op { kReport, kData, kRead, kSend };
  struct Call {
    Op op = Op::kReport;
    uint32_t collectionId = 0;
    std::vector<uint8_t> bytes;
    int64_t atMs = 0;  // the clock's time of the call
  };

  explicit FakeHidDevice(win::Clock& clock) : clock_(clock) {}

  void SetDeviceFilter(const hid::HID_DEVICE_FILTER& f) override {
    filter = f;
    order.push_back("filter");
  }
  void SetInputCallback(hid::HidInputCallback callback) override {
    std::lock_guard<std::mutex> guard(mutex_);
    input_ = std::move(callback);
    order.push_back(input_ ? "callback" : "callback-cleared");
  }
  uint32_t StartMonitor(hid::HidNotifyWindow window, uint32_t message, hid::HidNotifier n) override {
    order.push_back("start");
    notifyWindow = window;
    notifyMessage = message;
    notifier = std::move(n);
    monitoring = startResult != 0;
    return startResult;
  }
  void StopMonitor() override {
    order.push_back("stop");
    monitoring = false;
    notifier = nullptr;
  }
  int32_t WriteReport(uint32_t id, std::span<const uint8_t> report) override { return Record(Op::kReport, id, report); }
  int32_t WriteData(uint32_t id, std::span<const uint8_t> row) override { return Record(Op::kData, id, row); }
  int32_t SendReport(uint32_t id, std::span<const uint8_t> report) override { return Record(Op::kSend, id, report); }
  int32_t ReadReport(uint32_t id, std::span<uint8_t> buffer) override {
    Record(Op::kRead, id, buffer);
    if (onRead) onRead(id, buffer);
    return readResult.value_or(static_cast<int32_t>(buffer.size()));
  }
  uint32_t GetFirmwareVersion() override { return firmware; }

  // Plays the library: a collection opened or closed.
  void Notice(uint32_t state, uint16_t id, hid::HidUsage usage) {
    notifier(notifyWindow, notifyMessage, hid::kHidNotifyCollectionChange, hid::HidDeviceStateRecord::Make(state, id, usage));
  }
  // Plays the library thread: an input report.
  void Input(uint32_t id, std::span<const uint8_t> report) {
    hid::HidInputCallback callback;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      callback = input_;
    }
    if (callback) callback(id, report);
  }
  bool HasInputCallback() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<bool>(input_);
  }

  std::vector<Call> calls;
  std::vector<std::string> order;
  hid::HID_DEVICE_FILTER filter;
  hid::HidNotifyWindow notifyWindow = 0;
  uint32_t notifyMessage = 0;
  hid::HidNotifier notifier;
  bool monitoring = false;
  uint32_t startResult = 0x4D4F;
  uint32_t firmware = 0x00010105;
  std::function<void(uint32_t, std::span<uint8_t>)> onRead;
  // What ReadReport returns (a length, or -1 for a failed read); nothing: the buffer's size.
  std::optional<int32_t> readResult;
  // Sees every write and read as it happens (e.g. to interleave them with the clock's pauses).
  std::function<void(const Call&)> onCall;

 private:
  int32_t Record(Op op, uint32_t id, std::span<const uint8_t> bytes) {
    calls.push_back({op, id, {bytes.begin(), bytes.end()}, clock_.Now().count()});
    if (onCall) onCall(calls.back());
    return static_cast<int32_t>(bytes.size());
  }

  win::Clock& clock_;
  mutable std::mutex mutex_;
  hid::HidInputCallback input_;
};

}  // namespace qm::test
