// ktlgen: designs the coefficient tables of the headphone effects from the measured MIT KEMAR
// head-related impulse responses and writes them as one float32 blob (layout in
// driver/common/KTL/KtlTableLayout.h) plus a C++ source that links the blob into the driver.
// Everything is computed in double precision with our own FFT and a fixed seed, so the output is
// the same on every machine with the same data set; the build compares its hash with the recorded one.
//
// Usage: ktlgen <sofa file> <blob out> <source out> [expected FNV-1a 64 hash, hex]

#include <mysofa.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/common/KTL/KtlTableLayout.h"
#include "platform/win/usage.h"
#include "tools/common/biquad.h"

namespace {

namespace L = qm::ktl::layout;
using Vec = std::vector<double>;
using CVec = std::vector<std::complex<double>>;

constexpr double kPi = 3.14159265358979323846;
constexpr double kHrirRate = 44100.0;
constexpr double kSpeedOfSound = 343.0;

// ---- small numerics ----------------------------------------------------------------------------

// In-place radix-2 FFT; inverse is unscaled.
void Fft(CVec& a, bool inverse) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double angle = 2 * kPi / static_cast<double>(len) * (inverse ? 1 : -1);
    for (size_t k = 0; k < len / 2; ++k) {
      const std::complex<double> w(std::cos(angle * static_cast<double>(k)), std::sin(angle * static_cast<double>(k)));
      for (size_t i = 0; i < n; i += len) {
        auto u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

double Sinc(double x) { return x == 0 ? 1.0 : std::sin(kPi * x) / (kPi * x); }

double BesselI0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 50; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}

// Kaiser window at offset t from the centre of a window of half-width `half`.
double Kaiser(double t, double half, double beta) {
  double r = t / half;
  if (r < -1 || r > 1) return 0;
  return BesselI0(beta * std::sqrt(1 - r * r)) / BesselI0(beta);
}

double Energy(const Vec& v) {
  double e = 0;
  for (double x : v) e += x * x;
  return e;
}

// Deterministic uniform noise in [-1, 1) (the standard distributions are not portable).
struct Noise {
  explicit Noise(uint32_t seed) : rng(seed) {}
  double operator()() { return static_cast<double>(rng()) / 2147483648.0 - 1.0; }
  std::mt19937 rng;
};

size_t NextPowerOfTwo(size_t n) {
  size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// |X(k)|², k = 0 … n/2, of x zero-padded (or cut) to n points.
Vec PowerSpectrum(const Vec& x, size_t n) {
  CVec a(n);
  for (size_t i = 0; i < n && i < x.size(); ++i) a[i] = x[i];
  Fft(a, false);
  Vec p(n / 2 + 1);
  for (size_t k = 0; k <= n / 2; ++k) p[k] = std::norm(a[k]);
  return p;
}

Vec Convolve(const Vec& a, const Vec& b) {
  if (a.empty() || b.empty()) return {};
  Vec y(a.size() + b.size() - 1, 0.0);
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < b.size(); ++j) y[i + j] += a[i] * b[j];
  return y;
}

// The minimum-phase filter of a magnitude response given on the bins 0 … n/2 of an n-point FFT
// (real cepstrum, folded), `taps` long with a half-Hann fade over its last quarter.
Vec MinimumPhase(const Vec& magnitude, size_t n, size_t taps) {
  CVec c(n);
  for (size_t k = 0; k < n; ++k) c[k] = std::log(std::max(magnitude[k <= n / 2 ? k : n - k], 1e-9));
  Fft(c, true);
  for (auto& v : c) v /= static_cast<double>(n);
  for (size_t k = 1; k < n / 2; ++k) {
    c[k] *= 2.0;
    c[n - k] = 0.0;
  }
  Fft(c, false);
  for (auto& v : c) v = std::exp(v);
  Fft(c, true);
  Vec h(taps);
  const size_t fade = taps / 4;
  for (size_t i = 0; i < taps; ++i) {
    const double w = i + fade < taps ? 1.0 : 0.5 + 0.5 * std::cos(kPi * static_cast<double>(i + fade + 1 - taps) / fade);
    h[i] = c[i].real() / static_cast<double>(n) * w;
  }
  return h;
}

// Power averaged over each bin's 1/3 octave (the bin itself at least).
Vec SmoothThirdOctave(const Vec& power) {
  Vec out(power.size());
  const double edge = std::exp2(1.0 / 6);
  for (size_t k = 0; k < power.size(); ++k) {
    const auto lo = static_cast<size_t>(std::floor(static_cast<double>(k) / edge));
    const auto hi = std::min(power.size() - 1, static_cast<size_t>(std::ceil(static_cast<double>(k) * edge)));
    double sum = 0;
    for (size_t j = lo; j <= hi; ++j) sum += power[j];
    out[k] = sum / static_cast<double>(hi - lo + 1);
  }
  return out;
}

// ---- measured heads ----------------------------------------------------------------------------

struct Hrir {
  Vec left, right;
};

class Heads {
 public:
  bool Load(const char* path) {
    int err = 0;
    hrtf_ = mysofa_load(path, &err);
    if (!hrtf_ || err != MYSOFA_OK || hrtf_->R != 2 || hrtf_->C != 3 || hrtf_->N == 0 ||
        hrtf_->DataSamplingRate.elements < 1 || hrtf_->DataSamplingRate.values[0] != kHrirRate ||
        hrtf_->SourcePosition.elements != 3 * hrtf_->M || hrtf_->DataIR.elements != 2 * hrtf_->M * hrtf_->N) {
      std::fprintf(stderr, "ktlgen: %s is not the expected 44.1 kHz two-ear SOFA set (error %d)\n", path, err);
      return false;
    }
    MakeDiffuseFieldEqualiser();
    // Unit energy for the frontal left ear, so a virtual speaker plays at about the level of the source.
    measuredScale_ = 1.0 / std::sqrt(Energy(Measurement(NearestIndex(0, 0)).left));
    equalisedScale_ = 1.0;
    equalisedScale_ = 1.0 / std::sqrt(Energy(Nearest(0, 0).left));
    return true;
  }
  ~Heads() {
    if (hrtf_) mysofa_free(hrtf_);
  }

  // The measurement nearest to the direction (degrees; azimuth counter-clockwise, so left is positive),
  // diffuse-field equalised.
  Hrir Nearest(double azimuth, double elevation) const {
    Hrir h = Measurement(NearestIndex(azimuth, elevation));
    Hrir eq{ExtendLowEnd(Convolve(h.left, equaliser_)), ExtendLowEnd(Convolve(h.right, equaliser_))};
    for (Vec* ear : {&eq.left, &eq.right})
      for (double& v : *ear) v *= equalisedScale_;
    return eq;
  }

  // The same as measured: the ear canal's resonance and the measuring loudspeaker included.
  Hrir NearestMeasured(double azimuth, double elevation) const {
    Hrir h = Measurement(NearestIndex(azimuth, elevation));
    for (Vec* ear : {&h.left, &h.right})
      for (double& v : *ear) v *= measuredScale_;
    return h;
  }

 private:
  size_t NearestIndex(double azimuth, double elevation) const {
    auto unit = [](double az, double el) {
      double a = az * kPi / 180, e = el * kPi / 180;
      return std::array<double, 3>{std::cos(e) * std::cos(a), std::cos(e) * std::sin(a), std::sin(e)};
    };
    auto want = unit(azimuth, elevation);
    size_t best = 0;
    double bestDot = -2;
    for (size_t m = 0; m < hrtf_->M; ++m) {
      auto have = unit(hrtf_->SourcePosition.values[3 * m], hrtf_->SourcePosition.values[3 * m + 1]);
      double dot = want[0] * have[0] + want[1] * have[1] + want[2] * have[2];
      if (dot > bestDot + 1e-12) {
        bestDot = dot;
        best = m;
      }
    }
    return best;
  }

  Hrir Measurement(size_t m) const {
    const size_t n = hrtf_->N;
    const float* ir = hrtf_->DataIR.values + m * 2 * n;
    Hrir h{Vec(n), Vec(n)};
    for (size_t i = 0; i < n; ++i) {
      h.left[i] = ir[i];
      h.right[i] = ir[n + i];
    }
    return h;
  }

  // The measurements hold the dummy head's ear canal and the loudspeaker as well as the head: their
  // power averaged over the sphere (each elevation ring weighted by its solid angle) is what every
  // direction shares. Its inverse, smoothed to 1/3 octave, limited and minimum phase, leaves only
  // what differs between directions; the listener's own ear canal adds the rest.
  void MakeDiffuseFieldEqualiser() {
    constexpr size_t n = 4096;
    const size_t count = hrtf_->M;
    std::vector<double> ringCount(19, 0.0);
    auto ring = [&](size_t m) {
      const double el = hrtf_->SourcePosition.values[3 * m + 1];
      return static_cast<size_t>(std::clamp(std::lround((el + 90) / 10), 0L, 18L));
    };
    for (size_t m = 0; m < count; ++m) ringCount[ring(m)] += 1;
    Vec power(n / 2 + 1, 0.0);
    double weights = 0;
    for (size_t m = 0; m < count; ++m) {
      const double el = (static_cast<double>(ring(m)) * 10 - 90) * kPi / 180;
      const double top = std::min(el + 5 * kPi / 180, kPi / 2), bottom = el - 5 * kPi / 180;
      const double w = (std::sin(top) - std::sin(bottom)) / ringCount[ring(m)];
      Hrir h = Measurement(m);
      for (const Vec* ear : {&h.left, &h.right}) {
        Vec p = PowerSpectrum(*ear, n);
        for (size_t k = 0; k <= n / 2; ++k) power[k] += w * p[k];
        weights += w;
      }
    }
    Vec smooth = SmoothThirdOctave(power);
    auto db = [&](double hz) {
      return 10 * std::log10(smooth[static_cast<size_t>(std::lround(hz / kHrirRate * n))] / weights);
    };
    double reference = 0;
    for (double hz : {400.0, 500.0, 630.0, 800.0, 1000.0}) reference += db(hz) / 5;
    Vec magnitude(n / 2 + 1);
    for (size_t k = 0; k <= n / 2; ++k) {
      // Below 45 Hz the loudspeaker gave nothing to measure, above 17 kHz little: hold the gain there.
      const double hz = std::clamp(static_cast<double>(k) * kHrirRate / n, kEqualiserLow, kEqualiserHigh);
      const double gain = std::clamp(reference - db(hz), -kEqualiserCut, kEqualiserBoost);
      magnitude[k] = std::pow(10.0, gain / 20);
    }
    equaliser_ = MinimumPhase(magnitude, n, kEqualiserTaps);
  }

  // Below a few hundred hertz a head is a plain delay, and what the measurement shows there is the
  // loudspeaker's roll-off: an equalised response is crossed over at 150 Hz (fourth-order
  // Linkwitz-Riley, whose halves sum to an all-pass) to an impulse at its onset, at the response's
  // own level between 150 and 300 Hz, so that it reaches down to the lowest notes. 1024 taps.
  static Vec ExtendLowEnd(const Vec& h) {
    constexpr double kCrossover = 150;
    double peak = 0;
    size_t at = 0;
    for (size_t i = 0; i < h.size(); ++i)
      if (std::fabs(h[i]) > peak) peak = std::fabs(h[i]), at = i;
    size_t onset = 0;
    while (std::fabs(h[onset]) < 0.1 * peak) ++onset;
    double power = 0;
    for (double hz = 150; hz <= 300; hz += 10) {
      std::complex<double> acc;
      for (size_t i = 0; i < h.size(); ++i) acc += h[i] * std::polar(1.0, -2 * kPi * hz / kHrirRate * static_cast<double>(i));
      power += std::norm(acc) / 16;
    }
    const double level = std::copysign(std::sqrt(power), h[at]);
    Vec high(L::kHeadTaps, 0.0), low(L::kHeadTaps, 0.0);
    std::copy_n(h.begin(), std::min(h.size(), L::kHeadTaps), high.begin());
    low[onset] = level;
    Butterworth2(high, kCrossover, true);
    Butterworth2(high, kCrossover, true);
    Butterworth2(low, kCrossover, false);
    Butterworth2(low, kCrossover, false);
    for (size_t i = 0; i < L::kHeadTaps; ++i) {
      const size_t left = L::kHeadTaps - i;
      high[i] = (high[i] + low[i]) * (left <= 64 ? static_cast<double>(left) / 64.0 : 1.0);
    }
    return high;
  }

  // Second-order Butterworth high- or low-pass in place (bilinear transform).
  static void Butterworth2(Vec& x, double hz, bool highPass) {
    const double w = 2 * kPi * hz / kHrirRate;
    qm::tools::BiquadPass<double>(x, w, std::sin(w) / std::sqrt(2.0), highPass);
  }

  static constexpr double kEqualiserLow = 45, kEqualiserHigh = 17000;  // Hz
  static constexpr double kEqualiserBoost = 14, kEqualiserCut = 24;     // dB
  static constexpr size_t kEqualiserTaps = 512;

  MYSOFA_HRTF* hrtf_ = nullptr;
  double measuredScale_ = 1.0, equalisedScale_ = 1.0;
  Vec equaliser_;
};

// Adds src × gain into dst from `offset` on, fading out over the last 64 samples that fit.
void AddAt(Vec& dst, const Vec& src, double offset, double gain) {
  const auto start = static_cast<size_t>(std::lround(offset));
  if (start >= dst.size()) return;
  const size_t count = std::min(src.size(), dst.size() - start);
  for (size_t i = 0; i < count; ++i) {
    double fade = 1;
    if (count < src.size() && count - i <= 64) fade = static_cast<double>(count - i) / 64.0;
    dst[start + i] += src[i] * gain * fade;
  }
}

// ---- virtual-surround heads and tails ----------------------------------------------------------

struct Room {
  double x, y, z;      // size in metres
  double distance;     // listener to speaker
  double reflection;   // wall reflection gain
  double rt60[3];      // seconds, per tail column
  double tailShare;    // the tail's share of the surround's power
};

// Room index 0, 1, 2 = room code 3 (large), 2 (medium), 1 (small).
const Room kRoomSet[L::kRooms] = {
    {9.0, 7.0, 3.5, 2.0, 0.70, {0.55, 0.70, 0.45}, 0.30},
    {6.0, 4.5, 3.0, 1.6, 0.65, {0.30, 0.45, 0.40}, 0.22},
    {4.0, 3.5, 2.6, 1.2, 0.55, {0.18, 0.22, 0.35}, 0.15},
};

struct Layout {
  double frontAzimuth, rearAzimuth, elevation;
};

// Angle codes: 24/29/34/39 speakers at ±25/30/35/40 degrees with the rear pair at ±110; the flag
// codes 25/30/35/40 the same fronts with a wide rear pair at ±135; code 31 a raised (+10 degree)
// layout with fronts at ±30 and the rear pair at ±120.
Layout LayoutOf(int code) {
  switch (code) {
    case 24: return {25, 110, 0};
    case 29: return {30, 110, 0};
    case 34: return {35, 110, 0};
    case 39: return {40, 110, 0};
    case 25: return {25, 135, 0};
    case 30: return {30, 135, 0};
    case 35: return {35, 135, 0};
    case 40: return {40, 135, 0};
    default: return {30, 120, 10};
  }
}

// One source's two ear filters: the direct sound and the six first-order wall reflections of a
// shoebox room (image sources), each through the measured head at its direction of arrival.
void SourceFilters(const Heads& heads, const Room& room, double azimuth, double elevation, Vec& left, Vec& right) {
  const double lx = room.x / 2, ly = room.y / 2, lz = 1.2;  // listener
  const double a = azimuth * kPi / 180, e = elevation * kPi / 180;
  const double sx = lx + room.distance * std::cos(e) * std::cos(a);
  const double sy = ly + room.distance * std::cos(e) * std::sin(a);
  const double sz = lz + room.distance * std::sin(e);
  struct Image { double x, y, z, gain; };
  std::vector<Image> images = {{sx, sy, sz, 1.0},
                               {-sx, sy, sz, room.reflection}, {2 * room.x - sx, sy, sz, room.reflection},
                               {sx, -sy, sz, room.reflection}, {sx, 2 * room.y - sy, sz, room.reflection},
                               {sx, sy, -sz, room.reflection}, {sx, sy, 2 * room.z - sz, room.reflection}};
  for (const Image& im : images) {
    const double dx = im.x - lx, dy = im.y - ly, dz = im.z - lz;
    const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
    const double az = std::atan2(dy, dx) * 180 / kPi;
    const double el = std::clamp(std::asin(dz / r) * 180 / kPi, -40.0, 90.0);
    const double delay = (r - room.distance) / kSpeedOfSound * kHrirRate;
    const double gain = im.gain * room.distance / r;
    Hrir h = heads.Nearest(az, el);
    AddAt(left, h.left, delay, gain);
    AddAt(right, h.right, delay, gain);
  }
}

// Third-octave bands on base-2 centres 1000 · 2^(b/3), b = −10 … 12 for 100 Hz … 16 kHz.
double BandCentre(int band) { return 1000 * std::exp2(band / 3.0); }

// The bands a tail is made of: below 354 Hz whole octaves (63, 125, 250 Hz and everything under
// 44 Hz), where the few bins of a short tail's spectrum leak too much into each other to be held
// apart in thirds; above, third octaves up to the one that holds the Nyquist frequency. Every
// octave band from 63 Hz up is a union of them.
constexpr int kFirstThird = -4;  // 397 Hz
constexpr size_t kTailBands = 4 + (13 - kFirstThird + 1);
size_t TailBandOf(double hz) {
  const double octave = std::log2(std::max(hz, 1e-9) / 1000);
  if (octave < -4.5) return 0;
  if (octave < -1.5) return static_cast<size_t>(std::floor(octave + 4.5)) + 1;
  return 4 + static_cast<size_t>(std::clamp(static_cast<int>(std::floor(3 * octave + 0.5)), kFirstThird, 13) - kFirstThird);
}
double TailBandCentre(size_t band) {
  if (band < 4) return 1000 * std::exp2(static_cast<double>(band) - 5.0);
  return BandCentre(static_cast<int>(band - 4) + kFirstThird);
}

// The weight of bin k of an n-point spectrum in the signal's energy (Parseval: DC and Nyquist once).
double BinWeight(size_t k, size_t n) { return (k == 0 || k == n / 2 ? 1.0 : 2.0) / static_cast<double>(n); }

// Decay time of the late reverberation against its mid-band value: walls and air take the highs first.
double DecayFactor(double hz) {
  static const double kPoints[][2] = {{125, 1.2}, {500, 1.0}, {2000, 0.9}, {4000, 0.75}, {8000, 0.55}, {16000, 0.4}};
  if (hz <= kPoints[0][0]) return kPoints[0][1];
  for (size_t i = 1; i < std::size(kPoints); ++i) {
    if (hz > kPoints[i][0]) continue;
    const double t = std::log2(hz / kPoints[i - 1][0]) / std::log2(kPoints[i][0] / kPoints[i - 1][0]);
    return kPoints[i - 1][1] + t * (kPoints[i][1] - kPoints[i - 1][1]);
  }
  return kPoints[std::size(kPoints) - 1][1];
}

// A late-reverberation tail for one ear: seeded noise split into bands (TailBandOf), each decaying
// with its own time from where the head filters end (1024 samples after the direct sound), faded in
// over 64 samples and out over the last 10 %. The bands are weighted so that the tail's energy
// spectrum is flat (the tail adds to every frequency alike) and holds `energy`; the weights are
// refined until every band of the tail's own spectrum (zero-padded to a power of two, as it is
// measured) holds its share exactly, so the two ears' tails carry the same energy in every band.
Vec MakeTail(size_t length, double rt60, double energy, uint32_t commonSeed, uint32_t earSeed) {
  const size_t n = NextPowerOfTwo(length);
  std::vector<size_t> bandOf(n / 2 + 1);
  for (size_t k = 0; k <= n / 2; ++k) bandOf[k] = TailBandOf(static_cast<double>(k) * kHrirRate / static_cast<double>(n));
  auto band = [&](size_t k) { return bandOf[k]; };
  // The ears hear a diffuse field alike at low frequencies and independently above the head's size:
  // the noise is common below 150 Hz, the ear's own above 700 Hz, mixed at constant power between.
  Noise common(commonSeed), own(earSeed);
  CVec spectrum(n), ownSpectrum(n);
  for (size_t i = 0; i < length; ++i) {
    spectrum[i] = common();
    ownSpectrum[i] = own();
  }
  Fft(spectrum, false);
  Fft(ownSpectrum, false);
  for (size_t k = 0; k < n; ++k) {
    const double hz = static_cast<double>(std::min(k, n - k)) * kHrirRate / static_cast<double>(n);
    const double mix = std::clamp(std::log2(std::max(hz, 1.0) / 150) / std::log2(700.0 / 150), 0.0, 1.0);
    const double angle = 0.5 * kPi * (0.5 - 0.5 * std::cos(kPi * mix));
    spectrum[k] = std::cos(angle) * spectrum[k] + std::sin(angle) * ownSpectrum[k];
  }
  std::vector<Vec> parts(kTailBands, Vec(length, 0.0));
  double target[kTailBands] = {}, total = 0;
  for (size_t k = 0; k <= n / 2; ++k) {
    target[band(k)] += BinWeight(k, n);
    total += BinWeight(k, n);
  }
  for (double& t : target) t *= energy / total;
  const double fadeOut = static_cast<double>(length / 10);
  for (size_t b = 0; b < kTailBands; ++b) {
    CVec part(n);
    for (size_t k = 0; k <= n / 2; ++k) {
      if (band(k) != b) continue;
      part[k] = spectrum[k];
      if (k > 0 && k < n / 2) part[n - k] = spectrum[n - k];
    }
    Fft(part, true);
    const double rt = rt60 * DecayFactor(TailBandCentre(b));
    Vec& p = parts[b];
    for (size_t i = 0; i < length; ++i) {
      const double t = static_cast<double>(i + L::kHeadTaps) / kHrirRate;
      double envelope = std::exp(-3 * std::log(10.0) * t / rt);
      if (i < 64) envelope *= 0.5 - 0.5 * std::cos(kPi * (static_cast<double>(i) + 0.5) / 64);
      const double left = static_cast<double>(length - i);
      if (left <= fadeOut) envelope *= 0.5 - 0.5 * std::cos(kPi * left / fadeOut);
      p[i] = part[i].real() / static_cast<double>(n) * envelope;
    }
    const double e = Energy(p);
    for (double& v : p) v /= std::sqrt(e);
  }
  double gain[kTailBands];
  for (size_t b = 0; b < kTailBands; ++b) gain[b] = std::sqrt(target[b]);
  Vec tail(length);
  for (int round = 0;; ++round) {
    std::fill(tail.begin(), tail.end(), 0.0);
    for (size_t b = 0; b < kTailBands; ++b)
      for (size_t i = 0; i < length; ++i) tail[i] += gain[b] * parts[b][i];
    const Vec power = PowerSpectrum(tail, n);
    double have[kTailBands] = {}, worst = 0;
    for (size_t k = 0; k <= n / 2; ++k) have[band(k)] += BinWeight(k, n) * power[k];
    for (size_t b = 0; b < kTailBands; ++b) worst = std::max(worst, std::fabs(have[b] / target[b] - 1));
    if (worst < 1e-6) return tail;
    if (round == 200) {
      std::fprintf(stderr, "ktlgen: a tail's bands do not settle (off by %g)\n", worst);
      std::exit(1);
    }
    for (size_t b = 0; b < kTailBands; ++b) gain[b] *= std::sqrt(target[b] / have[b]);
  }
}

// ---- the surround's level and response ---------------------------------------------------------

// One head set (10 filters of 1024 taps, filter = 2 × source + ear) with its room tail (left, right).
struct SurroundSet {
  std::vector<Vec> head;
  const Vec* tail[2];
};

// The surround's responses to each input channel of a layout (2, 6 or 8 inputs), per channel and
// ear, as CHeadphoneFir forms them: the sources' heads, and one head length later the tail, which
// hears the sum of the sources. FL and FR carry the LFE; with 8 inputs the surround pairs fold onto
// the backs.
std::vector<Vec> LayoutResponses(const SurroundSet& set, uint32_t inputs) {
  std::vector<std::array<double, 5>> channels;  // each input's weight on the five sources
  if (inputs == 2) {
    channels = {{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}};
  } else {
    channels = {{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {1, 1, 0, 0, 0}};
    if (inputs == 6) {
      channels.push_back({0, 0, 0, 1, 0});
      channels.push_back({0, 0, 0, 0, 1});
    } else {
      channels.push_back({0, 0, 0, 0.95, 0.312});
      channels.push_back({0, 0, 0, 0.312, 0.95});
      channels.push_back({0, 0, 0, 1, 0});
      channels.push_back({0, 0, 0, 0, 1});
    }
  }
  std::vector<Vec> responses;
  const size_t tailLength = set.tail[0]->size();
  for (const auto& w : channels) {
    for (size_t ear = 0; ear < 2; ++ear) {
      Vec r(L::kHeadTaps + tailLength, 0.0);
      double sum = 0;
      for (size_t s = 0; s < 5; ++s) {
        sum += w[s];
        for (size_t i = 0; i < L::kHeadTaps; ++i) r[i] += w[s] * set.head[2 * s + ear][i];
      }
      for (size_t i = 0; i < tailLength; ++i) r[L::kHeadTaps + i] += sum * (*set.tail[ear])[i];
      responses.push_back(std::move(r));
    }
  }
  return responses;
}

constexpr size_t kAnalysisPoints = 16384;

// The mean power spectrum of responses, on kAnalysisPoints bins.
Vec MeanPower(const std::vector<Vec>& responses) {
  Vec mean(kAnalysisPoints / 2 + 1, 0.0);
  for (const Vec& r : responses) {
    Vec p = PowerSpectrum(r, kAnalysisPoints);
    for (size_t k = 0; k < mean.size(); ++k) mean[k] += p[k] / static_cast<double>(responses.size());
  }
  return mean;
}

// Power to pink noise between lo and hi Hz: the spectrum weighted by 1/f.
double PinkPower(const Vec& power, double lo, double hi) {
  double sum = 0, weights = 0;
  for (size_t k = 1; k < power.size(); ++k) {
    const double hz = static_cast<double>(k) * kHrirRate / kAnalysisPoints;
    if (hz < lo || hz >= hi) continue;
    sum += power[k] / hz;
    weights += 1 / hz;
  }
  return sum / weights;
}

// The bypass mix's power per ear for uncorrelated inputs of unit power: 2 inputs pass unchanged;
// 6 and 8 inputs: (FL + 0.707 FC + LFE + BL (+ SL)) / 2.
double BypassPower(uint32_t inputs) {
  if (inputs == 2) return 1.0;
  return 0.25 * (1 + 0.707 * 0.707 + 1 + 1 + (inputs == 8 ? 1 : 0));
}

// The convolution doubles its output (overlap-save halves times 2), so heads and tails are stored at half.
constexpr double kConvolutionScale = 0.5;
// Levels are those of pink noise from 20 Hz to 20 kHz.
constexpr double kPinkLow = 20, kPinkHigh = 20000;

// Power to pink noise of the layout's output per ear: summed over the input channels.
double PinkPowerOf(const SurroundSet& set, uint32_t inputs) {
  return inputs * PinkPower(MeanPower(LayoutResponses(set, inputs)), kPinkLow, kPinkHigh);
}

// The set with only some of its sources' heads (a bit per source), with or without its tail.
SurroundSet PartOf(const SurroundSet& set, unsigned sources, bool tail) {
  static const Vec kSilence(L::kMaxTailLength, 0.0);
  SurroundSet part = set;
  for (size_t s = 0; s < 5; ++s) {
    if (sources & (1u << s)) continue;
    std::fill(part.head[2 * s].begin(), part.head[2 * s].end(), 0.0);
    std::fill(part.head[2 * s + 1].begin(), part.head[2 * s + 1].end(), 0.0);
  }
  if (!tail) part.tail[0] = part.tail[1] = &kSilence;
  return part;
}

constexpr unsigned kAllSources = 0x1F, kFronts = 0x03;

// Brings a layout's response to uncorrelated pink noise towards flat by correcting the heads of
// some sources: per third-octave band from 31.5 Hz to 16 kHz the gain (at most ±6 dB) that takes
// the whole response to its mean level, made a minimum-phase filter of 512 taps and applied to
// those heads, which are cut back to their 1024 taps. The cut moves the response a little, so this
// runs three times.
void Flatten(SurroundSet& set, uint32_t inputs, unsigned sources) {
  constexpr size_t n = 4096;
  constexpr int kFirst = -15, kLast = 12;  // 31.5 Hz … 16 kHz
  const double edge = std::exp2(1.0 / 6);
  const Vec restPower = MeanPower(LayoutResponses(PartOf(set, kAllSources & ~sources, true), inputs));
  for (int round = 0; round < 3; ++round) {
    const Vec ownPower = MeanPower(LayoutResponses(PartOf(set, sources, false), inputs));
    std::vector<double> own, rest;
    double meanDb = 0;
    for (int b = kFirst; b <= kLast; ++b) {
      own.push_back(PinkPower(ownPower, BandCentre(b) / edge, BandCentre(b) * edge));
      rest.push_back(PinkPower(restPower, BandCentre(b) / edge, BandCentre(b) * edge));
      meanDb += 10 * std::log10(own.back() + rest.back()) / (kLast - kFirst + 1);
    }
    const double target = std::pow(10.0, meanDb / 10);
    std::vector<double> gainDb;
    for (size_t i = 0; i < own.size(); ++i)
      gainDb.push_back(10 * std::log10(std::clamp((target - rest[i]) / own[i], 0.25, 4.0)));
    Vec magnitude(n / 2 + 1);
    for (size_t k = 0; k <= n / 2; ++k) {
      const double hz = static_cast<double>(k) * kHrirRate / n;
      const double pos = 3 * std::log2(std::max(hz, 1.0) / 1000) - kFirst;  // band index from the first
      double db;
      if (pos <= 0) {
        db = gainDb.front();
      } else if (pos >= static_cast<double>(gainDb.size() - 1)) {
        db = gainDb.back();
      } else {
        const auto i = static_cast<size_t>(pos);
        db = gainDb[i] + (pos - static_cast<double>(i)) * (gainDb[i + 1] - gainDb[i]);
      }
      magnitude[k] = std::pow(10.0, db / 20);
    }
    const Vec correction = MinimumPhase(magnitude, n, 512);
    for (size_t s = 0; s < 5; ++s) {
      if (!(sources & (1u << s))) continue;
      for (Vec* filter : {&set.head[2 * s], &set.head[2 * s + 1]}) {
        const Vec c = Convolve(*filter, correction);
        for (size_t i = 0; i < L::kHeadTaps; ++i) {
          const size_t left = L::kHeadTaps - i;
          (*filter)[i] = c[i] * (left <= 64 ? static_cast<double>(left) / 64.0 : 1.0);
        }
      }
    }
  }
}

void MakeSurround(const Heads& heads, std::vector<float>& blob) {
  // A tail with a flat energy spectrum adds its energy times the layout's tail weight to every
  // frequency: 5.1 feeds it FL, FR, FC, BL, BR once and the LFE twice (power 4), 9 in all.
  constexpr double kTailWeight51 = 9.0;
  std::vector<std::array<Vec, 2>> tails(L::kTailSets);
  for (size_t set = 0; set < L::kTailSets; ++set) {
    const Room& room = kRoomSet[set / L::kTailColumns];
    const double energy = room.tailShare * BypassPower(6) / kTailWeight51;
    for (size_t ear = 0; ear < 2; ++ear)
      tails[set][ear] = MakeTail(L::kTailLength[set], room.rt60[set % L::kTailColumns], energy,
                                 0x4B544C80u + static_cast<uint32_t>(set), 0x4B544C00u + static_cast<uint32_t>(2 * set + ear));
  }
  std::vector<SurroundSet> sets(L::kHeadSets);
  for (size_t room = 0; room < L::kRooms; ++room) {
    for (size_t angle = 0; angle < L::kAngles; ++angle) {
      const Layout layout = LayoutOf(L::kAngleCodes[angle]);
      // Sources: front left, front right, centre, back left, back right.
      const double azimuths[5] = {layout.frontAzimuth, -layout.frontAzimuth, 0, layout.rearAzimuth, -layout.rearAzimuth};
      SurroundSet& s = sets[room * L::kAngles + angle];
      s.head.assign(L::kHeadFilters, Vec(L::kHeadTaps, 0.0));
      for (size_t source = 0; source < 5; ++source)
        SourceFilters(heads, kRoomSet[room], azimuths[source], layout.elevation, s.head[2 * source], s.head[2 * source + 1]);
      const size_t column = angle < 4 ? 0 : angle < 8 ? 1 : 2;
      const auto& tail = tails[room * L::kTailColumns + column];
      s.tail[0] = &tail[0];
      s.tail[1] = &tail[1];
      // Flat for stereo through the fronts, then for 5.1 through the centre and the backs.
      Flatten(s, 2, kFronts);
      Flatten(s, 6, kAllSources & ~kFronts);
      // Every set plays 5.1 as loud as its bypass mix: the heads take the level, the tail keeps its share.
      const double tailPower = PinkPowerOf(PartOf(s, 0, true), 6);
      const double headPower = PinkPowerOf(s, 6) - tailPower;
      const double gain = std::sqrt((BypassPower(6) - tailPower) / headPower);
      for (Vec& h : s.head)
        for (double& v : h) v *= gain;
    }
  }
  // Layout levels: 5.1 is the reference; stereo and 7.1 are brought to their own bypass mixes, on
  // the mean over the sets.
  float* levels = blob.data() + L::kSurroundLevelOffset;
  for (size_t l = 0; l < L::kSurroundLayouts; ++l) {
    const uint32_t inputs = L::kSurroundLayoutInputs[l];
    double meanDb = 0;
    for (const auto& s : sets) meanDb += 10 * std::log10(PinkPowerOf(s, inputs)) / static_cast<double>(sets.size());
    levels[l] = static_cast<float>(std::pow(10.0, (10 * std::log10(BypassPower(inputs)) - meanDb) / 20));
  }
  for (size_t set = 0; set < L::kHeadSets; ++set) {
    float* out = blob.data() + L::kHeadOffset + set * L::kHeadSetFloats;
    for (size_t f = 0; f < L::kHeadFilters; ++f)
      for (size_t i = 0; i < L::kHeadTaps; ++i)
        out[f * L::kHeadTaps + i] = static_cast<float>(kConvolutionScale * sets[set].head[f][i]);
  }
  for (size_t set = 0; set < L::kTailSets; ++set) {
    float* out = blob.data() + L::kTailOffset + L::TailOffsetWithin(set);
    const size_t length = L::kTailLength[set];
    for (size_t ear = 0; ear < 2; ++ear)
      for (size_t i = 0; i < length; ++i) out[ear * length + i] = static_cast<float>(kConvolutionScale * tails[set][ear][i]);
  }
}

// ---- crosstalk cancellation --------------------------------------------------------------------

// Two speakers at ±angle: in sum and difference form the ears hear (Hi + Hc) and (Hi − Hc); the
// cancellers are their regularised inverses (regularisation rising above 6 kHz, where the head
// moves too much for cancellation to hold), with 64 samples of modelling delay, 256 taps.
void MakeCrosstalk(const Heads& heads, std::vector<float>& blob) {
  const size_t n = 1024;
  const double modellingDelay = 64;
  for (size_t a = 0; a < L::kCrosstalkAngles; ++a) {
    const double angle = L::kCrosstalkDegrees[a];
    Hrir ipsi = heads.NearestMeasured(angle, 0);      // left speaker to left ear
    Hrir contra = heads.NearestMeasured(-angle, 0);   // right speaker to left ear
    // Both paths share the ipsilateral onset; remove it so the inverse is nearly causal.
    size_t onset = 0;
    double peak = 0;
    for (double v : ipsi.left) peak = std::max(peak, std::fabs(v));
    while (onset < ipsi.left.size() && std::fabs(ipsi.left[onset]) < 0.1 * peak) ++onset;
    onset = onset > 4 ? onset - 4 : 0;
    CVec sum(n), diff(n);
    for (size_t i = onset; i < ipsi.left.size(); ++i) {
      sum[i - onset] = ipsi.left[i] + contra.left[i];
      diff[i - onset] = ipsi.left[i] - contra.left[i];
    }
    Fft(sum, false);
    Fft(diff, false);
    double maxPower = 0;
    for (size_t k = 0; k < n; ++k) maxPower = std::max({maxPower, std::norm(sum[k]), std::norm(diff[k])});
    CVec hs(n), hd(n);
    for (size_t k = 0; k < n; ++k) {
      const double f = static_cast<double>(std::min(k, n - k)) * kHrirRate / static_cast<double>(n);
      const double rise = std::clamp((f - 6000.0) / 6000.0, 0.0, 1.0);
      const double beta = maxPower * (0.005 + 0.5 * rise * rise);
      const double w = 2 * kPi * static_cast<double>(k) / static_cast<double>(n);
      std::complex<double> delay = std::polar(1.0, -w * modellingDelay);
      hs[k] = std::conj(sum[k]) / (std::norm(sum[k]) + beta) * delay;
      hd[k] = std::conj(diff[k]) / (std::norm(diff[k]) + beta) * delay;
    }
    Fft(hs, true);
    Fft(hd, true);
    float* out = blob.data() + L::kCrosstalkOffset + a * 2 * L::kCrosstalkTaps;
    for (size_t i = 0; i < L::kCrosstalkTaps; ++i) {
      double window = i < 192 ? 1.0 : 0.5 + 0.5 * std::cos(kPi * static_cast<double>(i - 192) / 64.0);
      double s = hs[i].real() / static_cast<double>(n) * window;
      double d = hd[i].real() / static_cast<double>(n) * window;
      out[i] = static_cast<float>((s + d) / 2);                      // h0
      out[L::kCrosstalkTaps + i] = static_cast<float>((s - d) / 2);  // h1
    }
  }
}

// ---- headphone-effect records ------------------------------------------------------------------

struct RateSetup {
  uint32_t rate;
  int taps[4];
  int tapGains;  // G
  int sections[7];
  double highPass[5];
};

const RateSetup kRateSetups[L::kHeadphoneRates] = {
    {48000, {599, 871, 778, 1032}, 2, {16, 16, 16, 20, 20, 18, 18}, {0.49066162, -0.9812622, 0.49066162, 0.98101807, -0.4815979}},
    {44100, {550, 800, 715, 948}, 2, {15, 15, 15, 19, 19, 17, 17}, {0.48983765, -0.97961426, 0.48983765, 0.97924805, -0.47998047}},
    {32000, {399, 580, 518, 687}, 3, {10, 10, 10, 13, 13, 12, 12}, {0.48602295, -0.9718933, 0.48602295, 0.97128296, -0.47262573}},
    {96000, {1199, 1743, 1557, 2064}, 4, {34, 34, 34, 42, 42, 38, 38}, {0.49531555, -0.99061584, 0.49531555, 0.99053955, -0.49069214}},
    {88200, {1102, 1602, 1430, 1897}, 4, {32, 32, 32, 40, 40, 36, 36}, {0.49490356, -0.98979187, 0.49490356, 0.9897156, -0.48989868}},
};

const double kInputMix[8] = {-0.55170316, 0.6189465, 0.55170316, 0.6189465, 0.5651518, 0.32964623, 0.5651518, 0.32964623};
const double kSourceGains[11] = {1, 1, 0.8406633, 1, 0.8406633, 0.8200073, 0.8200073, 0.90997314, 1, 0.90997314, 1};
const double kSumDiff[12] = {0.5, 0.5, 0.5, -0.5, 0.5, 0.5, 0.5, -0.5, 0.5, 0.5, 0.5, -0.5};
const double kEarLeft[7] = {1, 1, 1, 1, 1, 1, 1};
const double kEarRight[7] = {1, 1, -1, 1, -1, 1, -1};
const double kOutputStage[15] = {0.5, 1, 0.5, 0.28814697, -0.018188477, -0.06954956, 0.43225098, -0.068847656,
                                 -0.011962891, 0.50738525, -0.02722168, -0.047424316, 0.41784668, -0.042236328, -0.042785645};
const double kFeedback[4][4] = {{-0.15246582, -0.1003418, 0.2980957, 0.93688965},
                                {-0.9057617, 0.21105957, -0.36743164, -0.007873535},
                                {0.016296387, 0.88220215, 0.4677124, -0.051696777},
                                {-0.39508057, -0.40875244, 0.74658203, -0.3456421}};
// Early-tap gains the driver gives: all of 44.1 kHz, all of 48 kHz, tap 1 of 32 and of 96 kHz.
const double kTapGains441[4][2] = {{0.5072632, 0.25360107}, {0.44805908, 0.22406006}, {0.46740723, 0.23370361}, {0.41638184, 0.20819092}};
const double kTapGains48[4] = {0.3803711, 0.33605957, 0.35058594, 0.31225586};
const double kTap1Gains32[3] = {0.62976074, 0.14483643, -0.0138549805};
const double kTap1Gains96[4] = {0.22711182, 0.20440674, 0.22711182, 0.10217285};
const double kSection1Start441[4] = {0.11526489, -0.07574463, 0.0054016113, -0.014831543};

// ---- the headphone effect's network, modelled ---------------------------------------------------

// F0-F35 of a rate: input mixes, its high-pass, source gains, sum and difference gains.
std::vector<double> FactorsOf(const RateSetup& s) {
  std::vector<double> f(std::begin(kInputMix), std::end(kInputMix));
  f.insert(f.end(), std::begin(s.highPass), std::end(s.highPass));
  f.insert(f.end(), std::begin(kSourceGains), std::end(kSourceGains));
  f.insert(f.end(), std::begin(kSumDiff), std::end(kSumDiff));
  return f;
}

// One input channel's impulse through the network of CHeadphoneEffect in double precision, with
// the sections left out: what each section hears (s1 … s7) and each ear's output without them.
// The sections feed nothing back, so with sections h_i an ear's output is that plus the E stage
// (oL1-3 or oR1-3) over Σ gEar_i · Σ_k h_i[k] · s_i(n − 2k).
struct ChannelResponse {
  Vec section[7];
  Vec ear[2];
};

ChannelResponse SimulateChannel(const RateSetup& s, const double tapGain[4][4], uint32_t channels, uint32_t channel,
                                size_t length) {
  const std::vector<double> F = FactorsOf(s);
  ChannelResponse r;
  for (Vec& v : r.section) v.assign(length, 0.0);
  for (Vec& v : r.ear) v.assign(length, 0.0);
  std::vector<Vec> line(4, Vec(length, 0.0));  // w_k[n]
  double hpIn[4][2] = {}, hpOut[4][2] = {};
  double stage[2][4][2] = {};  // per ear: U, V/W, P/Q, X/Y, their last two values
  for (size_t n = 0; n < length; ++n) {
    double e[4];
    for (int k = 0; k < 4; ++k) {
      e[k] = 0;
      for (int j = 1; j <= s.tapGains; ++j) {
        const size_t back = static_cast<size_t>(s.taps[k] + j);
        if (n >= back) e[k] += tapGain[k][j - 1] * line[k][n - back];
      }
    }
    double in[8] = {};
    if (n == 0) in[channel] = 1.0;
    const bool used = channels == 6 || channels == 8;
    const double lfe = used ? in[3] : 0;
    const double Lx = used ? in[0] + lfe : 0, Rx = used ? in[1] + lfe : 0, C = used ? in[2] : 0;
    const double BL = used ? in[4] : 0, BR = used ? in[5] : 0;
    const double SL = channels == 8 ? in[6] : 0, SR = channels == 8 ? in[7] : 0;
    const double m[4] = {F[0] * Rx + F[1] * BR, F[2] * Lx + F[3] * BL, F[4] * SL + F[5] * C, F[6] * SR + F[7] * C};
    double d[4];
    for (int k = 0; k < 4; ++k) {
      const double y = 2 * (F[8] * m[k] + F[9] * hpIn[k][0] + F[10] * hpIn[k][1] + F[11] * hpOut[k][0] + F[12] * hpOut[k][1]);
      hpIn[k][1] = hpIn[k][0];
      hpIn[k][0] = m[k];
      hpOut[k][1] = hpOut[k][0];
      hpOut[k][0] = y;
      d[k] = y + e[k];
    }
    const double U = F[13] * C, V = F[14] * Lx + F[15] * e[3], W = F[16] * Rx + F[17] * e[0];
    const double P = F[18] * SL, Q = F[19] * SR, X = F[20] * BL + F[21] * e[1], Y = F[22] * BR + F[23] * e[2];
    const double sec[7] = {U, F[24] * V + F[25] * W, F[26] * V + F[27] * W, F[28] * P + F[29] * Q,
                           F[30] * P + F[31] * Q, F[32] * X + F[33] * Y, F[34] * X + F[35] * Y};
    for (int i = 0; i < 7; ++i) r.section[i][n] = sec[i];
    const double signals[2][4] = {{U, V, P, X}, {U, W, Q, Y}};
    for (int ear = 0; ear < 2; ++ear) {
      double out = 0;
      for (int q = 0; q < 4; ++q) {
        const double* o = kOutputStage + 3 + 3 * q;
        out += o[0] * signals[ear][q] + o[1] * stage[ear][q][0] + o[2] * stage[ear][q][1];
        stage[ear][q][1] = stage[ear][q][0];
        stage[ear][q][0] = signals[ear][q];
      }
      r.ear[ear][n] = out;
    }
    for (int k = 0; k < 4; ++k) line[k][n] = kFeedback[k][0] * d[0] + kFeedback[k][1] * d[1] + kFeedback[k][2] * d[2] + kFeedback[k][3] * d[3];
  }
  return r;
}

// A channel's ear outputs with the sections.
void AddSections(const ChannelResponse& c, const std::vector<double> (&sections)[7], Vec (&ears)[2]) {
  const size_t length = c.ear[0].size();
  for (int ear = 0; ear < 2; ++ear) {
    Vec E(length, 0.0);
    for (int i = 0; i < 7; ++i) {
      const double g = ear == 0 ? kEarLeft[i] : kEarRight[i];
      for (size_t k = 1; k <= sections[i].size(); ++k)
        for (size_t n = 2 * k; n < length; ++n) E[n] += g * sections[i][k - 1] * c.section[i][n - 2 * k];
    }
    ears[ear] = c.ear[ear];
    for (size_t n = 0; n < length; ++n)
      for (size_t t = 0; t < 3 && t <= n; ++t) ears[ear][n] += kOutputStage[t] * E[n - t];
  }
}

// Third-octave levels (dB, 100 Hz … 16 kHz) of the mean power to pink noise of responses at a rate,
// and their pink power over the whole band.
struct PinkFigures {
  std::vector<double> bands;
  double power = 0;
};

PinkFigures PinkFiguresOf(const std::vector<Vec>& responses, double rate) {
  const size_t n = NextPowerOfTwo(responses[0].size());
  Vec mean(n / 2 + 1, 0.0);
  for (const Vec& r : responses) {
    const Vec p = PowerSpectrum(r, n);
    for (size_t k = 0; k < mean.size(); ++k) mean[k] += p[k] / static_cast<double>(responses.size());
  }
  auto pink = [&](double lo, double hi) {
    double sum = 0, weights = 0;
    for (size_t k = 1; k < mean.size(); ++k) {
      const double hz = static_cast<double>(k) * rate / static_cast<double>(n);
      if (hz < lo || hz >= hi) continue;
      sum += mean[k] / hz;
      weights += 1 / hz;
    }
    return sum / weights;
  };
  PinkFigures f;
  const double edge = std::exp2(1.0 / 6);
  for (int b = -10; b <= 12 && BandCentre(b) <= 0.4 * rate; ++b)
    f.bands.push_back(10 * std::log10(pink(BandCentre(b) / edge, BandCentre(b) * edge)));
  f.power = pink(kPinkLow, std::min(kPinkHigh, rate / 2));
  return f;
}

// ---- the headphone effect's sections ------------------------------------------------------------

// Discrete-time Fourier transform of a 44.1 kHz response at hz.
std::complex<double> Dtft(const Vec& x, double hz) {
  std::complex<double> acc;
  const double w = 2 * kPi * hz / kHrirRate;
  for (size_t i = 0; i < x.size(); ++i) acc += x[i] * std::polar(1.0, -w * static_cast<double>(i));
  return acc;
}

// Index of the first sample at a tenth of the response's peak.
size_t OnsetOf(const Vec& x) {
  double peak = 0;
  for (double v : x) peak = std::max(peak, std::fabs(v));
  size_t i = 0;
  while (i < x.size() && std::fabs(x[i]) < 0.1 * peak) ++i;
  return i;
}

// A response as its minimum-phase version delayed by `delay` samples: the sections span under a
// millisecond, far less than the heads' group delay at low frequencies, so they are fitted to the
// heads' magnitudes with the time between the ears kept as a pure delay.
Vec MinimumPhaseOf(const Vec& h, size_t delay) {
  constexpr size_t n = 4096;
  Vec magnitude = PowerSpectrum(h, n);
  for (double& m : magnitude) m = std::sqrt(m);
  Vec m = MinimumPhase(magnitude, n, 1024);
  m.insert(m.begin(), delay, 0.0);
  return m;
}

// What the sections of a rate are fitted to, on 400 frequencies from 100 Hz to 0.45 of the rate:
// the diffuse-field equalised heads the sections stand for (the centre, both ears alike, and the
// ipsilateral and contralateral ear of the front ±30°, side ±90° and back ±135° pairs), their
// start brought to the sections' first delay (two samples), and the dry stages of the sources U,
// V, P and X. Above 20 kHz (88.2 and 96 kHz) the heads were never measured: the sections are to
// add nothing there, so no energy hides where nobody looks.
struct SectionTargets {
  double rate = 0;
  std::vector<double> grid;
  std::vector<std::complex<double>> centre, ipsi[3], contra[3], dry[4];
};

SectionTargets TargetsOf(const Heads& heads, double rate) {
  SectionTargets t;
  t.rate = rate;
  const double top = 0.45 * rate;
  for (int j = 0; j < 400; ++j) t.grid.push_back(100.0 * std::pow(top / 100.0, j / 399.0));
  const Hrir c = heads.Nearest(0, 0);
  Vec centre(c.left.size());
  for (size_t i = 0; i < c.left.size(); ++i) centre[i] = 0.5 * (c.left[i] + c.right[i]);
  Vec ipsi[3], contra[3];
  const double pairs[3] = {30, 90, 135};
  for (int p = 0; p < 3; ++p) {
    const Vec i = heads.Nearest(pairs[p], 0).left, o = heads.Nearest(-pairs[p], 0).left;
    const size_t onsetIpsi = OnsetOf(i), onsetContra = OnsetOf(o);
    ipsi[p] = MinimumPhaseOf(i, 0);
    contra[p] = MinimumPhaseOf(o, onsetContra > onsetIpsi ? onsetContra - onsetIpsi : 0);
  }
  const Vec centreMinimum = MinimumPhaseOf(centre, 0);
  for (double hz : t.grid) {
    const bool heard = hz <= 20000;
    const std::complex<double> start = std::polar(1.0, -2 * kPi * hz * 2.0 / rate);
    t.centre.push_back(heard ? start * Dtft(centreMinimum, hz) : 0.0);
    for (int p = 0; p < 3; ++p) {
      t.ipsi[p].push_back(heard ? start * Dtft(ipsi[p], hz) : 0.0);
      t.contra[p].push_back(heard ? start * Dtft(contra[p], hz) : 0.0);
    }
    const double w = 2 * kPi * hz / rate;
    for (int q = 0; q < 4; ++q) {
      const double* o = kOutputStage + 3 + 3 * q;
      t.dry[q].push_back(heard ? o[0] + o[1] * std::polar(1.0, -w) + o[2] * std::polar(1.0, -2 * w) : 0.0);
    }
  }
  return t;
}

// Real least squares: the section taps h_k (k = 1 … count, at delay 2k, heard through the E stage)
// whose response is nearest to `target` on the grid, with a little ridge so that what the grid
// does not ask for stays small. The `fixed` leading taps are kept.
std::vector<double> FitSection(const SectionTargets& t, const std::vector<std::complex<double>>& target, size_t count,
                               const std::vector<double>& fixed) {
  const size_t free = count - fixed.size();
  std::vector<std::vector<double>> a(free, std::vector<double>(free + 1, 0.0));
  std::vector<std::complex<double>> basis(count);
  for (size_t j = 0; j < t.grid.size(); ++j) {
    const double w = 2 * kPi * t.grid[j] / t.rate;
    const std::complex<double> stage =
        kOutputStage[0] + kOutputStage[1] * std::polar(1.0, -w) + kOutputStage[2] * std::polar(1.0, -2 * w);
    for (size_t k = 0; k < count; ++k) basis[k] = stage * std::polar(1.0, -2.0 * static_cast<double>(k + 1) * w);
    std::complex<double> rest = target[j];
    for (size_t k = 0; k < fixed.size(); ++k) rest -= fixed[k] * basis[k];
    for (size_t p = 0; p < free; ++p) {
      const std::complex<double> bp = basis[fixed.size() + p];
      for (size_t q = 0; q < free; ++q) a[p][q] += (bp * std::conj(basis[fixed.size() + q])).real();
      a[p][free] += (bp * std::conj(rest)).real();
    }
  }
  double trace = 0;
  for (size_t p = 0; p < free; ++p) trace += a[p][p];
  for (size_t p = 0; p < free; ++p) a[p][p] += 1e-4 * trace / static_cast<double>(free);
  // Gaussian elimination; the matrix is symmetric positive definite.
  for (size_t p = 0; p < free; ++p) {
    for (size_t q = p + 1; q < free; ++q) {
      const double f = a[q][p] / a[p][p];
      for (size_t c = p; c <= free; ++c) a[q][c] -= f * a[p][c];
    }
  }
  std::vector<double> h(fixed);
  h.resize(count);
  for (size_t p = free; p-- > 0;) {
    double v = a[p][free];
    for (size_t q = p + 1; q < free; ++q) v -= a[p][q] * h[fixed.size() + q];
    h[fixed.size() + p] = v / a[p][p];
  }
  return h;
}

// The seven sections of a rate. A pair's sources reach their own ear through the E stage over
// (sum + difference) / 2 plus their dry stage, and the other ear through the E stage over
// (sum − difference) / 2; the centre reaches both through the E stage over section 1 plus its dry
// stage. Each section is fitted so that these equal `scale` times the heads, reshaped per grid
// frequency by `shape`.
using Sections = std::array<std::vector<double>, 7>;

Sections DesignSections(const SectionTargets& t, const RateSetup& s, double scale, const std::vector<double>& shape,
                        const std::vector<double>& fixedCentre) {
  Sections sections;
  std::vector<std::complex<double>> target(t.grid.size());
  for (size_t j = 0; j < t.grid.size(); ++j) target[j] = scale * shape[j] * t.centre[j] - t.dry[0][j];
  sections[0] = FitSection(t, target, static_cast<size_t>(s.sections[0]), fixedCentre);
  for (size_t p = 0; p < 3; ++p) {
    for (int sign : {1, -1}) {
      for (size_t j = 0; j < t.grid.size(); ++j)
        target[j] = scale * shape[j] * (t.ipsi[p][j] + static_cast<double>(sign) * t.contra[p][j]) - t.dry[p + 1][j];
      const size_t i = 1 + 2 * p + (sign > 0 ? 0 : 1);
      sections[i] = FitSection(t, target, static_cast<size_t>(s.sections[i]), {});
    }
  }
  return sections;
}

// Early-tap gains of a rate: the given ones, and for the open ones the given first tap's shape
// scaled to each tap's total gain at 44.1 kHz (which equals the 48 kHz total); 88.2 kHz takes the
// 96 kHz shape.
void TapGainsOf(const RateSetup& s, double g[4][4]) {
  double tapSum[4];
  for (int k = 0; k < 4; ++k) tapSum[k] = kTapGains441[k][0] + kTapGains441[k][1];
  for (int k = 0; k < 4; ++k) {
    for (int j = 0; j < s.tapGains; ++j) {
      switch (s.rate) {
        case 44100: g[k][j] = kTapGains441[k][j]; break;
        case 48000: g[k][j] = kTapGains48[k]; break;
        case 32000: g[k][j] = k == 0 ? kTap1Gains32[j] : kTap1Gains32[j] * tapSum[k] / tapSum[0]; break;
        default: g[k][j] = k == 0 && s.rate == 96000 ? kTap1Gains96[j] : kTap1Gains96[j] * tapSum[k] / tapSum[0]; break;
      }
    }
  }
}

// The 5.1 responses (6 channels × 2 ears) of the effect with the given sections.
PinkFigures EffectFigures(const std::vector<ChannelResponse>& channels, const Sections& sections, double rate) {
  std::vector<double> s[7];
  for (size_t i = 0; i < 7; ++i) s[i] = sections[i];
  std::vector<Vec> responses;
  for (const auto& c : channels) {
    Vec ears[2];
    AddSections(c, s, ears);
    responses.push_back(std::move(ears[0]));
    responses.push_back(std::move(ears[1]));
  }
  return PinkFiguresOf(responses, rate);
}

void MakeHeadphoneRecords(const Heads& heads, std::vector<float>& blob) {
  const std::vector<double> given(std::begin(kSection1Start441), std::end(kSection1Start441));
  // One scale for every rate: fitted without its given taps, the 44.1 kHz centre section is linear
  // in the scale, and the scale whose fit starts nearest to the given taps is the one they were made at.
  const RateSetup& reference = kRateSetups[1];
  const SectionTargets referenceTargets = TargetsOf(heads, reference.rate);
  const std::vector<double> unshaped(referenceTargets.grid.size(), 1.0);
  const Sections at0 = DesignSections(referenceTargets, reference, 0.0, unshaped, {});
  const Sections at1 = DesignSections(referenceTargets, reference, 1.0, unshaped, {});
  double dot = 0, norm = 0;
  for (size_t k = 0; k < given.size(); ++k) {
    const double slope = at1[0][k] - at0[0][k];
    dot += slope * (given[k] - at0[0][k]);
    norm += slope * slope;
  }
  const double scale = dot / norm;

  for (size_t r = 0; r < L::kHeadphoneRates; ++r) {
    const RateSetup& s = kRateSetups[r];
    double tapGain[4][4] = {};
    TapGainsOf(s, tapGain);
    const SectionTargets targets = TargetsOf(heads, s.rate);
    constexpr size_t kLength = size_t{1} << 15;  // the room's network has rung down by then
    std::vector<ChannelResponse> channels;
    for (uint32_t c = 0; c < 6; ++c) channels.push_back(SimulateChannel(s, tapGain, 6, c, kLength));
    // Flat to pink noise: the heads' common shape takes the 5.1 response's deviation from its mean
    // per band (interpolated between the band centres), and the sections are fitted again.
    std::vector<double> correctionDb;
    std::vector<double> shape(targets.grid.size(), 1.0);
    Sections sections;
    for (int round = 0; round < 5; ++round) {
      sections = DesignSections(targets, s, scale, shape, s.rate == 44100 ? given : std::vector<double>{});
      const PinkFigures figures = EffectFigures(channels, sections, s.rate);
      double mean = 0;
      for (double v : figures.bands) mean += v / static_cast<double>(figures.bands.size());
      correctionDb.resize(figures.bands.size(), 0.0);
      for (size_t b = 0; b < figures.bands.size(); ++b)
        correctionDb[b] = std::clamp(correctionDb[b] - (figures.bands[b] - mean), -9.0, 9.0);
      for (size_t j = 0; j < targets.grid.size(); ++j) {
        const double pos = std::clamp(3 * std::log2(targets.grid[j] / 1000) + 10, 0.0, static_cast<double>(correctionDb.size() - 1));
        const auto i = std::min(static_cast<size_t>(pos), correctionDb.size() - 2);
        shape[j] = std::pow(10.0, (correctionDb[i] + (pos - static_cast<double>(i)) * (correctionDb[i + 1] - correctionDb[i])) / 20);
      }
    }

    std::vector<double> rec;
    for (int k = 0; k < 4; ++k) {
      rec.push_back(s.taps[k]);
      for (int j = 0; j < s.tapGains; ++j) rec.push_back(tapGain[k][j]);
    }
    const std::vector<double> F = FactorsOf(s);
    rec.insert(rec.end(), F.begin(), F.end());
    for (size_t i = 0; i < 7; ++i) {
      rec.push_back(s.sections[i]);
      rec.insert(rec.end(), sections[i].begin(), sections[i].end());
    }
    rec.insert(rec.end(), std::begin(kEarLeft), std::end(kEarLeft));
    rec.insert(rec.end(), std::begin(kEarRight), std::end(kEarRight));
    rec.insert(rec.end(), std::begin(kOutputStage), std::end(kOutputStage));
    rec.insert(rec.end(), std::begin(kOutputStage), std::end(kOutputStage));
    for (int k = 0; k < 4; ++k) {
      rec.insert(rec.end(), std::begin(kFeedback[k]), std::end(kFeedback[k]));
      rec.push_back(s.taps[k] + s.tapGains);
    }
    if (rec.size() > L::kHeadphoneRecordFloats[r]) {
      std::fprintf(stderr, "ktlgen: record for %u Hz has %zu floats\n", s.rate, rec.size());
      std::exit(1);
    }
    float* out = blob.data() + L::kRecordOffset + L::RecordOffsetWithin(r);
    for (size_t i = 0; i < rec.size(); ++i) out[i] = static_cast<float>(rec[i]);
  }
}

// ---- rate converters of the software DSP chain ---------------------------------------------------

// Symmetric low-pass with unit DC gain: windowed sinc of `taps` taps, cutoff in cycles per sample.
Vec LowPass(size_t taps, double cutoff, double beta) {
  Vec h(taps);
  const double centre = (static_cast<double>(taps) - 1) / 2;
  double sum = 0;
  for (size_t n = 0; n < taps; ++n) {
    const double t = static_cast<double>(n) - centre;
    h[n] = 2 * cutoff * Sinc(2 * cutoff * t) * Kaiser(t, centre + 1, beta);
    sum += h[n];
  }
  for (double& v : h) v /= sum;
  return h;
}

void MakeRateConverters(std::vector<float>& blob) {
  // Factor 2: the cutoff is tuned (bisection) so that the two centre taps meet the driver's value.
  double lo = 0.2, hi = 0.3;
  for (int i = 0; i < 60; ++i) {
    double mid = (lo + hi) / 2;
    (LowPass(L::kSrc2Taps, mid, 8.0)[L::kSrc2Taps / 2] < L::kSrc2CentreTap ? lo : hi) = mid;
  }
  Vec h2 = LowPass(L::kSrc2Taps, (lo + hi) / 2, 8.0);
  for (size_t n = 0; n < L::kSrc2Taps; ++n) blob[L::kSrc2Offset + n] = static_cast<float>(h2[n]);
  blob[L::kSrc2Offset + L::kSrc2Taps / 2 - 1] = blob[L::kSrc2Offset + L::kSrc2Taps / 2] = L::kSrc2CentreTap;

  Vec h4 = LowPass(L::kSrc4Taps, 0.125, 8.0);
  for (size_t n = 0; n < L::kSrc4Taps; ++n) blob[L::kSrc4Offset + n] = static_cast<float>(h4[n]);

  // 44.1 → 48 kHz: a Nyquist filter at 160 × 44.1 kHz with zeros every 160 samples, so phase 0 is
  // the unit impulse at tap 10; phase p, tap k is prototype sample 160 k + p.
  const double upCentre = static_cast<double>(L::kSrcUpPhases * L::kSrcUpImpulseTap);
  const double upHalf = static_cast<double>(L::kSrcUpPhases * L::kSrcUpTaps) / 2;
  for (size_t p = 0; p < L::kSrcUpPhases; ++p) {
    for (size_t k = 0; k < L::kSrcUpTaps; ++k) {
      const double t = static_cast<double>(L::kSrcUpPhases * k + p) - upCentre;
      // Phase 0 is exact: the prototype's zeros fall on every 160th sample.
      const double v = p == 0 ? (k == L::kSrcUpImpulseTap ? 1.0 : 0.0)
                              : Sinc(t / static_cast<double>(L::kSrcUpPhases)) * Kaiser(t, upHalf, 4.0);
      blob[L::kSrcUpOffset + p * L::kSrcUpTaps + k] = static_cast<float>(v);
    }
  }
  // 48 → 44.1 kHz: low-pass at 147 × 48 kHz with phase 0's tap 11 at the centre; the cutoff is the
  // one whose centre value is the driver's peak, just above 22.05 kHz.
  const double cutoff = L::kSrcDownPeak / (2.0 * static_cast<double>(L::kSrcDownPhases));
  const double downCentre = static_cast<double>(L::kSrcDownPhases * L::kSrcDownPeakTap);
  for (size_t p = 0; p < L::kSrcDownPhases; ++p) {
    for (size_t k = 0; k < L::kSrcDownTaps; ++k) {
      const double t = static_cast<double>(L::kSrcDownPhases * k + p) - downCentre;
      const double v = static_cast<double>(L::kSrcDownPhases) * 2 * cutoff * Sinc(2 * cutoff * t) * Kaiser(t, downCentre, 4.0);
      blob[L::kSrcDownOffset + p * L::kSrcDownTaps + k] = static_cast<float>(v);
    }
  }
  blob[L::kSrcDownOffset + L::kSrcDownPeakTap] = L::kSrcDownPeak;
}

// ---- output --------------------------------------------------------------------------------------

uint64_t Fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr char kUsage[] = "usage: ktlgen <sofa file> <blob out> <source out> [expected hash]\n";
  if (qm::win::HelpAsked(argc, argv)) return qm::win::PrintHelp(kUsage);
  if (argc < 4 || argc > 5) return qm::win::UsageError(kUsage);
  Heads heads;
  if (!heads.Load(argv[1])) return 1;
  std::vector<float> blob(L::kTotalFloats, 0.0f);
  MakeSurround(heads, blob);
  MakeCrosstalk(heads, blob);
  MakeHeadphoneRecords(heads, blob);
  MakeRateConverters(blob);

  std::vector<uint8_t> bytes(blob.size() * 4);
  for (size_t i = 0; i < blob.size(); ++i) {
    uint32_t u;
    std::memcpy(&u, &blob[i], 4);
    for (int b = 0; b < 4; ++b) bytes[4 * i + static_cast<size_t>(b)] = static_cast<uint8_t>(u >> (8 * b));
  }
  const uint64_t hash = Fnv1a(bytes);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016" PRIx64, hash);
  if (argc > 4 && std::string(argv[4]) != hex) {
    std::fprintf(stderr, "ktlgen: table hash %s differs from the recorded %s (see tools/ktlgen/README.md)\n", hex, argv[4]);
    return 1;
  }
  FILE* f = std::fopen(argv[2], "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "ktlgen: cannot write %s\n", argv[2]);
    return 1;
  }
  FILE* s = std::fopen(argv[3], "w");
  if (!s) {
    std::fprintf(stderr, "ktlgen: cannot write %s\n", argv[3]);
    return 1;
  }
  std::fprintf(s,
               "// Generated by tools/ktlgen (table hash %s): links the coefficient blob into the driver.\n"
               "#include <cstddef>\n"
               "asm(\".section .rodata\\n.balign 64\\n.globl qm_ktl_table_blob\\nqm_ktl_table_blob:\\n"
               ".incbin \\\"%s\\\"\\n.globl qm_ktl_table_blob_end\\nqm_ktl_table_blob_end:\\n.previous\\n\");\n",
               hex, argv[2]);
  std::fclose(s);
  std::printf("ktlgen: %zu floats, hash %s\n", blob.size(), hex);
  return 0;
}
