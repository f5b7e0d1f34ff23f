/*
 * Builds and serves the wave filter for one stream engine of the adapter. Init takes the adapter
 * and that engine, turns the engine's formats into merged KS data ranges, and then builds a fixed
 * descriptor around them: a streaming pin, a bridge pin and one DAC or ADC node. The filter is
 * named after the engine with "Wave" appended. DataRangeIntersection and NewStream check client
 * formats against the engine's own format list. Open streams are counted through AddStreamRef and
 * ReleaseStreamRef, and the destructor waits for that count to reach zero, under the device lock,
 * before FreeAll releases everything.
 */
#include "driver/miniport_wavecyclic.h"

#include <algorithm>
#include <cstring>

#include "driver/device_extension.h"
#include "driver/new_object.h"
#include "driver/topology_properties.h"
#include "platform/kernel/debug.h"

namespace {

// The size of each range this filter builds, and the least FormatSize DataRangeIntersection
// accepts for its own range.
constexpr ULONG kRangeBytes = sizeof(KSDATARANGE_AUDIO);
// The size of the format DataRangeIntersection writes and reports, both for the size query and on
// success.
constexpr ULONG kResultBytes = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);

// The bridge pin's only range: analog audio with no specifier, since no stream data moves over a
// bridge.
const KSDATARANGE kBridgeRange = {{{sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                                    KSDATAFORMAT_SPECIFIER_NONE}}};
// KS pin descriptors take an array of range pointers, not the ranges themselves.
const PKSDATARANGE kBridgeRanges[] = {const_cast<PKSDATARANGE>(&kBridgeRange)};
const KSIDENTIFIER kStreamingInterface[] = {{{{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}}}};
// BuildDescriptor chooses this list or the next by the engine's direction; it reports three
// categories either way.
const GUID kRenderCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_QZENUM};
const GUID kCaptureCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE, KSCATEGORY_QZENUM};

// MajorTarget is the IMiniport pointer the port holds, so the casts go down through
// IMiniportWaveCyclic to the class, adjusting the pointer at each step of the multiple
// inheritance.
CMiniportWaveCyclic* WaveOf(const PCPROPERTY_REQUEST* r) {
  return static_cast<CMiniportWaveCyclic*>(static_cast<IMiniportWaveCyclic*>(static_cast<IMiniport*>(r->MajorTarget)));
}

// The single handler for both private items: it checks the set first, then dispatches on the item
// id.
NTSTATUS PropertyHandlerWaveFilter(PCPROPERTY_REQUEST* request) {
  PAGED_CODE();
  if (!IsEqualGUIDAligned(*request->PropertyItem->Set, KSPROPSETID_PrivateDriver))
    return STATUS_INVALID_DEVICE_REQUEST;
  CMiniportWaveCyclic* miniport = WaveOf(request);
  switch (request->PropertyItem->Id) {
    case PRIVATE_ENDPOINT_INFO: {
      // Only a get is served, and only into a buffer that can hold an EndpointInfo.
      if (!(request->Verb & KSPROPERTY_TYPE_GET) || !request->Value || request->ValueSize < sizeof(EndpointInfo))
        return STATUS_INVALID_DEVICE_REQUEST;
      EndpointInfo info{};
      // The info belongs to the engine this filter was created for.
      NTSTATUS status = miniport->Adapter()->GetEngineInfo(miniport->EngineIndex(), &info);
      if (!NT_SUCCESS(status)) return status;
      // The value is the 32 bytes written, not whatever the caller's buffer held.
      return ReplyFixed(request, &info, sizeof info);
    }
    case PRIVATE_FORMAT_CHECK: {
      // A set must supply a full WAVEFORMATEXTENSIBLE, even for a plain format, because that many
      // bytes are copied next.
      if (!(request->Verb & KSPROPERTY_TYPE_SET) || !request->Value ||
          request->ValueSize < sizeof(WAVEFORMATEXTENSIBLE))
        return STATUS_INVALID_PARAMETER;
      WAVEFORMATEXTENSIBLE format;
      // The checks and the engine's call all work on this local copy of the request.
      std::memcpy(&format, request->Value, sizeof format);
      // Only an extensible request is compared over its cbSize; a plain one by its numbers alone.
      if (format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
          sizeof(WAVEFORMATEX) + size_t{format.Format.cbSize} > request->ValueSize)
        return STATUS_INVALID_PARAMETER;
      // The engine's status is returned to the caller unchanged.
      return miniport->Engine()->IsFormatSupported(&format.Format);
    }
    default:
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

const PCPROPERTY_ITEM kWaveFilterItems[] = {
    {&KSPROPSETID_PrivateDriver, PRIVATE_ENDPOINT_INFO, PCPROPERTY_ITEM_FLAG_GET, PropertyHandlerWaveFilter},
    {&KSPROPSETID_PrivateDriver, PRIVATE_FORMAT_CHECK, PCPROPERTY_ITEM_FLAG_SET, PropertyHandlerWaveFilter},
};
// Two property items, and no methods or events.
const PCAUTOMATION_TABLE kWaveFilterTable = {sizeof(PCPROPERTY_ITEM), 2, kWaveFilterItems, sizeof(PCMETHOD_ITEM), 0,
                                             nullptr, sizeof(PCEVENT_ITEM), 0, nullptr, 0};

// The valid bits of a format.
ULONG ValidBits(const WAVEFORMATEXTENSIBLE& format) {
  // For example, an extensible format with 32-bit containers and 24 valid bits gives 24; plain
  // 16-bit PCM gives 16; an extensible format whose valid bits are 0 falls back to wBitsPerSample.
  return format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.Format.cbSize >= WAVEFORMATEXTENSIBLE_EXTRA &&
                 format.Samples.wValidBitsPerSample
             ? format.Samples.wValidBitsPerSample
             : format.Format.wBitsPerSample;
}

GUID SubFormatOf(const WAVEFORMATEXTENSIBLE& format) {
  // A plain format has no SubFormat field, so one is derived from its format tag.
  return format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? format.SubFormat : WaveSubtype(format.Format.wFormatTag);
}

// Ranges of one subformat, channel count and bits: a range claims every rate between its limits in
// that shape, so each shape gets its own.
bool SameRangeShape(const KSDATARANGE_AUDIO& a, const KSDATARANGE_AUDIO& b) {
  // The rate limits are left out of the comparison, so ranges that differ only in rate can be
  // merged.
  return IsEqualGUIDAligned(a.DataRange.SubFormat, b.DataRange.SubFormat) && a.MaximumChannels == b.MaximumChannels &&
         a.MinimumBitsPerSample == b.MinimumBitsPerSample && a.MaximumBitsPerSample == b.MaximumBitsPerSample;
}

// The rates clients ask a pin for. Two rates a pin offers in one shape share a range only when none
// of these, and no rate the pin offers in another shape, lies between them: a range that spans 16
// and 48 kHz would claim 24 kHz, which the pin refuses when it does not offer it.
constexpr ULONG kCommonRates[] = {8000,  11025, 12000, 16000,  22050,  24000,  32000,  44100,  48000,
                                  64000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000};

// The bounds are exclusive, so the two rates being compared never count. Between 44100 and 48000
// no common rate lies, so the result is false unless the engine offers a rate in that gap; between
// 16000 and 48000, 22050 lies, so the result is true.
bool RateBetween(PSTREAMENGINE engine, ULONG lower, ULONG upper) {
  for (ULONG rate : kCommonRates)
    if (rate > lower && rate < upper) return true;
  // Engine formats of every shape count here; any entry GetFormat fails on is skipped.
  for (ULONG i = 0; i < engine->GetFormatCount(); ++i) {
    EngineFormat format{};
    if (NT_SUCCESS(engine->GetFormat(i, &format)) && format.Format.nSamplesPerSec > lower &&
        format.Format.nSamplesPerSec < upper)
      return true;
  }
  return false;
}

}  // namespace

NTSTATUS CheckWaveDataFormat(PKSDATAFORMAT dataFormat, PSTREAMENGINE engine, WAVEFORMATEXTENSIBLE* wave) {
  // Null arguments, small sizes and non-audio major formats are refused before any byte of the
  // wave format is read.
  if (!dataFormat || !engine || dataFormat->FormatSize <= 81 ||
      !IsEqualGUIDAligned(dataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO))
    return STATUS_INVALID_PARAMETER;
  // The attributes flag enlarges the exact sizes accepted below.
  const bool attributes = (dataFormat->Flags & KSDATAFORMAT_ATTRIBUTES) != 0;
  const ULONG size = dataFormat->FormatSize;
  ULONG offset = 0;
  // The offset of the wave format is chosen from the exact size: either right after the
  // KSDATAFORMAT header or at the DirectSound layout's offset. Any other size is refused.
  if (size == KSDATAFORMAT_WAVEFORMATEX_SIZE + (attributes ? 6 : 0) || size == sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE))
    offset = sizeof(KSDATAFORMAT);
  else if (size == (attributes ? 96u : 90u))
    offset = KSDATAFORMAT_DSOUND_WAVE_OFFSET;
  else
    return STATUS_INVALID_PARAMETER;
  // The wave format must fit the request: its cbSize is the client's word.
  const auto* bytes = reinterpret_cast<const UCHAR*>(dataFormat) + offset;
  WAVEFORMATEX head;
  // Copying the header out avoids reading a possibly unaligned structure in place.
  std::memcpy(&head, bytes, sizeof head);
  const size_t waveBytes = sizeof(WAVEFORMATEX) + size_t{head.cbSize};
  // For example, a cbSize of 22 needs 18 + 22 = 40 bytes after the offset.
  if (waveBytes > size - offset) return STATUS_INVALID_PARAMETER;
  WAVEFORMATEXTENSIBLE format{};
  // At most a WAVEFORMATEXTENSIBLE is copied; any extra bytes the client's cbSize claims are
  // ignored.
  std::memcpy(&format, bytes, std::min(waveBytes, sizeof format));
  // Capping cbSize keeps the later copy of 18 + cbSize bytes inside the structure.
  if (format.Format.cbSize > WAVEFORMATEXTENSIBLE_EXTRA) format.Format.cbSize = WAVEFORMATEXTENSIBLE_EXTRA;
  // The engine rewrites a plain request with its own entry's block size and byte rate (and cbSize
  // 0): that is the format the stream runs, whatever framing the client wrote.
  if (!NT_SUCCESS(engine->IsFormatSupported(&format.Format))) return STATUS_INVALID_PARAMETER;
  if (wave) {
    *wave = WAVEFORMATEXTENSIBLE{};
    // Zeroing first leaves every byte past the client's cbSize at zero.
    std::memcpy(wave, &format, sizeof(WAVEFORMATEX) + size_t{format.Format.cbSize});
  }
  return STATUS_SUCCESS;
}

// The caller's reference comes from NonDelegatingQueryInterface; the class id is not used.
NTSTATUS CreateWaveMiniport(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outerUnknown, POOL_TYPE poolType, ULONG engineIndex) {
  PAGED_CODE();
  if (!unknown) return STATUS_INVALID_PARAMETER;
  *unknown = nullptr;
  auto* miniport = new (poolType, WAVE_MINIPORT_TAG) CMiniportWaveCyclic(outerUnknown, engineIndex);
  if (!miniport) return STATUS_INSUFFICIENT_RESOURCES;
  return miniport->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(unknown));
}

CMiniportWaveCyclic::CMiniportWaveCyclic(PUNKNOWN outerUnknown, ULONG engineIndex)
    : CUnknown(outerUnknown), m_ulEngineIndex(engineIndex) {
  // A notification event that starts signalled, so a destructor that runs with no stream ever
  // opened does not block.
  KeInitializeEvent(&m_AllStreamsClosed, NotificationEvent, TRUE);
}

CMiniportWaveCyclic::~CMiniportWaveCyclic() {
  PAGED_CODE();
  // The device lock is taken before waiting for the streams and held until FreeAll is done.
  DeviceExtension* extension = m_pAdapter ? DeviceExtensionOf(m_pAdapter->GetDeviceObject()) : nullptr;
  if (extension) KeWaitForSingleObject(&extension->deviceLock, Executive, KernelMode, FALSE, nullptr);
  // Returns once ReleaseStreamRef has brought the open-stream count back to zero.
  KeWaitForSingleObject(&m_AllStreamsClosed, Executive, KernelMode, FALSE, nullptr);
  FreeAll();
  if (extension) KeReleaseMutex(&extension->deviceLock, FALSE);
}

// Called by the destructor and by a failed Init. Each pointer is nulled after it is freed, so a
// second call releases nothing twice.
void CMiniportWaveCyclic::FreeAll() {
  if (m_pPort) m_pPort->Release();
  m_pPort = nullptr;
  // The lambda takes the pointer by reference so that it can null the member itself.
  auto free = [](auto*& block) {
    if (block) ExFreePoolWithTag(block, WAVE_MINIPORT_TAG);
    block = nullptr;
  };
  free(m_pDescriptor);
  free(m_pPinDescriptors);
  free(m_pNodeDescriptor);
  free(m_pConnections);
  free(m_pDataRanges);
  free(m_pDataRangePointers);
  free(m_pName);
  // The count goes with the ranges just freed, so it is reset too.
  m_ulDataRangeCount = 0;
  if (m_pEngine) m_pEngine->Release();
  m_pEngine = nullptr;
  if (m_pAdapter) m_pAdapter->Release();
  m_pAdapter = nullptr;
}

NTSTATUS CMiniportWaveCyclic::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  // Each of these three ids is answered with the IMiniportWaveCyclic interface.
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IMiniport) ||
      IsEqualGUIDAligned(iid, IID_IMiniportWaveCyclic))
    return AnswerInterface(object, static_cast<IMiniportWaveCyclic*>(this));
  if (IsEqualGUIDAligned(iid, IID_IMiniportInfo)) return AnswerInterface(object, static_cast<IMiniportInfo*>(this));
  if (IsEqualGUIDAligned(iid, IID_IPowerNotify)) return AnswerInterface(object, static_cast<IPowerNotify*>(this));
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

NTSTATUS CMiniportWaveCyclic::GetDescription(PPCFILTER_DESCRIPTOR* description) {
  if (!description) return STATUS_INVALID_PARAMETER;
  *description = m_pDescriptor;
  // The pointer stays null until a successful Init; FreeAll nulls it again after a failed one.
  return m_pDescriptor ? STATUS_SUCCESS : STATUS_DEVICE_CONFIGURATION_ERROR;
}

NTSTATUS CMiniportWaveCyclic::GetSubdeviceName(PCWSTR* name) {
  if (!name) return STATUS_INVALID_PARAMETER;
  *name = m_pName;
  // Before Init the name is null, and the call still succeeds.
  return STATUS_SUCCESS;
}

void CMiniportWaveCyclic::PowerChangeNotify(POWER_STATE powerState) {
  const ULONG state = static_cast<ULONG>(powerState.DeviceState);
  // A state outside D0 to D3 is ignored, and the previous state is kept.
  if (state >= PowerDeviceD0 && state <= PowerDeviceD3) m_ulPowerState = state;
}

void CMiniportWaveCyclic::AddStreamRef() {
  // The first open stream clears the event, which makes the destructor wait.
  if (InterlockedIncrement(&m_lOpenStreams) == 1) KeClearEvent(&m_AllStreamsClosed);
}

void CMiniportWaveCyclic::ReleaseStreamRef() {
  // The last close sets the event again.
  if (InterlockedDecrement(&m_lOpenStreams) == 0) KeSetEvent(&m_AllStreamsClosed, 0, FALSE);
}

NTSTATUS CMiniportWaveCyclic::MapBridgePin(PULONG value) {
  if (!value || !m_pEngine) return STATUS_INVALID_PARAMETER;
  // For a render engine the streaming terminal is looked for among input terminals, for capture
  // among output terminals.
  const ULONG terminalKind =
      m_pEngine->GetDirection() == ENGINE_DIRECTION_RENDER ? NodeKindInputTerminal : NodeKindOutputTerminal;
  bool found = false;
  // Every node is checked, so when several terminals match, the last one's id is the one reported.
  for (ULONG i = 0; i < m_pEngine->GetNodeCount(); ++i) {
    PTOPONODE node = nullptr;
    if (!NT_SUCCESS(m_pEngine->GetNode(i, &node)) || node->GetKind() != terminalKind) continue;
    // Nodes that do not answer ITopoTerminal leave the ref empty and are skipped.
    InterfaceRef<ITopoTerminal> terminal(node, IID_ITopoTerminal);
    ULONG type = 0;
    if (terminal && NT_SUCCESS(terminal->GetTerminalType(&type)) && type == StreamTypeStream) {
      *value = node->GetId();
      found = true;
    }
  }
  // A render path that ends at a mixer leaves the streaming terminal outside the engine's nodes:
  // the bridge is still that terminal, never whatever id the caller's variable held.
  if (!found) found = static_cast<CStreamEngine*>(m_pEngine)->StreamingTerminalId(value);
  // Without a streaming terminal there is nothing to connect the filter's bridge to.
  return found ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// --- Init ---

NTSTATUS CMiniportWaveCyclic::Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTWAVECYCLIC port) {
  PAGED_CODE();
  // A port is required, and a second Init is refused while the first one's port is still held.
  if (!port) return STATUS_INVALID_PARAMETER;
  if (m_pPort) return STATUS_INVALID_DEVICE_STATE;
  m_pPort = port;
  // This reference is held until FreeAll.
  m_pPort->AddRef();
  m_ulPowerState = PowerDeviceD0;
  m_pAdapter = QueryAs<IAdapterCommon>(unknownAdapter, IID_IAdapterCommon);
  NTSTATUS status = m_pAdapter ? m_pAdapter->GetStreamEngine(m_ulEngineIndex, &m_pEngine) : STATUS_INVALID_PARAMETER;
  // FreeAll releases the engine once, matching this AddRef. On failure the pointer is nulled so
  // FreeAll leaves it alone.
  if (NT_SUCCESS(status)) m_pEngine->AddRef();
  else m_pEngine = nullptr;
  // The ranges must exist before the descriptor, because the streaming pin points at
  // m_pDataRangePointers.
  if (NT_SUCCESS(status)) status = BuildDataRanges();
  if (NT_SUCCESS(status)) status = BuildDescriptor();
  if (NT_SUCCESS(status)) {
    m_pName = static_cast<PWCHAR>(ExAllocatePoolZero(PagedPool, WAVE_NAME_BYTES, WAVE_MINIPORT_TAG));
    WCHAR engineName[ENGINE_NAME_MAX_CHARS + 1] = {};
    status = m_pName ? m_pEngine->GetName(engineName, sizeof engineName) : STATUS_INSUFFICIENT_RESOURCES;
    // For example, an engine named "Speakers" gives the filter name "SpeakersWave".
    if (NT_SUCCESS(status)) status = RtlStringCbPrintfW(m_pName, WAVE_NAME_BYTES, u"%s%s", engineName, u"Wave");
  }
  // Any failure frees the port too, so a later Init finds m_pPort null again.
  if (!NT_SUCCESS(status)) FreeAll();
  return status;
}

NTSTATUS CMiniportWaveCyclic::BuildDataRanges() {
  const ULONG formats = m_pEngine->GetFormatCount();
  // With no formats nothing is allocated, and the empty result is refused further down.
  if (formats) {
    m_pDataRanges =
        static_cast<KSDATARANGE_AUDIO*>(ExAllocatePoolZero(PagedPool, size_t{formats} * kRangeBytes, WAVE_MINIPORT_TAG));
    if (!m_pDataRanges) return STATUS_INSUFFICIENT_RESOURCES;
  }
  // One range per shape and rate first, then neighbouring rates merged.
  ULONG count = 0;
  for (ULONG i = 0; i < formats; ++i) {
    EngineFormat format{};
    if (!NT_SUCCESS(m_pEngine->GetFormat(i, &format))) continue;
    const GUID subFormat = SubFormatOf(format);
    // DSD formats never become ranges of this filter.
    if (IsEqualGUIDAligned(subFormat, KSDATAFORMAT_SUBTYPE_DSD)) continue;
    // A duplicate is written into the slot at count but count does not advance, so the next format
    // overwrites it; count can never exceed formats, so the buffer is large enough.
    KSDATARANGE_AUDIO& range = m_pDataRanges[count];
    range.DataRange.FormatSize = kRangeBytes;
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = subFormat;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = format.Format.nChannels;
    range.MinimumBitsPerSample = range.MaximumBitsPerSample = ValidBits(format);
    range.MinimumSampleFrequency = range.MaximumSampleFrequency = format.Format.nSamplesPerSec;
    bool known = false;
    // A duplicate has the same shape and the same rate. For example, 24 valid bits in a 32-bit
    // container and a plain 24-bit format have the same valid bits, so they count as one range.
    for (ULONG r = 0; r < count && !known; ++r)
      known = SameRangeShape(m_pDataRanges[r], range) && m_pDataRanges[r].MaximumSampleFrequency == range.MaximumSampleFrequency;
    if (!known) ++count;
  }
  // PCM first, then the widest first: a client that takes the first range that fits gets the most
  // channels and bits at the highest rate.
  std::sort(m_pDataRanges, m_pDataRanges + count, [](const KSDATARANGE_AUDIO& a, const KSDATARANGE_AUDIO& b) {
    // PCM ranges sort before every other subformat.
    const bool aPcm = IsEqualGUIDAligned(a.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
    const bool bPcm = IsEqualGUIDAligned(b.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
    if (aPcm != bPcm) return aPcm;
    // Other subformats are ordered by their bytes, which keeps each shape's ranges next to each
    // other.
    if (const int order = std::memcmp(&a.DataRange.SubFormat, &b.DataRange.SubFormat, sizeof(GUID))) return order < 0;
    if (a.MaximumChannels != b.MaximumChannels) return a.MaximumChannels > b.MaximumChannels;
    if (a.MaximumBitsPerSample != b.MaximumBitsPerSample) return a.MaximumBitsPerSample > b.MaximumBitsPerSample;
    // Rates go highest first, so the merge below walks down from each shape's top rate.
    return a.MaximumSampleFrequency > b.MaximumSampleFrequency;
  });
  // Channels and bits alike, the rates in descending order: a rate joins the range before it unless a
  // rate clients ask for lies between them, which the pin does not offer in that shape.
  m_ulDataRangeCount = 0;
  // Example, with stereo 24-bit PCM at 96000, 48000 and 44100: 96000 starts a range. Between 48000
  // and 96000 lie 64000 and 88200, so 48000 starts a new range. 44100 joins it unless the engine
  // offers a rate between 44100 and 48000, giving 44100 to 48000.
  for (ULONG r = 0; r < count; ++r) {
    KSDATARANGE_AUDIO* last = m_ulDataRangeCount ? &m_pDataRanges[m_ulDataRangeCount - 1] : nullptr;
    if (last && SameRangeShape(*last, m_pDataRanges[r]) &&
        !RateBetween(m_pEngine, m_pDataRanges[r].MinimumSampleFrequency, last->MinimumSampleFrequency)) {
      last->MinimumSampleFrequency = m_pDataRanges[r].MinimumSampleFrequency;
      continue;
    }
    // Compacting in place works because m_ulDataRangeCount never passes r, so no unread slot is
    // overwritten.
    m_pDataRanges[m_ulDataRangeCount++] = m_pDataRanges[r];
  }
  // After the sort any PCM range comes first, so slot 0 tells whether one exists.
  if (!m_ulDataRangeCount || !IsEqualGUIDAligned(m_pDataRanges[0].DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
    // A wave filter needs a PCM range: native DSD goes through the low-latency path only, and
    // IEC 61937 streams come beside PCM.
    WCHAR name[ENGINE_NAME_MAX_CHARS + 1] = {};
    m_pEngine->GetName(name, sizeof name);
    DbgPrint("Wave filter of %ws refused: none of its %u formats is PCM\n", name, formats);
    // Init then fails, and FreeAll frees the ranges built so far.
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  m_pDataRangePointers = static_cast<PKSDATARANGE*>(
      ExAllocatePoolZero(PagedPool, size_t{m_ulDataRangeCount} * sizeof(PKSDATARANGE), WAVE_MINIPORT_TAG));
  if (!m_pDataRangePointers) return STATUS_INSUFFICIENT_RESOURCES;
  // Each pointer is to the range's header; its FormatSize tells the size of the full audio range
  // behind it.
  for (ULONG r = 0; r < m_ulDataRangeCount; ++r) m_pDataRangePointers[r] = &m_pDataRanges[r].DataRange;
  return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclic::BuildDescriptor() {
  // Zeroed blocks leave every descriptor field not set below at zero, such as the bridge pin's
  // instance counts.
  auto allocate = [](size_t bytes) { return ExAllocatePoolZero(PagedPool, bytes, WAVE_MINIPORT_TAG); };
  m_pDescriptor = static_cast<PPCFILTER_DESCRIPTOR>(allocate(sizeof(PCFILTER_DESCRIPTOR)));
  m_pPinDescriptors = static_cast<PCPIN_DESCRIPTOR*>(allocate(2 * sizeof(PCPIN_DESCRIPTOR)));
  m_pNodeDescriptor = static_cast<PCNODE_DESCRIPTOR*>(allocate(sizeof(PCNODE_DESCRIPTOR)));
  m_pConnections = static_cast<PCCONNECTION_DESCRIPTOR*>(allocate(2 * sizeof(PCCONNECTION_DESCRIPTOR)));
  // Blocks that were allocated before a failure are freed by FreeAll when Init fails.
  if (!m_pDescriptor || !m_pPinDescriptors || !m_pNodeDescriptor || !m_pConnections)
    return STATUS_INSUFFICIENT_RESOURCES;
  const bool render = m_pEngine->GetDirection() == ENGINE_DIRECTION_RENDER;

  // Pin 0 is the streaming pin: exactly one instance, as a sink, with the engine's ranges.
  PCPIN_DESCRIPTOR& streaming = m_pPinDescriptors[0];
  streaming.MaxGlobalInstanceCount = 1;
  streaming.MaxFilterInstanceCount = 1;
  streaming.MinFilterInstanceCount = 1;
  streaming.KsPinDescriptor.InterfacesCount = 1;
  streaming.KsPinDescriptor.Interfaces = kStreamingInterface;
  streaming.KsPinDescriptor.DataRangesCount = m_ulDataRangeCount;
  streaming.KsPinDescriptor.DataRanges = m_pDataRangePointers;
  streaming.KsPinDescriptor.DataFlow = render ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
  streaming.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
  streaming.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;

  // Pin 1 is the bridge, which connects this filter to the topology filter.
  PCPIN_DESCRIPTOR& bridge = m_pPinDescriptors[1];
  bridge.KsPinDescriptor.DataRangesCount = 1;
  bridge.KsPinDescriptor.DataRanges = kBridgeRanges;
  bridge.KsPinDescriptor.DataFlow = render ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
  bridge.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
  bridge.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;

  *m_pNodeDescriptor = PCNODE_DESCRIPTOR{0, nullptr, render ? &KSNODETYPE_DAC : &KSNODETYPE_ADC, nullptr};
  // Node 0's pin 1 is its input and pin 0 its output. Render runs from filter pin 0 through the
  // DAC to the bridge at pin 1; capture runs from the bridge through the ADC to filter pin 0.
  if (render) {
    m_pConnections[0] = {PCFILTER_NODE, 0, 0, 1};
    m_pConnections[1] = {0, 0, PCFILTER_NODE, 1};
  } else {
    m_pConnections[0] = {PCFILTER_NODE, 1, 0, 1};
    m_pConnections[1] = {0, 0, PCFILTER_NODE, 0};
  }
  PCFILTER_DESCRIPTOR& d = *m_pDescriptor;
  d.Version = 0;
  d.AutomationTable = &kWaveFilterTable;
  d.PinSize = sizeof(PCPIN_DESCRIPTOR);
  d.PinCount = 2;
  d.Pins = m_pPinDescriptors;
  d.NodeSize = sizeof(PCNODE_DESCRIPTOR);
  d.NodeCount = 1;
  d.Nodes = m_pNodeDescriptor;
  d.ConnectionCount = 2;
  d.Connections = m_pConnections;
  // These counts match the fixed arrays allocated above and the three-entry category lists.
  d.CategoryCount = 3;
  d.Categories = render ? kRenderCategories : kCaptureCategories;
  return STATUS_SUCCESS;
}

// --- Formats ---

NTSTATUS CMiniportWaveCyclic::DataRangeIntersection(ULONG, PKSDATARANGE clientRange, PKSDATARANGE myRange,
                                                    ULONG outputLength, PVOID resultantFormat,
                                                    PULONG resultantFormatLength) {
  PAGED_CODE();
  if (!clientRange || !myRange || !resultantFormatLength || !m_pEngine) return STATUS_INVALID_PARAMETER;
  // A range that is not audio gets no match, so the port can go on to its next range.
  if (!IsEqualGUIDAligned(clientRange->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) return STATUS_NO_MATCH;
  bool subFormatKnown = false;
  // The client's subformat must be one the engine offers in some shape.
  for (ULONG i = 0; i < m_pEngine->GetFormatCount() && !subFormatKnown; ++i) {
    EngineFormat format{};
    subFormatKnown = NT_SUCCESS(m_pEngine->GetFormat(i, &format)) &&
                     IsEqualGUIDAligned(SubFormatOf(format), clientRange->SubFormat);
  }
  if (!subFormatKnown) return STATUS_NO_MATCH;
  // Ranges with the DirectSound specifier are refused outright.
  if (IsEqualGUIDAligned(clientRange->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) return STATUS_NOT_SUPPORTED;
  // A zero length is a size query: it is answered with the needed size before any range is
  // compared.
  if (outputLength == 0) {
    *resultantFormatLength = kResultBytes;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (outputLength < kResultBytes) return STATUS_BUFFER_TOO_SMALL;
  // This filter's own ranges are all audio ranges of kRangeBytes; anything shorter gets no match.
  if (myRange->FormatSize < kRangeBytes) return STATUS_NO_MATCH;
  const auto* mine = reinterpret_cast<const KSDATARANGE_AUDIO*>(myRange);

  KSDATAFORMAT_WAVEFORMATEXTENSIBLE result{};
  WAVEFORMATEXTENSIBLE& wave = result.WaveFormatExt;
  wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  wave.Format.cbSize = WAVEFORMATEXTENSIBLE_EXTRA;
  // A GUID_NULL specifier carries no audio limits, so this filter's range maximums are used
  // instead.
  const bool specified = !IsEqualGUIDAligned(clientRange->Specifier, GUID_NULL);
  if (specified) {
    if (clientRange->FormatSize < kRangeBytes) return STATUS_INVALID_PARAMETER;
    const auto* client = reinterpret_cast<const KSDATARANGE_AUDIO*>(clientRange);
    // Disjoint rates or bits give no match: a client at 8000 to 22050 against this range at 44100
    // to 48000 fails the first test. Channels are not compared here; the smaller maximum is taken
    // below.
    if (client->MinimumSampleFrequency > mine->MaximumSampleFrequency ||
        mine->MinimumSampleFrequency > client->MaximumSampleFrequency ||
        client->MinimumBitsPerSample > mine->MaximumBitsPerSample ||
        mine->MinimumBitsPerSample > client->MaximumBitsPerSample)
      return STATUS_NO_MATCH;
    if (!resultantFormat) return STATUS_INVALID_PARAMETER;
    result.DataFormat = *clientRange;
    wave.Format.nChannels = static_cast<USHORT>(std::min(client->MaximumChannels, mine->MaximumChannels));
    wave.Format.nSamplesPerSec = std::min(client->MaximumSampleFrequency, mine->MaximumSampleFrequency);
    // wBitsPerSample is left at zero here; the engine's format fills it in below.
    wave.Samples.wValidBitsPerSample = static_cast<USHORT>(std::min(client->MaximumBitsPerSample, mine->MaximumBitsPerSample));
    wave.SubFormat = clientRange->SubFormat;
  } else {
    if (!resultantFormat) return STATUS_INVALID_PARAMETER;
    result.DataFormat = mine->DataRange;
    wave.Format.nChannels = static_cast<USHORT>(mine->MaximumChannels);
    wave.Format.nSamplesPerSec = mine->MaximumSampleFrequency;
    wave.Format.wBitsPerSample = static_cast<USHORT>(mine->MaximumBitsPerSample);
    wave.Samples.wValidBitsPerSample = wave.Format.wBitsPerSample;
    // For example, 2 channels of 24 bits give a block of 6 bytes, and at 48000 Hz that is 288000
    // bytes per second.
    wave.Format.nBlockAlign = static_cast<USHORT>(wave.Format.nChannels * wave.Format.wBitsPerSample / 8);
    wave.Format.nAvgBytesPerSec = wave.Format.nSamplesPerSec * wave.Format.nBlockAlign;
    wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  }
  // The engine's own format of those values replaces the wave format.
  bool matched = false;
  // The first engine format whose channels, rate, valid bits and subformat all match wins, and its
  // full wave format, container size and block align included, replaces the one built above.
  for (ULONG i = 0; i < m_pEngine->GetFormatCount() && !matched; ++i) {
    EngineFormat format{};
    if (!NT_SUCCESS(m_pEngine->GetFormat(i, &format))) continue;
    matched = format.Format.nChannels == wave.Format.nChannels &&
              format.Format.nSamplesPerSec == wave.Format.nSamplesPerSec &&
              ValidBits(format) == wave.Samples.wValidBitsPerSample &&
              IsEqualGUIDAligned(SubFormatOf(format), wave.SubFormat);
    if (matched) wave = format;
  }
  if (!matched) return STATUS_NO_MATCH;
  result.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  // A client that specified a format gets the block size as SampleSize; the wildcard case gets 0.
  result.DataFormat.SampleSize = specified ? wave.Format.nBlockAlign : 0;
  result.DataFormat.FormatSize = kResultBytes;
  // Exactly kResultBytes are written, which the check against outputLength has already allowed.
  std::memcpy(resultantFormat, &result, kResultBytes);
  *resultantFormatLength = kResultBytes;
  return STATUS_SUCCESS;
}

// --- Streams ---

NTSTATUS CMiniportWaveCyclic::NewStream(IMiniportWaveCyclicStream** stream, PUNKNOWN outerUnknown, POOL_TYPE,
                                        ULONG pin, BOOLEAN capture, PKSDATAFORMAT dataFormat, IDmaChannel** dmaChannel,
                                        IServiceGroup** serviceGroup) {
  PAGED_CODE();
  // The out pointers are cleared first, so every failure leaves them null.
  if (!stream || !dmaChannel || !serviceGroup) return STATUS_INVALID_PARAMETER;
  *stream = nullptr;
  *dmaChannel = nullptr;
  *serviceGroup = nullptr;
  // While StreamOpen reports a stream, a new one is refused.
  if (StreamOpen()) return STATUS_INSUFFICIENT_RESOURCES;
  // The format is only checked here; the stream's Init receives the client's dataFormat itself.
  NTSTATUS status = CheckWaveDataFormat(dataFormat, m_pEngine, nullptr);
  if (!NT_SUCCESS(status)) return status;
  auto* created = NewCountedObject<CMiniportWaveCyclicStream>(NonPagedPool, WAVE_MINIPORT_TAG, outerUnknown);
  if (!created) return STATUS_INSUFFICIENT_RESOURCES;
  PSERVICEGROUP group = nullptr;
  status = created->Init(this, pin, capture, dataFormat, m_pEngine, &group);
  // One object serves as both the stream and the DMA channel. The stream pointer takes the
  // object's own reference and the DMA channel gets an extra one, so each out pointer holds a
  // reference of its own.
  if (NT_SUCCESS(status)) {
    *stream = static_cast<IMiniportWaveCyclicStream*>(created);
    *dmaChannel = static_cast<IDmaChannel*>(created);
    (*dmaChannel)->AddRef();
    *serviceGroup = group;  // Init's reference
    return STATUS_SUCCESS;
  }
  // On failure the group's reference from Init is dropped, and the created object is released.
  if (group) group->Release();
  created->NonDelegatingRelease();
  return status;
}
