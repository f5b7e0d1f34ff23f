// The fuzz targets' view of their input as a stream of values: bytes, 32-bit integers, blocks and
// files taken from the front, zeros once it is used up.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qm::fuzz {

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  uint8_t Byte() {
    if (data_.empty()) return 0;
    const uint8_t b = data_[0];
    data_ = data_.subspan(1);
    return b;
  }
  // Little-endian.
  int32_t Int() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{Byte()} << (8 * i);
    return static_cast<int32_t>(v);
  }
  // As many bytes as are left, at most out's size; the rest of out stays as it was.
  void Fill(std::span<uint8_t> out) {
    const size_t n = std::min(out.size(), data_.size());
    std::copy_n(data_.begin(), n, out.begin());
    data_ = data_.subspan(n);
  }
  // The next n bytes, or as many as are left.
  std::span<const uint8_t> Take(size_t n) {
    n = std::min(n, data_.size());
    const std::span<const uint8_t> out = data_.first(n);
    data_ = data_.subspan(n);
    return out;
  }
  std::span<const uint8_t> Rest() { return Take(data_.size()); }
  // A file of a target that takes several: its length (two bytes, little-endian), then its bytes
  // (PutFile writes one).
  std::span<const uint8_t> File() {
    const size_t low = Byte();
    return Take(low | size_t{Byte()} << 8);
  }
  bool empty() const { return data_.empty(); }

 private:
  std::span<const uint8_t> data_;
};

// A file as Reader::File reads it, its first 0xFFFF bytes at most, written through out; out past it.
template <class Out>
Out PutFile(Out out, std::span<const uint8_t> bytes) {
  const size_t length = std::min<size_t>(bytes.size(), 0xFFFF);
  *out++ = static_cast<uint8_t>(length);
  *out++ = static_cast<uint8_t>(length >> 8);
  return std::copy_n(bytes.begin(), length, out);
}

}  // namespace qm::fuzz
