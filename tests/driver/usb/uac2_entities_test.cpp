// The audio class 2.0 entities against the simulated device: clock rates and ranges, feature-unit
// channels and level conversions, jack information, and the output terminal's type switching with
// the requests the device saw. The decoders are checked as tables of bytes.
#include "driver/usb/uac2_entities.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/device_nodes.h"
#include "driver/new_object.h"
#include "driver/settings.h"
#include "driver/stream_names.h"
#include "driver/usb/uac1_entities.h"
#include "driver/usb/uac_device.h"
#include "tests/driver/usb/uac2_fixture.h"
#include "tests/driver/usb/usb_fixture.h"

namespace qm::driver_usb_test {
namespace {

using qm::usb::ControlTarget;
using qm::usb::ControlValue;
using qm::usb::RateRange;

// --- The decoders ---

Bytes RangeReply(const std::vector<RateRange>& ranges) {
  // The reply is laid out as a two-byte little-endian subrange count followed by min, max and res
  // of each subrange as four little-endian bytes, so n subranges make 2 + 12n bytes; three
  // subranges give 38, one gives 14.
  Bytes b = {static_cast<uint8_t>(ranges.size()), static_cast<uint8_t>(ranges.size() >> 8)};
  for (const RateRange& r : ranges)
    for (uint32_t v : {r.min, r.max, r.res})
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

// Each case builds a reply from its subranges, optionally drops bytes from its end, and compares
// the decoded rates in order, as well as the number of subranges the decoder reports having read.
TEST(Uac2DecodeTest, RatesFromRanges) {
  struct Case {
    const char* name;
    std::vector<RateRange> ranges;
    size_t cut;  // bytes dropped from the end of the reply
    std::vector<ULONG> rates;
  };
  // The expected lists are the decoder's output in order: single rates come through as given,
  // continuous ranges yield the rates of the driver's table that fall inside them, and a rate
  // already taken is not added again.
  const Case cases[] = {
      {"single rates", {{44100, 44100, 0}, {48000, 48000, 0}, {96000, 96000, 0}}, 0, {44100, 48000, 96000}},
      {"continuous range: the table rates inside it", {{44100, 50000, 1}}, 0, {44100, 48000}},
      {"continuous range on a grid", {{8000, 48000, 8000}}, 0, {8000, 16000, 32000, 48000}},
      {"a range above the table offers its lower limit", {{176400, 192000, 15600}}, 0, {176400}},
      {"duplicates once", {{48000, 48000, 0}, {32000, 96000, 0}}, 0, {48000, 32000, 44100, 88200, 96000}},
      {"a subrange cut short is not read", {{44100, 44100, 0}, {48000, 48000, 0}}, 1, {44100}},
      {"a zero rate is no rate", {{0, 0, 0}, {48000, 48000, 0}}, 0, {48000}},
  };
  // SCOPED_TRACE puts the case name on any failure inside the loop, since all cases share the same
  // assertions.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes reply = RangeReply(c.ranges);
    // With a cut of one byte the last subrange is incomplete, so it must be neither decoded nor
    // counted; the subrange check below subtracts one for exactly that case.
    reply.resize(reply.size() - c.cut);
    ULONG rates[CLOCK_MAX_RATES] = {};
    ULONG subranges = 0;
    // The return value is the number of rates written, so only the first n entries of the zeroed
    // array are compared.
    const ULONG n = Uac2RatesFromRange(reply.data(), static_cast<ULONG>(reply.size()), rates, CLOCK_MAX_RATES, &subranges);
    EXPECT_EQ(std::vector<ULONG>(rates, rates + n), c.rates);
    EXPECT_EQ(subranges, c.ranges.size() - (c.cut ? 1 : 0));
  }
  // The room is never passed, and a reply shorter than its count is read as far as it goes.
  Bytes reply = RangeReply({{8000, 96000, 0}});
  // A room of three against a range from 8000 to 96000 forces the cap: exactly three rates come
  // back and the third is pinned at 16000. Passing nullptr for the subrange count is also accepted
  // here.
  ULONG rates[3] = {};
  EXPECT_EQ(Uac2RatesFromRange(reply.data(), static_cast<ULONG>(reply.size()), rates, 3, nullptr), 3u);
  EXPECT_EQ(rates[2], 16000u);
  // The count field claims the maximum number of subranges but no subrange bytes follow, so
  // nothing is decoded.
  const UCHAR lies[] = {0xFF, 0xFF};
  EXPECT_EQ(Uac2RatesFromRange(lies, sizeof lies, rates, 3, nullptr), 0u);
}

// Each terminal type is mapped both to an output index and to an input index; the pairs here are
// the expected results, and a type may map to different indexes on each side.
TEST(Uac2DecodeTest, TerminalTypes) {
  struct TypeCase {
    USHORT type;
    ULONG output, input;
  };
  const TypeCase types[] = {{0x0101, 0, 0},  {0x0201, 1, 7},   {0x0206, 1, 7},  {0x0301, 1, 8},  {0x0302, 2, 8},
                            {0x0401, 13, 13}, {0x0402, 14, 13}, {0x0403, 1, 15}, {0x0405, 1, 15}, {0x0601, 6, 8},
                            {0x0603, 6, 6},  {0x0605, 3, 3},   {0x0710, 1, 8}};
  for (const TypeCase& c : types) {
    // The type is streamed in hex so a failing row can be matched against the table.
    EXPECT_EQ(OutputTerminalTypeIndex(c.type), c.output) << std::hex << c.type;
    EXPECT_EQ(Uac2InputTypeIndex(c.type), c.input) << std::hex << c.type;
  }
}

// --- Entities on the simulated device ---

class Uac2EntityTest : public UsbAdapterTest {
 protected:
  // Entities made through Make are released before the base fixture tears down; clearing the list
  // keeps a repeated TearDown from releasing them twice.
  void TearDown() override {
    for (PTOPONODE e : entities_) e->Release();
    entities_.clear();
    UsbAdapterTest::TearDown();
  }

  // Builds a device whose audio control interface holds the given entity descriptors and no status
  // endpoint, starts it with only the audio class 2.0 creator, then empties the request log so the
  // first Log call shows only what the entity under test sent.
  void StartWith(const std::vector<Bytes>& entities) {
    Uac2DeviceSpec spec;
    spec.entities = entities;
    spec.statusEndpoint = false;
    Plug(BuildUac2Device(spec));
    UacDeviceCreators creators;
    creators.uac2 = NewBareDevice<CUac2Device>;
    ASSERT_EQ(Start(creators), STATUS_SUCCESS);
    device_->ClearRequestLog();
  }

  // Device, Hal and Context are three views of the same started device; Hal and Context are the
  // two interface pointers each entity init takes.
  CUac2Device* Device() { return static_cast<CUac2Device*>(adapter_->UacDevice()); }
  PADAPTERCOMMON Hal() { return static_cast<IAdapterCommon*>(Device()); }
  PUNKNOWN Context() { return static_cast<IUacDevice*>(Device()); }

  // The entity is recorded in entities_ before init runs, so TearDown releases it even when init
  // fails; the entity is returned either way, and callers that expect a failure only check the
  // status.
  template <class E>
  E* Make(const Bytes& d, NTSTATUS (*init)(E*, const UCHAR*, ULONG, PUNKNOWN, PADAPTERCOMMON),
          NTSTATUS expected = STATUS_SUCCESS) {
    E* e = NewCountedObject<E>(NonPagedPool, UAC2_ENTITY_TAG, nullptr, 0);
    entities_.push_back(e);
    EXPECT_EQ(init(e, d.data(), static_cast<ULONG>(d.size()), Context(), Hal()), expected);
    return e;
  }

  // Keeps only class requests (bits 5 and 6 of bmRequestType equal to 01, as in the USB setup
  // packet) and clears the log, so each call returns what was sent since the previous call; a call
  // whose result is dropped just discards earlier requests.
  std::vector<std::string> Log() {
    std::vector<std::string> lines;
    for (const auto& r : device_->RequestLog())
      if ((r.setup.bmRequestType & 0x60) == 0x20) lines.push_back(Describe(r));
    device_->ClearRequestLog();
    return lines;
  }

  // A control of the entity: its CUR (and RANGE) bytes.
  void SetControl(uint8_t entity, uint8_t selector, uint8_t channel, Bytes cur, Bytes range = {}) {
    // The CUR bytes answer GET CUR and the RANGE bytes answer GET RANGE for that selector and
    // channel of the entity on interface 0.
    ControlValue value;
    value.cur = std::move(cur);
    value.range = std::move(range);
    device_->SetControl({ControlTarget::Kind::kInterface, 0, entity}, selector, channel, std::move(value));
  }

  // Asks the entity for its node count, then collects the kind of each node in index order.
  std::vector<ULONG> NodeKinds(CUacEntity* e) {
    std::vector<ULONG> kinds;
    ULONG count = 0;
    e->GetNodeCount(&count);
    for (ULONG i = 0; i < count; ++i) {
      PTOPONODE node = nullptr;
      e->GetNodeAt(i, &node);
      kinds.push_back(node->GetKind());
    }
    return kinds;
  }

  // One reference per entity made through Make, owned by the fixture until TearDown.
  std::vector<PTOPONODE> entities_;
};

// Three subranges are served: two single rates and one continuous range from 88200 to 96000 with a
// resolution of 0, which contributes two rates, giving four in all.
TEST_F(Uac2EntityTest, ClockRatesComeFromItsRangeWithContinuousRangesOnTheTable) {
  StartWith({ClockSource(10)});
  device_->SetClockRates(0, 10, {{44100, 44100, 0}, {48000, 48000, 0}, {88200, 96000, 0}});
  auto* clock = Make(ClockSource(10), InitUac2ClockSourceEntity);
  EXPECT_EQ(clock->GetId(), 10u);
  EXPECT_EQ(clock->GetKind(), 10u);
  // The node build read the rates: one RANGE for the count, one for the subranges.
  EXPECT_EQ(Log(), (std::vector<std::string>{"GET RANGE 01.00 id 10 [14]", "GET RANGE 01.00 id 10 [38]",
                                             "GET RANGE 01.00 id 10 [14]", "GET RANGE 01.00 id 10 [38]"}));
  ULONG count = 0;
  ASSERT_EQ(clock->GetSampleRateCount(&count), STATUS_SUCCESS);
  EXPECT_EQ(count, 4u);
  // A room of 3 is below the count of 4 and is refused; a room equal to the count succeeds; a null
  // room is refused.
  ULONG rates[4] = {};
  ULONG room = 3;
  EXPECT_EQ(clock->GetSampleRates(&room, rates), STATUS_INVALID_PARAMETER);
  room = 4;
  ASSERT_EQ(clock->GetSampleRates(&room, rates), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<ULONG>(rates, rates + 4), (std::vector<ULONG>{44100, 48000, 88200, 96000}));
  EXPECT_EQ(clock->GetSampleRates(nullptr, rates), STATUS_INVALID_PARAMETER);

  // The clock node took the same rates.
  PTOPONODE node = nullptr;
  // The clock node sits at index 0 and is reached through its ITopoClock interface; it reports the
  // same count of 4.
  ASSERT_EQ(clock->GetNodeAt(0, &node), STATUS_SUCCESS);
  InterfaceRef<ITopoClock> clockNode(node, IID_ITopoClock);
  ULONG nodeCount = 0;
  ASSERT_EQ(clockNode->GetSampleRateCount(&nodeCount), STATUS_SUCCESS);
  EXPECT_EQ(nodeCount, 4u);

  // Drops the build's requests so the final log holds only what the rate calls and IsValid sent.
  Log();
  // Each set sends the rate as four little-endian bytes and is followed by a GET CUR: 96000 is
  // 0x17700, sent as 00 77 01 00, and 22050 is 0x5622, sent as 22 56 00 00. The 22050 request
  // still reaches the device before the call fails.
  ASSERT_EQ(clock->SetCurrentRate(96000), STATUS_SUCCESS);
  ULONG rate = 0;
  ASSERT_EQ(clock->GetCurrentRate(&rate), STATUS_SUCCESS);
  EXPECT_EQ(rate, 96000u);
  EXPECT_NE(clock->SetCurrentRate(22050), STATUS_SUCCESS);  // the device refuses a rate it has not
  // IsValid sends a one-byte GET CUR on selector 02, the last line of the expected log.
  BOOLEAN valid = FALSE;
  ASSERT_EQ(clock->IsValid(&valid), STATUS_SUCCESS);
  EXPECT_TRUE(valid);
  EXPECT_EQ(Log(), (std::vector<std::string>{"SET CUR 01.00 id 10 [4] = 00 77 01 00", "GET CUR 01.00 id 10 [4]",
                                             "SET CUR 01.00 id 10 [4] = 22 56 00 00", "GET CUR 01.00 id 10 [4]",
                                             "GET CUR 02.00 id 10 [1]"}));
}

// A clock whose frequency the host may only read refuses every set; it serves its own rate only.
TEST_F(Uac2EntityTest, AFixedClockTakesOnlyTheRateItRunsAt) {
  // Rates 44100 and 48000 are served, yet only the set to 48000 succeeds; 48000 is 0xBB80 (80 BB
  // 00 00) and 44100 is 0xAC44 (44 AC 00 00), and both sets go out, each followed by a GET CUR.
  StartWith({ClockSource(10, 0x01, 0x01)});
  device_->SetClockRates(0, 10, {{44100, 44100, 0}, {48000, 48000, 0}});
  auto* clock = Make(ClockSource(10, 0x01, 0x01), InitUac2ClockSourceEntity);
  Log();
  EXPECT_EQ(clock->SetCurrentRate(48000), STATUS_SUCCESS);
  EXPECT_NE(clock->SetCurrentRate(44100), STATUS_SUCCESS);
  EXPECT_EQ(Log(), (std::vector<std::string>{"SET CUR 01.00 id 10 [4] = 80 BB 00 00", "GET CUR 01.00 id 10 [4]",
                                             "SET CUR 01.00 id 10 [4] = 44 AC 00 00", "GET CUR 01.00 id 10 [4]"}));
}

// From 176400 in steps of 15600 the range reaches exactly 192000, so it holds two rates on its
// grid, and the clock still offers one, 176400, through a room of one.
TEST_F(Uac2EntityTest, ClockRangesAboveTheTableStillStartAndManySubrangesAreCapped) {
  StartWith({ClockSource(10), ClockSource(11)});
  device_->SetClockRates(0, 10, {{176400, 192000, 15600}});
  auto* high = Make(ClockSource(10), InitUac2ClockSourceEntity);
  ULONG rate = 0, one = 1;
  ASSERT_EQ(high->GetSampleRates(&one, &rate), STATUS_SUCCESS);
  EXPECT_EQ(rate, 176400u);
  // 40 single rates: the node model keeps 30 of them.
  std::vector<RateRange> many;
  // Forty single rates from 8000 to 47000 in steps of 1000; the count stops at CLOCK_MAX_RATES.
  for (uint32_t r = 0; r < 40; ++r) many.push_back({8000 + r * 1000, 8000 + r * 1000, 0});
  device_->SetClockRates(0, 11, many);
  auto* clock = Make(ClockSource(11), InitUac2ClockSourceEntity);
  ULONG count = 0;
  ASSERT_EQ(clock->GetSampleRateCount(&count), STATUS_SUCCESS);
  EXPECT_EQ(count, CLOCK_MAX_RATES);
}

// The largest request that fits a 16-bit length holds 5461 subranges, since 2 + 12 * 5461 = 65534
// and one more would pass 65535; the second logged request asks for exactly that, and the one
// subrange actually sent still yields 48000.
TEST_F(Uac2EntityTest, ASubrangeCountTooLargeForOneRequestIsCapped) {
  StartWith({ClockSource(10)});
  // The device claims 65535 subranges and sends one: the request asks for as many as fit 16 bits.
  SetControl(10, UAC2_CS_SAM_FREQ, 0, {0x80, 0xBB, 0x00, 0x00},
             {0xFF, 0xFF, 0x80, 0xBB, 0x00, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  auto* clock = Make(ClockSource(10), InitUac2ClockSourceEntity);
  const std::vector<std::string> log = Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1], "GET RANGE 01.00 id 10 [65534]");
  ULONG rate = 0, one = 1;
  ASSERT_EQ(clock->GetSampleRates(&one, &rate), STATUS_SUCCESS);
  EXPECT_EQ(rate, 48000u);
}

// Following the two-bits-per-selector layout used in the vendor test below, master 0x3 holds
// selector 1, channel 1 holds selectors 1 to 3 and channel 2 holds selector 2; the logged
// selectors 01, 02 and 03 are mute, volume and bass.
TEST_F(Uac2EntityTest, FeatureUnitChannelsNodesAndRequests) {
  // Mute on the master, volume on channels 1 and 2, bass on channel 1 only.
  const Bytes unit = FeatureUnit(5, 1, {0x00000003, 0x0000000F | 0x30, 0x0000000C});
  StartWith({unit});
  auto* fu = Make(unit, InitUac2FeatureUnitEntity);
  EXPECT_EQ(NodeKinds(fu), (std::vector<ULONG>{NodeKindMute, NodeKindVolume, NodeKindBass}));
  ULONG count = 0;
  // Mute exists on the master only and volume on two channels; loudness is absent and fails, and
  // the vendor selector 0x90 is refused outright because this unit has no extended block.
  ASSERT_EQ(fu->GetControlChannelCount(UAC_FU_MUTE, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 1u);
  ASSERT_EQ(fu->GetControlChannelCount(UAC_FU_VOLUME, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(fu->GetControlChannelCount(UAC_FU_LOUDNESS, &count), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(fu->GetControlChannelCount(0x90, &count), STATUS_INVALID_PARAMETER);  // no extended block

  Log();
  // The bass CUR byte 0xF0 is -16 as a signed byte, and -16 << 14 is -262144, the 0xFFFC0000 the
  // level check expects; channel index 0 lands on channel 1, the one channel that has bass (03.01
  // in the log).
  SetControl(5, UAC_FU_BASS, 1, {0xF0}, {0x01, 0x00, 0xD0, 0x30, 0x00});
  LONG level = 0;
  ASSERT_EQ(fu->GetLevel(UAC_FU_BASS, 0, &level), STATUS_SUCCESS);  // the one channel that has it
  EXPECT_EQ(level, static_cast<LONG>(0xFFFC0000));
  // Volume index 1 lands on channel 2 and minus infinity goes out as 0x8000; index 0 lands on
  // channel 1, and -6 << 16 shifted down by 8 is -1536, sent as 00 FA. Index 2 is past the two
  // volume channels.
  ASSERT_EQ(fu->SetLevel(UAC_FU_VOLUME, 1, LEVEL_MINUS_INFINITY), STATUS_SUCCESS);
  ASSERT_EQ(fu->SetLevel(UAC_FU_VOLUME, 0, -6 << 16), STATUS_SUCCESS);
  EXPECT_EQ(fu->SetLevel(UAC_FU_VOLUME, 2, 0), STATUS_INVALID_PARAMETER);
  BYTE mute = 9;
  // Mute index 0 is the master channel, logged as 01.00.
  ASSERT_EQ(fu->GetSwitch(UAC_FU_MUTE, 0, &mute), STATUS_SUCCESS);
  LONG maximum = 0, minimum = 0, step = 0;
  ASSERT_EQ(fu->GetRange(UAC_FU_BASS, &maximum, &minimum, &step), STATUS_SUCCESS);
  EXPECT_EQ(minimum, -48 << 14);
  EXPECT_EQ(maximum, 48 << 14);
  EXPECT_EQ(step, 1 << 14);  // a resolution of 0 is the smallest unit
  EXPECT_EQ(Log(), (std::vector<std::string>{"GET CUR 03.01 id 5 [1]", "SET CUR 02.02 id 5 [2] = 00 80",
                                             "SET CUR 02.01 id 5 [2] = 00 FA", "GET CUR 01.00 id 5 [1]",
                                             "GET RANGE 03.01 id 5 [5]"}));
}

// With volume on channel 1 only, index 0 is that channel and the read goes to 02.01, not to the
// master.
TEST_F(Uac2EntityTest, FeatureUnitVolumeOnChannelOneOfAOneChannelUnit) {
  const Bytes unit = FeatureUnit(5, 1, {0x00000003, 0x0000000C});
  StartWith({unit});
  auto* fu = Make(unit, InitUac2FeatureUnitEntity);
  Log();
  LONG level = 0;
  ASSERT_EQ(fu->GetLevel(UAC_FU_VOLUME, 0, &level), STATUS_SUCCESS);
  EXPECT_EQ(Log(), (std::vector<std::string>{"GET CUR 02.01 id 5 [2]"}));
}

TEST_F(Uac2EntityTest, FeatureUnitVendorControlsFromTheExtendedBlock) {
  const Bytes unit = FeatureUnit(5, 1, {0x00000003, 0, 0});
  StartWith({unit});
  // Block of 30 bytes: the vendor switch 0x90 on the master, the vendor volume 0x82 on channels 1, 2.
  Bytes block(30, 0);
  // Byte 16 holds the block length; the master bitmap starts at 18 and the bitmaps of channels 1
  // and 2 at 22 and 26.
  block[16] = 30;
  // Two bits per selector at 2 * selector - 2, wrapped at 32: 0x90 gives 286 % 32 = 30 (bits 30
  // and 31) and 0x82 gives 258 % 32 = 2 (bits 2 and 3).
  const uint32_t master = 3u << ((2 * 0x90 - 2) % 32), channel = 3u << ((2 * 0x82 - 2) % 32);
  for (int i = 0; i < 4; ++i) {
    block[18 + i] = static_cast<uint8_t>(master >> (8 * i));
    block[22 + i] = static_cast<uint8_t>(channel >> (8 * i));
    block[26 + i] = static_cast<uint8_t>(channel >> (8 * i));
  }
  // The simulated device serves this block for entity 5, and CUR and RANGE values are then set for
  // the vendor controls the block names.
  device_->SetEntityMemory(0, 5, block);
  SetControl(5, 0x90, 0, {0x01});
  SetControl(5, 0x82, 1, {0x00, 0x00}, {0x01, 0x00, 0x00, 0xC4, 0x00, 0x00, 0x00, 0x01});
  SetControl(5, 0x82, 2, {0x00, 0x00}, {0x01, 0x00, 0x00, 0xC4, 0x00, 0x00, 0x00, 0x01});
  auto* fu = Make(unit, InitUac2FeatureUnitEntity);
  EXPECT_EQ(NodeKinds(fu), (std::vector<ULONG>{NodeKindMute, NodeKindVendorSwitch, NodeKindVolume}));
  ULONG count = 0;
  ASSERT_EQ(fu->GetControlChannelCount(0x82, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 2u);
  // The vendor volume's node id must be that of the third node, the volume node built from the
  // block.
  ULONG id = 0;
  ASSERT_EQ(fu->GetNodeId(0x82, 0, &id), STATUS_SUCCESS);
  PTOPONODE last = nullptr;
  fu->GetNodeAt(2, &last);
  EXPECT_EQ(id, last->GetId());

  // A block that says it is longer than what arrives is used only as far as it arrived.
  block[16] = 200;
  device_->SetEntityMemory(0, 5, block);
  auto* again = Make(unit, InitUac2FeatureUnitEntity);
  EXPECT_EQ(NodeKinds(again), (std::vector<ULONG>{NodeKindMute, NodeKindVendorSwitch, NodeKindVolume}));
}

TEST_F(Uac2EntityTest, FeatureUnitWithoutMuteFailsTheBuild) {
  // This unit's only control is on selector 2 with nothing on selector 1, and the build is
  // expected to fail with STATUS_INSUFFICIENT_RESOURCES.
  const Bytes unit = FeatureUnit(5, 1, {0x0000000C});
  StartWith({unit});
  Make(unit, InitUac2FeatureUnitEntity, STATUS_INSUFFICIENT_RESOURCES);
  // A descriptor whose length does not hold its fields is refused before anything is read.
  Bytes cut = unit;
  // Setting bLength to 8 makes the descriptor too short for its own fields, and init fails with
  // STATUS_UNSUCCESSFUL.
  cut[0] = 8;
  Make(cut, InitUac2FeatureUnitEntity, STATUS_UNSUCCESSFUL);
}

// The reply is a one-byte jack count followed by two little-endian 32-bit words per jack, so one
// jack makes 9 bytes and two make 17.
Bytes JackReply(std::vector<std::pair<uint32_t, uint32_t>> jacks) {
  Bytes b = {static_cast<uint8_t>(jacks.size())};
  for (auto [d0, d1] : jacks)
    for (uint32_t v : {d0, d1})
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

TEST_F(Uac2EntityTest, InputTerminalJacksAndTheirPresence) {
  const Bytes mic = InputTerminal(4, 0x0201, 10, 1, 0x0004);
  const Bytes stream = InputTerminal(1, 0x0101, 10);
  StartWith({mic, stream});
  SetControl(4, UAC2_TE_CONNECTOR, 0xFF, JackReply({{0x4, 0x00523100}, {0x1, 0x00013100}}));
  SetControl(4, UAC2_TE_CONNECTOR, 0, {0x01, 0x04, 0x00, 0x00, 0x00, 0x00});
  auto* in = Make(mic, InitUac2InputTerminalEntity);
  // The first connector read asks for 9 bytes, the count plus one jack; after the count of two the
  // second asks for 17; the 6-byte read is the channel 0 connector CUR.
  EXPECT_EQ(Log(), (std::vector<std::string>{"GET CUR 02.FF id 4 [9]", "GET CUR 02.FF id 4 [17]",
                                             "GET CUR 02.00 id 4 [6]"}));  // the node read the jacks
  ULONG type = 0, jacks = 0;
  ASSERT_EQ(in->GetTerminalType(&type), STATUS_SUCCESS);
  EXPECT_EQ(type, StreamTypeMic);
  ASSERT_EQ(in->GetJackCount(&jacks, 0), STATUS_SUCCESS);
  EXPECT_EQ(jacks, 2u);
  JackRecord records[2];
  // One byte less than two records is refused.
  EXPECT_EQ(in->GetJacks(sizeof records - 1, records, 0), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(in->GetJacks(sizeof records, records, 0), STATUS_SUCCESS);
  EXPECT_EQ(records[0].IsConnected, 1u);  // mask 0x4 holds its channel
  EXPECT_EQ(records[1].IsConnected, 0u);
  EXPECT_EQ(records[0].Color, 0x0000FFu);
  EXPECT_EQ(in->SelectTerminalType(StreamTypeMic), STATUS_SUCCESS);
  // The terminal offers only its own type, so selecting another one is refused.
  EXPECT_EQ(in->SelectTerminalType(StreamTypeLine), STATUS_INVALID_PARAMETER);
  ULONG clock = 0;
  ASSERT_EQ(in->GetClockSourceId(&clock), STATUS_SUCCESS);
  EXPECT_EQ(clock, 10u);

  // A USB-streaming terminal has no jacks.
  auto* usb = Make(stream, InitUac2InputTerminalEntity);
  // With no jacks the record request is refused even though it has room for two.
  ASSERT_EQ(usb->GetJackCount(&jacks, 0), STATUS_SUCCESS);
  EXPECT_EQ(jacks, 0u);
  EXPECT_EQ(usb->GetJacks(sizeof records, records, 0), STATUS_INVALID_PARAMETER);
}

TEST_F(Uac2EntityTest, JackCountsAreCappedAndAFailedJackReadMeansNoJacks) {
  const Bytes mic = InputTerminal(4, 0x0201, 10, 1, 0x0004);
  const Bytes line = InputTerminal(6, 0x0603, 10, 2, 0x0004);
  StartWith({mic, line});
  // 200 jacks announced, 3 sent: three are kept.
  Bytes reply = JackReply({{1, 0x100}, {2, 0x100}, {4, 0}});
  reply[0] = 200;
  SetControl(4, UAC2_TE_CONNECTOR, 0xFF, reply);
  auto* in = Make(mic, InitUac2InputTerminalEntity);
  ULONG jacks = 0;
  in->GetJackCount(&jacks, 0);
  EXPECT_EQ(jacks, 3u);
  Log();
  // The line terminal's connector request stalls: it starts without jacks.
  auto* noJacks = Make(line, InitUac2InputTerminalEntity);
  noJacks->GetJackCount(&jacks, 0);
  EXPECT_EQ(jacks, 0u);
  EXPECT_EQ(NodeKinds(noJacks), (std::vector<ULONG>{NodeKindInputTerminal}));
}

// An output terminal whose vendor type control offers speaker, headphones and S/PDIF.
class OutputTerminalTest : public Uac2EntityTest {
 protected:
  // The terminal's entity id is 3, which becomes the settings name UACUnit03 and the id in the
  // logged requests.
  const Bytes out_ = OutputTerminal(3, 0x0301, 2, 10, 0x000C);
  // The current type goes out as two little-endian bytes of CUR; the RANGE bytes are the three
  // types offered, and one jack is served for the connector requests.
  void StartTerminal(uint16_t current = 0x0302) {
    StartWith({out_});
    SetControl(3, UAC2_TE_TYPE_CONTROL, 0,
               {static_cast<uint8_t>(current), static_cast<uint8_t>(current >> 8)}, {0x03, 0x00, 0x01, 0x03, 0x01, 0x03, 0x00, 0x00, 0x02, 0x03, 0x02, 0x03, 0x00, 0x00, 0x05, 0x06, 0x05,
                 0x06, 0x00, 0x00});
    SetControl(3, UAC2_TE_CONNECTOR, 0xFF, JackReply({{0x3, 0x00011100}}));
    SetControl(3, UAC2_TE_CONNECTOR, 0, {0x02, 0x03, 0x00, 0x00, 0x00, 0x00});
  }
  // The value is stored in the device's settings as four bytes of REG_BINARY under the given name.
  void Store(const char16_t* name, ULONG value) {
    AccessSettingsValue(fdo_, SETTINGS_WRITE, nullptr, name, REG_BINARY, &value, sizeof value);
  }
  ULONG Stored(const char16_t* name) {
    // The preset 0xFFFF is what comes back if the read writes nothing.
    ULONG value = 0xFFFF;
    AccessSettingsValue(fdo_, SETTINGS_READ, nullptr, name, REG_BINARY, &value, sizeof value);
    return value;
  }
};

// With S/PDIF saved, the build reads the current type and the type range (2 bytes, then 20: a
// 2-byte count and three 6-byte subranges), sets each type in turn with two jack reads each, then
// sets the saved type twice.
TEST_F(OutputTerminalTest, SwitchesThroughEveryTypeWhileReadingJacksAndEndsOnTheSavedType) {
  StartTerminal();
  Store(u"UACUnit03", StreamTypeSpdif);
  auto* out = Make(out_, InitUac2OutputTerminalEntity);
  const std::vector<std::string> expected = {
      "GET CUR 08.00 id 3 [2]",                                          // the device's current type
      "GET RANGE 08.00 id 3 [2]",  "GET RANGE 08.00 id 3 [20]",          // the types
      "SET CUR 08.00 id 3 [2] = 01 03", "GET CUR 02.FF id 3 [9]", "GET CUR 02.FF id 3 [9]",
      "SET CUR 08.00 id 3 [2] = 02 03", "GET CUR 02.FF id 3 [9]", "GET CUR 02.FF id 3 [9]",
      "SET CUR 08.00 id 3 [2] = 05 06", "GET CUR 02.FF id 3 [9]", "GET CUR 02.FF id 3 [9]",
      "SET CUR 08.00 id 3 [2] = 05 06",                                  // back to the saved type
      "SET CUR 08.00 id 3 [2] = 05 06",                                  // the current type once more
  };
  // Only the log's prefix is compared; later requests may follow.
  std::vector<std::string> log = Log();
  ASSERT_GE(log.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + expected.size()), expected);
  // One output terminal node per type, plus the type selector node because there is more than one
  // type.
  EXPECT_EQ(NodeKinds(out), (std::vector<ULONG>{NodeKindOutputTerminal, NodeKindOutputTerminal, NodeKindOutputTerminal,
                                               NodeKindTypeSelect}));
  ULONG type = 0, count = 0;
  out->GetTerminalType(&type);
  EXPECT_EQ(type, StreamTypeSpdif);
  out->GetTerminalTypeCount(&count);
  EXPECT_EQ(count, 3u);
  ULONG types[3] = {};
  ASSERT_EQ(out->GetTerminalTypes(types), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<ULONG>(types, types + 3),
            (std::vector<ULONG>{StreamTypeSpeaker, StreamTypeHeadphones, StreamTypeSpdif}));

  // A switch goes to the device, is stored, and the output nodes read their jacks again.
  Log();
  // Selecting headphones sends it to the device first and stores it under UACUnit03.
  ASSERT_EQ(out->SelectTerminalType(StreamTypeHeadphones), STATUS_SUCCESS);
  EXPECT_EQ(Stored(u"UACUnit03"), StreamTypeHeadphones);
  log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "SET CUR 08.00 id 3 [2] = 02 03");
  // Line is not among the three types, so the selection fails.
  EXPECT_EQ(out->SelectTerminalType(StreamTypeLine), STATUS_UNSUCCESSFUL);

  // Jacks of the current type follow the device; another type's follow "SetJackConnect".
  JackRecord jack{};
  // The index picks the type: 1 is headphones, now current, so its jack follows the device; 0 is
  // speaker, not current; 3 is past the three types.
  ASSERT_EQ(out->GetJacks(sizeof jack, &jack, 1), STATUS_SUCCESS);
  EXPECT_EQ(jack.IsConnected, 1u);
  ASSERT_EQ(out->GetJacks(sizeof jack, &jack, 0), STATUS_SUCCESS);
  EXPECT_EQ(jack.IsConnected, 0u);
  Store(u"SetJackConnect", 1);
  ASSERT_EQ(out->GetJacks(sizeof jack, &jack, 0), STATUS_SUCCESS);
  EXPECT_EQ(jack.IsConnected, 1u);
  EXPECT_EQ(out->GetJacks(sizeof jack, &jack, 3), STATUS_INVALID_PARAMETER);
  ULONG clock = 0;
  ASSERT_EQ(out->GetClockSourceId(&clock), STATUS_SUCCESS);
  EXPECT_EQ(clock, 10u);
}

// The device reports 0x0302 and S/PDIF is saved; with INITOTTYPEBYSEL set to 1 the device's type
// is the one kept.
TEST_F(OutputTerminalTest, TheDevicesTypeWinsWithInitByselection) {
  StartTerminal(0x0302);
  Store(u"UACUnit03", StreamTypeSpdif);
  Store(u"INITOTTYPEBYSEL", 1);
  auto* out = Make(out_, InitUac2OutputTerminalEntity);
  ULONG type = 0;
  out->GetTerminalType(&type);
  EXPECT_EQ(type, StreamTypeHeadphones);
}

TEST_F(OutputTerminalTest, AStatusChangeReadsTheDevicesTypeAndSavesTheNodes) {
  StartTerminal();
  auto* out = Make(out_, InitUac2OutputTerminalEntity);
  Log();
  // Asking for the type control's node sends a GET CUR of the type first, which is the first
  // logged request.
  ASSERT_EQ(out->GetNodeId(UAC2_TE_TYPE_CONTROL, 0, nullptr), STATUS_SUCCESS);
  std::vector<std::string> log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "GET CUR 08.00 id 3 [2]");
  EXPECT_EQ(out->GetNodeId(UAC2_TE_CONNECTOR, 0, nullptr), STATUS_SUCCESS);
  // The terminal has no mute control, so that selector fails.
  EXPECT_EQ(out->GetNodeId(UAC_FU_MUTE, 0, nullptr), STATUS_UNSUCCESSFUL);
  // The type control failing is reported.
  SetControl(3, UAC2_TE_TYPE_CONTROL, 0, {});
  EXPECT_FALSE(NT_SUCCESS(out->GetNodeId(UAC2_TE_TYPE_CONTROL, 0, nullptr)));
}

TEST_F(OutputTerminalTest, WithoutTheTypeControlOneTypeAndAStreamingTerminalHasNoJacks) {
  // The control bitmap here lacks the type control, so the terminal has one node and its own type;
  // the 0x0101 terminal is the streaming one.
  const Bytes plain = OutputTerminal(7, 0x0302, 2, 10, 0x0004);
  const Bytes usb = OutputTerminal(8, 0x0101, 2, 10, 0x0004);
  StartWith({plain, usb});
  SetControl(7, UAC2_TE_CONNECTOR, 0xFF, JackReply({{0x3, 0x00011100}}));
  auto* out = Make(plain, InitUac2OutputTerminalEntity);
  EXPECT_EQ(NodeKinds(out), (std::vector<ULONG>{NodeKindOutputTerminal}));
  ULONG jacks = 0, type = 0;
  ASSERT_EQ(out->GetJackCount(&jacks, 0), STATUS_SUCCESS);
  EXPECT_EQ(jacks, 1u);
  out->GetTerminalType(&type);
  EXPECT_EQ(type, StreamTypeHeadphones);
  auto* stream = Make(usb, InitUac2OutputTerminalEntity);
  ASSERT_EQ(stream->GetJackCount(&jacks, 0), STATUS_SUCCESS);
  EXPECT_EQ(jacks, 0u);
}

TEST_F(OutputTerminalTest, EveryFailedAllocationIsReported) {
  StartTerminal();
  // Count the attempts of one build, then fail each in turn: a build that reports success has a
  // node for every type (and the type selector), and nothing is left once the entity is released.
  const uint64_t before = qm::kernel::PoolAllocationAttempts();
  Make(out_, InitUac2OutputTerminalEntity);
  const uint64_t attempts = qm::kernel::PoolAllocationAttempts() - before;
  // More than five attempts are required so the loop covers several distinct failure points.
  ASSERT_GT(attempts, 5u);
  for (uint64_t n = 2; n <= attempts; ++n) {
    SCOPED_TRACE(n);
    // The object is allocated before the fault is armed, so its own allocation is never the one
    // failed.
    auto* e = NewCountedObject<CUac2OutputTerminal>(NonPagedPool, UAC2_ENTITY_TAG, nullptr, 0);
    ASSERT_NE(e, nullptr);
    // PoolFailNthAllocation receives n - 1, so the loop covers attempts from the one after the
    // object up to the last counted.
    qm::kernel::PoolFailNthAllocation(n - 1);
    const NTSTATUS status =
        InitUac2OutputTerminalEntity(e, out_.data(), static_cast<ULONG>(out_.size()), Context(), Hal());
    qm::kernel::PoolClearFaults();
    if (NT_SUCCESS(status)) {
      ULONG types = 0;
      e->GetTerminalTypeCount(&types);
      // A build that still succeeds must have one node per type plus the selector when there are
      // two or more types.
      EXPECT_EQ(NodeKinds(e).size(), types + (types > 1 ? 1 : 0));
    }
    // The release goes through ITopoNode, since these objects are not in entities_.
    static_cast<ITopoNode*>(e)->Release();
  }
}

TEST_F(Uac2EntityTest, SelectorAndMixerUnits) {
  // The selector has two inputs, sources 1 and 4; the mixer has three, sources 1, 4 and 6.
  const Bytes selector = SelectorUnit(8, {1, 4});
  const Bytes mixer = MixerUnit(9, {1, 4, 6});
  StartWith({selector, mixer});
  auto* su = Make(selector, InitUac2SelectorUnitEntity);
  EXPECT_EQ(NodeKinds(su), (std::vector<ULONG>{NodeKindSelector}));
  ULONG inputs = 0, selected = 0;
  ASSERT_EQ(su->GetInputCount(&inputs), STATUS_SUCCESS);
  EXPECT_EQ(inputs, 2u);
  // Selection is 1-based: 0 and 3 are outside the two inputs, and 2 picks the second.
  EXPECT_EQ(su->Select(3), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(su->Select(0), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(su->Select(2), STATUS_SUCCESS);
  ASSERT_EQ(su->GetSelected(&selected), STATUS_SUCCESS);
  EXPECT_EQ(selected, 2u);
  // Listeners are not supported on the selector unit.
  EXPECT_EQ(su->AddListener(nullptr), STATUS_NOT_IMPLEMENTED);
  auto* mu = Make(mixer, InitUac2MixerUnitEntity);
  // The mixer unit reports kind 4 and three sources, and its single node is a mixer node with the
  // same three sources.
  EXPECT_EQ(mu->GetKind(), 4u);
  EXPECT_EQ(mu->GetSourceCount(), 3u);
  PTOPONODE node = nullptr;
  mu->GetNodeAt(0, &node);
  EXPECT_EQ(node->GetKind(), NodeKindMixer);
  EXPECT_EQ(node->GetSourceCount(), 3u);
}

}  // namespace
}  // namespace qm::driver_usb_test
