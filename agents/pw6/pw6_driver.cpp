/*
 * Sends the second mouse's pages through CUSBDriver. Settings and lighting are read from the
 * device, patched with the records and written back. The macro senders write a page only when the
 * builder in pw6_protocol.h returns one. Input reports are acted on only while a window with the
 * model's title exists.
 */
#include "agents/pw6/pw6_driver.h"

#include "agents/core/key_function.h"
#include "platform/win/debug_log.h"
#include "platform/win/window.h"

namespace qm::pw6 {

CPw6USBDriver::CPw6USBDriver(DriverServices services, SettingsRoot root)
    : CUSBDriver(Pw6AgentModel(), services, std::move(root)) {}

CPw6USBDriver::~CPw6USBDriver() { CloseDevice(); }

bool CPw6USBDriver::ReadPage(const Page& request, Page& page) {
  if (!WriteCommand(request)) return false;
  page = request;
  const std::optional<size_t> length = ReadCommandReport(page);
  // length is the count of bytes read: anything under kReportBytes counts as short, and no length
  // at all as failed.
  if (!length || *length < kReportBytes) {
    // Patching what is not the device's page would write zeros over its settings.
    win::DebugPrintf("PW6: read of page %02x %02x %s, not written back\n", request[1], request[3],
                     length ? "short" : "failed");
    return false;
  }
  return true;
}

void CPw6USBDriver::UploadSettings(const MOUSE_PERFORMANCE_DATA& performance, const DEVICE_LIGHTING_DATA& lighting,
                                   int32_t found, const KEY_FUNCTION_DATA& button, int32_t wParam, int32_t buttonIndex,
                                   int32_t lightingFiles) {
  if (!IsReady()) return;
  Page page{};
  // When the settings read fails, nothing is written, not even the button's macros.
  if (!ReadPage(ReadRequest(kCmdSettings, 1, 0), page)) return;
  PatchSettingsPage(page, performance, lighting, found, wParam, lightingFiles);
  // buttonIndex -1 leaves the button entry alone. Otherwise each macro page of the encoding is
  // written before the settings page that carries the entry.
  if (buttonIndex != -1) {
    const ButtonEncoding encoding =
        EncodeButton(button, [](uint32_t virtualKey) -> uint32_t { return VirtualKeyToDeviceCode(virtualKey); });
    for (const Page& macro : encoding.macros) WriteCommand(macro);
    PatchButtonEntry(page, encoding);
  }
  WriteCommand(page, kSettingsWritePauseMs);
}

void CPw6USBDriver::UploadLighting(const DEVICE_LIGHTING_DATA& lighting, int32_t enabled) {
  if (!IsReady()) return;
  Page page{};
  // The two lighting pages are independent: a failed read of page 0 skips only page 0, and page 1
  // is still read into the same buffer.
  if (ReadPage(ReadRequest(kCmdLighting, 1, 0), page)) {
    PatchLightingPage0(page, lighting, enabled);
    WriteCommand(page);
  }
  if (ReadPage(ReadRequest(kCmdLighting, 1, 1), page)) {
    PatchLightingPage1(page, lighting, enabled);
    WriteCommand(page);
  }
}

void CPw6USBDriver::UploadMacros(const KEY_FUNCTION_DATA& record) {
  if (const std::optional<Page> page = pw6::UploadMacros(record)) WriteCommand(*page);
}

void CPw6USBDriver::SendTableMacro(int32_t index, int32_t button) {
  if (const std::optional<Page> page = pw6::SendTableMacro(index, button)) WriteCommand(*page);
}

void CPw6USBDriver::SendPredefinedMacro(int32_t index, int32_t button) {
  if (const std::optional<Page> page = pw6::SendPredefinedMacro(index, button)) WriteCommand(*page);
}

void CPw6USBDriver::OnInputReport(std::span<const uint8_t> report, uint32_t collectionId) {
  const InputReportAction action = DecodeInputReport(report, collectionId);
  // Reports that decode to nothing return before the window lookup.
  if (!action.key && !action.deviceEvent) return;
  // Only an agent whose window is up under its title acts on the device's reports.
  if (!win::FindWindowW(Model().title)) return;
  if (action.key) ExecuteKeyFunction(*action.key);
  if (action.deviceEvent) {
    // The device event reaches the main frame only when that window exists; otherwise it is
    // dropped.
    if (const win::HWND frame = win::FindWindowW(kMainFrameTitle)) win::PostMessageW(frame, WM_FRAME_DEVICE_EVENT, 0, 1);
  }
}

}  // namespace qm::pw6
