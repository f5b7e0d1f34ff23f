/*
 * Hands out pointers into one linked float blob, bounded by the two extern symbols, at offsets
 * taken from the shared layout. Indexed accessors return nullptr, or 0 for lengths, when the index
 * is past their table's count.
 */
#include "driver/common/KTL/KtlTables.h"

#include <cstdint>

extern "C" const float qm_ktl_table_blob[];
extern "C" const char qm_ktl_table_blob_end[];

namespace qm::ktl::tables {

namespace L = layout;

bool Valid() {
  // The blob's size in bytes is the distance between its end and start symbols.
  const auto bytes = static_cast<size_t>(reinterpret_cast<uintptr_t>(qm_ktl_table_blob_end) -
                                         reinterpret_cast<uintptr_t>(qm_ktl_table_blob));
  return bytes == L::kTotalFloats * sizeof(float);
}

const float* HeadSet(size_t set) {
  return set < L::kHeadSets ? qm_ktl_table_blob + L::kHeadOffset + set * L::kHeadSetFloats : nullptr;
}

const float* TailSet(size_t set) {
  // Each set holds left then right, so set 2 starts 2×7168 + 2×7168 = 28672 floats past the tail
  // offset.
  return set < L::kTailSets ? qm_ktl_table_blob + L::kTailOffset + L::TailOffsetWithin(set) : nullptr;
}

size_t TailLength(size_t set) { return set < L::kTailSets ? L::kTailLength[set] : 0; }

const float* Crosstalk(size_t index) {
  // Each angle holds h0 then h1, so index 1 starts 512 floats in.
  return index < L::kCrosstalkAngles ? qm_ktl_table_blob + L::kCrosstalkOffset + index * 2 * L::kCrosstalkTaps : nullptr;
}

float SurroundLevel(size_t inputs) {
  for (size_t i = 0; i < L::kSurroundLayouts; ++i)
    if (L::kSurroundLayoutInputs[i] == inputs) return qm_ktl_table_blob[L::kSurroundLevelOffset + i];
  // Any other input count, such as 4, gets unit level.
  return 1.0f;
}

const float* HeadphoneRecord(size_t index) {
  return index < L::kHeadphoneRates ? qm_ktl_table_blob + L::kRecordOffset + L::RecordOffsetWithin(index) : nullptr;
}

size_t HeadphoneRecordSize(size_t index) { return index < L::kHeadphoneRates ? L::kHeadphoneRecordFloats[index] : 0; }

// These four take no index and do no bounds check.
const float* Src2Taps() { return qm_ktl_table_blob + L::kSrc2Offset; }
const float* Src4Taps() { return qm_ktl_table_blob + L::kSrc4Offset; }
const float* SrcUpBank() { return qm_ktl_table_blob + L::kSrcUpOffset; }
const float* SrcDownBank() { return qm_ktl_table_blob + L::kSrcDownOffset; }

}  // namespace qm::ktl::tables
