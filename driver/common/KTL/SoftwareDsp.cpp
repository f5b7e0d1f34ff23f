/*
 * Builds and configures a chain that converts audio between six sample rates: a split stage that
 * takes both formats as 32-bit float, then up to two rate stages. SelectSrcSteps looks the rate
 * pair up in a table of factor-2, factor-4 and 160:147 steps. CDspInterleaveSrc::SetFormat checks
 * the formats, configures the split and fills `sequence` with the split and the chosen stages,
 * each set to its direction and reset. CreateSoftwareDsp must succeed first: it allocates the
 * stages, their per-channel pool buffers and a work buffer. DeleteSoftwareDsp frees them, and a
 * failed create calls it too. Each stage leaves its output in per-channel buffers and its frame
 * count in position_.
 */
#include "driver/common/KTL/SoftwareDsp.h"

#include <cstring>

#include "driver/common/KTL/KtlTables.h"
#include "platform/dsp/vector.h"

using qm::ktl::EffectiveFormatTag;
using qm::ktl::kTagSplit;
using qm::ktl::kTagSrcBuffer;
using qm::ktl::WaveFormatExtensible;

namespace {

// The order of this list gives the row and column indices of kTable.
constexpr ULONG kRates[6] = {44100, 48000, 88200, 96000, 176400, 192000};

int RateIndex(ULONG rate) {
  for (int i = 0; i < 6; ++i)
    if (kRates[i] == rate) return i;
  return -1;
}

bool IsPcmOrFloat(const WaveFormatExtensible& f) {
  const uint16_t tag = EffectiveFormatTag(f);
  return tag == qm::ktl::WAVE_FORMAT_PCM || tag == qm::ktl::WAVE_FORMAT_IEEE_FLOAT;
}

// Only wBitsPerSample is checked; wValidBitsPerSample is not looked at.
bool BitsInList(uint16_t bits) { return bits == 16 || bits == 24 || bits == 32; }

// Stage table: the 160:147 stage always runs at the lower rate of the pair.
struct Row {
  int count;
  SrcStep steps[2];
};
// Each step is a factor and a direction, with true meaning up.
constexpr SrcStep U2{2, true}, D2{2, false}, U4{4, true}, D4{4, false}, U160{160, true}, D160{160, false};
// For example, 44100 → 96000 is U160 (to 48000) then U2, and 192000 → 44100 is D4 (to 48000) then
// D160. Equal rates need no step.
constexpr Row kTable[6][6] = {
    // to 44100        48000              88200             96000              176400            192000
    {{0, {}}, {1, {U160}}, {1, {U2}}, {2, {U160, U2}}, {1, {U4}}, {2, {U160, U4}}},        // from 44100
    {{1, {D160}}, {0, {}}, {2, {D160, U2}}, {1, {U2}}, {2, {D160, U4}}, {1, {U4}}},        // from 48000
    {{1, {D2}}, {2, {D2, U160}}, {0, {}}, {1, {U160}}, {1, {U2}}, {2, {U160, U2}}},        // from 88200
    {{2, {D2, D160}}, {1, {D2}}, {1, {D160}}, {0, {}}, {2, {D160, U2}}, {1, {U2}}},        // from 96000
    {{1, {D4}}, {2, {D4, U160}}, {1, {D2}}, {2, {D2, U160}}, {0, {}}, {1, {U160}}},        // from 176400
    {{2, {D4, D160}}, {1, {D4}}, {2, {D2, D160}}, {1, {D2}}, {1, {D160}}, {0, {}}},        // from 192000
};

}  // namespace

// Returns 0 to 2 steps, or -1 for an unlisted rate; steps needs room for two, and entries past the
// count are left as they were.
int SelectSrcSteps(ULONG inRate, ULONG outRate, SrcStep steps[2]) {
  const int i = RateIndex(inRate), o = RateIndex(outRate);
  if (i < 0 || o < 0) return -1;
  const Row& row = kTable[i][o];
  for (int k = 0; k < row.count; ++k) steps[k] = row.steps[k];
  return row.count;
}

bool CChannelConversion::SetFormat(const WaveFormatExtensible& in, const WaveFormatExtensible& out) {
  // Cleared first, so a failed call leaves the conversion uninitialised.
  initialised = false;
  // Only float on both sides is accepted; CDspSplit passes the float versions of its formats.
  if (EffectiveFormatTag(in) != qm::ktl::WAVE_FORMAT_IEEE_FLOAT || EffectiveFormatTag(out) != qm::ktl::WAVE_FORMAT_IEEE_FLOAT ||
      in.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS || out.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS) {
    return false;
  }
  inFormat = in;
  outFormat = out;
  initialised = true;
  return true;
}

// Keeps the rate and channel count and makes the samples 32-bit float. For example, 2 channels at
// 48000 give nBlockAlign 8 and nAvgBytesPerSec 384000.
WaveFormatExtensible CDspSplit::FloatVersion(const WaveFormatExtensible& format) {
  WaveFormatExtensible f = format;
  if (format.wFormatTag == qm::ktl::WAVE_FORMAT_EXTENSIBLE) {
    f.SubFormat = qm::ktl::SubFormatFromTag(qm::ktl::WAVE_FORMAT_IEEE_FLOAT);
  } else {
    f.wFormatTag = qm::ktl::WAVE_FORMAT_IEEE_FLOAT;
  }
  f.wBitsPerSample = 32;
  f.wValidBitsPerSample = 32;
  f.nBlockAlign = static_cast<uint16_t>(4 * format.nChannels);
  f.nAvgBytesPerSec = format.nSamplesPerSec * f.nBlockAlign;
  return f;
}

bool CDspSplit::SetFormat(const WaveFormatExtensible& in, const WaveFormatExtensible& out) {
  inFormat = in;
  outFormat = out;
  inFloat = FloatVersion(in);
  outFloat = FloatVersion(out);
  // The formats are stored even when this fails; without a conversion object the result is false.
  return conversion && conversion->SetFormat(inFloat, outFloat);
}

CSrcStage::~CSrcStage() { Free(); }

bool CSrcStage::AllocateBuffers() {
  for (ULONG c = 0; c < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; ++c) {
    // Only missing buffers are allocated, so a repeated call keeps those that already exist.
    if (!work_[c]) work_[c] = qm::ktl::PoolFloats(WorkBufferSize() / sizeof(float), kTagSrcBuffer);
    if (!output_[c]) output_[c] = qm::ktl::PoolFloats(kCapacity, kTagSrcBuffer);
    if (!work_[c] || !output_[c]) return false;
  }
  return true;
}

// Pointers are set to null, so a later Free or AllocateBuffers treats them as absent.
void CSrcStage::Free() {
  for (ULONG c = 0; c < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; ++c) {
    if (work_[c]) ExFreePoolWithTag(work_[c], kTagSrcBuffer);
    if (output_[c]) ExFreePoolWithTag(output_[c], kTagSrcBuffer);
    work_[c] = output_[c] = nullptr;
  }
}

bool CSrcFactorStage::Allocate() {
  if (!AllocateBuffers()) return false;
  const float* taps = factor_ == 2 ? qm::ktl::tables::Src2Taps() : qm::ktl::tables::Src4Taps();
  const int f = static_cast<int>(factor_);
  for (auto& filter : filter_)
    if (!filter.Init(taps, TapCount(), f, 0, 1, 0)) return false;
  return true;
}

void CSrcFactorStage::Reset() {
  const int f = static_cast<int>(factor_);
  for (auto& filter : filter_) {
    // Reset must follow SetDirection so that the filters match the direction; SetFormat calls them
    // in that order.
    if (direction)
      filter.SetFactors(f, 0, 1, 0);
    else
      filter.SetFactors(1, 0, f, 0);
  }
  position_ = 0;
}

bool CSrcFactorStage::Process(const float* const* in, ULONG channels, ULONG frames) {
  if (!in || channels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS || !output_[0]) return false;
  // For example, factor 4 with 256 frames gives 1024 frames up and 64 down; downward, frames must
  // be a multiple of the factor.
  const ULONG outFrames = direction ? frames * factor_ : frames / factor_;
  if (!direction && frames % factor_ != 0) return false;
  // Checked before any channel is filtered, so a refused block writes nothing.
  if (outFrames > kCapacity) return false;
  for (ULONG c = 0; c < channels; ++c) {
    if (!in[c]) return false;
    filter_[c].Process(in[c], frames, output_[c]);
    // Up-sampling spreads each sample over `factor` outputs; the gain restores the level.
    if (direction) qm::dsp::MulC(output_[c], static_cast<float>(factor_), output_[c], outFrames);
  }
  // position_ is the number of frames in each output buffer.
  position_ = outFrames;
  return true;
}

bool CSrc160147Stage::Allocate() { return AllocateBuffers(); }

// Reset must follow SetDirection, because the bank it chooses depends on the direction.
void CSrc160147Stage::Reset() {
  const float* bank = direction ? qm::ktl::tables::SrcUpBank() : qm::ktl::tables::SrcDownBank();
  for (ULONG c = 0; c < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; ++c) {
    phaseTaps_[c] = bank;
    phase_[c] = 0;
    skip_[c] = false;
    if (work_[c]) std::memset(work_[c], 0, WorkBufferSize());
  }
  position_ = 0;
}

bool CSrc160147Stage::Process(const float* const* in, ULONG channels, ULONG frames) {
  if (!in || channels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS || !output_[0]) return false;
  const bool up = direction != 0;
  // Upward, the phase runs over 160 steps and advances 147 per output; downward, it runs over 147
  // and advances 13 (160 − 147) per output.
  const ULONG phases = up ? 160 : 147;
  const ULONG taps = Taps();
  const float* bank = up ? qm::ktl::tables::SrcUpBank() : qm::ktl::tables::SrcDownBank();
  // Bound the output before touching any state: at most frames × 160 / 147 + 2 samples.
  if ((static_cast<uint64_t>(frames) * 160) / 147 + 2 > kCapacity) return false;
  ULONG written = 0;
  for (ULONG c = 0; c < channels; ++c) {
    if (!in[c]) return false;
    // History: the newest `taps` inputs, twice, newest at the end of each copy.
    float* hist = work_[c];
    float* out = output_[c];
    ULONG phase = phase_[c];
    ULONG n = 0;
    // Shifts the history one place toward the start, so the newest input is last; with 20 taps,
    // each input moves 19 floats.
    auto push = [&](float x) {
      std::memmove(hist, hist + 1, (taps - 1) * sizeof(float));
      hist[taps - 1] = x;
    };
    // The current phase's row of taps times the history, newest input first, gives one output.
    auto emit = [&] {
      const float* h = bank + phase * taps;
      float acc = 0;
      for (ULONG k = 0; k < taps; ++k) acc += h[k] * hist[taps - 1 - k];
      out[n++] = acc;
    };
    ULONG i = 0;
    if (up) {
      // Each input is followed by the outputs whose position falls before the next input.
      for (; i < frames; ++i) {
        push(in[c][i]);
        // Traced from phase 0: the first input emits at phases 0 and 147 and leaves 134; the next
        // emits at 134 and leaves 121. Together, 147 inputs give 160 outputs.
        for (; phase < phases; phase += 147) emit();
        phase -= phases;
      }
    } else {
      // Each output takes one input; when the phase passes 147 an extra input is taken.
      if (skip_[c] && i < frames) {
        push(in[c][i++]);
        skip_[c] = false;
      }
      while (i < frames) {
        push(in[c][i++]);
        emit();
        // After 147 outputs the phase has wrapped 13 times, each time taking an extra input, so
        // 147 outputs use 160 inputs.
        phase += 13;
        if (phase >= phases) {
          phase -= phases;
          if (i < frames) push(in[c][i++]);
          else skip_[c] = true;
        }
      }
    }
    // The phase is kept per channel so the next block carries on from the same point.
    phase_[c] = phase;
    phaseTaps_[c] = bank + phase * taps;
    written = n;
  }
  // position_ takes the output count of the last channel processed.
  position_ = written;
  return true;
}

CDspInterleaveSrc::~CDspInterleaveSrc() { DeleteSoftwareDsp(this); }

void CDspInterleaveSrc::Reset() {
  if (m_pSrc2) m_pSrc2->Reset();
  if (m_pSrc4) m_pSrc4->Reset();
  if (m_pSrc441) m_pSrc441->Reset();
  if (m_pSplit) m_pSplit->Reset();
}

// Most rejections print their reason before returning false.
bool CDspInterleaveSrc::SetFormat(const WaveFormatExtensible& in, const WaveFormatExtensible& out) {
  static const char kName[] = "CDspInterleaveSrc::SetFormat";
  if (!IsPcmOrFloat(in)) {
    DbgPrint("%s Tag not PCM\n", kName);
    return false;
  }
  if (in.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS) {
    DbgPrint("%s InFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n", kName);
    return false;
  }
  if (RateIndex(in.nSamplesPerSec) < 0) {
    DbgPrint("%s InFormat.Format.nSamplesPerSec not in List\n", kName);
    return false;
  }
  if (!BitsInList(in.wBitsPerSample)) {
    DbgPrint("%s InFormat.Format.wBitsPerSample not in List\n", kName);
    return false;
  }
  if (!IsPcmOrFloat(out)) {
    DbgPrint("%s Output Tag not PCM\n", kName);
    return false;
  }
  // Both sides must have the same channel count; the chain changes only rate and sample format.
  if (out.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS || out.nChannels != in.nChannels) {
    DbgPrint("%s Output OutFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n", kName);
    return false;
  }
  if (RateIndex(out.nSamplesPerSec) < 0) {
    DbgPrint("%s OutFormat.Format.nSamplesPerSec not in List\n", kName);
    return false;
  }
  if (!BitsInList(out.wBitsPerSample)) return false;
  // Requires a successful CreateSoftwareDsp.
  if (!created || !m_pSplit) return false;
  inFormat = in;
  outFormat = out;
  if (!m_pSplit->SetFormat(in, out)) {
    DbgPrint("%s m_pSplit->SetFormat False\n", kName);
    return false;
  }
  // Resetting before rebuilding the sequence clears the state left by the previous format.
  Reset();
  sequence[0] = m_pSplit;
  sequence[1] = sequence[2] = nullptr;
  SrcStep steps[2];
  // Both rates have already passed RateIndex, so count is 0 to 2; with equal rates only the split
  // runs.
  const int count = SelectSrcSteps(in.nSamplesPerSec, out.nSamplesPerSec, steps);
  for (int k = 0; k < count; ++k) {
    // A factor of 160 falls through to the 160:147 stage.
    CSrcStage* stage = steps[k].factor == 2 ? static_cast<CSrcStage*>(m_pSrc2)
                       : steps[k].factor == 4 ? static_cast<CSrcStage*>(m_pSrc4)
                                              : static_cast<CSrcStage*>(m_pSrc441);
    // The direction is set before Reset, because each stage's Reset reads it.
    stage->SetDirection(steps[k].up ? 1 : 0);
    stage->Reset();
    sequence[1 + k] = stage;
  }
  return true;
}

bool CreateSoftwareDsp(CDspInterleaveSrc* chain) {
  // A chain that has already been created is refused.
  if (!chain || chain->created) return false;
  chain->m_pSplit = qm::ktl::PoolNew<CDspSplit>(kTagSplit);
  if (chain->m_pSplit) chain->m_pSplit->conversion = qm::ktl::PoolNew<CChannelConversion>(kTagSplit);
  chain->m_pSrc2 = qm::ktl::PoolNew<CSrcFactorStage>(kTagSplit, 2u);
  chain->m_pSrc4 = qm::ktl::PoolNew<CSrcFactorStage>(kTagSplit, 4u);
  chain->m_pSrc441 = qm::ktl::PoolNew<CSrc160147Stage>(kTagSplit);
  chain->workBuffer = ExAllocatePoolWithTag(NonPagedPool, kSoftwareDspWorkBytes, kTagSplit);
  // Evaluation stops at the first failure, so later stage allocations are skipped; the coefficient
  // tables must pass Valid.
  const bool ok = chain->m_pSplit && chain->m_pSplit->conversion && chain->m_pSrc2 && chain->m_pSrc4 &&
                  chain->m_pSrc441 && chain->workBuffer && qm::ktl::tables::Valid() && chain->m_pSrc2->Allocate() &&
                  chain->m_pSrc4->Allocate() && chain->m_pSrc441->Allocate();
  if (!ok) {
    // Frees whatever was created; created stays false.
    DeleteSoftwareDsp(chain);
    return false;
  }
  chain->created = true;
  return true;
}

void DeleteSoftwareDsp(CDspInterleaveSrc* chain) {
  if (!chain) return;
  if (chain->workBuffer) ExFreePoolWithTag(chain->workBuffer, kTagSplit);
  // The conversion is freed through the split, before the split itself.
  if (chain->m_pSplit) qm::ktl::PoolDelete(chain->m_pSplit->conversion, kTagSplit);
  qm::ktl::PoolDelete(chain->m_pSplit, kTagSplit);
  qm::ktl::PoolDelete(chain->m_pSrc2, kTagSplit);
  qm::ktl::PoolDelete(chain->m_pSrc4, kTagSplit);
  qm::ktl::PoolDelete(chain->m_pSrc441, kTagSplit);
  chain->workBuffer = nullptr;
  chain->m_pSplit = nullptr;
  chain->m_pSrc2 = chain->m_pSrc4 = nullptr;
  chain->m_pSrc441 = nullptr;
  // The sequence is cleared because its entries point at stages that have just been freed.
  chain->sequence[0] = chain->sequence[1] = chain->sequence[2] = nullptr;
  chain->created = false;
}
