// The topology filter's property handlers, reached as a client reaches them: through port-class's
// dispatch on the registered filter.
#include "driver/topology_properties.h"

#include <gtest/gtest.h>

#include <array>

#include "driver/audio_hal.h"
#include "driver/miniport_topology.h"
#include "tests/driver/started_device.h"

namespace {

using qm::driver_test::As;
using qm::driver_test::Bytes;
using qm::driver_test::DriverTest;
using qm::driver_test::FilterProperty;
using qm::driver_test::NodeProperty;
using qm::driver_test::PinProperty;
using qm::driver_test::StartedDevice;
using qm::portcls::KsObject;
using qm::portcls::KsReply;

// Short names for the KS property request types passed to NodeProperty, PinProperty and
// FilterProperty.
constexpr ULONG GET = KSPROPERTY_TYPE_GET;
constexpr ULONG SET = KSPROPERTY_TYPE_SET;
constexpr ULONG BASIC = KSPROPERTY_TYPE_BASICSUPPORT;
// The identity returned by CTableNode and given to the effect in CDevSpecificHal.
constexpr GUID kTableIdentity = {0xCAFE0001, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

class PropertyTest : public DriverTest {
 protected:
  // Starts a device from a fake spec and opens its "GlobalTopo" filter. Every property in these
  // tests goes to that filter.
  void Start(const FakeDeviceSpec& spec) {
    started_.reset(new StartedDevice(&device_, spec));
    ASSERT_EQ(started_->status(), STATUS_SUCCESS);
    filter_ = started_->Open(u"GlobalTopo");
  }
  // The same steps, but for a caller-built adapter instead of a spec.
  void Start(PUNKNOWN adapter) {
    started_.reset(new StartedDevice(&device_, adapter));
    ASSERT_EQ(started_->status(), STATUS_SUCCESS);
    filter_ = started_->Open(u"GlobalTopo");
  }
  // The filter is closed while its device still exists. The device is then torn down, and the base
  // fixture runs last.
  void TearDown() override {
    qm::portcls::KsClose(filter_);
    started_.reset();
    DriverTest::TearDown();
  }
  // value carries the data both ways: it is sent for SET and overwritten for GET.
  KsReply Send(const Bytes& property, Bytes& value) { return qm::portcls::KsProperty(filter_, property, value); }
  // A value of the size, sent or received.
  KsReply Send(const Bytes& property, size_t size, Bytes* value = nullptr) {
    // A zero-filled buffer of size bytes. A size of 0 probes for the required length.
    Bytes buffer(size);
    KsReply reply = Send(property, buffer);
    if (value) *value = buffer;
    return reply;
  }
  // Sends one 4-byte ULONG as the value.
  KsReply SendWord(const Bytes& property, ULONG word) {
    Bytes value = qm::driver_test::BytesOf(word);
    return Send(property, value);
  }

  std::unique_ptr<StartedDevice> started_;
  KsObject* filter_ = nullptr;
};

// The headset: KS nodes volume (software, node 3) 0, mute 1, volume 2, and the microphone's mute 3.
TEST_F(PropertyTest, LevelsTheirBasicSupportAndTheirEvent) {
  Start(FakeHeadsetSpec());
  const PCFILTER_DESCRIPTOR* d = started_->topologyDescriptor();
  ULONG volume = 0;
  // Finds the first volume node by its KS node index in the registered descriptor.
  for (; volume < d->NodeCount && *d->Nodes[volume].Type != KSNODETYPE_VOLUME; ++volume) {}
  ASSERT_LT(volume, d->NodeCount);

  // Levels are in 1/65536 dB, so -6 × 65536 is -6 dB.
  const Bytes level = NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, SET, volume, {1});
  EXPECT_EQ(SendWord(level, static_cast<ULONG>(-6 * 65536)).status, STATUS_SUCCESS);
  Bytes value;
  KsReply reply = Send(NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, GET, volume, {1}), 4, &value);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.information, 4u);
  EXPECT_EQ(As<LONG>(value), -6 * 65536);
  // Sizes that cannot hold a level, or no channel.
  EXPECT_EQ(Send(NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, GET, volume, {1}), 2).status,
            STATUS_INVALID_PARAMETER);
  // A request with no channel in its instance is refused.
  EXPECT_EQ(Send(NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, GET, volume), 4).status,
            STATUS_INVALID_PARAMETER);
  // The volume node's table has no bass item, so the lookup fails with not-found rather than
  // invalid parameter.
  EXPECT_EQ(Send(NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_BASS, GET, volume, {0}), 4).status, STATUS_NOT_FOUND)
      << "a volume node's table has no bass";

  // Basic support of the two-channel volume: the full reply is 56 + 16 × 2 bytes.
  const Bytes basic = NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, BASIC, volume, {0});
  // At size 0 the required length is reported as 88: 40 for the description, 16 for the members
  // header and 16 for each of the two channels.
  reply = Send(basic, 0);
  EXPECT_EQ(reply.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(reply.information, 88u);
  // A 4-byte buffer returns only the access flags: basic support 0x200, plus get 1 and set 2.
  reply = Send(basic, 4, &value);
  EXPECT_EQ(reply.information, 4u);
  EXPECT_EQ(As<ULONG>(value), 0x203u);
  // A 40-byte buffer gets only the description, whose DescriptionSize still states 88.
  reply = Send(basic, 40, &value);
  EXPECT_EQ(reply.information, 40u) << "the description alone";
  auto description = As<KSPROPERTY_DESCRIPTION>(value);
  EXPECT_EQ(description.AccessFlags, 0x203u);
  EXPECT_EQ(description.DescriptionSize, 88u);
  EXPECT_EQ(description.PropTypeSet.Set, KSPROPTYPESETID_General);
  EXPECT_EQ(description.PropTypeSet.Id, VT_I4);
  EXPECT_EQ(description.MembersListCount, 1u);
  reply = Send(basic, 88, &value);
  ASSERT_EQ(reply.information, 88u);
  // The header sits at byte 40, and the steppings at 56 and 72.
  auto header = As<KSPROPERTY_MEMBERSHEADER>(value, 40);
  EXPECT_EQ(header.MembersFlags, KSPROPERTY_MEMBER_STEPPEDRANGES);
  EXPECT_EQ(header.MembersSize, 16u);
  EXPECT_EQ(header.MembersCount, 2u);
  EXPECT_EQ(header.Flags, KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL);
  for (int channel = 0; channel < 2; ++channel) {
    auto stepping = As<KSPROPERTY_STEPPING_LONG>(value, 56 + 16 * channel);
    // Each channel steps by 1/256 dB between -96 dB and 0 dB.
    EXPECT_EQ(stepping.SteppingDelta, 256u);
    EXPECT_EQ(stepping.Bounds.SignedMinimum, -96 * 65536);
    EXPECT_EQ(stepping.Bounds.SignedMaximum, 0);
  }

  // The private level raises the control-change event; the standard one does not.
  KEVENT signal;
  // A notification event is enabled for control changes on the volume node, so any raised change
  // stays visible as its state.
  KeInitializeEvent(&signal, NotificationEvent, FALSE);
  KSEVENTDATA data{};
  data.NotificationType = KSEVENTF_EVENT_OBJECT;
  data.EventObject.Event = &signal;
  KSE_NODE event{};
  event.Event = {{{KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY}}};
  event.NodeId = volume;
  ASSERT_EQ(qm::portcls::KsEnableEvent(filter_, qm::driver_test::BytesOf(event), &data).status, STATUS_SUCCESS);
  // The standard level set leaves the event unsignalled. The private level set below signals it.
  EXPECT_EQ(SendWord(level, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&signal), 0);
  EXPECT_EQ(SendWord(NodeProperty(KSPROPSETID_PrivateDriver, PRIVATE_LEVEL, SET, volume, {0}), 0).status, STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&signal), 1);
}

// Calls the handler directly, bypassing dispatch, to check its own guards.
TEST_F(PropertyTest, ANodeIdAtTheNodeCountIsRefusedByTheHandler) {
  Start(FakeHeadsetSpec());
  CMiniportTopology* miniport = started_->topology();
  const PCPROPERTY_ITEM item = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, GET, PropertyHandlerLevel};
  ULONG channel = 0;
  LONG value = 0;
  // Node is set to NodeCount, one past the last valid id.
  PCPROPERTY_REQUEST request{static_cast<IMiniportTopology*>(miniport), nullptr, miniport->NodeCount(), &item, GET,
                             sizeof channel, &channel, sizeof value, &value, nullptr};
  EXPECT_EQ(PropertyHandlerLevel(&request), STATUS_INVALID_PARAMETER);
  // A mute item given to the level handler is refused as well.
  const PCPROPERTY_ITEM wrong = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, GET, PropertyHandlerLevel};
  request.Node = 0;
  request.PropertyItem = &wrong;
  EXPECT_EQ(PropertyHandlerLevel(&request), STATUS_INVALID_PARAMETER) << "a switch id at the level handler";
}

TEST_F(PropertyTest, SwitchesCheckTheirSizesAsLevelsDo) {
  Start(FakeHeadsetSpec());
  const PCFILTER_DESCRIPTOR* d = started_->topologyDescriptor();
  ULONG mute = 0;
  for (; mute < d->NodeCount && *d->Nodes[mute].Type != KSNODETYPE_MUTE; ++mute) {}
  ASSERT_LT(mute, d->NodeCount);
  // 7 is stored as on, so the ULONG read back is 1.
  EXPECT_EQ(SendWord(NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, SET, mute, {0}), 7).status, STATUS_SUCCESS);
  Bytes value;
  KsReply reply = Send(NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, GET, mute, {0}), 4, &value);
  EXPECT_EQ(reply.information, 4u);
  EXPECT_EQ(As<ULONG>(value), 1u) << "any nonzero value is on; the byte is cleared to a ULONG";
  // Buffers of 0 and 2 bytes, both smaller than a ULONG, are refused for get and set alike.
  for (size_t size : {0, 2}) {
    EXPECT_EQ(Send(NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, GET, mute, {0}), size).status,
              STATUS_INVALID_PARAMETER)
        << size;
    EXPECT_EQ(Send(NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, SET, mute, {0}), size).status,
              STATUS_INVALID_PARAMETER)
        << size;
  }
  EXPECT_EQ(Send(NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, GET, mute, {5}), 4).status,
            STATUS_INVALID_PARAMETER)
      << "a channel the node does not have";
  // One channel gives 72 bytes: 40 + 16 + 16. The switch is typed VT_BOOL, with step 1 between 0
  // and 1.
  reply = Send(NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, BASIC, mute, {0}), 72, &value);
  ASSERT_EQ(reply.information, 72u) << "one channel";
  EXPECT_EQ(As<KSPROPERTY_DESCRIPTION>(value).PropTypeSet.Id, VT_BOOL);
  auto stepping = As<KSPROPERTY_STEPPING_LONG>(value, 56);
  EXPECT_EQ(stepping.SteppingDelta, 1u);
  EXPECT_EQ(stepping.Bounds.SignedMinimum, 0);
  EXPECT_EQ(stepping.Bounds.SignedMaximum, 1);
}

// Two nodes: a streaming input terminal, and a headphone output terminal sourced from it that
// carries a green and a pink jack. KS pin 1 is the one with the jacks.
FakeDeviceSpec TwoJackSpec() {
  FakeDeviceSpec spec;
  JackRecord green = FakeJack(true, 0x00FF00);
  JackRecord pink = FakeJack(false, 0xFF00FF);
  pink.Reserved = 1;  // presence is not detected
  spec.nodes.push_back({.kind = NodeKindInputTerminal, .types = {StreamTypeStream}});
  spec.nodes.push_back({.kind = NodeKindOutputTerminal, .sources = {0}, .backing = FakeBacking::Device,
                        .types = {StreamTypeHeadphones}, .jacks = {green, pink}});
  return spec;
}

TEST_F(PropertyTest, JackDescriptionsOfAPin) {
  Start(TwoJackSpec());
  const Bytes description = PinProperty(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, GET, 1);
  const Bytes description2 = PinProperty(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, GET, 1);
  // The size-0 probe reports 64: an 8-byte KSMULTIPLE_ITEM followed by two 28-byte jack
  // descriptions, at bytes 8 and 36.
  KsReply reply = Send(description, 0);
  EXPECT_EQ(reply.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(reply.information, 64u);
  // DESCRIPTION2 needs 8 + 2 × 8 = 24 bytes.
  reply = Send(description2, 0);
  EXPECT_EQ(reply.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(reply.information, 24u);
  // A buffer short by one byte gets a different status from the zero-size probe.
  EXPECT_EQ(Send(description, 63).status, STATUS_BUFFER_TOO_SMALL);

  Bytes value;
  reply = Send(description, 64, &value);
  ASSERT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(As<KSMULTIPLE_ITEM>(value).Size, 64u);
  EXPECT_EQ(As<KSMULTIPLE_ITEM>(value).Count, 2u);
  auto green = As<KSJACK_DESCRIPTION>(value, 8);
  auto pink = As<KSJACK_DESCRIPTION>(value, 36);
  EXPECT_EQ(green.Color, 0x00FF00u);
  EXPECT_EQ(green.IsConnected, 1);
  EXPECT_EQ(green.ChannelMapping, 3u);
  EXPECT_EQ(pink.Color, 0xFF00FFu);
  EXPECT_EQ(pink.IsConnected, 0);
  reply = Send(description2, 24, &value);
  ASSERT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(As<KSJACK_DESCRIPTION2>(value, 8).JackCapabilities, JACKDESC2_PRESENCE_DETECT_CAPABILITY);
  EXPECT_EQ(As<KSJACK_DESCRIPTION2>(value, 16).JackCapabilities, 0u);

  // The private set's jack property gives the same reply.
  Bytes same;
  // Both replies are compared byte for byte.
  Send(PinProperty(KSPROPSETID_PrivateDriver, PRIVATE_JACK, GET, 1), 64, &same);
  Send(description, 64, &value);
  EXPECT_EQ(same, value);

  // A pin without jacks, a pin that does not exist and a request with no pin are all refused the
  // same way.
  EXPECT_EQ(Send(PinProperty(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, GET, 0), 64).status,
            STATUS_INVALID_DEVICE_REQUEST)
      << "a pin without jacks";
  EXPECT_EQ(Send(PinProperty(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, GET, 2), 64).status,
            STATUS_INVALID_DEVICE_REQUEST)
      << "no such pin";
  EXPECT_EQ(Send(FilterProperty(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, GET), 64).status,
            STATUS_INVALID_DEVICE_REQUEST)
      << "no pin in the request";
  const Bytes basic = PinProperty(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, BASIC, 1);
  // For basic support, a buffer under 4 bytes is refused with information 0.
  reply = Send(basic, 2);
  EXPECT_EQ(reply.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(reply.information, 0u);
  reply = Send(basic, 4, &value);
  EXPECT_EQ(As<ULONG>(value), 0x201u);
  // 48 bytes returns only the 40-byte description, with no member lists and a null type set.
  reply = Send(basic, 48, &value);
  EXPECT_EQ(reply.information, 40u);
  EXPECT_EQ(As<KSPROPERTY_DESCRIPTION>(value).PropTypeSet.Set, GUID_NULL);
}

TEST_F(PropertyTest, TheFilterAnswersItsVersionAndPinIdentities) {
  FakeDeviceSpec spec = TwoJackSpec();
  spec.endpoint.CapabilityFlags = 0x1234;
  Start(spec);
  Bytes value;
  // An 8-byte buffer is offered, and 4 bytes are written.
  KsReply reply = Send(FilterProperty(KSPROPSETID_PrivateDriver, PRIVATE_DRIVER_VERSION, GET), 8, &value);
  EXPECT_EQ(reply.information, 4u);
  EXPECT_EQ(As<ULONG>(value), PRIVATE_DRIVER_VERSION_VALUE);
  EXPECT_EQ(Send(FilterProperty(KSPROPSETID_PrivateDriver, PRIVATE_DRIVER_VERSION, GET), 2).status,
            STATUS_INVALID_PARAMETER);

  // Identity item 1 on pin 1 needs 32 bytes. A 40-byte buffer still receives 32.
  const Bytes identity = PinProperty(KSPROPSETID_PinIdentity, 1, GET, 1);
  reply = Send(identity, 0);
  EXPECT_EQ(reply.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(reply.information, 32u);
  EXPECT_EQ(Send(identity, 31).status, STATUS_BUFFER_TOO_SMALL);
  reply = Send(identity, 40, &value);
  EXPECT_EQ(reply.information, 32u);
  EXPECT_EQ(As<EndpointInfo>(value).CapabilityFlags, 0x1234u) << "the terminal's endpoint description";
}

// --- Device-specific nodes ---

// A kind-20 node: an eight-entry table with an identity and item descriptions.
class CTableNode : public IDeviceSpecificNode20, public CTopoNode {
 public:
  // Kind 20 is passed to CTopoNode, which is what routes kind-20 properties to this node.
  CTableNode(PUNKNOWN outer, ULONG id) : CTopoNode(outer, id, 20) {}
  DECLARE_STD_UNKNOWN()
  NTSTATUS GetIdentity(GUID* identity) override {
    *identity = kTableIdentity;
    return STATUS_SUCCESS;
  }
  NTSTATUS GetTableLength(PULONG length) override {
    *length = 8;
    return STATUS_SUCCESS;
  }
  // No bounds are checked here. The range tests rely on the property handler holding first + count
  // within the length of 8.
  NTSTATUS GetTable(ULONG first, ULONG count, PULONG values) override {
    std::memcpy(values, table + first, count * sizeof(ULONG));
    return STATUS_SUCCESS;
  }
  NTSTATUS SetTable(ULONG first, ULONG count, const ULONG* values) override {
    // writes counts only the sets that reach the node, so refused requests can be shown to stop
    // earlier.
    ++writes;
    std::memcpy(table + first, values, count * sizeof(ULONG));
    return STATUS_SUCCESS;
  }
  // Echoes the index and fills the other two outputs with the fixed values 20 and 21.
  NTSTATUS GetItemDescription(ULONG index, PULONG a, PULONG b, PULONG c) override {
    *a = index;
    *b = 20;
    *c = 21;
    return STATUS_SUCCESS;
  }
  ULONG table[8] = {10, 11, 12, 13, 14, 15, 16, 17};
  int writes = 0;
};

// Answers the kind-20 interface and leaves every other id to CTopoNode.
NTSTATUS CTableNode::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IDeviceSpecificNode20))
    return AnswerInterface(object, static_cast<IDeviceSpecificNode20*>(this));
  return CTopoNode::NonDelegatingQueryInterface(iid, object);
}

// A device of a streaming terminal, the kind-20 node, an effect and a type selector before a speaker.
class CDevSpecificHal : public CAudioHal {
 public:
  explicit CDevSpecificHal(PUNKNOWN outer) : CAudioHal(outer) {}
  // Builds five nodes in order: input terminal, table, effect, type selector and output terminal.
  // Each one's first Init or source argument names the node before it. Only the middle three
  // become KS nodes.
  NTSTATUS InitDeviceSpecific() override {
    const ULONG stream = StreamTypeStream;
    const ULONG outputs[] = {StreamTypeSpeaker, StreamTypeHeadphones};
    auto* in = NewCountedObject<CInputTerminalNodeBase>(NonPagedPool, PoolTag("Test"), nullptr, 0);
    in->Init(1, &stream, 0, nullptr);
    table = NewCountedObject<CTableNode>(NonPagedPool, PoolTag("Test"), nullptr, 1);
    table->SetSources(1, std::array<ULONG, 1>{0}.data());
    auto* effect = NewCountedObject<CEffectNode>(NonPagedPool, PoolTag("Test"), nullptr, 2, kTableIdentity);
    effect->Init(1);
    auto* select = NewCountedObject<CTypeSelectNodeBase>(NonPagedPool, PoolTag("Test"), nullptr, 3);
    select->Init(2, 2, outputs);
    auto* out = NewCountedObject<COutputTerminalNodeBase>(NonPagedPool, PoolTag("Test"), nullptr, 4);
    out->Init(3, 1, outputs, 0, nullptr);
    // The node list takes its own reference, so the creation reference is dropped right after
    // AddNode.
    for (ITopoNode* node : std::initializer_list<ITopoNode*>{in, table, effect, select, out}) {
      AddNode(node);
      node->Release();
    }
    return STATUS_SUCCESS;
  }
  CTableNode* table = nullptr;  // the node list holds it
};

class DevSpecificTest : public PropertyTest {
 protected:
  void SetUp() override {
    PropertyTest::SetUp();
    // The HAL is passed as its IAdapterCommon base, so the device starts from these nodes instead
    // of from a spec.
    hal_ = NewCountedObject<CDevSpecificHal>(NonPagedPool, PoolTag("Test"), nullptr);
    Start(static_cast<PUNKNOWN>(static_cast<IAdapterCommon*>(hal_)));
  }
  // KS nodes: type selector 0, effect 1, table 2.
  CDevSpecificHal* hal_ = nullptr;
};

TEST_F(DevSpecificTest, AKind20TableIsReadAndWrittenWithinItsLength) {
  const ULONG node = 2;
  Bytes value;
  // Item 4 reads count 3 from first 2. The reply is 8 + 3 × 4 = 20 bytes, with values from byte 8,
  // so table[2] = 12 is at byte 8 and table[4] = 14 at byte 16.
  KsReply reply = Send(NodeProperty(KSPROPSETID_Kind20Table, 4, GET, node, {2, 3}), 20, &value);
  ASSERT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.information, 20u);
  EXPECT_EQ(As<ULONG>(value, 8), 12u);
  EXPECT_EQ(As<ULONG>(value, 16), 14u);
  // 6 + 3 = 9 runs past the 8-entry table.
  EXPECT_EQ(Send(NodeProperty(KSPROPSETID_Kind20Table, 4, GET, node, {6, 3}), 20).status, STATUS_INVALID_PARAMETER)
      << "a read past the table";
  // 1 + 0xFFFFFFFF wraps to 0 in 32 bits, so a plain sum comparison would pass it.
  EXPECT_EQ(Send(NodeProperty(KSPROPSETID_Kind20Table, 4, GET, node, {1, 0xFFFFFFFF}), 20).status,
            STATUS_INVALID_PARAMETER)
      << "a count that wraps";

  Bytes none;
  // Item 3 carries first, count and the values in the instance, so the value buffer is empty.
  EXPECT_EQ(Send(NodeProperty(KSPROPSETID_Kind20Table, 3, SET, node, {4, 2, 40, 41}), none).status, STATUS_SUCCESS);
  EXPECT_EQ(hal_->table->table[4], 40u);
  EXPECT_EQ(hal_->table->table[5], 41u);
  // The count is 3, but the instance holds only two values.
  EXPECT_EQ(Send(NodeProperty(KSPROPSETID_Kind20Table, 3, SET, node, {4, 3, 50, 51}), none).status,
            STATUS_INVALID_PARAMETER)
      << "a count the instance does not hold";
  // 7 + 2 runs past the table.
  EXPECT_EQ(Send(NodeProperty(KSPROPSETID_Kind20Table, 3, SET, node, {7, 2, 50, 51}), none).status,
            STATUS_INVALID_PARAMETER)
      << "past the table";
  EXPECT_EQ(hal_->table->writes, 1) << "refused writes write nothing";

  reply = Send(NodeProperty(KSPROPSETID_Kind20Table, 1, GET, node), 16, &value);
  EXPECT_EQ(As<GUID>(value), kTableIdentity);
  // Item 5 describes index 6 in 12 bytes, and its first ULONG echoes the index.
  reply = Send(NodeProperty(KSPROPSETID_Kind20Table, 5, GET, node, {6}), 12, &value);
  EXPECT_EQ(reply.information, 12u);
  EXPECT_EQ(As<ULONG>(value), 6u);
  // On the table node, the standard device-specific item has no get, and its set is accepted
  // without reaching the table.
  EXPECT_EQ(Send(NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, GET, node), 4).status,
            STATUS_INVALID_DEVICE_REQUEST)
      << "the table has no get";
  EXPECT_EQ(SendWord(NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, SET, node), 5).status,
            STATUS_SUCCESS)
      << "accepted, no effect";
  // Basic support fills 80 bytes, with set-only access 0x202 and the kind's type identity at byte
  // 60. A 60-byte buffer gets just the 40-byte description with no member lists.
  reply = Send(NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, BASIC, node), 80, &value);
  EXPECT_EQ(reply.information, 80u);
  EXPECT_EQ(As<KSPROPERTY_DESCRIPTION>(value).AccessFlags, 0x202u);
  EXPECT_EQ(As<GUID>(value, 60), NODE_IDENTITY_KIND20) << "the type-identity record";
  reply = Send(NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, BASIC, node), 60, &value);
  EXPECT_EQ(reply.information, 40u);
  EXPECT_EQ(As<KSPROPERTY_DESCRIPTION>(value).MembersListCount, 0u);
}

TEST_F(DevSpecificTest, EffectsTypeSelectorsAndIdentities) {
  Bytes value;
  // The effect (KS node 1): its identity and value count; a base effect's set fails but is kept.
  KsReply reply = Send(NodeProperty(KSPROPSETID_EffectValues, 1, GET, 1), 16, &value);
  EXPECT_EQ(As<GUID>(value), kTableIdentity);
  reply = Send(NodeProperty(KSPROPSETID_EffectValues, 2, GET, 1), 4, &value);
  EXPECT_EQ(As<ULONG>(value), 0u);
  EXPECT_EQ(Send(NodeProperty(KSPROPSETID_EffectValues, 3, GET, 1, {0}), 12).status, STATUS_INVALID_PARAMETER)
      << "no item has a description";
  // The base effect's set fails, but the value is kept, as the next get shows.
  EXPECT_EQ(SendWord(NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, SET, 1), 1).status,
            STATUS_UNSUCCESSFUL);
  reply = Send(NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, GET, 1), 4, &value);
  EXPECT_EQ(As<ULONG>(value), 1u);
  EXPECT_EQ(Send(NodeProperty(KSPROPSETID_EffectValues, 4, GET, 1, {0, 1}), 12).status, STATUS_INVALID_PARAMETER)
      << "an empty table";

  // The type selector (KS node 0): its types as a list, the current one, a switch.
  reply = Send(NodeProperty(KSPROPSETID_TerminalTypeSelect, 1, GET, 0), 0);
  EXPECT_EQ(reply.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(reply.information, 16u);
  reply = Send(NodeProperty(KSPROPSETID_TerminalTypeSelect, 1, GET, 0), 16, &value);
  EXPECT_EQ(As<ULONG>(value, 8), StreamTypeSpeaker);
  EXPECT_EQ(As<ULONG>(value, 12), StreamTypeHeadphones);
  // A device-specific set switches the type selector. Mic is refused because it is not among its
  // types.
  EXPECT_EQ(SendWord(NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, SET, 0), StreamTypeHeadphones).status,
            STATUS_SUCCESS);
  reply = Send(NodeProperty(KSPROPSETID_TerminalTypeSelect, 2, GET, 0), 4, &value);
  EXPECT_EQ(As<ULONG>(value), StreamTypeHeadphones);
  EXPECT_EQ(SendWord(NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, SET, 0), StreamTypeMic).status,
            STATUS_INVALID_PARAMETER);

  // Node type identities.
  reply = Send(NodeProperty(KSPROPSETID_NodeTypeIdentity, 1, GET, 0), 16, &value);
  EXPECT_EQ(As<GUID>(value), NODE_IDENTITY_TYPE_SELECT);
  reply = Send(NodeProperty(KSPROPSETID_NodeTypeIdentity, 1, GET, 2), 16, &value);
  EXPECT_EQ(As<GUID>(value), NODE_IDENTITY_KIND20);
  EXPECT_EQ(Send(NodeProperty(KSPROPSETID_NodeTypeIdentity, 1, GET, 2), 15).status, STATUS_INVALID_PARAMETER);
}

}  // namespace
