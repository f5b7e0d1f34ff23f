/*
 * Tests the simulator's wire format. EncodeSimFrame puts a four-byte little-endian length before
 * each body; DecodeSimFrame parses one body and names the error when it refuses. SimFrameAssembler
 * cuts a stream, fed in any split, into bodies, and after a bad length it yields nothing more.
 * Also tested are the hex helpers used by the text commands, and both outside-input parsers under
 * random bytes.
 */
#include "platform/hid/sim_protocol.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/hid/report_descriptor.h"
#include "platform/hid/sim_control.h"

namespace qm::hid {
namespace {

using Bytes = std::vector<uint8_t>;

// Drops the four-byte length prefix, leaving the body that DecodeSimFrame takes.
Bytes Body(const SimFrame& frame) {
  Bytes whole = EncodeSimFrame(frame);
  return Bytes(whole.begin() + 4, whole.end());
}

TEST(SimProtocol, EveryFrameSurvivesTheRoundTrip) {
  const SimFrame frames[] = {
      SimArrived{7, 0x2E97, 0x2003, 0x0105, {{{1, 0xFF01}, 8, 8, 0}, {{0xFF00, 0xFF03}, 0, 8, 0}}},
      SimArrived{8, 1, 2, 3, {}},
      SimRemoved{7},
      SimInput{7, 1, {9, 0xA3, 0x20, 3, 0x2E, 0x97, 5, 0}},
      SimReadReply{42, 3, {7, 0x84, 1}},
      SimReadReply{43, -1, {}},
      SimWrite{7, 2, SimWriteKind::kData, {0, 1, 0x80, 0, 4, 0, 0, 0}},
      SimWrite{7, 0, SimWriteKind::kSend, Bytes(16, 0xFF)},
      SimRead{44, 7, 1, Bytes(264, 0)},
  };
  for (const SimFrame& frame : frames) {
    const Bytes whole = EncodeSimFrame(frame);
    ASSERT_GE(whole.size(), 5u);
    // Little-endian. Byte 3 is cast first so that shifting it by 24 cannot overflow int.
    const uint32_t length = whole[0] | whole[1] << 8 | whole[2] << 16 | static_cast<uint32_t>(whole[3]) << 24;
    EXPECT_EQ(length, whole.size() - 4);
    std::string error;
    const std::optional<SimFrame> decoded = DecodeSimFrame(Body(frame), &error);
    ASSERT_TRUE(decoded) << error;
    EXPECT_EQ(*decoded, frame);
  }
}

// Each case starts from a valid body and changes one field.
TEST(SimProtocol, RefusesMalformedBodies) {
  Bytes arrivedTooMany = Body(SimArrived{1, 2, 3, 4, {}});
  // In an arrival with no collections, the last byte is the collection count.
  arrivedTooMany.back() = kMaxSimCollections + 1;
  Bytes longReport = Body(SimInput{1, 0, {1}});
  longReport[6] = 0x01;  // length field: 0x1001 bytes
  longReport[7] = 0x10;
  Bytes lengthPastEnd = Body(SimInput{1, 0, {1, 2}});
  // Claims 3 bytes where only 2 follow.
  lengthPastEnd[6] = 3;
  Bytes trailing = Body(SimRemoved{1});
  trailing.push_back(0);
  Bytes badKind = Body(SimWrite{1, 0, SimWriteKind::kReport, {7}});
  badKind[6] = 3;
  // The length field says 5 but only two bytes follow.
  Bytes replyMismatch = Body(SimReadReply{1, 5, {1, 2}});
  Bytes bigCollection = Body(SimArrived{1, 2, 3, 4, {{{1, 1}, 8, 8, 8}}});
  bigCollection[16] = 0xFF;  // input length 0x10FF
  bigCollection[17] = 0x10;
  struct Case {
    const char* name;
    Bytes body;
    const char* error;
  } cases[] = {
      {"empty", {}, "empty frame"},
      {"unknown type", {0x7F, 0, 0, 0, 0}, "unknown frame type"},
      {"truncated", {0x02, 1, 0}, "truncated frame"},
      {"too many collections", arrivedTooMany, "too many collections"},
      {"report past the limit", longReport, "truncated frame"},
      {"length past the end", lengthPastEnd, "truncated frame"},
      {"trailing bytes", trailing, "trailing bytes in frame"},
      {"bad write kind", badKind, "unknown write kind"},
      {"reply length mismatch", replyMismatch, "read reply length does not match its bytes"},
      {"collection length past the limit", bigCollection, "report length too long"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(DecodeSimFrame(c.body, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST(SimFrameAssembler, CutsAStreamFedInPieces) {
  Bytes stream = EncodeSimFrame(SimRemoved{1});
  const Bytes second = EncodeSimFrame(SimInput{2, 1, {9, 1, 2}});
  stream.insert(stream.end(), second.begin(), second.end());
  SimFrameAssembler frames;
  std::vector<Bytes> bodies;
  for (uint8_t byte : stream) {  // one byte at a time: the worst split
    frames.Append(std::span<const uint8_t>(&byte, 1));
    while (auto body = frames.Next()) bodies.push_back(*body);
  }
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(DecodeSimFrame(bodies[1], nullptr), SimFrame(SimInput{2, 1, {9, 1, 2}}));
  EXPECT_FALSE(frames.broken());
}

TEST(SimFrameAssembler, BreaksOnAZeroOrOversizeLength) {
  // Both a zero length and 0x7FFFFFFF break the assembler.
  for (const Bytes& prefix : {Bytes{0, 0, 0, 0}, Bytes{0xFF, 0xFF, 0xFF, 0x7F}}) {
    SimFrameAssembler frames;
    frames.Append(prefix);
    EXPECT_FALSE(frames.Next());
    EXPECT_TRUE(frames.broken());
    const Bytes good = EncodeSimFrame(SimRemoved{1});
    frames.Append(good);
    EXPECT_FALSE(frames.Next());  // nothing after a broken length can be trusted
  }
}

TEST(HexBytes, ParseAndFormat) {
  EXPECT_EQ(ParseHexBytes("09 a3 20"), (Bytes{0x09, 0xA3, 0x20}));
  EXPECT_EQ(ParseHexBytes("09A320"), (Bytes{0x09, 0xA3, 0x20}));
  EXPECT_EQ(ParseHexBytes(""), Bytes{});
  // Hex digits must come in pairs, a "0x" prefix is refused, and more than kMaxReportLength bytes
  // is refused.
  EXPECT_FALSE(ParseHexBytes("0 9"));
  EXPECT_FALSE(ParseHexBytes("093"));
  EXPECT_FALSE(ParseHexBytes("0x09"));
  EXPECT_FALSE(ParseHexBytes(std::string(2 * (kMaxReportLength + 1), 'A')));
  EXPECT_EQ(FormatHexBytes(Bytes{0x07, 0x0A, 0xFF}), "07 0A FF");
}

}  // namespace
}  // namespace qm::hid

namespace qm::hid {
namespace {

// Random bytes (fixed seed) through both parsers of outside input: each either accepts or refuses,
// and never reads outside its input (ASan watches).
TEST(OutsideInputParsers, SurviveRandomBytes) {
  // A fixed seed makes any failure repeat exactly.
  std::mt19937 random(0x2E97);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<size_t> length(0, 96);
  size_t framesAccepted = 0;
  for (int round = 0; round < 5000; ++round) {
    std::vector<uint8_t> bytes(length(random));
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(byte(random));
    const ReportDescriptorInfo info = ParseReportDescriptor(bytes);
    if (!info.ok) {
      EXPECT_LE(info.errorOffset, bytes.size());
    }
    // Keeping the first byte below 0x12 makes most rounds reach a type's own parser instead of
    // stopping at the type check.
    if (!bytes.empty()) bytes[0] = static_cast<uint8_t>(bytes[0] % 0x12);  // mostly known frame types
    std::string error;
    if (DecodeSimFrame(bytes, &error)) {
      ++framesAccepted;
    } else {
      EXPECT_FALSE(error.empty());
    }
    SimFrameAssembler frames;
    frames.Append(bytes);
    while (frames.Next()) {
    }
  }
  // Shows that random bodies are not all accepted.
  EXPECT_LT(framesAccepted, 5000u);
}

}  // namespace
}  // namespace qm::hid
