/*
 * Implements the agent's hidden window. Creation opens the device and fills the default profiles.
 * WindowProc routes plug notices, firmware-version requests, the device layer's requests and
 * model-specific messages. Plug states reach the settings through StorePlugState, which keeps a
 * value it failed to write and retries it on a timer. The destructor closes the driver before the
 * window is destroyed.
 */
#include "agents/core/hid_wnd.h"

#include <array>

#include "platform/win/debug_log.h"
#include "platform/win/window.h"

namespace qm {

CHidWnd::CHidWnd(const AgentModel& model, SettingsRoot root, std::u16string programFolder, win::Clock& clock,
                 std::unique_ptr<CUSBDriver> driver)
    : model_(model),
      driver_(std::move(driver)),
      stepPauseMs_(model.stepPauseMs),
      root_(std::move(root)),
      programFolder_(std::move(programFolder)),
      clock_(clock) {}

CHidWnd::~CHidWnd() {
  // The driver's callbacks end before the window they post to goes.
  if (driver_) driver_->CloseDevice();
  DestroyWindow();
}

win::BOOL CHidWnd::Create() {
  return CreateEx(0, kAgentCreationTitle, win::WS_POPUP, 1, 1, 1, 1, 0);
}

int CHidWnd::OnCreate(win::CREATESTRUCTW* create) {
  // A failed base creation returns before the device is opened or any profile is filled.
  if (CWnd::OnCreate(create) == -1) return -1;
  syncMessage_ = win::RegisterWindowMessageW(kSyncMessageName);
  mouseKey_.Open(kMouseRegistryKey);
  // The window takes the model's title before the device is opened and before the model hook runs.
  SetWindowTextW(model_.title);
  driver_->OpenDevice(m_hWnd);
  OnDeviceOpened();
  InitDefaultProfiles(profiles_, programFolder_);
  // Key functions pressed before the first request read the default entry's name.
  driver_->ProfileName().Set(profiles_.Current().Name.view());
  return 0;
}

void CHidWnd::ReloadProfileName() {
  ReloadCurrentProfileName(root_, profiles_);
  driver_->ProfileName().Set(profiles_.Current().Name.view());
}

LIGHTING_EFFECT_DATA CHidWnd::LoadLinkedEffect() {
  ReloadProfileName();
  return LoadCurrentLightingEffect(root_, profiles_);
}

void CHidWnd::NotifyProfileChanged() {
  if (const win::HWND frame = win::FindWindowW(kMainFrameTitle)) {
    win::PostMessageW(frame, WM_FRAME_PROFILE_CHANGED, kProfileChangedAll,
                      static_cast<win::LPARAM>(win::FindWindowW(model_.title)));
  }
}

void CHidWnd::StepPause() {
  // A zero pause skips the clock call entirely.
  if (stepPauseMs_ != 0) clock_.Sleep(win::Milliseconds(stepPauseMs_));
}

void CHidWnd::AnswerFirmwareVersion() {
  const uint16_t version = driver_->GetFirmwareVersion();
  // The same version goes to up to three windows; a title that no window has is skipped.
  for (std::u16string_view title : {kTorvelDlgTitle, kTorvelDlg2Title, kUpdaterTitle}) {
    if (const win::HWND target = win::FindWindowW(title)) {
      win::PostMessageW(target, WM_FIRMWARE_VERSION, version, model_.deviceKind);
    }
  }
}

win::LRESULT CHidWnd::OnDevicePlug(win::WPARAM wParam, win::LPARAM lParam) {
  // The device settles before its state is published; queued messages wait meanwhile.
  clock_.Sleep(win::Milliseconds(kPlugSettleMs));
  // Only lParam is recorded and stored; wParam is not read.
  lastPlugState_ = static_cast<int32_t>(lParam);
  StorePlugState(lastPlugState_);
  // OnCreate renamed this window to the model's title, so any window found under the creation
  // title is another one. It is told only the device kind.
  if (const win::HWND configuration = win::FindWindowW(kAgentCreationTitle)) {
    win::PostMessageW(configuration, WM_DEVICE_PLUG, static_cast<win::WPARAM>(model_.deviceKind), 0);
  }
  const uint16_t version = driver_->GetFirmwareVersion();
  // Only the first Torvel dialog gets the version here, whereas AnswerFirmwareVersion also tells
  // the second dialog and the updater.
  if (const win::HWND dialog = win::FindWindowW(kTorvelDlgTitle)) {
    win::PostMessageW(dialog, WM_FIRMWARE_VERSION, version, model_.deviceKind);
  }
  return 1;
}

void CHidWnd::StorePlugState(int32_t plugged) {
  // On success any pending retry is dropped and its timer killed; the timer runs only while
  // unsavedPlugState_ holds a value.
  if (WritePlugState(root_, model_.modelCode, plugged)) {
    if (unsavedPlugState_) KillTimer(kSettingsRetryTimer);
    unsavedPlugState_.reset();
    return;
  }
  win::DebugPrintf("plug state %d not stored; tried again in %u ms\n", plugged, kSettingsRetryMs);
  // The timer starts only on the first failure; a later failure just replaces the pending value.
  // So a plug followed by an unplug, both failing, retries only the unplug state on the one timer.
  if (!unsavedPlugState_) SetTimer(kSettingsRetryTimer, kSettingsRetryMs);
  unsavedPlugState_ = plugged;
}

win::LRESULT CHidWnd::WindowProc(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  switch (message) {
    case win::WM_TIMER:
      // Other timer ids fall through to the default processing. This one is consumed even when
      // nothing is pending.
      if (wParam != kSettingsRetryTimer) break;
      if (unsavedPlugState_) StorePlugState(*unsavedPlugState_);
      return 0;
    case WM_DEVICE_PLUG:
      return OnDevicePlug(wParam, lParam);
    case WM_FIRMWARE_VERSION:
      AnswerFirmwareVersion();
      // After answering, the message still goes on to the base WindowProc, as do the device
      // requests below.
      break;
    case WM_AGENT_LOAD_PROFILE:
    case WM_AGENT_APPLY_BUTTONS:
    case WM_AGENT_APPLY_PERFORMANCE:
    case WM_AGENT_SELECT_PROFILE:
    case WM_AGENT_RESET_DEVICE:
    case WM_AGENT_APPLY_PROFILE:
      OnDeviceRequest(message, wParam, lParam);
      break;
    default:
      // Only messages no case claims reach the model hook; a result returns at once, without the
      // base processing.
      if (const std::optional<win::LRESULT> result = OnModelMessage(message, wParam, lParam)) return *result;
      break;
  }
  return CWnd::WindowProc(message, wParam, lParam);
}

}  // namespace qm
