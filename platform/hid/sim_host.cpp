/*
 * Runs the simulator's side of the socket: one thread accepts agent connections and reads their
 * frames, while other threads plug and unplug device slots and push input. Each plugging gets a
 * new serial whose arrival is broadcast, and input carries that serial so reports from a stale
 * plugging are dropped. Writes and reads from agents are checked against the plugged slot's
 * collections and handed to its SimulatedDevice, and every read gets a reply frame with its
 * sequence. mutex_ guards the slots and client list, and each client's own mutex keeps its frames
 * whole.
 */
#include "platform/hid/sim_host.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/hid/unix_socket.h"
#include "platform/win/debug_log.h"

namespace qm::hid {
namespace {

// A client that stops reading may hold up a send this long before it is dropped.
constexpr timeval kSendTimeout = {2, 0};

}  // namespace

// Owns its socket, closed with the last shared_ptr. After one failed send, broken stays set and
// later sends are skipped; Run removes the client after its next poll wakeup.
struct SimHost::Client {
  explicit Client(int socket) : fd(socket) {}
  ~Client() { close(fd); }
  bool Send(const std::vector<uint8_t>& frame) {
    std::lock_guard<std::mutex> guard(sendMutex);
    if (broken) return false;
    if (!SendAll(fd, frame)) broken = true;
    return !broken;
  }

  const int fd;
  std::mutex sendMutex;      // one frame at a time
  std::atomic<bool> broken{false};
  SimFrameAssembler frames;  // host thread only
};

SimHost::SimHost(std::string socketPath) : socketPath_(std::move(socketPath)) {}

// Sinks are cleared once the thread has stopped, so no device keeps a callback into this destroyed
// host.
SimHost::~SimHost() {
  Stop();
  std::lock_guard<std::mutex> guard(mutex_);
  for (Slot& slot : slots_) slot.device->SetInputSink(nullptr);
}

// A call while already running succeeds without doing anything. The eventfd lets Stop wake Run's
// poll; if listening fails it is closed again so a later Start begins afresh.
bool SimHost::Start(std::string* error) {
  if (thread_.joinable()) return true;
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    if (error) *error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  listenFd_ = ListenUnixSocket(socketPath_, error);
  if (listenFd_ < 0) {
    close(wakeFd_);
    wakeFd_ = -1;
    return false;
  }
  // Reset before the thread starts so the host can run again after a Stop.
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

// The eventfd write makes poll return so Run sees stopping_; clients are dropped only after join,
// when Run's local copies are gone, and the socket file is unlinked.
void SimHost::Stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
  thread_.join();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    clients_.clear();
  }
  close(listenFd_);
  close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
  unlink(socketPath_.c_str());
}

// In the shown code slots are only appended, so the returned index stays valid for Plug, Unplug
// and SendInput.
size_t SimHost::AddDevice(std::shared_ptr<SimulatedDevice> device) {
  std::lock_guard<std::mutex> guard(mutex_);
  slots_.push_back({std::move(device), false, 0, {}});
  return slots_.size() - 1;
}

// An unknown or plugged slot, or a device whose collection count or report lengths pass the
// protocol limits, is refused before anything changes. The arrival is broadcast under mutex_ so it
// is ordered with other frames; the sink is set afterwards and carries this serial.
bool SimHost::Plug(size_t slotIndex) {
  std::shared_ptr<SimulatedDevice> device;
  uint32_t serial = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (slotIndex >= slots_.size() || slots_[slotIndex].plugged) return false;
    Slot& slot = slots_[slotIndex];
    std::vector<SimCollection> collections = slot.device->Collections();
    if (collections.size() > kMaxSimCollections) return false;
    for (const SimCollection& c : collections) {
      if (c.inputReportLength > kMaxReportLength || c.outputReportLength > kMaxReportLength ||
          c.featureReportLength > kMaxReportLength) {
        return false;
      }
    }
    slot.plugged = true;
    // Each plugging takes the next serial, so plugging slot 0, unplugging and plugging again gives
    // serials n and n+1, two separate devices to an agent.
    slot.serial = serial = nextSerial_++;
    slot.collections = std::move(collections);
    Broadcast(EncodeSimFrame(SimArrived{serial, slot.device->VendorId(), slot.device->ProductId(),
                                        slot.device->FirmwareVersion(), slot.collections}));
    device = slot.device;
  }
  device->SetInputSink([this, slotIndex, serial](size_t collection, std::span<const uint8_t> report) {
    SendInputFrom(slotIndex, serial, collection, report);
  });
  return true;
}

bool SimHost::Unplug(size_t slotIndex) {
  std::shared_ptr<SimulatedDevice> device;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (slotIndex >= slots_.size() || !slots_[slotIndex].plugged) return false;
    Slot& slot = slots_[slotIndex];
    slot.plugged = false;
    Broadcast(EncodeSimFrame(SimRemoved{slot.serial}));
    device = slot.device;
  }
  // Cleared outside the lock; a report still arriving through the old sink fails the plugged check
  // in SendInputFrom.
  device->SetInputSink(nullptr);
  return true;
}

bool SimHost::IsPlugged(size_t slotIndex) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return slotIndex < slots_.size() && slots_[slotIndex].plugged;
}

bool SimHost::SendInput(size_t slotIndex, size_t collection, std::span<const uint8_t> report) {
  uint32_t serial = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (slotIndex >= slots_.size() || !slots_[slotIndex].plugged) return false;
    serial = slots_[slotIndex].serial;
  }
  // SendInputFrom checks again under the lock, so an unplug between the two calls is caught.
  return SendInputFrom(slotIndex, serial, collection, report);
}

bool SimHost::SendInputFrom(size_t slotIndex, uint32_t serial, size_t collection, std::span<const uint8_t> report) {
  std::lock_guard<std::mutex> guard(mutex_);
  // A report emitted by a device after it was unplugged (or plugged again) belongs to no one.
  if (slotIndex >= slots_.size() || !slots_[slotIndex].plugged || slots_[slotIndex].serial != serial) return false;
  const Slot& slot = slots_[slotIndex];
  // The report must be 1 to inputReportLength bytes for a collection the device declared.
  if (collection >= slot.collections.size() || report.empty() ||
      report.size() > slot.collections[collection].inputReportLength) {
    win::DebugPrintf("hidsim: input report of %zu bytes for collection %zu refused\n", report.size(), collection);
    return false;
  }
  Broadcast(EncodeSimFrame(
      SimInput{serial, static_cast<uint8_t>(collection), std::vector<uint8_t>(report.begin(), report.end())}));
  return true;
}

size_t SimHost::ClientCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return clients_.size();
}

// Called with mutex_ held; a failed send only marks that client broken.
void SimHost::Broadcast(const std::vector<uint8_t>& frame) {
  for (const auto& client : clients_) client->Send(frame);
}

// Called with mutex_ held; only plugged slots match, so frames for an unplugged serial find
// nothing.
const SimHost::Slot* SimHost::FindPlugged(uint32_t serial) const {
  for (const Slot& slot : slots_) {
    if (slot.plugged && slot.serial == serial) return &slot;
  }
  return nullptr;
}

// The client list is copied each pass so poll and reads run without mutex_. fds[0] is the eventfd,
// fds[1] the listener, and client i sits at fds[i + 2].
void SimHost::Run() {
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<Client>> polled;
  while (!stopping_) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      polled = clients_;
    }
    fds.assign({{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}});
    for (const auto& client : polled) fds.push_back({client->fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      win::DebugPrintf("hidsim: poll failed: %s\n", std::strerror(errno));
      break;
    }
    if (stopping_) break;
    // A newly accepted client joins the poll on the next pass.
    if (fds[1].revents & POLLIN) Accept();
    for (size_t i = 0; i < polled.size(); ++i) {
      const short events = fds[i + 2].revents;
      bool keep = !polled[i]->broken;
      // ReadFrom runs even for a broken client, so frames it already sent are still handled before
      // it is dropped.
      if (events & (POLLIN | POLLHUP | POLLERR)) keep = ReadFrom(polled[i]) && keep;
      if (!keep) {
        std::lock_guard<std::mutex> guard(mutex_);
        std::erase(clients_, polled[i]);
      }
    }
  }
}

// Connections from another user are closed; the send timeout bounds how long a client that stops
// reading can stall a send, which during broadcasts runs with mutex_ held.
void SimHost::Accept() {
  const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  if (!PeerIsThisUser(fd)) {
    win::DebugPrintf("hidsim: connection from another user refused\n");
    close(fd);
    return;
  }
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout);
  auto client = std::make_shared<Client>(fd);
  // mutex_ is held across announcing and listing, so no Plug or input broadcast can come in
  // between and be missed or arrive first.
  std::lock_guard<std::mutex> guard(mutex_);
  // The devices plugged now are announced before anything else reaches the new agent.
  for (const Slot& slot : slots_) {
    if (!slot.plugged) continue;
    client->Send(EncodeSimFrame(SimArrived{slot.serial, slot.device->VendorId(), slot.device->ProductId(),
                                           slot.device->FirmwareVersion(), slot.collections}));
  }
  clients_.push_back(std::move(client));
}

// Returns false on end of stream, a socket error other than EAGAIN or EINTR, or a broken length,
// and Run then drops the client; complete frames before a bad length are still handled.
bool SimHost::ReadFrom(const std::shared_ptr<Client>& client) {
  uint8_t buffer[4096];
  const ssize_t n = recv(client->fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  client->frames.Append(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
  while (auto body = client->frames.Next()) Handle(client, *body);
  if (client->frames.broken()) {
    win::DebugPrintf("hidsim: malformed frame length from an agent; connection dropped\n");
    return false;
  }
  return true;
}

void SimHost::Handle(const std::shared_ptr<Client>& client, std::span<const uint8_t> body) {
  std::string error;
  std::optional<SimFrame> frame = DecodeSimFrame(body, &error);
  if (!frame) {
    win::DebugPrintf("hidsim: frame refused: %s\n", error.c_str());
    return;
  }
  if (auto* write = std::get_if<SimWrite>(&*frame)) {
    std::shared_ptr<SimulatedDevice> device;
    {
      // Checked under mutex_, but OnWrite runs after it is released, since a device emitting input
      // from OnWrite reaches SendInputFrom, which locks mutex_.
      std::lock_guard<std::mutex> guard(mutex_);
      const Slot* slot = FindPlugged(write->device);
      if (!slot || write->collection >= slot->collections.size() || write->bytes.empty() ||
          write->bytes.size() > slot->collections[write->collection].outputReportLength) {
        win::DebugPrintf("hidsim: write of %zu bytes to device %u collection %u refused\n", write->bytes.size(),
                         write->device, write->collection);
        return;
      }
      device = slot->device;
    }
    device->OnWrite(write->collection, write->kind, write->bytes);
  } else if (auto* read = std::get_if<SimRead>(&*frame)) {
    std::shared_ptr<SimulatedDevice> device;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      const Slot* slot = FindPlugged(read->device);
      if (slot && read->collection < slot->collections.size() && !read->request.empty() &&
          read->request.size() <= slot->collections[read->collection].inputReportLength) {
        device = slot->device;
      }
    }
    // Starts as failure -1 with no bytes; a refused request, no answer, or an answer longer than
    // the request leaves it so, e.g. a 12-byte answer to a 9-byte request.
    SimReadReply reply{read->sequence, -1, {}};
    if (device) {
      if (auto answer = device->OnRead(read->collection, read->request); answer && answer->size() <= read->request.size()) {
        reply.bytes = std::move(*answer);
        reply.result = static_cast<int32_t>(reply.bytes.size());
      }
    }
    // Sent only to the client that asked, and in every case, so its reader never waits for a
    // request the host refused.
    client->Send(EncodeSimFrame(reply));
  } else {
    win::DebugPrintf("hidsim: unexpected frame type %u from an agent\n", body[0]);
  }
}

}  // namespace qm::hid
