// The headset's lighting records: the one of the profile's own lighting folder that is sent, and
// the headset's form of the shared lighting effect.
#pragma once

#include <string_view>

#include "agents/core/profile_records.h"
#include "agents/core/settings.h"

namespace qm::pb8 {

// The headset's record defaults: kind 0 (six modes, six colours, speed 1).
inline constexpr int kHeadsetLightingKind = 0;

// The record of the profile's "PB8\Lighting Profiles\" folder to send: each file in listing order
// is read over a cleared record (older format) until one has IsEnble set. No file gives the
// defaults (Mode 1); files of which none is enabled give the last one read with Mode 0 (off).
DEVICE_LIGHTING_DATA SelectHeadsetLighting(const SettingsRoot& root, std::u16string_view profile);

// out := the kind-0 defaults, then by SynEffect 1 → mode 4, 2 → mode 5, 3 → mode 6, else mode 1,
// at speed 2, with the effect's entry 11 taken into that mode's row.
void ConvertLightingEffect(const LIGHTING_EFFECT_DATA& effect, DEVICE_LIGHTING_DATA& out);

}  // namespace qm::pb8
