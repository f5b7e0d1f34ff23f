// Read access to the headphone effects' coefficient tables (layout in KtlTableLayout.h).
#pragma once

#include <cstddef>

#include "driver/common/KTL/KtlTableLayout.h"

namespace qm::ktl::tables {

// True when the linked blob has the size the layout expects (checked once; false disables the effects).
bool Valid();
// Head set `set` (0 … 26): 10 filters × 1024 taps, filter = 2 × source + ear.
const float* HeadSet(size_t set);
// Tail set `set` (0 … 8): left then right, TailLength(set) taps each.
const float* TailSet(size_t set);
size_t TailLength(size_t set);
// Crosstalk table `index` (0 … 4): h0 then h1, 256 taps each.
const float* Crosstalk(size_t index);
// Output level of the surround for `inputs` input channels (2, 6 or 8; 1 for any other count).
float SurroundLevel(size_t inputs);
// Headphone-effect record of rate index `index` (order of layout::kHeadphoneRateCodes).
const float* HeadphoneRecord(size_t index);
size_t HeadphoneRecordSize(size_t index);
// Rate-converter tables.
const float* Src2Taps();     // 66
const float* Src4Taps();     // 132
const float* SrcUpBank();    // 160 phases × 20 taps
const float* SrcDownBank();  // 147 phases × 24 taps

}  // namespace qm::ktl::tables
