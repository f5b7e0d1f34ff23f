// drvhost: loads the headset driver PB8V2 and plays Plug and Play manager and bus for it. It adds
// the driver to a device (the fake headset, or with --device a simulated USB audio device built
// from a descriptor file on the simulated bus), starts it, prints the subdevices with their pins,
// nodes and connections (also as Graphviz), sends property requests (directly and from a client
// process through the I/O manager), plays a WAV file into a render pin and writes what the device
// received, records a capture pin, removes the device and reports what is left of the kernel pool.
//
//   drvhost [--play FILE.wav | --tone MS] [--out FILE.wav] [--check] [--record FILE.wav] [--volume DB]
//           [--dot FILE] [--ms N] [--device DESCRIPTORS [--high-speed] [--ppm PPM] [--string INDEX=TEXT]...]
//           [--headset [--effects SCHEDULE] [--tone-file FILE.wav]] [--fault ENDPOINT=error|stall|hold[@MS]]...
// --tone plays MS milliseconds of a stereo 16-bit 48 kHz sine instead of a file (on a simulated USB
// device in the widest stereo format its playback pin takes, in its container, at 48 kHz where it
// offers that);
// --check fails unless the device received what was played, bit for bit, and (on a simulated USB
// device) its clock ran at the input's rate without running out of data. On a simulated USB device
// --record takes the widest format the capture pin takes, at the rate playback runs at when one
// clock serves both, else at 48 kHz where the pin offers it, and the device sends its sample-index
// ramp (a pin that takes none of the formats asked for is named, and the run fails);
// --check then also fails unless every recorded frame follows the one before and reached the client
// within one transfer and a millisecond of the device making it. --ppm sets an asynchronous
// device's crystal off its nominal rate (its explicit feedback steers the host); a slow one makes
// the run as much longer as it falls behind over the input, so the whole input arrives. --high-speed puts a device whose
// descriptors name no speed on a high-speed bus (an lsusb dump's "Negotiated speed" line wins); the
// speed used is printed. --fault makes every transfer on a streaming endpoint of the simulated device
// or headset (0x01 to 0x0F, 0x81 to 0x8F) fail its packets, stall, or never complete (hold), from the
// start or from MS milliseconds into the run (the pins running) to its end. A pin
// whose USB stream stopped itself (its transfers failed through every recovery) answers the position
// query with why: the run prints it and fails.
// --headset runs on the simulated Q1B1 headset (eight channels in, two sent): --tone is then an
// eight-channel tone (written to --tone-file), --effects switches the headphone and virtual-surround
// effects through the topology filter at set times ("0=off,500=headphone,1500=surround": ms=what,
// what one of off, headphone, surround, both), and the report gives the latency, the peak level of
// what the device received per stretch and the fade lengths; --check then fails unless every switch
// took, every fade lasted 4 ms, and the device received sound that never clipped (no two samples in a
// row at the headphone effect's clamp where the input did not sit at full scale itself).
// --out, --record and --tone-file write WAV files over WAV files only: a file of another kind is left
// as it is and the run does not start (status 2).
#include <algorithm>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/common/KTL/HeadphoneEffect.h"
#include "driver/driver_entry.h"
#include "driver/effect_nodes.h"
#include "driver/fake/fake_device.h"
#include "driver/fake/fake_usb_stream.h"
#include "driver/miniport_wavecyclic.h"
#include "driver/usb/adapter.h"
#include "driver/usb/uac2_stream.h"
#include "platform/usb/audio_timing.h"
#include "platform/usb/bus_device.h"
#include "platform/usb/descriptor_set.h"
#include "platform/usb/simulated_bus.h"
#include "platform/usb/simulated_chips.h"
#include "driver/topology_properties.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/sync.h"
#include "platform/portcls/host.h"
#include "platform/portcls/ksmedia.h"
#include "platform/win/clock.h"
#include "platform/win/text.h"
#include "platform/win/usage.h"
#include "tools/common/wav_out.h"
#include "tools/drvhost/play_time.h"

namespace {

using qm::portcls::KsObject;

// A fault on the simulated bus and when it starts.
struct TimedFault {
  qm::usb::EndpointFault fault;
  int atMs = 0;  // into the run (the pins running); 0: from the start
};

struct Options {
  std::string play;
  int toneMs = 0;      // play a generated sine of this length instead of a file
  bool check = false;  // the device must receive exactly what was played
  std::string out;
  std::string record;
  std::string dot;
  bool setVolume = false;
  double volumeDb = 0;
  int ms = 0;  // how long to run; 0: as long as the file plays, plus the lead
  std::string device;  // a descriptor file: run on a simulated USB device
  bool highSpeed = false;
  double ppm = 0;  // an asynchronous device's crystal, off its nominal rate
  std::vector<std::pair<uint8_t, std::u16string>> strings;
  std::vector<TimedFault> faults;  // on the simulated bus
  bool headset = false;     // the simulated Q1B1 headset
  std::string effects;      // its effect schedule
  std::string toneFile;     // where the generated tone is written
};

const char* kUsage =
    "usage: drvhost [--play FILE.wav | --tone MS] [--out FILE.wav] [--check] [--record FILE.wav] [--volume DB]\n"
    "               [--dot FILE] [--ms N]\n"
    "               [--device DESCRIPTORS [--high-speed] [--ppm PPM] [--string INDEX=TEXT]...]\n"
    "               [--headset [--effects MS=off|headphone|surround|both,...] [--tone-file FILE.wav]]\n"
    "               [--fault ENDPOINT=error|stall|hold[@MS]]...\n";

// "ENDPOINT=KIND[@MS]": a streaming endpoint's address and what its transfers do, from MS
// milliseconds into the run (from the start without) until the run ends.
bool ParseFault(const std::string& text, std::vector<TimedFault>* faults) {
  char* end = nullptr;
  const long address = std::strtol(text.c_str(), &end, 16);
  // Direction bit and endpoint number 1 to 15: never the default pipe the device starts through.
  if (end == text.c_str() || *end != '=' || address < 0 || address > 0xFF || (address & 0x70) || !(address & 0x0F))
    return false;
  std::string kind = end + 1;
  TimedFault timed;
  if (const size_t at = kind.find('@'); at != std::string::npos) {
    const std::string ms = kind.substr(at + 1);
    char* msEnd = nullptr;
    const long value = std::strtol(ms.c_str(), &msEnd, 10);
    if (ms.empty() || *msEnd || value <= 0 || value > 600000) return false;
    timed.atMs = static_cast<int>(value);
    kind.resize(at);
  }
  using Kind = qm::usb::EndpointFault::Kind;
  timed.fault = {static_cast<UCHAR>(address), Kind::kPacketError, 0, 0};
  if (kind == "error") timed.fault.value = static_cast<ULONG>(USBD_STATUS_XACT_ERROR);
  else if (kind == "stall") timed.fault.kind = Kind::kStall;
  else if (kind == "hold") timed.fault.kind = Kind::kNeverComplete;
  else return false;
  faults->push_back(timed);
  return true;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string* into) {
      if (i + 1 >= argc) return false;
      *into = argv[++i];
      return true;
    };
    std::string number;
    if (arg == "--play") {
      if (!value(&options->play)) return false;
    } else if (arg == "--tone") {
      if (!value(&number)) return false;
      char* end = nullptr;
      long ms = std::strtol(number.c_str(), &end, 10);
      if (*end || ms <= 0 || ms > 60000) return false;
      options->toneMs = static_cast<int>(ms);
    } else if (arg == "--check") {
      options->check = true;
    } else if (arg == "--out") {
      if (!value(&options->out)) return false;
    } else if (arg == "--record") {
      if (!value(&options->record)) return false;
    } else if (arg == "--dot") {
      if (!value(&options->dot)) return false;
    } else if (arg == "--volume") {
      if (!value(&number)) return false;
      char* end = nullptr;
      options->volumeDb = std::strtod(number.c_str(), &end);
      if (*end || options->volumeDb > 0 || options->volumeDb < -96) return false;
      options->setVolume = true;
    } else if (arg == "--device") {
      if (!value(&options->device)) return false;
    } else if (arg == "--high-speed") {
      options->highSpeed = true;
    } else if (arg == "--ppm") {
      if (!value(&number)) return false;
      char* end = nullptr;
      options->ppm = std::strtod(number.c_str(), &end);
      if (*end || std::fabs(options->ppm) > 1000) return false;
    } else if (arg == "--string") {
      if (!value(&number)) return false;
      char* end = nullptr;
      long index = std::strtol(number.c_str(), &end, 10);
      if (*end != '=' || index < 1 || index > 255) return false;
      options->strings.push_back({static_cast<uint8_t>(index), qm::win::Utf8ToUtf16(end + 1)});
    } else if (arg == "--fault") {
      if (!value(&number) || !ParseFault(number, &options->faults)) return false;
    } else if (arg == "--headset") {
      options->headset = true;
    } else if (arg == "--effects") {
      if (!value(&options->effects)) return false;
    } else if (arg == "--tone-file") {
      if (!value(&options->toneFile)) return false;
    } else if (arg == "--ms") {
      if (!value(&number)) return false;
      char* end = nullptr;
      long ms = std::strtol(number.c_str(), &end, 10);
      if (*end || ms <= 0 || ms > 600000) return false;
      options->ms = static_cast<int>(ms);
    } else {
      return false;
    }
  }
  return true;
}

std::string U8(std::u16string_view text) { return qm::win::Utf16ToUtf8(text); }

std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// A KS node type or pin category by its short name, else the GUID.
std::string TypeName(const GUID* type) {
  if (!type) return "-";
  static const struct {
    const GUID* guid;
    const char* name;
  } kNames[] = {
      {&KSNODETYPE_DAC, "DAC"},           {&KSNODETYPE_ADC, "ADC"},
      {&KSNODETYPE_MUX, "MUX"},           {&KSNODETYPE_SUM, "SUM"},
      {&KSNODETYPE_MUTE, "MUTE"},         {&KSNODETYPE_VOLUME, "VOLUME"},
      {&KSNODETYPE_TONE, "TONE"},         {&KSNODETYPE_AGC, "AGC"},
      {&KSNODETYPE_LOUDNESS, "LOUDNESS"}, {&KSNODETYPE_DEV_SPECIFIC, "DEV_SPECIFIC"},
      {&KSNODETYPE_SPEAKER, "SPEAKER"},   {&KSNODETYPE_HEADPHONES, "HEADPHONES"},
      {&KSNODETYPE_MICROPHONE, "MICROPHONE"}, {&KSNODETYPE_HEADSET, "HEADSET"},
      {&KSNODETYPE_LINE_CONNECTOR, "LINE_CONNECTOR"}, {&KSNODETYPE_SPDIF_INTERFACE, "SPDIF"},
      {&KSCATEGORY_AUDIO, "AUDIO"},       {&KSCATEGORY_RENDER, "RENDER"},
      {&KSCATEGORY_CAPTURE, "CAPTURE"},   {&KSCATEGORY_TOPOLOGY, "TOPOLOGY"},
  };
  for (const auto& n : kNames)
    if (IsEqualGUIDAligned(*n.guid, *type)) return n.name;
  return GuidText(*type);
}

const char* FlowName(KSPIN_DATAFLOW flow) { return flow == KSPIN_DATAFLOW_IN ? "in" : "out"; }

const char* CommunicationName(KSPIN_COMMUNICATION c) {
  switch (c) {
    case KSPIN_COMMUNICATION_NONE: return "bridge";
    case KSPIN_COMMUNICATION_SINK: return "sink";
    case KSPIN_COMMUNICATION_SOURCE: return "source";
    case KSPIN_COMMUNICATION_BOTH: return "both";
    default: return "bridge";
  }
}

std::string EndName(ULONG node, ULONG pin) {
  return node == PCFILTER_NODE ? "pin " + std::to_string(pin) : "node " + std::to_string(node) + "." + std::to_string(pin);
}

void PrintFilter(const std::u16string& name, const PCFILTER_DESCRIPTOR* d) {
  std::printf("filter %s\n", U8(name).c_str());
  std::printf("  categories:");
  for (ULONG i = 0; i < d->CategoryCount; ++i) std::printf(" %s", TypeName(&d->Categories[i]).c_str());
  std::printf("\n");
  for (ULONG i = 0; i < d->PinCount; ++i) {
    const KSPIN_DESCRIPTOR& pin = d->Pins[i].KsPinDescriptor;
    std::printf("  pin %u: %s %s, %u range(s), category %s\n", i, FlowName(pin.DataFlow),
                CommunicationName(pin.Communication), pin.DataRangesCount, TypeName(pin.Category).c_str());
  }
  for (ULONG i = 0; i < d->NodeCount; ++i)
    std::printf("  node %u: %s\n", i, TypeName(d->Nodes[i].Type).c_str());
  for (ULONG i = 0; i < d->ConnectionCount; ++i) {
    const PCCONNECTION_DESCRIPTOR& c = d->Connections[i];
    std::printf("  connection %s -> %s\n", EndName(c.FromNode, c.FromNodePin).c_str(),
                EndName(c.ToNode, c.ToNodePin).c_str());
  }
}

void WriteDot(std::ofstream& dot, size_t index, const std::u16string& name, const PCFILTER_DESCRIPTOR* d) {
  const std::string f = "f" + std::to_string(index);
  dot << "  subgraph cluster_" << f << " {\n    label=\"" << U8(name) << "\";\n";
  for (ULONG i = 0; i < d->PinCount; ++i)
    dot << "    " << f << "_p" << i << " [shape=box,label=\"pin " << i << "\\n"
        << FlowName(d->Pins[i].KsPinDescriptor.DataFlow) << "\"];\n";
  for (ULONG i = 0; i < d->NodeCount; ++i)
    dot << "    " << f << "_n" << i << " [label=\"" << i << " " << TypeName(d->Nodes[i].Type) << "\"];\n";
  for (ULONG i = 0; i < d->ConnectionCount; ++i) {
    const PCCONNECTION_DESCRIPTOR& c = d->Connections[i];
    auto end = [&](ULONG node, ULONG pin) {
      return node == PCFILTER_NODE ? f + "_p" + std::to_string(pin) : f + "_n" + std::to_string(node);
    };
    dot << "    " << end(c.FromNode, c.FromNodePin) << " -> " << end(c.ToNode, c.ToNodePin) << ";\n";
  }
  dot << "  }\n";
}

// The fake headset, kept where the host can reach its streams.
struct FakeHost {
  CFakeAudioDevice* device = nullptr;  // no reference of the host's own
};

NTSTATUS NewFakeHeadset(PVOID context, PUNKNOWN* unknown, PUNKNOWN outerUnknown, POOL_TYPE) {
  NTSTATUS status = NewFakeAudioDevice(unknown, outerUnknown, FakeHeadsetSpec());
  if (NT_SUCCESS(status)) {
    PVOID common = nullptr;
    (*unknown)->QueryInterface(IID_IAdapterCommon, &common);
    static_cast<FakeHost*>(context)->device =
        static_cast<CFakeAudioDevice*>(static_cast<CAudioHal*>(static_cast<PADAPTERCOMMON>(common)));
    static_cast<PADAPTERCOMMON>(common)->Release();
  }
  return status;
}

// Sets a 32-bit audio property of a topology node on a channel.
qm::portcls::KsReply SetNodeProperty(KsObject* topology, ULONG node, ULONG id, ULONG channel, LONG value) {
  struct {
    KSNODEPROPERTY_AUDIO_CHANNEL property;
    ULONG reserved;
  } request{};
  request.property.NodeProperty.Property.Set = KSPROPSETID_Audio;
  request.property.NodeProperty.Property.Id = id;
  request.property.NodeProperty.Property.Flags = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY;
  request.property.NodeProperty.NodeId = node;
  request.property.Channel = static_cast<LONG>(channel);
  return qm::portcls::KsProperty(
      topology, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&request.property), sizeof request.property),
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(&value), sizeof value));
}

// Sets every volume node of the topology filter to the level on channels 0 and 1.
void SetVolume(KsObject* topology, const PCFILTER_DESCRIPTOR* d, double db) {
  const LONG level = static_cast<LONG>(std::lround(db * 65536));
  for (ULONG node = 0; node < d->NodeCount; ++node) {
    if (!IsEqualGUIDAligned(*d->Nodes[node].Type, KSNODETYPE_VOLUME)) continue;
    for (ULONG channel : {0u, 1u}) {
      qm::portcls::KsReply reply = SetNodeProperty(topology, node, KSPROPERTY_AUDIO_VOLUMELEVEL, channel, level);
      std::printf("set volume node %u channel %u to %.2f dB: 0x%08X\n", node, channel, db,
                  static_cast<ULONG>(reply.status));
    }
  }
}

// The wave subdevice of a direction ("Out" or "In"): the fake headset's name, else the first of
// the device's engines.
std::u16string WaveSubdevice(const std::vector<qm::portcls::SubdeviceInfo>& subdevices, std::u16string_view direction,
                             std::u16string_view fallback) {
  for (const auto& s : subdevices)
    if (s.name == fallback) return s.name;
  for (const auto& s : subdevices)
    if (s.name.size() > 6 && s.name.ends_with(u"Wave") && s.name.find(direction) != std::u16string::npos) return s.name;
  return std::u16string(fallback);
}

// How far a device clock may lie from the rate it plays, in ppm (see UsbHost::Report).
constexpr double kRateTolerancePpm = 5000;

// A simulated USB audio device on the simulated bus, its physical device object the bus's.
struct UsbHost {
  std::unique_ptr<qm::usb::SimulatedBus> bus;
  std::unique_ptr<qm::usb::SimulatedUacDevice> device;
  std::unique_ptr<qm::usb::UsbBusDevice> busDevice;
  USHORT vendor = 0, product = 0;
  size_t recordLimitBytes = qm::usb::StreamClockSettings{}.recordLimitBytes;  // what a sink keeps at most

  // inputBytes: what the run plays, which the device keeps whole for the check and --out.
  bool Load(const Options& options, size_t inputBytes, qm::win::VirtualClock& clock, std::string* error) {
    qm::usb::DescriptorLoadResult loaded = qm::usb::LoadDescriptorFile(
        options.device, options.highSpeed ? qm::usb::UsbSpeed::kHigh : qm::usb::UsbSpeed::kFull);
    if (!loaded.ok) {
      *error = loaded.error;
      return false;
    }
    for (const auto& [index, text] : options.strings) loaded.set.strings[index] = text;
    if (loaded.set.device.size() >= 12) {
      vendor = static_cast<USHORT>(loaded.set.device[8] | loaded.set.device[9] << 8);
      product = static_cast<USHORT>(loaded.set.device[10] | loaded.set.device[11] << 8);
    }
    bus = std::make_unique<qm::usb::SimulatedBus>(clock);
    device = std::make_unique<qm::usb::SimulatedUacDevice>(std::move(loaded.set));
    qm::usb::StreamClockSettings settings;
    settings.ppm = options.ppm;
    // The whole input, and room as large as the default cap for the lead and the silence after it.
    settings.recordLimitBytes += inputBytes;
    recordLimitBytes = settings.recordLimitBytes;
    device->SetStreamClock(0, settings);
    AddFaultsDue(options, 0);
    bus->Plug(*device);
    // The speed the device runs at: a dump's own "Negotiated speed" line wins over --high-speed.
    std::printf("simulated device %04X:%04X at %s\n", vendor, product, qm::usb::UsbSpeedName(device->speed()));
    return true;
  }

  // The simulated Q1B1 headset, its chip's controls installed.
  void LoadHeadset(const Options& options, qm::win::VirtualClock& clock) {
    vendor = 0x2E97, product = 0x2004;
    bus = std::make_unique<qm::usb::SimulatedBus>(clock);
    device = std::make_unique<qm::usb::SimulatedUacDevice>(qm::usb::Q1B1HeadsetDescriptors(vendor, product));
    qm::usb::InstallQ1B1Chip(*device);
    AddFaultsDue(options, 0);
    bus->Plug(*device);
    std::printf("simulated Q1B1 headset %04X:%04X at full speed\n", vendor, product);
  }

  // The faults due at ms into the run (0: from the start) onto the bus.
  void AddFaultsDue(const Options& options, int ms) {
    for (const TimedFault& timed : options.faults)
      if (bus && timed.atMs == ms) bus->AddFault(timed.fault);
  }

  qm::kernel::DeviceNode Node() const {
    char id[32];
    std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", vendor, product);
    const std::u16string hardware = qm::win::Utf8ToUtf16(id);
    qm::kernel::DeviceNode node;
    node.hardwareIds = {hardware + u"&REV_0100", hardware};
    node.description = u"USB audio device (simulated)";
    node.enumeratorName = u"USB";
    node.deviceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + hardware + u"\\5&1a2b&0&2";
    node.driverKey =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\0001";
    return node;
  }

  // What the device's streaming OUT endpoints got (into received) and the time spent per transfer.
  // False when one of them played at another rate than the input's or ran out of data; rate 0 judges
  // nothing. An adaptive clock hunts around the rate it follows and a crystal lies ppm off, while
  // another standard rate lies percents away: the rate counts as the input's within 0.5% and ppm.
  bool Report(qm::portcls::Recorder* received, double cpuSeconds, ULONG rate, double ppm) const {
    bool steady = true;
    for (uint8_t address = 1; address < 16; ++address) {
      qm::usb::SinkStats s = device->Sink(address);
      if (!s.packets) continue;
      std::printf("endpoint 0x%02X: %llu frames in, %llu played (%llu of underrun), %llu packets of %u to %u bytes, "
                  "FIFO %lld frames (%lld to %lld, set point %lld), device clock %.1f Hz\n",
                  address, static_cast<unsigned long long>(s.framesReceived),
                  static_cast<unsigned long long>(s.framesPlayed), static_cast<unsigned long long>(s.underrunFrames),
                  static_cast<unsigned long long>(s.packets), s.minPacketBytes, s.maxPacketBytes,
                  static_cast<long long>(s.fifoFrames), static_cast<long long>(s.fifoMinFrames),
                  static_cast<long long>(s.fifoMaxFrames), static_cast<long long>(s.setPointFrames), s.deviceRate);
      if (s.frameBytes && s.sampleRate)
        std::printf("latency through the device FIFO: %.2f ms\n", 1000.0 * static_cast<double>(s.fifoFrames) / s.sampleRate);
      if (s.feedbackReports)
        std::printf("explicit feedback: %llu values read by the host, the last 0x%X (%.3f Hz)\n",
                    static_cast<unsigned long long>(s.feedbackReports), s.lastFeedback,
                    qm::usb::DecodeFeedback(s.lastFeedback, device->speed(), s.intervalMicroframes));
      const double transfers = static_cast<double>(s.packets) * std::max(1u, s.intervalMicroframes) / 80;
      if (transfers > 0) std::printf("CPU time per 10 ms transfer: %.1f us (the whole host)\n", 1e6 * cpuSeconds / transfers);
      std::vector<uint8_t> bytes = device->ReceivedAudio(address);
      if (received && received->Size() == 0) received->Write(bytes.data(), static_cast<ULONG>(bytes.size()));
      if (!rate) continue;
      if (std::fabs(s.deviceRate - rate) > rate * (std::fabs(ppm) + kRateTolerancePpm) / 1e6) {
        std::printf("endpoint 0x%02X: the device clock ran at %.1f Hz, not at the input's %u Hz\n", address,
                    s.deviceRate, static_cast<unsigned>(rate));
        steady = false;
      }
      if (s.underrunFrames) {
        std::printf("endpoint 0x%02X: the device ran out of data for %llu frames\n", address,
                    static_cast<unsigned long long>(s.underrunFrames));
        steady = false;
      }
    }
    for (uint8_t address = 0x81; address < 0x90; ++address) {
      qm::usb::SourceStats s = device->Source(address);
      if (!s.packets) continue;
      std::printf("endpoint 0x%02X: %llu frames out (%llu dropped while no transfer took them) in %llu packets of %u to "
                  "%u bytes, device clock %.1f Hz\n",
                  address, static_cast<unsigned long long>(s.framesSent), static_cast<unsigned long long>(s.droppedFrames),
                  static_cast<unsigned long long>(s.packets), s.minPacketBytes, s.maxPacketBytes, s.deviceRate);
    }
    return steady;
  }
};

// --- The Q1B1 headset: eight channels in, the effects switched on a schedule, two channels out ---

struct EffectStep {
  int ms = 0;
  bool headphone = false;
  bool surround = false;
};

// "ms=what,..." in time order; what: off, headphone, surround or both.
bool ParseEffects(const std::string& text, std::vector<EffectStep>* steps) {
  size_t from = 0;
  while (from < text.size()) {
    size_t to = text.find(',', from);
    if (to == std::string::npos) to = text.size();
    const std::string item = text.substr(from, to - from);
    const size_t equals = item.find('=');
    if (equals == std::string::npos) return false;
    char* end = nullptr;
    const long ms = std::strtol(item.c_str(), &end, 10);
    if (end != item.c_str() + equals || ms < 0 || ms > 600000) return false;
    if (!steps->empty() && ms <= steps->back().ms) return false;
    const std::string what = item.substr(equals + 1);
    EffectStep step;
    step.ms = static_cast<int>(ms);
    step.headphone = what == "headphone" || what == "both";
    step.surround = what == "surround" || what == "both";
    if (!step.headphone && !step.surround && what != "off") return false;
    steps->push_back(step);
    from = to + 1;
  }
  return true;
}

// Eight channels (FL, FR, FC, LFE, BL, BR, SL, SR) at 48 kHz, 16 bits: each its own tone at -24 dBFS,
// so every channel can be told apart in what the effects make of them.
qm::portcls::WaveData EightChannelTone(int ms) {
  static const double kHz[8] = {440.0, 554.4, 659.3, 55.0, 880.0, 1108.7, 1318.5, 1760.0};
  qm::portcls::WaveData wave;
  wave.format = qm::portcls::MakeWaveFormat(48000, 16, 8);
  wave.format.dwChannelMask = 0x63F;  // the channels' order above
  const size_t frames = static_cast<size_t>(ms) * 48;
  wave.data.resize(frames * 16);
  for (size_t n = 0; n < frames; ++n)
    for (int c = 0; c < 8; ++c) {
      const auto v = static_cast<int16_t>(std::lround(2064.0 * std::sin(2 * M_PI * kHz[c] * static_cast<double>(n) / 48000)));
      std::memcpy(&wave.data[n * 16 + c * 2], &v, 2);
    }
  return wave;
}

// The adapter the driver frame creates, kept for the host's look at the device's effect nodes.
NTSTATUS KeepingUsbAdapter(PVOID context, PUNKNOWN* unknown, PUNKNOWN outerUnknown, POOL_TYPE poolType) {
  NTSTATUS status = NewUsbAdapter(nullptr, unknown, outerUnknown, poolType);
  if (NT_SUCCESS(status) && *unknown) {
    (*unknown)->AddRef();
    *static_cast<PUNKNOWN*>(context) = *unknown;
  }
  return status;
}

// Sound that clipped sits at the level the headphone effect clamps its ears to (its 16-bit grid's
// ends), or a hair inside it where the stream's own limiter takes a clamped run down. Broadband sound
// that clips touches it in short runs; a clean tone touches it in single samples. So two samples in
// a row there are clipping, unless the input itself sat at its full scale then (a full-scale input
// that passes through as it came is not the effect's doing).
constexpr size_t kClampRun = 2;
// How far the input may lie from the received sound's frame, after the lead, and still count as
// sitting there at the same time.
constexpr size_t kInputWindowFrames = 2;

// The samples of 16-bit stereo that clipped, both channels. input: what was played (16-bit, any
// channel count; another format makes no exception), offset: received frame minus input frame.
size_t ClippedSamples(const std::vector<uint8_t>& stereo, const qm::portcls::WaveData& input, ptrdiff_t offset) {
  const int top = static_cast<int>(CHeadphoneEffect::Quantize16(2.0f)) - 1;
  const int bottom = static_cast<int>(CHeadphoneEffect::Quantize16(-2.0f)) + 1;
  auto sample16 = [](const std::vector<uint8_t>& bytes, size_t at) {
    int16_t v;
    std::memcpy(&v, &bytes[at], 2);
    return int{v};
  };
  // 1 at the top clamp, -1 at the bottom one, else 0.
  auto clampSide = [&](int v) { return v >= top ? 1 : v <= bottom ? -1 : 0; };
  const size_t frames = stereo.size() / 4;
  const WAVEFORMATEX& in = input.format.Format;
  const size_t inputBlock = in.wBitsPerSample == 16 && in.nBlockAlign % 2 == 0 ? in.nBlockAlign : 0;
  const size_t inputFrames = inputBlock ? input.data.size() / inputBlock : 0;
  // Whether some input channel sat at that side of the clamp near the received frame.
  auto inputThere = [&](size_t frame, int side) {
    const ptrdiff_t centre = static_cast<ptrdiff_t>(frame) - offset;
    const auto window = static_cast<ptrdiff_t>(kInputWindowFrames);
    for (ptrdiff_t f = std::max<ptrdiff_t>(0, centre - window);
         f <= centre + window && f < static_cast<ptrdiff_t>(inputFrames); ++f)
      for (size_t at = static_cast<size_t>(f) * inputBlock; at < static_cast<size_t>(f + 1) * inputBlock; at += 2)
        if (clampSide(sample16(input.data, at)) == side) return true;
    return false;
  };
  size_t clipped = 0;
  for (size_t c = 0; c < 2; ++c) {
    for (size_t f = 0; f < frames;) {
      const int side = clampSide(sample16(stereo, f * 4 + c * 2));
      size_t run = 1;
      while (side && f + run < frames && clampSide(sample16(stereo, (f + run) * 4 + c * 2)) == side) ++run;
      if (side && run >= kClampRun)
        for (size_t i = f; i < f + run; ++i) clipped += !inputThere(i, side);
      f += run;
    }
  }
  return clipped;
}

struct HeadsetEffects {
  struct Effect {
    const char* name = "";
    ULONG filterNode = ~0u;                 // the node's index in the topology filter
    CFadingEffectNode* node = nullptr;      // the device's node (held by the device)
    bool on = false;
  };
  Effect headphone{"headphone"}, surround{"virtual surround"};
  std::vector<EffectStep> steps;
  size_t next = 0;
  bool failed = false;
  std::vector<std::pair<int, int>> stretches;  // [from, to) ms of each stretch between switches
  std::vector<std::pair<const char*, ULONG>> fades;

  // The effect nodes by their identity, asked through the topology filter, and the device's nodes.
  void Find(KsObject* topology, const PCFILTER_DESCRIPTOR* d, PUNKNOWN adapterUnknown) {
    for (ULONG node = 0; node < d->NodeCount; ++node) {
      KSNODEPROPERTY property{};
      property.Property.Set = KSPROPSETID_EffectValues;
      property.Property.Id = 1;
      property.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
      property.NodeId = node;
      GUID identity{};
      qm::portcls::KsReply reply = qm::portcls::KsProperty(
          topology, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&property), sizeof property),
          std::span<uint8_t>(reinterpret_cast<uint8_t*>(&identity), sizeof identity));
      if (!NT_SUCCESS(reply.status)) continue;
      if (IsEqualGUIDAligned(identity, HEADPHONE_NODE_IDENTITY)) headphone.filterNode = node;
      if (IsEqualGUIDAligned(identity, VIRTUAL_SURROUND_NODE_IDENTITY)) surround.filterNode = node;
    }
    InterfaceRef<IAdapterCommon> common(adapterUnknown, IID_IAdapterCommon);
    auto* adapter = common ? static_cast<CAdapterCommon*>(common.get()) : nullptr;
    auto* hal = adapter ? dynamic_cast<CAudioHal*>(adapter->DeviceObject()) : nullptr;
    for (ULONG i = 0; hal && i < hal->GetNodeCount(); ++i) {
      PTOPONODE node = nullptr;
      if (!NT_SUCCESS(hal->GetNode(i, &node))) continue;
      if (auto* h = dynamic_cast<CHeadphoneNode*>(node)) headphone.node = h;
      if (auto* v = dynamic_cast<CVirtualSurroundNode*>(node)) surround.node = v;
    }
    std::printf("headset effects: headphone node %d, virtual-surround node %d in the topology filter\n",
                static_cast<int>(headphone.filterNode), static_cast<int>(surround.filterNode));
    if (headphone.filterNode == ~0u || surround.filterNode == ~0u || !headphone.node || !surround.node) failed = true;
  }

  // KSPROPERTY_AUDIO_DEV_SPECIFIC on the node, as a control panel switches it.
  void Switch(KsObject* topology, Effect& effect, bool on, int ms) {
    if (effect.filterNode == ~0u || effect.on == on) return;
    const qm::portcls::KsReply reply =
        SetNodeProperty(topology, effect.filterNode, KSPROPERTY_AUDIO_DEV_SPECIFIC, 0, on ? 1 : 0);
    std::printf("%5d ms: %s %s: 0x%08X\n", ms, effect.name, on ? "on" : "off", static_cast<ULONG>(reply.status));
    if (NT_SUCCESS(reply.status)) {
      effect.on = on;
      fades.push_back({effect.name, 0});
    } else {
      failed = true;
    }
  }

  // Called once per millisecond of the run: the switches due now; a fade's length once it is over
  // (its node counts the samples of the fade it finished).
  void Tick(KsObject* topology, int ms) {
    if (next < steps.size() && steps[next].ms == ms) {
      if (!stretches.empty()) stretches.back().second = ms;
      stretches.push_back({ms, -1});
      Switch(topology, headphone, steps[next].headphone, ms);
      Switch(topology, surround, steps[next].surround, ms);
      ++next;
    }
    for (auto& fade : fades) {
      if (fade.second) continue;
      Effect& effect = std::strcmp(fade.first, headphone.name) == 0 ? headphone : surround;
      if (effect.node && effect.node->FadeState() == EFFECT_FADE_IDLE && effect.node->ActiveValue() == (effect.on ? 1u : 0u))
        fade.second = effect.node->FadePosition();
    }
  }

  // Latency, peak level per stretch, clipping (against the input played) and the fades; false when a
  // check fails.
  bool Report(const std::vector<uint8_t>& stereo, const qm::portcls::WaveData& input, int runMs, bool check) {
    bool ok = !failed;
    const size_t frames = stereo.size() / 4;
    auto sample = [&](size_t i) {
      int16_t v;
      std::memcpy(&v, &stereo[i * 2], 2);
      return v;
    };
    size_t first = 0;
    while (first < frames * 2 && sample(first) == 0) ++first;
    if (first == frames * 2) {
      std::printf("the headset received silence only\n");
      return false;
    }
    const double leadMs = static_cast<double>(first / 2) / 48.0;
    std::printf("latency: the first sound reached the headset %.2f ms after the pin ran\n", leadMs);
    // The device hears the pin's time shifted by the lead.
    if (stretches.empty()) stretches.push_back({0, -1});
    stretches.back().second = runMs;
    // The input's first sound arrives as the received first sound: that fixes the lead in frames.
    const size_t inputBlock = input.format.Format.nBlockAlign;
    size_t inputFirst = 0;
    while (inputBlock && (inputFirst + 1) * inputBlock <= input.data.size() &&
           std::all_of(input.data.begin() + static_cast<ptrdiff_t>(inputFirst * inputBlock),
                       input.data.begin() + static_cast<ptrdiff_t>((inputFirst + 1) * inputBlock),
                       [](uint8_t b) { return b == 0; }))
      ++inputFirst;
    const size_t clipped =
        ClippedSamples(stereo, input, static_cast<ptrdiff_t>(first / 2) - static_cast<ptrdiff_t>(inputFirst));
    for (const auto& [from, to] : stretches) {
      const size_t a = std::min(frames, static_cast<size_t>((from + leadMs) * 48));
      const size_t b = std::min(frames, static_cast<size_t>((to + leadMs) * 48));
      int peak = 0;
      for (size_t i = a * 2; i < b * 2; ++i) peak = std::max(peak, std::abs(static_cast<int>(sample(i))));
      std::printf("peak level %5d to %5d ms: %6.1f dBFS\n", from, to, peak ? 20 * std::log10(peak / 32768.0) : -INFINITY);
      if (b > a && peak == 0) ok = false;
    }
    std::printf("clipped samples: %zu\n", clipped);
    for (const auto& [name, length] : fades)
      std::printf("fade of the %s node: %u frames (%.2f ms)\n", name, length, length / 48.0);
    if (check) {
      if (clipped) ok = false;
      for (const auto& fade : fades)
        if (fade.second != 192) ok = false;
      std::printf("headset check: %s\n", ok ? "passed" : "FAILED");
    }
    return ok;
  }
};

// Asks a running pin where the device is, as a client does. A pin whose USB stream stopped itself
// answers with why: printed, and false.
bool PinPositionAnswers(KsObject* pin, const char* which) {
  KSPROPERTY property{};
  property.Set = KSPROPSETID_Audio;
  property.Id = KSPROPERTY_AUDIO_POSITION;
  property.Flags = KSPROPERTY_TYPE_GET;
  KSAUDIO_POSITION position{};
  const qm::portcls::KsReply reply = qm::portcls::KsProperty(
      pin, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&property), sizeof property),
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(&position), sizeof position));
  if (NT_SUCCESS(reply.status)) return true;
  std::printf("%s pin position: 0x%08X: its stream stopped\n", which, static_cast<ULONG>(reply.status));
  return false;
}

// Stopping a pin on a USB device waits for the transfers in flight, which only finish as the bus's
// time goes on: the host moves its clock while it waits.
void RunWithClock(qm::win::VirtualClock& clock, const std::function<void()>& fn) {
  qm::kernel::RunWithClock(clock, fn, qm::win::Milliseconds(1));
}

// --- Capture on a simulated USB device ---

// Transfers of the wave stream's client: the capture data of one reaches the client at its end.
constexpr int kCaptureTransferMs = 10;

// A subdevice's filter descriptor by its name; null when there is none.
const PCFILTER_DESCRIPTOR* DescriptorOf(const std::vector<qm::portcls::SubdeviceInfo>& subdevices,
                                        const std::u16string& name) {
  for (const auto& subdevice : subdevices)
    if (subdevice.name == name) return subdevice.descriptor;
  return nullptr;
}

// The ranges a client asks a wave filter's streaming pin for, most wanted first: of each PCM range
// the pin names, its most channels (up to maxChannels) and bits, at the rate asked for where the
// range holds it, else at its highest rate (a range without the rate counts for nothing when the
// rate is required). Most channels, then most bits, then the rate asked for, then the highest.
std::vector<KSDATARANGE_AUDIO> PinCandidates(const PCFILTER_DESCRIPTOR* d, ULONG maxChannels, ULONG wantedRate,
                                             bool rateRequired) {
  std::vector<KSDATARANGE_AUDIO> candidates;
  for (ULONG i = 0; d && i < d->PinCount; ++i) {
    const KSPIN_DESCRIPTOR& pin = d->Pins[i].KsPinDescriptor;
    if (pin.Communication != KSPIN_COMMUNICATION_SINK) continue;
    for (ULONG r = 0; r < pin.DataRangesCount; ++r) {
      if (!pin.DataRanges[r] || pin.DataRanges[r]->FormatSize < sizeof(KSDATARANGE_AUDIO) ||
          !IsEqualGUIDAligned(pin.DataRanges[r]->SubFormat, KSDATAFORMAT_SUBTYPE_PCM))
        continue;
      const auto* offered = reinterpret_cast<const KSDATARANGE_AUDIO*>(pin.DataRanges[r]);
      const bool holds = offered->MinimumSampleFrequency <= wantedRate && offered->MaximumSampleFrequency >= wantedRate;
      if (rateRequired && !holds) continue;
      KSDATARANGE_AUDIO range =
          qm::portcls::KsClientRange(qm::portcls::MakeWaveFormat(holds ? wantedRate : offered->MaximumSampleFrequency,
                                                  static_cast<USHORT>(offered->MaximumBitsPerSample),
                                                  static_cast<USHORT>(std::min(offered->MaximumChannels, maxChannels))));
      candidates.push_back(range);
    }
    break;
  }
  std::stable_sort(candidates.begin(), candidates.end(), [wantedRate](const KSDATARANGE_AUDIO& a, const KSDATARANGE_AUDIO& b) {
    if (a.MaximumChannels != b.MaximumChannels) return a.MaximumChannels > b.MaximumChannels;
    if (a.MaximumBitsPerSample != b.MaximumBitsPerSample) return a.MaximumBitsPerSample > b.MaximumBitsPerSample;
    const bool aWanted = a.MaximumSampleFrequency == wantedRate, bWanted = b.MaximumSampleFrequency == wantedRate;
    if (aWanted != bWanted) return aWanted;
    return a.MaximumSampleFrequency > b.MaximumSampleFrequency;
  });
  return candidates;
}

// The first of the candidates the pin's data intersection takes, as a client asks before it opens a
// pin, and the format the pin makes of it: the device's own, its container included (24 valid bits
// may travel in 32). False when it takes none.
bool ChoosePinFormat(KsObject* filter, ULONG pin, const std::vector<KSDATARANGE_AUDIO>& candidates,
                     KSDATARANGE_AUDIO* range, WAVEFORMATEXTENSIBLE* wave) {
  for (const KSDATARANGE_AUDIO& candidate : candidates) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
    if (!NT_SUCCESS(qm::portcls::KsPinIntersection(filter, pin, candidate, &format))) continue;
    *range = candidate;
    *wave = format.WaveFormatExt;
    return true;
  }
  return false;
}

// The clock a USB stream engine's rate is set on, by its wave subdevice's name: a class 2.0 stream's
// clock entity; 0 for a class 1.0 endpoint, whose rate is its own, or no such engine.
ULONG EngineClock(PUNKNOWN adapterUnknown, const std::u16string& subdevice) {
  InterfaceRef<IAdapterCommon> common(adapterUnknown, IID_IAdapterCommon);
  for (ULONG i = 0; common && i < common->GetStreamEngineCount(); ++i) {
    PSTREAMENGINE engine = nullptr;
    WCHAR name[ENGINE_NAME_MAX_CHARS + 1] = {};
    if (!NT_SUCCESS(common->GetStreamEngine(i, &engine)) || !engine ||
        !NT_SUCCESS(engine->GetName(name, sizeof name)) || std::u16string(name) + u"Wave" != subdevice)
      continue;
    if (auto* render = dynamic_cast<CUac2RenderStream*>(engine)) return render->ClockId();
    if (auto* capture = dynamic_cast<CUac2CaptureStream*>(engine)) return capture->ClockId();
    return 0;
  }
  return 0;
}

// MS milliseconds of 997 Hz on the first channel and 499 Hz on the others at -12 dB in a PCM format
// of 16, 24 or 32 bits, its valid bits at the top of containers of up to 4 bytes: every sample
// differs from its neighbours.
qm::portcls::WaveData MakeTone(const WAVEFORMATEXTENSIBLE& format, int ms) {
  qm::portcls::WaveData tone;
  tone.format = format;
  const ULONG channels = format.Format.nChannels;
  const ULONG bytes = channels ? format.Format.nBlockAlign / channels : 0;
  if (!bytes || bytes > 4) return tone;
  const bool extensible = format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
  const ULONG valid = extensible && format.Samples.wValidBitsPerSample ? format.Samples.wValidBitsPerSample : 8 * bytes;
  if (valid > 8 * bytes) return tone;
  const size_t frames = static_cast<size_t>(ms) * format.Format.nSamplesPerSec / 1000;
  const double scale = 0.25 * static_cast<double>(int64_t{1} << (valid - 1));
  tone.data.resize(frames * format.Format.nBlockAlign);
  for (size_t n = 0; n < frames; ++n) {
    for (ULONG c = 0; c < channels; ++c) {
      const double hz = c ? 499.0 : 997.0;
      const auto v = static_cast<uint32_t>(static_cast<int32_t>(std::lround(
                         scale * std::sin(2 * M_PI * hz * static_cast<double>(n) / format.Format.nSamplesPerSec))))
                     << (8 * bytes - valid);
      for (ULONG b = 0; b < bytes; ++b)
        tone.data[n * format.Format.nBlockAlign + c * bytes + b] = static_cast<uint8_t>(v >> (8 * b));
    }
  }
  return tone;
}

ULONG KsPinBlock(KsObject* pin) { return pin ? qm::portcls::KsPinFormat(pin).Format.nBlockAlign : 0; }

// When the device made each capture frame and when the client got each piece of data, on the
// virtual clock (milliseconds).
struct CaptureTimes {
  std::mutex lock;
  std::vector<int64_t> produced;                 // by the device's frame index
  std::vector<std::pair<size_t, int64_t>> received;  // (bytes the client had after the piece, ms)
};

// The device sends its sample-index ramp and notes when it made each frame.
void WatchCaptureSources(qm::usb::SimulatedUacDevice& device, const qm::win::VirtualClock& clock,
                         std::shared_ptr<CaptureTimes> times) {
  for (uint8_t address = 0x81; address < 0x90; ++address)
    device.SetSourceGenerator(address, [&clock, times](uint64_t index, std::span<uint8_t> frame, uint32_t subslot) {
      {
        std::lock_guard<std::mutex> guard(times->lock);
        if (times->produced.size() <= index) times->produced.resize(index + 1, -1);
        times->produced[index] = clock.Now().count();
      }
      qm::usb::RampSample(index, frame, subslot);
    });
}

// The capture pin's sink: keeps the data and notes when each piece arrived.
class TimedRecorder : public qm::portcls::WaveSink {
 public:
  TimedRecorder(const qm::win::VirtualClock& clock, std::shared_ptr<CaptureTimes> times)
      : clock_(clock), times_(std::move(times)) {}
  void Write(const UCHAR* data, ULONG bytes) override {
    recorder_.Write(data, bytes);
    std::lock_guard<std::mutex> guard(times_->lock);
    times_->received.push_back({recorder_.Size(), clock_.Now().count()});
  }
  std::vector<uint8_t> Bytes() const { return recorder_.Bytes(); }
  size_t Size() const { return recorder_.Size(); }

 private:
  const qm::win::VirtualClock& clock_;
  std::shared_ptr<CaptureTimes> times_;
  qm::portcls::Recorder recorder_;
};

// Checks what the client recorded against the device's ramp: after the leading silence every frame
// follows the one before (nothing lost or repeated), and every piece reached the client within one
// transfer and a millisecond of the device making its oldest frame. Prints the figures; true when
// both hold.
bool CheckCapture(const WAVEFORMATEXTENSIBLE& format, const std::vector<uint8_t>& bytes, CaptureTimes& times) {
  const ULONG channels = format.Format.nChannels;
  const ULONG block = format.Format.nBlockAlign;
  if (!channels || !block || block % channels || block / channels > 8) {
    std::printf("capture check: no usable format\n");
    return false;
  }
  const ULONG subslot = block / channels;
  const uint64_t mask = subslot == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * subslot)) - 1;
  auto sample = [&](size_t frame, ULONG channel) {
    uint64_t value = 0;
    for (ULONG b = 0; b < subslot; ++b) value |= uint64_t{bytes[frame * block + channel * subslot + b]} << (8 * b);
    return value;
  };
  const size_t frames = bytes.size() / block;
  size_t first = 0;
  auto silent = [&](size_t frame) {
    for (ULONG c = 0; c < channels; ++c)
      if (sample(frame, c)) return false;
    return true;
  };
  while (first < frames && silent(first)) ++first;
  if (first == frames) {
    std::printf("capture check: the client received only silence\n");
    return false;
  }
  // Frames out of step with the ramp that the first sound starts.
  const uint64_t start = sample(first, 0);
  size_t wrong = 0;
  for (size_t f = first; f < frames; ++f)
    for (ULONG c = 0; c < channels; ++c)
      if (sample(f, c) != ((start + (f - first) * channels + c) & mask)) {
        ++wrong;
        break;
      }
  std::lock_guard<std::mutex> guard(times.lock);
  // The device's index of the first frame: of the frames whose ramp value matches, the last one made
  // before the client had it (the ramp repeats far more slowly than data travels).
  int64_t firstArrival = -1;
  for (auto [size, ms] : times.received)
    if (size > first * block) {
      firstArrival = ms;
      break;
    }
  const uint64_t period = (mask / channels) + 1;
  uint64_t index = start / channels;
  bool located = false;
  for (uint64_t candidate = index; candidate < times.produced.size(); candidate += period)
    if (times.produced[candidate] >= 0 && times.produced[candidate] <= firstArrival) {
      index = candidate;
      located = true;
    }
  double worst = 0;
  size_t pieces = 0;
  if (located) {
    // A piece's oldest frame waited longest: the first one after the piece before.
    size_t before = 0;
    for (auto [size, ms] : times.received) {
      const size_t oldest = std::max(before, first * block) / block;
      before = size;
      if (size <= first * block) continue;
      const uint64_t frame = index + (oldest - first);
      if (frame >= times.produced.size() || times.produced[frame] < 0) continue;
      worst = std::max(worst, static_cast<double>(ms - times.produced[frame]));
      ++pieces;
    }
  }
  const bool inStep = wrong == 0;
  const bool inTime = located && pieces && worst <= kCaptureTransferMs + 1;
  std::printf("capture check: %zu frames after %zu of leading silence, from device frame %llu: %zu out of step "
              "(%s); %zu pieces, the slowest %.0f ms from the device to the client (%s, at most %d)\n",
              frames - first, first, static_cast<unsigned long long>(index), wrong, inStep ? "none lost or repeated" : "WRONG",
              pieces, worst, inTime ? "in time" : "LATE", kCaptureTransferMs + 1);
  return inStep && inTime;
}

}  // namespace

int main(int argc, char** argv) {
  if (qm::win::HelpAsked(argc, argv)) return qm::win::PrintHelp(kUsage);
  Options options;
  if (!ParseOptions(argc, argv, &options)) return qm::win::UsageError(kUsage);
  if (!options.play.empty() && options.toneMs) return qm::win::UsageError(kUsage);
  qm::portcls::WaveData input;
  std::vector<EffectStep> effectSteps;
  if (!ParseEffects(options.effects, &effectSteps) || (!options.effects.empty() && !options.headset))
    return qm::win::UsageError(kUsage);
  for (const std::string* file : {&options.out, &options.record, &options.toneFile}) {
    if (file->empty() || qm::tools::MayWriteWav(*file)) continue;
    std::fprintf(stderr, "drvhost: %s exists and is not a WAV file; it is left as it is\n", file->c_str());
    return qm::win::kBadArguments;
  }
  if (options.headset && options.toneMs) {
    input = EightChannelTone(options.toneMs);
    options.play = "tone";
    if (!options.toneFile.empty()) {
      std::string error;
      if (!qm::portcls::WriteWavFile(options.toneFile, input.format, input.data, &error)) {
        std::fprintf(stderr, "drvhost: %s: %s\n", options.toneFile.c_str(), error.c_str());
        return 1;
      }
      std::printf("eight-channel test tone written to %s\n", options.toneFile.c_str());
    }
  } else if (options.toneMs) {
    input = MakeTone(qm::portcls::MakeWaveFormat(48000, 16, 2), options.toneMs);
    options.play = "tone";
  } else if (!options.play.empty()) {
    std::string error;
    if (!qm::portcls::ReadWavFile(options.play, &input, &error)) {
      std::fprintf(stderr, "drvhost: %s: %s\n", options.play.c_str(), error.c_str());
      return 1;
    }
  }
  qm::win::VirtualClock clock;
  qm::kernel::SetKernelClock(&clock);
  FakeHost host;
  UsbHost usb;
  PUNKNOWN keptAdapter = nullptr;
  if (options.headset) {
    usb.LoadHeadset(options, clock);
    SetAdapterCreator(KeepingUsbAdapter, &keptAdapter);
  } else if (!options.device.empty()) {
    std::string error;
    if (!usb.Load(options, input.data.size(), clock, &error)) {
      std::fprintf(stderr, "drvhost: %s: %s\n", options.device.c_str(), error.c_str());
      qm::kernel::SetKernelClock(nullptr);
      return 1;
    }
    SetAdapterCreator(KeepingUsbAdapter, &keptAdapter);
  } else {
    SetAdapterCreator(NewFakeHeadset, &host);
  }

  PDRIVER_OBJECT driver = nullptr;
  NTSTATUS status = qm::kernel::LoadDriver(u"PB8V2", DriverEntry, &driver);
  std::printf("DriverEntry: 0x%08X\n", static_cast<ULONG>(status));
  if (!NT_SUCCESS(status)) return 1;
  qm::kernel::DeviceNode node;
  node.hardwareIds = {u"USB\\VID_2E97&PID_2004&REV_0100", u"USB\\VID_2E97&PID_2004"};
  node.description = u"Quellmark PB8 headset (fake)";
  node.enumeratorName = u"USB";
  node.deviceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_2E97&PID_2004\\5&1a2b&0&2";
  node.driverKey =
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\0001";
  if (usb.device) {
    node = usb.Node();
    usb.busDevice = std::make_unique<qm::usb::UsbBusDevice>(*usb.bus, node);
  }
  PDEVICE_OBJECT physical = usb.busDevice ? usb.busDevice->PhysicalDevice() : qm::kernel::CreateRootDevice(node);
  status = qm::kernel::AddDevice(driver, physical);
  std::printf("AddDevice: 0x%08X\n", static_cast<ULONG>(status));
  int result = 1;
  if (NT_SUCCESS(status)) {
    PDEVICE_OBJECT functional = IoGetAttachedDeviceReference(physical);
    status = qm::kernel::SendRequestAndWait(functional, IRP_MJ_PNP, IRP_MN_START_DEVICE);
    std::printf("IRP_MN_START_DEVICE: 0x%08X\n", static_cast<ULONG>(status));
    if (NT_SUCCESS(status)) {
      result = 0;
      std::ofstream dot;
      if (!options.dot.empty()) {
        dot.open(options.dot);
        dot << "digraph PB8V2 {\n  rankdir=LR;\n";
      }
      const std::vector<qm::portcls::SubdeviceInfo> subdevices = qm::portcls::Subdevices(functional);
      const PCFILTER_DESCRIPTOR* topologyDescriptor = nullptr;
      for (size_t i = 0; i < subdevices.size(); ++i) {
        PrintFilter(subdevices[i].name, subdevices[i].descriptor);
        if (dot.is_open()) WriteDot(dot, i, subdevices[i].name, subdevices[i].descriptor);
        if (subdevices[i].name == u"GlobalTopo") topologyDescriptor = subdevices[i].descriptor;
      }
      for (const qm::portcls::PhysicalConnectionInfo& c : qm::portcls::PhysicalConnections(functional)) {
        std::printf("physical connection %s pin %u -> %s pin %u\n", U8(c.from).c_str(), c.fromPin, U8(c.to).c_str(),
                    c.toPin);
        if (dot.is_open()) {
          auto index = [&](const std::u16string& name) {
            for (size_t i = 0; i < subdevices.size(); ++i)
              if (subdevices[i].name == name) return i;
            return size_t{0};
          };
          dot << "  f" << index(c.from) << "_p" << c.fromPin << " -> f" << index(c.to) << "_p" << c.toPin
              << " [style=dashed];\n";
        }
      }
      for (const std::u16string& link : qm::kernel::DeviceInterfaceLinks(KSCATEGORY_QZENUM))
        std::printf("interface %s\n", U8(link).c_str());
      if (dot.is_open()) {
        dot << "}\n";
        std::printf("graph written to %s\n", options.dot.c_str());
      }

      // A client process asks the topology filter for its pin count through the I/O manager.
      {
        PEPROCESS client = qm::kernel::CreateUserProcess(u"drvclient.exe", false);
        std::u16string link = qm::portcls::SubdeviceLink(functional, u"GlobalTopo", KSCATEGORY_TOPOLOGY);
        HANDLE file = nullptr;
        status = qm::kernel::CreateFile(client, link, FILE_GENERIC_READ | FILE_GENERIC_WRITE, &file);
        std::printf("open %s: 0x%08X\n", U8(link).c_str(), static_cast<ULONG>(status));
        if (NT_SUCCESS(status)) {
          KSPROPERTY property{};
          property.Set = KSPROPSETID_Pin;
          property.Id = KSPROPERTY_PIN_CTYPES;
          property.Flags = KSPROPERTY_TYPE_GET;
          std::vector<uint8_t> count(sizeof(ULONG));
          qm::kernel::IoResult reply = qm::kernel::DeviceIoControl(
              client, file, IOCTL_KS_PROPERTY,
              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&property), sizeof property), count);
          ULONG pins = 0;
          std::memcpy(&pins, count.data(), sizeof pins);
          std::printf("IOCTL_KS_PROPERTY pin count: 0x%08X, %u pins\n", static_cast<ULONG>(reply.status), pins);
          qm::kernel::CloseHandle(client, file);
        }
        qm::kernel::TerminateProcess(client);
      }

      if (options.setVolume) {
        KsObject* topology = nullptr;
        if (topologyDescriptor && NT_SUCCESS(qm::portcls::KsOpenFilter(functional, u"GlobalTopo", &topology))) {
          SetVolume(topology, topologyDescriptor, options.volumeDb);
          qm::portcls::KsClose(topology);
        }
      }

      KsObject* headsetTopology = nullptr;
      HeadsetEffects effects;
      effects.steps = effectSteps;
      if (options.headset && topologyDescriptor &&
          NT_SUCCESS(qm::portcls::KsOpenFilter(functional, u"GlobalTopo", &headsetTopology)))
        effects.Find(headsetTopology, topologyDescriptor, keptAdapter);

      // Play (and record) for the file's length plus the pump's start, and what a slow crystal lags.
      auto received = std::make_shared<qm::portcls::Recorder>();
      auto recorded = std::make_shared<qm::portcls::Recorder>();
      KsObject* renderFilter = nullptr;
      KsObject* render = nullptr;
      KsObject* captureFilter = nullptr;
      KsObject* capture = nullptr;
      int ms = options.ms;
      std::u16string renderName;
      if (!options.play.empty()) {
        KSPIN_CONNECT connect{};
        const std::u16string name = renderName = WaveSubdevice(subdevices, u"Out", u"SPKOut00Wave");
        status = qm::portcls::KsOpenFilter(functional, name, &renderFilter);
        // The tone takes the widest stereo format the device's playback pin takes, in its container.
        bool fits = true;
        if (NT_SUCCESS(status) && options.toneMs && usb.device && !options.headset) {
          KSDATARANGE_AUDIO range{};
          WAVEFORMATEXTENSIBLE format{};
          fits = ChoosePinFormat(renderFilter, connect.PinId, PinCandidates(DescriptorOf(subdevices, name), 2, 48000, false),
                                 &range, &format);
          if (fits) {
            input = MakeTone(format, options.toneMs);
          } else {
            std::printf("render pin %s: the pin takes no format its ranges name\n", U8(name).c_str());
            status = STATUS_NO_MATCH;
          }
        }
        // As a client program opens it: with the input's own format, the structure as the file has it.
        const std::vector<uint8_t> dataFormat = qm::portcls::KsClientDataFormat(input.format);
        const WAVEFORMATEX& wave = input.format.Format;
        if (NT_SUCCESS(status))
          status = qm::portcls::KsCreatePinWithFormat(
              renderFilter, &connect, reinterpret_cast<const KSDATAFORMAT*>(dataFormat.data()), &render);
        const bool extensible = wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
        const unsigned valid = extensible ? input.format.Samples.wValidBitsPerSample : wave.wBitsPerSample;
        const std::string validBits = valid && valid != wave.wBitsPerSample ? " (" + std::to_string(valid) + " valid)" : "";
        if (fits)
          std::printf("render pin %s: %s, %u channels, %u Hz, %u bits%s: 0x%08X\n", U8(name).c_str(),
                      extensible ? "WAVEFORMATEXTENSIBLE" : "WAVEFORMATEX", static_cast<unsigned>(wave.nChannels),
                      static_cast<unsigned>(wave.nSamplesPerSec), static_cast<unsigned>(wave.wBitsPerSample),
                      validBits.c_str(), static_cast<ULONG>(status));
        if (NT_SUCCESS(status)) {
          if (host.device) host.device->Stream(0)->SetDeviceSink(received);
          qm::portcls::KsSetPinSource(render, std::make_shared<qm::portcls::MemorySource>(input.data));
          status = qm::portcls::KsSetPinState(render, KSSTATE_RUN);
          if (!NT_SUCCESS(status)) std::printf("render pin to KSSTATE_RUN: 0x%08X\n", static_cast<ULONG>(status)), result = 1;
          const ULONG bytesPerMs = input.format.Format.nAvgBytesPerSec / 1000;
          if (!ms && bytesPerMs)
            ms = qm::drvhost::PlayMs(static_cast<int>(input.data.size() / bytesPerMs), options.ppm);
        } else {
          result = 1;
        }
      }
      auto captureTimes = std::make_shared<CaptureTimes>();
      std::shared_ptr<TimedRecorder> timedRecorder;
      if (!options.record.empty()) {
        KSPIN_CONNECT connect{};
        const std::u16string name = WaveSubdevice(subdevices, u"In", u"MicIn00Wave");
        KSDATARANGE_AUDIO range = qm::portcls::KsClientRange(qm::portcls::MakeWaveFormat(48000, 16, 1));
        status = qm::portcls::KsOpenFilter(functional, name, &captureFilter);
        bool fits = true;
        if (usb.device && NT_SUCCESS(status)) {
          // The widest format the pin takes: at the rate playback runs at when one clock serves both
          // (it runs at one rate), else at 48 kHz where the pin offers it.
          const ULONG renderClock = render ? EngineClock(keptAdapter, renderName) : 0;
          const bool oneClock = renderClock && renderClock == EngineClock(keptAdapter, name);
          const ULONG rate = oneClock ? input.format.Format.nSamplesPerSec : 48000;
          WAVEFORMATEXTENSIBLE format{};
          fits = ChoosePinFormat(captureFilter, connect.PinId, PinCandidates(DescriptorOf(subdevices, name), 8, rate, oneClock),
                                 &range, &format);
          if (!fits && oneClock)
            std::printf("capture pin %s: no format at %u Hz, the rate its clock runs at for playback\n", U8(name).c_str(),
                        static_cast<unsigned>(rate));
          else if (!fits)
            std::printf("capture pin %s: the pin takes no format its ranges name\n", U8(name).c_str());
          if (!fits) status = STATUS_NO_MATCH;
          WatchCaptureSources(*usb.device, clock, captureTimes);
          timedRecorder = std::make_shared<TimedRecorder>(clock, captureTimes);
        }
        if (NT_SUCCESS(status)) status = qm::portcls::KsCreatePin(captureFilter, &connect, &range.DataRange, &capture);
        if (fits) std::printf("capture pin %s: 0x%08X\n", U8(name).c_str(), static_cast<ULONG>(status));
        if (NT_SUCCESS(status)) {
          if (host.device)
            host.device->Stream(1)->SetDeviceSource(std::make_shared<qm::portcls::ToneSource>(
                qm::portcls::MakeWaveFormat(48000, 16, 1), 440.0, 0.5));
          qm::portcls::KsSetPinSink(capture, timedRecorder ? std::static_pointer_cast<qm::portcls::WaveSink>(timedRecorder)
                                                           : std::static_pointer_cast<qm::portcls::WaveSink>(recorded));
          status = qm::portcls::KsSetPinState(capture, KSSTATE_RUN);
          if (!NT_SUCCESS(status))
            std::printf("capture pin to KSSTATE_RUN: 0x%08X%s\n", static_cast<ULONG>(status),
                        status == STATUS_DEVICE_BUSY ? " (the device's clock runs at another rate for playback)" : ""),
                result = 1;
          if (!ms) ms = 1000;
        } else {
          result = 1;
        }
      }
      const std::clock_t cpuStart = std::clock();
      // Each millisecond's work (transfers, recoveries, a stream's stop notice) is done before the
      // clock moves on: one command gives one verdict on any machine.
      for (int i = 0; i < ms; ++i) {
        if (headsetTopology) effects.Tick(headsetTopology, i);
        if (i) usb.AddFaultsDue(options, i);
        qm::kernel::AdvanceWhenIdle(clock, qm::win::Milliseconds(1));
      }
      qm::kernel::WaitUntilKernelIdle();
      const double cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
      if (render && !PinPositionAnswers(render, "render")) result = 1;
      if (capture && !PinPositionAnswers(capture, "capture")) result = 1;
      // A check also needs the device to have played the input at its own rate and never run dry.
      const ULONG playedRate = render && options.check ? input.format.Format.nSamplesPerSec : 0;
      if (usb.device && !usb.Report(received.get(), cpuSeconds, playedRate, options.ppm)) result = 1;
      if (timedRecorder && KsPinBlock(capture))
        std::printf("the capture client had received %zu frames by then\n", timedRecorder->Size() / KsPinBlock(capture));
      if (render) {
        qm::portcls::PinStatistics s = qm::portcls::KsPinStatistics(render);
        std::printf("played %llu bytes (%llu of silence after the file), %u overrun(s); the device received %zu bytes\n",
                    static_cast<unsigned long long>(s.sourceBytes), static_cast<unsigned long long>(s.silenceBytes),
                    s.overruns, received->Size());
        RunWithClock(clock, [&] { qm::portcls::KsSetPinState(render, KSSTATE_STOP); });
        if (options.headset) {
          if (!effects.Report(received->Bytes(), input, ms, options.check)) result = 1;
        } else if (options.check) {
          // The device hears the lead's silence first, then the input unchanged.
          const std::vector<uint8_t> bytes = received->Bytes();
          const auto at = std::search(bytes.begin(), bytes.end(), input.data.begin(), input.data.end());
          if (input.data.empty() || at == bytes.end()) {
            if (usb.device && bytes.size() >= usb.recordLimitBytes)
              std::printf("the device kept only its first %zu bytes (its recording cap): the check cannot see the rest\n",
                          usb.recordLimitBytes);
            std::printf("the device did not receive the input unchanged\n");
            result = 1;
          } else {
            std::printf("the device received the input unchanged after %td bytes of lead\n", at - bytes.begin());
          }
        }
        if (!options.out.empty()) {
          std::string error;
          std::vector<uint8_t> bytes = received->Bytes();
          // The headset receives two of the eight channels.
          const WAVEFORMATEXTENSIBLE outFormat = options.headset ? qm::portcls::MakeWaveFormat(48000, 16, 2) : input.format;
          if (qm::portcls::WriteWavFile(options.out, outFormat, bytes, &error))
            std::printf("what the device received written to %s\n", options.out.c_str());
          else
            std::fprintf(stderr, "drvhost: %s: %s\n", options.out.c_str(), error.c_str()), result = 1;
        }
      }
      if (capture) {
        RunWithClock(clock, [&] { qm::portcls::KsSetPinState(capture, KSSTATE_STOP); });
        std::string error;
        const WAVEFORMATEXTENSIBLE format = qm::portcls::KsPinFormat(capture);
        std::vector<uint8_t> bytes = timedRecorder ? timedRecorder->Bytes() : recorded->Bytes();
        if (qm::portcls::WriteWavFile(options.record, format, bytes, &error))
          std::printf("recorded %zu bytes (%u Hz, %u channels of %u bits) to %s\n", bytes.size(),
                      static_cast<unsigned>(format.Format.nSamplesPerSec), format.Format.nChannels,
                      format.Format.wBitsPerSample, options.record.c_str());
        else
          std::fprintf(stderr, "drvhost: %s: %s\n", options.record.c_str(), error.c_str()), result = 1;
        if (timedRecorder && options.check && !CheckCapture(format, bytes, *captureTimes)) result = 1;
      }
      RunWithClock(clock, [&] {
        for (KsObject* object : {render, renderFilter, capture, captureFilter, headsetTopology})
          if (object) qm::portcls::KsClose(object);
      });
    }
    RunWithClock(clock, [&] { status = qm::kernel::SendRequestAndWait(functional, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL); });
    std::printf("IRP_MN_SURPRISE_REMOVAL: 0x%08X\n", static_cast<ULONG>(status));
    RunWithClock(clock, [&] { status = qm::kernel::SendRequestAndWait(functional, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE); });
    std::printf("IRP_MN_REMOVE_DEVICE: 0x%08X\n", static_cast<ULONG>(status));
    ObDereferenceObject(functional);
  }
  if (keptAdapter) {
    // The adapter lets go of the bus's interface as it goes: before the bus does.
    RunWithClock(clock, [&] { keptAdapter->Release(); });
    qm::kernel::WaitForWorkItems();
  }
  if (usb.busDevice) {
    usb.busDevice.reset();
    usb.bus.reset();
    usb.device.reset();
  } else {
    qm::kernel::DeleteRootDevice(physical);
  }
  qm::kernel::UnloadDriver(driver);
  SetAdapterCreator(nullptr, nullptr);
  qm::kernel::SetKernelClock(nullptr);
  std::printf("live pool allocations after removal: %zu\n", qm::kernel::PoolLiveCount());
  if (qm::kernel::PoolLiveCount()) {
    std::printf("%s", qm::kernel::PoolLeakReport().c_str());
    result = 1;
  }
  // The system process stays for the program's life.
  if (qm::kernel::LiveObjectCount() > 1) {
    std::printf("kernel objects left:\n%s", qm::kernel::LiveObjectReport().c_str());
    result = 1;
  }
  return result;
}
