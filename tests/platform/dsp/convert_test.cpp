/*
 * Checks the sample conversions between float and 16-bit, packed 24-bit and 32-bit integers:
 * scaling by the integer range, rounding, saturation at both ends, NaN, the reverse scaling, and
 * an exact packed 24-bit round trip.
 */
#include "platform/dsp/convert.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace qm::dsp {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One input with its expected result at each of the three widths.
struct ToIntCase {
  float in;
  int16_t s16;
  int32_t s24;
  int32_t s32;
};

TEST(DspConvert, FloatToIntegerScalesRoundsAndSaturates) {
  // Worked cases: 0.5 times 32768 gives 16384; 1.0 would give 32768, one past the 16-bit maximum,
  // so it saturates to 32767, while -1.0 lands exactly on the minimum; 1.5/32768 is 1.5 at 16 bits
  // and becomes 1, but exactly 384 at 24 bits.
  const ToIntCase cases[] = {
      {0.0f, 0, 0, 0},
      {0.5f, 16384, 4194304, 1073741824},
      {-1.0f, -32768, -8388608, INT32_MIN},
      {1.0f, 32767, 8388607, INT32_MAX},
      {-0.99999f, -32767, -8388524, -2147462144},  // 16 and 32 bits truncate toward zero
      {1.5f / 32768.0f, 1, 384, 98304},
      {-1.5f / 8388608.0f, 0, -2, -384},            // 24 bits round halves away from zero
      {2.5f / 8388608.0f, 0, 3, 640},
      {1e30f, 32767, 8388607, INT32_MAX},
      {-kInf, -32768, -8388608, INT32_MIN},
      {kInf, 32767, 8388607, INT32_MAX},
      {kNaN, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    int16_t s16;
    int32_t s32;
    uint8_t packed[3];
    ConvertFloatToS16(&c.in, &s16, 1);
    ConvertFloatToS32(&c.in, &s32, 1);
    ConvertFloatToS24Packed(&c.in, packed, 1);
    // Reassembles the three bytes, least significant first, then shifts left 8 and back right 8 so
    // bit 23 becomes the sign.
    int32_t s24 = static_cast<int32_t>((uint32_t{packed[0]} | uint32_t{packed[1]} << 8 | uint32_t{packed[2]} << 16) << 8) >> 8;
    EXPECT_EQ(s16, c.s16);
    EXPECT_EQ(s24, c.s24);
    EXPECT_EQ(s32, c.s32);
  }
}

TEST(DspConvert, IntegerToFloatScales) {
  const int16_t s16[] = {-32768, -1, 0, 16384, 32767};
  std::vector<float> f(5);
  ConvertS16ToFloat(s16, f.data(), 5);
  EXPECT_EQ(f, (std::vector<float>{-1.0f, -1.0f / 32768, 0, 0.5f, 32767.0f / 32768}));

  const uint8_t packed[] = {0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x40};
  ConvertS24PackedToFloat(packed, f.data(), 3);
  EXPECT_EQ(f[0], -1.0f);
  EXPECT_EQ(f[1], -1.0f / 8388608);
  EXPECT_EQ(f[2], 0.5f);

  const int32_t s32[] = {INT32_MIN, 1 << 30};
  ConvertS32ToFloat(s32, f.data(), 2);
  EXPECT_EQ(f[0], -1.0f);
  EXPECT_EQ(f[1], 0.5f);
}

// Every 24-bit integer fits float's 24-bit significand, so all bytes must come back; the i * 37 +
// 11 pattern varies every byte of each sample.
TEST(DspConvert, Packed24RoundTripIsExact) {
  std::vector<uint8_t> bytes(3 * 256), back(3 * 256);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  std::vector<float> f(256);
  ConvertS24PackedToFloat(bytes.data(), f.data(), 256);
  ConvertFloatToS24Packed(f.data(), back.data(), 256);
  EXPECT_EQ(back, bytes);
}

}  // namespace
}  // namespace qm::dsp
