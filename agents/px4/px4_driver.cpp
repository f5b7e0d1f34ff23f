/*
 * Runs the first mouse's pure report builders on the open device. Send walks a builder's steps in
 * order and maps each transfer kind to the matching CUSBDriver write, read, pause or wait, doing
 * nothing while the connection is not ready. The held button table slots_ is shared between the
 * window thread and the HID library thread, so it is read and written only under slotsMutex_.
 * ReadButtonTable refills it from capture_, which OnInputReport feeds, and BuildButtonAssignment
 * edits it before sending it.
 */
#include "agents/px4/px4_driver.h"

#include <string>
#include <vector>

#include "agents/core/key_function.h"
#include "agents/core/profile_store.h"
#include "platform/win/window.h"

namespace qm::px4 {

CPx4USBDriver::CPx4USBDriver(DriverServices services, SettingsRoot root)
    : CUSBDriver(Px4AgentModel(), services, std::move(root)) {}

CPx4USBDriver::~CPx4USBDriver() { CloseDevice(); }

void CPx4USBDriver::Send(const Reports& steps) {
  if (!IsReady()) return;
  for (const Report& step : steps) {
    switch (step.transfer) {
      case Transfer::kCommand:
        WriteCommand(step.bytes);
        break;
      case Transfer::kData:
        WriteDataRow(step.bytes);
        break;
      case Transfer::kRead: {
        // The buffer is a local copy of the step's zero bytes and is dropped after the read, so
        // what the read returns is not used here.
        ReportBytes buffer = step.bytes;
        ReadCommandReport(buffer);
        break;
      }
      case Transfer::kPause:
        ExtraWritePause();
        break;
      case Transfer::kWait:
        DeviceWait(step.waitMs);
        break;
    }
  }
}

void CPx4USBDriver::SendKeyAssignments() {
  if (!IsReady()) return;
  std::vector<KEY_FUNCTION_DATA> records;
  // With no Customize folder for the current profile the record list stays empty and a table of
  // zero rows is still sent.
  if (const std::optional<std::u16string> folder = CustomizeFolder(ProfileName().Get(), Model().modelCode)) {
    records = ReadKeyFunctionFolder(KeyFunctionRoot(), *folder);
  }
  Send(px4::SendKeyAssignments(records, [](uint32_t virtualKey) -> uint32_t { return VirtualKeyToDeviceCode(virtualKey); }));
}

void CPx4USBDriver::ReadButtonTable() {
  if (!IsReady()) return;
  // Begin must come before the send so that replies arriving during the reply wait are folded in;
  // End after it returns each slot as answered or as its default row.
  capture_.Begin();
  Send(px4::ReadButtonTable());
  const ButtonSlots captured = capture_.End();
  std::lock_guard<std::mutex> guard(slotsMutex_);
  slots_ = captured;
}

void CPx4USBDriver::BuildButtonAssignment(const KEY_FUNCTION_DATA& record, int32_t button, int32_t restore) {
  // With no mouse to take the table, neither the held table nor the user's clipboard changes.
  if (!IsReady()) return;
  ButtonAssignment assignment;
  {
    std::lock_guard<std::mutex> guard(slotsMutex_);
    assignment = px4::BuildButtonAssignment(record, button, restore, slots_);
  }
  if (assignment.clipboardText) {
    CopyTextToClipboard(Services().desktop.clipboard, GetSafeHwnd(), *assignment.clipboardText);
  }
  Send(assignment.reports);
}

ButtonSlots CPx4USBDriver::Slots() const {
  std::lock_guard<std::mutex> guard(slotsMutex_);
  return slots_;
}

void CPx4USBDriver::OnInputReport(std::span<const uint8_t> report, uint32_t collectionId) {
  const InputReportAction action = px4::OnInputReport(report, collectionId, capture_);
  if (action.key) ExecuteKeyFunction(*action.key);
  if (action.deviceEvent) {
    // Nothing is posted when no window carries the main frame title.
    if (const win::HWND frame = win::FindWindowW(kMainFrameTitle)) win::PostMessageW(frame, WM_FRAME_DEVICE_EVENT, 0, 1);
  }
}

}  // namespace qm::px4
