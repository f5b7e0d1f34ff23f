/*
 * Builds the first mouse's lighting record from the shared effect: kind-3 defaults, a mode chosen
 * by SynEffect, then the effect's shared entry copied into that mode's row.
 */
#include "agents/px4/px4_lighting.h"

#include "agents/core/lighting.h"

namespace qm::px4 {

DEVICE_LIGHTING_DATA ConvertLightingEffect(LIGHTING_EFFECT_DATA effect) {
  // Kind 3: the first mouse's four modes.
  constexpr int kFirstMouseDefaults = 3;
  DEVICE_LIGHTING_DATA result{};
  InitDeviceLightingDefaults(result, kFirstMouseDefaults);
  switch (effect.SynEffect) {
    case 2:
      result.Mode = 2;
      result.Speed[1] = 2;
      break;
    case 3:
      result.Mode = 4;
      result.Speed[3] = effect.Speed[kSharedEffectEntry];
      break;
    default:
      result.Mode = 1;
      result.Speed[0] = 4;
      break;
  }
  // Mode counts from 1, so SynEffect 3 gives Mode 4 and fills row 3.
  TakeSharedEffectEntry(effect, result, result.Mode - 1u);
  return result;
}

}  // namespace qm::px4
