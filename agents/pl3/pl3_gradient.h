// The light bar's gradient: a short list of colour nodes on a 0..100 scale expanded into the colours
// of the bar's 22 LEDs. Pure computation in double precision; the keyboard shows the result as it
// comes, so every step is exact to the device's own expectations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qm::pl3 {

inline constexpr size_t kLightBarLeds = 22;
inline constexpr size_t kMaxGradientNodes = 23;   // what a node block holds
inline constexpr uint8_t kFullBrightness = 100;
inline constexpr uint8_t kScaleEnd = 100;         // the last node's position

// One colour node: colour bytes b0, b1, b2 (low, middle and high byte of the colour value), a
// brightness 0..100 and a position on the 0..100 scale.
struct tagNODSCOLOR_DATA {
  uint8_t b0 = 0;
  uint8_t b1 = 0;
  uint8_t b2 = 0;
  uint8_t brightness = 0;
  uint8_t position = 0;
  friend bool operator==(const tagNODSCOLOR_DATA&, const tagNODSCOLOR_DATA&) = default;
};

// A node count and up to 23 nodes (the argument and the result of the gradient).
struct NodeBlock {
  int32_t n = 0;
  std::array<tagNODSCOLOR_DATA, kMaxGradientNodes> nodes{};
};

// The bar's LED colours as 23 nodes (brightness 100, positions floor(120 i / 23)); the caller takes
// the colours of the first 22. The nodes should include one at 100 (the caller's last node is
// there): without one, the last node's width runs to 100. A count above 23 counts as 23; a count
// of 0 or less lights nothing.
NodeBlock BuildLightBarGradient(NodeBlock nodes);

// The expanded nodes' widths in, each node's LED share out (the gradient's rounding: a half-LED
// floor, then a carry of the summed fractions, and one LED more for the first node when the shares
// fall short of the bar). T is the widths' scale: s x N + 100.
std::vector<double> LightBarShares(std::span<const int32_t> widths, double scale);

// The nodes of a list of colours (0x00BBGGRR) for the gradient: colour k at floor(100 k / N) +
// floor(100 / (N - 1)), the first at 0 and the last at 100 (a single colour sits at 100), all at
// full brightness. Colours past 23 are left out.
NodeBlock LightBarNodes(std::span<const uint32_t> colours);

// How many LEDs each of `colours` colours covers when `leds` LEDs are spread over them in order:
// colour k takes ceil((leds - k) / colours). Empty for no colour.
std::vector<size_t> SpreadLeds(size_t leds, size_t colours);

}  // namespace qm::pl3
