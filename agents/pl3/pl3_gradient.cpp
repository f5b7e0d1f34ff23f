#include "agents/pl3/pl3_gradient.h"

#include <algorithm>
#include <cmath>

namespace qm::pl3 {
namespace {

constexpr double kMinShare = 0.5;      // no node covers less than half an LED
constexpr double kRoundingLift = 0.1;  // added to each share before its fraction is carried
constexpr size_t kResultPositionSpan = 120;

// Each colour byte at the node's brightness (a brightness above 100 wraps the byte, as the
// keyboard's own arithmetic does).
std::array<uint8_t, 3> Scaled(const tagNODSCOLOR_DATA& node) {
  auto scale = [&](uint8_t c) { return static_cast<uint8_t>(c * node.brightness / 100); };
  return {scale(node.b0), scale(node.b1), scale(node.b2)};
}

// Node q's colour stepped toward node q + 1 (node 0 after the last): r of k steps, in the byte
// arithmetic of the keyboard (every result taken modulo 256).
tagNODSCOLOR_DATA Intermediate(const tagNODSCOLOR_DATA& a, const tagNODSCOLOR_DATA& b, int k, int r) {
  auto step = [&](uint8_t ac, uint8_t bc) {
    const int quotient = (int{ac} - int{bc}) / k;  // truncated toward zero: -127..127
    return static_cast<uint8_t>(ac + (k - r) * quotient);
  };
  tagNODSCOLOR_DATA e;
  e.b0 = step(a.b0, b.b0);
  e.b1 = step(a.b1, b.b1);
  e.b2 = step(a.b2, b.b2);
  e.brightness = kFullBrightness;
  e.position = static_cast<uint8_t>(r * ((int{a.position} + int{b.position}) / (k + r)));
  return e;
}

}  // namespace

std::vector<double> LightBarShares(std::span<const int32_t> widths, double scale) {
  const size_t count = widths.size();
  std::vector<double> shares(count);
  if (count == 0) return shares;
  auto pair = [&](size_t j) {  // the widths that meet at node j (node 0: the last and the first)
    return static_cast<double>(int64_t{widths[j == 0 ? count - 1 : j - 1]} + widths[j]) / (2.0 * scale);
  };
  for (size_t j = 0; j < count; ++j) shares[j] = std::max(pair(j), kMinShare);
  double carried = 0.0;
  double sum = 0.0;
  for (size_t j = 1; j <= count; ++j) {
    const double y = pair(j % count) + kRoundingLift;
    carried += y - std::floor(y);
    if (carried > 1.0) {
      carried -= 1.0;
      shares[j - 1] += 1.0;
    }
    sum += shares[j - 1];
  }
  if (sum < static_cast<double>(kLightBarLeds)) shares[0] += 1.0;
  return shares;
}

NodeBlock BuildLightBarGradient(NodeBlock input) {
  // Only as many LEDs as the result holds are ever coloured.
  std::array<std::array<uint8_t, 3>, kMaxGradientNodes> leds{};
  const size_t n = static_cast<size_t>(std::clamp<int32_t>(input.n, 0, static_cast<int32_t>(kMaxGradientNodes)));
  if (n > 0) {
    const int k = n >= 4 ? 2 : 3;  // steps per node
    const size_t count = n * static_cast<size_t>(k);
    std::vector<tagNODSCOLOR_DATA> expanded(count);
    for (size_t i = 0; i < count; ++i) {
      const size_t q = i / static_cast<size_t>(k);
      const int r = static_cast<int>(i % static_cast<size_t>(k));
      expanded[i] = r == 0 ? input.nodes[q] : Intermediate(input.nodes[q], input.nodes[q + 1 < n ? q + 1 : 0], k, r);
    }
    for (size_t i = 0; i < std::min(count, kLightBarLeds); ++i) leds[i] = Scaled(expanded[i]);

    const int32_t step = static_cast<int32_t>(kScaleEnd / (count - 1));
    const double scale = static_cast<double>(step) * static_cast<double>(count) + kScaleEnd;
    std::vector<int32_t> widths(count);
    bool endReached = false;
    for (size_t i = 0; i < count; ++i) {
      endReached = endReached || expanded[i].position >= kScaleEnd;
      // Without a node at the scale's end, the last node's width runs to it.
      const int32_t next = i + 1 < count ? expanded[i + 1].position : kScaleEnd;
      widths[i] = static_cast<int32_t>(kLightBarLeds) * (endReached ? step : next - expanded[i].position);
    }

    const std::vector<double> shares = LightBarShares(widths, scale);
    size_t led = 0;
    for (size_t j = 0; j < count && led < leds.size(); ++j) {
      const std::array<uint8_t, 3> colour = Scaled(expanded[j]);
      const double covered = std::ceil(shares[j]);
      for (double c = 0; c < covered && led < leds.size(); ++c) leds[led++] = colour;
    }
  }

  NodeBlock result;
  result.n = static_cast<int32_t>(kMaxGradientNodes);
  for (size_t i = 0; i < kMaxGradientNodes; ++i) {
    result.nodes[i] = {leds[i][0], leds[i][1], leds[i][2], kFullBrightness,
                       static_cast<uint8_t>(kResultPositionSpan * i / kMaxGradientNodes)};
  }
  return result;
}

NodeBlock LightBarNodes(std::span<const uint32_t> colours) {
  NodeBlock block;
  const size_t n = std::min(colours.size(), kMaxGradientNodes);
  block.n = static_cast<int32_t>(n);
  for (size_t k = 0; k < n; ++k) {
    tagNODSCOLOR_DATA& node = block.nodes[k];
    node.b0 = static_cast<uint8_t>(colours[k]);
    node.b1 = static_cast<uint8_t>(colours[k] >> 8);
    node.b2 = static_cast<uint8_t>(colours[k] >> 16);
    node.brightness = kFullBrightness;
    if (k == n - 1) {
      node.position = kScaleEnd;
    } else if (k == 0) {
      node.position = 0;
    } else {
      node.position = static_cast<uint8_t>(kScaleEnd * k / n + kScaleEnd / (n - 1));
    }
  }
  return block;
}

std::vector<size_t> SpreadLeds(size_t leds, size_t colours) {
  std::vector<size_t> counts(colours);
  for (size_t k = 0; k < colours && k < leds; ++k) counts[k] = (leds - k + colours - 1) / colours;
  return counts;
}

}  // namespace qm::pl3
