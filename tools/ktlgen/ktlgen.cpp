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
    for (size_t i = 0; i < n; i += len) {
      for (size_t k = 0; k < len / 2; ++k) {
        std::complex<double> w(std::cos(angle * static_cast<double>(k)), std::sin(angle * static_cast<double>(k)));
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
    // Unit energy for the frontal left ear, so a virtual speaker plays at about the level of the source.
    scale_ = 1.0;
    Hrir front = Nearest(0, 0);
    scale_ = 1.0 / std::sqrt(Energy(front.left));
    return true;
  }
  ~Heads() {
    if (hrtf_) mysofa_free(hrtf_);
  }

  // The measurement nearest to the direction (degrees; azimuth counter-clockwise, so left is positive).
  Hrir Nearest(double azimuth, double elevation) const {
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
    const size_t n = hrtf_->N;
    const float* ir = hrtf_->DataIR.values + best * 2 * n;
    Hrir h{Vec(n), Vec(n)};
    for (size_t i = 0; i < n; ++i) {
      h.left[i] = ir[i] * scale_;
      h.right[i] = ir[n + i] * scale_;
    }
    return h;
  }

 private:
  MYSOFA_HRTF* hrtf_ = nullptr;
  double scale_ = 1.0;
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
  double tailEnergy;   // tail energy relative to the direct sound of one speaker
};

// Room index 0, 1, 2 = room code 3 (large), 2 (medium), 1 (small).
const Room kRoomSet[L::kRooms] = {
    {9.0, 7.0, 3.5, 2.0, 0.70, {0.55, 0.70, 0.45}, 0.60},
    {6.0, 4.5, 3.0, 1.6, 0.65, {0.30, 0.45, 0.40}, 0.40},
    {4.0, 3.5, 2.6, 1.2, 0.55, {0.18, 0.22, 0.35}, 0.25},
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

// The convolution doubles its output (overlap-save halves times 2), so heads and tails are stored at half.
constexpr double kConvolutionScale = 0.5;

void MakeHeads(const Heads& heads, std::vector<float>& blob) {
  for (size_t room = 0; room < L::kRooms; ++room) {
    for (size_t angle = 0; angle < L::kAngles; ++angle) {
      const Layout layout = LayoutOf(L::kAngleCodes[angle]);
      // Sources: front left, front right, centre, back left, back right.
      const double azimuths[5] = {layout.frontAzimuth, -layout.frontAzimuth, 0, layout.rearAzimuth, -layout.rearAzimuth};
      float* set = blob.data() + L::kHeadOffset + (room * L::kAngles + angle) * L::kHeadSetFloats;
      for (size_t source = 0; source < 5; ++source) {
        Vec left(L::kHeadTaps, 0.0), right(L::kHeadTaps, 0.0);
        SourceFilters(heads, kRoomSet[room], azimuths[source], layout.elevation, left, right);
        for (size_t i = 0; i < L::kHeadTaps; ++i) {
          set[(2 * source) * L::kHeadTaps + i] = static_cast<float>(kConvolutionScale * left[i]);
          set[(2 * source + 1) * L::kHeadTaps + i] = static_cast<float>(kConvolutionScale * right[i]);
        }
      }
    }
  }
}

// A late-reverberation tail: seeded noise in two bands (split at about 3 kHz) whose highs die away
// twice as fast, continuing the decay from the end of the head filters and fading out at the end.
Vec MakeTail(size_t length, double rt60, double energy, uint32_t seed) {
  Noise noise(seed);
  Vec tail(length);
  const double coefficient = std::exp(-2 * kPi * 3000.0 / kHrirRate);
  double low = 0;
  for (size_t i = 0; i < length; ++i) {
    const double t = static_cast<double>(i + L::kHeadTaps) / kHrirRate;
    const double x = noise();
    low = (1 - coefficient) * x + coefficient * low;
    const double high = x - low;
    const double envLow = std::exp(-3 * std::log(10.0) * t / rt60);
    const double envHigh = std::exp(-6 * std::log(10.0) * t / rt60);
    double fade = 1;
    const size_t fadeLength = length / 10;
    if (length - i <= fadeLength) fade = 0.5 - 0.5 * std::cos(kPi * static_cast<double>(length - i) / static_cast<double>(fadeLength));
    tail[i] = (2.0 * low * envLow + high * envHigh) * fade;
  }
  const double scale = std::sqrt(energy / Energy(tail));
  for (double& v : tail) v *= scale;
  return tail;
}

void MakeTails(std::vector<float>& blob) {
  for (size_t set = 0; set < L::kTailSets; ++set) {
    const Room& room = kRoomSet[set / L::kTailColumns];
    const size_t length = L::kTailLength[set];
    float* out = blob.data() + L::kTailOffset + L::TailOffsetWithin(set);
    for (size_t ear = 0; ear < 2; ++ear) {
      Vec tail = MakeTail(length, room.rt60[set % L::kTailColumns], room.tailEnergy, 0x4B544C00u + static_cast<uint32_t>(2 * set + ear));
      for (size_t i = 0; i < length; ++i) out[ear * length + i] = static_cast<float>(kConvolutionScale * tail[i]);
    }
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
    Hrir ipsi = heads.Nearest(angle, 0);      // left speaker to left ear
    Hrir contra = heads.Nearest(-angle, 0);   // right speaker to left ear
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

// Band-limited resampling of a 44.1 kHz response to `rate` (Kaiser-windowed sinc, 32 zero crossings).
Vec Resample(const Vec& x, double rate) {
  const double ratio = rate / kHrirRate;
  const double cutoff = std::min(1.0, ratio) * 0.95;
  const size_t n = static_cast<size_t>(std::ceil(static_cast<double>(x.size()) * ratio));
  Vec y(n, 0.0);
  const double half = 32.0 / cutoff;
  for (size_t m = 0; m < n; ++m) {
    const double t = static_cast<double>(m) / ratio;
    const long lo = std::max(0L, static_cast<long>(std::floor(t - half)));
    const long hi = std::min(static_cast<long>(x.size()) - 1, static_cast<long>(std::ceil(t + half)));
    double acc = 0;
    for (long i = lo; i <= hi; ++i) {
      const double d = t - static_cast<double>(i);
      acc += x[static_cast<size_t>(i)] * cutoff * Sinc(cutoff * d) * Kaiser(d, half, 8.0);
    }
    y[m] = acc;
  }
  return y;
}

// A section's half-rate response: the pair's responses from their common onset, low-passed to a
// quarter of the rate (the sections only see every second sample) and taken at even delays.
std::vector<double> SectionTaps(const Vec& response, size_t onset, int count) {
  Vec smooth(response.size(), 0.0);
  const double half = 8;
  for (size_t m = 0; m < response.size(); ++m) {
    double acc = 0;
    for (long k = -8; k <= 8; ++k) {
      long i = static_cast<long>(m) - k;
      if (i < 0 || i >= static_cast<long>(response.size())) continue;
      acc += response[static_cast<size_t>(i)] * 0.5 * Sinc(0.5 * static_cast<double>(k)) * Kaiser(static_cast<double>(k), half + 1, 5.0);
    }
    smooth[m] = acc;
  }
  std::vector<double> taps(static_cast<size_t>(count), 0.0);
  for (int k = 0; k < count; ++k) {
    size_t i = onset + 2 * static_cast<size_t>(k);
    if (i < smooth.size()) taps[static_cast<size_t>(k)] = smooth[i];
  }
  return taps;
}

size_t OnsetOf(const Vec& a, const Vec& b) {
  double peak = 0;
  for (double v : a) peak = std::max(peak, std::fabs(v));
  for (double v : b) peak = std::max(peak, std::fabs(v));
  size_t i = 0;
  while (i < a.size() && std::fabs(a[i]) < 0.1 * peak && std::fabs(b[i]) < 0.1 * peak) ++i;
  return i > 2 ? i - 2 : 0;
}

// The seven sections' responses at a rate, unscaled: centre; front, side and back pairs as
// sum (ipsilateral + contralateral) and difference.
std::vector<std::vector<double>> DesignSections(const Heads& heads, const RateSetup& setup) {
  std::vector<std::vector<double>> sections;
  const double rate = setup.rate;
  Hrir centre = heads.Nearest(0, 0);
  Vec c(centre.left.size());
  for (size_t i = 0; i < c.size(); ++i) c[i] = 0.5 * (centre.left[i] + centre.right[i]);
  Vec cr = Resample(c, rate);
  sections.push_back(SectionTaps(cr, OnsetOf(cr, cr), setup.sections[0]));
  const double pairs[3] = {30, 90, 135};
  for (int p = 0; p < 3; ++p) {
    Vec ipsi = Resample(heads.Nearest(pairs[p], 0).left, rate);
    Vec contra = Resample(heads.Nearest(-pairs[p], 0).left, rate);
    size_t onset = OnsetOf(ipsi, contra);
    Vec sum(ipsi.size()), diff(ipsi.size());
    for (size_t i = 0; i < ipsi.size(); ++i) {
      sum[i] = ipsi[i] + contra[i];
      diff[i] = ipsi[i] - contra[i];
    }
    sections.push_back(SectionTaps(sum, onset, setup.sections[1 + 2 * p]));
    sections.push_back(SectionTaps(diff, onset, setup.sections[2 + 2 * p]));
  }
  return sections;
}

void MakeHeadphoneRecords(const Heads& heads, std::vector<float>& blob) {
  // One scale for every rate: the 44.1 kHz centre section fitted (least squares) to its given start.
  auto reference = DesignSections(heads, kRateSetups[1]);
  double dot = 0, norm = 0;
  for (int k = 0; k < 4; ++k) {
    dot += reference[0][static_cast<size_t>(k)] * kSection1Start441[k];
    norm += reference[0][static_cast<size_t>(k)] * reference[0][static_cast<size_t>(k)];
  }
  double energyGiven = 0;
  for (double v : kSection1Start441) energyGiven += v * v;
  const double scale = dot > 0 ? dot / norm : std::sqrt(energyGiven / norm);
  // Each tap's gains sum to the same total at every rate; the given rows fix the shape per rate.
  double tapSum[4];
  for (int k = 0; k < 4; ++k) tapSum[k] = kTapGains441[k][0] + kTapGains441[k][1];

  for (size_t r = 0; r < L::kHeadphoneRates; ++r) {
    const RateSetup& s = kRateSetups[r];
    std::vector<double> rec;
    for (int k = 0; k < 4; ++k) {
      rec.push_back(s.taps[k]);
      for (int j = 0; j < s.tapGains; ++j) {
        double g;
        switch (s.rate) {
          case 44100: g = kTapGains441[k][j]; break;
          case 48000: g = kTapGains48[k]; break;
          case 32000: g = kTap1Gains32[j] * tapSum[k] / tapSum[0]; break;
          default: g = kTap1Gains96[j] * tapSum[k] / tapSum[0]; break;  // 96 and 88.2 kHz
        }
        if (s.rate == 32000 && k == 0) g = kTap1Gains32[j];
        if (s.rate == 96000 && k == 0) g = kTap1Gains96[j];
        rec.push_back(g);
      }
    }
    rec.insert(rec.end(), std::begin(kInputMix), std::end(kInputMix));
    rec.insert(rec.end(), std::begin(s.highPass), std::end(s.highPass));
    rec.insert(rec.end(), std::begin(kSourceGains), std::end(kSourceGains));
    rec.insert(rec.end(), std::begin(kSumDiff), std::end(kSumDiff));
    auto sections = DesignSections(heads, s);
    const double rateScale = scale * kHrirRate / s.rate;
    for (int i = 0; i < 7; ++i) {
      rec.push_back(s.sections[i]);
      for (int k = 0; k < s.sections[i]; ++k) {
        double v = sections[static_cast<size_t>(i)][static_cast<size_t>(k)] * rateScale;
        if (s.rate == 44100 && i == 0 && k < 4) v = kSection1Start441[k];
        rec.push_back(v);
      }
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
  if (argc < 4) {
    std::fprintf(stderr, "usage: ktlgen <sofa file> <blob out> <source out> [expected hash]\n");
    return 2;
  }
  Heads heads;
  if (!heads.Load(argv[1])) return 1;
  std::vector<float> blob(L::kTotalFloats, 0.0f);
  MakeHeads(heads, blob);
  MakeTails(blob);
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
