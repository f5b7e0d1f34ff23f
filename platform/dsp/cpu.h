// Processor features the hot loops (the kit's, the XML reader's) choose their form by.
#pragma once

namespace qm::dsp {

// True when the processor and the system run AVX (eight-lane float vectors); asked once.
inline bool HasAvx() {
  static const bool avx = __builtin_cpu_supports("avx");
  return avx;
}

// True when the processor and the system run AVX2 (integer operations on 32-byte vectors); asked once.
inline bool HasAvx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

// True when the processor and the system run AVX-512F (sixteen-lane float vectors); asked once.
inline bool HasAvx512() {
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  return avx512;
}

}  // namespace qm::dsp
