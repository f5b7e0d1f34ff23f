// The descriptor checks (framing walk, the length table of both class versions) and the entity base:
// its descriptor copy, node list, chaining and linking.
#include "driver/usb/uac_entity.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/usb/usb_descriptors.h"
#include "platform/win/debug_log.h"
#include "tests/driver/driver_fixture.h"

namespace {

using qm::driver_test::Counted;
using qm::driver_test::DriverTest;
using Bytes = std::vector<UCHAR>;

// Takes the bytes by value so each case can pass a braced list, and passes the vector's real size,
// so a bLength in d[0] can claim more bytes than exist.
UacCheckResult Check(UacVersion version, UacScope scope, Bytes d) {
  return UacCheckDescriptor(version, scope, d.data(), static_cast<ULONG>(d.size()));
}

// --- The length table ---

TEST(UacLengthTableTest, EveryRowIsReachableOnceAndReadsItsCountsInsideItsFixedBytes) {
  // Rows are keyed by version, scope, subtype and format type; emplace reports false in .second
  // when a key repeats, which marks a duplicate row.
  std::set<std::tuple<UacVersion, UacScope, UCHAR, UCHAR>> keys;
  for (const UacLengthRule& rule : UacLengthRules()) {
    SCOPED_TRACE(rule.name);
    EXPECT_TRUE(keys.emplace(rule.version, rule.scope, rule.subtype, rule.formatType).second) << "duplicate row";
    // The lookup finds the row itself: an earlier row with the same key would shadow it.
    EXPECT_EQ(FindUacLengthRule(rule.version, rule.scope, rule.subtype, rule.formatType), &rule);
    // Only format-type descriptors are looked up by their format type.
    if (rule.formatType != 0)
      EXPECT_TRUE(rule.scope == UacScope::Streaming && rule.subtype == UAC_AS_FORMAT_TYPE) << "unreachable row";
    else
      EXPECT_FALSE(rule.scope == UacScope::Streaming && rule.subtype == UAC_AS_FORMAT_TYPE) << "unreachable row";
    // The fixed part must at least hold bLength, bDescriptorType and bDescriptorSubtype, plus the
    // format type byte at offset 3 for format-type rows.
    EXPECT_GE(rule.fixed, rule.formatType ? 4 : 3);
    // A count must lie inside the fixed bytes: the checker reads it to learn the full length, so
    // it must be there before that length is known.
    if (rule.growth != UacLengthGrowth::None) {
      EXPECT_LT(rule.at, rule.fixed) << "count read past the fixed bytes";
    }
    // This growth kind reads a second count at at2, which also has to sit inside the fixed part.
    if (rule.growth == UacLengthGrowth::PinsThenControlSize) {
      EXPECT_LT(rule.at2, rule.fixed);
    }
    // A descriptor of exactly the fixed length (every count 0, a control size of 1) passes.
    Bytes d(rule.fixed, 0);
    // Builds the smallest descriptor the row accepts: all zeros, bLength equal to fixed, the
    // class-specific type for its scope, the subtype and, for format rows, the format type.
    d[0] = rule.fixed;
    d[1] = rule.scope == UacScope::Endpoint ? USB_AUDIO_CS_ENDPOINT : USB_AUDIO_CS_INTERFACE;
    d[2] = rule.subtype;
    if (rule.formatType) d[3] = rule.formatType;
    // A rate count of 0 means a continuous range, which asks for two 3-byte rates (the continuous
    // case below needs 14 bytes, not 8), so the smallest list is one discrete rate.
    if (rule.growth == UacLengthGrowth::Rates) d[rule.at] = 1;
    // A control size of 0 is refused, so 1 is the least; with it one master-controls byte follows,
    // as in the feature unit case: 7 fixed bytes plus 1 make 8.
    if (rule.growth == UacLengthGrowth::ControlSize) d[rule.at] = 1;
    if (rule.growth == UacLengthGrowth::Rates || rule.growth == UacLengthGrowth::ControlSize) {
      const UCHAR grow = rule.growth == UacLengthGrowth::Rates ? 3 : 1;
      d.resize(rule.fixed + grow, 0);
      // bLength is rewritten after the resize so it matches the grown size, e.g. 8 + 3 = 11 for a
      // single rate.
      d[0] = static_cast<UCHAR>(d.size());
    }
    EXPECT_EQ(Check(rule.version, rule.scope, d).status, STATUS_SUCCESS);
    // One byte less is refused.
    Bytes shorter(d.begin(), d.end() - 1);
    // bLength is shortened with the bytes, so the refusal comes from the length table and not from
    // bLength running past the buffer.
    shorter[0] = static_cast<UCHAR>(shorter.size());
    EXPECT_EQ(Check(rule.version, rule.scope, shorter).status, STATUS_UNSUCCESSFUL);
  }
  // Both versions' entities, streaming descriptors and endpoints are there.
  for (UacVersion version : {UacVersion::Uac1, UacVersion::Uac2}) {
    // Walks the control subtypes from the header through the feature unit by value, which relies
    // on those constants being consecutive.
    for (UCHAR subtype = UAC_AC_HEADER; subtype <= UAC_AC_FEATURE_UNIT; ++subtype)
      EXPECT_NE(FindUacLengthRule(version, UacScope::Control, subtype, 0), nullptr);
    EXPECT_NE(FindUacLengthRule(version, UacScope::Streaming, UAC_AS_GENERAL, 0), nullptr);
    EXPECT_NE(FindUacLengthRule(version, UacScope::Streaming, UAC_AS_FORMAT_TYPE, UAC_FORMAT_TYPE_I), nullptr);
    EXPECT_NE(FindUacLengthRule(version, UacScope::Streaming, UAC_AS_FORMAT_TYPE, UAC_FORMAT_TYPE_III), nullptr);
    EXPECT_NE(FindUacLengthRule(version, UacScope::Endpoint, UAC_EP_GENERAL, 0), nullptr);
  }
  // Only class 2.0 has clock entities, so this row is checked for that version alone.
  EXPECT_NE(FindUacLengthRule(UacVersion::Uac2, UacScope::Control, UAC2_AC_CLOCK_SOURCE, 0), nullptr);
}

TEST(UacLengthTableTest, MalformedDescriptorsAreRefusedWithTheirSubtypeAndLength) {
  using V = UacVersion;
  using S = UacScope;
  struct Case {
    const char* name;
    V version;
    S scope;
    Bytes d;
    NTSTATUS status;
    const char* debug;  // what the refusal's debug line holds
  };
  // The needed lengths follow from the counts, e.g. a selector with bNrInPins 3 needs 6 + 3 = 9
  // bytes, and a feature unit with bControlSize 2 needs 7 + 2 = 9, one more than its 8.
  const Case cases[] = {
      {"input terminal", V::Uac1, S::Control, {12, 0x24, 2, 1, 1, 1, 0, 2, 3, 0, 0, 0}, STATUS_SUCCESS, ""},
      {"input terminal short", V::Uac1, S::Control, {11, 0x24, 2, 1, 1, 1, 0, 2, 3, 0, 0}, STATUS_UNSUCCESSFUL,
       "subtype 0x02 (INPUT_TERMINAL) length 11, needs 12"},
      {"feature unit control size 0", V::Uac1, S::Control, {9, 0x24, 6, 2, 1, 0, 1, 1, 0}, STATUS_UNSUCCESSFUL,
       "subtype 0x06 (FEATURE_UNIT) length 9, bControlSize 0"},
      {"feature unit without master controls", V::Uac1, S::Control, {8, 0x24, 6, 2, 1, 2, 1, 0},
       STATUS_UNSUCCESSFUL, "length 8, needs 9"},
      {"feature unit master only", V::Uac1, S::Control, {8, 0x24, 6, 2, 1, 1, 1, 0}, STATUS_SUCCESS, ""},
      {"selector with more pins than bytes", V::Uac1, S::Control, {7, 0x24, 5, 5, 3, 1, 2}, STATUS_UNSUCCESSFUL,
       "(SELECTOR_UNIT) length 7, needs 9"},
      {"mixer pins", V::Uac1, S::Control, {11, 0x24, 4, 7, 1, 1, 2, 3, 0, 0, 0}, STATUS_SUCCESS, ""},
      {"processing unit control size past the end", V::Uac1, S::Control,
       {13, 0x24, 7, 9, 1, 0, 1, 1, 2, 3, 0, 0, 5}, STATUS_UNSUCCESSFUL, "(PROCESSING_UNIT) length 13, needs 14"},
      {"uac1 processing unit in uac2 is the effect unit", V::Uac2, S::Control, {12, 0x24, 7, 9, 1, 0, 1, 0, 0, 0, 0, 0},
       STATUS_SUCCESS, ""},
      {"unknown control subtype", V::Uac1, S::Control, {8, 0x24, 0x0A, 9, 1, 0, 1, 0}, STATUS_UNSUCCESSFUL,
       "subtype 0x0A length 8, unknown to audio class 1.0"},
      {"uac2 input terminal as uac1 size", V::Uac2, S::Control, {12, 0x24, 2, 1, 1, 1, 0, 2, 3, 0, 0, 0},
       STATUS_UNSUCCESSFUL, "length 12, needs 17"},
      {"uac2 feature unit", V::Uac2, S::Control, {10, 0x24, 6, 2, 1, 0xF, 0, 0, 0, 0}, STATUS_SUCCESS, ""},
      {"uac2 clock selector pins", V::Uac2, S::Control, {8, 0x24, 0x0B, 9, 2, 10, 0, 0}, STATUS_UNSUCCESSFUL,
       "needs 9"},
      {"format type I two rates", V::Uac1, S::Streaming, {14, 0x24, 2, 1, 2, 2, 16, 2, 0x44, 0xAC, 0, 0x80, 0xBB, 0},
       STATUS_SUCCESS, ""},
      {"format type I rate list cut", V::Uac1, S::Streaming, {11, 0x24, 2, 1, 2, 2, 16, 2, 0x44, 0xAC, 0},
       STATUS_UNSUCCESSFUL, "(FORMAT_TYPE_I) length 11, needs 14"},
      {"format type I continuous cut", V::Uac1, S::Streaming, {11, 0x24, 2, 1, 2, 2, 16, 0, 0x44, 0xAC, 0},
       STATUS_UNSUCCESSFUL, "needs 14"},
      {"format type without its type", V::Uac1, S::Streaming, {3, 0x24, 2}, STATUS_UNSUCCESSFUL, "needs 4"},
      {"format type IV in uac1", V::Uac1, S::Streaming, {8, 0x24, 2, 4, 0, 0, 0, 0}, STATUS_UNSUCCESSFUL,
       "(format type)"},
      {"as general short", V::Uac1, S::Streaming, {6, 0x24, 1, 1, 1, 1}, STATUS_UNSUCCESSFUL, "(AS_GENERAL) length 6"},
      {"uac2 as general short", V::Uac2, S::Streaming, {15, 0x24, 1, 1, 0, 1, 1, 0, 0, 0, 2, 3, 0, 0, 0},
       STATUS_UNSUCCESSFUL, "length 15, needs 16"},
      {"bLength past the bytes", V::Uac1, S::Control, {12, 0x24, 2, 1}, STATUS_UNSUCCESSFUL, "length 12 in 4 bytes"},
      {"bLength below 3", V::Uac1, S::Control, {2, 0x24}, STATUS_UNSUCCESSFUL, "length 2 in 2 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Collects debug output only while this case runs, so each case's text is checked on its own.
    qm::win::DebugCapture debug;
    EXPECT_EQ(Check(c.version, c.scope, c.d).status, c.status);
    if (c.status == STATUS_SUCCESS) {
      // An accepted descriptor must log nothing at all.
      EXPECT_EQ(debug.Text(), "");
    } else {
      EXPECT_NE(debug.Text().find("UAC descriptor refused"), std::string::npos) << debug.Text();
      // The expected text is a fragment matched with find, so the tables name only the part of the
      // line that matters to each case.
      EXPECT_NE(debug.Text().find(c.debug), std::string::npos) << debug.Text();
    }
  }
}

TEST(UacDescriptorWalkTest, StopsOnShortLengthsAndOverruns) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<ULONG> offsets;  // of the descriptors returned
    NTSTATUS status;
  };
  // In "past the end" the first 3-byte descriptor is returned, then the second claims 9 bytes
  // where 2 remain, so the walk stops with a failure after offset 0; a bLength of 0 would never
  // advance.
  const Case cases[] = {
      {"two whole", {3, 1, 2, 2, 5}, {0, 3}, STATUS_SUCCESS},
      {"empty", {}, {}, STATUS_SUCCESS},
      {"bLength 0 never loops", {3, 1, 2, 0, 5, 6}, {0}, STATUS_UNSUCCESSFUL},
      {"bLength 1", {1, 2, 3}, {}, STATUS_UNSUCCESSFUL},
      {"past the end", {3, 1, 2, 9, 4}, {0}, STATUS_UNSUCCESSFUL},
      {"one byte left", {3, 1, 2, 7}, {0}, STATUS_UNSUCCESSFUL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qm::win::DebugCapture debug;
    UacDescriptorWalk walk(c.bytes.data(), static_cast<ULONG>(c.bytes.size()));
    std::vector<ULONG> offsets;
    // Next returns null at the end or on a bad length, and Offset then tells where the descriptor
    // just returned starts.
    while (const UCHAR* d = walk.Next()) {
      offsets.push_back(walk.Offset());
      // Every descriptor handed out fits in the bytes left from its offset.
      EXPECT_LE(d[0], walk.Remaining());
    }
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ(walk.Status(), c.status);
    // A walk that has ended, whether well or on a failure, keeps returning null.
    EXPECT_EQ(walk.Next(), nullptr) << "stays ended";
    if (!NT_SUCCESS(c.status)) {
      EXPECT_NE(debug.Text().find("UAC descriptor walk stopped"), std::string::npos);
    }
  }
}

// --- The entity base ---

// A device class whose nodes the entities build into.
class CEntityTestHal : public CAudioHal {
 public:
  explicit CEntityTestHal(PUNKNOWN outer) : CAudioHal(outer) {}
  // Reports success so that Init asks nothing of a real device.
  NTSTATUS InitDeviceSpecific() override { return STATUS_SUCCESS; }
};

// An entity that builds the nodes of the given kinds (ids from the adapter's count).
class CTestEntity : public CUacEntity {
 public:
  // The order of kinds is the order in which nodes are built and chained.
  CTestEntity(PUNKNOWN outer, ULONG id, std::vector<ULONG> kinds) : CUacEntity(outer, id), kinds_(std::move(kinds)) {}
  NTSTATUS BuildNodes(PADAPTERCOMMON adapter) override {
    // Takes the entity's id from byte 3 and its kind from the subtype in byte 2, so the feature
    // unit below reads id 4 and kind 6.
    SetIdAndKind(Descriptor()[3], Descriptor()[2]);
    // Node ids carry on from the adapter's count; next only moves on after a node is listed.
    ULONG next = adapter->GetNodeCount();
    for (ULONG kind : kinds_) {
      PTOPONODE node = nullptr;
      if (kind == NodeKindSelector) {
        node = NewCountedObject<CSelectorNodeBase>(NonPagedPool, PoolTag("Test"), nullptr, next);
        const ULONG zeros[2] = {0, 0};
        // Two zero sources, so the selector test can see that a source list of another length
        // leaves them alone.
        static_cast<CSelectorNodeBase*>(node)->SetSources(2, zeros);
      } else if (kind == NodeKindOutputTerminal) {
        node = NewCountedObject<COutputTerminalNodeBase>(NonPagedPool, PoolTag("Test"), nullptr, next);
        // The source comes from a member, so the pointer stays valid after this call returns.
        node->SetSources(1, &zero_);
      } else if (kind == NodeKindInputTerminal) {
        node = NewCountedObject<CInputTerminalNodeBase>(NonPagedPool, PoolTag("Test"), nullptr, next);
      } else {
        node = NewCountedObject<CMuteNodeBase>(NonPagedPool, PoolTag("Test"), nullptr, next);
        static_cast<CMuteNodeBase*>(node)->Init(0, 2);
      }
      NTSTATUS status = ListNode(adapter, node);
      // The local reference is dropped whether or not listing worked; on a failure the status is
      // returned at once and no later kind is built.
      node->Release();
      if (!NT_SUCCESS(status)) return status;
      ++next;
    }
    return STATUS_SUCCESS;
  }
  ULONG readDeviceData = 0;
  // Counts the calls: the tests show one after a successful Init and none after a refused one.
  void ReadDeviceData() override { ++readDeviceData; }

 private:
  std::vector<ULONG> kinds_;
  ULONG zero_ = 0;
};

class UacEntityTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // The HAL is set up with the fixture's device before any entity builds nodes into it.
    ASSERT_EQ(hal_->Init(nullptr, &device_, nullptr, nullptr), STATUS_SUCCESS);
  }
  void TearDown() override {
    // Releases the HAL before the base fixture's teardown runs.
    hal_.reset();
    DriverTest::TearDown();
  }
  std::vector<ULONG> Sources(PTOPONODE node) {
    // The buffer is sized from the source count, and count goes in as that capacity.
    std::vector<ULONG> ids(node->GetSourceCount());
    ULONG count = static_cast<ULONG>(ids.size());
    node->GetSources(&count, ids.data());
    return ids;
  }
  PADAPTERCOMMON Adapter() { return static_cast<IAdapterCommon*>(hal_.get()); }

  // Declared before deviceObject_ on purpose: members are set up in declaration order, so moving
  // that field above would read hal_ before it exists.
  Counted<CEntityTestHal> hal_{nullptr};
  // Any object stands for the device object here: the base only keeps it.
  PUNKNOWN deviceObject_ = static_cast<IAdapterCommon*>(hal_.get());
};

TEST_F(UacEntityTest, InitCopiesTheDescriptorBuildsAndChainsTheNodes) {
  Counted<CTestEntity> entity(nullptr, 7,
                              std::vector<ULONG>{NodeKindMute, NodeKindMute, NodeKindOutputTerminal, NodeKindOutputTerminal});
  // A feature unit with id 4, source 1, control size 1, master controls 3 and no string.
  Bytes d = {8, 0x24, 6, 4, 1, 1, 3, 0};
  ASSERT_EQ(InitFeatureUnitEntity(entity.get(), d.data(), 8, deviceObject_, Adapter()), STATUS_SUCCESS);
  d[3] = 99;  // the entity keeps its own copy
  EXPECT_EQ(entity->Descriptor()[3], 4);
  EXPECT_EQ(entity->DescriptorLength(), 8u);
  EXPECT_EQ(entity->GetId(), 4u);
  EXPECT_EQ(entity->GetKind(), 6u);
  EXPECT_EQ(entity->readDeviceData, 1u);
  // The HAL started with no nodes, so the four listed nodes take ids 0 to 3.
  EXPECT_EQ(Adapter()->GetNodeCount(), 4u);
  ULONG last = 0;
  ASSERT_EQ(entity->GetLastNodeId(&last), STATUS_SUCCESS);
  // The last node id is that of the last listed node, here 3.
  EXPECT_EQ(last, 3u);
  // Each node is fed by the one before; both output terminals by the last non-terminal.
  PTOPONODE nodes[4];
  for (ULONG i = 0; i < 4; ++i) ASSERT_EQ(entity->GetNodeAt(i, &nodes[i]), STATUS_SUCCESS);
  // Before linking, the first node reads source 0; node 1 is fed by node 0, and both terminals by
  // node 1, the last node that is not a terminal.
  EXPECT_EQ(Sources(nodes[0]), std::vector<ULONG>{0});
  EXPECT_EQ(Sources(nodes[1]), std::vector<ULONG>{0});
  EXPECT_EQ(Sources(nodes[2]), std::vector<ULONG>{1});
  EXPECT_EQ(Sources(nodes[3]), std::vector<ULONG>{1});
  PTOPONODE none = nullptr;
  // Index 4 is one past the four nodes and is refused.
  EXPECT_EQ(entity->GetNodeAt(4, &none), STATUS_UNSUCCESSFUL);
  ULONG id = 0;
  EXPECT_EQ(entity->GetNodeId(0, 0, &id), STATUS_UNSUCCESSFUL) << "several nodes";
  // The builder links the first node to what feeds the entity.
  const ULONG feed[] = {42};
  // Replaces the first node's source with what feeds the entity, here 42; a null list is refused.
  EXPECT_EQ(entity->SetFirstNodeSource(1, feed), STATUS_SUCCESS);
  EXPECT_EQ(Sources(nodes[0]), std::vector<ULONG>{42});
  EXPECT_EQ(entity->SetFirstNodeSource(1, nullptr), STATUS_UNSUCCESSFUL);
  // Reached through its interface by the builders.
  EXPECT_EQ(AsUacEntity(entity.get()), static_cast<IUacEntity*>(entity.get()));
}

TEST_F(UacEntityTest, ArgumentsTypeAndLengthAreCheckedBeforeAnythingIsAllocated) {
  Counted<CTestEntity> entity(nullptr, 0, std::vector<ULONG>{NodeKindMute});
  const Bytes good = {8, 0x24, 6, 4, 1, 1, 3, 0};
  struct Case {
    const char* name;
    Bytes d;
    ULONG bytes;
    bool device, adapter;
    NTSTATUS status;
  };
  // Wrong arguments, a subtype other than the feature unit (5 is the selector) and a type other
  // than class-specific interface give STATUS_INVALID_PARAMETER, while length-table refusals give
  // STATUS_UNSUCCESSFUL.
  const Case cases[] = {
      {"no device object", good, 8, false, true, STATUS_INVALID_PARAMETER},
      {"no adapter", good, 8, true, false, STATUS_INVALID_PARAMETER},
      {"other subtype", {8, 0x24, 5, 4, 1, 1, 3, 0}, 8, true, true, STATUS_INVALID_PARAMETER},
      {"not class-specific", {8, 0x04, 6, 4, 1, 1, 3, 0}, 8, true, true, STATUS_INVALID_PARAMETER},
      {"control size 0", {8, 0x24, 6, 4, 1, 0, 3, 0}, 8, true, true, STATUS_UNSUCCESSFUL},
      {"bLength past the bytes", good, 7, true, true, STATUS_UNSUCCESSFUL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InitFeatureUnitEntity(entity.get(), c.d.data(), c.bytes, c.device ? deviceObject_ : nullptr,
                                    c.adapter ? Adapter() : nullptr),
              c.status);
    // The same entity is reused for every case, so a descriptor copy or a device read left over by
    // an earlier failure would show here.
    EXPECT_EQ(entity->Descriptor(), nullptr);
    EXPECT_EQ(entity->readDeviceData, 0u);
  }
  ULONG count = 0;
  // No node list was built, so count queries fail.
  EXPECT_EQ(entity->GetNodeCount(&count), STATUS_UNSUCCESSFUL) << "no list yet";
  EXPECT_EQ(entity->GetLastNodeId(&count), STATUS_UNSUCCESSFUL);
  // A null descriptor is refused before anything else is checked.
  EXPECT_EQ(entity->SetDescriptor(nullptr, deviceObject_), STATUS_INVALID_PARAMETER);
}

TEST_F(UacEntityTest, OneNodeAnnouncesItselfAndSelectorsTakeAllSourcesOrNone) {
  Counted<CTestEntity> entity(nullptr, 0, std::vector<ULONG>{NodeKindSelector});
  // A selector with id 9, two input pins fed by entities 1 and 2, and no string.
  const Bytes d = {8, 0x24, 5, 9, 2, 1, 2, 0};
  ASSERT_EQ(InitSelectorUnitEntity(entity.get(), d.data(), 8, deviceObject_, Adapter()), STATUS_SUCCESS);
  ULONG id = 99;
  // With a single node the entity hands out that node's id, 0 in the fresh HAL.
  EXPECT_EQ(entity->GetNodeId(0, 0, &id), STATUS_SUCCESS);
  EXPECT_EQ(id, 0u);
  // A null output pointer is refused even when there is a node to name.
  EXPECT_EQ(entity->GetNodeId(0, 0, nullptr), STATUS_UNSUCCESSFUL);
  PTOPONODE node = nullptr;
  ASSERT_EQ(entity->GetNodeAt(0, &node), STATUS_SUCCESS);
  const ULONG three[] = {5, 6, 7};
  EXPECT_EQ(entity->SetFirstNodeSource(3, three), STATUS_SUCCESS) << "a count that differs changes nothing";
  EXPECT_EQ(Sources(node), (std::vector<ULONG>{0, 0}));
  // With a matching count both sources are replaced in order: 5 and 6.
  EXPECT_EQ(entity->SetFirstNodeSource(2, three), STATUS_SUCCESS);
  EXPECT_EQ(Sources(node), (std::vector<ULONG>{5, 6}));
}

}  // namespace
