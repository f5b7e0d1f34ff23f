/*
 * Builds a USB audio function's streaming view from its configuration descriptor and the HAL's
 * node graph. FindFunctionInterfaces picks the function's interfaces, WireEntities turns each
 * entity's source entity ids into node ids, and CollectEngineNodes fills an engine with the nodes
 * upstream of its terminal (for render, upstream of each physical output terminal that reaches the
 * stream terminal). AddSoftwareNodes and PropagateTerminalTypes then add or adjust nodes on that
 * graph. IdWalk is the breadth-first queue shared by Reaches and AddUpstreamNodes.
 * UacStreamingWalk steps through one streaming interface's settings, and the UacSetting helpers
 * decide which settings are offered.
 */
#include "driver/usb/uac_builder.h"

#include <algorithm>

#include "driver/new_object.h"
#include "driver/process_nodes.h"
#include "driver/usb/stream_timing.h"
#include "platform/kernel/debug.h"
#include "platform/usb/usb_descriptors.h"
#include "platform/usb/usbd_lib.h"

namespace {

// The IdWalk arrays and the NodeSources arrays share this tag, so FreeSources and the IdWalk
// destructor must free with it.
constexpr ULONG kWalkTag = PoolTag("UWlk");

// A queue of node ids each taken once: the walks' ring without a fixed size or a way round a cycle.
class IdWalk {
 public:
  // capacity: how many different ids may be queued (the HAL's node count covers every node id).
  explicit IdWalk(ULONG capacity) : capacity_(capacity ? capacity : 1) {
    // Holds capacity_ + 1 slots: each in-range id is queued at most once, plus one slot for the
    // single stray id. For example, capacity 4 gives ids 0..3 and one stray, which is 5 slots.
    ids_ = static_cast<PULONG>(ExAllocatePoolWithTag(PagedPool, (capacity_ + 1) * sizeof(ULONG), kWalkTag));
    // Zeroed so that no id counts as queued at the start. It keeps one byte per in-range id.
    seen_ = static_cast<PUCHAR>(ExAllocatePoolZero(PagedPool, capacity_, kWalkTag));
  }
  // Frees only the arrays that were allocated, so an object whose Ready() is false still tears
  // down without touching a null pointer.
  ~IdWalk() {
    if (ids_) ExFreePoolWithTag(ids_, kWalkTag);
    if (seen_) ExFreePoolWithTag(seen_, kWalkTag);
  }
  // A copy would free the same two arrays a second time.
  IdWalk(const IdWalk&) = delete;
  IdWalk& operator=(const IdWalk&) = delete;
  // Callers must check this before Push, because Push writes into both arrays without checking.
  bool Ready() const { return ids_ && seen_; }
  // Queues the id unless it was queued before; ids past the capacity name no node and are queued once
  // through the overflow flag, so the walk still reports them.
  void Push(ULONG id) {
    // The constructor raised a zero capacity to 1, so seen_ always has at least one byte here.
    if (id < capacity_) {
      if (seen_[id]) return;
      seen_[id] = 1;
    } else {
      if (strayQueued_) return;
      strayQueued_ = true;
    }
    // The two flags above limit the queue to capacity_ distinct ids plus one stray, so writes stay
    // inside the capacity_ + 1 slots.
    if (tail_ <= capacity_) ids_[tail_++] = id;
  }
  // FIFO order makes the walk breadth-first. Each id is popped at most once, so the loop ends even
  // when the graph has a cycle.
  bool Pop(PULONG id) {
    if (head_ >= tail_) return false;
    *id = ids_[head_++];
    return true;
  }

 private:
  ULONG capacity_;
  PULONG ids_ = nullptr;
  PUCHAR seen_ = nullptr;
  ULONG head_ = 0;
  ULONG tail_ = 0;
  bool strayQueued_ = false;
};

// The sources of a node into a pool array (freed by the caller with kWalkTag); count 0 and null for none.
NTSTATUS NodeSources(PTOPONODE node, PULONG count, PULONG* ids) {
  *count = node->GetSourceCount();
  *ids = nullptr;
  // With no sources there is no allocation, so callers loop zero times and FreeSources(nullptr)
  // does nothing.
  if (*count == 0) return STATUS_SUCCESS;
  *ids = static_cast<PULONG>(ExAllocatePoolWithTag(PagedPool, *count * sizeof(ULONG), kWalkTag));
  if (!*ids) return STATUS_INSUFFICIENT_RESOURCES;
  // count goes in as the array's capacity, and callers read it back as the number of ids to use.
  NTSTATUS status = node->GetSources(count, *ids);
  // On failure the array is freed and both outputs are reset, so the caller has nothing left to
  // free.
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(*ids, kWalkTag);
    *ids = nullptr;
    *count = 0;
  }
  return status;
}

void FreeSources(PULONG ids) {
  if (ids) ExFreePoolWithTag(ids, kWalkTag);
}

// Whether the breadth-first walk from the node upstream through the HAL's nodes reaches target.
NTSTATUS Reaches(CUac1Device* device, ULONG from, ULONG target, bool* reaches) {
  *reaches = false;
  // The node count is the capacity. Every id at or past it shares the one stray slot, so only the
  // first such id is followed.
  IdWalk walk(device->GetNodeCount());
  if (!walk.Ready()) return STATUS_INSUFFICIENT_RESOURCES;
  // When from equals target, the first Pop returns it and the result is true without looking up
  // any node.
  walk.Push(from);
  ULONG id = 0;
  while (walk.Pop(&id)) {
    if (id == target) {
      *reaches = true;
      return STATUS_SUCCESS;
    }
    PTOPONODE node = nullptr;
    if (!NT_SUCCESS(device->FindNodeById(id, &node)) || !node) continue;  // a missing node ends that path
    ULONG count = 0;
    PULONG ids = nullptr;
    NTSTATUS status = NodeSources(node, &count, &ids);
    // A failed allocation or GetSources aborts the whole walk with that status, and *reaches stays
    // false.
    if (!NT_SUCCESS(status)) return status;
    for (ULONG s = 0; s < count; ++s) walk.Push(ids[s]);
    // Push has already stored the id values, so the array can go before the next node is popped.
    FreeSources(ids);
  }
  // The queue ran out without popping target, which is a plain false result and not an error.
  return STATUS_SUCCESS;
}

// The first engine node of the kind (no reference added), or null.
PTOPONODE EngineNodeOfKind(CUsbStream* engine, ULONG kind) {
  // Returns the first node in the engine's own order, so an engine with two nodes of one kind
  // always yields the earlier one.
  for (ULONG n = 0; n < engine->GetNodeCount(); ++n) {
    PTOPONODE node = nullptr;
    if (NT_SUCCESS(engine->GetNode(n, &node)) && node && node->GetKind() == kind) return node;
  }
  return nullptr;
}

// Gives the output-terminal entity of the engine's output terminal node a new first source.
void RelinkOutputTerminal(CUac1Device* device, CUsbStream* engine, ULONG newSource) {
  // An engine without an output terminal node has nothing to relink.
  PTOPONODE terminal = EngineNodeOfKind(engine, NodeKindOutputTerminal);
  if (!terminal) return;
  // The entity is found by matching its last node id to the terminal node's id. Its first node
  // then takes newSource as its single source, which places the new node directly in front of the
  // terminal.
  if (PUACENTITY entity = FindOutputTerminalEntityOfNode(device, terminal->GetId()))
    entity->SetFirstNodeSource(1, &newSource);
}

}  // namespace

// Offers the standard rates inside the continuous range, in UAC_STANDARD_RATES order, up to
// capacity. Reversed bounds are swapped first.
ULONG UacContinuousRates(ULONG lower, ULONG upper, PULONG rates, ULONG capacity) {
  if (lower > upper) std::swap(lower, upper);
  ULONG count = 0;
  for (ULONG rate : UAC_STANDARD_RATES)
    if (rate >= lower && rate <= upper && count < capacity) rates[count++] = rate;
  // A range that holds no standard rate yields its lower bound alone. A zero lower bound, or a
  // capacity of 0, yields no rate.
  if (count == 0 && capacity && lower) rates[count++] = lower;
  return count;
}

// Refuses a template that has zero channels or a zero block size, with one debug line. The
// subframe size in that line comes from wBitsPerSample / 8.
bool UacFormatCarriesSamples(const EngineFormat& formatTemplate, const char* version) {
  const WAVEFORMATEX& f = formatTemplate.Format;
  if (f.nChannels != 0 && f.nBlockAlign != 0) return true;
  DbgPrint("%s streaming: a format of %u channels in %u-byte subframes carries no samples and is skipped\n",
           version, f.nChannels, f.wBitsPerSample / 8u);
  return false;
}

bool UacSetFormatRate(EngineFormat& format, ULONG rate, const char* version) {
  // The product is taken in 64 bits because nBlockAlign can reach 65535. For example, 100000 Hz
  // times 65535 gives 6553500000, which is past the ULONG maximum of 4294967295, so the rate is
  // refused.
  const uint64_t byteRate = static_cast<uint64_t>(rate) * format.Format.nBlockAlign;
  if (byteRate > 0xFFFFFFFFu) {
    DbgPrint("%s streaming: %u Hz in %u-byte frames is past what a byte rate holds; the rate is skipped\n", version,
             rate, format.Format.nBlockAlign);
    return false;
  }
  // A refused rate leaves the format untouched, so the caller can move on to its next rate.
  format.Format.nSamplesPerSec = rate;
  format.Format.nAvgBytesPerSec = static_cast<ULONG>(byteRate);
  return true;
}

NTSTATUS UacRequireFormats(CUsbStream* engine, const char* version, ULONG interfaceNumber) {
  // An engine left with no formats after the skips above is refused, not built empty.
  if (engine->GetFormatCount() != 0) return STATUS_SUCCESS;
  DbgPrint("%s streaming refused: interface %u describes no format that can be streamed\n", version,
           static_cast<unsigned>(interfaceNumber));
  return STATUS_INVALID_PARAMETER;
}

// wBitsPerSample is the container size, while the valid bits are kept separately. For example, 2
// channels in 3-byte subslots give 24 bits per sample and 6-byte blocks. cbSize 22 is the size of
// the extensible extension.
EngineFormat UacFormatTemplate(ULONG channels, ULONG subslotBytes, ULONG validBits, ULONG channelMask) {
  EngineFormat format{};
  format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  format.Format.nChannels = static_cast<USHORT>(channels);
  format.Format.wBitsPerSample = static_cast<USHORT>(subslotBytes * 8);
  format.Format.nBlockAlign = static_cast<USHORT>(channels * subslotBytes);
  format.Format.cbSize = 22;
  format.Samples.wValidBitsPerSample = static_cast<USHORT>(validBits);
  format.dwChannelMask = channelMask;
  return format;
}

PUSB_INTERFACE_DESCRIPTOR UacNextStreamingInterface(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                                    const UacStreamingWalk& walk, const UCHAR* end) {
  // A null Stop() means the previous walk ran to the end or failed, so no later interface is
  // looked for.
  if (!walk.Stop()) return nullptr;
  PUSB_INTERFACE_DESCRIPTOR next =
      USBD_ParseConfigurationDescriptorEx(configuration, const_cast<UCHAR*>(walk.Stop()), -1, -1,
                                          USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING, -1);
  // An interface at or past end lies outside the range being walked and is treated as none.
  return next && reinterpret_cast<const UCHAR*>(next) >= end ? nullptr : next;
}

// The mask depends only on the channel count. Capture gets 0 for 4, 6 and 8 channels, and every
// unlisted count gets 0 in both directions.
ULONG UacChannelMask(ULONG channels, bool capture) {
  switch (channels) {
    case 1: return 0x4;
    case 2: return 0x3;
    case 4: return capture ? 0 : 0x33;
    case 6: return capture ? 0 : 0x3F;
    case 8: return capture ? 0 : 0x63F;
    default: return 0;
  }
}

UacFunctionInterfaces FindFunctionInterfaces(PUSB_CONFIGURATION_DESCRIPTOR configuration, UCHAR controlInterface) {
  UacFunctionInterfaces function;
  if (!configuration) return function;
  const auto* bytes = reinterpret_cast<const UCHAR*>(configuration);
  const ULONG total = configuration->wTotalLength;
  // An interface association that holds the control interface names the whole function.
  UacDescriptorWalk walk(bytes, total);
  while (const UCHAR* d = walk.Next()) {
    // Skips descriptors that are not interface associations, and associations too short to hold
    // their first-interface and count bytes.
    if (d[1] != USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE || d[0] < 4) continue;
    const ULONG first = d[2];
    const ULONG count = d[3];
    // For example, first 2 with count 3 covers interfaces 2, 3 and 4.
    if (controlInterface < first || controlInterface >= first + count) continue;
    // The i < 256 bound keeps every number within a UCHAR when first + count passes 255.
    for (ULONG i = first; i < first + count && i < 256; ++i) function.Add(static_cast<UCHAR>(i));
    return function;
  }
  // Else the class 1.0 header's collection: the header follows the control interface's descriptor.
  UacDescriptorWalk second(bytes, total);
  bool inControl = false;
  while (const UCHAR* d = second.Next()) {
    // Each interface descriptor resets inControl, so a header counts only while it follows an
    // audio-control setting of this exact interface number.
    if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[0] >= 9) {
      inControl = d[2] == controlInterface && d[5] == USB_DEVICE_CLASS_AUDIO && d[6] == USB_AUDIO_SUBCLASS_AUDIOCONTROL;
      continue;
    }
    if (!inControl || d[1] != USB_AUDIO_CS_INTERFACE || d[0] < 3 || d[2] != UAC_AC_HEADER) continue;
    // Byte 7 is the collection count, and that many interface numbers follow from byte 8. For
    // example, two streaming interfaces need a length of at least 10. A break here falls through
    // to the all-interfaces set below.
    if (d[0] < 8 || static_cast<ULONG>(d[0]) < 8u + d[7]) break;  // not a class 1.0 header
    for (ULONG i = 0; i < d[7]; ++i) function.Add(d[8 + i]);
    function.Add(controlInterface);
    return function;
  }
  // With neither an association nor a usable header, all 256 interface numbers (8 words of 32
  // bits) count as the function's.
  for (ULONG w = 0; w < 8; ++w) function.bits[w] = 0xFFFFFFFF;
  return function;
}

// Goes through the entities in table order and replaces each entity's source entity ids with those
// sources' last node ids. The result becomes the source list of the entity's first node.
NTSTATUS WireEntities(CUac1Device* device) {
  PAGED_CODE();
  for (ULONG e = 0; e < device->EntityCount(); ++e) {
    PTOPONODE entity = nullptr;
    // This uses break, not continue: the first entity that cannot be read ends the wiring, and the
    // function still returns success.
    if (!NT_SUCCESS(device->GetEntity(e, &entity)) || !entity) break;
    PUACENTITY uac = AsUacEntity(entity);
    ULONG last = 0;
    const ULONG count = entity->GetSourceCount();
    if (entity->GetKind() == UAC_AC_SELECTOR_UNIT && count == 0) {
      // Its node would have no input to be set to.
      DbgPrint("UAC topology refused: selector unit %u has no input pins\n", static_cast<unsigned>(entity->GetId()));
      return STATUS_UNSUCCESSFUL;
    }
    // Entities that are not UAC entities, have no nodes, have no sources, or have more sources
    // than the fixed array holds are left unwired without a message.
    if (!uac || !NT_SUCCESS(uac->GetLastNodeId(&last)) || count < 1 || count > UAC_MAX_WIRED_SOURCES) continue;
    ULONG ids[UAC_MAX_WIRED_SOURCES] = {};
    // got goes in as the array's capacity and comes back as the number of ids written.
    ULONG got = count;
    NTSTATUS status = entity->GetSources(&got, ids);
    if (!NT_SUCCESS(status)) return status;
    for (ULONG s = 0; s < got; ++s) {
      PTOPONODE source = nullptr;
      PUACENTITY sourceEntity = nullptr;
      if (NT_SUCCESS(device->FindEntityNode(ids[s], &source))) sourceEntity = AsUacEntity(source);
      // On success ids[s] is overwritten in place with the source's last node id, so this one
      // array becomes the source list handed to SetFirstNodeSource.
      if (!sourceEntity || !NT_SUCCESS(sourceEntity->GetLastNodeId(&ids[s]))) {
        DbgPrint("UAC topology refused: entity %u names source %u, which is no entity with nodes\n",
                 static_cast<unsigned>(entity->GetId()), static_cast<unsigned>(ids[s]));
        return STATUS_UNSUCCESSFUL;
      }
      // The clock check runs after the lookup, on the entity node found for the source.
      if (source->GetKind() == UAC2_AC_CLOCK_SOURCE) {
        // A clock drives terminals through their clock id; as a source it carries no audio.
        DbgPrint("UAC topology refused: entity %u names clock source %u as its source\n",
                 static_cast<unsigned>(entity->GetId()), static_cast<unsigned>(source->GetId()));
        return STATUS_UNSUCCESSFUL;
      }
    }
    uac->SetFirstNodeSource(got, ids);
  }
  return STATUS_SUCCESS;
}

// The terminal entity is matched through its last node id, which is the id that the engine's
// terminal node carries.
PUACENTITY FindOutputTerminalEntityOfNode(CUac1Device* device, ULONG nodeId) {
  for (ULONG e = 0; e < device->EntityCount(); ++e) {
    PTOPONODE entity = nullptr;
    if (!NT_SUCCESS(device->GetEntity(e, &entity)) || !entity || entity->GetKind() != UAC_AC_OUTPUT_TERMINAL) continue;
    PUACENTITY uac = AsUacEntity(entity);
    ULONG last = 0;
    if (uac && NT_SUCCESS(uac->GetLastNodeId(&last)) && last == nodeId) return uac;
  }
  return nullptr;
}

// Adds each node reached upstream from nodeId to the engine. A node already in the engine is
// neither added again nor expanded, so a second call from another output terminal stops where the
// first one already went.
NTSTATUS AddUpstreamNodes(CUac1Device* device, CUsbStream* engine, ULONG nodeId) {
  PAGED_CODE();
  IdWalk walk(device->GetNodeCount());
  if (!walk.Ready()) return STATUS_INSUFFICIENT_RESOURCES;
  walk.Push(nodeId);
  ULONG id = 0;
  while (walk.Pop(&id)) {
    PTOPONODE node = nullptr;
    if (NT_SUCCESS(engine->FindNode(id, &node))) continue;
    // Unlike Reaches, a node id the device does not know fails the whole collection.
    NTSTATUS status = device->FindNodeById(id, &node);
    if (!NT_SUCCESS(status)) return status;
    status = engine->AddNode(node);
    if (!NT_SUCCESS(status)) return status;
    // A mixer is added, but its sources are not followed, so the path ends at the mixer.
    if (node->GetKind() == NodeKindMixer) continue;
    ULONG count = 0;
    PULONG ids = nullptr;
    status = NodeSources(node, &count, &ids);
    if (!NT_SUCCESS(status)) return status;
    for (ULONG s = 0; s < count; ++s) walk.Push(ids[s]);
    FreeSources(ids);
  }
  return STATUS_SUCCESS;
}

NTSTATUS CollectEngineNodes(CUac1Device* device, CUsbStream* engine, ULONG terminalNodeId) {
  PAGED_CODE();
  if (!device || !engine) return STATUS_INVALID_PARAMETER;
  // Capture takes everything upstream of its stream terminal node.
  if (engine->GetDirection() == ENGINE_DIRECTION_CAPTURE) return AddUpstreamNodes(device, engine, terminalNodeId);
  bool anyOutput = false;
  bool reached = false;
  for (ULONG n = 0; n < device->GetNodeCount(); ++n) {
    PTOPONODE node = nullptr;
    if (!NT_SUCCESS(device->GetNode(n, &node)) || !node || node->GetKind() != NodeKindOutputTerminal) continue;
    InterfaceRef<ITopoTerminal> terminal(node, IID_ITopoTerminal);
    // The type starts as the streaming type, so a failed query counts as a streaming terminal and
    // is skipped.
    ULONG type = StreamTypeStream;
    if (!terminal || !NT_SUCCESS(terminal->GetTerminalType(&type)) || type == StreamTypeStream) continue;
    anyOutput = true;
    bool reaches = false;
    // Render keeps only the physical outputs whose upstream walk reaches this stream's terminal.
    // Nodes shared by several of them are added once.
    NTSTATUS status = Reaches(device, node->GetId(), terminalNodeId, &reaches);
    if (!NT_SUCCESS(status)) return status;
    if (!reaches) continue;
    reached = true;
    status = AddUpstreamNodes(device, engine, node->GetId());
    if (!NT_SUCCESS(status)) return status;
  }
  // Refused both when the device has no physical output terminal and when none of them is fed by
  // this stream.
  if (!anyOutput || !reached) {
    DbgPrint("UAC topology refused: no physical output terminal is fed by stream terminal node %u\n",
             static_cast<unsigned>(terminalNodeId));
    return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CreateProcessMuteNode(CUac1Device* device, ULONG id, ULONG source, ULONG channels, CUsbStream* engine,
                               ULONG tag) {
  PAGED_CODE();
  // The node starts with the reference from its creation. The adds happen in order (device,
  // engine, then the process list), and the first failure skips the rest.
  auto* node = NewCountedObject<CProcessMuteNode>(NonPagedPool, tag, nullptr, id);
  if (!node) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = node->Init(source, channels);
  if (NT_SUCCESS(status)) status = device->AddNode(node);
  if (NT_SUCCESS(status)) status = engine->AddNode(node);
  if (NT_SUCCESS(status)) status = engine->AddProcessNode(node);
  // The creation reference is released on every path, whether or not the adds succeeded.
  static_cast<ITopoNode*>(node)->Release();
  return status;
}

NTSTATUS CreateSelectorNode(CUac1Device* device, ULONG id, ULONG count, const ULONG* sources, CUsbStream* engine,
                            ULONG tag) {
  PAGED_CODE();
  // Like the mute node: the adds happen in order, stop at the first failure, and the creation
  // reference is released on every path.
  auto* node = NewCountedObject<CSelectorNodeBase>(NonPagedPool, tag, nullptr, id);
  if (!node) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = node->SetSources(count, sources);
  if (NT_SUCCESS(status)) status = device->AddNode(node);
  if (NT_SUCCESS(status)) status = engine->AddNode(node);
  static_cast<ITopoNode*>(node)->Release();
  return status;
}

NTSTATUS AddSoftwareMuteNode(CUac1Device* device, CUsbStream* engine, ULONG tag) {
  PAGED_CODE();
  PTOPONODE input = EngineNodeOfKind(engine, NodeKindInputTerminal);
  if (!input) return STATUS_UNSUCCESSFUL;
  // The new node's id is the device's current node count. For example, with 10 nodes the mute
  // becomes 10 and any selector becomes 11, and the output terminal ends up fed by 11.
  const ULONG id = device->GetNodeCount();
  NTSTATUS status = CreateProcessMuteNode(device, id, input->GetId(), 1, engine, tag);
  if (!NT_SUCCESS(status)) return status;
  ULONG last = id;
  // The selector is added only for capture, and only when the selector-limit DDI version is not
  // available. It has the mute as its single input.
  if (engine->GetDirection() == ENGINE_DIRECTION_CAPTURE && !RtlIsNtDdiVersionAvailable(UAC_NTDDI_SELECTOR_LIMIT)) {
    status = CreateSelectorNode(device, id + 1, 1, &id, engine, tag);
    if (!NT_SUCCESS(status)) return status;
    last = id + 1;
  }
  RelinkOutputTerminal(device, engine, last);
  return STATUS_SUCCESS;
}

NTSTATUS AddSoftwareNodes(CUac1Device* device, CUsbStream* engine, ULONG tag) {
  PAGED_CODE();
  if (!device || !engine) return STATUS_INVALID_PARAMETER;
  // An engine of exactly two nodes gets a mute between its input terminal and its output terminal.
  if (engine->GetNodeCount() == 2) {
    // A path that ends at a mixer (or an extension unit) right after the streaming terminal has a
    // device-side node beside its terminal and no input terminal for a software mute to follow.
    if (!EngineNodeOfKind(engine, NodeKindInputTerminal)) return STATUS_SUCCESS;
    return AddSoftwareMuteNode(device, engine, tag);
  }
  // Larger engines get a selector only for capture, and only when they have no selector, exactly
  // two terminals, and the DDI version is not available.
  if (engine->GetDirection() != ENGINE_DIRECTION_CAPTURE) return STATUS_SUCCESS;
  ULONG selectors = 0, terminals = 0;
  for (ULONG n = 0; n < engine->GetNodeCount(); ++n) {
    PTOPONODE node = nullptr;
    if (!NT_SUCCESS(engine->GetNode(n, &node)) || !node) continue;
    const ULONG kind = node->GetKind();
    if (kind == NodeKindSelector) ++selectors;
    if (kind == NodeKindInputTerminal || kind == NodeKindOutputTerminal) ++terminals;
  }
  if (selectors || terminals != 2 || RtlIsNtDdiVersionAvailable(UAC_NTDDI_SELECTOR_LIMIT)) return STATUS_SUCCESS;
  PTOPONODE output = EngineNodeOfKind(engine, NodeKindOutputTerminal);
  if (!output) return STATUS_SUCCESS;
  ULONG source = 0, one = 1;
  output->GetSources(&one, &source);
  const ULONG id = device->GetNodeCount();
  NTSTATUS status = CreateSelectorNode(device, id, 1, &source, engine, tag);
  if (!NT_SUCCESS(status)) return status;
  RelinkOutputTerminal(device, engine, id);
  return STATUS_SUCCESS;
}

// For each type-select node, follows the chain upstream from its first source while every node has
// exactly one source. Each channel-mode node in the chain is set to the select's terminal type and
// registered as a listener for later changes.
NTSTATUS PropagateTerminalTypes(CUac1Device* device) {
  PAGED_CODE();
  const ULONG nodes = device->GetNodeCount();
  for (ULONG n = 0; n < nodes; ++n) {
    PTOPONODE node = nullptr;
    if (!NT_SUCCESS(device->GetNode(n, &node)) || !node || node->GetKind() != NodeKindTypeSelect) continue;
    InterfaceRef<ITopoTypeSelect> select(node, IID_ITopoTypeSelect);
    ULONG id = 0, one = 1, type = 0;
    if (!select || node->GetSourceCount() == 0 || !NT_SUCCESS(node->GetSources(&one, &id)) ||
        !NT_SUCCESS(select->GetTerminalType(&type)))
      continue;
    // A chain can hold each node once: a longer walk has gone round a cycle.
    for (ULONG steps = 0; steps < nodes; ++steps) {
      PTOPONODE upstream = nullptr;
      if (!NT_SUCCESS(device->FindNodeById(id, &upstream)) || !upstream || upstream->GetSourceCount() != 1) break;
      if (InterfaceRef<ITopoChannelMode> mode(upstream, IID_ITopoChannelMode); mode) {
        mode->SetChannelMode(type, nullptr);
        select->AddModeListener(mode.get());
      }
      // Reset before each call, because GetSources writes the count back into it.
      one = 1;
      upstream->GetSources(&one, &id);
    }
  }
  return STATUS_SUCCESS;
}

// m_Walk covers the bytes from the interface descriptor to end. The interface number and the
// starting alternate setting come from that descriptor.
UacStreamingWalk::UacStreamingWalk(UacVersion version, PUSB_INTERFACE_DESCRIPTOR d, const UCHAR* end, bool parse)
    : m_Version(version),
      m_Walk(reinterpret_cast<const UCHAR*>(d), static_cast<ULONG>(end - reinterpret_cast<const UCHAR*>(d))),
      m_bNumber(d->bInterfaceNumber),
      m_bParse(parse),
      m_ulAlternate(d->bAlternateSetting) {
  m_Walk.Next();  // the interface descriptor itself
}

// Works on a copy of the walk, so looking ahead never moves the cursor that Next uses.
const UCHAR* UacStreamingWalk::SettingEndpoint(bool feedback) const {
  // Every descriptor up to the next interface belongs to the setting, whatever its kind: the
  // selection opens the setting's endpoints past descriptors of other kinds, and so this looks. A
  // feedback endpoint before the data endpoint is passed over, as the stream passes it over.
  UacDescriptorWalk ahead = m_Walk;
  while (const UCHAR* x = ahead.Next()) {
    if (x[1] == USB_INTERFACE_DESCRIPTOR_TYPE) return nullptr;
    if (x[1] != USB_ENDPOINT_DESCRIPTOR_TYPE) continue;
    // An endpoint descriptor too short for its fields ends the search with null, not with a skip
    // to the next endpoint.
    if (x[0] < sizeof(USB_ENDPOINT_DESCRIPTOR)) return nullptr;
    if (IsFeedbackEndpoint(x[3]) == feedback) return x;
  }
  return nullptr;
}

// Only a non-isochronous data endpoint or a data interval the stream cannot serve refuses the
// setting. An oversized declared size and an unusable feedback endpoint only add a debug line. A
// setting with no data endpoint is not refused here.
bool UacSettingStreams(const UacStreamingWalk& walk, CUsbStream* engine, const char* version) {
  const UCHAR* endpoint = walk.SettingDataEndpoint();
  if (!endpoint) return true;
  const auto number = static_cast<unsigned>(engine->InterfaceNumber());
  const auto alternate = static_cast<unsigned>(walk.Alternate());
  const UCHAR address = endpoint[2], attributes = endpoint[3], interval = endpoint[6];
  if ((attributes & 3) != USB_ENDPOINT_TYPE_ISOCHRONOUS) {
    DbgPrint("%s streaming: interface %u alternate setting %u skipped: its data endpoint 0x%02X is not isochronous\n",
             version, number, alternate, address);
    return false;
  }
  // Serviced less often than the stream sends, it would starve the device and hold every stop.
  const bool highSpeed = engine->IsHighSpeed();
  const char* speed = highSpeed ? "high" : "full";
  if (IsoPacketsPerMillisecond(interval, highSpeed) == 0) {
    DbgPrint("%s streaming: interface %u alternate setting %u skipped: its data endpoint 0x%02X has bInterval %u, "
             "which the stream cannot serve at %s speed\n",
             version, number, alternate, address, interval, speed);
    return false;
  }
  // The bus carries no more in one transaction, whatever the endpoint declares: the rates are
  // offered by what it carries (AddFormat).
  const ULONG declared = UacWord(endpoint + 4) & 0x7FFu;
  if (declared > IsoTransactionBytes(highSpeed))
    DbgPrint("%s streaming: interface %u alternate setting %u: its data endpoint 0x%02X declares %u-byte "
             "transactions; one carries at most %u bytes at %s speed\n",
             version, number, alternate, address, static_cast<unsigned>(declared),
             static_cast<unsigned>(IsoTransactionBytes(highSpeed)), speed);
  // Feedback serviced less often than the stream's transfers would pile up and hold every stop; the
  // setting still plays, at its nominal rate, as one without feedback does.
  const UCHAR* feedback = engine->ReadsFeedback() ? walk.SettingFeedbackEndpoint() : nullptr;
  if (feedback && IsoPacketsPerMillisecond(feedback[6], highSpeed) == 0)
    DbgPrint("%s streaming: interface %u alternate setting %u: its feedback endpoint 0x%02X has bInterval %u, which "
             "the stream cannot serve at %s speed: the setting plays at its nominal rate without it\n",
             version, number, alternate, feedback[2], feedback[6], speed);
  return true;
}

// The setting's terminal link must name an input or output terminal entity. The debug line tells
// apart a link to no entity and a link to an entity that is no terminal.
bool UacSettingLinksTerminal(CUac1Device* device, UCHAR link, UCHAR interfaceNumber, ULONG alternateSetting,
                             const char* version) {
  PTOPONODE entity = nullptr;
  const bool found = NT_SUCCESS(device->FindEntityNode(link, &entity)) && entity;
  const ULONG kind = found ? entity->GetKind() : 0;
  if (kind == UAC_AC_INPUT_TERMINAL || kind == UAC_AC_OUTPUT_TERMINAL) return true;
  DbgPrint("%s streaming: interface %u alternate setting %u skipped: it links %s %u, which %s\n", version,
           interfaceNumber, static_cast<unsigned>(alternateSetting), found ? "entity" : "terminal", link,
           found ? "is no terminal" : "does not exist");
  return false;
}

const UCHAR* UacStreamingWalk::Next() {
  // After a stop or a failed check, Next keeps returning null. m_pStop is where
  // UacNextStreamingInterface resumes.
  if (m_pStop || m_bFailed) return nullptr;
  while (const UCHAR* x = m_Walk.Next()) {
    const UCHAR type = x[1];
    if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
      // A short interface descriptor, or one with another interface number, ends this interface.
      // Descriptors of this number step the walk to their alternate setting.
      if (x[0] < sizeof(USB_INTERFACE_DESCRIPTOR) || x[2] != m_bNumber) {
        m_pStop = x;
        return nullptr;
      }
      // Tracked so that Alternate() names the setting that the following descriptors belong to.
      m_ulAlternate = x[3];
      continue;
    }
    // Any descriptor type outside a streaming interface's settings ends the walk there.
    if (type != USB_ENDPOINT_DESCRIPTOR_TYPE && type != USB_AUDIO_CS_INTERFACE && type != USB_AUDIO_CS_ENDPOINT) {
      m_pStop = x;
      return nullptr;
    }
    // Without parsing, descriptors are only stepped over to find the stop.
    if (!m_bParse || type == USB_ENDPOINT_DESCRIPTOR_TYPE) continue;
    const UacScope scope = type == USB_AUDIO_CS_ENDPOINT ? UacScope::Endpoint : UacScope::Streaming;
    if (!NT_SUCCESS(UacCheckDescriptor(m_Version, scope, x, m_Walk.Remaining()).status)) {
      m_bFailed = true;
      return nullptr;
    }
    // Class-specific endpoint descriptors are checked but never returned. Only streaming
    // descriptors reach the caller.
    if (scope == UacScope::Streaming) return x;
  }
  return nullptr;
}
