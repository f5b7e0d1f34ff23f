// The low-latency path's stand-in world, for the tests, the client tool and the benchmark; never
// part of the driver: the PB8V2 driver loaded by Plug and Play on a simulated USB device whose
// audio-class device object is the fake headset (its engines fake USB streams), on a virtual clock;
// and a user process that opens the interface, sends it control requests and sees the views of the
// shared buffers it was given.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "driver/fake/fake_device.h"
#include "driver/fake/fake_usb_stream.h"
#include "driver/usb/adapter.h"
#include "platform/kernel/io_manager.h"
#include "platform/usb/bus_device.h"
#include "platform/usb/simulated_device.h"
#include "platform/win/clock.h"

// The fake headset with both its engines open to the low-latency path (speaker 48/44.1 kHz 16- and
// 24-bit stereo, microphone 48 kHz 16-bit mono).
FakeDeviceSpec FakeAsioHeadsetSpec();
// An audio-class 1.0 device with only its AudioControl interface (the fake device object describes
// the rest); manufacturer string 1, product string 2.
qm::usb::UsbDescriptorSet FakeAsioDescriptors(USHORT vendorId, USHORT productId, const std::u16string& product);

struct FakeAsioOptions {
  FakeDeviceSpec spec = FakeAsioHeadsetSpec();
  USHORT vendorId = 0x2E97;
  USHORT productId = 0x2004;
  std::u16string product = u"PB8 Headset";  // empty: no product string
  // The driver's software key; its "Settings" hold the stored values.
  std::u16string driverKey =
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\0011";
};

class FakeAsioHost {
 public:
  // Loads the driver; nothing is plugged yet. The clock must be the kernel's.
  FakeAsioHost(qm::win::VirtualClock& clock, FakeAsioOptions options = {});
  // Removes a started device, unloads the driver and deletes the bus.
  ~FakeAsioHost();
  FakeAsioHost(const FakeAsioHost&) = delete;
  FakeAsioHost& operator=(const FakeAsioHost&) = delete;

  // Plugs the device, adds the driver and starts it: the start's status.
  NTSTATUS Start();
  // Surprise removal (unless done already), then removal.
  void Remove();
  void SurpriseRemove();
  // A device power change as port-class hands it to the adapter.
  void SetPower(DEVICE_POWER_STATE state);
  // Moves the virtual clock once the kernel is idle and waits until it is idle again (the fake streams
  // move their transfers on it).
  void Advance(std::chrono::milliseconds ms);

  PDEVICE_OBJECT Functional() const { return functional_; }
  CAdapterCommon* Adapter() const;
  CFakeAudioDevice* Device() const { return device_; }
  CFakeUsbStream* Stream(ULONG engine) const { return device_ ? device_->Stream(engine) : nullptr; }
  qm::usb::SimulatedUacDevice& UsbDevice() { return *usbDevice_; }
  // The enabled "QZASIOPrivateInterface" link (empty when none).
  std::u16string AsioLink() const;
  std::u16string SettingsKey() const { return options_.driverKey + u"\\Settings"; }

 private:
  static NTSTATUS NewFakeDevice(PNONDELEGATINGUNKNOWN* device, PUNKNOWN outer, USHORT vendorId, USHORT productId);

  qm::win::VirtualClock& clock_;
  FakeAsioOptions options_;
  std::unique_ptr<qm::usb::SimulatedBus> bus_;
  std::unique_ptr<qm::usb::SimulatedUacDevice> usbDevice_;
  std::unique_ptr<qm::usb::UsbBusDevice> busDevice_;
  qm::kernel::DeviceNode node_;
  UacDeviceCreators creators_;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT functional_ = nullptr;
  bool surpriseRemoved_ = false;
  CFakeAudioDevice* device_ = nullptr;  // no reference of the host's own
};

// A user process that is a client of the interface.
class AsioUserClient {
 public:
  explicit AsioUserClient(std::u16string name = u"asioclient.exe", bool is32Bit = false);
  // Closes the file (cleanup in the process, then close) and ends the process.
  ~AsioUserClient();
  AsioUserClient(const AsioUserClient&) = delete;
  AsioUserClient& operator=(const AsioUserClient&) = delete;

  NTSTATUS Open(const std::u16string& link);
  // Closes the file's handle: the driver's cleanup runs in this process.
  void Close();
  // A control request with the input and an output of output.size() bytes (what came back in it).
  qm::kernel::IoResult Control(ULONG code, std::span<const uint8_t> input, std::vector<uint8_t>& output);
  // The same, left running (a request the driver may keep pending).
  std::unique_ptr<qm::kernel::IoRequest> Begin(ULONG code, std::span<const uint8_t> input, ULONG outputLength);
  // A control request with one ULONG in and nothing out.
  NTSTATUS SetUlong(ULONG code, ULONG value);
  // A control request with nothing in and one ULONG out (0 when it failed).
  ULONG GetUlong(ULONG code);
  // A new auto-reset event of the process and its handle as the process passes it (4 bytes from a
  // 32-bit process, else 8).
  HANDLE NewEvent(ACCESS_MASK access = EVENT_ALL_ACCESS);
  std::vector<uint8_t> HandleBytes(HANDLE handle) const;
  PKEVENT Event(HANDLE handle) const { return qm::kernel::UserEvent(process_, handle); }
  // The process's view of what the driver mapped for it; empty when the range is not mapped.
  std::span<uint8_t> View(ULONG64 address, size_t length) const;
  PEPROCESS Process() const { return process_; }
  bool Is32Bit() const { return is32Bit_; }

 private:
  PEPROCESS process_ = nullptr;
  bool is32Bit_;
  HANDLE file_ = nullptr;
};

// Bytes of ULONGs, and a ULONG out of bytes.
std::vector<uint8_t> AsioUlongs(std::initializer_list<ULONG> values);
ULONG AsioUlongAt(std::span<const uint8_t> bytes, size_t offset);
