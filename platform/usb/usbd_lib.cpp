/*
 * Parses raw configuration bytes and builds select-configuration URBs for the USB driver library.
 * The anonymous Walk template steps through a bounded buffer one descriptor at a time and returns
 * the first one a predicate accepts. USBD_ParseDescriptors and USBD_ParseConfigurationDescriptorEx
 * are two predicates over that walk. USBD_CreateConfigurationRequestEx sizes a URB from an
 * interface list, allocates it zeroed from non-paged pool and points each list entry at its record
 * inside. UsbdStatusToNtStatus folds USBD completion codes into NTSTATUS values.
 */
#include "platform/usb/usbd_lib.h"

#include "platform/kernel/pool.h"

namespace {

// Pool tag charged for each URB that USBD_CreateConfigurationRequestEx allocates.
constexpr ULONG kUsbdTag = PoolTag("UsbD");

// The bytes of the buffer from start on, walked descriptor by descriptor; null when start lies
// outside, or at the first descriptor that is too short or runs past the end.
template <typename Match>
PUSB_COMMON_DESCRIPTOR Walk(PVOID buffer, ULONG totalLength, PVOID start, Match match) {
  if (!buffer || !start) return nullptr;
  auto* begin = static_cast<UCHAR*>(buffer);
  auto* end = begin + totalLength;
  auto* p = static_cast<UCHAR*>(start);
  // Start must lie in [begin, end). Start equal to end is rejected, so starting just past the last
  // descriptor yields null rather than an empty walk.
  if (p < begin || p >= end) return nullptr;
  // The loop needs at least bLength and bDescriptorType left. A single trailing byte ends the walk
  // with null.
  while (end - p >= 2) {
    auto* d = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(p);
    // A bLength of 0 would never advance p, and one below 2 cannot hold the header. A length past
    // the end is refused before anything reads it: with 9 bytes left and bLength 12 the walk
    // returns null.
    if (d->bLength < 2 || d->bLength > end - p) return nullptr;
    // The predicate only ever sees descriptors that lie wholly inside the buffer. It may read
    // bLength bytes but must check bLength before casting to a larger record.
    if (match(d)) return d;
    p += d->bLength;
  }
  return nullptr;
}

// -1 is the wildcard. The byte is promoted to LONG, so any other wanted value outside 0..255 never
// matches.
bool Matches(LONG wanted, UCHAR value) { return wanted == -1 || wanted == value; }

}  // namespace

// Any success code returns STATUS_SUCCESS before the switch. Unlisted failures fall to
// STATUS_UNSUCCESSFUL.
NTSTATUS UsbdStatusToNtStatus(USBD_STATUS status) {
  if (USBD_SUCCESS(status)) return STATUS_SUCCESS;
  switch (status) {
    case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE: return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PIPE_HANDLE: return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_NOT_SUPPORTED: return STATUS_NOT_SUPPORTED;
    case USBD_STATUS_ERROR_BUSY: return STATUS_DEVICE_BUSY;
    case USBD_STATUS_NO_BANDWIDTH: return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_TIMEOUT: return STATUS_IO_TIMEOUT;
    default: return STATUS_UNSUCCESSFUL;
  }
}

PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength, PVOID startPosition,
                                             LONG descriptorType) {
  // -1 here is compared like any type and never matches, so this parser has no wildcard.
  return Walk(descriptorBuffer, totalLength, startPosition,
              [&](PUSB_COMMON_DESCRIPTOR d) { return d->bDescriptorType == descriptorType; });
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                                              PVOID startPosition, LONG interfaceNumber,
                                                              LONG alternateSetting, LONG interfaceClass,
                                                              LONG interfaceSubClass, LONG interfaceProtocol) {
  if (!configurationDescriptor) return nullptr;
  // The bound is the descriptor's own wTotalLength, so the caller must hold the whole
  // configuration in memory, not just its 9-byte header. Starting at the header itself is fine,
  // since type 0x02 never matches.
  auto* found = Walk(configurationDescriptor, configurationDescriptor->wTotalLength, startPosition,
                     [&](PUSB_COMMON_DESCRIPTOR d) {
                       // The length test stops a truncated descriptor, say one with bLength 5,
                       // from having its class and protocol bytes read beyond it.
                       if (d->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE ||
                           d->bLength < sizeof(USB_INTERFACE_DESCRIPTOR))
                         return false;
                       auto* i = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
                       return Matches(interfaceNumber, i->bInterfaceNumber) &&
                              Matches(alternateSetting, i->bAlternateSetting) &&
                              Matches(interfaceClass, i->bInterfaceClass) &&
                              Matches(interfaceSubClass, i->bInterfaceSubClass) &&
                              Matches(interfaceProtocol, i->bInterfaceProtocol);
                     });
  return reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(found);
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList) {
  if (!configurationDescriptor || !interfaceList) return nullptr;
  auto* begin = reinterpret_cast<UCHAR*>(configurationDescriptor);
  auto* end = begin + configurationDescriptor->wTotalLength;
  // The size begins with the URB bytes that come before the interface array.
  size_t size = offsetof(_URB_SELECT_CONFIGURATION, Interface);
  size_t count = 0;
  for (PUSBD_INTERFACE_LIST_ENTRY e = interfaceList; e->InterfaceDescriptor; ++e, ++count) {
    auto* d = reinterpret_cast<UCHAR*>(e->InterfaceDescriptor);
    // With wTotalLength 25 and a descriptor at offset 20, only 5 bytes remain, so the call returns
    // null. Nothing has been allocated yet at that point.
    if (d < begin || end - d < static_cast<ptrdiff_t>(sizeof(USB_INTERFACE_DESCRIPTOR))) return nullptr;
    size += GET_USBD_INTERFACE_SIZE(e->InterfaceDescriptor->bNumEndpoints);
  }
  // An empty list still gets room for one interface record, as the URB's layout has it.
  if (count == 0) size += sizeof(USBD_INTERFACE_INFORMATION);
  // Hdr.Length is a USHORT, so a larger size is refused rather than truncated.
  if (size > 0xFFFF) return nullptr;
  // Zeroed memory leaves every field this function does not set at zero.
  auto* urb = static_cast<PURB>(ExAllocatePoolZero(NonPagedPool, size, kUsbdTag));
  if (!urb) return nullptr;
  UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), configurationDescriptor);
  // Records are laid back to back, each advanced by its Length. This is the same sum the first
  // loop computed, so writes stay inside the allocation.
  auto* record = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
  for (PUSBD_INTERFACE_LIST_ENTRY e = interfaceList; e->InterfaceDescriptor; ++e) {
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(record);
    const USB_INTERFACE_DESCRIPTOR& d = *e->InterfaceDescriptor;
    info->Length = GET_USBD_INTERFACE_SIZE(d.bNumEndpoints);
    info->InterfaceNumber = d.bInterfaceNumber;
    info->AlternateSetting = d.bAlternateSetting;
    info->NumberOfPipes = d.bNumEndpoints;
    PUSBD_PIPE_INFORMATION pipes = info->Pipes;  // NumberOfPipes records follow the header
    // Only these two pipe fields are written. The rest stay zero from the allocation.
    for (ULONG p = 0; p < d.bNumEndpoints; ++p) {
      pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
      pipes[p].PipeFlags = 0;
    }
    // The pointer aims into the URB and lives only as long as the URB does.
    e->Interface = info;
    record += info->Length;
  }
  return urb;
}

void USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION versionInformation) {
  if (!versionInformation) return;
  // Both values are fixed and do not depend on the device or the bus.
  versionInformation->USBDI_Version = 0x600;
  versionInformation->Supported_USB_Version = 0x200;
}
