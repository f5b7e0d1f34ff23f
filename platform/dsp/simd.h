// Vector types of the kit's and the effects' inner loops (GCC vector extensions: the compiler
// picks the instructions), with unaligned loads and stores.
#pragma once

#include <cstdint>
#include <cstring>

namespace qm::dsp::simd {

using v4 = float __attribute__((vector_size(16)));
using v8 = float __attribute__((vector_size(32)));
using m4 = int32_t __attribute__((vector_size(16)));
using m8 = int32_t __attribute__((vector_size(32)));

// Four floats from any address.
inline v4 Load(const float* p) {
  v4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void Store(float* p, v4 v) { std::memcpy(p, &v, sizeof v); }
inline v4 Splat(float v) { return v4{v, v, v, v}; }

}  // namespace qm::dsp::simd
