/*
 * Answers device-property and device-key requests from the DeviceNode that a device object points
 * to. IoGetDeviceProperty renders the chosen field as UTF-16 bytes, either one terminated text or
 * a double-terminated id list, and copies it out only when the caller's buffer fits.
 * IoOpenDeviceRegistryKey picks the node's driver key or the device key's "Device Parameters"
 * path, creates it when missing and opens it with ZwOpenKey. Both require passive level.
 */
#include "platform/kernel/device.h"

#include <cstring>

#include "platform/kernel/irql.h"
#include "platform/kernel/registry.h"

namespace {

// Each id is followed by a 0, and one more 0 ends the list: the ids A and BC become A, 0, B, C, 0,
// 0, which is 6 units or 12 bytes.
std::u16string MultiSz(const std::vector<std::u16string>& ids) {
  std::u16string text;
  for (const auto& id : ids) {
    text += id;
    text.push_back(0);
  }
  text.push_back(0);
  return text;
}

std::u16string Terminated(const std::u16string& text) { return text + std::u16string(1, u'\0'); }

}  // namespace

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT deviceObject, DEVICE_REGISTRY_PROPERTY deviceProperty, ULONG bufferLength,
                             PVOID propertyBuffer, PULONG resultLength) {
  qm::kernel::AssertIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceProperty");
  // Past this check resultLength is zeroed before anything else, so every later failure reports a
  // length of 0.
  if (!resultLength) return STATUS_INVALID_PARAMETER;
  *resultLength = 0;
  if (!deviceObject || !deviceObject->DeviceNode) return STATUS_INVALID_DEVICE_REQUEST;
  const qm::kernel::DeviceNode& node = *deviceObject->DeviceNode;
  std::u16string value;
  switch (deviceProperty) {
    case DevicePropertyHardwareID:
      if (node.hardwareIds.empty()) return STATUS_INVALID_DEVICE_REQUEST;
      value = MultiSz(node.hardwareIds);
      break;
    case DevicePropertyCompatibleIDs:
      if (node.compatibleIds.empty()) return STATUS_INVALID_DEVICE_REQUEST;
      value = MultiSz(node.compatibleIds);
      break;
    case DevicePropertyDeviceDescription:
    case DevicePropertyManufacturer:
    case DevicePropertyFriendlyName:
    case DevicePropertyEnumeratorName:
    case DevicePropertyDriverKeyName: {
      const std::u16string& text = deviceProperty == DevicePropertyDeviceDescription ? node.description
                                   : deviceProperty == DevicePropertyManufacturer    ? node.manufacturer
                                   : deviceProperty == DevicePropertyFriendlyName    ? node.friendlyName
                                   : deviceProperty == DevicePropertyEnumeratorName  ? node.enumeratorName
                                                                                     : node.driverKey;
      if (text.empty()) return STATUS_INVALID_DEVICE_REQUEST;
      value = Terminated(text);
      break;
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
  // The count includes every terminator; an enumerator name of USB is 4 units, so 8 bytes.
  ULONG bytes = static_cast<ULONG>(value.size() * sizeof(char16_t));
  *resultLength = bytes;
  // resultLength is already set, so a caller can size a buffer from it and call again; a null
  // buffer counts as too small even with a large bufferLength.
  if (bufferLength < bytes || !propertyBuffer) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(propertyBuffer, value.data(), bytes);
  return STATUS_SUCCESS;
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT deviceObject, ULONG devInstKeyType, ACCESS_MASK desiredAccess,
                                 HANDLE* deviceRegKey) {
  qm::kernel::AssertIrqlAtMost(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey");
  if (!deviceRegKey) return STATUS_INVALID_PARAMETER;
  *deviceRegKey = nullptr;
  if (!deviceObject || !deviceObject->DeviceNode) return STATUS_INVALID_DEVICE_REQUEST;
  std::u16string path;
  // The driver bit is tested first, so a mask with both bits opens the driver key.
  if (devInstKeyType & PLUGPLAY_REGKEY_DRIVER) path = deviceObject->DeviceNode->driverKey;
  else if (devInstKeyType & PLUGPLAY_REGKEY_DEVICE)
    path = deviceObject->DeviceNode->deviceKey.empty() ? std::u16string()
                                                       : deviceObject->DeviceNode->deviceKey + u"\\Device Parameters";
  else return STATUS_INVALID_PARAMETER;
  // The key is created first so that the ZwOpenKey below finds it.
  if (path.empty() || !qm::kernel::RegistryCreateKeyPath(path)) return STATUS_INVALID_DEVICE_REQUEST;
  // Both lengths are in bytes and count no terminator.
  UNICODE_STRING name{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2), path.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  return ZwOpenKey(deviceRegKey, desiredAccess, &attributes);
}
