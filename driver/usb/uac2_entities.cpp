/*
 * Implements the USB Audio Class 2.0 control entities: clock source, mixer and extension units,
 * selector unit, feature unit, and input and output terminals. Each entity reads its descriptor
 * bytes, sends class control requests through Uac2Request, and builds topology nodes in
 * BuildNodes. Every BuildNodes takes its id from descriptor byte 3 and records its source ids. It
 * then numbers new counted nodes from the adapter's current node count, initializes them from the
 * entity, and hands each one to ListBuilt. The feature unit reads an optional extended control
 * block before its nodes are built. The output terminal keeps a list of terminal types with their
 * jack records, stores the chosen type in settings, and has its nodes save their settings when
 * that type changes.
 */
#include "driver/usb/uac2_entities.h"

#include <algorithm>
#include <cstring>

#include "driver/audio_hal.h"
#include "driver/device_nodes.h"
#include "driver/new_object.h"
#include "driver/process_nodes.h"
#include "driver/settings.h"
#include "driver/stream_engine.h"
#include "driver/usb/uac1_entities.h"
#include "platform/usb/urb.h"

namespace {

// Feature-unit descriptor: bmaControls from byte 5, 4 bytes per channel (the master first).
constexpr ULONG kFeatureControlsAt = 5;
// Extended control block: its length at 16, one 32-bit word per channel from 18.
constexpr ULONG kBlockLengthAt = 16;
constexpr ULONG kBlockControlsAt = 18;
// Terminals: the connector control's readable bit in bmControls.
constexpr ULONG kConnectorReadable = 1u << 2;
// Clock sources: bmControls at byte 5; the frequency control's two bits, both set when the host may
// set it (one only: it may read it).
constexpr ULONG kClockControlsAt = 5;
// ReadRates masks bmControls with this value and compares the result to the whole value. So bits
// 0x01 (read only) or 0x00 both count as a clock the host cannot set, and only 0x03 counts as
// programmable.
constexpr UCHAR kClockFrequencyProgrammable = 0x03;
// The "Settings" switches of the output terminal.
constexpr char16_t kInitTypeBySelection[] = u"INITOTTYPEBYSEL";
// Both names are read as REG_BINARY ULONG switches through AccessSettingsValue. A value that is
// missing leaves the local at zero, which means off.
constexpr char16_t kSetJackConnect[] = u"SetJackConnect";

}  // namespace

// --- The shared part ---

NTSTATUS CUac2Entity::Uac2Request(bool in, UCHAR request, UCHAR controlSelector, UCHAR channel, PVOID data, ULONG bytes,
                                  PULONG received) {
  // The control selector goes in the high byte and the channel in the low byte of the request
  // value. For example, selector 0x02 on channel 1 gives 0x0201.
  return EntityRequest(URB_FUNCTION_CLASS_INTERFACE, in, request, static_cast<USHORT>(controlSelector << 8 | channel),
                       data, bytes, received);
}

// Release runs whether or not ListNode succeeded, so the creation reference ends here. A caller
// must not use or release the node after this call.
NTSTATUS CUac2Entity::ListBuilt(PADAPTERCOMMON adapter, PTOPONODE node) {
  NTSTATUS status = ListNode(adapter, node);
  node->Release();
  return status;
}

// Visits the entity's nodes in GetNodeAt order and returns the first whose kind matches, with no
// added Release or AddRef here. It returns nullptr when the count cannot be read or no node
// matches.
PTOPONODE CUac2Entity::FirstNodeOfKind(ULONG kind) {
  ULONG count = 0;
  if (!NT_SUCCESS(GetNodeCount(&count))) return nullptr;
  for (ULONG i = 0; i < count; ++i) {
    PTOPONODE node = nullptr;
    if (NT_SUCCESS(GetNodeAt(i, &node)) && node && node->GetKind() == kind) return node;
  }
  return nullptr;
}

// Entries that GetNodeAt fails on, or that are null, are skipped rather than ending the walk. With
// firstOnly set, at most one node is saved.
void CUac2Entity::SaveNodesOfKind(ULONG kind, bool firstOnly) {
  ULONG count = 0;
  if (!NT_SUCCESS(GetNodeCount(&count))) return;
  for (ULONG i = 0; i < count; ++i) {
    PTOPONODE node = nullptr;
    if (!NT_SUCCESS(GetNodeAt(i, &node)) || !node || node->GetKind() != kind) continue;
    SaveNode(node);
    if (firstOnly) return;
  }
}

void CUac2Entity::SaveNode(PTOPONODE node) {
  // The node's lock is held for the whole SaveSettings call and is dropped when the scope ends.
  NodeLockScope lock(node);
  node->SaveSettings();
}

// --- Clock source ---

NTSTATUS CUac2ClockSource::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  // ITopoClock is answered here; every other interface goes to the base entity.
  if (IsEqualGUIDAligned(iid, IID_ITopoClock)) return AnswerInterface(object, static_cast<ITopoClock*>(this));
  return CUacEntity::NonDelegatingQueryInterface(iid, object);
}

// Reads the range in two requests. The first fetches the count word plus one subrange. After
// clamping the count, the second rereads exactly 2 + subranges * UAC2_RATE_SUBRANGE_BYTES bytes
// into a zeroed buffer. A clock that is not programmable is then cut down to its current rate.
NTSTATUS CUac2ClockSource::ReadRates(PULONG rates, ULONG capacity, PULONG count) {
  *count = 0;
  UCHAR head[2 + UAC2_RATE_SUBRANGE_BYTES] = {};
  ULONG received = 0;
  NTSTATUS status = Uac2Request(true, UAC2_RANGE, UAC2_CS_SAM_FREQ, 0, head, sizeof head, &received);
  if (!NT_SUCCESS(status)) return status;
  // Fewer than two bytes cannot hold the subrange count word.
  if (received < 2) return STATUS_UNSUCCESSFUL;
  // Clamping keeps the second allocation bounded. A device claiming more than
  // UAC2_MAX_RATE_SUBRANGES is read only up to that many.
  const ULONG subranges = std::min<ULONG>(UacWord(head), UAC2_MAX_RATE_SUBRANGES);
  if (subranges == 0) return STATUS_SUCCESS;
  const ULONG bytes = 2 + subranges * UAC2_RATE_SUBRANGE_BYTES;
  // Zeroed, so any bytes a short reply leaves unfilled reach Uac2RatesFromRange as zero rather
  // than pool contents.
  auto* reply = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPool, bytes, UAC2_ENTITY_TAG));
  if (!reply) return STATUS_INSUFFICIENT_RESOURCES;
  status = Uac2Request(true, UAC2_RANGE, UAC2_CS_SAM_FREQ, 0,
                              reply, bytes, &received);
  if (NT_SUCCESS(status)) {
    // The count asked for, whatever the device repeats in the reply.
    reply[0] = static_cast<UCHAR>(subranges);
    reply[1] = static_cast<UCHAR>(subranges >> 8);
    *count = Uac2RatesFromRange(reply, received, rates, capacity, nullptr);
  }
  ExFreePoolWithTag(reply, UAC2_ENTITY_TAG);
  // A clock the host may not set runs at its own rate whatever its range says: a stream takes that
  // one only.
  ULONG current = 0;
  // All of these must hold: the range read succeeded with at least one rate, the caller has room,
  // the descriptor reaches byte 5, the frequency bits are not both set, and a nonzero current rate
  // was read. With bmControls 0x01 the list becomes that one current rate. If GetCurrentRate
  // fails, the range list stands.
  if (NT_SUCCESS(status) && *count > 0 && capacity > 0 && DescriptorLength() > kClockControlsAt &&
      (m_pDescriptor[kClockControlsAt] & kClockFrequencyProgrammable) != kClockFrequencyProgrammable &&
      NT_SUCCESS(GetCurrentRate(&current)) && current) {
    rates[0] = current;
    *count = 1;
  }
  return status;
}

// On entry, *count is the caller's capacity and rates may be null only when it is zero. A capacity
// smaller than the number found fails rather than truncating, so callers size the buffer from
// GetSampleRateCount first.
NTSTATUS CUac2ClockSource::GetSampleRates(PULONG count, PULONG rates) {
  PAGED_CODE();
  if (!count || (*count && !rates)) return STATUS_INVALID_PARAMETER;
  ULONG all[CLOCK_MAX_RATES];
  ULONG found = 0;
  NTSTATUS status = ReadRates(all, CLOCK_MAX_RATES, &found);
  if (!NT_SUCCESS(status)) return status;
  if (*count < found) return STATUS_INVALID_PARAMETER;
  std::copy(all, all + found, rates);
  *count = found;
  return STATUS_SUCCESS;
}

// Runs the same device query as GetSampleRates and discards the rates. The count therefore
// includes the reduction to a single rate for fixed clocks, and both methods agree.
NTSTATUS CUac2ClockSource::GetSampleRateCount(PULONG count) {
  PAGED_CODE();
  if (!count) return STATUS_INVALID_PARAMETER;
  ULONG all[CLOCK_MAX_RATES];
  return ReadRates(all, CLOCK_MAX_RATES, count);
}

NTSTATUS CUac2ClockSource::SetCurrentRate(ULONG rate) {
  PAGED_CODE();
  // Little-endian, lowest byte first. For example, 48000 (0x0000BB80) is sent as 0x80, 0xBB, 0x00,
  // 0x00.
  UCHAR data[4] = {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8), static_cast<UCHAR>(rate >> 16),
                   static_cast<UCHAR>(rate >> 24)};
  NTSTATUS status = Uac2Request(false, UAC2_CUR, UAC2_CS_SAM_FREQ, 0, data, sizeof data);
  // A clock whose frequency the host may only read (a fixed crystal) refuses the set, and still
  // serves a stream at the rate it runs at.
  ULONG current = 0;
  // A failed set is turned into success only when the rate read back equals the requested one. If
  // the read fails too, the set's error is returned.
  if (!NT_SUCCESS(status) && NT_SUCCESS(GetCurrentRate(&current)) && current == rate) status = STATUS_SUCCESS;
  return status;
}

NTSTATUS CUac2ClockSource::GetCurrentRate(PULONG rate) {
  PAGED_CODE();
  if (!rate) return STATUS_INVALID_PARAMETER;
  UCHAR data[4] = {};
  ULONG received = 0;
  NTSTATUS status = Uac2Request(true, UAC2_CUR, UAC2_CS_SAM_FREQ, 0, data, sizeof data, &received);
  // A reply shorter than four bytes is treated as a failure, so a partial rate is never returned.
  if (NT_SUCCESS(status) && received < sizeof data) status = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status)) *rate = UacLong(data);
  return status;
}

NTSTATUS CUac2ClockSource::IsValid(BOOLEAN* valid) {
  PAGED_CODE();
  if (!valid) return STATUS_INVALID_PARAMETER;
  UCHAR data = 0;
  ULONG received = 0;
  // A single byte is read, and any nonzero value means the clock is valid.
  NTSTATUS status = Uac2Request(true, UAC2_CUR, UAC2_CS_CLOCK_VALID, 0, &data, 1, &received);
  if (NT_SUCCESS(status) && received < 1) status = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status)) *valid = data != 0;
  return status;
}

NTSTATUS CUac2ClockSource::BuildNodes(PADAPTERCOMMON adapter) {
  PAGED_CODE();
  m_ulId = m_pDescriptor[3];
  m_ulKind = UAC2_KIND_CLOCK;
  // A clock source has no input pins, so its source list is empty.
  SetSources(0, nullptr);
  // The node id is the adapter's node count at this moment, that is, the next index the adapter
  // will list.
  auto* node = NewCountedObject<CClockNode>(NonPagedPool, UAC2_ENTITY_TAG, nullptr, adapter->GetNodeCount());
  if (!node) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = node->InitFromEntity(this);
  if (!NT_SUCCESS(status)) {
    static_cast<ITopoNode*>(node)->Release();
    return status;
  }
  return ListBuilt(adapter, node);
}

// --- Mixer and extension units ---

NTSTATUS CUac2Unit::BuildNodes(PADAPTERCOMMON adapter) {
  PAGED_CODE();
  // Byte 2 (the descriptor subtype) tells an extension unit from a mixer. An extension unit's pin
  // count sits two bytes later, at 6 instead of 4.
  const bool extension = m_pDescriptor[2] == UAC2_AC_EXTENSION_UNIT;
  const ULONG pinsAt = extension ? 6 : 4;
  m_ulId = m_pDescriptor[3];
  m_ulKind = extension ? UAC2_KIND_EXTENSION : UAC_AC_MIXER_UNIT;
  const ULONG pins = m_pDescriptor[pinsAt];
  // The pin count is one descriptor byte, so 255 entries hold any count it can give.
  ULONG sources[255];
  // Source ids follow the pin count, one byte each. A mixer with two pins reads its sources from
  // bytes 5 and 6.
  for (ULONG i = 0; i < pins; ++i) sources[i] = m_pDescriptor[pinsAt + 1 + i];
  NTSTATUS status = SetSources(pins, sources);
  if (!NT_SUCCESS(status)) return status;
  auto* node = NewCountedObject<CMixerNode>(NonPagedPool, UAC2_ENTITY_TAG, nullptr, adapter->GetNodeCount());
  if (!node) return STATUS_INSUFFICIENT_RESOURCES;
  status = node->InitFromEntity(this);
  if (!NT_SUCCESS(status)) {
    static_cast<ITopoNode*>(node)->Release();
    return status;
  }
  return ListBuilt(adapter, node);
}

// --- Selector unit ---

NTSTATUS CUac2SelectorUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_ITopoSelector)) return AnswerInterface(object, static_cast<ITopoSelector*>(this));
  return CUacEntity::NonDelegatingQueryInterface(iid, object);
}

NTSTATUS CUac2SelectorUnit::GetSelected(PULONG input) {
  PAGED_CODE();
  // Only a descriptor whose subtype byte marks a selector unit is queried.
  if (!input || !m_pDescriptor || m_pDescriptor[2] != UAC_AC_SELECTOR_UNIT) return STATUS_INVALID_PARAMETER;
  UCHAR data = 0;
  ULONG received = 0;
  // The device reports the selected input as a 1-based pin number, the same numbering Select
  // accepts.
  NTSTATUS status = Uac2Request(true, UAC2_CUR, UAC_SU_SELECTOR, 0, &data, 1, &received);
  if (NT_SUCCESS(status) && received < 1) status = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status)) *input = data;
  return status;
}

NTSTATUS CUac2SelectorUnit::Select(ULONG input) {
  PAGED_CODE();
  // Valid inputs run from 1 to the pin count in byte 4. With three pins, 3 is sent and 0 or 4 are
  // rejected before any request.
  if (!m_pDescriptor || input < 1 || input > m_pDescriptor[4]) return STATUS_INVALID_PARAMETER;
  UCHAR data = static_cast<UCHAR>(input);
  return Uac2Request(false, UAC2_CUR, UAC_SU_SELECTOR, 0, &data,
                            1);
}

NTSTATUS CUac2SelectorUnit::GetInputCount(PULONG count) {
  if (!count || !m_pDescriptor) return STATUS_INVALID_PARAMETER;
  *count = m_pDescriptor[4];
  return STATUS_SUCCESS;
}

NTSTATUS CUac2SelectorUnit::BuildNodes(PADAPTERCOMMON adapter) {
  PAGED_CODE();
  m_ulId = m_pDescriptor[3];
  m_ulKind = UAC_AC_SELECTOR_UNIT;
  const ULONG pins = m_pDescriptor[4];
  ULONG sources[255];
  // The pin count is at byte 4 and the source ids follow from byte 5. Three pins read bytes 5, 6
  // and 7.
  for (ULONG i = 0; i < pins; ++i) sources[i] = m_pDescriptor[5 + i];
  NTSTATUS status = SetSources(pins, sources);
  if (!NT_SUCCESS(status)) return status;
  auto* node = NewCountedObject<CSelectorNode>(NonPagedPool, UAC2_ENTITY_TAG, nullptr, adapter->GetNodeCount());
  if (!node) return STATUS_INSUFFICIENT_RESOURCES;
  // Unlike the other nodes, the selector node also receives the device object.
  status = node->InitFromEntity(this, adapter->GetDeviceObject());
  if (!NT_SUCCESS(status)) {
    static_cast<ITopoNode*>(node)->Release();
    return status;
  }
  return ListBuilt(adapter, node);
}

// --- Feature unit ---

CUac2FeatureUnit::~CUac2FeatureUnit() {
  // The block is the one ReadDeviceData kept; it is null when none was read.
  if (m_pExtendedBlock) ExFreePoolWithTag(m_pExtendedBlock, UAC2_ENTITY_TAG);
}

NTSTATUS CUac2FeatureUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  // The feature unit answers both its switch and its level interfaces, and any other request goes
  // to the base entity.
  if (IsEqualGUIDAligned(iid, IID_IFeatureUnitSwitch))
    return AnswerInterface(object, static_cast<IFeatureUnitSwitch*>(this));
  if (IsEqualGUIDAligned(iid, IID_IFeatureUnitLevel))
    return AnswerInterface(object, static_cast<IFeatureUnitLevel*>(this));
  return CUacEntity::NonDelegatingQueryInterface(iid, object);
}

void CUac2FeatureUnit::ReadDeviceData() {
  PAGED_CODE();
  // Requests go to the unit, whose id the node build would set only later.
  SetIdAndKind(m_pDescriptor[3], UAC_AC_FEATURE_UNIT);
  UCHAR length[2] = {};
  ULONG received = 0;
  // The memory offset is split into a high byte and a low byte, and Uac2Request packs them back
  // into one value. An offset of 0x1234 goes out as selector 0x12 with channel 0x34, that is,
  // 0x1234 again.
  NTSTATUS status = Uac2Request(true, UAC2_MEM, UAC2_EXTENDED_BLOCK_LENGTH_OFFSET >> 8, UAC2_EXTENDED_BLOCK_LENGTH_OFFSET & 0xFF,
                                       length, sizeof length, &received);
  const ULONG bytes = UacWord(length);
  // A block that does not even reach the master's word describes nothing.
  if (!NT_SUCCESS(status) || received < sizeof length || bytes < kBlockControlsAt + 4) return;
  auto* block = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPool, bytes, UAC2_ENTITY_TAG));
  if (!block) return;
  status = Uac2Request(true, UAC2_MEM, 0, 0, block, bytes,
                              &received);
  // Only what arrived counts, and only as far as the block's own length says.
  const ULONG usable = std::min<ULONG>(received, UacWord(block + kBlockLengthAt));
  if (!NT_SUCCESS(status) || usable < kBlockControlsAt + 4) {
    ExFreePoolWithTag(block, UAC2_ENTITY_TAG);
    return;
  }
  // The object now owns the block, and the destructor frees it.
  m_pExtendedBlock = block;
  m_ulExtendedBytes = usable;
}

ULONG CUac2FeatureUnit::ChannelCount() const {
  // The count comes from bLength: 6 bytes around the controls plus 4 bytes per channel including
  // the master. A length of 18 gives (18 - 6) / 4 - 1 = 2 channels, and lengths below 10 give 0,
  // meaning master only.
  const ULONG length = m_pDescriptor ? m_pDescriptor[0] : 0;
  return length >= 10 ? (length - 6) / 4 - 1 : 0;
}

ULONG CUac2FeatureUnit::LastChannel(ULONG controlSelector) const {
  // Selectors below 0x80 are described by the descriptor; selectors from 0x80 up are described by
  // the extended block's per-channel words.
  if (controlSelector < 0x80) return ChannelCount();
  return m_pExtendedBlock ? (m_ulExtendedBytes - kBlockControlsAt) / 4 - 1 : 0;
}

// Each control has two bits in a channel's 32-bit word: bit 0 means readable and bit 1 means
// writable, as ResolveChannel tests them. Channel 0 is the master. Selector 0 and channels past
// the last one give 0.
ULONG CUac2FeatureUnit::ControlBits(ULONG controlSelector, ULONG channel) const {
  if (controlSelector == 0) return 0;
  if (controlSelector < 0x80) {
    const ULONG shift = 2 * (controlSelector - 1);
    // A selector above 16 would shift past the 32-bit word, so it has no bits there.
    if (shift >= 32 || channel > ChannelCount()) return 0;
    return UacLong(m_pDescriptor + kFeatureControlsAt + 4 * channel) >> shift & 3;
  }
  if (!m_pExtendedBlock || channel > LastChannel(controlSelector)) return 0;
  // Extended selectors wrap modulo 32. Selector 0x80 gives (256 - 2) % 32 = 30, which is bits
  // 30–31, and 0x81 gives 0, which is bits 0–1.
  const ULONG shift = (2 * controlSelector - 2) % 32;
  return UacLong(m_pExtendedBlock + kBlockControlsAt + 4 * channel) >> shift & 3;
}

// A control counts as present if the master or any channel has either bit set.
bool CUac2FeatureUnit::HasControl(ULONG controlSelector) const {
  if (!m_pDescriptor) return false;
  if (controlSelector >= 0x80 && !m_pExtendedBlock) return false;
  for (ULONG channel = 0; channel <= LastChannel(controlSelector); ++channel)
    if (ControlBits(controlSelector, channel)) return true;
  return false;
}

// Counts channels 1 through the last one that carry the control. If none do, the master alone
// counts as 1, and a control on no channel fails with a count of 0. For example, volume on
// channels 1 and 2 gives 2, and volume on the master only gives 1.
NTSTATUS CUac2FeatureUnit::GetControlChannelCount(ULONG controlSelector, PULONG count) {
  if (!count || !m_pDescriptor || m_pDescriptor[2] != UAC_AC_FEATURE_UNIT) return STATUS_INVALID_PARAMETER;
  if (controlSelector >= 0x80 && !m_pExtendedBlock) return STATUS_INVALID_PARAMETER;
  ULONG found = 0;
  for (ULONG channel = 1; channel <= LastChannel(controlSelector); ++channel)
    if (ControlBits(controlSelector, channel)) ++found;
  if (found) {
    *count = found;
    return STATUS_SUCCESS;
  }
  *count = ControlBits(controlSelector, 0) ? 1 : 0;
  return *count ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Maps the caller's zero-based channel to a device channel number. With several channels, channel
// i becomes i + 1. With one, channel 0 targets the master, and a standard selector moves to
// channel 1 when the master lacks the read or write bit but channel 1 has it. For example, with a
// count of 2, channel 1 becomes 2.
NTSTATUS CUac2FeatureUnit::ResolveChannel(ULONG controlSelector, ULONG channel, bool write, PUCHAR number) {
  ULONG count = 0;
  NTSTATUS status = GetControlChannelCount(controlSelector, &count);
  if (!NT_SUCCESS(status)) return status;
  // Channels run from 0 to count - 1, so channel == count is rejected.
  if (channel >= count) return STATUS_INVALID_PARAMETER;
  ULONG logical = count > 1 ? channel + 1 : channel;
  const ULONG bit = write ? 2 : 1;
  if (!(ControlBits(controlSelector, logical) & bit)) {
    if (count != 1 || controlSelector >= 0x80 || !(ControlBits(controlSelector, logical + 1) & bit))
      return STATUS_INVALID_PARAMETER;
    ++logical;
  }
  *number = static_cast<UCHAR>(logical);
  return STATUS_SUCCESS;
}

NTSTATUS CUac2FeatureUnit::GetSwitch(ULONG controlSelector, ULONG channel, BYTE* value) {
  PAGED_CODE();
  if (!value) return STATUS_INVALID_PARAMETER;
  UCHAR number = 0;
  NTSTATUS status = ResolveChannel(controlSelector, channel, false, &number);
  if (!NT_SUCCESS(status)) return status;
  ULONG received = 0;
  BYTE data = 0;
  // A switch is one byte of CUR on the resolved channel.
  status = Uac2Request(true, UAC2_CUR, static_cast<UCHAR>(controlSelector),
                              number, &data, 1, &received);
  if (NT_SUCCESS(status) && received < 1) status = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status)) *value = data;
  return status;
}

NTSTATUS CUac2FeatureUnit::SetSwitch(ULONG controlSelector, ULONG channel, BYTE value) {
  PAGED_CODE();
  UCHAR number = 0;
  NTSTATUS status = ResolveChannel(controlSelector, channel, true, &number);
  if (!NT_SUCCESS(status)) return status;
  return Uac2Request(false, UAC2_CUR, static_cast<UCHAR>(controlSelector), number, &value, 1);
}

NTSTATUS CUac2FeatureUnit::GetLevel(ULONG controlSelector, ULONG channel, PLONG level) {
  PAGED_CODE();
  if (!level) return STATUS_INVALID_PARAMETER;
  UCHAR number = 0;
  NTSTATUS status = ResolveChannel(controlSelector, channel, false, &number);
  if (!NT_SUCCESS(status)) return status;
  UCHAR data[2] = {};
  // data holds two bytes, so this relies on FeatureControlSize giving at most 2 for the selectors
  // that reach it.
  const ULONG bytes = FeatureControlSize(controlSelector, true);
  ULONG received = 0;
  status = Uac2Request(true, UAC2_CUR, static_cast<UCHAR>(controlSelector), number, data, bytes, &received);
  // A short reply is a failure, so LevelFromDevice never decodes a partial value.
  if (NT_SUCCESS(status) && received < bytes) status = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status)) *level = LevelFromDevice(data, bytes);
  return status;
}

NTSTATUS CUac2FeatureUnit::SetLevel(ULONG controlSelector, ULONG channel, LONG level) {
  PAGED_CODE();
  UCHAR number = 0;
  NTSTATUS status = ResolveChannel(controlSelector, channel, true, &number);
  if (!NT_SUCCESS(status)) return status;
  UCHAR data[2] = {};
  // The size comes from the same FeatureControlSize call as GetLevel, so a value written can be
  // read back in the same width.
  const ULONG bytes = FeatureControlSize(controlSelector, true);
  LevelToDevice(level, data, bytes);
  return Uac2Request(false, UAC2_CUR, static_cast<UCHAR>(controlSelector), number, data, bytes);
}

NTSTATUS CUac2FeatureUnit::GetRange(ULONG controlSelector, PLONG maximum, PLONG minimum, PLONG step) {
  PAGED_CODE();
  if (!maximum || !minimum || !step || !m_pDescriptor || m_pDescriptor[2] != UAC_AC_FEATURE_UNIT)
    return STATUS_INVALID_PARAMETER;
  ULONG count = 0;
  // The count is only used to check that the control exists; its value is not needed.
  NTSTATUS status = GetControlChannelCount(controlSelector, &count);
  if (!NT_SUCCESS(status)) return status;
  UCHAR number = 0;
  // The range is asked of the first channel that has the control, or of the master (0) when no
  // numbered channel does.
  for (ULONG channel = 1; channel <= LastChannel(controlSelector); ++channel)
    if (ControlBits(controlSelector, channel)) {
      number = static_cast<UCHAR>(channel);
      break;
    }
  const ULONG size = FeatureControlSize(controlSelector, true);
  UCHAR data[8] = {};
  // The reply is a count word, then minimum, maximum and resolution of size bytes each. Size 2
  // gives 8 bytes, which exactly fills data, and size 1 gives 5.
  const ULONG bytes = 2 + 3 * size;
  ULONG received = 0;
  status = Uac2Request(true, UAC2_RANGE, static_cast<UCHAR>(controlSelector), number, data, bytes, &received);
  if (!NT_SUCCESS(status)) return status;
  // Only a reply describing exactly one subrange is accepted.
  if (received < bytes || UacWord(data) != 1) return STATUS_UNSUCCESSFUL;
  *minimum = LevelFromDevice(data + 2, size);
  *maximum = LevelFromDevice(data + 2 + size, size);
  LONG resolution = LevelFromDevice(data + 2 + 2 * size, size);
  // A resolution of zero or below would step nowhere: the smallest unit the device has.
  if (resolution <= 0) resolution = size == 1 ? 1 << 14 : 1 << 8;
  *step = resolution;
  return STATUS_SUCCESS;
}

NTSTATUS CUac2FeatureUnit::BuildNodes(PADAPTERCOMMON adapter) {
  PAGED_CODE();
  m_ulId = m_pDescriptor[3];
  m_ulKind = UAC_AC_FEATURE_UNIT;
  // A feature unit has a single source, whose id is at byte 4.
  NTSTATUS status = SetOneSource(m_pDescriptor[4]);
  if (!NT_SUCCESS(status)) return status;
  // A feature unit without a mute control on any channel builds no nodes and reports this failure.
  if (!HasControl(FU_MUTE_CONTROL)) return STATUS_INSUFFICIENT_RESOURCES;
  PDEVICE_OBJECT deviceObject = adapter->GetDeviceObject();
  // Nodes get consecutive ids from the adapter's current count. nextId advances only after a node
  // has been listed successfully.
  ULONG nextId = adapter->GetNodeCount();

  // Builds one node for the control (when the unit has it); false ends the sequence.
  auto build = [&](ULONG control, auto* node) -> bool {
    // A failed allocation stops the build for mute, with the failure status, but other controls
    // are skipped with status untouched. An init or listing failure leaves its status and stops
    // the sequence.
    if (!node) {
      if (control == FU_MUTE_CONTROL) status = STATUS_INSUFFICIENT_RESOURCES;
      return control != FU_MUTE_CONTROL;
    }
    status = node->InitFromFeatureUnit(this, control, deviceObject);
    if (!NT_SUCCESS(status)) {
      static_cast<ITopoNode*>(node)->Release();
      return false;
    }
    status = ListBuilt(adapter, node);
    if (!NT_SUCCESS(status)) return false;
    ++nextId;
    return true;
  };
  auto make = [&]<class Node>(ULONG control) -> bool {
    // An absent control counts as done, so the chain goes on to the next control.
    if (!HasControl(control)) return true;
    return build(control, NewCountedObject<Node>(NonPagedPool, UAC2_ENTITY_TAG, nullptr, nextId));
  };
  // && stops at the first control whose build returns false. The controls after it are not built,
  // and that control's status is returned.
  const bool standard = make.operator()<CMuteNode>(FU_MUTE_CONTROL) && make.operator()<CVolumeNode>(FU_VOLUME_CONTROL) &&
                        make.operator()<CBassNode>(FU_BASS_CONTROL) && make.operator()<CMidNode>(FU_MID_CONTROL) &&
                        make.operator()<CTrebleNode>(FU_TREBLE_CONTROL) && make.operator()<CAgcNode>(FU_AGC_CONTROL) &&
                        make.operator()<CLoudnessNode>(FU_LOUDNESS_CONTROL) &&
                        make.operator()<CInputGainPadNode>(FU_INPUT_GAIN_PAD_CONTROL);
  if (!standard) return status;
  // The vendor volume is tried even when the vendor switch failed.
  make.operator()<CVendorSwitchNode>(FU_VENDOR_SWITCH_CONTROL);
  // Both vendor results are ignored. The status returned is that of the last build that ran, so a
  // later vendor volume success can replace an earlier vendor switch error.
  make.operator()<CProcessVolumeNode>(FU_VENDOR_VOLUME_CONTROL);
  return status;
}

NTSTATUS CUac2FeatureUnit::GetNodeId(ULONG controlSelector, ULONG, PULONG id) {
  PAGED_CODE();
  // A selector the unit does not have fails before any node lookup.
  if (!HasControl(controlSelector)) return STATUS_UNSUCCESSFUL;
  ULONG kind;
  switch (controlSelector) {
    case FU_MUTE_CONTROL: kind = NodeKindMute; break;
    case FU_VOLUME_CONTROL:
    // Both volume selectors map to the same kind, so the first volume node in GetNodeAt order
    // answers for either.
    case FU_VENDOR_VOLUME_CONTROL: kind = NodeKindVolume; break;
    case FU_BASS_CONTROL: kind = NodeKindBass; break;
    case FU_MID_CONTROL: kind = NodeKindMid; break;
    case FU_TREBLE_CONTROL: kind = NodeKindTreble; break;
    case FU_AGC_CONTROL: kind = NodeKindAgc; break;
    case FU_LOUDNESS_CONTROL: kind = NodeKindLoudness; break;
    default: return STATUS_UNSUCCESSFUL;
  }
  PTOPONODE node = FirstNodeOfKind(kind);
  if (!node) return STATUS_UNSUCCESSFUL;
  // id is optional; the node's settings are saved either way.
  if (id) *id = node->GetId();
  SaveNode(node);
  return STATUS_SUCCESS;
}

// --- Terminals ---

NTSTATUS CUac2Terminal::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_ITopoTerminal)) return AnswerInterface(object, static_cast<ITopoTerminal*>(this));
  if (IsEqualGUIDAligned(iid, IID_IUac2TerminalClock))
    return AnswerInterface(object, static_cast<IUac2TerminalClock*>(this));
  return CUacEntity::NonDelegatingQueryInterface(iid, object);
}

NTSTATUS CUac2Terminal::GetClockSourceId(PULONG id) {
  if (!id || !m_pDescriptor) return STATUS_INVALID_PARAMETER;
  // The clock source id is at byte 7 of an input terminal and byte 8 of an output terminal. Any
  // other subtype is rejected.
  if (m_pDescriptor[2] == UAC_AC_INPUT_TERMINAL)
    *id = m_pDescriptor[7];
  else if (m_pDescriptor[2] == UAC_AC_OUTPUT_TERMINAL)
    *id = m_pDescriptor[8];
  else
    return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

// The terminal type word is at bytes 4–5, and a missing descriptor gives 0.
USHORT CUac2Terminal::TerminalType() const { return m_pDescriptor ? UacWord(m_pDescriptor + 4) : 0; }

bool CUac2Terminal::HasJacks() const {
  if (!m_pDescriptor || TerminalType() == UAC_TERMINAL_USB_STREAMING) return false;
  // A streaming terminal never reports jacks. The connector's readable bit is in bmControls at
  // byte 14 for input terminals and byte 9 for output terminals.
  const ULONG controlsAt = m_pDescriptor[2] == UAC_AC_INPUT_TERMINAL ? 14 : 9;
  return (UacWord(m_pDescriptor + controlsAt) & kConnectorReadable) != 0;
}

// Reads the jacks in the same two steps as ReadRates: the count byte plus one record, then the
// full reply. On success with records, the caller owns *jacks and frees it with UAC2_ENTITY_TAG. A
// device announcing or decoding no jacks returns success with 0 and null.
NTSTATUS CUac2Terminal::ReadJacks(ULONG* count, JackRecord** jacks) {
  *count = 0;
  *jacks = nullptr;
  UCHAR head[1 + UAC2_JACK_BYTES] = {};
  ULONG received = 0;
  NTSTATUS status = Uac2Request(true, UAC2_CUR, UAC2_TE_CONNECTOR, UAC2_JACK_INFO_CHANNEL, head, sizeof head, &received);
  if (!NT_SUCCESS(status)) return status;
  // An empty reply counts as no jacks. The count is clamped to UAC2_MAX_JACKS to bound both
  // allocations.
  const ULONG announced = received >= 1 ? std::min<ULONG>(head[0], UAC2_MAX_JACKS) : 0;
  if (announced == 0) return STATUS_SUCCESS;
  const ULONG bytes = 1 + announced * UAC2_JACK_BYTES;
  auto* reply = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPool, bytes, UAC2_ENTITY_TAG));
  auto* records = static_cast<JackRecord*>(
      ExAllocatePoolZero(NonPagedPool, announced * sizeof(JackRecord), UAC2_ENTITY_TAG));
  // Both buffers are allocated before one shared check. The frees below release whichever of them
  // exists.
  if (!reply || !records) status = STATUS_INSUFFICIENT_RESOURCES;
  if (NT_SUCCESS(status))
    status = Uac2Request(true, UAC2_CUR, UAC2_TE_CONNECTOR,
                                UAC2_JACK_INFO_CHANNEL, reply, bytes, &received);
  ULONG decoded = 0;
  if (NT_SUCCESS(status)) decoded = DecodeJacks(reply, received, announced, records, announced);
  // The class 2.0 jack information says nothing of presence detection.
  for (ULONG i = 0; i < decoded; ++i) records[i].DetectsPresence = 0;
  if (reply) ExFreePoolWithTag(reply, UAC2_ENTITY_TAG);
  // On failure, or when nothing decoded, the records are freed and the outputs stay 0 and null.
  if (!NT_SUCCESS(status) || decoded == 0) {
    if (records) ExFreePoolWithTag(records, UAC2_ENTITY_TAG);
    return status;
  }
  *count = decoded;
  *jacks = records;
  return STATUS_SUCCESS;
}

// Any failed request gives a mask of 0, so every jack then reads as disconnected.
ULONG CUac2Terminal::ConnectedMask() {
  UCHAR reply[6] = {};
  ULONG received = 0;
  if (!NT_SUCCESS(Uac2Request(true, UAC2_CUR, UAC2_TE_CONNECTOR,
                                     0, reply, sizeof reply, &received)))
    return 0;
  return Uac2ConnectedMask(reply, received);
}

namespace {

// Copies the jacks with IsConnected from the mask (or every one connected), in the entity's records too.
void CopyJacks(JackRecord* stored, ULONG count, JackRecord* out, bool fromMask, ULONG mask, bool connected) {
  for (ULONG i = 0; i < count; ++i) {
    // A jack is connected when any bit of its ChannelMapping is in the mask. For example, mask 0x3
    // with mapping 0x2 is connected. The stored record keeps the state it was last given.
    stored[i].IsConnected = fromMask ? (mask & stored[i].ChannelMapping) != 0 : connected;
    out[i] = stored[i];
  }
}

bool InputTypeHasJacks(USHORT type) {
  // Terminal types outside these ranges report zero jacks from GetJackCount, even when jack
  // records were read.
  return (type >= 0x0201 && type <= 0x0206) || (type >= 0x0401 && type <= 0x0405) || type == 0x0601 ||
         type == 0x0603 || type == 0x0605;
}

}  // namespace

// --- Input terminal ---

CUac2InputTerminal::~CUac2InputTerminal() {
  if (m_pJacks) ExFreePoolWithTag(m_pJacks, UAC2_ENTITY_TAG);
}

NTSTATUS CUac2InputTerminal::GetTerminalType(PULONG type) {
  if (!type) return STATUS_INVALID_PARAMETER;
  *type = Uac2InputTypeIndex(TerminalType());
  return STATUS_SUCCESS;
}

NTSTATUS CUac2InputTerminal::GetTerminalTypeCount(PULONG count) {
  if (!count) return STATUS_INVALID_PARAMETER;
  *count = 1;
  return STATUS_SUCCESS;
}

NTSTATUS CUac2InputTerminal::GetTerminalTypes(PULONG types) { return GetTerminalType(types); }

NTSTATUS CUac2InputTerminal::SelectTerminalType(ULONG type) {
  // Only the terminal's own type index is accepted, and nothing is sent to the device.
  return type == Uac2InputTypeIndex(TerminalType()) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS CUac2InputTerminal::GetJackCount(PULONG count, ULONG) {
  if (!count) return STATUS_INVALID_PARAMETER;
  *count = InputTypeHasJacks(TerminalType()) ? m_ulJackCount : 0;
  return STATUS_SUCCESS;
}

NTSTATUS CUac2InputTerminal::GetJacks(ULONG size, JackRecord* jacks, ULONG) {
  PAGED_CODE();
  // size is in bytes and must cover every stored record.
  if (!jacks || !HasJacks() || m_ulJackCount == 0 || size < m_ulJackCount * sizeof(JackRecord))
    return STATUS_INVALID_PARAMETER;
  // The connection state is read from the device on each call.
  CopyJacks(m_pJacks, m_ulJackCount, jacks, true, ConnectedMask(), false);
  return STATUS_SUCCESS;
}

NTSTATUS CUac2InputTerminal::GetNodeId(ULONG controlSelector, ULONG channel, PULONG) {
  PAGED_CODE();
  // Only the connector control on channel 0 is handled. The id output is not written; the input
  // terminal node's settings are saved.
  if (controlSelector != UAC2_TE_CONNECTOR || channel != 0) return STATUS_UNSUCCESSFUL;
  PTOPONODE node = FirstNodeOfKind(NodeKindInputTerminal);
  if (!node) return STATUS_UNSUCCESSFUL;
  SaveNode(node);
  return STATUS_SUCCESS;
}

NTSTATUS CUac2InputTerminal::BuildNodes(PADAPTERCOMMON adapter) {
  PAGED_CODE();
  m_ulId = m_pDescriptor[3];
  m_ulKind = UAC_AC_INPUT_TERMINAL;
  // An input terminal has no sources.
  SetSources(0, nullptr);
  if (HasJacks()) {
    // A device that cannot tell its jacks has none, as with the audio class 1.0 terminals.
    if (!NT_SUCCESS(ReadJacks(&m_ulJackCount, &m_pJacks))) {
      m_ulJackCount = 0;
      m_pJacks = nullptr;
    }
  }
  auto* node = NewCountedObject<CInputTerminalNode>(NonPagedPool, UAC2_ENTITY_TAG, nullptr, adapter->GetNodeCount());
  if (!node) return STATUS_INSUFFICIENT_RESOURCES;
  EndpointInfo identity{};
  // The capture endpoint identity is looked up by the index derived from this terminal's type.
  adapter->GetEndpointInfo(ENGINE_DIRECTION_CAPTURE, CaptureTypeIndexFromTerminal(TerminalType()), &identity);
  NTSTATUS status = node->InitFromEntity(this, &identity);
  if (!NT_SUCCESS(status)) {
    static_cast<ITopoNode*>(node)->Release();
    return status;
  }
  return ListBuilt(adapter, node);
}

// --- Output terminal ---

CUac2OutputTerminal::~CUac2OutputTerminal() { FreeTypes(); }

void CUac2OutputTerminal::FreeTypes() {
  // Each type's jack records are freed before the array, and the fields are reset, so calling this
  // twice does no harm.
  if (m_pTypes) {
    for (ULONG i = 0; i < m_ulTypeCount; ++i)
      if (m_pTypes[i].jacks) ExFreePoolWithTag(m_pTypes[i].jacks, UAC2_ENTITY_TAG);
    ExFreePoolWithTag(m_pTypes, UAC2_ENTITY_TAG);
  }
  m_pTypes = nullptr;
  m_ulTypeCount = 0;
}

// m_pAdapter is set in BuildNodes. Before that this returns null, and StoreType and GetJacks skip
// their settings access.
PDEVICE_OBJECT CUac2OutputTerminal::DeviceObject() { return m_pAdapter ? m_pAdapter->GetDeviceObject() : nullptr; }

void CUac2OutputTerminal::SendType(USHORT terminalType) {
  // Little-endian. For example, type 0x0301 is sent as 0x01, 0x03. The request's result is
  // ignored.
  UCHAR data[2] = {static_cast<UCHAR>(terminalType), static_cast<UCHAR>(terminalType >> 8)};
  Uac2Request(false, UAC2_CUR, UAC2_TE_TYPE_CONTROL, 0, data, sizeof data);
}

namespace {

// "UACUnit" with the terminal id in two digits.
bool TypeValueName(ULONG terminalId, PWCHAR name, ULONG chars) {
  // For example, id 7 gives "UACUnit07". Printing stops at the buffer's size, and any status other
  // than success returns false.
  return RtlStringCchPrintfW(name, chars, u"%s%02d", u"UACUnit", terminalId) == STATUS_SUCCESS;
}

}  // namespace

void CUac2OutputTerminal::StoreType() {
  WCHAR name[16];
  PDEVICE_OBJECT deviceObject = DeviceObject();
  // The current index is written as a binary value under that name, and a failed write is ignored.
  if (deviceObject && TypeValueName(m_ulId, name, 16))
    AccessSettingsBinary(deviceObject, SETTINGS_WRITE, &m_ulCurrentType, sizeof m_ulCurrentType, name);
}

// Replaces any earlier list with one entry: the descriptor's own type under the given index, with
// no jacks because of the zeroed allocation.
NTSTATUS CUac2OutputTerminal::SetSingleType(ULONG index) {
  FreeTypes();
  m_pTypes = static_cast<TypeEntry*>(ExAllocatePoolZero(NonPagedPool, sizeof(TypeEntry), UAC2_ENTITY_TAG));
  if (!m_pTypes) return STATUS_INSUFFICIENT_RESOURCES;
  m_ulTypeCount = 1;
  m_pTypes[0].index = index;
  m_pTypes[0].terminalType = TerminalType();
  m_ulCurrentType = index;
  return STATUS_SUCCESS;
}

// Asks only for the count word first, then rereads every type subrange when two or more are
// offered. With fewer, the terminal falls back to its single descriptor type. Otherwise each
// type's jacks are read by switching the device to that type in turn, and the remembered type is
// selected again at the end.
NTSTATUS CUac2OutputTerminal::ReadTerminalTypes() {
  UCHAR head[2 + UAC2_TYPE_SUBRANGE_BYTES] = {};
  ULONG received = 0;
  NTSTATUS status = Uac2Request(true, UAC2_RANGE, UAC2_TE_TYPE_CONTROL,
                                       0, head, 2, &received);
  // The node model keeps at most TERMINAL_MAX_TYPES types; more are not offered.
  ULONG types = NT_SUCCESS(status) && received >= 2 ? std::min<ULONG>(UacWord(head), TERMINAL_MAX_TYPES) : 0;
  PUCHAR reply = nullptr;
  if (types >= 2) {
    const ULONG bytes = 2 + types * UAC2_TYPE_SUBRANGE_BYTES;
    reply = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPool, bytes, UAC2_ENTITY_TAG));
    if (!reply) return STATUS_INSUFFICIENT_RESOURCES;
    status = Uac2Request(true, UAC2_RANGE, UAC2_TE_TYPE_CONTROL, 0,
                                reply, bytes, &received);
    // A short reply offers the types that arrived whole.
    types = NT_SUCCESS(status) ? std::min<ULONG>(types, received >= 2 ? (received - 2) / UAC2_TYPE_SUBRANGE_BYTES : 0)
                               : 0;
  }
  // The index is kept here for the single-type entry or for the selection made after the jacks are
  // read.
  const ULONG remembered = m_ulCurrentType;
  FreeTypes();
  if (types < 2) {
    if (reply) ExFreePoolWithTag(reply, UAC2_ENTITY_TAG);
    status = SetSingleType(remembered);
    if (!NT_SUCCESS(status)) return status;
    // Jacks are read for the descriptor's own type, and a failed read leaves that entry without
    // jacks.
    if (!NT_SUCCESS(ReadJacks(&m_pTypes[0].jackCount, &m_pTypes[0].jacks))) m_pTypes[0].jackCount = 0;
    return STATUS_SUCCESS;
  }
  m_pTypes = static_cast<TypeEntry*>(ExAllocatePoolZero(NonPagedPool, types * sizeof(TypeEntry), UAC2_ENTITY_TAG));
  if (!m_pTypes) {
    // reply is non-null here, since only the path with two or more types reaches this point.
    ExFreePoolWithTag(reply, UAC2_ENTITY_TAG);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  m_ulTypeCount = types;
  for (ULONG i = 0; i < types; ++i) {
    m_pTypes[i].terminalType = UacWord(reply + 2 + i * UAC2_TYPE_SUBRANGE_BYTES);
    m_pTypes[i].index = OutputTerminalTypeIndex(m_pTypes[i].terminalType);
  }
  ExFreePoolWithTag(reply, UAC2_ENTITY_TAG);
  m_ulCurrentType = remembered;
  for (ULONG i = 0; i < types; ++i) {
    // The device has to be on a type for ReadJacks to report that type's jacks. It is left on the
    // last type until the selection below.
    SendType(m_pTypes[i].terminalType);
    // A type whose jacks cannot be read has none.
    if (!NT_SUCCESS(ReadJacks(&m_pTypes[i].jackCount, &m_pTypes[i].jacks))) m_pTypes[i].jackCount = 0;
  }
  // A remembered type the device does not offer would leave a current type outside the list.
  if (!NT_SUCCESS(SelectTerminalType(remembered))) SelectTerminalType(m_pTypes[0].index);
  return STATUS_SUCCESS;
}

// Sets m_pAdapter first, because DeviceObject and StoreType depend on it. The type index is chosen
// from the descriptor, then any stored setting, then the device's current type when
// INITOTTYPEBYSEL is on. The method then builds the type list, one node per type, and a
// type-select node when there are two or more types.
NTSTATUS CUac2OutputTerminal::BuildNodes(PADAPTERCOMMON adapter) {
  PAGED_CODE();
  m_pAdapter = adapter;
  m_ulId = m_pDescriptor[3];
  m_ulKind = UAC_AC_OUTPUT_TERMINAL;
  // An output terminal has a single source, whose id is at byte 7.
  NTSTATUS status = SetOneSource(m_pDescriptor[7]);
  if (!NT_SUCCESS(status)) return status;
  const ULONG firstId = adapter->GetNodeCount();

  ULONG saved = OutputTerminalTypeIndex(TerminalType());
  WCHAR name[16];
  PDEVICE_OBJECT deviceObject = adapter->GetDeviceObject();
  if (deviceObject && TypeValueName(m_ulId, name, 16)) {
    // A stored index is used only when the read succeeds and the value is below STREAM_NAME_COUNT.
    ULONG stored = saved;
    if (NT_SUCCESS(AccessSettingsBinary(deviceObject, SETTINGS_READ, &stored, sizeof stored, name)) &&
        stored < STREAM_NAME_COUNT)
      saved = stored;
  }
  ULONG bySelection = 0;
  if (deviceObject)
    AccessSettingsValue(deviceObject, SETTINGS_READ, nullptr, kInitTypeBySelection, REG_BINARY, &bySelection,
                        sizeof bySelection);

  if (HasJacks()) {
    UCHAR current[2] = {};
    ULONG received = 0;
    m_ulCurrentType = saved;
    // The device's current type overrides the saved index only when exactly two bytes arrive and
    // the switch is on.
    if (NT_SUCCESS(Uac2Request(true, UAC2_CUR, UAC2_TE_TYPE_CONTROL, 0,
                                      current, sizeof current, &received)) &&
        received == sizeof current && bySelection)
      m_ulCurrentType = OutputTerminalTypeIndex(UacWord(current));
    status = ReadTerminalTypes();
    if (!NT_SUCCESS(status)) return status;
    // Sends the current type again when it is in the list. No type is sent when no entry matches.
    if (m_ulTypeCount > 1)
      for (ULONG i = 0; i < m_ulTypeCount; ++i)
        if (m_pTypes[i].index == m_ulCurrentType) {
          SendType(m_pTypes[i].terminalType);
          break;
        }
  } else {
    status = SetSingleType(saved);
    if (!NT_SUCCESS(status)) return status;
  }

  for (ULONG i = 0; i < m_ulTypeCount; ++i) {
    auto* node =
        NewCountedObject<COutputTerminalNode>(NonPagedPool, UAC2_ENTITY_TAG, nullptr, firstId + i, i);
    // Every allocation failure is reported: a terminal without its nodes would leave a device that
    // starts without the output it has.
    if (!node) return STATUS_INSUFFICIENT_RESOURCES;
    EndpointInfo identity{};
    // The render endpoint identity is looked up for each type's index.
    adapter->GetEndpointInfo(ENGINE_DIRECTION_RENDER, m_pTypes[i].index, &identity);
    status = node->InitFromEntity(this, &identity);
    if (!NT_SUCCESS(status)) {
      static_cast<ITopoNode*>(node)->Release();
      return status;
    }
    status = ListBuilt(adapter, node);
    if (!NT_SUCCESS(status)) return status;
  }
  // With a single type there is no type-select node. Otherwise it takes the id right after the
  // terminal nodes.
  if (m_ulTypeCount < 2) return STATUS_SUCCESS;
  auto* select = NewCountedObject<CTypeSelectNode>(NonPagedPool, UAC2_ENTITY_TAG, nullptr, firstId + m_ulTypeCount);
  if (!select) return STATUS_INSUFFICIENT_RESOURCES;
  status = select->InitFromEntity(this, deviceObject, adapter);
  if (!NT_SUCCESS(status)) {
    static_cast<ITopoNode*>(select)->Release();
    return status;
  }
  return ListBuilt(adapter, select);
}

NTSTATUS CUac2OutputTerminal::GetTerminalType(PULONG type) {
  if (!type) return STATUS_INVALID_PARAMETER;
  *type = m_ulCurrentType;
  return STATUS_SUCCESS;
}

NTSTATUS CUac2OutputTerminal::GetTerminalTypeCount(PULONG count) {
  if (!count) return STATUS_INVALID_PARAMETER;
  *count = m_ulTypeCount;
  return STATUS_SUCCESS;
}

NTSTATUS CUac2OutputTerminal::GetTerminalTypes(PULONG types) {
  if (!types) return STATUS_INVALID_PARAMETER;
  // The caller's buffer must hold m_ulTypeCount entries, as given by GetTerminalTypeCount.
  for (ULONG i = 0; i < m_ulTypeCount; ++i) types[i] = m_pTypes[i].index;
  return STATUS_SUCCESS;
}

NTSTATUS CUac2OutputTerminal::SelectTerminalType(ULONG type) {
  PAGED_CODE();
  // An index that is not in the list leaves the device and the state unchanged and fails.
  for (ULONG i = 0; i < m_ulTypeCount; ++i) {
    if (m_pTypes[i].index != type) continue;
    SendType(m_pTypes[i].terminalType);
    m_ulCurrentType = type;
    StoreType();
    SaveNodesOfKind(NodeKindOutputTerminal, false);
    return STATUS_SUCCESS;
  }
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS CUac2OutputTerminal::GetJackCount(PULONG count, ULONG typeOffset) {
  if (!count) return STATUS_INVALID_PARAMETER;
  *count = 0;
  // A terminal without readable jacks reports 0 and succeeds, for any typeOffset.
  if (!HasJacks()) return STATUS_SUCCESS;
  if (typeOffset >= m_ulTypeCount) return STATUS_INVALID_PARAMETER;
  *count = m_pTypes[typeOffset].jackCount;
  return STATUS_SUCCESS;
}

NTSTATUS CUac2OutputTerminal::GetJacks(ULONG size, JackRecord* jacks, ULONG typeOffset) {
  PAGED_CODE();
  if (!jacks || typeOffset >= m_ulTypeCount || !HasJacks()) return STATUS_INVALID_PARAMETER;
  TypeEntry& entry = m_pTypes[typeOffset];
  if (entry.jackCount == 0 || size < entry.jackCount * sizeof(JackRecord)) return STATUS_INVALID_PARAMETER;
  // Only the type the device is on has live connection state, read through ConnectedMask.
  if (entry.index == m_ulCurrentType) {
    CopyJacks(entry.jacks, entry.jackCount, jacks, true, ConnectedMask(), false);
    return STATUS_SUCCESS;
  }
  // For other types, the SetJackConnect switch decides: nonzero marks every jack connected, and
  // zero or missing marks none.
  ULONG connect = 0;
  if (PDEVICE_OBJECT deviceObject = DeviceObject())
    AccessSettingsValue(deviceObject, SETTINGS_READ, nullptr, kSetJackConnect, REG_BINARY, &connect, sizeof connect);
  CopyJacks(entry.jacks, entry.jackCount, jacks, false, 0, connect != 0);
  return STATUS_SUCCESS;
}

NTSTATUS CUac2OutputTerminal::GetNodeId(ULONG controlSelector, ULONG, PULONG) {
  PAGED_CODE();
  // Handles only the connector and type controls. The id output is not written.
  if (controlSelector != UAC2_TE_CONNECTOR && controlSelector != UAC2_TE_TYPE_CONTROL)
    return STATUS_UNSUCCESSFUL;
  // A type the device switched to and one a property request switches to go one after the other.
  NodeLockScope lock(FirstNodeOfKind(NodeKindTypeSelect));
  if (controlSelector == UAC2_TE_TYPE_CONTROL) {
    UCHAR current[2] = {};
    ULONG received = 0;
    NTSTATUS status = Uac2Request(true, UAC2_CUR, UAC2_TE_TYPE_CONTROL,
                                         0, current, sizeof current, &received);
    if (!NT_SUCCESS(status)) return status;
    if (received < sizeof current) return STATUS_UNSUCCESSFUL;
    // The device's type is stored as its index and saved, without checking it against the list.
    m_ulCurrentType = OutputTerminalTypeIndex(UacWord(current));
    StoreType();
  }
  // The first type-select node and every output terminal node then save their settings.
  SaveNodesOfKind(NodeKindTypeSelect, true);
  SaveNodesOfKind(NodeKindOutputTerminal, false);
  return STATUS_SUCCESS;
}
