// The headphone effects as a listener hears them, measured with the code of tools/fxmeter (which
// runs the same measurements over longer signals and every rate): flat to pink noise, as loud as
// the bypass mix, no clipping, balanced room tails, and rate converters that keep the top octave.
#include <gtest/gtest.h>

#include <cmath>

#include "driver/common/KTL/KtlTableLayout.h"
#include "tools/fxmeter/fx_measure.h"

namespace {

using namespace qm::fxmeter;
namespace L = qm::ktl::layout;

constexpr double kFlat = 3.0;          // dB either side of the mean, 100 Hz–16 kHz in 1/3 octaves
constexpr double kAsLoud = 1.0;        // dB against the bypass mix
constexpr double kPinkLevel = -16.0;   // dBFS RMS per channel

std::string Describe(const SurroundSetup& s) {
  return testing::PrintToString(s.rate) + " Hz, " + testing::PrintToString(s.channels) + " inputs, room " +
         testing::PrintToString(s.room) + ", angle " + testing::PrintToString(s.angle) + ", flag " +
         testing::PrintToString(s.flag);
}

// Every room and every speaker layout (the nine angle codes) renders 5.1 flat.
TEST(SurroundQuality, EveryRoomAndLayoutIsFlat) {
  for (int room = 0; room < 3; ++room) {
    for (int angle : {0, 1, 2, 3, 31}) {
      for (int flag : {0, 1}) {
        if (angle == 31 && flag == 1) continue;  // code 31 has no flag variant
        SurroundSetup s;
        s.rate = 44100;
        s.room = room;
        s.angle = angle;
        s.flag = flag;
        EXPECT_LE(MaxDeviation(SurroundResponse(s)), kFlat) << Describe(s);
      }
    }
  }
}

// The node's layout (angle index 3) in every room, stereo and 5.1: flat, as loud as the bypass mix,
// balanced, and never at full scale from pink noise at −16 dBFS per channel.
TEST(SurroundQuality, StereoAndSurroundAreFlatAndAsLoudAsTheBypassMix) {
  for (uint32_t rate : {44100u, 48000u, 96000u}) {
    for (int room = 0; room < 3; ++room) {
      for (uint16_t channels : {2, 6}) {
        SurroundSetup s;
        s.rate = rate;
        s.room = room;
        s.channels = channels;
        s.flag = room == 1;
        if (rate != 44100 && room != 1) continue;
        const Figures f = MeasureSurround(s, 1.0, kPinkLevel);
        SCOPED_TRACE(Describe(s));
        EXPECT_LE(f.deviation, kFlat);
        EXPECT_LE(std::fabs(f.levelVsBypass), kAsLoud);
        EXPECT_LE(std::fabs(f.balance), 0.1);
        EXPECT_EQ(f.clipped, 0u);
        EXPECT_EQ(f.limiterGain, 1.0f);
      }
    }
  }
}

// Left and right tails of each room carry the same energy in every octave band: a tail that is
// louder on one side pulls the bass image there.
TEST(SurroundQuality, RoomTailsAreBalancedInEveryOctave) {
  for (size_t set = 0; set < L::kTailSets; ++set) {
    const Bands balance = TailBalance(set);
    ASSERT_EQ(balance.size(), 9u);  // 63 Hz … 16 kHz
    for (const Band& b : balance) EXPECT_LE(std::fabs(b.level), 0.5) << "tail set " << set << ", " << b.centre << " Hz";
  }
}

// The headphone effect at each of its rates: flat to pink noise, and 5.1 pink noise at −16 dBFS per
// channel never reaches its own 16-bit clamp.
TEST(HeadphoneEffectQuality, FlatAndUnclippedAtEveryRate) {
  for (uint32_t rate : L::kHeadphoneSampleRates) {
    const Figures f = MeasureHeadphoneEffect(rate, 6, 1.0, kPinkLevel);
    SCOPED_TRACE(rate);
    EXPECT_LE(f.deviation, kFlat);
    EXPECT_EQ(f.clipped, 0u);
    EXPECT_LE(std::fabs(f.balance), 0.1);
  }
}

// A 48 kHz stream needs no rate change and loses nothing; a 96 kHz one keeps the audible top
// octave; both keep the engine's timing.
TEST(SurroundQuality, ConvertersKeepTheTopOctave) {
  for (double hz : {10000.0, 12000.0, 16000.0, 20000.0}) EXPECT_NEAR(ConverterResponseDb(48000, hz), 0.0, 0.01) << hz;
  EXPECT_GT(ConverterResponseDb(96000, 10000), -0.1);
  EXPECT_GT(ConverterResponseDb(96000, 16000), -1.0);
  EXPECT_GT(ConverterResponseDb(96000, 20000), -4.0);
  EXPECT_EQ(ConverterLatency(48000), 128u);
  EXPECT_EQ(ConverterLatency(96000), 128u);
}

}  // namespace
