/*
 * Simulates a USB audio class device from a descriptor set. It parses the configurations into
 * models and builds one control store per configuration from the controls the audio descriptors
 * declare. Standard, class and vendor control requests are answered from that store, from knob-set
 * registers and entity memory, and every request is logged. Selecting a configuration or alternate
 * setting discards and rebuilds a Stream per isochronous endpoint. OUT packets fill a sink FIFO
 * drained by that stream's clock, IN packets are generated at the clock's pace, and feedback
 * endpoints report the served OUT stream's rate. EndMicroframe advances the clocks, and control
 * knobs are re-applied whenever Reset rebuilds the stores.
 */
#include "platform/usb/simulated_device.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>

#include "platform/usb/audio_timing.h"

namespace qm::usb {
namespace {

// Clearing the direction bit lets IN and OUT requests with the same type, request, value and index
// share one register: 0xA1 and 0x21 both key as 0x21.
constexpr uint8_t kRequestTypeMaskNoDirection = 0x7F;
// 126 characters give bLength 2 + 252 = 254, the largest even length that still fits the byte.
constexpr size_t kStringDescriptorMaxChars = 126;  // bLength is one byte
// Bounds the clock-entity walk in StreamRate, so a loop of selectors ends with rate 0 after eight
// hops.
constexpr int kMaxClockHops = 8;

// Reads at most four bytes little-endian; bytes past the span's end count as zero. {0x80, 0xBB}
// read with width 3 gives 48000.
uint32_t Le(std::span<const uint8_t> b, size_t offset, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width && offset + i < b.size(); ++i) v |= static_cast<uint32_t>(b[offset + i]) << (8 * i);
  return v;
}

// Writes the value's low `width` bytes in two's complement, so LeBytes(-15360, 2) is {0x00, 0xC4}.
std::vector<uint8_t> LeBytes(int64_t value, size_t width) {
  std::vector<uint8_t> out(width);
  for (size_t i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  return out;
}

bool IsAudio(const InterfaceModel& s, uint8_t subClass) {
  return s.bInterfaceClass == USB_DEVICE_CLASS_AUDIO && s.bInterfaceSubClass == subClass;
}

// The class-specific descriptors of a setting with this subtype.
std::vector<std::span<const uint8_t>> Subtype(const InterfaceModel& s, uint8_t subtype) {
  // The spans point into the setting's own descriptors and stay valid only while that
  // InterfaceModel lives.
  std::vector<std::span<const uint8_t>> out;
  for (auto d : s.classDescriptors)
    if (d.size() >= 3 && d[1] == USB_AUDIO_CS_INTERFACE && d[2] == subtype) out.push_back(d);
  return out;
}

// One level or switch control with its class-version defaults.
struct ControlDefault {
  uint8_t selector;
  uint8_t size;
  // Switch controls get no MIN/MAX/RES or RANGE, so those requests on them stall.
  bool level;  // has MIN/MAX/RES (1.0) or RANGE (2.0)
  // In the control's own units; min is also the starting value when it is positive.
  int32_t min, max, res;
};

// Feature unit controls: audio class 1.0 sizes (levels in 1/256 dB, tone controls in 1/4 dB).
constexpr ControlDefault kUac1Feature[] = {
    {UAC_FU_MUTE, 1, false, 0, 1, 1},         {UAC_FU_VOLUME, 2, true, -60 * 256, 0, 256},
    {UAC_FU_BASS, 1, true, -48, 48, 4},       {UAC_FU_MID, 1, true, -48, 48, 4},
    {UAC_FU_TREBLE, 1, true, -48, 48, 4},     {UAC_FU_AUTOMATIC_GAIN, 1, false, 0, 1, 1},
    {UAC_FU_DELAY, 2, true, 0, 1024, 1},      {UAC_FU_BASS_BOOST, 1, false, 0, 1, 1},
    {UAC_FU_LOUDNESS, 1, false, 0, 1, 1},
};
// Audio class 2.0 sizes.
constexpr ControlDefault kUac2Feature[] = {
    {UAC_FU_MUTE, 1, false, 0, 1, 1},         {UAC_FU_VOLUME, 2, true, -60 * 256, 0, 256},
    {UAC_FU_BASS, 1, true, -48, 48, 4},       {UAC_FU_MID, 1, true, -48, 48, 4},
    {UAC_FU_TREBLE, 1, true, -48, 48, 4},     {UAC_FU_AUTOMATIC_GAIN, 1, false, 0, 1, 1},
    {UAC_FU_DELAY, 4, true, 0, 65536, 1},     {UAC_FU_BASS_BOOST, 1, false, 0, 1, 1},
    {UAC_FU_LOUDNESS, 1, false, 0, 1, 1},     {UAC2_FU_INPUT_GAIN, 2, true, 0, 30 * 256, 256},
    {UAC2_FU_INPUT_GAIN_PAD, 2, true, -20 * 256, 0, 256}, {UAC2_FU_PHASE_INVERTER, 1, false, 0, 1, 1},
};

ControlValue MakeControl(const ControlDefault& d, bool uac2, bool writable) {
  ControlValue v;
  // The starting value is zero unless the minimum is positive, so a level control cannot start
  // below its range; no default in the two tables has a positive minimum.
  v.cur = LeBytes(d.level && d.min > 0 ? d.min : 0, d.size);
  v.writable = writable;
  if (d.level) {
    if (uac2) {
      // The class 2.0 RANGE reply is a 2-byte count of 1, then min, max and res at the control's
      // size. Volume thus reads {1, 0, 0x00, 0xC4, 0x00, 0x00, 0x00, 0x01}.
      v.range = LeBytes(1, 2);
      for (int32_t x : {d.min, d.max, d.res}) {
        auto b = LeBytes(x, d.size);
        v.range.insert(v.range.end(), b.begin(), b.end());
      }
    } else {
      v.min = LeBytes(d.min, d.size);
      v.max = LeBytes(d.max, d.size);
      v.res = LeBytes(d.res, d.size);
    }
  }
  return v;
}

std::vector<RateRange> DefaultClockRates(UsbSpeed speed) {
  std::vector<uint32_t> rates = {44100, 48000};
  // Two fixed rates at full speed, six at high or super speed; each becomes a one-rate range with
  // res 0.
  if (speed == UsbSpeed::kHigh || speed == UsbSpeed::kSuper) rates.insert(rates.end(), {88200, 96000, 176400, 192000});
  std::vector<RateRange> ranges;
  for (uint32_t r : rates) ranges.push_back({r, r, 0});
  return ranges;
}

ControlValue ClockControl(const std::vector<RateRange>& ranges, bool writable, uint32_t current) {
  ControlValue v;
  v.writable = writable;
  // The RANGE reply is a 2-byte count followed by 12 bytes per range. Each range is also kept in
  // acceptedRates, so SET_CUR is limited to the listed rates.
  v.range = LeBytes(static_cast<int64_t>(ranges.size()), 2);
  uint32_t first = 0;
  bool currentFits = false;
  for (const RateRange& r : ranges) {
    for (uint32_t x : {r.min, r.max, r.res}) {
      auto b = LeBytes(x, 4);
      v.range.insert(v.range.end(), b.begin(), b.end());
    }
    v.acceptedRates.push_back({r.min, r.max});
    if (!first) first = r.min;
    currentFits |= current >= r.min && current <= r.max;
  }
  // The current rate is kept only if some range holds it, else the first range's minimum is used.
  // With ranges {44100} and {48000}, a current 96000 becomes 44100. With no ranges, cur is 0 and
  // any rate is accepted.
  v.cur = LeBytes(currentFits ? current : first, 4);
  return v;
}

// The rates a format-type I/III descriptor of audio class 1.0 lists ([min, max] pairs).
std::vector<std::pair<uint32_t, uint32_t>> Uac1Rates(std::span<const uint8_t> format) {
  std::vector<std::pair<uint32_t, uint32_t>> rates;
  // Byte 7 is the rate count. A count of 0 means one continuous range, with min at byte 8 and max
  // at byte 11. A list cut short ends at the last complete 3-byte rate.
  if (format.size() < 8) return rates;
  uint8_t count = format[7];
  if (count == 0) {
    if (format.size() >= 14) rates.push_back({Le(format, 8, 3), Le(format, 11, 3)});
    return rates;
  }
  for (size_t i = 0; i < count && 8 + 3 * i + 3 <= format.size(); ++i) {
    // A discrete rate becomes a one-point range; a count of 2 followed by 44100 and 48000 gives
    // {44100, 44100} and {48000, 48000}.
    uint32_t r = Le(format, 8 + 3 * i, 3);
    rates.push_back({r, r});
  }
  return rates;
}

bool RateAccepted(const ControlValue& v, uint32_t rate) {
  // A control without accepted rates takes any value.
  if (v.acceptedRates.empty()) return true;
  for (auto [lo, hi] : v.acceptedRates)
    if (rate >= lo && rate <= hi) return true;
  return false;
}

}  // namespace

void RampSample(uint64_t frameIndex, std::span<uint8_t> frame, uint32_t subslotBytes) {
  if (subslotBytes == 0) return;
  // Bytes past the last whole subslot of the frame are left unchanged.
  size_t channels = frame.size() / subslotBytes;
  for (size_t c = 0; c < channels; ++c) {
    // Each sample holds a running index, so a dropped or repeated frame shows as a jump. Frame 5
    // with two channels and 2-byte subslots yields values 10 and 11, written as {10, 0, 11, 0}.
    uint64_t value = frameIndex * channels + c;
    // Bytes past the index's own eight are zero in a subslot that is wider.
    for (uint32_t b = 0; b < subslotBytes; ++b)
      frame[c * subslotBytes + b] = b < sizeof value ? static_cast<uint8_t>(value >> (8 * b)) : 0;
  }
}

// --- Controls ---

struct SimulatedUacDevice::ControlStore {
  // Keyed by entity or endpoint target, control selector and channel (0 is the master).
  std::map<std::tuple<ControlTarget, uint8_t, uint8_t>, ControlValue> controls;
  ControlValue* Find(ControlTarget t, uint8_t selector, uint8_t channel) {
    // The returned pointer stays valid until the store is rebuilt; map entries do not move on
    // insertion.
    auto it = controls.find({t, selector, channel});
    return it == controls.end() ? nullptr : &it->second;
  }
};

// --- Streams ---

struct SimulatedUacDevice::Stream {
  uint8_t address = 0;
  uint8_t interfaceNumber = 0;
  bool in = false;
  bool feedback = false;
  uint8_t servesAddress = 0;  // feedback: the OUT data endpoint it reports for
  // The endpoint's service interval in microframes, also at full speed.
  uint32_t intervalUf = 1;
  uint32_t maxBytes = 0;
  uint32_t subslot = 1;
  // channels × subslot for audio; non-audio streams use 1 for both so the divisions below stay
  // defined.
  uint32_t frameBytes = 1;
  // The nominal rate from StreamRate; 0 disables the clock in Step.
  uint32_t rate = 0;
  bool audio = false;          // a format was found (else the bytes are only recorded)
  StreamClockMode mode = StreamClockMode::kSynchronous;
  StreamClockSettings settings;
  UsbSpeed speed = UsbSpeed::kFull;
  // Clock.
  uint64_t steps = 0;
  // The fractional frame carried between steps in the rate-integrating modes.
  double phase = 0;
  // The rate of the last step, shown in the stats and used for feedback.
  double deviceRate = 0;
  // Frames per step at the nominal rate, for the synchronous modes.
  FrameAccumulator nominal;
  // Sink.
  std::vector<uint8_t> ring;
  size_t head = 0, used = 0;  // bytes
  // The FIFO size for sinks and the limit on frames waiting to be sent for sources; at least 1.
  int64_t capacityFrames = 0;
  SinkStats sink;
  // Copies of what arrived and what was played, each capped at settings.recordLimitBytes.
  std::vector<uint8_t> received, played;
  // Source.
  SourceStats source;
  // The index the generator receives for the next frame sent.
  uint64_t frameIndex = 0;
  // Frames the source clock has produced that no IN packet has taken yet.
  uint64_t pendingFrames = 0;
  bool capturing = false;  // the device starts sampling when the host first polls
  SourceGenerator generator;
  PacketObserver observer;

  int64_t FifoFrames() const { return static_cast<int64_t>(used / frameBytes); }

  void Record(std::vector<uint8_t>& into, const uint8_t* bytes, size_t n) const {
    // Stops recording at the limit; the rest of the data is dropped silently, and a limit of 0
    // records nothing.
    size_t room = settings.recordLimitBytes > into.size() ? settings.recordLimitBytes - into.size() : 0;
    into.insert(into.end(), bytes, bytes + std::min(n, room));
  }

  double ClockRate(double seconds) const {
    switch (mode) {
      // Nominal rate scaled by ppm plus a sine wander of amplitude wanderPpm over
      // wanderPeriodSeconds. At 48000 Hz with 100 ppm and no wander this gives 48004.8.
      case StreamClockMode::kAsynchronous: {
        double wander = settings.wanderPeriodSeconds > 0
                            ? settings.wanderPpm * std::sin(2 * std::numbers::pi * seconds / settings.wanderPeriodSeconds)
                            : 0;
        return rate * (1 + (settings.ppm + wander) * 1e-6);
      }
      // The adaptive clock follows the FIFO: each frame above the set point adds 1/adaptSeconds
      // frames per second. 10 frames above with adaptSeconds 0.5 gives rate + 20. The result never
      // goes below 0, and the divisor is at least 1 ms.
      case StreamClockMode::kAdaptive:
        return std::max(0.0, rate + (FifoFrames() - sink.setPointFrames) / std::max(settings.adaptSeconds, 1e-3));
      default:
        return rate;
    }
  }

  void Push(std::span<const uint8_t> packet) {
    // Only whole frames are kept. With frameBytes 4, a 198-byte packet gives 49 frames, and its 2
    // leftover bytes are counted as partial and discarded.
    size_t frames = packet.size() / frameBytes;
    sink.partialFrameBytes += packet.size() % frameBytes;
    // When the FIFO is full the newest frames are dropped and counted as overruns; the oldest stay
    // queued. take is a multiple of frameBytes because the ring size and used both are.
    size_t take = std::min(frames * frameBytes, ring.size() - used);
    sink.overrunFrames += frames - take / frameBytes;
    size_t tail = (head + used) % ring.size();
    // The write wraps: the part up to the ring's end first, then the rest at its start.
    size_t first = std::min(take, ring.size() - tail);
    std::memcpy(ring.data() + tail, packet.data(), first);
    std::memcpy(ring.data(), packet.data() + first, take - first);
    used += take;
    // Received audio records every whole frame of the packet, including frames the full FIFO
    // dropped.
    Record(received, packet.data(), frames * frameBytes);
    sink.framesReceived += frames;
  }

  // Plays n frames from the FIFO (silence when it runs dry).
  void Play(uint64_t n) {
    // Frames beyond what the FIFO holds are played as silence: counted as underruns and recorded
    // as zero bytes.
    uint64_t fromFifo = std::min<uint64_t>(n, used / frameBytes);
    size_t bytes = static_cast<size_t>(fromFifo) * frameBytes;
    while (bytes > 0) {
      // The read wraps at the ring's end, as in Push.
      size_t chunk = std::min(bytes, ring.size() - head);
      Record(played, ring.data() + head, chunk);
      head = (head + chunk) % ring.size();
      used -= chunk;
      bytes -= chunk;
    }
    if (uint64_t silent = n - fromFifo) {
      sink.underrunFrames += silent;
      size_t room = settings.recordLimitBytes > played.size() ? settings.recordLimitBytes - played.size() : 0;
      played.insert(played.end(), std::min<size_t>(silent * frameBytes, room), 0);
    }
    sink.framesPlayed += n;
  }

  // One step of the device clock: a microframe at high speed, a frame below it.
  void Step(double dt) {
    // The time used is the one before this step, so the first step runs at time 0.
    double seconds = static_cast<double>(steps) * dt;
    ++steps;
    // Streams without a format or rate only count steps.
    if (!audio || rate == 0) return;
    if (!in) {
      deviceRate = ClockRate(seconds);  // the crystal runs whether or not anything plays
      // Playback waits until the FIFO first reaches the set point (at least one frame), then runs
      // without stopping. An underrun later plays silence instead of pausing again.
      if (!sink.playing) {
        if (FifoFrames() < std::max<int64_t>(sink.setPointFrames, 1)) return;
        sink.playing = true;
        sink.fifoMinFrames = sink.fifoMaxFrames = FifoFrames();
      }
      uint64_t n;
      if (mode == StreamClockMode::kSynchronous) {
        n = nominal.Next();
      } else {
        // The rate is integrated and whole frames are taken, with the fraction carried forward. At
        // 48004.8 Hz and 1 ms steps this plays 48 frames per step, plus one extra once the 0.0048
        // remainders add up to a frame, after 209 steps.
        phase += deviceRate * dt;
        n = static_cast<uint64_t>(phase);
        phase -= static_cast<double>(n);
      }
      Play(n);
      sink.fifoMinFrames = std::min(sink.fifoMinFrames, FifoFrames());
      sink.fifoMaxFrames = std::max(sink.fifoMaxFrames, FifoFrames());
    } else {
      // A source produces nothing until the host's first IN poll sets capturing.
      if (!capturing) return;
      // Only an asynchronous source drifts; the other modes produce exactly the nominal rate.
      deviceRate = mode == StreamClockMode::kAsynchronous ? ClockRate(seconds) : rate;
      uint64_t n;
      if (mode != StreamClockMode::kAsynchronous) {
        n = nominal.Next();
      } else {
        phase += deviceRate * dt;
        n = static_cast<uint64_t>(phase);
        phase -= static_cast<double>(n);
      }
      pendingFrames += n;
      auto capacity = static_cast<uint64_t>(std::max<int64_t>(capacityFrames, 1));
      // Frames beyond the capacity are dropped from the oldest end. frameIndex skips them, so the
      // next generated frame jumps forward by the dropped count.
      if (pendingFrames > capacity) {
        uint64_t dropped = pendingFrames - capacity;
        source.droppedFrames += dropped;
        frameIndex += dropped;
        pendingFrames = capacity;
      }
    }
  }

  double FeedbackRate() const {
    double r = deviceRate > 0 ? deviceRate : rate;
    // In a closed loop, the report asks for more data when the FIFO is below its set point. With
    // set point 96, FIFO 90 and loopSeconds 1, 48000 becomes 48006. The divisor is at least 1 ms.
    if (!settings.openLoop && mode == StreamClockMode::kAsynchronous)
      r += (sink.setPointFrames - FifoFrames()) / std::max(settings.loopSeconds, 1e-3);
    return r;
  }
};

// --- The device ---

SimulatedUacDevice::SimulatedUacDevice(UsbDescriptorSet descriptors) : descriptors_(std::move(descriptors)) {
  for (size_t i = 0; i < descriptors_.configurations.size(); ++i) {
    std::string error;
    // The parser's error text is discarded; a configuration model is kept for every descriptor
    // whatever ReadConfiguration reports.
    configurations_.push_back(ReadConfiguration(descriptors_.configurations[i], i, error));
  }
  BuildControls();
}

SimulatedUacDevice::~SimulatedUacDevice() = default;

void SimulatedUacDevice::BuildControls() {
  // Rebuilding discards every value the host has set. stores_ is filled in configurations_ order
  // and looked up by a configuration's index.
  stores_.clear();
  for (const ConfigurationModel& config : configurations_) {
    auto store = std::make_unique<ControlStore>();
    // Endpoint address to the rates of its setting's format descriptors.
    std::map<uint8_t, std::vector<std::pair<uint32_t, uint32_t>>> endpointRates;
    std::map<uint8_t, uint8_t> endpointControls;  // endpoint -> EP_GENERAL bmAttributes
    for (const InterfaceModel& s : config.settings) {
      if (IsAudio(s, USB_AUDIO_SUBCLASS_AUDIOCONTROL)) {
        bool uac2 = s.bInterfaceProtocol == USB_AUDIO_PROTOCOL_2_0;
        // Control interfaces of any other protocol add no controls.
        if (!uac2 && s.bInterfaceProtocol != USB_AUDIO_PROTOCOL_1_0) continue;
        auto target = [&](uint8_t entity) { return ControlTarget{ControlTarget::Kind::kInterface, s.bInterfaceNumber, entity}; };
        for (auto d : Subtype(s, UAC_AC_FEATURE_UNIT)) {
          if (d.size() < 7) continue;
          uint8_t id = d[3];
          // Class 1.0 feature units give the control size in byte 5 with bitmaps from byte 6.
          // Class 2.0 units use 4-byte bitmaps from byte 5.
          size_t size = uac2 ? 4 : d[5];
          size_t first = uac2 ? 5 : 6;
          if (size == 0 || d.size() < first + 1) continue;
          // The final string-index byte is excluded. A 10-byte 1.0 unit with control size 1 has
          // (10 - 6 - 1) / 1 = 3 channels: the master (0) and two.
          size_t channels = (d.size() - first - 1) / size;
          for (size_t ch = 0; ch < channels; ++ch) {
            uint32_t bits = Le(d, first + ch * size, std::min<size_t>(size, 4));
            if (uac2) {
              for (const ControlDefault& c : kUac2Feature) {
                // Class 2.0 gives each control two bits at 2 × (selector - 1): 1 makes it
                // read-only, 3 (bit 2 set) writable. Volume, selector 2, uses bits 2 and 3.
                uint32_t pair = (bits >> (2 * (c.selector - 1))) & 3;
                if (pair) store->controls[{target(id), c.selector, static_cast<uint8_t>(ch)}] = MakeControl(c, true, pair & 2);
              }
            } else {
              // Class 1.0 gives each control one bit at selector - 1, and every declared control
              // is writable.
              for (const ControlDefault& c : kUac1Feature)
                if (bits & (1u << (c.selector - 1)))
                  store->controls[{target(id), c.selector, static_cast<uint8_t>(ch)}] = MakeControl(c, false, true);
            }
          }
        }
        for (auto d : Subtype(s, UAC_AC_SELECTOR_UNIT)) {
          if (d.size() < 6) continue;
          uint8_t inputs = d[4];
          ControlValue v;
          v.cur = {1};
          if (uac2) {
            // The control bitmap follows the input pins; when the descriptor ends before it, the
            // selector is writable.
            uint8_t bm = d.size() > 5u + inputs ? d[5 + inputs] : 3;
            v.writable = (bm & 2) != 0;
            store->controls[{target(d[3]), UAC_SU_SELECTOR, 0}] = v;
          } else {
            // The class 1.0 selector is keyed under selector 0 and ranges over its input pins,
            // starting at pin 1.
            v.min = {1};
            v.max = {inputs};
            v.res = {1};
            store->controls[{target(d[3]), 0, 0}] = v;
          }
        }
        if (!uac2) continue;
        for (auto d : Subtype(s, UAC2_AC_CLOCK_SOURCE)) {
          if (d.size() < 8) continue;
          uint8_t id = d[3], bm = d[5];
          auto knob = clockRates_.find({s.bInterfaceNumber, id});
          // Rates set by SetClockRates for this clock win over the speed defaults.
          std::vector<RateRange> ranges = knob != clockRates_.end() ? knob->second : DefaultClockRates(speed());
          // The clock starts at 48000 if its ranges hold it, else at the first range's minimum. It
          // is writable only when both low bits of the bitmap byte at offset 5 are set.
          store->controls[{target(id), UAC2_CS_SAM_FREQ, 0}] = ClockControl(ranges, (bm & 3) == 3, 48000);
          // Any bit of the second pair adds a read-only validity control that always reports 1.
          if (bm & 0x0C) {
            ControlValue valid;
            valid.cur = {1};
            valid.writable = false;
            store->controls[{target(id), UAC2_CS_CLOCK_VALID, 0}] = valid;
          }
        }
        for (auto d : Subtype(s, UAC2_AC_CLOCK_SELECTOR)) {
          if (d.size() < 7) continue;
          uint8_t inputs = d[4];
          // As for selector units, a missing bitmap byte counts as writable.
          uint8_t bm = d.size() > 5u + inputs ? d[5 + inputs] : 3;
          ControlValue v;
          v.cur = {1};
          v.writable = (bm & 3) == 3;
          store->controls[{target(d[3]), UAC2_CX_CLOCK_SELECTOR, 0}] = v;
        }
        for (uint8_t subtype : {UAC_AC_INPUT_TERMINAL, UAC_AC_OUTPUT_TERMINAL}) {
          for (auto d : Subtype(s, subtype)) {
            bool input = subtype == UAC_AC_INPUT_TERMINAL;
            if (d.size() < (input ? 17u : 12u)) continue;
            // The controls word sits at byte 14 of an input terminal and byte 9 of an output
            // terminal. A connector control exists only when bits 2-3 are set.
            uint32_t bm = Le(d, input ? 14 : 9, 2);
            if (!(bm & 0x0C)) continue;
            // The connector control reports the channels that are connected: all of them at first.
            ControlValue v;
            v.writable = false;
            v.cur = input ? std::vector<uint8_t>{d[8], d[9], d[10], d[11], d[12], d[13]}
                          : std::vector<uint8_t>{2, 0x03, 0, 0, 0, 0};
            store->controls[{target(d[3]), UAC2_TE_CONNECTOR, 0}] = v;
          }
        }
      } else if (IsAudio(s, USB_AUDIO_SUBCLASS_AUDIOSTREAMING) && s.bInterfaceProtocol == USB_AUDIO_PROTOCOL_1_0) {
        // Every format descriptor of the setting adds its rates to every endpoint of it. Settings
        // that reuse an address add to the same list, since the map covers the whole
        // configuration.
        auto formats = Subtype(s, UAC_AS_FORMAT_TYPE);
        auto general = [](std::span<const uint8_t> c) {
          return c.size() >= 4 && c[1] == USB_AUDIO_CS_ENDPOINT && c[2] == UAC_EP_GENERAL;
        };
        // An EP_GENERAL before the endpoints (where a soundbar puts it) declares the controls of the
        // setting's data endpoint all the same.
        std::optional<uint8_t> leading;
        for (auto c : s.classDescriptors)
          if (!leading && general(c)) leading = c[3];
        for (const EndpointModel& e : s.endpoints) {
          const bool data = e.type() == USB_ENDPOINT_TYPE_ISOCHRONOUS &&
                            (e.bmAttributes & USB_ENDPOINT_USAGE_MASK) != USB_ENDPOINT_USAGE_FEEDBACK;
          // A leading EP_GENERAL applies only to isochronous data endpoints, not feedback ones.
          if (leading && data) endpointControls[e.bEndpointAddress] = *leading;
          for (auto c : e.classDescriptors)
            if (general(c)) endpointControls[e.bEndpointAddress] = c[3];
          for (auto f : formats)
            for (auto r : Uac1Rates(f)) endpointRates[e.bEndpointAddress].push_back(r);
        }
      }
    }
    for (auto [address, bm] : endpointControls) {
      ControlTarget t{ControlTarget::Kind::kEndpoint, address, 0};
      // Bit 0 adds a sampling-frequency control that starts at the first listed rate, or 48000
      // without one, and accepts only the listed rates.
      if (bm & 0x01) {
        ControlValue v;
        v.acceptedRates = endpointRates[address];
        v.cur = LeBytes(v.acceptedRates.empty() ? 48000 : v.acceptedRates.front().first, 3);
        store->controls[{t, UAC1_EP_SAMPLING_FREQ, 0}] = v;
      }
      // Bit 1 adds a pitch control starting at 0.
      if (bm & 0x02) {
        ControlValue v;
        v.cur = {0};
        store->controls[{t, UAC1_EP_PITCH, 0}] = v;
      }
    }
    // Knobs are applied after the defaults, so test-set values replace them and survive Reset.
    ApplyKnobs(*store, config.index);
    stores_.push_back(std::move(store));
  }
}

void SimulatedUacDevice::ApplyKnobs(ControlStore& store, size_t) const {
  // Every knob goes into every configuration's store, in the order set, so a later knob on the
  // same key wins.
  for (const ControlKnob& k : controlKnobs_) store.controls[{k.target, k.selector, k.channel}] = k.value;
}

const ConfigurationModel* SimulatedUacDevice::Active() const { return active_; }

const InterfaceModel* SimulatedUacDevice::ActiveSetting(uint8_t interfaceNumber) const {
  if (!active_) return nullptr;
  auto it = alternates_.find(interfaceNumber);
  // An interface with no recorded alternate is taken to be at alternate 0.
  return active_->Find(interfaceNumber, it == alternates_.end() ? 0 : it->second);
}

const ConfigurationModel* SimulatedUacDevice::FindConfiguration(uint8_t value) const {
  // The first configuration with this bConfigurationValue; a duplicate value is never reached.
  for (const ConfigurationModel& c : configurations_)
    if (c.bConfigurationValue == value) return &c;
  return nullptr;
}

// --- Knobs ---

void SimulatedUacDevice::SetString(uint8_t index, std::u16string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Index 0 is ignored, because GET_DESCRIPTOR for string 0 always answers the language list.
  // Other strings change from the next request on.
  if (index != 0) descriptors_.strings[index] = std::move(text);
}

void SimulatedUacDevice::SetRegister(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                     std::vector<uint8_t> bytes, bool writable) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces any earlier register with the same key. Registers answer class and vendor requests
  // before any control, even while the device is unconfigured.
  registers_[{static_cast<uint8_t>(bmRequestType & kRequestTypeMaskNoDirection), bRequest, wValue, wIndex}] = {
      std::move(bytes), writable};
}

std::optional<std::vector<uint8_t>> SimulatedUacDevice::Register(uint8_t bmRequestType, uint8_t bRequest,
                                                                 uint16_t wValue, uint16_t wIndex) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = registers_.find({static_cast<uint8_t>(bmRequestType & kRequestTypeMaskNoDirection), bRequest, wValue, wIndex});
  if (it == registers_.end()) return std::nullopt;
  // Returns the current bytes, including any the host has written.
  return it->second.bytes;
}

void SimulatedUacDevice::SetControl(ControlTarget target, uint8_t selector, uint8_t channel, ControlValue value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The value is copied into the stores before it is moved into the knob list; swapping the two
  // steps would store a moved-from value.
  for (auto& store : stores_) store->controls[{target, selector, channel}] = value;
  controlKnobs_.push_back({target, selector, channel, std::move(value)});
  // A new sampling-rate value may change a stream's rate, and that restarts its interface.
  RefreshStreamRates();
}

std::optional<ControlValue> SimulatedUacDevice::Control(ControlTarget target, uint8_t selector, uint8_t channel) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stores_.empty()) return std::nullopt;
  // The active configuration's store, or the first one while unconfigured.
  const ControlStore& store = *stores_[active_ ? active_->index : 0];
  auto it = store.controls.find({target, selector, channel});
  if (it == store.controls.end()) return std::nullopt;
  return it->second;
}

void SimulatedUacDevice::SetEntityMemory(uint8_t interfaceNumber, uint8_t entity, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Memory requests read and write this block at the offset in wValue.
  memory_[{interfaceNumber, entity}] = std::move(bytes);
}

void SimulatedUacDevice::SetVendorControls(uint8_t interfaceNumber, uint8_t unitId, std::vector<uint16_t> channelWords,
                                           uint8_t initial) {
  // Must not be called with mutex_ held: SetEntityMemory and SetControl each lock it.
  constexpr size_t kWordsAt = 19;
  // Words start at byte 19, two bytes each. One word gives a 21-byte block, whose bytes 16-17 hold
  // 21 and 0.
  const size_t length = kWordsAt + 2 * channelWords.size();
  std::vector<uint8_t> block(length, 0);
  block[16] = static_cast<uint8_t>(length);
  block[17] = static_cast<uint8_t>(length >> 8);
  block[18] = 2;
  for (size_t w = 0; w < channelWords.size(); ++w) {
    block[kWordsAt + 2 * w] = static_cast<uint8_t>(channelWords[w]);
    block[kWordsAt + 2 * w + 1] = static_cast<uint8_t>(channelWords[w] >> 8);
  }
  SetEntityMemory(interfaceNumber, unitId, std::move(block));
  const ControlTarget target{ControlTarget::Kind::kInterface, interfaceNumber, unitId};
  // Bit b of word w becomes a control with selector 0x81 + b on channel w, starting at `initial`.
  // w stays within a byte so the channel fits.
  for (size_t w = 0; w < channelWords.size() && w <= 0xFF; ++w) {
    for (uint8_t bit = 0; bit < 16; ++bit) {
      if (!(channelWords[w] >> bit & 1)) continue;
      ControlValue value;
      value.cur = {initial};
      SetControl(target, static_cast<uint8_t>(0x81 + bit), static_cast<uint8_t>(w), value);
    }
  }
}

void SimulatedUacDevice::SetClockRates(uint8_t interfaceNumber, uint8_t clockId, std::vector<RateRange> ranges) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Kept so BuildControls uses these ranges after Reset.
  clockRates_[{interfaceNumber, clockId}] = ranges;
  ControlTarget t{ControlTarget::Kind::kInterface, interfaceNumber, clockId};
  for (auto& store : stores_) {
    ControlValue* v = store->Find(t, UAC2_CS_SAM_FREQ, 0);
    // Existing controls keep their writability and current rate when a new range still holds it;
    // otherwise they move to the first range's minimum.
    if (v) *v = ClockControl(ranges, v->writable, Le(v->cur, 0, 4));
  }
  RefreshStreamRates();
}

void SimulatedUacDevice::SetValidAlternateSettings(uint8_t interfaceNumber, uint32_t rate, std::vector<uint8_t> bitmap) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Rate 0 serves as the fallback bitmap when none is set for the rate in use.
  validAlternates_[{interfaceNumber, rate}] = std::move(bitmap);
}

void SimulatedUacDevice::SetStreamClock(uint8_t endpointAddress, StreamClockSettings settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Read only when streams start, so a running stream keeps its old settings. Address 0 holds the
  // default for every endpoint.
  clocks_[endpointAddress] = settings;
}

void SimulatedUacDevice::SetStreamPpm(uint8_t endpointAddress, double ppm) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Starts from the endpoint's own settings or the address-0 default, so only ppm changes. Unlike
  // SetStreamClock, it also updates a running stream at once.
  StreamClockSettings s = ClockFor(endpointAddress);
  s.ppm = ppm;
  clocks_[endpointAddress] = s;
  if (Stream* stream = FindStream(endpointAddress)) stream->settings.ppm = ppm;
}

void SimulatedUacDevice::SetSourceGenerator(uint8_t endpointAddress, SourceGenerator generator) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Kept for streams started later and applied to the running one.
  generators_[endpointAddress] = generator;
  if (Stream* s = FindStream(endpointAddress)) s->generator = generator;
}

void SimulatedUacDevice::SetPacketObserver(uint8_t endpointAddress, PacketObserver observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observers_[endpointAddress] = observer;
  if (Stream* s = FindStream(endpointAddress)) s->observer = observer;
}

void SimulatedUacDevice::PostInterrupt(uint8_t endpointAddress, std::vector<uint8_t> message) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Messages queue in order; each PollIn takes one, and Reset discards them all.
  interrupts_[endpointAddress].push_back(std::move(message));
}

StreamClockSettings SimulatedUacDevice::ClockFor(uint8_t endpointAddress) const {
  // Caller holds mutex_. The endpoint's own settings come first, then address 0's, then the
  // defaults.
  auto it = clocks_.find(endpointAddress);
  if (it != clocks_.end()) return it->second;
  it = clocks_.find(0);
  return it != clocks_.end() ? it->second : StreamClockSettings{};
}

// --- Observation ---

std::vector<ControlRequestRecord> SimulatedUacDevice::RequestLog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy, so the caller may keep it while requests continue.
  return log_;
}

void SimulatedUacDevice::ClearRequestLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
}

uint8_t SimulatedUacDevice::ConfigurationValue() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_ ? active_->bConfigurationValue : 0;
}

uint8_t SimulatedUacDevice::AlternateSetting(uint8_t interfaceNumber) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = alternates_.find(interfaceNumber);
  return active_ && it != alternates_.end() ? it->second : 0;
}

SinkStats SimulatedUacDevice::Sink(uint8_t endpointAddress) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Stream* s = FindStream(endpointAddress);
  // Empty stats for an unknown or IN endpoint; the FIFO level and rate are filled in live.
  if (!s || s->in) return {};
  SinkStats stats = s->sink;
  stats.fifoFrames = s->FifoFrames();
  stats.deviceRate = s->deviceRate;
  return stats;
}

SourceStats SimulatedUacDevice::Source(uint8_t endpointAddress) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Stream* s = FindStream(endpointAddress);
  if (!s || !s->in) return {};
  SourceStats stats = s->source;
  stats.deviceRate = s->deviceRate;
  return stats;
}

std::vector<uint8_t> SimulatedUacDevice::ReceivedAudio(uint8_t endpointAddress) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Stream* s = FindStream(endpointAddress);
  // Empty once the stream has stopped, because stopping discards the Stream together with its
  // recordings.
  return s ? s->received : std::vector<uint8_t>{};
}

std::vector<uint8_t> SimulatedUacDevice::PlayedAudio(uint8_t endpointAddress) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Stream* s = FindStream(endpointAddress);
  return s ? s->played : std::vector<uint8_t>{};
}

uint32_t SimulatedUacDevice::ResetCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resets_;
}

// --- Streams ---

SimulatedUacDevice::Stream* SimulatedUacDevice::FindStream(uint8_t endpointAddress) {
  auto it = streams_.find(endpointAddress);
  return it == streams_.end() ? nullptr : it->second.get();
}

const SimulatedUacDevice::Stream* SimulatedUacDevice::FindStream(uint8_t endpointAddress) const {
  auto it = streams_.find(endpointAddress);
  return it == streams_.end() ? nullptr : it->second.get();
}

uint32_t SimulatedUacDevice::StreamRate(const ConfigurationModel& config, const InterfaceModel& setting,
                                        const EndpointModel& endpoint) const {
  const ControlStore& store = *stores_[config.index];
  // Class 1.0 uses the endpoint's sampling-frequency control (3 bytes), then the first rate of the
  // setting's formats, then 0.
  if (setting.bInterfaceProtocol == USB_AUDIO_PROTOCOL_1_0) {
    auto it = store.controls.find({ControlTarget{ControlTarget::Kind::kEndpoint, endpoint.bEndpointAddress, 0},
                                   UAC1_EP_SAMPLING_FREQ, 0});
    if (it != store.controls.end()) return Le(it->second.cur, 0, 3);
    for (auto f : Subtype(setting, UAC_AS_FORMAT_TYPE)) {
      auto rates = Uac1Rates(f);
      if (!rates.empty()) return rates.front().first;
    }
    return 0;
  }
  // Audio class 2.0: the terminal's clock, through selectors, in the control interface before it.
  auto general = Subtype(setting, UAC_AS_GENERAL);
  if (general.empty() || general[0].size() < 4) return 0;
  // Byte 3 of AS_GENERAL names the terminal whose clock sets the rate.
  uint8_t terminal = general[0][3];
  const InterfaceModel* ac = nullptr;
  // The control interface used is the last class 2.0 one listed before this setting in the
  // configuration.
  for (const InterfaceModel& s : config.settings) {
    if (&s == &setting) break;
    if (IsAudio(s, USB_AUDIO_SUBCLASS_AUDIOCONTROL) && s.bInterfaceProtocol == USB_AUDIO_PROTOCOL_2_0) ac = &s;
  }
  if (!ac) return 0;
  auto entity = [&](uint8_t id) -> std::span<const uint8_t> {
    for (auto d : ac->classDescriptors)
      if (d.size() >= 4 && d[1] == USB_AUDIO_CS_INTERFACE && d[2] != UAC_AC_HEADER && d[3] == id) return d;
    return {};
  };
  auto t = entity(terminal);
  if (t.size() < 9) return 0;
  // Input terminals name their clock at byte 7, output terminals at byte 8.
  uint8_t clock = t[2] == UAC_AC_INPUT_TERMINAL ? t[7] : t[8];
  for (int hop = 0; hop < kMaxClockHops; ++hop) {
    auto c = entity(clock);
    if (c.size() < 5) return 0;
    ControlTarget target{ControlTarget::Kind::kInterface, ac->bInterfaceNumber, clock};
    if (c[2] == UAC2_AC_CLOCK_SOURCE) {
      auto it = store.controls.find({target, UAC2_CS_SAM_FREQ, 0});
      return it == store.controls.end() ? 0 : Le(it->second.cur, 0, 4);
    }
    if (c[2] == UAC2_AC_CLOCK_SELECTOR) {
      auto it = store.controls.find({target, UAC2_CX_CLOCK_SELECTOR, 0});
      // A selector's current value picks a 1-based input pin at byte 4 + value, defaulting to pin
      // 1. Selector value 2 follows the clock id at byte 6; a value outside the pins gives rate 0.
      uint8_t selected = it == store.controls.end() || it->second.cur.empty() ? 1 : it->second.cur[0];
      if (selected < 1 || selected > c[4] || c.size() < 5u + selected) return 0;
      clock = c[4 + selected];
    } else if (c[2] == UAC2_AC_CLOCK_MULTIPLIER) {
      // A multiplier passes on to its source at byte 4, and its factors are not applied to the
      // rate.
      clock = c[4];
    } else {
      return 0;
    }
  }
  return 0;
}

void SimulatedUacDevice::StopStreams(uint8_t interfaceNumber) {
  for (auto it = streams_.begin(); it != streams_.end();)
    it = it->second->interfaceNumber == interfaceNumber ? streams_.erase(it) : std::next(it);
}

void SimulatedUacDevice::StartStreams(uint8_t interfaceNumber) {
  // Needs an active configuration; without one ActiveSetting is null and no streams start.
  const InterfaceModel* setting = ActiveSetting(interfaceNumber);
  if (!setting) return;
  bool high = speed() == UsbSpeed::kHigh || speed() == UsbSpeed::kSuper;
  // The format the setting carries.
  uint32_t channels = 0, subslot = 0;
  if (IsAudio(*setting, USB_AUDIO_SUBCLASS_AUDIOSTREAMING)) {
    auto general = Subtype(*setting, UAC_AS_GENERAL);
    auto format = Subtype(*setting, UAC_AS_FORMAT_TYPE);
    // Class 1.0 takes channels and subslot size from format bytes 4 and 5. Class 2.0 takes
    // channels from AS_GENERAL byte 10 and subslot size from format byte 4.
    if (setting->bInterfaceProtocol == USB_AUDIO_PROTOCOL_1_0 && !format.empty() && format[0].size() >= 6) {
      channels = format[0][4];
      subslot = format[0][5];
    } else if (setting->bInterfaceProtocol == USB_AUDIO_PROTOCOL_2_0 && !general.empty() && general[0].size() >= 11 &&
               !format.empty() && format[0].size() >= 5) {
      channels = general[0][10];
      subslot = format[0][4];
    }
  }
  uint8_t outData = 0;
  for (const EndpointModel& e : setting->endpoints)
    if (e.type() == USB_ENDPOINT_TYPE_ISOCHRONOUS && !e.in()) outData = e.bEndpointAddress;
  for (const EndpointModel& e : setting->endpoints) {
    if (e.type() != USB_ENDPOINT_TYPE_ISOCHRONOUS) continue;
    auto s = std::make_unique<Stream>();
    s->address = e.bEndpointAddress;
    s->interfaceNumber = interfaceNumber;
    s->in = e.in();
    s->feedback = s->in && (e.bmAttributes & USB_ENDPOINT_USAGE_MASK) == USB_ENDPOINT_USAGE_FEEDBACK;
    s->servesAddress = s->feedback ? outData : 0;
    s->speed = speed();
    s->intervalUf = ServiceIntervalMicroframes(e.bmAttributes, e.bInterval, speed());
    s->maxBytes = e.BytesPerInterval(high);
    s->settings = ClockFor(e.bEndpointAddress);
    // Without a format, or for feedback, the stream only records raw bytes, one byte per frame.
    s->audio = !s->feedback && channels > 0 && subslot > 0;
    s->subslot = s->audio ? subslot : 1;
    s->frameBytes = s->audio ? channels * subslot : 1;
    s->rate = s->audio ? StreamRate(*active_, *setting, e) : 0;
    StreamClockMode mode = s->settings.mode;
    if (mode == StreamClockMode::kFromEndpoint) {
      switch (e.bmAttributes & USB_ENDPOINT_SYNC_MASK) {
        case USB_ENDPOINT_SYNC_ASYNCHRONOUS: mode = StreamClockMode::kAsynchronous; break;
        // Adaptive OUT streams follow their FIFO; adaptive IN streams produce at the nominal rate.
        case USB_ENDPOINT_SYNC_ADAPTIVE: mode = s->in ? StreamClockMode::kSynchronous : StreamClockMode::kAdaptive; break;
        default: mode = StreamClockMode::kSynchronous; break;
      }
    }
    s->mode = mode;
    s->deviceRate = s->rate;
    // Frames per step: per microframe at high speed, per millisecond below it.
    s->nominal = FrameAccumulator(s->rate, high ? kMicroframesPerSecond : 1000);
    double framesPerMs = s->rate / 1000.0;
    // Capacity is rate / 1000 × fifoMilliseconds, at least one frame. The set point defaults to
    // half of it: 48000 Hz with 20 ms gives 960 and 480.
    s->capacityFrames = std::max<int64_t>(static_cast<int64_t>(framesPerMs * s->settings.fifoMilliseconds), 1);
    int64_t setPoint = s->settings.setPointMilliseconds > 0
                           ? static_cast<int64_t>(framesPerMs * s->settings.setPointMilliseconds)
                           : s->capacityFrames / 2;
    s->sink.setPointFrames = std::clamp<int64_t>(setPoint, 0, s->capacityFrames);
    s->sink.sampleRate = s->source.sampleRate = s->rate;
    s->sink.frameBytes = s->source.frameBytes = s->frameBytes;
    s->sink.intervalMicroframes = s->intervalUf;
    if (!s->in) s->ring.assign(static_cast<size_t>(s->capacityFrames) * s->frameBytes, 0);
    auto g = generators_.find(e.bEndpointAddress);
    // Sources without a generator set by a knob send the ramp.
    s->generator = g != generators_.end() ? g->second : SourceGenerator(RampSample);
    auto o = observers_.find(e.bEndpointAddress);
    if (o != observers_.end()) s->observer = o->second;
    // Replaces any earlier stream on this address.
    streams_[e.bEndpointAddress] = std::move(s);
  }
}

void SimulatedUacDevice::RefreshStreamRates() {
  if (!active_) return;
  std::vector<uint8_t> restart;
  for (auto& [address, s] : streams_) {
    const InterfaceModel* setting = ActiveSetting(s->interfaceNumber);
    if (!setting || !s->audio) continue;
    // An interface whose stream rate changed is restarted, dropping its FIFO and statistics.
    for (const EndpointModel& e : setting->endpoints)
      if (e.bEndpointAddress == address && StreamRate(*active_, *setting, e) != s->rate) restart.push_back(s->interfaceNumber);
  }
  for (uint8_t i : restart) {
    StopStreams(i);
    StartStreams(i);
  }
}

void SimulatedUacDevice::SelectSetting(uint8_t interfaceNumber, uint8_t alternate) {
  // Stops before recording the alternate, because StartStreams reads the setting through
  // alternates_.
  StopStreams(interfaceNumber);
  alternates_[interfaceNumber] = alternate;
  StartStreams(interfaceNumber);
}

void SimulatedUacDevice::Reset() {
  // Host state is dropped and controls are rebuilt from descriptors and knobs. Registers, entity
  // memory, strings and stream knobs keep their values, including bytes the host wrote to
  // registers.
  std::lock_guard<std::mutex> lock(mutex_);
  ++resets_;
  streams_.clear();
  alternates_.clear();
  halted_.clear();
  interrupts_.clear();
  active_ = nullptr;
  BuildControls();
}

void SimulatedUacDevice::IsoOut(uint8_t endpointAddress, std::span<const uint8_t> packet, uint64_t microframe) {
  std::lock_guard<std::mutex> lock(mutex_);
  Stream* s = FindStream(endpointAddress);
  if (!s || s->in) return;
  SinkStats& st = s->sink;
  auto size = static_cast<uint32_t>(packet.size());
  // Statistics count every packet, including ones with no whole frame.
  st.minPacketBytes = st.packets == 0 ? size : std::min(st.minPacketBytes, size);
  st.maxPacketBytes = std::max(st.maxPacketBytes, size);
  ++st.packets;
  st.bytes += packet.size();
  // The observer sees the packet before it enters the FIFO.
  if (s->observer) s->observer(packet, microframe);
  s->Push(packet);
}

size_t SimulatedUacDevice::IsoIn(uint8_t endpointAddress, std::span<uint8_t> buffer, uint64_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  Stream* s = FindStream(endpointAddress);
  if (!s || !s->in) return 0;
  // A feedback endpoint reports its served stream's rate. It writes FeedbackBytes(speed()) bytes
  // little-endian, cut to the buffer, and gives 0 if the served stream has no format.
  if (s->feedback) {
    Stream* served = FindStream(s->servesAddress);
    if (!served || !served->audio) return 0;
    uint32_t value = EncodeFeedback(served->FeedbackRate(), speed(), served->intervalUf);
    served->sink.lastFeedback = value;
    ++served->sink.feedbackReports;
    size_t n = std::min<size_t>(FeedbackBytes(speed()), buffer.size());
    for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(value >> (8 * i));
    return n;
  }
  if (s->audio && !s->capturing) {
    // The device starts sampling at the first poll and has one interval ready for it.
    s->capturing = true;
    // One interval is ready at once: rate × intervalUf / kMicroframesPerSecond. That is 48 frames
    // for 48000 Hz and an 8-microframe interval.
    s->pendingFrames = static_cast<uint64_t>(std::llround(s->rate * static_cast<double>(s->intervalUf) / kMicroframesPerSecond));
  }
  // Sends the frames waiting, as many as fit the buffer and the endpoint's packet size; non-audio
  // endpoints send empty packets.
  size_t frames = std::min<uint64_t>(s->pendingFrames, std::min<size_t>(buffer.size(), s->maxBytes) / s->frameBytes);
  if (!s->audio) frames = 0;
  for (size_t f = 0; f < frames; ++f)
    if (s->generator) s->generator(s->frameIndex + f, buffer.subspan(f * s->frameBytes, s->frameBytes), s->subslot);
  s->frameIndex += frames;
  s->pendingFrames -= frames;
  SourceStats& st = s->source;
  auto bytes = static_cast<uint32_t>(frames * s->frameBytes);
  st.minPacketBytes = st.packets == 0 ? bytes : std::min(st.minPacketBytes, bytes);
  st.maxPacketBytes = std::max(st.maxPacketBytes, bytes);
  ++st.packets;
  st.framesSent += frames;
  return bytes;
}

std::optional<std::vector<uint8_t>> SimulatedUacDevice::PollIn(uint8_t endpointAddress) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = interrupts_.find(endpointAddress);
  if (it == interrupts_.end() || it->second.empty()) return std::nullopt;
  std::vector<uint8_t> message = std::move(it->second.front());
  it->second.pop_front();
  return message;
}

void SimulatedUacDevice::EndMicroframe(uint64_t microframe) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool high = speed() == UsbSpeed::kHigh || speed() == UsbSpeed::kSuper;
  // At full speed the clocks step once per frame, on its last microframe, with dt of 1 ms. At high
  // speed they step every microframe.
  if (!high && microframe % kMicroframesPerFrame != kMicroframesPerFrame - 1) return;
  double dt = high ? 1.0 / kMicroframesPerSecond : 1.0 / 1000;
  for (auto& [address, s] : streams_)
    if (!s->feedback) s->Step(dt);
}

// --- Control requests ---

std::optional<size_t> SimulatedUacDevice::HandleControl(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                                        std::span<uint8_t> data, uint32_t frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The data stage is cut to wLength, so every reply is too.
  data = data.subspan(0, std::min<size_t>(data.size(), setup.wLength));
  ControlRequestRecord record;
  record.setup = setup;
  record.frame = frame;
  bool in = (setup.bmRequestType & USB_REQUEST_DIRECTION_IN) != 0;
  // OUT payloads are logged as sent, before handling; IN replies are logged only when the request
  // did not stall.
  if (!in) record.data.assign(data.begin(), data.end());
  std::optional<size_t> result = (setup.bmRequestType & USB_REQUEST_TYPE_MASK) == USB_REQUEST_TYPE_STANDARD
                                     ? Standard(setup, data)
                                     : ClassOrVendor(setup, data);
  record.stalled = !result;
  if (in && result) record.data.assign(data.begin(), data.begin() + static_cast<ptrdiff_t>(*result));
  log_.push_back(std::move(record));
  return result;
}

std::optional<size_t> SimulatedUacDevice::Standard(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<uint8_t> data) {
  bool in = (setup.bmRequestType & USB_REQUEST_DIRECTION_IN) != 0;
  uint8_t recipient = setup.bmRequestType & USB_REQUEST_RECIPIENT_MASK;
  auto reply = [&](std::span<const uint8_t> bytes) -> std::optional<size_t> {
    size_t n = std::min(bytes.size(), data.size());
    std::copy_n(bytes.begin(), n, data.begin());
    return n;
  };
  switch (setup.bRequest) {
    case USB_REQUEST_GET_DESCRIPTOR: {
      if (!in || recipient != USB_REQUEST_RECIPIENT_DEVICE) return std::nullopt;
      // The configuration index is a position in the descriptor set, not bConfigurationValue.
      uint8_t type = static_cast<uint8_t>(setup.wValue >> 8), index = static_cast<uint8_t>(setup.wValue);
      switch (type) {
        case USB_DEVICE_DESCRIPTOR_TYPE: return reply(descriptors_.device);
        case USB_CONFIGURATION_DESCRIPTOR_TYPE:
          if (index >= descriptors_.configurations.size()) return std::nullopt;
          return reply(descriptors_.configurations[index]);
        case USB_STRING_DESCRIPTOR_TYPE: {
          if (index == 0) {
            const uint8_t languages[] = {4, USB_STRING_DESCRIPTOR_TYPE, USB_LANGUAGE_ENGLISH_US & 0xFF,
                                         USB_LANGUAGE_ENGLISH_US >> 8};
            return reply(languages);
          }
          auto it = descriptors_.strings.find(index);
          if (it == descriptors_.strings.end()) return std::nullopt;
          size_t chars = std::min(it->second.size(), kStringDescriptorMaxChars);
          // bLength counts the two header bytes and two per UTF-16 unit, which follow low byte
          // first.
          std::vector<uint8_t> bytes = {static_cast<uint8_t>(2 + 2 * chars), USB_STRING_DESCRIPTOR_TYPE};
          for (size_t i = 0; i < chars; ++i) {
            bytes.push_back(static_cast<uint8_t>(it->second[i]));
            bytes.push_back(static_cast<uint8_t>(it->second[i] >> 8));
          }
          return reply(bytes);
        }
        case USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE:
          if (descriptors_.qualifier.empty()) return std::nullopt;
          return reply(descriptors_.qualifier);
        case USB_BOS_DESCRIPTOR_TYPE:
          if (descriptors_.bos.empty()) return std::nullopt;
          return reply(descriptors_.bos);
        default: return std::nullopt;
      }
    }
    case USB_REQUEST_SET_CONFIGURATION: {
      if (in || recipient != USB_REQUEST_RECIPIENT_DEVICE) return std::nullopt;
      uint8_t value = static_cast<uint8_t>(setup.wValue);
      // Value 0 unconfigures the device; an unknown value stalls and leaves everything as it was.
      const ConfigurationModel* config = value ? FindConfiguration(value) : nullptr;
      if (value && !config) return std::nullopt;
      streams_.clear();
      alternates_.clear();
      halted_.clear();
      active_ = config;
      if (config)
        for (uint8_t number : config->InterfaceNumbers()) SelectSetting(number, 0);
      return 0;
    }
    case USB_REQUEST_GET_CONFIGURATION: {
      if (!in) return std::nullopt;
      const uint8_t value[] = {static_cast<uint8_t>(active_ ? active_->bConfigurationValue : 0)};
      return reply(value);
    }
    case USB_REQUEST_SET_INTERFACE: {
      if (in || recipient != USB_REQUEST_RECIPIENT_INTERFACE || !active_) return std::nullopt;
      uint8_t number = static_cast<uint8_t>(setup.wIndex), alternate = static_cast<uint8_t>(setup.wValue);
      if (!active_->Find(number, alternate)) return std::nullopt;
      SelectSetting(number, alternate);
      return 0;
    }
    case USB_REQUEST_GET_INTERFACE: {
      if (!in || !active_ || !ActiveSetting(static_cast<uint8_t>(setup.wIndex))) return std::nullopt;
      const uint8_t value[] = {alternates_[static_cast<uint8_t>(setup.wIndex)]};
      return reply(value);
    }
    case USB_REQUEST_GET_STATUS: {
      if (!in) return std::nullopt;
      uint8_t low = 0;
      // Only endpoint halt is tracked; device and interface status always read zero.
      if (recipient == USB_REQUEST_RECIPIENT_ENDPOINT) low = halted_[static_cast<uint8_t>(setup.wIndex)] ? 1 : 0;
      const uint8_t status[] = {low, 0};
      return reply(status);
    }
    case USB_REQUEST_CLEAR_FEATURE:
    case USB_REQUEST_SET_FEATURE:
      if (in) return std::nullopt;
      // Only endpoint halt is recorded; every other feature is accepted without effect.
      if (recipient == USB_REQUEST_RECIPIENT_ENDPOINT && setup.wValue == USB_FEATURE_ENDPOINT_STALL)
        halted_[static_cast<uint8_t>(setup.wIndex)] = setup.bRequest == USB_REQUEST_SET_FEATURE;
      return 0;
    case USB_REQUEST_SET_ADDRESS:
      // Accepted without effect, because the bus addresses the device directly.
      return in ? std::nullopt : std::optional<size_t>(0);
    default:
      return std::nullopt;
  }
}

std::optional<size_t> SimulatedUacDevice::ClassOrVendor(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                                        std::span<uint8_t> data) {
  bool in = (setup.bmRequestType & USB_REQUEST_DIRECTION_IN) != 0;
  auto reg = registers_.find({static_cast<uint8_t>(setup.bmRequestType & kRequestTypeMaskNoDirection), setup.bRequest,
                              setup.wValue, setup.wIndex});
  // Registers are matched before configuration checks, so they answer an unconfigured device. A
  // write needs the writable flag and replaces the register's bytes with the whole payload,
  // whatever its length.
  if (reg != registers_.end()) {
    if (in) {
      size_t n = std::min(reg->second.bytes.size(), data.size());
      std::copy_n(reg->second.bytes.begin(), n, data.begin());
      return n;
    }
    if (!reg->second.writable) return std::nullopt;
    reg->second.bytes.assign(data.begin(), data.end());
    return data.size();
  }
  if (!active_) return std::nullopt;
  const uint8_t type = setup.bmRequestType & USB_REQUEST_TYPE_MASK;
  // Vendor requests reach the audio control interface's entities only (a feature unit's vendor
  // controls); class requests every entity and endpoint.
  if (type == USB_REQUEST_TYPE_VENDOR) {
    if ((setup.bmRequestType & USB_REQUEST_RECIPIENT_MASK) != USB_REQUEST_RECIPIENT_INTERFACE) return std::nullopt;
    const InterfaceModel* setting = ActiveSetting(static_cast<uint8_t>(setup.wIndex));
    // Vendor requests go to control interfaces only, and only for selectors 0x80 and up, such as
    // the 0x81 + bit controls from SetVendorControls.
    if (!setting || !IsAudio(*setting, USB_AUDIO_SUBCLASS_AUDIOCONTROL) || (setup.wValue >> 8) < 0x80)
      return std::nullopt;
    return AudioControlRequest(*setting, setup, data);
  }
  if (type != USB_REQUEST_TYPE_CLASS) return std::nullopt;
  switch (setup.bmRequestType & USB_REQUEST_RECIPIENT_MASK) {
    case USB_REQUEST_RECIPIENT_INTERFACE: {
      const InterfaceModel* setting = ActiveSetting(static_cast<uint8_t>(setup.wIndex));
      if (!setting) return std::nullopt;
      if (IsAudio(*setting, USB_AUDIO_SUBCLASS_AUDIOCONTROL)) return AudioControlRequest(*setting, setup, data);
      // Streaming-interface requests are handled only when the entity byte of wIndex is zero.
      if (IsAudio(*setting, USB_AUDIO_SUBCLASS_AUDIOSTREAMING) && (setup.wIndex >> 8) == 0)
        return StreamingRequest(*setting, setup, data);
      return std::nullopt;
    }
    case USB_REQUEST_RECIPIENT_ENDPOINT:
      return EndpointRequest(setup, data);
    default:
      return std::nullopt;
  }
}

std::optional<size_t> SimulatedUacDevice::AudioControlRequest(const InterfaceModel& ac,
                                                              const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                                              std::span<uint8_t> data) {
  bool in = (setup.bmRequestType & USB_REQUEST_DIRECTION_IN) != 0;
  // The entity id sits in wIndex's high byte and the interface in its low byte.
  uint8_t entity = static_cast<uint8_t>(setup.wIndex >> 8);
  bool uac2 = ac.bInterfaceProtocol == USB_AUDIO_PROTOCOL_2_0;
  // Masking bit 7 lets class 1.0's GET form of the memory request match as well.
  bool memory = uac2 ? setup.bRequest == UAC2_MEM : (setup.bRequest & 0x7F) == UAC1_SET_MEM;
  if (memory) {
    auto it = memory_.find({ac.bInterfaceNumber, entity});
    if (it == memory_.end() || setup.wValue > it->second.size()) return std::nullopt;
    std::vector<uint8_t>& bytes = it->second;
    // wValue is the offset; a read returns what lies between it and the block's end. With a
    // 21-byte block, an 8-byte read at offset 16 returns 5 bytes, and an 8-byte write there
    // stalls.
    size_t n = std::min(data.size(), bytes.size() - setup.wValue);
    if (in) {
      std::copy_n(bytes.begin() + setup.wValue, n, data.begin());
      return n;
    }
    if (n != data.size()) return std::nullopt;
    std::copy_n(data.begin(), n, bytes.begin() + setup.wValue);
    return n;
  }
  return ControlAccess({ControlTarget::Kind::kInterface, ac.bInterfaceNumber, entity}, ac.bInterfaceProtocol, setup,
                       data);
}

std::optional<size_t> SimulatedUacDevice::StreamingRequest(const InterfaceModel& as,
                                                           const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                                           std::span<uint8_t> data) {
  bool in = (setup.bmRequestType & USB_REQUEST_DIRECTION_IN) != 0;
  // Only class 2.0 GET CUR is answered; every other request on a streaming interface stalls.
  if (as.bInterfaceProtocol != USB_AUDIO_PROTOCOL_2_0 || !in || setup.bRequest != UAC2_CUR) return std::nullopt;
  // The controls an AS_GENERAL of any alternate setting declares.
  uint8_t controls = 0;
  uint8_t lastAlternate = 0;
  const InterfaceModel* withFormat = nullptr;
  for (const InterfaceModel& s : active_->settings) {
    if (s.bInterfaceNumber != as.bInterfaceNumber) continue;
    lastAlternate = std::max(lastAlternate, s.bAlternateSetting);
    auto general = Subtype(s, UAC_AS_GENERAL);
    if (!general.empty() && general[0].size() >= 5) {
      // The controls of every alternate's AS_GENERAL are combined, so one declaration enables a
      // request on all of them.
      controls |= general[0][4];
      if (!withFormat) withFormat = &s;
    }
  }
  uint8_t selector = static_cast<uint8_t>(setup.wValue >> 8);
  std::vector<uint8_t> reply;
  // The active-alternate control needs bits 0-1 and the valid-alternates control bits 2-3.
  if (selector == UAC2_AS_ACT_ALT_SETTING && (controls & 0x03)) {
    reply = {alternates_[as.bInterfaceNumber]};
  } else if (selector == UAC2_AS_VAL_ALT_SETTINGS && (controls & 0x0C)) {
    uint32_t rate = 0;
    // The rate is that of the first isochronous endpoint in the first setting carrying AS_GENERAL.
    if (withFormat)
      for (const EndpointModel& e : withFormat->endpoints)
        if (!rate && e.type() == USB_ENDPOINT_TYPE_ISOCHRONOUS) rate = StreamRate(*active_, *withFormat, e);
    auto it = validAlternates_.find({as.bInterfaceNumber, rate});
    if (it == validAlternates_.end()) it = validAlternates_.find({as.bInterfaceNumber, 0});
    std::vector<uint8_t> bitmap;
    if (it != validAlternates_.end()) {
      bitmap = it->second;
    } else {
      // Without a knob, every alternate the configuration lists is valid. Alternates 0, 1 and 2
      // give the reply {1, 0x07}.
      bitmap.assign(lastAlternate / 8 + 1, 0);
      for (const InterfaceModel& s : active_->settings)
        if (s.bInterfaceNumber == as.bInterfaceNumber) bitmap[s.bAlternateSetting / 8] |= 1 << (s.bAlternateSetting % 8);
    }
    reply.push_back(static_cast<uint8_t>(bitmap.size()));
    reply.insert(reply.end(), bitmap.begin(), bitmap.end());
  } else {
    return std::nullopt;
  }
  size_t n = std::min(reply.size(), data.size());
  std::copy_n(reply.begin(), n, data.begin());
  return n;
}

std::optional<size_t> SimulatedUacDevice::EndpointRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                                          std::span<uint8_t> data) {
  // Endpoint controls always use class 1.0 requests; the endpoint address comes from wIndex's low
  // byte.
  return ControlAccess({ControlTarget::Kind::kEndpoint, static_cast<uint8_t>(setup.wIndex), 0}, USB_AUDIO_PROTOCOL_1_0,
                       setup, data);
}

std::optional<size_t> SimulatedUacDevice::ControlAccess(ControlTarget target, uint8_t protocol,
                                                        const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                                        std::span<uint8_t> data) {
  // wValue's high byte is the selector and its low byte the channel. Callers have checked that a
  // configuration is active.
  ControlValue* v = stores_[active_->index]->Find(target, static_cast<uint8_t>(setup.wValue >> 8),
                                                  static_cast<uint8_t>(setup.wValue));
  if (!v) return std::nullopt;
  bool in = (setup.bmRequestType & USB_REQUEST_DIRECTION_IN) != 0;
  const std::vector<uint8_t>* attribute = nullptr;
  bool setCur = false;
  if (protocol == USB_AUDIO_PROTOCOL_2_0) {
    if (setup.bRequest == UAC2_CUR) {
      if (in) attribute = &v->cur;
      else setCur = true;
    } else if (setup.bRequest == UAC2_RANGE && in) {
      attribute = &v->range;
    }
  } else if (in) {
    switch (setup.bRequest) {
      case UAC1_GET_CUR: attribute = &v->cur; break;
      case UAC1_GET_MIN: attribute = &v->min; break;
      case UAC1_GET_MAX: attribute = &v->max; break;
      case UAC1_GET_RES: attribute = &v->res; break;
      default: break;
    }
  } else {
    setCur = setup.bRequest == UAC1_SET_CUR;
  }
  if (attribute) {
    // An attribute the control lacks, such as MIN on a switch, stalls.
    if (attribute->empty()) return std::nullopt;
    size_t n = std::min(attribute->size(), data.size());
    std::copy_n(attribute->begin(), n, data.begin());
    return n;
  }
  // A SET_CUR must match the current value's size exactly and target a writable control. Other
  // requests, such as a class 1.0 SET_MIN, stall.
  if (!setCur || !v->writable || data.size() != v->cur.size()) return std::nullopt;
  // A rate outside the accepted list stalls: 44100 sent to an endpoint that accepts only 48000 is
  // refused.
  if (!v->acceptedRates.empty() && !RateAccepted(*v, Le(data, 0, data.size()))) return std::nullopt;
  bool changed = !std::equal(data.begin(), data.end(), v->cur.begin());
  v->cur.assign(data.begin(), data.end());
  // Streams restart only when the value actually changed, so rewriting the same rate keeps their
  // FIFOs.
  if (changed) RefreshStreamRates();
  return data.size();
}

}  // namespace qm::usb
