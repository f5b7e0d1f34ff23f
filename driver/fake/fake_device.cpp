/*
 * Builds a fake audio device from a FakeDeviceSpec the way a device class builds one from
 * descriptors. InitDeviceSpecific sizes the entity table, then calls BuildNode once per spec node,
 * using the spec index as the node id. It then wires type selectors to their upstream channel-mode
 * nodes and finally calls BuildEngine per engine, which looks its nodes up by id. Device-backed
 * nodes sit over counted CFakeEntity objects that m_Entities owns until destruction, while nodes
 * and engines go into the device's own lists. RegisterEngines and the test accessors read back
 * what was built.
 */
#include "driver/fake/fake_device.h"

#include "driver/fake/fake_usb_stream.h"

#include "driver/new_object.h"
#include "driver/process_nodes.h"

namespace {

// Maps a node kind to the feature-unit control selector used when the spec leaves control at 0;
// kinds without a feature-unit control (terminals, selectors, mixers, clocks, type selectors, chip
// switches) yield 0.
ULONG KindControl(ULONG kind) {
  switch (kind) {
    case NodeKindMute: return FU_MUTE_CONTROL;
    case NodeKindVolume: return FU_VOLUME_CONTROL;
    case NodeKindBass: return FU_BASS_CONTROL;
    case NodeKindMid: return FU_MID_CONTROL;
    case NodeKindTreble: return FU_TREBLE_CONTROL;
    case NodeKindAgc: return FU_AGC_CONTROL;
    case NodeKindLoudness: return FU_LOUDNESS_CONTROL;
    case NodeKindInputGainPad: return FU_INPUT_GAIN_PAD_CONTROL;
    case NodeKindVendorSwitch: return FU_VENDOR_SWITCH_CONTROL;
    case NodeKindEffect: return FU_VENDOR_EFFECT_CONTROL_1;
    default: return 0;
  }
}

// Switch kinds get a control with no range: NewEntity passes no maximum, minimum or step for them.
bool IsSwitchKind(ULONG kind) {
  return kind == NodeKindMute || kind == NodeKindAgc || kind == NodeKindLoudness || kind == NodeKindVendorSwitch ||
         kind == NodeKindChipSwitch;
}

// Level kinds carry a range in 1/65536 dB, so NewEntity passes maximum, minimum and step through
// to the entity's control.
bool IsLevelKind(ULONG kind) {
  return kind == NodeKindVolume || kind == NodeKindInputGainPad || kind == NodeKindBass || kind == NodeKindMid ||
         kind == NodeKindTreble;
}

// Allocates from nonpaged pool under the device tag; a null result is caught by the add helper in
// BuildNode as STATUS_INSUFFICIENT_RESOURCES.
template <class T, class... Args>
T* New(Args&&... args) {
  return NewCountedObject<T>(NonPagedPool, FAKE_DEVICE_TAG, std::forward<Args>(args)...);
}

}  // namespace

// Example: FakeFormat(48000, 16, 2) gives block align 2*16/8 = 4, 192000 bytes per second and
// channel mask 0x3. FakeFormat(48000, 24, 2) gives block align 6 and 288000 bytes per second. Mono
// takes mask 0x4, the front-centre speaker. The valid bits always equal the container bits.
EngineFormat FakeFormat(ULONG rate, USHORT bits, USHORT channels, bool isFloat) {
  EngineFormat format{};
  format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  format.Format.nChannels = channels;
  format.Format.nSamplesPerSec = rate;
  format.Format.nBlockAlign = static_cast<USHORT>(channels * bits / 8);
  format.Format.nAvgBytesPerSec = rate * format.Format.nBlockAlign;
  format.Format.wBitsPerSample = bits;
  format.Format.cbSize = WAVEFORMATEXTENSIBLE_EXTRA;
  format.Samples.wValidBitsPerSample = bits;
  format.dwChannelMask = channels == 1 ? 0x4 : (1u << channels) - 1;
  format.SubFormat = isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
  return format;
}

FakeDeviceSpec FakeHeadsetSpec() {
  // Levels are in 1/65536 dB, so -96 * 65536 = -6291456 is -96 dB, and a step of 256 is 1/256 dB.
  constexpr LONG kMinus96dB = -96 * 65536;
  constexpr LONG kStep = 256;  // 1/256 dB
  FakeDeviceSpec spec;
  // Nodes are appended in order, so each trailing number is the node's id and the value that
  // sources and engine node lists refer to.
  auto node = [&](FakeNodeSpec n) { spec.nodes.push_back(std::move(n)); };
  node({.kind = NodeKindInputTerminal, .types = {StreamTypeStream}});                                   // 0
  node({.kind = NodeKindVolume, .sources = {0}, .backing = FakeBacking::Device, .channels = 2,
        .maximum = 0, .minimum = kMinus96dB, .step = kStep});                                           // 1
  node({.kind = NodeKindMute, .sources = {1}, .backing = FakeBacking::Device});                         // 2
  // The software volume overrides its kind's control with the vendor volume control. Because it is
  // Process-backed but not a mute, BuildNode still gives it an entity and initialises it from that
  // feature unit.
  node({.kind = NodeKindVolume, .sources = {2}, .backing = FakeBacking::Process, .channels = 2,
        .maximum = 0, .minimum = kMinus96dB, .step = kStep, .control = FU_VENDOR_VOLUME_CONTROL});      // 3
  node({.kind = NodeKindOutputTerminal, .sources = {3}, .backing = FakeBacking::Device,
        .types = {StreamTypeSpeaker}, .jacks = {FakeJack(true, 0x00FF00)}});                            // 4
  node({.kind = NodeKindInputTerminal, .backing = FakeBacking::Device, .types = {StreamTypeMic},
        .jacks = {FakeJack(true, 0xFF0000)}});                                                          // 5
  node({.kind = NodeKindMute, .sources = {5}, .backing = FakeBacking::Device});                         // 6
  node({.kind = NodeKindOutputTerminal, .sources = {6}, .types = {StreamTypeStream}});                  // 7
  // The render engine's path is nodes 0 to 4 and the capture engine's is nodes 5 to 7, matching
  // the two chains above.
  spec.engines.push_back({.direction = ENGINE_DIRECTION_RENDER,
                          .formats = {FakeFormat(48000, 16, 2), FakeFormat(48000, 24, 2), FakeFormat(44100, 16, 2)},
                          .nodes = {0, 1, 2, 3, 4}});
  spec.engines.push_back(
      {.direction = ENGINE_DIRECTION_CAPTURE, .formats = {FakeFormat(48000, 16, 1)}, .nodes = {5, 6, 7}});
  return spec;
}

// Drops the reference each entity has held since NewEntity created it; null slots belong to nodes
// built without an entity.
CFakeAudioDevice::~CFakeAudioDevice() {
  for (CFakeEntity* entity : m_Entities)
    if (entity) static_cast<ITopoNode*>(entity)->Release();
}

NTSTATUS CFakeAudioDevice::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  // Only IUacDevice is answered here; every other interface goes to CAudioHal.
  if (IsEqualGUIDAligned(iid, IID_IUacDevice)) return AnswerInterface(object, static_cast<IUacDevice*>(this));
  return CAudioHal::NonDelegatingQueryInterface(iid, object);
}

NTSTATUS NewFakeAudioDevice(PUNKNOWN* unknown, PUNKNOWN outerUnknown, const FakeDeviceSpec& spec) {
  // The out pointer is cleared first, so a failed allocation leaves it null.
  if (!unknown) return STATUS_INVALID_PARAMETER;
  *unknown = nullptr;
  auto* device = new (NonPagedPool, FAKE_DEVICE_TAG) CFakeAudioDevice(outerUnknown, spec);
  if (!device) return STATUS_INSUFFICIENT_RESOURCES;
  return device->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(unknown));
}

// --- Building ---

NTSTATUS CFakeAudioDevice::NewEntity(ULONG nodeId, const FakeNodeSpec& node, CFakeEntity** entity) {
  // The entity's id is the node id plus FAKE_ENTITY_ID_BASE; for example, node 1 gets entity 101.
  auto* fake = NewCountedObject<CFakeEntity>(NonPagedPool, FAKE_ENTITY_TAG, nullptr, FAKE_ENTITY_ID_BASE + nodeId);
  if (!fake) return STATUS_INSUFFICIENT_RESOURCES;
  const ULONG control = node.control ? node.control : KindControl(node.kind);
  if (IsSwitchKind(node.kind) || node.kind == NodeKindEffect) {
    // An effect's switch control always gets one channel, whatever the spec's channel count; the
    // other switches take spec.channels.
    fake->AddControl(control, node.kind == NodeKindEffect ? 1 : node.channels, node.value);
  } else if (IsLevelKind(node.kind)) {
    fake->AddControl(control, node.channels, node.value, node.maximum, node.minimum, node.step);
  } else if (node.kind == NodeKindInputTerminal || node.kind == NodeKindOutputTerminal ||
             node.kind == NodeKindTypeSelect) {
    fake->SetTerminal(node.types, {node.jacks});
  } else if (node.kind == NodeKindSelector) {
    fake->SetInputs(static_cast<ULONG>(node.sources.size()), 1);
  } else if (node.kind == NodeKindMixer) {
    NTSTATUS status = fake->SetSourceCount(static_cast<ULONG>(node.sources.size()));
    if (!NT_SUCCESS(status)) {
      // The entity is not yet in m_Entities, so its creation reference must be dropped here or
      // nothing would release it.
      static_cast<ITopoNode*>(fake)->Release();
      return status;
    }
  } else if (node.kind == NodeKindClock) {
    fake->SetRates(node.rates);
  }
  // The table keeps the creation reference; the pointer handed back through entity is borrowed.
  m_Entities[nodeId] = fake;
  *entity = fake;
  return STATUS_SUCCESS;
}

NTSTATUS CFakeAudioDevice::BuildNode(ULONG id, const FakeNodeSpec& spec) {
  // An entity is skipped for three cases: Plain nodes, Process-backed mutes and chip switches. In
  // those cases entity stays null and the initialisers use in-memory data or the device instead.
  const bool plain = spec.backing == FakeBacking::Plain;
  CFakeEntity* fake = nullptr;
  const bool needsEntity =
      !plain && !(spec.backing == FakeBacking::Process && spec.kind == NodeKindMute) && spec.kind != NodeKindChipSwitch;
  if (needsEntity) {
    NTSTATUS status = NewEntity(id, spec, &fake);
    if (!NT_SUCCESS(status)) return status;
  }
  PTOPONODE entity = fake;
  PDEVICE_OBJECT device = m_pFunctionalDevice;
  const ULONG control = spec.control ? spec.control : KindControl(spec.kind);
  const ULONG source = spec.sources.empty() ? 0 : spec.sources[0];
  const ULONG typeCount = static_cast<ULONG>(spec.types.size());
  const ULONG jackCount = static_cast<ULONG>(spec.jacks.size());
  EndpointInfo identity{};
  // In this class GetEndpointInfo ignores direction and type and always answers m_Spec.endpoint,
  // so every terminal gets the same identity.
  GetEndpointInfo(spec.kind == NodeKindInputTerminal ? ENGINE_DIRECTION_CAPTURE : ENGINE_DIRECTION_RENDER,
                  typeCount ? spec.types[0] : 0, &identity);

  // Creates the node, runs its initialiser and lists it; the list keeps the one reference.
  auto add = [&](auto* node, auto init) -> NTSTATUS {
    // Creates nothing itself: it checks the allocation, runs init, and sets the sources for every
    // kind except selectors and mixers, whose initialisers set them already. It then lists the
    // node and drops the creation reference on both success and failure.
    if (!node) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = init(node);
    PTOPONODE topo = static_cast<ITopoNode*>(node);
    const bool sourcesSet = spec.kind == NodeKindSelector || spec.kind == NodeKindMixer;
    if (NT_SUCCESS(status) && !spec.sources.empty() && !sourcesSet)
      status = topo->SetSources(static_cast<ULONG>(spec.sources.size()), spec.sources.data());
    if (NT_SUCCESS(status)) status = AddNode(topo);
    topo->Release();
    return status;
  };
  auto switchNode = [&](auto* node) {
    // Plain switches take the first source and the channel count; the others are initialised from
    // the entity's feature-unit control.
    return add(node, [&](auto* n) { return plain ? n->Init(source, spec.channels) : n->InitFromFeatureUnit(entity, control, device); });
  };
  auto levelNode = [&](auto* node) {
    return add(node, [&](auto* n) {
      return plain ? n->Init(source, spec.channels, spec.maximum, spec.minimum, spec.step)
                   : n->InitFromFeatureUnit(entity, control, device);
    });
  };
  const ULONG sourceCount = static_cast<ULONG>(spec.sources.size());
  switch (spec.kind) {
    case NodeKindInputTerminal:
      if (plain)
        return add(New<CInputTerminalNodeBase>(nullptr, id),
                   [&](auto* n) { return n->Init(typeCount, spec.types.data(), jackCount, spec.jacks.data()); });
      return add(New<CInputTerminalNode>(nullptr, id), [&](auto* n) { return n->InitFromEntity(entity, &identity); });
    case NodeKindOutputTerminal:
      if (plain)
        return add(New<COutputTerminalNodeBase>(nullptr, id), [&](auto* n) {
          return n->Init(source, typeCount, spec.types.data(), jackCount, spec.jacks.data());
        });
      return add(New<COutputTerminalNode>(nullptr, id, 0), [&](auto* n) { return n->InitFromEntity(entity, &identity); });
    case NodeKindMute:
      // A Process-backed mute has no entity, so it is initialised from the first source and
      // channel count like a plain switch.
      if (spec.backing == FakeBacking::Process)
        return add(New<CProcessMuteNode>(nullptr, id), [&](auto* n) { return n->Init(source, spec.channels); });
      return plain ? switchNode(New<CMuteNodeBase>(nullptr, id)) : switchNode(New<CMuteNode>(nullptr, id));
    case NodeKindAgc:
      return plain ? switchNode(New<CAgcNodeBase>(nullptr, id)) : switchNode(New<CAgcNode>(nullptr, id));
    case NodeKindLoudness:
      return plain ? switchNode(New<CLoudnessNodeBase>(nullptr, id)) : switchNode(New<CLoudnessNode>(nullptr, id));
    case NodeKindVendorSwitch:
      return plain ? switchNode(New<CVendorSwitchNodeBase>(nullptr, id))
                   : switchNode(New<CVendorSwitchNode>(nullptr, id));
    case NodeKindChipSwitch:
      if (plain) return switchNode(New<CChipSwitchNodeBase>(nullptr, id));
      // A device-backed chip switch has no entity; InitStored gets the functional device object
      // instead.
      return add(New<CChipSwitchNode>(nullptr, id),
                 [&](auto* n) { return n->InitStored(source, spec.channels, device); });
    case NodeKindVolume:
      // A Process-backed volume goes through levelNode with plain false, so it is initialised from
      // its entity's control.
      if (spec.backing == FakeBacking::Process) return levelNode(New<CProcessVolumeNode>(nullptr, id));
      return plain ? levelNode(New<CVolumeNodeBase>(nullptr, id)) : levelNode(New<CVolumeNode>(nullptr, id));
    case NodeKindInputGainPad:
      return plain ? levelNode(New<CInputGainPadNodeBase>(nullptr, id))
                   : levelNode(New<CInputGainPadNode>(nullptr, id));
    case NodeKindBass:
      return plain ? levelNode(New<CBassNodeBase>(nullptr, id)) : levelNode(New<CBassNode>(nullptr, id));
    case NodeKindMid:
      return plain ? levelNode(New<CMidNodeBase>(nullptr, id)) : levelNode(New<CMidNode>(nullptr, id));
    case NodeKindTreble:
      return plain ? levelNode(New<CTrebleNodeBase>(nullptr, id)) : levelNode(New<CTrebleNode>(nullptr, id));
    case NodeKindSelector:
      if (plain) return add(New<CSelectorNodeBase>(nullptr, id), [&](auto* n) { return n->SetSources(sourceCount, spec.sources.data()); });
      return add(New<CSelectorNode>(nullptr, id), [&](auto* n) {
        NTSTATUS status = n->InitFromEntity(entity, device);
        return NT_SUCCESS(status) ? n->SetSources(sourceCount, spec.sources.data()) : status;
      });
    case NodeKindMixer:
      if (plain) return add(New<CMixerNodeBase>(nullptr, id), [&](auto* n) { return n->SetSources(sourceCount, spec.sources.data()); });
      return add(New<CMixerNode>(nullptr, id), [&](auto* n) {
        NTSTATUS status = n->InitFromEntity(entity);
        return NT_SUCCESS(status) ? n->SetSources(sourceCount, spec.sources.data()) : status;
      });
    case NodeKindClock:
      if (plain)
        return add(New<CClockNodeBase>(nullptr, id), [&](auto* n) {
          return n->SetSampleRates(static_cast<ULONG>(spec.rates.size()), spec.rates.data());
        });
      return add(New<CClockNode>(nullptr, id), [&](auto* n) { return n->InitFromEntity(entity); });
    case NodeKindTypeSelect:
      if (plain)
        return add(New<CTypeSelectNodeBase>(nullptr, id), [&](auto* n) { return n->Init(source, typeCount, spec.types.data()); });
      return add(New<CTypeSelectNode>(nullptr, id), [&](auto* n) {
        return n->InitFromEntity(entity, device, static_cast<IAdapterCommon*>(this));
      });
    case NodeKindEffect:
      // Device and Process backing both build the processing effect node over the entity's switch
      // control; only Plain builds the in-memory effect.
      if (plain) return add(New<CEffectNode>(nullptr, id, spec.effect), [&](auto* n) { return n->Init(source); });
      return add(New<CProcessEffectNode>(nullptr, id, spec.effect),
                 [&](auto* n) { return n->InitSwitchFromFeatureUnit(entity, control, device); });
    default:
      // Unknown kinds fail the build. For non-plain backing NewEntity has already run, so that
      // entity stays in m_Entities until the destructor.
      return STATUS_INVALID_PARAMETER;
  }
}

void CFakeAudioDevice::AddModeListeners() {
  // As the stream builders of the device classes do: from each type selector's source upstream
  // through the nodes with exactly one source.
  const ULONG limit = GetNodeCount();
  for (ULONG i = 0; i < limit; ++i) {
    PTOPONODE node = nullptr;
    PVOID out = nullptr;
    if (!NT_SUCCESS(GetNode(i, &node)) || node->GetKind() != NodeKindTypeSelect || node->GetSourceCount() == 0 ||
        !NT_SUCCESS(node->QueryInterface(IID_ITopoTypeSelect, &out)))
      continue;
    auto* select = static_cast<ITopoTypeSelect*>(out);
    ULONG type = 0;
    select->GetTerminalType(&type);
    ULONG id = 0;
    ULONG count = 1;
    // Asking for one id reads only the selector's first source, which is where the upstream walk
    // starts.
    node->GetSources(&count, &id);
    PTOPONODE upstream = nullptr;
    for (ULONG steps = 0; steps < limit && NT_SUCCESS(FindNodeById(id, &upstream)) && upstream->GetSourceCount() == 1;
         ++steps) {
      PVOID mode = nullptr;
      if (NT_SUCCESS(upstream->QueryInterface(IID_ITopoChannelMode, &mode))) {
        // Each channel-mode node is first set to the selector's current terminal type, then
        // registered so it hears later changes; the reference taken by QueryInterface is dropped
        // afterwards.
        static_cast<ITopoChannelMode*>(mode)->SetChannelMode(type, nullptr);
        select->AddModeListener(static_cast<ITopoChannelMode*>(mode));
        static_cast<ITopoChannelMode*>(mode)->Release();
      }
      count = 1;
      upstream->GetSources(&count, &id);
    }
    select->Release();
  }
}

NTSTATUS CFakeAudioDevice::BuildEngine(ULONG index, const FakeEngineSpec& spec) {
  // The engine's id is its index in the spec.
  auto* engine = New<CFakeUsbStream>(nullptr, index);
  if (!engine) return STATUS_INSUFFICIENT_RESOURCES;
  // The lower device is set before Init, and any failing step skips the ones after it. Buffers are
  // allocated only once all formats and nodes are in place.
  engine->SetLowerDevice(m_pLowerDevice);
  NTSTATUS status = engine->Init(spec.direction);
  for (size_t f = 0; f < spec.formats.size() && NT_SUCCESS(status); ++f) status = engine->AddFormat(&spec.formats[f]);
  for (size_t n = 0; n < spec.nodes.size() && NT_SUCCESS(status); ++n) {
    PTOPONODE node = nullptr;
    // Nodes are found by id, so they must already be built; InitDeviceSpecific therefore builds
    // the engines last.
    status = FindNodeById(spec.nodes[n], &node);
    if (NT_SUCCESS(status)) status = engine->AddNode(node);
  }
  if (NT_SUCCESS(status)) status = engine->AllocateBuffers();
  if (NT_SUCCESS(status)) status = AddStreamEngine(engine);
  // The creation reference is dropped whatever the status; on success the device's engine list
  // holds the engine.
  static_cast<IStreamEngine*>(engine)->Release();
  return status;
}

NTSTATUS CFakeAudioDevice::InitDeviceSpecific() {
  PAGED_CODE();
  m_EndpointInfo = m_Spec.endpoint;
  // The table is sized to the node count before any BuildNode call, so NewEntity can store by node
  // id.
  m_Entities.assign(m_Spec.nodes.size(), nullptr);
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG id = 0; id < m_Spec.nodes.size() && NT_SUCCESS(status); ++id) status = BuildNode(id, m_Spec.nodes[id]);
  // Mode listeners are wired only when every node was built, and a node failure also skips all the
  // engines.
  if (NT_SUCCESS(status)) AddModeListeners();
  for (ULONG i = 0; i < m_Spec.engines.size() && NT_SUCCESS(status); ++i) status = BuildEngine(i, m_Spec.engines[i]);
  return status;
}

NTSTATUS CFakeAudioDevice::GetEngineInfo(ULONG engineIndex, EndpointInfo* info) {
  if (!info) return STATUS_INVALID_PARAMETER;
  *info = engineIndex < m_Spec.engines.size() ? m_Spec.engines[engineIndex].endpoint : m_Spec.endpoint;
  return STATUS_SUCCESS;
}

NTSTATUS CFakeAudioDevice::GetEndpointInfo(ULONG, ULONG, EndpointInfo* info) {
  if (!info) return STATUS_INVALID_PARAMETER;
  *info = m_Spec.endpoint;
  return STATUS_SUCCESS;
}

// --- IUacDevice ---

NTSTATUS CFakeAudioDevice::RegisterEngines(ULONG) {
  // The call is counted even when the scripted status is a failure.
  ++m_ulRegisterEnginesCalls;
  for (ULONG e = 0; e < GetStreamEngineCount(); ++e) {
    PSTREAMENGINE engine = nullptr;
    GetStreamEngine(e, &engine);
    // Only the first type selector on each engine's node list is looked at; its changed flag is
    // cleared, and the loop breaks whether or not the flag was set.
    for (ULONG n = 0; engine && n < engine->GetNodeCount(); ++n) {
      PTOPONODE node = nullptr;
      PVOID out = nullptr;
      if (!NT_SUCCESS(engine->GetNode(n, &node)) || node->GetKind() != NodeKindTypeSelect ||
          !NT_SUCCESS(node->QueryInterface(IID_ITopoTypeSelect, &out)))
        continue;
      auto* select = static_cast<ITopoTypeSelect*>(out);
      if (select->IsChanged()) select->ClearChanged();
      select->Release();
      break;
    }
  }
  // Returns the status set by SetRegisterEnginesStatus (success by default), independent of the
  // clearing above.
  return m_RegisterEnginesStatus;
}

NTSTATUS CFakeAudioDevice::GetCallbackObject(PCALLBACK_OBJECT* callbackObject) {
  // Only a null out pointer fails; the stored callback object is returned even when it is null.
  if (!callbackObject) return STATUS_UNSUCCESSFUL;
  *callbackObject = m_pCallbackObject;
  return STATUS_SUCCESS;
}

// --- For tests ---

CFakeEntity* CFakeAudioDevice::Entity(ULONG nodeId) {
  // Ids past the spec's node count answer null rather than failing.
  return nodeId < m_Entities.size() ? m_Entities[nodeId] : nullptr;
}

PTOPONODE CFakeAudioDevice::Node(ULONG nodeId) {
  PTOPONODE node = nullptr;
  return NT_SUCCESS(FindNodeById(nodeId, &node)) ? node : nullptr;
}

CStreamEngine* CFakeAudioDevice::Engine(ULONG index) {
  PSTREAMENGINE engine = nullptr;
  return NT_SUCCESS(GetStreamEngine(index, &engine)) ? static_cast<CStreamEngine*>(engine) : nullptr;
}

// The cast holds because every engine this class adds is a CFakeUsbStream made by BuildEngine; a
// null engine stays null.
CFakeUsbStream* CFakeAudioDevice::Stream(ULONG index) { return static_cast<CFakeUsbStream*>(Engine(index)); }
