#include "driver/common/KTL/HeadphoneEffect.h"

#include <cmath>
#include <cstring>

#include "driver/common/KTL/KtlTables.h"
#include "platform/dsp/cpu.h"
#include "platform/dsp/simd.h"

namespace {

namespace L = qm::ktl::layout;

constexpr ULONG kMemoryLength[L::kHeadphoneRates] = {3588, 3307, 2408, 7155, 6595};
constexpr uint32_t kTapGains[L::kHeadphoneRates] = {2, 2, 3, 4, 4};
constexpr ULONG kHighPassCells = 6;
constexpr ULONG kOutputCells = 10;

// Index of a rate code in the tables, or -1.
int RateIndex(ULONG rateCode) {
  for (size_t i = 0; i < L::kHeadphoneRates; ++i)
    if (static_cast<ULONG>(L::kHeadphoneRateCodes[i]) == rateCode) return static_cast<int>(i);
  return -1;
}

// Reads a whole number stored as a float; false unless it is one in [lo, hi].
bool ReadCount(float value, uint32_t lo, uint32_t hi, uint32_t* out) {
  if (!(value >= static_cast<float>(lo) && value <= static_cast<float>(hi)) || value != std::floor(value)) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

CHeadphoneEffect::CHeadphoneEffect() { Clear(); }

ULONG CHeadphoneEffect::RateCode(ULONG sampleRate) {
  switch (sampleRate) {
    case 48000: return 0;
    case 44100: return 1;
    case 32000: return 2;
    case 96000: return 16;
    case 88200: return 17;
    default: return 1;
  }
}

ULONG CHeadphoneEffect::MemoryLength(ULONG rateCode) {
  int i = RateIndex(rateCode);
  return i < 0 ? 0 : kMemoryLength[i];
}

bool CHeadphoneEffect::LoadParams(ULONG rateCode, Params* p) {
  const int index = RateIndex(rateCode);
  if (index < 0 || !p || !qm::ktl::tables::Valid()) return false;
  const float* r = qm::ktl::tables::HeadphoneRecord(static_cast<size_t>(index));
  const size_t size = qm::ktl::tables::HeadphoneRecordSize(static_cast<size_t>(index));
  size_t at = 0;
  auto next = [&](float* out) {
    if (at >= size) return false;
    *out = r[at++];
    return true;
  };
  *p = Params{};
  p->tapGains = kTapGains[index];
  for (int k = 0; k < 4; ++k) {
    float v;
    if (!next(&v) || !ReadCount(v, 1, kMaxMemory, &p->taps[k])) return false;
    for (uint32_t j = 0; j < p->tapGains; ++j)
      if (!next(&p->tapGain[k][j])) return false;
  }
  for (float& f : p->f)
    if (!next(&f)) return false;
  for (int i = 0; i < 7; ++i) {
    float v;
    if (!next(&v) || !ReadCount(v, 1, kMaxSectionTaps, &p->sectionTaps[i])) return false;
    for (uint32_t k = 0; k < p->sectionTaps[i]; ++k)
      if (!next(&p->section[i][k])) return false;
  }
  for (float& g : p->earLeft)
    if (!next(&g)) return false;
  for (float& g : p->earRight)
    if (!next(&g)) return false;
  for (float& o : p->outLeft)
    if (!next(&o)) return false;
  for (float& o : p->outRight)
    if (!next(&o)) return false;
  for (int k = 0; k < 4; ++k) {
    for (float& m : p->feedback[k])
      if (!next(&m)) return false;
    float v;
    if (!next(&v) || !ReadCount(v, 1, kMaxMemory, &p->lineLength[k])) return false;
    if (p->lineLength[k] != p->taps[k] + p->tapGains) return false;
  }
  // The regions must fill the rate's memory exactly.
  ULONG total = 1 + 4 * kHighPassCells + 2 * kOutputCells;
  for (int k = 0; k < 4; ++k) total += p->lineLength[k];
  for (int i = 0; i < 7; ++i) total += 2 * p->sectionTaps[i] + 1;
  return total == kMemoryLength[index];
}

void CHeadphoneEffect::ClearMemory(ULONG length) {
  std::memset(memory_, 0, sizeof(float) * 2 * (length < kMaxMemory ? length : kMaxMemory));
  cursor_ = 0;
}

void CHeadphoneEffect::Activate(ULONG rateCode) {
  activeRate_ = rateCode;
  memoryLength_ = MemoryLength(rateCode);
  paramsReady_ = LoadParams(rateCode, &params_);
  if (paramsReady_) {
    // A history's cell of age a sits base + a cells behind the cursor, so advancing the cursor ages
    // every history at once. The lines and the output stages keep ages 1 … max: their age-0 cell is
    // the previous region's oldest, which has been read by the time the new value is written.
    ULONG base = 0;
    for (int k = 0; k < 4; ++k) {
      lineBase_[k] = base;
      base += params_.lineLength[k];
    }
    base += 1;
    for (auto& b : highPassBase_) {  // input ages 0-2, output ages 0-2
      b = base;
      base += kHighPassCells;
    }
    for (int i = 0; i < 7; ++i) {  // ages 0 … 2c
      sectionBase_[i] = base;
      base += 2 * params_.sectionTaps[i] + 1;
    }
    base -= 1;
    for (auto& b : outputBase_) {  // five signals, ages 1-2 each
      b = base;
      base += kOutputCells;
    }
  }
  ClearMemory(memoryLength_);
}

void CHeadphoneEffect::Clear() {
  activeRate_ = activeChannels_ = requestedRate_ = requestedChannels_ = 0;
  Activate(0);
  memoryLength_ = 3588;
  ClearMemory(memoryLength_);
}

void CHeadphoneEffect::SetFormat(ULONG sampleRate, ULONG channelValue) {
  requestedRate_ = RateCode(sampleRate);
  requestedChannels_ = channelValue;
}

bool CHeadphoneEffect::IsValid() const { return RateIndex(requestedRate_) >= 0 && requestedChannels_ < 8; }

void CHeadphoneEffect::Prepare() {
  if (!IsValid()) {
    requestedRate_ = activeRate_;
    requestedChannels_ = activeChannels_;
    return;
  }
  activeChannels_ = requestedChannels_;
  Activate(requestedRate_);
}

void CHeadphoneEffect::Reset() {
  if (RateIndex(requestedRate_) < 0) requestedRate_ = activeRate_;
  Activate(requestedRate_);
}

float CHeadphoneEffect::Quantize16(float v) {
  if (std::isnan(v)) return 0.0f;
  if (v >= 0.99998474f) v = 0.9999695f;
  else if (v < -0.99998474f) v = -1.0f;
  // In double the sum is exact, so a value just under full scale cannot round up into the sign bit.
  const double whole = std::trunc(65536.5 + 32768.0 * static_cast<double>(v));
  const auto bits = static_cast<uint16_t>(static_cast<uint32_t>(whole));
  return static_cast<float>(static_cast<int16_t>(bits));
}

namespace {

using qm::dsp::simd::Load;
using qm::dsp::simd::Splat;
using qm::dsp::simd::Store;
using qm::dsp::simd::v4;
using qm::dsp::simd::v8;

// The sections' sums for `count` samples (a multiple of 16) from x[i] (section i's input at the
// first sample, 2c older ones before it) into the ear signals: sixteen samples at a time in
// vectors of type V, each its own sum, so the additions do not wait on each other. Each sample
// sees the same operations in the same order whatever V.
template <typename V>
[[gnu::always_inline]] inline void SectionSumsOf(const float* const* x, const CHeadphoneEffect::Params& p,
                                                 float* earL, float* earR, ULONG count) {
  constexpr ULONG kWidth = sizeof(V) / sizeof(float);
  constexpr ULONG kParts = 16 / kWidth;
  for (ULONG s = 0; s < count; s += 16) {
    V l[kParts] = {}, r[kParts] = {};
    for (int i = 0; i < 7; ++i) {
      const float* now = x[i] + s;
      V z[kParts] = {};
      for (uint32_t k = 1; k <= p.sectionTaps[i]; ++k) {
        const float h = p.section[i][k - 1];
        for (ULONG q = 0; q < kParts; ++q) {
          V w;
          std::memcpy(&w, now - 2 * k + q * kWidth, sizeof w);
          z[q] += h * w;
        }
      }
      for (ULONG q = 0; q < kParts; ++q) {
        l[q] += p.earLeft[i] * z[q];
        r[q] += p.earRight[i] * z[q];
      }
    }
    for (ULONG q = 0; q < kParts; ++q) {
      std::memcpy(earL + s + q * kWidth, &l[q], sizeof l[q]);
      std::memcpy(earR + s + q * kWidth, &r[q], sizeof r[q]);
    }
  }
}

[[gnu::target("avx")]] void SectionSumsAvx(const float* const* x, const CHeadphoneEffect::Params& p, float* earL,
                                           float* earR, ULONG count) {
  SectionSumsOf<v8>(x, p, earL, earR, count);
}

// Eight lanes a vector where the processor runs AVX, four elsewhere.
void SectionSums(const float* const* x, const CHeadphoneEffect::Params& p, float* earL, float* earR, ULONG count) {
  if (qm::dsp::HasAvx())
    SectionSumsAvx(x, p, earL, earR, count);
  else
    SectionSumsOf<v4>(x, p, earL, earR, count);
}

}  // namespace

void CHeadphoneEffect::Process(const float* const* inputs, float* const* outputs, ULONG n) {
  if (!inputs || !outputs || !outputs[0] || !outputs[1]) return;
  for (ULONG c = 0; c < kInputs; ++c)
    if (!inputs[c]) return;
  // The inputs stay untouched: scaling them by 32768 and reading them back divided by 32768 is the
  // identity, and the caller's surround channels go on to the limiter at their own level.
  if (requestedRate_ != activeRate_ || requestedChannels_ != activeChannels_) Prepare();
  if (!paramsReady_) {
    std::memset(outputs[0], 0, n * sizeof(float));
    std::memset(outputs[1], 0, n * sizeof(float));
    return;
  }
  for (ULONG done = 0; done < n;) {
    const ULONG piece = n - done < kChunk ? n - done : kChunk;
    ProcessChunk(inputs, outputs[0], outputs[1], done, piece);
    done += piece;
  }
}

void CHeadphoneEffect::ProcessChunk(const float* const* inputs, float* out0, float* out1, ULONG offset, ULONG n) {
  const Params& p = params_;
  const float* F = p.f;
  const ULONG len = memoryLength_;
  // Nothing else is reached through the memory pointer, so coefficients stay in registers.
  float* __restrict mem = memory_;
  ULONG cursor = cursor_;
  const bool six = activeChannels_ == 5, eight = activeChannels_ == 7;
  // Cell `back` cells behind the cursor, read through the mirror without wrapping.
  auto cell = [&](ULONG back) -> float { return mem[cursor + len - back]; };
  auto put = [&](ULONG back, float v) {
    ULONG i = cursor + len - back;
    if (i >= len) i -= len;
    mem[i] = v;
    mem[i + len] = v;
  };

  // Linear histories from the memory: section i's last 2c inputs (ages 2c − 1 … 0), the output
  // stages' last two values per signal (ages 1, 0).
  for (int i = 0; i < 7; ++i) {
    const ULONG h = 2 * p.sectionTaps[i];
    float* lin = sectionIn_[i] + kSectionHistory - h;
    for (ULONG j = 0; j < h; ++j) lin[j] = cell(sectionBase_[i] + (h - 1 - j));
  }
  for (int side = 0; side < 2; ++side) {
    for (ULONG q = 0; q < 5; ++q) {
      stageIn_[side][q][0] = cell(outputBase_[side] + 2 * q + 1);
      stageIn_[side][q][1] = cell(outputBase_[side] + 2 * q);
    }
  }

  // The four lines, their high-passes and the feedback run as four lanes of one vector; each lane
  // sees the operations the scalar form would, in the same order. The high-passes' last two inputs
  // and outputs stay in registers over the chunk (they feed back every sample; through the memory
  // each would wait on the store before): ages 0 and 1 at the cursor are ages 1 and 2 of the first
  // sample.
  v4 hpIn1, hpIn2, hpOut1, hpOut2;
  for (int k = 0; k < 4; ++k) {
    const ULONG b = highPassBase_[k];
    hpIn1[k] = cell(b);
    hpIn2[k] = cell(b + 1);
    hpOut1[k] = cell(b + 3);
    hpOut2[k] = cell(b + 4);
  }
  const uint32_t gains = p.tapGains;
  v4 tapGain[4], feedback[4];  // [j] lane k: g_k,j; [j] lane k: M_k,j
  for (uint32_t j = 0; j < 4; ++j) {
    for (int k = 0; k < 4; ++k) {
      tapGain[j][k] = p.tapGain[k][j];
      feedback[j][k] = p.feedback[k][j];
    }
  }
  const v4 mixA = {F[0], F[2], F[4], F[6]}, mixB = {F[1], F[3], F[5], F[7]};
  const v4 f8 = Splat(F[8]), f9 = Splat(F[9]), f10 = Splat(F[10]), f11 = Splat(F[11]), f12 = Splat(F[12]);

  // The delay network, sample by sample; it records the section inputs and the stage signals. It
  // runs in stretches over which the cursor does not wrap, so each early tap is a fixed pointer
  // indexed by the cursor.
  for (ULONG s = 0; s < n;) {
    const ULONG first = cursor + 1 == len ? 0 : cursor + 1;
    const ULONG stretch = n - s < len - first ? n - s : len - first;
    const float* tap[4][4];  // [j][k]
    for (uint32_t j = 0; j < gains; ++j)
      for (int k = 0; k < 4; ++k) tap[j][k] = mem + len - (lineBase_[k] + p.taps[k] + j + 1);
    for (ULONG r = 0; r < stretch; ++r, ++s) {
      cursor = first + r;
      // b. early taps: line k's input heard T_k + 1 … T_k + G samples later
      v4 e = Splat(0.0f);
      for (uint32_t j = 0; j < gains; ++j)
        e += tapGain[j] * v4{tap[j][0][cursor], tap[j][1][cursor], tap[j][2][cursor], tap[j][3][cursor]};
      // c. inputs
      float Lx = 0, Rx = 0, C = 0, BL = 0, BR = 0, SL = 0, SR = 0;
      const ULONG t = offset + s;
      if (six || eight) {
        const float lfe = inputs[3][t];
        Lx = inputs[0][t] + lfe;
        Rx = inputs[1][t] + lfe;
        C = inputs[2][t];
        BL = inputs[4][t];
        BR = inputs[5][t];
        if (eight) {
          SL = inputs[6][t];
          SR = inputs[7][t];
        }
      }
      // d, e. input mixes through the high-passes
      const v4 m = mixA * v4{Rx, Lx, SL, SR} + mixB * v4{BR, BL, C, C};
      const v4 y = 2.0f * (f8 * m + f9 * hpIn1 + f10 * hpIn2 + f11 * hpOut1 + f12 * hpOut2);
      hpIn2 = hpIn1;
      hpIn1 = m;
      hpOut2 = hpOut1;
      hpOut1 = y;
      const v4 d = y + e;
      // f. sources
      const float U = F[13] * C;
      const float V = F[14] * Lx + F[15] * e[3];
      const float W = F[16] * Rx + F[17] * e[0];
      const float P = F[18] * SL;
      const float Q = F[19] * SR;
      const float X = F[20] * BL + F[21] * e[1];
      const float Y = F[22] * BR + F[23] * e[2];
      // g. section inputs
      sectionIn_[0][kSectionHistory + s] = U;
      sectionIn_[1][kSectionHistory + s] = F[24] * V + F[25] * W;
      sectionIn_[2][kSectionHistory + s] = F[26] * V + F[27] * W;
      sectionIn_[3][kSectionHistory + s] = F[28] * P + F[29] * Q;
      sectionIn_[4][kSectionHistory + s] = F[30] * P + F[31] * Q;
      sectionIn_[5][kSectionHistory + s] = F[32] * X + F[33] * Y;
      sectionIn_[6][kSectionHistory + s] = F[34] * X + F[35] * Y;
      const float left[4] = {U, V, P, X};
      const float right[4] = {U, W, Q, Y};
      for (int q = 0; q < 4; ++q) {
        stageIn_[0][q + 1][2 + s] = left[q];
        stageIn_[1][q + 1][2 + s] = right[q];
      }
      // l. feedback: new line inputs, newest cell of each line
      const v4 w = feedback[0] * d[0] + feedback[1] * d[1] + feedback[2] * d[2] + feedback[3] * d[3];
      for (int k = 0; k < 4; ++k) put(lineBase_[k], w[k]);
    }
  }
  for (int k = 0; k < 4; ++k) {
    const ULONG b = highPassBase_[k];
    put(b, hpIn1[k]);
    put(b + 1, hpIn2[k]);
    put(b + 3, hpOut1[k]);
    put(b + 4, hpOut2[k]);
  }
  cursor_ = cursor;

  // h, i. sections on the even delays 2 … 2c, summed into the ear signals.
  const float* sectionNow[7];
  for (int i = 0; i < 7; ++i) sectionNow[i] = sectionIn_[i] + kSectionHistory;
  const ULONG vn = (n + 15) / 16 * 16;
  SectionSums(sectionNow, p, stageIn_[0][0] + 2, stageIn_[1][0] + 2, vn);

  // j, k, 4. output stages: three taps on five signals per ear; limit, round, scale back.
  for (int side = 0; side < 2; ++side) {
    const float* o = side == 0 ? p.outLeft : p.outRight;
    float* out = (side == 0 ? out0 : out1) + offset;
    float acc[kChunk + 16];
    for (ULONG s = 0; s < vn; s += 4) {
      v4 a = Splat(0.0f);
      for (int q = 0; q < 5; ++q) {
        const float* x = stageIn_[side][q] + 2 + s;
        a += Splat(o[3 * q]) * Load(x) + Splat(o[3 * q + 1]) * Load(x - 1) + Splat(o[3 * q + 2]) * Load(x - 2);
      }
      Store(acc + s, a);
    }
    for (ULONG s = 0; s < n; ++s) out[s] = Quantize16(acc[s]) * 0x1p-15f;
  }

  // Histories back into the memory at the final cursor.
  for (int i = 0; i < 7; ++i) {
    const ULONG h = 2 * p.sectionTaps[i];
    const float* x = sectionIn_[i] + kSectionHistory + n;  // one past the newest
    for (ULONG a = 0; a < h; ++a) put(sectionBase_[i] + a, x[-1 - static_cast<ptrdiff_t>(a)]);
  }
  for (int side = 0; side < 2; ++side) {
    for (ULONG q = 0; q < 5; ++q) {
      const float* x = stageIn_[side][q] + 2 + n;
      put(outputBase_[side] + 2 * q + 1, x[-2]);
      put(outputBase_[side] + 2 * q, x[-1]);
    }
  }
}
