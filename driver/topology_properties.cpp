/*
 * Serves the topology miniport's property and event requests for node controls (level, switch, mux
 * source and device-specific nodes) and for filter pins (jack descriptions and endpoint identity),
 * and exports the automation tables that route each property set and id to an entry handler. A
 * request goes through these steps: an entry handler checks the set and id; the node or pin is
 * found through the miniport behind MajorTarget; the node lock is taken; the control interface is
 * queried with InterfaceRef; the interface is called. The result is then shaped by ReplyFixed,
 * ReplyDescription or ReplyList, which write the value buffer and set ValueSize. A zero or short
 * buffer gets the needed size back so the caller can retry. Apart from the node lock, the only
 * shared state touched is the miniport's list of control-change events.
 */
#include "driver/topology_properties.h"

#include <algorithm>
#include <cstring>

#include "driver/miniport_topology.h"
#include "driver/new_object.h"
#include "driver/topo_node.h"

namespace {

// kAccessAll is advertised by level, switch, gain-pad and ranged nodes, kAccessSetSupport by
// type-identity and unhandled nodes, and kAccessGetSupport only by the pin basic-support reply.
constexpr ULONG kAccessAll = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;  // 0x203
constexpr ULONG kAccessSetSupport = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;                 // 0x202
constexpr ULONG kAccessGetSupport = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;                 // 0x201
// Tags buffers that are allocated and freed within one request: the stepped-range members and the
// jack records.
constexpr ULONG kTempTag = PoolTag("Temp");
// The level-range record of an input gain pad: size, identity, 12, maximum, minimum, step.
constexpr ULONG kLevelRangeBytes = 36;
// The type-identity record: size, identity, 0.
constexpr ULONG kTypeIdentityBytes = 24;

// These are bit tests, so one verb may satisfy more than one of them; each handler tests them in
// its own fixed order, and that order decides which branch a verb takes.
bool IsGet(const PCPROPERTY_REQUEST* r) { return (r->Verb & KSPROPERTY_TYPE_GET) != 0; }
bool IsSet(const PCPROPERTY_REQUEST* r) { return (r->Verb & KSPROPERTY_TYPE_SET) != 0; }
bool IsBasicSupport(const PCPROPERTY_REQUEST* r) { return (r->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0; }
const GUID& SetOf(const PCPROPERTY_REQUEST* r) { return *r->PropertyItem->Set; }
ULONG IdOf(const PCPROPERTY_REQUEST* r) { return r->PropertyItem->Id; }
bool IsAudioSet(const PCPROPERTY_REQUEST* r) { return IsEqualGUIDAligned(SetOf(r), KSPROPSETID_Audio); }

// MajorTarget arrives as an IMiniport; casting one step at a time lets each static_cast adjust the
// pointer along the class hierarchy to reach the CMiniportTopology object.
CMiniportTopology* TopologyOf(const PCPROPERTY_REQUEST* r) {
  return static_cast<CMiniportTopology*>(static_cast<IMiniportTopology*>(static_cast<IMiniport*>(r->MajorTarget)));
}

// The request's node: Node below the node count with a node behind it.
PTOPONODE RequestNode(const PCPROPERTY_REQUEST* r) {
  CMiniportTopology* miniport = TopologyOf(r);
  return r->Node < miniport->NodeCount() ? miniport->NodeOf(r->Node) : nullptr;
}

// The first ULONG of the instance (the channel of KSNODEPROPERTY_AUDIO_CHANNEL, the pin of KSP_PIN).
bool InstanceWord(const PCPROPERTY_REQUEST* r, ULONG index, PULONG word) {
  // Example: index 1 needs at least 8 instance bytes and copies bytes 4 to 7. memcpy is used
  // because the instance buffer need not be ULONG-aligned. On failure *word is left untouched.
  if (!r->Instance || r->InstanceSize < (index + 1) * sizeof(ULONG)) return false;
  std::memcpy(word, static_cast<const UCHAR*>(r->Instance) + index * sizeof(ULONG), sizeof(ULONG));
  return true;
}

bool ValueWord(const PCPROPERTY_REQUEST* r, PULONG word) {
  // Reads the first ULONG of the value buffer; a null or under-4-byte buffer returns false and
  // leaves *word untouched.
  if (!r->Value || r->ValueSize < sizeof(ULONG)) return false;
  std::memcpy(word, r->Value, sizeof(ULONG));
  return true;
}

// Goes through ReplyFixed, so a null or under-4-byte buffer yields STATUS_INVALID_PARAMETER;
// otherwise ValueSize becomes 4.
NTSTATUS ReplyWord(PCPROPERTY_REQUEST* r, ULONG word) { return ReplyFixed(r, &word, sizeof word); }

// A list reply: KSMULTIPLE_ITEM {size, count} then count items of itemSize bytes (fill writes them).
// A zero-size buffer gets the size with STATUS_BUFFER_OVERFLOW, a short one STATUS_BUFFER_TOO_SMALL.
template <typename Fill>
NTSTATUS ReplyList(PCPROPERTY_REQUEST* r, ULONG count, ULONG itemSize, Fill fill) {
  // Computed in 64 bits so count times itemSize cannot wrap; for example 3 items of 4 bytes give 8
  // + 12 = 20 bytes.
  const ULONGLONG bytes = sizeof(KSMULTIPLE_ITEM) + ULONGLONG{count} * itemSize;
  if (bytes > 0xFFFFFFFFull) return STATUS_INVALID_PARAMETER;
  const ULONG size = static_cast<ULONG>(bytes);
  if (r->ValueSize == 0) {
    r->ValueSize = size;
    return STATUS_BUFFER_OVERFLOW;
  }
  // A null buffer with a nonzero size is rejected only after the zero-size probe has been
  // answered.
  if (!r->Value) return STATUS_INVALID_PARAMETER;
  if (r->ValueSize < size) {
    r->ValueSize = size;
    return STATUS_BUFFER_TOO_SMALL;
  }
  auto* out = static_cast<UCHAR*>(r->Value);
  KSMULTIPLE_ITEM header{size, count};
  std::memcpy(out, &header, sizeof header);
  // fill writes the count * itemSize bytes after the header. ValueSize changes only on success,
  // though the header stays written if fill fails.
  NTSTATUS status = fill(out + sizeof header);
  if (NT_SUCCESS(status)) r->ValueSize = size;
  return status;
}

// The basic-support reply of a device-specific node: its type identity among the values.
NTSTATUS ReplyTypeIdentity(PCPROPERTY_REQUEST* r, ULONG variantType, const GUID& identity) {
  // The zeroed record holds the size at offset 0 and the GUID at offsets 4 to 19, and leaves
  // offsets 20 to 23 zero. countListWhenShort is false, so a description-only reply reports no
  // members list.
  UCHAR record[kTypeIdentityBytes] = {};
  const ULONG size = kTypeIdentityBytes;
  std::memcpy(record, &size, sizeof size);
  std::memcpy(record + 4, &identity, sizeof identity);
  return ReplyDescription(r, DescriptionReply{kAccessSetSupport, variantType, KSPROPERTY_MEMBER_VALUES,
                                              kTypeIdentityBytes, 1, 0, record, false});
}

// A table write's instance: first index, count, then count ULONGs, exactly, at least one value.
// Checked against the table length without overflow.
NTSTATUS TableWrite(const PCPROPERTY_REQUEST* r, ULONG tableLength, PULONG first, PULONG count, const ULONG** values) {
  if (!InstanceWord(r, 0, first) || !InstanceWord(r, 1, count)) return STATUS_INVALID_PARAMETER;
  // Example: first 2 and count 3 need exactly 8 + 12 = 20 instance bytes. A count of 0 would need
  // only 8 bytes and is caught by the 12-byte minimum.
  if (r->InstanceSize < 12 || ULONGLONG{r->InstanceSize} != 8 + 4 * ULONGLONG{*count}) return STATUS_INVALID_PARAMETER;
  // The sum is taken in 64 bits so a first index near the ULONG maximum cannot wrap past the
  // length check; first 2 plus count 3 passes only when the table has at least 5 entries.
  if (ULONGLONG{*first} + *count > tableLength) return STATUS_INVALID_PARAMETER;
  *values = reinterpret_cast<const ULONG*>(static_cast<const UCHAR*>(r->Instance) + 8);
  return STATUS_SUCCESS;
}

// A table read's instance: first index and count, within the table.
NTSTATUS TableRead(const PCPROPERTY_REQUEST* r, ULONG tableLength, PULONG first, PULONG count) {
  // Unlike TableWrite, the instance size is not pinned to an exact value. A count of 0 passes and
  // yields a header-only list.
  if (!InstanceWord(r, 0, first) || !InstanceWord(r, 1, count)) return STATUS_INVALID_PARAMETER;
  if (ULONGLONG{*first} + *count > tableLength) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

// A table write checked as TableWrite checks it and done by set(first, count, values); nothing is
// replied.
template <typename Set>
NTSTATUS WriteTable(PCPROPERTY_REQUEST* r, ULONG tableLength, Set set) {
  ULONG first = 0, count = 0;
  const ULONG* values = nullptr;
  NTSTATUS status = TableWrite(r, tableLength, &first, &count, &values);
  if (!NT_SUCCESS(status)) return status;
  // set receives a pointer into the request's own instance buffer. Because a write returns no
  // data, ValueSize is cleared on success.
  status = set(first, count, values);
  if (NT_SUCCESS(status)) r->ValueSize = 0;
  return status;
}

// A table read checked as TableRead checks it, replied as a list of the ULONGs get(first, count, out)
// fills.
template <typename Get>
NTSTATUS ReplyTable(PCPROPERTY_REQUEST* r, ULONG tableLength, Get get) {
  ULONG first = 0, count = 0;
  NTSTATUS status = TableRead(r, tableLength, &first, &count);
  if (!NT_SUCCESS(status)) return status;
  // get fills the ULONGs directly after the KSMULTIPLE_ITEM header. It runs only once ReplyList
  // has confirmed the buffer takes the whole list, so size probes never reach the node.
  return ReplyList(r, count, sizeof(ULONG),
                   [&](UCHAR* out) { return get(first, count, reinterpret_cast<PULONG>(out)); });
}

// The GUID that get reads.
template <typename Get>
NTSTATUS ReplyIdentity(PCPROPERTY_REQUEST* r, Get get) {
  GUID identity{};
  // The buffer is checked before get runs, so a request that is too small never calls into the
  // node.
  if (!r->Value || r->ValueSize < sizeof identity) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = get(&identity);
  return NT_SUCCESS(status) ? ReplyFixed(r, &identity, sizeof identity) : status;
}

// The three words of an item description.
template <typename Describe>
NTSTATUS ReplyItemDescription(PCPROPERTY_REQUEST* r, Describe describe) {
  ULONG index = 0;
  if (!InstanceWord(r, 0, &index)) return STATUS_INVALID_PARAMETER;
  // The index comes from the first instance word. The buffer must hold all three words before
  // describe is called, and they are replied in the order describe wrote them.
  if (!r->Value || r->ValueSize < 12) return STATUS_INVALID_PARAMETER;
  ULONG words[3] = {};
  NTSTATUS status = describe(index, &words[0], &words[1], &words[2]);
  if (!NT_SUCCESS(status)) return status;
  return ReplyFixed(r, words, sizeof words);
}

// --- Level and switch ---

bool LevelKindFits(ULONG kind, const PCPROPERTY_REQUEST* r) {
  // A private-driver level request fits any node kind. Each audio id needs its own kind, and the
  // volume level also accepts kind 16.
  if (IsEqualGUIDAligned(SetOf(r), KSPROPSETID_PrivateDriver)) return true;
  switch (IdOf(r)) {
    case KSPROPERTY_AUDIO_VOLUMELEVEL: return kind == NodeKindVolume || kind == 16;
    case KSPROPERTY_AUDIO_BASS: return kind == NodeKindBass;
    case KSPROPERTY_AUDIO_MID: return kind == NodeKindMid;
    case KSPROPERTY_AUDIO_TREBLE: return kind == NodeKindTreble;
    default: return false;
  }
}

// The per-channel stepped ranges of a level or switch basic support.
NTSTATUS ReplySteppedRanges(PCPROPERTY_REQUEST* r, ULONG variantType, ULONG channels, LONG maximum, LONG minimum,
                            ULONG step) {
  // Only a buffer that takes the whole reply needs the members.
  const ULONGLONG full = 56 + 16 * ULONGLONG{channels};
  // Example: 2 channels give full = 88. A buffer of 88 bytes or more gets two identical stepped
  // ranges; a smaller one leaves members null, and ReplyDescription then writes only the
  // description or the access word. With 0 channels nothing is allocated, and nothing is copied.
  KSPROPERTY_STEPPING_LONG* members = nullptr;
  if (r->ValueSize >= full && channels) {
    members = static_cast<KSPROPERTY_STEPPING_LONG*>(
        ExAllocatePoolWithTag(PagedPool, size_t{channels} * sizeof(KSPROPERTY_STEPPING_LONG), kTempTag));
    if (!members) return STATUS_INSUFFICIENT_RESOURCES;
    for (ULONG i = 0; i < channels; ++i) {
      members[i] = KSPROPERTY_STEPPING_LONG{};
      members[i].SteppingDelta = step;
      members[i].Bounds.SignedMinimum = minimum;
      members[i].Bounds.SignedMaximum = maximum;
    }
  }
  // With countListWhenShort true, a description-only reply still reports one members list. The
  // multichannel flag marks the list as holding one range per channel.
  NTSTATUS status = ReplyDescription(r, DescriptionReply{kAccessAll, variantType, KSPROPERTY_MEMBER_STEPPEDRANGES,
                                                         sizeof(KSPROPERTY_STEPPING_LONG), channels,
                                                         KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL, members,
                                                         true});
  // Freed only after ReplyDescription has copied the members into the value buffer.
  if (members) ExFreePoolWithTag(members, kTempTag);
  return status;
}

NTSTATUS ChannelLevel(PCPROPERTY_REQUEST* r, ITopoLevelControl* level) {
  ULONG channel = 0;
  // Both get and set need the channel in instance word 0 and a value buffer of at least a LONG.
  // Statuses from the level interface are returned unchanged.
  if (!InstanceWord(r, 0, &channel) || !r->Value || r->ValueSize < sizeof(LONG)) return STATUS_INVALID_PARAMETER;
  if (IsGet(r)) {
    LONG value = 0;
    NTSTATUS status = level->GetChannelLevel(channel, &value);
    return NT_SUCCESS(status) ? ReplyFixed(r, &value, sizeof value) : status;
  }
  LONG value;
  // The LONG is copied out with memcpy because the value buffer need not be aligned. A successful
  // set reports 4 bytes consumed.
  std::memcpy(&value, r->Value, sizeof value);
  NTSTATUS status = level->SetChannelLevel(channel, value);
  if (NT_SUCCESS(status)) r->ValueSize = sizeof value;
  return status;
}

NTSTATUS HandleLevelProperty(PCPROPERTY_REQUEST* r) {
  PTOPONODE node = RequestNode(r);
  // The node kind is checked before the lock is taken. The lock is held from the interface query
  // through every call and is released when the scope ends.
  if (!node || !LevelKindFits(node->GetKind(), r)) return STATUS_INVALID_PARAMETER;
  NodeLockScope lock(node);
  InterfaceRef<ITopoLevelControl> level(node, IID_ITopoLevelControl);
  if (!level) return level.Status();
  if (IsGet(r) || IsSet(r)) {
    NTSTATUS status = ChannelLevel(r, level.get());
    // Only a set through the private-driver set raises a control change. Audio-set level writes
    // raise no event from this path.
    if (NT_SUCCESS(status) && IsSet(r) && IsEqualGUIDAligned(SetOf(r), KSPROPSETID_PrivateDriver))
      TopologyOf(r)->RaiseControlChange(r->Node);
    return status;
  }
  if (!IsBasicSupport(r)) return STATUS_INVALID_PARAMETER;
  ULONG channels = 0;
  LONG maximum = 0, minimum = 0, step = 0;
  NTSTATUS status = level->GetChannelCount(&channels);
  // The range is read only when the buffer will receive members; the threshold is the same one
  // ReplySteppedRanges uses. Smaller probes therefore never call GetRange, and the zeros passed
  // along are never written out.
  if (NT_SUCCESS(status) && r->ValueSize >= 56 + 16 * ULONGLONG{channels})
    status = level->GetRange(&maximum, &minimum, &step);
  if (!NT_SUCCESS(status)) return status;
  // The signed step is reinterpreted as the unsigned SteppingDelta.
  return ReplySteppedRanges(r, VT_I4, channels, maximum, minimum, static_cast<ULONG>(step));
}

NTSTATUS HandleSwitchProperty(PCPROPERTY_REQUEST* r) {
  PTOPONODE node = RequestNode(r);
  // Unlike levels, switch requests are not filtered by node kind; a node that lacks the switch
  // interface fails the query below.
  if (!node) return STATUS_INVALID_PARAMETER;
  NodeLockScope lock(node);
  InterfaceRef<ITopoSwitchControl> control(node, IID_ITopoSwitchControl);
  if (!control) return control.Status();
  if (IsGet(r) || IsSet(r)) {
    ULONG channel = 0;
    if (!InstanceWord(r, 0, &channel) || !r->Value || r->ValueSize < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    if (IsGet(r)) {
      BYTE value = 0;
      NTSTATUS status = control->GetChannelValue(channel, &value);
      // The BYTE state is widened to a 4-byte reply.
      return NT_SUCCESS(status) ? ReplyWord(r, value) : status;
    }
    ULONG value;
    std::memcpy(&value, r->Value, sizeof value);
    // Any nonzero word turns the channel on, and zero turns it off.
    NTSTATUS status = control->SetChannelValue(channel, value != 0);
    if (NT_SUCCESS(status)) r->ValueSize = sizeof value;
    return status;
  }
  if (!IsBasicSupport(r)) return STATUS_INVALID_PARAMETER;
  ULONG channels = 0;
  NTSTATUS status = control->GetChannelCount(&channels);
  if (!NT_SUCCESS(status)) return status;
  // Each channel is advertised as a VT_BOOL range from 0 to 1 with step 1.
  return ReplySteppedRanges(r, VT_BOOL, channels, 1, 0, 1);
}

NTSTATUS HandleMuxSourceProperty(PCPROPERTY_REQUEST* r) {
  PTOPONODE node = TopologyOf(r)->NodeOf(r->Node);
  // Get and set both need a ULONG-sized value buffer. No instance word is read, so the selection
  // is not tied to a channel.
  if (!node || !r->Value || r->ValueSize < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  NodeLockScope lock(node);
  InterfaceRef<ITopoSelector> selector(node, IID_ITopoSelector);
  if (!selector) return selector.Status();
  if (IsGet(r)) {
    ULONG input = 0;
    NTSTATUS status = selector->GetSelected(&input);
    return NT_SUCCESS(status) ? ReplyWord(r, input) : status;
  }
  if (!IsSet(r)) return STATUS_INVALID_PARAMETER;
  ULONG input;
  std::memcpy(&input, r->Value, sizeof input);
  // The input index is passed through as given; any range check belongs to the selector.
  NTSTATUS status = selector->Select(input);
  if (NT_SUCCESS(status)) r->ValueSize = sizeof input;
  return status;
}

// --- Device-specific nodes, by kind ---

NTSTATUS DevSpecificInputGainPad(PCPROPERTY_REQUEST* r, PTOPONODE node) {
  InterfaceRef<ITopoLevelControl> level(node, IID_ITopoLevelControl);
  if (!level) return level.Status();
  // Get and set share ChannelLevel with ordinary level nodes but raise no control change.
  if (IsGet(r) || IsSet(r)) return ChannelLevel(r, level.get());
  if (!IsBasicSupport(r)) return STATUS_INVALID_PARAMETER;
  LONG maximum = 0, minimum = 0, step = 0;
  // The range is read only for a buffer of at least 92 bytes; smaller buffers leave maximum,
  // minimum and step at zero in the record.
  if (r->ValueSize >= 40 + 16 + kLevelRangeBytes) {
    NTSTATUS status = level->GetRange(&maximum, &minimum, &step);
    if (!NT_SUCCESS(status)) return status;
  }
  // Record layout: size at offset 0, the GUID at 4, the word 12 at 20, maximum at 24, minimum at
  // 28 and step at 32, filling all 36 bytes.
  UCHAR record[kLevelRangeBytes] = {};
  const ULONG words[] = {kLevelRangeBytes, 12};
  std::memcpy(record, &words[0], 4);
  std::memcpy(record + 4, &NODE_IDENTITY_INPUT_GAIN_PAD, sizeof(GUID));
  std::memcpy(record + 20, &words[1], 4);
  std::memcpy(record + 24, &maximum, 4);
  std::memcpy(record + 28, &minimum, 4);
  std::memcpy(record + 32, &step, 4);
  return ReplyDescription(r, DescriptionReply{kAccessAll, VT_I4, KSPROPERTY_MEMBER_VALUES, kLevelRangeBytes, 1, 0,
                                              record, true});
}

NTSTATUS DevSpecificTypeSelect(PCPROPERTY_REQUEST* r, PTOPONODE node) {
  // There are two paths. Through the audio set, a set selects a terminal type and basic support
  // returns the identity. Through the node's own set, only gets are served: id 2 returns the
  // current type and id 1 returns the list of types. This matches the kTypeSelectItems audio
  // entry, which offers no get.
  const bool own = IsEqualGUIDAligned(SetOf(r), KSPROPSETID_TerminalTypeSelect);
  if (!IsAudioSet(r) && !own) return STATUS_INVALID_PARAMETER;
  InterfaceRef<ITopoTypeSelect> select(node, IID_ITopoTypeSelect);
  if (!select) return select.Status();
  if (!own) {
    if (IsSet(r)) {
      ULONG type = 0;
      if (!ValueWord(r, &type)) return STATUS_INVALID_PARAMETER;
      NTSTATUS status = select->SelectTerminalType(type);
      if (NT_SUCCESS(status)) r->ValueSize = sizeof type;
      return status;
    }
    if (IsBasicSupport(r)) return ReplyTypeIdentity(r, VT_I4, NODE_IDENTITY_TYPE_SELECT);
    return STATUS_INVALID_PARAMETER;
  }
  if (!IsGet(r)) return STATUS_INVALID_PARAMETER;
  if (IdOf(r) == 2) {
    ULONG type = 0;
    NTSTATUS status = select->GetTerminalType(&type);
    return NT_SUCCESS(status) ? ReplyWord(r, type) : status;
  }
  if (IdOf(r) != 1) return STATUS_INVALID_PARAMETER;
  ULONG count = 0;
  NTSTATUS status = select->GetTerminalTypeCount(&count);
  if (!NT_SUCCESS(status)) return status;
  // The list is sized by GetTerminalTypeCount. The fill runs only when the reply holds the whole
  // list; it lets GetTerminalTypes write into a pool buffer and then copies count ULONGs after the
  // header.
  return ReplyList(r, count, sizeof(ULONG), [&](UCHAR* out) {
    auto* types = static_cast<PULONG>(ExAllocatePoolWithTag(PagedPool, size_t{count} * sizeof(ULONG) + 4, TOPOLOGY_TAG));
    if (!types) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS s = select->GetTerminalTypes(types);
    if (NT_SUCCESS(s)) std::memcpy(out, types, size_t{count} * sizeof(ULONG));
    ExFreePoolWithTag(types, TOPOLOGY_TAG);
    return s;
  });
}

// Kinds 15 and 19: one ULONG through the node's own interface.
NTSTATUS DevSpecificValueNode(PCPROPERTY_REQUEST* r, PTOPONODE node, REFIID iid, const GUID& identity) {
  // A foreign set fails with STATUS_UNSUCCESSFUL here, not STATUS_INVALID_PARAMETER. Basic support
  // is answered before the value-size check, so it accepts any buffer size ReplyDescription
  // handles.
  if (!IsAudioSet(r) && !IsEqualGUIDAligned(SetOf(r), identity)) return STATUS_UNSUCCESSFUL;
  InterfaceRef<IDeviceSpecificNode> control(node, iid);
  if (!control) return control.Status();
  if (IsBasicSupport(r)) return ReplyTypeIdentity(r, VT_BOOL, identity);
  ULONG value = 0;
  if (!r->Value || r->ValueSize < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  if (IsSet(r)) {
    // ValueWord cannot fail here because the buffer size was checked just above.
    ValueWord(r, &value);
    NTSTATUS status = control->SetValue(value);
    if (NT_SUCCESS(status)) r->ValueSize = sizeof value;
    return status;
  }
  if (!IsGet(r)) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = control->GetValue(&value);
  return NT_SUCCESS(status) ? ReplyWord(r, value) : status;
}

NTSTATUS DevSpecificKind17(PCPROPERTY_REQUEST* r, PTOPONODE node) {
  InterfaceRef<IDeviceSpecificNode17> control(node, IID_IDeviceSpecificNode17);
  if (!control) return control.Status();
  if (IsBasicSupport(r)) {
    ULONG maximum = 0, minimum = 0;
    // The range is read only for buffers of at least 64 bytes and is reported as unsigned bounds.
    // Get and set carry one ULONG value.
    if (r->ValueSize >= 64) {
      NTSTATUS status = control->GetRange(&maximum, &minimum);
      if (!NT_SUCCESS(status)) return status;
    }
    KSPROPERTY_BOUNDS_LONG range{};
    range.UnsignedMinimum = minimum;
    range.UnsignedMaximum = maximum;
    return ReplyDescription(r, DescriptionReply{kAccessAll, VT_UI4, KSPROPERTY_MEMBER_RANGES, sizeof range, 1, 0,
                                                &range, true});
  }
  ULONG value = 0;
  if (!r->Value || r->ValueSize < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  if (IsGet(r)) {
    NTSTATUS status = control->GetValue(&value);
    return NT_SUCCESS(status) ? ReplyWord(r, value) : status;
  }
  if (!IsSet(r)) return STATUS_INVALID_PARAMETER;
  ValueWord(r, &value);
  NTSTATUS status = control->SetValue(value);
  if (NT_SUCCESS(status)) r->ValueSize = sizeof value;
  return status;
}

// Kinds 18 and 22: a switch on channel 0.
NTSTATUS DevSpecificSwitch(PCPROPERTY_REQUEST* r, PTOPONODE node) {
  InterfaceRef<ITopoSwitchControl> control(node, IID_ITopoSwitchControl);
  if (!control) return control.Status();
  if (IsBasicSupport(r))
    return ReplyDescription(r, DescriptionReply{kAccessAll, VT_BOOL, 0, 0, 0, 0, nullptr, false});
  if (!r->Value || r->ValueSize < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  if (IsGet(r)) {
    BYTE value = 0;
    // These nodes have one switch; get and set both use channel 0 only.
    NTSTATUS status = control->GetChannelValue(0, &value);
    return NT_SUCCESS(status) ? ReplyWord(r, value) : status;
  }
  if (!IsSet(r)) return STATUS_INVALID_PARAMETER;
  ULONG value = 0;
  ValueWord(r, &value);
  NTSTATUS status = control->SetChannelValue(0, value != 0);
  if (NT_SUCCESS(status)) r->ValueSize = sizeof value;
  return status;
}

NTSTATUS DevSpecificKind20(PCPROPERTY_REQUEST* r, PTOPONODE node) {
  // The table length is fetched before any verb is handled, so a failing GetTableLength fails
  // basic support as well.
  const bool own = IsEqualGUIDAligned(SetOf(r), KSPROPSETID_Kind20Table);
  if (!IsAudioSet(r) && !own) return STATUS_INVALID_PARAMETER;
  InterfaceRef<IDeviceSpecificNode20> table(node, IID_IDeviceSpecificNode20);
  if (!table) return table.Status();
  ULONG length = 0;
  NTSTATUS status = table->GetTableLength(&length);
  if (!NT_SUCCESS(status)) return status;
  if (!own) {
    if (IsBasicSupport(r)) return ReplyTypeIdentity(r, VT_I4, NODE_IDENTITY_KIND20);
    if (!IsSet(r) || !r->Value || r->ValueSize < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    r->ValueSize = sizeof(ULONG);  // accepted; the set has no effect
    return STATUS_SUCCESS;
  }
  if (IsSet(r)) {
    // Id 3 is the only writable property of the node's own set, and WriteTable checks the written
    // range against the length.
    if (IdOf(r) != 3) return STATUS_INVALID_PARAMETER;
    return WriteTable(r, length, [&](ULONG first, ULONG count, const ULONG* values) {
      return table->SetTable(first, count, values);
    });
  }
  if (!IsGet(r)) return STATUS_INVALID_PARAMETER;
  // Read ids: 1 returns the identity GUID, 2 the table length, 4 a range of table entries and 5
  // one item's description.
  switch (IdOf(r)) {
    case 1: return ReplyIdentity(r, [&](GUID* identity) { return table->GetIdentity(identity); });
    case 2: return ReplyWord(r, length);
    case 4:
      return ReplyTable(r, length, [&](ULONG first, ULONG count, PULONG out) {
        return table->GetTable(first, count, out);
      });
    case 5:
      return ReplyItemDescription(r, [&](ULONG index, PULONG a, PULONG b, PULONG c) {
        return table->GetItemDescription(index, a, b, c);
      });
    default: return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS DevSpecificEffect(PCPROPERTY_REQUEST* r, PTOPONODE node) {
  const bool own = IsEqualGUIDAligned(SetOf(r), KSPROPSETID_EffectValues);
  // This mirrors DevSpecificKind20, but a foreign set fails with STATUS_UNSUCCESSFUL. Through the
  // audio set the node takes and returns a single byte value.
  if (!IsAudioSet(r) && !own) return STATUS_UNSUCCESSFUL;
  InterfaceRef<ITopoEffect> effect(node, IID_ITopoEffect);
  if (!effect) return effect.Status();
  ULONG length = 0;
  NTSTATUS status = effect->GetValueCount(&length);
  if (!NT_SUCCESS(status)) return status;
  if (!own) {
    if (IsBasicSupport(r)) return ReplyTypeIdentity(r, VT_BOOL, NODE_IDENTITY_EFFECT);
    if (!r->Value || r->ValueSize < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    if (IsSet(r)) {
      // Only the first byte of the ULONG-sized buffer is passed, yet a successful set reports 4
      // bytes consumed.
      status = effect->SetValue(*static_cast<const BYTE*>(r->Value));
      if (NT_SUCCESS(status)) r->ValueSize = sizeof(ULONG);
      return status;
    }
    if (!IsGet(r)) return STATUS_INVALID_PARAMETER;
    BYTE value = 0;
    status = effect->GetValue(&value);
    return NT_SUCCESS(status) ? ReplyWord(r, value) : status;
  }
  if (IsSet(r)) {
    if (IdOf(r) != 4) return STATUS_INVALID_PARAMETER;
    return WriteTable(r, length, [&](ULONG first, ULONG count, const ULONG* values) {
      return effect->SetValues(first, count, values);
    });
  }
  if (!IsGet(r)) return STATUS_INVALID_PARAMETER;
  // Read ids: 1 returns the identity, 2 the value count, 3 one item's description and 4 a range of
  // values; id 4 is also the only writable id.
  switch (IdOf(r)) {
    case 1: return ReplyIdentity(r, [&](GUID* identity) { return effect->GetIdentity(identity); });
    case 2: return ReplyWord(r, length);
    case 3:
      return ReplyItemDescription(r, [&](ULONG index, PULONG a, PULONG b, PULONG c) {
        return effect->GetItemDescription(index, a, b, c);
      });
    case 4:
      return ReplyTable(r, length, [&](ULONG first, ULONG count, PULONG out) {
        return effect->GetValues(first, count, out);
      });
    default: return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS DevSpecificOther(PCPROPERTY_REQUEST* r) {
  // Serves node kinds without a handler of their own.
  if (IsSet(r)) {
    if (!r->Value || r->ValueSize < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    r->ValueSize = sizeof(ULONG);  // accepted without effect
    return STATUS_SUCCESS;
  }
  if (IsGet(r)) return STATUS_UNSUCCESSFUL;
  if (!IsBasicSupport(r)) return STATUS_INVALID_PARAMETER;
  KSPROPERTY_BOUNDS_LONG range{};
  range.UnsignedMinimum = 0;
  // Basic support advertises the full unsigned range with set-and-support access, while a get
  // fails with STATUS_UNSUCCESSFUL.
  range.UnsignedMaximum = 0xFFFFFFFF;
  return ReplyDescription(r, DescriptionReply{kAccessSetSupport, VT_UI4, KSPROPERTY_MEMBER_RANGES, sizeof range, 1,
                                              0, &range, true});
}

NTSTATUS DispatchDevSpecific(PCPROPERTY_REQUEST* r) {
  PTOPONODE node = RequestNode(r);
  if (!node) return STATUS_INVALID_PARAMETER;
  // The lock is held for the whole dispatch, including kinds that go to DevSpecificOther and never
  // use the node.
  NodeLockScope lock(node);
  switch (node->GetKind()) {
    case NodeKindInputGainPad: return DevSpecificInputGainPad(r, node);
    case NodeKindTypeSelect: return DevSpecificTypeSelect(r, node);
    case 15: return DevSpecificValueNode(r, node, IID_IDeviceSpecificNode15, NODE_IDENTITY_KIND15);
    case 17: return DevSpecificKind17(r, node);
    // Vendor and chip switches share one handler. Kinds 15 and 19 share DevSpecificValueNode with
    // different interfaces and identities.
    case NodeKindVendorSwitch:
    case NodeKindChipSwitch: return DevSpecificSwitch(r, node);
    case 19: return DevSpecificValueNode(r, node, IID_IDeviceSpecificNode19, NODE_IDENTITY_SWITCH);
    case 20: return DevSpecificKind20(r, node);
    case NodeKindEffect: return DevSpecificEffect(r, node);
    default: return DevSpecificOther(r);
  }
}

// --- The filter's pins ---

// The pin of a KSP_PIN request's instance; null when the instance holds none below the pin count.
PTOPONODE RequestPin(const PCPROPERTY_REQUEST* r) {
  ULONG pin = 0;
  if (!InstanceWord(r, 0, &pin)) return nullptr;
  return TopologyOf(r)->PinNode(pin);
}

// The pins' basic support: {0x201, 40, no property type, no members}.
NTSTATUS ReplyPinBasicSupport(PCPROPERTY_REQUEST* r) {
  // A buffer under 4 bytes gets ValueSize 0, not the full size that ReplyDescription reports.
  if (r->ValueSize < sizeof(ULONG)) {
    r->ValueSize = 0;
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (r->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) return ReplyWord(r, kAccessGetSupport);
  KSPROPERTY_DESCRIPTION description{};
  description.AccessFlags = kAccessGetSupport;
  description.DescriptionSize = sizeof description;
  return ReplyFixed(r, &description, sizeof description);
}

NTSTATUS HandleJackProperty(PCPROPERTY_REQUEST* r, bool second) {
  PTOPONODE pin = RequestPin(r);
  // Every pin handler answers a missing pin with STATUS_INVALID_DEVICE_REQUEST. Basic support is
  // answered before the lock or any interface query.
  if (!pin) return STATUS_INVALID_DEVICE_REQUEST;
  if (IsBasicSupport(r)) return ReplyPinBasicSupport(r);
  if (!IsGet(r)) return STATUS_INVALID_DEVICE_REQUEST;
  // The status thread refreshes the terminal's jacks under the same lock.
  NodeLockScope lock(pin);
  InterfaceRef<ITopoTerminal> terminal(pin, IID_ITopoTerminal);
  if (!terminal) {
    // When the pin lacks the terminal interface, no reply bytes are reported.
    r->ValueSize = 0;
    return terminal.Status();
  }
  ULONG jacks = 0;
  NTSTATUS status = terminal->GetJackCount(&jacks, 0);
  if (!NT_SUCCESS(status)) return status;
  // Zero jacks are refused. The upper bound keeps jacks times sizeof(JackRecord) within a ULONG
  // for the allocation size computed in the fill.
  if (jacks == 0 || jacks > 0xFFFFFFFFu / sizeof(JackRecord)) return STATUS_INVALID_DEVICE_REQUEST;
  // The reply item size follows the description kind requested, while the terminal always fills
  // JackRecord entries.
  const ULONG itemSize = second ? sizeof(KSJACK_DESCRIPTION2) : sizeof(KSJACK_DESCRIPTION);
  return ReplyList(r, jacks, itemSize, [&](UCHAR* out) {
    const ULONG bytes = jacks * static_cast<ULONG>(sizeof(JackRecord));
    // The zeroed allocation makes any field that GetJacks leaves unwritten read as zero.
    auto* records = static_cast<JackRecord*>(ExAllocatePoolZero(PagedPool, bytes, kTempTag));
    if (!records) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS s = terminal->GetJacks(bytes, records, 0);
    // The loop runs only when GetJacks succeeded; its status does not change inside the loop.
    for (ULONG i = 0; NT_SUCCESS(s) && i < jacks; ++i) {
      const JackRecord& j = records[i];
      if (second) {
        // Device state is reported as 0. Presence detection is claimed unless bit 0 of Reserved is
        // set.
        KSJACK_DESCRIPTION2 d{0, (j.Reserved & 1) ? 0 : JACKDESC2_PRESENCE_DETECT_CAPABILITY};
        std::memcpy(out + i * itemSize, &d, sizeof d);
      } else {
        KSJACK_DESCRIPTION d{j.ChannelMapping, j.Color,          j.ConnectionType,
                             j.GeoLocation,    j.GenLocation,    j.PortConnection,
                             static_cast<int32_t>(j.IsConnected)};
        std::memcpy(out + i * itemSize, &d, sizeof d);
      }
    }
    ExFreePoolWithTag(records, kTempTag);
    return s;
  });
}

NTSTATUS HandlePrivateA210Property(PCPROPERTY_REQUEST* r) {
  PTOPONODE pin = RequestPin(r);
  if (!pin) return STATUS_INVALID_DEVICE_REQUEST;
  if (IsBasicSupport(r)) return ReplyPinBasicSupport(r);
  if (!IsGet(r)) return STATUS_INVALID_DEVICE_REQUEST;
  // Uses the same probe convention as ReplyList: a zero-size buffer gets the size with
  // STATUS_BUFFER_OVERFLOW, and a short one gets it with STATUS_BUFFER_TOO_SMALL.
  if (r->ValueSize == 0) {
    r->ValueSize = sizeof(EndpointInfo);
    return STATUS_BUFFER_OVERFLOW;
  }
  if (r->ValueSize < sizeof(EndpointInfo)) {
    r->ValueSize = sizeof(EndpointInfo);
    return STATUS_BUFFER_TOO_SMALL;
  }
  InterfaceRef<ITopoTerminal> terminal(pin, IID_ITopoTerminal);
  if (!terminal) return terminal.Status();
  EndpointInfo identity{};
  NTSTATUS status = terminal->GetIdentity(&identity);
  return NT_SUCCESS(status) ? ReplyFixed(r, &identity, sizeof identity) : status;
}

// --- The tables ---

constexpr ULONG kGet = PCPROPERTY_ITEM_FLAG_GET;
constexpr ULONG kSet = PCPROPERTY_ITEM_FLAG_SET;
constexpr ULONG kBasic = PCPROPERTY_ITEM_FLAG_BASICSUPPORT;

// The single control-change event: enable, one-shot and basic support. Table attaches it only when
// event is true.
const PCEVENT_ITEM kControlChangeEvent[] = {
    {&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
     PCEVENT_ITEM_FLAG_ENABLE | PCEVENT_ITEM_FLAG_ONESHOT | PCEVENT_ITEM_FLAG_BASICSUPPORT, EventHandlerControlChange}};

// Audio volume takes every verb. The private level is set-only, and it is the write that raises a
// control change.
const PCPROPERTY_ITEM kVolumeItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet | kSet | kBasic, PropertyHandlerLevel},
    {&KSPROPSETID_PrivateDriver, PRIVATE_LEVEL, kSet, PropertyHandlerLevel},
};
const PCPROPERTY_ITEM kToneItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_BASS, kGet | kSet | kBasic, PropertyHandlerLevel},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MID, kGet | kSet | kBasic, PropertyHandlerLevel},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_TREBLE, kGet | kSet | kBasic, PropertyHandlerLevel},
    {&KSPROPSETID_PrivateDriver, PRIVATE_LEVEL, kSet, PropertyHandlerLevel},
};
const PCPROPERTY_ITEM kMuteItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, kGet | kSet | kBasic, PropertyHandlerSwitch}};
const PCPROPERTY_ITEM kAgcItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC, kGet | kSet | kBasic, PropertyHandlerSwitch}};
const PCPROPERTY_ITEM kLoudnessItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_LOUDNESS, kGet | kSet | kBasic, PropertyHandlerSwitch}};
// The mux source offers no basic support.
const PCPROPERTY_ITEM kMuxItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, kGet | kSet, PropertyHandlerMuxSource}};
const PCPROPERTY_ITEM kSingleSelectorItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, kGet | kSet | kBasic, PropertyHandlerDevSpecific}};
const PCPROPERTY_ITEM kDevSpecificItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, kGet | kSet | kBasic, PropertyHandlerDevSpecific},
    {&KSPROPSETID_NodeTypeIdentity, 1, kGet, PropertyHandlerPrivate00A3},
};
// The audio dev-specific entry offers no get, matching DevSpecificTypeSelect, which refuses audio
// gets.
const PCPROPERTY_ITEM kTypeSelectItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, kSet | kBasic, PropertyHandlerDevSpecific},
    {&KSPROPSETID_NodeTypeIdentity, 1, kGet, PropertyHandlerPrivate00A3},
    {&KSPROPSETID_TerminalTypeSelect, 1, kGet, PropertyHandlerDevSpecific},
    {&KSPROPSETID_TerminalTypeSelect, 2, kGet, PropertyHandlerDevSpecific},
};
const PCPROPERTY_ITEM kKind20Items[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, kSet | kBasic, PropertyHandlerDevSpecific},
    {&KSPROPSETID_NodeTypeIdentity, 1, kGet, PropertyHandlerPrivate00A3},
    {&KSPROPSETID_Kind20Table, 1, kGet, PropertyHandlerDevSpecific},
    {&KSPROPSETID_Kind20Table, 2, kGet, PropertyHandlerDevSpecific},
    {&KSPROPSETID_Kind20Table, 3, kSet, PropertyHandlerDevSpecific},
    {&KSPROPSETID_Kind20Table, 4, kGet, PropertyHandlerDevSpecific},
    {&KSPROPSETID_Kind20Table, 5, kGet, PropertyHandlerDevSpecific},
};
const PCPROPERTY_ITEM kEffectItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, kGet | kSet | kBasic, PropertyHandlerDevSpecific},
    {&KSPROPSETID_NodeTypeIdentity, 1, kGet, PropertyHandlerPrivate00A3},
    {&KSPROPSETID_EffectValues, 1, kGet, PropertyHandlerDevSpecific},
    {&KSPROPSETID_EffectValues, 2, kGet, PropertyHandlerDevSpecific},
    {&KSPROPSETID_EffectValues, 3, kGet, PropertyHandlerDevSpecific},
    {&KSPROPSETID_EffectValues, 4, kGet | kSet, PropertyHandlerDevSpecific},
};
// Pin-level properties of the filter; both jack description ids go to PropertyHandlerJack.
const PCPROPERTY_ITEM kFilterItems[] = {
    {&KSPROPSETID_PrivateDriver, PRIVATE_DRIVER_VERSION, kGet, PropertyHandlerVersion},
    {&KSPROPSETID_PrivateDriver, PRIVATE_JACK, kGet | kBasic, PropertyHandlerPrivate4},
    {&KSPROPSETID_PinIdentity, 1, kGet | kBasic, PropertyHandlerPrivateA210},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, kGet | kBasic, PropertyHandlerJack},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, kGet | kBasic, PropertyHandlerJack},
};

// Builds an automation table with N property items, no methods, and either the one control-change
// event or none.
template <size_t N>
constexpr PCAUTOMATION_TABLE Table(const PCPROPERTY_ITEM (&items)[N], bool event) {
  return PCAUTOMATION_TABLE{sizeof(PCPROPERTY_ITEM), N, items, sizeof(PCMETHOD_ITEM), 0, nullptr,
                            sizeof(PCEVENT_ITEM), event ? 1u : 0u, event ? kControlChangeEvent : nullptr, 0};
}

}  // namespace

// The mux, single-selector, kind-20 and filter tables carry no event; all the others do.
const PCAUTOMATION_TABLE AutomationVolume = Table(kVolumeItems, true);
const PCAUTOMATION_TABLE AutomationTone = Table(kToneItems, true);
const PCAUTOMATION_TABLE AutomationMute = Table(kMuteItems, true);
const PCAUTOMATION_TABLE AutomationAgc = Table(kAgcItems, true);
const PCAUTOMATION_TABLE AutomationLoudness = Table(kLoudnessItems, true);
const PCAUTOMATION_TABLE AutomationMux = Table(kMuxItems, false);
const PCAUTOMATION_TABLE AutomationSingleSelector = Table(kSingleSelectorItems, false);
const PCAUTOMATION_TABLE AutomationDevSpecific = Table(kDevSpecificItems, true);
const PCAUTOMATION_TABLE AutomationTypeSelect = Table(kTypeSelectItems, true);
const PCAUTOMATION_TABLE AutomationKind20 = Table(kKind20Items, false);
const PCAUTOMATION_TABLE AutomationEffect = Table(kEffectItems, true);
const PCAUTOMATION_TABLE AutomationTopologyFilter = Table(kFilterItems, false);

// --- Reply builders ---

NTSTATUS ReplyFixed(PCPROPERTY_REQUEST* request, const void* data, ULONG size) {
  // Has no size probe: a null or short buffer is STATUS_INVALID_PARAMETER, and success sets
  // ValueSize to exactly size.
  if (!request->Value || request->ValueSize < size) return STATUS_INVALID_PARAMETER;
  std::memcpy(request->Value, data, size);
  request->ValueSize = size;
  return STATUS_SUCCESS;
}

NTSTATUS ReplyDescription(PCPROPERTY_REQUEST* request, const DescriptionReply& reply) {
  // With no membersFlags the list costs nothing. Example: memberSize 16 and count 2 add one header
  // plus 32 bytes.
  const ULONGLONG listBytes =
      reply.membersFlags ? sizeof(KSPROPERTY_MEMBERSHEADER) + ULONGLONG{reply.memberSize} * reply.memberCount : 0;
  const ULONGLONG fullBytes = sizeof(KSPROPERTY_DESCRIPTION) + listBytes;
  if (fullBytes > 0xFFFFFFFFull) return STATUS_INVALID_PARAMETER;
  const ULONG full = static_cast<ULONG>(fullBytes);
  // A buffer under 4 bytes is told the full size with STATUS_BUFFER_TOO_SMALL.
  if (request->ValueSize < sizeof(ULONG)) {
    request->ValueSize = full;
    return STATUS_BUFFER_TOO_SMALL;
  }
  // A buffer of at least 4 bytes but smaller than a description gets only the access flags.
  if (request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) return ReplyWord(request, reply.access);
  const bool whole = request->ValueSize >= full;
  KSPROPERTY_DESCRIPTION description{};
  description.AccessFlags = reply.access;
  // DescriptionSize always states the full size, even when only the description itself is written.
  description.DescriptionSize = full;
  description.PropTypeSet.Set = KSPROPTYPESETID_General;
  description.PropTypeSet.Id = reply.variantType;
  // With countListWhenShort set, MembersListCount is 1 even though the list is not written into a
  // short buffer.
  description.MembersListCount = reply.membersFlags && (whole || reply.countListWhenShort) ? 1 : 0;
  auto* out = static_cast<UCHAR*>(request->Value);
  std::memcpy(out, &description, sizeof description);
  if (!whole || !reply.membersFlags) {
    request->ValueSize = sizeof description;
    return STATUS_SUCCESS;
  }
  KSPROPERTY_MEMBERSHEADER header{reply.membersFlags, reply.memberSize, reply.memberCount, reply.headerFlags};
  std::memcpy(out + sizeof description, &header, sizeof header);
  // A count of 0 skips the copy, so members may be null.
  if (reply.memberCount)
    std::memcpy(out + sizeof description + sizeof header, reply.members, size_t{reply.memberSize} * reply.memberCount);
  request->ValueSize = full;
  return STATUS_SUCCESS;
}

// --- Entry handlers ---

NTSTATUS PropertyHandlerLevel(PCPROPERTY_REQUEST* request) {
  PAGED_CODE();
  // The set and id are checked again even though the tables already route them; anything else is
  // STATUS_INVALID_PARAMETER.
  const ULONG id = IdOf(request);
  const bool audio = IsAudioSet(request) && (id == KSPROPERTY_AUDIO_VOLUMELEVEL || id == KSPROPERTY_AUDIO_BASS ||
                                             id == KSPROPERTY_AUDIO_MID || id == KSPROPERTY_AUDIO_TREBLE);
  const bool own = IsEqualGUIDAligned(SetOf(request), KSPROPSETID_PrivateDriver) && id == PRIVATE_LEVEL;
  return audio || own ? HandleLevelProperty(request) : STATUS_INVALID_PARAMETER;
}

NTSTATUS PropertyHandlerSwitch(PCPROPERTY_REQUEST* request) {
  PAGED_CODE();
  const ULONG id = IdOf(request);
  const bool known = id == KSPROPERTY_AUDIO_MUTE || id == KSPROPERTY_AUDIO_AGC || id == KSPROPERTY_AUDIO_LOUDNESS;
  return IsAudioSet(request) && known ? HandleSwitchProperty(request) : STATUS_INVALID_PARAMETER;
}

NTSTATUS PropertyHandlerMuxSource(PCPROPERTY_REQUEST* request) {
  PAGED_CODE();
  return IsAudioSet(request) && IdOf(request) == KSPROPERTY_AUDIO_MUX_SOURCE ? HandleMuxSourceProperty(request)
                                                                               : STATUS_INVALID_PARAMETER;
}

NTSTATUS PropertyHandlerDevSpecific(PCPROPERTY_REQUEST* request) {
  PAGED_CODE();
  // No set or id check happens here; each kind handler checks the set itself.
  return DispatchDevSpecific(request);
}

NTSTATUS PropertyHandlerPrivate00A3(PCPROPERTY_REQUEST* request) {
  PAGED_CODE();
  // Only a get of id 1 with a GUID-sized buffer is served. The vendor switch and kind 19 share one
  // identity, and kinds not listed fail.
  if (IdOf(request) != 1) return STATUS_INVALID_PARAMETER;
  PTOPONODE node = RequestNode(request);
  if (!node || !IsGet(request) || !request->Value || request->ValueSize < sizeof(GUID)) return STATUS_INVALID_PARAMETER;
  const GUID* identity = nullptr;
  switch (node->GetKind()) {
    case NodeKindInputGainPad: identity = &NODE_IDENTITY_INPUT_GAIN_PAD; break;
    case NodeKindTypeSelect: identity = &NODE_IDENTITY_TYPE_SELECT; break;
    case 15: identity = &NODE_IDENTITY_KIND15; break;
    case 17: identity = &NODE_IDENTITY_KIND17; break;
    case NodeKindVendorSwitch:
    case 19: identity = &NODE_IDENTITY_SWITCH; break;
    case 20: identity = &NODE_IDENTITY_KIND20; break;
    case NodeKindChipSwitch: identity = &NODE_IDENTITY_CHIP_SWITCH; break;
    case NodeKindEffect: identity = &NODE_IDENTITY_EFFECT; break;
    default: return STATUS_INVALID_PARAMETER;
  }
  return ReplyFixed(request, identity, sizeof(GUID));
}

NTSTATUS PropertyHandlerVersion(PCPROPERTY_REQUEST* request) {
  PAGED_CODE();
  if (!IsEqualGUIDAligned(SetOf(request), KSPROPSETID_PrivateDriver) || IdOf(request) != PRIVATE_DRIVER_VERSION)
    return STATUS_INVALID_DEVICE_REQUEST;
  // Replies a fixed word through ReplyFixed, so the buffer must take 4 bytes.
  return ReplyWord(request, PRIVATE_DRIVER_VERSION_VALUE);
}

NTSTATUS PropertyHandlerPrivate4(PCPROPERTY_REQUEST* request) {
  PAGED_CODE();
  if (!IsEqualGUIDAligned(SetOf(request), KSPROPSETID_PrivateDriver) || IdOf(request) != PRIVATE_JACK)
    return STATUS_INVALID_DEVICE_REQUEST;
  // The private jack property replies in the KSJACK_DESCRIPTION layout.
  return HandleJackProperty(request, false);
}

NTSTATUS PropertyHandlerJack(PCPROPERTY_REQUEST* request) {
  PAGED_CODE();
  const ULONG id = IdOf(request);
  if (!IsEqualGUIDAligned(SetOf(request), KSPROPSETID_Jack) ||
      (id != KSPROPERTY_JACK_DESCRIPTION && id != KSPROPERTY_JACK_DESCRIPTION2))
    return STATUS_INVALID_DEVICE_REQUEST;
  return HandleJackProperty(request, id == KSPROPERTY_JACK_DESCRIPTION2);
}

NTSTATUS PropertyHandlerPrivateA210(PCPROPERTY_REQUEST* request) {
  PAGED_CODE();
  if (!IsEqualGUIDAligned(SetOf(request), KSPROPSETID_PinIdentity) || IdOf(request) != 1)
    return STATUS_INVALID_DEVICE_REQUEST;
  return HandlePrivateA210Property(request);
}

NTSTATUS EventHandlerControlChange(PCEVENT_REQUEST* request) {
  auto* miniport = static_cast<CMiniportTopology*>(
      static_cast<IMiniportTopology*>(static_cast<IMiniport*>(request->MajorTarget)));
  // Events are bound to a node, so the node index is checked against the node count first.
  if (request->Node >= miniport->NodeCount()) return STATUS_INVALID_PARAMETER;
  switch (request->Verb) {
    case PCEVENT_VERB_ADD:
      // Add hands the event entry to the miniport for later control-change notification. Remove
      // and support succeed here without any further action.
      return request->EventEntry ? miniport->AddControlChangeEvent(request->EventEntry) : STATUS_UNSUCCESSFUL;
    case PCEVENT_VERB_REMOVE:
    case PCEVENT_VERB_SUPPORT:
      return STATUS_SUCCESS;
    default:
      return STATUS_INVALID_PARAMETER;
  }
}
