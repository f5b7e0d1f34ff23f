#include "driver/usb/uac1_entities.h"

#include <algorithm>
#include <cstring>

#include "driver/device_nodes.h"
#include "driver/new_object.h"
#include "driver/process_nodes.h"
#include "driver/settings.h"
#include "driver/stream_names.h"
#include "driver/usb/usb_device.h"
#include "platform/usb/usb_descriptors.h"

namespace {

constexpr UCHAR kFeatureControlsOffset = 6;
constexpr ULONG kJackRecordBytes = sizeof(JackRecord);
constexpr ULONG kJackConfigBytes = 8;
constexpr ULONG kTypeEntryBytes = 6;
constexpr ULONG kVendorLengthOffset = 16;
constexpr ULONG kVendorSizeOffset = 18;
constexpr ULONG kVendorWordsOffset = 19;
constexpr ULONG kVendorControlFirst = 0x80;

constexpr ULONG kJackColours[16] = {0,        0,        0x808080, 0x0000FF, 0x00FF00, 0xFF0000, 0xFF8000, 0xFFFF00,
                                    0x800080, 0xFF0080, 0,        0,        0,        0,        0xFFFFFF, 0};

bool IsTerminalWithJacks(USHORT type) {
  return (type >= 0x0201 && type <= 0x0206) || (type >= 0x0401 && type <= 0x0405) || type == 0x0601 ||
         type == 0x0603 || type == 0x0605;
}

PVOID AllocateZeroed(ULONG bytes, POOL_TYPE pool = NonPagedPool) {
  return bytes ? ExAllocatePoolZero(pool, bytes, UAC10_TAG) : nullptr;
}

void FreeIf(PVOID p) {
  if (p) ExFreePoolWithTag(p, UAC10_TAG);
}

}  // namespace

NTSTATUS AccessOutputTypeSetting(PDEVICE_OBJECT deviceObject, ULONG operation, ULONG entityId, PULONG type) {
  WCHAR name[32];
  RtlStringCbPrintfW(name, sizeof name, u"%s%02d", u"UACUnit", static_cast<int>(entityId));
  return AccessSettingsBinary(deviceObject, operation, type, sizeof *type, name);
}

ULONG ReadSettingsSwitch(PDEVICE_OBJECT deviceObject, PCWSTR name) {
  ULONG value = 0;
  if (!NT_SUCCESS(AccessSettingsBinary(deviceObject, SETTINGS_READ, &value, sizeof value, name))) value = 0;
  return value;
}

// --- Mappings ---

ULONG CaptureTypeIndexFromTerminal(USHORT t) {
  if (t == 0x0201) return StreamTypeMic;
  if (t == 0x0202) return StreamTypeFrontMic;
  if (t == 0x0302) return StreamTypeHeadphones;
  if (t == 0x0401) return StreamTypeHandSet;
  if (t == 0x0402) return StreamTypeHeadSet;
  if (t == 0x0605) return StreamTypeSpdif;
  return StreamTypeLine;
}

ULONG RenderTypeIndexFromTerminal(USHORT t) {
  if (t == 0x0302) return StreamTypeHeadphones;
  if (t == 0x0401) return StreamTypeHandSet;
  if (t == 0x0402) return StreamTypeHeadSet;
  if (t == 0x0601 || t == 0x0603) return StreamTypeLine;
  if (t == 0x0605) return StreamTypeSpdif;
  return StreamTypeSpeaker;
}

ULONG OutputTerminalTypeIndex(USHORT t) {
  if (t == UAC_TERMINAL_USB_STREAMING) return StreamTypeStream;
  return RenderTypeIndexFromTerminal(t);
}

ULONG InputTerminalTypeIndex(USHORT t) {
  if (t == UAC_TERMINAL_USB_STREAMING) return StreamTypeStream;
  if (t >= 0x0201 && t <= 0x0206) return StreamTypeMic;
  if (t == 0x0302 || t == 0x0601) return StreamTypeAux;
  if (t == 0x0401) return StreamTypeHandSet;
  if (t == 0x0402) return StreamTypeHeadSet;
  if (t >= 0x0403 && t <= 0x0405) return StreamTypeSpeakerphone;
  if (t == 0x0603) return StreamTypeLine;
  if (t == 0x0605) return StreamTypeSpdif;
  return StreamTypeAux;
}

// --- Jacks ---

JackRecord JackFromConfiguration(ULONG channelMapping, ULONG c) {
  JackRecord jack{};
  jack.ChannelMapping = channelMapping;
  jack.Color = kJackColours[(c >> 12) & 15];
  jack.ConnectionType = (c >> 16) & 0xFF;
  jack.GeoLocation = (c >> 24) & 15;
  jack.GenLocation = c >> 28;
  jack.PortConnection = 0;
  jack.IsConnected = (c & 0xF00) ? 1 : 0;
  jack.DetectsPresence = (c & 0xF00) ? 0 : 1;
  return jack;
}

ULONG DecodeJacks(const UCHAR* reply, ULONG received, ULONG count, JackRecord* jacks, ULONG capacity) {
  if (!reply || !jacks || received < 1) return 0;
  ULONG n = std::min({count, static_cast<ULONG>(reply[0]), (received - 1) / kJackConfigBytes, capacity});
  for (ULONG j = 0; j < n; ++j) {
    const UCHAR* p = reply + 1 + j * kJackConfigBytes;
    jacks[j] = JackFromConfiguration(UacLong(p), UacLong(p + 4));
  }
  return n;
}

// --- Levels ---

LONG LevelFromDevice(const UCHAR* data, ULONG size) {
  if (size == 1) return static_cast<LONG>(static_cast<signed char>(data[0])) * 16384;
  return static_cast<LONG>(static_cast<int16_t>(UacWord(data))) * 256;
}

void LevelToDevice(LONG level, UCHAR* data, ULONG size) {
  if (size == 1) {
    data[0] = static_cast<UCHAR>(static_cast<signed char>(std::clamp<LONG>(level >> 14, -128, 127)));
    return;
  }
  const LONG value = level == LEVEL_MINUS_INFINITY ? -32768 : std::clamp<LONG>(level >> 8, -32768, 32767);
  data[0] = static_cast<UCHAR>(value);
  data[1] = static_cast<UCHAR>(value >> 8);
}

ULONG FeatureControlSize(ULONG cs, bool level) {
  if (!level) return 1;
  return cs == FU_BASS_CONTROL || cs == FU_MID_CONTROL || cs == FU_TREBLE_CONTROL ? 1 : 2;
}

ULONG WireChannel(ULONG logical) {
  switch (logical) {
    case 5: return 7;
    case 6: return 8;
    case 7: return 5;
    case 8: return 6;
    default: return logical;
  }
}

// --- Feature unit ---

CUac1FeatureUnit::~CUac1FeatureUnit() {
  FreeIf(m_pVendorBlock);
  m_pVendorBlock = nullptr;
}

NTSTATUS CUac1FeatureUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IFeatureUnitSwitch))
    return AnswerInterface(object, static_cast<IFeatureUnitSwitch*>(this));
  if (IsEqualGUIDAligned(iid, IID_IFeatureUnitLevel)) return AnswerInterface(object, static_cast<IFeatureUnitLevel*>(this));
  return CUacEntity::NonDelegatingQueryInterface(iid, object);
}

bool CUac1FeatureUnit::IsFeatureUnit() {
  const UCHAR* d = Descriptor();
  return d && d[0] >= 8 && d[1] == USB_AUDIO_CS_INTERFACE && d[2] == UAC_AC_FEATURE_UNIT && d[5] != 0;
}

ULONG CUac1FeatureUnit::LogicalChannelCount() {
  if (!IsFeatureUnit()) return 0;
  const UCHAR* d = Descriptor();
  // Whole entries only: a length that does not fit leaves its last bytes unread.
  const ULONG entries = (d[0] - 7u) / d[5];
  return entries ? entries - 1 : 0;
}

ULONG CUac1FeatureUnit::VendorWordCount() {
  if (!m_pVendorBlock || m_ulVendorLength <= kVendorSizeOffset || m_pVendorBlock[kVendorSizeOffset] != 2) return 0;
  // The block's own length, but never past what arrived.
  const ULONG length = std::min<ULONG>(UacWord(m_pVendorBlock + kVendorLengthOffset), m_ulVendorLength);
  return length > kVendorWordsOffset ? (length - kVendorWordsOffset) / 2 : 0;
}

bool CUac1FeatureUnit::ChannelHasControl(ULONG cs, ULONG logical) {
  if (cs == 0) return false;
  const ULONG bit = cs - 1;
  if (cs >= kVendorControlFirst) {
    if (logical >= VendorWordCount() || (bit % 32) >= 16) return false;
    return (UacWord(m_pVendorBlock + kVendorWordsOffset + 2 * logical) >> (bit % 32)) & 1;
  }
  if (logical > LogicalChannelCount()) return false;
  const UCHAR* d = Descriptor();
  const UCHAR size = d[5];
  const UCHAR* controls = d + kFeatureControlsOffset + logical * size;
  if (size == 1) return bit < 8 && ((controls[0] >> bit) & 1);
  return bit < 16 && ((UacWord(controls) >> bit) & 1);
}

bool CUac1FeatureUnit::FeatureUnitHasControl(ULONG cs) {
  if (!IsFeatureUnit()) return false;
  if (cs >= kVendorControlFirst) {
    for (ULONG w = 0; w < VendorWordCount(); ++w)
      if (ChannelHasControl(cs, w)) return true;
    return false;
  }
  for (ULONG c = 0; c <= LogicalChannelCount(); ++c)
    if (ChannelHasControl(cs, c)) return true;
  return false;
}

NTSTATUS CUac1FeatureUnit::GetControlChannelCount(ULONG cs, PULONG count) {
  if (!count || !IsFeatureUnit()) return STATUS_INVALID_PARAMETER;
  ULONG n = 0;
  if (cs >= kVendorControlFirst) {
    if (!m_pVendorBlock) return STATUS_INVALID_PARAMETER;
    for (ULONG w = 1; w < VendorWordCount(); ++w) n += ChannelHasControl(cs, w) ? 1 : 0;
  } else {
    for (ULONG c = 1; c <= LogicalChannelCount(); ++c) n += ChannelHasControl(cs, c) ? 1 : 0;
  }
  if (n == 0) n = ChannelHasControl(cs, 0) ? 1 : 0;
  *count = n;
  return n ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CUac1FeatureUnit::ResolveChannel(ULONG cs, ULONG channel, PULONG wire, bool nextChannel) {
  ULONG n = 0;
  NTSTATUS status = GetControlChannelCount(cs, &n);
  if (!NT_SUCCESS(status)) return status;
  if (channel >= n) return STATUS_INVALID_PARAMETER;
  ULONG logical = n > 1 ? channel + 1 : channel;
  const bool unchecked = cs >= kVendorControlFirst && m_pVendorBlock && m_ulVendorLength > kVendorSizeOffset &&
                         m_pVendorBlock[kVendorSizeOffset] != 2;
  if (!unchecked && !ChannelHasControl(cs, logical)) {
    if (nextChannel && n == 1 && ChannelHasControl(cs, logical + 1))
      ++logical;
    else
      return STATUS_INVALID_PARAMETER;
  }
  *wire = WireChannel(logical);
  return STATUS_SUCCESS;
}

NTSTATUS CUac1FeatureUnit::Transfer(ULONG cs, bool in, UCHAR request, ULONG wire, PUCHAR data, ULONG size) {
  const USHORT function = cs >= kVendorControlFirst ? URB_FUNCTION_VENDOR_INTERFACE : URB_FUNCTION_CLASS_INTERFACE;
  ULONG received = 0;
  NTSTATUS status = EntityRequest(function, in, request, static_cast<USHORT>(((cs & 0xFF) << 8) | (wire & 0xFF)),
                                  data, size, &received);
  // A value that did not arrive whole is not a value.
  if (NT_SUCCESS(status) && in && received < size) status = STATUS_UNSUCCESSFUL;
  return status;
}

NTSTATUS CUac1FeatureUnit::GetSwitch(ULONG cs, ULONG channel, BYTE* value) {
  PAGED_CODE();
  ULONG wire = 0;
  NTSTATUS status = ResolveChannel(cs, channel, &wire);
  if (!NT_SUCCESS(status)) return status;
  if (!value) return STATUS_INVALID_PARAMETER;
  UCHAR data = 0;
  status = Transfer(cs, true, UAC1_GET_CUR, wire, &data, 1);
  if (NT_SUCCESS(status)) *value = data;
  return status;
}

NTSTATUS CUac1FeatureUnit::SetSwitch(ULONG cs, ULONG channel, BYTE value) {
  PAGED_CODE();
  ULONG wire = 0;
  NTSTATUS status = ResolveChannel(cs, channel, &wire);
  if (!NT_SUCCESS(status)) return status;
  return Transfer(cs, false, UAC1_SET_CUR, wire, &value, 1);
}

NTSTATUS CUac1FeatureUnit::GetLevel(ULONG cs, ULONG channel, PLONG level) {
  PAGED_CODE();
  ULONG wire = 0;
  NTSTATUS status = LevelWire(cs, channel, &wire);
  if (!NT_SUCCESS(status)) return status;
  if (!level) return STATUS_INVALID_PARAMETER;
  const ULONG size = FeatureControlSize(cs, true);
  UCHAR data[2] = {};
  status = Transfer(cs, true, UAC1_GET_CUR, wire, data, size);
  if (NT_SUCCESS(status)) *level = LevelFromBytes(data, size);
  return status;
}

NTSTATUS CUac1FeatureUnit::SetLevel(ULONG cs, ULONG channel, LONG level) {
  PAGED_CODE();
  ULONG wire = 0;
  NTSTATUS status = LevelWire(cs, channel, &wire);
  if (!NT_SUCCESS(status)) return status;
  const ULONG size = FeatureControlSize(cs, true);
  UCHAR data[2] = {};
  LevelToBytes(level, data, size);
  return Transfer(cs, false, UAC1_SET_CUR, wire, data, size);
}

NTSTATUS CUac1FeatureUnit::GetRange(ULONG cs, PLONG maximum, PLONG minimum, PLONG step) {
  PAGED_CODE();
  if (!IsFeatureUnit() || !maximum || !minimum || !step) return STATUS_INVALID_PARAMETER;
  ULONG n = 0;
  NTSTATUS status = GetControlChannelCount(cs, &n);
  if (!NT_SUCCESS(status)) return status;
  ULONG channel = 0;
  for (ULONG c = 1; c <= n; ++c) {
    if (ChannelHasControl(cs, c)) {
      channel = c;
      break;
    }
  }
  const ULONG size = FeatureControlSize(cs, true);
  const UCHAR requests[3] = {UAC1_GET_MAX, UAC1_GET_MIN, UAC1_GET_RES};
  LONG values[3] = {};
  for (int r = 0; r < 3; ++r) {
    UCHAR data[2] = {};
    status = Transfer(cs, true, requests[r], channel, data, size);
    if (!NT_SUCCESS(status)) return status;
    values[r] = LevelFromDevice(data, size);
  }
  *maximum = values[0];
  *minimum = values[1];
  // A resolution of zero or below would stop every division by the step: the smallest unit instead.
  *step = values[2] > 0 ? values[2] : (size == 1 ? 16384 : 256);
  return STATUS_SUCCESS;
}

void CUac1FeatureUnit::ReadDeviceData() {
  PAGED_CODE();
  SetIdAndKind(Descriptor()[3], m_ulKind);
  InterfaceRef<IUsbDevice> usb(DeviceObject(), IID_IUsbDevice);
  if (!usb) return;
  UCHAR lengthBytes[2] = {};
  ULONG received = 0;
  NTSTATUS status =
      EntityRequest(URB_FUNCTION_CLASS_INTERFACE, true, UAC1_GET_MEM, kVendorLengthOffset, lengthBytes, 2, &received);
  if (!NT_SUCCESS(status) || received < 2) return;
  const ULONG length = std::min<ULONG>(UacWord(lengthBytes), UAC1_MAX_VENDOR_BLOCK);
  if (length == 0) return;
  auto* block = static_cast<PUCHAR>(AllocateZeroed(length));
  if (!block) return;
  status = EntityRequest(URB_FUNCTION_CLASS_INTERFACE, true, UAC1_GET_MEM, 0, block, length, &received);
  if (!NT_SUCCESS(status) || received == 0) {
    FreeIf(block);
    return;
  }
  FreeIf(m_pVendorBlock);
  m_pVendorBlock = block;
  m_ulVendorLength = std::min(received, length);
}

PTOPONODE NewFeatureControlNode(ULONG cs, ULONG tag, ULONG id, PTOPONODE entity, PDEVICE_OBJECT deviceObject,
                                NTSTATUS* init) {
  if (cs == FU_MUTE_CONTROL || cs == FU_AGC_CONTROL || cs == FU_LOUDNESS_CONTROL) {
    CSwitchNode* sw = nullptr;
    if (cs == FU_MUTE_CONTROL) sw = NewCountedObject<CMuteNode>(NonPagedPool, tag, nullptr, id);
    if (cs == FU_AGC_CONTROL) sw = NewCountedObject<CAgcNode>(NonPagedPool, tag, nullptr, id);
    if (cs == FU_LOUDNESS_CONTROL) sw = NewCountedObject<CLoudnessNode>(NonPagedPool, tag, nullptr, id);
    if (sw) *init = sw->InitFromFeatureUnit(entity, cs, deviceObject);
    return sw;
  }
  CLevelNode* level = nullptr;
  if (cs == FU_VOLUME_CONTROL) level = NewCountedObject<CVolumeNode>(NonPagedPool, tag, nullptr, id);
  if (cs == FU_BASS_CONTROL) level = NewCountedObject<CBassNode>(NonPagedPool, tag, nullptr, id);
  if (cs == FU_MID_CONTROL) level = NewCountedObject<CMidNode>(NonPagedPool, tag, nullptr, id);
  if (cs == FU_TREBLE_CONTROL) level = NewCountedObject<CTrebleNode>(NonPagedPool, tag, nullptr, id);
  if (level) *init = level->InitFromFeatureUnit(entity, cs, deviceObject);
  return level;
}

NTSTATUS CUac1FeatureUnit::BuildNodes(PADAPTERCOMMON adapter) {
  PAGED_CODE();
  if (!adapter || !IsFeatureUnit()) return STATUS_INVALID_PARAMETER;
  static constexpr ULONG controls[] = {FU_MUTE_CONTROL,   FU_VOLUME_CONTROL,         FU_BASS_CONTROL,
                                       FU_MID_CONTROL,    FU_TREBLE_CONTROL,         FU_AGC_CONTROL,
                                       FU_LOUDNESS_CONTROL, FU_VENDOR_EFFECT_CONTROL_1, FU_VENDOR_EFFECT_CONTROL_2};
  return BuildFeatureUnitNodes(
      adapter, controls, [&](ULONG cs) { return FeatureUnitHasControl(cs); },
      [&](ULONG cs, ULONG id, PDEVICE_OBJECT deviceObject, NTSTATUS* init) {
        return NewControlNode(cs, id, deviceObject, init);
      });
}

PTOPONODE CUac1FeatureUnit::NewControlNode(ULONG cs, ULONG id, PDEVICE_OBJECT deviceObject, NTSTATUS* init) {
  if (cs == FU_VENDOR_EFFECT_CONTROL_1 || cs == FU_VENDOR_EFFECT_CONTROL_2) return NewEffectNode(cs, id, deviceObject, init);
  return NewFeatureControlNode(cs, NodeTag(), id, static_cast<CTopoNode*>(this), deviceObject, init);
}

PTOPONODE CUac1FeatureUnit::NewEffectNode(ULONG controlSelector, ULONG id, PDEVICE_OBJECT deviceObject,
                                          NTSTATUS* init) {
  auto* effect = NewCountedObject<CProcessEffectNode>(NonPagedPool, NodeTag(), nullptr, id);
  if (effect) *init = effect->InitSwitchFromFeatureUnit(static_cast<CTopoNode*>(this), controlSelector, deviceObject);
  return effect;
}

// --- Terminals: shared ---

NTSTATUS CUac1TerminalBase::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_ITopoTerminal)) return AnswerInterface(object, static_cast<ITopoTerminal*>(this));
  return CUacEntity::NonDelegatingQueryInterface(iid, object);
}

NTSTATUS CUac1TerminalBase::ReadJacks(PULONG count, JackRecord** jacks) {
  *count = 0;
  *jacks = nullptr;
  UCHAR header[9] = {};
  ULONG received = 0;
  NTSTATUS status =
      EntityRequest(URB_FUNCTION_VENDOR_INTERFACE, true, UAC1_VENDOR_GET, UAC1_JACK_INFO, header, sizeof header, &received);
  if (!NT_SUCCESS(status) || received < 1 || header[0] == 0) return STATUS_SUCCESS;
  const ULONG d = std::min<ULONG>(header[0], UAC1_MAX_JACKS);
  const ULONG bytes = d * kJackConfigBytes + 1;
  auto* reply = static_cast<PUCHAR>(AllocateZeroed(bytes, PagedPool));
  auto* records = static_cast<JackRecord*>(AllocateZeroed(d * kJackRecordBytes));
  if (!reply || !records) {
    FreeIf(reply);
    FreeIf(records);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  status = EntityRequest(URB_FUNCTION_VENDOR_INTERFACE, true, UAC1_VENDOR_GET, UAC1_JACK_INFO, reply, bytes, &received);
  const ULONG decoded = NT_SUCCESS(status) ? DecodeJacks(reply, received, d, records, d) : 0;
  FreeIf(reply);
  if (!NT_SUCCESS(status) || decoded == 0) {
    FreeIf(records);
    return status;
  }
  *count = decoded;
  *jacks = records;
  return STATUS_SUCCESS;
}

NTSTATUS CUac1TerminalBase::CopyJacksWithPresence(JackRecord* records, ULONG count, ULONG size, JackRecord* out) {
  UCHAR presence[6] = {};
  ULONG received = 0;
  NTSTATUS status = EntityRequest(URB_FUNCTION_VENDOR_INTERFACE, true, UAC1_VENDOR_GET, UAC1_JACK_PRESENCE, presence,
                                  sizeof presence, &received);
  // A short reply gives only the mask bytes that arrived.
  if (!NT_SUCCESS(status)) std::memset(presence, 0, sizeof presence);
  if (NT_SUCCESS(status) && received < sizeof presence) std::memset(presence + received, 0, sizeof presence - received);
  const ULONG mask = UacLong(presence + 1);
  bool anyWithoutDetection = false;
  for (ULONG j = 0; j < count; ++j) {
    JackRecord& jack = records[j];
    if (jack.ChannelMapping & mask)
      jack.IsConnected = 1;
    else
      jack.IsConnected = jack.DetectsPresence ? 0 : 1;
    if (!jack.DetectsPresence) anyWithoutDetection = true;
  }
  std::memcpy(out, records, std::min(size, count * kJackRecordBytes));
  return anyWithoutDetection ? STATUS_SUCCESS : status;
}

// --- Input terminal ---

CUac1InputTerminal::~CUac1InputTerminal() { FreeIf(m_pJacks); }

NTSTATUS CUac1InputTerminal::GetTerminalType(PULONG type) {
  if (!type) return STATUS_INVALID_PARAMETER;
  *type = InputTerminalTypeIndex(TerminalType());
  return STATUS_SUCCESS;
}

NTSTATUS CUac1InputTerminal::GetTerminalTypeCount(PULONG count) {
  if (!count) return STATUS_INVALID_PARAMETER;
  *count = 1;
  return STATUS_SUCCESS;
}

NTSTATUS CUac1InputTerminal::GetTerminalTypes(PULONG types) { return GetTerminalType(types); }

NTSTATUS CUac1InputTerminal::SelectTerminalType(ULONG type) {
  return type == InputTerminalTypeIndex(TerminalType()) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS CUac1InputTerminal::GetJackCount(PULONG count, ULONG) {
  if (!count) return STATUS_INVALID_PARAMETER;
  *count = IsTerminalWithJacks(TerminalType()) ? m_ulJackCount : 0;
  return STATUS_SUCCESS;
}

NTSTATUS CUac1InputTerminal::GetJacks(ULONG size, JackRecord* jacks, ULONG) {
  PAGED_CODE();
  if (!jacks || size == 0 || TerminalType() == UAC_TERMINAL_USB_STREAMING || m_ulJackCount == 0 || !m_pJacks ||
      size < m_ulJackCount * kJackRecordBytes)
    return STATUS_INVALID_PARAMETER;
  InterfaceRef<IUsbDevice> usb(DeviceObject(), IID_IUsbDevice);
  if (!usb) return usb.Status();
  return CopyJacksWithPresence(m_pJacks, m_ulJackCount, size, jacks);
}

NTSTATUS CUac1InputTerminal::BuildNodes(PADAPTERCOMMON adapter) {
  PAGED_CODE();
  if (!adapter) return STATUS_INVALID_PARAMETER;
  SetIdAndKind(Descriptor()[3], UAC_AC_INPUT_TERMINAL);
  const ULONG next = adapter->GetNodeCount();
  if (ReadsJacks()) {
    InterfaceRef<IUsbDevice> usb(DeviceObject(), IID_IUsbDevice);
    if (!usb) return usb.Status();
    FreeIf(m_pJacks);
    m_pJacks = nullptr;
    m_ulJackCount = 0;
    NTSTATUS status = ReadJacks(&m_ulJackCount, &m_pJacks);
    if (!NT_SUCCESS(status)) return status;
  }
  auto* node = NewCountedObject<CInputTerminalNode>(NonPagedPool, NodeTag(), nullptr, next);
  if (!node) return STATUS_INSUFFICIENT_RESOURCES;
  EndpointInfo identity{};
  adapter->GetEndpointInfo(ENGINE_DIRECTION_CAPTURE, CaptureTypeIndexFromTerminal(TerminalType()), &identity);
  NTSTATUS status = node->InitFromEntity(static_cast<CTopoNode*>(this), &identity);
  if (NT_SUCCESS(status)) status = ListNode(adapter, node);
  node->Release();
  return status;
}

NTSTATUS CUac1InputTerminal::GetNodeId(ULONG, ULONG, PULONG id) {
  PAGED_CODE();
  for (ULONG i = 0;; ++i) {
    PTOPONODE node = nullptr;
    if (!NT_SUCCESS(GetNodeAt(i, &node)) || !node) return STATUS_UNSUCCESSFUL;
    if (node->GetKind() != NodeKindInputTerminal) continue;
    if (!id) return STATUS_UNSUCCESSFUL;
    *id = node->GetId();
    return node->SaveSettings();
  }
}

// --- Output terminal ---

CUac1OutputTerminal::~CUac1OutputTerminal() { FreeTypes(); }

void CUac1OutputTerminal::FreeTypes() {
  if (m_ppJacks)
    for (ULONG i = 0; i < m_ulTypeCount; ++i) FreeIf(m_ppJacks[i]);
  FreeIf(m_ppJacks);
  FreeIf(m_pJackCounts);
  FreeIf(m_pUsbTypes);
  FreeIf(m_pTypeIndexes);
  m_ppJacks = nullptr;
  m_pJackCounts = nullptr;
  m_pUsbTypes = nullptr;
  m_pTypeIndexes = nullptr;
  m_ulTypeCount = 0;
}

NTSTATUS CUac1OutputTerminal::AllocateTypes(ULONG count) {
  FreeTypes();
  m_pTypeIndexes = static_cast<PULONG>(AllocateZeroed(count * sizeof(ULONG)));
  m_pUsbTypes = static_cast<USHORT*>(AllocateZeroed(count * sizeof(USHORT)));
  m_pJackCounts = static_cast<PULONG>(AllocateZeroed(count * sizeof(ULONG)));
  m_ppJacks = static_cast<JackRecord**>(AllocateZeroed(count * sizeof(JackRecord*)));
  if (!m_pTypeIndexes || !m_pUsbTypes || !m_pJackCounts || !m_ppJacks) {
    FreeTypes();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  m_ulTypeCount = count;
  return STATUS_SUCCESS;
}

NTSTATUS CUac1OutputTerminal::SetOnlyType(ULONG typeIndex, USHORT usbType) {
  NTSTATUS status = AllocateTypes(1);
  if (!NT_SUCCESS(status)) return status;
  m_pTypeIndexes[0] = typeIndex;
  m_pUsbTypes[0] = usbType;
  m_ulCurrentType = typeIndex;
  return STATUS_SUCCESS;
}

NTSTATUS CUac1OutputTerminal::SetTypeList(ULONG count, const ULONG* typeIndexes) {
  if (count == 0 || count > UAC1_MAX_OUTPUT_TYPES || !typeIndexes) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = AllocateTypes(count);
  if (!NT_SUCCESS(status)) return status;
  std::memcpy(m_pTypeIndexes, typeIndexes, count * sizeof(ULONG));
  SetCurrentType(typeIndexes[0]);
  return STATUS_SUCCESS;
}

bool CUac1OutputTerminal::HasType(ULONG typeIndex) const {
  for (ULONG i = 0; i < m_ulTypeCount; ++i)
    if (m_pTypeIndexes[i] == typeIndex) return true;
  return false;
}

PDEVICE_OBJECT CUac1OutputTerminal::RegistryDevice() {
  InterfaceRef<IAdapterCommon> adapter(DeviceObject(), IID_IAdapterCommon);
  return adapter ? adapter->GetDeviceObject() : nullptr;
}

NTSTATUS CUac1OutputTerminal::StoreCurrentType(PDEVICE_OBJECT deviceObject) {
  ULONG type = m_ulCurrentType;
  return AccessOutputTypeSetting(deviceObject, SETTINGS_WRITE, m_ulId, &type);
}

NTSTATUS CUac1OutputTerminal::SelectOnDevice(USHORT usbType) {
  UCHAR data[2] = {static_cast<UCHAR>(usbType), static_cast<UCHAR>(usbType >> 8)};
  return EntityRequest(URB_FUNCTION_VENDOR_INTERFACE, false, UAC1_VENDOR_SET, UAC1_OUTPUT_TYPE, data, 2);
}

NTSTATUS CUac1OutputTerminal::GetTerminalType(PULONG type) {
  if (!type) return STATUS_INVALID_PARAMETER;
  *type = __atomic_load_n(&m_ulCurrentType, __ATOMIC_SEQ_CST);
  return STATUS_SUCCESS;
}

NTSTATUS CUac1OutputTerminal::GetTerminalTypeCount(PULONG count) {
  if (!count) return STATUS_INVALID_PARAMETER;
  *count = m_ulTypeCount;
  return STATUS_SUCCESS;
}

NTSTATUS CUac1OutputTerminal::GetTerminalTypes(PULONG types) {
  if (!types) return STATUS_INVALID_PARAMETER;
  if (m_ulTypeCount) std::memcpy(types, m_pTypeIndexes, m_ulTypeCount * sizeof(ULONG));
  return STATUS_SUCCESS;
}

NTSTATUS CUac1OutputTerminal::GetJackCount(PULONG count, ULONG typeOffset) {
  if (!count) return STATUS_INVALID_PARAMETER;
  if (TerminalType() == UAC_TERMINAL_USB_STREAMING) {
    *count = 0;
    return STATUS_SUCCESS;
  }
  if (typeOffset >= m_ulTypeCount) return STATUS_INVALID_PARAMETER;
  *count = m_pJackCounts[typeOffset];
  return STATUS_SUCCESS;
}

NTSTATUS CUac1OutputTerminal::GetJacks(ULONG size, JackRecord* jacks, ULONG typeOffset) {
  PAGED_CODE();
  if (!jacks || size == 0 || typeOffset >= m_ulTypeCount || TerminalType() == UAC_TERMINAL_USB_STREAMING)
    return STATUS_INVALID_PARAMETER;
  m_Lock.Lock();
  const ULONG count = m_pJackCounts[typeOffset];
  JackRecord* records = m_ppJacks[typeOffset];
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  if (count && records && size >= count * kJackRecordBytes) {
    if (m_pTypeIndexes[typeOffset] == m_ulCurrentType) {
      InterfaceRef<IUsbDevice> usb(DeviceObject(), IID_IUsbDevice);
      status = usb ? CopyJacksWithPresence(records, count, size, jacks) : usb.Status();
    } else {
      InterfaceRef<IUsbDevice> usb(DeviceObject(), IID_IUsbDevice);
      InterfaceRef<IAdapterCommon> adapter(DeviceObject(), IID_IAdapterCommon);
      status = !usb ? usb.Status() : !adapter ? adapter.Status() : STATUS_SUCCESS;
      if (NT_SUCCESS(status)) {
        const ULONG connect = ReadSettingsSwitch(adapter->GetDeviceObject(), u"SetJackConnect");
        std::memcpy(jacks, records, count * kJackRecordBytes);
        for (ULONG j = 0; j < count; ++j) jacks[j].IsConnected = connect ? 1 : 0;
      }
    }
  }
  m_Lock.Unlock();
  return status;
}

NTSTATUS CUac1OutputTerminal::ReadTypesAndJacks() {
  UCHAR head[2] = {};
  ULONG received = 0;
  NTSTATUS status =
      EntityRequest(URB_FUNCTION_VENDOR_INTERFACE, true, UAC1_VENDOR_TYPE_LIST, UAC1_OUTPUT_TYPE, head, 2, &received);
  ULONG listed = NT_SUCCESS(status) && received >= 2 ? UacWord(head) : 0;
  PUCHAR list = nullptr;
  if (listed >= 2) {
    listed = std::min(listed, UAC1_MAX_OUTPUT_TYPES);
    const ULONG bytes = listed * kTypeEntryBytes + 2;
    list = static_cast<PUCHAR>(AllocateZeroed(bytes, PagedPool));
    if (!list) return STATUS_INSUFFICIENT_RESOURCES;
    status = EntityRequest(URB_FUNCTION_VENDOR_INTERFACE, true, UAC1_VENDOR_TYPE_LIST, UAC1_OUTPUT_TYPE, list, bytes,
                           &received);
    if (!NT_SUCCESS(status)) {
      FreeIf(list);
      return status;
    }
    // Only the entries that arrived (and that the reply itself counts).
    listed = std::min({listed, static_cast<ULONG>(UacWord(list)), received >= 2 ? (received - 2) / kTypeEntryBytes : 0});
  }
  const ULONG count = listed >= 1 && list ? listed : 1;
  status = AllocateTypes(count);
  if (!NT_SUCCESS(status)) {
    FreeIf(list);
    return status;
  }
  for (ULONG i = 0; i < count; ++i) {
    m_pUsbTypes[i] = list ? UacWord(list + 2 + i * kTypeEntryBytes) : TerminalType();
    m_pTypeIndexes[i] = OutputTerminalTypeIndex(m_pUsbTypes[i]);
  }
  FreeIf(list);
  for (ULONG i = 0; i < count; ++i) {
    if (count > 1) SelectOnDevice(m_pUsbTypes[i]);
    status = ReadJacks(&m_pJackCounts[i], &m_ppJacks[i]);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CUac1OutputTerminal::TakeIdAndSource() {
  const UCHAR* d = Descriptor();
  SetIdAndKind(d[3], UAC_AC_OUTPUT_TERMINAL);
  const ULONG source = d[7];
  return SetSources(1, &source);
}

NTSTATUS CUac1OutputTerminal::BuildTypeNodes(PADAPTERCOMMON adapter, ULONG tag) {
  ULONG next = adapter->GetNodeCount();
  PTOPONODE self = static_cast<CTopoNode*>(this);
  for (ULONG i = 0; i < m_ulTypeCount; ++i, ++next) {
    auto* node = NewCountedObject<COutputTerminalNode>(NonPagedPool, tag, nullptr, next, i);
    if (!node) return STATUS_INSUFFICIENT_RESOURCES;
    EndpointInfo identity{};
    adapter->GetEndpointInfo(ENGINE_DIRECTION_RENDER, m_pTypeIndexes[i], &identity);
    NTSTATUS status = node->InitFromEntity(self, &identity);
    if (NT_SUCCESS(status)) status = ListNode(adapter, node);
    node->Release();
    if (!NT_SUCCESS(status)) return status;
  }
  if (m_ulTypeCount < 2) return STATUS_SUCCESS;
  auto* select = NewCountedObject<CTypeSelectNode>(NonPagedPool, tag, nullptr, next);
  if (!select) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = select->InitFromEntity(self, adapter->GetDeviceObject(), adapter);
  if (NT_SUCCESS(status)) status = ListNode(adapter, select);
  select->Release();
  return status;
}

NTSTATUS CUac1OutputTerminal::BuildNodes(PADAPTERCOMMON adapter) {
  PAGED_CODE();
  if (!adapter) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = TakeIdAndSource();
  if (!NT_SUCCESS(status)) return status;
  PDEVICE_OBJECT deviceObject = adapter->GetDeviceObject();
  ULONG type = OutputTerminalTypeIndex(TerminalType());
  ULONG stored = 0;
  if (NT_SUCCESS(AccessOutputTypeSetting(deviceObject, SETTINGS_READ, m_ulId, &stored))) type = stored;
  const ULONG bySelection = ReadSettingsSwitch(deviceObject, u"INITOTTYPEBYSEL");
  if (TerminalType() == UAC_TERMINAL_USB_STREAMING) {
    status = SetOnlyType(type, UAC_TERMINAL_USB_STREAMING);
    if (!NT_SUCCESS(status)) return status;
  } else {
    InterfaceRef<IUsbDevice> usb(DeviceObject(), IID_IUsbDevice);
    if (!usb) return usb.Status();
    UCHAR current[2] = {};
    ULONG received = 0;
    status = EntityRequest(URB_FUNCTION_VENDOR_INTERFACE, true, UAC1_VENDOR_GET, UAC1_OUTPUT_TYPE, current, 2, &received);
    m_ulCurrentType = type;
    if (NT_SUCCESS(status) && received >= 2 && bySelection) m_ulCurrentType = OutputTerminalTypeIndex(UacWord(current));
    status = ReadTypesAndJacks();
    if (!NT_SUCCESS(status)) return status;
    if (m_ulTypeCount > 1) {
      for (ULONG i = 0; i < m_ulTypeCount; ++i) {
        if (m_pTypeIndexes[i] != m_ulCurrentType) continue;
        SelectOnDevice(m_pUsbTypes[i]);
        break;
      }
    }
  }
  return BuildTypeNodes(adapter, UAC10_TAG);
}

void CUac1OutputTerminal::SaveNodes(ULONG kind, bool firstOnly) {
  PTOPONODE node = nullptr;
  for (ULONG i = 0; NT_SUCCESS(GetNodeAt(i, &node)) && node; ++i) {
    if (node->GetKind() != kind) continue;
    node->SaveSettings();
    if (firstOnly) return;
  }
}

NTSTATUS CUac1OutputTerminal::SelectTerminalType(ULONG type) {
  PAGED_CODE();
  m_Lock.Lock();
  NTSTATUS status = STATUS_SUCCESS;
  if (type != m_ulCurrentType) {
    InterfaceRef<IUsbDevice> usb(DeviceObject(), IID_IUsbDevice);
    InterfaceRef<IAdapterCommon> adapter(DeviceObject(), IID_IAdapterCommon);
    status = !usb ? usb.Status() : !adapter ? adapter.Status() : STATUS_UNSUCCESSFUL;
    for (ULONG i = 0; usb && adapter && i < m_ulTypeCount; ++i) {
      if (m_pTypeIndexes[i] != type) continue;
      __atomic_store_n(&m_ulCurrentType, type, __ATOMIC_SEQ_CST);
      SelectOnDevice(m_pUsbTypes[i]);
      StoreCurrentType(adapter->GetDeviceObject());
      SaveNodes(NodeKindOutputTerminal, false);
      status = STATUS_SUCCESS;
      break;
    }
  }
  m_Lock.Unlock();
  return status;
}

NTSTATUS CUac1OutputTerminal::GetNodeId(ULONG, ULONG, PULONG) {
  PAGED_CODE();
  InterfaceRef<IUsbDevice> usb(DeviceObject(), IID_IUsbDevice);
  if (!usb) return usb.Status();
  InterfaceRef<IAdapterCommon> adapter(DeviceObject(), IID_IAdapterCommon);
  if (!adapter) return adapter.Status();
  m_Lock.Lock();
  UCHAR current[2] = {};
  ULONG received = 0;
  NTSTATUS status =
      EntityRequest(URB_FUNCTION_VENDOR_INTERFACE, true, UAC1_VENDOR_GET, UAC1_OUTPUT_TYPE, current, 2, &received);
  if (NT_SUCCESS(status) && received < 2) status = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status)) {
    const ULONG type = OutputTerminalTypeIndex(UacWord(current));
    if (type != m_ulCurrentType) {
      __atomic_store_n(&m_ulCurrentType, type, __ATOMIC_SEQ_CST);
      StoreCurrentType(adapter->GetDeviceObject());
      SaveNodes(NodeKindTypeSelect, true);
      SaveNodes(NodeKindOutputTerminal, false);
    }
  }
  m_Lock.Unlock();
  return status;
}

// --- Mixer and selector ---

NTSTATUS SetUnitSources(CUacEntity* entity, const UCHAR* d) {
  const ULONG pins = d[4];
  if (pins == 0) return entity->SetSources(0, nullptr);
  auto* ids = static_cast<PULONG>(ExAllocatePoolWithTag(PagedPool, pins * sizeof(ULONG), UAC10_TAG));
  if (!ids) return STATUS_INSUFFICIENT_RESOURCES;
  for (ULONG p = 0; p < pins; ++p) ids[p] = d[5 + p];
  NTSTATUS status = entity->SetSources(pins, ids);
  ExFreePoolWithTag(ids, UAC10_TAG);
  return status;
}

NTSTATUS CUac1MixerUnit::BuildNodes(PADAPTERCOMMON adapter) {
  PAGED_CODE();
  if (!adapter) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = SetUnitSources(this, Descriptor());
  if (!NT_SUCCESS(status)) return status;
  SetIdAndKind(Descriptor()[3], UAC_AC_MIXER_UNIT);
  auto* node = NewCountedObject<CMixerNode>(NonPagedPool, UAC10_TAG, nullptr, adapter->GetNodeCount());
  if (!node) return STATUS_INSUFFICIENT_RESOURCES;
  status = node->InitFromEntity(static_cast<CTopoNode*>(this));
  if (NT_SUCCESS(status)) status = ListNode(adapter, node);
  node->Release();
  return status;
}

NTSTATUS CUac1SelectorUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_ITopoSelector)) return AnswerInterface(object, static_cast<ITopoSelector*>(this));
  return CUacEntity::NonDelegatingQueryInterface(iid, object);
}

bool CUac1SelectorUnit::IsSelector() {
  const UCHAR* d = Descriptor();
  return d && d[1] == USB_AUDIO_CS_INTERFACE && d[2] == UAC_AC_SELECTOR_UNIT;
}

NTSTATUS CUac1SelectorUnit::GetSelected(PULONG input) {
  PAGED_CODE();
  if (!IsSelector() || !input) return STATUS_INVALID_PARAMETER;
  UCHAR value = 0;
  NTSTATUS status = EntityRequest(URB_FUNCTION_CLASS_INTERFACE, true, UAC1_GET_CUR, 0, &value, 1);
  if (NT_SUCCESS(status)) *input = value;
  return status;
}

NTSTATUS CUac1SelectorUnit::Select(ULONG input) {
  PAGED_CODE();
  if (!IsSelector() || input == 0 || input > Descriptor()[4]) return STATUS_INVALID_PARAMETER;
  UCHAR value = static_cast<UCHAR>(input);
  return EntityRequest(URB_FUNCTION_CLASS_INTERFACE, false, UAC1_SET_CUR, 0, &value, 1);
}

NTSTATUS CUac1SelectorUnit::GetInputCount(PULONG count) {
  if (!IsSelector() || !count) return STATUS_INVALID_PARAMETER;
  *count = Descriptor()[4];
  return STATUS_SUCCESS;
}

NTSTATUS CUac1SelectorUnit::BuildNodes(PADAPTERCOMMON adapter) {
  PAGED_CODE();
  if (!adapter) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = SetUnitSources(this, Descriptor());
  if (!NT_SUCCESS(status)) return status;
  SetIdAndKind(Descriptor()[3], UAC_AC_SELECTOR_UNIT);
  auto* node = NewCountedObject<CSelectorNode>(NonPagedPool, UAC10_TAG, nullptr, adapter->GetNodeCount());
  if (!node) return STATUS_INSUFFICIENT_RESOURCES;
  status = node->InitFromEntity(static_cast<CTopoNode*>(this), adapter->GetDeviceObject());
  if (NT_SUCCESS(status)) status = ListNode(adapter, node);
  node->Release();
  return status;
}
