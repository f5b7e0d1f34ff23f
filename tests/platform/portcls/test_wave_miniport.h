// A wave-cyclic miniport for port-class's own tests: a render filter (streaming pin 0, bridge pin 1,
// one node between them) with automation tables on the filter, pin 0 and the node whose handlers the
// test supplies, and a stream that keeps a plain buffer and a position the test moves.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/portcls/host.h"

namespace qm::portcls_test {

// Pool tag for every allocation the test objects make, both the miniport in TestSubdevice and each
// stream in NewStream.
inline constexpr ULONG kTestTag = PoolTag("Mini");
// Property set carried by each of the three automation tables, with item ids 1 and 2.
inline constexpr GUID kTestSet = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
// Event set of the single event item (id 7) that all three tables share.
inline constexpr GUID kTestEventSet = {0x66666666, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// 48 kHz, 16-bit stereo.
inline KSDATAFORMAT_WAVEFORMATEXTENSIBLE TestFormat() {
  // The struct is value-initialised, so fields not set below are zero. FormatSize is the size of
  // the whole extensible struct, the same length DataRangeIntersection reports and copies.
  // SampleSize 4 is one frame: 2 channels of 2 bytes.
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
  f.DataFormat.FormatSize = sizeof f;
  f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  f.WaveFormatExt = qm::portcls::MakeWaveFormat(48000, 16, 2);
  f.WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.WaveFormatExt.Format.cbSize = WAVEFORMATEXTENSIBLE_EXTRA;
  f.WaveFormatExt.Samples.wValidBitsPerSample = 16;
  f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  f.DataFormat.SampleSize = 4;
  return f;
}

// A client's audio range for exactly the test format.
inline KSDATARANGE_AUDIO TestRange(ULONG rate = 48000) {
  // Every range sets rate minimum equal to maximum. Only the default 48000 passes
  // DataRangeIntersection, which checks MaximumSampleFrequency == 48000, so TestRange(44100)
  // yields STATUS_NO_MATCH.
  KSDATARANGE_AUDIO r{};
  r.DataRange.FormatSize = sizeof r;
  r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  r.MaximumChannels = 2;
  r.MinimumBitsPerSample = r.MaximumBitsPerSample = 16;
  r.MinimumSampleFrequency = r.MaximumSampleFrequency = rate;
  return r;
}

// The stream: a buffer of 50 ms, a position the test sets, the states it was given.
class CTestStream : public IMiniportWaveCyclicStream, public IDmaChannel, public CUnknown {
 public:
  // Passing nullptr as outer, as NewStream does, gives a stream that owns its own reference count.
  explicit CTestStream(PUNKNOWN outer) : CUnknown(outer) { KeInitializeSpinLock(&lock); }
  // Releases the service group that NewStream created for this stream. Counts each destruction so
  // a test can check every stream was freed.
  ~CTestStream() override {
    if (serviceGroup) serviceGroup->Release();
    ++destroyed;
  }
  DECLARE_STD_UNKNOWN()
  NTSTATUS SetFormat(PKSDATAFORMAT) override { return STATUS_SUCCESS; }
  // Reports a framing of 1920 bytes (10 ms at 48000 frames of 4 bytes) and accepts the requested
  // interval unchanged.
  ULONG SetNotificationFreq(ULONG interval, PULONG framing) override {
    *framing = 1920;
    return interval;
  }
  // Records every state in call order and fails only the state equal to failState. The default -1
  // matches no real KSSTATE.
  NTSTATUS SetState(KSSTATE state) override {
    states.push_back(state);
    return state == failState ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
  }
  // Reports whatever the test last wrote into position; nothing here advances it.
  NTSTATUS GetPosition(PULONG p) override {
    *p = position;
    return STATUS_SUCCESS;
  }
  NTSTATUS NormalizePhysicalPosition(LONGLONG*) override { return STATUS_SUCCESS; }
  void Silence(PVOID at, ULONG count) override { std::memset(at, 0, count); }
  NTSTATUS AllocateBuffer(ULONG, PHYSICAL_ADDRESS*) override { return STATUS_SUCCESS; }
  void FreeBuffer() override {}
  // Every size query reports the fixed 9600-byte buffer. AllocateBuffer and SetBufferSize do
  // nothing, so the size can never change.
  ULONG TransferCount() override { return sizeof buffer; }
  ULONG MaximumBufferSize() override { return sizeof buffer; }
  ULONG AllocatedBufferSize() override { return sizeof buffer; }
  ULONG BufferSize() override { return sizeof buffer; }
  void SetBufferSize(ULONG) override {}
  PVOID SystemAddress() override { return buffer; }
  PHYSICAL_ADDRESS PhysicalAddress() override { return PHYSICAL_ADDRESS{}; }
  PADAPTER_OBJECT GetAdapterObject() override { return nullptr; }
  // Fails the test unless called at DISPATCH_LEVEL and unless the copy lies wholly inside buffer.
  void CopyTo(PVOID destination, PVOID source, ULONG count) override {
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_GE(static_cast<UCHAR*>(destination), buffer);
    EXPECT_LE(static_cast<UCHAR*>(destination) + count, buffer + sizeof buffer);
    std::memcpy(destination, source, count);
  }
  // Only the IRQL is checked here; the source range is not compared against buffer.
  void CopyFrom(PVOID destination, PVOID source, ULONG count) override {
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    std::memcpy(destination, source, count);
  }

  // 9600 bytes is 50 ms: 48000 frames/s × 4 bytes × 0.05 s.
  UCHAR buffer[9600] = {};
  ULONG position = 0;
  KSSTATE failState = static_cast<KSSTATE>(-1);
  std::vector<KSSTATE> states;
  PSERVICEGROUP serviceGroup = nullptr;
  KSPIN_LOCK lock = 0;
  // Shared by all streams and never reset here, so tests compare its value before and after.
  static inline int destroyed = 0;
};

// IUnknown and IMiniportWaveCyclicStream both resolve through the stream base, and IDmaChannel
// through its own base. That lets the one object serve as both the stream and the DMA channel
// handed out by NewStream. Any other id falls to CUnknown.
inline NTSTATUS CTestStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IMiniportWaveCyclicStream))
    return AnswerInterface(object, static_cast<IMiniportWaveCyclicStream*>(this));
  if (IsEqualGUIDAligned(iid, IID_IDmaChannel)) return AnswerInterface(object, static_cast<IDmaChannel*>(this));
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

using PropertyFunction = std::function<NTSTATUS(PCPROPERTY_REQUEST*)>;
using EventFunction = std::function<NTSTATUS(PCEVENT_REQUEST*)>;

// The miniport; its handlers call the test's functions (one per target: filter, pin, node).
class CTestWaveMiniport : public IMiniportWaveCyclic, public CUnknown {
 public:
  // The range arrays, tables and descriptor point into this object's own members, so the
  // description is valid only while the miniport lives. The streaming range is TestRange() widened
  // to 44100–48000 Hz. The bridge range is analog audio with no specifier.
  explicit CTestWaveMiniport(PUNKNOWN outer) : CUnknown(outer) {
    streamingRanges[0] = &streamingRange.DataRange;
    bridgeRanges[0] = &bridgeRange;
    streamingRange = TestRange();
    streamingRange.MinimumSampleFrequency = 44100;
    bridgeRange.FormatSize = sizeof bridgeRange;
    bridgeRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    bridgeRange.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    bridgeRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    // Index t = 0 is the filter's table, 1 belongs to pin 0, and 2 to node 0; the assignments
    // below wire them up. Each table has property ids 1 and 2 and no methods.
    for (int t = 0; t < 3; ++t) {
      items[t][0] = {&kTestSet, 1, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
                     Handler};
      // Id 2 has no basic support of its own: port-class answers it.
      items[t][1] = {&kTestSet, 2, PCPROPERTY_ITEM_FLAG_GET, Handler};
      // Only the address of eventItem is stored, so filling eventItem after the loop still reaches
      // all three tables.
      tables[t] = {sizeof(PCPROPERTY_ITEM), 2, items[t], sizeof(PCMETHOD_ITEM), 0, nullptr, sizeof(PCEVENT_ITEM),
                   1, &eventItem, 0};
    }
    eventItem = {&kTestEventSet, 7, PCEVENT_ITEM_FLAG_ENABLE | PCEVENT_ITEM_FLAG_BASICSUPPORT, EventHandler};
    // Pin 0 is the render sink: data flows in, one instance at a time globally and per filter, and
    // it uses tables[1].
    pins[0].MaxGlobalInstanceCount = pins[0].MaxFilterInstanceCount = 1;
    pins[0].AutomationTable = &tables[1];
    pins[0].KsPinDescriptor = {0, nullptr, 0, nullptr, 1, streamingRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK,
                               &KSCATEGORY_AUDIO, nullptr, {}};
    // Pin 1 is the bridge: outward analog data, no communication, no automation table.
    pins[1].KsPinDescriptor = {0, nullptr, 0, nullptr, 1, bridgeRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE,
                               &KSCATEGORY_AUDIO, nullptr, {}};
    // Only the DAC node carries a table (tables[2]), so node-targeted requests reach Handler only
    // for node 0.
    nodes[0] = {0, &tables[2], &KSNODETYPE_DAC, nullptr};
    nodes[1] = {0, nullptr, &KSNODETYPE_VOLUME, nullptr};
    // Read as from-node, from-pin, to-node, to-pin. The path runs filter pin 0 → node 0 pin 1,
    // node 0 pin 0 → node 1 pin 1, node 1 pin 0 → filter pin 1.
    connections[0] = {PCFILTER_NODE, 0, 0, 1};
    connections[1] = {0, 0, 1, 1};
    connections[2] = {1, 0, PCFILTER_NODE, 1};
    // Filter description: tables[0] for the filter, 2 pins, 2 nodes, 3 connections, and one
    // category.
    descriptor = {0, &tables[0], sizeof(PCPIN_DESCRIPTOR), 2, pins.data(), sizeof(PCNODE_DESCRIPTOR), 2, nodes.data(),
                  3, connections.data(), 1, &KSCATEGORY_AUDIO};
  }
  // Drops the port reference taken in Init.
  ~CTestWaveMiniport() override {
    if (port) port->Release();
    ++destroyed;
  }
  DECLARE_STD_UNKNOWN()

  NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* out) override {
    *out = &descriptor;
    return STATUS_SUCCESS;
  }
  // Counts every call, including failures. Only pin 0 with a client range at least
  // KSDATARANGE_AUDIO in size and a 48000 maximum matches. A match with length 0 is a size query:
  // resultLength is set and STATUS_BUFFER_OVERFLOW is returned. A nonzero length below the struct
  // size is too small. Otherwise TestFormat is copied into result.
  NTSTATUS DataRangeIntersection(ULONG pin, PKSDATARANGE client, PKSDATARANGE, ULONG length, PVOID result,
                                 PULONG resultLength) override {
    ++intersections;
    if (pin != 0 || client->FormatSize < sizeof(KSDATARANGE_AUDIO)) return STATUS_NO_MATCH;
    const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(client);
    if (audio->MaximumSampleFrequency != 48000) return STATUS_NO_MATCH;
    *resultLength = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
    if (length == 0) return STATUS_BUFFER_OVERFLOW;
    if (length < *resultLength) return STATUS_BUFFER_TOO_SMALL;
    const KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = TestFormat();
    std::memcpy(result, &format, sizeof format);
    return STATUS_SUCCESS;
  }
  // Keeps the port, as the driver's miniports do.
  NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC portIn) override {
    port = portIn;
    port->AddRef();
    return STATUS_SUCCESS;
  }
  // The stream is born with one reference. If the service group fails, that reference is dropped
  // and the stream is destroyed. On success, *stream takes the first reference and *dma a second
  // one, since both are the same object. The caller gets its own reference on the group, and the
  // stream keeps one for its destructor.
  NTSTATUS NewStream(IMiniportWaveCyclicStream** stream, PUNKNOWN, POOL_TYPE, ULONG pin, BOOLEAN capture,
                     PKSDATAFORMAT format, IDmaChannel** dma, IServiceGroup** group) override {
    newStreamCapture = capture;
    newStreamFormatSize = format->FormatSize;
    auto* created = new (NonPagedPool, kTestTag) CTestStream(nullptr);
    if (!created) return STATUS_INSUFFICIENT_RESOURCES;
    created->NonDelegatingAddRef();
    NTSTATUS status = PcNewServiceGroup(&created->serviceGroup, nullptr);
    if (!NT_SUCCESS(status)) {
      created->NonDelegatingRelease();
      return status;
    }
    lastStream = created;
    *stream = created;
    *dma = created;
    created->NonDelegatingAddRef();
    *group = created->serviceGroup;
    (*group)->AddRef();
    return STATUS_SUCCESS;
  }

  // MajorTarget arrives as an IMiniport; it is cast down through IMiniportWaveCyclic to reach this
  // class, matching how NonDelegatingQueryInterface hands it out. The request and its instance
  // bytes are recorded before the test's function runs. With no function set, the answer is
  // STATUS_NOT_IMPLEMENTED.
  static NTSTATUS Handler(PCPROPERTY_REQUEST* request) {
    auto* self = static_cast<CTestWaveMiniport*>(static_cast<IMiniportWaveCyclic*>(static_cast<IMiniport*>(request->MajorTarget)));
    self->lastRequest = *request;
    self->lastInstance.assign(static_cast<const UCHAR*>(request->Instance),
                              static_cast<const UCHAR*>(request->Instance) + request->InstanceSize);
    return self->property ? self->property(request) : STATUS_NOT_IMPLEMENTED;
  }
  // Records the verb and node of every call. Only an ADD with addEvents set puts the entry on the
  // port's event list; setting addEvents false leaves it off. eventStatus is returned for every
  // verb.
  static NTSTATUS EventHandler(PCEVENT_REQUEST* request) {
    auto* self = static_cast<CTestWaveMiniport*>(static_cast<IMiniportWaveCyclic*>(static_cast<IMiniport*>(request->MajorTarget)));
    self->eventVerbs.push_back(request->Verb);
    self->eventNodes.push_back(request->Node);
    if (request->Verb == PCEVENT_VERB_ADD && self->addEvents) {
      PVOID events = nullptr;
      self->port->QueryInterface(IID_IPortEvents, &events);
      static_cast<PPORTEVENTS>(events)->AddEventToEventList(request->EventEntry);
      static_cast<PPORTEVENTS>(events)->Release();
    }
    return self->eventStatus;
  }

  PPORTWAVECYCLIC port = nullptr;
  // Left empty, Handler answers every property with STATUS_NOT_IMPLEMENTED.
  PropertyFunction property;
  PCPROPERTY_REQUEST lastRequest{};
  std::vector<UCHAR> lastInstance;
  bool addEvents = true;
  NTSTATUS eventStatus = STATUS_SUCCESS;
  std::vector<ULONG> eventVerbs;
  std::vector<ULONG> eventNodes;
  int intersections = 0;
  BOOLEAN newStreamCapture = FALSE;
  ULONG newStreamFormatSize = 0;
  // Never cleared, so it still points at a stream after CTestStream::destroyed shows it gone.
  CTestStream* lastStream = nullptr;  // not counted
  KSDATARANGE_AUDIO streamingRange{};
  KSDATARANGE bridgeRange{};
  PKSDATARANGE streamingRanges[1] = {};
  PKSDATARANGE bridgeRanges[1] = {};
  PCPROPERTY_ITEM items[3][2] = {};
  PCAUTOMATION_TABLE tables[3] = {};
  PCEVENT_ITEM eventItem{};
  std::array<PCPIN_DESCRIPTOR, 2> pins{};
  std::array<PCNODE_DESCRIPTOR, 2> nodes{};
  std::array<PCCONNECTION_DESCRIPTOR, 3> connections{};
  PCFILTER_DESCRIPTOR descriptor{};
  static inline int destroyed = 0;
};

// IMiniport is answered with the IMiniportWaveCyclic pointer, which is what lets Handler and
// EventHandler cast MajorTarget back to this class.
inline NTSTATUS CTestWaveMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IMiniport) ||
      IsEqualGUIDAligned(iid, IID_IMiniportWaveCyclic))
    return AnswerInterface(object, static_cast<IMiniportWaveCyclic*>(this));
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

// A registered subdevice "Wave" of the test miniport on a bare device, for one test.
class TestSubdevice {
 public:
  // The miniport starts with one reference, which is dropped only after Init and registration.
  // Until then nothing else may hold it.
  TestSubdevice() {
    miniport_ = new (NonPagedPool, kTestTag) CTestWaveMiniport(nullptr);
    miniport_->NonDelegatingAddRef();
    EXPECT_EQ(PcNewPort(&port_, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    EXPECT_EQ(port_->Init(&device_, nullptr, static_cast<IMiniportWaveCyclic*>(miniport_), nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(PcRegisterSubdevice(&device_, u"Wave", port_), STATUS_SUCCESS);
    static_cast<IMiniportWaveCyclic*>(miniport_)->Release();  // the port holds it
  }
  // Safe to run after an explicit Unregister, because Unregister returns at once when port_ is
  // null.
  ~TestSubdevice() { Unregister(); }
  TestSubdevice(const TestSubdevice&) = delete;
  TestSubdevice& operator=(const TestSubdevice&) = delete;

  // Unregisters the subdevice from device_ and then drops this object's port reference. Afterwards
  // miniport() may point at freed memory.
  void Unregister() {
    if (!port_) return;
    PVOID out = nullptr;
    port_->QueryInterface(IID_IUnregisterSubdevice, &out);
    auto* unregister = static_cast<PUNREGISTERSUBDEVICE>(out);
    unregister->UnregisterSubdevice(&device_, port_);
    unregister->Release();
    port_->Release();  // the miniport's reference is all that is left: both go
    port_ = nullptr;
  }
  CTestWaveMiniport* miniport() const { return miniport_; }
  PDEVICE_OBJECT device() { return &device_; }

 private:
  // The port is registered against this member's address, which is why copying is deleted.
  DEVICE_OBJECT device_{};
  PPORT port_ = nullptr;
  CTestWaveMiniport* miniport_ = nullptr;  // valid while the port lives
};

}  // namespace qm::portcls_test
