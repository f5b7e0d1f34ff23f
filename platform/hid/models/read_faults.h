// The read knobs the device models share: the next reads fail, or come back cut short, so that a
// test or a person sees what the agent does with a read it cannot use.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qm::hid {

class ReadFaults {
 public:
  // The next `count` reads fail / come back `length` bytes long.
  void FailReads(uint32_t count) { fail_ = count; }
  void ShortReads(uint32_t count, size_t length) {
    short_ = count;
    shortLength_ = length;
  }
  void Clear() { fail_ = short_ = 0; }

  // What a read answers: nothing for a read no request asked for (no reply) or one that is to
  // fail; else the reply cut to the length wanted, and to the short length while reads come back
  // short. Counts the answer into `reads` or `failed`.
  std::optional<std::vector<uint8_t>> Answer(std::optional<std::vector<uint8_t>> reply, size_t length,
                                             uint32_t& reads, uint32_t& failed) {
    if (!reply || fail_ > 0) {
      if (fail_ > 0) --fail_;
      ++failed;
      return std::nullopt;
    }
    size_t keep = std::min(length, reply->size());
    if (short_ > 0) {
      --short_;
      ++failed;
      keep = std::min(keep, shortLength_);
    } else {
      ++reads;
    }
    reply->resize(keep);
    return reply;
  }

 private:
  uint32_t fail_ = 0;
  uint32_t short_ = 0;
  size_t shortLength_ = 0;
};

}  // namespace qm::hid
