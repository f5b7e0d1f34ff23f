// Pins of wave-cyclic filters: creation through the miniport's data-range intersection, states
// changed one step at a time, and the pump that moves data between the stream's cyclic buffer and
// a source or sink whenever the stream notifies the port. Also port-class's own pin, connection and
// audio-position property sets.
#include <algorithm>
#include <cstring>

#include "platform/portcls/ks_object.h"
#include "platform/portcls/ksmedia.h"

namespace qm::portcls {
namespace {

// Size of the pump's bounce buffer. Each copy between the cyclic buffer and the source or sink
// moves at most this much, rounded down to whole blocks. A format whose block is larger than this
// is never pumped.
constexpr ULONG kScratchBytes = 4096;
// Passed to the stream's SetNotificationFreq in Init. The framing size it reports back is not
// used.
constexpr ULONG kNotificationMs = 10;
// A miniport's intersection result larger than this is refused.
constexpr ULONG kMaxFormatBytes = 4096;

// Used for the major format, subformat and specifier in both the exact-format check and the
// intersection. A wildcard on either side matches anything.
bool Matches(const GUID& a, const GUID& b) {
  return IsEqualGUIDAligned(a, b) || IsEqualGUIDAligned(a, KSDATAFORMAT_TYPE_WILDCARD) ||
         IsEqualGUIDAligned(b, KSDATAFORMAT_TYPE_WILDCARD);
}

// Steps through the pin table by the descriptor's own PinSize, not by sizeof(PCPIN_DESCRIPTOR).
// For example, PinSize 100 and pin 2 give offset 200. Returns null for a missing descriptor, an id
// at or past PinCount, or no table.
const PCPIN_DESCRIPTOR* PinDescriptor(const PCFILTER_DESCRIPTOR* descriptor, ULONG pinId) {
  if (!descriptor || pinId >= descriptor->PinCount || !descriptor->Pins) return nullptr;
  return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(descriptor->Pins) +
                                                   size_t{pinId} * descriptor->PinSize);
}

// The wave format inside a data format (after the KSDATAFORMAT header), copied at most 40 bytes;
// false when the format holds none.
bool WaveFormatOf(const KSDATAFORMAT* format, WAVEFORMATEXTENSIBLE* wave) {
  // The format must have room for a whole WAVEFORMATEX after the header and must carry the
  // WAVEFORMATEX specifier. Otherwise the caller treats it as having no wave part.
  if (format->FormatSize < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX) ||
      !IsEqualGUIDAligned(format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
    return false;
  const auto* bytes = reinterpret_cast<const UCHAR*>(format) + sizeof(KSDATAFORMAT);
  WAVEFORMATEX head;
  std::memcpy(&head, bytes, sizeof head);
  const size_t room = format->FormatSize - sizeof(KSDATAFORMAT);
  // Copies the smallest of three sizes: what cbSize claims, an extensible format's 40 bytes, and
  // what FormatSize leaves. Plain PCM with cbSize 0 copies 18 bytes. Extensible with cbSize 22
  // copies 40. Extensible with only 30 bytes after the header copies 30, and the rest stays zero
  // from the line above.
  const size_t size = std::min({sizeof(WAVEFORMATEX) + size_t{head.cbSize}, sizeof(WAVEFORMATEXTENSIBLE), room});
  *wave = WAVEFORMATEXTENSIBLE{};
  std::memcpy(wave, bytes, size);
  return true;
}

// The bits a format's samples hold: an extensible format's valid bits, else its container's.
ULONG ValidBitsOf(const WAVEFORMATEXTENSIBLE& wave) {
  // cbSize must be at least WAVEFORMATEXTENSIBLE_EXTRA, so that Samples lies in the copied part.
  // Zero valid bits falls back to the container. For example, 24 valid bits in a 32-bit container
  // gives 24.
  if (wave.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && wave.Format.cbSize >= WAVEFORMATEXTENSIBLE_EXTRA &&
      wave.Samples.wValidBitsPerSample)
    return wave.Samples.wValidBitsPerSample;
  return wave.Format.wBitsPerSample;
}

// A copy (kRequestTag) of the client's own data format when one of the pin's ranges takes it: the
// same major format, subformat and specifier (or wildcards), and for an audio range channels, bits
// and rate within its limits. STATUS_INVALID_PARAMETER for a format of a size no client sends,
// STATUS_NO_MATCH when no range takes it.
NTSTATUS CopyFormatWithinRanges(const PCPIN_DESCRIPTOR* pin, const KSDATAFORMAT* client, PKSDATAFORMAT* copy) {
  *copy = nullptr;
  // Size is checked before any field past the header is read. The kMaxFormatBytes cap also bounds
  // the pool copy made below.
  if (client->FormatSize < sizeof(KSDATAFORMAT) || client->FormatSize > kMaxFormatBytes) return STATUS_INVALID_PARAMETER;
  WAVEFORMATEXTENSIBLE wave{};
  // A format without a wave part can still be taken by a range on its GUIDs alone. The audio
  // limits are then skipped.
  const bool hasWave = WaveFormatOf(client, &wave);
  const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
  bool taken = false;
  // Stops at the first range that takes the format. A range that matches the GUIDs but rejects the
  // audio limits resets taken, so later ranges still get tried.
  for (ULONG i = 0; i < ks.DataRangesCount && !taken; ++i) {
    const KSDATARANGE* mine = ks.DataRanges[i];
    if (!Matches(client->MajorFormat, mine->MajorFormat) || !Matches(client->SubFormat, mine->SubFormat) ||
        !Matches(client->Specifier, mine->Specifier))
      continue;
    taken = true;
    // Only ranges large enough to be KSDATARANGE_AUDIO are checked against limits. For example,
    // stereo 16-bit 48000 Hz passes max channels 2, bits 16–24 and rates 8000–96000; six channels
    // fails.
    if (hasWave && mine->FormatSize >= sizeof(KSDATARANGE_AUDIO)) {
      const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(mine);
      const ULONG bits = ValidBitsOf(wave);
      taken = wave.Format.nChannels <= audio->MaximumChannels && bits >= audio->MinimumBitsPerSample &&
              bits <= audio->MaximumBitsPerSample && wave.Format.nSamplesPerSec >= audio->MinimumSampleFrequency &&
              wave.Format.nSamplesPerSec <= audio->MaximumSampleFrequency;
    }
  }
  if (!taken) return STATUS_NO_MATCH;
  *copy = static_cast<PKSDATAFORMAT>(ExAllocatePoolZero(PagedPool, client->FormatSize, kRequestTag));
  if (!*copy) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(*copy, client, client->FormatSize);
  return STATUS_SUCCESS;
}

// Writes a fixed-size reply: a size query (no buffer) gets the size with STATUS_BUFFER_OVERFLOW, a
// short buffer STATUS_BUFFER_TOO_SMALL.
NTSTATUS Reply(PCPROPERTY_REQUEST* request, const void* data, ULONG size) {
  // A zero ValueSize means a size query: no Value is written.
  if (request->ValueSize == 0) {
    request->ValueSize = size;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (request->ValueSize < size) {
    request->ValueSize = size;
    return STATUS_BUFFER_TOO_SMALL;
  }
  // Copies only size bytes and reports exactly that many, even when the buffer is larger.
  std::memcpy(request->Value, data, size);
  request->ValueSize = size;
  return STATUS_SUCCESS;
}

// The pin of a KSP_PIN request, or null.
const PCPIN_DESCRIPTOR* RequestedPin(KsFilter* filter, PCPROPERTY_REQUEST* request, ULONG* pinId) {
  // The instance is KSP_PIN without its KSPROPERTY header, so the pin id is its first ULONG.
  // memcpy reads it without assuming alignment.
  if (request->InstanceSize < sizeof(ULONG)) return nullptr;
  std::memcpy(pinId, request->Instance, sizeof(ULONG));
  return PinDescriptor(filter->Descriptor(), *pinId);
}

// The number of pin types is the descriptor's PinCount. The instance is not read.
NTSTATUS PinCTypes(KsFilter* filter, KsPin*, PCPROPERTY_REQUEST* request) {
  const ULONG count = filter->Descriptor()->PinCount;
  return Reply(request, &count, sizeof count);
}

NTSTATUS PinCInstances(KsFilter* filter, KsPin*, PCPROPERTY_REQUEST* request) {
  ULONG pinId = 0;
  const PCPIN_DESCRIPTOR* pin = RequestedPin(filter, request, &pinId);
  if (!pin) return STATUS_INVALID_PARAMETER;
  // PossibleCount comes from the descriptor's per-filter limit. CurrentCount comes from this
  // filter's live count, which ClaimInstance and ReleaseInstance keep.
  KSPIN_CINSTANCES instances{pin->MaxFilterInstanceCount, filter->Instances(pinId)};
  return Reply(request, &instances, sizeof instances);
}

NTSTATUS PinDataFlow(KsFilter* filter, KsPin*, PCPROPERTY_REQUEST* request) {
  ULONG pinId = 0;
  const PCPIN_DESCRIPTOR* pin = RequestedPin(filter, request, &pinId);
  if (!pin) return STATUS_INVALID_PARAMETER;
  const ULONG flow = static_cast<ULONG>(pin->KsPinDescriptor.DataFlow);
  return Reply(request, &flow, sizeof flow);
}

NTSTATUS PinCommunication(KsFilter* filter, KsPin*, PCPROPERTY_REQUEST* request) {
  ULONG pinId = 0;
  const PCPIN_DESCRIPTOR* pin = RequestedPin(filter, request, &pinId);
  if (!pin) return STATUS_INVALID_PARAMETER;
  const ULONG communication = static_cast<ULONG>(pin->KsPinDescriptor.Communication);
  return Reply(request, &communication, sizeof communication);
}

NTSTATUS PinCategory(KsFilter* filter, KsPin*, PCPROPERTY_REQUEST* request) {
  ULONG pinId = 0;
  const PCPIN_DESCRIPTOR* pin = RequestedPin(filter, request, &pinId);
  if (!pin) return STATUS_INVALID_PARAMETER;
  // A pin with no category answers STATUS_NOT_FOUND rather than an empty GUID.
  if (!pin->KsPinDescriptor.Category) return STATUS_NOT_FOUND;
  return Reply(request, pin->KsPinDescriptor.Category, sizeof(GUID));
}

// A KSMULTIPLE_ITEM of the pin's ranges, each aligned to 8 bytes.
NTSTATUS PinDataRanges(KsFilter* filter, KsPin*, PCPROPERTY_REQUEST* request) {
  ULONG pinId = 0;
  const PCPIN_DESCRIPTOR* pin = RequestedPin(filter, request, &pinId);
  if (!pin) return STATUS_INVALID_PARAMETER;
  const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
  ULONG size = sizeof(KSMULTIPLE_ITEM);
  // Each range is padded to 8 bytes. For example, ranges of 64 and 68 bytes give 8 + 64 + 72 =
  // 144.
  for (ULONG i = 0; i < ks.DataRangesCount; ++i) size += (ks.DataRanges[i]->FormatSize + 7) & ~7u;
  // Same split as Reply, but the size depends on the ranges, so it cannot use Reply.
  if (request->ValueSize == 0 || request->ValueSize < size) {
    const bool query = request->ValueSize == 0;
    request->ValueSize = size;
    return query ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
  }
  auto* out = static_cast<UCHAR*>(request->Value);
  KSMULTIPLE_ITEM header{size, ks.DataRangesCount};
  std::memcpy(out, &header, sizeof header);
  ULONG at = sizeof header;
  for (ULONG i = 0; i < ks.DataRangesCount; ++i) {
    const ULONG bytes = ks.DataRanges[i]->FormatSize;
    std::memcpy(out + at, ks.DataRanges[i], bytes);
    // Padding bytes are zeroed so the client sees no leftover buffer contents between ranges.
    std::memset(out + at + bytes, 0, ((bytes + 7) & ~7u) - bytes);
    at += (bytes + 7) & ~7u;
  }
  request->ValueSize = size;
  return STATUS_SUCCESS;
}

// KSP_PIN, then a KSMULTIPLE_ITEM of the client's ranges: the format of the first that intersects.
NTSTATUS PinDataIntersection(KsFilter* filter, KsPin*, PCPROPERTY_REQUEST* request) {
  ULONG pinId = 0;
  if (!RequestedPin(filter, request, &pinId)) return STATUS_INVALID_PARAMETER;
  // The client's range list follows the part of KSP_PIN that lies past its KSPROPERTY header.
  const ULONG listOffset = sizeof(KSP_PIN) - sizeof(KSPROPERTY);
  if (request->InstanceSize < listOffset + sizeof(KSMULTIPLE_ITEM)) return STATUS_INVALID_PARAMETER;
  const auto* list = static_cast<const UCHAR*>(request->Instance) + listOffset;
  KSMULTIPLE_ITEM header;
  std::memcpy(&header, list, sizeof header);
  const ULONG available = request->InstanceSize - listOffset;
  // header.Size counts the header and every range. It must fit inside what the instance holds
  // after the offset.
  if (header.Size < sizeof header || header.Size > available) return STATUS_INVALID_PARAMETER;
  ULONG at = sizeof header;
  for (ULONG i = 0; i < header.Count; ++i) {
    // Each pass rechecks that a range header still fits in what is left of header.Size.
    if (header.Size - at < sizeof(KSDATARANGE)) return STATUS_INVALID_PARAMETER;
    KSDATARANGE range;
    std::memcpy(&range, list + at, sizeof range);
    // A range must cover its own header and end within the list before it is copied whole.
    if (range.FormatSize < sizeof(KSDATARANGE) || range.FormatSize > header.Size - at) return STATUS_INVALID_PARAMETER;
    // The miniport reads the whole range: an aligned copy of it.
    auto* copy = static_cast<KSDATARANGE*>(ExAllocatePoolWithTag(PagedPool, range.FormatSize, kRequestTag));
    if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(copy, list + at, range.FormatSize);
    PKSDATAFORMAT format = nullptr;
    // STATUS_NO_MATCH moves on to the client's next range. Any other failure ends the request with
    // that status.
    NTSTATUS status = IntersectPin(filter->Port(), pinId, copy, &format);
    ExFreePoolWithTag(copy, kRequestTag);
    if (NT_SUCCESS(status)) {
      // The reply is the whole intersected format. On a size query, Reply returns the size with
      // STATUS_BUFFER_OVERFLOW. The format is freed either way.
      status = Reply(request, format, format->FormatSize);
      ExFreePoolWithTag(format, kRequestTag);
      return status;
    }
    if (status != STATUS_NO_MATCH) return status;
    // Client ranges are 8-aligned, as PinDataRanges lays them out. For example, a 60-byte range
    // puts the next one 64 bytes on.
    at += (range.FormatSize + 7) & ~7u;
    // Ends early when the aligned step runs past the list. The request then answers
    // STATUS_NO_MATCH.
    if (at > header.Size) break;
  }
  return STATUS_NO_MATCH;
}

NTSTATUS ConnectionState(KsFilter*, KsPin* pin, PCPROPERTY_REQUEST* request) {
  // Any verb without the GET bit is handled as a set.
  if (request->Verb & KSPROPERTY_TYPE_GET) {
    const ULONG state = static_cast<ULONG>(pin->State());
    return Reply(request, &state, sizeof state);
  }
  if (request->ValueSize < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  ULONG state;
  std::memcpy(&state, request->Value, sizeof state);
  // KSSTATE runs from STOP to RUN, so any larger value is refused before the pin is touched.
  if (state > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
  request->ValueSize = sizeof state;
  // On failure, the pin stays at the last state it reached on the way.
  return pin->SetState(static_cast<KSSTATE>(state));
}

// The miniport stream's position; a stream that cannot tell (its device stopped taking data) answers
// with why, and the client gets that status.
NTSTATUS AudioPosition(KsFilter*, KsPin* pin, PCPROPERTY_REQUEST* request) {
  PMINIPORTWAVECYCLICSTREAM stream = pin->Stream();
  if (!stream) return STATUS_INVALID_DEVICE_STATE;
  ULONG position = 0;
  const NTSTATUS status = stream->GetPosition(&position);
  if (!NT_SUCCESS(status)) return status;
  // The host keeps no write offset apart from the device's: the pump writes ahead of it on its own.
  const KSAUDIO_POSITION value{position, position};
  return Reply(request, &value, sizeof value);
}

// Pairs an item, whose Handler stays null, with the port-class function that serves it.
struct OwnItem {
  PCPROPERTY_ITEM item;
  OwnPropertyHandler handler;
};

constexpr ULONG kGet = PCPROPERTY_ITEM_FLAG_GET;
// Filter-level pin-set items. All of them are get-only.
const OwnItem kFilterItems[] = {
    {{&KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, kGet, nullptr}, PinCTypes},
    {{&KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, kGet, nullptr}, PinCInstances},
    {{&KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, kGet, nullptr}, PinDataFlow},
    {{&KSPROPSETID_Pin, KSPROPERTY_PIN_COMMUNICATION, kGet, nullptr}, PinCommunication},
    {{&KSPROPSETID_Pin, KSPROPERTY_PIN_CATEGORY, kGet, nullptr}, PinCategory},
    {{&KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, kGet, nullptr}, PinDataRanges},
    {{&KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, kGet, nullptr}, PinDataIntersection},
};
// Pin-level items. Only the connection state accepts set.
const OwnItem kPinItems[] = {
    {{&KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, kGet | PCPROPERTY_ITEM_FLAG_SET, nullptr},
     ConnectionState},
    {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, kGet, nullptr}, AudioPosition},
};

}  // namespace

// Linear search of one table: pin requests search only pin items, filter requests only filter
// items. handler is written only on a hit.
const PCPROPERTY_ITEM* FindOwnProperty(bool onPin, const GUID& set, ULONG id, OwnPropertyHandler* handler) {
  auto find = [&](const auto& items) -> const PCPROPERTY_ITEM* {
    for (const OwnItem& own : items)
      if (IsEqualGUIDAligned(*own.item.Set, set) && own.item.Id == id) {
        *handler = own.handler;
        return &own.item;
      }
    return nullptr;
  };
  return onPin ? find(kPinItems) : find(kFilterItems);
}

// For each pin range matching the client's GUIDs, the miniport is asked twice. First comes a size
// query with no buffer, which must answer STATUS_BUFFER_OVERFLOW. Then it writes into a zeroed
// buffer of that length. The first range yielding a valid format wins.
NTSTATUS IntersectPin(CPortBase* port, ULONG pinId, const KSDATARANGE* clientRange, PKSDATAFORMAT* format) {
  *format = nullptr;
  const PCPIN_DESCRIPTOR* pin = PinDescriptor(port->Descriptor(), pinId);
  PMINIPORT miniport = port->Miniport();
  if (!pin || !miniport) return STATUS_INVALID_DEVICE_REQUEST;
  if (clientRange->FormatSize < sizeof(KSDATARANGE)) return STATUS_INVALID_PARAMETER;
  const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
  // Stays STATUS_NO_MATCH unless some range fails in another way. The last such failure is what
  // the caller gets.
  NTSTATUS result = STATUS_NO_MATCH;
  for (ULONG i = 0; i < ks.DataRangesCount; ++i) {
    PKSDATARANGE mine = ks.DataRanges[i];
    if (!Matches(clientRange->MajorFormat, mine->MajorFormat) || !Matches(clientRange->SubFormat, mine->SubFormat) ||
        !Matches(clientRange->Specifier, mine->Specifier))
      continue;
    ULONG length = 0;
    auto* client = const_cast<PKSDATARANGE>(clientRange);
    NTSTATUS status = miniport->DataRangeIntersection(pinId, client, mine, 0, nullptr, &length);
    // No match and not implemented are skipped quietly. Other failures are remembered. A success
    // to the size query is also skipped, since it gave no length.
    if (status != STATUS_BUFFER_OVERFLOW) {
      if (status != STATUS_NO_MATCH && status != STATUS_NOT_IMPLEMENTED && !NT_SUCCESS(status)) result = status;
      continue;
    }
    // Lengths shorter than a format header or above kMaxFormatBytes are skipped without
    // allocating.
    if (length < sizeof(KSDATAFORMAT) || length > kMaxFormatBytes) continue;
    auto* buffer = static_cast<PKSDATAFORMAT>(ExAllocatePoolZero(PagedPool, length, kRequestTag));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG written = 0;
    status = miniport->DataRangeIntersection(pinId, client, mine, length, buffer, &written);
    // The result is kept only if the miniport wrote a header's worth within the buffer. Its
    // FormatSize must also lie within what was written.
    if (NT_SUCCESS(status) && written >= sizeof(KSDATAFORMAT) && written <= length && buffer->FormatSize <= written) {
      *format = buffer;
      return STATUS_SUCCESS;
    }
    ExFreePoolWithTag(buffer, kRequestTag);
    if (status != STATUS_NO_MATCH && !NT_SUCCESS(status)) result = status;
  }
  return result;
}

// --- Pins ---

KsPin::KsPin(KsFilter* filter, ULONG pinId) : m_pFilter(filter), m_ulPinId(pinId) {
  // The pin holds its filter for its whole life and releases it in the destructor. The filter, and
  // through it the port, therefore outlives the pin.
  m_pFilter->NonDelegatingAddRef();
  KeInitializeSpinLock(&m_PumpLock);
}

KsPin::~KsPin() {
  // The scratch buffer lives until the last reference goes. By then Close has cleared the stream
  // pointers the pump checks first.
  if (m_pScratch) ExFreePoolWithTag(m_pScratch, kPinTag);
  m_pFilter->NonDelegatingRelease();
}

// Both IUnknown and IServiceSink answer with the IServiceSink face. That is the interface the
// service group is given in AddMember.
NTSTATUS KsPin::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IServiceSink))
    return AnswerInterface(object, static_cast<IServiceSink*>(this));
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

// A failure anywhere leaves what was set up for Close to undo: the claimed instance, the scratch
// buffer, and any stream, channel or group. CreatePin closes the object on failure.
NTSTATUS KsPin::Init(const KSDATAFORMAT* request, bool exact) {
  PAGED_CODE();
  CPortBase* port = m_pFilter->Port();
  const PCPIN_DESCRIPTOR* pin = PinDescriptor(port->Descriptor(), m_ulPinId);
  // Streams() must be true for the port to open streaming pins at all.
  if (!port->Streams() || !pin) return STATUS_INVALID_DEVICE_REQUEST;
  // Claimed before anything else. m_bClaimed lets Close release the instance exactly once.
  NTSTATUS status = m_pFilter->ClaimInstance(m_ulPinId);
  if (!NT_SUCCESS(status)) return status;
  m_bClaimed = true;
  m_pScratch = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kScratchBytes, kPinTag));
  if (!m_pScratch) return STATUS_INSUFFICIENT_RESOURCES;

  PKSDATAFORMAT format = nullptr;
  // Either path hands back a pool block with kRequestTag. Every path past here reaches the free
  // below.
  status = exact ? CopyFormatWithinRanges(pin, request, &format) : IntersectPin(port, m_ulPinId, request, &format);
  if (!NT_SUCCESS(status)) return status;
  // A format without a wave part becomes STATUS_NO_MATCH, but the block is still freed below.
  if (!WaveFormatOf(format, &m_Format)) status = STATUS_NO_MATCH;
  // A render filter's streaming pin takes data in; a capture filter's gives it out.
  m_bCapture = pin->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
  PVOID object = nullptr;
  // QueryInterface adds a reference, which is released right after NewStream.
  if (NT_SUCCESS(status)) status = port->Miniport()->QueryInterface(IID_IMiniportWaveCyclic, &object);
  if (NT_SUCCESS(status)) {
    auto* miniport = static_cast<PMINIPORTWAVECYCLIC>(object);
    status = miniport->NewStream(&m_pStream, nullptr, NonPagedPool, m_ulPinId, m_bCapture, format, &m_pDma,
                                 &m_pServiceGroup);
    miniport->Release();
    // A success that leaves any of the three outputs null counts as failure. Whatever was returned
    // is released by Close.
    if (NT_SUCCESS(status) && (!m_pStream || !m_pDma || !m_pServiceGroup)) status = STATUS_UNSUCCESSFUL;
  }
  ExFreePoolWithTag(format, kRequestTag);
  // Registers the pin as a sink, so the stream's notifications through the group reach
  // RequestService.
  if (NT_SUCCESS(status)) status = m_pServiceGroup->AddMember(this);
  if (NT_SUCCESS(status)) {
    ULONG framing = 0;
    // Asks for a notification every kNotificationMs. Both the status and the framing it reports
    // are ignored.
    m_pStream->SetNotificationFreq(kNotificationMs, &framing);
  }
  return status;
}

// Stepping down to STOP first clears the pump through SetState. Detaching under the pump lock then
// makes a concurrent RequestService see no stream and return.
void KsPin::Close() {
  PAGED_CODE();
  if (m_pStream) SetState(KSSTATE_STOP);
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_PumpLock, &oldIrql);
  m_bRunning = false;
  PMINIPORTWAVECYCLICSTREAM stream = m_pStream;
  PDMACHANNEL dma = m_pDma;
  PSERVICEGROUP group = m_pServiceGroup;
  m_pStream = nullptr;
  m_pDma = nullptr;
  m_pServiceGroup = nullptr;
  m_Source.reset();
  m_Sink.reset();
  KeReleaseSpinLock(&m_PumpLock, oldIrql);
  // Removed from the group before the group is released, so the group stops calling this pin
  // before its references are dropped.
  if (group) group->RemoveMember(this);
  if (stream) stream->Release();
  if (dma) dma->Release();
  if (group) group->Release();
  if (m_bClaimed) m_pFilter->ReleaseInstance(m_ulPinId);
  m_bClaimed = false;
}

// For example, STOP to RUN passes through ACQUIRE and PAUSE. RUN to STOP goes back the same way.
// Each step is handed to the stream.
NTSTATUS KsPin::SetState(KSSTATE state) {
  PAGED_CODE();
  if (!m_pStream) return STATUS_INVALID_DEVICE_STATE;
  while (m_State != state) {
    const auto next = static_cast<KSSTATE>(m_State + (state > m_State ? 1 : -1));
    KIRQL oldIrql;
    // The pump lock is taken only on steps into or out of RUN.
    if (m_State == KSSTATE_RUN || next == KSSTATE_RUN) {
      // Leaving run stops the pump before the stream stops; entering it starts the pump's count
      // before the stream's first notification can come.
      KeAcquireSpinLock(&m_PumpLock, &oldIrql);
      m_bRunning = next == KSSTATE_RUN;
      if (m_bRunning) RestartPumpLocked();
      KeReleaseSpinLock(&m_PumpLock, oldIrql);
    }
    NTSTATUS status = m_pStream->SetState(next);
    if (!NT_SUCCESS(status)) {
      // A failed step into RUN undoes m_bRunning. m_State keeps the last state the stream
      // accepted.
      if (next == KSSTATE_RUN) {
        KeAcquireSpinLock(&m_PumpLock, &oldIrql);
        m_bRunning = false;
        KeReleaseSpinLock(&m_PumpLock, oldIrql);
      }
      return status;
    }
    m_State = next;
    // Once the stream runs, the pump writes its lead at once instead of waiting for the first
    // notification.
    if (next == KSSTATE_RUN) {
      KeAcquireSpinLock(&m_PumpLock, &oldIrql);
      PumpLocked();  // the first stretch of data before the device reaches it
      KeReleaseSpinLock(&m_PumpLock, oldIrql);
    } else if (next == KSSTATE_ACQUIRE && m_pDma->SystemAddress()) {
      // Nothing old plays when the pin runs again.
      m_pStream->Silence(m_pDma->SystemAddress(), m_pDma->BufferSize());
    }
  }
  return STATUS_SUCCESS;
}

// Called through the service group whenever the stream notifies. Each call is counted before
// pumping.
void KsPin::RequestService() {
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_PumpLock, &oldIrql);
  ++m_Statistics.services;
  PumpLocked();
  KeReleaseSpinLock(&m_PumpLock, oldIrql);
}

// The counters restart at zero from the stream's present position. Device progress then counts
// only what happens after the pin enters RUN.
void KsPin::RestartPumpLocked() {
  ULONG position = 0;
  if (m_pStream) m_pStream->GetPosition(&position);
  m_ulLastPosition = position;
  m_ullDevice = 0;
  m_ullPumped = 0;
}

// Device progress is kept as a 64-bit byte count built from position deltas modulo the buffer
// size. Render keeps m_ullPumped ahead of it; capture trails it.
void KsPin::PumpLocked() {
  if (!m_bRunning || !m_pStream || !m_pDma || !m_pScratch) return;
  const ULONG size = m_pDma->BufferSize();
  const ULONG block = m_Format.Format.nBlockAlign;
  auto* base = static_cast<UCHAR*>(m_pDma->SystemAddress());
  if (size == 0 || block == 0 || !base || block > kScratchBytes) return;
  ULONG position = 0;
  m_pStream->GetPosition(&position);
  position %= size;
  // For example, a 4800-byte buffer, last position 4000 and new position 800 give (800 + 4800 −
  // 4000) % 4800 = 1600 bytes. A full lap between calls counts as nothing.
  m_ullDevice += (position + size - m_ulLastPosition) % size;
  m_ulLastPosition = position;
  // The largest whole-block chunk. For example, a 6-byte block gives 4096 − 4096 % 6 = 4092.
  const ULONG chunkMax = kScratchBytes - kScratchBytes % block;

  if (m_bCapture) {
    // More than a buffer behind means the device overwrote unread data. Reading resumes at the
    // oldest data still there.
    if (m_ullDevice > m_ullPumped + size) {
      // The device went round the buffer before the pin read it: what it overwrote is lost.
      ++m_Statistics.overruns;
      m_ullPumped = m_ullDevice - size;
    }
    // Chunks stop at the buffer's end, so the next pass continues from offset zero.
    while (m_ullPumped < m_ullDevice) {
      const ULONG offset = static_cast<ULONG>(m_ullPumped % size);
      const ULONG n = static_cast<ULONG>(std::min<ULONGLONG>({m_ullDevice - m_ullPumped, size - offset, chunkMax}));
      m_pDma->CopyFrom(m_pScratch, base + offset, n);
      if (m_Sink) m_Sink->Write(m_pScratch, n);
      m_Statistics.sourceBytes += n;
      m_ullPumped += n;
    }
    return;
  }

  // On render, a device past the written data forces the write position forward.
  if (m_ullPumped < m_ullDevice) {
    // The device reached data the pin had not written yet.
    ++m_Statistics.overruns;
    // Rounds the device count up to a block boundary. For example, device 1003 with 4-byte blocks
    // gives 1004.
    m_ullPumped = m_ullDevice + (block - m_ullDevice % block) % block;
  }
  const ULONGLONG perSecond = m_Format.Format.nAvgBytesPerSec;
  // The lead is m_ulLeadMs of data at the average byte rate, capped at half the buffer. For
  // example, 192000 bytes/s and 10 ms give 1920 bytes; a 2048-byte buffer caps it at 1024.
  ULONGLONG lead = std::min<ULONGLONG>(perSecond * m_ulLeadMs / 1000, size / 2);
  ULONGLONG target = m_ullDevice + lead;
  target -= target % block;
  while (m_ullPumped < target) {
    const ULONG offset = static_cast<ULONG>(m_ullPumped % size);
    ULONG n = static_cast<ULONG>(std::min<ULONGLONG>({target - m_ullPumped, size - offset, chunkMax}));
    // A chunk under one block grows to a block unless the buffer's end is nearer.
    if (n < block) n = std::min<ULONG>(block, size - offset);
    // Without a source, every chunk becomes silence.
    ULONG got = m_Source ? m_Source->Read(m_pScratch, n) : 0;
    got = std::min(got, n);
    // Only whole blocks from the source are used. The rest of the chunk is silenced.
    got -= got % block;
    if (got) m_pDma->CopyTo(base + offset, m_pScratch, got);
    if (got < n) {
      m_pStream->Silence(base + offset + got, n - got);
      m_Statistics.silenceBytes += n - got;
    }
    m_Statistics.sourceBytes += got;
    // Advances by the whole chunk, silence included, so the write position keeps its lead.
    m_ullPumped += n;
  }
}

void KsPin::SetSource(std::shared_ptr<WaveSource> source) {
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_PumpLock, &oldIrql);
  m_Source.swap(source);
  KeReleaseSpinLock(&m_PumpLock, oldIrql);
}  // the old source goes here, outside the lock

// As in SetSource, the previous sink leaves with the parameter, after the lock is released.
void KsPin::SetSink(std::shared_ptr<WaveSink> sink) {
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_PumpLock, &oldIrql);
  m_Sink.swap(sink);
  KeReleaseSpinLock(&m_PumpLock, oldIrql);
}

// Takes effect at the next pump. There is no range check here, and the lead is still capped at
// half the buffer.
void KsPin::SetLead(ULONG milliseconds) {
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_PumpLock, &oldIrql);
  m_ulLeadMs = milliseconds;
  KeReleaseSpinLock(&m_PumpLock, oldIrql);
}

// A snapshot taken under the pump lock, so the counters come from one consistent moment.
PinStatistics KsPin::Statistics() {
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_PumpLock, &oldIrql);
  PinStatistics statistics = m_Statistics;
  KeReleaseSpinLock(&m_PumpLock, oldIrql);
  return statistics;
}

// --- The host's entry points ---

namespace {

// The filter argument must be a filter, not a pin. On Init failure the half-built pin goes through
// KsClose, so it is undone the same way a failed pin normally is.
NTSTATUS CreatePin(KsObject* filter, const KSPIN_CONNECT* connect, const KSDATAFORMAT* request, bool exact,
                   KsObject** pin) {
  PAGED_CODE();
  if (!pin) return STATUS_INVALID_PARAMETER;
  *pin = nullptr;
  if (!filter || filter->Pin() || !connect || !request) return STATUS_INVALID_PARAMETER;
  if (connect->PinToHandle) return STATUS_NOT_SUPPORTED;  // pins connect to clients only
  // The pool form of new yields null when allocation fails, which is checked next.
  auto* object = new (NonPagedPool, kPinTag) KsPin(filter->Filter(), connect->PinId);
  if (!object) return STATUS_INSUFFICIENT_RESOURCES;
  // This reference is the one the caller gets in *pin, or the one KsClose drops.
  object->NonDelegatingAddRef();
  NTSTATUS status = object->Init(request, exact);
  if (!NT_SUCCESS(status)) {
    KsClose(object);
    return status;
  }
  *pin = object;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS KsCreatePin(KsObject* filter, const KSPIN_CONNECT* connect, const KSDATARANGE* range, KsObject** pin) {
  return CreatePin(filter, connect, range, false, pin);
}

NTSTATUS KsCreatePinWithFormat(KsObject* filter, const KSPIN_CONNECT* connect, const KSDATAFORMAT* format,
                               KsObject** pin) {
  return CreatePin(filter, connect, format, true, pin);
}

// Builds a range admitting just one format. Channels go up to the format's count, and bits and
// rate are pinned. For example, 16-bit stereo at 44100 Hz gives max channels 2, bits 16–16 and
// rate 44100–44100.
KSDATARANGE_AUDIO KsClientRange(const WAVEFORMATEXTENSIBLE& wave) {
  KSDATARANGE_AUDIO range{};
  range.DataRange.FormatSize = sizeof range;
  range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  range.DataRange.SubFormat =
      wave.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? wave.SubFormat : WaveSubtype(wave.Format.wFormatTag);
  range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  range.MaximumChannels = wave.Format.nChannels;
  range.MinimumBitsPerSample = range.MaximumBitsPerSample = ValidBitsOf(wave);
  range.MinimumSampleFrequency = range.MaximumSampleFrequency = wave.Format.nSamplesPerSec;
  return range;
}

// Lays out a KSP_PIN followed by a one-range list, as PinDataIntersection reads it, and sends it
// through KsProperty on the filter.
NTSTATUS KsPinIntersection(KsObject* filter, ULONG pinId, const KSDATARANGE_AUDIO& range,
                           KSDATAFORMAT_WAVEFORMATEXTENSIBLE* format) {
  KSP_PIN property{};
  property.Property.Set = KSPROPSETID_Pin;
  property.Property.Id = KSPROPERTY_PIN_DATAINTERSECTION;
  property.Property.Flags = KSPROPERTY_TYPE_GET;
  property.PinId = pinId;
  // The list's Size counts its header and the single range.
  const KSMULTIPLE_ITEM list{sizeof(KSMULTIPLE_ITEM) + sizeof range, 1};
  std::vector<uint8_t> request(sizeof property + sizeof list + sizeof range);
  std::memcpy(request.data(), &property, sizeof property);
  std::memcpy(request.data() + sizeof property, &list, sizeof list);
  std::memcpy(request.data() + sizeof property + sizeof list, &range, sizeof range);
  *format = KSDATAFORMAT_WAVEFORMATEXTENSIBLE{};
  const KsReply reply =
      KsProperty(filter, request, std::span<uint8_t>(reinterpret_cast<uint8_t*>(format), sizeof *format));
  // A reply shorter than a full extensible data format, such as a plain WAVEFORMATEX one, counts
  // as no match.
  if (NT_SUCCESS(reply.status) && reply.information < sizeof *format) return STATUS_NO_MATCH;
  return reply.status;
}

// The header is followed by 40 bytes for an extensible format or 18 for any other.
std::vector<uint8_t> KsClientDataFormat(const WAVEFORMATEXTENSIBLE& wave) {
  const bool extensible = wave.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
  const size_t waveBytes = extensible ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX);
  KSDATAFORMAT header{};
  header.FormatSize = static_cast<ULONG>(sizeof header + waveBytes);
  header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  header.SubFormat = extensible ? wave.SubFormat : WaveSubtype(wave.Format.wFormatTag);
  header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  WAVEFORMATEXTENSIBLE copy = wave;
  // cbSize 0 keeps readers such as WaveFormatOf from copying past the 18 bytes sent.
  if (!extensible) copy.Format.cbSize = 0;
  std::vector<uint8_t> bytes(header.FormatSize);
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + sizeof header, &copy, waveBytes);
  return bytes;
}

namespace {
// Null for a null object or a filter, so the wrappers below answer their defaults.
KsPin* AsPin(KsObject* object) { return object ? object->Pin() : nullptr; }
}  // namespace

NTSTATUS KsSetPinState(KsObject* pin, KSSTATE state) {
  KsPin* p = AsPin(pin);
  // A filter or null object is refused rather than stepped.
  return p ? p->SetState(state) : STATUS_INVALID_PARAMETER;
}

KSSTATE KsPinState(KsObject* pin) {
  KsPin* p = AsPin(pin);
  // Null objects and filters report KSSTATE_STOP.
  return p ? p->State() : KSSTATE_STOP;
}

WAVEFORMATEXTENSIBLE KsPinFormat(KsObject* pin) {
  KsPin* p = AsPin(pin);
  // Null objects and filters report an all-zero format.
  return p ? p->Format() : WAVEFORMATEXTENSIBLE{};
}

void KsSetPinSource(KsObject* pin, std::shared_ptr<WaveSource> source) {
  if (KsPin* p = AsPin(pin)) p->SetSource(std::move(source));
}

void KsSetPinSink(KsObject* pin, std::shared_ptr<WaveSink> sink) {
  if (KsPin* p = AsPin(pin)) p->SetSink(std::move(sink));
}

void KsSetPinLead(KsObject* pin, ULONG milliseconds) {
  if (KsPin* p = AsPin(pin)) p->SetLead(milliseconds);
}

PinStatistics KsPinStatistics(KsObject* pin) {
  KsPin* p = AsPin(pin);
  // Null objects and filters report zeroed statistics.
  return p ? p->Statistics() : PinStatistics{};
}

}  // namespace qm::portcls
