// The frames that carry window messages over a window's socket: a fixed 56-byte little-endian
// header, then the carried record. Pure code: the socket transport and the tests share it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/win/window_types.h"

namespace qm::win {

inline constexpr uint32_t kFrameMagic = 0x47534D51;  // "QMSG" in memory order
inline constexpr size_t kFrameHeaderSize = 56;

enum class FrameKind : uint32_t {
  kPost = 1,   // no answer
  kSend = 2,   // answered by one kReply on the same connection
  kReply = 3,  // wParam 1 handled / 0 window gone; lParam the result; sequence of the send
};

// Header layout (offsets): magic 0, kind 4, message 8, data length 12, target 16, sender 24,
// wParam 32, lParam 40, sequence 48.
struct FrameHeader {
  FrameKind kind = FrameKind::kPost;
  UINT message = 0;
  uint32_t dataLength = 0;  // at most kMaxMessageData
  HWND target = 0;
  HWND sender = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  uint64_t sequence = 0;  // pairs a reply with its send
};

struct Frame {
  FrameHeader header;
  std::vector<uint8_t> data;
};

std::array<uint8_t, kFrameHeaderSize> EncodeFrameHeader(const FrameHeader& header);
// Header and data; the header's length field is set from the data (which must fit kMaxMessageData).
std::vector<uint8_t> EncodeFrame(FrameHeader header, std::span<const uint8_t> data);
// Nothing when the header is malformed (bad magic, unknown kind, data too long); `error` says why.
std::optional<FrameHeader> DecodeFrameHeader(std::span<const uint8_t, kFrameHeaderSize> bytes,
                                             std::string* error);

// Cuts a byte stream into frames. After the first malformed header it stays failed: the connection
// must be closed, since nothing after it can be trusted to start a frame.
class FrameReader {
 public:
  // Takes the next bytes of the stream; false once the stream is malformed.
  bool Append(std::span<const uint8_t> bytes);
  // The next complete frame, if any.
  std::optional<Frame> Next();
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;  // first byte of buffer_ not yet consumed
  bool failed_ = false;
  std::string error_;
};

}  // namespace qm::win
