/*
 * Serves the low-latency client interface of the device: per-file clients, queries of what the
 * ASIO-capable stream engines offer, the choice of sample type, latency, rate and mode, and shared
 * buffers that are mapped into the owning client's process. There is at most one owner at a time.
 * CreateBuffers allocates one buffer per ASIO engine and registers each active engine's USB stream
 * with BufferService as its client, and Start and Stop acquire, start, stop and release those
 * registrations. Dispatch then copies between each transfer and the channel's ring and signals the
 * owner's event. m_Lock guards the clients and settings, and m_BufferLock guards the channel table
 * against Dispatch. The expected order is Open, the choices, CreateBuffers, Start, Stop, then
 * DisposeBuffers or Cleanup, then Close.
 */
#include "driver/asio.h"

#include <algorithm>
#include <cstring>

#include "driver/settings.h"
#include "driver/stream_engine.h"
#include "platform/kernel/format.h"

namespace {

// Vendor IDs compared with m_usVendorId in Init and IsVendorRequestDevice, together with the
// product IDs listed there.
constexpr USHORT kVendorA = 0x0B05;
constexpr USHORT kVendorB = 0x1043;
// Priority boost given to the owner's buffer event when the signalling channel's transfer
// completes in Dispatch.
constexpr KPRIORITY kBufferEventIncrement = 8;
constexpr ULONG kProductChars = 128;  // a 256-byte string descriptor
// Size of the name field in the channel-info reply; longer names are cut to 31 characters plus the
// terminator.
constexpr ULONG kChannelNameBytes = 32;
// The name follows five ULONGs in the reply: the channel index and direction read from the
// request, then the buffers-created flag, a zero and the sample type written by GetChannelInfo.
constexpr ULONG kChannelInfoNameOffset = 20;
// Sample types in the order GetSampleTypes lists them.
constexpr ULONG kListedTypes[] = {ASIO_TYPE_INT16, ASIO_TYPE_INT24, ASIO_TYPE_INT32_16, ASIO_TYPE_INT32_24,
                                  ASIO_TYPE_INT32};
// Largest GetSampleTypes reply: the stored type and the count, then one ULONG per listed type, 8 +
// 4 * 5 = 28, which GetSampleTypes checks with a static_assert.
constexpr ULONG kSampleTypesMaxBytes = 8 + 4 * (sizeof kListedTypes / sizeof kListedTypes[0]);

// memcpy reads the value whatever the alignment of the caller's buffer at that offset; WriteUlong
// does the same for writes.
ULONG ReadUlong(const void* buffer, ULONG offset) {
  ULONG value;
  std::memcpy(&value, static_cast<const UCHAR*>(buffer) + offset, sizeof value);
  return value;
}

void WriteUlong(void* buffer, ULONG offset, ULONG value) {
  std::memcpy(static_cast<UCHAR*>(buffer) + offset, &value, sizeof value);
}

// Float and other subformats are not PCM here, so such formats never map to a sample type and
// never match a PCM rate or channel count.
bool IsPcm(const WAVEFORMATEXTENSIBLE& format) {
  return format.Format.wFormatTag == WAVE_FORMAT_PCM ||
         (format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.SubFormat == KSDATAFORMAT_SUBTYPE_PCM);
}

bool IsDsd(const WAVEFORMATEXTENSIBLE& format) {
  return format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.SubFormat == KSDATAFORMAT_SUBTYPE_DSD;
}

// Any mode other than ASIO_MODE_DSD tests for PCM.
bool OfMode(const WAVEFORMATEXTENSIBLE& format, ULONG mode) { return mode == ASIO_MODE_DSD ? IsDsd(format) : IsPcm(format); }

// Plain formats have no separate valid-bit count, so the container size stands in for it; an
// extensible 32-bit container may report 24 valid bits.
USHORT ValidBits(const WAVEFORMATEXTENSIBLE& format) {
  return format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? format.Samples.wValidBitsPerSample
                                                            : format.Format.wBitsPerSample;
}

// Bit i stands for kListedTypes[i]. Unlisted types, such as INT32_18, INT32_20 or the 0 that
// AsioTypeOfFormat returns for non-PCM formats, give no bit, so they never reach the
// GetSampleTypes reply.
ULONG TypeBit(ULONG type) {
  for (ULONG i = 0; i < sizeof kListedTypes / sizeof kListedTypes[0]; ++i)
    if (kListedTypes[i] == type) return 1u << i;
  return 0;
}

// An index past the table takes the last step instead of reading beyond AsioLatencyTable.
ULONG StepOf(ULONG latencyIndex) { return AsioLatencyTable[std::min(latencyIndex, ASIO_LATENCY_STEPS - 1)]; }

// Takes a pending request back from its cancel routine; false when the cancel routine has it.
bool Uncancel(PIRP irp) { return IoSetCancelRoutine(irp, nullptr) != nullptr; }

void CompleteCancelled(PIRP irp) {
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Saturates instead of wrapping: a product above 0xFFFFFFFF becomes 0xFFFFFFFF.
ULONG Clamp32(ULONGLONG value) { return static_cast<ULONG>(std::min<ULONGLONG>(value, 0xFFFFFFFFu)); }

}  // namespace

// --- The arithmetic ---

ULONG AsioBytesPerSample(ULONG sampleType) {
  // A zero result marks an unknown type; Init, SetSampleType and CreateBuffers use it as their
  // validity test.
  switch (sampleType) {
    case ASIO_TYPE_INT16:
      return 2;
    case ASIO_TYPE_INT24:
      return 3;
    case ASIO_TYPE_INT32:
    case ASIO_TYPE_INT32_16:
    case ASIO_TYPE_INT32_18:
    case ASIO_TYPE_INT32_20:
    case ASIO_TYPE_INT32_24:
      return 4;
    default:
      return 0;
  }
}

// Every INT32 variant has a 32-bit container and differs only in valid bits. An unknown type
// returns false and leaves both outputs untouched.
bool AsioSampleBits(ULONG sampleType, USHORT* bits, USHORT* validBits) {
  USHORT b = 32, v = 0;
  switch (sampleType) {
    case ASIO_TYPE_INT16: b = v = 16; break;
    case ASIO_TYPE_INT24: b = v = 24; break;
    case ASIO_TYPE_INT32: v = 32; break;
    case ASIO_TYPE_INT32_16: v = 16; break;
    case ASIO_TYPE_INT32_18: v = 18; break;
    case ASIO_TYPE_INT32_20: v = 20; break;
    case ASIO_TYPE_INT32_24: v = 24; break;
    default: return false;
  }
  *bits = b;
  *validBits = v;
  return true;
}

// Only 16-, 24- and 32-bit PCM containers map to a type. A 32-bit container with valid bits other
// than 16 or 24, for example 20 or 32, maps to ASIO_TYPE_INT32.
ULONG AsioTypeOfFormat(const WAVEFORMATEXTENSIBLE& format) {
  if (!IsPcm(format)) return 0;
  switch (format.Format.wBitsPerSample) {
    case 16: return ASIO_TYPE_INT16;
    case 24: return ASIO_TYPE_INT24;
    case 32: {
      const USHORT valid = ValidBits(format);
      return valid == 16 ? ASIO_TYPE_INT32_16 : valid == 24 ? ASIO_TYPE_INT32_24 : ASIO_TYPE_INT32;
    }
    default: return 0;
  }
}

// The two modes split the rates at ASIO_DSD_MIN_RATE: DSD needs at least that rate and PCM must
// stay below it. Zero suits neither mode.
bool AsioRateSuitsMode(ULONG mode, ULONG rate) {
  if (rate == 0) return false;
  return mode == ASIO_MODE_DSD ? rate >= ASIO_DSD_MIN_RATE : rate < ASIO_DSD_MIN_RATE;
}

// latencies[0] is the input latency and latencies[1] the output latency. For PCM at 48000 Hz with
// a table step of 5, the input is 48 * 5 = 240 and the output twice that, 480.
void AsioLatencies(ULONG mode, ULONG rate, ULONG latencyIndex, ULONG latencies[2]) {
  const ULONGLONG step = StepOf(latencyIndex);
  ULONGLONG input;
  ULONGLONG output = 0;
  if (mode != ASIO_MODE_DSD) {
    input = ULONGLONG{rate / 1000} * step;
  } else if (rate < ASIO_DSD_MIN_RATE) {
    // DSD mode with a rate below the DSD minimum uses fixed multiples of the step, and this is the
    // only case whose output is not twice the input.
    input = step * 2816;
    output = step * 5632;
  } else if (rate % 44100 != 0) {
    input = ULONGLONG{rate / 48000} * step * 48;
  } else {
    input = ULONGLONG{rate / 44100} * step * 44;
  }
  latencies[0] = Clamp32(input);
  // A zero output means it was not set, so it becomes twice the input, clamped.
  latencies[1] = Clamp32(output ? output : input * 2);
}

// sizes[0] is the minimum, [1] the maximum, [2] the preferred size and [3] the granularity. For
// PCM at 48000 Hz, perMs is 48, so each size is 48 times the matching table step and the
// granularity is 1.
NTSTATUS AsioBufferSizes(ULONG mode, ULONG rate, ULONG latencyIndex, ULONG sizes[4]) {
  if (mode != ASIO_MODE_DSD) {
    const ULONGLONG perMs = rate / 1000;
    sizes[0] = Clamp32(perMs * AsioLatencyTable[0]);
    sizes[1] = Clamp32(perMs * AsioLatencyTable[ASIO_LATENCY_STEPS - 1]);
    sizes[2] = Clamp32(perMs * StepOf(latencyIndex));
    sizes[3] = 1;
    return STATUS_SUCCESS;
  }
  // DSD rates must be multiples of 44100 or of 48000; any other rate, or one below the DSD
  // minimum, is refused before any size is written.
  if (rate < ASIO_DSD_MIN_RATE) return STATUS_INVALID_PARAMETER;
  ULONGLONG multiple, factor;
  if (rate % 44100 == 0) {
    multiple = rate / 44100;
    factor = 44;
  } else if (rate % 48000 == 0) {
    multiple = rate / 48000;
    factor = 48;
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  // The DSD minimum starts at table step 1, not step 0. The granularity is the rate multiple, for
  // example 2822400 / 44100 = 64.
  sizes[0] = Clamp32(multiple * AsioLatencyTable[1] * factor);
  sizes[1] = Clamp32(multiple * AsioLatencyTable[ASIO_LATENCY_STEPS - 1] * factor);
  // Raising the index to at least 1 keeps the preferred DSD size at or above the minimum in
  // sizes[0].
  sizes[2] = Clamp32(multiple * StepOf(std::max<ULONG>(latencyIndex, 1)) * factor);
  sizes[3] = static_cast<ULONG>(multiple);
  return STATUS_SUCCESS;
}

// Splits a buffer length in ms into parts. 40 ms gives 5 ms parts, capped at 5 of them; 20 ms
// gives 5 ms x 4; 16 ms gives 4 ms x 4; 10 ms gives 2 ms x 5; 0 or 1 ms counts as 2 ms and gives 1
// ms x 2.
void AsioSplit(ULONG ms, PULONG msPerPart, PULONG parts) {
  const ULONG t = std::max<ULONG>(ms, 2);
  if (t >= 20) {
    *msPerPart = 5;
    *parts = std::min<ULONG>(t / 5, 5);
  } else if (t >= 16) {
    *msPerPart = 4;
    *parts = t / 4;
  } else if (t >= 8) {
    *msPerPart = 2;
    *parts = t / 2;
  } else {
    *msPerPart = 1;
    *parts = t;
  }
}

// One part fewer is used for transfers when there are more than two. For example, 10 ms gives 2 ms
// x 5 parts and so 4 transfers, while 2 ms keeps 1 ms x 2.
void AsioTransferSplit(ULONG bufferMs, PULONG msPerTransfer, PULONG transfers) {
  ULONG parts = 0;
  AsioSplit(bufferMs, msPerTransfer, &parts);
  *transfers = parts > 2 ? parts - 1 : parts;
}

// DSD frames count rate / 64000 per ms, so 2822400 gives 44 per ms and 4400 frames give 100 ms. A
// rate below 1000 (PCM) or 64000 (DSD) gives 0 ms.
ULONG AsioBufferMs(ULONG mode, ULONG rate, ULONG frames) {
  const ULONG perMs = mode == ASIO_MODE_DSD ? rate / 64000 : rate / 1000;
  return perMs ? frames / perMs : 0;
}

// --- The service ---

CAsioService::CAsioService() {
  KeInitializeSpinLock(&m_BufferLock);
  InitializeListHead(&m_Clients);
}

// Shutdown runs first, so every stream registration and mapped buffer is released before the
// channel table itself is freed.
CAsioService::~CAsioService() {
  Shutdown();
  if (m_pChannels) ExFreePoolWithTag(m_pChannels, ASIO_TAG);
}

// Disposing of the owner stops its streams and frees the buffers. Each client record is then freed
// with its event references, taking the list's first entry until the list is empty.
void CAsioService::Shutdown() {
  CMutexLockGuard lock(m_Lock);
  if (m_pOwner) DisposeLocked(m_pOwner);
  while (!IsListEmpty(&m_Clients)) FreeClient(CONTAINING_RECORD(m_Clients.Flink, AsioClient, links));
}

NTSTATUS CAsioService::Init(PADAPTERCOMMON adapter, IAsioHost* host, PDEVICE_OBJECT functionalDevice, USHORT vendorId,
                            USHORT productId) {
  PAGED_CODE();
  m_pAdapter = adapter;
  m_pHost = host;
  m_pFunctionalDevice = functionalDevice;
  m_usVendorId = vendorId;
  m_usProductId = productId;
  const ULONG engines = adapter->GetStreamEngineCount();
  // One channel slot per stream engine, with the same index as the adapter's engines. With no
  // engines the table stays null and m_ulChannels stays 0.
  if (engines) {
    m_pChannels = static_cast<AsioChannel*>(ExAllocatePoolZero(NonPagedPool, sizeof(AsioChannel) * engines, ASIO_TAG));
    if (!m_pChannels) return STATUS_INSUFFICIENT_RESOURCES;
    m_ulChannels = engines;
  }
  ULONG value = 0;
  const bool storedType = NT_SUCCESS(AccessSettingsValue(functionalDevice, SETTINGS_READ, nullptr,
                                                         ASIO_SETTING_SAMPLE_TYPE, REG_DWORD, &value, sizeof value));
  // A stored type sets both the active type and the stored type.
  if (storedType) m_ulActiveType = m_ulStoredType = value;
  if (NT_SUCCESS(AccessSettingsValue(functionalDevice, SETTINGS_READ, nullptr, ASIO_SETTING_LATENCY, REG_DWORD,
                                     &value, sizeof value)))
    m_ulLatencyIndex = value;
  if (NT_SUCCESS(AccessSettingsValue(functionalDevice, SETTINGS_READ, nullptr, ASIO_SETTING_RATE, REG_DWORD, &value,
                                     sizeof value)))
    m_ulSampleRate = value;
  // Stored values that no client could have set are taken back to the defaults.
  if (!AsioBytesPerSample(m_ulActiveType)) m_ulActiveType = m_ulStoredType = ASIO_DEFAULT_SAMPLE_TYPE;
  // A latency index past the table goes back to the default; a stored rate of 0 does the same just
  // below.
  if (m_ulLatencyIndex >= ASIO_LATENCY_STEPS) m_ulLatencyIndex = ASIO_DEFAULT_LATENCY;
  if (m_ulSampleRate == 0) m_ulSampleRate = ASIO_DEFAULT_RATE;
  // A type that was already stored wins over any device default chosen below.
  if (storedType) return STATUS_SUCCESS;
  // Some devices default to their own sample type, once an ASIO engine shows they take part.
  for (ULONG i = 0; i < engines; ++i) {
    if (!IsAsioEngine(i)) continue;
    ULONG type = 0;
    // Only the first ASIO engine is considered. The chosen default is written back, so the next
    // Init finds it as a stored type and returns early; the loop ends there even when no type
    // applies.
    if (m_usVendorId == kVendorA && m_usProductId == 0x17F3) type = ASIO_TYPE_INT24;
    else if (IsVendorRequestDevice()) type = ASIO_TYPE_INT32_24;
    if (type) {
      m_ulActiveType = m_ulStoredType = type;
      WriteSetting(ASIO_SETTING_SAMPLE_TYPE, type);
    }
    break;
  }
  return STATUS_SUCCESS;
}

// The products for which StartStreams and StopStreams send AsioVendorRequest through the host.
bool CAsioService::IsVendorRequestDevice() const {
  if (m_usVendorId == kVendorA)
    return m_usProductId == 0x17A8 || m_usProductId == 0x17CD || m_usProductId == 0x17F3;
  return m_usVendorId == kVendorB && (m_usProductId == 0x8593 || m_usProductId == 0x8592);
}

// Linear search of the client list by file object; every caller here holds m_Lock.
AsioClient* CAsioService::Find(PFILE_OBJECT file) {
  for (PLIST_ENTRY e = m_Clients.Flink; e != &m_Clients; e = e->Flink) {
    auto* client = CONTAINING_RECORD(e, AsioClient, links);
    if (client->file == file) return client;
  }
  return nullptr;
}

ULONG CAsioService::ClientCount() {
  CMutexLockGuard lock(m_Lock);
  ULONG count = 0;
  for (PLIST_ENTRY e = m_Clients.Flink; e != &m_Clients; e = e->Flink) ++count;
  return count;
}

// A failing GetEngineInfo counts as not ASIO-capable.
bool CAsioService::IsAsioEngine(ULONG index) {
  EndpointInfo info{};
  return NT_SUCCESS(m_pAdapter->GetEngineInfo(index, &info)) && (info.AsioFlags & ENDPOINT_ASIO_CAPABLE);
}

// The engine comes without an added reference, so nothing here releases it; a failure gives null.
PSTREAMENGINE CAsioService::Engine(ULONG index) {
  PSTREAMENGINE engine = nullptr;
  return NT_SUCCESS(m_pAdapter->GetStreamEngine(index, &engine)) ? engine : nullptr;
}

PSTREAMENGINE CAsioService::AsioEngine(ULONG index) { return IsAsioEngine(index) ? Engine(index) : nullptr; }

// The largest channel count among the engine's formats of that mode; 0 means the engine has no
// format of that kind.
ULONG CAsioService::EngineChannels(PSTREAMENGINE engine, ULONG mode) {
  ULONG channels = 0;
  for (ULONG f = 0; f < engine->GetFormatCount(); ++f) {
    EngineFormat format{};
    if (NT_SUCCESS(engine->GetFormat(f, &format)) && OfMode(format, mode))
      channels = std::max<ULONG>(channels, format.Format.nChannels);
  }
  return channels;
}

bool CAsioService::EngineHasKind(PSTREAMENGINE engine, ULONG mode) { return EngineChannels(engine, mode) != 0; }

// For PCM the format's rate must equal the rate exactly. For DSD the rate asked for is the bit
// rate and is converted to the format's container rate first.
bool CAsioService::EngineCanRate(PSTREAMENGINE engine, ULONG mode, ULONG rate) {
  for (ULONG f = 0; f < engine->GetFormatCount(); ++f) {
    EngineFormat format{};
    if (!NT_SUCCESS(engine->GetFormat(f, &format)) || !OfMode(format, mode)) continue;
    const WAVEFORMATEX& w = format.Format;
    if (mode != ASIO_MODE_DSD) {
      if (w.nSamplesPerSec == rate) return true;
      continue;
    }
    // A DSD format's rate counts its containers: 16-bit words of 16 bits, else per channel pair.
    ULONG expected;
    // For example, 2822400 gives 176400 for 16-bit containers, and for 32-bit containers on two
    // channels it gives 2822400 / 32 / 1 = 88200.
    if (w.wBitsPerSample == 16) {
      expected = rate / 16;
    } else {
      const ULONG pairs = w.nChannels / 2;
      // Formats with zero bits or fewer than two channels are skipped, so the division below is
      // never by zero.
      if (w.wBitsPerSample == 0 || pairs == 0) continue;
      expected = rate / w.wBitsPerSample / pairs;
    }
    if (w.nSamplesPerSec == expected) return true;
  }
  return false;
}

// Picks the first engine format of the client's mode whose channels, rate, container bits and
// valid bits all match. DSD asks for 64-bit containers at rate / 64, so 2822400 looks for 44100;
// PCM takes the bits from the sample type.
NTSTATUS CAsioService::StreamFormat(PSTREAMENGINE engine, const AsioClient* client, ULONG channels,
                                    WAVEFORMATEXTENSIBLE* format) {
  USHORT bits = 64, valid = 64;
  ULONG rate = client->sampleRate / 64;
  if (client->mode != ASIO_MODE_DSD) {
    if (!AsioSampleBits(client->sampleType, &bits, &valid)) return STATUS_NO_MATCH;
    rate = client->sampleRate;
  }
  for (ULONG f = 0; f < engine->GetFormatCount(); ++f) {
    EngineFormat candidate{};
    if (!NT_SUCCESS(engine->GetFormat(f, &candidate)) || !OfMode(candidate, client->mode)) continue;
    const WAVEFORMATEX& w = candidate.Format;
    if (w.nChannels == channels && w.nSamplesPerSec == rate && w.wBitsPerSample == bits && ValidBits(candidate) == valid) {
      *format = candidate;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_NO_MATCH;
}

// The rate must suit the client's mode and be offered by every ASIO engine; an ASIO engine the
// adapter cannot hand out makes the rate fail.
NTSTATUS CAsioService::CheckRate(const AsioClient* client, ULONG rate) {
  if (!AsioRateSuitsMode(client->mode, rate)) return STATUS_UNSUCCESSFUL;
  for (ULONG i = 0; i < m_ulChannels; ++i) {
    if (!IsAsioEngine(i)) continue;
    PSTREAMENGINE engine = Engine(i);
    if (!engine || !EngineCanRate(engine, client->mode, rate)) return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// Every ASIO engine must have at least one format of the mode, and only the two known modes pass.
NTSTATUS CAsioService::CheckMode(ULONG mode) {
  if (mode != ASIO_MODE_PCM && mode != ASIO_MODE_DSD) return STATUS_UNSUCCESSFUL;
  for (ULONG i = 0; i < m_ulChannels; ++i) {
    if (!IsAsioEngine(i)) continue;
    PSTREAMENGINE engine = Engine(i);
    if (!engine || !EngineHasKind(engine, mode)) return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// Called with m_Lock held. Wakes every client that set a notify event, whether or not it owns
// buffers.
void CAsioService::SignalNotifyEvents() {
  for (PLIST_ENTRY e = m_Clients.Flink; e != &m_Clients; e = e->Flink) {
    auto* client = CONTAINING_RECORD(e, AsioClient, links);
    if (client->notifyEvent) KeSetEvent(client->notifyEvent, IO_NO_INCREMENT, FALSE);
  }
}

// Without a functional device nothing is written, and a failed write is ignored.
void CAsioService::WriteSetting(const char16_t* name, ULONG value) {
  if (m_pFunctionalDevice)
    AccessSettingsValue(m_pFunctionalDevice, SETTINGS_WRITE, nullptr, name, REG_DWORD, &value, sizeof value);
}

namespace {

// Every operation that takes an event handle references it the same way: the caller's own handle
// to an event object that grants the right to signal it.
NTSTATUS ReferenceUserEvent(HANDLE* handle, PKEVENT* event) {
  *event = nullptr;
  // A null pointer or a null handle is refused before any reference is taken, and *event stays
  // null.
  if (!handle || !*handle) return STATUS_INVALID_PARAMETER;
  PVOID object = nullptr;
  // The handle is checked against the caller's access. On success the reference belongs to the
  // caller of this function, who stores it or releases it with ObDereferenceObject.
  NTSTATUS status = ObReferenceObjectByHandle(*handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr);
  if (NT_SUCCESS(status)) *event = static_cast<PKEVENT>(object);
  return status;
}

// A variable-length reply asked for without a buffer (or with a zero length): true, with the length
// it needs in *length (the caller answers STATUS_BUFFER_OVERFLOW).
bool IsLengthQuery(PVOID buffer, PULONG length, ULONG needed) {
  if (*length != 0 && buffer) return false;
  *length = needed;
  return true;
}

// A buffer too short for the reply: true, with the length it needs in *length (the caller answers
// STATUS_BUFFER_TOO_SMALL).
bool IsShortBuffer(PULONG length, ULONG needed) {
  if (*length >= needed) return false;
  *length = needed;
  return true;
}

}  // namespace

// --- Clients ---

NTSTATUS CAsioService::Open(PFILE_OBJECT file) {
  // One client per file object, so a second Open on the same file fails. A new client starts in
  // PCM mode with the service's current active type, latency index and rate.
  PAGED_CODE();
  if (!file) return STATUS_UNSUCCESSFUL;
  CMutexLockGuard lock(m_Lock);
  if (Find(file)) return STATUS_UNSUCCESSFUL;
  auto* client = static_cast<AsioClient*>(ExAllocatePoolZero(NonPagedPool, sizeof(AsioClient), ASIO_TAG));
  if (!client) return STATUS_UNSUCCESSFUL;
  client->file = file;
  client->sampleType = m_ulActiveType;
  client->latencyIndex = m_ulLatencyIndex;
  client->sampleRate = m_ulSampleRate;
  client->mode = ASIO_MODE_PCM;
  InsertTailList(&m_Clients, &client->links);
  return STATUS_SUCCESS;
}

// Called with m_Lock held. Releases the client's event references, unlinks it and frees it; the
// caller has already disposed of any buffers it owned.
void CAsioService::FreeClient(AsioClient* client) {
  if (client->bufferEvent) ObDereferenceObject(client->bufferEvent);
  if (client->notifyEvent) ObDereferenceObject(client->notifyEvent);
  RemoveEntryList(&client->links);
  ExFreePoolWithTag(client, ASIO_TAG);
}

// Disposes of the buffers this file owns and claims a pending Stop that was left by this file. A
// file with no client is not an error here.
NTSTATUS CAsioService::Cleanup(PFILE_OBJECT file) {
  PAGED_CODE();
  PIRP pending = nullptr;
  {
    CMutexLockGuard lock(m_Lock);
    AsioClient* client = Find(file);
    if (!client) return STATUS_SUCCESS;
    if (client->ownsBuffers) DisposeLocked(client);
    if (m_pPendingStopFile == file) pending = ClaimPendingStop();
  }
  // The claimed Stop is completed as cancelled after m_Lock has been released.
  if (pending) CompleteCancelled(pending);
  return STATUS_SUCCESS;
}

NTSTATUS CAsioService::Close(PFILE_OBJECT file) {
  PAGED_CODE();
  CMutexLockGuard lock(m_Lock);
  AsioClient* client = Find(file);
  if (!client) return STATUS_INVALID_PARAMETER;
  // The cleanup has disposed of the buffers in the owner's process already; this is what is left
  // when a file is closed without one.
  if (client->ownsBuffers) DisposeLocked(client);
  // A buffer event left by a started client that was never stopped is released here.
  DropBufferEvent(client);
  if (m_pOwner == client) m_pOwner = nullptr;
  // With no owner left, the active type takes the stored type, which SetSampleType may have
  // changed, and the stored type is written to the settings.
  if (!m_pOwner) {
    WriteSetting(ASIO_SETTING_SAMPLE_TYPE, m_ulStoredType);
    m_ulActiveType = m_ulStoredType;
  }
  FreeClient(client);
  return STATUS_SUCCESS;
}

// A client keeps one notify event. A second one is refused and its fresh reference released, as is
// the reference for a file with no client.
NTSTATUS CAsioService::SetNotifyEvent(PFILE_OBJECT file, HANDLE* handle) {
  PAGED_CODE();
  PKEVENT event = nullptr;
  NTSTATUS status = ReferenceUserEvent(handle, &event);
  if (!NT_SUCCESS(status)) return status;
  CMutexLockGuard lock(m_Lock);
  AsioClient* client = Find(file);
  if (!client || client->notifyEvent) {
    ObDereferenceObject(event);
    return STATUS_INVALID_PARAMETER;
  }
  client->notifyEvent = event;
  return STATUS_SUCCESS;
}

// Fails when the file has no client or the client has no notify event to drop.
NTSTATUS CAsioService::ClearNotifyEvent(PFILE_OBJECT file) {
  PAGED_CODE();
  CMutexLockGuard lock(m_Lock);
  AsioClient* client = Find(file);
  if (!client || !client->notifyEvent) return STATUS_INVALID_PARAMETER;
  ObDereferenceObject(client->notifyEvent);
  client->notifyEvent = nullptr;
  return STATUS_SUCCESS;
}

// --- What the device offers ---

NTSTATUS CAsioService::GetDriverName(PFILE_OBJECT file, PVOID buffer, PULONG length) {
  // The reply is a terminated ANSI name. It is the host's product string with trailing spaces
  // removed when the host supplies one, and otherwise ASIO_DEFAULT_DRIVER_NAME; for example, a
  // product string "ABC  " gives count 3 and needs 4 bytes.
  PAGED_CODE();
  if (!length) return STATUS_INVALID_PARAMETER;
  CMutexLockGuard lock(m_Lock);
  if (!Find(file)) return STATUS_INVALID_PARAMETER;
  char16_t product[kProductChars];
  ULONG count = 0;
  const bool fromDevice = m_pHost && m_pHost->AsioProductString(product, kProductChars, &count);
  if (fromDevice) {
    while (count && product[count - 1] == u' ') --count;
  }
  const ULONG needed = (fromDevice ? count : ULONG{sizeof ASIO_DEFAULT_DRIVER_NAME - 1}) + 1;
  if (IsLengthQuery(buffer, length, needed)) return STATUS_BUFFER_OVERFLOW;
  auto* out = static_cast<char*>(buffer);
  if (fromDevice) {
    // The product name must fit whole, whereas the fixed name below is cut to whatever buffer
    // length was given.
    if (IsShortBuffer(length, needed)) return STATUS_BUFFER_TOO_SMALL;
    // To the ANSI code page: Latin-1 characters stay, anything else becomes '?'.
    for (ULONG i = 0; i < count; ++i) out[i] = product[i] <= 0xFF ? static_cast<char>(product[i]) : '?';
    out[count] = '\0';
    *length = needed;
    return STATUS_SUCCESS;
  }
  // A zero *length was already answered as a length query, so the subtraction cannot underflow.
  const ULONG chars = std::min(needed, *length) - 1;  // the fixed name is cut to the buffer
  std::memcpy(out, ASIO_DEFAULT_DRIVER_NAME, chars);
  out[chars] = '\0';
  *length = chars + 1;
  return STATUS_SUCCESS;
}

// The reply is four ULONGs: the number of ASIO engines, their output channels, their input
// channels and a zero. Channels are counted in the client's mode.
NTSTATUS CAsioService::GetChannels(PFILE_OBJECT file, PVOID buffer, ULONG length) {
  PAGED_CODE();
  if (!buffer || length != ASIO_CHANNELS_BYTES) return STATUS_INVALID_PARAMETER;
  CMutexLockGuard lock(m_Lock);
  AsioClient* client = Find(file);
  if (!client) return STATUS_INVALID_PARAMETER;
  ULONG engines = 0, outputs = 0, inputs = 0;
  for (ULONG i = 0; i < m_ulChannels; ++i) {
    PSTREAMENGINE engine = AsioEngine(i);
    if (!engine) continue;
    ++engines;
    const ULONG channels = EngineChannels(engine, client->mode);
    (engine->GetDirection() == ENGINE_DIRECTION_CAPTURE ? inputs : outputs) += channels;
  }
  WriteUlong(buffer, 0, engines);
  WriteUlong(buffer, 4, outputs);
  WriteUlong(buffer, 8, inputs);
  WriteUlong(buffer, 12, 0);
  return STATUS_SUCCESS;
}

// The request carries a channel index at offset 0 and, at offset 4, nonzero for input. Channels
// are numbered across the ASIO engines of that direction in table order: with render engines of 2
// and 8 channels, index 5 is channel 3 of the second.
NTSTATUS CAsioService::GetChannelInfo(PFILE_OBJECT file, PVOID buffer, ULONG length) {
  PAGED_CODE();
  if (!buffer || length != ASIO_CHANNEL_INFO_BYTES) return STATUS_INVALID_PARAMETER;
  CMutexLockGuard lock(m_Lock);
  AsioClient* client = Find(file);
  if (!client) return STATUS_INVALID_PARAMETER;
  const ULONG index = ReadUlong(buffer, 0);
  const ULONG direction = ReadUlong(buffer, 4) ? ENGINE_DIRECTION_CAPTURE : ENGINE_DIRECTION_RENDER;
  ULONG first = 0;
  for (ULONG i = 0; i < m_ulChannels; ++i) {
    PSTREAMENGINE engine = AsioEngine(i);
    if (!engine || engine->GetDirection() != direction) continue;
    const ULONG channels = EngineChannels(engine, client->mode);
    // In the example, 5 - 0 >= 2 skips the first engine with first = 2, then 5 - 2 = 3 < 8 selects
    // the second. An index below first cannot occur because first only grows past indexes already
    // exceeded.
    if (index - first >= channels) {
      first += channels;
      continue;
    }
    WCHAR engineName[ENGINE_NAME_MAX_CHARS + 1] = {};
    // The size passed is the byte size of the name buffer, which holds one spare character for the
    // terminator.
    engine->GetName(engineName, sizeof engineName);
    char name[kChannelNameBytes] = {};
    // Bounded to the field and always terminated, whatever the engine's name.
    RtlStringCbPrintfA(name, sizeof name, "%ws_%02d ch", engineName, index - first);
    name[kChannelNameBytes - 1] = '\0';
    // This is 1 whenever any client owns buffers, not only for the asking client or this channel.
    WriteUlong(buffer, 8, m_pOwner ? 1 : 0);
    WriteUlong(buffer, 12, 0);
    // PCM channels report the service's active type, not this client's own sampleType.
    WriteUlong(buffer, 16, client->mode == ASIO_MODE_DSD ? ASIO_TYPE_DSD_INT8 : m_ulActiveType);
    std::memcpy(static_cast<UCHAR*>(buffer) + kChannelInfoNameOffset, name, sizeof name);
    return STATUS_SUCCESS;
  }
  // The index lies past every channel of that direction.
  return STATUS_INVALID_PARAMETER;
}

// Writes 1 when any client owns buffers.
NTSTATUS CAsioService::GetBuffersCreated(PFILE_OBJECT file, PVOID buffer) {
  PAGED_CODE();
  CMutexLockGuard lock(m_Lock);
  if (!buffer || !Find(file)) return STATUS_INVALID_PARAMETER;
  WriteUlong(buffer, 0, m_pOwner ? 1 : 0);
  return STATUS_SUCCESS;
}

// Lists only the types that every ASIO engine offers. For example, one engine with 16- and 24-bit
// formats and another with only 24-bit formats leaves ASIO_TYPE_INT24. With no ASIO engine the
// list is empty.
NTSTATUS CAsioService::GetSampleTypes(PFILE_OBJECT file, PVOID buffer, PULONG length) {
  PAGED_CODE();
  if (!length) return STATUS_INVALID_PARAMETER;
  CMutexLockGuard lock(m_Lock);
  AsioClient* client = Find(file);
  if (!client) return STATUS_INVALID_PARAMETER;
  ULONG common = ~0u;
  bool any = false;
  for (ULONG i = 0; i < m_ulChannels; ++i) {
    PSTREAMENGINE engine = AsioEngine(i);
    if (!engine) continue;
    ULONG offered = 0;
    for (ULONG f = 0; f < engine->GetFormatCount(); ++f) {
      EngineFormat format{};
      if (NT_SUCCESS(engine->GetFormat(f, &format))) offered |= TypeBit(AsioTypeOfFormat(format));
    }
    common &= offered;
    any = true;
  }
  if (!any) common = 0;
  ULONG count = 0;
  ULONG types[sizeof kListedTypes / sizeof kListedTypes[0]];
  for (ULONG i = 0; i < sizeof kListedTypes / sizeof kListedTypes[0]; ++i)
    if (common & (1u << i)) types[count++] = kListedTypes[i];
  const ULONG needed = 8 + 4 * count;
  static_assert(kSampleTypesMaxBytes == 28);
  // The query is answered before the buffer length is checked, so a null buffer gets
  // STATUS_BUFFER_OVERFLOW with the needed length.
  if (IsLengthQuery(buffer, length, needed)) return STATUS_BUFFER_OVERFLOW;
  if (IsShortBuffer(length, needed)) return STATUS_BUFFER_TOO_SMALL;
  // Asking for the list resets the client's own type to the stored type, the value reported at
  // offset 0.
  client->sampleType = m_ulStoredType;
  WriteUlong(buffer, 0, m_ulStoredType);
  WriteUlong(buffer, 4, count);
  for (ULONG i = 0; i < count; ++i) WriteUlong(buffer, 8 + 4 * i, types[i]);
  *length = needed;
  return STATUS_SUCCESS;
}

// The reply holds the current latency index, the step count and then every table step,
// ASIO_LATENCY_TABLE_BYTES in all.
NTSTATUS CAsioService::GetLatencyTable(PFILE_OBJECT file, PVOID buffer, PULONG length) {
  PAGED_CODE();
  if (!length) return STATUS_INVALID_PARAMETER;
  CMutexLockGuard lock(m_Lock);
  if (!Find(file)) return STATUS_INVALID_PARAMETER;
  if (IsLengthQuery(buffer, length, ASIO_LATENCY_TABLE_BYTES)) return STATUS_BUFFER_OVERFLOW;
  if (*length < ASIO_LATENCY_TABLE_BYTES) return STATUS_BUFFER_TOO_SMALL;
  WriteUlong(buffer, 0, m_ulLatencyIndex);
  WriteUlong(buffer, 4, ASIO_LATENCY_STEPS);
  for (ULONG i = 0; i < ASIO_LATENCY_STEPS; ++i) WriteUlong(buffer, 8 + 4 * i, AsioLatencyTable[i]);
  *length = ASIO_LATENCY_TABLE_BYTES;
  return STATUS_SUCCESS;
}

// Latencies come from the service's rate and latency index; only the mode is the client's.
NTSTATUS CAsioService::GetLatencies(PFILE_OBJECT file, PVOID buffer) {
  PAGED_CODE();
  CMutexLockGuard lock(m_Lock);
  AsioClient* client = Find(file);
  if (!buffer || !client) return STATUS_INVALID_PARAMETER;
  ULONG latencies[2];
  AsioLatencies(client->mode, m_ulSampleRate, m_ulLatencyIndex, latencies);
  WriteUlong(buffer, 0, latencies[0]);
  WriteUlong(buffer, 4, latencies[1]);
  return STATUS_SUCCESS;
}

NTSTATUS CAsioService::GetSampleRate(PFILE_OBJECT file, PVOID buffer) {
  PAGED_CODE();
  CMutexLockGuard lock(m_Lock);
  if (!buffer || !Find(file)) return STATUS_INVALID_PARAMETER;
  WriteUlong(buffer, 0, m_ulSampleRate);
  return STATUS_SUCCESS;
}

// Sizes follow AsioBufferSizes for the client's mode and the service's rate and index. A DSD rate
// it refuses is passed on without writing to the buffer.
NTSTATUS CAsioService::GetBufferSize(PFILE_OBJECT file, PVOID buffer) {
  PAGED_CODE();
  CMutexLockGuard lock(m_Lock);
  AsioClient* client = Find(file);
  if (!buffer || !client) return STATUS_INVALID_PARAMETER;
  ULONG sizes[4];
  NTSTATUS status = AsioBufferSizes(client->mode, m_ulSampleRate, m_ulLatencyIndex, sizes);
  if (!NT_SUCCESS(status)) return status;
  for (ULONG i = 0; i < 4; ++i) WriteUlong(buffer, 4 * i, sizes[i]);
  return STATUS_SUCCESS;
}

NTSTATUS CAsioService::GetFormatMode(PFILE_OBJECT file, PVOID buffer) {
  PAGED_CODE();
  CMutexLockGuard lock(m_Lock);
  AsioClient* client = Find(file);
  if (!buffer || !client) return STATUS_INVALID_PARAMETER;
  WriteUlong(buffer, 0, client->mode);
  return STATUS_SUCCESS;
}

// --- Choices ---

NTSTATUS CAsioService::SetSampleType(PFILE_OBJECT file, ULONG sampleType) {
  // Sets the client's type and the stored type, then notifies every client. The active type and
  // the setting are not changed here; Close does that once no client owns buffers.
  PAGED_CODE();
  CMutexLockGuard lock(m_Lock);
  AsioClient* client = Find(file);
  if (!client || !AsioBytesPerSample(sampleType)) return STATUS_INVALID_PARAMETER;
  client->sampleType = sampleType;
  m_ulStoredType = sampleType;
  SignalNotifyEvents();
  return STATUS_SUCCESS;
}

// The latency index is global: it becomes the service's index, is written to the settings and is
// announced to every client.
NTSTATUS CAsioService::SetLatency(PFILE_OBJECT file, ULONG latencyIndex) {
  PAGED_CODE();
  CMutexLockGuard lock(m_Lock);
  AsioClient* client = Find(file);
  if (!client || latencyIndex >= ASIO_LATENCY_STEPS) return STATUS_INVALID_PARAMETER;
  client->latencyIndex = latencyIndex;
  m_ulLatencyIndex = latencyIndex;
  WriteSetting(ASIO_SETTING_LATENCY, latencyIndex);
  SignalNotifyEvents();
  return STATUS_SUCCESS;
}

// The buffer holds the rate at offset 0.
NTSTATUS CAsioService::CanSampleRate(PFILE_OBJECT file, PVOID buffer) {
  PAGED_CODE();
  CMutexLockGuard lock(m_Lock);
  AsioClient* client = Find(file);
  if (!buffer || !client) return STATUS_INVALID_PARAMETER;
  const ULONG rate = ReadUlong(buffer, 0);
  // Unlike CheckRate, this skips AsioRateSuitsMode and passes over ASIO engines that the adapter
  // cannot hand out.
  if (rate == 0) return STATUS_UNSUCCESSFUL;
  // The check of the client's mode only: PCM engines take PCM rates, DSD engines DSD rates.
  for (ULONG i = 0; i < m_ulChannels; ++i) {
    PSTREAMENGINE engine = AsioEngine(i);
    if (engine && !EngineCanRate(engine, client->mode, rate)) return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CAsioService::SetSampleRate(PFILE_OBJECT file, PVOID buffer) {
  PAGED_CODE();
  CMutexLockGuard lock(m_Lock);
  AsioClient* client = Find(file);
  if (!buffer || !client) return STATUS_INVALID_PARAMETER;
  const ULONG rate = ReadUlong(buffer, 0);
  NTSTATUS status = CheckRate(client, rate);
  if (!NT_SUCCESS(status)) return status;
  // While the client owns buffers, its own rate stays the one they were sized for; only the
  // service's rate and the stored setting change, and clients are told.
  if (!client->ownsBuffers) client->sampleRate = rate;
  m_ulSampleRate = rate;
  WriteSetting(ASIO_SETTING_RATE, rate);
  if (client->ownsBuffers) SignalNotifyEvents();
  return STATUS_SUCCESS;
}

// Only reports whether every ASIO engine has formats of the given mode; nothing is stored.
NTSTATUS CAsioService::CanFormatMode(PFILE_OBJECT file, PVOID buffer) {
  PAGED_CODE();
  CMutexLockGuard lock(m_Lock);
  if (!buffer || !Find(file)) return STATUS_INVALID_PARAMETER;
  return CheckMode(ReadUlong(buffer, 0));
}

NTSTATUS CAsioService::SetFormatMode(PFILE_OBJECT file, PVOID buffer) {
  PAGED_CODE();
  CMutexLockGuard lock(m_Lock);
  AsioClient* client = Find(file);
  if (!buffer || !client) return STATUS_INVALID_PARAMETER;
  const ULONG mode = ReadUlong(buffer, 0);
  NTSTATUS status = CheckMode(mode);
  // The mode belongs to the client alone and is not written to the settings.
  if (NT_SUCCESS(status)) client->mode = mode;
  return status;
}

// --- Buffers ---

NTSTATUS CAsioService::AllocateChannel(ULONG index, ULONG direction, ULONG channels, ULONG dataBytes, UCHAR fill) {
  // Builds one shared buffer: a zeroed header plus data, optionally filled, mapped into the
  // calling process. Any failure undoes what was made before it. The slot is overwritten, so it
  // must already be empty.
  AsioChannel& channel = m_pChannels[index];
  const ULONG total = ASIO_HEADER_BYTES + dataBytes;
  auto* header = static_cast<AsioBufferHeader*>(ExAllocatePoolZero(NonPagedPool, total, ASIO_TAG));
  if (!header) return STATUS_INSUFFICIENT_RESOURCES;
  if (fill) std::memset(reinterpret_cast<UCHAR*>(header) + ASIO_HEADER_BYTES, fill, dataBytes);
  // The memory is nonpaged pool, so MmBuildMdlForNonPagedPool describes it without probing or
  // locking.
  PMDL mdl = IoAllocateMdl(header, total, FALSE, FALSE, nullptr);
  if (!mdl) {
    ExFreePoolWithTag(header, ASIO_TAG);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  MmBuildMdlForNonPagedPool(mdl);
  // The user view belongs to the current process; DisposeBuffers relies on this when it compares
  // processes.
  PVOID user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
  if (!user) {
    IoFreeMdl(mdl);
    ExFreePoolWithTag(header, ASIO_TAG);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KIRQL irql;
  // The slot is filled under m_BufferLock because Dispatch reads the table under that lock.
  KeAcquireSpinLock(&m_BufferLock, &irql);
  channel = AsioChannel{};
  channel.header = header;
  channel.userAddress = user;
  channel.mdl = mdl;
  channel.direction = direction;
  channel.channels = channels;
  channel.dataLength = dataBytes;
  KeReleaseSpinLock(&m_BufferLock, irql);
  return STATUS_SUCCESS;
}

// Unregisters the stream client and releases the stream reference that QueryInterface took in
// CreateBuffers, then unmaps the view, frees the MDL and the memory, and clears the slot.
void CAsioService::FreeChannel(AsioChannel* channel) {
  if (channel->stream) {
    if (channel->client) channel->stream->UnregisterClient(channel->client->registration);
    channel->stream->Release();
  }
  if (channel->userAddress) MmUnmapLockedPages(channel->userAddress, channel->mdl);
  if (channel->mdl) IoFreeMdl(channel->mdl);
  if (channel->header) ExFreePoolWithTag(channel->header, ASIO_TAG);
  *channel = AsioChannel{};
}

void CAsioService::FreeChannels() {
  for (ULONG i = 0; i < m_ulChannels; ++i) {
    AsioChannel copy;
    KIRQL irql;
    // Each slot is copied out and cleared under the spin lock so that Dispatch sees it empty. The
    // freeing, including the unmapping of the user view, happens after the lock is released.
    KeAcquireSpinLock(&m_BufferLock, &irql);
    copy = m_pChannels[i];
    m_pChannels[i] = AsioChannel{};
    KeReleaseSpinLock(&m_BufferLock, irql);
    FreeChannel(&copy);
  }
}

// Copies the channel's state into the header that the owner reads through its mapping. Dispatch
// and ResetBuffers call it under m_BufferLock.
void CAsioService::Publish(AsioChannel* channel) {
  AsioBufferHeader* h = channel->header;
  h->active = channel->active ? 1 : 0;
  h->direction = channel->direction == ENGINE_DIRECTION_CAPTURE ? 1 : 0;
  h->channels = channel->channels;
  h->firstChannel = channel->firstChannel;
  h->dataLength = channel->dataLength;
  h->position = channel->position;
  h->signalling = channel->signalling ? 1 : 0;
  h->completed = channel->completed;
}

NTSTATUS CAsioService::CreateBuffers(PFILE_OBJECT file, PVOID request, ULONG requestLength, PVOID output,
                                     PULONG outputLength) {
  PAGED_CODE();
  // The request holds the entry count at offset 4 and the buffer frames at 8, then entries with an
  // input flag at 0 and a channel number at 4. The output receives one ULONG64 user address per
  // ASIO engine.
  if (!request || !outputLength || requestLength < ASIO_CREATE_REQUEST_HEAD) return STATUS_INVALID_PARAMETER;
  const ULONG entries = ReadUlong(request, 4);
  const ULONG frames = ReadUlong(request, 8);
  // The size check is done in 64 bits so that a huge entry count cannot wrap past requestLength.
  if (ULONGLONG{ASIO_CREATE_REQUEST_HEAD} + ULONGLONG{ASIO_CREATE_ENTRY_BYTES} * entries > requestLength)
    return STATUS_INVALID_PARAMETER;
  if (m_pHost && m_pHost->AsioDeviceGone()) return STATUS_INVALID_PARAMETER;
  CMutexLockGuard lock(m_Lock);
  AsioClient* client = Find(file);
  // Only one owner at a time, and an owner cannot create a second set of buffers.
  if (!client || client->ownsBuffers || (m_pOwner && m_pOwner != client)) return STATUS_INVALID_PARAMETER;
  if (!AsioRateSuitsMode(client->mode, client->sampleRate)) return STATUS_INVALID_PARAMETER;
  const ULONG bytesPerSample = AsioBytesPerSample(client->sampleType);
  if (client->mode != ASIO_MODE_DSD && !bytesPerSample) return STATUS_INVALID_PARAMETER;
  ULONG asioEngines = 0;
  for (ULONG i = 0; i < m_ulChannels; ++i) asioEngines += IsAsioEngine(i) ? 1 : 0;
  // The output must be exactly 8 bytes per ASIO engine.
  if (asioEngines == 0 || ULONGLONG{*outputLength} != ULONGLONG{sizeof(ULONG64)} * asioEngines || !output)
    return STATUS_INVALID_PARAMETER;

  // The client becomes the owner before allocation; the failure path below clears this again.
  m_pOwner = client;
  m_ulBufferFrames = frames;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG first[2] = {0, 0};  // running channel count per direction
  for (ULONG i = 0; NT_SUCCESS(status) && i < m_ulChannels; ++i) {
    PSTREAMENGINE engine = AsioEngine(i);
    if (!engine) continue;
    const ULONG direction = engine->GetDirection();
    const ULONG channels = EngineChannels(engine, client->mode);
    ULONGLONG data;
    // A DSD channel frame is 8 bytes per channel at rate / 64 frames per second. At 2822400 in
    // stereo that is 44100 * 16 = 705600 bytes per second, scaled by ASIO_BUFFER_MS and rounded
    // down to whole frames.
    if (client->mode == ASIO_MODE_DSD) {
      const ULONGLONG frame = ULONGLONG{8} * channels;
      data = frame ? (ULONGLONG{client->sampleRate / 64} * frame * ASIO_BUFFER_MS / 1000) / frame * frame : 0;
    } else {
      const ULONGLONG frame = ULONGLONG{bytesPerSample} * channels;
      // For PCM at 48000 Hz with 4-byte samples on 2 channels, a frame is 8 bytes, so 384000 bytes
      // per second are scaled by ASIO_BUFFER_MS and rounded down to whole frames.
      data = frame ? (frame * client->sampleRate * ASIO_BUFFER_MS / 1000) / frame * frame : 0;
    }
    // An engine with no channels in the mode, which gives 0 bytes, or a buffer over the limit
    // fails the whole request.
    if (data == 0 || data + ASIO_HEADER_BYTES > ASIO_MAX_BUFFER_BYTES) {
      status = STATUS_INVALID_PARAMETER;
      break;
    }
    status = AllocateChannel(i, direction, channels, static_cast<ULONG>(data),
                             client->mode == ASIO_MODE_DSD ? ASIO_DSD_FILL_CREATED : 0);
    if (!NT_SUCCESS(status)) break;
    AsioChannel& channel = m_pChannels[i];
    // Channel numbers run separately per direction. Render engines of 2 and 8 channels start at 0
    // and 2, and the first capture engine starts at 0 again.
    ULONG& running = first[direction == ENGINE_DIRECTION_CAPTURE ? 1 : 0];
    channel.firstChannel = running;
    running += channels;
    Publish(&channel);
  }
  if (NT_SUCCESS(status)) {
    // The channels asked for mark their engines active.
    for (ULONG e = 0; e < entries; ++e) {
      const ULONG input = ReadUlong(request, ASIO_CREATE_REQUEST_HEAD + e * ASIO_CREATE_ENTRY_BYTES);
      const ULONG number = ReadUlong(request, ASIO_CREATE_REQUEST_HEAD + e * ASIO_CREATE_ENTRY_BYTES + 4);
      const ULONG direction = input ? ENGINE_DIRECTION_CAPTURE : ENGINE_DIRECTION_RENDER;
      for (ULONG i = 0; i < m_ulChannels; ++i) {
        AsioChannel& channel = m_pChannels[i];
        if (!channel.header || channel.direction != direction) continue;
        // Checking number >= firstChannel first keeps the unsigned subtraction from wrapping.
        if (number >= channel.firstChannel && number - channel.firstChannel < channel.channels) channel.active = true;
      }
    }
    // The engine whose transfers signal the client: the last active input, else the last active one.
    ULONG signalling = m_ulChannels;
    for (ULONG i = 0; i < m_ulChannels; ++i)
      if (m_pChannels[i].active && m_pChannels[i].direction == ENGINE_DIRECTION_CAPTURE) signalling = i;
    // With no active channel, signalling stays at m_ulChannels and no channel signals.
    if (signalling == m_ulChannels)
      for (ULONG i = 0; i < m_ulChannels; ++i)
        if (m_pChannels[i].active) signalling = i;
    ULONG64* addresses = static_cast<ULONG64*>(output);
    ULONG written = 0;
    // One address per allocated slot, in table order; memcpy writes it whatever the output's
    // alignment.
    for (ULONG i = 0; i < m_ulChannels; ++i) {
      AsioChannel& channel = m_pChannels[i];
      if (!channel.header) continue;
      channel.signalling = i == signalling;
      Publish(&channel);
      const ULONG64 address = reinterpret_cast<ULONG_PTR>(channel.userAddress);
      std::memcpy(addresses + written++, &address, sizeof address);
    }
    *outputLength = written * sizeof(ULONG64);
  }
  // Each active engine's stream takes the ASIO path as a client.
  ULONG msPerTransfer = 1, transfers = 1;
  // For example, 480 frames at 48000 Hz is 10 ms, which gives 2 ms transfers and 4 of them.
  AsioTransferSplit(AsioBufferMs(client->mode, client->sampleRate, frames), &msPerTransfer, &transfers);
  for (ULONG i = 0; NT_SUCCESS(status) && i < m_ulChannels; ++i) {
    AsioChannel& channel = m_pChannels[i];
    if (!channel.active) continue;
    PSTREAMENGINE engine = Engine(i);
    WAVEFORMATEXTENSIBLE format{};
    status = engine ? StreamFormat(engine, client, channel.channels, &format) : STATUS_NO_MATCH;
    PVOID stream = nullptr;
    if (NT_SUCCESS(status)) status = engine->QueryInterface(IID_IUsbStream, &stream);
    if (!NT_SUCCESS(status)) break;
    channel.stream = static_cast<IUsbStream*>(stream);
    UsbStreamClient* registered = nullptr;
    // BufferService receives this service as its context. The registration is stored under the
    // spin lock because Dispatch finds channels by comparing it with the notification's client.
    status = channel.stream->RegisterClient(USB_CLIENT_KEY_ASIO, &format, msPerTransfer, transfers, BufferService, this,
                                            &registered);
    KIRQL irql;
    KeAcquireSpinLock(&m_BufferLock, &irql);
    channel.client = registered;
    KeReleaseSpinLock(&m_BufferLock, irql);
  }
  // Any failure frees every channel, including the stream registrations made so far, and gives up
  // ownership.
  if (!NT_SUCCESS(status)) {
    FreeChannels();
    m_pOwner = nullptr;
    *outputLength = 0;
    return status;
  }
  // The views live in the caller's process: only there can they be removed again.
  m_pMappingProcess = PsGetCurrentProcess();
  // The reference keeps the process object, whose pointer DisposeBuffers compares, alive until
  // DisposeLocked releases it.
  ObReferenceObject(m_pMappingProcess);
  client->ownsBuffers = 1;
  return STATUS_SUCCESS;
}

// Called with m_Lock held. Stops running streams, drops the owner's buffer event, deactivates
// every channel and clears the signal event under the spin lock, frees the channels, and releases
// the process reference and the ownership.
void CAsioService::DisposeLocked(AsioClient* owner) {
  if (m_bRunning) StopStreams();
  DropBufferEvent(owner);
  // Nothing of the table is reachable from the buffer service once this returns.
  KIRQL irql;
  KeAcquireSpinLock(&m_BufferLock, &irql);
  for (ULONG i = 0; i < m_ulChannels; ++i) m_pChannels[i].active = false;
  m_pSignalEvent = nullptr;
  KeReleaseSpinLock(&m_BufferLock, irql);
  FreeChannels();
  if (m_pMappingProcess) ObDereferenceObject(m_pMappingProcess);
  m_pMappingProcess = nullptr;
  owner->ownsBuffers = 0;
  if (m_pOwner == owner) m_pOwner = nullptr;
  // A resume that PowerDown had recorded is cancelled along with the buffers.
  m_bRunningBeforeSuspend = false;
}

NTSTATUS CAsioService::DisposeBuffers(PFILE_OBJECT file) {
  PAGED_CODE();
  CMutexLockGuard lock(m_Lock);
  AsioClient* client = Find(file);
  // Only the owner may dispose.
  if (!client || client != m_pOwner || !client->ownsBuffers) return STATUS_INVALID_PARAMETER;
  // The views can only be removed in the process they were made in.
  if (PsGetCurrentProcess() != m_pMappingProcess) return STATUS_INVALID_PARAMETER;
  DisposeLocked(client);
  return STATUS_SUCCESS;
}

// --- Streaming ---

NTSTATUS CAsioService::StartStreams() {
  // Acquires every active, registered channel, then starts them all at one frame. The frame is the
  // one reported by the last channel acquired, plus 5.
  NTSTATUS status = STATUS_SUCCESS;
  ULONG frame = 0;
  for (ULONG i = 0; NT_SUCCESS(status) && i < m_ulChannels; ++i) {
    AsioChannel& channel = m_pChannels[i];
    if (!channel.active || !channel.client) continue;
    ULONG ms = 0, reported = 0;
    status = channel.stream->AcquireClient(channel.client->registration, &ms, &reported);
    if (NT_SUCCESS(status)) {
      channel.acquired = true;
      frame = reported;
    }
  }
  // Inputs run before outputs, all from the same frame.
  const ULONG startFrame = frame + 5;
  // Pass 0 starts the capture channels and pass 1 the render channels; only acquired channels
  // start.
  for (ULONG pass = 0; pass < 2 && NT_SUCCESS(status); ++pass) {
    const ULONG direction = pass == 0 ? ENGINE_DIRECTION_CAPTURE : ENGINE_DIRECTION_RENDER;
    for (ULONG i = 0; NT_SUCCESS(status) && i < m_ulChannels; ++i) {
      AsioChannel& channel = m_pChannels[i];
      if (!channel.acquired || channel.direction != direction) continue;
      ULONG ms = 0;
      status = channel.stream->StartClient(channel.client->registration, startFrame, &ms, nullptr);
      if (NT_SUCCESS(status)) channel.started = true;
    }
  }
  // A failure in either loop stops and releases whatever was started or acquired.
  if (!NT_SUCCESS(status)) {
    // What did start stops again; the streams go back as they were.
    StopStreams();
    return status;
  }
  m_bRunning = true;
  // The vendor request is sent with 1 on a successful start; StopStreams sends 0 only when the
  // streams were running.
  if (IsVendorRequestDevice() && m_pHost) m_pHost->AsioVendorRequest(1);
  return STATUS_SUCCESS;
}

// Stops, then releases each registered channel according to its flags, clears them and ends the
// running state. Callers hold m_Lock.
void CAsioService::StopStreams() {
  for (ULONG i = 0; i < m_ulChannels; ++i) {
    AsioChannel& channel = m_pChannels[i];
    if (!channel.client) continue;
    if (channel.started) channel.stream->StopClient(channel.client->registration, nullptr);
    if (channel.acquired) channel.stream->ReleaseClient(channel.client->registration);
    channel.started = channel.acquired = false;
  }
  const bool wasRunning = m_bRunning;
  m_bRunning = false;
  if (wasRunning && IsVendorRequestDevice() && m_pHost) m_pHost->AsioVendorRequest(0);
}

// m_pSignalEvent is cleared under the spin lock before the reference goes, so Dispatch cannot
// signal the event after it has been released.
void CAsioService::DropBufferEvent(AsioClient* client) {
  if (!client->bufferEvent) return;
  KIRQL irql;
  KeAcquireSpinLock(&m_BufferLock, &irql);
  if (m_pSignalEvent == client->bufferEvent) m_pSignalEvent = nullptr;
  KeReleaseSpinLock(&m_BufferLock, irql);
  ObDereferenceObject(client->bufferEvent);
  client->bufferEvent = nullptr;
}

// The event is referenced before m_Lock is taken. Starting needs the owner with buffers, no buffer
// event yet and a powered device; otherwise the reference is released.
NTSTATUS CAsioService::Start(PFILE_OBJECT file, HANDLE* handle) {
  PAGED_CODE();
  PKEVENT event = nullptr;
  NTSTATUS status = ReferenceUserEvent(handle, &event);
  if (!NT_SUCCESS(status)) return status;
  CMutexLockGuard lock(m_Lock);
  AsioClient* client = Find(file);
  if (!client || client != m_pOwner || !client->ownsBuffers || client->bufferEvent || !m_bPowered) {
    ObDereferenceObject(event);
    return STATUS_INVALID_PARAMETER;
  }
  // Positions are reset before the streams start: their first transfers are built as they start.
  client->bufferEvent = event;
  ResetBuffers(event);
  status = StartStreams();
  // A failed start drops the event, because Start refuses a client that still has one.
  if (!NT_SUCCESS(status)) DropBufferEvent(client);
  return status;
}

NTSTATUS CAsioService::Stop(PFILE_OBJECT file, PIRP irp) {
  PAGED_CODE();
  CMutexLockGuard lock(m_Lock);
  AsioClient* client = Find(file);
  if (!client) return STATUS_INVALID_PARAMETER;
  // With an IRP while powered down the request is held, not served; a call without an IRP, as from
  // PowerUp, goes on below.
  if (!m_bPowered && irp) {
    // Powered down: the first Stop waits for the device to come back (or for its cancel, its file's
    // cleanup or the device's removal).
    if (m_pPendingStop) return STATUS_INVALID_PARAMETER;
    irp->Tail.Overlay.DriverContext[0] = this;
    IoMarkIrpPending(irp);
    m_pPendingStopFile = file;
    // The store is atomic because the cancel routine reads the slot without m_Lock.
    __atomic_store_n(&m_pPendingStop, irp, __ATOMIC_SEQ_CST);
    IoSetCancelRoutine(irp, CancelPendingStop);
    // If the IRP was already cancelled and the routine is taken back here, this path completes it.
    // If the cancel routine already has it, that routine finds the IRP in the slot and completes
    // it.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
      // Cancelled before the routine was in place: it is ours to complete.
      TakePendingStop();
      irp->IoStatus.Status = STATUS_CANCELLED;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    // STATUS_PENDING is returned in every case here, since the IRP was marked pending.
    return STATUS_PENDING;
  }
  // A non-owner, or an owner that is not started, succeeds without any effect.
  if (client != m_pOwner || !client->bufferEvent) return STATUS_SUCCESS;
  DropBufferEvent(client);
  StopStreams();
  // The active buffers are overwritten with the mode's stop value: zero for PCM,
  // ASIO_DSD_FILL_STOPPED for DSD.
  const UCHAR silence = client->mode == ASIO_MODE_DSD ? ASIO_DSD_FILL_STOPPED : 0;
  KIRQL irql;
  KeAcquireSpinLock(&m_BufferLock, &irql);
  for (ULONG i = 0; i < m_ulChannels; ++i) {
    AsioChannel& channel = m_pChannels[i];
    if (channel.header && channel.active)
      std::memset(reinterpret_cast<UCHAR*>(channel.header) + ASIO_HEADER_BYTES, silence, channel.dataLength);
  }
  KeReleaseSpinLock(&m_BufferLock, irql);
  return STATUS_SUCCESS;
}

PIRP CAsioService::TakePendingStop() {
  // Empties the slot atomically; the file is cleared only when an IRP was actually taken.
  PIRP irp = static_cast<PIRP>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pPendingStop), nullptr));
  if (irp) m_pPendingStopFile = nullptr;
  return irp;
}

void CAsioService::CancelPendingStop(PDEVICE_OBJECT, PIRP irp) {
  // The cancel spin lock is released first; the slot itself decides who completes the IRP.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  auto* self = static_cast<CAsioService*>(irp->Tail.Overlay.DriverContext[0]);
  // Whoever takes the IRP out of the slot completes it.
  if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&self->m_pPendingStop), nullptr, irp) != irp)
    return;
  CompleteCancelled(irp);
}

// Called with m_Lock held. The IRP is returned only when its cancel routine was taken back first,
// so exactly one path completes it.
PIRP CAsioService::ClaimPendingStop() {
  PIRP pending = m_pPendingStop;
  if (!pending || !Uncancel(pending)) return nullptr;  // none, or its cancel routine completes it
  TakePendingStop();
  return pending;
}

// --- Power and removal ---

void CAsioService::PowerDown() {
  // Marks the device unpowered. A running owner's streams stop and the signal event is cleared,
  // but the event reference stays with the owner so that PowerUp can resume.
  PAGED_CODE();
  CMutexLockGuard lock(m_Lock);
  m_bPowered = false;
  if (!m_pOwner || !m_bRunning) return;
  StopStreams();
  // The owner keeps its reference on the buffer event across the suspend; only the signalling stops.
  KIRQL irql;
  KeAcquireSpinLock(&m_BufferLock, &irql);
  m_pSignalEvent = nullptr;
  KeReleaseSpinLock(&m_BufferLock, irql);
  m_bRunningBeforeSuspend = true;
}

PIRP CAsioService::PowerUp(NTSTATUS* status) {
  PAGED_CODE();
  PIRP pending = nullptr;
  PFILE_OBJECT file = nullptr;
  {
    CMutexLockGuard lock(m_Lock);
    // A suspended owner restarts with reset buffers. If the restart fails, ResetBuffers(nullptr)
    // leaves no signal event installed.
    m_bPowered = true;
    if (m_bRunningBeforeSuspend && m_pOwner) {
      ResetBuffers(m_pOwner->bufferEvent);
      if (!NT_SUCCESS(StartStreams())) ResetBuffers(nullptr);
    }
    m_bRunningBeforeSuspend = false;
    file = m_pPendingStopFile;
    // The pending Stop is claimed under m_Lock but run after it is released, because Stop takes
    // m_Lock itself.
    pending = ClaimPendingStop();
  }
  // *status is written only when an IRP is returned; the caller completes that IRP with it.
  if (!pending) return nullptr;
  *status = Stop(file, nullptr);
  return pending;
}

void CAsioService::Remove() {
  // Stops the streams, drops the owner's buffer event and completes a pending Stop as cancelled;
  // the buffers themselves stay until Cleanup, Close or DisposeBuffers.
  PAGED_CODE();
  PIRP pending = nullptr;
  {
    CMutexLockGuard lock(m_Lock);
    if (m_bRunning) StopStreams();
    if (m_pOwner) DropBufferEvent(m_pOwner);
    pending = ClaimPendingStop();
  }
  if (pending) CompleteCancelled(pending);
}

// --- The buffer service ---

void CAsioService::BufferService(PVOID context, PVOID argument1, PVOID) {
  // The callback registered with each stream; it ignores calls without a context or a
  // notification.
  if (context && argument1) static_cast<CAsioService*>(context)->Dispatch(static_cast<const StreamNotification*>(argument1));
}

void CAsioService::Dispatch(const StreamNotification* n) {
  KIRQL irql;
  // The whole notification is handled under m_BufferLock, so the lookup and copies cannot race
  // with FreeChannels, ResetBuffers or DropBufferEvent.
  KeAcquireSpinLock(&m_BufferLock, &irql);
  AsioChannel* channel = nullptr;
  for (ULONG i = 0; i < m_ulChannels && !channel; ++i)
    if (m_pChannels[i].client && m_pChannels[i].client == n->client) channel = &m_pChannels[i];
  // Notifications for unknown registrations, empty slots or registrations not started are ignored.
  if (!channel || !channel->header || !channel->client->started) {
    KeReleaseSpinLock(&m_BufferLock, irql);
    return;
  }
  UCHAR* data = reinterpret_cast<UCHAR*>(channel->header) + ASIO_HEADER_BYTES;
  const ULONG length = channel->dataLength;
  switch (n->code) {
    case STREAM_NOTIFY_RENDER_DATA:
    case STREAM_NOTIFY_CAPTURE_DATA: {
      const ULONG bytes = n->data.bytes;
      // A transfer must be shorter than the ring, so a copy wraps at most once.
      if (!n->data.data || bytes >= length) break;
      const ULONG position = channel->position % length;
      // For example, with length 1000, position 900 and 300 bytes, 100 bytes go at the end, 200
      // wrap to the start and the position becomes 200.
      const ULONG head = std::min(bytes, length - position);
      auto* transfer = static_cast<UCHAR*>(n->data.data);
      if (n->code == STREAM_NOTIFY_RENDER_DATA) {
        std::memcpy(transfer, data + position, head);
        std::memcpy(transfer + head, data, bytes - head);
      } else {
        std::memcpy(data + position, transfer, head);
        std::memcpy(data, transfer + head, bytes - head);
      }
      channel->position = (position + bytes) % length;
      Publish(channel);
      break;
    }
    case STREAM_NOTIFY_TRANSFER_DONE:
      ++channel->completed;
      Publish(channel);
      // Only the signalling channel wakes the owner, and only while an event is installed.
      if (channel->signalling && m_pSignalEvent) KeSetEvent(m_pSignalEvent, kBufferEventIncrement, FALSE);
      break;
    default:
      break;
  }
  KeReleaseSpinLock(&m_BufferLock, irql);
}

// Called with m_Lock held. Clears every channel's counters and position, sets each render
// channel's starting offset and amount, then installs the given event.
void CAsioService::ResetBuffers(PKEVENT event) {
  const AsioClient* owner = m_pOwner;
  const bool dsd = owner && owner->mode == ASIO_MODE_DSD;
  const ULONG rate = owner ? owner->sampleRate : m_ulSampleRate;
  ULONG bytesPerSample = owner ? AsioBytesPerSample(owner->sampleType) : 0;
  ULONG framesPerMs = rate / 1000;
  if (dsd) {
    framesPerMs = rate / 64000;
    bytesPerSample = 8;
  }
  KIRQL irql;
  KeAcquireSpinLock(&m_BufferLock, &irql);
  for (ULONG i = 0; i < m_ulChannels; ++i) {
    AsioChannel& channel = m_pChannels[i];
    if (!channel.header) continue;
    channel.completed = 0;
    channel.position = 0;
    ULONG second = 0, amount = 0;
    if (channel.direction == ENGINE_DIRECTION_RENDER) {
      // For example, 4-byte PCM in stereo at 48000 Hz with 480 buffer frames gives 10 ms, split as
      // 2 ms x 5. The part is 4 * 2 * 2 * 48 = 768 bytes, s becomes 4 and the amount is 3072.
      const ULONG ms = framesPerMs ? std::max<ULONG>(m_ulBufferFrames / framesPerMs, 2) : 2;
      ULONG m = 1, s = 1;
      AsioSplit(ms, &m, &s);
      const ULONGLONG part = ULONGLONG{bytesPerSample} * channel.channels * m * framesPerMs;
      // For example, 96 frames at 48000 Hz is 2 ms, split as 1 ms x 2 with a part of 384 bytes.
      // The position starts at dataLength - 384 and the amount is 768.
      if (s <= 2) {
        // Render starts two parts ahead of what the device takes.
        const ULONG ahead = part < channel.dataLength ? channel.dataLength - static_cast<ULONG>(part) : 0;
        channel.position = ahead;
        second = ahead;
        s = 2;
      } else {
        s -= 1;
      }
      amount = Clamp32(part * s);
    }
    Publish(&channel);
    // Written after Publish and left at zero for capture channels, since Publish does not carry
    // these two fields.
    channel.header->position2 = second;
    channel.header->amount = amount;
  }
  // The new event, or none, is installed under the same lock, so Dispatch signals it only after
  // the reset.
  m_pSignalEvent = event;
  KeReleaseSpinLock(&m_BufferLock, irql);
}
