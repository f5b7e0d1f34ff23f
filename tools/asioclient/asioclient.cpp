// asioclient: a low-latency client of the headset driver, as an ASIO driver in a user process
// would be one. It loads PB8V2 on the simulated USB headset (the fake headset as its device object),
// opens "QZASIOPrivateInterface", asks what the device offers, creates the shared buffers for every
// channel, starts, writes a sine into the output buffer for a second of (virtual) time while it
// waits on its buffer event, stops, and reports the latency it was told, the buffer switches it saw
// and what the device's speaker stream received (checked against the sine it wrote, sample for
// sample). --out writes what the speaker received to a WAV file; a file of another kind is not
// overwritten. Exit status 0 when everything matched (or --help), 1 when not or when --out could not
// be written, 2 bad arguments.
//
//   asioclient [--seconds S] [--frequency HZ] [--latency INDEX] [--32bit] [--out FILE.wav]
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/asio.h"
#include "driver/fake/fake_asio.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/timer.h"
#include "platform/portcls/wave_io.h"
#include "platform/win/text.h"
#include "platform/win/usage.h"
#include "tools/common/wav_out.h"

namespace {

constexpr char kUsage[] =
    "usage: asioclient [--seconds S] [--frequency HZ] [--latency INDEX] [--32bit] [--out FILE.wav]\n";

struct Options {
  double seconds = 1.0;
  double frequency = 997.0;
  ULONG latency = 1;  // 6 ms
  bool is32Bit = false;
  std::string out;
};

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (arg != name || i + 1 >= argc) return nullptr;
      return argv[++i];
    };
    if (const char* v = value("--seconds")) o->seconds = std::atof(v);
    else if (const char* v2 = value("--frequency")) o->frequency = std::atof(v2);
    else if (const char* v3 = value("--latency")) {
      // An index of the driver's latency table, nothing else.
      char* end = nullptr;
      const unsigned long index = std::strtoul(v3, &end, 10);
      if (!std::isdigit(static_cast<unsigned char>(v3[0])) || *end != '\0' || index >= ASIO_LATENCY_STEPS)
        return false;
      o->latency = static_cast<ULONG>(index);
    }
    else if (const char* v4 = value("--out")) o->out = v4;
    else if (arg == "--32bit") o->is32Bit = true;
    else return false;
  }
  return o->seconds > 0 && o->seconds <= 60 && o->frequency > 0 && o->frequency < 20000;
}

// The sine the client plays: 16-bit, the same on both channels, -6 dBFS.
int16_t SineSample(uint64_t frame, double frequency, ULONG rate) {
  constexpr double kPi = 3.14159265358979323846;
  return static_cast<int16_t>(std::lround(16384.0 * std::sin(2 * kPi * frequency * static_cast<double>(frame) / rate)));
}

}  // namespace

int main(int argc, char** argv) {
  if (qm::win::HelpAsked(argc, argv)) return qm::win::PrintHelp(kUsage);
  Options options;
  if (!ParseOptions(argc, argv, &options)) return qm::win::UsageError(kUsage);
  if (!options.out.empty() && !qm::tools::MayWriteWav(options.out)) {
    std::fprintf(stderr, "asioclient: %s exists and is not a WAV file; it is left as it is\n", options.out.c_str());
    return qm::win::kBadArguments;
  }
  qm::win::VirtualClock clock;
  qm::kernel::SetKernelClock(&clock);
  qm::kernel::RegistryReset();
  int result = 1;
  {
    FakeAsioHost host(clock);
    NTSTATUS status = host.Start();
    std::printf("driver started on the simulated headset: 0x%08X\n", static_cast<ULONG>(status));
    if (!NT_SUCCESS(status) || host.AsioLink().empty()) return 1;
    auto speaker = std::make_shared<qm::portcls::Recorder>();
    host.Stream(0)->SetDeviceSink(speaker);

    AsioUserClient client(u"asioclient.exe", options.is32Bit);
    status = client.Open(host.AsioLink());
    std::printf("opened %s: 0x%08X\n", qm::win::Utf16ToUtf8(host.AsioLink()).c_str(), static_cast<ULONG>(status));
    if (!NT_SUCCESS(status)) return 1;

    std::vector<uint8_t> name(64);
    client.Control(IOCTL_ASIO_GET_DRIVER_NAME, {}, name);
    std::vector<uint8_t> channels(16);
    client.Control(IOCTL_ASIO_GET_CHANNELS, {}, channels);
    const ULONG outputs = AsioUlongAt(channels, 4), inputs = AsioUlongAt(channels, 8);
    std::printf("driver name \"%s\": %u engines, %u outputs, %u inputs\n", reinterpret_cast<const char*>(name.data()),
                AsioUlongAt(channels, 0), outputs, inputs);
    for (ULONG input = 0; input < 2; ++input)
      for (ULONG i = 0; i < (input ? inputs : outputs); ++i) {
        std::vector<uint8_t> info = AsioUlongs({i, input, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        client.Control(IOCTL_ASIO_GET_CHANNEL_INFO, info, info);
        std::printf("  %s %u: \"%s\", sample type %u\n", input ? "input" : "output", i,
                    reinterpret_cast<const char*>(info.data() + 20), AsioUlongAt(info, 16));
      }
    const ULONG rate = client.GetUlong(IOCTL_ASIO_GET_SAMPLE_RATE);
    std::vector<uint8_t> latencies(8);
    status = client.Control(IOCTL_ASIO_SET_LATENCY, AsioUlongs({options.latency}), latencies).status;
    if (!NT_SUCCESS(status)) {
      std::printf("latency index %u refused: 0x%08X\n", options.latency, static_cast<ULONG>(status));
      return 1;
    }
    std::vector<uint8_t> sizes(16);
    client.Control(IOCTL_ASIO_GET_BUFFER_SIZE, {}, sizes);
    const ULONG frames = AsioUlongAt(sizes, 8);
    std::printf("rate %u Hz; latency index %u (%u ms): told input %u frames (%.2f ms), output %u frames (%.2f ms)\n",
                rate, options.latency, AsioLatencyTable[std::min(options.latency, ASIO_LATENCY_STEPS - 1)],
                AsioUlongAt(latencies, 0), 1000.0 * AsioUlongAt(latencies, 0) / rate, AsioUlongAt(latencies, 4),
                1000.0 * AsioUlongAt(latencies, 4) / rate);
    std::printf("buffer sizes: minimum %u, maximum %u, preferred %u frames, granularity %u\n", AsioUlongAt(sizes, 0),
                AsioUlongAt(sizes, 4), frames, AsioUlongAt(sizes, 12));

    std::vector<uint8_t> request = AsioUlongs({0, outputs + inputs, frames});
    for (ULONG input = 0; input < 2; ++input)
      for (ULONG i = 0; i < (input ? inputs : outputs); ++i) {
        std::vector<uint8_t> entry = AsioUlongs({input, i});
        request.insert(request.end(), entry.begin(), entry.end());
      }
    const size_t width = options.is32Bit ? 4 : 8;
    std::vector<uint8_t> addressBytes(2 * width);
    qm::kernel::IoResult created = client.Control(IOCTL_ASIO_CREATE_BUFFERS, request, addressBytes);
    std::printf("create buffers: 0x%08X\n", static_cast<ULONG>(created.status));
    if (!NT_SUCCESS(created.status)) return 1;
    std::vector<ULONG64> addresses;
    for (size_t at = 0; at + width <= created.information; at += width) {
      ULONG64 address = 0;
      std::memcpy(&address, addressBytes.data() + at, width);
      addresses.push_back(address);
    }
    auto header = [&](size_t i) {
      return reinterpret_cast<const AsioBufferHeader*>(client.View(addresses[i], ASIO_HEADER_BYTES).data());
    };
    for (size_t i = 0; i < addresses.size(); ++i) {
      const AsioBufferHeader* h = header(i);
      std::printf("  buffer %zu at 0x%llx: %s, %u channels from %u, %u bytes%s\n", i,
                  static_cast<unsigned long long>(addresses[i]), h->direction ? "input" : "output", h->channels,
                  h->firstChannel, h->dataLength, h->signalling ? ", signals" : "");
    }

    // The output ring is kept filled ahead of the driver's read position with a continuous sine. The
    // driver copies a transfer's data out of the ring as it builds the transfer, so everything behind
    // its position is free again: the client keeps the whole ring ahead (but the frame at the
    // position, so that a full ring is not taken for an empty one). Its transfers in flight and the
    // next one reach 25 ms at the latencies of 30 ms and more, past half the 40 ms ring.
    const AsioBufferHeader* out = header(0);
    std::span<uint8_t> ring = client.View(addresses[0] + ASIO_HEADER_BYTES, out->dataLength);
    const ULONG frameBytes = out->channels * 2;
    const ULONG ringFrames = out->dataLength / frameBytes;
    uint64_t written = 0;  // frames of the sine written so far
    ULONG writeFrame = 0;  // where the next one goes in the ring
    auto fillUpTo = [&](ULONG readFrame) {
      ULONG ahead = (writeFrame + ringFrames - readFrame % ringFrames) % ringFrames;
      while (ahead + 1 < ringFrames) {
        const int16_t s = SineSample(written++, options.frequency, rate);
        for (ULONG c = 0; c < out->channels; ++c) std::memcpy(ring.data() + writeFrame * frameBytes + 2 * c, &s, 2);
        writeFrame = (writeFrame + 1) % ringFrames;
        ++ahead;
      }
    };
    fillUpTo(0);

    HANDLE bufferEvent = client.NewEvent();
    std::vector<uint8_t> none;
    status = client.Control(IOCTL_ASIO_START, client.HandleBytes(bufferEvent), none).status;
    std::printf("start: 0x%08X\n", static_cast<ULONG>(status));
    if (!NT_SUCCESS(status)) return 1;
    PKEVENT event = client.Event(bufferEvent);
    ULONG switches = 0;
    const int ms = static_cast<int>(std::lround(options.seconds * 1000));
    for (int t = 0; t < ms; ++t) {
      host.Advance(std::chrono::milliseconds(1));
      if (KeResetEvent(event)) {
        ++switches;
        fillUpTo(out->position / frameBytes);
      }
    }
    status = client.Control(IOCTL_ASIO_STOP, {}, none).status;
    const ULONG completed = header(addresses.size() - 1)->completed;
    std::printf("stop: 0x%08X after %d ms: %u buffer switches seen, %u transfers of the signalling engine\n",
                static_cast<ULONG>(status), ms, switches, completed);

    // What the speaker received: the sine, from its first sample, as far as it was written.
    std::vector<uint8_t> received = speaker->Bytes();
    const size_t receivedFrames = received.size() / frameBytes;
    size_t matched = 0;
    for (; matched < receivedFrames && matched < written; ++matched) {
      const int16_t expected = SineSample(matched, options.frequency, rate);
      bool same = true;
      for (ULONG c = 0; c < out->channels; ++c) {
        int16_t got;
        std::memcpy(&got, received.data() + matched * frameBytes + 2 * c, 2);
        same = same && got == expected;
      }
      if (!same) break;
    }
    double energy = 0;
    int peak = 0;
    size_t crossings = 0;
    int16_t previous = 0;
    for (size_t f = 0; f < receivedFrames; ++f) {
      int16_t s;
      std::memcpy(&s, received.data() + f * frameBytes, 2);
      energy += static_cast<double>(s) * s;
      peak = std::max(peak, std::abs(int{s}));
      if (f && (previous < 0) != (s < 0)) ++crossings;
      previous = s;
    }
    const double seconds = static_cast<double>(receivedFrames) / rate;
    const double rms = receivedFrames ? std::sqrt(energy / static_cast<double>(receivedFrames)) : 0;
    std::printf("the speaker received %zu frames (%.3f s): peak %d, %.1f dBFS RMS, about %.0f Hz; "
                "%zu of them are the client's sine sample for sample\n",
                receivedFrames, seconds, peak, rms > 0 ? 20 * std::log10(rms / 32768.0) : -999.0,
                seconds > 0 ? crossings / 2.0 / seconds : 0.0, matched);
    bool saved = true;
    if (!options.out.empty()) {
      std::string error;
      saved = qm::portcls::WriteWavFile(options.out, host.Stream(0)->CurrentFormat(), received, &error);
      if (saved)
        std::printf("written to %s\n", options.out.c_str());
      else
        std::fprintf(stderr, "asioclient: %s: %s\n", options.out.c_str(), error.c_str());
    }
    const bool ok = NT_SUCCESS(status) && switches > 0 && receivedFrames > 0 && matched == receivedFrames;
    std::printf("%s\n", ok ? "everything the speaker received is the sine" : "MISMATCH");
    // A run whose file could not be written has not done what it was asked.
    result = ok && saved ? 0 : 1;
    client.Close();
  }
  qm::kernel::WaitForWorkItems();
  qm::kernel::SetKernelClock(nullptr);
  if (qm::kernel::PoolLiveCount()) {
    std::printf("live pool allocations after removal:\n%s", qm::kernel::PoolLeakReport().c_str());
    result = 1;
  }
  return result;
}
