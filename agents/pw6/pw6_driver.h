// The second mouse's connection: CUSBDriver with the second mouse's encoders as thin senders over
// the pure page builders of pw6_protocol.h, and its input decoder.
//
// Settings and lighting go read–patch–write: the read request, the read of the page, then the page
// patched and written back. A read that failed or came back short is never patched and written
// back: the device's page stays as it was.
#pragma once

#include <cstdint>
#include <span>

#include "agents/core/usb_driver.h"
#include "agents/pw6/pw6_protocol.h"

namespace qm::pw6 {

class CPw6USBDriver final : public CUSBDriver {
 public:
  CPw6USBDriver(DriverServices services, SettingsRoot root);
  ~CPw6USBDriver() override;

  // The settings page: performance, the lighting bytes when lightingFiles is non-zero, and (when
  // buttonIndex is not -1) the button record's entry with the macros it needs first. The write is
  // followed by 1000 ms in place of the write pause.
  void UploadSettings(const MOUSE_PERFORMANCE_DATA& performance, const DEVICE_LIGHTING_DATA& lighting, int32_t found,
                      const KEY_FUNCTION_DATA& button, int32_t wParam, int32_t buttonIndex, int32_t lightingFiles);
  // Lighting pages 0 and 1, each read, patched and written.
  void UploadLighting(const DEVICE_LIGHTING_DATA& lighting, int32_t enabled);
  // The record's macro to its slot (RestoreID 1..10; no other RestoreID writes anything).
  void UploadMacros(const KEY_FUNCTION_DATA& record);
  void SendTableMacro(int32_t index, int32_t button);
  void SendPredefinedMacro(int32_t index, int32_t button);
  void SendCommand03() { WriteCommand(pw6::SendCommand03()); }
  void SendCommand07() { WriteCommand(pw6::SendCommand07()); }

  // Decodes one input report (public for the tests; the library thread calls it).
  void OnInputReport(std::span<const uint8_t> report, uint32_t collectionId) override;

 protected:
  // The mouse is told that its collections are open.
  void OnDeviceReady() override { SendCommand07(); }

 private:
  // Writes the read request and reads the page into `page`; false when the read failed or came back
  // shorter than a page.
  bool ReadPage(const Page& request, Page& page);
};

}  // namespace qm::pw6
