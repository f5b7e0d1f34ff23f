// Binary fields of the profile records as checksummed INI struct values: arrays of integers and wide
// texts are turned into little-endian bytes field by field, never copied as a padded struct.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agents/core/fixed_text.h"
#include "agents/core/settings.h"

namespace qm {

namespace record_io {

template <typename T>
struct Codec;  // Size, Put(bytes, value), Get(bytes, value)

template <typename T>
  requires std::is_integral_v<T>
struct Codec<T> {
  static constexpr size_t kSize = sizeof(T);
  static void Put(uint8_t* out, T value) {
    using U = std::make_unsigned_t<T>;
    U bits = static_cast<U>(value);
    for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
  }
  static void Get(const uint8_t* in, T& value) {
    using U = std::make_unsigned_t<T>;
    U bits = 0;
    for (size_t i = 0; i < sizeof(T); ++i) bits = static_cast<U>(bits | (U{in[i]} << (8 * i)));
    value = static_cast<T>(bits);
  }
};

template <typename T, size_t N>
struct Codec<std::array<T, N>> {
  static constexpr size_t kSize = Codec<T>::kSize * N;
  static void Put(uint8_t* out, const std::array<T, N>& value) {
    for (size_t i = 0; i < N; ++i) Codec<T>::Put(out + i * Codec<T>::kSize, value[i]);
  }
  static void Get(const uint8_t* in, std::array<T, N>& value) {
    for (size_t i = 0; i < N; ++i) Codec<T>::Get(in + i * Codec<T>::kSize, value[i]);
  }
};

// A wide text field stored as its whole UTF-16LE buffer (terminator and padding included).
template <size_t N>
struct Codec<FixedText<N>> {
  static constexpr size_t kSize = 2 * N;
  static void Put(uint8_t* out, const FixedText<N>& value) {
    for (size_t i = 0; i < N; ++i) Codec<uint16_t>::Put(out + 2 * i, value.chars()[i]);
  }
  static void Get(const uint8_t* in, FixedText<N>& value) {
    std::u16string text(N, u'\0');
    for (size_t i = 0; i < N; ++i) {
      uint16_t unit;
      Codec<uint16_t>::Get(in + 2 * i, unit);
      text[i] = static_cast<char16_t>(unit);
    }
    value = text;  // bounded: a buffer without a terminator is cut at N - 1 characters
  }
};

}  // namespace record_io

// The field's little-endian bytes.
template <typename T>
std::vector<uint8_t> EncodeField(const T& value) {
  std::vector<uint8_t> bytes(record_io::Codec<T>::kSize);
  record_io::Codec<T>::Put(bytes.data(), value);
  return bytes;
}

// Reads a struct value of exactly the field's size into the field; a missing or malformed value
// leaves the field as it was. Returns whether it was read.
template <typename T>
bool ReadStructField(const CSettingIni& ini, std::u16string_view section, std::u16string_view key, T& field) {
  std::array<uint8_t, record_io::Codec<T>::kSize> bytes;
  if (!ini.GetStruct(section, key, bytes)) return false;
  record_io::Codec<T>::Get(bytes.data(), field);
  return true;
}

template <typename T>
int WriteStructField(const CSettingIni& ini, std::u16string_view section, std::u16string_view key, const T& field) {
  std::vector<uint8_t> bytes = EncodeField(field);
  return ini.WriteStruct(section, key, bytes);
}

}  // namespace qm
