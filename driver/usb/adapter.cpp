/*
 * Implements the USB audio adapter. At start it reads the device and configuration descriptors,
 * selects the configuration, gets the USBD bus interface and picks a device-object creator from
 * the AudioControl interface's protocol and, for class 1.0, a probe string descriptor. The
 * IAdapterCommon calls it receives are then passed on to that device object. USB requests go down
 * as IRPs on one synchronous path, which can time out, and failures lead to port status checks,
 * resets or a port cycle. The USB name strings are written into the device's registry keys.
 * Selective suspend runs through a periodic timer, a DPC, a work item and an idle-notification
 * IRP. The queued-work count, the idle IRP's reference count and three events coordinate these
 * with PrepareRemove and the destructor.
 */
#include "driver/usb/adapter.h"

#include <algorithm>
#include <cstring>

#include "driver/device_extension.h"
#include "driver/ini_file.h"
#include "driver/new_object.h"
#include "driver/stream_engine.h"
#include "platform/kernel/debug.h"

namespace {

// WriteDeviceNames treats this vendor id apart: for it the manufacturer string is written only for
// three listed product ids.
constexpr USHORT kVendorCMedia = 0x0D8C;
// Cap on the interfaces SelectConfiguration collects; its list array has one entry beyond this.
constexpr ULONG kMaxInterfaces = 32;
// Byte size of each of VisitEnumKeys's path and key-information buffers; RtlStringCbPrintfW never
// writes past it.
constexpr ULONG kEnumPathBytes = 1024;
// GetComponentId adds the vendor and product ids to the Data1 of these two GUIDs.
const GUID kManufacturerBase = {0x4E1CECD2, 0x1679, 0x463B, {0xA7, 0x2F, 0xA5, 0xBF, 0x64, 0xC8, 0x6E, 0xBA}};
const GUID kProductBase = {0xABCC5A5E, 0xC263, 0x463B, {0xA7, 0x2F, 0xA5, 0xBF, 0x64, 0xC8, 0x6E, 0xBA}};

// Completion routine of the synchronous IRPs: it wakes the waiter and returns
// STATUS_MORE_PROCESSING_REQUIRED, so the IRP stays with the sender, which reads its status and
// frees it.
NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Wraps a 100-nanosecond time value in the LARGE_INTEGER that the kernel's wait, delay and timer
// calls take.
LARGE_INTEGER Relative(LONGLONG time) {
  LARGE_INTEGER t;
  t.QuadPart = time;
  return t;
}

// SendAndWait hands its setup routine one context pointer, so the control code and argument travel
// together. The record lives on InternalRequest's stack, which is enough because setup runs before
// SendAndWait returns.
struct InternalRequestSetup {
  ULONG code;
  PVOID argument;
};

}  // namespace

// Creates the adapter with no outer unknown and answers its IAdapterCommon view. On allocation
// failure *unknown becomes null and the result is STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS NewAdapterCommon(PUNKNOWN* unknown, const UacDeviceCreators& creators) {
  if (!unknown) return STATUS_INVALID_PARAMETER;
  auto* adapter = NewCountedObject<CAdapterCommon>(NonPagedPool, ADAPTER_TAG, nullptr, creators);
  *unknown = adapter ? static_cast<IAdapterCommon*>(adapter) : nullptr;
  return adapter ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

namespace {

// The subdevices the frame has named of a direction and type, from its device extension.
ULONG FrameSubdeviceCount(PDEVICE_OBJECT functionalDevice, ULONG direction, ULONG typeIndex) {
  DeviceExtension* extension = DeviceExtensionOf(functionalDevice);
  // With no extension, or with an index at or past DEVICE_NAME_COUNTERS, the count is zero. Any
  // direction other than render reads the capture counters.
  if (!extension || typeIndex >= DEVICE_NAME_COUNTERS) return 0;
  return direction == ENGINE_DIRECTION_RENDER ? extension->renderCounters[typeIndex]
                                              : extension->captureCounters[typeIndex];
}

}  // namespace

// Registers the subdevice counter, then builds the adapter from the creators passed in context. A
// null context gives value-initialized creators whose pointers are all null, so IdentifyDevice
// later refuses the device.
NTSTATUS NewUsbAdapter(PVOID context, PUNKNOWN* unknown, PUNKNOWN, POOL_TYPE) {
  SetSubdeviceCounter(FrameSubdeviceCount);
  return NewAdapterCommon(unknown, context ? *static_cast<const UacDeviceCreators*>(context) : UacDeviceCreators{});
}

CAdapterCommon::CAdapterCommon(PUNKNOWN outerUnknown, const UacDeviceCreators& creators)
    : CAudioHal(outerUnknown), m_Creators(creators) {
  // The resolution is in 100-nanosecond units, so 10000 asks for a 1 ms clock. The destructor and
  // the power-down path give the request back with ExSetTimerResolution(0, FALSE).
  ExSetTimerResolution(10000, TRUE);
  KeInitializeSpinLock(&m_IdleLock);
  // The idle, D0 and work events start signaled, so the destructor's waits return at once when
  // nothing was ever started.
  KeInitializeEvent(&m_IdleDone, NotificationEvent, TRUE);
  KeInitializeEvent(&m_D0Done, NotificationEvent, TRUE);
  KeInitializeEvent(&m_WorkDone, NotificationEvent, TRUE);
  KeInitializeTimerEx(&m_IdleTimer, NotificationTimer);
  KeInitializeDpc(&m_IdleDpc, IdleTimerDpc, this);
}

// Teardown order matters. First the timer and its DPC are stopped so that no new work is queued.
// Then queued work drains, the idle IRP is cancelled and awaited, and work queued by its
// completion drains too. Only then are the low-latency path, the device object, the interface
// copies and the bus interface released.
CAdapterCommon::~CAdapterCommon() {
  // Stray queries during the teardown must not bring the count back to zero a second time.
  __atomic_store_n(&m_lRefCount, 1, __ATOMIC_SEQ_CST);
  // Nothing may re-arm the timer or queue work from here on (the idle completion re-arms it).
  InterlockedExchange(&m_lRemoving, 1);
  KeCancelTimer(&m_IdleTimer);
  // Waits until an IdleTimerDpc already running has finished, so the wait on m_WorkDone below sees
  // any work it queued.
  KeFlushQueuedDpcs();
  KeWaitForSingleObject(&m_WorkDone, Executive, KernelMode, FALSE, nullptr);
  // The idle IRP's completion may queue a D0 request. That is why m_WorkDone and m_D0Done are
  // waited on again after m_IdleDone.
  CancelIdleRequest();
  KeWaitForSingleObject(&m_IdleDone, Executive, KernelMode, FALSE, nullptr);
  KeWaitForSingleObject(&m_WorkDone, Executive, KernelMode, FALSE, nullptr);
  KeWaitForSingleObject(&m_D0Done, Executive, KernelMode, FALSE, nullptr);
  // A second cancel and flush catch a timer armed between the first ones and the marking of
  // m_lRemoving.
  KeCancelTimer(&m_IdleTimer);
  KeFlushQueuedDpcs();

  // The low-latency path lets go of the engines' streams before the device object goes.
  m_Asio.Shutdown();
  // The device object holds the one reference IdentifyDevice kept. The three interface pointers
  // carry no reference of their own, so they are cleared before the object is released.
  DeleteCountedList(m_pObjects);
  m_pObjects = nullptr;
  PNONDELEGATINGUNKNOWN device = m_pDevice;
  m_pDevice = nullptr;
  m_pDeviceCommon = nullptr;
  m_pDevicePower = nullptr;
  m_pDeviceUac = nullptr;
  if (device) device->NonDelegatingRelease();
  // Only the copies SelectConfiguration actually made are counted in m_ulInterfaceCount, so a
  // partly filled array is freed correctly.
  for (ULONG i = 0; i < m_ulInterfaceCount; ++i) ExFreePoolWithTag(m_ppInterfaces[i], ADAPTER_USB_TAG);
  if (m_ppInterfaces) ExFreePoolWithTag(m_ppInterfaces, ADAPTER_USB_TAG);
  if (m_pConfiguration) ExFreePoolWithTag(m_pConfiguration, ADAPTER_USB_TAG);
  // The interface is non-empty only after a successful QueryBusInterface. On failure it was
  // zeroed, so InterfaceDereference is null and no call is made.
  if (m_BusInterface.InterfaceDereference) m_BusInterface.InterfaceDereference(m_BusInterface.BusContext);
  ExSetTimerResolution(0, FALSE);
}

// IUsbDevice and IAsioPrivate are answered by the adapter itself. IUacDevice comes from the device
// object, and other interfaces go to CAudioHal.
NTSTATUS CAdapterCommon::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IUsbDevice)) return AnswerInterface(object, static_cast<IUsbDevice*>(this));
  if (IsEqualGUIDAligned(iid, IID_IAsioPrivate)) return AnswerInterface(object, static_cast<IAsioPrivate*>(this));
  if (IsEqualGUIDAligned(iid, IID_IUacDevice)) {
    // Only a device object that has the interface answers it (the chip variants do not).
    if (m_pDeviceUac) return AnswerInterface(object, m_pDeviceUac);
    if (object) *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  return CAudioHal::NonDelegatingQueryInterface(iid, object);
}

// --- IAdapterCommon, handed to the device object ---

NTSTATUS CAdapterCommon::GetEngineInfo(ULONG engineIndex, EndpointInfo* info) {
  // The IAdapterCommon calls below pass through to the device object's interface. Before
  // IdentifyDevice sets it, they return STATUS_UNSUCCESSFUL or 0, and the engine and node
  // out-parameters are nulled.
  return m_pDeviceCommon ? m_pDeviceCommon->GetEngineInfo(engineIndex, info) : STATUS_UNSUCCESSFUL;
}
ULONG CAdapterCommon::GetStreamEngineCount() { return m_pDeviceCommon ? m_pDeviceCommon->GetStreamEngineCount() : 0; }
NTSTATUS CAdapterCommon::GetStreamEngine(ULONG index, PSTREAMENGINE* engine) {
  if (!m_pDeviceCommon) {
    if (engine) *engine = nullptr;
    return STATUS_UNSUCCESSFUL;
  }
  return m_pDeviceCommon->GetStreamEngine(index, engine);
}
ULONG CAdapterCommon::GetNodeCount() { return m_pDeviceCommon ? m_pDeviceCommon->GetNodeCount() : 0; }
NTSTATUS CAdapterCommon::GetNode(ULONG index, PTOPONODE* node) {
  if (!m_pDeviceCommon) {
    if (node) *node = nullptr;
    return STATUS_UNSUCCESSFUL;
  }
  return m_pDeviceCommon->GetNode(index, node);
}
NTSTATUS CAdapterCommon::Start() { return m_pDeviceCommon ? m_pDeviceCommon->Start() : STATUS_UNSUCCESSFUL; }
NTSTATUS CAdapterCommon::Stop() {
  // The engines' streams stop with the device: so does the low-latency path, and a Stop it kept
  // pending is completed.
  m_Asio.Remove();
  return m_pDeviceCommon ? m_pDeviceCommon->Stop() : STATUS_UNSUCCESSFUL;
}
NTSTATUS CAdapterCommon::RegisterCallback(PCALLBACK_FUNCTION routine, PVOID context, PVOID* registration) {
  return m_pDeviceCommon ? m_pDeviceCommon->RegisterCallback(routine, context, registration) : STATUS_UNSUCCESSFUL;
}
NTSTATUS CAdapterCommon::UnregisterCallback(PVOID registration) {
  return m_pDeviceCommon ? m_pDeviceCommon->UnregisterCallback(registration) : STATUS_UNSUCCESSFUL;
}
NTSTATUS CAdapterCommon::GetEndpointInfo(ULONG direction, ULONG typeIndex, EndpointInfo* info) {
  return CAudioHal::GetEndpointInfo(direction, typeIndex, info);
}

// The ids are added to Data1 and wrap in 32 bits. For example, vendor id 0x1234 gives
// Manufacturer.Data1 = 0x4E1CECD2 + 0x1234 = 0x4E1CFF06, and the rest of each GUID stays that of
// its base.
NTSTATUS CAdapterCommon::GetComponentId(PKSCOMPONENTID componentId) {
  if (!componentId) return STATUS_INVALID_PARAMETER;
  *componentId = KSCOMPONENTID{};
  componentId->Manufacturer = kManufacturerBase;
  componentId->Manufacturer.Data1 += m_usVendorId;
  componentId->Product = kProductBase;
  componentId->Product.Data1 += m_usProductId;
  componentId->Component = KSCOMPONENTID_USBAUDIO;
  return STATUS_SUCCESS;
}

// --- Start ---

NTSTATUS CAdapterCommon::Init(PRESOURCELIST resourceList, PDEVICE_OBJECT functionalDevice,
                              PDEVICE_OBJECT lowerDevice, PDEVICE_OBJECT physicalDevice) {
  PAGED_CODE();
  // The adapter is marked ready before the base Init runs, so SubmitUrb and CheckPortStatus, which
  // both check IsReady first, do not refuse requests made during start.
  __atomic_store_n(&m_bReady, TRUE, __ATOMIC_SEQ_CST);
  ImportDriverIniFile(functionalDevice);
  if (!m_pObjects) m_pObjects = NewPointerList(NonPagedPool, ADAPTER_USB_TAG);
  if (!m_pObjects) return STATUS_INSUFFICIENT_RESOURCES;
  // No idle IRP is out at start, so its reference count begins at zero.
  m_lIdleIrpReferences = 0;
  NTSTATUS status = CAudioHal::Init(resourceList, functionalDevice, lowerDevice, physicalDevice);
  ULONG enabled = 0;
  // Selective suspend is on only when the SelectiveSuspendEnabled value exists under Device
  // Parameters and is nonzero. A missing value leaves it off.
  m_bSelectiveSuspend = NT_SUCCESS(ReadDeviceParameter(u"SelectiveSuspendEnabled", &enabled)) && enabled != 0;
  // One is the resting busy count that CanIdle requires. Each SubmitUrb, and PrepareRemove, raises
  // it while it runs, which keeps the device from idling during that time.
  InterlockedExchange(&m_lBusy, 1);
  if (NT_SUCCESS(status) && m_bSelectiveSuspend) ArmIdleTimer();
  return status;
}

NTSTATUS CAdapterCommon::InitDeviceSpecific() {
  PAGED_CODE();
  // IRPs built by AllocateIrp go to the lower device, so they get one more stack location than the
  // functional device's stack.
  m_cStackSize = static_cast<CCHAR>(m_pFunctionalDevice->StackSize + 1);
  // Each step uses what the step before it set. The configuration comes from ReadDescriptors, the
  // ids and configuration feed IdentifyDevice, and m_pDeviceCommon exists only after
  // IdentifyDevice. The first failure stops the chain.
  NTSTATUS status = ReadDescriptors();
  if (NT_SUCCESS(status)) status = SelectConfiguration();
  if (NT_SUCCESS(status)) status = QueryBusInterface();
  if (NT_SUCCESS(status)) status = IdentifyDevice();
  if (NT_SUCCESS(status))
    status = m_pDeviceCommon->Init(nullptr, m_pFunctionalDevice, m_pLowerDevice, m_pPhysicalDevice);
  if (NT_SUCCESS(status)) WriteDeviceNames();
  if (NT_SUCCESS(status)) status = m_Asio.Init(this, this, m_pFunctionalDevice, m_usVendorId, m_usProductId);
  return status;
}

NTSTATUS CAdapterCommon::ReadDescriptors() {
  USB_DEVICE_DESCRIPTOR device{};
  ULONG received = 0;
  // The device descriptor supplies the vendor and product ids and the string indexes used for the
  // names and the component id.
  NTSTATUS status = UsbGetDescriptor(this, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &device, sizeof device, &received,
                                     ADAPTER_USB_TAG);
  if (!NT_SUCCESS(status)) {
    DbgPrint("USB device refused: reading its device descriptor failed with %08X\n", static_cast<unsigned>(status));
    return status;
  }
  // A short reply, or one of another descriptor type, refuses the device even when the request
  // itself succeeded.
  if (received < sizeof device || device.bDescriptorType != USB_DEVICE_DESCRIPTOR_TYPE) {
    DbgPrint("USB device refused: its device descriptor came as %u bytes of type 0x%02X\n",
             static_cast<unsigned>(received), device.bDescriptorType);
    return STATUS_UNSUCCESSFUL;
  }
  m_usVendorId = device.idVendor;
  m_usProductId = device.idProduct;
  m_bManufacturerIndex = device.iManufacturer;
  m_bProductIndex = device.iProduct;

  // Only the configuration header is read first, to learn wTotalLength, the size of the whole
  // configuration with its interface and endpoint descriptors.
  USB_CONFIGURATION_DESCRIPTOR head{};
  status = UsbGetDescriptor(this, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, &head, sizeof head, &received,
                            ADAPTER_USB_TAG);
  if (!NT_SUCCESS(status)) {
    DbgPrint("USB device refused: reading its configuration descriptor failed with %08X\n",
             static_cast<unsigned>(status));
    return status;
  }
  if (received < sizeof head || head.bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
      head.wTotalLength < sizeof head) {
    DbgPrint("USB device refused: its configuration descriptor came as %u bytes of type 0x%02X, wTotalLength %u\n",
             static_cast<unsigned>(received), head.bDescriptorType, static_cast<unsigned>(head.wTotalLength));
    return STATUS_UNSUCCESSFUL;
  }
  // The buffer is sized by the device's own wTotalLength, which is at least the header size by the
  // check above, and zeroed in case fewer bytes arrive.
  const ULONG total = head.wTotalLength;
  auto* whole = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolWithTag(NonPagedPool, total, ADAPTER_USB_TAG));
  if (!whole) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(whole, 0, total);
  // The second read fetches the full configuration into the buffer. A reply shorter than the
  // header, or of the wrong type, counts as failure, and the buffer is freed.
  status = UsbGetDescriptor(this, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, whole, total, &received, ADAPTER_USB_TAG);
  if (NT_SUCCESS(status) && (received < sizeof head || whole->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE))
    status = STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(status)) {
    DbgPrint("USB device refused: reading its whole configuration (%u bytes) failed with %08X\n",
             static_cast<unsigned>(total), static_cast<unsigned>(status));
    ExFreePoolWithTag(whole, ADAPTER_USB_TAG);
    return status;
  }
  // Every walk of the configuration stops at what the device really sent.
  whole->wTotalLength = static_cast<USHORT>(received);
  m_pConfiguration = whole;
  return STATUS_SUCCESS;
}

NTSTATUS CAdapterCommon::SelectConfiguration() {
  // USBD_CreateConfigurationRequestEx reads the list up to an entry with a null interface
  // descriptor. The array has one slot beyond kMaxInterfaces.
  USBD_INTERFACE_LIST_ENTRY list[kMaxInterfaces + 1];
  const ULONG found = CollectFirstSettings(m_pConfiguration, list, kMaxInterfaces + 1);
  if (found == 0) {
    DbgPrint("USB device refused: configuration %u holds no interface descriptor\n",
             m_pConfiguration->bConfigurationValue);
    return STATUS_UNSUCCESSFUL;
  }
  // The URB built here holds the interface information that the select request fills in. It is
  // freed below, after the interfaces are copied.
  PURB urb = USBD_CreateConfigurationRequestEx(m_pConfiguration, list);
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  PUSBD_INTERFACE_INFORMATION first = list[0].Interface;
  // Only the first interface's pipes are given the default transfer size and no flags before the
  // request goes down.
  for (ULONG p = 0; p < first->NumberOfPipes; ++p) {
    first->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    first->Pipes[p].PipeFlags = 0;
  }
  NTSTATUS status = SubmitUrb(urb);
  if (NT_SUCCESS(status)) {
    m_hConfiguration = urb->UrbSelectConfiguration.ConfigurationHandle;
    // The interface information lives inside the URB, which is freed below. Each entry is copied
    // by its own Length, and the count grows only with each successful copy.
    m_ppInterfaces = static_cast<PUSBD_INTERFACE_INFORMATION*>(
        ExAllocatePoolWithTag(NonPagedPool, found * sizeof(PUSBD_INTERFACE_INFORMATION), ADAPTER_USB_TAG));
    if (!m_ppInterfaces) status = STATUS_INSUFFICIENT_RESOURCES;
    for (ULONG i = 0; NT_SUCCESS(status) && i < found; ++i) {
      const USHORT length = list[i].Interface->Length;
      auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(NonPagedPool, length, ADAPTER_USB_TAG));
      if (!copy) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        break;
      }
      std::memcpy(copy, list[i].Interface, length);
      m_ppInterfaces[m_ulInterfaceCount++] = copy;
    }
  }
  // The URB is freed on every path. The configuration handle and the copies are all that remain of
  // it.
  ExFreePool(urb);
  if (!NT_SUCCESS(status))
    DbgPrint("USB device refused: selecting configuration %u with %u interfaces failed with %08X\n",
             m_pConfiguration->bConfigurationValue, static_cast<unsigned>(found), static_cast<unsigned>(status));
  return status;
}

// Sends one IRP built by setup to the lower driver and waits for it. It waits only on
// STATUS_PENDING, because otherwise the completion routine has already run. The result is the
// IRP's final status.
NTSTATUS CAdapterCommon::SendAndWait(void (*setup)(PIO_STACK_LOCATION stack, PVOID context), PVOID context) {
  PIRP irp = AllocateIrp();
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // A bus driver that does not handle a Plug and Play request leaves its status as it was, so this
  // value then reaches the caller as the answer.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;  // what a Plug and Play request starts with
  setup(IoGetNextIrpStackLocation(irp), context);
  IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
  if (CallLowerDriver(irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return status;
}

// Sends an internal device-control request with one argument, such as a port-status word or null,
// and waits for it without a timeout.
NTSTATUS CAdapterCommon::InternalRequest(ULONG ioControlCode, PVOID argument) {
  InternalRequestSetup request{ioControlCode, argument};
  return SendAndWait(
      [](PIO_STACK_LOCATION stack, PVOID context) {
        auto* r = static_cast<InternalRequestSetup*>(context);
        stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        stack->Parameters.DeviceIoControl.IoControlCode = r->code;
        stack->Parameters.Others.Argument1 = r->argument;
      },
      &request);
}

// Asks the lower stack for the USBDI version 1 bus interface, filled straight into m_BusInterface.
// QueryBusTime and the high-speed flag need it, and the destructor dereferences it.
NTSTATUS CAdapterCommon::QueryBusInterface() {
  NTSTATUS status = SendAndWait(
      [](PIO_STACK_LOCATION stack, PVOID context) {
        stack->MajorFunction = IRP_MJ_PNP;
        stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
        stack->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
        stack->Parameters.QueryInterface.Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
        stack->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
        stack->Parameters.QueryInterface.Interface = static_cast<PINTERFACE>(context);
        stack->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
      },
      &m_BusInterface);
  // Success also needs a non-null BusContext. The high-speed query is optional and counts as false
  // when it is absent.
  if (NT_SUCCESS(status) && m_BusInterface.BusContext) {
    m_bHighSpeed = m_BusInterface.IsDeviceHighSpeed && m_BusInterface.IsDeviceHighSpeed(m_BusInterface.BusContext);
    return STATUS_SUCCESS;
  }
  // Zeroing on failure leaves InterfaceDereference and QueryBusTime null, and the destructor and
  // QueryBusTime check for exactly that.
  m_BusInterface = USB_BUS_INTERFACE_USBDI_V1{};
  DbgPrint("USB device refused: its bus interface could not be had (%08X)\n", static_cast<unsigned>(status));
  return STATUS_UNSUCCESSFUL;
}

// Chooses and creates the device object. It fails if a configuration is missing or a device
// already exists, so it runs only once per adapter.
NTSTATUS CAdapterCommon::IdentifyDevice() {
  PAGED_CODE();
  if (!m_pConfiguration || m_pDevice) return STATUS_UNSUCCESSFUL;
  // The first interface of audio class and AudioControl subclass, with any number, setting and
  // protocol, is the control interface.
  PUSB_INTERFACE_DESCRIPTOR control = USBD_ParseConfigurationDescriptorEx(
      m_pConfiguration, m_pConfiguration, -1, -1, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL, -1);
  if (!control) {
    DbgPrint("USB device refused: its configuration has no AudioControl interface (class 1, subclass 1)\n");
    return STATUS_UNSUCCESSFUL;
  }
  m_bControlInterface = control->bInterfaceNumber;

  PFNNEWUACDEVICE creator = nullptr;
  // Protocol 2.0 goes straight to the uac2 creator. Protocol 1.0 is further split by a probe
  // string, and any other protocol is refused.
  if (control->bInterfaceProtocol == USB_AUDIO_PROTOCOL_2_0) {
    creator = m_Creators.uac2;
  } else if (control->bInterfaceProtocol != USB_AUDIO_PROTOCOL_1_0) {
    DbgPrint("USB device refused: AudioControl interface %u has protocol 0x%02X, neither audio class 1.0 nor 2.0\n",
             control->bInterfaceNumber, control->bInterfaceProtocol);
    return STATUS_UNSUCCESSFUL;
  } else {
    // The probe reads one string descriptor, with a fallback index, into a zeroed buffer. If
    // neither read succeeds, the device stays plain Uac1.
    auto* probe = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, UAC_PROBE_BYTES, UAC_PROBE_TAG));
    if (!probe) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(probe, 0, UAC_PROBE_BYTES);
    ULONG received = 0;
    NTSTATUS status = UsbGetDescriptor(this, USB_STRING_DESCRIPTOR_TYPE, UAC_PROBE_STRING, USB_LANGUAGE_ENGLISH_US,
                                       probe, UAC_PROBE_BYTES, &received, UAC_PROBE_TAG);
    if (!NT_SUCCESS(status))
      status = UsbGetDescriptor(this, USB_STRING_DESCRIPTOR_TYPE, UAC_PROBE_STRING_FALLBACK, USB_LANGUAGE_ENGLISH_US,
                                probe, UAC_PROBE_BYTES, &received, UAC_PROBE_TAG);
    UacDeviceKind kind = UacDeviceKind::Uac1;
    if (NT_SUCCESS(status)) {
      const char16_t* chars = nullptr;
      // StringDescriptorChars gives the characters of the reply, bounded by both the received
      // count and the buffer size, for ClassifyProbeString.
      const ULONG count = StringDescriptorChars(probe, received, UAC_PROBE_BYTES, &chars);
      kind = ClassifyProbeString(chars, count);
    }
    ExFreePoolWithTag(probe, UAC_PROBE_TAG);
    switch (kind) {
      case UacDeviceKind::Q1A2: creator = m_Creators.q1a2; break;
      case UacDeviceKind::Q1A1: creator = m_Creators.q1a1; break;
      case UacDeviceKind::Q1A3: creator = m_Creators.q1a3; break;
      case UacDeviceKind::Q1B1: creator = m_Creators.q1b1; break;
      // A kind that matches no listed variant uses the uac1 creator.
      default: creator = m_Creators.uac1; break;
    }
  }
  // A creator left null, for example by an empty UacDeviceCreators, refuses the device.
  if (!creator) {
    DbgPrint("USB device refused: no device class is registered for its audio class\n");
    return STATUS_UNSUCCESSFUL;
  }
  PNONDELEGATINGUNKNOWN device = nullptr;
  // The adapter passes itself as the IUsbDevice through which the device object makes its USB
  // requests.
  NTSTATUS status = creator(&device, static_cast<IUsbDevice*>(this), m_usVendorId, m_usProductId);
  if (!NT_SUCCESS(status)) return status;
  if (!device) return STATUS_UNSUCCESSFUL;
  // Each answer's reference lands on this object (the outer unknown) and is given back at once.
  PVOID out = nullptr;
  status = device->NonDelegatingQueryInterface(IID_IAdapterCommon, &out);
  if (!NT_SUCCESS(status) || !out) {
    device->NonDelegatingRelease();
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  }
  // IAdapterCommon is required. IUacDevice and IAdapterPowerManagement are optional, and a missing
  // one leaves its pointer null.
  m_pDeviceCommon = static_cast<IAdapterCommon*>(out);
  m_pDeviceCommon->Release();
  out = nullptr;
  if (NT_SUCCESS(device->NonDelegatingQueryInterface(IID_IUacDevice, &out)) && out) {
    m_pDeviceUac = static_cast<IUacDevice*>(out);
    m_pDeviceUac->Release();
  }
  out = nullptr;
  if (NT_SUCCESS(device->NonDelegatingQueryInterface(IID_IAdapterPowerManagement, &out)) && out) {
    m_pDevicePower = static_cast<IAdapterPowerManagement*>(out);
    m_pDevicePower->Release();
  }
  // m_pDevice keeps the creator's single reference. The destructor releases it after clearing the
  // three interface pointers.
  m_pDevice = device;
  return STATUS_SUCCESS;
}

// --- Device names and parameters ---

bool CAdapterCommon::VisitEnumKeys(PCWSTR subKey, bool (*visit)(HANDLE key, PVOID context), PVOID context) {
  ULONG needed = 0;
  // A first call with no buffer must fail with STATUS_BUFFER_TOO_SMALL and report the size. Any
  // other answer, or an empty size, means nothing is visited.
  NTSTATUS status = IoGetDeviceProperty(m_pPhysicalDevice, DevicePropertyHardwareID, 0, nullptr, &needed);
  if (status != STATUS_BUFFER_TOO_SMALL || needed < sizeof(WCHAR)) return false;
  // One character more than the reported size leaves room for the terminator written below, even
  // if the multi-string arrives without its final null.
  auto* ids = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, needed + sizeof(WCHAR), ADAPTER_USB_TAG));
  auto* path = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, kEnumPathBytes, ADAPTER_USB_TAG));
  auto* basic = static_cast<KEY_BASIC_INFORMATION*>(ExAllocatePoolWithTag(PagedPool, kEnumPathBytes, ADAPTER_USB_TAG));
  bool done = false;
  HANDLE deviceKey = nullptr;
  // The hardware ids, the device key and all three buffers are all needed. If any is missing,
  // nothing is visited and only what was obtained is freed.
  if (ids && path && basic &&
      NT_SUCCESS(IoGetDeviceProperty(m_pPhysicalDevice, DevicePropertyHardwareID, needed, ids, &needed)) &&
      NT_SUCCESS(IoOpenDeviceRegistryKey(m_pPhysicalDevice, PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE,
                                         KEY_ALL_ACCESS, &deviceKey))) {
    ids[needed / sizeof(WCHAR)] = 0;
    ULONG length = 0;
    // The instance is the name of the device's key (room left for its terminator).
    if (NT_SUCCESS(ZwQueryKey(deviceKey, KeyBasicInformation, basic, kEnumPathBytes - sizeof(WCHAR), &length)) &&
        basic->NameLength / sizeof(WCHAR) < (kEnumPathBytes - KEY_BASIC_INFORMATION_HEADER) / sizeof(WCHAR)) {
      // The key name is not null-terminated by ZwQueryKey. The length check above guarantees that
      // the terminator fits in the buffer.
      basic->Name[basic->NameLength / sizeof(WCHAR)] = 0;
      const PWCHAR end = ids + needed / sizeof(WCHAR);
      bool first = true;
      // Walks the multi-string by each string's length plus its null. The walk stops at an empty
      // string, at the end of the buffer, or once a visit returns true.
      for (PWCHAR id = ids; !done && id < end && *id; id += std::char_traits<char16_t>::length(id) + 1) {
        if (first) {
          // The first id ends at its first comma.
          for (PWCHAR c = id; *c; ++c)
            if (*c == u',') *c = 0;
          first = false;
        }
        // For id A and instance B with a subKey S, the first try is
        // \Registry\Machine\SYSTEM\CurrentControlSet\Enum\A\B\S, and \Registry\Machine\Enum is the
        // second.
        for (PCWSTR root : {u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum", u"\\Registry\\Machine\\Enum"}) {
          if (subKey)
            RtlStringCbPrintfW(path, kEnumPathBytes, u"%s\\%s\\%s\\%s", root, id, basic->Name, subKey);
          else
            RtlStringCbPrintfW(path, kEnumPathBytes, u"%s\\%s\\%s", root, id, basic->Name);
          UNICODE_STRING name;
          RtlInitUnicodeString(&name, path);
          OBJECT_ATTRIBUTES attributes;
          InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
          HANDLE key = nullptr;
          // A root whose key does not open is skipped. Once one opens and is visited, the other
          // root is not tried for this id.
          if (!NT_SUCCESS(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes))) continue;
          done = visit(key, context);
          ZwClose(key);
          break;
        }
      }
    }
  }
  if (deviceKey) ZwClose(deviceKey);
  if (basic) ExFreePoolWithTag(basic, ADAPTER_USB_TAG);
  if (path) ExFreePoolWithTag(path, ADAPTER_USB_TAG);
  if (ids) ExFreePoolWithTag(ids, ADAPTER_USB_TAG);
  return done;
}

// Reads a DWORD-sized value from the first Device Parameters key that holds it. If no key holds a
// readable value, the result is STATUS_UNSUCCESSFUL and *value is left untouched.
NTSTATUS CAdapterCommon::ReadDeviceParameter(PCWSTR valueName, PULONG value) {
  struct Read {
    PCWSTR name;
    PULONG value;
  } read{valueName, value};
  const bool found = VisitEnumKeys(
      u"Device Parameters",
      [](HANDLE key, PVOID context) {
        auto* r = static_cast<Read*>(context);
        // The buffer holds the header plus four bytes, so a larger value fails the query, and the
        // walk goes on to the next key.
        UCHAR buffer[KEY_VALUE_PARTIAL_INFORMATION_HEADER + sizeof(ULONG)] = {};
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, r->name);
        ULONG length = 0;
        if (!NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &length)))
          return false;
        auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
        // Data of at most four bytes is zero-extended. A one-byte value of 1 reads as 1, because
        // the ULONG is cleared first.
        if (info->DataLength > sizeof(ULONG)) return false;
        *r->value = 0;
        std::memcpy(r->value, info->Data, info->DataLength);
        return true;
      },
      &read);
  return found ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Reads string descriptor index, drops its trailing spaces, and writes it as a REG_SZ value named
// valueName into the device's instance keys. An empty or failed read writes nothing.
void CAdapterCommon::WriteDeviceName(UCHAR index, PCWSTR valueName, ULONG tag) {
  auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, ADAPTER_NAME_BUFFER_BYTES, tag));
  if (!buffer) return;
  std::memset(buffer, 0, ADAPTER_NAME_BUFFER_BYTES);
  ULONG received = 0;
  if (NT_SUCCESS(UsbGetDescriptor(this, USB_STRING_DESCRIPTOR_TYPE, index, USB_LANGUAGE_ENGLISH_US, buffer,
                                  ADAPTER_NAME_READ_BYTES, &received, tag))) {
    const char16_t* chars = nullptr;
    ULONG count = StringDescriptorChars(buffer, received, ADAPTER_NAME_READ_BYTES, &chars);
    while (count && chars[count - 1] == u' ') --count;
    // For example, the string "Mic" followed by two spaces gives count 3, so (3 + 1) * 2 = 8 bytes
    // are written, terminator included.
    if (count) {
      // Moved to the buffer's start and terminated: the whole name is written, however long.
      auto* text = reinterpret_cast<PWCHAR>(buffer);
      std::memmove(text, chars, count * sizeof(WCHAR));
      text[count] = 0;
      struct Write {
        PCWSTR name;
        PWCHAR text;
        ULONG bytes;
      } write{valueName, text, (count + 1) * static_cast<ULONG>(sizeof(WCHAR))};
      VisitEnumKeys(
          nullptr,
          [](HANDLE key, PVOID context) {
            auto* w = static_cast<Write*>(context);
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, w->name);
            ZwSetValueKey(key, &name, 0, REG_SZ, w->text, w->bytes);
            return false;  // every hardware id's key gets it
          },
          &write);
    }
  }
  ExFreePoolWithTag(buffer, tag);
}

// The product string becomes FriendlyName whenever the device names one. The manufacturer string
// becomes Mfg, subject to the vendor rule below.
void CAdapterCommon::WriteDeviceNames() {
  if (m_bProductIndex) WriteDeviceName(m_bProductIndex, u"FriendlyName", ADAPTER_USB_TAG);
  const bool cmedia = m_usVendorId == kVendorCMedia;
  // For the kVendorCMedia vendor id, the Mfg value is written only for product ids 0x67, 0x68 and
  // 0x161, and is then written even when the manufacturer index is 0.
  if ((m_bManufacturerIndex && !cmedia) ||
      (cmedia && (m_usProductId == 0x67 || m_usProductId == 0x68 || m_usProductId == 0x161)))
    WriteDeviceName(m_bManufacturerIndex, u"Mfg", ADAPTER_MANUFACTURER_TAG);
}

// --- USB requests ---

NTSTATUS CAdapterCommon::SetDeviceReady(BOOLEAN ready) {
  // m_bReady is the flag that Init sets and that SetDeviceReady stores here. Disconnect and port
  // handling clear it through this call.
  __atomic_store_n(&m_bReady, ready, __ATOMIC_SEQ_CST);
  return STATUS_SUCCESS;
}

NTSTATUS CAdapterCommon::CallLowerDriver(PIRP irp) { return IofCallDriver(m_pLowerDevice, irp); }

// Every IRP this adapter builds gets the stack depth worked out in InitDeviceSpecific.
PIRP CAdapterCommon::AllocateIrp() { return IoAllocateIrp(m_cStackSize, FALSE); }

NTSTATUS CAdapterCommon::FreeIrp(PIRP irp) {
  IoFreeIrp(irp);
  return STATUS_SUCCESS;
}

// Sends one URB and waits for it. It gives up waiting after USB_URB_TIMEOUT by cancelling, but it
// always waits for completion before freeing the IRP, since the completion routine still touches
// the event on this stack.
NTSTATUS CAdapterCommon::SubmitUrb(PURB urb) {
  PAGED_CODE();
  // Once the device is marked not ready, URBs fail at once without reaching the bus.
  if (!IsReady()) return STATUS_UNSUCCESSFUL;
  PIRP irp = AllocateIrp();
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
  // Holding the busy count above 1 makes CanIdle false, so no idle request starts while the URB is
  // out.
  InterlockedIncrement(&m_lBusy);
  if (CallLowerDriver(irp) == STATUS_PENDING) {
    LARGE_INTEGER timeout = Relative(USB_URB_TIMEOUT);
    if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
      IoCancelIrp(irp);
      // After the cancel, the wait has no timeout: the IRP may not be freed until its completion
      // routine has run.
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
  }
  NTSTATUS status = irp->IoStatus.Status;
  // A disconnect marks the device not ready, so later URBs fail fast.
  if (status == STATUS_DEVICE_NOT_CONNECTED) SetDeviceReady(FALSE);
  IoFreeIrp(irp);
  InterlockedDecrement(&m_lBusy);
  return status;
}

NTSTATUS CAdapterCommon::QueryBusTime(PULONG frame) {
  if (!frame) return STATUS_INVALID_PARAMETER;
  *frame = 0;
  // Without a bus interface, or when the query fails, the frame reads 0.
  if (!m_BusInterface.QueryBusTime) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = m_BusInterface.QueryBusTime(m_BusInterface.BusContext, frame);
  if (!NT_SUCCESS(status)) *frame = 0;
  return status;
}

// Checks the port and returns TRUE when the device is, or has just been made, not ready. A device
// not ready beforehand returns TRUE without any request.
BOOLEAN CAdapterCommon::CheckPortStatus() {
  PAGED_CODE();
  if (!IsReady()) return TRUE;
  bool restore = false;
  // m_PortLock keeps port checks, resets and cycles from overlapping. The state restore waits
  // until after the unlock.
  m_PortLock.Lock();
  ULONG port = 0;
  NTSTATUS status = InternalRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port);
  if (NT_SUCCESS(status)) {
    if (!(port & USBD_PORT_CONNECTED)) SetDeviceReady(FALSE);
  } else if (status == STATUS_NO_SUCH_DEVICE) {
    LARGE_INTEGER delay = Relative(ADAPTER_PORT_RETRY_DELAY);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    port = 0;
    status = InternalRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port);
    if (!NT_SUCCESS(status)) {
      // CyclePort also marks the device not ready, so this path returns TRUE.
      CyclePort();
    } else if (port & USBD_PORT_CONNECTED) {
      InternalRequest(IOCTL_INTERNAL_USB_RESET_PORT, nullptr);
      restore = true;
    } else {
      SetDeviceReady(FALSE);
    }
  } else {
    SetDeviceReady(FALSE);
  }
  m_PortLock.Unlock();
  // The restore only queues a work item, so the caller does not wait for the D3 and D0 pass.
  if (restore) RestoreDeviceState();
  return !IsReady();
}

void CAdapterCommon::RestoreDeviceState() {
  // The caller may hold a stream's lock, which the power path takes under the adapter lock: the
  // device object hears D3 and D0 from a work item, where no lock of the caller is held.
  if (__atomic_load_n(&m_lRemoving, __ATOMIC_SEQ_CST) || !m_pFunctionalDevice) return;
  QueueWork(RestoreWorkItem);
}

// Runs in a work item. Under the adapter lock, the device object goes through D3 and then back to
// D0, so it sets itself up again after the port reset. Without a power interface this does
// nothing.
void CAdapterCommon::RestoreWorkItem(CAdapterCommon* self) {
  if (self->m_pDevicePower) {
    self->m_AdapterLock.Lock();
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    self->m_pDevicePower->PowerChangeState(state);
    state.DeviceState = PowerDeviceD0;
    self->m_pDevicePower->PowerChangeState(state);
    self->m_AdapterLock.Unlock();
  }
}

BOOLEAN CAdapterCommon::CyclePort() {
  PAGED_CODE();
  // Only the first call ever cycles the port, because nothing shown clears m_lCycleGuard. Every
  // call answers TRUE.
  if (InterlockedCompareExchange(&m_lCycleGuard, 1, 0) == 0) {
    InternalRequest(IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr);
    SetDeviceReady(FALSE);
  }
  return TRUE;
}

// --- Power ---

void CAdapterCommon::PowerChangeState(POWER_STATE newState) {
  PAGED_CODE();
  const ULONG state = static_cast<ULONG>(newState.DeviceState);
  // A repeated state, or one outside D0 to D3, is ignored. The new state is stored only after the
  // device object has been told.
  if (state == __atomic_load_n(&m_ulPowerState, __ATOMIC_SEQ_CST) || state < PowerDeviceD0 || state > PowerDeviceD3)
    return;
  m_AdapterLock.Lock();
  PIRP pendingStop = nullptr;
  NTSTATUS stopStatus = STATUS_SUCCESS;
  if (state == PowerDeviceD0) {
    // On the way up, the device object hears D0 before the 1 ms timer resolution and the
    // low-latency path are restored.
    if (m_pDevicePower) m_pDevicePower->PowerChangeState(newState);
    ExSetTimerResolution(10000, TRUE);
    // PowerUp may hand back a Stop IRP it held while powered down. It is completed after the lock
    // is released.
    pendingStop = m_Asio.PowerUp(&stopStatus);
  } else {
    // A lower state reaches the device object only when CheckPortStatus finds the device still
    // there. The low-latency path powers down and the timer resolution is given back either way.
    if (!CheckPortStatus() && m_pDevicePower) m_pDevicePower->PowerChangeState(newState);
    m_Asio.PowerDown();
    ExSetTimerResolution(0, FALSE);
  }
  __atomic_store_n(&m_ulPowerState, state, __ATOMIC_SEQ_CST);
  m_AdapterLock.Unlock();
  if (pendingStop) PcCompleteIrp(m_pFunctionalDevice, pendingStop, stopStatus);
}

// --- The low-latency path's view of the device ---

bool CAdapterCommon::AsioProductString(char16_t* chars, ULONG capacity, PULONG count) {
  *count = 0;
  // Copies at most capacity characters of the product string, with no terminator, and gives their
  // count. The answer is whether the descriptor read succeeded, so it can be true with a count of
  // 0.
  if (!m_bProductIndex) return false;
  auto* buffer = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPool, ADAPTER_NAME_BUFFER_BYTES, ADAPTER_USB_TAG));
  if (!buffer) return false;
  ULONG received = 0;
  const char16_t* text = nullptr;
  NTSTATUS status = UsbGetDescriptor(this, USB_STRING_DESCRIPTOR_TYPE, m_bProductIndex, USB_LANGUAGE_ENGLISH_US, buffer,
                                     ADAPTER_NAME_READ_BYTES, &received, ADAPTER_USB_TAG);
  const ULONG chars16 = NT_SUCCESS(status) ? StringDescriptorChars(buffer, received, ADAPTER_NAME_READ_BYTES, &text) : 0;
  *count = std::min(chars16, capacity);
  if (*count) std::memcpy(chars, text, *count * sizeof(char16_t));
  ExFreePoolWithTag(buffer, ADAPTER_USB_TAG);
  return NT_SUCCESS(status);
}

NTSTATUS CAdapterCommon::AsioVendorRequest(USHORT value) {
  ULONG received = 0;
  // A vendor device control request with no data stage, request code 0x07, the given value and
  // index 0.
  return UsbControlRequest(this, URB_FUNCTION_VENDOR_DEVICE, false, 0x07, value, 0, nullptr, 0, &received,
                           ADAPTER_USB_TAG);
}

// --- Selective suspend ---

bool CAdapterCommon::CanIdle() const {
  // Idle is allowed only at the resting busy count of 1 with no active streams.
  return __atomic_load_n(&m_lBusy, __ATOMIC_SEQ_CST) == 1 && __atomic_load_n(&m_lActiveStreams, __ATOMIC_SEQ_CST) == 0;
}

void CAdapterCommon::ArmIdleTimer() {
  if (__atomic_load_n(&m_lRemoving, __ATOMIC_SEQ_CST)) return;
  // The first check comes after ADAPTER_IDLE_FIRST_DUE, then one every ADAPTER_IDLE_PERIOD_MS. No
  // timer is armed once removal has begun.
  KeSetTimerEx(&m_IdleTimer, Relative(ADAPTER_IDLE_FIRST_DUE), ADAPTER_IDLE_PERIOD_MS, &m_IdleDpc);
}

void CAdapterCommon::WorkStarted() {
  KIRQL irql;
  KeAcquireSpinLock(&m_IdleLock, &irql);
  // m_WorkDone is cleared on the first queued item and set when the count returns to zero, so the
  // destructor waits for all queued work.
  if (m_lQueuedWork++ == 0) KeClearEvent(&m_WorkDone);
  KeReleaseSpinLock(&m_IdleLock, irql);
}

void CAdapterCommon::WorkDone() {
  KIRQL irql;
  KeAcquireSpinLock(&m_IdleLock, &irql);
  const bool last = --m_lQueuedWork == 0;
  KeReleaseSpinLock(&m_IdleLock, irql);
  // The last touch of the object: the destructor may go on once the event is set.
  if (last) KeSetEvent(&m_WorkDone, IO_NO_INCREMENT, FALSE);
}

void CAdapterCommon::IdleTimerDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* self = static_cast<CAdapterCommon*>(context);
  // Runs at DISPATCH_LEVEL, where SubmitIdleRequest, which is paged code, cannot run, so the
  // submit goes to a work item.
  if (__atomic_load_n(&self->m_lRemoving, __ATOMIC_SEQ_CST) || !self->CanIdle()) return;
  self->QueueWork(IdleWorkItem);
}

void CAdapterCommon::IdleWorkItem(CAdapterCommon* self) {
  // State may have changed since the DPC, so removal and CanIdle are checked again at passive
  // level.
  if (!__atomic_load_n(&self->m_lRemoving, __ATOMIC_SEQ_CST) && self->CanIdle()) self->SubmitIdleRequest();
}

void CAdapterCommon::RequestD0WorkItem(CAdapterCommon* self) {
  POWER_STATE state;
  state.DeviceState = PowerDeviceD0;
  // m_D0Done, cleared by IdleIrpCompletion, is set by PowerRequestDone when the request completes,
  // or here when it never went out.
  if (PoRequestPowerIrp(self->m_pPhysicalDevice, IRP_MN_SET_POWER, state, PowerRequestDone, &self->m_D0Done,
                        nullptr) != STATUS_PENDING)
    KeSetEvent(&self->m_D0Done, IO_NO_INCREMENT, FALSE);
}

namespace {
// Carries the work item, adapter and routine through IoQueueWorkItem's single context pointer.
struct WorkRecord {
  PIO_WORKITEM item;
  CAdapterCommon* adapter;
  void (*routine)(CAdapterCommon* adapter);
};
}  // namespace

// Queues routine on a delayed work item and counts it in the queued-work count. It returns false,
// with nothing queued, when there is no device object or an allocation fails.
bool CAdapterCommon::QueueWork(void (*routine)(CAdapterCommon* adapter)) {
  if (!m_pFunctionalDevice) return false;
  PIO_WORKITEM item = IoAllocateWorkItem(m_pFunctionalDevice);
  auto* record = item ? static_cast<WorkRecord*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(WorkRecord), ADAPTER_USB_TAG))
                      : nullptr;
  if (!record) {
    if (item) IoFreeWorkItem(item);
    return false;
  }
  *record = WorkRecord{item, this, routine};
  WorkStarted();
  IoQueueWorkItem(
      item,
      [](PDEVICE_OBJECT, PVOID context) {
        // The record is copied and freed before routine runs, so only the copy is used afterwards.
        WorkRecord work = *static_cast<WorkRecord*>(context);
        ExFreePoolWithTag(context, ADAPTER_USB_TAG);
        IoFreeWorkItem(work.item);
        work.routine(work.adapter);
        // WorkDone comes last, because once it sets m_WorkDone the destructor may free the
        // adapter.
        work.adapter->WorkDone();
      },
      DelayedWorkQueue, record);
  return true;
}

// Sends the USB idle notification, at most one at a time, and only while the device is in D0.
NTSTATUS CAdapterCommon::SubmitIdleRequest() {
  PAGED_CODE();
  if (PowerState() != PowerDeviceD0) return STATUS_POWER_STATE_INVALID;
  KIRQL irql;
  KeAcquireSpinLock(&m_IdleLock, &irql);
  // An idle request already in flight is answered with STATUS_DEVICE_BUSY. No second IRP is built.
  if (m_lIdleInProgress) {
    KeReleaseSpinLock(&m_IdleLock, irql);
    return STATUS_DEVICE_BUSY;
  }
  auto* info = static_cast<PUSB_IDLE_CALLBACK_INFO>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(USB_IDLE_CALLBACK_INFO), ADAPTER_USB_TAG));
  PIRP irp = IoAllocateIrp(static_cast<CCHAR>(m_pLowerDevice->StackSize + 1), FALSE);
  if (!info || !irp) {
    KeReleaseSpinLock(&m_IdleLock, irql);
    if (info) ExFreePoolWithTag(info, ADAPTER_USB_TAG);
    if (irp) IoFreeIrp(irp);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // m_IdleDone stays cleared from here until the IRP's last reference is dropped, or until the
  // back-out below sets it again.
  m_lIdleInProgress = 1;
  KeClearEvent(&m_IdleDone);
  info->IdleCallback = IdleCallback;
  info->IdleContext = this;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
  next->Parameters.DeviceIoControl.Type3InputBuffer = info;
  IoSetCompletionRoutine(irp, IdleIrpCompletion, this, TRUE, TRUE, TRUE);
  m_pIdleCallbackInfo = info;
  // Two references: one dropped by IdleIrpCompletion, and one by whoever takes m_pIdleIrp, either
  // CancelIdleRequest or the completion itself.
  m_lIdleIrpReferences = 2;
  InterlockedExchangePointer(reinterpret_cast<PVOID*>(&m_pIdleIrp), irp);
  KeReleaseSpinLock(&m_IdleLock, irql);

  // Conditions are checked again after publishing the IRP. If streams started, power changed or
  // removal began, the request is withdrawn unsent and m_IdleDone is set.
  if (!CanIdle() || PowerState() != PowerDeviceD0 || __atomic_load_n(&m_lRemoving, __ATOMIC_SEQ_CST)) {
    KeAcquireSpinLock(&m_IdleLock, &irql);
    InterlockedExchangePointer(reinterpret_cast<PVOID*>(&m_pIdleIrp), nullptr);
    m_pIdleCallbackInfo = nullptr;
    m_lIdleInProgress = 0;
    m_lIdleIrpReferences = 0;
    KeReleaseSpinLock(&m_IdleLock, irql);
    ExFreePoolWithTag(info, ADAPTER_USB_TAG);
    IoFreeIrp(irp);
    KeSetEvent(&m_IdleDone, IO_NO_INCREMENT, FALSE);
    return STATUS_UNSUCCESSFUL;
  }
  // The timer stops while the request is out. IdleIrpCompletion arms it again.
  KeCancelTimer(&m_IdleTimer);
  // The returned status is not used: every outcome arrives through IdleIrpCompletion.
  IoCallDriver(m_pLowerDevice, irp);
  return STATUS_SUCCESS;
}

// Power request completion: it signals the event passed as context, either a waiter's event or
// m_D0Done.
void CAdapterCommon::PowerRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

// Called by the USB stack once it is ready to suspend the device. It requests D2 for the device
// and blocks until that request completes, if it went out.
void CAdapterCommon::IdleCallback(PVOID context) {
  auto* self = static_cast<CAdapterCommon*>(context);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  POWER_STATE state;
  state.DeviceState = PowerDeviceD2;
  // Waited for only when it went out: a refused request never completes.
  if (PoRequestPowerIrp(self->m_pPhysicalDevice, IRP_MN_SET_POWER, state, PowerRequestDone, &done, nullptr) ==
      STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
}

// Whichever of CancelIdleRequest and IdleIrpCompletion drops the last of the two references frees
// the IRP and signals m_IdleDone.
void CAdapterCommon::DropIdleIrpReference(PIRP irp) {
  if (InterlockedDecrement(&m_lIdleIrpReferences) != 0) return;
  IoFreeIrp(irp);
  KeSetEvent(&m_IdleDone, IO_NO_INCREMENT, FALSE);
}

// Runs when the idle IRP completes. It may queue a return to D0, then clears the idle state, drops
// the references, arms the timer again, and keeps the IRP from the I/O manager.
NTSTATUS CAdapterCommon::IdleIrpCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* self = static_cast<CAdapterCommon*>(context);
  const NTSTATUS status = irp->IoStatus.Status;
  // The device woke (or the request failed) while it was suspended: bring it back to D0. Power
  // requests reach the driver at passive level, so the request goes out from a work item.
  if (status != STATUS_NOT_SUPPORTED && self->PowerState() != PowerDeviceD0 &&
      !__atomic_load_n(&self->m_lRemoving, __ATOMIC_SEQ_CST)) {
    // m_D0Done is cleared before queueing, so PrepareRemove and the destructor wait for the D0
    // request. If queueing fails, it is set again at once.
    KeClearEvent(&self->m_D0Done);
    if (!self->QueueWork(RequestD0WorkItem)) KeSetEvent(&self->m_D0Done, IO_NO_INCREMENT, FALSE);
  }
  KIRQL irql;
  KeAcquireSpinLock(&self->m_IdleLock, &irql);
  PUSB_IDLE_CALLBACK_INFO info = self->m_pIdleCallbackInfo;
  self->m_pIdleCallbackInfo = nullptr;
  // If the pointer was still published, no cancel took it, so both references drop here. Starting
  // at 2, one drops to 1 and the next to 0, which frees the IRP.
  const bool mine = InterlockedExchangePointer(reinterpret_cast<PVOID*>(&self->m_pIdleIrp), nullptr) != nullptr;
  self->m_lIdleInProgress = 0;
  KeReleaseSpinLock(&self->m_IdleLock, irql);
  if (info) ExFreePoolWithTag(info, ADAPTER_USB_TAG);
  // Nobody can cancel the IRP any more when the pointer was still here: its reference goes too.
  if (mine) InterlockedDecrement(&self->m_lIdleIrpReferences);
  self->DropIdleIrpReference(irp);
  // The timer is armed again after every completion, unless removal has begun.
  self->ArmIdleTimer();
  // The IRP was allocated here and is freed through DropIdleIrpReference, so the I/O manager must
  // not finish it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Cancels the idle IRP if it is still published. Taking the pointer gives this call that
// reference, so the completion will not drop it a second time.
void CAdapterCommon::CancelIdleRequest() {
  KIRQL irql;
  KeAcquireSpinLock(&m_IdleLock, &irql);
  auto* irp = static_cast<PIRP>(InterlockedExchangePointer(reinterpret_cast<PVOID*>(&m_pIdleIrp), nullptr));
  KeReleaseSpinLock(&m_IdleLock, irql);
  if (!irp) return;
  // The cancel comes before the drop: the completion still holds its own reference, so the IRP
  // cannot be freed under IoCancelIrp.
  IoCancelIrp(irp);
  DropIdleIrpReference(irp);
}

// Before removal, blocks new idle requests, cancels one that is out, and waits up to
// ADAPTER_IDLE_WAIT each for the idle IRP and a pending D0 request. The answer is always success.
NTSTATUS CAdapterCommon::PrepareRemove() {
  PAGED_CODE();
  // Once Init has set the resting count of 1, this raises it above 1, so CanIdle is false. The
  // idle paths then stop, and the test below cancels any idle IRP that is out.
  InterlockedIncrement(&m_lBusy);
  if (__atomic_load_n(&m_pIdleIrp, __ATOMIC_SEQ_CST) && !CanIdle()) CancelIdleRequest();
  LARGE_INTEGER timeout = Relative(ADAPTER_IDLE_WAIT);
  // Each wait is bounded. A timed-out wait is not reported, and the counts are restored either
  // way.
  KeWaitForSingleObject(&m_IdleDone, Executive, KernelMode, FALSE, &timeout);
  timeout = Relative(ADAPTER_IDLE_WAIT);
  KeWaitForSingleObject(&m_D0Done, Executive, KernelMode, FALSE, &timeout);
  InterlockedDecrement(&m_lBusy);
  return STATUS_SUCCESS;
}
