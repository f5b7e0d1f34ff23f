/*
 * Writes a quarter second of a 997 Hz tone at 48 kHz, 24 bits, stereo into the scratch folder. It
 * then runs drvhost with --check for each device whose descriptor file exists, and afterwards
 * compares each received WAV file with the input frame by frame. ShowDifferences aligns the two by
 * their first nonzero frame, so the device's leading silence is skipped. Any failed run or
 * comparison makes the result 1.
 */
#include "tools/demo/usb_demo.h"

#include <filesystem>

#include "platform/portcls/wave_io.h"
#include "tools/demo/demo_process.h"

namespace qm::demo {
namespace {

namespace fs = std::filesystem;

// The first frame of data that is not silence, or the frame count.
size_t FirstSound(const std::vector<uint8_t>& data, size_t block) {
  // Any nonzero byte counts as sound, and its index divided by the block gives its frame: byte 13
  // with 6-byte frames is frame 2.
  for (size_t at = 0; at < data.size(); ++at)
    if (data[at]) return at / block;
  return data.size() / block;
}

// Where the received file's sound starts and where it first differs from the input from there on.
void ShowDifferences(const std::string& file, const qm::portcls::WaveData& input, bool* ok) {
  qm::portcls::WaveData received;
  std::string error;
  if (!qm::portcls::ReadWavFile(file, &received, &error)) {
    std::printf("%s: %s\n", file.c_str(), error.c_str());
    *ok = false;
    return;
  }
  // Both files are measured in the input's frames; a received file with another block size is
  // rejected before any comparison.
  const size_t block = input.format.Format.nBlockAlign;
  const size_t frames = input.data.size() / block;
  const size_t inputSound = FirstSound(input.data, block);
  const size_t receivedSound = FirstSound(received.data, block);
  // Also rejected when the received sound starts before the input's, which would make the lead
  // negative, or when it holds no sound at all.
  if (received.format.Format.nBlockAlign != block || receivedSound < inputSound ||
      receivedSound == received.data.size() / block) {
    std::printf("%s: %zu bytes, not the input's format or no sound: WRONG\n", file.c_str(), received.data.size());
    *ok = false;
    return;
  }
  const size_t lead = receivedSound - inputSound;  // frames of silence before the input's first frame
  size_t differing = 0;
  std::string first = "none";
  for (size_t f = 0; f < frames; ++f) {
    const size_t at = (lead + f) * block;
    // A frame that lies beyond the received data counts as differing and is marked not received.
    const bool missing = at + block > received.data.size();
    if (!missing && std::equal(input.data.begin() + f * block, input.data.begin() + (f + 1) * block,
                               received.data.begin() + at))
      continue;
    // Only the first differing frame is named; differing keeps the count of all of them.
    if (!differing++) first = "frame " + std::to_string(f) + (missing ? " (not received)" : "");
  }
  std::printf("%s: %zu bytes, %zu frames of silence, then the input's %zu frames: first difference %s, %zu frames "
              "differ (%s)\n",
              file.c_str(), received.data.size(), lead, frames, first.c_str(), differing,
              differing ? "WRONG" : "bit for bit");
  if (differing) *ok = false;
}

// drvhost's path goes first as argv[0]; true only when it started and exited with 0 within 120
// seconds.
bool RunDrvhost(Timeline& timeline, const std::string& drvhost, std::vector<std::string> args) {
  args.insert(args.begin(), drvhost);
  Child host(timeline, "drvhost", args);
  return host.started() && host.Wait(std::chrono::seconds(120)) == 0;
}

}  // namespace

int RunUsbDemo(const UsbDemoFiles& files, const std::string& scratch) {
  std::error_code ec;
  fs::create_directories(scratch, ec);
  const std::string in = scratch + "/tone-48k-24bit-stereo.wav";
  qm::portcls::WaveData input;
  input.format = qm::portcls::MakeWaveFormat(48000, 24, 2);
  // 48000 / 4 frames is 250 ms; at 6 bytes per 24-bit stereo frame that is 72000 bytes.
  qm::portcls::ToneSource tone(input.format, 997.0, 0.5, 48000 / 4);
  input.data.resize(48000 / 4 * input.format.Format.nBlockAlign);
  tone.Read(input.data.data(), static_cast<ULONG>(input.data.size()));
  std::string error;
  if (!qm::portcls::WriteWavFile(in, input.format, input.data, &error)) {
    std::fprintf(stderr, "%s: %s\n", in.c_str(), error.c_str());
    return 1;
  }

  // A real class 1.0 adapter (its playback runs through a mixer); the identification string the
  // driver asks of the chip is supplied, since the dump has none.
  struct Run {
    const char* heading;
    std::string descriptors;
    std::vector<std::string> options;
    std::string received;
  };
  const std::vector<Run> runs = {
      {"The driver on a real audio class 1.0 device (0572:1B08, full speed): playback and its microphone",
       files.fixtures + "/uac/anker_hi-res_audio_0572-1b08_uac1.txt",
       {"--string", "80=Plain", "--record", scratch + "/class1-microphone.wav"},
       scratch + "/class1-received.wav"},
      {"The driver on a high-speed audio class 2.0 device steered by its explicit feedback (crystal 200 ppm fast)",
       files.devices + "/small_uac2_async_hs.hex",
       {"--high-speed", "--ppm", "200"},
       scratch + "/class2-high-speed-received.wav"},
  };
  Timeline timeline;
  bool ok = true;
  std::vector<std::string> played;
  for (const Run& run : runs) {
    timeline.Heading(run.heading);
    if (!fs::exists(run.descriptors)) {
      timeline.Flush();
      std::printf("%s is absent: skipped\n", run.descriptors.c_str());
      continue;
    }
    std::vector<std::string> args = {"--device", run.descriptors, "--play", in, "--out", run.received, "--check"};
    args.insert(args.end(), run.options.begin(), run.options.end());
    // The run comes before the && so that an earlier failure does not skip the later runs.
    ok = RunDrvhost(timeline, files.drvhost, args) && ok;
    // Only runs that were started are compared later; an absent descriptor file is skipped without
    // failing.
    played.push_back(run.received);
  }
  timeline.Flush();
  std::printf("\n");
  for (const std::string& file : played) ShowDifferences(file, input, &ok);
  std::printf("The WAV files stay in %s\n", scratch.c_str());
  return ok ? 0 : 1;
}

}  // namespace qm::demo
