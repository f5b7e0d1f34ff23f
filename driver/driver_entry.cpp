// The driver's entry, the adapter device's AddDevice and StartDevice, and the dispatch routines
// that the driver takes over from port-class: Plug and Play (removal), and create, close and
// device control, which go to the low-latency interface when they are addressed to its file.
#include "driver/driver_entry.h"

#include <cstring>

#include "driver/asio_private.h"
#include "driver/common/KTL/ktl_common.h"
#include "driver/device_extension.h"
#include "driver/miniport_info.h"
#include "driver/miniport_topology.h"
#include "driver/miniport_wavecyclic.h"
#include "driver/stream_engine.h"
#include "platform/kernel/format.h"

namespace {

// Pool tag of the name buffer that StartDevice lends to InstallEngine; it is allocated and freed
// with this same tag.
constexpr ULONG kTempTag = PoolTag("Temp");
constexpr ULONG kAdapterTag = PoolTag("adap");
// 102 bytes hold 51 UTF-16 characters. InstallEngine formats at most 50 of them (49 plus the
// terminator), which is 100 bytes, so the buffer always has room.
constexpr ULONG kNameBytes = 102;
constexpr ULONG kNameCharacters = 49;  // at most, before the terminator
constexpr ULONG kMinimumPortClsVersion = 11;
constexpr ULONG kMinimumSystem = 0x05010000;

// DriverEntry fills these before it returns, so AddDevice and the create, cleanup and control
// paths always find them set.
UNICODE_STRING g_AsioReference;
UNICODE_STRING g_EnumReference;
UNICODE_STRING g_AsioFileName;

// SetAdapterCreator sets these and each StartDevice reads them; with no creator the start fails
// with STATUS_NO_SUCH_DEVICE.
PFNNEWADAPTERCOMMON g_pfnNewAdapter = nullptr;
PVOID g_pNewAdapterContext = nullptr;

DeviceExtension* Extension(PDEVICE_OBJECT deviceObject) { return DeviceExtensionOf(deviceObject); }

// Unregisters every engine's wave subdevice; stops at the first failure. withMessage: say which.
void UnregisterEngines(PDEVICE_OBJECT deviceObject, PADAPTERCOMMON adapter, PUNKNOWN unknownAdapter, bool withMessage) {
  const ULONG count = adapter->GetStreamEngineCount();
  for (ULONG i = 0; i < count; ++i) {
    PSTREAMENGINE engine = nullptr;
    NTSTATUS status = adapter->GetStreamEngine(i, &engine);
    // If the lookup of an engine fails, its unregister is skipped and the failure ends the loop
    // the same way as a failed unregister.
    if (NT_SUCCESS(status)) status = engine->UnregisterSubdevice(deviceObject, nullptr, unknownAdapter);
    if (!NT_SUCCESS(status)) {
      if (withMessage) DbgPrint("Remove Miniport Failed StreamEngine ulIdx = %d\n", i);
      return;
    }
  }
}

// Stops the adapter and unregisters the engines' subdevices (surprise removal and removal).
void StopAdapter(PDEVICE_OBJECT deviceObject, PADAPTERCOMMON adapter, bool withMessage) {
  PVOID unknown = nullptr;
  // Without an IUnknown to hand to the engines, neither the stop nor the unregistering happens.
  // The reference taken here is released once the engines are done.
  if (!NT_SUCCESS(adapter->QueryInterface(IID_IUnknown, &unknown))) return;
  // The adapter stops before its wave subdevices are unregistered.
  adapter->Stop();
  UnregisterEngines(deviceObject, adapter, static_cast<PUNKNOWN>(unknown), withMessage);
  static_cast<PUNKNOWN>(unknown)->Release();
}

void DisableInterfaces(DeviceExtension* extension) {
  // Each flag guards its call, so a second call or an interface never enabled does nothing. The
  // flags are cleared either way, which lets StartDevice and both removal paths share this.
  if (extension->asioEnabled) IoSetDeviceInterfaceState(&extension->asioLink, FALSE);
  extension->asioEnabled = FALSE;
  if (extension->enumEnabled) IoSetDeviceInterfaceState(&extension->enumLink, FALSE);
  extension->enumEnabled = FALSE;
}

void FreeInterfaceLinks(DeviceExtension* extension) {
  // Only links that IoRegisterDeviceInterface filled are freed. Clearing the flags keeps a
  // repeated call from freeing a string twice.
  if (extension->asioRegistered) RtlFreeUnicodeString(&extension->asioLink);
  extension->asioRegistered = FALSE;
  if (extension->enumRegistered) RtlFreeUnicodeString(&extension->enumLink);
  extension->enumRegistered = FALSE;
}

// Completes with no priority boost and hands back the same status, so a dispatch routine can
// return this call's result directly.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The adapter of a started device when the request is for a file named "\QZASIOPrivateInterface";
// null otherwise. Every such request first brings the device out of selective suspend.
PADAPTERCOMMON AsioTarget(PDEVICE_OBJECT deviceObject, PIRP irp) {
  DeviceExtension* extension = Extension(deviceObject);
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  // A device that is not started (no adapter yet) or a request without a file object goes to
  // port-class unchanged.
  if (!extension || !extension->adapter || !file) return nullptr;
  // This runs before the name comparison, so every request with a file object on a started device
  // passes through PrepareRemove, not only requests for the low-latency file.
  extension->adapter->PrepareRemove();
  // The comparison ignores case.
  return RtlEqualUnicodeString(&file->FileName, &g_AsioFileName, TRUE) ? extension->adapter : nullptr;
}

// Returns the interface with the reference QueryInterface added, which the caller must release;
// returns null when the adapter does not expose it.
PASIOPRIVATE QueryAsio(PADAPTERCOMMON adapter) {
  PVOID out = nullptr;
  return NT_SUCCESS(adapter->QueryInterface(IID_IAsioPrivate, &out)) ? static_cast<PASIOPRIVATE>(out) : nullptr;
}

// Open (create) or Close of the low-latency file.
NTSTATUS DispatchAsioFile(PDEVICE_OBJECT deviceObject, PIRP irp, bool create) {
  PADAPTERCOMMON adapter = AsioTarget(deviceObject, irp);
  // Requests for port-class's own filters and pins are handled there.
  if (!adapter) return PcDispatchIrp(deviceObject, irp);
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  if (PASIOPRIVATE asio = QueryAsio(adapter)) {
    status = create ? asio->Open(file) : asio->Close(file);
    asio->Release();
  }
  // A failure from Open or Close, or an adapter without the interface, reaches the caller only as
  // STATUS_UNSUCCESSFUL, whatever the underlying status was.
  if (!NT_SUCCESS(status)) status = STATUS_UNSUCCESSFUL;
  return Complete(irp, status, 0);
}

// A widened user-mode handle from a buffer of exactly 4 bytes (a 32-bit process) or 8 bytes.
bool HandleFrom(PIRP irp, const void* buffer, ULONG inputLength, HANDLE* handle) {
  // For a 32-bit caller, a four-byte handle value of 0x1234 becomes the pointer-sized 0x1234,
  // zero-extended. Any other input length is refused.
  if (IoIs32bitProcess(irp)) {
    if (inputLength != sizeof(ULONG)) return false;
    ULONG narrow;
    std::memcpy(&narrow, buffer, sizeof narrow);
    *handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(narrow));
    return true;
  }
  if (inputLength != sizeof(ULONG64)) return false;
  // Copies pointer-sized bytes; the length check above makes sure the input holds at least that
  // many.
  std::memcpy(handle, buffer, sizeof *handle);
  return true;
}

// IOCTL_ASIO_CREATE_BUFFERS. A 32-bit process gets 32-bit addresses: the operation writes 64-bit
// ones into a buffer twice the size, whose low halves are then copied over.
NTSTATUS CreateBuffers(PASIOPRIVATE asio, PFILE_OBJECT file, PIRP irp, UCHAR* buffer, ULONG in, ULONG out,
                       ULONG_PTR* information) {
  if (!IoIs32bitProcess(irp)) {
    ULONG length = out;
    // A 64-bit caller's input and output share one buffer. length goes in as the output room and
    // comes back as the bytes written; Information never exceeds the room.
    NTSTATUS status = asio->CreateBuffers(file, buffer, in, buffer, &length);
    *information = NT_SUCCESS(status) ? std::min(length, out) : 0;
    return status;
  }
  // Example: out 64 gives wide 128, so the operation may write up to sixteen 64-bit addresses into
  // the temporary buffer.
  const ULONG wide = out * 2;  // out comes from a ULONG field; a 32-bit caller's buffer is far smaller
  // With an output length of zero, no temporary buffer is made and the operation gets null with a
  // length of zero.
  auto* temporary = wide ? static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, wide, kAdapterTag)) : nullptr;
  if (wide && !temporary) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG length = wide;
  // The operation reads its input from the caller's buffer while writing into the temporary one,
  // so the input is not overwritten mid-call.
  NTSTATUS status = asio->CreateBuffers(file, buffer, in, temporary, &length);
  if (NT_SUCCESS(status)) {
    // Example: length 128 gives 16 entries, whose low 32 bits fill the first 64 bytes of the
    // caller's buffer, and Information becomes 64. Bytes beyond the last whole eight are dropped.
    const ULONG entries = std::min(length, wide) / sizeof(ULONG64);
    for (ULONG i = 0; i < entries; ++i) {
      ULONG64 address;
      std::memcpy(&address, temporary + i * sizeof(ULONG64), sizeof address);
      const ULONG low = static_cast<ULONG>(address);
      std::memcpy(buffer + i * sizeof(ULONG), &low, sizeof low);
    }
    *information = entries * sizeof(ULONG);
  }
  // The temporary buffer is freed on success and failure alike.
  if (temporary) ExFreePoolWithTag(temporary, kAdapterTag);
  return status;
}

// One low-latency control request. A request whose sizes do not suit it fails (too small or
// invalid parameter) without reaching the operation; Information is what the operation wrote.
NTSTATUS AsioControl(PASIOPRIVATE asio, PIRP irp, ULONG_PTR* information) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT file = stack->FileObject;
  auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  // With no system buffer, both lengths count as zero, so the size checks below refuse the request
  // or treat it as a size query.
  const ULONG in = buffer ? stack->Parameters.DeviceIoControl.InputBufferLength : 0;
  const ULONG out = buffer ? stack->Parameters.DeviceIoControl.OutputBufferLength : 0;
  *information = 0;
  // An operation that writes a fixed record of size bytes when the output holds it.
  auto fixed = [&](ULONG size, NTSTATUS (IAsioPrivate::*operation)(PFILE_OBJECT, PVOID)) {
    if (out < size) return STATUS_BUFFER_TOO_SMALL;
    NTSTATUS status = (asio->*operation)(file, buffer);
    // STATUS_BUFFER_OVERFLOW is a warning status, so the record's size is still reported as
    // written.
    if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) *information = size;
    return status;
  };
  // An operation that takes the first ULONG of the input.
  auto takesUlong = [&](NTSTATUS (IAsioPrivate::*operation)(PFILE_OBJECT, PVOID)) {
    // Only the input length is checked here; the operation reads the value from the buffer itself.
    return in < sizeof(ULONG) ? STATUS_INVALID_PARAMETER : (asio->*operation)(file, buffer);
  };
  // An operation that reports the bytes it wrote (or, for a size query, needs).
  auto sized = [&](NTSTATUS (IAsioPrivate::*operation)(PFILE_OBJECT, PVOID, PULONG)) {
    ULONG length = out;
    // length goes in as the room available and comes back as the bytes written or needed.
    NTSTATUS status = (asio->*operation)(file, buffer, &length);
    if (NT_SUCCESS(status)) *information = std::min(length, out);
    else if (status == STATUS_BUFFER_OVERFLOW) *information = out ? std::min(length, out) : length;
    return status;
  };
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_ASIO_GET_DRIVER_NAME:
      return sized(&IAsioPrivate::GetDriverName);
    case IOCTL_ASIO_GET_CHANNELS: {
      // The output must be exactly the record size; a smaller or larger buffer is refused.
      if (out != ASIO_CHANNELS_BYTES) return STATUS_INVALID_PARAMETER;
      NTSTATUS status = asio->GetChannels(file, buffer, out);
      if (NT_SUCCESS(status)) *information = ASIO_CHANNELS_BYTES;
      return status;
    }
    case IOCTL_ASIO_GET_CHANNEL_INFO: {
      // Input and output share one record, so both lengths must equal its size.
      if (in != ASIO_CHANNEL_INFO_BYTES || out != ASIO_CHANNEL_INFO_BYTES) return STATUS_INVALID_PARAMETER;
      NTSTATUS status = asio->GetChannelInfo(file, buffer, out);
      if (NT_SUCCESS(status)) *information = ASIO_CHANNEL_INFO_BYTES;
      return status;
    }
    case IOCTL_ASIO_GET_SAMPLE_TYPES:
      return sized(&IAsioPrivate::GetSampleTypes);
    case IOCTL_ASIO_GET_LATENCY_TABLE:
      return sized(&IAsioPrivate::GetLatencyTable);
    case IOCTL_ASIO_SET_NOTIFY_EVENT:
    case IOCTL_ASIO_START: {
      HANDLE event = nullptr;
      // Both requests take one event handle. The operation receives the address of the widened
      // local copy, not the user buffer.
      if (!buffer || !HandleFrom(irp, buffer, in, &event)) return STATUS_INVALID_PARAMETER;
      return stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_ASIO_START ? asio->Start(file, &event)
                                                                                : asio->SetNotifyEvent(file, &event);
    }
    case IOCTL_ASIO_GET_BUFFERS_CREATED:
      // Zero output is a size query: Information tells the caller four bytes are needed, and the
      // operation is not called.
      if (out == 0) {
        *information = sizeof(ULONG);  // a size query
        return STATUS_BUFFER_OVERFLOW;
      }
      return fixed(sizeof(ULONG), &IAsioPrivate::GetBuffersCreated);
    case IOCTL_ASIO_SET_SAMPLE_TYPE:
    case IOCTL_ASIO_SET_LATENCY: {
      if (in < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
      ULONG value;
      // Copied out byte-wise, so the alignment of the system buffer does not matter.
      std::memcpy(&value, buffer, sizeof value);
      if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_ASIO_SET_SAMPLE_TYPE)
        return asio->SetSampleType(file, value);
      NTSTATUS status = asio->SetLatency(file, value);
      // A latency taken comes back with its latencies when the output has room for them; a refusal
      // comes back as it is.
      if (!NT_SUCCESS(status) || out < ASIO_LATENCIES_BYTES) return status;
      // After a latency is accepted, the caller gets GetLatencies' status and record, not
      // SetLatency's status.
      return fixed(ASIO_LATENCIES_BYTES, &IAsioPrivate::GetLatencies);
    }
    case IOCTL_ASIO_GET_LATENCIES:
      return fixed(ASIO_LATENCIES_BYTES, &IAsioPrivate::GetLatencies);
    case IOCTL_ASIO_GET_SAMPLE_RATE:
      return fixed(sizeof(ULONG), &IAsioPrivate::GetSampleRate);
    case IOCTL_ASIO_CAN_SAMPLE_RATE:
      return takesUlong(&IAsioPrivate::CanSampleRate);
    case IOCTL_ASIO_SET_SAMPLE_RATE:
      return takesUlong(&IAsioPrivate::SetSampleRate);
    case IOCTL_ASIO_GET_BUFFER_SIZE:
      return fixed(ASIO_BUFFER_SIZE_BYTES, &IAsioPrivate::GetBufferSize);
    case IOCTL_ASIO_CREATE_BUFFERS:
      // Empty input is refused before CreateBuffers allocates anything.
      if (in == 0) return STATUS_INVALID_PARAMETER;
      return CreateBuffers(asio, file, irp, buffer, in, out, information);
    case IOCTL_ASIO_DISPOSE_BUFFERS:
      return asio->DisposeBuffers(file);
    case IOCTL_ASIO_STOP:
      // Stop receives the IRP itself and may return STATUS_PENDING. In that case
      // DispatchDeviceControl leaves the IRP uncompleted.
      return in ? STATUS_INVALID_PARAMETER : asio->Stop(file, irp);
    case IOCTL_ASIO_CLEAR_NOTIFY_EVENT:
      return in ? STATUS_INVALID_PARAMETER : asio->ClearNotifyEvent(file);
    case IOCTL_ASIO_CAN_FORMAT_MODE:
      if (in < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
      // CanFormatMode's status is not used; the caller receives SetFormatMode's status.
      asio->CanFormatMode(file, buffer);
      return asio->SetFormatMode(file, buffer);  // checks the same and decides
    case IOCTL_ASIO_SET_FORMAT_MODE:
      return takesUlong(&IAsioPrivate::SetFormatMode);
    case IOCTL_ASIO_GET_FORMAT_MODE:
      return fixed(sizeof(ULONG), &IAsioPrivate::GetFormatMode);
    default:
      // DispatchDeviceControl completes the IRP with this status and no data.
      return STATUS_NOT_SUPPORTED;
  }
}

// Names the engine "%sIn%02d" / "%sOut%02d" from its type and the device's counter of that type
// and direction, and has it install its wave subdevice.
NTSTATUS InstallEngine(PDEVICE_OBJECT deviceObject, PIRP irp, PSTREAMENGINE engine, PUNKNOWN unknownAdapter,
                       PPORT topologyPort, PUNKNOWN topologyMiniport, PWSTR name) {
  DeviceExtension* extension = Extension(deviceObject);
  const bool capture = engine->GetDirection() == ENGINE_DIRECTION_CAPTURE;
  const ULONG type = engine->GetTypeIndex();
  // The type indexes the name table and both counter arrays, so an index past them fails before
  // any of them is touched.
  if (type >= STREAM_NAME_COUNT) return STATUS_INVALID_PARAMETER;
  BYTE& counter = capture ? extension->captureCounters[type] : extension->renderCounters[type];
  // The counters start at zero because AddDevice zeroes the extension, and they count per device.
  // The first capture engine of a type ends in "In00", the next in "In01".
  const ULONG number = counter++;
  // The count includes the terminator, so at most 49 characters are written. A longer name returns
  // a failure status, which ends the install.
  NTSTATUS status = RtlStringCchPrintfW(name, kNameCharacters + 1, capture ? u"%sIn%02d" : u"%sOut%02d",
                                        StreamNameTable[type], number);
  if (!NT_SUCCESS(status)) return status;
  status = engine->SetName(name);
  // Each step runs only after the previous one succeeds; the first failure is returned and the
  // later steps are skipped.
  if (NT_SUCCESS(status)) status = engine->SetMiniportCreator(CreateWaveMiniport, CLSID_PortWaveCyclic);
  if (NT_SUCCESS(status)) status = engine->SetPort(topologyPort, topologyMiniport);
  if (NT_SUCCESS(status)) status = engine->RegisterConnection(deviceObject, irp, unknownAdapter);
  return status;
}

// Whether the running port-class library is recent enough (version 11 or more).
NTSTATUS CheckPortClsVersion() {
  PPORT port = nullptr;
  // A wave-cyclic port is made only to ask for its version and is released before returning.
  NTSTATUS status = PcNewPort(&port, CLSID_PortWaveCyclic);
  if (!NT_SUCCESS(status)) return status;
  DWORD version = 0;
  PVOID out = nullptr;
  // A port without IPortClsVersion leaves version at 0, which fails the check.
  if (NT_SUCCESS(port->QueryInterface(IID_IPortClsVersion, &out))) {
    version = static_cast<IPortClsVersion*>(out)->GetVersion();
    static_cast<IPortClsVersion*>(out)->Release();
  }
  port->Release();
  return version >= kMinimumPortClsVersion ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void UnregisterPort(PDEVICE_OBJECT deviceObject, PPORT port) {
  PVOID out = nullptr;
  // A port without IUnregisterSubdevice is left registered and nothing is reported.
  if (!NT_SUCCESS(port->QueryInterface(IID_IUnregisterSubdevice, &out))) return;
  static_cast<PUNREGISTERSUBDEVICE>(out)->UnregisterSubdevice(deviceObject, port);
  static_cast<PUNREGISTERSUBDEVICE>(out)->Release();
}

}  // namespace

NTSTATUS InstallSubdevice(PDEVICE_OBJECT deviceObject, PIRP irp, REFCLSID portClassId, REFCLSID miniportClassId,
                          PFNCREATEMINIPORT miniportCreate, PUNKNOWN unknownAdapter, PUNKNOWN* outPortUnknown,
                          PUNKNOWN* outMiniportUnknown) {
  PAGED_CODE();
  if (!miniportCreate) return STATUS_INVALID_PARAMETER;
  PVOID common = nullptr;
  // This only checks that the object is an IAdapterCommon. The reference is dropped at once
  // because nothing here calls it.
  NTSTATUS status = unknownAdapter->QueryInterface(IID_IAdapterCommon, &common);
  if (!NT_SUCCESS(status)) return status;
  static_cast<PADAPTERCOMMON>(common)->Release();
  PPORT port = nullptr;
  PUNKNOWN miniport = nullptr;
  status = PcNewPort(&port, portClassId);
  if (NT_SUCCESS(status)) status = miniportCreate(&miniport, miniportClassId, nullptr, NonPagedPool);
  // Init binds the miniport and the adapter to the port, and the port then keeps its own reference
  // to the miniport.
  if (NT_SUCCESS(status)) status = port->Init(deviceObject, irp, miniport, unknownAdapter, nullptr);
  PCWSTR name = nullptr;
  if (NT_SUCCESS(status)) {
    PVOID info = nullptr;
    status = miniport->QueryInterface(IID_IMiniportInfo, &info);
    if (NT_SUCCESS(status)) {
      // The miniport supplies the name under which port-class registers the subdevice.
      status = static_cast<PMINIPORTINFO>(info)->GetSubdeviceName(&name);
      static_cast<PMINIPORTINFO>(info)->Release();
    }
  }
  if (NT_SUCCESS(status)) status = PcRegisterSubdevice(deviceObject, name, port);
  if (NT_SUCCESS(status)) {
    if (outPortUnknown) {
      // The caller's reference is added before the local one is dropped below, so the port
      // outlives this call.
      port->AddRef();
      *outPortUnknown = port;
    }
    if (outMiniportUnknown) *outMiniportUnknown = miniport;  // the port holds it
  }
  // The creation references are dropped on success and failure alike, and on failure this frees
  // what was made.
  if (miniport) miniport->Release();
  if (port) port->Release();
  return status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList) {
  PAGED_CODE();
  DeviceExtension* extension = Extension(deviceObject);
  // Checked on every start, before the adapter is created.
  NTSTATUS status = CheckPortClsVersion();
  if (!NT_SUCCESS(status)) return status;
  PUNKNOWN unknownAdapter = nullptr;
  PADAPTERCOMMON adapter = nullptr;
  PUNKNOWN topologyPort = nullptr;
  PUNKNOWN topologyMiniport = nullptr;
  PWSTR name = nullptr;
  ULONG engines = 0;  // engines asked to install their subdevice so far
  bool asioCapable = false;
  status = g_pfnNewAdapter ? g_pfnNewAdapter(g_pNewAdapterContext, &unknownAdapter, nullptr, NonPagedPool)
                           : STATUS_NO_SUCH_DEVICE;
  if (NT_SUCCESS(status)) {
    PVOID out = nullptr;
    status = unknownAdapter->QueryInterface(IID_IAdapterCommon, &out);
    adapter = static_cast<PADAPTERCOMMON>(out);
  }
  if (NT_SUCCESS(status))
    status = adapter->Init(resourceList, deviceObject, extension->lowerDevice, extension->physicalDevice);
  if (NT_SUCCESS(status)) status = PcRegisterAdapterPowerManagement(unknownAdapter, deviceObject);
  if (NT_SUCCESS(status)) {
    // One name buffer serves every engine in turn and is freed at the end.
    name = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, kNameBytes, kTempTag));
    if (!name) status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (NT_SUCCESS(status))
    status = InstallSubdevice(deviceObject, irp, CLSID_PortTopology, CLSID_PortTopology, CreateTopologyMiniport,
                              unknownAdapter, &topologyPort, &topologyMiniport);
  // A failure before this point installs no engines at all.
  const ULONG engineCount = NT_SUCCESS(status) ? adapter->GetStreamEngineCount() : 0;
  for (; NT_SUCCESS(status) && engines < engineCount; ++engines) {
    PSTREAMENGINE engine = nullptr;
    status = adapter->GetStreamEngine(engines, &engine);
    if (NT_SUCCESS(status))
      status = InstallEngine(deviceObject, irp, engine, unknownAdapter, static_cast<PPORT>(topologyPort),
                             topologyMiniport, name);
    if (NT_SUCCESS(status)) {
      EndpointInfo info{};
      status = adapter->GetEngineInfo(engines, &info);
      // info starts zeroed, so a failed GetEngineInfo reads no capability; that failure still ends
      // the loop.
      if (info.AsioFlags & ENDPOINT_ASIO_CAPABLE) asioCapable = true;
    }
  }
  if (NT_SUCCESS(status)) status = adapter->Start();
  if (NT_SUCCESS(status)) {
    // The low-latency interface is enabled only if some engine reported itself capable. Failing to
    // enable it does not fail the start, unlike the enumeration interface below.
    if (asioCapable && extension->asioRegistered &&
        NT_SUCCESS(IoSetDeviceInterfaceState(&extension->asioLink, TRUE)))
      extension->asioEnabled = TRUE;
    status = extension->enumRegistered ? IoSetDeviceInterfaceState(&extension->enumLink, TRUE)
                                       : STATUS_OBJECT_NAME_NOT_FOUND;
    if (NT_SUCCESS(status)) {
      extension->enumEnabled = TRUE;
      // The extension keeps its own reference, which IRP_MN_REMOVE_DEVICE drops; the local
      // reference is released at the end.
      adapter->AddRef();
      extension->adapter = adapter;
    } else {
      DisableInterfaces(extension);
      // The adapter started above is stopped again before the shared failure cleanup unregisters
      // its subdevices.
      adapter->Stop();
    }
  }
  if (!NT_SUCCESS(status)) {
    // Nothing of a failed start stays registered: the engines' subdevices and the topology filter.
    if (adapter) UnregisterEngines(deviceObject, adapter, unknownAdapter, false);
    if (topologyPort) UnregisterPort(deviceObject, static_cast<PPORT>(topologyPort));
    DbgPrint("Error_ErrorOccur ntStatus = %x\n", status);
  }
  // The references from creation and QueryInterface are dropped on every path. A started device
  // keeps the adapter through the extension's reference taken above.
  if (adapter) adapter->Release();
  if (unknownAdapter) unknownAdapter->Release();
  if (name) ExFreePoolWithTag(name, kTempTag);
  // The miniport pointer carries no reference of its own, so only the port is released.
  if (topologyPort) topologyPort->Release();
  return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
  PAGED_CODE();
  // Taken before PcAddAdapterDevice attaches the new device, so this is the device the new one
  // sits on. The extension keeps this reference until removal.
  PDEVICE_OBJECT lower = IoGetAttachedDeviceReference(physicalDeviceObject);
  NTSTATUS status = PcAddAdapterDevice(driverObject, physicalDeviceObject, StartDevice, MAX_SUBDEVICES,
                                       PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(DeviceExtension));
  if (!NT_SUCCESS(status)) {
    ObDereferenceObject(lower);
    return status;
  }
  // After the attach, this is the new functional device. Its reference is needed only to reach the
  // extension and is dropped below.
  PDEVICE_OBJECT functional = IoGetAttachedDeviceReference(physicalDeviceObject);
  DeviceExtension* extension = Extension(functional);
  // Zeroing clears every flag, counter and the adapter pointer that the dispatch routines test.
  std::memset(extension, 0, sizeof *extension);
  extension->lowerDevice = lower;
  extension->functionalDevice = functional;
  extension->physicalDevice = physicalDeviceObject;
  KeInitializeMutex(&extension->deviceLock, 0);
  ObDereferenceObject(functional);
  // A device without its enumeration interface could never start: that failure counts too.
  status = IoRegisterDeviceInterface(physicalDeviceObject, &KSCATEGORY_QZENUM, &g_EnumReference, &extension->enumLink);
  if (NT_SUCCESS(status)) {
    // The enumeration link is recorded before the second registration, so a failure there still
    // frees it.
    extension->enumRegistered = TRUE;
    status = IoRegisterDeviceInterface(physicalDeviceObject, &GUID_QZ_ASIO_PRIVATE_INTERFACE, &g_AsioReference,
                                       &extension->asioLink);
  }
  if (NT_SUCCESS(status)) {
    extension->asioRegistered = TRUE;
    return status;
  }
  // A device that is not added leaves nothing behind: its links, its place in the stack, itself.
  FreeInterfaceLinks(extension);
  IoDetachDevice(lower);
  IoDeleteDevice(functional);
  // This drops the reference taken before the device was added.
  ObDereferenceObject(lower);
  return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PAGED_CODE();
  DeviceExtension* extension = Extension(deviceObject);
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  // The extension is poisoned once port-class has removed the device: these copies serve after it.
  PADAPTERCOMMON adapter = extension->adapter;
  PDEVICE_OBJECT lower = extension->lowerDevice;
  // Every Plug and Play request except a start first calls PrepareRemove on a started adapter.
  if (adapter && minor != IRP_MN_START_DEVICE) adapter->PrepareRemove();
  switch (minor) {
    case IRP_MN_REMOVE_DEVICE: {
      // The interfaces are disabled and their links freed before the adapter stops and port-class
      // removes the device.
      DisableInterfaces(extension);
      FreeInterfaceLinks(extension);
      if (adapter) StopAdapter(deviceObject, adapter, true);
      NTSTATUS status = PcDispatchIrp(deviceObject, irp);
      // The stack reference and the extension's adapter reference are dropped only if port-class
      // accepted the removal.
      if (NT_SUCCESS(status)) {
        ObDereferenceObject(lower);
        if (adapter) adapter->Release();
      }
      return status;
    }
    case IRP_MN_SURPRISE_REMOVAL: {
      if (adapter) StopAdapter(deviceObject, adapter, false);
      // Port-class handles the surprise removal first; the interfaces are disabled only
      // afterwards.
      NTSTATUS status = PcDispatchIrp(deviceObject, irp);
      DisableInterfaces(extension);  // the links stay for the removal
      return status;
    }
    default:
      return PcDispatchIrp(deviceObject, irp);
  }
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PAGED_CODE();
  return DispatchAsioFile(deviceObject, irp, true);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PAGED_CODE();
  return DispatchAsioFile(deviceObject, irp, false);
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PAGED_CODE();
  PADAPTERCOMMON adapter = AsioTarget(deviceObject, irp);
  if (!adapter) return PcDispatchIrp(deviceObject, irp);
  // Runs in the process that closed its last handle: the client's views of the shared buffers
  // can only be removed there.
  if (PASIOPRIVATE asio = QueryAsio(adapter)) {
    asio->Cleanup(IoGetCurrentIrpStackLocation(irp)->FileObject);
    asio->Release();
  }
  // The caller always sees success, whether or not the adapter exposed the interface.
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PAGED_CODE();
  PADAPTERCOMMON adapter = AsioTarget(deviceObject, irp);
  if (!adapter) return PcDispatchIrp(deviceObject, irp);
  // Cleared up front so no stale value remains if Information is never set.
  irp->IoStatus.Information = 0;
  PASIOPRIVATE asio = QueryAsio(adapter);
  ULONG_PTR information = 0;
  // An adapter without the low-latency interface fails the request with STATUS_INVALID_PARAMETER.
  NTSTATUS status = asio ? AsioControl(asio, irp, &information) : STATUS_INVALID_PARAMETER;
  if (asio) asio->Release();
  if (status == STATUS_PENDING) return status;  // the adapter completes it later
  return Complete(irp, status, information);
}

void SetAdapterCreator(PFNNEWADAPTERCOMMON creator, PVOID context) {
  g_pfnNewAdapter = creator;
  g_pNewAdapterContext = context;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPathName) {
  PAGED_CODE();
  // An older system fails the load before any hook or handler is installed.
  if (!RtlIsNtDdiVersionAvailable(kMinimumSystem)) return STATUS_UNSUCCESSFUL;
  // The effect nodes' signal-processing kit allocates its state from the driver's pool.
  qm::ktl::InstallKitMemoryHooks();
  NTSTATUS status = PcInitializeAdapterDriver(driverObject, registryPathName, AddDevice);
  if (NT_SUCCESS(status)) {
    // The handlers are replaced only if port-class initialized. Requests they do not serve go back
    // to port-class through PcDispatchIrp.
    driverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  }
  // These are set even when initialization failed, in which case the driver does not load anyway.
  RtlInitUnicodeString(&g_AsioReference, u"QZASIOPrivateInterface");
  RtlInitUnicodeString(&g_EnumReference, u"QZEnumPrivateInterface");
  RtlInitUnicodeString(&g_AsioFileName, u"\\QZASIOPrivateInterface");
  return status;
}
