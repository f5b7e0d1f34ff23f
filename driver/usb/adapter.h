// CAdapterCommon: the adapter object that StartDevice creates, and the driver's only gateway to the
// USB stack. It reads the descriptors, selects the configuration, submits URBs with a time-out,
// asks and cycles the port, counts active streams, and puts the idle device into selective suspend.
// It identifies the device and creates the audio-class device object, which it aggregates and to
// which it hands most IAdapterCommon operations.
#pragma once

#include "driver/asio.h"
#include "driver/audio_hal.h"
#include "driver/mutex_lock.h"
#include "driver/usb/chip_devices.h"
#include "driver/usb/q1a2_device.h"
#include "driver/usb/uac_device.h"
#include "driver/usb/usb_device.h"

inline constexpr ULONG ADAPTER_TAG = PoolTag("PcCr");
inline constexpr ULONG ADAPTER_USB_TAG = PoolTag("USBd");
inline constexpr ULONG ADAPTER_INI_TAG = PoolTag("PINI");
inline constexpr ULONG ADAPTER_MANUFACTURER_TAG = PoolTag("str ");
// Selective suspend polls every 5 s once the device is started.
inline constexpr LONGLONG ADAPTER_IDLE_FIRST_DUE = -50000000;
inline constexpr LONG ADAPTER_IDLE_PERIOD_MS = 5000;
inline constexpr LONGLONG ADAPTER_IDLE_WAIT = -5000000;      // PrepareRemove's waits, each
inline constexpr LONGLONG ADAPTER_PORT_RETRY_DELAY = -1000000;  // before the port is asked again
inline constexpr ULONG ADAPTER_NAME_READ_BYTES = 256;
inline constexpr ULONG ADAPTER_NAME_BUFFER_BYTES = 260;


// The device object creators IdentifyDevice picks from.
struct UacDeviceCreators {
  PFNNEWUACDEVICE uac1 = NewUac1Device;
  PFNNEWUACDEVICE uac2 = NewUac2Device;
  PFNNEWUACDEVICE q1a2 = NewQ1A2Device;
  PFNNEWUACDEVICE q1a1 = NewQ1A1Device;
  PFNNEWUACDEVICE q1a3 = NewQ1A3Device;
  PFNNEWUACDEVICE q1b1 = NewQ1B1Device;
};

class CAdapterCommon : public IUsbDevice, public IAsioPrivate, public CAudioHal, private IAsioHost {
 public:
  explicit CAdapterCommon(PUNKNOWN outerUnknown, const UacDeviceCreators& creators = {});
  // Stops selective suspend and waits for its work, then releases the device object and frees the
  // descriptors.
  ~CAdapterCommon() override;
  DECLARE_STD_UNKNOWN()

  // --- IUsbDevice ---
  PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() override { return m_pConfiguration; }
  USBD_CONFIGURATION_HANDLE GetConfigurationHandle() override { return m_hConfiguration; }
  BYTE GetControlInterfaceNumber() override { return m_bControlInterface; }
  NTSTATUS SetDeviceReady(BOOLEAN ready) override;
  NTSTATUS CallLowerDriver(PIRP irp) override;
  NTSTATUS SubmitUrb(PURB urb) override;
  NTSTATUS QueryBusTime(PULONG frame) override;
  PIRP AllocateIrp() override;
  NTSTATUS FreeIrp(PIRP irp) override;
  BYTE IsHighSpeed() override { return m_bHighSpeed; }
  BOOLEAN CheckPortStatus() override;
  BOOLEAN CyclePort() override;
  PDEVICE_OBJECT GetLowerDeviceObject() override { return m_pLowerDevice; }
  LONG AddStreamRef() override { return InterlockedIncrement(&m_lActiveStreams); }
  LONG ReleaseStreamRef() override { return InterlockedDecrement(&m_lActiveStreams); }
  NTSTATUS IdentifyDevice() override;

  // --- IAsioPrivate: the low-latency path ---
  NTSTATUS Open(PFILE_OBJECT file) override { return m_Asio.Open(file); }
  NTSTATUS Reserved() override { return STATUS_UNSUCCESSFUL; }
  NTSTATUS Close(PFILE_OBJECT file) override { return m_Asio.Close(file); }
  NTSTATUS GetDriverName(PFILE_OBJECT file, PVOID buffer, PULONG length) override {
    return m_Asio.GetDriverName(file, buffer, length);
  }
  NTSTATUS GetChannels(PFILE_OBJECT file, PVOID buffer, ULONG length) override {
    return m_Asio.GetChannels(file, buffer, length);
  }
  NTSTATUS GetChannelInfo(PFILE_OBJECT file, PVOID buffer, ULONG length) override {
    return m_Asio.GetChannelInfo(file, buffer, length);
  }
  NTSTATUS SetNotifyEvent(PFILE_OBJECT file, HANDLE* event) override { return m_Asio.SetNotifyEvent(file, event); }
  NTSTATUS ClearNotifyEvent(PFILE_OBJECT file) override { return m_Asio.ClearNotifyEvent(file); }
  NTSTATUS GetBuffersCreated(PFILE_OBJECT file, PVOID buffer) override { return m_Asio.GetBuffersCreated(file, buffer); }
  NTSTATUS GetSampleTypes(PFILE_OBJECT file, PVOID buffer, PULONG length) override {
    return m_Asio.GetSampleTypes(file, buffer, length);
  }
  NTSTATUS GetLatencyTable(PFILE_OBJECT file, PVOID buffer, PULONG length) override {
    return m_Asio.GetLatencyTable(file, buffer, length);
  }
  NTSTATUS SetSampleType(PFILE_OBJECT file, ULONG type) override { return m_Asio.SetSampleType(file, type); }
  NTSTATUS SetLatency(PFILE_OBJECT file, ULONG index) override { return m_Asio.SetLatency(file, index); }
  NTSTATUS GetLatencies(PFILE_OBJECT file, PVOID buffer) override { return m_Asio.GetLatencies(file, buffer); }
  NTSTATUS GetSampleRate(PFILE_OBJECT file, PVOID buffer) override { return m_Asio.GetSampleRate(file, buffer); }
  NTSTATUS CanSampleRate(PFILE_OBJECT file, PVOID buffer) override { return m_Asio.CanSampleRate(file, buffer); }
  NTSTATUS SetSampleRate(PFILE_OBJECT file, PVOID buffer) override { return m_Asio.SetSampleRate(file, buffer); }
  NTSTATUS GetBufferSize(PFILE_OBJECT file, PVOID buffer) override { return m_Asio.GetBufferSize(file, buffer); }
  NTSTATUS CreateBuffers(PFILE_OBJECT file, PVOID request, ULONG requestLength, PVOID output,
                         PULONG outputLength) override {
    return m_Asio.CreateBuffers(file, request, requestLength, output, outputLength);
  }
  NTSTATUS DisposeBuffers(PFILE_OBJECT file) override { return m_Asio.DisposeBuffers(file); }
  NTSTATUS Start(PFILE_OBJECT file, HANDLE* event) override { return m_Asio.Start(file, event); }
  NTSTATUS Stop(PFILE_OBJECT file, PIRP irp) override { return m_Asio.Stop(file, irp); }
  NTSTATUS CanFormatMode(PFILE_OBJECT file, PVOID buffer) override { return m_Asio.CanFormatMode(file, buffer); }
  NTSTATUS SetFormatMode(PFILE_OBJECT file, PVOID buffer) override { return m_Asio.SetFormatMode(file, buffer); }
  NTSTATUS GetFormatMode(PFILE_OBJECT file, PVOID buffer) override { return m_Asio.GetFormatMode(file, buffer); }
  NTSTATUS Cleanup(PFILE_OBJECT file) override { return m_Asio.Cleanup(file); }

  // --- IAdapterCommon: the device object's, except these ---
  NTSTATUS GetEngineInfo(ULONG engineIndex, EndpointInfo* info) override;
  NTSTATUS GetComponentId(PKSCOMPONENTID componentId) override;
  ULONG GetStreamEngineCount() override;
  NTSTATUS GetStreamEngine(ULONG index, PSTREAMENGINE* engine) override;
  ULONG GetNodeCount() override;
  NTSTATUS GetNode(ULONG index, PTOPONODE* node) override;
  // Settings import, CAudioHal::Init (which runs InitDeviceSpecific), selective suspend.
  NTSTATUS Init(PRESOURCELIST resourceList, PDEVICE_OBJECT functionalDevice, PDEVICE_OBJECT lowerDevice,
                PDEVICE_OBJECT physicalDevice) override;
  NTSTATUS Start() override;
  NTSTATUS Stop() override;
  NTSTATUS RegisterCallback(PCALLBACK_FUNCTION callbackRoutine, PVOID context, PVOID* registration) override;
  NTSTATUS UnregisterCallback(PVOID registration) override;
  // Brings the device out of selective suspend before a request is handled.
  NTSTATUS PrepareRemove() override;
  // Descriptors, configuration, bus interface, identification, the device object's Init, names.
  NTSTATUS InitDeviceSpecific() override;
  NTSTATUS PostInit() override { return STATUS_SUCCESS; }
  NTSTATUS GetEndpointInfo(ULONG direction, ULONG typeIndex, EndpointInfo* info) override;

  // --- IAdapterPowerManagement ---
  void PowerChangeState(POWER_STATE newState) override;

  // --- For tests ---
  BOOLEAN IsReady() const { return __atomic_load_n(&m_bReady, __ATOMIC_SEQ_CST); }
  LONG BusyCount() const { return __atomic_load_n(&m_lBusy, __ATOMIC_SEQ_CST); }
  // Streams with a non-zero alternate setting selected: the device does not suspend while any is.
  LONG ActiveStreams() const { return __atomic_load_n(&m_lActiveStreams, __ATOMIC_SEQ_CST); }
  BOOLEAN SelectiveSuspendEnabled() const { return m_bSelectiveSuspend; }
  bool IdleRequestOut() const { return __atomic_load_n(&m_pIdleIrp, __ATOMIC_SEQ_CST) != nullptr; }
  ULONG InterfaceCount() const { return m_ulInterfaceCount; }
  PUSBD_INTERFACE_INFORMATION InterfaceInformation(ULONG index) const {
    return index < m_ulInterfaceCount ? m_ppInterfaces[index] : nullptr;
  }
  USHORT VendorId() const { return m_usVendorId; }
  USHORT ProductId() const { return m_usProductId; }
  PNONDELEGATINGUNKNOWN DeviceObject() const { return m_pDevice; }
  IUacDevice* UacDevice() const { return m_pDeviceUac; }
  CAsioService& Asio() { return m_Asio; }

 private:
  NTSTATUS ReadDescriptors();
  NTSTATUS SelectConfiguration();
  NTSTATUS QueryBusInterface();
  void ImportIniFile();
  // Sends an IRP made by setup to the lower device and waits for it without limit (the status).
  NTSTATUS SendAndWait(void (*setup)(PIO_STACK_LOCATION stack, PVOID context), PVOID context);
  NTSTATUS InternalRequest(ULONG ioControlCode, PVOID argument);
  // Writes the product and manufacturer strings as the device's "FriendlyName" and "Mfg".
  void WriteDeviceNames();
  void WriteDeviceName(UCHAR index, PCWSTR valueName, ULONG tag);
  // The device's enumeration key below root (optionally its subkey): opens each hardware id's key
  // in turn and returns the first open handle for which visit returns true (it is then closed).
  bool VisitEnumKeys(PCWSTR subKey, bool (*visit)(HANDLE key, PVOID context), PVOID context);
  NTSTATUS ReadDeviceParameter(PCWSTR valueName, PULONG value);
  void RestoreDeviceState();

  // --- IAsioHost ---
  BOOLEAN AsioDeviceGone() override { return CheckPortStatus(); }
  bool AsioProductString(char16_t* chars, ULONG capacity, PULONG count) override;
  NTSTATUS AsioVendorRequest(USHORT value) override;

  // Selective suspend.
  bool CanIdle() const;
  void ArmIdleTimer();
  NTSTATUS SubmitIdleRequest();
  // Takes the idle IRP back and cancels it; frees it when the completion has run already.
  void CancelIdleRequest();
  void DropIdleIrpReference(PIRP irp);
  static KDEFERRED_ROUTINE IdleTimerDpc;
  // Runs routine on a work item of the functional device (counted in m_WorkDone); false when none.
  bool QueueWork(void (*routine)(CAdapterCommon* adapter));
  static void IdleWorkItem(CAdapterCommon* self);
  static void RestoreWorkItem(CAdapterCommon* self);
  static void RequestD0WorkItem(CAdapterCommon* self);
  static void IdleCallback(PVOID context);
  static IO_COMPLETION_ROUTINE IdleIrpCompletion;
  static REQUEST_POWER_COMPLETE PowerRequestDone;
  void WorkStarted();
  void WorkDone();

  UacDeviceCreators m_Creators;
  PUSB_CONFIGURATION_DESCRIPTOR m_pConfiguration = nullptr;  // "USBd"
  USBD_CONFIGURATION_HANDLE m_hConfiguration = nullptr;
  PUSBD_INTERFACE_INFORMATION* m_ppInterfaces = nullptr;    // "USBd", each copy too
  PNONDELEGATINGUNKNOWN m_pDevice = nullptr;                // counted
  IAdapterCommon* m_pDeviceCommon = nullptr;                // not counted (aggregated)
  IAdapterPowerManagement* m_pDevicePower = nullptr;
  IUacDevice* m_pDeviceUac = nullptr;
  USHORT m_usVendorId = 0;
  USHORT m_usProductId = 0;
  UCHAR m_bManufacturerIndex = 0;
  UCHAR m_bProductIndex = 0;
  ULONG m_ulInterfaceCount = 0;
  BOOLEAN m_bReady = FALSE;
  BYTE m_bControlInterface = 0;
  BYTE m_bHighSpeed = 0;
  USB_BUS_INTERFACE_USBDI_V1 m_BusInterface{};
  CCHAR m_cStackSize = 0;
  CPointerList* m_pObjects = nullptr;  // counted IUnknown
  CMutexLock m_AdapterLock;            // power changes and the port restore
  CMutexLock m_PortLock;               // port requests only: nothing else is taken under it
  LONG m_lCycleGuard = 0;

  // Selective suspend and the work it queues.
  PUSB_IDLE_CALLBACK_INFO m_pIdleCallbackInfo = nullptr;
  PIRP m_pIdleIrp = nullptr;
  LONG m_lIdleInProgress = 0;
  LONG m_lIdleIrpReferences = 0;
  KSPIN_LOCK m_IdleLock = 0;
  KEVENT m_IdleDone;
  KEVENT m_D0Done;
  KEVENT m_WorkDone;  // no work item of the adapter queued or running
  LONG m_lQueuedWork = 0;
  KTIMER m_IdleTimer;
  KDPC m_IdleDpc;
  LONG m_lBusy = 1;
  LONG m_lActiveStreams = 0;
  LONG m_lRemoving = 0;
  BOOLEAN m_bSelectiveSuspend = FALSE;
  // The low-latency path (its own lock: taken inside the adapter lock, never around it).
  CAsioService m_Asio;
};

// A new adapter object: its IAdapterCommon with one reference; STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS NewAdapterCommon(PUNKNOWN* unknown, const UacDeviceCreators& creators = {});
// The driver frame's adapter creator (SetAdapterCreator): the adapter over the USB device, with
// the device-object creators context points to (a UacDeviceCreators; null: the defaults). It also
// lets the device objects read the frame's subdevice counters when they rename engines.
NTSTATUS NewUsbAdapter(PVOID context, PUNKNOWN* unknown, PUNKNOWN outerUnknown, POOL_TYPE poolType);
