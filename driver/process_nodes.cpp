/*
 * Implements the processing nodes that a stream's chain calls through IProcessNode, each applying
 * one control in place to a block of audio. For PCM the buffer is an array of per-channel float
 * pointers, capped at ENGINE_MAX_CHANNELS; other formats are handled as interleaved bytes. Mute
 * and volume nodes keep their values in memory read with atomic loads, so Process takes no lock.
 * Volume levels become linear gains when they are set. The effect node forwards a switch value to
 * the device, stores it with WriteNodeSetting, and raises two change flags that TakeChange clears
 * one at a time.
 */
#include "driver/process_nodes.h"

#include <algorithm>
#include <atomic>

#include "driver/common/KTL/DspLimiter.h"
#include "driver/new_object.h"
#include "platform/dsp/vector.h"

namespace {

// The channel buffers of a PCM block handed to Process: at most as many as the engine holds.
ULONG PcmChannels(const WAVEFORMATEXTENSIBLE* format) {
  // Capping the count keeps a format with more channels than the engine holds from indexing past
  // the pointer array.
  return std::min<ULONG>(format->Format.nChannels, ENGINE_MAX_CHANNELS);
}

bool IsPcm(const WAVEFORMATEXTENSIBLE* format) { return WaveFormatType(format) == WAVE_FORMAT_PCM; }

}  // namespace

// Levels are in 1/65536 dB. For example, -6 dB is -393216, which gives 10^(-6/20) ≈ 0.501. Minus
// infinity maps to exactly zero.
float LevelGain(LONG level) {
  if (level == LEVEL_MINUS_INFINITY) return 0.0f;
  return FastPow(10.0f, static_cast<float>(level) / 65536.0f / 20.0f);
}

void SilenceBlock(const WAVEFORMATEXTENSIBLE* format, PVOID buffer, ULONG frames) {
  if (!format || !buffer) return;
  // PCM blocks are planar float channels, so they are zeroed per channel. Other formats are one
  // interleaved run of frames × nBlockAlign bytes, widened to size_t before the multiply.
  if (IsPcm(format)) {
    auto* channels = static_cast<float* const*>(buffer);
    for (ULONG c = 0; c < PcmChannels(format); ++c) qm::dsp::Zero(channels[c], frames);
  } else {
    RtlZeroMemory(buffer, size_t{frames} * format->Format.nBlockAlign);
  }
}

// --- CProcessMuteNode ---

NTSTATUS CProcessMuteNode::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IProcessNode)) return AnswerInterface(object, static_cast<IProcessNode*>(this));
  return CMuteNodeBase::NonDelegatingQueryInterface(iid, object);
}

NTSTATUS CProcessMuteNode::Init(ULONG sourceId, ULONG channelCount) {
  // Only a single-channel mute is accepted. The value buffer holds two bytes, and Process reads
  // the first.
  if (channelCount != 1) return STATUS_INSUFFICIENT_RESOURCES;
  auto* values = static_cast<BYTE*>(ExAllocatePoolZero(NonPagedPool, 2, PROCESS_NODE_TAG));
  if (!values) return STATUS_INSUFFICIENT_RESOURCES;
  // If the source cannot be set, the new buffer is freed and the existing values stay in place.
  NTSTATUS status = SetOneSource(sourceId);
  if (!NT_SUCCESS(status)) {
    ExFreePool(values);
    return status;
  }
  // The buffer is swapped only after every step has succeeded, so a repeated Init replaces the
  // earlier buffer.
  if (m_pValues) ExFreePool(m_pValues);
  m_pValues = values;
  m_ulChannelCount = 1;
  return STATUS_SUCCESS;
}

NTSTATUS CProcessMuteNode::Process(const WAVEFORMATEXTENSIBLE* format, PVOID buffer, ULONG frames) {
  // A nonzero first value silences the whole block; any other value passes the block through.
  if (m_pValues && __atomic_load_n(&m_pValues[0], __ATOMIC_RELAXED)) SilenceBlock(format, buffer, frames);
  return STATUS_SUCCESS;
}

// --- CProcessVolumeNode ---

CProcessVolumeNode::~CProcessVolumeNode() {
  if (m_pGains) ExFreePoolWithTag(m_pGains, LEVEL_VALUES_TAG);
}

NTSTATUS CProcessVolumeNode::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IProcessNode)) return AnswerInterface(object, static_cast<IProcessNode*>(this));
  if (IsEqualGUIDAligned(iid, IID_ITopoSelectorListener))
    return AnswerInterface(object, static_cast<ITopoSelectorListener*>(this));
  return CVolumeNode::NonDelegatingQueryInterface(iid, object);
}

// Returns 0, which is silence, when there are no gains or the channel is out of range. atomic_ref
// lets Process read a gain while KeepGain replaces it, with no lock.
float CProcessVolumeNode::Gain(ULONG channel) const {
  if (!m_pGains || channel >= m_ulChannelCount) return 0.0f;
  return std::atomic_ref<float>(m_pGains[channel]).load(std::memory_order_relaxed);
}

NTSTATUS CProcessVolumeNode::InitFromFeatureUnit(PTOPONODE entity, ULONG controlSelector, PDEVICE_OBJECT deviceObject) {
  PAGED_CODE();
  NTSTATUS status = CLevelNode::InitFromFeatureUnit(entity, controlSelector, deviceObject);
  if (!NT_SUCCESS(status)) return status;
  // The gains are computed from the levels the base init has just read, so Process has linear
  // factors before any level is set.
  auto* gains = static_cast<float*>(
      ExAllocatePoolZero(NonPagedPool, (size_t{m_ulChannelCount} + 1) * sizeof(float), LEVEL_VALUES_TAG));
  if (!gains) return STATUS_INSUFFICIENT_RESOURCES;
  for (ULONG channel = 0; channel < m_ulChannelCount; ++channel) gains[channel] = LevelGain(m_pLevels[channel]);
  // The gains are replaced only once the new array is built, so a failed allocation keeps the old
  // gains.
  if (m_pGains) ExFreePoolWithTag(m_pGains, LEVEL_VALUES_TAG);
  m_pGains = gains;
  return STATUS_SUCCESS;
}

NTSTATUS CProcessVolumeNode::SetChannelLevel(ULONG channel, LONG level) {
  PAGED_CODE();
  // A bad channel fails before either the base class or the gain array is touched.
  if (channel >= m_ulChannelCount) return STATUS_INVALID_PARAMETER;
  CVolumeNode::SetChannelLevel(channel, level);
  // Minus infinity skips Clamped so that it still maps to a gain of exactly 0. Any other level
  // goes through Clamped before it is converted.
  KeepGain(channel, level == LEVEL_MINUS_INFINITY ? level : Clamped(level));
  return STATUS_SUCCESS;
}

void CProcessVolumeNode::KeepGain(ULONG channel, LONG level) {
  if (m_pGains && channel < m_ulChannelCount)
    std::atomic_ref<float>(m_pGains[channel]).store(LevelGain(level), std::memory_order_relaxed);
}

NTSTATUS CProcessVolumeNode::SetChannelMode(ULONG mode, PCALLBACK_OBJECT callbackObject) {
  PAGED_CODE();
  CVolumeNode::SetChannelMode(mode, callbackObject);
  // Each channel starts from its current level, which ReadChannelSetting may overwrite for the new
  // mode. The level is then applied through SetChannelLevel so the gain follows it. The
  // node-changed notification is sent once, after all channels.
  for (ULONG channel = 0; channel < m_ulChannelCount; ++channel) {
    LONG level = m_pLevels[channel];
    ReadChannelSetting(m_pDeviceObject, m_ulId, mode, channel, &level, sizeof level);
    m_pLevels[channel] = level;
    SetChannelLevel(channel, level);
  }
  NotifyNodeChanged(callbackObject, m_ulId);
  return STATUS_SUCCESS;
}

NTSTATUS CProcessVolumeNode::SaveSettings() {
  PAGED_CODE();
  // If the interface query fails, the loop never runs and the query's status is returned.
  // Otherwise the loop stops at the first failure, and later channels keep their old levels.
  InterfaceRef<IFeatureUnitLevel> control(m_pEntity, IID_IFeatureUnitLevel);
  NTSTATUS status = control.Status();
  for (ULONG channel = 0; channel < m_ulChannelCount && NT_SUCCESS(status); ++channel) {
    LONG level = 0;
    status = control->GetLevel(m_ulControlSelector, channel, &level);
    if (NT_SUCCESS(status)) status = SetChannelLevel(channel, level);
  }
  return status;
}

NTSTATUS CProcessVolumeNode::Process(const WAVEFORMATEXTENSIBLE* format, PVOID buffer, ULONG frames) {
  // A node on an unselected selector input leaves the stream alone (with no selector both are 0).
  if (!format || !buffer || !m_pGains || SelectedInput() != InputNumber() || !IsPcm(format)) return STATUS_SUCCESS;
  auto* channels = static_cast<float* const*>(buffer);
  // Only channels that both the block and the node have are scaled. For example, a 6-channel block
  // through a 2-channel node scales channels 0 and 1.
  const ULONG count = std::min(PcmChannels(format), m_ulChannelCount);
  for (ULONG c = 0; c < count; ++c) qm::dsp::MulC(channels[c], Gain(c), channels[c], frames);
  return STATUS_SUCCESS;
}

// --- CProcessEffectNode ---

NTSTATUS CProcessEffectNode::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IProcessNode)) return AnswerInterface(object, static_cast<IProcessNode*>(this));
  return CEffectNode::NonDelegatingQueryInterface(iid, object);
}

// Each flag is set only if it is clear, and both stay 1 until TakeChange claims them.
void CProcessEffectNode::SetChangeFlags() {
  InterlockedCompareExchange(&m_lChanged[0], 1, 0);
  InterlockedCompareExchange(&m_lChanged[1], 1, 0);
}

void CProcessEffectNode::KeepValue(BYTE value) {
  m_bValue = value;
  WriteNodeSetting(m_pDeviceObject, m_ulId, &value, sizeof value);
}

// Clears one flag atomically and reports whether it was set, so each change is seen once per flag.
// Any flag value above 1 always gives false.
bool CProcessEffectNode::TakeChange(ULONG flag) {
  return flag < 2 && InterlockedCompareExchange(&m_lChanged[flag], 0, 1) == 1;
}

NTSTATUS CProcessEffectNode::InitSwitchFromFeatureUnit(PTOPONODE entity, ULONG controlSelector,
                                                       PDEVICE_OBJECT deviceObject) {
  PAGED_CODE();
  m_pEntity = entity;
  m_ulControlSelector = controlSelector;
  InterfaceRef<IFeatureUnitSwitch> control(entity, IID_IFeatureUnitSwitch);
  if (!control) return control.Status();
  // The change flags start cleared at each init.
  InterlockedExchange(&m_lChanged[0], 0);
  InterlockedExchange(&m_lChanged[1], 0);
  m_pDeviceObject = deviceObject;
  m_ulState = 1;
  BYTE value = 0;
  // The device's switch value is read first, and a stored setting may then overwrite it. Because
  // GetSwitch's status is ignored, the value stays 0 if neither read supplies one.
  control->GetSwitch(controlSelector, 0, &value);
  ReadNodeSetting(m_pDeviceObject, m_ulId, &value, sizeof value);
  m_bValue = value;
  return Init(0);
}

NTSTATUS CProcessEffectNode::SetValue(BYTE value) {
  PAGED_CODE();
  m_Lock.Lock();
  NTSTATUS status;
  {
    InterfaceRef<IFeatureUnitSwitch> control(m_pEntity, IID_IFeatureUnitSwitch);
    status = control.Status();
    if (control) {
      status = control->SetSwitch(m_ulControlSelector, 0, value);
      SetChangeFlags();
    }
  }
  if (NT_SUCCESS(status)) KeepValue(value);
  m_Lock.Unlock();
  return status;
}

NTSTATUS CProcessEffectNode::GetValue(BYTE* value) {
  PAGED_CODE();
  m_Lock.Lock();
  NTSTATUS status = value ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
  if (value) *value = m_bValue;
  m_Lock.Unlock();
  return status;
}

// Sends the kept value to the device again and rewrites it to the setting store.
NTSTATUS CProcessEffectNode::RestoreSettings() { return SetValue(m_bValue); }

NTSTATUS CProcessEffectNode::SaveSettings() {
  PAGED_CODE();
  m_Lock.Lock();
  NTSTATUS status;
  BYTE value = 0;
  {
    InterfaceRef<IFeatureUnitSwitch> control(m_pEntity, IID_IFeatureUnitSwitch);
    // When the control is missing, the interface query's status is what gets reported.
    status = control ? control->GetSwitch(m_ulControlSelector, 0, &value) : control.Status();
  }
  if (NT_SUCCESS(status)) {
    SetChangeFlags();
    KeepValue(value);
  }
  m_Lock.Unlock();
  return status;
}

NTSTATUS CProcessEffectNode::SetFormat(const WAVEFORMATEXTENSIBLE* format) {
  if (!format) return STATUS_INVALID_PARAMETER;
  // The whole format is copied, so the caller's structure need not outlive the call.
  m_Format = *format;
  return STATUS_SUCCESS;
}

// --- The chip variants' processing objects ---

NTSTATUS CQ1A2StreamHelper::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IProcessNode))
    return AnswerInterface(object, static_cast<IProcessNode*>(this));
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

NTSTATUS CQ1A2StreamHelper::Process(const WAVEFORMATEXTENSIBLE* format, PVOID buffer, ULONG frames) {
  if (!format || !buffer || !IsPcm(format)) return STATUS_SUCCESS;
  auto* channels = static_cast<float* const*>(buffer);
  // The mode is read once per block, so every channel gets the same treatment. Mode 1 scales by
  // 0.25 (about -12 dB), mode 2 zeros the block, and any other value passes it through.
  const ULONG mode = __atomic_load_n(&m_ulMode, __ATOMIC_RELAXED);
  for (ULONG c = 0; c < PcmChannels(format); ++c) {
    if (mode == 1) qm::dsp::MulC(channels[c], 0.25f, channels[c], frames);
    else if (mode == 2) qm::dsp::Zero(channels[c], frames);
  }
  return STATUS_SUCCESS;
}

NTSTATUS CSurroundSwapProcess::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IProcessNode))
    return AnswerInterface(object, static_cast<IProcessNode*>(this));
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

NTSTATUS CSurroundSwapProcess::Process(const WAVEFORMATEXTENSIBLE* format, PVOID buffer, ULONG) {
  // Only 8-channel PCM is touched. Swapping channel pointers rather than samples exchanges
  // channels 4 with 6 and 5 with 7 for every later reader of this array, without copying any
  // frames.
  if (!format || !buffer || !IsPcm(format) || format->Format.nChannels != 8) return STATUS_SUCCESS;
  auto* channels = static_cast<float**>(buffer);
  std::swap(channels[4], channels[6]);
  std::swap(channels[5], channels[7]);
  return STATUS_SUCCESS;
}
