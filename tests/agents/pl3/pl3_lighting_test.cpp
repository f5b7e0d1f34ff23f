// The keyboard's lighting pages: every zone's bytes at their places in the zone page (no two zones
// share one), the light bar and the strip in page 6, the all-keys planes, the per-key area with
// its palette, the synchronised form, and the bounds on what a lighting file can hold.
#include "agents/pl3/pl3_lighting.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "agents/pl3/pl3_gradient.h"
#include "tests/agents/pl3/pl3_test_util.h"

namespace qm::pl3::test {
namespace {

uint8_t Z(const LightingPages& pages, size_t index) { return pages.zones[7 + index]; }
uint8_t K(const LightingPages& pages, size_t at) { return pages.perKey[at / 256][8 + at % 256]; }
uint8_t S(const LightingPages& pages, size_t at) { return pages.strip[8 + at]; }

// A record whose every entry differs: Direction e % 4, Speed e % 9, Brightness 10 + e, nine
// colours 0x00(e)(k)(e+k) per entry.
LIGHTING_EFFECT_DATA Distinct() {
  LIGHTING_EFFECT_DATA record{};
  record.Mode = 3;
  for (size_t e = 0; e < kEffectEntries; ++e) {
    record.Direction[e] = static_cast<uint8_t>(e % 4);
    record.Speed[e] = static_cast<uint8_t>(e % 9);
    record.Brightness[e] = static_cast<uint8_t>(10 + e);
    record.ColorCount[e] = 9;
    for (size_t k = 0; k < kEffectColours; ++k) {
      record.ColorAdded[e][k] = static_cast<uint32_t>((e + k) | (k << 8) | (e << 16));
    }
  }
  return record;
}

TEST(Pl3Lighting, EveryZoneAtItsOwnPlacesInTheZonePage) {
  const LightingPages pages = BuildLightingPages(2, Distinct(), {2, 1, 15, 3, 0b1010}, LightingSource::kOwn);
  EXPECT_EQ(Bytes(pages.zones, 0, 4), "07 02 02 00");

  struct Zone {
    size_t direction, speed, block;
  };
  // Zone z: direction and speed positions (0 none), colour block (0 none).
  const std::array<Zone, 11> zones = {{{5, 9, 0}, {6, 10, 28}, {7, 11, 0}, {232, 12, 55}, {8, 13, 82}, {0, 14, 109},
                                       {0, 15, 136}, {0, 16, 163}, {0, 0, 190}, {0, 0, 0}, {0, 0, 0}}};
  std::set<size_t> written = {1, 2, 3, 4, 228, 229, 230, 231};
  auto claim = [&](size_t position) { EXPECT_TRUE(written.insert(position).second) << "Z[" << position << "] twice"; };
  for (size_t z = 1; z <= 11; ++z) {
    SCOPED_TRACE("zone " + std::to_string(z));
    const size_t e = z - 1;
    const Zone& zone = zones[e];
    if (zone.direction) {
      claim(zone.direction);
      EXPECT_EQ(Z(pages, zone.direction), g_zoneDirectionCodes[e][e % 4]);
    }
    if (zone.speed) {
      claim(zone.speed);
      EXPECT_EQ(Z(pages, zone.speed), g_zoneSpeedCodes[e][e % 9]);
    }
    claim(16 + z);
    EXPECT_EQ(Z(pages, 16 + z), 10 + e);
    claim(216 + z);
    EXPECT_EQ(Z(pages, 216 + z), 9);
    for (size_t k = 0; zone.block && k < 9; ++k) {
      for (size_t plane = 0; plane < 3; ++plane) {
        claim(zone.block + 9 * plane + k);
        EXPECT_EQ(Z(pages, zone.block + 9 * plane + k), (Distinct().ColorAdded[e][k] >> (8 * plane)) & 0xFF);
      }
    }
  }
  EXPECT_EQ(Z(pages, 1), 1);  // N_KEY
  EXPECT_EQ(Z(pages, 2), 3);  // RepeatRate
  EXPECT_EQ(Z(pages, 3), 2);  // Mode - 1
  EXPECT_EQ(Z(pages, 4), 0);  // the layout byte, set from the keyboard's own
  EXPECT_EQ(Bytes(pages.zones, 7 + 228, 4), "00 01 00 01");
  // Nothing else in the zone page.
  for (size_t index = 1; index <= 256; ++index) {
    if (!written.count(index)) {
      EXPECT_EQ(Z(pages, index), 0) << "Z[" << index << "]";
    }
  }
  LightingPages withLayout = pages;
  SetZonesLayoutByte(withLayout.zones, 0x5C);
  EXPECT_EQ(withLayout.zones[11], 0x5C);
}

TEST(Pl3Lighting, LightBarStripAndAllKeys) {
  LIGHTING_EFFECT_DATA record{};
  record.Mode = 1;
  record.ColorCount[0] = 2;
  record.ColorAdded[0][0] = 0x0000FF;
  record.ColorAdded[0][1] = 0x00FF00;
  record.ColorCount[2] = 5;
  for (uint32_t k = 0; k < 5; ++k) record.ColorAdded[2][k] = 0x10 * (k + 1);
  record.ColorCount[9] = 0;  // zone 10 takes colour 0 whatever the count
  record.ColorAdded[9][0] = 0x332211;
  const LightingPages pages = BuildLightingPages(1, record, {}, LightingSource::kOwn);

  EXPECT_EQ(Bytes(pages.strip, 0, 4), "07 06 01 00");
  const NodeBlock bar = BuildLightBarGradient(LightBarNodes(std::vector<uint32_t>{0x0000FF, 0x00FF00}));
  for (size_t i = 0; i < kLightBarLeds; ++i) {
    EXPECT_EQ(S(pages, i), bar.nodes[i].b0) << i;
    EXPECT_EQ(S(pages, 22 + i), bar.nodes[i].b1) << i;
    EXPECT_EQ(S(pages, 44 + i), 0) << i;
  }
  // Five strip colours over 17 LEDs: 4, 4, 3, 3, 3.
  EXPECT_EQ(Bytes(pages.strip, 8 + 66, 17), "10 10 10 10 20 20 20 20 30 30 30 40 40 40 50 50 50");
  EXPECT_EQ(Bytes(pages.strip, 8 + 83, 34), Bytes(std::vector<uint8_t>(34, 0), 0, 34));
  EXPECT_EQ(Hex(std::span(pages.strip).subspan(8 + 117)), "");

  for (size_t n = 0; n < 3; ++n) {
    EXPECT_EQ(Bytes(pages.planes[n], 0, 4), "07 07 01 0" + std::to_string(n));
    const uint8_t expected = static_cast<uint8_t>(0x11 * (n + 1));
    EXPECT_EQ(std::count(pages.planes[n].begin() + 8, pages.planes[n].end(), expected), 256) << n;
  }
}

TEST(Pl3Lighting, PerKeyRecordsPaletteAndSpeeds) {
  LIGHTING_EFFECT_DATA record{};
  record.Mode = 1;
  LIGHTING_ZONE_DATA& first = record.zones[0];
  first.Color = 0x0000FF;
  first.Effect = 0x102;  // the low byte travels
  first.Speed = 0;
  first.button[kEscId - 1] = 1;
  first.button[kAId - 1] = 1;
  first.button[106] = 1;  // a key without an LED
  first.Bar_button[0] = 1;
  first.Hot_button[3] = 1;
  first.button[5] = 2;  // only a flag of 1 selects
  LIGHTING_ZONE_DATA& later = record.zones[4];
  later.Color = 0x00FF00;
  later.Effect = 3;
  later.Speed = 8;
  later.button[kAId - 1] = 1;  // A again: the later record wins
  LIGHTING_ZONE_DATA& wild = record.zones[9];
  wild.Color = 0xFF0000;
  wild.Speed = 9;  // no speed code
  wild.button[kQId - 1] = 1;
  const LightingPages pages = BuildLightingPages(1, record, {}, LightingSource::kOwn);

  std::map<size_t, std::string> lit;  // LED → "RRGGBB effect speed"
  for (size_t c = 0; c < kLedPositions; ++c) {
    const std::string bytes = Bytes(std::vector<uint8_t>{K(pages, c), K(pages, 256 + c), K(pages, 512 + c),
                                                         K(pages, 768 + c), K(pages, 1082 + c)},
                                    0, 5);
    if (bytes != "00 00 00 00 00") lit[c] = bytes;
  }
  EXPECT_EQ(lit, (std::map<size_t, std::string>{{50, "FF 00 00 02 3C"},    // Esc
                                                 {43, "00 FF 00 03 05"},    // A
                                                 {8, "FF 00 00 02 3C"},     // the first light-bar LED
                                                 {135, "FF 00 00 02 3C"},   // the fourth hot key
                                                 {42, "00 00 FF 00 00"}}));  // Q: Speed 9 has no code
  EXPECT_EQ(Bytes(pages.perKey[4], 8, 58),
            "FF FF FF E3 7D 17 00 00 00 4F 93 B5 FF FF FF FF FF FF 00 00 00 00 00 00 22 88 C1 "
            "FF FF FF E3 7D 17 00 00 00 4F 93 B5 FF FF FF FF FF FF 00 00 00 00 00 00 22 88 C1 14 09 14 09");
  for (size_t n = 0; n < kPerKeyPages; ++n) EXPECT_EQ(Bytes(pages.perKey[n], 0, 4), "07 08 01 0" + std::to_string(n));
}

TEST(Pl3Lighting, SynchronisedFormTakesEntry11) {
  LIGHTING_EFFECT_DATA record = Distinct();
  record.SynEffect = 3;
  record.ColorCount[11] = 3;
  record.zones[0].button[kEscId - 1] = 1;
  record.zones[0].Speed = 1;
  const LightingPages pages = BuildLightingPages(4, record, {}, LightingSource::kSynchronised);
  EXPECT_EQ(Z(pages, 3), 9);  // Mode 10
  for (size_t speedAt = 9; speedAt <= 16; ++speedAt) EXPECT_EQ(Z(pages, speedAt), 0) << speedAt;
  EXPECT_EQ(Z(pages, 5), g_zoneDirectionCodes[0][11 % 4]);
  EXPECT_EQ(Z(pages, 8), g_zoneDirectionCodes[4][11 % 4]);
  for (size_t z = 1; z <= 11; ++z) {
    EXPECT_EQ(Z(pages, 16 + z), 21) << z;
    EXPECT_EQ(Z(pages, 216 + z), 3) << z;
  }
  EXPECT_EQ(Z(pages, 28), record.ColorAdded[11][0] & 0xFF);
  // The light bar spreads entry 11's three colours 8, 7, 7; the strip 6, 6, 5.
  EXPECT_EQ(Bytes(pages.strip, 8, 22), "0B 0B 0B 0B 0B 0B 0B 0B 0C 0C 0C 0C 0C 0C 0C 0D 0D 0D 0D 0D 0D 0D");
  EXPECT_EQ(Bytes(pages.strip, 8 + 66, 17), "0B 0B 0B 0B 0B 0B 0C 0C 0C 0C 0C 0C 0D 0D 0D 0D 0D");
  EXPECT_EQ(pages.planes[0][8], record.ColorAdded[11][0] & 0xFF);
  EXPECT_EQ(K(pages, 50), 0);  // Esc's colour is the zone record's
  EXPECT_EQ(K(pages, 1082 + 50), 0);  // no speed codes

  for (const auto& [synEffect, mode, speed] : {std::tuple{1, 6, 2}, std::tuple{2, 7, 5}, std::tuple{0, 0, 20}, std::tuple{9, 0, 20}}) {
    record.SynEffect = synEffect;
    const LightingPages other = BuildLightingPages(4, record, {}, LightingSource::kSynchronised);
    EXPECT_EQ(Z(other, 3), mode) << synEffect;
    EXPECT_EQ(Z(other, 13), speed) << synEffect;
  }
}

TEST(Pl3Lighting, ValuesOutsideTheTablesAreBounded) {
  LIGHTING_EFFECT_DATA record = Distinct();
  record.ColorCount[0] = 40;   // the light bar takes 20
  record.ColorCount[1] = 12;   // a colour block takes 9
  record.ColorCount[2] = 30;   // the strip takes 17
  record.ColorCount[3] = -4;   // none
  record.ColorCount[4] = 0;
  record.ColorCount[5] = 0x1234;
  record.ColorCount[9] = 25;   // zones 10 and 11 read no colours by their counts
  record.ColorCount[10] = -1;
  record.Direction[0] = 4;     // no code: the byte stays 0
  record.Speed[1] = 9;
  record.Speed[5] = 255;
  const LightingPages pages = BuildLightingPages(1, record, {}, LightingSource::kOwn);
  // Each count byte is the low byte of the count as read, whatever the zone shows of it.
  const std::pair<size_t, uint8_t> counts[] = {{217, 40}, {218, 12}, {219, 30}, {220, 0xFC}, {221, 0},
                                               {222, 0x34}, {226, 25}, {227, 0xFF}};
  for (const auto& [at, count] : counts) EXPECT_EQ(Z(pages, at), count) << "Z[" << at << "]";
  EXPECT_EQ(Bytes(pages.zones, 7 + 55, 27), Bytes(std::vector<uint8_t>(27, 0), 0, 27));
  // Zone 6's block holds its nine colours, no more.
  EXPECT_EQ(Z(pages, 109 + 8), record.ColorAdded[5][8] & 0xFF);
  EXPECT_EQ(Z(pages, 109 + 9), (record.ColorAdded[5][0] >> 8) & 0xFF);
  EXPECT_EQ(Z(pages, 5), 0);
  EXPECT_EQ(Z(pages, 10), 0);
  EXPECT_EQ(Z(pages, 14), 0);
  EXPECT_EQ(Z(pages, 82), 0);  // nor zone 5's, with its count of 0
  // The strip's 17 LEDs each take one of the first 17 colours.
  for (size_t i = 0; i < kStripLeds; ++i) EXPECT_EQ(S(pages, 66 + i), record.ColorAdded[2][i] & 0xFF) << i;
}

}  // namespace
}  // namespace qm::pl3::test
