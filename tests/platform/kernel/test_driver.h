// A driver for the kernel's I/O tests: every request to one of its devices goes to the handler the
// test gave that device.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/io_manager.h"
#include "platform/kernel/rtl.h"

namespace qm::kernel {

using Handler = std::function<NTSTATUS(PDEVICE_OBJECT device, PIRP irp)>;

// Completes the IRP with the status (and information) and returns the status, as a dispatch routine does.
inline NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Hands the IRP on to the device below unchanged.
inline NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(device->DeviceObjectExtension->AttachedTo, irp);
}

class TestDriver {
 public:
  TestDriver() { EXPECT_EQ(LoadDriver(u"QmTest", Entry, &driver_), STATUS_SUCCESS); }
  ~TestDriver() {
    for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) {
      if (PDEVICE_OBJECT below = (*it)->DeviceObjectExtension->AttachedTo) IoDetachDevice(below);
      IoDeleteDevice(*it);
    }
    UnloadDriver(driver_);
  }
  TestDriver(const TestDriver&) = delete;
  TestDriver& operator=(const TestDriver&) = delete;

  // A ready device (named when name is given) whose requests go to handler (kept by the caller),
  // attached on top of below's stack when below is given.
  PDEVICE_OBJECT AddDevice(Handler* handler, PDEVICE_OBJECT below = nullptr, const char16_t* name = nullptr) {
    UNICODE_STRING text;
    if (name) RtlInitUnicodeString(&text, name);
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoCreateDevice(driver_, sizeof(Handler*), name ? &text : nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    *static_cast<Handler**>(device->DeviceExtension) = handler;
    if (below) {
      EXPECT_NE(IoAttachDeviceToDeviceStack(device, below), nullptr);
    }
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    devices_.push_back(device);
    return device;
  }
  // Detaches and deletes a device of this driver before the driver goes.
  void RemoveDevice(PDEVICE_OBJECT device) {
    std::erase(devices_, device);
    if (PDEVICE_OBJECT below = device->DeviceObjectExtension->AttachedTo) IoDetachDevice(below);
    IoDeleteDevice(device);
  }
  PDRIVER_OBJECT object() const { return driver_; }

 private:
  static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    return (**static_cast<Handler**>(device->DeviceExtension))(device, irp);
  }
  static NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) dispatch = Dispatch;
    return STATUS_SUCCESS;
  }

  PDRIVER_OBJECT driver_ = nullptr;
  std::vector<PDEVICE_OBJECT> devices_;
};

// A node of a device of the root bus.
inline DeviceNode TestNode(std::u16string instance = u"USB\\VID_2E97&PID_2004\\5&1a2b&0&2") {
  DeviceNode node;
  node.hardwareIds = {u"USB\\VID_2E97&PID_2004&REV_0100", u"USB\\VID_2E97&PID_2004"};
  node.deviceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + instance;
  node.driverKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\0003";
  return node;
}

// A root-bus device for the test's lifetime.
class RootDevice {
 public:
  explicit RootDevice(const DeviceNode& node = TestNode()) : device_(CreateRootDevice(node)) {}
  ~RootDevice() { DeleteRootDevice(device_); }
  RootDevice(const RootDevice&) = delete;
  RootDevice& operator=(const RootDevice&) = delete;
  PDEVICE_OBJECT get() const { return device_; }

 private:
  PDEVICE_OBJECT device_;
};

// A user process for the test's lifetime.
class UserProcess {
 public:
  explicit UserProcess(bool is32Bit = false, const char16_t* name = u"client.exe")
      : process_(CreateUserProcess(name, is32Bit)) {}
  ~UserProcess() {
    if (process_) TerminateProcess(process_);
  }
  UserProcess(const UserProcess&) = delete;
  UserProcess& operator=(const UserProcess&) = delete;
  PEPROCESS get() const { return process_; }
  // Ends the process now.
  void Terminate() {
    TerminateProcess(process_);
    process_ = nullptr;
  }

 private:
  PEPROCESS process_;
};

}  // namespace qm::kernel
