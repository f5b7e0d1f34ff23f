// The keyboard agent's window: the common agent window with the keyboard's requests (select, load,
// reset, whole profile) carried out through CPl3USBDriver, the layout language read on arrival and
// published (timer 1671 until the configuration window exists), and the profile's mode file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/core/hid_wnd.h"
#include "agents/pl3/pl3_driver.h"
#include "agents/pl3/pl3_files.h"

namespace qm::pl3 {

inline constexpr win::UINT_PTR kLayoutTimer = 1671;
inline constexpr win::UINT kLayoutTimerMs = 500;

class CPl3HidWnd final : public CHidWnd {
 public:
  CPl3HidWnd(DriverServices services, SettingsRoot root, std::u16string programFolder);
  ~CPl3HidWnd() override;

  // WM_AGENT_SELECT_PROFILE: the mode file, the profile selected, key assignments, macros, lighting.
  void SelectProfileRequest(int32_t p);
  // WM_AGENT_LOAD_PROFILE: the profile selected and its lighting, synchronised when the linked
  // effect says so.
  void LoadProfile(int32_t p);
  // WM_AGENT_APPLY_PROFILE: as SelectProfileRequest, the notice to the main frame, then the
  // synchronised effect when there is one.
  void ApplyProfile(int32_t p);
  // WM_AGENT_RESET_DEVICE: the reset report, then 1000 ms.
  void ResetDevice();
  // WM_AGENT_READ_LAYOUT: starts the layout timer (500 ms). Returns 1.
  win::LRESULT OnReadLayout(win::WPARAM wParam, win::LPARAM lParam);
  // ReadModeFiles: the mode file below the settings root, or (empty path) the current profile's as
  // the profile table names it (not reloaded first).
  void ReadModeFiles(std::u16string_view path);
  // A layout timer tick: reads the keyboard's layout language, writes "ProfileLayout" and, once a
  // window titled "Quellmark_PW6_Software_Hid" exists, stops and posts it WM_AGENT_READ_LAYOUT
  // (layout, 0). A read that fails writes nothing and waits for the next tick.
  void ReadLayoutTick();

  CPl3USBDriver& Pl3() { return pl3_; }
  const MODE_DATA& Mode() const { return mode_; }

 protected:
  void OnDeviceRequest(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) override;
  std::optional<win::LRESULT> OnModelMessage(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) override;
  void OnTimer(win::UINT_PTR id) override;

 private:
  CPl3USBDriver& pl3_;
  MODE_DATA mode_;
  bool readingLayout_ = false;
};

}  // namespace qm::pl3
