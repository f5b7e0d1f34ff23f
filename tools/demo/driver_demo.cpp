/*
 * Exercises the audio driver through drvhost. It writes a tone of 24000 stereo frames (96000
 * bytes) to a WAV file, plays it once unchanged and once with volume at -6 dB, then runs the
 * headset with effect switches. Each run is a Child on one Timeline and passes when drvhost exits
 * 0. The two received files are then read back and compared sample by sample with the input times
 * the expected gain, after the leading silence. The result is 1 if any run or comparison failed.
 */
#include "tools/demo/driver_demo.h"

#include <cmath>
#include <cstring>
#include <filesystem>

#include "platform/portcls/wave_io.h"
#include "tools/demo/demo_process.h"

namespace qm::demo {
namespace {

namespace fs = std::filesystem;

// Reads the sample at the given index; memcpy avoids an unaligned load. Callers keep (index + 1) *
// 2 within data.size().
int16_t Sample(const std::vector<uint8_t>& data, size_t index) {
  int16_t value;
  std::memcpy(&value, data.data() + index * 2, 2);
  return value;
}

// Where the input's first sound lies in what the device received (the input starts with a zero
// frame), and how far every later sample is from the input times gain; -1 when nothing was heard.
double Compare(const std::vector<uint8_t>& input, const std::vector<uint8_t>& received, double gain, size_t* lead) {
  // Counts 16-bit samples. The input's first frame is zero, so its first non-zero sample is two
  // samples (one stereo frame) past where the input starts.
  const size_t samples = received.size() / 2;
  size_t first = 0;
  while (first < samples && Sample(received, first) == 0) ++first;
  // first < 2 leaves no room for that zero frame, and first == samples means everything was
  // silent; both give -1.
  if (first < 2 || first == samples) return -1;
  *lead = (first - 2) / 2;  // frames of silence before the input's first frame
  // For example, first = 10 gives start 8 and lead (10 - 2) / 2 = 4 frames.
  const size_t start = first - 2;
  double worst = 0;
  for (size_t i = 0; i < input.size() / 2; ++i) {
    // A received file too short to hold the whole input also gives -1.
    if (start + i >= samples) return -1;
    // worst is the largest absolute difference, in sample steps, between the received sample and
    // the input sample times gain.
    worst = std::max(worst, std::fabs(Sample(received, start + i) - Sample(input, i) * gain));
  }
  return worst;
}

// drvhost's path becomes argv[0], which Child passes to posix_spawn. After two minutes the host is
// sent SIGTERM, and the run passes only if drvhost exits 0.
bool Run(Timeline& timeline, const std::string& drvhost, std::vector<std::string> args) {
  args.insert(args.begin(), drvhost);
  Child host(timeline, "drvhost", args);
  return host.started() && host.Wait(std::chrono::seconds(120)) == 0;
}

// The Q1B1 headset: an eight-channel tone with the headphone and virtual-surround effects switched
// at set times through the topology filter; the stereo the headset received is written out.
bool RunHeadsetDemo(Timeline& timeline, const std::string& drvhost, const std::string& scratch) {
  const std::string tone = scratch + "/headset-tone-48k-16bit-8ch.wav";
  const std::string received = scratch + "/headset-received-stereo.wav";
  timeline.Heading("The Q1B1 headset: eight channels in, effects switched on and off, stereo out");
  // The effect switches are passed as time=effect pairs, with --check added to the host's own run.
  const bool ok = Run(timeline, drvhost,
                      {"--headset", "--tone", "2000", "--tone-file", tone, "--out", received, "--effects",
                       "0=off,400=headphone,800=surround,1200=both,1600=off", "--check"});
  timeline.Flush();
  std::printf("The headset's input is %s, what it received %s\n", tone.c_str(), received.c_str());
  return ok;
}

}  // namespace

int RunDriverDemo(const std::string& drvhost, const std::string& scratch) {
  Timeline timeline;
  std::error_code ec;
  fs::create_directories(scratch, ec);
  const std::string in = scratch + "/tone-48k-16bit-stereo.wav";
  const std::string out = scratch + "/received.wav";
  const std::string halved = scratch + "/received-minus-6dB.wav";
  const std::string recorded = scratch + "/microphone.wav";
  const std::string graph = scratch + "/PB8V2.dot";
  const WAVEFORMATEXTENSIBLE format = qm::portcls::MakeWaveFormat(48000, 16, 2);
  qm::portcls::ToneSource tone(format, 997.0, 0.5, 48000 / 2);
  std::vector<uint8_t> input(48000 / 2 * 4);
  tone.Read(input.data(), static_cast<ULONG>(input.size()));
  std::string error;
  if (!qm::portcls::WriteWavFile(in, format, input, &error)) {
    std::fprintf(stderr, "%s: %s\n", in.c_str(), error.c_str());
    return 1;
  }

  timeline.Heading("The driver on the fake headset: filters, graph, playback and recording");
  bool ok = Run(timeline, drvhost, {"--play", in, "--out", out, "--record", recorded, "--dot", graph});
  timeline.Heading("The same playback with every volume node at -6 dB");
  // The call comes before && ok, so each run still happens after an earlier one failed.
  ok = Run(timeline, drvhost, {"--play", in, "--out", halved, "--volume", "-6"}) && ok;
  timeline.Flush();
  ok = RunHeadsetDemo(timeline, drvhost, scratch) && ok;

  int result = ok ? 0 : 1;
  const struct {
    const std::string* file;
    double gain;
    double tolerance;  // in sample steps: the level and the conversion round
  } checks[] = {{&out, 1.0, 0.0}, {&halved, std::pow(10.0, -6.0 / 20.0), 1.5}};
  for (const auto& check : checks) {
    qm::portcls::WaveData received;
    size_t lead = 0;
    // A file that cannot be read gives worst = -1, which is printed as WRONG.
    const double worst = qm::portcls::ReadWavFile(*check.file, &received, &error)
                             ? Compare(input, received.data, check.gain, &lead)
                             : -1;
    const bool held = worst >= 0 && worst <= check.tolerance;
    std::printf("%s: %zu bytes, %zu frames of silence first, then the input times %.4f: largest difference %.2f (%s)\n",
                check.file->c_str(), received.data.size(), lead, check.gain, worst, held ? "as expected" : "WRONG");
    if (!held) result = 1;
  }
  std::printf("The graph is in %s; the files stay in %s\n", graph.c_str(), scratch.c_str());
  return result;
}

}  // namespace qm::demo
