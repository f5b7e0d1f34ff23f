// The simulated bus as a client driver reaches it: the physical device object of the USB device
// (the bottom of its stack), whose driver turns internal device-control IRPs (submit URB, port
// status, reset and cycle port, idle notification) into the bus's requests, answers
// IRP_MN_QUERY_INTERFACE for the bus interface, and succeeds power requests, recording the device
// power states it was set to. IRPs pending on the bus can be cancelled (IoCancelIrp).
#pragma once

#include <mutex>
#include <vector>

#include "platform/kernel/device.h"
#include "platform/kernel/irp.h"
#include "platform/usb/simulated_bus.h"

namespace qm::usb {

class UsbBusDevice {
 public:
  // A physical device object on the bus for the node (copied). Passive level.
  UsbBusDevice(SimulatedBus& bus, const qm::kernel::DeviceNode& node);
  // Deletes the device object; whatever was attached to it must have detached.
  ~UsbBusDevice();
  UsbBusDevice(const UsbBusDevice&) = delete;
  UsbBusDevice& operator=(const UsbBusDevice&) = delete;

  PDEVICE_OBJECT PhysicalDevice() const { return device_; }
  SimulatedBus& Bus() const { return bus_; }
  // The device power states of the IRP_MN_SET_POWER requests that reached the device, in order.
  std::vector<DEVICE_POWER_STATE> PowerRequests() const;
  // IRPs sent to the bus that have not completed yet.
  LONG PendingIrps() const { return __atomic_load_n(&pending_, __ATOMIC_SEQ_CST); }

 private:
  struct Request;
  static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp);
  NTSTATUS InternalDeviceControl(PIRP irp);
  NTSTATUS Pnp(PIRP irp);
  NTSTATUS Power(PIRP irp);
  static void OnBusDone(UsbRequest& request, void* context);
  static void OnCancel(PDEVICE_OBJECT device, PIRP irp);
  static void Finish(Request* request);

  SimulatedBus& bus_;
  qm::kernel::DeviceNode node_;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
  mutable std::mutex lock_;
  std::vector<DEVICE_POWER_STATE> powerRequests_;
  LONG pending_ = 0;
};

}  // namespace qm::usb
