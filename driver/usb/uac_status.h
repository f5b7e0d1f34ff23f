// The device's own change reports: the status messages an audio-class device sends on the interrupt
// endpoint of its AudioControl interface, decoded. The status threads of the device objects keep one
// transfer pending and hand each message whole to these decoders; a message that did not arrive
// whole, or that is not about an entity of the control interface, names nothing.
#pragma once

#include "platform/kernel/wdm.h"

// A class 1.0 status word: bStatusType (bits 3..0 the originator, 0 the AudioControl interface),
// bOriginator (the entity id).
inline constexpr ULONG UAC1_STATUS_BYTES = 2;
// A class 2.0 interrupt data message: bInfo (bit 0 vendor-specific, bit 1 from an endpoint),
// bAttribute (1 CUR), wValue (control selector, channel), wIndex (entity id, interface number).
inline constexpr ULONG UAC2_STATUS_BYTES = 6;
inline constexpr ULONG UAC2_STATUS_BULK_BYTES = 512;

// The entity a class 1.0 status word reports a change of; false for a word that is cut short or
// comes from a streaming interface or an endpoint.
bool Uac1StatusEntity(const UCHAR* word, ULONG received, PUCHAR entityId);

struct Uac2StatusChange {
  UCHAR entityId;
  UCHAR controlSelector;
  UCHAR channel;
};
// The control change a class 2.0 message reports; false for a message that is cut short, vendor-
// specific, about an endpoint, not a CUR change, or about another interface than controlInterface.
bool Uac2StatusControl(const UCHAR* message, ULONG received, UCHAR controlInterface, Uac2StatusChange* change);
