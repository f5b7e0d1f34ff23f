/*
 * Measures the driver's audio effects offline by running them on generated signals and turning the
 * outputs into figures. Test inputs are seeded pink noise and sines; impulse responses come from
 * one run per effect, with each input channel's impulse placed in its own stretch of time. Their
 * power spectra, from a real FFT, are averaged and summed into fractional-octave bands weighted
 * 1/f. MeasureSurround and MeasureHeadphoneEffect chain these steps: responses give band response,
 * deviation, latency and ear balance, then a noise run gives level against the bypass down-mix,
 * clip count and limiter gain. The converter checks use EngineConversion to pick the direction and
 * block size of a round trip through the processing rate.
 */
#include "tools/fxmeter/fx_measure.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include "driver/common/KTL/AudioApp.h"
#include "driver/common/KTL/DspLimiter.h"
#include "driver/common/KTL/HeadphoneEffect.h"
#include "driver/common/KTL/KtlTables.h"
#include "driver/common/KTL/VirtualSurround.h"
#include "platform/dsp/fft.h"
#include "tools/common/biquad.h"

namespace qm::fxmeter {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Caps the transform at 2^16 points, so PowerSpectra reads at most the first 65536 samples of a
// longer signal.
constexpr int kMaxFftOrder = 16;

// Zero or negative power maps to -300 dB rather than minus infinity, so later differences and
// maxima stay finite.
double PowerDb(double power) { return power > 0 ? 10 * std::log10(power) : -300.0; }

// Power spectra |X(k)|², k = 0 … N/2, of signals zero-padded (or cut) to the smallest power of
// two that holds the longest, at most 2^16 points.
std::vector<std::vector<double>> PowerSpectra(const Channels& signals, size_t* points) {
  // Starting at 1 means an empty set, or only empty signals, still gives a 2-point transform.
  size_t longest = 1;
  for (const auto& s : signals) longest = std::max(longest, s.size());
  // For example, a 3000-sample longest signal stops at order 12 (4096 points), and a 100000-sample
  // one stops at the cap of 16.
  int order = 1;
  while ((size_t{1} << order) < longest && order < kMaxFftOrder) ++order;
  const size_t n = size_t{1} << order;
  *points = n;
  qm::dsp::RealFft fft;
  std::vector<std::vector<double>> spectra;
  // *points is already set, but an empty result tells MeanPowerSpectrum and BandEnergy to give up.
  if (!fft.Init(order, qm::dsp::RealFft::Planning::kEstimated)) return spectra;
  std::vector<float> frame(n), pack(n);
  for (const auto& s : signals) {
    // Re-zeroed on every pass so a short signal after a long one carries none of the long one's
    // samples.
    std::fill(frame.begin(), frame.end(), 0.0f);
    std::copy_n(s.begin(), std::min(n, s.size()), frame.begin());
    fft.Forward(frame.data(), pack.data());
    std::vector<double> power(n / 2 + 1);
    // The packed output is read as DC real in pack[0], Nyquist real in pack[n-1], and bin k's real
    // and imaginary parts in pack[2k-1] and pack[2k].
    power[0] = double{pack[0]} * pack[0];
    power[n / 2] = double{pack[n - 1]} * pack[n - 1];
    for (size_t k = 1; k < n / 2; ++k) power[k] = double{pack[2 * k - 1]} * pack[2 * k - 1] + double{pack[2 * k]} * pack[2 * k];
    spectra.push_back(std::move(power));
  }
  return spectra;
}

// `power` over the bins in [lo, hi) Hz: their mean weighted by 1/f (what pink noise hears), or their sum.
double SumBins(const std::vector<double>& power, size_t points, double rate, double lo, double hi, bool pink) {
  // For example, 48000 Hz over 8192 points gives bins about 5.86 Hz apart.
  const double binHz = rate / static_cast<double>(points);
  double sum = 0, weights = 0;
  // Bin 0 (DC) is never counted, which also keeps the 1/f weight finite.
  for (size_t bin = 1; bin < power.size(); ++bin) {
    const double f = static_cast<double>(bin) * binHz;
    if (f < lo || f >= hi) continue;
    const double w = pink ? 1.0 / f : 1.0;
    sum += w * power[bin];
    weights += w;
  }
  // With pink weighting the result is a weighted mean, so a band's level does not grow with its
  // bin count; a band holding no bins gives 0, which PowerDb turns into -300 dB.
  return pink ? (weights > 0 ? sum / weights : 0) : sum;
}

Bands Integrate(const std::vector<double>& power, size_t points, double rate, int perOctave, double low, double high,
                bool pink) {
  Bands bands;
  // Each band spans half a band width on each side of its centre: with perOctave 3, edge is
  // 2^(1/6) ≈ 1.1225, so the 1 kHz band covers about 891 to 1122 Hz.
  const double edge = std::exp2(0.5 / perOctave);
  for (int k = -60; k <= 60; ++k) {
    const double centre = 1000.0 * std::exp2(static_cast<double>(k) / perOctave);
    // The 1% slack keeps centres that fall just short of a round limit: with perOctave 3, k = -10
    // gives about 99.2 Hz, still kept for low = 100.
    if (centre < low * 0.99 || centre > high * 1.01) continue;
    bands.push_back({centre, PowerDb(SumBins(power, points, rate, centre / edge, centre * edge, pink))});
  }
  return bands;
}

// The mean of impulse responses' power spectra.
std::vector<double> MeanPowerSpectrum(const Channels& impulseResponses, size_t* points) {
  auto spectra = PowerSpectra(impulseResponses, points);
  if (spectra.empty()) return {};
  // All spectra share one point count, so each has the same n/2 + 1 bins.
  std::vector<double> mean(spectra[0].size(), 0.0);
  for (const auto& s : spectra)
    for (size_t k = 0; k < s.size(); ++k) mean[k] += s[k] / static_cast<double>(spectra.size());
  return mean;
}

// The pointers stay valid only while no channel is resized or reallocated.
std::vector<float*> Pointers(Channels& channels) {
  std::vector<float*> p;
  for (auto& c : channels) p.push_back(c.data());
  return p;
}

size_t PeakIndex(const Signal& x) {
  size_t best = 0;
  for (size_t i = 0; i < x.size(); ++i)
    if (std::fabs(x[i]) > std::fabs(x[best])) best = i;
  return best;
}

// Rate mode and factor of the surround engine for a stream rate, as CAudioApp chooses them.
bool EngineConversion(uint32_t rate, int* mode, uint32_t* factor, uint32_t* block) {
  // A stream at twice the processing rate gives mode 1, factor 2 and twice the engine block; one
  // at half gives mode -1, factor 2 and half the block; an equal rate gives mode 0, factor 1.
  const uint32_t processing = CAudioApp::kProcessingRate;
  *mode = rate > processing ? 1 : rate < processing ? -1 : 0;
  *factor = rate > processing ? rate / processing : rate < processing ? processing / rate : 1;
  // Only factors 1 and 2 are accepted; a stream at four times the processing rate gives factor 4
  // and false.
  if (*factor < 1 || *factor > 2) return false;
  *block = *mode == 1 ? CAudioApp::kEngineBlock * *factor : *mode == -1 ? CAudioApp::kEngineBlock / *factor
                                                                        : CAudioApp::kEngineBlock;
  return true;
}

// The surround's whole impulse response at a stream rate, with room to spare: engine block,
// crosstalk bypass, head and longest tail at the processing rate, stretched by a rate that is
// converted down to it, and the converters.
size_t SurroundResponseLength(uint32_t rate) {
  const double processing = 512 + 255 + 1024 + 7168 + 512;
  // These lengths sum to 9471 samples; only rates above the processing rate stretch them, so at
  // twice that rate the result is 18942 + 1024 = 19966.
  return static_cast<size_t>(processing * std::max(1.0, static_cast<double>(rate) / CAudioApp::kProcessingRate)) + 1024;
}

// Highest band centre of a response: 16 kHz, or 0.4 of a rate that cannot carry that band whole.
double ResponseTop(uint32_t rate) { return std::min(16000.0, 0.4 * rate); }

// Fourth-order Butterworth high- or low-pass (two second-order sections) in place.
void Butterworth4(Signal& x, double hz, double rate, bool highPass) {
  // w is the cutoff in radians per sample; each pass runs one second-order section with its own Q,
  // and the two together give the fourth-order shape.
  const double w = 2 * kPi * hz / rate;
  for (double q : {0.54119610, 1.3065630}) qm::tools::BiquadPass<float>(x, w, std::sin(w) / (2 * q), highPass);
}

}  // namespace

Signal PinkNoise(size_t samples, double rate, uint32_t seed, double rmsDbfs) {
  // Paul Kellet's refined pink filter on uniform white noise, with a warm-up that lets its slowest
  // pole settle, band-limited to 20 Hz–20 kHz as audio test signals are; the white noise is made
  // from the raw generator (the standard distributions differ between libraries).
  std::mt19937 rng(seed);
  // b[6] holds the previous sample's white term, a one-sample delay, because it is updated only
  // after pink is formed.
  double b[7] = {};
  // These first samples are computed and thrown away, so the output starts with the filter already
  // settled.
  const size_t warmUp = 8192;
  Signal x(samples);
  for (size_t i = 0; i < samples + warmUp; ++i) {
    // mt19937 yields 0 to 2^32 − 1, so dividing by 2^31 and subtracting 1 gives white noise in
    // [−1, 1).
    const double white = static_cast<double>(rng()) / 2147483648.0 - 1.0;
    b[0] = 0.99886 * b[0] + white * 0.0555179;
    b[1] = 0.99332 * b[1] + white * 0.0750759;
    b[2] = 0.96900 * b[2] + white * 0.1538520;
    b[3] = 0.86650 * b[3] + white * 0.3104856;
    b[4] = 0.55000 * b[4] + white * 0.5329522;
    b[5] = -0.7616 * b[5] - white * 0.0168980;
    const double pink = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + white * 0.5362;
    b[6] = white * 0.115926;
    if (i >= warmUp) x[i - warmUp] = static_cast<float>(pink);
  }
  Butterworth4(x, 20, rate, true);
  // The low-pass is applied only above 40 kHz, where 20 kHz lies below the Nyquist frequency.
  if (rate > 40000) Butterworth4(x, 20000, rate, false);
  double power = 0;
  for (float v : x) power += double{v} * v;
  // Clamping the count to 1 avoids dividing by zero for an empty signal.
  power /= static_cast<double>(std::max<size_t>(samples, 1));
  // Scales the RMS to the target: -20 dBFS gives an RMS of 0.1; an all-zero signal stays zero.
  const double scale = power > 0 ? std::pow(10.0, rmsDbfs / 20) / std::sqrt(power) : 0;
  for (float& v : x) v = static_cast<float>(v * scale);
  return x;
}

Channels PinkChannels(size_t channels, size_t samples, double rate, double rmsDbfs) {
  Channels x;
  // Each channel gets its own seed, so channels differ from one another yet repeat exactly from
  // run to run.
  for (size_t c = 0; c < channels; ++c) x.push_back(PinkNoise(samples, rate, static_cast<uint32_t>(0x51AB + 7 * c), rmsDbfs));
  return x;
}

Signal Sine(size_t samples, double frequency, double rate, double amplitude) {
  Signal x(samples);
  for (size_t i = 0; i < samples; ++i)
    x[i] = static_cast<float>(amplitude * std::sin(2 * kPi * frequency / rate * static_cast<double>(i)));
  return x;
}

double RmsDb(const Signal& x, size_t from) { return RmsDb(Channels{x}, from); }

// Power is pooled over every channel's samples from `from` on, so longer channels weigh more; when
// no samples remain the result is -300 dB.
double RmsDb(const Channels& x, size_t from) {
  double power = 0;
  size_t count = 0;
  for (const auto& s : x) {
    for (size_t i = from; i < s.size(); ++i) power += double{s[i]} * s[i];
    count += s.size() > from ? s.size() - from : 0;
  }
  return PowerDb(count ? power / static_cast<double>(count) : 0);
}

size_t CountAtOrAbove(const Signal& x, float limit) {
  return static_cast<size_t>(std::count_if(x.begin(), x.end(), [&](float v) { return std::fabs(v) >= limit; }));
}

float Peak(const Signal& x, size_t from) {
  float peak = 0;
  // Starts from 0, so a silent signal, or a `from` past the end, gives 0.
  for (size_t i = from; i < x.size(); ++i) peak = std::max(peak, std::fabs(x[i]));
  return peak;
}

Bands PinkBandResponse(const Channels& impulseResponses, double rate, int perOctave, double low, double high) {
  size_t points = 0;
  const auto mean = MeanPowerSpectrum(impulseResponses, &points);
  return mean.empty() ? Bands{} : Integrate(mean, points, rate, perOctave, low, high, true);
}

double PinkPowerDb(const Channels& impulseResponses, double rate) {
  size_t points = 0;
  const auto mean = MeanPowerSpectrum(impulseResponses, &points);
  // With pink weighting this is a 1/f-weighted mean over 20 Hz to 20 kHz, not a total, so it
  // compares responses of any length.
  return mean.empty() ? -300.0 : PowerDb(SumBins(mean, points, rate, 20, 20000, true));
}

Bands BandEnergy(const Signal& impulseResponse, double rate, int perOctave, double low, double high) {
  size_t points = 0;
  auto spectra = PowerSpectra({impulseResponse}, &points);
  if (spectra.empty()) return {};
  // Unweighted, so each band's level is the plain sum of its bins' energy.
  return Integrate(spectra[0], points, rate, perOctave, low, high, false);
}

double MaxDeviation(const Bands& bands) {
  if (bands.empty()) return 0;
  double mean = 0;
  // For example, band levels 0, 2 and 4 dB have a mean of 2, so the result is 2.
  for (const auto& b : bands) mean += b.level / static_cast<double>(bands.size());
  double worst = 0;
  for (const auto& b : bands) worst = std::max(worst, std::fabs(b.level - mean));
  return worst;
}

double MaxDifference(const Bands& a, const Bands& b) {
  double worst = 0;
  // Bands are compared by position up to the shorter list, so both lists must have been built with
  // the same band layout.
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::fabs(a[i].level - b[i].level));
  return worst;
}

double SineLevelDb(const Signal& x, double frequency, double rate, size_t from) {
  // Hann-weighted projection, so neighbouring components leak little into the estimate.
  double re = 0, im = 0, weights = 0;
  const size_t n = x.size() > from ? x.size() - from : 0;
  for (size_t i = 0; i < n; ++i) {
    // The half-sample offset makes the window symmetric over the n samples.
    const double w = 0.5 - 0.5 * std::cos(2 * kPi * (static_cast<double>(i) + 0.5) / static_cast<double>(n));
    const double phase = 2 * kPi * frequency / rate * static_cast<double>(from + i);
    re += w * x[from + i] * std::cos(phase);
    im += w * x[from + i] * std::sin(phase);
    weights += w;
  }
  // A sine of amplitude A projects to about A·Σw/2, so doubling the magnitude and dividing by Σw
  // recovers A; for A = 0.5 this gives about -6.02 dB.
  const double amplitude = weights > 0 ? 2 * std::hypot(re, im) / weights : 0;
  return amplitude > 0 ? 20 * std::log10(amplitude) : -300.0;
}

size_t Onset(const Signal& x) {
  const float peak = Peak(x);
  // A silent signal has no onset and gives 0; otherwise the onset is the first sample reaching a
  // tenth of the peak.
  if (peak == 0) return 0;
  for (size_t i = 0; i < x.size(); ++i)
    if (std::fabs(x[i]) >= 0.1f * peak) return i;
  return 0;
}

Channels RunSurround(const SurroundSetup& setup, const Channels& input, size_t buffer) {
  const size_t n = input.empty() ? 0 : input[0].size();
  auto surround = std::make_unique<CVirtualSurround>();
  surround->SetFormat(qm::ktl::FloatFormat(setup.rate, setup.channels));
  surround->SetHeadphoneFlag(setup.flag);
  surround->SetHeadphoneAngle(setup.angle);
  surround->SetHeadphoneRoom(setup.room);
  surround->SetEnable(1);
  // The work buffers are sized once and never resized, so the pointers taken next stay valid for
  // every block.
  Channels work(setup.channels, Signal(buffer));
  auto ptrs = Pointers(work);
  Channels out(2, Signal(n));
  for (size_t pos = 0; pos < n; pos += buffer) {
    // The last block may be shorter than buffer; the engine's state carries over between blocks,
    // so the output is continuous.
    const size_t count = std::min(buffer, n - pos);
    // Channels that the input lacks are fed silence; processing is in place, and the ears are read
    // back from the first two buffers.
    for (size_t c = 0; c < setup.channels; ++c) {
      if (c < input.size())
        std::copy_n(input[c].begin() + static_cast<ptrdiff_t>(pos), count, work[c].begin());
      else
        std::fill_n(work[c].begin(), count, 0.0f);
    }
    surround->Process(ptrs.data(), static_cast<uint32_t>(count));
    for (size_t ear = 0; ear < 2; ++ear) std::copy_n(work[ear].begin(), count, out[ear].begin() + static_cast<ptrdiff_t>(pos));
  }
  return out;
}

Channels RunBypass(const SurroundSetup& setup, const Channels& input) {
  Channels work = input;
  // Missing channels are padded with silence at the input's length before the in-place mix, and
  // only the first two channels are kept.
  work.resize(setup.channels, Signal(input.empty() ? 0 : input[0].size()));
  auto ptrs = Pointers(work);
  CVirtualSurround::PassThroughMix(ptrs.data(), setup.channels, static_cast<uint32_t>(work[0].size()));
  work.resize(2);
  return work;
}

Channels RunHeadphoneEffect(uint32_t rate, const Channels& input, size_t buffer) {
  const size_t n = input.empty() ? 0 : input[0].size();
  auto effect = std::make_unique<CHeadphoneEffect>();
  effect->SetFormat(rate, static_cast<ULONG>(input.size()) - 1);
  // The silence spans the whole input, so offsetting it by pos stays within range, just as it does
  // for real channels.
  const Signal silence(n, 0.0f);
  Channels out(2, Signal(n));
  for (size_t pos = 0; pos < n; pos += buffer) {
    const size_t count = std::min(buffer, n - pos);
    const float* ins[CHeadphoneEffect::kInputs];
    for (size_t c = 0; c < CHeadphoneEffect::kInputs; ++c) ins[c] = (c < input.size() ? input[c] : silence).data() + pos;
    float* outs[2] = {out[0].data() + pos, out[1].data() + pos};
    effect->Process(ins, outs, static_cast<ULONG>(count));
  }
  return out;
}

float RunLimiter(uint32_t rate, Channels& stereo) {
  CDspLimiter limiter;
  // On a failed allocation or a non-stereo input, stereo is left untouched and 1 is returned.
  if (!limiter.Allocate() || stereo.size() != 2) return 1.0f;
  limiter.SetGain(1.0f);
  limiter.SetThreshold(1.0f);
  limiter.SetFormat(qm::ktl::FloatFormat(rate, 2));
  float lowest = 1.0f;
  const size_t n = stereo[0].size();
  for (size_t pos = 0; pos < n; pos += CDspLimiter::kBlock) {
    float* ptrs[2] = {stereo[0].data() + pos, stereo[1].data() + pos};
    limiter.Process(ptrs, static_cast<ULONG>(std::min<size_t>(CDspLimiter::kBlock, n - pos)));
    // The gain is read only at block ends, and 1 means the limiter never cut the level at those
    // points.
    lowest = std::min(lowest, limiter.currentGain(0));
  }
  return lowest;
}

bool RunConverters(uint32_t rate, const Signal& input, Signal* output) {
  int mode = 0;
  uint32_t factor = 1, block = 0;
  if (!EngineConversion(rate, &mode, &factor, &block)) return false;
  // Zero-filled first, so a trailing part shorter than one block stays silent in the output.
  output->assign(input.size(), 0.0f);
  if (mode == 0) {
    *output = input;
    return true;
  }
  // Each direction has its own converter, and each keeps its filter state from block to block.
  auto in = std::make_unique<CSrc>(), out = std::make_unique<CSrc>();
  if (!in->Init(factor) || !out->Init(factor)) return false;
  Signal processing(CAudioApp::kEngineBlock);
  // With factor 2 and mode 1, each block of twice the engine block goes down to one engine block
  // and back up to its full length.
  for (size_t pos = 0; pos + block <= input.size(); pos += block) {
    if (mode == 1) {
      in->Downsample(processing.data(), input.data() + pos, block);
      out->Upsample(output->data() + pos, processing.data(), CAudioApp::kEngineBlock);
    } else {
      in->Upsample(processing.data(), input.data() + pos, block);
      out->Downsample(output->data() + pos, processing.data(), CAudioApp::kEngineBlock);
    }
  }
  return true;
}

namespace {

// The effects are linear and time-invariant, so one run serves every input: channel c's impulse
// comes at c × length, and the output from there is its response (index 2 × channel + ear).
template <typename Run>
Channels StaggeredResponses(uint16_t channels, size_t length, float impulse, Run run) {
  // Each channel holds channels × length samples; with 6 channels this gives 12 responses in all.
  Channels in(channels, Signal(channels * length, 0.0f));
  for (size_t c = 0; c < channels; ++c) in[c][c * length] = impulse;
  const Channels out = run(in);
  Channels responses;
  for (size_t c = 0; c < channels; ++c) {
    for (const Signal& ear : out) {
      // A response longer than length spills into the next channel's window, so length must cover
      // the whole response.
      Signal r(ear.begin() + static_cast<ptrdiff_t>(c * length), ear.begin() + static_cast<ptrdiff_t>((c + 1) * length));
      for (float& v : r) v /= impulse;
      responses.push_back(std::move(r));
    }
  }
  return responses;
}

}  // namespace

Channels SurroundImpulseResponses(const SurroundSetup& setup, size_t length) {
  return StaggeredResponses(setup.channels, length, 1.0f, [&](const Channels& in) { return RunSurround(setup, in); });
}

Channels HeadphoneImpulseResponses(uint32_t rate, uint16_t channels, size_t length) {
  // A half-scale impulse keeps the 16-bit rounding of the output far below the response.
  return StaggeredResponses(channels, length, 0.5f, [&](const Channels& in) { return RunHeadphoneEffect(rate, in); });
}

namespace {

// Power of the left ear's responses against the right's (index 2 × channel + ear), to pink noise.
double Balance(const Channels& responses, double rate) {
  Channels ears[2];
  // Even indices are left-ear responses and odd ones right-ear, so the result is left minus right
  // in dB.
  for (size_t i = 0; i < responses.size(); ++i) ears[i % 2].push_back(responses[i]);
  return PinkPowerDb(ears[0], rate) - PinkPowerDb(ears[1], rate);
}

// Level and clipping of an effect's output to pink noise against the bypass down-mix;
// the first `settle` samples (the effect filling its delay lines) are left out.
void MeasureLevels(const SurroundSetup& setup, const Channels& noise, Channels& out, size_t settle, float clipLimit,
                   Figures* f) {
  const Channels bypass = RunBypass(setup, noise);
  f->levelVsBypass = RmsDb(out, settle) - RmsDb(bypass, settle);
  // Clipping is counted before RunLimiter, because that call rewrites out in place.
  f->clipped = CountAtOrAbove(out[0], clipLimit) + CountAtOrAbove(out[1], clipLimit);
  f->limiterGain = RunLimiter(setup.rate, out);
}

}  // namespace

Bands SurroundResponse(const SurroundSetup& setup) {
  return PinkBandResponse(SurroundImpulseResponses(setup, SurroundResponseLength(setup.rate)), setup.rate, 3, 100,
                          ResponseTop(setup.rate));
}

Figures MeasureSurround(const SurroundSetup& setup, double seconds, double rmsDbfs) {
  Figures f;
  const size_t length = SurroundResponseLength(setup.rate);
  const Channels responses = SurroundImpulseResponses(setup, length);
  f.response = PinkBandResponse(responses, setup.rate, 3, 100, ResponseTop(setup.rate));
  f.deviation = MaxDeviation(f.response);
  // Index 0 is channel 0's left ear for stereo; any other layout uses index 4, channel 2's left
  // ear.
  f.latency = Onset(responses[setup.channels == 2 ? 0 : 2 * 2]);
  f.balance = Balance(responses, setup.rate);
  const auto samples = static_cast<size_t>(seconds * setup.rate);
  // The extra length samples are the ones MeasureLevels drops as settling, so `seconds` of output
  // remain to be measured.
  const Channels noise = PinkChannels(setup.channels, samples + length, setup.rate, rmsDbfs);
  Channels out = RunSurround(setup, noise);
  MeasureLevels(setup, noise, out, length, 1.0f, &f);
  return f;
}

Figures MeasureHeadphoneEffect(uint32_t rate, uint16_t channels, double seconds, double rmsDbfs) {
  Figures f;
  // The room's feedback network has rung down by 45 dB or more after 2^15 samples at every rate.
  const size_t length = size_t{1} << 15;
  const Channels responses = HeadphoneImpulseResponses(rate, channels, length);
  f.response = PinkBandResponse(responses, rate, 3, 100, ResponseTop(rate));
  f.deviation = MaxDeviation(f.response);
  // Index 4 is channel 2's left ear, so this needs at least three channels.
  f.latency = Onset(responses[2 * 2]);
  f.balance = Balance(responses, rate);
  const auto samples = static_cast<size_t>(seconds * rate);
  const Channels noise = PinkChannels(channels, samples, rate, rmsDbfs);
  Channels out = RunHeadphoneEffect(rate, noise);
  // Only rate and channels are set, which are the fields that the bypass and the limiter read
  // here.
  SurroundSetup setup;
  setup.rate = rate;
  setup.channels = channels;
  // The 16-bit clamp: 32767 and −32768 steps.
  MeasureLevels(setup, noise, out, rate / 2, 32767.0f / 32768.0f, &f);
  return f;
}

Bands TailBalance(size_t tailSet) {
  const float* tail = qm::ktl::tables::TailSet(tailSet);
  const size_t length = qm::ktl::tables::TailLength(tailSet);
  if (!tail || length == 0) return {};
  // The table holds the left tail followed by the right, each `length` samples long.
  const Signal left(tail, tail + length), right(tail + length, tail + 2 * length);
  const double rate = CAudioApp::kProcessingRate;
  Bands l = BandEnergy(left, rate, 1, 63, 16000), r = BandEnergy(right, rate, 1, 63, 16000);
  // Each octave band becomes left minus right in dB: -20 dB left against -23 dB right gives 3.
  for (size_t i = 0; i < l.size() && i < r.size(); ++i) l[i].level -= r[i].level;
  return l;
}

double ConverterResponseDb(uint32_t rate, double frequency) {
  constexpr double kAmplitude = 0.5;
  const Signal in = Sine(32 * 1024, frequency, rate, kAmplitude);
  Signal out;
  if (!RunConverters(rate, in, &out)) return -300.0;
  // Measured over the second half, after the converters settle, and referred to the input
  // amplitude, so 0 dB means unity gain; a rate that cannot be converted gives -300 dB.
  return SineLevelDb(out, frequency, rate, out.size() / 2) - 20 * std::log10(kAmplitude);
}

size_t ConverterLatency(uint32_t rate) {
  Signal in(8 * 1024, 0.0f), out;
  constexpr size_t kAt = 1500;  // inside a block, where the block filters are at their most exact
  in[kAt] = 1.0f;
  if (!RunConverters(rate, in, &out)) return 0;
  const size_t peak = PeakIndex(out);
  // The delay is the output peak's distance past the impulse: at an equal rate it is 0, and a peak
  // at or before 1500 also gives 0.
  return peak > kAt ? peak - kAt : 0;
}

}  // namespace qm::fxmeter
