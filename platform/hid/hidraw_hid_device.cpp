// The hidraw backend: real devices. udev finds the hidraw nodes and reports their arrival and removal;
// each node's report descriptor (from sysfs) names its top-level collections, which the filter picks.
// Writes and reads on demand go through hidapi; input reports are read from the node on the library
// thread, whose one poll() waits on udev and on every open node (hidapi does not expose its fd).
#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <libudev.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/hid/hid_monitor.h"
#include "platform/hid/hidraw_ids.h"
#include "platform/hid/report_descriptor.h"
#include "platform/win/debug_log.h"

namespace qm::hid {
namespace {

// A Node is one hidraw node opened for the filter. It holds a hidapi handle for writes and
// on-demand reads, a separate non-blocking descriptor for the poll loop, and the collections that
// received ids. The destructor closes both handles when the last shared_ptr holder lets go:
// nodes_, collections_, polled_ or a writer's Target.
struct Node {
  ~Node() {
    if (handle) hid_close(handle);
    if (readFd >= 0) close(readFd);
  }

  std::string syspath;
  std::string devnode;
  HidBusIds ids;
  uint16_t firmwareVersion = 0;
  ReportDescriptorInfo descriptor;
  std::mutex ioMutex;  // the hidapi handle
  hid_device* handle = nullptr;
  int readFd = -1;  // library thread only
  // The opened list is empty when id allocation ran out on the first collection.
  std::vector<std::pair<size_t, uint16_t>> opened;  // collection index, collection id
};

// The whole of a small sysfs file, or nothing when it is missing or longer than `limit`.
std::optional<std::vector<uint8_t>> ReadSysfsFile(const std::string& path, size_t limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The buffer has one byte past the limit, so filling it proves the file is too long. For
  // example, with limit 4096 a 5000-byte file reads 4097 bytes, total exceeds the limit, and
  // nothing is returned.
  std::vector<uint8_t> bytes(limit + 1);
  size_t total = 0;
  while (total < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + total, bytes.size() - total);
    if (n < 0 && errno == EINTR) continue;
    // End of file or an error stops the reading, and the bytes read so far are kept.
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  close(fd);
  if (total > limit) return std::nullopt;
  bytes.resize(total);
  return bytes;
}

class HidrawHidDevice final : public MonitoredHidDevice {
 public:
  // The monitor is stopped here, while the overrides that the thread calls still exist.
  ~HidrawHidDevice() override { StopMonitor(); }

  int32_t WriteReport(uint32_t id, std::span<const uint8_t> report) override { return Write(id, report, "report"); }
  int32_t WriteData(uint32_t id, std::span<const uint8_t> row) override { return Write(id, row, "data"); }
  int32_t SendReport(uint32_t id, std::span<const uint8_t> report) override { return Write(id, report, "send"); }
  int32_t ReadReport(uint32_t id, std::span<uint8_t> buffer) override;
  uint32_t GetFirmwareVersion() override;

 protected:
  bool OpenSources(const HID_DEVICE_FILTER& filter) override;
  void AnnouncePresent() override;
  void CollectPollFds(std::vector<pollfd>& fds) override;
  void HandlePollFds(std::span<const pollfd> fds) override;
  void CloseSources() override;

 private:
  // A Target is a collection id's node plus that collection's index in the node's descriptor.
  struct Target {
    std::shared_ptr<Node> node;
    size_t index = 0;
  };

  int32_t Write(uint32_t id, std::span<const uint8_t> bytes, const char* what);
  std::optional<Target> Lookup(uint32_t id);
  void Add(udev_device* device);
  void Remove(const std::string& syspath);
  void ReadInput(const std::shared_ptr<Node>& node);

  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;

  std::mutex stateMutex_;  // nodes and collections, read by writers
  std::vector<std::shared_ptr<Node>> nodes_;
  std::map<uint16_t, Target> collections_;

  std::vector<std::shared_ptr<Node>> polled_;  // library thread: the nodes of this poll round
};

// The filter is not used here; Add reads ActiveFilter for each device.
bool HidrawHidDevice::OpenSources(const HID_DEVICE_FILTER&) {
  if (hid_init() != 0) {
    win::DebugPrintf("HidDevice hidraw: hidapi failed to start\n");
    return false;
  }
  udev_ = udev_new();
  if (!udev_) {
    win::DebugPrintf("HidDevice hidraw: udev is not available\n");
    return false;
  }
  // Without the monitor, devices present now still work; their removal is then seen on read.
  monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
  // A monitor that cannot be filtered or enabled is dropped rather than failing the start.
  if (monitor_ && (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) < 0 ||
                   udev_monitor_enable_receiving(monitor_) < 0)) {
    udev_monitor_unref(monitor_);
    monitor_ = nullptr;
  }
  if (!monitor_) win::DebugPrintf("HidDevice hidraw: no udev monitor; arrivals will not be seen\n");
  return true;
}

void HidrawHidDevice::CloseSources() {
  {
    std::lock_guard<std::mutex> guard(stateMutex_);
    // The ids go back to the pool so that a later start can hand them out again.
    for (const auto& [id, target] : collections_) ReleaseCollectionId(id);
    collections_.clear();
    nodes_.clear();  // a writer still holding a node closes it when done
  }
  polled_.clear();
  if (monitor_) udev_monitor_unref(monitor_);
  if (udev_) udev_unref(udev_);
  monitor_ = nullptr;
  udev_ = nullptr;
}

void HidrawHidDevice::AnnouncePresent() {
  udev_enumerate* enumerate = udev_enumerate_new(udev_);
  if (!enumerate) return;
  udev_enumerate_add_match_subsystem(enumerate, "hidraw");
  udev_enumerate_scan_devices(enumerate);
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
    // This is checked for each device, so a stop during a long enumeration ends it early.
    if (Stopping()) break;
    if (udev_device* device = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry))) {
      Add(device);
      udev_device_unref(device);
    }
  }
  udev_enumerate_unref(enumerate);
}

void HidrawHidDevice::CollectPollFds(std::vector<pollfd>& fds) {
  // The first backend slot always belongs to the udev monitor, even when there is none. That is
  // why node i is found at fds[i + 1] in HandlePollFds.
  fds.push_back({monitor_ ? udev_monitor_get_fd(monitor_) : -1, POLLIN, 0});  // poll skips -1
  std::lock_guard<std::mutex> guard(stateMutex_);
  // This is a snapshot, because HandlePollFds pairs results with polled_ by position while Remove
  // may change nodes_. The shared pointers keep each node's descriptor open until the next round.
  polled_ = nodes_;
  for (const auto& node : polled_) fds.push_back({node->readFd, POLLIN, 0});
}

void HidrawHidDevice::HandlePollFds(std::span<const pollfd> fds) {
  if (fds.empty()) return;
  for (size_t i = 0; i < polled_.size() && i + 1 < fds.size(); ++i) {
    // Any revents value, including POLLHUP or POLLERR, leads to a read, and that read is what
    // detects a node that went away.
    if (fds[i + 1].revents) ReadInput(polled_[i]);
  }
  if (monitor_ && (fds[0].revents & POLLIN)) {
    // One wake can carry several events, so the loop receives until none is left. Actions other
    // than add and remove are ignored.
    while (udev_device* device = udev_monitor_receive_device(monitor_)) {
      const char* action = udev_device_get_action(device);
      const std::string syspath = udev_device_get_syspath(device);
      if (action && std::strcmp(action, "add") == 0) {
        Add(device);
      } else if (action && std::strcmp(action, "remove") == 0) {
        Remove(syspath);
      }
      udev_device_unref(device);
    }
  }
}

// Add is reached both from AnnouncePresent and from udev add events, and both run on the library
// thread.
void HidrawHidDevice::Add(udev_device* device) {
  const char* syspath = udev_device_get_syspath(device);
  const char* devnode = udev_device_get_devnode(device);
  udev_device* hid = udev_device_get_parent_with_subsystem_devtype(device, "hid", nullptr);
  if (!syspath || !devnode || !hid) return;
  {
    std::lock_guard<std::mutex> guard(stateMutex_);
    for (const auto& node : nodes_) {
      // A node seen twice, for example in the enumeration and again in an add event, is added only
      // once.
      if (node->syspath == syspath) return;
    }
  }
  const char* hidId = udev_device_get_property_value(hid, "HID_ID");
  const std::optional<HidBusIds> ids = hidId ? ParseHidId(hidId) : std::nullopt;
  // A device whose vendor and product the filter rejects is never opened. A missing or malformed
  // HID_ID is treated the same way.
  if (!ids || !ActiveFilter().MatchesDevice(ids->vendorId, ids->productId)) return;

  auto node = std::make_shared<Node>();
  node->syspath = syspath;
  node->devnode = devnode;
  node->ids = *ids;
  if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device")) {
    if (const char* bcd = udev_device_get_sysattr_value(usb, "bcdDevice")) {
      // A malformed bcdDevice leaves version 0. A device with no USB parent also keeps 0.
      node->firmwareVersion = ParseBcdDevice(bcd).value_or(0);
    }
  }
  const std::string descriptorPath = std::string(udev_device_get_syspath(hid)) + "/report_descriptor";
  const std::optional<std::vector<uint8_t>> descriptor = ReadSysfsFile(descriptorPath, kMaxReportDescriptorSize);
  if (!descriptor) {
    win::DebugPrintf("HidDevice hidraw: %s: report descriptor missing or too long\n", devnode);
    return;
  }
  node->descriptor = ParseReportDescriptor(*descriptor);
  if (!node->descriptor.ok) {
    win::DebugPrintf("HidDevice hidraw: %s: report descriptor refused at offset %zu: %s\n", devnode,
                     node->descriptor.errorOffset, node->descriptor.error.c_str());
    return;
  }
  // These are the indexes of the descriptor collections that pass the filter's usage test. A
  // device with none of them is not opened.
  std::vector<size_t> wanted;
  for (size_t i = 0; i < node->descriptor.collections.size(); ++i) {
    if (ActiveFilter().WantsCollection(node->descriptor.collections[i].usage)) wanted.push_back(i);
  }
  if (wanted.empty()) return;

  node->handle = hid_open_path(devnode);
  node->readFd = open(devnode, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Both opens must succeed. Otherwise the node is dropped, and its destructor closes whichever
  // one did open.
  if (!node->handle || node->readFd < 0) {
    win::DebugPrintf("HidDevice hidraw: cannot open %s: %s\n", devnode, std::strerror(errno));
    return;
  }
  std::vector<std::pair<uint16_t, HidUsage>> opened;
  {
    std::lock_guard<std::mutex> guard(stateMutex_);
    for (size_t index : wanted) {
      const uint16_t id = AllocateCollectionId();
      // When ids run out, the remaining collections are skipped. The node is still kept with the
      // collections that did get an id.
      if (id == 0) break;
      node->opened.emplace_back(index, id);
      collections_[id] = {node, index};
      opened.emplace_back(id, node->descriptor.collections[index].usage);
    }
    nodes_.push_back(node);
  }
  // Notices are sent after the lock is released, so the notifier never runs under stateMutex_.
  for (const auto& [id, usage] : opened) NotifyCollection(kCollectionOpened, id, usage);
}

void HidrawHidDevice::Remove(const std::string& syspath) {
  std::shared_ptr<Node> node;
  std::vector<std::pair<uint16_t, HidUsage>> closed;
  {
    std::lock_guard<std::mutex> guard(stateMutex_);
    // Collections are forgotten and their ids freed under the lock. A writer that already looked
    // one up keeps the node alive through its Target.
    auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const auto& n) { return n->syspath == syspath; });
    if (it == nodes_.end()) return;
    node = *it;
    nodes_.erase(it);
    for (const auto& [index, id] : node->opened) {
      closed.emplace_back(id, node->descriptor.collections[index].usage);
      collections_.erase(id);
      ReleaseCollectionId(id);
    }
  }
  for (const auto& [id, usage] : closed) NotifyCollection(kCollectionClosed, id, usage);
}

void HidrawHidDevice::ReadInput(const std::shared_ptr<Node>& node) {
  // One spare byte in front for the report id of a descriptor without ids, as Windows gives it.
  uint8_t buffer[kMaxReportLength + 1];
  const ssize_t n = read(node->readFd, buffer + 1, kMaxReportLength);
  // EAGAIN means there is nothing to read, and EINTR is retried in the next poll round.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    // The node went away (ENODEV) before udev said so, or there is no udev monitor.
    Remove(node->syspath);
    return;
  }
  std::span<const uint8_t> report(buffer + 1, static_cast<size_t>(n));
  // Without report ids, a 0 byte is placed in front, so report[0] is the report id in both cases.
  // For example, a 7-byte read becomes 8 bytes starting with 00.
  if (!node->descriptor.usesReportIds) {
    buffer[0] = 0;
    report = std::span<const uint8_t>(buffer, static_cast<size_t>(n) + 1);
  }
  // The report goes out under the id of the collection that owns its report id. If that collection
  // was not opened, the report is dropped.
  const HidCollectionInfo* owner = node->descriptor.CollectionForInputReport(report[0]);
  for (const auto& [index, id] : node->opened) {
    if (owner == &node->descriptor.collections[index]) {
      DeliverInput(id, report);
      return;
    }
  }
}

std::optional<HidrawHidDevice::Target> HidrawHidDevice::Lookup(uint32_t id) {
  std::lock_guard<std::mutex> guard(stateMutex_);
  // Ids above 0xFFFF are not narrowed, so 0x10001 does not match collection 1.
  auto it = id <= 0xFFFF ? collections_.find(static_cast<uint16_t>(id)) : collections_.end();
  if (it == collections_.end()) return std::nullopt;
  return it->second;
}

int32_t HidrawHidDevice::Write(uint32_t id, std::span<const uint8_t> bytes, const char* what) {
  const std::optional<Target> target = Lookup(id);
  if (!target) {
    win::DebugPrintf("HidDevice hidraw: %s to collection %u, which is not open\n", what, id);
    return -1;
  }
  const uint32_t longest = target->node->descriptor.collections[target->index].outputReportLength;
  // The limit is the descriptor's output report length for the collection. An empty or longer
  // buffer is refused before hidapi is called.
  if (bytes.empty() || bytes.size() > longest) {
    win::DebugPrintf("HidDevice hidraw: %s of %zu bytes refused (collection %u takes %u)\n", what, bytes.size(), id,
                     longest);
    return -1;
  }
  // ioMutex serialises hidapi calls on the handle. The Target copy keeps the node open even if
  // Remove runs meanwhile.
  std::lock_guard<std::mutex> guard(target->node->ioMutex);
  return hid_write(target->node->handle, bytes.data(), bytes.size());
}

int32_t HidrawHidDevice::ReadReport(uint32_t id, std::span<uint8_t> buffer) {
  const std::optional<Target> target = Lookup(id);
  if (!target) return -1;
  const uint32_t longest = target->node->descriptor.collections[target->index].inputReportLength;
  // The buffer's size is the requested length, and it is bounded by the collection's input report
  // length.
  if (buffer.empty() || buffer.size() > longest) {
    win::DebugPrintf("HidDevice hidraw: read of %zu bytes refused (collection %u gives %u)\n", buffer.size(), id,
                     longest);
    return -1;
  }
  std::lock_guard<std::mutex> guard(target->node->ioMutex);
  return hid_get_input_report(target->node->handle, buffer.data(), buffer.size());
}

uint32_t HidrawHidDevice::GetFirmwareVersion() {
  std::lock_guard<std::mutex> guard(stateMutex_);
  for (const auto& node : nodes_) {
    // The first node with an opened collection supplies the version. The result is 0 when no node
    // has one.
    if (!node->opened.empty()) return node->firmwareVersion;
  }
  return 0;
}

}  // namespace

std::unique_ptr<HidDevice> CreateHidrawDevice() { return std::make_unique<HidrawHidDevice>(); }

}  // namespace qm::hid
