/*
 * Implements the audio class 1.0 and 2.0 device objects: creation, the list of topology entity
 * nodes, the build at InitDeviceSpecific, the per-endpoint capability descriptions, the interrupt
 * status thread, engine renaming and power changes. Init creates the entity list.
 * InitDeviceSpecific (class 1.0 after a vendor identification probe) builds the control topology
 * first and the streaming interfaces second, each found in the configuration descriptor. Start and
 * Stop run under m_StatusLock and share m_bStatusPipe as the sign that a thread runs, with three
 * notification events: ready, stop and stopped. PowerChangeState hands the new state to every
 * engine and then starts or stops that thread. CUac2Device supplies its own pipe choice and
 * endpoint descriptions.
 */
#include "driver/usb/uac_device.h"

#include <algorithm>
#include <cstring>

#include "driver/new_object.h"
#include "driver/settings.h"
#include "driver/stream_names.h"
#include "driver/usb/usb_device.h"

namespace {

// The name buffer in bytes: 51 UTF-16 characters, the terminator included.
constexpr ULONG kNameBytes = 102;
constexpr USHORT kVendorCorsair = 0x1B1C;
constexpr USHORT kVendorC = 0x047F;
constexpr USHORT kVendorCMedia = 0x0D8C;
constexpr USHORT kVendorAsus = 0x0B05;

// Set through SetSubdeviceCounter. While it is null, every renamed engine gets number 00.
PFNSUBDEVICECOUNT g_subdeviceCounter = nullptr;

// A set direction bit marks an IN endpoint.
bool IsInterruptIn(const USBD_PIPE_INFORMATION& pipe) {
  return (pipe.EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) && pipe.PipeType == UsbdPipeTypeInterrupt;
}
bool IsBulkIn(const USBD_PIPE_INFORMATION& pipe) {
  return (pipe.EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) && pipe.PipeType == UsbdPipeTypeBulk;
}

// The configuration's first interface descriptor of the audio class and the subclass, any number,
// alternate setting and protocol; the bytes from it to the end of the configuration.
PUSB_INTERFACE_DESCRIPTOR FindAudioInterface(PUSB_CONFIGURATION_DESCRIPTOR configuration, LONG subClass, PULONG bytes) {
  // -1 matches any interface number, alternate setting and protocol, and the search starts at the
  // configuration's first byte.
  PUSB_INTERFACE_DESCRIPTOR found =
      USBD_ParseConfigurationDescriptorEx(configuration, configuration, -1, -1, USB_DEVICE_CLASS_AUDIO, subClass, -1);
  if (found && bytes)
    *bytes = configuration->wTotalLength -
             static_cast<ULONG>(reinterpret_cast<PUCHAR>(found) - reinterpret_cast<PUCHAR>(configuration));
  return found;
}

}  // namespace

void SetSubdeviceCounter(PFNSUBDEVICECOUNT counter) { g_subdeviceCounter = counter; }

// Shared factory. A null out pointer is refused before anything is allocated; a failed allocation
// leaves *device null and reports insufficient resources.
template <class T>
static NTSTATUS NewUacDevice(PNONDELEGATINGUNKNOWN* device, PUNKNOWN outerUnknown, USHORT vendorId, USHORT productId,
                             ULONG tag) {
  if (!device) return STATUS_INVALID_PARAMETER;
  *device = NewCountedObject<T>(NonPagedPool, tag, outerUnknown, vendorId, productId);
  return *device ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS NewUac1Device(PNONDELEGATINGUNKNOWN* device, PUNKNOWN outerUnknown, USHORT vendorId, USHORT productId) {
  return NewUacDevice<CUac1Device>(device, outerUnknown, vendorId, productId, UAC1_DEVICE_TAG);
}

NTSTATUS NewUac2Device(PNONDELEGATINGUNKNOWN* device, PUNKNOWN outerUnknown, USHORT vendorId, USHORT productId) {
  return NewUacDevice<CUac2Device>(device, outerUnknown, vendorId, productId, UAC2_DEVICE_TAG);
}

CUac1Device::CUac1Device(PUNKNOWN outerUnknown, USHORT vendorId, USHORT productId)
    : CAudioHal(outerUnknown), m_usVendorId(vendorId), m_usProductId(productId) {
  // All three start unsignalled. Start waits on the ready event; Stop sets the stop event and
  // waits on the stopped event.
  KeInitializeEvent(&m_StopEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&m_StoppedEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&m_ReadyEvent, NotificationEvent, FALSE);
}

CUac1Device::~CUac1Device() {
  // The status thread is stopped before the interface copy it reads is freed.
  Stop();
  if (m_pControlInterfaceInfo) ExFreePoolWithTag(m_pControlInterfaceInfo, UAC_URB_TAG);
  m_pControlInterfaceInfo = nullptr;
  // Drops the list's references to the entity nodes together with the list.
  DeleteCountedList(m_pEntities);
  m_pEntities = nullptr;
}

NTSTATUS CUac1Device::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IUacDevice)) return AnswerInterface(object, static_cast<IUacDevice*>(this));
  return CAudioHal::NonDelegatingQueryInterface(iid, object);
}

// --- Entities ---

NTSTATUS CUac1Device::FindEntityNode(ULONG id, PTOPONODE* entity) {
  if (!entity) return STATUS_INVALID_PARAMETER;
  *entity = nullptr;
  if (!m_pEntities) return STATUS_UNSUCCESSFUL;
  POINTER_LIST_POSITION position = m_pEntities->GetHeadPosition();
  PVOID item;
  // The whole list is scanned, and the last match in list order is kept. Since AddEntityNode adds
  // at the head, that is the earliest added node with this id. No reference is added; not found
  // leaves *entity null.
  while (m_pEntities->GetNext(&position, &item))
    if (static_cast<PTOPONODE>(item)->GetId() == id) *entity = static_cast<PTOPONODE>(item);
  return *entity ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CUac1Device::AddEntityNode(PTOPONODE entity) {
  if (!entity) return STATUS_INVALID_PARAMETER;
  if (!m_pEntities) return STATUS_UNSUCCESSFUL;
  // The list owns one reference per node; if AddHead fails, the reference just taken is given
  // back.
  entity->AddRef();
  if (m_pEntities->AddHead(entity)) return STATUS_SUCCESS;
  entity->Release();
  return STATUS_INSUFFICIENT_RESOURCES;
}

// Index 0 is the head, the node added last. The node comes back without a reference added.
NTSTATUS CUac1Device::GetEntity(ULONG index, PTOPONODE* entity) {
  PVOID item = nullptr;
  if (!entity || !m_pEntities || !m_pEntities->GetAt(index, &item)) return STATUS_UNSUCCESSFUL;
  *entity = static_cast<PTOPONODE>(item);
  return STATUS_SUCCESS;
}

void CUac1Device::ReleaseEntityNodes() {
  PVOID item = nullptr;
  while (m_pEntities && m_pEntities->RemoveHead(&item)) static_cast<PTOPONODE>(item)->Release();
}

// --- Building ---

NTSTATUS CUac1Device::Init(PRESOURCELIST resourceList, PDEVICE_OBJECT functionalDevice, PDEVICE_OBJECT lowerDevice,
                           PDEVICE_OBJECT physicalDevice) {
  PAGED_CODE();
  // Created only once, so a repeated Init keeps the nodes already built.
  if (!m_pEntities) m_pEntities = NewPointerList(NonPagedPool, EntityTag());
  if (!m_pEntities) return STATUS_INSUFFICIENT_RESOURCES;
  return CAudioHal::Init(resourceList, functionalDevice, lowerDevice, physicalDevice);
}

// The aggregate's outer unknown when one was given, so IUsbDevice is found on the object that owns
// the USB connection.
PUNKNOWN CUac1Device::Outer() { return m_pUnknownOuter ? m_pUnknownOuter : static_cast<IUacDevice*>(this); }

NTSTATUS CUac1Device::FindConfigurationInterface(UCHAR subClass, PUSB_CONFIGURATION_DESCRIPTOR* configuration,
                                                 PUSB_INTERFACE_DESCRIPTOR* found, PULONG bytes) {
  InterfaceRef<IUsbDevice> usb(Outer(), IID_IUsbDevice);
  *configuration = usb ? usb->GetConfigurationDescriptor() : nullptr;
  // Not finding an interface of the subclass is still success; *found is then null, and the
  // callers build nothing.
  if (!*configuration) return STATUS_UNSUCCESSFUL;
  *found = FindAudioInterface(*configuration, subClass, bytes);
  return STATUS_SUCCESS;
}

NTSTATUS CUac1Device::BuildTopologyFromConfiguration() {
  PUSB_CONFIGURATION_DESCRIPTOR configuration = nullptr;
  PUSB_INTERFACE_DESCRIPTOR control = nullptr;
  ULONG bytes = 0;
  NTSTATUS status = FindConfigurationInterface(USB_AUDIO_SUBCLASS_AUDIOCONTROL, &configuration, &control, &bytes);
  // A configuration without an AudioControl interface returns success with no topology.
  if (!NT_SUCCESS(status) || !control) return status;
  // Start later looks the interface up again by this number.
  m_bControlInterface = control->bInterfaceNumber;
  return BuildControlTopology(control, bytes);
}

NTSTATUS CUac1Device::BuildStreamsFromConfiguration() {
  PUSB_CONFIGURATION_DESCRIPTOR configuration = nullptr;
  PUSB_INTERFACE_DESCRIPTOR streaming = nullptr;
  ULONG bytes = 0;
  NTSTATUS status = FindConfigurationInterface(USB_AUDIO_SUBCLASS_AUDIOSTREAMING, &configuration, &streaming, &bytes);
  if (!NT_SUCCESS(status) || !streaming) return status;
  return BuildStreamingInterfaces(configuration, streaming, bytes);
}

// The class 2.0 device has no identification probe: it builds the topology and then the streams.
NTSTATUS CUac2Device::InitDeviceSpecific() {
  PAGED_CODE();
  NTSTATUS status = BuildTopologyFromConfiguration();
  if (NT_SUCCESS(status)) status = BuildStreamsFromConfiguration();
  return status;
}

NTSTATUS CUac1Device::InitDeviceSpecific() {
  PAGED_CODE();
  InterfaceRef<IUsbDevice> usb(Outer(), IID_IUsbDevice);
  if (!usb) return STATUS_UNSUCCESSFUL;
  m_EndpointInfo = EndpointInfo{};
  // Zeroed so that bytes the descriptor read does not fill stay zero.
  auto* probe = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, UAC_PROBE_BYTES, UAC_PROBE_TAG));
  if (!probe) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(probe, 0, UAC_PROBE_BYTES);
  ULONG received = 0;
  NTSTATUS status = UsbGetDescriptor(usb.get(), USB_STRING_DESCRIPTOR_TYPE, UAC_PROBE_STRING, USB_LANGUAGE_ENGLISH_US,
                                     probe, UAC_PROBE_BYTES, &received, UAC_PROBE_TAG);
  // A second string index is tried only when the first read fails.
  if (!NT_SUCCESS(status))
    status = UsbGetDescriptor(usb.get(), USB_STRING_DESCRIPTOR_TYPE, UAC_PROBE_STRING_FALLBACK,
                              USB_LANGUAGE_ENGLISH_US, probe, UAC_PROBE_BYTES, &received, UAC_PROBE_TAG);
  if (!NT_SUCCESS(status)) {
    // With no readable string, only these two vendor and product pairs go on, with fixed flags;
    // every other device keeps the failure and is refused.
    if (m_usVendorId == kVendorCorsair && m_usProductId == 0x0A04) {
      m_EndpointInfo.CapabilityFlags = 0x24;
      status = STATUS_SUCCESS;
    } else if (m_usVendorId == kVendorC && m_usProductId == 0xD957) {
      m_EndpointInfo.CapabilityFlags = 0x3C0264;
      m_EndpointInfo.DeviceSpecific = 12;
      status = STATUS_SUCCESS;
    }
  } else {
    const char16_t* chars = nullptr;
    const ULONG count = StringDescriptorChars(probe, received, UAC_PROBE_BYTES, &chars);
    // The string's prefix selects the vendor request. For this prefix, an answer other than 0x1F
    // still succeeds but leaves the flags zero. A string with neither prefix also succeeds with
    // zero flags.
    if (StringStartsWith(chars, count, "Q1A4")) {
      UCHAR value = 0;
      status = UsbControlRequest(usb.get(), URB_FUNCTION_VENDOR_OTHER, true, 2, 0x0051, 0, &value, 1, nullptr,
                                 UAC_PROBE_TAG);
      if (NT_SUCCESS(status) && value == 0x1F) {
        m_EndpointInfo.CapabilityFlags = 0x3E10A0;
        m_EndpointInfo.AsioFlags = 0x41;
        // Within the matched vendor, product ids 0x2701 to 0x2703 inclusive replace the flags; the
        // two other pairs clear bit 0x1000 instead.
        if (m_usVendorId == 0x09DA && m_usProductId >= 0x2701 && m_usProductId <= 0x2703) {
          m_EndpointInfo.CapabilityFlags = 0x3E00A5;
        } else if (m_usVendorId == kVendorCMedia && m_usProductId == 0x0065) {
          m_EndpointInfo.CapabilityFlags &= ~0x1000u;
        } else if (m_usVendorId == 0x251F && m_usProductId == 0x3001) {
          m_EndpointInfo.CapabilityFlags = (m_EndpointInfo.CapabilityFlags & ~0x1000u) | 0x4u;
          m_EndpointInfo.AsioFlags = 0x40;
        }
      }
    } else if (StringStartsWith(chars, count, "QZA130")) {
      UCHAR a = 0;
      UCHAR b = 0;
      status = UsbControlRequest(usb.get(), URB_FUNCTION_VENDOR_OTHER, true, 0, 0x001A, 0, &a, 1, nullptr,
                                 UAC_PROBE_TAG);
      if (NT_SUCCESS(status))
        status = UsbControlRequest(usb.get(), URB_FUNCTION_VENDOR_OTHER, true, 0, 0x0020, 0, &b, 1, nullptr,
                                   UAC_PROBE_TAG);
      if (NT_SUCCESS(status)) {
        // Bits 1 to 3 of the first answer must be 0x08 or 0x0E, and bit 1 of the second must be
        // clear. For example, a = 0x09 gives 0x08; a = 0x0F gives 0x0E and ASIO flags 2; anything
        // else is refused.
        if ((a & 0x0E) == 0x08 && !(b & 0x02)) {
          m_EndpointInfo.CapabilityFlags = 0x3E087;
        } else if ((a & 0x0E) == 0x0E && !(b & 0x02)) {
          m_EndpointInfo.CapabilityFlags = 0x3E087;
          m_EndpointInfo.AsioFlags = 2;
        } else {
          status = STATUS_UNSUCCESSFUL;
        }
      }
    }
  }
  // The probe buffer is freed on every path before the result is judged.
  ExFreePoolWithTag(probe, UAC_PROBE_TAG);
  if (!NT_SUCCESS(status)) {
    DbgPrint("UAC1 device refused: the identification (string 0x50 or 0x32, the chip's answer) failed with %08X\n",
             static_cast<unsigned>(status));
    return status;
  }
  status = BuildTopologyFromConfiguration();
  if (NT_SUCCESS(status)) status = BuildStreamsFromConfiguration();
  return status;
}

// --- Endpoint descriptions ---

NTSTATUS CUac1Device::GetEngineInfo(ULONG engineIndex, EndpointInfo* info) {
  ULONG direction = 0;
  ULONG type = 0;
  const ULONG count = GetStreamEngineCount();
  PSTREAMENGINE engine = nullptr;
  // The index is clamped to the last engine: with 3 engines, index 7 describes engine 2. With no
  // engines the description is for direction 0 and type 0.
  if (count && NT_SUCCESS(GetStreamEngine(std::min(engineIndex, count - 1), &engine)) && engine) {
    direction = engine->GetDirection();
    type = engine->GetTypeIndex();
  }
  NTSTATUS status = GetEndpointInfo(direction, type, info);
  // Any success code is reported as STATUS_SUCCESS.
  return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

NTSTATUS CUac1Device::GetEndpointInfo(ULONG direction, ULONG typeIndex, EndpointInfo* info) {
  if (!info) return STATUS_UNSUCCESSFUL;
  *info = EndpointInfo{};
  // This pair copies the capability and ASIO flags for every type and adds the extra mic flag for
  // a capture mic, but never DeviceSpecific. On other devices an S/PDIF endpoint gets an all-zero
  // description.
  if (m_usVendorId == kVendorCMedia && m_usProductId == 0x0058) {
    info->CapabilityFlags = m_EndpointInfo.CapabilityFlags;
    if (direction == ENGINE_DIRECTION_CAPTURE && typeIndex == StreamTypeMic) info->CapabilityFlags |= UAC_MIC_EXTRA_FLAG;
    info->AsioFlags = m_EndpointInfo.AsioFlags;
    return STATUS_SUCCESS;
  }
  if (typeIndex == StreamTypeSpdif) return STATUS_SUCCESS;
  info->CapabilityFlags = m_EndpointInfo.CapabilityFlags;
  info->DeviceSpecific = m_EndpointInfo.DeviceSpecific;
  info->AsioFlags = m_EndpointInfo.AsioFlags;
  return STATUS_SUCCESS;
}

NTSTATUS CUac2Device::GetEndpointInfo(ULONG direction, ULONG typeIndex, EndpointInfo* info) {
  if (!info) return STATUS_UNSUCCESSFUL;
  *info = EndpointInfo{};
  // This pair describes only headphones and mic; every other type stays zero.
  if (m_usVendorId == kVendorAsus && m_usProductId == 0x17B1) {
    if (typeIndex == StreamTypeHeadphones) {
      info->CapabilityFlags = 0x603F;
      info->AsioFlags = 3;
    } else if (typeIndex == StreamTypeMic) {
      info->CapabilityFlags = 0x29000;
    }
    return STATUS_SUCCESS;
  }
  if (direction == ENGINE_DIRECTION_CAPTURE) {
    if (typeIndex == StreamTypeSpdif) return STATUS_SUCCESS;
    // Only the mic-like capture types get capability flags, masked. Every capture type other than
    // S/PDIF still gets the capture ASIO flags.
    if (typeIndex == StreamTypeMic || typeIndex == StreamTypeFrontMic || typeIndex == StreamTypeRecord)
      info->CapabilityFlags = m_EndpointInfo.CapabilityFlags & UAC_CAPTURE_MIC_FLAGS;
    info->AsioFlags = UAC_CAPTURE_ASIO_FLAGS;
    if (m_usVendorId == kVendorAsus && m_usProductId == 0x180F) info->AsioFlags &= ~ENDPOINT_ASIO_CAPABLE;
    return STATUS_SUCCESS;
  }
  if (typeIndex == StreamTypeSpdif) {
    // A render S/PDIF endpoint gets the device's ASIO flags only when it is the device's single
    // engine.
    info->AsioFlags = GetStreamEngineCount() == 1 ? m_EndpointInfo.AsioFlags : 0;
    return STATUS_SUCCESS;
  }
  info->CapabilityFlags = m_EndpointInfo.CapabilityFlags & UAC_RENDER_FLAGS_MASK;
  info->DeviceSpecific = m_EndpointInfo.DeviceSpecific;
  info->AsioFlags = m_EndpointInfo.AsioFlags;
  return STATUS_SUCCESS;
}

// --- Start and stop ---

void CUac1Device::PickStatusPipes() {
  // Takes the first interrupt IN pipe with a 2-byte packet, the size of the class 1.0 status
  // message. With none, m_bStatusPipe stays UAC_NO_PIPE, which Start checked before selecting.
  for (ULONG p = 0; p < m_pControlInterfaceInfo->NumberOfPipes; ++p) {
    const USBD_PIPE_INFORMATION& pipe = m_pControlInterfaceInfo->Pipes[p];
    if (IsInterruptIn(pipe) && pipe.MaximumPacketSize == 2) {
      m_bStatusPipe = static_cast<UCHAR>(p);
      return;
    }
  }
}

void CUac2Device::PickStatusPipes() {
  for (ULONG p = 0; p < m_pControlInterfaceInfo->NumberOfPipes; ++p) {
    const USBD_PIPE_INFORMATION& pipe = m_pControlInterfaceInfo->Pipes[p];
    // Class 2.0 looks for a 6-byte interrupt IN pipe and a bulk IN pipe. A second pipe of a kind
    // already taken ends the search, so the first of each is kept and no later pipe is examined.
    if (IsInterruptIn(pipe) && pipe.MaximumPacketSize == 6) {
      if (m_bStatusPipe != UAC_NO_PIPE) break;
      m_bStatusPipe = static_cast<UCHAR>(p);
    } else if (IsBulkIn(pipe)) {
      if (m_bBulkPipe != UAC_NO_PIPE) break;
      m_bBulkPipe = static_cast<UCHAR>(p);
    }
  }
}

NTSTATUS CUac1Device::Start() {
  PAGED_CODE();
  // A power change and the driver's own start and stop may come from different threads.
  CMutexLockGuard lock(m_StatusLock);
  // A thread that runs already is kept (a second start would leave it running unseen).
  if (m_bStatusPipe != UAC_NO_PIPE) return STATUS_SUCCESS;
  InterfaceRef<IUsbDevice> usb(Outer(), IID_IUsbDevice);
  PUSB_CONFIGURATION_DESCRIPTOR configuration = usb ? usb->GetConfigurationDescriptor() : nullptr;
  if (!configuration) return STATUS_UNSUCCESSFUL;
  // The interface recorded at topology building, in alternate setting 0.
  PUSB_INTERFACE_DESCRIPTOR control = USBD_ParseConfigurationDescriptorEx(
      configuration, configuration, m_bControlInterface, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL, -1);
  // Found at parsing; a configuration without it has nothing to watch.
  if (!control || control->bNumEndpoints == 0) return STATUS_SUCCESS;

  // The URB is sized for exactly bNumEndpoints pipes.
  const USHORT size = GET_SELECT_INTERFACE_REQUEST_SIZE(control->bNumEndpoints);
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, UAC_URB_TAG));
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(urb, 0, size);
  UsbBuildSelectInterfaceRequest(urb, size, usb->GetConfigurationHandle(), control->bInterfaceNumber, 0);
  // The select request carries the pipe count and each pipe's transfer size, filled in before it
  // is submitted.
  urb->UrbSelectInterface.Interface.NumberOfPipes = control->bNumEndpoints;
  for (ULONG p = 0; p < control->bNumEndpoints; ++p)
    urb->UrbSelectInterface.Interface.Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
  NTSTATUS status = usb->SubmitUrb(urb);
  if (NT_SUCCESS(status)) {
    // The copy is limited to the size the URB was built for, even if the reported Length is
    // larger.
    const USHORT length = std::min<USHORT>(urb->UrbSelectInterface.Interface.Length, GET_USBD_INTERFACE_SIZE(control->bNumEndpoints));
    m_pControlInterfaceInfo =
        static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(NonPagedPool, length, UAC_URB_TAG));
    if (m_pControlInterfaceInfo) {
      std::memcpy(m_pControlInterfaceInfo, &urb->UrbSelectInterface.Interface, length);
      // Pipes beyond the copied length are not there.
      m_pControlInterfaceInfo->NumberOfPipes =
          std::min<ULONG>(m_pControlInterfaceInfo->NumberOfPipes, control->bNumEndpoints);
    } else {
      status = STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  // The URB is freed on every path; the thread keeps only the copy in m_pControlInterfaceInfo.
  ExFreePoolWithTag(urb, UAC_URB_TAG);
  if (!NT_SUCCESS(status)) {
    DbgPrint("UAC device refused: selecting AudioControl interface %u with %u endpoints failed with %08X\n",
             control->bInterfaceNumber, control->bNumEndpoints, static_cast<unsigned>(status));
    return status;
  }

  // Sets m_bStatusPipe, and on class 2.0 m_bBulkPipe; from here a set m_bStatusPipe means a thread
  // runs.
  PickStatusPipes();
  if (m_bStatusPipe == UAC_NO_PIPE) {
    ExFreePoolWithTag(m_pControlInterfaceInfo, UAC_URB_TAG);
    m_pControlInterfaceInfo = nullptr;
    // Class 2.0 may have found a bulk pipe; it is reset so no pipe is left picked without a
    // thread.
    m_bBulkPipe = UAC_NO_PIPE;
    return STATUS_SUCCESS;
  }
  HANDLE thread = nullptr;
  // The thread gets this device and works through the pipes picked above.
  status = PsCreateSystemThread(&thread, GENERIC_ALL, nullptr, nullptr, nullptr, StatusRoutine(), this);
  if (!NT_SUCCESS(status)) {
    DbgPrint("UAC device refused: its status thread could not be started (%08X)\n", static_cast<unsigned>(status));
    ExFreePoolWithTag(m_pControlInterfaceInfo, UAC_URB_TAG);
    m_pControlInterfaceInfo = nullptr;
    // Both pipes are reset, so Stop sees nothing to stop.
    m_bStatusPipe = m_bBulkPipe = UAC_NO_PIPE;
    return status;
  }
  // A reference to the thread object is kept so that Stop can wait for the thread to end; the
  // handle itself is not needed after this.
  ObReferenceObjectByHandle(thread, GENERIC_ALL, *PsThreadType, KernelMode, &m_pThread, nullptr);
  if (m_pThread) KeSetPriorityThread(static_cast<PKTHREAD>(m_pThread), StatusThreadPriority());
  ZwClose(thread);
  // Started means listening: what the device reported before is read by then.
  KeWaitForSingleObject(&m_ReadyEvent, Executive, KernelMode, FALSE, nullptr);
  return STATUS_SUCCESS;
}

NTSTATUS CUac1Device::Stop() {
  PAGED_CODE();
  CMutexLockGuard lock(m_StatusLock);
  // No pipe means no thread, so a Stop without a Start, or a second Stop, does nothing.
  if (m_bStatusPipe == UAC_NO_PIPE) return STATUS_SUCCESS;
  KeSetEvent(&m_StopEvent, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(&m_StoppedEvent, Executive, KernelMode, FALSE, nullptr);
  if (m_pThread) {
    // The thread has signalled its end; wait until it is gone before its object is given back.
    KeWaitForSingleObject(m_pThread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(m_pThread);
    m_pThread = nullptr;
  }
  if (m_pControlInterfaceInfo) ExFreePoolWithTag(m_pControlInterfaceInfo, UAC_URB_TAG);
  m_pControlInterfaceInfo = nullptr;
  m_bStatusPipe = m_bBulkPipe = UAC_NO_PIPE;
  // Notification events stay signalled until cleared; clearing them lets the next Start wait on
  // the ready event anew.
  KeClearEvent(&m_StopEvent);
  KeClearEvent(&m_StoppedEvent);
  KeClearEvent(&m_ReadyEvent);
  return STATUS_SUCCESS;
}

// --- Engines ---

bool CUac1Device::EngineTypeChanged(PSTREAMENGINE engine) {
  if (!engine) return false;
  // Only the first type-select node of the engine counts. A change is cleared as it is reported,
  // so each change makes one registration.
  for (ULONG n = 0; n < engine->GetNodeCount(); ++n) {
    PTOPONODE node = nullptr;
    if (!NT_SUCCESS(engine->GetNode(n, &node)) || !node || node->GetKind() != NodeKindTypeSelect) continue;
    InterfaceRef<ITopoTypeSelect> select(node, IID_ITopoTypeSelect);
    if (!select || !select->IsChanged()) return false;
    select->ClearChanged();
    return true;
  }
  return false;
}

void CUac2Device::DelayBeforeRegistering() {
  ULONG delay = 0;
  if (NT_SUCCESS(AccessSettingsValue(m_pFunctionalDevice, SETTINGS_READ, nullptr, u"UpdateMiniportDelay", REG_BINARY,
                                     &delay, sizeof(delay)))) {
    LARGE_INTEGER interval;
    // The setting is read as milliseconds; 100-ns units, negative for a relative wait. A value of
    // 50 gives -500000, that is 50 ms. With no value there is no delay.
    interval.QuadPart = -static_cast<LONGLONG>(delay) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
}

NTSTATUS CUac1Device::AfterEngineRenamed(PSTREAMENGINE engine, ULONG) {
  // Registers the renamed engine's connection again, with this adapter as its common object.
  return engine->RegisterConnection(m_pFunctionalDevice, nullptr, static_cast<IAdapterCommon*>(this));
}

NTSTATUS CUac1Device::RegisterEngines(ULONG entityId) {
  PAGED_CODE();
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  PUNKNOWN adapter = static_cast<IAdapterCommon*>(this);
  // Only engines whose type selector changed are unregistered, renamed and registered again. With
  // none changed, the result is the last GetStreamEngine status; with no engines at all it is
  // STATUS_UNSUCCESSFUL.
  for (ULONG i = 0; i < GetStreamEngineCount(); ++i) {
    PSTREAMENGINE engine = nullptr;
    status = GetStreamEngine(i, &engine);
    if (!NT_SUCCESS(status)) break;
    if (!EngineTypeChanged(engine)) continue;
    auto* name = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, kNameBytes, UAC_NAME_TAG));
    if (!name) {
      status = STATUS_UNSUCCESSFUL;
      DelayBeforeRegistering();
      break;
    }
    status = engine->UnregisterSubdevice(m_pFunctionalDevice, nullptr, adapter);
    if (NT_SUCCESS(status)) {
      const ULONG direction = engine->GetDirection();
      // Clamped so that StreamNameTable is indexed within its STREAM_NAME_COUNT entries.
      const ULONG type = std::min(engine->GetTypeIndex(), STREAM_NAME_COUNT - 1);
      // The counter's answer, minus one, numbers the name: an answer of 2 for a render engine
      // gives the table's name followed by Out01.
      const ULONG named = g_subdeviceCounter ? g_subdeviceCounter(m_pFunctionalDevice, direction, type) : 0;
      RtlStringCbPrintfW(name, kNameBytes, direction == ENGINE_DIRECTION_RENDER ? u"%sOut%02d" : u"%sIn%02d",
                         StreamNameTable[type], named ? named - 1 : 0);
      status = engine->SetName(name);
    }
    // The delay runs whether renaming worked or not, before the result is checked.
    DelayBeforeRegistering();
    ExFreePoolWithTag(name, UAC_NAME_TAG);
    if (!NT_SUCCESS(status)) break;
    status = AfterEngineRenamed(engine, entityId);
    if (!NT_SUCCESS(status)) break;
  }
  return status;
}

NTSTATUS CUac1Device::GetCallbackObject(PCALLBACK_OBJECT* callbackObject) {
  if (!callbackObject) return STATUS_UNSUCCESSFUL;
  *callbackObject = m_pCallbackObject;
  return STATUS_SUCCESS;
}

// --- Power ---

void CUac1Device::PowerChangeState(POWER_STATE newState) {
  PAGED_CODE();
  const ULONG state = static_cast<ULONG>(newState.DeviceState);
  // A repeated state is ignored.
  if (state == m_ulPowerState) return;
  // Entering D0 prepares the device and restores the nodes' settings before any engine hears of
  // it.
  if (state == PowerDeviceD0) {
    PrepareD0();
    RestoreNodeSettings();
  } else if (state < PowerDeviceD1 || state > PowerDeviceD3) {
    return;
  }
  m_ulPowerState = state;
  // Engines get the state in order, and the first failure ends the loop. In D0 each engine also
  // registers its connection again.
  for (ULONG i = 0; i < GetStreamEngineCount(); ++i) {
    PSTREAMENGINE engine = nullptr;
    if (!NT_SUCCESS(GetStreamEngine(i, &engine)) || !engine) break;
    if (!NT_SUCCESS(engine->SetPowerState(newState.DeviceState))) break;
    if (state == PowerDeviceD0) engine->RegisterConnection(m_pFunctionalDevice, nullptr, static_cast<IAdapterCommon*>(this));
  }
  // D0 starts the status thread; D1 to D3 stop it. Both calls do nothing when the thread is
  // already in that state.
  if (state == PowerDeviceD0)
    Start();
  else
    Stop();
}
