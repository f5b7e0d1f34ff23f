/*
 * Carries out the mouse agent window's profile requests as command sequences on the driver that
 * the base window owns. OnDeviceRequest dispatches each request message to one apply method. Each
 * method reads the current profile's files (lighting, key-function ini files in the customize
 * folder, the performance file) and sends them through px4_. Lighting takes one of two routes: the
 * shared linked effect when its Synchronize field is non-zero, else the device's own lighting
 * files. In every lighting send, command 0x0A comes first and 0x0C last, with any mode and colour
 * commands between them.
 */
#include "agents/px4/px4_wnd.h"

#include <optional>
#include <vector>

#include "agents/core/key_function.h"
#include "agents/core/lighting.h"
#include "agents/core/profile_store.h"
#include "agents/px4/px4_lighting.h"
#include "platform/win/window.h"

namespace qm::px4 {

namespace {

// Lighting modes of the first mouse's device record.
constexpr uint8_t kModeSteady = 1;
constexpr uint8_t kModeBreathing = 2;
constexpr uint8_t kModeCycle = 3;
constexpr uint8_t kModeBreathingNoSpeed = 4;

// Shared effects (SynEffect) and the mode each selects.
constexpr int32_t kEffectSteady = 0;
constexpr int32_t kEffectSteady1 = 1;
constexpr int32_t kEffectBreathing = 2;
constexpr int32_t kEffectBreathingSlow = 3;

// The defaults a whole-profile apply reads the device's lighting files over.
constexpr int kLightingDefaultsOfProfileApply = 0;

}  // namespace

// px4_ binds to the driver that the base class was given; the downcast holds because the driver
// passed up is a CPx4USBDriver, and the base is built before this member.
CPx4HidWnd::CPx4HidWnd(DriverServices services, SettingsRoot root, std::u16string programFolder)
    : CHidWnd(Px4AgentModel(), root, std::move(programFolder), services.clock,
              std::make_unique<CPx4USBDriver>(services, root)),
      px4_(static_cast<CPx4USBDriver&>(Driver())) {}

// The device is closed before the window is destroyed.
CPx4HidWnd::~CPx4HidWnd() {
  px4_.CloseDevice();
  DestroyWindow();
}

void CPx4HidWnd::OnDeviceRequest(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  switch (message) {
    case WM_AGENT_LOAD_PROFILE:
      LoadProfile();
      break;
    case WM_AGENT_APPLY_BUTTONS:
      // Both travel as 32-bit values; -1 arrives sign-extended or as 0xFFFFFFFF.
      ApplyButtonAssignments(static_cast<int32_t>(wParam), static_cast<int32_t>(lParam));
      break;
    case WM_AGENT_APPLY_PERFORMANCE:
      ApplyPerformance();
      break;
    case WM_AGENT_RESET_DEVICE:
      ResetDevice();
      break;
    // The linked effect goes out after ApplyProfile's own lighting, so when Synchronize is set it
    // overrides the device-file lighting sent moments before.
    case WM_AGENT_APPLY_PROFILE: {
      ApplyProfile();
      NotifyProfileChanged();
      const LIGHTING_EFFECT_DATA effect = LoadLinkedEffect();
      if (effect.Synchronize != 0) ApplyLightingEffect(effect.SynEffect, effect.IsEnble);
      break;
    }
    default:
      break;
  }
}

void CPx4HidWnd::LoadProfile() {
  const LIGHTING_EFFECT_DATA effect = LoadLinkedEffect();
  if (effect.Synchronize == 0) {
    ApplyLighting();
  } else {
    ApplyLightingEffect(effect.SynEffect, effect.IsEnble);
  }
}

void CPx4HidWnd::ResetDevice() {
  px4_.SendCommand03();
  px4_.Pause(kResetWaitMs);
}

// Picks the first ini file in the customize folder whose RestoreID equals button. When none
// matches, or button is -1, or there is no folder, the record keeps its defaults with RestoreID
// set to button.
void CPx4HidWnd::ApplyButtonAssignments(int32_t restore, int32_t button) {
  ReloadProfileName();
  const std::optional<std::u16string> folder = CustomizeFolder(Profiles().Current().Name.view(), Model().modelCode);
  std::vector<std::u16string> files;
  if (folder) {
    CreateFolderIfMissing(Root(), *folder);
    ListIniFiles(Root(), files, *folder, u".ini", 0);
  }
  KEY_FUNCTION_DATA record;
  record.RestoreID = button;
  std::optional<std::u16string> source;
  if (button != -1 && folder) {
    for (const std::u16string& file : files) {
      KEY_FUNCTION_DATA candidate;
      const std::u16string path = FileInFolder(*folder, file);
      ReadKeyFunctionIni(Root(), candidate, path);
      if (candidate.RestoreID == button) {
        record = candidate;
        source = path;
        break;
      }
    }
  }

  // Each driver step is separated by StepPause, with two pauses before the button table is read
  // back; the found record is sent as a macro first and only then built into the assignment.
  StepPause();
  px4_.SendMacro(record);
  StepPause();
  px4_.SendKeyAssignments();
  StepPause();
  StepPause();
  px4_.ReadButtonTable();
  StepPause();
  px4_.SendButtonAssignments();
  StepPause();
  px4_.BuildButtonAssignment(record, button, restore);
  StepPause();

  if (source && record.KeyID == kNoKey) {
    // Only the RestoreID key is rewritten: the record as read holds at most a fixed share of long
    // texts, macros and paths, and writing it whole would cut them.
    CSettingIni(Root(), *source).WriteInt(u"RestoreID", u"RestoreID", kNoKey);
  }
}

// When no performance file is found, an empty path is passed to the reader.
void CPx4HidWnd::ApplyPerformance() {
  ReloadProfileName();
  MOUSE_PERFORMANCE_DATA performance;
  const std::optional<std::u16string> file = PerformanceFile(Profiles().Current().Name.view(), Model().modelCode);
  ReadPerformanceIni(Root(), performance, file.value_or(u""));
  px4_.SendCommand01(performance);
  px4_.SendDpiTable(performance);
}

bool CPx4HidWnd::ReadDeviceLighting(DEVICE_LIGHTING_DATA& lighting) {
  ReloadProfileName();
  // True only when at least one lighting file was read.
  return ReadDeviceLightingFiles(Root(), Profiles().Current().Name.view(), Model().modelCode, lighting).files != 0;
}

// Mode 3 sends 0x0F only while the driver is ready, but 0x19 follows either way; an unknown mode
// sends nothing, not even 0x19.
void CPx4HidWnd::SendLightingMode(const DEVICE_LIGHTING_DATA& lighting) {
  switch (lighting.Mode) {
    case kModeSteady:
      px4_.SendCommand0E(lighting);
      break;
    case kModeBreathing:
    case kModeBreathingNoSpeed:
      px4_.SendCommand0B(lighting);
      break;
    case kModeCycle:
      if (px4_.IsReady()) px4_.SendCommand0F();
      break;
    default:
      return;
  }
  px4_.SendCommand19(lighting);
}

void CPx4HidWnd::ApplyLighting() {
  DEVICE_LIGHTING_DATA lighting;
  // The result is ignored, so with no files the defaults of a fresh record are sent.
  ReadDeviceLighting(lighting);
  px4_.SendCommand0A(lighting);
  if (lighting.IsEnble != 0) {
    SendLightingMode(lighting);
  } else {
    // A disabled record is still sent, forced to steady, so 0x0E and 0x19 carry it in steady mode.
    lighting.Mode = kModeSteady;
    px4_.SendCommand0E(lighting);
    px4_.SendCommand19(lighting);
  }
  px4_.SendCommand0C(lighting);
}

// Effects 0 and 1 map to steady, 2 to breathing and 3 to breathing without speed. For example,
// effect 3 gives Mode 4, which is then sent with 0x0B and 0x19. Any other effect keeps the
// converted Mode and sends only 0x0A and 0x0C.
void CPx4HidWnd::ApplyLightingEffect(int32_t effect, int32_t enable) {
  const LIGHTING_EFFECT_DATA shared = LoadLinkedEffect();
  DEVICE_LIGHTING_DATA lighting = ConvertLightingEffect(shared);
  lighting.IsEnble = enable;
  switch (effect) {
    case kEffectSteady:
    case kEffectSteady1:
      lighting.Mode = kModeSteady;
      break;
    case kEffectBreathing:
      lighting.Mode = kModeBreathing;
      break;
    case kEffectBreathingSlow:
      lighting.Mode = kModeBreathingNoSpeed;
      break;
    default:
      break;
  }
  // The shared record's effect colours replace the colour row of the chosen mode, when the mode
  // has a row.
  if (const std::optional<size_t> mode = ModeIndex(lighting)) {
    for (size_t i = 0; i < kDeviceColours; ++i) lighting.ColorAdded[*mode][i] = shared.ColorAdded[kSharedEffectEntry][i];
  }
  px4_.SendCommand0A(lighting);
  if (enable != 0) {
    if (effect == kEffectSteady || effect == kEffectSteady1) {
      px4_.SendCommand0E(lighting);
      px4_.SendCommand19(lighting);
    } else if (effect == kEffectBreathing || effect == kEffectBreathingSlow) {
      px4_.SendCommand0B(lighting);
      px4_.SendCommand19(lighting);
    }
  }
  px4_.SendCommand0C(lighting);
}

// Runs reset, then lighting (only when device files exist), then every bound key function, then
// performance.
void CPx4HidWnd::ApplyProfile() {
  px4_.SendCommand03();
  px4_.Pause(kResetWaitMs);

  // The whole-profile apply starts from the kind-0 defaults, under whatever the files set.
  DEVICE_LIGHTING_DATA lighting;
  InitDeviceLightingDefaults(lighting, kLightingDefaultsOfProfileApply);
  if (ReadDeviceLighting(lighting)) {
    px4_.SendCommand0A(lighting);
    SendLightingMode(lighting);
    px4_.SendCommand0C(lighting);
  }

  ReloadProfileName();
  if (const std::optional<std::u16string> folder =
          CustomizeFolder(Profiles().Current().Name.view(), Model().modelCode)) {
    CreateFolderIfMissing(Root(), *folder);
    std::vector<std::u16string> files;
    ListIniFiles(Root(), files, *folder, u".ini", 0);
    for (const std::u16string& file : files) {
      KEY_FUNCTION_DATA record;
      ReadKeyFunctionIni(Root(), record, FileInFolder(*folder, file));
      StepPause();
      // Files with no bound key are skipped, though the pause after reading them is still taken;
      // bound ones use their own KeyID as the button with restore 0.
      if (record.KeyID == kNoKey) continue;
      px4_.SendMacro(record);
      StepPause();
      px4_.SendKeyAssignments();
      StepPause();
      px4_.ReadButtonTable();
      StepPause();
      px4_.BuildButtonAssignment(record, record.KeyID, 0);
      StepPause();
    }
  }

  ApplyPerformance();
}

}  // namespace qm::px4
