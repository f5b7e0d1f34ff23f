// Performance and lighting files: the mouse's "Performance.ini", the lighting files of the device's
// own folder (older format) and of the shared "Link" folder (current format), and the conversion of
// the shared effect into the device's per-mode record.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "agents/core/profile_records.h"
#include "agents/core/profile_store.h"
#include "agents/core/settings.h"

namespace qm {

// Clears the record, then reads section "SETTING" of the file (missing keys give the defaults:
// DPI steps 8, 16, 64, lift height 3, speeds 5, polling rate 2, switches 0).
void ReadPerformanceIni(const SettingsRoot& root, MOUSE_PERFORMANCE_DATA& record, std::u16string_view relativePath);

// Reads a lighting file of the current format over the record; missing values keep what it holds.
void ReadLightingEffectIni(const SettingsRoot& root, LIGHTING_EFFECT_DATA& record, std::u16string_view relativePath);
// Reads a lighting file of the older format over the record; missing values keep what it holds.
void ReadLightingEffectIniV1(const SettingsRoot& root, DEVICE_LIGHTING_DATA& record, std::u16string_view relativePath);

// The defaults of a current-format lighting record (the caller has cleared it).
void InitLightingEffectDefaults(LIGHTING_EFFECT_DATA& record);
// The defaults of a device record for a device kind: 0 (six modes), 2 (second mouse, seven modes)
// or 3 (first mouse, four modes). Other kinds only set the common fields. Each model converts the
// shared effect with its own ConvertLightingEffect.
void InitDeviceLightingDefaults(DEVICE_LIGHTING_DATA& record, int kind);

// Takes the shared effect's entry 11 into row m of a device record: interval, brightness, direction,
// the colour count as read, and the colours below it (at most the row's nine).
void TakeSharedEffectEntry(const LIGHTING_EFFECT_DATA& effect, DEVICE_LIGHTING_DATA& record, size_t m);

// What a scan of the device's own lighting folder found.
struct DeviceLightingScan {
  bool found = false;  // a file left IsEnble set (the scan stopped there)
  size_t files = 0;    // files listed
};
// Reads the ".ini" files of the profile's "<model>\Lighting Profiles\" folder in listing order over
// `record` (older format, never cleared between files) until one leaves IsEnble set.
DeviceLightingScan ReadDeviceLightingFiles(const SettingsRoot& root, std::u16string_view profile,
                                           std::u16string_view model, DEVICE_LIGHTING_DATA& record);

// The first ".ini" file of a lighting folder (current format) in listing order that `wanted` takes,
// each read over a cleared record with the defaults and an empty name; nothing when none is.
std::optional<LIGHTING_EFFECT_DATA> FindLightingEffect(const SettingsRoot& root, std::u16string_view folder,
                                                       const std::function<bool(const LIGHTING_EFFECT_DATA&)>& wanted);

// The first file of the current profile's "Link" lighting folder whose Synchronize and IsEnble are
// both set, or an all-zero record (Synchronize 0). The folder is that of entry 0 of the table.
LIGHTING_EFFECT_DATA LoadCurrentLightingEffect(const SettingsRoot& root, const PROFILE_TABLE& table);

// The per-mode array index of the record's Mode (Mode - 1), or nothing when Mode lies outside 1..7.
std::optional<size_t> ModeIndex(const DEVICE_LIGHTING_DATA& record);

}  // namespace qm
