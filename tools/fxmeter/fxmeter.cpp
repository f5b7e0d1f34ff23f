// fxmeter [seconds] [dBFS]: measures the headphone effects on generated signals at each rate and
// prints their 1/3-octave responses, levels against the bypass down-mix, left/right balance,
// latency, clipped samples, the room tails' balance and the rate converters' response.
// Defaults: 10 s of pink noise at −16 dBFS RMS per channel.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "driver/common/KTL/KtlTableLayout.h"
#include "platform/win/usage.h"
#include "tools/fxmeter/fx_measure.h"

namespace {

using namespace qm::fxmeter;
namespace L = qm::ktl::layout;

// The same usage text serves both the help output and the error return for bad arguments.
constexpr char kUsage[] = "usage: fxmeter [seconds > 0] [dBFS <= 0]\n";

// A whole argument as a number, or the fallback when it is absent.
bool ParseNumber(int argc, char** argv, int index, double fallback, double* value) {
  // A missing argument is not an error: the fallback is taken, so "fxmeter" alone runs 10 s at −16
  // dBFS.
  if (index >= argc) {
    *value = fallback;
    return true;
  }
  char* end = nullptr;
  *value = std::strtod(argv[index], &end);
  // The argument is accepted only if strtod consumed at least one character and the whole string,
  // and the result is finite. So "10s" fails on the trailing 's', and "inf" or "nan" fail the
  // finiteness check.
  return end != argv[index] && *end == '\0' && std::isfinite(*value);
}

// Anything other than 2 or 6 channels is labelled 7.1; the callers here pass only 2, 6 or 8.
const char* Layout(uint16_t channels) { return channels == 2 ? "2.0" : channels == 6 ? "5.1" : "7.1"; }

void PrintBands(const char* label, const Bands& bands) {
  double mean = 0;
  // Each level is divided as it is summed. An empty band list leaves the loop unrun, so nothing is
  // divided by zero.
  for (const auto& b : bands) mean += b.level / static_cast<double>(bands.size());
  std::printf("  %-22s", label);
  // Levels are printed against their own mean, so a flat response prints +0.0 in every column.
  for (const auto& b : bands) std::printf(" %+5.1f", b.level - mean);
  std::printf("\n");
}

void PrintBandHeader(const Bands& bands) {
  std::printf("  %-22s", "Hz");
  for (const auto& b : bands) {
    // Centres of 1 kHz and above print in kHz, e.g. 1260 Hz as " 1.3k", keeping each column six
    // characters wide like the band values.
    if (b.centre >= 1000)
      std::printf(" %4.1fk", b.centre / 1000);
    else
      std::printf(" %5.0f", b.centre);
  }
  std::printf("\n");
}

void PrintFigures(const std::string& label, const Figures& f) {
  // Columns follow the `columns` header. The limiter gain is printed in dB: gain 1 gives +0.0,
  // gain 0.5 about −6.0.
  std::printf("  %-22s %6.1f %+7.1f %+6.2f %8zu %8zu %+8.1f\n", label.c_str(), f.deviation, f.levelVsBypass, f.balance,
              f.latency, f.clipped, 20 * std::log10(f.limiterGain));
}

}  // namespace

int main(int argc, char** argv) {
  if (qm::win::HelpAsked(argc, argv)) return qm::win::PrintHelp(kUsage);
  double seconds = 0, level = 0;
  // Each parse runs only if the previous checks passed. The range checks apply to parsed or
  // fallback values alike.
  if (argc > 3 || !ParseNumber(argc, argv, 1, 10.0, &seconds) || !ParseNumber(argc, argv, 2, -16.0, &level) ||
      seconds <= 0 || level > 0)
    return qm::win::UsageError(kUsage);
  std::printf("Pink noise: %.1f s at %.1f dBFS RMS per channel. Responses: 1/3-octave bands to uncorrelated pink\n"
              "noise on every input (from impulse responses), dB against their mean, 100 Hz to 16 kHz.\n\n",
              seconds, level);

  const char* columns = "deviation  level  balance  latency  clipped  limiter";
  std::printf("Virtual surround, headphone mode (room, angle index 3, flag)\n  %-22s %s\n", "", columns);
  // Every rate, layout and room combination runs a full measurement over `seconds` of noise.
  for (uint32_t rate : {44100u, 48000u, 88200u, 96000u, 32000u}) {
    for (uint16_t channels : {2, 6, 8}) {
      for (int room : {0, 1, 2}) {
        SurroundSetup s;
        s.rate = rate;
        s.channels = channels;
        s.room = room;
        const Figures f = MeasureSurround(s, seconds, level);
        PrintFigures(std::to_string(rate) + " " + Layout(channels) + " room " + std::to_string(room), f);
      }
    }
  }
  std::printf("\n1/3-octave responses, 48000 Hz\n");
  for (int room : {0, 1, 2}) {
    for (int flag : {0, 1}) {
      SurroundSetup s;
      s.room = room;
      s.flag = flag;
      // One second of noise is enough here because only the response, taken from impulse
      // responses, is printed.
      const Figures f = MeasureSurround(s, 1.0, level);
      // The band header is printed once, from the first setup; all rows share the 48 kHz band
      // centres.
      if (room == 0 && flag == 0) PrintBandHeader(f.response);
      PrintBands(("5.1 room " + std::to_string(room) + " flag " + std::to_string(flag)).c_str(), f.response);
    }
  }

  std::printf("\nHeadphone effect\n  %-22s %s\n", "", columns);
  std::vector<std::pair<std::string, Bands>> responses;
  for (uint32_t rate : L::kHeadphoneSampleRates) {
    for (uint16_t channels : {6, 8}) {
      const Figures f = MeasureHeadphoneEffect(rate, channels, seconds, level);
      const std::string label = std::to_string(rate) + " " + Layout(channels);
      PrintFigures(label, f);
      // Only the 5.1 responses are kept for the band table below.
      if (channels == 6) responses.emplace_back(label, f.response);
    }
  }
  std::printf("\n1/3-octave responses\n");
  // The header comes from the first kept response, so at least one headphone rate is required.
  PrintBandHeader(responses.front().second);
  for (const auto& [label, bands] : responses) PrintBands(label.c_str(), bands);

  std::printf("\nRoom tails: left against right per octave band, dB\n");
  for (size_t set = 0; set < L::kTailSets; ++set) {
    const Bands b = TailBalance(set);
    if (set == 0) {
      std::printf("  %-22s", "Hz");
      // Column centres come from set 0's bands.
      for (const auto& band : b) std::printf(" %6.0f", band.centre);
      std::printf("\n");
    }
    std::printf("  %-22s", ("set " + std::to_string(set) + " (" + std::to_string(L::kTailLength[set]) + " taps)").c_str());
    for (const auto& band : b) std::printf(" %+6.2f", band.level);
    std::printf("\n");
  }

  std::printf("\nSurround rate converters (stream -> processing -> stream), stepped sines\n");
  std::printf("  %-22s %8s %8s %8s %8s %8s\n", "", "10 kHz", "12 kHz", "16 kHz", "20 kHz", "latency");
  for (uint32_t rate : {48000u, 96000u, 88200u, 32000u, 22050u}) {
    std::printf("  %-22s", std::to_string(rate).c_str());
    for (double f : {10000.0, 12000.0, 16000.0, 20000.0}) {
      // A sine at or above the stream's Nyquist frequency is skipped. At 22050 Hz the limit is
      // 11025 Hz, so only the 10 kHz column is measured.
      if (f < rate / 2.0)
        std::printf(" %+8.2f", ConverterResponseDb(rate, f));
      else
        std::printf(" %8s", "-");
    }
    // Latency is measured at every rate, including those with skipped sine columns.
    std::printf(" %8zu\n", ConverterLatency(rate));
  }
  return 0;
}
