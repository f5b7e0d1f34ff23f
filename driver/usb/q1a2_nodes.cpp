/*
 * Implements the Q1A2 nodes' setters and the soft volume's stream step. The analogue-mix mute only
 * keeps a value. The soft mute and soft volume store the channel mode, which Process reads with
 * relaxed atomic loads. The soft volume recomputes its per-channel gains whenever its levels, mode
 * or saved settings change. The LED switch writes vendor control 1 before keeping its value, so a
 * refused write leaves the kept value as it was. InitQ1A2SwitchNode sets the entity, the stored
 * channel and the chip before the switch is used.
 */
#include "driver/usb/q1a2_nodes.h"

#include <algorithm>

#include "driver/usb/q1a2_device.h"
#include "driver/usb/q1a2_entities.h"
#include "platform/dsp/vector.h"

// --- Mutes ---

NTSTATUS CQ1A2MuteNode::SetChannelValue(ULONG channel, BYTE value) {
  PAGED_CODE();
  if (channel >= m_ulChannelCount) return STATUS_INVALID_PARAMETER;
  // No device request is sent; the chip's own mute is only read, so a change is just kept.
  Keep(channel, value);
  return STATUS_SUCCESS;
}

NTSTATUS CQ1A2SoftMuteNode::SetChannelMode(ULONG mode, PCALLBACK_OBJECT callbackObject) {
  PAGED_CODE();
  NTSTATUS status = CMuteNode::SetChannelMode(mode, callbackObject);
  // Stored even when the base call fails; Process silences only while this equals Q1A2_SOFT_MODE.
  __atomic_store_n(&m_ulProcessMode, mode, __ATOMIC_RELAXED);
  return status;
}

// --- Volume ---

void CQ1A2SoftVolumeNode::KeepGains() {
  // Each gain comes from the level the base node keeps in m_pLevels.
  for (ULONG channel = 0; channel < m_ulChannelCount; ++channel) KeepGain(channel, m_pLevels[channel]);
}

NTSTATUS CQ1A2SoftVolumeNode::SetChannelLevel(ULONG channel, LONG level) {
  PAGED_CODE();
  if (channel >= m_ulChannelCount) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = CVolumeNode::SetChannelLevel(channel, level);
  if (!NT_SUCCESS(status)) return status;
  // The gain follows m_pLevels rather than the argument, so it matches whatever the base setter
  // stored.
  KeepGain(channel, m_pLevels[channel]);
  return status;
}

NTSTATUS CQ1A2SoftVolumeNode::SetChannelMode(ULONG mode, PCALLBACK_OBJECT callbackObject) {
  PAGED_CODE();
  NTSTATUS status = CVolumeNode::SetChannelMode(mode, callbackObject);
  // Gains are refreshed first, then the mode that Process checks is stored.
  KeepGains();
  __atomic_store_n(&m_ulProcessMode, mode, __ATOMIC_RELAXED);
  return status;
}

NTSTATUS CQ1A2SoftVolumeNode::SaveSettings() {
  PAGED_CODE();
  NTSTATUS status = CVolumeNode::SaveSettings();
  if (NT_SUCCESS(status)) KeepGains();
  return status;
}

NTSTATUS CQ1A2SoftVolumeNode::Process(const WAVEFORMATEXTENSIBLE* format, PVOID buffer, ULONG frames) {
  // Any other format or mode, or a missing gain table, leaves the block as it is and still reports
  // success.
  if (!format || !buffer || !m_pGains || ProcessMode() != Q1A2_SOFT_MODE || WaveFormatType(format) != WAVE_FORMAT_PCM)
    return STATUS_SUCCESS;
  auto* channels = static_cast<float* const*>(buffer);
  // Only channels present in the format, the engine and the control are scaled; e.g. a 6-channel
  // stream with a 2-channel control scales channels 0 and 1.
  const ULONG count = std::min({static_cast<ULONG>(format->Format.nChannels), ENGINE_MAX_CHANNELS, m_ulChannelCount});
  for (ULONG c = 0; c < count; ++c) qm::dsp::MulC(channels[c], Gain(c), channels[c], frames);
  return STATUS_SUCCESS;
}

// --- The LED switch ---

NTSTATUS CQ1A2SwitchNode::GetChannelValue(ULONG channel, BYTE* value) {
  if (channel != 0) return STATUS_INVALID_PARAMETER;
  return CChipSwitchNode::GetChannelValue(channel, value);
}

NTSTATUS CQ1A2SwitchNode::SetChannelValue(ULONG channel, BYTE value) {
  PAGED_CODE();
  if (!m_pChip || channel != 0 || channel >= m_ulChannelCount) return STATUS_INVALID_PARAMETER;
  // A nonzero value sends Q1A2_LED_OFF (0x10), zero sends Q1A2_LED_ON (0x30), both under mask
  // 0x30; the value is kept only after the chip accepts.
  NTSTATUS status = m_pChip->SetVendorControl(Q1A2_LED_CONTROL, value ? Q1A2_LED_OFF : Q1A2_LED_ON, Q1A2_LED_MASK);
  if (!NT_SUCCESS(status)) return status;
  Keep(channel, value);
  return STATUS_SUCCESS;
}

NTSTATUS InitQ1A2SwitchNode(CQ1A2SwitchNode* node, PTOPONODE entity, PDEVICE_OBJECT deviceObject, CQ1A2Device* chip) {
  PAGED_CODE();
  if (!node) return STATUS_INVALID_PARAMETER;
  node->m_pEntity = entity;
  NTSTATUS status = node->InitStored(0, 1, deviceObject);
  if (!NT_SUCCESS(status)) return status;
  // Set only once the stored setup succeeds; on failure m_pChip stays null and SetChannelValue
  // refuses.
  node->m_pChip = chip;
  return STATUS_SUCCESS;
}
