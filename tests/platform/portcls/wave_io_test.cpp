// WAV files, the tone generator and the recorder of the pins' pumps.
#include "platform/portcls/wave_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "platform/portcls/ks.h"
#include "tests/support/test_support.h"

namespace {

using qm::portcls::WaveData;

// Byte i holds i*3 wrapped at 256, so byte 86 is 2. Misplaced or truncated data therefore shows up
// in comparisons.
std::vector<uint8_t> Frames(size_t bytes) {
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 3);
  return data;
}

// The format is compared over WAVEFORMATEX plus cbSize, so a plain format's cbSize of extra bytes
// decides how far the comparison runs.
TEST(WaveIo, FilesRoundTripInEveryFormatKind) {
  const WAVEFORMATEXTENSIBLE formats[] = {
      qm::portcls::MakeWaveFormat(48000, 16, 2),        // plain PCM, 16-byte fmt
      qm::portcls::MakeWaveFormat(96000, 24, 2),        // extensible for 24 bits
      qm::portcls::MakeWaveFormat(44100, 32, 6, true),  // extensible float, six channels
      qm::portcls::MakeWaveFormat(8000, 8, 1),
  };
  for (const WAVEFORMATEXTENSIBLE& format : formats) {
    SCOPED_TRACE(format.Format.wBitsPerSample);
    // Seven whole frames: 28 bytes for 16-bit stereo, whose nBlockAlign is 4.
    const std::vector<uint8_t> data = Frames(format.Format.nBlockAlign * 7u);
    WaveData read;
    std::string error;
    ASSERT_TRUE(qm::portcls::ParseWav(qm::portcls::BuildWav(format, data), &read, &error)) << error;
    EXPECT_EQ(std::memcmp(&read.format, &format, sizeof(WAVEFORMATEX) + format.Format.cbSize), 0);
    EXPECT_EQ(read.data, data);
  }
  // Then the same round trip through a real file. Reading a file that does not exist must fail.
  qm::test::TempDir dir;
  const WAVEFORMATEXTENSIBLE format = formats[0];
  std::string error;
  ASSERT_TRUE(qm::portcls::WriteWavFile(dir.path() / "a.wav", format, Frames(40), &error)) << error;
  WaveData read;
  ASSERT_TRUE(qm::portcls::ReadWavFile(dir.path() / "a.wav", &read, &error)) << error;
  EXPECT_EQ(read.data, Frames(40));
  EXPECT_FALSE(qm::portcls::ReadWavFile(dir.path() / "missing.wav", &read, &error));
}

TEST(WaveIo, MalformedFilesAreRefusedWithAReason) {
  const WAVEFORMATEXTENSIBLE format = qm::portcls::MakeWaveFormat(48000, 16, 2);
  const std::vector<uint8_t> good = qm::portcls::BuildWav(format, Frames(16));
  // Copies the good file and overwrites bytes starting at offset, using the layout listed below.
  auto patched = [&](size_t offset, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> file = good;
    std::copy(bytes.begin(), bytes.end(), file.begin() + offset);
    return file;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reason;
  };
  // The layout: RIFF(0) size(4) WAVE(8) "fmt "(12) 16(16) tag(20) channels(22) rate(24) avg(28)
  // block(32) bits(34) "data"(36) size(40) frames(44).
  const Case cases[] = {
      {"empty", {}, "not a RIFF/WAVE file"},
      {"no fmt", patched(12, {'j', 'u', 'n', 'k'}), "data chunk before the fmt chunk"},
      {"a data size past the end", patched(40, {0xFF, 0xFF, 0, 0}), "runs past the end"},
      {"a huge chunk size", patched(16, {0xF0, 0xFF, 0xFF, 0xFF}), "runs past the end"},
      {"a short fmt", patched(16, {4, 0, 0, 0}), "fmt chunk of 4 bytes"},
      {"ADPCM", patched(20, {2, 0}), "neither PCM nor IEEE float"},
      {"no channels", patched(22, {0, 0}), "0 channels"},
      {"twelve bits", patched(34, {12, 0}), "12 bits per sample"},
      {"a wrong block", patched(32, {3, 0}), "block alignment 3"},
      {"a cut file", std::vector<uint8_t>(good.begin(), good.begin() + 30), "runs past the end"},
  };
  // Each case must be refused, with an error text that contains its reason.
  for (const Case& c : cases) {
    WaveData read;
    std::string error;
    EXPECT_FALSE(qm::portcls::ParseWav(c.bytes, &read, &error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
  // An odd chunk is padded, and trailing partial frames are cut.
  std::vector<uint8_t> file(good.begin(), good.begin() + 36);
  // Inserts a LIST chunk declaring 3 bytes, followed by 4 bytes ("abc" plus a pad byte). That
  // shifts the data chunk header from 36 to 48, so its size field lands at 52.
  for (const char* part : {"LIST", "\x03\0\0\0", "abc\0"}) file.insert(file.end(), part, part + 4);
  file.insert(file.end(), good.begin() + 36, good.end());
  // One stray byte after the 16 frame bytes. Raising the declared size to 17 makes the last frame
  // partial (17 is not a multiple of 4), so only the 16 whole bytes are read.
  file.push_back(9);
  file[52] += 1;                                 // the data chunk's size, now at 52
  std::fill(file.begin() + 4, file.begin() + 8, 0xFF);  // a RIFF size past the end counts as the file's
  WaveData read;
  std::string error;
  ASSERT_TRUE(qm::portcls::ParseWav(file, &read, &error)) << error;
  EXPECT_EQ(read.data, Frames(16));
}

TEST(WaveIo, SourcesAndTheRecorder) {
  // Ten bytes: the first read fills all 8, and the second returns the remaining 2.
  qm::portcls::MemorySource memory(Frames(10));
  uint8_t out[8];
  EXPECT_EQ(memory.Read(out, 8), 8u);
  EXPECT_EQ(memory.Read(out, 8), 2u) << "then it runs dry";
  EXPECT_EQ(memory.Consumed(), 10u);
  qm::portcls::MemorySource empty(std::vector<uint8_t>{});
  EXPECT_EQ(empty.Read(out, 8), 0u) << "a WAV file without frames plays nothing";
  EXPECT_EQ(empty.Consumed(), 0u);

  // A full-scale 1 kHz tone at 48 kHz: a period of 48 frames, the same on both channels.
  qm::portcls::ToneSource tone(qm::portcls::MakeWaveFormat(48000, 16, 2), 1000.0, 1.0, 50);
  std::vector<uint8_t> samples(50 * 4 + 40);
  EXPECT_EQ(tone.Read(samples.data(), static_cast<ULONG>(samples.size())), 200u) << "50 frames";
  auto sample = [&](size_t frame, int channel) {
    int16_t v;
    std::memcpy(&v, samples.data() + frame * 4 + channel * 2, 2);
    return v;
  };
  EXPECT_EQ(sample(0, 0), 0);
  EXPECT_EQ(sample(12, 0), 32767) << "a quarter period";
  EXPECT_EQ(sample(12, 1), 32767);
  EXPECT_EQ(sample(36, 0), -32767);
  EXPECT_EQ(sample(48, 0), sample(0, 0));

  // Each write appends, so 2 then 1 bytes gives a size of 3; Clear empties it.
  qm::portcls::Recorder recorder;
  recorder.Write(out, 2);
  recorder.Write(out, 1);
  EXPECT_EQ(recorder.Size(), 3u);
  recorder.Clear();
  EXPECT_TRUE(recorder.Bytes().empty());
}

}  // namespace
