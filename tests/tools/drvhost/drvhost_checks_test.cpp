// drvhost's own checks and files as a process: the headset check judges clipping by flat tops at the
// headphone effect's clamp, the output files replace WAV files only, and the speed line names the
// speed the device runs at.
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

// 300 ms of eight 16-bit channels at 48 kHz: a 1 kHz sine of the amplitude on the channels marked.
std::string EightChannelSine(double amplitude, const std::vector<bool>& on) {
  constexpr size_t kFrames = 48000 * 3 / 10;
  std::vector<uint8_t> data(kFrames * 16);
  for (size_t n = 0; n < kFrames; ++n)
    for (size_t c = 0; c < 8; ++c) {
      const auto v = static_cast<int16_t>(on[c] ? std::lround(amplitude * std::sin(2 * M_PI * 1000.0 * n / 48000)) : 0);
      std::memcpy(&data[n * 16 + c * 2], &v, 2);
    }
  WAVEFORMATEXTENSIBLE format = qm::portcls::MakeWaveFormat(48000, 16, 8);
  format.dwChannelMask = 0x63F;  // FL, FR, FC, LFE, BL, BR, SL, SR: the headset's order
  const std::vector<uint8_t> wav = qm::portcls::BuildWav(format, data);
  return std::string(wav.begin(), wav.end());
}

// The number on the report's line that starts with the label, or -1.
long Figure(const std::string& out, const std::string& label) {
  const size_t at = out.find("\n" + label);
  return at == std::string::npos ? -1 : std::atol(out.c_str() + at + 1 + label.size());
}

TEST(DrvhostChecks, TheHeadsetCheckCountsFlatTopsAtTheEffectsClampAsClipping) {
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
      // The plain down-mix at the limiter's own full scale: peaks touch the ends one sample at a time.
      {"front pair at full scale, effects off", EightChannelSine(32767, frontPair), "0=off", false},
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
