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
    reach_ = kChunk;
    for (uint32_t t : params_.taps) reach_ = t + 1 < reach_ ? t + 1 : reach_;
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

// 32768 v is exact, and so are its truncation i and the rest t − i, so rounding half up needs no
// wider type: one step up from i when the rest is at least a half, one down when it is below minus
// a half.
float CHeadphoneEffect::Quantize16(float v) {
  if (std::isnan(v)) return 0.0f;
  if (v >= 0.99998474f) v = 0.9999695f;
  else if (v < -0.99998474f) v = -1.0f;
  const float t = 32768.0f * v;
  const auto i = static_cast<int32_t>(t);
  const float rest = t - static_cast<float>(i);
  return static_cast<float>(i + (rest >= 0.5f) - (rest < -0.5f));
}

// The vector helpers below are inlined into the functions of their width (eight- and sixteen-lane
// ones into the AVX and AVX-512 functions only), so no vector crosses a call whose ABI the warning
// is about.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// Channels the set-up does not have are heard as silence.
constexpr float kSilence[CHeadphoneEffect::kChunk] = {};


// The sections' sums for `count` samples (a multiple of 128) from x[i] (section i's input at the
// first sample, 2c older ones before it) into the ear signals: section by section, a group of
// samples at a time in vectors of type V, each its own sum, so the additions do not wait on each
// other (eight chains of vectors of sixteen or eight, sixteen of four). Each sample sees the same
// operations in the same order whatever V.
template <typename V>
[[gnu::always_inline]] inline void SectionSumsOf(const float* const* x, const CHeadphoneEffect::Params& p,
                                                 float* earL, float* earR, ULONG count) {
  constexpr ULONG kWidth = sizeof(V) / sizeof(float);
  constexpr ULONG kGroup = kWidth < 8 ? 64 : 8 * kWidth;
  constexpr ULONG kParts = kGroup / kWidth;
  for (int i = 0; i < 7; ++i) {
    for (ULONG s = 0; s < count; s += kGroup) {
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
        float* const l = earL + s + q * kWidth;
        float* const r = earR + s + q * kWidth;
        V sumL{}, sumR{};  // the first section adds to zero
        if (i > 0) {
          std::memcpy(&sumL, l, sizeof sumL);
          std::memcpy(&sumR, r, sizeof sumR);
        }
        sumL += p.earLeft[i] * z[q];
        sumR += p.earRight[i] * z[q];
        std::memcpy(l, &sumL, sizeof sumL);
        std::memcpy(r, &sumR, sizeof sumR);
      }
    }
  }
}

// Quantize16 for the values of a vector of type V; M is the integer vector of its width.
template <typename V, typename M>
[[gnu::always_inline]] inline V Quantize16Of(V v) {
  const M number = v == v;
  v = v >= 0.99998474f ? V{} + 0.9999695f : v;
  v = v < -0.99998474f ? V{} - 1.0f : v;
  const V t = 32768.0f * v;
  const M i = __builtin_convertvector(t, M);
  const V rest = t - __builtin_convertvector(i, V);
  // A true comparison is −1 in every bit; a NaN truncates to a value the mask clears.
  return __builtin_convertvector(((i - (rest >= 0.5f)) + (rest < -0.5f)) & number, V);
}

// What the network's many-samples-at-a-time step reads and writes: coefficients copied out of the
// effect (the stores would otherwise make the compiler read them again every step) and the chunk's
// signals.
struct Network {
  float f[36];  // F0 … F35
  float feedback[4][4];
  struct {
    const float *lx, *rx, *c, *bl, *br, *sl, *sr;
  } speaker;
  const float* taps[4];
  const float* highPass[4];
  float* lineIn[4];
  float* section[7];
  float* left[4];  // U, V, P, X
  float* right[4];  // U, W, Q, Y
};

template <typename V>
[[gnu::always_inline]] inline V LoadAs(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename V>
[[gnu::always_inline]] inline void StoreAs(float* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// count floats from src to dst (apart), in vectors of type V: the short runs of the histories
// cost less this way than through a library call each.
template <typename V>
[[gnu::always_inline]] inline void CopyRun(float* __restrict dst, const float* __restrict src, ULONG count) {
  using qm::dsp::simd::v4;
  constexpr ULONG kWidth = sizeof(V) / sizeof(float);
  if (count >= kWidth) {
    ULONG i = 0;
    for (; i + kWidth <= count; i += kWidth) StoreAs(dst + i, LoadAs<V>(src + i));
    if (i < count) StoreAs(dst + count - kWidth, LoadAs<V>(src + count - kWidth));  // overlapping the last
  } else if (count >= 4) {
    ULONG i = 0;
    for (; i + 4 <= count; i += 4) StoreAs(dst + i, LoadAs<v4>(src + i));
    if (i < count) StoreAs(dst + count - 4, LoadAs<v4>(src + count - 4));
  } else {
    if (count > 0) dst[0] = src[0];
    if (count > 1) dst[1] = src[1];
    if (count > 2) dst[2] = src[2];
  }
}

// f, g, l for the samples from s on, as many as V holds.
template <typename V>
[[gnu::always_inline]] inline void Sources(ULONG s, const Network& w) {
  const float* F = w.f;
  const auto at = [s](const float* p) { return LoadAs<V>(p + s); };
  const V e0 = at(w.taps[0]), e1 = at(w.taps[1]), e2 = at(w.taps[2]), e3 = at(w.taps[3]);
  const V c = at(w.speaker.c), sl = at(w.speaker.sl), sr = at(w.speaker.sr);
  const V U = F[13] * c;
  const V V_ = F[14] * at(w.speaker.lx) + F[15] * e3;
  const V W = F[16] * at(w.speaker.rx) + F[17] * e0;
  const V P = F[18] * sl;
  const V Q = F[19] * sr;
  const V X = F[20] * at(w.speaker.bl) + F[21] * e1;
  const V Y = F[22] * at(w.speaker.br) + F[23] * e2;
  StoreAs(w.section[0] + s, U);
  StoreAs(w.section[1] + s, F[24] * V_ + F[25] * W);
  StoreAs(w.section[2] + s, F[26] * V_ + F[27] * W);
  StoreAs(w.section[3] + s, F[28] * P + F[29] * Q);
  StoreAs(w.section[4] + s, F[30] * P + F[31] * Q);
  StoreAs(w.section[5] + s, F[32] * X + F[33] * Y);
  StoreAs(w.section[6] + s, F[34] * X + F[35] * Y);
  StoreAs(w.left[0] + s, U);
  StoreAs(w.left[1] + s, V_);
  StoreAs(w.left[2] + s, P);
  StoreAs(w.left[3] + s, X);
  StoreAs(w.right[0] + s, U);
  StoreAs(w.right[1] + s, W);
  StoreAs(w.right[2] + s, Q);
  StoreAs(w.right[3] + s, Y);
  const V d0 = at(w.highPass[0]) + e0, d1 = at(w.highPass[1]) + e1, d2 = at(w.highPass[2]) + e2,
          d3 = at(w.highPass[3]) + e3;
  for (int k = 0; k < 4; ++k) {
    const float* M = w.feedback[k];
    StoreAs(w.lineIn[k] + s, M[0] * d0 + M[1] * d1 + M[2] * d2 + M[3] * d3);
  }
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

template <typename V, typename M>
[[gnu::always_inline]] inline void CHeadphoneEffect::ProcessChunkOf(const float* const* inputs, float* out0,
                                                                    float* out1, ULONG offset, ULONG n) {
  constexpr ULONG kWidth = sizeof(V) / sizeof(float);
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

  // Values for `count` successive samples from the one whose cursor is `at` (count <= len), each
  // into the cell `back` cells behind its sample's cursor: one run, wrapping at most once.
  auto putRun = [&](ULONG back, const float* values, ULONG count, ULONG at) {
    ULONG i = at + len - back;
    if (i >= len) i -= len;
    const ULONG head = count < len - i ? count : len - i;
    CopyRun<V>(mem + i, values, head);
    CopyRun<V>(mem + i + len, values, head);
    CopyRun<V>(mem, values + head, count - head);
    CopyRun<V>(mem + len, values + head, count - head);
  };

  // Linear histories from the memory: section i's last 2c inputs (ages 2c − 1 … 0), the output
  // stages' last two values per signal (ages 1, 0).
  for (int i = 0; i < 7; ++i) {
    const ULONG h = 2 * p.sectionTaps[i];
    float* lin = sectionIn_[i] + kSectionHistory - h;
    CopyRun<V>(lin, mem + cursor + len - (sectionBase_[i] + h - 1), h);  // oldest first
  }
  for (int side = 0; side < 2; ++side) {
    for (ULONG q = 0; q < 5; ++q) {
      stageIn_[side][q][0] = cell(outputBase_[side] + 2 * q + 1);
      stageIn_[side][q][1] = cell(outputBase_[side] + 2 * q);
    }
  }

  // The delay network in pieces no longer than its shortest early tap: a line's input is first
  // heard T + 1 samples after it is written, so inside a piece every tap reads older memory, and
  // the taps of the whole piece are read before its line inputs are written. Only the high-passes
  // feed back from sample to sample; everything else runs many samples at a time. Each value sees
  // the operations of the equations, in their order, so the bits are those of a sample-by-sample run.
  const bool any = six || eight;
  float* const lx = speaker_[0];
  float* const rx = speaker_[1];
  const float* const c = any ? inputs[2] + offset : kSilence;
  const float* const bl = any ? inputs[4] + offset : kSilence;
  const float* const br = any ? inputs[5] + offset : kSilence;
  const float* const sl = eight ? inputs[6] + offset : kSilence;
  const float* const sr = eight ? inputs[7] + offset : kSilence;
  if (any) {
    const float* const fl = inputs[0] + offset;
    const float* const fr = inputs[1] + offset;
    const float* const lfe = inputs[3] + offset;
    for (ULONG s = 0; s < n; ++s) {
      lx[s] = fl[s] + lfe[s];
      rx[s] = fr[s] + lfe[s];
    }
  } else {
    std::memset(lx, 0, n * sizeof(float));
    std::memset(rx, 0, n * sizeof(float));
  }

  // The high-passes' state: last two inputs and outputs per line (ages 0 and 1 at the cursor are
  // ages 1 and 2 of the first sample).
  float hpOut1[4], hpOut2[4];
  for (int k = 0; k < 4; ++k) {
    const ULONG b = highPassBase_[k];
    mix_[k][1] = cell(b);
    mix_[k][0] = cell(b + 1);
    hpOut1[k] = cell(b + 3);
    hpOut2[k] = cell(b + 4);
  }
  // Line k's mix takes a from speakers (R, L, SL, SR) and b from (BR, BL, C, C).
  const float* const mixA[4] = {rx, lx, sl, sr};
  const float* const mixB[4] = {br, bl, c, c};

  Network network;
  std::memcpy(network.f, F, sizeof network.f);
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 4; ++j) network.feedback[k][j] = p.feedback[k][j];
  network.speaker = {lx, rx, c, bl, br, sl, sr};
  for (int k = 0; k < 4; ++k) {
    network.taps[k] = taps_[k];
    network.lineIn[k] = lineIn_[k];
  }
  for (int i = 0; i < 7; ++i) network.section[i] = sectionIn_[i] + kSectionHistory;
  for (int q = 0; q < 4; ++q) {
    network.left[q] = stageIn_[0][q + 1] + 2;
    network.right[q] = stageIn_[1][q + 1] + 2;
  }

  // The high-passes: y = 2 (t + F11 y1 + F12 y2). Carried as the half sum h = y / 2 with doubled
  // coefficients: F11 y1 = 2F11 · h1 exactly (a doubling or a halving of a doubled value is exact),
  // which takes the doubling off the chain from sample to sample. Only where a doubling overflows
  // would the two differ, so samples with an output that is not finite are done again the plain way.
  float hpOut[4][kChunk];
  for (int k = 0; k < 4; ++k) network.highPass[k] = hpOut[k];
  const float f11 = F[11], f12 = F[12];
  const float d11 = 2.0f * f11, d12 = 2.0f * f12;
  const bool halves = std::isfinite(d11) && std::isfinite(d12);
  auto highPasses = [&](ULONG from, ULONG to) QM_INLINE_LAMBDA {
    using qm::dsp::simd::v4;
    if (halves) {
      // The four lines as the lanes of one vector; a lane that stops being finite makes the sum of
      // y − y a NaN.
      v4 h1 = 0.5f * v4{hpOut1[0], hpOut1[1], hpOut1[2], hpOut1[3]};
      v4 h2 = 0.5f * v4{hpOut2[0], hpOut2[1], hpOut2[2], hpOut2[3]};
      v4 check{};
      for (ULONG s = from; s < to; ++s) {
        const v4 t = {hpTerm_[0][s], hpTerm_[1][s], hpTerm_[2][s], hpTerm_[3][s]};
        const v4 h = t + d11 * h1 + d12 * h2;
        h2 = h1;
        h1 = h;
        const v4 y = h + h;
        check += y - y;
        for (int k = 0; k < 4; ++k) hpOut[k][s] = y[k];
      }
      if (check[0] == 0.0f && check[1] == 0.0f && check[2] == 0.0f && check[3] == 0.0f) {
        for (int k = 0; k < 4; ++k) {
          hpOut1[k] = h1[k] + h1[k];
          hpOut2[k] = h2[k] + h2[k];
        }
        return;
      }
    }
    for (ULONG s = from; s < to; ++s) {
      for (int k = 0; k < 4; ++k) {
        const float y = 2.0f * (hpTerm_[k][s] + f11 * hpOut1[k] + f12 * hpOut2[k]);
        hpOut2[k] = hpOut1[k];
        hpOut1[k] = y;
        hpOut[k][s] = y;
      }
    }
  };

  const ULONG gains = p.tapGains;
  ULONG first = cursor + 1 == len ? 0 : cursor + 1;  // the cursor at the piece's first sample
  for (ULONG s0 = 0; s0 < n;) {
    const ULONG piece = n - s0 < reach_ ? n - s0 : reach_;
    const ULONG end = s0 + piece;
    // b. early taps: line k's input heard T_k + 1 … T_k + G samples later; in stretches over which
    // the cursor does not wrap, each tap a fixed pointer.
    for (ULONG s = s0, at = first; s < end;) {
      const ULONG stretch = end - s < len - at ? end - s : len - at;
      for (int k = 0; k < 4; ++k) {
        float* __restrict e = taps_[k] + s;
        const float* tap = mem + len - (lineBase_[k] + p.taps[k] + 1) + at;
        const float g0 = p.tapGain[k][0];
        for (ULONG r = 0; r < stretch; ++r) e[r] = 0.0f + g0 * tap[r];
        for (uint32_t j = 1; j < gains; ++j) {
          const float g = p.tapGain[k][j];
          const float* older = tap - j;
          for (ULONG r = 0; r < stretch; ++r) e[r] += g * older[r];
        }
      }
      s += stretch;
      at = 0;
    }
    // d. input mixes, and the high-passes' terms in their inputs.
    for (int k = 0; k < 4; ++k) {
      const float fa = F[2 * k], fb = F[2 * k + 1];
      const float* __restrict a = mixA[k];
      const float* __restrict b = mixB[k];
      float* __restrict m = mix_[k] + 2;
      float* __restrict t = hpTerm_[k];
      for (ULONG s = s0; s < end; ++s) m[s] = fa * a[s] + fb * b[s];
      const float* m1 = m - 1;  // one sample older
      const float* m2 = m - 2;
      for (ULONG s = s0; s < end; ++s) t[s] = F[8] * m[s] + F[9] * m1[s] + F[10] * m2[s];
    }
    // e. the high-passes' recursions, four chains side by side, a vector of samples at a time, each
    // followed by f, g, l: the sources, section and stage inputs and the feedback into the lines of
    // those samples (work the processor overlaps with the next samples' recursion).
    ULONG s = s0;
    for (; s + kWidth <= end; s += kWidth) {
      highPasses(s, s + kWidth);
      Sources<V>(s, network);
    }
    highPasses(s, end);
    for (; s < end; ++s) Sources<float>(s, network);
    // The new line inputs: the newest cell of each line at each sample's cursor.
    for (int k = 0; k < 4; ++k) putRun(lineBase_[k], lineIn_[k] + s0, piece, first);
    first += piece;
    if (first >= len) first -= len;
    s0 = end;
  }
  cursor = first == 0 ? len - 1 : first - 1;
  for (int k = 0; k < 4; ++k) {
    const ULONG b = highPassBase_[k];
    put(b, mix_[k][n + 1]);
    put(b + 1, mix_[k][n]);
    put(b + 3, hpOut1[k]);
    put(b + 4, hpOut2[k]);
  }
  cursor_ = cursor;

  // h, i. sections on the even delays 2 … 2c, summed into the ear signals.
  const float* sectionNow[7];
  for (int i = 0; i < 7; ++i) sectionNow[i] = sectionIn_[i] + kSectionHistory;
  const ULONG vn = (n + 127) / 128 * 128;
  SectionSumsOf<V>(sectionNow, p, stageIn_[0][0] + 2, stageIn_[1][0] + 2, vn);

  // j, k, 4. output stages: three taps on five signals per ear; limit, round, scale back.
  for (int side = 0; side < 2; ++side) {
    const float* o = side == 0 ? p.outLeft : p.outRight;
    float* out = (side == 0 ? out0 : out1) + offset;
    float acc[kChunk + 16];
    for (ULONG s = 0; s < vn; s += kWidth) {
      V a{};
      for (int q = 0; q < 5; ++q) {
        const float* x = stageIn_[side][q] + 2 + s;
        a += o[3 * q] * LoadAs<V>(x) + o[3 * q + 1] * LoadAs<V>(x - 1) + o[3 * q + 2] * LoadAs<V>(x - 2);
      }
      StoreAs(acc + s, a);
    }
    ULONG s = 0;
    for (; s + kWidth <= n; s += kWidth) StoreAs(out + s, Quantize16Of<V, M>(LoadAs<V>(acc + s)) * 0x1p-15f);
    for (; s < n; ++s) out[s] = Quantize16(acc[s]) * 0x1p-15f;
  }

  // Histories back into the memory at the final cursor.
  for (int i = 0; i < 7; ++i) {
    const ULONG h = 2 * p.sectionTaps[i];
    const float* x = sectionIn_[i] + kSectionHistory + n;  // one past the newest
    putRun(sectionBase_[i] + h - 1, x - h, h, cursor);  // oldest first
  }
  for (int side = 0; side < 2; ++side) {
    for (ULONG q = 0; q < 5; ++q) {
      const float* x = stageIn_[side][q] + 2 + n;
      put(outputBase_[side] + 2 * q + 1, x[-2]);
      put(outputBase_[side] + 2 * q, x[-1]);
    }
  }
}

// Sixteen lanes a vector where the processor runs AVX-512, eight where it runs AVX, four elsewhere;
// the same bits every way.
void CHeadphoneEffect::ProcessChunk(const float* const* inputs, float* out0, float* out1, ULONG offset, ULONG n) {
  if (qm::dsp::HasAvx512())
    ProcessChunkAvx512(inputs, out0, out1, offset, n);
  else if (qm::dsp::HasAvx())
    ProcessChunkAvx(inputs, out0, out1, offset, n);
  else
    ProcessChunkOf<qm::dsp::simd::v4, qm::dsp::simd::m4>(inputs, out0, out1, offset, n);
}

[[gnu::target("avx")]] void CHeadphoneEffect::ProcessChunkAvx(const float* const* inputs, float* out0, float* out1,
                                                               ULONG offset, ULONG n) {
  ProcessChunkOf<qm::dsp::simd::v8, qm::dsp::simd::m8>(inputs, out0, out1, offset, n);
}

[[gnu::target("avx512f")]] void CHeadphoneEffect::ProcessChunkAvx512(const float* const* inputs, float* out0,
                                                                     float* out1, ULONG offset, ULONG n) {
  ProcessChunkOf<qm::dsp::simd::v16, qm::dsp::simd::m16>(inputs, out0, out1, offset, n);
}
