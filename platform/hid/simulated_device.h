// A simulated HID device, as a simulator host holds it. Device models implement SimulatedDevice;
// ScriptedDevice is the generic one: the first mouse's ids and collections, a log of what was
// written, and read answers taken from a script.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/hid/sim_protocol.h"

namespace qm::hid {

class SimulatedDevice {
 public:
  virtual ~SimulatedDevice() = default;

  virtual uint16_t VendorId() const = 0;
  virtual uint16_t ProductId() const = 0;
  // USB bcdDevice, as HidDevice_GetFirmwareVersion reports it.
  virtual uint16_t FirmwareVersion() const = 0;
  // The top-level collections, in descriptor order (at most kMaxSimCollections); fixed while plugged.
  virtual std::vector<SimCollection> Collections() const = 0;

  // A report the agent wrote to collection `collection` (an index into Collections()), report id
  // first, no longer than the collection's output length. Runs on the host's thread.
  virtual void OnWrite(size_t collection, SimWriteKind kind, std::span<const uint8_t> bytes) = 0;
  // Answers a read of collection `collection`: request[0] is the report id and request.size() the
  // length wanted. The reply (at most that long), or nothing for a failed read. Host's thread.
  virtual std::optional<std::vector<uint8_t>> OnRead(size_t collection, std::span<const uint8_t> request) = 0;

  // Where EmitInput sends reports; the host sets it while the device is plugged (empty: unplugged).
  using InputSink = std::function<void(size_t collection, std::span<const uint8_t> report)>;
  void SetInputSink(InputSink sink);

 protected:
  // Sends an input report (report id first) from a collection; dropped while unplugged.
  // Safe from any thread, including from inside OnWrite.
  void EmitInput(size_t collection, std::span<const uint8_t> report);

 private:
  std::mutex sinkMutex_;
  std::shared_ptr<const InputSink> sink_;
};

// One entry of a ScriptedDevice's write log.
struct SimWriteRecord {
  size_t collection = 0;
  SimWriteKind kind = SimWriteKind::kReport;
  std::vector<uint8_t> bytes;
  friend bool operator==(const SimWriteRecord&, const SimWriteRecord&) = default;
};

// The first mouse's ids (vendor 0x2E97, product 0x2003) and collections: a mouse, the command
// collection {usage 1, page 0xFF01} (report 7 out, report 9 in, 8 bytes) and the data collection
// {usage 0xFF00, page 0xFF03} (8-byte rows). Thread-safe.
class ScriptedDevice : public SimulatedDevice {
 public:
  static constexpr uint16_t kVendorId = 0x2E97;
  static constexpr uint16_t kProductId = 0x2003;
  static constexpr size_t kMouseCollection = 0;
  static constexpr size_t kCommandCollection = 1;
  static constexpr size_t kDataCollection = 2;

  ScriptedDevice();

  uint16_t VendorId() const override { return kVendorId; }
  uint16_t ProductId() const override { return kProductId; }
  uint16_t FirmwareVersion() const override;
  std::vector<SimCollection> Collections() const override;
  void OnWrite(size_t collection, SimWriteKind kind, std::span<const uint8_t> bytes) override;
  // The next scripted answer for the collection, cut to the wanted length; with none scripted,
  // the report id followed by zeros.
  std::optional<std::vector<uint8_t>> OnRead(size_t collection, std::span<const uint8_t> request) override;

  // Reported from the next plug on; default 0x0100.
  void SetFirmwareVersion(uint16_t version);
  // Queues the answer to the next read of the collection.
  void QueueReadReply(size_t collection, std::vector<uint8_t> reply);
  // Sends an input report now (dropped while unplugged).
  void SendInput(size_t collection, std::span<const uint8_t> report) { EmitInput(collection, report); }

  std::vector<SimWriteRecord> WriteLog() const;
  void ClearWriteLog();
  // Waits until the log holds at least `count` entries; false when the time-out passed first.
  bool WaitForWrites(size_t count, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable written_;
  uint16_t firmwareVersion_ = 0x0100;
  std::vector<SimWriteRecord> log_;
  std::vector<std::deque<std::vector<uint8_t>>> replies_;
};

}  // namespace qm::hid
