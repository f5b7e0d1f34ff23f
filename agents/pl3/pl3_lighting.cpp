/*
 * Turns one lighting record and the keyboard settings into the pages of a lighting upload without
 * touching the device. BuildLightingPages walks zones 1 to 11, reading each zone's own entry or,
 * in the synchronised form, the shared entry. Each zone writes its brightness and count into the
 * zone page, plus parameter codes and a colour block where its layout has them. Zones 1, 3, 10 and
 * 11 also fill the strip, all-keys and per-key pages. The keyboard settings and mode close the
 * zone page, and SetZonesLayoutByte fills its layout byte afterwards.
 */
#include "agents/pl3/pl3_lighting.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "agents/pl3/pl3_gradient.h"

namespace qm::pl3 {
namespace {

constexpr size_t kZoneBrightness = 16;   // Z[16 + z]
constexpr size_t kZoneCount = 216;       // Z[216 + z]
constexpr size_t kLightBarPlanes = 0;    // S[0..65]: the light bar's planes of 22
constexpr uint8_t kSharedEntry = kSharedEffectEntry;
constexpr std::array<uint8_t, 4> kPerKeyFixedBytes = {20, 9, 20, 9};

// Where a zone's parameters go in the zone page (0: the zone has none).
struct ZoneLayout {
  uint8_t directionRow;  // row of g_zoneDirectionCodes + 1
  uint8_t directionAt;
  uint8_t speedRow;      // row of g_zoneSpeedCodes + 1
  uint8_t speedAt;
  uint8_t blockAt;       // the zone's colour block
  uint8_t capacity;      // the colours the zone can show
};
// Indexed by zone - 1. A row of 0 leaves that byte as built, and a blockAt of 0 sends the zone's
// colours to page 6, 7 or 8 instead. Blocks sit 27 bytes apart: three planes of 9.
constexpr std::array<ZoneLayout, kKeyboardZones> kZones = {{
    {1, 5, 1, 9, 0, kLightBarColours},     // 1: the light bar (page 6)
    {2, 6, 2, 10, 28, kZoneBlockColours},  // 2
    {3, 7, 3, 11, 0, kStripLeds},          // 3: the strip (page 6)
    {4, 232, 4, 12, 55, kZoneBlockColours},
    {5, 8, 5, 13, 82, kZoneBlockColours},
    {0, 0, 6, 14, 109, kZoneBlockColours},
    {0, 0, 7, 15, 136, kZoneBlockColours},
    {0, 0, 8, 16, 163, kZoneBlockColours},
    {0, 0, 0, 0, 190, kZoneBlockColours},
    {0, 0, 0, 0, 0, kEffectColours},       // 10: every key (page 7)
    {0, 0, 0, 0, 0, kEffectColours},       // 11: per key (page 8)
}};

// Z counts from 1: Z[1] is the page's data byte at kDataOffset, so an index must stay within
// 1..256.
uint8_t& Z(Page& zones, size_t index) { return zones[kDataOffset - 1 + index]; }

// Plane 0 is the low byte: for 0x00BBGGRR, planes 0, 1 and 2 give RR, GG and BB.
uint8_t Plane(uint32_t colour, size_t plane) { return static_cast<uint8_t>(colour >> (8 * plane)); }

// The zone speed byte of a synchronised upload, by SynEffect.
uint8_t SynchronisedSpeed(int32_t synEffect) {
  switch (synEffect) {
    case 1: return 2;
    case 2: return 5;
    case 3: return 0;
    default: return 20;
  }
}

// Colours in order over `leds` LEDs of three planes of `stride` bytes starting at `at`.
void Spread(std::span<uint8_t> data, size_t at, size_t stride, size_t leds, std::span<const uint32_t> colours) {
  // Earlier colours take the spare LEDs: 22 LEDs over 3 colours give 8, 7 and 7. LED i of plane p
  // sits at at + p × stride + i, and an empty colour list writes nothing.
  const std::vector<size_t> counts = SpreadLeds(leds, colours.size());
  size_t led = 0;
  for (size_t k = 0; k < colours.size(); ++k) {
    for (size_t n = 0; n < counts[k] && led < leds; ++n, ++led) {
      for (size_t plane = 0; plane < kColourPlanes; ++plane) data[at + plane * stride + led] = Plane(colours[k], plane);
    }
  }
}

// Every LED position that lights a key (virtual-key code, light-bar id or hot-key id).
template <typename F>
void ForEachLedOf(uint32_t key, F f) {
  for (size_t c = 0; c < kLedPositions; ++c) {
    if (g_ledPositionVk[c] == key) f(c);
  }
}

void FillPerKey(std::span<uint8_t, kPerKeyBytes> k, const LIGHTING_EFFECT_DATA& record, LightingSource source) {
  // Zones apply in record order, so an LED that two zones select keeps the later zone's colour,
  // effect and speed.
  for (const LIGHTING_ZONE_DATA& zone : record.zones) {
    const uint32_t colour = static_cast<uint32_t>(zone.Color);
    // A speed index past the table sets no speed. The synchronised form never writes speeds, so
    // they stay 0 in the zeroed area.
    const std::optional<uint8_t> speed =
        zone.Speed < g_keyEffectSpeedCodes.size() ? std::optional<uint8_t>(g_keyEffectSpeedCodes[zone.Speed]) : std::nullopt;
    auto light = [&](size_t c) {
      for (size_t plane = 0; plane < kColourPlanes; ++plane) k[plane * 256 + c] = Plane(colour, plane);
      k[kPerKeyEffects + c] = static_cast<uint8_t>(zone.Effect);
      if (source == LightingSource::kOwn && speed) k[kPerKeySpeeds + c] = *speed;
    };
    for (size_t e = 0; e < kKeyPositions; ++e) {
      if (zone.button[e] == 1) ForEachLedOf(g_keyPositionVk[e], light);
      if (e < kLightBarIds && zone.Bar_button[e] == 1) ForEachLedOf(g_lightBarIds[e], light);
      if (e < kHotKeyIds && zone.Hot_button[e] == 1) ForEachLedOf(g_hotKeyIds[e], light);
    }
  }
  // The palette goes out twice, the second copy 27 bytes after the first: three planes of the
  // palette colours.
  for (size_t copy = 0; copy < 2; ++copy) {
    for (size_t plane = 0; plane < kColourPlanes; ++plane) {
      for (size_t i = 0; i < kPaletteColours; ++i) {
        k[kPerKeyPalette + copy * 27 + plane * kPaletteColours + i] = Plane(g_paletteColours[i], plane);
      }
    }
  }
  std::copy(kPerKeyFixedBytes.begin(), kPerKeyFixedBytes.end(), k.begin() + kPerKeyFixed);
}

}  // namespace

uint8_t SynchronisedMode(int32_t synEffect) {
  switch (synEffect) {
    case 1: return 7;
    case 2: return 8;
    case 3: return 10;
    default: return 1;
  }
}

LightingPages BuildLightingPages(uint8_t profileNumber, const LIGHTING_EFFECT_DATA& record,
                                 const KEYBOARD_PERFORMANCE_DATA& settings, LightingSource source) {
  const bool synchronised = source == LightingSource::kSynchronised;
  LightingPages pages;
  pages.strip = Command(kCmdStrip, profileNumber, 0);
  for (size_t n = 0; n < kColourPlanes; ++n) pages.planes[n] = Command(kCmdAllKeys, profileNumber, static_cast<uint8_t>(n));
  for (size_t n = 0; n < kPerKeyPages; ++n) pages.perKey[n] = Command(kCmdPerKey, profileNumber, static_cast<uint8_t>(n));
  pages.zones = Command(kCmdZones, profileNumber, 0);
  Page& zones = pages.zones;
  const std::span<uint8_t> strip = std::span(pages.strip).subspan(kDataOffset);

  for (size_t z = 1; z <= kKeyboardZones; ++z) {
    const ZoneLayout& layout = kZones[z - 1];
    // Direction, brightness and colours come from the shared entry in the synchronised form and
    // from entry z - 1 otherwise.
    const size_t e = synchronised ? kSharedEntry : z - 1;
    const uint8_t direction = record.Direction[e];
    const uint8_t speed = record.Speed[e];
    // A count at or below 0 reads no colour, and a count above capacity is cut: 12 on a
    // colour-block zone reads 9.
    const size_t count = static_cast<size_t>(std::clamp<int32_t>(record.ColorCount[e], 0, layout.capacity));
    const std::span<const uint32_t> colours(record.ColorAdded[e].data(), count);

    if (layout.directionRow != 0 && direction < g_zoneDirectionCodes[0].size()) {
      Z(zones, layout.directionAt) = g_zoneDirectionCodes[layout.directionRow - 1][direction];
    }
    if (layout.speedRow != 0) {
      if (synchronised) {
        // The synchronised form ignores the entry's Speed and takes the byte from SynEffect.
        Z(zones, layout.speedAt) = SynchronisedSpeed(record.SynEffect);
      } else if (speed < g_zoneSpeedCodes[0].size()) {
        Z(zones, layout.speedAt) = g_zoneSpeedCodes[layout.speedRow - 1][speed];
      }
    }
    // Zone 1's brightness lands at Z[17] and zone 11's at Z[27].
    Z(zones, kZoneBrightness + z) = record.Brightness[e];
    // The count byte is the count's low byte as read; only the colours the zone reads are bounded.
    Z(zones, kZoneCount + z) = static_cast<uint8_t>(record.ColorCount[e]);
    if (layout.blockAt != 0) {
      for (size_t k = 0; k < count; ++k) {
        for (size_t plane = 0; plane < kColourPlanes; ++plane) {
          // Zone 2's three planes run Z[28..36], Z[37..45] and Z[46..54].
          Z(zones, layout.blockAt + plane * kZoneBlockColours + k) = Plane(colours[k], plane);
        }
      }
    }

    if (z == 1) {
      if (synchronised) {
        // Synchronised colours are spread in even runs. Own colours go through the gradient, whose
        // 23 result nodes are cut to 22 LEDs, with planes at S[0], S[22] and S[44].
        Spread(strip, kLightBarPlanes, kLightBarLeds, kLightBarLeds, colours);
      } else {
        const NodeBlock bar = BuildLightBarGradient(LightBarNodes(colours));
        for (size_t i = 0; i < kLightBarLeds; ++i) {
          strip[i] = bar.nodes[i].b0;
          strip[kLightBarLeds + i] = bar.nodes[i].b1;
          strip[2 * kLightBarLeds + i] = bar.nodes[i].b2;
        }
      }
    } else if (z == 3) {
      Spread(strip, kStripLedsAt, kStripLeds, kStripLeds, colours);
    } else if (z == 10) {
      // Every key in colour 0 of the zone's entry, counted or not.
      for (size_t plane = 0; plane < kColourPlanes; ++plane) {
        // Colour 0 is read even with a count of 0.
        std::fill(pages.planes[plane].begin() + kDataOffset, pages.planes[plane].end(), Plane(record.ColorAdded[e][0], plane));
      }
    } else if (z == 11) {
      // Zeroed so LEDs no zone selects stay 0. FillPerKey reads the record's per-key zones, not
      // entry e, and the 1280 bytes go out as five 256-byte pages in order.
      std::array<uint8_t, kPerKeyBytes> k{};
      FillPerKey(k, record, source);
      for (size_t n = 0; n < kPerKeyPages; ++n) {
        std::copy_n(k.begin() + n * 256, 256, pages.perKey[n].begin() + kDataOffset);
      }
    }
  }

  // Z[3] carries mode minus 1 in byte arithmetic: synchronised SynEffect 2 gives mode 8 and Z[3] =
  // 7, and a Mode of 0 wraps to 255.
  const uint8_t mode = synchronised ? SynchronisedMode(record.SynEffect) : record.Mode;
  Z(zones, kZoneNKey) = static_cast<uint8_t>(settings.N_KEY);
  Z(zones, kZoneRepeatRate) = static_cast<uint8_t>(settings.RepeatRate);
  Z(zones, kZoneMode) = static_cast<uint8_t>(mode - 1);
  // iGameMode 5 gives 1, 0, 1, 0 in Z[228..231].
  for (size_t bit = 0; bit < 4; ++bit) Z(zones, kZoneGameMode + bit) = static_cast<uint8_t>((settings.iGameMode >> bit) & 1);
  return pages;
}

// BuildLightingPages leaves Z[4] at 0, so the zone page carries the keyboard's layout byte only
// after this call.
void SetZonesLayoutByte(Page& zones, uint8_t layoutByte) { Z(zones, kZoneLayout) = layoutByte; }

}  // namespace qm::pl3
