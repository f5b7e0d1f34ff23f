/*
 * Turns agent window messages into ordered write sequences for the second mouse. Each sequence
 * reads the current profile's lighting files, performance settings and key-function files, then
 * hands records to the driver in a fixed order of reset, macros, lighting and settings, with
 * pauses between steps. When the linked lighting effect is synchronized, its colours replace the
 * button upload on a load and follow the profile on an apply.
 */
#include "agents/pw6/pw6_wnd.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "agents/core/key_function.h"
#include "agents/core/lighting.h"
#include "agents/core/profile_store.h"
#include "agents/pw6/pw6_lighting.h"
#include "platform/win/window.h"

namespace qm::pw6 {

namespace {

// The defaults each sequence reads the device's lighting files over: a whole-profile apply starts
// from the kind-0 defaults, the button apply from zeros; the effect takes the second mouse's own.
constexpr int kLightingDefaultsOfProfileApply = 0;

// a + b as a 32-bit value; 0 (no button) when the sum does not fit.
int32_t SumOrNone(int32_t a, int32_t b) {
  // Widened to 64 bits so the sum cannot wrap: lParam -1 gives 0, and INT32_MAX + 1 also gives 0.
  const int64_t sum = int64_t{a} + b;
  if (sum < std::numeric_limits<int32_t>::min() || sum > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(sum);
}

}  // namespace

CPw6HidWnd::CPw6HidWnd(DriverServices services, SettingsRoot root, std::u16string programFolder)
    : CHidWnd(Pw6AgentModel(), root, std::move(programFolder), services.clock,
              std::make_unique<CPw6USBDriver>(services, root)),
      pw6_(static_cast<CPw6USBDriver&>(Driver())) {}

CPw6HidWnd::~CPw6HidWnd() {
  pw6_.CloseDevice();
  DestroyWindow();
}

void CPw6HidWnd::OnDeviceRequest(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  switch (message) {
    case WM_AGENT_LOAD_PROFILE:
      // Both travel as 32-bit values; -1 arrives sign-extended or as 0xFFFFFFFF.
      LoadProfile(static_cast<int32_t>(wParam), static_cast<int32_t>(lParam));
      break;
    case WM_AGENT_RESET_DEVICE:
      ResetDevice();
      break;
    case WM_AGENT_APPLY_PROFILE: {
      ApplyProfile();
      // The linked effect is applied after the profile and its notice, so a synchronized effect
      // overwrites the profile's lighting.
      NotifyProfileChanged();
      const LIGHTING_EFFECT_DATA effect = LoadLinkedEffect();
      if (effect.Synchronize != 0) ApplyLightingEffect(effect.IsEnble);
      break;
    }
    default:
      break;  // 0x505, 0x506 and 0x507 are not the second mouse's
  }
}

void CPw6HidWnd::LoadProfile(int32_t wParam, int32_t lParam) {
  const LIGHTING_EFFECT_DATA effect = LoadLinkedEffect();
  // A synchronized effect replaces the button apply entirely, so no macros or settings from the
  // key files are written.
  if (effect.Synchronize != 0) {
    ApplyLightingEffect(effect.IsEnble);
  } else {
    ApplyButtonProfile(wParam, lParam);
  }
}

void CPw6HidWnd::ResetDevice() {
  pw6_.SendCommand03();
  pw6_.Pause(kResetWaitMs);
}

DeviceLightingScan CPw6HidWnd::ScanLighting(DEVICE_LIGHTING_DATA& lighting) {
  return ReadDeviceLightingFiles(Root(), Profiles().Current().Name.view(), Model().modelCode, lighting);
}

MOUSE_PERFORMANCE_DATA CPw6HidWnd::ReadPerformance() {
  MOUSE_PERFORMANCE_DATA performance;
  const std::optional<std::u16string> file = PerformanceFile(Profiles().Current().Name.view(), Model().modelCode);
  if (file) {
    ReadPerformanceIni(Root(), performance, *file);
  } else {
    ReadPerformanceIni(SettingsRoot(), performance, u"");  // no profile: the defaults
  }
  return performance;
}

std::vector<std::u16string> CPw6HidWnd::KeyFunctionFiles() {
  std::vector<std::u16string> paths;
  const std::optional<std::u16string> folder = CustomizeFolder(Profiles().Current().Name.view(), Model().modelCode);
  if (!folder) return paths;
  std::vector<std::u16string> files;
  ListIniFiles(Root(), files, *folder, u".ini", 0);
  for (const std::u16string& file : files) paths.push_back(FileInFolder(*folder, file));
  return paths;
}

void CPw6HidWnd::ApplyButtonProfile(int32_t wParam, int32_t lParam) {
  ReloadProfileName();
  DEVICE_LIGHTING_DATA lighting{};
  const DeviceLightingScan scan = ScanLighting(lighting);
  const MOUSE_PERFORMANCE_DATA performance = ReadPerformance();

  KEY_FUNCTION_DATA button;
  button.Menu = kKeyFunctionKey;
  // The default record targets button lParam + 1 with the key function; lParam -1 makes RestoreID
  // 0, which changes no slot.
  button.RestoreID = SumOrNone(lParam, 1);
  if (lParam != -1) {
    for (const std::u16string& path : KeyFunctionFiles()) {
      KEY_FUNCTION_DATA record;
      ReadKeyFunctionIni(Root(), record, path);
      // Compared in 64 bits so RestoreID - 1 cannot overflow; only the first matching file is
      // uploaded and used.
      if (int64_t{record.RestoreID} - 1 == lParam) {
        pw6_.UploadMacros(record);
        button = record;
        break;
      }
    }
  }

  StepPause();
  // Lighting pages go out only when wParam is non-zero, while the settings page is always written.
  if (wParam != 0) {
    pw6_.UploadLighting(lighting, scan.found ? 1 : 0);
    StepPause();
  }
  pw6_.UploadSettings(performance, lighting, scan.found ? 1 : 0, button, wParam, lParam,
                      static_cast<int32_t>(scan.files));
  StepPause();
  pw6_.Pause(kResetWaitMs);
}

void CPw6HidWnd::ApplyProfile() {
  pw6_.SendCommand03();
  pw6_.Pause(kResetWaitMs);
  ReloadProfileName();
  DEVICE_LIGHTING_DATA lighting{};
  InitDeviceLightingDefaults(lighting, kLightingDefaultsOfProfileApply);
  const DeviceLightingScan scan = ScanLighting(lighting);
  const int32_t found = scan.found ? 1 : 0;
  const int32_t files = static_cast<int32_t>(scan.files);
  const MOUSE_PERFORMANCE_DATA performance = ReadPerformance();

  KEY_FUNCTION_DATA button;
  button.Menu = kKeyFunctionKey;
  for (const std::u16string& path : KeyFunctionFiles()) {
    KEY_FUNCTION_DATA record;
    ReadKeyFunctionIni(Root(), record, path);
    // Records without a key are skipped. Each other record gets its macros and a settings write of
    // its own, and the last one becomes the record of the final settings write.
    if (record.KeyID == kNoKey) continue;
    pw6_.UploadMacros(record);
    StepPause();
    // KeyID 0 gives button index -1: no entry.
    pw6_.UploadSettings(performance, lighting, found, record, 1, SumOrNone(record.KeyID, -1), files);
    button = record;
  }

  StepPause();
  // Lighting is uploaded only when the scan found it, and then always enabled.
  if (found != 0) {
    pw6_.UploadLighting(lighting, 1);
    StepPause();
  }
  pw6_.UploadSettings(performance, lighting, found, button, 1, 1, files);
  StepPause();
  pw6_.Pause(kResetWaitMs);
}

void CPw6HidWnd::ApplyLightingEffect(int32_t enable) {
  pw6_.SendCommand03();
  pw6_.Pause(kResetWaitMs);
  ReloadProfileName();
  const MOUSE_PERFORMANCE_DATA performance = ReadPerformance();
  const LIGHTING_EFFECT_DATA effect = LoadCurrentLightingEffect(Root(), Profiles());
  DEVICE_LIGHTING_DATA lighting{};
  ConvertLightingEffect(effect, lighting);
  if (const std::optional<size_t> m = ModeIndex(lighting)) {
    // The mode row takes the effect's shared entry colours; with no valid mode, none are copied.
    std::copy_n(effect.ColorAdded[kSharedEffectEntry].begin(), kDeviceColours, lighting.ColorAdded[*m].begin());
  }
  lighting.IsEnble = enable;
  pw6_.UploadLighting(lighting, enable);
  StepPause();
  // Sent with an empty key record and lightingFiles 1, so the settings page takes the effect's
  // lighting bytes, with enable passed as found.
  pw6_.UploadSettings(performance, lighting, enable, KEY_FUNCTION_DATA{}, 1, 1, 1);
  StepPause();
  pw6_.Pause(kResetWaitMs);
}

}  // namespace qm::pw6
