// The simulator backend: HidDevice over the simulator host's Unix socket. The library thread is the
// socket's only reader; writes go out from the caller's thread, reads wait for their reply.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>

#include "platform/hid/hid_monitor.h"
#include "platform/hid/sim_protocol.h"
#include "platform/hid/unix_socket.h"
#include "platform/win/debug_log.h"

namespace qm::hid {
namespace {

// How long a read waits for the device's answer.
constexpr std::chrono::milliseconds kReadTimeout{2000};

// A HidDevice whose devices exist only in the simulator host. Arrival frames add a device and open
// the collections the active filter wants, removal frames close them, and input frames are
// delivered under the collection's id. Writes and reads are sent as frames from the caller's
// thread; a read then waits for the reply frame carrying its sequence number, which the monitor
// loop or the reading thread itself hands over through pendingReads_.
class SimHidDevice final : public MonitoredHidDevice {
 public:
  explicit SimHidDevice(std::string socketPath) : socketPath_(std::move(socketPath)) {}
  // StopMonitor runs in the destructor body, while the socket, maps and mutexes still exist.
  ~SimHidDevice() override { StopMonitor(); }

  // The three write kinds share Write and differ only in the kind tag, which the host passes on to
  // the simulated device's OnWrite.
  int32_t WriteReport(uint32_t id, std::span<const uint8_t> report) override {
    return Write(id, SimWriteKind::kReport, report);
  }
  int32_t WriteData(uint32_t id, std::span<const uint8_t> row) override { return Write(id, SimWriteKind::kData, row); }
  int32_t SendReport(uint32_t id, std::span<const uint8_t> report) override {
    return Write(id, SimWriteKind::kSend, report);
  }
  int32_t ReadReport(uint32_t id, std::span<uint8_t> buffer) override;
  uint32_t GetFirmwareVersion() override;

 protected:
  bool OpenSources(const HID_DEVICE_FILTER& filter) override;
  void AnnouncePresent() override {}  // the host announces its plugged devices as soon as we connect
  void CollectPollFds(std::vector<pollfd>& fds) override;
  void HandlePollFds(std::span<const pollfd> fds) override;
  void CloseSources() override;

 private:
  // What an open collection id maps to: the host's device serial, the collection's position in the
  // arrival frame, and that collection's usage and report lengths.
  struct OpenCollection {
    uint32_t device = 0;
    uint8_t index = 0;
    SimCollection collection;
  };
  struct Device {
    uint16_t firmwareVersion = 0;
    // Holds only collections the filter wanted and that got an id, so its indexes can skip values.
    std::vector<std::pair<uint8_t, uint16_t>> opened;  // collection index, collection id
  };

  int32_t Write(uint32_t id, SimWriteKind kind, std::span<const uint8_t> bytes);
  bool Send(const SimFrame& frame);
  // Reads what the socket has; false when the host is gone or broke the framing.
  bool Receive();
  // Removes every device after the host closed the connection or broke the framing.
  void HostGone();
  // Handles the frames already received, those set aside by a read first.
  void ProcessBuffered();
  void Process(std::span<const uint8_t> body);
  void Arrived(const SimArrived& arrived);
  void Removed(uint32_t device);
  void Input(const SimInput& input);
  // True when the frame was a read reply (kept for its reader).
  bool TakeReply(std::span<const uint8_t> body);
  std::optional<OpenCollection> Lookup(uint32_t id);

  const std::string socketPath_;

  std::mutex sendMutex_;  // the socket, for writers and for closing
  int fd_ = -1;

  std::mutex stateMutex_;  // devices and collections, read by writers
  std::map<uint32_t, Device> devices_;
  std::map<uint16_t, OpenCollection> collections_;

  std::mutex readMutex_;  // read replies
  std::condition_variable replied_;
  // Starts at 1 and each read takes the next number, so a reply is matched to its reader by
  // sequence alone.
  uint32_t nextSequence_ = 1;
  // An entry exists from when a read registers until it takes its result; an empty optional means
  // no reply yet.
  std::map<uint32_t, std::optional<SimReadReply>> pendingReads_;
  // True until OpenSources connects, so reads fail before then; CloseSources sets it again to wake
  // waiting readers.
  bool closed_ = true;

  // Library thread only.
  SimFrameAssembler frames_;
  std::deque<std::vector<uint8_t>> setAside_;  // frames a read on the library thread received early
  // Once set, CollectPollFds leaves the socket out of the poll until OpenSources resets it.
  bool hostGone_ = false;
};

// The filter is not used here; each arrival is checked against ActiveFilter later. The assembler,
// set-aside queue and host-gone flag are reset so frames from an earlier connection are not
// handled on this one.
bool SimHidDevice::OpenSources(const HID_DEVICE_FILTER&) {
  std::string error;
  const int fd = ConnectUnixSocket(socketPath_, &error);
  if (fd < 0) {
    win::DebugPrintf("HidDevice sim: %s\n", error.c_str());
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(sendMutex_);
    // fd_ is set under sendMutex_ because writers read it in Send.
    fd_ = fd;
  }
  {
    std::lock_guard<std::mutex> guard(readMutex_);
    closed_ = false;
  }
  frames_ = SimFrameAssembler();
  setAside_.clear();
  hostGone_ = false;
  return true;
}

// Closes the socket first so no writer can send, releases every collection id, then marks closed_
// and wakes waiting readers so they return -1 instead of waiting out the timeout.
void SimHidDevice::CloseSources() {
  {
    std::lock_guard<std::mutex> guard(sendMutex_);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  {
    std::lock_guard<std::mutex> guard(stateMutex_);
    for (const auto& [id, collection] : collections_) ReleaseCollectionId(id);
    collections_.clear();
    devices_.clear();
  }
  {
    std::lock_guard<std::mutex> guard(readMutex_);
    closed_ = true;
  }
  replied_.notify_all();
}

void SimHidDevice::CollectPollFds(std::vector<pollfd>& fds) {
  // Frames left in the assembler or set aside by a read made during an input callback are handled
  // before the next poll, since no new socket data may arrive to trigger them.
  ProcessBuffered();
  if (!hostGone_ && frames_.broken()) HostGone();  // found by a read on this thread
  // Leaving a closed socket out keeps poll from reporting its hangup again on every round.
  if (!hostGone_) fds.push_back({fd_, POLLIN, 0});
}

void SimHidDevice::HandlePollFds(std::span<const pollfd> fds) {
  // Only the first entry is checked, since CollectPollFds adds at most one.
  if (fds.empty() || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return;
  const bool connected = Receive();
  ProcessBuffered();
  // Devices are removed only after buffered frames are handled, so input received just before the
  // hangup is still delivered.
  if (!connected || frames_.broken()) HostGone();
}

// Device ids are copied under stateMutex_ and removed after it is released, because Removed takes
// that mutex itself.
void SimHidDevice::HostGone() {
  // Without its host the simulated bus is gone, and every device with it.
  win::DebugPrintf(frames_.broken() ? "HidDevice sim: malformed frame length from the host; disconnected\n"
                                    : "HidDevice sim: the simulator host closed the connection\n");
  hostGone_ = true;
  std::vector<uint32_t> devices;
  {
    std::lock_guard<std::mutex> guard(stateMutex_);
    for (const auto& entry : devices_) devices.push_back(entry.first);
  }
  for (uint32_t device : devices) Removed(device);
}

// Nonblocking: EAGAIN and EINTR count as still connected, while end of stream or any other error
// counts as gone.
bool SimHidDevice::Receive() {
  uint8_t buffer[8192];
  const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  frames_.Append(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
  return true;
}

// Set-aside frames go before new ones from the assembler because a read received them earlier;
// frames handled here may set aside more, which the loop picks up.
void SimHidDevice::ProcessBuffered() {
  while (!Stopping()) {
    if (!setAside_.empty()) {
      std::vector<uint8_t> body = std::move(setAside_.front());
      setAside_.pop_front();
      Process(body);
    } else if (auto body = frames_.Next()) {
      Process(*body);
    } else {
      break;
    }
  }
}

void SimHidDevice::Process(std::span<const uint8_t> body) {
  // Replies are recognised by their type byte before full dispatch, so they reach waiting readers
  // even among other frames.
  if (TakeReply(body)) return;
  std::string error;
  std::optional<SimFrame> frame = DecodeSimFrame(body, &error);
  if (!frame) {
    win::DebugPrintf("HidDevice sim: frame refused: %s\n", error.c_str());
    return;
  }
  if (auto* arrived = std::get_if<SimArrived>(&*frame)) {
    Arrived(*arrived);
  } else if (auto* removed = std::get_if<SimRemoved>(&*frame)) {
    Removed(removed->device);
  } else if (auto* input = std::get_if<SimInput>(&*frame)) {
    Input(*input);
  } else {
    win::DebugPrintf("HidDevice sim: unexpected frame type %u from the host\n", body[0]);
  }
}

// Returns true for every frame whose first byte marks a read reply, even one that fails to decode
// or that no reader waits for, so Process never handles it again.
bool SimHidDevice::TakeReply(std::span<const uint8_t> body) {
  if (body.empty() || body[0] != static_cast<uint8_t>(SimFrameType::kReadReply)) return false;
  std::string error;
  std::optional<SimFrame> frame = DecodeSimFrame(body, &error);
  if (!frame) {
    win::DebugPrintf("HidDevice sim: read reply refused: %s\n", error.c_str());
    return true;
  }
  auto& reply = std::get<SimReadReply>(*frame);
  {
    std::lock_guard<std::mutex> guard(readMutex_);
    auto it = pendingReads_.find(reply.sequence);
    if (it == pendingReads_.end()) return true;  // its reader gave up already
    it->second = std::move(reply);
  }
  replied_.notify_all();
  return true;
}

// A serial already known is ignored, so a repeated arrival opens nothing twice. Each wanted
// collection gets an id from AllocateCollectionId; an id of 0 ends the loop and leaves the rest
// unopened. Notifications go out after stateMutex_ is released, since Write and ReadReport take
// that mutex through Lookup.
void SimHidDevice::Arrived(const SimArrived& arrived) {
  const HID_DEVICE_FILTER& filter = ActiveFilter();
  if (!filter.MatchesDevice(arrived.vendorId, arrived.productId)) return;
  std::vector<std::pair<uint16_t, HidUsage>> opened;
  {
    std::lock_guard<std::mutex> guard(stateMutex_);
    if (devices_.count(arrived.device)) return;
    Device& device = devices_[arrived.device];
    device.firmwareVersion = arrived.firmwareVersion;
    for (size_t i = 0; i < arrived.collections.size(); ++i) {
      const SimCollection& collection = arrived.collections[i];
      if (!filter.WantsCollection(collection.usage)) continue;
      const uint16_t id = AllocateCollectionId();
      if (id == 0) break;
      device.opened.emplace_back(static_cast<uint8_t>(i), id);
      collections_[id] = {arrived.device, static_cast<uint8_t>(i), collection};
      opened.emplace_back(id, collection.usage);
    }
  }
  for (const auto& [id, usage] : opened) NotifyCollection(kCollectionOpened, id, usage);
}

// An unknown serial, such as a device the filter skipped or one already removed, does nothing.
void SimHidDevice::Removed(uint32_t serial) {
  std::vector<std::pair<uint16_t, HidUsage>> closed;
  {
    std::lock_guard<std::mutex> guard(stateMutex_);
    auto device = devices_.find(serial);
    if (device == devices_.end()) return;
    for (const auto& [index, id] : device->second.opened) {
      closed.emplace_back(id, collections_[id].collection.usage);
      collections_.erase(id);
      ReleaseCollectionId(id);
    }
    devices_.erase(device);
  }
  for (const auto& [id, usage] : closed) NotifyCollection(kCollectionClosed, id, usage);
}

// The host's collection index is mapped to the open id through device->opened; a collection the
// filter skipped has no entry and its input is dropped.
void SimHidDevice::Input(const SimInput& input) {
  uint16_t id = 0;
  {
    std::lock_guard<std::mutex> guard(stateMutex_);
    auto device = devices_.find(input.device);
    if (device == devices_.end()) return;  // a device the filter does not select
    for (const auto& [index, openId] : device->second.opened) {
      if (index == input.collection) id = openId;
    }
    if (id == 0) return;
    const SimCollection& collection = collections_[id].collection;
    if (input.report.empty() || input.report.size() > collection.inputReportLength) {
      win::DebugPrintf("HidDevice sim: input report of %zu bytes refused (collection takes %u)\n",
                       input.report.size(), collection.inputReportLength);
      return;
    }
  }
  // Delivered with stateMutex_ released, so a handler may write or read on this device.
  DeliverInput(id, input.report);
}

std::optional<SimHidDevice::OpenCollection> SimHidDevice::Lookup(uint32_t id) {
  std::lock_guard<std::mutex> guard(stateMutex_);
  // Ids above 0xFFFF cannot be open and are refused before the narrowing cast; 0x10001 would
  // otherwise wrap to 1.
  auto it = id <= 0xFFFF ? collections_.find(static_cast<uint16_t>(id)) : collections_.end();
  if (it == collections_.end()) return std::nullopt;
  // Returned by value so callers use it without holding stateMutex_.
  return it->second;
}

// Encoded outside the lock; sendMutex_ keeps frames from two threads from interleaving and keeps
// CloseSources from closing fd_ during a send.
bool SimHidDevice::Send(const SimFrame& frame) {
  const std::vector<uint8_t> bytes = EncodeSimFrame(frame);
  std::lock_guard<std::mutex> guard(sendMutex_);
  return fd_ >= 0 && SendAll(fd_, bytes);
}

// Returns the byte count, or -1 when the id is not open, the length is 0 or past the output report
// length, or the send fails. Success means the frame was sent, not that the device handled it.
int32_t SimHidDevice::Write(uint32_t id, SimWriteKind kind, std::span<const uint8_t> bytes) {
  const std::optional<OpenCollection> target = Lookup(id);
  if (!target) {
    win::DebugPrintf("HidDevice sim: %s to collection %u, which is not open\n", SimWriteKindName(kind), id);
    return -1;
  }
  if (bytes.empty() || bytes.size() > target->collection.outputReportLength) {
    win::DebugPrintf("HidDevice sim: %s of %zu bytes refused (collection %u takes %u)\n", SimWriteKindName(kind),
                     bytes.size(), id, target->collection.outputReportLength);
    return -1;
  }
  if (!Send(SimWrite{target->device, target->index, kind, std::vector<uint8_t>(bytes.begin(), bytes.end())})) return -1;
  return static_cast<int32_t>(bytes.size());
}

// The buffer's contents go out as the request and its size bounds the reply; e.g. a 9-byte buffer
// on a collection whose input report length is 65 sends 9 bytes, and a reply of up to 9 bytes is
// copied back.
int32_t SimHidDevice::ReadReport(uint32_t id, std::span<uint8_t> buffer) {
  const std::optional<OpenCollection> target = Lookup(id);
  if (!target || buffer.empty() || buffer.size() > target->collection.inputReportLength) {
    win::DebugPrintf("HidDevice sim: read of %zu bytes from collection %u refused\n", buffer.size(), id);
    return -1;
  }
  uint32_t sequence;
  {
    std::lock_guard<std::mutex> guard(readMutex_);
    if (closed_) return -1;
    sequence = nextSequence_++;
    // operator[] creates the empty entry, which tells TakeReply a reader is waiting for this
    // number.
    pendingReads_[sequence];
  }
  std::optional<SimReadReply> reply;
  if (Send(SimRead{sequence, target->device, target->index, std::vector<uint8_t>(buffer.begin(), buffer.end())})) {
    const auto deadline = std::chrono::steady_clock::now() + kReadTimeout;
    if (OnLibraryThread()) {
      // Called from an input callback: nobody else reads the socket, so wait for the reply here and
      // set aside what arrives before it, to be handled in order once the callback returns.
      while (!hostGone_ && !Stopping()) {
        {
          std::lock_guard<std::mutex> guard(readMutex_);
          // Checked before and after draining the assembler, so a reply already present ends the
          // wait without another poll.
          if (pendingReads_[sequence]) break;
        }
        while (auto body = frames_.Next()) {
          if (!TakeReply(*body)) setAside_.push_back(std::move(*body));
        }
        {
          std::lock_guard<std::mutex> guard(readMutex_);
          if (pendingReads_[sequence]) break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fd{fd_, POLLIN, 0};
        // A hangup, socket error or broken framing ends the wait; HostGone follows on the
        // monitor's next round. A timed-out poll loops back and the deadline check ends it.
        if (poll(&fd, 1, static_cast<int>(left.count())) > 0 && (!Receive() || frames_.broken())) break;
      }
    } else {
      std::unique_lock<std::mutex> lock(readMutex_);
      // Off the library thread, the monitor loop hands the reply over through TakeReply and
      // replied_; the wait also ends on CloseSources or at the deadline.
      replied_.wait_until(lock, deadline, [&] { return closed_ || pendingReads_[sequence].has_value(); });
    }
  }
  {
    // The entry is erased in every case, so a reply arriving after the timeout finds no reader and
    // is dropped.
    std::lock_guard<std::mutex> guard(readMutex_);
    reply = std::move(pendingReads_[sequence]);
    pendingReads_.erase(sequence);
  }
  // Fails on a timeout, a negative result, or a reply longer than the buffer.
  if (!reply || reply->result < 0 || reply->bytes.size() > buffer.size()) {
    win::DebugPrintf("HidDevice sim: read from collection %u failed\n", id);
    return -1;
  }
  std::copy(reply->bytes.begin(), reply->bytes.end(), buffer.begin());
  return reply->result;
}

// Reports the first device in serial order with at least one open collection; a device whose
// collections the filter all skipped does not count, and 0 means none.
uint32_t SimHidDevice::GetFirmwareVersion() {
  std::lock_guard<std::mutex> guard(stateMutex_);
  for (const auto& [serial, device] : devices_) {
    if (!device.opened.empty()) return device.firmwareVersion;
  }
  return 0;
}

}  // namespace

std::unique_ptr<HidDevice> CreateSimHidDevice(std::string socketPath) {
  return std::make_unique<SimHidDevice>(std::move(socketPath));
}

}  // namespace qm::hid
