// Performance and lighting files: the mouse's "Performance.ini", the lighting files of the device's
// own folder (older format) and of the shared "Link" folder (current format), and the conversion of
// the shared effect into the device's per-mode record.
#pragma once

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
// The defaults of a device record for a device kind: 0 (headset, six modes) or 3 (first mouse,
// four modes); the second mouse adds kind 2. Other kinds only set the common fields.
void InitDeviceLightingDefaults(DEVICE_LIGHTING_DATA& record, int kind);

// The first mouse's device record for a shared effect: SynEffect 2 → mode 2, 3 → mode 4, else
// mode 1, with the effect's entry 11 (count, interval, brightness, direction and at most 9 colours).
DEVICE_LIGHTING_DATA ConvertLightingEffect(LIGHTING_EFFECT_DATA effect);

// The first file of the current profile's "Link" lighting folder whose Synchronize and IsEnble are
// both set, or an all-zero record (Synchronize 0). The folder is that of entry 0 of the table.
LIGHTING_EFFECT_DATA LoadCurrentLightingEffect(const SettingsRoot& root, const PROFILE_TABLE& table);

// The per-mode array index of the record's Mode (Mode - 1), or nothing when Mode lies outside 1..7.
std::optional<size_t> ModeIndex(const DEVICE_LIGHTING_DATA& record);

}  // namespace qm
