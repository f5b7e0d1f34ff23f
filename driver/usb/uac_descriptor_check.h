// The audio-class descriptors as outside input. Every descriptor the builders parse passes two
// layers before its fields are read: the framing walk (each descriptor at least 2 bytes long and
// within the bytes left) and one table of minimum lengths per descriptor subtype, for both class
// versions, that grows with the counts a descriptor carries (input pins, control sizes, rates). A
// descriptor of an unknown subtype, or shorter than its row, is refused with a debug line naming its
// subtype and length.
#pragma once

#include <span>

#include "platform/kernel/wdm.h"

enum class UacVersion : UCHAR { Uac1 = 1, Uac2 = 2 };

// Whose class-specific descriptors: the AudioControl interface's (CS_INTERFACE), an AudioStreaming
// interface's (CS_INTERFACE) or an audio endpoint's (CS_ENDPOINT).
enum class UacScope : UCHAR { Control, Streaming, Endpoint };

// How a descriptor's required length grows past its fixed bytes.
enum class UacLengthGrowth : UCHAR {
  None,
  // + the count in byte `at` (input pins, collection interfaces).
  Count,
  // byte `at` is bControlSize, which must not be 0: + bControlSize (the master channel's controls).
  ControlSize,
  // + the pin count in byte `at`, then + bControlSize found in byte `at2` + pins.
  PinsThenControlSize,
  // byte `at` is bSamFreqType: 0 (a continuous range) + 6, n discrete rates + 3n.
  Rates,
};

struct UacLengthRule {
  UacVersion version;
  UacScope scope;
  UCHAR subtype;     // bDescriptorSubtype
  UCHAR formatType;  // FORMAT_TYPE rows: bFormatType (byte 3); 0 on every other row
  const char* name;
  UCHAR fixed;       // bytes every descriptor of the row has; counts are read only inside them
  UacLengthGrowth growth;
  UCHAR at;
  UCHAR at2;
};

// The whole table.
std::span<const UacLengthRule> UacLengthRules();
// The row of a descriptor kind; null when the table has none (the descriptor is refused).
const UacLengthRule* FindUacLengthRule(UacVersion version, UacScope scope, UCHAR subtype, UCHAR formatType);

// What the check made of one descriptor.
struct UacCheckResult {
  NTSTATUS status = STATUS_SUCCESS;  // STATUS_UNSUCCESSFUL when refused
  const UacLengthRule* rule = nullptr;
  ULONG length = 0;  // bLength (or the bytes left when they are fewer)
  ULONG needed = 0;  // the length the row asks for
};

// Checks one class-specific descriptor (bytes: from it to the end of what was received) against the
// table, after the framing checks. A refusal prints "UAC descriptor refused: ..." with the subtype,
// its name when the table knows it, the length and what was needed.
UacCheckResult UacCheckDescriptor(UacVersion version, UacScope scope, const UCHAR* descriptor, ULONG bytes);

struct USB_INTERFACE_DESCRIPTOR;
// Prints why the AudioControl interface descriptor p (bytes: from it to the end of the configuration)
// cannot begin a build of the class version ("UAC1" or "UAC2"): "... topology refused: ..." with its
// length, or its class, subclass and protocol.
void UacRefuseControlInterface(const char* version, const USB_INTERFACE_DESCRIPTOR* p, ULONG bytes);

// The framing walk over descriptors that follow each other. It ends at the end of the bytes, or at the
// first descriptor whose bLength is below 2 or runs past the end (then Status is STATUS_UNSUCCESSFUL
// and a debug line names the offset, bLength and the bytes left).
class UacDescriptorWalk {
 public:
  UacDescriptorWalk(const UCHAR* bytes, ULONG length) : m_pBytes(bytes), m_ulLength(bytes ? length : 0) {}
  // The next whole descriptor, or null at the end or on a malformed one.
  const UCHAR* Next();
  // The bytes from the descriptor last returned to the end.
  ULONG Remaining() const { return m_ulLength - m_ulCurrent; }
  // Offset of the descriptor last returned.
  ULONG Offset() const { return m_ulCurrent; }
  NTSTATUS Status() const { return m_Status; }

 private:
  const UCHAR* m_pBytes;
  ULONG m_ulLength;
  ULONG m_ulCurrent = 0;
  ULONG m_ulNext = 0;
  NTSTATUS m_Status = STATUS_SUCCESS;
};
