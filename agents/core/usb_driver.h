// CUSBDriver: an agent's connection to its device. It selects the device through HidDevice, keeps
// the list of open collections, tells the agent window when the device arrives or goes, receives the
// input reports and writes the device's reports under the write discipline: nothing is written
// (and nothing paused) while the device is not ready, every write or read is followed by the
// model's write pause on the clock. The device layer of a model derives from it for its encoders
// and its input decoder.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "agents/core/agent_model.h"
#include "agents/core/key_function_runner.h"
#include "agents/core/settings.h"
#include "platform/hid/hid_device.h"
#include "platform/win/afx.h"
#include "platform/win/clock.h"
#include "platform/win/desktop_services.h"

namespace qm {

// One open HID collection, as WM_HID_NOTIFY describes it.
struct DEVICE_STATE {
  uint32_t State = 0;      // 1 opened, 0 closed
  uint32_t DeviceId = 0;   // collection id, low 16 bits
  uint32_t Usage = 0;      // usage in the high 16 bits
  uint32_t UsagePage = 0;  // usage page in the low 16 bits

  uint16_t CollectionId() const { return static_cast<uint16_t>(DeviceId & 0xFFFF); }
  hid::HidUsage UsagePair() const {
    return {static_cast<uint16_t>(Usage >> 16), static_cast<uint16_t>(UsagePage & 0xFFFF)};
  }
  friend bool operator==(const DEVICE_STATE&, const DEVICE_STATE&) = default;
};

// What the connection is handed by `main` or the test; all borrowed, outliving the connection.
struct DriverServices {
  hid::HidDevice& device;
  win::Clock& clock;
  win::DesktopServices desktop;
};

class CUSBDriver : public win::CWnd {
 public:
  // Creates the connection's own hidden window (the target of WM_HID_NOTIFY) on the calling thread.
  // root: the settings root the key functions read their profile from.
  CUSBDriver(const AgentModel& model, DriverServices services, SettingsRoot root);
  // Stops monitoring and drops the input callback before anything of the object goes.
  ~CUSBDriver() override;

  // Filter, input callback, then monitoring with notices to this connection's window; the
  // arrival and removal notices (WM_DEVICE_PLUG) go to notifyWindow. True when monitoring started.
  bool OpenDevice(win::HWND notifyWindow);
  // Stops monitoring and drops the input callback; no callback runs after it returns. Derived
  // classes call it first in their destructor.
  void CloseDevice();

  // The collection to write to: kind 1 the data collection, any other kind the command collection;
  // the last listed entry when neither is listed, 0 with an empty list.
  uint16_t GetCollectionId(int kind) const;
  // The device's collections are all open: commands may go out.
  bool IsReady() const { return ready_.load(); }
  // The monitor's handle (0 when not monitoring); kept apart from the ready state.
  uint32_t MonitorHandle() const { return monitor_; }
  // Where OpenDevice sends the arrival and removal notices (0 before the first OpenDevice).
  win::HWND NotifyWindow() const { return notifyWindow_; }
  std::vector<DEVICE_STATE> Collections() const;
  // HidDevice_GetFirmwareVersion, low 16 bits.
  uint16_t GetFirmwareVersion();

  // The write discipline: each returns false (nothing) without writing or pausing while not ready;
  // else the transfer goes out and the write pause follows, whatever the transfer's result.
  bool WriteCommand(std::span<const uint8_t> report);  // to the command collection
  // The same with the caller's pause after the write in place of the model's (0: none).
  bool WriteCommand(std::span<const uint8_t> report, uint32_t pauseMs);
  bool WriteDataRow(std::span<const uint8_t> row);     // to the data collection
  // A 16-byte report of the headset (HidDevice_SendReport) to the command collection.
  bool SendReport(std::span<const uint8_t> report);
  // Reads from the command collection into buffer (buffer[0] the report id on entry). The reply's
  // length as the device answered it; nothing when the read failed or the device is not ready.
  // A reply shorter than the buffer leaves the rest of the buffer as it was.
  std::optional<size_t> ReadCommandReport(std::span<uint8_t> buffer);
  // One more write pause with no transfer (only while ready).
  bool ExtraWritePause();
  // A wait on the clock that is part of a device exchange (only while ready).
  bool DeviceWait(uint32_t milliseconds);
  // A pause on the clock whatever the connection's state (the apply sequences' step pauses).
  void Pause(uint32_t milliseconds);

  // A WM_HID_NOTIFY record, handled as the window thread handles a notice; returns 1 when an entry
  // was updated in place (no default processing), else 0.
  win::LRESULT OnHidNotify(const DEVICE_STATE& record);

  // The key functions of the current profile bound to a device key (runs on the HID thread).
  void ExecuteKeyFunction(uint8_t key);
  // Level or mute of the default endpoint (CKeyFunctionRunner::SystemVolumeControl).
  int SystemVolumeControl(float value, int32_t flow);
  // The profile name the key functions read; the window thread sets it at every reload.
  ProfileNameSnapshot& ProfileName() { return profileName_; }
  CKeyFunctionRunner& KeyFunctions() { return runner_; }
  const DriverServices& Services() const { return services_; }
  const AgentModel& Model() const { return model_; }
  // The settings root the key functions and the key table read.
  const SettingsRoot& KeyFunctionRoot() const { return root_; }

 protected:
  // Every input report (on the library's thread). The default does nothing.
  virtual void OnInputReport(std::span<const uint8_t> report, uint32_t collectionId) {}
  // The device's collections have just all opened (before WM_DEVICE_PLUG goes out).
  virtual void OnDeviceReady() {}

  win::LRESULT WindowProc(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) override;

 private:
  void ResetConnection();

  const AgentModel& model_;
  DriverServices services_;
  SettingsRoot root_;
  ProfileNameSnapshot profileName_;
  CKeyFunctionRunner runner_;

  mutable std::mutex listMutex_;
  std::vector<DEVICE_STATE> list_;
  std::atomic<bool> ready_{false};
  uint32_t monitor_ = 0;
  win::HWND notifyWindow_ = 0;

  // Notices from the library thread wait here; WM_HID_NOTIFY only wakes the window, so a stray
  // 0x502 from elsewhere carries nothing.
  std::mutex noticeMutex_;
  std::deque<DEVICE_STATE> notices_;
};

}  // namespace qm
