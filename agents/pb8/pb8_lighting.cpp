/*
 * Chooses the headset lighting record from the profile's lighting files, and converts the shared
 * lighting effect into that record's form; both start from the kind-0 defaults.
 */
#include "agents/pb8/pb8_lighting.h"

#include <string>
#include <vector>

#include "agents/core/lighting.h"
#include "agents/core/profile_store.h"

namespace qm::pb8 {

namespace {
constexpr std::u16string_view kModelCode = u"PB8";
constexpr uint8_t kEffectSpeed = 2;
}  // namespace

DEVICE_LIGHTING_DATA SelectHeadsetLighting(const SettingsRoot& root, std::u16string_view profile) {
  DEVICE_LIGHTING_DATA record{};
  InitDeviceLightingDefaults(record, kHeadsetLightingKind);
  const std::optional<std::u16string> folder = LightingFolder(profile, kModelCode);
  if (!folder) return record;
  std::vector<std::u16string> files;
  ListIniFiles(root, files, *folder, u".ini", 0);
  for (const std::u16string& file : files) {
    record = DEVICE_LIGHTING_DATA{};
    ReadLightingEffectIniV1(root, record, FileInFolder(*folder, file));
    if (record.IsEnble != 0) return record;
    // Mode 0 marks this file as not chosen; if no later file is enabled, this last record is
    // returned with its lighting off.
    record.Mode = 0;
  }
  return record;
}

void ConvertLightingEffect(const LIGHTING_EFFECT_DATA& effect, DEVICE_LIGHTING_DATA& out) {
  out = DEVICE_LIGHTING_DATA{};
  InitDeviceLightingDefaults(out, kHeadsetLightingKind);
  switch (effect.SynEffect) {
    case 1:
      out.Mode = 4;
      break;
    case 2:
      out.Mode = 5;
      break;
    case 3:
      out.Mode = 6;
      break;
    default:
      out.Mode = 1;
      break;
  }
  // Rows count from 0 while modes start at 1. For example, SynEffect 2 gives Mode 5, so row 4 gets
  // speed 2 and the effect's entry.
  const size_t m = out.Mode - 1u;
  out.Speed[m] = kEffectSpeed;
  TakeSharedEffectEntry(effect, out, m);
}

}  // namespace qm::pb8
