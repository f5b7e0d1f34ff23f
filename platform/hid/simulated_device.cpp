/*
 * Delivers a simulated device's input reports through a replaceable sink, and implements
 * ScriptedDevice, which reports fixed collections, records every write under one mutex and serves
 * reads from per-collection queues. Each write wakes WaitForWrites through a condition variable,
 * so a test can block until the host has passed on a given number of writes.
 */
#include "platform/hid/simulated_device.h"

namespace qm::hid {
namespace {

// The first mouse's collections and report lengths (report id byte included).
constexpr HidUsage kMouseUsage{0x02, 0x01};        // generic desktop mouse
constexpr HidUsage kCommandUsage{0x0001, 0xFF01};  // report 7 out, report 9 in
constexpr HidUsage kDataUsage{0xFF00, 0xFF03};     // data rows
constexpr uint16_t kReportLength = 8;
constexpr uint16_t kMouseInputLength = 5;

}  // namespace

void SimulatedDevice::SetInputSink(InputSink sink) {
  // The sink sits behind a shared pointer to const so EmitInput can copy it under the lock and
  // call it after releasing it; an empty function becomes null, which EmitInput treats as
  // unplugged.
  auto shared = sink ? std::make_shared<const InputSink>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> guard(sinkMutex_);
  sink_ = std::move(shared);
}

void SimulatedDevice::EmitInput(size_t collection, std::span<const uint8_t> report) {
  std::shared_ptr<const InputSink> sink;
  {
    std::lock_guard<std::mutex> guard(sinkMutex_);
    sink = sink_;
  }
  // The call runs outside sinkMutex_, so a concurrent SetInputSink does not wait for it, and the
  // copied pointer keeps the old sink alive until the call returns.
  if (sink) (*sink)(collection, report);
}

// One reply queue for each of the three collections Collections returns; QueueReadReply drops
// replies for any other index.
ScriptedDevice::ScriptedDevice() : replies_(3) {}

uint16_t ScriptedDevice::FirmwareVersion() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return firmwareVersion_;
}

std::vector<SimCollection> ScriptedDevice::Collections() const {
  return {
      {kMouseUsage, kMouseInputLength, 0, 0},
      {kCommandUsage, kReportLength, kReportLength, 0},
      {kDataUsage, kReportLength, kReportLength, 0},
  };
}

void ScriptedDevice::OnWrite(size_t collection, SimWriteKind kind, std::span<const uint8_t> bytes) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    log_.push_back({collection, kind, std::vector<uint8_t>(bytes.begin(), bytes.end())});
  }
  // Notified after the lock is released so woken waiters can take it at once.
  written_.notify_all();
}

std::optional<std::vector<uint8_t>> ScriptedDevice::OnRead(size_t collection, std::span<const uint8_t> request) {
  // An empty request has no report id byte to echo, so it counts as a failed read.
  if (request.empty()) return std::nullopt;
  std::vector<uint8_t> reply;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (collection < replies_.size() && !replies_[collection].empty()) {
      reply = std::move(replies_[collection].front());
      replies_[collection].pop_front();
    } else {
      // Example: an 8-byte request with id 9 and nothing queued yields 09 followed by seven zeros.
      reply.assign(request.size(), 0);
      reply[0] = request[0];
    }
  }
  // A queued reply longer than the request is cut; a shorter one is returned as queued.
  if (reply.size() > request.size()) reply.resize(request.size());
  return reply;
}

void ScriptedDevice::SetFirmwareVersion(uint16_t version) {
  std::lock_guard<std::mutex> guard(mutex_);
  firmwareVersion_ = version;
}

void ScriptedDevice::QueueReadReply(size_t collection, std::vector<uint8_t> reply) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (collection < replies_.size()) replies_[collection].push_back(std::move(reply));
}

std::vector<SimWriteRecord> ScriptedDevice::WriteLog() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return log_;
}

void ScriptedDevice::ClearWriteLog() {
  std::lock_guard<std::mutex> guard(mutex_);
  log_.clear();
}

bool ScriptedDevice::WaitForWrites(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate counts every entry since the last ClearWriteLog and also absorbs spurious
  // wake-ups.
  return written_.wait_for(lock, timeout, [&] { return log_.size() >= count; });
}

}  // namespace qm::hid
