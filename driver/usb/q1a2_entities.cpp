/*
 * Maps the Q1A2 chip's controls onto the driver's entity classes. Free functions convert between
 * register words and driver levels, using a lookup table for the master unit and fixed 3/8, 3/2
 * and 3 factors for the scaled units; they also choose routing and jack records per output type
 * and turn selector source ids into chip codes. The unit classes wrap the class feature, selector
 * and terminal entities, converting levels on the way in and out. Where the chip needs it, they
 * write its vendor registers through the CQ1A2Device found behind the adapter. The initialisers at
 * the end hand each unit that device before the class initialisation runs; Route and the mute LED
 * skip their writes when it is null.
 */
#include "driver/usb/q1a2_entities.h"

#include <algorithm>
#include <cstring>

#include "driver/device_nodes.h"
#include "driver/new_object.h"
#include "driver/settings.h"
#include "driver/stream_names.h"
#include "driver/topo_node.h"
#include "driver/usb/q1a2_nodes.h"
#include "platform/usb/urb.h"

// Each row pairs a reported value x with a register word y, and both columns fall from row to row.
// The functions below walk the rows from the top and stop at the first match, so this order is
// required.
const Q1A2MasterRow Q1A2MasterTable[Q1A2_MASTER_ROWS] = {
    {0, 0},         {-62, -256},    {-128, -512},   {-192, -768},   {-263, -1024},  {-331, -1280},
    {-402, -1536},  {-477, -1792},  {-556, -2048},  {-638, -2304},  {-717, -2560},  {-804, -2816},
    {-894, -3072},  {-989, -3328},  {-1088, -3584}, {-1188, -3840}, {-1298, -4096}, {-1411, -4352},
    {-1529, -4608}, {-1657, -4864}, {-1785, -5120}, {-1920, -5376}, {-2082, -5632}, {-2240, -5888},
    {-2420, -6144}, {-2612, -6400}, {-2816, -6656}, {-3072, -6912}, {-3303, -7168}, {-3584, -7424},
    {-3917, -7680}, {-4301, -7936}, {-4788, -8192}, {-5402, -8448}, {-6221, -8704}, {-7578, -8960},
    {-8500, -9216}, {-8832, -9728}, {-32768, -9728}};

namespace {

// The register word for silence; both directions map it straight to LEVEL_MINUS_INFINITY instead
// of going through the table.
constexpr SHORT kRegisterMinusInfinity = -0x8000;
constexpr LONG kMasterStep = 0x4000;

// Keeps a scaled level inside LONG and at least one above LEVEL_MINUS_INFINITY, so a very low
// finite level is never read back as silence.
LONG Bound(LONGLONG v) {
  return static_cast<LONG>(std::clamp<LONGLONG>(v, static_cast<LONGLONG>(LEVEL_MINUS_INFINITY) + 1, 0x7FFFFFFF));
}

}  // namespace

LONG Q1A2MasterLevelFromRegister(SHORT h) {
  if (h == kRegisterMinusInfinity) return LEVEL_MINUS_INFINITY;
  LONG result = h;
  for (ULONG i = 1; i < Q1A2_MASTER_ROWS; ++i) {
    // The first row whose word lies below h selects the row above it. For example, h = -300 passes
    // row 1 (-256) and stops at row 2 (-512), so the result is row 1's x, -62, returned as -62 *
    // 256 = -15872. A word at or below the last rows' -9728 keeps its own value.
    if (h > Q1A2MasterTable[i].y) {
      result = Q1A2MasterTable[i - 1].x;
      break;
    }
    if (h == Q1A2MasterTable[i].x) {
      result = Q1A2MasterTable[i].y;
      break;
    }
  }
  return result * 256;
}

SHORT Q1A2MasterRegisterFromLevel(LONG level) {
  if (level == LEVEL_MINUS_INFINITY) return kRegisterMinusInfinity;
  // The level is shifted down by 8 to the x scale, and a value between rows takes the louder row's
  // word. v = -100 lies above row 2's -128, so row 1's -256 is returned; v = -62 matches row 1
  // exactly and also gives -256. Any positive v gives row 0's word, 0.
  const LONG v = level >> 8;
  for (ULONG i = 0; i < Q1A2_MASTER_ROWS; ++i) {
    if (v > Q1A2MasterTable[i].x) return Q1A2MasterTable[i == 0 ? 0 : i - 1].y;
    if (v == Q1A2MasterTable[i].x) return Q1A2MasterTable[i].y;
  }
  // Only reached below the last row's x of -32768; the clamp keeps the word from becoming -0x8000,
  // the silence marker.
  return static_cast<SHORT>(std::clamp<LONG>(v, -0x7FFF, 0x7FFF));
}

// The maximum follows the same rule as Q1A2MasterLevelFromRegister: the x of the row above the
// first word that is below it. The step is fixed at 0x4000 whatever the device reports.
void Q1A2MasterRange(SHORT rawMaximum, SHORT rawMinimum, PLONG maximum, PLONG minimum, PLONG step) {
  LONG max = rawMaximum, min = rawMinimum;
  for (ULONG i = 1; i < Q1A2_MASTER_ROWS; ++i)
    if (rawMaximum > Q1A2MasterTable[i].y) {
      max = Q1A2MasterTable[i - 1].x;
      break;
    }
  // The minimum takes the x of the row it stops at. rawMinimum -9000 first beats row 36's -9216,
  // giving -8500 * 256. A minimum at or below -9728 keeps its raw value.
  for (ULONG j = 1; j < Q1A2_MASTER_ROWS; ++j)
    if (rawMinimum > Q1A2MasterTable[j].y) {
      min = Q1A2MasterTable[j].x;
      break;
    }
  *maximum = max * 256;
  *minimum = min * 256;
  *step = kMasterStep;
}

LONG Q1A2LevelFromDevice(Q1A2Scale scale, LONG deviceLevel) {
  if (deviceLevel == LEVEL_MINUS_INFINITY) return deviceLevel;
  const LONGLONG l = deviceLevel;
  // Below zero the factor is 3/8 (EightThirds) or 3/2, and above zero it is 3. So -800 gives -300
  // with EightThirds and -1200 without.
  if (l < 0) return Bound(scale == Q1A2Scale::EightThirds ? l * 3 / 8 : l * 3 / 2);
  return Bound(l * 3);
}

LONG Q1A2LevelToDevice(Q1A2Scale scale, LONG level) {
  if (level == LEVEL_MINUS_INFINITY) return level;
  const LONGLONG l = level;
  // The inverse factors: -300 gives -800 with EightThirds and -200 without, and 300 gives 100.
  // Integer division truncates, so a level of 1 comes back as 0.
  if (l < 0) return Bound(scale == Q1A2Scale::EightThirds ? l * 8 / 3 : l * 2 / 3);
  return Bound(l / 3);
}

LONG Q1A2RangeMaximum(Q1A2Scale scale, SHORT rawMaximum) {
  // Clears the low 8 (EightThirds) or 4 bits before scaling. For example, 0x0123 with EightThirds
  // becomes 256, and then 256 * 3 * 256 = 196608; a negative maximum moves further down.
  const SHORT cleared = static_cast<SHORT>(rawMaximum & (scale == Q1A2Scale::EightThirds ? ~0xFF : ~0x0F));
  return Q1A2RangeMinimum(scale, cleared);
}

LONG Q1A2RangeMinimum(Q1A2Scale scale, SHORT rawMinimum) {
  const LONGLONG r = rawMinimum;
  // The same factors as Q1A2LevelFromDevice, then times 256: -512 with EightThirds gives -192 *
  // 256 = -49152.
  const LONGLONG scaled = r < 0 ? (scale == Q1A2Scale::EightThirds ? r * 3 / 8 : r * 3 / 2) : r * 3;
  return Bound(scaled * 256);
}

USHORT Q1A2MuteLedValue(BYTE muteValue, bool reverseMuteLed) {
  // Lit while muted; with reverseMuteLed, lit while unmuted.
  const bool lit = reverseMuteLed ? muteValue == 0 : muteValue != 0;
  return lit ? Q1A2_LED_ON : Q1A2_LED_OFF;
}

// Only types 1 to 3 have routing; for any other type Route writes nothing.
bool Q1A2TypeRouting(ULONG type, Q1A2Routing* routing) {
  switch (type) {
    case 1: *routing = {0xE000, 2, 0}; return true;
    case 2: *routing = {0xFFE0, 2, 0}; return true;
    case 3: *routing = {0xE7F8, 0, 0x8000}; return true;
    default: return false;
  }
}

ULONG Q1A2JackCount(ULONG type, bool eightChannels) {
  switch (type) {
    // Type 1 gets 4 jacks with eight channels and 3 without; types 2 and 3 get one; any other type
    // gets none.
    case 1: return eightChannels ? 4 : 3;
    case 2:
    case 3: return 1;
    default: return 0;
  }
}

NTSTATUS Q1A2Jacks(ULONG type, bool eightChannels, ULONG currentType, bool forceConnected, ULONG size,
                   JackRecord* jacks) {
  if (!jacks || size == 0) return STATUS_INVALID_PARAMETER;
  const ULONG count = Q1A2JackCount(type, eightChannels);
  // size is in bytes. An unknown type has count 0, so the call succeeds and writes nothing.
  if (size < count * sizeof(JackRecord)) return STATUS_BUFFER_TOO_SMALL;
  static constexpr ULONG kSpeakerMasks[4] = {0x3, 0xC, 0x30, 0x600};
  static constexpr ULONG kSpeakerColors[4] = {0x00FF00, 0xFF8000, 0, 0};
  // All jacks of the type share one flag, set when the type is the terminal's current one or when
  // the caller forces it.
  const ULONG connected = forceConnected || type == currentType;
  for (ULONG i = 0; i < count; ++i) {
    JackRecord r{};
    // Only type 1 varies per jack, with mask and colour taken by index from the two tables. Other
    // types use mask 0x3, and type 3 alone gets ConnectionType 5.
    r.ChannelMapping = type == 1 ? kSpeakerMasks[i] : 0x3;
    r.Color = type == 1 ? kSpeakerColors[i] : type == 2 ? 0x00FF00 : 0;
    r.ConnectionType = type == 3 ? 5 : 1;
    r.GeoLocation = 1;
    r.IsConnected = connected;
    jacks[i] = r;
  }
  return STATUS_SUCCESS;
}

// Turns a selector pin's source unit id into the code the chip takes with SET_CUR. Unknown sources
// all share code 0.
UCHAR Q1A2SelectorChipCode(ULONG sourceId) {
  switch (sourceId) {
    case 2: return 4;
    case 8: return 1;
    case 15: return 2;
    case 16: return 3;
    default: return 0;
  }
}

// --- The scaled units ---

NTSTATUS CQ1A2ScaledUnit::GetLevel(ULONG cs, ULONG channel, PLONG level) {
  NTSTATUS status = CUac1FeatureUnit::GetLevel(cs, channel, level);
  // Converted only when the base read succeeded.
  if (NT_SUCCESS(status)) *level = Q1A2LevelFromDevice(m_Scale, *level);
  return status;
}

NTSTATUS CQ1A2ScaledUnit::SetLevel(ULONG cs, ULONG channel, LONG level) {
  // Converted to the device's scale before the base sends it.
  return CUac1FeatureUnit::SetLevel(cs, channel, Q1A2LevelToDevice(m_Scale, level));
}

NTSTATUS CQ1A2ScaledUnit::GetRange(ULONG cs, PLONG maximum, PLONG minimum, PLONG step) {
  PAGED_CODE();
  const UCHAR* d = Descriptor();
  if (!maximum || !minimum || !step || !d || d[0] < 7 || d[5] == 0) return STATUS_INVALID_PARAMETER;
  // The first logical channel whose bmaControls entry has the control (bounded by bLength).
  const ULONG size = d[5], entries = (d[0] - 7u) / size, bit = cs - 1;
  ULONG channel = 0;
  for (ULONG c = 1; c < entries && !channel && cs && bit / 8 < size; ++c)
    if ((d[6 + c * size + bit / 8] >> (bit % 8)) & 1) channel = c;
  // With EightThirds, selectors 3 to 5 are read as one signed byte each; everything else is read
  // as a little-endian word.
  const bool byte = m_Scale == Q1A2Scale::EightThirds && cs >= 3 && cs <= 5;
  // UAC 1.0 GET_MAX, GET_MIN and GET_RES, read in that order into read[0..2]; any failure returns
  // at once.
  const UCHAR requests[3] = {0x83, 0x82, 0x84};
  UCHAR read[3][2] = {};
  for (ULONG i = 0; i < 3; ++i) {
    NTSTATUS status = EntityRequest(URB_FUNCTION_CLASS_INTERFACE, true, requests[i], static_cast<USHORT>(cs << 8 | channel),
                                    read[i], byte ? 1 : 2);
    if (!NT_SUCCESS(status)) return status;
  }
  if (byte) {
    *maximum = static_cast<signed char>(read[0][0]) * 16384;
    *minimum = static_cast<signed char>(read[1][0]) * 16384;
    *step = static_cast<signed char>(read[2][0]) * 16384;
    return STATUS_SUCCESS;
  }
  *maximum = Q1A2RangeMaximum(m_Scale, static_cast<SHORT>(read[0][0] | read[0][1] << 8));
  *minimum = Q1A2RangeMinimum(m_Scale, static_cast<SHORT>(read[1][0] | read[1][1] << 8));
  *step = 0x18000;
  return STATUS_SUCCESS;
}

NTSTATUS CQ1A2VendorUnitD::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  // Only this unit answers IQ1A2SwitchValue, which is how the device's poll switch reaches it.
  if (IsEqualGUIDAligned(iid, IID_IQ1A2SwitchValue)) return AnswerInterface(object, static_cast<IQ1A2SwitchValue*>(this));
  return CQ1A2VendorUnitE::NonDelegatingQueryInterface(iid, object);
}

NTSTATUS CQ1A2VendorUnitD::GetSwitch(ULONG cs, ULONG channel, BYTE* value) {
  PAGED_CODE();
  if (channel != 0 || !value) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = EntityRequest(URB_FUNCTION_CLASS_INTERFACE, true, 0x81, static_cast<USHORT>(cs << 8), value, 1);
  // Remembered so SetQ1A2SwitchValue can resend the current value.
  if (NT_SUCCESS(status)) m_bLastSwitch = *value;
  return status;
}

NTSTATUS CQ1A2VendorUnitD::SetSwitch(ULONG cs, ULONG channel, BYTE value) {
  PAGED_CODE();
  if (channel != 0) return STATUS_INVALID_PARAMETER;
  // Stored without the extra bits, so clearing them later restores the plain value. Every write
  // ORs in the current extra bits.
  m_bLastSwitch = value;
  BYTE sent = static_cast<BYTE>(value | m_bExtraBits);
  return EntityRequest(URB_FUNCTION_CLASS_INTERFACE, false, 0x01, static_cast<USHORT>(cs << 8), &sent, 1);
}

NTSTATUS CQ1A2VendorUnitD::SetQ1A2SwitchValue(BYTE extraBits) {
  // The new bits also apply to every later SetSwitch. The resend uses selector 1 on channel 0.
  m_bExtraBits = extraBits;
  return SetSwitch(1, 0, m_bLastSwitch);
}

// --- The chip's own node classes on the units ---

CQ1A2Device* Q1A2ChipOf(PADAPTERCOMMON adapter) {
  // Null for a null adapter or for one that is not the Q1A2 device.
  return adapter ? dynamic_cast<CQ1A2Device*>(adapter) : nullptr;
}

namespace {

// A counted node of the class with the id, initialised from the unit's control; null when it
// cannot be allocated.
template <class Node>
PTOPONODE NewUnitNode(PTOPONODE unit, ULONG controlSelector, ULONG id, PDEVICE_OBJECT deviceObject, NTSTATUS* init) {
  auto* node = NewCountedObject<Node>(NonPagedPool, Q1A2_DEVICE_TAG, nullptr, id);
  // *init is written only when allocation succeeded, so callers check the returned pointer first.
  if (node) *init = node->InitFromFeatureUnit(unit, controlSelector, deviceObject);
  return node;
}

}  // namespace

PTOPONODE CQ1A2VendorUnitA::NewControlNode(ULONG cs, ULONG id, PDEVICE_OBJECT deviceObject, NTSTATUS* init) {
  PTOPONODE self = static_cast<CTopoNode*>(this);
  // Only mute and volume get nodes; any other control gets none.
  if (cs == FU_MUTE_CONTROL) return NewUnitNode<CQ1A2MuteNode>(self, cs, id, deviceObject, init);
  if (cs == FU_VOLUME_CONTROL) return NewUnitNode<CVolumeNode>(self, cs, id, deviceObject, init);
  return nullptr;
}

NTSTATUS CQ1A2VendorUnitC::BuildNodes(PADAPTERCOMMON adapter) {
  PAGED_CODE();
  NTSTATUS status = CQ1A2VendorUnitB::BuildNodes(adapter);
  if (!NT_SUCCESS(status)) return status;
  // The extra switch node is built after the base unit's nodes and takes the next id, the
  // adapter's current node count.
  auto* node = NewCountedObject<CQ1A2SwitchNode>(NonPagedPool, Q1A2_DEVICE_TAG, nullptr, adapter->GetNodeCount());
  if (!node) return STATUS_INSUFFICIENT_RESOURCES;
  status = InitQ1A2SwitchNode(node, static_cast<CTopoNode*>(this), adapter->GetDeviceObject(), m_pChip);
  if (NT_SUCCESS(status)) status = ListNode(adapter, node);
  // Drops this function's reference whether the init or the listing failed or not.
  node->Release();
  return status;
}

PTOPONODE CQ1A2VendorUnitF::NewControlNode(ULONG cs, ULONG id, PDEVICE_OBJECT deviceObject, NTSTATUS* init) {
  if (cs != FU_MUTE_CONTROL) return nullptr;
  return NewUnitNode<CQ1A2SoftMuteNodeEx>(static_cast<CTopoNode*>(this), cs, id, deviceObject, init);
}

// --- The master unit ---

void CQ1A2FeatureUnit::ReadDeviceData() {
  PAGED_CODE();
  // Without a chip, the settings are read with a null device object.
  PDEVICE_OBJECT registry = m_pChip ? m_pChip->GetDeviceObject() : nullptr;
  // One byte each; a value stored wider keeps its low byte.
  m_bNeedMuteLed = static_cast<BYTE>(ReadSettingsSwitch(registry, u"NeedMuteLED"));
  m_bReverseMuteLed = static_cast<BYTE>(ReadSettingsSwitch(registry, u"ReverseMuteLED"));
}

PTOPONODE CQ1A2FeatureUnit::NewControlNode(ULONG cs, ULONG id, PDEVICE_OBJECT deviceObject, NTSTATUS* init) {
  PTOPONODE self = static_cast<CTopoNode*>(this);
  if (cs == FU_MUTE_CONTROL) return NewUnitNode<CQ1A2SoftMuteNode>(self, cs, id, deviceObject, init);
  if (cs == FU_VOLUME_CONTROL) return NewUnitNode<CQ1A2SoftVolumeNode>(self, cs, id, deviceObject, init);
  return nullptr;
}

NTSTATUS CQ1A2FeatureUnit::SetSwitch(ULONG cs, ULONG channel, BYTE value) {
  PAGED_CODE();
  NTSTATUS status = CUac1FeatureUnit::SetSwitch(cs, channel, value);
  // The LED follows only a successful mute write, and its own result is not returned. Only a
  // stored ReverseMuteLED of exactly 1 reverses it.
  if (NT_SUCCESS(status) && m_bNeedMuteLed && m_pChip)
    m_pChip->SetVendorControl(Q1A2_LED_CONTROL, Q1A2MuteLedValue(value, m_bReverseMuteLed == 1), Q1A2_LED_MASK);
  return status;
}

NTSTATUS CQ1A2FeatureUnit::LevelWire(ULONG cs, ULONG channel, PULONG wire) {
  // Control selectors from 0x80 up are refused before the channel lookup.
  if (cs >= 0x80) return STATUS_INVALID_PARAMETER;
  return ResolveChannel(cs, channel, wire, false);
}

LONG CQ1A2FeatureUnit::LevelFromBytes(const UCHAR* data, ULONG size) {
  // One-byte values use the class conversion; two-byte values are master register words converted
  // through the table.
  return size == 1 ? LevelFromDevice(data, 1) : Q1A2MasterLevelFromRegister(static_cast<SHORT>(UacWord(data)));
}

void CQ1A2FeatureUnit::LevelToBytes(LONG level, UCHAR* data, ULONG size) {
  if (size == 1) {
    LevelToDevice(level, data, 1);
    return;
  }
  const SHORT reg = Q1A2MasterRegisterFromLevel(level);
  // Low byte first, matching how UacWord reads the word.
  data[0] = static_cast<UCHAR>(reg);
  data[1] = static_cast<UCHAR>(static_cast<USHORT>(reg) >> 8);
}

NTSTATUS CQ1A2FeatureUnit::GetRange(ULONG cs, PLONG maximum, PLONG minimum, PLONG step) {
  PAGED_CODE();
  if (!IsFeatureUnit() || !maximum || !minimum || !step) return STATUS_INVALID_PARAMETER;
  ULONG n = 0;
  // Fetching the count makes a control the unit lacks fail here, before any request is sent.
  NTSTATUS status = GetControlChannelCount(cs, &n);
  if (!NT_SUCCESS(status)) return status;
  const UCHAR requests[3] = {UAC1_GET_MAX, UAC1_GET_MIN, UAC1_GET_RES};
  SHORT raw[3] = {};
  for (ULONG r = 0; r < 3; ++r) {
    UCHAR data[2] = {};
    status = Transfer(cs, true, requests[r], 1, data, 2);
    if (!NT_SUCCESS(status)) return status;
    raw[r] = static_cast<SHORT>(UacWord(data));
  }
  // Only raw[0] and raw[1] shape the result, because Q1A2MasterRange fixes the step.
  Q1A2MasterRange(raw[0], raw[1], maximum, minimum, step);
  return STATUS_SUCCESS;
}

// --- Output terminal ---

NTSTATUS CQ1A2OutputTerminal::SetTypes(bool spdif, bool headphones, bool eightChannels, CQ1A2Device* chip) {
  // Speakers always come first, then headphones and S/PDIF when enabled, so the list holds one to
  // three types.
  ULONG types[3] = {StreamTypeSpeaker};
  ULONG count = 1;
  if (headphones) types[count++] = StreamTypeHeadphones;
  if (spdif) types[count++] = StreamTypeSpdif;
  m_bEightChannels = eightChannels;
  m_pChip = chip;
  return SetTypeList(count, types);
}

NTSTATUS CQ1A2OutputTerminal::Route() {
  PAGED_CODE();
  Q1A2Routing routing{};
  // No chip, or a current type without routing, counts as success with nothing written.
  if (!m_pChip || !Q1A2TypeRouting(CurrentType(), &routing)) return STATUS_SUCCESS;
  // Writes registers 2, 1 and 0 in that order; the first refused write stops the rest, and its
  // status is returned.
  NTSTATUS status = m_pChip->SetVendorControl(2, routing.control2, Q1A2_ROUTING_MASK2);
  if (NT_SUCCESS(status)) status = m_pChip->SetVendorControl(1, routing.control1, Q1A2_ROUTING_MASK1);
  if (NT_SUCCESS(status)) status = m_pChip->SetVendorControl(0, routing.control0, Q1A2_ROUTING_MASK0);
  return status;
}

NTSTATUS CQ1A2OutputTerminal::SelectTerminalType(ULONG type) {
  PAGED_CODE();
  InterfaceRef<IAdapterCommon> adapter(DeviceObject(), IID_IAdapterCommon);
  if (!adapter) return adapter.Status();
  // An unoffered type fails here and leaves the current type as it was.
  if (!HasType(type)) return STATUS_UNSUCCESSFUL;
  SetCurrentType(type);
  // A refused routing write leaves the selection standing.
  Route();
  StoreCurrentType(adapter->GetDeviceObject());
  return STATUS_SUCCESS;
}

NTSTATUS CQ1A2OutputTerminal::GetJackCount(PULONG count, ULONG typeOffset) {
  if (!count || typeOffset >= TypeCount()) return STATUS_INVALID_PARAMETER;
  *count = Q1A2JackCount(TypeAt(typeOffset), m_bEightChannels);
  return STATUS_SUCCESS;
}

NTSTATUS CQ1A2OutputTerminal::GetJacks(ULONG size, JackRecord* jacks, ULONG typeOffset) {
  PAGED_CODE();
  if (!jacks || size == 0 || typeOffset >= TypeCount()) return STATUS_INVALID_PARAMETER;
  InterfaceRef<IAdapterCommon> adapter(DeviceObject(), IID_IAdapterCommon);
  if (!adapter) return adapter.Status();
  // Any nonzero SetJackConnect marks every jack as connected.
  const bool connect = ReadSettingsSwitch(adapter->GetDeviceObject(), u"SetJackConnect") != 0;
  return Q1A2Jacks(TypeAt(typeOffset), m_bEightChannels, CurrentType(), connect, size, jacks);
}

NTSTATUS CQ1A2OutputTerminal::BuildNodes(PADAPTERCOMMON adapter) {
  PAGED_CODE();
  if (!adapter) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = TakeIdAndSource();
  if (!NT_SUCCESS(status)) return status;
  PDEVICE_OBJECT deviceObject = adapter->GetDeviceObject();
  SetCurrentType(StreamTypeSpeaker);
  // A stored type the terminal no longer offers (its switches changed since) would route the output
  // to a path that is off: the speakers stay.
  ULONG stored = 0;
  if (NT_SUCCESS(AccessOutputTypeSetting(deviceObject, SETTINGS_READ, m_ulId, &stored)) && HasType(stored))
    SetCurrentType(stored);
  return BuildTypeNodes(adapter, NodeTag());
}

NTSTATUS CQ1A2OutputTerminal::GetNodeId(ULONG, ULONG, PULONG id) {
  PAGED_CODE();
  bool found = false;
  PTOPONODE node = nullptr;
  // Walks the nodes until GetNodeAt fails or returns null. Each output terminal node saves its
  // settings and overwrites *id, so the last one found is the one reported.
  for (ULONG i = 0; NT_SUCCESS(GetNodeAt(i, &node)) && node; ++i) {
    if (node->GetKind() != NodeKindOutputTerminal) continue;
    if (id) *id = node->GetId();
    node->SaveSettings();
    found = true;
  }
  return found ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// --- Selector ---

NTSTATUS CQ1A2SelectorUnit::BuildNodes(PADAPTERCOMMON adapter) {
  PAGED_CODE();
  const UCHAR* d = Descriptor();
  if (!d) return STATUS_INVALID_PARAMETER;
  // The descriptor's length was checked against bNrInPins; each pin's source is there.
  m_Codes.fill(0);
  // m_Codes[0] stays 0. Pin n's code comes from its baSourceID at d[4 + n], so a pin fed by unit 8
  // gets code 1.
  for (ULONG input = 1; input <= d[4]; ++input) m_Codes[input] = Q1A2SelectorChipCode(d[4 + input]);
  NTSTATUS status = CUac1SelectorUnit::BuildNodes(adapter);
  if (!NT_SUCCESS(status)) return status;
  // Puts the device on pin 1 once the nodes exist; that request's status is not returned.
  Select(1);
  return STATUS_SUCCESS;
}

NTSTATUS CQ1A2SelectorUnit::Select(ULONG input) {
  PAGED_CODE();
  const UCHAR* d = Descriptor();
  // input counts from 1 up to bNrInPins, d[4]. The request sends that pin's chip code, not the pin
  // number.
  if (!d || d[1] != USB_AUDIO_CS_INTERFACE || d[2] != UAC_AC_SELECTOR_UNIT || input == 0 || input > d[4])
    return STATUS_INVALID_PARAMETER;
  UCHAR code = m_Codes[input];
  return EntityRequest(URB_FUNCTION_CLASS_INTERFACE, false, UAC1_SET_CUR, 0, &code, 1);
}

NTSTATUS CQ1A2SelectorUnit::GetSelected(PULONG input) {
  PAGED_CODE();
  ULONG code = 0;
  NTSTATUS status = CUac1SelectorUnit::GetSelected(&code);
  if (!NT_SUCCESS(status)) return status;
  const ULONG inputs = Descriptor()[4];
  for (ULONG i = 1; i <= inputs; ++i) {
    // The first pin with a matching code wins, so pins sharing code 0 report the lowest of them.
    if (m_Codes[i] != code) continue;
    *input = i;
    return STATUS_SUCCESS;
  }
  *input = 1;
  CUac1SelectorUnit::Select(m_Codes[1]);
  return STATUS_SUCCESS;
}

// --- Initialisers ---

NTSTATUS InitQ1A2FeatureUnit(CQ1A2Unit* entity, const UCHAR* descriptor, ULONG bytes, PUNKNOWN deviceObject,
                             PADAPTERCOMMON adapter) {
  PAGED_CODE();
  if (!entity || !adapter) return STATUS_INVALID_PARAMETER;
  // The chip is set before the class init runs, and is null when the adapter is not the Q1A2
  // device.
  entity->SetChip(Q1A2ChipOf(adapter));
  return InitFeatureUnitEntity(entity, descriptor, bytes, deviceObject, adapter);
}

NTSTATUS InitQ1A2Terminal(CQ1A2OutputTerminal* entity, const UCHAR* descriptor, ULONG bytes, PUNKNOWN deviceObject,
                          PADAPTERCOMMON adapter, bool spdifOut, bool headphonesOut, bool eightChannels) {
  PAGED_CODE();
  if (!entity || !descriptor || !deviceObject || !adapter) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = entity->SetTypes(spdifOut, headphonesOut, eightChannels, Q1A2ChipOf(adapter));
  if (NT_SUCCESS(status)) status = InitOutputTerminalEntity(entity, descriptor, bytes, deviceObject, adapter);
  // Applies the current type, which may be a stored one, to the chip's registers; its result does
  // not change the status returned.
  if (NT_SUCCESS(status)) entity->Route();
  return status;
}
