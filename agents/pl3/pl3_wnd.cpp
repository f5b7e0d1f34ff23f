/*
 * Carries out the keyboard agent's window messages through CPl3USBDriver. A reset goes straight to
 * the driver, while select, load and apply first check the profile index with ProfileNumber and
 * refuse any index that fails. The constructor gives CHidWnd a newly made driver and keeps a typed
 * reference to it. A layout request starts a timer whose ticks read the settings page until the
 * configuration window appears.
 */
#include "agents/pl3/pl3_wnd.h"

#include <memory>

#include "agents/core/lighting.h"
#include "platform/win/debug_log.h"
#include "platform/win/window.h"

namespace qm::pl3 {

CPl3HidWnd::CPl3HidWnd(DriverServices services, SettingsRoot root, std::u16string programFolder)
    : CHidWnd(Pl3AgentModel(), root, std::move(programFolder), services.clock,
              std::make_unique<CPl3USBDriver>(services, root)),
      pl3_(static_cast<CPl3USBDriver&>(Driver())) {}

CPl3HidWnd::~CPl3HidWnd() {
  pl3_.CloseDevice();
  DestroyWindow();
}

void CPl3HidWnd::OnDeviceRequest(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == WM_AGENT_RESET_DEVICE) {
    ResetDevice();
    return;
  }
  if (message != WM_AGENT_SELECT_PROFILE && message != WM_AGENT_LOAD_PROFILE && message != WM_AGENT_APPLY_PROFILE) {
    return;  // 0x505 and 0x506 are the first mouse's
  }
  // The profile index travels as a 32-bit value. One whose number is not a profile's (the reset
  // report's 0xFF among them) would reach the keyboard as another command.
  const int32_t p = static_cast<int32_t>(lParam);
  // For p = 254 the number would be 255, the reset's 0xFF, so ProfileNumber gives nothing and the
  // request is dropped.
  if (!ProfileNumber(p)) {
    win::DebugPrintf("PL3: request 0x%x for profile index %d refused\n", message, p);
    return;
  }
  // The default branch can only be WM_AGENT_APPLY_PROFILE, because the test above lets through
  // just the three profile messages.
  switch (message) {
    case WM_AGENT_SELECT_PROFILE: SelectProfileRequest(p); break;
    case WM_AGENT_LOAD_PROFILE: LoadProfile(p); break;
    default: ApplyProfile(p); break;
  }
}

std::optional<win::LRESULT> CPl3HidWnd::OnModelMessage(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == WM_AGENT_READ_LAYOUT) return OnReadLayout(wParam, lParam);
  return std::nullopt;
}

void CPl3HidWnd::SelectProfileRequest(int32_t p) {
  // An empty path reads the current profile's mode file before anything is sent to the keyboard.
  ReadModeFiles(u"");
  pl3_.SelectProfile(p);
  pl3_.UploadKeyAssignments(p);
  pl3_.UploadKeyMacros(p);
  pl3_.UploadLighting(p, Profiles());
}

void CPl3HidWnd::LoadProfile(int32_t p) {
  const LIGHTING_EFFECT_DATA effect = LoadLinkedEffect();
  pl3_.SelectProfile(p);
  if (effect.Synchronize != 0) {
    pl3_.UploadSyncLighting(p, Profiles());
  } else {
    pl3_.UploadLighting(p, Profiles());
  }
}

void CPl3HidWnd::ApplyProfile(int32_t p) {
  SelectProfileRequest(p);
  NotifyProfileChanged();
  // After the full upload, a synchronised effect selects the profile again and sends the
  // synchronised lighting after the profile's own.
  const LIGHTING_EFFECT_DATA effect = LoadLinkedEffect();
  if (effect.Synchronize != 0) {
    pl3_.SelectProfile(p);
    pl3_.UploadSyncLighting(p, Profiles());
  }
}

void CPl3HidWnd::ResetDevice() {
  pl3_.SendCommand03();
  pl3_.Pause(kResetWaitMs);
}

win::LRESULT CPl3HidWnd::OnReadLayout(win::WPARAM, win::LPARAM) {
  SetTimer(kLayoutTimer, kLayoutTimerMs);
  return 1;
}

void CPl3HidWnd::OnTimer(win::UINT_PTR id) {
  // readingLayout_ keeps a re-entrant tick from starting a second read; every timer id still
  // reaches the base class below.
  if (id == kLayoutTimer && !readingLayout_) {
    readingLayout_ = true;
    ReadLayoutTick();
    readingLayout_ = false;
  }
  CHidWnd::OnTimer(id);
}

void CPl3HidWnd::ReadLayoutTick() {
  const std::optional<uint8_t> settings = pl3_.ReadSettings();
  // A failed read leaves the timer running, so the next tick tries again.
  if (!settings) return;
  const int32_t value = LayoutValue(*settings);
  WriteProfileLayout(Root(), value);
  // Until the configuration window exists, the timer keeps running and each tick writes the layout
  // value again.
  if (const win::HWND configuration = win::FindWindowW(kAgentCreationTitle)) {
    KillTimer(kLayoutTimer);
    win::PostMessageW(configuration, WM_AGENT_READ_LAYOUT, static_cast<win::WPARAM>(value), 0);
  }
}

void CPl3HidWnd::ReadModeFiles(std::u16string_view path) {
  std::optional<std::u16string> file(path);
  if (path.empty()) file = ModeFile(Profiles().Current().Name.view());
  // Without a usable profile there is no file: every value reads as its default.
  ReadModeFile(file ? Root() : SettingsRoot(), file.value_or(u""), mode_);
}

}  // namespace qm::pl3
