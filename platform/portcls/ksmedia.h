// Kernel-streaming audio types: audio data ranges and formats, the audio property and event sets,
// jack descriptions, and the category, node-type and name identifiers of audio filters (sizes and
// offsets pinned below).
#pragma once

#include "platform/portcls/ks.h"
#include "platform/portcls/wave_format.h"

// An audio pin's range of formats.
struct KSDATARANGE_AUDIO {
  KSDATARANGE DataRange;
  ULONG MaximumChannels;
  ULONG MinimumBitsPerSample;
  ULONG MaximumBitsPerSample;
  ULONG MinimumSampleFrequency;
  ULONG MaximumSampleFrequency;
};
using PKSDATARANGE_AUDIO = KSDATARANGE_AUDIO*;
// The header fills the first 64 bytes (MaximumChannels sits at 64) and the five ULONG limits add
// 20, so the fields total 84 bytes. The asserted 88 therefore includes 4 bytes of trailing
// padding, and any copy or length check made against this size counts them.
static_assert(sizeof(KSDATARANGE_AUDIO) == 88);
static_assert(offsetof(KSDATARANGE_AUDIO, MaximumChannels) == 64 &&
              offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency) == 80);

// A data format with its wave format: WAVEFORMATEX (FormatSize 82) or WAVEFORMATEXTENSIBLE (104).
inline constexpr ULONG KSDATAFORMAT_WAVEFORMATEX_SIZE = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
// The format header is followed directly by the extensible wave format at offset 64, with no gap
// between them.
struct KSDATAFORMAT_WAVEFORMATEXTENSIBLE {
  KSDATAFORMAT DataFormat;
  WAVEFORMATEXTENSIBLE WaveFormatExt;
};
// 82 is the 64 bytes of KSDATAFORMAT plus 18 of WAVEFORMATEX. The constant adds the two sizes
// instead of taking sizeof of a combined struct, so no trailing struct padding can enter the
// count.
static_assert(KSDATAFORMAT_WAVEFORMATEX_SIZE == 82);
// 104 - 64 leaves 40 bytes for WAVEFORMATEXTENSIBLE. The direct-sound offset below follows the
// same arithmetic: 64 + 8 bytes of buffer description puts the wave format at 72, and adding 18
// bytes of WAVEFORMATEX gives the 90.
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104 &&
              offsetof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE, WaveFormatExt) == 64);
// The direct-sound format: a buffer description (two ULONGs) before the wave format (FormatSize 90).
inline constexpr ULONG KSDATAFORMAT_DSOUND_WAVE_OFFSET = sizeof(KSDATAFORMAT) + 8;

// --- Audio properties ---

inline constexpr GUID KSPROPSETID_Audio = {0x45FFAAA0, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// These are the ids a property request carries within KSPROPSETID_Audio, not a dense enumeration.
// The gaps are ids of the set that are not used here, so the values must keep their numbers.
inline constexpr ULONG KSPROPERTY_AUDIO_VOLUMELEVEL = 4;
inline constexpr ULONG KSPROPERTY_AUDIO_POSITION = 5;
inline constexpr ULONG KSPROPERTY_AUDIO_MUX_SOURCE = 12;
inline constexpr ULONG KSPROPERTY_AUDIO_MUTE = 13;
inline constexpr ULONG KSPROPERTY_AUDIO_BASS = 14;
inline constexpr ULONG KSPROPERTY_AUDIO_MID = 15;
inline constexpr ULONG KSPROPERTY_AUDIO_TREBLE = 16;
inline constexpr ULONG KSPROPERTY_AUDIO_AGC = 21;
inline constexpr ULONG KSPROPERTY_AUDIO_LOUDNESS = 23;
inline constexpr ULONG KSPROPERTY_AUDIO_DEV_SPECIFIC = 28;

// A streaming pin's position in its cyclic buffer (bytes): where the device plays or records, and
// where the client writes.
struct KSAUDIO_POSITION {
  ULONGLONG PlayOffset;
  ULONGLONG WriteOffset;
};
// Two 8-byte offsets give exactly 16 bytes, with no padding.
static_assert(sizeof(KSAUDIO_POSITION) == 16);

// A property of one channel of a node: the channel follows the node header.
struct KSNODEPROPERTY_AUDIO_CHANNEL {
  KSNODEPROPERTY NodeProperty;
  // Signed, unlike the counts elsewhere in this header, so a negative channel value can reach
  // whatever reads this field.
  LONG Channel;
  ULONG Reserved;
};
// The node header fills 32 bytes, Channel sits at 32 and Reserved at 36, which makes 40. Reserved
// is part of the pinned size, so removing it fails this assert.
static_assert(sizeof(KSNODEPROPERTY_AUDIO_CHANNEL) == 40 && offsetof(KSNODEPROPERTY_AUDIO_CHANNEL, Channel) == 32);

// --- Jacks ---

inline constexpr GUID KSPROPSETID_Jack = {0x4509F757, 0x2D46, 0x4637, {0x8E, 0x62, 0xCE, 0x7D, 0xB9, 0x44, 0xF5, 0x7B}};
inline constexpr ULONG KSPROPERTY_JACK_DESCRIPTION = 1;
inline constexpr ULONG KSPROPERTY_JACK_DESCRIPTION2 = 2;

// Seven 4-byte fields in a fixed order. The assert below pins both the total and the place of the
// last field.
struct KSJACK_DESCRIPTION {
  ULONG ChannelMapping;
  ULONG Color;  // 0x00RRGGBB
  ULONG ConnectionType;
  ULONG GeoLocation;
  ULONG GenLocation;
  ULONG PortConnection;
  // A 4-byte integer rather than C++ bool, which keeps this field at 4 bytes at offset 24 and the
  // struct at 28.
  int32_t IsConnected;
};
static_assert(sizeof(KSJACK_DESCRIPTION) == 28 && offsetof(KSJACK_DESCRIPTION, IsConnected) == 24);

struct KSJACK_DESCRIPTION2 {
  ULONG DeviceStateInfo;
  ULONG JackCapabilities;  // JACKDESC2_*
};
// Two ULONGs and nothing more, so the layout has no padding.
static_assert(sizeof(KSJACK_DESCRIPTION2) == 8);
// Bit 0 of JackCapabilities. Test it with a mask, since other bits of the field may be set.
inline constexpr ULONG JACKDESC2_PRESENCE_DETECT_CAPABILITY = 0x00000001;

// --- Events ---

inline constexpr GUID KSEVENTSETID_AudioControlChange = {0xE85E9698, 0xFA2F, 0x11D1, {0x95, 0xBD, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
// Event id 0 within KSEVENTSETID_AudioControlChange. Port event matching compares both set and id,
// so this id alone does not pick an event.
inline constexpr ULONG KSEVENT_CONTROL_CHANGE = 0;

// --- Filter categories ---

inline constexpr GUID KSCATEGORY_AUDIO = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// Render and capture differ only in the last hex digit of the first field. These ids must be
// compared whole, as IsEqualGUIDAligned does, never by a prefix.
inline constexpr GUID KSCATEGORY_RENDER = {0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSCATEGORY_CAPTURE = {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSCATEGORY_TOPOLOGY = {0xDDA54A40, 0x1E4C, 0x11D1, {0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1, 0x00, 0x00}};

// --- Node types ---

inline constexpr GUID KSNODETYPE_DAC = {0x507AE360, 0xC554, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
// Like the DAC id above, each node type here shares the trailing eight bytes, and only the leading
// fields tell them apart.
inline constexpr GUID KSNODETYPE_ADC = {0x4D837FE0, 0xC555, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr GUID KSNODETYPE_MUX = {0x2CEAF780, 0xC556, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr GUID KSNODETYPE_SUM = {0xDA441A60, 0xC556, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr GUID KSNODETYPE_MUTE = {0x02B223C0, 0xC557, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr GUID KSNODETYPE_VOLUME = {0x3A5ACC00, 0xC557, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr GUID KSNODETYPE_TONE = {0x7607E580, 0xC557, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr GUID KSNODETYPE_AGC = {0xE88C9BA0, 0xC557, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr GUID KSNODETYPE_LOUDNESS = {0x41887440, 0xC558, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr GUID KSNODETYPE_DEV_SPECIFIC = {0x941C7AC0, 0xC559, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};

// Terminal (pin category) types.
inline constexpr GUID KSNODETYPE_SPEAKER = {0xDFF21CE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// The terminal ids in this family share everything after the first field. A single mistyped digit
// there can silently produce another valid terminal id.
inline constexpr GUID KSNODETYPE_HEADPHONES = {0xDFF21CE2, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_MICROPHONE = {0xDFF21BE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_DESKTOP_MICROPHONE = {0xDFF21BE2, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_HANDSET = {0xDFF21DE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_HEADSET = {0xDFF21DE2, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_SPEAKERPHONE_NO_ECHO_REDUCTION = {0xDFF21DE3, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_TELEPHONE = {0xDFF21EE2, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_ANALOG_CONNECTOR = {0xDFF21FE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_LINE_CONNECTOR = {0xDFF21FE3, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_SPDIF_INTERFACE = {0xDFF21FE5, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_CD_PLAYER = {0xDFF220E3, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_VIDEO_PLAYER = {0xDFF220EA, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// HDMI and DisplayPort belong to GUID families unrelated to the terminal ids above, so no pattern
// over those ids covers them.
inline constexpr GUID KSNODETYPE_HDMI_INTERFACE = {0xD1B9CC2A, 0xF519, 0x417F, {0x91, 0xC9, 0x55, 0xFA, 0x65, 0x48, 0x10, 0x01}};
inline constexpr GUID KSNODETYPE_DISPLAYPORT_INTERFACE = {0xE47E4031, 0x3EA6, 0x418D, {0x8F, 0x9B, 0xB7, 0x38, 0x43, 0xCC, 0xBA, 0x97}};
// The stereo mix's category before named connectors existed.
inline constexpr GUID KSNODETYPE_STEREO_MIX_LEGACY = {0x00DFF077, 0x96E3, 0x11D2, {0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E, 0xFB, 0x68}};

// Names of tone controls.
inline constexpr GUID KSAUDFNAME_BASS = {0x185FEDE0, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
// TREBLE differs from BASS only in the low digit of the first field.
inline constexpr GUID KSAUDFNAME_TREBLE = {0x185FEDE1, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
