// The first mouse agent's window: the common agent window with the first mouse's profile requests
// (load, buttons, performance, reset, whole profile) carried out through CPx4USBDriver.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agents/core/hid_wnd.h"
#include "agents/px4/px4_driver.h"

namespace qm::px4 {

class CPx4HidWnd final : public CHidWnd {
 public:
  CPx4HidWnd(DriverServices services, SettingsRoot root, std::u16string programFolder);
  ~CPx4HidWnd() override;

  // WM_AGENT_APPLY_BUTTONS: restore flag, button 1..8 (-1 none).
  void ApplyButtonAssignments(int32_t restore, int32_t button);
  // WM_AGENT_APPLY_PERFORMANCE: polling rate and DPI table of "PX4\Performance.ini".
  void ApplyPerformance();
  // The device's own lighting folder (older format).
  void ApplyLighting();
  // The shared "Link" effect: SynEffect and IsEnble of its record.
  void ApplyLightingEffect(int32_t effect, int32_t enable);
  // WM_AGENT_APPLY_PROFILE's apply: reset, lighting, every bound key function, performance.
  void ApplyProfile();
  // WM_AGENT_LOAD_PROFILE: the current profile's linked effect, else the device's lighting.
  void LoadProfile();
  // WM_AGENT_RESET_DEVICE: command 0x03, then 1000 ms.
  void ResetDevice();

  CPx4USBDriver& Px4() { return px4_; }

 protected:
  void OnDeviceRequest(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) override;

 private:
  // The lighting record of the device folder's files, read over `lighting` until one is enabled;
  // false when the folder held no file.
  bool ReadDeviceLighting(DEVICE_LIGHTING_DATA& lighting);
  // 0x0E / 0x0B / 0x0F by the record's mode, each followed by the colour list; other modes: neither.
  void SendLightingMode(const DEVICE_LIGHTING_DATA& lighting);

  CPx4USBDriver& px4_;
};

}  // namespace qm::px4
