/*
 * Runs the software processing of one stream direction and manages its port-class wave subdevice.
 * Init creates the node, format, client and object lists, the name buffer and a callback object
 * named after the engine's address, and AddFormat and AddNode fill them. GetTypeIndex derives the
 * stream type from the topology terminals, which picks the name and, for headphone-like render
 * outputs, the two-channel format list. RegisterConnection installs or removes the wave subdevice
 * to follow jack state, serialised by a mutex. ProcessBuffer, at dispatch level under the spin
 * lock, cuts a block into chunks, converts PCM to per-channel floats, runs the process nodes and
 * both object lists, then converts back.
 */
#include "driver/stream_engine.h"

#include <algorithm>

#include "driver/new_object.h"
#include "platform/dsp/convert.h"
#include "platform/dsp/vector.h"

namespace {

// One chunk, interleaved, at the largest channel count: the staging area for conversion before
// deinterleaving or after interleaving.
constexpr size_t kWorkBufferBytes = size_t{ENGINE_CHUNK_FRAMES} * ENGINE_MAX_CHANNELS * sizeof(float);
// One chunk of one channel; each of the ENGINE_MAX_CHANNELS buffers has this size.
constexpr size_t kChannelBufferBytes = size_t{ENGINE_CHUNK_FRAMES} * sizeof(float);
// Fifty characters plus the terminator for the formatted callback name.
constexpr ULONG kCallbackNameChars = 51;

// Stream types whose render engines take two channels only (when they have two-channel formats).
bool StereoOnlyType(ULONG type) {
  // Used by UsesStereoList to decide which format list a render engine offers.
  return type == StreamTypeHeadphones || type == StreamTypeSpdif || type == StreamTypeHeadSet ||
         type == StreamTypeFrontHeadphones;
}

// The item at index of a list, or null.
PVOID ItemAt(CPointerList* list, ULONG index) {
  PVOID item = nullptr;
  // A null list or an index past the end both give null.
  return list && list->GetAt(index, &item) ? item : nullptr;
}

// Calls visit(item) for every item in order until it returns false.
template <typename Visit>
void ForEach(CPointerList* list, Visit visit) {
  if (!list) return;
  POINTER_LIST_POSITION position = list->GetHeadPosition();
  PVOID item;
  while (list->GetNext(&position, &item))
    if (!visit(item)) return;
}

// The terminal type of a node that answers interface I (ITopoTerminal or ITopoTypeSelect); 0 when none.
template <typename I>
bool TypeOf(PTOPONODE node, REFIID iid, PULONG type) {
  // Gives false when the node does not answer the interface or the query fails; the reference is
  // released before returning, and *type is meaningful only on true.
  I* terminal = QueryAs<I>(node, iid);
  if (!terminal) return false;
  NTSTATUS status = terminal->GetTerminalType(type);
  terminal->Release();
  return NT_SUCCESS(status);
}

}  // namespace

NTSTATUS CreateAddressCallback(PCWSTR nameFormat, const void* address, PCALLBACK_OBJECT* object) {
  WCHAR name[kCallbackNameChars];
  // The engine's address is formatted into the name, so each engine gets its own callback object.
  RtlStringCchPrintfW(name, kCallbackNameChars, nameFormat, address);
  UNICODE_STRING text;
  RtlInitUnicodeString(&text, name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  // Creates the callback object, or opens it if it already exists, and allows several
  // registrations on it.
  return ExCreateCallback(object, &attributes, TRUE, TRUE);
}

// Indexed by the stream type that GetTypeIndex returns, so the order must match the type
// constants.
const PCWSTR StreamNameTable[STREAM_NAME_COUNT] = {
    u"Stream", u"SPK",   u"HP",        u"SPDIF",     u"HDMI",    u"DisplayPort",  u"Line",
    u"Mic",    u"Aux",   u"CD",        u"Video",     u"FMic",    u"Telephone",    u"HandSet",
    u"HeadSet", u"Speakerphone", u"StereoMix", u"FHP", u"Rec"};

ULONG WaveFormatType(const WAVEFORMATEXTENSIBLE* format) {
  // For an extensible format the tag is taken from the subformat GUID's first field; callers keep
  // only its low 16 bits.
  return format->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? format->SubFormat.Data1 : format->Format.wFormatTag;
}

// --- Conversions ---

bool ConvertPcmToFloat(const void* data, float* const* channels, float* work, ULONG frames,
                       const WAVEFORMATEXTENSIBLE* format) {
  // Conversion works on the interleaved sample count: 480 frames of 16-bit stereo are 960 samples
  // in 1920 bytes.
  const size_t samples = size_t{frames} * format->Format.nChannels;
  switch (format->Format.wBitsPerSample) {
    case 16: qm::dsp::ConvertS16ToFloat(static_cast<const int16_t*>(data), work, samples); break;
    case 24: qm::dsp::ConvertS24PackedToFloat(static_cast<const uint8_t*>(data), work, samples); break;
    case 32: qm::dsp::ConvertS32ToFloat(static_cast<const int32_t*>(data), work, samples); break;
    // Any other width converts nothing and leaves the channel buffers as they were.
    default: return false;
  }
  qm::dsp::Deinterleave(work, format->Format.nChannels, frames, channels);
  return true;
}

bool ConvertFloatToPcm(void* data, const float* const* channels, float* work, ULONG frames,
                       const WAVEFORMATEXTENSIBLE* format) {
  const ULONG bits = format->Format.wBitsPerSample;
  // The width is checked before interleaving, so an unsupported width writes nothing to work or
  // data.
  if (bits != 16 && bits != 24 && bits != 32) return false;
  const size_t samples = size_t{frames} * format->Format.nChannels;
  qm::dsp::Interleave(channels, format->Format.nChannels, frames, work);
  switch (bits) {
    case 16: qm::dsp::ConvertFloatToS16(work, static_cast<int16_t*>(data), samples); break;
    case 24: qm::dsp::ConvertFloatToS24Packed(work, static_cast<uint8_t*>(data), samples); break;
    // Only 32 bits can reach here, because of the check above.
    default: qm::dsp::ConvertFloatToS32(work, static_cast<int32_t*>(data), samples); break;
  }
  return true;
}

// --- Construction and lists ---

CStreamEngine::CStreamEngine(PUNKNOWN outerUnknown, ULONG constructionValue)
    : CUnknown(outerUnknown), m_ulConstructionValue(constructionValue) {}

CStreamEngine::~CStreamEngine() {
  DeleteCountedList(m_pProcessNodes);
  // Each channel buffer is freed on its own before the pointer array, since AllocateBuffers may
  // have filled only some of them.
  if (m_pChannelBuffers) {
    for (ULONG i = 0; i < ENGINE_MAX_CHANNELS; ++i)
      if (m_pChannelBuffers[i]) ExFreePoolWithTag(m_pChannelBuffers[i], STREAM_ENGINE_TAG);
    ExFreePoolWithTag(m_pChannelBuffers, STREAM_ENGINE_TAG);
  }
  if (m_pWorkBuffer) ExFreePoolWithTag(m_pWorkBuffer, STREAM_ENGINE_TAG);
  DeleteCountedList(m_pNodes);
  DeleteRecordList(m_pFormats);
  DeleteRecordList(m_pStereoFormats);
  // The USB stream empties its client lists itself (from its own threads); wait for it.
  for (CPointerList* clients : {m_pRegisteredClients, m_pAcquiredClients, m_pStartedClients}) {
    if (!clients) continue;
    LARGE_INTEGER interval;
    // A negative interval is relative, in 100 ns units: 50 ms between checks.
    interval.QuadPart = -50 * 10000;
    while (!clients->IsEmpty()) KeDelayExecutionThread(KernelMode, FALSE, &interval);
    ExFreePoolWithTag(clients, STREAM_ENGINE_TAG);
  }
  // The objects leave their lists under the spin lock and are released after it (a release may
  // free paged memory).
  CPointerList* objects[2] = {m_pObjects1, m_pObjects2};
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_SpinLock, &oldIrql);
  m_pObjects1 = nullptr;
  m_pObjects2 = nullptr;
  KeReleaseSpinLock(&m_SpinLock, oldIrql);
  for (CPointerList* list : objects) DeleteCountedList(list);
  if (m_pName) ExFreePoolWithTag(m_pName, STREAM_ENGINE_TAG);
  if (m_pCallbackObject) ObDereferenceObject(m_pCallbackObject);
  if (m_pWavePort) m_pWavePort->Release();
  // Releases the topology port only if this engine still counts a reference on it.
  DropTopologyReference();
}

NTSTATUS CStreamEngine::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  // Only IUnknown and IStreamEngine are answered here; any other interface goes to the base.
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IStreamEngine))
    return AnswerInterface(object, static_cast<IStreamEngine*>(this));
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

NTSTATUS CStreamEngine::Init(ULONG direction) {
  PAGED_CODE();
  // Non-null m_pNodes means Init already succeeded; a second call is refused and nothing is
  // replaced.
  if (m_pNodes) return STATUS_INVALID_DEVICE_STATE;
  m_ulDirection = direction;
  CPointerList** lists[] = {&m_pProcessNodes,    &m_pNodes,           &m_pFormats,
                            &m_pRegisteredClients, &m_pAcquiredClients, &m_pStartedClients,
                            &m_pObjects1,        &m_pObjects2,        &m_pStereoFormats};
  NTSTATUS status = STATUS_SUCCESS;
  // Every list is tried even after a failure, so the cleanup below frees whatever was made; the
  // lists are non-paged because ProcessBuffer reads them at dispatch level.
  for (CPointerList** list : lists)
    if (!(*list = NewPointerList(NonPagedPool, STREAM_ENGINE_TAG))) status = STATUS_INSUFFICIENT_RESOURCES;
  if (NT_SUCCESS(status)) {
    // Zeroed, so GetName before any SetName yields an empty string; paged, since SetName and
    // GetName run only at passive level.
    m_pName = static_cast<PWCHAR>(
        ExAllocatePoolZero(PagedPool, (ENGINE_NAME_MAX_CHARS + 1) * sizeof(WCHAR), STREAM_ENGINE_TAG));
    if (!m_pName) status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (NT_SUCCESS(status)) {
    status = CreateAddressCallback(u"\\Callback\\StreamEngineAddr%p", this, &m_pCallbackObject);
  }
  // Set up even on failure, because the destructor takes this lock unconditionally.
  KeInitializeSpinLock(&m_SpinLock);
  if (!NT_SUCCESS(status)) {
    for (CPointerList** list : lists) {
      // The lists are still empty here, so a plain pool free is enough.
      if (*list) ExFreePoolWithTag(*list, STREAM_ENGINE_TAG);
      *list = nullptr;
    }
    if (m_pName) ExFreePoolWithTag(m_pName, STREAM_ENGINE_TAG);
    m_pName = nullptr;
    m_pCallbackObject = nullptr;
  }
  return status;
}

NTSTATUS CStreamEngine::AddFormat(const EngineFormat* format) {
  if (!format) return STATUS_INVALID_PARAMETER;
  if (!m_pFormats) return STATUS_UNSUCCESSFUL;
  const WAVEFORMATEX& f = format->Format;
  // A PCM record, plain or extensible, must have a block alignment of channels times bytes per
  // sample, e.g. 2 × 24 bits gives 6, because FramesIn and the conversions rely on it.
  if ((WaveFormatType(format) & 0xFFFF) == WAVE_FORMAT_PCM) {
    const bool wholeBytes = f.wBitsPerSample != 0 && f.wBitsPerSample % 8 == 0;
    if (f.nBlockAlign == 0 || !wholeBytes || f.nBlockAlign != ULONG{f.nChannels} * (f.wBitsPerSample / 8u)) {
      DbgPrint("AddFormat: PCM block alignment %u does not fit %u channels of %u bits\n", f.nBlockAlign, f.nChannels,
               f.wBitsPerSample);
      return STATUS_INVALID_PARAMETER;
    }
  }
  // Each list gets its own copy, so each can free its records independently.
  auto copy = [&]() -> PVOID {
    auto* record = static_cast<EngineFormat*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(EngineFormat), STREAM_ENGINE_TAG));
    if (record) *record = *format;
    return record;
  };
  PVOID record = copy();
  if (!record || !m_pFormats->AddTail(record)) {
    if (record) ExFreePoolWithTag(record, STREAM_ENGINE_TAG);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // A two-channel format also goes into the stereo list; if that fails, the main record stays
  // listed and the error is still returned.
  if (f.nChannels == 2) {
    PVOID stereo = copy();
    if (!stereo || !m_pStereoFormats->AddTail(stereo)) {
      if (stereo) ExFreePoolWithTag(stereo, STREAM_ENGINE_TAG);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::AddNode(PTOPONODE node) {
  if (!node) return STATUS_INVALID_PARAMETER;
  if (!m_pNodes) return STATUS_UNSUCCESSFUL;
  const ULONG id = node->GetId();
  bool listed = false;
  // Nodes are matched by id: one already listed returns success without a second entry.
  ForEach(m_pNodes, [&](PVOID item) {
    listed = static_cast<PTOPONODE>(item)->GetId() == id;
    return !listed;
  });
  if (listed) return STATUS_SUCCESS;
  NTSTATUS status = AddCountedItem(m_pNodes, node);
  if (!NT_SUCCESS(status)) return status;
  InterfaceRef<IProcessNode> process(node, IID_IProcessNode);
  // Only nodes that also answer IProcessNode are run by ProcessNodesFloat; the query's own
  // reference is dropped when process goes out of scope.
  return process ? AddCountedItem(m_pProcessNodes, process.get()) : STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::AddProcessNode(PPROCESSNODE node) { return AddCountedItem(m_pProcessNodes, node); }

NTSTATUS CStreamEngine::AllocateBuffers() {
  // Only the missing pieces are allocated, so a call after a partial failure completes the set
  // without leaking.
  if (!m_pWorkBuffer)
    m_pWorkBuffer = static_cast<float*>(ExAllocatePoolWithTag(NonPagedPool, kWorkBufferBytes, STREAM_ENGINE_TAG));
  if (!m_pChannelBuffers)
    m_pChannelBuffers = static_cast<float**>(
        ExAllocatePoolZero(NonPagedPool, ENGINE_MAX_CHANNELS * sizeof(float*), STREAM_ENGINE_TAG));
  if (!m_pWorkBuffer || !m_pChannelBuffers) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG i = 0; i < ENGINE_MAX_CHANNELS; ++i) {
    if (!m_pChannelBuffers[i])
      m_pChannelBuffers[i] =
          static_cast<float*>(ExAllocatePoolZero(NonPagedPool, kChannelBufferBytes, STREAM_ENGINE_TAG));
    if (!m_pChannelBuffers[i]) status = STATUS_INSUFFICIENT_RESOURCES;
  }
  return status;
}

// --- Names, types, formats, nodes ---

ULONG CStreamEngine::GetTypeIndex() {
  ULONG result = 0;
  // Capture: with terminals S/PDIF, S/PDIF the result is "Rec"; with S/PDIF, Mic it is Mic; with
  // Mic, S/PDIF or Mic, Line it is "Rec"; with a single S/PDIF it is S/PDIF.
  if (m_ulDirection != ENGINE_DIRECTION_RENDER) {
    // S/PDIF counts only while nothing else feeds the engine: a later terminal of another type
    // replaces it and it no longer counts towards "Rec".
    ULONG leadingSpdif = 0;
    ULONG counted = 0;
    bool other = false;
    ForEach(m_pNodes, [&](PVOID item) {
      auto* node = static_cast<PTOPONODE>(item);
      ULONG type = 0;
      if (node->GetKind() != NodeKindInputTerminal || !TypeOf<ITopoTerminal>(node, IID_ITopoTerminal, &type) ||
          type == 0)
        return true;
      if (other) {
        ++counted;
      } else if (type == StreamTypeSpdif) {
        ++leadingSpdif;
        result = type;
      } else {
        other = true;
        counted = 1;
        result = type;
      }
      return true;
    });
    if (!other) counted = leadingSpdif;
    if (counted >= 2) result = StreamTypeRecord;
  } else {
    // Render: the first type-select node decides and stops the walk; otherwise the last output
    // terminal with a type decides.
    ForEach(m_pNodes, [&](PVOID item) {
      auto* node = static_cast<PTOPONODE>(item);
      ULONG type = 0;
      if (node->GetKind() == NodeKindTypeSelect && TypeOf<ITopoTypeSelect>(node, IID_ITopoTypeSelect, &type)) {
        result = type;
        return false;
      }
      if (node->GetKind() == NodeKindOutputTerminal && TypeOf<ITopoTerminal>(node, IID_ITopoTerminal, &type))
        result = type;
      return true;
    });
  }
  // No caller may index past the table or its counters.
  return result < STREAM_NAME_COUNT ? result : StreamTypeStream;
}

NTSTATUS CStreamEngine::SetName(PCWSTR name) {
  PAGED_CODE();
  if (!name) return STATUS_INVALID_PARAMETER;
  if (!m_pName) return STATUS_UNSUCCESSFUL;
  size_t length = 0;
  // With a limit of max + 1 characters, a name longer than ENGINE_NAME_MAX_CHARS has no terminator
  // within range and is refused rather than cut.
  if (!NT_SUCCESS(RtlStringCchLengthW(name, ENGINE_NAME_MAX_CHARS + 1, &length))) return STATUS_INVALID_PARAMETER;
  return RtlStringCchCopyW(m_pName, ENGINE_NAME_MAX_CHARS + 1, name);
}

NTSTATUS CStreamEngine::GetName(PWSTR buffer, ULONG bufferBytes) {
  PAGED_CODE();
  if (!buffer || bufferBytes < sizeof(WCHAR)) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = RtlStringCbCopyW(buffer, bufferBytes, m_pName ? m_pName : u"");
  // A cut copy is cleared, so the caller never sees a partial name.
  if (status == STATUS_BUFFER_OVERFLOW) {
    buffer[0] = 0;
    return STATUS_BUFFER_TOO_SMALL;
  }
  return status;
}

bool CStreamEngine::UsesStereoList() {
  // Headphone-like outputs offer their two-channel formats; one that has none (a mono headset)
  // offers the formats it has rather than none at all.
  return m_ulDirection == ENGINE_DIRECTION_RENDER && StereoOnlyType(GetTypeIndex()) && m_pStereoFormats &&
         m_pStereoFormats->GetCount() != 0;
}

ULONG CStreamEngine::GetFormatCount() {
  // GetFormatCount, GetFormat and IsFormatSupported choose the list the same way, so their indices
  // and answers agree.
  CPointerList* list = UsesStereoList() ? m_pStereoFormats : m_pFormats;
  return list ? list->GetCount() : 0;
}

NTSTATUS CStreamEngine::GetFormat(ULONG index, EngineFormat* format) {
  CPointerList* list = UsesStereoList() ? m_pStereoFormats : m_pFormats;
  if (!list) return STATUS_UNSUCCESSFUL;
  if (!format) return STATUS_INVALID_PARAMETER;
  auto* record = static_cast<const EngineFormat*>(ItemAt(list, index));
  if (!record) return STATUS_INVALID_PARAMETER;
  *format = *record;
  return STATUS_SUCCESS;
}

ULONG CStreamEngine::GetNodeCount() { return m_pNodes ? m_pNodes->GetCount() : 0; }

NTSTATUS CStreamEngine::GetNode(ULONG index, PTOPONODE* node) {
  if (!node) return STATUS_INVALID_PARAMETER;
  *node = nullptr;
  if (!m_pNodes) return STATUS_UNSUCCESSFUL;
  *node = static_cast<PTOPONODE>(ItemAt(m_pNodes, index));
  return *node ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS CStreamEngine::IsFormatSupported(PWAVEFORMATEX format) {
  if (!format) return STATUS_INVALID_PARAMETER;
  CPointerList* list = UsesStereoList() ? m_pStereoFormats : m_pFormats;
  if (!list) return STATUS_NO_MATCH;
  NTSTATUS status = STATUS_NO_MATCH;
  if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    // The client's cbSize says how much to compare; more than the record holds is no format of ours.
    const size_t bytes = sizeof(WAVEFORMATEX) + size_t{format->cbSize};
    if (bytes > sizeof(EngineFormat)) return STATUS_NO_MATCH;
    ForEach(list, [&](PVOID item) {
      if (std::memcmp(item, format, bytes) == 0) status = STATUS_SUCCESS;
      return status != STATUS_SUCCESS;
    });
    return status;
  }
  // A plain format matches on channels, rate, bits and the record's tag; on a match the caller's
  // format is rewritten from the record, with the plain tag and cbSize 0.
  ForEach(list, [&](PVOID item) {
    auto* entry = static_cast<const EngineFormat*>(item);
    const USHORT tag = static_cast<USHORT>(entry->SubFormat.Data1);
    if (entry->Format.nChannels != format->nChannels || entry->Format.nSamplesPerSec != format->nSamplesPerSec ||
        entry->Format.wBitsPerSample != format->wBitsPerSample || tag != format->wFormatTag)
      return true;
    std::memcpy(format, &entry->Format, offsetof(WAVEFORMATEX, cbSize));
    format->wFormatTag = tag;
    format->cbSize = 0;
    status = STATUS_SUCCESS;
    return false;
  });
  return status;
}

// --- Callbacks ---

NTSTATUS CStreamEngine::RegisterCallback(PCALLBACK_FUNCTION callbackRoutine, PVOID context, PVOID* registration) {
  // Registrations attach to the engine's own named callback object.
  return RegisterOnCallbackObject(m_pCallbackObject, callbackRoutine, context, registration);
}

NTSTATUS CStreamEngine::UnregisterCallback(PVOID registration) {
  // A null registration is accepted and does nothing.
  if (registration) ExUnregisterCallback(registration);
  return STATUS_SUCCESS;
}

// --- The wave subdevice ---

NTSTATUS CStreamEngine::SetMiniportCreator(PFNCREATEWAVEMINIPORT creator, REFCLSID portClassId) {
  if (!creator) return STATUS_NO_SUCH_DEVICE;
  m_pfnCreateMiniport = creator;
  m_PortClassId = portClassId;
  return STATUS_SUCCESS;
}

void CStreamEngine::DropTopologyReference() {
  // The pointer is kept after the reference is dropped, so RegisterConnection can count it again
  // later.
  if (m_pTopologyPort && m_bTopologyPortCounted) m_pTopologyPort->Release();
  m_bTopologyPortCounted = false;
}

NTSTATUS CStreamEngine::SetPort(PUNKNOWN topologyPort, PUNKNOWN topologyMiniport) {
  if (!topologyPort || !topologyMiniport) return STATUS_NO_SUCH_DEVICE;
  PMINIPORTINFO info = QueryAs<IMiniportInfo>(topologyMiniport, IID_IMiniportInfo);
  // The info pointer is kept without a reference of its own.
  if (info) info->Release();  // the topology port keeps the miniport
  // The new reference is taken before the old one is dropped, so passing the same port again
  // cannot free it in between.
  topologyPort->AddRef();
  DropTopologyReference();
  m_pTopologyPort = topologyPort;
  m_bTopologyPortCounted = true;
  m_pTopologyInfo = info;
  return STATUS_SUCCESS;
}

bool CStreamEngine::IsConnected() {
  // Connected when any terminal of this direction's kind with a nonzero type has no jack records,
  // zero jacks, or a jack whose low byte reports connection; the walk stops at the first.
  const ULONG terminalKind = m_ulDirection == ENGINE_DIRECTION_RENDER ? NodeKindOutputTerminal : NodeKindInputTerminal;
  bool connected = false;
  ForEach(m_pNodes, [&](PVOID item) {
    auto* node = static_cast<PTOPONODE>(item);
    if (node->GetKind() != terminalKind) return true;
    PTOPOTERMINAL terminal = QueryAs<ITopoTerminal>(node, IID_ITopoTerminal);
    if (!terminal) return true;
    ULONG type = 0;
    ULONG jackCount = 0;
    if (NT_SUCCESS(terminal->GetTerminalType(&type)) && type != 0) {
      if (!NT_SUCCESS(terminal->GetJackCount(&jackCount, 0)) || jackCount == 0) {
        connected = true;  // no jack records: always connected
      } else if (jackCount <= 0xFFFFFFFFu / sizeof(JackRecord)) {
        const ULONG bytes = jackCount * static_cast<ULONG>(sizeof(JackRecord));
        auto* jacks = static_cast<JackRecord*>(ExAllocatePoolWithTag(PagedPool, bytes, STREAM_ENGINE_TAG));
        // If the allocation or GetJacks fails, this terminal counts as not connected.
        if (jacks && NT_SUCCESS(terminal->GetJacks(bytes, jacks, 0)))
          for (ULONG i = 0; i < jackCount && !connected; ++i) connected = (jacks[i].IsConnected & 0xFF) != 0;
        if (jacks) ExFreePoolWithTag(jacks, STREAM_ENGINE_TAG);
      }
    }
    terminal->Release();
    return !connected;
  });
  return connected;
}

NTSTATUS CStreamEngine::InstallWaveSubdevice(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN adapter) {
  PADAPTERCOMMON adapterCommon = QueryAs<IAdapterCommon>(adapter, IID_IAdapterCommon);
  if (!adapterCommon) return STATUS_UNSUCCESSFUL;
  ULONG index = 0;
  const ULONG count = adapterCommon->GetStreamEngineCount();
  // The engine's position in the adapter's list becomes the index given to the miniport creator.
  for (; index < count; ++index) {
    PSTREAMENGINE engine = nullptr;
    if (NT_SUCCESS(adapterCommon->GetStreamEngine(index, &engine)) && engine == static_cast<IStreamEngine*>(this))
      break;
  }
  adapterCommon->Release();
  if (index == count) return STATUS_UNSUCCESSFUL;
  // SetPort must have run first.
  if (!m_pTopologyInfo || !m_pTopologyPort) return STATUS_UNSUCCESSFUL;

  PPORT port = nullptr;
  PUNKNOWN miniport = nullptr;
  PMINIPORTINFO info = nullptr;
  PCWSTR name = nullptr;
  ULONG bridge = 0;
  // Each step runs only if every earlier one succeeded.
  NTSTATUS status = PcNewPort(&port, m_PortClassId);
  if (NT_SUCCESS(status)) status = m_pfnCreateMiniport(&miniport, m_PortClassId, nullptr, NonPagedPool, index);
  if (NT_SUCCESS(status)) status = port->Init(deviceObject, irp, miniport, adapter, nullptr);
  if (NT_SUCCESS(status)) {
    info = QueryAs<IMiniportInfo>(miniport, IID_IMiniportInfo);
    status = info ? info->GetSubdeviceName(&name) : STATUS_UNSUCCESSFUL;
  }
  // The bridge pin goes through the wave miniport's MapBridgePin, then the topology's; the result
  // is the topology-side pin of the physical connection.
  if (NT_SUCCESS(status)) status = info->MapBridgePin(&bridge);
  if (NT_SUCCESS(status)) status = m_pTopologyInfo->MapBridgePin(&bridge);
  if (NT_SUCCESS(status)) status = PcRegisterSubdevice(deviceObject, name, port);
  if (NT_SUCCESS(status)) {
    // m_pWavePort is set only after registration succeeded, so its presence means an installed
    // subdevice.
    status = port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&m_pWavePort));
    m_ulTopologyBridgePin = bridge;
  }
  if (info) info->Release();
  if (miniport) miniport->Release();  // the port holds it
  if (port) port->Release();          // the registration and m_pWavePort hold it
  return status;
}

NTSTATUS CStreamEngine::RemoveWaveSubdevice(PDEVICE_OBJECT deviceObject) {
  if (!m_pWavePort) return STATUS_SUCCESS;
  const bool render = m_ulDirection == ENGINE_DIRECTION_RENDER;
  // Render connects wave to topology, capture topology to wave, mirroring RegisterConnection.
  PUNKNOWN from = render ? m_pWavePort : m_pTopologyPort;
  PUNKNOWN to = render ? m_pTopologyPort : m_pWavePort;
  const ULONG fromPin = render ? ENGINE_WAVE_BRIDGE_PIN : m_ulTopologyBridgePin;
  const ULONG toPin = render ? m_ulTopologyBridgePin : ENGINE_WAVE_BRIDGE_PIN;
  auto* unconnect = QueryAs<IUnregisterPhysicalConnection>(from, IID_IUnregisterPhysicalConnection);
  auto* unregister = QueryAs<IUnregisterSubdevice>(m_pWavePort, IID_IUnregisterSubdevice);
  NTSTATUS status = unconnect && unregister ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status)) {
    // The result of removing the connection is not used; only the unregistration decides the
    // status.
    unconnect->UnregisterPhysicalConnection(deviceObject, from, fromPin, to, toPin);
    status = unregister->UnregisterSubdevice(deviceObject, m_pWavePort);
  }
  if (unconnect) unconnect->Release();
  if (unregister) unregister->Release();
  // The reference is dropped only on success, so a failed removal can be tried again.
  if (NT_SUCCESS(status)) {
    m_pWavePort->Release();
    m_pWavePort = nullptr;
  }
  return status;
}

NTSTATUS CStreamEngine::RegisterConnection(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN adapter) {
  PAGED_CODE();
  // The status thread, a type switch and a power change may all ask at once.
  CMutexLockGuard lock(m_ConnectionLock);
  // SetMiniportCreator must have run first.
  if (!m_pfnCreateMiniport) return STATUS_UNSUCCESSFUL;
  // A disconnected engine loses its subdevice; a connected one that already has it is left alone.
  if (!IsConnected()) return RemoveWaveSubdevice(deviceObject);
  if (m_pWavePort) return STATUS_SUCCESS;
  if (m_pTopologyPort && !m_bTopologyPortCounted) {
    // Given back at an earlier unregistration; port-class still holds the topology subdevice.
    m_pTopologyPort->AddRef();
    m_bTopologyPortCounted = true;
  }
  NTSTATUS status = InstallWaveSubdevice(deviceObject, irp, adapter);
  if (!NT_SUCCESS(status)) return status;
  const bool render = m_ulDirection == ENGINE_DIRECTION_RENDER;
  status = render ? PcRegisterPhysicalConnection(deviceObject, m_pWavePort, ENGINE_WAVE_BRIDGE_PIN, m_pTopologyPort,
                                                 m_ulTopologyBridgePin)
                  : PcRegisterPhysicalConnection(deviceObject, m_pTopologyPort, m_ulTopologyBridgePin, m_pWavePort,
                                                 ENGINE_WAVE_BRIDGE_PIN);
  if (!NT_SUCCESS(status)) {
    // A subdevice without its connection would never be found by the topology; take it away.
    NTSTATUS connectStatus = status;
    RemoveWaveSubdevice(deviceObject);
    return connectStatus;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::UnregisterSubdevice(PDEVICE_OBJECT deviceObject, PVOID, PUNKNOWN) {
  PAGED_CODE();
  CMutexLockGuard lock(m_ConnectionLock);
  NTSTATUS status = RemoveWaveSubdevice(deviceObject);
  // The topology reference goes only once the subdevice is gone; RegisterConnection counts it
  // again if needed.
  if (NT_SUCCESS(status)) DropTopologyReference();
  return status;
}

// --- Processing ---

bool CStreamEngine::IsProcessable(const EngineFormat& format, ULONG type) {
  const WAVEFORMATEX& f = format.Format;
  // One to ENGINE_MAX_CHANNELS channels; other types pass unchecked, PCM also needs a supported
  // width and a matching block alignment. ProcessChunks leaves an unprocessable block untouched
  // and reports success.
  if (f.nChannels == 0 || f.nChannels > ENGINE_MAX_CHANNELS) return false;
  if (type != WAVE_FORMAT_PCM) return true;
  const ULONG bits = f.wBitsPerSample;
  return (bits == 16 || bits == 24 || bits == 32) && f.nBlockAlign == ULONG{f.nChannels} * (bits / 8);
}

NTSTATUS CStreamEngine::FramesIn(ULONG bytes, PULONG frames) {
  const ULONG blockAlign = m_CurrentFormat.Format.nBlockAlign;
  // 1920 bytes at block alignment 4 are 480 frames; 1921 bytes are refused.
  if (blockAlign == 0 || bytes % blockAlign != 0) {
    DbgPrint("0 != lBufSize(%d) Div m_CurrentWaveFormat.Format.nBlockAlign(%d) \n", bytes, blockAlign);
    return STATUS_UNSUCCESSFUL;
  }
  *frames = bytes / blockAlign;
  return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::RunObjects(CPointerList* list, bool first, PVOID buffer, ULONG frames) {
  NTSTATUS status = STATUS_SUCCESS;
  ForEach(list, [&](PVOID item) {
    auto* object = static_cast<IEngineClientObject*>(item);
    // The walk stops at the first failing object, and its status is returned.
    status = first ? object->ProcessFirst(&m_CurrentFormat, buffer, frames)
                   : object->ProcessSecond(&m_CurrentFormat, buffer, frames);
    return NT_SUCCESS(status);
  });
  return status;
}

NTSTATUS CStreamEngine::ProcessNodesFloat(PVOID data, ULONG frames, ULONG formatType) {
  const bool pcm = formatType == WAVE_FORMAT_PCM;
  if (pcm && (frames > ENGINE_CHUNK_FRAMES || !m_pChannelBuffers)) return STATUS_INVALID_PARAMETER;
  // PCM nodes get the array of channel buffers; any other type gets the raw block.
  PVOID buffer = pcm ? static_cast<PVOID>(m_pChannelBuffers) : data;
  NTSTATUS status = STATUS_SUCCESS;
  ForEach(m_pProcessNodes, [&](PVOID item) {
    status = static_cast<PPROCESSNODE>(item)->Process(&m_CurrentFormat, buffer, frames);
    return NT_SUCCESS(status);
  });
  return status;
}

NTSTATUS CStreamEngine::RunObjectsFloat(bool first, ULONG frames) {
  if (frames > ENGINE_CHUNK_FRAMES || !m_pChannelBuffers) return STATUS_INVALID_PARAMETER;
  return RunObjects(first ? m_pObjects1 : m_pObjects2, first, m_pChannelBuffers, frames);
}

NTSTATUS CStreamEngine::RunClients1Float(ULONG frames) { return RunObjectsFloat(true, frames); }

NTSTATUS CStreamEngine::RunClients2Float(ULONG frames) { return RunObjectsFloat(false, frames); }

NTSTATUS CStreamEngine::RunObjectsPcm(bool first, PVOID data, ULONG bytes) {
  ULONG frames = 0;
  NTSTATUS status = FramesIn(bytes, &frames);
  if (!NT_SUCCESS(status)) return status;
  CPointerList* list = first ? m_pObjects1 : m_pObjects2;
  // The size is checked first, so a bad size fails even with an empty list; objects see raw data
  // only for PCM streams.
  if (!list || list->IsEmpty() || (WaveFormatType(&m_CurrentFormat) & 0xFFFF) != WAVE_FORMAT_PCM) return STATUS_SUCCESS;
  return RunObjects(list, first, data, frames);
}

NTSTATUS CStreamEngine::RunClients1Pcm(PVOID data, ULONG bytes) { return RunObjectsPcm(true, data, bytes); }

NTSTATUS CStreamEngine::RunClients2Pcm(PVOID data, ULONG bytes) { return RunObjectsPcm(false, data, bytes); }

NTSTATUS CStreamEngine::ProcessChunks(PVOID data, ULONG frames, ULONG type, bool nodes, bool first, bool second) {
  // Nothing to run, zero frames or an unprocessable format leaves the data as it is and succeeds.
  if (!(nodes || first || second) || !frames || !IsProcessable(m_CurrentFormat, type)) return STATUS_SUCCESS;
  if (type == WAVE_FORMAT_PCM && (!m_pWorkBuffer || !m_pChannelBuffers)) return STATUS_UNSUCCESSFUL;
  const ULONG blockAlign = m_CurrentFormat.Format.nBlockAlign;
  auto* bytes = static_cast<PUCHAR>(data);
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG done = 0; done < frames && NT_SUCCESS(status);) {
    // For a block of 2.5 chunks, the loop runs over a full chunk, a full chunk, then half a chunk.
    const ULONG chunk = std::min(frames - done, ENGINE_CHUNK_FRAMES);
    // The offset is computed in size_t so it cannot wrap as a ULONG.
    PUCHAR block = bytes + size_t{done} * blockAlign;
    if (type == WAVE_FORMAT_PCM) {
      // Cannot fail here: IsProcessable already limited PCM to 16, 24 or 32 bits.
      ConvertPcmToFloat(block, m_pChannelBuffers, m_pWorkBuffer, chunk, &m_CurrentFormat);
      if (nodes) status = ProcessNodesFloat(block, chunk, type);
      if (NT_SUCCESS(status) && first) status = RunClients1Float(chunk);
      if (NT_SUCCESS(status) && second) status = RunClients2Float(chunk);
      // A failed chunk is left as it came.
      if (NT_SUCCESS(status)) ConvertFloatToPcm(block, m_pChannelBuffers, m_pWorkBuffer, chunk, &m_CurrentFormat);
    } else if (nodes) {
      status = ProcessNodesFloat(block, chunk, type);
    }
    done += chunk;
  }
  return status;
}

NTSTATUS CStreamEngine::ProcessNodesPcm(PVOID data, ULONG bytes) {
  ULONG frames = 0;
  NTSTATUS status = FramesIn(bytes, &frames);
  if (!NT_SUCCESS(status)) return status;
  const bool nodes = m_pProcessNodes && !m_pProcessNodes->IsEmpty();
  // Runs only the process nodes, without the spin lock and without either object list.
  return ProcessChunks(data, frames, WaveFormatType(&m_CurrentFormat) & 0xFFFF, nodes, false, false);
}

NTSTATUS CStreamEngine::ProcessBuffer(PVOID data, ULONG bytes) {
  ULONG frames = 0;
  NTSTATUS status = FramesIn(bytes, &frames);
  if (!NT_SUCCESS(status)) return status;
  // The caller is already at dispatch level; holding the lock keeps the destructor from detaching
  // the object lists while they run.
  KeAcquireSpinLockAtDpcLevel(&m_SpinLock);
  const bool nodes = m_pProcessNodes && !m_pProcessNodes->IsEmpty();
  const bool first = m_pObjects1 && !m_pObjects1->IsEmpty();
  const bool second = m_pObjects2 && !m_pObjects2->IsEmpty();
  status = ProcessChunks(data, frames, WaveFormatType(&m_CurrentFormat) & 0xFFFF, nodes, first, second);
  KeReleaseSpinLockFromDpcLevel(&m_SpinLock);
  return status;
}
