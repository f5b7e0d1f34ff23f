// The USB Audio Class device objects. IUacDevice is a device object's own interface; CUac1Device and
// CUac2Device derive from CAudioHal, so each is also the IAdapterCommon that the driver frame and the
// miniports use (through the adapter, their outer unknown). They parse the configuration into
// entities, nodes and stream engines (the parsers join through BuildControlTopology and
// BuildStreamingInterfaces), describe their endpoints, run a status thread on the AudioControl
// interface's interrupt pipe between Start and Stop, re-register engines whose output type changed,
// and follow the device's power state.
#pragma once

#include "driver/audio_hal.h"
#include "driver/new_object.h"
#include "platform/kernel/wdm.h"
#include "platform/usb/usb_descriptors.h"
#include "platform/usb/urb.h"

inline constexpr GUID IID_IUacDevice = {0xB00C6788, 0x253F, 0x4638, {0x94, 0x60, 0x33, 0x6A, 0x8B, 0xE6, 0xEE, 0x9A}};

inline constexpr ULONG UAC1_DEVICE_TAG = PoolTag("UAC1");
inline constexpr ULONG UAC2_DEVICE_TAG = PoolTag("UAC2");
inline constexpr ULONG UAC_URB_TAG = PoolTag("URB ");
inline constexpr ULONG UAC_PROBE_TAG = PoolTag("pmet");
inline constexpr ULONG UAC_NAME_TAG = PoolTag("Temp");
inline constexpr UCHAR UAC_NO_PIPE = 255;
inline constexpr UCHAR UAC_PROBE_STRING = 0x50;
inline constexpr UCHAR UAC_PROBE_STRING_FALLBACK = 0x32;
inline constexpr ULONG UAC_PROBE_BYTES = 104;
inline constexpr KPRIORITY UAC1_STATUS_THREAD_PRIORITY = 24;
inline constexpr KPRIORITY UAC2_STATUS_THREAD_PRIORITY = 16;

class IUacDevice : public IUnknown {
 public:
  // Registers again the stream engines whose output terminal type changed (the argument is not used).
  virtual NTSTATUS RegisterEngines(ULONG unused) = 0;
  // The HAL callback object, not referenced; null out: STATUS_UNSUCCESSFUL.
  virtual NTSTATUS GetCallbackObject(PCALLBACK_OBJECT* callbackObject) = 0;
  // Builds the entities and nodes from the AudioControl interface descriptor and the bytes from it
  // to the end of the configuration.
  virtual NTSTATUS BuildControlTopology(PUSB_INTERFACE_DESCRIPTOR controlInterface, ULONG bytes) = 0;
  // Builds the stream engines from the first AudioStreaming interface and the bytes from it on.
  virtual NTSTATUS BuildStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                            PUSB_INTERFACE_DESCRIPTOR firstStreamingInterface, ULONG bytes) = 0;
  // Writes the chip's vendor controls (a chip device's own; success elsewhere).
  virtual NTSTATUS InitVendorControls() = 0;
};
using PUACDEVICE = IUacDevice*;

class IUsbDevice;
class CUsbStream;
class CUacEntity;
class IUacEntity;

// Creates a device object: its non-delegating unknown with one reference, aggregated by outerUnknown.
using PFNNEWUACDEVICE = NTSTATUS (*)(PNONDELEGATINGUNKNOWN* device, PUNKNOWN outerUnknown, USHORT vendorId,
                                     USHORT productId);
NTSTATUS NewUac1Device(PNONDELEGATINGUNKNOWN* device, PUNKNOWN outerUnknown, USHORT vendorId, USHORT productId);
NTSTATUS NewUac2Device(PNONDELEGATINGUNKNOWN* device, PUNKNOWN outerUnknown, USHORT vendorId, USHORT productId);

// How many subdevices of a direction and stream type the driver frame has named (its device
// extension's counters); the frame sets it, until then every count is 0.
using PFNSUBDEVICECOUNT = ULONG (*)(PDEVICE_OBJECT functionalDevice, ULONG direction, ULONG typeIndex);
void SetSubdeviceCounter(PFNSUBDEVICECOUNT counter);

class CUac1Device : public IUacDevice, public CAudioHal {
 public:
  CUac1Device(PUNKNOWN outerUnknown, USHORT vendorId, USHORT productId);
  // Stops the status thread, releases the entities.
  ~CUac1Device() override;
  DECLARE_STD_UNKNOWN()

  // --- IAdapterCommon ---
  // The endpoint description of the engine (the last engine's past the end).
  NTSTATUS GetEngineInfo(ULONG engineIndex, EndpointInfo* info) override;
  // The entity list, then CAudioHal::Init.
  NTSTATUS Init(PRESOURCELIST resourceList, PDEVICE_OBJECT functionalDevice, PDEVICE_OBJECT lowerDevice,
                PDEVICE_OBJECT physicalDevice) override;
  // Selects the AudioControl interface and starts the status thread on its status pipe, if any.
  NTSTATUS Start() override;
  // Ends the status thread; STATUS_SUCCESS.
  NTSTATUS Stop() override;
  // The product-string probe with the vendor cases, then the parsing.
  NTSTATUS InitDeviceSpecific() override;
  NTSTATUS GetEndpointInfo(ULONG direction, ULONG typeIndex, EndpointInfo* info) override;

  // --- IAdapterPowerManagement ---
  void PowerChangeState(POWER_STATE newState) override;

  // --- IUacDevice ---
  NTSTATUS RegisterEngines(ULONG unused) override;
  NTSTATUS GetCallbackObject(PCALLBACK_OBJECT* callbackObject) override;
  NTSTATUS BuildControlTopology(PUSB_INTERFACE_DESCRIPTOR controlInterface, ULONG bytes) override;
  NTSTATUS BuildStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                    PUSB_INTERFACE_DESCRIPTOR firstStreamingInterface, ULONG bytes) override;
  NTSTATUS InitVendorControls() override { return STATUS_SUCCESS; }

  // --- Entities ---
  // The last entity with the id (no reference added); STATUS_UNSUCCESSFUL when none.
  NTSTATUS FindEntityNode(ULONG id, PTOPONODE* entity);
  // Inserts the entity (counted) at the head of the list.
  NTSTATUS AddEntityNode(PTOPONODE entity);
  void ReleaseEntityNodes();
  ULONG EntityCount() const { return m_pEntities ? m_pEntities->GetCount() : 0; }
  // The entity at the position in list order (no reference added); STATUS_UNSUCCESSFUL past the end.
  NTSTATUS GetEntity(ULONG index, PTOPONODE* entity);
  USHORT VendorId() const { return m_usVendorId; }
  USHORT ProductId() const { return m_usProductId; }

  // --- For the builders and tests ---
  BYTE ControlInterfaceNumber() const { return m_bControlInterface; }
  UCHAR StatusPipeIndex() const { return m_bStatusPipe; }
  UCHAR BulkPipeIndex() const { return m_bBulkPipe; }
  PUSBD_INTERFACE_INFORMATION ControlInterfaceInformation() const { return m_pControlInterfaceInfo; }
  // The status thread (null while none runs).
  PKTHREAD StatusThreadObject() const { return static_cast<PKTHREAD>(m_pThread); }
  const EndpointInfo& StoredEndpointInfo() const { return m_EndpointInfo; }
  // True (and the flag cleared) when the engine's first terminal-type selector reports a change.
  static bool EngineTypeChanged(PSTREAMENGINE engine);

 protected:
  // The adapter (the outer unknown), or this object when it stands alone.
  PUNKNOWN Outer();
  // The adapter's configuration and its first audio-class interface of the subclass (null when
  // none) with the bytes from it to the end; STATUS_UNSUCCESSFUL without a configuration.
  NTSTATUS FindConfigurationInterface(UCHAR subClass, PUSB_CONFIGURATION_DESCRIPTOR* configuration,
                                      PUSB_INTERFACE_DESCRIPTOR* found, PULONG bytes);
  // The AudioControl interface: stores its number and builds the control topology from it.
  NTSTATUS BuildTopologyFromConfiguration();
  // The first AudioStreaming interface: builds the stream engines from it.
  NTSTATUS BuildStreamsFromConfiguration();
  // What entering D0 does before the node values are restored.
  virtual NTSTATUS PrepareD0() { return InitVendorControls(); }
  // Picks the status pipe (and the bulk pipe) of the selected control interface.
  virtual void PickStatusPipes();
  virtual KPRIORITY StatusThreadPriority() const { return UAC1_STATUS_THREAD_PRIORITY; }
  virtual ULONG EntityTag() const { return UAC1_DEVICE_TAG; }
  // Wait after a subdevice was unregistered before it is registered again.
  virtual void DelayBeforeRegistering() {}
  // What follows an engine's new name in RegisterEngines: its connection registered again.
  virtual NTSTATUS AfterEngineRenamed(PSTREAMENGINE engine, ULONG entityId);

  // --- What a device class of its own changes in the class 1.0 builders ---
  // Corrects an AudioControl descriptor (the device's copy, already checked against the length
  // table) before its entity is built: this maker's headsets call their headphone output a speaker.
  virtual void AdjustControlDescriptor(UCHAR* descriptor);
  // The entity of a terminal, mixer, selector or feature-unit descriptor (checked), created with its
  // construction reference and initialised. *entity null: it could not be allocated. Otherwise the
  // initialisation's status; the builder adds the entity on success and releases it either way.
  virtual NTSTATUS CreateEntity(const UCHAR* descriptor, ULONG bytes, CUacEntity** entity);
  // What the wired topology must hold for the device: one headset needs its output terminals 16 and 64.
  virtual NTSTATUS CheckControlTopology();
  // The engine of an AudioStreaming interface linked to a terminal node, created with one reference
  // and initialised (null when it could not be allocated); a class 1.0 capture or render stream.
  virtual NTSTATUS CreateStreamEngine(ULONG direction, ULONG interfaceNumber, ULONG terminalNode,
                                      CUsbStream** engine);
  // A format template from a format type descriptor, before its formats are added to an engine of
  // the direction (the template as the descriptor gives it).
  virtual void AdjustFormatTemplate(ULONG /*direction*/, EngineFormat* /*format*/) {}
  // A stream engine of the class (non-paged, EntityTag) initialised for the direction; for
  // CreateStreamEngine.
  template <class T>
  NTSTATUS MakeStream(ULONG direction, ULONG interfaceNumber, ULONG terminalNode, CUsbStream** engine) {
    T* made = NewCountedObject<T>(NonPagedPool, EntityTag(), nullptr, interfaceNumber, terminalNode);
    *engine = made;
    return made ? made->Init(direction, static_cast<IAdapterCommon*>(this)) : STATUS_INSUFFICIENT_RESOURCES;
  }
  // An entity of the class (non-paged, EntityTag) with the next provisional id, initialised by init
  // (entity, descriptor, bytes, device object, adapter); for CreateEntity.
  template <class T, class Init>
  NTSTATUS MakeEntity(Init init, const UCHAR* descriptor, ULONG bytes, CUacEntity** entity) {
    T* made = NewCountedObject<T>(NonPagedPool, EntityTag(), nullptr, EntityCount());
    *entity = made;
    return made ? init(made, descriptor, bytes, Outer(), static_cast<IAdapterCommon*>(this))
                : STATUS_INSUFFICIENT_RESOURCES;
  }
  // The status thread: keeps a 2-byte status transfer pending on the status pipe until the stop
  // event and hands each word to OnEntityChanged.
  static void StatusThread(PVOID context);
  virtual PKSTART_ROUTINE StatusRoutine() const { return StatusThread; }
  // The device reported a change of the entity: a terminal has every engine register its connection
  // again; any other entity's nodes are read back, stored and announced.
  NTSTATUS OnEntityChanged(ULONG entityId);
  // RegisterConnection of every engine in turn; the first failure ends it.
  NTSTATUS RegisterEveryConnection();
  // The entity with the id after it read the control's node on the channel from the device again
  // (IUacEntity::GetNodeId): the entity, its IUacEntity and the node's id; the first failure's status.
  NTSTATUS RefreshEntity(ULONG entityId, ULONG controlSelector, ULONG channel, PTOPONODE* entity, IUacEntity** uac,
                         PULONG nodeId);
  // Whether p (n bytes) holds a whole AudioControl interface descriptor of the class protocol.
  static bool IsControlInterface(PUSB_INTERFACE_DESCRIPTOR p, ULONG n, UCHAR protocol);

  BYTE m_bControlInterface = 0;
  PUSBD_INTERFACE_INFORMATION m_pControlInterfaceInfo = nullptr;  // "URB "
  UCHAR m_bStatusPipe = UAC_NO_PIPE;
  UCHAR m_bBulkPipe = UAC_NO_PIPE;
  PVOID m_pThread = nullptr;  // referenced thread object
  CMutexLock m_StatusLock;    // Start and Stop, one at a time
  KEVENT m_StopEvent;
  KEVENT m_StoppedEvent;
  KEVENT m_ReadyEvent;  // the thread listens (its start-up reading done), or has ended
  USHORT m_usVendorId;
  USHORT m_usProductId;
  CPointerList* m_pEntities = nullptr;  // counted ITopoNode
};

class CUac2Device : public CUac1Device {
 public:
  CUac2Device(PUNKNOWN outerUnknown, USHORT vendorId, USHORT productId)
      : CUac1Device(outerUnknown, vendorId, productId) {}

  // The parsing only.
  NTSTATUS InitDeviceSpecific() override;
  // The AudioControl interface's entities (clock sources and extension units among them), wired.
  NTSTATUS BuildControlTopology(PUSB_INTERFACE_DESCRIPTOR controlInterface, ULONG bytes) override;
  // One engine per AudioStreaming interface of the audio function, on its terminal's clock.
  NTSTATUS BuildStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                    PUSB_INTERFACE_DESCRIPTOR firstStreamingInterface, ULONG bytes) override;
  // The formats of one format descriptor: one per rate of the clock node, by bmFormats (PCM; native
  // DSD at the rates the clock takes and the interface confirms; IEC 61937 Dolby Digital and WMA Pro).
  // A template without channels or bytes adds nothing.
  NTSTATUS AddFormatsFromClock(CUsbStream* engine, ULONG clockNodeId, ULONG formatType, ULONG formats,
                               ULONG alternateSetting, const EngineFormat& formatTemplate);
  // The shared software nodes, a capture path's mixers first set to pass-through.
  NTSTATUS AddSoftwareNodes(CUsbStream* engine);
  NTSTATUS SetCaptureMixersPassThrough(CUsbStream* engine);
  NTSTATUS GetEndpointInfo(ULONG direction, ULONG typeIndex, EndpointInfo* info) override;

  // The device reported a control change of the entity: the entity reads the affected node back and
  // stores it; the node is announced, or for a terminal's connector every engine registers its
  // connection again.
  NTSTATUS OnControlChanged(ULONG entityId, ULONG controlSelector, ULONG channel);

 protected:
  // The status thread: a 6-byte interrupt transfer (and a 512-byte bulk transfer, when the control
  // interface has a bulk pipe) kept pending until the stop event.
  static void StatusThread(PVOID context);
  PKSTART_ROUTINE StatusRoutine() const override { return StatusThread; }
  // The engine of the streaming interface whose AS_GENERAL is general, on its terminal's clock node.
  NTSTATUS CreateEngine(const UCHAR* general, ULONG interfaceNumber, CUsbStream** engine, PULONG clockNode);
  NTSTATUS PrepareD0() override { return STATUS_SUCCESS; }
  void PickStatusPipes() override;
  KPRIORITY StatusThreadPriority() const override { return UAC2_STATUS_THREAD_PRIORITY; }
  ULONG EntityTag() const override { return UAC2_DEVICE_TAG; }
  void DelayBeforeRegistering() override;
};

// Capability masks and flag values of the endpoint tables.
inline constexpr ULONG UAC_CAPTURE_MIC_FLAGS = 0x28000;
inline constexpr ULONG UAC_RENDER_FLAGS_MASK = 0x3FE0FF;
inline constexpr ULONG UAC_RENDER_SPDIF_FLAGS_MASK = 0x3FE01F;
inline constexpr ULONG UAC_CAPTURE_ASIO_FLAGS = 0x12;
inline constexpr ULONG UAC_MIC_EXTRA_FLAG = 0x800000;
