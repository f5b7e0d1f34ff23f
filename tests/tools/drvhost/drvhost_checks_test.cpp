// drvhost's own checks and files as a process: the headset check judges clipping by runs at the
// headphone effect's clamp that the input did not bring, the output files replace WAV files only, and
// the speed line names the speed the device runs at.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/portcls/wave_io.h"
#include "tests/support/test_support.h"
#include "tests/tools/common/run_program.h"

namespace {

using qm::tools_test::Outcome;
using qm::tools_test::RunProgram;

// Eight 16-bit channels at 48 kHz as a WAV file.
std::string EightChannelWav(const std::vector<uint8_t>& data) {
  WAVEFORMATEXTENSIBLE format = qm::portcls::MakeWaveFormat(48000, 16, 8);
  format.dwChannelMask = 0x63F;  // FL, FR, FC, LFE, BL, BR, SL, SR: the headset's order
  const std::vector<uint8_t> wav = qm::portcls::BuildWav(format, data);
  return std::string(wav.begin(), wav.end());
}

// Milliseconds of a sine of the frequency and amplitude on the channels marked.
std::string EightChannelSine(double amplitude, const std::vector<bool>& on, double hz = 1000.0, size_t ms = 300) {
  const size_t frames = ms * 48;
  std::vector<uint8_t> data(frames * 16);
  for (size_t n = 0; n < frames; ++n)
    for (size_t c = 0; c < 8; ++c) {
      const auto v = static_cast<int16_t>(on[c] ? std::lround(amplitude * std::sin(2 * M_PI * hz * n / 48000)) : 0);
      std::memcpy(&data[n * 16 + c * 2], &v, 2);
    }
  return EightChannelWav(data);
}

// 100 ms of full-scale white noise on every channel (broadband: what clips comes in runs of two or
// three).
std::string EightChannelNoise() {
  std::vector<uint8_t> data(size_t{48} * 100 * 16);
  uint32_t state = 2024;
  for (uint8_t& b : data) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(state >> 24);
  }
  return EightChannelWav(data);
}

// The number on the report's line that starts with the label, or -1.
long Figure(const std::string& out, const std::string& label) {
  const size_t at = out.find("\n" + label);
  return at == std::string::npos ? -1 : std::atol(out.c_str() + at + 1 + label.size());
}

TEST(DrvhostChecks, TheHeadsetCheckCountsRunsAtTheEffectsClampAsClipping) {
  struct Case {
    const char* name;
    std::string wav;
    const char* effects;
    bool clips;
  };
  const std::vector<bool> all(8, true);
  const std::vector<bool> frontPair = {true, true, false, false, false, false, false, false};
  const Case cases[] = {
      // Eight channels in phase just below full scale: the headphone effect's sum clamps flat.
      {"in phase at -0.09 dBFS, headphone effect", EightChannelSine(32767 * std::pow(10, -0.09 / 20), all),
       "0=headphone", true},
      // The plain down-mix at the limiter's own full scale: a slow sine's peaks sit at the ends for a
      // few samples, as they came.
      {"front pair at full scale at 40 Hz, effects off", EightChannelSine(32767, frontPair, 40.0, 100), "0=off",
       false},
      // Broadband sound at full scale: the headphone effect's sum clamps in runs of two or three.
      {"noise at full scale, headphone effect", EightChannelNoise(), "0=headphone", true},
  };
  qm::test::TempDir folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = folder.Write("input.wav", c.wav).string();
    const Outcome o =
        RunProgram(QM_DRVHOST, {"--headset", "--play", file, "--effects", c.effects, "--check"}, folder.path());
    ASSERT_TRUE(o.ended) << o.out << o.err;
    const long clipped = Figure(o.out, "clipped samples: ");
    ASSERT_GE(clipped, 0) << o.out;
    EXPECT_EQ(clipped > 0, c.clips) << o.out;
    EXPECT_NE(o.out.find(c.clips ? "headset check: FAILED" : "headset check: passed"), std::string::npos) << o.out;
    EXPECT_EQ(o.status, c.clips ? 1 : 0) << o.out << o.err;
  }
}

TEST(DrvhostChecks, OutputFilesReplaceWavFilesOnly) {
  struct Case {
    const char* option;
    std::vector<std::string> run;  // the rest of the command line
  };
  const Case cases[] = {
      {"--out", {"--tone", "50"}},
      {"--record", {"--ms", "50"}},
      {"--tone-file", {"--headset", "--tone", "50"}},
  };
  qm::test::TempDir folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const std::string notes = folder.Write("notes.txt", "not sound\n").string();
    std::vector<std::string> args = c.run;
    args.insert(args.end(), {c.option, notes});
    const Outcome o = RunProgram(QM_DRVHOST, args, folder.path());
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.status, 2) << o.out << o.err;
    EXPECT_NE(o.err.find("notes.txt exists and is not a WAV file"), std::string::npos) << o.err;
    EXPECT_EQ(folder.Read("notes.txt"), "not sound\n");
  }
}

// A dump that names its own speed runs at that speed, whatever --high-speed asked for.
TEST(DrvhostChecks, TheSpeedLineNamesTheSpeedTheDeviceRunsAt) {
  const auto fixtures = qm::test::FixturesDir();
  if (!fixtures) GTEST_SKIP() << "no fixture folder";
  qm::test::TempDir folder;
  const std::string device = (*fixtures / "uac" / "anker_hi-res_audio_0572-1b08_uac1.txt").string();
  const Outcome o =
      RunProgram(QM_DRVHOST, {"--device", device, "--string", "80=Plain", "--high-speed", "--ms", "20"}, folder.path());
  ASSERT_TRUE(o.ended);
  EXPECT_NE(o.out.find("simulated device 0572:1B08 at Full Speed (12Mbps)\n"), std::string::npos) << o.out;
}

}  // namespace
