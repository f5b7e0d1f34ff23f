#include "driver/usb/uac2_requests.h"

#include <algorithm>
#include <cstring>

#include "driver/stream_names.h"
#include "driver/usb/uac1_entities.h"

namespace {

// The standard rates a continuous clock range offers (Hz), lowest first.
constexpr ULONG kStandardRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000};

// Appends the rate unless it is there already or there is no room; false when the room is full.
bool AddRate(ULONG rate, PULONG rates, ULONG capacity, ULONG* count) {
  for (ULONG i = 0; i < *count; ++i)
    if (rates[i] == rate) return true;
  if (*count >= capacity) return false;
  rates[(*count)++] = rate;
  return true;
}

}  // namespace

ULONG Uac2RatesFromRange(const UCHAR* reply, ULONG received, PULONG rates, ULONG capacity, PULONG subranges) {
  ULONG count = 0;
  ULONG whole = 0;
  if (reply && received >= 2) {
    const ULONG announced = static_cast<ULONG>(reply[0]) | static_cast<ULONG>(reply[1]) << 8;
    whole = std::min(announced, (received - 2) / UAC2_RATE_SUBRANGE_BYTES);
    bool room = true;
    for (ULONG s = 0; s < whole && room; ++s) {
      const UCHAR* subrange = reply + 2 + s * UAC2_RATE_SUBRANGE_BYTES;
      const ULONG minimum = UacLong(subrange), maximum = UacLong(subrange + 4), resolution = UacLong(subrange + 8);
      if (minimum == maximum && resolution == 0) {
        if (minimum) room = AddRate(minimum, rates, capacity, &count);
        continue;
      }
      bool inside = false;
      for (ULONG rate : kStandardRates) {
        if (rate < minimum || rate > maximum) continue;
        if (resolution && (rate - minimum) % resolution) continue;
        inside = true;
        if (!(room = AddRate(rate, rates, capacity, &count))) break;
      }
      // A range with no standard rate inside still has its lower limit.
      if (!inside && minimum) room = AddRate(minimum, rates, capacity, &count);
    }
  }
  if (subranges) *subranges = whole;
  return count;
}

ULONG Uac2InputTypeIndex(USHORT terminalType) {
  return terminalType == 0x0402 ? StreamTypeHandSet : InputTerminalTypeIndex(terminalType);
}

ULONG Uac2ConnectedMask(const UCHAR* reply, ULONG received) { return reply && received >= 5 ? UacLong(reply + 1) : 0; }
