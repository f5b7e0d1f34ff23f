// The second mouse agent's window: the common agent window with the second mouse's requests (load,
// reset, whole profile) carried out through CPw6USBDriver. It has no handler for 0x505 and 0x506.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agents/core/hid_wnd.h"
#include "agents/core/lighting.h"
#include "agents/pw6/pw6_driver.h"

namespace qm::pw6 {

class CPw6HidWnd final : public CHidWnd {
 public:
  CPw6HidWnd(DriverServices services, SettingsRoot root, std::u16string programFolder);
  ~CPw6HidWnd() override;

  // WM_AGENT_LOAD_PROFILE when the linked effect is not synchronised: wParam non-zero also uploads
  // the lighting; lParam is the 0-based button whose key function is uploaded (-1 none).
  void ApplyButtonProfile(int32_t wParam, int32_t lParam);
  // WM_AGENT_APPLY_PROFILE's apply: reset, every bound key function with its settings write, the
  // lighting when a file is enabled, the settings.
  void ApplyProfile();
  // The synchronised linked effect, enabled or not.
  void ApplyLightingEffect(int32_t enable);
  // WM_AGENT_LOAD_PROFILE: the linked effect when synchronised, else ApplyButtonProfile.
  void LoadProfile(int32_t wParam, int32_t lParam);
  // WM_AGENT_RESET_DEVICE: command 0x03, then 1000 ms.
  void ResetDevice();

  CPw6USBDriver& Pw6() { return pw6_; }

 protected:
  // Command 0x07 right after the device is opened (skipped while it is not ready yet).
  void OnDeviceOpened() override { pw6_.SendCommand07(); }
  void OnDeviceRequest(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) override;

 private:
  // The device's lighting files read over `lighting`; found and the number of files.
  DeviceLightingScan ScanLighting(DEVICE_LIGHTING_DATA& lighting);
  MOUSE_PERFORMANCE_DATA ReadPerformance();
  // The ".ini" files of the current profile's "PW6\Customize\" folder, as paths below the root.
  std::vector<std::u16string> KeyFunctionFiles();

  CPw6USBDriver& pw6_;
};

}  // namespace qm::pw6
