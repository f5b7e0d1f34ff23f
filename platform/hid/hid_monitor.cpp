/*
 * Runs the one library thread that every backend shares. StartMonitor stops any running thread,
 * copies the filter, and has the backend open its sources on the caller's thread before starting
 * Run. Run announces the collections already present and then loops on poll() over an eventfd plus
 * the backend's descriptors. StopMonitor sets the stopping flag and writes to the eventfd so that
 * poll returns, and the thread then closes the sources itself. Collection ids come from a wrapping
 * counter that is checked against a set of ids in use.
 */
#include "platform/hid/hid_monitor.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/win/debug_log.h"

namespace qm::hid {
namespace {

// Handles start at 1. Zero is skipped on wrap, because StartMonitor returns 0 for failure.
std::atomic<uint32_t> g_nextMonitorHandle{1};

}  // namespace

// The eventfd is non-blocking so that the drain read in StartMonitor never waits when no stop was
// signalled. If eventfd fails, wakeFd_ stays negative and StartMonitor refuses to start.
MonitoredHidDevice::MonitoredHidDevice() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wakeFd_ < 0) win::DebugPrintf("HidDevice: eventfd failed: %s\n", std::strerror(errno));
}

MonitoredHidDevice::~MonitoredHidDevice() {
  // The derived destructor has stopped the thread; this only guards against a forgotten stop.
  JoinThread();
  if (wakeFd_ >= 0) close(wakeFd_);
}

void MonitoredHidDevice::SetDeviceFilter(const HID_DEVICE_FILTER& filter) {
  std::lock_guard<std::mutex> guard(configMutex_);
  filter_ = filter;
}

void MonitoredHidDevice::SetInputCallback(HidInputCallback callback) {
  std::lock_guard<std::mutex> guard(configMutex_);
  // An empty callback is stored as null, so DeliverInput skips it. A delivery that already copied
  // the old pointer finishes with that callback.
  callback_ = callback ? std::make_shared<const HidInputCallback>(std::move(callback)) : nullptr;
}

uint32_t MonitoredHidDevice::StartMonitor(HidNotifyWindow window, uint32_t message, HidNotifier notifier) {
  // Callbacks run on the library thread, and that thread would have to join itself below.
  if (OnLibraryThread()) {
    win::DebugPrintf("HidDevice: StartMonitor called from the input callback; refused\n");
    return 0;
  }
  std::lock_guard<std::mutex> guard(startMutex_);
  // A running monitor is first stopped the same way StopMonitor does it, and only then is the new
  // one set up.
  if (thread_.joinable()) {
    stopping_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
    JoinThread();
  }
  if (wakeFd_ < 0) return 0;
  {
    std::lock_guard<std::mutex> config(configMutex_);
    // The thread reads activeFilter_ without a lock, so the filter is copied here before the
    // thread exists. Later SetDeviceFilter calls take effect only at the next start.
    activeFilter_ = filter_;
  }
  window_ = window;
  message_ = message;
  notifier_ = std::move(notifier);
  if (!OpenSources(activeFilter_)) {
    win::DebugPrintf("HidDevice: monitoring could not start\n");
    return 0;
  }
  uint64_t drained = 0;
  // This consumes the wake count left by an earlier stop. Otherwise the eventfd stays readable and
  // every poll round would return at once.
  [[maybe_unused]] ssize_t n = read(wakeFd_, &drained, sizeof drained);
  stopping_.store(false, std::memory_order_release);
  thread_ = std::thread([this] { Run(); });
  uint32_t handle = g_nextMonitorHandle.fetch_add(1);
  if (handle == 0) handle = g_nextMonitorHandle.fetch_add(1);
  return handle;
}

void MonitoredHidDevice::StopMonitor() {
  stopping_.store(true, std::memory_order_release);
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
  }
  // From a callback the thread cannot join itself: it ends after that callback returns.
  if (OnLibraryThread()) return;
  // Holding startMutex_ keeps a concurrent StartMonitor from replacing thread_ during the join.
  std::lock_guard<std::mutex> guard(startMutex_);
  JoinThread();
}

void MonitoredHidDevice::JoinThread() {
  // Joining the calling thread itself would throw, so that case is skipped.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool MonitoredHidDevice::OnLibraryThread() const {
  return threadId_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void MonitoredHidDevice::Run() {
  // The id is stored first so that OnLibraryThread already holds for callbacks made during
  // AnnouncePresent.
  threadId_.store(std::this_thread::get_id(), std::memory_order_release);
  AnnouncePresent();
  std::vector<pollfd> fds;
  while (!Stopping()) {
    fds.clear();
    // The wake descriptor is always slot 0. Backends see only the slots after it.
    fds.push_back({wakeFd_, POLLIN, 0});
    CollectPollFds(fds);
    const int ready = poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      win::DebugPrintf("HidDevice: poll failed: %s\n", std::strerror(errno));
      break;
    }
    // A stop that arrives during the wait skips the handling of that round's results.
    if (Stopping()) break;
    HandlePollFds(std::span<const pollfd>(fds).subspan(1));
  }
  CloseSources();
  threadId_.store(std::thread::id(), std::memory_order_release);
}

void MonitoredHidDevice::NotifyCollection(uint32_t state, uint16_t collectionId, HidUsage usage) {
  if (Stopping() || !notifier_) return;
  notifier_(window_, message_, kHidNotifyCollectionChange, HidDeviceStateRecord::Make(state, collectionId, usage));
}

void MonitoredHidDevice::DeliverInput(uint32_t collectionId, std::span<const uint8_t> report) {
  if (Stopping()) return;
  // The shared pointer is copied under the lock and called outside it, so the callback may call
  // SetInputCallback without deadlocking.
  std::shared_ptr<const HidInputCallback> callback;
  {
    std::lock_guard<std::mutex> guard(configMutex_);
    callback = callback_;
  }
  if (callback) (*callback)(collectionId, report);
}

uint16_t MonitoredHidDevice::AllocateCollectionId() {
  std::lock_guard<std::mutex> guard(idMutex_);
  // There are at most 0xFFFF tries, one per id from 1 to 0xFFFF. For example, when nextId_ is
  // 0xFFFF the next candidate becomes 1, never 0.
  for (uint32_t tries = 0; tries < 0xFFFF; ++tries) {
    const uint16_t id = nextId_;
    nextId_ = nextId_ == 0xFFFF ? 1 : static_cast<uint16_t>(nextId_ + 1);
    if (idsInUse_.insert(id).second) return id;
  }
  // Every id is taken.
  return 0;
}

void MonitoredHidDevice::ReleaseCollectionId(uint16_t id) {
  std::lock_guard<std::mutex> guard(idMutex_);
  idsInUse_.erase(id);
}

}  // namespace qm::hid
