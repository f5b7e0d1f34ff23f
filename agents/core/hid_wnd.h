// CHidWnd: the agent's hidden mailbox window. Other programs find it by the model's title and send it
// the suite's private requests; it owns the device connection and answers the firmware-version
// request and the plug notices. A model's device layer derives from it for its profile requests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agents/core/agent_model.h"
#include "agents/core/lighting.h"
#include "agents/core/profile_store.h"
#include "agents/core/settings.h"
#include "agents/core/usb_driver.h"
#include "platform/win/afx.h"
#include "platform/win/clock.h"

namespace qm {

class CHidWnd : public win::CWnd {
 public:
  // driver: the model's connection, made by the device layer; owned from now on.
  CHidWnd(const AgentModel& model, SettingsRoot root, std::u16string programFolder, win::Clock& clock,
          std::unique_ptr<CUSBDriver> driver);
  ~CHidWnd() override;

  // The hidden popup (1 x 1 at (1, 1), no parent) under the common creation title; OnCreate renames
  // it to the model's title. FALSE when the window could not be made.
  win::BOOL Create();

  // Waits 3000 ms on the clock, stores and publishes the plug state, then tells the configuration
  // window and "BrontellTorvelDlg". Returns 1. A plug state that cannot be stored now is stored
  // later, on kSettingsRetryTimer, unless a newer one replaces it.
  win::LRESULT OnDevicePlug(win::WPARAM wParam, win::LPARAM lParam);
  // Posts WM_FIRMWARE_VERSION (version, device kind) to each answer window that exists.
  void AnswerFirmwareVersion();

  // Reloads "CurrentProfileName" into the profile table and hands it to the key functions.
  void ReloadProfileName();
  // Reloads the profile name and loads the profile's linked lighting effect (Synchronize 0: none).
  LIGHTING_EFFECT_DATA LoadLinkedEffect();
  // After a whole-profile apply: WM_FRAME_PROFILE_CHANGED (255, the window under the model's title)
  // to the main frame, when it runs.
  void NotifyProfileChanged();

  CUSBDriver& Driver() { return *driver_; }
  PROFILE_TABLE& Profiles() { return profiles_; }
  const SettingsRoot& Root() const { return root_; }
  // The agent's program folder, ending with a separator (where "Strings.xml" and the default profile
  // pictures live).
  const std::u16string& ProgramFolder() const { return programFolder_; }
  const AgentModel& Model() const { return model_; }
  win::Clock& Clock() const { return clock_; }
  // The lParam of the last WM_DEVICE_PLUG handled.
  int32_t LastPlugState() const { return lastPlugState_; }
  // The id of "ZULO_DEV_SYNC" (no handler uses it).
  win::UINT SyncMessage() const { return syncMessage_; }
  const CRegistryKey& MouseKey() const { return mouseKey_; }

 protected:
  int OnCreate(win::CREATESTRUCTW* create) override;
  win::LRESULT WindowProc(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) override;
  // A private request of the device layer (0x504 ... 0x50F); the default ignores it. The message
  // then gets the platform's default processing.
  virtual void OnDeviceRequest(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {}
  // Any other message the core has no handler for: a model routes its further numbers here. A
  // result ends the message's processing with it; nothing gives the message the platform's
  // default processing. The default takes none.
  virtual std::optional<win::LRESULT> OnModelMessage(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
    return std::nullopt;
  }
  // OnCreate calls it right after opening the device, before the default profiles are filled (the
  // device is not ready yet: commands sent here are skipped by the write discipline).
  virtual void OnDeviceOpened() {}
  // The step pause between command groups, on the clock.
  void StepPause();

 private:
  // Stores the plug state, or keeps it for kSettingsRetryTimer.
  void StorePlugState(int32_t plugged);

  const AgentModel& model_;
  win::UINT syncMessage_ = 0;
  std::unique_ptr<CUSBDriver> driver_;
  CRegistryKey mouseKey_;
  uint32_t stepPauseMs_;
  int32_t lastPlugState_ = 0;
  std::optional<int32_t> unsavedPlugState_;  // waiting for kSettingsRetryTimer
  SettingsRoot root_;
  std::u16string programFolder_;
  win::Clock& clock_;
  PROFILE_TABLE profiles_;
};

}  // namespace qm
