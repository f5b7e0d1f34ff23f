// CMiniportWaveCyclic: one wave-cyclic filter per stream engine (a streaming pin, a bridge pin and
// a DAC or ADC node, data ranges from the engine's formats), with at most one stream at a time.
// CMiniportWaveCyclicStream owns a cyclic buffer in system memory that port-class reads and
// writes, registers as a client of the engine's USB stream, and moves data between the buffer and
// the stream's transfers when the stream notifies it. It keeps the play or record position and
// signals the port after every transfer.
#pragma once

#include "driver/adapter_common.h"
#include "driver/miniport_info.h"
#include "driver/stream_engine.h"
#include "driver/usb/usb_stream.h"

class CDspInterleaveSrc;

inline constexpr ULONG WAVE_MINIPORT_TAG = PoolTag("WAVC");
inline constexpr ULONG WAVE_BUFFER_TAG = PoolTag("CCST");
inline constexpr ULONG WAVE_NAME_BYTES = 102;
// What MaximumBufferSize reports; the stream's own buffer is 50 ms of its format, whatever its size.
inline constexpr ULONG WAVE_MAX_BUFFER_BYTES = 307200;
inline constexpr ULONG WAVE_NOTIFICATION_MS = 10;
inline constexpr ULONG WAVE_DEFAULT_MS_PER_TRANSFER = 5;
inline constexpr ULONG WAVE_TRANSFERS_REQUESTED = 3;
inline constexpr ULONG WAVE_TRANSFER_RING = 10;
// The enumeration interface, also a category of every filter of the driver.
inline constexpr GUID KSCATEGORY_QZENUM = {0x04A855A0, 0x18C3, 0x4FC3, {0x8F, 0x6D, 0x75, 0x5B, 0x8A, 0x87, 0xA4, 0x15}};

// Checks a client's data format for the engine: an audio format of a size that holds a wave
// format (82 or 104 bytes, 88 with attributes; the direct-sound 90, 96 with attributes), whose wave
// format fits the request and which the engine supports. The wave format (at most 40 bytes) goes to
// *wave, a plain one as the engine rewrote it to its own entry. STATUS_INVALID_PARAMETER otherwise.
NTSTATUS CheckWaveDataFormat(PKSDATAFORMAT dataFormat, PSTREAMENGINE engine, WAVEFORMATEXTENSIBLE* wave);

class CMiniportWaveCyclic : public IMiniportWaveCyclic, public IMiniportInfo, public IPowerNotify, public CUnknown {
 public:
  CMiniportWaveCyclic(PUNKNOWN outerUnknown, ULONG engineIndex);
  // Serialised on the device's lock: waits until no stream is open, then releases everything.
  ~CMiniportWaveCyclic() override;
  DECLARE_STD_UNKNOWN()

  // --- IMiniportWaveCyclic ---
  NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
  NTSTATUS DataRangeIntersection(ULONG pinId, PKSDATARANGE clientRange, PKSDATARANGE myRange, ULONG outputLength,
                                 PVOID resultantFormat, PULONG resultantFormatLength) override;
  NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTWAVECYCLIC port) override;
  // One stream at a time (else STATUS_INSUFFICIENT_RESOURCES).
  NTSTATUS NewStream(IMiniportWaveCyclicStream** stream, PUNKNOWN outerUnknown, POOL_TYPE poolType, ULONG pin,
                     BOOLEAN capture, PKSDATAFORMAT dataFormat, IDmaChannel** dmaChannel,
                     IServiceGroup** serviceGroup) override;

  // --- IMiniportInfo ---
  // Out: the id of the engine's streaming terminal; STATUS_UNSUCCESSFUL when it has none.
  NTSTATUS MapBridgePin(PULONG value) override;
  NTSTATUS GetSubdeviceName(PCWSTR* name) override;

  // --- IPowerNotify ---
  void PowerChangeNotify(POWER_STATE powerState) override;

  // --- For the streams and the property handlers ---
  void AddStreamRef();
  void ReleaseStreamRef();
  void SetStreamOpen(bool open) { __atomic_store_n(&m_ulStreamOpen, open ? 1u : 0u, __ATOMIC_SEQ_CST); }
  bool StreamOpen() const { return __atomic_load_n(&m_ulStreamOpen, __ATOMIC_SEQ_CST) != 0; }
  PPORTWAVECYCLIC Port() const { return m_pPort; }
  PSTREAMENGINE Engine() const { return m_pEngine; }
  PADAPTERCOMMON Adapter() const { return m_pAdapter; }
  ULONG EngineIndex() const { return m_ulEngineIndex; }
  ULONG PowerState() const { return m_ulPowerState; }
  ULONG DataRangeCount() const { return m_ulDataRangeCount; }
  const KSDATARANGE_AUDIO* DataRanges() const { return m_pDataRanges; }

 private:
  NTSTATUS BuildDataRanges();
  NTSTATUS BuildDescriptor();
  void FreeAll();

  PPCFILTER_DESCRIPTOR m_pDescriptor = nullptr;
  PCPIN_DESCRIPTOR* m_pPinDescriptors = nullptr;
  PCNODE_DESCRIPTOR* m_pNodeDescriptor = nullptr;
  PCCONNECTION_DESCRIPTOR* m_pConnections = nullptr;
  PPORTWAVECYCLIC m_pPort = nullptr;
  PWCHAR m_pName = nullptr;
  PADAPTERCOMMON m_pAdapter = nullptr;
  PSTREAMENGINE m_pEngine = nullptr;
  ULONG m_ulEngineIndex;
  ULONG m_ulStreamOpen = 0;
  ULONG m_ulPowerState = 0;
  KEVENT m_AllStreamsClosed;
  LONG m_lOpenStreams = 0;
  KSDATARANGE_AUDIO* m_pDataRanges = nullptr;
  PKSDATARANGE* m_pDataRangePointers = nullptr;
  ULONG m_ulDataRangeCount = 0;
};

// The creator each engine keeps: (out, class id, outer unknown, pool type, engine index).
NTSTATUS CreateWaveMiniport(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                            ULONG engineIndex);

class CMiniportWaveCyclicStream : public IMiniportWaveCyclicStream,
                                  public IDmaChannel,
                                  public IDrmAudioStream,
                                  public CUnknown {
 public:
  explicit CMiniportWaveCyclicStream(PUNKNOWN outerUnknown) : CUnknown(outerUnknown) {}
  // Steps the state down to stop, frees the buffer and the chain, leaves the miniport.
  ~CMiniportWaveCyclicStream() override;
  DECLARE_STD_UNKNOWN()

  NTSTATUS Init(CMiniportWaveCyclic* miniport, ULONG pin, BOOLEAN capture, PKSDATAFORMAT dataFormat,
                PSTREAMENGINE engine, PSERVICEGROUP* serviceGroup);

  // --- IMiniportWaveCyclicStream ---
  NTSTATUS SetFormat(PKSDATAFORMAT dataFormat) override;
  ULONG SetNotificationFreq(ULONG interval, PULONG framingSize) override;
  NTSTATUS SetState(KSSTATE state) override;
  NTSTATUS GetPosition(PULONG position) override;
  NTSTATUS NormalizePhysicalPosition(LONGLONG* physicalPosition) override;
  void Silence(PVOID buffer, ULONG byteCount) override;

  // --- IDmaChannel ---
  NTSTATUS AllocateBuffer(ULONG bufferSize, PHYSICAL_ADDRESS* physicalAddressConstraint) override;
  void FreeBuffer() override;
  ULONG TransferCount() override { return m_ulAllocatedSize; }
  ULONG MaximumBufferSize() override { return WAVE_MAX_BUFFER_BYTES; }
  ULONG AllocatedBufferSize() override { return m_ulAllocatedSize; }
  ULONG BufferSize() override { return m_ulBufferSize ? m_ulBufferSize : m_ulAllocatedSize; }
  void SetBufferSize(ULONG bufferSize) override;
  PVOID SystemAddress() override { return m_pBuffer; }
  PHYSICAL_ADDRESS PhysicalAddress() override;
  PADAPTER_OBJECT GetAdapterObject() override { return nullptr; }
  void CopyTo(PVOID destination, PVOID source, ULONG byteCount) override;
  void CopyFrom(PVOID destination, PVOID source, ULONG byteCount) override;

  // --- IDrmAudioStream ---
  NTSTATUS SetContentId(ULONG contentId, PCDRMRIGHTS drmRights) override;

  // The USB stream's notification (StreamNotification in argument1).
  static void NotifyCallback(PVOID context, PVOID argument1, PVOID argument2);

  // --- For tests ---
  const WAVEFORMATEXTENSIBLE& Format() const { return m_Format; }
  ULONG CopyOffset() const { return m_ulCopyOffset; }
  ULONG Pending() const { return m_ulPending; }
  ULONG Position() const { return m_ulPosition; }
  KSSTATE State() const { return static_cast<KSSTATE>(m_ulState); }
  // Why the USB stream stopped itself while this stream ran (STATUS_SUCCESS while it has not); the
  // position query of a running stream answers with it.
  NTSTATUS StreamError() const { return __atomic_load_n(&m_StreamError, __ATOMIC_SEQ_CST); }

 private:
  NTSTATUS StepState(KSSTATE state);
  // A new buffer of 50 ms of the format (whole blocks).
  NTSTATUS AllocateFormatBuffer();
  // Stream bytes for n device bytes at another byte rate (the carries persist).
  ULONG DeviceToStreamBytes(ULONG n);
  void OnFormatApplied(const StreamNotification& notification);
  void OnRenderData(const StreamNotification& notification);
  void OnCaptureData(const StreamNotification& notification);
  void OnTransferDone(const StreamNotification& notification);
  void RecordTransfer(ULONG bytes);
  bool SameByteRate() const { return m_DeviceFormat.Format.nAvgBytesPerSec == m_Format.Format.nAvgBytesPerSec; }
  // The time base of positions: 10 us units.
  static LONGLONG Now();
  // Unregisters what is left of the USB client (a failed step down).
  void DropClient();

  CMiniportWaveCyclic* m_pMiniport = nullptr;  // not counted
  PSTREAMENGINE m_pEngine = nullptr;           // counted
  ULONG m_ulPin = 0;
  ULONG m_ulState = KSSTATE_STOP;
  ULONG m_ulNotificationInterval = WAVE_NOTIFICATION_MS;
  ULONG m_ulMsPerTransfer = WAVE_DEFAULT_MS_PER_TRANSFER;
  ULONG m_ulTransfersInFlight = 0;
  PVOID m_pClientId = nullptr;
  UsbStreamClient* m_pClientRecord = nullptr;
  KMUTEX m_StreamMutex;
  PSERVICEGROUP m_pServiceGroup = nullptr;
  WAVEFORMATEXTENSIBLE m_Format{};
  ULONG m_ulTransfersRequested = WAVE_TRANSFERS_REQUESTED;
  UCHAR* m_pBuffer = nullptr;
  ULONG m_ulAllocatedSize = 0;
  ULONG m_ulPosition = 0;
  ULONG m_ulBufferSize = 0;
  ULONG m_ulLastPosition = 0;
  ULONG m_ulCopyOffset = 0;
  ULONG m_ulPending = 0;
  ULONG m_ulTotal = 0;
  LONGLONG m_llStartTime = 0;
  KSPIN_LOCK m_SpinLock = 0;
  BOOLEAN m_bCapture = FALSE;
  BOOLEAN m_bRegistered = FALSE;
  ULONG m_TransferSizes[WAVE_TRANSFER_RING] = {};
  ULONG m_ulRingRead = 0;
  ULONG m_ulRingWrite = 0;
  // Rate conversion between the device's and the stream's byte rates.
  LONG m_lDeviceCarry = 0;
  LONG m_lStreamBytesPerMs = 0;
  LONG m_lStreamRemainder = 0;
  LONG m_lStreamFractionCarry = 0;
  LONG m_lDeviceBytesPerMs = 0;
  LONG m_lDeviceRemainder = 0;
  LONG m_lRemainderCarry = 0;
  CDspInterleaveSrc* m_pChain = nullptr;  // non-paged "CCST"
  NTSTATUS m_StreamError = STATUS_SUCCESS;
  WAVEFORMATEXTENSIBLE m_DeviceFormat{};
};
