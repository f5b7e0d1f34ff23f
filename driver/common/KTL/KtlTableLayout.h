// Layout of the headphone effects' coefficient tables: one little-endian float32 blob, made at build
// time by tools/ktlgen and linked into the driver. The generator and the readers share this file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm::ktl::layout {

inline constexpr size_t kHeadFilters = 10;     // five sources × two ears, filter = 2 × source + ear
inline constexpr size_t kHeadTaps = 1024;
inline constexpr size_t kRooms = 3;            // room index 0, 1, 2 = room code 3, 2, 1
inline constexpr size_t kAngles = 9;           // angle codes in the order below
inline constexpr int kAngleCodes[kAngles] = {24, 29, 34, 39, 25, 30, 35, 40, 31};
inline constexpr size_t kHeadSets = kRooms * kAngles;  // set = room index × 9 + angle index
inline constexpr size_t kHeadSetFloats = kHeadFilters * kHeadTaps;

// Tail sets: set = room index × 3 + column (0 flag off, 1 flag on, 2 angle code 31); left then right.
inline constexpr size_t kTailColumns = 3;
inline constexpr size_t kTailSets = kRooms * kTailColumns;
inline constexpr size_t kTailLength[kTailSets] = {7168, 7168, 6144, 3072, 5120, 6144, 3072, 3072, 6144};
inline constexpr size_t kMaxTailLength = 7168;

// Crosstalk tables: h0 then h1, 256 taps each, for 5, 10, 15, 20 and 30 degrees.
inline constexpr size_t kCrosstalkAngles = 5;
inline constexpr int kCrosstalkDegrees[kCrosstalkAngles] = {5, 10, 15, 20, 30};
inline constexpr size_t kCrosstalkTaps = 256;

// Output levels of the surround for 2, 6 and 8 inputs (the layouts' loudness against the bypass mix).
inline constexpr size_t kSurroundLayouts = 3;
inline constexpr uint32_t kSurroundLayoutInputs[kSurroundLayouts] = {2, 6, 8};

// Headphone-effect records for rate codes 0, 1, 2, 16, 17 (48, 44.1, 32, 96, 88.2 kHz).
inline constexpr size_t kHeadphoneRates = 5;
inline constexpr int kHeadphoneRateCodes[kHeadphoneRates] = {0, 1, 2, 16, 17};
inline constexpr uint32_t kHeadphoneSampleRates[kHeadphoneRates] = {48000, 44100, 32000, 96000, 88200};
inline constexpr size_t kHeadphoneRecordFloats[kHeadphoneRates] = {244, 236, 204, 392, 376};

// Rate-converter tables of the software DSP chain.
inline constexpr size_t kSrc2Taps = 66;
inline constexpr size_t kSrc4Taps = 132;
inline constexpr size_t kSrcUpPhases = 160, kSrcUpTaps = 20;
inline constexpr size_t kSrcDownPhases = 147, kSrcDownTaps = 24;

constexpr size_t TailOffsetWithin(size_t set) {
  size_t offset = 0;
  for (size_t i = 0; i < set; ++i) offset += 2 * kTailLength[i];
  return offset;
}
constexpr size_t RecordOffsetWithin(size_t rate) {
  size_t offset = 0;
  for (size_t i = 0; i < rate; ++i) offset += kHeadphoneRecordFloats[i];
  return offset;
}

// Offsets in floats from the start of the blob.
inline constexpr size_t kHeadOffset = 0;
inline constexpr size_t kTailOffset = kHeadOffset + kHeadSets * kHeadSetFloats;
inline constexpr size_t kCrosstalkOffset = kTailOffset + TailOffsetWithin(kTailSets);
inline constexpr size_t kRecordOffset = kCrosstalkOffset + kCrosstalkAngles * 2 * kCrosstalkTaps;
inline constexpr size_t kSrc2Offset = kRecordOffset + RecordOffsetWithin(kHeadphoneRates);
inline constexpr size_t kSrc4Offset = kSrc2Offset + kSrc2Taps;
inline constexpr size_t kSrcUpOffset = kSrc4Offset + kSrc4Taps;
inline constexpr size_t kSrcDownOffset = kSrcUpOffset + kSrcUpPhases * kSrcUpTaps;
inline constexpr size_t kSurroundLevelOffset = kSrcDownOffset + kSrcDownPhases * kSrcDownTaps;
inline constexpr size_t kTotalFloats = kSurroundLevelOffset + kSurroundLayouts;

// Anchor values the designs keep.
inline constexpr float kSrc2CentreTap = 0.45693579f;
inline constexpr float kSrcDownPeak = 0.92728269f;
inline constexpr size_t kSrcUpImpulseTap = 10;
inline constexpr size_t kSrcDownPeakTap = 11;

}  // namespace qm::ktl::layout
