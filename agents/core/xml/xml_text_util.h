// Small text helpers shared by the XML reader's sources.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace qm::xml {

// UTF-16 text written in place: room is taken without zero-filling it, so a decoder writes every
// unit once. A short text (a small file's) lives in the object itself; a longer one on the heap,
// whose block is kept when the text shrinks (a document that loads again reuses it).
class WideText {
 public:
  static constexpr size_t kInPlace = 2048;

  WideText() = default;
  WideText(const WideText&) = delete;
  WideText& operator=(const WideText&) = delete;

  std::u16string_view View() const { return {data_, size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char16_t* data() { return data_; }
  size_t capacity() const { return capacity_; }

  // Room for at least units in all, the text kept; throws std::bad_alloc.
  char16_t* Reserve(size_t units) {
    if (units > capacity_) {
      auto grown = std::make_unique_for_overwrite<char16_t[]>(units);
      if (size_ > 0) std::memcpy(grown.get(), data_, size_ * sizeof(char16_t));
      heap_ = std::move(grown);
      data_ = heap_.get();
      capacity_ = units;
    }
    return data_;
  }
  // The first units count (at most the capacity); units past the old size hold what was written there.
  void SetSize(size_t units) { size_ = std::min(units, capacity_); }
  // Replaces the text; throws std::bad_alloc (the text is then empty).
  void Assign(std::u16string_view text) {
    size_ = 0;
    Reserve(text.size());
    if (!text.empty()) std::memmove(data_, text.data(), text.size() * sizeof(char16_t));  // may be its own text
    size_ = text.size();
  }
  void Clear() { size_ = 0; }

 private:
  char16_t inPlace_[kInPlace];
  std::unique_ptr<char16_t[]> heap_;
  char16_t* data_ = inPlace_;
  size_t size_ = 0;
  size_t capacity_ = kInPlace;
};

// Text kept in place while it is short and on the heap past that: a load's description, nearly
// always a few dozen units, costs no allocation.
class ShortText {
 public:
  static constexpr size_t kInPlace = 96;

  ShortText() = default;
  ShortText(const ShortText&) = delete;
  ShortText& operator=(const ShortText&) = delete;

  std::u16string_view View() const { return onHeap_ ? std::u16string_view(heap_) : std::u16string_view(inPlace_, size_); }
  bool empty() const { return View().empty(); }
  size_t size() const { return View().size(); }
  void clear() {
    size_ = 0;
    onHeap_ = false;
    heap_.clear();
  }
  // Throws std::bad_alloc past the room in place (the text is then unchanged).
  void append(std::u16string_view text) {
    if (onHeap_) {
      heap_ += text;
    } else if (size_ + text.size() <= kInPlace) {
      std::copy(text.begin(), text.end(), inPlace_ + size_);
      size_ += text.size();
    } else {
      std::u16string whole;
      whole.reserve(size_ + text.size());
      whole.append(inPlace_, size_);
      whole += text;
      Take(std::move(whole));
    }
  }
  void append(char16_t c) { append(std::u16string_view(&c, 1)); }
  void assign(std::u16string_view text) {
    clear();
    append(text);
  }
  ShortText& operator=(std::u16string_view text) {
    assign(text);
    return *this;
  }
  ShortText& operator+=(std::u16string_view text) {
    append(text);
    return *this;
  }
  ShortText& operator+=(char16_t c) {
    append(c);
    return *this;
  }
  void insert_front(std::u16string_view text) {
    std::u16string whole(text);
    whole += View();
    if (!onHeap_ && whole.size() <= kInPlace) {
      std::copy(whole.begin(), whole.end(), inPlace_);
      size_ = whole.size();
    } else {
      Take(std::move(whole));
    }
  }
  // Keeps the first units.
  void truncate(size_t units) {
    if (onHeap_) heap_.resize(std::min(units, heap_.size()));
    else size_ = std::min(units, size_);
  }

 private:
  void Take(std::u16string&& whole) {
    heap_ = std::move(whole);
    onHeap_ = true;
  }

  char16_t inPlace_[kInPlace];
  size_t size_ = 0;
  bool onHeap_ = false;
  std::u16string heap_;
};

inline bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// True when the k units at a and at b are equal: eight bytes a compare, the last one overlapping
// the one before, so names of one length class take the same branches.
inline bool SameUnits(const char16_t* a, const char16_t* b, size_t k) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  const size_t bytes = 2 * k;
  const auto load8 = [](const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  if (bytes >= 8) {
    for (size_t i = 0; i + 8 < bytes; i += 8)
      if (load8(x + i) != load8(y + i)) return false;
    return load8(x + bytes - 8) == load8(y + bytes - 8);
  }
  const auto load2 = [](const unsigned char* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  for (size_t i = 0; i < bytes; i += 2)
    if (load2(x + i) != load2(y + i)) return false;
  return true;
}

// Writes a number in decimal to out (room for 20 units); returns the units written.
inline size_t FormatDecimal(char16_t* out, int64_t value) {
  char16_t digits[20];
  int count = 0;
  const bool negative = value < 0;
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    digits[count++] = static_cast<char16_t>(u'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  size_t length = 0;
  if (negative) out[length++] = u'-';
  while (count > 0) out[length++] = digits[--count];
  return length;
}

// Appends a number in decimal (to a std::u16string or a ShortText).
template <class Text>
void AppendDecimal(Text& out, int64_t value) {
  char16_t text[20];
  out.append(std::u16string_view(text, FormatDecimal(text, value)));
}

// Appends bytes decoded as DecodeUtf8 does; out keeps its capacity when the text fits.
void AppendUtf8(std::u16string& out, std::string_view bytes);
// Decodes bytes as DecodeUtf8 does into out, which has room for bytes.size() units (never more are
// needed); returns the units written. ASCII runs go 32 bytes at a time (in one AVX2 step where
// the processor has it).
size_t DecodeUtf8Into(char16_t* out, std::string_view bytes);
// What DecodeUtf8UnlessZeroInto returns when the bytes hold a zero byte.
inline constexpr size_t kHasZeroByte = ~size_t{0};
// The same as DecodeUtf8Into, checking for zero bytes in the same pass: kHasZeroByte when there is
// one (what out then holds is undefined).
size_t DecodeUtf8UnlessZeroInto(char16_t* out, std::string_view bytes);

// The offset of the first zero unit of units[0, n), or n; many units at a time.
size_t FindZeroUnit(const char16_t* units, size_t n);

// UTF-8 to UTF-16 exactly as the platform's Utf8ToUtf16 (each byte of a malformed sequence becomes
// U+FFFD), with a fast path for ASCII runs: the loader's hot path.
std::u16string DecodeUtf8(std::string_view bytes);

}  // namespace qm::xml
