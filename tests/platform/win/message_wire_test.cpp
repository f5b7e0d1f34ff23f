/*
 * Tests the frame format. EncodeFrameHeader and EncodeFrame write a fixed 56-byte little-endian
 * header followed by the data bytes. DecodeFrameHeader reads such a header back, or refuses it
 * with a reason string. FrameReader collects bytes however the stream is cut and yields whole
 * frames, and it stays failed after a bad header. The encoded bytes are also saved as fuzz seeds.
 */
#include "platform/win/message_wire.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace qm::win {
namespace {

FrameHeader SampleHeader() {
  FrameHeader header;
  header.kind = FrameKind::kSend;
  header.message = 0x518;
  // The two 32-bit halves of target and sender show up separately in the little-endian layout
  // below.
  header.target = 0x0000303900000002;
  header.sender = 0x0000123400000001;
  header.wParam = 0x0105;
  header.lParam = -1;
  header.sequence = 7;
  return header;
}

TEST(MessageWire, HeaderIsLittleEndianFieldByField) {
  std::vector<uint8_t> data = {0xAA, 0xBB};
  auto bytes = EncodeFrame(SampleHeader(), data);
  qm::test::SaveFuzzSeed("message_frame_fuzz", bytes);
  // The fields take 4, 4, 4, 4, 8, 8, 8, 8 and 8 bytes, which add up to the 56-byte header. The
  // two data bytes follow it.
  const std::vector<uint8_t> expected = {
      'Q', 'M', 'S', 'G',                              // magic
      2, 0, 0, 0,                                      // kind: send
      0x18, 0x05, 0, 0,                                // message
      2, 0, 0, 0,                                      // data length
      2, 0, 0, 0, 0x39, 0x30, 0, 0,                    // target
      1, 0, 0, 0, 0x34, 0x12, 0, 0,                    // sender
      0x05, 0x01, 0, 0, 0, 0, 0, 0,                    // wParam
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // lParam -1
      7, 0, 0, 0, 0, 0, 0, 0,                          // sequence
      0xAA, 0xBB};
  EXPECT_EQ(bytes, expected);
  static_assert(kFrameHeaderSize == 56);

  std::string error;
  // Only the fixed-size header span is decoded. The data length comes from the header, not from
  // the span.
  auto header = DecodeFrameHeader(std::span<const uint8_t, kFrameHeaderSize>(bytes.data(), kFrameHeaderSize), &error);
  ASSERT_TRUE(header) << error;
  EXPECT_EQ(header->kind, FrameKind::kSend);
  EXPECT_EQ(header->message, 0x518u);
  EXPECT_EQ(header->dataLength, 2u);
  EXPECT_EQ(header->target, SampleHeader().target);
  EXPECT_EQ(header->sender, SampleHeader().sender);
  EXPECT_EQ(header->wParam, 0x105u);
  EXPECT_EQ(header->lParam, -1);
  EXPECT_EQ(header->sequence, 7u);
}

TEST(MessageWire, MalformedHeadersAreRefusedWithAReason) {
  struct Case {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
    const char* error;
  } cases[] = {
      {"magic", 0, {'Q', 'M', 'S', 'H'}, "bad magic"},
      {"kind 0", 4, {0, 0, 0, 0}, "unknown kind"},
      {"kind 4", 4, {4, 0, 0, 0}, "unknown kind"},
      {"length one over", 12, {0x01, 0x10, 0, 0}, "data too long"},
      {"length huge", 12, {0xFF, 0xFF, 0xFF, 0xFF}, "data too long"},
  };
  // Each case starts from a valid header and overwrites one field with bytes that must be refused.
  for (const auto& c : cases) {
    auto bytes = EncodeFrameHeader(SampleHeader());
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(c.offset));
    std::string error;
    qm::test::SaveFuzzSeed("message_frame_fuzz", bytes);
    EXPECT_FALSE(DecodeFrameHeader(bytes, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  // A reply must carry no data, so even one byte is refused.
  FrameHeader reply = SampleHeader();
  reply.kind = FrameKind::kReply;
  reply.dataLength = 1;
  std::string error;
  EXPECT_FALSE(DecodeFrameHeader(EncodeFrameHeader(reply), &error));
  EXPECT_EQ(error, "reply with data");

  // A data length of exactly kMaxMessageData is accepted. A null error pointer is allowed.
  FrameHeader largest = SampleHeader();
  largest.dataLength = kMaxMessageData;
  EXPECT_TRUE(DecodeFrameHeader(EncodeFrameHeader(largest), nullptr));
}

TEST(MessageWire, ReaderReassemblesFramesFromAnyCut) {
  std::vector<uint8_t> stream;
  for (uint8_t i = 0; i < 3; ++i) {
    FrameHeader header = SampleHeader();
    header.message = 0x400 + i;
    // Frame i carries i * 3 bytes of value i, so the three frames are 56, 59 and 62 bytes long,
    // 177 in all.
    std::vector<uint8_t> data(i * 3, i);
    auto frame = EncodeFrame(header, data);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  qm::test::SaveFuzzSeed("message_frame_fuzz", stream);
  // window_socket_fuzz takes target 0 for the window it opens; it answers sends and takes posts.
  std::vector<uint8_t> toWindow;
  for (FrameKind kind : {FrameKind::kPost, FrameKind::kSend, FrameKind::kPost}) {
    FrameHeader header = SampleHeader();
    header.kind = kind;
    header.target = 0;
    header.message = kind == FrameKind::kSend ? 0x518 : 0x5401;
    const std::vector<uint8_t> data = kind == FrameKind::kPost ? std::vector<uint8_t>{1, 0, 0, 0} : std::vector<uint8_t>{};
    auto frame = EncodeFrame(header, data);
    toWindow.insert(toWindow.end(), frame.begin(), frame.end());
  }
  qm::test::SaveFuzzSeed("window_socket_fuzz", toWindow);
  // A chunk of 1 cuts every field. A chunk of 56 is exactly a header, and 57 is a header plus one
  // data byte. The last chunk size feeds the whole stream at once.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{56}, size_t{57}, stream.size()}) {
    FrameReader reader;
    std::vector<Frame> frames;
    // The final chunk is shorter: a chunk of 57 feeds 57, 57, 57 and 6 bytes.
    for (size_t at = 0; at < stream.size(); at += chunk) {
      // Append fails only once the reader has failed. Next yields a frame only when all of its
      // data is in, so frames are drained after every append.
      ASSERT_TRUE(reader.Append(std::span<const uint8_t>(stream).subspan(at, std::min(chunk, stream.size() - at))));
      while (auto frame = reader.Next()) frames.push_back(std::move(*frame));
    }
    ASSERT_EQ(frames.size(), 3u) << "chunk " << chunk;
    for (uint8_t i = 0; i < 3; ++i) {
      EXPECT_EQ(frames[i].header.message, 0x400u + i);
      EXPECT_EQ(frames[i].data, std::vector<uint8_t>(i * 3, i));
    }
  }
}

TEST(MessageWire, ReaderStaysFailedAfterAMalformedHeader) {
  FrameReader reader;
  auto good = EncodeFrame(SampleHeader(), {});
  // A header of 0x5A bytes fails on its magic, the first check the error shows.
  std::vector<uint8_t> garbage(kFrameHeaderSize, 0x5A);
  reader.Append(garbage);
  EXPECT_FALSE(reader.Next());
  EXPECT_TRUE(reader.failed());
  EXPECT_EQ(reader.error(), "bad magic");
  // Once failed, the reader refuses more bytes and yields nothing, even for a good frame.
  EXPECT_FALSE(reader.Append(good));
  EXPECT_FALSE(reader.Next());
}

}  // namespace
}  // namespace qm::win
