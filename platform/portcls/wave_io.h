// What a pin's pump plays and records: sources (a WAV file's data, a tone generator) and sinks (a
// recorder), and WAV files read and written with every length bounded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/portcls/wave_format.h"

namespace qm::portcls {

// Where a render pin's data comes from. The pump reads it at DISPATCH_LEVEL: no waiting.
class WaveSource {
 public:
  virtual ~WaveSource() = default;
  // Copies up to bytes of the next data into dest; returns how many (fewer once it runs dry).
  virtual ULONG Read(UCHAR* dest, ULONG bytes) = 0;
};

// Where a capture pin's data (or a device's received data) goes.
class WaveSink {
 public:
  virtual ~WaveSink() = default;
  virtual void Write(const UCHAR* data, ULONG bytes) = 0;
};

// A WAV file's format and data.
struct WaveData {
  WAVEFORMATEXTENSIBLE format{};  // an 18-byte format has cbSize 0 and no extension
  std::vector<uint8_t> data;      // whole frames
};

// A PCM or IEEE-float format (extensible when the channels or bits need it: more than two channels
// or more than 16 bits).
WAVEFORMATEXTENSIBLE MakeWaveFormat(ULONG rate, USHORT bits, USHORT channels, bool isFloat = false);

// RIFF/WAVE bytes: a "fmt " chunk of 16, 18 or 40 bytes (PCM, IEEE float or extensible with either
// subformat; 1 to 8 channels of 8, 16, 24 or 32 bits), then "data"; other chunks are skipped. The
// data is cut to whole frames. False with a line in *error for anything else.
bool ParseWav(std::span<const uint8_t> bytes, WaveData* wave, std::string* error);
// The RIFF/WAVE bytes of the format and data (the format written as it is: 16 bytes for a plain PCM
// format, 40 for an extensible one).
std::vector<uint8_t> BuildWav(const WAVEFORMATEXTENSIBLE& format, std::span<const uint8_t> data);
bool ReadWavFile(const std::filesystem::path& path, WaveData* wave, std::string* error);
bool WriteWavFile(const std::filesystem::path& path, const WAVEFORMATEXTENSIBLE& format,
                  std::span<const uint8_t> data, std::string* error);

// Plays bytes from memory once.
class MemorySource : public WaveSource {
 public:
  explicit MemorySource(std::vector<uint8_t> data) : data_(std::move(data)) {}
  ULONG Read(UCHAR* dest, ULONG bytes) override;
  uint64_t Consumed() const;

 private:
  mutable std::mutex lock_;
  std::vector<uint8_t> data_;
  size_t offset_ = 0;
};

// A sine tone in a PCM format of 8, 16, 24 or 32 bits, the same on every channel; endless (frames
// 0) or that many frames long. Amplitude 1.0 is full scale.
class ToneSource : public WaveSource {
 public:
  ToneSource(const WAVEFORMATEXTENSIBLE& format, double frequency, double amplitude, uint64_t frames = 0);
  ULONG Read(UCHAR* dest, ULONG bytes) override;

 private:
  WAVEFORMATEXTENSIBLE format_;
  double frequency_;
  double amplitude_;
  uint64_t frames_;
  uint64_t frame_ = 0;
};

// Keeps everything written; thread-safe.
class Recorder : public WaveSink {
 public:
  void Write(const UCHAR* data, ULONG bytes) override;
  std::vector<uint8_t> Bytes() const;
  size_t Size() const;
  void Clear();

 private:
  mutable std::mutex lock_;
  std::vector<uint8_t> bytes_;
};

}  // namespace qm::portcls
