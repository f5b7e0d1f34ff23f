// HidDevice: the HID access the agents call. One object per connection, made by main (or a test) and
// handed to the agent; the backend behind it (hidraw, simulator) is chosen by whoever made it.
//
// Call order, as the agents use it: HidDevice_SetDeviceFilter, HidDevice_SetInputCallback,
// HidDevice_StartMonitor; then writes and reads by collection id; HidDevice_StopMonitor at the end.
// Arrival and removal of every matching collection reach the notifier given at monitor start as a
// WM_HID_NOTIFY notice; input reports reach the input callback. Both run on the device's one library
// thread, in the order the device produced them; none runs after HidDevice_StopMonitor returns.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::hid {

// The notice message the agents give to HidDevice_StartMonitor.
inline constexpr uint32_t WM_HID_NOTIFY = 0x502;
// wParam of every WM_HID_NOTIFY notice.
inline constexpr uint64_t kHidNotifyCollectionChange = 1;
// The state word of a notice record.
inline constexpr uint32_t kCollectionClosed = 0;
inline constexpr uint32_t kCollectionOpened = 1;
// Reports and lengths the library accepts; larger lengths from a caller or a device are refused.
inline constexpr uint32_t kMaxReportLength = 4096;

// One collection of the filter: the pair {usage, usage page}.
struct HidUsage {
  uint16_t usage = 0;
  uint16_t usagePage = 0;
  friend bool operator==(const HidUsage&, const HidUsage&) = default;
};

// The device filter: vendor id, product id and the wanted collections (none: every collection).
struct HID_DEVICE_FILTER {
  uint32_t VendorId = 0;
  uint32_t ProductId = 0;
  std::vector<HidUsage> Collections;

  // The stored form: 32-bit words vendor, product, n, then n pairs {usage, usage page}. Nothing when
  // the words are too few for n, n is above kMaxCollections or a usage does not fit 16 bits.
  static std::optional<HID_DEVICE_FILTER> FromWords(std::span<const uint32_t> words);
  static constexpr uint32_t kMaxCollections = 64;

  // True when the device's ids are the filter's.
  bool MatchesDevice(uint32_t vendorId, uint32_t productId) const;
  // True when the collection is one of the wanted pairs (or the filter names none).
  bool WantsCollection(HidUsage collection) const;
};

// The WM_HID_NOTIFY record, shaped like the agents' _DEVICE_STATE: state (1 opened, 0 closed), the
// collection id (16 bits), the usage in the high 16 bits of word 3 (its low 16 bits repeat the usage
// page), and the usage page in word 4. Carried by value; its stored form is 16 bytes little-endian.
struct HidDeviceStateRecord {
  uint32_t State = kCollectionClosed;
  uint32_t DeviceId = 0;
  uint32_t Usage = 0;
  uint32_t UsagePage = 0;

  static HidDeviceStateRecord Make(uint32_t state, uint16_t collectionId, HidUsage usage);
  uint16_t CollectionId() const { return static_cast<uint16_t>(DeviceId & 0xFFFF); }
  HidUsage UsagePair() const {
    return {static_cast<uint16_t>(Usage >> 16), static_cast<uint16_t>(UsagePage & 0xFFFF)};
  }

  static constexpr size_t kByteSize = 16;
  std::array<uint8_t, kByteSize> ToBytes() const;
  static HidDeviceStateRecord FromBytes(std::span<const uint8_t, kByteSize> bytes);
  friend bool operator==(const HidDeviceStateRecord&, const HidDeviceStateRecord&) = default;
};

// The window given at monitor start, as an opaque handle; the notifier knows what it means.
using HidNotifyWindow = uint64_t;
// Receives each WM_HID_NOTIFY notice (window and message as given at start, wParam 1, the record).
// The agent core wires it to the window system's post-with-data. Runs on the library thread, so it
// must not wait for a thread that may be stopping the monitor (post, never send).
using HidNotifier = std::function<void(HidNotifyWindow window, uint32_t message, uint64_t wParam,
                                       const HidDeviceStateRecord& record)>;
// Receives each input report: the collection id and the report, report id first (0 when the
// collection has no report ids). The bytes live only for the call. Runs on the library thread.
using HidInputCallback = std::function<void(uint32_t collectionId, std::span<const uint8_t> report)>;

// What a backend implements. Agents call the HidDevice_* functions below, which forward here.
class HidDevice {
 public:
  virtual ~HidDevice() = default;

  // Takes effect at the next StartMonitor.
  virtual void SetDeviceFilter(const HID_DEVICE_FILTER& filter) = 0;
  // Replaces the callback for the reports delivered from now on; an empty function drops them.
  virtual void SetInputCallback(HidInputCallback callback) = 0;
  // Starts the library thread; collections already present are reported as arrivals first.
  // Returns a non-zero monitor handle, or 0 when monitoring could not start. A running monitor is
  // stopped first.
  virtual uint32_t StartMonitor(HidNotifyWindow window, uint32_t message, HidNotifier notifier) = 0;
  // Stops and joins the library thread and closes the devices; harmless when nothing runs.
  // Called from a callback, it returns at once and the thread ends after that callback.
  virtual void StopMonitor() = 0;

  // Writes an output report (report id first) to an open collection. Returns the bytes written,
  // or -1 (unknown or closed collection, bad length, device error).
  virtual int32_t WriteReport(uint32_t collectionId, std::span<const uint8_t> report) = 0;
  // Writes a data row to an open collection; as WriteReport, recorded as data.
  virtual int32_t WriteData(uint32_t collectionId, std::span<const uint8_t> row) = 0;
  // Writes a 16-byte report (headset); as WriteReport, recorded as a send.
  virtual int32_t SendReport(uint32_t collectionId, std::span<const uint8_t> report) = 0;
  // Asks the collection for an input report: buffer[0] is the report id on entry; on return the
  // buffer holds the reply. Returns the reply's length or -1. Does not disturb the input callback.
  virtual int32_t ReadReport(uint32_t collectionId, std::span<uint8_t> buffer) = 0;
  // The firmware version (USB bcdDevice) of the first open matching device; 0 when none is open.
  virtual uint32_t GetFirmwareVersion() = 0;
};

// The operations under the names the agents call them by.
inline void HidDevice_SetDeviceFilter(HidDevice& device, const HID_DEVICE_FILTER& filter) {
  device.SetDeviceFilter(filter);
}
inline void HidDevice_SetInputCallback(HidDevice& device, HidInputCallback callback) {
  device.SetInputCallback(std::move(callback));
}
inline uint32_t HidDevice_StartMonitor(HidDevice& device, HidNotifyWindow window, uint32_t message,
                                       HidNotifier notifier) {
  return device.StartMonitor(window, message, std::move(notifier));
}
inline void HidDevice_StopMonitor(HidDevice& device) { device.StopMonitor(); }
inline int32_t HidDevice_WriteData(HidDevice& device, uint32_t collectionId, std::span<const uint8_t> row) {
  return device.WriteData(collectionId, row);
}
inline int32_t HidDevice_WriteReport(HidDevice& device, uint32_t collectionId,
                                     std::span<const uint8_t> report) {
  return device.WriteReport(collectionId, report);
}
inline int32_t HidDevice_ReadReport(HidDevice& device, uint32_t collectionId, std::span<uint8_t> buffer) {
  return device.ReadReport(collectionId, buffer);
}
inline int32_t HidDevice_SendReport(HidDevice& device, uint32_t collectionId,
                                    std::span<const uint8_t> report) {
  return device.SendReport(collectionId, report);
}
inline uint32_t HidDevice_GetFirmwareVersion(HidDevice& device) { return device.GetFirmwareVersion(); }

// The hidraw backend: real devices through hidapi, arrival and removal through udev.
std::unique_ptr<HidDevice> CreateHidrawDevice();
// The simulator backend: talks to a simulator host over the Unix socket at that path. It never
// opens a device node.
std::unique_ptr<HidDevice> CreateSimHidDevice(std::string socketPath);

// The backend QUELLMARK_HID names: "hidraw" (also when unset or empty) or "sim:<socket>", where a
// socket without '/' is a name in the runtime folder. Nothing, with a debug line, for other values.
std::unique_ptr<HidDevice> CreateHidDeviceFromEnvironment();
// The same choice for a given value; `error` (when given) receives why nothing was made.
std::unique_ptr<HidDevice> CreateHidDeviceFor(std::string_view selection, std::string* error = nullptr);

}  // namespace qm::hid
