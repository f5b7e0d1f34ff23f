// Device objects as far as the driver's settings need them: the Plug and Play node behind a device
// (hardware ids, descriptions, its registry keys), device properties and the device's registry keys.
#pragma once

#include <string>
#include <vector>

#include "platform/kernel/nt_types.h"
#include "platform/kernel/objects.h"

namespace qm::kernel {

// What Plug and Play knows about one device; shared by every device object of its stack.
struct DeviceNode {
  std::vector<std::u16string> hardwareIds;    // most specific first
  std::vector<std::u16string> compatibleIds;
  std::u16string description;
  std::u16string manufacturer;
  std::u16string friendlyName;
  std::u16string enumeratorName;              // "USB"
  std::u16string driverKey;                   // "\Registry\Machine\...\Control\Class\{...}\0000"
  std::u16string deviceKey;                   // "\Registry\Machine\...\Enum\USB\VID_...\..."
};

}  // namespace qm::kernel

struct DRIVER_OBJECT;

// The fields of a device object that the driver and its stand-ins use.
struct DEVICE_OBJECT {
  SHORT Type;
  USHORT Size;
  LONG ReferenceCount;
  DRIVER_OBJECT* DriverObject;
  DEVICE_OBJECT* NextDevice;
  DEVICE_OBJECT* AttachedDevice;
  PVOID DeviceExtension;
  ULONG Flags;
  ULONG Characteristics;
  ULONG DeviceType;
  CCHAR StackSize;
  qm::kernel::DeviceNode* DeviceNode;  // the device's node (not owned); null for a non-PnP device
};
using PDEVICE_OBJECT = DEVICE_OBJECT*;

enum DEVICE_REGISTRY_PROPERTY {
  DevicePropertyDeviceDescription = 0,
  DevicePropertyHardwareID = 1,
  DevicePropertyCompatibleIDs = 2,
  DevicePropertyDriverKeyName = 7,
  DevicePropertyManufacturer = 8,
  DevicePropertyFriendlyName = 9,
  DevicePropertyEnumeratorName = 15,
};

inline constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;
inline constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;
inline constexpr ULONG PLUGPLAY_REGKEY_CURRENT_HWPROFILE = 4;  // accepted; there is one profile

// Texts as terminated UTF-16, id lists as REG_MULTI_SZ (each id terminated, then an empty one).
// resultLength receives the size needed; a buffer too short: STATUS_BUFFER_TOO_SMALL, nothing
// stored. No node or an unset text: STATUS_INVALID_DEVICE_REQUEST; another property: STATUS_INVALID_PARAMETER.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT deviceObject, DEVICE_REGISTRY_PROPERTY deviceProperty, ULONG bufferLength,
                             PVOID propertyBuffer, PULONG resultLength);
// Opens (creating when missing) the device's driver (software) key or its device key's
// "Device Parameters" subkey. STATUS_INVALID_DEVICE_REQUEST for a device without a node or key.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT deviceObject, ULONG devInstKeyType, ACCESS_MASK desiredAccess,
                                 HANDLE* deviceRegKey);
