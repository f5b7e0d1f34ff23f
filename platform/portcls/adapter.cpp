// The adapter driver's side of port-class: the adapter device, its Plug and Play and power
// requests, and the files of its subdevices (filters and pins) with their kernel-streaming requests.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/kernel/process.h"
#include "platform/portcls/ks_object.h"
#include "platform/win/text.h"

namespace qm::portcls {
namespace {

// Pool tag shared by the AdapterDevice allocation in PcAddAdapterDevice and both places that free
// it (ForgetDeletedAdapter and IRP_MN_REMOVE_DEVICE).
constexpr ULONG kAdapterTag = PoolTag("PcAd");
// Fill byte written over the whole device extension in IRP_MN_REMOVE_DEVICE, just before the
// device is deleted.
constexpr UCHAR kRemovedPoison = 0xDE;
// "{146F1A80-4791-11D0-A5D6-28DB04C10000}", the file-name component that asks for a pin.
constexpr std::u16string_view kPinName = u"{146F1A80-4791-11D0-A5D6-28DB04C10000}";

// Port-class's own record of an adapter device; the extension's first word points to it.
struct AdapterDevice {
  // The device object port-class creates; AdapterOf and ForgetDeletedAdapter find the record by
  // comparing against this pointer.
  PDEVICE_OBJECT functional;
  PDEVICE_OBJECT physical;
  // What IoAttachDeviceToDeviceStack returned; every request port-class does not finish itself
  // goes down to this device.
  PDEVICE_OBJECT lower;
  // May be null; START_DEVICE then succeeds once the lower devices have started.
  PCPFNSTARTDEVICE startDevice;
  ULONG maxObjects;
  // Byte count overwritten with kRemovedPoison on removal; the full size passed to IoCreateDevice.
  ULONG extensionSize;
  // Held with one reference from QueryInterface, dropped on re-registration, removal or
  // ForgetDeletedAdapter.
  PADAPTERPOWERMANAGEMENT power;  // counted
  // Starts at PowerDeviceD0; ChangePowerState does nothing when asked for this same state.
  DEVICE_POWER_STATE powerState;
  // True only while the adapter's startDevice routine is running.
  bool starting;
  bool started;
  bool surpriseRemoved;
  bool removed;
};

// Guards only the vector; the records it points to are read and written without it.
std::mutex g_adaptersLock;
std::vector<AdapterDevice*> g_adapters;

// Linear search under the lock; null for a device never added or already removed. The pointer is
// used after the lock is released.
AdapterDevice* AdapterOf(PDEVICE_OBJECT device) {
  std::lock_guard<std::mutex> guard(g_adaptersLock);
  for (AdapterDevice* a : g_adapters)
    if (a->functional == device) return a;
  return nullptr;
}

// A driver that deletes its adapter device itself (an AddDevice that fails after
// PcAddAdapterDevice) takes port-class's record with it.
void ForgetDeletedAdapter(PDEVICE_OBJECT device) {
  AdapterDevice* adapter = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_adaptersLock);
    auto it = std::find_if(g_adapters.begin(), g_adapters.end(), [&](AdapterDevice* a) { return a->functional == device; });
    // A device removed through IRP_MN_REMOVE_DEVICE was erased from the list before
    // IoDeleteDevice, so this returns without freeing the record a second time.
    if (it == g_adapters.end()) return;
    adapter = *it;
    g_adapters.erase(it);
  }
  // The interface is released and the record freed outside the lock.
  if (adapter->power) adapter->power->Release();
  ExFreePoolWithTag(adapter, kAdapterTag);
}

// Returns the status so dispatch routines can return the completion in one step.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS PassDown(AdapterDevice* adapter, PIRP irp) {
  // The lower driver reuses this stack location; no completion routine runs here.
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(adapter->lower, irp);
}

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  // Stops completion so the IRP comes back to ForwardAndWait, which must complete it afterwards
  // with Complete.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down and waits until the devices below have completed it; the IRP is the
// caller's again afterwards.
NTSTATUS ForwardAndWait(AdapterDevice* adapter, PIRP irp) {
  // The event can live on the stack because this function does not return before the completion
  // routine has signalled it.
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  // Invoked on success, error and cancel alike, so the wait below always ends.
  IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
  // Any other return means the lower devices finished and SignalDone already ran, so no wait is
  // needed.
  if (IoCallDriver(adapter->lower, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

// Tells the adapter and every miniport of the device a new device power state.
void ChangePowerState(AdapterDevice* adapter, DEVICE_POWER_STATE state) {
  if (state == adapter->powerState) return;
  POWER_STATE power;
  power.DeviceState = state;
  if (adapter->power) adapter->power->PowerChangeState(power);
  // Each port in the list is released once through its PortInterface at the end of the loop body.
  for (CPortBase* port : ReferenceSubdevices(adapter->functional)) {
    PVOID out = nullptr;
    // Miniports without IPowerNotify are skipped; the interface obtained is released right after
    // the notification.
    if (port->Miniport() && NT_SUCCESS(port->Miniport()->QueryInterface(IID_IPowerNotify, &out))) {
      static_cast<PPOWERNOTIFY>(out)->PowerChangeNotify(power);
      static_cast<PPOWERNOTIFY>(out)->Release();
    }
    port->PortInterface()->Release();
  }
  // The new state is recorded only after the adapter and all miniports have been told, then
  // reported to the power manager.
  adapter->powerState = state;
  PoSetPowerState(adapter->functional, DevicePowerState, power);
}

NTSTATUS DispatchPnp(AdapterDevice* adapter, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      // Lower devices start first; the adapter's routine runs only if they succeeded, and started
      // is set only on its success, which alone enables the subdevice interfaces.
      NTSTATUS status = ForwardAndWait(adapter, irp);
      if (NT_SUCCESS(status)) {
        adapter->starting = true;
        status = adapter->startDevice ? adapter->startDevice(adapter->functional, irp, nullptr) : STATUS_SUCCESS;
        adapter->starting = false;
        adapter->started = NT_SUCCESS(status);
        if (adapter->started) SetSubdeviceInterfaces(adapter->functional, TRUE);
      }
      // Completed here because SignalDone held back completion; Information from the lower devices
      // is kept.
      return Complete(irp, status, irp->IoStatus.Information);
    }
    case IRP_MN_QUERY_CAPABILITIES: {
      // The lower devices fill the capabilities first and the adapter may then change them.
      NTSTATUS status = ForwardAndWait(adapter, irp);
      if (NT_SUCCESS(status) && adapter->power)
        status = adapter->power->QueryDeviceCapabilities(stack->Parameters.DeviceCapabilities.Capabilities);
      return Complete(irp, status, irp->IoStatus.Information);
    }
    case IRP_MN_SURPRISE_REMOVAL:
      // Makes Create fail with STATUS_DELETE_PENDING; the device and record stay until
      // IRP_MN_REMOVE_DEVICE.
      adapter->surpriseRemoved = true;
      SetSubdeviceInterfaces(adapter->functional, FALSE);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(adapter, irp);
    case IRP_MN_REMOVE_DEVICE: {
      PDEVICE_OBJECT device = adapter->functional;
      // Any open file on the device at this point stops the system.
      if (__atomic_load_n(&device->ReferenceCount, __ATOMIC_SEQ_CST) != 0)
        qm::kernel::BugCheck("PNP_DETECTED_FATAL_ERROR", "IRP_MN_REMOVE_DEVICE while files of the device are open");
      // Order matters: mark removed, unregister subdevices, drop the power interface, pass down,
      // detach, unlist, poison, free, delete; the record leaves the list before IoDeleteDevice so
      // the deletion hook finds nothing.
      adapter->removed = true;
      UnregisterAllSubdevices(device);
      if (adapter->power) adapter->power->Release();
      adapter->power = nullptr;
      irp->IoStatus.Status = STATUS_SUCCESS;
      NTSTATUS status = PassDown(adapter, irp);
      IoDetachDevice(adapter->lower);
      {
        std::lock_guard<std::mutex> guard(g_adaptersLock);
        g_adapters.erase(std::find(g_adapters.begin(), g_adapters.end(), adapter));
      }
      // Whatever still reads the extension after removal reads garbage that shows.
      std::memset(device->DeviceExtension, kRemovedPoison, adapter->extensionSize);
      // The record goes before the device; the extension memory leaves with IoDeleteDevice.
      ExFreePoolWithTag(adapter, kAdapterTag);
      IoDeleteDevice(device);
      return status;
    }
    default:
      return PassDown(adapter, irp);
  }
}

NTSTATUS DispatchPower(AdapterDevice* adapter, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Only device power states are looked at; system power IRPs go straight down.
  if (stack->Parameters.Power.Type == DevicePowerState) {
    const DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
    // Without a registered power interface the query is passed down as accepted.
    if (stack->MinorFunction == IRP_MN_QUERY_POWER && adapter->power) {
      NTSTATUS status = adapter->power->QueryPowerChangeState(stack->Parameters.Power.State);
      if (!NT_SUCCESS(status)) {
        PoStartNextPowerIrp(irp);
        // An adapter veto completes the IRP here with the adapter's status instead of passing it
        // down.
        return Complete(irp, status);
      }
    } else if (stack->MinorFunction == IRP_MN_SET_POWER) {
      // Adapter and miniports are told on the way down, before the lower devices see the new
      // state.
      ChangePowerState(adapter, state);
    }
  }
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(adapter->lower, irp);
}

KsObject* ObjectOf(PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  // FsContext holds what Create stored and IRP_MJ_CLOSE clears it; null means no object.
  return file ? static_cast<KsObject*>(file->FsContext) : nullptr;
}

// "\<name>" opens a filter; "\<name>\{146F1A80-...}" then a KSPIN_CONNECT and the client's range
// (raw bytes in the name) creates a pin.
NTSTATUS Create(AdapterDevice* adapter, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  // Removal is checked before started, so a removed device reports STATUS_DELETE_PENDING rather
  // than not ready.
  if (adapter->removed || adapter->surpriseRemoved) return Complete(irp, STATUS_DELETE_PENDING);
  if (!adapter->started) return Complete(irp, STATUS_DEVICE_NOT_READY);
  // Needs at least two characters with a leading backslash; "\A" is 4 bytes and passes, "\" alone
  // fails.
  if (!file || file->FileName.Length < 2 * sizeof(WCHAR) || file->FileName.Buffer[0] != u'\\')
    return Complete(irp, STATUS_OBJECT_NAME_INVALID);
  // Length is in bytes; "\Wave" has Length 10, giving 5 units and a name "Wave" of 4.
  std::u16string_view name(file->FileName.Buffer + 1, file->FileName.Length / sizeof(WCHAR) - 1);
  // npos when there is no second backslash; substr then takes the whole name as the subdevice.
  const size_t split = name.find(u'\\');
  const std::u16string_view subdevice = name.substr(0, split);
  KsObject* filter = nullptr;
  NTSTATUS status = KsOpenFilter(adapter->functional, subdevice, &filter);
  // A plain filter open, or a failed one, ends here with whatever KsOpenFilter stored as the
  // file's object.
  if (!NT_SUCCESS(status) || split == std::u16string_view::npos) {
    file->FsContext = filter;
    return Complete(irp, status);
  }
  // A pin: the rest after "\{...}" is the request's bytes.
  std::u16string_view rest = name.substr(split + 1);
  // Stays the result when the part after the filter name does not start with the pin name
  // (compared case-insensitively).
  status = STATUS_OBJECT_NAME_INVALID;
  KsObject* pin = nullptr;
  if (rest.size() >= kPinName.size() && qm::win::EqualsNoCase(rest.substr(0, kPinName.size()), kPinName)) {
    const auto* bytes = reinterpret_cast<const UCHAR*>(rest.data() + kPinName.size());
    // Each UTF-16 unit carries two raw bytes: 40 units after the pin name give 80 bytes.
    const size_t size = (rest.size() - kPinName.size()) * sizeof(WCHAR);
    KSPIN_CONNECT connect;
    KSDATARANGE header;
    status = STATUS_INVALID_PARAMETER;
    // The bytes must hold the whole KSPIN_CONNECT and at least a KSDATARANGE header.
    if (size >= sizeof connect + sizeof header) {
      std::memcpy(&connect, bytes, sizeof connect);
      std::memcpy(&header, bytes + sizeof connect, sizeof header);
      // FormatSize must cover its own header and fit in what follows the connect; with 80 bytes
      // and a connect of C bytes, at most 80 - C.
      if (header.FormatSize >= sizeof header && header.FormatSize <= size - sizeof connect) {
        // Copying into a pool block of exactly FormatSize bytes gives KsCreatePin a range at an
        // aligned address, independent of the name buffer.
        auto* range = static_cast<PKSDATARANGE>(ExAllocatePoolWithTag(PagedPool, header.FormatSize, kRequestTag));
        status = STATUS_INSUFFICIENT_RESOURCES;
        if (range) {
          std::memcpy(range, bytes + sizeof connect, header.FormatSize);
          status = KsCreatePin(filter, &connect, range, &pin);
          // The copy lives only for the KsCreatePin call.
          ExFreePoolWithTag(range, kRequestTag);
        }
      }
    }
  }
  // Closed on every pin path, whether the pin was created or not.
  KsClose(filter);  // the pin holds its own
  // Null when the pin was not created, so later requests on the file are refused.
  file->FsContext = pin;
  return Complete(irp, status);
}

NTSTATUS DeviceControl(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  KsObject* object = ObjectOf(irp);
  if (!object) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  // The input and output buffers are used in place at the client's addresses, without copying.
  const auto* input = static_cast<const uint8_t*>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
  auto* output = static_cast<uint8_t*>(irp->UserBuffer);
  // A nonzero length with a null buffer is refused; zero lengths give empty spans.
  if ((inputLength && !input) || (outputLength && !output)) return Complete(irp, STATUS_INVALID_PARAMETER);
  // Unknown control codes complete with this reply.
  KsReply reply{STATUS_INVALID_DEVICE_REQUEST, 0};
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_KS_PROPERTY:
      reply = KsProperty(object, std::span<const uint8_t>(input, inputLength), std::span<uint8_t>(output, outputLength),
                         irp);
      break;
    case IOCTL_KS_ENABLE_EVENT:
      // The client's KSEVENTDATA stays where it is: its address identifies the event.
      reply = outputLength < sizeof(KSEVENTDATA)
                  ? KsReply{STATUS_INVALID_BUFFER_SIZE, 0}
                  : KsEnableEvent(object, std::span<const uint8_t>(input, inputLength),
                                  reinterpret_cast<PKSEVENTDATA>(output), irp);
      break;
    case IOCTL_KS_DISABLE_EVENT:
      // Disabling needs the client's KSEVENTDATA in the input buffer, passed on as a writable
      // pointer.
      reply = inputLength < sizeof(KSEVENTDATA)
                  ? KsReply{STATUS_INVALID_BUFFER_SIZE, 0}
                  : KsDisableEvent(object, reinterpret_cast<PKSEVENTDATA>(const_cast<uint8_t*>(input)), irp);
      break;
    default:
      break;
  }
  return Complete(irp, reply.status, reply.information);
}

}  // namespace

PDEVICE_OBJECT AdapterPhysicalDevice(PDEVICE_OBJECT deviceObject) {
  AdapterDevice* adapter = AdapterOf(deviceObject);
  // Null for a device port-class does not know.
  return adapter ? adapter->physical : nullptr;
}

bool AdapterOpenable(PDEVICE_OBJECT deviceObject) {
  AdapterDevice* adapter = AdapterOf(deviceObject);
  // The same conditions Create checks before it opens anything.
  return adapter && adapter->started && !adapter->surpriseRemoved && !adapter->removed;
}

NTSTATUS ReferenceClientEvent(HANDLE handle, PKEVENT* event) {
  *event = nullptr;
  PVOID object = nullptr;
  NTSTATUS status = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr);
  if (NT_SUCCESS(status)) *event = static_cast<PKEVENT>(object);
  return status;
}

KsObject* KsObjectOfFile(PEPROCESS process, HANDLE file) {
  // Attached so the handle is resolved in that process's handle table.
  qm::kernel::ProcessAttach attach(process);
  PVOID object = nullptr;
  if (!NT_SUCCESS(ObReferenceObjectByHandle(file, 0, *IoFileObjectType, UserMode, &object, nullptr))) return nullptr;
  auto* fileObject = static_cast<PFILE_OBJECT>(object);
  auto* ks = static_cast<KsObject*>(fileObject->FsContext);
  // The returned object is not referenced; it is valid only while the client's handle stays open.
  ObDereferenceObject(fileObject);  // the handle keeps the file and its object
  return ks;
}

std::u16string PinCreateName(const KSPIN_CONNECT& connect, const KSDATARANGE* range) {
  std::u16string name = u"\\";
  name += kPinName;
  // An odd FormatSize gets one zero byte of padding: FormatSize 65 with a connect of C bytes gives
  // C + 66 bytes.
  std::vector<UCHAR> bytes(sizeof connect + range->FormatSize + (range->FormatSize & 1));
  std::memcpy(bytes.data(), &connect, sizeof connect);
  std::memcpy(bytes.data() + sizeof connect, range, range->FormatSize);
  // Packs two bytes per character, the first in the low half, which Create reads back as raw bytes
  // of the name.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) name.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return name;
}

}  // namespace qm::portcls

using qm::portcls::AdapterDevice;

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING, PDRIVER_ADD_DEVICE addDevice) {
  PAGED_CODE();
  if (!driverObject || !addDevice) return STATUS_INVALID_PARAMETER;
  driverObject->DriverExtension->AddDevice = addDevice;
  // Only these seven major functions go to PcDispatchIrp; the others keep what the driver object
  // had.
  for (UCHAR major : {IRP_MJ_PNP, IRP_MJ_POWER, IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_DEVICE_CONTROL,
                      IRP_MJ_SYSTEM_CONTROL})
    driverObject->MajorFunction[major] = PcDispatchIrp;
  return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                            PCPFNSTARTDEVICE startDevice, ULONG maxObjects, ULONG deviceExtensionSize) {
  PAGED_CODE();
  // The extension must be at least PORT_CLASS_DEVICE_EXTENSION_SIZE; its first word receives the
  // record pointer.
  if (!driverObject || !physicalDeviceObject || deviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE)
    return STATUS_INVALID_PARAMETER;
  auto* adapter = static_cast<AdapterDevice*>(
      ExAllocatePoolZero(NonPagedPool, sizeof(AdapterDevice), qm::portcls::kAdapterTag));
  if (!adapter) return STATUS_INSUFFICIENT_RESOURCES;
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driverObject, deviceExtensionSize, nullptr, FILE_DEVICE_KS,
                                   FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &device);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(adapter, qm::portcls::kAdapterTag);
    return status;
  }
  adapter->lower = IoAttachDeviceToDeviceStack(device, physicalDeviceObject);
  // A failed attach undoes both the device and the record.
  if (!adapter->lower) {
    IoDeleteDevice(device);
    ExFreePoolWithTag(adapter, qm::portcls::kAdapterTag);
    return STATUS_NO_SUCH_DEVICE;
  }
  adapter->functional = device;
  adapter->physical = physicalDeviceObject;
  adapter->startDevice = startDevice;
  adapter->maxObjects = maxObjects;
  adapter->extensionSize = deviceExtensionSize;
  adapter->powerState = PowerDeviceD0;
  *static_cast<AdapterDevice**>(device->DeviceExtension) = adapter;
  // Added on every call; for devices not in the list ForgetDeletedAdapter returns at once.
  qm::kernel::AddDeviceDeletionHook(qm::portcls::ForgetDeletedAdapter);
  {
    std::lock_guard<std::mutex> guard(qm::portcls::g_adaptersLock);
    qm::portcls::g_adapters.push_back(adapter);
  }
  device->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
  // Cleared last, once the record is stored and listed, so the device accepts requests only when
  // AdapterOf can find it.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PAGED_CODE();
  AdapterDevice* adapter = qm::portcls::AdapterOf(deviceObject);
  // A device that is not a listed adapter, including one already removed, gets its request failed
  // here.
  if (!adapter) return qm::portcls::Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
      return qm::portcls::DispatchPnp(adapter, irp);
    case IRP_MJ_POWER:
      return qm::portcls::DispatchPower(adapter, irp);
    case IRP_MJ_CREATE:
      return qm::portcls::Create(adapter, irp);
    case IRP_MJ_CLOSE: {
      if (stack->FileObject) {
        qm::portcls::KsClose(static_cast<qm::portcls::KsObject*>(stack->FileObject->FsContext));
        // Cleared so a later request on the file finds no object through ObjectOf.
        stack->FileObject->FsContext = nullptr;
      }
      return qm::portcls::Complete(irp, STATUS_SUCCESS);
    }
    case IRP_MJ_CLEANUP:
      return qm::portcls::Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_DEVICE_CONTROL:
      return qm::portcls::DeviceControl(irp);
    case IRP_MJ_SYSTEM_CONTROL:
      return qm::portcls::PassDown(adapter, irp);
    default:
      return qm::portcls::Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS PcCompleteIrp(PDEVICE_OBJECT, PIRP irp, NTSTATUS status) {
  // A pending status leaves the IRP to be completed later; otherwise the Information already set
  // is kept.
  if (status != STATUS_PENDING) qm::portcls::Complete(irp, status, irp->IoStatus.Information);
  return status;
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PVOID deviceObject) {
  PAGED_CODE();
  AdapterDevice* adapter = qm::portcls::AdapterOf(static_cast<PDEVICE_OBJECT>(deviceObject));
  if (!unknown || !adapter) return STATUS_INVALID_PARAMETER;
  PVOID out = nullptr;
  // The reference QueryInterface adds is the one the record keeps.
  NTSTATUS status = unknown->QueryInterface(IID_IAdapterPowerManagement, &out);
  // On failure any interface registered before stays in place.
  if (!NT_SUCCESS(status)) return status;
  // A second registration replaces the first and releases it.
  if (adapter->power) adapter->power->Release();
  adapter->power = static_cast<PADAPTERPOWERMANAGEMENT>(out);
  return STATUS_SUCCESS;
}
