// The first mouse's connection: CUSBDriver with the first mouse's encoders as thin senders over the
// pure builders of px4_protocol.h, the button-table capture and the input decoder.
#pragma once

#include <cstdint>
#include <span>

#include "agents/core/usb_driver.h"
#include "agents/px4/px4_protocol.h"

namespace qm::px4 {

class CPx4USBDriver final : public CUSBDriver {
 public:
  CPx4USBDriver(DriverServices services, SettingsRoot root);
  ~CPx4USBDriver() override;

  // Runs a builder's steps under the write discipline: nothing at all while not ready.
  void Send(const Reports& steps);

  void SendCommand01(const MOUSE_PERFORMANCE_DATA& performance) { Send(px4::SendCommand01(performance)); }
  void SendDpiTable(const MOUSE_PERFORMANCE_DATA& performance) { Send(px4::SendDpiTable(performance)); }
  void SendCommand03() { Send(px4::SendCommand03()); }
  void SendCommand07() { Send(px4::SendCommand07()); }
  void SendCommand0A(const DEVICE_LIGHTING_DATA& lighting) { Send(px4::SendCommand0A(lighting)); }
  void SendCommand0B(const DEVICE_LIGHTING_DATA& lighting) { Send(px4::SendCommand0B(lighting)); }
  void SendCommand0C(const DEVICE_LIGHTING_DATA& lighting) { Send(px4::SendCommand0C(lighting)); }
  void SendCommand0E(const DEVICE_LIGHTING_DATA& lighting) { Send(px4::SendCommand0E(lighting)); }
  void SendCommand0F() { Send(px4::SendCommand0F()); }
  void SendCommand19(const DEVICE_LIGHTING_DATA& lighting) { Send(px4::SendCommand19(lighting)); }
  void SendMacro(const KEY_FUNCTION_DATA& record) { Send(px4::SendMacro(record)); }
  void SendMacroData(const KEY_FUNCTION_DATA& record) { Send(px4::SendMacroData(record)); }
  void SendPresetMacro(const KEY_FUNCTION_DATA& record) { Send(px4::SendPresetMacro(record)); }
  void SendButtonAssignments() { Send(px4::SendButtonAssignments()); }
  // The key table from every record of the current profile's "PX4\Customize\" folder.
  void SendKeyAssignments();
  // Asks the mouse for its button table and keeps what its replies fill in during the 1000 ms wait;
  // slots without a reply keep their default row. Nothing (and no wait) while not ready.
  void ReadButtonTable();
  // Assigns the record to button (1..8; -1 none) in the held table and sends the table; a text
  // record's text goes to the clipboard first. While not ready nothing changes (table, clipboard).
  void BuildButtonAssignment(const KEY_FUNCTION_DATA& record, int32_t button, int32_t restore);

  // The button table as last captured and assigned, in slot order.
  ButtonSlots Slots() const;
  ButtonTableCapture& Capture() { return capture_; }

  // Decodes one input report (public for the tests; the library thread calls it).
  void OnInputReport(std::span<const uint8_t> report, uint32_t collectionId) override;

 protected:
  // The mouse is told that its collections are open.
  void OnDeviceReady() override { SendCommand07(); }

 private:
  ButtonTableCapture capture_;
  mutable std::mutex slotsMutex_;
  ButtonSlots slots_ = DefaultButtonSlots();
};

}  // namespace qm::px4
