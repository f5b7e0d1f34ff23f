/*
 * Bounded helpers over USB descriptors and synchronous requests: string descriptors are cut to
 * what both the descriptor and the transfer allow, probe strings are matched against fixed
 * prefixes, the setting-0 interfaces of a configuration are gathered into an end-marked list, and
 * each GET_DESCRIPTOR or vendor/class request is built in its own non-paged URB that is freed once
 * SubmitUrb returns.
 */
#include "driver/usb/usb_device.h"

#include <algorithm>
#include <cstring>

ULONG StringDescriptorChars(const UCHAR* buffer, ULONG received, ULONG bufferBytes, const char16_t** chars) {
  *chars = nullptr;
  if (!buffer) return 0;
  // The descriptor is trusted only as far as it was received and fits the buffer.
  const ULONG bytes = std::min({static_cast<ULONG>(buffer[0]), received, bufferBytes});
  if (bytes < 2 || received < 2 || buffer[1] != USB_STRING_DESCRIPTOR_TYPE) return 0;
  *chars = reinterpret_cast<const char16_t*>(buffer + 2);
  return (bytes - 2) / 2;
}

bool StringStartsWith(const char16_t* chars, ULONG count, const char* text) {
  const size_t length = std::strlen(text);
  if (!chars || count < length) return false;
  for (size_t i = 0; i < length; ++i)
    if (chars[i] != static_cast<char16_t>(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

UacDeviceKind ClassifyProbeString(const char16_t* chars, ULONG count) {
  // This test compares fixed character values and runs before the prefix tests, so a string that
  // passes it is Q1A2 whatever follows.
  if (chars && count >= 3 && chars[0] == 0x000B && chars[1] == 0x0005 && chars[2] == u'P') return UacDeviceKind::Q1A2;
  if (StringStartsWith(chars, count, "Q1A1")) return UacDeviceKind::Q1A1;
  if (StringStartsWith(chars, count, "Q1A3")) return UacDeviceKind::Q1A3;
  if (StringStartsWith(chars, count, "QZA132")) return UacDeviceKind::Q1B1;
  // A null or empty string, or any other prefix, falls back to Uac1.
  return UacDeviceKind::Uac1;
}

ULONG CollectFirstSettings(PUSB_CONFIGURATION_DESCRIPTOR configuration, PUSBD_INTERFACE_LIST_ENTRY list,
                           ULONG capacity) {
  if (!configuration || !list || capacity == 0) return 0;
  // One entry is held back for the end marker: with capacity 4 and bNumInterfaces 5, at most 3 are
  // found and list[3] is the end.
  const ULONG wanted = std::min<ULONG>(configuration->bNumInterfaces, capacity - 1);
  ULONG found = 0;
  // Interface numbers are one byte: the walk ends there even when some number is missing.
  for (ULONG number = 0; number <= 0xFF && found < wanted; ++number) {
    PUSB_INTERFACE_DESCRIPTOR descriptor =
        USBD_ParseConfigurationDescriptorEx(configuration, configuration, static_cast<LONG>(number), 0, -1, -1, -1);
    // Numbers without a setting-0 descriptor are skipped, so the found entries stay contiguous.
    if (descriptor) list[found++] = {descriptor, nullptr};
  }
  list[found] = {nullptr, nullptr};
  return found;
}

NTSTATUS UsbGetDescriptor(PUSBDEVICE usb, UCHAR type, UCHAR index, USHORT language, PVOID buffer, ULONG bytes,
                          PULONG received, ULONG tag) {
  if (received) *received = 0;
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), tag));
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(urb, 0, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
  UsbBuildGetDescriptorRequest(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, index, language, buffer, nullptr,
                               bytes, nullptr);
  NTSTATUS status = usb->SubmitUrb(urb);
  if (received && NT_SUCCESS(status))
    *received = std::min(urb->UrbControlDescriptorRequest.TransferBufferLength, bytes);
  ExFreePoolWithTag(urb, tag);
  return status;
}

NTSTATUS UsbControlRequest(PUSBDEVICE usb, USHORT function, bool in, UCHAR request, USHORT value, USHORT index,
                           PVOID buffer, ULONG bytes, PULONG received, ULONG tag) {
  if (received) *received = 0;
  constexpr USHORT size = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, tag));
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(urb, 0, size);
  // OUT requests pass no flags, so a short transfer is allowed only when reading.
  UsbBuildVendorRequest(urb, function, size, in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0, 0, request,
                        value, index, buffer, nullptr, bytes, nullptr);
  NTSTATUS status = usb->SubmitUrb(urb);
  if (received && NT_SUCCESS(status))
    *received = std::min(urb->UrbControlVendorClassRequest.TransferBufferLength, bytes);
  ExFreePoolWithTag(urb, tag);
  return status;
}
