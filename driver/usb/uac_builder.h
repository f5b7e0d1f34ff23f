// What the descriptor builders of both class versions share: wiring the entities' nodes together,
// collecting the nodes of a stream engine's path, the software nodes of engines without hardware
// controls, the terminal-type propagation, the audio function's streaming interfaces and the
// formats' rate lists. Every graph walk keeps a set of the ids it has seen, so a cycle in what the
// device describes ends it, and no walk has a fixed array to overflow. Passive level, inside the
// device's Init.
#pragma once

#include "driver/usb/uac_descriptor_check.h"
#include "driver/usb/uac_device.h"
#include "driver/usb/uac_entity.h"
#include "driver/usb/usb_stream.h"
#include "platform/kernel/debug.h"

// The standard sample rates a continuous range offers (Hz).
inline constexpr ULONG UAC_STANDARD_RATES[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000};
inline constexpr ULONG UAC_STANDARD_RATE_COUNT = sizeof(UAC_STANDARD_RATES) / sizeof(UAC_STANDARD_RATES[0]);
// The most sources an entity may have for the builder to wire it.
inline constexpr ULONG UAC_MAX_WIRED_SOURCES = 9;
// The system version from which capture engines get no selector node.
inline constexpr ULONG UAC_NTDDI_SELECTOR_LIMIT = 0x06000000;

// The rates a continuous range [lower, upper] offers: the standard rates inside it, or the lower limit
// when none is (into rates, at most capacity); the count.
ULONG UacContinuousRates(ULONG lower, ULONG upper, PULONG rates, ULONG capacity);

// The formats of an audio class 1.0 format type I or III descriptor f (checked against the length
// table) from the template, one per rate (discrete rates as listed; a continuous range as
// UacContinuousRates), added with the alternate setting. Type I: the subformat of its wFormatTag
// (Uac1TypeISubFormat; none: nothing is added); type III with an IEC 61937 wFormatTag: Dolby Digital
// and WMA Pro; a type III tag without those bits: STATUS_UNSUCCESSFUL. A template without channels
// or bytes adds nothing (success).
NTSTATUS AddFormatsFromDescriptor(CUsbStream* engine, const UCHAR* f, USHORT formatTag, ULONG alternateSetting,
                                  const EngineFormat& formatTemplate);

// Whether a format template carries samples (channels and bytes); one that does not cannot be
// streamed (and would divide by zero when sized): a debug line names it, prefixed with version.
bool UacFormatCarriesSamples(const EngineFormat& formatTemplate, const char* version);

// Sets the format's rate and byte rate; false when the byte rate does not fit 32 bits (many wide
// channels at a rate no device runs at), which no stream could size: a debug line names it.
bool UacSetFormatRate(EngineFormat& format, ULONG rate, const char* version);

// An engine whose interface described no format it can stream (none with channels and bytes, or
// none at a usable rate) is a fault of the descriptors: a debug line names the interface and the
// result is STATUS_INVALID_PARAMETER.
NTSTATUS UacRequireFormats(CUsbStream* engine, const char* version, ULONG interfaceNumber);

// The descriptors of one AudioStreaming interface and its alternate settings, in order. The walk ends at
// the end of the bytes or at the first descriptor of another interface or kind (Stop(), where the next
// interface's search begins). With `parse` set, every class-specific descriptor passes the length table
// first and a malformed one ends the walk (Failed()); without it the walk only finds its end.
class UacStreamingWalk {
 public:
  UacStreamingWalk(UacVersion version, PUSB_INTERFACE_DESCRIPTOR d, const UCHAR* end, bool parse);
  // The next class-specific AudioStreaming interface descriptor (checked), or null.
  const UCHAR* Next();
  // The alternate setting the descriptor last returned belongs to.
  ULONG Alternate() const { return m_ulAlternate; }
  // The data endpoint of that alternate setting (its first endpoint descriptor, looked for from the
  // descriptor last returned to the next interface descriptor, past descriptors of any kind), or null
  // when it has none.
  const UCHAR* SettingDataEndpoint() const { return SettingEndpoint(false); }
  // Its explicit feedback endpoint, looked for the same way, or null.
  const UCHAR* SettingFeedbackEndpoint() const { return SettingEndpoint(true); }
  const UCHAR* Stop() const { return m_pStop; }
  bool Failed() const { return m_bFailed || !NT_SUCCESS(m_Walk.Status()); }

 private:
  const UCHAR* SettingEndpoint(bool feedback) const;

  UacVersion m_Version;
  UacDescriptorWalk m_Walk;
  UCHAR m_bNumber;
  bool m_bParse;
  ULONG m_ulAlternate;
  const UCHAR* m_pStop = nullptr;
  bool m_bFailed = false;
};

// Whether the alternate setting the walk is in can stream on the engine's interface. It cannot with
// a data endpoint that is not isochronous (every transfer to it would fail) or one whose bInterval
// the stream cannot serve (IsoPacketsPerMillisecond: at full speed anything but 1, at high speed
// anything but 1 to 4): its formats are skipped, with a debug line naming the interface, the setting,
// the endpoint and what is wrong with it, prefixed with version. A debug line also names a data
// endpoint that declares more bytes than a transaction carries (its rates are offered by what one
// carries), and a feedback endpoint, of a stream that reads one, whose bInterval the stream cannot
// serve: the setting plays without it, at its nominal rate.
bool UacSettingStreams(const UacStreamingWalk& walk, CUsbStream* engine, const char* version);

// Whether an alternate setting's AS_GENERAL links a terminal, as the one that made the engine must:
// a setting whose bTerminalLink names no entity, or an entity that is no terminal, has no terminal
// (in class 2.0 no clock) to stream for and is skipped, with a debug line naming the interface, the
// setting and the link, prefixed with version.
bool UacSettingLinksTerminal(CUac1Device* device, UCHAR link, UCHAR interfaceNumber, ULONG alternateSetting,
                             const char* version);

// The dwChannelMask of a channel count.
ULONG UacChannelMask(ULONG channels, bool capture);

// The extensible format template of a streaming format: channels, subslot bytes, valid bits and the
// channel mask (no rate yet).
EngineFormat UacFormatTemplate(ULONG channels, ULONG subslotBytes, ULONG validBits, ULONG channelMask);

// What ends one streaming interface's walk: a walk that broke off fails it; an engine it made must
// have a format (UacRequireFormats), then gets its software nodes (addNodes(engine)) and its
// buffers. A failure gets a debug line naming the interface and the alternate setting, prefixed
// with version, and is returned.
template <class AddNodes>
NTSTATUS UacFinishStreamingInterface(NTSTATUS status, const UacStreamingWalk& walk, CUsbStream* engine,
                                     const char* version, UCHAR number, AddNodes addNodes) {
  if (NT_SUCCESS(status) && walk.Failed()) status = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status) && engine) {
    status = UacRequireFormats(engine, version, number);
    if (NT_SUCCESS(status)) status = addNodes(engine);
    if (NT_SUCCESS(status)) status = engine->AllocateBuffers();
  }
  if (!NT_SUCCESS(status))
    DbgPrint("%s streaming refused: interface %u (alternate setting %u) failed with %08X\n", version, number,
             static_cast<unsigned>(walk.Alternate()), static_cast<unsigned>(status));
  return status;
}

// The next AudioStreaming interface from where the walk stopped, or null when the walk found no end or
// the next one lies at or past end.
PUSB_INTERFACE_DESCRIPTOR UacNextStreamingInterface(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                                    const UacStreamingWalk& walk, const UCHAR* end);

// The interface numbers of the audio function whose AudioControl interface is controlInterface: the
// interface association that holds it, else (audio class 1.0) its header's interface collection.
// Without either every interface counts. members: one bit per interface number.
struct UacFunctionInterfaces {
  ULONG bits[8] = {};
  bool Has(UCHAR number) const { return (bits[number / 32] >> (number % 32)) & 1; }
  void Add(UCHAR number) { bits[number / 32] |= 1u << (number % 32); }
};
UacFunctionInterfaces FindFunctionInterfaces(PUSB_CONFIGURATION_DESCRIPTOR configuration, UCHAR controlInterface);

// Connects every entity with 1 to 9 sources to the last nodes of the entities that feed it; a source
// id without an entity (or one that built no node), a clock source named as a source, or a selector
// unit without input pins: STATUS_UNSUCCESSFUL, with a debug line naming the entity.
NTSTATUS WireEntities(CUac1Device* device);

// The output-terminal entity whose last node is the node (no reference added), or null.
PUACENTITY FindOutputTerminalEntityOfNode(CUac1Device* device, ULONG nodeId);

// The nodes of an engine's path: a capture engine from its USB-streaming output terminal upstream; a
// render engine from every physical output terminal whose path reaches its USB-streaming input
// terminal (none: STATUS_INVALID_PARAMETER).
NTSTATUS CollectEngineNodes(CUac1Device* device, CUsbStream* engine, ULONG terminalNodeId);
// Adds the node and every node upstream of it, up to and including the first mixer of each path,
// each once.
NTSTATUS AddUpstreamNodes(CUac1Device* device, CUsbStream* engine, ULONG nodeId);
// The software nodes of an engine: a mute where the path has only its two terminals (none where a
// mixer stands in for the input terminal); capture paths on systems older than
// UAC_NTDDI_SELECTOR_LIMIT also get a one-input selector. tag: the pool tag.
NTSTATUS AddSoftwareNodes(CUac1Device* device, CUsbStream* engine, ULONG tag);
NTSTATUS AddSoftwareMuteNode(CUac1Device* device, CUsbStream* engine, ULONG tag);
NTSTATUS CreateProcessMuteNode(CUac1Device* device, ULONG id, ULONG source, ULONG channels, CUsbStream* engine,
                               ULONG tag);
NTSTATUS CreateSelectorNode(CUac1Device* device, ULONG id, ULONG count, const ULONG* sources, CUsbStream* engine,
                            ULONG tag);
// Every terminal-type selector tells the switch and level nodes of the single-source chain above it
// its current type and takes them as mode listeners.
NTSTATUS PropagateTerminalTypes(CUac1Device* device);
