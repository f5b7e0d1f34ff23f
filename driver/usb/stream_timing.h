// The arithmetic of the isochronous streams, pure and table-tested: render packet sizes from a
// rate with the remainder carried, and the decoding of explicit feedback values.
#pragma once

#include "platform/kernel/nt_types.h"
#include "platform/usb/urb.h"

// Frames of the next render packet. The accumulator carries the fraction from packet to packet
// (and transfer to transfer): after every packet the frames sent stay within one frame of
// rate × time. The result is at most slotFrames (the packet's room in the transfer buffer).
inline ULONG NextPacketFrames(LONG* accumulator, ULONG rate, ULONG samplesPerPacket, ULONG packetsPerSecond,
                              ULONG slotFrames) {
  const LONG perSecond = static_cast<LONG>(packetsPerSecond ? packetsPerSecond : 1);
  *accumulator += static_cast<LONG>(rate) - static_cast<LONG>(samplesPerPacket) * perSecond;
  const LONG extra = *accumulator / perSecond;
  *accumulator %= perSecond;
  LONG frames = static_cast<LONG>(samplesPerPacket) + extra;
  if (frames < 0) frames = 0;
  return static_cast<ULONG>(frames) < slotFrames ? static_cast<ULONG>(frames) : slotFrames;
}

// An isochronous explicit feedback endpoint (usage bits 4-5 = 01). A setting's data endpoint is its
// first endpoint that is not one: an implicit-feedback data endpoint (10) carries data too.
inline bool IsFeedbackEndpoint(UCHAR bmAttributes) {
  return (bmAttributes & 3) == USB_ENDPOINT_TYPE_ISOCHRONOUS && (bmAttributes & 0x30) == 0x10;
}

// Packets per millisecond of an isochronous data endpoint serviced every 2^(bInterval - 1)
// (micro)frames, or 0 when the stream cannot serve it: it sends a packet at every service and at
// least one every millisecond. So at full speed only bInterval 1 (as audio class 1.0 requires of its
// endpoints); at high speed 1 to 4 (8, 4, 2 or 1 packets a millisecond).
inline ULONG IsoPacketsPerMillisecond(UCHAR bInterval, bool highSpeed) {
  if (!highSpeed) return bInterval == 1 ? 1 : 0;
  return bInterval >= 1 && bInterval <= 4 ? 8u >> (bInterval - 1) : 0;
}

// The most bytes one isochronous transaction carries on the bus, whatever wMaxPacketSize's 11 bits
// of size claim.
inline constexpr ULONG ISO_FULL_SPEED_TRANSACTION_BYTES = 1023;
inline constexpr ULONG ISO_HIGH_SPEED_TRANSACTION_BYTES = 1024;
inline ULONG IsoTransactionBytes(bool highSpeed) {
  return highSpeed ? ISO_HIGH_SPEED_TRANSACTION_BYTES : ISO_FULL_SPEED_TRANSACTION_BYTES;
}

// How long (100 ns), at interrupt time now, until a transfer sent at interrupt time sent has been
// out for bound; 0 once it has. One sent after now (taken while now was read) has been out for no time.
inline ULONGLONG TimeLeftInFlight(ULONGLONG sent, ULONGLONG now, ULONGLONG bound) {
  const ULONGLONG out = now > sent ? now - sent : 0;
  return out < bound ? bound - out : 0;
}

// The bytes one service of an isochronous endpoint carries: wMaxPacketSize's bits 0-10, at most one
// transaction's bytes, and at high speed as many again for each additional transaction bits 11-12
// name (two at most; at full speed those bits are reserved and add nothing).
inline ULONG IsoBytesPerService(USHORT wMaxPacketSize, bool highSpeed) {
  const ULONG declared = wMaxPacketSize & 0x7FFu;
  const ULONG size = declared < IsoTransactionBytes(highSpeed) ? declared : IsoTransactionBytes(highSpeed);
  if (!highSpeed) return size;
  const ULONG more = (wMaxPacketSize >> 11) & 3u;
  return size * ((more < 2 ? more : 2) + 1);
}

// Frames of the largest packet a stream sends at a nominal rate: the whole frames per packet and
// the spare one a fractional remainder adds.
inline ULONG LargestPacketFrames(ULONG rate, ULONG packetsPerMs) {
  const ULONGLONG perSecond = ULONGLONG{packetsPerMs ? packetsPerMs : 1} * 1000;
  return static_cast<ULONG>((rate + perSecond - 1) / perSecond);
}

// The feedback window: values farther than this from the nominal rate are ignored (Hz).
inline constexpr ULONG FEEDBACK_WINDOW_HZ = 1000;

// A feedback value in 16.16 samples per packet with the known device values replaced by exact ones
// (the 44.1, 88.2 and 176.4 kHz families and the same rates 500 Hz off). threeByte: the value came
// as 10.14 and was shifted left by 2.
ULONG SubstituteFeedback(ULONG value, bool threeByte);
// A 16.16 samples-per-packet value in Hz at packetsPerMs packets per millisecond.
ULONG FeedbackToHz(ULONG value, ULONG packetsPerMs);
// The first value of a feedback transfer that lay outside the window.
struct FeedbackOutlier {
  bool found = false;
  ULONG value = 0;  // as the device sent it (3 or 4 bytes, little-endian)
  ULONG bytes = 0;
  ULONG hz = 0;     // what it stands for
};
// Decodes the packets of one feedback transfer, each from its own status and length (3 bytes:
// 10.14, 4 bytes: 16.16; anything else or a failed packet is skipped), averages the values within
// the window around the nominal rate and applies the bump (when the average is off by exactly
// 500 / packets Hz, the difference is added once more). False (rate untouched) when no value counts.
// outlier (may be null) receives the transfer's first value outside the window.
bool DecodeFeedbackTransfer(const UCHAR* buffer, ULONG bufferBytes, const USBD_ISO_PACKET_DESCRIPTOR* packets,
                            ULONG packetCount, ULONG nominalRate, ULONG packetsPerMs, PULONG rate,
                            FeedbackOutlier* outlier = nullptr);
