// The light bar's gradient: the worked two-colour example LED by LED, the rounding's carry when the
// summed fractions reach exactly 1.0, a sweep of node counts against coverage computed apart, and
// the inputs a device page can send that the gradient must survive.
#include "agents/pl3/pl3_gradient.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qm::pl3::test {
namespace {

tagNODSCOLOR_DATA Node(uint32_t colour, uint8_t position, uint8_t brightness = 100) {
  return {static_cast<uint8_t>(colour), static_cast<uint8_t>(colour >> 8), static_cast<uint8_t>(colour >> 16),
          brightness, position};
}

NodeBlock Block(std::initializer_list<tagNODSCOLOR_DATA> nodes) {
  NodeBlock block;
  block.n = static_cast<int32_t>(nodes.size());
  std::copy(nodes.begin(), nodes.end(), block.nodes.begin());
  return block;
}

// The 23 LED colours as "RRGGBB" (b0, b1, b2) separated by spaces.
std::string Leds(const NodeBlock& result) {
  std::string out;
  char buf[8];
  for (const tagNODSCOLOR_DATA& node : result.nodes) {
    std::snprintf(buf, sizeof buf, "%02X%02X%02X", node.b0, node.b1, node.b2);
    out += (out.empty() ? "" : " ") + std::string(buf);
  }
  return out;
}

// Run lengths of equal colours over the 22 LEDs the keyboard takes.
std::string Runs(const NodeBlock& result) {
  std::string out;
  for (size_t i = 0; i < kLightBarLeds;) {
    size_t j = i + 1;
    auto same = [&](const tagNODSCOLOR_DATA& a, const tagNODSCOLOR_DATA& b) {
      return a.b0 == b.b0 && a.b1 == b.b1 && a.b2 == b.b2;
    };
    while (j < kLightBarLeds && same(result.nodes[j], result.nodes[i])) ++j;
    out += (out.empty() ? "" : " ") + std::to_string(j - i);
    i = j;
  }
  return out;
}

TEST(LightBarGradient, TwoColoursSpreadFourTwoFiveFourTwoTwo) {
  // Red at 0 and green at 100: six expanded nodes at 0, 25, 40, 100, 25, 40 with widths 550, 330,
  // 1320, 440, 440, 440 over T = 220. The intermediate bytes wrap modulo 256 (255 → 169 → 84).
  const std::vector<double> shares = LightBarShares(std::vector<int32_t>{550, 330, 1320, 440, 440, 440}, 220.0);
  EXPECT_EQ(shares, (std::vector<double>{3.25, 2.0, 4.75, 4.0, 2.0, 2.0}));

  const NodeBlock result = BuildLightBarGradient(LightBarNodes(std::vector<uint32_t>{0x0000FF, 0x00FF00}));
  EXPECT_EQ(Leds(result),
            "FF0000 FF0000 FF0000 FF0000 A95600 A95600 54AB00 54AB00 54AB00 54AB00 54AB00 "
            "00FF00 00FF00 00FF00 00FF00 56A900 56A900 AB5400 AB5400 000000 000000 000000 000000");
  ASSERT_EQ(result.n, 23);
  const std::vector<uint8_t> positions = {0,  5,  10, 15, 20, 26, 31, 36, 41,  46,  52, 57,
                                          62, 67, 73, 78, 83, 88, 93, 99, 104, 109, 114};
  for (size_t i = 0; i < positions.size(); ++i) {
    EXPECT_EQ(result.nodes[i].position, positions[i]) << i;
    EXPECT_EQ(result.nodes[i].brightness, 100) << i;
  }
}

TEST(LightBarGradient, TheCarryNeedsMoreThanOneWhole) {
  // Every pair of widths gives 176 / 440 + 0.1 = 0.5: the fractions sum to 0.5, exactly 1.0 (no
  // carry: it takes more than one) and 1.5 (the third node carries).
  EXPECT_EQ(LightBarShares(std::vector<int32_t>{88, 88, 88}, 220.0), (std::vector<double>{1.5, 0.5, 1.5}));

  // Red at 3 and green at 100: the fractions reach exactly 1.0 at the fourth node, which keeps its
  // four LEDs; the fifth node carries and covers three.
  const NodeBlock result = BuildLightBarGradient(Block({Node(0x0000FF, 3), Node(0x00FF00, 100)}));
  EXPECT_EQ(Leds(result),
            "FF0000 FF0000 FF0000 FF0000 A95600 A95600 A95600 54AB00 54AB00 54AB00 54AB00 "
            "00FF00 00FF00 00FF00 00FF00 56A900 56A900 56A900 AB5400 AB5400 000000 000000 000000");
}

TEST(LightBarGradient, NodeCountSweep) {
  // Coverage computed apart from this code for 1..23 colours, one colour each, spread as the
  // device pages place them (the last at 100).
  const std::vector<std::string> runs = {
      "17 5",
      "4 2 5 4 2 2 3",
      "3 3 5 1 1 3 4 2",
      "3 4 3 2 2 2 4 2",
      "3 3 2 3 1 3 2 2 3",
      "3 3 2 1 2 2 2 1 2 2 2",
      "1 3 2 2 2 1 2 2 2 1 2 2",
      "1 3 2 1 2 2 1 2 2 1 2 2 1",
      "1 3 1 2 2 1 2 2 1 2 1 2 2",
      "1 2 2 2 1 2 1 2 1 2 2 1 2 1",
      "1 2 2 1 2 1 2 2 1 2 1 2 1 2",
      "1 1 2 1 2 1 2 1 2 1 2 1 2 1 2",
      "1 2 1 2 1 2 1 2 1 1 2 1 2 1 2",
      "1 2 1 2 1 2 1 2 1 2 1 1 2 1 2",
      "1 2 1 2 1 2 1 1 2 1 2 1 2 1 1 1",
      "1 2 1 1 2 1 2 1 1 2 1 2 1 1 2 1",
      "1 2 1 1 2 1 2 1 1 2 1 1 2 1 2 1",
      "1 2 1 1 2 1 2 1 1 2 1 2 1 1 2 1",
      "1 2 1 1 2 1 2 1 1 2 1 1 2 1 2 1",
      "1 2 1 1 2 1 1 2 1 1 2 1 2 1 1 2",
      "1 1 2 1 2 1 1 2 1 1 2 1 1 2 1 1 1",
      "1 1 2 1 1 2 1 1 2 1 1 2 1 1 2 1 1",
      "1 1 2 1 1 2 1 1 2 1 1 2 1 1 1 2 1",
  };
  for (size_t n = 1; n <= runs.size(); ++n) {
    std::vector<uint32_t> colours;
    for (uint32_t k = 0; k < n; ++k) colours.push_back(((k * 12 + 5) & 0xFF) | (((255 - k * 12) & 0xFF) << 8) | ((k * 7) << 16));
    const NodeBlock result = BuildLightBarGradient(LightBarNodes(colours));
    EXPECT_EQ(Runs(result), runs[n - 1]) << n << " colours";
    EXPECT_EQ(result.nodes[0].b0, colours[0] & 0xFF) << n << " colours";
  }
}

TEST(LightBarGradient, NodePlacementOfTheDevicePages) {
  struct Case {
    size_t colours;
    std::vector<uint8_t> positions;
  };
  const Case cases[] = {
      {1, {100}},  // a single colour sits at the end
      {2, {0, 100}},
      {3, {0, 83, 100}},
      {5, {0, 45, 65, 85, 100}},
  };
  for (const Case& c : cases) {
    const NodeBlock nodes = LightBarNodes(std::vector<uint32_t>(c.colours, 0x123456));
    ASSERT_EQ(nodes.n, static_cast<int32_t>(c.colours));
    for (size_t k = 0; k < c.colours; ++k) {
      EXPECT_EQ(nodes.nodes[k].position, c.positions[k]) << c.colours << " colours, node " << k;
      EXPECT_EQ(nodes.nodes[k], Node(0x123456, c.positions[k])) << k;
    }
  }
  EXPECT_EQ(LightBarNodes(std::vector<uint32_t>(30, 1)).n, 23);
  EXPECT_EQ(LightBarNodes({}).n, 0);
}

TEST(LightBarGradient, InputsOutsideTheCallersPromise) {
  // No node: nothing lit, still 23 result nodes.
  const std::string dark = Leds(BuildLightBarGradient(NodeBlock{}));
  EXPECT_EQ(dark, Leds(BuildLightBarGradient(Block({}))));
  EXPECT_EQ(dark.find_first_not_of("0 "), std::string::npos);
  NodeBlock negative = Block({Node(0xFFFFFF, 100)});
  negative.n = -5;
  EXPECT_EQ(Leds(BuildLightBarGradient(negative)), dark);

  // No node at 100: the last node's width runs to 100 and the bar still fills.
  const NodeBlock open = BuildLightBarGradient(Block({Node(0x0000FF, 0), Node(0x00FF00, 50)}));
  EXPECT_EQ(open.nodes[0].b0, 0xFF);
  EXPECT_NE(open.nodes[10].b1, 0);

  // A count past the block's 23 nodes, positions and brightness at their byte limits: every LED
  // written lies within the result.
  NodeBlock wild;
  wild.n = 1000;
  for (size_t i = 0; i < kMaxGradientNodes; ++i) wild.nodes[i] = Node(0xFFFFFF, static_cast<uint8_t>(i % 2 ? 255 : 0), 255);
  const NodeBlock result = BuildLightBarGradient(wild);
  EXPECT_EQ(result.n, 23);
  EXPECT_EQ(result.nodes[0].b0, static_cast<uint8_t>(255 * 255 / 100));  // a brightness above 100 wraps
}

TEST(LightBarGradient, StripSpreadsTheRemainderOverTheFirstColours) {
  EXPECT_EQ(SpreadLeds(17, 5), (std::vector<size_t>{4, 4, 3, 3, 3}));
  EXPECT_EQ(SpreadLeds(22, 3), (std::vector<size_t>{8, 7, 7}));
  EXPECT_EQ(SpreadLeds(17, 1), (std::vector<size_t>{17}));
  EXPECT_EQ(SpreadLeds(17, 20), (std::vector<size_t>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0}));
  EXPECT_TRUE(SpreadLeds(17, 0).empty());
}

}  // namespace
}  // namespace qm::pl3::test
