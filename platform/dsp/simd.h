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
using v16 = float __attribute__((vector_size(64)));
using m16 = int32_t __attribute__((vector_size(64)));

// Four floats from any address.
inline v4 Load(const float* p) {
  v4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void Store(float* p, v4 v) { std::memcpy(p, &v, sizeof v); }
inline v4 Splat(float v) { return v4{v, v, v, v}; }

}  // namespace qm::dsp::simd

// Marks a lambda of an inner loop for inlining where the compiler takes the attribute on a lambda
// (GCC); clang inlines such lambdas anyway and would warn that the attribute applies to a type.
#if defined(__clang__)
#define QM_INLINE_LAMBDA
#else
#define QM_INLINE_LAMBDA [[gnu::always_inline]]
#endif

namespace qm::dsp::simd {

}  // namespace qm::dsp::simd
