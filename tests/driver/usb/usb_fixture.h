// The USB driver tests' fixture: a simulated audio device on a simulated bus, its physical device
// object, a functional device on top (standing in for port-class: it passes every request down and
// tells the adapter of device power changes, as port-class does), the device's registry keys, and
// the adapter object created on it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "driver/usb/adapter.h"
#include "platform/kernel/registry.h"
#include "platform/usb/bus_device.h"
#include "tests/platform/kernel/test_driver.h"
#include "tests/platform/usb/bus_fixture.h"

namespace qm::driver_usb_test {

inline constexpr char16_t kInstance[] = u"5&1a2b3c&0&2";
inline constexpr char16_t kEnumRoot[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
inline constexpr char16_t kDriverKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\0009";

class UsbAdapterTest : public qm::kernel::KernelCheckedTest {
 protected:
  void SetUp() override {
    KernelCheckedTest::SetUp();
    qm::kernel::RegistryReset();
    bus_ = std::make_unique<qm::usb::SimulatedBus>(clock_);
  }
  void TearDown() override {
    ReleaseAdapter();
    driver_.reset();
    busDevice_.reset();
    bus_.reset();
    device_.reset();
    qm::kernel::RegistryReset();
    // A status thread that has ended may still be on its way out.
    while (qm::kernel::RunningSystemThreadCount() > 0) std::this_thread::yield();
    KernelCheckedTest::TearDown();
  }

  // Plugs the device and builds the stack on it; selective suspend as given.
  void Plug(qm::usb::UsbDescriptorSet set, bool selectiveSuspend = false) {
    const USB_DEVICE_DESCRIPTOR& d = *reinterpret_cast<const USB_DEVICE_DESCRIPTOR*>(set.device.data());
    device_ = std::make_unique<qm::usb::SimulatedUacDevice>(std::move(set));
    bus_->Plug(*device_);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "USB\\VID_%04X&PID_%04X", d.idVendor, d.idProduct);
    hardwareId_.assign(buffer, buffer + std::strlen(buffer));
    node_.hardwareIds = {hardwareId_ + u"&REV_0100", hardwareId_};
    node_.driverKey = kDriverKey;
    node_.deviceKey = std::u16string(kEnumRoot) + hardwareId_ + u"\\" + kInstance;
    qm::kernel::RegistryCreateKeyPath(node_.deviceKey);
    if (selectiveSuspend)
      qm::kernel::RegistryWrite(node_.deviceKey + u"\\Device Parameters", u"SelectiveSuspendEnabled", REG_DWORD,
                                {1, 0, 0, 0});
    busDevice_ = std::make_unique<qm::usb::UsbBusDevice>(*bus_, node_);
    driver_ = std::make_unique<qm::kernel::TestDriver>();
    fdo_ = driver_->AddDevice(&handler_, busDevice_->PhysicalDevice());
  }

  // Creates the adapter and runs its Init as StartDevice does.
  NTSTATUS Start(const UacDeviceCreators& creators = {}) {
    PUNKNOWN unknown = nullptr;
    NTSTATUS status = NewAdapterCommon(&unknown, creators);
    if (!NT_SUCCESS(status)) return status;
    adapter_ = static_cast<CAdapterCommon*>(static_cast<IAdapterCommon*>(unknown));
    return adapter_->Init(nullptr, fdo_, busDevice_->PhysicalDevice(), busDevice_->PhysicalDevice());
  }

  void ReleaseAdapter() {
    // As at removal: the adapter is stopped (its status thread ended) before its last reference goes.
    if (adapter_) static_cast<IAdapterCommon*>(adapter_)->Stop();
    if (adapter_) static_cast<IAdapterCommon*>(adapter_)->Release();
    adapter_ = nullptr;
    qm::kernel::WaitForWorkItems();
  }
  // Back to an empty bus (for tables of devices in one test).
  void Unplug() {
    ReleaseAdapter();
    driver_.reset();
    busDevice_.reset();
    bus_->Unplug();
    device_.reset();
  }

  // Runs fn on its own thread and moves the virtual clock, whenever every kernel thread waits for it,
  // until fn has returned.
  void RunWithClock(const std::function<void()>& fn, std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    qm::kernel::RunWithClock(clock_, fn, step);
  }
  // Moves the virtual clock 1 ms at a time, whenever every kernel thread waits for it, until done()
  // holds; false when limit went by first.
  bool AdvanceUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return qm::kernel::AdvanceUntil(clock_, done, std::chrono::milliseconds(1), limit);
  }
  // Returns once every kernel thread waits for something only time brings.
  static void WaitUntilIdle() {
    while (!qm::kernel::KernelIdle()) std::this_thread::yield();
  }

  std::u16string EnumKey() const { return node_.deviceKey; }

  // Port-class's part: device power changes reach the adapter before they go down.
  qm::kernel::Handler handler_ = [this](PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_POWER && stack->MinorFunction == IRP_MN_SET_POWER &&
        stack->Parameters.Power.Type == DevicePowerState && adapter_)
      static_cast<IAdapterPowerManagement*>(adapter_)->PowerChangeState(stack->Parameters.Power.State);
    return qm::kernel::PassDown(device, irp);
  };

  std::unique_ptr<qm::usb::SimulatedBus> bus_;
  std::unique_ptr<qm::usb::SimulatedUacDevice> device_;
  std::unique_ptr<qm::usb::UsbBusDevice> busDevice_;
  std::unique_ptr<qm::kernel::TestDriver> driver_;
  qm::kernel::DeviceNode node_;
  std::u16string hardwareId_;
  PDEVICE_OBJECT fdo_ = nullptr;
  CAdapterCommon* adapter_ = nullptr;
};

}  // namespace qm::driver_usb_test
