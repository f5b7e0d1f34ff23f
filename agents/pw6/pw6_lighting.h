// The second mouse's form of the shared lighting effect.
#pragma once

#include "agents/core/profile_records.h"

namespace qm::pw6 {

// out := the kind-2 defaults, then by SynEffect 1 → mode 4 (speed 4), 2 → mode 5 (speed 3),
// 3 → mode 7 (the effect's own speed of entry 11), else mode 1 (speed 5), with the effect's entry 11
// taken into that mode's row.
void ConvertLightingEffect(LIGHTING_EFFECT_DATA effect, DEVICE_LIGHTING_DATA& out);

}  // namespace qm::pw6
