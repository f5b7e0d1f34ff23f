/*
 * Headset connection that checks every send with PrepareSend and builds its reports with the pure
 * pb8_protocol builders; input reports are only dumped.
 */
#include "agents/pb8/pb8_driver.h"

#include "agents/core/input_dump.h"
#include "platform/win/debug_log.h"

namespace qm::pb8 {

CPb8USBDriver::CPb8USBDriver(DriverServices services, SettingsRoot root)
    : CUSBDriver(Pb8AgentModel(), services, std::move(root)) {}

CPb8USBDriver::~CPb8USBDriver() { CloseDevice(); }

bool CPb8USBDriver::PrepareSend() {
  if (IsReady()) return true;
  // Reopened only when the monitor is not running: a running one reports the device's arrival.
  if (MonitorHandle() == 0 && NotifyWindow() != 0) OpenDevice(NotifyWindow());
  // Even when the device was just reopened, this send is dropped; only later sends can use the
  // opened device.
  win::DebugPrintf("PB8: the headset is not ready; report dropped\n");
  return false;
}

void CPb8USBDriver::SendHeadsetLighting(const DEVICE_LIGHTING_DATA& record) {
  if (!PrepareSend()) return;
  const std::vector<Report> reports = BuildLightingReports(record);
  // An empty list means Mode is above 7, so the loop below sends nothing.
  if (reports.empty()) win::DebugPrintf("PB8: lighting mode %u cannot be shown; nothing sent\n", record.Mode);
  for (const Report& report : reports) SendReport(report);
}

void CPb8USBDriver::SendCommandD5() {
  if (!PrepareSend()) return;
  SendReport(BuildCommandD5());
}

void CPb8USBDriver::OnInputReport(std::span<const uint8_t> report, uint32_t collectionId) {
  DumpInputReport(report, collectionId);
}

}  // namespace qm::pb8
