/*
 * Converts the chip feature units' raw register values to levels in 1/65536 dB and back, each unit
 * by its own rule, and sends switches and levels to the device as class interface requests. The
 * feature unit reads its own descriptor to find which logical channels carry each control and
 * which channel a level request addresses. Its nodes are built only for the controls some channel
 * carries, and the node tag follows the chip. The terminals build their nodes with the chip's tag:
 * the input terminal makes one node identified by its capture type, and the output terminal fixes
 * a single type.
 */
#include "driver/usb/chip_entities.h"

#include "driver/device_nodes.h"
#include "driver/usb/uac1_entities.h"
#include "driver/new_object.h"
#include "platform/usb/usb_descriptors.h"
#include "platform/usb/urb.h"

namespace {

constexpr UCHAR kCurrent = 0x81;  // GET_CUR (IN) and SET_CUR (OUT) share the low bits
constexpr UCHAR kSetCurrent = 0x01;
// These are the audio class 1.0 request codes; GetRange sends them in the order maximum, minimum,
// resolution.
constexpr UCHAR kGetMinimum = 0x82;
constexpr UCHAR kGetMaximum = 0x83;
constexpr UCHAR kGetResolution = 0x84;
// In both directions, the raw value -0x8000 and LEVEL_MINUS_INFINITY map only to each other.
constexpr SHORT kRawMinusInfinity = -0x8000;
constexpr LONG kByteLevelScale = 16384;  // 1/4 dB in 1/65536 dB
constexpr LONG kStep15 = 0x18000;        // 1.5 dB

// Truncating toward zero as the chip's arithmetic does, with 64-bit intermediates.
LONG Divide(LONGLONG a, LONGLONG b) { return static_cast<LONG>(a / b); }
// Computed raw values are clamped to ±0x7FFF, so no ordinary level can produce the -0x8000
// sentinel.
SHORT ClampRaw(LONGLONG raw) {
  return static_cast<SHORT>(raw < -0x7FFF ? -0x7FFF : raw > 0x7FFF ? 0x7FFF : raw);
}

}  // namespace

// Row i belongs to raw value -256 × i. Entries are in 1/256 dB and strictly decreasing, and the
// last row is the floor.
const SHORT Q1A1Unit9Exposed[Q1A1_UNIT9_ROWS] = {
    0,     -192,  -256,  -320,  -386,  -455,  -527,  -599,  -676,  -752,  -835,  -916,  -1006,
    -1096, -1193, -1290, -1395, -1503, -1618, -1736, -1866, -1999, -2145, -2296, -2465, -2637,
    -2816, -3046, -3277, -3533, -3840, -4198, -4582, -5120, -5767, -6707, -8294, -32768};

// All values are in 1/65536 dB. For example, Q1A1Unit13 runs from 0x168000 (22.5 dB) down to
// -0x240000 (-36 dB) in 1.5 dB steps.
ChipLevelRange ChipUnitRange(ChipUnit unit) {
  switch (unit) {
    case ChipUnit::Q1A1Unit9: return {0, -0x210000, 0x2000};
    case ChipUnit::Q1A1Unit10: return {0x210000, -0x60000, kStep15};
    case ChipUnit::Q1A1Unit13: return {0x168000, -0x240000, kStep15};
    case ChipUnit::Q1A3Unit9: return {0, -0x250000, 0x10000};
    case ChipUnit::Q1A3Unit10: return {0x168000, 0, kStep15};
    case ChipUnit::Q1A3Unit13: return {0x90001, -0xD8000, kStep15};
  }
  return {0, 0, 0};
}

bool ChipControlIsByte(ChipUnit unit, ULONG cs) {
  const bool q1a1 = unit == ChipUnit::Q1A1Unit9 || unit == ChipUnit::Q1A1Unit10 || unit == ChipUnit::Q1A1Unit13;
  // Only the three Q1A1 units send bass, mid and treble as one byte; every other control and unit
  // uses two bytes.
  return q1a1 && (cs == FU_BASS_CONTROL || cs == FU_MID_CONTROL || cs == FU_TREBLE_CONTROL);
}

LONG ChipLevelFromRaw(ChipUnit unit, SHORT raw) {
  if (raw == kRawMinusInfinity) return LEVEL_MINUS_INFINITY;
  // The arithmetic shift gives whole steps of 256 raw, for example -3840 >> 8 = -15.
  const LONGLONG r = raw >> 8;
  switch (unit) {
    case ChipUnit::Q1A1Unit9:
      for (ULONG i = 1; i < Q1A1_UNIT9_ROWS; ++i)
        if (-256 * static_cast<LONG>(i) < raw) return Q1A1Unit9Exposed[i - 1] * 256;
      // A raw value at or below the last row's -9472 is only rescaled.
      return raw * 256;
    // Each step is 384 × 256 = 0x18000 (1.5 dB). For example, raw 0 reads 6 dB and raw -7168 (r =
    // -28) reads -0x240000.
    case ChipUnit::Q1A1Unit13: return static_cast<LONG>((384 * r + 1536) * 256);
    // The inverse of the write below: 6 dB at step -15, 1.5 dB a step (a level reads back as written).
    case ChipUnit::Q1A1Unit10: return static_cast<LONG>((r + 15) * kStep15 + 0x60000);
    // Whole decibels, 192 raw a decibel: raw -976 gives (-960 / 192) = -5, that is -0x50000.
    case ChipUnit::Q1A3Unit9: return Divide(raw + 16, 192) * 0x10000;
    // The raw value 3456 is 0 dB and 384 raw is one 1.5 dB step: raw 0 gives -9 steps, that is
    // -0xD8000.
    case ChipUnit::Q1A3Unit13: return static_cast<LONG>(static_cast<LONGLONG>(Divide(raw - 3456, 384)) * kStep15);
    // Q1A3 unit 10 keeps raw in 1/256 dB, so only the scale changes.
    case ChipUnit::Q1A3Unit10: return raw * 256;
  }
  return raw * 256;
}

SHORT ChipRawFromLevel(ChipUnit unit, LONG level) {
  if (level == LEVEL_MINUS_INFINITY) return kRawMinusInfinity;
  const LONGLONG l = level;
  switch (unit) {
    case ChipUnit::Q1A1Unit9: {
      const LONG x = level >> 8;
      // The level is written as the first row not above it. For example, -835 × 256 stops at row
      // 10, giving raw -2560, which reads back unchanged.
      for (ULONG i = 0; i < Q1A1_UNIT9_ROWS; ++i)
        if (x >= Q1A1Unit9Exposed[i]) return static_cast<SHORT>(-256 * static_cast<LONG>(i));
      // A level below every row is written as the last row's raw value.
      return static_cast<SHORT>(-256 * static_cast<LONG>(Q1A1_UNIT9_ROWS - 1));
    }
    // For example, 0x168000 gives (0x3A8000 / 0x18000) - 28 = 11 steps, raw 2816, which reads back
    // as 0x168000.
    case ChipUnit::Q1A1Unit13: return ClampRaw((static_cast<LONGLONG>(Divide(l + 0x240000, kStep15)) - 28) * 256);
    // For example, 6 dB (0x60000) gives 0 - 15 = -15 steps, raw -3840.
    case ChipUnit::Q1A1Unit10: return ClampRaw((static_cast<LONGLONG>(Divide(l - 0x60000, kStep15)) - 15) * 256);
    // For example, -5 dB gives -192 × 5 - 16 = -976.
    case ChipUnit::Q1A3Unit9: return ClampRaw(-192 * ((-l) >> 16) - 16);
    // For example, 0 dB gives 0xD8000 / 0x18000 = 9 steps, raw 3456.
    case ChipUnit::Q1A3Unit13: return ClampRaw(static_cast<LONGLONG>(Divide(l + 0xD8000, kStep15)) * 384);
    case ChipUnit::Q1A3Unit10: return ClampRaw(l >> 8);
  }
  return 0;
}

// --- The entity ---

NTSTATUS CChipFeatureUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IFeatureUnitSwitch))
    return AnswerInterface(object, static_cast<IFeatureUnitSwitch*>(this));
  if (IsEqualGUIDAligned(iid, IID_IFeatureUnitLevel)) return AnswerInterface(object, static_cast<IFeatureUnitLevel*>(this));
  return CUacEntity::NonDelegatingQueryInterface(iid, object);
}

ULONG CChipFeatureUnit::NodeTag() const {
  // Any Q1A3 unit takes the Q1A3 tag; every Q1A1 unit takes the Q1A1 tag.
  return m_Unit == ChipUnit::Q1A3Unit9 || m_Unit == ChipUnit::Q1A3Unit10 || m_Unit == ChipUnit::Q1A3Unit13
             ? Q1A3_NODE_TAG
             : Q1A1_NODE_TAG;
}

bool CChipFeatureUnit::IsFeatureUnit() {
  const UCHAR* d = Descriptor();
  // bLength must cover the six header bytes plus iFeature. A nonzero bControlSize keeps
  // ControlEntries from dividing by zero.
  return d && d[0] >= 7 && d[1] == USB_AUDIO_CS_INTERFACE && d[2] == UAC_AC_FEATURE_UNIT && d[5] != 0;
}

ULONG CChipFeatureUnit::ControlEntries() {
  const UCHAR* d = Descriptor();
  // For example, bLength 10 with bControlSize 1 gives 3 entries: the master and two channels.
  return IsFeatureUnit() ? (d[0] - 7u) / d[5] : 0;
}

bool CChipFeatureUnit::ChannelHasControl(ULONG cs, ULONG logical) {
  if (cs == 0 || logical >= ControlEntries()) return false;
  const UCHAR* d = Descriptor();
  const ULONG size = d[5];
  const ULONG bit = cs - 1;
  // Control selector 0 is never a control, and a bit beyond bControlSize bytes is absent.
  if (bit / 8 >= size) return false;
  // Bits are read little-endian within an entry. For example, volume (cs 2) is bit 1 of byte 0,
  // and cs 9 with size 2 is bit 0 of byte 1.
  return (d[6 + logical * size + bit / 8] >> (bit % 8)) & 1;
}

bool CChipFeatureUnit::UnitHasControl(ULONG cs) {
  for (ULONG logical = 0; logical < ControlEntries(); ++logical)
    if (ChannelHasControl(cs, logical)) return true;
  return false;
}

NTSTATUS CChipFeatureUnit::SwitchChannelCount(ULONG, PULONG count) {
  if (!count || !IsFeatureUnit()) return STATUS_INVALID_PARAMETER;
  *count = 1;
  return STATUS_SUCCESS;
}

NTSTATUS CChipFeatureUnit::LevelChannelCount(ULONG cs, PULONG count) {
  if (!count || !IsFeatureUnit()) return STATUS_INVALID_PARAMETER;
  *count = 0;
  // The master (logical 0) is left out of the count and counts only when no channel carries the
  // control.
  for (ULONG logical = 1; logical < ControlEntries(); ++logical) *count += ChannelHasControl(cs, logical);
  if (*count) return STATUS_SUCCESS;
  if (!ChannelHasControl(cs, 0)) return STATUS_UNSUCCESSFUL;
  *count = 1;
  return STATUS_SUCCESS;
}

NTSTATUS CChipFeatureUnit::ResolveLevelChannel(ULONG cs, ULONG channel, PULONG logical) {
  ULONG n = 0;
  NTSTATUS status = LevelChannelCount(cs, &n);
  if (!NT_SUCCESS(status)) return status;
  if (channel >= n) return STATUS_INVALID_PARAMETER;
  *logical = n > 1 ? channel + 1 : channel;
  // For example, if only logical channel 2 carries the control, n is 1 and channel 0 resolves to
  // logical 2.
  if (n == 1 && !ChannelHasControl(cs, 0)) {
    // The one logical channel that carries the control.
    for (ULONG c = 1; c < ControlEntries(); ++c)
      if (ChannelHasControl(cs, c)) *logical = c;
  }
  // A logical channel that lacks the control bit is rejected.
  return ChannelHasControl(cs, *logical) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS CChipFeatureUnit::GetSwitch(ULONG cs, ULONG channel, BYTE* value) {
  PAGED_CODE();
  if (channel != 0 || !value) return STATUS_INVALID_PARAMETER;
  // Switches always address the master: the selector goes in the high byte of wValue with logical
  // channel 0, and the value is one byte.
  return EntityRequest(URB_FUNCTION_CLASS_INTERFACE, true, kCurrent, static_cast<USHORT>(cs << 8), value, 1);
}

NTSTATUS CChipFeatureUnit::SetSwitch(ULONG cs, ULONG channel, BYTE value) {
  PAGED_CODE();
  if (channel != 0) return STATUS_INVALID_PARAMETER;
  return EntityRequest(URB_FUNCTION_CLASS_INTERFACE, false, kSetCurrent, static_cast<USHORT>(cs << 8), &value, 1);
}

NTSTATUS CChipFeatureUnit::GetLevel(ULONG cs, ULONG channel, PLONG level) {
  PAGED_CODE();
  if (!level) return STATUS_INVALID_PARAMETER;
  ULONG logical = 0;
  NTSTATUS status = ResolveLevelChannel(cs, channel, &logical);
  if (!NT_SUCCESS(status)) return status;
  // For example, volume (cs 2) on logical channel 1 gives wValue 0x0201.
  const USHORT value = static_cast<USHORT>(cs << 8 | logical);
  UCHAR data[2] = {};
  if (ChipControlIsByte(m_Unit, cs)) {
    status = EntityRequest(URB_FUNCTION_CLASS_INTERFACE, true, kCurrent, value, data, 1);
    // The byte is signed quarter decibels: 0xF8 (-8) reads as -131072, that is -2 dB.
    if (NT_SUCCESS(status)) *level = static_cast<signed char>(data[0]) * kByteLevelScale;
    return status;
  }
  status = EntityRequest(URB_FUNCTION_CLASS_INTERFACE, true, kCurrent, value, data, 2);
  // The two bytes form a little-endian signed word before conversion.
  if (NT_SUCCESS(status)) *level = ChipLevelFromRaw(m_Unit, static_cast<SHORT>(UacWord(data)));
  return status;
}

NTSTATUS CChipFeatureUnit::SetLevel(ULONG cs, ULONG channel, LONG level) {
  PAGED_CODE();
  ULONG logical = 0;
  NTSTATUS status = ResolveLevelChannel(cs, channel, &logical);
  if (!NT_SUCCESS(status)) return status;
  const USHORT value = static_cast<USHORT>(cs << 8 | logical);
  if (ChipControlIsByte(m_Unit, cs)) {
    // The inverse of the read: -2 dB (-131072) >> 14 = -8, which is sent as 0xF8.
    UCHAR byte = static_cast<UCHAR>(level >> 14);
    return EntityRequest(URB_FUNCTION_CLASS_INTERFACE, false, kSetCurrent, value, &byte, 1);
  }
  const USHORT raw = static_cast<USHORT>(ChipRawFromLevel(m_Unit, level));
  // The raw word is sent low byte first, as it is read.
  UCHAR data[2] = {static_cast<UCHAR>(raw), static_cast<UCHAR>(raw >> 8)};
  return EntityRequest(URB_FUNCTION_CLASS_INTERFACE, false, kSetCurrent, value, data, 2);
}

NTSTATUS CChipFeatureUnit::GetRange(ULONG cs, PLONG maximum, PLONG minimum, PLONG step) {
  PAGED_CODE();
  if (!IsFeatureUnit() || !maximum || !minimum || !step) return STATUS_INVALID_PARAMETER;
  ULONG n = 0;
  NTSTATUS status = LevelChannelCount(cs, &n);
  if (!NT_SUCCESS(status)) return status;
  ULONG channel = 0;
  // The range is read on the first non-master channel that carries the control, or on the master
  // if none does.
  for (ULONG c = 1; c < ControlEntries() && !channel; ++c)
    if (ChannelHasControl(cs, c)) channel = c;
  const USHORT value = static_cast<USHORT>(cs << 8 | channel);
  const bool byte = ChipControlIsByte(m_Unit, cs);
  const ULONG size = byte ? 1 : 2;
  UCHAR read[3][2] = {};
  const UCHAR requests[3] = {kGetMaximum, kGetMinimum, kGetResolution};
  // A failed request returns at once, with none of the outputs written.
  for (ULONG i = 0; i < 3; ++i) {
    status = EntityRequest(URB_FUNCTION_CLASS_INTERFACE, true, requests[i], value, read[i], size);
    if (!NT_SUCCESS(status)) return status;
  }
  if (byte) {
    *maximum = static_cast<signed char>(read[0][0]) * kByteLevelScale;
    *minimum = static_cast<signed char>(read[1][0]) * kByteLevelScale;
    *step = static_cast<signed char>(read[2][0]) * kByteLevelScale;
    return STATUS_SUCCESS;
  }
  const ChipLevelRange range = ChipUnitRange(m_Unit);
  *maximum = range.maximum;
  *minimum = range.minimum;
  *step = range.step;
  return STATUS_SUCCESS;
}

// Fails for a null adapter or a descriptor that isn't a valid feature unit.
NTSTATUS CChipFeatureUnit::BuildNodes(PADAPTERCOMMON adapter) {
  PAGED_CODE();
  if (!adapter || !IsFeatureUnit()) return STATUS_INVALID_PARAMETER;
  // Of these seven controls, only those set in at least one bmaControls entry pass the
  // UnitHasControl filter given to the builder.
  static constexpr ULONG controls[] = {FU_MUTE_CONTROL,   FU_VOLUME_CONTROL, FU_BASS_CONTROL,    FU_MID_CONTROL,
                                       FU_TREBLE_CONTROL, FU_AGC_CONTROL,    FU_LOUDNESS_CONTROL};
  PTOPONODE self = static_cast<CTopoNode*>(this);
  return BuildFeatureUnitNodes(
      adapter, controls, [&](ULONG cs) { return UnitHasControl(cs); },
      [&](ULONG cs, ULONG id, PDEVICE_OBJECT deviceObject, NTSTATUS* init) {
        // Each control node takes the chip's tag from NodeTag.
        return NewFeatureControlNode(cs, NodeTag(), id, self, deviceObject, init);
      });
}

NTSTATUS BuildChipFeatureUnitNodes(CChipFeatureUnit* entity, PADAPTERCOMMON adapter) {
  // A null entity is rejected here; the adapter is checked in BuildNodes.
  if (!entity) return STATUS_INVALID_PARAMETER;
  return entity->BuildNodes(adapter);
}

// --- Terminals ---

NTSTATUS CChipInputTerminal::BuildNodes(PADAPTERCOMMON adapter) {
  PAGED_CODE();
  if (!adapter) return STATUS_INVALID_PARAMETER;
  // Byte 3 of the descriptor is the terminal ID.
  SetIdAndKind(Descriptor()[3], UAC_AC_INPUT_TERMINAL);
  auto* node = NewCountedObject<CInputTerminalNode>(NonPagedPool, m_ulNodeTag, nullptr, adapter->GetNodeCount());
  if (!node) return STATUS_INSUFFICIENT_RESOURCES;
  EndpointInfo identity{};
  // The node's identity is the adapter's capture endpoint info for this terminal's type.
  adapter->GetEndpointInfo(ENGINE_DIRECTION_CAPTURE, CaptureTypeIndexFromTerminal(TerminalType()), &identity);
  NTSTATUS status = node->InitFromEntity(static_cast<CTopoNode*>(this), &identity);
  if (NT_SUCCESS(status)) status = ListNode(adapter, node);
  // The builder's own reference is released after both success and failure.
  node->Release();
  return status;
}

NTSTATUS CChipOutputTerminal::BuildNodes(PADAPTERCOMMON adapter) {
  PAGED_CODE();
  if (!adapter) return STATUS_INVALID_PARAMETER;
  // If TakeIdAndSource fails, no type is set and no node is built.
  NTSTATUS status = TakeIdAndSource();
  if (!NT_SUCCESS(status)) return status;
  // The output terminals' own mapping: a USB-streaming terminal is the stream, never a speaker that
  // a render engine would take for a physical output.
  status = SetOnlyType(OutputTerminalTypeIndex(TerminalType()), TerminalType());
  if (!NT_SUCCESS(status)) return status;
  // The nodes of the single type are built with the chip's tag.
  return BuildTypeNodes(adapter, m_ulNodeTag);
}
