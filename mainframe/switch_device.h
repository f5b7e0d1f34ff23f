// CSwitchDevice: the installed devices as the main frame lists them. The list comes from the machine
// key "SOFTWARE\Brontell\GamingDevice\Quellmark" (one subkey per device) and each device's
// "config.ini"; the plugged state from the same key of the user; the current device is the one whose
// page the frame shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/core/fixed_text.h"
#include "platform/win/registry.h"

namespace qm {

inline constexpr std::u16string_view kDeviceListKey = u"SOFTWARE\\Brontell\\GamingDevice\\Quellmark";
inline constexpr size_t kDeviceTextChars = 260;

// One installed device; every text keeps at most 259 characters.
struct TAVRIX_DEVICE_INFO {
  FixedText<kDeviceTextChars> KeyName;  // the registry subkey's name: the device's identity
  FixedText<kDeviceTextChars> Dll;
  FixedText<kDeviceTextChars> Path;  // the folder of the device's page library
  FixedText<kDeviceTextChars> Name;
  int32_t Plug = 0;  // [Setting] Plug of the device's "config.ini"; 0 when absent
  FixedText<kDeviceTextChars> DeviceType;
  FixedText<kDeviceTextChars> SoftwareVersion;
  FixedText<kDeviceTextChars> FWVersion;  // [Setting] FWVersion of "config.ini"
};

// The user's plugged state of a device: the value DevicePlug of the user subkey, a 32-bit word from
// 0 (a longer value reads as 0) less 0x30 when it is 0x30 or more, so the one-character string "1"
// and the number 1 both read as 1. 0 when the key or the value is missing.
uint32_t ReadDevicePlug(std::u16string_view subKeyPath);

class CSwitchDevice {
 public:
  // Reads the list; the current index is 0.
  CSwitchDevice();
  // Records the current device's key name as ExitDeviceName of the user key.
  virtual ~CSwitchDevice();
  CSwitchDevice(const CSwitchDevice&) = delete;
  CSwitchDevice& operator=(const CSwitchDevice&) = delete;

  // Empties the list and reads it again (the current index stays). The registry's result.
  win::LSTATUS LoadDeviceList();
  // Index of the first device of exactly that key name, or -1.
  int32_t FindIndexByName(std::u16string_view name) const;
  // FindIndexByName; a found device becomes current.
  int32_t SelectByName(std::u16string_view name);
  // The plugged device (Plug from "config.ini") with the highest index from `index` up, or with the
  // lowest index from `index` down; -1 starts next to the current device. Empty when none.
  std::u16string GetNextDeviceName(int32_t index) const;
  std::u16string GetPrevDeviceName(int32_t index) const;
  // ReadDevicePlug of the device's user subkey.
  int32_t IsDevicePlugged(std::u16string_view name) const;
  // Key name and Path of the device at the index; empty outside the list.
  std::u16string GetDeviceKey(int32_t index) const;
  std::u16string GetDevicePath(int32_t index) const;
  void SaveExitDeviceName() const;

  const std::vector<TAVRIX_DEVICE_INFO>& Devices() const { return devices_; }
  int32_t CurrentIndex() const { return current_; }

 private:
  std::vector<TAVRIX_DEVICE_INFO> devices_;
  int32_t current_ = 0;
};

}  // namespace qm
