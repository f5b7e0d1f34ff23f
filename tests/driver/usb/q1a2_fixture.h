// The simulated Q1A2 chip under the driver's stack: plug it with its chip bytes, set its feature
// switches, start it as StartDevice does (the virtual clock moving while the registers are written),
// and reach the chip device object and its class-specific AudioControl descriptors.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "driver/usb/q1a2_device.h"
#include "driver/usb/uac_descriptor_check.h"
#include "platform/kernel/registry.h"
#include "platform/usb/simulated_chips.h"
#include "tests/driver/usb/usb_fixture.h"

namespace qm::driver_usb_test {

class Q1A2ChipTest : public UsbAdapterTest {
 protected:
  void PlugChip(USHORT vendor, USHORT product, uint8_t t = qm::usb::kQ1A2ChipByteT,
                uint8_t u = qm::usb::kQ1A2ChipByteU) {
    qm::usb::UsbDescriptorSet set = qm::usb::Q1A2ChipDescriptors(vendor, product);
    qm::usb::test::SaveBuildSeed(set, t != qm::usb::kQ1A2ChipByteT || u != qm::usb::kQ1A2ChipByteU);
    Plug(std::move(set));
    qm::usb::InstallQ1A2Chip(*device_, t, u);
  }
  // A 4-byte value under "Settings" (the feature switches, the LED and jack switches).
  void SetSetting(const char16_t* name, ULONG value) {
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                  static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    qm::kernel::RegistryWrite(std::u16string(kDriverKey) + u"\\Settings", name, REG_BINARY, bytes);
  }
  NTSTATUS StartChip(const UacDeviceCreators& creators = {}) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    RunWithClock([&] { status = Start(creators); }, std::chrono::milliseconds(1));
    return status;
  }
  CQ1A2Device* Chip() { return dynamic_cast<CQ1A2Device*>(static_cast<CUac1Device*>(adapter_->UacDevice())); }
  // The class-specific AudioControl descriptor of the entity in the device's configuration as the
  // driver holds it (rewritten), with the bytes from it to the end; null when none.
  const UCHAR* ControlDescriptor(UCHAR id, ULONG* bytes) {
    InterfaceRef<IUsbDevice> usb(static_cast<IAdapterCommon*>(adapter_), IID_IUsbDevice);
    const auto* c = reinterpret_cast<const UCHAR*>(usb->GetConfigurationDescriptor());
    const ULONG length = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(c)->wTotalLength;
    UacDescriptorWalk walk(c, length);
    while (const UCHAR* d = walk.Next()) {
      if (d[1] != 0x24 || d[2] < 2 || d[2] > 6 || d[3] != id) continue;
      *bytes = static_cast<ULONG>(c + length - d);
      return d;
    }
    return nullptr;
  }
};

}  // namespace qm::driver_usb_test
