// Processor features the kit's hot loops choose their form by.
#pragma once

namespace qm::dsp {

// True when the processor and the system run AVX (eight-lane float vectors); asked once.
inline bool HasAvx() {
  static const bool avx = __builtin_cpu_supports("avx");
  return avx;
}

}  // namespace qm::dsp
