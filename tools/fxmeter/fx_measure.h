// Measurements of the headphone effects on generated signals: pink noise per channel (levels,
// left/right balance, clipped samples), stepped sine sweeps (rate converters) and impulses
// (1/3-octave responses, latency). The fxmeter tool prints them; the effects' tests assert them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm::fxmeter {

using Signal = std::vector<float>;
using Channels = std::vector<Signal>;

// ---- signals ---------------------------------------------------------------------------------------

// Pink noise (−3 dB per octave) from 20 Hz to 20 kHz at a rate, with the given RMS in dBFS; the
// seed picks the realisation.
Signal PinkNoise(size_t samples, double rate, uint32_t seed, double rmsDbfs);
// `channels` channels of uncorrelated pink noise, each at rmsDbfs.
Channels PinkChannels(size_t channels, size_t samples, double rate, double rmsDbfs);
// A sine of the given frequency and peak amplitude.
Signal Sine(size_t samples, double frequency, double rate, double amplitude);

// ---- analysis ----------------------------------------------------------------------------------------

// Fractional-octave bands on base-2 centres 1000 · 2^(k / perOctave), edges half a band either side.
struct Band {
  double centre;  // Hz
  double level;   // dB
};
using Bands = std::vector<Band>;

// RMS of samples [from, end) in dBFS (−300 for silence).
double RmsDb(const Signal& x, size_t from = 0);
// RMS of several signals together (their mean power) in dBFS.
double RmsDb(const Channels& x, size_t from = 0);
// Samples whose magnitude reaches `limit`.
size_t CountAtOrAbove(const Signal& x, float limit);
// Largest magnitude of a run of samples.
float Peak(const Signal& x, size_t from = 0);
// Band levels of a response to pink noise: the mean of the power spectra |H|² of the given impulse
// responses, weighted by the pink spectrum within each band, for bands whose centre lies in [low, high].
Bands PinkBandResponse(const Channels& impulseResponses, double rate, int perOctave, double low, double high);
// Power (dB) to pink noise of the mean of impulse responses' power spectra, 20 Hz–20 kHz.
double PinkPowerDb(const Channels& impulseResponses, double rate);
// Energy of an impulse response in each band (unweighted), for bands whose centre lies in [low, high].
Bands BandEnergy(const Signal& impulseResponse, double rate, int perOctave, double low, double high);
// Largest |level − mean level| over the bands.
double MaxDeviation(const Bands& bands);
// Largest |a − b| over bands of the same centres.
double MaxDifference(const Bands& a, const Bands& b);
// Level (dB) of a sine of the given frequency in x[from, end), relative to amplitude 1.
double SineLevelDb(const Signal& x, double frequency, double rate, size_t from);
// Index of the first sample at or above a tenth of the largest magnitude (the onset); 0 for silence.
size_t Onset(const Signal& x);

// ---- the effects ---------------------------------------------------------------------------------------

// Virtual-surround settings: headphone mode, the node's angle index 3 unless told otherwise.
struct SurroundSetup {
  uint32_t rate = 48000;
  uint16_t channels = 6;  // 2, 6 or 8 input channels (FL, FR, FC, LFE, BL, BR, SL, SR)
  int room = 1;           // 0, 1, 2
  int angle = 3;          // index 0-3 or degrees, as the node passes it
  int flag = 0;
};

// Runs the virtual surround (enabled) over the input in render buffers of `buffer` frames; returns
// the two output channels.
Channels RunSurround(const SurroundSetup& setup, const Channels& input, size_t buffer = 480);
// The surround's pass-through down-mix of the input (what the listener hears with the effect off).
Channels RunBypass(const SurroundSetup& setup, const Channels& input);
// Runs the headphone effect at `rate` over 6 or 8 input channels; returns the two outputs.
Channels RunHeadphoneEffect(uint32_t rate, const Channels& input, size_t buffer = 480);
// Runs the peak limiter (gain 1, threshold full scale) in place over two channels; returns the
// smallest gain it applied (1 when it never acted).
float RunLimiter(uint32_t rate, Channels& stereo);
// The round trip through the surround's rate converters at a stream rate (stream → processing →
// stream, in the engine's blocks); false when the engine refuses the rate.
bool RunConverters(uint32_t rate, const Signal& input, Signal* output);

// One impulse response per input channel and ear (index 2 × channel + ear) of `length` samples,
// which must hold the whole response.
Channels SurroundImpulseResponses(const SurroundSetup& setup, size_t length);
Channels HeadphoneImpulseResponses(uint32_t rate, uint16_t channels, size_t length);

// ---- figures ---------------------------------------------------------------------------------------

// The surround (or the headphone effect) measured over one setup.
struct Figures {
  Bands response;             // 1/3-octave response to uncorrelated pink noise on every input, 100 Hz–16 kHz
                              // (to 0.4 of a lower rate)
  double deviation = 0;       // largest deviation of `response` from its mean, dB
  double levelVsBypass = 0;   // RMS of the output to pink noise against the bypass down-mix, dB
  double balance = 0;         // left ear against right to uncorrelated pink noise on every input, dB
  size_t latency = 0;         // samples from a centre (stereo: left) impulse to the output's onset
  size_t clipped = 0;         // output samples at or over full scale (the headphone effect: its 16-bit clamp)
  float limiterGain = 1;      // smallest gain of a limiter after the effect
};

// The surround's 1/3-octave response to uncorrelated pink noise on every input (from impulse responses).
Bands SurroundResponse(const SurroundSetup& setup);
// `seconds` of pink noise at rmsDbfs per channel give the levels; impulse responses the response.
Figures MeasureSurround(const SurroundSetup& setup, double seconds, double rmsDbfs);
Figures MeasureHeadphoneEffect(uint32_t rate, uint16_t channels, double seconds, double rmsDbfs);

// Octave-band energy of each room tail's left ear against its right, 63 Hz–16 kHz (tail set 0-8).
Bands TailBalance(size_t tailSet);

// Level (dB) of a sine through the converters' round trip at a stream rate.
double ConverterResponseDb(uint32_t rate, double frequency);
// Samples from an impulse into the converters' round trip to its onset at the output.
size_t ConverterLatency(uint32_t rate);

}  // namespace qm::fxmeter
