// The topology node model's interfaces: every terminal, feature-unit control, selector, mixer,
// clock and software-processing step is a node with an id, a kind and the ids of the nodes that
// feed it, reached through the control interfaces below.
#pragma once

#include "driver/adapter_common.h"
#include "driver/stream_names.h"

// The kind a node reports; the topology miniport maps it to a KS node type.
enum NodeKind : ULONG {
  NodeKindInputTerminal = 0,  // also a mixer in pass-through mode
  NodeKindOutputTerminal = 1,
  NodeKindMute = 2,
  NodeKindVolume = 3,
  NodeKindSelector = 4,
  NodeKindMixer = 5,
  NodeKindAgc = 6,
  NodeKindLoudness = 7,
  NodeKindInputGainPad = 8,
  NodeKindBass = 9,
  NodeKindMid = 10,
  NodeKindTreble = 11,
  NodeKindClock = 12,
  NodeKindTypeSelect = 13,
  NodeKindDeviceSpecific15 = 15,  // kinds 15-17, 19 and 20: served by the property handlers, built by no class
  NodeKindVendorSwitch = 18,
  NodeKindChipSwitch = 22,
  NodeKindEffect = 23,
};

// One jack of a terminal: the KS jack description's words, then connection and detection.
struct JackRecord {
  ULONG ChannelMapping;  // speaker mask (3: front left and right)
  ULONG Color;           // 0x00RRGGBB
  ULONG ConnectionType;  // 1 3.5 mm jack, 5 optical, 7 other analog ...
  ULONG GeoLocation;     // 1 rear, 14 not applicable ...
  ULONG GenLocation;     // 0 primary box, 1 internal ...
  ULONG PortConnection;  // 0 jack, 1 integrated device
  ULONG Reserved;        // always 0
  ULONG IsConnected;     // low byte nonzero: the jack counts as connected
  ULONG DetectsPresence; // 1: the state comes from the device
};
static_assert(sizeof(JackRecord) == 36);

inline constexpr GUID IID_ITopoNode = {0x200AFF7F, 0x71A4, 0x4FFC, {0xBF, 0x4F, 0x61, 0xF2, 0xB8, 0xA5, 0x22, 0xB5}};
inline constexpr GUID IID_ITopoSwitchControl = {0x8EDE1D42, 0x90E4, 0x4B08, {0x96, 0xEF, 0x7C, 0xBB, 0xC4, 0x72, 0xF9, 0xED}};
inline constexpr GUID IID_ITopoLevelControl = {0xB0446B44, 0x06EB, 0x403F, {0x8B, 0x78, 0xE1, 0xE9, 0x63, 0xDE, 0xA3, 0xCD}};
inline constexpr GUID IID_ITopoChannelMode = {0x03449A8C, 0x92DC, 0x45CA, {0x85, 0x9F, 0xAC, 0x21, 0xAD, 0x70, 0xC5, 0x9F}};
inline constexpr GUID IID_ITopoTerminal = {0x540C5664, 0x4620, 0x4FDB, {0x9B, 0x81, 0x7E, 0x21, 0x45, 0xD9, 0x5B, 0xE3}};
inline constexpr GUID IID_ITopoTypeSelect = {0xDC7604D8, 0xC1F4, 0x4EA1, {0x81, 0x8C, 0xF7, 0x44, 0x19, 0x1B, 0x5B, 0x18}};
inline constexpr GUID IID_ITopoSelector = {0x524FA5C2, 0x9FBF, 0x4FC8, {0xB8, 0xD2, 0xDC, 0x30, 0x2D, 0xED, 0xB0, 0xDF}};
inline constexpr GUID IID_ITopoMixer = {0x9E3FB612, 0xFCD2, 0x4C51, {0x88, 0xBA, 0xB1, 0xBD, 0x37, 0x34, 0xF1, 0xB5}};
inline constexpr GUID IID_ITopoClock = {0xE1A6E8A0, 0x3C43, 0x4950, {0x90, 0x1B, 0x9E, 0x84, 0xF6, 0xC3, 0xC2, 0xEC}};
inline constexpr GUID IID_ITopoEffect = {0x34480E1C, 0xF752, 0x41EE, {0x81, 0xAE, 0x70, 0x17, 0x4C, 0x8F, 0xB3, 0xB3}};
inline constexpr GUID IID_ITopoSelectorListener = {0xD31296ED, 0x008B, 0x4C8C, {0xA2, 0x39, 0x4E, 0x6B, 0x32, 0x2E, 0x96, 0x26}};
inline constexpr GUID IID_IProcessNode = {0x1EDBBC0C, 0xAA74, 0x4046, {0x91, 0x1E, 0xC8, 0xBD, 0xE6, 0x4A, 0x66, 0xFF}};
// The device-specific controls of node kinds 15 and 19, and a render-side one: answered by no node
// class of this driver; the property handlers and the adapter call them on whatever node does.
inline constexpr GUID IID_IDeviceSpecificNode15 = {0xA2A9F460, 0x60B0, 0x4AFF, {0x87, 0xB8, 0x75, 0x3B, 0x60, 0xF2, 0x4B, 0x88}};
inline constexpr GUID IID_IDeviceSpecificNode19 = {0x267CEBE5, 0x5821, 0x4D11, {0x8E, 0x58, 0x65, 0x69, 0xB7, 0xE9, 0x5D, 0xA1}};
inline constexpr GUID IID_IRenderDeviceSpecificNode = {0x20C8868C, 0xE090, 0x4CEF, {0xBD, 0x03, 0xB8, 0x0F, 0x0E, 0xCD, 0x7C, 0x19}};

// Every node and entity.
class ITopoNode : public IUnknown {
 public:
  virtual ULONG GetId() = 0;
  virtual ULONG GetKind() = 0;
  virtual ULONG GetSourceCount() = 0;
  // *count in: room in ids; out: lowered to the source count when larger; that many ids copied.
  virtual NTSTATUS GetSources(PULONG count, PULONG ids) = 0;
  // Writes the node's cached values to the device (device-backed nodes).
  virtual NTSTATUS RestoreSettings() = 0;
  // Reads the device's values into the node and stores them (device-backed nodes).
  virtual NTSTATUS SaveSettings() = 0;
  virtual NTSTATUS Start() = 0;
  virtual NTSTATUS Stop() = 0;
  // count 0 clears the sources; a nonzero count with null ids: STATUS_INVALID_PARAMETER.
  virtual NTSTATUS SetSources(ULONG count, const ULONG* ids) = 0;
};
using PTOPONODE = ITopoNode*;

// One-byte per-channel controls (mute, AGC, loudness, vendor and chip switches).
class ITopoSwitchControl : public IUnknown {
 public:
  virtual NTSTATUS GetChannelValue(ULONG channel, BYTE* value) = 0;
  virtual NTSTATUS SetChannelValue(ULONG channel, BYTE value) = 0;
  // The channel count under the channel-mode rule.
  virtual NTSTATUS GetChannelCount(PULONG count) = 0;
  virtual NTSTATUS Init(ULONG sourceId, ULONG channelCount) = 0;
};

// Per-channel levels in 1/65536 dB (volume, input gain pad, bass, mid, treble).
class ITopoLevelControl : public IUnknown {
 public:
  virtual NTSTATUS GetChannelLevel(ULONG channel, PLONG level) = 0;
  virtual NTSTATUS SetChannelLevel(ULONG channel, LONG level) = 0;
  virtual NTSTATUS GetRange(PLONG maximum, PLONG minimum, PLONG step) = 0;
  virtual NTSTATUS GetChannelCount(PULONG count) = 0;
  virtual NTSTATUS Init(ULONG sourceId, ULONG channelCount, LONG maximum, LONG minimum, LONG step) = 0;
};

// The output type a switch or level node feeds (a StreamType), which selects its stored values.
class ITopoChannelMode : public IUnknown {
 public:
  // callbackObject: the adapter's node-change callback or null.
  virtual NTSTATUS SetChannelMode(ULONG mode, PCALLBACK_OBJECT callbackObject) = 0;
};
using PTOPOCHANNELMODE = ITopoChannelMode*;

// Terminals (types are StreamType indexes).
class ITopoTerminal : public IUnknown {
 public:
  virtual NTSTATUS GetTerminalType(PULONG type) = 0;
  virtual NTSTATUS GetTerminalTypeCount(PULONG count) = 0;
  // Copies GetTerminalTypeCount entries.
  virtual NTSTATUS GetTerminalTypes(PULONG types) = 0;
  virtual NTSTATUS SelectTerminalType(ULONG type) = 0;
  // typeOffset: which of an entity's types is meant; nodes ignore it.
  virtual NTSTATUS GetJackCount(PULONG count, ULONG typeOffset) = 0;
  // Copies min(size, jack count × 36) bytes.
  virtual NTSTATUS GetJacks(ULONG size, JackRecord* jacks, ULONG typeOffset) = 0;
  virtual NTSTATUS GetIdentity(EndpointInfo* identity) = 0;
};
using PTOPOTERMINAL = ITopoTerminal*;

// The switch of an output terminal's type.
class ITopoTypeSelect : public IUnknown {
 public:
  virtual NTSTATUS GetTerminalType(PULONG type) = 0;
  virtual NTSTATUS GetTerminalTypeCount(PULONG count) = 0;
  virtual NTSTATUS GetTerminalTypes(PULONG types) = 0;
  virtual NTSTATUS SelectTerminalType(ULONG type) = 0;
  // The changed flag itself (nonzero after a switch until ClearChanged).
  virtual ULONG IsChanged() = 0;
  virtual NTSTATUS ClearChanged() = 0;
  // Adds a node to be told SetChannelMode on every switch (the list holds a reference).
  virtual NTSTATUS AddModeListener(PTOPOCHANNELMODE listener) = 0;
  virtual NTSTATUS Init(ULONG sourceId, ULONG typeCount, const ULONG* types) = 0;
};

class ITopoSelectorListener;

// A multiplexer; inputs count from 1.
class ITopoSelector : public IUnknown {
 public:
  virtual NTSTATUS GetSelected(PULONG input) = 0;
  virtual NTSTATUS Select(ULONG input) = 0;
  virtual NTSTATUS GetInputCount(PULONG count) = 0;
  // The list holds a reference.
  virtual NTSTATUS AddListener(ITopoSelectorListener* listener) = 0;
};

// A node that feeds one input of a selector.
class ITopoSelectorListener : public IUnknown {
 public:
  virtual NTSTATUS SelectionChanging(ULONG newInput, ULONG oldInput) = 0;
  virtual NTSTATUS SetSelectedInput(ULONG input) = 0;
  virtual NTSTATUS SetInputNumber(ULONG number) = 0;
};

class ITopoMixer : public IUnknown {
 public:
  // On: the mixer acts as an input terminal ("StereoMix") without sources.
  virtual NTSTATUS SetPassThrough(BOOLEAN on) = 0;
};

// A clock's sample rates in Hz.
class ITopoClock : public IUnknown {
 public:
  // *count in: room in rates (smaller than the rate count: STATUS_INVALID_PARAMETER); out: the rate count.
  virtual NTSTATUS GetSampleRates(PULONG count, PULONG rates) = 0;
  virtual NTSTATUS GetSampleRateCount(PULONG count) = 0;
  virtual NTSTATUS SetCurrentRate(ULONG rate) = 0;
  virtual NTSTATUS GetCurrentRate(PULONG rate) = 0;
  virtual NTSTATUS IsValid(BOOLEAN* valid) = 0;
  virtual NTSTATUS SetSampleRates(ULONG count, const ULONG* rates) = 0;
};

// An effect switch or effect with values.
class ITopoEffect : public IUnknown {
 public:
  // The effect's name GUID.
  virtual NTSTATUS GetIdentity(GUID* identity) = 0;
  virtual NTSTATUS SetValue(BYTE value) = 0;
  virtual NTSTATUS GetValue(BYTE* value) = 0;
  virtual NTSTATUS GetValueCount(PULONG count) = 0;
  virtual NTSTATUS GetValues(ULONG index, ULONG count, PULONG values) = 0;
  virtual NTSTATUS SetValues(ULONG index, ULONG count, const ULONG* values) = 0;
  // Three words describing a value of the table; no effect node of this driver has one.
  virtual NTSTATUS GetItemDescription(ULONG index, PULONG first, PULONG second, PULONG third) = 0;
  virtual NTSTATUS Init(ULONG sourceId) = 0;
};

// A node that processes stream data in software. The format's type is its tag, or for
// WAVE_FORMAT_EXTENSIBLE the first word of its subformat. PCM (1) arrives as float: buffer is an
// array of per-channel float buffers of frames samples. Any other type arrives as the stream's own
// interleaved block of frames × nBlockAlign bytes. Processing is in place.
class IProcessNode : public IUnknown {
 public:
  // The stream's format, when the stream starts.
  virtual NTSTATUS SetFormat(const WAVEFORMATEXTENSIBLE* format) = 0;
  virtual NTSTATUS Reset() = 0;
  // Dispatch level, under the engine's spin lock; allocates nothing. A failure ends the engine's walk.
  virtual NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, PVOID buffer, ULONG frames) = 0;
  // When the stream pauses.
  virtual NTSTATUS ResetState() = 0;
};
using PPROCESSNODE = IProcessNode*;

class IStreamEngine;

// A device-specific control node (see the identifiers above).
class IDeviceSpecificNode : public IUnknown {
 public:
  virtual NTSTATUS SetValue(ULONG value) = 0;
  virtual NTSTATUS GetValue(PULONG value) = 0;
  // A capture node learns the engine it belongs to (the adapter's PostInit).
  virtual NTSTATUS SetStreamEngine(IStreamEngine* engine) = 0;
};

// The control of node kind 17: a ULONG within a range.
inline constexpr GUID IID_IDeviceSpecificNode17 = {0x39F527DD, 0x1800, 0x4CFA, {0xB3, 0xF3, 0x4F, 0xCD, 0x2C, 0x63, 0x01, 0xBB}};
class IDeviceSpecificNode17 : public IUnknown {
 public:
  virtual NTSTATUS GetValue(PULONG value) = 0;
  virtual NTSTATUS Reserved() = 0;
  virtual NTSTATUS SetValue(ULONG value) = 0;
  // The maximum comes first.
  virtual NTSTATUS GetRange(PULONG maximum, PULONG minimum) = 0;
};

// The control of node kind 20: a table of ULONGs with an identity and item descriptions.
inline constexpr GUID IID_IDeviceSpecificNode20 = {0xF52EB3CB, 0xE312, 0x4CB0, {0xAC, 0x9C, 0xF6, 0xAB, 0x1B, 0xF9, 0xB2, 0x9A}};
class IDeviceSpecificNode20 : public IUnknown {
 public:
  // 16 bytes.
  virtual NTSTATUS GetIdentity(GUID* identity) = 0;
  virtual NTSTATUS GetTableLength(PULONG length) = 0;
  virtual NTSTATUS GetTable(ULONG first, ULONG count, PULONG values) = 0;
  virtual NTSTATUS SetTable(ULONG first, ULONG count, const ULONG* values) = 0;
  virtual NTSTATUS GetItemDescription(ULONG index, PULONG first, PULONG second, PULONG third) = 0;
};
