// The isochronous stream interface of a USB streaming endpoint, as its clients (the wave-cyclic
// stream, the low-latency path) drive it: clients register with a format and a callback, acquire
// the stream (its transfers are allocated for the leading client's format), start and stop the data
// flow and release it again. The stream tells its clients what happens through StreamNotification
// records on its callback object.
#pragma once

#include "driver/stream_engine.h"
#include "platform/kernel/wdm.h"
#include "platform/usb/urb.h"

class CDspLimiter;
class IUsbDevice;

inline constexpr GUID IID_IUsbStream = {0x7C4D1930, 0x875A, 0x418C, {0xA0, 0xA4, 0x3A, 0x30, 0x45, 0x6A, 0x89, 0x96}};
inline constexpr GUID IID_IUsbStreamContent = {0xAA68946D, 0x7D26, 0x4137, {0x9A, 0x5D, 0x71, 0xE1, 0xED, 0xB6, 0xC0, 0xCC}};

inline constexpr ULONG USB_STREAM_TAG = PoolTag("USBS");
// Client keys: the larger key leads. The wave stream registers with 3, the low-latency path with 5.
inline constexpr ULONG USB_CLIENT_KEY_WAVE = 3;
inline constexpr ULONG USB_CLIENT_KEY_ASIO = 5;
// The most transfers a stream keeps in flight.
inline constexpr ULONG USB_STREAM_MAX_TRANSFERS = 10;

// One registered client of a stream.
struct UsbStreamClient {
  ULONG key;                    // sort key of the client lists
  PVOID registration;           // the callback registration: the client's id in every operation
  ULONG msPerTransfer;          // what the client asks for
  ULONG transfers;              // transfers in flight the client asks for
  WAVEFORMATEXTENSIBLE format;
  ULONG direction;              // the engine's, copied at registration
  BOOLEAN started;
};

// Codes of StreamNotification.
inline constexpr ULONG STREAM_NOTIFY_TRANSFER_DONE = 1;
inline constexpr ULONG STREAM_NOTIFY_FORMAT = 2;
inline constexpr ULONG STREAM_NOTIFY_RENDER_DATA = 3;
inline constexpr ULONG STREAM_NOTIFY_CAPTURE_DATA = 4;
// The stream stopped itself: its transfers kept failing through every recovery (the status says why).
inline constexpr ULONG STREAM_NOTIFY_STOPPED = 5;
// Bit 31 of a format notice's milliseconds: the stream restarted (clients reset positions and chains).
inline constexpr ULONG STREAM_NOTIFY_RESTART = 0x80000000;

// What a stream passes as the first argument of ExNotifyCallback on its callback object. Every
// registered client's callback sees every notification and checks the client pointer.
struct StreamNotification {
  UsbStreamClient* client;  // the client the stream runs for (the first started client)
  ULONG code;
  union {
    struct {
      ULONG bytes;  // of the transfer that finished
    } done;
    struct {
      ULONG msPerTransfer;  // with STREAM_NOTIFY_RESTART
      ULONG transfers;
      const WAVEFORMATEXTENSIBLE* format;  // the format the device runs at
    } format;
    struct {
      PVOID data;   // render: the zeroed buffer the client fills; capture: what the device gave
      ULONG bytes;
    } data;
    struct {
      NTSTATUS status;
    } stopped;
  };
};
static_assert(sizeof(StreamNotification) == 32 && offsetof(StreamNotification, done) == 16);

class IUsbStream : public IUnknown {
 public:
  // The format must pass IStreamEngine::IsFormatSupported; the callback is registered with its
  // context on the stream's callback object.
  virtual NTSTATUS RegisterClient(ULONG key, const WAVEFORMATEXTENSIBLE* format, ULONG msPerTransfer, ULONG transfers,
                                  PCALLBACK_FUNCTION callback, PVOID context, UsbStreamClient** client) = 0;
  // STATUS_UNSUCCESSFUL for an id that is not registered (not acquired).
  virtual NTSTATUS UnregisterClient(PVOID id) = 0;
  virtual NTSTATUS StartClient(PVOID id, ULONG startFrame, PULONG msPerTransfer, IEngineClientObject* object) = 0;
  virtual NTSTATUS StopClient(PVOID id, IEngineClientObject* object) = 0;
  virtual NTSTATUS AcquireClient(PVOID id, PULONG msPerTransfer, PULONG frame) = 0;
  virtual NTSTATUS ReleaseClient(PVOID id) = 0;
  virtual NTSTATUS SelectAlternateSetting(ULONG alternateSetting, UsbStreamClient* client) = 0;
  virtual NTSTATUS FreeIrpPool() = 0;
  virtual NTSTATUS AbortPipe() = 0;
  virtual NTSTATUS ResetInterface() = 0;
  virtual NTSTATUS SelectZeroBandwidth() = 0;
  virtual NTSTATUS PrepareStreaming() = 0;
  virtual NTSTATUS SubmitTransfers() = 0;
  virtual NTSTATUS OnTransferComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) = 0;
  virtual NTSTATUS StreamThread() = 0;
  virtual NTSTATUS AllocateTransfers(UsbStreamClient* client, PULONG frame) = 0;
  // Run state 1 -> 0.
  virtual NTSTATUS Stop() = 0;
  // Run state 1 -> 2.
  virtual NTSTATUS Run(ULONG startFrame, BOOLEAN explicitStart) = 0;
  // Run state 2 -> 1.
  virtual NTSTATUS Pause() = 0;
  virtual BOOLEAN IsAlternateSettingValid(ULONG alternateSetting, ULONG rate) = 0;
};
using PUSBSTREAM = IUsbStream*;

class IUsbStreamContent : public IUnknown {
 public:
  // Hands protected content on to the device below the stream.
  virtual NTSTATUS ForwardContent(ULONG contentId) = 0;
};

// --- The stream of one USB Audio Class streaming interface ---

// One transfer: its IRP (IoStatus preset to STATUS_NOT_SUPPORTED), URB and data buffer.
struct UsbTransferContext {
  PIRP irp;
  PURB urb;
  class CUsbStream* stream;
  PUCHAR data;
  ULONG bytes;     // of the data in flight
  ULONG slot;      // 0 .. USB_STREAM_MAX_TRANSFERS - 1
  ULONGLONG sent;  // interrupt time (100 ns) it was last taken to go down to the bus
};

// Run states.
inline constexpr LONG USB_STREAM_IDLE = 0;       // nothing allocated
inline constexpr LONG USB_STREAM_ALLOCATED = 1;  // transfers allocated, not running
inline constexpr LONG USB_STREAM_RUNNING = 2;
// The work flag between the completions and the stream thread.
inline constexpr LONG USB_WORK_NONE = 0;
inline constexpr LONG USB_WORK_SUBMIT = 1;
inline constexpr LONG USB_WORK_ERROR = 2;

inline constexpr ULONG USB_STREAM_MS_PER_TRANSFER = 10;  // the default
// Recoveries in a row, without a transfer getting through between them, before the stream gives up
// and stops: a setting that can never stream must not retry for ever.
inline constexpr ULONG USB_STREAM_MAX_RECOVERIES_IN_A_ROW = 5;
// How long past the time the pool's transfers cover a transfer may stay out before the host
// controller is taken as not completing it (ms): a stop that waits for it cancels it then, and a
// running stream whose transfer is out that long stops.
inline constexpr ULONG USB_STREAM_TRANSFER_GRACE_MS = 1000;
inline constexpr ULONG USB_STREAM_URB_TAG = PoolTag("URB ");
inline constexpr ULONG USB_STREAM_CONTEXT_BYTES = 48;
// Priorities of the stream thread: raised to the first, then set to the second.
inline constexpr KPRIORITY USB_STREAM_THREAD_PRIORITY_HIGH = 31;
inline constexpr KPRIORITY USB_STREAM_THREAD_PRIORITY = 24;
// Bytes of an isochronous URB with n packets as the stream allocates and labels it.
constexpr ULONG UsbStreamIsoUrbBytes(ULONG packets) { return 152 + 12 * packets; }

// A format-table entry: the alternate setting that carries a format.
struct UsbStreamFormatEntry {
  ULONG alternateSetting;
  WAVEFORMATEXTENSIBLE format;
};

// What every stream that answers IUsbStream keeps alike, the USB stream and the tests' stand-in for
// it: the callback object its clients register on, the client lists (kept sorted by key, the larger
// key leading), the client sequences that acquire, start, stop and release the stream through its
// run-state operations, the object lists of the started clients and the notifications.
class CUsbStreamBase : public IUsbStream, public IUsbStreamContent, public CStreamEngine {
 public:
  CUsbStreamBase(PUNKNOWN outerUnknown, ULONG interfaceNumber);
  // Frees the clients left (their callbacks unregistered) and the callback object.
  ~CUsbStreamBase() override;
  DECLARE_STD_UNKNOWN()

  // --- IUsbStream: clients ---
  NTSTATUS RegisterClient(ULONG key, const WAVEFORMATEXTENSIBLE* format, ULONG msPerTransfer, ULONG transfers,
                          PCALLBACK_FUNCTION callback, PVOID context, UsbStreamClient** client) override;
  NTSTATUS UnregisterClient(PVOID id) override;
  NTSTATUS StartClient(PVOID id, ULONG startFrame, PULONG msPerTransfer, IEngineClientObject* object) override;
  NTSTATUS StopClient(PVOID id, IEngineClientObject* object) override;
  NTSTATUS AcquireClient(PVOID id, PULONG msPerTransfer, PULONG frame) override;
  NTSTATUS ReleaseClient(PVOID id) override;

  // USB_STREAM_IDLE, USB_STREAM_ALLOCATED or USB_STREAM_RUNNING.
  LONG RunState() const { return __atomic_load_n(&m_lRunState, __ATOMIC_SEQ_CST); }
  PCALLBACK_OBJECT StreamCallbackObject() const { return m_pStreamCallbackObject; }
  // The client the stream runs for (the first started one), or null.
  UsbStreamClient* RunningClient() const { return m_pRunning; }
  // The client whose format the transfers are allocated for, or null.
  UsbStreamClient* AllocatedClient() const { return m_pAllocated; }

 protected:
  // The callback object "\Callback\CyclicControlAddr%p", not permanent: it goes with the stream (a
  // stream at a reused address never meets the registrations of an old one).
  NTSTATUS CreateStreamCallback();

  // --- Client lists (under the engine's spin lock) ---
  NTSTATUS AddRegisteredClient(UsbStreamClient* client);
  UsbStreamClient* FindRegisteredClient(PVOID id);
  UsbStreamClient* FindAcquiredClient(PVOID id);
  UsbStreamClient* TakeRegisteredClient(PVOID id);
  UsbStreamClient* TakeAcquiredClient(PVOID id);
  UsbStreamClient* TakeStartedClient(PVOID id);
  NTSTATUS InsertAcquiredClient(UsbStreamClient* client);
  NTSTATUS InsertStartedClient(UsbStreamClient* client);
  UsbStreamClient* GetFirstAcquiredClient();
  UsbStreamClient* GetFirstStartedClient();
  NTSTATUS AddObject1(IEngineClientObject* object);
  NTSTATUS AddObject2(IEngineClientObject* object);
  NTSTATUS RemoveObject1(IEngineClientObject* object);
  NTSTATUS RemoveObject2(IEngineClientObject* object);
  void FreeClient(UsbStreamClient* client);

  // --- Notifications (at dispatch level) ---
  // To the running client.
  void Notify(ULONG code, ULONG a, ULONG b, PVOID data);
  void NotifyClient(UsbStreamClient* client, ULONG code, ULONG a, ULONG b, PVOID data);
  // A code-2 notice with the client's values (bit 31 when restart).
  virtual void AnnounceFormat(UsbStreamClient* client, bool restart);

  // Runs the stream again for a started client it has just been allocated for: the restart announced,
  // the start five frames after the one the allocation reported; a failure stops the stream.
  void RunAgain(UsbStreamClient* client, ULONG frame);

  // Runs every processing node's SetFormat or ResetState until the first failure.
  void SetNodesFormat();
  void ResetNodes();

  LONG m_lRunState = USB_STREAM_IDLE;
  UsbStreamClient* m_pAllocated = nullptr;  // whose format the transfers are for
  UsbStreamClient* m_pRunning = nullptr;    // the first started client
  PCALLBACK_OBJECT m_pStreamCallbackObject = nullptr;
};

// The isochronous stream of one streaming interface: a stream engine (formats, nodes, wave
// subdevice) that answers IUsbStream and IUsbStreamContent. This base keeps what does not depend on
// the direction or the class version: with CUsbStreamBase the clients, their sequences and the
// notifications; the run state, the pool of ten transfer contexts and the recovery thread. The
// direction- and version-specific work lives in the subclasses.
class CUsbStream : public CUsbStreamBase {
 public:
  // The device object is given to Init; interfaceNumber is the streaming interface, terminalId the
  // node id of the terminal the stream belongs to.
  CUsbStream(PUNKNOWN outerUnknown, ULONG interfaceNumber, ULONG terminalId);
  // Frees the format table, stops the thread (it has ended before this returns), frees the interface
  // information and the limiter.
  ~CUsbStream() override;
  // The last reference drives the stream down to stopped (transfers in flight have completed and
  // the thread has ended) before the object is deleted.
  ULONG NonDelegatingRelease() override;

  using CStreamEngine::Init;
  // The engine's Init with the direction, the callback object "\Callback\CyclicControlAddr%p" (not
  // permanent: it goes with the stream), the stream thread (priority 31, then 24) and the limiter.
  // device: the device object (IAdapterCommon; its outer unknown answers IUsbDevice), not counted.
  // A failure of the callback object or the thread fails Init; one of the limiter does not.
  NTSTATUS Init(ULONG direction, PUNKNOWN device);
  // Adds the format to the engine's lists and {alternate setting, format} to the format table. A
  // format whose largest packet at its rate (LargestPacketFrames) would not fit the setting's data
  // endpoint (MaxPacketBytes) is not added, with a debug line: its packets would be cut short and
  // the device starve. STATUS_SUCCESS then.
  using CStreamEngine::AddFormat;
  NTSTATUS AddFormat(const EngineFormat* format, ULONG alternateSetting);
  // The alternate setting of the first table entry that matches: an extensible format on its first
  // cbSize + 18 bytes (at most the 40 of a format), others on tag, channels, rate and bits (an
  // extensible entry's tag is its SubFormat's first word, as IsFormatSupported reads it).
  // STATUS_INVALID_PARAMETER when none matches or an argument is null.
  NTSTATUS FindAlternateSetting(const WAVEFORMATEXTENSIBLE* format, PULONG alternateSetting);
  // The last engine node whose id is nodeId (no reference added); STATUS_UNSUCCESSFUL when none.
  NTSTATUS FindNode(ULONG nodeId, PTOPONODE* node);
  // Packets per millisecond of the alternate setting's data endpoint (its first isochronous
  // endpoint that is not a feedback endpoint), as IsoPacketsPerMillisecond: 8 >> (bInterval - 1) at high speed,
  // else 1; 1 without such an endpoint. 0 when the stream cannot serve its bInterval (anything but
  // 1 at full speed, anything but 1 to 4 at high speed): such a setting is refused.
  ULONG PacketsPerMillisecond(ULONG alternateSetting);
  // Whether the device runs at high speed (false when it cannot be asked).
  bool IsHighSpeed();
  // Whether the stream reads a setting's explicit feedback endpoint (the class 2.0 render stream).
  virtual bool ReadsFeedback() const { return false; }
  // The bus's frame number; 0 when the device cannot tell.
  ULONG QueryFrameNumber();
  // bmAttributes of the setting's audio class EP_GENERAL descriptor for the endpoint (bit 0 the
  // sampling-frequency control, bit 1 the pitch control): the one that follows the endpoint, else
  // the first that follows no data endpoint (before the endpoint descriptor, as some devices put
  // it); 0 when there is none.
  UCHAR EndpointControls(ULONG alternateSetting, UCHAR endpointAddress);

  // --- IUsbStream (the clients' operations are CUsbStreamBase's) ---
  NTSTATUS SelectAlternateSetting(ULONG alternateSetting, UsbStreamClient* client) override;
  NTSTATUS FreeIrpPool() override;
  NTSTATUS AbortPipe() override;
  NTSTATUS ResetInterface() override;
  NTSTATUS SelectZeroBandwidth() override;
  NTSTATUS PrepareStreaming() override;
  NTSTATUS SubmitTransfers() override;
  NTSTATUS OnTransferComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) override;
  NTSTATUS StreamThread() override;
  NTSTATUS AllocateTransfers(UsbStreamClient* client, PULONG frame) override;
  NTSTATUS Stop() override;
  NTSTATUS Run(ULONG startFrame, BOOLEAN explicitStart) override;
  NTSTATUS Pause() override;
  BOOLEAN IsAlternateSettingValid(ULONG alternateSetting, ULONG rate) override;

  // --- IUsbStreamContent ---
  NTSTATUS ForwardContent(ULONG contentId) override;

  // --- For the device classes and tests ---
  ULONG InterfaceNumber() const { return m_ulConstructionValue; }
  ULONG TerminalId() const { return m_ulTerminalId; }
  bool StreamingTerminalId(PULONG id) override {
    *id = m_ulTerminalId;
    return true;
  }
  LONG OutstandingTransfers() const { return __atomic_load_n(&m_lOutstanding, __ATOMIC_SEQ_CST); }
  BOOLEAN DeviceGone() const { return __atomic_load_n(&m_bDeviceGone, __ATOMIC_SEQ_CST); }
  ULONG MsPerTransfer() const { return m_ulMsPerTransfer; }
  ULONG TransfersInFlight() const { return m_ulTransfers; }
  ULONG PacketsPerMs() const { return m_ulPacketsPerMs; }
  ULONG SamplesPerPacket() const { return m_ulSamplesPerPacket; }
  ULONG FormatTableCount() const { return m_pFormatTable ? m_pFormatTable->GetCount() : 0; }
  PKTHREAD ThreadObject() const { return static_cast<PKTHREAD>(m_pThread); }
  CDspLimiter* Limiter() const { return m_pLimiter; }
  PUSBD_INTERFACE_INFORMATION InterfaceInformation() const { return m_pInterfaceInfo; }
  // The data pipe of the selected setting (null while none is selected).
  USBD_PIPE_HANDLE DataPipe() const;
  // Transfers the stream has submitted and errors the recovery handled since Init.
  ULONG SubmittedCount() const { return __atomic_load_n(&m_ulSubmitted, __ATOMIC_SEQ_CST); }
  ULONG RecoveryCount() const { return __atomic_load_n(&m_ulRecoveries, __ATOMIC_SEQ_CST); }

  // The IRP completion routine of every transfer: the context's stream's OnTransferComplete.
  static NTSTATUS CompleteTransfer(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);

 protected:
  // The device's IUsbDevice with a reference of the caller's, or null.
  IUsbDevice* UsbDevice();
  // Drives the run state down to 0 and ends the thread; the last Release runs it before deleting.
  virtual void Shutdown();

  // --- Transfer contexts ---
  // The three lookaside lists for the entry sizes; STATUS_SUCCESS.
  void InitLookasides(ULONG urbBytes, ULONG bufferBytes);
  void DeleteLookasides();
  NTSTATUS AllocateTransferContext(UsbTransferContext** context);
  void RecycleTransferBuffers(UsbTransferContext* context);
  // Ten contexts with slots 0-9 into the pool (table), STATUS_INSUFFICIENT_RESOURCES with none kept.
  NTSTATUS AllocateContextPool(UsbTransferContext** table, UsbTransferContext** inUse);
  void FreeContextPool(UsbTransferContext** table, UsbTransferContext** inUse);
  // A free context of the data pool, or null when every one is out; back again with its IRP reset.
  UsbTransferContext* AcquireTransfer() { return TakeContext(&m_ContextLock, m_Contexts, m_InUse); }
  void ReleaseTransfer(UsbTransferContext* context) { ReturnContext(&m_ContextLock, m_Contexts, m_InUse, context); }
  // The same for any pool of ten (free table, in-use table, under the lock).
  static UsbTransferContext* TakeContext(PKSPIN_LOCK lock, UsbTransferContext** table, UsbTransferContext** inUse);
  static void ReturnContext(PKSPIN_LOCK lock, UsbTransferContext** table, UsbTransferContext** inUse,
                           UsbTransferContext* context);
  // A stream that starts over: the outstanding count cleared (nothing is in flight then); the capture
  // stream also clears its ring positions.
  virtual void ClearPositions();
  // The outstanding count and the idle event change together under the context lock.
  void TransferSent();
  void TransferDone();
  // Waits for the transfers in flight to come back. They do within the time the pool's transfers
  // cover; any still out a grace period after that are held by a host controller that does not
  // complete isochronous transfers: one debug line, the device is taken as gone and they are
  // cancelled (a cancelled IRP comes back, and only then is its memory the stream's again).
  void WaitForTransfers();
  // The time the pool's transfers cover and the grace period: how long a transfer may be out (ms).
  ULONG TransferBoundMs() const { return USB_STREAM_MAX_TRANSFERS * m_ulMsPerTransfer + USB_STREAM_TRANSFER_GRACE_MS; }
  // Cancels the transfers in flight; the render stream with feedback cancels its feedback too.
  virtual void CancelTransfers();
  // How long (100 ns), at interrupt time now, until a pool's oldest transfer in flight has been out
  // for TransferBoundMs: the whole bound when none is out, 0 when one is out that long.
  ULONGLONG TimeToBound(PKSPIN_LOCK lock, UsbTransferContext** inUse, ULONGLONG now) const;
  // The stream thread's watch over the transfers in flight of a running stream, at interrupt time
  // now: a transfer out longer than TransferBoundMs stops the stream (one debug line, the transfers
  // cancelled, the running client told with STATUS_IO_TIMEOUT). The time until the next look (100 ns).
  virtual ULONGLONG WatchTransfers(ULONGLONG now);
  // Pause, with the transfers in flight cancelled first when the host controller does not complete them.
  NTSTATUS PauseStream(bool cancelFirst);
  // Cancels the IRPs of a pool's contexts in use (outside its lock: a cancelled IRP completes at once).
  static void CancelPool(PKSPIN_LOCK lock, UsbTransferContext** inUse);
  // The recovery's first steps: the transfers in flight complete and the work flag is cleared. The
  // device's IUsbDevice with a reference of the caller's, or null when it is gone (taken as gone
  // already, or a port that says so marks it).
  IUsbDevice* BeginRecovery();
  // The base recovery's work: the zero-bandwidth setting once (the port cycled when that fails), the
  // restart announced and the streaming prepared again (the port cycled when that fails).
  NTSTATUS CycleInterface();
  // Up to count SubmitTransfers while they succeed (every context being out is no failure);
  // STATUS_SUCCESS or the failure.
  NTSTATUS SubmitTransfersOf(ULONG count);
  // Sets the work flag to 2 and wakes the thread unless it was 2 already.
  void SignalError();
  // The recoveries in a row count afresh (a transfer got through, or a client runs the stream).
  void ClearRecoveriesInARow() { __atomic_store_n(&m_ulRecoveriesInARow, 0, __ATOMIC_SEQ_CST); }
  // The recovery of one error episode, on the stream thread under the engine's lock; after too many
  // in a row the stream stops instead (paused, its running client told with STREAM_NOTIFY_STOPPED),
  // and when the device is gone its running client is told so.
  NTSTATUS Recover();
  // STREAM_NOTIFY_STOPPED with why to the running client, at the level notifications are sent at.
  void NotifyStopped(NTSTATUS why);
  // A transfer got through: the recoveries in a row count afresh, and the work flag goes 0 -> 1;
  // true when it was 0 (the caller then owns the submission).
  bool TransferGotThrough();
  // Sends the context's IRP with the URB to the lower driver, completion CompleteTransfer.
  NTSTATUS SendTransfer(IUsbDevice* usb, UsbTransferContext* context, PIO_COMPLETION_ROUTINE completion);
  // A free transfer context whose isochronous URB is laid out for the data pipe: the packets, the
  // buffer, the flags and as soon as possible unless the start is explicit. Null, with the status,
  // while the device is gone (STATUS_DEVICE_NOT_CONNECTED), while the stream is not running or has
  // no data pipe (STATUS_UNSUCCESSFUL), or when every context is out (STATUS_BUFFER_TOO_SMALL).
  UsbTransferContext* BeginDataTransfer(ULONG packets, ULONG flags, NTSTATUS* status);
  // Gives an explicit start its frame (the counter moves on by the transfer's milliseconds) and
  // sends the transfer, completion CompleteTransfer.
  NTSTATUS SendDataTransfer(IUsbDevice* usb, UsbTransferContext* context);
  // The select-interface request for the stream's interface at the alternate setting: the copy of
  // the returned interface information replaces the previous one (freed first); add or release a
  // stream reference. STATUS_INSUFFICIENT_RESOURCES (setting 0 selected) when the copy fails.
  NTSTATUS SelectInterface(ULONG alternateSetting);
  // Takes the device's stream reference for this stream, or gives it back; once each way.
  void HoldStreamRef(IUsbDevice* usb, bool hold);
  void FreeInterfaceInformation();
  // The pipe of the selected interface: the last whose direction is in (true) or out (false).
  ULONG FindPipe(bool in);
  // The setting's data endpoint in the direction (in: device to host): false when it has none.
  bool FindDataEndpoint(ULONG alternateSetting, bool in, USB_ENDPOINT_DESCRIPTOR* endpoint);
  // What one packet of the setting's data endpoint carries (IsoBytesPerService of its
  // wMaxPacketSize, bounded by what the bus's transactions carry; 0 when none), in the bytes of the
  // clients' format.
  virtual ULONG MaxPacketBytes(ULONG alternateSetting, bool in);
  // Whether the format's largest packet fits the setting's data endpoint (true where the setting has
  // none the stream can serve: the allocation answers for that; never for an endpoint of
  // wMaxPacketSize 0, which carries no frame); a debug line when it does not.
  bool FitsDataEndpoint(const EngineFormat& format, ULONG alternateSetting);
  // The common part of AllocateTransfers: timing from the client and the alternate setting, state
  // 0 -> 1, the lookasides and the pool. STATUS_INVALID_PARAMETER for a setting without packets per
  // millisecond or a client with no milliseconds per transfer.
  NTSTATUS AllocateCommon(UsbStreamClient* client, bool capture, PULONG alternateSetting);
  // Undoes AllocateCommon and a selection after a later failure.
  void UndoAllocate();
  // The run state is idle again (a stop, or an allocation undone): what the allocation took beyond
  // the pool goes back.
  virtual void OnIdle() {}

  ULONG m_ulTerminalId;
  PUNKNOWN m_pDevice = nullptr;  // not counted: the device object holds the stream
  CPointerList* m_pFormatTable = nullptr;  // UsbStreamFormatEntry records

  // Timing.
  ULONG m_ulPacketsPerMs = 1;
  ULONG m_ulMsPerTransfer = USB_STREAM_MS_PER_TRANSFER;
  ULONG m_ulTransfers = USB_STREAM_MAX_TRANSFERS;
  ULONG m_ulSamplesPerPacket = 0;
  ULONG m_ulSlotFrames = 0;        // frames one packet slot of the data buffer holds
  ULONG m_ulMaxPacketBytes = 0;    // of the data endpoint
  ULONG m_ulAlternateSetting = 0;  // of the allocated format
  ULONG m_ulStartFrame = 0;
  BOOLEAN m_bExplicitStart = FALSE;
  ULONG m_ulFrameCounter = 0;

  // Transfers.
  UsbTransferContext* m_Contexts[USB_STREAM_MAX_TRANSFERS] = {};  // free ones
  UsbTransferContext* m_InUse[USB_STREAM_MAX_TRANSFERS] = {};
  NPAGED_LOOKASIDE_LIST m_UrbList{};
  NPAGED_LOOKASIDE_LIST m_ContextList{};
  NPAGED_LOOKASIDE_LIST m_BufferList{};
  bool m_bLookasides = false;
  ULONG m_ulBufferBytes = 0;
  ULONG m_ulUrbBytes = 0;
  PUSBD_INTERFACE_INFORMATION m_pInterfaceInfo = nullptr;  // "URB "
  // Whether the device counts this stream (it selected a setting with bandwidth): the count follows
  // the interface, not the number of selections, so no failed stop leaves it behind.
  bool m_bHoldsStreamRef = false;
  ULONG m_ulDataPipe = 0;
  BOOLEAN m_bDeviceGone = FALSE;
  LONG m_lOutstanding = 0;  // changed under the context lock, read without it: every access atomic
  LONG m_lWorkFlag = USB_WORK_NONE;
  ULONG m_ulSubmitted = 0;
  ULONG m_ulRecoveries = 0;
  ULONG m_ulRecoveriesInARow = 0;  // since a transfer last got through
  KEVENT m_IdleEvent;
  KEVENT m_StopEvent;
  KEVENT m_ThreadExitEvent;
  KEVENT m_WorkEvent;
  KSPIN_LOCK m_SubmitLock = 0;
  KSPIN_LOCK m_ContextLock = 0;

  PVOID m_pThread = nullptr;  // referenced thread object
  bool m_bShutDown = false;
  CDspLimiter* m_pLimiter = nullptr;
};
using PUSBSTREAMOBJECT = CUsbStream*;

// The valid-alternate-settings reply of an audio class 2.0 streaming interface (bControlSize, then
// the bitmap): whether the setting's bit is set, reading only what the reply holds.
bool ValidAlternateSettingInReply(const UCHAR* reply, ULONG received, ULONG alternateSetting);
