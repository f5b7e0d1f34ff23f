// A simulated USB Audio Class device built from its descriptors. It answers the standard requests
// (descriptors, configuration, interfaces, endpoint halt), keeps the audio-class entities' state
// (audio class 1.0 CUR/MIN/MAX/RES and MEM; 2.0 CUR, RANGE and MEM; clocks and their rates, the
// streaming interfaces' valid alternate settings), stalls any request it does not know, and logs
// every control request. Its streaming endpoints play what the host sends into a FIFO drained by the
// device's own clock (synchronous, adaptive, or asynchronous with a ppm offset and wander, served by
// explicit feedback), record what arrives and what plays, and produce capture data from a generator.
// Knobs add strings, scripted class and vendor requests (the chip's), entity memory, a feature
// unit's vendor controls and interrupt messages. The simulated bus drives it; everything here is thread-safe.
//
// Feedback: when the host polls a feedback endpoint the device reports, at that moment, the rate it
// wants: its own clock's rate (measured exactly) plus, in closed loop, (set point - FIFO level) /
// loopSeconds frames per second, so the FIFO settles at its set point; in open loop only its clock's
// rate. The value is encoded per data packet: samples per frame in 10.14 at full speed, samples per
// data-endpoint interval in 16.16 at high speed (per microframe for an endpoint serviced every
// microframe). How a host reads it: every packet of a feedback transfer is one fresh value, taken
// when the bus services the feedback endpoint for that packet (per packet, not once per transfer and
// not per microframe in between), and it counts samples per data packet, so hertz are the value ×
// data packets per millisecond × 1000. A short or failed packet carries no value of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/usb/configuration_model.h"
#include "platform/usb/descriptor_set.h"
#include "platform/usb/usb_descriptors.h"

namespace qm::usb {

// Where a class request goes: an interface (entity 0: the interface itself) or an endpoint.
struct ControlTarget {
  enum class Kind : uint8_t { kInterface, kEndpoint } kind = Kind::kInterface;
  uint8_t index = 0;   // interface number or endpoint address
  uint8_t entity = 0;  // entity id within an audio control interface
  friend auto operator<=>(const ControlTarget&, const ControlTarget&) = default;
};

// One control's state. Sizes follow cur; an empty attribute answers with a stall.
struct ControlValue {
  std::vector<uint8_t> cur;
  std::vector<uint8_t> min, max, res;  // audio class 1.0 GET_MIN, GET_MAX, GET_RES
  std::vector<uint8_t> range;          // audio class 2.0 RANGE (wNumSubRanges and the subranges)
  bool writable = true;
  // For a sampling-frequency control: the rates a SET_CUR may choose (empty: any).
  std::vector<std::pair<uint32_t, uint32_t>> acceptedRates;  // [min, max] pairs
};

// One subrange of a clock: min == max for a single rate.
struct RateRange {
  uint32_t min = 0, max = 0, res = 0;
};

// A control request as the device saw it.
struct ControlRequestRecord {
  USB_DEFAULT_PIPE_SETUP_PACKET setup{};
  std::vector<uint8_t> data;  // OUT: what the host sent; IN: what the device returned
  bool stalled = false;
  uint32_t frame = 0;         // the bus frame it arrived in
};

enum class StreamClockMode : uint8_t {
  kFromEndpoint,  // the endpoint's synchronisation type decides
  kSynchronous,   // locked to the bus frames
  kAdaptive,      // follows the rate the host delivers
  kAsynchronous,  // a free-running crystal (ppm offset and wander) served by feedback
};

struct StreamClockSettings {
  StreamClockMode mode = StreamClockMode::kFromEndpoint;
  double ppm = 0;                   // asynchronous: the crystal's offset from nominal
  double wanderPpm = 0;             // asynchronous: amplitude of a slow sinusoidal wander
  double wanderPeriodSeconds = 60;
  bool openLoop = false;            // feedback reports the clock's rate only, without the FIFO correction
  double loopSeconds = 1.0;         // closed loop: time to take the FIFO back to its set point
  double adaptSeconds = 0.5;        // adaptive: time to follow a rate change
  double fifoMilliseconds = 8;      // FIFO capacity at the nominal rate
  double setPointMilliseconds = 0;  // FIFO level playing starts at and feedback aims for (0: half)
  size_t recordLimitBytes = size_t{32} << 20;  // cap on the received and played recordings
};

// What a streaming OUT endpoint has seen since its alternate setting was selected.
struct SinkStats {
  uint32_t sampleRate = 0;
  uint32_t frameBytes = 0;           // channels x subslot size
  uint64_t packets = 0;
  uint64_t bytes = 0;
  uint64_t framesReceived = 0;
  uint64_t framesPlayed = 0;         // silence for underruns included
  uint64_t underrunFrames = 0;
  uint64_t overrunFrames = 0;
  uint64_t partialFrameBytes = 0;    // bytes of packets that were not whole frames
  uint32_t minPacketBytes = 0, maxPacketBytes = 0;
  bool playing = false;
  int64_t fifoFrames = 0;
  int64_t fifoMinFrames = 0, fifoMaxFrames = 0;  // while playing
  int64_t setPointFrames = 0;
  double deviceRate = 0;             // frames per second the device clock runs at now
  uint32_t intervalMicroframes = 1;  // between two of its packets
  uint32_t lastFeedback = 0;         // the last feedback value reported for it
  uint64_t feedbackReports = 0;
};

struct SourceStats {
  uint32_t sampleRate = 0;
  uint32_t frameBytes = 0;
  uint64_t packets = 0;
  uint64_t framesSent = 0;
  uint64_t droppedFrames = 0;        // produced while nobody read them and the FIFO was full
  uint32_t minPacketBytes = 0, maxPacketBytes = 0;
  double deviceRate = 0;
};

// Fills one frame of capture data: frameIndex counts from 0 since the alternate setting was selected.
using SourceGenerator = std::function<void(uint64_t frameIndex, std::span<uint8_t> frame, uint32_t subslotBytes)>;
// Called for every OUT packet with its bytes and the microframe it arrived in.
using PacketObserver = std::function<void(std::span<const uint8_t> packet, uint64_t microframe)>;

// The default capture data: sample s of frame n holds (n x channels + s) in its subslot, little-endian.
void RampSample(uint64_t frameIndex, std::span<uint8_t> frame, uint32_t subslotBytes);

class SimulatedUacDevice {
 public:
  // The descriptors must have passed CheckDescriptorSet.
  explicit SimulatedUacDevice(UsbDescriptorSet descriptors);
  ~SimulatedUacDevice();
  SimulatedUacDevice(const SimulatedUacDevice&) = delete;
  SimulatedUacDevice& operator=(const SimulatedUacDevice&) = delete;

  const UsbDescriptorSet& descriptors() const { return descriptors_; }
  UsbSpeed speed() const { return descriptors_.speed; }
  const std::vector<ConfigurationModel>& configurations() const { return configurations_; }

  // --- Knobs (they survive a port reset: they describe the device) ---

  // A string descriptor (index 1..255), e.g. one the dump lacks or the chip's identification.
  void SetString(uint8_t index, std::u16string text);
  // A scripted class or vendor request: IN requests with this bmRequestType (direction ignored),
  // bRequest, wValue and wIndex read `bytes` (as many as asked for), OUT ones replace them when
  // writable. Consulted before the entity model.
  void SetRegister(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                   std::vector<uint8_t> bytes, bool writable = true);
  std::optional<std::vector<uint8_t>> Register(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                                               uint16_t wIndex) const;
  // Replaces (or adds) one control of every configuration that has the target.
  void SetControl(ControlTarget target, uint8_t selector, uint8_t channel, ControlValue value);
  // A control of the active configuration (the first when none is active).
  std::optional<ControlValue> Control(ControlTarget target, uint8_t selector, uint8_t channel) const;
  // The memory an entity's MEM requests read (audio class 1.0 GET_MEM, 2.0 MEM; offset = wValue).
  void SetEntityMemory(uint8_t interfaceNumber, uint8_t entity, std::vector<uint8_t> bytes);
  // An audio class 1.0 feature unit's vendor control block (controls 0x80 and above): one word of
  // control bits per channel (0 the master, then the logical channels); bit (selector - 1) mod 32
  // marks a control. The block becomes the unit's memory (16 bytes the chip leaves zero, the
  // block's length in bytes 16-17, control size 2 in byte 18, the words from byte 19), and every
  // marked control of a channel answers vendor GET_CUR and SET_CUR to the unit with one byte,
  // starting at `initial`.
  void SetVendorControls(uint8_t interfaceNumber, uint8_t unitId, std::vector<uint16_t> channelWords,
                         uint8_t initial = 0);
  // An audio class 2.0 clock source's rates (its RANGE and the rates SET CUR accepts).
  void SetClockRates(uint8_t interfaceNumber, uint8_t clockId, std::vector<RateRange> ranges);
  // The valid-alternate-settings bitmap of a 2.0 streaming interface at a clock rate (0: every rate
  // without its own entry). Without an entry every alternate setting is valid.
  void SetValidAlternateSettings(uint8_t interfaceNumber, uint32_t rate, std::vector<uint8_t> bitmap);
  // The clock and FIFO of one streaming endpoint (address 0: every endpoint without its own).
  void SetStreamClock(uint8_t endpointAddress, StreamClockSettings settings);
  // Changes a running stream's crystal (a step change); kept for later selections too.
  void SetStreamPpm(uint8_t endpointAddress, double ppm);
  void SetSourceGenerator(uint8_t endpointAddress, SourceGenerator generator);
  void SetPacketObserver(uint8_t endpointAddress, PacketObserver observer);
  // Queues a message for an interrupt or bulk IN endpoint (the next poll takes it).
  void PostInterrupt(uint8_t endpointAddress, std::vector<uint8_t> message);

  // --- Observation ---

  std::vector<ControlRequestRecord> RequestLog() const;
  void ClearRequestLog();
  uint8_t ConfigurationValue() const;
  // The selected alternate setting of an interface (0 when unconfigured or unknown).
  uint8_t AlternateSetting(uint8_t interfaceNumber) const;
  // The stream behind an endpoint of the selected settings (empty stats when none).
  SinkStats Sink(uint8_t endpointAddress) const;
  SourceStats Source(uint8_t endpointAddress) const;
  // What arrived at an OUT endpoint, and what the device played (silence for underruns), capped by
  // recordLimitBytes; reset when its alternate setting is selected again.
  std::vector<uint8_t> ReceivedAudio(uint8_t endpointAddress) const;
  std::vector<uint8_t> PlayedAudio(uint8_t endpointAddress) const;
  // How often the port was reset.
  uint32_t ResetCount() const;

  // --- The bus's side ---

  // A control transfer on the default pipe. OUT: data holds the host's bytes; IN: data is the
  // buffer (wLength bytes at most) and the result the bytes returned. Nothing: stalled.
  std::optional<size_t> HandleControl(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<uint8_t> data,
                                      uint32_t frame);
  // The configuration with this value (the first of duplicates), null for none.
  const ConfigurationModel* FindConfiguration(uint8_t value) const;
  // A port reset: the device's state returns to power-on; the stack then restores the selected
  // configuration and settings (the bus calls HandleControl for them).
  void Reset();
  // Isochronous and interrupt traffic of one microframe (uf counts 125 us from the bus's start):
  // first every packet of the microframe, then EndMicroframe (the device clocks run).
  void IsoOut(uint8_t endpointAddress, std::span<const uint8_t> packet, uint64_t microframe);
  // Bytes placed in the buffer.
  size_t IsoIn(uint8_t endpointAddress, std::span<uint8_t> buffer, uint64_t microframe);
  std::optional<std::vector<uint8_t>> PollIn(uint8_t endpointAddress);
  void EndMicroframe(uint64_t microframe);

 private:
  struct Stream;
  struct ControlStore;

  void BuildControls();
  void ApplyKnobs(ControlStore& store, size_t configIndex) const;
  void SelectSetting(uint8_t interfaceNumber, uint8_t alternate);
  void StartStreams(uint8_t interfaceNumber);
  void StopStreams(uint8_t interfaceNumber);
  uint32_t StreamRate(const ConfigurationModel& config, const InterfaceModel& setting, const EndpointModel& endpoint) const;
  StreamClockSettings ClockFor(uint8_t endpointAddress) const;
  std::optional<size_t> Standard(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<uint8_t> data);
  std::optional<size_t> ClassOrVendor(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<uint8_t> data);
  std::optional<size_t> AudioControlRequest(const InterfaceModel& ac, const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                            std::span<uint8_t> data);
  std::optional<size_t> StreamingRequest(const InterfaceModel& as, const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                         std::span<uint8_t> data);
  std::optional<size_t> EndpointRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<uint8_t> data);
  std::optional<size_t> ControlAccess(ControlTarget target, uint8_t protocol, const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                      std::span<uint8_t> data);
  const ConfigurationModel* Active() const;
  const InterfaceModel* ActiveSetting(uint8_t interfaceNumber) const;
  Stream* FindStream(uint8_t endpointAddress);
  const Stream* FindStream(uint8_t endpointAddress) const;
  void RefreshStreamRates();

  UsbDescriptorSet descriptors_;
  std::vector<ConfigurationModel> configurations_;

  mutable std::mutex mutex_;
  // Knobs.
  struct RegisterKey {
    uint8_t requestType, request;
    uint16_t value, index;
    friend auto operator<=>(const RegisterKey&, const RegisterKey&) = default;
  };
  struct RegisterValue {
    std::vector<uint8_t> bytes;
    bool writable = true;
  };
  std::map<RegisterKey, RegisterValue> registers_;
  struct ControlKnob {
    ControlTarget target;
    uint8_t selector, channel;
    ControlValue value;
  };
  std::vector<ControlKnob> controlKnobs_;
  std::map<std::pair<uint8_t, uint8_t>, std::vector<uint8_t>> memory_;           // (interface, entity)
  std::map<std::pair<uint8_t, uint8_t>, std::vector<RateRange>> clockRates_;     // (interface, clock)
  std::map<std::pair<uint8_t, uint32_t>, std::vector<uint8_t>> validAlternates_;  // (interface, rate)
  std::map<uint8_t, StreamClockSettings> clocks_;
  std::map<uint8_t, SourceGenerator> generators_;
  std::map<uint8_t, PacketObserver> observers_;
  std::map<uint8_t, std::deque<std::vector<uint8_t>>> interrupts_;
  // State.
  std::vector<std::unique_ptr<ControlStore>> stores_;  // one per configuration
  const ConfigurationModel* active_ = nullptr;
  std::map<uint8_t, uint8_t> alternates_;  // interface number -> alternate setting
  std::map<uint8_t, std::unique_ptr<Stream>> streams_;  // endpoint address -> stream of the selected settings
  std::vector<ControlRequestRecord> log_;
  uint32_t resets_ = 0;
  std::map<uint8_t, bool> halted_;
};

}  // namespace qm::usb
