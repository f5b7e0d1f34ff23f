// The driver's frame towards the system and port-class: the entry point, the adapter's AddDevice
// and StartDevice, and the Plug and Play, create, close and device-control dispatch that the
// driver takes over from port-class.
#pragma once

#include "driver/adapter_common.h"

// The driver's entry: needs a system of at least 0x05010000; registers AddDevice with port-class
// and takes over IRP_MJ_PNP, IRP_MJ_CREATE, IRP_MJ_CLOSE and IRP_MJ_DEVICE_CONTROL.
NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPathName);

// What StartDevice calls to make the adapter object: its non-delegating IUnknown with one
// reference in *unknown. context is the one given with the creator.
using PFNNEWADAPTERCOMMON = NTSTATUS (*)(PVOID context, PUNKNOWN* unknown, PUNKNOWN outerUnknown, POOL_TYPE poolType);
// Sets the adapter creator of every later StartDevice (null: none, StartDevice fails with
// STATUS_NO_SUCH_DEVICE). The host or test that loads the driver picks the device this way.
void SetAdapterCreator(PFNNEWADAPTERCOMMON creator, PVOID context);

// The interface classes the adapter registers on its physical device, reference strings
// "QZEnumPrivateInterface" and "QZASIOPrivateInterface".
inline constexpr GUID KSCATEGORY_QZ_ENUM_PRIVATE = {0x04A855A0, 0x18C3, 0x4FC3, {0x8F, 0x6D, 0x75, 0x5B, 0x8A, 0x87, 0xA4, 0x15}};
inline constexpr GUID GUID_QZ_ASIO_PRIVATE_INTERFACE = {0x5F3C22C8, 0xDF9D, 0x4533, {0xBA, 0x46, 0x98, 0xD8, 0x48, 0x43, 0xFE, 0x3E}};
// Subdevices an adapter device may hold.
inline constexpr ULONG MAX_SUBDEVICES = 20;

// A miniport's creator: its non-delegating IUnknown with one reference in *unknown.
using PFNCREATEMINIPORT = NTSTATUS (*)(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType);
// Creates a port of the class and a miniport with the creator, binds them (IPort::Init with the
// adapter) and registers the subdevice under the miniport's name (IMiniportInfo). outPortUnknown
// (may be null) receives the port with a reference; outMiniportUnknown the miniport without one
// (the port holds it). No creator: STATUS_INVALID_PARAMETER; any failure releases what was made.
NTSTATUS InstallSubdevice(PDEVICE_OBJECT deviceObject, PIRP irp, REFCLSID portClassId, REFCLSID miniportClassId,
                          PFNCREATEMINIPORT miniportCreate, PUNKNOWN unknownAdapter, PUNKNOWN* outPortUnknown,
                          PUNKNOWN* outMiniportUnknown);
