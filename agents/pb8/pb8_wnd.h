// The headset agent's window: the common agent window with the headset's requests: lighting
// (0x504, 0x50F), the reset command with the equaliser (0x50E), the whole profile with equaliser
// and microphone (0x50F), and the audio requests 0x52C to 0x531. 0x505 to 0x507 are not the
// headset's and get only the default processing.
#pragma once

#include <cstdint>
#include <string>

#include "agents/core/hid_wnd.h"
#include "agents/pb8/audio_control.h"
#include "agents/pb8/pb8_driver.h"

namespace qm::pb8 {

inline constexpr win::UINT WM_AGENT_SET_EQ = 0x52C;            // slider 1..10 or 20; value
inline constexpr win::UINT WM_AGENT_SET_MIC_VOLUME = 0x52D;    // -; percent
inline constexpr win::UINT WM_AGENT_SET_MIC_ECHO = 0x52E;      // -; echo level
inline constexpr win::UINT WM_AGENT_SET_SAMPLE_RATE = 0x52F;   // -; sample-rate index
inline constexpr win::UINT WM_AGENT_SET_VOICE_EFFECT = 0x530;  // -; voice-effect index
inline constexpr win::UINT WM_AGENT_EQ_OFF = 0x531;

// The pause after every lighting send.
inline constexpr uint32_t kLightingSendPauseMs = 1000;

class CPb8HidWnd final : public CHidWnd {
 public:
  CPb8HidWnd(DriverServices services, SettingsRoot root, std::u16string programFolder);
  ~CPb8HidWnd() override;

  // The first enabled lighting file of the current profile (or the defaults, or off), then 1000 ms.
  void ApplyLighting();
  // The synchronised linked effect in the headset's form with IsEnble := enable, then 1000 ms.
  void ApplyLightingEffect(int32_t enable);

  CPb8USBDriver& Pb8() { return pb8_; }
  CAudioControl& Audio() { return audio_; }

 protected:
  // The firmware version asked once, then the audio control started.
  void OnDeviceOpened() override;
  void OnDeviceRequest(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) override;
  std::optional<win::LRESULT> OnModelMessage(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) override;

 private:
  std::u16string CurrentProfile();

  CPb8USBDriver& pb8_;
  CAudioControl audio_;
};

}  // namespace qm::pb8
