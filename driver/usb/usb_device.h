// IUsbDevice: the driver's gateway to the USB stack (descriptors, synchronous URBs, IRPs for the
// lower device, port status and cycle, the bus's frame counter, device identification), answered by
// the adapter object. Beside it the bounded descriptor helpers the adapter and the device classes
// share: string descriptors, the product-string identification and the interfaces to select.
#pragma once

#include "platform/kernel/wdm.h"
#include "platform/usb/usbd_lib.h"

inline constexpr GUID IID_IUsbDevice = {0x4E0BFAF2, 0x66CC, 0x40AC, {0x82, 0x03, 0xC3, 0xC4, 0xD0, 0x8C, 0xD4, 0xFF}};

// Time a synchronous URB may take before it is cancelled (100 ns units, relative).
inline constexpr LONGLONG USB_URB_TIMEOUT = -5000000;

class IUsbDevice : public IUnknown {
 public:
  // The whole configuration descriptor read at start; its wTotalLength is the bytes received.
  virtual PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() = 0;
  virtual USBD_CONFIGURATION_HANDLE GetConfigurationHandle() = 0;
  // bInterfaceNumber of the AudioControl interface.
  virtual BYTE GetControlInterfaceNumber() = 0;
  // Sets or clears the flag that gates every USB request; STATUS_SUCCESS.
  virtual NTSTATUS SetDeviceReady(BOOLEAN ready) = 0;
  // Sends the IRP to the lower device object.
  virtual NTSTATUS CallLowerDriver(PIRP irp) = 0;
  // Submits the URB and waits for it; cancelled after USB_URB_TIMEOUT. STATUS_UNSUCCESSFUL while the
  // device is not ready; STATUS_INSUFFICIENT_RESOURCES without an IRP. Passive level.
  virtual NTSTATUS SubmitUrb(PURB urb) = 0;
  // The bus's frame counter (1 ms frames) into *frame; 0 there when the bus cannot tell.
  virtual NTSTATUS QueryBusTime(PULONG frame) = 0;
  // An IRP with a location for every device of the stack and one for the adapter; null when out of memory.
  virtual PIRP AllocateIrp() = 0;
  virtual NTSTATUS FreeIrp(PIRP irp) = 0;
  virtual BYTE IsHighSpeed() = 0;
  // TRUE when the device is gone (not ready); asks the port while it is ready. Passive level.
  virtual BOOLEAN CheckPortStatus() = 0;
  // Cycles the port once in the object's life and marks the device gone; TRUE.
  virtual BOOLEAN CyclePort() = 0;
  virtual PDEVICE_OBJECT GetLowerDeviceObject() = 0;
  // Active streams (selective suspend waits for none); the new count.
  virtual LONG AddStreamRef() = 0;
  virtual LONG ReleaseStreamRef() = 0;
  // Finds the AudioControl interface and creates the matching device object.
  virtual NTSTATUS IdentifyDevice() = 0;
};
using PUSBDEVICE = IUsbDevice*;

// What the product-string probe (string 0x50, else 0x32) makes of a protocol-0 device.
enum class UacDeviceKind { Uac1, Uac2, Q1A2, Q1A1, Q1A3, Q1B1 };

// The characters of a string descriptor: bounded by its bLength, the bytes received and the buffer;
// 0 characters (and *chars null) when it is shorter than its header or not a string descriptor.
ULONG StringDescriptorChars(const UCHAR* buffer, ULONG received, ULONG bufferBytes, const char16_t** chars);
// The device kind a probe string names (Uac1 for anything unknown).
UacDeviceKind ClassifyProbeString(const char16_t* chars, ULONG count);
// True when the string's first characters are text (ASCII).
bool StringStartsWith(const char16_t* chars, ULONG count, const char* text);

// The interface descriptors with alternate setting 0 for interface numbers 0, 1, 2 … until
// bNumInterfaces were found or no number is left, into list (capacity entries, the last one left
// empty as the end); the number found.
ULONG CollectFirstSettings(PUSB_CONFIGURATION_DESCRIPTOR configuration, PUSBD_INTERFACE_LIST_ENTRY list,
                           ULONG capacity);

// GET_DESCRIPTOR through the device's SubmitUrb (URB from non-paged pool, tag); received gets the bytes.
NTSTATUS UsbGetDescriptor(PUSBDEVICE usb, UCHAR type, UCHAR index, USHORT language, PVOID buffer, ULONG bytes,
                          PULONG received, ULONG tag);
// A vendor or class control request through SubmitUrb: function is URB_FUNCTION_VENDOR_* or
// URB_FUNCTION_CLASS_*; in: device to host (short transfers allowed). received gets the bytes moved.
NTSTATUS UsbControlRequest(PUSBDEVICE usb, USHORT function, bool in, UCHAR request, USHORT value, USHORT index,
                           PVOID buffer, ULONG bytes, PULONG received, ULONG tag);
