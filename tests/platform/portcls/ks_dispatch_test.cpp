// Property and event dispatch through a miniport's automation tables, port-class's own pin set,
// and the checks port-class makes of what a handler returns.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/kernel/pool_check.h"
#include "tests/platform/portcls/test_wave_miniport.h"

namespace {

using qm::portcls::KsObject;
using qm::portcls::KsReply;
using qm::portcls_test::CTestWaveMiniport;
using qm::portcls_test::kTestEventSet;
using qm::portcls_test::kTestSet;
using qm::portcls_test::TestSubdevice;

using Bytes = std::vector<uint8_t>;

// Copies the bytes of a KS structure into a vector, for building request and value buffers.
template <typename T>
Bytes BytesOf(const T& value) {
  Bytes bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// Concatenates b onto a copy of a, which is taken by value.
Bytes Append(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Which KS object a request addresses. Node requests go to the filter but carry a KSP_NODE.
enum class Target { Filter, Pin, Node };

// A request of the test set: KSPROPERTY (or KSNODEPROPERTY for node 0) and eight bytes of instance.
Bytes Request(Target target, ULONG verb, ULONG id = 1, ULONG node = 0) {
  // Eight distinct bytes, so the test can check that the handler got exactly the data after the
  // header.
  const Bytes instance = {0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3};
  if (target == Target::Node) {
    KSP_NODE p{};
    p.Property.Set = kTestSet;
    p.Property.Id = id;
    // The topology flag tells the dispatcher to read NodeId after the KSPROPERTY header.
    p.Property.Flags = verb | KSPROPERTY_TYPE_TOPOLOGY;
    p.NodeId = node;
    return Append(BytesOf(p), instance);
  }
  KSPROPERTY p{};
  p.Set = kTestSet;
  p.Id = id;
  p.Flags = verb;
  return Append(BytesOf(p), instance);
}

// A handler of a four-byte value, as a careful driver writes one.
NTSTATUS FourByteValue(PCPROPERTY_REQUEST* r, ULONG* stored) {
  // A set needs at least 4 bytes, takes them, and reports 4 back in ValueSize.
  if (r->Verb & KSPROPERTY_TYPE_SET) {
    if (r->ValueSize < 4) return STATUS_INVALID_PARAMETER;
    std::memcpy(stored, r->Value, 4);
    r->ValueSize = 4;
    return STATUS_SUCCESS;
  }
  // Basic support is kept apart so that a zero-length basic-support query gives
  // STATUS_BUFFER_TOO_SMALL instead of the size-query overflow, as the first test's table expects.
  const bool basic = (r->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0;
  if (r->ValueSize == 0 && !basic) {
    r->ValueSize = 4;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (r->ValueSize < 4) {
    r->ValueSize = 4;
    return STATUS_BUFFER_TOO_SMALL;
  }
  // Different values for get and basic support let the test tell which path answered.
  const ULONG value = basic ? 0x203 : 0xA1B2C3D4;
  std::memcpy(r->Value, &value, 4);
  r->ValueSize = 4;
  return STATUS_SUCCESS;
}

// SetUp opens the "wave" filter, and Pin opens a pin on first use. TearDown closes in reverse
// order: pin, filter, then the subdevice.
class KsDispatchTest : public qm::kernel::KernelCheckedTest {
 protected:
  void SetUp() override {
    KernelCheckedTest::SetUp();
    subdevice_ = std::make_unique<TestSubdevice>();
    // Opened as lower-case "wave"; a later test opens "Wave".
    ASSERT_EQ(qm::portcls::KsOpenFilter(subdevice_->device(), u"wave", &filter_), STATUS_SUCCESS) << "case-blind";
  }
  void TearDown() override {
    qm::portcls::KsClose(pin_);
    qm::portcls::KsClose(filter_);
    subdevice_.reset();
    KernelCheckedTest::TearDown();
  }
  KsObject* Pin() {
    // Created only on first use, so tests without a pin see a CurrentCount of 0.
    if (!pin_) {
      KSPIN_CONNECT connect{};
      KSDATARANGE_AUDIO range = qm::portcls_test::TestRange();
      EXPECT_EQ(qm::portcls::KsCreatePin(filter_, &connect, &range.DataRange, &pin_), STATUS_SUCCESS);
    }
    return pin_;
  }
  // KsProperty writes into value in place and returns the status with the byte count.
  KsReply Send(KsObject* object, const Bytes& property, Bytes& value) {
    return qm::portcls::KsProperty(object, property, value);
  }
  CTestWaveMiniport* miniport() { return subdevice_->miniport(); }

  std::unique_ptr<TestSubdevice> subdevice_;
  KsObject* filter_ = nullptr;
  KsObject* pin_ = nullptr;
};

TEST_F(KsDispatchTest, RequestsReachTheirTablesWithEveryBufferSize) {
  ULONG stored = 0;
  miniport()->property = [&](PCPROPERTY_REQUEST* r) { return FourByteValue(r, &stored); };
  struct Expect {
    NTSTATUS status;
    ULONG information;
  };
  struct VerbCase {
    const char* name;
    ULONG verb;
    Expect bySize[4];  // value buffers of 0, 2, 4 and 16 bytes
  };
  const VerbCase verbs[] = {
      {"get", KSPROPERTY_TYPE_GET,
       {{STATUS_BUFFER_OVERFLOW, 4}, {STATUS_BUFFER_TOO_SMALL, 4}, {STATUS_SUCCESS, 4}, {STATUS_SUCCESS, 4}}},
      {"set", KSPROPERTY_TYPE_SET,
       {{STATUS_INVALID_PARAMETER, 0}, {STATUS_INVALID_PARAMETER, 0}, {STATUS_SUCCESS, 0}, {STATUS_SUCCESS, 0}}},
      {"basic support", KSPROPERTY_TYPE_BASICSUPPORT,
       {{STATUS_BUFFER_TOO_SMALL, 4}, {STATUS_BUFFER_TOO_SMALL, 4}, {STATUS_SUCCESS, 4}, {STATUS_SUCCESS, 4}}},
  };
  const ULONG sizes[4] = {0, 2, 4, 16};
  for (Target target : {Target::Filter, Target::Pin, Target::Node}) {
    KsObject* object = target == Target::Pin ? Pin() : filter_;
    for (const VerbCase& v : verbs) {
      for (int s = 0; s < 4; ++s) {
        SCOPED_TRACE(testing::Message() << "target " << int(target) << ", " << v.name << ", " << sizes[s] << " bytes");
        // Filled with 0xEE so that bytes the handler never wrote can be seen unchanged afterwards.
        Bytes value(sizes[s], 0xEE);
        // A set of 4 or more bytes carries 01 02 03 04, which the handler stores as the
        // little-endian word 0x04030201.
        if (v.verb == KSPROPERTY_TYPE_SET && sizes[s] >= 4) std::memcpy(value.data(), "\x01\x02\x03\x04", 4);
        // Reset so that a refused set can be seen leaving stored at 0.
        stored = 0;
        KsReply reply = Send(object, Request(target, v.verb), value);
        EXPECT_EQ(reply.status, v.bySize[s].status);
        EXPECT_EQ(reply.information, v.bySize[s].information);
        // What the handler saw: the node (-1 for filter and pin), the instance after the header, the stream.
        const PCPROPERTY_REQUEST& seen = miniport()->lastRequest;
        // Filter and pin requests reach the handler with Node 0xFFFFFFFF, and node requests with
        // their NodeId.
        EXPECT_EQ(seen.Node, target == Target::Node ? 0u : 0xFFFFFFFFu);
        EXPECT_EQ(miniport()->lastInstance, (Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3}));
        EXPECT_EQ(seen.MinorTarget != nullptr, target == Target::Pin);
        // A zero-length value buffer reaches the handler as a null Value.
        EXPECT_EQ(seen.Value == nullptr, sizes[s] == 0);
        if (reply.status == STATUS_SUCCESS && v.verb != KSPROPERTY_TYPE_SET) {
          ULONG word;
          std::memcpy(&word, value.data(), 4);
          EXPECT_EQ(word, v.verb == KSPROPERTY_TYPE_GET ? 0xA1B2C3D4u : 0x203u);
          for (size_t i = 4; i < value.size(); ++i) EXPECT_EQ(value[i], 0xEE) << "only what was written comes back";
        }
        if (v.verb == KSPROPERTY_TYPE_SET) {
          EXPECT_EQ(stored, reply.status == STATUS_SUCCESS ? 0x04030201u : 0u);
        }
      }
    }
  }
}

// For property 2, basic support is answered by port-class, and the handler fails the test if it is
// ever called.
TEST_F(KsDispatchTest, AnItemWithoutItsOwnBasicSupportGetsTheLibrarys) {
  miniport()->property = [](PCPROPERTY_REQUEST*) -> NTSTATUS {
    ADD_FAILURE() << "port-class answers";
    return STATUS_UNSUCCESSFUL;
  };
  const ULONG sizes[] = {0, 2, 4, 16};
  // The library's answer follows the same size rules as a get: 0 bytes gives overflow with 4, 2
  // gives too-small, and 4 or 16 give success with 4.
  const KsReply expected[] = {{STATUS_BUFFER_OVERFLOW, 4}, {STATUS_BUFFER_TOO_SMALL, 4}, {STATUS_SUCCESS, 4}, {STATUS_SUCCESS, 4}};
  for (int s = 0; s < 4; ++s) {
    Bytes value(sizes[s], 0);
    KsReply reply = Send(filter_, Request(Target::Filter, KSPROPERTY_TYPE_BASICSUPPORT, 2), value);
    EXPECT_EQ(reply.status, expected[s].status) << sizes[s];
    EXPECT_EQ(reply.information, expected[s].information) << sizes[s];
    if (sizes[s] >= 4) {
      // The first byte holds the item's access flags, which are get only.
      EXPECT_EQ(value[0], KSPROPERTY_TYPE_GET) << "the item's access flags";
    }
  }
  Bytes value(4);
  // Property 2 supports only get, so a set is refused.
  EXPECT_EQ(Send(filter_, Request(Target::Filter, KSPROPERTY_TYPE_SET, 2), value).status, STATUS_INVALID_DEVICE_REQUEST)
      << "a verb the item does not have";
}

TEST_F(KsDispatchTest, RequestsThatNameNothingAreRefused) {
  // The handler accepts anything, so each refusal below comes from the dispatcher's checks before
  // it.
  miniport()->property = [](PCPROPERTY_REQUEST*) { return STATUS_SUCCESS; };
  Bytes value(4);
  struct Case {
    const char* name;
    Bytes request;
    NTSTATUS status;
  };
  Bytes twoVerbs = Request(Target::Filter, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET);
  Bytes noVerb = Request(Target::Filter, 0);
  // Flagged as a node request but only KSPROPERTY-sized, missing the NodeId that KSP_NODE adds.
  KSPROPERTY shortNode{};
  shortNode.Set = kTestSet;
  shortNode.Id = 1;
  shortNode.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
  // Node 2 lies beyond the filter's nodes, and node 1 exists but has no table. The 20 bytes fall
  // short of a 24-byte KSPROPERTY (16-byte GUID plus Id and Flags).
  const Case cases[] = {
      {"unknown id", Request(Target::Filter, KSPROPERTY_TYPE_GET, 9), STATUS_NOT_FOUND},
      {"node past the filter's", Request(Target::Node, KSPROPERTY_TYPE_GET, 1, 2), STATUS_INVALID_DEVICE_REQUEST},
      {"node without a table", Request(Target::Node, KSPROPERTY_TYPE_GET, 1, 1), STATUS_NOT_FOUND},
      {"shorter than a property", Bytes(20, 0), STATUS_INVALID_BUFFER_SIZE},
      {"node request without its node", BytesOf(shortNode), STATUS_INVALID_BUFFER_SIZE},
      {"two verbs", twoVerbs, STATUS_INVALID_PARAMETER},
      {"no verb", noVerb, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) EXPECT_EQ(Send(filter_, c.request, value).status, c.status) << c.name;
}

TEST_F(KsDispatchTest, PortClassAnswersThePinSet) {
  auto pinRequest = [](ULONG id, ULONG pin, Bytes extra = {}) {
    KSP_PIN p{};
    p.Property.Set = KSPROPSETID_Pin;
    p.Property.Id = id;
    p.Property.Flags = KSPROPERTY_TYPE_GET;
    p.PinId = pin;
    return Append(BytesOf(p), extra);
  };
  Bytes word(4);
  // The filter has 2 pin types. Pin 1 flows out, and pin 2 is past the last pin.
  EXPECT_EQ(Send(filter_, pinRequest(KSPROPERTY_PIN_CTYPES, 0), word).information, 4u);
  EXPECT_EQ(word[0], 2);
  EXPECT_EQ(Send(filter_, pinRequest(KSPROPERTY_PIN_DATAFLOW, 1), word).status, STATUS_SUCCESS);
  EXPECT_EQ(word[0], KSPIN_DATAFLOW_OUT);
  EXPECT_EQ(Send(filter_, pinRequest(KSPROPERTY_PIN_DATAFLOW, 2), word).status, STATUS_INVALID_PARAMETER);

  Bytes none;
  // An empty value buffer is a size query: overflow, with the size of a KSMULTIPLE_ITEM header
  // plus one audio range.
  KsReply size = Send(filter_, pinRequest(KSPROPERTY_PIN_DATARANGES, 0), none);
  EXPECT_EQ(size.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(size.information, sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO));
  Bytes ranges(size.information);
  ASSERT_EQ(Send(filter_, pinRequest(KSPROPERTY_PIN_DATARANGES, 0), ranges).status, STATUS_SUCCESS);
  KSDATARANGE_AUDIO range;
  // The single range follows the KSMULTIPLE_ITEM header.
  std::memcpy(&range, ranges.data() + sizeof(KSMULTIPLE_ITEM), sizeof range);
  EXPECT_EQ(range.MaximumSampleFrequency, 48000u);

  // The intersection of the client's ranges goes through the miniport.
  KSDATARANGE_AUDIO ranges2[2] = {qm::portcls_test::TestRange(44100), qm::portcls_test::TestRange(48000)};
  // Size covers the header and both ranges, and Count is 2.
  KSMULTIPLE_ITEM list{sizeof(KSMULTIPLE_ITEM) + sizeof ranges2, 2};
  Bytes request = pinRequest(KSPROPERTY_PIN_DATAINTERSECTION, 0, Append(BytesOf(list), BytesOf(ranges2)));
  Bytes format(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE));
  KsReply reply = Send(filter_, request, format);
  ASSERT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.information, sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE));
  EXPECT_EQ(miniport()->intersections, 3) << "a size query and the call for the second range, after the first failed";

  KSPIN_CINSTANCES instances{};
  Bytes counts(sizeof instances);
  Send(filter_, pinRequest(KSPROPERTY_PIN_CINSTANCES, 0), counts);
  std::memcpy(&instances, counts.data(), sizeof instances);
  EXPECT_EQ(instances.CurrentCount, 0u);
  // Opening a pin raises CurrentCount from 0 to 1.
  Pin();
  Send(filter_, pinRequest(KSPROPERTY_PIN_CINSTANCES, 0), counts);
  std::memcpy(&instances, counts.data(), sizeof instances);
  EXPECT_EQ(instances.CurrentCount, 1u);
}

using KsDispatchDeathTest = KsDispatchTest;

TEST_F(KsDispatchDeathTest, AHandlerThatReportsMoreThanItWroteIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    ULONG bufferSize;
    std::function<NTSTATUS(PCPROPERTY_REQUEST*)> handler;
    const char* message;
  };
  const Case cases[] = {
      {"over-reported size", 4,
       [](PCPROPERTY_REQUEST* r) {
         // Wrote 4 bytes but claims 12.
         std::memset(r->Value, 1, 4);
         r->ValueSize = 12;
         return STATUS_SUCCESS;
       },
       "reported 12 bytes of a 4-byte value buffer"},
      {"bytes it never wrote", 32,
       [](PCPROPERTY_REQUEST* r) {
         std::memset(r->Value, 1, 4);
         return STATUS_SUCCESS;  // ValueSize stays 32
       },
       "runs past the last byte the driver wrote \\(4\\)"},
      {"a write past the buffer", 4,
       [](PCPROPERTY_REQUEST* r) {
         // Writes 6 bytes into a 4-byte buffer while reporting 4.
         std::memset(r->Value, 1, 6);
         r->ValueSize = 4;
         return STATUS_SUCCESS;
       },
       "past the end of the value buffer"},
  };
  for (const Case& c : cases) {
    miniport()->property = c.handler;
    Bytes value(c.bufferSize);
    // Each handler breaks the reported-size rules in one way, and the port ends the process with
    // the matching message.
    EXPECT_DEATH(Send(filter_, Request(Target::Filter, KSPROPERTY_TYPE_GET), value), c.message) << c.name;
  }
}

// --- Events ---

KSE_NODE NodeEvent(ULONG node, ULONG flags = KSEVENT_TYPE_ENABLE) {
  // Event 7 of the test event set on the given node. The topology flag makes NodeId part of the
  // request.
  KSE_NODE e{};
  e.Event.Set = kTestEventSet;
  e.Event.Id = 7;
  e.Event.Flags = flags | KSEVENT_TYPE_TOPOLOGY;
  e.NodeId = node;
  return e;
}

TEST_F(KsDispatchTest, EventsAreEnabledSignalledAndDisabled) {
  KEVENT signal;
  KeInitializeEvent(&signal, NotificationEvent, FALSE);
  KSEVENTDATA data{};
  // The port signals by setting the KEVENT given here.
  data.NotificationType = KSEVENTF_EVENT_OBJECT;
  data.EventObject.Event = &signal;
  ASSERT_EQ(qm::portcls::KsEnableEvent(filter_, BytesOf(NodeEvent(0)), &data).status, STATUS_SUCCESS);
  // Enabling hands the miniport an add verb for node 0.
  EXPECT_EQ(miniport()->eventVerbs, std::vector<ULONG>{PCEVENT_VERB_ADD});
  EXPECT_EQ(miniport()->eventNodes, std::vector<ULONG>{0});

  PVOID out = nullptr;
  ASSERT_EQ(miniport()->port->QueryInterface(IID_IPortEvents, &out), STATUS_SUCCESS);
  auto* events = static_cast<PPORTEVENTS>(out);
  GUID set = kTestEventSet;
  // Only a null set, event id 7 and node 0 together match the enabled event; node 1 or event 8
  // leaves it unsignalled.
  events->GenerateEventList(&set, 7, FALSE, 0, TRUE, 1);
  EXPECT_EQ(KeReadStateEvent(&signal), 0) << "another node's";
  events->GenerateEventList(&set, 8, FALSE, 0, TRUE, 0);
  EXPECT_EQ(KeReadStateEvent(&signal), 0) << "another event";
  events->GenerateEventList(nullptr, 7, FALSE, 0, TRUE, 0);
  EXPECT_EQ(KeReadStateEvent(&signal), 1) << "any set, this node";

  // Cleared so the test can show that a generate after disabling no longer signals it.
  KeClearEvent(&signal);
  ASSERT_EQ(qm::portcls::KsDisableEvent(filter_, &data).status, STATUS_SUCCESS);
  EXPECT_EQ(miniport()->eventVerbs.back(), PCEVENT_VERB_REMOVE);
  events->GenerateEventList(&set, 7, FALSE, 0, TRUE, 0);
  EXPECT_EQ(KeReadStateEvent(&signal), 0) << "disabled";
  // The second disable finds nothing enabled.
  EXPECT_EQ(qm::portcls::KsDisableEvent(filter_, &data).status, STATUS_UNSUCCESSFUL) << "only once";
  // Drops the reference that QueryInterface added.
  events->Release();
}

TEST_F(KsDispatchTest, EventRequestsThatFailLeaveNothingEnabled) {
  KEVENT signal;
  KeInitializeEvent(&signal, NotificationEvent, FALSE);
  KSEVENTDATA data{};
  data.NotificationType = KSEVENTF_EVENT_OBJECT;
  data.EventObject.Event = &signal;
  // The miniport refuses the add, the port passes that status on and keeps nothing enabled, so the
  // disable then fails.
  miniport()->eventStatus = STATUS_INVALID_PARAMETER;
  EXPECT_EQ(qm::portcls::KsEnableEvent(filter_, BytesOf(NodeEvent(0)), &data).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(qm::portcls::KsDisableEvent(filter_, &data).status, STATUS_UNSUCCESSFUL);
  miniport()->eventStatus = STATUS_SUCCESS;

  KSEVENTDATA semaphore{};
  semaphore.NotificationType = KSEVENTF_SEMAPHORE_OBJECT;
  // Semaphore notification is refused, and node 1 has no events.
  EXPECT_EQ(qm::portcls::KsEnableEvent(filter_, BytesOf(NodeEvent(0)), &semaphore).status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(qm::portcls::KsEnableEvent(filter_, BytesOf(NodeEvent(1)), &data).status, STATUS_NOT_FOUND)
      << "the node has no events";
  // Basic support reaches the miniport as PCEVENT_VERB_SUPPORT.
  EXPECT_EQ(qm::portcls::KsEnableEvent(filter_, BytesOf(NodeEvent(0, KSEVENT_TYPE_BASICSUPPORT)), &data).status,
            STATUS_SUCCESS);
  EXPECT_EQ(miniport()->eventVerbs.back(), PCEVENT_VERB_SUPPORT);
}

TEST_F(KsDispatchTest, ClosingTheFilterDisablesItsEvents) {
  KEVENT signal;
  KeInitializeEvent(&signal, NotificationEvent, FALSE);
  KSEVENTDATA data{};
  data.NotificationType = KSEVENTF_EVENT_OBJECT;
  data.EventObject.Event = &signal;
  ASSERT_EQ(qm::portcls::KsEnableEvent(filter_, BytesOf(NodeEvent(0)), &data).status, STATUS_SUCCESS);
  // Closing with an event still enabled makes the port remove it through the miniport.
  qm::portcls::KsClose(filter_);
  // Nulled so TearDown does not close it a second time.
  filter_ = nullptr;
  EXPECT_EQ(miniport()->eventVerbs, (std::vector<ULONG>{PCEVENT_VERB_ADD, PCEVENT_VERB_REMOVE}));
}

// --- Ports ---

TEST_F(KsDispatchTest, PortsReportTheLibrarysVersion) {
  PVOID out = nullptr;
  ASSERT_EQ(miniport()->port->QueryInterface(IID_IPortClsVersion, &out), STATUS_SUCCESS);
  auto* version = static_cast<IPortClsVersion*>(out);
  // Reports 11 unless SetPortClsVersion changes it. The change applies to the existing interface
  // and is put back before Release.
  EXPECT_EQ(version->GetVersion(), 11u);
  qm::portcls::SetPortClsVersion(9);
  EXPECT_EQ(version->GetVersion(), 9u);
  qm::portcls::SetPortClsVersion(11);
  version->Release();
}

TEST_F(KsDispatchTest, AFilterKeepsItsSubdeviceUntilItCloses) {
  const int destroyed = CTestWaveMiniport::destroyed;
  // The subdevice is unregistered while the filter is still open.
  subdevice_->Unregister();
  EXPECT_EQ(CTestWaveMiniport::destroyed, destroyed) << "the open filter holds the port and its miniport";
  miniport()->property = [](PCPROPERTY_REQUEST* r) {
    r->ValueSize = 0;
    return STATUS_SUCCESS;
  };
  Bytes value(4);
  // The open filter still dispatches to the miniport.
  EXPECT_EQ(Send(filter_, Request(Target::Filter, KSPROPERTY_TYPE_SET), value).status, STATUS_SUCCESS);
  KsObject* again = nullptr;
  // The name is no longer found once unregistered, even written as "Wave".
  EXPECT_EQ(qm::portcls::KsOpenFilter(subdevice_->device(), u"Wave", &again), STATUS_OBJECT_NAME_NOT_FOUND);
  qm::portcls::KsClose(filter_);
  filter_ = nullptr;
  EXPECT_EQ(CTestWaveMiniport::destroyed, destroyed + 1) << "the port gave its miniport back";
}

// A service sink that logs its id.
class CLogSink : public IServiceSink, public CUnknown {
 public:
  // A null outer unknown makes the sink its own controlling unknown.
  CLogSink(std::vector<int>* log, int id) : CUnknown(nullptr), log_(log), id_(id) {}
  DECLARE_STD_UNKNOWN()
  void RequestService() override { log_->push_back(id_); }

 private:
  std::vector<int>* log_;
  int id_;
};

// Answers IUnknown and IServiceSink with the same IServiceSink pointer, and hands any other
// interface to CUnknown.
NTSTATUS CLogSink::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IServiceSink))
    return AnswerInterface(object, static_cast<IServiceSink*>(this));
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

TEST_F(KsDispatchTest, ServiceGroupsServiceTheirMembersInOrder) {
  std::vector<int> log;
  auto* a = new (NonPagedPool, qm::portcls_test::kTestTag) CLogSink(&log, 1);
  auto* b = new (NonPagedPool, qm::portcls_test::kTestTag) CLogSink(&log, 2);
  // Each sink takes a reference that the test gives back with NonDelegatingRelease at the end.
  a->NonDelegatingAddRef();
  b->NonDelegatingAddRef();
  PSERVICEGROUP group = nullptr;
  ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(group->AddMember(a), STATUS_SUCCESS);
  EXPECT_EQ(group->AddMember(b), STATUS_SUCCESS);
  // Notify services the group, which logs 1 then 2.
  miniport()->port->Notify(group);
  // With a removed, a direct RequestService logs only 2.
  group->RemoveMember(a);
  group->RequestService();
  EXPECT_EQ(log, (std::vector<int>{1, 2, 2}));
  // -10 * 10000 is a 10 ms relative delay in 100 ns units, so b is serviced only once clock_
  // advances 10 ms.
  group->RequestDelayedService(-10 * 10000);
  clock_.Advance(qm::win::Milliseconds(10));
  EXPECT_EQ(log, (std::vector<int>{1, 2, 2, 2}));
  group->Release();
  a->NonDelegatingRelease();
  b->NonDelegatingRelease();
}

}  // namespace
