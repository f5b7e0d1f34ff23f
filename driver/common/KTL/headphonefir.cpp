#include "driver/common/KTL/headphonefir.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "driver/common/KTL/KtlTables.h"
#include "platform/dsp/vector.h"

namespace L = qm::ktl::layout;

bool CHeadphoneFir::Init() {
  ready_ = false;
  if (!qm::ktl::tables::Valid() || !fft_.Init(10)) return false;
  if (!head_.Allocate(10 * kMaxHeadParts * kSlot) || !tail_.Allocate(2 * kMaxTailParts * kSlot) ||
      !inputFdl_.Allocate(kSources * kMaxHeadParts * kSlot) || !tailFdl_.Allocate(kMaxTailParts * kSlot) ||
      !sourceFrames_.Allocate(kSources * kFft) || !frame_.Allocate(kFft) || !accLeft_.Allocate(kSlot) ||
      !accRight_.Allocate(kSlot) || !mid_.Allocate(HEADPHONEFIR_N) || !side_.Allocate(HEADPHONEFIR_N) ||
      !bypassLeft_.Init(kCrosstalkTaps - 1 + HEADPHONEFIR_N, kCrosstalkTaps - 1) ||
      !bypassRight_.Init(kCrosstalkTaps - 1 + HEADPHONEFIR_N, kCrosstalkTaps - 1)) {
    return false;
  }
  float unit[kCrosstalkTaps] = {};
  unit[kCrosstalkTaps - 1] = 1.0f;
  if (!crosstalkSum_.Init(unit, kCrosstalkTaps) || !crosstalkDiff_.Init(unit, kCrosstalkTaps)) return false;
  roomCode_ = ROOMSIZE_UNDEFINED;
  angleCode_ = SPEAKERANGLE_UNDEFINED;
  crosstalkAngle_ = CTCANGLE_UNDEFINED;
  ready_ = true;
  Reset();
  SetRoomAndAngle(2, 29);  // room code 1
  SetCrosstalkAngle(0);
  return true;
}

void CHeadphoneFir::Reset() {
  for (auto* b : {&inputFdl_, &tailFdl_, &sourceFrames_, &accLeft_, &accRight_}) qm::dsp::Zero(b->data(), b->size());
  crosstalkSum_.Reset();
  crosstalkDiff_.Reset();
  bypassLeft_.Reset();
  bypassRight_.Reset();
  headIndex_ = tailIndex_ = 0;
}

void CHeadphoneFir::SetRoomAndAngle(int room, int angleCode) {
  if (!ready_) return;
  const int code = room == 0 ? 3 : room == 1 ? 2 : room == 2 ? 1 : 2;
  int angleIndex = -1;
  for (size_t i = 0; i < L::kAngles; ++i)
    if (L::kAngleCodes[i] == angleCode) angleIndex = static_cast<int>(i);
  if (angleIndex < 0) {
    angleCode = 24;
    angleIndex = 0;
  }
  const size_t roomIndex = static_cast<size_t>(3 - code);
  const size_t column = angleIndex < 4 ? 0 : angleIndex < 8 ? 1 : 2;
  const size_t tailSet = roomIndex * L::kTailColumns + column;
  const size_t taillen = qm::ktl::tables::TailLength(tailSet);
  if (LoadHeadTail(qm::ktl::tables::HeadSet(roomIndex * L::kAngles + static_cast<size_t>(angleIndex)), 10,
                   L::kHeadTaps, qm::ktl::tables::TailSet(tailSet), 2, static_cast<uint32_t>(taillen))) {
    roomCode_ = code;
    angleCode_ = angleCode;
  }
}

void CHeadphoneFir::ResizeRing(float* slots, uint32_t oldParts, uint32_t newParts, uint32_t index) {
  // Slot index + a holds the spectrum of a blocks ago (the index slot itself the oldest, the one the
  // next block replaces). Laid out again from slot 0, the ages that both lengths hold keep their
  // audio; slots the ring grows into still hold what they heard the last time the ring was this
  // long, and are cleared, so that no old audio comes back.
  if (oldParts == 0) {
    qm::dsp::Zero(slots, newParts * kSlot);
    return;
  }
  std::rotate(slots, slots + index * kSlot, slots + oldParts * kSlot);
  if (newParts > oldParts) {
    // Slot 0 holds age oldParts, its place is now slot oldParts; ages past it were never heard.
    qm::dsp::Copy(slots, slots + oldParts * kSlot, kSlot);
    qm::dsp::Zero(slots, kSlot);
    qm::dsp::Zero(slots + (oldParts + 1) * kSlot, (newParts - oldParts - 1) * kSlot);
  } else {
    // The oldest age the shorter ring keeps goes to slot 0.
    qm::dsp::Copy(slots + newParts * kSlot, slots, kSlot);
  }
}

bool CHeadphoneFir::LoadHeadTail(const float* head, uint32_t nhead, uint32_t headlen, const float* tail,
                                 uint32_t ntail, uint32_t taillen) {
  if (!ready_ || !head || !tail || (nhead != 5 && nhead != 10) || headlen % HEADPHONEFIR_N != 0 || headlen == 0 ||
      headlen / HEADPHONEFIR_N > kMaxHeadParts || ntail != 2 || taillen % HEADPHONEFIR_N != 0 || taillen == 0 ||
      taillen / HEADPHONEFIR_N > kMaxTailParts) {
    return false;
  }
  float* frame = frame_.data();
  auto transform = [&](const float* taps, float* spectrum) {
    qm::dsp::Copy(taps, frame, HEADPHONEFIR_N);
    qm::dsp::Zero(frame + HEADPHONEFIR_N, HEADPHONEFIR_N);
    fft_.ForwardInterleaved(frame, spectrum);
  };
  const uint32_t headParts = headlen / HEADPHONEFIR_N;
  const uint32_t tailParts = taillen / HEADPHONEFIR_N;
  if (headParts != headParts_) {
    for (uint32_t s = 0; s < kSources; ++s) ResizeRing(SourceSlot(s, 0), headParts_, headParts, headIndex_);
    headIndex_ = 0;
  }
  if (tailParts != tailParts_) {
    ResizeRing(TailSlot(0), tailParts_, tailParts, tailIndex_);
    tailIndex_ = 0;
  }
  headParts_ = headParts;
  tailParts_ = tailParts;
  nhead_ = nhead;
  for (uint32_t f = 0; f < nhead; ++f)
    for (uint32_t j = 0; j < headParts_; ++j) transform(head + f * headlen + j * HEADPHONEFIR_N, HeadSpectrum(f, j));
  if (nhead == 5) {
    // Symmetric pairs (0/1 and 3/4) kept as sum and difference.
    for (uint32_t pair : {0u, 3u}) {
      for (uint32_t j = 0; j < headParts_; ++j) {
        float* a = HeadSpectrum(pair, j);
        float* b = HeadSpectrum(pair + 1, j);
        for (uint32_t i = 0; i < kSpectrum; ++i) {
          const float s = a[i] + b[i], d = a[i] - b[i];
          a[i] = s;
          b[i] = d;
        }
      }
    }
  }
  for (uint32_t ear = 0; ear < 2; ++ear)
    for (uint32_t k = 0; k < tailParts_; ++k) transform(tail + ear * taillen + k * HEADPHONEFIR_N, TailSpectrum(ear, k));
  return true;
}

void CHeadphoneFir::SetCrosstalkAngle(int degrees) {
  if (!ready_ || degrees == crosstalkAngle_) return;
  int index = -1;
  for (size_t i = 0; i < L::kCrosstalkAngles; ++i)
    if (L::kCrosstalkDegrees[i] == degrees) index = static_cast<int>(i);
  bool loaded = false;
  if (index >= 0) {
    const float* table = qm::ktl::tables::Crosstalk(static_cast<size_t>(index));
    float hs[kCrosstalkTaps], hd[kCrosstalkTaps];
    for (uint32_t i = 0; i < kCrosstalkTaps; ++i) {
      hs[i] = table[i] + table[kCrosstalkTaps + i];
      hd[i] = table[i] - table[kCrosstalkTaps + i];
    }
    // This may run at dispatch level: the taps go into the filters made at set-up, nothing is allocated.
    loaded = crosstalkSum_.SetTaps(hs, kCrosstalkTaps) && crosstalkDiff_.SetTaps(hd, kCrosstalkTaps);
  }
  crosstalkOn_ = loaded;
  crosstalkAngle_ = degrees;
  crosstalkSum_.Reset();
  crosstalkDiff_.Reset();
  bypassLeft_.Reset();
  bypassRight_.Reset();
}

bool CHeadphoneFir::Process(float* const* outputs, uint32_t nOutCh, const float* const* inputs, uint32_t nInCh,
                            uint32_t len) {
  if (!ready_ || !outputs || !inputs || nOutCh != 2 || (nInCh != 2 && nInCh != 6 && nInCh != 8) ||
      len != HEADPHONEFIR_N || roomCode_ == ROOMSIZE_UNDEFINED) {
    return false;
  }
  for (uint32_t c = 0; c < nInCh; ++c)
    if (!inputs[c]) return false;
  const uint32_t n = HEADPHONEFIR_N;
  const uint32_t sources = nInCh == 2 ? 2 : kSources;

  // 1. The tail hears the mono sum of the sources one head length ago: the spectra in the current slots.
  float* tailIn = TailSlot(tailIndex_);
  if (sources == kSources) {
    // One pass, the sums in the order of one source after another.
    const float *x0 = SourceSlot(0, headIndex_), *x1 = SourceSlot(1, headIndex_), *x2 = SourceSlot(2, headIndex_),
                *x3 = SourceSlot(3, headIndex_), *x4 = SourceSlot(4, headIndex_);
    for (uint32_t i = 0; i < kSpectrum; ++i) tailIn[i] = x0[i] + x1[i] + x2[i] + x3[i] + x4[i];
  } else {
    qm::dsp::Add(SourceSlot(0, headIndex_), SourceSlot(1, headIndex_), tailIn, kSpectrum);
  }

  // 2-4. Source frames (previous and current block) into the current head slot.
  for (uint32_t s = 0; s < sources; ++s) {
    float* frame = sourceFrames_.data() + s * kFft;
    qm::dsp::Copy(frame + n, frame, n);
    float* cur = frame + n;
    if (nInCh == 2) {
      qm::dsp::Copy(inputs[s], cur, n);
    } else if (s < 2) {  // fronts carry the LFE
      qm::dsp::Add(inputs[s], inputs[3], cur, n);
    } else if (s == 2) {
      qm::dsp::Copy(inputs[2], cur, n);
    } else {
      const float* own = inputs[s + 1];  // BL = 4, BR = 5
      if (nInCh == 8) {
        // Surround pairs folded onto the backs.
        const float* other = inputs[s == 3 ? 5 : 4];
        const float* sideCh = inputs[s == 3 ? 6 : 7];
        for (uint32_t i = 0; i < n; ++i) cur[i] = 0.95f * own[i] + 0.312f * other[i] + sideCh[i];
      } else {
        qm::dsp::Copy(own, cur, n);
      }
    }
    fft_.ForwardInterleaved(frame, SourceSlot(s, headIndex_));
  }

  // 5-6. Multiply-accumulate every partition, both ears in one pass.
  qm::dsp::SpectrumTerm terms[kMaxHeadParts * kSources + kMaxTailParts];
  uint32_t count = 0;
  for (uint32_t j = 0; j < headParts_; ++j) {
    const uint32_t slot = (headIndex_ + j) % headParts_;
    for (uint32_t s = 0; s < sources; ++s)
      terms[count++] = {SourceSlot(s, slot), HeadSpectrum(2 * s, j), HeadSpectrum(2 * s + 1, j)};
  }
  for (uint32_t k = 0; k < tailParts_; ++k)
    terms[count++] = {TailSlot((tailIndex_ + k) % tailParts_), TailSpectrum(0, k), TailSpectrum(1, k)};
  float* accL = accLeft_.data();
  float* accR = accRight_.data();
  qm::dsp::MulAddTerms(terms, count, accL, accR, kSpectrum);

  // 7. Overlap-save: the second halves, scaled by 1/N, times two and the layout's level (so that each
  // layout plays as loud as its bypass mix).
  const float scale = 1.0f / static_cast<float>(kFft);
  const float gain = 2.0f * qm::ktl::tables::SurroundLevel(nInCh);
  float* time = frame_.data();
  for (uint32_t ear = 0; ear < 2; ++ear) {
    float* acc = ear == 0 ? accL : accR;
    float* out = outputs[ear];
    acc[1] = acc[kFft + 1] = 0.0f;  // the imaginary parts a real signal has not
    fft_.InverseInterleaved(acc, time);
    for (uint32_t i = 0; i < n; ++i) out[i] = time[n + i] * scale * gain;
  }

  // 8. Slots move back by one.
  headIndex_ = (headIndex_ + headParts_ - 1) % headParts_;
  tailIndex_ = (tailIndex_ + tailParts_ - 1) % tailParts_;

  ProcessBlock(outputs[0], outputs[1]);
  return true;
}

void CHeadphoneFir::ProcessBlock(float* left, float* right) {
  const uint32_t n = HEADPHONEFIR_N;
  if (!crosstalkOn_) {
    bypassLeft_.Process(left, left, n);
    bypassRight_.Process(right, right, n);
    return;
  }
  float* m = mid_.data();
  float* s = side_.data();
  qm::dsp::Add(left, right, m, n);
  qm::dsp::Sub(left, right, s, n);
  crosstalkSum_.Process(m, m, n);
  crosstalkDiff_.Process(s, s, n);
  for (uint32_t i = 0; i < n; ++i) {
    left[i] = 0.5f * (m[i] + s[i]);
    right[i] = 0.5f * (m[i] - s[i]);
  }
}
