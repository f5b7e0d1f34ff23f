/*
 * Turns SimFrame variants into length-prefixed little-endian byte frames and back, and splits a
 * socket byte stream into frame bodies. EncodeSimFrame drives a Writer that reserves four bytes,
 * appends the type byte and fields, then patches in the body length. DecodeSimFrame reads the type
 * byte and walks the fields with a bounds-checked Reader, refusing bodies that end early, run long
 * or pass the limits. SimFrameAssembler buffers incoming bytes and hands out whole bodies without
 * their prefix, which is the input DecodeSimFrame takes.
 */
#include "platform/hid/sim_protocol.h"

#include <type_traits>

namespace qm::hid {
namespace {

// Appends fields low byte first after a four-byte placeholder that Finish fills with the body
// length.
class Writer {
 public:
  Writer() { bytes_.resize(4); }  // room for the length
  void U8(uint8_t v) { bytes_.push_back(v); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v));
    U8(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v));
    U16(static_cast<uint16_t>(v >> 16));
  }
  // A 16-bit length, then the bytes.
  void Bytes(std::span<const uint8_t> data) {
    // The cast keeps only the low 16 bits of the size; Reader::Bytes on the other side refuses any
    // length above kMaxReportLength.
    U16(static_cast<uint16_t>(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
  }
  // Example: a removed frame is 4 placeholder bytes, a type byte and a 32-bit device, 9 bytes in
  // all, so the prefix becomes 05 00 00 00. bytes_ is moved out, so a Writer yields one frame.
  std::vector<uint8_t> Finish() {
    const auto length = static_cast<uint32_t>(bytes_.size() - 4);
    for (size_t i = 0; i < 4; ++i) bytes_[i] = static_cast<uint8_t>(length >> (8 * i));
    return std::move(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_;
};

// Each read returns false when too few bytes remain; the decoder then abandons the whole frame, so
// a partial advance of pos_ does no harm.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  bool U8(uint8_t& v) {
    if (data_.size() - pos_ < 1) return false;
    v = data_[pos_++];
    return true;
  }
  bool U16(uint16_t& v) {
    uint8_t lo, hi;
    if (!U8(lo) || !U8(hi)) return false;
    v = static_cast<uint16_t>(lo | hi << 8);
    return true;
  }
  bool U32(uint32_t& v) {
    uint16_t lo, hi;
    if (!U16(lo) || !U16(hi)) return false;
    v = static_cast<uint32_t>(lo) | static_cast<uint32_t>(hi) << 16;
    return true;
  }
  // A length over kMaxReportLength is refused even when that many bytes are present.
  bool Bytes(std::vector<uint8_t>& out) {
    uint16_t length;
    if (!U16(length) || length > kMaxReportLength || data_.size() - pos_ < length) return false;
    out.assign(data_.begin() + pos_, data_.begin() + pos_ + length);
    pos_ += length;
    return true;
  }
  // DecodeSimFrame uses this to refuse bodies with bytes past their last field.
  bool AtEnd() const { return pos_ == data_.size(); }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Sets the reason when the caller asked for one and yields the empty result DecodeSimFrame returns
// on every failure.
std::optional<SimFrame> Fail(std::string* error, const char* why) {
  if (error) *error = why;
  return std::nullopt;
}

}  // namespace

// The "?" fallback covers a value outside the three enumerators, which only a cast could produce.
const char* SimWriteKindName(SimWriteKind kind) {
  switch (kind) {
    case SimWriteKind::kReport: return "report";
    case SimWriteKind::kData: return "data";
    case SimWriteKind::kSend: return "send";
  }
  return "?";
}

// The visitor picks one branch per alternative at compile time; the final static_assert stops the
// build if SimFrame gains an alternative with no branch here.
std::vector<uint8_t> EncodeSimFrame(const SimFrame& frame) {
  Writer w;
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, SimArrived>) {
          w.U8(static_cast<uint8_t>(SimFrameType::kArrived));
          w.U32(f.device);
          w.U16(f.vendorId);
          w.U16(f.productId);
          w.U16(f.firmwareVersion);
          w.U8(static_cast<uint8_t>(f.collections.size()));
          for (const SimCollection& c : f.collections) {
            w.U16(c.usage.usagePage);
            w.U16(c.usage.usage);
            w.U16(c.inputReportLength);
            w.U16(c.outputReportLength);
            w.U16(c.featureReportLength);
          }
        } else if constexpr (std::is_same_v<T, SimRemoved>) {
          w.U8(static_cast<uint8_t>(SimFrameType::kRemoved));
          w.U32(f.device);
        } else if constexpr (std::is_same_v<T, SimInput>) {
          w.U8(static_cast<uint8_t>(SimFrameType::kInput));
          w.U32(f.device);
          w.U8(f.collection);
          w.Bytes(f.report);
        } else if constexpr (std::is_same_v<T, SimReadReply>) {
          w.U8(static_cast<uint8_t>(SimFrameType::kReadReply));
          w.U32(f.sequence);
          w.U32(static_cast<uint32_t>(f.result));
          w.Bytes(f.bytes);
        } else if constexpr (std::is_same_v<T, SimWrite>) {
          w.U8(static_cast<uint8_t>(SimFrameType::kWrite));
          w.U32(f.device);
          w.U8(f.collection);
          w.U8(static_cast<uint8_t>(f.kind));
          w.Bytes(f.bytes);
        } else {
          static_assert(std::is_same_v<T, SimRead>);
          w.U8(static_cast<uint8_t>(SimFrameType::kRead));
          w.U32(f.sequence);
          w.U32(f.device);
          w.U8(f.collection);
          w.Bytes(f.request);
        }
      },
      frame);
  return w.Finish();
}

// The size is checked before parsing, so a body longer than kMaxSimFrameLength never reaches the
// field readers.
std::optional<SimFrame> DecodeSimFrame(std::span<const uint8_t> body, std::string* error) {
  if (body.empty()) return Fail(error, "empty frame");
  if (body.size() > kMaxSimFrameLength) return Fail(error, "frame too long");
  // The reader starts after the type byte, which selects the case below.
  Reader r(body.subspan(1));
  std::optional<SimFrame> frame;
  bool ok = false;
  switch (static_cast<SimFrameType>(body[0])) {
    case SimFrameType::kArrived: {
      SimArrived f;
      uint8_t count = 0;
      // The && chain stops at the first short read, leaving ok false for the truncated-frame check
      // after the switch.
      ok = r.U32(f.device) && r.U16(f.vendorId) && r.U16(f.productId) && r.U16(f.firmwareVersion) && r.U8(count);
      // Checked before the loop, so an oversized count is refused without reading any collection.
      if (ok && count > kMaxSimCollections) return Fail(error, "too many collections");
      for (uint8_t i = 0; ok && i < count; ++i) {
        SimCollection c;
        ok = r.U16(c.usage.usagePage) && r.U16(c.usage.usage) && r.U16(c.inputReportLength) &&
             r.U16(c.outputReportLength) && r.U16(c.featureReportLength);
        if (ok && (c.inputReportLength > kMaxReportLength || c.outputReportLength > kMaxReportLength ||
                   c.featureReportLength > kMaxReportLength)) {
          return Fail(error, "report length too long");
        }
        f.collections.push_back(c);
      }
      frame = std::move(f);
      break;
    }
    case SimFrameType::kRemoved: {
      SimRemoved f;
      ok = r.U32(f.device);
      frame = f;
      break;
    }
    case SimFrameType::kInput: {
      SimInput f;
      ok = r.U32(f.device) && r.U8(f.collection) && r.Bytes(f.report);
      frame = std::move(f);
      break;
    }
    case SimFrameType::kReadReply: {
      SimReadReply f;
      uint32_t result = 0;
      ok = r.U32(f.sequence) && r.U32(result) && r.Bytes(f.bytes);
      // The wire carries the result unsigned; the cast maps 0xFFFFFFFF back to -1. Only a
      // non-negative result must equal the byte count: result 8 with 8 bytes passes, result 8 with
      // 5 bytes fails.
      f.result = static_cast<int32_t>(result);
      if (ok && f.result >= 0 && static_cast<size_t>(f.result) != f.bytes.size()) {
        return Fail(error, "read reply length does not match its bytes");
      }
      frame = std::move(f);
      break;
    }
    case SimFrameType::kWrite: {
      SimWrite f;
      uint8_t kind = 0;
      ok = r.U32(f.device) && r.U8(f.collection) && r.U8(kind) && r.Bytes(f.bytes);
      // Kinds 0 to 2 are known; a kind byte of 3 fails here before the cast.
      if (ok && kind > static_cast<uint8_t>(SimWriteKind::kSend)) return Fail(error, "unknown write kind");
      f.kind = static_cast<SimWriteKind>(kind);
      frame = std::move(f);
      break;
    }
    case SimFrameType::kRead: {
      SimRead f;
      ok = r.U32(f.sequence) && r.U32(f.device) && r.U8(f.collection) && r.Bytes(f.request);
      frame = std::move(f);
      break;
    }
    default:
      return Fail(error, "unknown frame type");
  }
  // Each case leaves ok false on a short read, so one check after the switch serves every type.
  if (!ok) return Fail(error, "truncated frame");
  if (!r.AtEnd()) return Fail(error, "trailing bytes in frame");
  return frame;
}

// Once Next has consumed every buffered byte, the buffer is emptied before appending, which keeps
// it small without moving any bytes.
void SimFrameAssembler::Append(std::span<const uint8_t> bytes) {
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<std::vector<uint8_t>> SimFrameAssembler::Next() {
  if (broken_) return std::nullopt;
  const size_t available = buffer_.size() - start_;
  // Fewer than four bytes cannot hold the length prefix yet.
  if (available < 4) return std::nullopt;
  uint32_t length = 0;
  for (size_t i = 0; i < 4; ++i) length |= static_cast<uint32_t>(buffer_[start_ + i]) << (8 * i);
  // A zero or oversized length gives no way to find the next frame boundary, so the stream is
  // marked broken for good and every later call returns nothing.
  if (length == 0 || length > kMaxSimFrameLength) {
    broken_ = true;
    return std::nullopt;
  }
  // Example: with 12 bytes available and a length of 5, the body is bytes 4 to 8 and start_
  // advances by 9, leaving 3 bytes for the next frame.
  if (available - 4 < length) return std::nullopt;
  std::vector<uint8_t> body(buffer_.begin() + start_ + 4, buffer_.begin() + start_ + 4 + length);
  start_ += 4 + length;
  // Erasing only after 64 KiB of consumed bytes spreads the cost of moving the tail over many
  // frames.
  if (start_ > 65536) {  // keep the buffer from growing without end on a long-lived connection
    buffer_.erase(buffer_.begin(), buffer_.begin() + start_);
    start_ = 0;
  }
  return body;
}

}  // namespace qm::hid
