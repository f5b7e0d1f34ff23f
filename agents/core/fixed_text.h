// A wide text field of fixed capacity, as the profile records store them: at most N - 1 characters
// and a terminator. Every assignment is a bounded copy; longer texts are cut.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

template <size_t N>
class FixedText {
 public:
  static_assert(N > 0);
  static constexpr size_t kCapacity = N;

  FixedText() { chars_.fill(u'\0'); }
  FixedText(std::u16string_view text) : FixedText() { assign(text); }  // NOLINT: implicit like a C array

  FixedText& operator=(std::u16string_view text) {
    assign(text);
    return *this;
  }
  void assign(std::u16string_view text) {
    // Stop at an embedded terminator too, as a C string copy would.
    size_t n = std::min({text.size(), N - 1, text.find(u'\0')});
    std::copy_n(text.data(), n, chars_.data());
    std::fill(chars_.begin() + static_cast<std::ptrdiff_t>(n), chars_.end(), u'\0');
  }
  void clear() { chars_.fill(u'\0'); }

  std::u16string_view view() const {
    return std::u16string_view(chars_.data(), std::find(chars_.begin(), chars_.end() - 1, u'\0') - chars_.begin());
  }
  std::u16string str() const { return std::u16string(view()); }
  bool empty() const { return chars_[0] == u'\0'; }
  const std::array<char16_t, N>& chars() const { return chars_; }
  std::array<char16_t, N>& chars() { return chars_; }

  friend bool operator==(const FixedText& a, const FixedText& b) { return a.chars_ == b.chars_; }
  friend bool operator==(const FixedText& a, std::u16string_view b) { return a.view() == b; }

 private:
  std::array<char16_t, N> chars_;
};

}  // namespace qm
