// The low-latency path behind IAsioPrivate: its clients (one per open file of the interface), the
// shared buffers it maps into the owner's process with their header, the streams it drives as a
// client of each engine's IUsbStream, and the buffer service that moves audio between those buffers
// and the streams' transfers. The adapter object embeds one CAsioService and answers IAsioPrivate
// with it; what it needs of the USB device it asks through IAsioHost.
#pragma once

#include "driver/adapter_common.h"
#include "driver/asio_private.h"
#include "driver/mutex_lock.h"
#include "driver/usb/usb_stream.h"

inline constexpr ULONG ASIO_TAG = PoolTag("USBd");

// ASIO sample-type codes (little-endian).
inline constexpr ULONG ASIO_TYPE_INT16 = 16;
inline constexpr ULONG ASIO_TYPE_INT24 = 17;      // packed
inline constexpr ULONG ASIO_TYPE_INT32 = 18;
inline constexpr ULONG ASIO_TYPE_INT32_16 = 24;   // 32-bit containers with 16, 18, 20, 24 valid bits
inline constexpr ULONG ASIO_TYPE_INT32_18 = 25;
inline constexpr ULONG ASIO_TYPE_INT32_20 = 26;
inline constexpr ULONG ASIO_TYPE_INT32_24 = 27;
inline constexpr ULONG ASIO_TYPE_DSD_INT8 = 33;   // one-bit DSD in bytes (reported in DSD mode)

inline constexpr ULONG ASIO_MODE_PCM = 0;
inline constexpr ULONG ASIO_MODE_DSD = 1;
// DSD rates start here; PCM rates stay below.
inline constexpr ULONG ASIO_DSD_MIN_RATE = 2822400;

// Latency steps in milliseconds, by latency index.
inline constexpr ULONG ASIO_LATENCY_STEPS = 8;
inline constexpr ULONG AsioLatencyTable[ASIO_LATENCY_STEPS] = {4, 6, 8, 10, 20, 30, 40, 50};
inline constexpr ULONG ASIO_LATENCY_TABLE_BYTES = 8 + 4 * ASIO_LATENCY_STEPS;

// The settings values (ULONG each under "Settings") and their defaults.
inline constexpr char16_t ASIO_SETTING_SAMPLE_TYPE[] = u"ASIOMLDataBitDepth";
inline constexpr char16_t ASIO_SETTING_LATENCY[] = u"ASIOMLDataLatency";
inline constexpr char16_t ASIO_SETTING_RATE[] = u"ASIOMLSampleRate";
inline constexpr ULONG ASIO_DEFAULT_SAMPLE_TYPE = ASIO_TYPE_INT16;
inline constexpr ULONG ASIO_DEFAULT_LATENCY = 4;
inline constexpr ULONG ASIO_DEFAULT_RATE = 48000;

// The name a device without a product string gets.
inline constexpr char ASIO_DEFAULT_DRIVER_NAME[] = "Ravonix USB ASIO Device";
// The shared buffers hold 40 ms of audio.
inline constexpr ULONG ASIO_BUFFER_MS = 40;
// Silence in the shared buffers: PCM zeros; DSD idle patterns at creation and after a stop.
inline constexpr UCHAR ASIO_DSD_FILL_CREATED = 0x69;
inline constexpr UCHAR ASIO_DSD_FILL_STOPPED = 0x96;
// No shared buffer is made larger than this (header and data).
inline constexpr ULONG ASIO_MAX_BUFFER_BYTES = 16u << 20;

// At the start of every shared buffer; the data follow it. Every word is the driver's: the client
// reads them, and whatever it writes there is never read back.
struct AsioBufferHeader {
  ULONG active;        // 1 when a channel the owner asked for lies in this engine
  ULONG direction;     // 1 input (capture engine), 0 output (render engine)
  ULONG channels;      // of the engine
  ULONG firstChannel;  // the engine's first channel among the channels of its direction
  ULONG dataLength;    // bytes
  ULONG position;      // the data path's position in bytes
  ULONG position2;     // second position word
  ULONG amount;        // byte amount set at start
  ULONG signalling;    // 1 on the engine whose transfers signal the buffer event
  ULONG completed;     // completed transfers
};
static_assert(sizeof(AsioBufferHeader) == 40 && offsetof(AsioBufferHeader, signalling) == 32);
inline constexpr ULONG ASIO_HEADER_BYTES = sizeof(AsioBufferHeader);

// The request of IOCTL_ASIO_CREATE_BUFFERS: +0 unused, +4 entries, +8 buffer frames, then the entries
// (input flag, channel number) from +12.
inline constexpr ULONG ASIO_CREATE_REQUEST_HEAD = 12;
inline constexpr ULONG ASIO_CREATE_ENTRY_BYTES = 8;

// --- The arithmetic, pure (table-tested) ---

// Bytes one sample of the type takes (0 for an unknown type).
ULONG AsioBytesPerSample(ULONG sampleType);
// Container and valid bits of a PCM sample type; false for an unknown one.
bool AsioSampleBits(ULONG sampleType, USHORT* bits, USHORT* validBits);
// The sample type a PCM format offers (0 when none).
ULONG AsioTypeOfFormat(const WAVEFORMATEXTENSIBLE& format);
// Whether the rate belongs to the mode: PCM below ASIO_DSD_MIN_RATE, DSD from it.
bool AsioRateSuitsMode(ULONG mode, ULONG rate);
// {input, output} latency in frames for the mode, rate and latency index (an index past the table
// counts as the last step; a rate too small for a frame per millisecond gives 0).
void AsioLatencies(ULONG mode, ULONG rate, ULONG latencyIndex, ULONG latencies[2]);
// {minimum, maximum, preferred, granularity} in frames; STATUS_INVALID_PARAMETER for a DSD rate
// that is below ASIO_DSD_MIN_RATE or no multiple of 44100 or 48000.
NTSTATUS AsioBufferSizes(ULONG mode, ULONG rate, ULONG latencyIndex, ULONG sizes[4]);
// How milliseconds of buffer are cut: *msPerPart and *parts, from max(ms, 2): 20 or more: 5 ms, at
// most 5 parts; 16-19: 4 ms; 8-15: 2 ms; else 1 ms.
void AsioSplit(ULONG ms, PULONG msPerPart, PULONG parts);
// The transfers the ASIO path asks a stream for, from the buffer's milliseconds: AsioSplit, then one
// part fewer in flight when there are more than two.
void AsioTransferSplit(ULONG bufferMs, PULONG msPerTransfer, PULONG transfers);
// Milliseconds of a buffer of the frames (0 when the rate gives less than a frame per millisecond).
ULONG AsioBufferMs(ULONG mode, ULONG rate, ULONG frames);

// --- The service ---

// What the service asks of the USB device.
class IAsioHost {
 public:
  // TRUE when the device is gone (asks the port).
  virtual BOOLEAN AsioDeviceGone() = 0;
  // The product string's characters into chars (capacity characters); false when the device has
  // none or it cannot be read.
  virtual bool AsioProductString(char16_t* chars, ULONG capacity, PULONG count) = 0;
  // The vendor request that some devices want around streaming (value 1 start, 0 stop).
  virtual NTSTATUS AsioVendorRequest(USHORT value) = 0;

 protected:
  ~IAsioHost() = default;
};

// One open file of the interface.
struct AsioClient {
  LIST_ENTRY links;
  PFILE_OBJECT file;      // the client's key
  PKEVENT notifyEvent;    // referenced; signalled on sample-type, latency and rate changes
  PKEVENT bufferEvent;    // referenced from Start until Stop, DisposeBuffers or cleanup
  ULONG sampleType;
  ULONG latencyIndex;
  ULONG sampleRate;
  ULONG mode;             // ASIO_MODE_PCM or ASIO_MODE_DSD
  ULONG ownsBuffers;
};

// One stream engine's part of the shared buffers.
struct AsioChannel {
  AsioBufferHeader* header;  // system address of the shared buffer (null: none for this engine)
  PVOID userAddress;         // the owner's view of it
  PMDL mdl;
  UsbStreamClient* client;   // the ASIO path's registration with the engine's stream
  IUsbStream* stream;        // counted while registered
  // The driver's own copies of the header words; the header only ever receives them.
  ULONG direction;
  ULONG channels;
  ULONG firstChannel;
  ULONG dataLength;
  ULONG position;
  ULONG completed;
  bool active;
  bool signalling;
  bool acquired;
  bool started;
};

class CAsioService {
 public:
  CAsioService();
  // Shutdown, then the channel table.
  ~CAsioService();
  CAsioService(const CAsioService&) = delete;
  CAsioService& operator=(const CAsioService&) = delete;

  // The channel table for the adapter's engines and the settings (defaults, then "Settings"; a
  // device of the listed ids without a stored sample type gets its own). STATUS_INSUFFICIENT_RESOURCES.
  NTSTATUS Init(PADAPTERCOMMON adapter, IAsioHost* host, PDEVICE_OBJECT functionalDevice, USHORT vendorId,
                USHORT productId);

  // --- IAsioPrivate (each under the service's lock) ---
  NTSTATUS Open(PFILE_OBJECT file);
  NTSTATUS Close(PFILE_OBJECT file);
  // The owner's file going away in its own process: streams stopped, buffers unmapped there and
  // freed, a pending Stop of the file completed (STATUS_CANCELLED).
  NTSTATUS Cleanup(PFILE_OBJECT file);
  NTSTATUS GetDriverName(PFILE_OBJECT file, PVOID buffer, PULONG length);
  NTSTATUS GetChannels(PFILE_OBJECT file, PVOID buffer, ULONG length);
  NTSTATUS GetChannelInfo(PFILE_OBJECT file, PVOID buffer, ULONG length);
  NTSTATUS SetNotifyEvent(PFILE_OBJECT file, HANDLE* event);
  NTSTATUS ClearNotifyEvent(PFILE_OBJECT file);
  NTSTATUS GetBuffersCreated(PFILE_OBJECT file, PVOID buffer);
  NTSTATUS GetSampleTypes(PFILE_OBJECT file, PVOID buffer, PULONG length);
  NTSTATUS GetLatencyTable(PFILE_OBJECT file, PVOID buffer, PULONG length);
  NTSTATUS SetSampleType(PFILE_OBJECT file, ULONG sampleType);
  NTSTATUS SetLatency(PFILE_OBJECT file, ULONG latencyIndex);
  NTSTATUS GetLatencies(PFILE_OBJECT file, PVOID buffer);
  NTSTATUS GetSampleRate(PFILE_OBJECT file, PVOID buffer);
  NTSTATUS CanSampleRate(PFILE_OBJECT file, PVOID buffer);
  NTSTATUS SetSampleRate(PFILE_OBJECT file, PVOID buffer);
  NTSTATUS GetBufferSize(PFILE_OBJECT file, PVOID buffer);
  NTSTATUS CreateBuffers(PFILE_OBJECT file, PVOID request, ULONG requestLength, PVOID output, PULONG outputLength);
  NTSTATUS DisposeBuffers(PFILE_OBJECT file);
  NTSTATUS Start(PFILE_OBJECT file, HANDLE* event);
  NTSTATUS Stop(PFILE_OBJECT file, PIRP irp);
  NTSTATUS CanFormatMode(PFILE_OBJECT file, PVOID buffer);
  NTSTATUS SetFormatMode(PFILE_OBJECT file, PVOID buffer);
  NTSTATUS GetFormatMode(PFILE_OBJECT file, PVOID buffer);

  // --- The adapter's power and removal ---
  // Leaving D0: running streams stop and the buffer service stops signalling (the owner keeps its
  // event reference); later Stops are kept pending.
  void PowerDown();
  // Back in D0: streams that ran are started again with fresh positions and the owner's event.
  // Returns the pending Stop (its file's Stop already run, its status in *status) for the caller to
  // complete, or null.
  PIRP PowerUp(NTSTATUS* status);
  // The device goes away: streams stop; a pending Stop is completed (STATUS_CANCELLED).
  void Remove();
  // Before the engines go: whatever buffers are left are freed, then the clients.
  void Shutdown();

  // The buffer service: the callback the ASIO path registers with each stream (dispatch level).
  static CALLBACK_FUNCTION BufferService;
  // Dispatch and reset, as the callback and Start run them.
  void Dispatch(const StreamNotification* notification);
  void ResetBuffers(PKEVENT event);

  // --- For tests and tools ---
  bool Running() const { return __atomic_load_n(&m_bRunning, __ATOMIC_SEQ_CST); }
  bool RunningBeforeSuspend() const { return m_bRunningBeforeSuspend; }
  ULONG ActiveSampleType() const { return m_ulActiveType; }
  ULONG StoredSampleType() const { return m_ulStoredType; }
  ULONG LatencyIndex() const { return m_ulLatencyIndex; }
  ULONG SampleRate() const { return m_ulSampleRate; }
  ULONG ClientCount();
  bool HasOwner() const { return m_pOwner != nullptr; }
  bool HasPendingStop() const { return m_pPendingStop != nullptr; }
  // The event the buffer service signals now (null while suspended or stopped).
  PKEVENT SignalEvent() const { return m_pSignalEvent; }
  ULONG ChannelCount() const { return m_ulChannels; }
  const AsioChannel* Channel(ULONG index) const { return index < m_ulChannels ? &m_pChannels[index] : nullptr; }

 private:
  AsioClient* Find(PFILE_OBJECT file);
  bool IsAsioEngine(ULONG index);
  PSTREAMENGINE Engine(ULONG index);
  // The engine when it is open to the low-latency path, else null (no reference added).
  PSTREAMENGINE AsioEngine(ULONG index);
  // The engine's channels in the mode: the most of its PCM (or DSD) formats.
  ULONG EngineChannels(PSTREAMENGINE engine, ULONG mode);
  bool EngineHasKind(PSTREAMENGINE engine, ULONG mode);
  bool EngineCanRate(PSTREAMENGINE engine, ULONG mode, ULONG rate);
  // The engine's format that the client's state asks for; STATUS_NO_MATCH when it has none.
  NTSTATUS StreamFormat(PSTREAMENGINE engine, const AsioClient* client, ULONG channels, WAVEFORMATEXTENSIBLE* format);
  NTSTATUS CheckRate(const AsioClient* client, ULONG rate);
  NTSTATUS CheckMode(ULONG mode);
  void SignalNotifyEvents();
  void WriteSetting(const char16_t* name, ULONG value);
  // Buffers of one engine: allocated, zeroed (DSD: idle pattern), described and mapped in the
  // current process.
  NTSTATUS AllocateChannel(ULONG index, ULONG direction, ULONG channels, ULONG dataBytes, UCHAR fill);
  // Undoes the registration with the stream, the view (in its own process), the MDL and the memory.
  void FreeChannel(AsioChannel* channel);
  // Takes every entry out of the table under the buffer lock, then frees each.
  void FreeChannels();
  // Stops the streams, clears the table under the buffer lock, then frees everything.
  void DisposeLocked(AsioClient* owner);
  NTSTATUS StartStreams();
  void StopStreams();
  // The owner's buffer event: the service stops signalling it, then the reference goes.
  void DropBufferEvent(AsioClient* client);
  void Publish(AsioChannel* channel);
  void FreeClient(AsioClient* client);
  bool IsVendorRequestDevice() const;
  static DRIVER_CANCEL CancelPendingStop;
  PIRP TakePendingStop();
  // The pending Stop out of its slot with its cancel routine removed, for the caller to complete;
  // null when there is none or its cancel routine has it. Under the service lock.
  PIRP ClaimPendingStop();

  PADAPTERCOMMON m_pAdapter = nullptr;  // not counted: the adapter embeds the service
  IAsioHost* m_pHost = nullptr;
  PDEVICE_OBJECT m_pFunctionalDevice = nullptr;
  USHORT m_usVendorId = 0;
  USHORT m_usProductId = 0;
  CMutexLock m_Lock;
  KSPIN_LOCK m_BufferLock = 0;          // the channel table's copies, the headers, the signal event
  LIST_ENTRY m_Clients;
  AsioClient* m_pOwner = nullptr;
  ULONG m_ulActiveType = ASIO_DEFAULT_SAMPLE_TYPE;
  ULONG m_ulStoredType = ASIO_DEFAULT_SAMPLE_TYPE;
  ULONG m_ulLatencyIndex = ASIO_DEFAULT_LATENCY;
  ULONG m_ulSampleRate = ASIO_DEFAULT_RATE;
  ULONG m_ulBufferFrames = 0;
  AsioChannel* m_pChannels = nullptr;   // one per engine
  ULONG m_ulChannels = 0;
  PEPROCESS m_pMappingProcess = nullptr;  // the process the views live in (referenced)
  PKEVENT m_pSignalEvent = nullptr;     // what the buffer service signals (not counted)
  bool m_bRunning = false;
  bool m_bRunningBeforeSuspend = false;
  bool m_bPowered = true;
  PIRP m_pPendingStop = nullptr;        // exchanged atomically
  PFILE_OBJECT m_pPendingStopFile = nullptr;
};
