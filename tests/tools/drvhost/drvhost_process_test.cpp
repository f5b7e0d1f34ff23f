// drvhost as a process on a real class 1.0 device's descriptors: WAV files play bit for bit through
// a render pin opened with the file's own format, and a streaming setting whose data endpoint is not
// isochronous is skipped, so the run ends in its own time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/portcls/ks.h"
#include "platform/portcls/wave_io.h"
#include "platform/usb/descriptor_set.h"
#include "tests/support/test_support.h"
#include "tests/tools/common/run_program.h"

namespace {

using qm::tools_test::Outcome;
using qm::tools_test::RunProgram;

constexpr char kAnker[] = "anker_hi-res_audio_0572-1b08_uac1.txt";

// 300 ms of 16-bit stereo noise: no two stretches alike, so only the whole input matches.
std::vector<uint8_t> Noise(ULONG rate) {
  std::vector<uint8_t> data(size_t{rate} * 3 / 10 * 4);
  uint32_t state = 12345;
  for (uint8_t& b : data) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(state >> 24);
  }
  return data;
}

WAVEFORMATEXTENSIBLE Extensible(ULONG rate) {
  WAVEFORMATEXTENSIBLE f = qm::portcls::MakeWaveFormat(rate, 16, 2);
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.cbSize = WAVEFORMATEXTENSIBLE_EXTRA;
  f.Samples.wValidBitsPerSample = 16;
  f.dwChannelMask = 0x3;
  f.SubFormat = WaveSubtype(WAVE_FORMAT_PCM);
  return f;
}

std::string HexOf(const std::vector<uint8_t>& bytes) {
  std::string text;
  char byte[4];
  for (uint8_t b : bytes) {
    std::snprintf(byte, sizeof byte, "%02x ", b);
    text += byte;
  }
  return text + "\n";
}

struct PlayCase {
  const char* name;
  ULONG rate;
  bool extensible;
  const char* pinLine;
};

TEST(DrvhostProcess, WavFilesPlayBitExactThroughAPinOfTheirOwnFormat) {
  const auto fixtures = qm::test::FixturesDir();
  if (!fixtures) GTEST_SKIP() << "no fixture folder";
  const PlayCase cases[] = {
      {"plain 48 kHz", 48000, false, "WAVEFORMATEX, 2 channels, 48000 Hz, 16 bits: 0x00000000"},
      {"extensible 48 kHz", 48000, true, "WAVEFORMATEXTENSIBLE, 2 channels, 48000 Hz, 16 bits: 0x00000000"},
      {"plain 44.1 kHz", 44100, false, "WAVEFORMATEX, 2 channels, 44100 Hz, 16 bits: 0x00000000"},
  };
  qm::test::TempDir folder;
  const std::string device = (*fixtures / "uac" / kAnker).string();
  for (const PlayCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto format = c.extensible ? Extensible(c.rate) : qm::portcls::MakeWaveFormat(c.rate, 16, 2);
    const std::vector<uint8_t> wav = qm::portcls::BuildWav(format, Noise(c.rate));
    const std::string file =
        folder.Write("input.wav", std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size())).string();
    const Outcome o =
        RunProgram(QM_DRVHOST, {"--device", device, "--string", "80=Plain", "--play", file, "--check"}, folder.path());
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find(std::string("render pin SPKOut00Wave: ") + c.pinLine), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("the device received the input unchanged"), std::string::npos) << o.out;
  }
}

// The first playback setting's data endpoint made non-isochronous (bulk, and the attributes 0x18):
// that setting offers no format, the tone plays through the other setting, and the recording is as
// long as asked.
TEST(DrvhostProcess, ASettingWithoutAnIsochronousDataEndpointIsSkipped) {
  const auto fixtures = qm::test::FixturesDir();
  if (!fixtures) GTEST_SKIP() << "no fixture folder";
  const qm::usb::DescriptorLoadResult loaded =
      qm::usb::LoadDescriptorFile(*fixtures / "uac" / kAnker, qm::usb::UsbSpeed::kFull);
  ASSERT_TRUE(loaded.ok) << loaded.error;
  for (uint8_t attributes : {uint8_t{0x02}, uint8_t{0x18}}) {
    SCOPED_TRACE(static_cast<int>(attributes));
    std::vector<uint8_t> configuration = loaded.set.configurations.at(0);
    // Interface 2 (playback), alternate setting 1: its endpoint 0x01, adaptive isochronous (0x09).
    const std::vector<uint8_t> endpoint = {0x09, 0x05, 0x01, 0x09};
    const auto at = std::search(configuration.begin(), configuration.end(), endpoint.begin(), endpoint.end());
    ASSERT_NE(at, configuration.end());
    at[3] = attributes;
    std::vector<uint8_t> bytes = loaded.set.device;
    bytes.insert(bytes.end(), configuration.begin(), configuration.end());
    qm::test::TempDir folder;
    const std::string device = folder.Write("device.hex", HexOf(bytes)).string();
    qm::test::ScopedEnv debug("QUELLMARK_DEBUG", "1");
    const Outcome o = RunProgram(
        QM_DRVHOST, {"--device", device, "--string", "80=Plain", "--tone", "60", "--record", "r.wav", "--ms", "150"},
        folder.path());
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.err.find("UAC1 streaming: interface 2 alternate setting 1 skipped: its data endpoint 0x01 is not "
                         "isochronous"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.out.find("render pin SPKOut00Wave: WAVEFORMATEXTENSIBLE, 2 channels, 48000 Hz, 24 bits: 0x00000000"),
              std::string::npos)
        << o.out;
    qm::portcls::WaveData recorded;
    std::string error;
    ASSERT_TRUE(qm::portcls::ReadWavFile(folder.path() / "r.wav", &recorded, &error)) << error;
    const ULONG bytesPerMs = recorded.format.Format.nAvgBytesPerSec / 1000;
    ASSERT_GT(bytesPerMs, 0u);
    // The run's 150 ms and what the transfers in flight bring as the pin stops: no recovery lengthens it.
    EXPECT_LE(recorded.data.size() / bytesPerMs, 200u);
  }
}

}  // namespace
