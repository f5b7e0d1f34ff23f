/*
 * Reads and writes RIFF/WAVE bytes, and moves audio data in and out of pins. ParseWav walks the
 * chunks, bounding each length by the buffer. It fills WaveData from the last "fmt " chunk seen
 * before the first "data" chunk. BuildWav writes the same layout in reverse, and the file
 * functions wrap both with stream I/O. MemorySource hands out a byte vector once and ToneSource
 * synthesises a sine on each call, both through WaveSource::Read; Recorder collects what a
 * WaveSink receives. MemorySource and Recorder guard their state with a mutex.
 */
#include "platform/portcls/wave_io.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

#include "platform/portcls/ks.h"

namespace qm::portcls {
namespace {

// p[3] is widened first: promoted to int, a byte of 0x80 or more shifted by 24 would not fit.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
// Writes exactly four bytes; the tag's terminator is not written.
void PutTag(std::vector<uint8_t>& out, const char* tag) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(tag[i]));
}

bool Fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

// The subformat of a format: the tag's, or the extension's.
ULONG SubType(const WAVEFORMATEXTENSIBLE& f) {
  // ParseWav compares the result with the PCM and IEEE-float tag values, so an extensible format
  // is judged by the Data1 field of its subformat GUID.
  return f.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? f.SubFormat.Data1 : f.Format.wFormatTag;
}

}  // namespace

WAVEFORMATEXTENSIBLE MakeWaveFormat(ULONG rate, USHORT bits, USHORT channels, bool isFloat) {
  WAVEFORMATEXTENSIBLE f{};
  const USHORT tag = isFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
  f.Format.nChannels = channels;
  f.Format.nSamplesPerSec = rate;
  f.Format.wBitsPerSample = bits;
  // Bits are divided into whole bytes. 24-bit stereo gives nBlockAlign 6, and at 48000 Hz
  // nAvgBytesPerSec 288000.
  f.Format.nBlockAlign = static_cast<USHORT>(channels * (bits / 8));
  f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
  // Above two channels or 16 bits the extensible layout is used; 16-bit stereo keeps the plain tag
  // with cbSize 0.
  if (channels > 2 || bits > 16) {
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.cbSize = WAVEFORMATEXTENSIBLE_EXTRA;
    f.Samples.wValidBitsPerSample = bits;
    // One channel gets mask 0x4; otherwise one low bit per channel, so 2 gives 0x3 and 6 gives
    // 0x3F. At 32 or more every bit is set directly, since a shift by 32 is not defined for a
    // 32-bit value.
    f.dwChannelMask = channels == 1 ? 0x4 : (channels >= 32 ? 0xFFFFFFFF : (1u << channels) - 1);
    f.SubFormat = WaveSubtype(tag);
  } else {
    f.Format.wFormatTag = tag;
  }
  return f;
}

bool ParseWav(std::span<const uint8_t> bytes, WaveData* wave, std::string* error) {
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return Fail(error, "not a RIFF/WAVE file");
  // A RIFF size past the end is a file that was cut: take what is there.
  const size_t end = std::min<size_t>(bytes.size(), size_t{Le32(bytes.data() + 4)} + 8);
  bool haveFormat = false;
  WAVEFORMATEXTENSIBLE format{};
  // at + 8 <= end guarantees a whole chunk header. The size test below is written as size > end -
  // at - 8 so that no sum can overflow.
  for (size_t at = 12; at + 8 <= end;) {
    const uint8_t* chunk = bytes.data() + at;
    const size_t size = Le32(chunk + 4);
    if (size > end - at - 8) return Fail(error, "chunk '" + std::string(reinterpret_cast<const char*>(chunk), 4) +
                                                    "' at offset " + std::to_string(at) + " runs past the end");
    const uint8_t* body = chunk + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16) return Fail(error, "fmt chunk of " + std::to_string(size) + " bytes");
      // A later fmt chunk replaces an earlier one completely.
      format = WAVEFORMATEXTENSIBLE{};
      format.Format.wFormatTag = Le16(body);
      format.Format.nChannels = Le16(body + 2);
      format.Format.nSamplesPerSec = Le32(body + 4);
      format.Format.nAvgBytesPerSec = Le32(body + 8);
      format.Format.nBlockAlign = Le16(body + 12);
      format.Format.wBitsPerSample = Le16(body + 14);
      if (format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        // An extensible format needs the 40-byte body and a cbSize of at least 22; cbSize is then
        // stored as exactly 22.
        if (size < 40 || Le16(body + 16) < WAVEFORMATEXTENSIBLE_EXTRA)
          return Fail(error, "extensible fmt chunk of " + std::to_string(size) + " bytes");
        format.Format.cbSize = WAVEFORMATEXTENSIBLE_EXTRA;
        format.Samples.wValidBitsPerSample = Le16(body + 18);
        format.dwChannelMask = Le32(body + 20);
        std::memcpy(&format.SubFormat, body + 24, sizeof(GUID));
      }
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      // The first data chunk ends the parse; chunks after it are never read.
      if (!haveFormat) return Fail(error, "data chunk before the fmt chunk");
      const WAVEFORMATEX& f = format.Format;
      const ULONG type = SubType(format);
      if (type != WAVE_FORMAT_PCM && type != WAVE_FORMAT_IEEE_FLOAT)
        return Fail(error, "format type " + std::to_string(type) + " is neither PCM nor IEEE float");
      if (f.nChannels < 1 || f.nChannels > 8) return Fail(error, std::to_string(f.nChannels) + " channels");
      if (f.wBitsPerSample != 8 && f.wBitsPerSample != 16 && f.wBitsPerSample != 24 && f.wBitsPerSample != 32)
        return Fail(error, std::to_string(f.wBitsPerSample) + " bits per sample");
      // For example, 2 channels of 16 bits need nBlockAlign 4; a zero rate is refused here too.
      if (f.nBlockAlign != f.nChannels * (f.wBitsPerSample / 8) || f.nSamplesPerSec == 0)
        return Fail(error, "block alignment " + std::to_string(f.nBlockAlign) + " does not fit the format");
      wave->format = format;
      // The average byte rate is recomputed from rate and block rather than taken from the file.
      wave->format.Format.nAvgBytesPerSec = f.nSamplesPerSec * f.nBlockAlign;
      // Cut to whole frames: a 1001-byte chunk with nBlockAlign 4 keeps 1000 bytes.
      const size_t whole = size - size % f.nBlockAlign;
      wave->data.assign(body, body + whole);
      return true;
    }
    // An odd-sized chunk is followed by a pad byte. A jump past end simply ends the loop.
    at += 8 + size + (size & 1);
  }
  return Fail(error, haveFormat ? "no data chunk" : "no fmt chunk");
}

std::vector<uint8_t> BuildWav(const WAVEFORMATEXTENSIBLE& format, std::span<const uint8_t> data) {
  const bool extensible = format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
  // A plain format is written as 16 bytes without cbSize, so an 18-byte format parsed earlier
  // comes back as 16.
  const uint32_t fmtSize = extensible ? 40 : 16;
  std::vector<uint8_t> out;
  out.reserve(44 + 24 + data.size());
  PutTag(out, "RIFF");
  // The RIFF size is "WAVE" (4), the fmt header (8) plus its body, and the data header (8) plus
  // the data and pad. For 1000 bytes of plain PCM: 4+8+16+8+1000 = 1036.
  Put32(out, static_cast<uint32_t>(4 + 8 + fmtSize + 8 + data.size() + (data.size() & 1)));
  PutTag(out, "WAVE");
  PutTag(out, "fmt ");
  Put32(out, fmtSize);
  const WAVEFORMATEX& f = format.Format;
  Put16(out, f.wFormatTag);
  Put16(out, f.nChannels);
  Put32(out, f.nSamplesPerSec);
  Put32(out, f.nAvgBytesPerSec);
  Put16(out, f.nBlockAlign);
  Put16(out, f.wBitsPerSample);
  if (extensible) {
    Put16(out, WAVEFORMATEXTENSIBLE_EXTRA);
    Put16(out, format.Samples.wValidBitsPerSample);
    Put32(out, format.dwChannelMask);
    // The GUID's bytes go out in their in-memory order.
    const auto* guid = reinterpret_cast<const uint8_t*>(&format.SubFormat);
    out.insert(out.end(), guid, guid + sizeof(GUID));
  }
  PutTag(out, "data");
  Put32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  // The pad byte keeps the chunk even-sized; the data chunk's size field above excludes it.
  if (data.size() & 1) out.push_back(0);
  return out;
}

bool ReadWavFile(const std::filesystem::path& path, WaveData* wave, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(error, "cannot open " + path.string());
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!ParseWav(bytes, wave, error)) {
    // The parser's message is prefixed with the path.
    if (error) *error = path.string() + ": " + *error;
    return false;
  }
  return true;
}

bool WriteWavFile(const std::filesystem::path& path, const WAVEFORMATEXTENSIBLE& format,
                  std::span<const uint8_t> data, std::string* error) {
  std::vector<uint8_t> bytes = BuildWav(format, data);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The stream is checked after the write, so a failed open and a failed write both report as
  // failure.
  if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) return Fail(error, "cannot write " + path.string());
  return true;
}

ULONG MemorySource::Read(UCHAR* dest, ULONG bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  // offset_ never exceeds data_.size(), so the subtraction cannot wrap; once the data is used up,
  // n is 0.
  const ULONG n = static_cast<ULONG>(std::min<size_t>(bytes, data_.size() - offset_));
  // An empty source holds no buffer at all: nothing is copied from it.
  if (n) std::memcpy(dest, data_.data() + offset_, n);
  offset_ += n;
  return n;
}

uint64_t MemorySource::Consumed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return offset_;
}

// Amplitude is clamped to 0..1; the format is copied and read on every call.
ToneSource::ToneSource(const WAVEFORMATEXTENSIBLE& format, double frequency, double amplitude, uint64_t frames)
    : format_(format), frequency_(frequency), amplitude_(std::clamp(amplitude, 0.0, 1.0)), frames_(frames) {}

ULONG ToneSource::Read(UCHAR* dest, ULONG bytes) {
  const WAVEFORMATEX& f = format_.Format;
  const ULONG block = f.nBlockAlign;
  const ULONG bytesPerSample = f.wBitsPerSample / 8;
  // A format with no block, no sample bytes, a zero rate or a block too small for its channels
  // yields 0 bytes.
  if (block == 0 || bytesPerSample == 0 || f.nSamplesPerSec == 0 || block < f.nChannels * bytesPerSample) return 0;
  // Only whole frames are produced: 1002 bytes with block 4 write 250 frames and return 1000.
  uint64_t frames = bytes / block;
  // With a length set, frames is capped at what remains; min(frame_, frames_) keeps the
  // subtraction from wrapping once frame_ reaches frames_.
  if (frames_) frames = std::min(frames, frames_ - std::min(frame_, frames_));
  // 2^(bits-1) - 1: 32767 for 16 bits, 127 for 8.
  const double fullScale = std::ldexp(1.0, static_cast<int>(f.wBitsPerSample) - 1) - 1.0;
  for (uint64_t i = 0; i < frames; ++i, ++frame_) {
    // The phase is computed from frame_, which persists across calls, so successive reads continue
    // the same wave.
    const double phase = 2.0 * std::numbers::pi * frequency_ * static_cast<double>(frame_) / f.nSamplesPerSec;
    const int64_t sample = std::llround(std::sin(phase) * amplitude_ * fullScale);
    UCHAR* out = dest + i * block;
    for (ULONG c = 0; c < f.nChannels; ++c) {
      const int64_t value = f.wBitsPerSample == 8 ? sample + 128 : sample;  // 8-bit samples are unsigned
      // The low bytesPerSample bytes of the value are written little-endian; negative samples keep
      // their two's complement bytes.
      for (ULONG b = 0; b < bytesPerSample; ++b) out[c * bytesPerSample + b] = static_cast<UCHAR>(value >> (8 * b));
    }
  }
  return static_cast<ULONG>(frames * block);
}

void Recorder::Write(const UCHAR* data, ULONG bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  bytes_.insert(bytes_.end(), data, data + bytes);
}

// Returns a copy taken under the lock.
std::vector<uint8_t> Recorder::Bytes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return bytes_;
}

size_t Recorder::Size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return bytes_.size();
}

void Recorder::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  bytes_.clear();
}

}  // namespace qm::portcls
