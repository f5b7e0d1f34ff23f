/*
 * Encodes and decodes each frame's fixed header field by field in little-endian order, and cuts an
 * incoming byte stream into whole frames. EncodeFrame sets the length field from the data before
 * writing it. FrameReader gathers bytes in one buffer with an offset to the first unconsumed byte.
 * Next decodes the header found there and returns nothing until the whole record has arrived, then
 * moves the offset past it. A malformed header marks the reader failed for good, after which
 * Append and Next both refuse.
 */
#include "platform/win/message_wire.h"

namespace qm::win {

namespace {

template <typename T>
void Put(uint8_t* out, T value) {
  // Writes the least significant byte first, so a uint16_t of 0x0102 becomes 02 01. Widening
  // through uint64_t lets the same shift serve every size.
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}

template <typename T>
T Get(const uint8_t* in) {
  uint64_t value = 0;
  // Mirrors Put: byte i supplies bits 8*i upward.
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return static_cast<T>(value);
}

}  // namespace

std::array<uint8_t, kFrameHeaderSize> EncodeFrameHeader(const FrameHeader& header) {
  std::array<uint8_t, kFrameHeaderSize> out{};
  Put<uint32_t>(&out[0], kFrameMagic);
  Put<uint32_t>(&out[4], static_cast<uint32_t>(header.kind));
  Put<uint32_t>(&out[8], header.message);
  Put<uint32_t>(&out[12], header.dataLength);
  Put<uint64_t>(&out[16], header.target);
  Put<uint64_t>(&out[24], header.sender);
  Put<uint64_t>(&out[32], header.wParam);
  // The cast keeps the bits of the signed lParam, so -1 is written as eight 0xFF bytes, and the
  // decode turns them back into -1.
  Put<uint64_t>(&out[40], static_cast<uint64_t>(header.lParam));
  Put<uint64_t>(&out[48], header.sequence);
  return out;
}

std::vector<uint8_t> EncodeFrame(FrameHeader header, std::span<const uint8_t> data) {
  // Any length the caller left in the header is overwritten from the data's size.
  header.dataLength = static_cast<uint32_t>(data.size());
  const auto head = EncodeFrameHeader(header);
  // Sized once and filled with copies: GCC 12 at -O3 misreads a vector built from the header and
  // then grown by insert as a read past the header.
  std::vector<uint8_t> out(head.size() + data.size());
  std::copy(head.begin(), head.end(), out.begin());
  std::copy(data.begin(), data.end(), out.begin() + static_cast<std::ptrdiff_t>(head.size()));
  return out;
}

std::optional<FrameHeader> DecodeFrameHeader(std::span<const uint8_t, kFrameHeaderSize> bytes,
                                             std::string* error) {
  const uint8_t* in = bytes.data();
  auto fail = [error](const char* why) {
    if (error) *error = why;
    return std::nullopt;
  };
  if (Get<uint32_t>(in) != kFrameMagic) return fail("bad magic");
  uint32_t kind = Get<uint32_t>(in + 4);
  // The check is a range, so it relies on the kinds being 1 to 3 with no gaps; 0 or 4 fails.
  if (kind < static_cast<uint32_t>(FrameKind::kPost) || kind > static_cast<uint32_t>(FrameKind::kReply))
    return fail("unknown kind");
  FrameHeader header;
  header.kind = static_cast<FrameKind>(kind);
  header.message = Get<uint32_t>(in + 8);
  header.dataLength = Get<uint32_t>(in + 12);
  // Checked before any data is awaited, so a bad length never makes the reader buffer more than
  // the limit.
  if (header.dataLength > kMaxMessageData) return fail("data too long");
  if (header.kind == FrameKind::kReply && header.dataLength != 0) return fail("reply with data");
  header.target = Get<uint64_t>(in + 16);
  header.sender = Get<uint64_t>(in + 24);
  header.wParam = Get<uint64_t>(in + 32);
  header.lParam = static_cast<LPARAM>(Get<uint64_t>(in + 40));
  header.sequence = Get<uint64_t>(in + 48);
  return header;
}

bool FrameReader::Append(std::span<const uint8_t> bytes) {
  if (failed_) return false;
  // Once every byte has been consumed, the buffer is reset rather than grown.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return true;
}

std::optional<Frame> FrameReader::Next() {
  // With fewer than 56 unconsumed bytes there is no frame yet, and the bytes wait for the next
  // Append.
  if (failed_ || buffer_.size() - start_ < kFrameHeaderSize) return std::nullopt;
  std::span<const uint8_t, kFrameHeaderSize> head(buffer_.data() + start_, kFrameHeaderSize);
  auto header = DecodeFrameHeader(head, &error_);
  if (!header) {
    failed_ = true;
    return std::nullopt;
  }
  // Nothing is consumed here, so the same header is decoded again on the next call.
  if (buffer_.size() - start_ - kFrameHeaderSize < header->dataLength) return std::nullopt;
  Frame frame{*header, {}};
  auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + kFrameHeaderSize);
  frame.data.assign(first, first + header->dataLength);
  start_ += kFrameHeaderSize + header->dataLength;
  // Keep the buffer small on a long-lived connection.
  if (start_ > 65536) {
    // This moves any partial frame to the front, which keeps start_ = 0 correct.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  return frame;
}

}  // namespace qm::win
