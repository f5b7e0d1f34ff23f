/*
 * Decodes explicit feedback transfers into a rate in Hz. Each valid 3- or 4-byte packet is brought
 * to 16.16, and known device values are swapped for exact ones. The result is converted to Hz,
 * filtered against a window around the nominal rate and averaged, and a final bump correction is
 * applied.
 */
#include "driver/usb/stream_timing.h"

namespace {

struct Substitution {
  ULONG from, to;
};
constexpr Substitution kFourByte[] = {
    {0x58380, 0x58334},   {0x57380, 0x57334},   {0x59380, 0x59334},   {0xB0640, 0xB0667},   {0xAF640, 0xAF667},
    {0xB1640, 0xB1667},   {0x160C60, 0x160CCD}, {0x15FC60, 0x15FCCD}, {0x161C60, 0x161CCD},
};
constexpr Substitution kThreeByte[] = {
    {0x2C1900, 0x2C199A}, {0x2B9900, 0x2B99A0}, {0x2C9900, 0x2C99A0}, {0x583300, 0x583338}, {0x57B300, 0x57B338},
    {0x58B300, 0x58B338}, {0xB06600, 0xB06668}, {0xAFE600, 0xAFE668}, {0xB0E600, 0xB0E668},
};

}  // namespace

ULONG SubstituteFeedback(ULONG value, bool threeByte) {
  for (const Substitution& s : threeByte ? kThreeByte : kFourByte)
    if (s.from == value) return s.to;
  return value;
}

ULONG FeedbackToHz(ULONG value, ULONG packetsPerMs) {
  const ULONGLONG whole = ULONGLONG{value >> 16} * packetsPerMs * 1000;
  // Scales the 16-bit fraction by packetsPerMs × 1000 / 65536; e.g. at 1 packet/ms, 0x8000 × 125
  // >> 13 = 500 Hz.
  const ULONGLONG fraction = (ULONGLONG{value & 0xFFFF} * ((packetsPerMs * 125) & 0x1FFF)) >> 13;
  const ULONGLONG hz = whole + fraction;
  return hz > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(hz);
}

bool DecodeFeedbackTransfer(const UCHAR* buffer, ULONG bufferBytes, const USBD_ISO_PACKET_DESCRIPTOR* packets,
                            ULONG packetCount, ULONG nominalRate, ULONG packetsPerMs, PULONG rate,
                            FeedbackOutlier* outlier) {
  if (!buffer || !packets || !rate || packetCount == 0) return false;
  ULONGLONG sum = 0;
  ULONG counted = 0;
  for (ULONG i = 0; i < packetCount; ++i) {
    const USBD_ISO_PACKET_DESCRIPTOR& p = packets[i];
    if (USBD_ERROR(p.Status) || (p.Length != 3 && p.Length != 4)) continue;
    if (p.Offset > bufferBytes || bufferBytes - p.Offset < p.Length) continue;
    const UCHAR* b = buffer + p.Offset;
    ULONG value = b[0] | ULONG{b[1]} << 8 | ULONG{b[2]} << 16;
    const bool threeByte = p.Length == 3;
    const ULONG sent = threeByte ? value : value | ULONG{b[3]} << 24;
    // 10.14 shifted left by 2 becomes 16.16; sent keeps the bytes as received for the outlier
    // report.
    value = threeByte ? value << 2 : sent;
    const ULONG hz = FeedbackToHz(SubstituteFeedback(value, threeByte), packetsPerMs);
    // One unsigned test of |nominal − hz| ≤ window: with nominal 48000 and hz 49500, −500 wraps
    // huge and is rejected; with hz 47500, the result is 1500 and is kept.
    if (nominalRate - hz + FEEDBACK_WINDOW_HZ > 2 * FEEDBACK_WINDOW_HZ) {  // unsigned: outside the window
      if (outlier && !outlier->found) *outlier = {true, sent, p.Length, hz};
      continue;
    }
    sum += hz;
    ++counted;
  }
  if (counted == 0) return false;
  ULONG average = static_cast<ULONG>(sum / counted);
  // packetCount is nonzero here; e.g. 8 packets give a bump of 62, so with nominal 48000 an
  // average of 47938 becomes 47876, and 48062 becomes 48124.
  const ULONG bump = 500 / packetCount;
  if (average + bump == nominalRate)
    average -= bump;
  else if (average == nominalRate + bump)
    average += bump;
  *rate = average;
  return true;
}
