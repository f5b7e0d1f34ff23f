// The headset's connection: CUSBDriver with the headset's report senders over the pure builders of
// pb8_protocol.h. Headset input is only written to the debug output.
//
// While the device is not ready nothing is sent. A sender whose monitor is not running (it failed
// to start) opens the device again first; with a monitor running, a send to an absent device is
// dropped without starting another.
#pragma once

#include <cstdint>
#include <span>

#include "agents/core/usb_driver.h"
#include "agents/pb8/pb8_protocol.h"

namespace qm::pb8 {

class CPb8USBDriver final : public CUSBDriver {
 public:
  CPb8USBDriver(DriverServices services, SettingsRoot root);
  ~CPb8USBDriver() override;

  // The reports of the record's Mode, one after the other with no pause between them.
  void SendHeadsetLighting(const DEVICE_LIGHTING_DATA& record);
  // [FF D5], the reset request's command.
  void SendCommandD5();

  // Writes the report to the debug output (public for the tests; the library thread calls it).
  void OnInputReport(std::span<const uint8_t> report, uint32_t collectionId) override;

 private:
  // True when reports may go out now.
  bool PrepareSend();
};

}  // namespace qm::pb8
