/*
 * Implements the in-memory behaviour of the topology node families. The base node keeps an id, a
 * kind and a paged array of source ids. Each family adds its own pool-allocated state (per-channel
 * switch bytes or levels, terminal types and jacks, selector listeners, sample rates, selectable
 * types) behind the interfaces its NonDelegatingQueryInterface answers, passing anything else down
 * the chain that ends at CUnknown. Family initialisers allocate their new arrays first and replace
 * the old ones only after allocation and SetOneSource succeed. Selector and type-select nodes walk
 * counted listener lists in order when a choice changes, and clock nodes count the streams holding
 * them under the node's mutex.
 */
#include "driver/topo_node.h"

#include <algorithm>

#include "driver/new_object.h"

namespace {

// The modes in which a node reports all its channels: "Stream", "SPK", "HDMI", "Line".
bool AllChannelMode(ULONG mode) {
  // Any other mode value makes ChannelCountInMode cap the count at 2.
  return mode == StreamTypeStream || mode == StreamTypeSpeaker || mode == StreamTypeHdmi || mode == StreamTypeLine;
}

template <typename T>
T* AllocateArray(POOL_TYPE poolType, ULONG count, ULONG tag) {
  // ExAllocatePoolZero returns zero-filled memory or null. Widening count to size_t before
  // multiplying keeps count * sizeof(T) from wrapping in 32 bits where size_t is 64 bits.
  return static_cast<T*>(ExAllocatePoolZero(poolType, size_t{count} * sizeof(T), tag));
}

void FreeBlock(PVOID block) {
  // Null is skipped, so destructors can free members that were never allocated.
  if (block) ExFreePool(block);
}

// Stores the value; a null out: STATUS_INVALID_PARAMETER.
template <typename T, typename V>
NTSTATUS Answer(T* out, V value) {
  if (!out) return STATUS_INVALID_PARAMETER;
  *out = static_cast<T>(value);
  return STATUS_SUCCESS;
}

// Copies the type list; a null out: STATUS_INVALID_PARAMETER.
NTSTATUS CopyTypes(PULONG out, const ULONG* types, ULONG count) {
  if (!out) return STATUS_INVALID_PARAMETER;
  // Copies count entries, so the caller's buffer must hold as many ULONGs as GetTerminalTypeCount
  // reports; with no types nothing is copied.
  RtlCopyMemory(out, types, size_t{count} * sizeof(ULONG));
  return STATUS_SUCCESS;
}

bool Contains(const ULONG* types, ULONG count, ULONG type) {
  // A null list reports false even for a nonzero count, so selecting a type on a node with no
  // types fails.
  return types && std::find(types, types + count, type) != types + count;
}

// Appends a listener (counted); a null listener or no list yet: STATUS_INVALID_PARAMETER.
NTSTATUS AddListenerTo(CPointerList* list, IUnknown* listener) {
  if (!listener || !list) return STATUS_INVALID_PARAMETER;
  return AddCountedItem(list, listener);
}

}  // namespace

ULONG ChannelCountInMode(ULONG channelCount, ULONG mode) {
  // Example: 6 channels report 6 in an all-channel mode and min(6, 2) = 2 in any other; 1 channel
  // reports 1 in every mode.
  return AllChannelMode(mode) ? channelCount : std::min<ULONG>(channelCount, 2);
}

// --- CTopoNode ---

CTopoNode::~CTopoNode() { FreeBlock(m_pSources); }

NTSTATUS CTopoNode::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  // IUnknown is answered with the ITopoNode view, and every family's chain ends here, so each node
  // has one identity pointer.
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_ITopoNode))
    return AnswerInterface(object, static_cast<ITopoNode*>(this));
  if (IsEqualGUIDAligned(iid, IID_ITopoNodeLock)) return AnswerInterface(object, static_cast<ITopoNodeLock*>(this));
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

NodeLockScope::NodeLockScope(IUnknown* node) {
  PVOID answer = nullptr;
  // A null node, a failed query or a null answer leaves lock_ null, and the destructor then
  // unlocks nothing.
  if (!node || !NT_SUCCESS(node->QueryInterface(IID_ITopoNodeLock, &answer)) || !answer) return;
  auto* lockable = static_cast<ITopoNodeLock*>(answer);
  lock_ = lockable->GetNodeLock();
  // The node outlives the scope: whoever passed it holds it.
  lockable->Release();
  // The lock is taken only after the reference is dropped; for CTopoNode the mutex is the node's
  // own m_NodeLock, valid while the caller's reference lasts.
  if (lock_) lock_->Lock();
}

NodeLockScope::~NodeLockScope() {
  if (lock_) lock_->Unlock();
}

NTSTATUS CTopoNode::GetSources(PULONG count, PULONG ids) {
  if (!count || !ids) return STATUS_INVALID_PARAMETER;
  *count = std::min(*count, m_ulSourceCount);
  RtlCopyMemory(ids, m_pSources, size_t{*count} * sizeof(ULONG));
  return STATUS_SUCCESS;
}

NTSTATUS CTopoNode::SetSources(ULONG count, const ULONG* ids) {
  // Zero clears the sources and accepts a null ids.
  if (count == 0) {
    FreeBlock(m_pSources);
    m_pSources = nullptr;
    m_ulSourceCount = 0;
    return STATUS_SUCCESS;
  }
  if (!ids) return STATUS_INVALID_PARAMETER;
  PULONG sources = AllocateArray<ULONG>(PagedPool, count, TOPO_SOURCES_TAG);
  // The old array is freed whether or not the new allocation succeeded.
  FreeBlock(m_pSources);
  m_pSources = sources;
  // m_pSources is null here, so the count is reset as well to keep pointer and count consistent.
  if (!sources) {
    m_ulSourceCount = 0;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlCopyMemory(sources, ids, size_t{count} * sizeof(ULONG));
  m_ulSourceCount = count;
  return STATUS_SUCCESS;
}

// --- CSwitchNode ---

CSwitchNode::~CSwitchNode() { FreeBlock(m_pValues); }

NTSTATUS CSwitchNode::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_ITopoSwitchControl))
    return AnswerInterface(object, static_cast<ITopoSwitchControl*>(this));
  if (IsEqualGUIDAligned(iid, IID_ITopoChannelMode)) return AnswerInterface(object, static_cast<ITopoChannelMode*>(this));
  return CTopoNode::NonDelegatingQueryInterface(iid, object);
}

NTSTATUS CSwitchNode::GetChannelValue(ULONG channel, BYTE* value) {
  // Valid channels are 0 to m_ulChannelCount - 1, so the extra entry Init allocates is not
  // reachable here; before Init the count is 0 and every channel is rejected.
  if (channel >= m_ulChannelCount || !value) return STATUS_INVALID_PARAMETER;
  *value = __atomic_load_n(&m_pValues[channel], __ATOMIC_RELAXED);
  return STATUS_SUCCESS;
}

NTSTATUS CSwitchNode::SetChannelValue(ULONG channel, BYTE value) {
  if (channel >= m_ulChannelCount) return STATUS_INVALID_PARAMETER;
  __atomic_store_n(&m_pValues[channel], value, __ATOMIC_RELAXED);
  return STATUS_SUCCESS;
}

NTSTATUS CSwitchNode::GetChannelCount(PULONG count) {
  // A 6-channel node reports 2 while its mode is not one of the all-channel modes.
  return Answer(count, ChannelCountInMode(m_ulChannelCount, m_ulChannelMode));
}

NTSTATUS CSwitchNode::Init(ULONG sourceId, ULONG channelCount) {
  // channelCount + 1 zero-filled bytes from non-paged pool; 2 channels get 3 bytes, 0 channels
  // still get 1.
  BYTE* values = AllocateArray<BYTE>(NonPagedPool, channelCount + 1, SWITCH_VALUES_TAG);
  if (!values) return STATUS_INSUFFICIENT_RESOURCES;
  // The source is set before the old values are replaced, so a failed SetOneSource frees only the
  // new array and keeps the previous values and count.
  NTSTATUS status = SetOneSource(sourceId);
  if (!NT_SUCCESS(status)) {
    ExFreePool(values);
    return status;
  }
  FreeBlock(m_pValues);
  m_pValues = values;
  m_ulChannelCount = channelCount;
  return STATUS_SUCCESS;
}

NTSTATUS CSwitchNode::SetChannelMode(ULONG mode, PCALLBACK_OBJECT) {
  // Only the mode is kept and the callback object is ignored; here the mode is read only by
  // GetChannelCount.
  m_ulChannelMode = mode;
  return STATUS_SUCCESS;
}

// --- CLevelNode ---

CLevelNode::~CLevelNode() { FreeBlock(m_pLevels); }

NTSTATUS CLevelNode::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_ITopoLevelControl)) return AnswerInterface(object, static_cast<ITopoLevelControl*>(this));
  if (IsEqualGUIDAligned(iid, IID_ITopoChannelMode)) return AnswerInterface(object, static_cast<ITopoChannelMode*>(this));
  return CTopoNode::NonDelegatingQueryInterface(iid, object);
}

NTSTATUS CLevelNode::GetChannelLevel(ULONG channel, PLONG level) {
  // Unlike the switch node, channel may equal m_ulChannelCount and reach the extra entry; the null
  // check rejects calls before Init.
  if (channel > m_ulChannelCount || !level || !m_pLevels) return STATUS_INVALID_PARAMETER;
  *level = m_pLevels[channel];
  return STATUS_SUCCESS;
}

NTSTATUS CLevelNode::SetChannelLevel(ULONG channel, LONG level) {
  if (channel > m_ulChannelCount || !m_pLevels) return STATUS_INVALID_PARAMETER;
  m_pLevels[channel] = level;
  return STATUS_SUCCESS;
}

NTSTATUS CLevelNode::GetRange(PLONG maximum, PLONG minimum, PLONG step) {
  if (!maximum || !minimum || !step) return STATUS_INVALID_PARAMETER;
  *maximum = m_lMaximum;
  *minimum = m_lMinimum;
  *step = m_lStep;
  return STATUS_SUCCESS;
}

NTSTATUS CLevelNode::GetChannelCount(PULONG count) {
  return Answer(count, ChannelCountInMode(m_ulChannelCount, m_ulChannelMode));
}

NTSTATUS CLevelNode::Init(ULONG sourceId, ULONG channelCount, LONG maximum, LONG minimum, LONG step) {
  // Paged pool, unlike the switch values, so levels must be accessed below DISPATCH_LEVEL.
  PLONG levels = AllocateArray<LONG>(PagedPool, channelCount + 1, LEVEL_VALUES_TAG);
  if (!levels) return STATUS_INSUFFICIENT_RESOURCES;
  // Same order as CSwitchNode::Init: a failed source keeps the old levels and range.
  NTSTATUS status = SetOneSource(sourceId);
  if (!NT_SUCCESS(status)) {
    ExFreePool(levels);
    return status;
  }
  FreeBlock(m_pLevels);
  m_pLevels = levels;
  m_ulChannelCount = channelCount;
  // The range is stored as given; SetChannelLevel does not clamp levels to it.
  m_lMaximum = maximum;
  m_lMinimum = minimum;
  m_lStep = step;
  return STATUS_SUCCESS;
}

NTSTATUS CLevelNode::SetChannelMode(ULONG mode, PCALLBACK_OBJECT) {
  m_ulChannelMode = mode;
  return STATUS_SUCCESS;
}

// --- CTerminalNode ---

CTerminalNode::~CTerminalNode() { FreeTypesAndJacks(); }

// Pointers and counts are reset along with the frees, so a later InitTerminal or the destructor
// never frees a block twice.
void CTerminalNode::FreeTypesAndJacks() {
  FreeBlock(m_pTypes);
  FreeBlock(m_pJacks);
  m_pTypes = nullptr;
  m_pJacks = nullptr;
  m_ulTypeCount = 0;
  m_ulJackCount = 0;
}

NTSTATUS CTerminalNode::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_ITopoTerminal)) return AnswerInterface(object, static_cast<ITopoTerminal*>(this));
  return CTopoNode::NonDelegatingQueryInterface(iid, object);
}

NTSTATUS CTerminalNode::GetTerminalType(PULONG type) { return Answer(type, m_ulCurrentType); }

NTSTATUS CTerminalNode::GetTerminalTypeCount(PULONG count) { return Answer(count, m_ulTypeCount); }

NTSTATUS CTerminalNode::GetTerminalTypes(PULONG types) { return CopyTypes(types, m_pTypes, m_ulTypeCount); }

NTSTATUS CTerminalNode::SelectTerminalType(ULONG type) {
  // Only a type already in the list can become current; the list itself never changes here.
  if (!Contains(m_pTypes, m_ulTypeCount, type)) return STATUS_INVALID_PARAMETER;
  m_ulCurrentType = type;
  return STATUS_SUCCESS;
}

// The type offset is ignored: every offset reports the same jack count.
NTSTATUS CTerminalNode::GetJackCount(PULONG count, ULONG) { return Answer(count, m_ulJackCount); }

NTSTATUS CTerminalNode::GetJacks(ULONG size, JackRecord* jacks, ULONG) {
  // An empty jack list is refused rather than copied as zero bytes.
  if (!jacks || size == 0 || !m_pJacks || m_ulJackCount == 0) return STATUS_INVALID_PARAMETER;
  // size counts bytes, not records; the copy is the smaller of size and the whole jack array.
  RtlCopyMemory(jacks, m_pJacks, std::min<size_t>(size, size_t{m_ulJackCount} * sizeof(JackRecord)));
  return STATUS_SUCCESS;
}

NTSTATUS CTerminalNode::GetIdentity(EndpointInfo* identity) { return Answer(identity, m_Identity); }

NTSTATUS CTerminalNode::InitTerminal(ULONG typeCount, const ULONG* types, ULONG jackCount, const JackRecord* jacks) {
  // jackCount 0 allows null jacks; between 1 and TERMINAL_MAX_TYPES types are required.
  if (typeCount < 1 || typeCount > TERMINAL_MAX_TYPES || !types || (jackCount && !jacks))
    return STATUS_INVALID_PARAMETER;
  PULONG newTypes = AllocateArray<ULONG>(PagedPool, typeCount, TERMINAL_TAG);
  JackRecord* newJacks = jackCount ? AllocateArray<JackRecord>(PagedPool, jackCount, TERMINAL_TAG) : nullptr;
  // Both arrays are allocated before anything is freed, so an allocation failure keeps the current
  // types and jacks.
  if (!newTypes || (jackCount && !newJacks)) {
    FreeBlock(newTypes);
    FreeBlock(newJacks);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  FreeTypesAndJacks();
  RtlCopyMemory(newTypes, types, size_t{typeCount} * sizeof(ULONG));
  if (jackCount) RtlCopyMemory(newJacks, jacks, size_t{jackCount} * sizeof(JackRecord));
  m_pTypes = newTypes;
  m_ulTypeCount = typeCount;
  // The first type becomes current, so re-initialising discards an earlier SelectTerminalType
  // choice.
  m_ulCurrentType = types[0];
  m_pJacks = newJacks;
  m_ulJackCount = jackCount;
  return STATUS_SUCCESS;
}

NTSTATUS COutputTerminalNodeBase::Init(ULONG sourceId, ULONG typeCount, const ULONG* types, ULONG jackCount,
                                       const JackRecord* jacks) {
  NTSTATUS status = InitTerminal(typeCount, types, jackCount, jacks);
  if (!NT_SUCCESS(status)) return status;
  status = SetOneSource(sourceId);
  // InitTerminal already freed any earlier types, so a failed source leaves the node with no types
  // or jacks at all.
  if (!NT_SUCCESS(status)) FreeTypesAndJacks();
  return status;
}

// --- CMixerNodeBase ---

CMixerNodeBase::CMixerNodeBase(PUNKNOWN outerUnknown, ULONG id) : CTerminalNode(outerUnknown, id, NodeKindMixer) {}

NTSTATUS CMixerNodeBase::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  // The mixer answers ITopoMixer itself; the terminal interface depends on pass-through.
  if (IsEqualGUIDAligned(iid, IID_ITopoMixer)) return AnswerInterface(object, static_cast<ITopoMixer*>(this));
  // A terminal only while it passes through.
  if (IsEqualGUIDAligned(iid, IID_ITopoTerminal) && !m_bPassThrough) return CUnknown::NonDelegatingQueryInterface(iid, object);
  return CTerminalNode::NonDelegatingQueryInterface(iid, object);
}

NTSTATUS CMixerNodeBase::SetSources(ULONG count, const ULONG* ids) {
  const ULONG type = StreamTypeStereoMix;
  JackRecord jack{};
  jack.ChannelMapping = 3;
  jack.ConnectionType = 7;
  jack.GeoLocation = 14;
  jack.GenLocation = 1;
  jack.PortConnection = 1;
  jack.IsConnected = 1;
  // Rebuilding the terminal on every call replaces the previous type and jack and resets the
  // current type to StreamTypeStereoMix.
  NTSTATUS status = InitTerminal(1, &type, 1, &jack);
  if (NT_SUCCESS(status)) {
    status = CTerminalNode::SetSources(count, ids);
    // The count is saved so SetPassThrough(FALSE) can restore it after pass-through zeroed
    // m_ulSourceCount.
    if (NT_SUCCESS(status)) m_ulSavedSourceCount = count;
  }
  // Only allocation failure triggers cleanup; STATUS_INVALID_PARAMETER from null ids with a
  // nonzero count keeps the new terminal and the old sources.
  if (status == STATUS_INSUFFICIENT_RESOURCES) {
    FreeTypesAndJacks();
    CTerminalNode::SetSources(0, nullptr);
    m_ulSavedSourceCount = 0;
  }
  return status;
}

NTSTATUS CMixerNodeBase::SetPassThrough(BOOLEAN on) {
  if (on) {
    // Pass-through changes what GetKind reports and zeroes only the count; m_pSources stays
    // allocated, so switching back restores the same sources.
    m_ulKind = NodeKindInputTerminal;
    m_ulSourceCount = 0;
  } else {
    m_ulSourceCount = m_ulSavedSourceCount;
    m_ulKind = NodeKindMixer;
  }
  // Any nonzero argument is stored as TRUE for the QueryInterface test.
  m_bPassThrough = on ? TRUE : FALSE;
  return STATUS_SUCCESS;
}

// --- CSelectorNodeBase ---

CSelectorNodeBase::CSelectorNodeBase(PUNKNOWN outerUnknown, ULONG id) : CTopoNode(outerUnknown, id, NodeKindSelector) {}

CSelectorNodeBase::~CSelectorNodeBase() { DeleteCountedList(m_pListeners); }

NTSTATUS CSelectorNodeBase::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_ITopoSelector)) return AnswerInterface(object, static_cast<ITopoSelector*>(this));
  return CTopoNode::NonDelegatingQueryInterface(iid, object);
}

NTSTATUS CSelectorNodeBase::GetSelected(PULONG input) { return Answer(input, m_ulSelected); }

NTSTATUS CSelectorNodeBase::Select(ULONG input) {
  // With 3 sources, inputs 0 to 3 pass and 4 fails; a selector with no sources accepts only 0.
  if (input > m_ulSourceCount) return STATUS_INVALID_PARAMETER;
  const ULONG old = m_ulSelected;
  // Listeners hear the new and old inputs before m_ulSelected changes. A failing listener stops
  // notification of the rest but does not cancel the selection, and Select still succeeds.
  POINTER_LIST_POSITION position = m_pListeners ? m_pListeners->GetHeadPosition() : nullptr;
  PVOID item;
  while (m_pListeners && m_pListeners->GetNext(&position, &item))
    if (!NT_SUCCESS(static_cast<ITopoSelectorListener*>(item)->SelectionChanging(input, old))) break;
  m_ulSelected = input;
  // Second pass after the change; again the first failure ends the walk. Without a list
  // (SetSources never ran) both passes are skipped.
  position = m_pListeners ? m_pListeners->GetHeadPosition() : nullptr;
  while (m_pListeners && m_pListeners->GetNext(&position, &item))
    if (!NT_SUCCESS(static_cast<ITopoSelectorListener*>(item)->SetSelectedInput(input))) break;
  return STATUS_SUCCESS;
}

NTSTATUS CSelectorNodeBase::GetInputCount(PULONG count) { return Answer(count, m_ulSourceCount); }

NTSTATUS CSelectorNodeBase::AddListener(ITopoSelectorListener* listener) {
  // Fails with STATUS_INVALID_PARAMETER until SetSources has created the list.
  return AddListenerTo(m_pListeners, listener);
}

NTSTATUS CSelectorNodeBase::SetSources(ULONG count, const ULONG* ids) {
  // The list is created once and reused by later calls, so registered listeners survive new
  // sources.
  if (!m_pListeners) m_pListeners = NewPointerList(NonPagedPool, SELECTOR_TAG);
  if (!m_pListeners) return STATUS_UNSUCCESSFUL;
  return CTopoNode::SetSources(count, ids);
}

// --- CClockNodeBase ---

CClockNodeBase::~CClockNodeBase() { FreeBlock(m_pRates); }

NTSTATUS CClockNodeBase::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_ITopoClock)) return AnswerInterface(object, static_cast<ITopoClock*>(this));
  return CTopoNode::NonDelegatingQueryInterface(iid, object);
}

NTSTATUS CClockNodeBase::GetSampleRates(PULONG count, PULONG rates) {
  // Unlike GetSources, the capacity must cover every rate: *count 4 with 6 rates fails, *count 8
  // with 6 rates copies 6 and sets *count to 6.
  if (!count || !rates || *count < m_ulRateCount) return STATUS_INVALID_PARAMETER;
  *count = m_ulRateCount;
  RtlCopyMemory(rates, m_pRates, size_t{m_ulRateCount} * sizeof(ULONG));
  return STATUS_SUCCESS;
}

NTSTATUS CClockNodeBase::GetSampleRateCount(PULONG count) { return Answer(count, m_ulRateCount); }

NTSTATUS CClockNodeBase::SetCurrentRate(ULONG rate) {
  // No check against the rate list; any value is accepted.
  m_ulCurrentRate = rate;
  return STATUS_SUCCESS;
}

NTSTATUS CClockNodeBase::GetCurrentRate(PULONG rate) { return Answer(rate, m_ulCurrentRate); }

NTSTATUS CClockNodeBase::IsValid(BOOLEAN* valid) { return Answer(valid, TRUE); }

NTSTATUS CClockNodeBase::SetSampleRates(ULONG count, const ULONG* rates) {
  // A null list fails even when count is 0.
  if (!rates || count > CLOCK_MAX_RATES) return STATUS_INSUFFICIENT_RESOURCES;
  // At least one entry is allocated, so count 0 still yields a non-null array.
  PULONG newRates = AllocateArray<ULONG>(NonPagedPool, std::max<ULONG>(count, 1), CLOCK_TAG);
  if (!newRates) return STATUS_INSUFFICIENT_RESOURCES;
  // Sources are cleared only after the allocation succeeded; the call is virtual, so a derived
  // SetSources runs.
  SetSources(0, nullptr);
  FreeBlock(m_pRates);
  RtlCopyMemory(newRates, rates, size_t{count} * sizeof(ULONG));
  m_pRates = newRates;
  m_ulRateCount = count;
  return STATUS_SUCCESS;
}

NTSTATUS CClockNodeBase::HoldForStream(ULONG rate, PULONG heldRate) {
  // PAGED_CODE checks that the caller runs below DISPATCH_LEVEL, which waiting on the mutex
  // requires.
  PAGED_CODE();
  CMutexLockGuard guard(m_NodeLock);
  // Example: one stream holds 48000. A second asking 48000 joins (holders 2); one asking 44100
  // gets STATUS_DEVICE_BUSY with *heldRate 48000, and the count is unchanged. heldRate may be
  // null.
  if (m_ulStreamHolders > 0 && rate != m_ulHeldRate) {
    if (heldRate) *heldRate = m_ulHeldRate;
    return STATUS_DEVICE_BUSY;
  }
  // Only the first holder sets the rate; if SetCurrentRate fails, the holder count stays 0 and
  // m_ulHeldRate is unchanged.
  if (m_ulStreamHolders == 0) {
    const NTSTATUS status = SetCurrentRate(rate);
    if (!NT_SUCCESS(status)) return status;
    m_ulHeldRate = rate;
  }
  ++m_ulStreamHolders;
  return STATUS_SUCCESS;
}

void CClockNodeBase::ReleaseForStream() {
  PAGED_CODE();
  CMutexLockGuard guard(m_NodeLock);
  // Extra releases are ignored rather than wrapping the count.
  if (m_ulStreamHolders > 0) --m_ulStreamHolders;
}

// --- CTypeSelectNodeBase ---

CTypeSelectNodeBase::~CTypeSelectNodeBase() {
  FreeBlock(m_pTypes);
  DeleteCountedList(m_pListeners);
}

NTSTATUS CTypeSelectNodeBase::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_ITopoTypeSelect)) return AnswerInterface(object, static_cast<ITopoTypeSelect*>(this));
  return CTopoNode::NonDelegatingQueryInterface(iid, object);
}

NTSTATUS CTypeSelectNodeBase::GetTerminalType(PULONG type) { return Answer(type, m_ulCurrentType); }

NTSTATUS CTypeSelectNodeBase::GetTerminalTypeCount(PULONG count) { return Answer(count, m_ulTypeCount); }

NTSTATUS CTypeSelectNodeBase::GetTerminalTypes(PULONG types) { return CopyTypes(types, m_pTypes, m_ulTypeCount); }

bool CTypeSelectNodeBase::HasType(ULONG type) const { return Contains(m_pTypes, m_ulTypeCount, type); }

NTSTATUS CTypeSelectNodeBase::TellModeListeners(ULONG mode, PCALLBACK_OBJECT callbackObject) {
  // No list yet means no listeners to tell, which counts as success.
  if (!m_pListeners) return STATUS_SUCCESS;
  POINTER_LIST_POSITION position = m_pListeners->GetHeadPosition();
  PVOID item;
  while (m_pListeners->GetNext(&position, &item)) {
    // Each item is cast to ITopoChannelMode, the interface AddModeListener accepts.
    NTSTATUS status = static_cast<ITopoChannelMode*>(item)->SetChannelMode(mode, callbackObject);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CTypeSelectNodeBase::SelectTerminalType(ULONG type) {
  if (!HasType(type)) return STATUS_INVALID_PARAMETER;
  // Re-selecting the current type does nothing: no flag and no listener calls.
  if (type != m_ulCurrentType) {
    m_ulCurrentType = type;
    // The flag is set before the listeners run and stays set until ClearChanged. The listeners'
    // status is discarded, so a failing listener does not fail the selection.
    __atomic_store_n(&m_ulChanged, 1u, __ATOMIC_SEQ_CST);
    TellModeListeners(type, nullptr);
  }
  return STATUS_SUCCESS;
}

NTSTATUS CTypeSelectNodeBase::ClearChanged() {
  __atomic_store_n(&m_ulChanged, 0u, __ATOMIC_SEQ_CST);
  return STATUS_SUCCESS;
}

NTSTATUS CTypeSelectNodeBase::AddModeListener(PTOPOCHANNELMODE listener) {
  return AddListenerTo(m_pListeners, listener);
}

NTSTATUS CTypeSelectNodeBase::Init(ULONG sourceId, ULONG typeCount, const ULONG* types) {
  if (typeCount < 1 || typeCount > TERMINAL_MAX_TYPES || !types) return STATUS_INVALID_PARAMETER;
  PULONG newTypes = AllocateArray<ULONG>(PagedPool, typeCount, TERMINAL_TAG);
  // An existing list is reused, so listeners added before a repeated Init survive it.
  CPointerList* listeners = m_pListeners ? m_pListeners : NewPointerList(NonPagedPool, TERMINAL_TAG);
  // SetOneSource runs only when both allocations succeeded.
  NTSTATUS status = newTypes && listeners ? SetOneSource(sourceId) : STATUS_INSUFFICIENT_RESOURCES;
  if (!NT_SUCCESS(status)) {
    FreeBlock(newTypes);
    // Only a list created by this call is deleted; an existing one stays.
    if (listeners != m_pListeners) DeleteCountedList(listeners);
    return status;
  }
  FreeBlock(m_pTypes);
  RtlCopyMemory(newTypes, types, size_t{typeCount} * sizeof(ULONG));
  m_pTypes = newTypes;
  m_ulTypeCount = typeCount;
  // The first type becomes current; the changed flag is left as it was.
  m_ulCurrentType = types[0];
  m_pListeners = listeners;
  return STATUS_SUCCESS;
}

// --- CEffectNode ---

NTSTATUS CEffectNode::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_ITopoEffect)) return AnswerInterface(object, static_cast<ITopoEffect*>(this));
  return CTopoNode::NonDelegatingQueryInterface(iid, object);
}

NTSTATUS CEffectNode::GetIdentity(GUID* identity) { return Answer(identity, m_Identity); }

NTSTATUS CEffectNode::SetValue(BYTE value) {
  m_bValue = value;
  // The value is kept although the result reports failure, so a later GetValue returns it.
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS CEffectNode::GetValue(BYTE* value) {
  // A null out gives STATUS_UNSUCCESSFUL here, not the STATUS_INVALID_PARAMETER that Answer
  // returns.
  if (!value) return STATUS_UNSUCCESSFUL;
  *value = m_bValue;
  return STATUS_SUCCESS;
}

// The base leaves m_ulValueCount at its initial 0.
NTSTATUS CEffectNode::GetValueCount(PULONG count) { return Answer(count, m_ulValueCount); }

// Every index and count is refused in the base, matching the 0 value count.
NTSTATUS CEffectNode::GetValues(ULONG, ULONG, PULONG) { return STATUS_INVALID_PARAMETER; }

NTSTATUS CEffectNode::SetValues(ULONG, ULONG, const ULONG*) { return STATUS_INVALID_PARAMETER; }
