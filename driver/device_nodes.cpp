/*
 * Builds topology nodes that each mirror one control of a USB Audio Class entity, keep a
 * per-channel cache and save values in the device's settings store. Each initialiser queries the
 * entity for one control interface. It sizes the node through the base Init or SetSources, then
 * loads values: first from the device, then replaced by any stored value keyed by node id, channel
 * mode and channel. Setters send a value through the entity, cache it and store it under the
 * current mode. SetChannelMode reloads the cache for a new mode, RestoreSettings sends the cache
 * again, and SaveSettings reads the device back into the cache. The type selector ties these
 * together: a new output type re-registers the engines and tells the mode listeners.
 */
#include "driver/device_nodes.h"

#include <algorithm>

#include "driver/new_object.h"
#include "driver/settings.h"
#include "driver/usb/uac_device.h"

namespace {

// A zeroed temporary array; freed on destruction.
template <typename T>
class TempArray {
 public:
  // Allocates at least one element, so a zero count still gives a block; a null pointer then means
  // only that the zeroed paged-pool allocation failed. For example, count 0 of ULONG allocates 4
  // bytes.
  TempArray(ULONG count, ULONG tag)
      : data_(static_cast<T*>(ExAllocatePoolZero(PagedPool, std::max<size_t>(count, 1) * sizeof(T), tag))) {}
  ~TempArray() {
    if (data_) ExFreePool(data_);
  }
  // Copies are forbidden so each block has exactly one owner and is freed once.
  TempArray(const TempArray&) = delete;
  TempArray& operator=(const TempArray&) = delete;
  T* get() const { return data_; }

 private:
  T* data_;
};

// Writes "Unit%02d_%2d_" into a buffer of NODE_VALUE_PREFIX_CHARS; node 5, mode 1 gives "Unit05_
// 1_". Any status other than success, truncation included, yields false, so that name addresses
// nothing.
bool ChannelPrefix(ULONG nodeId, ULONG mode, PWCHAR prefix) {
  return RtlStringCchPrintfW(prefix, NODE_VALUE_PREFIX_CHARS, u"%s%02d_%2d_", u"Unit", nodeId, mode) == STATUS_SUCCESS;
}

// A null device object or a prefix that does not fit both give STATUS_OBJECT_NAME_NOT_FOUND.
// Otherwise the settings layer gets the prefix with the channel as its index.
NTSTATUS AccessChannel(PDEVICE_OBJECT deviceObject, ULONG operation, ULONG nodeId, ULONG mode, ULONG channel,
                       PVOID data, ULONG size) {
  WCHAR prefix[NODE_VALUE_PREFIX_CHARS];
  if (!deviceObject || !ChannelPrefix(nodeId, mode, prefix)) return STATUS_OBJECT_NAME_NOT_FOUND;
  return AccessSettingsBinaryIndexed(deviceObject, operation, data, size, prefix, channel);
}

// Each channel's value: the device's (a failed read keeps the previous channel's, 0 before the
// first), replaced by the stored one of the channel mode where there is one.
template <typename T, typename Read>
void LoadChannels(T* cache, ULONG channels, PDEVICE_OBJECT deviceObject, ULONG nodeId, ULONG mode, Read read) {
  T value = 0;
  for (ULONG channel = 0; channel < channels; ++channel) {
    read(channel, &value);
    ReadChannelSetting(deviceObject, nodeId, mode, channel, &value, sizeof value);
    cache[channel] = value;
  }
}

// A new channel mode: each channel's stored value of the mode (the cached one where there is none)
// into the cache, then applied.
template <typename T, typename Apply>
void ApplyModeChannels(T* cache, ULONG channels, PDEVICE_OBJECT deviceObject, ULONG nodeId, ULONG mode, Apply apply) {
  for (ULONG channel = 0; channel < channels; ++channel) {
    T value = cache[channel];
    ReadChannelSetting(deviceObject, nodeId, mode, channel, &value, sizeof value);
    cache[channel] = value;
    // The mode is already current when apply runs, so the setter's own Keep stores the value again
    // under the new mode.
    apply(channel, value);
  }
}

// Every cached channel applied again, until the first failure; STATUS_INVALID_PARAMETER without channels.
template <typename T, typename Apply>
NTSTATUS RestoreChannels(const T* cache, ULONG channels, Apply apply) {
  if (channels == 0) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = STATUS_SUCCESS;
  // The loop stops at the first failing status. With two channels where channel 0 fails, channel 1
  // is not applied and channel 0's status is returned.
  for (ULONG channel = 0; channel < channels && NT_SUCCESS(status); ++channel) status = apply(channel, cache[channel]);
  return status;
}

// One value per node, named "Unit%02d_"; the same null-device and name-fit rules as AccessChannel
// apply.
NTSTATUS AccessNode(PDEVICE_OBJECT deviceObject, ULONG operation, ULONG nodeId, PVOID data, ULONG size) {
  WCHAR name[NODE_VALUE_PREFIX_CHARS];
  if (!deviceObject || !NodeSettingName(nodeId, name, NODE_VALUE_PREFIX_CHARS)) return STATUS_OBJECT_NAME_NOT_FOUND;
  return AccessSettingsBinary(deviceObject, operation, data, size, name);
}

}  // namespace

// Thin wrappers that pick the read or write operation for AccessChannel and AccessNode.
NTSTATUS ReadChannelSetting(PDEVICE_OBJECT deviceObject, ULONG nodeId, ULONG mode, ULONG channel, PVOID data,
                            ULONG size) {
  return AccessChannel(deviceObject, SETTINGS_READ, nodeId, mode, channel, data, size);
}

NTSTATUS WriteChannelSetting(PDEVICE_OBJECT deviceObject, ULONG nodeId, ULONG mode, ULONG channel, PVOID data,
                             ULONG size) {
  return AccessChannel(deviceObject, SETTINGS_WRITE, nodeId, mode, channel, data, size);
}

NTSTATUS ReadNodeSetting(PDEVICE_OBJECT deviceObject, ULONG nodeId, PVOID data, ULONG size) {
  return AccessNode(deviceObject, SETTINGS_READ, nodeId, data, size);
}

NTSTATUS WriteNodeSetting(PDEVICE_OBJECT deviceObject, ULONG nodeId, PVOID data, ULONG size) {
  return AccessNode(deviceObject, SETTINGS_WRITE, nodeId, data, size);
}

// Node 5 gives "Unit05_"; a name longer than nameChars, or any other printf failure, returns
// false.
bool NodeSettingName(ULONG nodeId, PWCHAR name, ULONG nameChars) {
  return RtlStringCchPrintfW(name, nameChars, u"%s%02d_", u"Unit", nodeId) == STATUS_SUCCESS;
}

// --- The selector listener part ---

NTSTATUS CSelectorListenerPart::SetSelectedInput(ULONG input) {
  // Relaxed atomics order nothing against other data. Each field is read and written on its own,
  // and an unchanged selection is not written at all.
  if (SelectedInput() != input) __atomic_store_n(&m_ulSelectedInput, input, __ATOMIC_RELAXED);
  return STATUS_SUCCESS;
}

NTSTATUS CSelectorListenerPart::SetInputNumber(ULONG number) {
  __atomic_store_n(&m_ulInputNumber, number, __ATOMIC_RELAXED);
  return STATUS_SUCCESS;
}

// --- Feature-unit initialisers ---

NTSTATUS CSwitchNode::InitFromFeatureUnit(PTOPONODE entity, ULONG controlSelector, PDEVICE_OBJECT deviceObject) {
  PAGED_CODE();
  m_pEntity = entity;
  // When the entity does not expose the interface, the query's status is returned and the node
  // stays partly set up.
  InterfaceRef<IFeatureUnitSwitch> control(entity, IID_IFeatureUnitSwitch);
  if (!control) return control.Status();
  ULONG channels = 0;
  NTSTATUS status = control->GetControlChannelCount(controlSelector, &channels);
  if (!NT_SUCCESS(status)) return status;
  m_ulControlSelector = controlSelector;
  // Init creates the value array for the channel count, so LoadChannels must come after it.
  status = Init(0, channels);
  if (!NT_SUCCESS(status)) return status;
  // The store is keyed by the device object, so it is set before loading. With a null device
  // object no stored values are found and only the device values load.
  m_pDeviceObject = deviceObject;
  LoadChannels(m_pValues, channels, m_pDeviceObject, m_ulId, m_ulChannelMode,
               [&](ULONG channel, BYTE* value) { control->GetSwitch(controlSelector, channel, value); });
  return status;
}

NTSTATUS CLevelNode::InitFromFeatureUnit(PTOPONODE entity, ULONG controlSelector, PDEVICE_OBJECT deviceObject) {
  PAGED_CODE();
  m_pEntity = entity;
  InterfaceRef<IFeatureUnitLevel> control(entity, IID_IFeatureUnitLevel);
  if (!control) return control.Status();
  ULONG channels = 0;
  NTSTATUS status = control->GetControlChannelCount(controlSelector, &channels);
  if (!NT_SUCCESS(status)) return status;
  LONG maximum = 0, minimum = 0, step = 0;
  // The range arrives in the order maximum, minimum, step, and Init takes it in that order.
  status = control->GetRange(controlSelector, &maximum, &minimum, &step);
  if (!NT_SUCCESS(status)) return status;
  m_ulControlSelector = controlSelector;
  status = Init(0, channels, maximum, minimum, step);
  if (!NT_SUCCESS(status)) return status;
  m_pDeviceObject = deviceObject;
  LoadChannels(m_pLevels, channels, m_pDeviceObject, m_ulId, m_ulChannelMode,
               [&](ULONG channel, PLONG level) { control->GetLevel(controlSelector, channel, level); });
  return status;
}

// --- Switches ---

template <class KindBase>
void CDeviceSwitchNode<KindBase>::Keep(ULONG channel, BYTE value) {
  // No bounds check here: every caller has already checked the channel. The cache write is atomic;
  // the store write's status is ignored.
  __atomic_store_n(&this->m_pValues[channel], value, __ATOMIC_RELAXED);
  WriteChannelSetting(this->m_pDeviceObject, this->m_ulId, this->m_ulChannelMode, channel, &value, sizeof value);
}

template <class KindBase>
NTSTATUS CDeviceSwitchNode<KindBase>::SetChannelValue(ULONG channel, BYTE value) {
  PAGED_CODE();
  if (channel >= this->m_ulChannelCount) return STATUS_INVALID_PARAMETER;
  // The interface reference lives only for this statement. Without the interface nothing is sent,
  // but the value is still kept below.
  if (InterfaceRef<IFeatureUnitSwitch> control(this->m_pEntity, IID_IFeatureUnitSwitch); control)
    control->SetSwitch(this->m_ulControlSelector, channel, value);
  // The value is kept whatever the device answered.
  Keep(channel, value);
  return STATUS_SUCCESS;
}

template <class KindBase>
NTSTATUS CDeviceSwitchNode<KindBase>::SetChannelMode(ULONG mode, PCALLBACK_OBJECT callbackObject) {
  PAGED_CODE();
  this->m_ulChannelMode = mode;
  ULONG channels = 0;
  // A failed count query leaves channels at 0, so the new mode is recorded but nothing is loaded
  // or applied.
  this->GetChannelCount(&channels);
  ApplyModeChannels(this->m_pValues, channels, this->m_pDeviceObject, this->m_ulId, mode,
                    [&](ULONG channel, BYTE value) { this->SetChannelValue(channel, value); });
  NotifyNodeChanged(callbackObject, this->m_ulId);
  return STATUS_SUCCESS;
}

template <class KindBase>
NTSTATUS CDeviceSwitchNode<KindBase>::RestoreSettings() {
  PAGED_CODE();
  // Each SetChannelValue shown here returns success for an in-range channel, so a restore fails
  // only for a node without channels.
  return RestoreChannels(this->m_pValues, this->m_ulChannelCount,
                         [&](ULONG channel, BYTE value) { return this->SetChannelValue(channel, value); });
}

template <class KindBase>
NTSTATUS CDeviceSwitchNode<KindBase>::SaveSettings() {
  PAGED_CODE();
  InterfaceRef<IFeatureUnitSwitch> control(this->m_pEntity, IID_IFeatureUnitSwitch);
  if (!control) return control.Status();
  // The first failing read returns its status; channels read before it are already cached and
  // stored.
  for (ULONG channel = 0; channel < this->m_ulChannelCount; ++channel) {
    BYTE value = 0;
    NTSTATUS status = control->GetSwitch(this->m_ulControlSelector, channel, &value);
    if (!NT_SUCCESS(status)) return status;
    Keep(channel, value);
  }
  return STATUS_SUCCESS;
}

// The member templates are defined only in this file, so these explicit instantiations provide the
// code for each switch kind the header uses.
template class CDeviceSwitchNode<CMuteNodeBase>;
template class CDeviceSwitchNode<CAgcNodeBase>;
template class CDeviceSwitchNode<CLoudnessNodeBase>;
template class CDeviceSwitchNode<CVendorSwitchNodeBase>;
template class CDeviceSwitchNode<CChipSwitchNodeBase>;

// Unlike the base switch, a missing interface or a refused value leaves the cache and store
// untouched, yet the call still reports success.
NTSTATUS CVendorSwitchNode::SetChannelValue(ULONG channel, BYTE value) {
  PAGED_CODE();
  if (channel >= m_ulChannelCount) return STATUS_INVALID_PARAMETER;
  InterfaceRef<IFeatureUnitSwitch> control(m_pEntity, IID_IFeatureUnitSwitch);
  if (control && NT_SUCCESS(control->SetSwitch(m_ulControlSelector, channel, value))) Keep(channel, value);
  return STATUS_SUCCESS;
}

// The static_cast returns the CSelectorListenerPart base's pointer; every other interface is
// answered by the plain mute node.
NTSTATUS CMuteNodeEx::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_ITopoSelectorListener))
    return AnswerInterface(object, static_cast<ITopoSelectorListener*>(this));
  return CMuteNode::NonDelegatingQueryInterface(iid, object);
}

NTSTATUS CChipSwitchNode::InitStored(ULONG sourceId, ULONG channelCount, PDEVICE_OBJECT deviceObject) {
  PAGED_CODE();
  NTSTATUS status = Init(sourceId, channelCount);
  if (!NT_SUCCESS(status)) return status;
  m_pDeviceObject = deviceObject;
  // No device is asked: each channel starts at 0 and takes the stored value of the node's current
  // mode where one exists.
  LoadChannels(m_pValues, channelCount, m_pDeviceObject, m_ulId, m_ulChannelMode, [](ULONG, BYTE* value) { *value = 0; });
  return STATUS_SUCCESS;
}

// The value goes only to the cache and the store.
NTSTATUS CChipSwitchNode::SetChannelValue(ULONG channel, BYTE value) {
  PAGED_CODE();
  if (channel >= m_ulChannelCount) return STATUS_INVALID_PARAMETER;
  Keep(channel, value);
  return STATUS_SUCCESS;
}

// --- Levels ---

template <class KindBase, LevelRule Rule>
LONG CDeviceLevelNode<KindBase, Rule>::DeviceLevel(LONG level) const {
  // Division truncates toward zero: with step 256, 1000 gives 768 and −1000 gives −768. The 64-bit
  // division avoids overflow when LONG_MIN meets a step of −1.
  if (this->m_lStep == 0) return level;
  return static_cast<LONG>(static_cast<int64_t>(level) / this->m_lStep * this->m_lStep);
}

template <class KindBase, LevelRule Rule>
LONG CDeviceLevelNode<KindBase, Rule>::Clamped(LONG level) const {
  // std::clamp requires minimum ≤ maximum, so a reversed range passes the level through unchanged.
  if (this->m_lMinimum > this->m_lMaximum) return level;
  return std::clamp(level, this->m_lMinimum, this->m_lMaximum);
}

template <class KindBase, LevelRule Rule>
void CDeviceLevelNode<KindBase, Rule>::Keep(ULONG channel, LONG level) {
  this->m_pLevels[channel] = level;
  WriteChannelSetting(this->m_pDeviceObject, this->m_ulId, this->m_ulChannelMode, channel, &level, sizeof level);
}

template <class KindBase, LevelRule Rule>
NTSTATUS CDeviceLevelNode<KindBase, Rule>::GetChannelLevel(ULONG channel, PLONG level) {
  // Only the gain pad accepts ALL_CHANNELS here, reading channel 0's level for it.
  if (Rule == LevelRule::GainPad && channel == ALL_CHANNELS) channel = 0;
  if (channel >= this->m_ulChannelCount || !level) return STATUS_INVALID_PARAMETER;
  *level = this->m_pLevels[channel];
  return STATUS_SUCCESS;
}

template <class KindBase, LevelRule Rule>
NTSTATUS CDeviceLevelNode<KindBase, Rule>::SetOne(ULONG channel, LONG level) {
  LONG cached;
  LONG device;
  // Example with range −6000 to 0 and step 100. Volume sends and caches minus infinity as it is.
  // Tone caches minus infinity but sends −6000. In all other cases, 150 clamps to 0 and is sent as
  // 0, while −1234 is cached as −1234 and sent as −1200.
  if (level == LEVEL_MINUS_INFINITY && Rule == LevelRule::Volume) {
    cached = device = level;
  } else if (level == LEVEL_MINUS_INFINITY && Rule == LevelRule::Tone) {
    cached = level;
    device = DeviceLevel(this->m_lMinimum);
  } else {
    cached = level == LEVEL_MINUS_INFINITY ? this->m_lMinimum : Clamped(level);
    device = DeviceLevel(cached);
  }
  InterfaceRef<IFeatureUnitLevel> control(this->m_pEntity, IID_IFeatureUnitLevel);
  if (!control) return control.Status();
  NTSTATUS status = control->SetLevel(this->m_ulControlSelector, channel, device);
  // The cache holds the untruncated level, not the one sent; SaveSettings compares the two through
  // DeviceLevel.
  if (NT_SUCCESS(status)) Keep(channel, cached);
  return status;
}

template <class KindBase, LevelRule Rule>
NTSTATUS CDeviceLevelNode<KindBase, Rule>::SetChannelLevel(ULONG channel, LONG level) {
  PAGED_CODE();
  // Channels are set in order until the first refusal; channels before it keep their new level.
  // Channel 0 is stored again only when every channel succeeded. The result is success either way.
  if (Rule == LevelRule::GainPad && channel == ALL_CHANNELS) {
    if (this->m_ulChannelCount == 0) return STATUS_INVALID_PARAMETER;
    bool failed = false;
    for (ULONG each = 0; each < this->m_ulChannelCount && !failed; ++each) failed = !NT_SUCCESS(SetOne(each, level));
    if (!failed) Keep(0, this->m_pLevels[0]);
    return STATUS_SUCCESS;
  }
  if (channel >= this->m_ulChannelCount) return STATUS_INVALID_PARAMETER;
  SetOne(channel, level);  // a refusal of the device leaves the cache and the store as they were
  return STATUS_SUCCESS;
}

template <class KindBase, LevelRule Rule>
NTSTATUS CDeviceLevelNode<KindBase, Rule>::SetChannelMode(ULONG mode, PCALLBACK_OBJECT callbackObject) {
  PAGED_CODE();
  this->m_ulChannelMode = mode;
  ULONG channels = 0;
  this->GetChannelCount(&channels);
  ApplyModeChannels(this->m_pLevels, channels, this->m_pDeviceObject, this->m_ulId, mode,
                    [&](ULONG channel, LONG level) { this->SetChannelLevel(channel, level); });
  NotifyNodeChanged(callbackObject, this->m_ulId);
  return STATUS_SUCCESS;
}

template <class KindBase, LevelRule Rule>
NTSTATUS CDeviceLevelNode<KindBase, Rule>::RestoreSettings() {
  PAGED_CODE();
  // The setter reports success for any in-range channel, so only a node without channels makes the
  // restore fail.
  return RestoreChannels(this->m_pLevels, this->m_ulChannelCount,
                         [&](ULONG channel, LONG level) { return this->SetChannelLevel(channel, level); });
}

template <class KindBase, LevelRule Rule>
NTSTATUS CDeviceLevelNode<KindBase, Rule>::SaveSettings() {
  PAGED_CODE();
  InterfaceRef<IFeatureUnitLevel> control(this->m_pEntity, IID_IFeatureUnitLevel);
  if (!control) return control.Status();
  bool changed = false;
  for (ULONG channel = 0; channel < this->m_ulChannelCount; ++channel) {
    LONG level = 0;
    // A failed read returns at once; channels read before it have already been kept.
    NTSTATUS status = control->GetLevel(this->m_ulControlSelector, channel, &level);
    if (!NT_SUCCESS(status)) return status;
    // A volume channel the device still holds at the cached level keeps its cache and store; one
    // changed channel is enough for the event, whichever it is.
    if (Rule == LevelRule::Volume && level == DeviceLevel(this->m_pLevels[channel])) continue;
    // Example: cached −1234 with step 100 and a device reading of −1200 is skipped, while a
    // reading of −1100 is cached and stored. Tone and gain-pad nodes keep every reading.
    Keep(channel, level);
    changed = true;
  }
  // An unchanged volume raises no event.
  return Rule == LevelRule::Volume && !changed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

// Instantiates the level behaviour for each node kind the header declares.
template class CDeviceLevelNode<CVolumeNodeBase, LevelRule::Volume>;
template class CDeviceLevelNode<CBassNodeBase, LevelRule::Tone>;
template class CDeviceLevelNode<CMidNodeBase, LevelRule::Tone>;
template class CDeviceLevelNode<CTrebleNodeBase, LevelRule::Tone>;
template class CDeviceLevelNode<CInputGainPadNodeBase, LevelRule::GainPad>;

// --- Terminals ---

NTSTATUS CTerminalNode::RefreshJacks(PTOPOTERMINAL terminal, ULONG typeOffset) {
  ULONG count = 0;
  // The limit keeps count × sizeof(JackRecord) inside a 32-bit ULONG; a failed count query is also
  // reported as insufficient resources.
  if (!NT_SUCCESS(terminal->GetJackCount(&count, typeOffset)) || count > 0xFFFFFFFFu / sizeof(JackRecord))
    return STATUS_INSUFFICIENT_RESOURCES;
  // The array is replaced only when the count changed or none exists. The jack count falls to 0
  // whenever the pointer is null, so the count never describes a missing array.
  if (count != m_ulJackCount || !m_pJacks) {
    if (m_pJacks) ExFreePool(m_pJacks);
    m_pJacks = count ? static_cast<JackRecord*>(ExAllocatePoolZero(PagedPool, count * sizeof(JackRecord),
                                                                   DEVICE_TERMINAL_TAG))
                     : nullptr;
    m_ulJackCount = m_pJacks ? count : 0;
    if (count && !m_pJacks) return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (count == 0) return STATUS_SUCCESS;
  // The size is passed in bytes, which the limit above keeps from overflowing.
  return terminal->GetJacks(count * static_cast<ULONG>(sizeof(JackRecord)), m_pJacks, typeOffset);
}

NTSTATUS CTerminalNode::InitFromEntity(PTOPONODE entity, const EndpointInfo* identity) {
  PAGED_CODE();
  m_pEntity = entity;
  InterfaceRef<ITopoTerminal> terminal(entity, IID_ITopoTerminal);
  if (!terminal) return terminal.Status();
  ULONG count = 0;
  // Between 1 and TERMINAL_MAX_TYPES types are accepted; anything else, or a failed query, gives
  // insufficient resources.
  if (!NT_SUCCESS(terminal->GetTerminalTypeCount(&count)) || count < 1 || count > TERMINAL_MAX_TYPES)
    return STATUS_INSUFFICIENT_RESOURCES;
  FreeTypesAndJacks();
  m_pTypes = static_cast<PULONG>(ExAllocatePoolZero(PagedPool, count * sizeof(ULONG), DEVICE_TERMINAL_TAG));
  if (!m_pTypes) return STATUS_INSUFFICIENT_RESOURCES;
  // The type count is set only after the allocation succeeded.
  m_ulTypeCount = count;
  NTSTATUS status = terminal->GetTerminalTypes(m_pTypes);
  // Each step runs only if the earlier ones succeeded; the jacks are those of type offset 0.
  if (NT_SUCCESS(status)) status = RefreshJacks(terminal.get(), 0);
  if (NT_SUCCESS(status)) status = terminal->GetTerminalType(&m_ulCurrentType);
  if (!NT_SUCCESS(status)) return status;
  if (identity) m_Identity = *identity;
  // A terminal takes its stream from no other node, so it gets no sources.
  return SetSources(0, nullptr);
}

NTSTATUS CInputTerminalNode::SaveSettings() {
  PAGED_CODE();
  InterfaceRef<ITopoTerminal> terminal(m_pEntity, IID_ITopoTerminal);
  if (!terminal) return terminal.Status();
  // The type query's status is ignored; only the jack refresh decides the result.
  terminal->GetTerminalType(&m_ulCurrentType);
  return RefreshJacks(terminal.get(), 0);
}

NTSTATUS COutputTerminalNode::InitFromEntity(PTOPONODE entity, const EndpointInfo* identity) {
  PAGED_CODE();
  m_pEntity = entity;
  InterfaceRef<ITopoTerminal> terminal(entity, IID_ITopoTerminal);
  if (!terminal) return terminal.Status();
  ULONG count = 0;
  if (!NT_SUCCESS(terminal->GetTerminalTypeCount(&count)) || count < 1 || count > TERMINAL_MAX_TYPES)
    return STATUS_INSUFFICIENT_RESOURCES;
  // The offset must name one of the entity's types.
  if (m_ulTypeOffset >= count) return STATUS_INVALID_PARAMETER;
  TempArray<ULONG> types(count, DEVICE_TERMINAL_TAG);
  if (!types.get()) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = terminal->GetTerminalTypes(types.get());
  if (!NT_SUCCESS(status)) return status;
  ULONG jackCount = 0;
  if (!NT_SUCCESS(terminal->GetJackCount(&jackCount, m_ulTypeOffset)) || jackCount > 0xFFFFFFFFu / sizeof(JackRecord))
    return STATUS_INSUFFICIENT_RESOURCES;
  // A zero jack count still allocates one element, so the null check means out of memory only.
  TempArray<JackRecord> jacks(jackCount, DEVICE_TERMINAL_TAG);
  if (!jacks.get()) return STATUS_INSUFFICIENT_RESOURCES;
  if (jackCount) {
    status = terminal->GetJacks(jackCount * static_cast<ULONG>(sizeof(JackRecord)), jacks.get(), m_ulTypeOffset);
    if (!NT_SUCCESS(status)) return status;
  }
  if (identity) m_Identity = *identity;
  const ULONG type = types.get()[m_ulTypeOffset];
  // Every Init failure is reported as insufficient resources. Both temporary arrays are freed only
  // when this method returns.
  if (!NT_SUCCESS(Init(0, 1, &type, jackCount, jacks.get()))) return STATUS_INSUFFICIENT_RESOURCES;
  return STATUS_SUCCESS;
}

NTSTATUS COutputTerminalNode::SaveSettings() {
  PAGED_CODE();
  InterfaceRef<ITopoTerminal> terminal(m_pEntity, IID_ITopoTerminal);
  if (!terminal) return terminal.Status();
  return RefreshJacks(terminal.get(), m_ulTypeOffset);
}

// --- Mixer ---

NTSTATUS CMixerNode::InitFromEntity(PTOPONODE entity) {
  PAGED_CODE();
  if (!entity) return STATUS_INVALID_PARAMETER;
  m_pEntity = entity;
  const ULONG count = entity->GetSourceCount();
  // Zeroed source ids, one per entity source; a sourceless entity still gets a one-element block.
  TempArray<ULONG> zeros(count, MIXER_TEMP_TAG);
  if (!zeros.get()) return STATUS_INSUFFICIENT_RESOURCES;
  return SetSources(count, zeros.get());
}

// --- Selector ---

NTSTATUS CSelectorNode::InitFromEntity(PTOPONODE entity, PDEVICE_OBJECT deviceObject) {
  PAGED_CODE();
  m_pEntity = entity;
  InterfaceRef<ITopoSelector> selector(entity, IID_ITopoSelector);
  if (!selector) return selector.Status();
  ULONG inputs = 0;
  NTSTATUS status = selector->GetInputCount(&inputs);
  if (!NT_SUCCESS(status)) return status;
  TempArray<ULONG> zeros(inputs, SELECTOR_TAG);
  if (!zeros.get()) return STATUS_INSUFFICIENT_RESOURCES;
  status = SetSources(inputs, zeros.get());
  if (!NT_SUCCESS(status)) return status;
  m_pDeviceObject = deviceObject;
  // The selection comes from the cache, then the device, then any stored value, and is bounded to
  // 1…inputs. With 3 inputs, a stored 7 becomes 3, and a 0 becomes 1, even for an entity with no
  // inputs.
  ULONG selected = m_ulSelected;
  selector->GetSelected(&selected);
  ReadNodeSetting(m_pDeviceObject, m_ulId, &selected, sizeof selected);
  selected = std::min(selected, inputs);
  m_ulSelected = selected == 0 ? 1 : selected;
  return STATUS_SUCCESS;
}

NTSTATUS CSelectorNode::Select(ULONG input) {
  PAGED_CODE();
  // Inputs are numbered from 1.
  if (input == 0 || input > m_ulSourceCount) return STATUS_INVALID_PARAMETER;
  InterfaceRef<ITopoSelector> selector(m_pEntity, IID_ITopoSelector);
  if (!selector) return selector.Status();
  NTSTATUS status = selector->Select(input);
  if (!NT_SUCCESS(status)) return status;
  // The base selection runs only after the device accepted; the store write's status is ignored.
  CSelectorNodeBase::Select(input);
  WriteNodeSetting(m_pDeviceObject, m_ulId, &input, sizeof input);
  return STATUS_SUCCESS;
}

NTSTATUS CSelectorNode::SaveSettings() {
  PAGED_CODE();
  InterfaceRef<ITopoSelector> selector(m_pEntity, IID_ITopoSelector);
  if (!selector) return selector.Status();
  // The device's answer goes straight into the cache without any range check.
  return selector->GetSelected(&m_ulSelected);
}

// --- Clock ---

NTSTATUS CClockNode::InitFromEntity(PTOPONODE entity) {
  PAGED_CODE();
  m_pEntity = entity;
  InterfaceRef<ITopoClock> clock(entity, IID_ITopoClock);
  if (!clock) return clock.Status();
  ULONG count = 0;
  // A failed or zero count gives STATUS_UNSUCCESSFUL, and a count above CLOCK_MAX_RATES gives
  // insufficient resources.
  if (!NT_SUCCESS(clock->GetSampleRateCount(&count)) || count == 0) return STATUS_UNSUCCESSFUL;
  if (count > CLOCK_MAX_RATES) return STATUS_INSUFFICIENT_RESOURCES;
  TempArray<ULONG> rates(count, CLOCK_TAG);
  if (!rates.get()) return STATUS_INSUFFICIENT_RESOURCES;
  // The count is passed by address, and SetSampleRates gets whatever count the entity returns.
  NTSTATUS status = clock->GetSampleRates(&count, rates.get());
  if (!NT_SUCCESS(status)) return status;
  return SetSampleRates(count, rates.get());
}

NTSTATUS CClockNode::SetCurrentRate(ULONG rate) {
  PAGED_CODE();
  InterfaceRef<ITopoClock> clock(m_pEntity, IID_ITopoClock);
  if (!clock) return clock.Status();
  NTSTATUS status = clock->SetCurrentRate(rate);
  if (NT_SUCCESS(status)) m_ulCurrentRate = rate;
  return status;
}

NTSTATUS CClockNode::IsValid(BOOLEAN* valid) {
  PAGED_CODE();
  InterfaceRef<ITopoClock> clock(m_pEntity, IID_ITopoClock);
  if (!clock) return clock.Status();
  return clock->IsValid(valid);
}

// --- Type selector ---

NTSTATUS CTypeSelectNode::InitFromEntity(PTOPONODE entity, PDEVICE_OBJECT deviceObject, PADAPTERCOMMON adapter) {
  PAGED_CODE();
  m_pEntity = entity;
  InterfaceRef<ITopoTerminal> terminal(entity, IID_ITopoTerminal);
  if (!terminal) return terminal.Status();
  ULONG count = 0;
  if (!NT_SUCCESS(terminal->GetTerminalTypeCount(&count)) || count < 1 || count > TERMINAL_MAX_TYPES)
    return STATUS_INSUFFICIENT_RESOURCES;
  TempArray<ULONG> types(count, TERMINAL_TAG);
  if (!types.get()) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = terminal->GetTerminalTypes(types.get());
  if (NT_SUCCESS(status)) status = Init(0, count, types.get());
  if (!NT_SUCCESS(status)) return status;
  // The status is ignored; the cached type is whatever the entity wrote, or its earlier value.
  terminal->GetTerminalType(&m_ulCurrentType);
  m_pDeviceObject = deviceObject;
  m_pAdapter = adapter;
  // A stored type that is none of the types would make every restore fail: it is ignored.
  ULONG stored = 0;
  if (NT_SUCCESS(ReadNodeSetting(m_pDeviceObject, m_ulId, &stored, sizeof stored)) && HasType(stored))
    m_ulCurrentType = stored;
  return STATUS_SUCCESS;
}

NTSTATUS CTypeSelectNode::GetTerminalType(PULONG type) {
  if (!type) return STATUS_INVALID_PARAMETER;
  InterfaceRef<ITopoTerminal> terminal(m_pEntity, IID_ITopoTerminal);
  if (!terminal) return terminal.Status();
  // The cached type is copied out even when the query failed, and that status is returned.
  NTSTATUS status = terminal->GetTerminalType(&m_ulCurrentType);
  *type = m_ulCurrentType;
  return status;
}

NTSTATUS CTypeSelectNode::SelectTerminalType(ULONG type) {
  PAGED_CODE();
  InterfaceRef<ITopoTerminal> terminal(m_pEntity, IID_ITopoTerminal);
  if (!terminal) return terminal.Status();
  const ULONG old = m_ulCurrentType;
  // The same type sends nothing and re-registers nothing.
  if (type == old) return STATUS_SUCCESS;
  NTSTATUS status = terminal->SelectTerminalType(type);
  if (NT_SUCCESS(status)) {
    m_ulCurrentType = type;
    const ULONG entityId = m_pEntity->GetId();
    InterfaceRef<IUacDevice> device(m_pAdapter, IID_IUacDevice);
    status = device.Status();
    if (NT_SUCCESS(status)) {
      // The flag is set with full ordering before the engines are registered again, and it stays
      // set if a later step fails.
      __atomic_store_n(&m_ulChanged, 1u, __ATOMIC_SEQ_CST);
      status = device->RegisterEngines(entityId);
    }
    PCALLBACK_OBJECT callbackObject = nullptr;
    if (NT_SUCCESS(status)) status = device->GetCallbackObject(&callbackObject);
    if (NT_SUCCESS(status)) status = TellModeListeners(type, callbackObject);
    // The type is stored only when registration, the callback lookup and the listeners all
    // succeeded.
    if (NT_SUCCESS(status)) WriteNodeSetting(m_pDeviceObject, m_ulId, &type, sizeof type);
  }
  // The rollback also runs when the device refused the new type, so the old type is sent to the
  // device again in that case too.
  if (!NT_SUCCESS(status)) {
    m_ulCurrentType = old;
    terminal->SelectTerminalType(old);
  }
  return status;
}

NTSTATUS CTypeSelectNode::RestoreSettings() {
  PAGED_CODE();
  InterfaceRef<ITopoTerminal> terminal(m_pEntity, IID_ITopoTerminal);
  if (!terminal) return terminal.Status();
  return terminal->SelectTerminalType(m_ulCurrentType);
}

NTSTATUS CTypeSelectNode::SaveSettings() {
  PAGED_CODE();
  InterfaceRef<ITopoTerminal> terminal(m_pEntity, IID_ITopoTerminal);
  if (!terminal) return terminal.Status();
  ULONG type = 0;
  NTSTATUS status = terminal->GetTerminalType(&type);
  // A failed query, or a type equal to the cached one, returns at once.
  if (!NT_SUCCESS(status) || type == m_ulCurrentType) return status;
  // The reported type is stored before the switch, so it stays stored even if SelectTerminalType
  // fails and rolls back.
  WriteNodeSetting(m_pDeviceObject, m_ulId, &type, sizeof type);
  return SelectTerminalType(type);
}
