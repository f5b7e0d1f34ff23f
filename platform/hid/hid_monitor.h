// The part of HidDevice every backend shares: filter and callback storage, collection ids, and the one
// library thread that waits on the backend's file descriptors and delivers notices and input reports.
#pragma once

#include <poll.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/hid/hid_device.h"

namespace qm::hid {

class MonitoredHidDevice : public HidDevice {
 public:
  MonitoredHidDevice();
  // Derived classes call StopMonitor() in their own destructor, while their hooks still exist.
  ~MonitoredHidDevice() override;
  MonitoredHidDevice(const MonitoredHidDevice&) = delete;
  MonitoredHidDevice& operator=(const MonitoredHidDevice&) = delete;

  void SetDeviceFilter(const HID_DEVICE_FILTER& filter) override;
  void SetInputCallback(HidInputCallback callback) override;
  uint32_t StartMonitor(HidNotifyWindow window, uint32_t message, HidNotifier notifier) override;
  void StopMonitor() override;

 protected:
  // Opens what the thread will watch, on the caller's thread; false: monitoring does not start.
  virtual bool OpenSources(const HID_DEVICE_FILTER& filter) = 0;
  // Library thread, once at its start: reports the collections already present.
  virtual void AnnouncePresent() = 0;
  // Library thread: the descriptors to wait on for the next round (the wake descriptor is added).
  virtual void CollectPollFds(std::vector<pollfd>& fds) = 0;
  // Library thread: handles the round's results, in the order CollectPollFds gave them.
  virtual void HandlePollFds(std::span<const pollfd> fds) = 0;
  // Library thread, as it ends: closes every device and source. No notice is sent for them.
  virtual void CloseSources() = 0;

  // Library thread: a WM_HID_NOTIFY notice for one collection (dropped once stopping).
  void NotifyCollection(uint32_t state, uint16_t collectionId, HidUsage usage);
  // Library thread: one input report to the callback (dropped once stopping).
  void DeliverInput(uint32_t collectionId, std::span<const uint8_t> report);
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }
  bool OnLibraryThread() const;
  // The filter of the running monitor.
  const HID_DEVICE_FILTER& ActiveFilter() const { return activeFilter_; }

  // Collection ids: 1..0xFFFF, not reused while in use; 0 when all are taken.
  uint16_t AllocateCollectionId();
  void ReleaseCollectionId(uint16_t id);

 private:
  void Run();
  void JoinThread();

  std::mutex configMutex_;  // filter and callback, set from any thread
  HID_DEVICE_FILTER filter_;
  std::shared_ptr<const HidInputCallback> callback_;  // shared so a delivery needs no copy

  std::mutex startMutex_;  // serialises start and stop
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::thread::id> threadId_{};
  int wakeFd_ = -1;
  HID_DEVICE_FILTER activeFilter_;
  HidNotifyWindow window_ = 0;
  uint32_t message_ = 0;
  HidNotifier notifier_;

  std::mutex idMutex_;
  std::set<uint16_t> idsInUse_;
  uint16_t nextId_ = 1;
};

}  // namespace qm::hid
