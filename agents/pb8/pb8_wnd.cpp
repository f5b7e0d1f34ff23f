/*
 * Headset agent window that routes device requests and audio messages to the USB driver and to
 * CAudioControl. Each handled request calls audio_.BeginRequest first. Lighting comes from
 * SelectHeadsetLighting or ConvertLightingEffect, and each lighting send is followed by a 1000 ms
 * pause on the driver.
 */
#include "agents/pb8/pb8_wnd.h"

#include "agents/core/lighting.h"
#include "agents/pb8/audio_files.h"
#include "agents/pb8/pb8_lighting.h"

namespace qm::pb8 {

namespace {

// Message values travel as 32-bit numbers.
int32_t Value(win::LPARAM lParam) { return static_cast<int32_t>(lParam); }

}  // namespace

CPb8HidWnd::CPb8HidWnd(DriverServices services, SettingsRoot root, std::u16string programFolder)
    : CHidWnd(Pb8AgentModel(), root, programFolder, services.clock,
              std::make_unique<CPb8USBDriver>(services, root)),
      pb8_(static_cast<CPb8USBDriver&>(Driver())),
      audio_(programFolder, root, [this] { return CurrentProfile(); }) {}

CPb8HidWnd::~CPb8HidWnd() {
  pb8_.CloseDevice();
  DestroyWindow();
}

std::u16string CPb8HidWnd::CurrentProfile() {
  // The name is reloaded on each call, so a profile switched elsewhere is picked up before any
  // files are read.
  ReloadProfileName();
  return Profiles().Current().Name.str();
}

void CPb8HidWnd::OnDeviceOpened() {
  pb8_.GetFirmwareVersion();  // asked once; the answer is not kept
  audio_.SetOwner(m_hWnd);
  audio_.StartAudioControl();
}

void CPb8HidWnd::ApplyLighting() {
  const std::u16string profile = CurrentProfile();
  pb8_.SendHeadsetLighting(SelectHeadsetLighting(Root(), profile));
  pb8_.Pause(kLightingSendPauseMs);
}

void CPb8HidWnd::ApplyLightingEffect(int32_t enable) {
  ReloadProfileName();
  const LIGHTING_EFFECT_DATA effect = LoadCurrentLightingEffect(Root(), Profiles());
  DEVICE_LIGHTING_DATA record{};
  ConvertLightingEffect(effect, record);
  // Set only after the conversion, because ConvertLightingEffect clears its output first.
  record.IsEnble = enable;
  // All nine colours of the effect's entry, whatever its count.
  const size_t m = record.Mode - 1u;
  std::copy_n(effect.ColorAdded[kSharedEffectEntry].begin(), kDeviceColours, record.ColorAdded[m].begin());
  pb8_.SendHeadsetLighting(record);
  pb8_.Pause(kLightingSendPauseMs);
}

void CPb8HidWnd::OnDeviceRequest(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  audio_.BeginRequest();
  switch (message) {
    case WM_AGENT_LOAD_PROFILE: {
      const LIGHTING_EFFECT_DATA effect = LoadLinkedEffect();
      if (effect.Synchronize == 0) {
        ApplyLighting();
      } else {
        // A synchronised effect takes the place of the profile's own lighting and is sent with the
        // effect's own IsEnble.
        ApplyLightingEffect(effect.IsEnble);
      }
      break;
    }
    case WM_AGENT_RESET_DEVICE:
      pb8_.SendCommandD5();
      audio_.SetEqEnable(1);
      audio_.ApplyEqualizer(-1, kAllSliders);
      break;
    case WM_AGENT_APPLY_PROFILE: {
      ApplyLighting();
      audio_.SetEqEnable(1);
      audio_.ApplyEqualizer(-1, kAllSliders);
      audio_.ApplyMicrophoneIni();
      NotifyProfileChanged();
      const LIGHTING_EFFECT_DATA effect = LoadLinkedEffect();
      // The profile's own lighting has already been sent. A synchronised effect is then sent over
      // it, with a second 1000 ms pause.
      if (effect.Synchronize != 0) ApplyLightingEffect(effect.IsEnble);
      break;
    }
    default:
      break;  // 0x505, 0x506 and 0x507 are not the headset's
  }
}

std::optional<win::LRESULT> CPb8HidWnd::OnModelMessage(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  // Messages outside 0x52C..0x531 go to the base window untouched, without BeginRequest.
  if (message < WM_AGENT_SET_EQ || message > WM_AGENT_EQ_OFF) return std::nullopt;
  audio_.BeginRequest();
  switch (message) {
    case WM_AGENT_SET_EQ: {
      const int32_t slider = static_cast<int32_t>(wParam);
      // A slider that names none is ignored whole: the equaliser is not switched on for it either.
      const bool known = static_cast<uint64_t>(wParam) == kAllSliders || (wParam >= 1 && wParam <= kEqSliders);
      if (!known) break;
      audio_.SetEqEnable(1);
      audio_.ApplyEqualizer(Value(lParam), slider);
      break;
    }
    case WM_AGENT_SET_MIC_VOLUME:
      audio_.SetMicVolume(Value(lParam));
      break;
    case WM_AGENT_SET_MIC_ECHO:
      audio_.SetMicEchoLevel(Value(lParam));
      break;
    case WM_AGENT_SET_SAMPLE_RATE:
      audio_.SetMicSampleRate(Value(lParam));
      break;
    case WM_AGENT_SET_VOICE_EFFECT:
      audio_.SetMagicVoice(Value(lParam));
      break;
    case WM_AGENT_EQ_OFF:
      audio_.SetEqEnable(0);
      break;
    default:
      break;
  }
  return std::nullopt;  // every request then gets the default processing
}

}  // namespace qm::pb8
