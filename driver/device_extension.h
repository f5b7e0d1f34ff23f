// DeviceExtension: the adapter device's extension. Port-class's reserved area comes first
// (PORT_CLASS_DEVICE_EXTENSION_SIZE bytes), then the driver's own record, which AddDevice zeroes.
#pragma once

#include "driver/adapter_common.h"
#include "driver/stream_names.h"

// Subdevices named so far, per StreamNameTable index (room for more than the table's 19).
inline constexpr ULONG DEVICE_NAME_COUNTERS = 22;

struct DeviceExtension {
  PADAPTERCOMMON adapter;           // counted; set when StartDevice succeeded
  PDEVICE_OBJECT functionalDevice;  // this device
  PDEVICE_OBJECT lowerDevice;       // referenced until IRP_MN_REMOVE_DEVICE
  PDEVICE_OBJECT physicalDevice;
  BYTE renderCounters[DEVICE_NAME_COUNTERS];
  BYTE captureCounters[DEVICE_NAME_COUNTERS];
  BYTE asioRegistered;
  UNICODE_STRING asioLink;
  BYTE asioEnabled;
  BYTE enumRegistered;
  UNICODE_STRING enumLink;
  BYTE enumEnabled;
  KMUTEX deviceLock;  // serialises the destruction of the wave miniports
};

// The driver's record of an adapter device, or null for a device without an extension.
inline DeviceExtension* DeviceExtensionOf(PDEVICE_OBJECT deviceObject) {
  if (!deviceObject || !deviceObject->DeviceExtension) return nullptr;
  return reinterpret_cast<DeviceExtension*>(static_cast<UCHAR*>(deviceObject->DeviceExtension) +
                                            PORT_CLASS_DEVICE_EXTENSION_SIZE);
}
