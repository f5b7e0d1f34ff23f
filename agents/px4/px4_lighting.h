// The first mouse's form of the shared lighting effect.
#pragma once

#include "agents/core/profile_records.h"

namespace qm::px4 {

// The first mouse's device record for a shared effect: the kind-3 defaults, then SynEffect 2 → mode 2
// (speed 2), 3 → mode 4 (the effect's own speed of entry 11), else mode 1 (speed 4), with the effect's
// entry 11 taken into that mode's row.
DEVICE_LIGHTING_DATA ConvertLightingEffect(LIGHTING_EFFECT_DATA effect);

}  // namespace qm::px4
