/*
 * Builds the second mouse's lighting record from a shared effect. It starts from the kind-2
 * defaults, sets a mode and speed by SynEffect, then copies the shared entry into that mode's
 * slot.
 */
#include "agents/pw6/pw6_lighting.h"

#include "agents/core/lighting.h"

namespace qm::pw6 {

void ConvertLightingEffect(LIGHTING_EFFECT_DATA effect, DEVICE_LIGHTING_DATA& out) {
  // Kind 2: the second mouse's seven modes.
  constexpr int kSecondMouseDefaults = 2;
  out = DEVICE_LIGHTING_DATA{};
  InitDeviceLightingDefaults(out, kSecondMouseDefaults);
  switch (effect.SynEffect) {
    case 1:
      out.Mode = 4;
      out.Speed[3] = 4;
      break;
    case 2:
      out.Mode = 5;
      out.Speed[4] = 3;
      break;
    case 3:
      out.Mode = 7;
      out.Speed[6] = effect.Speed[kSharedEffectEntry];
      break;
    // SynEffect 0 and any unlisted value fall back to mode 1.
    default:
      out.Mode = 1;
      out.Speed[0] = 5;
      break;
  }
  // Mode is 1-based, so SynEffect 3 gives Mode 7 and slot 6, the slot whose speed was set above.
  TakeSharedEffectEntry(effect, out, out.Mode - 1u);
}

}  // namespace qm::pw6
