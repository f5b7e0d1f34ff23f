// The simulator's wire protocol between a host (which holds the simulated devices) and the agent's
// sim: backend. A frame is a 32-bit little-endian length, then that many bytes: a type byte and its
// fields, all little-endian. Host to agent: arrived, removed, input, read reply. Agent to host:
// write, read. Writes get no answer; a read is answered by a reply with the same sequence number.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/hid/hid_device.h"

namespace qm::hid {

// Longest frame body (type byte and fields) either side accepts.
inline constexpr uint32_t kMaxSimFrameLength = kMaxReportLength + 64;
// Most collections one simulated device may declare.
inline constexpr size_t kMaxSimCollections = 32;

enum class SimFrameType : uint8_t {
  kArrived = 0x01,
  kRemoved = 0x02,
  kInput = 0x03,
  kReadReply = 0x04,
  kWrite = 0x10,
  kRead = 0x11,
};

// Which HidDevice operation wrote a report.
enum class SimWriteKind : uint8_t { kReport = 0, kData = 1, kSend = 2 };
// "report", "data", "send".
const char* SimWriteKindName(SimWriteKind kind);

// One collection of a simulated device; lengths in bytes, report id byte included.
struct SimCollection {
  HidUsage usage;
  uint16_t inputReportLength = 0;
  uint16_t outputReportLength = 0;
  uint16_t featureReportLength = 0;
  friend bool operator==(const SimCollection&, const SimCollection&) = default;
};

struct SimArrived {
  uint32_t device = 0;  // the host's number for this plug of the device
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t firmwareVersion = 0;
  std::vector<SimCollection> collections;
  friend bool operator==(const SimArrived&, const SimArrived&) = default;
};
struct SimRemoved {
  uint32_t device = 0;
  friend bool operator==(const SimRemoved&, const SimRemoved&) = default;
};
struct SimInput {
  uint32_t device = 0;
  uint8_t collection = 0;  // index into the arrived collections
  std::vector<uint8_t> report;
  friend bool operator==(const SimInput&, const SimInput&) = default;
};
struct SimReadReply {
  uint32_t sequence = 0;
  int32_t result = -1;  // the reply's length, or -1 for a failed read
  std::vector<uint8_t> bytes;
  friend bool operator==(const SimReadReply&, const SimReadReply&) = default;
};
struct SimWrite {
  uint32_t device = 0;
  uint8_t collection = 0;
  SimWriteKind kind = SimWriteKind::kReport;
  std::vector<uint8_t> bytes;
  friend bool operator==(const SimWrite&, const SimWrite&) = default;
};
struct SimRead {
  uint32_t sequence = 0;
  uint32_t device = 0;
  uint8_t collection = 0;
  std::vector<uint8_t> request;  // the caller's buffer: report id first, its size the wanted length
  friend bool operator==(const SimRead&, const SimRead&) = default;
};

using SimFrame = std::variant<SimArrived, SimRemoved, SimInput, SimReadReply, SimWrite, SimRead>;

// The whole frame, length prefix included.
std::vector<uint8_t> EncodeSimFrame(const SimFrame& frame);
// One frame body (without the length prefix). Nothing, with the reason in `error`, for an unknown
// type, a short or overlong body, or a count or length past the limits.
std::optional<SimFrame> DecodeSimFrame(std::span<const uint8_t> body, std::string* error);

// Cuts a byte stream into frame bodies.
class SimFrameAssembler {
 public:
  void Append(std::span<const uint8_t> bytes);
  // The next complete body, moved out. Nothing when more bytes are needed or the stream is broken
  // (a length of 0 or above kMaxSimFrameLength: broken() then stays true).
  std::optional<std::vector<uint8_t>> Next();
  bool broken() const { return broken_; }

 private:
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
  bool broken_ = false;
};

}  // namespace qm::hid
