// The driver's persistent settings: values below the subkey "Settings" of the device's driver
// (software) key. Passive level only.
#pragma once

#include "platform/kernel/wdm.h"

inline constexpr ULONG SETTINGS_READ = 1;
inline constexpr ULONG SETTINGS_WRITE = 2;

inline constexpr ULONG SETTINGS_BUFFER_TAG = PoolTag("hlep");
// The longest value name AccessSettingsBinaryIndexed builds, in characters.
inline constexpr ULONG SETTINGS_MAX_INDEXED_NAME = 49;

// operation SETTINGS_READ: copies the stored data (its own length, whatever its type) into data;
//   a value longer than length: STATUS_UNSUCCESSFUL (data untouched); missing: STATUS_OBJECT_NAME_NOT_FOUND.
// operation SETTINGS_WRITE: stores length bytes of data with valueType.
// subKey (optional) is a key below "Settings"; keys are created as needed. valueType other than
// REG_SZ, REG_BINARY or REG_DWORD: STATUS_UNSUCCESSFUL. Registry failures are returned as they are.
NTSTATUS AccessSettingsValue(PDEVICE_OBJECT deviceObject, ULONG operation, PCWSTR subKey, PCWSTR valueName,
                             ULONG valueType, PVOID data, ULONG length);
// AccessSettingsValue without subkey, type REG_BINARY.
NTSTATUS AccessSettingsBinary(PDEVICE_OBJECT deviceObject, ULONG operation, PVOID data, ULONG length,
                              PCWSTR valueName);
// The value named "%s%d" of baseName and index; a name longer than SETTINGS_MAX_INDEXED_NAME
// characters: STATUS_INVALID_PARAMETER (no value is touched).
NTSTATUS AccessSettingsBinaryIndexed(PDEVICE_OBJECT deviceObject, ULONG operation, PVOID data, ULONG length,
                                     PCWSTR baseName, ULONG index);
