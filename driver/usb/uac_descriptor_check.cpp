/*
 * Checks class-specific audio descriptors before their fields are read, in two layers.
 * UacDescriptorWalk::Next frames descriptors one after another by bLength and keeps a failure once
 * it sees one. UacCheckDescriptor refuses bad framing, reads bFormatType for FORMAT_TYPE
 * descriptors, finds the row for the version, scope, subtype and format type in kRules, and lets
 * NeededLength add to the row's fixed bytes the counts the descriptor carries. Every refusal
 * prints a debug line; UacRefuseControlInterface only prints why an AudioControl interface
 * descriptor cannot start a build.
 */
#include "driver/usb/uac_descriptor_check.h"

#include "platform/kernel/debug.h"
#include "platform/usb/usb_descriptors.h"

namespace {

using G = UacLengthGrowth;
constexpr UacVersion V1 = UacVersion::Uac1;
constexpr UacVersion V2 = UacVersion::Uac2;
constexpr UacScope AC = UacScope::Control;
constexpr UacScope AS = UacScope::Streaming;
constexpr UacScope EP = UacScope::Endpoint;

// Fixed lengths are the descriptors' fields with every list empty; the lists come from the growth.
constexpr UacLengthRule kRules[] = {
    // Audio class 1.0, AudioControl.
    {V1, AC, UAC_AC_HEADER, 0, "HEADER", 8, G::Count, 7, 0},
    {V1, AC, UAC_AC_INPUT_TERMINAL, 0, "INPUT_TERMINAL", 12, G::None, 0, 0},
    {V1, AC, UAC_AC_OUTPUT_TERMINAL, 0, "OUTPUT_TERMINAL", 9, G::None, 0, 0},
    {V1, AC, UAC_AC_MIXER_UNIT, 0, "MIXER_UNIT", 10, G::Count, 4, 0},
    {V1, AC, UAC_AC_SELECTOR_UNIT, 0, "SELECTOR_UNIT", 6, G::Count, 4, 0},
    {V1, AC, UAC_AC_FEATURE_UNIT, 0, "FEATURE_UNIT", 7, G::ControlSize, 5, 0},
    {V1, AC, UAC1_AC_PROCESSING_UNIT, 0, "PROCESSING_UNIT", 13, G::PinsThenControlSize, 6, 11},
    {V1, AC, UAC1_AC_EXTENSION_UNIT, 0, "EXTENSION_UNIT", 13, G::PinsThenControlSize, 6, 11},
    // Audio class 1.0, AudioStreaming and endpoints.
    {V1, AS, UAC_AS_GENERAL, 0, "AS_GENERAL", 7, G::None, 0, 0},
    {V1, AS, UAC_AS_FORMAT_TYPE, UAC_FORMAT_TYPE_I, "FORMAT_TYPE_I", 8, G::Rates, 7, 0},
    {V1, AS, UAC_AS_FORMAT_TYPE, UAC_FORMAT_TYPE_II, "FORMAT_TYPE_II", 9, G::Rates, 8, 0},
    {V1, AS, UAC_AS_FORMAT_TYPE, UAC_FORMAT_TYPE_III, "FORMAT_TYPE_III", 8, G::Rates, 7, 0},
    {V1, AS, 0x03, 0, "FORMAT_SPECIFIC", 5, G::None, 0, 0},
    {V1, EP, UAC_EP_GENERAL, 0, "EP_GENERAL", 7, G::None, 0, 0},
    // Audio class 2.0, AudioControl.
    {V2, AC, UAC_AC_HEADER, 0, "HEADER", 9, G::None, 0, 0},
    {V2, AC, UAC_AC_INPUT_TERMINAL, 0, "INPUT_TERMINAL", 17, G::None, 0, 0},
    {V2, AC, UAC_AC_OUTPUT_TERMINAL, 0, "OUTPUT_TERMINAL", 12, G::None, 0, 0},
    {V2, AC, UAC_AC_MIXER_UNIT, 0, "MIXER_UNIT", 13, G::Count, 4, 0},
    {V2, AC, UAC_AC_SELECTOR_UNIT, 0, "SELECTOR_UNIT", 7, G::Count, 4, 0},
    {V2, AC, UAC_AC_FEATURE_UNIT, 0, "FEATURE_UNIT", 10, G::None, 0, 0},
    {V2, AC, UAC2_AC_EFFECT_UNIT, 0, "EFFECT_UNIT", 12, G::None, 0, 0},
    {V2, AC, UAC2_AC_PROCESSING_UNIT, 0, "PROCESSING_UNIT", 16, G::Count, 6, 0},
    {V2, AC, UAC2_AC_EXTENSION_UNIT, 0, "EXTENSION_UNIT", 15, G::Count, 6, 0},
    {V2, AC, UAC2_AC_CLOCK_SOURCE, 0, "CLOCK_SOURCE", 8, G::None, 0, 0},
    {V2, AC, UAC2_AC_CLOCK_SELECTOR, 0, "CLOCK_SELECTOR", 7, G::Count, 4, 0},
    {V2, AC, UAC2_AC_CLOCK_MULTIPLIER, 0, "CLOCK_MULTIPLIER", 7, G::None, 0, 0},
    {V2, AC, UAC2_AC_SAMPLE_RATE_CONVERTER, 0, "SAMPLE_RATE_CONVERTER", 8, G::None, 0, 0},
    // Audio class 2.0, AudioStreaming and endpoints.
    {V2, AS, UAC_AS_GENERAL, 0, "AS_GENERAL", 16, G::None, 0, 0},
    {V2, AS, UAC_AS_FORMAT_TYPE, UAC_FORMAT_TYPE_I, "FORMAT_TYPE_I", 6, G::None, 0, 0},
    {V2, AS, UAC_AS_FORMAT_TYPE, UAC_FORMAT_TYPE_II, "FORMAT_TYPE_II", 8, G::None, 0, 0},
    {V2, AS, UAC_AS_FORMAT_TYPE, UAC_FORMAT_TYPE_III, "FORMAT_TYPE_III", 6, G::None, 0, 0},
    {V2, AS, UAC_AS_FORMAT_TYPE, 0x04, "FORMAT_TYPE_IV", 4, G::None, 0, 0},
    {V2, AS, 0x03, 0, "ENCODER", 21, G::None, 0, 0},
    {V2, AS, 0x04, 0, "DECODER", 5, G::None, 0, 0},
    {V2, EP, UAC_EP_GENERAL, 0, "EP_GENERAL", 8, G::None, 0, 0},
};

// The length the row asks of this descriptor; its fixed bytes are known to be there.
ULONG NeededLength(const UacLengthRule& rule, const UCHAR* d, ULONG length) {
  // The caller runs this only when length is at least rule.fixed, so the count byte at `at`, which
  // lies inside the fixed bytes, can be read. A class 1.0 HEADER (fixed 8, count at byte 7) with 2
  // collection interfaces needs 10.
  ULONG needed = rule.fixed;
  switch (rule.growth) {
    case G::None:
      break;
    case G::Count:
      // A class 1.0 MIXER_UNIT (fixed 10) with bNrInPins 3 in byte 4 needs 13.
      needed += d[rule.at];
      break;
    case G::ControlSize:
      // A control size of 0 would give no controls and divide by zero where channels are counted.
      if (d[rule.at] == 0) return 0xFFFFFFFF;
      // A class 1.0 FEATURE_UNIT (fixed 7) with bControlSize 2 in byte 5 needs 9: only the master
      // channel's controls are asked for.
      needed += d[rule.at];
      break;
    case G::PinsThenControlSize: {
      const ULONG pins = d[rule.at];
      needed += pins;
      // The control size sits at at2 + pins, which is below fixed + pins (11 + pins against 13 +
      // pins), so once length reaches needed it can be read. Returning early gives a needed above
      // length, and the caller refuses. With 2 pins and bControlSize 1 a class 1.0 PROCESSING_UNIT
      // needs 13 + 2 + 1 = 16.
      if (length < needed) return needed;  // the control size lies past the end
      needed += d[rule.at2 + pins];
      break;
    }
    case G::Rates:
      // A continuous range is two 3-byte rates. A class 1.0 FORMAT_TYPE_I (fixed 8) with 3
      // discrete rates needs 17; with bSamFreqType 0 it needs 14.
      needed += d[rule.at] == 0 ? 6u : 3u * d[rule.at];
      break;
  }
  return needed;
}

// Names the scope only for the debug lines.
const char* ScopeName(UacScope scope) {
  switch (scope) {
    case UacScope::Control: return "AudioControl";
    case UacScope::Streaming: return "AudioStreaming";
    case UacScope::Endpoint: return "endpoint";
  }
  // Reached only for a value outside the enum.
  return "?";
}

}  // namespace

// A view of the static table; it stays valid for the driver's life.
std::span<const UacLengthRule> UacLengthRules() { return kRules; }

// Linear search, first matching row. Rows other than FORMAT_TYPE have formatType 0, so the caller
// must pass 0 for them.
const UacLengthRule* FindUacLengthRule(UacVersion version, UacScope scope, UCHAR subtype, UCHAR formatType) {
  for (const UacLengthRule& rule : kRules)
    if (rule.version == version && rule.scope == scope && rule.subtype == subtype && rule.formatType == formatType)
      return &rule;
  return nullptr;
}

UacCheckResult UacCheckDescriptor(UacVersion version, UacScope scope, const UCHAR* d, ULONG bytes) {
  UacCheckResult result;
  result.status = STATUS_UNSUCCESSFUL;
  // Framing first: bLength, bDescriptorType and bDescriptorSubtype need 3 bytes, and bLength must
  // fit in what was received.
  if (!d || bytes < 3 || d[0] < 3 || d[0] > bytes) {
    // The reported length is clamped to the bytes left: bLength 20 with 12 bytes left reports 12.
    // With no bytes at all, d[0] is not read.
    result.length = d && bytes ? (d[0] > bytes ? bytes : d[0]) : 0;
    result.needed = 3;
    DbgPrint("UAC descriptor refused: %s descriptor of length %u in %u bytes\n", ScopeName(scope),
             static_cast<unsigned>(d && bytes ? d[0] : 0), static_cast<unsigned>(bytes));
    return result;
  }
  const ULONG length = d[0];
  const UCHAR subtype = d[2];
  result.length = length;
  UCHAR formatType = 0;
  // FORMAT_TYPE rows are told apart by bFormatType in byte 3, so that byte must lie inside the
  // descriptor before the table is searched.
  if (scope == UacScope::Streaming && subtype == UAC_AS_FORMAT_TYPE) {
    if (length < 4) {
      result.needed = 4;
      DbgPrint("UAC descriptor refused: %s subtype 0x%02X (FORMAT_TYPE) length %u, needs %u\n", ScopeName(scope),
               subtype, static_cast<unsigned>(length), 4u);
      return result;
    }
    formatType = d[3];
  }
  result.rule = FindUacLengthRule(version, scope, subtype, formatType);
  // An unknown subtype or format type is refused with rule null and needed 0.
  if (!result.rule) {
    DbgPrint("UAC descriptor refused: %s subtype 0x%02X%s length %u, unknown to audio class %u.0\n", ScopeName(scope),
             subtype, formatType ? " (format type)" : "", static_cast<unsigned>(length),
             static_cast<unsigned>(version));
    return result;
  }
  // Growth is computed only when the fixed bytes are there. A class 1.0 HEADER of length 6 reports
  // needed 8 without byte 7 being read.
  result.needed = result.rule->fixed;
  if (length >= result.rule->fixed) result.needed = NeededLength(*result.rule, d, length);
  if (length < result.needed) {
    // The ControlSize sentinel is above any length, so a bControlSize of 0 always lands here.
    if (result.needed == 0xFFFFFFFF)
      DbgPrint("UAC descriptor refused: %s subtype 0x%02X (%s) length %u, bControlSize 0\n", ScopeName(scope), subtype,
               result.rule->name, static_cast<unsigned>(length));
    else
      DbgPrint("UAC descriptor refused: %s subtype 0x%02X (%s) length %u, needs %u\n", ScopeName(scope), subtype,
               result.rule->name, static_cast<unsigned>(length), static_cast<unsigned>(result.needed));
    return result;
  }
  result.status = STATUS_SUCCESS;
  return result;
}

void UacRefuseControlInterface(const char* version, const USB_INTERFACE_DESCRIPTOR* p, ULONG bytes) {
  if (!p)
    DbgPrint("%s topology refused: there is no AudioControl interface descriptor\n", version);
  else if (bytes < sizeof *p || p->bLength < sizeof *p || p->bLength > bytes)
    DbgPrint("%s topology refused: AudioControl interface descriptor of length %u in %u bytes\n", version,
             static_cast<unsigned>(p->bLength), static_cast<unsigned>(bytes));
  else
    DbgPrint("%s topology refused: AudioControl interface %u has class 0x%02X, subclass 0x%02X, protocol 0x%02X\n",
             version, p->bInterfaceNumber, p->bInterfaceClass, p->bInterfaceSubClass, p->bInterfaceProtocol);
}

const UCHAR* UacDescriptorWalk::Next() {
  // Once a malformed descriptor has been met, every later call returns null. Remaining() is then 0
  // because m_ulCurrent is moved to the end.
  if (!NT_SUCCESS(m_Status) || m_ulNext >= m_ulLength) {
    m_ulCurrent = m_ulLength;
    return nullptr;
  }
  const ULONG left = m_ulLength - m_ulNext;
  const UCHAR bLength = left >= 1 ? m_pBytes[m_ulNext] : 0;
  // A bLength of 0 or 1 would not move m_ulNext forward, and the walk would return the same bytes
  // forever. A bLength above left runs past the end.
  if (left < 2 || bLength < 2 || bLength > left) {
    // What the descriptor was meant to be, where its first bytes are there to tell.
    if (left >= 3)
      DbgPrint("UAC descriptor walk stopped at offset %u: type 0x%02X subtype 0x%02X with bLength %u, %u bytes left\n",
               static_cast<unsigned>(m_ulNext), m_pBytes[m_ulNext + 1], m_pBytes[m_ulNext + 2],
               static_cast<unsigned>(bLength), static_cast<unsigned>(left));
    else
      DbgPrint("UAC descriptor walk stopped at offset %u: bLength %u with %u bytes left\n",
               static_cast<unsigned>(m_ulNext), static_cast<unsigned>(bLength), static_cast<unsigned>(left));
    m_Status = STATUS_UNSUCCESSFUL;
    // Offset() then names the malformed descriptor, and Remaining() counts from it.
    m_ulCurrent = m_ulNext;
    return nullptr;
  }
  m_ulCurrent = m_ulNext;
  // m_ulNext cannot pass m_ulLength, since bLength <= left was checked above.
  m_ulNext += bLength;
  return m_pBytes + m_ulCurrent;
}
