#include "driver/common/KTL/HeadphoneEffect.h"

#include <cmath>
#include <cstring>

#include "driver/common/KTL/KtlTables.h"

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
    for (int i = 0; i < 7; ++i) {
      const ULONG c = params_.sectionTaps[i];
      const ULONG length = (2 * c + 3) / 4 * 4;
      spreadLength_[i] = length;
      std::memset(spread_[i], 0, sizeof(spread_[i]));
      // Window position j holds age `length − j`; tap k sits at age 2k.
      for (ULONG k = 1; k <= c; ++k) spread_[i][length - 2 * k] = params_.section[i][k - 1];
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

using v4 = float __attribute__((vector_size(16)));

// Σ a[j] · b[j] over n floats (n a multiple of 4), four lanes at a time.
float Dot(const float* a, const float* b, ULONG n) {
  v4 acc = {0, 0, 0, 0};
  for (ULONG j = 0; j < n; j += 4) {
    v4 x, y;
    std::memcpy(&x, a + j, sizeof x);
    std::memcpy(&y, b + j, sizeof y);
    acc += x * y;
  }
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

}  // namespace

void CHeadphoneEffect::Process(const float* const* inputs, float* const* outputs, ULONG n) {
  if (!inputs || !outputs || !outputs[0] || !outputs[1]) return;
  for (ULONG c = 0; c < kInputs; ++c)
    if (!inputs[c]) return;
  // The inputs stay untouched: scaling them by 32768 and reading them back divided by 32768 is the
  // identity, and the caller's surround channels go on to the limiter at their own level.
  if (requestedRate_ != activeRate_ || requestedChannels_ != activeChannels_) Prepare();
  float* out0 = outputs[0];
  float* out1 = outputs[1];
  if (!paramsReady_) {
    std::memset(out0, 0, n * sizeof(float));
    std::memset(out1, 0, n * sizeof(float));
    return;
  }
  const Params& p = params_;
  const float* F = p.f;
  const ULONG len = memoryLength_;
  // Nothing else is reached through the memory pointer, so coefficients stay in registers.
  float* __restrict mem = memory_;
  ULONG cursor = cursor_;
  const bool six = activeChannels_ == 5, eight = activeChannels_ == 7;
  // Cell `back` cells behind the cursor, read through the mirror without wrapping.
  auto cell = [&](ULONG back) -> const float& { return mem[cursor + len - back]; };
  auto put = [&](ULONG back, float v) {
    ULONG i = cursor + len - back;
    if (i >= len) i -= len;
    mem[i] = v;
    mem[i + len] = v;
  };

  for (ULONG s = 0; s < n; ++s) {
    cursor = cursor + 1 == len ? 0 : cursor + 1;
    // b. early taps: line k's input heard T_k + 1 … T_k + G samples later
    float e[4];
    for (int k = 0; k < 4; ++k) {
      float acc = 0;
      for (uint32_t j = 1; j <= p.tapGains; ++j) acc += p.tapGain[k][j - 1] * cell(lineBase_[k] + p.taps[k] + j);
      e[k] = acc;
    }
    // c. inputs
    float Lx = 0, Rx = 0, C = 0, BL = 0, BR = 0, SL = 0, SR = 0;
    if (six || eight) {
      const float lfe = inputs[3][s];
      Lx = inputs[0][s] + lfe;
      Rx = inputs[1][s] + lfe;
      C = inputs[2][s];
      BL = inputs[4][s];
      BR = inputs[5][s];
      if (eight) {
        SL = inputs[6][s];
        SR = inputs[7][s];
      }
    }
    // d, e. input mixes through the high-passes
    const float m[4] = {F[0] * Rx + F[1] * BR, F[2] * Lx + F[3] * BL, F[4] * SL + F[5] * C, F[6] * SR + F[7] * C};
    float d[4];
    for (int k = 0; k < 4; ++k) {
      const ULONG b = highPassBase_[k];
      const float y = 2.0f * (F[8] * m[k] + F[9] * cell(b + 1) + F[10] * cell(b + 2) + F[11] * cell(b + 4) + F[12] * cell(b + 5));
      put(b, m[k]);
      put(b + 3, y);
      d[k] = y + e[k];
    }
    // f. sources
    const float U = F[13] * C;
    const float V = F[14] * Lx + F[15] * e[3];
    const float W = F[16] * Rx + F[17] * e[0];
    const float P = F[18] * SL;
    const float Q = F[19] * SR;
    const float X = F[20] * BL + F[21] * e[1];
    const float Y = F[22] * BR + F[23] * e[2];
    // g. section inputs
    const float si[7] = {U, F[24] * V + F[25] * W, F[26] * V + F[27] * W, F[28] * P + F[29] * Q,
                         F[30] * P + F[31] * Q, F[32] * X + F[33] * Y, F[34] * X + F[35] * Y};
    // h, i. sections on the even delays 2 … 2c, into the ear sums
    float earL = 0, earR = 0;
    for (int i = 0; i < 7; ++i) {
      const ULONG b = sectionBase_[i];
      const float z = Dot(spread_[i], &cell(b + spreadLength_[i]), spreadLength_[i]);
      put(b, si[i]);
      earL += p.earLeft[i] * z;
      earR += p.earRight[i] * z;
    }
    // j. output stages: three taps on five signals per ear (history at ages 1-2 of each signal)
    const float left[5] = {earL, U, V, P, X};
    const float right[5] = {earR, U, W, Q, Y};
    float ear[2] = {0, 0};
    for (int side = 0; side < 2; ++side) {
      const float* sig = side == 0 ? left : right;
      const float* o = side == 0 ? p.outLeft : p.outRight;
      const ULONG b = outputBase_[side];
      float acc = 0;
      for (int q = 0; q < 5; ++q) {
        const ULONG bq = b + 2 * static_cast<ULONG>(q);
        acc += o[3 * q] * sig[q] + o[3 * q + 1] * cell(bq + 1) + o[3 * q + 2] * cell(bq + 2);
        put(bq, sig[q]);
      }
      ear[side] = acc;
    }
    // l. feedback: new line inputs, newest cell of each line
    float w[4];
    for (int k = 0; k < 4; ++k)
      w[k] = p.feedback[k][0] * d[0] + p.feedback[k][1] * d[1] + p.feedback[k][2] * d[2] + p.feedback[k][3] * d[3];
    for (int k = 0; k < 4; ++k) put(lineBase_[k], w[k]);
    // k, 4. limit, round to the 16-bit grid, scale back
    out0[s] = Quantize16(ear[0]) * 0x1p-15f;
    out1[s] = Quantize16(ear[1]) * 0x1p-15f;
  }
  cursor_ = cursor;
}
