/*
 * Adapts a UAC1 device built on the Q1A2 chip. InitDeviceSpecific first probes two chip bytes and
 * reads the registry switches, then lets the vendor and product ids and the probe override those
 * switches. It then rewrites the configuration descriptor in place from a fixed layout, dropping
 * disabled units and alternate settings and rebuilding the mixer and selector. Topology and
 * streams are built next, and the initial register values go out last through HID SET_REPORT. The
 * builder overrides create the chip's own entity and render-stream classes and add processing
 * nodes. For one id pair, a system thread polls a HID status report and drives a feature unit and
 * the playback processor through a small state machine.
 */
#include "driver/usb/q1a2_device.h"

#include <cstring>

#include "driver/new_object.h"
#include "driver/settings.h"
#include "driver/usb/chip_streams.h"
#include "driver/usb/q1a2_entities.h"
#include "driver/usb/uac1_stream.h"
#include "driver/usb/usb_device.h"
#include "platform/kernel/debug.h"

// Registry value names, in the same index order as Q1A2Switches; each switch starts from the
// matching Q1A2SwitchDefaults entry before the registry read.
const PCWSTR Q1A2SwitchNames[Q1A2_SWITCH_COUNT] = {
    u"DisableMicInAAUnit",   u"DisableLineInAAUnit",    u"DisableMicInRecUnit",     u"DisableLineInRecUnit",
    u"DisableStereoMixRecUnit", u"DisableLineInTerminal", u"DisableMicInTerminal",   u"DisableSpdifInTerminal",
    u"SupportHPOut",         u"SupportSpdifOut",        u"Disable2ChOutSupported",  u"Disable4ChOutSupported",
    u"Disable6ChOutSupported", u"Disable8ChOutSupported"};
const Q1A2Switches Q1A2SwitchDefaults = {0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0, 0};

namespace {

// One vendor request reads a single chip byte; wIndex 9 gives t and 8 gives u, and only u is
// masked before the pair is compared with kChipT and kChipU.
constexpr UCHAR kChipProbeRequest = 0x81;
constexpr USHORT kChipByteT = 9;
constexpr USHORT kChipByteU = 8;
constexpr UCHAR kChipByteUMask = 0x63;
constexpr UCHAR kChipT = 0x9F;
constexpr UCHAR kChipU = 3;
constexpr ULONG kBaseCapabilities = 0x3FE08F;

// The chip's HID path on interface 3.
constexpr USHORT kHidInterface = 3;
constexpr UCHAR kHidSetReport = 0x09;
constexpr UCHAR kHidGetReport = 0x01;
constexpr USHORT kHidOutputReport = 0x0200;
constexpr USHORT kHidInputReport = 0x0100;
// The output report is four bytes: this id, the value's low byte, its high byte, then the register
// index.
constexpr UCHAR kRegisterReport = 0x20;
constexpr UCHAR kStatusBit = 0x10;
constexpr ULONG kStatusReportBytes = 3;
// The init flag marks registers that InitVendorControls writes in full; a successful write clears
// the dirty flag.
constexpr BYTE kRegisterInitFlag = 0x02;
constexpr BYTE kRegisterDirtyFlag = 0x01;
constexpr std::array<USHORT, Q1A2_REGISTER_COUNT> kInitialRegisters = {0x2004, 0x3002, 0xF800, 0x143F, 0x0000, 0x3000};

constexpr USHORT kVendorPoll = 0x1E7D;
constexpr USHORT kProductPoll = 0x3750;
constexpr USHORT kVendorC = 0x28DA;
constexpr USHORT kProductC = 0x268E;
constexpr USHORT kVendorA = 0x0D8C;
constexpr USHORT kProductA = 0x0053;

// --- The fixed layout ---

constexpr UCHAR kCsInterface = 0x24;
enum Subtype : UCHAR { kHeader = 1, kInputTerminal = 2, kOutputTerminal = 3, kMixer = 4, kSelector = 5, kFeature = 6 };
constexpr UCHAR kFormatType = 2;

// One piece of the layout: where it starts, how long it is, and what its first descriptor is.
struct Piece {
  USHORT offset;
  USHORT length;
  UCHAR type;
  UCHAR subtype;  // class-specific pieces only
};
// Indices into kLayout, in the order the descriptors appear in the chip's configuration.
enum PieceName : ULONG {
  kConfiguration, kControlInterface, kControlHeader, kPlaybackIn, kMicIn, kMicRec, kMicAA, kPlaybackMixer,
  kMaster, kPlaybackOut, kStereoMixMixer, kRecordingOut, kRecordingSelector, kLineIn, kLineRec, kLineAA, kSpdifIn,
  kStereoMixRec, kSpdifUnit, kPlaybackIdle, kPlayback8, kPlayback2, kPlayback4, kPlayback6, kPlaybackLast, kRecording,
  kPieceCount
};
// The pieces are contiguous, with each offset equal to the previous offset plus its length (0+9 =
// 9, 9+9 = 18, 18+10 = 28, and so on).
constexpr Piece kLayout[kPieceCount] = {
    {0, 9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0},
    {9, 9, USB_INTERFACE_DESCRIPTOR_TYPE, 0},
    {18, 10, kCsInterface, kHeader},
    {28, 12, kCsInterface, kInputTerminal},
    {40, 12, kCsInterface, kInputTerminal},
    {52, 10, kCsInterface, kFeature},
    {62, 10, kCsInterface, kFeature},
    {72, 25, kCsInterface, kMixer},
    {97, 16, kCsInterface, kFeature},
    {113, 9, kCsInterface, kOutputTerminal},
    {122, 13, kCsInterface, kMixer},
    {135, 9, kCsInterface, kOutputTerminal},
    {144, 10, kCsInterface, kSelector},
    {154, 12, kCsInterface, kInputTerminal},
    {166, 10, kCsInterface, kFeature},
    {176, 10, kCsInterface, kFeature},
    {186, 12, kCsInterface, kInputTerminal},
    {198, 10, kCsInterface, kFeature},
    {208, 10, kCsInterface, kFeature},
    {218, 9, USB_INTERFACE_DESCRIPTOR_TYPE, 0},
    {227, 46, USB_INTERFACE_DESCRIPTOR_TYPE, 0},
    {273, 46, USB_INTERFACE_DESCRIPTOR_TYPE, 0},
    {319, 46, USB_INTERFACE_DESCRIPTOR_TYPE, 0},
    {365, 46, USB_INTERFACE_DESCRIPTOR_TYPE, 0},
    {411, 43, USB_INTERFACE_DESCRIPTOR_TYPE, 0},
    {454, 55, USB_INTERFACE_DESCRIPTOR_TYPE, 0},
};
// The last piece ends at 454 + 55 = 509, so the table spans the whole layout and nothing past it.
static_assert(kLayout[kRecording].offset + kLayout[kRecording].length == Q1A2_LAYOUT_BYTES);
// Where an alternate setting's first rate lies: its format type descriptor starts 16 bytes in, the
// rate 8 bytes further.
constexpr ULONG kFirstRateInSetting = 24;
constexpr ULONG kLastSettingRate = 96000;
// Unit ids the rebuilt units name.
constexpr UCHAR kPlaybackInId = 1, kStereoMixRecId = 2, kMicRecId = 8, kMicAAId = 9, kLineAAId = 11, kLineRecId = 15,
                kSpdifUnitId = 16;

// True when every piece sits where the chip puts it: the first descriptor's length (single-descriptor
// pieces), type and subtype, and the descriptors of a piece framing it exactly.
bool CheckLayout(const UCHAR* d, ULONG length) {
  // Because the descriptor is at least the layout's length, every fixed offset read below stays
  // inside it.
  if (length < Q1A2_LAYOUT_BYTES) {
    DbgPrint("Q1A2 layout: %lu bytes, %lu needed\n", static_cast<unsigned long>(length),
             static_cast<unsigned long>(Q1A2_LAYOUT_BYTES));
    return false;
  }
  for (const Piece& p : kLayout) {
    const UCHAR* first = d + p.offset;
    // Byte 1 is bDescriptorType; byte 2, the subtype, is compared only for class-specific pieces.
    bool ok = first[1] == p.type && (p.type != kCsInterface || first[2] == p.subtype);
    ULONG at = 0;
    while (ok && at < p.length) {
      const UCHAR bLength = first[at];
      // A bLength under 2 would stall the walk, and one that overruns the piece fails it; the walk
      // must land exactly on the piece's end.
      ok = bLength >= 2 && at + bLength <= p.length;
      at += bLength;
    }
    ok = ok && at == p.length;
    // Interface pieces longer than 27 bytes, apart from the recording one at 454, must hold a
    // 7-byte descriptor after the 9-byte interface and then a class-specific format type
    // descriptor of at least 11 bytes. That puts bytes 24–26, where the last playback setting's
    // rate is written, inside that descriptor.
    if (ok && p.type == USB_INTERFACE_DESCRIPTOR_TYPE && p.length > kFirstRateInSetting + 3 && p.offset != 454) {
      const UCHAR* format = first + 9 + 7;
      ok = first[9] == 7 && format[0] >= 11 && format[1] == kCsInterface && format[2] == kFormatType;
    }
    if (!ok) {
      DbgPrint("Q1A2 layout: no descriptor of type %02x at offset %u (%u bytes)\n", p.type, p.offset, p.length);
      return false;
    }
  }
  return true;
}

// Appends into a bounded buffer. Overflow is sticky and makes Put return null, so callers patch
// bytes only through a non-null pointer and check Overflow once at the end.
class Writer {
 public:
  Writer(UCHAR* out, ULONG capacity) : m_pOut(out), m_ulCapacity(capacity) {}
  UCHAR* Put(const UCHAR* bytes, ULONG length) {
    if (m_ulUsed + length > m_ulCapacity) {
      m_bOverflow = true;
      return nullptr;
    }
    UCHAR* at = m_pOut + m_ulUsed;
    if (bytes) std::memcpy(at, bytes, length);
    else std::memset(at, 0, length);
    m_ulUsed += length;
    return at;
  }
  UCHAR* Piece(const UCHAR* d, PieceName name, ULONG length = 0) {
    // A nonzero length copies only that prefix of the piece, as the six-channel master unit does
    // with 14 of its 16 bytes.
    return Put(d + kLayout[name].offset, length ? length : kLayout[name].length);
  }
  ULONG Used() const { return m_ulUsed; }
  bool Overflow() const { return m_bOverflow; }

 private:
  UCHAR* m_pOut;
  ULONG m_ulCapacity;
  ULONG m_ulUsed = 0;
  bool m_bOverflow = false;
};

}  // namespace

// sw is a reference, so the implied switches set below stay in the device's switches, which the
// entity builders read later.
NTSTATUS RewriteQ1A2Configuration(Q1A2Switches& sw, const UCHAR* d, ULONG length, UCHAR* out, ULONG capacity,
                                  PULONG outLength) {
  if (!d || !out || !outLength) return STATUS_INVALID_PARAMETER;
  // Turning off a terminal turns off every unit fed by it, and any dropped AA unit also drops the
  // stereo-mix record unit.
  if (sw[Q1A2DisableMicInTerminal])
    sw[Q1A2DisableStereoMixRecUnit] = sw[Q1A2DisableMicInAAUnit] = sw[Q1A2DisableMicInRecUnit] = 1;
  if (sw[Q1A2DisableLineInTerminal])
    sw[Q1A2DisableStereoMixRecUnit] = sw[Q1A2DisableLineInRecUnit] = sw[Q1A2DisableLineInAAUnit] = 1;
  if (sw[Q1A2DisableMicInAAUnit] || sw[Q1A2DisableLineInAAUnit]) sw[Q1A2DisableStereoMixRecUnit] = 1;
  // Fails before any byte is written when both the 8- and 6-channel settings are off.
  if (sw[Q1A2Disable8ChOutSupported] && sw[Q1A2Disable6ChOutSupported]) return STATUS_UNSUCCESSFUL;
  if (!CheckLayout(d, length)) return STATUS_UNSUCCESSFUL;

  const bool micIn = !sw[Q1A2DisableMicInTerminal], lineIn = !sw[Q1A2DisableLineInTerminal],
             spdifIn = !sw[Q1A2DisableSpdifInTerminal];
  const bool micRec = !sw[Q1A2DisableMicInRecUnit], lineRec = !sw[Q1A2DisableLineInRecUnit],
             stereoMixRec = !sw[Q1A2DisableStereoMixRecUnit];
  const bool micAA = !sw[Q1A2DisableMicInAAUnit], lineAA = !sw[Q1A2DisableLineInAAUnit];
  const bool no8 = sw[Q1A2Disable8ChOutSupported] != 0;
  // Counts the recording selector's inputs: with two or more a selector is rebuilt, and with fewer
  // the output terminal points straight at the source.
  const ULONG sources = micRec + lineRec + stereoMixRec + spdifIn;
  const bool recording = micIn || lineIn || spdifIn;

  Writer w(out, capacity);
  // Copies the configuration, interface and control header (28 bytes) unchanged; the total lengths
  // in them are patched at the end.
  w.Put(d, kLayout[kPlaybackIn].offset);
  if (UCHAR* it = w.Piece(d, kPlaybackIn); it && no8) {
    // Sets the input terminal's bNrChannels (byte 7) to 6 and its wChannelConfig (bytes 8–9) to
    // 0x003F.
    it[7] = 6;
    it[8] = 0x3F;
    it[9] = 0;
  }
  if (micIn) w.Piece(d, kMicIn);
  if (micRec) w.Piece(d, kMicRec);
  if (micAA) w.Piece(d, kMicAA);
  if (micAA || lineAA) {
    // Worked case with both AA units and eight channels: pins = 3, inputs = 8 + 4 = 12, controls =
    // (96 + 7) / 8 = 12, so the length is 10 + 3 + 12 = 25, the length of the original mixer. Six
    // channels with only the mic AA unit give 2 pins, 8 inputs, 6 control bytes and 18 bytes.
    const ULONG pins = 1 + micAA + lineAA;
    const ULONG channels = no8 ? 6 : 8;
    const ULONG inputs = channels + 2 * (micAA + lineAA);
    const ULONG controls = (inputs * channels + 7) / 8;
    const UCHAR* old = d + kLayout[kPlaybackMixer].offset;
    // The zero fill leaves the channel-name index, the control bitmap and the string index at 0.
    if (UCHAR* m = w.Put(nullptr, 10 + pins + controls)) {
      m[0] = static_cast<UCHAR>(10 + pins + controls);
      m[1] = old[1];
      m[2] = old[2];
      m[3] = old[3];
      m[4] = static_cast<UCHAR>(pins);
      ULONG at = 5;
      m[at++] = kPlaybackInId;
      if (micAA) m[at++] = kMicAAId;
      if (lineAA) m[at++] = kLineAAId;
      // The output cluster: the channel count, then wChannelConfig of 0x063F for eight channels or
      // 0x003F for six.
      m[at++] = static_cast<UCHAR>(channels);
      m[at++] = 0x3F;
      m[at++] = no8 ? 0x00 : 0x06;
    }
  }
  if (UCHAR* fu = w.Piece(d, kMaster, no8 ? 14 : 0)) {
    // Without a mixer, the master unit's source (byte 4) becomes the playback input terminal.
    if (!micAA && !lineAA) fu[4] = kPlaybackInId;
    if (no8) {
      // The 14-byte prefix gets its own bLength, and its last byte is zeroed.
      fu[0] = 14;
      fu[13] = 0;
    }
  }
  w.Piece(d, kPlaybackOut);
  // The stereo-mix mixer is kept only when it and both AA units remain.
  if (stereoMixRec && micAA && lineAA) w.Piece(d, kStereoMixMixer);
  if (recording) {
    if (UCHAR* ot = w.Piece(d, kRecordingOut); ot && sources < 2) {
      // With one source, the output terminal's bSourceID (byte 7) names that unit; the checks run
      // mic, line, then S/PDIF, and a later match wins.
      if (micRec) ot[7] = kMicRecId;
      if (lineRec) ot[7] = kLineRecId;
      if (spdifIn) ot[7] = kSpdifUnitId;
    }
  }
  if (sources >= 2) {
    const UCHAR* old = d + kLayout[kRecordingSelector].offset;
    if (UCHAR* s = w.Put(nullptr, 6 + sources)) {
      // bLength is 6 plus one pin per source; mic, line and stereo mix give 9 bytes, and the
      // trailing string index stays 0.
      s[0] = static_cast<UCHAR>(6 + sources);
      s[1] = old[1];
      s[2] = old[2];
      s[3] = old[3];
      s[4] = static_cast<UCHAR>(sources);
      ULONG at = 5;
      if (micRec) s[at++] = kMicRecId;
      if (lineRec) s[at++] = kLineRecId;
      if (spdifIn) s[at++] = kSpdifUnitId;
      if (stereoMixRec) s[at++] = kStereoMixRecId;
    }
  }
  if (lineIn) w.Piece(d, kLineIn);
  if (lineRec) w.Piece(d, kLineRec);
  if (lineAA) w.Piece(d, kLineAA);
  if (spdifIn) w.Piece(d, kSpdifIn);
  if (stereoMixRec) w.Piece(d, kStereoMixRec);
  if (spdifIn) w.Piece(d, kSpdifUnit);
  // Marks the end of the class-specific control descriptors; everything after it is streaming
  // interfaces.
  const ULONG controlEnd = w.Used();
  // The idle alternate setting is always kept.
  w.Piece(d, kPlaybackIdle);
  if (!no8) w.Piece(d, kPlayback8);
  if (!sw[Q1A2Disable2ChOutSupported]) w.Piece(d, kPlayback2);
  if (!sw[Q1A2Disable4ChOutSupported]) w.Piece(d, kPlayback4);
  if (!sw[Q1A2Disable6ChOutSupported]) w.Piece(d, kPlayback6);
  if (UCHAR* last = w.Piece(d, kPlaybackLast)) {
    // Writes the first rate of the last playback setting as the three-byte little-endian value
    // 96000.
    last[kFirstRateInSetting] = static_cast<UCHAR>(kLastSettingRate);
    last[kFirstRateInSetting + 1] = static_cast<UCHAR>(kLastSettingRate >> 8);
    last[kFirstRateInSetting + 2] = static_cast<UCHAR>(kLastSettingRate >> 16);
  }
  if (recording) w.Piece(d, kRecording);
  // This single check covers every Put; the length fields are patched only after it passes.
  if (w.Overflow()) return STATUS_BUFFER_TOO_SMALL;

  // The header's wTotalLength (bytes 5–6) counts from the header to controlEnd; with every control
  // piece kept, that is 218 − 18 = 200.
  const ULONG controlBytes = controlEnd - kLayout[kControlHeader].offset;
  out[kLayout[kControlHeader].offset + 5] = static_cast<UCHAR>(controlBytes);
  out[kLayout[kControlHeader].offset + 6] = static_cast<UCHAR>(controlBytes >> 8);
  // The configuration's own wTotalLength becomes the rewritten length.
  out[2] = static_cast<UCHAR>(w.Used());
  out[3] = static_cast<UCHAR>(w.Used() >> 8);
  *outLength = w.Used();
  return STATUS_SUCCESS;
}

// --- Poll machine ---

void Q1A2PollMachine::Begin(bool statusClear) {
  // The first reading goes in slot 0 and the other slots count as not clear; the next reading goes
  // in slot 1, and the state starts at 0, normal.
  m_History.fill(0);
  m_History[0] = statusClear;
  m_ulNext = 1;
  m_ulState = 0;
}

// Writes round-robin and counts the clear readings in the window. None clear leads to state 0 and
// Normal, all clear to state 2 and Mute, and a mix to state 1 and Attenuate, but only from state
// 0. An action is returned only on a change, so a muted machine stays muted until no reading in
// the window is clear.
Q1A2PollMachine::Action Q1A2PollMachine::Step(bool statusClear) {
  m_History[m_ulNext] = statusClear;
  m_ulNext = (m_ulNext + 1) % Q1A2_POLL_HISTORY;
  ULONG clear = 0;
  for (BYTE flag : m_History) clear += flag;
  if (clear == 0) {
    if (m_ulState == 0) return None;
    m_ulState = 0;
    return Normal;
  }
  if (clear == Q1A2_POLL_HISTORY) {
    if (m_ulState == 2) return None;
    m_ulState = 2;
    return Mute;
  }
  if (m_ulState != 0) return None;
  m_ulState = 1;
  return Attenuate;
}

// --- The device ---

NTSTATUS NewQ1A2Device(PNONDELEGATINGUNKNOWN* device, PUNKNOWN outerUnknown, USHORT vendorId, USHORT productId) {
  if (!device) return STATUS_INVALID_PARAMETER;
  *device = NewCountedObject<CQ1A2Device>(NonPagedPool, Q1A2_DEVICE_TAG, outerUnknown, vendorId, productId);
  return *device ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

CQ1A2Device::CQ1A2Device(PUNKNOWN outerUnknown, USHORT vendorId, USHORT productId)
    : CUac1Device(outerUnknown, vendorId, productId) {
  // Every register starts with the init flag set and its initial value, so InitVendorControls
  // writes registers 0–4 in full.
  for (ULONG i = 0; i < Q1A2_REGISTER_COUNT; ++i) m_Registers[i] = {kInitialRegisters[i], kRegisterInitFlag, 0};
  // A synchronization timer wakes one wait per expiry, giving the poll thread one read per period.
  KeInitializeTimerEx(&m_PollTimer, SynchronizationTimer);
}

CQ1A2Device::~CQ1A2Device() {
  // The poll thread uses m_pPlaybackProcessor, so it is stopped before that reference is released.
  StopPollThread();
  if (m_pPlaybackProcessor) static_cast<IProcessNode*>(m_pPlaybackProcessor)->Release();
  m_pPlaybackProcessor = nullptr;
}

void CQ1A2Device::ReadSwitches() {
  for (ULONG i = 0; i < Q1A2_SWITCH_COUNT; ++i) {
    // Each switch starts at its default before the registry read and is then truncated to a byte.
    ULONG value = Q1A2SwitchDefaults[i];
    AccessSettingsValue(m_pFunctionalDevice, SETTINGS_READ, nullptr, Q1A2SwitchNames[i], REG_BINARY, &value,
                        sizeof(value));
    m_Switches[i] = static_cast<BYTE>(value);
  }
}

void CQ1A2Device::ApplyOverrides(UCHAR t, UCHAR u) {
  Q1A2Switches& s = m_Switches;
  // The chip counts as matched only when both probe bytes match.
  const bool chip = t == kChipT && u == kChipU;
  const USHORT v = m_usVendorId, p = m_usProductId;
  // The base flags stand unless a branch replaces them. The first branch that matches wins, and
  // the final rule applies after whichever branch ran.
  m_EndpointInfo.CapabilityFlags = kBaseCapabilities;
  if (v == kVendorPoll && p == kProductPoll && chip) {
    s[Q1A2DisableLineInRecUnit] = s[Q1A2DisableStereoMixRecUnit] = 1;
    s[Q1A2SupportHPOut] = s[Q1A2SupportSpdifOut] = 0;
    s[Q1A2DisableSpdifInTerminal] = s[Q1A2Disable4ChOutSupported] = s[Q1A2Disable8ChOutSupported] = 1;
    // Only this id pair starts the poll thread, and it also changes register 1's initial value.
    m_bPollEnabled = true;
    m_Registers[1].value = 0x3032;
    m_EndpointInfo.CapabilityFlags = 0x3E0084;
  } else if (v == 0x5131 && p == 0x001C && chip) {
    s[Q1A2DisableStereoMixRecUnit] = 1;
    s[Q1A2SupportHPOut] = 0;
    s[Q1A2DisableSpdifInTerminal] = s[Q1A2Disable8ChOutSupported] = 1;
    s[Q1A2Disable2ChOutSupported] = s[Q1A2Disable4ChOutSupported] = 1;
    s[Q1A2SupportSpdifOut] = 0;
    m_EndpointInfo.CapabilityFlags = 0;
  } else if (v == kVendorC && p == kProductC) {
    s[Q1A2DisableLineInTerminal] = s[Q1A2DisableSpdifInTerminal] = 1;
    s[Q1A2SupportHPOut] = s[Q1A2SupportSpdifOut] = 0;
    m_EndpointInfo.CapabilityFlags = 0x3E09F;
  } else if (v == 0x0D8C && p == 0x0163) {
    s[Q1A2SupportHPOut] = s[Q1A2SupportSpdifOut] = 0;
    s[Q1A2DisableLineInTerminal] = s[Q1A2DisableSpdifInTerminal] = 1;
  } else if (v == 0x0D8C && (p == 0x0053 || p == 0x0078) && chip) {
    s[Q1A2SupportHPOut] = s[Q1A2SupportSpdifOut] = 0;
    s[Q1A2DisableLineInTerminal] = s[Q1A2DisableSpdifInTerminal] = 1;
    s[Q1A2Disable8ChOutSupported] = 1;
  } else if (v == 0x0D8C && p == 0x0078) {
    // The chip bytes do not match: nothing changes.
  } else if (chip) {
    s[Q1A2Disable8ChOutSupported] = 1;
  }
  // Without two-channel output, neither headphone nor S/PDIF output is offered.
  if (s[Q1A2Disable2ChOutSupported]) s[Q1A2SupportHPOut] = s[Q1A2SupportSpdifOut] = 0;
}

NTSTATUS CQ1A2Device::InitDeviceSpecific() {
  PAGED_CODE();
  InterfaceRef<IUsbDevice> usb(Outer(), IID_IUsbDevice);
  if (!usb) return usb.Status();
  UCHAR t = 0;
  UCHAR u = 0;
  // Only the second request's status is examined; t is then used as read.
  UsbControlRequest(usb.get(), URB_FUNCTION_VENDOR_OTHER, true, kChipProbeRequest, 0, kChipByteT, &t, 1, nullptr,
                    Q1A2_DEVICE_TAG);
  NTSTATUS status = UsbControlRequest(usb.get(), URB_FUNCTION_VENDOR_OTHER, true, kChipProbeRequest, 0, kChipByteU,
                                      &u, 1, nullptr, Q1A2_DEVICE_TAG);
  // Without a request block both bytes stay 0 and the start goes on.
  if (status == STATUS_INSUFFICIENT_RESOURCES) t = u = 0;
  else if (!NT_SUCCESS(status)) return status;
  // Masked before ApplyOverrides compares it with kChipU.
  u &= kChipByteUMask;

  // Registry switches are read first, so the id and probe overrides win over them.
  ReadSwitches();
  m_EndpointInfo = EndpointInfo{};
  ApplyOverrides(t, u);

  // The descriptor is rewritten in place before the topology and stream builders run. The switch
  // implications written back by the rewrite are also in place before CreateEntity reads them.
  status = RewriteConfigurationDescriptor(usb->GetConfigurationDescriptor());
  if (NT_SUCCESS(status)) status = BuildTopologyFromConfiguration();
  if (NT_SUCCESS(status)) status = BuildStreamsFromConfiguration();
  // The registers are written last; the first failing step's status is returned.
  if (NT_SUCCESS(status)) status = InitVendorControls();
  return status;
}

NTSTATUS CQ1A2Device::RewriteConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR d) {
  PAGED_CODE();
  if (!d) return STATUS_UNSUCCESSFUL;
  // The work buffer is freed on every path after the rewrite.
  auto* work = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, Q1A2_WORK_BYTES, Q1A2_DEVICE_TAG));
  if (!work) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG length = 0;
  NTSTATUS status =
      RewriteQ1A2Configuration(m_Switches, reinterpret_cast<PUCHAR>(d), d->wTotalLength, work, Q1A2_WORK_BYTES, &length);
  // The result is never longer than the layout it was cut from.
  if (NT_SUCCESS(status)) std::memcpy(d, work, length);
  ExFreePoolWithTag(work, Q1A2_DEVICE_TAG);
  return status;
}

NTSTATUS CQ1A2Device::SetVendorControl(ULONG index, USHORT value, USHORT mask) {
  PAGED_CODE();
  if (index >= Q1A2_REGISTER_COUNT) return STATUS_UNSUCCESSFUL;
  if (mask == 0) return STATUS_SUCCESS;
  // Merges with the cached value: register 0 at 0x2004 with value 0x6000 under mask 0x7000 gives
  // 0x6000 | 0x0004 = 0x6004. A mask of 0xFFFF sends the value as is, and a mask of 0 sends
  // nothing.
  if (mask != 0xFFFF) value = static_cast<USHORT>((value & mask) | (m_Registers[index].value & ~mask));
  InterfaceRef<IUsbDevice> usb(Outer(), IID_IUsbDevice);
  if (!usb) return usb.Status();
  UCHAR report[4] = {kRegisterReport, static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8),
                     static_cast<UCHAR>(index)};
  NTSTATUS status = UsbControlRequest(usb.get(), URB_FUNCTION_CLASS_INTERFACE, false, kHidSetReport, kHidOutputReport,
                                      kHidInterface, report, sizeof(report), nullptr, Q1A2_DEVICE_TAG);
  if (NT_SUCCESS(status)) {
    // The cache changes only on success, so later masked writes merge with the last value the chip
    // took.
    m_Registers[index].value = value;
    m_Registers[index].flags &= ~kRegisterDirtyFlag;
  }
  return status;
}

NTSTATUS CQ1A2Device::InitVendorControls() {
  PAGED_CODE();
  // Drives register 5's bits 0x3000 low, waits, then drives them high.
  NTSTATUS status = SetVendorControl(5, 0, 0x3000);
  LARGE_INTEGER pause;
  pause.QuadPart = -10000;  // 1 ms
  KeDelayExecutionThread(KernelMode, FALSE, &pause);
  status = SetVendorControl(5, 0x3000, 0x3000);
  // Writes registers 0–4 in full from the cache; the first failure ends the loop and its status is
  // returned.
  for (ULONG i = 0; i < 5; ++i) {
    if (!(m_Registers[i].flags & kRegisterInitFlag)) continue;
    status = SetVendorControl(i, m_Registers[i].value, 0xFFFF);
    if (!NT_SUCCESS(status)) break;
  }
  return status;
}

NTSTATUS CQ1A2Device::BuildStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                               PUSB_INTERFACE_DESCRIPTOR firstStreamingInterface, ULONG bytes) {
  PAGED_CODE();
  NTSTATUS status = CUac1Device::BuildStreamingInterfaces(configuration, firstStreamingInterface, bytes);
  if (!NT_SUCCESS(status)) return status;
  // The poll helpers are added for the same id pair that starts the poll thread.
  const bool poll = m_usVendorId == kVendorPoll && m_usProductId == kProductPoll;
  // The condition stands as the chip's driver has always had it: either id alone rules the swap out.
  const bool swap = !(m_usVendorId == kVendorC || m_usProductId == kProductC || m_Switches[Q1A2Disable8ChOutSupported]);
  for (ULONG i = 0; i < GetStreamEngineCount(); ++i) {
    PSTREAMENGINE engine = nullptr;
    if (!NT_SUCCESS(GetStreamEngine(i, &engine)) || !engine || engine->GetDirection() != ENGINE_DIRECTION_RENDER)
      continue;
    auto* stream = static_cast<CStreamEngine*>(engine);
    if (poll) {
      // One helper per render stream, starting in mode 0, normal.
      auto* helper = NewCountedObject<CQ1A2StreamHelper>(NonPagedPool, Q1A2_DEVICE_TAG, nullptr);
      if (!helper) return STATUS_INSUFFICIENT_RESOURCES;
      helper->SetMode(0);
      status = stream->AddProcessNode(helper);
      if (NT_SUCCESS(status)) {
        if (m_pPlaybackProcessor) static_cast<IProcessNode*>(m_pPlaybackProcessor)->Release();
        // The device keeps only the most recently added helper and releases the previous one, so
        // with several render streams the poll thread drives the last one.
        m_pPlaybackProcessor = helper;  // the creation's reference
      } else {
        static_cast<IProcessNode*>(helper)->Release();
        return status;
      }
      // Buffers are reallocated after each node is added.
      stream->AllocateBuffers();
    }
    if (swap) {
      auto* swapper = NewCountedObject<CSurroundSwapProcess>(NonPagedPool, Q1A2_DEVICE_TAG, nullptr);
      if (!swapper) return STATUS_INSUFFICIENT_RESOURCES;
      status = stream->AddProcessNode(swapper);
      // The creation reference is dropped once the node is added; the device keeps no pointer to
      // the swapper.
      static_cast<IProcessNode*>(swapper)->Release();
      if (!NT_SUCCESS(status)) return status;
      stream->AllocateBuffers();
    }
  }
  return STATUS_SUCCESS;
}

// --- The chip's own classes in the builders ---

NTSTATUS CQ1A2Device::CreateEntity(const UCHAR* d, ULONG bytes, CUacEntity** entity) {
  PAGED_CODE();
  // Byte 3 is the unit or terminal id, and byte 2 the class-specific subtype.
  const UCHAR id = d[3];
  switch (d[2]) {
    case kInputTerminal:
      return MakeEntity<CQ1A2InputTerminal>(InitInputTerminalEntity, d, bytes, entity);
    case kOutputTerminal: {
      // Other output terminals go to the base builder.
      if (id != Q1A2_PLAYBACK_TERMINAL) break;
      const bool spdif = m_Switches[Q1A2SupportSpdifOut], headphones = m_Switches[Q1A2SupportHPOut];
      const bool eight = !m_Switches[Q1A2Disable8ChOutSupported];
      // Binds the current switches so the terminal learns which outputs it offers.
      auto init = [&](CQ1A2OutputTerminal* e, const UCHAR* desc, ULONG n, PUNKNOWN o, PADAPTERCOMMON a) {
        return InitQ1A2Terminal(e, desc, n, o, a, spdif, headphones, eight);
      };
      return MakeEntity<CQ1A2OutputTerminal>(init, d, bytes, entity);
    }
    case kSelector:
      return MakeEntity<CQ1A2SelectorUnit>(InitSelectorUnitEntity, d, bytes, entity);
    case kFeature: {
      const USHORT v = m_usVendorId, p = m_usProductId;
      // Feature ids not listed here fall through to the base builder.
      switch (id) {
        case 2:
        case 8:
        case 15:
          if (v == kVendorA && p == kProductA) return MakeEntity<CQ1A2VendorUnitA>(InitQ1A2FeatureUnit, d, bytes, entity);
          if (v == kVendorC && p == kProductC) return MakeEntity<CQ1A2VendorUnitC>(InitQ1A2FeatureUnit, d, bytes, entity);
          return MakeEntity<CQ1A2VendorUnitB>(InitFeatureUnitEntity, d, bytes, entity);
        case Q1A2_POLL_ENTITY:
          if (v == kVendorPoll && p == kProductPoll)
            return MakeEntity<CQ1A2VendorUnitD>(InitFeatureUnitEntity, d, bytes, entity);
          return MakeEntity<CQ1A2VendorUnitE>(InitFeatureUnitEntity, d, bytes, entity);
        case 9:
          return MakeEntity<CQ1A2VendorUnitE>(InitFeatureUnitEntity, d, bytes, entity);
        case 13:
          return MakeEntity<CQ1A2FeatureUnit>(InitQ1A2FeatureUnit, d, bytes, entity);
        case 16:
          return MakeEntity<CQ1A2VendorUnitF>(InitQ1A2FeatureUnit, d, bytes, entity);
        default:
          break;
      }
      break;
    }
    default:
      break;
  }
  return CUac1Device::CreateEntity(d, bytes, entity);
}

NTSTATUS CQ1A2Device::CreateStreamEngine(ULONG direction, ULONG interfaceNumber, ULONG terminalNode,
                                         CUsbStream** engine) {
  PAGED_CODE();
  if (direction != ENGINE_DIRECTION_RENDER)
    return CUac1Device::CreateStreamEngine(direction, interfaceNumber, terminalNode, engine);
  auto* stream = NewCountedObject<CQ1A2RenderStream>(NonPagedPool, Q1A2_DEVICE_TAG, nullptr, interfaceNumber, terminalNode);
  *engine = stream;
  if (!stream) return STATUS_INSUFFICIENT_RESOURCES;
  // The device passes itself as the chip so the stream can write vendor controls.
  return stream->Init(direction, static_cast<IAdapterCommon*>(this), this);
}

// --- The poll thread ---

NTSTATUS CQ1A2Device::Start() {
  PAGED_CODE();
  // Does nothing on devices without polling or when the thread already runs.
  if (!m_bPollEnabled || m_bPollRunning) return STATUS_SUCCESS;
  HANDLE thread = nullptr;
  NTSTATUS status = PsCreateSystemThread(&thread, GENERIC_ALL, nullptr, nullptr, nullptr, PollThread, this);
  if (!NT_SUCCESS(status)) return status;
  // Takes a reference to the thread object so StopPollThread can wait on it; the handle itself is
  // closed right after.
  ObReferenceObjectByHandle(thread, GENERIC_ALL, *PsThreadType, KernelMode, &m_pPollThread, nullptr);
  if (m_pPollThread) KeSetPriorityThread(static_cast<PKTHREAD>(m_pPollThread), Q1A2_POLL_THREAD_PRIORITY);
  ZwClose(thread);
  m_bPollRunning = true;
  return STATUS_SUCCESS;
}

void CQ1A2Device::StopPollThread() {
  if (!m_bPollRunning) return;
  // Stops the loop, waits for the thread's stopped signal, then waits for the thread object itself
  // so the thread has fully exited before the device can go away. The events are cleared
  // afterwards so a later Start can run again.
  KeSetEvent(&m_StopEvent, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(&m_StoppedEvent, Executive, KernelMode, FALSE, nullptr);
  if (m_pPollThread) {
    KeWaitForSingleObject(m_pPollThread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(m_pPollThread);
    m_pPollThread = nullptr;
  }
  m_bPollRunning = false;
  KeClearEvent(&m_StopEvent);
  KeClearEvent(&m_StoppedEvent);
}

NTSTATUS CQ1A2Device::Stop() {
  PAGED_CODE();
  StopPollThread();
  return STATUS_SUCCESS;
}

NTSTATUS CQ1A2Device::ReadStatus(IUsbDevice* usb, bool* statusClear) {
  UCHAR report[kStatusReportBytes] = {};
  // HID GET_REPORT for a three-byte input report on interface 3.
  NTSTATUS status = UsbControlRequest(usb, URB_FUNCTION_CLASS_INTERFACE, true, kHidGetReport, kHidInputReport,
                                      kHidInterface, report, sizeof(report), nullptr, Q1A2_DEVICE_TAG);
  *statusClear = !(report[0] & kStatusBit);
  return status;
}

void CQ1A2Device::SetPollSwitch(BYTE extraBits) {
  PTOPONODE entity = nullptr;
  // Does nothing when the poll entity is not in the topology.
  if (!NT_SUCCESS(FindEntityNode(Q1A2_POLL_ENTITY, &entity))) return;
  InterfaceRef<IQ1A2SwitchValue> unit(entity, IID_IQ1A2SwitchValue);
  if (unit) unit->SetQ1A2SwitchValue(extraBits);
}

void CQ1A2Device::PollThread(PVOID context) {
  auto* self = static_cast<CQ1A2Device*>(context);
  // The reference taken here is released when the thread ends.
  IUsbDevice* usb = QueryAs<IUsbDevice>(self->Outer(), IID_IUsbDevice);
  bool clear = false;
  // A failed first read skips the loop, but the thread still signals m_StoppedEvent.
  if (usb && NT_SUCCESS(self->ReadStatus(usb, &clear))) {
    Q1A2PollMachine machine;
    machine.Begin(clear);
    LARGE_INTEGER due;
    KeQuerySystemTime(&due);
    // A positive due time is absolute: the first expiry comes one period from now, then once every
    // period.
    due.QuadPart += Q1A2_POLL_PERIOD_MS * 10000LL;
    KeSetTimerEx(&self->m_PollTimer, due, Q1A2_POLL_PERIOD_MS, nullptr);
    CQ1A2StreamHelper* processor = self->m_pPlaybackProcessor;
    // Starts the poll switch at 1, the value the normal state uses.
    if (processor) self->SetPollSwitch(1);
    PVOID objects[2] = {&self->m_PollTimer, &self->m_StopEvent};
    for (;;) {
      NTSTATUS wait = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
      // The stop event (index 1), or any other wait result, ends polling, as does a failed read.
      if (wait != STATUS_WAIT_0) break;
      if (!NT_SUCCESS(self->ReadStatus(usb, &clear))) break;
      const Q1A2PollMachine::Action action = machine.Step(clear);
      if (processor && action != Q1A2PollMachine::None) {
        // Normal sets switch 1 and mode 0; Attenuate sets switch 0 and mode 1; Mute sets switch 0
        // and mode 2.
        self->SetPollSwitch(action == Q1A2PollMachine::Normal ? 1 : 0);
        processor->SetMode(action == Q1A2PollMachine::Normal ? 0 : action == Q1A2PollMachine::Attenuate ? 1 : 2);
      }
      // Counts each completed poll with release ordering.
      __atomic_add_fetch(&self->m_ulPollCount, 1, __ATOMIC_RELEASE);
    }
    KeCancelTimer(&self->m_PollTimer);
  }
  if (usb) usb->Release();
  // Signalled on every path, since StopPollThread waits for it.
  KeSetEvent(&self->m_StoppedEvent, IO_NO_INCREMENT, FALSE);
  PsTerminateSystemThread(STATUS_SUCCESS);
}
